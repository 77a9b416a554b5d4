// The cursor: the decoding core with a builder that stops at every event
// and keeps nothing but the frames and one buffer.
#include "moxr_decode.h"

// The context's buffer, allocated on first use; null when out of memory
// (the read halts).
static uint8_t *priv_moxr_cursor_buffer(moxr_context_t *ctx) {
    if (!ctx->buffer) {
        ctx->buffer = static_cast<uint8_t *>(std::malloc(MOXR_CURSOR_BUFFER));
        if (!ctx->buffer) priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
    }
    return ctx->buffer;
}

// The cursor's side of the decoding core: each event goes to the context's
// queue. The core stops once the queue is full, or after an event whose
// data the next one could overwrite (the buffer, the dimensions): the
// queue then counts as full at once.
struct priv_moxr_event_builder_t {
    moxr_context_t *ctx;
    moxr_event_t *event = nullptr;
    uint32_t limit = MOXR_CURSOR_QUEUE; // events the queue takes in this run

    static constexpr bool hands_out = true;
    bool ready() const { return ctx->queue_count >= limit; }
    uint32_t events_left() const { return ready() ? 0 : limit - ctx->queue_count; }
    void flush() { limit = 0; }

    // `index`: the event's place in its container (see moxr_event_path).
    MOX_ALWAYS_INLINE void emit(MOXR_EVENT kind, MOX_TYPE type, uint32_t depth, size_t index) {
        ctx->queue_index[ctx->queue_count] = index;
        event = &ctx->queue[ctx->queue_count++];
        event->kind = kind;
        event->type = type;
        event->depth = depth;
        event->more = 0;
    }

    // The event just emitted changes an outer step of the path.
    void mark() { ctx->queue_marks[ctx->marks_count++] = (uint8_t)(ctx->queue_count - 1); }

    // A container's frame sits on its parent's (a text's in pieces on its
    // owner's): the parent's member is the container.
    static size_t place_in_parent(const priv_moxr_frame_t *f) { return (f - 1)->index; }

    static void open(priv_moxr_frame_t *) {}
    static void dims(priv_moxr_frame_t *) {}
    template <uint8_t Kind> static bool room(priv_moxr_frame_t *) { return true; }
    static void deliver(priv_moxr_frame_t *, priv_moxr_frame_t *) {}
    static void member_done(priv_moxr_frame_t *) {}
    template <uint8_t Kind> static void member_done_in(priv_moxr_frame_t *) {}

    void begin(priv_moxr_frame_t *f) {
        emit(f->kind == MOXR_FRAME_ARRAY ? MOXR_EVENT_BEGIN_ARRAY : MOXR_EVENT_BEGIN_OBJECT, f->type, ctx->depth - 1,
             place_in_parent(f));
        mark();
        event->counted = f->counted;
        event->count = f->counted ? f->count : 0;
        event->num_dims = f->has_dims ? f->num_dims : 1;
        event->dims = event->num_dims > 1 ? ctx->dims : nullptr;
        if (event->dims) flush();
    }

    void finish(priv_moxr_frame_t *f) { emit(MOXR_EVENT_END, MOX_MIXED, ctx->depth - 1, place_in_parent(f)); }

    // Bytes shown in a stream's buffer last only until the stream reads
    // again, which decoding the events after them may make it do: the
    // event that points at them ends the batch. A memory source's bytes stay.
    void shown_by_source() {
        if (ctx->source_kind == MOX_ENDPOINT_FILE) flush();
    }

    void numbers(priv_moxr_frame_t *f) {
        f->index = 0;
        f->phase = MOXR_PHASE_NUMBERS;
    }

    void empties(priv_moxr_frame_t *f) {
        if (f->counted && f->count > 0) f->phase = MOXR_PHASE_NUMBERS;
    }

    template <uint8_t Kind> MOX_ALWAYS_INLINE void scalar_in(priv_moxr_frame_t *f, MOX_TYPE, MOX_TYPE type) { scalar(f, type); }

    // Only the record's type and its payload's 8 bytes are set: the rest of
    // it means nothing for a scalar.
    MOX_ALWAYS_INLINE void scalar(priv_moxr_frame_t *f, MOX_TYPE type) {
        // The end of the input where a value would begin: no event.
        if (MOX_UNLIKELY(f->kind == MOXR_FRAME_ROOT && type == MOX_NUM_TYPES && ctx->halted)) return;
        emit(MOXR_EVENT_SCALAR, type, ctx->depth, f->index);
        event->value.type = type;
        event->value.int_value = 0;
        priv_moxr_decode_scalar(ctx, type, priv_moxr_record_store_t{&event->value});
    }

