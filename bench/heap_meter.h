// Peak heap use of a stretch of code, counted by this program's own malloc,
// calloc, realloc and free (which forward to the C library's). Everything
// the program and the libraries it links allocate passes through them:
// operator new too, since it calls malloc.
#ifndef MOX_BENCH_HEAP_METER_H
#define MOX_BENCH_HEAP_METER_H

#include <cstddef>

// Starts counting from zero live bytes.
void heap_meter_start();
// Stops counting and returns the most bytes live at once since the start.
size_t heap_meter_stop();

#endif
