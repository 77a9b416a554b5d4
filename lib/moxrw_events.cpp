// The re-write from events: the survey's notes give each container's
// header, a second walk over the same events writes through the public
// writer calls. The output, and the problem the writer records, are what
// moxrw_write_dynamic gives for the tree of the same value.
#include "mox_internal.h"
#include "moxrw_dimensions.h"
#include "moxrw_survey.h"
#include "moxw_run.h"

#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define MOXRW_CAN_MAP 1
#endif

static void priv_moxrw_events_leave_out(moxw_context_t *ctx) {
    priv_moxw_record_problem(ctx, MOX_PROBLEM_VALUE_LEFT_OUT);
}

// An open container of the writing pass.
enum : uint8_t {
    MOXRW_FRAME_OPEN,    // open in the writer: its elements go in, its END closes it
    MOXRW_FRAME_BUFFER,  // a typed run, opened at its first element (whole in one call when it can be)
    MOXRW_FRAME_WRITTEN, // already written whole: the rest of its events write nothing
    MOXRW_FRAME_GATHER,  // a typed run held whole until its END, for a writer that lists
};

struct priv_moxrw_out_frame_t {
    MOX_TYPE declared; // the type its elements go out as; MOX_MIXED: each its own
    MOX_TYPE stored;   // the element type as read
    uint8_t state;
    bool drops_noops;
    uint64_t count; // a typed run's elements
};

enum : size_t { MOXRW_OUT_FRAMES = MOXR_MAX_DEPTH + 2 };

struct priv_moxrw_events_walk_t {
    moxw_context_t *ctx;
    priv_moxrw_side_table_t *table;
    uint8_t optimize;
    size_t depth;    // frames in use; frames[0] is the top level
    size_t skipping; // levels of a container whose events write nothing
    priv_moxrw_text_t text;
    priv_moxrw_text_t key;
    bool key_pending;
    // Bytes that outlive every event: a memory source's range. A key there
    // waits for its value where it stands; any other is copied.
    const uint8_t *stable_begin, *stable_end;
    // A typed run gathered whole: the listing writer shows a typed block
    // on one line, element by element it would show a line each. Numbers
    // as the tree's block holds them; texts as the tree's texts (length,
    // bytes, a zero), with their offsets in `run_texts`.
    bool gathers_runs;
    bool run_lost; // a gathered run that found no memory
    uint8_t *run_bytes;
    size_t run_used, run_capacity;
    size_t *run_texts;
    size_t run_count, run_texts_capacity;
    priv_moxrw_out_frame_t frames[MOXRW_OUT_FRAMES];
};

/* ---------------------------------------------------------- scalars */

// A value that is no container as the given type: its own, or the one its
// container declares (a wider integer, a float32).
static void priv_moxrw_events_scalar(moxw_context_t *ctx, const moxr_dynamic_t &value, MOX_TYPE type) {
    switch (type) {
    case MOX_NULL: moxw_write_null(ctx); break;
    case MOX_NOOP: moxw_write_noop(ctx); break;
    case MOX_BOOL_TRUE: moxw_write_bool(ctx, 1); break;
    case MOX_BOOL_FALSE: moxw_write_bool(ctx, 0); break;
    case MOX_INT8: moxw_write_int8(ctx, static_cast<int8_t>(value.int_value)); break;
    case MOX_UINT8: moxw_write_uint8(ctx, static_cast<uint8_t>(value.int_value)); break;
    case MOX_INT16: moxw_write_int16(ctx, static_cast<int16_t>(value.int_value)); break;
    case MOX_INT32: moxw_write_int32(ctx, static_cast<int32_t>(value.int_value)); break;
    case MOX_INT64: moxw_write_int64(ctx, value.int_value); break;
    case MOX_FLOAT32: moxw_write_float32(ctx, static_cast<float>(value.float_value)); break;
    case MOX_FLOAT64: moxw_write_float64(ctx, value.float_value); break;
    default: break;
    }
}

