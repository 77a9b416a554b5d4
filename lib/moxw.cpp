// moxw: the streaming writer.
//
// One source, two builds. The encoding build (the default) writes Universal
// Binary JSON. Built with MOX_LISTING_BUILD, the same code prints a readable
// listing instead: every token in square brackets, numbers in decimal, one
// element or member to a line. What differs between the builds is the
// emitter (moxw_emitter.h); the path into the sinks, the container stack and
// the tag rule are the writer's core (moxw_core.h), shared with the runs a
// re-writer hands the writer (moxw_run.h).
#include "moxw_core.h"
#include "moxw_emitter.h"
#include "moxw_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ------------------------------------------------------------------ sinks

static size_t memwrite(const void *data, size_t size, size_t count, void *userdata) {
    priv_mem_span_t *span = static_cast<priv_mem_span_t *>(userdata);
    size_t request = size * count;
    size_t room = priv_mem_span_room(span);
    size_t taken = request < room ? request : room;
    if (taken > 0) {
        std::memcpy(span->cursor, data, taken);
        span->cursor += taken;
    }
    return taken;
}

static size_t priv_moxw_file_write(const void *data, size_t size, size_t count, void *userdata) {
    return std::fwrite(data, size, count, static_cast<FILE *>(userdata));
}

static int priv_moxw_file_close(void *userdata) { return std::fclose(static_cast<FILE *>(userdata)); }

// A growing memory sink: a span over the writer's own heap block, which
// grows to twice its size, or to what a write needs when that is more.
static bool priv_moxw_grow(priv_mem_span_t *span, size_t needed) {
    const size_t used = static_cast<size_t>(span->cursor - span->begin);
    const size_t capacity = static_cast<size_t>(span->end - span->begin);
    size_t wanted;
    if (mox_add_overflow(used, needed, &wanted)) return false;
    if (wanted < capacity * 2 && capacity * 2 > capacity) wanted = capacity * 2;
    uint8_t *grown = static_cast<uint8_t *>(mox_resize_block(span->begin, used, wanted));
    if (!grown) return false;
    span->begin = grown;
    span->cursor = grown + used;
    span->end = grown + wanted;
    return true;
}

static size_t priv_moxw_growing_write(const void *data, size_t size, size_t count, void *userdata) {
    priv_mem_span_t *span = static_cast<priv_mem_span_t *>(userdata);
    const size_t request = size * count;
    if (priv_mem_span_room(span) < request && !priv_moxw_grow(span, request)) return 0;
    std::memcpy(span->cursor, data, request);
    span->cursor += request;
    return request;
}

// Frees the bytes too, unless moxw_close_growing_memory took them.
static int priv_moxw_growing_close(void *userdata) {
    std::free(static_cast<priv_mem_span_t *>(userdata)->begin);
    return priv_mem_span_close(userdata);
}

// A file or callback sink that failed once is sent nothing further: the
// bytes after a gap would only make a document that reads as something else.
enum : uint8_t { MOXW_SINK_STOPPED = MOX_ENDPOINT_FILE + 1 };

// The sink took only `reached` bytes of the document. A memory range keeps
// taking nothing while the count goes on, as the close reports it.
// A growing memory sink fails only when its block cannot grow; it then
// stops, as a later, smaller write could grow it again and leave a gap.
MOX_COLD static void priv_moxw_sink_failed(moxw_context_t *ctx, size_t reached) {
    const bool grows = ctx->write_cb == priv_moxw_growing_write;
    mox_record_problem(&ctx->problem, grows ? MOX_PROBLEM_OUT_OF_MEMORY : MOX_PROBLEM_SINK_FAILED, reached);
    if (ctx->sink_kind != MOX_ENDPOINT_MEMORY || grows) ctx->sink_kind = MOXW_SINK_STOPPED;
}

