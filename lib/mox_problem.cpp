// Short English names of the problem kinds, for messages, and the check
// behind MOX_PROBLEM_BAD_TEXT that reader and writer share.
#include "mox_internal.h"

// Each known kind selects a string literal, so the result lives as long as the program, is never
// null, and must not be freed or changed by the caller. No context is needed and no state is
// touched.
extern "C" const char *mox_problem_message(MOX_PROBLEM kind) {
    switch (kind) {
    // Also the answer for a null context, since moxr_get_problem gives this kind there.
    case MOX_PROBLEM_NONE: return "no problem";
    // Not proof of a failed allocation: moxr_read_dynamic_pooled records the same kind when it is
    // given no pool.
    case MOX_PROBLEM_OUT_OF_MEMORY: return "out of memory";
    case MOX_PROBLEM_UNKNOWN_TYPE: return "type names no value type";
    case MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED: return "value written where an object expects a key";
    case MOX_PROBLEM_KEY_NOT_EXPECTED: return "key written where no key is expected";
    case MOX_PROBLEM_END_WITHOUT_CONTAINER: return "container end with no open container";
    case MOX_PROBLEM_BUFFER_TYPE_UNSIZED: return "typed buffer of a type without fixed size";
    case MOX_PROBLEM_TRUNCATED: return "input ended inside a value";
    case MOX_PROBLEM_BAD_MARKER: return "byte is no value marker";
    case MOX_PROBLEM_BAD_SIZE: return "invalid length, count or dimension";
    case MOX_PROBLEM_TOO_DEEP: return "containers nested too deeply";
    case MOX_PROBLEM_TOO_MANY_EMPTY_ELEMENTS: return "too many elements without payload";
    case MOX_PROBLEM_MISSING_CLOSER: return "container not closed by its marker";
    case MOX_PROBLEM_TEXT_HOLDS_ZERO: return "text holds a zero byte";
    case MOX_PROBLEM_SINK_FAILED: return "output could not be written in full";
    case MOX_PROBLEM_COUNT_MISMATCH: return "container holds more or fewer elements than its count";
    case MOX_PROBLEM_TYPE_MISMATCH: return "value type differs from its container's element type";
    case MOX_PROBLEM_NULL_ARGUMENT: return "null where a text, key, dimension list or buffer is needed";
    case MOX_PROBLEM_SIZE_UNWRITABLE: return "count, length or dimension too large to write";
    case MOX_PROBLEM_VALUE_LEFT_OUT: return "value in the tree cannot be written";
    case MOX_PROBLEM_NO_VALUE: return "input has no further value";
    // One kind serves two checks, so the text names both: the reader records it for a
    // high-precision text such as "01" and for a char byte such as 200.
    case MOX_PROBLEM_BAD_TEXT: return "high-precision number is no JSON number, or char above 127";
    case MOX_PROBLEM_KEY_WITHOUT_VALUE: return "object closed after a key, before its value";
    // Listed without a default label, so that compilers which check switches over enums can report
    // a kind that has no case here.
    case MOX_PROBLEM_KINDS: break;
    }
    // Reached by MOX_PROBLEM_KINDS and by numbers that match no case, such as an integer cast to
    // the enum.
    return "unknown problem";
}