// A text as the given type: a char goes out as its first byte (0 for a
// char cut to nothing), as the tree holds it.
static void priv_moxrw_events_text(moxw_context_t *ctx, const priv_moxrw_text_t &text, MOX_TYPE type) {
    switch (type) {
    case MOX_CHAR: moxw_write_char(ctx, text.length ? text.data[0] : 0); break;
    case MOX_STRING: moxw_write_string_length(ctx, text.data, text.length); break;
    case MOX_HIGH_PRECISION: moxw_write_high_precision_length(ctx, text.data, text.length); break;
    default: break;
    }
}

// A typed run's elements, in host order, each through the writer.
template <typename T, typename Write>
static void priv_moxrw_events_numbers_as(moxw_context_t *ctx, const void *data, size_t count, Write write) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < count; ++i) write(ctx, mox_load<T>(bytes + i * sizeof(T)));
}

static void priv_moxrw_events_numbers(moxw_context_t *ctx, MOX_TYPE type, const void *data, size_t count) {
    switch (type) {
    case MOX_INT8: return priv_moxrw_events_numbers_as<int8_t>(ctx, data, count, moxw_write_int8);
    case MOX_UINT8: return priv_moxrw_events_numbers_as<uint8_t>(ctx, data, count, moxw_write_uint8);
    case MOX_INT16: return priv_moxrw_events_numbers_as<int16_t>(ctx, data, count, moxw_write_int16);
    case MOX_INT32: return priv_moxrw_events_numbers_as<int32_t>(ctx, data, count, moxw_write_int32);
    case MOX_INT64: return priv_moxrw_events_numbers_as<int64_t>(ctx, data, count, moxw_write_int64);
    case MOX_FLOAT32: return priv_moxrw_events_numbers_as<float>(ctx, data, count, moxw_write_float32);
    case MOX_FLOAT64: return priv_moxrw_events_numbers_as<double>(ctx, data, count, moxw_write_float64);
    default: return;
    }
}

/* -------------------------------------------------------- containers */

// Opens a container; one the writer refuses goes out empty and counted
// (see moxrw_write_dynamic), and its elements are passed over.
static bool priv_moxrw_events_begin(moxw_context_t *ctx, bool is_object, MOX_TYPE type, const size_t *dims,
                                    uint8_t num_dims) {
    const size_t depth = moxw_depth(ctx);
    if (is_object) moxw_begin_object(ctx, type, dims[0]);
    else moxw_begin_ndarray(ctx, type, dims, num_dims);
    if (moxw_depth(ctx) > depth) return true;
    moxw_write_empty_counted(ctx, is_object ? MOX_OBJECT : MOX_ARRAY, MOX_MIXED);
    return false;
}

static void priv_moxrw_events_empty(moxw_context_t *ctx, bool is_object) {
    static const size_t no_count = 0;
    if (priv_moxrw_events_begin(ctx, is_object, MOX_MIXED, &no_count, 1)) moxw_end(ctx);
}

// Whether an n-d array keeps its dimensions: they must describe exactly
// the elements that go out.
static bool priv_moxrw_events_keeps_dims(moxw_context_t *ctx, const moxr_event_t *begin, uint64_t writable) {
    if (begin->num_dims <= 1) return false;
    if (priv_moxrw_dimensions_match(begin->dims, begin->num_dims, writable)) return true;
    priv_moxrw_events_leave_out(ctx);
    return false;
}

// Arrays of fixed-size values and of texts go out as one typed run, as a
// tree's typed block does; chars do not.
static bool priv_moxrw_events_is_typed_run(const moxr_event_t *begin, uint8_t optimize) {
    if (!begin->counted && !optimize) return false;
    if (begin->num_dims > 1) return false;
    const MOX_TYPE type = begin->type;
    return type != MOX_MIXED && type != MOX_ARRAY && type != MOX_OBJECT && type != MOX_CHAR;
}

static priv_moxrw_out_frame_t *priv_moxrw_events_push(priv_moxrw_events_walk_t *walk, MOX_TYPE declared,
                                                      MOX_TYPE stored, uint8_t state, bool drops_noops,
                                                      uint64_t count) {
    priv_moxrw_out_frame_t *f = &walk->frames[++walk->depth];
    *f = priv_moxrw_out_frame_t{declared, stored, state, drops_noops, count};
    return f;
}

