// The loader: Python objects made straight from the reader's events, with
// no tree between. Containers being filled wait on an explicit stack (no
// recursion); typed runs that become bytes or numpy arrays are gathered
// into one block, which a numpy array then owns.
#include "_decode.h"

#include "mox.h"
#include "mox_io.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

mox_python_classes_t mox_classes;

PyObject *mox_scalar(const moxr_dynamic_t &value) {
    switch (value.type) {
    case MOX_NULL: Py_RETURN_NONE;
    case MOX_BOOL_TRUE: Py_RETURN_TRUE;
    case MOX_BOOL_FALSE: Py_RETURN_FALSE;
    case MOX_FLOAT32:
    case MOX_FLOAT64: return PyFloat_FromDouble(value.float_value);
    default: return PyLong_FromLongLong(value.int_value);
    }
}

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

// ------------------------------------------------------------------ runs

// A typed run of numbers that becomes bytes or a numpy array, gathered
// into one heap block. Only one is open at a time: its elements are numbers.
struct run_t {
    MOX_TYPE type = MOX_MIXED;
    size_t width = 1;
    uint8_t *data = nullptr;
    size_t used = 0; // bytes
    size_t capacity = 0;

    ~run_t() { std::free(data); }

    // A run of count elements announced (0: not counted); no more than
    // bound bytes are taken ahead, so a count the input cannot hold costs
    // nothing.
    bool begin(MOX_TYPE element_type, size_t count, size_t bound) {
        type = element_type;
        width = moxr_local_type_size(element_type);
        used = 0;
        return reserve(count < bound / width ? count * width : bound - bound % width);
    }

    bool reserve(size_t bytes) {
        if (bytes <= capacity) return true;
        // as the reader's own large blocks: in huge pages once large
        void *grown = mox_resize_block(data, used, bytes);
        if (!grown) return false;
        data = static_cast<uint8_t *>(grown);
        capacity = bytes;
        return true;
    }

    bool append(const void *bytes, size_t size) {
        if (used + size > capacity && !reserve(capacity * 2 > used + size ? capacity * 2 : used + size + 64))
            return false;
        std::memcpy(data + used, bytes, size);
        used += size;
        return true;
    }

    // One element given as a scalar record (a run that is not counted).
    bool append(const moxr_dynamic_t &value) {
        switch (type) {
        case MOX_INT8: return append_as<int8_t>(value.int_value);
        case MOX_UINT8: return append_as<uint8_t>(value.int_value);
        case MOX_INT16: return append_as<int16_t>(value.int_value);
        case MOX_INT32: return append_as<int32_t>(value.int_value);
        case MOX_INT64: return append_as<int64_t>(value.int_value);
        case MOX_FLOAT32: return append_as<float>(value.float_value);
        default: return append_as<double>(value.float_value);
        }
    }

    template <typename T, typename V> bool append_as(V value) {
        const T element = static_cast<T>(value);
        return append(&element, sizeof element);
    }

    // The block, handed over to the caller (null for none).
    uint8_t *take() {
        uint8_t *block = data;
        if (block && used < capacity) { // a run not counted, or cut short: no slack kept
            void *fitted = std::realloc(block, used ? used : 1);
            if (fitted) block = static_cast<uint8_t *>(fitted);
        }
        data = nullptr;
        capacity = used = 0;
        return block;
    }
};

// ----------------------------------------------------------------- loader

// FRAME_ITEMS: an array without a count, its first elements kept on the
// loader's item stack so that its list is made at its size once it ends;
// one that grows past SCRATCH_ITEMS moves them into a list it appends to.
enum frame_kind_t : uint8_t { FRAME_LIST, FRAME_ITEMS, FRAME_DICT, FRAME_PAIRS, FRAME_RUN };
constexpr Py_ssize_t SCRATCH_ITEMS = 4096;

struct frame_t {
    PyObject *result;  // list, dict, or list of pairs for object_pairs_hook; null for a run or items
    PyObject *key;     // the key of the member whose value comes next
    Py_ssize_t filled; // list items set so far (a list made at its count has slots ahead)
    frame_kind_t kind;
    uint8_t num_dims;  // 2 or more: an n-d array, whose dimensions start at dims_at
    size_t dims_at;
};

