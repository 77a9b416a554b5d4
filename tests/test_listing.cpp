// The writer in its listing build: the text each operation prints, the
// count returned at close, and numbers printed the same in every locale.
#include "mox_test_util.h"
#include "sink_failure_checks.h"
#include "writer_refusals.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Calls = std::function<void(moxw_context_t *)>;

// One row of the table: `calls` drives a fresh writer context, and `expected` is the complete text
// it must print, with the line breaks and closers included. `name` becomes part of the test's
// name, so it must be unique and use letters, digits and underscores only, as GoogleTest requires.
struct Case {
    const char *name;
    Calls calls;
    std::string expected;
};

// The two lengths sit on either side of a limit of the length token. 200 is past int8's 127 but
// fits uint8, so it prints as [U][200]; 300 is past uint8's 255 and prints as [I][300]. Both
// strings must be initialised before cases() first runs, because the table builds expected text
// from them.
const std::string text_200(200, 'a');
const std::string text_300(300, 'b');
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds the expected text for cases with hundreds of identical lines; zero or negative `times`
// gives an empty string.
std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Makes the calls for a single moxw_write_buffer. N is deduced from the braced list, while the
// caller names T, which has to match the element layout `type` stands for. T can't be bool, since
// std::vector<bool> has no data(); the rows for trues and nulls pass char instead.
template <typename T, size_t N>
Calls buffer_of(MOX_TYPE type, const T (&elements)[N]) {
    // The braced list is gone once buffer_of returns, but the calls run much later, so the lambda
    // owns a copy. For const char * only the pointers are copied, which is enough for string
    // literals because they live as long as the program.
    std::vector<T> copy(elements, elements + N);
    return [type, copy](moxw_context_t *w) { moxw_write_buffer(w, copy.data(), type, copy.size()); };
}

