/* The format core shared by moxw, moxr and moxrw: type tables, byte order,
 * the slot-to-value conversion and problem recording. Each side's context
 * record stays with that side. Not installed. */
#ifndef MOX_INTERNAL_H
#define MOX_INTERNAL_H

#include "mox.h"
#include "mox_io.h"
#include "mox_json_number.h"
#include "mox_slots.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

/* Marker per type; entry 0 (the zero byte) is never written as a tag. */
static constexpr char MOXI_TYPEC_convert[MOX_NUM_TYPES] = {
    '\0', 'Z', 'N', 'T', 'F', 'C', 'S', 'H', 'i', 'U', 'I', 'l', 'L', 'd', 'D', '[', '{'};

/* Encoded payload size per type; -1 for the types with no fixed size. */
static const int32_t MOXI_TYPE_size[MOX_NUM_TYPES] = {
    -1, 0, 0, 0, 0, 1, 8, 8, 1, 1, 2, 4, 8, 4, 8, -1, -1};

/* Size of one element slot in the reader's arrays (mox_slots.hpp), as a
 * table. */
struct priv_moxr_slot_widths_t {
    size_t width[MOX_NUM_TYPES];
    constexpr priv_moxr_slot_widths_t() : width() {
        for (unsigned type = 0; type < MOX_NUM_TYPES; ++type)
            width[type] = mox::detail::slot_width(static_cast<MOX_TYPE>(type));
    }
};
static constexpr priv_moxr_slot_widths_t priv_moxr_slot_widths;
static constexpr const auto &MOXR_TYPE_localsize = priv_moxr_slot_widths.width;

static inline bool mox_type_is_valid(uint32_t type) { return type < MOX_NUM_TYPES; }

/* int8, uint8, int16, int32, int64: the types a length, count or dimension
 * may take. */
static inline bool mox_type_is_integer(uint32_t type) { return type >= MOX_INT8 && type <= MOX_INT64; }

/* --------------------------------------------------------- byte order */

static inline void _to_bigendian16(uint8_t *out, uint16_t value) {
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)(value & 0xFF);
}

static inline void _to_bigendian32(uint8_t *out, uint32_t value) {
    _to_bigendian16(out, (uint16_t)(value >> 16));
    _to_bigendian16(out + 2, (uint16_t)(value & 0xFFFF));
}

static inline void _to_bigendian64(uint8_t *out, uint64_t value) {
    _to_bigendian32(out, (uint32_t)(value >> 32));
    _to_bigendian32(out + 4, (uint32_t)(value & 0xFFFFFFFFu));
}

static inline bool _is_bigendian(void) {
    const int one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

/* A big-endian number of `width` bytes (2, 4 or 8) from memory, as one load
 * and one swap rather than a byte at a time. */
static inline uint64_t mox_load_bigendian(const uint8_t *in, size_t width) {
    if (width == 2) {
        uint16_t value;
        std::memcpy(&value, in, sizeof value);
        return _is_bigendian() ? value : mox_bswap16(value);
    }
    if (width == 4) {
        uint32_t value;
        std::memcpy(&value, in, sizeof value);
        return _is_bigendian() ? value : mox_bswap32(value);
    }
    uint64_t value;
    std::memcpy(&value, in, sizeof value);
    return _is_bigendian() ? value : mox_bswap64(value);
}

/* Copies count elements of elsize bytes from source to destination,
 * converting between host order and big-endian order on the way: one pass
 * over the bytes where a copy and then buf_endian_swap take two. */
template <typename T, T (*swap)(T)>
static inline void buf_endian_copy_as(uint8_t *out, const uint8_t *in, size_t count) {
    for (size_t i = 0; i < count; ++i, in += sizeof(T), out += sizeof(T)) {
        T v;
        std::memcpy(&v, in, sizeof v);
        v = swap(v);
        std::memcpy(out, &v, sizeof v);
    }
}

static inline void buf_endian_copy(void *destination, const void *source, size_t elsize, size_t count) {
    uint8_t *out = static_cast<uint8_t *>(destination);
    const uint8_t *in = static_cast<const uint8_t *>(source);
    if (!_is_bigendian()) {
        switch (elsize) {
        case 2: return buf_endian_copy_as<uint16_t, mox_bswap16>(out, in, count);
        case 4: return buf_endian_copy_as<uint32_t, mox_bswap32>(out, in, count);
        case 8: return buf_endian_copy_as<uint64_t, mox_bswap64>(out, in, count);
        default: break;
        }
    }
    if (elsize && count) std::memcpy(out, in, elsize * count); // nothing to convert
}

/* Converts count elements of elsize bytes in place between host order and
 * big-endian order; other element sizes are left alone. */
static inline void buf_endian_swap(void *buffer, size_t elsize, size_t count) {
    if (!_is_bigendian() && (elsize == 2 || elsize == 4 || elsize == 8)) buf_endian_copy(buffer, buffer, elsize, count);
}

/* --------------------------------------------------------------- texts */

/* A text the reader builds sits in a block that starts with its length (a
 * size_t in host order), so the record keeps pointing at the bytes and the
 * length travels with them. */
enum : size_t { MOXR_TEXT_HEADER = sizeof(size_t) };

static inline void *priv_moxr_get_text_block(char *text) { return text - MOXR_TEXT_HEADER; }

/* moxr_text_length without the call, for the library's own hot paths. */
static inline size_t moxr_text_length_of(const char *text) {
    size_t length;
    std::memcpy(&length, text - MOXR_TEXT_HEADER, sizeof length);
    return length;
}

/* The format's chars are ASCII. */
static inline bool mox_char_is_valid(char value) { return static_cast<unsigned char>(value) <= 127; }

/* ------------------------------------------------- slot to dynamic value */

template <typename T> static inline T mox_load(const void *slot) { return mox::detail::load_slot<T>(slot); }

// A record of `type` whose payload is clear: the null value where there is
// none to give, MOX_NUM_TYPES for a value of no type.
static inline moxr_dynamic_t priv_moxr_record_of(MOX_TYPE type) {
    moxr_dynamic_t value;
    std::memset(&value, 0, sizeof value);
    value.type = type;
    return value;
}

/* A shallow copy of one element slot as a dynamic value, its unused payload
 * bytes cleared; owns nothing. */
static inline moxr_dynamic_t priv_moxr_pointer_to_dynamic(MOX_TYPE type, const void *slot) {
    moxr_dynamic_t value;
    std::memset(&value, 0, sizeof value);
    mox::detail::fill_record(value, type, slot);
    return value;
}

/* The object's key index, sorted as strcmp orders the keys, built on first
 * use into the spare slot after its keys so every copy of the record finds
 * it; null for an object without members or blocks, or when the index
 * cannot be allocated. Defined in moxr_tree.cpp. */
priv_moxr_key_entry_t *priv_moxr_object_key_index(const moxr_object_t *object);

/* ------------------------------------------------------------ problems */

/* Keep the first problem only, with the offset it was met at. */
static inline void mox_record_problem(mox_problem_t *problem, MOX_PROBLEM kind, size_t offset) {
    if (problem->kind == MOX_PROBLEM_NONE) {
        problem->kind = kind;
        problem->offset = offset;
    }
}

#endif /* MOX_INTERNAL_H */
