#include "converter_io.h"
#include "mox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

bool parse_command(int argc, char **argv, const char *program, const char *usage,
                   std::initializer_list<const char *> own_options, converter_command *command, int *exit_status) {
    auto refuse = [&](const char *what, const char *argument) {
        std::fprintf(stderr, "%s: %s: %s\n%s", program, what, argument, usage);
        *exit_status = EXIT_USAGE;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (!std::strcmp(argument, "-h") || !std::strcmp(argument, "--help")) {
            std::fputs(usage, stdout);
            *exit_status = 0;
            return false;
        }
        if (!std::strcmp(argument, "--version")) {
            std::printf("%s (mox) %s\n", program, MOX_VERSION_STRING);
            *exit_status = 0;
            return false;
        }
        if (!std::strcmp(argument, "-o")) {
            if (++i == argc) return refuse("option needs a file", argument);
            command->output = argv[i];
            continue;
        }
        if (argument[0] == '-' && argument[1] != '\0') {
            bool known = false;
            for (const char *option : own_options) known |= !std::strcmp(argument, option);
            if (!known) return refuse("unknown option", argument);
            command->flags += argument;
            command->flags += ' ';
            continue;
        }
        if (command->input) return refuse("more than one input", argument);
        command->input = argument;
    }
    if (!command->input) return refuse("no input given", "use - for standard input");
    // A closed pipe must come back as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

namespace {

// Large blocks in huge pages where the kernel offers them on request: a
// document of many megabytes otherwise costs a page fault per 4 KiB.
std::unique_ptr<char[], input_bytes::release> block_of(size_t size) {
    enum : size_t { HUGE_PAGE = 2 << 20 };
    if (size < 2 * HUGE_PAGE) return std::unique_ptr<char[], input_bytes::release>(static_cast<char *>(std::malloc(size)));
    const size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    char *block = static_cast<char *>(std::aligned_alloc(HUGE_PAGE, rounded));
    if (block) madvise(block, rounded, MADV_HUGEPAGE);
    return std::unique_ptr<char[], input_bytes::release>(block);
}

bool read_fully(int fd, input_bytes *input, size_t capacity, size_t padding) {
    input->data = block_of(capacity + padding);
    if (!input->data) return errno = ENOMEM, false;
    for (;;) {
        if (input->length == capacity) {
            // Larger than it said, or a pipe: grow by half again.
            const size_t larger = capacity + capacity / 2 + (1 << 16);
            auto grown = block_of(larger + padding);
            if (!grown) return errno = ENOMEM, false;
            std::memcpy(grown.get(), input->data.get(), input->length);
            input->data = std::move(grown);
            capacity = larger;
        }
        const ssize_t got = read(fd, input->data.get() + input->length, capacity - input->length);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        input->length += static_cast<size_t>(got);
    }
    std::memset(input->data.get() + input->length, 0, padding);
    return true;
}

} // namespace

bool read_input(const char *program, const char *argument, size_t padding, input_bytes *input) {
    const bool is_standard_input = !std::strcmp(argument, "-");
    input->name = is_standard_input ? "standard input" : argument;
    const int fd = is_standard_input ? 0 : open(argument, O_RDONLY);
    struct stat status;
    const bool opened = fd >= 0 && fstat(fd, &status) == 0;
    const size_t size = opened && S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0;
    const bool read = opened && read_fully(fd, input, size, padding);
    const int error = errno;
    if (fd > 0) close(fd);
    if (read) return true;
    std::fprintf(stderr, "%s: %s: %s\n", program, input->name, std::strerror(error));
    return false;
}

// Outputs run to many megabytes: a larger buffer than stdio's page-sized
// one saves tens of thousands of system calls. Static: the C library takes
// a size only with a buffer of the caller's, and the one output lives to
// the end of the process.
static void use_large_buffer(FILE *stream) {
    static char buffer[256 * 1024];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
}

bool open_output(const char *program, const char *path, output_target *output) {
    if (!path || !std::strcmp(path, "-")) {
        output->stream = stdout;
        use_large_buffer(stdout);
        return true;
    }
    output->name = path;
    output->path = path;
    output->temporary = output->path + ".XXXXXX";
    const int fd = mkstemp(output->temporary.data());
    if (fd >= 0) {
        // mkstemp makes the file for its owner only; a new file gets the
        // usual permissions.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        output->stream = fdopen(fd, "wb");
        if (!output->stream) close(fd);
    }
    if (output->stream) {
        use_large_buffer(output->stream);
        return true;
    }
    std::fprintf(stderr, "%s: %s: %s\n", program, path, std::strerror(errno));
    if (fd >= 0) unlink(output->temporary.c_str());
    return false;
}

bool finish_output(const char *program, output_target *output, bool complete) {
    if (output->temporary.empty()) return complete;
    if (!complete) {
        unlink(output->temporary.c_str());
        return false;
    }
    if (std::rename(output->temporary.c_str(), output->path.c_str()) == 0) return true;
    std::fprintf(stderr, "%s: %s: %s\n", program, output->name, std::strerror(errno));
    unlink(output->temporary.c_str());
    return false;
}
