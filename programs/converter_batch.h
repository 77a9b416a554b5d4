// Several inputs at once: each input converted to a file of its own in a
// folder (-d), by worker processes, with one exit status for the run.
#ifndef MOX_CONVERTER_BATCH_H
#define MOX_CONVERTER_BATCH_H

#include "converter_io.h"

#include <string>

// Converts one input (a path, or "-") to output (null for standard output),
// with the command's own options. show_progress allows a progress line.
// Returns the exit status.
using convert_file_function = int (*)(const converter_command &command, const char *input, const char *output,
                                      bool show_progress);

// The file an input is written to in folder: the input's base name with its
// extension (the last ".x" after its first character) replaced by
// extension, or with extension added when it has none.
std::string output_in_folder(const std::string &folder, const char *input, const char *extension);

// Without -d, converts the one input to -o or standard output. With -d,
// refuses (status 2) a folder that is not one and two inputs that would
// write the same file, before anything is converted; then converts each
// input in a process of its own, as many at once as there are cores (and
// inputs). Each failure is told on its own lines, naming its input; the
// status is 0 when every input was converted, else the worst of them.
int convert_inputs(const char *program, const converter_command &command, const char *extension,
                   convert_file_function convert_file);

#endif
