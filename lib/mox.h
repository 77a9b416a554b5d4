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

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The library's version: the CMake package's and the pkg-config files'. */
#define MOX_VERSION_MAJOR 0
#define MOX_VERSION_MINOR 1
#define MOX_VERSION_PATCH 0
#define MOX_VERSION_STRING "0.1.0"

/* Marks the library's functions: the shared library exports these and
 * hides everything else. */
#if defined(__GNUC__) || defined(__clang__)
#define MOX_API __attribute__((visibility("default")))
#else
#define MOX_API
#endif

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

/* What went wrong, for writers and readers alike. The numbers are fixed:
 * new kinds are added before MOX_PROBLEM_KINDS, none is renumbered. */
typedef enum MOX_PROBLEM {
    MOX_PROBLEM_NONE = 0,
    MOX_PROBLEM_OUT_OF_MEMORY = 1,
    MOX_PROBLEM_UNKNOWN_TYPE = 2,       /* a type outside the value types */
    /* writer misuse */
    MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED = 3,
    MOX_PROBLEM_KEY_NOT_EXPECTED = 4,
    MOX_PROBLEM_END_WITHOUT_CONTAINER = 5,
    MOX_PROBLEM_BUFFER_TYPE_UNSIZED = 6,
    /* damaged input */
    MOX_PROBLEM_TRUNCATED = 7,          /* input ended inside a value */
    MOX_PROBLEM_BAD_MARKER = 8,         /* a byte that is no value marker */
    MOX_PROBLEM_BAD_SIZE = 9,           /* length, count or dimension unusable */
    MOX_PROBLEM_TOO_DEEP = 10,          /* nesting beyond MOXR_MAX_DEPTH */
    MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS = 11, /* beyond MOXR_MAX_EMPTY_ELEMENTS */
    MOX_PROBLEM_MISSING_CLOSER = 12,    /* typed run of empty elements followed by another byte than its closer */
    /* never recorded: texts keep their length and may hold zero bytes;
       kept so that the kinds after it keep their numbers */
    MOX_PROBLEM_TEXT_HOLDS_ZERO = 13,
    /* writer: output and contracts */
    MOX_PROBLEM_SINK_FAILED = 14,       /* the sink took fewer bytes, or its flush or close failed */
    MOX_PROBLEM_COUNT_MISMATCH = 15,    /* more or fewer elements than a container announced */
    MOX_PROBLEM_TYPE_MISMATCH = 16,     /* a value of another type than its container's */
    MOX_PROBLEM_NULL_ARGUMENT = 17,     /* null text, key, dimension list or buffer */
    MOX_PROBLEM_SIZE_UNWRITABLE = 18,   /* count, length or dimensions beyond int64 */
    MOX_PROBLEM_VALUE_LEFT_OUT = 19,    /* a tree value the re-writer could not write */
    /* reader */
    MOX_PROBLEM_NO_VALUE = 20,          /* the input ended before a value began */
    /* reader and writer */
    MOX_PROBLEM_BAD_TEXT = 21,          /* a high-precision number that is no JSON number, a char above 127 */
    MOX_PROBLEM_KEY_WITHOUT_VALUE = 22, /* (writer only) an object closed after a key, before its value */
    MOX_PROBLEM_KINDS = 23              /* the number of kinds, itself none */
} MOX_PROBLEM;
/* The earlier name of MOX_PROBLEM_KINDS, kept so that callers' sources still
 * build; it was too easily read as MOX_PROBLEM_COUNT_MISMATCH. */
#define MOX_PROBLEM_COUNT MOX_PROBLEM_KINDS

/* The first problem a context met, and the bytes written or consumed at
 * that moment. kind is MOX_PROBLEM_NONE while all is well. */
typedef struct mox_problem_t {
    MOX_PROBLEM kind;
    size_t offset;
} mox_problem_t;

/* A short English phrase for a kind, for messages: a static string, never
 * null ("unknown problem" for a number that is no kind). */
MOX_API const char *mox_problem_message(MOX_PROBLEM kind);

/* ------------------------------------------------------------ callbacks */

/* Shapes of fwrite, fread and fclose, with the handle as a plain pointer. */
typedef size_t (*mox_write_cb_t)(const void *data, size_t size, size_t count,
                                 void *userdata);
typedef size_t (*mox_read_cb_t)(void *destination, size_t size, size_t count,
                                void *userdata);
/* Next byte (0..255) without consuming it, or -1 at the end of input. */
typedef int (*mox_peek_cb_t)(void *userdata);
typedef int (*mox_close_cb_t)(void *userdata);
/* Reserved: the open operations take one and store it, and nothing calls
 * it; pass null. */
typedef void (*mox_error_cb_t)(void *userdata, const char *message);

/* --------------------------------------------------------------- writer */

typedef struct moxw_context_t moxw_context_t;

/* Open a writer; the caller closes it with moxw_close_context or
 * moxw_close_context_checked, which free it. Each returns null when memory
 * for it cannot be obtained, and then takes over nothing. */

/* A writer that hands its bytes to write_cb and, at close, calls close_cb
 * (when not null) with userdata. userdata may be null; error_cb is reserved
 * (see mox_error_cb_t). Null for a null write_cb. */
MOX_API moxw_context_t *moxw_open_callback(void *userdata, mox_write_cb_t write_cb,
                                           mox_close_cb_t close_cb,
                                           mox_error_cb_t error_cb);
/* A writer on a stdio stream open for writing, which it takes over:
 * closing the writer closes the stream (standard output too). Null for a
 * null stream. */