bool numeric(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_FLOAT64; }

class loader_t {
  public:
    loader_t(moxr_context_t *reader, const uint8_t *input, size_t input_size, size_t base,
             const mox_decode_options_t &options)
        : reader_(reader), input_(input), input_size_(input_size), bound_(input_size), base_(base),
          options_(options) {}

    // Over a stream: no input in memory; counts are trusted no further than
    // a fixed bound, and a text's damage is placed at *streamed.
    loader_t(moxr_context_t *reader, const size_t *streamed, const mox_decode_options_t &options)
        : reader_(reader), input_(nullptr), input_size_(0), bound_(STREAM_BOUND), base_(0), options_(options),
          streamed_(streamed) {}

    ~loader_t() {
        moxr_set_numbers_target(reader_, nullptr, 0);
        unwind();
        Py_XDECREF(numpy_);
    }

    // The next value. Null when none was made: with a Python exception set,
    // or without one when the reader met damage or the end of the input
    // (its problem tells which).
    PyObject *load(const moxr_event_t *first = nullptr) {
        try {
            return walk(first);
        } catch (const std::bad_alloc &) { // texts joined from pieces, dimensions kept
            unwind();
            return PyErr_NoMemory();
        }
    }

    // After a Python exception: the rest of the value's events, so that the
    // reader's problems (damage further on) and bytes consumed are its own.
    void drain() {
        moxr_set_numbers_target(reader_, nullptr, 0); // the block may go before the run ends
        moxr_event_t event;
        while (pieces_pending_ && moxr_next_event(reader_, &event)) pieces_pending_ = event.more;
        for (; open_ > 0; --open_) moxr_skip(reader_);
    }

  private:
    moxr_context_t *reader_;
    const uint8_t *input_;
    size_t input_size_;
    size_t bound_; // the most elements or bytes a count may reserve ahead
    size_t base_;
    const mox_decode_options_t &options_;
    std::vector<frame_t> stack_;
    std::vector<size_t> dims_; // of the n-d arrays open
    std::vector<PyObject *> items_; // elements of FRAME_ITEMS arrays, innermost last
    run_t run_;
    std::string pieces_;       // a text that comes in pieces, so far
    bool pieces_pending_ = false;
    size_t open_ = 0;          // containers the reader has open
    // A key is made once its value comes: a member whose value is a no-op
    // is left out, key unread. Its bytes lie in the input or in pieces_.
    const char *key_bytes_ = nullptr;
    size_t key_length_ = 0;
    PyObject *numpy_ = nullptr;
    const size_t *streamed_ = nullptr;
    static key_cache_t keys_;
    static constexpr size_t STREAM_BOUND = size_t(1) << 20;

  public:
    bool closed_ = false; // the container the value was to be read in ended instead
  private:

    // first: an event already taken from the reader, which begins the value.
    PyObject *walk(const moxr_event_t *first) {
        items_.reserve(256);
        moxr_event_t event;
        while (first ? (event = *first, first = nullptr, true) : moxr_next_event(reader_, &event)) {
            const bool noop = event.kind == MOXR_EVENT_SCALAR && event.type == MOX_NOOP;
            if (key_bytes_ && !take_key(noop)) return fail();
            if (noop) continue; // left out, as other readers skip them
            PyObject *value = nullptr;
            switch (event.kind) {
            case MOXR_EVENT_SCALAR:
                if (event.type == MOX_NUM_TYPES) return abandon(); // damage, which the reader has recorded
                if (!stack_.empty() && stack_.back().kind == FRAME_RUN) {
                    if (!run_.append(event.value)) return fail_no_memory();
                    continue;
                }
                value = scalar(event.value);
                break;
            case MOXR_EVENT_TEXT:
            case MOXR_EVENT_KEY: {
                pieces_pending_ = event.more;
                const char *bytes = static_cast<const char *>(event.data);
                size_t length = event.count;
                if (event.more || !pieces_.empty()) {
                    pieces_.append(bytes, length);
                    if (event.more) continue;
                    bytes = pieces_.data();
                    length = pieces_.size();
                }
                if (event.kind == MOXR_EVENT_KEY) {
                    if (!inside_input(bytes, length) && bytes != pieces_.data()) {
                        pieces_.assign(bytes, length); // the reader's buffer: the next event reuses it
                        bytes = pieces_.data();
                    }
                    key_bytes_ = bytes;
                    key_length_ = length;
                    continue;
                }
                value = event.type == MOX_HIGH_PRECISION ? decimal(bytes, length) : text(bytes, length);
                pieces_.clear();
                break;
            }
            case MOXR_EVENT_BEGIN_ARRAY:
            case MOXR_EVENT_BEGIN_OBJECT:
                ++open_;
                if (!open(event)) return fail();
                continue;
            case MOXR_EVENT_NUMBERS:
                if (!numbers(event)) return fail();
                continue;
            case MOXR_EVENT_EMPTIES:
                if (!empties(event)) return fail();
                continue;
            case MOXR_EVENT_END:
                if (stack_.empty()) { // the enclosing container, opened before this load
                    if (moxr_get_problem(reader_).kind != MOX_PROBLEM_NONE) return abandon();
                    closed_ = true;
                    return nullptr;
                }
                --open_;
                // Damage met: the value is refused, its hooks not called.
                if (moxr_get_problem(reader_).kind != MOX_PROBLEM_NONE) return abandon();
                value = close();
                break;
            default: continue;
            }
            if (!value) return fail();
            if (stack_.empty()) return value;
            if (!place(stack_.back(), value)) return fail();
        }
        return abandon(); // the input ended, or the reader halted: its problem says which
    }

    // The key waiting for its value, made into the object's frame unless
    // the value is a no-op.
    bool take_key(bool noop) {
        PyObject *key = noop ? nullptr : this->key(key_bytes_, key_length_);
        key_bytes_ = nullptr;
        pieces_.clear();
        if (noop) return true;
        if (!key) return false;
        Py_XSETREF(stack_.back().key, key); // a key comes inside an object
        return true;
    }

    bool inside_input(const char *bytes, size_t length) const {
        const uint8_t *at = reinterpret_cast<const uint8_t *>(bytes);
        return at >= input_ && at + length <= input_ + input_size_;
    }

    PyObject *fail() {
        unwind();
        return nullptr;
    }

    PyObject *fail_no_memory() {
        unwind();
        return PyErr_NoMemory();
    }

    PyObject *abandon() {
        unwind();
        open_ = 0; // the reader's problem stands for the rest
        return nullptr;
    }

    void unwind() {
        for (frame_t &frame : stack_) {
            Py_XDECREF(frame.result);
            Py_XDECREF(frame.key);
        }
        stack_.clear();
        key_bytes_ = nullptr;
        for (PyObject *item : items_) Py_DECREF(item);
        items_.clear();
        dims_.clear();
        pieces_.clear();
        std::free(run_.take());
    }

    // -------------------------------------------------------- scalars

    // A text that is not UTF-8, at the end of its bytes as python3-ubjson
    // counts it. A text is outside the input only when the input ends
    // inside it, which the reader reports in its place.
    PyObject *bad_utf8(const char *bytes, size_t length) {
        PyErr_Clear();
        const size_t end = inside_input(bytes, length)
                               ? static_cast<size_t>(reinterpret_cast<const uint8_t *>(bytes) - input_) + length
                           : streamed_ ? *streamed_
                                       : input_size_;
        return raise_decoder("Failed to decode utf8", base_ + end);
    }