// A container's events from here on write nothing (its END included).
static void priv_moxrw_events_pass_over(priv_moxrw_events_walk_t *walk) { walk->skipping = 1; }

// A container begins: its header from the survey's note, as the tree
// re-writer plans it from the tree.
static void priv_moxrw_events_container(priv_moxrw_events_walk_t *walk, const moxr_event_t *begin) {
    moxw_context_t *ctx = walk->ctx;
    const uint8_t optimize = walk->optimize;
    const bool is_object = begin->kind == MOXR_EVENT_BEGIN_OBJECT;
    const bool planned = priv_moxrw_needs_plan(begin, optimize);
    const priv_moxrw_plan_t plan = planned ? priv_moxrw_next_plan(walk->table, begin) : priv_moxrw_plan_t{};
    if (walk->depth + 1 >= MOXRW_OUT_FRAMES) { // deeper than any input the reader accepts
        priv_moxw_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
        priv_moxrw_events_empty(ctx, is_object);
        return priv_moxrw_events_pass_over(walk);
    }
    if (begin->type == MOX_NOOP) {
        priv_moxrw_events_empty(ctx, is_object);
        return priv_moxrw_events_pass_over(walk);
    }
    const bool drops_noops = optimize || begin->counted || begin->num_dims > 1;
    if (!planned) { // untyped and uncounted, as read: a stream, its elements as they come
        static const size_t no_count = 0;
        if (!priv_moxrw_events_begin(ctx, is_object, MOX_MIXED, &no_count, 1)) return priv_moxrw_events_pass_over(walk);
        priv_moxrw_events_push(walk, MOX_MIXED, MOX_MIXED, MOXRW_FRAME_OPEN, false, 0);
        return;
    }
    if (plan.leaves_out) priv_moxrw_events_leave_out(ctx);
    const bool has_dims = !is_object && priv_moxrw_events_keeps_dims(ctx, begin, plan.writable);
    const bool empty = plan.writable == 0 && (is_object || optimize || !has_dims || begin->dims[0] == 0);
    if (empty) {
        priv_moxrw_events_empty(ctx, is_object);
        return priv_moxrw_events_pass_over(walk);
    }
    if (!is_object && priv_moxrw_events_is_typed_run(begin, optimize)) {
        priv_moxrw_events_push(walk, begin->type, begin->type, MOXRW_FRAME_BUFFER, true, plan.writable);
        // The tree's typed block goes out in one call, which names a text
        // that is no JSON number where the array begins.
        if (plan.bad_text) priv_moxw_record_problem(ctx, MOX_PROBLEM_BAD_TEXT);
        return;
    }
    const size_t count = drops_noops ? static_cast<size_t>(plan.writable) : 0;
    const bool opened = has_dims ? priv_moxrw_events_begin(ctx, false, plan.declared, begin->dims, begin->num_dims)
                                 : priv_moxrw_events_begin(ctx, is_object, plan.declared, &count, 1);
    if (!opened) return priv_moxrw_events_pass_over(walk);
    priv_moxrw_events_push(walk, plan.declared, begin->type, MOXRW_FRAME_OPEN, drops_noops, 0);
}

// A typed run meets its first element: written in one call when the
// element holds the whole run, otherwise opened for its elements one by
// one. A run the writer refuses to open writes nothing at all.
static void priv_moxrw_events_start_run(priv_moxrw_events_walk_t *walk, priv_moxrw_out_frame_t *f,
                                        const moxr_event_t *event) {
    moxw_context_t *ctx = walk->ctx;
    const bool whole = (event->kind == MOXR_EVENT_NUMBERS || event->kind == MOXR_EVENT_EMPTIES) &&
                       event->count == f->count;
    if (walk->gathers_runs && !whole) {
        f->state = MOXRW_FRAME_GATHER;
        walk->run_used = walk->run_count = 0;
        walk->run_lost = false;
        return;
    }
    if (whole) {
        moxw_write_buffer(ctx, event->data, f->stored, event->count);
        f->state = MOXRW_FRAME_WRITTEN;
        return;
    }
    const size_t depth = moxw_depth(ctx);
    moxw_begin_array(ctx, f->stored, static_cast<size_t>(f->count));
    f->state = moxw_depth(ctx) > depth ? MOXRW_FRAME_OPEN : MOXRW_FRAME_WRITTEN;
}

