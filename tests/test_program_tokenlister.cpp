// The tokenlister program as a process: the listing of each encoding form,
// byte for byte; damage named where the library's reader records it; the
// reader's depth cap; the command line and its exit statuses.
#include "mox.h"
#include "mox_test_util.h"
#include "program_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs tokenlister as a child process and compares its standard output, standard error and exit
// status with what is expected. Two parameterised suites take their rows from tables of documents
// and listings. Each row's document is also read in this process by the library's reader, which
// confirms that it is clean or damaged and, for a damaged one, supplies the problem the program
// must report. The listings are written out by hand, so the program's layout is held to fixed text
// while its diagnostics are held to the reader. The plain tests after them cover the depth cap,
// the command line, input by file name and output that fails.
struct ListingCase {
    // Becomes the last part of the test's name through case_name, so it must be unique within its
    // table and hold only letters, digits and underscores, as GoogleTest requires.
    const char *name;
    // Raw bytes to read, which may include zero bytes; the length therefore comes from the
    // string's size and not from a terminator.
    std::string document;
    // The whole of standard output, compared for equality. For a damaged document it includes the
    // closing "damaged here" line, while the message on standard error is built separately by
    // reported().
    std::string listing;
};

// Passed to both instantiations so that a failure names its row; without it GoogleTest would
// number the rows by position, and inserting one would rename those after it.
std::string case_name(const ::testing::TestParamInfo<ListingCase> &info) { return info.param.name; }

// Adapts a std::string to the shared helper, which takes bytes and a length. The leading :: in the
// call is needed: inside this namespace the unqualified name finds this one-argument function and
// hides the global one, so the call would not compile.
mox_problem_t read_every_value(const std::string &document) {
    return ::read_every_value(reinterpret_cast<const uint8_t *>(document.data()), document.size());
}

// Builds the exact line expected on standard error from the reader's own problem. The input is
// named as "standard input", so this fits only runs given "-". A problem at offset 3, for example,
// ends the line with " at byte 3" and a newline.
std::string reported(const mox_problem_t &problem) {
    return std::string("tokenlister: standard input: ") + mox_problem_message(problem.kind) + " at byte " +
           std::to_string(problem.offset) + "\n";
}

// Clean documents, one per encoding form.
class TokenlisterClean : public ::testing::TestWithParam<ListingCase> {};

