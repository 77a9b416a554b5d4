/*
 * mox for C++20: owners that release on scope exit, light views over the
 * value records of a tree, and writer calls chosen by the C++ type. Over
 * the C library of mox.h; header-only. Nothing here throws.
 *
 *   mox::reader   a reader context; read() gives a mox::tree
 *   mox::tree     a value tree the reader built, released on scope exit
 *   mox::pool     a pool that trees are read into, released with it
 *   mox::value    a view of one value of a tree (copyable, owns nothing)
 *   mox::writer   a writer context; finish() gives the bytes and problem
 *
 * A view is valid while its tree is. Owners are move-only; a moved-from
 * owner holds nothing and its calls do nothing, as a null context does.
 */
#ifndef MOX_HPP
#define MOX_HPP

#include "mox.h"
#include "mox_slots.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mox {

/* ----------------------------------------------------------------- views */

class value;

/* One member of an object: its whole key and its value. */
struct member;

namespace detail {

// A typed block's slots are decoded in place (mox_slots.hpp) rather than
// through moxr_array_at, so that a loop over a typed array stays a load per
// element.

// The element type whose slots hold T; MOX_NUM_TYPES for no such type.
template <typename T> constexpr MOX_TYPE number_type() noexcept {
    if constexpr (std::is_same_v<T, int8_t>) return MOX_INT8;
    else if constexpr (std::is_same_v<T, uint8_t>) return MOX_UINT8;
    else if constexpr (std::is_same_v<T, int16_t>) return MOX_INT16;
    else if constexpr (std::is_same_v<T, int32_t>) return MOX_INT32;
    else if constexpr (std::is_same_v<T, int64_t>) return MOX_INT64;
    else if constexpr (std::is_same_v<T, float>) return MOX_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return MOX_FLOAT64;
    else return MOX_NUM_TYPES;
}

// An empty view may hold no pointer; it is still an empty text, which the
// C calls would take for a null one.
inline const char *text_bytes(std::string_view text) noexcept { return text.data() ? text.data() : ""; }

// What the owners' handles are released with.
struct close_reader {
    void operator()(moxr_context_t *ctx) const noexcept { moxr_close_context(ctx); }
};
struct close_writer {
    void operator()(moxw_context_t *ctx) const noexcept { moxw_close_context(ctx); }
};
struct release_pool {
    void operator()(moxr_pool_t *pool) const noexcept { moxr_pool_release(pool); }
};

// A block of `count` slots of one type, walked by index. A block a failed
// allocation lost (null, with slots wider than 0 bytes) holds nothing.
struct slots {
    MOX_TYPE type = MOX_NULL;
    const uint8_t *block = nullptr;
    size_t width = 0;
    size_t count = 0;

    slots() = default;
    slots(MOX_TYPE type_, const void *values, size_t size) noexcept
        : type(type_), block(static_cast<const uint8_t *>(values)), width(slot_width(type_)),
          count(type_ < MOX_NUM_TYPES && (values || width == 0) ? size : 0) {}
    const void *slot(size_t index) const noexcept { return block + index * width; }
};

} // namespace detail

/* A view of one value: a copy of its record, sharing the tree.
 * Lookups that find nothing (an absent key, an index out of range, a view
 * of another type) give a view of no value: type() MOX_NUM_TYPES, exists()
 * false. (The C calls give the null value there; here a stored null and
 * nothing stay apart.) Numbers read as any arithmetic type: int64() of a
 * float truncates (saturating, NaN gives 0), float64() of an integer
 * converts; both give 0 for a value that is no number. text() is a string,
 * char or high-precision number whole, zero bytes included; empty for
 * other types. */
class value {
  public:
    value() noexcept : record_{} { record_.type = MOX_NUM_TYPES; }
    explicit value(const moxr_dynamic_t &record) noexcept : record_(record) {}
    /* One slot of a typed block (see the value-model table of mox.h). Only
     * the type and the member it names are written: a loop over a typed
     * array stores one number per element, not a whole record. */
    value(MOX_TYPE type, const void *slot) noexcept { detail::fill_record(record_, type, slot); }

    const moxr_dynamic_t &record() const noexcept { return record_; }
    MOX_TYPE type() const noexcept { return record_.type; }

