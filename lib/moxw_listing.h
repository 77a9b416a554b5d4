/* The listing build's emitter (see moxw_emitter.h): numbers in decimal in
 * the POSIX locale, each token on its own through the hooks, and every
 * element of a typed buffer on its own line. Not installed. */
#ifndef MOXW_LISTING_H
#define MOXW_LISTING_H

#include "moxw_core.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <type_traits>

// Numbers in the listing always use the POSIX locale, whatever the program
// set: the C locale object is made once and used only around the formatting.
static inline locale_t priv_moxw_listing_c_locale(void) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale;
}

MOX_PRINTF_LIKE(2, 3)
static inline void priv_disassembly_print(moxw_context_t *ctx, const char *format, ...) {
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

// One number's payload as a bracketed token in decimal; every integer
// type prints the same through long long.
template <typename T> static inline void priv_moxw_write_raw_number(moxw_context_t *ctx, T value) {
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

// One element of a typed buffer, host order at `slot`, through the public
// writer of its type.
static inline void priv_moxw_write_host_value(moxw_context_t *ctx, MOX_TYPE type, const uint8_t *slot) {
    switch (type) {
    case MOX_NULL: moxw_write_null(ctx); break;
    case MOX_NOOP: moxw_write_noop(ctx); break;
    case MOX_BOOL_TRUE: moxw_write_bool(ctx, 1); break;
    case MOX_BOOL_FALSE: moxw_write_bool(ctx, 0); break;
    case MOX_CHAR: moxw_write_char(ctx, mox_load<char>(slot)); break;
    case MOX_INT8: moxw_write_int8(ctx, mox_load<int8_t>(slot)); break;
    case MOX_UINT8: moxw_write_uint8(ctx, mox_load<uint8_t>(slot)); break;
    case MOX_INT16: moxw_write_int16(ctx, mox_load<int16_t>(slot)); break;
    case MOX_INT32: moxw_write_int32(ctx, mox_load<int32_t>(slot)); break;
    case MOX_INT64: moxw_write_int64(ctx, mox_load<int64_t>(slot)); break;
    case MOX_FLOAT32: moxw_write_float32(ctx, mox_load<float>(slot)); break;
    case MOX_FLOAT64: moxw_write_float64(ctx, mox_load<double>(slot)); break;
    default: break; // texts and containers have no fixed size
    }
}

// The listing shows every element on its own line, through the same public
// writers as any value.
static inline void priv_moxw_write_buffer_elements(moxw_context_t *ctx, const void *data, MOX_TYPE type,
                                                   size_t count) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    const size_t size = static_cast<size_t>(MOXI_TYPE_size[type]);
    for (size_t i = 0; i < count; ++i) priv_moxw_write_host_value(ctx, type, bytes + i * size);
}

#endif /* MOXW_LISTING_H */
