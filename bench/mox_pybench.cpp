// A mox read as py-ubjson's benchmark script calls it through ctypes, so
// that the two are timed in turn in one process and their ratio does not
// depend on how fast the machine happened to be at two different times.
#include "mox.h"

#include <ctime>

extern "C" {

// Reads the document from memory and releases the tree; returns the
// thread's CPU seconds of the read alone, as the C++ benchmark times it,
// or a negative number when the document did not read cleanly.
double mox_bench_read_seconds(const uint8_t *data, size_t size) {
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    moxr_dynamic_t tree = moxr_read_dynamic(reader);
    const bool clean = moxr_get_problem(reader).kind == MOX_PROBLEM_NONE;
    const bool whole = moxr_close_context(reader) == size;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    moxr_cleanup_dynamic(&tree);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    return clean && whole ? seconds : -1.0;
}
}
