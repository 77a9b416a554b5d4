// moxrw: writes a value tree back through a writer, as it was read or with
// container types optimised (tightest common element type, every non-empty
// container counted).
#include "mox_element_choice.h"
#include "mox_internal.h"
#include "moxrw_dimensions.h"
#include "moxw_run.h"

static const uint32_t intmask = 0x1f00;   // int8, uint8, int16, int32, int64
static const uint32_t stringmask = 0x60;  // char, string
static const uint32_t pointermask = 0x180e0; // char, string, high precision, array, object: slots that point

// A value can be written when it has one of the 16 concrete types, its text
// where its type holds one (a failed allocation during the read leaves it
// null) and, for a container, an element type from the list. Anything else
// (a marker byte that names no type, a hand-built record) writes nothing
// and is not counted, so a container's count always matches what is written.
static MOX_ALWAYS_INLINE bool priv_moxrw_is_writable(const moxr_dynamic_t *value) {
    const uint32_t type = value->type;
    if (type == MOX_MIXED || !mox_type_is_valid(type)) return false;
    if (!((1u << type) & pointermask)) return true; // the common case: numbers
    if (type == MOX_ARRAY) return mox_type_is_valid(value->array.type);
    if (type == MOX_OBJECT) return mox_type_is_valid(value->object.type);
    return value->text != nullptr;
}

// A container's elements as the writing code sees them.
struct priv_moxrw_elements_t {
    MOX_TYPE stored;           // the type of the slots
    const void *values;        // size slots
    const moxr_string_t *keys; // an object's keys; null for an array
    size_t size;
    bool drops_noops;          // counted: other readers skip no-ops, so a count may not include them
};

// Reads only what decides writability: the slots of a block are aligned
// records, and numbers and payload-less values are always writable.
static bool priv_moxrw_slot_is_writable(MOX_TYPE stored, const void *values, size_t index) {
    const uint8_t *slot = static_cast<const uint8_t *>(values) + index * MOXR_TYPE_localsize[stored];
    switch (stored) {
    case MOX_MIXED: return priv_moxrw_is_writable(reinterpret_cast<const moxr_dynamic_t *>(slot));
    case MOX_CHAR:
    case MOX_STRING:
    case MOX_HIGH_PRECISION: return mox_load<moxr_string_t>(slot) != nullptr;
    case MOX_ARRAY: return mox_type_is_valid(mox_load<uint32_t>(slot + offsetof(moxr_array_t, type)));
    case MOX_OBJECT: return mox_type_is_valid(mox_load<uint32_t>(slot + offsetof(moxr_object_t, type)));
    default: return true;
    }
}

// A member whose key was lost cannot be written either.
static bool priv_moxrw_element_is_writable(const priv_moxrw_elements_t &elements, size_t index) {
    if (elements.keys && !elements.keys[index]) return false;
    return priv_moxrw_slot_is_writable(elements.stored, elements.values, index);
}

// A writable no-op that a counted container leaves out; only untyped slots
// hold one (a container typed no-op goes out empty).
static bool priv_moxrw_is_dropped_noop(const priv_moxrw_elements_t &elements, const moxr_dynamic_t *value) {
    return elements.drops_noops && value->type == MOX_NOOP;
}

// How many elements go out, and how many no-ops are dropped.
struct priv_moxrw_element_count_t {
    size_t writable;
    size_t noops;
};

static priv_moxrw_element_count_t priv_moxrw_count_writable(const priv_moxrw_elements_t &elements) {
    const bool slots_may_be_unwritable = elements.stored == MOX_MIXED || ((1u << elements.stored) & pointermask);
    if (!elements.keys && !slots_may_be_unwritable) return {elements.size, 0};
    priv_moxrw_element_count_t count = {0, 0};
    if (elements.stored != MOX_MIXED) {
        for (size_t i = 0; i < elements.size; ++i) count.writable += priv_moxrw_element_is_writable(elements, i);
        return count;
    }
    // Untyped slots, the common case, are records: read as such, without a
    // turn through the slot types for each.
    const moxr_dynamic_t *records = static_cast<const moxr_dynamic_t *>(elements.values);
    for (size_t i = 0; i < elements.size; ++i) {
        if ((elements.keys && !elements.keys[i]) || !priv_moxrw_is_writable(&records[i])) continue;
        if (priv_moxrw_is_dropped_noop(elements, &records[i])) count.noops++;
        else count.writable++;
    }
    return count;
}

