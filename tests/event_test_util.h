// The events of one value in the compact form describe() gives its tree
// (reader_test_util.h), so that a walk and a tree read of the same bytes
// compare as strings.
#ifndef EVENT_TEST_UTIL_H
#define EVENT_TEST_UTIL_H

#include "mox.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

inline std::string event_escape(const void *data, size_t count) {
    std::string out;
    const char *bytes = static_cast<const char *>(data);
    for (size_t i = 0; i < count; ++i) out += bytes[i] ? std::string(1, bytes[i]) : "\\0";
    return out;
}

inline std::string event_scalar(MOX_TYPE type, const moxr_dynamic_t &value) {
    static const char markers[] = "\0ZNTFCSHiUIlLdD[{";
    switch (type) {
    case MOX_NULL: case MOX_NOOP: return std::string(1, markers[type]);
    case MOX_BOOL_TRUE: return value.bool_value == 1 ? "T" : "T!";
    case MOX_BOOL_FALSE: return value.bool_value == 0 ? "F" : "F!";
    case MOX_INT8: case MOX_UINT8: case MOX_INT16: case MOX_INT32: case MOX_INT64:
        return markers[type] + std::to_string(value.int_value);
    case MOX_FLOAT32: case MOX_FLOAT64: {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%c%.17g", markers[type], value.float_value);
        return buffer;
    }
    default: return "?";
    }
}

// One element of a NUMBERS chunk as a scalar.
inline moxr_dynamic_t event_number_at(MOX_TYPE type, const void *data, size_t i) {
    moxr_dynamic_t value;
    std::memset(&value, 0, sizeof value);
    const char *at = static_cast<const char *>(data);
    switch (type) {
    case MOX_INT8: { int8_t v; std::memcpy(&v, at + i, 1); value.int_value = v; break; }
    case MOX_UINT8: { uint8_t v; std::memcpy(&v, at + i, 1); value.int_value = v; break; }
    case MOX_INT16: { int16_t v; std::memcpy(&v, at + 2 * i, 2); value.int_value = v; break; }
    case MOX_INT32: { int32_t v; std::memcpy(&v, at + 4 * i, 4); value.int_value = v; break; }
    case MOX_INT64: { int64_t v; std::memcpy(&v, at + 8 * i, 8); value.int_value = v; break; }
    case MOX_FLOAT32: { float v; std::memcpy(&v, at + 4 * i, 4); value.float_value = v; break; }
    case MOX_FLOAT64: { double v; std::memcpy(&v, at + 8 * i, 8); value.float_value = v; break; }
    default: break;
    }
    return value;
}

// Blocks a walk hands the cursor for its typed runs of numbers
// (moxr_set_numbers_target): each run's block holds its whole count, up to
// a cap, less one element when the count is odd, so that the rest of such a
// run comes the other way. A chunk in a block must lie at its elements'
// place; `in_place` counts the elements that came so.
struct NumberBlocks {
    std::vector<std::vector<unsigned char>> blocks;
    size_t in_place = 0;
    size_t run_first = 0; // the next element's place in the current run

    void begin(moxr_context_t *ctx, const moxr_event_t &e) {
        run_first = 0;
        const size_t width = moxr_local_type_size(e.type);
        size_t count = e.count < (size_t(1) << 17) ? e.count : size_t(1) << 17;
        if (count % 2) --count;
        blocks.emplace_back(count * width + 1);
        if (!moxr_set_numbers_target(ctx, blocks.back().data(), count * width)) blocks.pop_back();
    }

    // False when a chunk lies in a block but not at its elements' place.
    bool check(const moxr_event_t &e, size_t width) {
        const size_t first = run_first;
        run_first += e.count;
        if (blocks.empty()) return true;
        const unsigned char *block = blocks.back().data();
        const unsigned char *at = static_cast<const unsigned char *>(e.data);
        if (at < block || at >= block + blocks.back().size()) return true;
        in_place += e.count;
        return at == block + first * width && at + e.count * width <= block + blocks.back().size() - 1;
    }
};

