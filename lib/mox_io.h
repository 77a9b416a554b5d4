/* Input and output below the format: compiler shims, the memory span behind
 * memory sinks and sources, the endpoint kinds, and direct access to a
 * stdio stream's buffer. Shared by the writer and the reader. Not installed. */
#ifndef MOX_IO_H
#define MOX_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

/* ------------------------------------------------------ compiler shims */

#define MOX_ALWAYS_INLINE __attribute__((always_inline)) inline
#define MOX_NOINLINE __attribute__((noinline))
#define MOX_COLD __attribute__((cold, noinline))
#define MOX_PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#define MOX_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define MOX_UNLIKELY(condition) __builtin_expect(!!(condition), 0)

static inline uint16_t mox_bswap16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t mox_bswap32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t mox_bswap64(uint64_t v) { return __builtin_bswap64(v); }

/* The number of the highest set bit of a mask that is not 0. */
static inline unsigned mox_highest_bit(uint32_t mask) { return 31u - static_cast<unsigned>(__builtin_clz(mask)); }

/* a * b and a + b into *out; true when the result does not fit. */
static inline bool mox_mul_overflow(size_t a, size_t b, size_t *out) { return __builtin_mul_overflow(a, b, out); }
static inline bool mox_add_overflow(size_t a, size_t b, size_t *out) { return __builtin_add_overflow(a, b, out); }

/* ---------------------------------------------------------- huge pages */

/* Linux's huge pages on x86-64 and arm64. */
enum { MOX_HUGE_PAGE = 2 * 1024 * 1024 };

/* Blocks at least this large are worth the hint below. */
enum { MOX_HUGE_BLOCK = 8 * 1024 * 1024 };

/* Asks Linux to back the whole huge pages inside [block, block + bytes)
 * with huge pages: a large block then costs a few hundred page faults
 * instead of one per 4 KiB, most of the time of filling fresh memory. Only
 * a hint: where it is refused, or elsewhere, the memory stays as it is. */
static inline void mox_advise_huge_pages(void *block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (begin + MOX_HUGE_PAGE - 1) & ~static_cast<uintptr_t>(MOX_HUGE_PAGE - 1);
    const uintptr_t end = (begin + bytes) & ~static_cast<uintptr_t>(MOX_HUGE_PAGE - 1);
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

/* A heap block of `used` bytes (null for none) resized to `wanted`, for
 * blocks that may grow large: grown to MOX_HUGE_BLOCK or more, it moves into a new
 * block asked for in huge pages and its bytes are copied. realloc would move
 * a large block with mremap, keeping 4 KiB pages whose every new one faults
 * in alone, and cannot move it at all once it was advised (its mapping is
 * split), when glibc copies it anyway into memory not advised. Null when
 * out of memory, the block then as it was. */
static inline void *mox_resize_block(void *block, size_t used, size_t wanted) {
    if (wanted < MOX_HUGE_BLOCK || (block && wanted <= used))
        return block ? std::realloc(block, wanted) : std::malloc(wanted ? wanted : 1);
    void *grown = std::malloc(wanted);
    if (!grown) return nullptr;
    mox_advise_huge_pages(grown, wanted);
    if (block) {
        std::memcpy(grown, block, used < wanted ? used : wanted);
        std::free(block);
    }
    return grown;
}

/* --------------------------------------------------------- memory span */

/* The record behind a memory sink or source. */
typedef struct priv_mem_span_t {
    uint8_t *begin;
    uint8_t *cursor;
    uint8_t *end;
} priv_mem_span_t;

/* A span over [begin, end); a reversed range holds nothing. Null when it
 * cannot be allocated. The bytes stay the caller's. */
static inline priv_mem_span_t *priv_mem_span_open(uint8_t *begin, uint8_t *end) {
    priv_mem_span_t *span = static_cast<priv_mem_span_t *>(std::malloc(sizeof *span));
    if (!span) return nullptr;
    span->begin = begin;
    span->cursor = begin;
    span->end = end < begin ? begin : end;
    return span;
}

/* The close callback of memory sinks and sources: frees the span record,
 * never the caller's bytes. */
static inline int priv_mem_span_close(void *span) {
    std::free(span);
    return 0;
}

/* Bytes between the span's cursor and its end. */
static inline size_t priv_mem_span_room(const priv_mem_span_t *span) {
    return static_cast<size_t>(span->end - span->cursor);
}

/* Which built-in endpoint a context was opened on; the built-in ones take
 * direct paths instead of an indirect call per byte. */
enum mox_endpoint_kind : uint8_t { MOX_ENDPOINT_CALLBACK, MOX_ENDPOINT_MEMORY, MOX_ENDPOINT_FILE };

/* ------------------------------------------------- stdio stream buffers */

/* Under glibc a stream's buffer is reachable the way putc_unlocked and
 * getc_unlocked reach it; elsewhere, or built with MOX_STDIO_BUFFER_ACCESS
 * 0 (CMake option of that name), no bytes are ever at hand and every
 * caller takes the stdio calls. Either way the stream ends up exactly
 * where the calls would leave it. */

#ifndef MOX_STDIO_BUFFER_ACCESS
#define MOX_STDIO_BUFFER_ACCESS 1
#endif

#if defined(__GLIBC__) && MOX_STDIO_BUFFER_ACCESS

/* The free part of the stream's write buffer: its first byte, with *end set
 * just past its last. Empty (a full buffer; a line-buffered or unbuffered
 * stream offers none) when the two are equal. */
static inline uint8_t *mox_io_file_write_window(FILE *stream, uint8_t **end) {
    *end = reinterpret_cast<uint8_t *>(stream->_IO_write_end);
    return reinterpret_cast<uint8_t *>(stream->_IO_write_ptr);
}

/* The n bytes placed at the start of mox_io_file_write_window are written. */
static inline void mox_io_file_write_commit(FILE *stream, size_t n) { stream->_IO_write_ptr += n; }

/* Bytes the stream has read ahead and not yet handed out. */
static inline size_t mox_io_file_buffered(const FILE *stream) {
    return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

/* The first of those bytes; only valid while some are buffered. */
static inline const uint8_t *mox_io_file_cursor(const FILE *stream) {
    return reinterpret_cast<const uint8_t *>(stream->_IO_read_ptr);
}

/* Hands out n buffered bytes already used from mox_io_file_cursor. */
static inline void mox_io_file_skip(FILE *stream, size_t n) { stream->_IO_read_ptr += n; }

#else /* no buffer at hand: every caller takes the stdio calls */

static inline uint8_t *mox_io_file_write_window(FILE *, uint8_t **end) { return *end = nullptr; }
static inline void mox_io_file_write_commit(FILE *, size_t) {}
static inline size_t mox_io_file_buffered(const FILE *) { return 0; }
static inline const uint8_t *mox_io_file_cursor(const FILE *) { return nullptr; }
static inline void mox_io_file_skip(FILE *, size_t) {}

#endif

/* The next byte (0..255) without taking it, or -1 at the end. */
static inline int mox_io_file_peek(FILE *stream) {
    if (mox_io_file_buffered(stream) > 0) return *mox_io_file_cursor(stream);
    const int c = getc_unlocked(stream);
    if (c == EOF) return -1;
    ungetc(c, stream);
    return c;
}

#endif /* MOX_IO_H */
