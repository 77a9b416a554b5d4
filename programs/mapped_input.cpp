/*
 * Prepares a message and a clean-up pointer, then installs a SIGBUS handler that uses them and
 * exits.
 */
#include "mapped_input.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "exit_status.h"

namespace {

// Made before the fault: the handler may only write what is ready.
char message[1024];
size_t message_length = 0;
void (*clean_up_first)(void) = nullptr;

extern "C" void on_bus_error(int) {
    if (clean_up_first) clean_up_first();
    (void)!write(STDERR_FILENO, message, message_length);
    // Returning would run the faulting read again; _exit also skips stdio flushing and atexit
    // handlers.
    _exit(EXIT_DAMAGED);
}

} // namespace

void end_cleanly_if_mapped_input_shrinks(const char *program, const char *name, void (*clean_up)(void)) {
    const int length = std::snprintf(message, sizeof message, "%s: %s: file shrank while being read\n", program, name);
    // snprintf returns the untruncated length: 1500 becomes 1023 here, and the next line restores
    // the lost newline at index 1022.
    message_length = length < 0 ? 0 : static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length) : sizeof message - 1;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof message) message[sizeof message - 2] = '\n';
    clean_up_first = clean_up;
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}
