// The cursor: event sequences of documents, and the same value, problem,
// offset and bytes consumed as the tree reader from every source.
#include "event_test_util.h"
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Walks and tree reads agree from every source: the value, the problem with
// its offset, and the bytes consumed. With into_blocks, the walks convert
// typed runs into blocks of their own (none written past); gives the
// elements that came in place, over every source.
size_t expect_same_as_tree(const std::string &bytes, bool into_blocks = false) {
    size_t in_place = 0;
    for (Source source : {Source::memory, Source::stream, Source::callback}) {
        SCOPED_TRACE(source_name(source));
        Read tree;
        read_from(tree, bytes, source);
        StringSource strings;
        FILE *stream = nullptr;
        moxr_context_t *ctx = open_source(bytes, source, strings, &stream);
        NumberBlocks blocks;
        const std::string events = describe_events(ctx, nullptr, into_blocks ? &blocks : nullptr);
        const mox_problem_t problem = moxr_get_problem(ctx);
        const size_t total = moxr_close_context(ctx);
        EXPECT_EQ(events, describe(tree.value));
        EXPECT_EQ(problem.kind, tree.problem.kind);
        EXPECT_EQ(problem.offset, tree.problem.offset);
        EXPECT_EQ(total, tree.total);
        for (const auto &block : blocks.blocks) EXPECT_EQ(block.back(), 0) << "written past a block";
        in_place += blocks.in_place;
    }
    return in_place;
}

struct EventCase {
    std::string bytes;
    std::string events; // one line per event: kind, type, depth, count, length, more
};

TEST(Cursor, EventsOfEachForm) {
    const EventCase cases[] = {
        {bytes_of({"Z"}), "1 t1 d0\n"},
        {bytes_of({"U", 200}), "1 t9 d0\n"},
        {bytes_of({"SU", 3, "abc"}), "2 t6 d0 c3 l3 m0\n"},
        {bytes_of({"Ca"}), "2 t5 d0 c1 l1 m0\n"},
        {bytes_of({"[Ti", 1, "]"}), "4 t0 d0 c0\n1 t3 d1\n1 t8 d1\n6 t0 d0\n"},
        {bytes_of({"{#U", 1, "U", 1, "kZ"}), "5 t0 d0 c1\n3 t6 d1 c1 l1 m0\n1 t1 d1\n6 t0 d0\n"},
        {bytes_of({"[$I#U", 2, 0, 1, 255, 255}), "4 t10 d0 c2\n7 t10 d1 c2\n6 t0 d0\n"},
        {bytes_of({"[$Z#U", 5}), "4 t1 d0 c5\n8 t1 d1 c5\n6 t0 d0\n"},
        {bytes_of({"[$U#@", 2, "U", 2, "U", 1, 7, 8}), "4 t9 d0 c2\n7 t9 d1 c2\n6 t0 d0\n"},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(c.bytes.data());
        moxr_context_t *ctx = moxr_open_memory(begin, begin + c.bytes.size());
        std::string events;
        describe_events(ctx, &events);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_NONE);
        EXPECT_EQ(moxr_close_context(ctx), c.bytes.size());
    }
}

