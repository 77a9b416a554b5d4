// A progress line for long conversions: bytes read of the total and the
// rate, on standard error, rewritten in place with '\r'. Shown only to a
// person: when standard error is a terminal and the input is large enough
// to take a noticeable time; never into a file or a pipe.
#ifndef MOX_PROGRESS_LINE_H
#define MOX_PROGRESS_LINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Inputs up to this size take well under a second: no line for them.
constexpr uint64_t PROGRESS_MIN_BYTES = 8u << 20;

// The line's text, e.g. "fromjson: big.json: 12.5 of 64.0 MB read, 310.2 MB/s"
// (MB of 10^6 bytes); the rate is left out until some time has passed.
std::string progress_text(const char *program, const char *name, uint64_t done, uint64_t total, double seconds);

// Whether a line is wanted for an input of total bytes (0 for one whose
// size is unknown, which gets none).
bool progress_wanted(uint64_t total);

class progress_line {
public:
    // Shows nothing unless progress_wanted(total).
    progress_line(const char *program, const char *name, uint64_t total);
    ~progress_line() { clear(); }
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // Rewrites the line, at most a few times a second.
    void update(uint64_t done);
    // Removes the line; call before any other message goes to standard error.
    void clear();

private:
    using clock = std::chrono::steady_clock;
    const char *program_;
    const char *name_;
    uint64_t total_;
    bool wanted_;
    size_t shown_width_ = 0; // columns of the line on screen, 0 when none
    clock::time_point start_ = clock::now();
    clock::time_point last_update_{};
};

// A line for a reader the program does not drive in steps: a thread reads
// the input descriptor's offset (or a count the reading updates) every
// quarter second until stop().
class progress_poller {
public:
    progress_poller(const char *program, const char *name, int fd, uint64_t total);
    progress_poller(const char *program, const char *name, const std::atomic<uint64_t> *done, uint64_t total);
    ~progress_poller() { stop(); }
    progress_poller(const progress_poller &) = delete;
    progress_poller &operator=(const progress_poller &) = delete;

    // Ends the thread and removes the line.
    void stop();

private:
    progress_line line_;
    int fd_;
    const std::atomic<uint64_t> *done_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;

    void start();
    void poll();
};

#endif
