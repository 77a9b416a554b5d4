// The programs' exit statuses other than 0 (all went well), one set for
// every program.
#ifndef MOX_EXIT_STATUS_H
#define MOX_EXIT_STATUS_H

// EXIT_DAMAGED: damaged or invalid input, memory run out, or output that
// failed. EXIT_USAGE: nothing could be started: the input cannot be read,
// or the command line is wrong.
enum { EXIT_DAMAGED = 1, EXIT_USAGE = 2 };

#endif
