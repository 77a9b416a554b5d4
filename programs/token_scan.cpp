// Scanning follows the reader's own order of reading, so that the first
// problem the reader records is the first damage told here, at the same
// offset: a size that is no integer is damage only once the value standing
// in its place is read whole, a bad dimension in a list only once the list
// ends.
#include "token_scan.h"
#include "mox_internal.h"
#include "mox_json_number.h"

#include "utf8.h"

#include <cstring>
#include <vector>

namespace {

// Bytes of a text shown, and numbers of a typed run.
enum : size_t { TEXT_BYTES_SHOWN = 40, RUN_VALUES_SHOWN = 6 };

MOX_TYPE type_of_marker(int c) {
    switch (c) {
    case 0: return MOX_MIXED;
    case 'Z': return MOX_NULL;
    case 'N': return MOX_NOOP;
    case 'T': return MOX_BOOL_TRUE;
    case 'F': return MOX_BOOL_FALSE;
    case 'C': return MOX_CHAR;
    case 'S': return MOX_STRING;
    case 'H': return MOX_HIGH_PRECISION;
    case 'i': return MOX_INT8;
    case 'U': return MOX_UINT8;
    case 'I': return MOX_INT16;
    case 'l': return MOX_INT32;
    case 'L': return MOX_INT64;
    case 'd': return MOX_FLOAT32;
    case 'D': return MOX_FLOAT64;
    case '[': return MOX_ARRAY;
    case '{': return MOX_OBJECT;
    default: return MOX_NUM_TYPES;
    }
}

const char *const type_names[] = {"untyped", "null",  "no-op", "true",  "false",   "char",    "string", "high-precision",
                                  "int8",    "uint8", "int16", "int32", "int64",   "float32", "float64", "array",
                                  "object",  "no type"};
const char type_markers[] = "?ZNTFCSHiUIlLdD[{?";

const char *name_of(MOX_TYPE type) { return type_names[type <= MOX_NUM_TYPES ? type : MOX_NUM_TYPES]; }

bool is_integer(MOX_TYPE type) { return mox_type_is_integer(type); }
bool is_number(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_FLOAT64; }

// The bytes of a number's payload: the format's widths. A char's byte and a
// text's length are scanned as tokens of their own, so they have none here.
size_t payload_width(MOX_TYPE type) { return is_number(type) ? static_cast<size_t>(MOXI_TYPE_size[type]) : 0; }
bool is_empty(MOX_TYPE type) { return type >= MOX_NULL && type <= MOX_BOOL_FALSE; }
bool is_text(MOX_TYPE type) { return type == MOX_STRING || type == MOX_HIGH_PRECISION; }

// A type as named in a line: with its marker when the marker is stored.
std::string label(MOX_TYPE type, bool marked) {
    std::string text = name_of(type);
    return marked ? std::string(1, type_markers[type]) + " " + text : text;
}

// A payload's value: an integer's, or a float's text.
struct number {
    int64_t integer = 0;
    std::string text;
};

number decode(MOX_TYPE type, const uint8_t *bytes) {
    const size_t width = payload_width(type);
    const uint64_t bits = width == 1 ? bytes[0] : width > 1 ? mox_load_bigendian(bytes, width) : 0;
    number n;
    char buffer[40];
    switch (type) {
    case MOX_INT8: n.integer = (int8_t)bits; break;
    case MOX_UINT8: n.integer = (uint8_t)bits; break;
    case MOX_INT16: n.integer = (int16_t)bits; break;
    case MOX_INT32: n.integer = (int32_t)bits; break;
    case MOX_INT64: n.integer = (int64_t)bits; break;
    case MOX_FLOAT32: {
        float f;
        const uint32_t narrow = (uint32_t)bits;
        std::memcpy(&f, &narrow, sizeof f);
        std::snprintf(buffer, sizeof buffer, "%.9g", (double)f);
        n.text = buffer;
        return n;
    }
    case MOX_FLOAT64: {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        n.text = buffer;
        return n;
    }
    default: return n;
    }
    n.text = std::to_string(n.integer);
    return n;
}

using json_number_check = mox_json_number_check_t;

// A text's first bytes in quotes: control bytes, quotes, backslashes and
// bytes of no valid UTF-8 sequence escaped; "..." after when cut.
std::string quoted(const uint8_t *bytes, size_t shown, uint64_t length) {
    std::string out = "\"";
    char escape[16];
    for (size_t i = 0; i < shown;) {
        const uint8_t c = bytes[i];
        if (c >= 0x80) {
            const size_t n = utf8_sequence_length(bytes + i, shown - i);
            if (n) {
                out.append(reinterpret_cast<const char *>(bytes + i), n);
                i += n;
                continue;
            }
        }
        if (c == '"' || c == '\\') out += '\\', out += (char)c;
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7F) std::snprintf(escape, sizeof escape, "\\x%02X", c), out += escape;
        else out += (char)c;
        ++i;
    }
    out += '"';
    if (length > shown) out += "...";
    return out;
}

