// tokenlister: prints a document's tokens as they are stored, one to a
// line, for debugging what another writer wrote.
#include "program_io.h"
#include "token_scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Lists the tokens of one named input on standard output and turns the outcome into an exit
// status. main settles the arguments, opens the input and hands scan_tokens a byte source and a
// printer, so each line is written as the scan goes. Messages go to standard error, apart from the
// listing. The status is decided only after the scan, once both streams have been asked for
// errors.
const char usage[] =
    "usage: tokenlister FILE|-\n"
    "Prints every token of FILE (- for standard input) as stored, one to a line: its byte\n"
    "offset, its first bytes in hex, and what they are (marker, meaning, the width a length\n"
    "or count is stored in). Values stored back to back are all listed, up to the end of\n"
    "the input; zero bytes of padding between them are allowed. Typed runs of numbers or\n"
    "chars take one line each. At the first damage a line names its offset and what was\n"
    "expected, and the listing stops there.\n"
    "  -h, --help  this text;  --version  the version\n"
    "Exit status: 0 a clean input; 1 damaged or empty input, or failed output;\n"
    "2 unreadable input or bad usage.\n";

class stdout_printer : public token_printer {
  public:
    // Write results are not checked here: a failure stays in the error flag of stdout, which main
    // reads after the scan.
    void print(const token_line &line) override {
        const std::string text = format_token_line(line);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
};

int refuse(const char *what, const char *argument) {
    std::fprintf(stderr, "tokenlister: %s: %s\n%s", what, argument, usage);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (!std::strcmp(argument, "-h") || !std::strcmp(argument, "--help")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!std::strcmp(argument, "--version")) {
            std::printf("tokenlister (mox) %s\n", MOX_VERSION_STRING);
            return 0;
        }
        // A lone "-" passes as the name of standard input; "-x" or "--" is refused.
        if (argument[0] == '-' && argument[1] != '\0') return refuse("unknown option", argument);
        if (path) return refuse("one input only", argument);
        path = argument;
    }
    if (!path) {
        std::fprintf(stderr, "tokenlister: no input named\n%s", usage);
        return EXIT_USAGE;
    }
    end_quietly_when_output_closes();
    const bool is_standard_input = !std::strcmp(path, "-");
    const char *name = is_standard_input ? "standard input" : path;
    FILE *input = is_standard_input ? stdin : std::fopen(path, "rb");
    // A folder opens for reading and fails only at the first read, which
    // would pass for an empty input.
    struct stat status;
    // Asked of the open stream, so standard input redirected from a folder is caught too.
    if (input && fstat(fileno(input), &status) == 0 && S_ISDIR(status.st_mode)) {
        if (input != stdin) std::fclose(input);
        input = nullptr;
        // Set after fclose, which may change errno, so that the message below names the folder as
        // the cause.
        errno = EISDIR;
    }
    if (!input) {
        std::fprintf(stderr, "tokenlister: %s: %s\n", name, std::strerror(errno));
        return EXIT_USAGE;
    }
    use_large_buffers(input);

    file_byte_source source(input);
    stdout_printer printer;
    errno = 0;
    const token_scan_result result = scan_tokens(source, &printer);
    // The source gives -1 both at the end and on a failed read, so only the stream's flag tells
    // them apart; it must be read before fclose.
    const bool unreadable = std::ferror(input) != 0;
    const int read_errno = errno;
    if (input != stdin) std::fclose(input);
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) std::fprintf(stderr, "tokenlister: standard output: %s\n", std::strerror(errno ? errno : EIO));
    // Comes before the scan's verdict: input cut short by a failed read would otherwise be
    // reported as damaged.
    if (unreadable) {
        std::fprintf(stderr, "tokenlister: %s: %s\n", name, std::strerror(read_errno ? read_errno : EIO));
        return EXIT_USAGE;
    }
    if (result.problem != MOX_PROBLEM_NONE) report_problem("tokenlister", name, {result.problem, result.offset});
    return written && result.problem == MOX_PROBLEM_NONE ? 0 : EXIT_DAMAGED;
}
