/* The element type the optimiser gives a container: one rule for every
 * writer that chooses one (the re-writer from a tree, fromjson from a JSON
 * document), so that the same values get the same header whichever way
 * they come. Not installed. */
#ifndef MOX_ELEMENT_CHOICE_H
#define MOX_ELEMENT_CHOICE_H

#include "mox.h"
#include "mox_integer_type.h"

#include <cstdint>

/* What the choice needs to know of a container's elements, gathered one
 * element at a time: the types present (each integer by the smallest type
 * that holds it), whether an integer needs int8 rather than uint8, and
 * whether a text is other than a single character. */
struct mox_element_survey_t {
    uint32_t type_mask = 0;
    bool negative_int8 = false;
    bool long_text = false;

    void add(MOX_TYPE type) { type_mask |= 1u << type; }
    void add_integer(int64_t value) {
        const MOX_TYPE smallest = mox_smallest_integer_type(value);
        type_mask |= 1u << smallest;
        negative_int8 |= smallest == MOX_INT8 && value < 0;
    }
    /* An empty text counts as long: as a char it would come back as the
     * character with code 0, which other readers see as a one-character
     * string. So does one byte above 127, which no char may hold. */
    void add_text(MOX_TYPE type, const char *text, size_t length) {
        type_mask |= 1u << type;
        long_text |= length != 1 || static_cast<unsigned char>(text[0]) > 127;
    }
};

/* One type for every element surveyed, or MOX_MIXED (none surveyed, or
 * types that share none): integers take the widest of their smallest types,
 * int16 where int8 and uint8 meet (int8 cannot hold 200, nor uint8 -5);
 * texts chars when every one is a single character. */
static inline MOX_TYPE mox_common_element_type(const mox_element_survey_t &survey) {
    constexpr uint32_t integers = (1u << MOX_INT8) | (1u << MOX_UINT8) | (1u << MOX_INT16) | (1u << MOX_INT32) |
                                  (1u << MOX_INT64);
    constexpr uint32_t texts = (1u << MOX_CHAR) | (1u << MOX_STRING);
    const uint32_t mask = survey.type_mask;
    if (mask == 0) return MOX_MIXED;
    const MOX_TYPE highest = static_cast<MOX_TYPE>(31 - __builtin_clz(mask));
    if ((mask & ~integers) == 0) return highest == MOX_UINT8 && survey.negative_int8 ? MOX_INT16 : highest;
    if ((mask & ~texts) == 0) return survey.long_text ? MOX_STRING : MOX_CHAR;
    if ((mask & (mask - 1)) == 0) return highest;
    return MOX_MIXED;
}

#endif /* MOX_ELEMENT_CHOICE_H */
