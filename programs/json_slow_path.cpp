// The slow route: simdjson's on-demand parser over the text, one value at a
// time, which tells where it stopped and hands out a number's own text.
#include "json_slow_path.h"
#include "utf8.h"

#include <cstring>

namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: a number as JSON writes it.
bool is_json_number(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

std::string_view trimmed_token(ondemand::value &value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    return token;
}

class plain_walker {
public:
    explicit plain_walker(moxw_context_t *writer) : writer_(writer) {}
    bool met_number_beyond_dom = false; // an integer beyond 64 bits, a number beyond a double

    error_code walk(ondemand::value value) {
        ondemand::json_type type;
        SIMDJSON_TRY(value.type().get(type));
        switch (type) {
        case ondemand::json_type::array: return walk_array(value);
        case ondemand::json_type::object: return walk_object(value);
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

private:
    moxw_context_t *writer_;

    error_code walk_array(ondemand::value value) {
        ondemand::array array;
        SIMDJSON_TRY(value.get_array().get(array));
        moxw_begin_array(writer_, MOX_MIXED, 0);
        for (auto element : array) {
            ondemand::value child;
            SIMDJSON_TRY(std::move(element).get(child));
            SIMDJSON_TRY(walk(child));
        }
        moxw_end(writer_);
        return simdjson::SUCCESS;
    }

    error_code walk_object(ondemand::value value) {
        ondemand::object object;
        SIMDJSON_TRY(value.get_object().get(object));
        moxw_begin_object(writer_, MOX_MIXED, 0);
        for (auto member : object) {
            ondemand::field field;
            SIMDJSON_TRY(std::move(member).get(field));
            std::string_view key;
            SIMDJSON_TRY(field.unescaped_key().get(key));
            moxw_write_key_length(writer_, key.data(), key.size());
            SIMDJSON_TRY(walk(field.value()));
        }
        moxw_end(writer_);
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
        if (!is_json_number(text)) return simdjson::NUMBER_ERROR;
        uint64_t unsigned_integer;
        const bool is_uint64 = type == ondemand::number_type::unsigned_integer && !value.get_uint64().get(unsigned_integer);
        if (!is_uint64) met_number_beyond_dom = true; // the DOM takes uint64 beyond int64
        moxw_write_high_precision_length(writer_, text.data(), text.size());
        return simdjson::SUCCESS;
    }
};

size_t append_bytes(const void *data, size_t size, size_t count, void *userdata) {
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size * count);
    return count;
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

// Problems simdjson meets before it walks any value, found by a scan of
// the bytes: the first byte of invalid UTF-8, a control character inside a
// string, the opener one level too deep, or a string still open at the end.
bool locate_by_scan(json_problem *problem, const char *text, size_t length) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    bool in_string = false;
    size_t string_start = 0, depth = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (byte >= 0x80) {
            const size_t sequence = utf8_sequence_length(bytes + i, length - i);
            if (sequence == 0) {
                problem->message = "invalid UTF-8";
                locate(problem, text, i);
                return true;
            }
            i += sequence - 1;
        } else if (in_string) {
            if (byte == '\\') ++i;
            else if (byte == '"') in_string = false;
            else if (byte < 0x20) {
                problem->message = "control character not escaped in a string";
                locate(problem, text, i);
                return true;
            }
        } else if (byte == '"') {
            in_string = true;
            string_start = i;
        } else if (byte == '[' || byte == '{') {
            if (++depth > MOXR_MAX_DEPTH) {
                problem->message = "nesting deeper than " + std::to_string(MOXR_MAX_DEPTH) + " levels";
                locate(problem, text, i);
                return true;
            }
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    if (!in_string) return false;
    problem->message = "string not closed";
    locate(problem, text, string_start);
    return true;
}

// The text inside brackets: a document that is a bare scalar then walks
// like any other, and content after the document shows as a second element.
simdjson::padded_string bracketed(const char *text, size_t length) {
    simdjson::padded_string wrapped(length + 2);
    wrapped.data()[0] = '[';
    std::memcpy(wrapped.data() + 1, text, length);
    wrapped.data()[length + 1] = ']';
    return wrapped;
}

} // namespace

bool parse_slowly(const char *text, size_t length, error_code dom_error, std::string *plain_ubjson,
                  json_problem *problem) {
    *problem = json_problem{};
    if (locate_by_scan(problem, text, length)) return false;
    problem->message = simdjson::error_message(dom_error);

    const simdjson::padded_string wrapped = bracketed(text, length);
    // One level more than the reader takes, for the brackets.
    ondemand::parser parser;
    ondemand::document document;
    ondemand::array outer;
    error_code error = parser.allocate(wrapped.size(), MOXR_MAX_DEPTH + 1);
    if (!error) error = parser.iterate(wrapped).get(document);
    if (!error) error = document.get_array().get(outer);
    if (error) return false; // the scan above finds what stops the iteration

    moxw_context_t *writer = moxw_open_callback(plain_ubjson, append_bytes, nullptr, nullptr);
    plain_walker walker(writer);
    size_t values = 0;
    for (auto element : outer) {
        ondemand::value value;
        error = std::move(element).get(value);
        if (!error && ++values > 1) error = simdjson::TRAILING_CONTENT;
        if (!error) error = walker.walk(value);
        if (error) break;
    }
    if (!error && values == 0) error = simdjson::EMPTY;
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    if (!error && (!writer || closed.problem.kind != MOX_PROBLEM_NONE)) {
        problem->message = mox_problem_message(writer ? closed.problem.kind : MOX_PROBLEM_OUT_OF_MEMORY);
        plain_ubjson->clear();
        return false;
    }

    if (error) {
        problem->message = simdjson::error_message(error);
        const char *where = nullptr;
        if (!document.current_location().get(where)) {
            const size_t offset = static_cast<size_t>(where - wrapped.data());
            locate(problem, text, offset == 0 ? 0 : std::min(offset - 1, length));
        } else {
            locate(problem, text, length); // stopped at the end of the text
        }
    }
    if (!error && walker.met_number_beyond_dom) return true;
    plain_ubjson->clear();
    return false;
}

// The bytes of the recompacted form, counted by a writer that keeps none.
static size_t recompacted_size(const moxr_dynamic_t &value) {
    moxw_context_t *counter = moxw_open_memory(nullptr, nullptr);
    moxrw_write_dynamic(counter, value, 1);
    return moxw_close_context(counter);
}

void rewrite_plain(moxw_context_t *writer, const std::string &plain_ubjson, ubjson_form form) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(plain_ubjson.data());
    moxr_context_t *reader = moxr_open_memory(bytes, bytes + plain_ubjson.size());
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    bool recompact = form == ubjson_form::recompacted;
    if (form == ubjson_form::smallest) recompact = recompacted_size(value) < plain_ubjson.size();
    moxrw_write_dynamic(writer, value, recompact);
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
}