    // A number of an untyped array whose payload `read` gives from memory.
    template <typename Read> MOX_ALWAYS_INLINE void number_at(MOX_TYPE type, size_t index, Read read) {
        emit(MOXR_EVENT_SCALAR, type, ctx->depth, index);
        event->value.type = type;
        event->value.int_value = 0;
        priv_moxr_decode_payload(type, read, priv_moxr_record_store_t{&event->value});
    }

    void char_text(priv_moxr_frame_t *f) {
        const size_t offset = ctx->total_read;
        const uint8_t *at = priv_moxr_peek_bytes(ctx, 1);
        size_t got = 1;
        if (at) {
            priv_moxr_skip_bytes(ctx, 1);
            shown_by_source();
        } else {
            uint8_t *to = priv_moxr_cursor_buffer(ctx);
            got = to ? priv_moxr_take_bytes(ctx, to, 1) : 0;
            at = to;
            flush();
        }
        if (got && !mox_char_is_valid((char)at[0])) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
        emit_text(MOXR_EVENT_TEXT, MOX_CHAR, f->index, at, got, 1, false);
    }

    void emit_text(MOXR_EVENT kind, MOX_TYPE type, size_t index, const void *data, size_t count, size_t length,
                   bool more) {
        emit(kind, type, ctx->depth, index);
        if (kind == MOXR_EVENT_KEY) mark();
        // A text cut to nothing (no memory for the buffer) still points at
        // something, so that copying its zero bytes is safe.
        event->data = data ? data : "";
        event->count = count;
        event->length = length;
        event->more = more;
    }

    void key(priv_moxr_frame_t *f, size_t length) { text_event(MOXR_EVENT_KEY, MOX_STRING, f->index, length); }
    void text(priv_moxr_frame_t *f, MOX_TYPE type, size_t length) {
        text_event(MOXR_EVENT_TEXT, type, f->index, length);
    }

    // A whole text at once when the source holds it in memory or it fits
    // the buffer; otherwise a frame hands it out in pieces.
    void text_event(MOXR_EVENT kind, MOX_TYPE type, size_t index, size_t length) {
        const size_t offset = ctx->total_read;
        if (const uint8_t *bytes = priv_moxr_peek_bytes(ctx, length)) {
            priv_moxr_skip_bytes(ctx, length);
            shown_by_source();
            check_whole(type, bytes, length, offset);
            return emit_text(kind, type, index, bytes, length, length, false);
        }
        if (length > MOXR_CURSOR_BUFFER) {
            priv_moxr_frame_t *f = priv_moxr_push(ctx, MOXR_FRAME_TEXT, MOXR_ROLE_VALUE);
            if (f) {
                f->phase = MOXR_PHASE_PIECES;
                f->type = type;
                f->is_key = kind == MOXR_EVENT_KEY;
                f->count = length;
                f->product = length;
                f->count_offset = offset;
                return;
            }
            length = 0; // halted: no memory for the frame
        }
        uint8_t *to = priv_moxr_cursor_buffer(ctx);
        const size_t got = to && length ? priv_moxr_take_bytes(ctx, to, length) : 0;
        if (!ctx->halted) check_whole(type, to, got, offset);
        emit_text(kind, type, index, to, got, length, false);
        flush();
    }

    void check_whole(MOX_TYPE type, const uint8_t *bytes, size_t length, size_t offset) {
        if (type == MOX_HIGH_PRECISION && !mox_text_is_json_number(reinterpret_cast<const char *>(bytes), length))
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
    }

    // The next piece of a text or chunk of a run; true when a text has
    // handed out its last piece.
    bool more(priv_moxr_frame_t *f) {
        if (f->kind == MOXR_FRAME_TEXT) return next_piece(f);
        if (priv_moxr_is_empty_type(f->type)) {
            emit(MOXR_EVENT_EMPTIES, f->type, ctx->depth, 0);
            event->count = f->count;
            f->phase = MOXR_PHASE_MEMBERS;
            return false;
        }
        next_chunk(f);
        return false;
    }

