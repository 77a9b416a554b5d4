/* The reader's decoding core: one pass over the input with an explicit stack
 * of frames instead of the call stack, shared by the tree reader (moxr.cpp)
 * and the cursor (moxr_cursor.cpp). Each of them is a builder: the core
 * reads markers, headers, sizes and scalars and calls the builder for what
 * a value becomes; the cursor's builder stops the core at every event, the
 * tree's runs it to the end of the value. Values read only for what they
 * stand for (a length, count or dimension that is not an integer, an
 * element of a dimension list) are consumed here without a builder.
 * Not installed. */
#ifndef MOXR_DECODE_H
#define MOXR_DECODE_H

#include "moxr_context.h"

/* ------------------------------------------------------------ frames */

enum priv_moxr_frame_kind : uint8_t {
    MOXR_FRAME_ROOT,   /* the value a read returns: one member */
    MOXR_FRAME_ARRAY,
    MOXR_FRAME_OBJECT,
    MOXR_FRAME_TEXT,   /* a text whose length is being read, or that comes in pieces */
};

enum priv_moxr_role : uint8_t {
    MOXR_ROLE_VALUE,  /* part of the document: the builder sees it */
    MOXR_ROLE_SILENT, /* read only for what it stands for in a size place: nothing */
    MOXR_ROLE_DIMS,   /* a dimension list: its elements become the parent's dimensions */
};

enum priv_moxr_phase : uint8_t {
    MOXR_PHASE_HEADER,    /* opened: its header is read next */
    MOXR_PHASE_COUNT,     /* the frame above reads the value after "#" */
    MOXR_PHASE_DIMS_AT,   /* "@" dimensions, `index` of them read */
    MOXR_PHASE_DIMS_LIST, /* the frame above reads the dimension list */
    MOXR_PHASE_MEMBERS,
    MOXR_PHASE_NUMBERS,   /* a counted run of numbers handed out in chunks */
    MOXR_PHASE_LENGTH,    /* text: the frame above reads its length */
    MOXR_PHASE_PIECES,    /* text: handed out in pieces, `count` bytes left */
};

/* A member's progress: not begun, room made (an object's key next), its
 * value next. */
enum priv_moxr_stage : uint8_t { MOXR_STAGE_NONE, MOXR_STAGE_KEY, MOXR_STAGE_VALUE };

/* One open run's part of the tree reader's scratch area: `stride` bytes per
 * element from `start`; `base` is where the area's top stood before. */
struct priv_moxr_scratch_t {
    size_t base;
    size_t start;
    size_t stride;
};

struct priv_moxr_frame_t {
    uint8_t kind;
    uint8_t role;
    uint8_t phase;
    uint8_t stage;
    uint8_t counted;      /* "#" and an integer (or dimensions): ends after count members */
    uint8_t is_key;       /* text: an object's key */
    uint8_t spill;        /* tree: the run left the scratch area for blocks of its own */
    uint8_t num_dims;
    uint8_t bad_dims;     /* a dimension that is no size */
    uint8_t dims_overflow;/* the dimensions' product overflows */
    uint8_t ended;        /* no members follow: a run of elements without payload */
    uint8_t tree_mode;    /* tree: how the members are kept */
    uint8_t has_dims;     /* an n-d header was read */
    uint8_t check_state;  /* cursor: a high-precision text in pieces, checked so far */
    MOX_TYPE type;        /* element type; a text's own type */
    MOX_TYPE inner_type;  /* text: the innermost text of its length */
    size_t count;         /* members announced; a text's bytes left */
    size_t index;         /* members read; dimensions read */
    size_t type_offset;   /* where the "$" type byte stood */
    size_t count_offset;  /* where the count or dimensions began; a text's length */
    size_t place_offset;  /* where the size being read began */
    size_t product;       /* the dimensions' product so far */
    size_t inner_levels;  /* text: texts nested in its length, each the length of the last */
    size_t inner_offset;  /* where the innermost one's length began */
    size_t outer_offset;  /* where the length of the one around the innermost began */
    /* The tree reader's record of the container, its room and member. */
    union {
        moxr_array_t array;
        moxr_object_t object;
    };
    size_t capacity;
    priv_moxr_scratch_t scratch;
    void *slot;               /* where the current member's value goes */
    moxr_string_t *key_slot;  /* and its key */
    uint8_t gathering;        /* members go to the scratch area first */
    /* Cursor: the step of the walk's path (as handed out) at the level
     * above this frame's place, whatever this frame holds: frames always
     * reach deeper than any container the walk has seen. */
    moxr_path_step_t walk_step;
};

static_assert(sizeof(priv_moxr_frame_t) <= 256, "MOXR_CURSOR_MAX_HEAP counts 256 bytes a frame");

/* At most two frames per level of nesting (a container, and a text whose
 * length it is), the root, and a container refused for its depth. */
enum : uint32_t { MOXR_MAX_FRAMES = 2 * MOXR_MAX_DEPTH + 4 };

static inline priv_moxr_frame_t *priv_moxr_top(moxr_context_t *ctx) { return &ctx->frames[ctx->frames_used - 1]; }

/* Room for more frames, doubled up to the most any input needs; false when
 * there is no memory for it (the read halts). */
