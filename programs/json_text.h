// JSON text as tojson makes it: where it goes, what it had to change, and
// how it is laid out (compact, or indented by two spaces per level).
#ifndef MOX_JSON_TEXT_H
#define MOX_JSON_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// JSON text as it is made, passed on in large pieces: written to a stream,
// or appended to a string up to a limit. Once a piece cannot be passed on
// (a failed write, the limit reached, memory run out) nothing more is
// taken, and failed() tells the walk to stop. A text gathered aside (an n-d
// array's elements) takes a small buffer instead of the output's large one.
class json_text {
public:
    static constexpr size_t output_buffer = size_t(1) << 16;
    explicit json_text(FILE *stream) : stream_(stream), buffer_(new char[output_buffer]), capacity_(output_buffer) {}
    explicit json_text(std::string *text, size_t limit = SIZE_MAX, size_t buffer = output_buffer)
        : text_(text), limit_(limit), buffer_(new char[buffer]), capacity_(buffer) {}
    json_text(const json_text &) = delete;
    json_text &operator=(const json_text &) = delete;

    void append(char byte) {
        if (used_ == capacity_) pass_on();
        buffer_[used_++] = byte;
    }
    void append(const char *bytes, size_t length) {
        if (length <= capacity_ - used_) {
            std::memcpy(buffer_.get() + used_, bytes, length);
            used_ += length;
            return;
        }
        pass_on();
        if (length < capacity_) return append(bytes, length);
        take(bytes, length);
    }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    // Passes on what is gathered; false once anything failed.
    bool pass_on();
    bool failed() const { return failed_; }
    int write_error() const { return write_error_; }      // why the stream refused bytes; 0 if it did not
    bool limit_reached() const { return limit_reached_; } // the string's limit, or memory

private:
    FILE *stream_ = nullptr;
    std::string *text_ = nullptr;
    size_t limit_ = 0;
    bool failed_ = false, limit_reached_ = false;
    int write_error_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_, used_ = 0;

    void take(const char *bytes, size_t length);
};

// What the text could not carry as the document had it. Each is told once.
struct json_text_notes {
    bool non_finite = false;    // NaN or an infinity, written as null
    bool invalid_utf8 = false;  // bytes of a text replaced by U+FFFD
    bool bad_number = false;    // a high-precision text that is no JSON number, written as a string
    bool out_of_memory = false; // the walk could not hold what it needed: the text stops there

    void add(const json_text_notes &other) {
        non_finite |= other.non_finite;
        invalid_utf8 |= other.invalid_utf8;
        bad_number |= other.bad_number;
        out_of_memory |= other.out_of_memory;
    }
};

// Line breaks and separators: nothing in compact text; in indented text a
// line break before each element and closer, indented by its depth (the
// containers open around it).
class json_layout {
public:
    explicit json_layout(bool pretty) : pretty_(pretty) {}
    bool pretty() const { return pretty_; }

    void new_line(json_text *out, size_t depth) const {
        if (!pretty_) return;
        out->append('\n');
        indent(out, depth);
    }
    static void indent(json_text *out, size_t depth);

    // Called before each element of a container; first tells whether one
    // came before it.
    void separate(json_text *out, bool *first, size_t depth) const {
        if (!*first) out->append(',');
        *first = false;
        new_line(out, depth);
    }

    // After a member's key.
    void colon(json_text *out) const { out->append(pretty_ ? ": " : ":"); }

    // A container with nothing in it, or what closes one.
    void close(json_text *out, char closer, bool empty, size_t depth) const {
        if (!empty) new_line(out, depth);
        out->append(closer);
    }

private:
    bool pretty_;
};

#endif
