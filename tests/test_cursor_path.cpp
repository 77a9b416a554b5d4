// Where each event of a walk stands: its path of places and keys, as the
// event last handed out sees it, whatever the decoder has read ahead.
#include "mox.hpp"
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A path as "place:key/place/...", keys where given.
std::string path_text(const moxr_path_step_t *steps, size_t depth) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) {
        if (i) out += '/';
        out += std::to_string(steps[i].index);
        if (steps[i].key) out += ":" + std::string(steps[i].key, steps[i].key_length);
    }
    return out;
}

std::string current_path(moxr_context_t *ctx) {
    moxr_path_step_t steps[64];
    const size_t depth = moxr_event_path(ctx, steps, 64);
    return path_text(steps, depth < 64 ? depth : 64);
}

// One line per event: its kind as a letter, then its path.
std::string walk_paths(moxr_context_t *ctx) {
    static const char kinds[] = "-STK[{]NE";
    std::string out;
    moxr_event_t e;
    while (moxr_next_event(ctx, &e)) out += std::string(1, kinds[e.kind]) + " " + current_path(ctx) + "\n";
    return out;
}

moxr_context_t *open_bytes(const std::string &bytes) {
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(bytes.data());
    return moxr_open_memory(begin, begin + bytes.size());
}

struct PathCase {
    std::string bytes;
    std::string paths;
};

