// The dumper: Python objects to UBJSON through the library's writer, into
// its growing memory sink. Written the way python3-ubjson writes them (the
// same bytes for the same options); containers being written wait on an
// explicit stack, so nesting depth costs no C stack.
#include "_encode.h"

#include "_decode.h"
#include "mox.h"
#include "mox_io.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

PyObject *raise_encoder(const char *format, PyObject *object) {
    PyErr_Format(mox_classes.encoder_exception, format, Py_TYPE(object)->tp_name);
    return nullptr;
}

// A container being written: its items (a list or tuple it holds a
// reference to) and the next one; for a mapping, items are (key, value)
// pairs unless it is a dict walked in place.
struct frame_t {
    PyObject *container; // owned: the object written, also for the circular check
    PyObject *items;     // owned: list/tuple of items or pairs; null for a dict walked in place
    Py_ssize_t next;     // index into items, or PyDict_Next's position
    bool mapping;
};

// How many default() results may stand in for one another before it is
// taken as endless.
enum { MOST_DEFAULTS = 1000 };

class dumper_t {
  public:
    dumper_t(moxw_context_t *writer, const mox_encode_options_t &options) : writer_(writer), options_(options) {}

    ~dumper_t() {
        for (frame_t &frame : stack_) close(frame);
    }

    // With stop_when_full, dump stops (false, nothing raised) soon after the
    // writer's memory range is full: the caller writes the object again
    // another way, and the rest need not be written for nothing.
    void stop_when_full() { stop_when_full_ = true; }
    bool stopped_full() const { return stopped_full_; }

    bool dump(PyObject *root) {
        if (!value(root)) return false;
        for (size_t steps = 1; !stack_.empty(); ++steps) {
            if (stop_when_full_ && steps % 1024 == 0 && moxw_get_problem(writer_).kind == MOX_PROBLEM_SINK_FAILED) {
                stopped_full_ = true;
                return false;
            }
            frame_t &frame = stack_.back();
            PyObject *item = nullptr;
            PyObject *key = nullptr;
            if (!next(frame, &key, &item)) {
                if (PyErr_Occurred()) return false;
                close(frame);
                stack_.pop_back();
                moxw_end(writer_);
                continue;
            }
            if (key && !write_key(key)) return false;
            // value() may push a frame and move the stack: frame is not used after it.
            if (!value(item)) return false;
        }
        return true;
    }

  private:
    moxw_context_t *writer_;
    const mox_encode_options_t &options_;
    std::vector<frame_t> stack_;
    bool stop_when_full_ = false;
    bool stopped_full_ = false;

    static void close(frame_t &frame) {
        Py_XDECREF(frame.items);
        Py_DECREF(frame.container);
    }

