// Reading a stream that need not fit in memory: a cursor over a Python
// file's read(), read a chunk at a time, handing out the document's events
// (iterevents) or the elements of its top-level arrays one by one
// (iterrecords), in memory that does not grow with the document.
#include "_stream.h"

#include "_decode.h"

#include <cstring>
#include <new>

namespace {

// The bytes of fp.read(chunk_size), handed to the reader's callbacks. The
// GIL is held throughout: the reader is only driven from the cursor's
// methods. A Python error in read() ends the input; it is kept and raised
// in place of what the reader makes of the end.
struct source_t {
    PyObject *read = nullptr;  // fp.read
    PyObject *chunk = nullptr; // bytes being handed out
    size_t at = 0;
    Py_ssize_t chunk_size = 0;
    size_t streamed = 0; // bytes handed to the reader so far
    bool ended = false;
    PyObject *error_type = nullptr, *error_value = nullptr, *error_trace = nullptr;

    size_t left() const { return chunk ? static_cast<size_t>(PyBytes_GET_SIZE(chunk)) - at : 0; }

    bool fill() {
        while (left() == 0 && !ended) {
            Py_CLEAR(chunk);
            at = 0;
            PyObject *data = PyObject_CallFunction(read, "n", chunk_size);
            if (data && !PyBytes_Check(data)) {
                Py_SETREF(data, PyBytes_FromObject(data)); // bytearray, memoryview
                if (!data) PyErr_SetString(PyExc_TypeError, "the stream must be opened in binary mode");
            }
            if (!data) {
                PyErr_Fetch(&error_type, &error_value, &error_trace);
                ended = true;
            } else if (PyBytes_GET_SIZE(data) == 0) {
                Py_DECREF(data);
                ended = true;
            } else {
                chunk = data;
            }
        }
        return left() > 0;
    }

    // Raises the error read() raised, if it did.
    bool raise_kept() {
        if (!error_type) return false;
        PyErr_Restore(error_type, error_value, error_trace);
        error_type = error_value = error_trace = nullptr;
        return true;
    }

    void release() {
        Py_CLEAR(read);
        Py_CLEAR(chunk);
        Py_CLEAR(error_type);
        Py_CLEAR(error_value);
        Py_CLEAR(error_trace);
    }

    static size_t read_cb(void *destination, size_t size, size_t count, void *userdata) {
        source_t &source = *static_cast<source_t *>(userdata);
        const size_t wanted = size * count;
        size_t given = 0;
        while (given < wanted && source.fill()) {
            const size_t piece = wanted - given < source.left() ? wanted - given : source.left();
            std::memcpy(static_cast<uint8_t *>(destination) + given,
                        PyBytes_AS_STRING(source.chunk) + source.at, piece);
            source.at += piece;
            given += piece;
        }
        source.streamed += given;
        return size ? given / size : 0;
    }

