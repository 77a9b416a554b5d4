// The reader: its context, sources, counting, problem recording, value and
// container decoding. Any input decodes into some tree that the release
// operations of moxr_tree.cpp can free; what went wrong is kept on the
// context.
#include "moxr_pool.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <sys/stat.h>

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
};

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

static size_t priv_moxr_read_memory(void *destination, size_t size, size_t count, void *userdata) {
    priv_mem_span_t *span = static_cast<priv_mem_span_t *>(userdata);
    size_t wanted = size * count;
    const size_t room = priv_mem_span_room(span);
    if (wanted > room) wanted = room;
    if (wanted > 0) std::memcpy(destination, span->cursor, wanted);
    span->cursor += wanted;
    return wanted;
}

static int priv_moxr_peek_memory(void *userdata) {
    const priv_mem_span_t *span = static_cast<const priv_mem_span_t *>(userdata);
    return span->cursor < span->end ? *span->cursor : -1;
}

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
    std::free(ctx);
    return total;
}

extern "C" mox_problem_t moxr_get_problem(const moxr_context_t *ctx) {
    if (!ctx) return mox_problem_t{MOX_PROBLEM_NONE, 0};
    return ctx->problem;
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
static inline int priv_moxr_context_getc(moxr_context_t *ctx) {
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
static inline int priv_moxr_context_peek(moxr_context_t *ctx) {
    switch (ctx->source_kind) {
    case MOX_ENDPOINT_MEMORY: {
        const priv_mem_span_t *span = priv_moxr_get_span(ctx);
        return span->cursor < span->end ? *span->cursor : -1;
    }
    case MOX_ENDPOINT_FILE: return mox_io_file_peek(static_cast<FILE *>(ctx->userdata));
    default: return ctx->peek_cb(ctx->userdata);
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
static size_t priv_moxr_count_file_remaining(FILE *stream) {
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
static void priv_moxr_halt_read(moxr_context_t *ctx, MOX_PROBLEM kind, size_t offset) {
    priv_moxr_record_problem(ctx, kind, offset);
    ctx->halted = 1;
}

static void priv_moxr_record_truncation(moxr_context_t *ctx) {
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
    if (resized && new_bytes >= MOXR_POOL_LARGE_CHUNK) priv_moxr_advise_huge_range(resized, new_bytes); // filled next
    return resized;
}

static inline void priv_moxr_free_bytes(moxr_context_t *ctx, void *block, size_t old_bytes) {
    if (ctx->pool) priv_moxr_free_pooled(ctx->pool, block, old_bytes);
    else std::free(block);
}

// Releases what a value read so far owns; a pooled read's storage stays
// with its pool.
static void priv_moxr_release_value(moxr_context_t *ctx, moxr_dynamic_t *value) {
    if (!ctx->pool) moxr_cleanup_dynamic(value);
}

// A new block of bytes + spare bytes, the common case of resizing, inline
// for texts; null when out of memory (the read halts).
static MOX_ALWAYS_INLINE void *priv_moxr_new_block(moxr_context_t *ctx, size_t bytes, size_t spare) {
    void *block = nullptr;
    if (!mox_add_overflow(bytes, spare, &bytes))
        block = ctx->pool ? priv_moxr_alloc_pooled(ctx->pool, bytes) : std::malloc(bytes ? bytes : 1);
    if (!block) priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
    else if (!ctx->pool && bytes >= MOXR_POOL_LARGE_CHUNK) priv_moxr_advise_huge_range(block, bytes); // filled at once
    return block;
}

// Resizes a block of old_count slots (none when it is null) to count slots
// of slot_size bytes plus spare bytes. On failure the block stays as it was
// and the read halts.
template <typename T>
static bool priv_moxr_resize_block(moxr_context_t *ctx, T **block, size_t old_count, size_t count, size_t slot_size,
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
static bool priv_moxr_fit_slots(moxr_context_t *ctx, T **block, size_t old_count, size_t count, size_t slot_size,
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
static bool priv_moxr_ensure_room(moxr_context_t *ctx, T **block, size_t *capacity, size_t size,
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
static void priv_moxr_trim_slots(moxr_context_t *ctx, T **block, size_t capacity, size_t size, size_t slot_size) {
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
static uint8_t *priv_moxr_read_run_in_pieces(moxr_context_t *ctx, size_t wanted, priv_moxr_margins_t margins,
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

static inline uint8_t priv_moxr_read_1b(moxr_context_t *ctx) {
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

static void priv_moxr_read_to_ptr(moxr_context_t *ctx, void *slot, MOX_TYPE type);
static moxr_array_t priv_moxr_read_raw_array(moxr_context_t *ctx);
static moxr_object_t priv_moxr_read_raw_object(moxr_context_t *ctx);
static size_t priv_moxr_read_size(moxr_context_t *ctx, bool *is_integer);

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

// A string's or high-precision number's length and text; a high-precision
// text that is no JSON number is kept and recorded.
static moxr_string_t priv_moxr_read_sized_text(moxr_context_t *ctx, MOX_TYPE type) {
    const size_t length = priv_moxr_read_size(ctx, nullptr);
    const size_t offset = ctx->total_read;
    moxr_string_t text = priv_moxr_read_text(ctx, length);
    if (type == MOX_HIGH_PRECISION && text && !ctx->halted && !mox_text_is_json_number(text, moxr_text_length_of(text)))
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_TEXT, offset);
    return text;
}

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
        else if constexpr (std::is_same_v<T, priv_moxr_float64_bits_t>) value->float_value = mox_load<double>(&payload.bits);
        else if constexpr (std::is_same_v<T, moxr_string_t>) value->text = payload;
        else if constexpr (std::is_same_v<T, moxr_array_t>) value->array = payload;
        else value->object = payload;
    }
};

// The payload of one value of a known type (no marker), handed to `store`.
// The one place where types are decoded; untyped slots are read by
// priv_moxr_read_value, and null, no-op and false carry nothing.
template <typename Store>
static MOX_ALWAYS_INLINE void priv_moxr_decode_payload(moxr_context_t *ctx, MOX_TYPE type, Store store) {
    switch (type) {
    case MOX_BOOL_TRUE: store(priv_moxr_true_t{}); break;
    case MOX_CHAR: store(priv_moxr_read_char(ctx)); break;
    case MOX_STRING:
    case MOX_HIGH_PRECISION: store(priv_moxr_read_sized_text(ctx, type)); break;
    case MOX_INT8: store((int8_t)priv_moxr_read_1b(ctx)); break;
    case MOX_UINT8: store(priv_moxr_read_1b(ctx)); break;
    case MOX_INT16: store((int16_t)priv_moxr_read_2b(ctx)); break;
    case MOX_INT32: store((int32_t)priv_moxr_read_4b(ctx)); break;
    case MOX_INT64: store((int64_t)priv_moxr_read_8b(ctx)); break;
    case MOX_FLOAT32: store(priv_moxr_float32_bits_t{priv_moxr_read_4b(ctx)}); break;
    case MOX_FLOAT64: store(priv_moxr_float64_bits_t{priv_moxr_read_8b(ctx)}); break;
    case MOX_ARRAY: store(priv_moxr_read_raw_array(ctx)); break;
    case MOX_OBJECT: store(priv_moxr_read_raw_object(ctx)); break;
    default: break;
    }
}

// The payload of a value of a known type straight into its record, which
// holds no payload yet.
static MOX_ALWAYS_INLINE void priv_moxr_read_payload(moxr_context_t *ctx, MOX_TYPE type, moxr_dynamic_t *value) {
    std::memset(value, 0, sizeof *value);
    value->type = type;
    priv_moxr_decode_payload(ctx, type, priv_moxr_record_store_t{value});
}

// One whole value, marker and payload, into a record: the result of
// moxr_read_dynamic, or an element slot of an untyped container. An input
// that ends before the marker records `at_end`: no further value at the
// top, truncation inside a value.
static void priv_moxr_read_value(moxr_context_t *ctx, moxr_dynamic_t *value, MOX_PROBLEM at_end) {
    MOX_TYPE type = MOX_NUM_TYPES;
    if (!ctx->halted) {
        int c;
        do c = priv_moxr_context_getc(ctx); // zero bytes before a value are padding
        while (c == 0);
        if (c < 0) priv_moxr_halt_read(ctx, at_end, ctx->total_read - 1);
        else if ((type = priv_moxr_type_from_char(c)) == MOX_NUM_TYPES)
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_MARKER, ctx->total_read - 1);
    }
    priv_moxr_read_payload(ctx, type, value);
}

extern "C" moxr_dynamic_t moxr_read_dynamic(moxr_context_t *ctx) {
    moxr_dynamic_t value;
    if (!ctx) {
        std::memset(&value, 0, sizeof value);
        value.type = MOX_NULL;
        return value;
    }
    ctx->empty_elements = 0;
    priv_moxr_read_value(ctx, &value, MOX_PROBLEM_NO_VALUE);
    return value;
}

// Without a pool there is nowhere to put the tree: the read fails as one
// whose first allocation failed.
extern "C" moxr_dynamic_t moxr_read_dynamic_pooled(moxr_context_t *ctx, moxr_pool_t *pool) {
    if (ctx && !pool) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_OUT_OF_MEMORY, ctx->total_read);
        moxr_dynamic_t none;
        std::memset(&none, 0, sizeof none);
        none.type = MOX_NUM_TYPES;
        return none;
    }
    if (ctx) ctx->pool = pool;
    moxr_dynamic_t value = moxr_read_dynamic(ctx);
    if (ctx) ctx->pool = nullptr;
    return value;
}

// The payload of one value of a known type (no marker) into its slot.
static void priv_moxr_read_to_ptr(moxr_context_t *ctx, void *slot, MOX_TYPE type) {
    if (type == MOX_MIXED) priv_moxr_read_value(ctx, static_cast<moxr_dynamic_t *>(slot), MOX_PROBLEM_TRUNCATED);
    else priv_moxr_decode_payload(ctx, type, priv_moxr_slot_store_t{slot});
}

struct priv_moxr_integer_t {
    int64_t value;
    bool is_integer;
};

// One whole value, as an integer when it is one; any other value is read in
// full, released, and stands for 0.
static priv_moxr_integer_t priv_moxw_read_integer(moxr_context_t *ctx) {
    moxr_dynamic_t value;
    // A built-in source shows an integer's marker before it is taken, so the
    // usual case needs neither the padding loop nor a whole record; a
    // caller's callbacks keep their pattern of calls.
    const MOX_TYPE marked = !ctx->halted && ctx->source_kind != MOX_ENDPOINT_CALLBACK
                                ? priv_moxr_type_from_char(priv_moxr_context_peek(ctx))
                                : MOX_NUM_TYPES;
    if (mox_type_is_integer(marked)) {
        priv_moxr_context_getc(ctx);
        value.int_value = 0;
        priv_moxr_decode_payload(ctx, marked, priv_moxr_record_store_t{&value});
        return {value.int_value, true};
    }
    priv_moxr_read_value(ctx, &value, MOX_PROBLEM_TRUNCATED);
    if (mox_type_is_integer(value.type)) return {value.int_value, true};
    priv_moxr_release_value(ctx, &value);
    return {0, false};
}

// A length or count: negative and non-integer values stand for 0 and are
// recorded. is_integer tells the caller whether an integer was there.
static size_t priv_moxr_read_size(moxr_context_t *ctx, bool *is_integer) {
    const size_t offset = ctx->total_read;
    const priv_moxr_integer_t n = priv_moxw_read_integer(ctx);
    if (is_integer) *is_integer = n.is_integer;
    if (!n.is_integer || n.value < 0) {
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, offset);
        return 0;
    }
    return (size_t)n.value;
}

/* -------------------------------------------------------- containers */

static inline bool priv_moxr_is_empty_type(MOX_TYPE type) {
    return type >= MOX_NULL && type <= MOX_BOOL_FALSE;
}

// Numbers whose slots hold their payload as is, after a byte swap.
static inline bool priv_moxr_is_number_type(MOX_TYPE type) {
    return type >= MOX_INT8 && type <= MOX_FLOAT64;
}

struct priv_moxr_header_t {
    MOX_TYPE type;      /* MOX_NUM_TYPES when "$" named no type */
    size_t type_offset; /* where the "$" type byte stood */
    bool counted;       /* "#" and an integer: a counted run, maybe empty */
    size_t count;
    size_t count_offset;
    bool dims_follow;   /* "#" then "[" or "@", left in the source */
};

// The optional "$" type and "#" count at the start of a container body.
static priv_moxr_header_t priv_read_container_params(moxr_context_t *ctx) {
    priv_moxr_header_t header = {MOX_MIXED, 0, false, 0, 0, false};
    int c = priv_moxr_context_peek(ctx);
    if (c == '$') {
        priv_moxr_context_getc(ctx);
        header.type_offset = ctx->total_read;
        const int marker = priv_moxr_context_getc(ctx);
        if (marker < 0) {
            priv_moxr_halt_read(ctx, MOX_PROBLEM_TRUNCATED, ctx->total_read - 1);
            return header;
        }
        header.type = priv_moxr_type_from_char(marker); // a zero byte: explicitly untyped
        c = priv_moxr_context_peek(ctx);
    }
    if (c != '#') return header;
    priv_moxr_context_getc(ctx);
    c = priv_moxr_context_peek(ctx);
    if (c == '[' || c == '@') {
        header.dims_follow = true;
        return header;
    }
    bool is_integer = false;
    header.count_offset = ctx->total_read;
    header.count = priv_moxr_read_size(ctx, &is_integer);
    header.counted = is_integer; // a non-integer count leaves the run to its closer
    return header;
}

// One more level of nesting; false (recorded, halted) beyond the limit.
static bool priv_moxr_enter_container(moxr_context_t *ctx) {
    if (ctx->depth >= MOXR_MAX_DEPTH) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_TOO_DEEP, ctx->total_read);
        return false;
    }
    ctx->depth++;
    return true;
}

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
template <typename Record>
static MOX_ALWAYS_INLINE void priv_moxr_read_member(moxr_context_t *ctx, const Record *run, void *key, void *slot) {
    if constexpr (priv_moxr_is_keyed<Record>) priv_moxr_read_to_ptr(ctx, key, MOX_STRING);
    priv_moxr_read_to_ptr(ctx, slot, run->type);
}

// The next member straight into the run's blocks.
template <typename Record>
static MOX_ALWAYS_INLINE void priv_moxr_read_member_in_place(moxr_context_t *ctx, Record *run, size_t slot_size) {
    void *key = nullptr;
    if constexpr (priv_moxr_is_keyed<Record>) key = &run->keys[run->size];
    priv_moxr_read_member(ctx, run, key, priv_moxr_locate_slot(run->values, run->size, slot_size));
    run->size++;
}

// Members of a counted run, read one by one; the blocks grow as they
// arrive, so a count the input cannot back allocates little.
template <typename Record>
static void priv_moxr_read_counted_members(moxr_context_t *ctx, Record *run, size_t count) {
    const size_t slot_size = MOXR_TYPE_localsize[run->type];
    size_t capacity = priv_moxr_choose_reserve(ctx, count);
    if (!priv_moxr_fit_members(ctx, run, capacity, slot_size)) capacity = 0;
    while (!ctx->halted && run->size < count && priv_moxr_make_room(ctx, run, &capacity, count, slot_size))
        priv_moxr_read_member_in_place(ctx, run, slot_size);
    priv_moxr_finish_members(ctx, run, capacity, slot_size);
}

// A counted run of fixed-size numbers: one run of bytes, converted to host
// order as it arrives.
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

static void priv_moxr_read_counted_array(moxr_context_t *ctx, moxr_array_t *array, size_t count,
                                         size_t count_offset) {
    array->was_sized = 1;
    if (priv_moxr_is_empty_type(array->type)) {
        // Elements without payload cost nothing to announce, but each costs
        // its consumers something: cap them over the whole read. They need
        // no block.
        if (count > MOXR_MAX_EMPTY_ELEMENTS - ctx->empty_elements) {
            priv_moxr_record_problem(ctx, MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, count_offset);
            count = 0;
        }
        ctx->empty_elements += count;
        array->size = count;
    } else if (priv_moxr_is_number_type(array->type)) {
        priv_moxr_read_counted_numbers(ctx, array, count);
    } else {
        priv_moxr_read_counted_members(ctx, array, count);
    }
}

// Whether a run closed by its marker is over: the closer is next (and is
// taken), or the input has ended (recorded).
static bool priv_moxr_take_closer(moxr_context_t *ctx, int closer) {
    const int c = priv_moxr_context_peek(ctx);
    if (c == closer) {
        priv_moxr_context_getc(ctx);
        return true;
    }
    if (c < 0) {
        priv_moxr_record_truncation(ctx);
        return true;
    }
    return false;
}

/* ------------------------------------------------- small containers */

// A run closed by its marker collects up to this many elements in the
// context's scratch area and then gets one block of just their size (none
// when empty). A longer run moves into its own block at this point and
// doubles from there: large blocks grow cheaply in place.
enum : size_t { MOXR_SMALL_RUN = 64 };

// One open run's part of the scratch area: `stride` bytes per element from
// `start`; `base` is where the area's top stood before, restored at close.
struct priv_moxr_frame_t {
    size_t base;
    size_t start;
    size_t stride;
};

static priv_moxr_frame_t priv_moxr_open_frame(const moxr_context_t *ctx, size_t stride) {
    const size_t start = (ctx->scratch_used + 7) & ~(size_t)7;
    return priv_moxr_frame_t{ctx->scratch_used, start, stride};
}

// The scratch area grows no larger: deeply nested runs beyond it take
// blocks of their own at once, so the area never holds more than a small
// fixed part of a tree's memory on top of the tree.
enum : size_t { MOXR_SCRATCH_LIMIT = 64 * 1024 };

// Room for element `index` at the top of the area, which then ends after
// it so that nested runs open above. False when the area is full or
// cannot grow (halted).
static bool priv_moxr_push_frame(moxr_context_t *ctx, const priv_moxr_frame_t &frame, size_t index) {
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

// Whether a gathered run goes on with element `index`: not once its closer
// (or the end of input) is met, nor when the area cannot grow; when the
// run or the area is full it goes on in a block of its own (*spill).
static bool priv_moxr_continue_frame(moxr_context_t *ctx, const priv_moxr_frame_t &frame, size_t index, int closer,
                                  bool *spill) {
    if (ctx->halted || priv_moxr_take_closer(ctx, closer)) return false;
    if (index < MOXR_SMALL_RUN && priv_moxr_push_frame(ctx, frame, index)) return true;
    *spill = !ctx->halted;
    return false;
}

static inline uint8_t *priv_moxr_locate_frame_slot(const moxr_context_t *ctx, const priv_moxr_frame_t &frame,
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
static void priv_moxr_close_frame(moxr_context_t *ctx, const priv_moxr_frame_t &frame, Record *run,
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
template <typename Record>
static void priv_moxr_read_closed_members(moxr_context_t *ctx, Record *run, int closer) {
    constexpr size_t key_bytes = priv_moxr_key_bytes<Record>;
    const size_t slot_size = MOXR_TYPE_localsize[run->type];
    const priv_moxr_frame_t frame = priv_moxr_open_frame(ctx, key_bytes + slot_size);
    bool spill = false;
    while (priv_moxr_continue_frame(ctx, frame, run->size, closer, &spill)) {
        alignas(moxr_dynamic_t) uint8_t member[key_bytes + sizeof(moxr_dynamic_t)];
        priv_moxr_read_member(ctx, run, member, member + key_bytes);
        priv_moxr_copy_bytes<sizeof member>(priv_moxr_locate_frame_slot(ctx, frame, run->size), member, frame.stride);
        run->size++;
    }
    priv_moxr_close_frame(ctx, frame, run, slot_size);
    size_t capacity = run->size;
    while (spill && !ctx->halted && !priv_moxr_take_closer(ctx, closer) &&
           priv_moxr_make_room(ctx, run, &capacity, SIZE_MAX, slot_size))
        priv_moxr_read_member_in_place(ctx, run, slot_size);
    priv_moxr_finish_members(ctx, run, capacity, slot_size);
}

// Elements up to the closing "]".
static void priv_moxr_read_closed_array(moxr_context_t *ctx, moxr_array_t *array) {
    if (priv_moxr_is_empty_type(array->type)) {
        // Such elements take no bytes: only the closer can follow, and an
        // input that ends first is cut short like any other.
        const int next = priv_moxr_context_peek(ctx);
        if (next == ']') priv_moxr_context_getc(ctx);
        else priv_moxr_halt_read(ctx, next < 0 ? MOX_PROBLEM_TRUNCATED : MOX_PROBLEM_MISSING_CLOSER, ctx->total_read);
        return;
    }
    priv_moxr_read_closed_members(ctx, array, ']');
}

static size_t priv_moxr_convert_dimension(moxr_context_t *ctx, moxr_dynamic_t element, size_t offset) {
    if (mox_type_is_integer(element.type) && element.int_value >= 0) return (size_t)element.int_value;
    priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, offset);
    return 0;
}

// The dimensions after "#": "@", a byte n and n integers, or a dimension
// list read as an array of its own. Returns false when the read halted.
static bool priv_moxr_read_dims(moxr_context_t *ctx, moxr_array_t *array) {
    const size_t offset = ctx->total_read;
    if (priv_moxr_context_getc(ctx) == '@') {
        array->num_dims = priv_moxr_read_1b(ctx);
        if (!priv_moxr_resize_block(ctx, &array->dims, 0, array->num_dims, sizeof(size_t), 1)) return false;
        for (size_t i = 0; i < array->num_dims; ++i)
            array->dims[i] = ctx->halted ? 0 : priv_moxr_read_size(ctx, nullptr);
    } else {
        moxr_array_t list = priv_moxr_read_raw_array(ctx);
        if (list.size > 255) priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, offset);
        array->num_dims = (uint8_t)list.size; // the field holds 8 bits
        if (priv_moxr_resize_block(ctx, &array->dims, 0, array->num_dims, sizeof(size_t), 1)) {
            const size_t slot_size = moxr_local_type_size(list.type);
            for (size_t i = 0; i < array->num_dims; ++i)
                array->dims[i] = priv_moxr_convert_dimension(
                    ctx, priv_moxr_pointer_to_dynamic(list.type, priv_moxr_locate_slot(list.values, i, slot_size)), offset);
        } else {
            array->num_dims = 0;
        }
        if (!ctx->pool) moxr_cleanup_array(&list);
    }
    return !ctx->halted;
}

// The element count of an n-dimensional array; an overflowing product
// cannot be backed by any input and halts the read.
static bool priv_moxr_multiply_dims(moxr_context_t *ctx, const moxr_array_t *array, size_t offset, size_t *count) {
    *count = 1;
    for (size_t i = 0; i < array->num_dims; ++i) {
        if (mox_mul_overflow(*count, array->dims[i], count)) {
            priv_moxr_halt_read(ctx, MOX_PROBLEM_BAD_SIZE, offset);
            *count = 0;
            return false;
        }
    }
    return true;
}

static void priv_moxr_read_array_body(moxr_context_t *ctx, moxr_array_t *array) {
    priv_moxr_header_t header = priv_read_container_params(ctx);
    if (ctx->halted) return;
    if (header.type == MOX_NUM_TYPES) {
        // Elements of an unknown type cannot be measured: read as empty.
        priv_moxr_halt_read(ctx, MOX_PROBLEM_UNKNOWN_TYPE, header.type_offset);
        array->was_sized = header.counted;
        return;
    }
    array->type = header.type;
    if (array->type != MOX_MIXED && !header.counted) {
        // n-dimensional header; without "#" too, as the first element of a
        // typed run may not begin with "[" or "@".
        const int c = priv_moxr_context_peek(ctx);
        if (c == '[' || c == '@') {
            header.count_offset = ctx->total_read;
            if (!priv_moxr_read_dims(ctx, array)) return;
            if (!priv_moxr_multiply_dims(ctx, array, header.count_offset, &header.count)) return;
            header.counted = true;
            // One dimension or none is the array's size: no block for it.
            if (array->num_dims <= 1) priv_moxr_fit_slots(ctx, &array->dims, array->num_dims, 0, sizeof(size_t), 1);
        }
    } else if (header.dims_follow) {
        // Untyped arrays have no dimensions: the "[" or "@" is the first element.
        priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, ctx->total_read);
    }
    if (header.counted) priv_moxr_read_counted_array(ctx, array, header.count, header.count_offset);
    else priv_moxr_read_closed_array(ctx, array);
}

static moxr_array_t priv_moxr_read_raw_array(moxr_context_t *ctx) {
    moxr_array_t array;
    std::memset(&array, 0, sizeof array);
    array.type = MOX_MIXED;
    array.num_dims = 1; // an ordinary array: one dimension, its size, kept in no block
    if (priv_moxr_enter_container(ctx)) {
        priv_moxr_read_array_body(ctx, &array);
        ctx->depth--;
    }
    return array;
}

static moxr_object_t priv_moxr_read_raw_object(moxr_context_t *ctx) {
    moxr_object_t object;
    std::memset(&object, 0, sizeof object);
    object.type = MOX_MIXED;
    if (!priv_moxr_enter_container(ctx)) return object;
    priv_moxr_header_t header = priv_read_container_params(ctx);
    if (header.type == MOX_NUM_TYPES) {
        priv_moxr_halt_read(ctx, MOX_PROBLEM_UNKNOWN_TYPE, header.type_offset);
        object.was_sized = header.counted;
    } else if (!ctx->halted) {
        if (header.dims_follow) // objects have no dimensions; "[" or "@" begins the first key
            priv_moxr_record_problem(ctx, MOX_PROBLEM_BAD_SIZE, ctx->total_read);
        object.type = header.type;
        object.was_sized = header.counted;
        if (header.counted) priv_moxr_read_counted_members(ctx, &object, header.count);
        else priv_moxr_read_closed_members(ctx, &object, '}');
    }
    ctx->depth--;
    return object;
}
