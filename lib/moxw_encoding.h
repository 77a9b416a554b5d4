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
        const size_t header = priv_moxw_place_integer(at, priv_moxw_smallest_type(ctx, size), size);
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

// ------------------------------------------------ runs of a tree's elements

// The record types a run writes itself; the others (no-ops, high-precision
// numbers, containers, no type) go to the public writers.
static constexpr uint32_t MOXW_RUN_TYPES =
    (1u << MOX_NULL) | (1u << MOX_BOOL_TRUE) | (1u << MOX_BOOL_FALSE) | (1u << MOX_CHAR) | (1u << MOX_STRING) |
    (1u << MOX_INT8) | (1u << MOX_UINT8) | (1u << MOX_INT16) | (1u << MOX_INT32) | (1u << MOX_INT64) |
    (1u << MOX_FLOAT32) | (1u << MOX_FLOAT64);

// A size at `out` (at most 9 bytes); returns its end. Most sizes are below
// 128 and take the int8 marker and one byte.
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_run_size(uint8_t *out, size_t size) {
    if (MOX_LIKELY(size <= 127)) {
        out[0] = 'i';
        out[1] = static_cast<uint8_t>(size);
        return out + 2;
    }
    const int64_t value = static_cast<int64_t>(size); // callers keep sizes within int64
    return out + priv_moxw_place_integer(out, moxw_min_integer_type(value), value);
}

// A size and the text after it at `out`, or null when they do not fit
// before `end`.
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_run_text(uint8_t *out, uint8_t *end, const char *text) {
    const size_t length = moxr_text_length_of(text);
    const size_t room = static_cast<size_t>(end - out);
    if (room < 9 || length > room - 9) return nullptr; // below the room, so within int64
    out = priv_moxw_run_size(out, length);
    std::memcpy(out, text, length);
    return out + length;
}

// One value of a tree going out as `type` (its own, or the one its
// container declares), its marker first when due, at `out`. Returns the end
// of its bytes, or null when the run stops at it.
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_run_value(uint8_t *out, uint8_t *end, const moxr_dynamic_t *value,
                                                      MOX_TYPE type, bool tagged) {
    const uint32_t own = value->type;
    if (own >= MOX_NUM_TYPES || !((1u << own) & MOXW_RUN_TYPES)) return nullptr;
    const bool text = own == MOX_CHAR || own == MOX_STRING;
    if (text && !value->text) return nullptr; // lost in a failed read: left out by the public path
    if (type == MOX_CHAR && !mox_char_is_valid(value->text[0])) return nullptr; // recorded as bad text there
    if (static_cast<size_t>(end - out) < 10) return nullptr;
    if (tagged) *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
    switch (type) {
    case MOX_NULL:
    case MOX_BOOL_TRUE:
    case MOX_BOOL_FALSE: return out;
    case MOX_CHAR: *out = static_cast<uint8_t>(value->text[0]); return out + 1;
    case MOX_STRING: return priv_moxw_run_text(out, end, value->text);
    case MOX_INT8: return out + priv_moxw_encode(out, static_cast<int8_t>(value->int_value));
    case MOX_UINT8: return out + priv_moxw_encode(out, static_cast<uint8_t>(value->int_value));
    case MOX_INT16: return out + priv_moxw_encode(out, static_cast<int16_t>(value->int_value));
    case MOX_INT32: return out + priv_moxw_encode(out, static_cast<int32_t>(value->int_value));
    case MOX_INT64: return out + priv_moxw_encode(out, value->int_value);
    case MOX_FLOAT32: return out + priv_moxw_encode(out, static_cast<float>(value->float_value));
    case MOX_FLOAT64: return out + priv_moxw_encode(out, value->float_value);
    default: return nullptr;
    }
}

// The elements of a run from `first` to `last` at `out`, each record a value
// record in place (untyped slots) or one made from a typed slot. Returns
// where it stopped; *out is moved past what was laid out.
template <bool untyped>
static MOX_ALWAYS_INLINE size_t priv_moxw_run_elements(uint8_t **out, uint8_t *end, const priv_moxw_run_t *run,
                                                       size_t first, size_t last, bool tagged) {
    const MOX_TYPE stored = run->stored;
    const MOX_TYPE declared = run->declared;
    const moxr_string_t *const keys = run->keys;
    const size_t step = untyped ? sizeof(moxr_dynamic_t) : MOXR_TYPE_localsize[stored];
    const uint8_t *slot = static_cast<const uint8_t *>(run->values) + first * step;
    uint8_t *at = *out;
    size_t i = first;
    for (; i < last; ++i, slot += step) {
        uint8_t *next = at;
        if (keys && !(keys[i] && (next = priv_moxw_run_text(at, end, keys[i])))) break;
        moxr_dynamic_t copy;
        const moxr_dynamic_t *value = reinterpret_cast<const moxr_dynamic_t *>(slot);
        if (!untyped) value = &(copy = priv_moxr_pointer_to_dynamic(stored, slot));
        next = priv_moxw_run_value(next, end, value, declared != MOX_MIXED ? declared : value->type, tagged);
        if (!next) break;
        at = next;
    }
    *out = at;
    return i;
}

