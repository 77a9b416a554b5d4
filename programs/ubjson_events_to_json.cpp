// tojson's streaming path. What the tree path decides from a whole value
// is decided here from the events as they come: a member goes out only
// with a value the tree would hold (so its key waits for that value), a
// text goes out piece by piece, a typed run chunk by chunk, and an n-d
// array once its last element shows whether they fill its dimensions.
#include "ubjson_events_to_json.h"
#include "held_bytes.h"
#include "held_ndarray.h"
#include "json_scalars.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

// A container of the events open around the next one.
struct open_container {
    enum kind_t : uint8_t { array, object, ndarray } kind;
    bool first; // nothing written in it yet
};

// Values the tree holds and writes: no no-ops, nothing of no type.
bool is_written(MOX_TYPE type) { return type < MOX_NUM_TYPES && type != MOX_MIXED && type != MOX_NOOP; }

class event_walker {
public:
    event_walker(const json_event_source &source, bool pretty, json_text *out)
        : source_(source), layout_(pretty), output_(out), out_(out) {}

    json_text_notes walk();

private:
    json_event_source source_;
    json_layout layout_;
    json_text *const output_;
    json_text *out_;                   // the output, or the n-d array being held
    json_text_notes notes_;            // the walk's
    json_text_notes *noting_ = &notes_; // where what a text changes is noted now
    size_t depth_ = 0;                 // JSON containers open around what is written next
    std::vector<open_container> open_;
    // The n-d arrays being held, innermost last, and what was written to
    // before each.
    struct holding {
        std::unique_ptr<held_ndarray> array;
        json_text *out;
        json_text_notes *noting;
        size_t depth;
    };
    std::vector<holding> held_;
    bool stopped_ = false;       // the output failed or memory ran out
    bool root_skipped_ = false;  // a root container of no-ops, read past at its beginning
    // A member's key, whole once key_whole_; written with its value.
    held_bytes key_;
    bool in_key_ = false, key_whole_ = false;
    // A text in pieces: left out (nothing written, or it stopped), or a
    // high-precision number whose pieces are held until they show whether
    // it is a JSON number (its prefix can still begin one while held).
    bool in_text_ = false, text_left_out_ = false, digits_held_ = false, string_open_ = false;
    MOX_TYPE text_type_ = MOX_STRING;
    json_string_writer string_;
    json_number_check digits_check_;
    held_bytes digits_;

    void take(const moxr_event_t &e);
    void stop() {
        if (out_ != output_) notes_.out_of_memory = true; // only memory fails an array held aside
        stopped_ = true;
    }
    void out_of_memory() {
        notes_.out_of_memory = true;
        stopped_ = true;
    }

    bool begin_element();
    void write_key();
    void scalar(const moxr_event_t &e);
    void text(const moxr_event_t &e);
    void begin_text(const moxr_event_t &e);
    void text_piece(const moxr_event_t &e);
    void end_text();
    void open_string() {
        string_.open(out_);
        string_open_ = true;
    }
    void key(const moxr_event_t &e);
    void begin(const moxr_event_t &e);
    void begin_ndarray(const moxr_event_t &e);
    // A container that is not written (a member without its key): read past.
    void leave_out_container() {
        if (!stopped_) source_.skip(source_.context);
    }
    void end();
    void end_ndarray();
    void numbers(const moxr_event_t &e);
    template <typename T> void numbers_as(const moxr_event_t &e);
    void empties(const moxr_event_t &e);

    bool in_ndarray() const { return !open_.empty() && open_.back().kind == open_container::ndarray; }
    bool value_over(const moxr_event_t &e) const {
        if (root_skipped_) return true;
        if (e.depth != 0) return false;
        return e.kind == MOXR_EVENT_END || e.kind == MOXR_EVENT_SCALAR || (e.kind == MOXR_EVENT_TEXT && !e.more);
    }
};

json_text_notes event_walker::walk() {
    moxr_event_t e;
    // No-ops before the value are padding, as for read_first_value.
    for (;;) {
        if (!source_.next(source_.context, &e)) {
            output_->pass_on();
            return notes_;
        }
        const bool padding = e.kind == MOXR_EVENT_SCALAR && e.type == MOX_NOOP;
        if (!padding || source_.problem(source_.context).kind != MOX_PROBLEM_NONE) break;
    }
    const bool written = e.kind != MOXR_EVENT_SCALAR || is_written(e.type);
    for (;;) {
        if (!stopped_) {
            try {
                take(e);
            } catch (const std::bad_alloc &) {
                out_of_memory();
            }
        }
        if (value_over(e) || !source_.next(source_.context, &e)) break;
    }
    if (written) output_->append('\n'); // a text file's last line ends with a line break
    output_->pass_on();
    return notes_;
}

