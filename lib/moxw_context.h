/* The writer's context and its container stack: only the writer reaches
 * into them. Not installed. */
#ifndef MOXW_CONTEXT_H
#define MOXW_CONTEXT_H

#include "mox.h"

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    CONTAINER_IS_SIZED = 0x01,
    CONTAINER_IS_TYPED = 0x02,
    CONTAINER_IS_ARRAY = 0x04,
    CONTAINER_IS_OBJECT = 0x08,
    CONTAINER_EXPECTS_KEY = 0x10,
};

typedef struct priv_moxw_container_t {
    uint8_t flags;
    MOX_TYPE type;
    size_t remaining; /* elements still due in a counted container */
} priv_moxw_container_t;

/* Containers that fit here need no heap; deeper nesting moves the stack to
 * a heap block that doubles as needed. */
enum { MOXW_INLINE_STACK = 64 };

struct moxw_context_t {
    mox_write_cb_t write_cb;
    mox_close_cb_t close_cb;
    mox_error_cb_t error_cb;
    void *userdata;
    priv_moxw_container_t *container_stack; /* entry 0 is the root */
    size_t stack_capacity;
    priv_moxw_container_t *head;            /* innermost open container */
    uint8_t sink_kind;
    size_t total_written;
    mox_problem_t problem;
    uint8_t uint8_first; /* sizes and integers 0..255 as uint8 (moxw_set_uint8_first) */
    uint8_t takes_runs;  /* the encoding build: a re-writer's runs go straight into the sink (moxw_run.h) */
    priv_moxw_container_t inline_stack[MOXW_INLINE_STACK];
};

#endif /* MOXW_CONTEXT_H */
