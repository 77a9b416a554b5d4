// The C++ layer: views over trees of every slot type, number and text
// access, lookups that tell absent from null, n-d positions, writer calls
// chosen by C++ type with scoped containers, and owners that release on
// scope exit (a leak or a double release fails under the sanitizers).
#include "mox.hpp"
#include "mox_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string shown_text(std::string_view text) {
    std::string out;
    for (char c : text) out += c ? std::string(1, c) : "\\0";
    return out;
}

// A compact form of a value through the views alone: the type's marker,
// then numbers, whole texts, elements by range-for and members as
// key:value pairs; "-" for no value.
std::string show(const mox::value &item) {
    static const char markers[] = "\0ZNTFCSHiUIlLdD[{"; // one per type, in the order of MOX_TYPE
    if (!item.exists()) return "-";
    const std::string marker(1, markers[item.type()]);
    if (item.is_integer()) return marker + std::to_string(item.int64());
    if (item.is_float()) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", item.float64());
        return marker + buffer;
    }
    if (item.is_text()) return marker + shown_text(item.text());
    if (item.is_array()) {
        std::string out = "[";
        for (mox::value element : item) out += (out.size() > 1 ? "," : "") + show(element);
        return out + "]";
    }
    if (item.is_object()) {
        std::string out = "{";
        for (auto [key, member] : item.members()) out += (out.size() > 1 ? "," : "") + shown_text(key) + ":" + show(member);
        return out + "}";
    }
    return marker;
}

struct Document {
    mox::tree tree;
    mox_problem_t problem;
};

Document read_document(const std::string &bytes) {
    mox::reader reader{std::string_view(bytes)};
    mox::tree tree = reader.read();
    return {std::move(tree), reader.problem()};
}

