/*
 * mox: Universal Binary JSON for C and C++.
 *
 *   moxw   streaming writer: one call per value, key or container boundary
 *   moxr   reader: one whole value into a tree of plain records
 *   moxrw  re-writer: a tree back through a writer, optionally compacted
 *
 * Nothing here throws or aborts. Misuse of a writer and damaged input to a
 * reader are recorded on the context (first problem wins, with the byte
 * offset where it was met) and can be queried at any time.
 */
#ifndef MOX_H
#define MOX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

/* The value types, in the order of their markers: "\0ZNTFCSHiUIlLdD[{".
 * MOX_NUM_TYPES stands for no type (a byte that is no marker). */
#define MOX_TYPE_ENUMERATORS                                                   \
    MOX_MIXED = 0, MOX_NULL = 1, MOX_NOOP = 2, MOX_BOOL_TRUE = 3,             \
    MOX_BOOL_FALSE = 4, MOX_CHAR = 5, MOX_STRING = 6,                          \
    MOX_HIGH_PRECISION = 7, MOX_INT8 = 8, MOX_UINT8 = 9, MOX_INT16 = 10,       \
    MOX_INT32 = 11, MOX_INT64 = 12, MOX_FLOAT32 = 13, MOX_FLOAT64 = 14,        \
    MOX_ARRAY = 15, MOX_OBJECT = 16, MOX_NUM_TYPES = 17

/* Type fields are 32 bits wide and may hold any value (a caller's mistake, a
 * damaged document); C++ gets the same width with every value valid. */
#ifdef __cplusplus
typedef enum MOX_TYPE : uint32_t { MOX_TYPE_ENUMERATORS } MOX_TYPE;
#else
typedef enum MOX_TYPE { MOX_TYPE_ENUMERATORS } MOX_TYPE;
#endif

/* ------------------------------------------------------------- problems */

/* What went wrong, for writers and readers alike. */
typedef enum MOX_PROBLEM {
    MOX_PROBLEM_NONE = 0,
    MOX_PROBLEM_OUT_OF_MEMORY,
    MOX_PROBLEM_UNKNOWN_TYPE,           /* a type outside the value types */
    /* writer misuse */
    MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED,
    MOX_PROBLEM_KEY_NOT_EXPECTED,
    MOX_PROBLEM_END_WITHOUT_CONTAINER,
    MOX_PROBLEM_BUFFER_TYPE_UNSIZED,
    /* damaged input */
    MOX_PROBLEM_TRUNCATED,              /* input ended inside a value */
    MOX_PROBLEM_BAD_MARKER,             /* a byte that is no value marker */
    MOX_PROBLEM_BAD_SIZE,               /* length, count or dimension unusable */
    MOX_PROBLEM_TOO_DEEP,               /* nesting beyond MOXR_MAX_DEPTH */
    MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS,/* beyond MOXR_MAX_EMPTY_ELEMENTS */
    MOX_PROBLEM_MISSING_CLOSER,         /* typed run of empty elements not closed */
    MOX_PROBLEM_TEXT_HOLDS_ZERO,        /* consumers will see it shorter */
    /* writer: output and contracts */
    MOX_PROBLEM_SINK_FAILED,            /* the sink took fewer bytes, or its flush or close failed */
    MOX_PROBLEM_COUNT_MISMATCH,         /* more or fewer elements than a container announced */
    MOX_PROBLEM_TYPE_MISMATCH,          /* a value of another type than its container's */
    MOX_PROBLEM_NULL_ARGUMENT,          /* null text, key, dimension list or buffer */
    MOX_PROBLEM_SIZE_UNWRITABLE,        /* count, length or dimensions beyond int64 */
    MOX_PROBLEM_VALUE_LEFT_OUT,         /* a tree value the re-writer could not write */
    /* reader */
    MOX_PROBLEM_NO_VALUE,               /* the input ended before a value began */
    MOX_PROBLEM_COUNT                   /* number of kinds */
} MOX_PROBLEM;

/* The first problem a context met, and the bytes written or consumed at
 * that moment. kind is MOX_PROBLEM_NONE while all is well. */
typedef struct mox_problem_t {
    MOX_PROBLEM kind;
    size_t offset;
} mox_problem_t;

/* A short English phrase for a kind, for messages; never null. */
const char *mox_problem_message(MOX_PROBLEM kind);

/* ------------------------------------------------------------ callbacks */

/* Shapes of fwrite, fread and fclose, with the handle as a plain pointer. */
typedef size_t (*mox_write_cb_t)(const void *data, size_t size, size_t count,
                                 void *userdata);
