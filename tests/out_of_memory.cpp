// Reading and re-writing when memory runs out: each allocation of a read,
// of re-writing its tree both ways and of releasing it is failed in turn.
// Every read must end and record OUT_OF_MEMORY; the re-writer must write
// whatever tree is left as a whole document whose counts match; and nothing
// may stay allocated once the tree and the contexts are gone.
//
// The program replaces malloc and its family (heap_meter.cpp, forwarding to
// the C library's), so it is built without the sanitizers, which replace
// them too.
#include "heap_meter.h"
#include "reader_test_util.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Closed runs past the point where they take their own block, objects with
// texts inside them, counted objects, typed numbers and an n-d array.
std::string document() {
    std::string run = "[";
    for (int i = 0; i < 70; ++i) run += bytes_of({"{", "i", 1, "k", "S", "i", 2, "xy", "}"});
    run += "]";
    return bytes_of({"{", "i", 1, "a"}) + run +
           bytes_of({"i", 1, "b", "[$l#i", 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, "i", 1, "c", "[$U#@", 2, "i", 2, "i", 3,
                     1, 2, 3, 4, 5, 6, "i", 1, "d", "{#i", 2, "i", 1, "p", "T", "i", 1, "q", "[Z]", "}"});
}

// Blocks past a pool's chunks: a long text and a long typed run get chunks
// of their own, and 300 short texts fill more than a first chunk.
std::string large_blocks() {
    std::string texts = "[";
    for (int i = 0; i < 300; ++i) texts += bytes_of({"Si", 8, "abcdefgh"});
    return "[" + bytes_of({"SI", 0x13, 0x88}) + std::string(5000, 't') + bytes_of({"[$l#I", 0x07, 0xD0}) +
           std::string(8000, '\x01') + texts + "]]";
}

// The two-element array whose second text is refused when the second
// allocation fails: its tree then holds a null text.
const std::string short_texts = bytes_of({"[Si", 2, "ab]"});

// What one re-writing of the tree into memory gave.
struct Rewritten {
    bool opened;
    std::string bytes;
    MOX_PROBLEM problem;
};

// The output of a re-writing, kept in place while allocations are counted.
struct RewriteInMemory {
    uint8_t output[1 << 16];
    bool opened;
    moxw_close_result_t closed;

    // Writes the tree; the writer's own allocations count too.
    void write(const moxr_dynamic_t &value, uint8_t optimize) {
        moxw_context_t *writer = moxw_open_memory(output, output + sizeof output);
        opened = writer != nullptr;
        moxrw_write_dynamic(writer, value, optimize);
        closed = moxw_close_context_checked(writer);
    }
    Rewritten result() const {
        const size_t kept = closed.written < sizeof output ? closed.written : sizeof output;
        return Rewritten{opened, std::string(reinterpret_cast<const char *>(output), kept), closed.problem.kind};
    }
};

struct Outcome {
    bool failed;          // an allocation was refused during the read or a re-write
    bool failed_in_read;
    MOX_PROBLEM problem;  // the reader's
    Rewritten rewritten[2]; // as read, then optimised
    long long left_over;  // bytes allocated minus bytes freed, after release and closes
};

// Releases a heap tree from its root: through the root's own array or object
// record (moxr_cleanup_array, moxr_cleanup_object) when asked and the root
// is one, else through moxr_cleanup_dynamic. Either must free all of it.
void release_heap_tree(moxr_dynamic_t &root, bool through_own_record) {
    if (through_own_record && root.type == MOX_ARRAY) moxr_cleanup_array(&root.array);
    else if (through_own_record && root.type == MOX_OBJECT) moxr_cleanup_object(&root.object);
    else moxr_cleanup_dynamic(&root);
}

