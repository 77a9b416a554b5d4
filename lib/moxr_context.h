/* The reader's context and what every decoding path shares: taking bytes
 * from the three sources, problem recording, block allocation for trees and
 * runs of bytes, markers and big-endian numbers. Used by the tree reader
 * (moxr.cpp) and the cursor (moxr_cursor.cpp). Not installed. */
#ifndef MOXR_CONTEXT_H
#define MOXR_CONTEXT_H

#include "moxr_pool.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <sys/stat.h>

struct priv_moxr_frame_t;

/* Events the cursor decodes in one go: the cost of resuming the frames is
 * shared by that many. */
enum : uint32_t { MOXR_CURSOR_QUEUE = 32 };

/* ----------------------------------------------------------- context */

struct moxr_context_t {
    mox_read_cb_t read_cb;
    mox_peek_cb_t peek_cb;
    mox_close_cb_t close_cb;
    mox_error_cb_t error_cb;
    void *userdata;
    size_t total_read;
    mox_problem_t problem;
    uint32_t depth;       /* containers open in the current read */
    uint8_t source_kind;
    uint8_t halted;       /* the input cannot be followed further */
    size_t empty_elements; /* announced without payload in the current read */
    moxr_pool_t *pool;     /* where the current read's storage comes from; null: the heap */
    /* Slots of the small containers being read, innermost on top; each
     * gets its own block of just its size once its closer is read. Kept to
     * the context's close, so reading allocates one block per container
     * instead of one per doubling; never larger than a fixed limit. */
    uint8_t *scratch;
    size_t scratch_capacity;
    size_t scratch_used;
    /* The containers and texts being read, innermost last: the reader keeps
     * no state on the call stack, so any depth reads on any thread. Grown
     * as needed and kept to the context's close. */
    priv_moxr_frame_t *frames;
    uint32_t frames_used;
    uint32_t frames_capacity;
    /* The dimensions of the n-d array being opened (at most 255). */
    size_t dims[255];
    /* The cursor's buffer for texts, keys and numbers that are not at hand
     * in memory; allocated on the first such event. */
    uint8_t *buffer;
    /* Events decoded and not yet handed out: [queue_head, queue_count). */
    moxr_event_t queue[MOXR_CURSOR_QUEUE];
    uint32_t queue_head;
    uint32_t queue_count;
    uint32_t walk_depth; /* containers open after the last event handed out */
    /* The path of the last event handed out: each queued event's place in
     * its container, and where in the queue the BEGIN and KEY events stand,
     * the only ones that change an outer step. The steps as far as they
     * are brought up to date are kept on the frames (by level). */
    size_t queue_index[MOXR_CURSOR_QUEUE];
    uint8_t queue_marks[MOXR_CURSOR_QUEUE];
    uint32_t marks_count;
    uint32_t marks_kept; /* marks already applied to the kept path */
    uint32_t path_depth; /* the last event's depth once its batch is gone */
    size_t path_index;   /* and its place */
    /* The caller's block for the rest of one typed run of numbers
     * (moxr_set_numbers_target): the run is the frame at target_level whose
     * count began at target_run, which no other run shares. */
    uint8_t *numbers_target;
    size_t target_bytes;
    uint32_t target_level;
    size_t target_run;
};

static inline size_t priv_moxr_read_memory(void *destination, size_t size, size_t count, void *userdata) {
    priv_mem_span_t *span = static_cast<priv_mem_span_t *>(userdata);
    size_t wanted = size * count;
    const size_t room = priv_mem_span_room(span);
    if (wanted > room) wanted = room;
    if (wanted > 0) std::memcpy(destination, span->cursor, wanted);
    span->cursor += wanted;
    return wanted;
}

static inline int priv_moxr_peek_memory(void *userdata) {
    const priv_mem_span_t *span = static_cast<const priv_mem_span_t *>(userdata);
    return span->cursor < span->end ? *span->cursor : -1;
}

/* ------------------------------------------------------- primitives */

// The built-in sources are read directly; only a caller's callbacks go
// through function pointers. Every path counts and delivers the same bytes.
// A stream's byte or run that its buffer holds is served from it, anything
// else goes through the stdio calls.

// The memory range of a context opened on memory.
static inline priv_mem_span_t *priv_moxr_get_span(moxr_context_t *ctx) {
    return static_cast<priv_mem_span_t *>(ctx->userdata);
}

