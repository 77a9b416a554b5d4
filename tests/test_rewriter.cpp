// The re-writer: documents read from memory and written back, as read and
// optimised; the choice of a container's declared type; values that name no
// type; the writer's nesting left as the caller had it; the built-in sinks,
// which take runs of values straight into their buffers, against a callback
// sink.
#include "mox_test_util.h"
#include "rewrite_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

namespace {

// Reads one whole value from bytes, expecting well-formed input.
struct ReadValue {
    moxr_dynamic_t value;
    mox_problem_t problem;
    size_t consumed;

    // The tree is used after the context is closed and, where a test passes a temporary, after the
    // bytes are gone too. It therefore has to stand on its own, and the destructor is what frees
    // it.
    explicit ReadValue(const std::string &bytes) {
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
        moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
        value = moxr_read_dynamic(reader);
        // The problem has to be fetched while the context is still open. Closing it ends its life
        // and returns the number of bytes consumed, which callers compare with the document's size
        // to notice bytes left over.
        problem = moxr_get_problem(reader);
        consumed = moxr_close_context(reader);
    }
    // The destructor cleans up the tree, so a copy would free the same blocks a second time.
    ReadValue(const ReadValue &) = delete;
    ReadValue &operator=(const ReadValue &) = delete;
    ~ReadValue() { moxr_cleanup_dynamic(&value); }
};

// ------------------------------------------- built-in sinks against callbacks

Written closed_with(moxw_context_t *w, std::string bytes) {
    // Closing ends the writer's life, so this is the last use of w. The helpers below pass an
    // empty text and fill in the bytes afterwards, because what a sink holds is final only once
    // the writer has been closed.
    moxw_close_result_t closed = moxw_close_context_checked(w);
    return {std::move(bytes), closed.written, closed.problem};
}

// A callback sink that takes `limit` bytes in all and then fails, as a full
// memory range does.
struct LimitedSink {
    std::string taken;
    size_t limit;

    // Takes what still fits and reports a short count for the rest, which is how the writer learns
    // of the failure. With a limit of 5 and 3 bytes taken, a write of 4 bytes stores 2 and returns
    // 2. No write takes more than what is left, so the size taken cannot pass the limit and the
    // subtraction cannot wrap.
    static size_t write(const void *data, size_t size, size_t count, void *userdata) {
        auto *sink = static_cast<LimitedSink *>(userdata);
        const size_t n = std::min(size * count, sink->limit - sink->taken.size());
        sink->taken.append(static_cast<const char *>(data), n);
        return n;
    }
};

// This is the reference for a memory range of the same size: both sinks hold the first limit bytes
// of the document, and the totals and the first problem have to match as well.
Written rewrite_limited(const moxr_dynamic_t &tree, uint8_t optimize, size_t limit) {
    LimitedSink sink{"", limit};
    moxw_context_t *w = moxw_open_callback(&sink, LimitedSink::write, nullptr, nullptr);
    moxrw_write_dynamic(w, tree, optimize);
    Written out = closed_with(w, "");
    out.bytes = sink.taken;
    return out;
}

Written rewrite_to_memory(const moxr_dynamic_t &tree, uint8_t optimize, size_t room,
                          const std::function<void(moxw_context_t *)> &before = [](moxw_context_t *) {}) {
    // Sixteen marker bytes follow the range handed to the writer. A run copied straight into the
    // buffer with a wrong bound would change them, which the check after closing notices. A room
    // of 0 gives an empty range, and the buffer still exists.
    std::string buffer(room + 16, '\xEE');
    uint8_t *begin = reinterpret_cast<uint8_t *>(buffer.data());
    moxw_context_t *w = moxw_open_memory(begin, begin + room);
    // The caller's own writes come first, on the same context, so their bytes are part of the
    // result and use up some of the room.
    before(w);
    moxrw_write_dynamic(w, tree, optimize);
    Written out = closed_with(w, "");
    EXPECT_EQ(buffer.substr(room), std::string(16, '\xEE')) << "bytes past the range, room " << room;
    // The smaller of the two is the part of the range that holds output: the total when the
    // document fits, the room when it does not. A room of 10 and a total of 7 give 7 bytes,
    // without the filler that follows them.
    out.bytes = buffer.substr(0, std::min(room, out.total));
    return out;
}

// Through a stream whose own buffer holds `buffer_size` bytes: runs stop at
// its end and go on after the stream's own write has emptied it.
Written rewrite_to_stream(const moxr_dynamic_t &tree, uint8_t optimize, size_t buffer_size) {
    std::string written;
    cookie_io_functions_t io = {};
    // The lambda captures nothing, as it has to convert to a plain function pointer. The string it
    // appends to arrives as the cookie, the address given to fopencookie. It reports every byte as
    // written, so this stream does not fail.
    io.write = [](void *c, const char *data, size_t size) -> ssize_t {
        static_cast<std::string *>(c)->append(data, size);
        return static_cast<ssize_t>(size);
    };
    FILE *stream = fopencookie(&written, "w", io);
    std::vector<char> buffer(buffer_size);
    // The buffer has to be set before anything is written to the stream, and it must stay alive
    // for as long as the stream uses it, so both belong to this function. Full buffering makes the
    // given size the place where runs are interrupted.
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    moxw_context_t *w = moxw_open_file(stream);
    moxrw_write_dynamic(w, tree, optimize);
    Written out = closed_with(w, "");
    out.bytes = written;
    return out;
}

// Compares everything a caller can observe of a write: the bytes, the count, and the kind and
// place of the first problem. The bytes are shown as hex, which keeps control bytes readable in a
// failure message.
void expect_same(const Written &got, const Written &want, const std::string &what) {
    EXPECT_EQ(hex(got.bytes), hex(want.bytes)) << what;
    EXPECT_EQ(got.total, want.total) << what;
    EXPECT_EQ(got.problem.kind, want.problem.kind) << what;
    EXPECT_EQ(got.problem.offset, want.problem.offset) << what;
}

// Through a callback sink, which takes every token through the public
// writers; a memory range with room to spare, which takes small arrays and
// runs of values straight into its buffer, gives the same.
// The value written after the calls `before` make.
Written rewrite_value_after(const moxr_dynamic_t &value, uint8_t optimize,
                            const std::function<void(moxw_context_t *)> &before) {
    const Written out = write_with([&](moxw_context_t *w) {
        before(w);
        moxrw_write_dynamic(w, value, optimize);
    });
    // The total already counts the bytes written by the earlier calls, so the range holds those,
    // the value and 256 bytes more. Since each helper that writes a value comes through here, the
    // tests that use them check the memory sink as well without saying so.
    expect_same(rewrite_to_memory(value, optimize, out.total + 256, before), out,
                optimize ? "memory range, optimised" : "memory range, as read");
    return out;
}

// For a value at the root of the document, with nothing written ahead of it.
Written rewrite_value(const moxr_dynamic_t &value, uint8_t optimize) {
    return rewrite_value_after(value, optimize, [](moxw_context_t *) {});
}

// The memory and stream sinks give the bytes, the count and the first
// problem that a callback sink gets, with the tree written as read and
// optimised: through a range that holds the whole document, through ranges
// that hold only part of it (against a callback sink that stops taking bytes
// at the same place) and through stream buffers of several sizes.
void expect_built_in_sinks_agree(const moxr_dynamic_t &tree, const std::string &name) {
    for (uint8_t optimize : {0, 1}) {
        const std::string what = name + (optimize ? ", optimised" : ", as read");
        const Written reference = rewrite_value(tree, optimize);
        // One byte more than the document needs: everything fits, but near the end there is little
        // room left, unlike the 256 spare bytes in the comparison above. A fast path that asks for
        // more room than it uses has to fall back here without changing the output.
        expect_same(rewrite_to_memory(tree, optimize, reference.total + 1), reference, what + ", memory");
        std::vector<size_t> rooms;
        const size_t every_size_up_to = 64;
        // Every cut inside the first 64 bytes is tried, so that the range ends inside markers,
        // counts, keys and payloads alike. A document shorter than that is cut at each of its
        // bytes.
        for (size_t room = 0; room < std::min(reference.total, every_size_up_to); ++room) rooms.push_back(room);
        // Three more cuts for longer documents. A total of 300 adds 100, 150 and 299; a total of
        // 90 adds only 89, as 30 and 45 were tried above. For a total of 0 the subtraction wraps
        // to the largest size, and the comparison with the total then rejects it.
        for (size_t room : {reference.total / 3, reference.total / 2, reference.total - 1})
            if (room >= every_size_up_to && room < reference.total) rooms.push_back(room);
        for (size_t room : rooms)
            expect_same(rewrite_to_memory(tree, optimize, room), rewrite_limited(tree, optimize, room),
                        what + ", memory of " + std::to_string(room));
        // The sizes run from a buffer smaller than a single number's payload to one larger than
        // many of the documents. All of them have to end in the same bytes as the reference, since
        // this stream accepts everything.
        for (size_t buffer_size : {1, 2, 7, 16, 100, 4096})
            expect_same(rewrite_to_stream(tree, optimize, buffer_size), reference,
                        what + ", stream buffer of " + std::to_string(buffer_size));
    }
}

// Reads the document (which must read cleanly) and writes it back.
std::string rewrite(const std::string &document, uint8_t optimize) {
    // The input is checked before the output, so that a mistyped document in a table shows up as a
    // fault of the input. The consumed count catches a document that ends earlier than its author
    // meant, with bytes left behind the value.
    ReadValue read(document);
    EXPECT_EQ(read.problem.kind, MOX_PROBLEM_NONE) << "input " << hex(document);
    EXPECT_EQ(read.consumed, document.size()) << "input " << hex(document);
    Written out = rewrite_value(read.value, optimize);
    EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE) << "input " << hex(document);
    // In a write without problems no byte is refused, so the count the writer reports and the
    // bytes that arrived have to agree.
    EXPECT_EQ(out.total, out.bytes.size());
    return out.bytes;
}

