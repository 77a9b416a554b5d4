// The re-write from events against the tree re-writer: the same bytes, the
// same problems, on the edge shapes and their damage, on the sample
// documents, and through each public entry (contexts, memory, streams).
#include "rewrite_paths.h"

#include <cstdio>
#include <unistd.h>

namespace {

TEST(RewriteEvents, AgreesWithTheTreeOnEdgeShapesAndTheirDamage) {
    for (const auto &[name, document] : rewrite_edge_shapes()) expect_paths_agree_on_damage(document, name);
}

TEST(RewriteEvents, AgreesWithTheTreeOnSampleDocuments) {
    const auto documents = rewrite_sample_documents();
    EXPECT_GE(documents.size(), 6u);
    for (const auto &[name, document] : documents) expect_paths_agree_on_damage(document, name);
}

// The values of the tests' documents read back from what the events path
// wrote: the optimised output is a document of its own, read cleanly.
TEST(RewriteEvents, OptimisedOutputReadsCleanly) {
    for (const auto &[name, document] : rewrite_sample_documents()) {
        const PathOutcome once = rewrite_through_events(document, 1);
        ASSERT_EQ(once.read.kind, MOX_PROBLEM_NONE) << name;
        const PathOutcome twice = rewrite_through_events(once.written.bytes, 1);
        EXPECT_EQ(twice.read.kind, MOX_PROBLEM_NONE) << name;
        EXPECT_EQ(hex(twice.written.bytes), hex(once.written.bytes)) << name << ": optimising twice changes nothing";
    }
}

// Two contexts on a stream of documents, each left after the value: the
// second document is re-written by a second call.
TEST(RewriteEvents, ContextsAreLeftAfterTheValue) {
    const std::string first = bytes_of({"[#U", 3, "U", 1, "NZ"}), second = bytes_of({"{U", 1, "a[i", 1, "i", 2, "]}"});
    const std::string both = first + second;
    moxr_context_t *survey = moxr_open_memory(begin_of(both), begin_of(both) + both.size());
    moxr_context_t *source = moxr_open_memory(begin_of(both), begin_of(both) + both.size());
    std::vector<Written> written;
    for (int i = 0; i < 2; ++i)
        written.push_back(write_with([&](moxw_context_t *w) {
            EXPECT_EQ(moxrw_write_events(w, survey, source, 1).kind, MOX_PROBLEM_NONE);
        }));
    EXPECT_EQ(moxr_close_context(survey), both.size());
    EXPECT_EQ(moxr_close_context(source), both.size());
    EXPECT_EQ(hex(written[0].bytes), hex(rewrite_through_tree(first, 1).written.bytes));
    EXPECT_EQ(hex(written[1].bytes), hex(rewrite_through_tree(second, 1).written.bytes));
}

// A regular file is mapped from the stream's position; a pipe is read
// whole first. Both give what the memory range gives.
TEST(RewriteEvents, StreamsGiveWhatMemoryGives) {
    const std::string document = bytes_of({"[#U", 4, "NSU", 2, "abi", 5, "[$U#U", 2, 7, 8});
    const PathOutcome expected = rewrite_through_events(document, 1);
    ASSERT_EQ(expected.read.kind, MOX_PROBLEM_NONE);

    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string before = "junk";
    std::fwrite((before + document).data(), 1, before.size() + document.size(), file);
    std::fseek(file, static_cast<long>(before.size()), SEEK_SET);
    mox_problem_t read = {};
    const Written from_file = write_with([&](moxw_context_t *w) { read = moxrw_write_file(w, file, 1); });
    std::fclose(file);
    EXPECT_EQ(read.kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(hex(from_file.bytes), hex(expected.written.bytes));

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], document.data(), document.size() - 1), static_cast<ssize_t>(document.size() - 1));
    close(ends[1]);
    FILE *pipe_in = fdopen(ends[0], "rb");
    const Written from_pipe = write_with([&](moxw_context_t *w) { read = moxrw_write_file(w, pipe_in, 1); });
    std::fclose(pipe_in);
    const PathOutcome cut = rewrite_through_tree(document.substr(0, document.size() - 1), 1);
    EXPECT_EQ(read.kind, MOX_PROBLEM_TRUNCATED);
    EXPECT_EQ(read.offset, cut.read.offset);
    EXPECT_EQ(hex(from_pipe.bytes), hex(cut.written.bytes));
}

TEST(RewriteEvents, NullArgumentsDoNothing) {
    const std::string document = "Z";
    moxr_context_t *reader = moxr_open_memory(begin_of(document), begin_of(document) + 1);
    EXPECT_EQ(moxrw_write_events(nullptr, reader, reader, 0).kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(moxrw_write_memory(nullptr, begin_of(document), begin_of(document) + 1, 0).kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(moxrw_write_file(nullptr, stdin, 0).kind, MOX_PROBLEM_NONE);
    const Written none = write_with([&](moxw_context_t *w) {
        EXPECT_EQ(moxrw_write_events(w, nullptr, reader, 0).kind, MOX_PROBLEM_NONE);
        EXPECT_EQ(moxrw_write_events(w, reader, nullptr, 0).kind, MOX_PROBLEM_NONE);
    });
    EXPECT_EQ(none.bytes, "");
    EXPECT_EQ(moxr_close_context(reader), 0u); // nothing was read
    // A null input is an empty one: the tree of no value, left out.
    const Written empty = write_with([&](moxw_context_t *w) {
        EXPECT_EQ(moxrw_write_file(w, nullptr, 1).kind, MOX_PROBLEM_NO_VALUE);
    });
    EXPECT_EQ(empty.problem.kind, MOX_PROBLEM_VALUE_LEFT_OUT);
}

} // namespace
