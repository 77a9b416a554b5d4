// The writer in its encoding build: bytes of every value, container header
// and typed buffer, the memory and stream sinks, and refused misuse.
#include "mox_test_util.h"
#include "sink_failure_checks.h"
#include "writer_refusals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using Calls = std::function<void(moxw_context_t *)>;

// One row of the table behind the two tests that walk it. The calls get an open writer and may
// leave containers open, because closing the writer is part of what is checked: expected holds the
// whole document, closers added by the close included.
struct Case {
    // Printed with a failed check, since the loops over the table would not otherwise say which
    // row broke.
    const char *name;
    Calls calls;
    std::string expected;
};

// Three members without the begin and end around them, so the counted and the uncounted object
// share them. The number must stay in step with the count of 3 that mixed_static_object declares.
void write_mixed_members(moxw_context_t *w) {
    moxw_write_key(w, "k1");
    moxw_write_int8(w, 5);
    moxw_write_key(w, "k2");
    moxw_write_string(w, "hello");
    moxw_write_key(w, "k3");
    moxw_write_int8(w, 10);
}

// Three members whose values are all uint8, as a container typed MOX_UINT8 needs. The typed object
// case and the stream sink test both announce a count of 3 before calling this.
void write_uint8_members(moxw_context_t *w) {
    moxw_write_key(w, "k1");
    moxw_write_uint8(w, 255);
    moxw_write_key(w, "k2");
    moxw_write_uint8(w, 170);
    moxw_write_key(w, "k3");
    moxw_write_uint8(w, 221);
}

// The bytes expected from two cases: one names each width itself, the other leaves the choice to
// moxw_write_integer. The values are runs of 0x33 (51, 13107 = 0x3333, 858993459 = 0x33333333 and
// so on), apart from 255, which needs the unsigned byte.
const std::string integer_types = bytes_of({"[i", 0x33, "U", 0xFF, "I", 0x33, 0x33, "l", 0x33, 0x33, 0x33, 0x33,
                                            "L", 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, "]"});

