// A program that maps its input file reads the file's pages where they lie.
// Should another process shorten the file meanwhile, reading past its new
// end faults (SIGBUS) instead of reading fewer bytes.
#ifndef MOX_MAPPED_INPUT_H
#define MOX_MAPPED_INPUT_H

// From this call on, such a fault ends the program with one line,
// "program: name: file shrank while being read", and status 1, instead of
// a death by the signal. clean_up, if given, runs first; it must be safe in
// a signal handler. The strings are copied.
void end_cleanly_if_mapped_input_shrinks(const char *program, const char *name, void (*clean_up)(void) = nullptr);

#endif
