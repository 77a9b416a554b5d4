// fromjson's core: JSON text, parsed with simdjson, written through a mox
// writer in one of three forms.
#ifndef MOX_JSON_TO_UBJSON_H
#define MOX_JSON_TO_UBJSON_H

#include "mox.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

enum class ubjson_form {
    recompacted, // what recompact writes: every non-empty container counted, typed where one type fits
    plain,       // no types, no counts: every container closed by its closer
    smallest,    // typed and counted only where that takes fewer bytes than the plain form
};

// Where and why a text is no JSON document. offset is a byte offset into
// the text; line and column count from 1, the column in bytes. A text that
// could not be checked for want of memory is out_of_memory, and not located.
struct json_problem {
    std::string message;
    size_t offset = 0, line = 0, column = 0;
    bool located = false;
    bool out_of_memory = false;
};

// Records memory run out in *problem; returns false.
bool ran_out_of_memory(json_problem *problem);

// Floats go out as float32 only when it holds the double exactly, so that
// printing the widened value's shortest form gives the original number back.
inline bool fits_float32(double value) {
    return std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value;
}

// The readable bytes a text must have after its end for the parser.
size_t json_padding();

class json_converter {
public:
    json_converter();
    ~json_converter();
    json_converter(const json_converter &) = delete;
    json_converter &operator=(const json_converter &) = delete;

    // Parses length bytes of text, which must be followed by json_padding()
    // readable bytes. On failure, problem() says where and why (or that
    // memory ran out). The text must stay unchanged until write() is done.
    bool parse(const char *text, size_t length);
    const json_problem &problem() const;

    // Writes the value parse() accepted through writer, which the caller
    // closes and checks. Returns false when memory ran out outside the
    // writer (whose own problems its close tells).
    bool write(moxw_context_t *writer, ubjson_form form);

private:
    struct state;
    std::unique_ptr<state> state_;
};

#endif
