/* What the writer offers the re-writer beyond the public calls: a tree's
 * texts carry their length, and the re-writer records what it leaves out.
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

#endif /* MOXW_TREE_H */