// What the sink's buffer has no room for goes through the sink's own call.
MOX_NOINLINE void priv_moxw_sink_write(moxw_context_t *ctx, const void *data, size_t length) {
    const size_t before = ctx->total_written;
    ctx->total_written += length;
    size_t taken;
    switch (ctx->sink_kind) {
    case MOX_ENDPOINT_MEMORY: taken = ctx->write_cb(data, 1, length, ctx->userdata); break; // keeps what fits, or grows
    case MOX_ENDPOINT_FILE: {
        FILE *stream = static_cast<FILE *>(ctx->userdata);
        taken = fwrite_unlocked(data, 1, length, stream);
        // fwrite may report a failed flush as success; the error flag tells.
        if (ferror_unlocked(stream) && taken == length) taken = 0;
        break;
    }
    case MOX_ENDPOINT_CALLBACK: taken = ctx->write_cb(data, 1, length, ctx->userdata); break;
    default: return;
    }
    if (taken < length) priv_moxw_sink_failed(ctx, before + taken);
}

void priv_moxw_record_problem(moxw_context_t *ctx, MOX_PROBLEM kind) { priv_moxw_refuse(ctx, kind); }

// --------------------------------------------------------- container stack

// Makes room for one more open container before anything of it is written,
// so a container that cannot be recorded is not written either.
static bool priv_moxw_container_stack_reserve(moxw_context_t *ctx) {
    size_t depth = priv_moxw_depth(ctx);
    if (depth + 1 < ctx->stack_capacity) return true;
    size_t capacity = ctx->stack_capacity * 2;
    priv_moxw_container_t *grown =
        static_cast<priv_moxw_container_t *>(std::malloc(capacity * sizeof *grown));
    if (!grown) return false;
    std::memcpy(grown, ctx->container_stack, (depth + 1) * sizeof *grown);
    if (ctx->container_stack != ctx->inline_stack) std::free(ctx->container_stack);
    ctx->container_stack = grown;
    ctx->stack_capacity = capacity;
    ctx->head = grown + depth;
    return true;
}


static void priv_moxw_context_finish_container(moxw_context_t *ctx, priv_moxw_container_t entry) {
    if (entry.flags & CONTAINER_IS_SIZED) { // a counted container has no closer
        if (entry.remaining > 0) priv_moxw_refuse(ctx, MOX_PROBLEM_COUNT_MISMATCH);
        return;
    }
    if (entry.flags & CONTAINER_IS_ARRAY) {
        priv_moxw_token_byte(ctx, ']');
    } else if (entry.flags & CONTAINER_IS_OBJECT) {
        if (!(entry.flags & CONTAINER_EXPECTS_KEY)) priv_moxw_refuse(ctx, MOX_PROBLEM_KEY_WITHOUT_VALUE);
        priv_moxw_token_byte(ctx, '}');
    }
}

// ---------------------------------------------------------------- open/close

extern "C" moxw_context_t *moxw_open_callback(void *userdata, mox_write_cb_t write_cb,
                                              mox_close_cb_t close_cb, mox_error_cb_t error_cb) {
    if (!write_cb) return nullptr;
    moxw_context_t *ctx = static_cast<moxw_context_t *>(std::malloc(sizeof *ctx));
    if (!ctx) return nullptr;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->write_cb = write_cb;
    ctx->close_cb = close_cb;
    ctx->error_cb = error_cb;
    ctx->userdata = userdata;
    ctx->container_stack = ctx->inline_stack;
    ctx->stack_capacity = MOXW_INLINE_STACK;
    ctx->head = ctx->container_stack; // the root: no flags, MOX_MIXED
    ctx->sink_kind = MOX_ENDPOINT_CALLBACK;
    ctx->takes_runs = !priv_moxw_lists; // the listing writes every token through the hooks
    return ctx;
}

extern "C" moxw_context_t *moxw_open_file(FILE *stream) {
    if (!stream) return nullptr;
    moxw_context_t *ctx = moxw_open_callback(stream, priv_moxw_file_write, priv_moxw_file_close, nullptr);
    if (ctx) ctx->sink_kind = MOX_ENDPOINT_FILE;
    return ctx;
}

