/* The README's C example, compiled as C11 as it stands: it writes an object
 * with one member into memory ("{", "i" 2 "id", "U" C8, "}": 8 bytes) and
 * finds the member again as the integer 200. */
#include "mox.h"

#include <stdio.h>

int main(void) {
#include "readme_c_example.inc"
    if (closed.problem.kind != MOX_PROBLEM_NONE || written != 8 || !found || id.type != MOX_UINT8 ||
        id.int_value != 200) {
        fprintf(stderr, "readme_c_example: problem %d, %zu bytes written, found %d, type %d, value %lld\n",
                (int)closed.problem.kind, written, (int)found, (int)id.type, (long long)id.int_value);
        return 1;
    }
    return 0;
}
