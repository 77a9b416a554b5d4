// Round trip through the re-writer: any input that reads without a problem
// is written back as read and optimised, and read again. As read, the two
// trees must be identical; optimised, they must hold equal values; texts
// must come back whole, zero bytes and all; no counted container written may
// hold a no-op (other readers skip them), so the comparison leaves them out
// of counted containers; neither tree may hold a typed container without a
// count unless the input did. Any difference, or a written document that
// does not read back cleanly, traps.
// The first byte chooses an allocation that fails: wherever that lands, the
// step it lands in must report a problem, and whatever tree a read returns,
// damaged or incomplete, must still write and release cleanly. A memory
// sink, fixed or growing, must get the bytes a callback sink gets.
// The input is also read into a pool, new and then reset: unless an
// allocation failed, the tree, problem and count are the heap read's, and so
// is every member a lookup in its root finds; either way it writes and is
// released with its pool.
#include "failing_allocation.h"
#include "mox.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

size_t append(const void *data, size_t size, size_t count, void *userdata) {
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size * count);
    return count;
}

int close_nothing(void *) { return 0; }

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// Reads one whole value, which damage or a failed allocation may leave
// incomplete; the caller releases it.
moxr_dynamic_t read_value(const uint8_t *data, size_t size, mox_problem_t *problem, size_t *consumed) {
    const failing_allocation::Watch reading;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) {
        check(reading.failed());
        *problem = {MOX_PROBLEM_OUT_OF_MEMORY, 0};
        *consumed = 0;
        return moxr_dynamic_t{};
    }
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    *problem = moxr_get_problem(reader);
    *consumed = moxr_close_context(reader);
    if (reading.failed()) check(problem->kind != MOX_PROBLEM_NONE); // out of memory, unless damage came first
    return value;
}

// A memory sink, which takes runs of values straight into its range, gets
// what the callback sink got: the bytes, the count and the first problem
// (unless an allocation of its own write failed).
void check_memory_sink_agrees(const moxr_dynamic_t &value, uint8_t optimize, const std::string &out,
                              const moxw_close_result_t &closed) {
    const failing_allocation::Watch writing;
    std::string again(out.size(), '\0');
    uint8_t *begin = reinterpret_cast<uint8_t *>(again.data());
    moxw_context_t *memory = moxw_open_memory(begin, begin + again.size());
    if (!memory) return;
    moxrw_write_dynamic(memory, value, optimize);
    const moxw_close_result_t copied = moxw_close_context_checked(memory);
    if (writing.failed()) return;
    check(again == out && copied.written == closed.written && copied.problem.kind == closed.problem.kind &&
          copied.problem.offset == closed.problem.offset);
}

// A growing memory sink, which starts small and grows under the runs,
// gets the same bytes and first problem; an allocation that fails while it
// grows is out of memory, unless a problem came first.
void check_growing_sink_agrees(const moxr_dynamic_t &value, uint8_t optimize, const std::string &out,
                               const moxw_close_result_t &closed) {
    const failing_allocation::Watch writing;
    moxw_context_t *growing = moxw_open_growing_memory(16);
    if (!growing) return;
    moxrw_write_dynamic(growing, value, optimize);
    const moxw_memory_result_t taken = moxw_close_growing_memory(growing);
    const bool same_bytes = taken.size == out.size() && (out.empty() || std::memcmp(taken.bytes, out.data(), out.size()) == 0);
    std::free(taken.bytes);
    if (writing.failed()) {
        check(taken.problem.kind == MOX_PROBLEM_OUT_OF_MEMORY || taken.problem.kind == closed.problem.kind);
        return;
    }
    check(same_bytes && taken.problem.kind == closed.problem.kind && taken.problem.offset == closed.problem.offset);
}

// The whole document written, or nothing when an allocation failed. From a
// tree a failed read left incomplete, the re-writer may leave values out
// (and say so).
std::optional<std::string> write_value(const moxr_dynamic_t &value, uint8_t optimize, bool complete = true) {
    const failing_allocation::Watch writing;
    std::string out;
    moxw_context_t *writer = moxw_open_callback(&out, append, close_nothing, nullptr);
    if (!writer) {
        check(writing.failed());
        return std::nullopt;
    }
    moxrw_write_dynamic(writer, value, optimize);
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    const MOX_PROBLEM problem = closed.problem.kind;
    check(closed.written == out.size());
    // From a damaged tree the re-writer may leave values out, or write a text
    // the format restricts as read; the first problem wins, so either may
    // come before a failed allocation.
    const bool damaged = !complete && (problem == MOX_PROBLEM_VALUE_LEFT_OUT || problem == MOX_PROBLEM_BAD_TEXT);
    if (writing.failed()) {
        check(problem == MOX_PROBLEM_OUT_OF_MEMORY || damaged);
        return std::nullopt;
    }
    check(problem == MOX_PROBLEM_NONE || damaged);
    check_memory_sink_agrees(value, optimize, out, closed);
    check_growing_sink_agrees(value, optimize, out, closed);
    return out;
}