// Built on the first call and kept for the program's life, so both tests go over the same rows and
// the returned reference stays valid.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        // containers
        {"mixed_dynamic_array",
         [](moxw_context_t *w) {
             // Neither a type nor a count: the header is a bare bracket, each element carries its
             // own marker, and moxw_end has to write the closer.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_int8(w, 5);
             moxw_write_string(w, "hello");
             moxw_write_int8(w, 10);
             moxw_end(w);
         },
         bytes_of({"[i", 5, "Si", 5, "helloi", 10, "]"})},
        {"mixed_static_array",
         [](moxw_context_t *w) {
             // With a count the reader knows where the array stops, so the header gains #i 3 and
             // moxw_end writes no closer.
             moxw_begin_array(w, MOX_MIXED, 3);
             moxw_write_int8(w, 5);
             moxw_write_string(w, "hello");
             moxw_write_int8(w, 10);
             moxw_end(w);
         },
         bytes_of({"[#i", 3, "i", 5, "Si", 5, "helloi", 10})},
        {"typed_static_array",
         [](moxw_context_t *w) {
             // The type moves into the header as $U, and each element shrinks to its payload: 255
             // is the single byte 0xFF, with no U before it.
             moxw_begin_array(w, MOX_UINT8, 3);
             moxw_write_uint8(w, 255);
             moxw_write_uint8(w, 170);
             moxw_write_uint8(w, 221);
             moxw_end(w);
         },
         bytes_of({"[$U#i", 3, 0xFF, 0xAA, 0xDD})},
        {"buffer_typed_static_array",
         [](moxw_context_t *w) {
             // The same three values as the case above, handed over in one call; the bytes must
             // not tell the two ways apart.
             const uint8_t data[] = {0xFF, 0xAA, 0xDD};
             moxw_write_buffer(w, data, MOX_UINT8, 3);
         },
         bytes_of({"[$U#i", 3, 0xFF, 0xAA, 0xDD})},
        {"mixed_dynamic_object",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             write_mixed_members(w);
             moxw_end(w);
         },
         bytes_of({"{i", 2, "k1i", 5, "i", 2, "k2Si", 5, "helloi", 2, "k3i", 10, "}"})},
        {"mixed_static_object",
         [](moxw_context_t *w) {
             // A key is written as a length and its characters with no S marker, since nothing but
             // a text can stand there: k1 gives i, 2, k1.
             moxw_begin_object(w, MOX_MIXED, 3);
             write_mixed_members(w);
             moxw_end(w);
         },
         bytes_of({"{#i", 3, "i", 2, "k1i", 5, "i", 2, "k2Si", 5, "helloi", 2, "k3i", 10})},
        {"typed_static_object",
         [](moxw_context_t *w) {
             // The type in the header covers the values alone. Each key keeps the tag of its
             // length, so a member is i, 2, k1 and then the bare 0xFF.
             moxw_begin_object(w, MOX_UINT8, 3);
             write_uint8_members(w);
             moxw_end(w);
         },
         bytes_of({"{$U#i", 3, "i", 2, "k1", 0xFF, "i", 2, "k2", 0xAA, "i", 2, "k3", 0xDD})},
        {"integer_types",
         [](moxw_context_t *w) {
             // Each call names its width, and the value needs that width, so the smallest-type
             // choice in the next case has to arrive at the same bytes.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_int8(w, 51);
             moxw_write_uint8(w, 255);
             moxw_write_int16(w, 13107);
             moxw_write_int32(w, 858993459);
             moxw_write_int64(w, 3689348814741910323);
             moxw_end(w);
         },
         integer_types},
        {"integer_compressor",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             // 51 fits int8, 255 is past int8 but fits uint8, 13107 needs int16, and the last two
             // need 32 and 64 bits.
             for (int64_t v : {int64_t{51}, int64_t{255}, int64_t{13107}, int64_t{858993459},
                               int64_t{3689348814741910323}})
                 moxw_write_integer(w, v);
             moxw_end(w);
         },
         integer_types},
        {"ndarray_2x3",
         [](moxw_context_t *w) {
             // Two dimensions turn the count into a list in brackets, [i 2 i 3]. The 2 x 3 = 6
             // elements follow flat, without inner arrays, and the end adds nothing because the
             // product is a count.
             const size_t dims[] = {2, 3};
             moxw_begin_ndarray(w, MOX_UINT8, dims, 2);
             for (uint8_t v = 1; v <= 6; ++v) moxw_write_uint8(w, v);
             moxw_end(w);
         },
         bytes_of({"[$U#[i", 2, "i", 3, "]", 1, 2, 3, 4, 5, 6})},
        {"ndarray_one_dimension",
         [](moxw_context_t *w) {
             // A single dimension is written as a plain count, not as a list of one. The array is
             // left open on purpose: being counted, it gets no closer when the writer closes.
             const size_t dims[] = {2};
             moxw_begin_ndarray(w, MOX_MIXED, dims, 1);
             moxw_write_null(w);
             moxw_write_null(w);
         },
         bytes_of({"[#i", 2, "ZZ"})},
        {"ndarray_first_dimension_zero",
         [](moxw_context_t *w) {
             // A leading 0 acts like the count 0 of moxw_begin_array, meaning no count: the
             // dimensions are dropped and the array is written as typed and uncounted, so it needs
             // its closer.
             const size_t dims[] = {0, 5};
             moxw_begin_ndarray(w, MOX_UINT8, dims, 2);
             moxw_end(w);
         },
         "[$U]"},
        {"ndarray_zero_product_is_counted",
         [](moxw_context_t *w) {
             // Here the 0 comes second, so the dimension list is written and the array is counted
             // with a product of 0. The bracket at the end of the expected bytes closes the list;
             // the array itself has no closer.
             const size_t dims[] = {2, 0};
             moxw_begin_ndarray(w, MOX_UINT8, dims, 2);
             moxw_end(w);
         },
         bytes_of({"[$U#[i", 2, "i", 0, "]"})},
        {"ndarray_zero_product_with_a_huge_dimension",
         [](moxw_context_t *w) {
             // 2^40 does not fit 32 bits, so the dimension goes out as an L with eight bytes. The
             // product is still 0, so no element is due and the document is complete after the
             // list.
             const size_t dims[] = {size_t{1} << 40, 0};
             moxw_begin_ndarray(w, MOX_MIXED, dims, 2);
         },
         bytes_of({"[#[L", 0, 0, 1, 0, 0, 0, 0, 0, "i", 0, "]"})},
        {"nested_empty_arrays",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_end(w);
             moxw_end(w);
         },
         "[[]]"},
        {"typed_uncounted_keeps_closer",
         [](moxw_context_t *w) {
             // A type alone does not end an array: with the count 0 no count is written, so the
             // closer stays even though there are no elements.
             moxw_begin_array(w, MOX_UINT8, 0);
             moxw_end(w);
         },
         "[$U]"},
        {"count_300",
         [](moxw_context_t *w) {
             moxw_begin_array(w, MOX_NULL, 300);
             // A null has no payload and its marker is implied by the header, so these 300 calls
             // add no bytes but still stand for the announced elements.
             for (int i = 0; i < 300; ++i) moxw_write_null(w);
         },
         bytes_of({"[$Z#I", 1, 0x2C})},
        {"array_after_key_then_next_key",
         [](moxw_context_t *w) {
             // The inner array is the value of key a. Once it ends, the object must expect a key
             // again, or the key b would be taken for misplaced.
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "a");
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_end(w);
             moxw_write_key(w, "b");
             moxw_write_null(w);
             moxw_end(w);
         },
         bytes_of({"{i", 1, "a[]i", 1, "bZ}"})},
        {"array_of_arrays_leaves_inner_marker_out",
         [](moxw_context_t *w) {
             // The outer header already says that the elements are arrays, so each inner opening
             // bracket is left out while the rest of its header stays. The first inner array is i,
             // 1 and a closer; the second, typed and counted, is $i#i, 1, 2.
             moxw_begin_array(w, MOX_ARRAY, 2);
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_write_int8(w, 1);
             moxw_end(w);
             moxw_begin_array(w, MOX_INT8, 1);
             moxw_write_int8(w, 2);
             moxw_end(w);
             moxw_end(w);
         },
         bytes_of({"[$[#i", 2, "i", 1, "]$i#i", 1, 2})},
        {"buffer_in_array_of_arrays",
         [](moxw_context_t *w) {
             // A buffer writes an array header of its own, and that header must leave out the
             // implied bracket just as moxw_begin_array does.
             const int8_t data[] = {1};
             moxw_begin_array(w, MOX_ARRAY, 1);
             moxw_write_buffer(w, data, MOX_INT8, 1);
         },
         bytes_of({"[$[#i", 1, "$i#i", 1, 1})},
        // an integer that fits an integer-typed container takes its type
        {"integer_in_int16_array",
         [](moxw_context_t *w) {
             // On its own 5 would be an int8, but elements here carry no marker and must have the
             // announced width: 5 becomes 0, 5 and -300 becomes 0xFE, 0xD4.
             moxw_begin_array(w, MOX_INT16, 2);
             moxw_write_integer(w, 5);
             moxw_write_integer(w, -300);
         },
         bytes_of({"[$I#i", 2, 0, 5, 0xFE, 0xD4})},
        {"integer_in_int8_object",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_INT8, 0);
             moxw_write_key(w, "a");
             moxw_write_integer(w, -128); // int16 on its own
             moxw_end(w);
         },
         bytes_of({"{$i", "i", 1, "a", 0x80, "}"})},
        {"string_array_keeps_length_tag",
         [](moxw_context_t *w) {
             // Just the S is implied by the type. The length keeps its own integer tag, because
             // lengths may differ in width from one text to the next.
             moxw_begin_array(w, MOX_STRING, 1);
             moxw_write_string(w, "ab");
             moxw_end(w);
         },
         bytes_of({"[$S#i", 1, "i", 2, "ab"})},
        // scalars
        {"string", [](moxw_context_t *w) { moxw_write_string(w, "hello"); }, bytes_of({"Si", 5, "hello"})},
        {"empty_string", [](moxw_context_t *w) { moxw_write_string(w, ""); }, bytes_of({"Si", 0})},
        {"string_200",
         [](moxw_context_t *w) { moxw_write_string(w, std::string(200, 'x').c_str()); },
         bytes_of({"SU", 200}) + std::string(200, 'x')},
        {"string_300",
         [](moxw_context_t *w) { moxw_write_string(w, std::string(300, 'x').c_str()); },
         bytes_of({"SI", 1, 0x2C}) + std::string(300, 'x')},
        {"high_precision", [](moxw_context_t *w) { moxw_write_high_precision(w, "3.14"); }, bytes_of({"Hi", 4, "3.14"})},
        {"char", [](moxw_context_t *w) { moxw_write_char(w, 'A'); }, "CA"},
        {"bools",
         [](moxw_context_t *w) {
             // Any nonzero value counts as true, so 255 gives T just as 1 does.
             moxw_write_bool(w, 0);
             moxw_write_bool(w, 1);
             moxw_write_bool(w, 255);
         },
         "FTT"},
        {"null_noop",
         [](moxw_context_t *w) {
             moxw_write_null(w);
             moxw_write_noop(w);
         },
         "ZN"},
        {"float32", [](moxw_context_t *w) { moxw_write_float32(w, 1.0f); }, bytes_of({"d", 0x3F, 0x80, 0, 0})},
        {"float32_negative", [](moxw_context_t *w) { moxw_write_float32(w, -2.5f); }, bytes_of({"d", 0xC0, 0x20, 0, 0})},
        {"float64", [](moxw_context_t *w) { moxw_write_float64(w, 1.0); },
         bytes_of({"D", 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"floating_point_never_narrows", [](moxw_context_t *w) { moxw_write_floating_point(w, 1.0); },
         bytes_of({"D", 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"int16_negative", [](moxw_context_t *w) { moxw_write_int16(w, -2); }, bytes_of({"I", 0xFF, 0xFE})},
        // typed buffers
        {"buffer_int16",
         [](moxw_context_t *w) {
             // Payloads go out with the most significant byte first whatever the host: 1 is 0, 1
             // and -2 is 0xFF, 0xFE.
             const int16_t data[] = {1, -2};
             moxw_write_buffer(w, data, MOX_INT16, 2);
         },
         bytes_of({"[$I#i", 2, 0, 1, 0xFF, 0xFE})},
        {"buffer_float32",
         [](moxw_context_t *w) {
             const float data[] = {1.0f};
             moxw_write_buffer(w, data, MOX_FLOAT32, 1);
         },
         bytes_of({"[$d#i", 1, 0x3F, 0x80, 0, 0})},
        {"buffer_strings",
         [](moxw_context_t *w) {
             // The elements of a string buffer are pointers to texts, not characters, and each
             // text is written with its own length.
             const char *data[] = {"a", "bc"};
             moxw_write_buffer(w, data, MOX_STRING, 2);
         },
         bytes_of({"[$S#i", 2, "i", 1, "ai", 2, "bc"})},
        {"buffer_nulls", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_NULL, 3); },
         bytes_of({"[$Z#i", 3})},
        {"buffer_empty", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_UINT8, 0); }, "[]"},
        {"buffer_empty_of_unsized_type", [](moxw_context_t *w) { moxw_write_buffer(w, nullptr, MOX_OBJECT, 0); },
         "[]"},
        // closing with open containers
        {"close_two_open_arrays",
         [](moxw_context_t *w) {
             // No moxw_end at all: closing the writer has to supply both closers.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_MIXED, 0);
         },
         "[[]]"},
        {"close_open_object",
         [](moxw_context_t *w) {
             moxw_begin_object(w, MOX_MIXED, 0);
             moxw_write_key(w, "k");
             moxw_write_int8(w, 1);
         },
         bytes_of({"{i", 1, "ki", 1, "}"})},
        {"close_open_counted_array",
         [](moxw_context_t *w) {
             // Both arrays are open at the close, but the inner one is counted and complete, so a
             // single closer is written, for the outer one.
             moxw_begin_array(w, MOX_MIXED, 0);
             moxw_begin_array(w, MOX_MIXED, 1);
             moxw_write_null(w);
         },
         bytes_of({"[[#i", 1, "Z]"})},
        {"root_values_follow_each_other",
         [](moxw_context_t *w) {
             // Outside a container the writer takes one value after another and puts nothing
             // between them.
             moxw_write_int8(w, 1);
             moxw_write_int8(w, 2);
         },
         bytes_of({"i", 1, "i", 2})},
    };
    return table;
}

