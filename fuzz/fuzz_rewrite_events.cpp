// Re-writes arbitrary bytes both ways, through a tree and moxrw_write_dynamic
// and through the two passes over events, as read and optimised: the bytes
// written, the writer's problem with its offset and the reading problem
// must agree. The first byte chooses an allocation that fails, on either
// path: the events path must then name a problem (reading or writing),
// and the comparison is then left out.
#include "failing_allocation.h"

#include "mox.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

struct Outcome {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    mox_problem_t written = {MOX_PROBLEM_NONE, 0};
    mox_problem_t read = {MOX_PROBLEM_NONE, 0};
    bool made = false; // false: no writer could be opened
    ~Outcome() { std::free(bytes); }
};

template <typename Write> void write_once(Outcome *out, Write write) {
    moxw_context_t *w = moxw_open_growing_memory(0);
    if (!w) return;
    out->made = true;
    out->read = write(w);
    const moxw_memory_result_t result = moxw_close_growing_memory(w);
    out->bytes = result.bytes;
    out->size = result.size;
    out->written = result.problem;
}

mox_problem_t through_tree(moxw_context_t *w, const uint8_t *data, size_t size, uint8_t optimize) {
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) return {MOX_PROBLEM_OUT_OF_MEMORY, 0};
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    const mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    moxrw_write_dynamic(w, value, optimize);
    moxr_cleanup_dynamic(&value);
    return problem;
}

// A float32 array typed without a count ("$d" not followed by "#") hands
// its elements out as scalar events, whose value is a double: a signalling
// NaN comes back quiet, where the tree's typed block keeps its bits. The
// bytes of such inputs are left out of the comparison; problems are not.
bool may_hold_uncounted_float32_run(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 2 < size; ++i)
        if (data[i] == '$' && data[i + 1] == 'd' && data[i + 2] != '#') return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    const bool compare_bytes = !may_hold_uncounted_float32_run(data, size);
    for (uint8_t optimize : {0, 1}) {
        Outcome tree, events;
        const failing_allocation::Watch tree_watch;
        write_once(&tree, [&](moxw_context_t *w) { return through_tree(w, data, size, optimize); });
        const bool tree_failed = tree_watch.failed();
        const failing_allocation::Watch events_watch;
        write_once(&events, [&](moxw_context_t *w) { return moxrw_write_memory(w, data, data + size, optimize); });
        const bool events_failed = events_watch.failed();
        // A failed allocation is never a silent loss.
        if (events_failed && events.made && events.read.kind == MOX_PROBLEM_NONE && events.written.kind == MOX_PROBLEM_NONE)
            __builtin_trap();
        if (tree_failed || events_failed) continue;
        const bool same_bytes =
            tree.size == events.size && (!tree.size || std::memcmp(tree.bytes, events.bytes, tree.size) == 0);
        if ((compare_bytes && !same_bytes) || tree.size != events.size ||
            tree.written.kind != events.written.kind || tree.written.offset != events.written.offset ||
            tree.read.kind != events.read.kind || tree.read.offset != events.read.offset)
            __builtin_trap();
    }
    return 0;
}