// One byte (0..255), or -1 at the end of input. Counts one byte either way.
static MOX_ALWAYS_INLINE int priv_moxr_context_getc(moxr_context_t *ctx) {
    ctx->total_read++;
    switch (ctx->source_kind) {
    case MOX_ENDPOINT_MEMORY: {
        priv_mem_span_t *span = priv_moxr_get_span(ctx);
        return span->cursor < span->end ? *span->cursor++ : -1;
    }
    case MOX_ENDPOINT_FILE: {
        const int c = getc_unlocked(static_cast<FILE *>(ctx->userdata));
        return c == EOF ? -1 : c;
    }
    default: {
        uint8_t byte;
        return ctx->read_cb(&byte, 1, 1, ctx->userdata) == 1 ? byte : -1;
    }
    }
}

// The next byte (0..255) without taking it, or -1 at the end of input.
static MOX_ALWAYS_INLINE int priv_moxr_context_peek(moxr_context_t *ctx) {
    switch (ctx->source_kind) {
    case MOX_ENDPOINT_MEMORY: {
        const priv_mem_span_t *span = priv_moxr_get_span(ctx);
        return span->cursor < span->end ? *span->cursor : -1;
    }
    case MOX_ENDPOINT_FILE: return mox_io_file_peek(static_cast<FILE *>(ctx->userdata));
    default: return ctx->peek_cb(ctx->userdata);
    }
}

// Takes the byte priv_moxr_context_peek just showed (not the end): from
// memory without looking at it again, from a stream or callback as a byte
// read, so that their calls stay as they were.
static MOX_ALWAYS_INLINE void priv_moxr_take_peeked(moxr_context_t *ctx) {
    if (ctx->source_kind == MOX_ENDPOINT_MEMORY) {
        priv_moxr_get_span(ctx)->cursor++;
        ctx->total_read++;
    } else {
        priv_moxr_context_getc(ctx);
    }
}

// Up to n bytes into destination; the bytes delivered, all counted.
static inline size_t priv_moxr_context_read(moxr_context_t *ctx, void *destination, size_t n) {
    size_t got;
    switch (ctx->source_kind) {
    case MOX_ENDPOINT_MEMORY: got = priv_moxr_read_memory(destination, 1, n, ctx->userdata); break;
    case MOX_ENDPOINT_FILE: got = fread_unlocked(destination, 1, n, static_cast<FILE *>(ctx->userdata)); break;
    default: got = ctx->read_cb(destination, 1, n, ctx->userdata); break;
    }
    ctx->total_read += got;
    return got;
}

// The next n bytes, when a built-in source holds them all in memory (the
// range itself, or the stream's own buffer); null otherwise. They stay in
// the source until priv_moxr_skip_bytes.
static inline const uint8_t *priv_moxr_peek_bytes(moxr_context_t *ctx, size_t n) {
    switch (ctx->source_kind) {
    case MOX_ENDPOINT_MEMORY: {
        const priv_mem_span_t *span = priv_moxr_get_span(ctx);
        return priv_mem_span_room(span) >= n ? span->cursor : nullptr;
    }
    case MOX_ENDPOINT_FILE: {
        const FILE *stream = static_cast<const FILE *>(ctx->userdata);
        return mox_io_file_buffered(stream) >= n ? mox_io_file_cursor(stream) : nullptr;
    }
    default: return nullptr;
    }
}

// Takes n bytes shown by priv_moxr_peek_bytes.
static inline void priv_moxr_skip_bytes(moxr_context_t *ctx, size_t n) {
    if (ctx->source_kind == MOX_ENDPOINT_MEMORY) priv_moxr_get_span(ctx)->cursor += n;
    else mox_io_file_skip(static_cast<FILE *>(ctx->userdata), n);
    ctx->total_read += n;
}

// Bytes the source still holds, when it can tell (memory); SIZE_MAX otherwise.
static inline size_t priv_moxr_count_remaining(moxr_context_t *ctx) {
    if (ctx->source_kind != MOX_ENDPOINT_MEMORY) return SIZE_MAX;
    const priv_mem_span_t *span = priv_moxr_get_span(ctx);
    return priv_mem_span_room(span);
}

// Bytes left in a stream that is a regular file; SIZE_MAX for pipes,
// terminals and anything else that cannot tell. A system call or two, so
// asked only before a large run.
static inline size_t priv_moxr_count_file_remaining(FILE *stream) {
    struct stat status;
    if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return SIZE_MAX;
    const off_t position = ftello(stream);
    if (position < 0 || position > status.st_size) return SIZE_MAX;
    return (size_t)(status.st_size - position);
}

/* --------------------------------------------------------- problems */

