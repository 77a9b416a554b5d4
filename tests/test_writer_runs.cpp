// The writer's runs from an element source other than a tree: numbers in
// host order at a stride, as a cursor's typed run hands them over. A run
// must leave the bytes, the count and the open container exactly as the
// public writers would, and leave to them what it does not take.
#include "moxw_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A writer into a memory range of the given size.
struct MemoryWriter {
    std::vector<uint8_t> bytes;
    moxw_context_t *ctx;
    explicit MemoryWriter(size_t size = 256) : bytes(size), ctx(moxw_open_memory(bytes.data(), bytes.data() + size)) {}
    // Closes the writer; the bytes written and the first problem.
    std::pair<std::string, MOX_PROBLEM> close() {
        const moxw_close_result_t result = moxw_close_context_checked(ctx);
        const size_t kept = result.written < bytes.size() ? result.written : bytes.size();
        return {std::string(bytes.begin(), bytes.begin() + static_cast<long>(kept)), result.problem.kind};
    }
};

const int16_t numbers[] = {1, -2, 300};

// Every second int16 of this block: a stride wider than the element.
const int16_t interleaved[] = {1, 99, -2, 99, 300, 99};

priv_moxw_host_numbers_t int16_source(const int16_t *values, size_t stride, size_t count) {
    return {reinterpret_cast<const uint8_t *>(values), stride, MOX_INT16, count};
}

struct RunCase {
    const char *name;
    MOX_TYPE container_type; // of the array the run goes into
    size_t container_count;
    MOX_TYPE declared;       // the run's
    bool uint8_first;
    size_t taken;            // elements the run takes
};

// The container opened, the run written from 0, the rest through the public
// writers; against the public writers alone.
TEST(WriterRuns, TakeWhatThePublicWritersWouldAndLeaveTheRest) {
    const RunCase cases[] = {
        {"untyped_stream", MOX_MIXED, 0, MOX_MIXED, false, 3},
        {"untyped_counted", MOX_MIXED, 3, MOX_MIXED, false, 3},
        {"typed_counted", MOX_INT16, 3, MOX_INT16, false, 3},
        {"count_used_up", MOX_MIXED, 2, MOX_MIXED, false, 2},
        {"typed_otherwise", MOX_INT32, 3, MOX_INT16, false, 0},
        {"uint8_first", MOX_MIXED, 0, MOX_MIXED, true, 0},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const size_t stride : {sizeof(int16_t), 2 * sizeof(int16_t)}) {
            const priv_moxw_host_numbers_t source = int16_source(stride == 2 ? numbers : interleaved, stride, 3);
            MemoryWriter run, plain;
            for (MemoryWriter *w : {&run, &plain}) {
                moxw_set_uint8_first(w->ctx, c.uint8_first);
                moxw_begin_array(w->ctx, c.container_type, c.container_count);
            }
            const size_t taken = priv_moxw_write_run(run.ctx, source, c.declared, 0);
            EXPECT_EQ(taken, c.taken);
            for (size_t i = taken; i < 3; ++i) moxw_write_int16(run.ctx, numbers[i]);
            for (const int16_t n : numbers) moxw_write_int16(plain.ctx, n);
            for (MemoryWriter *w : {&run, &plain}) moxw_end(w->ctx);
            EXPECT_EQ(run.close(), plain.close());
        }
    }
}

TEST(WriterRuns, OpenRunWritesTheWholeContainerAsATypedBuffer) {
    MemoryWriter run, buffer;
    const priv_moxw_open_result_t opened =
        priv_moxw_open_run(run.ctx, MOX_ARRAY, 3, int16_source(numbers, sizeof(int16_t), 3), MOX_INT16);
    EXPECT_EQ(opened.state, PRIV_MOXW_WRITTEN);
    EXPECT_EQ(opened.next, 3u);
    EXPECT_EQ(moxw_depth(run.ctx), 0u);
    moxw_write_buffer(buffer.ctx, numbers, MOX_INT16, 3);
    const auto written = run.close();
    EXPECT_EQ(written, buffer.close());
    EXPECT_EQ(written.first, std::string("[$I#i\x03\x00\x01\xFF\xFE\x01\x2C", 12));
}

// Without a buffer to lay bytes out in, nothing is taken or changed: a
// callback sink, and a memory range without room for the next element.
TEST(WriterRuns, TakeNothingWithoutRoom) {
    std::string sunk;
    moxw_context_t *callback = moxw_open_callback(
        &sunk,
        [](const void *data, size_t size, size_t count, void *user) {
            static_cast<std::string *>(user)->append(static_cast<const char *>(data), size * count);
            return count;
        },
        nullptr, nullptr);
    MemoryWriter small(5);
    for (moxw_context_t *ctx : {callback, small.ctx}) {
        moxw_begin_array(ctx, MOX_MIXED, 0);
        EXPECT_EQ(priv_moxw_write_run(ctx, int16_source(numbers, sizeof(int16_t), 3), MOX_MIXED, 0), 0u);
        EXPECT_EQ(priv_moxw_open_run(ctx, MOX_ARRAY, 0, int16_source(numbers, sizeof(int16_t), 3), MOX_MIXED).state,
                  PRIV_MOXW_NOT_OPENED);
        EXPECT_EQ(moxw_depth(ctx), 1u);
    }
    EXPECT_EQ(moxw_close_context(callback), 2u);
    EXPECT_EQ(sunk, "[]");
    EXPECT_EQ(small.close(), std::make_pair(std::string("[]"), MOX_PROBLEM_NONE));
}

} // namespace