// Reads (into a pool, made within the count, when pooled), re-writes both
// ways and releases, with allocation number `failing` refused (none for -1);
// heap trees of even-numbered runs go through their root's own record.
Outcome run_failing_at(const std::string &bytes, Source source, long failing, bool pooled) {
    static RewriteInMemory as_read, optimised;
    FILE *stream = source == Source::stream ? stream_holding(bytes) : nullptr;
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    heap_meter_start(failing);
    moxr_context_t *ctx = stream ? moxr_open_file(stream) : moxr_open_memory(begin, begin + bytes.size());
    moxr_pool_t *pool = pooled ? moxr_pool_create() : nullptr;
    moxr_dynamic_t value = pooled ? moxr_read_dynamic_pooled(ctx, pool) : moxr_read_dynamic(ctx);
    const MOX_PROBLEM problem = moxr_get_problem(ctx).kind;
    const bool opened = ctx != nullptr;
    moxr_close_context(ctx);
    if (stream && !opened) std::fclose(stream); // a context that was never made did not take it over
    const bool failed_in_read = failing >= 0 && heap_meter_allocations() > failing;
    as_read.write(value, 0);
    optimised.write(value, 1);
    if (pooled) moxr_pool_release(pool);
    else release_heap_tree(value, failing % 2 == 0);
    heap_meter_stop();
    return Outcome{failing >= 0 && heap_meter_allocations() > failing, failed_in_read,
                   opened ? problem : MOX_PROBLEM_OUT_OF_MEMORY, {as_read.result(), optimised.result()},
                   heap_meter_live_bytes()};
}

// Whatever the tree held, each writer that opened wrote one whole document
// that reads back cleanly, and recorded at most that it left values out.
void expect_clean_rewrites(const Outcome &outcome) {
    for (const Rewritten &rewritten : outcome.rewritten) {
        if (!rewritten.opened) continue;
        EXPECT_TRUE(rewritten.problem == MOX_PROBLEM_NONE || rewritten.problem == MOX_PROBLEM_VALUE_LEFT_OUT)
            << mox_problem_message(rewritten.problem);
        if (!outcome.failed_in_read) {
            EXPECT_EQ(rewritten.problem, MOX_PROBLEM_NONE);
        }
        if (outcome.problem == MOX_PROBLEM_OUT_OF_MEMORY && rewritten.bytes.empty()) continue; // nothing was read
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(rewritten.bytes.data());
        moxr_context_t *reader = moxr_open_memory(begin, begin + rewritten.bytes.size());
        moxr_dynamic_t again = moxr_read_dynamic(reader);
        EXPECT_EQ(moxr_get_problem(reader).kind, MOX_PROBLEM_NONE) << hex(rewritten.bytes);
        EXPECT_EQ(moxr_close_context(reader), rewritten.bytes.size()) << hex(rewritten.bytes);
        moxr_cleanup_dynamic(&again);
    }
}

class OutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(OutOfMemory, EveryAllocationOfReadRewriteAndReleaseFailedInTurn) {
    const bool pooled = GetParam();
    for (const std::string &bytes : {document(), short_texts, large_blocks()}) {
        for (Source source : {Source::memory, Source::stream}) {
            // A stream's own buffer was allocated before the read and is
            // freed with it: what a run that nothing fails leaves is the baseline.
            const Outcome clean = run_failing_at(bytes, source, -1, pooled);
            ASSERT_EQ(clean.problem, MOX_PROBLEM_NONE);
            EXPECT_LE(clean.left_over, 0);
            expect_clean_rewrites(clean);
            long failing = 0;
            for (;; ++failing) {
                SCOPED_TRACE(std::string(source_name(source)) + ", " + std::to_string(bytes.size()) +
                             " bytes, allocation " + std::to_string(failing) + " fails");
                const Outcome outcome = run_failing_at(bytes, source, failing, pooled);
                EXPECT_EQ(outcome.left_over, clean.left_over);
                expect_clean_rewrites(outcome);
                if (!outcome.failed) {
                    EXPECT_EQ(outcome.problem, MOX_PROBLEM_NONE);
                    for (int i = 0; i < 2; ++i) EXPECT_EQ(hex(outcome.rewritten[i].bytes), hex(clean.rewritten[i].bytes));
                    break;
                }
                EXPECT_EQ(outcome.problem, outcome.failed_in_read ? MOX_PROBLEM_OUT_OF_MEMORY : MOX_PROBLEM_NONE);
            }
            // The large document takes that many allocations; the short one
            // has its two texts, a block, dimensions and two writers. A
            // pooled read takes its context, source, pool and a chunk (and
            // for the large blocks two chunks more and one per long block),
            // besides the writers'.
            if (pooled) EXPECT_GE(failing, bytes.size() > 10000 ? 14 : 8) << source_name(source);
            else EXPECT_GT(failing, bytes.size() > 100 ? 150 : 5) << source_name(source);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HeapAndPool, OutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Pooled" : "Heap"; });

// Counted arrays and counted objects in turn, 70 levels: past the frames
// the re-writer keeps inline (16), so its walk takes heap blocks of frames
// at 16, 32 and 64 levels, and past the writer's own inline stack of open
// containers (64), which grows to open the 64th. Each level holds its child
// first and a scalar after.
std::string deep_counted_containers() {
    std::string opening, closing;
    for (int level = 0; level < 70; ++level) {
        const bool array = level % 2 == 0;
        opening += array ? bytes_of({"[#i", 2}) : bytes_of({"{#i", 2, "i", 1, "a"});
        closing = (array ? std::string("T") : bytes_of({"i", 1, "bF"})) + closing;
    }
    return opening + "Z" + closing;
}

// 70 arrays typed array, one in the other: an element there can only be an
// array, so one the writer cannot open cannot be replaced by a null.
std::string deep_typed_arrays() {
    std::string nested = "[";
    for (int level = 1; level < 70; ++level) nested += bytes_of({"$[#i", 1});
    return nested + bytes_of({"#i", 1, "Z"});
}

// A typed container whose member container finds no memory for its frame
// holds that member empty, whatever its slot held before: here the slots
// lie where a reset pool's chunk held an earlier read's 0xFF bytes.
TEST(TypedMembersOutOfMemory, EmptyWhateverTheSlotHeld) {
    std::string filler = "[";
    for (int i = 0; i < 64; ++i) filler += bytes_of({"[$U#i", 64}) + std::string(64, '\xFF');
    filler += "]";
    const std::string nested = deep_typed_arrays();
    const auto read_pooled = [](const std::string &bytes, moxr_pool_t *pool, mox_problem_t *problem) {
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
        moxr_context_t *ctx = moxr_open_memory(begin, begin + bytes.size());
        const moxr_dynamic_t value = moxr_read_dynamic_pooled(ctx, pool);
        *problem = moxr_get_problem(ctx);
        moxr_close_context(ctx);
        return value;
    };
    for (long failing = 0;; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        moxr_pool_t *pool = moxr_pool_create();
        ASSERT_NE(pool, nullptr);
        mox_problem_t problem;
        read_pooled(filler, pool, &problem);
        ASSERT_EQ(problem.kind, MOX_PROBLEM_NONE);
        moxr_pool_reset(pool);
        heap_meter_start(failing);
        const moxr_dynamic_t root = read_pooled(nested, pool, &problem);
        heap_meter_stop();
        const bool failed = heap_meter_allocations() > failing;
        // Along the first elements: one element each, down to an empty one.
        size_t levels = 0;
        for (moxr_dynamic_t value = root; value.type == MOX_ARRAY && levels <= 70; ++levels) {
            const size_t size = moxr_size(&value);
            ASSERT_LE(size, 1u) << "level " << levels;
            if (size == 0) break;
            value = moxr_array_at(&value, 0);
        }
        moxr_pool_release(pool);
        if (!failed) {
            EXPECT_EQ(levels, 70u);
            break;
        }
        EXPECT_TRUE(problem.kind == MOX_PROBLEM_OUT_OF_MEMORY || root.type != MOX_ARRAY); // or no context
        EXPECT_LT(levels, 70u);
    }
}

// A cursor walk from a callback source, where every text needs the
// cursor's buffer, with each allocation failed in turn: the walk ends, says
// memory ran out, hands out no text without bytes to point at (one cut to
// nothing points at an empty one), and leaves nothing allocated.
TEST(CursorOutOfMemory, EveryAllocationFailedInTurn) {
    const std::string bytes = bytes_of({"{", "i", 1, "a", "[Si", 3, "xyz", "C", "q", "[$l#i", 2, 0, 0, 0, 1, 0, 0, 0, 2,
                                        "]", "}"});
    long long baseline = 0;
    for (long failing = -1;; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        StringSource strings;
        strings.bytes = bytes;
        heap_meter_start(failing);
        moxr_context_t *ctx =
            moxr_open_callback(&strings, StringSource::read, StringSource::peek, StringSource::close, nullptr);
        size_t events = 0;
        bool texts_point_somewhere = true;
        moxr_event_t event;
        while (moxr_next_event(ctx, &event) && events < 100) {
            ++events;
            if (event.kind == MOXR_EVENT_TEXT || event.kind == MOXR_EVENT_KEY) texts_point_somewhere &= event.data != nullptr;
        }
        const MOX_PROBLEM problem = moxr_get_problem(ctx).kind;
        moxr_close_context(ctx);
        heap_meter_stop();
        const bool failed = failing >= 0 && heap_meter_allocations() > failing;
        EXPECT_TRUE(texts_point_somewhere);
        EXPECT_LT(events, 100u);
        if (failing < 0) baseline = heap_meter_live_bytes();
        EXPECT_EQ(heap_meter_live_bytes(), baseline);
        if (!failed) {
            EXPECT_EQ(problem, MOX_PROBLEM_NO_VALUE);
            EXPECT_EQ(events, 10u); // the object, key, array, text, char, typed array, its numbers, three ends
            if (failing >= 0) break;
            continue;
        }
        EXPECT_TRUE(problem == MOX_PROBLEM_OUT_OF_MEMORY || !ctx) << mox_problem_message(problem);
    }
}

// Arrays without counts, 64 levels, the innermost empty: the one around it
// goes out in one piece, an array of an empty array, and needs no room on
// the writer's stack, nor a frame.
std::string empty_at_64_levels() { return std::string(64, '[') + std::string(64, ']'); }

// The same with two numbers innermost.
std::string numbers_at_64_levels() { return std::string(63, '[') + bytes_of({"[i", 1, "i", 2, "]"}) + std::string(63, ']'); }

// The sizes of the containers nested along the first element of each,
// outermost first.
std::vector<size_t> sizes_along_first_elements(moxr_dynamic_t value) {
    std::vector<size_t> sizes;
    while (value.type == MOX_ARRAY || value.type == MOX_OBJECT) {
        sizes.push_back(moxr_size(&value));
        if (sizes.back() == 0) break;
        if (value.type == MOX_ARRAY) value = moxr_array_at(&value, 0);
        else moxr_object_member_at(&value, 0, nullptr, &value);
    }
    return sizes;
}

// A container whose frame finds no memory, or that the writer cannot open,
// goes out empty: the document stays whole, with its counts, and ends where
// the memory ran out.
TEST(DeepRewriteOutOfMemory, EveryAllocationFailedInTurn) {
    // How deep each document goes when each allocation of its re-write
    // fails, in the order they are made: the writer's context and sink (no
    // document), frames for levels 17 to 32, 33 to 64, the writer's stack
    // for levels 64 on, frames for 65 on (none after them fails).
    const struct {
        std::string bytes;
        size_t depth;
        std::vector<size_t> depth_when_failing;
    } cases[] = {
        {deep_counted_containers(), 70, {0, 0, 17, 33, 64, 65}},
        {deep_typed_arrays(), 70, {0, 0, 17, 33, 64, 65}},
        {empty_at_64_levels(), 64, {0, 0, 17, 33}},
        {numbers_at_64_levels(), 64, {0, 0, 17, 33}},
    };
    for (const auto &[bytes, depth, depth_when_failing] : cases) {
        Read read;
        read_from(read, bytes, Source::memory);
        ASSERT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
        const std::vector<size_t> sizes = sizes_along_first_elements(read.value);
        ASSERT_EQ(sizes.size(), depth);
        static RewriteInMemory rewrite;
        for (uint8_t optimize : {0, 1}) {
            long failing = 0;
            for (bool failed = true; failed; ++failing) {
                SCOPED_TRACE(hex(bytes.substr(0, 8)) + ", optimised " + std::to_string(optimize) + ", allocation " +
                             std::to_string(failing) + " fails");
                heap_meter_start(failing);
                rewrite.write(read.value, optimize);
                heap_meter_stop();
                failed = heap_meter_allocations() > failing;
                EXPECT_EQ(heap_meter_live_bytes(), 0);
                const Rewritten rewritten = rewrite.result();
                if (!rewritten.opened) continue; // the writer's own context
                EXPECT_EQ(rewritten.problem, failed ? MOX_PROBLEM_OUT_OF_MEMORY : MOX_PROBLEM_NONE);
                Read again;
                read_from(again, rewritten.bytes, Source::memory);
                EXPECT_EQ(again.problem.kind, MOX_PROBLEM_NONE) << hex(rewritten.bytes);
                EXPECT_EQ(again.total, rewritten.bytes.size());
                // The levels above the emptied container keep every element;
                // it has none.
                std::vector<size_t> expected = sizes;
                if (failed) {
                    expected.resize(depth_when_failing[failing]);
                    expected.back() = 0;
                }
                EXPECT_EQ(sizes_along_first_elements(again.value), expected) << hex(rewritten.bytes);
            }
            EXPECT_EQ(failing, static_cast<long>(depth_when_failing.size()) + 1);
        }
    }
}

} // namespace
