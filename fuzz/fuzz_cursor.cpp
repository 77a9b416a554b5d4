// Walks arbitrary bytes event by event and reads them again as a tree: the
// two must agree on the value, the problem with its offset and the bytes
// consumed. The first byte chooses an allocation that fails, of the walk or
// of the tree read: the one that meets it must record running out of
// memory, and the comparison is then left out. The walk is made twice, the
// second time with typed runs converted into blocks of its own.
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

// Walks the events of the first value, as describe_events does, and gives
// the elements without payload it announced: a few bytes can announce
// millions, which both descriptions would spell out one by one for seconds.
// Each event's path has its depth.
size_t walk_first_value(moxr_context_t *ctx) {
    size_t empties = 0, open = 0;
    moxr_event_t event;
    moxr_path_step_t steps[8];
    while (moxr_next_event(ctx, &event)) {
        if (moxr_event_path(ctx, steps, 8) != event.depth) __builtin_trap(); // the path is the event's
        if (event.kind == MOXR_EVENT_EMPTIES) empties += event.count;
        if (event.kind == MOXR_EVENT_BEGIN_ARRAY || event.kind == MOXR_EVENT_BEGIN_OBJECT) ++open;
        if (event.kind == MOXR_EVENT_END) --open;
        const bool inside_value = event.more || event.kind == MOXR_EVENT_KEY;
        if (open == 0 && !inside_value) break;
    }
    return empties;
}

size_t empty_elements(const uint8_t *data, size_t size) {
    moxr_context_t *ctx = moxr_open_memory(data, data + size);
    const size_t empties = ctx ? walk_first_value(ctx) : 0;
    moxr_close_context(ctx);
    return empties;
}

std::string nothing(moxr_context_t *) { return std::string(); }

bool same(const Outcome &a, const Outcome &b) {
    return a.value == b.value && a.problem.kind == b.problem.kind && a.problem.offset == b.problem.offset &&
           a.total == b.total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Past this many, values are left out of the comparison; problems,
    // offsets and bytes consumed still are compared. Counted before an
    // allocation is chosen to fail, past the byte that chooses it.
    const bool described = size == 0 || empty_elements(data + 1, size - 1) <= (size_t(1) << 16);
    const failing_allocation::Choice failing(&data, &size);
    Outcome walk, tree;
    const bool walked = read_once(data, size, &walk, [described](moxr_context_t *ctx) {
        if (described) return describe_events(ctx);
        walk_first_value(ctx);
        return nothing(ctx);
    });
    const bool read = read_once(data, size, &tree, [described](moxr_context_t *ctx) {
        moxr_dynamic_t value = moxr_read_dynamic(ctx);
        std::string text = described ? describe(value) : nothing(ctx);
        moxr_cleanup_dynamic(&value);
        return text;
    });
    // Once more with typed runs converted into blocks of the walk's own.
    Outcome into_blocks;
    const bool walked_into_blocks = described && read_once(data, size, &into_blocks, [](moxr_context_t *ctx) {
        NumberBlocks blocks;
        std::string text = describe_events(ctx, nullptr, &blocks);
        for (const auto &block : blocks.blocks)
            if (block.back() != 0) __builtin_trap(); // written past the block
        return text;
    });
    if (!walked || !read) return 0;
    if (!same(walk, tree) || (walked_into_blocks && !same(into_blocks, tree))) __builtin_trap();
    return 0;
}
