/* The smallest integer type that holds a value, by magnitude: inline for
 * the paths that ask it of every integer (the optimiser's survey, sizes);
 * moxw_min_integer_type is its public form. Not installed. */
#ifndef MOX_INTEGER_TYPE_H
#define MOX_INTEGER_TYPE_H

#include "mox.h"

#include <cstdint>

static inline MOX_TYPE mox_smallest_integer_type(int64_t value) {
    const uint64_t magnitude = value >= 0 ? static_cast<uint64_t>(value) : 0 - static_cast<uint64_t>(value);
    if (magnitude <= 127) return MOX_INT8;
    if (value > 0 && magnitude <= 255) return MOX_UINT8;
    if (magnitude <= 0x7FFF) return MOX_INT16;
    if (magnitude <= 0x7FFFFFFF) return MOX_INT32;
    return MOX_INT64;
}

#endif /* MOX_INTEGER_TYPE_H */