std::string hex_byte(uint8_t c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", (unsigned)c);
    return buffer;
}

// What the scan does next: go on (with the top frame, which may be new),
// or stop at damage.
enum class step { go, stop };

// An open container: what its header said and how far its members are
// read. A container that stands where a size belongs (a count, a
// dimension, a text's length) is damage once it ends, at `place_offset`; a
// dimension list hands its entries to the container below.
struct frame {
    enum place_kind : uint8_t { MEMBER, SIZE_PLACE, DIMS_LIST };
    bool is_object = false;
    bool header_read = false;
    place_kind place = MEMBER;
    bool counted = false;
    bool ended = false; // a typed run of elements without payload, read whole
    MOX_TYPE type = MOX_MIXED;
    uint64_t count = 0;
    uint64_t index = 0;
    size_t place_offset = 0;
    size_t count_offset = 0;
    // Its own dimensions as they are read.
    bool bad_dims = false;
    bool dims_overflow = false;
    uint64_t product = 1;
};

class scanner {
  public:
    scanner(byte_source &source, token_printer *printer) : source_(source), printer_(printer) {}

    token_scan_result run() {
        for (;;) {
            empty_elements_ = 0; // the reader's cap holds per value
            padding();
            if (source_.peek() < 0) {
                if (result_.values == 0) damage(MOX_PROBLEM_NO_VALUE, at_, "a value");
                return result_;
            }
            if (member(MOX_MIXED, NO_PARENT) == step::stop) return result_;
            while (!frames_.empty())
                if (next() == step::stop) return result_;
            result_.values++;
        }
    }

  private:
    static constexpr size_t NO_PARENT = SIZE_MAX;

    byte_source &source_;
    token_printer *printer_;
    size_t at_ = 0; // bytes taken
    std::vector<frame> frames_;
    size_t empty_elements_ = 0;
    token_scan_result result_;
    token_line token_{};

    /* ---------------------------------------------------------- tokens */

    void begin() {
        token_.offset = at_;
        token_.length = 0;
    }

    int take() {
        const int c = source_.get();
        if (c < 0) return c;
        if (token_.length < TOKEN_BYTES_SHOWN) token_.shown[token_.length] = (uint8_t)c;
        token_.length++;
        at_++;
        return c;
    }

    void emit(const std::string &what) {
        if (printer_) {
            token_.depth = frames_.size();
            token_.what = what;
            printer_->print(token_);
        }
        begin();
    }

    // A line of no bytes.
    void note(const std::string &what) {
        begin();
        emit(what);
    }

    step damage(MOX_PROBLEM kind, size_t offset, const std::string &expected) {
        result_.problem = kind;
        result_.offset = offset;
        if (printer_) {
            token_line line{};
            line.offset = offset;
            line.what = std::string("damaged here: ") + mox_problem_message(kind) + "; expected " + expected;
            printer_->print(line);
        }
        return step::stop;
    }

    step cut_short(const std::string &what, const std::string &expected) {
        emit(what + ", cut short");
        return damage(MOX_PROBLEM_TRUNCATED, at_, expected);
    }

    // Zero bytes before a marker, one line for the run.
    void padding() {
        if (source_.peek() != 0) return;
        begin();
        uint64_t n = 0;
        while (source_.peek() == 0) take(), n++;
        emit("padding, " + std::to_string(n) + (n == 1 ? " zero byte" : " zero bytes"));
    }

