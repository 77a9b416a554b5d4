// numpy arrays written as typed, counted arrays: one dimension as a typed
// buffer, more as an n-d array with its elements first index fastest (the
// order the reader gives them back in). numpy is only looked at once the
// caller has imported it.
#include "_encode.h"

#include "_decode.h"

#include <vector>

namespace {

// The element type of a dtype the format holds as it is (kind and size).
MOX_TYPE element_type(char kind, Py_ssize_t size) {
    if (kind == 'i' && size == 1) return MOX_INT8;
    if (kind == 'u' && size == 1) return MOX_UINT8;
    if (kind == 'i' && size == 2) return MOX_INT16;
    if (kind == 'i' && size == 4) return MOX_INT32;
    if (kind == 'i' && size == 8) return MOX_INT64;
    if (kind == 'f' && size == 4) return MOX_FLOAT32;
    if (kind == 'f' && size == 8) return MOX_FLOAT64;
    return MOX_NUM_TYPES;
}

// The wider dtype a numeric dtype the format lacks is written as; null
// for one it cannot hold (uint64 is taken as int64 when its values fit).
struct widening_t {
    const char *dtype;
    MOX_TYPE type;
};

widening_t widened(char kind, Py_ssize_t size) {
    if (kind == 'u' && size == 2) return {"int32", MOX_INT32};
    if (kind == 'u' && (size == 4 || size == 8)) return {"int64", MOX_INT64};
    if (kind == 'f' && size == 2) return {"float32", MOX_FLOAT32};
    return {nullptr, MOX_NUM_TYPES};
}

// Whether a uint64 array's values all fit int64; -1 with an exception set.
int fits_int64(PyObject *array) {
    PyObject *largest = PyObject_CallMethod(array, "max", nullptr);
    PyObject *limit = PyLong_FromLongLong(INT64_MAX);
    const int above = largest && limit ? PyObject_RichCompareBool(largest, limit, Py_GT) : -1;
    Py_XDECREF(largest);
    Py_XDECREF(limit);
    if (above > 0) PyErr_SetString(mox_classes.encoder_exception, "uint64 array holds values beyond int64");
    return above == 0 ? 1 : -1;
}

// The array in host byte order: itself when it already is.
PyObject *in_host_order(PyObject *array) {
    PyObject *dtype = PyObject_GetAttrString(array, "dtype");
    if (!dtype) return nullptr;
    PyObject *result = nullptr;
    PyObject *native = PyObject_GetAttrString(dtype, "isnative");
    const int is_native = native ? PyObject_IsTrue(native) : -1;
    Py_XDECREF(native);
    if (is_native > 0) {
        result = Py_NewRef(array);
    } else if (is_native == 0) {
        PyObject *host = PyObject_CallMethod(dtype, "newbyteorder", "s", "=");
        if (host) result = PyObject_CallMethod(array, "astype", "O", host);
        Py_XDECREF(host);
    }
    Py_DECREF(dtype);
    return result;
}

bool attribute_text(PyObject *object, const char *name, char *first, Py_ssize_t *size) {
    PyObject *dtype = PyObject_GetAttrString(object, "dtype");
    if (!dtype) return false;
    PyObject *kind = PyObject_GetAttrString(dtype, name);
    PyObject *itemsize = PyObject_GetAttrString(dtype, "itemsize");
    Py_DECREF(dtype);
    bool ok = kind && itemsize && PyUnicode_Check(kind) && PyUnicode_GET_LENGTH(kind) == 1;
    if (ok) {
        *first = static_cast<char>(PyUnicode_READ_CHAR(kind, 0));
        *size = PyLong_AsSsize_t(itemsize);
        ok = !PyErr_Occurred();
    }
    Py_XDECREF(kind);
    Py_XDECREF(itemsize);
    return ok;
}

template <typename T> void write_elements(moxw_context_t *writer, const void *data, size_t count, void (*write)(moxw_context_t *, T)) {
    const T *values = static_cast<const T *>(data);
    for (size_t i = 0; i < count; ++i) write(writer, values[i]);
}

void write_ndarray_elements(moxw_context_t *writer, MOX_TYPE type, const void *data, size_t count) {
    switch (type) {
    case MOX_INT8: write_elements<int8_t>(writer, data, count, moxw_write_int8); break;
    case MOX_UINT8: write_elements<uint8_t>(writer, data, count, moxw_write_uint8); break;
    case MOX_INT16: write_elements<int16_t>(writer, data, count, moxw_write_int16); break;
    case MOX_INT32: write_elements<int32_t>(writer, data, count, moxw_write_int32); break;
    case MOX_INT64: write_elements<int64_t>(writer, data, count, moxw_write_int64); break;
    case MOX_FLOAT32: write_elements<float>(writer, data, count, moxw_write_float32); break;
    default: write_elements<double>(writer, data, count, moxw_write_float64); break;
    }
}

// A numeric array of a type the format holds, in host order.
int write_array(moxw_context_t *writer, PyObject *numpy, PyObject *array, MOX_TYPE type) {
    PyObject *shape = PyObject_GetAttrString(array, "shape");
    if (!shape) return -1;
    std::vector<size_t> dims(static_cast<size_t>(PyTuple_GET_SIZE(shape)));
    size_t elements = 1;
    for (size_t d = 0; d < dims.size(); ++d) {
        dims[d] = PyLong_AsSize_t(PyTuple_GET_ITEM(shape, static_cast<Py_ssize_t>(d)));
        elements *= dims[d];
    }
    Py_DECREF(shape);
    if (PyErr_Occurred()) return -1;
    if (elements == 0) { // no shape survives without elements: an empty typed array
        moxw_write_empty_counted(writer, MOX_ARRAY, type);
        return 1;
    }
    const bool flat = dims.size() == 1;
    PyObject *ordered = PyObject_CallMethod(numpy, flat ? "ascontiguousarray" : "asfortranarray", "O", array);
    if (!ordered) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(ordered, &view, flat ? PyBUF_C_CONTIGUOUS : PyBUF_F_CONTIGUOUS) != 0) {
        Py_DECREF(ordered);
        return -1;
    }
    if (flat) {
        moxw_write_buffer(writer, view.buf, type, elements);
    } else {
        moxw_begin_ndarray(writer, type, dims.data(), static_cast<uint8_t>(dims.size()));
        write_ndarray_elements(writer, type, view.buf, elements);
        moxw_end(writer);
    }
    PyBuffer_Release(&view);
    Py_DECREF(ordered);
    return 1;
}

