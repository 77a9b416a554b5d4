// fromjson's core. The document is parsed whole into simdjson's DOM, which
// can be walked twice: once over a container's elements to choose its
// header (element type and count need every element seen first), once to
// write them. Only a document the DOM refuses takes the slow path below.
#include "json_to_ubjson.h"
#include "json_slow_path.h"
#include "mox_element_choice.h"

#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <new>
#include <vector>

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// uint64 values beyond int64 have no integer type in the format.
struct number_text {
    char digits[24];
    size_t length;
};

number_text decimal(uint64_t value) {
    number_text text;
    text.length = static_cast<size_t>(std::to_chars(text.digits, text.digits + sizeof text.digits, value).ptr - text.digits);
    return text;
}

// The type a value takes where it carries its own marker.
MOX_TYPE own_type(element value) {
    switch (value.type()) {
    case element_type::ARRAY: return MOX_ARRAY;
    case element_type::OBJECT: return MOX_OBJECT;
    case element_type::INT64: return moxw_min_integer_type(value.get_int64().value_unsafe());
    case element_type::UINT64: return MOX_HIGH_PRECISION;
    case element_type::DOUBLE: return fits_float32(value.get_double().value_unsafe()) ? MOX_FLOAT32 : MOX_FLOAT64;
    case element_type::STRING: return MOX_STRING;
    case element_type::BOOL: return value.get_bool().value_unsafe() ? MOX_BOOL_TRUE : MOX_BOOL_FALSE;
    case element_type::NULL_VALUE: return MOX_NULL;
    }
    return MOX_NULL;
}

// The elements' types as recompact surveys them, and their number.
struct element_survey {
    mox_element_survey_t types;
    size_t count = 0;

    void add(element value) {
        count++;
        switch (value.type()) {
        case element_type::INT64: return types.add_integer(value.get_int64().value_unsafe());
        case element_type::STRING: {
            const std::string_view text = value.get_string().value_unsafe();
            return types.add_text(MOX_STRING, text.data(), text.size());
        }
        default: return types.add(own_type(value));
        }
    }
};

MOX_TYPE common_type(const element_survey &survey) { return mox_common_element_type(survey.types); }

// A container of the DOM walked without recursion: its members in order,
// each with its key in an object. The walks keep one for each container
// open around the value they stand at, on a stack of their own.
class dom_members {
public:
    [[gnu::always_inline]] explicit dom_members(element container) : is_object_(container.is_object()) {
        // The iterators carry what they walk: the views they came from may go.
        if (is_object_) {
            const simdjson::dom::object object = container.get_object().value_unsafe();
            field_ = object.begin();
            fields_end_ = object.end();
        } else {
            const simdjson::dom::array array = container.get_array().value_unsafe();
            item_ = array.begin();
            items_end_ = array.end();
        }
    }
    bool is_object() const { return is_object_; }

    // The next member into *value (and its key); false after the last.
    [[gnu::always_inline]] bool next(element *value, std::string_view *key) {
        if (is_object_) {
            if (field_ == fields_end_) return false;
            *key = field_.key();
            *value = field_.value();
            ++field_;
            return true;
        }
        if (item_ == items_end_) return false;
        *value = *item_;
        ++item_;
        return true;
    }

private:
    bool is_object_;
    simdjson::dom::object::iterator field_, fields_end_;
    simdjson::dom::array::iterator item_, items_end_;
};

bool is_container(element value) { return value.is_array() || value.is_object(); }

// A container's header: its element type (MOX_MIXED: none), whether it
// carries a count, and the count. The parser's own size of a container
// stops at 0xFFFFFF, so the elements are counted here.
struct container_header {
    MOX_TYPE type;
    bool counted;
    size_t count;
};

// ------------------------------------------------------------ smallest form

size_t integer_width(MOX_TYPE type) {
    switch (type) {
    case MOX_INT16: return 2;
    case MOX_INT32: return 4;
    case MOX_INT64: return 8;
    default: return 1;
    }
}

// A length or count: its marker and its smallest integer.
size_t size_bytes(size_t size) { return 1 + integer_width(moxw_min_integer_type(static_cast<int64_t>(size))); }

size_t text_bytes(size_t length) { return size_bytes(length) + length; }

// Chooses each container's header bottom-up, from the bytes each form
// takes, and keeps the choices in the order the writer meets containers.
class smallest_planner {
public:
    explicit smallest_planner(std::vector<container_header> *headers) : headers_(headers) {}

