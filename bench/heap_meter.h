// Heap use of a stretch of code, counted by this program's own malloc,
// calloc, realloc and free (which forward to the C library's), and, for the
// out-of-memory tests, one allocation of it failed. Everything the program
// and the libraries it links allocate passes through them: operator new
// too, since it calls malloc. The one replacement of the allocator for the
// benchmark and the tests that run in-process.
#ifndef MOX_BENCH_HEAP_METER_H
#define MOX_BENCH_HEAP_METER_H

#include <cstddef>

// Starts counting from zero live bytes and zero allocations. With fail_at
// 0 or more, allocation number fail_at (counting from 0) fails as when
// memory runs out: null, a block given to realloc left as it was.
void heap_meter_start(long fail_at = -1);
// Stops counting and returns the most bytes live at once since the start.
size_t heap_meter_stop();
// Allocations asked for since the start (the failed one too), and the bytes
// they left live, negative when blocks from before the start were freed.
long heap_meter_allocations();
long long heap_meter_live_bytes();

#endif