// ------------------------------------------------ elements for the writer

// A container's elements as the writer's runs take them (moxw_run.h):
// untyped slots are value records, read in place.
struct priv_moxrw_record_source_t {
    const moxr_dynamic_t *records;
    const moxr_string_t *keys;
    size_t elements;

    size_t count() const { return elements; }
    bool keyed() const { return keys != nullptr; }
    MOX_TYPE type(size_t i) const { return records[i].type; }
    int64_t integer(size_t i) const { return records[i].int_value; }
    double real(size_t i) const { return records[i].float_value; }
    const char *text(size_t i) const { return records[i].text; }
    const char *key(size_t i) const { return keys[i]; }
    size_t length_of(const char *text) const { return moxr_text_length_of(text); }
};

// Typed slots: every element has the container's type, its value in a slot
// of that type's width.
struct priv_moxrw_slot_source_t {
    MOX_TYPE stored;
    const uint8_t *slots;
    const moxr_string_t *keys;
    size_t elements;

    const uint8_t *slot(size_t i) const { return slots + i * MOXR_TYPE_localsize[stored]; }
    size_t count() const { return elements; }
    bool keyed() const { return keys != nullptr; }
    MOX_TYPE type(size_t) const { return stored; }
    int64_t integer(size_t i) const { return priv_moxr_pointer_to_dynamic(stored, slot(i)).int_value; }
    double real(size_t i) const { return priv_moxr_pointer_to_dynamic(stored, slot(i)).float_value; }
    const char *text(size_t i) const { return mox_load<moxr_string_t>(slot(i)); }
    const char *key(size_t i) const { return keys[i]; }
    size_t length_of(const char *text) const { return moxr_text_length_of(text); }
};

static void priv_moxrw_leave_out(moxw_context_t *ctx) { priv_moxw_record_problem(ctx, MOX_PROBLEM_VALUE_LEFT_OUT); }

// A block a failed allocation left null (the slots, or an object's keys)
// takes every element with it. Payload-less slots need no block.
static priv_moxrw_elements_t priv_moxrw_usable_elements(moxw_context_t *ctx, priv_moxrw_elements_t elements,
                                                        bool is_object) {
    const bool slots_lost = !elements.values && MOXR_TYPE_localsize[elements.stored] > 0;
    if (elements.size > 0 && (slots_lost || (is_object && !elements.keys))) {
        priv_moxrw_leave_out(ctx);
        elements.size = 0;
    }
    return elements;
}

// ------------------------------------------------------------- optimiser

// What the optimiser needs to know of an untyped container's elements,
// gathered in one pass: what the element type choice needs, and how many
// elements can be written.
struct priv_moxrw_element_survey_t {
    mox_element_survey_t types;
    size_t writable; // no-ops aside
    size_t noops;
};

// No-ops neither count nor take part in the type: the optimised container
// is counted and leaves them out.
static MOX_ALWAYS_INLINE void priv_moxrw_survey_element(priv_moxrw_element_survey_t *survey,
                                                        const moxr_dynamic_t *value) {
    if (!priv_moxrw_is_writable(value)) return;
    if (value->type == MOX_NOOP) {
        survey->noops++;
        return;
    }
    survey->writable++;
    if ((1u << value->type) & intmask) survey->types.add_integer(value->int_value);
    else if ((1u << value->type) & stringmask) survey->types.add_text(value->type, value->text, moxr_text_length_of(value->text));
    else survey->types.add(value->type);
}

// The elements surveyed in one pass.
static priv_moxrw_element_survey_t compute_typemask(const priv_moxrw_elements_t &elements) {
    const moxr_dynamic_t *records = static_cast<const moxr_dynamic_t *>(elements.values);
    priv_moxrw_element_survey_t survey = {{}, 0, 0};
    for (size_t i = 0; i < elements.size; ++i)
        if (!elements.keys || elements.keys[i]) priv_moxrw_survey_element(&survey, &records[i]);
    return survey;
}

// The declared element type and the count of a container's header, and how
// many elements go out. A typed container keeps its type; an untyped one is
// surveyed when optimising.
struct priv_moxrw_container_header_t {
    MOX_TYPE declared;
    size_t count;    // 0: no count
    size_t writable; // for an unsurveyed untyped stream, at most this many
    size_t noops;    // dropped, not lost
};