MOX_API moxw_context_t *moxw_open_file(FILE *stream);
/* A writer into [begin, end), which stays the caller's and must stay valid
 * until the close. What does not fit is dropped (MOX_PROBLEM_SINK_FAILED);
 * the count returned at close still counts every byte. A null begin gives a
 * range that holds nothing. */
MOX_API moxw_context_t *moxw_open_memory(uint8_t *begin, uint8_t *end);

/* A sink fails when it takes fewer bytes than it is given (a write_cb that
 * returns less than its count, a stream whose write fails or whose error
 * flag is set, a memory range that is full) or when its close fails (a
 * close_cb or fclose that returns non-zero; for a stream that includes the
 * last flush). That records MOX_PROBLEM_SINK_FAILED, with the bytes the sink
 * took by then as offset (for a stream, as far as the writer can tell),
 * unless a problem came first. A file or callback sink is sent nothing after
 * its first failure; the count goes on counting every byte produced. A
 * stream's own buffering may hold a failure back until a later write or the
 * close, so only the close can tell for sure: use the checked close. */

/* Close every open container, close the sink, free the context and return
 * the number of bytes written. A null context gives 0. */
MOX_API size_t moxw_close_context(moxw_context_t *ctx);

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
MOX_API moxw_close_result_t moxw_close_context_checked(moxw_context_t *ctx);

/* The first problem met so far, if any. A null context gives
 * {MOX_PROBLEM_NONE, 0}. */
MOX_API mox_problem_t moxw_get_problem(const moxw_context_t *ctx);

/* The number of containers open now (0 at the top level), so a caller can
 * tell whether an opener opened one and end only that one. A null context
 * gives 0. */
MOX_API size_t moxw_depth(const moxw_context_t *ctx);

/* A writer into memory that grows: for a caller that cannot tell the size of
 * a document before writing it. The bytes live in a heap block of the
 * writer's, first `capacity` bytes long (0 picks a small default), which
 * grows to twice its size, or more for a larger write, when full. From
 * 8 MiB on, the block is asked for in huge pages where Linux offers them,
 * and grows by moving into a new block: the old one and the new are held at
 * once while the bytes are copied (fresh memory in 4 KiB pages costs more
 * than the copy). Returns null when memory for the writer or the block
 * cannot be obtained.
 * A block that cannot grow records MOX_PROBLEM_OUT_OF_MEMORY, with the bytes
 * it holds as offset, and the writer puts no more bytes in it (its count
 * goes on counting every byte produced). moxw_close_context and
 * moxw_close_context_checked free the block with the writer. */
MOX_API moxw_context_t *moxw_open_growing_memory(size_t capacity);

/* What moxw_close_growing_memory hands over: the block (the caller frees it
 * with free()), the bytes in it, and the first problem, as the checked
 * close reports it. The bytes are the whole document only when problem.kind
 * is MOX_PROBLEM_NONE. */
typedef struct moxw_memory_result_t {
    uint8_t *bytes;
    size_t size;
    mox_problem_t problem;
} moxw_memory_result_t;

/* Closes every open container and the writer, and hands the block of a
 * growing memory writer to the caller. A writer of another kind is closed
 * as by moxw_close_context_checked and gives bytes null and size 0; so does
 * a null context, with no problem. */
MOX_API moxw_memory_result_t moxw_close_growing_memory(moxw_context_t *ctx);

/* With on, the integers the writer types itself (those of
 * moxw_write_integer, and every length, count and dimension it writes) take
 * the smallest type by range with uint8 first: uint8 ("U") for 0 to 255,
 * then int8, int16, int32, int64, so also -128, -32768 and -2^31 take the
 * narrower type (moxw_min_integer_type goes by magnitude). This is the form
 * python3-ubjson and other writers use, so that their documents and mox's
 * can be compared byte for byte; both read the same. Off when a writer
 * opens; a null context does nothing. */
MOX_API void moxw_set_uint8_first(moxw_context_t *ctx, bool on);

/* An empty array or object (container MOX_ARRAY or MOX_OBJECT) with a
 * count of 0 and no closer, typed when type is not MOX_MIXED: "[#U\0",
 * "[$U#U\0", the form python3-ubjson writes for empty containers with
 * counts. (moxw_begin_array and moxw_begin_object take a count of 0 as no
 * count.) Another container, or a type outside the value types, is refused
 * with MOX_PROBLEM_UNKNOWN_TYPE; otherwise refused as any value would be. */
MOX_API void moxw_write_empty_counted(moxw_context_t *ctx, MOX_TYPE container, MOX_TYPE type);