    static int peek_cb(void *userdata) {
        source_t &source = *static_cast<source_t *>(userdata);
        return source.fill() ? static_cast<uint8_t>(PyBytes_AS_STRING(source.chunk)[source.at]) : -1;
    }
};

struct cursor_object_t {
    PyObject_HEAD
    source_t source;
    moxr_context_t *reader;
    bool in_records; // iterrecords: inside a top-level array
};

int cursor_init(PyObject *self, PyObject *args, PyObject *) {
    cursor_object_t *cursor = reinterpret_cast<cursor_object_t *>(self);
    PyObject *fp;
    Py_ssize_t chunk_size;
    if (!PyArg_ParseTuple(args, "On:Cursor", &fp, &chunk_size)) return -1;
    if (chunk_size < 1) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be positive");
        return -1;
    }
    if (cursor->reader) return 0; // made once
    new (&cursor->source) source_t();
    cursor->source.chunk_size = chunk_size;
    if (!(cursor->source.read = PyObject_GetAttrString(fp, "read"))) return -1;
    cursor->reader = moxr_open_callback(&cursor->source, source_t::read_cb, source_t::peek_cb, nullptr, nullptr);
    if (!cursor->reader) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void cursor_dealloc(PyObject *self) {
    cursor_object_t *cursor = reinterpret_cast<cursor_object_t *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (cursor->reader) moxr_close_context(cursor->reader);
    cursor->source.release();
    type->tp_free(self);
    Py_DECREF(type);
}

bool ready(cursor_object_t *cursor) {
    if (cursor->reader) return true;
    PyErr_SetString(PyExc_ValueError, "the cursor is not open");
    return false;
}

// After the reader gave no event: the clean end (None), or the error.
PyObject *no_event(cursor_object_t *cursor) {
    if (cursor->source.raise_kept()) return nullptr;
    const mox_problem_t problem = moxr_get_problem(cursor->reader);
    if (problem.kind == MOX_PROBLEM_NONE || problem.kind == MOX_PROBLEM_NO_VALUE) Py_RETURN_NONE;
    mox_raise_problem(problem);
    return nullptr;
}

// Raises why the reader stopped inside a value: read()'s error, or the
// problem it recorded.
void raise_halt(cursor_object_t *cursor) {
    if (cursor->source.raise_kept()) return;
    mox_problem_t problem = moxr_get_problem(cursor->reader);
    if (problem.kind == MOX_PROBLEM_NONE || problem.kind == MOX_PROBLEM_NO_VALUE)
        problem = {MOX_PROBLEM_TRUNCATED, cursor->source.streamed};
    mox_raise_problem(problem);
}

// A text's pieces joined, then made a str (a Decimal for a high-precision
// number). The event holds the first piece.
PyObject *text(cursor_object_t *cursor, moxr_event_t &event) {
    PyObject *joined = PyBytes_FromStringAndSize(static_cast<const char *>(event.data),
                                                 static_cast<Py_ssize_t>(event.count));
    const MOX_TYPE type = event.type;
    while (joined && event.more) {
        if (!moxr_next_event(cursor->reader, &event)) {
            Py_DECREF(joined);
            raise_halt(cursor);
            return nullptr;
        }
        PyObject *piece = PyBytes_FromStringAndSize(static_cast<const char *>(event.data),
                                                    static_cast<Py_ssize_t>(event.count));
        if (piece) PyBytes_ConcatAndDel(&joined, piece);
        else Py_CLEAR(joined);
    }
    if (!joined) return nullptr;
    PyObject *value = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(joined), PyBytes_GET_SIZE(joined), nullptr);
    Py_DECREF(joined);
    if (!value) {
        PyErr_Clear();
        PyObject *exception = PyObject_CallFunction(mox_classes.decoder_exception, "sn", "Failed to decode utf8",
                                                    static_cast<Py_ssize_t>(cursor->source.streamed));
        if (exception) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
            Py_DECREF(exception);
        }
        return nullptr;
    }
    if (type == MOX_HIGH_PRECISION) Py_SETREF(value, PyObject_CallOneArg(mox_classes.decimal, value));
    return value;
}

// A chunk of typed numbers: a numpy array of its dtype, or an array.array.
PyObject *numbers(const moxr_event_t &event, bool numpy) {
    static const char *const dtypes[] = {"int8", "uint8", "int16", "int32", "int64", "float32", "float64"};
    static const char *const codes[] = {"b", "B", "h", "i", "q", "f", "d"};
    const int index = event.type - MOX_INT8;
    PyObject *bytes = PyByteArray_FromStringAndSize(static_cast<const char *>(event.data),
                                                    static_cast<Py_ssize_t>(event.count *
                                                                            moxr_local_type_size(event.type)));
    if (!bytes) return nullptr;
    PyObject *module = PyImport_ImportModule(numpy ? "numpy" : "array");
    PyObject *result = nullptr;
    if (module) {
        result = numpy ? PyObject_CallMethod(module, "frombuffer", "Os", bytes, dtypes[index])
                       : PyObject_CallMethod(module, "array", "sO", codes[index], bytes);
        Py_DECREF(module);
    }
    Py_DECREF(bytes);
    return result;
}