extern "C" moxw_context_t *moxw_open_memory(uint8_t *begin, uint8_t *end) {
    if (!begin) end = begin; // no bytes to write to: a range that holds nothing
    priv_mem_span_t *span = priv_mem_span_open(begin, end);
    if (!span) return nullptr;
    moxw_context_t *ctx = moxw_open_callback(span, memwrite, priv_mem_span_close, nullptr);
    if (!ctx) {
        std::free(span);
        return nullptr;
    }
    ctx->sink_kind = MOX_ENDPOINT_MEMORY;
    return ctx;
}

extern "C" moxw_context_t *moxw_open_growing_memory(size_t capacity) {
    if (capacity == 0) capacity = 256;
    uint8_t *bytes = static_cast<uint8_t *>(mox_resize_block(nullptr, 0, capacity));
    priv_mem_span_t *span = bytes ? priv_mem_span_open(bytes, bytes + capacity) : nullptr;
    moxw_context_t *ctx = span ? moxw_open_callback(span, priv_moxw_growing_write, priv_moxw_growing_close, nullptr)
                               : nullptr;
    if (!ctx) {
        std::free(span);
        std::free(bytes);
        return nullptr;
    }
    ctx->sink_kind = MOX_ENDPOINT_MEMORY; // placed straight into the block while it has room
    return ctx;
}

static void priv_moxw_finish_open_containers(moxw_context_t *ctx) {
    while (ctx->head > ctx->container_stack)
        priv_moxw_context_finish_container(ctx, priv_moxw_container_stack_pop(ctx));
}

extern "C" moxw_memory_result_t moxw_close_growing_memory(moxw_context_t *ctx) {
    moxw_memory_result_t result = {nullptr, 0, {MOX_PROBLEM_NONE, 0}};
    if (!ctx) return result;
    priv_moxw_finish_open_containers(ctx); // their closers belong in the bytes handed over
    if (ctx->write_cb == priv_moxw_growing_write) {
        priv_mem_span_t *span = static_cast<priv_mem_span_t *>(ctx->userdata);
        result.bytes = span->begin;
        result.size = static_cast<size_t>(span->cursor - span->begin);
        span->begin = nullptr; // the caller's now
    }
    result.problem = moxw_close_context_checked(ctx).problem;
    return result;
}

extern "C" void moxw_set_uint8_first(moxw_context_t *ctx, bool on) {
    if (!priv_moxw_absent(ctx)) ctx->uint8_first = on;
}

extern "C" moxw_close_result_t moxw_close_context_checked(moxw_context_t *ctx) {
    moxw_close_result_t result = {0, {MOX_PROBLEM_NONE, 0}};
    if (!ctx) return result;
    priv_moxw_finish_open_containers(ctx);
    result.written = ctx->total_written;
    // A stream's error flag may hold a failure no write reported.
    if (ctx->sink_kind == MOX_ENDPOINT_FILE && ferror_unlocked(static_cast<FILE *>(ctx->userdata)))
        priv_moxw_sink_failed(ctx, ctx->total_written);
    if (ctx->close_cb && ctx->close_cb(ctx->userdata) != 0)
        priv_moxw_refuse(ctx, MOX_PROBLEM_SINK_FAILED);
    result.problem = ctx->problem;
    if (ctx->container_stack != ctx->inline_stack) std::free(ctx->container_stack);
    std::free(ctx);
    return result;
}

extern "C" size_t moxw_close_context(moxw_context_t *ctx) { return moxw_close_context_checked(ctx).written; }

extern "C" mox_problem_t moxw_get_problem(const moxw_context_t *ctx) {
    mox_problem_t none = {MOX_PROBLEM_NONE, 0};
    return ctx ? ctx->problem : none;
}

extern "C" size_t moxw_depth(const moxw_context_t *ctx) { return ctx ? priv_moxw_depth(ctx) : 0; }

static void priv_moxw_write_raw_char(moxw_context_t *ctx, char value) {
    priv_moxw_token_byte(ctx, static_cast<uint8_t>(value));
}

