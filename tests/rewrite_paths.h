// The two re-write paths side by side: a tree read and moxrw_write_dynamic,
// against the two passes over events (moxrw_write_memory). For each input
// and both optimize values they must give the same bytes, the same writer
// problem at the same offset and the same reading problem. Shared by the
// encoding build's test and the listing build's.
#ifndef MOX_REWRITE_PATHS_H
#define MOX_REWRITE_PATHS_H

#include "mox_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs one input through two ways of re-writing it and checks that nothing observable differs
// between them. rewrite_through_tree and rewrite_through_events each return this record, and
// expect_paths_agree compares the two field by field for both optimize values.
// expect_paths_agree_on_damage repeats that check on cut and altered copies of an input, going on
// only while the paths agree. The last two functions supply named inputs, one from a built-in
// table and the other from files on disk.
struct PathOutcome {
    Written written;
    // The reader's problem, kept apart from the writer's own in written: one input can give
    // either, both or neither.
    mox_problem_t read;
};

// Points into the string's own storage, so the string must outlive every use and stay unchanged.
// Callers add size() for the end; an empty string gives an empty range.
inline const uint8_t *begin_of(const std::string &bytes) { return reinterpret_cast<const uint8_t *>(bytes.data()); }

// The tree has to outlive its reader here: the reader is closed before the writer starts, and the
// value is released only after write_with has returned.
inline PathOutcome rewrite_through_tree(const std::string &document, uint8_t optimize) {
    PathOutcome out;
    moxr_context_t *reader = moxr_open_memory(begin_of(document), begin_of(document) + document.size());
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    // Fetched before the close, since the context cannot be asked afterwards. A problem does not
    // end the function: whatever value the read left is still written, so damaged inputs compare
    // output too.
    out.read = moxr_get_problem(reader);
    moxr_close_context(reader);
    out.written = write_with([&](moxw_context_t *w) { moxrw_write_dynamic(w, value, optimize); });
    moxr_cleanup_dynamic(&value);
    return out;
}

inline PathOutcome rewrite_through_events(const std::string &document, uint8_t optimize) {
    PathOutcome out;
    // The lambda fills out.read while write_with is still running, and write_with's result then
    // goes to the other member, so neither overwrites the other. Here reading and writing happen
    // in one call, which returns the reading problem.
    out.written = write_with([&](moxw_context_t *w) {
        out.read = moxrw_write_memory(w, begin_of(document), begin_of(document) + document.size(), optimize);
    });
    return out;
}

// Both paths on one input; false (after a failure message) when they differ.
inline bool expect_paths_agree(const std::string &document, const std::string &what) {
    bool agree = true;
    // Both values run even when the first one disagrees, so a failure shows whether optimising
    // matters.
    for (uint8_t optimize : {0, 1}) {
        const PathOutcome tree = rewrite_through_tree(document, optimize);
        const PathOutcome events = rewrite_through_events(document, optimize);
        // The total is compared besides the bytes, and problems by kind and offset: two paths that
        // fail alike but at different places count as different.
        const bool same = tree.written.bytes == events.written.bytes && tree.written.total == events.written.total &&
                          tree.written.problem.kind == events.written.problem.kind &&
                          tree.written.problem.offset == events.written.problem.offset &&
                          tree.read.kind == events.read.kind && tree.read.offset == events.read.offset;
        // An EXPECT records the failure and lets the loop go on; an ASSERT could not be used in a
        // function returning bool. The dumps stop at 200 bytes because inputs reach 70000 and
        // more.
        EXPECT_TRUE(same) << what << (optimize ? ", optimised" : ", as read") << "\n input   " << hex(document.substr(0, 200))
                          << "\n tree    " << hex(tree.written.bytes.substr(0, 200)) << " / written problem "
                          << tree.written.problem.kind << "@" << tree.written.problem.offset << " / read "
                          << tree.read.kind << "@" << tree.read.offset << "\n events  "
                          << hex(events.written.bytes.substr(0, 200)) << " / written problem "
                          << events.written.problem.kind << "@" << events.written.problem.offset << " / read "
                          << events.read.kind << "@" << events.read.offset;
        agree = agree && same;
    }
    return agree;
}