void event_walker::take(const moxr_event_t &e) {
    switch (e.kind) {
    case MOXR_EVENT_SCALAR: return scalar(e);
    case MOXR_EVENT_TEXT: return text(e);
    case MOXR_EVENT_KEY: return key(e);
    case MOXR_EVENT_BEGIN_ARRAY:
    case MOXR_EVENT_BEGIN_OBJECT: return begin(e);
    case MOXR_EVENT_END: return end();
    case MOXR_EVENT_NUMBERS: return numbers(e);
    case MOXR_EVENT_EMPTIES: return empties(e);
    default: return;
    }
}

// Before a value that is written: its separator, and in an object its key;
// in an n-d array held aside, a new element. False when nothing more is
// written: the output has failed (checked before each value, as the tree
// path checks before each step).
bool event_walker::begin_element() {
    if (open_.empty()) return true; // the root
    open_container &parent = open_.back();
    if (parent.kind == open_container::ndarray) {
        held_ndarray &array = *held_.back().array;
        out_ = array.begin_element();
        noting_ = array.notes();
        if (out_->failed()) stop();
        return !stopped_;
    }
    if (out_->failed()) {
        stop();
        return false;
    }
    if (parent.kind == open_container::object && !key_whole_) return false;
    layout_.separate(out_, &parent.first, depth_);
    if (parent.kind == open_container::object) write_key();
    return !stopped_;
}

void event_walker::write_key() {
    string_.open(out_);
    const bool replayed = key_.replay(
        [&](const char *bytes, size_t length, bool last) { string_.piece(out_, bytes, length, last, noting_); });
    string_.close(out_);
    layout_.colon(out_);
    key_.clear();
    key_whole_ = false;
    if (!replayed) out_of_memory();
}

void event_walker::scalar(const moxr_event_t &e) {
    if (!is_written(e.type)) {
        key_whole_ = false; // its member is left out
        return;
    }
    if (!begin_element()) return;
    switch (e.type) {
    case MOX_NULL: return out_->append("null");
    case MOX_BOOL_TRUE: return out_->append("true");
    case MOX_BOOL_FALSE: return out_->append("false");
    case MOX_FLOAT32:
    case MOX_FLOAT64: return write_json_floating(out_, e.value.float_value, noting_);
    default: return write_json_integer(out_, e.value.int_value);
    }
}

void event_walker::text(const moxr_event_t &e) {
    if (!in_text_) begin_text(e);
    if (!text_left_out_) text_piece(e);
    if (e.more) return;
    if (!text_left_out_) end_text();
    in_text_ = false;
}

void event_walker::begin_text(const moxr_event_t &e) {
    in_text_ = true;
    text_type_ = e.type;
    text_left_out_ = !begin_element();
    digits_held_ = false;
    if (text_left_out_) return;
    if (e.type != MOX_HIGH_PRECISION) return open_string();
    if (!e.more) return; // whole: decided at once
    digits_held_ = true;
    digits_check_ = json_number_check();
    digits_.clear();
}

void event_walker::text_piece(const moxr_event_t &e) {
    const char *bytes = static_cast<const char *>(e.data);
    if (!digits_held_ && !string_open_) return write_json_high_precision(out_, bytes, e.count, noting_); // whole
    if (digits_held_) {
        digits_check_.feed(bytes, e.count);
        if (!digits_check_.failed()) {
            if (!digits_.append(bytes, e.count)) out_of_memory();
            return;
        }
        // No JSON number: a string from its first byte on.
        digits_held_ = false;
        noting_->bad_number = true;
        open_string();
        if (!digits_.replay([&](const char *held, size_t length, bool) {
                string_.piece(out_, held, length, false, noting_);
            }))
            out_of_memory();
    }
    string_.piece(out_, bytes, e.count, !e.more, noting_);
}

void event_walker::end_text() {
    if (!digits_held_) {
        if (string_open_) string_.close(out_);
        string_open_ = false;
        return;
    }
    bool replayed;
    if (digits_check_.complete()) {
        replayed = digits_.replay([&](const char *held, size_t length, bool) { out_->append(held, length); });
    } else {
        noting_->bad_number = true;
        string_.open(out_);
        replayed = digits_.replay(
            [&](const char *held, size_t length, bool last) { string_.piece(out_, held, length, last, noting_); });
        string_.close(out_);
    }
    if (!replayed) out_of_memory();
}

