// The reader: byte strings to value trees and recorded problems, from every
// kind of source; lookup, n-d indexing, limits and damaged input.
#include "reader_test_util.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

namespace {

constexpr MOX_PROBLEM OK = MOX_PROBLEM_NONE;

struct Case {
    std::string bytes;
    std::string expected; // describe() of the value
    size_t total;         // bytes counted by the reader
    MOX_PROBLEM problem;
    size_t offset;        // where the problem was met
};

const Source all_sources[] = {Source::memory, Source::stream, Source::callback};

void check_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        for (Source source : all_sources) {
            SCOPED_TRACE(hex(c.bytes) + " from " + source_name(source));
            Read read;
            read_from(read, c.bytes, source);
            EXPECT_EQ(describe(read.value), c.expected);
            EXPECT_EQ(read.total, c.total);
            EXPECT_EQ(read.problem.kind, c.problem);
            if (c.problem != OK) {
                EXPECT_EQ(read.problem.offset, c.offset);
            }
            // A stream is never read beyond the value's last byte.
            if (source == Source::stream && c.problem != MOX_PROBLEM_TRUNCATED && c.problem != MOX_PROBLEM_NO_VALUE) {
                EXPECT_EQ(read.stream_position, (long)c.total);
            }
        }
    }
}

const std::vector<Case> scalar_cases = {
    {"Z", "Z", 1, OK, 0},
    {"N", "N", 1, OK, 0},
    {"T", "T", 1, OK, 0},
    {"F", "F", 1, OK, 0},
    {bytes_of({"i", 0xFF}), "i-1", 2, OK, 0},
    {bytes_of({"U", 0xFF}), "U255", 2, OK, 0},
    {bytes_of({"I", 0x80, 0}), "I-32768", 3, OK, 0},
    {bytes_of({"l", 0xFF, 0xFF, 0xFF, 0xFE}), "l-2", 5, OK, 0},
    {bytes_of({"L", 0, 0, 0, 1, 0, 0, 0, 0}), "L4294967296", 9, OK, 0},
    {bytes_of({"L", 0x80, 0, 0, 0, 0, 0, 0, 0}), "L-9223372036854775808", 9, OK, 0},
    {bytes_of({"d", 0x3F, 0xC0, 0, 0}), "d1.5", 5, OK, 0},
    {bytes_of({"d", 0x3D, 0xCC, 0xCC, 0xCD}), "d0.10000000149011612", 5, OK, 0},
    {bytes_of({"D", 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), "D3.1415926535897931", 9, OK, 0},
    {"Ca", "Ca", 2, OK, 0},
    {bytes_of({"SU", 3, "abc"}), "Sabc", 6, OK, 0},
    {bytes_of({"Si", 0}), "S", 3, OK, 0},
    {bytes_of({"SI", 0, 3, "abc"}), "Sabc", 7, OK, 0},
    {bytes_of({"HU", 5, "1.5e3"}), "H1.5e3", 8, OK, 0},
    {bytes_of({0, 0, "i", 5}), "i5", 4, OK, 0},
    // Values that stand for something else, recorded.
    {"SZ", "S", 2, MOX_PROBLEM_BAD_SIZE, 1},
    {bytes_of({"SD", 0x40, 0x08, 0, 0, 0, 0, 0, 0}), "S", 10, MOX_PROBLEM_BAD_SIZE, 1},
    {bytes_of({"Si", 0xFF}), "S", 3, MOX_PROBLEM_BAD_SIZE, 1},
    {bytes_of({"SU", 3, "a", 0, "b"}), "Sa\\0b", 6, OK, 0},
    {bytes_of({"C", 0}), "C\\0", 2, OK, 0},
    {bytes_of({"HU", 2, "1A"}), "H1A", 5, MOX_PROBLEM_BAD_TEXT, 3},
    {bytes_of({"C", 0x80}), "C\x80", 2, MOX_PROBLEM_BAD_TEXT, 1},
    {"x", "?", 1, MOX_PROBLEM_BAD_MARKER, 0},
    {"]Z", "?", 1, MOX_PROBLEM_BAD_MARKER, 0},
    {"$", "?", 1, MOX_PROBLEM_BAD_MARKER, 0},
    {"#", "?", 1, MOX_PROBLEM_BAD_MARKER, 0},
    // The end of input: every single-byte read is counted, delivered or not.
    // No byte where a value should begin is no further value, not damage.
    {"", "?", 1, MOX_PROBLEM_NO_VALUE, 0},
    {bytes_of({0, 0, 0}), "?", 4, MOX_PROBLEM_NO_VALUE, 3},
    {"I", "I0", 3, MOX_PROBLEM_TRUNCATED, 1},
    {bytes_of({"SU", 5, "ab"}), "Sab", 5, MOX_PROBLEM_TRUNCATED, 5},
};

TEST(ReaderValues, DecodeFromEverySource) { check_cases(scalar_cases); }

const std::vector<Case> container_cases = {
    {"[]", "[]", 2, OK, 0},
    {bytes_of({"[U", 1, "U", 2, "U", 3, "]"}), "[ U1,U2,U3]", 8, OK, 0},
    {bytes_of({"[#U", 3, "U", 1, "U", 2, "U", 3, "]"}), "[# U1,U2,U3]", 10, OK, 0},
    {bytes_of({"[$I#U", 2, 0, 1, 0xFF, 0xFF}), "[$I# I1,I-1]", 10, OK, 0},
    {bytes_of({"[$D#U", 1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "[$D# D1]", 14, OK, 0},
    {bytes_of({"[$C#U", 2, "ab"}), "[$C# Ca,Cb]", 8, OK, 0},
    {bytes_of({"[$S#U", 2, "U", 1, "a", "i", 0}), "[$S# Sa,S]", 11, OK, 0},
    {bytes_of({"[$U#@", 2, "U", 2, "U", 3, 1, 2, 3, 4, 5, 6}), "[$U#@2x3 U1,U2,U3,U4,U5,U6]", 16, OK, 0},
    {bytes_of({"[$U#[i", 2, "i", 3, "]", 1, 2, 3, 4, 5, 6}), "[$U#@2x3 U1,U2,U3,U4,U5,U6]", 16, OK, 0},
    {bytes_of({"[$U#[$U#U", 2, 2, 3, 1, 2, 3, 4, 5, 6}), "[$U#@2x3 U1,U2,U3,U4,U5,U6]", 18, OK, 0},
    {bytes_of({"[$U#@", 0, 7}), "[$U#@ U7]", 7, OK, 0},
    {bytes_of({"[$U#@", 1, "U", 2, 7, 8}), "[$U# U7,U8]", 10, OK, 0}, // one dimension: the size, no block
    {bytes_of({"[$[#U", 2, "]", "#U", 1, "U", 5}), "[$[# [],[# U5]]", 12, OK, 0},
    {bytes_of({"[$U", 4, 5, "]"}), "[$U U4,U5]", 6, OK, 0},
    {bytes_of({"[$Z#U", 3}), "[$Z# Z,Z,Z]", 6, OK, 0},
    {"[$T]", "[$T]", 4, OK, 0},
    {bytes_of({"[$", 0, "#U", 1, "U", 5}), "[# U5]", 8, OK, 0},
    {"[N]", "[ N]", 3, OK, 0},
    {bytes_of({"{U", 1, "aU", 7, "U", 1, "bZ}"}), "{ a:U7,b:Z}", 11, OK, 0},
    {bytes_of({"{$U#U", 1, "U", 1, "x", 42}), "{$U# x:U42}", 10, OK, 0},
    {bytes_of({"{$ZU", 1, "aU", 1, "b}"}), "{$Z a:Z,b:Z}", 10, OK, 0},
    {bytes_of({"{#U", 2, "U", 1, "aTU", 1, "b[]"}), "{# a:T,b:[]}", 13, OK, 0},
    {bytes_of({"{U", 1, "aU", 1, "U", 1, "aU", 2, "}"}), "{ a:U1,a:U2}", 12, OK, 0},
    // An explicit count of 0 is a count: no closer follows.
    {bytes_of({"[#U", 0, "]"}), "[#]", 4, OK, 0},
    {bytes_of({"{#U", 0, "}"}), "{#}", 4, OK, 0},
    {bytes_of({"[$U#U", 0, "]"}), "[$U#]", 6, OK, 0},
    {bytes_of({"[$U#[i", 2, "i", 0, "]", "]"}), "[$U#@2x0]", 10, OK, 0},
    // Odd headers and their fixed outcomes, recorded.
    {bytes_of({"[#Z", "U", 1, "]"}), "[ U1]", 6, MOX_PROBLEM_BAD_SIZE, 2},
    {"[#[]]", "[ []]", 5, MOX_PROBLEM_BAD_SIZE, 2},
    {bytes_of({"[", 0, "]]"}), "[ ?]", 4, MOX_PROBLEM_BAD_MARKER, 2},
    {"{NZ}", "{ :Z}", 4, MOX_PROBLEM_BAD_SIZE, 1},
    {bytes_of({"[#i", 0xFF, "U", 1}), "[#]", 4, MOX_PROBLEM_BAD_SIZE, 2},
    {bytes_of({"[$U#[i", 0xFE, "]"}), "[$U#]", 8, MOX_PROBLEM_BAD_SIZE, 4},
    {bytes_of({"[$x#U", 2, "U", 1}), "[#]", 6, MOX_PROBLEM_UNKNOWN_TYPE, 2},
    {bytes_of({"{$x#U", 1}), "{#}", 6, MOX_PROBLEM_UNKNOWN_TYPE, 2},
    {"[$ZZ]", "[$Z]", 3, MOX_PROBLEM_MISSING_CLOSER, 3},
    {bytes_of({"[$Z#l", 1, 0, 0, 1}), "[$Z#]", 9, MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, 4},
    // Announced sizes the input cannot back.
    {bytes_of({"[#L", 0x10, 0, 0, 0, 0, 0, 0, 0, "Z"}), "[# Z,?]", 13, MOX_PROBLEM_TRUNCATED, 12},
    {bytes_of({"[$i#L", 0x10, 0, 0, 0, 0, 0, 0, 0, 5}), "[$i# i5]", 14, MOX_PROBLEM_TRUNCATED, 14},
    {bytes_of({"SL", 0x10, 0, 0, 0, 0, 0, 0, 0, "ab"}), "Sab", 12, MOX_PROBLEM_TRUNCATED, 12},
    {bytes_of({"[$I#U", 2, 0, 1, 0xFF}), "[$I# I1]", 9, MOX_PROBLEM_TRUNCATED, 9},
    {bytes_of({"{U", 1, "aU", 7}), "{ a:U7}", 6, MOX_PROBLEM_TRUNCATED, 6},
};

TEST(ReaderContainers, DecodeFromEverySource) { check_cases(container_cases); }

// Dimensions whose product overflows are refused, never wrapped.
TEST(ReaderContainers, OverflowingDimensionsAreRefused) {
    const std::string bytes = bytes_of({"[$U#@", 3, "L", 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, "L", 0x7F,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, "U", 4, 1, 2});
    Read read;
    read_from(read, bytes, Source::memory);
    EXPECT_EQ(read.problem.kind, MOX_PROBLEM_BAD_SIZE);
    EXPECT_EQ(read.value.array.size, 0u);
}

// Elements without payload are capped over a whole read: a few bytes must not
// announce more than MOXR_MAX_EMPTY_ELEMENTS however they are split among
// containers. Past the cap a container is read as empty and the read goes on.
TEST(ReaderContainers, EmptyElementsCappedPerRead) {
    const std::string at_cap = bytes_of({"$T#l", 1, 0, 0, 0});
    const std::string half = bytes_of({"$Z#l", 0, 0x80, 0, 0});
    const std::string one = bytes_of({"$N#U", 1});
    std::string sixty_four_at_cap = bytes_of({"[$[#i", 64});
    for (int i = 0; i < 64; ++i) sixty_four_at_cap += at_cap;
    std::vector<size_t> first_at_cap(64, 0);
    first_at_cap[0] = MOXR_MAX_EMPTY_ELEMENTS;
    struct CapCase {
        std::string bytes;
        std::vector<size_t> sizes; // of the inner containers
        MOX_PROBLEM problem;
        size_t offset;
    };
    const std::vector<CapCase> cases = {
        {"[[" + at_cap + "]", {MOXR_MAX_EMPTY_ELEMENTS}, OK, 0},
        {"[[" + half + "[" + half + "]", {MOXR_MAX_EMPTY_ELEMENTS / 2, MOXR_MAX_EMPTY_ELEMENTS / 2}, OK, 0},
        {"[[" + half + "[" + half + "[" + one + "]", {MOXR_MAX_EMPTY_ELEMENTS / 2, MOXR_MAX_EMPTY_ELEMENTS / 2, 0},
         MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, 23},
        {sixty_four_at_cap, first_at_cap, MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, 17},
    };
    for (const CapCase &c : cases) {
        SCOPED_TRACE(hex(c.bytes.substr(0, 24)));
        Read read;
        read_from(read, c.bytes, Source::memory);
        ASSERT_EQ(read.value.type, MOX_ARRAY);
        std::vector<size_t> sizes;
        for (size_t i = 0; i < read.value.array.size; ++i) {
            const moxr_dynamic_t inner = moxr_array_at(&read.value, i);
            sizes.push_back(inner.array.size);
            EXPECT_EQ(inner.array.values, nullptr);
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(read.problem.kind, c.problem);
        EXPECT_EQ(read.problem.offset, c.offset);
        EXPECT_EQ(read.total, c.bytes.size());
    }
    // The count starts anew with each read of a context.
    const std::string twice = "[[" + at_cap + "][[" + at_cap + "]";
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(twice.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + twice.size());
    for (int i = 0; i < 2; ++i) {
        moxr_dynamic_t value = moxr_read_dynamic(ctx);
        EXPECT_EQ(static_cast<moxr_dynamic_t *>(value.array.values)[0].array.size, MOXR_MAX_EMPTY_ELEMENTS);
        moxr_cleanup_dynamic(&value);
    }
    EXPECT_EQ(moxr_get_problem(ctx).kind, OK);
    moxr_close_context(ctx);
}

// A counted run grows as elements arrive: a short input announcing 2^60
// elements gets a block no larger than the input could fill.
TEST(ReaderContainers, AnnouncedCountAllocatesOnlyWhatArrives) {
    const std::string mixed = bytes_of({"[#L", 0x10, 0, 0, 0, 0, 0, 0, 0, "Z"});
    const std::string typed = bytes_of({"[$i#L", 0x10, 0, 0, 0, 0, 0, 0, 0, 5});
    for (const std::string &bytes : {mixed, typed}) {
        Read read;
        read_from(read, bytes, Source::memory);
        EXPECT_EQ(read.problem.kind, MOX_PROBLEM_TRUNCATED);
        ASSERT_EQ(read.value.type, MOX_ARRAY);
        EXPECT_LE(malloc_usable_size(read.value.array.values), 256u);
    }
}

// A block holds what it must and gives back the rest: no block for no
// slots, and at most an allocator's rounding beyond `slots` slots.
void expect_block_fits(const void *block, size_t slots, size_t slot_size) {
    if (slots == 0) {
        EXPECT_EQ(block, nullptr);
        return;
    }
    EXPECT_GE(malloc_usable_size(const_cast<void *>(block)), slots * slot_size);
    EXPECT_LT(malloc_usable_size(const_cast<void *>(block)), slots * slot_size + 32);
}

// Blocks of every container of a mixed tree fit their elements; an
// object's keys have one slot more, for its index, which no lookup has
// built yet.
void expect_blocks_fit(const moxr_dynamic_t &value) {
    const size_t slot = moxr_local_type_size(MOX_MIXED);
    if (value.type == MOX_ARRAY) {
        const moxr_array_t &array = value.array;
        expect_block_fits(array.values, array.size, slot);
        EXPECT_EQ(array.dims, nullptr);
        for (size_t i = 0; i < array.size; ++i) expect_blocks_fit(static_cast<moxr_dynamic_t *>(array.values)[i]);
    } else if (value.type == MOX_OBJECT) {
        const moxr_object_t &object = value.object;
        expect_block_fits(object.values, object.size, slot);
        expect_block_fits(object.keys, object.size ? object.size + 1 : 0, sizeof(moxr_string_t));
        if (object.keys) {
            EXPECT_EQ(object.keys[object.size], nullptr);
        }
        EXPECT_EQ(object.sorted_keys, nullptr);
        for (size_t i = 0; i < object.size; ++i) expect_blocks_fit(static_cast<moxr_dynamic_t *>(object.values)[i]);
    }
}

// Runs closed by their marker, of sizes on both sides of the point where a
// run stops gathering its elements aside and takes its own block, each
// element itself such a run: inner runs are read while outer ones are
// still being gathered.
TEST(ReaderContainers, ClosedRunsOfEverySizeNested) {
    std::string bytes = "[", expected = "[";
    size_t outer = 0;
    for (size_t size : {0, 1, 2, 3, 63, 64, 65, 130, 1000}) {
        std::string run = "{", run_expected = "{";
        for (size_t i = 0; i < size; ++i) {
            const std::string key = "k" + std::to_string(i);
            run += bytes_of({"U", (int)key.size(), key.c_str(), "[U", (int)(i % 256), "SU", 1, "x]"});
            run_expected += (i ? "," : " ") + key + ":[ U" + std::to_string(i % 256) + ",Sx]";
        }
        bytes += run + "}";
        expected += (outer++ ? "," : " ") + run_expected + "}";
    }
    bytes += "]";
    expected += "]";
    for (Source source : all_sources) {
        SCOPED_TRACE(source_name(source));
        Read read;
        read_from(read, bytes, source);
        EXPECT_EQ(describe(read.value), expected);
        EXPECT_EQ(read.total, bytes.size());
        EXPECT_EQ(read.problem.kind, OK);
        expect_blocks_fit(read.value);
    }
}

// Texts, lengths and numbers that straddle the edges of a stream's buffer
// are taken partly from the buffer and partly through the stream: the tree,
// the count and the stream's position come out as from memory.
TEST(ReaderSources, ValuesAcrossStreamBufferEdges) {
    std::string bytes = bytes_of({"[", "U", 7});
    for (int i = 0; i < 3000; ++i) {
        const int length = i % 300;
        bytes += length < 128 ? bytes_of({"Si", length}) : bytes_of({"SI", length >> 8, length & 0xFF});
        bytes += std::string(length, static_cast<char>('a' + i % 26));
        bytes += bytes_of({"D", 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18});
    }
    bytes += "]";
    Read memory;
    read_from(memory, bytes, Source::memory);
    ASSERT_EQ(memory.problem.kind, OK);
    ASSERT_EQ(memory.value.array.size, 6001u);
    for (Source source : {Source::stream, Source::callback}) {
        Read other;
        read_from(other, bytes, source);
        EXPECT_EQ(describe(other.value), describe(memory.value)) << source_name(source);
        EXPECT_EQ(other.total, bytes.size());
        if (source == Source::stream) {
            EXPECT_EQ(other.stream_position, (long)bytes.size());
        }
    }
}

std::string nested(size_t depth, const std::string &inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A text's length that is a container is read whole and stands for 0, so
// such lengths nest as deep as containers do, each level going through the
// length's read as well: the deepest is read, recorded, and the input kept
// in step.
TEST(ReaderLimits, LengthsThatAreContainersNestedToTheCap) {
    std::string document;
    for (size_t level = 1; level < MOXR_MAX_DEPTH; ++level) document += "[S";
    document += bytes_of({"i", 0}) + std::string(MOXR_MAX_DEPTH - 1, ']');
    for (Source source : all_sources) {
        Read read;
        read_from(read, document, source);
        EXPECT_EQ(read.problem.kind, MOX_PROBLEM_BAD_SIZE) << source_name(source);
        // The innermost length is complete first: the last "[".
        EXPECT_EQ(read.problem.offset, 2 * (MOXR_MAX_DEPTH - 2)) << source_name(source);
        EXPECT_EQ(read.total, document.size()) << source_name(source);
    }
}

TEST(ReaderLimits, NestingAtTheCapAndJustPast) {
    for (Source source : all_sources) {
        Read at_cap;
        read_from(at_cap, nested(MOXR_MAX_DEPTH, "Z"), source);
        EXPECT_EQ(at_cap.problem.kind, OK) << source_name(source);
        EXPECT_EQ(at_cap.total, 2 * MOXR_MAX_DEPTH + 1);

        Read past;
        read_from(past, nested(MOXR_MAX_DEPTH + 1, "Z"), source);
        EXPECT_EQ(past.problem.kind, MOX_PROBLEM_TOO_DEEP) << source_name(source);
        EXPECT_EQ(past.problem.offset, (size_t)MOXR_MAX_DEPTH + 1);
    }
    // Far deeper input, objects and typed arrays too, is refused the same way.
    for (const std::string &deep : {std::string(1000000, '['), bytes_of({"{U", 1, "a"}) + std::string(100000, '['),
                                    std::string(300000, '[') + std::string(300000, '$')}) {
        Read read;
        read_from(read, deep, Source::memory);
        EXPECT_EQ(read.problem.kind, MOX_PROBLEM_TOO_DEEP);
    }
}

TEST(ReaderLimits, LongRunOfZeroBytesBeforeAValue) {
    const std::string bytes = std::string(4000000, '\0') + bytes_of({"i", 5});
    for (Source source : {Source::memory, Source::stream}) {
        Read read;
        read_from(read, bytes, source);
        EXPECT_EQ(describe(read.value), "i5");
        EXPECT_EQ(read.total, bytes.size());
    }
}

/* ------------------------------------------------------------ sources */

// Documents back to back, as a log of records, read until the input has no
// further value: a clean end, told apart from a last document cut short.
// Either way the context stays halted.
TEST(ReaderSources, ConcatenatedDocumentsReadToTheirEnd) {
    struct Stream {
        std::string bytes;
        std::vector<std::string> documents; // describe() of each value read
        MOX_PROBLEM end;
        size_t end_offset;
    };
    const std::string three = bytes_of({"SU", 3, "abc", "[U", 1, "]", 0, 0, "{#U", 1, "U", 1, "aT"});
    const std::vector<Stream> streams = {
        {three, {"Sabc", "[ U1]", "{# a:T}"}, MOX_PROBLEM_NO_VALUE, three.size()},
        {three + bytes_of({0, 0}), {"Sabc", "[ U1]", "{# a:T}"}, MOX_PROBLEM_NO_VALUE, three.size() + 2},
        {"", {}, MOX_PROBLEM_NO_VALUE, 0},
        {three + "[U", {"Sabc", "[ U1]", "{# a:T}"}, MOX_PROBLEM_TRUNCATED, three.size() + 2},
        {three + "x", {"Sabc", "[ U1]", "{# a:T}", "?"}, MOX_PROBLEM_BAD_MARKER, three.size()},
    };
    for (const Stream &stream : streams) {
        for (Source source : {Source::memory, Source::stream, Source::pipe, Source::callback}) {
            SCOPED_TRACE(hex(stream.bytes) + " from " + source_name(source));
            StringSource strings;
            FILE *file = nullptr;
            moxr_context_t *ctx = open_source(stream.bytes, source, strings, &file);
            ASSERT_NE(ctx, nullptr);
            std::vector<std::string> documents;
            for (;;) {
                moxr_dynamic_t value = moxr_read_dynamic(ctx);
                const MOX_PROBLEM problem = moxr_get_problem(ctx).kind;
                if (problem != MOX_PROBLEM_NO_VALUE && problem != MOX_PROBLEM_TRUNCATED) documents.push_back(describe(value));
                moxr_cleanup_dynamic(&value);
                if (problem != OK) break;
            }
            EXPECT_EQ(documents, stream.documents);
            EXPECT_EQ(moxr_get_problem(ctx).kind, stream.end);
            EXPECT_EQ(moxr_get_problem(ctx).offset, stream.end_offset);
            if (stream.end != MOX_PROBLEM_BAD_MARKER) {
                EXPECT_EQ(moxr_read_dynamic(ctx).type, MOX_NUM_TYPES); // halted: nothing more
                EXPECT_EQ(moxr_get_problem(ctx).kind, stream.end);
            }
            moxr_close_context(ctx);
        }
    }
}

TEST(ReaderSources, CallbacksKeepTheirCallPattern) {
    // "S" and the length marker and byte: single reads; the text: one run.
    StringSource source{bytes_of({"SU", 5, "hello"})};
    moxr_context_t *ctx = moxr_open_callback(&source, StringSource::read, StringSource::peek, nullptr, nullptr);
    moxr_dynamic_t value = moxr_read_dynamic(ctx);
    EXPECT_EQ(describe(value), "Shello");
    EXPECT_EQ(source.reads, 4);
    EXPECT_EQ(source.peeks, 0);
    EXPECT_EQ(moxr_close_context(ctx), 8u);
    EXPECT_EQ(source.closes, 0);
    moxr_cleanup_dynamic(&value);

    // A typed counted array of numbers: one run for the whole payload.
    StringSource numbers{bytes_of({"[$l#U", 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3})};
    ctx = moxr_open_callback(&numbers, StringSource::read, StringSource::peek, StringSource::close, nullptr);
    value = moxr_read_dynamic(ctx);
    EXPECT_EQ(describe(value), "[$l# l1,l2,l3]");
    EXPECT_EQ(numbers.reads, 7); // "[", "$", "l", "#", "U", 3, the run
    moxr_close_context(ctx);
    EXPECT_EQ(numbers.closes, 1);
    moxr_cleanup_dynamic(&value);
}

/* ------------------------------------------------------ lookup, index */

struct ReadTree {
    Read read;
    explicit ReadTree(const std::string &bytes) { read_from(read, bytes, Source::memory); }
    moxr_object_t &object() { return read.value.object; }
};

std::string lookup(moxr_object_t &object, const char *key) {
    return describe(moxr_object_lookup(&object, &key));
}

// The index a lookup left in the slot after a heap tree's keys.
const priv_moxr_key_entry_t *key_index(const moxr_object_t &object) {
    return reinterpret_cast<const priv_moxr_key_entry_t *>(object.keys[object.size]);
}

TEST(ReaderLookup, FindsMembersByUnsignedByteOrder) {
    ReadTree tree(bytes_of({"{U", 2, "k2U", 2, "U", 2, "k1U", 1, "U", 2, "k3U", 3, "U", 1, "BU", 4, "U", 1, "b",
                            "U", 5, "U", 1, 0xC3, "U", 6, "U", 3, "k11U", 7, "}"}));
    ASSERT_EQ(tree.read.problem.kind, OK);
    moxr_object_t &object = tree.object();
    EXPECT_EQ(lookup(object, "k2"), "U2");
    EXPECT_EQ(lookup(object, "k1"), "U1");
    EXPECT_EQ(lookup(object, "k3"), "U3");
    EXPECT_EQ(lookup(object, "k11"), "U7");
    EXPECT_EQ(lookup(object, "B"), "U4");
    EXPECT_EQ(lookup(object, "b"), "U5");
    EXPECT_EQ(lookup(object, "\xC3"), "U6");
    EXPECT_EQ(lookup(object, "k4"), "Z");
    EXPECT_EQ(lookup(object, "k"), "Z");
    EXPECT_EQ(lookup(object, ""), "Z");
    EXPECT_EQ(object.sorted_keys, nullptr); // the record is not written
    const priv_moxr_key_entry_t *index = key_index(object);
    ASSERT_NE(index, nullptr);
    const char *expected_order[] = {"B", "b", "k1", "k11", "k2", "k3", "\xC3"};
    for (size_t i = 0; i < object.size; ++i) EXPECT_STREQ(index[i].key, expected_order[i]);
    // An index entry serves as a key too.
    EXPECT_EQ(describe(moxr_object_lookup(&object, &index[2].key)), "U1");
}

// Lookups through copies of an object (a lookup's own result, taken twice)
// share one index, kept with the keys and freed once with the tree: run
// under LeakSanitizer, a copy's index left behind shows as a leak.
TEST(ReaderLookup, ThroughCopiesShareOneIndex) {
    ReadTree tree(bytes_of({"{U", 1, "a{U", 1, "bU", 1, "U", 1, "cU", 2, "}}"}));
    const char *a = "a", *b = "b", *c = "c";
    moxr_dynamic_t first_copy = moxr_object_lookup(&tree.object(), &a);
    moxr_dynamic_t second_copy = moxr_object_lookup(&tree.object(), &a);
    ASSERT_EQ(first_copy.type, MOX_OBJECT);
    EXPECT_EQ(describe(moxr_object_lookup(&first_copy.object, &b)), "U1");
    EXPECT_EQ(describe(moxr_object_lookup(&second_copy.object, &c)), "U2");
    EXPECT_EQ(describe(moxr_object_lookup(&second_copy.object, &b)), "U1");
    ASSERT_NE(key_index(first_copy.object), nullptr);
    EXPECT_EQ(key_index(second_copy.object), key_index(first_copy.object));
}

TEST(ReaderLookup, TypedEmptyAndDuplicateMembers) {
    ReadTree typed(bytes_of({"{$U#U", 2, "U", 1, "x", 42, "U", 1, "y", 0xFF}));
    EXPECT_EQ(lookup(typed.object(), "y"), "U255");
    EXPECT_EQ(lookup(typed.object(), "x"), "U42");

    ReadTree empty("{}");
    EXPECT_EQ(lookup(empty.object(), "x"), "Z");

    ReadTree duplicates(bytes_of({"{U", 1, "aU", 1, "U", 1, "aU", 2, "U", 1, "bS", "U", 1, "c}"}));
    const std::string found = lookup(duplicates.object(), "a");
    EXPECT_TRUE(found == "U1" || found == "U2") << found;
    // A nested member is a shallow copy sharing the tree.
    moxr_dynamic_t text = [&] {
        const char *key = "b";
        return moxr_object_lookup(&duplicates.object(), &key);
    }();
    EXPECT_EQ(describe(text), "Sc");
}

// Null for every pointer: no crash, and what the header promises.
TEST(ReaderNullArguments, EveryFunctionTakesNull) {
    EXPECT_EQ(moxr_open_file(nullptr), nullptr);
    StringSource source{"Z"};
    EXPECT_EQ(moxr_open_callback(&source, nullptr, StringSource::peek, nullptr, nullptr), nullptr);
    EXPECT_EQ(moxr_open_callback(&source, StringSource::read, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(moxr_close_context(nullptr), 0u);
    EXPECT_EQ(moxr_get_problem(nullptr).kind, OK);
    EXPECT_EQ(moxr_read_dynamic(nullptr).type, MOX_NULL);
    moxr_cleanup_dynamic(nullptr);
    moxr_cleanup_array(nullptr);
    moxr_cleanup_object(nullptr);

    // A null bound makes an empty range.
    const uint8_t byte = 'Z';
    for (auto [begin, end] : {std::pair<const uint8_t *, const uint8_t *>{nullptr, nullptr},
                              {nullptr, &byte + 1}, {&byte, nullptr}}) {
        moxr_context_t *empty = moxr_open_memory(begin, end);
        EXPECT_EQ(moxr_read_dynamic(empty).type, MOX_NUM_TYPES);
        EXPECT_EQ(moxr_get_problem(empty).kind, MOX_PROBLEM_NO_VALUE);
        EXPECT_EQ(moxr_close_context(empty), 1u);
    }

    ReadTree tree(bytes_of({"{U", 1, "a[$U#@", 2, "U", 2, "U", 1, 7, 8, "}"}));
    const char *key = "a";
    const char *null_key = nullptr;
    EXPECT_EQ(moxr_object_lookup(nullptr, &key).type, MOX_NULL);
    EXPECT_EQ(moxr_object_lookup(&tree.object(), nullptr).type, MOX_NULL);
    EXPECT_EQ(moxr_object_lookup(&tree.object(), &null_key).type, MOX_NULL);
    moxr_dynamic_t found = moxr_object_lookup(&tree.object(), &key);
    ASSERT_EQ(describe(found), "[$U#@2x1 U7,U8]");
    const size_t position[] = {1, 0};
    EXPECT_EQ(moxr_ndarray_index(&found.array, position), 1u);
    EXPECT_EQ(moxr_ndarray_index(nullptr, position), 0u);
    EXPECT_EQ(moxr_ndarray_index(&found.array, nullptr), 0u);
    moxr_array_t without_dims = found.array;
    without_dims.dims = nullptr; // one dimension: the position is the index
    EXPECT_EQ(moxr_ndarray_index(&without_dims, position), 1u);
}

TEST(ReaderNdIndex, FirstIndexVariesFastest) {
    size_t dims23[] = {2, 3}, dims456[] = {4, 5, 6}, dims1[] = {9};
    moxr_array_t array{};
    array.dims = dims23;
    array.num_dims = 2;
    size_t at12[] = {1, 2};
    EXPECT_EQ(moxr_ndarray_index(&array, at12), 5u);
    array.dims = dims456;
    array.num_dims = 3;
    size_t at345[] = {3, 4, 5};
    EXPECT_EQ(moxr_ndarray_index(&array, at345), 119u);
    array.dims = dims1;
    array.num_dims = 1;
    size_t at7[] = {7};
    EXPECT_EQ(moxr_ndarray_index(&array, at7), 7u);
    array.num_dims = 0;
    EXPECT_EQ(moxr_ndarray_index(&array, nullptr), 0u);
}

TEST(ReaderTypes, LocalTypeSizes) {
    EXPECT_EQ(moxr_local_type_size(MOX_NULL), 0u);
    EXPECT_EQ(moxr_local_type_size(MOX_INT16), 2u);
    EXPECT_EQ(moxr_local_type_size(MOX_FLOAT32), 4u);
    EXPECT_EQ(moxr_local_type_size(MOX_STRING), sizeof(char *));
    EXPECT_EQ(moxr_local_type_size(MOX_MIXED), sizeof(moxr_dynamic_t));
    EXPECT_EQ(moxr_local_type_size(MOX_OBJECT), sizeof(moxr_object_t));
    EXPECT_EQ(moxr_local_type_size(MOX_NUM_TYPES), 0u);
    EXPECT_EQ(moxr_local_type_size((MOX_TYPE)0xFFFFFFFFu), 0u);
}

// Nested trees of every owning kind, released from the root (leaks and
// double frees show under the sanitizers); a looked-up object frees its index.
TEST(ReaderRelease, NestedTreesAfterLookup) {
    Read read;
    read_from(read, bytes_of({"[", "{U", 1, "a", "[$S#U", 2, "U", 1, "x", "U", 1, "y", "U", 1, "b", "{#U", 1, "U",
                              1, "c", "HU", 2, "12", "}", "C", "z", "[$[#U", 1, "$C#U", 1, "q", "]"}),
              Source::memory);
    ASSERT_EQ(read.problem.kind, OK);
    EXPECT_EQ(describe(read.value), "[ { a:[$S# Sx,Sy],b:{# c:H12}},Cz,[$[# [$C# Cq]]]");
    moxr_object_t &object = static_cast<moxr_dynamic_t *>(read.value.array.values)[0].object;
    const char *key = "b";
    EXPECT_EQ(describe(moxr_object_lookup(&object, &key)), "{# c:H12}");
    moxr_object_t &inner = static_cast<moxr_dynamic_t *>(object.values)[1].object;
    key = "c";
    EXPECT_EQ(describe(moxr_object_lookup(&inner, &key)), "H12");
    EXPECT_NE(inner.keys[inner.size], nullptr);
}

/* -------------------------------------------------------- damaged input */

// Every document of the tables, cut at every offset, read from memory and
// from a stream: each read ends where the input does, as truncated (no
// value at all when nothing but zero bytes of padding came), and releases
// cleanly.
TEST(ReaderDamage, EveryPrefixOfEveryDocumentIsTruncated) {
    size_t prefixes = 0;
    for (const std::vector<Case> *cases : {&scalar_cases, &container_cases}) {
        for (const Case &c : *cases) {
            if (c.problem != OK) continue;
            const std::string document = c.bytes.substr(0, c.total);
            for (size_t cut = 0; cut < document.size(); ++cut) {
                const std::string prefix = document.substr(0, cut);
                for (Source source : {Source::memory, Source::stream}) {
                    SCOPED_TRACE(hex(prefix) + " from " + source_name(source));
                    Read read;
                    read_from(read, prefix, source);
                    const bool padding_only = prefix.find_first_not_of('\0') == std::string::npos;
                    EXPECT_EQ(read.problem.kind, padding_only ? MOX_PROBLEM_NO_VALUE : MOX_PROBLEM_TRUNCATED);
                    EXPECT_EQ(read.problem.offset, prefix.size());
                }
                ++prefixes;
            }
        }
    }
    EXPECT_GT(prefixes, 300u);
}

} // namespace
