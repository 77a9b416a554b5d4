// tojson's core: a value tree the reader built, as JSON text.
#ifndef MOX_UBJSON_TO_JSON_H
#define MOX_UBJSON_TO_JSON_H

#include "json_text.h"
#include "mox.h"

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
