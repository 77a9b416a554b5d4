// tojson's streaming path against its tree path: the same text and notes
// for every document (damaged ones, the fuzz targets' seeds), with texts in
// the cursor's pieces or cut finer; and the program's memory on a large
// document from a pipe.
#include "event_pieces.h"
#include "mox_test_util.h"
#include "ubjson_events_to_json.h"
#include "ubjson_to_json.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// Texts are taken up to a limit: a few bytes may announce millions of
// elements without payload. Where it is reached, the paths stop at
// different elements, and only the text and problem are compared.
constexpr size_t max_text = size_t(1) << 20;

struct converted {
    std::string text;
    json_text_notes notes;
    mox_problem_t problem{};
    bool cut = false;
};

converted through_tree(const std::string &bytes, bool pretty) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    moxr_context_t *reader = moxr_open_memory(begin, begin + bytes.size());
    moxr_dynamic_t value = read_first_value(reader);
    converted result;
    result.problem = moxr_get_problem(reader);
    json_text out(&result.text, max_text);
    result.notes = write_json(value, pretty, &out);
    result.cut = out.limit_reached();
    moxr_cleanup_dynamic(&value);
    moxr_close_context(reader);
    return result;
}

// From the reader, its events cut into pieces of up to `pieces` bytes (0:
// as the cursor gives them).
converted through_events(moxr_context_t *reader, bool pretty, size_t pieces = 0) {
    converted result;
    json_text out(&result.text, max_text);
    if (pieces) {
        event_pieces cut(reader, pieces);
        result.notes = write_json_events(cut.source(), pretty, &out);
    } else {
        result.notes = write_json_events(reader, pretty, &out);
    }
    result.problem = moxr_get_problem(reader);
    result.cut = out.limit_reached();
    moxr_close_context(reader);
    return result;
}

std::string notes_of(const json_text_notes &notes) {
    return std::string(notes.non_finite ? "non-finite " : "") + (notes.invalid_utf8 ? "invalid-utf8 " : "") +
           (notes.bad_number ? "bad-number " : "") + (notes.out_of_memory ? "out-of-memory" : "");
}

void expect_same(const converted &events, const converted &tree, const std::string &label) {
    EXPECT_EQ(events.text, tree.text) << label;
    if (!events.cut && !tree.cut) {
        EXPECT_EQ(notes_of(events.notes), notes_of(tree.notes)) << label;
    }
    EXPECT_EQ(events.problem.kind, tree.problem.kind) << label;
    EXPECT_EQ(events.problem.offset, tree.problem.offset) << label;
}

std::string printable(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes.substr(0, 60)) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        out += escaped;
    }
    return out;
}

// From memory, in the cursor's pieces and cut finer, compact and indented.
void expect_as_tree(const std::string &bytes) {
    for (bool pretty : {false, true}) {
        const converted tree = through_tree(bytes, pretty);
        for (size_t pieces = 0; pieces <= 5; ++pieces) {
            const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
            expect_same(through_events(moxr_open_memory(begin, begin + bytes.size()), pretty, pieces), tree,
                        printable(bytes) + (pretty ? " pretty" : "") + " pieces " + std::to_string(pieces));
        }
    }
}

std::string written(const std::function<void(moxw_context_t *)> &calls) { return write_with(calls).bytes; }

// What the tree path decides from a whole value and the streaming path as
// the events come: members whose value is left out, containers of no-ops,
// n-d arrays nested or (damaged) flat, texts JSON cannot hold as they are,
// and damage at each kind of place.
TEST(ToJsonStreaming, WritesWhatTheTreePathWrites) {
    using namespace std::string_literals;
    const size_t dims[] = {2, 3}, nest[] = {2, 1, 2};
    const std::string documents[] = {
        "{i\x01" "aNi\x01" "bFi\x02" "cdN}"s, "{i\x01" "aXi\x01" "bT}"s, "{i\x01" "a"s, "{i\x01" "aSi\x05" "ab"s,
        "[$N#i\x03"s, "{$N#i\x02i\x01" "ai\x01" "b"s, "[[$N]{$N}N]"s, "N[$N#i\x01]"s, "NNN"s, ""s, "X"s,
        "[$Z#i\x05"s, "[$T#i\x03"s, "{$Z#i\x02i\x01" "ai\x01" "b"s, "[$d#i\x03\x7f\xc0\0\0\x3f\x80\0\0\xff\x80\0\0"s,
        "[Hi\x03" "1.5Hi\x02" "1.Hi\x05-1e+5Hi\x02\xff" "1]"s, "Hi\x02" "1A"s, "Hi\x01-"s,
        "[Si\x03" "a\xff" "bSi\x04\xe2\x82\xac\"Si\x02\xc3(Si\x03\x01\n\x7f]"s, "{Si\x02\xc3(i\x01}"s,
        "[i\x01{i\x01" "ai\x02i\x01" "b"s, "[i\x01Si\x05he"s, "[$i#i\x05\x01\x02"s, "[$C#i\x03" "a\xc3"s,
        "[$Z#[$i#i\x02\x02\x03"s, "[$U#[$i#i\x02\x02\x03\x01\x02\x03\x04\x05\x06"s,
        "[$U#[$i#i\x02\x02\x03\x01\x02\x03"s, "[$U#@\x02i\x00i\x03"s, "[$S#[$i#i\x02\x02\x01i\x01" "ai\x01\xff"s,
        written([&](moxw_context_t *w) {
            moxw_begin_ndarray(w, MOX_ARRAY, dims, 2);
            for (int i = 0; i < 6; ++i) {
                moxw_begin_array(w, MOX_MIXED, 0);
                moxw_write_int8(w, static_cast<int8_t>(i));
                if (i % 2) moxw_write_string(w, "x\ty");
                moxw_end(w);
            }
            moxw_end(w);
        }),
        written([&](moxw_context_t *w) { // n-d arrays among an n-d array's elements, and objects
            moxw_begin_object(w, MOX_MIXED, 0);
            moxw_write_key(w, "outer");
            moxw_begin_ndarray(w, MOX_OBJECT, nest, 3);
            for (int i = 0; i < 4; ++i) {
                moxw_begin_object(w, MOX_MIXED, 0);
                moxw_write_key(w, "v");
                moxw_begin_ndarray(w, MOX_FLOAT64, dims, 2);
                for (int j = 0; j < 6; ++j) moxw_write_float64(w, j == i ? NAN : i * 10 + j);
                moxw_end(w);
                moxw_end(w);
            }
            moxw_end(w);
            moxw_end(w);
        }),
    };
    for (const std::string &bytes : documents) expect_as_tree(bytes);
}

