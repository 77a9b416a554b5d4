/* The writer's core, shared by its public calls (moxw.cpp), both emitters
 * and the runs a re-writer hands it: the direct path into a built-in sink's
 * buffer, the listing's hooks, tokens, the container stack and the tag
 * rule. Everything here is inline, so the paths a token takes stay free of
 * calls. Not installed. */
#ifndef MOXW_CORE_H
#define MOXW_CORE_H

#include "mox_internal.h"
#include "moxw_context.h"
#include "mox_integer_type.h"

#include <cstring>

/* The listing build (MOX_LISTING_BUILD) prints every token; the encoding
 * build, and every other translation unit that reaches the writer, writes
 * the encoding. */
#if MOX_LISTING_BUILD
static constexpr bool priv_moxw_lists = true;
#else
static constexpr bool priv_moxw_lists = false;
#endif

// ------------------------------------------------------------ sink access

// The free part of a built-in sink's buffer, the memory range or a stream's
// own buffer: its first byte, with *end just past its last. Empty for a
// callback sink, a stopped one and a stream that offers no buffer.
static inline uint8_t *priv_moxw_window(moxw_context_t *ctx, uint8_t **end) {
    switch (ctx->sink_kind) {
    case MOX_ENDPOINT_MEMORY: {
        priv_mem_span_t *span = static_cast<priv_mem_span_t *>(ctx->userdata);
        *end = span->end;
        return span->cursor;
    }
    case MOX_ENDPOINT_FILE: return mox_io_file_write_window(static_cast<FILE *>(ctx->userdata), end);
    default: return *end = nullptr;
    }
}

// Room for n bytes straight in a built-in sink's buffer. Null when there is
// none; the sink's own call then takes the bytes.
static inline uint8_t *priv_moxw_room(moxw_context_t *ctx, size_t n) {
    uint8_t *end;
    uint8_t *at = priv_moxw_window(ctx, &end);
    return static_cast<size_t>(end - at) >= n ? at : nullptr;
}

// The n bytes placed at priv_moxw_room are written.
static inline void priv_moxw_commit(moxw_context_t *ctx, size_t n) {
    ctx->total_written += n;
    if (ctx->sink_kind == MOX_ENDPOINT_MEMORY) static_cast<priv_mem_span_t *>(ctx->userdata)->cursor += n;
    else mox_io_file_write_commit(static_cast<FILE *>(ctx->userdata), n);
}

// The one direct path into a built-in sink: with room for `most` bytes,
// `place` lays its bytes out at the address it is given and returns how many
// it laid out, and those are written. False, with nothing written, when the
// sink has no such room (a callback sink never has).
template <typename Place>
static MOX_ALWAYS_INLINE bool priv_moxw_place(moxw_context_t *ctx, size_t most, Place place) {
    uint8_t *at = priv_moxw_room(ctx, most);
    if (!at) return false;
    priv_moxw_commit(ctx, place(at));
    return true;
}

// What the sink's buffer has no room for goes through the sink's own call
// (moxw.cpp). Kept out of line, so that the paths with room stay small where
// inlined.
void priv_moxw_sink_write(moxw_context_t *ctx, const void *data, size_t length);

// The built-in sinks are reached directly rather than through write_cb: the
// bytes, their order and the count are the same, without an indirect call
// (or a lock, for streams) per token. Inlined, so that the short payloads
// of numbers are copied with their length known.
static MOX_ALWAYS_INLINE void priv_moxw_context_write(moxw_context_t *ctx, const void *data, size_t length) {
    const bool placed = priv_moxw_place(ctx, length, [&](uint8_t *at) {
        std::memcpy(at, data, length);
        return length;
    });
    if (!placed) priv_moxw_sink_write(ctx, data, length);
}

static MOX_ALWAYS_INLINE void priv_moxw_context_append(moxw_context_t *ctx, uint8_t byte) {
    priv_moxw_context_write(ctx, &byte, 1);
}

// A null context is a caller's mistake: tested first everywhere, and never
// the path to lay the code out for.
static inline bool priv_moxw_absent(const moxw_context_t *ctx) { return MOX_UNLIKELY(ctx == nullptr); }

static inline void priv_moxw_refuse(moxw_context_t *ctx, MOX_PROBLEM kind) {
    mox_record_problem(&ctx->problem, kind, ctx->total_written);
}

static inline size_t priv_moxw_depth(const moxw_context_t *ctx) {
    return static_cast<size_t>(ctx->head - ctx->container_stack);
}

// ------------------------------------------------------------------- hooks

// Around every token and before every element: brackets and line breaks
// in the listing, nothing in the encoding.
static inline void priv_disassembly_begin(moxw_context_t *ctx) {
    if constexpr (priv_moxw_lists) priv_moxw_context_append(ctx, '[');
}
static inline void priv_disassembly_end(moxw_context_t *ctx) {
    if constexpr (priv_moxw_lists) priv_moxw_context_append(ctx, ']');
}
static inline void priv_disassembly_indent(moxw_context_t *ctx) {
    if constexpr (priv_moxw_lists) {
        priv_moxw_context_append(ctx, '\n');
        for (size_t level = priv_moxw_depth(ctx); level > 0; --level) priv_moxw_context_append(ctx, '\t');
    }
}

