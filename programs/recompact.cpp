// recompact: reads one document and writes it back to standard output with
// container types optimised (typed and counted where the elements allow).
#include "program_io.h"

int main(int argc, char **argv) { return rewrite_first_value("recompact", argc, argv, 1, true); }