    bool exists() const noexcept { return record_.type < MOX_NUM_TYPES; }
    bool is_null() const noexcept { return record_.type == MOX_NULL; }
    bool is_noop() const noexcept { return record_.type == MOX_NOOP; }
    bool is_bool() const noexcept { return record_.type == MOX_BOOL_TRUE || record_.type == MOX_BOOL_FALSE; }
    bool is_integer() const noexcept { return record_.type >= MOX_INT8 && record_.type <= MOX_INT64; }
    bool is_float() const noexcept { return record_.type == MOX_FLOAT32 || record_.type == MOX_FLOAT64; }
    bool is_number() const noexcept { return record_.type >= MOX_INT8 && record_.type <= MOX_FLOAT64; } // one range
    bool is_text() const noexcept { return record_.type >= MOX_CHAR && record_.type <= MOX_HIGH_PRECISION; }
    bool is_array() const noexcept { return record_.type == MOX_ARRAY; }
    bool is_object() const noexcept { return record_.type == MOX_OBJECT; }

    /* True only for MOX_BOOL_TRUE. */
    bool boolean() const noexcept { return record_.type == MOX_BOOL_TRUE; }

    int64_t int64() const noexcept {
        if (is_integer()) return record_.int_value;
        if (is_float()) return saturated(record_.float_value);
        return 0;
    }
    double float64() const noexcept {
        if (is_float()) return record_.float_value;
        if (is_integer()) return static_cast<double>(record_.int_value);
        return 0;
    }
    /* Any arithmetic type but bool, converting as static_cast does from
     * int64() for integral types and from float64() for floating ones. */
    template <typename T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
    T as() const noexcept {
        if constexpr (std::is_floating_point_v<T>) return static_cast<T>(float64());
        else return static_cast<T>(int64());
    }

    std::string_view text() const noexcept {
        if (!is_text() || !record_.text) return {};
        return {record_.text, moxr_text_length(record_.text)};
    }

    /* Elements of an array (all of an n-d array's), members of an object. */
    size_t size() const noexcept {
        if (is_array()) return element_slots().count;
        return member_slots().count;
    }

    /* The index-th element of an array (the flat index of an n-d array). */
    value operator[](size_t index) const noexcept {
        const detail::slots block = element_slots();
        return index < block.count ? value(block.type, block.slot(index)) : value();
    }
    /* The element at a position of an n-d array, first index first; as many
     * indexes as dimensions (one for an ordinary array), each in range. */
    value at(std::span<const size_t> position) const noexcept {
        const std::span<const size_t> shape = dims();
        if (position.size() != shape.size() || shape.empty()) return value();
        size_t index = 0, stride = 1;
        for (size_t i = 0; i < shape.size(); ++i) {
            if (position[i] >= shape[i]) return value();
            index += position[i] * stride;
            stride *= shape[i];
        }
        return (*this)[index];
    }
    value at(std::initializer_list<size_t> position) const noexcept {
        return at(std::span<const size_t>(position.begin(), position.size()));
    }
    /* The elements of an array typed with T's own type (int8_t MOX_INT8,
     * uint8_t MOX_UINT8, int16_t, int32_t, int64_t, float MOX_FLOAT32,
     * double MOX_FLOAT64) as they lie in the tree, for loops that need no
     * view per element; empty for any other value. */
    template <typename T> std::span<const T> numbers() const noexcept {
        if (!is_array() || record_.array.type != detail::number_type<T>() || !record_.array.values) return {};
        return {static_cast<const T *>(record_.array.values), record_.array.size};
    }
    /* The dimensions of an array, first first: one (its size) for an
     * ordinary array; none for other types. */
    std::span<const size_t> dims() const noexcept {
        if (!is_array()) return {};
        const moxr_array_t &array = record_.array;
        if (array.num_dims > 1 && array.dims) return {array.dims, array.num_dims};
        if (array.num_dims == 1) return {&array.size, 1};
        return {};
    }

    /* The member stored under key (compared, as the C lookup does, up to a
     * zero byte); nullopt when absent or when this is no object. The first
     * lookup of an object builds its key index, shared by every copy. */
    std::optional<value> find(std::string_view key) const noexcept {
        moxr_dynamic_t found;
        if (!moxr_object_find_length(&record_, detail::text_bytes(key), key.size(), &found)) return std::nullopt;
        return value(found);
    }
    value operator[](std::string_view key) const noexcept { return find(key).value_or(value()); }

