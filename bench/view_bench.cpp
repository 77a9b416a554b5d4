// The C++ views against a hand loop over the C records: the sum of every
// number of a document, walked once each way over the same tree, for a
// typed float64 array and for a mixed document of records. Prints the time
// of each walk (best of several) and the ratio C time / view time: 1.0 is
// as fast as the C loop, below 1 slower.
//
// Usage: view_bench [FLOAT64_ARRAY.ubj [MIXED.ubj [REPEATS]]]
// A file that is absent (or given as "-") is generated instead: 64 MiB of
// float64, or about 16 MiB of record-like objects. Wall times on a loaded
// machine vary; instruction counts do not: run it under callgrind with
// --toggle-collect='*c_walk*' and again with '*views_walk*' (REPEATS 1).
#include "mox.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* ------------------------------------------------------------- C records */

double c_sum(const moxr_dynamic_t &value);

// Every number of a block of slots of one type, read as the value-model
// table of mox.h lays them out.
template <typename T> double c_sum_numbers(const void *values, size_t count) {
    const T *numbers = static_cast<const T *>(values);
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(numbers[i]);
    return sum;
}

double c_sum_slots(MOX_TYPE type, const void *values, size_t count) {
    if (!values) return 0;
    switch (type) {
    case MOX_INT8: return c_sum_numbers<int8_t>(values, count);
    case MOX_UINT8: return c_sum_numbers<uint8_t>(values, count);
    case MOX_INT16: return c_sum_numbers<int16_t>(values, count);
    case MOX_INT32: return c_sum_numbers<int32_t>(values, count);
    case MOX_INT64: return c_sum_numbers<int64_t>(values, count);
    case MOX_FLOAT32: return c_sum_numbers<float>(values, count);
    case MOX_FLOAT64: return c_sum_numbers<double>(values, count);
    case MOX_MIXED: {
        const moxr_dynamic_t *elements = static_cast<const moxr_dynamic_t *>(values);
        double sum = 0;
        for (size_t i = 0; i < count; ++i) sum += c_sum(elements[i]);
        return sum;
    }
    case MOX_ARRAY: {
        const moxr_array_t *arrays = static_cast<const moxr_array_t *>(values);
        double sum = 0;
        for (size_t i = 0; i < count; ++i) sum += c_sum_slots(arrays[i].type, arrays[i].values, arrays[i].size);
        return sum;
    }
    case MOX_OBJECT: {
        const moxr_object_t *objects = static_cast<const moxr_object_t *>(values);
        double sum = 0;
        for (size_t i = 0; i < count; ++i) sum += c_sum_slots(objects[i].type, objects[i].values, objects[i].size);
        return sum;
    }
    default: return 0; // texts, null, no-op, true, false
    }
}

double c_sum(const moxr_dynamic_t &value) {
    switch (value.type) {
    case MOX_INT8:
    case MOX_UINT8:
    case MOX_INT16:
    case MOX_INT32:
    case MOX_INT64: return static_cast<double>(value.int_value);
    case MOX_FLOAT32:
    case MOX_FLOAT64: return value.float_value;
    case MOX_ARRAY: return c_sum_slots(value.array.type, value.array.values, value.array.size);
    case MOX_OBJECT: return c_sum_slots(value.object.type, value.object.values, value.object.size);
    default: return 0;
    }
}

/* ------------------------------------------------------------- C++ views */

double view_sum(const mox::value &value) {
    if (value.is_number()) return value.float64();
    double sum = 0;
    if (value.is_array())
        for (mox::value element : value) sum += element.is_number() ? element.float64() : view_sum(element);
    else if (value.is_object())
        for (auto [key, member] : value.members()) sum += member.is_number() ? member.float64() : view_sum(member);
    return sum;
}

// The elements of an array of numbers, as a caller who knows the shape
// writes it: a view per element, or the typed block as a span.
double view_sum_numbers(const mox::value &numbers) {
    double sum = 0;
    for (mox::value number : numbers) sum += number.float64();
    return sum;
}

double view_sum_span(const mox::value &numbers) {
    double sum = 0;
    for (double number : numbers.numbers<double>()) sum += number;
    return sum;
}

/* ------------------------------------------------------------ documents */

std::vector<uint8_t> file_bytes(const char *path) {
    std::vector<uint8_t> bytes;
    std::FILE *file = std::fopen(path, "rb");
    if (!file) return bytes;
    uint8_t chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

size_t append(const void *data, size_t size, size_t count, void *userdata) {
    auto *out = static_cast<std::vector<uint8_t> *>(userdata);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size * count);
    return count;
}

