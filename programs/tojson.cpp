// tojson: reads one UBJSON document and writes it as JSON text.
#include "converter_batch.h"
#include "converter_io.h"
#include "program_io.h"
#include "ubjson_to_json.h"

#include <cerrno>
#include <cstring>

namespace {

const char usage[] =
    "usage: tojson [--pretty] [-o OUTPUT] FILE|-\n"
    "       tojson [--pretty] -d FOLDER FILE...\n"
    "Writes the first UBJSON document of FILE (- for standard input) as JSON text to standard output or OUTPUT.\n"
    "  --pretty    indent by two spaces per level (default: compact)\n"
    "  -o OUTPUT   write to OUTPUT; a file is replaced only by a complete output, and on any\n"
    "              failure (damaged input too) is left as it was; a FIFO or device is written\n"
    "              in place\n"
    "  -d FOLDER   write each FILE to FOLDER, named as FILE with its extension replaced\n"
    "              by .json (a.ubj -> FOLDER/a.json), each by the -o rule; two FILEs\n"
    "              that would write the same name are refused before any is converted;\n"
    "              as many FILEs at once as there are cores\n"
    "  -h, --help  this text;  --version  the version\n"
    "NaN and infinities become null; invalid UTF-8 in texts becomes U+FFFD.\n"
    "No-ops before the document are skipped.\n"
    "A FILE over 8 MB read for a terminal shows a progress line on standard error (not with -d).\n"
    "Exit status: 0 written; 1 damaged input (standard output still gets what was read),\n"
    "failed write or memory run out; 2 unreadable input or bad usage.\n"
    "With -d: the worst of any FILE's, one line per failure.\n";

// Each change the text had to make is told once. Texts that lost bytes
// count as damage; null for a number that JSON cannot hold is what every
// peer writes.
bool report_notes(const char *name, const json_text_notes &notes) {
    if (notes.non_finite) std::fprintf(stderr, "tojson: %s: NaN or infinity written as null\n", name);
    if (notes.invalid_utf8) std::fprintf(stderr, "tojson: %s: invalid UTF-8 in a text replaced by U+FFFD\n", name);
    if (notes.bad_number)
        std::fprintf(stderr, "tojson: %s: high-precision number that is no JSON number written as a string\n", name);
    return !notes.invalid_utf8 && !notes.bad_number;
}

bool close_stream(FILE *stream) {
    if (stream == stdout) return std::fflush(stdout) == 0 && !std::ferror(stdout);
    const bool failed = std::ferror(stream) != 0;
    return std::fclose(stream) == 0 && !failed;
}

// What the input's problem leaves to say: memory run out is not the input's.
void report_read_problem(const char *name, mox_problem_t problem) {
    if (problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) report_out_of_memory("tojson");
    else report_problem("tojson", name, problem);
}

int convert_file(const converter_command &command, const char *input_name, const char *output_name,
                 bool show_progress) {
    input_bytes input;
    if (const int unread = read_input("tojson", input_name, 0, show_progress, &input)) return unread;

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data.get());
    moxr_context_t *reader = moxr_open_memory(bytes, bytes + input.length);
    if (!reader) return report_out_of_memory("tojson");
    // The tree is never released: the end of the process reclaims it at
    // once. Static, so that it stays reachable to the end.
    static moxr_dynamic_t value;
    value = read_first_value(reader);
    input.end_progress();
    const mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    // A file is written only from a whole value; standard output gets what
    // was read.
    if (problem.kind != MOX_PROBLEM_NONE && output_name) {
        report_read_problem(input.name, problem);
        return EXIT_DAMAGED;
    }

    output_target output;
    if (!output.open("tojson", output_name)) return EXIT_DAMAGED;
    json_text text(output.stream());
    errno = 0;
    const json_text_notes notes = write_json(value, command.flags.find("--pretty") != std::string::npos, &text);
    const bool written = close_stream(output.stream()) && !text.failed();
    if (!written) std::fprintf(stderr, "tojson: %s: %s\n", output.name(), std::strerror(errno ? errno : EIO));
    if (notes.out_of_memory) report_out_of_memory("tojson");
    const bool whole = report_notes(input.name, notes) && !notes.out_of_memory;
    // What was read goes out even from damaged input; the problem follows.
    if (problem.kind != MOX_PROBLEM_NONE) report_read_problem(input.name, problem);
    const bool complete = output.finish("tojson", written && whole);
    return complete && problem.kind == MOX_PROBLEM_NONE ? 0 : EXIT_DAMAGED;
}

int convert(int argc, char **argv) {
    converter_command command;
    int status = 0;
    if (!parse_command(argc, argv, "tojson", usage, {"--pretty"}, &command, &status)) return status;
    return convert_inputs("tojson", command, ".json", convert_file);
}

} // namespace

int main(int argc, char **argv) { return run_converter("tojson", convert, argc, argv); }
