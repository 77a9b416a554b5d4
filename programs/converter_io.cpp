#include "converter_io.h"
#include "mapped_input.h"
#include "mox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <new>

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
        if (!std::strcmp(argument, "-o") || !std::strcmp(argument, "-d")) {
            if (++i == argc) return refuse(argument[1] == 'o' ? "option needs a file" : "option needs a folder", argument);
            (argument[1] == 'o' ? command->output : command->output_folder) = argv[i];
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
        command->inputs.push_back(argument);
    }
    if (command->inputs.empty()) return refuse("no input given", "use - for standard input");
    if (command->output_folder) {
        if (command->output) return refuse("-o and -d exclude each other", command->output);
        for (const char *input : command->inputs)
            if (!std::strcmp(input, "-")) return refuse("-d takes files, not standard input", input);
    } else if (command->inputs.size() > 1) {
        return refuse("more than one input without -d", command->inputs[1]);
    }
    // On standard output a converter is a filter: a reader that goes away
    // ends it by SIGPIPE, quietly. Into a file named by -o or -d, a closed
    // pipe (a FIFO's reader gone) must come back as a failed write, so that
    // it is reported and the output rule holds.
    const bool to_standard_output = !command->output && !command->output_folder;
    std::signal(SIGPIPE, to_standard_output ? SIG_DFL : SIG_IGN);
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

// Reads of at most this size keep a progress line moving; they cost a
// handful of system calls on a large file.
constexpr size_t READ_PIECE = 4u << 20;

bool read_fully(int fd, input_bytes *input, size_t capacity, size_t padding) {
    // A byte of room beyond the size the file told lets the read that finds
    // its end come before the block is full, so that it is not grown (and
    // copied) once for nothing.
    if (capacity) capacity += 1;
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
        const ssize_t got =
            read(fd, input->data.get() + input->length, std::min(capacity - input->length, READ_PIECE));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        input->length += static_cast<size_t>(got);
        if (input->progress) input->progress->update(input->length);
    }
    std::memset(input->data.get() + input->length, 0, padding);
    return true;
}

// Files from this size on are mapped: the kernel hands over the pages it
// caches instead of a copy into fresh pages, each zeroed first. Smaller ones
// cost less to read than to map.
constexpr size_t MAP_FROM = 64u << 10;

// Maps size bytes of the regular file fd, then padding readable zero bytes:
// the rest of the file's last page, and anonymous pages beyond it. The
// file's pages are mapped at once, not fault by fault.
bool map_fully(int fd, input_bytes *input, size_t size, size_t padding) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (size + padding + page - 1) / page * page;
    void *area = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return false;
    if (mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
        const int error = errno;
        munmap(area, mapped);
        errno = error;
        return false;
    }
    input->data = std::unique_ptr<char[], input_bytes::release>(static_cast<char *>(area), {mapped});
    input->length = size;
    return true;
}

} // namespace

namespace {
void unlink_named_temporary();
} // namespace

void input_release::operator()(char *block) const {
    if (mapped) munmap(block, mapped);
    else std::free(block);
}

int run_converter(const char *program, int (*convert)(int, char **), int argc, char **argv) {
    return guarded(program, [&] { return convert(argc, argv); });
}

int read_input(const char *program, const char *argument, size_t padding, bool show_progress, input_bytes *input) {
    const bool is_standard_input = !std::strcmp(argument, "-");
    input->name = is_standard_input ? "standard input" : argument;
    const int fd = is_standard_input ? 0 : open(argument, O_RDONLY | O_CLOEXEC);
    struct stat status;
    const bool opened = fd >= 0 && fstat(fd, &status) == 0;
    const size_t size = opened && S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0;
    if (show_progress && progress_wanted(size)) input->progress = std::make_unique<progress_line>(program, input->name, size);
    // A descriptor that does not stand at the file's start (standard input
    // partly read) is read from where it stands, as before; a mapping would
    // take the whole file.
    const bool map = size >= MAP_FROM && !input->progress && lseek(fd, 0, SEEK_CUR) == 0;
    const bool read = opened && (map ? map_fully(fd, input, size, padding) : read_fully(fd, input, size, padding));
    if (read && map) end_cleanly_if_mapped_input_shrinks(program, input->name, unlink_named_temporary);
    const int error = errno;
    if (fd > 0) close(fd);
    if (read) return 0;
    input->end_progress();
    if (error == ENOMEM) return report_out_of_memory(program);
    std::fprintf(stderr, "%s: %s: %s\n", program, input->name, std::strerror(error));
    return EXIT_USAGE;
}

// Outputs run to many megabytes: a larger buffer than stdio's page-sized
// one saves tens of thousands of system calls. Static: the C library takes
// a size only with a buffer of the caller's, and the one output lives to
// the end of the process.
static void use_large_buffer(FILE *stream) {
    static char buffer[256 * 1024];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
}