// One token: the begin hook, the bytes, the end hook.
static inline void priv_moxw_token_byte(moxw_context_t *ctx, uint8_t byte) {
    priv_disassembly_begin(ctx);
    priv_moxw_context_append(ctx, byte);
    priv_disassembly_end(ctx);
}

static inline void priv_moxw_token_bytes(moxw_context_t *ctx, const void *data, size_t length) {
    priv_disassembly_begin(ctx);
    priv_moxw_context_write(ctx, data, length);
    priv_disassembly_end(ctx);
}

// --------------------------------------------------------- container stack

static inline void priv_moxw_container_stack_push(moxw_context_t *ctx, const priv_moxw_container_t *entry) {
    ++ctx->head;
    *ctx->head = *entry;
}

static inline priv_moxw_container_t priv_moxw_container_stack_pop(moxw_context_t *ctx) {
    priv_moxw_container_t entry = *ctx->head;
    --ctx->head;
    return entry;
}

// ---------------------------------------------------------------- tag rule

enum priv_moxw_tag_t { MOXW_TAG_REFUSED, MOXW_TAG_IMPLIED, MOXW_TAG_DUE };

// Whether a value of the given type may take the next place in a container
// that waits for a key, counts its elements or types them; a value that
// may is counted.
static MOX_ALWAYS_INLINE bool priv_moxw_element_admitted(moxw_context_t *ctx, priv_moxw_container_t *innermost,
                                                         MOX_TYPE type) {
    const uint8_t flags = innermost->flags;
    MOX_PROBLEM refusal = MOX_PROBLEM_NONE;
    if (flags & CONTAINER_EXPECTS_KEY) refusal = MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED;
    else if ((flags & CONTAINER_IS_SIZED) && innermost->remaining == 0) refusal = MOX_PROBLEM_COUNT_MISMATCH;
    else if ((flags & CONTAINER_IS_TYPED) && innermost->type != type) refusal = MOX_PROBLEM_TYPE_MISMATCH;
    if (refusal != MOX_PROBLEM_NONE) {
        priv_moxw_refuse(ctx, refusal);
        return false;
    }
    if (flags & CONTAINER_IS_SIZED) --innermost->remaining;
    return true;
}

// Decides the tag of a value of the given type and takes the value's place
// in its container: refused where an object expects a key, past a counted
// container's last element, or of another type than a typed container's
// (nothing of the value may be written then); implied inside a container
// typed with that type, due otherwise.
static MOX_ALWAYS_INLINE priv_moxw_tag_t priv_moxw_tag_rule(moxw_context_t *ctx, MOX_TYPE type) {
    priv_moxw_container_t *innermost = ctx->head;
    const uint8_t flags = innermost->flags;
    const uint8_t checked = CONTAINER_EXPECTS_KEY | CONTAINER_IS_SIZED | CONTAINER_IS_TYPED;
    if ((flags & checked) && !priv_moxw_element_admitted(ctx, innermost, type)) return MOXW_TAG_REFUSED;
    if (flags & CONTAINER_IS_OBJECT) innermost->flags = flags | CONTAINER_EXPECTS_KEY;
    else priv_disassembly_indent(ctx);
    return (flags & CONTAINER_IS_TYPED) ? MOXW_TAG_IMPLIED : MOXW_TAG_DUE;
}

// Writes the tag of a value of the given type when it is due. Returns false
// when the value is refused.
static MOX_ALWAYS_INLINE bool priv_moxw_tag_public(moxw_context_t *ctx, MOX_TYPE type) {
    const priv_moxw_tag_t tag = priv_moxw_tag_rule(ctx, type);
    if (tag == MOXW_TAG_DUE) priv_moxw_token_byte(ctx, static_cast<uint8_t>(MOXI_TYPEC_convert[type]));
    return tag != MOXW_TAG_REFUSED;
}

// ---------------------------------------------------------------- integers

// The type of an integer the writer picks itself: the smallest by
// magnitude, or, when the caller asked for the uint8-first rule, by range:
// uint8 for 0 to 255, and the lowest value of each signed type in it.
static inline MOX_TYPE priv_moxw_smallest_type(const moxw_context_t *ctx, int64_t value) {
    if (MOX_LIKELY(!ctx->uint8_first)) return mox_smallest_integer_type(value);
    if (value >= 0 && value <= UINT8_MAX) return MOX_UINT8;
    if (value >= INT8_MIN && value <= INT8_MAX) return MOX_INT8;
    if (value >= INT16_MIN && value <= INT16_MAX) return MOX_INT16;
    if (value >= INT32_MIN && value <= INT32_MAX) return MOX_INT32;
    return MOX_INT64;
}

// The lengths of a buffer's texts: up to the first zero byte for a caller's
// buffer; a re-writer's texts may carry their own.
typedef size_t (*priv_moxw_text_length_t)(const char *text);

#endif /* MOXW_CORE_H */
