// glibc's allocator under its internal names; the public names below are
// this program's, so every allocation in the process is seen here.
#include "heap_meter.h"

#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {
bool counting = false;
// Signed: blocks allocated before the start may be freed while counting.
long long live_bytes = 0;
long long peak_bytes = 0;
long allocations = 0;
long fail_at = -1;

bool fails_now() { return counting && allocations++ == fail_at; }

void count_in(void *block) {
    if (!counting || !block) return;
    live_bytes += static_cast<long long>(malloc_usable_size(block));
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
}

void count_out(void *block) {
    if (counting && block) live_bytes -= static_cast<long long>(malloc_usable_size(block));
}
} // namespace

void heap_meter_start(long failing) {
    live_bytes = 0;
    peak_bytes = 0;
    allocations = 0;
    fail_at = failing;
    counting = true;
}

size_t heap_meter_stop() {
    counting = false;
    return static_cast<size_t>(peak_bytes);
}

long heap_meter_allocations() { return allocations; }

long long heap_meter_live_bytes() { return live_bytes; }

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
    // A failed realloc leaves the old block in place.
    count_in(moved ? moved : (size ? block : nullptr));
    return moved;
}

extern "C" void free(void *block) noexcept {
    count_out(block);
    __libc_free(block);
}
