// lister: reads one document and prints its text listing, every token in
// square brackets, one element or member to a line.
#include "program_io.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        print_help();
        return 0;
    }
    report_write_failures();
    const char *name;
    FILE *input = open_input("lister", argv[1], &name);
    if (!input) return EXIT_UNREADABLE;

    moxr_context_t *reader = moxr_open_file(input);
    // The tree is never released: the end of the process reclaims it at once,
    // where releasing it node by node costs a good part of the run. Static,
    // so that it stays reachable to the end.
    static moxr_dynamic_t value;
    value = moxr_read_dynamic(reader);
    moxw_context_t *writer = moxw_open_file(stdout);
    moxrw_write_dynamic(writer, value, 0);

    mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    // Standard output is checked before closing the writer closes it.
    int status = output_status("lister", name, problem);
    moxw_close_context(writer);
    return status;
}
