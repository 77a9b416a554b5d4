// The loader. For now it reads a whole value into the library's tree (into
// a pool, reused from call to call; with numpy, into the heap, so that the
// blocks of typed arrays can be handed to numpy as they are) and turns the
// tree into Python objects without recursion: containers being filled wait
// on an explicit stack.
#include "_decode.h"

#include "mox.h"

#include <cstdlib>
#include <cstring>
#include <vector>

mox_python_classes_t mox_classes;

// ------------------------------------------------------------ heap blocks

namespace {
struct block_object_t {
    PyObject_HEAD
    void *data;
    Py_ssize_t size;
};

void block_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    std::free(reinterpret_cast<block_object_t *>(self)->data);
    PyObject_Free(self);
    Py_DECREF(type); // instances of a heap type hold a reference to it
}

int block_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    block_object_t *block = reinterpret_cast<block_object_t *>(self);
    return PyBuffer_FillInfo(view, self, block->data, block->size, 0, flags);
}

PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(block_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void *>(block_getbuffer)},
    {Py_tp_doc, const_cast<char *>("A block of memory read from a document, owned by the arrays over it.")},
    {0, nullptr},
};

PyType_Spec block_spec = {"mox._mox.Block", sizeof(block_object_t), 0, Py_TPFLAGS_DEFAULT, block_slots};
} // namespace

PyTypeObject *mox_block_type;

bool mox_block_type_ready() {
    mox_block_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&block_spec));
    return mox_block_type != nullptr;
}

PyObject *mox_block_new(void *data, size_t size) {
    block_object_t *block = PyObject_New(block_object_t, mox_block_type);
    if (!block) return nullptr;
    block->data = data;
    block->size = static_cast<Py_ssize_t>(size);
    return reinterpret_cast<PyObject *>(block);
}

namespace {

// ---------------------------------------------------------------- errors

// Raises DecoderException(message, position); returns null.
PyObject *raise_decoder(const char *message, size_t position) {
    PyObject *exception = PyObject_CallFunction(mox_classes.decoder_exception, "sn", message,
                                                static_cast<Py_ssize_t>(position));
    if (exception) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
    }
    return nullptr;
}

const char *problem_phrase(MOX_PROBLEM kind) {
    switch (kind) {
    case MOX_PROBLEM_TRUNCATED:
    case MOX_PROBLEM_NO_VALUE: return "Insufficient input";
    case MOX_PROBLEM_BAD_MARKER: return "Invalid marker";
    case MOX_PROBLEM_BAD_TEXT: return "Invalid high-precision number or char";
    default: return mox_problem_message(kind);
    }
}

// ------------------------------------------------------------------ keys

// Keys repeat from record to record: short ones are made once per load.
struct key_cache_t {
    enum { SLOTS = 512, LONGEST = 24 };
    struct slot_t {
        size_t length;
        char bytes[LONGEST];
        PyObject *key;
    };
    slot_t slots[SLOTS] = {};

    ~key_cache_t() {
        for (slot_t &slot : slots) Py_XDECREF(slot.key);
    }

    static size_t slot_of(const char *text, size_t length) {
        uint64_t hash = 1469598103934665603ull ^ length;
        for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<uint8_t>(text[i])) * 1099511628211ull;
        return static_cast<size_t>(hash >> 7) % SLOTS;
    }
};

// ----------------------------------------------------------------- loader

struct frame_t {
    moxr_dynamic_t record; // the array or object being filled
    PyObject *result;      // list, dict, or list of pairs for object_pairs_hook
    PyObject *key;         // the key this container goes under in its parent object
    size_t next;           // the next element or member to take
    size_t filled;         // list items set so far (no-ops leave none)
};

class loader_t {
  public:
    loader_t(const uint8_t *input, size_t input_size, size_t base, const mox_decode_options_t &options)
        : input_(input), input_size_(input_size), base_(base), options_(options) {}

