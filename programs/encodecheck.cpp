// encodecheck: writes eight fixed documents, compares them byte for byte with
// their expected encodings, then reads each expected encoding back and
// re-writes it as read. One verdict line per comparison; exit status 1 when
// any verdict failed.
#include "mox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Pairs each writing function with the bytes it must yield, and main hands every pair to run_test.
// There the function fills a buffer through a memory writer and comparemem prints the verdict. The
// expected bytes, not the buffer, are then read into a dynamic value and written again into the
// same buffer for a second verdict. A function of this type gets an open writer, must end each
// container it begins, and leaves closing the writer to run_test.
typedef void (*case_function_t)(moxw_context_t *);

// No expected text may hold a zero byte, since run_test measures it with strlen. A \x escape takes
// in all hex digits that follow it, so one put before a digit or a letter from a to f needs the
// literal split; here letters such as h, S, i and k end it.
static const char expected_mixed_dynamic_array[] = "[i\x05Si\x05helloi\x0A]";
// With a count (#i\x03) the array has no closing bracket: the reader stops after three elements.
static const char expected_mixed_static_array[] = "[#i\x03i\x05Si\x05helloi\x0A";
// With a type as well ($U) the elements lose their own markers, so 255, 170 and 221 take one byte
// each.
static const char expected_typed_static_array[] = "[$U#i\x03\xFF\xAA\xDD";
static const char expected_buffer_typed_static_array[] = "[$U#i\x03\xFF\xAA\xDD";
static const char expected_mixed_dynamic_object[] = "{i\x02k1i\x05i\x02k2Si\x05helloi\x02k3i\x0A}";
static const char expected_mixed_static_object[] = "{#i\x03i\x02k1i\x05i\x02k2Si\x05helloi\x02k3i\x0A";
static const char expected_typed_static_object[] = "{$U#i\x03i\x02k1\xFFi\x02k2\xAAi\x02k3\xDD";
static const char expected_integer_types[] = "[i\x33U\xFFI\x33\x33l\x33\x33\x33\x33L\x33\x33\x33\x33\x33\x33\x33\x33]";

static void write_mixed_elements(moxw_context_t *w) {
    moxw_write_int8(w, 5);
    moxw_write_string(w, "hello");
    moxw_write_int8(w, 10);
}

static void test_mixed_dynamic_array(moxw_context_t *w) {
    // A count of 0 stands for "not given", not for an empty array: the expected bytes have no #
    // and end in a bracket.
    moxw_begin_array(w, MOX_MIXED, 0);
    write_mixed_elements(w);
    moxw_end(w);
}

static void test_mixed_static_array(moxw_context_t *w) {
    moxw_begin_array(w, MOX_MIXED, 3);
    write_mixed_elements(w);
    moxw_end(w);
}

static void test_typed_static_array(moxw_context_t *w) {
    moxw_begin_array(w, MOX_UINT8, 3);
    moxw_write_uint8(w, 255);
    moxw_write_uint8(w, 170);
    moxw_write_uint8(w, 221);
    moxw_end(w);
}

// One call writes header and elements, so no begin or end surrounds it; the bytes must equal those
// of the element-by-element case.
static void test_buffer_typed_static_array(moxw_context_t *w) {
    static const uint8_t elements[] = {0xFF, 0xAA, 0xDD};
    moxw_write_buffer(w, elements, MOX_UINT8, 3);
}

static void write_mixed_members(moxw_context_t *w) {
    // Keys carry no S marker, unlike string values: "k1" becomes i\x02k1, while "hello" becomes
    // Si\x05hello.
    moxw_write_key(w, "k1");
    moxw_write_int8(w, 5);
    moxw_write_key(w, "k2");
    moxw_write_string(w, "hello");
    moxw_write_key(w, "k3");
    moxw_write_int8(w, 10);
}

static void test_mixed_dynamic_object(moxw_context_t *w) {
    moxw_begin_object(w, MOX_MIXED, 0);
    write_mixed_members(w);
    moxw_end(w);
}

static void test_mixed_static_object(moxw_context_t *w) {
    moxw_begin_object(w, MOX_MIXED, 3);
    write_mixed_members(w);
    moxw_end(w);
}

