// The stream cursor, mox._mox.Cursor: iterevents and iterrecords over a
// Python file read a chunk at a time.
#ifndef MOX_PY_STREAM_H
#define MOX_PY_STREAM_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Adds the type Cursor to the module; false with an exception set.
bool mox_add_cursor_type(PyObject *module);

#endif