    // Bytes of value with its marker.
    size_t bytes(element root) {
        if (!is_container(root)) return 1 + payload_bytes(root, own_type(root));
        std::vector<open_container> open;
        enter(root, &open);
        for (;;) {
            open_container &innermost = open.back();
            element value;
            std::string_view key;
            if (innermost.members.next(&value, &key)) {
                if (innermost.members.is_object()) innermost.keys += text_bytes(key.size());
                innermost.survey.add(value);
                if (is_container(value)) enter(value, &open); // innermost is stale from here
                else innermost.marked += 1 + payload_bytes(value, own_type(value));
                continue;
            }
            const size_t finished = container_bytes(innermost);
            open.pop_back();
            if (open.empty()) return finished;
            open.back().marked += finished;
            open.back().children += finished;
        }
    }

private:
    std::vector<container_header> *headers_;

    // A container whose members are being added up.
    struct open_container {
        element container;
        dom_members members;
        size_t slot; // its header's place among the headers
        element_survey survey;
        size_t keys = 0, marked = 0, children = 0; // children: nested containers' bytes
    };

    void enter(element container, std::vector<open_container> *open) {
        const size_t slot = headers_->size();
        headers_->push_back({MOX_MIXED, false, 0});
        open->push_back({container, dom_members(container), slot, {}});
    }

    // Bytes of a scalar without its marker, written as type.
    static size_t payload_bytes(element value, MOX_TYPE type) {
        switch (type) {
        case MOX_NULL:
        case MOX_BOOL_TRUE:
        case MOX_BOOL_FALSE: return 0;
        case MOX_CHAR: return 1;
        case MOX_STRING: return text_bytes(value.get_string().value_unsafe().size());
        case MOX_HIGH_PRECISION: return text_bytes(decimal(value.get_uint64().value_unsafe()).length);
        case MOX_FLOAT32: return 4;
        case MOX_FLOAT64: return 8;
        default: return integer_width(type);
        }
    }

    // Bytes of a container whose members are all added up, in the smaller
    // form, which becomes its header.
    size_t container_bytes(const open_container &done) {
        const size_t plain = 2 + done.keys + done.marked;
        const MOX_TYPE type = common_type(done.survey);
        if (type == MOX_MIXED) return plain;
        // Typed: nested containers lose their marker, scalars all of it but
        // their payload as the common type.
        size_t payloads = 0;
        if (type == MOX_ARRAY || type == MOX_OBJECT) {
            payloads = done.children - done.survey.count;
        } else {
            dom_members members(done.container);
            element value;
            std::string_view key;
            while (members.next(&value, &key)) payloads += payload_bytes(value, type);
        }
        const size_t typed = 3 + size_bytes(done.survey.count) + done.keys + payloads;
        if (typed >= plain) return plain;
        (*headers_)[done.slot] = {type, true, done.survey.count};
        return typed;
    }
};

// ------------------------------------------------------------------ writer

class ubjson_writer {
public:
    ubjson_writer(moxw_context_t *writer, ubjson_form form, const std::vector<container_header> &planned)
        : writer_(writer), form_(form), planned_(planned) {}

    void write(element root) {
        if (!is_container(root)) return write_scalar(root, MOX_MIXED);
        std::vector<open_container> open;
        enter(root, &open);
        while (!open.empty()) {
            open_container &innermost = open.back();
            element value;
            std::string_view key;
            if (!innermost.members.next(&value, &key)) {
                moxw_end(writer_);
                open.pop_back();
                continue;
            }
            if (innermost.members.is_object()) moxw_write_key_length(writer_, key.data(), key.size());
            if (is_container(value)) enter(value, &open);
            else write_scalar(value, innermost.declared);
        }
    }

private:
    moxw_context_t *writer_;
    ubjson_form form_;
    const std::vector<container_header> &planned_;
    size_t next_plan_ = 0;

    // A container whose members are being written, and their declared type
    // (MOX_MIXED for none).
    struct open_container {
        dom_members members;
        MOX_TYPE declared;
    };

    container_header header_of(dom_members members) {
        if (form_ == ubjson_form::smallest) return planned_[next_plan_++];
        if (form_ == ubjson_form::plain) return {MOX_MIXED, false, 0};
        element_survey survey;
        element value;
        std::string_view key;
        while (members.next(&value, &key)) survey.add(value);
        return {common_type(survey), survey.count > 0, survey.count};
    }

    // An empty container is "[]" or "{}" in every form.
    void enter(element container, std::vector<open_container> *open) {
        const dom_members members(container);
        const container_header header = header_of(members);
        const size_t size = header.counted ? header.count : 0;
        const MOX_TYPE declared = size ? header.type : MOX_MIXED;
        if (members.is_object()) moxw_begin_object(writer_, declared, size);
        else moxw_begin_array(writer_, declared, size);
        open->push_back({members, header.type});
    }

