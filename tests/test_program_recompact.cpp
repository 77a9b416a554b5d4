// recompact as a process: command lines, standard input, files, what
// reaches standard output and standard error, and exit statuses; what
// python3-ubjson reads back; recompact and lister out of memory, with
// output to a full device or a closed pipe, and given a folder.
#include "program_runner.h"
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string small_array = bytes_of({"[i", 1, "i", 2, "i", 3, "]"});
const std::string small_array_optimised = bytes_of({"[$i#i", 3, 1, 2, 3});

// ------------------------------------------------------------------ recompact

TEST(Recompact, NoArgumentPrintsNothing) {
    Outcome r = run("recompact", {}, small_array);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Recompact, ArgumentsBeginningWithTwoHyphensReadStandardInput) {
    for (const char *arg : {"--", "--help", "--anything"}) {
        Outcome r = run("recompact", {arg}, small_array);
        EXPECT_EQ(hex(r.out), hex(small_array_optimised)) << arg;
        EXPECT_EQ(r.err, "") << arg;
        EXPECT_EQ(r.status, 0) << arg;
    }
}

TEST(Recompact, FileArgument) {
    TempFile document(small_array);
    Outcome r = run("recompact", {document.path, "further", "arguments"}, "not read");
    EXPECT_EQ(hex(r.out), hex(small_array_optimised));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Recompact, OptimisesNestedDocument) {
    std::string document = bytes_of({"{i", 1, "a[i", 1, "i", 2, "]i", 1, "b[i", 3, "]}"});
    Outcome r = run("recompact", {"--"}, document);
    EXPECT_EQ(hex(r.out), hex(bytes_of({"{$[#i", 2, "i", 1, "a$i#i", 2, 1, 2, "i", 1, "b$i#i", 1, 3})));
    EXPECT_EQ(r.status, 0);
}

TEST(Recompact, TrailingBytesAreNotWritten) {
    Outcome r = run("recompact", {"--"}, small_array + bytes_of({"i", 9, "Z", "garbage"}));
    EXPECT_EQ(hex(r.out), hex(small_array_optimised));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Recompact, SingleHyphenIsAPath) {
    // Run where no file named "-" exists, whatever the test's own directory.
    char scratch[] = "/tmp/mox_programs_dir_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    Outcome r = run("recompact", {"-"}, small_array, Output::captured, scratch);
    rmdir(scratch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("recompact: -: ", 0), 0u) << r.err;
}

