// Bytes kept aside until it is known where they go: a member's key until
// its value shows whether the member is written, a high-precision number
// in pieces until its end shows whether JSON has it. Up to a limit they
// are kept in memory; beyond it in an unnamed temporary file, so that no
// text, however long, takes more memory than that.
#ifndef MOX_HELD_BYTES_H
#define MOX_HELD_BYTES_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

class held_bytes {
public:
    static constexpr size_t memory_limit = size_t(1) << 20;

    held_bytes() = default;
    ~held_bytes();
    held_bytes(const held_bytes &) = delete;
    held_bytes &operator=(const held_bytes &) = delete;

    // False when the bytes cannot be kept (no temporary file, or it cannot
    // be written): nothing of them is.
    bool append(const char *bytes, size_t length);
    void clear();
    size_t size() const { return memory_.size() + spilled_; }

    // Hands the bytes to take(bytes, length, last) in order, in pieces;
    // false when the temporary file cannot be read back.
    template <class Take> bool replay(Take take);

private:
    std::string memory_;
    FILE *spill_ = nullptr;
    size_t spilled_ = 0;
    std::unique_ptr<char[]> piece_; // for reading the temporary file back

    bool read_back(size_t at, size_t length);
};

template <class Take> bool held_bytes::replay(Take take) {
    take(memory_.data(), memory_.size(), spilled_ == 0);
    constexpr size_t piece = size_t(1) << 16;
    for (size_t at = 0; at < spilled_; at += piece) {
        const size_t length = spilled_ - at < piece ? spilled_ - at : piece;
        if (!read_back(at, length)) return false;
        take(piece_.get(), length, at + length == spilled_);
    }
    return true;
}

#endif