    // A marker after any padding, into a new token.
    step marker(MOX_TYPE *type, MOX_PROBLEM at_end, const char *expected) {
        padding();
        begin();
        const size_t offset = at_;
        const int c = take();
        if (c < 0) return damage(at_end, at_, expected);
        *type = type_of_marker(c);
        if (*type != MOX_NUM_TYPES) return step::go;
        emit(hex_byte((uint8_t)c) + " is no marker");
        return damage(MOX_PROBLEM_BAD_MARKER, offset, expected);
    }

    // A payload of a known type into the token: false when the input ends.
    bool payload(MOX_TYPE type, number *value) {
        uint8_t bytes[8];
        for (size_t i = 0; i < payload_width(type); ++i) {
            const int c = take();
            if (c < 0) return false;
            bytes[i] = (uint8_t)c;
        }
        *value = decode(type, bytes);
        return true;
    }

    /* ----------------------------------------------------- size places */

    // Where a length, count or dimension stands: the token holds what leads
    // to it (`lead`, said first on its own line unless an integer follows
    // at once). An integer is left in the token, unsaid, for the caller.
    step size_place(const std::string &lead, const char *what, size_t offset, number *value, MOX_TYPE *type) {
        *type = type_of_marker(source_.peek());
        if (is_integer(*type)) {
            take();
        } else {
            if (token_.length) emit(lead + " " + what + " follows");
            if (marker(type, MOX_PROBLEM_TRUNCATED, what) == step::stop) return step::stop;
            if (!is_integer(*type)) return not_a_size(*type, what, offset);
        }
        if (!payload(*type, value)) return cut_short(lead.empty() ? std::string(what) : lead, what);
        return step::go;
    }

    // A size that is negative: said, then damage.
    step said_size(const std::string &said, const number &value, const char *what, size_t offset) {
        emit(said);
        if (value.integer < 0) return damage(MOX_PROBLEM_BAD_SIZE, offset, std::string("a ") + what + " of 0 or more");
        return step::go;
    }

    // A value of another type where a size stands, its marker in the token:
    // read whole, then damage at the place. Texts read by the caller.
    step not_a_size(MOX_TYPE type, const char *what, size_t offset) {
        const std::string where = std::string(" in place of a ") + what;
        const std::string expected = std::string("an integer ") + what;
        if (type == MOX_ARRAY || type == MOX_OBJECT) {
            emit(label(type, true) + where);
            return open_container(type == MOX_OBJECT, frame::SIZE_PLACE, offset);
        }
        if (is_text(type)) {
            const size_t open = frames_.size();
            if (text(type, label(type, true) + where, name_of(type)) == step::stop) return step::stop;
            if (frames_.size() != open) return step::go; // a container stands for the text's length
            return damage(MOX_PROBLEM_BAD_SIZE, offset, expected);
        }
        if (type == MOX_CHAR) {
            const int c = take();
            if (c < 0) return cut_short(label(type, true), "a char");
            const uint8_t byte = (uint8_t)c;
            emit("C char " + quoted(&byte, 1, 1) + where);
            if (c > 127) return damage(MOX_PROBLEM_BAD_TEXT, at_ - 1, "a char of 127 or below");
            return damage(MOX_PROBLEM_BAD_SIZE, offset, expected);
        }
        number value;
        if (!payload(type, &value)) return cut_short(label(type, true), name_of(type));
        emit(label(type, true) + (value.text.empty() ? "" : " " + value.text) + where);
        return damage(MOX_PROBLEM_BAD_SIZE, offset, expected);
    }

    /* ----------------------------------------------------------- texts */

