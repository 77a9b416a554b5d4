// The reader: its context and sources, and the tree reader, a builder on
// the decoding core. Any input decodes into some tree that the release
// operations of moxr_tree.cpp can free; what went wrong is kept on the
// context.
#include "moxr_decode.h"

/* ----------------------------------------------------------- sources */

static size_t priv_moxr_read_file(void *destination, size_t size, size_t count, void *userdata) {
    return std::fread(destination, size, count, static_cast<FILE *>(userdata));
}

static int priv_moxr_peek_file(void *userdata) {
    FILE *stream = static_cast<FILE *>(userdata);
    const int c = std::fgetc(stream);
    if (c != EOF) std::ungetc(c, stream);
    return c == EOF ? -1 : c;
}

static int priv_moxr_close_file(void *userdata) { return std::fclose(static_cast<FILE *>(userdata)); }

extern "C" moxr_context_t *moxr_open_callback(void *userdata, mox_read_cb_t read_cb,
                                              mox_peek_cb_t peek_cb, mox_close_cb_t close_cb,
                                              mox_error_cb_t error_cb) {
    if (!read_cb || !peek_cb) return nullptr; // nothing to read from
    moxr_context_t *ctx = static_cast<moxr_context_t *>(std::calloc(1, sizeof *ctx));
    if (!ctx) return nullptr;
    ctx->read_cb = read_cb;
    ctx->peek_cb = peek_cb;
    ctx->close_cb = close_cb;
    ctx->error_cb = error_cb;
    ctx->userdata = userdata;
    ctx->source_kind = MOX_ENDPOINT_CALLBACK;
    return ctx;
}

// A null stream gives no context, like a failed allocation: there is
// nothing to read from.
extern "C" moxr_context_t *moxr_open_file(FILE *stream) {
    if (!stream) return nullptr;
    moxr_context_t *ctx = moxr_open_callback(stream, priv_moxr_read_file, priv_moxr_peek_file,
                                             priv_moxr_close_file, nullptr);
    if (ctx) ctx->source_kind = MOX_ENDPOINT_FILE;
    return ctx;
}

// A range with end before begin, or with a null bound, is read as empty.
extern "C" moxr_context_t *moxr_open_memory(const uint8_t *begin, const uint8_t *end) {
    if (!begin || !end) end = begin;
    // The span type is shared with the writer; the reader never writes through it.
    priv_mem_span_t *span = priv_mem_span_open(const_cast<uint8_t *>(begin), const_cast<uint8_t *>(end));
    if (!span) return nullptr;
    moxr_context_t *ctx = moxr_open_callback(span, priv_moxr_read_memory, priv_moxr_peek_memory,
                                             priv_mem_span_close, nullptr);
    if (!ctx) {
        std::free(span);
        return nullptr;
    }
    ctx->source_kind = MOX_ENDPOINT_MEMORY;
    return ctx;
}

extern "C" size_t moxr_close_context(moxr_context_t *ctx) {
    if (!ctx) return 0;
    const size_t total = ctx->total_read;
    if (ctx->close_cb) ctx->close_cb(ctx->userdata);
    std::free(ctx->scratch);
    std::free(ctx->frames);
    std::free(ctx->buffer);
    std::free(ctx);
    return total;
}

extern "C" mox_problem_t moxr_get_problem(const moxr_context_t *ctx) {
    if (!ctx) return mox_problem_t{MOX_PROBLEM_NONE, 0};
    return ctx->problem;
}


/* ------------------------------------------------------------ texts */

// A heap text of `length` bytes taken in one run, with its length before
// it and a zero after it. A text cut short by the end of input ends where
// the input did.
static moxr_string_t priv_moxr_read_text(moxr_context_t *ctx, size_t length) {
    size_t got = 0;
    uint8_t *block = priv_moxr_read_run(ctx, length, {MOXR_TEXT_HEADER, 1}, 0, &got);
    if (!block) return nullptr;
    std::memcpy(block, &got, sizeof got);
    uint8_t *text = block + MOXR_TEXT_HEADER;
    text[got] = 0;
    return reinterpret_cast<moxr_string_t>(text);
}

