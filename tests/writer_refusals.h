// Writer misuse, one row per refused call sequence, for both builds of the
// writer: what the encoding build writes (and the offset of the problem
// there), what the listing build prints, and the problem both record.
// Nothing of a refused call is written; the document stays readable.
#ifndef WRITER_REFUSALS_H
#define WRITER_REFUSALS_H

#include "mox_test_util.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Tabulates call sequences that make a moxw writer record a problem, with the exact output
// expected from each build. A row pairs a function that drives a moxw_context_t with the expected
// bytes, problem kind, offset and listing text. The calls run in order on one context, and many
// rows follow a refused call with accepted ones, which shows that the refusal left the open
// container, the pending key and the remaining count as they were. Some rows leave containers open
// yet expect their closing markers, so the context has to be closed before its output is compared.
struct Refusal {
    const char *name;
    // Takes only the context and captures nothing, so a row can be run once per build and in any
    // order.
    std::function<void(moxw_context_t *)> calls;
    // Rows with raw bytes go through bytes_of, because a plain literal would end at a zero byte
    // such as the length in null_string.
    std::string encoded;
    // The first problem met; later ones in the same row do not replace it.
    MOX_PROBLEM kind;
    // Counts the bytes written before the offending call, so 0 means that nothing had been written
    // yet. For a text that is written but recorded, it is where that value starts.
    size_t offset; // in the encoding
    // An explicit moxw_end starts a new line before the closing marker, while closing what was
    // left open prints the marker on the current line.
    std::string listed;
};