// Every seed of the reader's and tojson's fuzz targets (without their
// allocation byte): damage of every kind the fuzzers found.
TEST(ToJsonStreaming, FuzzSeedsWriteAsTheTreePathWrites) {
    int files = 0;
    for (const char *target : {"reader", "tojson"}) {
        const std::filesystem::path seeds = std::filesystem::path(MOX_SOURCE_DIR) / "fuzz/corpus" / target;
        for (const auto &entry : std::filesystem::directory_iterator(seeds)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.empty()) continue;
            SCOPED_TRACE(entry.path().filename().string());
            expect_as_tree(bytes.substr(1));
            ++files;
        }
    }
    EXPECT_GT(files, 20);
}

// A text of n bytes that puts at each boundary of the cursor's 64 KiB
// pieces a UTF-8 sequence split one way or another, an escape, or a
// sequence broken across it.
std::string text_across_pieces(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    const size_t piece = MOXR_CURSOR_BUFFER;
    const struct {
        size_t at;
        const char *bytes;
    } placed[] = {
        {piece - 1, "\xF0\x9F\x98\x80"},      // split 1 | 3
        {2 * piece - 2, "\xE2\x82\xAC\\"},   // 2 | 1, then a backslash
        {3 * piece - 1, "\xC3\xA9\x01"},       // 1 | 1, then a control byte
        {4 * piece - 2, "\xE2\x82\""},         // broken by a quote after the boundary
        {5 * piece - 1, "\n\xC3"},              // an escape before it, a lone lead after
    };
    for (const auto &p : placed)
        if (p.at + std::strlen(p.bytes) <= n) text.replace(p.at, std::strlen(p.bytes), p.bytes);
    return text;
}

std::string sized(char marker, const std::string &text) {
    const size_t n = text.size();
    return bytes_of({marker, "l", int(n >> 24) & 0xFF, int(n >> 16) & 0xFF, int(n >> 8) & 0xFF, int(n) & 0xFF}) + text;
}

// Pieces handed out by the cursor for the texts of a document read from a
// stream: more than one for a text longer than its buffer.
size_t pieces_from_stream(FILE *stream) {
    moxr_context_t *reader = moxr_open_file(stream);
    size_t split = 0;
    moxr_event_t e;
    while (moxr_next_event(reader, &e)) split += e.more;
    moxr_close_context(reader);
    return split;
}

