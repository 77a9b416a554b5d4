// Helpers for the reader tests: reading bytes from each kind of source, and
// a compact text form of a value tree to compare against.
#ifndef READER_TEST_UTIL_H
#define READER_TEST_UTIL_H

#include "mox.h"
#include "mox_test_util.h"

#include <cstdio>
#include <string>

#include <unistd.h>

enum class Source { memory, stream, pipe, callback };

inline const char *source_name(Source source) {
    switch (source) {
    case Source::memory: return "memory";
    case Source::stream: return "stream";
    case Source::pipe: return "pipe";
    default: return "callback";
    }
}

// A caller's source over a string, counting its calls.
struct StringSource {
    std::string bytes;
    size_t cursor = 0;
    int reads = 0, peeks = 0, closes = 0;

    static size_t read(void *destination, size_t size, size_t count, void *userdata) {
        auto *self = static_cast<StringSource *>(userdata);
        self->reads++;
        size_t n = size * count;
        if (n > self->bytes.size() - self->cursor) n = self->bytes.size() - self->cursor;
        self->bytes.copy(static_cast<char *>(destination), n, self->cursor);
        self->cursor += n;
        return n;
    }
    static int peek(void *userdata) {
        auto *self = static_cast<StringSource *>(userdata);
        self->peeks++;
        return self->cursor < self->bytes.size() ? (unsigned char)self->bytes[self->cursor] : -1;
    }
    static int close(void *userdata) {
        static_cast<StringSource *>(userdata)->closes++;
        return 0;
    }
};

inline FILE *stream_holding(const std::string &bytes) {
    FILE *stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

// One read of one value: the tree (released with the record), the bytes
// consumed and the problem met.
struct Read {
    moxr_dynamic_t value;
    size_t total = 0;
    mox_problem_t problem{};
    long stream_position = -1; // for streams: where the stream stood after the read

    Read() { value.type = MOX_NUM_TYPES; }
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;
    ~Read() { moxr_cleanup_dynamic(&value); }
};

// The read end of a pipe that holds bytes (which must fit the pipe's buffer)
// and whose write end is closed.
inline FILE *pipe_holding(const std::string &bytes) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    const bool written = write(ends[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return nullptr;
    }
    return fdopen(ends[0], "rb");
}

// A reader over bytes from the given kind of source. The caller keeps
// `strings` (the callback source) alive; *stream is the stream opened, if
// any, which the reader closes.
inline moxr_context_t *open_source(const std::string &bytes, Source source, StringSource &strings, FILE **stream) {
    *stream = nullptr;
    switch (source) {
    case Source::memory: {
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
        return moxr_open_memory(begin, begin + bytes.size());
    }
    case Source::stream: *stream = stream_holding(bytes); break;
    case Source::pipe: *stream = pipe_holding(bytes); break;
    case Source::callback:
        strings.bytes = bytes;
        return moxr_open_callback(&strings, StringSource::read, StringSource::peek, StringSource::close, nullptr);
    }
    return moxr_open_file(*stream);
}

inline void read_from(Read &out, const std::string &bytes, Source source) {
    StringSource strings;
    FILE *stream = nullptr;
    moxr_context_t *ctx = open_source(bytes, source, strings, &stream);
    out.value = moxr_read_dynamic(ctx);
    out.problem = moxr_get_problem(ctx);
    if (stream) out.stream_position = std::ftell(stream);
    out.total = moxr_close_context(ctx);
}

// A text of the tree whole, a zero byte in it shown as "\0".
inline std::string text_or_null(const char *text) {
    if (!text) return "<null>";
    std::string out;
    for (size_t i = 0, length = moxr_text_length(text); i < length; ++i) out += text[i] ? std::string(1, text[i]) : "\\0";
    return out;
}

std::string describe(const moxr_dynamic_t &value);

inline std::string describe_header(uint8_t was_sized, MOX_TYPE type) {
    std::string out;
    static const char markers[] = "\0ZNTFCSHiUIlLdD[{"; // one per type, in the order of MOX_TYPE
    if (type != MOX_MIXED) out += std::string("$") + (type < MOX_NUM_TYPES ? markers[type] : '?');
    if (was_sized) out += "#";
    return out;
}

// The compact form: markers for the type, then the payload; containers
// show "$t" when typed, "#" when counted, "@d1xd2" for two dimensions or
// more ("@" alone for none), and their elements.
inline std::string describe(const moxr_dynamic_t &value) {
    switch (value.type) {
    case MOX_NULL: return "Z";
    case MOX_NOOP: return "N";
    case MOX_BOOL_TRUE: return value.bool_value == 1 ? "T" : "T!";
    case MOX_BOOL_FALSE: return value.bool_value == 0 ? "F" : "F!";
    case MOX_CHAR: return "C" + text_or_null(value.text);
    case MOX_STRING: return "S" + text_or_null(value.text);
    case MOX_HIGH_PRECISION: return "H" + text_or_null(value.text);
    case MOX_INT8: return "i" + std::to_string(value.int_value);
    case MOX_UINT8: return "U" + std::to_string(value.int_value);
    case MOX_INT16: return "I" + std::to_string(value.int_value);
    case MOX_INT32: return "l" + std::to_string(value.int_value);
    case MOX_INT64: return "L" + std::to_string(value.int_value);
    case MOX_FLOAT32:
    case MOX_FLOAT64: {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%c%.17g", value.type == MOX_FLOAT32 ? 'd' : 'D', value.float_value);
        return buffer;
    }
    case MOX_ARRAY: {
        const moxr_array_t &array = value.array;
        std::string out = "[" + describe_header(array.was_sized, array.type);
        if (array.dims) { // only for two dimensions or more ("@!" flags a block that should not be there)
            out += array.num_dims > 1 ? "@" : "@!";
            for (uint8_t i = 0; i < array.num_dims; ++i) out += (i ? "x" : "") + std::to_string(array.dims[i]);
        } else if (array.num_dims != 1) {
            out += "@";
        }
        for (size_t i = 0; i < moxr_size(&value); ++i) out += (i ? "," : " ") + describe(moxr_array_at(&value, i));
        return out + "]";
    }
    case MOX_OBJECT: {
        const moxr_object_t &object = value.object;
        std::string out = "{" + describe_header(object.was_sized, object.type);
        for (size_t i = 0; i < moxr_size(&value); ++i) {
            const char *key = nullptr;
            moxr_dynamic_t member;
            moxr_object_member_at(&value, i, &key, &member);
            out += (i ? "," : " ") + text_or_null(key) + ":" + describe(member);
        }
        return out + "}";
    }
    case MOX_MIXED: return "mixed!"; // never the type of a value read
    default: return "?";
    }
}

#endif
