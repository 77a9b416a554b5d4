// fromjson: reads a JSON text and writes it as one UBJSON document.
#include "converter_batch.h"
#include "converter_io.h"
#include "json_to_ubjson.h"

#include <cerrno>
#include <cstring>

namespace {

// Goes to standard output for --help, but to standard error after a message about a wrong command
// line, so it has to end in a newline.
const char usage[] =
    "usage: fromjson [--plain | --smallest] [-o OUTPUT] FILE|-\n"
    "       fromjson [--plain | --smallest] -d FOLDER FILE...\n"
    "Writes the JSON text of FILE (- for standard input) as UBJSON to standard output or OUTPUT.\n"
    "  (default)   as recompact writes it: containers typed and counted\n"
    "  --plain     no types and no counts\n"
    "  --smallest  types and counts only where they take fewer bytes\n"
    "  -o OUTPUT   write to OUTPUT; a file is replaced only by a complete output, and on any\n"
    "              failure is left as it was; a FIFO or device is written in place\n"
    "  -d FOLDER   write each FILE to FOLDER, named as FILE with its extension replaced\n"
    "              by .ubj (a.json -> FOLDER/a.ubj), each by the -o rule; two FILEs\n"
    "              that would write the same name are refused before any is converted;\n"
    "              as many FILEs at once as there are cores\n"
    "  -h, --help  this text;  --version  the version\n"
    "Invalid JSON writes nothing; it is named by line and column.\n"
    "A FILE over 8 MB read for a terminal shows a progress line on standard error (not with -d).\n"
    "Exit status: 0 written; 1 invalid JSON, failed write or memory run out;\n"
    "2 unreadable input or bad usage. With -d: the worst of any FILE's, one line per failure.\n";

// The flags are one string of options, each followed by a space, and neither name contains the
// other, so a substring search is enough. The order of the tests decides nothing, because convert
// refuses both options together. With no flags the result is recompacted.
ubjson_form form_of(const std::string &flags) {
    if (flags.find("--smallest") != std::string::npos) return ubjson_form::smallest;
    if (flags.find("--plain") != std::string::npos) return ubjson_form::plain;
    return ubjson_form::recompacted;
}

// A problem without a place in the text is printed without line, column and byte, whose values
// would mean nothing.
void report(const char *name, const json_problem &problem) {
    if (problem.located)
        std::fprintf(stderr, "fromjson: %s: line %zu, column %zu (byte %zu): %s\n", name, problem.line,
                     problem.column, problem.offset, problem.message.c_str());
    else
        std::fprintf(stderr, "fromjson: %s: %s\n", name, problem.message.c_str());
}

// Converts one input and returns its exit status, having printed the reason for any failure. Each
// early return leaves cleanup to the destructors: an output opened but never finished is
// discarded, so an existing file stays as it was.
int convert_file(const converter_command &command, const char *input_name, const char *output_name,
                 bool show_progress) {
    input_bytes input;
    // A nonzero status, 1 or 2, is passed on as it is, since read_input has already printed the
    // reason.
    if (const int unread = read_input("fromjson", input_name, json_padding(), show_progress, &input)) return unread;

    // The whole text is checked before any output is made, so invalid JSON
    // writes nothing, to a pipe or a file.
    json_converter converter;
    const bool parsed = converter.parse(input.data.get(), input.length);
    // The progress line ends before the result is looked at, because the failure branch prints to
    // standard error.
    input.end_progress();
    if (!parsed) {
        // Running out of memory says nothing about the text, so it is kept apart from the problems
        // reported under the input's name.
        if (converter.problem().out_of_memory) return report_out_of_memory("fromjson");
        report(input.name, converter.problem());
        return EXIT_DAMAGED;
    }
    output_target output;
    if (!output.open("fromjson", output_name)) return EXIT_DAMAGED;
    moxw_context_t *writer = moxw_open_file(output.stream()); // closes the stream
    if (!writer) {
        // Without a writer nobody else closes the stream, so it is closed here, except for
        // standard output, which was not opened here.
        if (output.stream() != stdout) std::fclose(output.stream());
        return report_out_of_memory("fromjson");
    }
    // Cleared so that a value left by an earlier call is not printed as the reason for a failed
    // write; if it is still 0 after a failure, EIO stands in.
    errno = 0;
    const bool converted = converter.write(writer, form_of(command.flags));
    // The writer is closed even when write failed, and before finish, which needs the stream
    // closed. Bytes still buffered may reach the file only now, so the result of closing decides
    // whether the output is complete.
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    // A false from write counts as memory run out, whatever closing reports.
    const MOX_PROBLEM problem = converted ? closed.problem.kind : MOX_PROBLEM_OUT_OF_MEMORY;
    if (problem == MOX_PROBLEM_OUT_OF_MEMORY) report_out_of_memory("fromjson");
    else if (problem == MOX_PROBLEM_SINK_FAILED)
        std::fprintf(stderr, "fromjson: %s: %s\n", output.name(), std::strerror(errno ? errno : EIO));
    else if (problem != MOX_PROBLEM_NONE)
        std::fprintf(stderr, "fromjson: %s: %s\n", output.name(), mox_problem_message(problem));
    // Any problem makes finish discard a file written aside. Without one, the status is still 1 if
    // the finished file cannot be put in place.
    return output.finish("fromjson", problem == MOX_PROBLEM_NONE) ? 0 : EXIT_DAMAGED;
}

int convert(int argc, char **argv) {
    converter_command command;
    int status = 0;
    // False does not always mean an error: after --help or --version the status is 0.
    if (!parse_command(argc, argv, "fromjson", usage, {"--plain", "--smallest"}, &command, &status)) return status;
    // parse_command checks options one at a time, so the pair has to be refused here, before any
    // input is read.
    if (command.flags.find("--plain") != std::string::npos && command.flags.find("--smallest") != std::string::npos) {
        std::fprintf(stderr, "fromjson: --plain and --smallest exclude each other\n%s", usage);
        return EXIT_USAGE;
    }
    return convert_inputs("fromjson", command, ".ubj", convert_file);
}

} // namespace

int main(int argc, char **argv) { return run_converter("fromjson", convert, argc, argv); }