// Documents of every marker and container form, and damage at each kind of
// place: the walk renders as the tree, with the tree's problem and offset.
TEST(Cursor, WalksAsTheTreeReads) {
    const std::string documents[] = {
        bytes_of({"Z"}), bytes_of({"N"}), bytes_of({"T"}), bytes_of({"F"}), bytes_of({"i", 0xFF}),
        bytes_of({"U", 0xFF}), bytes_of({"I", 0x80, 0}), bytes_of({"l", 0xFF, 0xFF, 0xFF, 0xFE}),
        bytes_of({"L", 0, 0, 0, 1, 0, 0, 0, 0}), bytes_of({"d", 0x3F, 0xC0, 0, 0}),
        bytes_of({"D", 0x40, 9, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), bytes_of({"Ca"}), bytes_of({"SU", 3, "abc"}),
        bytes_of({"HU", 5, "1.5e3"}), bytes_of({"HU", 2, "1A"}), bytes_of({"C", 0xC3}), bytes_of({"", 0, 0, "i", 5}),
        bytes_of({"x"}), bytes_of({"]"}), bytes_of({"S[U", 1, "]U", 0}), bytes_of({"SSU", 1, "x"}),
        bytes_of({"SSSHU", 1, "x"}), bytes_of({"SD", 0x40, 8, 0, 0, 0, 0, 0, 0}), bytes_of({"Si", 0xFF}),
        bytes_of({"[]"}), bytes_of({"[U", 1, "U", 2, "]"}), bytes_of({"[#U", 3, "U", 1, "U", 2, "U", 3}),
        bytes_of({"[$I#U", 2, 0, 1, 0xFF, 0xFF}), bytes_of({"[$C#U", 2, "ab"}), bytes_of({"[$S#U", 2, "U", 1, "aU", 0}),
        bytes_of({"[$U#@", 2, "U", 2, "U", 3, 1, 2, 3, 4, 5, 6}),
        bytes_of({"[$U#[i", 2, "i", 3, "]", 1, 2, 3, 4, 5, 6}),
        bytes_of({"[$U#[$U#U", 2, 2, 3, 1, 2, 3, 4, 5, 6}), bytes_of({"[$U#@", 0, 9}),
        bytes_of({"[$U#[i", 2, "[]i", 3, "]", 1}), bytes_of({"[$U#[", "i", 0, "]", "]"}),
        bytes_of({"[#U", 0, "]"}), bytes_of({"[#[U", 1, "]]"}), bytes_of({"{#@U", 1, "x}"}),
        bytes_of({"[$[#U", 2, "#U", 1, "Z#U", 0}), bytes_of({"{U", 1, "aU", 7, "U", 1, "bZ}"}),
        bytes_of({"{$U#U", 1, "U", 1, "x", 42}), bytes_of({"{$UU", 1, "a", 1, "U", 1, "b", 2, "}"}), bytes_of({"{N", "Z}"}), bytes_of({"[$Z#U", 3}), bytes_of({"[$T]"}),
        bytes_of({"[$T"}), bytes_of({"[$T#L", 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes_of({"[$x#U", 1, 0}), bytes_of({"[$"}), bytes_of({"[#"}), bytes_of({"[#S"}), bytes_of({"[#[$U#U", 1}),
        bytes_of({"[$U#@", 2, "L", 0x7F, 0, 0, 0, 0, 0, 0, 0, "L", 0x7F, 0, 0, 0, 0, 0, 0, 0}),
        bytes_of({"[$U#[i", 0xFF, "]"}), bytes_of({"[$d#U", 3, 0x3F, 0xC0, 0, 0, 0x3F}),
        bytes_of({"SU", 5, "ab"}), bytes_of({"[U", 1}), bytes_of({"{U", 1, "a"}), bytes_of({"{U", 1}),
        bytes_of({"[S[[[", "U", 1, "x"}), bytes_of({"{#{U", 1, "aU", 1, "}", "U", 1, "kT}"}),
        bytes_of({"[$[]"}), bytes_of({"[$[#U", 2, "]]"}), bytes_of({"", 0, 0}), std::string(),
    };
    for (const std::string &bytes : documents) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        expect_same_as_tree(bytes);
    }
}

// Runs longer than the buffer come in chunks, texts longer than it from a
// stream in pieces; both read back whole.
TEST(Cursor, LongRunsAndTextsComeInPieces) {
    const size_t elements = MOXR_CURSOR_BUFFER / 4 * 2 + 3;
    std::string run = bytes_of({"[$l#l", 0, int(elements >> 16) & 0xFF, int(elements >> 8) & 0xFF, int(elements) & 0xFF});
    for (size_t i = 0; i < elements; ++i) run += bytes_of({0, 0, int(i >> 8) & 0xFF, int(i) & 0xFF});
    expect_same_as_tree(run);
    expect_same_as_tree(run.substr(0, run.size() - 5)); // cut inside the last chunk
    const size_t length = MOXR_CURSOR_BUFFER * 2 + 10;
    std::string text = bytes_of({"Hl", 0, int(length >> 16) & 0xFF, int(length >> 8) & 0xFF, int(length) & 0xFF}) +
                       std::string(length, '7');
    expect_same_as_tree(text);
    expect_same_as_tree(text.substr(0, text.size() - 1));
    text[text.size() - 3] = 'x'; // no JSON number: found in the last piece
    expect_same_as_tree(text);

    StringSource strings;
    FILE *stream = nullptr;
    moxr_context_t *ctx = open_source(text, Source::stream, strings, &stream);
    moxr_event_t e;
    int pieces = 0;
    while (moxr_next_event(ctx, &e)) {
        ++pieces;
        EXPECT_EQ(e.length, length);
        EXPECT_EQ(e.more, pieces < 3);
    }
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_BAD_TEXT);
    EXPECT_EQ(moxr_get_problem(ctx).offset, 6u); // where the text begins, after its length
    moxr_close_context(ctx);
}

// Typed runs converted into the caller's blocks: the same value, problem,
// offset and bytes consumed as the tree read from every source, each chunk
// in a block at its elements' place and none past the block's end, with
// runs longer than the block, cut short, n-d, and of single bytes.
TEST(Cursor, RunsConvertedIntoTheCallersBlock) {
    const size_t elements = MOXR_CURSOR_BUFFER / 4 * 2 + 3; // odd: the block holds one fewer
    std::string run = bytes_of({"[$l#l", 0, int(elements >> 16) & 0xFF, int(elements >> 8) & 0xFF, int(elements) & 0xFF});
    for (size_t i = 0; i < elements; ++i) run += bytes_of({0, 1, int(i >> 8) & 0xFF, int(i) & 0xFF});
    std::string wide = bytes_of({"[$D#I", 0x40, 0});
    for (int i = 0; i < 0x4000; ++i) wide += bytes_of({0x40, i & 0xFF, 0, 0, 0, 0, 0, 0});
    std::string bytes_run = bytes_of({"[$U#I", 0x80, 0}) + std::string(0x8000, 'b');
    const std::string documents[] = {
        run,
        run.substr(0, run.size() - 5),                               // cut inside the last element
        bytes_of({"[[$i#U", 3, 1, 2, 3, "[$I#U", 2, 0, 1, 0, 2, "]"}), // small runs, after the first
        bytes_of({"[$l#[$U#U", 2, 2, 3}) + std::string(24, '\x01'),  // n-d
        bytes_of({"{U", 1, "a"}) + wide + "}",
        bytes_run,
    };
    for (const std::string &bytes : documents) {
        const size_t in_place = expect_same_as_tree(bytes, true);
        if (&bytes == &documents[0] || &bytes == &documents[4]) {
            EXPECT_GE(in_place, size_t(3 * 0x2000)) << "the run after its first chunk comes in place";
        }
    }
}

// A target is taken only right after the BEGIN_ARRAY of a counted run of
// numbers that goes on; a null one ends the last.
TEST(Cursor, NumbersTargetRefusedElsewhere) {
    unsigned char block[64];
    const std::string long_run = bytes_of({"[$l#l", 0, 0, 0x80, 0}) + std::string(0x8000 * 4, '\x02'); // two chunks
    struct Case {
        std::string bytes;
        int events_before; // handed out before the call
        bool taken;
    } cases[] = {
        {long_run, 0, false},                             // nothing handed out yet
        {long_run, 1, true},                              // its BEGIN
        {long_run, 2, false},                             // a chunk
        {bytes_of({"[U", 1, "]"}), 1, false},             // untyped
        {bytes_of({"[$S#U", 1, "U", 1, "a"}), 1, false},  // texts
        {bytes_of({"[$l#U", 1, 0, 0, 0, 1}), 1, false},   // one element: decoded with its BEGIN
        {bytes_of({"U", 5}), 1, false},                   // a scalar
    };
    for (const Case &c : cases) {
        moxr_context_t *ctx = moxr_open_memory(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                               reinterpret_cast<const uint8_t *>(c.bytes.data()) + c.bytes.size());
        moxr_event_t e;
        for (int i = 0; i < c.events_before; ++i) ASSERT_TRUE(moxr_next_event(ctx, &e));
        EXPECT_EQ(moxr_set_numbers_target(ctx, block, sizeof block), c.taken) << c.events_before;
        if (c.taken) { // ended by a null target: nothing more lands in the block
            EXPECT_FALSE(moxr_set_numbers_target(ctx, nullptr, 0));
            while (moxr_next_event(ctx, &e)) {
                const bool in_block = e.data >= block && e.data < block + sizeof block;
                EXPECT_FALSE(e.kind == MOXR_EVENT_NUMBERS && in_block);
            }
        }
        moxr_close_context(ctx);
    }
    EXPECT_FALSE(moxr_set_numbers_target(nullptr, block, sizeof block));
}

// Untyped arrays of numbers long enough to be taken in a run, longer than
// the queue, counted or not, of every number type and with other values,
// padding, damage and the input's end inside: each reads as the tree does.
TEST(Cursor, LongUntypedArraysOfNumbers) {
    std::string numbers;
    for (int i = 0; i < 90; ++i) {
        switch (i % 8) {
        case 0: numbers += bytes_of({"i", 0x80 | i}); break;
        case 1: numbers += bytes_of({"U", 200 + i % 50}); break;
        case 2: numbers += bytes_of({"I", 0xFF, i}); break;
        case 3: numbers += bytes_of({"l", 0x80, 0, 1, i}); break;
        case 4: numbers += bytes_of({"L", 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, i}); break;
        case 5: numbers += bytes_of({"d", 0xC0, 0x49, 0x0F, i}); break;
        case 6: numbers += bytes_of({"D", 0x40, 9, 0x21, 0xFB, 0x54, 0x44, 0x2D, i}); break;
        default: numbers += i % 3 ? bytes_of({"T"}) : bytes_of({"SU", 1, "s"}); break;
        }
    }
    const std::string tail = bytes_of({"U", 1, "U", 2, "U", 3, "U", 4, "U", 5});
    const std::string documents[] = {
        "[" + numbers + "]",
        bytes_of({"[#U", 90}) + numbers,
        bytes_of({"[#U", 6}) + tail + "U" + char(6) + bytes_of({"U", 7}), // the count ends the run
        "[" + tail + std::string(3, '\0') + tail + "[" + tail + "]]", // padding, then a container
        "[" + tail + "x" + tail + "]",                                  // a byte that is no marker
        "[" + tail + "D" + std::string(3, '\x40'),                      // cut inside a number
        "[" + tail + "U",                                               // cut after a marker
        "[[" + tail + tail + "]" + numbers + "]",
    };
    for (const std::string &bytes : documents) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        expect_same_as_tree(bytes);
    }
}