typedef size_t (*mox_read_cb_t)(void *destination, size_t size, size_t count,
                                void *userdata);
/* Next byte (0..255) without consuming it, or -1 at the end of input. */
typedef int (*mox_peek_cb_t)(void *userdata);
typedef int (*mox_close_cb_t)(void *userdata);
/* Stored by the open operations and never called. */
typedef void (*mox_error_cb_t)(void *userdata, const char *message);

/* --------------------------------------------------------------- writer */

typedef struct moxw_context_t moxw_context_t;

/* Open a writer. Each returns null when memory for it cannot be obtained.
 * moxw_open_file takes over the stream: closing the writer closes it.
 * moxw_open_memory writes into [begin, end) and silently drops what does not
 * fit; the count returned at close still counts every byte. */
moxw_context_t *moxw_open_callback(void *userdata, mox_write_cb_t write_cb,
                                   mox_close_cb_t close_cb,
                                   mox_error_cb_t error_cb);
moxw_context_t *moxw_open_file(FILE *stream);
moxw_context_t *moxw_open_memory(uint8_t *begin, uint8_t *end);

/* Close every open container, close the sink, free the context and return
 * the number of bytes written. A null context gives 0. */
size_t moxw_close_context(moxw_context_t *ctx);

/* What a checked close reports: every byte the writer produced (as
 * moxw_close_context returns) and the first problem, including a failure of
 * the sink met at any time up to and including its close. */
typedef struct moxw_close_result_t {
    size_t written;
    mox_problem_t problem;
} moxw_close_result_t;

/* moxw_close_context that also tells whether the whole document reached the
 * sink: problem.kind is MOX_PROBLEM_NONE only then. A null context gives
 * {0, {MOX_PROBLEM_NONE, 0}}. */
moxw_close_result_t moxw_close_context_checked(moxw_context_t *ctx);

/* The first misuse met, if any. Refused calls write nothing. */
mox_problem_t moxw_get_problem(const moxw_context_t *ctx);

/* Containers. A count of 0 means no count: the container ends with its
 * closer. A type other than MOX_MIXED makes element markers implicit. */
void moxw_begin_array(moxw_context_t *ctx, MOX_TYPE type, size_t count);
void moxw_begin_ndarray(moxw_context_t *ctx, MOX_TYPE type,
                        const size_t *dims, uint8_t num_dims);
void moxw_begin_object(moxw_context_t *ctx, MOX_TYPE type, size_t count);
void moxw_write_key(moxw_context_t *ctx, const char *key);
void moxw_end(moxw_context_t *ctx);

/* Scalars. Texts are zero-terminated and sent up to their first zero byte. */
void moxw_write_string(moxw_context_t *ctx, const char *text);
void moxw_write_high_precision(moxw_context_t *ctx, const char *text);
void moxw_write_char(moxw_context_t *ctx, char value);
void moxw_write_uint8(moxw_context_t *ctx, uint8_t value);
void moxw_write_int8(moxw_context_t *ctx, int8_t value);
void moxw_write_int16(moxw_context_t *ctx, int16_t value);
void moxw_write_int32(moxw_context_t *ctx, int32_t value);
void moxw_write_int64(moxw_context_t *ctx, int64_t value);
void moxw_write_float32(moxw_context_t *ctx, float value);
void moxw_write_float64(moxw_context_t *ctx, double value);
void moxw_write_floating_point(moxw_context_t *ctx, double value);
void moxw_write_integer(moxw_context_t *ctx, int64_t value); /* smallest type */
void moxw_write_noop(moxw_context_t *ctx);
void moxw_write_null(moxw_context_t *ctx);
void moxw_write_bool(moxw_context_t *ctx, uint8_t value);

/* The smallest of int8, uint8, int16, int32, int64 that holds value
 * (uint8 only for positive values). */
MOX_TYPE moxw_min_integer_type(int64_t value);

/* A whole typed array in one call: count elements of type in host order
 * (for MOX_STRING and MOX_HIGH_PRECISION, count text pointers). Types
 * without a fixed size (mixed, array, object) with a count above 0 are
 * refused and write nothing. */
void moxw_write_buffer(moxw_context_t *ctx, const void *data, MOX_TYPE type,
                       size_t count);

/* ---------------------------------------------------------- value model */

typedef char *moxr_string_t; /* heap text, zero-terminated */