// Runs each row through write_with and compares the bytes, the reported total and the problem. The
// total is checked apart from the bytes because it is the writer's own count, not the size of what
// arrived.
TEST(Writer, WritesEveryCaseByteForByte) {
    for (const Case &c : cases()) {
        Written out = write_with(c.calls);
        EXPECT_EQ(hex(out.bytes), hex(c.expected)) << c.name;
        EXPECT_EQ(out.total, c.expected.size()) << c.name;
        EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE) << c.name;
    }
}

// A stdio stream (buffered, as streams are) that keeps everything written
// to it, up to and including what its close flushes.
struct StreamCapture {
    // Complete once the stream has been closed; before that, part of the output may still sit in
    // the stdio buffer.
    std::string written;
    // Set by the stream's close callback, so a test can see that closing the writer closed the
    // stream it was given.
    bool closed = false;

    // Makes a stream whose cookie is this object, so the capture must stay in place and outlive
    // the stream. Nothing here closes the stream: that is left to the writer it is handed to.
    FILE *open() {
        cookie_io_functions_t io = {};
        io.write = [](void *c, const char *data, size_t size) -> ssize_t {
            static_cast<StreamCapture *>(c)->written.append(data, size);
            // Reports the whole block as taken; a smaller number would be a write error to stdio.
            return static_cast<ssize_t>(size);
        };
        io.close = [](void *c) -> int {
            static_cast<StreamCapture *>(c)->closed = true;
            return 0;
        };
        return fopencookie(this, "w", io);
    }
};

