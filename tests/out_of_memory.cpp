// Reading when memory runs out: each allocation a read makes is failed in
// turn. Every read must end, record OUT_OF_MEMORY, leave a tree the release
// operations free, and leave nothing allocated once the tree and the
// context are gone.
//
// The program replaces malloc and its family (forwarding to the C
// library's), so it is built without the sanitizers, which replace them too.
#include "reader_test_util.h"

#include <gtest/gtest.h>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {
// While armed, allocation number fail_at (counting from 0) fails, and the
// bytes of the blocks allocated and freed are counted.
bool armed = false;
long allocations = 0;
long fail_at = -1;
long long live_bytes = 0;

bool fails_now() { return armed && allocations++ == fail_at; }

void count_in(void *block) {
    if (armed && block) live_bytes += static_cast<long long>(malloc_usable_size(block));
}

void count_out(void *block) {
    if (armed && block) live_bytes -= static_cast<long long>(malloc_usable_size(block));
}
} // namespace

extern "C" void *malloc(size_t size) noexcept {
    if (fails_now()) return nullptr;
    void *block = __libc_malloc(size);
    count_in(block);
    return block;
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
    if (fails_now()) return nullptr;
    void *block = __libc_calloc(count, size);
    count_in(block);
    return block;
}

extern "C" void *realloc(void *block, size_t size) noexcept {
    if (fails_now()) return nullptr; // the block stays as it was
    count_out(block);
    void *moved = __libc_realloc(block, size);
    count_in(moved ? moved : block);
    return moved;
}

extern "C" void free(void *block) noexcept {
    count_out(block);
    __libc_free(block);
}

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

struct Outcome {
    bool failed;         // an allocation was refused during the read
    MOX_PROBLEM problem;
    long long left_over; // bytes allocated minus bytes freed, after release and close
};

Outcome read_failing_at(const std::string &bytes, Source source, long failing) {
    FILE *stream = source == Source::stream ? stream_holding(bytes) : nullptr;
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    allocations = 0;
    fail_at = failing;
    live_bytes = 0;
    armed = true;
    moxr_context_t *ctx = stream ? moxr_open_file(stream) : moxr_open_memory(begin, begin + bytes.size());
    moxr_dynamic_t value = moxr_read_dynamic(ctx);
    const MOX_PROBLEM problem = moxr_get_problem(ctx).kind;
    const bool opened = ctx != nullptr;
    moxr_close_context(ctx);
    if (stream && !opened) std::fclose(stream); // a context that was never made did not take it over
    moxr_cleanup_dynamic(&value);
    armed = false;
    return Outcome{failing >= 0 && allocations > failing, opened ? problem : MOX_PROBLEM_OUT_OF_MEMORY, live_bytes};
}

TEST(ReaderOutOfMemory, EveryAllocationFailedInTurn) {
    const std::string bytes = document();
    for (Source source : {Source::memory, Source::stream}) {
        // A stream's own buffer was allocated before the read and is freed
        // with it: what a read that nothing fails leaves is the baseline.
        const Outcome clean = read_failing_at(bytes, source, -1);
        ASSERT_EQ(clean.problem, MOX_PROBLEM_NONE);
        EXPECT_LE(clean.left_over, 0);
        long failing = 0;
        for (;; ++failing) {
            SCOPED_TRACE(std::string(source_name(source)) + ", allocation " + std::to_string(failing) + " fails");
            const Outcome outcome = read_failing_at(bytes, source, failing);
            EXPECT_EQ(outcome.left_over, clean.left_over);
            if (!outcome.failed) {
                EXPECT_EQ(outcome.problem, MOX_PROBLEM_NONE);
                break;
            }
            EXPECT_EQ(outcome.problem, MOX_PROBLEM_OUT_OF_MEMORY);
        }
        EXPECT_GT(failing, 150) << source_name(source); // the document takes that many allocations
    }
}

} // namespace