    bool next_piece(priv_moxr_frame_t *f) {
        uint8_t *to = priv_moxr_cursor_buffer(ctx);
        size_t want = f->count < MOXR_CURSOR_BUFFER ? f->count : MOXR_CURSOR_BUFFER;
        const size_t got = to ? priv_moxr_take_bytes(ctx, to, want) : 0;
        priv_moxr_number_check_t check;
        check.state = static_cast<decltype(check.state)>(f->check_state);
        if (f->type == MOX_HIGH_PRECISION) check.feed(to, got);
        f->check_state = check.state;
        f->count -= got;
        const bool last = f->count == 0 || ctx->halted;
        if (last && f->type == MOX_HIGH_PRECISION && !ctx->halted && !check.complete())
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, f->count_offset);
        emit_text(f->is_key ? MOXR_EVENT_KEY : MOXR_EVENT_TEXT, f->type, place_in_parent(f), to, got, f->product, !last);
        flush();
        return last;
    }

    // Where the next chunk of f's run goes, and at most how many elements:
    // the caller's block at the elements' place while it has room for them,
    // else the buffer.
    uint8_t *chunk_room(priv_moxr_frame_t *f, size_t width, size_t *n) {
        const bool targeted = ctx->numbers_target && f == ctx->frames + ctx->target_level &&
                              f->count_offset == ctx->target_run && f->index < ctx->target_bytes / width;
        if (!targeted) {
            if (*n > MOXR_CURSOR_BUFFER / width) *n = MOXR_CURSOR_BUFFER / width;
            return priv_moxr_cursor_buffer(ctx);
        }
        const size_t room = ctx->target_bytes / width - f->index;
        if (*n > room) *n = room;
        return ctx->numbers_target + f->index * width;
    }

    void next_chunk(priv_moxr_frame_t *f) {
        const size_t width = (size_t)MOXI_TYPE_size[f->type];
        size_t n = f->count - f->index;
        size_t got = 0;
        const void *data = nullptr;
        const uint8_t *bytes = nullptr;
        if (width == 1) {
            if (n > MOXR_CURSOR_BUFFER) n = MOXR_CURSOR_BUFFER;
            bytes = priv_moxr_peek_bytes(ctx, n);
        }
        if (bytes) {
            priv_moxr_skip_bytes(ctx, n); // single bytes need no conversion
            shown_by_source();
            data = bytes;
            got = n;
        } else if (uint8_t *to = chunk_room(f, width, &n)) {
            if (const uint8_t *at_hand = priv_moxr_peek_bytes(ctx, n * width)) { // converted in one pass
                buf_endian_copy(to, at_hand, width, n);
                priv_moxr_skip_bytes(ctx, n * width);
                got = n;
            } else {
                got = priv_moxr_take_bytes(ctx, to, n * width) / width;
                buf_endian_swap(to, width, got);
            }
            data = to;
            flush();
        }
        const size_t first = f->index;
        f->index += got;
        if (f->index >= f->count || got < n || ctx->halted) {
            f->phase = MOXR_PHASE_MEMBERS;
            if (f == ctx->frames + ctx->target_level) ctx->numbers_target = nullptr; // the run is over
        }
        if (got == 0) return; // cut short: the END comes next
        emit(MOXR_EVENT_NUMBERS, f->type, ctx->depth, first);
        event->data = data;
        event->count = got;
    }
};

// Hands out the next queued event: every field a kind names, and a
// scalar's value record as far as it holds one, in one copy of a fixed
// size, with no branch on the kind.
enum : size_t {
    MOXR_EVENT_HANDED_OUT = offsetof(moxr_event_t, value) + offsetof(moxr_dynamic_t, int_value) + sizeof(int64_t)
};
static MOX_ALWAYS_INLINE bool priv_moxr_pop_event(moxr_context_t *ctx, moxr_event_t *event) {
    std::memcpy(static_cast<void *>(event), &ctx->queue[ctx->queue_head++], MOXR_EVENT_HANDED_OUT);
    return true;
}

// The containers open around the caller after `event`: an event that
// begins one stands inside it.
static uint32_t priv_moxr_depth_after(const moxr_event_t *event) {
    const bool begins = event->kind == MOXR_EVENT_BEGIN_ARRAY || event->kind == MOXR_EVENT_BEGIN_OBJECT;
    return event->depth + (begins ? 1 : 0);
}

// The containers open after the last event handed out: worked out from
// that event while it is queued, kept on the context once the queue is
// refilled.
static uint32_t priv_moxr_walk_depth(const moxr_context_t *ctx) {
    return ctx->queue_head ? priv_moxr_depth_after(&ctx->queue[ctx->queue_head - 1]) : ctx->walk_depth;
}

// Brings the kept path up to the events handed out before `upto` in the
// queue: a BEGIN is its parent's member and starts with no key, a KEY
// names its member. The step of level l is kept on frames[l + 1], so that
// a value at the top has a place to write to as well.
static void priv_moxr_keep_path(moxr_context_t *ctx, uint32_t upto) {
    // Only bytes in the caller's memory outlive the next event.
    const bool keys_last = ctx->source_kind == MOX_ENDPOINT_MEMORY;
    uint32_t m = ctx->marks_kept;
    for (; m < ctx->marks_count && ctx->queue_marks[m] < upto; ++m) {
        const uint32_t at = ctx->queue_marks[m];
        const moxr_event_t *e = &ctx->queue[at];
        priv_moxr_frame_t *level = ctx->frames + e->depth; // the level of the event's container
        if (e->kind == MOXR_EVENT_KEY) {
            const bool lasts = keys_last && !e->more && e->count == e->length;
            level->walk_step.key = lasts ? static_cast<const char *>(e->data) : nullptr;
            level->walk_step.key_length = lasts ? e->length : 0;
        } else {
            level->walk_step.index = ctx->queue_index[at];
            level[1].walk_step.key = nullptr;
            level[1].walk_step.key_length = 0;
        }
    }
    ctx->marks_kept = m;
}