// Every slot type of a typed array, untyped arrays, n-d arrays and objects
// typed or not: what the views give.
const std::vector<std::pair<std::string, std::string>> view_cases = {
    {bytes_of({"[$i#U", 2, 0xFF, 0x7F}), "[i-1,i127]"},
    {bytes_of({"[$U#U", 2, 0xFF, 0}), "[U255,U0]"},
    {bytes_of({"[$I#U", 2, 0x80, 0, 0, 1}), "[I-32768,I1]"},
    {bytes_of({"[$l#U", 1, 0xFF, 0xFF, 0xFF, 0xFE}), "[l-2]"},
    {bytes_of({"[$L#U", 1, 0x80, 0, 0, 0, 0, 0, 0, 0}), "[L-9223372036854775808]"},
    {bytes_of({"[$d#U", 2, 0x3F, 0xC0, 0, 0, 0x3D, 0xCC, 0xCC, 0xCD}), "[d1.5,d0.10000000149011612]"},
    {bytes_of({"[$D#U", 1, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), "[D3.1415926535897931]"},
    {bytes_of({"[$C#U", 2, "a", 0}), "[Ca,C\\0]"},
    {bytes_of({"[$S#U", 2, "U", 0, "U", 3, "x", 0, "y"}), "[S,Sx\\0y]"},
    {bytes_of({"[$H#U", 1, "U", 3, "1.5"}), "[H1.5]"},
    {bytes_of({"[$T#U", 2}), "[T,T]"},
    {bytes_of({"[$F#U", 1}), "[F]"},
    {bytes_of({"[$Z#U", 2}), "[Z,Z]"},
    {bytes_of({"[$N#U", 1}), "[N]"},
    {bytes_of({"[$[#U", 2, "$U#U", 1, 7, "]"}), "[[U7],[]]"},
    {bytes_of({"[${#U", 1, "$i#U", 1, "U", 1, "b", 2}), "[{b:i2}]"},
    {bytes_of({"[Z", "N", "T", "i", 5, "SU", 1, "s", "{", "}", "]"}), "[Z,N,T,i5,Ss,{}]"},
    {bytes_of({"[$U#@", 2, "U", 2, "U", 3, 0, 1, 2, 3, 4, 5}), "[U0,U1,U2,U3,U4,U5]"},
    {"[]", "[]"},
    {bytes_of({"{U", 1, "bZ", "U", 1, "a", "SU", 1, "x", "U", 2, "k", 0, "T", "}"}), "{b:Z,a:Sx,k\\0:T}"},
    {bytes_of({"{$d#U", 1, "U", 1, "x", 0x3F, 0xC0, 0, 0}), "{x:d1.5}"},
    {bytes_of({"{$F#U", 2, "U", 1, "p", "U", 1, "q"}), "{p:F,q:F}"},
    {bytes_of({"{$[#U", 1, "U", 1, "v", "$C#U", 1, "c"}), "{v:[Cc]}"},
    {"{}", "{}"},
};

TEST(CppViews, EveryKindOfContainer) {
    for (const auto &[bytes, expected] : view_cases) {
        SCOPED_TRACE(hex(bytes));
        const Document document = read_document(bytes);
        ASSERT_EQ(document.problem.kind, MOX_PROBLEM_NONE);
        const mox::value root = document.tree.root();
        EXPECT_EQ(show(root), expected);
        // By index and by key, the same as by iteration; nothing beyond.
        std::vector<std::string> by_index, by_range;
        for (size_t i = 0; root.is_array() && i < root.size(); ++i) by_index.push_back(show(root[i]));
        for (mox::value element : root.elements()) by_range.push_back(show(element));
        EXPECT_EQ(by_index, by_range);
        EXPECT_FALSE(root[root.size()].exists());
        if (root.is_object()) {
            EXPECT_FALSE(root[0].exists()); // members are reached by key or by iteration
        }
        size_t members = 0;
        for (auto [key, member] : root.members()) {
            const std::optional<mox::value> found = root.find(key);
            ASSERT_TRUE(found.has_value()) << key;
            EXPECT_EQ(show(*found), show(member));
            ++members;
        }
        if (root.is_object()) {
            EXPECT_EQ(members, root.size());
        }
    }
}

// Every number type reads as any arithmetic type; floats convert to
// integers saturating; what is no number gives 0.
TEST(CppViews, NumbersAsEveryType) {
    const Document document = read_document(bytes_of({"[i", 0xFE, "U", 200, "I", 0x80, 0, "l", 0, 1, 0, 0, "L", 0x7F,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, "d", 0xC0, 0x20, 0,
                                                      0, "D", 0x54, 0x47, 0x68, 0x8B, 0xB5, 0x39, 0x4C, 0x25, "D",
                                                      0xFF, 0xF8, 0, 0, 0, 0, 0, 0, "D", 0xD4, 0x47, 0x68, 0x8B,
                                                      0xB5, 0x39, 0x4C, 0x25, "D", 0x43, 0xE0, 0, 0, 0, 0, 0, 0, "SU", 1,
                                                      "7", "T", "]"}));
    ASSERT_EQ(document.problem.kind, MOX_PROBLEM_NONE);
    const mox::value numbers = document.tree.root();
    const struct {
        int64_t int64;
        double float64;
        int8_t narrow; // as static_cast from the int64
    } expected[] = {
        {-2, -2.0, -2},
        {200, 200.0, -56},
        {-32768, -32768.0, 0},
        {65536, 65536.0, 0},
        {INT64_MAX, 9223372036854775807.0, -1},
        {-2, -2.5, -2},
        {INT64_MAX, 1e98, -1},
        {0, std::nan(""), 0},
        {INT64_MIN, -1e98, 0},
        {INT64_MAX, 9223372036854775808.0, -1}, // 2^63: just beyond int64
        {0, 0.0, 0}, // a string of digits is no number
        {0, 0.0, 0}, // nor is true
    };
    ASSERT_EQ(numbers.size(), std::size(expected));
    for (size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(i);
        const mox::value number = numbers[i];
        EXPECT_EQ(number.int64(), expected[i].int64);
        EXPECT_EQ(number.as<int64_t>(), expected[i].int64);
        EXPECT_EQ(number.as<int8_t>(), expected[i].narrow);
        if (std::isnan(expected[i].float64)) EXPECT_TRUE(std::isnan(number.as<double>()));
        else EXPECT_EQ(number.as<double>(), expected[i].float64);
    }
    EXPECT_EQ(numbers[0].as<uint64_t>(), UINT64_MAX - 1);
    EXPECT_EQ(numbers[5].as<float>(), -2.5f);
    EXPECT_EQ(numbers[3].as<float>(), 65536.0f);
    EXPECT_TRUE(numbers[11].boolean());
    EXPECT_FALSE(numbers[0].boolean());
    EXPECT_TRUE(numbers[11].is_bool() && !numbers[11].is_number());
    EXPECT_EQ(numbers[10].text(), "7");
    EXPECT_EQ(numbers[0].text(), "");
}

// Objects: absent and stored null apart, keys that are not zero-terminated
// and keys holding zero bytes, lookups on views of another type.
TEST(CppViews, LookupsTellAbsentFromNull) {
    const Document document = read_document(bytes_of({"{U", 1, "nZ", "U", 1, "a", "{U", 1, "b", "[$U#U", 2, 4, 5,
                                                      "}", "U", 3, "z", 0, "z", "T", "}"}));
    ASSERT_EQ(document.problem.kind, MOX_PROBLEM_NONE);
    const mox::value root = document.tree.root();
    EXPECT_TRUE(root["n"].exists());
    EXPECT_TRUE(root["n"].is_null());
    EXPECT_FALSE(root["m"].exists());
    EXPECT_FALSE(root["m"].is_null());
    ASSERT_TRUE(root.find("n").has_value());
    EXPECT_FALSE(root.find("m").has_value());
    EXPECT_EQ(root["a"]["b"][1].int64(), 5);
    // A key is its view's bytes, not a C string: "ab" cut to "a".
    const std::string_view longer = "ab";
    EXPECT_TRUE(root.find(longer.substr(0, 1)).has_value());
    EXPECT_FALSE(root.find(longer).has_value());
    EXPECT_TRUE(root.find(std::string_view("z\0z", 3)).has_value()); // found by its part before the zero
    EXPECT_FALSE(root.find(std::string_view()).has_value());
    // Chains through what is absent or of another type stay absent.
    EXPECT_FALSE(root["m"]["b"][0].exists());
    EXPECT_FALSE(root[0].exists());
    EXPECT_FALSE(root["a"]["b"]["c"].exists());
    EXPECT_FALSE(root["a"]["b"][2].exists());
    EXPECT_EQ(root["n"].size(), 0u);
    EXPECT_EQ(mox::value().size(), 0u);
}

TEST(CppViews, NdArrayByPosition) {
    const Document document = read_document(bytes_of({"[$I#@", 3, "U", 2, "U", 3, "U", 2, 0, 0, 0, 1, 0, 2, 0, 3,
                                                      0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 11}));
    ASSERT_EQ(document.problem.kind, MOX_PROBLEM_NONE);
    const mox::value grid = document.tree.root();
    EXPECT_EQ(std::vector<size_t>(grid.dims().begin(), grid.dims().end()), (std::vector<size_t>{2, 3, 2}));
    EXPECT_EQ(grid.size(), 12u);
    EXPECT_EQ(grid.at({1, 2, 1}).int64(), 11);
    EXPECT_EQ(grid.at({1, 0, 0}).int64(), 1); // the first index varies fastest
    EXPECT_EQ(grid.at({0, 1, 0}).int64(), 2);
    EXPECT_FALSE(grid.at({2, 0, 0}).exists());
    EXPECT_FALSE(grid.at({0, 3, 0}).exists());
    EXPECT_FALSE(grid.at({1, 1}).exists());
    EXPECT_FALSE(grid.at({0, 0, 0, 0}).exists());
    // The typed block as a span, only for its own element type.
    const std::span<const int16_t> flat = grid.numbers<int16_t>();
    EXPECT_EQ(std::vector<int16_t>(flat.begin(), flat.end()), (std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(grid.numbers<int32_t>().empty());
    EXPECT_TRUE(grid.numbers<uint16_t>().empty());

    const Document plain = read_document(bytes_of({"[U", 7, "U", 8, "]"}));
    const mox::value list = plain.tree.root();
    EXPECT_EQ(list.at({1}).int64(), 8);
    EXPECT_FALSE(list.at({2}).exists());
    EXPECT_EQ(list.dims().size(), 1u);
    EXPECT_TRUE(list.numbers<uint8_t>().empty()); // untyped: its elements are records
    EXPECT_TRUE(mox::value().dims().empty());
}

// The header's own slot widths, used to walk blocks without a call, are
// the library's.
TEST(CppViews, SlotWidthsAreTheLibrarys) {
    for (uint32_t type = 0; type <= MOX_NUM_TYPES; ++type)
        EXPECT_EQ(mox::detail::slot_width(static_cast<MOX_TYPE>(type)), moxr_local_type_size(static_cast<MOX_TYPE>(type)))
            << type;
}

/* --------------------------------------------------------------- writer */

// Each C++ type takes its own writer call; scopes end their containers.
TEST(CppWriter, CallsByTypeAndScopedContainers) {
    std::string bytes;
    RecordingSink sink;
    moxw_close_result_t closed;
    {
        mox::writer w(&sink, RecordingSink::write, RecordingSink::close);
        auto document = w.object();
        w.member("b", true);
        w.member("z", nullptr);
        w.member("i", 5);
        w.member("u", 200u);
        w.member("w", int16_t{-300});
        w.member("g", UINT64_MAX); // beyond int64: its digits
        w.member("c", 'q');
        w.member("f", 1.5f);
        w.member("d", 0.25);
        w.member("s", std::string_view("x\0y", 3));
        w.member("t", "lit");
        w.member("e", std::string_view()); // empty, not refused as null
        w.key("a");
        {
            auto list = w.array(MOX_UINT8, 2);
            w.write(1);
            w.write(2);
        }
        w.key("h");
        w.high_precision("1e400");
        w.key("n");
        w.noop();
        document.end();
        closed = w.finish();
    }
    bytes = sink.all();
    const std::string expected = bytes_of(
        {"{", "i", 1, "bT", "i", 1, "zZ", "i", 1, "ii", 5, "i", 1, "uU", 200, "i", 1, "wI", 0xFE, 0xD4, "i", 1,
         "gHi", 20, "18446744073709551615", "i", 1, "cCq", "i", 1, "fd", 0x3F, 0xC0, 0, 0, "i", 1, "dD", 0x3F, 0xD0,
         0, 0, 0, 0, 0, 0, "i", 1, "sSi", 3, "x", 0, "y", "i", 1, "tSi", 3, "lit", "i", 1, "eSi", 0, "i", 1, "a[$U#i", 2, 1, 2, "i",
         1, "hHi", 5, "1e400", "i", 1, "nN", "}"});
    EXPECT_EQ(hex(bytes), hex(expected));
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(closed.written, bytes.size());
    EXPECT_EQ(sink.closes, 1);

    // Read back through the views.
    const Document document = read_document(bytes);
    ASSERT_EQ(document.problem.kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(show(document.tree.root()),
              "{b:T,z:Z,i:i5,u:U200,w:I-300,g:H18446744073709551615,c:Cq,f:d1.5,d:D0.25,s:Sx\\0y,t:Slit,e:S,"
              "a:[U1,U2],h:H1e400,n:N}");
}

// An opener the writer refuses opens nothing, so its scope ends nothing:
// the enclosing object stays open for the member that follows.
TEST(CppWriter, RefusedOpenerEndsNothing) {
    static const size_t dims[256] = {};
    const struct {
        void (*refused)(mox::writer &);
        MOX_PROBLEM problem;
    } cases[] = {
        {[](mox::writer &w) { auto list = w.array(); }, MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED},
        {[](mox::writer &w) {
             w.key("k");
             auto grid = w.ndarray(MOX_UINT8, dims); // more dimensions than a header holds
         },
         MOX_PROBLEM_NULL_ARGUMENT},
    };
    for (const auto &c : cases) {
        RecordingSink sink;
        mox::writer w(&sink, RecordingSink::write, RecordingSink::close);
        {
            auto document = w.object();
            c.refused(w);
            if (c.problem == MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED) w.key("k");
            w.write(1);
        }
        const moxw_close_result_t closed = w.finish();
        EXPECT_EQ(sink.all(), bytes_of({"{i", 1, "ki", 1, "}"}));
        EXPECT_EQ(closed.problem.kind, c.problem);
    }
}

// A scope ends only the container its opener opened, whatever problems
// came before: a refused opener ends nothing, a container ended by hand is
// not ended again, and one left open inside is closed with it.
TEST(CppWriter, ScopeEndsOnlyItsOwnContainer) {
    RecordingSink sink;
    mox::writer w(&sink, RecordingSink::write, RecordingSink::close);
    std::optional<mox::scope> left_open;
    {
        auto outer = w.array();
        w.write('\xC8'); // a char above 127: written, and the first problem
        {
            auto object = w.object();
            auto refused = w.array(); // the object wants a key
        }
        w.write(1);
        {
            auto inner = w.array();
            w.end();
        }
        w.write(2);
        {
            auto inner = w.array();
            left_open.emplace(w.object());
        }
        w.write(3);
    }
    left_open.reset();
    const moxw_close_result_t closed = w.finish();
    EXPECT_EQ(sink.all(), bytes_of({"[C", 0xC8, "{}i", 1, "[]i", 2, "[{}]i", 3, "]"}));
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_BAD_TEXT);
}

// finish() reports a sink that did not take everything; a finished or
// moved-from writer does nothing.
TEST(CppWriter, FinishReportsTheSink) {
    uint8_t small[4];
    mox::writer w(std::span<uint8_t>(small, sizeof small));
    {
        auto list = w.array();
        for (int i = 0; i < 4; ++i) w.write(i);
    }
    const moxw_close_result_t closed = w.finish();
    EXPECT_EQ(closed.written, 10u);
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_SINK_FAILED);
    EXPECT_FALSE(w);
    w.write(1);
    EXPECT_EQ(w.finish().written, 0u);

    uint8_t room[16];
    mox::writer first(std::span<uint8_t>(room, sizeof room));
    first.write(true);
    mox::writer second = std::move(first);
    first.write(false);
    EXPECT_EQ(first.finish().written, 0u);
    EXPECT_EQ(second.finish().written, 1u);
    EXPECT_EQ(room[0], 'T');
}

/* --------------------------------------------------------------- owners */

struct CountingSource {
    std::string bytes;
    size_t cursor = 0;
    int closes = 0;
    static size_t read(void *destination, size_t size, size_t count, void *userdata) {
        auto *self = static_cast<CountingSource *>(userdata);
        const size_t n = std::min(size * count, self->bytes.size() - self->cursor);
        self->bytes.copy(static_cast<char *>(destination), n, self->cursor);
        self->cursor += n;
        return n;
    }
    static int peek(void *userdata) {
        auto *self = static_cast<CountingSource *>(userdata);
        return self->cursor < self->bytes.size() ? static_cast<unsigned char>(self->bytes[self->cursor]) : -1;
    }
    static int close(void *userdata) {
        static_cast<CountingSource *>(userdata)->closes++;
        return 0;
    }
};

// Trees moved and assigned over release each tree once; readers and
// writers close their source or sink when they go, unfinished writers
// closing their containers first.
TEST(CppOwners, ReleaseOnScopeExit) {
    const std::string two_documents = bytes_of({"[SU", 1, "a", "{U", 1, "kSU", 1, "v}]", "[SU", 1, "b]"});
    CountingSource source{two_documents};
    {
        mox::reader reader(&source, CountingSource::read, CountingSource::peek, CountingSource::close);
        mox::tree first = reader.read();
        mox::tree second = reader.read();
        mox::tree held = std::move(first);
        EXPECT_FALSE(first.root().exists());
        held = std::move(second); // releases the first document
        EXPECT_EQ(show(held.root()), "[Sb]");
        mox::tree end = reader.read();
        EXPECT_EQ(end.root().type(), MOX_NUM_TYPES);
        EXPECT_EQ(reader.problem().kind, MOX_PROBLEM_NO_VALUE);
        mox::reader moved = std::move(reader);
        EXPECT_FALSE(reader);
        EXPECT_EQ(reader.read().root().type(), MOX_NUM_TYPES);
        EXPECT_EQ(source.closes, 0);
    }
    EXPECT_EQ(source.closes, 1);

    RecordingSink sink;
    {
        mox::writer w(&sink, RecordingSink::write, RecordingSink::close);
        auto outer = w.array();
        auto inner = w.object();
        w.member("k", 1);
        // The scopes end first (inner, then outer), then the writer closes.
    }
    EXPECT_EQ(sink.all(), bytes_of({"[{i", 1, "ki", 1, "}]"}));
    EXPECT_EQ(sink.closes, 1);

    {
        mox::writer w(&sink, RecordingSink::write, RecordingSink::close);
        w.array().end(); // a scope not kept ends at once
        [[maybe_unused]] mox::scope kept = w.array();
        w.write(nullptr);
        // The writer goes first here: its close ends the open array.
        mox::writer gone = std::move(w);
    }
    EXPECT_EQ(sink.all(), bytes_of({"[{i", 1, "ki", 1, "}]", "[]", "[Z]"}));
    EXPECT_EQ(sink.closes, 2);
}

// Trees read into a pool: the same views as trees of their own, lookups
// included, living until the pool is reset or goes (a leak or a stray
// release fails under the sanitizers); no pool gives no value.
TEST(CppOwners, PooledReads) {
    std::string all;
    std::string expected;
    for (const auto &[bytes, shown] : view_cases) all += bytes, expected += shown;
    mox::pool pool;
    ASSERT_TRUE(pool);
    for (int round = 0; round < 2; ++round) {
        mox::reader reader{std::string_view(all)};
        std::string shown;
        for (mox::value root = reader.read(pool); root.exists(); root = reader.read(pool)) {
            shown += show(root);
            for (auto [key, member] : root.members()) EXPECT_EQ(show(root[key]), show(member));
        }
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(reader.problem().kind, MOX_PROBLEM_NO_VALUE);
        pool.reset();
    }

    mox::reader reader{std::string_view(all)};
    const mox::value kept = reader.read(pool);
    mox::pool moved = std::move(pool);
    EXPECT_FALSE(pool);
    EXPECT_EQ(show(kept), view_cases[0].second); // the pool moved, not its trees
    EXPECT_FALSE(reader.read(pool).exists());
    EXPECT_EQ(reader.problem().kind, MOX_PROBLEM_OUT_OF_MEMORY);
}

// A stream handed to a reader or a writer is closed with it.
TEST(CppOwners, StreamsRoundTrip) {
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const int descriptor = dup(fileno(out));
    {
        mox::writer w(out);
        auto object = w.object(MOX_MIXED, 1);
        w.member("pi", 3.25);
    }
    std::FILE *in = fdopen(descriptor, "rb");
    ASSERT_NE(in, nullptr);
    std::rewind(in);
    mox::reader reader(in);
    const mox::tree tree = reader.read();
    EXPECT_EQ(reader.problem().kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(tree.root()["pi"].float64(), 3.25);
    EXPECT_EQ(reader.close(), 17u);
}

} // namespace
