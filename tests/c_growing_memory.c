/* The growing memory writer as plain C11: a document larger than the first
 * block comes back whole; the uint8-first rule gives python3-ubjson's
 * sizes; a block that cannot grow is out of memory and nothing is placed
 * after the failed write. */
#include "mox.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Under AddressSanitizer, a request for more memory than exists must fail
 * as it does without it rather than stop the program. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "allocator_may_return_null=1"; }

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "c_growing_memory: %s\n", what);
        ++failures;
    }
}

/* 1000 texts of 100 bytes each, in an array closed by the close. */
static void grows_past_its_first_block(void) {
    char text[101];
    memset(text, 'x', 100);
    text[100] = 0;
    moxw_context_t *writer = moxw_open_growing_memory(16);
    moxw_begin_array(writer, MOX_MIXED, 0);
    for (int i = 0; i < 1000; ++i) moxw_write_string(writer, text);
    moxw_memory_result_t taken = moxw_close_growing_memory(writer);
    check(taken.problem.kind == MOX_PROBLEM_NONE, "a growing document met a problem");
    check(taken.size == 2 + 1000 * 103, "a growing document has the wrong size");
    check(taken.bytes && taken.bytes[0] == '[' && taken.bytes[taken.size - 1] == ']',
          "the closer of a container left open is missing");
    check(taken.bytes && memcmp(taken.bytes + 1 + 102 * 103, "Si\x64xxxx", 7) == 0, "a text moved as the block grew");
    free(taken.bytes);
}

/* Past 8 MiB the block moves into new memory as it grows: every element
 * must survive each move, from a small first block and from a large one. */
static void grows_past_large_blocks(void) {
    static const size_t first_blocks[] = {16, 9u << 20};
    enum { COUNT = 4 << 20 }; /* 20 MiB of int32 elements */
    for (size_t b = 0; b < sizeof first_blocks / sizeof first_blocks[0]; ++b) {
        moxw_context_t *writer = moxw_open_growing_memory(first_blocks[b]);
        moxw_begin_array(writer, MOX_MIXED, 0);
        for (int32_t i = 0; i < COUNT; ++i) moxw_write_int32(writer, i);
        moxw_memory_result_t taken = moxw_close_growing_memory(writer);
        check(taken.problem.kind == MOX_PROBLEM_NONE && taken.size == 2 + (size_t)COUNT * 5,
              "a large growing document has the wrong size");
        int intact = taken.bytes != NULL && taken.bytes[taken.size - 1] == ']';
        for (size_t i = 0; intact && i < COUNT; ++i) {
            const uint8_t *element = taken.bytes + 1 + i * 5;
            const uint32_t value = (uint32_t)element[1] << 24 | (uint32_t)element[2] << 16 |
                                   (uint32_t)element[3] << 8 | element[4];
            intact = element[0] == 'l' && value == i;
        }
        check(intact, "an element moved wrongly as a large block grew");
        free(taken.bytes);
    }
}

/* Lengths, counts and integers from 0 to 255 as "U" with the rule, "i"
 * without, and -128 as int8 by range; empty containers with a count of 0. */
static void uint8_first_sizes(void) {
    static const uint8_t with_rule[] = {'[', '{', '#', 'U', 1, 'U', 1, 'k', 'S', 'U', 2, 'a', 'b', 'U', 5, 'i', 0xFF,
                                        'i', 0x80, '[', '$', 'U', '#', 'U', 0, '{', '#', 'U', 0, ']'};
    static const uint8_t without[] = {'[', '{', '#', 'i', 1, 'i', 1, 'k', 'S', 'i', 2, 'a', 'b', 'i', 5, 'i', 0xFF,
                                      'I', 0xFF, 0x80, '[', '$', 'U', '#', 'i', 0, '{', '#', 'i', 0, ']'};
    for (int on = 0; on <= 1; ++on) {
        moxw_context_t *writer = moxw_open_growing_memory(0);
        moxw_set_uint8_first(writer, on);
        moxw_begin_array(writer, MOX_MIXED, 0);
        moxw_begin_object(writer, MOX_MIXED, 1);
        moxw_write_key(writer, "k");
        moxw_write_string(writer, "ab");
        moxw_end(writer);
        moxw_write_integer(writer, 5);
        moxw_write_integer(writer, -1);
        moxw_write_integer(writer, -128);
        moxw_write_empty_counted(writer, MOX_ARRAY, MOX_UINT8);
        moxw_write_empty_counted(writer, MOX_OBJECT, MOX_MIXED);
        moxw_write_empty_counted(writer, MOX_STRING, MOX_MIXED); /* refused: no container */
        moxw_end(writer);
        moxw_memory_result_t taken = moxw_close_growing_memory(writer);
        const uint8_t *expected = on ? with_rule : without;
        const size_t size = on ? sizeof with_rule : sizeof without;
        check(taken.problem.kind == MOX_PROBLEM_UNKNOWN_TYPE && taken.size == size &&
                  memcmp(taken.bytes, expected, size) == 0,
              on ? "uint8-first sizes differ" : "default sizes differ");
        free(taken.bytes);
    }
}

/* A typed buffer too large for any block: out of memory at the bytes held
 * before it, and a later small value is not placed after the gap. */
static void out_of_memory_stops_the_sink(void) {
    static const uint8_t one = 1;
    moxw_context_t *writer = moxw_open_growing_memory(64);
    moxw_begin_array(writer, MOX_MIXED, 0);
    moxw_write_null(writer);
    moxw_write_buffer(writer, &one, MOX_UINT8, SIZE_MAX / 4); /* never read: the block cannot grow to it */
    moxw_write_null(writer);
    moxw_memory_result_t taken = moxw_close_growing_memory(writer);
    check(taken.problem.kind == MOX_PROBLEM_OUT_OF_MEMORY, "a block that cannot grow is not out of memory");
    check(taken.size == taken.problem.offset, "the bytes held differ from the problem's offset");
    check(taken.size >= 2 && memcmp(taken.bytes, "[Z", 2) == 0, "the bytes before the failure are lost");
    check(taken.size < 16, "bytes were placed after the failed write");
    free(taken.bytes);
}

static void other_writers_and_null(void) {
    uint8_t buffer[8];
    moxw_memory_result_t taken = moxw_close_growing_memory(moxw_open_memory(buffer, buffer + sizeof buffer));
    check(taken.bytes == NULL && taken.size == 0 && taken.problem.kind == MOX_PROBLEM_NONE,
          "a fixed memory writer handed over bytes");
    taken = moxw_close_growing_memory(NULL);
    check(taken.bytes == NULL && taken.size == 0, "a null writer handed over bytes");
    moxw_set_uint8_first(NULL, true);
    /* Closed the ordinary way, the block goes with the writer (the sanitizers' leak check sees it). */
    moxw_context_t *writer = moxw_open_growing_memory(0);
    moxw_write_string(writer, "dropped");
    check(moxw_close_context(writer) == 10, "a plain close of a growing writer miscounts");
}

int main(void) {
    grows_past_its_first_block();
    grows_past_large_blocks();
    uint8_first_sizes();
    out_of_memory_stops_the_sink();
    other_writers_and_null();
    return failures == 0 ? 0 : 1;
}