static priv_moxrw_container_header_t priv_moxrw_survey_header(const priv_moxrw_elements_t &elements,
                                                              uint8_t optimize) {
    if (optimize && elements.stored == MOX_MIXED) {
        priv_moxrw_element_survey_t survey = compute_typemask(elements);
        return {mox_common_element_type(survey.types), survey.writable, survey.writable, survey.noops};
    }
    // An untyped stream needs no count, and goes out as "[]" when it is empty.
    const priv_moxrw_element_count_t count = elements.drops_noops || elements.stored != MOX_MIXED
                                      ? priv_moxrw_count_writable(elements)
                                      : priv_moxrw_element_count_t{elements.size, 0};
    return {elements.stored, elements.drops_noops ? count.writable : 0, count.writable, count.noops};
}

// The header, with the elements that cannot be written recorded as left out
// (an untyped stream's are met as they are written).
static priv_moxrw_container_header_t priv_moxrw_plan_header(moxw_context_t *ctx, const priv_moxrw_elements_t &elements,
                                                            uint8_t optimize) {
    const priv_moxrw_container_header_t header = priv_moxrw_survey_header(elements, optimize);
    if (header.writable + header.noops < elements.size) priv_moxrw_leave_out(ctx);
    return header;
}

// --------------------------------------------------------------- writing

// One open container whose elements are being written.
struct priv_moxrw_frame_t {
    priv_moxrw_elements_t elements;
    MOX_TYPE declared;   // the type its elements go out as; MOX_MIXED: each its own
    size_t next;         // the next element to write
    bool runs;           // the writer takes runs of scalars here
    bool resumed;        // after a container element: a run may start at `next`
};

// Frames that fit here need no heap; a few levels cover most documents. A
// tree the reader built needs at most one frame per level, and room for one
// more at the innermost.
enum { MOXRW_INLINE_FRAMES = 16, MOXRW_READER_FRAMES = MOXR_MAX_DEPTH + 1 };

// The walk over a tree: the containers open on the way down, innermost
// last, kept here rather than on the call stack, so that a tree as deep as
// the reader accepts is written on a small stack. The frames move to a heap
// block that doubles as needed, only before a container's elements are
// written (or resumed): while one element is written, they stay in place.
struct priv_moxrw_walk_t {
    moxw_context_t *ctx;
    uint8_t optimize;
    priv_moxrw_frame_t *frames;
    size_t depth;
    size_t capacity;
    priv_moxrw_frame_t inline_frames[MOXRW_INLINE_FRAMES];
};

// The header promises 96 bytes of heap per level.
static_assert(sizeof(priv_moxrw_frame_t) <= 96, "a frame as large as published");

// Before the innermost container's elements are written, room for the frame
// of one container among them. Without it (out of memory), such a container
// goes out empty when it is met. The room doubles, up to what a tree the
// reader built can need, and past that only for deeper trees built by hand.
MOX_NOINLINE static void priv_moxrw_grow_frames(priv_moxrw_walk_t *walk) {
    size_t capacity = walk->capacity * 2;
    if (walk->capacity < MOXRW_READER_FRAMES && capacity > MOXRW_READER_FRAMES) capacity = MOXRW_READER_FRAMES;
    priv_moxrw_frame_t *grown = static_cast<priv_moxrw_frame_t *>(std::malloc(capacity * sizeof *grown));
    if (!grown) return;
    std::memcpy(grown, walk->frames, walk->depth * sizeof *grown);
    if (walk->frames != walk->inline_frames) std::free(walk->frames);
    walk->frames = grown;
    walk->capacity = capacity;
}

static inline bool priv_moxrw_has_room_for_frame(const priv_moxrw_walk_t *walk) {
    return walk->depth < walk->capacity;
}

// The container just opened in the writer: its elements from `first` on
// are written by the walk, which then closes it.
static MOX_ALWAYS_INLINE void priv_moxrw_push_frame(priv_moxrw_walk_t *walk, const priv_moxrw_elements_t &elements,
                                                    MOX_TYPE declared, size_t first, bool runs) {
    walk->frames[walk->depth++] = {elements, declared, first, runs, false};
}

