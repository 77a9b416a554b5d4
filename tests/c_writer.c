/* The public header as plain C11: write a small document to memory and
 * check its bytes. */
#include "mox.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t expected[] = {'{', 'i', 2, 'i', 'd', 'U', 200, 'i', 4, 'n', 'a', 'm', 'e',
                                       'S', 'i', 3, 'm', 'o', 'x', '}'};
    uint8_t buffer[64];
    moxw_context_t *writer = moxw_open_memory(buffer, buffer + sizeof buffer);
    if (!writer) return 1;
    moxw_begin_object(writer, MOX_MIXED, 0);
    moxw_write_key(writer, "id");
    moxw_write_integer(writer, 200);
    moxw_write_key(writer, "name");
    moxw_write_string(writer, "mox");
    moxw_end(writer);
    mox_problem_t problem = moxw_get_problem(writer);
    size_t written = moxw_close_context(writer);
    if (problem.kind != MOX_PROBLEM_NONE || written != sizeof expected ||
        memcmp(buffer, expected, sizeof expected) != 0) {
        fprintf(stderr, "c_writer: wrote %zu bytes, expected %zu\n", written, sizeof expected);
        return 1;
    }
    return 0;
}