    template <typename Item> class iterator;
    using element_iterator = iterator<value>;
    using member_iterator = iterator<member>;
    template <typename Iterator> struct range {
        Iterator first, last;
        Iterator begin() const noexcept { return first; }
        Iterator end() const noexcept { return last; }
    };
    /* Range-for over an array's elements (none for other types): also what
     * begin() and end() of the view give. */
    range<element_iterator> elements() const noexcept;
    element_iterator begin() const noexcept;
    element_iterator end() const noexcept;
    /* Range-for over an object's members in document order, as
     * (key, value) pairs: for (auto [key, item] : object.members()). */
    range<member_iterator> members() const noexcept;

  private:
    static int64_t saturated(double number) noexcept {
        if (number != number) return 0;
        if (number >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (number < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(number);
    }
    detail::slots element_slots() const noexcept {
        if (!is_array()) return {};
        return {record_.array.type, record_.array.values, record_.array.size};
    }
    // None without a key block: a member is its key and its value.
    detail::slots member_slots() const noexcept {
        if (!is_object() || !record_.object.keys) return {};
        return {record_.object.type, record_.object.values, record_.object.size};
    }

    moxr_dynamic_t record_;
};

struct member {
    std::string_view key;
    mox::value value;
};

// Walks a block of slots by index: as views (elements), or with the keys
// beside them as members.
template <typename Item> class value::iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;

    iterator() = default;
    iterator(detail::slots block, const moxr_string_t *keys, size_t index) noexcept
        : block_(block), keys_(keys), index_(index) {}
    Item operator*() const noexcept {
        if constexpr (std::is_same_v<Item, mox::member>) {
            const char *key = keys_[index_];
            return {key ? std::string_view(key, moxr_text_length(key)) : std::string_view(),
                    mox::value(block_.type, block_.slot(index_))};
        } else {
            return mox::value(block_.type, block_.slot(index_));
        }
    }
    iterator &operator++() noexcept {
        ++index_;
        return *this;
    }
    iterator operator++(int) noexcept {
        iterator before = *this;
        ++index_;
        return before;
    }
    bool operator==(const iterator &other) const noexcept { return index_ == other.index_; }

  private:
    detail::slots block_;
    const moxr_string_t *keys_ = nullptr;
    size_t index_ = 0;
};

inline value::range<value::element_iterator> value::elements() const noexcept {
    const detail::slots block = element_slots();
    return {element_iterator(block, nullptr, 0), element_iterator(block, nullptr, block.count)};
}
inline value::element_iterator value::begin() const noexcept { return elements().first; }
inline value::element_iterator value::end() const noexcept { return elements().last; }
inline value::range<value::member_iterator> value::members() const noexcept {
    const detail::slots block = member_slots();
    const moxr_string_t *keys = block.count ? record_.object.keys : nullptr;
    return {member_iterator(block, keys, 0), member_iterator(block, keys, block.count)};
}

/* ---------------------------------------------------------------- owners */

/* A value tree the reader built; released once, when the owner goes. */
class tree {
  public:
    tree() noexcept : record_{} { record_.type = MOX_NUM_TYPES; }
    explicit tree(const moxr_dynamic_t &record) noexcept : record_(record) {}
    tree(tree &&other) noexcept : record_(other.record_) { other.record_.type = MOX_NUM_TYPES; }
    tree &operator=(tree &&other) noexcept {
        if (this != &other) {
            moxr_cleanup_dynamic(&record_);
            record_ = other.record_;
            other.record_.type = MOX_NUM_TYPES;
        }
        return *this;
    }
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;
    ~tree() { moxr_cleanup_dynamic(&record_); }

    /* The root value; views of it are valid while this owner holds it. */
    value root() const noexcept { return value(record_); }

  private:
    moxr_dynamic_t record_;
};

/* A pool that trees are read into (reader::read(pool &), see
 * moxr_read_dynamic_pooled): fewer, larger allocations than a tree of its
 * own, and every tree in it freed at once when the pool goes. A pool that
 * could not be created (or was moved from) is false, and a read into it
 * gives no value and records MOX_PROBLEM_OUT_OF_MEMORY. */
class pool {
  public:
    pool() noexcept : pool_(moxr_pool_create()) {}

