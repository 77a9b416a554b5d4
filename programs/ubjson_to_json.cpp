// tojson's core. The tree's typed containers are walked through the slot
// layout mox.h documents: typed numbers straight from their block, other
// slots as value records.
#include "ubjson_to_json.h"
#include "utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

void json_text::pass_on(bool finishing) {
    enum { PIECE = 1 << 16 };
    if (!stream_ || (!finishing && text.size() < PIECE)) return;
    if (!write_failed && std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) write_failed = true;
    text.clear();
}

namespace {

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: the numbers JSON has.
bool is_json_number(const char *text, size_t length) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (i < length && text[i] == '-') ++i;
    if (i < length && text[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < length && text[i] == '.' && (++i, !digits())) return false;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == length;
}

// What each byte of a text needs: 0 none, 1 an escape, 2 a UTF-8 check.
struct byte_classes {
    uint8_t of[256];
    constexpr byte_classes() : of() {
        for (int b = 0; b < 0x20; ++b) of[b] = 1;
        of[static_cast<uint8_t>('"')] = of[static_cast<uint8_t>('\\')] = 1;
        for (int b = 0x80; b < 0x100; ++b) of[b] = 2;
    }
};
constexpr byte_classes text_bytes;

// Eight bytes at once: none below 0x20, none 0x80 or above, no quote and
// no backslash (a byte is below n when x - n borrows into its high bit).
bool eight_need_nothing(const unsigned char *bytes) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    uint64_t x;
    std::memcpy(&x, bytes, sizeof x);
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const uint64_t controls = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | controls | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) == 0;
}

class json_walker {
public:
    json_walker(bool pretty, json_text *out) : pretty_(pretty), out_(out), text_(out->text) {}
    json_text_notes notes;

    static bool holds_value(const moxr_dynamic_t &value) {
        switch (value.type) {
        case MOX_CHAR:
        case MOX_STRING:
        case MOX_HIGH_PRECISION: return value.text != nullptr;
        case MOX_MIXED:
        case MOX_NOOP: return false;
        default: return value.type < MOX_NUM_TYPES;
        }
    }

    void value(const moxr_dynamic_t &value) {
        switch (value.type) {
        case MOX_NULL: text_ += "null"; break;
        case MOX_BOOL_TRUE: text_ += "true"; break;
        case MOX_BOOL_FALSE: text_ += "false"; break;
        case MOX_CHAR:
        case MOX_STRING: string(value.text, moxr_text_length(value.text)); break;
        case MOX_HIGH_PRECISION: high_precision(value.text); break;
        case MOX_INT8:
        case MOX_UINT8:
        case MOX_INT16:
        case MOX_INT32:
        case MOX_INT64: integer(value.int_value); break;
        case MOX_FLOAT32:
        case MOX_FLOAT64: floating(value.float_value); break;
        case MOX_ARRAY: array(value.array); break;
        case MOX_OBJECT: object(value.object); break;
        default: break;
        }
    }

private:
    bool pretty_;
    json_text *out_;
    std::string &text_;
    size_t depth_ = 0;

    void integer(int64_t number) {
        char digits[24];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    }

    // The shortest form that reads back to the same double, with ".0"
    // added where it would read as an integer.
    void floating(double number) {
        if (!std::isfinite(number)) {
            notes.non_finite = true;
            text_ += "null";
            return;
        }
        char digits[32];
        char *end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        text_.append(digits, end);
        if (!std::memchr(digits, '.', static_cast<size_t>(end - digits)) &&
            !std::memchr(digits, 'e', static_cast<size_t>(end - digits)))
            text_ += ".0";
    }

    void high_precision(const char *digits) {
        const size_t length = moxr_text_length(digits);
        if (is_json_number(digits, length)) {
            text_.append(digits, length);
            return;
        }
        notes.bad_number = true;
        string(digits, length);
    }

