/* The installed header's version macros against the version the package
 * gave (MOX_EXPECTED_VERSION, from the CMake package or from pkg-config).
 * It also calls into the library, so that the package's link flags are
 * tried. */
#include "mox.h"

#include <stdio.h>
#include <string.h>

#define TEXT(token) #token
#define DOTTED(major, minor, patch) TEXT(major) "." TEXT(minor) "." TEXT(patch)

int main(void) {
    const char *from_numbers = DOTTED(MOX_VERSION_MAJOR, MOX_VERSION_MINOR, MOX_VERSION_PATCH);
    if (strcmp(MOX_VERSION_STRING, from_numbers) != 0 || strcmp(MOX_VERSION_STRING, MOX_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "version: header string %s, header numbers %s, package %s\n", MOX_VERSION_STRING,
                from_numbers, MOX_EXPECTED_VERSION);
        return 1;
    }
    const char *message = mox_problem_message(MOX_PROBLEM_TRUNCATED);
    return message && message[0] ? 0 : 1;
}
