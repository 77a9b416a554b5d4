// An n-d array on its way to JSON: stored with its first index running
// fastest, it goes out as nested arrays with its first dimension
// outermost, so its elements are held until its end, and only then is it
// known whether they fill its dimensions (a damaged one goes out flat).
// The one thing tojson's streaming path holds whole, one array at a time
// (an n-d array among the elements of another is written into that one's).
#ifndef MOX_HELD_NDARRAY_H
#define MOX_HELD_NDARRAY_H

#include "json_text.h"
#include "mox.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class held_ndarray {
public:
    held_ndarray(MOX_TYPE type, const size_t *dims, uint8_t num_dims);
    held_ndarray(const held_ndarray &) = delete;
    held_ndarray &operator=(const held_ndarray &) = delete;

    // Numbers come as the cursor's chunks, elements without payload as
    // their count; anything else (texts, containers) is written aside, each
    // element at depth 0, where notes() collects what its text had to change.
    void add_numbers(const void *data, size_t count);
    void add_empties(size_t count) { elements_ += count; }
    json_text *begin_element();
    json_text_notes *notes() { return &element_notes_.back(); }
    // False when what was written aside did not fit in memory.
    bool end_elements() { return aside_.pass_on(); }

    // The array at `depth` (the containers open around it) into out: nested
    // when its elements fill its dimensions, flat otherwise. Stops, false,
    // at the first element for which out has failed; notes go to notes.
    bool write(json_text *out, const json_layout &layout, size_t depth, json_text_notes *notes) const;

private:
    struct release {
        void operator()(void *block) const { std::free(block); }
    };
    MOX_TYPE type_;
    std::vector<size_t> dims_;
    size_t elements_ = 0;
    std::unique_ptr<uint8_t, release> numbers_; // in host order, as a typed block holds them
    size_t number_bytes_ = 0, number_capacity_ = 0;
    std::string written_;
    json_text aside_;
    std::vector<size_t> starts_; // of each element written aside
    std::vector<json_text_notes> element_notes_;

    std::vector<size_t> shape() const;
    void write_element(json_text *out, const json_layout &layout, size_t index, size_t depth,
                       json_text_notes *notes) const;
};

#endif