    explicit operator bool() const noexcept { return pool_ != nullptr; }
    moxr_pool_t *get() const noexcept { return pool_.get(); }
    /* Frees every tree read into the pool, keeping its memory for the next
     * reads; views of those trees are no longer valid. */
    void reset() noexcept { moxr_pool_reset(pool_.get()); }

  private:
    std::unique_ptr<moxr_pool_t, detail::release_pool> pool_;
};

/* A reader over memory (borrowed: it must outlive the reader), a stream
 * (taken over: closing the reader closes it) or callbacks. A reader that
 * could not be opened is false and reads values of no type. */
class reader {
  public:
    reader() = default;
    explicit reader(std::span<const uint8_t> bytes) noexcept
        : ctx_(moxr_open_memory(bytes.data(), bytes.data() + bytes.size())) {}
    explicit reader(std::string_view bytes) noexcept
        : reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {}
    explicit reader(FILE *stream) noexcept : ctx_(moxr_open_file(stream)) {}
    reader(void *userdata, mox_read_cb_t read_cb, mox_peek_cb_t peek_cb, mox_close_cb_t close_cb = nullptr) noexcept
        : ctx_(moxr_open_callback(userdata, read_cb, peek_cb, close_cb, nullptr)) {}

    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    moxr_context_t *context() const noexcept { return ctx_.get(); }

    /* The next whole value (see moxr_read_dynamic: MOX_PROBLEM_NO_VALUE is
     * a clean end); a reader that is not open gives a tree of no value. */
    tree read() noexcept {
        if (!ctx_) return tree();
        return tree(moxr_read_dynamic(ctx_.get()));
    }
    /* The next whole value, read into a pool: the root of a tree that the
     * pool owns, valid until the pool is reset or goes. */
    value read(pool &into) noexcept {
        if (!ctx_) return value();
        const moxr_dynamic_t root = moxr_read_dynamic_pooled(ctx_.get(), into.get());
        return root.type < MOX_NUM_TYPES ? value(root) : value();
    }
    mox_problem_t problem() const noexcept { return moxr_get_problem(ctx_.get()); }
    /* Close now; the bytes consumed (0 when not open). */
    size_t close() noexcept { return moxr_close_context(ctx_.release()); }

  private:
    std::unique_ptr<moxr_context_t, detail::close_reader> ctx_;
};

/* One event of a walk (moxr_event_t) as a view: its text, numbers and
 * dimensions stay valid until the walk takes its next step. */
class event {
  public:
    explicit event(const moxr_event_t &raw) noexcept : raw_(&raw) {}

    MOXR_EVENT kind() const noexcept { return raw_->kind; }
    MOX_TYPE type() const noexcept { return raw_->type; }
    uint32_t depth() const noexcept { return raw_->depth; }
    bool is_begin() const noexcept {
        return raw_->kind == MOXR_EVENT_BEGIN_ARRAY || raw_->kind == MOXR_EVENT_BEGIN_OBJECT;
    }

    /* TEXT and KEY: this piece of the text, and whether more follow. */
    std::string_view text() const noexcept {
        if (raw_->kind != MOXR_EVENT_TEXT && raw_->kind != MOXR_EVENT_KEY) return {};
        return {static_cast<const char *>(raw_->data), raw_->count};
    }
    bool more() const noexcept { return (raw_->kind == MOXR_EVENT_TEXT || raw_->kind == MOXR_EVENT_KEY) && raw_->more; }

    /* SCALAR: the value as a tree's record holds it (0 for another kind). */
    int64_t int64() const noexcept { return raw_->kind == MOXR_EVENT_SCALAR ? raw_->value.int_value : 0; }
    double float64() const noexcept { return raw_->kind == MOXR_EVENT_SCALAR ? raw_->value.float_value : 0; }

    /* BEGIN_*: whether counted, and the count; NUMBERS and EMPTIES: the
     * elements in this event. */
    bool counted() const noexcept { return is_begin() && raw_->counted; }
    size_t count() const noexcept {
        return is_begin() || raw_->kind == MOXR_EVENT_NUMBERS || raw_->kind == MOXR_EVENT_EMPTIES ? raw_->count : 0;
    }