// The payload of an integer cut to the width of the given integer type.
static void priv_moxw_write_raw_integer(moxw_context_t *ctx, MOX_TYPE type, int64_t value) {
    switch (type) {
    case MOX_INT8: priv_moxw_write_raw_number(ctx, static_cast<int8_t>(value)); break;
    case MOX_UINT8: priv_moxw_write_raw_number(ctx, static_cast<uint8_t>(value)); break;
    case MOX_INT16: priv_moxw_write_raw_number(ctx, static_cast<int16_t>(value)); break;
    case MOX_INT32: priv_moxw_write_raw_number(ctx, static_cast<int32_t>(value)); break;
    default: priv_moxw_write_raw_number(ctx, value); break;
    }
}

// A length, count or dimension: an integer of the smallest type, always
// with its own tag, never counted as a value of the enclosing container.
// Every one goes out here: at once where the emitter can place it, else as
// a marker token and a payload token.
static void priv_moxw_write_size(moxw_context_t *ctx, int64_t value) {
    if (priv_moxw_place_sized(ctx, value, nullptr, 0)) return;
    const MOX_TYPE type = priv_moxw_smallest_type(ctx, value);
    priv_moxw_token_byte(ctx, static_cast<uint8_t>(MOXI_TYPEC_convert[type]));
    priv_moxw_write_raw_integer(ctx, type, value);
}

// A text's length and bytes, placed together where the emitter can.
static void priv_moxw_write_raw_string(moxw_context_t *ctx, const char *text, size_t length) {
    const int64_t size = static_cast<int64_t>(length); // callers refuse lengths beyond INT64_MAX
    if (priv_moxw_place_sized(ctx, size, text, length)) return;
    priv_moxw_write_size(ctx, size);
    priv_moxw_token_bytes(ctx, text, length);
}

// ---------------------------------------------------------------- scalars

extern "C" MOX_TYPE moxw_min_integer_type(int64_t value) { return mox_smallest_integer_type(value); }

// A missing text is refused rather than written as an empty one, which
// would read back as a value the caller never had; a length the format
// cannot carry is refused too. Returns whether the text may go out.
static inline bool priv_moxw_text_admitted(moxw_context_t *ctx, const char *text, size_t length) {
    if (!text) priv_moxw_refuse(ctx, MOX_PROBLEM_NULL_ARGUMENT);
    else if (static_cast<uint64_t>(length) > INT64_MAX) priv_moxw_refuse(ctx, MOX_PROBLEM_SIZE_UNWRITABLE);
    else return true;
    return false;
}

static void priv_moxw_write_text(moxw_context_t *ctx, MOX_TYPE type, const char *text, size_t length) {
    if (priv_moxw_absent(ctx) || !priv_moxw_text_admitted(ctx, text, length)) return;
    const size_t offset = ctx->total_written;
    if (!priv_moxw_tag_public(ctx, type)) return;
    // Written as given, but the document is not sound.
    if (type == MOX_HIGH_PRECISION && !mox_text_is_json_number(text, length))
        mox_record_problem(&ctx->problem, MOX_PROBLEM_BAD_TEXT, offset);
    priv_moxw_write_raw_string(ctx, text, length);
}

