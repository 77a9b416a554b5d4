// Pooled reads: the same tree, problems and byte counts as a read into the
// heap, from every kind of source, for documents whose blocks grow in place,
// move, or take chunks of their own; several trees in one pool stay intact;
// a reset pool serves the next reads; lookups on pooled trees; a missing
// pool.
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::string repeated(const std::string &unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Each named for the path it takes through the pool.
struct Document {
    const char *name;
    std::string bytes;
};

std::vector<Document> documents() {
    const std::string member = bytes_of({"i", 1, "k", "SU", 2, "xy"});
    return {
        {"every scalar type", bytes_of({"[ZNTFCa", "SU", 3, "abc", "HU", 3, "1.5", "i", 0xFF, "U", 200, "I", 1, 2, "l",
                                        0, 0, 1, 0, "L", 0, 0, 0, 0, 0, 0, 0, 9, "d", 0x3F, 0xC0, 0, 0, "D", 0x40, 0x09,
                                        0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, "]"})},
        {"text holding a zero byte", bytes_of({"SU", 3, "a", 0, "b"})},
        // 200 elements, 64 gathered and then a block that doubles: in place
        // while nothing else is cut, moved once texts are cut between.
        {"long run of integers", "[" + repeated(bytes_of({"U", 7}), 200) + "]"},
        {"long run of texts", "[" + repeated(bytes_of({"SU", 2, "ab"}), 200) + "]"},
        {"long object", "{" + repeated(member, 150) + "}"},
        {"counted object", bytes_of({"{#U", 100}) + repeated(member, 100)},
        {"counted mixed run", bytes_of({"[#U", 100}) + repeated(bytes_of({"[U", 1, "]"}), 100)},
        {"text with a chunk of its own", bytes_of({"SI", 0x27, 0x10}) + std::string(10000, 'x')},
        {"typed run with a chunk of its own", bytes_of({"[$I#I", 0x0F, 0xA0}) + std::string(8000, '\x02')},
        {"n-d array", bytes_of({"[$U#[$U#U", 2, 2, 3, 1, 2, 3, 4, 5, 6})},
        {"nested objects", bytes_of({"{U", 1, "a{U", 1, "b[$S#U", 2, "U", 1, "x", "U", 1, "y", "}U", 1, "c{}}"})},
        // Damage: the tree read up to it is the same too.
        {"truncated inside a run", "[" + repeated(bytes_of({"SU", 2, "ab"}), 70) + "SU"},
        {"bad marker", bytes_of({"[U", 1, "?]"})},
        {"bad size", bytes_of({"[$U#[$U#U", 2, 0xFF, 0xFF, 1})},
    };
}

// One read, pooled or not: the description of the tree, the problem and
// the bytes consumed.
struct Result {
    std::string tree;
    mox_problem_t problem;
    size_t consumed;
};

Result read_once(const std::string &bytes, Source source, moxr_pool_t *pool) {
    StringSource strings;
    FILE *stream = nullptr;
    moxr_context_t *ctx = open_source(bytes, source, strings, &stream);
    moxr_dynamic_t value = pool ? moxr_read_dynamic_pooled(ctx, pool) : moxr_read_dynamic(ctx);
    Result result{describe(value), moxr_get_problem(ctx), 0};
    result.consumed = moxr_close_context(ctx);
    if (!pool) moxr_cleanup_dynamic(&value);
    return result;
}

TEST(ReaderPool, ReadsTheSameTreeAsTheHeapRead) {
    for (const Document &document : documents()) {
        for (Source source : {Source::memory, Source::stream, Source::callback}) {
            SCOPED_TRACE(std::string(document.name) + " from " + source_name(source));
            moxr_pool_t *pool = moxr_pool_create();
            ASSERT_NE(pool, nullptr);
            const Result heap = read_once(document.bytes, source, nullptr);
            const Result pooled = read_once(document.bytes, source, pool);
            EXPECT_EQ(pooled.tree, heap.tree);
            EXPECT_EQ(pooled.problem.kind, heap.problem.kind);
            EXPECT_EQ(pooled.problem.offset, heap.problem.offset);
            EXPECT_EQ(pooled.consumed, heap.consumed);
            moxr_pool_release(pool);
        }
    }
}

// Every document read from one stream into one pool: a later read must not
// grow, move or overwrite a block of an earlier tree, whose descriptions
// are taken only after the last read.
TEST(ReaderPool, KeepsEveryTreeOfOneStreamIntact) {
    std::string stream;
    std::vector<std::string> expected;
    for (const Document &document : documents()) {
        if (document.name == std::string("truncated inside a run")) continue; // no value after it
        if (document.name == std::string("bad marker") || document.name == std::string("bad size")) continue;
        stream += document.bytes;
        expected.push_back(read_once(document.bytes, Source::memory, nullptr).tree);
    }
    moxr_pool_t *pool = moxr_pool_create();
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(stream.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + stream.size());
    std::vector<moxr_dynamic_t> trees;
    for (size_t i = 0; i < expected.size(); ++i) trees.push_back(moxr_read_dynamic_pooled(ctx, pool));
    EXPECT_EQ(moxr_read_dynamic_pooled(ctx, pool).type, MOX_NUM_TYPES);
    EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_NO_VALUE);
    moxr_close_context(ctx);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(describe(trees[i]), expected[i]) << i;
    moxr_pool_release(pool);
}