/* ------------------------------------------------------- typed runs */

static bool priv_moxrw_run_room(priv_moxrw_events_walk_t *walk, size_t more) {
    if (walk->run_lost) return false;
    if (walk->run_used + more <= walk->run_capacity) return true;
    size_t capacity = walk->run_capacity ? walk->run_capacity : 4096;
    while (capacity < walk->run_used + more) capacity *= 2;
    void *grown = std::realloc(walk->run_bytes, capacity);
    if (!grown) return !(walk->run_lost = true);
    walk->run_bytes = static_cast<uint8_t *>(grown);
    walk->run_capacity = capacity;
    return true;
}

static void priv_moxrw_gather_bytes(priv_moxrw_events_walk_t *walk, const void *data, size_t size) {
    if (!priv_moxrw_run_room(walk, size)) return;
    if (size) std::memcpy(walk->run_bytes + walk->run_used, data, size);
    walk->run_used += size;
}

// A text as the tree keeps one: its length before it, a zero after it,
// the next aligned for the length.
static void priv_moxrw_gather_text(priv_moxrw_events_walk_t *walk, const priv_moxrw_text_t &text) {
    if (walk->run_count == walk->run_texts_capacity) {
        const size_t capacity = walk->run_texts_capacity ? walk->run_texts_capacity * 2 : 64;
        void *grown = std::realloc(walk->run_texts, capacity * sizeof *walk->run_texts);
        if (!grown) {
            walk->run_lost = true;
            return;
        }
        walk->run_texts = static_cast<size_t *>(grown);
        walk->run_texts_capacity = capacity;
    }
    const size_t padded = (MOXR_TEXT_HEADER + text.length + 1 + 7) & ~size_t(7);
    if (!priv_moxrw_run_room(walk, padded)) return;
    uint8_t *at = walk->run_bytes + walk->run_used;
    std::memcpy(at, &text.length, sizeof text.length);
    if (text.length) std::memcpy(at + MOXR_TEXT_HEADER, text.data, text.length);
    at[MOXR_TEXT_HEADER + text.length] = 0;
    walk->run_texts[walk->run_count++] = walk->run_used + MOXR_TEXT_HEADER;
    walk->run_used += padded;
}

template <typename T> static void priv_moxrw_gather_as(priv_moxrw_events_walk_t *walk, T value) {
    priv_moxrw_gather_bytes(walk, &value, sizeof value);
}

// A scalar of a typed run into its slot, as the tree's block holds it.
static void priv_moxrw_gather_scalar(priv_moxrw_events_walk_t *walk, MOX_TYPE type, const moxr_dynamic_t &value) {
    switch (type) {
    case MOX_INT8: return priv_moxrw_gather_as(walk, static_cast<int8_t>(value.int_value));
    case MOX_UINT8: return priv_moxrw_gather_as(walk, static_cast<uint8_t>(value.int_value));
    case MOX_INT16: return priv_moxrw_gather_as(walk, static_cast<int16_t>(value.int_value));
    case MOX_INT32: return priv_moxrw_gather_as(walk, static_cast<int32_t>(value.int_value));
    case MOX_INT64: return priv_moxrw_gather_as(walk, value.int_value);
    case MOX_FLOAT32: return priv_moxrw_gather_as(walk, static_cast<float>(value.float_value));
    case MOX_FLOAT64: return priv_moxrw_gather_as(walk, value.float_value);
    default: return; // null, true, false: no payload
    }
}