    // The Python value of a tree; null with an exception set. Blocks of
    // typed arrays may be handed to numpy and taken out of the tree.
    PyObject *build(moxr_dynamic_t &root) {
        if (!is_container(root)) return scalar(root);
        PyObject *whole = this->whole(root, root.type == MOX_ARRAY ? &root.array : nullptr);
        if (whole || PyErr_Occurred()) return whole;
        std::vector<frame_t> stack;
        PyObject *done = nullptr;
        if (!open(stack, root, nullptr, nullptr)) return nullptr;
        while (!stack.empty()) {
            frame_t &frame = stack.back();
            const size_t size = frame.record.type == MOX_ARRAY ? frame.record.array.size : frame.record.object.size;
            if (frame.next == size) {
                PyObject *value = finish(frame);
                PyObject *key = frame.key;
                stack.pop_back();
                if (!value) {
                    Py_XDECREF(key);
                    return unwind(stack);
                }
                if (stack.empty()) {
                    done = value;
                    break;
                }
                if (!place(stack.back(), key, value)) return unwind(stack);
                continue;
            }
            moxr_dynamic_t element;
            moxr_array_t *slot = nullptr;
            PyObject *key = nullptr;
            if (!take(frame, &element, &slot, &key)) return unwind(stack);
            if (element.type == MOX_NOOP) { // left out, as other readers skip them
                Py_XDECREF(key);
                continue;
            }
            if (is_container(element)) {
                if (!open(stack, element, slot, key)) return unwind(stack);
                continue;
            }
            PyObject *value = scalar(element);
            if (!value || !place(frame, key, value)) {
                Py_XDECREF(key);
                return unwind(stack);
            }
        }
        return done;
    }

  private:
    const uint8_t *input_;
    size_t input_size_;
    size_t base_;
    const mox_decode_options_t &options_;
    static key_cache_t keys_;

    static bool is_container(const moxr_dynamic_t &value) {
        return value.type == MOX_ARRAY || value.type == MOX_OBJECT;
    }

    PyObject *unwind(std::vector<frame_t> &stack) {
        for (frame_t &frame : stack) {
            Py_XDECREF(frame.result);
            Py_XDECREF(frame.key);
        }
        stack.clear();
        return nullptr;
    }

    // A text that is not UTF-8. The tree keeps no offsets, so the position
    // is where the text's bytes first occur in the input, just past them as
    // python3-ubjson counts it.
    PyObject *bad_utf8(const char *text, size_t length) {
        PyErr_Clear();
        const void *found = length ? memmem(input_, input_size_, text, length) : nullptr;
        const size_t offset = found ? static_cast<size_t>(static_cast<const uint8_t *>(found) - input_) + length : 0;
        return raise_decoder("Failed to decode utf8", base_ + offset);
    }