static MOX_ALWAYS_INLINE void priv_moxrw_write_value(priv_moxrw_walk_t *walk, const moxr_dynamic_t *value,
                                                     MOX_TYPE type);

// Keys and texts go out whole: the tree's texts may hold zero bytes.
static void priv_moxrw_write_key(moxw_context_t *ctx, const char *key) {
    moxw_write_key_length(ctx, key, moxr_text_length_of(key));
}

// Writes element i of a container (and, for an object, its key first) when
// it can be written, giving it the declared type when the container declares
// one. Untyped slots already are value records and are written in place. A
// container element is opened, its elements left to the walk.
static void priv_moxrw_write_element(priv_moxrw_walk_t *walk, const priv_moxrw_elements_t &elements, size_t i,
                                     MOX_TYPE declared) {
    moxw_context_t *ctx = walk->ctx;
    const moxr_string_t *keys = elements.keys;
    if (keys && !keys[i]) return priv_moxrw_leave_out(ctx);
    if (elements.stored == MOX_MIXED) {
        const moxr_dynamic_t *record = static_cast<const moxr_dynamic_t *>(elements.values) + i;
        if (!priv_moxrw_is_writable(record)) return priv_moxrw_leave_out(ctx);
        if (priv_moxrw_is_dropped_noop(elements, record)) return;
        if (keys) priv_moxrw_write_key(ctx, keys[i]);
        return priv_moxrw_write_value(walk, record, declared != MOX_MIXED ? declared : record->type);
    }
    const uint8_t *slot = static_cast<const uint8_t *>(elements.values) + i * MOXR_TYPE_localsize[elements.stored];
    const moxr_dynamic_t element = priv_moxr_pointer_to_dynamic(elements.stored, slot);
    if (!priv_moxrw_is_writable(&element)) return priv_moxrw_leave_out(ctx);
    if (keys) priv_moxrw_write_key(ctx, keys[i]);
    priv_moxrw_write_value(walk, &element, declared);
}

// Whether a run of scalars may start at element i: a container never is
// one, so asking the writer would only cost a call.
static bool priv_moxrw_starts_run(const priv_moxrw_elements_t &elements, size_t i) {
    uint32_t type = elements.stored;
    if (type == MOX_MIXED) type = static_cast<const moxr_dynamic_t *>(elements.values)[i].type;
    return type != MOX_ARRAY && type != MOX_OBJECT;
}

// Hands the writer the run of scalars from element `first` on; returns
// where it stopped.
static size_t priv_moxrw_write_run(moxw_context_t *ctx, const priv_moxrw_elements_t &elements, MOX_TYPE declared,
                                   size_t first) {
    if (elements.stored == MOX_MIXED) {
        const priv_moxrw_record_source_t records = {static_cast<const moxr_dynamic_t *>(elements.values),
                                                    elements.keys, elements.size};
        return priv_moxw_write_run(ctx, records, declared, first);
    }
    const priv_moxrw_slot_source_t slots = {elements.stored, static_cast<const uint8_t *>(elements.values),
                                            elements.keys, elements.size};
    return priv_moxw_write_run(ctx, slots, declared, first);
}

static bool priv_moxrw_write_flat_array(priv_moxrw_walk_t *walk, const moxr_array_t *array);
static bool priv_moxrw_write_flat_object(priv_moxrw_walk_t *walk, const moxr_object_t *object);

// Writes element i of an array of untyped slots when it is a flat container
// (a point of an array of points, say), straight from the walk: such a
// container needs no frame, and an untyped slot holding an array or object
// of the list is writable. False, with nothing written, for any other.
static MOX_ALWAYS_INLINE bool priv_moxrw_write_flat_element(priv_moxrw_walk_t *walk,
                                                            const priv_moxrw_elements_t &elements, size_t i) {
    if (elements.stored != MOX_MIXED || elements.keys) return false;
    const moxr_dynamic_t *record = static_cast<const moxr_dynamic_t *>(elements.values) + i;
    if (record->type == MOX_ARRAY) return priv_moxrw_write_flat_array(walk, &record->array);
    if (record->type == MOX_OBJECT) return priv_moxrw_write_flat_object(walk, &record->object);
    return false;
}