// A char's one byte as a text; one above 127 is kept and recorded.
static moxr_string_t priv_moxr_read_char(moxr_context_t *ctx) {
    const size_t offset = ctx->total_read;
    moxr_string_t text = priv_moxr_read_text(ctx, 1);
    if (text && !mox_char_is_valid(text[0])) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
    return text;
}

// A string's or high-precision number's text, its length read; a
// high-precision text that is no JSON number is kept and recorded.
static moxr_string_t priv_moxr_read_sized_text(moxr_context_t *ctx, MOX_TYPE type, size_t length) {
    const size_t offset = ctx->total_read;
    moxr_string_t text = priv_moxr_read_text(ctx, length);
    if (type == MOX_HIGH_PRECISION && text && !ctx->halted && !mox_text_is_json_number(text, moxr_text_length_of(text)))
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
    return text;
}


/* ------------------------------------------------------------ slots */

static inline void *priv_moxr_locate_slot(void *values, size_t index, size_t slot_size) {
    return static_cast<uint8_t *>(values) + index * slot_size;
}

// Copies n bytes; the common size known, so that the copy is a few moves
// instead of a library call.
template <size_t common> static MOX_ALWAYS_INLINE void priv_moxr_copy_bytes(void *to, const void *from, size_t n) {
    if (n == common) std::memcpy(to, from, common);
    else std::memcpy(to, from, n);
}

/* ------------------------------------------------------------- runs */

// Arrays and objects are read by the same loops: a run of members, each a
// slot of `slot_size` bytes in the values block and, in an object, a key in
// the key block. Record is moxr_array_t or moxr_object_t.
template <typename Record> static constexpr bool priv_moxr_is_keyed = std::is_same_v<Record, moxr_object_t>;

// Bytes of a member's key where a member is kept whole: in the scratch area.
template <typename Record>
static constexpr size_t priv_moxr_key_bytes = priv_moxr_is_keyed<Record> ? sizeof(moxr_string_t) : 0;

// The key block holds one slot after the keys, where the first lookup keeps
// the object's index for every copy of the record to find.
enum : size_t { MOXR_KEYS_SPARE = sizeof(moxr_string_t) };

// Blocks for `capacity` members, where the run has none yet.
template <typename Record>
static bool priv_moxr_fit_members(moxr_context_t *ctx, Record *run, size_t capacity, size_t slot_size) {
    if constexpr (priv_moxr_is_keyed<Record>)
        if (!priv_moxr_fit_slots(ctx, &run->keys, 0, capacity, sizeof(moxr_string_t), MOXR_KEYS_SPARE)) return false;
    return priv_moxr_fit_slots(ctx, &run->values, 0, capacity, slot_size, 0);
}

// Room for member `size` in every block of the run (see priv_moxr_ensure_room).
template <typename Record>
static inline bool priv_moxr_make_room(moxr_context_t *ctx, Record *run, size_t *capacity, size_t limit,
                                       size_t slot_size) {
    if (run->size < *capacity) return true;
    if constexpr (priv_moxr_is_keyed<Record>) {
        size_t key_capacity = *capacity;
        if (!priv_moxr_ensure_room(ctx, &run->keys, &key_capacity, run->size, limit, sizeof(moxr_string_t),
                                   MOXR_KEYS_SPARE))
            return false;
    }
    return priv_moxr_ensure_room(ctx, &run->values, capacity, run->size, limit, slot_size, 0);
}

// Blocks of just the members read; an object's keys end with the slot for
// its lookup index (empty, or marked with the read's pool).
template <typename Record>
static void priv_moxr_finish_members(moxr_context_t *ctx, Record *run, size_t capacity, size_t slot_size) {
    if constexpr (priv_moxr_is_keyed<Record>)
        priv_moxr_trim_slots(ctx, &run->keys, capacity + 1, run->size ? run->size + 1 : 0, sizeof(moxr_string_t));
    priv_moxr_trim_slots(ctx, &run->values, capacity, run->size, slot_size);
    if constexpr (priv_moxr_is_keyed<Record>) {
        const uintptr_t index_slot = priv_moxr_mark_pool(ctx->pool);
        if (run->keys) std::memcpy(&run->keys[run->size], &index_slot, sizeof index_slot);
    }
}

// The next member: its key (in an object) into `key`, its value into `slot`.