static void priv_moxrw_gather_element(priv_moxrw_events_walk_t *walk, const priv_moxrw_out_frame_t *f,
                                      const moxr_event_t *event) {
    switch (event->kind) {
    case MOXR_EVENT_NUMBERS:
        priv_moxrw_gather_bytes(walk, event->data, event->count * MOXR_TYPE_localsize[f->stored]);
        walk->run_count += event->count;
        return;
    case MOXR_EVENT_EMPTIES: walk->run_count += event->count; return;
    case MOXR_EVENT_SCALAR: // a typed run without a count comes value by value
        priv_moxrw_gather_scalar(walk, f->stored, event->value);
        walk->run_count++;
        return;
    case MOXR_EVENT_TEXT:
        if (priv_moxrw_take_piece(&walk->text, event)) priv_moxrw_gather_text(walk, walk->text);
        return;
    default: return;
    }
}

// The gathered run goes out in one call, as the tree's block does. One
// that found no memory goes out empty and counted, so that the counts
// around it hold, and the writer says why.
static void priv_moxrw_write_gathered(priv_moxrw_events_walk_t *walk, MOX_TYPE type) {
    moxw_context_t *ctx = walk->ctx;
    if (walk->run_lost) {
        priv_moxw_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
        return moxw_write_empty_counted(ctx, MOX_ARRAY, MOX_MIXED);
    }
    static const uint8_t no_payload = 0;
    const void *data = walk->run_bytes ? walk->run_bytes : &no_payload;
    if (type == MOX_STRING || type == MOX_HIGH_PRECISION) {
        for (size_t i = 0; i < walk->run_count; ++i) {
            const char *text = reinterpret_cast<const char *>(walk->run_bytes + walk->run_texts[i]);
            std::memcpy(&walk->run_texts[i], &text, sizeof text);
        }
        data = walk->run_texts;
    }
    priv_moxw_write_buffer_measured(ctx, data, type, walk->run_count, moxr_text_length);
}

// Whether the writer lists rather than encodes: a null written on a
// writer of the same build shows. The listing's typed runs are gathered.
// -1 when the probe found no memory.
static int priv_moxrw_writer_lists() {
    uint8_t bytes[16] = {};
    moxw_context_t *probe = moxw_open_memory(bytes, bytes + sizeof bytes);
    if (!probe) return -1;
    moxw_write_null(probe);
    const size_t written = moxw_close_context(probe);
    return written == 1 && bytes[0] == 'Z' ? 0 : 1;
}

/* ---------------------------------------------------------- elements */

static bool priv_moxrw_is_stable(const priv_moxrw_events_walk_t *walk, const priv_moxrw_text_t &text) {
    const uint8_t *at = reinterpret_cast<const uint8_t *>(text.data);
    return walk->stable_begin && at >= walk->stable_begin && at + text.length <= walk->stable_end;
}

// The held key goes out before a member's value that goes out.
static void priv_moxrw_events_key(priv_moxrw_events_walk_t *walk) {
    if (!walk->key_pending) return;
    walk->key_pending = false;
    moxw_write_key_length(walk->ctx, walk->key.data, walk->key.length);
}

static void priv_moxrw_events_drop_key(priv_moxrw_events_walk_t *walk) { walk->key_pending = false; }

static void priv_moxrw_events_element_scalar(priv_moxrw_events_walk_t *walk, const priv_moxrw_out_frame_t *f,
                                             const moxr_event_t *event) {
    const MOX_TYPE type = event->type;
    if (type == MOX_MIXED || !mox_type_is_valid(type)) {
        priv_moxrw_events_drop_key(walk);
        return priv_moxrw_events_leave_out(walk->ctx);
    }
    if (type == MOX_NOOP && f->stored == MOX_MIXED && f->drops_noops) return priv_moxrw_events_drop_key(walk);
    priv_moxrw_events_key(walk);
    priv_moxrw_events_scalar(walk->ctx, event->value, f->declared != MOX_MIXED ? f->declared : type);
}