static void test_typed_static_object(moxw_context_t *w) {
    moxw_begin_object(w, MOX_UINT8, 3);
    moxw_write_key(w, "k1");
    moxw_write_uint8(w, 255);
    moxw_write_key(w, "k2");
    moxw_write_uint8(w, 170);
    moxw_write_key(w, "k3");
    moxw_write_uint8(w, 221);
    moxw_end(w);
}

static void test_integer_types(moxw_context_t *w) {
    moxw_begin_array(w, MOX_MIXED, 0);
    // Each signed value repeats the byte 0x33 over its width (51 is 0x33, 13107 is 0x3333), so its
    // expected bytes read the same in either byte order.
    moxw_write_int8(w, 51);
    moxw_write_uint8(w, 255);
    moxw_write_int16(w, 13107);
    moxw_write_int32(w, 858993459);
    moxw_write_int64(w, 3689348814741910323);
    moxw_end(w);
}

static void printhex(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Printable ASCII goes out as it is, anything else as hex without a leading zero: byte 5
        // prints as \x5, byte 255 as \xFF.
        if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) std::putchar(bytes[i]);
        else std::printf("\\x%X", static_cast<unsigned>(bytes[i]));
    }
}

// When the writer wrote more than the buffer holds, the left side shows the
// bytes the buffer kept.
static bool comparemem(const uint8_t *written, const uint8_t *expected, size_t expected_length, size_t count,
                       size_t capacity) {
    // The lengths are compared first, so memcmp runs only when count equals expected_length, which
    // lies within the buffer because run_test makes it twice that long.
    if (count == expected_length && std::memcmp(written, expected, expected_length) == 0) {
        std::puts("PASSED");
        return true;
    }
    std::printf("FAILED (");
    printhex(written, count < capacity ? count : capacity);
    std::printf("?=");
    printhex(expected, expected_length);
    std::puts(")");
    return false;
}

static bool run_test(const char *name, case_function_t write_case, const char *expected_text) {
    const uint8_t *expected = reinterpret_cast<const uint8_t *>(expected_text);
    size_t length = std::strlen(expected_text);
    // Room for twice the expected bytes lets a FAILED line show output that ran too long: 14
    // expected bytes get a buffer of 28.
    size_t capacity = 2 * length;
    // No newline here: the verdict that follows completes the line.
    std::printf("%s :", name);
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(capacity));
    // This one verdict stands for both comparisons, as the case ends before the second.
    if (!buffer) {
        std::puts("FAILED (out of memory)");
        return false;
    }

    moxw_context_t *writer = moxw_open_memory(buffer, buffer + capacity);
    write_case(writer);
    size_t written = moxw_close_context(writer);
    bool passed = comparemem(buffer, expected, length, written, capacity);

    // Reading starts from the expected bytes, so the second verdict does not depend on whether the
    // first passed. The buffer is free for reuse because comparemem is done with it.
    moxr_context_t *reader = moxr_open_memory(expected, expected + length);
    writer = moxw_open_memory(buffer, buffer + capacity);
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    moxrw_write_dynamic(writer, value, 0);
    written = moxw_close_context(writer);
    std::printf("%s_readwrite :", name);
    // The &= keeps an earlier failure; a plain assignment would let a good second pass hide it.
    passed &= comparemem(buffer, expected, length, written, capacity);

    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
    std::free(buffer);
    return passed;
}

int main() {
    bool passed = true;
    // Using &= rather than && makes each case run and print its lines even after one has failed.
    passed &= run_test("mixed_dynamic_array", test_mixed_dynamic_array, expected_mixed_dynamic_array);
    passed &= run_test("mixed_static_array", test_mixed_static_array, expected_mixed_static_array);
    passed &= run_test("typed_static_array", test_typed_static_array, expected_typed_static_array);
    passed &= run_test("buffer_typed_static_array", test_buffer_typed_static_array,
                       expected_buffer_typed_static_array);
    passed &= run_test("mixed_dynamic_object", test_mixed_dynamic_object, expected_mixed_dynamic_object);
    passed &= run_test("mixed_static_object", test_mixed_static_object, expected_mixed_static_object);
    passed &= run_test("typed_static_object", test_typed_static_object, expected_typed_static_object);
    passed &= run_test("integer_types", test_integer_types, expected_integer_types);
    return passed ? 0 : 1;
}