    /* NUMBERS: the chunk as host-order elements of T, which must be the
     * type's own (int16_t for MOX_INT16, double for MOX_FLOAT64, ...);
     * empty for another kind or a T of another size. */
    template <typename T> std::span<const T> numbers() const noexcept {
        if (raw_->kind != MOXR_EVENT_NUMBERS || moxr_local_type_size(raw_->type) != sizeof(T)) return {};
        return {static_cast<const T *>(raw_->data), raw_->count};
    }

    /* BEGIN_ARRAY of an n-d array: its dimensions, first first. */
    std::span<const size_t> dims() const noexcept {
        if (raw_->kind != MOXR_EVENT_BEGIN_ARRAY || !raw_->dims) return {};
        return {raw_->dims, raw_->num_dims};
    }

    const moxr_event_t &raw() const noexcept { return *raw_; }

  private:
    const moxr_event_t *raw_;
};

/* A walk over a reader's values, event by event, for a range-for loop:
 *   for (mox::event e : mox::events(r)) ...
 * It ends at the clean end of the input or where the read halted (the
 * reader's problem() says which). skip() leaves the rest of the innermost
 * open container, or the next value. The reader must outlive the walk. */
class events {
  public:
    explicit events(reader &source) noexcept : ctx_(source.context()) {}

    class iterator {
      public:
        using value_type = event;
        using difference_type = std::ptrdiff_t;
        explicit iterator(moxr_context_t *ctx) noexcept : ctx_(ctx) { ++*this; }
        event operator*() const noexcept { return event(raw_); }
        iterator &operator++() noexcept {
            done_ = !moxr_next_event(ctx_, &raw_);
            return *this;
        }
        void operator++(int) noexcept { ++*this; }
        bool operator==(std::default_sentinel_t) const noexcept { return done_; }

      private:
        moxr_context_t *ctx_;
        moxr_event_t raw_{};
        bool done_ = true;
    };

    iterator begin() noexcept { return iterator(ctx_); }
    std::default_sentinel_t end() const noexcept { return {}; }
    void skip() noexcept { moxr_skip(ctx_); }
    /* Where the event last handed out stands (see moxr_event_path): its
     * depth, and its outermost steps written to `steps`. */
    size_t path(std::span<moxr_path_step_t> steps) noexcept {
        return moxr_event_path(ctx_, steps.data(), steps.size());
    }

  private:
    moxr_context_t *ctx_;
};

class writer;

/* An open container that ends when this scope object goes, or at end().
 * It must not outlive its writer, nor see the writer moved. It ends only
 * the container its opener opened (and any opened inside it and still
 * open): nothing when the writer refused the opener, when that container
 * was already ended by writer::end(), or once the writer is finished. */
class scope {
  public:
    scope(scope &&other) noexcept : owner_(std::exchange(other.owner_, nullptr)), depth_(other.depth_) {}
    scope &operator=(scope &&) = delete;
    scope(const scope &) = delete;
    scope &operator=(const scope &) = delete;
    ~scope() { end(); }
    inline void end() noexcept;

  private:
    friend class writer;
    scope(writer *owner, size_t depth) noexcept : owner_(owner), depth_(depth) {}
    writer *owner_;
    size_t depth_; // the writer's depth while this container is open
};

/* A writer over memory (what does not fit is dropped and counted), a
 * stream (taken over) or callbacks. Every call maps to one moxw_ call;
 * what the writer refuses is recorded as in C (see mox.h). The destructor
 * closes a writer that was not finished. */
class writer {
  public:
    writer() = default;
    explicit writer(std::span<uint8_t> bytes) noexcept
        : ctx_(moxw_open_memory(bytes.data(), bytes.data() + bytes.size())) {}
    explicit writer(FILE *stream) noexcept : ctx_(moxw_open_file(stream)) {}
    writer(void *userdata, mox_write_cb_t write_cb, mox_close_cb_t close_cb = nullptr) noexcept
        : ctx_(moxw_open_callback(userdata, write_cb, close_cb, nullptr)) {}

    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    moxw_context_t *context() const noexcept { return ctx_.get(); }
    mox_problem_t problem() const noexcept { return moxw_get_problem(ctx_.get()); }

    /* Close every open container and the sink: every byte produced, and the
     * first problem (MOX_PROBLEM_NONE only when the whole document reached
     * the sink). A writer not open gives {0, {MOX_PROBLEM_NONE, 0}}. */
    moxw_close_result_t finish() noexcept { return moxw_close_context_checked(ctx_.release()); }

