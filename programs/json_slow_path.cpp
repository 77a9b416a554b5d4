// The slow route: simdjson's on-demand parser over the text, one value at a
// time, which tells where it stopped and hands out a number's own text.
#include "json_slow_path.h"
#include "mox_json_number.h"
#include "utf8.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

std::string_view trimmed_token(ondemand::value &value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    return token;
}

// The walk keeps its open containers in a stack of its own, not the call
// stack: each with its iterator, its end, and whether the element under the
// iterator was begun (the iterator moves past an element only once the
// element is done, a nested container included).
struct open_container {
    bool is_object;
    ondemand::array_iterator element, elements_end;
    ondemand::object_iterator member, members_end;
    bool begun;
};

class plain_walker {
public:
    // Room for the deepest document the parser lets through, taken at once.
    explicit plain_walker(moxw_context_t *writer) : writer_(writer) { stack_.reserve(MOXR_MAX_DEPTH + 2); }
    bool met_number_beyond_dom = false; // an integer beyond 64 bits, a number beyond a double

    error_code walk(ondemand::value root) {
        stack_.clear();
        SIMDJSON_TRY(begin(root));
        while (!stack_.empty()) {
            open_container &top = stack_.back();
            if (top.begun) {
                if (top.is_object) ++top.member;
                else ++top.element;
                top.begun = false;
            }
            const bool done = top.is_object ? !(top.member != top.members_end) : !(top.element != top.elements_end);
            if (done) {
                moxw_end(writer_);
                stack_.pop_back();
                continue;
            }
            top.begun = true;
            ondemand::value child;
            if (top.is_object) {
                ondemand::field field;
                SIMDJSON_TRY((*top.member).get(field));
                std::string_view key;
                SIMDJSON_TRY(field.unescaped_key().get(key));
                moxw_write_key_length(writer_, key.data(), key.size());
                child = field.value();
            } else {
                SIMDJSON_TRY((*top.element).get(child));
            }
            SIMDJSON_TRY(begin(child)); // may push: top is not used after it
        }
        return simdjson::SUCCESS;
    }

private:
    moxw_context_t *writer_;
    std::vector<open_container> stack_;

    // A scalar is written whole; a container is begun and pushed.
    error_code begin(ondemand::value value) {
        ondemand::json_type type;
        SIMDJSON_TRY(value.type().get(type));
        switch (type) {
        case ondemand::json_type::array: return begin_array(value);
        case ondemand::json_type::object: return begin_object(value);
        case ondemand::json_type::number: return walk_number(value);
        case ondemand::json_type::string: {
            std::string_view text;
            SIMDJSON_TRY(value.get_string().get(text));
            moxw_write_string_length(writer_, text.data(), text.size());
            return simdjson::SUCCESS;
        }
        case ondemand::json_type::boolean: {
            bool truth;
            SIMDJSON_TRY(value.get_bool().get(truth));
            moxw_write_bool(writer_, truth);
            return simdjson::SUCCESS;
        }
        case ondemand::json_type::null: {
            bool is_null;
            SIMDJSON_TRY(value.is_null().get(is_null));
            if (!is_null) return simdjson::TAPE_ERROR;
            moxw_write_null(writer_);
            return simdjson::SUCCESS;
        }
        }
        return simdjson::TAPE_ERROR;
    }

    error_code begin_array(ondemand::value value) {
        ondemand::array array;
        SIMDJSON_TRY(value.get_array().get(array));
        open_container container{};
        SIMDJSON_TRY(array.begin().get(container.element));
        SIMDJSON_TRY(array.end().get(container.elements_end));
        if (stack_.size() == stack_.capacity()) return simdjson::DEPTH_ERROR;
        stack_.push_back(container);
        moxw_begin_array(writer_, MOX_MIXED, 0);
        return simdjson::SUCCESS;
    }

    error_code begin_object(ondemand::value value) {
        ondemand::object object;
        SIMDJSON_TRY(value.get_object().get(object));
        open_container container{};
        container.is_object = true;
        SIMDJSON_TRY(object.begin().get(container.member));
        SIMDJSON_TRY(object.end().get(container.members_end));
        if (stack_.size() == stack_.capacity()) return simdjson::DEPTH_ERROR;
        stack_.push_back(container);
        moxw_begin_object(writer_, MOX_MIXED, 0);
        return simdjson::SUCCESS;
    }