/* Refused calls. A call that would make the document unreadable writes
 * nothing and changes nothing (a refused opener opens no container, so what
 * follows goes to the enclosing one); the first problem is recorded:
 *   MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED  a value where an object wants a key.
 *   MOX_PROBLEM_KEY_NOT_EXPECTED  a key outside an object or after a key.
 *   MOX_PROBLEM_END_WITHOUT_CONTAINER  moxw_end with no container open.
 *   MOX_PROBLEM_COUNT_MISMATCH  an element beyond a counted container's count
 *     (for an n-d array, the product of its dimensions): a value, a nested
 *     container, or in an object the key that would start another member.
 *     Closing a counted container that got fewer (by moxw_end or by the
 *     context's close; a key without its value is missing a member) records
 *     it too: its elements are short and no closer can mend that.
 *   MOX_PROBLEM_KEY_WITHOUT_VALUE  an object without a count closed (by
 *     moxw_end or the context's close) right after a key: its closer is
 *     still written, so what follows keeps its place, but the member has no
 *     value and readers refuse the document.
 *   MOX_PROBLEM_TYPE_MISMATCH  in a typed container, a value or container of
 *     another type: moxw_write_int8 in a MOX_UINT8 array, a string in it,
 *     moxw_write_bool(ctx, 0) in a MOX_BOOL_TRUE one, an object in a
 *     MOX_ARRAY one. moxw_write_buffer writes an array, so it belongs in a
 *     MOX_ARRAY container. moxw_write_integer in a container typed with an
 *     integer type writes the value as that type (a bare payload) when it
 *     fits it, and is refused when it does not.
 *   MOX_PROBLEM_SIZE_UNWRITABLE  a count or dimension above INT64_MAX (the
 *     widest count the format has), or dimensions whose product overflows or
 *     exceeds it, or a buffer whose bytes would overflow size_t.
 *   MOX_PROBLEM_NULL_ARGUMENT  see null pointers below.
 *   MOX_PROBLEM_UNKNOWN_TYPE  a type outside the value types.
 *   MOX_PROBLEM_OUT_OF_MEMORY  no memory to record one more open container.
 *
 * Null pointers. Every writer function accepts a null context and then does
 * nothing (the returns are given with each function). A null text
 * (moxw_write_string, moxw_write_high_precision), key (moxw_write_key),
 * dimension list with num_dims above 0 (moxw_begin_ndarray; with num_dims 0
 * it is an array without a count), or buffer (moxw_write_buffer with a count
 * above 0, or a null text among the pointers of a MOX_STRING or
 * MOX_HIGH_PRECISION buffer) is refused with MOX_PROBLEM_NULL_ARGUMENT: never
 * written as an empty text. A buffer of null, no-op, true or false holds no
 * bytes, so its data is not read and may be null. */

/* Containers. A count of 0 means no count: the container ends with its
 * closer. A type other than MOX_MIXED makes element markers implicit. A type
 * with count 0 writes "$" without "#", a streaming form that other readers
 * of the format (python3-ubjson, nlohmann-json) refuse: give them a count or
 * MOX_MIXED. Each opener is refused as listed above; a refused one opens
 * nothing (moxw_depth tells). */

/* Opens an array of count elements of type; it stays open until moxw_end or
 * the close. */
MOX_API void moxw_begin_array(moxw_context_t *ctx, MOX_TYPE type, size_t count);
/* Opens an n-d array: num_dims sizes in dims, first dimension first, whose
 * product is the number of elements, written flat (the reader's flat index,
 * see moxr_ndarray_index). num_dims 1 is moxw_begin_array; num_dims 0, or a
 * first dimension of 0, writes no count. */
MOX_API void moxw_begin_ndarray(moxw_context_t *ctx, MOX_TYPE type,
                                const size_t *dims, uint8_t num_dims);
/* Opens an object of count members whose values are of type; each member
 * is a key (moxw_write_key) and then its value. */
MOX_API void moxw_begin_object(moxw_context_t *ctx, MOX_TYPE type, size_t count);
/* Writes the key of the next member of the innermost object, up to its first
 * zero byte. */
MOX_API void moxw_write_key(moxw_context_t *ctx, const char *key);
/* Ends the innermost open container: its closer, none for a counted one. */
MOX_API void moxw_end(moxw_context_t *ctx);

/* Scalars. Each writes one value, with its marker unless the container's
 * type implies it. Texts are zero-terminated and sent up to their first
 * zero byte; the writer keeps no pointer to them. */

/* A string. */
MOX_API void moxw_write_string(moxw_context_t *ctx, const char *text);
/* A high-precision number: its decimal text (see the restricted texts
 * below). */
MOX_API void moxw_write_high_precision(moxw_context_t *ctx, const char *text);
/* A char: one byte, ASCII in the format. */
MOX_API void moxw_write_char(moxw_context_t *ctx, char value);
/* The same with the text's length given: length bytes are sent, zero bytes
 * included (a text the reader built has its length in moxr_text_length).
 * A null text is refused as above, whatever the length; a length above
 * INT64_MAX is refused with MOX_PROBLEM_SIZE_UNWRITABLE. */
MOX_API void moxw_write_string_length(moxw_context_t *ctx, const char *text, size_t length);
MOX_API void moxw_write_key_length(moxw_context_t *ctx, const char *key, size_t length);
MOX_API void moxw_write_high_precision_length(moxw_context_t *ctx, const char *text, size_t length);
/* Texts the format restricts: a high-precision text that is no JSON number
 * (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, e.g. not "1A", "nan" or
 * "1.") and a char above 127 (the format's chars are ASCII) are written as
 * given, also in a buffer, and record MOX_PROBLEM_BAD_TEXT: the output holds
 * them, but the document is not sound. */
/* A number as exactly the type named (moxw_write_integer picks the
 * smallest). */
MOX_API void moxw_write_uint8(moxw_context_t *ctx, uint8_t value);
MOX_API void moxw_write_int8(moxw_context_t *ctx, int8_t value);
MOX_API void moxw_write_int16(moxw_context_t *ctx, int16_t value);
MOX_API void moxw_write_int32(moxw_context_t *ctx, int32_t value);
MOX_API void moxw_write_int64(moxw_context_t *ctx, int64_t value);
MOX_API void moxw_write_float32(moxw_context_t *ctx, float value);
MOX_API void moxw_write_float64(moxw_context_t *ctx, double value);
/* A double as float64, exactly as moxw_write_float64: it never narrows to
 * float32, even for a value a float holds exactly. */