// The begin of an array: its count (None when not counted), or its
// dimensions as a tuple for an n-d array.
PyObject *extent(const moxr_event_t &event) {
    if (event.num_dims >= 2) {
        PyObject *dims = PyTuple_New(event.num_dims);
        for (Py_ssize_t i = 0; dims && i < event.num_dims; ++i) {
            PyObject *extent = PyLong_FromSize_t(event.dims[i]);
            if (!extent) Py_CLEAR(dims);
            else PyTuple_SET_ITEM(dims, i, extent);
        }
        return dims;
    }
    if (!event.counted) Py_RETURN_NONE;
    return PyLong_FromSize_t(event.count);
}

// event(numpy) -> (kind, depth, value), or None at the end of the input.
PyObject *cursor_event(PyObject *self, PyObject *args) {
    cursor_object_t *cursor = reinterpret_cast<cursor_object_t *>(self);
    int numpy = 0;
    if (!PyArg_ParseTuple(args, "|p:event", &numpy) || !ready(cursor)) return nullptr;
    moxr_event_t event;
    for (;;) {
        if (!moxr_next_event(cursor->reader, &event)) return no_event(cursor);
        const char *kind = nullptr;
        PyObject *value = nullptr;
        switch (event.kind) {
        case MOXR_EVENT_SCALAR:
            if (event.type == MOX_NOOP) continue;
            if (event.type == MOX_NUM_TYPES) { // damage: the reader has recorded it
                raise_halt(cursor);
                return nullptr;
            }
            kind = "scalar";
            value = mox_scalar(event.value);
            break;
        case MOXR_EVENT_TEXT:
        case MOXR_EVENT_KEY:
            kind = event.kind == MOXR_EVENT_KEY ? "key" : "text";
            value = text(cursor, event);
            break;
        case MOXR_EVENT_BEGIN_ARRAY:
            kind = "array";
            value = extent(event);
            break;
        case MOXR_EVENT_BEGIN_OBJECT:
            kind = "object";
            value = extent(event);
            break;
        case MOXR_EVENT_END: {
            const mox_problem_t problem = moxr_get_problem(cursor->reader);
            if (problem.kind != MOX_PROBLEM_NONE && problem.kind != MOX_PROBLEM_NO_VALUE) {
                // damage inside the container (or ahead, which the next events would reach)
                raise_halt(cursor);
                return nullptr;
            }
            kind = "end";
            value = Py_NewRef(Py_None);
            break;
        }
        case MOXR_EVENT_NUMBERS:
            kind = "numbers";
            value = numbers(event, numpy);
            break;
        case MOXR_EVENT_EMPTIES:
            if (event.type == MOX_NOOP) continue;
            kind = "empties";
            value = Py_BuildValue("(On)", event.type == MOX_NULL ? Py_None : event.type == MOX_BOOL_TRUE ? Py_True : Py_False,
                                  static_cast<Py_ssize_t>(event.count));
            break;
        default: continue;
        }
        if (!value) return nullptr;
        return Py_BuildValue("(sIN)", kind, static_cast<unsigned>(event.depth), value);
    }
}