typedef struct moxr_array_t {
    uint8_t was_sized;  /* 1 when read as a counted run */
    MOX_TYPE type;      /* element type; MOX_MIXED when untyped */
    size_t size;        /* number of elements */
    void *values;       /* size slots of moxr_local_type_size(type) bytes */
    uint8_t num_dims;
    size_t *dims;       /* num_dims sizes, first dimension first */
} moxr_array_t;

typedef struct priv_moxr_key_entry_t {
    const char *key;    /* borrowed from the object's keys */
    void *value;        /* the member's slot */
} priv_moxr_key_entry_t;

typedef struct moxr_object_t {
    uint8_t was_sized;
    MOX_TYPE type;      /* type of the member values; MOX_MIXED when untyped */
    size_t size;        /* number of members */
    void *values;       /* size slots, in input order */
    moxr_string_t *keys;/* size keys, in input order */
    priv_moxr_key_entry_t *sorted_keys; /* built by the first lookup */
} moxr_object_t;

typedef struct moxr_dynamic_t {
    MOX_TYPE type;
    union {
        uint8_t bool_value;
        int64_t int_value;
        double float_value;
        moxr_string_t text;
        moxr_array_t array;
        moxr_object_t object;
    };
} moxr_dynamic_t;

/* Size of one element slot of the given type in a reader array; 0 for a
 * type outside the value types. */
size_t moxr_local_type_size(MOX_TYPE type);

/* --------------------------------------------------------------- reader */

typedef struct moxr_context_t moxr_context_t;

/* The deepest nesting of containers the reader accepts. */
#define MOXR_MAX_DEPTH 1024
/* The most elements without payload (typed null, no-op, true, false) that
 * one container may announce; more are read as an empty container. */
#define MOXR_MAX_EMPTY_ELEMENTS ((size_t)1 << 24)

/* Open a reader. Each returns null when memory for it cannot be obtained;
 * moxr_open_file also for a null stream. moxr_open_file takes over the
 * stream: closing the reader closes it. moxr_open_memory only borrows
 * [begin, end), which must stay valid until the reader is closed. */
moxr_context_t *moxr_open_callback(void *userdata, mox_read_cb_t read_cb,
                                   mox_peek_cb_t peek_cb,
                                   mox_close_cb_t close_cb,
                                   mox_error_cb_t error_cb);
moxr_context_t *moxr_open_file(FILE *stream);
moxr_context_t *moxr_open_memory(const uint8_t *begin, const uint8_t *end);

/* Close the source, free the context, return the bytes consumed. A null
 * context gives 0. */
size_t moxr_close_context(moxr_context_t *ctx);

/* The first problem met in the input, if any. */
mox_problem_t moxr_get_problem(const moxr_context_t *ctx);

/* Read one whole value. Any input yields some value; the caller owns the
 * tree and releases it once with moxr_cleanup_dynamic. */
moxr_dynamic_t moxr_read_dynamic(moxr_context_t *ctx);

/* The member stored under *key, as a shallow copy sharing the tree; the null
 * value when the key is absent. The first lookup builds the object's sorted
 * key index, so lookups change the object: look nested objects up through
 * the records inside the tree (e.g. &value.object of the tree's own value),
 * since an index built in a shallow copy is never released with the tree. */
moxr_dynamic_t moxr_object_lookup(moxr_object_t *object, const char *const *key);

/* Flat index of a position (num_dims values, first index fastest). */
size_t moxr_ndarray_index(const moxr_array_t *array, const size_t *position);

/* Release what a record owns (never the record itself). */
void moxr_cleanup_dynamic(moxr_dynamic_t *value);
void moxr_cleanup_array(moxr_array_t *array);
void moxr_cleanup_object(moxr_object_t *object);

/* ----------------------------------------------------------- re-writer */

/* Write a value tree through a writer. With optimize, untyped containers get
 * the tightest common element type and every non-empty container a count.
 * An empty container goes out as [] or {}, without a type (as read, an n-d
 * array whose first dimension is not 0 keeps its dimensions).
 * Any tree the reader returns can be written, one that a failed allocation
 * left incomplete too. What cannot be written (a value of no type, a null
 * text or key, a null block of elements) is left out, and out of its
 * container's count, and the writer records MOX_PROBLEM_VALUE_LEFT_OUT; so
 * does an n-d array whose dimensions are null or no longer match what goes
 * out, which is written as a one-dimensional array. A null ctx does
 * nothing. */
void moxrw_write_dynamic(moxw_context_t *ctx, moxr_dynamic_t value,
                         uint8_t optimize);

#ifdef __cplusplus
}
#endif

#endif /* MOX_H */