    // A text whose marker (none for a key) is in the token; its length
    // next. A length that is itself a text makes a chain, followed here
    // in a loop: only the innermost text's bytes are read.
    step text(MOX_TYPE type, const std::string &what, const char *noun) {
        const size_t offset = at_;
        if (is_integer(type_of_marker(source_.peek()))) {
            const MOX_TYPE length_type = type_of_marker(take());
            number length;
            if (!payload(length_type, &length)) return cut_short(what + ", length", "a length");
            const std::string said = what + ", length " + length.text + " (" + name_of(length_type) + ")";
            if (length.integer < 0) return said_size(said, length, "length", offset);
            return text_bytes(type, (uint64_t)length.integer, said);
        }
        if (token_.length) emit(what + ", length follows");
        size_t levels = 0, inner_offset = 0, outer_offset = 0;
        MOX_TYPE inner_type = MOX_STRING;
        for (;;) {
            MOX_TYPE place_type;
            if (marker(&place_type, MOX_PROBLEM_TRUNCATED, "a length") == step::stop) return step::stop;
            const size_t place_offset = levels ? inner_offset : offset;
            if (is_text(place_type)) {
                emit(label(place_type, true) + " in place of a length");
                outer_offset = place_offset;
                levels++;
                inner_type = place_type;
                inner_offset = at_;
                continue;
            }
            if (!is_integer(place_type)) return not_a_size(place_type, "length", place_offset);
            number length;
            if (!payload(place_type, &length)) return cut_short(label(place_type, true), "a length");
            const std::string said = "length " + length.text + " (" + name_of(place_type) + ")";
            if (said_size(said, length, "length", place_offset) == step::stop) return step::stop;
            if (levels == 0) return text_bytes(type, (uint64_t)length.integer, std::string("bytes of the ") + noun);
            if (text_bytes(inner_type, (uint64_t)length.integer, std::string("bytes of the ") + name_of(inner_type)) ==
                step::stop)
                return step::stop;
            // Every text around the innermost has a text for its length.
            return damage(MOX_PROBLEM_BAD_SIZE, levels >= 2 ? outer_offset : offset, "an integer length");
        }
    }

    // A text's bytes, appended to the token; said with `what` once read.
    step text_bytes(MOX_TYPE type, uint64_t length, const std::string &what) {
        const size_t offset = at_;
        uint8_t shown[TEXT_BYTES_SHOWN];
        json_number_check check;
        for (uint64_t i = 0; i < length; ++i) {
            const int c = take();
            if (c < 0) {
                emit(what + ": " + quoted(shown, i < TEXT_BYTES_SHOWN ? (size_t)i : TEXT_BYTES_SHOWN, i) +
                     ", cut short after " + std::to_string(i) + " bytes");
                return damage(MOX_PROBLEM_TRUNCATED, at_, "the text's remaining bytes");
            }
            if (i < TEXT_BYTES_SHOWN) shown[i] = (uint8_t)c;
            check.feed(static_cast<uint8_t>(c));
        }
        emit(what + ": " + quoted(shown, length < TEXT_BYTES_SHOWN ? (size_t)length : TEXT_BYTES_SHOWN, length));
        if (type == MOX_HIGH_PRECISION && !check.complete()) return damage(MOX_PROBLEM_BAD_TEXT, offset, "a JSON number");
        return step::go;
    }

    /* ------------------------------------------------------ containers */

    // A container whose marker (if stored) is said: the loop reads its
    // header next, so that a container in its count is opened from there
    // and not from here.
    step open_container(bool is_object, frame::place_kind place, size_t place_offset) {
        if (frames_.size() >= MOXR_MAX_DEPTH)
            return damage(MOX_PROBLEM_TOO_DEEP, at_, "at most " + std::to_string(MOXR_MAX_DEPTH) + " nested containers");
        frame f;
        f.is_object = is_object;
        f.place = place;
        f.place_offset = place_offset;
        frames_.push_back(f);
        return step::go;
    }

    // "$" and the element type's byte: a zero byte leaves the container
    // untyped; a byte of no type is damage once the count is read.
    step element_type(size_t index, size_t *type_offset) {
        begin();
        take();
        *type_offset = at_;
        const int byte = take();
        if (byte < 0) return cut_short("$ type", "an element type");
        const MOX_TYPE type = type_of_marker(byte);
        if (type == MOX_MIXED) emit("$ type: zero byte, untyped");
        else if (type == MOX_NUM_TYPES) emit("$ type: " + hex_byte((uint8_t)byte) + " is no type");
        else emit("$ type " + std::string(name_of(type)));
        frames_[index].type = type;
        return step::go;
    }

