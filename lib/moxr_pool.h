/* The reader's pool: the storage of pooled reads (moxr_read_dynamic_pooled).
 * Small blocks are cut from large chunks one after another, so a read makes
 * a few allocations instead of one per text, key and block; a block above
 * MOXR_POOL_LARGE gets a chunk of its own, which grows and shrinks by
 * realloc as a heap block would. Nothing is freed before the pool is
 * released, in one pass over its chunks, or reset, which keeps the shared
 * chunks for the next reads. Not installed. */
#ifndef MOXR_POOL_H
#define MOXR_POOL_H

#include "mox_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

/* A lookup index of a pooled tree comes from the heap, behind this link,
 * and not from the pool: lookups may run in several threads at once, and
 * the pool's cutting is not theirs to share. The pool frees them with its
 * trees. */
typedef struct priv_moxr_pooled_index_t {
    struct priv_moxr_pooled_index_t *next;
} priv_moxr_pooled_index_t;

static_assert(sizeof(priv_moxr_pooled_index_t) % alignof(priv_moxr_key_entry_t) == 0,
              "index entries after the link stay aligned");

/* Every chunk starts with this header; its blocks follow. Linked both ways
 * so that a large block's chunk can move when it is resized. */
typedef struct priv_moxr_chunk_t {
    struct priv_moxr_chunk_t *prev; /* newer */
    struct priv_moxr_chunk_t *next; /* older; in the spare list, the next to use */
    size_t shared_bytes;            /* bytes to cut blocks from; 0: one block's own */
} priv_moxr_chunk_t;

struct moxr_pool_t {
    priv_moxr_chunk_t *chunks; /* newest first */
    uint8_t *cursor;           /* the free bytes of the chunk being cut: [cursor, end) */
    uint8_t *end;
    uint8_t *last;             /* the block cut last, which can grow or shrink in place */
    size_t next_chunk;         /* bytes of the next chunk to cut from */
    priv_moxr_chunk_t *spare;  /* chunks to cut from that a reset kept, smallest first */
    size_t shared_total;       /* bytes of all shared chunks, spare ones included */
    priv_moxr_pooled_index_t *indexes; /* lookup indexes of its trees; pushed atomically */
};

enum : size_t {
    MOXR_POOL_ALIGN = 8,                /* every slot and text header is 8-byte aligned */
    MOXR_POOL_LARGE = 4096,             /* larger blocks get chunks of their own */
    MOXR_POOL_FIRST_CHUNK = 16 * 1024,  /* small documents take little */
    MOXR_POOL_MAX_CHUNK = 1024 * 1024,     /* chunks double up to this size, so a tree
                                              leaves at most this much unused... */
    MOXR_POOL_LARGE_TREE = 32 * 1024 * 1024, /* ...until the chunks hold this much: */
    MOXR_POOL_LARGE_CHUNK = MOX_HUGE_BLOCK,  /* then chunks take whole huge pages */
};

static_assert(sizeof(priv_moxr_chunk_t) % MOXR_POOL_ALIGN == 0, "blocks after a chunk header stay aligned");

/* bytes rounded up to whole MOXR_POOL_ALIGN units; 0 when that wraps. */
static inline size_t priv_moxr_round_up(size_t bytes) {
    return (bytes + (MOXR_POOL_ALIGN - 1)) & ~(size_t)(MOXR_POOL_ALIGN - 1);
}

/* Where a chunk's blocks begin, after its header. */
static inline uint8_t *priv_moxr_get_chunk_bytes(priv_moxr_chunk_t *chunk) {
    return reinterpret_cast<uint8_t *>(chunk + 1);
}

/* Makes the newly allocated (or moved) chunk the list's entry for its place. */
static inline void priv_moxr_link_chunk(moxr_pool_t *pool, priv_moxr_chunk_t *chunk) {
    if (chunk->prev) chunk->prev->next = chunk;
    else pool->chunks = chunk;
    if (chunk->next) chunk->next->prev = chunk;
}

/* Puts a chunk first in the list. */
static inline void priv_moxr_push_chunk(moxr_pool_t *pool, priv_moxr_chunk_t *chunk) {
    chunk->prev = nullptr;
    chunk->next = pool->chunks;
    priv_moxr_link_chunk(pool, chunk);
}

/* A new chunk of `bytes` after its header, first in the list, shared or a
 * block's own; null when out of memory. */
static inline priv_moxr_chunk_t *priv_moxr_add_chunk(moxr_pool_t *pool, size_t bytes, bool shared) {
    if (bytes > SIZE_MAX - sizeof(priv_moxr_chunk_t)) return nullptr;
    priv_moxr_chunk_t *chunk = static_cast<priv_moxr_chunk_t *>(std::malloc(sizeof(priv_moxr_chunk_t) + bytes));
    if (!chunk) return nullptr;
    chunk->shared_bytes = shared ? bytes : 0;
    priv_moxr_push_chunk(pool, chunk);
    return chunk;
}

static inline void priv_moxr_advise_huge_pages(priv_moxr_chunk_t *chunk) {
    mox_advise_huge_pages(chunk, sizeof *chunk + chunk->shared_bytes);
}

/* The next shared chunk: one a reset kept, or a new one, each new one twice
 * the last up to MOXR_POOL_MAX_CHUNK, and MOXR_POOL_LARGE_CHUNK once the
 * tree is large. */