inline const std::vector<Refusal> &writer_refusals() {
    // Built on the first call and kept until the program exits, so callers may hold the returned
    // reference. Being in an inline function, the table is shared by the sources that include this
    // header.
    static const std::vector<Refusal> rows = {
        {"value_where_key_expected",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_int32(w, 7);
             moxw_write_string(w, "x");
             // A refused begin opens nothing, so the moxw_end below closes the object and not an
             // array.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_key(w, "k");
             moxw_write_int8(w, 1);
             moxw_end(w);
         },
         bytes_of({"{i", 1, "ki", 1, "}"}), MOX_PROBLEM_VALUE_WHERE_KEY_EXPECTED, 1,
         "\n[{]\n\t[i][1][k][i][1]\n[}]"},
        {"end_without_container",
         [](moxw_context_t *w) {
             moxw_write_null(w);
             // Nothing is open at the root. The null before it took one byte, hence offset 1, and
             // the null after it is still accepted.
             moxw_end(w);
             moxw_write_null(w);
         },
         "ZZ", MOX_PROBLEM_END_WITHOUT_CONTAINER, 1,
         "\n[Z]\n[Z]"},
        {"buffer_of_mixed", [](moxw_context_t *w) { moxw_write_buffer(w, "xyz", MOX_MIXED, 3); }, "",
         MOX_PROBLEM_BUFFER_TYPE_UNSIZED, 0,
         ""},
        {"buffer_of_arrays", [](moxw_context_t *w) { moxw_write_buffer(w, "xyz", MOX_ARRAY, 1); }, "",
         MOX_PROBLEM_BUFFER_TYPE_UNSIZED, 0,
         ""},
        {"buffer_of_objects", [](moxw_context_t *w) { moxw_write_buffer(w, "xyz", MOX_OBJECT, 2); }, "",
         MOX_PROBLEM_BUFFER_TYPE_UNSIZED, 0,
         ""},
        {"key_at_root", [](moxw_context_t *w) { moxw_write_key(w, "k"); }, "", MOX_PROBLEM_KEY_NOT_EXPECTED, 0,
         ""},
        {"key_in_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             // Only the opening bracket is out, so the offset is 1.
             moxw_write_key(w, "k");
             moxw_end(w);
         },
         "[]", MOX_PROBLEM_KEY_NOT_EXPECTED, 1,
         "\n[[]\n[]]"},
        {"second_key_in_a_row",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "a");
             // Key "a" stays pending and receives the 5. The offset is 4: the brace, the length
             // marker, the length and the letter.
             moxw_write_key(w, "b");
             moxw_write_int8(w, 5);
             moxw_end(w);
         },
         bytes_of({"{i", 1, "ai", 5, "}"}), MOX_PROBLEM_KEY_NOT_EXPECTED, 4,
         "\n[{]\n\t[i][1][a][i][5]\n[}]"},
        {"unknown_container_type",
         [](moxw_context_t *w) {
             // Neither number is accepted as a type, for a container or for a buffer. The null
             // then lands at the root, which shows that no array was opened.
             moxw_begin_array(w, static_cast<MOX_TYPE>(40), 2);
             moxw_write_buffer(w, "ab", static_cast<MOX_TYPE>(17), 2);
             moxw_write_null(w);
         },
         "Z", MOX_PROBLEM_UNKNOWN_TYPE, 0,
         "\n[Z]"},
        // counted containers
        {"element_beyond_count",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 1);
             moxw_write_null(w);
             // The count of 1 is used up, so this null and the array after it are both refused. A
             // counted array has no closing bracket, so the output ends with the first null.
             moxw_write_null(w);
             moxw_begin_array(w, MOX_MIXED, 0);
         },
         bytes_of({"[#i", 1, "Z"}), MOX_PROBLEM_COUNT_MISMATCH, 5,
         "\n[[][#][i][1]\n\t[Z]"},
        // No-ops: other readers skip them, so a count cannot include one,
        // and no typed container holds them; an uncounted one takes them.
        {"noop_in_counted_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_noop(w);
             moxw_begin_array(w, MOX_MIXED, 1);
             // Refused at offset 6, after the outer bracket, the accepted no-op and the four-byte
             // header. The slot stays free for the null.
             moxw_write_noop(w);
             moxw_write_null(w);
             moxw_end(w);
             moxw_end(w);
         },
         bytes_of({"[N[#i", 1, "Z]"}), MOX_PROBLEM_COUNT_MISMATCH, 6,
         "\n[[]\n\t[N]\n\t[[][#][i][1]\n\t\t[Z]\n\t\n[]]"},
        {"noop_in_counted_object",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 1);
             moxw_write_key(w, "a");
             // Refused between key and value; the key keeps waiting and takes the null.
             moxw_write_noop(w);
             moxw_write_null(w);
         },
         bytes_of({"{#i", 1, "i", 1, "aZ"}), MOX_PROBLEM_COUNT_MISMATCH, 7,
         "\n[{][#][i][1]\n\t[i][1][a][Z]"},
        {"noop_in_counted_typed_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_NULL, 1);
             // The array is both counted and typed, and the type mismatch is what gets recorded.
             // The null that follows adds no byte, since the header already states its type.
             moxw_write_noop(w);
             moxw_write_null(w);
         },
         bytes_of({"[$Z#i", 1}), MOX_PROBLEM_TYPE_MISMATCH, 6,
         "\n[[][$][Z][#][i][1]\n\t"},
        {"noop_in_array_typed_noop",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_NOOP, 0);
             // Even an array declared with the no-op type refuses one.
             moxw_write_noop(w);
             moxw_end(w);
         },
         "[$N]", MOX_PROBLEM_TYPE_MISMATCH, 3,
         "\n[[][$][N]\n[]]"},
        {"fewer_elements_at_end",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 2);
             moxw_write_null(w);
             // Records the missing element but still closes the array: the next null is listed at
             // the root, without a tab.
             moxw_end(w);
             moxw_write_null(w);
         },
         bytes_of({"[#i", 2, "ZZ"}), MOX_PROBLEM_COUNT_MISMATCH, 5,
         "\n[[][#][i][2]\n\t[Z]\n\n[Z]"},
        {"fewer_elements_at_close",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_UINT8, 3);
             // One of three elements is written and nothing is ended, so the mismatch is found at
             // the close, at offset 8. Only the uncounted outer array gets a bracket.
             moxw_write_uint8(w, 1);
         },
         bytes_of({"[[$U#i", 3, 1, "]"}), MOX_PROBLEM_COUNT_MISMATCH, 8,
         "\n[[]\n\t[[][$][U][#][i][3]\n\t\t[1][]]"},
        {"member_beyond_count",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 1);
             moxw_write_key(w, "a");
             moxw_begin_array(w, MOX_MIXED, 0); // a whole member
             moxw_end(w);
             // The nested array counted as one member however much it holds, so the object is full
             // and this key is refused at offset 9.
             moxw_write_key(w, "b");
             moxw_write_null(w);
             moxw_end(w);
         },
         bytes_of({"{#i", 1, "i", 1, "a[]"}), MOX_PROBLEM_COUNT_MISMATCH, 9,
         "\n[{][#][i][1]\n\t[i][1][a][[]\n\t[]]\n"},
        {"key_without_value",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 1);
             moxw_write_key(w, "a");
             // In a counted object a dangling key is recorded as a count mismatch; the uncounted
             // row below gets its own problem kind.
             moxw_end(w);
         },
         bytes_of({"{#i", 1, "i", 1, "a"}), MOX_PROBLEM_COUNT_MISMATCH, 7,
         "\n[{][#][i][1]\n\t[i][1][a]\n"},
        {"key_without_value_uncounted",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "a");
             // The key is already out and stays there; the closing brace follows it.
             moxw_end(w);
         },
         bytes_of({"{i", 1, "a}"}), MOX_PROBLEM_KEY_WITHOUT_VALUE, 4,
         "\n[{]\n\t[i][1][a]\n[}]"},
        {"key_without_value_at_close",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_INT8, 0);
             // Same problem as with an explicit end, found at the close instead: four header bytes
             // plus two for the key's length and letter give offset 6.
             moxw_write_key(w, "a");
         },
         bytes_of({"{$ii", 1, "a}"}), MOX_PROBLEM_KEY_WITHOUT_VALUE, 6,
         "\n[{][$][i]\n\t[i][1][a][}]"},
        {"ndarray_beyond_product",
         [](moxw_context_t *w) {
             const size_t dims[] = {2, 2};
             moxw_begin_ndarray(w, MOX_INT8, dims, 2);
             // The dimensions multiply to 2 * 2 = 4 elements, so the fifth value is refused at
             // offset 14: ten header bytes plus four elements.
             for (int8_t v = 1; v <= 5; ++v) moxw_write_int8(w, v);
         },
         bytes_of({"[$i#[i", 2, "i", 2, "]", 1, 2, 3, 4}), MOX_PROBLEM_COUNT_MISMATCH, 14,
         "\n[[][$][i][#][[][i][2][i][2][]]\n\t[1]\n\t[2]\n\t[3]\n\t[4]"},
        // typed containers
        {"other_integer_type",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_UINT8, 2);
             moxw_write_uint8(w, 7);
             // The value 7 would fit, but moxw_write_int8 names a different type than the array
             // holds. Its slot stays free for the 8.
             moxw_write_int8(w, 7);
             moxw_write_uint8(w, 8);
         },
         bytes_of({"[$U#i", 2, 7, 8}), MOX_PROBLEM_TYPE_MISMATCH, 7,
         "\n[[][$][U][#][i][2]\n\t[7]\n\t[8]"},
        {"string_in_uint8_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_UINT8, 0);
             moxw_write_string(w, "x");
             moxw_end(w);
         },
         "[$U]", MOX_PROBLEM_TYPE_MISMATCH, 3,
         "\n[[][$][U]\n[]]"},
        {"false_in_true_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_BOOL_TRUE, 1);
             // True and false are separate types here, so an array typed true refuses false. The
             // accepted true adds no byte after the header.
             moxw_write_bool(w, 0);
             moxw_write_bool(w, 1);
         },
         bytes_of({"[$T#i", 1}), MOX_PROBLEM_TYPE_MISMATCH, 6,
         "\n[[][$][T][#][i][1]\n\t"},
        {"array_in_uint8_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_UINT8, 1);
             moxw_begin_array(w, MOX_MIXED, 0);
             // A buffer is written as an array of its own, so it is refused like the array before
             // it, even though its elements are uint8.
             moxw_write_buffer(w, "a", MOX_UINT8, 1);
             moxw_write_uint8(w, 9);
         },
         bytes_of({"[$U#i", 1, 9}), MOX_PROBLEM_TYPE_MISMATCH, 6,
         "\n[[][$][U][#][i][1]\n\t[9]"},
        {"object_in_array_of_arrays",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_ARRAY, 0);
             moxw_write_key(w, "k");
             // The object's values are typed as arrays, so an object is refused while key "k"
             // keeps waiting. The array that follows takes it, and its opening bracket is left out
             // because the header implies it.
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_MIXED, 0);
         },
         bytes_of({"{$[i", 1, "k]}"}), MOX_PROBLEM_TYPE_MISMATCH, 6,
         "\n[{][$][[]\n\t[i][1][k][]][}]"},
        {"integer_beyond_uint8",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_UINT8, 1);
             // moxw_write_integer takes on the type of the container, so the value must fit that
             // range: -1 and 256 fall just outside uint8, and 255 is written as 0xFF.
             moxw_write_integer(w, -1);
             moxw_write_integer(w, 256);
             moxw_write_integer(w, 255);
         },
         bytes_of({"[$U#i", 1, 0xFF}), MOX_PROBLEM_TYPE_MISMATCH, 6,
         "\n[[][$][U][#][i][1]\n\t[255]"},
        {"integer_in_float_array",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_FLOAT64, 0);
             // The integer is not converted to a float, not even a value as small as 1.
             moxw_write_integer(w, 1);
         },
         "[$D]", MOX_PROBLEM_TYPE_MISMATCH, 3,
         "\n[[][$][D][]]"},
        // null arguments: refused, never an empty text
        {"null_string",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 1);
             moxw_write_string(w, nullptr);
             moxw_write_high_precision(w, nullptr);
             // An empty text differs from a null one: it is written with length 0 and fills the
             // single slot that the two refusals left free.
             moxw_write_string(w, "");
         },
         bytes_of({"[#i", 1, "Si", 0}), MOX_PROBLEM_NULL_ARGUMENT, 4,
         "\n[[][#][i][1]\n\t[S][i][0][]"},
        {"null_key",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, nullptr);
             moxw_write_key(w, "a");
             moxw_write_null(w);
         },
         bytes_of({"{i", 1, "aZ}"}), MOX_PROBLEM_NULL_ARGUMENT, 1,
         "\n[{]\n\t[i][1][a][Z][}]"},
        {"null_dims",
         [](moxw_context_t *w) {
             moxw_begin_ndarray(w, MOX_MIXED, nullptr, 2);
             // With zero dimensions the null pointer is accepted and a plain uncounted array
             // opens.
             moxw_begin_ndarray(w, MOX_MIXED, nullptr, 0); // no dimensions: uncounted
         },
         "[]", MOX_PROBLEM_NULL_ARGUMENT, 0,
         "\n[[][]]"},
        {"null_buffer", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_INT32, 2); }, "",
         MOX_PROBLEM_NULL_ARGUMENT, 0,
         ""},
        {"null_text_in_buffer",
         [](moxw_context_t *w) {
             const char *texts[] = {"a", nullptr};
             // One null text refuses the whole buffer. Not even the header or the valid "a" is
             // written, so the texts have to be checked before output starts.
             moxw_write_buffer(w, texts, MOX_STRING, 2);
         },
         "", MOX_PROBLEM_NULL_ARGUMENT, 0,
         ""},
        // sizes the format cannot carry
        {"count_beyond_int64",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_NULL, SIZE_MAX);
             // 2^63 is one more than INT64_MAX, the smallest count that is refused. The shift
             // needs a 64-bit size_t.
             moxw_begin_object(w, MOX_MIXED, size_t{1} << 63);
             moxw_write_null(w);
         },
         "Z", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         "\n[Z]"},
        {"count_int64_max_is_written",
         [](moxw_context_t *w) { moxw_begin_array(w, MOX_NULL, INT64_MAX); },
         bytes_of({"[$Z#L", 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), MOX_PROBLEM_COUNT_MISMATCH, 13,
         "\n[[][$][Z][#][L][9223372036854775807]"},
        {"dimension_beyond_int64",
         [](moxw_context_t *w) {
             // The first dimension is fine; one bad dimension refuses the whole header.
             const size_t dims[] = {1, size_t{1} << 63};
             moxw_begin_ndarray(w, MOX_NULL, dims, 2);
         },
         "", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         ""},
        {"dimensions_product_beyond_int64",
         [](moxw_context_t *w) {
             // Each dimension fits, but 2^62 * 2 = 2^63 does not.
             const size_t dims[] = {size_t{1} << 62, 2};
             moxw_begin_ndarray(w, MOX_NULL, dims, 2);
         },
         "", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         ""},
        {"dimensions_product_overflows",
         [](moxw_context_t *w) {
             // 2^32 * 2^32 wraps to 0 in 64 bits and stays 0 after the 3, so a check of the
             // finished product alone would let this through.
             const size_t dims[] = {size_t{1} << 32, size_t{1} << 32, 3};
             moxw_begin_ndarray(w, MOX_NULL, dims, 3);
         },
         "", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         ""},
        {"buffer_count_beyond_int64", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_NULL, SIZE_MAX); },
         "", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         ""},
        {"buffer_bytes_overflow", [](moxw_context_t *w) { moxw_write_buffer(w, "x", MOX_INT64, size_t{1} << 62); },
         "", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         ""},
        {"text_length_beyond_int64",
         [](moxw_context_t *w) {
             // These lengths far exceed the one-character texts, so they must be refused before
             // the text is read.
             moxw_write_string_length(w, "x", SIZE_MAX);
             moxw_write_high_precision_length(w, "1", size_t{1} << 63);
             moxw_begin_object(w, MOX_MIXED, 0);
             // This refusal happens at offset 1, after the brace, yet the row expects 0 from the
             // first one.
             moxw_write_key_length(w, "k", SIZE_MAX);
         },
         "{}", MOX_PROBLEM_SIZE_UNWRITABLE, 0,
         "\n[{][}]"},
        {"null_text_with_length",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             // A length of 0 does not excuse a null pointer; the key is still missing, so "k" is
             // accepted next.
             moxw_write_key_length(w, nullptr, 0);
             moxw_write_key_length(w, "k", 1);
             moxw_write_string_length(w, nullptr, 0);
             moxw_write_high_precision_length(w, nullptr, 1);
             moxw_write_null(w);
         },
         bytes_of({"{i", 1, "kZ}"}), MOX_PROBLEM_NULL_ARGUMENT, 1,
         "\n[{]\n\t[i][1][k][Z][}]"},
        // texts the format restricts: written as given, recorded
        {"char_above_127",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_char(w, 'a');
             // Recorded but still written. Offset 3 points at this value's own marker, after the
             // bracket and the two bytes of 'a'.
             moxw_write_char(w, '\x80');
         },
         bytes_of({"[CaC", 0x80, "]"}), MOX_PROBLEM_BAD_TEXT, 3,
         "\n[[]\n\t[C][a]\n\t[C][\x80][]]"},
        {"char_buffer_above_127", [](moxw_context_t *w) { moxw_write_buffer(w, "a\xff", MOX_CHAR, 2); },
         bytes_of({"[$C#i", 2, "a", 0xFF}), MOX_PROBLEM_BAD_TEXT, 0,
         "\n[[][$][C][#][i][2]\n\t[a]\n\t[\xFF]\n"},
        {"high_precision_buffer_not_a_number",
         [](moxw_context_t *w) {
             const char *texts[] = {"1", "1."};
             // "1" is fine, while "1." lacks a digit after the point. Both are written, and offset
             // 0 is the start of the buffer, not of the bad text.
             moxw_write_buffer(w, texts, MOX_HIGH_PRECISION, 2);
         },
         bytes_of({"[$H#i", 2, "i", 1, "1i", 2, "1."}), MOX_PROBLEM_BAD_TEXT, 0,
         "\n[[][$][H][#][i][2][i][1][1][i][2][1.]\n"},
    };
    return rows;
}

#endif