    // Bytes that need nothing, valid UTF-8 included, go out in one piece up
    // to the next byte that needs an escape or a replacement.
    void string(const char *text, size_t length) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
        text_ += '"';
        size_t clean_from = 0, i = 0;
        while (i < length) {
            if (i + 8 <= length && eight_need_nothing(bytes + i)) {
                i += 8;
                continue;
            }
            const uint8_t needs = text_bytes.of[bytes[i]];
            if (needs == 0) {
                ++i;
                continue;
            }
            const size_t sequence = needs == 2 ? utf8_sequence_length(bytes + i, length - i) : 0;
            if (sequence) {
                i += sequence;
                continue;
            }
            text_.append(text + clean_from, i - clean_from);
            if (needs == 2) {
                notes.invalid_utf8 = true;
                text_ += "\xEF\xBF\xBD";
            } else {
                escape(bytes[i]);
            }
            clean_from = ++i;
        }
        text_.append(text + clean_from, length - clean_from);
        text_ += '"';
    }

    void escape(unsigned char byte) {
        static const char hex[] = "0123456789abcdef";
        switch (byte) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\n': text_ += "\\n"; break;
        case '\r': text_ += "\\r"; break;
        case '\t': text_ += "\\t"; break;
        case '\b': text_ += "\\b"; break;
        case '\f': text_ += "\\f"; break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
            text_.append(escaped, sizeof escaped);
        }
        }
    }

    void new_line() {
        if (!pretty_) return;
        text_ += '\n';
        text_.append(2 * depth_, ' ');
    }

    // Called before each element; first tells whether one came before.
    void separate(bool *first) {
        if (!*first) text_ += ',';
        *first = false;
        new_line();
    }

    void open(char opener) {
        text_ += opener;
        ++depth_;
    }

    void close(char closer, bool empty) {
        --depth_;
        if (!empty) new_line();
        text_ += closer;
        out_->pass_on();
    }

    // One slot of a typed container's block, as a record.
    static moxr_dynamic_t slot_value(MOX_TYPE type, const void *values, size_t index) {
        moxr_dynamic_t value;
        value.type = type;
        const uint8_t *slot = static_cast<const uint8_t *>(values) + index * moxr_local_type_size(type);
        switch (type) {
        case MOX_MIXED: std::memcpy(&value, slot, sizeof value); break;
        case MOX_CHAR:
        case MOX_STRING:
        case MOX_HIGH_PRECISION: std::memcpy(&value.text, slot, sizeof value.text); break;
        case MOX_INT8: value.int_value = static_cast<int8_t>(*slot); break;
        case MOX_UINT8: value.int_value = *slot; break;
        case MOX_INT16: value.int_value = load<int16_t>(slot); break;
        case MOX_INT32: value.int_value = load<int32_t>(slot); break;
        case MOX_INT64: value.int_value = load<int64_t>(slot); break;
        case MOX_FLOAT32: value.float_value = load<float>(slot); break;
        case MOX_FLOAT64: value.float_value = load<double>(slot); break;
        case MOX_ARRAY: std::memcpy(&value.array, slot, sizeof value.array); break;
        case MOX_OBJECT: std::memcpy(&value.object, slot, sizeof value.object); break;
        default: break; // null, true, false: no slot
        }
        return value;
    }

    template <typename T> static T load(const uint8_t *slot) {
        T value;
        std::memcpy(&value, slot, sizeof value);
        return value;
    }

    // Elements of no value are left out; a typed block lost to a failed
    // allocation holds none.
    void element(const moxr_array_t &array, size_t index, bool *first) {
        const moxr_dynamic_t element = slot_value(array.type, array.values, index);
        if (!holds_value(element)) return;
        separate(first);
        value(element);
    }

    static bool has_block(MOX_TYPE type, const void *values) { return values || moxr_local_type_size(type) == 0; }

    void array(const moxr_array_t &array) {
        open('[');
        bool first = true;
        if (has_block(array.type, array.values) && array.type != MOX_NOOP) {
            if (is_nested(array)) nested(array, 0, 0, &first);
            else
                for (size_t i = 0; i < array.size; ++i) element(array, i, &first);
        }
        close(']', first);
    }

    // n-d arrays whose dimensions describe their elements go out nested,
    // first dimension outermost; the first index runs fastest in the block.
    // One without elements goes out as [], whatever its dimensions: nested,
    // a few bytes of dimensions could ask for any number of empty arrays.
    static bool is_nested(const moxr_array_t &array) {
        if (array.num_dims < 2 || !array.dims || array.size == 0) return false;
        size_t product = 1;
        for (uint8_t d = 0; d < array.num_dims; ++d)
            if (__builtin_mul_overflow(product, array.dims[d], &product)) return false;
        return product == array.size;
    }

    void nested(const moxr_array_t &array, uint8_t dimension, size_t base, bool *first) {
        size_t stride = 1;
        for (uint8_t d = 0; d < dimension; ++d) stride *= array.dims[d];
        const bool innermost = dimension + 1 == array.num_dims;
        for (size_t i = 0; i < array.dims[dimension]; ++i) {
            if (innermost) {
                element(array, base + i * stride, first);
                continue;
            }
            separate(first);
            open('[');
            bool inner_first = true;
            nested(array, static_cast<uint8_t>(dimension + 1), base + i * stride, &inner_first);
            close(']', inner_first);
        }
    }

    void object(const moxr_object_t &object) {
        open('{');
        bool first = true;
        if (object.keys && has_block(object.type, object.values) && object.type != MOX_NOOP) {
            for (size_t i = 0; i < object.size; ++i) {
                const moxr_dynamic_t member = slot_value(object.type, object.values, i);
                if (!object.keys[i] || !holds_value(member)) continue;
                separate(&first);
                string(object.keys[i], moxr_text_length(object.keys[i]));
                text_ += pretty_ ? ": " : ":";
                value(member);
            }
        }
        close('}', first);
    }
};

} // namespace

json_text_notes write_json(const moxr_dynamic_t &value, bool pretty, json_text *out) {
    json_walker walker(pretty, out);
    // A text file's last line ends with a line break.
    if (json_walker::holds_value(value)) {
        walker.value(value);
        out->text += '\n';
    }
    return walker.notes;
}
