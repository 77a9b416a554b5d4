/* The encoding's payloads, shared by the encoding emitter and the runs a
 * re-writer hands the writer: numbers big-endian, and an integer's marker
 * with its payload. Not installed. */
#ifndef MOXW_PAYLOAD_H
#define MOXW_PAYLOAD_H

#include "mox_internal.h"

#include <cstring>

// Big-endian payloads of the numbers; each returns its width.
static inline size_t priv_moxw_encode(uint8_t *out, uint8_t value) {
    out[0] = value;
    return 1;
}
static inline size_t priv_moxw_encode(uint8_t *out, int8_t value) { return priv_moxw_encode(out, static_cast<uint8_t>(value)); }
static inline size_t priv_moxw_encode(uint8_t *out, int16_t value) {
    _to_bigendian16(out, static_cast<uint16_t>(value));
    return 2;
}
static inline size_t priv_moxw_encode(uint8_t *out, int32_t value) {
    _to_bigendian32(out, static_cast<uint32_t>(value));
    return 4;
}
static inline size_t priv_moxw_encode(uint8_t *out, int64_t value) {
    _to_bigendian64(out, static_cast<uint64_t>(value));
    return 8;
}
static inline size_t priv_moxw_encode(uint8_t *out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    _to_bigendian32(out, bits);
    return 4;
}
static inline size_t priv_moxw_encode(uint8_t *out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    _to_bigendian64(out, bits);
    return 8;
}

// The marker and big-endian payload of an integer of the given type at
// `at`; returns their length, at most 9.
static inline size_t priv_moxw_place_integer(uint8_t *at, MOX_TYPE type, int64_t value) {
    at[0] = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
    switch (type) {
    case MOX_INT8: return 1 + priv_moxw_encode(at + 1, static_cast<int8_t>(value));
    case MOX_UINT8: return 1 + priv_moxw_encode(at + 1, static_cast<uint8_t>(value));
    case MOX_INT16: return 1 + priv_moxw_encode(at + 1, static_cast<int16_t>(value));
    case MOX_INT32: return 1 + priv_moxw_encode(at + 1, static_cast<int32_t>(value));
    default: return 1 + priv_moxw_encode(at + 1, value);
    }
}

#endif /* MOXW_PAYLOAD_H */
