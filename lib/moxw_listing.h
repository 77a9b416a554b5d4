/* The listing build's emitter, included once by moxw.cpp: every token in
 * square brackets, numbers in decimal in the POSIX locale, one element or
 * member to a line. Not installed. */
#ifndef MOXW_LISTING_H
#define MOXW_LISTING_H

#include <clocale>
#include <cstdarg>
#include <locale.h>
#include <type_traits>

// ------------------------------------------------------------------- hooks

// Numbers in the listing always use the POSIX locale, whatever the program
// set: the C locale object is made once and used only around the formatting.
static locale_t priv_moxw_listing_c_locale(void) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale;
}

MOX_PRINTF_LIKE(2, 3)
static void priv_disassembly_print(moxw_context_t *ctx, const char *format, ...) {
    char buffer[1024];
    locale_t c_locale = priv_moxw_listing_c_locale();
    locale_t previous = c_locale ? uselocale(c_locale) : static_cast<locale_t>(0);
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (c_locale) uselocale(previous);
    // A formatting error prints nothing; a result longer than the buffer is
    // cut to what the buffer holds, never its terminating zero byte.
    if (length <= 0) return;
    size_t written = static_cast<size_t>(length);
    if (written > sizeof buffer - 1) written = sizeof buffer - 1;
    priv_moxw_context_write(ctx, buffer, written);
}

static inline void priv_disassembly_begin(moxw_context_t *ctx) { priv_moxw_context_append(ctx, '['); }
static inline void priv_disassembly_end(moxw_context_t *ctx) { priv_moxw_context_append(ctx, ']'); }
static inline void priv_disassembly_indent(moxw_context_t *ctx) {
    priv_moxw_context_append(ctx, '\n');
    for (size_t level = priv_moxw_depth(ctx); level > 0; --level) priv_moxw_context_append(ctx, '\t');
}

// ------------------------------------------------------------ raw payloads

// One number's payload as a bracketed token in decimal; every integer
// type prints the same through long long.
template <typename T> static void priv_moxw_write_raw_number(moxw_context_t *ctx, T value) {
    priv_disassembly_begin(ctx);
    if constexpr (std::is_floating_point_v<T>) priv_disassembly_print(ctx, "%g", static_cast<double>(value));
    else priv_disassembly_print(ctx, "%lld", static_cast<long long>(value));
    priv_disassembly_end(ctx);
}

// A number: its tag when due, then its payload as text.
template <typename T>
static inline void priv_moxw_write_number(moxw_context_t *ctx, MOX_TYPE type, T value) {
    if (!priv_moxw_absent(ctx) && priv_moxw_tag_public(ctx, type)) priv_moxw_write_raw_number(ctx, value);
}

// A size, and a text after it, go out as tokens of their own, like any number.
static inline bool priv_moxw_place_sized(moxw_context_t *, int64_t, const void *, size_t) { return false; }

// The listing shows every element on its own line, through the same public
// writers a value tree goes through.
static void priv_moxw_write_buffer_elements(moxw_context_t *ctx, const void *data, MOX_TYPE type, size_t count,
                                            priv_moxw_text_length_t text_length) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (type == MOX_STRING || type == MOX_HIGH_PRECISION) {
        priv_moxw_write_texts(ctx, data, count, text_length);
    } else if (type == MOX_CHAR) {
        for (size_t i = 0; i < count; ++i) moxw_write_char(ctx, static_cast<char>(bytes[i]));
    } else {
        size_t size = static_cast<size_t>(MOXI_TYPE_size[type]);
        for (size_t i = 0; i < count; ++i)
            moxrw_write_dynamic(ctx, priv_moxr_pointer_to_dynamic(type, bytes + i * size), 0);
    }
}

// Every token of the listing goes through the hooks: no run is written
// straight into a buffer.
size_t priv_moxw_write_run(moxw_context_t *, const priv_moxw_run_t *, size_t first) { return first; }

priv_moxw_open_result_t priv_moxw_open_run(moxw_context_t *, MOX_TYPE, size_t, const priv_moxw_run_t *) {
    return {PRIV_MOXW_NOT_OPENED, 0};
}

#endif /* MOXW_LISTING_H */