    PyObject *text(const char *bytes, size_t length) {
        PyObject *value = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(length), nullptr);
        return value ? value : bad_utf8(bytes, length);
    }

    PyObject *decimal(const char *bytes, size_t length) {
        PyObject *digits = text(bytes, length);
        if (!digits) return nullptr;
        PyObject *number = PyObject_CallOneArg(mox_classes.decimal, digits);
        Py_DECREF(digits);
        return number;
    }

    PyObject *key(const char *bytes, size_t length) {
        if (length > key_cache_t::LONGEST) return fresh_key(bytes, length);
        key_cache_t::slot_t &slot = keys_.slots[key_cache_t::slot_of(bytes, length)];
        if (slot.key && slot.length == length && std::memcmp(slot.bytes, bytes, length) == 0) {
            if (options_.intern_keys) PyUnicode_InternInPlace(&slot.key);
            return Py_NewRef(slot.key);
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

    static PyObject *scalar(const moxr_dynamic_t &value) { return mox_scalar(value); }

    // ----------------------------------------------------- containers

    // Whether a typed array is gathered into a block: uint8 ones become
    // bytes (one dimension, unless no_bytes), and with numpy every typed
    // numeric array becomes a numpy array.
    bool gathered(const moxr_event_t &begin) const {
        if (!numeric(begin.type)) return false;
        return options_.numpy || (begin.type == MOX_UINT8 && begin.num_dims < 2 && !options_.no_bytes);
    }

    bool open(const moxr_event_t &begin) {
        frame_t frame = {nullptr, nullptr, 0, FRAME_LIST, 0, 0};
        if (begin.num_dims >= 2) {
            frame.num_dims = begin.num_dims;
            frame.dims_at = dims_.size();
            dims_.insert(dims_.end(), begin.dims, begin.dims + begin.num_dims);
        }
        if (begin.kind == MOXR_EVENT_BEGIN_OBJECT) {
            frame.kind = options_.object_pairs_hook ? FRAME_PAIRS : FRAME_DICT;
            frame.result = options_.object_pairs_hook ? PyList_New(0) : PyDict_New();
        } else if (gathered(begin)) {
            frame.kind = FRAME_RUN;
            if (!run_.begin(begin.type, begin.counted ? begin.count : 0, bound_)) {
                PyErr_NoMemory();
                return false;
            }
            // the reader converts the rest of the run straight into the block
            if (begin.counted) moxr_set_numbers_target(reader_, run_.data, run_.capacity);
        } else if (begin.counted) {
            frame.result = PyList_New(static_cast<Py_ssize_t>(announced(begin)));
        } else {
            frame.kind = FRAME_ITEMS;
        }
        if (!frame.result && frame.kind != FRAME_RUN && frame.kind != FRAME_ITEMS) return false;
        stack_.push_back(frame);
        return true;
    }

    // The slots a list is made with: the elements announced, no more than
    // the input can hold (each takes a byte at least). Runs of null, true
    // or false take none: their elements come as a count.
    size_t announced(const moxr_event_t &begin) const {
        if (begin.type == MOX_NULL || begin.type == MOX_NOOP || begin.type == MOX_BOOL_TRUE ||
            begin.type == MOX_BOOL_FALSE)
            return 0;
        return begin.count < bound_ ? begin.count : bound_;
    }

    // Puts a value (a reference taken over) into the container being filled.
    // The common cases first, inline: an element with room waiting for it.
    __attribute__((always_inline)) bool place(frame_t &frame, PyObject *value) {
        if (frame.kind == FRAME_ITEMS && frame.filled < SCRATCH_ITEMS && items_.size() < items_.capacity()) {
            items_.push_back(value);
            ++frame.filled;
            return true;
        }
        if (frame.kind == FRAME_LIST && frame.filled < PyList_GET_SIZE(frame.result)) {
            PyList_SET_ITEM(frame.result, frame.filled++, value);
            return true;
        }
        return place_otherwise(frame, value);
    }

    __attribute__((noinline)) bool place_otherwise(frame_t &frame, PyObject *value) {
        if (frame.kind == FRAME_ITEMS) {
            if (frame.filled < SCRATCH_ITEMS) {
                try {
                    items_.push_back(value);
                } catch (const std::bad_alloc &) {
                    Py_DECREF(value);
                    PyErr_NoMemory();
                    return false;
                }
                ++frame.filled;
                return true;
            }
            frame.result = list_of_items(frame.filled);
            if (!frame.result) {
                Py_DECREF(value);
                return false;
            }
            frame.kind = FRAME_LIST;
        }
        switch (frame.kind) {
        case FRAME_LIST:
            if (frame.filled < PyList_GET_SIZE(frame.result)) {
                PyList_SET_ITEM(frame.result, frame.filled++, value);
                return true;
            } else {
                const bool appended = PyList_Append(frame.result, value) == 0;
                Py_DECREF(value);
                frame.filled += appended;
                return appended;
            }
        case FRAME_DICT: {
            const bool set = PyDict_SetItem(frame.result, frame.key, value) == 0;
            Py_CLEAR(frame.key);
            Py_DECREF(value);
            return set;
        }
        default: { // FRAME_PAIRS: a run's elements are never placed
            PyObject *pair = PyTuple_Pack(2, frame.key, value);
            const bool appended = pair && PyList_Append(frame.result, pair) == 0;
            Py_XDECREF(pair);
            Py_CLEAR(frame.key);
            Py_DECREF(value);
            return appended;
        }
        }
    }

    template <typename T> bool numbers_as_items(frame_t &frame, const void *data, size_t count) {
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < count; ++i) {
            T element;
            std::memcpy(&element, bytes + i * sizeof(T), sizeof(T));
            PyObject *item;
            if constexpr (std::is_floating_point_v<T>) item = PyFloat_FromDouble(element);
            else if constexpr (sizeof(T) < 8) item = PyLong_FromLong(element);
            else item = PyLong_FromLongLong(element);
            if (!item || !place(frame, item)) return false;
        }
        return true;
    }

    // A chunk of a counted typed run of numbers.
    bool numbers(const moxr_event_t &chunk) {
        frame_t &frame = stack_.back();
        if (frame.kind == FRAME_RUN) {
            const size_t bytes = chunk.count * run_.width;
            if (chunk.data == run_.data + run_.used) { // converted in place
                run_.used += bytes;
                return true;
            }
            if (run_.append(chunk.data, bytes)) return true;
            PyErr_NoMemory();
            return false;
        }
        switch (chunk.type) {
        case MOX_INT8: return numbers_as_items<int8_t>(frame, chunk.data, chunk.count);
        case MOX_UINT8: return numbers_as_items<uint8_t>(frame, chunk.data, chunk.count);
        case MOX_INT16: return numbers_as_items<int16_t>(frame, chunk.data, chunk.count);
        case MOX_INT32: return numbers_as_items<int32_t>(frame, chunk.data, chunk.count);
        case MOX_INT64: return numbers_as_items<int64_t>(frame, chunk.data, chunk.count);
        case MOX_FLOAT32: return numbers_as_items<float>(frame, chunk.data, chunk.count);
        default: return numbers_as_items<double>(frame, chunk.data, chunk.count);
        }
    }

    // The elements of a counted run typed null, true or false (no-ops are
    // left out).
    bool empties(const moxr_event_t &run) {
        PyObject *element = run.type == MOX_NULL         ? Py_None
                            : run.type == MOX_BOOL_TRUE  ? Py_True
                            : run.type == MOX_BOOL_FALSE ? Py_False
                                                         : nullptr;
        if (!element) return true;
        frame_t &frame = stack_.back();
        if (frame.filled == 0 && PyList_GET_SIZE(frame.result) == 0) { // the run is all the list holds
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(run.count));
            if (!list) return false;
            Py_SETREF(frame.result, list);
        }
        for (size_t i = 0; i < run.count; ++i)
            if (!place(frame, Py_NewRef(element))) return false;
        return true;
    }

    // The container just ended, finished: lists cut to what no-ops left,
    // n-d arrays shaped, hooks applied.
    PyObject *close() {
        frame_t frame = stack_.back();
        stack_.pop_back();
        const size_t *dims = frame.num_dims >= 2 ? dims_.data() + frame.dims_at : nullptr;
        PyObject *value = nullptr;
        switch (frame.kind) {
        case FRAME_RUN: value = finish_run(frame.num_dims, dims); break;
        case FRAME_LIST:
        case FRAME_ITEMS: value = finish_list(frame, dims); break;
        default: {
            value = frame.result;
            Py_XDECREF(frame.key); // an object cut short after a key: refused anyway
            PyObject *hook = options_.object_pairs_hook ? options_.object_pairs_hook : options_.object_hook;
            if (hook) {
                value = PyObject_CallOneArg(hook, frame.result);
                Py_DECREF(frame.result);
            }
        }
        }
        if (dims) dims_.resize(frame.dims_at);
        return value;
    }

    // A list of the last count items, taken off the item stack.
    PyObject *list_of_items(Py_ssize_t count) {
        PyObject *list = PyList_New(count);
        if (!list) return nullptr;
        const size_t first = items_.size() - static_cast<size_t>(count);
        for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list, i, items_[first + static_cast<size_t>(i)]);
        items_.resize(first);
        return list;
    }

    PyObject *finish_list(frame_t &frame, const size_t *dims) {
        if (frame.kind == FRAME_ITEMS && !(frame.result = list_of_items(frame.filled))) return nullptr;
        PyObject *list = frame.result;
        const Py_ssize_t size = PyList_GET_SIZE(list);
        if (frame.filled < size && PyList_SetSlice(list, frame.filled, size, nullptr) != 0) {
            Py_DECREF(list);
            return nullptr;
        }
        return dims ? nest(list, frame.num_dims, dims) : list;
    }

    PyObject *finish_run(uint8_t num_dims, const size_t *dims) {
        if (run_.type == MOX_UINT8 && num_dims < 2 && !options_.no_bytes) {
            PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(run_.data),
                                                        static_cast<Py_ssize_t>(run_.used));
            std::free(run_.take());
            return bytes;
        }
        return numpy_array(num_dims, dims);
    }

    // ---------------------------------------------------------- numpy

    // The run as a numpy array over its block, which the array then owns:
    // no copy. Shape as the dimensions, first index fastest (Fortran order).
    PyObject *numpy_array(uint8_t num_dims, const size_t *dims) {
        static const char *const dtypes[] = {"int8", "uint8", "int16", "int32", "int64", "float32", "float64"};
        const char *dtype = dtypes[run_.type - MOX_INT8];
        const size_t elements = run_.used / run_.width;
        if (!numpy_ && !(numpy_ = PyImport_ImportModule("numpy"))) return nullptr;
        PyObject *shape = PyTuple_New(dims ? num_dims : 1);
        if (!shape) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
            PyObject *extent = PyLong_FromSize_t(dims ? dims[i] : elements);
            if (!extent) {
                Py_DECREF(shape);
                return nullptr;
            }
            PyTuple_SET_ITEM(shape, i, extent);
        }
        PyObject *result = elements ? numpy_over_block(dtype, shape)
                                    : PyObject_CallMethod(numpy_, "zeros", "Os", shape, dtype);
        Py_DECREF(shape);
        return result;
    }

    PyObject *numpy_over_block(const char *dtype, PyObject *shape) {
        const size_t bytes = run_.used;
        PyObject *block = mox_block_new(run_.take(), bytes);
        if (!block) return nullptr;
        PyObject *flat = PyObject_CallMethod(numpy_, "frombuffer", "Os", block, dtype);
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

    // The elements of an n-d array, in the reader's flat order (first index
    // fastest), as nested lists with the first dimension outermost. One
    // without elements is an empty list.
    static PyObject *nest(PyObject *flat, int dims, const size_t *extents) {
        size_t elements = 1;
        for (int d = 0; d < dims; ++d) elements *= extents[d];
        if (elements == 0 || elements != static_cast<size_t>(PyList_GET_SIZE(flat))) {
            Py_DECREF(flat);
            return PyList_New(0);
        }
        std::vector<size_t> position(dims, 0), stride(dims, 1);
        for (int d = 1; d < dims; ++d) stride[d] = stride[d - 1] * extents[d - 1];
        std::vector<PyObject *> level(dims, nullptr);
        PyObject *root = PyList_New(static_cast<Py_ssize_t>(extents[0]));
        level[0] = root;
        bool ok = root != nullptr;
        int from = 1; // the levels whose lists are due
        for (;;) {
            for (int d = from; d < dims && ok; ++d) {
                level[d] = PyList_New(static_cast<Py_ssize_t>(extents[d]));
                ok = level[d] != nullptr;
                if (ok) PyList_SET_ITEM(level[d - 1], static_cast<Py_ssize_t>(position[d - 1]), level[d]);
            }
            if (!ok) break;
            size_t base = 0;
            for (int d = 0; d < dims - 1; ++d) base += position[d] * stride[d];
            for (size_t i = 0; i < extents[dims - 1]; ++i) {
                PyObject *item = PyList_GET_ITEM(flat, static_cast<Py_ssize_t>(base + i * stride[dims - 1]));
                PyList_SET_ITEM(level[dims - 1], static_cast<Py_ssize_t>(i), Py_NewRef(item));
            }
            int d = dims - 2;
            while (d >= 0 && ++position[d] == extents[d]) position[d--] = 0;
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

} // namespace

mox_decode_status_t mox_decode_one(const uint8_t *data, size_t size, size_t base, bool tolerate_end,
                                   const mox_decode_options_t &options, PyObject **value, size_t *consumed) {
    *value = nullptr;
    *consumed = 0;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) {
        PyErr_NoMemory();
        return MOX_DECODE_FAILED;
    }
    // The objects built make no cycles: collections while building them
    // would only walk them again and again.
    const int collecting = PyGC_Disable();
    PyObject *loaded;
    {
        loader_t loader(reader, data, size, base, options);
        loaded = loader.load();
        if (!loaded && PyErr_Occurred() && moxr_get_problem(reader).kind == MOX_PROBLEM_NONE) loader.drain();
    }
    if (collecting) PyGC_Enable();
    const mox_problem_t problem = moxr_get_problem(reader);
    *consumed = moxr_close_context(reader);
    if (problem.kind == MOX_PROBLEM_NONE) {
        *value = loaded;
        return loaded ? MOX_DECODED : MOX_DECODE_FAILED;
    }
    // Damage found in the value outweighs what building it raised.
    Py_XDECREF(loaded);
    PyErr_Clear();
    if (tolerate_end && problem.kind == MOX_PROBLEM_NO_VALUE) return MOX_DECODE_NO_VALUE;
    if (tolerate_end && problem.kind == MOX_PROBLEM_TRUNCATED) return MOX_DECODE_TRUNCATED;
    if (problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) PyErr_NoMemory();
    else raise_decoder(problem_phrase(problem.kind), base + problem.offset);
    return MOX_DECODE_FAILED;
}

mox_stream_status_t mox_decode_next(moxr_context_t *reader, const moxr_event_t *first, const size_t *streamed,
                                    const mox_decode_options_t &options, PyObject **value) {
    *value = nullptr;
    const int collecting = PyGC_Disable();
    PyObject *loaded;
    bool closed;
    {
        loader_t loader(reader, streamed, options);
        loaded = loader.load(first);
        closed = loader.closed_;
        if (!loaded && !closed && PyErr_Occurred() && moxr_get_problem(reader).kind == MOX_PROBLEM_NONE)
            loader.drain();
    }
    if (collecting) PyGC_Enable();
    if (closed) return MOX_STREAM_CLOSED;
    const mox_problem_t problem = moxr_get_problem(reader);
    if (problem.kind == MOX_PROBLEM_NONE) {
        *value = loaded;
        return loaded ? MOX_STREAM_VALUE : MOX_STREAM_FAILED;
    }
    Py_XDECREF(loaded);
    if (problem.kind == MOX_PROBLEM_NO_VALUE && !first) {
        if (PyErr_Occurred()) return MOX_STREAM_FAILED;
        return MOX_STREAM_END;
    }
    PyErr_Clear();
    mox_raise_problem(problem);
    return MOX_STREAM_FAILED;
}

void mox_raise_problem(const mox_problem_t &problem) {
    if (problem.kind == MOX_PROBLEM_OUT_OF_MEMORY) PyErr_NoMemory();
    else raise_decoder(problem_phrase(problem.kind), problem.offset);
}