    PyObject *text(const char *bytes) {
        const size_t length = moxr_text_length(bytes);
        PyObject *value = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(length), nullptr);
        return value ? value : bad_utf8(bytes, length);
    }

    PyObject *key(const char *bytes) {
        if (!bytes) return PyErr_NoMemory();
        const size_t length = moxr_text_length(bytes);
        if (length > key_cache_t::LONGEST) return fresh_key(bytes, length);
        key_cache_t::slot_t &slot = keys_.slots[key_cache_t::slot_of(bytes, length)];
        if (slot.key && slot.length == length && std::memcmp(slot.bytes, bytes, length) == 0) {
            if (options_.intern_keys) PyUnicode_InternInPlace(&slot.key);
            Py_INCREF(slot.key);
            return slot.key;
        }
        PyObject *key = fresh_key(bytes, length);
        if (!key) return nullptr;
        Py_XSETREF(slot.key, Py_NewRef(key));
        slot.length = length;
        std::memcpy(slot.bytes, bytes, length);
        return key;
    }

    PyObject *fresh_key(const char *bytes, size_t length) {
        PyObject *key = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(length), nullptr);
        if (!key) return bad_utf8(bytes, length);
        if (options_.intern_keys) PyUnicode_InternInPlace(&key);
        return key;
    }

    PyObject *scalar(const moxr_dynamic_t &value) {
        switch (value.type) {
        case MOX_NULL: Py_RETURN_NONE;
        case MOX_BOOL_TRUE: Py_RETURN_TRUE;
        case MOX_BOOL_FALSE: Py_RETURN_FALSE;
        case MOX_CHAR:
        case MOX_STRING:
            if (!value.text) return PyErr_NoMemory();
            return text(value.text);
        case MOX_HIGH_PRECISION: {
            if (!value.text) return PyErr_NoMemory();
            PyObject *digits = text(value.text);
            if (!digits) return nullptr;
            PyObject *number = PyObject_CallOneArg(mox_classes.decimal, digits);
            Py_DECREF(digits);
            return number;
        }
        case MOX_INT8:
        case MOX_UINT8:
        case MOX_INT16:
        case MOX_INT32:
        case MOX_INT64: return PyLong_FromLongLong(value.int_value);
        case MOX_FLOAT32:
        case MOX_FLOAT64: return PyFloat_FromDouble(value.float_value);
        default: return raise_decoder("Invalid marker", base_);
        }
    }

    // Typed arrays of numbers whose elements need no frame of their own.
    static bool numeric(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_FLOAT64; }

    PyObject *numeric_list(const moxr_array_t &array) {
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(array.size));
        if (!list) return nullptr;
        if (array.size > 0 && !array.values) {
            Py_DECREF(list);
            return PyErr_NoMemory();
        }
        const void *values = array.values;
        for (size_t i = 0; i < array.size; ++i) {
            PyObject *item;
            switch (array.type) {
            case MOX_INT8: item = PyLong_FromLong(static_cast<const int8_t *>(values)[i]); break;
            case MOX_UINT8: item = PyLong_FromLong(static_cast<const uint8_t *>(values)[i]); break;
            case MOX_INT16: item = PyLong_FromLong(static_cast<const int16_t *>(values)[i]); break;
            case MOX_INT32: item = PyLong_FromLong(static_cast<const int32_t *>(values)[i]); break;
            case MOX_INT64: item = PyLong_FromLongLong(static_cast<const int64_t *>(values)[i]); break;
            case MOX_FLOAT32: item = PyFloat_FromDouble(static_cast<const float *>(values)[i]); break;
            default: item = PyFloat_FromDouble(static_cast<const double *>(values)[i]); break;
            }
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }

    // A typed numeric array as a numpy array over the tree's own block,
    // which the array then owns: no copy. Shape as the dimensions, first
    // index fastest (Fortran order).
    PyObject *numpy_array(moxr_array_t &array) {
        if (array.size > 0 && !array.values) return PyErr_NoMemory();
        static const char *const dtypes[] = {"int8", "uint8", "int16", "int32", "int64", "float32", "float64"};
        const char *dtype = dtypes[array.type - MOX_INT8];
        PyObject *numpy = PyImport_ImportModule("numpy");
        if (!numpy) return nullptr;
        PyObject *result = nullptr;
        PyObject *shape = PyTuple_New(array.num_dims >= 2 ? array.num_dims : 1);
        if (shape) {
            bool shaped = true;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape) && shaped; ++i) {
                PyObject *extent = PyLong_FromSize_t(array.num_dims >= 2 ? array.dims[i] : array.size);
                shaped = extent != nullptr;
                if (extent) PyTuple_SET_ITEM(shape, i, extent);
            }
            if (shaped) result = numpy_over_block(numpy, array, dtype, shape);
            Py_DECREF(shape);
        }
        Py_DECREF(numpy);
        return result;
    }

    PyObject *numpy_over_block(PyObject *numpy, moxr_array_t &array, const char *dtype, PyObject *shape) {
        if (array.size == 0 || !array.values) {
            if (array.size > 0) return PyErr_NoMemory();
            return PyObject_CallMethod(numpy, "zeros", "Os", shape, dtype); // numpy.zeros(shape, dtype)
        }
        const size_t bytes = array.size * moxr_local_type_size(array.type);
        PyObject *block = mox_block_new(array.values, bytes);
        if (!block) return nullptr;
        array.values = nullptr; // the block's now; the tree's release skips it
        PyObject *flat = PyObject_CallMethod(numpy, "frombuffer", "Os", block, dtype);
        Py_DECREF(block);
        if (!flat) return nullptr;
        // reshape(shape, order="F"): the order only goes by keyword
        PyObject *reshape = PyObject_GetAttrString(flat, "reshape");
        PyObject *arguments = PyTuple_Pack(1, shape);
        PyObject *keywords = Py_BuildValue("{ss}", "order", "F");
        PyObject *shaped = reshape && arguments && keywords ? PyObject_Call(reshape, arguments, keywords) : nullptr;
        Py_XDECREF(keywords);
        Py_XDECREF(arguments);
        Py_XDECREF(reshape);
        Py_DECREF(flat);
        return shaped;
    }

    // A container that needs no frame (typed numbers, bytes), whole; null
    // without an exception when it needs one. slot is the array's record in
    // the tree, whose block a numpy array may take over.
    PyObject *whole(const moxr_dynamic_t &container, moxr_array_t *slot) {
        if (container.type != MOX_ARRAY || !numeric(container.array.type)) return nullptr;
        const moxr_array_t &array = container.array;
        const bool flat = array.num_dims < 2;
        if (array.type == MOX_UINT8 && flat && !options_.no_bytes)
            return PyBytes_FromStringAndSize(static_cast<const char *>(array.values),
                                             static_cast<Py_ssize_t>(array.size));
        if (options_.numpy && slot) return numpy_array(*slot);
        if (flat) return numeric_list(array);
        return nullptr;
    }

    // Pushes a frame for a container, or places a container that needs
    // none. Takes over key. False with an exception set.
    bool open(std::vector<frame_t> &stack, const moxr_dynamic_t &container, moxr_array_t *slot, PyObject *key) {
        if (!stack.empty()) {
            PyObject *value = whole(container, slot);
            if (value) return place(stack.back(), key, value);
            if (PyErr_Occurred()) {
                Py_XDECREF(key);
                return false;
            }
        }
        if (stack.size() >= MOXR_MAX_DEPTH + 1) {
            Py_XDECREF(key);
            raise_decoder("Nesting too deep", base_);
            return false;
        }
        frame_t frame = {container, nullptr, key, 0, 0};
        if (container.type == MOX_ARRAY) frame.result = PyList_New(static_cast<Py_ssize_t>(container.array.size));
        else if (options_.object_pairs_hook) frame.result = PyList_New(0);
        else frame.result = PyDict_New();
        if (!frame.result) {
            Py_XDECREF(key);
            return false;
        }
        stack.push_back(frame);
        return true;
    }

    // The record of element i of a block of slots of the given type, and
    // where an array element's record lives in the tree.
    static void element_at(const moxr_dynamic_t &container, MOX_TYPE type, void *values, size_t i,
                           moxr_dynamic_t *element, moxr_array_t **slot) {
        if (type == MOX_MIXED) {
            moxr_dynamic_t *record = static_cast<moxr_dynamic_t *>(values) + i;
            *element = *record;
            if (record->type == MOX_ARRAY) *slot = &record->array;
            return;
        }
        if (container.type == MOX_ARRAY) *element = moxr_array_at(&container, i);
        else moxr_object_member_at(&container, i, nullptr, element);
        if (type == MOX_ARRAY) *slot = static_cast<moxr_array_t *>(values) + i;
    }

    // The next element, and for an object its key (a new reference).
    bool take(frame_t &frame, moxr_dynamic_t *element, moxr_array_t **slot, PyObject **key) {
        const size_t i = frame.next++;
        *key = nullptr;
        if (frame.record.type == MOX_ARRAY) {
            element_at(frame.record, frame.record.array.type, frame.record.array.values, i, element, slot);
            return true;
        }
        const moxr_object_t &object = frame.record.object;
        element_at(frame.record, object.type, object.values, i, element, slot);
        if (element->type == MOX_NOOP) return true; // the member is left out: no key needed
        *key = this->key(object.keys ? object.keys[i] : nullptr);
        return *key != nullptr;
    }

    // Puts a value (a reference taken over) into the container being filled.
    bool place(frame_t &frame, PyObject *key, PyObject *value) {
        if (frame.record.type == MOX_ARRAY) {
            PyList_SET_ITEM(frame.result, static_cast<Py_ssize_t>(frame.filled++), value);
            return true;
        }
        bool placed;
        if (options_.object_pairs_hook) {
            PyObject *pair = PyTuple_Pack(2, key, value);
            placed = pair && PyList_Append(frame.result, pair) == 0;
            Py_XDECREF(pair);
        } else {
            placed = PyDict_SetItem(frame.result, key, value) == 0;
        }
        Py_DECREF(key);
        Py_DECREF(value);
        return placed;
    }

    // The finished container: lists cut to what no-ops left, n-d arrays
    // nested, hooks applied. Takes over the frame's result.
    PyObject *finish(frame_t &frame) {
        PyObject *result = frame.result;
        if (frame.record.type == MOX_ARRAY) {
            const Py_ssize_t size = PyList_GET_SIZE(result);
            if (static_cast<Py_ssize_t>(frame.filled) < size &&
                PyList_SetSlice(result, static_cast<Py_ssize_t>(frame.filled), size, nullptr) != 0) {
                Py_DECREF(result);
                return nullptr;
            }
            if (frame.record.array.num_dims >= 2) return nest(result, frame.record.array);
            return result;
        }
        PyObject *hook = options_.object_pairs_hook ? options_.object_pairs_hook : options_.object_hook;
        if (!hook) return result;
        PyObject *hooked = PyObject_CallOneArg(hook, result);
        Py_DECREF(result);
        return hooked;
    }

    // The elements of an n-d array, in the reader's flat order (first index
    // fastest), as nested lists with the first dimension outermost. One
    // without elements (or whose dimensions were lost) is an empty list.
    static PyObject *nest(PyObject *flat, const moxr_array_t &array) {
        const int dims = array.num_dims;
        size_t elements = 1;
        for (int d = 0; d < dims && array.dims; ++d) elements *= array.dims[d];
        if (!array.dims || elements == 0 || elements != static_cast<size_t>(PyList_GET_SIZE(flat))) {
            Py_DECREF(flat);
            return PyList_New(0);
        }
        std::vector<size_t> position(dims, 0), stride(dims, 1);
        for (int d = 1; d < dims; ++d) stride[d] = stride[d - 1] * array.dims[d - 1];
        std::vector<PyObject *> level(dims, nullptr);
        PyObject *root = PyList_New(static_cast<Py_ssize_t>(array.dims[0]));
        level[0] = root;
        bool ok = root != nullptr;
        int from = 1; // the levels whose lists are due
        for (;;) {
            for (int d = from; d < dims && ok; ++d) {
                level[d] = PyList_New(static_cast<Py_ssize_t>(array.dims[d]));
                ok = level[d] != nullptr;
                if (ok) PyList_SET_ITEM(level[d - 1], static_cast<Py_ssize_t>(position[d - 1]), level[d]);
            }
            if (!ok) break;
            size_t base = 0;
            for (int d = 0; d < dims - 1; ++d) base += position[d] * stride[d];
            for (size_t i = 0; i < array.dims[dims - 1]; ++i) {
                PyObject *item = PyList_GET_ITEM(flat, static_cast<Py_ssize_t>(base + i * stride[dims - 1]));
                PyList_SET_ITEM(level[dims - 1], static_cast<Py_ssize_t>(i), Py_NewRef(item));
            }
            int d = dims - 2;
            while (d >= 0 && ++position[d] == array.dims[d]) position[d--] = 0;
            if (d < 0) break;
            from = d + 1;
        }
        Py_DECREF(flat);
        if (!ok) {
            Py_XDECREF(root);
            return nullptr;
        }
        return root;
    }
};

