// tojson's core on arbitrary bytes: whatever the reader makes of them goes
// out as valid JSON text (compact and indented), or as nothing when no
// value was read. The text is taken up to a limit, at which the walk stops.
// The streaming path writes what the tree path writes from the same bytes,
// its texts and runs whole and cut into pieces of every size from one
// byte: the same bytes, notes and problem. The first byte chooses a library
// allocation that fails; where one failed, the paths are not compared.
#include "event_pieces.h"
#include "failing_allocation.h"
#include "ubjson_events_to_json.h"
#include "ubjson_to_json.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

namespace {

// JSON allows numbers beyond a double's range (high-precision numbers may
// hold them), which simdjson refuses: each number token outside strings
// that JSON's grammar accepts is replaced by 0 before simdjson checks the
// rest. A token the grammar refuses is left for simdjson to refuse.
std::string with_numbers_in_range(const std::string &text) {
    static const std::regex json_number("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out += c;
            continue;
        }
        size_t end = i;
        while (end < text.size() && std::strchr("+-.0123456789eE", text[end]) && text[end] != '\0') ++end;
        const std::string token = text.substr(i, end - i);
        out += std::regex_match(token, json_number) ? "0" : token;
        i = end - 1;
    }
    return out;
}

bool is_valid_json(const std::string &text) {
    static simdjson::dom::parser parser;
    if (parser.max_depth() != MOXR_MAX_DEPTH + 1 && parser.allocate(1 << 16, MOXR_MAX_DEPTH + 1)) return false;
    simdjson::dom::element root;
    return !parser.parse(with_numbers_in_range(text)).get(root);
}

// A few bytes may announce millions of payload-less elements: their text
// is taken up to a size that keeps each input within a few milliseconds;
// larger ones repeat what smaller ones show.
constexpr size_t max_text = size_t(1) << 16;

struct rendering {
    std::string text;
    json_text_notes notes;
    bool limit_reached = false;
    mox_problem_t problem{};
    bool allocation_failed = false;
};

// The streaming path on the bytes, its events as the cursor gives them
// (pieces 0) or cut into pieces of up to that many bytes.
rendering through_events(const uint8_t *data, size_t size, bool pretty, size_t pieces) {
    rendering r;
    const failing_allocation::Watch watch;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) {
        r.allocation_failed = true;
        return r;
    }
    json_text out(&r.text, max_text);
    if (pieces == 0) {
        r.notes = write_json_events(reader, pretty, &out);
    } else {
        event_pieces cut(reader, pieces);
        r.notes = write_json_events(cut.source(), pretty, &out);
    }
    r.limit_reached = out.limit_reached();
    r.problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    r.allocation_failed = watch.failed();
    return r;
}

bool same_notes(const json_text_notes &a, const json_text_notes &b) {
    return a.non_finite == b.non_finite && a.invalid_utf8 == b.invalid_utf8 && a.bad_number == b.bad_number &&
           a.out_of_memory == b.out_of_memory;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const failing_allocation::Choice failing(&data, &size);
    const failing_allocation::Watch tree_watch;
    moxr_context_t *reader = moxr_open_memory(data, data + size);
    if (!reader) return 0;
    moxr_dynamic_t value = read_first_value(reader);
    const mox_problem_t problem = moxr_get_problem(reader);
    moxr_close_context(reader);
    // Nothing goes out only for a root of no value (no-ops before it are
    // skipped) or a text lost to the failed allocation.
    const bool text_type = value.type == MOX_CHAR || value.type == MOX_STRING || value.type == MOX_HIGH_PRECISION;
    const bool no_value = value.type == MOX_NUM_TYPES || (text_type && !value.text);
    if (value.type == MOX_NOOP) __builtin_trap();
    for (bool pretty : {false, true}) {
        std::string text;
        json_text out(&text, max_text);
        const json_text_notes notes = write_json(value, pretty, &out);
        if (text.empty() != no_value) __builtin_trap();
        const bool tree_whole = !tree_watch.failed();
        if (!out.limit_reached() && !text.empty() && !notes.out_of_memory && !is_valid_json(text)) __builtin_trap();
        for (size_t pieces : {size_t(0), size_t(1) + size % 5}) {
            const rendering events = through_events(data, size, pretty, pieces);
            if (!tree_whole || events.allocation_failed) continue;
            if (events.text != text || events.problem.kind != problem.kind || events.problem.offset != problem.offset)
                __builtin_trap();
            if (!out.limit_reached() && !events.limit_reached && !same_notes(events.notes, notes)) __builtin_trap();
        }
        if (out.limit_reached()) break; // its indented form only adds white space, and time
    }
    moxr_cleanup_dynamic(&value);
    return 0;
}