    // declared: the enclosing container's element type, MOX_MIXED for none.
    [[gnu::always_inline]] void write_scalar(element value, MOX_TYPE declared) {
        switch (value.type()) {
        case element_type::ARRAY:
        case element_type::OBJECT: return; // entered, never written here
        case element_type::INT64: return moxw_write_integer(writer_, value.get_int64().value_unsafe());
        case element_type::UINT64: {
            const number_text text = decimal(value.get_uint64().value_unsafe());
            return moxw_write_high_precision_length(writer_, text.digits, text.length);
        }
        case element_type::DOUBLE: {
            const double number = value.get_double().value_unsafe();
            const bool narrow = declared == MOX_FLOAT32 || (declared == MOX_MIXED && fits_float32(number));
            return narrow ? moxw_write_float32(writer_, static_cast<float>(number)) : moxw_write_float64(writer_, number);
        }
        case element_type::STRING: {
            const std::string_view text = value.get_string().value_unsafe();
            if (declared == MOX_CHAR) return moxw_write_char(writer_, text[0]);
            return moxw_write_string_length(writer_, text.data(), text.size());
        }
        case element_type::BOOL: return moxw_write_bool(writer_, value.get_bool().value_unsafe());
        case element_type::NULL_VALUE: return moxw_write_null(writer_);
        }
    }
};

} // namespace

// --------------------------------------------------------------- converter

struct json_converter::state {
    simdjson::dom::parser parser;
    element root;
    json_problem problem;
    // A document with integers beyond 64 bits, in the plain form: the DOM
    // refuses them, so such documents come through the slow path.
    bool slow_route = false;
    std::string plain_ubjson;
};

// simdjson picks its implementation for the processor at first use, inside
// calls that may not throw: memory run out there would end the process.
// Picked as the program loads, before any conversion begins, it is not.
[[maybe_unused]] static const bool implementation_picked = !simdjson::get_active_implementation()->name().empty();

size_t json_padding() { return simdjson::SIMDJSON_PADDING; }

// Called where memory has run out: a short message fits the string's own
// room, so setting it allocates nothing.
bool ran_out_of_memory(json_problem *problem) {
    problem->message.assign(mox_problem_message(MOX_PROBLEM_OUT_OF_MEMORY));
    problem->located = false;
    problem->out_of_memory = true;
    return false;
}

json_converter::json_converter() : state_(std::make_unique<state>()) {}
json_converter::~json_converter() = default;

const json_problem &json_converter::problem() const { return state_->problem; }

namespace {

// simdjson counts depth its own way: a parser of depth n takes n nested
// containers only when the innermost is empty, n - 1 otherwise. At the
// reader's depth it accepts nothing the reader refuses; a document it
// refuses as too deep is parsed again one level deeper and its containers
// counted.
constexpr size_t reader_depth = MOXR_MAX_DEPTH;

// Whether containers nest below container more than levels deep, itself
// included.
bool nests_deeper(element container, size_t levels) {
    std::vector<dom_members> open;
    if (levels == 0) return true;
    open.emplace_back(container);
    while (!open.empty()) {
        element value;
        std::string_view key;
        if (!open.back().next(&value, &key)) {
            open.pop_back();
            continue;
        }
        if (!is_container(value)) continue;
        if (open.size() == levels) return true;
        open.emplace_back(value);
    }
    return false;
}

} // namespace

bool json_converter::parse(const char *text, size_t length) {
    state &state = *state_;
    try {
        state.plain_ubjson.clear();
        simdjson::dom::parser &parser = state.parser;
        simdjson::error_code error = simdjson::SUCCESS;
        if (parser.capacity() < length || parser.max_depth() != reader_depth) error = parser.allocate(length, reader_depth);
        if (!error) error = parser.parse(text, length, false).get(state.root);
        if (error == simdjson::DEPTH_ERROR) {
            error = parser.allocate(length, reader_depth + 1);
            if (!error) error = parser.parse(text, length, false).get(state.root);
            if (!error && nests_deeper(state.root, reader_depth)) error = simdjson::DEPTH_ERROR;
        }
        if (error == simdjson::MEMALLOC) return ran_out_of_memory(&state.problem);
        state.slow_route = error && parse_slowly(text, length, error, &state.plain_ubjson, &state.problem);
        return !error || state.slow_route;
    } catch (const std::bad_alloc &) {
        return ran_out_of_memory(&state.problem);
    }
}

bool json_converter::write(moxw_context_t *writer, ubjson_form form) {
    if (state_->slow_route) return rewrite_plain(writer, state_->plain_ubjson, form);
    try {
        std::vector<container_header> planned;
        if (form == ubjson_form::smallest) smallest_planner(&planned).bytes(state_->root);
        ubjson_writer(writer, form, planned).write(state_->root);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
