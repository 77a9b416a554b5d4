// tojson's tree path. The tree's containers are walked slot by slot, each
// slot made a record by the library's own slot decoding.
#include "ubjson_to_json.h"
#include "json_scalars.h"
#include "mox_internal.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// One open JSON container: an object's members, an array's elements, or
// one level of an n-d array's nest. Position i of the level is slot
// base + i * stride of the block; a nest level above the innermost holds
// the levels below instead of slots.
struct frame {
    MOX_TYPE type;              // of the slots
    const void *values;         // the block
    const moxr_string_t *keys;  // an object's keys; null for an array
    const size_t *dims;         // an n-d array's dimensions; null otherwise
    uint8_t num_dims, dimension;
    size_t next, end, base, stride;
    bool first; // nothing written in it yet
    char closer;

    bool holds_levels() const { return dims && dimension + 1 < num_dims; }
};

class json_walker {
public:
    json_walker(bool pretty, json_text *out) : layout_(pretty), out_(*out) {}
    json_text_notes notes;

    static bool holds_value(const moxr_dynamic_t &value) {
        switch (value.type) {
        case MOX_CHAR:
        case MOX_STRING:
        case MOX_HIGH_PRECISION: return value.text != nullptr;
        case MOX_MIXED:
        case MOX_NOOP: return false;
        default: return value.type < MOX_NUM_TYPES;
        }
    }

    // Depth is bounded by the reader's, times the dimensions of n-d arrays:
    // the stack grows on the heap, and a walk it cannot hold stops.
    void walk(const moxr_dynamic_t &root) {
        if (!holds_value(root)) return;
        begin(root);
        while (!stack_.empty() && !out_.failed()) step();
        out_.append('\n'); // a text file's last line ends with a line break
    }

private:
    json_layout layout_;
    json_text &out_;
    std::vector<frame> stack_;

    // A scalar is written whole; a container is opened and its frame pushed.
    void begin(const moxr_dynamic_t &value) {
        switch (value.type) {
        case MOX_NULL: out_.append("null"); break;
        case MOX_BOOL_TRUE: out_.append("true"); break;
        case MOX_BOOL_FALSE: out_.append("false"); break;
        case MOX_CHAR:
        case MOX_STRING: write_json_string(&out_, value.text, moxr_text_length(value.text), &notes); break;
        case MOX_HIGH_PRECISION:
            write_json_high_precision(&out_, value.text, moxr_text_length(value.text), &notes);
            break;
        case MOX_INT8:
        case MOX_UINT8:
        case MOX_INT16:
        case MOX_INT32:
        case MOX_INT64: write_json_integer(&out_, value.int_value); break;
        case MOX_FLOAT32:
        case MOX_FLOAT64: write_json_floating(&out_, value.float_value, &notes); break;
        case MOX_ARRAY: open_array(value.array); break;
        case MOX_OBJECT: open_object(value.object); break;
        default: break;
        }
    }

    // Writes the next position of the innermost open container, or closes it.
    void step() {
        frame &top = stack_.back();
        if (top.next == top.end) return close();
        const size_t i = top.next++;
        if (top.holds_levels()) {
            separate(&top.first);
            const frame level = {top.type, top.values, nullptr, top.dims, top.num_dims,
                                 static_cast<uint8_t>(top.dimension + 1), 0, top.dims[top.dimension + 1],
                                 top.base + i * top.stride, top.stride * top.dims[top.dimension], true, ']'};
            return open('[', level);
        }
        const moxr_dynamic_t slot = slot_value(top.type, top.values, top.base + i * top.stride);
        if (!holds_value(slot)) return;
        if (top.keys) {
            const char *key = top.keys[i];
            if (!key) return;
            separate(&top.first);
            write_json_string(&out_, key, moxr_text_length(key), &notes);
            layout_.colon(&out_);
        } else {
            separate(&top.first);
        }
        begin(slot); // may push: top is not used after it
    }

    void open(char opener, const frame &container) {
        try {
            stack_.push_back(container);
        } catch (const std::bad_alloc &) {
            notes.out_of_memory = true;
            stack_.clear(); // the walk ends here
            return;
        }
        out_.append(opener);
    }

    void close() {
        const bool empty = stack_.back().first;
        const char closer = stack_.back().closer;
        stack_.pop_back();
        layout_.close(&out_, closer, empty, stack_.size());
    }

    static bool has_block(MOX_TYPE type, const void *values) { return values || moxr_local_type_size(type) == 0; }

    void open_array(const moxr_array_t &array) {
        frame level = {array.type, array.values, nullptr, nullptr, 1, 0, 0, 0, 0, 1, true, ']'};
        if (has_block(array.type, array.values) && array.type != MOX_NOOP) {
            level.end = array.size;
            if (is_nested(array)) {
                level.dims = array.dims;
                level.num_dims = array.num_dims;
                level.end = array.dims[0];
            }
        }
        open('[', level);
    }

    void open_object(const moxr_object_t &object) {
        frame members = {object.type, object.values, object.keys, nullptr, 1, 0, 0, 0, 0, 1, true, '}'};
        if (object.keys && has_block(object.type, object.values) && object.type != MOX_NOOP) members.end = object.size;
        open('{', members);
    }

    // n-d arrays whose dimensions describe their elements go out nested,
    // first dimension outermost; the first index runs fastest in the block.
    // One without elements goes out as [], whatever its dimensions: nested,
    // a few bytes of dimensions could ask for any number of empty arrays.
    static bool is_nested(const moxr_array_t &array) {
        if (array.num_dims < 2 || !array.dims || array.size == 0) return false;
        size_t product = 1;
        for (uint8_t d = 0; d < array.num_dims; ++d)
            if (__builtin_mul_overflow(product, array.dims[d], &product)) return false;
        return product == array.size;
    }

    // Called before each element; first tells whether one came before.
    void separate(bool *first) { layout_.separate(&out_, first, stack_.size()); }

    // One slot of a container's block, as a record.
    static moxr_dynamic_t slot_value(MOX_TYPE type, const void *values, size_t index) {
        return priv_moxr_pointer_to_dynamic(type, static_cast<const uint8_t *>(values) + index * moxr_local_type_size(type));
    }
};

} // namespace

moxr_dynamic_t read_first_value(moxr_context_t *reader) {
    moxr_dynamic_t value = moxr_read_dynamic(reader);
    while (value.type == MOX_NOOP && moxr_get_problem(reader).kind == MOX_PROBLEM_NONE) {
        moxr_cleanup_dynamic(&value);
        value = moxr_read_dynamic(reader);
    }
    return value;
}

json_text_notes write_json(const moxr_dynamic_t &value, bool pretty, json_text *out) {
    json_walker walker(pretty, out);
    walker.walk(value);
    out->pass_on();
    return walker.notes;
}