static void priv_moxr_read_counted_numbers(moxr_context_t *ctx, moxr_array_t *array, size_t count) {
    const size_t width = (size_t)MOXI_TYPE_size[array->type];
    size_t bytes;
    if (mox_mul_overflow(count, width, &bytes)) bytes = SIZE_MAX; // the input ends first
    size_t got = 0;
    array->values = priv_moxr_read_run(ctx, bytes, {0, 0}, width, &got);
    if (!array->values) return;
    array->size = got / width;
    if (array->size == 0) priv_moxr_fit_slots(ctx, &array->values, 0, 0, width, 0);
}


/* ------------------------------------------------- small containers */

// A run closed by its marker collects up to this many elements in the
// context's scratch area and then gets one block of just their size (none
// when empty). A longer run moves into its own block at this point and
// doubles from there: large blocks grow cheaply in place.
enum : size_t { MOXR_SMALL_RUN = 64 };

static priv_moxr_scratch_t priv_moxr_open_frame(const moxr_context_t *ctx, size_t stride) {
    const size_t start = (ctx->scratch_used + 7) & ~(size_t)7;
    return priv_moxr_scratch_t{ctx->scratch_used, start, stride};
}

// The scratch area grows no larger: deeply nested runs beyond it take
// blocks of their own at once, so the area never holds more than a small
// fixed part of a tree's memory on top of the tree.
enum : size_t { MOXR_SCRATCH_LIMIT = 64 * 1024 };

// Room for element `index` at the top of the area, which then ends after
// it so that nested runs open above. False when the area is full or
// cannot grow (halted).
static bool priv_moxr_push_frame(moxr_context_t *ctx, const priv_moxr_scratch_t &frame, size_t index) {
    const size_t end = frame.start + (index + 1) * frame.stride;
    if (end > ctx->scratch_capacity) {
        if (end > MOXR_SCRATCH_LIMIT) return false;
        size_t capacity = ctx->scratch_capacity ? ctx->scratch_capacity : 4096;
        while (capacity < end) capacity *= 2;
        void *grown = std::realloc(ctx->scratch, capacity);
        if (!grown) {
            priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
            return false;
        }
        ctx->scratch = static_cast<uint8_t *>(grown);
        ctx->scratch_capacity = capacity;
    }
    ctx->scratch_used = end;
    return true;
}

static inline uint8_t *priv_moxr_locate_frame_slot(const moxr_context_t *ctx, const priv_moxr_scratch_t &frame,
                                            size_t index) {
    return ctx->scratch + frame.start + index * frame.stride;
}

// Releases what `count` slots of `type` own, `stride` bytes apart: the
// elements of a run that got no block of its own.
static void priv_moxr_release_slots(moxr_context_t *ctx, MOX_TYPE type, const uint8_t *slots, size_t count, size_t stride) {
    if (ctx->pool) return; // a pooled read's storage stays with its pool
    for (size_t i = 0; i < count; ++i) {
        moxr_dynamic_t element = priv_moxr_pointer_to_dynamic(type, const_cast<uint8_t *>(slots + i * stride));
        priv_moxr_release_value(ctx, &element);
    }
}

// The gathered members move from the frame into blocks of just their
// number, and the frame closes. When no blocks can be had the members are
// released and the run is left empty.
template <typename Record>
static void priv_moxr_close_frame(moxr_context_t *ctx, const priv_moxr_scratch_t &frame, Record *run,
                                  size_t slot_size) {
    constexpr size_t key_bytes = priv_moxr_key_bytes<Record>;
    const uint8_t *members = priv_moxr_locate_frame_slot(ctx, frame, 0);
    if (!priv_moxr_fit_members(ctx, run, run->size, slot_size)) {
        if constexpr (priv_moxr_is_keyed<Record>) priv_moxr_release_slots(ctx, MOX_STRING, members, run->size, frame.stride);
        priv_moxr_release_slots(ctx, run->type, members + key_bytes, run->size, frame.stride);
        run->size = 0;
    } else if constexpr (!priv_moxr_is_keyed<Record>) {
        if (run->values) std::memcpy(run->values, members, run->size * frame.stride); // an empty run may have no area
    } else {
        for (size_t i = 0; i < run->size; ++i) {
            const uint8_t *member = members + i * frame.stride;
            std::memcpy(&run->keys[i], member, key_bytes);
            if (run->values) // no block for values without payload
                priv_moxr_copy_bytes<sizeof(moxr_dynamic_t)>(priv_moxr_locate_slot(run->values, i, slot_size),
                                                             member + key_bytes, slot_size);
        }
    }
    ctx->scratch_used = frame.base;
}