// Kept from load to load: the keys of one document are mostly those of the last.
key_cache_t loader_t::keys_;

// Pools kept between loads: a load takes one and gives it back reset. A
// hook that loads in turn takes another.
std::vector<moxr_pool_t *> spare_pools;

moxr_pool_t *take_pool() {
    if (spare_pools.empty()) return moxr_pool_create();
    moxr_pool_t *pool = spare_pools.back();
    spare_pools.pop_back();
    return pool;
}

void give_back_pool(moxr_pool_t *pool) {
    moxr_pool_reset(pool);
    if (spare_pools.size() < 4) spare_pools.push_back(pool);
    else moxr_pool_release(pool);
}

} // namespace

mox_decode_status_t mox_decode_one(const uint8_t *data, size_t size, size_t base, bool tolerate_end,
                                   const mox_decode_options_t &options, PyObject **value, size_t *consumed) {
    *value = nullptr;
    *consumed = 0;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    moxr_pool_t *pool = options.numpy ? nullptr : take_pool();
    if (!reader || (!options.numpy && !pool)) {
        moxr_close_context(reader);
        if (pool) moxr_pool_release(pool);
        PyErr_NoMemory();
        return MOX_DECODE_FAILED;
    }
    moxr_dynamic_t tree;
    // The read touches no Python object: other threads run meanwhile (a
    // Dask worker's, say). The input stays held by the caller's buffer view.
    Py_BEGIN_ALLOW_THREADS
    for (;;) { // no-ops between values are left out too
        tree = pool ? moxr_read_dynamic_pooled(reader, pool) : moxr_read_dynamic(reader);
        if (tree.type != MOX_NOOP || moxr_get_problem(reader).kind != MOX_PROBLEM_NONE) break;
    }
    Py_END_ALLOW_THREADS
    const mox_problem_t problem = moxr_get_problem(reader);
    *consumed = moxr_close_context(reader);
    mox_decode_status_t status = MOX_DECODED;
    if (problem.kind == MOX_PROBLEM_NONE) {
        // The objects built make no cycles: collections while building
        // them would only walk them again and again.
        const int collecting = PyGC_Disable();
        loader_t loader(data, size, base, options);
        *value = loader.build(tree);
        if (collecting) PyGC_Enable();
        if (!*value) status = MOX_DECODE_FAILED;
    } else if (tolerate_end && problem.kind == MOX_PROBLEM_NO_VALUE) {
        status = MOX_DECODE_NO_VALUE;
    } else if (tolerate_end && problem.kind == MOX_PROBLEM_TRUNCATED) {
        status = MOX_DECODE_TRUNCATED;
    } else {
        if (problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) PyErr_NoMemory();
        else raise_decoder(problem_phrase(problem.kind), base + problem.offset);
        status = MOX_DECODE_FAILED;
    }
    if (pool) give_back_pool(pool);
    else moxr_cleanup_dynamic(&tree);
    return status;
}
