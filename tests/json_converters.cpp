// fromjson's and tojson's cores in-process (round trips, the forms, the
// number and text rules, refused JSON, nlohmann-json as a judge), then the
// two programs as processes (command line, files, exit statuses, several
// inputs into a folder) and the progress line they and recompact show.
#include "json_to_ubjson.h"
#include "progress_line.h"
#include "ubjson_to_json.h"
#include "program_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

size_t append(const void *data, size_t size, size_t count, void *userdata) {
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size * count);
    return count;
}

std::string padded(const std::string &text) { return text + std::string(json_padding(), '\0'); }

// fromjson's core on text; fails the test when the text is refused.
std::string from_json(const std::string &text, ubjson_form form) {
    const std::string input = padded(text);
    json_converter converter;
    const bool parsed = converter.parse(input.data(), text.size());
    EXPECT_TRUE(parsed) << text.substr(0, 80) << ": " << converter.problem().message;
    std::string bytes;
    if (!parsed) return bytes;
    moxw_context_t *writer = moxw_open_callback(&bytes, append, nullptr, nullptr);
    converter.write(writer, form);
    EXPECT_EQ(moxw_close_context_checked(writer).problem.kind, MOX_PROBLEM_NONE);
    return bytes;
}

struct tojson_result {
    std::string text;
    json_text_notes notes;
    MOX_PROBLEM problem;
};

tojson_result to_json(const std::string &bytes, bool pretty = false) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
    moxr_dynamic_t value = read_first_value(reader);
    tojson_result result;
    json_text out(&result.text);
    result.notes = write_json(value, pretty, &out);
    result.problem = moxr_get_problem(reader).kind;
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
    return result;
}

// What recompact writes for a document.
std::string recompacted(const std::string &bytes) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    std::string out;
    moxw_context_t *writer = moxw_open_callback(&out, append, nullptr, nullptr);
    moxrw_write_dynamic(writer, value, 1);
    moxw_close_context(writer);
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
    return out;
}

std::string hex(const std::string &bytes) {
    std::string out;
    char pair[4];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x ", byte);
        out += pair;
    }
    return out;
}

// Equal values, strictly: an integer never equals a float, floats compare as
// doubles with their sign (so -0.0 is not 0.0), integers exactly.
::testing::AssertionResult same_value(const json &a, const json &b, const std::string &where = "$") {
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << where << ": " << a.type_name() << " against " << b.type_name();
    switch (a.type()) {
    case json::value_t::array:
        if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": sizes differ";
        for (size_t i = 0; i < a.size(); ++i)
            if (auto r = same_value(a[i], b[i], where + "[" + std::to_string(i) + "]"); !r) return r;
        return ::testing::AssertionSuccess();
    case json::value_t::object: {
        if (a.size() != b.size()) return ::testing::AssertionFailure() << where << ": sizes differ";
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key()) return ::testing::AssertionFailure() << where << ": key " << ia.key();
            if (auto r = same_value(*ia, *ib, where + "." + ia.key()); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    case json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        if (x == y && std::signbit(x) == std::signbit(y)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << where << ": " << a.dump() << " against " << b.dump();
    }
    default:
        if (a == b) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << where << ": " << a.dump() << " against " << b.dump();
    }
}

// Objects keep their members' order and duplicates in both formats, so the
// texts are compared member by member, in order.
json parsed(const std::string &text) { return json::parse(text, nullptr, true, false); }

const ubjson_form all_forms[] = {ubjson_form::recompacted, ubjson_form::plain, ubjson_form::smallest};

const char *name_of(ubjson_form form) {
    return form == ubjson_form::plain ? "plain" : form == ubjson_form::smallest ? "smallest" : "recompacted";
}

// Every form reads back to the text's value; the default form is
// recompact's output of the plain one, and the smallest form is never
// larger than either.
void expect_round_trips(const std::string &text, const std::string &label) {
    const std::string plain = from_json(text, ubjson_form::plain);
    const std::string default_form = from_json(text, ubjson_form::recompacted);
    const std::string smallest = from_json(text, ubjson_form::smallest);
    EXPECT_EQ(default_form, recompacted(plain)) << label;
    EXPECT_LE(smallest.size(), plain.size()) << label;
    EXPECT_LE(smallest.size(), default_form.size()) << label;
    const json expected = parsed(text);
    for (const std::string *bytes : {&plain, &default_form, &smallest}) {
        const tojson_result back = to_json(*bytes);
        EXPECT_EQ(back.problem, MOX_PROBLEM_NONE) << label;
        EXPECT_TRUE(same_value(parsed(back.text), expected)) << label << " " << hex(bytes->substr(0, 40));
        // nlohmann-json reads every form to the same value too.
        const json peer = json::from_ubjson(*bytes, true, false);
        EXPECT_FALSE(peer.is_discarded()) << label;
        EXPECT_EQ(peer, expected) << label;
    }
}

std::string nested(const std::string &open, const std::string &inner, const std::string &close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// ------------------------------------------------------------- round trips

// Documents of the benchmark's shapes, kept with the tests: record-like
// objects with texts of every script, coordinate arrays, numbers of every
// width. The benchmark checks the whole corpus the same way.
TEST(JsonRoundTrip, SampleDocuments) {
    const fs::path folder = MOX_JSON_DOCUMENTS_DIR;
    int files = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        expect_round_trips(text.str(), entry.path().filename());
        ++files;
    }
    EXPECT_GT(files, 0);
}

TEST(JsonRoundTrip, EdgeDocuments) {
    const std::string cases[] = {
        nested("[", "", "]", MOXR_MAX_DEPTH),
        nested("{\"k\":", "{}", "}", MOXR_MAX_DEPTH - 1),
        nested("[", "1,2", "]", MOXR_MAX_DEPTH),
        nested("[", "123456789012345678901234567890", "]", MOXR_MAX_DEPTH), // the slow route at the depth cap
        "[]", "{}", "[[],{},[[]],{\"a\":[]}]", "\"\"", "0", "null", "true",
        R"(["\u0041\u00e9\u4e2d\ud83d\ude00", "\"\\\/\b\f\n\r\t", "\u0000", "a\u0000b", "\u001f\u007f"])",
        R"({"\u0000": 1, "": 2, "é": "ü", "a": {"a": "a"}})",
        "[-0.0, 0.0, 1e308, -1e308, 4.9e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 0.1, 0.5, 1.0, 3.4028234663852886e38, 1e39]",
        "-0.0", "1.0", "1e308",
        "[9223372036854775807, -9223372036854775808, 18446744073709551615, 9223372036854775808]",
        "[127, -128, 128, 255, 256, -129, 32767, -32768, 32768, 2147483647, -2147483648, 2147483648]",
        // One type fits: typed containers in the default form.
        "[1, 2, 3]", "[200, 100]", "[200, -5]", "[-1, 70000]", "[0.5, 1.5]", "[0.5, 0.1]",
        R"(["a", "b", "c"])", R"(["a", "bc"])", R"(["a", ""])", R"(["a", "é"])",
        "[null, null, null, null, null, null, null]", "[true, true, true, true, true, true]", "[true, false]",
        "[[1, 2], [3, 4], []]", R"([{"a": 1}, {"b": 2}])", R"({"x": 1, "y": 2, "z": 300})",
        R"({"x": "a", "y": "b"})", R"({"a": [1, 2], "b": [3]})",
        R"({"dup": 1, "dup": 2})",
        // Integers beyond 64 bits take the slow route: still every form.
        "[-9223372036854775809, 123456789012345678901234567890, 1, 2, 3, 4, 5, 6, 7, 8]",
        R"({"big": [100000000000000000000, 100000000000000000001], "small": [1, 2]})",
        "[1, \"a\", null, true, 1.5, [], {}]",
    };
    for (const std::string &text : cases) expect_round_trips(text, text.substr(0, 60));
}