int is_instance(PyObject *numpy, PyObject *object, const char *class_name) {
    PyObject *type = PyObject_GetAttrString(numpy, class_name);
    const int is = type ? PyObject_IsInstance(object, type) : -1;
    Py_XDECREF(type);
    return is;
}

int write_numpy(moxw_context_t *writer, PyObject *numpy, PyObject *object, PyObject **substitute) {
    const int is_array = is_instance(numpy, object, "ndarray");
    if (is_array < 0) return -1;
    const int is_scalar = is_array ? 0 : is_instance(numpy, object, "generic");
    if (is_scalar < 0) return -1;
    if (!is_array && !is_scalar) return 0;
    PyObject *ndim = is_array ? PyObject_GetAttrString(object, "ndim") : nullptr;
    const long dims = ndim ? PyLong_AsLong(ndim) : 0;
    Py_XDECREF(ndim);
    if (PyErr_Occurred()) return -1;
    if (dims == 0) { // a scalar, or an array of none: its Python value
        *substitute = PyObject_CallMethod(object, "item", nullptr);
        return *substitute ? 1 : -1;
    }
    char kind;
    Py_ssize_t size;
    if (!attribute_text(object, "kind", &kind, &size)) return -1;
    MOX_TYPE type = element_type(kind, size);
    PyObject *native;
    if (type != MOX_NUM_TYPES) {
        native = in_host_order(object);
    } else if (const widening_t wider = widened(kind, size); wider.dtype) {
        if (kind == 'u' && size == 8 && fits_int64(object) < 0) return -1;
        native = PyObject_CallMethod(object, "astype", "s", wider.dtype);
        type = wider.type;
    } else { // booleans, complex numbers, texts, objects: as the lists they are
        *substitute = PyObject_CallMethod(object, "tolist", nullptr);
        return *substitute ? 1 : -1;
    }
    if (!native) return -1;
    const int result = write_array(writer, numpy, native, type);
    Py_DECREF(native);
    return result;
}

} // namespace

int mox_write_numpy(moxw_context_t *writer, PyObject *object, PyObject **substitute) {
    *substitute = nullptr;
    PyObject *name = PyUnicode_FromString("numpy");
    if (!name) return -1;
    PyObject *numpy = PyImport_GetModule(name); // only when the caller imported it
    Py_DECREF(name);
    if (!numpy) return PyErr_Occurred() ? -1 : 0;
    const int result = write_numpy(writer, numpy, object, substitute);
    Py_DECREF(numpy);
    return result;
}

Py_ssize_t mox_numpy_bound(PyObject *object) {
    PyObject *name = PyUnicode_FromString("numpy");
    if (!name) return -1;
    PyObject *numpy = PyImport_GetModule(name);
    Py_DECREF(name);
    Py_ssize_t bound = -1;
    if (numpy && is_instance(numpy, object, "ndarray") > 0) {
        PyObject *nbytes = PyObject_GetAttrString(object, "nbytes");
        const Py_ssize_t size = nbytes ? PyLong_AsSsize_t(nbytes) : -1;
        Py_XDECREF(nbytes);
        // twice for the dtypes written wider, and the header
        if (size >= 0 && size < PY_SSIZE_T_MAX / 4) bound = 2 * size + 64;
    }
    Py_XDECREF(numpy);
    PyErr_Clear(); // not an array whose size is known: the caller writes it the usual way
    return bound;
}