static void priv_moxrw_events_element(priv_moxrw_events_walk_t *walk, const moxr_event_t *event) {
    priv_moxrw_out_frame_t *f = &walk->frames[walk->depth];
    if (f->state == MOXRW_FRAME_BUFFER) priv_moxrw_events_start_run(walk, f, event);
    if (f->state == MOXRW_FRAME_GATHER) return priv_moxrw_gather_element(walk, f, event);
    if (f->state == MOXRW_FRAME_WRITTEN) {
        // Only its nested containers' notes are still to be taken.
        if (event->kind == MOXR_EVENT_BEGIN_ARRAY || event->kind == MOXR_EVENT_BEGIN_OBJECT) {
            if (priv_moxrw_needs_plan(event, walk->optimize)) priv_moxrw_next_plan(walk->table, event);
            walk->skipping = 1;
        }
        return;
    }
    moxw_context_t *ctx = walk->ctx;
    switch (event->kind) {
    case MOXR_EVENT_SCALAR: return priv_moxrw_events_element_scalar(walk, f, event);
    case MOXR_EVENT_TEXT:
        if (!priv_moxrw_take_piece(&walk->text, event)) return;
        priv_moxrw_events_key(walk);
        return priv_moxrw_events_text(ctx, walk->text, f->declared != MOX_MIXED ? f->declared : walk->text.type);
    case MOXR_EVENT_KEY:
        if (!priv_moxrw_take_piece(&walk->key, event)) return;
        if (!priv_moxrw_is_stable(walk, walk->key)) priv_moxrw_keep_text(&walk->key); // until its value comes
        walk->key_pending = true;
        return;
    case MOXR_EVENT_NUMBERS: return priv_moxrw_events_numbers(ctx, f->declared, event->data, event->count);
    case MOXR_EVENT_EMPTIES: {
        const moxr_dynamic_t none = {};
        for (size_t i = 0; i < event->count; ++i) priv_moxrw_events_scalar(ctx, none, f->declared);
        return;
    }
    case MOXR_EVENT_BEGIN_ARRAY:
    case MOXR_EVENT_BEGIN_OBJECT:
        priv_moxrw_events_key(walk);
        return priv_moxrw_events_container(walk, event);
    default: return;
    }
}

// The innermost container ends.
static void priv_moxrw_events_end(priv_moxrw_events_walk_t *walk) {
    if (walk->depth == 0) return;
    const priv_moxrw_out_frame_t *f = &walk->frames[walk->depth--];
    if (f->state == MOXRW_FRAME_OPEN) moxw_end(walk->ctx);
    else if (f->state == MOXRW_FRAME_GATHER) priv_moxrw_write_gathered(walk, f->stored);
}

// One event of the writing pass.
static void priv_moxrw_events_step(priv_moxrw_events_walk_t *walk, const moxr_event_t *event) {
    if (walk->skipping) {
        if (event->kind == MOXR_EVENT_BEGIN_ARRAY || event->kind == MOXR_EVENT_BEGIN_OBJECT) {
            if (priv_moxrw_needs_plan(event, walk->optimize)) priv_moxrw_next_plan(walk->table, event);
            walk->skipping++;
        } else if (event->kind == MOXR_EVENT_END) {
            walk->skipping--;
        }
        return;
    }
    if (event->kind == MOXR_EVENT_END) return priv_moxrw_events_end(walk);
    priv_moxrw_events_element(walk, event);
}

// The writing pass over the next value's events.
static void priv_moxrw_write_pass(priv_moxrw_events_walk_t *walk, moxr_context_t *source) {
    moxr_event_t event;
    bool any = false;
    while (moxr_next_event(source, &event)) {
        any = true;
        priv_moxrw_events_step(walk, &event);
        if (walk->depth == 0 && walk->skipping == 0 && !event.more && event.kind != MOXR_EVENT_KEY) break;
    }
    if (!any) priv_moxrw_events_leave_out(walk->ctx); // no value: the tree holds one of no type
}

/* ------------------------------------------------------------ public */

static mox_problem_t priv_moxrw_no_memory(moxw_context_t *ctx) {
    priv_moxw_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
    return mox_problem_t{MOX_PROBLEM_OUT_OF_MEMORY, 0};
}