    /* Scalars by C++ type. Integers take the smallest type that holds them
     * (in a container typed with an integer type, that type); an unsigned
     * value above INT64_MAX, which no integer type of the format holds,
     * goes out as a high-precision number of its digits. char is a char;
     * int8_t and uint8_t are integers. float is float32, double float64. */
    void write(bool flag) noexcept { moxw_write_bool(ctx_.get(), flag); }
    void write(std::nullptr_t) noexcept { moxw_write_null(ctx_.get()); }
    void write(char character) noexcept { moxw_write_char(ctx_.get(), character); }
    void write(float number) noexcept { moxw_write_float32(ctx_.get(), number); }
    void write(double number) noexcept { moxw_write_float64(ctx_.get(), number); }
    void write(std::string_view text) noexcept { moxw_write_string_length(ctx_.get(), detail::text_bytes(text), text.size()); }
    void write(const char *text) noexcept { moxw_write_string(ctx_.get(), text); }
    void write(const std::string &text) noexcept { write(std::string_view(text)); }
    template <typename T>
        requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
    void write(T number) noexcept {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            if (number > static_cast<T>(std::numeric_limits<int64_t>::max())) return write_digits(number);
        }
        moxw_write_integer(ctx_.get(), static_cast<int64_t>(number));
    }
    /* A tree's value as read (see moxrw_write_dynamic), or optimised. */
    void write(const value &item, bool optimize = false) noexcept {
        moxrw_write_dynamic(ctx_.get(), item.record(), optimize);
    }
    void high_precision(std::string_view digits) noexcept {
        moxw_write_high_precision_length(ctx_.get(), detail::text_bytes(digits), digits.size());
    }
    void noop() noexcept { moxw_write_noop(ctx_.get()); }

    /* Containers: count 0 is no count; a type other than MOX_MIXED makes
     * element markers implicit (see moxw_begin_array). Each returns a scope
     * that ends the container when it goes: auto list = w.array(); */
    [[nodiscard]] scope array(MOX_TYPE type = MOX_MIXED, size_t count = 0) noexcept {
        const size_t before = moxw_depth(ctx_.get());
        moxw_begin_array(ctx_.get(), type, count);
        return opened(before);
    }
    [[nodiscard]] scope ndarray(MOX_TYPE type, std::span<const size_t> dims) noexcept {
        const size_t before = moxw_depth(ctx_.get());
        if (dims.size() > 255) moxw_begin_ndarray(ctx_.get(), type, nullptr, 1); // no such header: refused as a null list
        else moxw_begin_ndarray(ctx_.get(), type, dims.data(), static_cast<uint8_t>(dims.size()));
        return opened(before);
    }
    [[nodiscard]] scope object(MOX_TYPE type = MOX_MIXED, size_t count = 0) noexcept {
        const size_t before = moxw_depth(ctx_.get());
        moxw_begin_object(ctx_.get(), type, count);
        return opened(before);
    }
    void key(std::string_view name) noexcept { moxw_write_key_length(ctx_.get(), detail::text_bytes(name), name.size()); }
    /* key(name) then write(item). */
    template <typename T> void member(std::string_view name, const T &item) noexcept {
        key(name);
        write(item);
    }
    void end() noexcept { moxw_end(ctx_.get()); }

  private:
    // A refused opener opens nothing, so its scope must end nothing.
    scope opened(size_t depth_before) noexcept {
        const size_t depth = moxw_depth(ctx_.get());
        return depth > depth_before ? scope(this, depth) : scope(nullptr, 0);
    }
    template <typename T> void write_digits(T number) noexcept {
        char digits[24];
        size_t length = 0;
        do digits[sizeof digits - ++length] = static_cast<char>('0' + number % 10);
        while ((number /= 10) != 0);
        high_precision({digits + sizeof digits - length, length});
    }

    std::unique_ptr<moxw_context_t, detail::close_writer> ctx_;
};

inline void scope::end() noexcept {
    writer *owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    // Every end closes one container, so the loop stops at the enclosing one.
    while (moxw_depth(owner->context()) >= depth_) owner->end();
}

} // namespace mox

#endif /* MOX_HPP */