namespace {

// The file a path names once symbolic links are followed. A dangling
// link's target is what gets made; a loop is left for open to report.
std::string followed(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) == sizeof target) return path;
        std::string next(target, static_cast<size_t>(length));
        const size_t slash = path.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next.insert(0, path, 0, slash + 1);
        path = std::move(next);
    }
    return path;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without unnamed files, the temporary file has a name: it is removed on
// every way out the process controls, a fatal signal included.
char named_temporary[PATH_MAX];
volatile sig_atomic_t named_temporary_exists = 0;
const int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void unlink_named_temporary() {
    if (named_temporary_exists) unlink(named_temporary);
}

void remove_named_temporary(int signal_number) {
    unlink_named_temporary();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Makes the file from the template *name, which mkstemp completes. The
// fatal signals wait while it is made, so none can come between the file
// and the handler's knowing its name.
int make_named_temporary(std::string *name) {
    if (name->size() >= sizeof named_temporary) return errno = ENAMETOOLONG, -1;
    sigset_t fatal, previous;
    sigemptyset(&fatal);
    for (int signal_number : fatal_signals) {
        sigaddset(&fatal, signal_number);
        std::signal(signal_number, remove_named_temporary);
    }
    sigprocmask(SIG_BLOCK, &fatal, &previous);
    const int fd = mkstemp(name->data());
    if (fd >= 0) {
        std::memcpy(named_temporary, name->c_str(), name->size() + 1);
        named_temporary_exists = 1;
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

void forget_named_temporary() { named_temporary_exists = 0; }

// Links the open file fd under name: through /proc, or by the descriptor
// itself where the process may do that.
bool link_open_file(int fd, const std::string &name) {
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

int output_target::open_aside(const std::string &folder) {
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#else
    (void)folder;
#endif
    temporary_ = path_ + ".XXXXXX";
    const int named = make_named_temporary(&temporary_);
    if (named < 0) {
        temporary_.clear();
        return -1;
    }
    // mkstemp makes the file for its owner only; a new file gets the usual
    // permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(named, 0666 & ~mask);
    return named;
}

bool output_target::open(const char *program, const char *path) {
    if (!path || !std::strcmp(path, "-")) {
        stream_ = stdout;
        use_large_buffer(stdout);
        return true;
    }
    name_ = path;
    path_ = followed(path);
    struct stat status;
    const bool exists = stat(path_.c_str(), &status) == 0;
    int fd = -1;
    if (exists && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
    } else if (exists && !S_ISREG(status.st_mode)) {
        fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); // a FIFO or device: in place
    } else if (exists || errno == ENOENT) {
        replaces_ = exists;
        aside_ = fd = open_aside(folder_of(path_));
        // The replaced file keeps its mode, or is not replaced: a private
        // file must not come back readable by others. Its owner is kept
        // where allowed (only root may give a file away).
        if (fd >= 0 && exists) {
            if (fchmod(fd, status.st_mode & 07777) != 0) fd = -1; // errno says why; discarded below
            else (void)!fchown(fd, status.st_uid, status.st_gid);
        }
        // The stream closes a copy: the file written aside stays open to be
        // linked in place.
        if (fd >= 0) fd = dup(fd);
    }
    if (fd >= 0) {
        stream_ = fdopen(fd, "wb");
        if (!stream_) close(fd);
    }
    if (stream_) {
        use_large_buffer(stream_);
        return true;
    }
    const int error = errno;
    discard();
    if (error == ENOMEM) return report_out_of_memory(program), false;
    std::fprintf(stderr, "%s: %s: %s\n", program, path, std::strerror(error));
    return false;
}

bool output_target::put_in_place() {
    if (!temporary_.empty()) {
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
        temporary_.clear();
        forget_named_temporary();
        return true;
    }
    // A new file is linked under its name at once; one that is there is
    // replaced by a rename from a name beside it, so that it is never missing.
    if (!replaces_ && link_open_file(aside_, path_)) return true;
    if (!replaces_ && errno != EEXIST) return false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%ld", static_cast<long>(getpid()), attempt,
                      static_cast<long>(std::clock()));
        const std::string beside = path_ + suffix;
        if (link_open_file(aside_, beside)) {
            if (std::rename(beside.c_str(), path_.c_str()) == 0) return true;
            const int error = errno;
            unlink(beside.c_str());
            errno = error;
            return false;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void output_target::discard() {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
        forget_named_temporary();
    }
    if (aside_ >= 0) close(aside_);
    aside_ = -1;
}

output_target::~output_target() { discard(); }

bool output_target::finish(const char *program, bool complete) {
    if (aside_ < 0) return complete;
    const bool in_place = complete && put_in_place();
    if (complete && !in_place) std::fprintf(stderr, "%s: %s: %s\n", program, name_, std::strerror(errno));
    discard();
    return in_place;
}
