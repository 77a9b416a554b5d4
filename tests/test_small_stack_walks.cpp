// Walks over the deepest trees the reader accepts, on a thread with a small
// stack: re-writing (as read and optimised, to memory) and release. Built
// twice: against the encoding build, which checks the bytes, and as
// test_small_stack_walks_listing against the listing build, which checks the
// listing the same walk prints.
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

#ifndef MOX_TEST_LISTING_BUILD
#define MOX_TEST_LISTING_BUILD 0
#endif

constexpr size_t small_stack = 64 * 1024;
constexpr size_t deepest = MOXR_MAX_DEPTH;

std::string repeated(const std::string &piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each level an untyped array holding the next level and then an int8 1,
// the innermost a null.
std::string nested_arrays(size_t depth) {
    return repeated("[", depth) + "Z" + repeated(bytes_of({"i", 1, "]"}), depth);
}

// Each level an object whose member "a" is the next level, followed by a
// member "b": true.
std::string nested_objects(size_t depth) {
    return repeated(bytes_of({"{i", 1, "a"}), depth) + "Z" + repeated(bytes_of({"i", 1, "bT}"}), depth);
}

// Counted untyped arrays: each level the next one and an int8 1, the
// innermost a null alone.
std::string counted_arrays(size_t depth) {
    return repeated(bytes_of({"[#i", 2}), depth - 1) + bytes_of({"[#i", 1, "Z"}) +
           repeated(bytes_of({"i", 1}), depth - 1);
}

// Typed and counted, arrays of objects and objects of arrays in turn: an
// element of a typed container comes without its marker.
std::string typed_containers(size_t depth) {
    std::string out = "[";
    for (size_t level = 0; level + 1 < depth; ++level) {
        const bool array = level % 2 == 0;
        out += bytes_of({"$", array ? "{" : "[", "#i", 1});
        if (!array) out += bytes_of({"i", 1, "a"});
    }
    const bool innermost_array = (depth - 1) % 2 == 0;
    return out + (innermost_array ? bytes_of({"#i", 1, "Z"}) : bytes_of({"#i", 1, "i", 1, "aZ"}));
}

// Two-dimensional 1 x 1 arrays of arrays, the innermost empty.
std::string nd_arrays(size_t depth) {
    return "[" + repeated(bytes_of({"$[#[i", 1, "i", 1, "]"}), depth - 1) + "]";
}

// Texts whose lengths are containers holding a text, nested as deep as
// containers may: each length is read whole (it stands for 0), so the tree
// stays shallow while the read goes to the cap.
std::string lengths_of_containers(size_t depth) {
    return repeated("[S", depth) + bytes_of({"i", 0}) + repeated("]", depth);
}

struct Shape {
    const char *name;
    std::string (*document)(size_t depth);
    bool written_as_read; // re-writing without optimising gives back the input
    size_t tree_depth;    // of the tree read at the deepest accepted nesting
};

const Shape shapes[] = {
    {"nested_arrays", nested_arrays, true, deepest},
    {"nested_objects", nested_objects, true, deepest},
    {"counted_arrays", counted_arrays, true, deepest},
    {"typed_containers", typed_containers, true, deepest},
    {"nd_arrays", nd_arrays, true, deepest},
    {"lengths_of_containers", lengths_of_containers, false, 1},
};

// Containers nested in a tree, counted with a list of the records still
// to look at.
size_t tree_depth(const moxr_dynamic_t &root) {
    std::vector<std::pair<moxr_dynamic_t, size_t>> pending = {{root, 0}};
    size_t deepest_seen = 0;
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (value.type != MOX_ARRAY && value.type != MOX_OBJECT) continue;
        deepest_seen = std::max(deepest_seen, depth + 1);
        for (size_t i = 0; i < moxr_size(&value); ++i) {
            moxr_dynamic_t element;
            if (value.type == MOX_ARRAY) element = moxr_array_at(&value, i);
            else moxr_object_member_at(&value, i, nullptr, &element);
            pending.push_back({element, depth + 1});
        }
    }
    return deepest_seen;
}