// Integers beyond int64 and numbers beyond a double keep their exact text
// as high-precision numbers.
TEST(JsonRoundTrip, NumbersBeyondInt64OrDoubleAreHighPrecision) {
    const std::string cases[] = {
        "[18446744073709551615,9223372036854775808]",
        "[-9223372036854775809,123456789012345678901234567890,1]",
        "-99999999999999999999999",
        "[1e400,-2E+400,1]",
        R"({"big":[100000000000000000000,100000000000000000001],"small":[1,2]})",
    };
    for (const std::string &text : cases)
        for (ubjson_form form : all_forms) {
            const std::string bytes = from_json(text, form);
            EXPECT_NE(bytes.find('H'), std::string::npos) << text << " " << name_of(form);
            EXPECT_EQ(to_json(bytes).text, text + "\n") << name_of(form);
        }
    // The default form of a document with integers beyond 64 bits is still
    // recompact's.
    const std::string text = "[123456789012345678901234567890, 123456789012345678901234567891, [1, 2]]";
    EXPECT_EQ(from_json(text, ubjson_form::recompacted), recompacted(from_json(text, ubjson_form::plain)));
}

// float32 only where it holds the double exactly; integers at their
// smallest type; one-byte strings as chars in a typed container.
TEST(JsonForms, BytesOfEachForm) {
    struct Case {
        const char *text;
        ubjson_form form;
        std::string bytes;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"[0.5,0.1]", ubjson_form::plain, "[d\x3f\0\0\0D\x3f\xb9\x99\x99\x99\x99\x99\x9a]"s},
        {"[1,200,-5]", ubjson_form::plain, "[i\x01U\xc8i\xfb]"s},
        {"[1,200,-5]", ubjson_form::recompacted, "[$I#i\x03\0\x01\0\xc8\xff\xfb"s},
        {"[1,200,-5]", ubjson_form::smallest, "[i\x01U\xc8i\xfb]"s},
        {R"(["a","b"])", ubjson_form::recompacted, "[$C#i\x02" "ab"s},
        {R"(["a","b"])", ubjson_form::plain, "[Si\x01" "aSi\x01" "b]"s},
        {R"({"a":1,"b":2})", ubjson_form::recompacted, "{$i#i\x02i\x01" "a\x01i\x01" "b\x02"s},
        {R"({"a":1,"b":2})", ubjson_form::smallest, "{i\x01" "ai\x01i\x01" "bi\x02}"s},
        {"[[],{}]", ubjson_form::recompacted, "[#i\x02[]{}"s},
        {"[null,null,null,null,null,null]", ubjson_form::smallest, "[$Z#i\x06"s},
        {"[null,null]", ubjson_form::smallest, "[ZZ]"s},
        {"18446744073709551615", ubjson_form::recompacted, "Hi\x14" "18446744073709551615"s},
        // Numbers beyond the DOM take the slow route, with the same rules.
        {"[0.5,0.1,1e400,18446744073709551616]", ubjson_form::plain,
         "[d\x3f\0\0\0D\x3f\xb9\x99\x99\x99\x99\x99\x9aHi\x05" "1e400Hi\x14" "18446744073709551616]"s},
    };
    for (const Case &c : cases) EXPECT_EQ(hex(from_json(c.text, c.form)), hex(c.bytes)) << c.text << " " << name_of(c.form);
}

// The parser's size of a container stops at 0xFFFFFF: counts are of the
// elements themselves, so a larger array is written whole with its count.
TEST(JsonForms, ArrayBeyondTheParsersSize) {
    const size_t count = (size_t(1) << 24) + 1;
    std::string text = "0,";
    while (text.size() < 2 * (count - 1)) text += text;
    text = "[" + text + "0]";
    const size_t length = text.size();
    text.append(json_padding(), '\0');
    json_converter converter;
    ASSERT_TRUE(converter.parse(text.data(), length)) << converter.problem().message;
    for (ubjson_form form : {ubjson_form::recompacted, ubjson_form::smallest}) {
        std::string bytes;
        moxw_context_t *writer = moxw_open_callback(&bytes, append, nullptr, nullptr);
        EXPECT_TRUE(converter.write(writer, form));
        EXPECT_EQ(moxw_close_context_checked(writer).problem.kind, MOX_PROBLEM_NONE) << name_of(form);
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
        moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
        moxr_dynamic_t value = moxr_read_dynamic(reader);
        EXPECT_EQ(moxr_get_problem(reader).kind, MOX_PROBLEM_NONE) << name_of(form);
        EXPECT_EQ(value.type, MOX_ARRAY);
        EXPECT_EQ(value.array.size, count) << name_of(form);
        EXPECT_EQ(moxr_close_context(reader), bytes.size()) << name_of(form);
        moxr_cleanup_dynamic(&value);
    }
}

// --------------------------------------------------------------- refusals

TEST(JsonRefused, NamesWhere) {
    struct Case {
        std::string text;
        size_t offset, line, column;
    };
    const Case cases[] = {
        {"[1,2", 4, 1, 5},                        // truncated
        {"{\"a\":", 5, 1, 6},                     // truncated after a key
        {"[1,]", 3, 1, 4},                        // trailing comma
        {"{\"a\":1,}", 7, 1, 8},                  // trailing comma in an object
        {"[1,\n 2,\n 3 4]", 11, 3, 4},            // missing comma, on line 3
        {"[1] x", 4, 1, 5},                       // content after the document
        {"1 2", 2, 1, 3},
        {"", 0, 1, 1},                            // nothing
        {"[\"ab\xff\"]", 4, 1, 5},                // invalid UTF-8
        {"[\"\xc0\xaf\"]", 2, 1, 3},              // overlong form
        {"[\"\xed\xa0\x80\"]", 2, 1, 3},          // an encoded surrogate
        {"[\"a\x01\"]", 3, 1, 4},                 // control character in a string
        {"[\"abc", 1, 1, 2},                      // string not closed
        {nested("[", "", "]", MOXR_MAX_DEPTH + 1), MOXR_MAX_DEPTH, 1, MOXR_MAX_DEPTH + 1},
        {"[tru]", 1, 1, 2},
        {"[01]", 1, 1, 2},
        {"{\"a\" 1}", 5, 1, 6},
    };
    for (const Case &c : cases) {
        const std::string input = padded(c.text);
        json_converter converter;
        ASSERT_FALSE(converter.parse(input.data(), c.text.size())) << c.text;
        const json_problem &problem = converter.problem();
        EXPECT_FALSE(problem.message.empty());
        EXPECT_TRUE(problem.located) << c.text.substr(0, 40);
        EXPECT_EQ(problem.offset, c.offset) << c.text.substr(0, 40);
        EXPECT_EQ(problem.line, c.line) << c.text.substr(0, 40);
        EXPECT_EQ(problem.column, c.column) << c.text.substr(0, 40);
    }
}