// The queue is empty: the next events are decoded into it.
static MOX_NOINLINE bool priv_moxr_refill_and_pop(moxr_context_t *ctx, moxr_event_t *event) {
    ctx->walk_depth = priv_moxr_walk_depth(ctx);
    if (ctx->queue_head) {
        priv_moxr_keep_path(ctx, ctx->queue_head);
        ctx->path_depth = ctx->queue[ctx->queue_head - 1].depth;
        ctx->path_index = ctx->queue_index[ctx->queue_head - 1];
    }
    ctx->queue_head = ctx->queue_count = ctx->marks_count = ctx->marks_kept = 0;
    priv_moxr_event_builder_t builder{ctx};
    priv_moxr_core<priv_moxr_event_builder_t> core{ctx, builder};
    for (;;) {
        if (ctx->frames_used == 0) {
            // A value is over: its events go out before the next one begins.
            if (ctx->queue_count) break;
            if (ctx->halted) return false;
            ctx->empty_elements = 0; // a new value
            priv_moxr_frame_t *root = priv_moxr_push(ctx, MOXR_FRAME_ROOT, MOXR_ROLE_VALUE);
            if (!root) return false;
            root->phase = MOXR_PHASE_MEMBERS;
        }
        if (core.run(0)) {
            if (ctx->queue_count) break;
            builder.limit = MOXR_CURSOR_QUEUE; // a chunk cut short to nothing: no event
        }
    }
    return ctx->queue_count ? priv_moxr_pop_event(ctx, event) : false;
}

extern "C" bool moxr_next_event(moxr_context_t *ctx, moxr_event_t *event) {
    if (MOX_LIKELY(ctx && event && ctx->queue_head < ctx->queue_count)) return priv_moxr_pop_event(ctx, event);
    if (!event) return false;
    event->kind = MOXR_EVENT_NONE;
    if (!ctx) return false;
    return priv_moxr_refill_and_pop(ctx, event);
}

extern "C" void moxr_skip(moxr_context_t *ctx) {
    if (!ctx) return;
    moxr_event_t event;
    const uint32_t depth = priv_moxr_walk_depth(ctx);
    if (depth == 0) { // the next value, whole
        if (!moxr_next_event(ctx, &event)) return;
        if (event.kind == MOXR_EVENT_BEGIN_ARRAY || event.kind == MOXR_EVENT_BEGIN_OBJECT) moxr_skip(ctx);
        else while (event.more && moxr_next_event(ctx, &event)) {}
        return;
    }
    while (moxr_next_event(ctx, &event))
        if (event.kind == MOXR_EVENT_END && event.depth == depth - 1) return;
}

extern "C" size_t moxr_event_path(moxr_context_t *ctx, moxr_path_step_t *steps, size_t max_steps) {
    if (!ctx) return 0;
    if (!steps) max_steps = 0;
    const uint32_t head = ctx->queue_head;
    priv_moxr_keep_path(ctx, head);
    const size_t depth = head ? ctx->queue[head - 1].depth : ctx->path_depth;
    const size_t shown = depth < max_steps ? depth : max_steps;
    for (size_t level = 0; level < shown; ++level) steps[level] = ctx->frames[level + 1].walk_step;
    if (depth > 0 && depth <= shown) steps[depth - 1].index = head ? ctx->queue_index[head - 1] : ctx->path_index;
    return depth;
}

extern "C" bool moxr_set_numbers_target(moxr_context_t *ctx, void *target, size_t bytes) {
    if (!ctx) return false;
    ctx->numbers_target = nullptr; // a call always ends the last target
    if (!target || ctx->queue_head == 0) return false;
    const moxr_event_t *begin = &ctx->queue[ctx->queue_head - 1];
    if (begin->kind != MOXR_EVENT_BEGIN_ARRAY || !begin->counted) return false;
    if (begin->type < MOX_INT8 || begin->type > MOX_FLOAT64) return false;
    const uint32_t level = begin->depth + 1; // the array's frame sits above its parent's
    if (level >= ctx->frames_used) return false; // the run is over already
    const priv_moxr_frame_t *f = ctx->frames + level;
    if (f->kind != MOXR_FRAME_ARRAY || f->phase != MOXR_PHASE_NUMBERS) return false;
    ctx->numbers_target = static_cast<uint8_t *>(target);
    ctx->target_bytes = bytes;
    ctx->target_level = level;
    ctx->target_run = f->count_offset;
    return true;
}