// Writes the elements of the innermost open container from where it stands,
// handing the writer the runs of scalars between the others where it takes
// runs, and writing flat containers among them in one piece. Stops at an
// element that opens a container of its own, which the walk writes first
// (false), or after the last element (true).
static bool priv_moxrw_write_frame(priv_moxrw_walk_t *walk) {
    if (!priv_moxrw_has_room_for_frame(walk)) priv_moxrw_grow_frames(walk);
    const size_t depth = walk->depth;
    priv_moxrw_frame_t *frame = &walk->frames[depth - 1];
    const priv_moxrw_elements_t &elements = frame->elements;
    size_t i = frame->next;
    bool run_may_start = frame->resumed;
    for (;;) {
        if (run_may_start && i < elements.size && priv_moxrw_starts_run(elements, i))
            i = priv_moxrw_write_run(walk->ctx, elements, frame->declared, i);
        if (i >= elements.size) return true;
        if (priv_moxrw_write_flat_element(walk, elements, i)) {
            ++i;
            run_may_start = frame->runs;
            continue;
        }
        priv_moxrw_write_element(walk, elements, i++, frame->declared);
        if (walk->depth != depth) {
            frame->next = i;
            frame->resumed = frame->runs;
            return false;
        }
        run_may_start = frame->runs;
    }
}

// Writes and closes the open containers, innermost first: each container
// element opens a frame of its own, which is finished before its container
// goes on.
static void priv_moxrw_write_open_containers(priv_moxrw_walk_t *walk) {
    while (walk->depth > 0) {
        if (!priv_moxrw_write_frame(walk)) continue;
        walk->depth--;
        moxw_end(walk->ctx);
    }
}

// Opens a container through the public writer. One the writer refuses (its
// stack of open containers cannot grow, say) opens nothing, so its elements
// and its end would land in its parent: it goes out empty and counted
// instead, which takes no room on that stack, and the count around it holds.
static bool priv_moxrw_begin(moxw_context_t *ctx, MOX_TYPE container, MOX_TYPE type, const size_t *dims,
                             uint8_t num_dims) {
    const size_t depth = moxw_depth(ctx);
    if (container == MOX_OBJECT) moxw_begin_object(ctx, type, dims[0]);
    else moxw_begin_ndarray(ctx, type, dims, num_dims);
    if (moxw_depth(ctx) > depth) return true;
    moxw_write_empty_counted(ctx, container, MOX_MIXED);
    return false;
}

// The writer opens the container, and writes what it can of it, straight in
// a built-in sink's buffer.
static priv_moxw_open_result_t priv_moxrw_open_run(moxw_context_t *ctx, MOX_TYPE container,
                                                   const priv_moxrw_elements_t &elements,
                                                   const priv_moxrw_container_header_t &header) {
    if (elements.stored == MOX_MIXED) {
        const priv_moxrw_record_source_t records = {static_cast<const moxr_dynamic_t *>(elements.values),
                                                    elements.keys, elements.size};
        return priv_moxw_open_run(ctx, container, header.count, records, header.declared);
    }
    const priv_moxrw_slot_source_t slots = {elements.stored, static_cast<const uint8_t *>(elements.values),
                                            elements.keys, elements.size};
    return priv_moxw_open_run(ctx, container, header.count, slots, header.declared);
}

// Opens a one-dimensional container and leaves its elements to the walk,
// which closes it. On a built-in sink the writer opens it straight in the
// sink's buffer and takes the runs of scalars there (the whole container,
// when it holds nothing else); each element it leaves (a container, a value
// it cannot write, no room) goes through the public writers.
static void priv_moxrw_open_container(priv_moxrw_walk_t *walk, MOX_TYPE container,
                                      const priv_moxrw_elements_t &elements,
                                      const priv_moxrw_container_header_t &header) {
    moxw_context_t *ctx = walk->ctx;
    const priv_moxw_open_result_t opened = priv_moxrw_open_run(ctx, container, elements, header);
    if (opened.state == PRIV_MOXW_WRITTEN) return;
    const bool runs = opened.state == PRIV_MOXW_OPENED;
    if (!runs && !priv_moxrw_begin(ctx, container, header.declared, &header.count, 1)) return;
    priv_moxrw_push_frame(walk, elements, header.declared, opened.next, runs);
}

// Arrays of fixed-size values and of texts go out in one typed buffer; chars
// do not, since the tree holds each char as a text.
static bool priv_moxrw_takes_whole_buffer(const moxr_array_t *array, uint8_t optimize) {
    if (!array->was_sized && !optimize) return false;
    if (array->num_dims > 1) return false;
    MOX_TYPE type = array->type;
    return type != MOX_MIXED && type != MOX_ARRAY && type != MOX_OBJECT && type != MOX_CHAR;
}