// The two passes; [stable_begin, stable_end) is the memory both contexts
// read, when they read memory (null otherwise).
static mox_problem_t priv_moxrw_write_events(moxw_context_t *ctx, moxr_context_t *survey, moxr_context_t *source,
                                             uint8_t optimize, const uint8_t *stable_begin,
                                             const uint8_t *stable_end) {
    const int lists = priv_moxrw_writer_lists();
    if (lists < 0) return priv_moxrw_no_memory(ctx);
    priv_moxrw_side_table_t table;
    const bool surveyed = priv_moxrw_survey_value(survey, optimize, &table);
    // A survey the reader cut short (no memory for its frames) would give
    // the writing pass wrong counts: nothing is written.
    const mox_problem_t survey_problem = moxr_get_problem(survey);
    if (!surveyed || survey_problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) {
        priv_moxrw_release_table(&table);
        priv_moxw_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
        return surveyed ? survey_problem : mox_problem_t{MOX_PROBLEM_OUT_OF_MEMORY, 0};
    }
    priv_moxrw_events_walk_t *walk = static_cast<priv_moxrw_events_walk_t *>(std::malloc(sizeof *walk));
    if (!walk) {
        priv_moxrw_release_table(&table);
        return priv_moxrw_no_memory(ctx);
    }
    walk->ctx = ctx;
    walk->table = &table;
    walk->optimize = optimize;
    walk->depth = 0;
    walk->skipping = 0;
    new (&walk->text) priv_moxrw_text_t();
    new (&walk->key) priv_moxrw_text_t();
    walk->key_pending = false;
    walk->stable_begin = stable_begin;
    walk->stable_end = stable_end;
    walk->gathers_runs = lists == 1;
    walk->run_lost = false;
    walk->run_bytes = nullptr;
    walk->run_texts = nullptr;
    walk->run_used = walk->run_capacity = walk->run_count = walk->run_texts_capacity = 0;
    walk->frames[0] = priv_moxrw_out_frame_t{MOX_MIXED, MOX_MIXED, MOXRW_FRAME_OPEN, false, 0};
    priv_moxrw_write_pass(walk, source);
    const bool lost_text = walk->text.out_of_memory || walk->key.out_of_memory;
    priv_moxrw_release_text(&walk->text);
    priv_moxrw_release_text(&walk->key);
    std::free(walk->run_bytes);
    std::free(walk->run_texts);
    std::free(walk);
    priv_moxrw_release_table(&table);
    mox_problem_t problem = moxr_get_problem(source);
    if (lost_text && problem.kind == MOX_PROBLEM_NONE) problem = priv_moxrw_no_memory(ctx);
    return problem;
}

extern "C" mox_problem_t moxrw_write_events(moxw_context_t *ctx, moxr_context_t *survey, moxr_context_t *source,
                                            uint8_t optimize) {
    if (!ctx || !survey || !source) return mox_problem_t{MOX_PROBLEM_NONE, 0};
    return priv_moxrw_write_events(ctx, survey, source, optimize, nullptr, nullptr);
}

extern "C" mox_problem_t moxrw_write_memory(moxw_context_t *ctx, const uint8_t *begin, const uint8_t *end,
                                            uint8_t optimize) {
    if (!ctx) return mox_problem_t{MOX_PROBLEM_NONE, 0};
    moxr_context_t *survey = moxr_open_memory(begin, end);
    moxr_context_t *source = survey ? moxr_open_memory(begin, end) : nullptr;
    const bool empty = !begin || !end || end < begin;
    const mox_problem_t problem = source ? priv_moxrw_write_events(ctx, survey, source, optimize, empty ? nullptr : begin,
                                                                   empty ? nullptr : end)
                                         : priv_moxrw_no_memory(ctx);
    moxr_close_context(source);
    moxr_close_context(survey);
    return problem;
}