// One document and its two expected outputs. The name becomes part of the test's name, so it has
// to be unique within its table and made of letters, digits and underscores.
struct RewriteCase {
    const char *name;
    std::string input;
    std::string off; // written as read
    std::string on;  // written optimised
};

// GoogleTest finds this by the type of its argument and uses it in messages. It has to be in the
// same namespace as the type; without it the parameter would be printed as raw bytes of the
// struct.
void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

// Both outputs start from the same input but from separate reads, so neither mode can be affected
// by what the other did to a tree.
TEST_P(Rewrite, AsReadAndOptimised) {
    const RewriteCase &c = GetParam();
    EXPECT_EQ(hex(rewrite(c.input, 0)), hex(c.off));
    EXPECT_EQ(hex(rewrite(c.input, 1)), hex(c.on));
}

// An optimised document is a fixed point: optimising it again changes nothing.
TEST_P(Rewrite, OptimisedOutputIsStable) {
    const RewriteCase &c = GetParam();
    // The input here is the expected output of the test above, so this also proves that the
    // table's optimised bytes read back cleanly and to their end.
    EXPECT_EQ(hex(rewrite(c.on, 1)), hex(c.on));
}

TEST_P(Rewrite, BuiltInSinksAgreeWithCallbacks) {
    const RewriteCase &c = GetParam();
    // The tree is compared across sinks directly, without asking that the write be sound: a
    // problem is acceptable as long as the sinks report the same one.
    ReadValue read(c.input);
    expect_built_in_sinks_agree(read.value, c.name);
}

