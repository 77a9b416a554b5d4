// fromjson's core on arbitrary text. A text simdjson accepts is written in
// each form; every form must read back without a problem, the default form
// must be recompact's output of the plain one, and the smallest form the
// smallest. The first byte chooses a library allocation that fails: then
// only a clean release is asked for.
#include "failing_allocation.h"
#include "json_to_ubjson.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

size_t append(const void *data, size_t size, size_t count, void *userdata) {
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size * count);
    return count;
}

struct read_back {
    moxr_dynamic_t value;
    mox_problem_t problem;
};

read_back read(const std::string &bytes) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
    read_back result = {moxr_read_dynamic(reader), moxr_get_problem(reader)};
    moxr_close_context(reader);
    return result;
}

// A write that memory failed says so: by its result or its writer's problem.
std::string write(json_converter &converter, ubjson_form form, const failing_allocation::Watch &converting) {
    std::string bytes;
    moxw_context_t *writer = moxw_open_callback(&bytes, append, nullptr, nullptr);
    const bool converted = converter.write(writer, form);
    const bool closed = moxw_close_context_checked(writer).problem.kind == MOX_PROBLEM_NONE;
    if (!(converted && closed && writer) && !converting.failed()) __builtin_trap();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    const failing_allocation::Watch converting;
    std::vector<char> text(size + json_padding(), '\0');
    if (size) std::memcpy(text.data(), data, size);
    json_converter converter;
    if (!converter.parse(text.data(), size)) {
        const json_problem &problem = converter.problem();
        if (problem.message.empty()) __builtin_trap(); // a refusal always says why
        // and where, unless memory ran out
        if (!problem.located && !(problem.out_of_memory && converting.failed())) __builtin_trap();
        if (problem.located && problem.offset > size) __builtin_trap();
        return 0;
    }
    const std::string plain = write(converter, ubjson_form::plain, converting);
    const std::string recompacted = write(converter, ubjson_form::recompacted, converting);
    const std::string smallest = write(converter, ubjson_form::smallest, converting);

    read_back values[] = {read(plain), read(recompacted), read(smallest)};
    std::string rewritten;
    moxw_context_t *writer = moxw_open_callback(&rewritten, append, nullptr, nullptr);
    moxrw_write_dynamic(writer, values[0].value, 1);
    moxw_close_context(writer);
    if (!converting.failed()) {
        for (const read_back &value : values)
            if (value.problem.kind != MOX_PROBLEM_NONE) __builtin_trap();
        if (rewritten != recompacted) __builtin_trap();
        if (smallest.size() > plain.size() || smallest.size() > recompacted.size()) __builtin_trap();
    }
    for (read_back &value : values) moxr_cleanup_dynamic(&value.value);
    return 0;
}
