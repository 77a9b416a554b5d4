#include "json_scalars.h"
#include "utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

void write_json_integer(json_text *out, int64_t number) {
    char digits[24];
    out->append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
}

void write_json_floating(json_text *out, double number, json_text_notes *notes) {
    if (!std::isfinite(number)) {
        notes->non_finite = true;
        out->append("null");
        return;
    }
    char digits[32];
    char *end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const size_t length = static_cast<size_t>(end - digits);
    out->append(digits, length);
    if (!std::memchr(digits, '.', length) && !std::memchr(digits, 'e', length)) out->append(".0");
}

namespace {

// What each byte of a text needs: 0 none, 1 an escape, 2 a UTF-8 check.
struct byte_classes {
    uint8_t of[256];
    constexpr byte_classes() : of() {
        for (int b = 0; b < 0x20; ++b) of[b] = 1;
        of[static_cast<uint8_t>('"')] = of[static_cast<uint8_t>('\\')] = 1;
        for (int b = 0x80; b < 0x100; ++b) of[b] = 2;
    }
};
constexpr byte_classes text_bytes;

// Eight bytes at once: none below 0x20, none 0x80 or above, no quote and
// no backslash (a byte is below n when x - n borrows into its high bit).
bool eight_need_nothing(const unsigned char *bytes) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    uint64_t x;
    std::memcpy(&x, bytes, sizeof x);
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const uint64_t controls = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | controls | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) == 0;
}

void escape(json_text *out, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    switch (byte) {
    case '"': out->append("\\\""); break;
    case '\\': out->append("\\\\"); break;
    case '\n': out->append("\\n"); break;
    case '\r': out->append("\\r"); break;
    case '\t': out->append("\\t"); break;
    case '\b': out->append("\\b"); break;
    case '\f': out->append("\\f"); break;
    default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
        out->append(escaped, sizeof escaped);
    }
    }
}

void replace(json_text *out, json_text_notes *notes) {
    notes->invalid_utf8 = true;
    out->append("\xEF\xBF\xBD");
}

} // namespace

// The sequence carried over, completed from the piece's first bytes: its
// bytes whole, carried again while the piece is too short to tell, or each
// replaced (the lead, then the continuation bytes after it, which can begin
// nothing). Returns where the piece goes on.
size_t json_string_writer::finish_carried(json_text *out, const unsigned char *bytes, size_t length, bool last,
                                          json_text_notes *notes) {
    unsigned char joint[4];
    std::memcpy(joint, carry_, carried_);
    const size_t needed = utf8_sequence_begun(joint, carried_);
    const size_t taken = length < needed - carried_ ? length : needed - carried_;
    std::memcpy(joint + carried_, bytes, taken);
    const size_t have = carried_ + taken;
    if (utf8_sequence_length(joint, have)) {
        out->append(reinterpret_cast<const char *>(joint), have);
        carried_ = 0;
        return taken;
    }
    if (!last && have < needed && utf8_sequence_begun(joint, have)) {
        std::memcpy(carry_, joint, have);
        carried_ = have;
        return length;
    }
    for (size_t i = 0; i < carried_; ++i) replace(out, notes);
    carried_ = 0;
    return 0;
}

// Bytes that need nothing, valid UTF-8 included, go out in one piece up to
// the next byte that needs an escape or a replacement.
void json_string_writer::piece(json_text *out, const char *text, size_t length, bool last, json_text_notes *notes) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t i = carried_ ? finish_carried(out, bytes, length, last, notes) : 0;
    if (carried_) return;
    size_t clean_from = i;
    while (i < length) {
        if (i + 8 <= length && eight_need_nothing(bytes + i)) {
            i += 8;
            continue;
        }
        const uint8_t needs = text_bytes.of[bytes[i]];
        if (needs == 0) {
            ++i;
            continue;
        }
        const size_t sequence = needs == 2 ? utf8_sequence_length(bytes + i, length - i) : 0;
        if (sequence) {
            i += sequence;
            continue;
        }
        out->append(text + clean_from, i - clean_from);
        if (needs == 2 && !last && length - i < 4 && utf8_sequence_begun(bytes + i, length - i)) {
            carried_ = length - i; // the rest of it comes with the next piece
            std::memcpy(carry_, bytes + i, carried_);
            return;
        }
        if (needs == 2) replace(out, notes);
        else escape(out, bytes[i]);
        clean_from = ++i;
    }
    out->append(text + clean_from, length - clean_from);
}

void write_json_string(json_text *out, const char *text, size_t length, json_text_notes *notes) {
    json_string_writer string;
    string.open(out);
    string.piece(out, text, length, true, notes);
    string.close(out);
}

void write_json_high_precision(json_text *out, const char *digits, size_t length, json_text_notes *notes) {
    if (mox_text_is_json_number(digits, length)) {
        out->append(digits, length);
        return;
    }
    notes->bad_number = true;
    write_json_string(out, digits, length, notes);
}