TEST(Recompact, MissingFile) {
    std::string path = "/tmp/mox_programs_no_such_file";
    unlink(path.c_str());
    Outcome r = run("recompact", {path}, small_array);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("recompact"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
}

// A document cut short still goes out as far as it was read, and the
// problem is named with its byte offset.
TEST(Recompact, DamagedDocument) {
    std::string cut = bytes_of({"[i", 1, "i", 2, "Si", 5, "he"});
    Outcome r = run("recompact", {"--"}, cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("recompact"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(mox_problem_message(MOX_PROBLEM_TRUNCATED)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("byte 10"), std::string::npos) << r.err;
    // What was read goes out as a complete document of its own.
    ASSERT_FALSE(r.out.empty());
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(r.out.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + r.out.size());
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    EXPECT_EQ(moxr_get_problem(reader).kind, MOX_PROBLEM_NONE) << hex(r.out);
    EXPECT_EQ(moxr_close_context(reader), r.out.size()) << hex(r.out);
    ASSERT_EQ(value.type, MOX_ARRAY);
    EXPECT_GE(value.array.size, 2u);
    moxr_cleanup_dynamic(&value);
}

TEST(Recompact, EmptyInputIsDamaged) {
    Outcome r = run("recompact", {"--"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
}

// ------------------------------------------- what other readers read back

// What python3-ubjson makes of bytes: the repr of the value, or "refused".
std::string peer_reading(const std::string &bytes) {
    const std::string command = "/usr/bin/python3 -c 'import sys, ubjson\n"
                                "try: print(repr(ubjson.loadb(bytes.fromhex(sys.argv[1]))))\n"
                                "except ubjson.DecoderException: print(\"refused\")' '" +
                                hex(bytes) + "'";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
        pclose(pipe);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct PeerCase {
    const char *name;
    std::string input;
    std::string tree;   // describe() of what the reader builds
    std::string output; // recompact's
    int status;         // of recompact and lister alike
    const char *peer;   // python3-ubjson's reading of the output
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

class RecompactPeer : public ::testing::TestWithParam<PeerCase> {};

// No-ops stay in the tree but never reach a counted container; texts keep
// every byte; texts the format restricts are kept but make the exit status 1.
TEST_P(RecompactPeer, OutputReadsBackInPythonUbjson) {
    const PeerCase &c = GetParam();
    Read read;
    read_from(read, c.input, Source::memory);
    EXPECT_EQ(describe(read.value), c.tree);
    TempFile input(c.input);
    Outcome recompact = run("recompact", {input.path});
    EXPECT_EQ(hex(recompact.out), hex(c.output));
    EXPECT_EQ(recompact.status, c.status) << recompact.err;
    Outcome lister = run("lister", {input.path});
    EXPECT_EQ(lister.status, c.status);
    EXPECT_EQ(peer_reading(recompact.out), c.peer);
    // A restricted text is the input's problem: one line, naming the input.
    for (const auto &[program, outcome] : {std::pair{"recompact", &recompact}, std::pair{"lister", &lister}}) {
        EXPECT_EQ(line_count(outcome->err), c.status ? 1u : 0u) << program << ": " << outcome->err;
        if (c.status) {
            EXPECT_EQ(outcome->err.rfind(std::string(program) + ": " + input.path + ": ", 0), 0u) << outcome->err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, RecompactPeer,
    ::testing::Values(
        PeerCase{"noops_in_a_stream", bytes_of({"[NU", 1, "NU", 2, "N]"}), "[ N,U1,N,U2,N]",
                 bytes_of({"[$i#i", 2, 1, 2}), 0, "[1, 2]"},
        PeerCase{"noops_counted", bytes_of({"[#i", 3, "NU", 1, "N"}), "[# N,U1,N]", bytes_of({"[$i#i", 1, 1}), 0,
                 "[1]"},
        PeerCase{"only_noops", bytes_of({"[[N]N{i", 1, "aN}]"}), "[ [ N],N,{ a:N}]", bytes_of({"[#i", 2, "[]{}"}), 0,
                 "[[], {}]"},
        PeerCase{"array_typed_noop", bytes_of({"[$N#i", 2}), "[$N# N,N]", "[]", 0, "[]"},
        PeerCase{"object_typed_noop", bytes_of({"{$N#i", 1, "i", 1, "a"}), "{$N# a:N}", "{}", 0, "{}"},
        PeerCase{"empty_typed_array", bytes_of({"[$i#i", 0}), "[$i#]", "[]", 0, "[]"},
        PeerCase{"string_holding_zero", bytes_of({"Si", 3, "a", 0, "b"}), "Sa\\0b", bytes_of({"Si", 3, "a", 0, "b"}),
                 0, "'a\\x00b'"},
        PeerCase{"char_zero", bytes_of({"[C", 0, "]"}), "[ C\\0]", bytes_of({"[$C#i", 1, 0}), 0, "['\\x00']"},
        PeerCase{"key_holding_zero", bytes_of({"{i", 2, "a", 0, "U", 1, "}"}), "{ a\\0:U1}",
                 bytes_of({"{$i#i", 1, "i", 2, "a", 0, 1}), 0, "{'a\\x00': 1}"},
        PeerCase{"high_precision", bytes_of({"Hi", 7, "-1.5e+3"}), "H-1.5e+3", bytes_of({"Hi", 7, "-1.5e+3"}), 0,
                 "Decimal('-1.5E+3')"},
        PeerCase{"high_precision_not_a_number", bytes_of({"Hi", 2, "1A"}), "H1A", bytes_of({"Hi", 2, "1A"}), 1,
                 "refused"},
        PeerCase{"high_precision_na", bytes_of({"Hi", 2, "na"}), "Hna", bytes_of({"Hi", 2, "na"}), 1, "refused"},
        PeerCase{"high_precision_no_fraction", bytes_of({"Hi", 2, "1."}), "H1.", bytes_of({"Hi", 2, "1."}), 1,
                 "Decimal('1')"},
        PeerCase{"char_above_127", bytes_of({"C", 0x80}), "C\x80", bytes_of({"C", 0x80}), 1, "refused"}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- recompact and lister alike

// The document fills the buffer and is only then closed: the failure comes
// from the close, and is named with the output.
TEST(RewritingPrograms, FullDeviceIsReported) {
    TempFile input(small_array);
    for (const char *program : {"recompact", "lister"}) {
        Outcome r = run(program, {input.path}, "", Output::full_device);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.err, std::string(program) + ": standard output: " + std::strerror(ENOSPC) + "\n");
    }
}

// A folder is input that cannot be read, named or as standard input.
TEST(RewritingPrograms, FolderInputIsUnreadable) {
    char folder[] = "/tmp/mox_programs_dir_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (const char *program : {"recompact", "lister"}) {
        Outcome r = run(program, {folder});
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, std::string(program) + ": " + folder + ": " + std::strerror(EISDIR) + "\n");
        EXPECT_EQ(r.status, 2) << program;
    }
    rmdir(folder);
}

// Far more output than a pipe holds, into a pipe nobody reads: the program
// ends as a filter does when its reader goes away, by SIGPIPE and quietly.
TEST(RewritingPrograms, ClosedPipeEndsQuietly) {
    std::string document = bytes_of({"[$l#l", 0x00, 0x04, 0x00, 0x00});
    document += std::string(4 * 0x40000, '\x11');
    TempFile input(document);
    for (const char *program : {"recompact", "lister"}) {
        Outcome r = run(program, {input.path}, "", Output::closed_pipe);
        EXPECT_EQ(r.signal, SIGPIPE) << program;
        EXPECT_EQ(r.err, "") << program;
    }
}

// An environment variable for the programs run while the object lives.
struct ScopedEnvironment {
    const char *name;
    ScopedEnvironment(const char *variable, const std::string &value) : name(variable) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { unsetenv(name); }
};

// Nested containers, texts, keys, typed runs and an n-d array: about a
// hundred allocations when read into the heap.
[[maybe_unused]] std::string nested_document() {
    std::string members;
    for (int i = 0; i < 20; ++i) members += bytes_of({"{i", 1, "kSi", 2, "xy}"});
    return bytes_of({"{i", 1, "a["}) + members +
           bytes_of({"Si", 3, "abcCq]", "i", 1, "b[$l#i", 2, 0, 0, 0, 1, 0, 0, 0, 2, "i", 1, "c[$U#@", 2, "i", 2, "i", 2, 1,
                     2, 3, 4, "i", 1, "d{#i", 2, "i", 1, "pHi", 3, "1.5i", 1, "q[$S#i", 2, "i", 1, "ei", 0, "}}"});
}

// Each allocation the program makes after main begins is failed in turn.
// Whatever fails, the program ends by itself (no signal), and either says
// so on standard error with a non-zero status or, where the failure cost it
// nothing, writes the whole output and succeeds: never a silent part.
TEST(RewritingPrograms, EveryAllocationFailedInTurn) {
#ifndef MOX_FAIL_ALLOCATION_LIBRARY
    GTEST_SKIP() << "the preloaded library replaces malloc, as the sanitizers do";
#else
    TempFile input(nested_document());
    ScopedEnvironment preload("LD_PRELOAD", MOX_FAIL_ALLOCATION_LIBRARY);
    for (const char *program : {"recompact", "lister"}) {
        Outcome clean;
        long total = 0;
        {
            ScopedEnvironment counting("MOX_FAIL_ALLOCATION", "0");
            clean = run(program, {input.path});
            ASSERT_EQ(clean.status, 0) << program << ": " << clean.err;
            ASSERT_EQ(std::sscanf(clean.err.c_str(), "%ld allocations", &total), 1) << clean.err;
        }
        // The tree comes from a pool: the stream, the reader and its pool,
        // a chunk and the writer take the allocations.
        ASSERT_GE(total, 5) << program;
        long reported = 0;
        for (long n = 1; n <= total; ++n) {
            ScopedEnvironment failing("MOX_FAIL_ALLOCATION", std::to_string(n));
            Outcome r = run(program, {input.path});
            SCOPED_TRACE(std::string(program) + ", allocation " + std::to_string(n) + " of " + std::to_string(total));
            EXPECT_EQ(r.signal, 0);
            if (r.status == 0) {
                EXPECT_EQ(hex(r.out), hex(clean.out));
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_GE(r.status, 1);
                EXPECT_NE(r.err.find(program), std::string::npos) << r.err;
                ++reported;
            }
        }
        EXPECT_GT(reported, total / 2) << program;
        std::printf("%s: %ld of %ld failed allocations reported\n", program, reported, total);
    }
#endif
}

} // namespace

#ifdef MOX_ADDRESS_SPACE_CAN_BE_LIMITED
// A file larger than the address space the program may take cannot be
// mapped, nor read into memory: both programs read it twice through
// streams instead, and write what they write without a limit.
TEST(RewritingPrograms, FileLargerThanTheAddressSpaceLimit) {
    const std::string text(100, 'x');
    std::string document = "[";
    while (document.size() < (64u << 20)) document += "Si\x64" + text;
    document += "]";
    TempFile input(document);
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v 40960 && exec \"$0\" \"$@\""};
    for (const char *program : {"recompact", "lister"}) {
        SCOPED_TRACE(program);
        const Outcome unlimited = run(program, {input.path});
        ASSERT_EQ(unlimited.status, 0) << unlimited.err;
        const Outcome r = run(program, {input.path}, "", Output::captured, "", limited);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == unlimited.out) << r.out.size() << " bytes against " << unlimited.out.size();
    }
}
#endif