void event_walker::key(const moxr_event_t &e) {
    if (!in_key_) {
        in_key_ = true;
        key_.clear();
    }
    if (!key_.append(static_cast<const char *>(e.data), e.count)) return out_of_memory();
    if (e.more) return;
    in_key_ = false;
    key_whole_ = true;
}

void event_walker::begin(const moxr_event_t &e) {
    const bool is_object = e.kind == MOXR_EVENT_BEGIN_OBJECT;
    if (e.type == MOX_NOOP) {
        // Elements of no-ops are left out: [] or {}, and its events are
        // read past.
        if (begin_element()) out_->append(is_object ? "{}" : "[]");
        if (e.depth == 0) root_skipped_ = true;
        return source_.skip(source_.context);
    }
    if (!is_object && e.num_dims >= 2 && e.dims && e.count > 0) return begin_ndarray(e);
    if (!begin_element()) return leave_out_container();
    out_->append(is_object ? '{' : '[');
    open_.push_back({is_object ? open_container::object : open_container::array, true});
    ++depth_;
}

// Its separator (and key) go out now; the array itself at its end.
void event_walker::begin_ndarray(const moxr_event_t &e) {
    if (!begin_element()) return leave_out_container();
    held_.push_back({std::make_unique<held_ndarray>(e.type, e.dims, e.num_dims), out_, noting_, depth_});
    open_.push_back({open_container::ndarray, true});
    depth_ = 0;
}

void event_walker::end() {
    key_whole_ = false; // a key whose value never came
    if (open_.empty()) return;
    if (in_ndarray()) return end_ndarray();
    const open_container closing = open_.back();
    open_.pop_back();
    --depth_;
    layout_.close(out_, closing.kind == open_container::object ? '}' : ']', closing.first, depth_);
}

void event_walker::end_ndarray() {
    holding held = std::move(held_.back());
    held_.pop_back();
    open_.pop_back();
    const bool kept = held.array->end_elements();
    out_ = held.out;
    noting_ = held.noting;
    depth_ = held.depth;
    if (!kept) return out_of_memory();
    if (!held.array->write(out_, layout_, depth_, noting_)) stop();
}

void event_walker::numbers(const moxr_event_t &e) {
    if (in_ndarray()) return held_.back().array->add_numbers(e.data, e.count);
    switch (e.type) {
    case MOX_INT8: return numbers_as<int8_t>(e);
    case MOX_UINT8: return numbers_as<uint8_t>(e);
    case MOX_INT16: return numbers_as<int16_t>(e);
    case MOX_INT32: return numbers_as<int32_t>(e);
    case MOX_INT64: return numbers_as<int64_t>(e);
    case MOX_FLOAT32: return numbers_as<float>(e);
    case MOX_FLOAT64: return numbers_as<double>(e);
    default: return;
    }
}

template <typename T> void event_walker::numbers_as(const moxr_event_t &e) {
    const char *data = static_cast<const char *>(e.data);
    bool *first = &open_.back().first;
    for (size_t i = 0; i < e.count; ++i) {
        if (out_->failed()) return stop();
        layout_.separate(out_, first, depth_);
        T number;
        std::memcpy(&number, data + i * sizeof number, sizeof number);
        if constexpr (std::is_floating_point_v<T>) write_json_floating(out_, number, noting_);
        else write_json_integer(out_, number);
    }
}

void event_walker::empties(const moxr_event_t &e) {
    if (in_ndarray()) return held_.back().array->add_empties(e.count);
    const char *literal = e.type == MOX_NULL ? "null" : e.type == MOX_BOOL_TRUE ? "true" : "false";
    const size_t length = std::strlen(literal);
    bool *first = &open_.back().first;
    for (size_t i = 0; i < e.count; ++i) {
        if (out_->failed()) return stop();
        layout_.separate(out_, first, depth_);
        out_->append(literal, length);
    }
}

} // namespace

json_text_notes write_json_events(const json_event_source &source, bool pretty, json_text *out) {
    event_walker walker(source, pretty, out);
    return walker.walk();
}

json_text_notes write_json_events(moxr_context_t *reader, bool pretty, json_text *out) {
    const json_event_source cursor = {
        reader,
        [](void *context, moxr_event_t *event) { return moxr_next_event(static_cast<moxr_context_t *>(context), event); },
        [](void *context) { moxr_skip(static_cast<moxr_context_t *>(context)); },
        [](void *context) { return moxr_get_problem(static_cast<moxr_context_t *>(context)); },
    };
    return write_json_events(cursor, pretty, out);
}