MOX_API void moxw_write_floating_point(moxw_context_t *ctx, double value);
/* The smallest type that holds value; in a container typed with an integer
 * type, that type (see refused calls). */
MOX_API void moxw_write_integer(moxw_context_t *ctx, int64_t value);
/* A no-op goes only where other readers can skip it unharmed: at the top
 * level, in an array or as a member's value in an object without a count
 * or type. In a counted container it is refused with
 * MOX_PROBLEM_COUNT_MISMATCH (readers skip it, so it cannot be one of the
 * counted elements), in a typed one with MOX_PROBLEM_TYPE_MISMATCH (a
 * container typed MOX_NOOP included); a refused no-op writes nothing and
 * takes no element's place. */
MOX_API void moxw_write_noop(moxw_context_t *ctx);
/* A null. */
MOX_API void moxw_write_null(moxw_context_t *ctx);
/* true for any value but 0, else false. */
MOX_API void moxw_write_bool(moxw_context_t *ctx, uint8_t value);

/* The smallest of int8, uint8, int16, int32, int64 that holds value
 * (uint8 only for positive values). Needs no context. */
MOX_API MOX_TYPE moxw_min_integer_type(int64_t value);

/* A whole typed array in one call: count elements of type in host order
 * (for MOX_STRING and MOX_HIGH_PRECISION, count text pointers). Types
 * without a fixed size (mixed, array, object) with a count above 0 are
 * refused (MOX_PROBLEM_BUFFER_TYPE_UNSIZED) and write nothing. A count of 0
 * writes an empty untyped array "[]", whatever the type. */
MOX_API void moxw_write_buffer(moxw_context_t *ctx, const void *data, MOX_TYPE type,
                               size_t count);

/* ---------------------------------------------------------- value model */

/* A heap text, zero-terminated after its last byte. It may hold zero bytes
 * of its own: as a C string it ends at the first; moxr_text_length gives
 * its whole length. */
typedef char *moxr_string_t;

typedef struct moxr_array_t {
    uint8_t was_sized;  /* 1 when read as a counted run */
    MOX_TYPE type;      /* element type; MOX_MIXED when untyped */
    size_t size;        /* number of elements */
    void *values;       /* size slots of moxr_local_type_size(type) bytes;
                           null when size is 0 or the slots are 0 bytes wide
                           (null, no-op, true, false) */
    uint8_t num_dims;   /* 1 for an ordinary array */
    size_t *dims;       /* num_dims sizes, first dimension first, when
                           num_dims is 2 or more; null otherwise (the one
                           dimension is size; none holds one element) */
} moxr_array_t;

typedef struct priv_moxr_key_entry_t {
    const char *key;    /* borrowed from the object's keys */
    void *value;        /* the member's slot */
} priv_moxr_key_entry_t;

typedef struct moxr_object_t {
    uint8_t was_sized;
    MOX_TYPE type;      /* type of the member values; MOX_MIXED when untyped */
    size_t size;        /* number of members */
    void *values;       /* size slots, in input order; null as for arrays */
    moxr_string_t *keys;/* size keys, in input order, and after them one
                           slot of the reader's own (the lookup index);
                           null when size is 0 */
    priv_moxr_key_entry_t *sorted_keys; /* null: the lookup index lives
                           in the keys block, and lookups write nothing into
                           a record, so threads may share records */
} moxr_object_t;

/* Which member of a value record holds each type, and what one slot of a
 * typed container's values block holds (in host byte order):
 *
 *   type                     record member          slot of a typed container
 *   MOX_NULL, MOX_NOOP       none                   none (0 bytes)
 *   MOX_BOOL_TRUE / _FALSE   bool_value 1 / 0       none (0 bytes)
 *   MOX_CHAR                 text (one byte long)   moxr_string_t
 *   MOX_STRING               text                   moxr_string_t
 *   MOX_HIGH_PRECISION       text (its digits)      moxr_string_t
 *   MOX_INT8 ... MOX_INT64   int_value              int8_t, uint8_t, int16_t,
 *     and MOX_UINT8                                 int32_t, int64_t
 *   MOX_FLOAT32              float_value (widened)  float
 *   MOX_FLOAT64              float_value            double
 *   MOX_ARRAY                array                  moxr_array_t
 *   MOX_OBJECT               object                 moxr_object_t
 *   MOX_MIXED (untyped)      -                      moxr_dynamic_t
 *   MOX_NUM_TYPES            none: no value was read (damage, or the end)
 *
 * A char is a text, not an integer. The tree returned
 * by moxr_read_dynamic owns every text, block, key and dimension list in
 * it and is released once, from its root; records handed out by a lookup
 * or copied from slots share that storage and own nothing. */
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

/* Size of one element slot of the given type in a reader array (the
 * value-model table above); 0 for a type outside the value types. */
MOX_API size_t moxr_local_type_size(MOX_TYPE type);

/* --------------------------------------------------------------- reader */

typedef struct moxr_context_t moxr_context_t;

/* The deepest nesting of containers the reader accepts. */
#define MOXR_MAX_DEPTH 1024
/* The most elements without payload (typed null, no-op, true, false) that
 * the counted containers of one read may announce together. A container
 * that would pass the cap is read as empty and records
 * MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS; the read goes on. */