std::vector<uint8_t> generated_float64_array(size_t mib) {
    std::vector<uint8_t> out;
    mox::writer w(&out, append);
    const size_t count = mib * (1 << 20) / sizeof(double);
    {
        auto numbers = w.array(MOX_FLOAT64, count);
        uint64_t state = 88172645463325252u;
        for (size_t i = 0; i < count; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            w.write(static_cast<double>(state >> 11) / 9007199254740992.0 * 1000.0 - 500.0);
        }
    }
    w.finish();
    return out;
}

// Objects of the kinds of values a record holds: integers of every width,
// floats, texts, truth values, nulls, a nested array and a typed one.
std::vector<uint8_t> generated_records(size_t mib) {
    std::vector<uint8_t> out;
    mox::writer w(&out, append);
    {
        auto records = w.array();
        for (int64_t i = 0; out.size() < mib * (1 << 20); ++i) {
            auto record = w.object();
            w.member("id", 300000000000 + i * 7919);
            w.member("index", i);
            w.member("small", i % 100);
            w.member("negative", -1 - i % 1000);
            w.member("score", static_cast<double>(i % 977) * 1.25);
            w.member("ratio", static_cast<float>(i % 13) / 4.0f);
            w.member("text", "a line of text that a record would hold");
            w.member("active", i % 2 == 0);
            w.member("parent", nullptr);
            w.key("point");
            {
                auto point = w.array();
                w.write(static_cast<double>(i) * 0.5);
                w.write(static_cast<double>(i) * -0.25);
            }
            w.key("samples");
            auto samples = w.array(MOX_INT16, 4);
            for (int j = 0; j < 4; ++j) w.write(static_cast<int16_t>(i * 31 + j));
        }
    }
    w.finish();
    return out;
}

mox::tree read_tree(const std::string &name, const std::vector<uint8_t> &bytes) {
    mox::reader reader(std::span<const uint8_t>(bytes.data(), bytes.size()));
    mox::tree tree = reader.read();
    if (reader.problem().kind != MOX_PROBLEM_NONE)
        std::fprintf(stderr, "%s: %s\n", name.c_str(), mox_problem_message(reader.problem().kind));
    return tree;
}

// One walk each way, as functions of their own so that callgrind can
// count each alone: --toggle-collect='*c_walk*' or '*views_walk*'.
[[gnu::noinline]] double c_walk(const mox::tree &tree) { return c_sum(tree.root().record()); }
[[gnu::noinline]] double views_walk(const mox::tree &tree, double (*walk)(const mox::value &)) { return walk(tree.root()); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both walks of one document, alternating, best time of each. Returns false
// when the sums differ.
bool compare(const char *name, const mox::tree &tree, size_t bytes, int repeats, double (*walk)(const mox::value &)) {
    double best_c = 1e30, best_view = 1e30, c_total = 0, view_total = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        c_total = c_walk(tree);
        best_c = std::min(best_c, seconds_since(start));
        start = std::chrono::steady_clock::now();
        view_total = views_walk(tree, walk);
        best_view = std::min(best_view, seconds_since(start));
    }
    std::printf("%-44s %6.1f MiB  C %8.2f ms  views %8.2f ms  ratio C/views %.2f  sum %.17g\n", name,
                bytes / 1048576.0, best_c * 1e3, best_view * 1e3, best_c / best_view, view_total);
    if (std::memcmp(&c_total, &view_total, sizeof c_total) != 0) {
        std::fprintf(stderr, "%s: the sums differ: C %.17g, views %.17g\n", name, c_total, view_total);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *array_path = argc > 1 ? argv[1] : "-";
    const char *mixed_path = argc > 2 ? argv[2] : "-";
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 15;
    std::vector<uint8_t> array = file_bytes(array_path);
    std::string array_name = array_path;
    if (array.empty()) array = generated_float64_array(64), array_name = "generated float64 array";
    std::vector<uint8_t> mixed = file_bytes(mixed_path);
    std::string mixed_name = mixed_path;
    if (mixed.empty()) mixed = generated_records(16), mixed_name = "generated records";
    const int rounds = repeats > 0 ? repeats : 1;
    const mox::tree array_tree = read_tree(array_name, array), mixed_tree = read_tree(mixed_name, mixed);
    if (array_tree.root().numbers<double>().empty()) {
        std::fprintf(stderr, "%s: no typed float64 array\n", array_name.c_str());
        return 1;
    }
    const bool same =
        compare((array_name + ", a view per element").c_str(), array_tree, array.size(), rounds, view_sum_numbers) &&
        compare((array_name + ", numbers<double>()").c_str(), array_tree, array.size(), rounds, view_sum_span) &&
        compare(mixed_name.c_str(), mixed_tree, mixed.size(), rounds, view_sum);
    return same ? 0 : 1;
}
