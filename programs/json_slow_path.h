// What fromjson does with a text simdjson's DOM refuses: find where it
// goes wrong, or, when all it holds beyond the DOM's reach are integers
// wider than 64 bits or numbers beyond a double, convert it by a slower
// route.
#ifndef MOX_JSON_SLOW_PATH_H
#define MOX_JSON_SLOW_PATH_H

#include "json_to_ubjson.h"

#include <simdjson.h>

#include <string>

// Walks the text (length bytes and the parser's padding) value by value.
// Returns true, with the document in the plain form in plain_ubjson, when
// all the DOM refused (dom_error) were integers beyond 64 bits or numbers
// beyond a double's range; false with *problem set otherwise: the first
// fault of the text, located, or memory run out.
bool parse_slowly(const char *text, size_t length, simdjson::error_code dom_error, std::string *plain_ubjson,
                  json_problem *problem);

// Writes a document held in the plain form in the given form. The smallest
// form is not worked out container by container on this route: the
// document goes out whole in the plain or the recompacted form, whichever
// is smaller. Returns false, having written nothing, when memory runs out
// reading the plain form back.
bool rewrite_plain(moxw_context_t *writer, const std::string &plain_ubjson, ubjson_form form);

#endif
