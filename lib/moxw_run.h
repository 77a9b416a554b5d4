/* What the writer offers a re-writer beyond the public calls: runs of a
 * container's scalars laid out straight into a built-in sink's buffer,
 * typed buffers whose texts carry their own length, and a problem recorded
 * where the output stands.
 *
 * The writer knows nothing of where the elements are kept. A re-writer
 * hands them over through an element source of its own, a type with these
 * members (each inlined into the run, asked only what the run needs):
 *
 *   size_t count() const              how many elements the container has
 *   bool keyed() const                they are an object's members, each with a key
 *   MOX_TYPE type(size_t i) const     element i's own type; any type the run does not
 *                                     write itself (a container, a no-op, a high-precision
 *                                     number, none) ends the run there
 *   int64_t integer(size_t i) const   its value, when its type is an integer type
 *   double real(size_t i) const       its value, when float32 or float64
 *   const char *text(size_t i) const  its text, when a char or a string; null ends the run
 *   const char *key(size_t i) const   a member's key; null ends the run
 *   size_t length_of(const char *text) const
 *                                     the length of a text or key it gave
 *
 * priv_moxw_host_numbers_t below is one such source: numbers (or nulls and
 * booleans) of one type in host order, at a stride. Not installed. */
#ifndef MOXW_RUN_H
#define MOXW_RUN_H

#include "moxw_core.h"
#include "moxw_payload.h"

/* moxw_write_buffer for a re-writer whose texts carry their length: the
 * texts of a MOX_STRING or MOX_HIGH_PRECISION buffer are measured by
 * `text_length` and go out whole. */
void priv_moxw_write_buffer_measured(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count,
                                     priv_moxw_text_length_t text_length);

/* A problem met outside the writer's own calls (the re-writer leaving a
 * value out), recorded where the output stands. */
void priv_moxw_record_problem(moxw_context_t *ctx, MOX_PROBLEM kind);

/* An element source over `count` values of one fixed-size type (a number
 * type, null, true or false) in host order, `stride` bytes apart. */
struct priv_moxw_host_numbers_t {
    const uint8_t *values;
    size_t stride;
    MOX_TYPE stored;
    size_t elements;

    size_t count() const { return elements; }
    bool keyed() const { return false; }
    MOX_TYPE type(size_t) const { return stored; }
    int64_t integer(size_t i) const {
        const uint8_t *at = values + i * stride;
        switch (stored) {
        case MOX_INT8: return mox_load<int8_t>(at);
        case MOX_UINT8: return mox_load<uint8_t>(at);
        case MOX_INT16: return mox_load<int16_t>(at);
        case MOX_INT32: return mox_load<int32_t>(at);
        default: return mox_load<int64_t>(at);
        }
    }
    double real(size_t i) const {
        const uint8_t *at = values + i * stride;
        return stored == MOX_FLOAT32 ? static_cast<double>(mox_load<float>(at)) : mox_load<double>(at);
    }
    const char *text(size_t) const { return nullptr; }
    const char *key(size_t) const { return nullptr; }
    size_t length_of(const char *) const { return 0; }
};

// The types a run writes itself; the others go to the public writers.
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
    return out + priv_moxw_place_integer(out, mox_smallest_integer_type(value), value);
}