// The elements of a run from `first` on at *out, as many as the innermost
// open container admits and the buffer holds: the tag rule decided once for
// the whole run. The container must be open and wait for its next element
// (and, in an object, for a key); a typed one takes only values of its
// type, a counted one no more than it has left. Returns where it stopped;
// *out is moved past what was laid out. Bytes laid out for an element the
// run then stops at are not taken; the public path writes the same bytes
// there next.
static size_t priv_moxw_run_admitted(moxw_context_t *ctx, const priv_moxw_run_t *run, size_t first, uint8_t **out,
                                     uint8_t *end) {
    priv_moxw_container_t *innermost = ctx->head;
    const uint8_t flags = innermost->flags;
    const uint8_t wanted = run->keys ? (CONTAINER_IS_OBJECT | CONTAINER_EXPECTS_KEY) : CONTAINER_IS_ARRAY;
    if ((flags & wanted) != wanted) return first;
    if ((flags & CONTAINER_IS_TYPED) && run->declared != innermost->type) return first;
    size_t last = run->count;
    if ((flags & CONTAINER_IS_SIZED) && innermost->remaining < last - first) last = first + innermost->remaining;
    const bool tagged = !(flags & CONTAINER_IS_TYPED);
    const size_t stop = run->stored == MOX_MIXED ? priv_moxw_run_elements<true>(out, end, run, first, last, tagged)
                                                 : priv_moxw_run_elements<false>(out, end, run, first, last, tagged);
    if (flags & CONTAINER_IS_SIZED) innermost->remaining -= stop - first;
    return stop;
}

size_t priv_moxw_write_run(moxw_context_t *ctx, const priv_moxw_run_t *run, size_t first) {
    if (ctx->uint8_first) return first; // runs lay out sizes by the default rule: the public path writes them
    uint8_t *end;
    uint8_t *const start = priv_moxw_window(ctx, &end);
    uint8_t *out = start;
    const size_t stop = priv_moxw_run_admitted(ctx, run, first, &out, end);
    if (out != start) priv_moxw_commit(ctx, static_cast<size_t>(out - start));
    return stop;
}

// The opener's tag, "$" type and "#" count take at most 13 bytes.
enum : size_t { MOXW_OPENER_ROOM = 13 };

priv_moxw_open_result_t priv_moxw_open_run(moxw_context_t *ctx, MOX_TYPE container, size_t count,
                                           const priv_moxw_run_t *run) {
    const priv_moxw_open_result_t not_opened = {PRIV_MOXW_NOT_OPENED, 0};
    if (ctx->uint8_first) return not_opened;
    // What the public opener would refuse, or grow the stack for, is left to it.
    if (priv_moxw_depth(ctx) + 1 >= ctx->stack_capacity || static_cast<uint64_t>(count) > INT64_MAX ||
        !mox_type_is_valid(run->declared))
        return not_opened;
    uint8_t *end;
    uint8_t *const start = priv_moxw_window(ctx, &end);
    if (static_cast<size_t>(end - start) < MOXW_OPENER_ROOM) return not_opened;
    // A refusal is recorded here; the public opener then meets it again and
    // records nothing new, as the first problem is kept.
    const priv_moxw_tag_t tag = priv_moxw_tag_rule(ctx, container);
    if (tag == MOXW_TAG_REFUSED) return not_opened;
    uint8_t *out = start;
    if (tag == MOXW_TAG_DUE) *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[container]);
    priv_moxw_container_t entry;
    entry.flags = container == MOX_OBJECT ? (CONTAINER_IS_OBJECT | CONTAINER_EXPECTS_KEY) : CONTAINER_IS_ARRAY;
    entry.type = run->declared;
    entry.remaining = count;
    if (run->declared != MOX_MIXED) {
        *out++ = '$';
        *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[run->declared]);
        entry.flags |= CONTAINER_IS_TYPED;
    }
    if (count > 0) {
        *out++ = '#';
        out = priv_moxw_run_size(out, count);
        entry.flags |= CONTAINER_IS_SIZED;
    }
    priv_moxw_container_stack_push(ctx, &entry);
    const size_t stop = priv_moxw_run_admitted(ctx, run, 0, &out, end);
    // Every element written: closed here as moxw_end would close it.
    const bool closes = stop == run->count && (count > 0 ? ctx->head->remaining == 0 : out != end);
    if (closes) {
        priv_moxw_container_stack_pop(ctx);
        if (count == 0) *out++ = container == MOX_OBJECT ? '}' : ']';
    }
    priv_moxw_commit(ctx, static_cast<size_t>(out - start));
    return {closes ? PRIV_MOXW_WRITTEN : PRIV_MOXW_OPENED, stop};
}

#endif /* MOXW_ENCODING_H */