// JSONTestSuite-style refusals: each located at its first fault, which the
// message names. A fault of the grammar comes before a later one in a
// string's bytes.
TEST(JsonRefused, FirstFaultNamed) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string text;
        size_t offset;
        const char *message; // a part of it
    };
    const Case cases[] = {
        {"n_structure_close_unopened_array", "1]", 1, "']' after the document"},
        {"n_structure_array_with_extra_array_close", "[1]]", 3, "']' after the document"},
        {"n_structure_double_array", "[]]", 2, "']' after the document"},
        {"n_string_with_trailing_close", "\"a\"]", 3, "']' after the document"},
        {"n_structure_close_after_space", "[1] \n ]", 6, "']' after the document"},
        {"n_structure_object_with_extra_close", "{}}", 2, ""},
        {"n_structure_number_with_trailing_close", "1}", 1, ""},
        {"n_string_backslash_00", "[\"\\\0\"]"s, 2, "invalid escape"},
        {"n_string_escaped_ctrl_char_tab", "[\"\\\t\"]", 2, "invalid escape"},
        {"n_string_escape_x", "[\"\\x00\"]", 2, "invalid escape"},
        {"n_string_invalid_utf8_after_escape", "[\"\\\xe5\"]", 2, "invalid escape"},
        {"n_string_escaped_accent", "\"\\\xc3\xa9\"", 1, "invalid escape"},
        {"n_string_unescaped_tab", "[\"\t\"]", 2, "control character"},
        {"n_array_invalid_utf8", "[\xff]", 1, "invalid UTF-8"},
        {"n_object_lone_continuation_byte_in_key_and_trailing_comma", "{\"\xb9\":\"0\",}", 2, "invalid UTF-8"},
        {"n_structure_unclosed_string_after_comma", "[1,] \"ab", 3, ""},
        {"n_structure_trailing_comma_before_invalid_utf8", "[1,] \"\xff\"", 3, ""},
        {"n_array_a_invalid_utf8", "[a\xe5]", 1, ""},
    };
    for (const Case &c : cases) {
        const std::string input = padded(c.text);
        json_converter converter;
        ASSERT_FALSE(converter.parse(input.data(), c.text.size())) << c.name;
        const json_problem &problem = converter.problem();
        EXPECT_TRUE(problem.located) << c.name;
        EXPECT_EQ(problem.offset, c.offset) << c.name << ": " << problem.message;
        EXPECT_NE(problem.message.find(c.message), std::string::npos) << c.name << ": " << problem.message;
    }
}

// Escapes are checked where the string is read: the place named is at or
// just after the string that holds the fault.
TEST(JsonRefused, BadEscapesAndLoneSurrogates) {
    const std::string cases[] = {R"(["\q"])", R"(["\u12"])", R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])",
                                 R"({"\ud800": 1})", R"(["ok", "\x"])"};
    for (const std::string &text : cases) {
        const std::string input = padded(text);
        json_converter converter;
        ASSERT_FALSE(converter.parse(input.data(), text.size())) << text;
        const size_t string_start = text.rfind('"', text.rfind('\\'));
        EXPECT_TRUE(converter.problem().located) << text;
        EXPECT_GE(converter.problem().offset, string_start) << text;
        EXPECT_LE(converter.problem().offset, text.size()) << text;
    }
}

// ------------------------------------------------------------------ tojson

TEST(ToJson, TypesAndTexts) {
    using namespace std::string_literals;
    struct Case {
        std::string ubjson, json;
    };
    const Case cases[] = {
        {"[$i#i\x03\x01\xff\x7f"s, "[1,-1,127]"},
        {"[$U#i\x02\xff\x00"s, "[255,0]"},
        {"[$I#i\x01\x80\x00"s, "[-32768]"},
        {"[$l#i\x01\x7f\xff\xff\xff"s, "[2147483647]"},
        {"[$L#i\x01\x80\0\0\0\0\0\0\0"s, "[-9223372036854775808]"},
        {"[$d#i\x02\x3f\x80\0\0\x3d\xcc\xcc\xcd"s, "[1.0,0.10000000149011612]"},
        {"[$D#i\x01\x80\0\0\0\0\0\0\0"s, "[-0.0]"},
        {"[$C#i\x02" "ab"s, "[\"a\",\"b\"]"},
        {"[$S#i\x01i\x03" "a\"\\"s, R"(["a\"\\"])"},
        {"[$Z#i\x02"s, "[null,null]"},
        {"[$T#i\x01"s, "[true]"},
        {"[$[#i\x02]$i#i\x01\x05"s, "[[],[5]]"},                  // elements lose their "["
        {"{$i#i\x02i\x01" "a\x01i\x01" "b\x02"s, R"({"a":1,"b":2})"},
        {"{i\x01" "aNi\x01" "bF}"s, R"({"b":false})"},          // a no-op member is left out
        {"[NTN]"s, "[true]"},
        {"Si\x05\x00\x01\n\x1f\x7f"s, "\"\\u0000\\u0001\\n\\u001f\x7f\""},
        {"Si\x02\xc3\xa9"s, "\"\xc3\xa9\""},
        {"Hi\x06-1.5e"s + "3"s, "-1.5e3"},
        {"[]"s, "[]"}, {"{}"s, "{}"},
    };
    for (const Case &c : cases) {
        const tojson_result r = to_json(c.ubjson);
        EXPECT_EQ(r.text, c.json + "\n") << hex(c.ubjson);
        EXPECT_EQ(r.problem, MOX_PROBLEM_NONE) << hex(c.ubjson);
        EXPECT_FALSE(r.notes.non_finite || r.notes.invalid_utf8 || r.notes.bad_number) << hex(c.ubjson);
    }
}

// What JSON cannot hold: each noted, and the text stays valid JSON.
TEST(ToJson, WhatJsonCannotHold) {
    using namespace std::string_literals;
    const std::string nan = "D\x7f\xf8\0\0\0\0\0\0"s, infinity = "d\xff\x80\0\0"s;
    tojson_result r = to_json("[" + nan + infinity + "i\x01]");
    EXPECT_EQ(r.text, "[null,null,1]\n");
    EXPECT_TRUE(r.notes.non_finite);
    r = to_json("[Si\x03" "a\xff" "bSi\x02\xc3(]"s);
    EXPECT_EQ(r.text, "[\"a\xef\xbf\xbd" "b\",\"\xef\xbf\xbd(\"]\n");
    EXPECT_TRUE(r.notes.invalid_utf8);
    r = to_json("[Hi\x02" "1AHi\x02" "1.]"s);
    EXPECT_EQ(r.text, "[\"1A\",\"1.\"]\n");
    EXPECT_TRUE(r.notes.bad_number);
    for (const std::string &text : {to_json("[" + nan + "]").text, r.text}) EXPECT_FALSE(parsed(text).is_discarded()) << text;
}