    // Integers beyond int64 and numbers beyond a double's range go out as
    // high-precision numbers with the exact text of the input.
    error_code walk_number(ondemand::value value) {
        ondemand::number_type type;
        SIMDJSON_TRY(value.get_number_type().get(type));
        double number;
        if (type == ondemand::number_type::floating_point_number && !value.get_double().get(number)) {
            if (fits_float32(number)) moxw_write_float32(writer_, static_cast<float>(number));
            else moxw_write_float64(writer_, number);
            return simdjson::SUCCESS;
        }
        int64_t integer;
        if (type == ondemand::number_type::signed_integer && !value.get_int64().get(integer)) {
            moxw_write_integer(writer_, integer);
            return simdjson::SUCCESS;
        }
        const std::string_view text = trimmed_token(value);
        if (!mox_text_is_json_number(text.data(), text.size())) return simdjson::NUMBER_ERROR;
        uint64_t unsigned_integer;
        const bool is_uint64 = type == ondemand::number_type::unsigned_integer && !value.get_uint64().get(unsigned_integer);
        if (!is_uint64) met_number_beyond_dom = true; // the DOM takes uint64 beyond int64
        moxw_write_high_precision_length(writer_, text.data(), text.size());
        return simdjson::SUCCESS;
    }
};

// The plain form grows in a string; memory that runs out there fails the
// writer's sink instead of unwinding through it.
size_t append_bytes(const void *data, size_t size, size_t count, void *userdata) {
    try {
        static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size * count);
        return count;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

void locate(json_problem *problem, const char *text, size_t offset) {
    problem->located = true;
    problem->offset = offset;
    problem->line = 1;
    const char *line_start = text;
    for (const char *p = text; p < text + offset; ++p)
        if (*p == '\n') {
            problem->line++;
            line_start = p + 1;
        }
    problem->column = static_cast<size_t>(text + offset - line_start) + 1;
}

bool is_escape_letter(unsigned char byte) { return byte && std::strchr("\"\\/bfnrtu", byte); }

// Problems simdjson meets before it walks any value, or names only at the
// string that holds them, found by a scan of the bytes: the first byte of
// invalid UTF-8, a control character or an unknown escape inside a string,
// the opener one level too deep, or a string still open at the end. The
// first is set in *problem. Each is patched in text, where it keeps its
// place (a byte replaced, a quote added after the end, within the padding),
// so that a walk over the patched text finds the faults of the grammar; a
// text nested too deeply ends, for that walk, before the opener. Returns
// the patched text's length, or 0 when the scan found nothing.
size_t scan_and_patch(char *text, size_t length, json_problem *problem) {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(text);
    bool in_string = false, found = false;
    size_t string_start = 0, depth = 0, walkable = length;
    auto fault = [&](const char *message, size_t offset) {
        if (found) return;
        found = true;
        problem->message = message;
        locate(problem, text, offset);
    };
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (in_string && byte == '\\') {
            if (i + 1 == length || is_escape_letter(bytes[i + 1])) ++i;
            else fault("invalid escape in a string", i), bytes[i] = ' ';
        } else if (byte >= 0x80) {
            const size_t sequence = utf8_sequence_length(bytes + i, length - i);
            if (sequence) i += sequence - 1;
            else fault("invalid UTF-8", i), bytes[i] = 'x';
        } else if (in_string) {
            if (byte == '"') in_string = false;
            else if (byte < 0x20) fault("control character not escaped in a string", i), bytes[i] = ' ';
        } else if (byte == '"') {
            in_string = true;
            string_start = i;
        } else if (byte == '[' || byte == '{') {
            if (++depth > MOXR_MAX_DEPTH && walkable == length) {
                fault(("nesting deeper than " + std::to_string(MOXR_MAX_DEPTH) + " levels").c_str(), i);
                walkable = i;
            }
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    if (!in_string || walkable < length) return found ? walkable : 0;
    fault("string not closed", string_start);
    text[length] = '"';
    return length + 1;
}

bool is_json_space(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// Where and why a walk over the text stopped.
struct walk_outcome {
    error_code error = simdjson::SUCCESS;
    const char *message = nullptr;
    size_t offset = 0; // in the text
    bool located = false;
};

// Walks length bytes of text value by value through walker, the text put
// inside brackets: a document that is a bare scalar then walks like any
// other, content after the document shows as a second element, and a stray
// closer as bytes left once the brackets close.
walk_outcome walk_text(const char *text, size_t length, plain_walker *walker) {
    walk_outcome outcome;
    simdjson::padded_string wrapped(length + 2);
    if (!wrapped.data()) {
        outcome.error = simdjson::MEMALLOC;
        return outcome;
    }
    wrapped.data()[0] = '[';
    std::memcpy(wrapped.data() + 1, text, length);
    wrapped.data()[length + 1] = ']';

    // One level more than the reader takes, for the brackets.
    ondemand::parser parser;
    ondemand::document document;
    ondemand::array outer;
    error_code error = parser.allocate(wrapped.size(), MOXR_MAX_DEPTH + 1);
    if (!error) error = parser.iterate(wrapped).get(document);
    if (!error) error = document.get_array().get(outer);
    if (error) {
        outcome.error = error; // not located: the scan finds what stops the iteration
        outcome.message = simdjson::error_message(error);
        return outcome;
    }
    size_t values = 0;
    for (auto element : outer) {
        ondemand::value value;
        error = std::move(element).get(value);
        if (!error && ++values > 1) error = simdjson::TRAILING_CONTENT;
        if (!error) error = walker->walk(value);
        if (error) break;
    }
    if (!error && values == 0) error = simdjson::EMPTY;
    const char *where = nullptr;
    const bool stopped_inside = !document.current_location().get(where);
    if (!error && stopped_inside) {
        // The brackets closed before the end: the closer that did it is the
        // text's, after a whole document.
        const char *closer = where;
        while (closer > wrapped.data() && is_json_space(closer[-1])) --closer;
        outcome.error = simdjson::TRAILING_CONTENT;
        outcome.message = closer[-1] == ']' ? "']' after the document closes nothing" : "'}' after the document closes nothing";
        outcome.offset = static_cast<size_t>(closer - 1 - wrapped.data()) - 1;
        outcome.located = true;
        return outcome;
    }
    if (!error) return outcome;
    outcome.error = error;
    outcome.message = simdjson::error_message(error);
    outcome.located = true;
    if (!stopped_inside) {
        outcome.offset = length; // stopped at the end of the text
    } else {
        const size_t offset = static_cast<size_t>(where - wrapped.data());
        outcome.offset = offset == 0 ? 0 : std::min(offset - 1, length);
    }
    return outcome;
}

void take_outcome(json_problem *problem, const walk_outcome &outcome, const char *text) {
    problem->message = outcome.message;
    locate(problem, text, outcome.offset);
}

// A fault the scan found may follow one of the grammar: the patched text
// is walked, and a fault it meets before the scan's comes first.
void take_earlier_fault(const char *patched, size_t length, json_problem *problem) {
    plain_walker counting(nullptr);
    const walk_outcome outcome = walk_text(patched, length, &counting);
    if (outcome.error == simdjson::MEMALLOC) {
        ran_out_of_memory(problem);
        return;
    }
    if (outcome.located && outcome.offset < problem->offset) take_outcome(problem, outcome, patched);
}

} // namespace

bool parse_slowly(const char *text, size_t length, error_code dom_error, std::string *plain_ubjson,
                  json_problem *problem) {
    *problem = json_problem{};
    plain_ubjson->clear();
    {
        std::vector<char> patched(text, text + length + simdjson::SIMDJSON_PADDING);
        if (const size_t patched_length = scan_and_patch(patched.data(), length, problem)) {
            take_earlier_fault(patched.data(), patched_length, problem);
            return false;
        }
    }
    moxw_context_t *writer = moxw_open_callback(plain_ubjson, append_bytes, nullptr, nullptr);
    if (!writer) return ran_out_of_memory(problem);
    plain_walker walker(writer);
    const walk_outcome outcome = walk_text(text, length, &walker);
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    // A walk that stopped leaves containers open; one that did not fails
    // its writer only when memory runs out (the sink is a string).
    const bool writer_failed = !outcome.error && closed.problem.kind != MOX_PROBLEM_NONE;
    if (outcome.error == simdjson::MEMALLOC || writer_failed) {
        plain_ubjson->clear();
        return ran_out_of_memory(problem);
    }
    if (outcome.error || !walker.met_number_beyond_dom) {
        plain_ubjson->clear();
        if (outcome.error) take_outcome(problem, outcome, text);
        else problem->message = simdjson::error_message(dom_error);
        return false;
    }
    return true;
}

// The bytes of the recompacted form, counted by a writer that keeps none;
// 0 when the counter cannot be had.
static size_t recompacted_size(const moxr_dynamic_t &value) {
    moxw_context_t *counter = moxw_open_memory(nullptr, nullptr);
    if (!counter) return 0;
    moxrw_write_dynamic(counter, value, 1);
    return moxw_close_context(counter);
}

bool rewrite_plain(moxw_context_t *writer, const std::string &plain_ubjson, ubjson_form form) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(plain_ubjson.data());
    moxr_context_t *reader = moxr_open_memory(bytes, bytes + plain_ubjson.size());
    if (!reader) return false;
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    // The bytes were written here whole: a problem now is memory run out.
    const bool read = moxr_get_problem(reader).kind == MOX_PROBLEM_NONE;
    if (read) {
        bool recompact = form == ubjson_form::recompacted;
        if (form == ubjson_form::smallest) {
            const size_t size = recompacted_size(value);
            recompact = size != 0 && size < plain_ubjson.size();
        }
        moxrw_write_dynamic(writer, value, recompact);
    }
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
    return read;
}
