// Plumbing of fromjson and tojson: the command line, the whole input in
// memory, and an output that is either standard output or a file that
// appears only once it is complete.
#ifndef MOX_CONVERTER_IO_H
#define MOX_CONVERTER_IO_H

#include "program_io.h"
#include "progress_line.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "exit_status.h"

struct converter_command {
    std::vector<const char *> inputs;    // paths, or "-" for standard input
    const char *output = nullptr;        // -o FILE; null for standard output
    const char *output_folder = nullptr; // -d FOLDER: one output file per input
    std::string flags;                   // the program's own options given, in order
};

// Parses argv: -o FILE, -d FOLDER, -h/--help and --version (handled here:
// the usage or version goes to standard output and *exit_status is set),
// the options in own_options (each "--name"), and the inputs: one, or with
// -d any number but not "-". On bad usage (-d with -o too), prints the
// problem and the usage to standard error and sets *exit_status to 2.
bool parse_command(int argc, char **argv, const char *program, const char *usage,
                   std::initializer_list<const char *> own_options, converter_command *command, int *exit_status);

// Runs a converter's whole work, convert, so that no exception leaves main:
// memory that runs out inside a container or the parser ends the program
// with a message and status 1. Whatever convert left unfinished is
// discarded as the stack unwinds: an output file is not replaced.
int run_converter(const char *program, int (*convert)(int, char **), int argc, char **argv);

// Runs work and returns its status; memory run out or any other exception
// ends it with a message and status 1.
template <class Work> int guarded(const char *program, Work work) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return report_out_of_memory(program);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s: %s\n", program, failure.what());
        return EXIT_DAMAGED;
    }
}

// The whole input, followed by padding zero bytes. A large regular file is
// mapped, read-only, instead of copied.
struct input_release {
    size_t mapped = 0; // bytes of the mapping; 0 for a block from malloc
    void operator()(char *block) const;
};
struct input_bytes {
    using release = input_release;
    std::unique_ptr<char[], release> data;
    size_t length = 0;
    const char *name = ""; // for messages
    // Shown while a large file is read, to a terminal; the converter ends
    // it (end_progress) before it says anything else on standard error.
    std::unique_ptr<progress_line> progress;
    void end_progress() { progress.reset(); }
};

// Reads the input named by argument into a block of its size, in pieces
// (standard input, or a file that does not tell its size, into a block
// that grows), or maps a large regular file. With show_progress, a large
// file read for a terminal gets a progress line (and is read, not mapped). Returns 0, or after printing the reason the exit status:
// 2 when it cannot be opened or read, 1 when memory ran out.
int read_input(const char *program, const char *argument, size_t padding, bool show_progress, input_bytes *input);

// Standard output, or the file named by -o. A regular file, or one that is
// not there yet, is written aside (an unnamed file in its folder where the
// system has them, else a temporary one beside it) and replaces the file,
// with the file's mode, only once complete. Anything else (a FIFO, a
// device) is written in place. A symbolic link is followed: its target is
// what is written or replaced, never the link.
class output_target {
public:
    output_target() = default;
    ~output_target(); // an output never completed is discarded
    output_target(const output_target &) = delete;
    output_target &operator=(const output_target &) = delete;

    // Opens standard output (a null path or "-") or path. Prints the reason
    // and returns false when it cannot.
    bool open(const char *program, const char *path);

    // Closed by its user (a writer, or fclose); standard output is flushed.
    FILE *stream() const { return stream_; }
    const char *name() const { return name_; }

    // Call once the stream is closed (or, for standard output, flushed):
    // complete says whether all of it was written. An output written aside
    // is put in place when complete and discarded otherwise. Returns
    // complete, or false when putting it in place fails (reported).
    bool finish(const char *program, bool complete);

private:
    FILE *stream_ = nullptr;
    const char *name_ = "standard output";
    std::string path_;        // the file written or replaced, links followed
    int aside_ = -1;          // the file written aside, open until put in place
    std::string temporary_;   // its name, where the system has no unnamed files
    bool replaces_ = false;   // path_ held a file when the output was opened

    int open_aside(const std::string &folder);
    bool put_in_place();
    void discard();
};

#endif