// n-d arrays nest, first dimension outermost; the element at a position is
// the one the reader's index gives.
TEST(ToJson, NdArraysNest) {
    std::string bytes;
    moxw_context_t *writer = moxw_open_callback(&bytes, append, nullptr, nullptr);
    const size_t dims[] = {2, 3, 2};
    moxw_begin_ndarray(writer, MOX_INT8, dims, 3);
    for (int i = 0; i < 12; ++i) moxw_write_int8(writer, static_cast<int8_t>(i));
    moxw_end(writer);
    moxw_close_context(writer);

    const json nd = parsed(to_json(bytes).text);
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    ASSERT_EQ(value.type, MOX_ARRAY);
    ASSERT_EQ(nd.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(nd[i].size(), 3u);
        for (size_t j = 0; j < 3; ++j) {
            ASSERT_EQ(nd[i][j].size(), 2u);
            for (size_t k = 0; k < 2; ++k) {
                const size_t position[] = {i, j, k};
                const size_t flat = moxr_ndarray_index(&value.array, position);
                EXPECT_EQ(nd[i][j][k].get<int>(), static_cast<const int8_t *>(value.array.values)[flat]);
            }
        }
    }
    EXPECT_EQ(nd.dump(), "[[[0,6],[2,8],[4,10]],[[1,7],[3,9],[5,11]]]");
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);

    // Without elements: [], not a nest of empty arrays as large as the
    // other dimensions ask.
    bytes.clear();
    writer = moxw_open_callback(&bytes, append, nullptr, nullptr);
    const size_t no_elements[] = {1000000000, 0};
    moxw_begin_ndarray(writer, MOX_INT8, no_elements, 2);
    moxw_end(writer);
    moxw_close_context(writer);
    EXPECT_EQ(to_json(bytes).text, "[]\n");
}

TEST(ToJson, Pretty) {
    const std::string bytes = from_json(R"({"a":[1,[]],"b":{},"c":{"d":null}})", ubjson_form::plain);
    EXPECT_EQ(to_json(bytes, true).text,
              "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {},\n  \"c\": {\n    \"d\": null\n  }\n}\n");
}

// Damaged input: what was read goes out, still valid JSON. No-ops before
// the first value are padding: the value after them goes out; no-ops alone
// are no value.
TEST(ToJson, WritesWhatWasRead) {
    using namespace std::string_literals;
    struct Case {
        std::string ubjson, json;
        MOX_PROBLEM problem;
    };
    const Case cases[] = {
        {"[i\x01{i\x01" "ai\x02i\x01" "b"s, "[1,{\"a\":2}]\n", MOX_PROBLEM_TRUNCATED},
        {"[i\x01Si\x05he"s, "[1,\"he\"]\n", MOX_PROBLEM_TRUNCATED}, // a text cut short keeps its bytes
        {"[i\x01X]"s, "[1]\n", MOX_PROBLEM_BAD_MARKER},
        {""s, "", MOX_PROBLEM_NO_VALUE},
        {"NT"s, "true\n", MOX_PROBLEM_NONE},
        {"NNNi\x05"s, "5\n", MOX_PROBLEM_NONE},
        {"N[NTN]"s, "[true]\n", MOX_PROBLEM_NONE},
        {"N"s, "", MOX_PROBLEM_NO_VALUE},
        {"NNN"s, "", MOX_PROBLEM_NO_VALUE},
    };
    for (const Case &c : cases) {
        const tojson_result r = to_json(c.ubjson);
        EXPECT_EQ(r.text, c.json) << hex(c.ubjson);
        EXPECT_EQ(r.problem, c.problem) << hex(c.ubjson);
    }
}

// nlohmann-json's UBJSON of the same documents gives the same JSON value.
TEST(ToJson, ReadsNlohmannOutput) {
    const std::string cases[] = {
        R"({"a":[1,2,3],"b":[1.5,-0.0,1e308],"c":"é\u0000","d":[[],{}],"e":[true,false,null]})",
        "[18446744073709551615, -9223372036854775808, 255, 256, 65536]",
        R"([{"x":1,"y":2},{"x":3,"y":4}])",
    };
    for (const std::string &text : cases)
        for (bool counted : {false, true})
            for (bool typed : {false, true}) {
                if (typed && !counted) continue;
                const std::vector<uint8_t> bytes = json::to_ubjson(parsed(text), counted, typed);
                const tojson_result r = to_json(std::string(bytes.begin(), bytes.end()));
                EXPECT_EQ(r.problem, MOX_PROBLEM_NONE) << text;
                EXPECT_TRUE(same_value(parsed(r.text), parsed(text))) << text << " counted " << counted << " typed " << typed;
            }
}

// --------------------------------------------------------------- programs