#define MOXR_MAX_EMPTY_ELEMENTS ((size_t)1 << 24)
/* The most heap memory one read takes from an input of n bytes (n below
 * SIZE_MAX / 96), context included: bytes of the blocks live at once
 * between the reader's calls to the allocator, as requested from it. The
 * largest share is 48 bytes of slot per one-byte element, twice that while
 * a block doubles; from memory, blocks grow no further than the rest of the
 * input can fill. The tree returned takes no more. */
#define MOXR_MAX_READ_HEAP(n) ((size_t)96 * (size_t)(n) + ((size_t)2 << 20))

/* Open a reader; the caller closes it with moxr_close_context, which frees
 * it. Each returns null when memory for it cannot be obtained, and then
 * takes over nothing. */

/* A reader that takes its bytes from read_cb and looks at the next one with
 * peek_cb; at close it calls close_cb (when not null) with userdata.
 * error_cb is reserved (see mox_error_cb_t). Null for a null read_cb or
 * peek_cb. */
MOX_API moxr_context_t *moxr_open_callback(void *userdata, mox_read_cb_t read_cb,
                                           mox_peek_cb_t peek_cb,
                                           mox_close_cb_t close_cb,
                                           mox_error_cb_t error_cb);
/* A reader on a stdio stream open for reading, which it takes over: closing
 * the reader closes the stream. Null for a null stream. */
MOX_API moxr_context_t *moxr_open_file(FILE *stream);
/* A reader over [begin, end), only borrowed: it must stay valid until the
 * reader is closed. A null begin or end, or end before begin, is an empty
 * range. */
MOX_API moxr_context_t *moxr_open_memory(const uint8_t *begin, const uint8_t *end);

/* Close the source, free the context, return the bytes consumed (each
 * attempt to take a byte past the end counts one). A null context gives 0. */
MOX_API size_t moxr_close_context(moxr_context_t *ctx);

/* The first problem met in the input, if any. A null context gives
 * {MOX_PROBLEM_NONE, 0}. */
MOX_API mox_problem_t moxr_get_problem(const moxr_context_t *ctx);

/* Problems each reader call can record, on its context (the first stays):
 *   moxr_open_*, moxr_close_context, moxr_get_problem: none (a failed open
 *     returns null).
 *   moxr_read_dynamic: MOX_PROBLEM_NO_VALUE (no value began), _TRUNCATED (the
 *     input ended inside one), _BAD_MARKER (a byte that is no marker),
 *     _BAD_SIZE (a length, count or dimension that is negative, no integer,
 *     or overflows; dimensions on an untyped container), _BAD_TEXT (kept as
 *     read), _UNKNOWN_TYPE (an element type that is no value type),
 *     _TOO_DEEP, _TOO_MANY_EMPTY_ELEMENTS, _MISSING_CLOSER, _OUT_OF_MEMORY
 *     (the tree is cut short: a text, key or block in it may be null).
 *   Every call on a value record (lookup, element access, moxr_text_length,
 *     moxr_ndarray_index, moxr_cleanup_*): none, it has no context. */

/* Read one whole value. Any input yields some value; the caller owns the
 * tree and releases it once with moxr_cleanup_dynamic. A null context
 * gives the null value (type MOX_NULL); a context whose cursor is inside a
 * value (moxr_next_event) gives a value of type MOX_NUM_TYPES and reads
 * nothing. The call stack a read needs does not grow with the nesting.
 *
 * Values stored back to back are read by one call each. When the input
 * ends where a value should begin (after any zero bytes of padding), the
 * read records MOX_PROBLEM_NO_VALUE and yields a value of type
 * MOX_NUM_TYPES: a clean end. An input that ends inside a value records
 * MOX_PROBLEM_TRUNCATED instead. Either ends the context's reading, as does
 * every problem that leaves the input's structure unknown (truncation, a
 * failed allocation, nesting beyond MOXR_MAX_DEPTH, an unknown element type,
 * a typed run without its closer, an unusable size of an n-d array): the
 * position can no longer be trusted, so every further read yields a value of
 * type MOX_NUM_TYPES and the problem stays the first one met. Other problems
 * leave the read going and are kept as the first problem too, so a loop
 * that stops at any problem other than MOX_PROBLEM_NO_VALUE stops at the
 * first damaged value. */
MOX_API moxr_dynamic_t moxr_read_dynamic(moxr_context_t *ctx);

/* Pooled reads: the tree's texts, keys, blocks and dimension lists come
 * from a pool, which a few allocations serve, and are freed all at once
 * with it (so are the lookup indexes of its trees, which come from the
 * heap, as lookups never cut from the pool). For a program that keeps its
 * trees to the end; a pool may hold any number of trees. */
typedef struct moxr_pool_t moxr_pool_t;

/* A new, empty pool; null when memory for it cannot be obtained. */
MOX_API moxr_pool_t *moxr_pool_create(void);

/* moxr_read_dynamic, the tree living in the pool: never pass it (or any
 * record of it) to moxr_cleanup_*; moxr_pool_release frees it. Everything
 * else (lookups, lengths, re-writing, problems, MOXR_MAX_READ_HEAP) holds as
 * for moxr_read_dynamic. A failed pool allocation is a failed allocation of
 * the read. A null pool records MOX_PROBLEM_OUT_OF_MEMORY, as a pool that
 * could not be created, and yields a value of type MOX_NUM_TYPES; a null
 * context gives the null value. */
MOX_API moxr_dynamic_t moxr_read_dynamic_pooled(moxr_context_t *ctx, moxr_pool_t *pool);