// Walks one value and renders it; `events` (if given) gets one line per
// event; with `targets`, typed runs of numbers are converted into blocks of
// its. "?" when no value began, "!" when a chunk lay in a block at the
// wrong place.
inline std::string describe_events(moxr_context_t *ctx, std::string *events = nullptr,
                                   NumberBlocks *targets = nullptr) {
    static const char markers[] = "\0ZNTFCSHiUIlLdD[{";
    std::string out;
    std::vector<size_t> members; // per open container: elements so far
    std::string closers;
    moxr_event_t e;
    bool in_text = false;
    auto element = [&](bool is_value_of_key) {
        if (members.empty() || is_value_of_key) return;
        out += members.back()++ ? "," : " ";
    };
    bool after_key = false;
    while (moxr_next_event(ctx, &e)) {
        if (events) { // the fields each kind names
            char line[160];
            int n = std::snprintf(line, sizeof line, "%d t%d d%u", (int)e.kind, (int)e.type, e.depth);
            if (e.kind == MOXR_EVENT_TEXT || e.kind == MOXR_EVENT_KEY)
                std::snprintf(line + n, sizeof line - n, " c%zu l%zu m%d", e.count, e.length, e.more);
            else if (e.kind != MOXR_EVENT_SCALAR && e.kind != MOXR_EVENT_END)
                std::snprintf(line + n, sizeof line - n, " c%zu", e.count);
            *events += line;
            *events += "\n";
        }
        switch (e.kind) {
        case MOXR_EVENT_SCALAR: element(after_key); after_key = false; out += event_scalar(e.type, e.value); break;
        case MOXR_EVENT_TEXT:
        case MOXR_EVENT_KEY:
            if (!in_text) {
                if (e.kind == MOXR_EVENT_KEY) element(false);
                else { element(after_key); after_key = false; }
                if (e.kind == MOXR_EVENT_TEXT) out += markers[e.type];
            }
            out += event_escape(e.data, e.count);
            in_text = e.more;
            if (!e.more && e.kind == MOXR_EVENT_KEY) { out += ":"; after_key = true; }
            break;
        case MOXR_EVENT_BEGIN_ARRAY:
        case MOXR_EVENT_BEGIN_OBJECT: {
            element(after_key);
            after_key = false;
            out += e.kind == MOXR_EVENT_BEGIN_ARRAY ? "[" : "{";
            if (e.type != MOX_MIXED) out += std::string("$") + (e.type < MOX_NUM_TYPES ? markers[e.type] : '?');
            if (e.counted) out += "#";
            if (targets && e.kind == MOXR_EVENT_BEGIN_ARRAY && e.counted && e.type >= MOX_INT8 &&
                e.type <= MOX_FLOAT64)
                targets->begin(ctx, e);
            if (e.kind == MOXR_EVENT_BEGIN_ARRAY && e.num_dims != 1) {
                out += "@";
                for (uint8_t i = 0; e.dims && i < e.num_dims; ++i) out += (i ? "x" : "") + std::to_string(e.dims[i]);
            }
            members.push_back(0);
            closers += e.kind == MOXR_EVENT_BEGIN_ARRAY ? ']' : '}';
            break;
        }
        case MOXR_EVENT_END:
            out += closers.back();
            closers.pop_back();
            members.pop_back();
            break;
        case MOXR_EVENT_NUMBERS:
            if (targets && !targets->check(e, moxr_local_type_size(e.type))) return "!";
            for (size_t i = 0; i < e.count; ++i) {
                element(false);
                out += event_scalar(e.type, event_number_at(e.type, e.data, i));
            }
            break;
        case MOXR_EVENT_EMPTIES:
            for (size_t i = 0; i < e.count; ++i) {
                element(false);
                moxr_dynamic_t value;
                std::memset(&value, 0, sizeof value);
                value.bool_value = e.type == MOX_BOOL_TRUE;
                out += event_scalar(e.type, value);
            }
            break;
        default: break;
        }
        if (members.empty() && !in_text && !after_key) break; // the value is complete
    }
    return out.empty() ? "?" : out;
}

#endif
