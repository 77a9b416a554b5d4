// tojson's core: a value tree the reader built, as JSON text.
#ifndef MOX_UBJSON_TO_JSON_H
#define MOX_UBJSON_TO_JSON_H

#include "mox.h"

#include <cstdio>
#include <string>

// JSON text gathered in memory and, when a stream is given, passed on to
// it in large pieces.
class json_text {
public:
    explicit json_text(FILE *stream = nullptr) : stream_(stream) {}
    std::string text;        // what has not been passed on yet
    bool write_failed = false;

    // Passes the gathered text on once there is enough of it (all of it
    // when finishing); without a stream it all stays in text.
    void pass_on(bool finishing = false);

private:
    FILE *stream_;
};

// What the text could not carry as it was in the tree. Each is told once.
struct json_text_notes {
    bool non_finite = false;   // NaN or an infinity, written as null
    bool invalid_utf8 = false; // bytes of a text replaced by U+FFFD
    bool bad_number = false;   // a high-precision text that is no JSON number, written as a string
};

// Appends value as JSON: compact, or indented by two spaces per level.
// Values the tree does not hold whole (of no type, texts lost to a failed
// allocation) are left out of their container; a root of no type writes
// nothing. No-ops are left out as well.
json_text_notes write_json(const moxr_dynamic_t &value, bool pretty, json_text *out);

#endif