// The built-in sinks write straight into their buffers where they can:
// the same cases through a memory range of every size up to the document
// (what fits is the document's start, the count is the whole) and through
// a stream.
TEST(Writer, EveryCaseThroughTheBuiltInSinks) {
    for (const Case &c : cases()) {
        const size_t length = c.expected.size();
        // Runs from no room at all, through every place the document can be cut and the exact fit,
        // to one byte to spare.
        for (size_t room = 0; room <= length + 1; ++room) {
            // Two bytes longer than the document, so that even the largest room leaves one byte
            // past the range to show an overrun.
            std::string buffer(length + 2, '\xEE');
            uint8_t *begin = reinterpret_cast<uint8_t *>(buffer.data());
            moxw_context_t *w = moxw_open_memory(begin, begin + room);
            c.calls(w);
            moxw_close_result_t closed = moxw_close_context_checked(w);
            // The count is that of the whole document even when bytes were dropped, so a caller
            // can learn from a short range how much room is needed.
            EXPECT_EQ(closed.written, length) << c.name << ", room " << room;
            EXPECT_EQ(closed.problem.kind, room < length ? MOX_PROBLEM_SINK_FAILED : MOX_PROBLEM_NONE)
                << c.name << ", room " << room;
            // For the four bytes of [[]] and a room of 2, kept is 2: the buffer must start with [[
            // and its remaining 4 + 2 - 2 = 4 bytes must still be 0xEE.
            const size_t kept = std::min(room, length);
            EXPECT_EQ(hex(buffer.substr(0, kept)), hex(c.expected.substr(0, kept))) << c.name << ", room " << room;
            EXPECT_EQ(buffer.substr(kept), std::string(length + 2 - kept, '\xEE')) << c.name << ", room " << room;
        }
        StreamCapture capture;
        moxw_context_t *w = moxw_open_file(capture.open());
        c.calls(w);
        // The close has to come before the comparison below, as it flushes what stdio still holds.
        EXPECT_EQ(moxw_close_context(w), length) << c.name;
        EXPECT_EQ(hex(capture.written), hex(c.expected)) << c.name << " through a stream";
    }
}

