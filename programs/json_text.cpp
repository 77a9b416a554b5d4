/*
 * Moves gathered JSON text from the buffer to a stream or a length-limited string; the first
 * failure sticks, and later pieces are dropped.
 */
#include "json_text.h"

#include <algorithm>
#include <cerrno>
#include <new>

bool json_text::pass_on() {
    if (used_) take(buffer_.get(), used_);
    used_ = 0;
    return !failed_;
}

void json_text::take(const char *bytes, size_t length) {
    if (failed_) return;
    if (stream_) {
        if (std::fwrite(bytes, 1, length, stream_) != length) {
            failed_ = true;
            write_error_ = errno ? errno : EIO; // kept now: reading the input goes on and may change errno
        }
        return;
    }
    // The min keeps this from wrapping once the string exceeds the limit. With limit 10 and size
    // 8, five bytes add two, then fail.
    const size_t room = limit_ - std::min(limit_, text_->size());
    try {
        text_->append(bytes, std::min(length, room));
    } catch (const std::bad_alloc &) {
        failed_ = limit_reached_ = true;
        return;
    }
    if (length > room) failed_ = limit_reached_ = true;
}

void json_layout::indent(json_text *out, size_t depth) {
    static const char spaces[] = "                                                                ";
    constexpr size_t levels_at_once = (sizeof spaces - 1) / 2;
    // Leaves at most one run of spaces for the last append.
    for (; depth > levels_at_once; depth -= levels_at_once) out->append(spaces, 2 * levels_at_once);
    out->append(spaces, 2 * depth);
}