TEST_P(TokenlisterClean, ListsEveryTokenAsStored) {
    const ListingCase &c = GetParam();
    // Checks the row before the program: if the library's reader objects to the document, the test
    // stops here, and the failure points at the table or the reader rather than at the listing.
    ASSERT_EQ(read_every_value(c.document).kind, MOX_PROBLEM_NONE);
    // For tokenlister "-" means standard input, whereas recompact and lister take it as the path
    // of a file with that name.
    Outcome outcome = run("tokenlister", {"-"}, c.document);
    EXPECT_EQ(outcome.out, c.listing);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

// Each string is built with an explicit length because a zero byte would otherwise end it; the
// length must change with the literal. Adjacent literals such as "\x01""d?" stop the hex escape
// from swallowing the next character. In typed_counted_run the marker takes 1 byte, the type 2 and
// the count 3, so the run starts at 6; its big-endian int16 elements 01 00 and FF FF are 256 and
// -1, and end at 10. A counted container has no closing marker, so its end line shows no bytes. In
// text_escaped_and_cut, 40 of 48 characters are shown, and the 51 bytes are 3 of header plus the
// text.
const std::vector<ListingCase> clean_documents = {
    {"uncounted_object", std::string("{i\x02k1i\x05i\x02k2SU\x05helloi\x02k3U\x0a}", 26),
         "       0  7B                             { object\n"
         "       1  69 02 6B 31                      key, length 2 (int8): \"k1\"\n"
         "       5  69 05                            i int8 5\n"
         "       7  69 02 6B 32                      key, length 2 (int8): \"k2\"\n"
         "      11  53 55 05 68 65 6C 6C 6F          S string, length 5 (uint8): \"hello\"\n"
         "      19  69 02 6B 33                      key, length 2 (int8): \"k3\"\n"
         "      23  55 0A                            U uint8 10\n"
         "      25  7D                             } end of object\n"},
    {"integer_widths", std::string("I\x01\x00l\x00\x01\x00\x00L\x00\x00\x00\x00\x00\x00\x00\x01""d?\xc0\x00\x00""D?\xf8\x00\x00\x00\x00\x00\x00", 31),
         "       0  49 01 00                       I int16 256\n"
         "       3  6C 00 01 00 00                 l int32 65536\n"
         "       8  4C 00 00 00 00 00 00 00 01     L int64 1\n"
         "      17  64 3F C0 00 00                 d float32 1.5\n"
         "      22  44 3F F8 00 00 00 00 00 00     D float64 1.5\n"},
    {"typed_counted_run", std::string("[$I#U\x02\x01\x00\xff\xff", 10),
         "       0  5B                             [ array\n"
         "       1  24 49                            $ type int16\n"
         "       3  23 55 02                         # count 2 (uint8)\n"
         "       6  01 00 FF FF                      run of 2 int16: 256, -1\n"
         "      10                                 end of counted array, 2 elements\n"},
    {"uncounted_typed_run", std::string("[$U\x01\x02]", 6),
         "       0  5B                             [ array\n"
         "       1  24 55                            $ type uint8\n"
         "       3  01 02                            run of 2 uint8: 1, 2\n"
         "       5  5D                             ] end of array\n"},
    {"counted_mixed_with_padding_and_noop", std::string("[#U\x02Z\x00\x00N", 8),
         "       0  5B                             [ array\n"
         "       1  23 55 02                         # count 2 (uint8)\n"
         "       4  5A                               Z null\n"
         "       5  00 00                            padding, 2 zero bytes\n"
         "       7  4E                               N no-op\n"
         "       8                                 end of counted array, 2 elements\n"},
    {"ndarray_at_form", std::string("[$U@\x02U\x02U\x03\x01\x02\x03\x04\x05\x06", 15),
         "       0  5B                             [ array\n"
         "       1  24 55                            $ type uint8\n"
         "       3  40 02                            @ 2 dimensions\n"
         "       5  55 02                            dimension 2 (uint8)\n"
         "       7  55 03                            dimension 3 (uint8)\n"
         "       9                                   dimensions give 6 elements\n"
         "       9  01 02 03 04 05 06                run of 6 uint8: 1, 2, 3, 4, 5, 6\n"
         "      15                                 end of counted array, 6 elements\n"},
    {"ndarray_list_form", std::string("[$U#[$U#U\x02\x02\x03\x01\x02\x03\x04\x05\x06", 18),
         "       0  5B                             [ array\n"
         "       1  24 55                            $ type uint8\n"
         "       3  23                               # count given by the dimensions\n"
         "       4  5B                               [ dimensions, a list\n"
         "       5  24 55                              $ type uint8\n"
         "       7  23 55 02                           # count 2 (uint8)\n"
         "      10  02 03                              run of 2 uint8: 2, 3\n"
         "      12                                   end of counted dimension list, 2 elements\n"
         "      12                                   dimensions give 6 elements\n"
         "      12  01 02 03 04 05 06                run of 6 uint8: 1, 2, 3, 4, 5, 6\n"
         "      18                                 end of counted array, 6 elements\n"},
    {"typed_object_of_strings_then_char", std::string("{$S#U\x01U\x01""aU\x02xyCA", 15),
         "       0  7B                             { object\n"
         "       1  24 53                            $ type string\n"
         "       3  23 55 01                         # count 1 (uint8)\n"
         "       6  55 01 61                         key, length 1 (uint8): \"a\"\n"
         "       9  55 02 78 79                      string, length 2 (uint8): \"xy\"\n"
         "      13                                 end of counted object, 1 member\n"
         "      13  43 41                          C char \"A\"\n"},
    {"runs_without_payload", std::string("[$Z#U\x05[$T]HU\x03""1.5", 16),
         "       0  5B                             [ array\n"
         "       1  24 5A                            $ type null\n"
         "       3  23 55 05                         # count 5 (uint8)\n"
         "       6                                 end of counted array, 5 elements (null, no bytes)\n"
         "       6  5B                             [ array\n"
         "       7  24 54                            $ type true\n"
         "       9  5D                             ] end of array\n"
         "      10  48 55 03 31 2E 35              H high-precision, length 3 (uint8): \"1.5\"\n"},
    {"typed_array_of_arrays", std::string("[$[#U\x02]#U\x00", 10),
         "       0  5B                             [ array\n"
         "       1  24 5B                            $ type array\n"
         "       3  23 55 02                         # count 2 (uint8)\n"
         "       6                                   array, its marker implied by the type\n"
         "       6  5D                               ] end of array\n"
         "       7                                   array, its marker implied by the type\n"
         "       7  23 55 00                           # count 0 (uint8)\n"
         "      10                                   end of counted array, 0 elements\n"
         "      10                                 end of counted array, 2 elements\n"},
    {"text_escaped_and_cut", std::string("SU\x06""a\x01\xc3\xa9\xff\"SU00123456789012345678901234567890123456789abcdefgh", 60),
         "       0  53 55 06 61 01 C3 A9 FF 22     S string, length 6 (uint8): \"a\\x01é\\xFF\\\"\"\n"
         "       9  53 55 30 30 31 32 33 34 35 ... S string, length 48 (uint8): \"0123456789012345678901234567890123456789\"... [51 bytes]\n"},
    {"length_after_padding", std::string("S\x00U\x02""ab", 6),
         "       0  53                             S string, length follows\n"
         "       1  00                             padding, 1 zero byte\n"
         "       2  55 02                          length 2 (uint8)\n"
         "       4  61 62                          bytes of the string: \"ab\"\n"},
    {"values_back_to_back", std::string("i\x01\x00\x00i\x02\x00", 7),
         "       0  69 01                          i int8 1\n"
         "       2  00 00                          padding, 2 zero bytes\n"
         "       4  69 02                          i int8 2\n"
         "       6  00                             padding, 1 zero byte\n"}
};

// Turns each row into a test of its own, such as
// Forms/TokenlisterClean.ListsEveryTokenAsStored/integer_widths, so covering another form takes
// only another row.
INSTANTIATE_TEST_SUITE_P(Forms, TokenlisterClean, ::testing::ValuesIn(clean_documents), case_name);

// Damaged documents: listed up to the damage, which is named at the
// offset where the reader records its first problem.
class TokenlisterDamaged : public ::testing::TestWithParam<ListingCase> {};

// Holds the program to two references: the listing must match the table, and the line on standard
// error must match what the library's reader finds in the same bytes. The program's scan and the
// reader must therefore agree on both the kind of the problem and its offset.
TEST_P(TokenlisterDamaged, StopsWhereTheReaderFindsTheFirstProblem) {
    const ListingCase &c = GetParam();
    const mox_problem_t problem = read_every_value(c.document);
    // A row the reader accepts has no problem to compare with, so the test stops before reported()
    // would build a message from MOX_PROBLEM_NONE.
    ASSERT_NE(problem.kind, MOX_PROBLEM_NONE);
    Outcome outcome = run("tokenlister", {"-"}, c.document);
    EXPECT_EQ(outcome.out, c.listing);
    EXPECT_EQ(outcome.err, reported(problem));
    // Status 1 means the input was read but is damaged; usage errors and inputs that cannot be
    // read give 2 in the tests below.
    EXPECT_EQ(outcome.status, 1);
}

// The offset on the last line of a listing can be lower than offsets above it, because the faulty
// construct is listed before the damage is named. In count_is_a_container the object at 2 is
// listed to its closer at 3, then the damage is placed at 2. In text_length_is_a_text the
// misplaced string is followed through byte 13, its damage is at 9 where its marker stands, and
// the final byte at 14 is not listed. Input cut short is placed at the document's length, as with
// 3 for truncated_array. Empty input counts as damage at 0.
const std::vector<ListingCase> damaged_documents = {
    {"bad_marker", std::string("[A]", 3),
         "       0  5B                             [ array\n"
         "       1  41                               0x41 is no marker\n"
         "       1                                 damaged here: byte is no value marker; expected a value\n"},
    {"truncated_array", std::string("[i\x01", 3),
         "       0  5B                             [ array\n"
         "       1  69 01                            i int8 1\n"
         "       3                                 damaged here: input ended inside a value; expected ] or a value\n"},
    {"truncated_run", std::string("[$U#U\x02\x01", 7),
         "       0  5B                             [ array\n"
         "       1  24 55                            $ type uint8\n"
         "       3  23 55 02                         # count 2 (uint8)\n"
         "       6  01                               run of 1 uint8: 1, cut short\n"
         "       7                                 damaged here: input ended inside a value; expected the run's remaining uint8 elements\n"},
    {"negative_length", std::string("Si\xff", 3),
         "       0  53 69 FF                       S string, length -1 (int8)\n"
         "       1                                 damaged here: invalid length, count or dimension; expected a length of 0 or more\n"},
    {"count_is_a_container", std::string("[#{}", 4),
         "       0  5B                             [ array\n"
         "       1  23                               # count follows\n"
         "       2  7B                               { object in place of a count\n"
         "       3  7D                               } end of object\n"
         "       2                                 damaged here: invalid length, count or dimension; expected an integer size, not a container\n"},
    {"dimensions_on_untyped_array", std::string("[#[U\x01]", 6),
         "       0  5B                             [ array\n"
         "       1  23                               # count given by the dimensions\n"
         "       2                                 damaged here: invalid length, count or dimension; expected a count: only typed arrays have dimensions\n"},
    {"unknown_element_type", std::string("[$X#U\x01", 6),
         "       0  5B                             [ array\n"
         "       1  24 58                            $ type: 0x58 is no type\n"
         "       3  23 55 01                         # count 1 (uint8)\n"
         "       2                                 damaged here: type names no value type; expected an element type marker\n"},
    {"missing_closer", std::string("[$Z\x01", 4),
         "       0  5B                             [ array\n"
         "       1  24 5A                            $ type null\n"
         "       3                                 damaged here: container not closed by its marker; expected ] closing a typed array of null\n"},
    {"empty_input", std::string("", 0),
         "       0                                 damaged here: input has no further value; expected a value\n"},
    {"high_precision_no_number", std::string("HU\x02""1x", 5),
         "       0  48 55 02 31 78                 H high-precision, length 2 (uint8): \"1x\"\n"
         "       3                                 damaged here: high-precision number is no JSON number, or char above 127; expected a JSON number\n"},
    {"negative_dimension_in_list", std::string("[$U#[i\xff]", 8),
         "       0  5B                             [ array\n"
         "       1  24 55                            $ type uint8\n"
         "       3  23                               # count given by the dimensions\n"
         "       4  5B                               [ dimensions, a list\n"
         "       5  69 FF                              i int8 -1\n"
         "       7  5D                               ] end of dimension list\n"
         "       4                                 damaged here: invalid length, count or dimension; expected dimensions that are integers of 0 or more\n"},
    {"text_length_is_a_text", std::string("{i\x01""a[#U\x01SS\x00U\x01xy", 15),
         "       0  7B                             { object\n"
         "       1  69 01 61                         key, length 1 (int8): \"a\"\n"
         "       4  5B                               [ array\n"
         "       5  23 55 01                           # count 1 (uint8)\n"
         "       8  53                                 S string, length follows\n"
         "       9  53                                 S string in place of a length\n"
         "      10  00                                 padding, 1 zero byte\n"
         "      11  55 01                              length 1 (uint8)\n"
         "      13  78                                 bytes of the string: \"x\"\n"
         "       9                                 damaged here: invalid length, count or dimension; expected an integer length\n"},
    {"second_value_damaged", std::string("Ti\x01""C\x80", 5),
         "       0  54                             T true\n"
         "       1  69 01                          i int8 1\n"
         "       3  43 80                          C char \"\\x80\"\n"
         "       4                                 damaged here: high-precision number is no JSON number, or char above 127; expected a char of 127 or below\n"}
};

// Shares case_name with the clean rows; a name may appear in both tables, since the suite's name
// keeps the tests apart, but not twice in one.
INSTANTIATE_TEST_SUITE_P(Damage, TokenlisterDamaged, ::testing::ValuesIn(damaged_documents), case_name);

// Nesting at the reader's cap is listed; one level more is damage at the
// marker that passes it. The scan keeps its containers on a stack of its
// own, so the depth costs no call stack.
TEST(Tokenlister, NestsToTheReadersDepthCap) {
    // Openers followed by as many closers, so the document is twice MOXR_MAX_DEPTH bytes long and
    // its last byte closes the outermost array.
    const std::string deepest = std::string(MOXR_MAX_DEPTH, '[') + std::string(MOXR_MAX_DEPTH, ']');
    Outcome at_cap = run("tokenlister", {"-"}, deepest);
    EXPECT_EQ(at_cap.status, 0);
    EXPECT_EQ(at_cap.err, "");
    // The outermost closer stands at 2 * MOXR_MAX_DEPTH - 1, which is 2047 for a cap of 1024. The
    // offset is written out, so a different cap needs a different line here. Finding it shows that
    // the listing came all the way back to the outermost level.
    EXPECT_NE(at_cap.out.find("    2047  5D                             ] end of array\n"), std::string::npos);

    // Adds an opener without its closer. The marker that passes the cap comes before the end of
    // the input, so the depth is the first problem and not the missing closer.
    const std::string too_deep = "[" + deepest;
    const mox_problem_t problem = read_every_value(too_deep);
    // Pins the kind, because the comparison below would also hold if the reader and the program
    // agreed on some other problem, such as truncated input.
    ASSERT_EQ(problem.kind, MOX_PROBLEM_TOO_DEEP);
    Outcome beyond = run("tokenlister", {"-"}, too_deep);
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.err, reported(problem));
}

