/*
 * Formats the progress text, draws it over itself on standard error, and can do so from a
 * background thread. A poller owns one line and, when a line is wanted, a thread that feeds byte
 * counts to its update(). The thread alone touches the line until stop() has joined it; only then
 * is the line cleared.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

std::string progress_text(const char *program, const char *name, uint64_t done, uint64_t total, double seconds) {
    char text[256];
    const double megabytes = 1e6;
    // snprintf returns the length the whole text needs, so a long name that fills the 256 bytes
    // gives a cut text and no rate.
    int length = std::snprintf(text, sizeof text, "%s: %s: %.1f of %.1f MB read", program, name, done / megabytes,
                               total / megabytes);
    // Under a tenth of a second the rate says more about the start than the run.
    if (seconds >= 0.1 && length > 0 && static_cast<size_t>(length) < sizeof text)
        std::snprintf(text + length, sizeof text - length, ", %.1f MB/s", done / megabytes / seconds);
    return text;
}

bool progress_wanted(uint64_t total) { return total > PROGRESS_MIN_BYTES && isatty(STDERR_FILENO); }

progress_line::progress_line(const char *program, const char *name, uint64_t total)
    : program_(program), name_(name), total_(total), wanted_(progress_wanted(total)) {}

void progress_line::update(uint64_t done) {
    if (!wanted_) return;
    const clock::time_point now = clock::now();
    // The first update has no width yet and the last has done at total_, so neither waits out the
    // 200 ms.
    if (shown_width_ && now - last_update_ < std::chrono::milliseconds(200) && done < total_) return;
    last_update_ = now;
    const std::string text =
        progress_text(program_, name_, done, total_, std::chrono::duration<double>(now - start_).count());
    // Spaces cover what a longer line before left on screen.
    const size_t cover = shown_width_ > text.size() ? shown_width_ - text.size() : 0;
    std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(cover), "");
    std::fflush(stderr);
    shown_width_ = text.size();
}

void progress_line::clear() {
    if (!shown_width_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_width_), "");
    std::fflush(stderr);
    shown_width_ = 0;
}

progress_poller::progress_poller(const char *program, const char *name, int fd, uint64_t total)
    : line_(program, name, total), fd_(fd) {
    // Without a thread, stop() finds nothing to join and clear() nothing to erase.
    if (progress_wanted(total)) start();
}

progress_poller::progress_poller(const char *program, const char *name, const std::atomic<uint64_t> *done,
                                 uint64_t total)
    : line_(program, name, total), fd_(-1), done_(done) {
    if (progress_wanted(total)) start();
}

void progress_poller::start() {
    // A thread that cannot be had costs the line, not the conversion.
    try {
        thread_ = std::thread(&progress_poller::poll, this);
    } catch (const std::exception &) {
    }
}

void progress_poller::poll() {
    // Shown at once, as the converters show theirs after their first piece.
    std::unique_lock<std::mutex> lock(mutex_);
    do {
        // Seeking by 0 reads the offset without moving it; a pipe gives -1, which is skipped.
        const off_t offset = done_ ? static_cast<off_t>(done_->load(std::memory_order_relaxed)) : lseek(fd_, 0, SEEK_CUR);
        if (offset >= 0) line_.update(static_cast<uint64_t>(offset));
    } while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; }));
}

void progress_poller::stop() {
    if (thread_.joinable()) {
        {
            // Setting the flag under the mutex keeps it from falling between poll()'s check and
            // its wait, which would delay the join by up to 250 ms.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    line_.clear();
}
