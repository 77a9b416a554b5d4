// The tokenlister's core: walks a document's bytes token by token, as they
// are stored, and tells each token to a printer. It holds one frame per
// open container and a few bytes of the current token, whatever the size
// of the input, and calls nothing of itself for nested values. What it
// takes for damage, and where, is what the library's reader records when it
// reads the same bytes value after value.
#ifndef MOX_TOKEN_SCAN_H
#define MOX_TOKEN_SCAN_H

#include "mox.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The document's bytes, with one byte of look-ahead.
class byte_source {
  public:
    virtual ~byte_source() = default;
    virtual int peek() = 0; // the next byte, or -1 at the end
    virtual int get() = 0;  // the next byte, taken, or -1 at the end
};

class file_byte_source : public byte_source {
  public:
    explicit file_byte_source(FILE *stream) : stream_(stream) {}
    int peek() override {
        const int c = std::getc(stream_);
        if (c != EOF) std::ungetc(c, stream_);
        return c == EOF ? -1 : c;
    }
    int get() override {
        const int c = std::getc(stream_);
        return c == EOF ? -1 : c;
    }

  private:
    FILE *stream_;
};

class memory_byte_source : public byte_source {
  public:
    memory_byte_source(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}
    int peek() override { return at_ < end_ ? *at_ : -1; }
    int get() override { return at_ < end_ ? *at_++ : -1; }

  private:
    const uint8_t *at_;
    const uint8_t *end_;
};

// Bytes of a token shown in hex; a longer token shows these and its total.
// Nine: every scalar token, marker and payload, shows whole.
enum : size_t { TOKEN_BYTES_SHOWN = 9 };

// One line of the listing: where a token begins, its first bytes, and what
// it is. A line of no bytes tells something the bytes imply (the end of a
// counted container) or where damage begins.
struct token_line {
    size_t offset;
    size_t length;
    uint8_t shown[TOKEN_BYTES_SHOWN];
    size_t depth; // containers open around the token
    std::string what;
};

class token_printer {
  public:
    virtual ~token_printer() = default;
    virtual void print(const token_line &line) = 0;
};

// How a scan ended: MOX_PROBLEM_NONE after a clean input (one value or
// more, back to back, then the end, zero bytes of padding allowed); else
// the first problem and the offset where the reader records it.
struct token_scan_result {
    MOX_PROBLEM problem = MOX_PROBLEM_NONE;
    size_t offset = 0;
    size_t values = 0;
};

// Lists every token of the source; printer may be null (only the verdict).
token_scan_result scan_tokens(byte_source &source, token_printer *printer);

// "  offset  hex bytes  what", without a newline.
std::string format_token_line(const token_line &line);

#endif