// A text's size and bytes at `out`; returns their end. Keys and texts are
// mostly short: up to 16 bytes go as two copies of a fixed width that
// overlap as needed, reading no byte beyond the text, rather than as a call.
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_sized_text(uint8_t *out, const char *text, size_t length) {
    out = priv_moxw_run_size(out, length);
    if (length > 16) {
        std::memcpy(out, text, length);
    } else if (length >= 8) {
        std::memcpy(out, text, 8);
        std::memcpy(out + length - 8, text + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(out, text, 4);
        std::memcpy(out + length - 4, text + length - 4, 4);
    } else if (length > 0) {
        out[0] = static_cast<uint8_t>(text[0]);
        out[length / 2] = static_cast<uint8_t>(text[length / 2]);
        out[length - 1] = static_cast<uint8_t>(text[length - 1]);
    }
    return out + length;
}

// A size and the text after it at `out`, or null when they do not fit
// before `end`.
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_run_text(uint8_t *out, uint8_t *end, const char *text, size_t length) {
    const size_t room = static_cast<size_t>(end - out);
    if (room < 9 || length > room - 9) return nullptr; // below the room, so within int64
    return priv_moxw_sized_text(out, text, length);
}

// The types whose values take a fixed number of bytes (none, for null,
// true and false): what a small array needs no survey of texts for.
static constexpr uint32_t MOXW_FIXED_SIZE_TYPES =
    (1u << MOX_NULL) | (1u << MOX_BOOL_TRUE) | (1u << MOX_BOOL_FALSE) | (1u << MOX_INT8) | (1u << MOX_UINT8) |
    (1u << MOX_INT16) | (1u << MOX_INT32) | (1u << MOX_INT64) | (1u << MOX_FLOAT32) | (1u << MOX_FLOAT64);

// Element i of fixed-size type going out as `type`, at `out`; returns the
// end of its payload.
template <typename Elements>
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_fixed_payload(uint8_t *out, const Elements &elements, size_t i,
                                                          MOX_TYPE type) {
    switch (type) {
    case MOX_INT8: return out + priv_moxw_encode(out, static_cast<int8_t>(elements.integer(i)));
    case MOX_UINT8: return out + priv_moxw_encode(out, static_cast<uint8_t>(elements.integer(i)));
    case MOX_INT16: return out + priv_moxw_encode(out, static_cast<int16_t>(elements.integer(i)));
    case MOX_INT32: return out + priv_moxw_encode(out, static_cast<int32_t>(elements.integer(i)));
    case MOX_INT64: return out + priv_moxw_encode(out, elements.integer(i));
    case MOX_FLOAT32: return out + priv_moxw_encode(out, static_cast<float>(elements.real(i)));
    case MOX_FLOAT64: return out + priv_moxw_encode(out, elements.real(i));
    default: return out; // null, true, false: the marker says it all
    }
}

// Element i going out as `declared` (MOX_MIXED: as its own type), its
// marker first when due, at `out`. Returns the end of its bytes, or null
// when the run stops at it.
template <typename Elements>
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_run_value(uint8_t *out, uint8_t *end, const Elements &elements, size_t i,
                                                      MOX_TYPE declared, bool tagged) {
    const uint32_t own = elements.type(i);
    if (own >= MOX_NUM_TYPES || !((1u << own) & MOXW_RUN_TYPES)) return nullptr;
    const MOX_TYPE type = declared != MOX_MIXED ? declared : static_cast<MOX_TYPE>(own);
    // A char or string goes out only as a char or a string: the text is there
    // whenever the type takes one.
    const char *text = nullptr;
    if (own == MOX_CHAR || own == MOX_STRING) {
        text = elements.text(i);
        if (!text) return nullptr; // lost: left out by the public path
    }
    if (type == MOX_CHAR && !mox_char_is_valid(text[0])) return nullptr; // recorded as bad text there
    if (static_cast<size_t>(end - out) < 10) return nullptr;
    if (tagged) *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
    switch (type) {
    case MOX_NULL:
    case MOX_BOOL_TRUE:
    case MOX_BOOL_FALSE: return out;
    case MOX_CHAR: *out = static_cast<uint8_t>(text[0]); return out + 1;
    case MOX_STRING: return priv_moxw_run_text(out, end, text, elements.length_of(text));
    case MOX_INT8:
    case MOX_UINT8:
    case MOX_INT16:
    case MOX_INT32:
    case MOX_INT64:
    case MOX_FLOAT32:
    case MOX_FLOAT64: return priv_moxw_fixed_payload(out, elements, i, type);
    default: return nullptr;
    }
}

// The elements from `first` to `last` at *out, each with its key in an
// object. Returns where it stopped; *out is moved past what was laid out.
// The source comes by value: a copy of its own stays in registers across
// the copies of texts, which the caller's could not.
template <typename Elements>
static MOX_ALWAYS_INLINE size_t priv_moxw_run_elements(uint8_t **out, uint8_t *end, const Elements elements,
                                                       MOX_TYPE declared, size_t first, size_t last, bool tagged) {
    const bool keyed = elements.keyed();
    uint8_t *at = *out;
    size_t i = first;
    for (; i < last; ++i) {
        uint8_t *next = at;
        if (keyed) {
            const char *key = elements.key(i);
            if (!(key && (next = priv_moxw_run_text(at, end, key, elements.length_of(key))))) break;
        }
        next = priv_moxw_run_value(next, end, elements, i, declared, tagged);
        if (!next) break;
        at = next;
    }
    *out = at;
    return i;
}

// The elements from `first` on at *out, as many as the innermost open
// container admits and the buffer holds: the tag rule decided once for the
// whole run. The container must be open and wait for its next element (and,
// in an object, for a key); a typed one takes only values of its type, a
// counted one no more than it has left. Returns where it stopped; *out is
// moved past what was laid out. Bytes laid out for an element the run then
// stops at are not taken; the public path writes the same bytes there next.
template <typename Elements>
static size_t priv_moxw_run_admitted(moxw_context_t *ctx, const Elements &elements, MOX_TYPE declared, size_t first,
                                     uint8_t **out, uint8_t *end) {
    priv_moxw_container_t *innermost = ctx->head;
    const uint8_t flags = innermost->flags;
    const uint8_t wanted = elements.keyed() ? (CONTAINER_IS_OBJECT | CONTAINER_EXPECTS_KEY) : CONTAINER_IS_ARRAY;
    if ((flags & wanted) != wanted) return first;
    if ((flags & CONTAINER_IS_TYPED) && declared != innermost->type) return first;
    size_t last = elements.count();
    if ((flags & CONTAINER_IS_SIZED) && innermost->remaining < last - first) last = first + innermost->remaining;
    const bool tagged = !(flags & CONTAINER_IS_TYPED);
    const size_t stop = priv_moxw_run_elements(out, end, elements, declared, first, last, tagged);
    if (flags & CONTAINER_IS_SIZED) innermost->remaining -= stop - first;
    return stop;
}

// Whether runs may go straight into the sink: the encoding build, with
// sizes by the default rule (the public path writes the uint8-first ones).
static inline bool priv_moxw_takes_runs(const moxw_context_t *ctx) { return ctx->takes_runs && !ctx->uint8_first; }

/* Writes elements from `first` on (each with its key in an object), each
 * as `declared` (MOX_MIXED: as its own type), straight into a built-in
 * sink's buffer, leaving the bytes, the count and the open container
 * exactly as the public writers would, and stops at the first element it
 * leaves to them: one the source's interface above ends the run at, a char
 * above 127, one beyond the container's count or without room in the
 * buffer. The innermost open container must be the one the elements go to.
 * Returns the index it stopped at. */
template <typename Elements>
static size_t priv_moxw_write_run(moxw_context_t *ctx, const Elements &elements, MOX_TYPE declared, size_t first) {
    if (!priv_moxw_takes_runs(ctx)) return first;
    uint8_t *end;
    uint8_t *const start = priv_moxw_window(ctx, &end);
    uint8_t *out = start;
    const size_t stop = priv_moxw_run_admitted(ctx, elements, declared, first, &out, end);
    if (out != start) priv_moxw_commit(ctx, static_cast<size_t>(out - start));
    return stop;
}

/* What priv_moxw_open_run did, and the element it stopped at. */
typedef enum priv_moxw_opened_t {
    PRIV_MOXW_NOT_OPENED, /* nothing: the public opener is to be called */
    PRIV_MOXW_OPENED,     /* the container is open, elements before `next` written */
    PRIV_MOXW_WRITTEN     /* the whole container is written and closed */
} priv_moxw_opened_t;

typedef struct priv_moxw_open_result_t {
    priv_moxw_opened_t state;
    size_t next;
} priv_moxw_open_result_t;

// The opener's tag, "$" type and "#" count take at most 13 bytes.
enum : size_t { MOXW_OPENER_ROOM = 13 };

/* Opens a one-dimensional container (MOX_ARRAY or MOX_OBJECT, as the source
 * is keyed; a count of 0 means no count) typed `declared` (MOX_MIXED: not
 * typed) straight in a built-in sink's buffer, as moxw_begin_array or
 * moxw_begin_object would, writes its elements from 0 as priv_moxw_write_run
 * does and, when that takes every element, closes it as moxw_end would.
 * When it opens nothing it changes nothing either, but for a refusal
 * recorded as the public opener records it (which that opener then meets
 * again). */
template <typename Elements>
static priv_moxw_open_result_t priv_moxw_open_run(moxw_context_t *ctx, MOX_TYPE container, size_t count,
                                                  const Elements &elements, MOX_TYPE declared) {
    const priv_moxw_open_result_t not_opened = {PRIV_MOXW_NOT_OPENED, 0};
    if (!priv_moxw_takes_runs(ctx)) return not_opened;
    // What the public opener would refuse, or grow the stack for, is left to it.
    if (priv_moxw_depth(ctx) + 1 >= ctx->stack_capacity || static_cast<uint64_t>(count) > INT64_MAX ||
        !mox_type_is_valid(declared))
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
    entry.type = declared;
    entry.remaining = count;
    if (declared != MOX_MIXED) {
        *out++ = '$';
        *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[declared]);
        entry.flags |= CONTAINER_IS_TYPED;
    }
    if (count > 0) {
        *out++ = '#';
        out = priv_moxw_run_size(out, count);
        entry.flags |= CONTAINER_IS_SIZED;
    }
    priv_moxw_container_stack_push(ctx, &entry);
    const size_t stop = priv_moxw_run_admitted(ctx, elements, declared, 0, &out, end);
    // Every element written: closed here as moxw_end would close it.
    const bool closes = stop == elements.count() && (count > 0 ? ctx->head->remaining == 0 : out != end);
    if (closes) {
        priv_moxw_container_stack_pop(ctx);
        if (count == 0) *out++ = container == MOX_OBJECT ? '}' : ']';
    }
    priv_moxw_commit(ctx, static_cast<size_t>(out - start));
    return {closes ? PRIV_MOXW_WRITTEN : PRIV_MOXW_OPENED, stop};
}