/* Frees the pool and every tree read into it; null does nothing. */
MOX_API void moxr_pool_release(moxr_pool_t *pool);

/* Frees every tree read into the pool but keeps the pool, and most of its
 * memory for the next reads into it, which then need not take it from the
 * system again; null does nothing. */
MOX_API void moxr_pool_reset(moxr_pool_t *pool);

/* The member stored under *key, as a shallow copy sharing the tree; the null
 * value when the key is absent, and for a null object, key or *key. The
 * object must have been built by the reader (or be a copy of such a record,
 * e.g. one returned by a lookup): the first lookup builds a sorted key index
 * and keeps it in the object's key block, where every copy of the object
 * finds it and moxr_cleanup_object frees it once. Keys compare as C strings:
 * a key holding a zero byte is found by its part before it. The record
 * itself is not written.
 *
 * Threads. A tree, heap or pooled, may be shared between threads once it is
 * read: any number of them may at once read its records (copy them too),
 * look up in it (moxr_object_lookup, moxr_object_find and _find_length,
 * first lookups included: concurrent builds of one index publish one and
 * free the others) and re-write it (moxrw_write_dynamic). Nothing may
 * release it meanwhile: not moxr_cleanup_*, moxr_pool_reset or
 * moxr_pool_release of its pool. Contexts are not shared: one reader or
 * writer context per thread (a pool takes one read at a time, but its
 * trees' lookups may go on during a read into it). */
MOX_API moxr_dynamic_t moxr_object_lookup(moxr_object_t *object, const char *const *key);

/* ------------------------------------------------------- element access */

/* Element access on a value record of a tree the reader built (or a copy of
 * one, such as a record these calls return). Each checks the record's type:
 * a record of another type, a null record, an index out of range or a
 * block of elements that is missing gives the null value (type MOX_NULL)
 * / 0 / false. Records returned share the tree and own nothing. None
 * records a problem. Elements come as stored: a no-op element is MOX_NOOP,
 * an element a damaged read could not tell is MOX_NUM_TYPES.
 *
 * moxr_size: elements of an array (all of an n-d array's), members of an
 *   object; 0 otherwise and for null.
 * moxr_array_at: the index-th element (the flat index for an n-d array, as
 *   moxr_ndarray_index gives it), typed or not, slots of every type.
 * moxr_object_find: true and *value when key is present (a stored null gives
 *   true and MOX_NULL); false and *value = the null value when absent, for
 *   a null object or key, and when the key index cannot be allocated (a
 *   later call tries again). value may be null to test presence only. It
 *   shares moxr_object_lookup's key index and compares keys as it does: a
 *   key holding a zero byte is found by its part before it. With duplicate
 *   keys, any one of them is found.
 * moxr_object_find_length: the same for the first length bytes of key (up
 *   to a zero byte among them), for keys that are not zero-terminated.
 * moxr_object_member_at: the index-th member in document order; key and
 *   value may be null. *key is the tree's key (moxr_text_length gives its
 *   whole length; null for a key an allocation failure lost); on false,
 *   *key is null and *value the null value. */
MOX_API size_t moxr_size(const moxr_dynamic_t *value);
MOX_API moxr_dynamic_t moxr_array_at(const moxr_dynamic_t *array, size_t index);
MOX_API bool moxr_object_find(const moxr_dynamic_t *object, const char *key, moxr_dynamic_t *value);
MOX_API bool moxr_object_find_length(const moxr_dynamic_t *object, const char *key, size_t length,
                                     moxr_dynamic_t *value);
MOX_API bool moxr_object_member_at(const moxr_dynamic_t *object, size_t index, const char **key,
                                   moxr_dynamic_t *value);

/* The length of a text (string, key, char or high-precision) of a tree the
 * reader built, zero bytes within it included; kept with the text's own
 * block, so it costs a load. 0 for null. Only for such texts: any other
 * pointer (a literal, a caller's buffer) gives an undefined result. */
MOX_API size_t moxr_text_length(const char *text);

/* Flat index of a position (num_dims values, first index fastest). 0 for a
 * null array or position and for no dimensions; position[0] when dims is
 * null (one dimension). */
MOX_API size_t moxr_ndarray_index(const moxr_array_t *array, const size_t *position);

/* Release what a record of a tree the reader built owns (never the record
 * itself), including the lookup index of every object in it; null does
 * nothing. Release a tree once, through one record: copies share it. Never
 * for a tree read into a pool (moxr_pool_release frees those).
 * moxr_cleanup_dynamic takes the root; moxr_cleanup_array and
 * moxr_cleanup_object an array or object record of its own. A tree of any
 * depth is released without memory of its own and on a stack that does not
 * grow with the depth. */
MOX_API void moxr_cleanup_dynamic(moxr_dynamic_t *value);
MOX_API void moxr_cleanup_array(moxr_array_t *array);
MOX_API void moxr_cleanup_object(moxr_object_t *object);

/* -------------------------------------------------------------- cursor */

/* The cursor walks a document event by event on a reader context, without
 * building a tree: any size, any depth the reader accepts, in constant
 * memory. Values stored back to back come one after another. */