extern "C" void moxw_write_string(moxw_context_t *ctx, const char *text) {
    priv_moxw_write_text(ctx, MOX_STRING, text, text ? std::strlen(text) : 0);
}
extern "C" void moxw_write_high_precision(moxw_context_t *ctx, const char *text) {
    priv_moxw_write_text(ctx, MOX_HIGH_PRECISION, text, text ? std::strlen(text) : 0);
}
extern "C" void moxw_write_string_length(moxw_context_t *ctx, const char *text, size_t length) {
    priv_moxw_write_text(ctx, MOX_STRING, text, length);
}
extern "C" void moxw_write_high_precision_length(moxw_context_t *ctx, const char *text, size_t length) {
    priv_moxw_write_text(ctx, MOX_HIGH_PRECISION, text, length);
}
extern "C" void moxw_write_char(moxw_context_t *ctx, char value) {
    if (priv_moxw_absent(ctx)) return;
    const size_t offset = ctx->total_written;
    if (!priv_moxw_tag_public(ctx, MOX_CHAR)) return;
    if (!mox_char_is_valid(value)) mox_record_problem(&ctx->problem, MOX_PROBLEM_BAD_TEXT, offset);
    priv_moxw_write_raw_char(ctx, value);
}
extern "C" void moxw_write_uint8(moxw_context_t *ctx, uint8_t value) {
    priv_moxw_write_number<uint8_t>(ctx, MOX_UINT8, value);
}
extern "C" void moxw_write_int8(moxw_context_t *ctx, int8_t value) {
    priv_moxw_write_number<int8_t>(ctx, MOX_INT8, value);
}
extern "C" void moxw_write_int16(moxw_context_t *ctx, int16_t value) {
    priv_moxw_write_number<int16_t>(ctx, MOX_INT16, value);
}
extern "C" void moxw_write_int32(moxw_context_t *ctx, int32_t value) {
    priv_moxw_write_number<int32_t>(ctx, MOX_INT32, value);
}
extern "C" void moxw_write_int64(moxw_context_t *ctx, int64_t value) {
    priv_moxw_write_number<int64_t>(ctx, MOX_INT64, value);
}
extern "C" void moxw_write_float32(moxw_context_t *ctx, float value) {
    priv_moxw_write_number<float>(ctx, MOX_FLOAT32, value);
}
extern "C" void moxw_write_float64(moxw_context_t *ctx, double value) {
    priv_moxw_write_number<double>(ctx, MOX_FLOAT64, value);
}
extern "C" void moxw_write_floating_point(moxw_context_t *ctx, double value) {
    moxw_write_float64(ctx, value); // never narrowed to float32
}
// Other readers skip a no-op, so in a counted container it cannot stand for
// one of the elements; and no-op is no element type a typed container holds.
extern "C" void moxw_write_noop(moxw_context_t *ctx) {
    if (priv_moxw_absent(ctx)) return;
    const uint8_t flags = ctx->head->flags;
    if (!(flags & CONTAINER_EXPECTS_KEY)) {
        if (flags & CONTAINER_IS_TYPED) return priv_moxw_refuse(ctx, MOX_PROBLEM_TYPE_MISMATCH);
        if (flags & CONTAINER_IS_SIZED) return priv_moxw_refuse(ctx, MOX_PROBLEM_COUNT_MISMATCH);
    }
    priv_moxw_tag_public(ctx, MOX_NOOP);
}
extern "C" void moxw_write_null(moxw_context_t *ctx) {
    if (!priv_moxw_absent(ctx)) priv_moxw_tag_public(ctx, MOX_NULL);
}
extern "C" void moxw_write_bool(moxw_context_t *ctx, uint8_t value) {
    if (!priv_moxw_absent(ctx)) priv_moxw_tag_public(ctx, value ? MOX_BOOL_TRUE : MOX_BOOL_FALSE);
}

static bool priv_moxw_integer_fits(int64_t value, MOX_TYPE type) {
    switch (type) {
    case MOX_INT8: return value >= INT8_MIN && value <= INT8_MAX;
    case MOX_UINT8: return value >= 0 && value <= UINT8_MAX;
    case MOX_INT16: return value >= INT16_MIN && value <= INT16_MAX;
    case MOX_INT32: return value >= INT32_MIN && value <= INT32_MAX;
    default: return true;
    }
}

// Inside a container typed with an integer type, an integer that fits that
// type is written as it (a bare payload), not as its smallest type: that is
// what the caller means, and the smallest type's marker would corrupt the
// container. One that does not fit is refused as a value of another type.
extern "C" void moxw_write_integer(moxw_context_t *ctx, int64_t value) {
    if (priv_moxw_absent(ctx)) return;
    MOX_TYPE type = priv_moxw_smallest_type(ctx, value);
    const priv_moxw_container_t *innermost = ctx->head;
    if ((innermost->flags & CONTAINER_IS_TYPED) && mox_type_is_integer(innermost->type) &&
        priv_moxw_integer_fits(value, innermost->type))
        type = innermost->type;
    if (priv_moxw_tag_public(ctx, type)) priv_moxw_write_raw_integer(ctx, type, value);
}