// What a flat container holds: values of fixed size, texts, and containers
// that go out empty.
static constexpr uint32_t MOXW_FLAT_TYPES =
    MOXW_FIXED_SIZE_TYPES | (1u << MOX_CHAR) | (1u << MOX_STRING) | (1u << MOX_ARRAY) | (1u << MOX_OBJECT);

// The most bytes an element of a flat container takes beyond the bytes of
// its text and its key: a marker and 8 bytes, or a marker and a size, and
// the key's size.
enum : size_t { MOXW_FLAT_ELEMENT_ROOM = 10, MOXW_FLAT_KEY_ROOM = 9 };

// Element i of a flat container going out as `type`, at `out`; returns the
// end of its bytes.
template <typename Elements>
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_flat_payload(uint8_t *out, const Elements &elements, size_t i,
                                                         MOX_TYPE type) {
    if ((1u << type) & MOXW_FIXED_SIZE_TYPES) return priv_moxw_fixed_payload(out, elements, i, type); // the bulk
    switch (type) {
    case MOX_CHAR: *out = static_cast<uint8_t>(elements.text(i)[0]); return out + 1;
    case MOX_STRING: {
        const char *text = elements.text(i);
        return priv_moxw_sized_text(out, text, elements.length_of(text));
    }
    case MOX_ARRAY: *out = ']'; return out + 1; // its opener is its tag, due or implied
    case MOX_OBJECT: *out = '}'; return out + 1;
    default: return out;
    }
}

