// Helpers shared by the tests: byte strings written the way the format is
// usually shown (markers as characters, payload bytes as numbers), and a
// callback sink that records every call it receives; and the reader's
// verdict on a stream of values (the tests and the fuzz targets).
#ifndef MOX_TEST_UTIL_H
#define MOX_TEST_UTIL_H

#include "mox.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// One piece of a byte string: a run of characters or a single byte value.
struct Piece {
    std::string bytes;
    Piece(const char *text) : bytes(text) {}
    Piece(int byte) : bytes(1, static_cast<char>(byte)) {}
};

inline std::string bytes_of(std::initializer_list<Piece> pieces) {
    std::string out;
    for (const Piece &piece : pieces) out += piece.bytes;
    return out;
}

// A sink that keeps every call: the bytes of each call, in order.
struct RecordingSink {
    std::vector<std::string> calls;
    int closes = 0;

    std::string all() const {
        std::string out;
        for (const std::string &call : calls) out += call;
        return out;
    }

    static size_t write(const void *data, size_t size, size_t count, void *userdata) {
        auto *sink = static_cast<RecordingSink *>(userdata);
        sink->calls.emplace_back(static_cast<const char *>(data), size * count);
        return count;
    }
    static int close(void *userdata) {
        ++static_cast<RecordingSink *>(userdata)->closes;
        return 0;
    }
};

struct Written {
    std::string bytes;   // everything the sink received
    size_t total;        // what closing the writer returned
    mox_problem_t problem; // the first, up to and including the close
};

// Runs the calls on a fresh writer over a recording sink and closes it.
inline Written write_with(const std::function<void(moxw_context_t *)> &calls) {
    RecordingSink sink;
    moxw_context_t *ctx = moxw_open_callback(&sink, RecordingSink::write, RecordingSink::close, nullptr);
    calls(ctx);
    moxw_close_result_t closed = moxw_close_context_checked(ctx); // sees what only the close finds
    return {sink.all(), closed.written, closed.problem};
}

// Printable form of bytes for failure messages.
inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What the reader records reading the bytes value after value: none when
// one value or more were read and the input then ended; out of memory when
// no reader could be opened.
inline mox_problem_t read_every_value(const uint8_t *data, size_t size) {
    moxr_context_t *ctx = moxr_open_memory(data, data + size);
    if (!ctx) return {MOX_PROBLEM_OUT_OF_MEMORY, 0};
    size_t values = 0;
    mox_problem_t problem;
    for (;;) {
        moxr_dynamic_t value = moxr_read_dynamic(ctx);
        moxr_cleanup_dynamic(&value);
        problem = moxr_get_problem(ctx);
        if (problem.kind != MOX_PROBLEM_NONE) break;
        values++;
    }
    moxr_close_context(ctx);
    if (problem.kind == MOX_PROBLEM_NO_VALUE && values > 0) return {MOX_PROBLEM_NONE, 0};
    return problem;
}

#endif