// Texts, chars and byte runs shown in a stream's buffer stay intact while
// later events of the same value refill it: a document many buffers long.
TEST(Cursor, TextsFromAStreamOutlastItsBuffer) {
    std::string document = "[";
    for (int i = 0; i < 3000; ++i) {
        const std::string digits = std::to_string(1000000 + i);
        document += bytes_of({"SU", int(digits.size())}) + digits + "C" + char('a' + i % 26) +
                    bytes_of({"[$U#U", 2, i & 0xFF, (i >> 8) & 0xFF});
    }
    document += "]";
    ASSERT_GT(document.size(), 4 * size_t(BUFSIZ));
    expect_same_as_tree(document);
}

TEST(Cursor, ValuesBackToBackThenTheCleanEnd) {
    const std::string bytes = bytes_of({"U", 1, "[U", 2, "]", 0, "U", 3});
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + bytes.size());
    EXPECT_EQ(describe_events(ctx), "U1");
    EXPECT_EQ(describe_events(ctx), "[ U2]");
    EXPECT_EQ(describe_events(ctx), "U3");
    moxr_event_t e;
    EXPECT_FALSE(moxr_next_event(ctx, &e));
    EXPECT_EQ(e.kind, MOXR_EVENT_NONE);
    EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_NO_VALUE);
    EXPECT_EQ(moxr_close_context(ctx), bytes.size() + 1);
    EXPECT_FALSE(moxr_next_event(nullptr, &e));
    moxr_skip(nullptr);
}