// The input, every prefix of it (damage by truncation, including inside a
// text handed out in pieces) and, for short inputs, each byte replaced by
// bytes that change the structure: a marker, a closer, a count, a bad one.
// Long inputs get a spread of prefixes. Stops at the first disagreement.
inline void expect_paths_agree_on_damage(const std::string &document, const std::string &name) {
    // If the intact input already disagrees, its damaged copies would mostly repeat the same
    // failure.
    if (!expect_paths_agree(document, name)) return;
    // Up to 512 bytes every prefix is tried. Beyond that the step is at least 8 (513 / 61), never
    // 0; an input of 70012 bytes gives step 1147 and 62 prefixes.
    const size_t step = document.size() <= 512 ? 1 : document.size() / 61;
    // Starts with the empty input and stops short of the full length, which was checked above.
    for (size_t length = 0; length < document.size(); length += step)
        if (!expect_paths_agree(document.substr(0, length), name + ", first " + std::to_string(length) + " bytes")) return;
    // Replacement costs up to 14 copies per byte, each re-written four times: 256 bytes already
    // mean up to 3584 copies.
    if (document.size() > 256) return;
    // A braced list, not a string literal: the leading 0 is an entry like the others, and no
    // terminator is added.
    const char replacements[] = {0, 'N', 'Z', '[', '{', ']', '}', '#', '$', 'x', '\xFF', 'S', 'H', 'C'};
    for (size_t at = 0; at < document.size(); ++at)
        for (char byte : replacements) {
            // The same byte would give back the unchanged input.
            if (document[at] == byte) continue;
            // A fresh copy each time, so exactly one byte differs from the input.
            std::string changed = document;
            changed[at] = byte;
            if (!expect_paths_agree(changed, name + ", byte " + std::to_string(at) + " replaced")) return;
        }
}

