// Walks arbitrary bytes event by event and reads them again as a tree: the
// two must agree on the value, the problem with its offset and the bytes
// consumed. The first byte chooses an allocation that fails, of the walk or
// of the tree read: the one that meets it must record running out of
// memory, and the comparison is then left out.
#include "event_test_util.h"
#include "failing_allocation.h"
#include "reader_test_util.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Outcome {
    std::string value;
    mox_problem_t problem;
    size_t total;
};

template <typename Read> bool read_once(const uint8_t *data, size_t size, Outcome *out, Read read) {
    const failing_allocation::Watch watch;
    moxr_context_t *ctx = moxr_open_memory(data, data + size);
    if (!ctx) {
        if (!watch.failed()) __builtin_trap(); // only a failed allocation refuses memory
        return false;
    }
    out->value = read(ctx);
    out->problem = moxr_get_problem(ctx);
    out->total = moxr_close_context(ctx);
    if (!watch.failed()) return out->problem.kind != MOX_PROBLEM_OUT_OF_MEMORY;
    if (out->problem.kind == MOX_PROBLEM_NONE) __builtin_trap(); // never a silent loss
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    Outcome walk, tree;
    const bool walked = read_once(data, size, &walk, [](moxr_context_t *ctx) { return describe_events(ctx); });
    const bool read = read_once(data, size, &tree, [](moxr_context_t *ctx) {
        moxr_dynamic_t value = moxr_read_dynamic(ctx);
        std::string text = describe(value);
        moxr_cleanup_dynamic(&value);
        return text;
    });
    if (!walked || !read) return 0;
    if (walk.value != tree.value || walk.problem.kind != tree.problem.kind ||
        walk.problem.offset != tree.problem.offset || walk.total != tree.total)
        __builtin_trap();
    return 0;
}
