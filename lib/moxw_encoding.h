/* The encoding build's emitter, included once by moxw.cpp: no hooks, the
 * numbers' big-endian payloads, and typed buffers copied whole. Not
 * installed. */
#ifndef MOXW_ENCODING_H
#define MOXW_ENCODING_H

// ------------------------------------------------------------------- hooks

static inline void priv_disassembly_begin(moxw_context_t *) {}
static inline void priv_disassembly_end(moxw_context_t *) {}
static inline void priv_disassembly_indent(moxw_context_t *) {}

// ------------------------------------------------------------ raw payloads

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

// One token of a number's big-endian payload.
template <typename T> static inline void priv_moxw_write_raw_number(moxw_context_t *ctx, T value) {
    uint8_t payload[sizeof value];
    priv_moxw_token_bytes(ctx, payload, priv_moxw_encode(payload, value));
}

// The marker and big-endian payload of an integer of the given type at
// `at`; returns their length, at most 9.
static size_t priv_moxw_place_integer(uint8_t *at, MOX_TYPE type, int64_t value) {
    at[0] = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
    switch (type) {
    case MOX_INT8: return 1 + priv_moxw_encode(at + 1, static_cast<int8_t>(value));
    case MOX_UINT8: return 1 + priv_moxw_encode(at + 1, static_cast<uint8_t>(value));
    case MOX_INT16: return 1 + priv_moxw_encode(at + 1, static_cast<int16_t>(value));
    case MOX_INT32: return 1 + priv_moxw_encode(at + 1, static_cast<int32_t>(value));
    default: return 1 + priv_moxw_encode(at + 1, value);
    }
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
        const size_t header = priv_moxw_place_integer(at, moxw_min_integer_type(size), size);
        if (length > 0) std::memcpy(at + header, bytes, length);
        return header + length;
    });
}

static inline size_t min(size_t a, size_t b) { return a < b ? a : b; }

// Wide numbers go out big-endian through a scratch buffer, so the caller's
// memory is only read and no heap is used.
static void priv_moxw_write_byteswap(moxw_context_t *ctx, const void *data, int elsize, size_t count) {
    enum { CHUNK = 1024 }; // a multiple of 2, 4 and 8: no element is split
    uint8_t scratch[CHUNK];
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t size = static_cast<size_t>(elsize);
    size_t total = size * count;
    for (size_t offset = 0; offset < total; offset += CHUNK) {
        size_t length = min(total - offset, CHUNK);
        buf_endian_copy(scratch, bytes + offset, size, length / size);
        priv_moxw_context_write(ctx, scratch, length);
    }
}

static void priv_moxw_write_buffer_elements(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count,
                                            priv_moxw_text_length_t text_length) {
    int elsize = MOXI_TYPE_size[type];
    if (type == MOX_STRING || type == MOX_HIGH_PRECISION) {
        priv_moxw_write_texts(ctx, data, count, text_length);
    } else if (elsize == 1 || (elsize > 1 && _is_bigendian())) {
        priv_moxw_context_write(ctx, data, static_cast<size_t>(elsize) * count);
    } else if (elsize > 1) {
        priv_moxw_write_byteswap(ctx, data, elsize, count);
    } // payload-less types: the header says everything
}

#endif /* MOXW_ENCODING_H */