// The table is built on the first call and kept for the whole run. Add a row here and the suite
// below picks it up by itself.
const std::vector<Case> &cases() {
    // Reading the expected text: each token stands in its own brackets, a value outside an object
    // starts a new line with one tab per open container, and lengths and counts use the smallest
    // integer type that holds them. Floating-point values show six significant digits at most, so
    // 1234567.0 becomes 1.23457e+06.
    static const std::vector<Case> table = {
        // scalars at the top level: each starts a new line
        {"null", [](moxw_context_t *w) { moxw_write_null(w); }, "\n[Z]"},
        {"noop", [](moxw_context_t *w) { moxw_write_noop(w); }, "\n[N]"},
        {"true", [](moxw_context_t *w) { moxw_write_bool(w, 255); }, "\n[T]"},
        {"false", [](moxw_context_t *w) { moxw_write_bool(w, 0); }, "\n[F]"},
        {"char", [](moxw_context_t *w) { moxw_write_char(w, 'x'); }, "\n[C][x]"},
        {"string", [](moxw_context_t *w) { moxw_write_string(w, "hello"); }, "\n[S][i][5][hello]"},
        {"empty_string", [](moxw_context_t *w) { moxw_write_string(w, ""); }, "\n[S][i][0][]"},
        {"string_200_bytes", [](moxw_context_t *w) { moxw_write_string(w, text_200.c_str()); },
         "\n[S][U][200][" + text_200 + "]"},
        {"string_300_bytes", [](moxw_context_t *w) { moxw_write_string(w, text_300.c_str()); },
         "\n[S][I][300][" + text_300 + "]"},
        {"high_precision", [](moxw_context_t *w) { moxw_write_high_precision(w, "3.14"); }, "\n[H][i][4][3.14]"},
        {"text_bytes_unescaped", [](moxw_context_t *w) { moxw_write_string(w, "a]\n["); }, "\n[S][i][4][a]\n[]"},
        {"uint8", [](moxw_context_t *w) { moxw_write_uint8(w, 200); }, "\n[U][200]"},
        {"int8_negative", [](moxw_context_t *w) { moxw_write_int8(w, -5); }, "\n[i][-5]"},
        {"int16", [](moxw_context_t *w) { moxw_write_int16(w, 300); }, "\n[I][300]"},
        {"int16_min", [](moxw_context_t *w) { moxw_write_int16(w, INT16_MIN); }, "\n[I][-32768]"},
        {"int32_negative", [](moxw_context_t *w) { moxw_write_int32(w, -1); }, "\n[l][-1]"},
        {"int32_min", [](moxw_context_t *w) { moxw_write_int32(w, INT32_MIN); }, "\n[l][-2147483648]"},
        {"int64_max", [](moxw_context_t *w) { moxw_write_int64(w, INT64_MAX); }, "\n[L][9223372036854775807]"},
        {"int64_min", [](moxw_context_t *w) { moxw_write_int64(w, INT64_MIN); }, "\n[L][-9223372036854775808]"},
        {"float32_widened", [](moxw_context_t *w) { moxw_write_float32(w, 0.1f); }, "\n[d][0.1]"},
        {"float64_tenth", [](moxw_context_t *w) { moxw_write_float64(w, 0.1); }, "\n[D][0.1]"},
        {"float64_half_step", [](moxw_context_t *w) { moxw_write_float64(w, 2.5); }, "\n[D][2.5]"},
        {"float64_six_digits", [](moxw_context_t *w) { moxw_write_float64(w, 1234567.0); }, "\n[D][1.23457e+06]"},
        {"float64_no_trailing_point", [](moxw_context_t *w) { moxw_write_float64(w, 100.0); }, "\n[D][100]"},
        {"float64_small_exponent", [](moxw_context_t *w) { moxw_write_float64(w, -0.00001); }, "\n[D][-1e-05]"},
        {"float64_inf", [](moxw_context_t *w) { moxw_write_float64(w, inf); }, "\n[D][inf]"},
        {"float64_minus_inf", [](moxw_context_t *w) { moxw_write_float64(w, -inf); }, "\n[D][-inf]"},
        {"float64_nan", [](moxw_context_t *w) { moxw_write_float64(w, std::numeric_limits<double>::quiet_NaN()); },
         "\n[D][nan]"},
        {"floating_point_is_float64", [](moxw_context_t *w) { moxw_write_floating_point(w, 1.0); }, "\n[D][1]"},
        {"integer_picks_smallest_type",
         [](moxw_context_t *w) {
             // One value for each type the choice can fall on: 51 fits int8 and uint8 and int8
             // wins, 255 is too large for int8, -129 is one below int8's minimum and needs int16,
             // 858993459 needs int32, and the last needs int64.
             for (int64_t value : {int64_t{51}, int64_t{255}, int64_t{-129}, int64_t{858993459},
                                   int64_t{0x3333333333333333}})
                 moxw_write_integer(w, value);
         },
         "\n[i][51]\n[U][255]\n[I][-129]\n[l][858993459]\n[L][3689348814741910323]"},

        // containers: type part, count part, dimensions part
        {"empty_uncounted_array",
         [](moxw_context_t *w) {
             // A count of 0 means that no count is given, not that the array must stay empty.
             // Without a count the end has to be marked, so moxw_end prints the closer on a line
             // of its own.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_end(w);
         },
         "\n[[]\n[]]"},
        {"counted_mixed_array",
         [](moxw_context_t *w) {
             // With a count the reader knows where the array ends, so moxw_end prints no closing
             // bracket, just the line break at the end of the expected text.
             moxw_begin_array(w, MOX_MIXED, 3);
             moxw_write_int32(w, -100000);
             moxw_write_float64(w, 0.1);
             moxw_write_char(w, 'x');
             moxw_end(w);
         },
         "\n[[][#][i][3]\n\t[l][-100000]\n\t[D][0.1]\n\t[C][x]\n"},
        {"typed_array_leaves_markers_out",
         [](moxw_context_t *w) {
             // The type is given once in the header, so each element prints its value alone.
             // Written by itself, the 5 below would have been [i][5].
             moxw_begin_array(w, MOX_UINT8, 3);
             moxw_write_uint8(w, 255);
             moxw_write_integer(w, 5); // takes the container's type
             moxw_write_uint8(w, 221);
             moxw_end(w);
         },
         "\n[[][$][U][#][i][3]\n\t[255]\n\t[5]\n\t[221]\n"},
        {"typed_uncounted_array",
         [](moxw_context_t *w) {
             // A type without a count still needs a closer: the markers go, but []] stays.
             moxw_begin_array(w, MOX_INT16, 0);
             moxw_write_int16(w, -2);
             moxw_end(w);
         },
         "\n[[][$][I]\n\t[-2]\n[]]"},
        {"typed_string_array_by_value",
         [](moxw_context_t *w) {
             // Only the S marker is left out for a typed string. The length token stays, since the
             // strings may differ in length.
             moxw_begin_array(w, MOX_STRING, 2);
             moxw_write_string(w, "ab");
             moxw_write_string(w, "c");
             moxw_end(w);
         },
         "\n[[][$][S][#][i][2]\n\t[i][2][ab]\n\t[i][1][c]\n"},
        {"count_token_uint8",
         [](moxw_context_t *w) {
             // A null has no payload, so in an array typed as nulls each one leaves nothing but
             // its line break and tab. There is no moxw_end here, so the text stops after the last
             // tab; closing the context adds nothing for a container with a count.
             moxw_begin_array(w, MOX_NULL, 200);
             for (int i = 0; i < 200; ++i) moxw_write_null(w);
         },
         "\n[[][$][Z][#][U][200]" + repeated("\n\t", 200)},
        {"count_token_int16",
         [](moxw_context_t *w) {
             // 300 is past uint8, so the count takes an int16 token. The keys still print although
             // the values leave no text, and repeating the key "k" is accepted.
             moxw_begin_object(w, MOX_NULL, 300);
             for (int i = 0; i < 300; ++i) {
                 moxw_write_key(w, "k");
                 moxw_write_null(w);
             }
         },
         "\n[{][$][Z][#][I][300]" + repeated("\n\t[i][1][k]", 300)},
        {"ndarray_2x3",
         [](moxw_context_t *w) {
             // The count is replaced by a bracketed list of dimensions, [i][2][i][3]. The elements
             // are then written as one flat run of 2 * 3 = 6 values at a single depth, with no
             // begin or end for the rows.
             const size_t dims[] = {2, 3};
             moxw_begin_ndarray(w, MOX_UINT8, dims, 2);
             for (uint8_t value = 1; value <= 6; ++value) moxw_write_uint8(w, value);
             moxw_end(w);
         },
         "\n[[][$][U][#][[][i][2][i][3][]]\n\t[1]\n\t[2]\n\t[3]\n\t[4]\n\t[5]\n\t[6]\n"},
        {"ndarray_one_dimension",
         [](moxw_context_t *w) {
             // A single dimension prints as an ordinary count, [#][i][1], without the bracketed
             // list.
             const size_t dims[] = {1};
             moxw_begin_ndarray(w, MOX_MIXED, dims, 1);
             moxw_write_null(w);
             moxw_end(w);
         },
         "\n[[][#][i][1]\n\t[Z]\n"},
        {"ndarray_first_dimension_zero",
         [](moxw_context_t *w) {
             // A first dimension of 0 acts like a count of 0: the type is kept, the dimensions are
             // dropped, the 3 included, and the array ends with a closer.
             const size_t dims[] = {0, 3};
             moxw_begin_ndarray(w, MOX_INT8, dims, 2);
             moxw_end(w);
         },
         "\n[[][$][i]\n[]]"},
        {"uncounted_object_keys_and_values_share_lines",
         [](moxw_context_t *w) {
             // A key starts the line and its value follows on the same one. Keys carry no S
             // marker, just length and text, while string values such as "hello" keep theirs.
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "k1");
             moxw_write_int8(w, 5);
             moxw_write_key(w, "k2");
             moxw_write_string(w, "hello");
             moxw_write_key(w, "k3");
             moxw_write_int8(w, 10);
             moxw_end(w);
         },
         "\n[{]\n\t[i][2][k1][i][5]\n\t[i][2][k2][S][i][5][hello]\n\t[i][2][k3][i][10]\n[}]"},
        {"typed_counted_object",
         [](moxw_context_t *w) {
             // The type covers the values only: each key still prints its length token, and the
             // value after it is bare.
             moxw_begin_object(w, MOX_UINT8, 2);
             moxw_write_key(w, "a");
             moxw_write_uint8(w, 1);
             moxw_write_key(w, "b");
             moxw_write_uint8(w, 2);
             moxw_end(w);
         },
         "\n[{][$][U][#][i][2]\n\t[i][1][a][1]\n\t[i][1][b][2]\n"},
        {"nested_closers_one_tab_less",
         [](moxw_context_t *w) {
             // The inner object opens with one tab, its members have two, and its closer goes back
             // to one, level with its opener.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "k");
             moxw_write_int8(w, 1);
             moxw_end(w);
             moxw_end(w);
         },
         "\n[[]\n\t[{]\n\t\t[i][1][k][i][1]\n\t[}]\n[]]"},
        {"container_value_in_object",
         [](moxw_context_t *w) {
             // An opener that follows a key stays on the key's line, but its contents and closer
             // are indented as usual: two tabs for [T], one for []]. The outer object has a count
             // and so ends with a bare line break.
             moxw_begin_object(w, MOX_MIXED, 1);
             moxw_write_key(w, "a");
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_bool(w, 1);
             moxw_end(w);
             moxw_end(w);
         },
         "\n[{][#][i][1]\n\t[i][1][a][[]\n\t\t[T]\n\t[]]\n"},
        {"typed_array_of_arrays_leaves_opener_out",
         [](moxw_context_t *w) {
             // The outer type already says that each element is an array, so the inner one starts
             // directly with its own [$]. Both have counts, so each moxw_end prints only a line
             // break and the tabs of its own depth: "\n\t" for the inner, then "\n" for the outer.
             moxw_begin_array(w, MOX_ARRAY, 1);
             moxw_begin_array(w, MOX_INT8, 2);
             moxw_write_int8(w, 1);
             moxw_write_int8(w, 2);
             moxw_end(w);
             moxw_end(w);
         },
         "\n[[][$][[][#][i][1]\n\t[$][i][#][i][2]\n\t\t[1]\n\t\t[2]\n\t\n"},

        // typed buffers: one line per element, markers left out
        {"buffer_uint8", buffer_of<uint8_t>(MOX_UINT8, {255, 170, 221}), "\n[[][$][U][#][i][3]\n\t[255]\n\t[170]\n\t[221]\n"},
        {"buffer_int8", buffer_of<int8_t>(MOX_INT8, {-1, 127}), "\n[[][$][i][#][i][2]\n\t[-1]\n\t[127]\n"},
        {"buffer_int16", buffer_of<int16_t>(MOX_INT16, {1, -2}), "\n[[][$][I][#][i][2]\n\t[1]\n\t[-2]\n"},
        {"buffer_int32", buffer_of<int32_t>(MOX_INT32, {-100000}), "\n[[][$][l][#][i][1]\n\t[-100000]\n"},
        {"buffer_int64", buffer_of<int64_t>(MOX_INT64, {INT64_MIN}), "\n[[][$][L][#][i][1]\n\t[-9223372036854775808]\n"},
        {"buffer_float32", buffer_of<float>(MOX_FLOAT32, {1.0f, 2.5f}), "\n[[][$][d][#][i][2]\n\t[1]\n\t[2.5]\n"},
        {"buffer_float64", buffer_of<double>(MOX_FLOAT64, {0.1, 1234567.0}), "\n[[][$][D][#][i][2]\n\t[0.1]\n\t[1.23457e+06]\n"},
        {"buffer_chars", buffer_of<char>(MOX_CHAR, {'a', 'b'}), "\n[[][$][C][#][i][2]\n\t[a]\n\t[b]\n"},
        {"buffer_strings_stay_on_header_line", buffer_of<const char *>(MOX_STRING, {"hello", "k1"}),
         "\n[[][$][S][#][i][2][i][5][hello][i][2][k1]\n"},
        {"buffer_high_precision", buffer_of<const char *>(MOX_HIGH_PRECISION, {"1.5"}),
         "\n[[][$][H][#][i][1][i][3][1.5]\n"},
        {"buffer_trues_only_tabs", buffer_of<char>(MOX_BOOL_TRUE, {0, 0}), "\n[[][$][T][#][i][2]\n\t\n\t\n"},
        {"buffer_nulls_only_tabs", buffer_of<char>(MOX_NULL, {0, 0, 0}), "\n[[][$][Z][#][i][3]\n\t\n\t\n\t\n"},
        {"buffer_empty", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_UINT8, 0); }, "\n[[]\n[]]"},
        {"buffer_as_member_value",
         [](moxw_context_t *w) {
             // moxw_write_buffer writes a whole array, header and ending included, so the single
             // moxw_end below belongs to the object. The "\n\t" before the object's closer is the
             // ending of the buffer's array.
             const int16_t data[] = {7};
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "a");
             moxw_write_buffer(w, data, MOX_INT16, 1);
             moxw_end(w);
         },
         "\n[{]\n\t[i][1][a][[][$][I][#][i][1]\n\t\t[7]\n\t\n[}]"},

        // closing the context: closers follow the last token, innermost first
        {"close_with_open_containers",
         [](moxw_context_t *w) {
             // Nothing is ended here, so closing the context has to do it. The closers come
             // without line breaks or tabs: [}] for the object, nothing for the middle array
             // because it has a count, then []] for the outer array.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_MIXED, 1);
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "k");
             moxw_write_int8(w, 1);
         },
         "\n[[]\n\t[[][#][i][1]\n\t\t[{]\n\t\t\t[i][1][k][i][1][}][]]"},
    };
    return table;
}

class ListingTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListingTest, PrintsTextAndCountsIt) {
    const Case &c = GetParam();
    Written written = write_with(c.calls);
    EXPECT_EQ(written.bytes, c.expected);
    // The total must also cover what is printed while closing, as in the row that leaves its
    // containers open.
    EXPECT_EQ(written.total, written.bytes.size());
    EXPECT_EQ(written.problem.kind, MOX_PROBLEM_NONE);
}

INSTANTIATE_TEST_SUITE_P(Operations, ListingTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// The listing build refuses what the encoding build refuses, printing
// nothing of the refused call: the same rows as the encoding's test.
TEST(Listing, RefusesMisuse) {
    // `listed` is the text that should remain after the refusal, so a refused call that printed
    // part of itself would show up here. The row's name is added to each message because one test
    // runs all rows.
    for (const Refusal &r : writer_refusals()) {
        Written out = write_with(r.calls);
        EXPECT_EQ(out.bytes, r.listed) << r.name;
        EXPECT_EQ(out.total, out.bytes.size()) << r.name;
        EXPECT_EQ(out.problem.kind, r.kind) << r.name;
        // Only an upper bound is checked: the problem can't be placed beyond the text that was
        // printed.
        EXPECT_LE(out.problem.offset, out.bytes.size()) << r.name;
    }
    // These two calls have no expectation to check; the test passes them by returning without a
    // crash.
    moxw_write_float64(nullptr, 1.0); // a null context prints nothing
    moxw_write_buffer(nullptr, "a", MOX_CHAR, 1);
}

TEST(Listing, EveryPathNoticesASinkThatStopsTakingBytes) {
    // The calls mix container openers and closers, keys, a typed buffer, a string and a float, so
    // that a failing sink is met in different printing routines. The lambda keeps no state between
    // runs, so it can be replayed from the start.
    expect_sink_failure_noticed([](moxw_context_t *w) {
        const int16_t numbers[] = {-2, 300};
        moxw_begin_object(w, MOX_MIXED, 0);
        moxw_write_key(w, "list");
        moxw_write_buffer(w, numbers, MOX_INT16, 2);
        moxw_write_key(w, "text");
        moxw_write_string(w, "a text longer than the smallest stream buffer");
        moxw_write_key(w, "x");
        moxw_write_float64(w, 0.25);
        moxw_end(w);
    });
}

// A locale whose decimal point is a comma: the system's German one, or one
// compiled into a scratch directory with localedef when the system has none.
// Returns false when neither can be had.
bool set_comma_locale(const std::filesystem::path &scratch) {
    // The name serves twice: as the locale asked for, and as the directory localedef writes to.
    // They must agree, because the C library looks for a directory of that name under LOCPATH.
    const char *name = "de_DE.UTF-8";
    // Success changes the locale of the whole process, here and at the end of the function, so the
    // caller has to set it back.
    if (std::setlocale(LC_ALL, name)) return true;
    std::filesystem::create_directories(scratch);
    std::string command = "localedef -i de_DE -f UTF-8 '" + (scratch / name).string() + "' >/dev/null 2>&1";
    // localedef may end non-zero over mere warnings; the locale decides.
    if (std::system(command.c_str()) == -1) return false;
    // This must come before the second setlocale, which otherwise searches only the system's own
    // locales and fails as the first did.
    setenv("LOCPATH", scratch.c_str(), 1);
    return std::setlocale(LC_ALL, name) != nullptr;
}

// Everything that depends on the locale happens first, then the cleanup, and only then the checks.
// GTEST_SKIP and a failed ASSERT_EQ leave the function at once, so placed earlier they would let
// the comma locale leak into later tests.
TEST(ListingLocale, NumbersUseThePointUnderACommaLocale) {
    // The process id keeps test programs running at the same time out of each other's directory.
    // If the system has the locale, the directory is never made, and remove_all on a missing path
    // is harmless.
    std::filesystem::path scratch = std::filesystem::temp_directory_path() / ("mox_locale_" + std::to_string(getpid()));
    bool have_locale = set_comma_locale(scratch);
    std::string formatted(16, '\0');
    // A control sample from the C library itself: snprintf follows the locale and gives "0,5", and
    // the string is cut from 16 characters to the 3 written.
    formatted.resize(static_cast<size_t>(std::snprintf(formatted.data(), formatted.size(), "%g", 0.5)));
    Written written = write_with([](moxw_context_t *w) {
        moxw_write_float64(w, 0.5);
        moxw_write_float32(w, -2.5f);
    });
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(scratch);
    if (!have_locale) GTEST_SKIP() << "no locale with a comma decimal point could be made";
    // Without this check the test could pass under a locale that uses a point, and would then
    // prove nothing about the writer.
    ASSERT_EQ(formatted, "0,5"); // the locale really is in force
    EXPECT_EQ(written.bytes, "\n[D][0.5]\n[d][-2.5]");
}

} // namespace
