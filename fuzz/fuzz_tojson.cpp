// tojson's core on arbitrary bytes: whatever the reader makes of them goes
// out as valid JSON text (compact and indented), or as nothing when no
// value was read. The first byte chooses a library allocation that fails.
#include "failing_allocation.h"
#include "ubjson_to_json.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>

namespace {

// simdjson checks the text; numbers beyond a double's range, which JSON
// allows and high-precision numbers may hold, are left to nlohmann-json.
bool is_valid_json(const std::string &text) {
    static simdjson::dom::parser parser;
    if (parser.max_depth() != MOXR_MAX_DEPTH + 1 && parser.allocate(1 << 16, MOXR_MAX_DEPTH + 1)) return false;
    simdjson::dom::element root;
    const simdjson::error_code error = parser.parse(text).get(root);
    if (error == simdjson::NUMBER_ERROR) return nlohmann::json::accept(text);
    return !error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) return 0;
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    moxr_close_context(reader);
    for (bool pretty : {false, true}) {
        json_text out;
        write_json(value, pretty, &out);
        // Nothing goes out only for a root of no value or a text lost to
        // the failed allocation.
        const bool text_type = value.type == MOX_CHAR || value.type == MOX_STRING || value.type == MOX_HIGH_PRECISION;
        const bool no_value = value.type == MOX_NUM_TYPES || value.type == MOX_NOOP || (text_type && !value.text);
        if (out.text.empty() != no_value) __builtin_trap();
        if (!out.text.empty() && !is_valid_json(out.text)) __builtin_trap();
    }
    moxr_cleanup_dynamic(&value);
    return 0;
}