// -------------------------------------------------------------- containers

// The elements a header announces: the count, or the dimensions' product.
// False when a count or dimension, or the product, is beyond the largest
// int64 (the widest count the format has: it would be read negative or
// wrapped) or when the product overflows.
static bool priv_moxw_announced_elements(const size_t *dims, int num_dims, size_t *elements) {
    if (num_dims == 1) { // a plain count, the common case
        *elements = dims[0];
        return static_cast<uint64_t>(dims[0]) <= INT64_MAX;
    }
    size_t product = 1;
    bool has_zero = false;
    bool overflows = false;
    for (int i = 0; i < num_dims; ++i) {
        if (static_cast<uint64_t>(dims[i]) > INT64_MAX) return false;
        has_zero |= dims[i] == 0;
        overflows |= mox_mul_overflow(product, dims[i], &product);
    }
    if (has_zero) product = 0;
    else if (overflows || static_cast<uint64_t>(product) > INT64_MAX) return false;
    *elements = product;
    return true;
}

// Writes the "$" type and the "#" count or dimensions after a container's tag.
// Counts travel as signed 64-bit integers, the widest the format has.
static void priv_moxw_begin_container(priv_moxw_container_t *entry, moxw_context_t *ctx, MOX_TYPE type,
                                      const size_t *dims, int num_dims, size_t elements) {
    entry->flags = 0;
    entry->type = type;
    entry->remaining = elements;
    if (type != MOX_MIXED) {
        priv_moxw_token_byte(ctx, '$');
        priv_moxw_token_byte(ctx, static_cast<uint8_t>(MOXI_TYPEC_convert[type]));
        entry->flags |= CONTAINER_IS_TYPED;
    }
    // No dimensions at all reads like a first dimension of 0: no count.
    if (num_dims < 1 || dims[0] == 0) return;
    priv_moxw_token_byte(ctx, '#');
    if (num_dims == 1) {
        priv_moxw_write_size(ctx, static_cast<int64_t>(dims[0]));
    } else {
        priv_moxw_token_byte(ctx, '[');
        for (int i = 0; i < num_dims; ++i) priv_moxw_write_size(ctx, static_cast<int64_t>(dims[i]));
        priv_moxw_token_byte(ctx, ']');
    }
    entry->flags |= CONTAINER_IS_SIZED;
}