void write_file(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// A scratch folder for one test, removed with it.
struct Scratch {
    fs::path dir;
    Scratch() {
        char name[] = "/tmp/mox_converters_XXXXXX";
        dir = mkdtemp(name);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string operator/(const char *name) const { return (dir / name).string(); }
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An environment variable for the programs run while the object lives.
struct EnvironmentSetting {
    const char *name;
    EnvironmentSetting(const char *variable, const std::string &value) : name(variable) {
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentSetting() { unsetenv(name); }
};

// How the converters write a file aside: as an unnamed file, and (where
// the test can take those away) as the named temporary file they fall
// back on without them. Each is an LD_PRELOAD setting.
std::vector<std::string> ways_aside() {
#ifdef MOX_NO_TMPFILE_LIBRARY
    return {"", MOX_NO_TMPFILE_LIBRARY};
#else
    return {""};
#endif
}

TEST(ConverterPrograms, UsageHelpVersion) {
    Scratch scratch;
    for (const char *program : {"fromjson", "tojson"}) {
        const std::string usage_line = std::string("usage: ") + program;
        Outcome r = run(program, {});
        EXPECT_EQ(r.status, 2) << program;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(usage_line), std::string::npos) << r.err;
        for (const char *help : {"-h", "--help"}) {
            r = run(program, {help});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind(usage_line, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
        r = run(program, {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(program) + " (mox) " MOX_VERSION_STRING "\n");
        for (std::vector<std::string> bad : {std::vector<std::string>{"--nonsense", "-"}, {"a", "b"}, {"-", "-o"}}) {
            r = run(program, bad);
            EXPECT_EQ(r.status, 2) << program << " " << bad[0];
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(usage_line), std::string::npos) << r.err;
        }
        r = run(program, {scratch / "missing"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string(program) + ": " + (scratch / "missing") + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(run("fromjson", {"--plain", "--smallest", "-"}, "1").status, 2);
}

TEST(ConverterPrograms, StandardInputFilesAndForms) {
    Scratch scratch;
    const std::string text = R"({"a":[1,2,3],"b":"x"})";
    write_file(scratch / "in.json", text);
    const Outcome from_stdin = run("fromjson", {"-"}, text);
    EXPECT_EQ(from_stdin.status, 0);
    EXPECT_EQ(hex(from_stdin.out), hex(from_json(text, ubjson_form::recompacted)));
    for (ubjson_form form : all_forms) {
        std::vector<std::string> args = {scratch / "in.json", "-o", scratch / "out.ubj"};
        if (form == ubjson_form::plain) args.insert(args.begin(), "--plain");
        if (form == ubjson_form::smallest) args.push_back("--smallest");
        const Outcome r = run("fromjson", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(hex(file_contents(scratch / "out.ubj")), hex(from_json(text, form))) << name_of(form);
    }
    Outcome r = run("tojson", {"-"}, from_stdin.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");
    r = run("tojson", {"--pretty", scratch / "out.ubj", "-o", scratch / "out.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_contents(scratch / "out.json"), "{\n  \"a\": [\n    1,\n    2,\n    3\n  ],\n  \"b\": \"x\"\n}\n");
}

// A large file is mapped rather than read; the parser reads past the end of
// the text, so sizes that end a page exactly or just short of its end are
// the ones to try. Each converts as the same text from standard input does
// (which is read), a valid text and one cut off inside a string at the end.
TEST(ConverterPrograms, LargeFilesMappedConvertAsRead) {
    Scratch scratch;
    const std::string path = scratch / "large.json";
    for (const size_t size : {size_t{1} << 20, (size_t{1} << 20) + 4095, (size_t{1} << 20) + 4096 - 40}) {
        for (const bool cut_off : {false, true}) {
            const std::string item = "1234567,", last = cut_off ? "\"abc" : "0]";
            const size_t items = (size - 1 - last.size()) / item.size();
            std::string text = "[" + std::string(size - 1 - last.size() - items * item.size(), ' ');
            for (size_t i = 0; i < items; ++i) text += item;
            text += last;
            ASSERT_EQ(text.size(), size);
            write_file(path, text);
            const std::string label = std::to_string(size) + (cut_off ? " cut off" : "");
            const Outcome mapped = run("fromjson", {path}), read = run("fromjson", {"-"}, text);
            EXPECT_EQ(mapped.status, cut_off ? 1 : 0) << label << ": " << mapped.err;
            EXPECT_EQ(mapped.status, read.status) << label;
            if (!cut_off) {
                EXPECT_EQ(hex(mapped.out), hex(from_json(text, ubjson_form::recompacted))) << label;
            }
            EXPECT_EQ(mapped.out, read.out) << label;
            std::string err = mapped.err;
            if (err.find(path) != std::string::npos) err.replace(err.find(path), path.size(), "standard input");
            EXPECT_EQ(err, read.err) << label;
        }
    }
}

// Far more output than a pipe holds, into a pipe nobody reads: on standard
// output a converter ends as a filter does, by SIGPIPE and quietly.
TEST(ConverterPrograms, ClosedPipeEndsQuietly) {
    std::string json = "[";
    for (int i = 0; i < 200000; ++i) json += i ? ",\"abcdefgh\"" : "\"abcdefgh\"";
    json += "]";
    const std::string ubjson = from_json(json, ubjson_form::recompacted);
    const Outcome from = run("fromjson", {"-"}, json, Output::closed_pipe);
    EXPECT_EQ(from.signal, SIGPIPE);
    EXPECT_EQ(from.err, "");
    const Outcome to = run("tojson", {"-"}, ubjson, Output::closed_pipe);
    EXPECT_EQ(to.signal, SIGPIPE);
    EXPECT_EQ(to.err, "");
}

// Invalid JSON writes nothing anywhere, and leaves a file named by -o as it
// was; the message names the line and column.
TEST(ConverterPrograms, InvalidJsonWritesNothing) {
    Scratch scratch;
    write_file(scratch / "bad.json", "[1,\n2,]");
    write_file(scratch / "kept.ubj", "earlier");
    Outcome r = run("fromjson", {scratch / "bad.json", "-o", scratch / "kept.ubj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("fromjson: " + (scratch / "bad.json") + ": line 2, column 3", 0), 0u) << r.err;
    EXPECT_EQ(file_contents(scratch / "kept.ubj"), "earlier");
    r = run("fromjson", {"-"}, "[1,\n2,]");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("fromjson: standard input: line 2, column 3", 0), 0u) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir), fs::directory_iterator()), 2) // bad.json and kept.ubj: no temporary left
        << "files in " << scratch.dir;
}

TEST(ConverterPrograms, DamageAndWarnings) {
    using namespace std::string_literals;
    Scratch scratch;
    Outcome r = run("tojson", {"-"}, "[i\x01Si\x05he"s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[1,\"he\"]\n");
    EXPECT_EQ(r.err, "tojson: standard input: "s + mox_problem_message(MOX_PROBLEM_TRUNCATED) + " at byte 8\n");
    // NaN and infinity: null, one warning, success.
    r = run("tojson", {"-"}, "[D\x7f\xf8\0\0\0\0\0\0D\x7f\xf0\0\0\0\0\0\0]"s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[null,null]\n");
    EXPECT_EQ(r.err, "tojson: standard input: NaN or infinity written as null\n");
    // Bytes replaced: written, but the input's value is not, so status 1.
    r = run("tojson", {"-"}, "Si\x01\xff"s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\"\xef\xbf\xbd\"\n");
    EXPECT_NE(r.err.find("U+FFFD"), std::string::npos);
    // No-ops alone: no value, never an empty success.
    r = run("tojson", {"-"}, "NN");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tojson: standard input: "s + mox_problem_message(MOX_PROBLEM_NO_VALUE) + " at byte 2\n");
    // With -o, a damaged input or a replaced byte writes nothing to the file.
    const std::string kept = scratch / "kept.json";
    for (const std::string &damaged : {"[U\x01U"s, "[i\x01Si\x05he"s, "Si\x01\xff"s, "N"s}) {
        write_file(kept, "earlier");
        r = run("tojson", {"-", "-o", kept}, damaged);
        EXPECT_EQ(r.status, 1) << hex(damaged);
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_EQ(file_contents(kept), "earlier") << hex(damaged);
        EXPECT_EQ(names_in(scratch.dir), std::vector<std::string>{"kept.json"});
    }
}

// -o: a regular file is replaced, keeping its mode, only by a complete
// output; a symbolic link's target is what is replaced, the link stays; a
// FIFO or a device is written in place and stays what it was. Nothing is
// left beside any of them.
TEST(ConverterPrograms, OutputFileRule) {
    using namespace std::string_literals;
    Scratch scratch;
    struct Case {
        const char *program;
        std::string good, bad, expected;
    };
    const Case cases[] = {
        {"fromjson", "[1,2]", "[1,", from_json("[1,2]", ubjson_form::recompacted)},
        {"tojson", "[i\x01i\x02]", "[i\x01", "[1,2]\n"},
    };
    const std::string target = scratch / "target", link = scratch / "link", fifo = scratch / "fifo";
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> names = {"fifo", "link", "target"};
    // Only root may make a device (the null device's numbers).
    const std::string device = scratch / "null";
    const bool has_null_device = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (has_null_device) names.push_back("null");
    std::sort(names.begin(), names.end());
    for (const std::string &way : ways_aside())
    for (const Case &c : cases) {
        SCOPED_TRACE(way.empty() ? "unnamed file aside" : "named file aside");
        EnvironmentSetting preload("LD_PRELOAD", way);
        write_file(target, "earlier");
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        Outcome r = run(c.program, {"-", "-o", link}, c.bad);
        EXPECT_EQ(r.status, 1) << c.program;
        EXPECT_EQ(file_contents(target), "earlier") << c.program;
        r = run(c.program, {"-", "-o", link}, c.good);
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(hex(file_contents(target)), hex(c.expected)) << c.program;
        EXPECT_TRUE(fs::is_symlink(link)) << c.program;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << c.program;
        EXPECT_EQ(names_in(scratch.dir), names) << c.program;

        // The FIFO's reader takes what the program writes into it. The test
        // holds the FIFO open for writing too, so that neither end waits
        // for the other, and lets go once the program is done.
        const int read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const int held_open = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(read_end, 0);
        ASSERT_GE(held_open, 0);
        fcntl(read_end, F_SETFL, 0);
        std::string through_fifo;
        std::thread reader([&] {
            char piece[4096];
            for (ssize_t got; (got = read(read_end, piece, sizeof piece)) > 0;) through_fifo.append(piece, got);
        });
        r = run(c.program, {"-", "-o", fifo}, c.good);
        close(held_open);
        reader.join();
        close(read_end);
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(hex(through_fifo), hex(c.expected)) << c.program;
        EXPECT_TRUE(fs::is_fifo(fifo)) << c.program;

        // A device of the test's own, never the system's: a program that
        // replaced it would do no harm.
        if (has_null_device) {
            r = run(c.program, {"-", "-o", device}, c.good);
            EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
            EXPECT_TRUE(fs::is_character_file(device)) << c.program;
        }
        EXPECT_EQ(names_in(scratch.dir), names) << c.program;
    }
}

#ifdef MOX_REFUSE_FCHMOD_LIBRARY
// -o onto a file whose mode the output cannot take: a private file must not
// come back readable by others, so nothing is replaced and the run fails.
TEST(ConverterPrograms, OutputThatCannotKeepTheModeReplacesNothing) {
    Scratch scratch;
    const std::string target = scratch / "private";
    const struct {
        const char *program, *input;
    } cases[] = {{"fromjson", "[1,2]"}, {"tojson", "[i\x01i\x02]"}};
    for (const auto &c : cases) {
        write_file(target, "earlier");
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        EnvironmentSetting preload("LD_PRELOAD", MOX_REFUSE_FCHMOD_LIBRARY);
        const Outcome r = run(c.program, {"-", "-o", target}, c.input);
        EXPECT_EQ(r.status, 1) << c.program;
        EXPECT_EQ(r.err, std::string(c.program) + ": " + target + ": Operation not permitted\n");
        EXPECT_EQ(file_contents(target), "earlier") << c.program;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600)) << c.program;
        EXPECT_EQ(names_in(scratch.dir), std::vector<std::string>{"private"}) << c.program;
    }
}
#endif

#ifdef MOX_SHRINK_AFTER_MAP_LIBRARY
// A large input is mapped; another process emptying it meanwhile makes the
// reads fault. The program says so and fails: fromjson to standard output
// or with -o (FILE as it was, nothing beside it, with either kind of file
// aside), recompact to standard output.
TEST(ConverterPrograms, MappedInputShortenedWhileReadFailsCleanly) {
    Scratch scratch;
    const std::string input = scratch / "input.shrinks", output = scratch / "output";
    std::string json = "[", ubjson = "[";
    while (json.size() < 256 * 1024) json += "12345678,", ubjson += "l\x00\xbc\x61\x4e";
    json += "0]", ubjson += "]";
    struct Case {
        const char *program;
        const std::string &input;
        const char *preload;
        bool to_file;
    };
    const Case cases[] = {
        {"fromjson", json, MOX_SHRINK_AFTER_MAP_LIBRARY, false},
        {"fromjson", json, MOX_SHRINK_AFTER_MAP_LIBRARY, true},
        {"fromjson", json, MOX_SHRINK_AFTER_MAP_LIBRARY ":" MOX_NO_TMPFILE_LIBRARY, true},
        {"recompact", ubjson, MOX_SHRINK_AFTER_MAP_LIBRARY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.preload + (c.to_file ? " -o" : ""));
        write_file(input, c.input);
        write_file(output, "earlier");
        EnvironmentSetting preload("LD_PRELOAD", c.preload);
        std::vector<std::string> args = {input};
        if (c.to_file) args.insert(args.end(), {"-o", output});
        const Outcome r = run(c.program, args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.program) + ": " + input + ": file shrank while being read\n");
        EXPECT_EQ(file_contents(output), "earlier");
        EXPECT_EQ(names_in(scratch.dir), (std::vector<std::string>{"input.shrinks", "output"}));
    }
}
#endif

// A converter killed while it writes its output leaves nothing beside
// OUTPUT: an unnamed file aside has no name to leave (even SIGKILL), and
// the named one it falls back on is removed on a fatal signal it can catch.
TEST(ConverterPrograms, KilledWhileWritingLeavesNothing) {
    using namespace std::string_literals;
    Scratch scratch;
    const std::string input = scratch / "input", output = scratch / "output";
    write_file(input, "[$Z#l\x01\0\0\0"s); // 2^24 nulls: about 150 MB of indented text
    const std::string program = std::string(MOX_PROGRAM_DIR) + "/tojson";
    std::vector<std::string> words = {program, "--pretty", input, "-o", output};
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (const std::string &way : ways_aside()) {
        const int signal_number = way.empty() ? SIGKILL : SIGTERM;
        SCOPED_TRACE(strsignal(signal_number));
        EnvironmentSetting preload("LD_PRELOAD", way);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Killed once it has its output open (the input is closed by then).
        const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
        bool writing = false;
        for (int wait = 0; wait < 5000 && !writing; ++wait) {
            std::error_code error;
            for (const auto &entry : fs::directory_iterator(descriptors, error)) {
                const std::string target = fs::read_symlink(entry.path(), error).string();
                writing |= !error && target.rfind(scratch.dir.string(), 0) == 0;
            }
            if (!writing) usleep(1000);
        }
        kill(pid, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(writing);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
        EXPECT_EQ(names_in(scratch.dir), std::vector<std::string>{"input"});
    }
}

TEST(ConverterPrograms, FailedWrites) {
    Scratch scratch;
    for (const char *program : {"fromjson", "tojson"}) {
        const std::string input = std::string(program) == "fromjson" ? "[1,2,3]" : "[i\x01]";
        const Outcome r = run(program, {"-"}, input, Output::full_device);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos) << r.err;
        const Outcome unwritable = run(program, {"-", "-o", scratch / "no/such/folder"}, input);
        EXPECT_EQ(unwritable.status, 1) << program;
        EXPECT_NE(unwritable.err.find("no/such/folder"), std::string::npos) << unwritable.err;
    }
    // Refused in the middle of a long conversion, which reads on after the
    // failed write: the reason is the write's.
    std::string texts = "[";
    for (int i = 0; i < 4000; ++i) texts += "SU\x40" + std::string(64, 'a' + i % 26);
    const Outcome long_one = run("tojson", {"-"}, texts + "]", Output::full_device);
    EXPECT_EQ(long_one.status, 1);
    EXPECT_EQ(long_one.err, "tojson: standard output: No space left on device\n");
}

// Each allocation a converter makes after main begins is failed in turn:
// both of fromjson's routes (the big integer takes the slow one) and forms,
// tojson compact and indented, each to standard output and with -o. The
// program ends by itself, either with the whole output and status 0 or
// with status 1 and one line that says memory ran out; a FILE named by -o
// is then as it was, and nothing is left beside it.
TEST(ConverterPrograms, EveryAllocationFailedInTurn) {
#ifndef MOX_FAIL_ALLOCATION_LIBRARY
    GTEST_SKIP() << "the preloaded library replaces malloc, as the sanitizers do";
#else
    const std::string fast = R"({"a":[1,2,{"k":"xy"}],"b":[1.5,"x",true],"c":{"d":[[1],[]]}})";
    const std::string slow = R"({"a":[1,2],"b":123456789012345678901234567890})";
    struct Case {
        const char *program, *route;
        std::string input;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"fromjson", "fast", fast, {}},
        {"fromjson", "fast", fast, {"--smallest"}},
        {"fromjson", "slow", slow, {}},
        {"fromjson", "slow", slow, {"--smallest"}},
        {"tojson", "plain", from_json(fast, ubjson_form::plain), {}},
        {"tojson", "typed", from_json(fast, ubjson_form::recompacted), {"--pretty"}},
    };
    Scratch scratch;
    const std::string input = scratch / "input", output = scratch / "output";
    EnvironmentSetting preload("LD_PRELOAD", MOX_FAIL_ALLOCATION_LIBRARY);
    for (const Case &c : cases) {
        write_file(input, c.input);
        for (bool to_file : {false, true}) {
            std::vector<std::string> args = c.options;
            args.push_back(input);
            if (to_file) args.insert(args.end(), {"-o", output});
            std::string label = std::string(c.program) + " " + c.route;
            for (const std::string &option : c.options) label += " " + option;
            if (to_file) label += " -o";
            auto output_of = [&](const Outcome &r) { return to_file ? file_contents(output) : r.out; };
            long total = 0;
            std::string expected;
            {
                EnvironmentSetting counting("MOX_FAIL_ALLOCATION", "0");
                const Outcome clean = run(c.program, args);
                ASSERT_EQ(clean.status, 0) << label << ": " << clean.err;
                ASSERT_EQ(std::sscanf(clean.err.c_str(), "%ld allocations", &total), 1) << clean.err;
                expected = output_of(clean);
            }
            ASSERT_GE(total, 3) << label;
            long reported = 0;
            for (long n = 1; n <= total; ++n) {
                SCOPED_TRACE(label + ", allocation " + std::to_string(n) + " of " + std::to_string(total));
                write_file(output, "earlier");
                EnvironmentSetting failing("MOX_FAIL_ALLOCATION", std::to_string(n));
                const Outcome r = run(c.program, args);
                EXPECT_EQ(r.signal, 0);
                if (r.status == 0) {
                    EXPECT_EQ(hex(output_of(r)), hex(expected));
                    EXPECT_EQ(r.err, "");
                    continue;
                }
                ++reported;
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string(c.program) + ": out of memory\n");
                if (to_file) {
                    EXPECT_EQ(file_contents(output), "earlier");
                }
                EXPECT_EQ(names_in(scratch.dir), (std::vector<std::string>{"input", "output"}));
            }
            EXPECT_GT(reported, 0) << label;
            std::printf("%s: %ld of %ld failed allocations reported\n", label.c_str(), reported, total);
        }
    }
#endif
}

// ------------------------------------------------- several inputs, progress

// -d: each input to the folder under its base name with the extension
// replaced, the bytes a single run writes; more inputs than cores, so
// workers are reused; and back again with tojson.
TEST(ConverterFolders, EachInputItsOwnFile) {
    Scratch scratch;
    fs::create_directories(scratch.dir / "in" / "sub");
    for (const char *folder : {"out", "back"}) fs::create_directory(scratch.dir / folder);
    const struct {
        const char *input, *ubjson, *json, *text;
    } cases[] = {
        {"in/a.json", "a.ubj", "a.json", "[1,2,3]"},
        {"in/sub/b.tar.json", "b.tar.ubj", "b.tar.json", R"({"k":"v"})"},
        {"in/noext", "noext.ubj", "noext.json", "true"},
        {"in/.hidden", ".hidden.ubj", ".hidden.json", "\"h\""},
        {"in/c.txt", "c.ubj", "c.json", "1.5"},
    };
    std::vector<std::string> to_ubjson = {"-d", scratch / "out"}, to_json = {"-d", scratch / "back", "--pretty"};
    for (const auto &c : cases) {
        write_file(scratch / c.input, c.text);
        to_ubjson.push_back(scratch / c.input);
        to_json.push_back((scratch.dir / "out" / c.ubjson).string());
    }
    Outcome r = run("fromjson", to_ubjson);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = run("tojson", to_json);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::vector<std::string> ubjson_names, json_names;
    for (const auto &c : cases) {
        ubjson_names.push_back(c.ubjson);
        json_names.push_back(c.json);
        EXPECT_EQ(hex(file_contents((scratch.dir / "out" / c.ubjson).string())),
                  hex(from_json(c.text, ubjson_form::recompacted)))
            << c.input;
        const std::string back = file_contents((scratch.dir / "back" / c.json).string());
        EXPECT_TRUE(same_value(parsed(back), parsed(c.text))) << c.input << ": " << back;
    }
    std::sort(ubjson_names.begin(), ubjson_names.end());
    std::sort(json_names.begin(), json_names.end());
    EXPECT_EQ(names_in(scratch.dir / "out"), ubjson_names);
    EXPECT_EQ(names_in(scratch.dir / "back"), json_names);
}

// Failures: one line each, naming the input; the run's status is the worst
// of any input's; a failed input's earlier output is left as it was, and
// the others are written. The same when the caller ignores SIGCHLD.
TEST(ConverterFolders, FailuresOneLineEachWorstStatus) {
    const struct {
        const char *program;
        std::vector<std::pair<const char *, std::string>> inputs; // name, contents; no contents: missing
        int status;
        std::vector<const char *> failed, written;
    } cases[] = {
        {"fromjson", {{"good.json", "[1]"}, {"bad.json", "[1,"}}, 1, {"bad.json"}, {"good.ubj"}},
        {"fromjson", {{"bad.json", "[1,"}, {"missing.json", ""}, {"good.json", "{}"}}, 2,
         {"bad.json", "missing.json"}, {"good.ubj"}},
        {"tojson", {{"good.ubj", "[i\x05]"}, {"cut.ubj", "[i\x05"}}, 1, {"cut.ubj"}, {"good.json"}},
    };
    const std::vector<std::string> no_launcher;
    for (const auto &c : cases)
        for (const bool ignoring_children : {false, true}) {
        Scratch scratch;
        fs::create_directory(scratch.dir / "out");
        const char *earlier_name = std::string(c.program) == "fromjson" ? "bad.ubj" : "cut.json";
        write_file((scratch.dir / "out" / earlier_name).string(), "earlier");
        std::vector<std::string> args = {"-d", scratch / "out"};
        for (const auto &[name, contents] : c.inputs) {
            if (!contents.empty()) write_file(scratch / name, contents);
            args.push_back(scratch / name);
        }
        // A parent that ignores SIGCHLD (kept across exec) must not hide the
        // workers' failures. Perl, part of every Debian system, can start a
        // program so; the shells reset the signal.
        const std::vector<std::string> children_ignored = {"/usr/bin/perl", "-e",
                                                           "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"};
        const Outcome r = run(c.program, args, "", Output::captured, "", ignoring_children ? children_ignored : no_launcher);
        EXPECT_EQ(r.status, c.status) << c.program << ": " << r.err;
        EXPECT_EQ(line_count(r.err), c.failed.size()) << r.err;
        for (const char *name : c.failed)
            EXPECT_NE(r.err.find(std::string(c.program) + ": " + (scratch / name) + ": "), std::string::npos)
                << name << " in " << r.err;
        EXPECT_EQ(file_contents((scratch.dir / "out" / earlier_name).string()), "earlier");
        std::vector<std::string> names = {earlier_name};
        names.insert(names.end(), c.written.begin(), c.written.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names_in(scratch.dir / "out"), names) << c.program;
        }
}

// Refused before anything is converted: the folder stays empty.
TEST(ConverterFolders, RefusedBeforeStarting) {
    const struct {
        const char *program;
        std::vector<std::string> args; // "@" stands for the scratch folder
        const char *message;
    } cases[] = {
        {"fromjson", {"-d", "@/out", "@/a.json", "@/sub/a.json"}, "would both be written to @/out/a.ubj"},
        {"fromjson", {"-d", "@/out/", "@/a.json", "@/a.ubj"}, "would both be written to @/out/a.ubj"},
        {"tojson", {"-d", "@/out", "@/a.json", "@/a.ubj"}, "would both be written to @/out/a.json"},
        {"fromjson", {"-d", "@/out", "-o", "@/x", "@/a.json"}, "-o and -d exclude each other"},
        {"tojson", {"@/a.ubj", "-", "-d", "@/out"}, "-d takes files, not standard input"},
        {"fromjson", {"@/a.json", "@/a.ubj"}, "more than one input without -d"},
        {"fromjson", {"@/a.json", "-d"}, "option needs a folder"},
        {"fromjson", {"-d", "@/a.json", "@/a.ubj"}, "@/a.json: Not a directory"},
        {"tojson", {"-d", "@/none", "@/a.ubj"}, "@/none: No such file or directory"},
    };
    Scratch scratch;
    fs::create_directories(scratch.dir / "sub");
    fs::create_directory(scratch.dir / "out");
    for (const char *name : {"a.json", "sub/a.json"}) write_file(scratch / name, "[1]");
    write_file(scratch / "a.ubj", "[i\x01]");
    auto placed = [&](std::string text) {
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, scratch.dir.string());
        return text;
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const std::string &arg : c.args) args.push_back(placed(arg));
        const Outcome r = run(c.program, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(placed(c.message)), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(scratch.dir / "out")) << c.message;
    }
}

TEST(ProgressLine, Text) {
    const struct {
        uint64_t done, total;
        double seconds;
        const char *text;
    } cases[] = {
        {0, 64000000, 0.0, "p: in: 0.0 of 64.0 MB read"},
        {1250000, 64000000, 0.05, "p: in: 1.2 of 64.0 MB read"}, // too early for a rate
        {32000000, 64000000, 2.0, "p: in: 32.0 of 64.0 MB read, 16.0 MB/s"},
        {9000000, 9000000, 0.5, "p: in: 9.0 of 9.0 MB read, 18.0 MB/s"},
    };
    for (const auto &c : cases) EXPECT_EQ(progress_text("p", "in", c.done, c.total, c.seconds), c.text);
}

// What a command writes to a terminal: run by script(1) in a pseudo-terminal,
// its session recorded in a scratch file.
std::string on_terminal(const Scratch &scratch, const std::string &command) {
    const std::string session = scratch / "session", shell_command = "script -qec '" + command + "' " + session +
                                                                      " </dev/null >" + (scratch / "script.out") +
                                                                      " 2>&1";
    EXPECT_EQ(std::system(shell_command.c_str()), 0) << command << ": " << file_contents(scratch / "script.out");
    return file_contents(session);
}

// A line only for a large file read for a terminal, removed at the end;
// never into a file, never for a small input, never with -d.
TEST(ProgressLine, OnlyForLargeInputsOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    Scratch scratch;
    // Over 8 MB as JSON and as UBJSON.
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::string(110, 'a' + i % 26) + "\"";
    text += "]";
    write_file(scratch / "big.json", text);
    write_file(scratch / "big.ubj", from_json(text, ubjson_form::recompacted));
    write_file(scratch / "small.json", "[1]");
    const std::string programs = MOX_PROGRAM_DIR "/";
    const struct {
        const char *program, *input, *rest;
        bool shown;
    } cases[] = {
        {"fromjson", "big.json", "-o @/out.ubj", true},  {"tojson", "big.ubj", "-o @/out.json", true},
        {"recompact", "big.ubj", "> @/out.ubj", true},   {"fromjson", "small.json", "-o @/out.ubj", false},
        {"fromjson", "big.json", "-d @", false},
    };
    for (const auto &c : cases) {
        std::string rest = c.rest;
        rest.replace(rest.find('@'), 1, scratch.dir.string());
        const std::string input = scratch / c.input;
        const std::string session = on_terminal(scratch, programs + c.program + " " + input + " " + rest);
        const std::string line_start = std::string("\r") + c.program + ": " + input + ": ";
        const size_t last = session.rfind(line_start);
        EXPECT_EQ(last != std::string::npos, c.shown) << c.program << " " << c.rest << ": " << session.substr(0, 400);
        if (last != std::string::npos) {
            // Read of the input's size; then spaces cover the line.
            const size_t line_end = session.find('\r', last + 1);
            ASSERT_NE(line_end, std::string::npos);
            const std::string line = session.substr(last + 1, line_end - last - 1);
            char of_total[64];
            std::snprintf(of_total, sizeof of_total, " of %.1f MB read", fs::file_size(input) / 1e6);
            EXPECT_NE(line.find(of_total), std::string::npos) << of_total << " in " << line;
            EXPECT_EQ(session.substr(line_end, line.size() + 2), "\r" + std::string(line.size(), ' ') + "\r");
        }
        // Into a file, even for a large input: nothing.
        std::vector<std::string> args = {input};
        if (std::string(c.program) != "recompact") args.insert(args.end(), {"-o", scratch / "quiet.out"});
        const Outcome r = run(c.program, args);
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.program;
    }
}

} // namespace
