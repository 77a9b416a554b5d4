// tojson's streaming path: the cursor's events of a document, as JSON text
// written while they are read.
#ifndef MOX_UBJSON_EVENTS_TO_JSON_H
#define MOX_UBJSON_EVENTS_TO_JSON_H

#include "json_text.h"
#include "mox.h"

// Walks the first value the reader reads (no-ops before it skipped, as
// read_first_value skips them) and writes it into out as write_json writes
// the tree of the same input: the same bytes and the same notes; out is
// passed on at the end. Nothing is held but an n-d array (held_ndarray.h),
// a member's key until its value shows whether the member is written (a
// member whose value is a no-op or of no type is left out), and a
// high-precision number in pieces until its end shows whether JSON has it
// (held_bytes.h). Once out fails, or memory runs out (noted), nothing more
// is written, and the rest of the value is read, so that the reader's
// problem is the whole value's.
json_text_notes write_json_events(moxr_context_t *reader, bool pretty, json_text *out);

// Where the events come from: the cursor on a reader, or any source that
// hands out the same events, a text's perhaps in other pieces (a test's,
// to reach every boundary a piece can have). Each as the call named.
struct json_event_source {
    void *context;
    bool (*next)(void *context, moxr_event_t *event); // moxr_next_event
    void (*skip)(void *context);                      // moxr_skip, only right after a BEGIN
    mox_problem_t (*problem)(void *context);          // moxr_get_problem
};
json_text_notes write_json_events(const json_event_source &source, bool pretty, json_text *out);

#endif
