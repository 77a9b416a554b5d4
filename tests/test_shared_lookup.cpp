// One tree read once and searched from several threads at once, each
// object's first lookups racing: through the C calls (moxr_object_find, and
// moxr_object_lookup through one shared record) and the C++ find, in trees
// of the heap and of a pool (one being read into meanwhile). Built with
// ThreadSanitizer (preset tsan), an index stored or loaded without
// synchronisation is reported; under AddressSanitizer, an index built by a
// thread that lost the race and never freed shows as a leak.
#include "mox.hpp"
#include "mox_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kObjects = 12;
constexpr int kMembers = 20;
constexpr int kThreads = 4;
constexpr int kRounds = 150;

std::string key_of(char prefix, int number) { return prefix + std::to_string(number); }
int64_t value_of(int object, int member) { return object * 100 + member; }

// {"o0": {"k0": 0, "k1": 1, ...}, "o1": {"k0": 100, ...}, ...}, members
// written in reverse, so each index is really sorted.
std::vector<uint8_t> document() {
    std::vector<uint8_t> bytes(64 * 1024);
    moxw_context_t *w = moxw_open_memory(bytes.data(), bytes.data() + bytes.size());
    moxw_begin_object(w, MOX_MIXED, 0);
    for (int object = kObjects - 1; object >= 0; --object) {
        moxw_write_key(w, key_of('o', object).c_str());
        moxw_begin_object(w, MOX_MIXED, 0);
        for (int member = kMembers - 1; member >= 0; --member) {
            moxw_write_key(w, key_of('k', member).c_str());
            moxw_write_integer(w, value_of(object, member));
        }
        moxw_end(w);
    }
    moxw_end(w);
    moxw_close_result_t closed = moxw_close_context_checked(w);
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_NONE);
    bytes.resize(closed.written);
    return bytes;
}

enum class Call { c_find, c_lookup, cpp_find };

// The inner object named o<object> of the shared root, through one call.
bool find_inner(Call call, moxr_dynamic_t *root, int object, moxr_dynamic_t *inner) {
    const std::string key = key_of('o', object);
    switch (call) {
    case Call::c_find: return moxr_object_find(root, key.c_str(), inner);
    case Call::c_lookup: {
        const char *text = key.c_str();
        *inner = moxr_object_lookup(&root->object, &text);
        return inner->type == MOX_OBJECT;
    }
    case Call::cpp_find: {
        std::optional<mox::value> found = mox::value(*root).find(key);
        if (found) *inner = found->record();
        return found.has_value();
    }
    }
    return false;
}

int64_t member_value(Call call, moxr_dynamic_t *inner, int member) {
    const std::string key = key_of('k', member);
    moxr_dynamic_t found{};
    switch (call) {
    case Call::c_find:
        if (!moxr_object_find(inner, key.c_str(), &found)) return -1;
        break;
    case Call::c_lookup: {
        const char *text = key.c_str();
        found = moxr_object_lookup(&inner->object, &text);
        break;
    }
    case Call::cpp_find: return mox::value(*inner)[key].int64();
    }
    return found.type == MOX_NULL ? -1 : found.int_value;
}

// Every thread looks up every member of every object, in the same order, so
// the threads meet at each object's first lookups, each thread through
// another call; all start at once on a tree nobody has searched. Returns the members found with their
// right values.
int search_from_threads(moxr_dynamic_t *root) {
    std::latch start(kThreads);
    std::array<int, kThreads> right{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int object = 0; object < kObjects; ++object) {
                const Call call = static_cast<Call>((object + t) % 3);
                moxr_dynamic_t inner;
                if (!find_inner(call, root, object, &inner)) continue;
                for (int member = 0; member < kMembers; ++member)
                    right[t] += member_value(call, &inner, member) == value_of(object, member);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    int total = 0;
    for (int count : right) total += count;
    return total;
}

constexpr int kAllRight = kThreads * kObjects * kMembers;

TEST(SharedLookup, ConcurrentFirstLookupsInHeapTrees) {
    const std::vector<uint8_t> bytes = document();
    for (int round = 0; round < kRounds; ++round) {
        moxr_context_t *r = moxr_open_memory(bytes.data(), bytes.data() + bytes.size());
        moxr_dynamic_t root = moxr_read_dynamic(r);
        ASSERT_EQ(moxr_get_problem(r).kind, MOX_PROBLEM_NONE);
        moxr_close_context(r);
        EXPECT_EQ(search_from_threads(&root), kAllRight) << "round " << round;
        moxr_cleanup_dynamic(&root);
    }
}

// Trees of one pool, reset between rounds: lookups in two trees link their
// indexes into the pool at the same time, while a third tree is read into it.
TEST(SharedLookup, ConcurrentFirstLookupsInPooledTrees) {
    const std::vector<uint8_t> bytes = document();
    moxr_pool_t *pool = moxr_pool_create();
    ASSERT_NE(pool, nullptr);
    auto read_pooled = [&] {
        moxr_context_t *r = moxr_open_memory(bytes.data(), bytes.data() + bytes.size());
        moxr_dynamic_t root = moxr_read_dynamic_pooled(r, pool);
        EXPECT_EQ(moxr_get_problem(r).kind, MOX_PROBLEM_NONE);
        moxr_close_context(r);
        return root;
    };
    for (int round = 0; round < kRounds; ++round) {
        std::array<moxr_dynamic_t, 2> roots = {read_pooled(), read_pooled()};
        std::array<int, 2> right{};
        std::thread first([&] { right[0] = search_from_threads(&roots[0]); });
        std::thread second([&] { right[1] = search_from_threads(&roots[1]); });
        moxr_dynamic_t third = read_pooled();
        first.join();
        second.join();
        EXPECT_EQ(right[0], kAllRight) << "round " << round;
        EXPECT_EQ(right[1], kAllRight) << "round " << round;
        EXPECT_EQ(moxr_size(&third), static_cast<size_t>(kObjects));
        moxr_pool_reset(pool);
    }
    moxr_pool_release(pool);
}

} // namespace