// Edge shapes: the reader's decoding table and damage, the re-writer's
// decisions (empty, typed, counted, no-ops, n-d, chars, texts holding zero),
// texts long enough to come in pieces, nesting at and past the reader's cap,
// and the cap on elements without payload.
inline std::vector<std::pair<std::string, std::string>> rewrite_edge_shapes() {
    const std::string int64_5 = bytes_of({0, 0, 0, 0, 0, 0, 0, 5});
    const std::string float_1_5 = bytes_of({0x3F, 0xC0, 0, 0});
    // The length is spelled out again in the shapes below as the bytes 0, 1, 0x11, 0x70, which is
    // 0x11170 = 70000; change them together.
    const std::string long_text(70000, 'a');
    // Each pair is name first, then bytes, the reverse of the parameters of
    // expect_paths_agree_on_damage; both are strings, so a swap would compile. Counts are
    // big-endian: the two arrays of empties_cap_over_the_read hold 0x800000 and 0x800001 elements,
    // together the 0x1000001 that too_many_empties has in one. The long typed run is 4 * 0x4010 =
    // 65600 bytes, and its cut form leaves one byte of the last element.
    std::vector<std::pair<std::string, std::string>> shapes = {
        {"scalars", bytes_of({"[ZNTFi", 0xFF, "U", 0xFF, "I", 0x80, 0, "l", 0xFF, 0xFF, 0xFF, 0xFE, "L", 0, 0, 0, 1, 0, 0, 0,
                              0, "d", 0x3F, 0xC0, 0, 0, "D", 0x40, 9, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, "]"})},
        {"texts", bytes_of({"[CaSU", 3, "abcSi", 0, "HU", 5, "1.5e3SU", 3, "a", 0, "bC", 0, "]"})},
        {"bad_texts", bytes_of({"[HU", 2, "1AC", 0x80, "Si", 1, 0x80, "]"})},
        {"root_scalar", bytes_of({"Si", 5, "hello"})},
        {"root_noop", "N"},
        {"root_char", "Ca"},
        {"empty", ""},
        {"zero_bytes_then_value", bytes_of({0, 0, "i", 5})},
        {"bad_root_marker", "x"},
        {"counted_untyped", bytes_of({"[#U", 3, "U", 1, "U", 2, "U", 3})},
        {"typed_int16", bytes_of({"[$I#U", 2, 0, 1, 0xFF, 0xFF})},
        {"typed_float64", bytes_of({"[$D#U", 1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"typed_chars", bytes_of({"[$C#U", 2, "ab"})},
        {"typed_strings", bytes_of({"[$S#U", 2, "U", 1, "a", "i", 0})},
        {"typed_high_precision", bytes_of({"[$H#U", 2, "U", 1, "1", "i", 2, "1x"})},
        {"ndarray_at", bytes_of({"[$U#@", 2, "U", 2, "U", 3, 1, 2, 3, 4, 5, 6})},
        {"ndarray_list", bytes_of({"[$I#[i", 2, "i", 2, "]", 0, 1, 0, 2, 0xFF, 0xFF, 0x80, 0})},
        {"ndarray_typed_list", bytes_of({"[$U#[$U#U", 2, 2, 3, 1, 2, 3, 4, 5, 6})},
        {"ndarray_no_dims", bytes_of({"[$U#@", 0, 7})},
        {"ndarray_one_dim", bytes_of({"[$U#@", 1, "U", 2, 7, 8})},
        {"ndarray_chars", bytes_of({"[$C#[i", 2, "i", 2, "]abcd"})},
        {"ndarray_nulls", bytes_of({"[$Z#[i", 2, "i", 2, "]"})},
        {"ndarray_later_zero", bytes_of({"[$U#[i", 2, "i", 0, "]"})},
        {"ndarray_first_zero", bytes_of({"[$U#[i", 0, "i", 3, "]"})},
        {"typed_arrays_of_arrays", bytes_of({"[$[#U", 2, "]", "#U", 1, "U", 5})},
        {"typed_uncounted", bytes_of({"[$U", 4, 5, "][$C]"})},
        {"typed_empties", bytes_of({"[[$Z#U", 3, "[$T][$F#U", 1, "]"})},
        {"typed_noop", bytes_of({"[[$N#U", 2, "{$N#U", 1, "U", 1, "a]"})},
        {"explicitly_untyped", bytes_of({"[$", 0, "#U", 1, "U", 5})},
        {"objects", bytes_of({"{U", 1, "aU", 7, "U", 1, "bZU", 1, "c{$U#U", 1, "U", 1, "x", 42, "U", 1, "d{$ZU", 1, "e}}"})},
        {"counted_object_of_arrays", bytes_of({"{#U", 2, "U", 1, "aTU", 1, "b[]"})},
        {"repeated_keys", bytes_of({"{U", 1, "aU", 1, "U", 1, "aU", 2, "}"})},
        {"key_holding_zero", bytes_of({"{i", 2, "a", 0, "Z}"})},
        {"zero_counts", bytes_of({"[[#U", 0, "{#U", 0, "[$U#U", 0, "{$i#i", 0, "]"})},
        {"empties_nested", "[[]{}[$U]]"},
        {"empty_arrays_of_array_type", "[[][]]"},
        {"noops", bytes_of({"[NU", 1, "NU", 2, "N]"})},
        {"noops_counted", bytes_of({"[#i", 5, "NU", 1, "NU", 2, "N"})},
        {"noop_members", bytes_of({"[{#i", 2, "i", 1, "aNi", 1, "bU", 1, "{i", 1, "aN}{#i", 1, "i", 1, "aN]"})},
        {"only_noops_counted", bytes_of({"[#i", 2, "NN"})},
        {"choices", bytes_of({"[[i", 0xFB, "U", 200, "][Si", 1, "aCb][Si", 0, "Ca][L"}) + int64_5 + "][d" + float_1_5 +
                        "d" + float_1_5 + bytes_of({"][ZZ][TT][Ui", 1, "Z]]"})},
        {"nested_choices", bytes_of({"[{i", 1, "ai", 1, "}{i", 1, "bi", 2, "}[[i", 1, "][Si", 1, "a]]]"})},
        {"odd_sizes", bytes_of({"[[#ZU", 1, "][#[]][", 0, "]]{NZ}[#i", 0xFF, "U", 1, "]"})},
        {"unknown_type", bytes_of({"[[$x#U", 2, "U", 1, "]"})},
        {"unknown_object_type", bytes_of({"{$x#U", 1})},
        {"missing_closer", "[$ZZ]"},
        {"too_many_empties", bytes_of({"[$Z#l", 1, 0, 0, 1})},
        {"empties_cap_over_the_read", bytes_of({"[[$Z#l", 0, 0x80, 0, 0, "[$T#l", 0, 0x80, 0, 1, "]"})},
        {"sizes_the_input_cannot_back", bytes_of({"[[#L", 0x10, 0, 0, 0, 0, 0, 0, 0, "Z]"})},
        {"typed_run_cut_short", bytes_of({"[$i#L", 0x10, 0, 0, 0, 0, 0, 0, 0, 5})},
        {"text_cut_short", bytes_of({"SL", 0x10, 0, 0, 0, 0, 0, 0, 0, "ab"})},
        {"member_cut_short", bytes_of({"{U", 1, "aU", 7})},
        {"long_text", bytes_of({"[Sl", 0, 1, 0x11, 0x70}) + long_text + bytes_of({"Si", 1, "a]"})},
        {"long_text_cut_short", bytes_of({"[Sl", 0, 1, 0x11, 0x70}) + long_text.substr(0, 69000)},
        {"long_key_cut_short", bytes_of({"{#i", 2, "l", 0, 1, 0x11, 0x70}) + long_text.substr(0, 69000)},
        {"long_high_precision", bytes_of({"[$H#i", 1, "l", 0, 1, 0x11, 0x70}) + std::string(70000, '7')},
        // Just past one chunk of the cursor's buffer.
        {"long_typed_run", bytes_of({"[$l#l", 0, 0, 0x40, 0x10}) + std::string(4 * 0x4010, '\1')},
        {"long_typed_run_cut_short", bytes_of({"[$l#l", 0, 0, 0x40, 0x10}) + std::string(4 * 0x4010 - 3, '\2')},
        {"texts_in_lengths", bytes_of({"[S[i", 1, "]aSSi", 1, "1b]"})},
        {"deep_to_the_cap", std::string(MOXR_MAX_DEPTH, '[') + std::string(MOXR_MAX_DEPTH, ']')},
        {"past_the_cap", std::string(MOXR_MAX_DEPTH + 1, '[') + std::string(MOXR_MAX_DEPTH + 1, ']')},
        {"deep_objects", [] {
             std::string deep;
             // Each turn opens an object of one counted member and writes its key, 7 bytes.
             // Counted objects take no closer, so the single Z after the loop is the innermost
             // value and completes all 100.
             for (int i = 0; i < 100; ++i) deep += bytes_of({"{#U", 1, "U", 1, "k"});
             return deep + "Z";
         }()},
    };
    return shapes;
}

// Every .ubj document under the tests' data and the examples.
inline std::vector<std::pair<std::string, std::string>> rewrite_sample_documents() {
    std::vector<std::pair<std::string, std::string>> documents;
    // The examples folder is found relative to the data folder, two levels up, so the build has to
    // define only one path.
    const std::filesystem::path data(MOX_TEST_DATA_DIR), examples = data / ".." / ".." / "examples";
    // The iterator throws when a folder does not exist, so a wrong path fails the test instead of
    // yielding no documents.
    for (const auto &folder : {data, examples})
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.path().extension() != ".ubj") continue;
            std::ifstream file(entry.path(), std::ios::binary);
            // The label is the bare file name, without its folder. istreambuf_iterator takes raw
            // bytes; istream_iterator would skip those that look like white space, such as 0x20.
            documents.emplace_back(entry.path().filename().string(),
                                   std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
        }
    return documents;
}

#endif