// The rest of a stream in one heap block: a pipe can be read only once.
// What a failing read leaves out ends the input there, as for the reader.
static uint8_t *priv_moxrw_slurp(FILE *input, size_t *size, bool *out_of_memory) {
    size_t capacity = 1 << 16, used = 0;
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(capacity));
    while (bytes) {
        used += std::fread(bytes + used, 1, capacity - used, input);
        if (used < capacity) break;
        uint8_t *grown = static_cast<uint8_t *>(std::realloc(bytes, capacity * 2));
        if (!grown) {
            std::free(bytes);
            bytes = nullptr;
            break;
        }
        bytes = grown;
        capacity *= 2;
    }
    *out_of_memory = bytes == nullptr;
    *size = used;
    return bytes;
}

#ifdef MOXRW_CAN_MAP
// A regular file from the stream's position on, mapped: both passes read
// the page cache's copy, and none of it counts as the process's own heap.
static bool priv_moxrw_write_mapped(moxw_context_t *ctx, FILE *input, uint8_t optimize, mox_problem_t *problem) {
    struct stat status;
    const int fd = fileno(input);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
    const off_t position = ftello(input);
    if (position < 0 || position >= status.st_size) return false;
    const size_t size = static_cast<size_t>(status.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return false;
    madvise(mapped, size, MADV_SEQUENTIAL);
    const uint8_t *bytes = static_cast<const uint8_t *>(mapped);
    *problem = moxrw_write_memory(ctx, bytes + position, bytes + size, optimize);
    munmap(mapped, size);
    return true;
}
#endif

// A stream of its own on the regular file fd, at position: opened anew
// (not dup'd), so that its offset is its own. Null where that fails.
static FILE *priv_moxrw_reopen_at(int fd, off_t position) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    FILE *stream = std::fopen(path, "rb");
    if (stream && fseeko(stream, position, SEEK_SET) != 0) {
        std::fclose(stream);
        stream = nullptr;
    }
    return stream;
}

// A regular file that cannot be mapped (under an address-space limit, say)
// is read twice, through two streams of its own from the stream's position:
// memory stays the cursors' buffers whatever the file's size, where reading
// it into memory would need all of it.
static bool priv_moxrw_write_reread(moxw_context_t *ctx, FILE *input, uint8_t optimize, mox_problem_t *problem) {
    struct stat status;
    const int fd = fileno(input);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const off_t position = ftello(input);
    if (position < 0) return false;
    FILE *survey_stream = priv_moxrw_reopen_at(fd, position);
    FILE *source_stream = survey_stream ? priv_moxrw_reopen_at(fd, position) : nullptr;
    if (!source_stream) {
        if (survey_stream) std::fclose(survey_stream);
        return false;
    }
    // Each reader takes its stream over; one never made leaves it here.
    moxr_context_t *survey = moxr_open_file(survey_stream);
    if (!survey) std::fclose(survey_stream);
    moxr_context_t *source = moxr_open_file(source_stream);
    if (!source) std::fclose(source_stream);
    *problem = survey && source ? priv_moxrw_write_events(ctx, survey, source, optimize, nullptr, nullptr)
                                : priv_moxrw_no_memory(ctx);
    moxr_close_context(source);
    moxr_close_context(survey);
    return true;
}

extern "C" mox_problem_t moxrw_write_file(moxw_context_t *ctx, FILE *input, uint8_t optimize) {
    if (!ctx) return mox_problem_t{MOX_PROBLEM_NONE, 0};
    mox_problem_t problem = {MOX_PROBLEM_NONE, 0};
    if (!input) return moxrw_write_memory(ctx, nullptr, nullptr, optimize);
#ifdef MOXRW_CAN_MAP
    if (priv_moxrw_write_mapped(ctx, input, optimize, &problem)) return problem;
    if (priv_moxrw_write_reread(ctx, input, optimize, &problem)) return problem;
#endif
    size_t size = 0;
    bool out_of_memory = false;
    uint8_t *bytes = priv_moxrw_slurp(input, &size, &out_of_memory);
    if (out_of_memory) return priv_moxrw_no_memory(ctx);
    problem = moxrw_write_memory(ctx, bytes, bytes + size, optimize);
    std::free(bytes);
    return problem;
}
