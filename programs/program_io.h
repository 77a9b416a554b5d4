// Command-line plumbing shared by the programs: choosing the input, and
// turning what went wrong into a line on standard error and an exit status
// (0 all well; 1 damaged input, memory run out or failed output; 2
// unreadable input or bad usage).
#ifndef MOX_PROGRAM_IO_H
#define MOX_PROGRAM_IO_H

#include "mox.h"

#include <cstdint>
#include <cstdio>

#include "exit_status.h"

// The first argument names the input: anything beginning with "--" is
// standard input, anything else (a single "-" too) is a path. Returns null
// after printing the reason when the path cannot be opened or is a folder.
FILE *open_input(const char *program, const char *argument, const char **name);

// A filter ends when its reader goes away: a write to a closed pipe ends
// the process by SIGPIPE, without a message, whatever the parent left the
// signal set to.
void end_quietly_when_output_closes(void);

void report_problem(const char *program, const char *name, mox_problem_t problem);

// Reports memory run out, as one line: "program: name: out of memory", or
// "program: out of memory" without a name. Returns the status to exit with.
int report_out_of_memory(const char *program, const char *name = nullptr);

// Closes the writer, and with it standard output, and reports a failed
// write or close. What the writer records for a tree the input damaged
// (values left out, restricted texts) is the input's problem, named by its
// own line: no failure here when read_problem says the input was damaged.
bool close_output(const char *program, moxw_context_t *writer, mox_problem_t read_problem);

// Larger stdio buffers than the default page-sized ones for the input and
// standard output; call before either stream is used.
void use_large_buffers(FILE *input);

// The whole of recompact and lister, which differ only in the writer build
// they link and in optimize: reads the first value of the input named by
// the first argument and writes it through a writer on standard output.
// With show_progress, a large file read for a terminal gets a progress line.
int rewrite_first_value(const char *program, int argc, char **argv, uint8_t optimize, bool show_progress = false);

#endif