// A member's key, its size first, at `out`; returns its end.
template <typename Elements>
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_flat_key(uint8_t *out, const Elements &elements, size_t i) {
    const char *key = elements.key(i);
    return priv_moxw_sized_text(out, key, elements.length_of(key));
}

// The elements of a flat container at `out`, keyed or not, tagged or all
// of the declared type: each combination a loop of its own, free of the
// others' tests. Returns the end of their bytes.
template <bool Keyed, bool Tagged, typename Elements>
static MOX_ALWAYS_INLINE uint8_t *priv_moxw_flat_elements(uint8_t *out, const Elements &elements, MOX_TYPE declared) {
    const size_t count = elements.count();
    for (size_t i = 0; i < count; ++i) {
        if constexpr (Keyed) out = priv_moxw_flat_key(out, elements, i);
        MOX_TYPE type = declared;
        if constexpr (Tagged) {
            type = elements.type(i);
            *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[type]);
        }
        out = priv_moxw_flat_payload(out, elements, i, type);
    }
    return out;
}

/* Writes a whole flat container (MOX_ARRAY, or MOX_OBJECT with a keyed
 * source): its elements (none, or a few), every one of a type in
 * MOXW_FLAT_TYPES, each as `declared` (MOX_MIXED: as its own type, tagged),
 * straight in a built-in sink's buffer, with a "#" count when `counted`,
 * else closed by its closer. The caller vouches for each element: a text
 * (and a key) is there, a char is at most 127, a container is one that goes
 * out empty, a declared type holds every value. `most` is what the
 * elements, keys and texts take at most (MOXW_FLAT_ELEMENT_ROOM and
 * MOXW_FLAT_KEY_ROOM beyond each text's and key's bytes). The bytes, the
 * count and the enclosing container come out as the public openers, value
 * writers and moxw_end would leave them. The container takes no place on
 * the stack of open containers, so it never needs that stack to grow.
 * Returns false, with nothing written, when the public path is to write it
 * instead: no runs here, no room for the whole container, or the container
 * refused where it stands (recorded as the public opener records it, which
 * that opener then meets again and records nothing new). */