    // The next member's key and value (borrowed), or false at the end.
    bool next(frame_t &frame, PyObject **key, PyObject **item) {
        if (!frame.items) {
            PyObject *dict_key;
            if (!PyDict_Next(frame.container, &frame.next, &dict_key, item)) return false;
            *key = dict_key;
            return true;
        }
        PyObject *items = frame.items;
        const Py_ssize_t size = PyList_Check(items) ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items);
        if (frame.next >= size) return false;
        PyObject *entry = PyList_Check(items) ? PyList_GET_ITEM(items, frame.next) : PyTuple_GET_ITEM(items, frame.next);
        ++frame.next;
        if (!frame.mapping) {
            *item = entry;
            return true;
        }
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) {
            PyErr_SetString(PyExc_ValueError, "mapping items are not pairs");
            return false;
        }
        *key = PyTuple_GET_ITEM(entry, 0);
        *item = PyTuple_GET_ITEM(entry, 1);
        return true;
    }

    bool write_key(PyObject *key) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(mox_classes.encoder_exception, "Mapping keys can only be strings");
            return false;
        }
        Py_ssize_t length;
        const char *bytes = PyUnicode_AsUTF8AndSize(key, &length);
        if (!bytes) return false;
        moxw_write_key_length(writer_, bytes, static_cast<size_t>(length));
        return true;
    }

    // Writes a scalar, or opens a container and pushes its frame.
    bool value(PyObject *object) {
        PyObject *substitute = nullptr; // default()'s result, owned
        bool written = false;
        for (int defaults = 0;; ++defaults) {
            int handled = scalar(object);
            if (handled == 0) handled = container(object);
            if (handled != 0) {
                written = handled > 0;
                break;
            }
            if (!options_.default_function || options_.default_function == Py_None) {
                raise_encoder("Cannot encode item of type %s", object);
                break;
            }
            if (defaults == MOST_DEFAULTS) {
                PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
                break;
            }
            PyObject *replacement = PyObject_CallOneArg(options_.default_function, object);
            Py_XSETREF(substitute, replacement);
            if (!replacement) break;
            object = replacement;
        }
        Py_XDECREF(substitute);
        return written;
    }

    // 1 written, 0 not a scalar, -1 failed.
    int scalar(PyObject *object) {
        if (object == Py_None) moxw_write_null(writer_);
        else if (object == Py_True) moxw_write_bool(writer_, 1);
        else if (object == Py_False) moxw_write_bool(writer_, 0);
        else if (PyUnicode_Check(object)) return text(object);
        else if (PyLong_Check(object)) return integer(object);
        else if (PyFloat_Check(object)) return floating(PyFloat_AS_DOUBLE(object));
        else if (PyBytes_Check(object))
            return bytes(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
        else if (PyByteArray_Check(object))
            return bytes(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
        else if (PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object)) return 0;
        else return uncommon(object);
        return 1;
    }

    int text(PyObject *object) {
        Py_ssize_t length;
        const char *bytes = PyUnicode_AsUTF8AndSize(object, &length);
        if (!bytes) return -1;
        if (length == 1) moxw_write_char(writer_, bytes[0]); // one ASCII character
        else moxw_write_string_length(writer_, bytes, static_cast<size_t>(length));
        return 1;
    }

    int integer(PyObject *object) {
#if PY_VERSION_HEX < 0x030C0000
        // Most ints have one or two digits (below 2**60): read straight from them.
        const Py_ssize_t digits = Py_SIZE(object);
        if (digits >= -2 && digits <= 2) {
            const digit *value = reinterpret_cast<PyLongObject *>(object)->ob_digit;
            long long magnitude = digits ? value[0] : 0;
            if (digits == 2 || digits == -2) magnitude |= static_cast<long long>(value[1]) << PyLong_SHIFT;
            moxw_write_integer(writer_, digits < 0 ? -magnitude : magnitude);
            return 1;
        }
#endif
        int overflow;
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow) return high_precision(object);
        if (number == -1 && PyErr_Occurred()) return -1;
        moxw_write_integer(writer_, number); // the writer's uint8-first rule is python3-ubjson's
        return 1;
    }

    // str() of the object as a high-precision number.
    int high_precision(PyObject *object) {
        PyObject *digits = PyObject_Str(object);
        if (!digits) return -1;
        Py_ssize_t length;
        const char *bytes = PyUnicode_AsUTF8AndSize(digits, &length);
        if (bytes) moxw_write_high_precision_length(writer_, bytes, static_cast<size_t>(length));
        Py_DECREF(digits);
        return bytes ? 1 : -1;
    }

    // python3-ubjson's ranges: float32 only when allowed and from 1.18e-38
    // to 3.4e38, float64 down to the smallest normal double, the exact
    // decimal value below (subnormals), null for what is no number.
    int floating(double number) {
        const double magnitude = std::fabs(number);
        if (std::isnan(number) || std::isinf(number)) moxw_write_null(writer_);
        else if (number == 0.0) moxw_write_float32(writer_, static_cast<float>(number));
        else if (!options_.no_float32 && magnitude >= 1.18e-38 && magnitude <= 3.4e38)
            moxw_write_float32(writer_, static_cast<float>(number));
        else if (magnitude >= std::numeric_limits<double>::min()) moxw_write_float64(writer_, number);
        else {
            PyObject *exact = PyObject_CallFunction(mox_classes.decimal, "d", number);
            if (!exact) return -1;
            const int written = high_precision(exact);
            Py_DECREF(exact);
            return written;
        }
        return 1;
    }

    int bytes(const char *data, size_t length) {
        if (length == 0) moxw_write_empty_counted(writer_, MOX_ARRAY, MOX_UINT8);
        else moxw_write_buffer(writer_, data, MOX_UINT8, length);
        return 1;
    }

    // Decimal, numpy's arrays and scalars: 1 written, 0 none of them, -1 failed.
    int uncommon(PyObject *object) {
        int is = PyObject_IsInstance(object, mox_classes.decimal);
        if (is < 0) return -1;
        if (is) {
            PyObject *finite = PyObject_CallMethod(object, "is_finite", nullptr);
            if (!finite) return -1;
            const int truth = PyObject_IsTrue(finite);
            Py_DECREF(finite);
            if (truth < 0) return -1;
            if (!truth) {
                moxw_write_null(writer_);
                return 1;
            }
            return high_precision(object);
        }
        PyObject *substitute;
        const int numpy = mox_write_numpy(writer_, object, &substitute);
        if (!substitute) return numpy;
        const bool written = value(substitute); // a scalar or a list: no deeper than this
        Py_DECREF(substitute);
        return written ? 1 : -1;
    }

    // 1 opened, 0 no container, -1 failed.
    int container(PyObject *object) {
        frame_t frame = {object, nullptr, 0, false};
        Py_ssize_t size;
        // A dict's own storage is walked in place; a subclass (OrderedDict
        // after move_to_end, say) may keep another order: its items() tell.
        if (PyDict_CheckExact(object) && !options_.sort_keys) {
            frame.mapping = true;
            size = PyDict_GET_SIZE(object);
        } else if (PyList_Check(object) || PyTuple_Check(object)) {
            frame.items = Py_NewRef(object);
            size = PySequence_Fast_GET_SIZE(object);
        } else {
            int is = PyDict_Check(object) ? 1 : PyObject_IsInstance(object, mox_classes.mapping);
            if (is < 0) return -1;
            if (is) {
                frame.mapping = true;
                frame.items = PyMapping_Items(object);
                if (!frame.items) return -1;
                if (options_.sort_keys && PyList_Sort(frame.items) != 0) {
                    Py_DECREF(frame.items);
                    return -1;
                }
            } else {
                is = PyObject_IsInstance(object, mox_classes.sequence);
                if (is <= 0) return is;
                frame.items = PySequence_List(object);
                if (!frame.items) return -1;
            }
            size = PyList_GET_SIZE(frame.items);
        }
        // No reader of mox's takes deeper documents (python3-ubjson's
        // writer stops at Python's recursion limit).
        if (stack_.size() >= MOXR_MAX_DEPTH) {
            Py_XDECREF(frame.items);
            PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded");
            return -1;
        }
        for (const frame_t &open : stack_) {
            if (open.container == object) {
                Py_XDECREF(frame.items);
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                return -1;
            }
        }
        const MOX_TYPE kind = frame.mapping ? MOX_OBJECT : MOX_ARRAY;
        if (options_.container_count && size == 0) {
            Py_XDECREF(frame.items);
            moxw_write_empty_counted(writer_, kind, MOX_MIXED);
            return 1;
        }
        const size_t count = options_.container_count ? static_cast<size_t>(size) : 0;
        if (kind == MOX_OBJECT) moxw_begin_object(writer_, MOX_MIXED, count);
        else moxw_begin_array(writer_, MOX_MIXED, count);
        Py_INCREF(object); // a default() result may have no other owner
        stack_.push_back(frame);
        return 1;
    }
};

} // namespace