typedef enum MOXR_EVENT {
    MOXR_EVENT_NONE = 0,     /* no event: the walk is over (see moxr_next_event) */
    MOXR_EVENT_SCALAR,       /* null, no-op, true, false, an integer or a float:
                                type, and value as a tree's value record holds
                                it (value.type and the payload: bool_value,
                                int_value or float_value; int_value is 0 for
                                null, no-op and false, 1 for true; the record's
                                other bytes hold anything); MOX_NUM_TYPES: a
                                value of no type (a byte that is no marker, or
                                damage) */
    MOXR_EVENT_TEXT,         /* a string, high-precision number or char: type,
                                data (never null) and count (its bytes in this
                                piece), length (the whole text's), more (pieces
                                follow) */
    MOXR_EVENT_KEY,          /* an object's key, given as a text */
    MOXR_EVENT_BEGIN_ARRAY,  /* type (element type; MOX_MIXED untyped), counted
                                and count (elements announced; for an n-d array
                                their product), num_dims and dims (an n-d
                                array's dimensions, first first) */
    MOXR_EVENT_BEGIN_OBJECT, /* type, counted, count */
    MOXR_EVENT_END,          /* the innermost open container ends */
    MOXR_EVENT_NUMBERS,      /* a chunk of a counted typed run of numbers: type,
                                data (count elements in host order, as a typed
                                tree block holds them); at most
                                MOXR_CURSOR_BUFFER bytes per event */
    MOXR_EVENT_EMPTIES       /* the elements of a counted array typed null,
                                no-op, true or false: type, count */
} MOXR_EVENT;

typedef struct moxr_event_t {
    MOXR_EVENT kind;
    MOX_TYPE type;
    uint32_t depth;       /* containers open around the value: 0 at the top;
                             an END has its BEGIN's depth */
    uint8_t more;         /* TEXT, KEY: the next event is the text's next piece */
    uint8_t counted;      /* BEGIN_*: read as a counted run */
    uint8_t num_dims;     /* BEGIN_ARRAY: 0 or 1 for an ordinary array */
    const size_t *dims;   /* BEGIN_ARRAY: num_dims dimensions when 2 or more */
    size_t count;         /* see each kind */
    size_t length;        /* TEXT, KEY: the whole text's length as announced */
    const void *data;     /* TEXT, KEY, NUMBERS */
    moxr_dynamic_t value; /* SCALAR */
} moxr_event_t;         /* fields a kind does not name hold anything */

/* Bytes of a cursor's buffer: texts longer than this that are not in
 * memory come in pieces of it, and typed runs of numbers in chunks of it. */
#define MOXR_CURSOR_BUFFER ((size_t)64 * 1024)
/* The most heap a cursor walk takes beyond the context, whatever the input:
 * frames for the deepest nesting accepted, and the buffer. */
#define MOXR_CURSOR_MAX_HEAP ((size_t)(2 * MOXR_MAX_DEPTH + 4) * 256 + MOXR_CURSOR_BUFFER)

/* The next event into *event. False (and kind MOXR_EVENT_NONE) when there is
 * none: at the clean end of the input (MOX_PROBLEM_NO_VALUE recorded, as
 * moxr_read_dynamic does) and once the read has halted after damage
 * (moxr_get_problem says why); the containers open when it halted get their
 * END events first. Problems, their offsets, the bytes consumed and the cap
 * on elements without payload are the tree reader's for the same input.
 * The cursor decodes up to 32 events ahead of those it hands out, so during
 * a value moxr_get_problem and the bytes consumed may already tell of
 * events still to come; once a value's last event is out they are exact.
 * A tree read is refused while events of a value are still to come.
 * A text's data and a chunk's elements stay valid until the next call on the
 * context (from memory they point into it). Texts are not zero-terminated.
 * A null context or event gives false. */
MOX_API bool moxr_next_event(moxr_context_t *ctx, moxr_event_t *event);

/* For a caller that gathers a typed run of numbers into a block of its
 * own: right after the BEGIN_ARRAY of a counted array of numbers (int8 to
 * float64, n-d included), the rest of its elements are converted straight
 * into target, element i at target + i * its width, as far as `bytes`
 * holds them, and their NUMBERS events point there (a chunk may then be
 * longer than MOXR_CURSOR_BUFFER): the caller finds them in place and needs
 * no copy. Elements decoded before the call (the cursor reads ahead) and
 * those beyond `bytes` come as before. The target lasts until the run's
 * last chunk, or the next call here: call it with a null target before
 * freeing the block while the run may go on (after an error of the
 * caller's, say). False, with no target kept, when the last event handed
 * out is not such a BEGIN_ARRAY, the run is over already, or target is
 * null. Null ctx gives false. */
MOX_API bool moxr_set_numbers_target(moxr_context_t *ctx, void *target, size_t bytes);

/* Skips the rest of the innermost open container, its END included, or the
 * whole next value when none is open, building nothing. Null does nothing. */
MOX_API void moxr_skip(moxr_context_t *ctx);

/* One step of an event's path: where it stands in one open container. */
typedef struct moxr_path_step_t {
    size_t index;        /* the element's place, from 0; an object's member's
                            place counts its members */
    const char *key;     /* an object's member: its key (key_length bytes, not
                            zero-terminated); null in an array, and see
                            moxr_event_path */
    size_t key_length;
} moxr_path_step_t;