// Members up to the closer. The first MOXR_SMALL_RUN gather in the frame,
// each read whole into a local member first (a nested run may move the
// scratch area while it is read); a longer run goes on in its own blocks,
// whose capacity doubles.

/* ------------------------------------------------------ tree builder */

// How a container's members are kept while it is read.
enum : uint8_t {
    MOXR_TREE_NONE,     /* nothing to keep: header cut short, or a run read whole */
    MOXR_TREE_COUNTED,  /* in blocks that grow as members arrive */
    MOXR_TREE_CLOSED,   /* in the scratch area, then (spill) in blocks of its own */
};

// The tree reader's side of the decoding core: every value read goes into
// the slot of its container's record, every container into a record on
// its frame until it closes.
struct priv_moxr_tree_builder_t {
    moxr_context_t *ctx;
    moxr_dynamic_t *result;

    static constexpr bool hands_out = false;
    static constexpr bool ready() { return false; }
    static bool more(priv_moxr_frame_t *) { return true; }

    MOX_ALWAYS_INLINE void open(priv_moxr_frame_t *f) {
        f->gathering = 0;
        static_assert(sizeof(moxr_object_t) >= sizeof(moxr_array_t), "one clear serves both records");
        std::memset(&f->object, 0, sizeof f->object);
        f->array.type = MOX_MIXED;
        if (f->kind == MOXR_FRAME_ARRAY) f->array.num_dims = 1; // one dimension, its size, kept in no block
        f->tree_mode = MOXR_TREE_NONE;
    }

    // The header is read: how its members will be kept.
    MOX_ALWAYS_INLINE void begin(priv_moxr_frame_t *f) {
        if (f->kind == MOXR_FRAME_ARRAY) begin_run(f, &f->array);
        else begin_run(f, &f->object);
    }

    template <typename Record> MOX_ALWAYS_INLINE void begin_run(priv_moxr_frame_t *f, Record *run) {
        run->type = f->type;
        run->was_sized = f->counted;
        if (ctx->halted || f->ended) return;
        if constexpr (!priv_moxr_is_keyed<Record>)
            if (f->counted && priv_moxr_is_number_type(f->type)) return;
        const size_t slot_size = MOXR_TYPE_localsize[f->type];
        if (f->counted) {
            f->tree_mode = MOXR_TREE_COUNTED;
            f->capacity = priv_moxr_choose_reserve(ctx, f->count);
            if (!priv_moxr_fit_members(ctx, run, f->capacity, slot_size)) f->capacity = 0;
        } else {
            f->tree_mode = MOXR_TREE_CLOSED;
            f->spill = 0;
            f->gathering = 1;
            f->scratch = priv_moxr_open_frame(ctx, priv_moxr_key_bytes<Record> + slot_size);
        }
    }

    void dims(priv_moxr_frame_t *f) {
        moxr_array_t *array = &f->array;
        array->num_dims = f->num_dims;
        if (priv_moxr_resize_block(ctx, &array->dims, 0, array->num_dims, sizeof(size_t), 1))
            std::memcpy(array->dims, ctx->dims, array->num_dims * sizeof(size_t));
        else
            array->num_dims = 0;
        // One dimension or none is the array's size: no block for it.
        if (array->num_dims <= 1)
            priv_moxr_fit_slots(ctx, &array->dims, array->num_dims, 0, sizeof(size_t), 1);
    }

    void numbers(priv_moxr_frame_t *f) {
        priv_moxr_read_counted_numbers(ctx, &f->array, f->count);
        f->index = f->count;
    }

    void empties(priv_moxr_frame_t *f) {
        if (f->counted) f->array.size = f->count;
    }

    // Room for the next member, and where it goes.
    template <uint8_t Kind> MOX_ALWAYS_INLINE bool room(priv_moxr_frame_t *f) {
        if constexpr (Kind == MOXR_FRAME_ARRAY) return room_in(f, &f->array);
        else if constexpr (Kind == MOXR_FRAME_OBJECT) return room_in(f, &f->object);
        else return true;
    }

