// Compiled into each program that uses it, against the writer build the
// program links (recompact the encoding, lister the listing).
#include "program_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>

FILE *open_input(const char *program, const char *argument, const char **name) {
    if (argument[0] == '-' && argument[1] == '-') {
        *name = "standard input";
        return stdin;
    }
    *name = argument;
    FILE *stream = std::fopen(argument, "rb");
    if (!stream) std::fprintf(stderr, "%s: %s: %s\n", program, argument, std::strerror(errno));
    return stream;
}

void report_write_failures(void) { std::signal(SIGPIPE, SIG_IGN); }

void report_problem(const char *program, const char *name, mox_problem_t problem) {
    std::fprintf(stderr, "%s: %s: %s at byte %zu\n", program, name, mox_problem_message(problem.kind), problem.offset);
}

int report_out_of_memory(const char *program, const char *name) {
    std::fprintf(stderr, "%s: %s: %s\n", program, name, mox_problem_message(MOX_PROBLEM_OUT_OF_MEMORY));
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
    // Values left out of a damaged tree follow from the input's problem.
    if (closed.problem.kind == MOX_PROBLEM_NONE ||
        (closed.problem.kind == MOX_PROBLEM_VALUE_LEFT_OUT && read_problem.kind != MOX_PROBLEM_NONE))
        return true;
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

int rewrite_first_value(const char *program, int argc, char **argv, uint8_t optimize) {
    if (argc < 2) return 0; // a filter says nothing unasked
    report_write_failures();
    const char *name;
    FILE *input = open_input(program, argv[1], &name);
    if (!input) return EXIT_USAGE;

    use_large_buffers(input);
    moxr_context_t *reader = moxr_open_file(input);
    if (!reader) {
        std::fclose(input); // a reader that was never made did not take it over
        return report_out_of_memory(program, name);
    }
    // The tree comes from a pool, a few large blocks instead of one per
    // text and container, and is never released: the end of the process
    // reclaims it at once. Static, so that it stays reachable to the end. A
    // pool that cannot be made fails the read as out of memory.
    static moxr_pool_t *pool = moxr_pool_create();
    static moxr_dynamic_t value;
    value = moxr_read_dynamic_pooled(reader, pool);
    const mox_problem_t read_problem = moxr_get_problem(reader);
    moxr_close_context(reader);

    moxw_context_t *writer = moxw_open_file(stdout);
    if (!writer) return report_out_of_memory(program, "standard output");
    errno = 0;
    moxrw_write_dynamic(writer, value, optimize);
    const bool written = close_output(program, writer, read_problem);
    // What was read goes out even from damaged input; the problem follows.
    if (read_problem.kind != MOX_PROBLEM_NONE) report_problem(program, name, read_problem);
    return written && read_problem.kind == MOX_PROBLEM_NONE ? 0 : EXIT_DAMAGED;
}