// Runs work on a new thread whose stack is `bytes` large.
void run_with_stack(size_t bytes, const std::function<void()> &work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto start = [](void *argument) -> void * {
        (*static_cast<const std::function<void()> *>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()> *>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

struct Output {
    std::string bytes;
    mox_problem_t problem;
};

// Writes the tree into a memory range of `capacity` bytes.
Output rewrite_to_memory(const moxr_dynamic_t &value, uint8_t optimize, size_t capacity) {
    std::string buffer(capacity, '\0');
    uint8_t *begin = reinterpret_cast<uint8_t *>(buffer.data());
    moxw_context_t *writer = moxw_open_memory(begin, begin + capacity);
    moxrw_write_dynamic(writer, value, optimize);
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    buffer.resize(std::min(closed.written, capacity));
    return {buffer, closed.problem};
}

// The walks of one tree on the small stack: re-written both ways, then
// released.
struct Walked {
    Output as_read, optimised;
};

Walked walk_on_small_stack(Read &read, size_t capacity) {
    Walked walked;
    run_with_stack(small_stack, [&] {
        walked.as_read = rewrite_to_memory(read.value, 0, capacity);
        walked.optimised = rewrite_to_memory(read.value, 1, capacity);
        moxr_cleanup_dynamic(&read.value);
    });
    read.value.type = MOX_NULL; // released: nothing left for the owner
    return walked;
}

// Reads each shape at the deepest nesting the reader accepts, on this
// thread, and hands over what the walks on the small stack gave.
void walk_deepest_trees(size_t output_capacity,
                        const std::function<void(const Shape &, const std::string &, const Walked &)> &check) {
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string document = shape.document(deepest);
        Read read;
        read_from(read, document, Source::memory);
        EXPECT_EQ(read.problem.kind, shape.written_as_read ? MOX_PROBLEM_NONE : MOX_PROBLEM_BAD_SIZE);
        EXPECT_EQ(read.total, document.size());
        EXPECT_EQ(tree_depth(read.value), shape.tree_depth);
        Read deeper; // one level more is refused: these are the deepest
        read_from(deeper, shape.document(deepest + 1), Source::memory);
        EXPECT_EQ(deeper.problem.kind, MOX_PROBLEM_TOO_DEEP);

        const Walked walked = walk_on_small_stack(read, output_capacity);
        EXPECT_EQ(walked.as_read.problem.kind, MOX_PROBLEM_NONE);
        EXPECT_EQ(walked.optimised.problem.kind, MOX_PROBLEM_NONE);
        check(shape, document, walked);
    }
}

#if !MOX_TEST_LISTING_BUILD

// A re-written document reads back whole, as deep as the tree it came from,
// and writes again to the same bytes.
void expect_reads_back(const std::string &bytes, size_t depth, uint8_t optimize) {
    Read again;
    read_from(again, bytes, Source::memory);
    EXPECT_EQ(again.problem.kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(again.total, bytes.size());
    EXPECT_EQ(tree_depth(again.value), depth);
    EXPECT_EQ(rewrite_to_memory(again.value, optimize, bytes.size()).bytes, bytes);
}

TEST(SmallStackWalks, DeepestTreesAreWrittenAndReleased) {
    walk_deepest_trees(64 * deepest, [](const Shape &shape, const std::string &document, const Walked &walked) {
        if (shape.written_as_read) {
            EXPECT_EQ(walked.as_read.bytes, document);
        }
        expect_reads_back(walked.as_read.bytes, shape.tree_depth, 0);
        expect_reads_back(walked.optimised.bytes, shape.tree_depth, 1);
    });
}

#else

std::string tabs(size_t count) { return "\n" + std::string(count, '\t'); }

// The listings of the two untyped shapes, one line per element or member,
// each indented by its depth.
std::string nested_arrays_listing(size_t depth) {
    std::string out;
    for (size_t level = 0; level < depth; ++level) out += tabs(level) + "[[]";
    out += tabs(depth) + "[Z]";
    for (size_t level = depth; level-- > 0;) out += tabs(level + 1) + "[i][1]" + tabs(level) + "[]]";
    return out;
}

std::string nested_objects_listing(size_t depth) {
    std::string out = tabs(0) + "[{]";
    for (size_t level = 1; level < depth; ++level) out += tabs(level) + "[i][1][a][{]";
    out += tabs(depth) + "[i][1][a][Z]";
    for (size_t level = depth; level-- > 0;) out += tabs(level + 1) + "[i][1][b][T]" + tabs(level) + "[}]";
    return out;
}

// The most tabs before a token. Lines of a typed container's elements may
// hold no token: their tags are implied.
size_t deepest_indent(const std::string &listing) {
    size_t most = 0;
    for (size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1)) {
        const size_t token = listing.find_first_not_of('\t', at + 1);
        if (token != std::string::npos && listing[token] == '[') most = std::max(most, token - (at + 1));
    }
    return most;
}

TEST(SmallStackWalks, DeepestTreesAreListedAndReleased) {
    // Every line is indented by up to the depth: about 1.5 depth^2 bytes.
    walk_deepest_trees(2 * deepest * deepest, [](const Shape &shape, const std::string &, const Walked &walked) {
        // The walk reached the innermost container: its closer, or its
        // elements one level below, are listed at its depth.
        EXPECT_GE(deepest_indent(walked.as_read.bytes) + 1, shape.tree_depth);
        EXPECT_GE(deepest_indent(walked.optimised.bytes) + 1, shape.tree_depth);
        if (shape.document == nested_arrays) {
            EXPECT_EQ(walked.as_read.bytes, nested_arrays_listing(deepest));
        } else if (shape.document == nested_objects) {
            EXPECT_EQ(walked.as_read.bytes, nested_objects_listing(deepest));
        }
    });
}

#endif

} // namespace