// Payload-less elements have no block to point at; the writer reads none.
static const void *priv_moxrw_buffer_of(const priv_moxrw_elements_t &elements) {
    static const uint8_t no_payload = 0;
    return elements.values ? elements.values : &no_payload;
}

// An empty container needs no type and no count: a type without a count is
// something other readers of the format refuse.
static void priv_moxrw_write_empty(moxw_context_t *ctx, bool is_object) {
    static const size_t no_count = 0;
    const priv_moxrw_record_source_t none = {nullptr, nullptr, 0};
    if (priv_moxw_write_flat_container(ctx, is_object ? MOX_OBJECT : MOX_ARRAY, none, MOX_MIXED, false, 0)) return;
    if (priv_moxrw_begin(ctx, is_object ? MOX_OBJECT : MOX_ARRAY, MOX_MIXED, &no_count, 1)) moxw_end(ctx);
}

// A container without room for its frame goes out empty, so that its own
// container keeps the count it announced and the document stays whole.
static void priv_moxrw_write_cut_short(moxw_context_t *ctx, bool is_object) {
    priv_moxw_record_problem(ctx, MOX_PROBLEM_OUT_OF_MEMORY);
    priv_moxrw_write_empty(ctx, is_object);
}

// An n-d array keeps its dimensions when they still describe exactly the
// elements that go out; otherwise (dimensions lost, elements lost or cut
// short) its elements go out as a one-dimensional array.
static bool priv_moxrw_keeps_dimensions(moxw_context_t *ctx, const moxr_array_t *array, size_t writable) {
    if (array->num_dims <= 1) return false;
    if (priv_moxrw_dimensions_match(array->dims, array->num_dims, writable)) return true;
    priv_moxrw_leave_out(ctx);
    return false;
}

// ------------------------------------------------------ flat containers

// Small untyped containers of numbers, texts and empty containers (a point's
// coordinates, a record of a few fields) make up the bulk of many documents:
// each goes out in one piece (moxw_run.h), its header planned in the same
// pass that finds every element flat. Larger ones go to the runs, which pay
// their setup once.
enum { MOXRW_SMALL_CONTAINER = 16 };

// A container element that goes out empty, as the general path writes it:
// no elements, a type of the list, no dimensions that stand for a count.
static bool priv_moxrw_goes_out_empty(const moxr_dynamic_t &record) {
    if (record.type == MOX_ARRAY)
        return record.array.size == 0 && mox_type_is_valid(record.array.type) && record.array.num_dims <= 1;
    return record.object.size == 0 && mox_type_is_valid(record.object.type);
}

// What the flat path needs to know of a small container, found in one pass:
// what the optimiser's choice of type needs, and the bytes the elements
// take at most beyond the header.
struct priv_moxrw_flat_plan_t {
    mox_element_survey_t types;
    size_t most;
};

// Whether element i goes out flat: a number, null or boolean, a text that
// is there (a char of at most 127), or an empty container; with its key, in
// an object. Adds it to the plan; the types only when optimising.
template <bool Optimize>
static MOX_ALWAYS_INLINE bool priv_moxrw_plan_flat_element(priv_moxrw_flat_plan_t *plan, const moxr_dynamic_t &record,
                                                           const moxr_string_t *keys, size_t i) {
    const uint32_t type = record.type;
    if (type >= MOX_NUM_TYPES || !((1u << type) & MOXW_FLAT_TYPES)) return false;
    if (keys) {
        if (!keys[i]) return false;
        plan->most += MOXW_FLAT_KEY_ROOM + moxr_text_length_of(keys[i]);
    }
    plan->most += MOXW_FLAT_ELEMENT_ROOM;
    if ((1u << type) & MOXW_FIXED_SIZE_TYPES) {
        if constexpr (Optimize) {
            if ((1u << type) & intmask) plan->types.add_integer(record.int_value);
            else plan->types.add(static_cast<MOX_TYPE>(type));
        }
    } else if ((1u << type) & stringmask) {
        if (!record.text || (type == MOX_CHAR && !mox_char_is_valid(record.text[0]))) return false;
        const size_t length = moxr_text_length_of(record.text);
        plan->most += length;
        if constexpr (Optimize) plan->types.add_text(static_cast<MOX_TYPE>(type), record.text, length);
    } else {
        if (!priv_moxrw_goes_out_empty(record)) return false;
        if constexpr (Optimize) plan->types.add(static_cast<MOX_TYPE>(type));
    }
    return true;
}

