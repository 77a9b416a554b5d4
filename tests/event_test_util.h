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

// Walks one value and renders it; `events` (if given) gets one line per
// event. "?" when no value began.
inline std::string describe_events(moxr_context_t *ctx, std::string *events = nullptr) {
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