// Every container form from memory, where keys are given; damage ends the
// walk with the ENDs standing where their containers stood.
TEST(CursorPath, PathsAtEachEvent) {
    const PathCase cases[] = {
        {bytes_of({"U", 1, "Z"}), "S \nS \n"}, // values at the top have no steps
        {bytes_of({"[U", 1, "[U", 2, "SU", 1, "x]{U", 1, "aT}]"}),
         "[ \nS 0\n[ 1\nS 1/0\nT 1/1\n] 1\n{ 2\nK 2/0:a\nS 2/0:a\n] 2\n] \n"},
        {bytes_of({"{U", 1, "a{U", 2, "bc[Z]}U", 1, "dCx}"}),
         "{ \nK 0:a\n{ 0:a\nK 0:a/0:bc\n[ 0:a/0:bc\nS 0:a/0:bc/0\n] 0:a/0:bc\n] 0:a\nK 1:d\nT 1:d\n] \n"},
        // typed and counted: an object's members, a run of numbers in one
        // chunk, elements without payload as one event, n-d dimensions
        {bytes_of({"{$U#U", 2, "U", 1, "a", 7, "U", 1, "b", 8}), "{ \nK 0:a\nS 0:a\nK 1:b\nS 1:b\n] \n"},
        {bytes_of({"[U", 1, "[$I#U", 2, 0, 1, 0, 2, "[$Z#U", 3, "]"}), "[ \nS 0\n[ 1\nN 1/0\n] 1\n[ 2\nE 2/0\n] 2\n] \n"},
        {bytes_of({"[[$U#@", 2, "U", 2, "U", 1, 7, 8, "]"}), "[ \n[ 0\nN 0/0\n] 0\n] \n"},
        {bytes_of({"[$[#U", 2, "#U", 1, "U", 5, "#U", 0}), "[ \n[ 0\nS 0/0\n] 0\n[ 1\n] 1\n] \n"},
        {bytes_of({"{#U", 1, "S", "U", 1, "kZ"}), "{ \nK 0:\nS 0:\n] \n"}, // a text for a key's length: an empty key
        // damage: cut inside a nested array, inside a key, at a bad marker
        {bytes_of({"[[U", 1}), "[ \n[ 0\nS 0/0\n] 0\n] \n"},
        {bytes_of({"{U", 1, "aU", 1, "U", 3, "bc"}), "{ \nK 0:a\nS 0:a\nK 1\nS 1\n] \n"}, // the key cut short has none
        {bytes_of({"[U", 1, "x"}), "[ \nS 0\nS 1\n] \n"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        moxr_context_t *ctx = open_bytes(c.bytes);
        EXPECT_EQ(current_path(ctx), ""); // before the first event
        EXPECT_EQ(walk_paths(ctx), c.paths);
        EXPECT_EQ(current_path(ctx), ""); // after the last END
        moxr_close_context(ctx);
    }
}

// What the test expects of a path, worked out from the events alone.
class PathModel {
  public:
    void see(const moxr_event_t &e) {
        const bool continues = piece_follows_;
        piece_follows_ = (e.kind == MOXR_EVENT_TEXT || e.kind == MOXR_EVENT_KEY) && e.more;
        if (e.kind == MOXR_EVENT_END) {
            open_.pop_back();
            return;
        }
        if (!open_.empty()) {
            Level &level = open_.back();
            if (e.kind == MOXR_EVENT_KEY) {
                if (!continues) level.place = level.next++;
                level.has_key = keys_kept_ && !e.more && e.count == e.length;
                level.key = level.has_key ? std::string(static_cast<const char *>(e.data), e.count) : "";
            } else if (!level.in_object && !continues) {
                level.place = e.kind == MOXR_EVENT_EMPTIES ? 0 : level.next;
                level.next += e.kind == MOXR_EVENT_NUMBERS || e.kind == MOXR_EVENT_EMPTIES ? e.count : 1;
            }
        }
        if (e.kind == MOXR_EVENT_BEGIN_ARRAY || e.kind == MOXR_EVENT_BEGIN_OBJECT)
            open_.push_back({0, 0, e.kind == MOXR_EVENT_BEGIN_OBJECT, false, ""});
    }

    // The first `most` steps.
    std::string path(size_t most = SIZE_MAX) const {
        std::string out;
        for (size_t i = 0; i < open_.size() && i < depth_ && i < most; ++i) {
            if (i) out += '/';
            out += std::to_string(open_[i].place);
            if (open_[i].has_key) out += ":" + open_[i].key;
        }
        return out;
    }

    // The steps around an event: an END's are those of its BEGIN.
    void settle(const moxr_event_t &e) { depth_ = e.depth; }
    explicit PathModel(bool keys_kept) : keys_kept_(keys_kept) {}

  private:
    struct Level {
        size_t next = 0, place = 0;
        bool in_object = false, has_key = false;
        std::string key;
    };
    std::vector<Level> open_;
    size_t depth_ = 0;
    bool piece_follows_ = false;
    bool keys_kept_;
};

// Paths agree with what the events say at every event, across many batches
// of the queue, from every source (keys only from memory), through the C++
// walk too, and for a caller asking for fewer steps than the depth.
TEST(CursorPath, AgreesWithTheEventsFromEverySource) {
    std::string deep = bytes_of({"{U", 2, "ab[$l#U", 40}) + std::string(160, '\x01') + bytes_of({"U", 1, "c["});
    for (int i = 0; i < 300; ++i) deep += (i % 7 == 0 ? bytes_of({"{U", 1, "k[Z]U", 1, "nT}"}) : bytes_of({"U", i & 0xFF}));
    deep += bytes_of({"]U", 1, "zSU", 3, "end}"});
    const size_t length = MOXR_CURSOR_BUFFER + 5;
    const std::string long_key = bytes_of({"{l", 0, int(length >> 16), int(length >> 8) & 0xFF, int(length) & 0xFF}) +
                                 std::string(length, 'k') + bytes_of({"SU", 1, "v}"});
    const std::string run = bytes_of({"[[$l#l", 0, 0, 0x80, 0}) + std::string(4 * 0x8000, '\0') + "]";
    for (const std::string &bytes : {deep, long_key, run, deep.substr(0, deep.size() / 2)}) {
        for (Source source : {Source::memory, Source::stream, Source::callback}) {
            SCOPED_TRACE(source_name(source));
            StringSource strings;
            FILE *stream = nullptr;
            moxr_context_t *ctx = open_source(bytes, source, strings, &stream);
            PathModel model(source == Source::memory);
            moxr_event_t e;
            int events = 0;
            while (moxr_next_event(ctx, &e)) {
                model.see(e);
                model.settle(e);
                ASSERT_EQ(current_path(ctx), model.path()) << "event " << events;
                ++events;
            }
            EXPECT_GT(events, 2);
            moxr_close_context(ctx);
        }
    }

    mox::reader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(deep.data()), deep.size()));
    mox::events walk(r);
    PathModel model(true);
    moxr_path_step_t steps[2];
    for (mox::event e : walk) {
        model.see(e.raw());
        const size_t depth = walk.path(steps);
        EXPECT_EQ(depth, e.depth());
        model.settle(e.raw());
        EXPECT_EQ(path_text(steps, depth < 2 ? depth : 2), model.path(2));
        EXPECT_EQ(moxr_event_path(r.context(), nullptr, 5), depth);
    }
    EXPECT_EQ(moxr_event_path(nullptr, steps, 2), 0u);
}

} // namespace