/* The path of the event moxr_next_event handed out last (not of the
 * decoder's position, which runs ahead): one step per container open
 * around it, outermost first. A BEGIN or END event's last step is its own
 * container's place; a KEY's its member's; a NUMBERS chunk's the place of
 * its first element, an EMPTIES event's 0; a text in pieces keeps one
 * place. Values at the top have no steps.
 * Returns the number of steps (the event's depth) and writes the first
 * min(depth, max_steps) of them to steps; steps may be null with
 * max_steps 0 to ask for the depth alone.
 * Keys are given when the context reads from memory: they point into it
 * and live as long as it. From a stream or callbacks, or for a key cut
 * short by the input's end, key is null (its bytes are gone by the time a
 * later event is handed out: keep them from the KEY event).
 * Before the first event the path is empty; after the walk ends it is the
 * last event's (an END or a top-level value's: empty). A null ctx gives 0
 * and writes nothing. The walk keeps the path as it goes, at a small cost
 * per container and key; a call costs about the depth. */
MOX_API size_t moxr_event_path(moxr_context_t *ctx, moxr_path_step_t *steps, size_t max_steps);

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
 * nothing.
 * Texts go out whole, zero bytes included, by moxr_text_length: every text
 * and key of the tree must be one the reader built.
 * No-ops: a counted container (as read, or any container with optimize)
 * leaves its no-op elements, and in an object the members whose value is a
 * no-op, out of its elements and its count, as other readers skip them; an
 * uncounted container written as read keeps them. A container typed no-op
 * goes out empty ([] or {}): no-op is never written as an element type.
 * Depth: the stack taken does not grow with the tree's depth. A tree nested
 * 16 containers deep or more takes one heap block for the walk, of at most
 * 96 bytes per level and MOXR_MAX_DEPTH + 1 levels for any tree the reader
 * builds (about 98 KB; while it grows, the block it replaces lives too).
 * When that block cannot be had, each container that needs it goes out
 * empty, so the counts around it hold, and the writer records
 * MOX_PROBLEM_OUT_OF_MEMORY. A container the writer refuses to open (its
 * own stack of open containers cannot grow past 64 levels, or any other
 * refusal, which the writer records) goes out empty too, with its elements
 * and its end left out: as an empty counted one ("[#U\0" or "{#U\0", as
 * moxw_write_empty_counted writes it), which needs no room on that stack.
 * Still a container, it fits a parent whose elements are typed as one,
 * where a null would not, and leaving it out would break a counted parent. */
MOX_API void moxrw_write_dynamic(moxw_context_t *ctx, moxr_dynamic_t value,
                                 uint8_t optimize);

/* --------------------------------------------- re-writer from events */

/* Re-write the next value of a document through a writer without building
 * its tree, in two passes over its events: the first (on survey) notes for
 * every container what its header needs (the number of elements that go
 * out, and with optimize the element type), the second (on source) writes.
 * survey and source are two reader contexts on the same bytes, at the same
 * place; each is left after the value. The output and the problem the
 * writer records are exactly what moxrw_write_dynamic gives for the tree
 * moxr_read_dynamic would read from the same place, with the same
 * optimize, damaged input included (a value cut short, a byte that is no
 * marker, a document too deep), with one exception: a float32 array typed
 * without a count ("[$d" and no "#") gives its elements as scalar events,
 * whose value is a double, so a signalling NaN among them goes out quiet
 * where the tree's block keeps its bits; without optimize this is the re-write as
 * read, which needs the first pass only for the counts of counted
 * containers that hold no-ops or damage and for typed containers that turn
 * out empty.
 * Returns source's problem once the value is read (moxr_get_problem), which
 * is the tree reader's for the same input. A null argument does nothing
 * and gives {MOX_PROBLEM_NONE, 0}.
 * Memory: a side table of 8 bytes per container with optimize; as read,
 * 16 bytes per typed container without a count and per counted one whose
 * header changes (no-ops or damage inside, values left out), and per
 * counted one open around such a container; in 64 KB blocks that are
 * never copied; about 50 KB of
 * frames; each context's cursor (MOXR_CURSOR_MAX_HEAP at most); and a text
 * or key that comes in pieces, gathered whole (from a memory source only a
 * text cut short by the input's end does). When the table or the frames
 * cannot be had, nothing is written, the writer records
 * MOX_PROBLEM_OUT_OF_MEMORY and so does the result (offset 0). */
MOX_API mox_problem_t moxrw_write_events(moxw_context_t *ctx, moxr_context_t *survey,
                                         moxr_context_t *source, uint8_t optimize);

/* moxrw_write_events on the first value in [begin, end) (a null bound or
 * end before begin: empty). The range must stay valid and unchanged for
 * the call. A reader that cannot be opened gives MOX_PROBLEM_OUT_OF_MEMORY
 * as above. */
MOX_API mox_problem_t moxrw_write_memory(moxw_context_t *ctx, const uint8_t *begin,
                                         const uint8_t *end, uint8_t optimize);

/* moxrw_write_events on the first value of a stream from where it stands.
 * A regular file is mapped read-only (both passes read the mapping: its
 * pages belong to the page cache, not the process's heap); one that cannot
 * be mapped (an address-space limit, say) is read twice through two streams
 * of its own, in the cursors' buffers; any other stream
 * (a pipe, a terminal) can be read only once, so its rest is first read
 * into one heap block, which grows by doubling (up to twice the input's
 * size while it grows). The stream stays the caller's, at an unspecified
 * position. A null input is an empty one. A block that cannot grow gives
 * MOX_PROBLEM_OUT_OF_MEMORY as above. A mapped file must not be shortened
 * by another process during the call: reading a page past its new end
 * raises SIGBUS, which only the program can catch (recompact and lister
 * report it as a failed read). */
MOX_API mox_problem_t moxrw_write_file(moxw_context_t *ctx, FILE *input, uint8_t optimize);

#ifdef __cplusplus
}
#endif

#endif /* MOX_H */