    // "#" and the count, or "#" before dimensions.
    step count(size_t index, bool *dims_follow) {
        begin();
        take();
        const int c = source_.peek();
        if (c == '[' || c == '@') {
            emit("# count given by the dimensions");
            *dims_follow = true;
            return step::go;
        }
        const size_t offset = at_;
        frames_[index].count_offset = offset;
        number value;
        MOX_TYPE value_type;
        if (size_place("#", "count", offset, &value, &value_type) == step::stop) return step::stop;
        if (frames_.size() - 1 != index) return step::go; // a container stands for the count
        const std::string said = (token_.length > payload_width(value_type) + 1 ? "# count " : "count ") + value.text +
                                 " (" + name_of(value_type) + ")";
        if (said_size(said, value, "count", offset) == step::stop) return step::stop;
        frames_[index].count = (uint64_t)value.integer;
        frames_[index].counted = true;
        return step::go;
    }

    // The optional "$" type and "#" count; a container standing for the
    // count is read on, as the top frame.
    step header(size_t index) {
        size_t type_offset = 0;
        if (source_.peek() == '$' && element_type(index, &type_offset) == step::stop) return step::stop;
        const MOX_TYPE type = frames_[index].type;
        bool dims_follow = false;
        if (source_.peek() == '#') {
            if (count(index, &dims_follow) == step::stop) return step::stop;
            if (frames_.size() - 1 != index) return step::go; // a container stands for the count
        }
        if (type == MOX_NUM_TYPES) return damage(MOX_PROBLEM_UNKNOWN_TYPE, type_offset, "an element type marker");
        frame &f = frames_[index];
        if (!f.is_object && type != MOX_MIXED && !f.counted) {
            const int c = source_.peek();
            if (c == '[' || c == '@') return dimensions(index);
        } else if (dims_follow) {
            return damage(MOX_PROBLEM_BAD_SIZE, at_, "a count: only typed arrays have dimensions");
        }
        return start_members(index);
    }

    // "@" and a byte with their number, each a size; or "[", a list.
    step dimensions(size_t index) {
        frames_[index].count_offset = at_;
        begin();
        if (take() == '[') {
            emit("[ dimensions, a list");
            return open_container(false, frame::DIMS_LIST, 0);
        }
        const int n = take();
        if (n < 0) return cut_short("@ dimensions", "the number of dimensions");
        emit("@ " + std::to_string(n) + (n == 1 ? " dimension" : " dimensions"));
        for (int i = 0; i < n; ++i) {
            const size_t offset = at_;
            begin();
            number dim;
            MOX_TYPE dim_type;
            if (size_place("", "dimension", offset, &dim, &dim_type) == step::stop) return step::stop;
            if (frames_.size() - 1 != index) return step::go; // a container stands for the dimension
            const std::string said = std::string("dimension ") + dim.text + " (" + name_of(dim_type) + ")";
            if (said_size(said, dim, "dimension", offset) == step::stop) return step::stop;
            add_dim(frames_[index], (size_t)i, (uint64_t)dim.integer, true);
        }
        return end_dimensions(index);
    }

    static void add_dim(frame &f, uint64_t index, uint64_t dim, bool good) {
        if (!good) f.bad_dims = true;
        if (index >= 255) return;
        if (!f.dims_overflow && __builtin_mul_overflow(f.product, dim, &f.product)) f.dims_overflow = true;
    }

    // A dimension list of `entries` has ended.
    step end_dimension_list(size_t index, uint64_t entries) {
        const frame &f = frames_[index];
        if (entries > 255) return damage(MOX_PROBLEM_BAD_SIZE, f.count_offset, "at most 255 dimensions");
        if (f.bad_dims) return damage(MOX_PROBLEM_BAD_SIZE, f.count_offset, "dimensions that are integers of 0 or more");
        return end_dimensions(index);
    }

    step end_dimensions(size_t index) {
        frame &f = frames_[index];
        if (f.dims_overflow) return damage(MOX_PROBLEM_BAD_SIZE, f.count_offset, "dimensions whose product fits");
        f.count = f.product;
        f.counted = true;
        note("dimensions give " + std::to_string(f.count) + (f.count == 1 ? " element" : " elements"));
        return start_members(index);
    }