// Lookups build their index in the pool (the sanitizers' leak check sees
// one taken from the heap), through any copy of the object, in objects read
// before and after others in the same pool, and the values found are the
// members' own.
TEST(ReaderPool, LooksUpMembersOfPooledObjects) {
    std::string object = "{";
    for (int i = 0; i < 100; ++i) object += bytes_of({"U", 3, "k", '0' + i / 10, '0' + i % 10, "U", i});
    object += "}";
    const std::string stream = object + bytes_of({"{#U", 2, "U", 1, "a", "SU", 1, "x", "U", 1, "b", "{U", 1, "c", "T}"});
    moxr_pool_t *pool = moxr_pool_create();
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(stream.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + stream.size());
    moxr_dynamic_t first = moxr_read_dynamic_pooled(ctx, pool);
    const char *k42 = "k42";
    EXPECT_EQ(describe(moxr_object_lookup(&first.object, &k42)), "U42"); // index built before the next read
    moxr_dynamic_t second = moxr_read_dynamic_pooled(ctx, pool);
    moxr_close_context(ctx);
    for (int i = 99; i >= 0; --i) {
        moxr_object_t copy = first.object;
        const std::string key = std::string("k") + char('0' + i / 10) + char('0' + i % 10);
        const char *text = key.c_str();
        EXPECT_EQ(describe(moxr_object_lookup(&copy, &text)), "U" + std::to_string(i));
    }
    const char *a = "a", *b = "b", *c = "c", *absent = "k100";
    EXPECT_EQ(describe(moxr_object_lookup(&second.object, &a)), "Sx");
    moxr_dynamic_t inner = moxr_object_lookup(&second.object, &b);
    EXPECT_EQ(describe(moxr_object_lookup(&inner.object, &c)), "T");
    EXPECT_EQ(moxr_object_lookup(&first.object, &absent).type, MOX_NULL);
    moxr_pool_release(pool);
}

// A reset pool cuts the next trees from the chunks it kept: every document
// in turn, twice over, each read after a reset, is still the heap read's.
TEST(ReaderPool, ReadsIntoAResetPoolAsIntoANewOne) {
    moxr_pool_t *pool = moxr_pool_create();
    for (int pass = 0; pass < 2; ++pass) {
        for (const Document &document : documents()) {
            SCOPED_TRACE(std::string(document.name) + ", pass " + std::to_string(pass));
            EXPECT_EQ(read_once(document.bytes, Source::memory, pool).tree,
                      read_once(document.bytes, Source::memory, nullptr).tree);
            moxr_pool_reset(pool);
        }
    }
    moxr_pool_reset(nullptr);
    moxr_pool_release(pool);
}

TEST(ReaderPool, WithoutAPoolTheReadFailsAsOutOfMemory) {
    const std::string bytes = bytes_of({"[U", 1, "]"});
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *ctx = moxr_open_memory(begin, begin + bytes.size());
    EXPECT_EQ(moxr_read_dynamic_pooled(ctx, nullptr).type, MOX_NUM_TYPES);
    EXPECT_EQ(moxr_get_problem(ctx).kind, MOX_PROBLEM_OUT_OF_MEMORY);
    moxr_pool_t *pool = moxr_pool_create();
    EXPECT_EQ(moxr_read_dynamic_pooled(ctx, pool).type, MOX_NUM_TYPES); // the context stays halted
    EXPECT_EQ(moxr_close_context(ctx), 0u);
    EXPECT_EQ(moxr_read_dynamic_pooled(nullptr, pool).type, MOX_NULL);
    moxr_pool_release(pool);
    moxr_pool_release(nullptr);
}

} // namespace
