/* What the writer emits: the one place that differs between the encoding
 * build and the listing build (MOX_LISTING_BUILD). Each emitter is a header
 * on the writer's core (moxw_core.h) and supplies the same calls, inline so
 * that a number's payload follows its tag without a call:
 *
 *   priv_moxw_write_raw_number(ctx, value)        one number's payload, a token
 *   priv_moxw_write_number(ctx, type, value)      a number's tag when due and its payload
 *   priv_moxw_place_sized(ctx, size, bytes, n)    a size and n bytes after it at once in a
 *                                                 built-in sink; false, nothing written, when not
 *   priv_moxw_write_buffer_elements(ctx, data, type, count)
 *                                                 a typed buffer's fixed-size elements, host order
 *
 * The hooks around tokens and before elements live in the core, empty in
 * the encoding build. Not installed. */
#ifndef MOXW_EMITTER_H
#define MOXW_EMITTER_H

#if MOX_LISTING_BUILD
#include "moxw_listing.h"
#else
#include "moxw_encoding.h"
#endif

#endif /* MOXW_EMITTER_H */
