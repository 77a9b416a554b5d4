/* The numbers JSON has, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: what a
 * high-precision number must be, checked in one place for the reader, the
 * writer and both converters. Not installed. */
#ifndef MOX_JSON_NUMBER_H
#define MOX_JSON_NUMBER_H

#include <cstddef>
#include <cstdint>

/* Whether the bytes seen so far can still begin a JSON number; fed in
 * pieces, for texts that never sit whole in memory. */
struct mox_json_number_check_t {
    enum : uint8_t { START, SIGN, ZERO, INTEGER, DOT, FRACTION, E, E_SIGN, EXPONENT, BAD } state = START;
    void feed(const uint8_t *bytes, size_t n) {
        for (size_t i = 0; i < n && state != BAD; ++i) {
            const uint8_t c = bytes[i];
            const bool digit = c >= '0' && c <= '9';
            switch (state) {
            case START: state = c == '-' ? SIGN : c == '0' ? ZERO : digit ? INTEGER : BAD; break;
            case SIGN: state = c == '0' ? ZERO : digit ? INTEGER : BAD; break;
            case ZERO: state = c == '.' ? DOT : (c == 'e' || c == 'E') ? E : BAD; break;
            case INTEGER: state = digit ? INTEGER : c == '.' ? DOT : (c == 'e' || c == 'E') ? E : BAD; break;
            case DOT: state = digit ? FRACTION : BAD; break;
            case FRACTION: state = digit ? FRACTION : (c == 'e' || c == 'E') ? E : BAD; break;
            case E: state = (c == '+' || c == '-') ? E_SIGN : digit ? EXPONENT : BAD; break;
            case E_SIGN:
            case EXPONENT: state = digit ? EXPONENT : BAD; break;
            default: break;
            }
        }
    }
    void feed(const char *bytes, size_t n) { feed(reinterpret_cast<const uint8_t *>(bytes), n); }
    void feed(uint8_t byte) { feed(&byte, 1); }
    bool failed() const { return state == BAD; } // no bytes after these can make a number
    bool complete() const { return state == ZERO || state == INTEGER || state == FRACTION || state == EXPONENT; }
};

/* Whether length bytes are a JSON number. */
static inline bool mox_text_is_json_number(const char *text, size_t length) {
    mox_json_number_check_t check;
    check.feed(reinterpret_cast<const uint8_t *>(text), length);
    return check.complete();
}

#endif /* MOX_JSON_NUMBER_H */
