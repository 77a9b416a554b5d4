// Command-line plumbing shared by recompact and lister: choosing the input,
// and turning what went wrong into one line on standard error and an exit
// status (0 all well, 1 damaged input or failed output, 2 unreadable input).
#ifndef MOX_PROGRAM_IO_H
#define MOX_PROGRAM_IO_H

#include "mox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

enum { EXIT_DAMAGED = 1, EXIT_UNREADABLE = 2 };

// Prints nothing: the programs are filters and say nothing unasked.
static inline void print_help(void) {}

// The first argument names the input: anything beginning with "--" is
// standard input, anything else (a single "-" too) is a path. Returns null
// after printing the reason when the path cannot be opened.
static inline FILE *open_input(const char *program, const char *argument, const char **name) {
    if (argument[0] == '-' && argument[1] == '-') {
        *name = "standard input";
        return stdin;
    }
    *name = argument;
    FILE *stream = std::fopen(argument, "rb");
    if (!stream) std::fprintf(stderr, "%s: %s: %s\n", program, argument, std::strerror(errno));
    return stream;
}

// A closed pipe must come back as a failed write, not end the process.
static inline void report_write_failures(void) { std::signal(SIGPIPE, SIG_IGN); }

// Status after the document went out: a problem met in the input, or a
// failed write to standard output, is reported and gives status 1.
static inline int output_status(const char *program, const char *name, mox_problem_t problem) {
    int status = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
        status = EXIT_DAMAGED;
    }
    if (problem.kind != MOX_PROBLEM_NONE) {
        std::fprintf(stderr, "%s: %s: %s at byte %zu\n", program, name, mox_problem_message(problem.kind),
                     problem.offset);
        status = EXIT_DAMAGED;
    }
    return status;
}

// Documents run to many megabytes: larger stdio buffers than the default
// page-sized ones save tens of thousands of system calls. Set before either
// stream is used, as setvbuf requires; a failure keeps the default buffers.
enum { STREAM_BUFFER_SIZE = 256 * 1024 };

static inline void use_large_buffers(FILE *input) {
    // Static: the C library takes a size only with a buffer of the caller's,
    // and both streams live to the end of the process.
    static char input_buffer[STREAM_BUFFER_SIZE], output_buffer[STREAM_BUFFER_SIZE];
    std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

// The whole of recompact and lister, which differ only in the writer build
// they link and in optimize: reads the first value of the input named by
// the first argument and writes it through a writer on standard output.
static inline int rewrite_first_value(const char *program, int argc, char **argv, uint8_t optimize) {
    if (argc < 2) {
        print_help();
        return 0;
    }
    report_write_failures();
    const char *name;
    FILE *input = open_input(program, argv[1], &name);
    if (!input) return EXIT_UNREADABLE;

    use_large_buffers(input);
    moxr_context_t *reader = moxr_open_file(input);
    // The tree is never released: the end of the process reclaims it at once,
    // where releasing it node by node costs a good part of the run. Static,
    // so that it stays reachable to the end.
    static moxr_dynamic_t value;
    value = moxr_read_dynamic(reader);
    moxw_context_t *writer = moxw_open_file(stdout);
    moxrw_write_dynamic(writer, value, optimize);

    mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    // Standard output is checked before closing the writer closes it.
    int status = output_status(program, name, problem);
    moxw_close_context(writer);
    return status;
}

#endif