// Documents written one after another are often of a size: the next one
// starts with room for the last, so that its block need not grow by steps.
static size_t last_size = 0;

// Every path that wrote a document remembers its size the same way.
static void remember_size(size_t size) {
    last_size = size < (size_t{1} << 30) ? size : 0; // no gigabyte kept in reserve
}

// A bytes object of `size` bytes to be filled, its whole huge pages asked
// for as such (numpy asks the same for its large arrays): fresh pages faulted one by
// one cost more than filling them.
static PyObject *new_bytes(size_t size) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes) mox_advise_huge_pages(PyBytes_AS_STRING(bytes), size); // nothing below a whole huge page
    return bytes;
}

// A document expected to take at most `bound` bytes (a numpy array's, or
// one of the size of the last): written straight into the bytes object, a
// fixed memory sink over it, without the copy out of a growing block.
// Null, with nothing raised, when it did not fit after all (an array of
// objects, a larger document): the caller writes it again.
static PyObject *encode_into_bytes(PyObject *object, const mox_encode_options_t &options, Py_ssize_t bound) {
    PyObject *bytes = new_bytes(static_cast<size_t>(bound));
    if (!bytes) return nullptr;
    uint8_t *begin = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(bytes));
    moxw_context_t *writer = moxw_open_memory(begin, begin + bound);
    if (!writer) {
        Py_DECREF(bytes);
        return PyErr_NoMemory();
    }
    moxw_set_uint8_first(writer, true);
    bool dumped, full;
    {
        dumper_t dumper(writer, options);
        dumper.stop_when_full();
        dumped = dumper.dump(object);
        full = dumper.stopped_full();
    }
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    if (full) {
        Py_DECREF(bytes);
        return nullptr;
    }
    if (dumped && closed.problem.kind == MOX_PROBLEM_NONE) {
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(closed.written)) != 0) return nullptr;
        return bytes;
    }
    Py_DECREF(bytes);
    if (dumped && closed.problem.kind != MOX_PROBLEM_SINK_FAILED)
        PyErr_Format(mox_classes.encoder_exception, "%s (at byte %zu)", mox_problem_message(closed.problem.kind),
                     closed.problem.offset);
    return nullptr;
}

