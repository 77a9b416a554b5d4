/*
 * The slots of a tree's blocks, as mox.h's value-model table lays them out:
 * each type's slot width, and a slot decoded into a value record. One
 * definition for the library and for mox.hpp, which decodes typed blocks
 * in place rather than through moxr_array_at. C++, inline, installed with
 * mox.hpp; nothing here is part of the interface to call.
 */
#ifndef MOX_SLOTS_HPP
#define MOX_SLOTS_HPP

#include "mox.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mox::detail {

template <typename T> inline T load_slot(const void *slot) noexcept {
    T out;
    std::memcpy(&out, slot, sizeof out);
    return out;
}

// The width of one slot of the given type: moxr_local_type_size without the
// call.
constexpr size_t slot_width(MOX_TYPE type) noexcept {
    switch (type) {
    case MOX_MIXED: return sizeof(moxr_dynamic_t);
    case MOX_CHAR:
    case MOX_STRING:
    case MOX_HIGH_PRECISION: return sizeof(moxr_string_t);
    case MOX_INT8:
    case MOX_UINT8: return 1;
    case MOX_INT16: return 2;
    case MOX_INT32:
    case MOX_FLOAT32: return 4;
    case MOX_INT64:
    case MOX_FLOAT64: return 8;
    case MOX_ARRAY: return sizeof(moxr_array_t);
    case MOX_OBJECT: return sizeof(moxr_object_t);
    default: return 0; // null, no-op, true, false; no type
    }
}

// Fills a record from one slot of a block of the given type: the type and
// the member it names; other payload bytes are left as they were. Each case
// stores its type as a constant, so the checks that follow on the record
// fold away where this is inlined.
inline void fill_record(moxr_dynamic_t &record, MOX_TYPE type, const void *slot) noexcept {
    switch (type) {
    case MOX_MIXED: record = load_slot<moxr_dynamic_t>(slot); return;
    case MOX_INT8: record.type = MOX_INT8, record.int_value = load_slot<int8_t>(slot); return;
    case MOX_UINT8: record.type = MOX_UINT8, record.int_value = load_slot<uint8_t>(slot); return;
    case MOX_INT16: record.type = MOX_INT16, record.int_value = load_slot<int16_t>(slot); return;
    case MOX_INT32: record.type = MOX_INT32, record.int_value = load_slot<int32_t>(slot); return;
    case MOX_INT64: record.type = MOX_INT64, record.int_value = load_slot<int64_t>(slot); return;
    case MOX_FLOAT32: record.type = MOX_FLOAT32, record.float_value = load_slot<float>(slot); return;
    case MOX_FLOAT64: record.type = MOX_FLOAT64, record.float_value = load_slot<double>(slot); return;
    case MOX_CHAR:
    case MOX_STRING:
    case MOX_HIGH_PRECISION: record.text = load_slot<moxr_string_t>(slot); break;
    case MOX_ARRAY: record.array = load_slot<moxr_array_t>(slot); break;
    case MOX_OBJECT: record.object = load_slot<moxr_object_t>(slot); break;
    case MOX_BOOL_TRUE: record.bool_value = 1; break;
    case MOX_BOOL_FALSE: record.bool_value = 0; break;
    default: break; // null, no-op, a type outside the list: the type is all
    }
    record.type = type;
}

} // namespace mox::detail

#endif /* MOX_SLOTS_HPP */
