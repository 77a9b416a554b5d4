/* What the writer offers the re-writer beyond the public calls: a tree's
 * texts carry their length, the re-writer records what it leaves out, and
 * runs of a container's scalars go straight into a built-in sink's buffer.
 * Not installed. */
#ifndef MOXW_TREE_H
#define MOXW_TREE_H

#include "mox.h"

/* moxw_write_buffer for the re-writer: the texts of a MOX_STRING or
 * MOX_HIGH_PRECISION buffer are a tree's and go out whole. */
void priv_moxw_write_tree_buffer(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count);

/* A problem met outside the writer's own calls (the re-writer leaving a
 * value out), recorded where the output stands. */
void priv_moxw_record_problem(moxw_context_t *ctx, MOX_PROBLEM kind);

/* One container's elements in a tree, as the re-writer writes them: the
 * type of the slots, the type each goes out as (MOX_MIXED: each record's
 * own), the slots, the keys of an object (null for an array) and how many. */
typedef struct priv_moxw_run_t {
    MOX_TYPE stored;
    MOX_TYPE declared;
    const void *values;
    const moxr_string_t *keys;
    size_t count;
} priv_moxw_run_t;

/* Writes elements of the run from `first` on (each with its key in an
 * object) straight into a built-in sink's buffer, leaving the bytes, the
 * count and the open container exactly as the public writers would, and
 * stops at the first element it leaves to them: a container, a no-op, a
 * high-precision number, a char above 127, a value or key that cannot be
 * written, one beyond the container's count or without room in the buffer.
 * The innermost open container must be the one the run's elements go to.
 * Returns the index it stopped at. */
size_t priv_moxw_write_run(moxw_context_t *ctx, const priv_moxw_run_t *run, size_t first);

/* What priv_moxw_open_run did, and the element it stopped at. */
typedef enum priv_moxw_opened_t {
    PRIV_MOXW_NOT_OPENED, /* nothing: the public opener is to be called */
    PRIV_MOXW_OPENED,     /* the container is open, elements before `next` written */
    PRIV_MOXW_WRITTEN     /* the whole container is written and closed */
} priv_moxw_opened_t;

typedef struct priv_moxw_open_result_t {
    priv_moxw_opened_t state;
    size_t next;
} priv_moxw_open_result_t;

/* Opens a one-dimensional container of the run's declared type (MOX_ARRAY
 * or MOX_OBJECT; a count of 0 means no count) straight in a built-in sink's
 * buffer, as moxw_begin_array or moxw_begin_object would, writes its run
 * from element 0 as priv_moxw_write_run does and, when that takes every
 * element, closes it as moxw_end would. When it opens nothing it changes
 * nothing either, but for a refusal recorded as the public opener records
 * it (which that opener then meets again). */
priv_moxw_open_result_t priv_moxw_open_run(moxw_context_t *ctx, MOX_TYPE container, size_t count,
                                           const priv_moxw_run_t *run);

#endif /* MOXW_TREE_H */