// skip(): skips the rest of the innermost open container, its end included
// (or the next value when none is open).
PyObject *cursor_skip(PyObject *self, PyObject *) {
    cursor_object_t *cursor = reinterpret_cast<cursor_object_t *>(self);
    if (!ready(cursor)) return nullptr;
    moxr_skip(cursor->reader);
    if (cursor->source.raise_kept()) return nullptr;
    const mox_problem_t problem = moxr_get_problem(cursor->reader);
    if (problem.kind != MOX_PROBLEM_NONE && problem.kind != MOX_PROBLEM_NO_VALUE) {
        mox_raise_problem(problem);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// record(no_bytes, object_hook, object_pairs_hook, intern, numpy) ->
// (status, value): status "element" for the next element of a top-level
// array, "array" for a whole typed top-level array, "document" for a
// top-level value that is no array (the whole value), "end" at the end of
// the input.
PyObject *cursor_record(PyObject *self, PyObject *args) {
    cursor_object_t *cursor = reinterpret_cast<cursor_object_t *>(self);
    mox_decode_options_t options;
    int no_bytes, intern, numpy;
    PyObject *object_hook, *object_pairs_hook;
    if (!PyArg_ParseTuple(args, "pOOpp:record", &no_bytes, &object_hook, &object_pairs_hook, &intern, &numpy) ||
        !ready(cursor))
        return nullptr;
    options.no_bytes = no_bytes;
    options.intern_keys = intern;
    options.numpy = numpy;
    options.object_hook = object_hook == Py_None ? nullptr : object_hook;
    options.object_pairs_hook = object_pairs_hook == Py_None ? nullptr : object_pairs_hook;
    for (;;) {
        const moxr_event_t *first = nullptr;
        moxr_event_t event;
        if (!cursor->in_records) {
            do {
                if (!moxr_next_event(cursor->reader, &event)) {
                    PyObject *end = no_event(cursor);
                    if (!end) return nullptr;
                    Py_DECREF(end);
                    return Py_BuildValue("(sO)", "end", Py_None);
                }
            } while (event.kind == MOXR_EVENT_SCALAR && event.type == MOX_NOOP);
            // a typed array's elements come as chunks, not values: it is
            // built whole, as a document
            if (event.kind == MOXR_EVENT_BEGIN_ARRAY && event.type == MOX_MIXED) {
                cursor->in_records = true;
            } else {
                first = &event;
            }
        }
        PyObject *value = nullptr;
        const mox_stream_status_t status =
            mox_decode_next(cursor->reader, first, &cursor->source.streamed, options, &value);
        if (cursor->source.error_type) { // read() failed: its error, not what the reader made of the end
            Py_XDECREF(value);
            PyErr_Clear();
            cursor->source.raise_kept();
            return nullptr;
        }
        switch (status) {
        case MOX_STREAM_VALUE: {
            const char *what = !first ? "element" : event.kind == MOXR_EVENT_BEGIN_ARRAY ? "array" : "document";
            return Py_BuildValue("(sN)", what, value);
        }
        case MOX_STREAM_CLOSED: cursor->in_records = false; continue;
        case MOX_STREAM_END: return Py_BuildValue("(sO)", "end", Py_None);
        default: return nullptr;
        }
    }
}

PyMethodDef cursor_methods[] = {
    {"event", cursor_event, METH_VARARGS, "event(numpy=False) -> (kind, depth, value), or None at the end."},
    {"skip", cursor_skip, METH_NOARGS, "Skips the rest of the innermost open container."},
    {"record", cursor_record, METH_VARARGS, "The next element of a top-level array: (status, value)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cursor_slots[] = {
    {Py_tp_init, reinterpret_cast<void *>(cursor_init)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(cursor_dealloc)},
    {Py_tp_methods, cursor_methods},
    {Py_tp_doc, const_cast<char *>("Cursor(fp, chunk_size): mox's event reader over fp.read().")},
    {0, nullptr},
};

PyType_Spec cursor_spec = {"mox._mox.Cursor", sizeof(cursor_object_t), 0, Py_TPFLAGS_DEFAULT, cursor_slots};

} // namespace

bool mox_add_cursor_type(PyObject *module) {
    PyObject *type = PyType_FromSpec(&cursor_spec);
    if (!type) return false;
    if (PyModule_AddObject(module, "Cursor", type) != 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}