// Three members without braces or count, so that the tables can wrap the same bytes in the closed
// form and in the counted one. The values are a text between two numbers, which is why no single
// type can be declared for them.
const std::string mixed_members = bytes_of({"i", 2, "k1", "i", 5, "i", 2, "k2", "S", "i", 5, "hello", "i", 2, "k3", "i", 10});
// Payloads without their marker, in the big-endian order of the format. For this one 0x3FF8 holds
// a zero sign, the exponent 1023 for a factor of 1, and the top fraction bit, which adds one half.
const std::string double_1_5 = bytes_of({0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
const std::string double_2_5 = bytes_of({0x40, 0x04, 0, 0, 0, 0, 0, 0});
const std::string float_1_5 = bytes_of({0x3F, 0xC0, 0, 0});
const std::string int64_5 = bytes_of({0, 0, 0, 0, 0, 0, 0, 5});
const std::string int64_6 = bytes_of({0, 0, 0, 0, 0, 0, 0, 6});
// 0x12A05F200 is 5000000000, which does not fit in 32 bits. An optimised write therefore has to
// keep the eight byte type for it, where the small values above can be narrowed.
const std::string int64_5e9 = bytes_of({0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0});
const std::string six_bytes = bytes_of({1, 2, 3, 4, 5, 6});

// Whole documents, from the ones every reader of the format agrees on to
// the cases where as-read and optimised differ.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Rewrite,
    ::testing::Values(
        RewriteCase{"untyped_int8_array", bytes_of({"[i", 1, "i", 2, "i", 3, "]"}), bytes_of({"[i", 1, "i", 2, "i", 3, "]"}),
                    bytes_of({"[$i#i", 3, 1, 2, 3})},
        RewriteCase{"mixed_object_gains_count_only", "{" + mixed_members + "}", "{" + mixed_members + "}",
                    bytes_of({"{#i", 3}) + mixed_members},
        RewriteCase{"counted_mixed_array_stays_untyped", bytes_of({"[#i", 3, "i", 5, "S", "i", 5, "hello", "i", 10}),
                    bytes_of({"[#i", 3, "i", 5, "S", "i", 5, "hello", "i", 10}),
                    bytes_of({"[#i", 3, "i", 5, "S", "i", 5, "hello", "i", 10})},
        RewriteCase{"typed_counted_uint8", bytes_of({"[$U#i", 3, 0xFF, 0xAA, 0xDD}), bytes_of({"[$U#i", 3, 0xFF, 0xAA, 0xDD}),
                    bytes_of({"[$U#i", 3, 0xFF, 0xAA, 0xDD})},
        RewriteCase{"typed_counted_int16", bytes_of({"[$I#i", 2, 0, 1, 0xFF, 0xFF}), bytes_of({"[$I#i", 2, 0, 1, 0xFF, 0xFF}),
                    bytes_of({"[$I#i", 2, 0, 1, 0xFF, 0xFF})},
        RewriteCase{"typed_char_array_through_element_loop", bytes_of({"[$C#i", 3, "abc"}), bytes_of({"[$C#i", 3, "abc"}),
                    bytes_of({"[$C#i", 3, "abc"})},
        RewriteCase{"typed_uncounted_char_array", bytes_of({"[$Cab]"}), bytes_of({"[$Cab]"}), bytes_of({"[$C#i", 2, "ab"})},
        RewriteCase{"typed_uncounted_uint8_gains_count", bytes_of({"[$U", 1, 2, "]"}), bytes_of({"[$U", 1, 2, "]"}),
                    bytes_of({"[$U#i", 2, 1, 2})},
        RewriteCase{"typed_int64_never_retyped", bytes_of({"[$L#i", 2}) + int64_5 + int64_6,
                    bytes_of({"[$L#i", 2}) + int64_5 + int64_6, bytes_of({"[$L#i", 2}) + int64_5 + int64_6},
        RewriteCase{"typed_int64_object_never_retyped", bytes_of({"{$L#i", 1, "i", 1, "a"}) + int64_5,
                    bytes_of({"{$L#i", 1, "i", 1, "a"}) + int64_5, bytes_of({"{$L#i", 1, "i", 1, "a"}) + int64_5},
        RewriteCase{"typed_counted_strings", bytes_of({"[$S#i", 2, "i", 1, "a", "i", 0}),
                    bytes_of({"[$S#i", 2, "i", 1, "a", "i", 0}), bytes_of({"[$S#i", 2, "i", 1, "a", "i", 0})},
        RewriteCase{"int64_keeps_its_type_as_read", bytes_of({"[L"}) + int64_5 + "]", bytes_of({"[L"}) + int64_5 + "]",
                    bytes_of({"[$i#i", 1, 5})},
        RewriteCase{"int8_and_uint8_meet_in_int16", bytes_of({"[i", 0xFB, "U", 200, "]"}), bytes_of({"[i", 0xFB, "U", 200, "]"}),
                    bytes_of({"[$I#i", 2, 0xFF, 0xFB, 0x00, 0xC8})},
        RewriteCase{"nested_containers_optimised_on_their_own",
                    bytes_of({"{i", 1, "a[i", 1, "i", 2, "]i", 1, "b[i", 3, "]}"}),
                    bytes_of({"{i", 1, "a[i", 1, "i", 2, "]i", 1, "b[i", 3, "]}"}),
                    bytes_of({"{$[#i", 2, "i", 1, "a$i#i", 2, 1, 2, "i", 1, "b$i#i", 1, 3})},
        RewriteCase{"sibling_arrays_keep_their_own_types", bytes_of({"[[i", 1, "i", 2, "][Si", 1, "a]]"}),
                    bytes_of({"[[i", 1, "i", 2, "][Si", 1, "a]]"}), bytes_of({"[$[#i", 2, "$i#i", 2, 1, 2, "$C#i", 1, "a"})},
        RewriteCase{"objects_of_objects", bytes_of({"[{i", 1, "ai", 1, "}{i", 1, "bi", 2, "}]"}),
                    bytes_of({"[{i", 1, "ai", 1, "}{i", 1, "bi", 2, "}]"}),
                    bytes_of({"[${#i", 2, "$i#i", 1, "i", 1, "a", 1, "$i#i", 1, "i", 1, "b", 2})},
        RewriteCase{"ndarray_dims_as_read", bytes_of({"[$U#[i", 2, "i", 3, "]"}) + six_bytes,
                    bytes_of({"[$U#[i", 2, "i", 3, "]"}) + six_bytes, bytes_of({"[$U#[i", 2, "i", 3, "]"}) + six_bytes},
        RewriteCase{"ndarray_at_form_written_as_list", bytes_of({"[$U#@", 2, "U", 2, "U", 3}) + six_bytes,
                    bytes_of({"[$U#[i", 2, "i", 3, "]"}) + six_bytes, bytes_of({"[$U#[i", 2, "i", 3, "]"}) + six_bytes},
        RewriteCase{"ndarray_of_int16", bytes_of({"[$I#[i", 2, "i", 2, "]", 0, 1, 0, 2, 0xFF, 0xFF, 0x80, 0}),
                    bytes_of({"[$I#[i", 2, "i", 2, "]", 0, 1, 0, 2, 0xFF, 0xFF, 0x80, 0}),
                    bytes_of({"[$I#[i", 2, "i", 2, "]", 0, 1, 0, 2, 0xFF, 0xFF, 0x80, 0})},
        RewriteCase{"ndarray_of_chars", bytes_of({"[$C#[i", 2, "i", 2, "]abcd"}), bytes_of({"[$C#[i", 2, "i", 2, "]abcd"}),
                    bytes_of({"[$C#[i", 2, "i", 2, "]abcd"})},
        RewriteCase{"float32_elements", bytes_of({"[d"}) + float_1_5 + "d" + float_1_5 + "]",
                    bytes_of({"[d"}) + float_1_5 + "d" + float_1_5 + "]", bytes_of({"[$d#i", 2}) + float_1_5 + float_1_5},
        RewriteCase{"keys_in_document_order", bytes_of({"{i", 1, "ci", 1, "i", 1, "ai", 2, "i", 1, "bi", 3, "}"}),
                    bytes_of({"{i", 1, "ci", 1, "i", 1, "ai", 2, "i", 1, "bi", 3, "}"}),
                    bytes_of({"{$i#i", 3, "i", 1, "c", 1, "i", 1, "a", 2, "i", 1, "b", 3})},
        RewriteCase{"repeated_keys_all_kept", bytes_of({"{i", 1, "ai", 1, "i", 1, "ai", 2, "}"}),
                    bytes_of({"{i", 1, "ai", 1, "i", 1, "ai", 2, "}"}), bytes_of({"{$i#i", 2, "i", 1, "a", 1, "i", 1, "a", 2})},
        RewriteCase{"scalar_at_the_root", bytes_of({"Si", 5, "hello"}), bytes_of({"Si", 5, "hello"}), bytes_of({"Si", 5, "hello"})},
        RewriteCase{"high_precision_at_the_root", bytes_of({"Hi", 4, "3.14"}), bytes_of({"Hi", 4, "3.14"}),
                    bytes_of({"Hi", 4, "3.14"})}),
    [](const auto &info) { return std::string(info.param.name); });

// Empty texts are never chars; empty containers go out untyped and
// uncounted, since other readers refuse a type without a count. Only an
// n-d array whose first dimension is not 0 keeps its header as read.
INSTANTIATE_TEST_SUITE_P(
    Decisions, Rewrite,
    ::testing::Values(
        RewriteCase{"empty_text_beside_char_makes_strings", bytes_of({"[Si", 1, "aSi", 0, "]"}),
                    bytes_of({"[Si", 1, "aSi", 0, "]"}), bytes_of({"[$S#i", 2, "i", 1, "a", "i", 0})},
        RewriteCase{"only_empty_texts_make_strings", bytes_of({"[Si", 0, "Si", 0, "]"}), bytes_of({"[Si", 0, "Si", 0, "]"}),
                    bytes_of({"[$S#i", 2, "i", 0, "i", 0})},
        RewriteCase{"empty_text_member_makes_string_object", bytes_of({"{i", 1, "aSi", 0, "}"}),
                    bytes_of({"{i", 1, "aSi", 0, "}"}), bytes_of({"{$S#i", 1, "i", 1, "a", "i", 0})},
        RewriteCase{"one_byte_texts_make_chars", bytes_of({"[Si", 1, "aCb]"}), bytes_of({"[Si", 1, "aCb]"}),
                    bytes_of({"[$C#i", 2, "ab"})},
        RewriteCase{"empty_array", "[]", "[]", "[]"},
        RewriteCase{"empty_object", "{}", "{}", "{}"},
        RewriteCase{"empty_typed_array", "[$U]", "[]", "[]"},
        RewriteCase{"empty_typed_counted_array", bytes_of({"[$i#i", 0}), "[]", "[]"},
        RewriteCase{"empty_typed_string_array", "[$S]", "[]", "[]"},
        RewriteCase{"empty_typed_object", "{$i}", "{}", "{}"},
        RewriteCase{"empty_typed_counted_object", bytes_of({"{$i#i", 0}), "{}", "{}"},
        RewriteCase{"empty_ndarray", bytes_of({"[$U#[i", 0, "i", 3, "]"}), "[]", "[]"},
        RewriteCase{"empty_ndarray_later_dimension_zero", bytes_of({"[$U#[i", 2, "i", 0, "]"}),
                    bytes_of({"[$U#[i", 2, "i", 0, "]"}), "[]"},
        RewriteCase{"empty_containers_nested", bytes_of({"[[]{}[$U]]"}), bytes_of({"[[]{}[]]"}),
                    bytes_of({"[#i", 3, "[]{}[]"})},
        RewriteCase{"empty_arrays_as_elements_of_array_type", bytes_of({"[[][]]"}), bytes_of({"[[][]]"}),
                    bytes_of({"[$[#i", 2, "]]"})},
        RewriteCase{"empty_object_member", bytes_of({"{i", 1, "a{}}"}), bytes_of({"{i", 1, "a{}}"}),
                    bytes_of({"{${#i", 1, "i", 1, "a}"})}),
    [](const auto &info) { return std::string(info.param.name); });

// Other readers skip no-ops: a counted container leaves them out of its
// elements and its count, a stream as read keeps them. Texts go out whole.
INSTANTIATE_TEST_SUITE_P(
    NoopsAndTexts, Rewrite,
    ::testing::Values(
        RewriteCase{"noops_in_a_stream", bytes_of({"[NU", 1, "NU", 2, "N]"}), bytes_of({"[NU", 1, "NU", 2, "N]"}),
                    bytes_of({"[$i#i", 2, 1, 2})},
        RewriteCase{"noops_counted", bytes_of({"[#i", 5, "NU", 1, "NU", 2, "N"}), bytes_of({"[#i", 2, "U", 1, "U", 2}),
                    bytes_of({"[$i#i", 2, 1, 2})},
        RewriteCase{"noop_member_counted", bytes_of({"{#i", 2, "i", 1, "aNi", 1, "bU", 1}),
                    bytes_of({"{#i", 1, "i", 1, "bU", 1}), bytes_of({"{$i#i", 1, "i", 1, "b", 1})},
        RewriteCase{"noop_member_in_a_stream", bytes_of({"{i", 1, "aN}"}), bytes_of({"{i", 1, "aN}"}), "{}"},
        RewriteCase{"array_typed_noop", bytes_of({"[$N#i", 2}), "[]", "[]"},
        RewriteCase{"strings_holding_zero", bytes_of({"[$S#i", 2, "i", 1, 0, "i", 2, "a", 0}),
                    bytes_of({"[$S#i", 2, "i", 1, 0, "i", 2, "a", 0}), bytes_of({"[$S#i", 2, "i", 1, 0, "i", 2, "a", 0})},
        RewriteCase{"char_zero_stays_a_char", bytes_of({"[C", 0, "Ca]"}), bytes_of({"[C", 0, "Ca]"}),
                    bytes_of({"[$C#i", 2, 0, "a"})},
        RewriteCase{"byte_above_127_makes_strings", bytes_of({"[Si", 1, 0x80, "Ca]"}), bytes_of({"[Si", 1, 0x80, "Ca]"}),
                    bytes_of({"[$S#i", 2, "i", 1, 0x80, "i", 1, "a"})},
        RewriteCase{"key_holding_zero", bytes_of({"{i", 2, "a", 0, "Z}"}), bytes_of({"{i", 2, "a", 0, "Z}"}),
                    bytes_of({"{$Z#i", 1, "i", 2, "a", 0})}),
    [](const auto &info) { return std::string(info.param.name); });

// The elements as an untyped array holds them, a marker before each value; a count of 3 gives i 0
// i 1 i 2. The tables use it with 16 and 17 elements and expect the same form of output on both
// sides of that step.
std::string int8s_from_zero(int count) {
    std::string elements;
    for (int i = 0; i < count; ++i) elements += bytes_of({"i", i});
    return elements;
}

// The same values as a payload under a declared int8 type, without markers. The count has to stay
// at 128 or less, since a larger value would no longer be an int8 and the expected header would be
// another.
std::string bytes_from_zero(int count) {
    std::string payload;
    for (int i = 0; i < count; ++i) payload += static_cast<char>(i);
    return payload;
}

// Small untyped containers of numbers, nulls, booleans, texts and empty
// containers go out in one piece; anything else among them (a no-op, a
// high-precision number, a container with elements, a char above 127), or
// more of them, leaves the container to the general path, with the same
// bytes.
INSTANTIATE_TEST_SUITE_P(
    FlatContainers, Rewrite,
    ::testing::Values(
        RewriteCase{"counted_numbers_stay_counted", bytes_of({"[#i", 2, "i", 1, "D"}) + double_2_5,
                    bytes_of({"[#i", 2, "i", 1, "D"}) + double_2_5, bytes_of({"[#i", 2, "i", 1, "D"}) + double_2_5},
        RewriteCase{"nulls_and_booleans", bytes_of({"[#i", 3, "ZTF"}), bytes_of({"[#i", 3, "ZTF"}),
                    bytes_of({"[#i", 3, "ZTF"})},
        RewriteCase{"every_number_type", bytes_of({"[i", 0xFB, "U", 200, "I", 1, 0, "l", 0, 1, 0, 0, "L"}) + int64_5e9 + "d" +
                        float_1_5 + "D" + double_2_5 + "]",
                    bytes_of({"[i", 0xFB, "U", 200, "I", 1, 0, "l", 0, 1, 0, 0, "L"}) + int64_5e9 + "d" + float_1_5 + "D" +
                        double_2_5 + "]",
                    bytes_of({"[#i", 7, "i", 0xFB, "U", 200, "I", 1, 0, "l", 0, 1, 0, 0, "L"}) + int64_5e9 + "d" +
                        float_1_5 + "D" + double_2_5},
        RewriteCase{"sixteen_in_one_piece", "[" + int8s_from_zero(16) + "]", "[" + int8s_from_zero(16) + "]",
                    bytes_of({"[$i#i", 16}) + bytes_from_zero(16)},
        RewriteCase{"seventeen_through_runs", "[" + int8s_from_zero(17) + "]", "[" + int8s_from_zero(17) + "]",
                    bytes_of({"[$i#i", 17}) + bytes_from_zero(17)},
        RewriteCase{"text_among_numbers", bytes_of({"[i", 1, "Ca]"}), bytes_of({"[i", 1, "Ca]"}),
                    bytes_of({"[#i", 2, "i", 1, "Ca"})},
        RewriteCase{"points_in_a_typed_array_of_arrays",
                    bytes_of({"[$[#i", 2, "D"}) + double_1_5 + "D" + double_2_5 + "]D" + double_2_5 + "D" + double_1_5 + "]",
                    bytes_of({"[$[#i", 2, "D"}) + double_1_5 + "D" + double_2_5 + "]D" + double_2_5 + "D" + double_1_5 + "]",
                    bytes_of({"[$[#i", 2, "$D#i", 2}) + double_1_5 + double_2_5 + bytes_of({"$D#i", 2}) + double_2_5 +
                        double_1_5},
        RewriteCase{"points_as_members", bytes_of({"{i", 1, "a[i", 1, "i", 2, "]i", 1, "b[#i", 1, "I", 1, 0, "}"}),
                    bytes_of({"{i", 1, "a[i", 1, "i", 2, "]i", 1, "b[#i", 1, "I", 1, 0, "}"}),
                    bytes_of({"{$[#i", 2, "i", 1, "a$i#i", 2, 1, 2, "i", 1, "b$I#i", 1, 1, 0})},
        RewriteCase{"record_of_fields", bytes_of({"{i", 2, "idU", 200, "i", 4, "nameSi", 3, "abci", 4, "tags[]i", 1, "x{}}"}),
                    bytes_of({"{i", 2, "idU", 200, "i", 4, "nameSi", 3, "abci", 4, "tags[]i", 1, "x{}}"}),
                    bytes_of({"{#i", 4, "i", 2, "idU", 200, "i", 4, "nameSi", 3, "abci", 4, "tags[]i", 1, "x{}"})},
        RewriteCase{"counted_record_as_read", bytes_of({"{#i", 2, "i", 1, "aCxi", 1, "bZ"}),
                    bytes_of({"{#i", 2, "i", 1, "aCxi", 1, "bZ"}), bytes_of({"{#i", 2, "i", 1, "aCxi", 1, "bZ"})},
        RewriteCase{"record_of_chars", bytes_of({"{i", 1, "aCxi", 1, "bSi", 1, "y}"}),
                    bytes_of({"{i", 1, "aCxi", 1, "bSi", 1, "y}"}), bytes_of({"{$C#i", 2, "i", 1, "axi", 1, "by"})},
        RewriteCase{"texts_and_empty_texts", bytes_of({"[Si", 0, "Ca]"}), bytes_of({"[Si", 0, "Ca]"}),
                    bytes_of({"[$S#i", 2, "i", 0, "i", 1, "a"})},
        RewriteCase{"records_of_empty_arrays", bytes_of({"[{i", 1, "a[]i", 1, "b[$U]}{i", 1, "c[]}]"}),
                    bytes_of({"[{i", 1, "a[]i", 1, "b[]}{i", 1, "c[]}]"}),
                    bytes_of({"[${#i", 2, "$[#i", 2, "i", 1, "a]i", 1, "b]$[#i", 1, "i", 1, "c]"})},
        RewriteCase{"empty_ndarray_kept_as_read", bytes_of({"[[$U#[i", 2, "i", 0, "]]"}),
                    bytes_of({"[[$U#[i", 2, "i", 0, "]]"}), bytes_of({"[$[#i", 1, "]"})},
        RewriteCase{"high_precision_among_numbers", bytes_of({"{i", 1, "aHi", 1, "1i", 1, "bi", 2, "}"}),
                    bytes_of({"{i", 1, "aHi", 1, "1i", 1, "bi", 2, "}"}),
                    bytes_of({"{#i", 2, "i", 1, "aHi", 1, "1i", 1, "bi", 2})},
        RewriteCase{"noop_member", bytes_of({"{i", 1, "aNi", 1, "bZ}"}), bytes_of({"{i", 1, "aNi", 1, "bZ}"}),
                    bytes_of({"{$Z#i", 1, "i", 1, "b"})}),
    [](const auto &info) { return std::string(info.param.name); });

// A char above 127 goes out as given and makes the document unsound, as the
// public writer records it where the char stands.
TEST(RewriteFlat, CharAbove127RecordedWhereItStands) {
    // This cannot go through the table's helper, which demands a write without problems. The
    // number beside the char keeps the optimised array from getting a declared type, so the char
    // still has its marker in both outputs.
    ReadValue read(bytes_of({"[C", 0xE9, "i", 1, "]"}));
    const Written as_read = rewrite_value(read.value, 0);
    EXPECT_EQ(hex(as_read.bytes), hex(bytes_of({"[C", 0xE9, "i", 1, "]"})));
    EXPECT_EQ(as_read.problem.kind, MOX_PROBLEM_BAD_TEXT);
    // The opening bracket is byte 0, so the char's marker stands at 1. The bytes after it are
    // still written: the problem is recorded without ending the output.
    EXPECT_EQ(as_read.problem.offset, 1u);
    const Written optimised = rewrite_value(read.value, 1);
    EXPECT_EQ(hex(optimised.bytes), hex(bytes_of({"[#i", 2, "C", 0xE9, "i", 1})));
    EXPECT_EQ(optimised.problem.kind, MOX_PROBLEM_BAD_TEXT);
    // The count adds three bytes to the header, the hash, its marker and the number, which moves
    // the char from 1 to 4.
    EXPECT_EQ(optimised.problem.offset, 4u);
}

// The declared type chosen for the elements of an untyped array.
struct ChoiceCase {
    const char *name;
    std::string elements; // the elements with their markers
    size_t count;
    // The count is left out, since the test adds it itself from the number of elements. For
    // small_and_uint8 the header $U, the count 2 and the payload 5, 200 give [$U#i, 2, 5, 200. An
    // empty header means that only a count is expected and that the payload keeps its markers.
    std::string header;   // what follows "[" in the optimised output, up to the elements
    std::string payload;  // the elements as written under that header
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, DeclaredTypeHoldsEveryValue) {
    const ChoiceCase &c = GetParam();
    std::string input = "[" + c.elements + "]";
    // The count is written as an int8, so a case can have up to 127 elements. With no elements the
    // header and the payload are ignored, as an empty array goes out without type and count.
    std::string expected = c.count == 0 ? "[]" : "[" + c.header + bytes_of({"#i", static_cast<int>(c.count)}) + c.payload;
    EXPECT_EQ(hex(rewrite(input, 1)), hex(expected));
    // As read, the same elements come back unchanged.
    EXPECT_EQ(hex(rewrite(input, 0)), hex(input));
}

// Integers get the narrowest type that holds all of them: -5 and 100 fit int8, 5 and 200 need
// uint8, and -5 with 200 needs int16, as one is below the range of uint8 and the other above that
// of int8. Texts become chars only when each has exactly one byte. Floats of different widths, or
// integers beside floats, are not merged, so they keep their markers.
INSTANTIATE_TEST_SUITE_P(
    TableOfChoices, Choice,
    ::testing::Values(
        ChoiceCase{"none", "", 0, "", ""},
        ChoiceCase{"int8s", bytes_of({"i", 1, "i", 2, "i", 3}), 3, "$i", bytes_of({1, 2, 3})},
        ChoiceCase{"negative_and_small", bytes_of({"i", 0xFB, "i", 100}), 2, "$i", bytes_of({0xFB, 100})},
        ChoiceCase{"small_and_uint8", bytes_of({"i", 5, "U", 200}), 2, "$U", bytes_of({5, 200})},
        ChoiceCase{"negative_and_uint8", bytes_of({"i", 0xFB, "U", 200}), 2, "$I", bytes_of({0xFF, 0xFB, 0, 200})},
        ChoiceCase{"int16_and_small", bytes_of({"I", 0x01, 0x2C, "i", 7}), 2, "$I", bytes_of({0x01, 0x2C, 0, 7})},
        ChoiceCase{"int32_and_small", bytes_of({"l", 0, 1, 0x11, 0x70, "i", 1}), 2, "$l",
                   bytes_of({0, 1, 0x11, 0x70, 0, 0, 0, 1})},
        ChoiceCase{"int64_and_small", bytes_of({"L"}) + int64_5e9 + bytes_of({"i", 1}), 2, "$L",
                   int64_5e9 + bytes_of({0, 0, 0, 0, 0, 0, 0, 1})},
        ChoiceCase{"values_decide_not_markers", bytes_of({"L"}) + int64_5 + "L" + int64_6, 2, "$i", bytes_of({5, 6})},
        ChoiceCase{"negative_uint8_and_int16", bytes_of({"i", 0x80, "U", 255, "I", 0x7F, 0xFF}), 3, "$I",
                   bytes_of({0xFF, 0x80, 0, 255, 0x7F, 0xFF})},
        ChoiceCase{"one_byte_strings", bytes_of({"Si", 1, "aSi", 1, "b"}), 2, "$C", "ab"},
        ChoiceCase{"short_and_long_string", bytes_of({"Si", 1, "aSi", 2, "bc"}), 2, "$S", bytes_of({"i", 1, "ai", 2, "bc"})},
        ChoiceCase{"char_and_long_string", bytes_of({"CxSi", 5, "hello"}), 2, "$S", bytes_of({"i", 1, "xi", 5, "hello"})},
        ChoiceCase{"char_and_one_byte_string", bytes_of({"CxSi", 1, "y"}), 2, "$C", "xy"},
        ChoiceCase{"nulls", "ZZ", 2, "$Z", ""},
        ChoiceCase{"trues", "TT", 2, "$T", ""},
        ChoiceCase{"true_and_false", "TF", 2, "", "TF"},
        ChoiceCase{"doubles", "D" + double_1_5 + "D" + double_2_5, 2, "$D", double_1_5 + double_2_5},
        ChoiceCase{"float_and_double", "d" + float_1_5 + "D" + double_2_5, 2, "", "d" + float_1_5 + "D" + double_2_5},
        ChoiceCase{"int_and_double", bytes_of({"i", 1}) + "D" + double_2_5, 2, "", bytes_of({"i", 1}) + "D" + double_2_5},
        ChoiceCase{"int_and_string", bytes_of({"i", 1, "Si", 1, "a"}), 2, "", bytes_of({"i", 1, "Si", 1, "a"})},
        ChoiceCase{"arrays", bytes_of({"[i", 1, "][i", 2, "]"}), 2, "$[", bytes_of({"$i#i", 1, 1, "$i#i", 1, 2})},
        ChoiceCase{"high_precision", bytes_of({"Hi", 1, "1Hi", 3, "2.5"}), 2, "$H", bytes_of({"i", 1, "1i", 3, "2.5"})}),
    [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------- trees built by hand

moxr_dynamic_t scalar(MOX_TYPE type, int64_t value = 0) {
    moxr_dynamic_t v;
    // Whatever is not set below stays zero, so the helpers that build texts and containers can
    // start from this and fill in only their own fields.
    std::memset(&v, 0, sizeof v);
    v.type = type;
    v.int_value = value;
    return v;
}

// The tree borrows the vector's storage and the caller's dims, so both have to outlive it and the
// vector must not grow meanwhile. Nothing in it was allocated by the reader, so it must not be
// passed to the reader's cleanup.
moxr_dynamic_t array_of(std::vector<moxr_dynamic_t> &elements, uint8_t was_sized, size_t *dims) {
    moxr_dynamic_t v = scalar(MOX_ARRAY);
    v.array.was_sized = was_sized;
    // An array without an element type holds whole records, each with a type of its own, which is
    // what the vector provides. A typed one would hold bare values instead.
    v.array.type = MOX_MIXED;
    v.array.size = elements.size();
    v.array.values = elements.data();
    v.array.num_dims = 1;
    dims[0] = elements.size();
    v.array.dims = dims;
    return v;
}

// Values of no type (a byte that is no marker, a damaged record) write
// nothing, and the counts of their containers leave them out.
TEST(RewriteNoType, RootValueWritesNothing) {
    for (uint32_t type : {0u, 17u, 99u, 0xFFFFFFFFu}) {
        for (uint8_t optimize : {0, 1}) {
            // The memory range is checked too, as the helper compares it with the callback sink on
            // the way. No problem is expected in particular, only that nothing is written.
            Written out = rewrite_value(scalar(static_cast<MOX_TYPE>(type)), optimize);
            EXPECT_EQ(out.bytes, "") << "type " << type;
            EXPECT_EQ(out.total, 0u);
        }
    }
}

TEST(RewriteNoType, ElementsLeftOutAndCountsAgree) {
    // Two of the four records have no writable type, one in the middle and one at the end. The
    // count therefore has to be 2 and not the array's size of 4, or a reader would look for
    // elements that are not there.
    std::vector<moxr_dynamic_t> elements = {scalar(MOX_INT8, 1), scalar(MOX_NUM_TYPES), scalar(MOX_INT8, 2),
                                            scalar(MOX_MIXED)};
    size_t dims[1];
    moxr_dynamic_t counted = array_of(elements, 1, dims);
    EXPECT_EQ(hex(rewrite_value(counted, 0).bytes), hex(bytes_of({"[#i", 2, "i", 1, "i", 2})));
    // The records left out have no say in the choice of type either: the two numbers alone decide,
    // and both fit int8.
    EXPECT_EQ(hex(rewrite_value(counted, 1).bytes), hex(bytes_of({"[$i#i", 2, 1, 2})));
    // The same elements once more, now as an array that ends with a closer. Here no count has to
    // be corrected, so only the elements can go wrong.
    moxr_dynamic_t closed = array_of(elements, 0, dims);
    EXPECT_EQ(hex(rewrite_value(closed, 0).bytes), hex(bytes_of({"[i", 1, "i", 2, "]"})));
}

TEST(RewriteNoType, NeverChosenAsDeclaredType) {
    std::vector<moxr_dynamic_t> elements = {scalar(MOX_NUM_TYPES), scalar(MOX_NUM_TYPES)};
    size_t dims[1];
    moxr_dynamic_t only_unknown = array_of(elements, 0, dims);
    EXPECT_EQ(hex(rewrite_value(only_unknown, 1).bytes), hex("[]"));
    EXPECT_EQ(hex(rewrite_value(only_unknown, 0).bytes), hex("[]"));

    // The tree above points into this vector, so it has to be written out before the elements are
    // replaced, and it is not used again after that.
    elements = {scalar(MOX_NUM_TYPES), scalar(MOX_NULL)};
    moxr_dynamic_t with_null = array_of(elements, 0, dims);
    // The null is the one element left, so it names the type. Nulls have no payload, which is why
    // the document ends with the count of 1.
    EXPECT_EQ(hex(rewrite_value(with_null, 1).bytes), hex(bytes_of({"[$Z#i", 1})));
}

TEST(RewriteNoType, ContainersOfNoElementTypeWriteNothing) {
    std::vector<moxr_dynamic_t> inner_elements = {scalar(MOX_INT8, 1)};
    size_t inner_dims[1];
    moxr_dynamic_t inner = array_of(inner_elements, 1, inner_dims);
    // The array itself has a valid type, but its elements do not. It has to be changed before the
    // outer vector is built, because that takes a copy of the record.
    inner.array.type = MOX_NUM_TYPES;
    std::vector<moxr_dynamic_t> outer_elements = {inner, scalar(MOX_INT8, 3)};
    size_t outer_dims[1];
    moxr_dynamic_t outer = array_of(outer_elements, 1, outer_dims);
    EXPECT_EQ(hex(rewrite_value(inner, 1).bytes), "");
    // The inner array disappears as a whole, brackets included, and the outer count falls from 2
    // to 1.
    EXPECT_EQ(hex(rewrite_value(outer, 0).bytes), hex(bytes_of({"[#i", 1, "i", 3})));
    EXPECT_EQ(hex(rewrite_value(outer, 1).bytes), hex(bytes_of({"[$i#i", 1, 3})));
}

// An unknown marker inside a document read from bytes: the reader reports
// it, and what the re-writer makes of the tree still reads back cleanly
// with the same number of elements it announces.
TEST(RewriteNoType, UnknownMarkerFromDocument) {
    // The byte x stands where the second element's marker should be. The header announces three
    // elements, so writing that number back unchanged would promise more than the tree can supply.
    std::string document = bytes_of({"[#i", 3, "i", 1, "x", "i", 2});
    ReadValue read(document);
    EXPECT_NE(read.problem.kind, MOX_PROBLEM_NONE);
    for (uint8_t optimize : {0, 1}) {
        Written out = rewrite_value(read.value, optimize);
        ReadValue again(out.bytes);
        EXPECT_EQ(again.problem.kind, MOX_PROBLEM_NONE) << hex(out.bytes);
        EXPECT_EQ(again.consumed, out.bytes.size()) << hex(out.bytes);
        // The array's fields mean something only in a value of that type, so the test stops here
        // if another type came back.
        ASSERT_EQ(again.value.type, MOX_ARRAY);
        size_t writable = 0;
        // The expected number is taken from the tree and not fixed here, so the test does not
        // depend on how many elements the reader keeps after the damage. The cast is sound because
        // an array without a declared type holds whole records.
        for (size_t i = 0; i < read.value.array.size; ++i)
            writable += static_cast<moxr_dynamic_t *>(read.value.array.values)[i].type < MOX_NUM_TYPES;
        EXPECT_EQ(again.value.array.size, writable) << hex(out.bytes);
    }
}

// ------------------------------------------------- trees left incomplete

// What a read stopped by a failed allocation can leave: null texts, keys,
// blocks and dimensions. What cannot be written is left out of the output
// and of its container's count, and the writer records it.
moxr_dynamic_t text_value(MOX_TYPE type, const char *text) {
    moxr_dynamic_t v = scalar(type);
    // The field is not const, but these trees are only read by the writer. The text is borrowed,
    // so it has to outlive the value.
    v.text = const_cast<char *>(text);
    return v;
}

moxr_dynamic_t container(MOX_TYPE kind, MOX_TYPE type, const void *values, size_t size, uint8_t was_sized,
                         const char *const *keys = nullptr) {
    // What values points to depends on the type: whole records for MOX_MIXED, bare numbers such as
    // int8_t for a number type, and pointers to texts for strings and chars. Size is the number of
    // elements in that block, and a null block with a size above 0 stands for one that was lost.
    // All of it stays the caller's.
    moxr_dynamic_t v = scalar(kind);
    if (kind == MOX_OBJECT) {
        v.object = {was_sized, type, size, const_cast<void *>(values), const_cast<moxr_string_t *>(keys), nullptr};
    } else {
        v.array = {was_sized, type, size, const_cast<void *>(values), 1, nullptr};
    }
    return v;
}

// The size is given apart from the dimensions, so a case can make them disagree: 4 values under
// dimensions of 2 by 3, whose product is 6, stand for an array that was cut short.
moxr_dynamic_t ndarray(MOX_TYPE type, const void *values, size_t size, const size_t *dims) {
    moxr_dynamic_t v = container(MOX_ARRAY, type, values, size, 1);
    v.array.num_dims = 2;
    v.array.dims = const_cast<size_t *>(dims);
    return v;
}

// A text as the reader builds it, its length kept with it: the re-writer
// takes a tree's texts whole. Kept to the end of the run.
const char *tree_text(const std::string &text) {
    // The vector lives inside the function because the arrays below call it while the program is
    // still starting; it is created by the first call, whatever the order of the globals. Growing
    // it moves the records but not the texts they point to, so pointers handed out earlier stay
    // valid.
    static std::vector<moxr_dynamic_t> kept;
    // The length is written as a single unsigned byte, which limits these texts to 255 bytes.
    const std::string document = bytes_of({"SU", static_cast<int>(text.size())}) + text;
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(document.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + document.size());
    kept.push_back(moxr_read_dynamic(reader));
    moxr_close_context(reader);
    return kept.back().text;
}

// The null stands in the middle, so a text after the gap still has to be written. Starting at the
// second entry with a size of 1 gives an array that holds nothing but a lost text.
const char *const texts_with_gap[] = {tree_text("a"), nullptr, tree_text("bc")};
const char *const chars_with_gap[] = {tree_text("a"), nullptr};
const char *const keys_with_gap[] = {tree_text("a"), nullptr};
const char *const two_keys[] = {tree_text("a"), tree_text("b")};
const uint8_t six_values[] = {1, 2, 3, 4, 5, 6};
const int8_t two_int8[] = {1, 2};
// The first shape covers the six values exactly. The second goes with the two chars, one of which
// is lost, so that the elements left over no longer fill it.
const size_t two_by_three[] = {2, 3};
const size_t two_by_one[] = {2, 1};

struct IncompleteCase {
    const char *name;
    // A plain function pointer, so the tree is made when the test runs. The builders capture
    // nothing, and the storage they point to is static or global, because it is still read after
    // they have returned.
    moxr_dynamic_t (*build)();
    std::string off, on;
    // One expectation for both modes: optimising must not hide a loss, nor report one where the
    // tree is whole.
    MOX_PROBLEM problem;
};

void PrintTo(const IncompleteCase &c, std::ostream *os) { *os << c.name; }

class RewriteIncomplete : public ::testing::TestWithParam<IncompleteCase> {};

TEST_P(RewriteIncomplete, LeavesOutWhatIsLostAndCountsAgree) {
    const IncompleteCase &c = GetParam();
    const moxr_dynamic_t tree = c.build();
    for (uint8_t optimize : {0, 1}) {
        Written out = rewrite_value(tree, optimize);
        EXPECT_EQ(hex(out.bytes), hex(optimize ? c.on : c.off)) << "optimize " << int(optimize);
        EXPECT_EQ(out.problem.kind, c.problem) << "optimize " << int(optimize);
    }
    // The same damaged tree goes through the memory and stream sinks, where a value left out
    // inside a run must not change the bytes or the place of the problem.
    expect_built_in_sinks_agree(tree, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RewriteIncomplete,
    ::testing::Values(
        IncompleteCase{"null_text_at_the_root", [] { return text_value(MOX_STRING, nullptr); }, "", "",
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_texts_in_mixed_array",
                       [] {
                           // Three lost texts lie between two numbers. They vanish from the count,
                           // and they do not stop the optimised array from being declared as int8,
                           // since only the values that are written take part in the choice. The
                           // array is static because the returned tree points to it.
                           static moxr_dynamic_t elements[] = {scalar(MOX_INT8, 1), text_value(MOX_STRING, nullptr),
                                                               text_value(MOX_CHAR, nullptr),
                                                               text_value(MOX_HIGH_PRECISION, nullptr),
                                                               scalar(MOX_INT8, 2)};
                           return container(MOX_ARRAY, MOX_MIXED, elements, 5, 1);
                       },
                       bytes_of({"[#i", 2, "i", 1, "i", 2}), bytes_of({"[$i#i", 2, 1, 2}), MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_text_in_typed_strings", [] { return container(MOX_ARRAY, MOX_STRING, texts_with_gap, 3, 1); },
                       bytes_of({"[$S#i", 2, "i", 1, "ai", 2, "bc"}), bytes_of({"[$S#i", 2, "i", 1, "ai", 2, "bc"}),
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_text_in_typed_uncounted_chars",
                       [] { return container(MOX_ARRAY, MOX_CHAR, chars_with_gap, 2, 0); }, "[$Ca]",
                       bytes_of({"[$C#i", 1, "a"}), MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"only_null_texts_in_typed_strings",
                       [] { return container(MOX_ARRAY, MOX_STRING, texts_with_gap + 1, 1, 0); }, "[]", "[]",
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_key",
                       [] {
                           // The second key is null. Its value 2 is intact but cannot be written
                           // without a name, so the whole member goes and the first one remains.
                           static moxr_dynamic_t values[] = {scalar(MOX_INT8, 1), scalar(MOX_INT8, 2)};
                           return container(MOX_OBJECT, MOX_MIXED, values, 2, 0, keys_with_gap);
                       },
                       bytes_of({"{i", 1, "ai", 1, "}"}), bytes_of({"{$i#i", 1, "i", 1, "a", 1}),
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_key_block", [] { return container(MOX_OBJECT, MOX_INT8, two_int8, 2, 1, nullptr); }, "{}",
                       "{}", MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_value_block_of_object",
                       [] { return container(MOX_OBJECT, MOX_INT8, nullptr, 2, 1, two_keys); }, "{}", "{}",
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_value_block_of_numbers", [] { return container(MOX_ARRAY, MOX_INT32, nullptr, 3, 1); },
                       "[]", "[]", MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"null_value_block_of_records", [] { return container(MOX_ARRAY, MOX_MIXED, nullptr, 3, 0); },
                       "[]", "[]", MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"payload_less_elements_need_no_block",
                       [] { return container(MOX_ARRAY, MOX_NULL, nullptr, 3, 1); }, bytes_of({"[$Z#i", 3}),
                       bytes_of({"[$Z#i", 3}), MOX_PROBLEM_NONE},
        IncompleteCase{"payload_less_members_need_no_block",
                       [] { return container(MOX_OBJECT, MOX_BOOL_TRUE, nullptr, 2, 0, two_keys); },
                       bytes_of({"{$Ti", 1, "ai", 1, "b}"}), bytes_of({"{$T#i", 2, "i", 1, "ai", 1, "b"}),
                       MOX_PROBLEM_NONE},
        IncompleteCase{"ndarray_without_dims", [] { return ndarray(MOX_UINT8, six_values, 6, nullptr); },
                       bytes_of({"[$U#i", 6, 1, 2, 3, 4, 5, 6}), bytes_of({"[$U#i", 6, 1, 2, 3, 4, 5, 6}),
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"ndarray_cut_short", [] { return ndarray(MOX_UINT8, six_values, 4, two_by_three); },
                       bytes_of({"[$U#i", 4, 1, 2, 3, 4}), bytes_of({"[$U#i", 4, 1, 2, 3, 4}),
                       MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"ndarray_of_chars_with_null_text", [] { return ndarray(MOX_CHAR, chars_with_gap, 2, two_by_one); },
                       bytes_of({"[$C#i", 1, "a"}), bytes_of({"[$C#i", 1, "a"}), MOX_PROBLEM_VALUE_LEFT_OUT},
        IncompleteCase{"lost_block_nested",
                       [] {
                           // An inner array that lost its block still goes out as an empty array,
                           // unlike a lost text. It therefore keeps its place in the outer count,
                           // which is 2, and the two different kinds of element leave the outer
                           // array without a type.
                           static moxr_dynamic_t elements[] = {container(MOX_ARRAY, MOX_INT16, nullptr, 2, 1),
                                                               scalar(MOX_INT8, 3)};
                           return container(MOX_ARRAY, MOX_MIXED, elements, 2, 0);
                       },
                       bytes_of({"[[]i", 3, "]"}), bytes_of({"[#i", 2, "[]i", 3}), MOX_PROBLEM_VALUE_LEFT_OUT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RewriteIncompleteWriter, NullWriterDoesNothing) {
    ReadValue read(bytes_of({"[Si", 2, "ab]"}));
    // There is nothing to compare here: the test passes when both calls return.
    moxrw_write_dynamic(nullptr, read.value, 0);
    moxrw_write_dynamic(nullptr, read.value, 1);
}

// ------------------------------------------------ inside a caller's document

TEST(RewriteNesting, LeavesTheCallersContainersOpen) {
    ReadValue nested(bytes_of({"[[i", 1, "]{i", 1, "aZ}]"}));
    ReadValue empty("[]");
    Written out = write_with([&](moxw_context_t *w) {
        // A count of 0 opens the object without one, so it ends with a closer. That makes a
        // container left open or closed too often visible in the bytes.
        moxw_begin_object(w, MOX_MIXED, 0);
        moxw_write_key(w, "x");
        moxrw_write_dynamic(w, nested.value, 1);
        // This key is accepted only if the object is again the innermost open container. Had the
        // re-writer left one of its own open, or closed the caller's, the key would land in the
        // wrong place.
        moxw_write_key(w, "y");
        moxrw_write_dynamic(w, empty.value, 1);
        moxw_write_key(w, "z");
        moxw_write_int8(w, 7);
        moxw_end(w);
    });
    EXPECT_EQ(out.problem.kind, MOX_PROBLEM_NONE);
    // The outer array holds an array and an object, so it gets a count but no type. Its two
    // elements are optimised separately, to int8 and to null, while the caller's object keeps the
    // untyped form it was opened with.
    EXPECT_EQ(hex(out.bytes), hex(bytes_of({"{i", 1, "x[#i", 2, "[$i#i", 1, 1, "{$Z#i", 1, "i", 1, "a", "i", 1, "y[]", "i",
                                            1, "zi", 7, "}"})));
}

// A container the caller's document has no place for is refused whole, as
// any value there, and recorded where the output stands.
TEST(RewriteNesting, RefusedWhereTheCallersCountIsSpent) {
    ReadValue point(bytes_of({"[i", 1, "D"}) + double_2_5 + "]");
    for (uint8_t optimize : {0, 1}) {
        const Written out = rewrite_value_after(point.value, optimize, [](moxw_context_t *w) {
            // The array announces one element and the null takes that place, so the array written
            // next has none.
            moxw_begin_array(w, MOX_MIXED, 1);
            moxw_write_null(w);
        });
        EXPECT_EQ(hex(out.bytes), hex(bytes_of({"[#i", 1, "Z"})));
        EXPECT_EQ(out.problem.kind, MOX_PROBLEM_COUNT_MISMATCH);
        // The output so far is the bracket, the hash, the count's marker, the count and the null,
        // five bytes, so the refused array would have started at 5. No part of it may appear, not
        // even its bracket.
        EXPECT_EQ(out.problem.offset, 5u);
    }
}

// Within a typed array of arrays the element arrays lose their own marker.
TEST(RewriteNesting, TypedArrayOfArraysAsRead) {
    // The declared type says that both elements are arrays, so the first starts at its own $ and
    // the second at its #, with no bracket for either. The second has a count but no type;
    // optimised, its single null supplies one and the payload becomes empty.
    std::string document = bytes_of({"[$[#i", 2, "$i#i", 1, 1, "#i", 1, "Z"});
    EXPECT_EQ(hex(rewrite(document, 0)), hex(document));
    EXPECT_EQ(hex(rewrite(document, 1)), hex(bytes_of({"[$[#i", 2, "$i#i", 1, 1, "$Z#i", 1})));
}

// A lookup builds the object's sorted index; keys still go out in document
// order afterwards.
TEST(RewriteNesting, KeysInDocumentOrderAfterLookup) {
    std::string document = bytes_of({"{i", 1, "zi", 1, "i", 1, "mi", 2, "i", 1, "ai", 3, "}"});
    ReadValue read(document);
    const char *key = "a";
    // The lookup is given the address of the key pointer. It has to run before the writes below,
    // because the index it builds is what they might wrongly follow.
    moxr_dynamic_t found = moxr_object_lookup(&read.value.object, &key);
    ASSERT_EQ(found.type, MOX_INT8);
    EXPECT_EQ(found.int_value, 3);
    // The keys are z, m and a, in falling order, so a write that followed the sorted index would
    // give a, m, z and could not pass by chance.
    EXPECT_EQ(hex(rewrite_value(read.value, 0).bytes), hex(document));
    EXPECT_EQ(hex(rewrite_value(read.value, 1).bytes),
              hex(bytes_of({"{$i#i", 3, "i", 1, "z", 1, "i", 1, "m", 2, "i", 1, "a", 3})));
}

// A long typed run takes the whole-buffer path and keeps every value.
TEST(RewriteNesting, LongTypedRunRoundTrips) {
    // The count 0x1000 is 4096, written as an int16, and the payload is 8192 bytes. The values
    // count up from 0, each with its high byte first, so a piece that is lost, doubled or shifted
    // changes the result.
    std::string document = bytes_of({"[$I#I", 0x10, 0x00});
    for (int i = 0; i < 0x1000; ++i) document += bytes_of({(i >> 8) & 0xFF, i & 0xFF});
    EXPECT_EQ(hex(rewrite(document, 0)), hex(document));
    EXPECT_EQ(hex(rewrite(document, 1)), hex(document));
}

// ------------------------------------------ generated shapes, whole files

// Random documents written through the public writers: every scalar kind
// (texts of 0 to 300 bytes, chars above 127, high-precision texts that are
// and are not numbers, no-ops), containers typed and not, counted and not,
// empty, and nested past the writer's inline stack.
struct ShapeWriter {
    // Seeded by the caller, so a failing document can be made again from the seed in the message.
    std::mt19937 random;
    moxw_context_t *w;
    int budget = 400; // values in all, so that documents stay small
    bool counted = false; // the innermost container has a count, and so refuses no-ops

    // Gives 0 to n - 1. The argument has to be at least 1, as 0 would wrap to the largest size.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

    // The writer's function is a parameter so that strings and keys share the same lengths. These
    // lie on both sides of 127 and 255, where the length itself needs a wider type, and include
    // the empty text.
    void text(void (*write)(moxw_context_t *, const char *, size_t)) {
        static const size_t lengths[] = {0, 1, 5, 127, 128, 200, 255, 256, 300};
        const std::string t(lengths[pick(9)], static_cast<char>('a' + pick(26)));
        write(w, t.data(), t.size());
    }

    void scalar() {
        // Seven of the twelve draws after the null each have a case of their own, and the
        // remaining four go to the integers.
        switch (pick(12)) {
        case 0: moxw_write_null(w); break;
        case 1: moxw_write_bool(w, static_cast<uint8_t>(pick(2))); break;
        // A counted container refuses a no-op, and the announced place would stay empty. A null
        // fills it instead.
        case 2: counted ? moxw_write_null(w) : moxw_write_noop(w); break;
        // The second char is above 127, and one of the high-precision texts below is no number.
        // Both are meant to be in the documents, so a generated document may carry problems
        // although it can be read to its end.
        case 3: moxw_write_char(w, static_cast<char>(pick(2) ? 'x' : 0xC3)); break;
        case 4: text(moxw_write_string_length); break;
        case 5: moxw_write_high_precision(w, pick(2) ? "-12.5e3" : "1A"); break;
        case 6: moxw_write_float32(w, 1.5f); break;
        case 7: moxw_write_float64(w, -0.25 * static_cast<double>(pick(1000))); break;
        default: {
            // The values lie at the edges of the integer types, where the writer has to change
            // from one width to the next, and on both sides of zero.
            static const int64_t values[] = {0, -1, 127, -128, 200, 255, 256, -300, 70000, -70000, 5000000000LL};
            moxw_write_integer(w, values[pick(11)]);
        }
        }
    }

    // A typed container holds only values of its type.
    void typed_elements(MOX_TYPE type, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            switch (type) {
            // The subtraction is done in an unsigned type and wraps for draws below 30000, and the
            // cast brings the number back: a draw of 0 gives -30000. The results run from -30000
            // to 29999, so they fit the type.
            case MOX_INT16: moxw_write_int16(w, static_cast<int16_t>(pick(60000) - 30000)); break;
            case MOX_FLOAT64: moxw_write_float64(w, static_cast<double>(pick(100)) / 8); break;
            case MOX_STRING: text(moxw_write_string_length); break;
            case MOX_CHAR: moxw_write_char(w, static_cast<char>('a' + pick(26))); break;
            // Only true is written, since false would be a value of another type.
            default: moxw_write_bool(w, 1); break; // MOX_BOOL_TRUE
            }
        }
    }

    void value(int depth) {
        // When the budget is spent or the nesting too deep, a scalar is still written. Returning
        // without one would leave a key without a value, or an announced count unmet.
        if (--budget < 0 || depth > 70 || pick(3) == 0) return scalar();
        const bool object = pick(2);
        const bool deep = depth < 70 && pick(8) == 0; // a chain that passes the inline stack
        // A link of the chain has a single element, so depth grows without using much of the
        // budget. Other containers have 0 to 11 elements.
        const size_t count = deep ? 1 : pick(12);
        static const MOX_TYPE types[] = {MOX_INT16, MOX_FLOAT64, MOX_STRING, MOX_CHAR, MOX_BOOL_TRUE};
        const bool typed = !deep && count > 0 && pick(4) == 0;
        const MOX_TYPE type = typed ? types[pick(5)] : MOX_MIXED;
        // Typed numbers and texts without a count are left out: their
        // payload bytes may read as the closer.
        const bool may_stream = !typed || type == MOX_CHAR || type == MOX_BOOL_TRUE;
        // The condition as a whole chooses between the two: a type that may not be streamed gets
        // its count, the others get it half of the time. An announced 0 means no count, so an
        // empty container is written in the closed form either way.
        const size_t announced = !may_stream || pick(2) ? count : 0;
        if (object) moxw_begin_object(w, type, announced);
        else moxw_begin_array(w, type, announced);
        // The flag describes the innermost container, and the recursion overwrites it. It is put
        // back before the container ends, so that the next values of the outer one are judged by
        // the outer one's own count.
        const bool outer_counted = counted;
        counted = announced > 0;
        for (size_t i = 0; i < count; ++i) {
            if (object) text(moxw_write_key_length);
            // One typed element at a time, because in an object a key has to come before each. For
            // nested values the depth rises by 1 in a chain and by 1 to 8 elsewhere, so bushy
            // parts reach the limit after fewer real levels.
            if (typed) typed_elements(type, 1);
            else value(deep ? depth + 1 : depth + 1 + static_cast<int>(pick(8)));
        }
        counted = outer_counted;
        moxw_end(w);
    }
};

std::string generated_document(unsigned seed) {
    Written out = write_with([&](moxw_context_t *w) {
        // The members not named here keep their defaults. The flag for a count starts as false,
        // which matches the uncounted array opened next.
        ShapeWriter shapes{std::mt19937(seed), w};
        moxw_begin_array(w, MOX_MIXED, 0);
        // The six values share one budget, so the first ones may leave only scalars for the rest.
        for (int i = 0; i < 6; ++i) shapes.value(0);
        moxw_end(w);
    });
    return out.bytes;
}

TEST(RewriteSinks, GeneratedShapes) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const std::string document = generated_document(seed);
        ReadValue read(document);
        // Only the length is required, not a read without problems, since the generator puts
        // doubtful chars and texts in on purpose. A shorter count means that the reader stopped
        // early, and the message then gives its reason.
        ASSERT_EQ(read.consumed, document.size()) << "seed " << seed << ": " << mox_problem_message(read.problem.kind)
                                                  << " at " << read.problem.offset;
        expect_built_in_sinks_agree(read.value, "seed " + std::to_string(seed));
    }
}

TEST(RewriteSinks, DocumentsOfTheTests) {
    const auto documents = rewrite_sample_documents();
    for (const auto &[name, document] : documents) {
        ReadValue read(document);
        expect_built_in_sinks_agree(read.value, name);
    }
    // Without this the loop above would pass with nothing to do if the samples were not found.
    EXPECT_GE(documents.size(), 9u); // the listing samples and the two examples
}

// A callback sink gets the calls the public writers make, one per token,
// whatever the re-writer does for the built-in sinks.
TEST(RewriteSinks, CallbackSinkGetsOneCallPerToken) {
    ReadValue read(bytes_of({"{i", 1, "a[D", 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, "Si", 2, "xy]}"}));
    RecordingSink sink;
    moxw_context_t *w = moxw_open_callback(&sink, RecordingSink::write, nullptr, nullptr);
    moxrw_write_dynamic(w, read.value, 0);
    moxw_close_context(w);
    // A marker and its payload are separate calls, and so are a text's length marker, its length
    // and its bytes. The key has no marker of its own, only a length, while the string value has
    // its S. As the document is written as read, no count appears and both containers end with a
    // closer.
    const std::vector<std::string> expected = {
        "{", "i", bytes_of({1}), "a", "[", "D", bytes_of({0x3F, 0xF8, 0, 0, 0, 0, 0, 0}),
        "S", "i", bytes_of({2}), "xy", "]", "}"};
    EXPECT_EQ(sink.calls, expected);
}

} // namespace
