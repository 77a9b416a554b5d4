/* The re-write from events in two passes: the first (the survey) walks a
 * value's events and notes, for every container whose header depends on
 * elements still to come, what that header needs; the second writes,
 * taking each such header from the notes. The notes sit in a side table in
 * document order, eight bytes a container, in blocks that are never moved.
 * Not installed. */
#ifndef MOXRW_SURVEY_H
#define MOXRW_SURVEY_H

#include "mox.h"

#include <cstddef>
#include <cstdint>

/* What the writing pass needs before a container's elements. */
struct priv_moxrw_plan_t {
    uint64_t writable; /* elements that go out: values of no type, and the
                          no-ops a counted container drops, aside */
    MOX_TYPE declared; /* the element type its header declares */
    bool leaves_out;   /* an element of no type is left out */
    bool bad_text;     /* a high-precision text that is no JSON number */
};

/* The side table: blocks of packed entries, filled by the survey in the
 * order the containers begin, read back in the same order. Optimising,
 * every container has one. As read (sparse), a counted container whose
 * header stands as it was read keeps none: an entry is the container's
 * ordinal among those planned, then its plan, so that a table of a
 * document of many small counted containers stays small. */
struct priv_moxrw_side_table_t {
    uint64_t **blocks = nullptr;
    size_t block_count = 0;    /* blocks allocated */
    size_t block_capacity = 0; /* room in `blocks` */
    size_t size = 0;           /* slots taken */
    size_t next = 0;           /* the writing pass's next slot */
    bool sparse = false;
    uint64_t planned = 0;      /* sparse: containers planned by the survey */
    uint64_t next_ordinal = 0; /* sparse: the writing pass's next container */
    bool out_of_memory = false;
};

/* Every container gets an entry when optimising (its element type is
 * chosen); as read, one whose header carries a count or a type: its count
 * is corrected, an empty one loses its type. */
static inline bool priv_moxrw_needs_plan(const moxr_event_t *begin, uint8_t optimize) {
    return optimize || begin->counted || begin->num_dims > 1 || begin->type != MOX_MIXED;
}

/* Walks the next value's events on ctx and fills the table. False when the
 * table or the walk's frames could not get memory. */
bool priv_moxrw_survey_value(moxr_context_t *ctx, uint8_t optimize, priv_moxrw_side_table_t *table);

/* The plan for the next planned container, whose BEGIN event is begin:
 * its entry, or (sparse) the header as read when it has none; an all-zero
 * plan past the end of a dense table. */
priv_moxrw_plan_t priv_moxrw_next_plan(priv_moxrw_side_table_t *table, const moxr_event_t *begin);

void priv_moxrw_release_table(priv_moxrw_side_table_t *table);

/* A text or key handed out in pieces, gathered whole: both passes need a
 * text's full length and the writer takes it in one call. A text that
 * comes whole is not copied. */
struct priv_moxrw_text_t {
    const char *data = "";
    size_t length = 0;
    MOX_TYPE type = MOX_STRING;
    bool complete = true;
    char *gathered = nullptr;
    size_t capacity = 0;
    bool out_of_memory = false;
};

/* Takes one piece (a TEXT or KEY event); true when the text is complete. A
 * piece that cannot be kept (no memory) is dropped and noted. */
bool priv_moxrw_take_piece(priv_moxrw_text_t *text, const moxr_event_t *event);

/* Copies a whole text into the text's own block, so that it outlives the
 * next event. False when no memory. */
bool priv_moxrw_keep_text(priv_moxrw_text_t *text);

void priv_moxrw_release_text(priv_moxrw_text_t *text);

#endif /* MOXRW_SURVEY_H */