static inline priv_moxr_chunk_t *priv_moxr_take_shared_chunk(moxr_pool_t *pool) {
    priv_moxr_chunk_t *chunk = pool->spare;
    if (chunk) {
        pool->spare = chunk->next;
        priv_moxr_push_chunk(pool, chunk);
    } else if ((chunk = priv_moxr_add_chunk(pool, pool->next_chunk, true))) {
        if (pool->next_chunk >= 2 * MOX_HUGE_PAGE) priv_moxr_advise_huge_pages(chunk);
        pool->shared_total += pool->next_chunk;
        if (pool->shared_total >= MOXR_POOL_LARGE_TREE) pool->next_chunk = MOXR_POOL_LARGE_CHUNK;
        else if (pool->next_chunk < MOXR_POOL_MAX_CHUNK) pool->next_chunk *= 2;
    }
    return chunk;
}

/* The chunk of a block that has one of its own. */
static inline priv_moxr_chunk_t *priv_moxr_find_chunk(void *block) {
    return static_cast<priv_moxr_chunk_t *>(block) - 1;
}

/* priv_moxr_alloc_pooled when the current chunk cannot serve: a large
 * block's own chunk, or the next shared chunk. bytes is rounded. */
MOX_NOINLINE static void *priv_moxr_alloc_pooled_slow(moxr_pool_t *pool, size_t bytes) {
    if (bytes > MOXR_POOL_LARGE) {
        priv_moxr_chunk_t *own = priv_moxr_add_chunk(pool, bytes, false);
        return own ? priv_moxr_get_chunk_bytes(own) : nullptr;
    }
    // The rest of the current chunk (under MOXR_POOL_LARGE) is left unused.
    priv_moxr_chunk_t *chunk = priv_moxr_take_shared_chunk(pool);
    if (!chunk) return nullptr;
    pool->cursor = priv_moxr_get_chunk_bytes(chunk);
    pool->end = pool->cursor + chunk->shared_bytes;
    pool->last = pool->cursor;
    pool->cursor += bytes;
    return pool->last;
}

/* A block of `bytes` (any number, 0 included); null when out of memory. */
static inline void *priv_moxr_alloc_pooled(moxr_pool_t *pool, size_t bytes) {
    bytes = priv_moxr_round_up(bytes);
    if (bytes == 0 || bytes < MOXR_POOL_ALIGN) bytes = MOXR_POOL_ALIGN; // 0, or wrapped round
    if (MOX_LIKELY(bytes <= static_cast<size_t>(pool->end - pool->cursor) && bytes <= MOXR_POOL_LARGE)) {
        pool->last = pool->cursor;
        pool->cursor += bytes;
        return pool->last;
    }
    return priv_moxr_alloc_pooled_slow(pool, bytes);
}

/* A block of old_bytes (as asked for when it was made or last resized; 0
 * for a null block) resized to new_bytes, its bytes kept up to the smaller
 * size: in place when it is the last block cut or has its own chunk, else
 * copied to a new block (the old one stays until the pool is released).
 * Null when out of memory, the block then as it was. */
static inline void *priv_moxr_resize_pooled(moxr_pool_t *pool, void *block, size_t old_bytes, size_t new_bytes) {
    if (!block) return priv_moxr_alloc_pooled(pool, new_bytes);
    if (old_bytes > MOXR_POOL_LARGE) { // a chunk of its own: moves as the heap moves it
        priv_moxr_chunk_t *chunk = priv_moxr_find_chunk(block);
        if (new_bytes > SIZE_MAX - sizeof *chunk) return nullptr;
        priv_moxr_chunk_t *moved = static_cast<priv_moxr_chunk_t *>(std::realloc(chunk, sizeof *chunk + new_bytes));
        if (!moved) return nullptr;
        priv_moxr_link_chunk(pool, moved);
        return priv_moxr_get_chunk_bytes(moved);
    }
    uint8_t *bytes = static_cast<uint8_t *>(block);
    const size_t rounded = priv_moxr_round_up(new_bytes);
    if (bytes == pool->last && rounded >= new_bytes && rounded <= MOXR_POOL_LARGE &&
        rounded <= static_cast<size_t>(pool->end - bytes)) {
        pool->cursor = bytes + (rounded ? rounded : MOXR_POOL_ALIGN);
        return block;
    }
    if (new_bytes <= old_bytes) return block; // shrinks where it stands
    void *moved = priv_moxr_alloc_pooled(pool, new_bytes);
    if (moved) std::memcpy(moved, block, old_bytes);
    return moved;
}

/* Gives a block back where that is cheap: the last block cut, or a block
 * with its own chunk (old_bytes as for priv_moxr_resize_pooled). Any other
 * block stays until the pool is released. */
static inline void priv_moxr_free_pooled(moxr_pool_t *pool, void *block, size_t old_bytes) {
    if (!block) return;
    if (block == pool->last) {
        pool->cursor = pool->last;
        pool->last = nullptr;
    } else if (old_bytes > MOXR_POOL_LARGE) {
        priv_moxr_chunk_t *chunk = priv_moxr_find_chunk(block);
        if (chunk->prev) chunk->prev->next = chunk->next;
        else pool->chunks = chunk->next;
        if (chunk->next) chunk->next->prev = chunk->prev;
        std::free(chunk);
    }
}

/* The slot after an object's keys holds its lookup index once a lookup has
 * built it. Until then it holds nothing in a tree of its own, and its
 * pool, marked in the lowest bit, in a pooled tree: the index is then
 * freed with that pool. */
static inline uintptr_t priv_moxr_mark_pool(moxr_pool_t *pool) {
    return pool ? reinterpret_cast<uintptr_t>(pool) | 1u : 0;
}

static inline moxr_pool_t *priv_moxr_unmark_pool(uintptr_t slot) {
    return (slot & 1u) ? reinterpret_cast<moxr_pool_t *>(slot & ~(uintptr_t)1) : nullptr;
}

#endif /* MOXR_POOL_H */
