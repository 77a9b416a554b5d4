/* The encoding build's emitter (see moxw_emitter.h): the numbers'
 * big-endian payloads, sizes placed with their text, and typed buffers
 * copied whole. Not installed. */
#ifndef MOXW_ENCODING_H
#define MOXW_ENCODING_H

#include "moxw_core.h"
#include "moxw_payload.h"

// One token of a number's big-endian payload.
template <typename T> static inline void priv_moxw_write_raw_number(moxw_context_t *ctx, T value) {
    uint8_t payload[sizeof value];
    priv_moxw_token_bytes(ctx, payload, priv_moxw_encode(payload, value));
}

// A number: its tag when due and its payload, placed at once with room in
// a built-in sink's buffer, else as two tokens.
template <typename T>
static inline void priv_moxw_write_number(moxw_context_t *ctx, MOX_TYPE type, T value) {
    if (priv_moxw_absent(ctx)) return;
    const priv_moxw_tag_t tag = priv_moxw_tag_rule(ctx, type);
    if (tag == MOXW_TAG_REFUSED) return;
    const uint8_t marker = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
    const bool placed = priv_moxw_place(ctx, 1 + sizeof value, [&](uint8_t *at) {
        size_t n = 0;
        if (tag == MOXW_TAG_DUE) at[n++] = marker;
        return n + priv_moxw_encode(at + n, value);
    });
    if (placed) return;
    if (tag == MOXW_TAG_DUE) priv_moxw_token_byte(ctx, marker);
    priv_moxw_write_raw_number(ctx, value);
}

// A size (its marker and payload take at most 9 bytes) and the `length`
// bytes after it, placed at once with room in a built-in sink; false when
// the sink has no such room and nothing was written.
static inline bool priv_moxw_place_sized(moxw_context_t *ctx, int64_t size, const void *bytes, size_t length) {
    if (length > SIZE_MAX - 9) return false;
    return priv_moxw_place(ctx, 9 + length, [&](uint8_t *at) {
        const size_t header = priv_moxw_place_integer(at, priv_moxw_smallest_type(ctx, size), size);
        if (length > 0) std::memcpy(at + header, bytes, length);
        return header + length;
    });
}

// Wide numbers go out big-endian through a scratch buffer, so the caller's
// memory is only read and no heap is used.
static inline void priv_moxw_write_byteswap(moxw_context_t *ctx, const void *data, int elsize, size_t count) {
    constexpr size_t CHUNK = 1024; // a multiple of 2, 4 and 8: no element is split
    uint8_t scratch[CHUNK];
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t size = static_cast<size_t>(elsize);
    size_t total = size * count;
    for (size_t offset = 0; offset < total; offset += CHUNK) {
        size_t length = total - offset < CHUNK ? total - offset : CHUNK;
        buf_endian_copy(scratch, bytes + offset, size, length / size);
        priv_moxw_context_write(ctx, scratch, length);
    }
}

// The elements of a typed buffer of fixed-size values, host order in memory.
static inline void priv_moxw_write_buffer_elements(moxw_context_t *ctx, const void *data, MOX_TYPE type,
                                                   size_t count) {
    int elsize = MOXI_TYPE_size[type];
    if (elsize == 1 || (elsize > 1 && _is_bigendian())) {
        priv_moxw_context_write(ctx, data, static_cast<size_t>(elsize) * count);
    } else if (elsize > 1) {
        priv_moxw_write_byteswap(ctx, data, elsize, count);
    } // payload-less types: the header says everything
}

#endif /* MOXW_ENCODING_H */
