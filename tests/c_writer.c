/* The public header as plain C11: write a small document to memory and
 * check its bytes, then see the checked close report a range too small. */
#include "mox.h"

#include <stdio.h>
#include <string.h>

/* Puts one fixed two-member object through the writer it is given. It checks nothing as it goes:
   main runs it into a roomy buffer and a short one, and learns of a failure only from the checked
   close. */
static void write_document(moxw_context_t *writer) {
    moxw_begin_object(writer, MOX_MIXED, 0);
    moxw_write_key(writer, "id");
    moxw_write_integer(writer, 200);
    moxw_write_key(writer, "name");
    moxw_write_string(writer, "mox");
    moxw_end(writer);
}

int main(void) {
    /* 200 is past int8's 127 and so takes 'U', while the lengths 2, 4 and 3 take 'i'; 20 bytes in
       all. */
    static const uint8_t expected[] = {'{', 'i', 2, 'i', 'd', 'U', 200, 'i', 4, 'n', 'a', 'm', 'e',
                                       'S', 'i', 3, 'm', 'o', 'x', '}'};
    uint8_t buffer[64];
    moxw_context_t *writer = moxw_open_memory(buffer, buffer + sizeof buffer);
    if (!writer) return 1;
    write_document(writer);
    moxw_close_result_t closed = moxw_close_context_checked(writer);
    if (closed.problem.kind != MOX_PROBLEM_NONE || closed.written != sizeof expected ||
        memcmp(buffer, expected, sizeof expected) != 0) {
        fprintf(stderr, "c_writer: wrote %zu bytes, expected %zu\n", closed.written, sizeof expected);
        return 1;
    }
    writer = moxw_open_memory(buffer, buffer + 5);
    if (!writer) return 1;
    write_document(writer);
    closed = moxw_close_context_checked(writer);
    /* '{' and the key "id" fill the 5 bytes exactly, so the problem lies where 200's marker would
       go; `written` still counts all 20. */
    if (closed.problem.kind != MOX_PROBLEM_SINK_FAILED || closed.problem.offset != 5 ||
        closed.written != sizeof expected) {
        fprintf(stderr, "c_writer: a 5-byte range gave problem %d at %zu\n", (int)closed.problem.kind,
                closed.problem.offset);
        return 1;
    }
    return 0;
}