// Shared by the three openers; returns false when the container is refused
// and nothing of it was written.
static bool priv_moxw_open_container(moxw_context_t *ctx, MOX_TYPE container, MOX_TYPE type,
                                     const size_t *dims, int num_dims) {
    if (!mox_type_is_valid(type)) {
        priv_moxw_refuse(ctx, MOX_PROBLEM_UNKNOWN_TYPE);
        return false;
    }
    if (num_dims > 0 && !dims) {
        priv_moxw_refuse(ctx, MOX_PROBLEM_NULL_ARGUMENT);
        return false;
    }
    size_t elements = 0;
    if (num_dims > 0 && dims[0] != 0 && !priv_moxw_announced_elements(dims, num_dims, &elements)) {
        priv_moxw_refuse(ctx, MOX_PROBLEM_SIZE_UNWRITABLE);
        return false;
    }
    if (!priv_moxw_container_stack_reserve(ctx)) {
        priv_moxw_refuse(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
        return false;
    }
    if (!priv_moxw_tag_public(ctx, container)) return false;
    priv_moxw_container_t entry;
    priv_moxw_begin_container(&entry, ctx, type, dims, num_dims, elements);
    entry.flags |= container == MOX_OBJECT ? (CONTAINER_IS_OBJECT | CONTAINER_EXPECTS_KEY) : CONTAINER_IS_ARRAY;
    priv_moxw_container_stack_push(ctx, &entry);
    return true;
}

extern "C" void moxw_begin_array(moxw_context_t *ctx, MOX_TYPE type, size_t count) {
    if (!priv_moxw_absent(ctx)) priv_moxw_open_container(ctx, MOX_ARRAY, type, &count, 1);
}

extern "C" void moxw_begin_ndarray(moxw_context_t *ctx, MOX_TYPE type, const size_t *dims, uint8_t num_dims) {
    if (!priv_moxw_absent(ctx)) priv_moxw_open_container(ctx, MOX_ARRAY, type, dims, num_dims);
}

extern "C" void moxw_begin_object(moxw_context_t *ctx, MOX_TYPE type, size_t count) {
    if (!priv_moxw_absent(ctx)) priv_moxw_open_container(ctx, MOX_OBJECT, type, &count, 1);
}

extern "C" void moxw_write_empty_counted(moxw_context_t *ctx, MOX_TYPE container, MOX_TYPE type) {
    if (priv_moxw_absent(ctx)) return;
    if ((container != MOX_ARRAY && container != MOX_OBJECT) || !mox_type_is_valid(type)) {
        priv_moxw_refuse(ctx, MOX_PROBLEM_UNKNOWN_TYPE);
        return;
    }
    if (!priv_moxw_tag_public(ctx, container)) return;
    if (type != MOX_MIXED) {
        priv_moxw_token_byte(ctx, '$');
        priv_moxw_token_byte(ctx, static_cast<uint8_t>(MOXI_TYPEC_convert[type]));
    }
    priv_moxw_token_byte(ctx, '#');
    priv_moxw_write_size(ctx, 0);
}

// A key starts a member, so a counted object with every member written
// refuses it.
static void priv_moxw_write_key(moxw_context_t *ctx, const char *key, size_t length) {
    if (priv_moxw_absent(ctx) || !priv_moxw_text_admitted(ctx, key, length)) return;
    priv_moxw_container_t *innermost = ctx->head;
    const uint8_t wanted = CONTAINER_IS_OBJECT | CONTAINER_EXPECTS_KEY;
    if ((innermost->flags & wanted) != wanted) return priv_moxw_refuse(ctx, MOX_PROBLEM_KEY_NOT_EXPECTED);
    if ((innermost->flags & CONTAINER_IS_SIZED) && innermost->remaining == 0)
        return priv_moxw_refuse(ctx, MOX_PROBLEM_COUNT_MISMATCH);
    priv_disassembly_indent(ctx);
    priv_moxw_write_raw_string(ctx, key, length);
    innermost->flags &= static_cast<uint8_t>(~CONTAINER_EXPECTS_KEY);
}

extern "C" void moxw_write_key(moxw_context_t *ctx, const char *key) {
    priv_moxw_write_key(ctx, key, key ? std::strlen(key) : 0);
}
extern "C" void moxw_write_key_length(moxw_context_t *ctx, const char *key, size_t length) {
    priv_moxw_write_key(ctx, key, length);
}

extern "C" void moxw_end(moxw_context_t *ctx) {
    if (priv_moxw_absent(ctx)) return;
    if (ctx->head == ctx->container_stack) { // the root stays in place
        priv_moxw_refuse(ctx, MOX_PROBLEM_END_WITHOUT_CONTAINER);
        return;
    }
    priv_moxw_container_t entry = priv_moxw_container_stack_pop(ctx);
    priv_disassembly_indent(ctx);
    priv_moxw_context_finish_container(ctx, entry);
}

// ----------------------------------------------------------- typed buffers

// The texts of a buffer, each its length and bytes without a tag.
static void priv_moxw_write_texts(moxw_context_t *ctx, const void *data, size_t count,
                                  priv_moxw_text_length_t text_length) {
    const char *const *texts = static_cast<const char *const *>(data);
    for (size_t i = 0; i < count; ++i) priv_moxw_write_raw_string(ctx, texts[i], text_length(texts[i]));
}

// Every text of a text buffer is there: checked before anything of the
// array is written.
static bool priv_moxw_texts_present(const void *data, size_t count) {
    const char *const *texts = static_cast<const char *const *>(data);
    for (size_t i = 0; i < count; ++i)
        if (!texts[i]) return false;
    return true;
}

// Chars above 127 and high-precision texts that are no JSON numbers go out
// as given, but make the document unsound.
static bool priv_moxw_buffer_holds_bad_text(const void *data, MOX_TYPE type, size_t count,
                                            priv_moxw_text_length_t text_length) {
    if (type == MOX_CHAR) {
        const char *chars = static_cast<const char *>(data);
        unsigned char high_bits = 0; // one pass without a branch per byte
        for (size_t i = 0; i < count; ++i) high_bits |= static_cast<unsigned char>(chars[i]);
        return !mox_char_is_valid(static_cast<char>(high_bits));
    }
    if (type != MOX_HIGH_PRECISION) return false;
    const char *const *texts = static_cast<const char *const *>(data);
    for (size_t i = 0; i < count; ++i)
        if (!mox_text_is_json_number(texts[i], text_length(texts[i]))) return true;
    return false;
}

// The checks that refuse a buffer before anything of it is written.
static MOX_PROBLEM priv_moxw_buffer_fault(const void *data, MOX_TYPE type, size_t count) {
    const int32_t elsize = MOXI_TYPE_size[type];
    if (elsize < 0) return MOX_PROBLEM_BUFFER_TYPE_UNSIZED; // mixed, array, object: no element size
    if (!data && elsize > 0) return MOX_PROBLEM_NULL_ARGUMENT;
    if (elsize > 0 && count > SIZE_MAX / static_cast<size_t>(elsize)) return MOX_PROBLEM_SIZE_UNWRITABLE;
    if ((type == MOX_STRING || type == MOX_HIGH_PRECISION) && !priv_moxw_texts_present(data, count))
        return MOX_PROBLEM_NULL_ARGUMENT;
    return MOX_PROBLEM_NONE;
}

// An empty buffer is an empty untyped array: a "$" type without a "#"
// count is something other readers of the format refuse.
static void priv_moxw_write_buffer(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count,
                                   priv_moxw_text_length_t text_length) {
    if (priv_moxw_absent(ctx)) return;
    if (!mox_type_is_valid(type)) return priv_moxw_refuse(ctx, MOX_PROBLEM_UNKNOWN_TYPE);
    if (count == 0) {
        if (priv_moxw_open_container(ctx, MOX_ARRAY, MOX_MIXED, &count, 1)) moxw_end(ctx);
        return;
    }
    const MOX_PROBLEM fault = priv_moxw_buffer_fault(data, type, count);
    if (fault != MOX_PROBLEM_NONE) return priv_moxw_refuse(ctx, fault);
    const size_t offset = ctx->total_written;
    if (!priv_moxw_open_container(ctx, MOX_ARRAY, type, &count, 1)) return;
    if (priv_moxw_buffer_holds_bad_text(data, type, count, text_length))
        mox_record_problem(&ctx->problem, MOX_PROBLEM_BAD_TEXT, offset);
    if (type == MOX_STRING || type == MOX_HIGH_PRECISION) priv_moxw_write_texts(ctx, data, count, text_length);
    else priv_moxw_write_buffer_elements(ctx, data, type, count);
    ctx->head->remaining = 0; // every element is written, some without the tag rule
    moxw_end(ctx);
}

static size_t priv_moxw_zero_terminated_length(const char *text) { return std::strlen(text); }

extern "C" void moxw_write_buffer(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count) {
    priv_moxw_write_buffer(ctx, data, type, count, priv_moxw_zero_terminated_length);
}

void priv_moxw_write_buffer_measured(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count,
                                     priv_moxw_text_length_t text_length) {
    priv_moxw_write_buffer(ctx, data, type, count, text_length);
}