// Fixes both edges of each range. The most negative value of a narrow type is not used: -127 is an
// int8 but -128 an int16, and likewise -32768 goes to int32 and -2147483648 to int64. The unsigned
// byte takes 128 to 255, and 65535 needs int32 because int16 stops at 32767.
TEST(Writer, SmallestIntegerType) {
    struct Row {
        int64_t value;
        MOX_TYPE type;
        std::string bytes;
    };
    // The smallest int64 stays an int64, unlike the minimum of the narrower types, since there is
    // no wider type to move to.
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    const std::vector<Row> rows = {
        {0, MOX_INT8, bytes_of({"i", 0})},
        {127, MOX_INT8, bytes_of({"i", 0x7F})},
        {-1, MOX_INT8, bytes_of({"i", 0xFF})},
        {-127, MOX_INT8, bytes_of({"i", 0x81})},
        {-128, MOX_INT16, bytes_of({"I", 0xFF, 0x80})},
        {128, MOX_UINT8, bytes_of({"U", 0x80})},
        {255, MOX_UINT8, bytes_of({"U", 0xFF})},
        {256, MOX_INT16, bytes_of({"I", 1, 0})},
        {-255, MOX_INT16, bytes_of({"I", 0xFF, 1})},
        {32767, MOX_INT16, bytes_of({"I", 0x7F, 0xFF})},
        {-32767, MOX_INT16, bytes_of({"I", 0x80, 1})},
        {-32768, MOX_INT32, bytes_of({"l", 0xFF, 0xFF, 0x80, 0})},
        {32768, MOX_INT32, bytes_of({"l", 0, 0, 0x80, 0})},
        {65535, MOX_INT32, bytes_of({"l", 0, 0, 0xFF, 0xFF})},
        {2147483647, MOX_INT32, bytes_of({"l", 0x7F, 0xFF, 0xFF, 0xFF})},
        {-2147483647, MOX_INT32, bytes_of({"l", 0x80, 0, 0, 1})},
        {-2147483648LL, MOX_INT64, bytes_of({"L", 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0})},
        {2147483648LL, MOX_INT64, bytes_of({"L", 0, 0, 0, 0, 0x80, 0, 0, 0})},
        {max, MOX_INT64, bytes_of({"L", 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {min, MOX_INT64, bytes_of({"L", 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Row &row : rows) {
        // The choice is checked by itself first and then in the bytes, so a wrong type can be told
        // from a wrong payload.
        EXPECT_EQ(moxw_min_integer_type(row.value), row.type) << row.value;
        Written out = write_with([&](moxw_context_t *w) { moxw_write_integer(w, row.value); });
        EXPECT_EQ(hex(out.bytes), hex(row.bytes)) << row.value;
    }
}

// Each tag, one-byte payload and header character is its own one-byte call;
// a multi-byte payload or a text is one call; the encoding build adds nothing.
TEST(Writer, SinkCallPattern) {
    RecordingSink sink;
    // The sink object is handed to both callbacks as their context.
    moxw_context_t *w = moxw_open_callback(&sink, RecordingSink::write, RecordingSink::close, nullptr);
    moxw_begin_array(w, MOX_INT16, 1);
    moxw_write_int16(w, 0x1234);
    moxw_end(w); // a counted array: nothing to write
    moxw_write_string(w, "hello");
    // Six bytes of header, two of payload, then S, i, the length and five letters: 6 + 2 + 8 = 16.
    EXPECT_EQ(moxw_close_context(w), 16u);
    const std::vector<std::string> expected = {"[", "$", "I", "#", "i", bytes_of({1}), bytes_of({0x12, 0x34}),
                                               "S", "i", bytes_of({5}), "hello"};
    // Compares the list of calls and not the joined bytes, so merging or splitting calls fails
    // here even if the document stays the same.
    EXPECT_EQ(sink.calls, expected);
    EXPECT_EQ(sink.closes, 1);
}

// Sends a buffer too large for one piece and checks three things: the sizes of the pieces, that
// the caller's data is left as it was, and that each element arrives with its most significant
// byte first.
TEST(Writer, ByteSwappedBufferGoesOutInChunks) {
    std::vector<int32_t> data(1000);
    // The unsigned product wraps instead of overflowing. Up to 255 the four bytes of an element
    // are equal and would look the same swapped; from 256 on they differ (256 gives 0x01010100),
    // which makes the byte order visible.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int32_t>(i * 0x01010101u);
    // Kept to show that the swap happens in a copy and not in the caller's array.
    const std::vector<int32_t> original = data;
    RecordingSink sink;
    moxw_context_t *w = moxw_open_callback(&sink, RecordingSink::write, nullptr, nullptr);
    moxw_write_buffer(w, data.data(), MOX_INT32, data.size());
    moxw_close_context(w);

    // A big-endian host has nothing to swap and sends the caller's bytes as
    // they are, in one piece.
    const uint32_t one = 1;
    // With the most significant byte stored first, the first byte of 1 is 0.
    const bool big_endian = *reinterpret_cast<const unsigned char *>(&one) == 0;
    // 1000 elements of 4 bytes are 4000 bytes: three pieces of 1024 and a last one of 928. Each
    // size is a multiple of 4, so no element is split between pieces.
    const std::vector<size_t> expected = big_endian ? std::vector<size_t>{4000} : std::vector<size_t>{1024, 1024, 1024, 928};
    // Must stop the test on failure: with fewer calls, the unsigned subtraction that starts the
    // loop below would wrap.
    ASSERT_GE(sink.calls.size(), expected.size());
    std::vector<size_t> chunk_sizes;
    // Counts from the end, because the calls for the header come before those for the payload.
    for (size_t i = sink.calls.size() - expected.size(); i < sink.calls.size(); ++i)
        chunk_sizes.push_back(sink.calls[i].size());
    EXPECT_EQ(chunk_sizes, expected);
    EXPECT_EQ(data, original);
    const std::string all = sink.all();
    const std::string header = bytes_of({"[$l#I", 0x03, 0xE8});
    // Fatal as well, since the loop below reads 4000 bytes after the header through a raw pointer.
    ASSERT_EQ(all.size(), header.size() + 4000);
    EXPECT_EQ(all.substr(0, header.size()), header);
    for (size_t i = 0; i < data.size(); ++i) {
        // Unsigned bytes, so that values from 0x80 up are not sign-extended when they are shifted
        // together.
        const auto *p = reinterpret_cast<const unsigned char *>(all.data() + header.size() + 4 * i);
        // Puts the element together by shifts, which gives the same value on a host of either byte
        // order.
        uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        ASSERT_EQ(v, static_cast<uint32_t>(data[i])) << i;
    }
}

// Closing adds closers for open containers and nothing else, so a writer that was never used
// leaves the range as it found it.
TEST(WriterMemorySink, OpenAndCloseWritesNothing) {
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    moxw_context_t *w = moxw_open_memory(buffer, buffer + sizeof buffer);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(moxw_close_context(w), 0u);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
}

TEST(WriterMemorySink, KeepsWhatFitsAndCountsEverything) {
    uint8_t buffer[12];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The range ends two bytes before the array does; those two stay 0xEE unless the sink writes
    // past its end.
    moxw_context_t *w = moxw_open_memory(buffer, buffer + 10);
    moxw_begin_array(w, MOX_MIXED, 0);
    moxw_write_int8(w, 5);
    moxw_write_string(w, "hello");
    moxw_write_int8(w, 10);
    moxw_end(w);
    // 1 + 2 + 8 + 2 + 1 = 14 bytes in all, of which the first 10 are kept.
    EXPECT_EQ(moxw_close_context(w), 14u);
    // The range runs out inside the text, which is cut after its fourth letter and not dropped
    // whole.
    const std::string expected = bytes_of({"[i", 5, "Si", 5, "hell"});
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(buffer), 10)), hex(expected));
    EXPECT_EQ(buffer[10], 0xEE);
    EXPECT_EQ(buffer[11], 0xEE);
}

TEST(WriterStreamSink, WritesTheStreamAndClosesIt) {
    StreamCapture capture;
    moxw_context_t *w = moxw_open_file(capture.open());
    moxw_begin_object(w, MOX_UINT8, 3);
    write_uint8_members(w);
    moxw_end(w);
    // Six bytes of header and three members of five bytes each (length tag, length, two letters,
    // value): 6 + 15 = 21.
    EXPECT_EQ(moxw_close_context(w), 21u);
    EXPECT_TRUE(capture.closed);
    EXPECT_EQ(hex(capture.written), hex(bytes_of({"{$U#i", 3, "i", 2, "k1", 0xFF, "i", 2, "k2", 0xAA, "i", 2, "k3", 0xDD})));
}

// Misuse is refused: nothing of the call is written, the document stays
// readable, and the first problem is kept with the byte count at that time.
TEST(Writer, RefusesMisuseAndRecordsIt) {
    for (const Refusal &r : writer_refusals()) {
        Written out = write_with(r.calls);
        // What is expected is the document without the refused call, together with whatever the
        // writer adds when it closes.
        EXPECT_EQ(hex(out.bytes), hex(r.encoded)) << r.name;
        EXPECT_EQ(out.problem.kind, r.kind) << r.name;
        EXPECT_EQ(out.problem.offset, r.offset) << r.name;
        // Each problem a refusal can give needs a message of its own, not the one that stands for
        // no problem.
        EXPECT_STRNE(mox_problem_message(r.kind), mox_problem_message(MOX_PROBLEM_NONE)) << r.name;
    }
}

// The length-taking writers send every byte, zero bytes included.
TEST(Writer, LengthTakingWritersSendZeroBytes) {
    Written out = write_with([](moxw_context_t *w) {
        moxw_begin_object(w, MOX_MIXED, 0);
        // Written as a plain C string this key would end at its zero byte and come out as k alone.
        moxw_write_key_length(w, "k\0", 2);
        moxw_write_string_length(w, "a\0b", 3);
        moxw_write_key_length(w, "h", 1);
        // The opposite case: the length is shorter than the text, and the length decides, so just
        // the 1 is sent.
        moxw_write_high_precision_length(w, "12", 1);
        moxw_end(w);
    });
    EXPECT_EQ(hex(out.bytes), hex(bytes_of({"{i", 2, "k", 0, "Si", 3, "a", 0, "bi", 1, "hHi", 1, "1}"})));
    EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE);
}

// A high-precision text is a JSON number or is recorded (and still written).
TEST(Writer, HighPrecisionTextMustBeAJsonNumber) {
    const char *numbers[] = {"0", "-0", "7", "-12", "1.5", "0.25", "1e5", "1E+5", "-12.34e-56"};
    // Near misses of the JSON grammar: no digits, a leading zero, a point or an exponent with
    // nothing after it, a leading plus, trailing characters, and words or hex that other number
    // parsers accept.
    const char *others[] = {"", "-", "01", "-01", "1.", ".5", "1A", "na", "nan", "+1", "1e", "1e+", "1.5e", "1 ", "0x10"};
    for (const char *text : numbers) {
        Written out = write_with([&](moxw_context_t *w) { moxw_write_high_precision(w, text); });
        EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE) << text;
    }
    for (const char *text : others) {
        Written out = write_with([&](moxw_context_t *w) { moxw_write_high_precision(w, text); });
        EXPECT_EQ(out.problem.kind, MOX_PROBLEM_BAD_TEXT) << text;
        // Skips H, i and the one length byte, which is enough for texts this short. For the empty
        // text the output is exactly three bytes, so the rest is empty and still in range.
        EXPECT_EQ(out.bytes.substr(3), text) << text; // written as given
    }
}

// Any depth: the container stack moves to the heap past its inline room.
TEST(Writer, NestsDeeperThanTheInlineStack) {
    const int depth = 1000;
    Written out = write_with([&](moxw_context_t *w) {
        for (int i = 0; i < depth; ++i) moxw_begin_array(w, MOX_MIXED, 0);
        moxw_write_null(w);
        // Closes the 500 innermost arrays. The other 500 closers must come from the close, which
        // therefore has to find the outer entries intact after the stack has grown.
        for (int i = 0; i < depth / 2; ++i) moxw_end(w);
        // the rest is closed by closing the writer
    });
    EXPECT_EQ(out.bytes, std::string(depth, '[') + "Z" + std::string(depth, ']'));
    EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE);
}