FILE *stream_holding(const std::string &bytes) {
    FILE *stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

// Texts longer than the cursor's buffer, read from a stream, come in
// pieces: escaped and repaired across them as whole texts are.
TEST(ToJsonStreaming, TextsInTheCursorsPieces) {
    const std::string text = text_across_pieces(5 * MOXR_CURSOR_BUFFER + 100);
    std::string digits(3 * MOXR_CURSOR_BUFFER, '7');
    digits.insert(0, "-1.");
    std::string bad_digits = digits;
    bad_digits.back() = 'x'; // no JSON number, found in its last piece
    const std::string documents[] = {
        sized('S', text),
        bytes_of({"{"}) + sized('S', text).substr(1) + sized('S', text) + bytes_of({"U", 1, "k"}) +
            sized('H', digits) + sized('S', text + "!").substr(1) + "N" + bytes_of({"U", 1, "e"}) + "Z}",
        "[" + sized('H', bad_digits) + sized('H', digits + ".") + sized('H', "1" + text) + "]",
        sized('S', text).substr(0, 4 * MOXR_CURSOR_BUFFER + 3), // cut short in a piece
    };
    for (const std::string &bytes : documents) {
        EXPECT_GT(pieces_from_stream(stream_holding(bytes)), 1u);
        for (bool pretty : {false, true})
            expect_same(through_events(moxr_open_file(stream_holding(bytes)), pretty), through_tree(bytes, pretty),
                        printable(bytes) + (pretty ? " pretty" : ""));
    }
}

// The text expected from the program for an array of `count` copies of a
// record whose text is `record`, checked as it arrives.
class expected_array {
public:
    expected_array(const std::string &record, size_t count) : first_("[" + record), next_("," + record), count_(count) {}

    bool take(const char *bytes, size_t n) {
        while (n > 0) {
            const std::string &part = part_ == 0 ? first_ : part_ < count_ ? next_ : last_;
            if (part_ > count_) return false;
            const size_t k = std::min(n, part.size() - offset_);
            if (std::memcmp(bytes, part.data() + offset_, k) != 0) return false;
            bytes += k;
            n -= k;
            offset_ += k;
            if (offset_ == part.size()) ++part_, offset_ = 0;
        }
        return true;
    }
    bool complete() const { return part_ == count_ + 1; }

private:
    std::string first_, next_, last_ = "]\n";
    size_t count_, part_ = 0, offset_ = 0;
};

// A document far larger than the program's memory, streamed through it
// from a pipe into a pipe: its peak memory stays at a few MB (the tree path
// took the input and ten times the input again), and it writes the tree
// path's text of each record: texts in the cursor's pieces, keys, typed
// runs in chunks.
TEST(ToJsonStreaming, MemoryStaysSmallOnALargeDocumentFromAPipe) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory is most of a program's peak";
#endif
    const std::string record = written([](moxw_context_t *w) {
        moxw_begin_object(w, MOX_MIXED, 0);
        moxw_write_key(w, "text");
        const std::string text = text_across_pieces(3 * MOXR_CURSOR_BUFFER + 100);
        moxw_write_string_length(w, text.data(), text.size());
        moxw_write_key(w, "numbers");
        moxw_begin_array(w, MOX_INT32, 50000);
        for (int32_t i = 0; i < 50000; ++i) moxw_write_int32(w, i * 7919 - 100000);
        moxw_end(w);
        moxw_write_key(w, "floats");
        moxw_begin_array(w, MOX_FLOAT64, 1000);
        for (int i = 0; i < 1000; ++i) moxw_write_float64(w, i / 7.0);
        moxw_end(w);
        moxw_write_key(w, "records");
        moxw_begin_array(w, MOX_MIXED, 0);
        for (int i = 0; i < 100; ++i) {
            moxw_begin_object(w, MOX_MIXED, 0);
            moxw_write_key(w, "id");
            moxw_write_integer(w, i);
            moxw_write_key(w, "name");
            moxw_write_string(w, ("n\u00e9" + std::to_string(i)).c_str());
            moxw_end(w);
        }
        moxw_end(w);
        moxw_end(w);
    });
    std::string record_json = through_tree(record, false).text;
    record_json.pop_back(); // its line break
    const size_t count = 500;

    // The peak is told by time(1), whose child is forked from its own small
    // process: a child of this one would have it counted from this one's
    // memory, which is its own until the program starts.
    const char *time_program = "/usr/bin/time";
    if (access(time_program, X_OK) != 0) GTEST_SKIP() << time_program << " is not installed";
    std::FILE *told = std::tmpfile();
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(told), 2);
    for (int fd : {input[0], input[1], output[0], output[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string words[] = {time_program, "-f", "%M", std::string(MOX_PROGRAM_DIR) + "/tojson", "-"};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, time_program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);

    std::signal(SIGPIPE, SIG_IGN); // a program that ends early fails the writes, not the test
    std::thread writer([&] {
        auto put = [&](const std::string &bytes) {
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(input[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
            return true;
        };
        bool going = put("[");
        for (size_t i = 0; i < count && going; ++i) going = put(record);
        if (going) put("]");
        close(input[1]);
    });
    expected_array expected(record_json, count);
    bool same = true;
    size_t bytes_out = 0;
    char piece[1 << 16];
    for (ssize_t n; (n = read(output[0], piece, sizeof piece)) > 0;) {
        same = same && expected.take(piece, static_cast<size_t>(n));
        bytes_out += static_cast<size_t>(n);
    }
    close(output[0]);
    writer.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(same && expected.complete()) << bytes_out << " bytes out";
    EXPECT_GT(record.size() * count, size_t(200000000));
    std::rewind(told);
    std::string said;
    for (int c; (c = std::fgetc(told)) != EOF;) said += static_cast<char>(c);
    std::fclose(told);
    const long peak_kb = std::atol(said.c_str());
    EXPECT_EQ(said, std::to_string(peak_kb) + "\n"); // the peak and nothing else
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 32 * 1024) << "KB at the peak";
    std::printf("%.0f MB in, %.0f MB out, peak %ld KB\n", record.size() * count / 1e6, bytes_out / 1e6, peak_kb);
}

} // namespace
