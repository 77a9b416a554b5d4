// The loader: UBJSON input to Python objects. One entry, mox_decode_one,
// turns the next value of the input into Python objects; everything above
// it (loadb, load, iterload) only handles its result.
#ifndef MOX_PY_DECODE_H
#define MOX_PY_DECODE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "mox.h"

struct mox_decode_options_t {
    bool no_bytes;
    PyObject *object_hook;       // borrowed; null for none
    PyObject *object_pairs_hook; // borrowed; null for none
    bool intern_keys;
    bool numpy;
};

// What mox_decode_one found after the value (or instead of one).
enum mox_decode_status_t { MOX_DECODED, MOX_DECODE_NO_VALUE, MOX_DECODE_TRUNCATED, MOX_DECODE_FAILED };

// Decodes the value that begins at data (after any no-ops and zero padding)
// and sets *value (a new reference) and *consumed. A damaged input raises
// DecoderException at base + the offset in data and gives
// MOX_DECODE_FAILED; with tolerate_end, an input that ends before or inside
// a value gives MOX_DECODE_NO_VALUE or MOX_DECODE_TRUNCATED instead, with
// nothing raised.
mox_decode_status_t mox_decode_one(const uint8_t *data, size_t size, size_t base, bool tolerate_end,
                                   const mox_decode_options_t &options, PyObject **value, size_t *consumed);

// Over a reader that stays open (a stream): builds the value whose first
// event is *first (null: the reader's next event), leaving the reader just
// after it. MOX_STREAM_CLOSED: the container the value would stand in ended
// instead (its END taken); MOX_STREAM_END: the input ended cleanly where a
// value would begin. Damage raises DecoderException at its offset in the
// stream (a text that is no UTF-8 at *streamed, the bytes read so far).
enum mox_stream_status_t { MOX_STREAM_VALUE, MOX_STREAM_CLOSED, MOX_STREAM_END, MOX_STREAM_FAILED };
mox_stream_status_t mox_decode_next(moxr_context_t *reader, const moxr_event_t *first, const size_t *streamed,
                                    const mox_decode_options_t &options, PyObject **value);

// A scalar's Python value: None, True, False, an int or a float.
PyObject *mox_scalar(const moxr_dynamic_t &value);

// Raises the reader's problem as DecoderException at its offset (MemoryError
// for a failed allocation).
void mox_raise_problem(const mox_problem_t &problem);

// The classes the loader makes or raises, set once by the module.
struct mox_python_classes_t {
    PyObject *decoder_exception;
    PyObject *encoder_exception;
    PyObject *decimal;
    PyObject *mapping;
    PyObject *sequence;
};
extern mox_python_classes_t mox_classes;

// A heap block that numpy arrays can own through the buffer protocol,
// freed with free() when the last one goes.
extern PyTypeObject *mox_block_type;
bool mox_block_type_ready();
PyObject *mox_block_new(void *data, size_t size);

#endif