static inline void priv_moxr_record_problem(moxr_context_t *ctx, MOX_PROBLEM kind, size_t offset) {
    mox_record_problem(&ctx->problem, kind, offset);
}

// Problems after which the rest of the input cannot be followed: every
// loop ends and every further value read yields a value of no type.
static inline void priv_moxr_halt_read(moxr_context_t *ctx, MOX_PROBLEM kind, size_t offset) {
    priv_moxr_record_problem(ctx, kind, offset);
    ctx->halted = 1;
}

static inline void priv_moxr_record_truncation(moxr_context_t *ctx) {
    priv_moxr_halt_read(ctx, MOX_PROBLEM_TRUNCATED, ctx->total_read);
}

/* ------------------------------------------------------ allocation */

// A block of old_bytes (0 for none) resized to new_bytes, from the read's
// pool when it has one; null when out of memory, the block then as it was.
static MOX_ALWAYS_INLINE void *priv_moxr_resize_bytes(moxr_context_t *ctx, void *block, size_t old_bytes,
                                                      size_t new_bytes) {
    if (ctx->pool) return priv_moxr_resize_pooled(ctx->pool, block, old_bytes, new_bytes);
    if (!new_bytes) new_bytes = 1;
    void *resized = block ? std::realloc(block, new_bytes) : std::malloc(new_bytes); // malloc is the cheaper call
    if (resized && new_bytes >= MOXR_POOL_LARGE_CHUNK) mox_advise_huge_pages(resized, new_bytes); // filled next
    return resized;
}

static inline void priv_moxr_free_bytes(moxr_context_t *ctx, void *block, size_t old_bytes) {
    if (ctx->pool) priv_moxr_free_pooled(ctx->pool, block, old_bytes);
    else std::free(block);
}

// Releases what a value read so far owns; a pooled read's storage stays
// with its pool.
static inline void priv_moxr_release_value(moxr_context_t *ctx, moxr_dynamic_t *value) {
    if (!ctx->pool) moxr_cleanup_dynamic(value);
}

// A new block of bytes + spare bytes, the common case of resizing, inline
// for texts; null when out of memory (the read halts).
static MOX_ALWAYS_INLINE void *priv_moxr_new_block(moxr_context_t *ctx, size_t bytes, size_t spare) {
    void *block = nullptr;
    if (!mox_add_overflow(bytes, spare, &bytes))
        block = ctx->pool ? priv_moxr_alloc_pooled(ctx->pool, bytes) : std::malloc(bytes ? bytes : 1);
    if (!block) priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
    else if (!ctx->pool && bytes >= MOXR_POOL_LARGE_CHUNK) mox_advise_huge_pages(block, bytes); // filled at once
    return block;
}

// Resizes a block of old_count slots (none when it is null) to count slots
// of slot_size bytes plus spare bytes. On failure the block stays as it was
// and the read halts.
template <typename T>
static inline bool priv_moxr_resize_block(moxr_context_t *ctx, T **block, size_t old_count, size_t count, size_t slot_size,
                                   size_t spare) {
    size_t bytes;
    void *grown = nullptr;
    const size_t old_bytes = *block ? old_count * slot_size + spare : 0;
    if (!mox_mul_overflow(count, slot_size, &bytes) && !mox_add_overflow(bytes, spare, &bytes))
        grown = priv_moxr_resize_bytes(ctx, static_cast<void *>(*block), old_bytes, bytes);
    if (!grown) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
        return false;
    }
    *block = static_cast<T *>(grown);
    return true;
}

// A block of count element slots, from one of old_count. No slots need no
// block: an empty container, or elements without payload, leave it null.
template <typename T>
static inline bool priv_moxr_fit_slots(moxr_context_t *ctx, T **block, size_t old_count, size_t count, size_t slot_size,
                                size_t spare) {
    if (count == 0 || slot_size == 0) {
        priv_moxr_free_bytes(ctx, static_cast<void *>(*block), old_count * slot_size + spare);
        *block = nullptr;
        return true;
    }
    return priv_moxr_resize_block(ctx, block, old_count, count, slot_size, spare);
}

// The most slots a container holding `size` elements can come to: each
// further element takes at least one byte, so a memory source caps the
// growth by the bytes it has left.
static inline size_t priv_moxr_limit_growth(moxr_context_t *ctx, size_t size, size_t limit) {
    const size_t remaining = priv_moxr_count_remaining(ctx);
    if (remaining < limit - size) return size + remaining;
    return limit;
}

