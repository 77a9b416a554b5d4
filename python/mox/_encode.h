// The dumper: Python objects to UBJSON bytes.
#ifndef MOX_PY_ENCODE_H
#define MOX_PY_ENCODE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "mox.h"

struct mox_encode_options_t {
    bool container_count;
    bool sort_keys;
    bool no_float32;
    PyObject *default_function; // borrowed; null or None for none
};

// The bytes of the object; null with an exception set.
PyObject *mox_encode(PyObject *object, const mox_encode_options_t &options);

// A numpy array written: 1 written (or, for what is better written as a
// Python value, *substitute set to it), 0 not numpy's, -1 failed.
int mox_write_numpy(moxw_context_t *writer, PyObject *object, PyObject **substitute);

// For a numpy array, how many bytes its document takes at most; -1 for
// anything else.
Py_ssize_t mox_numpy_bound(PyObject *object);

#endif