// Slot i of a container's block of values, through an array record over it.
moxr_dynamic_t element(MOX_TYPE type, const void *values, size_t i) {
    moxr_dynamic_t array{};
    array.type = MOX_ARRAY;
    array.array.type = type;
    array.array.values = const_cast<void *>(values);
    array.array.size = i + 1;
    return moxr_array_at(&array, i);
}

bool is_integer(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_INT64; }
bool is_float(MOX_TYPE type) { return type == MOX_FLOAT32 || type == MOX_FLOAT64; }
bool is_text(MOX_TYPE type) { return type == MOX_CHAR || type == MOX_STRING; }
bool has_no_payload(MOX_TYPE type) { return type >= MOX_NULL && type <= MOX_BOOL_FALSE; }

// Texts compare whole: a zero byte within one is part of it.
bool same_text(const char *a, const char *b) {
    const size_t length = moxr_text_length(a);
    return length == moxr_text_length(b) && std::memcmp(a, b, length) == 0;
}

bool same_float(double a, double b, bool bitwise) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (!bitwise) return a == b;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The shape of an array: its own dimensions when it has two or more, else
// one dimension holding every element (no dimensions at all reads the same
// as one, since the empty product is 1).
bool same_dims(const moxr_array_t &a, const moxr_array_t &b) {
    bool a_nd = a.num_dims > 1, b_nd = b.num_dims > 1;
    if (a_nd != b_nd) return false;
    if (!a_nd) return true; // both hold size elements in one dimension
    return a.num_dims == b.num_dims && std::memcmp(a.dims, b.dims, a.num_dims * sizeof(size_t)) == 0;
}

// The elements of a container as other readers see them: a counted one
// holds no no-op (the re-writer leaves them out, and every container is
// counted once optimised), one typed no-op holds nothing.
struct visible_t {
    MOX_TYPE type = MOX_MIXED;
    bool was_sized = false;
    const void *values = nullptr;
    const moxr_string_t *keys = nullptr;
    std::vector<size_t> kept; // only when some element is left out
    size_t all = 0;           // otherwise the number of elements, all kept

    visible_t(const moxr_dynamic_t &value, bool optimised) {
        size_t size = 0;
        bool counted = optimised;
        if (value.type == MOX_ARRAY) {
            type = value.array.type, values = value.array.values, size = value.array.size;
            was_sized = value.array.was_sized;
            counted |= was_sized || value.array.num_dims > 1;
        } else {
            type = value.object.type, values = value.object.values, size = value.object.size;
            keys = value.object.keys, was_sized = value.object.was_sized;
            counted |= was_sized;
        }
        if (type == MOX_NOOP) return;
        // Only an untyped counted container can lose elements; a typed run
        // of millions of payload-less elements is then no list of indexes.
        if (!(counted && type == MOX_MIXED)) {
            all = size;
            return;
        }
        for (size_t i = 0; i < size; ++i)
            if (element(type, values, i).type != MOX_NOOP) kept.push_back(i);
        if (kept.size() == size) all = size, kept.clear();
    }
    size_t size() const { return all ? all : kept.size(); }
    size_t index(size_t i) const { return all ? i : kept[i]; }
    moxr_dynamic_t operator[](size_t i) const { return element(type, values, index(i)); }
    bool same_keys(const visible_t &other) const {
        for (size_t i = 0; keys && i < size(); ++i)
            if (!same_text(keys[index(i)], other.keys[other.index(i)])) return false;
        return true;
    }
};

bool identical(const moxr_dynamic_t &a, const moxr_dynamic_t &b);

// Same element type and elements; an empty container has no count, no
// dimensions and no type to keep: it is written as [] or {}.
bool identical_elements(const visible_t &x, const visible_t &y) {
    if (x.size() == 0) return true;
    if (x.type != y.type) return false;
    if (has_no_payload(x.type)) return true;
    for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
    return true;
}