TEST(Cursor, SkipLeavesTheRestOfAContainerOrTheNextValue) {
    const std::string bytes = bytes_of({"[{U", 1, "a[U", 1, "]}U", 2, "]SU", 1, "z"});
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + bytes.size());
    moxr_event_t e;
    ASSERT_TRUE(moxr_next_event(ctx, &e)); // [
    ASSERT_TRUE(moxr_next_event(ctx, &e)); // {
    moxr_skip(ctx);                        // the rest of the object
    ASSERT_TRUE(moxr_next_event(ctx, &e));
    EXPECT_EQ(e.kind, MOXR_EVENT_SCALAR);
    EXPECT_EQ(e.value.int_value, 2);
    moxr_skip(ctx); // the rest of the array
    moxr_skip(ctx); // the whole string
    EXPECT_FALSE(moxr_next_event(ctx, &e));
    EXPECT_EQ(moxr_close_context(ctx), bytes.size() + 1);
}

// A tree read refuses to start inside a walk, which goes on undisturbed.
TEST(Cursor, TreeReadInsideAWalkReadsNothing) {
    const std::string bytes = bytes_of({"[U", 1, "]"});
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + bytes.size());
    moxr_event_t e;
    ASSERT_TRUE(moxr_next_event(ctx, &e));
    EXPECT_EQ(moxr_read_dynamic(ctx).type, MOX_NUM_TYPES);
    ASSERT_TRUE(moxr_next_event(ctx, &e));
    EXPECT_EQ(e.kind, MOXR_EVENT_SCALAR);
    EXPECT_EQ(e.value.int_value, 1);
    ASSERT_TRUE(moxr_next_event(ctx, &e));
    EXPECT_EQ(e.kind, MOXR_EVENT_END);
    EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_NONE);
    moxr_close_context(ctx);
}

// Every seed of the reader's fuzz target (without its allocation byte).
TEST(Cursor, FuzzSeedsWalkAsTheTreeReads) {
    const std::filesystem::path seeds = std::filesystem::path(MOX_SOURCE_DIR) / "fuzz/corpus/reader";
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        expect_same_as_tree(bytes.substr(1));
        ++files;
    }
    EXPECT_GT(files, 10);
}

} // namespace
