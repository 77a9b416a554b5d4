// Element access on value records: sizes, the i-th element of arrays of
// every slot type, members by key and by position, and records of the wrong
// kind or out-of-range indexes giving the null value.
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Elements of an array, or members of an object as key:value, each through
// the accessors, in order.
std::vector<std::string> elements_of(const moxr_dynamic_t &value) {
    std::vector<std::string> out;
    for (size_t i = 0; i < moxr_size(&value); ++i) {
        if (value.type == MOX_ARRAY) {
            out.push_back(describe(moxr_array_at(&value, i)));
            continue;
        }
        const char *key = nullptr;
        moxr_dynamic_t member;
        EXPECT_TRUE(moxr_object_member_at(&value, i, &key, &member));
        out.push_back(text_or_null(key) + ":" + describe(member));
    }
    return out;
}

struct AccessCase {
    std::string bytes;
    std::vector<std::string> elements;
};

// Arrays typed with each slot type, untyped ones, n-d arrays (a flat index)
// and objects typed or not.
const std::vector<AccessCase> access_cases = {
    {bytes_of({"[$i#U", 2, 0xFF, 0x7F}), {"i-1", "i127"}},
    {bytes_of({"[$U#U", 2, 0xFF, 0}), {"U255", "U0"}},
    {bytes_of({"[$I#U", 2, 0x80, 0, 0, 1}), {"I-32768", "I1"}},
    {bytes_of({"[$l#U", 2, 0xFF, 0xFF, 0xFF, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF}), {"l-2", "l2147483647"}},
    {bytes_of({"[$L#U", 1, 0x80, 0, 0, 0, 0, 0, 0, 0}), {"L-9223372036854775808"}},
    {bytes_of({"[$d#U", 2, 0x3F, 0xC0, 0, 0, 0x3D, 0xCC, 0xCC, 0xCD}), {"d1.5", "d0.10000000149011612"}},
    {bytes_of({"[$D#U", 1, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), {"D3.1415926535897931"}},
    {bytes_of({"[$C#U", 2, "a", 0}), {"Ca", "C\\0"}},
    {bytes_of({"[$S#U", 3, "U", 1, "a", "U", 0, "U", 3, "x", 0, "y"}), {"Sa", "S", "Sx\\0y"}},
    {bytes_of({"[$H#U", 2, "U", 3, "1.5", "U", 2, "-7"}), {"H1.5", "H-7"}},
    {bytes_of({"[$T#U", 2}), {"T", "T"}},
    {bytes_of({"[$F#U", 1}), {"F"}},
    {bytes_of({"[$Z#U", 2}), {"Z", "Z"}},
    {bytes_of({"[$N#U", 1}), {"N"}},
    {bytes_of({"[$[#U", 2, "$U#U", 1, 7, "]"}), {"[$U# U7]", "[]"}},
    {bytes_of({"[${#U", 2, "U", 1, "a", "i", 1, "}", "$i#U", 1, "U", 1, "b", 2}), {"{ a:i1}", "{$i# b:i2}"}},
    {bytes_of({"[Z", "N", "T", "i", 5, "SU", 1, "s", "[", "]", "{", "}", "]"}),
     {"Z", "N", "T", "i5", "Ss", "[]", "{}"}},
    {bytes_of({"[$U#@", 2, "U", 2, "U", 3, 0, 1, 2, 3, 4, 5}), {"U0", "U1", "U2", "U3", "U4", "U5"}},
    {"[]", {}},
    {bytes_of({"[$U#U", 0}), {}},
    {bytes_of({"{U", 1, "bZ", "U", 1, "a", "SU", 1, "x", "U", 2, "k", 0, "T", "}"}), {"b:Z", "a:Sx", "k\\0:T"}},
    {bytes_of({"{$d#U", 2, "U", 1, "x", 0x3F, 0xC0, 0, 0, "U", 1, "y", 0xC0, 0, 0, 0}), {"x:d1.5", "y:d-2"}},
    {bytes_of({"{$T#U", 2, "U", 1, "p", "U", 1, "q"}), {"p:T", "q:T"}},
    {bytes_of({"{$[#U", 1, "U", 1, "v", "$C#U", 1, "c"}), {"v:[$C# Cc]"}},
    {"{}", {}},
};

TEST(ElementAccess, EveryKindOfContainer) {
    for (const AccessCase &c : access_cases) {
        SCOPED_TRACE(hex(c.bytes));
        Read read;
        read_from(read, c.bytes, Source::memory);
        ASSERT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
        const moxr_dynamic_t &value = read.value;
        EXPECT_EQ(moxr_size(&value), c.elements.size());
        EXPECT_EQ(elements_of(value), c.elements);
        // One past the end, and far past it, gives the null value.
        for (size_t beyond : {moxr_size(&value), SIZE_MAX}) {
            moxr_dynamic_t member = moxr_array_at(&value, 0);
            const char *key = "untouched";
            EXPECT_EQ(moxr_array_at(&value, beyond).type, MOX_NULL);
            EXPECT_FALSE(moxr_object_member_at(&value, beyond, &key, &member));
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(member.type, MOX_NULL);
        }
        // Every member is found by its key, the same value as in order.
        for (size_t i = 0; value.type == MOX_OBJECT && i < moxr_size(&value); ++i) {
            const char *key = nullptr;
            moxr_dynamic_t in_order, found;
            ASSERT_TRUE(moxr_object_member_at(&value, i, &key, &in_order));
            EXPECT_TRUE(moxr_object_find(&value, key, &found)) << key;
            EXPECT_EQ(describe(found), describe(in_order));
        }
    }
}

// A flat index from moxr_ndarray_index reaches the element at a position,
// the first index varying fastest.
TEST(ElementAccess, NdArrayByPosition) {
    Read read;
    read_from(read, bytes_of({"[$I#@", 3, "U", 2, "U", 3, "U", 2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0,
                              8, 0, 9, 0, 10, 0, 11}),
              Source::memory);
    ASSERT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
    EXPECT_EQ(moxr_size(&read.value), 12u);
    const size_t position[] = {1, 2, 1};
    EXPECT_EQ(describe(moxr_array_at(&read.value, moxr_ndarray_index(&read.value.array, position))), "I11");
    const size_t origin[] = {0, 0, 0};
    EXPECT_EQ(describe(moxr_array_at(&read.value, moxr_ndarray_index(&read.value.array, origin))), "I0");
}

// Absent and stored null differ; a presence test needs no value; keys that
// prefix each other and bytes above 127 are told apart by the search.
TEST(ElementAccess, FindByKey) {
    Read read;
    read_from(read, bytes_of({"{U", 1, "nZ", "U", 2, "k2U", 2, "U", 1, "kU", 1, "U", 3, "k11U", 3, "U", 2, "k1U", 4,
                              "U", 1, 0xC3, "U", 5, "U", 1, "BU", 6, "U", 3, "a", 0, "bU", 7, "}"}),
              Source::memory);
    ASSERT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
    const struct {
        const char *key;
        bool present;
        const char *value;
    } cases[] = {
        {"n", true, "Z"},   {"k", true, "U1"},   {"k1", true, "U4"},   {"k11", true, "U3"}, {"k2", true, "U2"},
        {"\xC3", true, "U5"}, {"B", true, "U6"},  {"b", false, "Z"},    {"k3", false, "Z"},  {"k111", false, "Z"},
        {"", false, "Z"},   {"\xC4", false, "Z"}, {"a", true, "U7"}, // a key holding a zero byte: its part before it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        moxr_dynamic_t value = moxr_array_at(&read.value, 0); // overwritten either way
        EXPECT_EQ(moxr_object_find(&read.value, c.key, &value), c.present);
        EXPECT_EQ(describe(value), c.value);
        EXPECT_EQ(moxr_object_find(&read.value, c.key, nullptr), c.present);
        // Not zero-terminated: only the length counts, up to a zero byte.
        const std::string longer = std::string(c.key) + "zz";
        EXPECT_EQ(moxr_object_find_length(&read.value, longer.data(), std::strlen(c.key), &value), c.present);
        EXPECT_EQ(describe(value), c.value);
    }
    moxr_dynamic_t value;
    EXPECT_TRUE(moxr_object_find_length(&read.value, "a\0zz", 4, &value));
    EXPECT_EQ(describe(value), "U7");
    EXPECT_FALSE(moxr_object_find_length(&read.value, "k1", 0, &value)); // the empty key

    // The index built by a find through one copy serves the designed lookup
    // through another, and is released once with the tree (checked by
    // LeakSanitizer).
    const moxr_dynamic_t copy = read.value;
    EXPECT_TRUE(moxr_object_find(&copy, "k", nullptr));
    const moxr_string_t built = copy.object.keys[copy.object.size];
    EXPECT_NE(built, nullptr);
    moxr_object_t other = read.value.object;
    const char *key = "k2";
    EXPECT_EQ(describe(moxr_object_lookup(&other, &key)), "U2");
    EXPECT_EQ(other.keys[other.size], built);
}

// A stored null member of an object typed null is present too.
TEST(ElementAccess, TypedNullMembersArePresent) {
    Read read;
    read_from(read, bytes_of({"{$Z#U", 2, "U", 1, "a", "U", 1, "b"}), Source::memory);
    ASSERT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
    moxr_dynamic_t value;
    EXPECT_TRUE(moxr_object_find(&read.value, "b", &value));
    EXPECT_EQ(value.type, MOX_NULL);
    EXPECT_FALSE(moxr_object_find(&read.value, "c", &value));
}

// Records of another type, null records and null arguments give the null
// value, 0 or false, and nothing is read through the wrong union member: an
// n-d array's dimension block is no key index (under ASan, reading it as
// one overflows it).
TEST(ElementAccess, WrongRecordsAndNullArguments) {
    Read array, object, number;
    read_from(array, bytes_of({"[$U#@", 2, "U", 1, "U", 1, 9}), Source::memory);
    read_from(object, bytes_of({"{U", 1, "a", "[$U#U", 1, 4, "}"}), Source::memory);
    read_from(number, bytes_of({"i", 3}), Source::memory);
    ASSERT_EQ(array.value.array.num_dims, 2);

    const char *key = "untouched";
    moxr_dynamic_t value = number.value;
    for (const moxr_dynamic_t *record : {&array.value, &number.value, static_cast<moxr_dynamic_t *>(nullptr)}) {
        EXPECT_FALSE(moxr_object_find(record, "a", &value));
        EXPECT_EQ(value.type, MOX_NULL);
        EXPECT_FALSE(moxr_object_find_length(record, "a", 1, &value));
        EXPECT_FALSE(moxr_object_member_at(record, 0, &key, &value));
        EXPECT_EQ(key, nullptr);
    }
    for (const moxr_dynamic_t *record : {&object.value, &number.value, static_cast<moxr_dynamic_t *>(nullptr)})
        EXPECT_EQ(moxr_array_at(record, 0).type, MOX_NULL);
    EXPECT_EQ(moxr_size(&number.value), 0u);
    EXPECT_EQ(moxr_size(nullptr), 0u);

    // A null key or null outputs on a real object.
    EXPECT_FALSE(moxr_object_find(&object.value, nullptr, &value));
    EXPECT_FALSE(moxr_object_find_length(&object.value, nullptr, 3, &value));
    EXPECT_TRUE(moxr_object_member_at(&object.value, 0, nullptr, nullptr));
    EXPECT_TRUE(moxr_object_member_at(&object.value, 0, &key, nullptr));
    EXPECT_STREQ(key, "a");

    // A caller's record whose block of slots is missing holds nothing to read.
    moxr_dynamic_t lost{};
    lost.type = MOX_ARRAY;
    lost.array.type = MOX_INT32;
    lost.array.size = 3;
    EXPECT_EQ(moxr_array_at(&lost, 1).type, MOX_NULL);
    lost.array.type = static_cast<MOX_TYPE>(MOX_NUM_TYPES + 5);
    EXPECT_EQ(moxr_array_at(&lost, 1).type, MOX_NULL);
}

} // namespace
