#include "failing_allocation.h"

namespace {
// Allocations left until the one that fails; 0 when none is to fail.
unsigned countdown = 0;
bool failed = false;

bool fails_now() {
    if (countdown == 0 || --countdown > 0) return false;
    failed = true;
    return true;
}
} // namespace

namespace failing_allocation {

Choice::Choice(const uint8_t **data, size_t *size) {
    failed = false;
    countdown = 0;
    if (*size == 0) return;
    countdown = **data;
    ++*data;
    --*size;
}

Choice::~Choice() { countdown = 0; }

bool happened() { return failed; }

} // namespace failing_allocation

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);

void *__wrap_malloc(size_t size) { return fails_now() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t count, size_t size) { return fails_now() ? nullptr : __real_calloc(count, size); }
// A failed realloc leaves the block as it was.
void *__wrap_realloc(void *block, size_t size) { return fails_now() ? nullptr : __real_realloc(block, size); }
}
