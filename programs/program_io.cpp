// Compiled into each program that uses it, against the writer build the
// program links (recompact the encoding, lister the listing).
#include "program_io.h"
#include "mapped_input.h"
#include "progress_line.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstring>

// A folder opens for reading and fails only at the first read, which would
// pass for an empty input: it is refused here as input that cannot be read.
static bool is_directory(FILE *stream) {
    struct stat status;
    return fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode);
}

FILE *open_input(const char *program, const char *argument, const char **name) {
    const bool is_standard_input = argument[0] == '-' && argument[1] == '-';
    *name = is_standard_input ? "standard input" : argument;
    FILE *stream = is_standard_input ? stdin : std::fopen(argument, "rb");
    if (stream && is_directory(stream)) {
        if (stream != stdin) std::fclose(stream);
        stream = nullptr;
        errno = EISDIR;
    }
    if (!stream) std::fprintf(stderr, "%s: %s: %s\n", program, *name, std::strerror(errno));
    return stream;
}

void end_quietly_when_output_closes(void) { std::signal(SIGPIPE, SIG_DFL); }

void report_problem(const char *program, const char *name, mox_problem_t problem) {
    std::fprintf(stderr, "%s: %s: %s at byte %zu\n", program, name, mox_problem_message(problem.kind), problem.offset);
}

int report_out_of_memory(const char *program, const char *name) {
    const char *message = mox_problem_message(MOX_PROBLEM_OUT_OF_MEMORY);
    if (name) std::fprintf(stderr, "%s: %s: %s\n", program, name, message);
    else std::fprintf(stderr, "%s: %s\n", program, message);
    return EXIT_DAMAGED;
}

// A write that failed before the close leaves the stream's error flag set
// while the close itself succeeds, so the flag is asked first. errno was
// cleared before writing: it names the failure if any.
bool close_output(const char *program, moxw_context_t *writer, mox_problem_t read_problem) {
    const bool write_failed = std::ferror(stdout) != 0;
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    if (write_failed || closed.problem.kind == MOX_PROBLEM_SINK_FAILED) {
        const char *reason = errno ? std::strerror(errno) : mox_problem_message(MOX_PROBLEM_SINK_FAILED);
        std::fprintf(stderr, "%s: standard output: %s\n", program, reason);
        return false;
    }
    // A damaged tree makes the writer record what the input's problem
    // already names (values left out, texts the format restricts): the
    // input's line tells it, once. Only a sound tree's problem is the output's.
    if (closed.problem.kind == MOX_PROBLEM_NONE || read_problem.kind != MOX_PROBLEM_NONE) return true;
    report_problem(program, "standard output", closed.problem);
    return false;
}

// Documents run to many megabytes: larger buffers save tens of thousands of
// system calls. Set before either stream is used, as setvbuf requires; a
// failure keeps the default buffers.
enum { STREAM_BUFFER_SIZE = 256 * 1024 };

void use_large_buffers(FILE *input) {
    // Static: the C library takes a size only with a buffer of the caller's,
    // and both streams live to the end of the process.
    static char input_buffer[STREAM_BUFFER_SIZE], output_buffer[STREAM_BUFFER_SIZE];
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

// The size of a regular file, 0 for anything else (a pipe, a terminal).
static uint64_t file_size(FILE *stream) {
    struct stat status;
    return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

// A mapped file read through a callback, so that a progress line can see
// how far each pass has come: both passes together count the file twice.
struct counted_mapping {
    const uint8_t *bytes;
    size_t size;
    size_t position = 0;
    std::atomic<uint64_t> *done;

    static size_t read(void *destination, size_t size, size_t count, void *userdata) {
        auto *m = static_cast<counted_mapping *>(userdata);
        const size_t want = size * count, left = m->size - m->position, n = want < left ? want : left;
        std::memcpy(destination, m->bytes + m->position, n);
        const size_t before = m->position;
        m->position += n;
        m->done->fetch_add(m->position / 2 - before / 2, std::memory_order_relaxed); // each pass half the file
        return size ? n / size : 0;
    }
    static int peek(void *userdata) {
        auto *m = static_cast<counted_mapping *>(userdata);
        return m->position < m->size ? m->bytes[m->position] : -1;
    }
};

// The re-write of a regular file of `size` bytes with a progress line.
// The output is what moxrw_write_file gives: the reader reads the same
// bytes alike from any source. False when the file cannot be mapped, or
// the stream no longer stands at its start (standard input partly read):
// the mapping would take the bytes before it too.
static bool rewrite_with_progress(const char *program, const char *name, FILE *input, uint64_t size,
                                  moxw_context_t *writer, uint8_t optimize, mox_problem_t *problem) {
    if (ftello(input) != 0) return false;
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(input), 0);
    if (mapped == MAP_FAILED) return false;
    std::atomic<uint64_t> done{0};
    const uint8_t *bytes = static_cast<const uint8_t *>(mapped);
    counted_mapping survey_bytes{bytes, size, 0, &done}, source_bytes{bytes, size, 0, &done};
    moxr_context_t *survey = moxr_open_callback(&survey_bytes, counted_mapping::read, counted_mapping::peek, nullptr, nullptr);
    moxr_context_t *source = moxr_open_callback(&source_bytes, counted_mapping::read, counted_mapping::peek, nullptr, nullptr);
    if (survey && source) {
        progress_poller progress(program, name, &done, size);
        *problem = moxrw_write_events(writer, survey, source, optimize);
    } else {
        *problem = {MOX_PROBLEM_OUT_OF_MEMORY, 0};
    }
    moxr_close_context(source);
    moxr_close_context(survey);
    munmap(mapped, size);
    return true;
}

int rewrite_first_value(const char *program, int argc, char **argv, uint8_t optimize, bool show_progress) {
    if (argc < 2) return 0; // a filter says nothing unasked
    end_quietly_when_output_closes();
    const char *name;
    FILE *input = open_input(program, argv[1], &name);
    if (!input) return EXIT_USAGE;

    use_large_buffers(input);
    moxw_context_t *writer = moxw_open_file(stdout);
    if (!writer) return report_out_of_memory(program, "standard output");
    // No tree: a survey of the containers, then the writing pass, both
    // over a regular file's mapping or, for a pipe, over the input read
    // into memory first (a pipe can be read only once).
    const uint64_t regular_size = file_size(input);
    if (regular_size) end_cleanly_if_mapped_input_shrinks(program, name);
    const uint64_t size = show_progress ? regular_size : 0;
    mox_problem_t read_problem = {MOX_PROBLEM_NONE, 0};
    errno = 0;
    if (!progress_wanted(size) || !rewrite_with_progress(program, name, input, size, writer, optimize, &read_problem))
        read_problem = moxrw_write_file(writer, input, optimize);
    std::fclose(input);
    const bool written = close_output(program, writer, read_problem);
    // What was read goes out even from damaged input; the problem follows.
    if (read_problem.kind != MOX_PROBLEM_NONE) report_problem(program, name, read_problem);
    return written && read_problem.kind == MOX_PROBLEM_NONE ? 0 : EXIT_DAMAGED;
}
