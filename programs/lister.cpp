// lister: reads one document and prints its text listing, every token in
// square brackets, one element or member to a line.
#include "program_io.h"

int main(int argc, char **argv) { return rewrite_first_value("lister", argc, argv, 0); }