static MOX_NOINLINE bool priv_moxr_grow_frames(moxr_context_t *ctx) {
    uint32_t capacity = ctx->frames_capacity ? ctx->frames_capacity * 2 : 16;
    if (capacity > MOXR_MAX_FRAMES) capacity = MOXR_MAX_FRAMES;
    void *grown = ctx->frames_used < MOXR_MAX_FRAMES
                      ? std::realloc(ctx->frames, capacity * sizeof(priv_moxr_frame_t))
                      : nullptr;
    if (!grown) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
        return false;
    }
    ctx->frames = static_cast<priv_moxr_frame_t *>(grown);
    ctx->frames_capacity = capacity;
    return true;
}

/* A new frame on top, zeroed but for its kind and role; null when there is
 * no memory for it (the read halts). */
static MOX_ALWAYS_INLINE priv_moxr_frame_t *priv_moxr_push(moxr_context_t *ctx, uint8_t kind, uint8_t role) {
    if (MOX_UNLIKELY(ctx->frames_used == ctx->frames_capacity) && !priv_moxr_grow_frames(ctx)) return nullptr;
    priv_moxr_frame_t *frame = &ctx->frames[ctx->frames_used++];
    // The flags and counters; every other field is set where it is first used.
    std::memset(static_cast<void *>(frame), 0, offsetof(priv_moxr_frame_t, type_offset));
    frame->kind = kind;
    frame->role = role;
    frame->type = MOX_MIXED;
    return frame;
}

/* ------------------------------------------------------------ values */

static inline bool priv_moxr_is_empty_type(MOX_TYPE type) { return type >= MOX_NULL && type <= MOX_BOOL_FALSE; }

// Numbers whose slots hold their payload as is, after a byte swap.
static inline bool priv_moxr_is_number_type(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_FLOAT64; }

// What a payload decodes to before it reaches its destination: the bits of
// a float as they came (a slot keeps them, NaN payloads included), and true,
// which takes no bytes.
struct priv_moxr_float32_bits_t { uint32_t bits; };
struct priv_moxr_float64_bits_t { uint64_t bits; };
struct priv_moxr_true_t {};

// Destination: an element slot, which holds the payload as its type's
// local form (see MOXR_TYPE_localsize).
struct priv_moxr_slot_store_t {
    void *slot;
    template <typename T> MOX_ALWAYS_INLINE void operator()(T payload) const {
        if constexpr (!std::is_same_v<T, priv_moxr_true_t>) std::memcpy(slot, &payload, sizeof payload);
    }
};

// Destination: a value record, whose type is set and whose payload is clear.
struct priv_moxr_record_store_t {
    moxr_dynamic_t *value;
    template <typename T> MOX_ALWAYS_INLINE void operator()(T payload) const {
        if constexpr (std::is_same_v<T, priv_moxr_true_t>) value->bool_value = 1;
        else if constexpr (std::is_integral_v<T>) value->int_value = payload;
        else if constexpr (std::is_same_v<T, priv_moxr_float32_bits_t>) value->float_value = (double)mox_load<float>(&payload.bits);
        else value->float_value = mox_load<double>(&payload.bits);
    }
};

// The payload of a scalar of a known type (no marker), handed to `store`:
// numbers and true; null, no-op, false and no type carry nothing. `read`
// gives the payload's big-endian number of a width (1, 2, 4 or 8). The one
// place where scalars are decoded.
template <typename Store, typename Read>
static MOX_ALWAYS_INLINE void priv_moxr_decode_payload(MOX_TYPE type, Read read, Store store) {
    switch (type) {
    case MOX_BOOL_TRUE: store(priv_moxr_true_t{}); break;
    case MOX_INT8: store((int8_t)read.template take<1>()); break;
    case MOX_UINT8: store((uint8_t)read.template take<1>()); break;
    case MOX_INT16: store((int16_t)read.template take<2>()); break;
    case MOX_INT32: store((int32_t)read.template take<4>()); break;
    case MOX_INT64: store((int64_t)read.template take<8>()); break;
    case MOX_FLOAT32: store(priv_moxr_float32_bits_t{(uint32_t)read.template take<4>()}); break;
    case MOX_FLOAT64: store(priv_moxr_float64_bits_t{read.template take<8>()}); break;
    default: break;
    }
}

// Payloads from the input.
struct priv_moxr_input_payload_t {
    moxr_context_t *ctx;
    template <size_t Width> MOX_ALWAYS_INLINE uint64_t take() const {
        if constexpr (Width == 1) return priv_moxr_read_1b(ctx);
        else return priv_moxr_read_be(ctx, Width);
    }
};

// Payloads at hand in memory.
struct priv_moxr_payload_at_t {
    const uint8_t *bytes;
    template <size_t Width> MOX_ALWAYS_INLINE uint64_t take() const {
        if constexpr (Width == 1) return bytes[0];
        else return mox_load_bigendian(bytes, Width);
    }
};

template <typename Store>
static MOX_ALWAYS_INLINE void priv_moxr_decode_scalar(moxr_context_t *ctx, MOX_TYPE type, Store store) {
    priv_moxr_decode_payload(type, priv_moxr_input_payload_t{ctx}, store);
}

// A scalar into a value record of its type.
static MOX_ALWAYS_INLINE void priv_moxr_read_scalar_record(moxr_context_t *ctx, MOX_TYPE type, moxr_dynamic_t *value) {
    std::memset(value, 0, sizeof *value);
    value->type = type;
    priv_moxr_decode_scalar(ctx, type, priv_moxr_record_store_t{value});
}