// Without a write function or a stream there is nowhere to send bytes, so opening gives null and
// there is no writer to close.
TEST(Writer, OpenRejectsMissingSink) {
    EXPECT_EQ(moxw_open_callback(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(moxw_open_file(nullptr), nullptr);
}

// Every operation takes a null context without harm (the sanitizers watch).
TEST(Writer, NullContextDoesNothing) {
    // The other arguments are valid ones, so the null context is what each call has to cope with.
    const size_t dims[] = {2, 2};
    const uint8_t bytes[] = {1};
    moxw_begin_array(nullptr, MOX_MIXED, 1);
    moxw_begin_ndarray(nullptr, MOX_MIXED, dims, 2);
    moxw_begin_object(nullptr, MOX_MIXED, 1);
    moxw_write_key(nullptr, "k");
    moxw_end(nullptr);
    moxw_write_string(nullptr, "s");
    moxw_write_high_precision(nullptr, "1");
    moxw_write_char(nullptr, 'c');
    moxw_write_uint8(nullptr, 1);
    moxw_write_int8(nullptr, 1);
    moxw_write_int16(nullptr, 1);
    moxw_write_int32(nullptr, 1);
    moxw_write_int64(nullptr, 1);
    moxw_write_float32(nullptr, 1);
    moxw_write_float64(nullptr, 1);
    moxw_write_floating_point(nullptr, 1);
    moxw_write_integer(nullptr, 1);
    moxw_write_noop(nullptr);
    moxw_write_null(nullptr);
    moxw_write_bool(nullptr, 1);
    moxw_write_buffer(nullptr, bytes, MOX_UINT8, 1);
    moxrw_write_dynamic(nullptr, moxr_dynamic_t{}, 1);
    // Without a context nothing can have been recorded, so the answer is no problem and, below, a
    // count of 0 from both ways of closing.
    EXPECT_EQ(moxw_get_problem(nullptr).kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(moxw_close_context(nullptr), 0u);
    moxw_close_result_t closed = moxw_close_context_checked(nullptr);
    EXPECT_EQ(closed.written, 0u);
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_NONE);
}

// A memory writer without bytes to write to holds nothing and says so.
TEST(WriterMemorySink, NullRangeHoldsNothing) {
    uint8_t byte = 0xEE;
    // The end is a real address but the start is null: the range must be taken as having no room,
    // not measured between the two.
    moxw_context_t *w = moxw_open_memory(nullptr, &byte);
    ASSERT_NE(w, nullptr);
    moxw_write_null(w);
    moxw_close_result_t closed = moxw_close_context_checked(w);
    EXPECT_EQ(byte, 0xEE);
    // The null value is still counted although it was kept nowhere, as with any range that is too
    // short.
    EXPECT_EQ(closed.written, 1u);
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_SINK_FAILED);
    // The offset is where the first byte failed to fit, here the very first of the document.
    EXPECT_EQ(closed.problem.offset, 0u);
}

// A small nested document that takes every path to the sink: single bytes,
// numbers placed whole, texts long and short, keys, and both kinds of typed
// buffer.
void write_nested_document(moxw_context_t *w) {
    // The wide elements need their bytes swapped on a little-endian host, while the single bytes
    // below can be sent as they are, so the two buffers leave by different ways.
    const int32_t wide[] = {1, 70000, -5};
    const uint8_t narrow[] = {1, 2, 3};
    const size_t dims[] = {2, 1};
    moxw_begin_object(w, MOX_MIXED, 0);
    moxw_write_key(w, "name");
    moxw_write_string(w, "a text longer than the smallest stream buffer");
    moxw_write_key(w, "ids");
    moxw_write_buffer(w, wide, MOX_INT32, 3);
    moxw_write_key(w, "n");
    // Counted with 2, which the float64 and the integer below fill exactly; a third element would
    // no longer match the header.
    moxw_begin_array(w, MOX_MIXED, 2);
    moxw_write_float64(w, 0.5);
    moxw_write_integer(w, 300);
    moxw_end(w);
    moxw_write_key(w, "bytes");
    moxw_write_buffer(w, narrow, MOX_UINT8, 3);
    moxw_write_key(w, "grid");
    // Two rows of one column, so two elements are due and no closer is written.
    moxw_begin_ndarray(w, MOX_INT8, dims, 2);
    moxw_write_int8(w, 1);
    moxw_write_int8(w, 2);
    moxw_end(w);
    moxw_write_key(w, "x");
    moxw_write_null(w);
    moxw_end(w);
}

// Hands over the function itself and not its output, so the check can run it on writers of its
// own. The document must therefore come out the same on each run, and it does: it depends on
// nothing but constants.
TEST(WriterSinkFailure, EveryPathNoticesASinkThatStopsTakingBytes) {
    expect_sink_failure_noticed(write_nested_document);
}

} // namespace
