// tojson: reads one UBJSON document and writes it as JSON text as it
// reads it.
#include "converter_batch.h"
#include "converter_io.h"
#include "program_io.h"
#include "progress_line.h"
#include "ubjson_events_to_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    "              in place as it is converted, as standard output is\n"
    "  -d FOLDER   write each FILE to FOLDER, named as FILE with its extension replaced\n"
    "              by .json (a.ubj -> FOLDER/a.json), each by the -o rule; two FILEs\n"
    "              that would write the same name are refused before any is converted;\n"
    "              as many FILEs at once as there are cores\n"
    "  -h, --help  this text;  --version  the version\n"
    "The input is converted as it is read, in a few MB of memory whatever its size. Only an\n"
    "n-d array is held whole, one at a time: its elements are stored first index fastest\n"
    "and go out as nested arrays, first dimension outermost. A key waits for its value\n"
    "(a member whose value is a no-op is left out) and a high-precision number for its\n"
    "end (it goes out as a string when it is no JSON number); beyond 1 MB either waits\n"
    "in a temporary file.\n"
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

// The input as a stream, read as it is converted. Opened and refused as
// read_input refuses it: a folder, or a file that cannot be opened, with
// its reason and status 2.
struct input_stream {
    FILE *stream = nullptr;
    const char *name = "";
    uint64_t size = 0; // a regular file's, for the progress line; 0 for anything else
};

int open_input_stream(const char *argument, input_stream *input) {
    const bool is_standard_input = !std::strcmp(argument, "-");
    input->name = is_standard_input ? "standard input" : argument;
    const int fd = is_standard_input ? 0 : open(argument, O_RDONLY | O_CLOEXEC);
    struct stat status;
    int error = fd < 0 || fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (!error) {
        input->stream = is_standard_input ? stdin : fdopen(fd, "rb");
        if (!input->stream) error = errno;
    }
    if (error) {
        if (fd > 0) close(fd);
        if (error == ENOMEM) return report_out_of_memory("tojson");
        std::fprintf(stderr, "tojson: %s: %s\n", input->name, std::strerror(error));
        return EXIT_USAGE;
    }
    input->size = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
    // Static: the C library takes a size only with a buffer of the caller's,
    // and the one input lives to the end of the process.
    static char buffer[256 * 1024];
    std::setvbuf(input->stream, buffer, _IOFBF, sizeof buffer);
    return 0;
}

int convert_file(const converter_command &command, const char *input_name, const char *output_name,
                 bool show_progress) {
    input_stream input;
    if (const int unread = open_input_stream(input_name, &input)) return unread;
    moxr_context_t *reader = moxr_open_file(input.stream);
    if (!reader) {
        std::fclose(input.stream);
        return report_out_of_memory("tojson");
    }
    output_target output;
    if (!output.open("tojson", output_name)) {
        moxr_close_context(reader);
        return EXIT_DAMAGED;
    }
    json_text text(output.stream());
    json_text_notes notes;
    {
        // The reader reads through stdio, so the input's offset runs at most
        // a buffer ahead of what it has read.
        progress_poller progress("tojson", input.name, fileno(input.stream), show_progress ? input.size : 0);
        notes = write_json_events(reader, command.flags.find("--pretty") != std::string::npos, &text);
    }
    const int read_error = std::ferror(input.stream) ? (errno ? errno : EIO) : 0;
    const mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    errno = 0;
    const bool closed = close_stream(output.stream());
    const int close_error = errno;
    const bool written = closed && !text.failed();
    // An input that could not be read is told as one that could not be
    // opened; the text of what was read went out to standard output.
    if (read_error) {
        output.finish("tojson", false);
        std::fprintf(stderr, "tojson: %s: %s\n", input.name, std::strerror(read_error));
        return EXIT_USAGE;
    }
    // A file gets only a whole value: it is left as it was, and the problem
    // is all there is to say.
    if (problem.kind != MOX_PROBLEM_NONE && output_name) {
        output.finish("tojson", false);
        report_read_problem(input.name, problem);
        return EXIT_DAMAGED;
    }
    if (!written) {
        const int error = text.write_error() ? text.write_error() : close_error ? close_error : EIO;
        std::fprintf(stderr, "tojson: %s: %s\n", output.name(), std::strerror(error));
    }
    if (notes.out_of_memory) report_out_of_memory("tojson");
    const bool whole = report_notes(input.name, notes) && !notes.out_of_memory;
    // What was read went out even from damaged input; the problem follows.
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