// The document as a bytes object.
static PyObject *bytes_of(const uint8_t *document, size_t size) {
    PyObject *bytes = new_bytes(size);
    if (bytes && size) std::memcpy(PyBytes_AS_STRING(bytes), document, size);
    return bytes;
}

// Documents from this size on are written straight into a bytes object of
// the last one's size and a quarter, when the last that tried fitted: below
// it the copy costs little. Not with a default function, whose calls a
// second try would repeat.
enum : size_t { DIRECT_FROM = 64 * 1024 };
static bool last_try_missed = false;

static PyObject *encode_into_bytes_like_the_last(PyObject *object, const mox_encode_options_t &options) {
    const bool calls_back = options.default_function && options.default_function != Py_None;
    if (calls_back || last_size < DIRECT_FROM || last_try_missed) {
        last_try_missed = false;
        return nullptr;
    }
    PyObject *bytes = encode_into_bytes(object, options, static_cast<Py_ssize_t>(last_size + last_size / 4));
    if (bytes) remember_size(static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    else last_try_missed = !PyErr_Occurred();
    return bytes;
}

PyObject *mox_encode(PyObject *object, const mox_encode_options_t &options) {
    const Py_ssize_t bound = mox_numpy_bound(object);
    if (bound > 0) {
        PyObject *bytes = encode_into_bytes(object, options, bound);
        if (bytes || PyErr_Occurred()) return bytes;
    } else if (PyObject *bytes = encode_into_bytes_like_the_last(object, options)) {
        return bytes;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    moxw_context_t *writer = moxw_open_growing_memory(last_size > 4096 ? last_size + last_size / 8 : 4096);
    if (!writer) return PyErr_NoMemory();
    moxw_set_uint8_first(writer, true);
    bool dumped;
    {
        dumper_t dumper(writer, options);
        dumped = dumper.dump(object);
    }
    moxw_memory_result_t taken = moxw_close_growing_memory(writer);
    PyObject *result = nullptr;
    if (!dumped) {
        // the exception stands
    } else if (taken.problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) {
        PyErr_NoMemory();
    } else if (taken.problem.kind != MOX_PROBLEM_NONE) {
        PyErr_Format(mox_classes.encoder_exception, "%s (at byte %zu)", mox_problem_message(taken.problem.kind),
                     taken.problem.offset);
    } else {
        result = bytes_of(taken.bytes, taken.size);
        remember_size(taken.size);
    }
    std::free(taken.bytes);
    return result;
}
