/* When a re-written n-d array keeps its dimensions: one rule for both
 * re-writers (from a tree and from events), so that the same array gets the
 * same header whichever way it is read. Not installed. */
#ifndef MOXRW_DIMENSIONS_H
#define MOXRW_DIMENSIONS_H

#include "mox_io.h"

#include <cstddef>
#include <cstdint>

/* Dimensions stand only when their product, without overflow, is exactly
 * the number of elements that go out; otherwise some were left out (or the
 * read lost the list) and the array goes out flat. */
static inline bool priv_moxrw_dimensions_match(const size_t *dims, uint8_t num_dims, uint64_t writable) {
    size_t product = 1;
    bool fits = dims != nullptr;
    for (uint8_t i = 0; fits && i < num_dims; ++i) fits = !mox_mul_overflow(product, dims[i], &product);
    return fits && product == writable;
}

#endif
