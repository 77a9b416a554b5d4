// The extension module mox._mox: loadb, dumpb and the decoding step of
// iterload; the package mox wraps them in python3-ubjson's interface.
#include "_decode.h"
#include "_encode.h"
#include "_stream.h"

#include <initializer_list>

namespace {

// Parses Python arguments, turns them into option structs and hands the work to mox_decode_one and
// mox_encode, whose results go back to Python as objects or as null with an exception set. Both
// decoding entry points build their options through the same helper, so hooks are checked alike
// before any byte is read. The exception and abstract classes live in the global mox_classes,
// filled by _init, which has to run before a call that raises or tests against them. Module
// creation also readies the block type and adds the Cursor type.
bool decode_options(PyObject *object_hook, PyObject *object_pairs_hook, int no_bytes, int intern, int numpy,
                    mox_decode_options_t *options) {
    options->no_bytes = no_bytes;
    options->intern_keys = intern;
    options->numpy = numpy;
    // None becomes null here, so one null test tells whether a hook was given. No reference is
    // taken: the hooks stay borrowed from the caller's arguments, and the options must not outlive
    // the call.
    options->object_hook = object_hook == Py_None ? nullptr : object_hook;
    options->object_pairs_hook = object_pairs_hook == Py_None ? nullptr : object_pairs_hook;
    for (PyObject *hook : {options->object_hook, options->object_pairs_hook}) {
        if (hook && !PyCallable_Check(hook)) {
            PyErr_SetString(PyExc_TypeError, "object_hook and object_pairs_hook must be callable");
            return false;
        }
    }
    return true;
}

PyObject *loadb(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"chars", "no_bytes", "object_hook", "object_pairs_hook", "intern_object_keys",
                                     "numpy", nullptr};
    Py_buffer input;
    int no_bytes = 0, intern = 0, numpy = 0;
    PyObject *object_hook = Py_None, *object_pairs_hook = Py_None;
    // Arguments after the bar are optional and keep the initial values above when left out. Once
    // this succeeds the buffer is held, so every later path has to reach PyBuffer_Release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|pOOpp:loadb", const_cast<char **>(keywords), &input,
                                     &no_bytes, &object_hook, &object_pairs_hook, &intern, &numpy))
        return nullptr;
    mox_decode_options_t options;
    PyObject *value = nullptr;
    if (decode_options(object_hook, object_pairs_hook, no_bytes, intern, numpy, &options)) {
        size_t consumed;
        // The returned status is not looked at: value starts null, and a null return is what tells
        // Python that an exception is set.
        mox_decode_one(static_cast<const uint8_t *>(input.buf), static_cast<size_t>(input.len), 0, false, options,
                       &value, &consumed);
    }
    PyBuffer_Release(&input);
    return value;
}

// decode_at(data, start, base, no_bytes, object_hook, object_pairs_hook,
// intern, numpy) -> (status, value, end): the value that begins at start,
// for iterload. status is "value", "end" (no value began) or "truncated";
// damage raises DecoderException at base + its offset from start.
PyObject *decode_at(PyObject *, PyObject *args) {
    Py_buffer input;
    Py_ssize_t start, base;
    int no_bytes, intern, numpy;
    PyObject *object_hook, *object_pairs_hook;
    if (!PyArg_ParseTuple(args, "y*nnpOOpp:decode_at", &input, &start, &base, &no_bytes, &object_hook,
                          &object_pairs_hook, &intern, &numpy))
        return nullptr;
    PyObject *result = nullptr;
    mox_decode_options_t options;
    // Tested before start is added to the buffer pointer. start equal to the length is allowed and
    // leaves zero bytes to decode.
    if (start < 0 || start > input.len) {
        PyErr_SetString(PyExc_ValueError, "start outside the data");
    } else if (decode_options(object_hook, object_pairs_hook, no_bytes, intern, numpy, &options)) {
        PyObject *value = nullptr;
        size_t consumed = 0;
        const mox_decode_status_t status =
            mox_decode_one(static_cast<const uint8_t *>(input.buf) + start, static_cast<size_t>(input.len - start),
                           static_cast<size_t>(base), true, options, &value, &consumed);
        // Indexed by the status itself, so the order must match the values of mox_decode_status_t;
        // MOX_DECODE_FAILED has no name here and leaves result null.
        static const char *const names[] = {"value", "end", "truncated"};
        // N hands over the reference to value, or the new one to None, so neither is released
        // here. consumed counts from start, so the end is a position in the whole buffer: start 10
        // with 4 bytes consumed gives 14.
        if (status != MOX_DECODE_FAILED)
            result = Py_BuildValue("sNn", names[status], value ? value : Py_NewRef(Py_None),
                                   start + static_cast<Py_ssize_t>(consumed));
    }
    PyBuffer_Release(&input);
    return result;
}

PyObject *dumpb(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"obj", "container_count", "sort_keys", "no_float32", "default", nullptr};
    PyObject *object;
    // Unlike the other two flags, no_float32 is on unless the caller turns it off.
    int container_count = 0, sort_keys = 0, no_float32 = 1;
    PyObject *default_function = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pppO:dumpb", const_cast<char **>(keywords), &object,
                                     &container_count, &sort_keys, &no_float32, &default_function))
        return nullptr;
    if (default_function != Py_None && !PyCallable_Check(default_function)) {
        PyErr_SetString(PyExc_TypeError, "default must be callable");
        return nullptr;
    }
    // Filled by position, so the order must follow the fields of mox_encode_options_t.
    mox_encode_options_t options = {container_count != 0, sort_keys != 0, no_float32 != 0,
                                     default_function == Py_None ? nullptr : default_function};
    return mox_encode(object, options);
}

// _init(DecoderException, EncoderException, Decimal, Mapping, Sequence):
// the classes the module raises and tests against, from the package.
PyObject *init(PyObject *, PyObject *args) {
    mox_python_classes_t classes;
    if (!PyArg_ParseTuple(args, "OOOOO:_init", &classes.decoder_exception, &classes.encoder_exception,
                          &classes.decimal, &classes.mapping, &classes.sequence))
        return nullptr;
    // The O format lends its references only for the call, while mox_classes keeps the pointers
    // afterwards, so each class gets a reference of its own.
    for (PyObject *object : {classes.decoder_exception, classes.encoder_exception, classes.decimal, classes.mapping,
                             classes.sequence})
        Py_INCREF(object);
    mox_classes = classes;
    Py_RETURN_NONE;
}

// The functions taking keywords have a third parameter that PyCFunction lacks; METH_KEYWORDS makes
// Python call them with it, and the step through void (*)() keeps compilers from warning about the
// cast.
PyMethodDef methods[] = {
    {"loadb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loadb)), METH_VARARGS | METH_KEYWORDS,
     "loadb(chars, no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False, "
     "numpy=False)"},
    {"dumpb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumpb)), METH_VARARGS | METH_KEYWORDS,
     "dumpb(obj, container_count=False, sort_keys=False, no_float32=True, default=None)"},
    {"decode_at", decode_at, METH_VARARGS, "The value at an offset, for iterload."},
    {"_init", init, METH_VARARGS, "Sets the classes the module raises and tests against."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says the module keeps its state in globals, mox_classes among them, and so does
// not support sub-interpreters.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "mox._mox", "mox's UBJSON reader and writer.", -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit__mox(void) {
    if (!mox_block_type_ready()) return nullptr;
    PyObject *created = PyModule_Create(&module);
    // On failure the half-made module is dropped and created becomes null, so the import fails
    // with the exception already set.
    if (created && !mox_add_cursor_type(created)) Py_CLEAR(created);
    return created;
}