// Room for slot `size` in a block of `*capacity` slots: doubles the
// capacity, never beyond limit (the announced count of a counted run) nor
// beyond what the rest of the input can fill.
template <typename T>
static inline bool priv_moxr_ensure_room(moxr_context_t *ctx, T **block, size_t *capacity, size_t size,
                                  size_t limit, size_t slot_size, size_t spare) {
    if (size < *capacity) return true;
    limit = priv_moxr_limit_growth(ctx, size, limit);
    size_t wanted = *capacity ? *capacity * 2 : 1;
    if (wanted > limit || wanted < *capacity) wanted = limit;
    if (wanted <= size) wanted = size + 1; // the element is there to be read
    if (!priv_moxr_fit_slots(ctx, block, *capacity, wanted, slot_size, spare)) return false;
    *capacity = wanted;
    return true;
}

// A doubled block gives back the slots its run left unused: the slack
// would otherwise double a large tree's memory. Should the allocator refuse
// even that, the refusal is recorded, but the block stays as it is and the
// read goes on: nothing is lost.
template <typename T>
static inline void priv_moxr_trim_slots(moxr_context_t *ctx, T **block, size_t capacity, size_t size, size_t slot_size) {
    if (size >= capacity || !*block) return;
    if (size == 0 || slot_size == 0) {
        priv_moxr_free_bytes(ctx, static_cast<void *>(*block), capacity * slot_size);
        *block = nullptr;
    } else if (void *trimmed = priv_moxr_resize_bytes(ctx, static_cast<void *>(*block), capacity * slot_size,
                                                      size * slot_size)) {
        *block = static_cast<T *>(trimmed);
    } else {
        priv_moxr_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
    }
}

// Sources that cannot tell their length get at most this much room up front
// for an announced length; the block then doubles as bytes arrive.
enum : size_t { MOXR_UNKNOWN_SOURCE_RESERVE = 256 * 1024 };

// Slots to reserve up front for a counted run. Small, so that nested
// containers announcing large counts cost only what their elements fill;
// the block doubles as elements arrive.
enum : size_t { MOXR_COUNTED_RESERVE = 16 };

// Each element takes at least one byte of input, so memory sources also cap
// the reservation by the bytes left.
static inline size_t priv_moxr_choose_reserve(moxr_context_t *ctx, size_t count) {
    size_t cap = priv_moxr_count_remaining(ctx);
    if (cap > MOXR_COUNTED_RESERVE) cap = MOXR_COUNTED_RESERVE;
    return count < cap ? count : cap;
}

// Numbers from a stream are converted a piece of this size at a time, right
// after the piece arrives and while it is still in cache, instead of in a
// second pass over the whole block.
enum : size_t { MOXR_SWAP_PIECE = 256 * 1024 };

// Where a run goes in its block: `lead` bytes before it (a text's length),
// `spare` bytes after it (a text's closing zero).
struct priv_moxr_margins_t {
    size_t lead;
    size_t spare;
};

// A run that the source does not hold at hand, taken as it arrives: the
// block grows with the bytes, so no announced length allocates more than
// arrives.
static inline uint8_t *priv_moxr_read_run_in_pieces(moxr_context_t *ctx, size_t wanted, priv_moxr_margins_t margins,
                                             size_t swap_width, size_t *delivered) {
    const size_t lead = margins.lead;
    const size_t margin = lead + margins.spare; // never near SIZE_MAX: a few bytes
    uint8_t *block = nullptr;
    size_t remaining = priv_moxr_count_remaining(ctx);
    // A large run from a file gets its whole block at once, as from memory.
    if (remaining == SIZE_MAX && wanted > MOXR_UNKNOWN_SOURCE_RESERVE && ctx->source_kind == MOX_ENDPOINT_FILE)
        remaining = priv_moxr_count_file_remaining(static_cast<FILE *>(ctx->userdata));
    size_t capacity = wanted;
    if (capacity > remaining) capacity = remaining;
    if (capacity > MOXR_UNKNOWN_SOURCE_RESERVE && remaining == SIZE_MAX) capacity = MOXR_UNKNOWN_SOURCE_RESERVE;
    // Only the built-in stream is read piecewise; a caller's callback gets
    // the calls it always gets.
    const size_t piece = swap_width && ctx->source_kind == MOX_ENDPOINT_FILE ? MOXR_SWAP_PIECE : SIZE_MAX;
    if (!priv_moxr_resize_block(ctx, &block, 0, capacity, 1, margin)) return nullptr;
    for (;;) {
        size_t want = capacity - *delivered;
        if (want > piece) want = piece;
        uint8_t *at = block + lead + *delivered;
        const size_t got = priv_moxr_context_read(ctx, at, want);
        if (swap_width) buf_endian_swap(at, swap_width, got / swap_width);
        *delivered += got;
        if (*delivered == wanted) break;
        if (got < want) { // the source ran dry
            priv_moxr_record_truncation(ctx);
            break;
        }
        if (*delivered < capacity) continue; // the next piece
        if (remaining != SIZE_MAX) { // the block holds all the source had
            priv_moxr_record_truncation(ctx);
            break;
        }
        size_t grown = capacity * 2;
        if (grown > wanted || grown < capacity) grown = wanted;
        if (!priv_moxr_resize_block(ctx, &block, capacity, grown, 1, margin)) break;
        capacity = grown;
    }
    return block;
}

