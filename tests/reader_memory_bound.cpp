// The heap a read takes stays within MOXR_MAX_READ_HEAP of its input on the
// shapes that cost the most per byte: one-byte elements in wide slots,
// empty containers, one-letter texts and keys, deep runs still open.
//
// The program counts the heap through its own malloc and family (those of
// the benchmarks' heap meter), so it is built without the sanitizers.
#include "heap_meter.h"
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::string repeated(const std::string &unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

std::string count32(size_t count) {
    return bytes_of({"l", (int)(count >> 24 & 0xFF), (int)(count >> 16 & 0xFF), (int)(count >> 8 & 0xFF),
                     (int)(count & 0xFF)});
}

struct Shape {
    const char *name;
    std::string bytes;
};

// Sizes just past a power of two: a doubling block is then at its emptiest.
constexpr size_t N = (1 << 20) + 8;

std::vector<Shape> worst_shapes() {
    return {
        {"counted run of empty arrays", "[$[#" + count32(N) + std::string(N, ']')},
        {"empty arrays", "[" + repeated("[]", N / 2) + "]"},
        {"empty objects", "[" + repeated("{}", N / 2) + "]"},
        {"no-ops", "[" + std::string(N, 'N') + "]"},
        {"counted no-ops", "[#" + count32(N) + std::string(N, 'N')},
        {"chars", "[" + repeated("Ca", N / 2) + "]"},
        {"typed chars", "[$C#" + count32(N) + std::string(N, 'a')},
        {"one-letter texts", "[" + repeated(bytes_of({"SU", 1, "a"}), N / 4) + "]"},
        {"empty keys, null values", "{" + repeated(bytes_of({"i", 0, "Z"}), N / 3) + "}"},
        {"empty keys, typed", "{$Z#" + count32(N / 2) + repeated(bytes_of({"i", 0}), N / 2)},
        {"one-dimensional n-d arrays", "[" + repeated(bytes_of({"[$U#@", 1, "U", 1, 5}), N / 8) + "]"},
        {"runs open deep", repeated("[" + std::string(63, 'N'), 1000) + std::string(1000, ']')},
        {"counted runs open deep", repeated(bytes_of({"[#U", 16}), MOXR_MAX_DEPTH - 1) + "Z"},
        {"empty elements announced", bytes_of({"[$[#i", 64}) + repeated(bytes_of({"$Z#l", 1, 0, 0, 0}), 64)},
    };
}

// The most heap live at once while the shape is read from the source (into
// a pool, when pooled, whose blocks a grown block leaves behind until its
// release), and the bytes the read consumed.
std::pair<size_t, size_t> peak_of_read(const std::string &bytes, Source source, bool pooled) {
    StringSource strings;
    FILE *stream = nullptr;
    // The callback source's copy of the bytes is the caller's, not the read's.
    moxr_context_t *ctx = open_source(bytes, source, strings, &stream);
    heap_meter_start();
    if (pooled) {
        moxr_pool_t *pool = moxr_pool_create();
        moxr_read_dynamic_pooled(ctx, pool);
        moxr_pool_release(pool);
    } else {
        moxr_dynamic_t value = moxr_read_dynamic(ctx);
        moxr_cleanup_dynamic(&value);
    }
    const size_t consumed = moxr_close_context(ctx);
    return {heap_meter_stop(), consumed};
}

class ReaderMemoryBound : public testing::TestWithParam<bool> {};

TEST_P(ReaderMemoryBound, WorstShapesStayWithinTheBound) {
    for (const Shape &shape : worst_shapes()) {
        for (Source source : {Source::memory, Source::stream, Source::callback}) {
            SCOPED_TRACE(std::string(shape.name) + " from " + source_name(source));
            const auto [peak, consumed] = peak_of_read(shape.bytes, source, GetParam());
            EXPECT_GE(consumed, shape.bytes.size() - 1);
            EXPECT_LE(peak, MOXR_MAX_READ_HEAP(consumed)) << peak / consumed << " bytes per input byte";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HeapAndPool, ReaderMemoryBound, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Pooled" : "Heap"; });

} // namespace
