// The deepest documents the reader accepts, read into a tree and walked
// event by event from every source on a thread with a 64 KiB stack: the
// reader keeps its nesting in frames on the heap, not on the call stack.
#include "event_test_util.h"
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace {

constexpr size_t SMALL_STACK = 64 * 1024;

std::string repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Nesting at the cap in each form that nests: arrays, objects, typed
// arrays of arrays, texts whose lengths are containers, dimension lists.
std::vector<std::string> deepest_documents() {
    const int cap = MOXR_MAX_DEPTH;
    return {
        repeat("[", cap) + repeat("]", cap),
        repeat(bytes_of({"{U", 1, "k"}), cap) + "Z" + repeat("}", cap),
        "[" + repeat("$[#U\x01", cap - 1) + "]",
        repeat("[S", cap - 1) + bytes_of({"i", 0}) + repeat("]", cap - 1),
        "[" + repeat("$U#[", cap - 1) + "]" + repeat("\x01", cap - 1),
        repeat("S", 100000) + bytes_of({"U", 1, "x"}),
    };
}

struct Job {
    std::string bytes;
    Source source;
    Read tree;
    std::string walk;
    mox_problem_t walk_problem{};
    size_t walk_total = 0;
};

void *read_both_ways(void *argument) {
    Job &job = *static_cast<Job *>(argument);
    read_from(job.tree, job.bytes, job.source);
    StringSource strings;
    FILE *stream = nullptr;
    moxr_context_t *ctx = open_source(job.bytes, job.source, strings, &stream);
    job.walk = describe_events(ctx);
    job.walk_problem = moxr_get_problem(ctx);
    job.walk_total = moxr_close_context(ctx);
    return nullptr;
}

TEST(SmallStackRead, DeepestDocumentsFromEverySource) {
    for (const std::string &bytes : deepest_documents()) {
        for (Source source : {Source::memory, Source::stream, Source::callback}) {
            SCOPED_TRACE(testing::Message() << source_name(source) << " " << bytes.substr(0, 12));
            Job job{bytes, source, {}, {}, {}, 0};
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            ASSERT_EQ(pthread_attr_setstacksize(&attributes, SMALL_STACK), 0);
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, &attributes, read_both_ways, &job), 0);
            pthread_join(thread, nullptr);
            pthread_attr_destroy(&attributes);
            // Damage-free but for the sizes the shapes hold on purpose.
            EXPECT_TRUE(job.tree.problem.kind == MOX_PROBLEM_NONE || job.tree.problem.kind == MOX_PROBLEM_BAD_SIZE)
                << mox_problem_message(job.tree.problem.kind);
            EXPECT_EQ(job.tree.total, bytes.size());
            EXPECT_EQ(job.walk_total, bytes.size());
            EXPECT_EQ(job.walk_problem.kind, job.tree.problem.kind);
            EXPECT_EQ(job.walk, describe(job.tree.value));
        }
    }
}

// One level more than the cap is refused, not followed.
TEST(SmallStackRead, OneBeyondTheCapIsTooDeep) {
    const std::string bytes = repeat("[", MOXR_MAX_DEPTH + 1) + repeat("]", MOXR_MAX_DEPTH + 1);
    Read tree;
    read_from(tree, bytes, Source::memory);
    EXPECT_EQ(tree.problem.kind, MOX_PROBLEM_TOO_DEEP);
    EXPECT_EQ(tree.problem.offset, (size_t)MOXR_MAX_DEPTH + 1);
}

} // namespace
