// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
#ifndef MOX_PROGRAMS_UTF8_H
#define MOX_PROGRAMS_UTF8_H

#include <cstddef>
#include <cstdint>

// The length of the sequence that the bytes at text (at most available
// bytes, the sequence's first ones or all of it) begin, when they can begin
// a well-formed one; 0 when they cannot. text[0] is 0x80 or above.
inline size_t utf8_sequence_begun(const unsigned char *text, size_t available) {
    const unsigned char lead = text[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (available < 2) return length;
    if (text[1] < low || text[1] > high) return 0;
    const size_t present = available < length ? available : length;
    for (size_t i = 2; i < present; ++i)
        if ((text[i] & 0xC0) != 0x80) return 0;
    return length;
}

// The length of the well-formed sequence at text (at most available bytes
// long), or 0 when it is not one. text[0] is 0x80 or above.
inline size_t utf8_sequence_length(const unsigned char *text, size_t available) {
    const size_t length = utf8_sequence_begun(text, available);
    return available >= length ? length : 0;
}

#endif
