#include "held_ndarray.h"
#include "json_scalars.h"

#include <cstring>
#include <new>

namespace {

bool is_number_type(MOX_TYPE type) { return type >= MOX_INT8 && type <= MOX_FLOAT64; }
bool is_empty_type(MOX_TYPE type) { return type == MOX_NULL || type == MOX_BOOL_TRUE || type == MOX_BOOL_FALSE; }

template <typename T> T load(const uint8_t *slot) {
    T value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}

} // namespace

// Elements written aside take a small buffer: an n-d array of n-d arrays
// holds one per level.
held_ndarray::held_ndarray(MOX_TYPE type, const size_t *dims, uint8_t num_dims)
    : type_(type), dims_(dims, dims + num_dims), aside_(&written_, SIZE_MAX, 256) {}

void held_ndarray::add_numbers(const void *data, size_t count) {
    const size_t bytes = count * moxr_local_type_size(type_); // a chunk: at most the cursor's buffer
    if (number_bytes_ + bytes > number_capacity_) {
        size_t capacity = number_capacity_ ? number_capacity_ : size_t(1) << 16;
        while (capacity < number_bytes_ + bytes) capacity *= 2;
        void *grown = std::realloc(numbers_.get(), capacity);
        if (!grown) throw std::bad_alloc();
        (void)numbers_.release(); // realloc took it over
        numbers_.reset(static_cast<uint8_t *>(grown));
        number_capacity_ = capacity;
    }
    std::memcpy(numbers_.get() + number_bytes_, data, bytes);
    number_bytes_ += bytes;
    elements_ += count;
}

json_text *held_ndarray::begin_element() {
    aside_.pass_on();
    starts_.push_back(written_.size());
    element_notes_.emplace_back();
    ++elements_;
    return &aside_;
}

// Nested when the elements fill the dimensions: a damaged array that was
// cut short goes out flat, and one without elements as [] whatever its
// dimensions (nested, a few bytes of dimensions could ask for any number
// of empty arrays).
std::vector<size_t> held_ndarray::shape() const {
    size_t product = 1;
    for (size_t dim : dims_)
        if (__builtin_mul_overflow(product, dim, &product)) return {elements_};
    if (dims_.size() < 2 || elements_ == 0 || product != elements_) return {elements_};
    return dims_;
}

// Level by level, as the positions go out: the last index runs fastest in
// the text, the first in the block, so element (i0, i1, ...) is the one at
// i0 + i1 * dims[0] + ...
bool held_ndarray::write(json_text *out, const json_layout &layout, size_t depth, json_text_notes *notes) const {
    const std::vector<size_t> dims = shape();
    const size_t levels = dims.size();
    std::vector<size_t> index(levels, 0), base(levels, 0), stride(levels, 1);
    for (size_t d = 1; d < levels; ++d) stride[d] = stride[d - 1] * dims[d - 1];
    std::vector<char> first(levels, 1);
    out->append('[');
    for (size_t level = 0;;) {
        bool level_first = first[level];
        if (index[level] == dims[level]) {
            layout.close(out, ']', level_first, depth + level);
            if (level == 0) return true;
            ++index[--level];
            continue;
        }
        if (level + 1 < levels) {
            layout.separate(out, &level_first, depth + level + 1);
            first[level] = level_first;
            out->append('[');
            base[level + 1] = base[level] + index[level] * stride[level];
            ++level;
            index[level] = 0;
            first[level] = 1;
            continue;
        }
        if (out->failed()) return false;
        layout.separate(out, &level_first, depth + levels);
        first[level] = level_first;
        write_element(out, layout, base[level] + index[level] * stride[level], depth + levels, notes);
        ++index[level];
    }
}

void held_ndarray::write_element(json_text *out, const json_layout &layout, size_t index, size_t depth,
                                 json_text_notes *notes) const {
    if (is_number_type(type_)) {
        const uint8_t *slot = numbers_.get() + index * moxr_local_type_size(type_);
        switch (type_) {
        case MOX_INT8: return write_json_integer(out, load<int8_t>(slot));
        case MOX_UINT8: return write_json_integer(out, *slot);
        case MOX_INT16: return write_json_integer(out, load<int16_t>(slot));
        case MOX_INT32: return write_json_integer(out, load<int32_t>(slot));
        case MOX_INT64: return write_json_integer(out, load<int64_t>(slot));
        case MOX_FLOAT32: return write_json_floating(out, load<float>(slot), notes);
        default: return write_json_floating(out, load<double>(slot), notes);
        }
    }
    if (is_empty_type(type_)) return out->append(type_ == MOX_NULL ? "null" : type_ == MOX_BOOL_TRUE ? "true" : "false");
    // Written at depth 0: each line break is indented by the depth it has now.
    const size_t start = starts_[index], end = index + 1 < starts_.size() ? starts_[index + 1] : written_.size();
    const char *text = written_.data() + start;
    size_t length = end - start;
    while (layout.pretty()) {
        const char *line_end = static_cast<const char *>(std::memchr(text, '\n', length));
        if (!line_end) break;
        const size_t line = static_cast<size_t>(line_end - text) + 1;
        out->append(text, line);
        json_layout::indent(out, depth);
        text += line;
        length -= line;
    }
    out->append(text, length);
    notes->add(element_notes_[index]);
}
