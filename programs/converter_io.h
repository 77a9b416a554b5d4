// Plumbing of fromjson and tojson: the command line, the whole input in
// memory, and an output that is either standard output or a file that
// appears only once it is complete.
#ifndef MOX_CONVERTER_IO_H
#define MOX_CONVERTER_IO_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "exit_status.h"

struct converter_command {
    const char *input = nullptr;  // a path, or "-" for standard input
    const char *output = nullptr; // -o FILE; null for standard output
    std::string flags;            // the program's own options given, in order
};

// Parses argv: -o FILE, -h/--help and --version (handled here: the usage or
// version goes to standard output and *exit_status is set), the options in
// own_options (each "--name"), and one input. On bad usage, prints the
// problem and the usage to standard error and sets *exit_status to 2.
bool parse_command(int argc, char **argv, const char *program, const char *usage,
                   std::initializer_list<const char *> own_options, converter_command *command, int *exit_status);

// The whole input, followed by padding zero bytes.
struct input_bytes {
    struct release {
        void operator()(char *block) const { std::free(block); }
    };
    std::unique_ptr<char[], release> data;
    size_t length = 0;
    const char *name = ""; // for messages
};

// Reads the input named by argument in one read of its size (standard
// input, or a file that does not tell its size, by large pieces). Prints
// the reason and returns false when it cannot be opened or read.
bool read_input(const char *program, const char *argument, size_t padding, input_bytes *input);

// Standard output, or a temporary file beside the named one that replaces
// it when the output is complete.
struct output_target {
    FILE *stream = nullptr;
    const char *name = "standard output";
    std::string path, temporary;
};

bool open_output(const char *program, const char *path, output_target *output);

// Call once the stream is closed (or, for standard output, flushed):
// complete says whether all of it was written. A file output is put in place
// when complete and removed otherwise. Returns complete, or false when the
// rename fails (reported).
bool finish_output(const char *program, output_target *output, bool complete);

#endif