bool identical(const moxr_dynamic_t &a, const moxr_dynamic_t &b) {
    if (a.type != b.type) return false;
    if (is_integer(a.type)) return a.int_value == b.int_value;
    if (is_float(a.type)) return same_float(a.float_value, b.float_value, true);
    if (a.type == MOX_CHAR || a.type == MOX_STRING || a.type == MOX_HIGH_PRECISION) return same_text(a.text, b.text);
    if (a.type == MOX_ARRAY || a.type == MOX_OBJECT) {
        const visible_t x(a, false), y(b, false);
        if (x.size() != y.size()) return false;
        if (x.size() > 0 && x.was_sized != y.was_sized) return false;
        if (x.size() > 0 && a.type == MOX_ARRAY && !same_dims(a.array, b.array)) return false;
        return x.same_keys(y) && identical_elements(x, y);
    }
    return true; // null, no-op, true, false: the type says it all
}

bool equal(const moxr_dynamic_t &a, const moxr_dynamic_t &b);

bool equal_elements(const visible_t &x, const visible_t &y) {
    if (x.type == y.type && has_no_payload(x.type)) return true;
    for (size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
    return true;
}

// Equal values whatever their encoding: integers of any width, a char and
// a one-byte string, float32 and float64, containers element by element.
bool equal(const moxr_dynamic_t &a, const moxr_dynamic_t &b) {
    if (is_integer(a.type)) return is_integer(b.type) && a.int_value == b.int_value;
    if (is_float(a.type)) return is_float(b.type) && same_float(a.float_value, b.float_value, false);
    if (is_text(a.type)) return is_text(b.type) && same_text(a.text, b.text);
    if (a.type != b.type) return false;
    if (a.type == MOX_HIGH_PRECISION) return same_text(a.text, b.text);
    if (a.type == MOX_ARRAY || a.type == MOX_OBJECT) {
        const visible_t x(a, true), y(b, true);
        return x.size() == y.size() && x.same_keys(y) && equal_elements(x, y);
    }
    return true;
}

// A container's elements: their type, block and number; none for scalars.
struct elements_t {
    MOX_TYPE type = MOX_NULL;
    const void *values = nullptr;
    size_t size = 0;

    explicit elements_t(const moxr_dynamic_t &value) {
        if (value.type == MOX_ARRAY) type = value.array.type, values = value.array.values, size = value.array.size;
        if (value.type == MOX_OBJECT) type = value.object.type, values = value.object.values, size = value.object.size;
    }
    // Only slots of these types can hold containers.
    bool may_nest() const { return type == MOX_MIXED || type == MOX_ARRAY || type == MOX_OBJECT; }
    moxr_dynamic_t operator[](size_t i) const { return element(type, values, i); }
};

// Elements in the whole tree. Payload-less elements cost the reader nothing
// (a few bytes announce millions), but the writer one call each.
size_t element_count(const moxr_dynamic_t &value) {
    const elements_t elements(value);
    size_t total = elements.size;
    if (elements.may_nest())
        for (size_t i = 0; i < elements.size; ++i) total += element_count(elements[i]);
    return total;
}

// The values in the tree, the root included, that pass the test.
size_t count_in_tree(const moxr_dynamic_t &value, bool (*test)(const moxr_dynamic_t &)) {
    size_t count = test(value) ? 1 : 0;
    const elements_t elements(value);
    if (elements.may_nest())
        for (size_t i = 0; i < elements.size; ++i) count += count_in_tree(elements[i], test);
    return count;
}

// A typed array with elements but without a count, which only non-standard
// input gives (the format wants "#" after "$"). Written back as read, its
// elements have no tags, so an element's bytes can read as the run's closer
// ("]" for an empty untyped array, a char or a number byte) or, first after
// the header, as a dimension list ("[" or "@"). Trees holding one are
// checked only optimised, where every array is counted.
bool is_typed_run_without_count(const moxr_dynamic_t &value) {
    if (value.type != MOX_ARRAY) return false;
    const moxr_array_t &array = value.array;
    return array.type != MOX_MIXED && !array.was_sized && array.size > 0 && array.num_dims <= 1;
}

// Any typed container without a count, empty ones too: other readers
// refuse a "$" that no "#" follows.
bool is_typed_without_count(const moxr_dynamic_t &value) {
    if (value.type == MOX_ARRAY) return value.array.type != MOX_MIXED && !value.array.was_sized;
    if (value.type == MOX_OBJECT) return value.object.type != MOX_MIXED && !value.object.was_sized;
    return false;
}

// A counted container holding a no-op, which other readers would count
// short; no output may hold one.
bool is_counted_with_noop(const moxr_dynamic_t &value) {
    const elements_t elements(value);
    if (!elements.size) return false; // scalars too
    const bool counted = value.type == MOX_ARRAY ? value.array.was_sized : value.object.was_sized;
    if (!counted) return false;
    if (elements.type == MOX_NOOP) return true;
    for (size_t i = 0; elements.type == MOX_MIXED && i < elements.size; ++i)
        if (elements[i].type == MOX_NOOP) return true;
    return false;
}

// Enough for every input the fuzzer makes, short of the payload-less runs
// that would only time the writer.
constexpr size_t max_elements = size_t(1) << 16;

// Writes the tree, reads the output back as one clean document that fills
// it, and compares the two trees. A failed allocation on the way ends the
// comparison.
void round_trip(const moxr_dynamic_t &original, uint8_t optimize) {
    const std::optional<std::string> written = write_value(original, optimize);
    if (!written) return;
    mox_problem_t problem;
    size_t consumed;
    moxr_dynamic_t again =
        read_value(reinterpret_cast<const uint8_t *>(written->data()), written->size(), &problem, &consumed);
    if (problem.kind != MOX_PROBLEM_OUT_OF_MEMORY) { // a clean document unless memory ran out
        check(problem.kind == MOX_PROBLEM_NONE);
        check(consumed == written->size());
        check(optimize ? equal(original, again) : identical(original, again));
        check(count_in_tree(again, is_typed_without_count) <= count_in_tree(original, is_typed_without_count));
        check(count_in_tree(again, is_counted_with_noop) == 0);
        if (optimize) {
            const std::optional<std::string> rewritten = write_value(again, 1);
            check(!rewritten || rewritten == written); // optimising twice changes nothing
        }
    }
    moxr_cleanup_dynamic(&again);
}

// The input read into a pool against the heap read's tree, problem and count.
void compare_pooled_read(moxr_pool_t *pool, const uint8_t *data, size_t size, moxr_dynamic_t &heap_value,
                         mox_problem_t heap_problem, size_t heap_consumed, bool heap_failed) {
    const failing_allocation::Watch reading;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) {
        check(reading.failed());
        return;
    }
    moxr_dynamic_t value = moxr_read_dynamic_pooled(reader, pool);
    const mox_problem_t problem = moxr_get_problem(reader);
    const size_t consumed = moxr_close_context(reader);
    const bool failed = reading.failed();
    if (failed) check(problem.kind != MOX_PROBLEM_NONE);
    if (!failed && !heap_failed) {
        check(problem.kind == heap_problem.kind && problem.offset == heap_problem.offset);
        check(consumed == heap_consumed);
        check(element_count(value) == element_count(heap_value) && identical(value, heap_value));
        if (value.type == MOX_OBJECT && value.object.keys) {
            for (size_t i = 0; i < value.object.size; ++i) {
                const char *key = value.object.keys[i];
                const moxr_dynamic_t found = moxr_object_lookup(&value.object, &key);
                const moxr_dynamic_t expected = moxr_object_lookup(&heap_value.object, &key);
                check(found.type == expected.type || reading.failed()); // the index may find no memory
            }
        }
    }
    if (element_count(value) <= max_elements) write_value(value, 1, problem.kind == MOX_PROBLEM_NONE && !failed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    mox_problem_t problem;
    size_t consumed;
    const failing_allocation::Watch heap_reading;
    moxr_dynamic_t value = read_value(data, size, &problem, &consumed);
    // A new pool, then the same one reset: its kept chunks serve the second read.
    moxr_pool_t *pool = moxr_pool_create();
    for (int pass = 0; pass < 2 && pool; ++pass) {
        compare_pooled_read(pool, data, size, value, problem, consumed, heap_reading.failed());
        moxr_pool_reset(pool);
    }
    moxr_pool_release(pool);
    if (element_count(value) <= max_elements) {
        if (problem.kind == MOX_PROBLEM_NONE && consumed > 0) {
            if (count_in_tree(value, is_typed_run_without_count) == 0) round_trip(value, 0);
            round_trip(value, 1);
        } else if (problem.kind != MOX_PROBLEM_NONE) {
            // Whatever the read kept must write without a crash, in both forms.
            write_value(value, 0, false);
            write_value(value, 1, false);
        }
    }
    moxr_cleanup_dynamic(&value);
    return 0;
}
