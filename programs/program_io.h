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
// after printing the reason when the path cannot be opened.
FILE *open_input(const char *program, const char *argument, const char **name);

// A closed pipe must come back as a failed write, not end the process.
void report_write_failures(void);

void report_problem(const char *program, const char *name, mox_problem_t problem);

int report_out_of_memory(const char *program, const char *name);

// Closes the writer, and with it standard output, and reports a failed
// write or close. A failed write of a value the damaged input left out is
// no failure when read_problem says the input was damaged.
bool close_output(const char *program, moxw_context_t *writer, mox_problem_t read_problem);

// Larger stdio buffers than the default page-sized ones for the input and
// standard output; call before either stream is used.
void use_large_buffers(FILE *input);

// The whole of recompact and lister, which differ only in the writer build
// they link and in optimize: reads the first value of the input named by
// the first argument and writes it through a writer on standard output.
int rewrite_first_value(const char *program, int argc, char **argv, uint8_t optimize);

#endif
