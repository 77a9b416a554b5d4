// recompact: reads one document and writes it back to standard output with
// container types optimised (typed and counted where the elements allow).
#include "program_io.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        print_help();
        return 0;
    }
    report_write_failures();
    const char *name;
    FILE *input = open_input("recompact", argv[1], &name);
    if (!input) return EXIT_UNREADABLE;

    moxr_context_t *reader = moxr_open_file(input);
    // The tree is never released: the end of the process reclaims it at once,
    // where releasing it node by node costs a good part of the run. Static,
    // so that it stays reachable to the end.
    static moxr_dynamic_t value;
    value = moxr_read_dynamic(reader);
    moxw_context_t *writer = moxw_open_file(stdout);
    moxrw_write_dynamic(writer, value, 1);

    int status = output_status("recompact", name, moxr_get_problem(reader));
    moxr_close_context(reader);
    moxw_close_context(writer);
    return status;
}