// The command line: help, version, usage errors and unreadable inputs.
TEST(Tokenlister, CommandLine) {
    Outcome help = run("tokenlister", {"--help"});
    // rfind with position 0 can match only at the start, so this tests the first line and leaves
    // the rest of the help text free to change.
    EXPECT_EQ(help.out.rfind("usage: tokenlister FILE|-\n", 0), 0u);
    EXPECT_EQ(help.status, 0);
    // The short option is held to the long one's full text, so the two cannot drift apart.
    EXPECT_EQ(run("tokenlister", {"-h"}).out, help.out);

    Outcome version = run("tokenlister", {"--version"});
    // The version comes from the header this test is compiled with, so the program has to be built
    // from the same version.
    EXPECT_EQ(version.out, std::string("tokenlister (mox) ") + MOX_VERSION_STRING + "\n");
    EXPECT_EQ(version.status, 0);

    // No argument, an unknown option before a valid "-", and two names. Unlike recompact and
    // lister, which end silently with status 0 when given no argument, tokenlister treats that as
    // a usage error.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{}, {"--pretty", "-"}, {"a", "b"}}) {
        // Standard input holds a valid document, so the empty output checked next shows that a bad
        // command line lists nothing even when there is something to list.
        Outcome usage = run("tokenlister", args, "T");
        EXPECT_EQ(usage.out, "");
        // Searched for anywhere in the text, so a line explaining the error may come before the
        // usage line.
        EXPECT_NE(usage.err.find("usage: tokenlister"), std::string::npos);
        EXPECT_EQ(usage.status, 2);
    }

    Outcome missing = run("tokenlister", {"/nonexistent/document.ubj"});
    // The reason is taken from strerror, so the test does not fix the system's wording, only which
    // error is reported.
    EXPECT_EQ(missing.err, std::string("tokenlister: /nonexistent/document.ubj: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(missing.status, 2);

    // On Linux a folder can be opened for reading and fails only when it is read, so this covers a
    // failure after a successful open, which must still leave standard output empty.
    Outcome folder = run("tokenlister", {"/tmp"});
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(folder.err, std::string("tokenlister: /tmp: ") + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(folder.status, 2);
}

// The other successful listings in these tests come through standard input; this one checks that a
// named file is opened and listed in the same form.
TEST(Tokenlister, ReadsAFileByName) {
    TempFile document("T");
    Outcome outcome = run("tokenlister", {document.path});
    EXPECT_EQ(outcome.out, "       0  54                             T true\n");
    EXPECT_EQ(outcome.status, 0);
}

// A reader that goes away ends the listing as it ends any filter.
TEST(Tokenlister, ClosedPipeEndsQuietly) {
    // A no-op is listed as a token, with its offset and description, so this document asks for a
    // listing much longer than itself and the program is still writing when it meets the closed
    // pipe.
    const std::string many_noops = "[" + std::string(100000, 'N') + "]";
    Outcome outcome = run("tokenlister", {"-"}, many_noops, Output::closed_pipe);
    // The process must be ended by the signal itself. If the program ignored SIGPIPE, the write
    // would fail with an error instead and both expectations here would be at risk.
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
}

// A failed write to standard output is reported, status 1.
TEST(Tokenlister, FullOutputFails) {
    // The listing of "T" is a single short line. Where output is buffered, such a failure shows
    // only at the flush or close, so the result of that step has to reach the exit status too.
    Outcome outcome = run("tokenlister", {"-"}, "T", Output::full_device);
    EXPECT_EQ(outcome.err, std::string("tokenlister: standard output: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(outcome.status, 1);
}

} // namespace
