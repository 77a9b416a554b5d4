// The lister program as a process: its output on sample documents, the
// choice of input, and what it reports for damaged input (its failed output
// and folder input: test_program_recompact.cpp, for both programs).
#include "mox.h"
#include "program_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path samples = fs::path(MOX_TEST_DATA_DIR) / "listing";

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The document {"k1": 5, "k2": "hello", "k3": 10} and its listing.
const std::string object_document = file_contents(samples / "uncounted_object.ubj");
const std::string object_listing = file_contents(samples / "uncounted_object.txt");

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

    // Runs lister in the scratch directory.
    Outcome run(const std::vector<std::string> &args, const std::string &input = "",
                Output output = Output::captured) {
        return ::run("lister", args, input, output, dir.string());
    }
};

// The sample documents, listed byte for byte.
class ListerSample : public ListerProcess, public ::testing::WithParamInterface<const char *> {};

TEST_P(ListerSample, ListsDocumentExactly) {
    const std::string name = GetParam();
    Outcome outcome = run({(samples / (name + ".ubj")).string()});
    EXPECT_EQ(outcome.out, file_contents(samples / (name + ".txt")));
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

} // namespace
