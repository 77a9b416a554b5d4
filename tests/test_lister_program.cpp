// The lister program as a process: its output on sample documents, the
// choice of input, and what it reports for damaged input and failed output.
#include "mox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const fs::path lister_path = fs::path(MOX_PROGRAM_DIR) / "lister";
const fs::path samples = fs::path(MOX_TEST_DATA_DIR) / "listing";

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The document {"k1": 5, "k2": "hello", "k3": 10} and its listing.
const std::string object_document = read_file(samples / "uncounted_object.ubj");
const std::string object_listing = read_file(samples / "uncounted_object.txt");

struct Outcome {
    int status; // exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

// Each test gets a fresh scratch directory, which is also lister's working
// directory, so relative paths in a test name files the test made.
class ListerProcess : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        char name[] = "/tmp/mox_lister_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs lister with the arguments and `input` on standard input. Standard
    // output goes to stdout_fd when one is given, and is captured otherwise.
    Outcome run(const std::vector<std::string> &args, const std::string &input = "", int stdout_fd = -1) {
        const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
        write_file(in, input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

        std::vector<std::string> words = {lister_path.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        pid_t pid;
        int spawned = posix_spawn(&pid, lister_path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << std::strerror(spawned);
        if (spawned != 0) return {-1, "", ""};
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        return {status, stdout_fd >= 0 ? "" : read_file(out), read_file(err)};
    }
};

// The sample documents, listed byte for byte.
class ListerSample : public ListerProcess, public ::testing::WithParamInterface<const char *> {};

TEST_P(ListerSample, ListsDocumentExactly) {
    const std::string name = GetParam();
    Outcome outcome = run({(samples / (name + ".ubj")).string()});
    EXPECT_EQ(outcome.out, read_file(samples / (name + ".txt")));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, ListerSample,
                         ::testing::Values("uncounted_object", "typed_uint8_array", "integer_widths", "nested_object",
                                           "counted_mixed_array", "typed_string_array", "typed_true_array"));

// Command lines that read standard input, and inputs read from it.
struct StdinCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string listing;
};

class ListerStdin : public ListerProcess, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(ListerStdin, ListsFirstValueOfStandardInput) {
    const StdinCase &c = GetParam();
    Outcome outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.out, c.listing);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ListerStdin,
    ::testing::Values(StdinCase{"double_hyphen", {"--"}, object_document, object_listing},
                      StdinCase{"help_request", {"--help"}, object_document, object_listing},
                      StdinCase{"any_double_hyphen_word", {"--anything"}, object_document, object_listing},
                      StdinCase{"later_arguments_ignored", {"--", "no-such-file"}, object_document, object_listing},
                      StdinCase{"extra_bytes_left_unread", {"--"}, object_document + "i\x05[]", object_listing},
                      StdinCase{"single_int8", {"--"}, "i\x05", "\n[i][5]"}),
    [](const ::testing::TestParamInfo<StdinCase> &info) { return info.param.name; });

TEST_F(ListerProcess, NoArgumentPrintsNothing) {
    Outcome outcome = run({}, object_document);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(ListerProcess, SingleHyphenIsAPath) {
    Outcome missing = run({"-"}, object_document);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, std::string("lister: -: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(missing.status, 2);

    write_file(dir / "-", "i\x05");
    Outcome present = run({"-"}, object_document);
    EXPECT_EQ(present.out, "\n[i][5]");
    EXPECT_EQ(present.status, 0);
}

TEST_F(ListerProcess, DamagedDocumentIsListedThenReported) {
    // The object cut short after its first member.
    write_file(dir / "cut.ubj", object_document.substr(0, 7));
    Outcome outcome = run({"cut.ubj"});
    EXPECT_EQ(outcome.out, "\n[{]\n\t[i][2][k1][i][5]\n[}]");
    EXPECT_EQ(outcome.err, std::string("lister: cut.ubj: ") + mox_problem_message(MOX_PROBLEM_TRUNCATED) + " at byte 7\n");
    EXPECT_EQ(outcome.status, 1);
}

TEST_F(ListerProcess, ClosedOutputPipeIsReported) {
    // An array of 100000 nulls lists as 500 kB, far more than a pipe holds.
    const std::string big_array = "[" + std::string(100000, 'Z') + "]";
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);
    Outcome outcome = run({"--"}, big_array, pipe_ends[1]);
    close(pipe_ends[1]);
    EXPECT_EQ(outcome.err, std::string("lister: standard output: ") + std::strerror(EPIPE) + "\n");
    EXPECT_EQ(outcome.status, 1);
}

} // namespace