    template <typename Record> MOX_ALWAYS_INLINE bool room_in(priv_moxr_frame_t *f, Record *run) {
        const size_t slot_size = MOXR_TYPE_localsize[run->type];
        if (f->gathering) {
            if (MOX_LIKELY(run->size < MOXR_SMALL_RUN && priv_moxr_push_frame(ctx, f->scratch, run->size))) {
                f->slot = priv_moxr_locate_frame_slot(ctx, f->scratch, run->size) + priv_moxr_key_bytes<Record>;
                return true;
            }
            if (ctx->halted) return false;
            spill(f, run, slot_size);
        }
        if (!priv_moxr_make_room(ctx, run, &f->capacity, f->tree_mode == MOXR_TREE_COUNTED ? f->count : SIZE_MAX,
                                 slot_size))
            return false;
        f->slot = priv_moxr_locate_slot(run->values, run->size, slot_size);
        if constexpr (priv_moxr_is_keyed<Record>) f->key_slot = &run->keys[run->size];
        return true;
    }

    // The run goes on in blocks of its own, whose capacity doubles.
    template <typename Record> MOX_NOINLINE void spill(priv_moxr_frame_t *f, Record *run, size_t slot_size) {
        priv_moxr_close_frame(ctx, f->scratch, run, slot_size);
        f->spill = 1;
        f->gathering = 0;
        f->capacity = run->size;
    }

    // Where the current member goes: a gathered one into its slot of the
    // scratch area, found again each time as the area moves while a
    // container inside the member is read; any other straight into place.
    MOX_ALWAYS_INLINE void *slot(priv_moxr_frame_t *f) {
        if (!f->gathering) return f->slot;
        uint8_t *member = priv_moxr_locate_frame_slot(ctx, f->scratch, size_of(f));
        return f->kind == MOXR_FRAME_OBJECT ? member + sizeof(moxr_string_t) : member;
    }
    // Gathered members of a typed object lie a key and a narrow slot apart:
    // their keys may be unaligned.
    MOX_ALWAYS_INLINE void *key_slot(priv_moxr_frame_t *f) {
        if (!f->gathering) return f->key_slot;
        return priv_moxr_locate_frame_slot(ctx, f->scratch, f->object.size);
    }

    static size_t size_of(const priv_moxr_frame_t *f) {
        return f->kind == MOXR_FRAME_OBJECT ? f->object.size : f->array.size;
    }

    MOX_ALWAYS_INLINE void key(priv_moxr_frame_t *f, size_t length) {
        const moxr_string_t text = priv_moxr_read_sized_text(ctx, MOX_STRING, length);
        std::memcpy(key_slot(f), &text, sizeof text);
    }

    MOX_ALWAYS_INLINE void store_text(priv_moxr_frame_t *f, MOX_TYPE type, moxr_string_t text) {
        void *to = slot(f);
        if (f->type == MOX_MIXED) {
            moxr_dynamic_t *value = static_cast<moxr_dynamic_t *>(to);
            std::memset(value, 0, sizeof *value);
            value->type = type;
            value->text = text;
        } else {
            std::memcpy(to, &text, sizeof text);
        }
    }

    void text(priv_moxr_frame_t *f, MOX_TYPE type, size_t length) {
        store_text(f, type, priv_moxr_read_sized_text(ctx, type, length));
    }

    void char_text(priv_moxr_frame_t *f) { store_text(f, MOX_CHAR, priv_moxr_read_char(ctx)); }

    // A scalar member straight after room was made for it: nothing has
    // moved the scratch area since, so the slot found then still holds.
    template <uint8_t Kind>
    MOX_ALWAYS_INLINE void scalar_in(priv_moxr_frame_t *f, MOX_TYPE element_type, MOX_TYPE type) {
        store_scalar(element_type, type, f->slot);
    }

    // In a typed container, a member of no type is a container that found
    // no memory for its frame: its slot, which may hold an earlier read's
    // bytes (a reset pool), becomes an empty one.
    MOX_ALWAYS_INLINE void store_scalar(MOX_TYPE element_type, MOX_TYPE type, void *to) {
        if (element_type == MOX_MIXED) priv_moxr_read_scalar_record(ctx, type, static_cast<moxr_dynamic_t *>(to));
        else if (MOX_UNLIKELY(type == MOX_NUM_TYPES)) std::memset(to, 0, MOXR_TYPE_localsize[element_type]);
        else priv_moxr_decode_scalar(ctx, type, priv_moxr_slot_store_t{to});
    }