// A value's marker, after any zero bytes of padding: its type, MOX_NUM_TYPES
// for a byte that is no marker (recorded) or when the read has halted. An
// input that ends before the marker records `at_end`.
static MOX_ALWAYS_INLINE MOX_TYPE priv_moxr_read_marker(moxr_context_t *ctx, MOX_PROBLEM at_end) {
    if (ctx->halted) return MOX_NUM_TYPES;
    int c;
    do c = priv_moxr_context_getc(ctx);
    while (c == 0);
    if (c < 0) {
        priv_moxr_halt_read(ctx, at_end, ctx->total_read - 1);
        return MOX_NUM_TYPES;
    }
    const MOX_TYPE type = priv_moxr_type_from_char(c);
    if (type == MOX_NUM_TYPES) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_MARKER, ctx->total_read - 1);
    return type;
}

// Up to n bytes into destination; a short delivery is the end of the input
// (recorded). Returns the bytes delivered.
static inline size_t priv_moxr_take_bytes(moxr_context_t *ctx, void *destination, size_t n) {
    const size_t got = priv_moxr_context_read(ctx, destination, n);
    if (got < n) priv_moxr_record_truncation(ctx);
    return got;
}

/* ------------------------------------------------------------- texts */

using priv_moxr_number_check_t = mox_json_number_check_t;

// Reads a text of `length` bytes only to check it: a char above 127 and a
// high-precision text that is no JSON number are recorded (at `offset`) as
// for a text that is kept. Pieces go through a small local buffer.
static void priv_moxr_skip_text(moxr_context_t *ctx, MOX_TYPE type, size_t length) {
    const size_t offset = ctx->total_read;
    priv_moxr_number_check_t check;
    bool bad_char = false;
    uint8_t piece[256];
    size_t left = length;
    while (left > 0 && !ctx->halted) {
        const size_t want = left < sizeof piece ? left : sizeof piece;
        const size_t got = priv_moxr_take_bytes(ctx, piece, want);
        if (type == MOX_HIGH_PRECISION) check.feed(piece, got);
        if (type == MOX_CHAR && got > 0) bad_char = !mox_char_is_valid((char)piece[0]);
        left -= got;
        if (got < want) break;
    }
    if (bad_char || (type == MOX_HIGH_PRECISION && !ctx->halted && !check.complete()))
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
}

/* ------------------------------------------------------- size places */

// A value read where a length, count or dimension stands: an integer, or a
// value of another type read whole and standing for 0. A text or a
// container needs frames to be read: it is `pending`, its marker taken.
struct priv_moxr_place_t {
    int64_t value;
    bool is_integer;
    bool pending;
    MOX_TYPE type;
};

// Begins the value in a size place and ends it when it needs no frame.
static MOX_ALWAYS_INLINE priv_moxr_place_t priv_moxr_begin_place(moxr_context_t *ctx) {
    // A built-in source shows an integer's marker before it is taken, so the
    // usual case needs no padding loop; a caller's callbacks keep their
    // pattern of calls.
    MOX_TYPE type = !ctx->halted && ctx->source_kind != MOX_ENDPOINT_CALLBACK
                        ? priv_moxr_type_from_char(priv_moxr_context_peek(ctx))
                        : MOX_NUM_TYPES;
    if (mox_type_is_integer(type)) priv_moxr_take_peeked(ctx);
    else type = priv_moxr_read_marker(ctx, MOX_PROBLEM_TRUNCATED);
    moxr_dynamic_t value;
    switch (type) {
    case MOX_STRING:
    case MOX_HIGH_PRECISION:
    case MOX_ARRAY:
    case MOX_OBJECT: return {0, false, true, type};
    case MOX_CHAR: priv_moxr_skip_text(ctx, MOX_CHAR, 1); return {0, false, false, type};
    default:
        value.int_value = 0;
        priv_moxr_decode_scalar(ctx, type, priv_moxr_record_store_t{&value});
        return {value.int_value, mox_type_is_integer(type), false, type};
    }
}

// The size a place stands for: negative and non-integer values stand for 0
// and are recorded at `offset`, where the place began.
static inline size_t priv_moxr_settle_size(moxr_context_t *ctx, const priv_moxr_place_t &place, size_t offset) {
    if (!place.is_integer || place.value < 0) {
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, offset);
        return 0;
    }
    return (size_t)place.value;
}

// A place's value when a frame read it: a text or container, no integer.
static constexpr priv_moxr_place_t MOXR_PLACE_OTHER = {0, false, false, MOX_NUM_TYPES};

/* -------------------------------------------------------------- core */

// The role of what a frame of `role` holds.
static inline uint8_t priv_moxr_child_role(uint8_t role) {
    return role == MOXR_ROLE_VALUE ? MOXR_ROLE_VALUE : MOXR_ROLE_SILENT;
}

// Members of an untyped array read before its numbers are taken by the
// loop for numbers at hand.
enum : size_t { MOXR_NUMBERS_AT_HAND_AFTER = 4 };