    // The header is read: runs of elements without payload are whole.
    step start_members(size_t index) {
        frame &f = frames_[index];
        if (f.is_object || !is_empty(f.type)) return step::go;
        f.ended = true;
        if (f.counted) {
            if (f.count > MOXR_MAX_EMPTY_ELEMENTS - empty_elements_)
                return damage(MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS, f.count_offset,
                              "at most " + std::to_string(MOXR_MAX_EMPTY_ELEMENTS) + " elements without payload in a value");
            empty_elements_ += f.count;
            if (f.place == frame::DIMS_LIST)
                for (uint64_t i = 0; i < f.count && i < 255; ++i) add_dim(frames_[index - 1], i, 0, false);
            return step::go;
        }
        // Only the closer can follow elements that take no bytes.
        const int c = source_.peek();
        if (c != ']')
            return damage(c < 0 ? MOX_PROBLEM_TRUNCATED : MOX_PROBLEM_MISSING_CLOSER, at_,
                          "] closing a typed array of " + std::string(name_of(f.type)));
        return close(true);
    }

    // The top container's next member, or its end.
    step next() {
        const size_t index = frames_.size() - 1;
        frame &f = frames_[index];
        if (!f.header_read) {
            f.header_read = true;
            return header(index);
        }
        if (f.ended || (f.counted && f.index >= f.count)) return close(false);
        if (!f.is_object && (is_number(f.type) || f.type == MOX_CHAR)) return typed_run(index);
        if (!f.counted) {
            const int c = source_.peek();
            if (c == (f.is_object ? '}' : ']')) return close(true);
            if (c < 0) return damage(MOX_PROBLEM_TRUNCATED, at_, f.is_object ? "} or a key" : "] or a value");
        }
        f.index++;
        if (f.is_object) {
            begin();
            if (text(MOX_STRING, "key", "key") == step::stop) return step::stop;
            if (frames_.size() - 1 != index) return step::go; // a container stands for its length
        }
        return member(frames_[index].type, index);
    }

    // The top container ends: by its closer (taken here) or its count.
    step close(bool closer) {
        const frame f = frames_.back();
        frames_.pop_back();
        begin();
        const char *kind = f.place == frame::DIMS_LIST ? "dimension list" : f.is_object ? "object" : "array";
        if (closer) {
            take();
            emit(std::string(f.is_object ? "}" : "]") + " end of " + kind);
        } else {
            const uint64_t n = f.counted ? f.count : 0;
            const char *unit = f.is_object ? (n == 1 ? " member" : " members") : (n == 1 ? " element" : " elements");
            emit(std::string("end of counted ") + kind + ", " + std::to_string(n) + unit +
                 (f.ended ? std::string(" (") + name_of(f.type) + ", no bytes)" : ""));
        }
        if (f.place == frame::SIZE_PLACE)
            return damage(MOX_PROBLEM_BAD_SIZE, f.place_offset, "an integer size, not a container");
        if (f.place == frame::DIMS_LIST) return end_dimension_list(frames_.size() - 1, f.index);
        return step::go;
    }