    // A closed container's record into its member of the frame below.
    void deliver(priv_moxr_frame_t *below, priv_moxr_frame_t *child) {
        void *to = slot(below);
        const MOX_TYPE type = child->kind == MOXR_FRAME_ARRAY ? MOX_ARRAY : MOX_OBJECT;
        if (below->type == MOX_MIXED) {
            moxr_dynamic_t *value = static_cast<moxr_dynamic_t *>(to);
            std::memset(value, 0, sizeof *value);
            value->type = type;
            if (type == MOX_ARRAY) value->array = child->array;
            else value->object = child->object;
        } else if (type == MOX_ARRAY) {
            std::memcpy(to, &child->array, sizeof child->array);
        } else {
            std::memcpy(to, &child->object, sizeof child->object);
        }
    }

    MOX_ALWAYS_INLINE void member_done(priv_moxr_frame_t *f) {
        if (f->kind == MOXR_FRAME_OBJECT) member_done_in<MOXR_FRAME_OBJECT>(f);
        else member_done_in<MOXR_FRAME_ARRAY>(f); // the root holds no record of its own: nothing counts on it
    }

    template <uint8_t Kind> MOX_ALWAYS_INLINE void member_done_in(priv_moxr_frame_t *f) {
        if constexpr (Kind == MOXR_FRAME_OBJECT) f->object.size++;
        else f->array.size++;
    }

    void finish(priv_moxr_frame_t *f) {
        if (f->kind == MOXR_FRAME_ARRAY) finish_run(f, &f->array);
        else finish_run(f, &f->object);
    }

    template <typename Record> void finish_run(priv_moxr_frame_t *f, Record *run) {
        const size_t slot_size = MOXR_TYPE_localsize[run->type];
        if (f->tree_mode == MOXR_TREE_NONE) return;
        if (f->tree_mode == MOXR_TREE_CLOSED && !f->spill) {
            priv_moxr_close_frame(ctx, f->scratch, run, slot_size);
            f->capacity = run->size;
        }
        priv_moxr_finish_members(ctx, run, f->capacity, slot_size);
    }
};

// One whole value into a tree, on the frames above those open now.
static void priv_moxr_read_tree(moxr_context_t *ctx, moxr_dynamic_t *value) {
    std::memset(value, 0, sizeof *value);
    value->type = MOX_NUM_TYPES;
    priv_moxr_tree_builder_t builder{ctx, value};
    priv_moxr_core<priv_moxr_tree_builder_t> core{ctx, builder};
    const uint32_t floor = ctx->frames_used;
    priv_moxr_frame_t *root = priv_moxr_push(ctx, MOXR_FRAME_ROOT, MOXR_ROLE_VALUE);
    if (!root) return;
    root->phase = MOXR_PHASE_MEMBERS;
    root->slot = value;
    root->gathering = 0;
    root->array.size = 0;
    core.run(floor);
}

extern "C" moxr_dynamic_t moxr_read_dynamic(moxr_context_t *ctx) {
    if (!ctx) return priv_moxr_record_of(MOX_NULL);
    // A cursor inside a value: no tree can begin there.
    if (ctx->frames_used || ctx->queue_head < ctx->queue_count) return priv_moxr_record_of(MOX_NUM_TYPES);
    moxr_dynamic_t value;
    ctx->empty_elements = 0;
    priv_moxr_read_tree(ctx, &value);
    return value;
}

// Without a pool there is nowhere to put the tree: the read fails as one
// whose first allocation failed.
extern "C" moxr_dynamic_t moxr_read_dynamic_pooled(moxr_context_t *ctx, moxr_pool_t *pool) {
    if (ctx && !pool) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
        return priv_moxr_record_of(MOX_NUM_TYPES);
    }
    if (ctx) ctx->pool = pool;
    moxr_dynamic_t value = moxr_read_dynamic(ctx);
    if (ctx) ctx->pool = nullptr;
    return value;
}