// Whether every element goes out flat, each added to the plan.
template <bool Optimize>
static MOX_ALWAYS_INLINE bool priv_moxrw_plan_flat(priv_moxrw_flat_plan_t *plan, const moxr_dynamic_t *records,
                                                   const moxr_string_t *keys, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (!priv_moxrw_plan_flat_element<Optimize>(plan, records[i], keys, i)) return false;
    return true;
}

// Writes a small untyped container whose elements all go out flat, in one
// piece; false, with nothing written, when it is not one, or the writer
// leaves it to the general path.
template <MOX_TYPE container>
static bool priv_moxrw_write_flat(priv_moxrw_walk_t *walk, const moxr_dynamic_t *records, const moxr_string_t *keys,
                                  size_t size, bool was_sized) {
    if (size > MOXRW_SMALL_CONTAINER || (size > 0 && !records)) return false;
    priv_moxrw_flat_plan_t plan = {{}, 0};
    const bool optimize = walk->optimize;
    const bool flat = optimize ? priv_moxrw_plan_flat<true>(&plan, records, keys, size)
                               : priv_moxrw_plan_flat<false>(&plan, records, keys, size);
    if (!flat) return false;
    const MOX_TYPE declared = optimize ? mox_common_element_type(plan.types) : MOX_MIXED;
    const priv_moxrw_record_source_t source = {records, keys, size};
    const bool counted = size > 0 && (optimize || was_sized);
    return priv_moxw_write_flat_container(walk->ctx, container, source, declared, counted, plan.most);
}

static bool priv_moxrw_write_flat_array(priv_moxrw_walk_t *walk, const moxr_array_t *array) {
    if (array->type != MOX_MIXED || array->num_dims > 1) return false;
    return priv_moxrw_write_flat<MOX_ARRAY>(walk, static_cast<const moxr_dynamic_t *>(array->values), nullptr,
                                            array->size, array->was_sized);
}

static bool priv_moxrw_write_flat_object(priv_moxrw_walk_t *walk, const moxr_object_t *object) {
    if (object->type != MOX_MIXED || (object->size > 0 && !object->keys)) return false;
    return priv_moxrw_write_flat<MOX_OBJECT>(walk, static_cast<const moxr_dynamic_t *>(object->values),
                                             object->keys, object->size, object->was_sized);
}

// --------------------------------------------------------------- writing

static void priv_moxrw_write_array(priv_moxrw_walk_t *walk, const moxr_array_t *array) {
    if (priv_moxrw_write_flat_array(walk, array)) return;
    moxw_context_t *ctx = walk->ctx;
    const uint8_t optimize = walk->optimize;
    if (array->type == MOX_NOOP) return priv_moxrw_write_empty(ctx, false);
    const bool counted = array->was_sized || array->num_dims > 1 || optimize;
    const priv_moxrw_elements_t elements =
        priv_moxrw_usable_elements(ctx, {array->type, array->values, nullptr, array->size, counted}, false);
    const priv_moxrw_container_header_t header = priv_moxrw_plan_header(ctx, elements, optimize);
    const bool has_dims = priv_moxrw_keeps_dimensions(ctx, array, header.writable);
    // Dimensions whose first is not 0 stand for a count even when empty.
    if (header.writable == 0 && (optimize || !has_dims || array->dims[0] == 0))
        return priv_moxrw_write_empty(ctx, false);
    if (priv_moxrw_takes_whole_buffer(array, optimize) && header.writable == elements.size) {
        priv_moxw_write_buffer_measured(ctx, priv_moxrw_buffer_of(elements), elements.stored, elements.size,
                                        moxr_text_length);
        return;
    }
    if (!has_dims) return priv_moxrw_open_container(walk, MOX_ARRAY, elements, header);
    if (!priv_moxrw_begin(ctx, MOX_ARRAY, header.declared, array->dims, array->num_dims)) return;
    priv_moxrw_push_frame(walk, elements, header.declared, 0, false);
}

