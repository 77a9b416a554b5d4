// tojson's core: a value tree the reader built, as JSON text.
#ifndef MOX_UBJSON_TO_JSON_H
#define MOX_UBJSON_TO_JSON_H

#include "mox.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// JSON text as it is made, passed on in large pieces: written to a stream,
// or appended to a string up to a limit. Once a piece cannot be passed on
// (a failed write, the limit reached, memory run out) nothing more is
// taken, and failed() tells the walk to stop.
class json_text {
public:
    explicit json_text(FILE *stream) : stream_(stream) {}
    explicit json_text(std::string *text, size_t limit = SIZE_MAX) : text_(text), limit_(limit) {}
    json_text(const json_text &) = delete;
    json_text &operator=(const json_text &) = delete;

    void append(char byte) {
        if (used_ == sizeof buffer_) pass_on();
        buffer_[used_++] = byte;
    }
    void append(const char *bytes, size_t length) {
        if (length <= sizeof buffer_ - used_) {
            std::memcpy(buffer_ + used_, bytes, length);
            used_ += length;
            return;
        }
        pass_on();
        if (length < sizeof buffer_) return append(bytes, length);
        take(bytes, length);
    }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    // Passes on what is gathered; false once anything failed.
    bool pass_on();
    bool failed() const { return failed_; }
    bool write_failed() const { return write_failed_; }   // the stream refused bytes
    bool limit_reached() const { return limit_reached_; } // the string's limit, or memory

private:
    FILE *stream_ = nullptr;
    std::string *text_ = nullptr;
    size_t limit_ = 0;
    bool failed_ = false, write_failed_ = false, limit_reached_ = false;
    size_t used_ = 0;
    char buffer_[1 << 16];

    void take(const char *bytes, size_t length);
};

// What the text could not carry as it was in the tree. Each is told once.
struct json_text_notes {
    bool non_finite = false;   // NaN or an infinity, written as null
    bool invalid_utf8 = false; // bytes of a text replaced by U+FFFD
    bool bad_number = false;   // a high-precision text that is no JSON number, written as a string
    bool out_of_memory = false; // the walk's stack could not grow: the text stops there
};

// The first value the reader reads: no-ops before it are padding, skipped.
// Only no-ops, or nothing, records MOX_PROBLEM_NO_VALUE.
moxr_dynamic_t read_first_value(moxr_context_t *reader);

// Writes value as JSON into out, compact or indented by two spaces per
// level, walking the tree with a stack of its own (not the call stack) and
// passing the text on as it goes; out is passed on at the end. The walk
// stops early when out fails. Values the tree does not hold whole (of no
// type, texts lost to a failed allocation) are left out of their
// container; a root of no type writes nothing. No-ops are left out as well.
json_text_notes write_json(const moxr_dynamic_t &value, bool pretty, json_text *out);

#endif
