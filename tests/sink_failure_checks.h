// A document written through sinks that stop taking bytes after k bytes, for
// every k: a callback, a memory range, and stdio streams (buffered in small
// pieces, unbuffered, and /dev/full). Shared by both builds of the writer.
#ifndef SINK_FAILURE_CHECKS_H
#define SINK_FAILURE_CHECKS_H

#include "mox_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Takes at most `budget` bytes in all; a write beyond that is cut short.
struct FailingSink {
    explicit FailingSink(size_t budget_) : budget(budget_) {}
    size_t budget;
    std::string taken;
    int closes = 0;
    int close_result = 0;

    size_t take(const char *data, size_t length) {
        size_t n = std::min(length, budget - taken.size());
        taken.append(data, n);
        return n;
    }
    static size_t write(const void *data, size_t size, size_t count, void *userdata) {
        return static_cast<FailingSink *>(userdata)->take(static_cast<const char *>(data), size * count) /
               (size ? size : 1);
    }
    static int close(void *userdata) {
        auto *sink = static_cast<FailingSink *>(userdata);
        ++sink->closes;
        return sink->close_result;
    }
    // A stream over this sink; a write it cannot take at all fails, as a full
    // device does. buffer_size 0: unbuffered.
    FILE *stream(size_t buffer_size) {
        cookie_io_functions_t io = {};
        io.write = [](void *c, const char *data, size_t size) -> ssize_t {
            size_t n = static_cast<FailingSink *>(c)->take(data, size);
            return n == 0 && size > 0 ? -1 : static_cast<ssize_t>(n);
        };
        FILE *file = fopencookie(this, "w", io);
        if (file && buffer_size == 0) std::setvbuf(file, nullptr, _IONBF, 0);
        if (file && buffer_size > 0) std::setvbuf(file, nullptr, _IOFBF, buffer_size);
        return file;
    }
};

using WriterCalls = std::function<void(moxw_context_t *)>;

inline void expect_sink_failure_noticed(const WriterCalls &calls) {
    const Written whole = write_with(calls);
    ASSERT_EQ(whole.problem.kind, MOX_PROBLEM_NONE);
    const std::string &document = whole.bytes;

    for (size_t k = 0; k <= document.size(); ++k) {
        const bool cut = k < document.size();
        const std::string kept = document.substr(0, k);

        FailingSink callback{k};
        moxw_context_t *w = moxw_open_callback(&callback, FailingSink::write, FailingSink::close, nullptr);
        calls(w);
        moxw_close_result_t closed = moxw_close_context_checked(w);
        EXPECT_EQ(hex(callback.taken), hex(kept)) << "callback, k " << k;
        EXPECT_EQ(callback.closes, 1) << "callback, k " << k;
        EXPECT_EQ(closed.written, document.size()) << "callback, k " << k;
        EXPECT_EQ(closed.problem.kind, cut ? MOX_PROBLEM_SINK_FAILED : MOX_PROBLEM_NONE) << "callback, k " << k;
        EXPECT_EQ(closed.problem.offset, cut ? k : 0) << "callback, k " << k;

        std::string range(k + 1, '\xEE');
        uint8_t *begin = reinterpret_cast<uint8_t *>(range.data());
        w = moxw_open_memory(begin, begin + k);
        calls(w);
        closed = moxw_close_context_checked(w);
        EXPECT_EQ(hex(range), hex(kept + '\xEE')) << "memory, k " << k;
        EXPECT_EQ(closed.written, document.size()) << "memory, k " << k; // every byte, as designed
        EXPECT_EQ(closed.problem.kind, cut ? MOX_PROBLEM_SINK_FAILED : MOX_PROBLEM_NONE) << "memory, k " << k;
        EXPECT_EQ(closed.problem.offset, cut ? k : 0) << "memory, k " << k;

        // Buffered, a failure may show only at a later flush or at the close.
        for (size_t buffer_size : {size_t{0}, size_t{7}, size_t{4096}}) {
            FailingSink file{k};
            w = moxw_open_file(file.stream(buffer_size));
            ASSERT_NE(w, nullptr);
            calls(w);
            closed = moxw_close_context_checked(w);
            EXPECT_EQ(hex(file.taken), hex(kept)) << "stream buffer " << buffer_size << ", k " << k;
            EXPECT_EQ(closed.problem.kind, cut ? MOX_PROBLEM_SINK_FAILED : MOX_PROBLEM_NONE)
                << "stream buffer " << buffer_size << ", k " << k;
            EXPECT_EQ(closed.written, document.size()) << "stream buffer " << buffer_size << ", k " << k;
        }
    }

    FailingSink refuses_close{document.size()};
    refuses_close.close_result = -1;
    moxw_context_t *w = moxw_open_callback(&refuses_close, FailingSink::write, FailingSink::close, nullptr);
    calls(w);
    moxw_close_result_t closed = moxw_close_context_checked(w);
    EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_SINK_FAILED) << "failed close";
    EXPECT_EQ(closed.problem.offset, document.size()) << "failed close";

    if (FILE *full = std::fopen("/dev/full", "wb")) {
        w = moxw_open_file(full);
        calls(w);
        closed = moxw_close_context_checked(w);
        EXPECT_EQ(closed.problem.kind, MOX_PROBLEM_SINK_FAILED) << "/dev/full";
        EXPECT_EQ(closed.written, document.size()) << "/dev/full";
    }
}

#endif