static void priv_moxrw_write_object(priv_moxrw_walk_t *walk, const moxr_object_t *object) {
    if (priv_moxrw_write_flat_object(walk, object)) return;
    moxw_context_t *ctx = walk->ctx;
    if (object->type == MOX_NOOP) return priv_moxrw_write_empty(ctx, true);
    const bool counted = object->was_sized || walk->optimize;
    const priv_moxrw_elements_t elements =
        priv_moxrw_usable_elements(ctx, {object->type, object->values, object->keys, object->size, counted}, true);
    const priv_moxrw_container_header_t header = priv_moxrw_plan_header(ctx, elements, walk->optimize);
    if (header.writable == 0) return priv_moxrw_write_empty(ctx, true);
    priv_moxrw_open_container(walk, MOX_OBJECT, elements, header);
}

// Writes a writable value that is no container as the given type, which is
// its own or the one its container declares (a wider integer, a char for a
// one-letter text).
static MOX_ALWAYS_INLINE void priv_moxrw_write_scalar(moxw_context_t *ctx, const moxr_dynamic_t *value, MOX_TYPE type) {
    switch (type) {
    case MOX_NULL: moxw_write_null(ctx); break;
    case MOX_NOOP: moxw_write_noop(ctx); break;
    case MOX_BOOL_TRUE: moxw_write_bool(ctx, 1); break;
    case MOX_BOOL_FALSE: moxw_write_bool(ctx, 0); break;
    case MOX_CHAR: moxw_write_char(ctx, value->text[0]); break;
    case MOX_STRING: moxw_write_string_length(ctx, value->text, moxr_text_length_of(value->text)); break;
    case MOX_HIGH_PRECISION:
        moxw_write_high_precision_length(ctx, value->text, moxr_text_length_of(value->text));
        break;
    case MOX_INT8: moxw_write_int8(ctx, static_cast<int8_t>(value->int_value)); break;
    case MOX_UINT8: moxw_write_uint8(ctx, static_cast<uint8_t>(value->int_value)); break;
    case MOX_INT16: moxw_write_int16(ctx, static_cast<int16_t>(value->int_value)); break;
    case MOX_INT32: moxw_write_int32(ctx, static_cast<int32_t>(value->int_value)); break;
    case MOX_INT64: moxw_write_int64(ctx, value->int_value); break;
    case MOX_FLOAT32: moxw_write_float32(ctx, static_cast<float>(value->float_value)); break;
    case MOX_FLOAT64: moxw_write_float64(ctx, value->float_value); break;
    default: break;
    }
}

// Writes a writable value as the given type. A container is opened (or,
// without room for its frame, written empty); the walk writes its elements.
static MOX_ALWAYS_INLINE void priv_moxrw_write_value(priv_moxrw_walk_t *walk, const moxr_dynamic_t *value,
                                                     MOX_TYPE type) {
    if (type == MOX_ARRAY) {
        if (priv_moxrw_has_room_for_frame(walk)) priv_moxrw_write_array(walk, &value->array);
        else priv_moxrw_write_cut_short(walk->ctx, false);
    } else if (type == MOX_OBJECT) {
        if (priv_moxrw_has_room_for_frame(walk)) priv_moxrw_write_object(walk, &value->object);
        else priv_moxrw_write_cut_short(walk->ctx, true);
    } else {
        priv_moxrw_write_scalar(walk->ctx, value, type);
    }
}

extern "C" void moxrw_write_dynamic(moxw_context_t *ctx, moxr_dynamic_t value, uint8_t optimize) {
    if (!ctx) return;
    if (!priv_moxrw_is_writable(&value)) return priv_moxrw_leave_out(ctx);
    // A scalar needs no walk (the listing writes each number of a typed
    // array through here).
    if (value.type != MOX_ARRAY && value.type != MOX_OBJECT) return priv_moxrw_write_scalar(ctx, &value, value.type);
    priv_moxrw_walk_t walk;
    walk.ctx = ctx;
    walk.optimize = optimize;
    walk.frames = walk.inline_frames;
    walk.depth = 0;
    walk.capacity = MOXRW_INLINE_FRAMES;
    priv_moxrw_write_value(&walk, &value, value.type);
    priv_moxrw_write_open_containers(&walk);
    if (walk.frames != walk.inline_frames) std::free(walk.frames);
}
