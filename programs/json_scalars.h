// JSON's scalars as tojson writes them: integers, floats (null for what
// JSON cannot hold), strings (escaped, invalid UTF-8 replaced) and
// high-precision numbers (as they are when JSON has them, else strings).
#ifndef MOX_JSON_SCALARS_H
#define MOX_JSON_SCALARS_H

#include "json_text.h"
#include "mox_json_number.h"

#include <cstddef>
#include <cstdint>

void write_json_integer(json_text *out, int64_t number);

// The shortest form that reads back to the same double, with ".0" added
// where it would read as an integer; NaN and infinities as null (noted).
void write_json_floating(json_text *out, double number, json_text_notes *notes);

// The numbers JSON has, checked as the bytes come: a text in pieces is fed
// piece by piece.
using json_number_check = mox_json_number_check_t;


// One JSON string from a text's bytes, given whole or in pieces: quotes,
// backslashes and control bytes escaped; each byte of invalid UTF-8
// replaced by U+FFFD (noted). A sequence split between pieces is carried
// over to the next piece, and replaced only when the bytes after it (or
// the end of the text) show it broken.
class json_string_writer {
public:
    void open(json_text *out) {
        carried_ = 0;
        out->append('"');
    }
    // The next piece; last when no more follow.
    void piece(json_text *out, const char *bytes, size_t length, bool last, json_text_notes *notes);
    void close(json_text *out) { out->append('"'); }

private:
    unsigned char carry_[4];
    size_t carried_ = 0;

    size_t finish_carried(json_text *out, const unsigned char *bytes, size_t length, bool last, json_text_notes *notes);
};

void write_json_string(json_text *out, const char *text, size_t length, json_text_notes *notes);

// A high-precision number whole: its digits when JSON has the number, else
// a string (noted).
void write_json_high_precision(json_text *out, const char *digits, size_t length, json_text_notes *notes);

#endif