// Reads a run of up to `wanted` bytes into a new block with the given
// margins and converts numbers of `swap_width` bytes to host order (0:
// bytes stay as they are). Returns the block (null when out of memory),
// whose run starts after its lead, and the bytes delivered; a short run
// halts. The common case first, inline: the whole run is in memory or in
// the stream's buffer and is copied (and converted) in one pass.
static inline uint8_t *priv_moxr_read_run(moxr_context_t *ctx, size_t wanted, priv_moxr_margins_t margins,
                                          size_t swap_width, size_t *delivered) {
    *delivered = 0;
    const uint8_t *bytes = priv_moxr_peek_bytes(ctx, wanted);
    if (!bytes) return priv_moxr_read_run_in_pieces(ctx, wanted, margins, swap_width, delivered);
    uint8_t *block = static_cast<uint8_t *>(priv_moxr_new_block(ctx, wanted, margins.lead + margins.spare));
    if (!block) return nullptr;
    if (swap_width) buf_endian_copy(block + margins.lead, bytes, swap_width, wanted / swap_width);
    else std::memcpy(block + margins.lead, bytes, wanted);
    priv_moxr_skip_bytes(ctx, wanted);
    *delivered = wanted;
    return block;
}

/* ------------------------------------------------------------ values */

// Marker lookup by table: one load per value instead of a scan. Built at
// compile time, so a read during a caller's static initialisation finds it.
struct priv_moxr_marker_table_t {
    uint8_t type[256];
    constexpr priv_moxr_marker_table_t() : type() {
        for (int c = 0; c < 256; ++c) {
            type[c] = MOX_NUM_TYPES;
            for (uint32_t i = 0; i < MOX_NUM_TYPES; ++i)
                if ((uint8_t)MOXI_TYPEC_convert[i] == c) type[c] = (uint8_t)i;
        }
    }
};
static constexpr priv_moxr_marker_table_t MOXR_MARKER_TYPE;

// A marker byte to its type: the zero byte gives MOX_MIXED, a byte that is
// no marker MOX_NUM_TYPES.
static inline MOX_TYPE priv_moxr_type_from_char(int c) { return (MOX_TYPE)MOXR_MARKER_TYPE.type[c & 0xFF]; }

static MOX_ALWAYS_INLINE uint8_t priv_moxr_read_1b(moxr_context_t *ctx) {
    const int c = priv_moxr_context_getc(ctx);
    if (c >= 0) return (uint8_t)c;
    // The input ended: the byte reads as 0 and the read stops here.
    priv_moxr_halt_read(ctx, MOX_PROBLEM_TRUNCATED, ctx->total_read - 1);
    return 0;
}

// An unsigned big-endian number of `width` bytes (2, 4 or 8).
static MOX_ALWAYS_INLINE uint64_t priv_moxr_read_be(moxr_context_t *ctx, size_t width) {
    if (const uint8_t *bytes = priv_moxr_peek_bytes(ctx, width)) { // there in full: take it in one piece
        priv_moxr_skip_bytes(ctx, width);
        return mox_load_bigendian(bytes, width);
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | priv_moxr_read_1b(ctx);
    return value;
}

static MOX_ALWAYS_INLINE uint16_t priv_moxr_read_2b(moxr_context_t *ctx) { return (uint16_t)priv_moxr_read_be(ctx, 2); }
static MOX_ALWAYS_INLINE uint32_t priv_moxr_read_4b(moxr_context_t *ctx) { return (uint32_t)priv_moxr_read_be(ctx, 4); }
static MOX_ALWAYS_INLINE uint64_t priv_moxr_read_8b(moxr_context_t *ctx) { return priv_moxr_read_be(ctx, 8); }

#endif /* MOXR_CONTEXT_H */