template <typename Elements>
static MOX_ALWAYS_INLINE bool priv_moxw_write_flat_container(moxw_context_t *ctx, MOX_TYPE container,
                                                             const Elements &elements, MOX_TYPE declared, bool counted,
                                                             size_t most) {
    if (!priv_moxw_takes_runs(ctx)) return false;
    const size_t count = elements.count();
    const bool keyed = container == MOX_OBJECT;
    uint8_t *end;
    uint8_t *const start = priv_moxw_window(ctx, &end);
    const size_t room = static_cast<size_t>(end - start);
    if (room <= MOXW_OPENER_ROOM || room - MOXW_OPENER_ROOM - 1 < most) return false; // the closer after them
    const priv_moxw_tag_t tag = priv_moxw_tag_rule(ctx, container);
    if (tag == MOXW_TAG_REFUSED) return false;
    uint8_t *out = start;
    if (tag == MOXW_TAG_DUE) *out++ = keyed ? '{' : '[';
    if (declared != MOX_MIXED) {
        *out++ = '$';
        *out++ = static_cast<uint8_t>(MOXI_TYPEC_convert[declared]);
    }
    if (counted) {
        *out++ = '#';
        out = priv_moxw_run_size(out, count);
    }
    const bool tagged = declared == MOX_MIXED;
    if (keyed) out = tagged ? priv_moxw_flat_elements<true, true>(out, elements, declared)
                            : priv_moxw_flat_elements<true, false>(out, elements, declared);
    else out = tagged ? priv_moxw_flat_elements<false, true>(out, elements, declared)
                      : priv_moxw_flat_elements<false, false>(out, elements, declared);
    if (!counted) *out++ = keyed ? '}' : ']';
    priv_moxw_commit(ctx, static_cast<size_t>(out - start));
    return true;
}

#endif /* MOXW_RUN_H */