template <typename Builder> struct priv_moxr_core {
    moxr_context_t *ctx;
    Builder &builder;

    /* ---------------------------------------------------- containers */

    // Opens a container whose marker (or implied marker) is taken; the loop
    // reads its header, so that nothing here calls itself for a container
    // inside another. A container beyond the depth cap halts the read and
    // opens empty, without its header.
    // False when there is no memory for its frame (the read halts). With
    // `read_now` the header is read at once: only for a container that is
    // a member, as its header opens nothing but a pushed dimension list.
    bool open_container(uint8_t kind, uint8_t role, bool read_now = false) {
        return open_container_inline(kind, role, read_now);
    }

    // The same, inline where members are read: most containers are.
    MOX_ALWAYS_INLINE bool open_container_inline(uint8_t kind, uint8_t role, bool read_now) {
        const bool too_deep = ctx->depth >= MOXR_MAX_DEPTH;
        if (too_deep) priv_moxr_halt_read(ctx, MOX_PROBLEM_TOO_DEEP, ctx->total_read);
        priv_moxr_frame_t *f = priv_moxr_push(ctx, kind, role);
        if (!f) return false;
        ctx->depth++;
        if (role == MOXR_ROLE_VALUE) builder.open(f);
        if (too_deep) {
            f->phase = MOXR_PHASE_MEMBERS;
            end_header(f);
        } else if (read_now) {
            read_header(f);
        } else {
            f->phase = MOXR_PHASE_HEADER;
        }
        return true;
    }

    // The optional "$" type and "#" count. Most containers have neither:
    // untyped and uncounted, the members begin at once, halted or not.
    MOX_ALWAYS_INLINE void read_header(priv_moxr_frame_t *f) {
        const int c = priv_moxr_context_peek(ctx);
        if (MOX_LIKELY(c != '$' && c != '#')) {
            f->phase = MOXR_PHASE_MEMBERS;
            return end_header(f);
        }
        read_typed_or_counted_header(f, c);
    }

    MOX_NOINLINE void read_typed_or_counted_header(priv_moxr_frame_t *f, int c) {
        MOX_TYPE type = MOX_MIXED;
        if (c == '$') {
            priv_moxr_context_getc(ctx);
            f->type_offset = ctx->total_read;
            const int marker = priv_moxr_context_getc(ctx);
            if (marker < 0) {
                priv_moxr_halt_read(ctx, MOX_PROBLEM_TRUNCATED, ctx->total_read - 1);
                return after_header(f, type, false);
            }
            type = priv_moxr_type_from_char(marker); // a zero byte: explicitly untyped
            c = priv_moxr_context_peek(ctx);
        }
        f->type = type;
        if (c != '#') return after_header(f, type, false);
        priv_moxr_context_getc(ctx);
        c = priv_moxr_context_peek(ctx);
        if (c == '[' || c == '@') return after_header(f, type, true);
        f->count_offset = ctx->total_read;
        const priv_moxr_place_t place = priv_moxr_begin_place(ctx);
        if (place.pending) {
            f->phase = MOXR_PHASE_COUNT;
            return begin_pending(place.type);
        }
        settle_count(f, place);
    }

    MOX_ALWAYS_INLINE void settle_count(priv_moxr_frame_t *f, const priv_moxr_place_t &place) {
        f->count = priv_moxr_settle_size(ctx, place, f->count_offset);
        f->counted = place.is_integer; // a non-integer count leaves the run to its closer
        after_header(f, f->type, false);
    }

    // The header is read up to its dimensions.
    MOX_ALWAYS_INLINE void after_header(priv_moxr_frame_t *f, MOX_TYPE type, bool dims_follow) {
        f->phase = MOXR_PHASE_MEMBERS;
        if (f->kind == MOXR_FRAME_ARRAY && ctx->halted) {
            f->type = MOX_MIXED; // as far as the header was read, the array stays untyped
            f->counted = 0;
            return end_header(f);
        }
        if (type == MOX_NUM_TYPES) {
            // Elements of an unknown type cannot be measured: read as empty.
            priv_moxr_halt_read(ctx, MOX_PROBLEM_UNKNOWN_TYPE, f->type_offset);
            f->type = MOX_MIXED;
            return end_header(f);
        }
        if (f->kind == MOXR_FRAME_OBJECT && ctx->halted) {
            f->type = MOX_MIXED;
            f->counted = 0;
            return end_header(f);
        }
        if (f->kind == MOXR_FRAME_ARRAY && type != MOX_MIXED && !f->counted) {
            // n-dimensional header; without "#" too, as the first element of a
            // typed run may not begin with "[" or "@".
            const int c = priv_moxr_context_peek(ctx);
            if (c == '[' || c == '@') return begin_dims(f);
        } else if (dims_follow) {
            // Untyped arrays and objects have no dimensions: the "[" or "@" is
            // the first element, or begins the first key.
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, ctx->total_read);
        }
        start_members(f);
    }

    // The header ended early (halted, or an unknown type): an empty record.
    void end_header(priv_moxr_frame_t *f) {
        if (f->role == MOXR_ROLE_VALUE) builder.begin(f);
    }

    void begin_dims(priv_moxr_frame_t *f) {
        f->count_offset = ctx->total_read;
        f->product = 1;
        f->has_dims = 1;
        if (priv_moxr_context_getc(ctx) == '@') {
            f->num_dims = priv_moxr_read_1b(ctx);
            f->phase = MOXR_PHASE_DIMS_AT;
            return read_dims_at(f);
        }
        f->phase = MOXR_PHASE_DIMS_LIST;
        if (!open_container(MOXR_FRAME_ARRAY, MOXR_ROLE_DIMS)) end_dims_list(f, 0);
    }

    void add_dim(priv_moxr_frame_t *f, size_t index, size_t dim, bool good) {
        if (!good) f->bad_dims = 1;
        if (index >= 255) return;
        if (f->role == MOXR_ROLE_VALUE) ctx->dims[index] = dim;
        if (!f->dims_overflow && mox_mul_overflow(f->product, dim, &f->product)) f->dims_overflow = 1;
    }

    // "@" dimensions from `index` on; a size that needs frames leaves the
    // rest to the loop once it is read.
    void read_dims_at(priv_moxr_frame_t *f) {
        for (; f->index < f->num_dims; ++f->index) {
            if (ctx->halted) {
                add_dim(f, f->index, 0, true);
                continue;
            }
            f->place_offset = ctx->total_read;
            const priv_moxr_place_t place = priv_moxr_begin_place(ctx);
            if (place.pending) return begin_pending(place.type);
            add_dim(f, f->index, priv_moxr_settle_size(ctx, place, f->place_offset), true);
        }
        end_dims(f);
    }

    // The dimensions are read: their product is the count.
    void end_dims(priv_moxr_frame_t *f) {
        f->index = 0;
        f->phase = MOXR_PHASE_MEMBERS;
        if (f->role == MOXR_ROLE_VALUE) builder.dims(f);
        if (ctx->halted) return end_header(f);
        if (f->dims_overflow) {
            // No input can back such a count.
            priv_moxr_halt_read(ctx, MOX_PROBLEM_BAD_SIZE, f->count_offset);
            return end_header(f);
        }
        f->count = f->product;
        f->counted = 1;
        start_members(f);
    }

    // A dimension list has ended: `size` entries, the first 255 of them
    // taken as dimensions.
    void end_dims_list(priv_moxr_frame_t *f, size_t size) {
        f->num_dims = (uint8_t)size; // the field holds 8 bits
        if (size > 255) {
            // More dimensions than an array can have: the list cannot be
            // what the document means.
            priv_moxr_halt_read(ctx, MOX_PROBLEM_BAD_SIZE, f->count_offset);
        } else if (f->bad_dims) {
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, f->count_offset);
        }
        end_dims(f);
    }

    // The header is complete: the members begin.
    MOX_ALWAYS_INLINE void start_members(priv_moxr_frame_t *f) {
        const MOX_TYPE type = f->type;
        if (f->kind == MOXR_FRAME_ARRAY && priv_moxr_is_empty_type(type)) {
            if (f->counted) {
                // Elements without payload cost nothing to announce, but each
                // costs its consumers something: cap them over the whole read.
                if (f->count > MOXR_MAX_EMPTY_ELEMENTS - ctx->empty_elements) {
                    priv_moxr_record_problem(ctx, MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, f->count_offset);
                    f->count = 0;
                }
                ctx->empty_elements += f->count;
                if (f->role == MOXR_ROLE_DIMS)
                    for (size_t i = 0; i < f->count && i < 255; ++i) add_dim(parent(f), i, 0, false);
            } else {
                // Such elements take no bytes: only the closer can follow, and
                // an input that ends first is cut short like any other.
                const int next = priv_moxr_context_peek(ctx);
                if (next == ']') priv_moxr_context_getc(ctx);
                else priv_moxr_halt_read(ctx, next < 0 ? MOX_PROBLEM_TRUNCATED : MOX_PROBLEM_MISSING_CLOSER,
                                         ctx->total_read);
            }
            f->ended = 1;
            if (f->role == MOXR_ROLE_VALUE) {
                builder.begin(f);
                builder.empties(f);
            }
            return;
        }
        if (f->role == MOXR_ROLE_VALUE) {
            builder.begin(f);
            if (f->kind == MOXR_FRAME_ARRAY && f->counted && priv_moxr_is_number_type(type)) builder.numbers(f);
            return;
        }
        if (f->kind == MOXR_FRAME_ARRAY && f->counted && priv_moxr_is_number_type(type)) numbers_unseen(f);
    }

    static priv_moxr_frame_t *parent(priv_moxr_frame_t *f) { return f - 1; }

    // A counted run of numbers nobody keeps: taken in pieces, a dimension
    // list's converted to dimensions.
    void numbers_unseen(priv_moxr_frame_t *f) {
        const size_t width = (size_t)MOXI_TYPE_size[f->type];
        uint8_t piece[256];
        const size_t per_piece = sizeof piece / width;
        while (f->index < f->count && !ctx->halted) {
            size_t n = f->count - f->index;
            if (n > per_piece) n = per_piece;
            const size_t got = priv_moxr_take_bytes(ctx, piece, n * width) / width;
            if (f->role == MOXR_ROLE_DIMS) {
                for (size_t i = 0; i < got && f->index + i < 255; ++i) {
                    moxr_dynamic_t element = priv_moxr_number_at(f->type, piece + i * width);
                    add_dim(parent(f), f->index + i, element_dim(element), element_good(element));
                }
            }
            f->index += got;
            if (got < n) break;
        }
    }

    // The value of a big-endian number of type at bytes.
    static moxr_dynamic_t priv_moxr_number_at(MOX_TYPE type, const uint8_t *bytes) {
        moxr_dynamic_t value;
        std::memset(&value, 0, sizeof value);
        value.type = type;
        const size_t width = (size_t)MOXI_TYPE_size[type];
        const uint64_t bits = width == 1 ? bytes[0] : mox_load_bigendian(bytes, width);
        switch (type) {
        case MOX_INT8: value.int_value = (int8_t)bits; break;
        case MOX_UINT8: value.int_value = (uint8_t)bits; break;
        case MOX_INT16: value.int_value = (int16_t)bits; break;
        case MOX_INT32: value.int_value = (int32_t)bits; break;
        case MOX_INT64: value.int_value = (int64_t)bits; break;
        default: break; // floats are no sizes
        }
        return value;
    }

    static bool element_good(const moxr_dynamic_t &e) { return mox_type_is_integer(e.type) && e.int_value >= 0; }
    static size_t element_dim(const moxr_dynamic_t &e) { return element_good(e) ? (size_t)e.int_value : 0; }

    // The frame's members are over: it closes, and what it was is handed
    // to the frame below.
    void close_container(priv_moxr_frame_t *f) {
        const uint8_t role = f->role;
        const size_t size = f->index;
        if (role == MOXR_ROLE_VALUE) builder.finish(f);
        ctx->depth--;
        ctx->frames_used--;
        priv_moxr_frame_t *below = priv_moxr_top(ctx);
        if (role == MOXR_ROLE_DIMS) return end_dims_list(below, size);
        if (role == MOXR_ROLE_VALUE) {
            builder.deliver(below, f);
            return complete_member(below);
        }
        deliver_other(below);
    }

    // A frame below gets a value that is no integer: a text or container
    // read in a size place or as a dimension list's element, or skipped.
    void deliver_other(priv_moxr_frame_t *f) {
        switch (f->phase) {
        case MOXR_PHASE_COUNT: return settle_count(f, MOXR_PLACE_OTHER);
        case MOXR_PHASE_DIMS_AT:
            add_dim(f, f->index, priv_moxr_settle_size(ctx, MOXR_PLACE_OTHER, f->place_offset), true);
            f->index++;
            return;
        case MOXR_PHASE_LENGTH: return settle_text(f, MOXR_PLACE_OTHER);
        default:
            if (f->role == MOXR_ROLE_DIMS) add_dim(parent(f), f->index, 0, false);
            return complete_member(f);
        }
    }

    void complete_member(priv_moxr_frame_t *f) {
        if (f->role == MOXR_ROLE_VALUE) builder.member_done(f);
        f->index++;
        f->stage = MOXR_STAGE_NONE;
    }

    // The same inside the members' loop, where the frame's kind is known.
    template <uint8_t Kind> MOX_ALWAYS_INLINE void complete_member_in(priv_moxr_frame_t *f, bool keeps) {
        if (keeps) builder.template member_done_in<Kind>(f);
        f->index++;
        f->stage = MOXR_STAGE_NONE;
    }

    /* --------------------------------------------------------- texts */

    // A text or container whose marker is taken in a size place (or as a
    // text's own value, `type` being its type) is read by frames.
    void begin_pending(MOX_TYPE type) {
        if (type == MOX_ARRAY || type == MOX_OBJECT) {
            if (!open_container(type == MOX_ARRAY ? MOXR_FRAME_ARRAY : MOXR_FRAME_OBJECT, MOXR_ROLE_SILENT))
                deliver_other(priv_moxr_top(ctx));
            return;
        }
        begin_text(MOXR_ROLE_SILENT, type, false);
    }

    // A text (string, high-precision, or key) whose marker is taken: its
    // length, then its bytes. Reads it to its end when its length is an
    // integer or a scalar; a text or container in the length waits in a
    // frame, and texts nested in lengths share it.
    MOX_ALWAYS_INLINE void begin_text(uint8_t role, MOX_TYPE type, bool is_key) {
        const size_t offset = ctx->total_read;
        const priv_moxr_place_t place = priv_moxr_begin_place(ctx);
        if (MOX_LIKELY(!place.pending)) return end_text(role, type, is_key, priv_moxr_settle_size(ctx, place, offset));
        text_in_frames(role, type, is_key, offset, place);
    }

    // A text whose length is a text or container: a frame waits for it.
    MOX_NOINLINE void text_in_frames(uint8_t role, MOX_TYPE type, bool is_key, size_t offset, priv_moxr_place_t place) {
        priv_moxr_frame_t *f = priv_moxr_push(ctx, MOXR_FRAME_TEXT, role);
        if (!f) return end_text(role, type, is_key, 0); // halted: read as empty
        f->phase = MOXR_PHASE_LENGTH;
        f->type = type;
        f->is_key = is_key;
        f->count_offset = offset;
        f->inner_levels = 0;
        next_in_length(place);
    }

    // The value in the length of the innermost text of the top frame.
    void next_in_length(priv_moxr_place_t place) {
        for (;;) {
            if (place.type == MOX_ARRAY || place.type == MOX_OBJECT) {
                if (!open_container(place.type == MOX_ARRAY ? MOXR_FRAME_ARRAY : MOXR_FRAME_OBJECT, MOXR_ROLE_SILENT))
                    settle_text(priv_moxr_top(ctx), MOXR_PLACE_OTHER);
                return;
            }
            if (!place.pending) return settle_text(priv_moxr_top(ctx), place);
            // Another text in the length.
            priv_moxr_frame_t *f = priv_moxr_top(ctx);
            const size_t offset = ctx->total_read;
            f->outer_offset = f->inner_levels ? f->inner_offset : f->count_offset;
            f->inner_levels++;
            f->inner_type = place.type;
            f->inner_offset = offset;
            place = priv_moxr_begin_place(ctx);
        }
    }

    // The length of the innermost text of a text frame is read: the texts
    // nested in it end from the inside out, then the frame's own text.
    void settle_text(priv_moxr_frame_t *f, priv_moxr_place_t place) {
        if (f->inner_levels) {
            priv_moxr_skip_text(ctx, f->inner_type, priv_moxr_settle_size(ctx, place, f->inner_offset));
            // Every text around it has a text for its length: 0, recorded.
            if (f->inner_levels >= 2) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, f->outer_offset);
            place = MOXR_PLACE_OTHER;
        }
        const size_t length = priv_moxr_settle_size(ctx, place, f->count_offset);
        const uint8_t role = f->role;
        const MOX_TYPE type = f->type;
        const bool is_key = f->is_key;
        ctx->frames_used--;
        end_text(role, type, is_key, length);
    }

    // A text's length is known: its bytes, then what it was is handed on.
    MOX_ALWAYS_INLINE void end_text(uint8_t role, MOX_TYPE type, bool is_key, size_t length) {
        if (role == MOXR_ROLE_VALUE) {
            priv_moxr_frame_t *owner = priv_moxr_top(ctx);
            const uint32_t frames = ctx->frames_used;
            if (is_key) builder.key(owner, length);
            else builder.text(owner, type, length);
            if (ctx->frames_used != frames) return; // the rest comes in pieces
            return end_text_value(owner, is_key);
        }
        priv_moxr_skip_text(ctx, type, length);
        if (!ctx->frames_used) return;
        priv_moxr_frame_t *owner = priv_moxr_top(ctx);
        if (is_key) {
            owner->stage = MOXR_STAGE_VALUE;
            return;
        }
        deliver_other(owner);
    }

    // A kept text has all its bytes: the member goes on.
    void end_text_value(priv_moxr_frame_t *owner, bool is_key) {
        if (is_key) owner->stage = MOXR_STAGE_VALUE;
        else complete_member(owner);
    }

    /* ------------------------------------------------------- members */

    // The top frame's members, one after another while they need no frame
    // of their own and the builder has nothing to hand out: the one place
    // where members are read.
    template <uint8_t Kind> MOX_ALWAYS_INLINE void read_members(priv_moxr_frame_t *f) {
        // The header's outcome holds for the whole run: kept in locals, as
        // every byte-wide store into the frame would make the compiler load
        // it again.
        const bool keeps = f->role == MOXR_ROLE_VALUE;
        const bool counted = f->counted;
        const size_t count = f->count;
        const MOX_TYPE type = f->type;
        if constexpr (Kind != MOXR_FRAME_ROOT) {
            if (MOX_UNLIKELY(f->ended)) return close_container(f); // no members to read
        }
        for (;;) {
            int next = -1; // the member's first byte, when looking for the closer showed it
            if (f->stage == MOXR_STAGE_NONE) {
                if constexpr (Kind == MOXR_FRAME_ROOT) {
                    if (f->index == 1) return;
                } else if (counted) {
                    if (ctx->halted || f->index >= count) return close_container(f);
                } else {
                    if (ctx->halted) return close_container(f);
                    next = priv_moxr_context_peek(ctx);
                    if (is_closer(next, Kind == MOXR_FRAME_ARRAY ? ']' : '}')) return close_container(f);
                }
                if (keeps && !builder.template room<Kind>(f)) return close_container(f);
                f->stage = Kind == MOXR_FRAME_OBJECT ? MOXR_STAGE_KEY : MOXR_STAGE_VALUE;
            }
            if constexpr (Kind == MOXR_FRAME_OBJECT) {
                if (f->stage == MOXR_STAGE_KEY && !read_key(f)) return;
            }
            if (!read_member_value<Kind>(f, type, keeps, next)) return;
            if constexpr (Kind == MOXR_FRAME_ARRAY && Builder::hands_out) {
                // Numbers in an untyped array from memory are taken by a
                // loop of their own once the array has shown a few: a pair
                // or a triple gains nothing from it.
                if (MOX_UNLIKELY(f->index >= MOXR_NUMBERS_AT_HAND_AFTER) && type == MOX_MIXED && keeps &&
                    ctx->source_kind == MOX_ENDPOINT_MEMORY && !ctx->halted)
                    read_numbers_at_hand(f, counted ? count : SIZE_MAX);
            }
            if constexpr (Builder::hands_out) {
                if (builder.ready()) return;
            }
        }
    }

    // Members of an untyped array that are numbers whole in the memory
    // range, up to anything else (the closer, another value, the range's
    // end, the count) or a full builder: the usual body of an array of
    // numbers, without the general member loop's checks. Nothing can be
    // wrong with such a number, so nothing is recorded.
    MOX_ALWAYS_INLINE void read_numbers_at_hand(priv_moxr_frame_t *f, size_t count) {
        priv_mem_span_t *span = priv_moxr_get_span(ctx);
        uint8_t *at = span->cursor;
        const uint8_t *const end = span->end;
        const uint8_t *const start = at;
        size_t index = f->index;
        for (uint32_t left = builder.events_left(); left > 0 && at < end && index < count; --left) {
            const MOX_TYPE type = priv_moxr_type_from_char(*at);
            if (!priv_moxr_is_number_type(type)) break;
            const size_t width = (size_t)MOXI_TYPE_size[type];
            if ((size_t)(end - at) <= width) break;
            builder.number_at(type, index, priv_moxr_payload_at_t{at + 1});
            at += 1 + width;
            ++index;
        }
        span->cursor = at;
        ctx->total_read += (size_t)(at - start);
        f->index = index;
    }

    // A key whose length is an integer, read here; false when the key went
    // on in frames (or in pieces) and the loop must look at the top again.
    MOX_ALWAYS_INLINE bool read_key(priv_moxr_frame_t *f) {
        const size_t offset = ctx->total_read;
        const priv_moxr_place_t place = priv_moxr_begin_place(ctx);
        const uint8_t role = f->role == MOXR_ROLE_VALUE ? MOXR_ROLE_VALUE : MOXR_ROLE_SILENT;
        if (MOX_UNLIKELY(place.pending)) {
            text_in_frames(role, MOX_STRING, true, offset, place);
            return false;
        }
        const size_t length = priv_moxr_settle_size(ctx, place, offset);
        if (role == MOXR_ROLE_VALUE) {
            const uint32_t frames = ctx->frames_used;
            builder.key(f, length);
            if (ctx->frames_used != frames) return false; // in pieces
        } else {
            priv_moxr_skip_text(ctx, MOX_STRING, length);
        }
        f->stage = MOXR_STAGE_VALUE;
        if constexpr (Builder::hands_out) return !builder.ready();
        return true;
    }

    // Whether a run closed by its marker is over, `c` being the next byte
    // as peeked: the closer (then taken), or the input's end (recorded).
    MOX_ALWAYS_INLINE bool is_closer(int c, int closer) {
        if (c == closer) {
            priv_moxr_take_peeked(ctx);
            return true;
        }
        if (c < 0) {
            priv_moxr_record_truncation(ctx);
            return true;
        }
        return false;
    }

    // A marker byte `c` that a peek showed, taken as priv_moxr_read_marker
    // would take it.
    MOX_ALWAYS_INLINE MOX_TYPE take_peeked_marker(int c) {
        priv_moxr_take_peeked(ctx);
        const MOX_TYPE type = priv_moxr_type_from_char(c);
        if (type == MOX_NUM_TYPES) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_MARKER, ctx->total_read - 1);
        return type;
    }

    // A member's value: with its marker in an untyped container, without
    // in a typed one. True when it is complete and the frame is still on
    // top. `next` is the value's first byte when an array's loop peeked it
    // (-1 otherwise): a marker from memory is then taken without a second
    // look.
    template <uint8_t Kind>
    MOX_ALWAYS_INLINE bool read_member_value(priv_moxr_frame_t *f, MOX_TYPE element_type, bool keeps, int next) {
        MOX_TYPE type = element_type;
        if (type == MOX_MIXED) {
            if (Kind == MOXR_FRAME_ARRAY && next > 0 && !ctx->halted && ctx->source_kind == MOX_ENDPOINT_MEMORY)
                type = take_peeked_marker(next);
            else
                type = priv_moxr_read_marker(ctx, Kind == MOXR_FRAME_ROOT ? MOX_PROBLEM_NO_VALUE : MOX_PROBLEM_TRUNCATED);
        }
        switch (type) {
        case MOX_ARRAY:
        case MOX_OBJECT:
            if (open_container_inline(type == MOX_ARRAY ? MOXR_FRAME_ARRAY : MOXR_FRAME_OBJECT, priv_moxr_child_role(f->role), true))
                return false;
            type = MOX_NUM_TYPES; // no memory for it: a value of no type
            break;
        case MOX_STRING:
        case MOX_HIGH_PRECISION: {
            // A length that needs frames may have moved them: f is then
            // stale, and the loop looks at the top again.
            const uint32_t frames = ctx->frames_used;
            const priv_moxr_frame_t *const before = ctx->frames;
            begin_text(priv_moxr_child_role(f->role), type, false);
            return ctx->frames_used == frames && ctx->frames == before && f->stage == MOXR_STAGE_NONE;
        }
        case MOX_CHAR:
            if (f->role == MOXR_ROLE_VALUE) {
                builder.char_text(f);
                complete_member(f);
                return true;
            }
            priv_moxr_skip_text(ctx, MOX_CHAR, 1);
            deliver_other(f);
            return true;
        default: break;
        }
        if (MOX_LIKELY(keeps)) {
            builder.template scalar_in<Kind>(f, element_type, type);
        } else {
            moxr_dynamic_t value;
            priv_moxr_read_scalar_record(ctx, type, &value);
            if (f->role == MOXR_ROLE_DIMS) add_dim(parent(f), f->index, element_dim(value), element_good(value));
        }
        complete_member_in<Kind>(f, keeps);
        return true;
    }

    /* ---------------------------------------------------------- loop */

    // Runs the frames above `floor` until the builder has something to
    // hand out (true) or they are all closed (false).
    bool run(uint32_t floor) {
        while (ctx->frames_used > floor) {
            if (builder.ready()) return true;
            priv_moxr_frame_t *f = priv_moxr_top(ctx);
            switch (f->phase) {
            case MOXR_PHASE_HEADER: read_header(f); break;
            case MOXR_PHASE_DIMS_AT: read_dims_at(f); break;
            case MOXR_PHASE_MEMBERS:
                if (f->kind == MOXR_FRAME_ARRAY) read_members<MOXR_FRAME_ARRAY>(f);
                else if (f->kind == MOXR_FRAME_OBJECT) read_members<MOXR_FRAME_OBJECT>(f);
                else if (f->index == 1 && f->stage == MOXR_STAGE_NONE) ctx->frames_used--; // the root's value is read
                else read_members<MOXR_FRAME_ROOT>(f);
                break;
            case MOXR_PHASE_NUMBERS: builder.more(f); break;
            case MOXR_PHASE_PIECES:
                if (builder.more(f)) { // the last piece: the member goes on
                    const bool is_key = f->is_key;
                    ctx->frames_used--;
                    end_text_value(priv_moxr_top(ctx), is_key);
                }
                break;
            default: // a size place or dimension list: the frame above reads it
                priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
                ctx->frames_used--;
                break;
            }
        }
        return builder.ready();
    }
};

#endif /* MOXR_DECODE_H */
