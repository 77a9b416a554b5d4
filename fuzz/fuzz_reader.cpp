// Reads arbitrary bytes as one value from memory, queries the problem, looks
// up a few keys when the value is an object, and releases the tree. The
// first byte chooses an allocation that fails: the read must then report a
// problem (out of memory, unless damage came first) and still leave a tree
// that releases cleanly.
#include "failing_allocation.h"
#include "mox.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    const failing_allocation::Watch reading;
    moxr_context_t *ctx = moxr_open_memory(data, data + size);
    if (!ctx) {
        if (!reading.failed()) __builtin_trap(); // only a failed allocation refuses memory
        return 0;
    }
    moxr_dynamic_t value = moxr_read_dynamic(ctx);
    const mox_problem_t problem = moxr_get_problem(ctx);
    const size_t consumed = moxr_close_context(ctx);
    if (problem.kind == MOX_PROBLEM_NONE && consumed > size) __builtin_trap(); // a clean read stays in the input
    if (reading.failed() && problem.kind == MOX_PROBLEM_NONE) __builtin_trap(); // never a silent loss
    if (value.type == MOX_OBJECT) {
        static const char *const keys[] = {"", "a", "key", "\xff"};
        for (const char *const &key : keys) {
            moxr_dynamic_t member = moxr_object_lookup(&value.object, &key);
            (void)member; // a shallow copy: never released on its own
        }
    }
    moxr_cleanup_dynamic(&value);
    return 0;
}