    // A typed run of numbers or chars, as one line: counted, all its
    // elements; else up to its closer.
    step typed_run(size_t index) {
        frame &f = frames_[index];
        const MOX_TYPE type = f.type;
        begin();
        std::string values;
        uint8_t chars[TEXT_BYTES_SHOWN];
        uint64_t n = 0;
        auto said = [&] {
            std::string text = "run of " + std::to_string(n) + " " + name_of(type) + ": ";
            if (type == MOX_CHAR) return text + quoted(chars, n < TEXT_BYTES_SHOWN ? (size_t)n : TEXT_BYTES_SHOWN, n);
            return text + values + (n > RUN_VALUES_SHOWN ? ", ..." : "");
        };
        for (;;) {
            if (f.counted ? f.index >= f.count : source_.peek() == ']') break;
            if (!f.counted && source_.peek() < 0) {
                if (n) emit(said());
                return damage(MOX_PROBLEM_TRUNCATED, at_, "] or a value");
            }
            const size_t offset = at_;
            number value;
            uint8_t byte = 0;
            bool whole;
            if (type == MOX_CHAR) {
                const int c = take();
                whole = c >= 0;
                byte = (uint8_t)c;
            } else {
                whole = payload(type, &value);
            }
            if (!whole) {
                emit(said() + ", cut short");
                return damage(MOX_PROBLEM_TRUNCATED, at_, std::string("the run's remaining ") + name_of(type) + " elements");
            }
            if (type == MOX_CHAR && n < TEXT_BYTES_SHOWN) chars[n] = byte;
            if (type != MOX_CHAR && n < RUN_VALUES_SHOWN) values += (n ? ", " : "") + value.text;
            n++;
            f.index++;
            if (type == MOX_CHAR && byte > 127) {
                emit(said());
                return damage(MOX_PROBLEM_BAD_TEXT, offset, "a char of 127 or below");
            }
            if (f.place == frame::DIMS_LIST)
                add_dim(frames_[index - 1], f.index - 1, is_integer(type) && value.integer >= 0 ? (uint64_t)value.integer : 0,
                        is_integer(type) && value.integer >= 0);
        }
        if (n) emit(said());
        return f.counted ? close(false) : close(true);
    }

    /* --------------------------------------------------------- members */

    // A member's value: with its marker in an untyped container (and at the
    // top), without in a typed one. In a dimension list it is a dimension.
    step member(MOX_TYPE element_type, size_t parent) {
        MOX_TYPE type = element_type;
        const bool marked = type == MOX_MIXED;
        if (marked) {
            if (marker(&type, parent == NO_PARENT ? MOX_PROBLEM_NO_VALUE : MOX_PROBLEM_TRUNCATED, "a value") ==
                step::stop)
                return step::stop;
        } else {
            begin();
        }
        const bool in_dims = parent != NO_PARENT && frames_[parent].place == frame::DIMS_LIST;
        if (in_dims && !is_integer(type)) add_dim(frames_[parent - 1], frames_[parent].index - 1, 0, false);
        switch (type) {
        case MOX_ARRAY:
        case MOX_OBJECT:
            emit(marked ? label(type, true) : label(type, false) + ", its marker implied by the type");
            return open_container(type == MOX_OBJECT, frame::MEMBER, 0);
        case MOX_STRING:
        case MOX_HIGH_PRECISION: return text(type, label(type, marked), name_of(type));
        case MOX_CHAR: {
            const int c = take();
            if (c < 0) return cut_short(label(type, marked), "a char");
            const uint8_t byte = (uint8_t)c;
            emit(label(type, marked) + " " + quoted(&byte, 1, 1));
            if (c > 127) return damage(MOX_PROBLEM_BAD_TEXT, at_ - 1, "a char of 127 or below");
            return step::go;
        }
        default: break;
        }
        number value;
        if (!payload(type, &value)) return cut_short(label(type, marked), name_of(type));
        emit(label(type, marked) + (value.text.empty() ? "" : " " + value.text));
        if (in_dims && is_integer(type))
            add_dim(frames_[parent - 1], frames_[parent].index - 1, value.integer >= 0 ? (uint64_t)value.integer : 0,
                    value.integer >= 0);
        return step::go;
    }
};

} // namespace

token_scan_result scan_tokens(byte_source &source, token_printer *printer) { return scanner(source, printer).run(); }

std::string format_token_line(const token_line &line) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%8zu  ", line.offset);
    std::string hex;
    char byte[4];
    const size_t shown = line.length < TOKEN_BYTES_SHOWN ? line.length : TOKEN_BYTES_SHOWN;
    for (size_t i = 0; i < shown; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", line.shown[i]);
        hex += byte;
    }
    if (line.length > TOKEN_BYTES_SHOWN) hex += " ...";
    hex.resize(3 * TOKEN_BYTES_SHOWN + 4, ' ');
    std::string what = line.what;
    if (line.length > TOKEN_BYTES_SHOWN) what += " [" + std::to_string(line.length) + " bytes]";
    return offset + hex + std::string(2 * line.depth, ' ') + what;
}
