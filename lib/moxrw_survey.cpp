// The first pass of a re-write from events: what each container's header
// needs, noted in document order, without a tree.
#include "moxrw_survey.h"

#include "mox_element_choice.h"
#include "mox_internal.h"

/* ------------------------------------------------------- side table */

// Entries per block: 64 KB blocks, so that a large document's table grows
// without ever copying what it holds.
enum : size_t { MOXRW_TABLE_BLOCK = 8192 };

// An entry: the count in the low 56 bits (no input holds more elements),
// the declared type in bits 56 to 60, the flags above.
enum : unsigned { MOXRW_TYPE_SHIFT = 56, MOXRW_BAD_TEXT_BIT = 61, MOXRW_LEAVES_OUT_BIT = 63 };
static constexpr uint64_t MOXRW_COUNT_MASK = (uint64_t(1) << MOXRW_TYPE_SHIFT) - 1;

static uint64_t priv_moxrw_pack_plan(const priv_moxrw_plan_t &plan) {
    return (plan.writable & MOXRW_COUNT_MASK) | (uint64_t(plan.declared & 31u) << MOXRW_TYPE_SHIFT) |
           (uint64_t(plan.bad_text) << MOXRW_BAD_TEXT_BIT) | (uint64_t(plan.leaves_out) << MOXRW_LEAVES_OUT_BIT);
}

static priv_moxrw_plan_t priv_moxrw_unpack_plan(uint64_t entry) {
    priv_moxrw_plan_t plan;
    plan.writable = entry & MOXRW_COUNT_MASK;
    plan.declared = static_cast<MOX_TYPE>((entry >> MOXRW_TYPE_SHIFT) & 31u);
    plan.bad_text = (entry >> MOXRW_BAD_TEXT_BIT) & 1u;
    plan.leaves_out = (entry >> MOXRW_LEAVES_OUT_BIT) & 1u;
    return plan;
}

static uint64_t *priv_moxrw_entry_at(const priv_moxrw_side_table_t *table, size_t index) {
    return &table->blocks[index / MOXRW_TABLE_BLOCK][index % MOXRW_TABLE_BLOCK];
}

// A new slot, its index; SIZE_MAX (and out_of_memory) when the table
// cannot grow. Blocks hold an even number of slots, so a sparse entry's
// two never straddle two blocks.
static size_t priv_moxrw_take_slot(priv_moxrw_side_table_t *table) {
    if (table->out_of_memory) return SIZE_MAX;
    if (table->size == table->block_count * MOXRW_TABLE_BLOCK) {
        if (table->block_count == table->block_capacity) {
            const size_t capacity = table->block_capacity ? table->block_capacity * 2 : 16;
            void *grown = std::realloc(table->blocks, capacity * sizeof *table->blocks);
            if (!grown) {
                table->out_of_memory = true;
                return SIZE_MAX;
            }
            table->blocks = static_cast<uint64_t **>(grown);
            table->block_capacity = capacity;
        }
        uint64_t *block = static_cast<uint64_t *>(std::malloc(MOXRW_TABLE_BLOCK * sizeof *block));
        if (!block) {
            table->out_of_memory = true;
            return SIZE_MAX;
        }
        table->blocks[table->block_count++] = block;
    }
    *priv_moxrw_entry_at(table, table->size) = 0;
    return table->size++;
}

// A planned container's entry: its plan's slot (after its ordinal's, when
// sparse); SIZE_MAX when the table cannot grow.
static size_t priv_moxrw_take_entry(priv_moxrw_side_table_t *table) {
    if (!table->sparse) return priv_moxrw_take_slot(table);
    const uint64_t ordinal = table->planned++;
    const size_t at = priv_moxrw_take_slot(table);
    if (at == SIZE_MAX || priv_moxrw_take_slot(table) == SIZE_MAX) return SIZE_MAX;
    *priv_moxrw_entry_at(table, at) = ordinal;
    return at + 1;
}

// The header a counted container has as read: every element goes out.
static priv_moxrw_plan_t priv_moxrw_plan_as_read(const moxr_event_t *begin) {
    return priv_moxrw_plan_t{begin->count, begin->type, false, false};
}

priv_moxrw_plan_t priv_moxrw_next_plan(priv_moxrw_side_table_t *table, const moxr_event_t *begin) {
    if (!table->sparse) {
        if (table->next >= table->size) return priv_moxrw_unpack_plan(0);
        return priv_moxrw_unpack_plan(*priv_moxrw_entry_at(table, table->next++));
    }
    const uint64_t ordinal = table->next_ordinal++;
    if (table->next + 1 < table->size && *priv_moxrw_entry_at(table, table->next) == ordinal) {
        table->next += 2;
        return priv_moxrw_unpack_plan(*priv_moxrw_entry_at(table, table->next - 1));
    }
    return priv_moxrw_plan_as_read(begin);
}

void priv_moxrw_release_table(priv_moxrw_side_table_t *table) {
    for (size_t i = 0; i < table->block_count; ++i) std::free(table->blocks[i]);
    std::free(table->blocks);
    *table = priv_moxrw_side_table_t{};
}

/* ------------------------------------------------------------ texts */

static bool priv_moxrw_append(priv_moxrw_text_t *text, const void *bytes, size_t count) {
    if (text->length + count > text->capacity) {
        size_t capacity = text->capacity ? text->capacity : 256;
        while (capacity < text->length + count) capacity *= 2;
        void *grown = std::realloc(text->gathered, capacity);
        if (!grown) {
            text->out_of_memory = true;
            return false;
        }
        text->gathered = static_cast<char *>(grown);
        text->capacity = capacity;
    }
    if (count) std::memcpy(text->gathered + text->length, bytes, count);
    text->length += count;
    return true;
}

bool priv_moxrw_take_piece(priv_moxrw_text_t *text, const moxr_event_t *event) {
    const bool first = text->complete;
    if (first) {
        text->type = event->type;
        text->length = 0;
        if (!event->more) { // whole: used where it stands
            text->data = static_cast<const char *>(event->data);
            text->length = event->count;
            return true;
        }
    }
    priv_moxrw_append(text, event->data, event->count);
    text->complete = !event->more;
    text->data = text->gathered ? text->gathered : "";
    return text->complete;
}

bool priv_moxrw_keep_text(priv_moxrw_text_t *text) {
    if (text->data == text->gathered) return true;
    const char *data = text->data;
    const size_t length = text->length;
    text->length = 0;
    if (!priv_moxrw_append(text, data, length)) return false;
    text->data = text->gathered ? text->gathered : "";
    return true;
}

void priv_moxrw_release_text(priv_moxrw_text_t *text) {
    std::free(text->gathered);
    *text = priv_moxrw_text_t{};
}

/* ------------------------------------------------------------ survey */

// One open container as the survey counts its elements.
struct priv_moxrw_survey_frame_t {
    size_t entry;               // SIZE_MAX: none
    uint64_t writable;
    mox_element_survey_t types; // only for an untyped container when optimising
    MOX_TYPE stored;            // the element type as read
    uint64_t announced;         // the count as read
    bool counted;               // read with a count
    bool chooses_type;          // untyped, optimising
    bool drops_noops;           // counted as written: no-ops stay out of the count
    bool leaves_out;
    bool bad_text;
};

// A scalar element: counted, or a no-op dropped, or a value of no type.
static void priv_moxrw_survey_scalar(priv_moxrw_survey_frame_t *f, const moxr_event_t *event) {
    const MOX_TYPE type = event->type;
    if (type == MOX_MIXED || !mox_type_is_valid(type)) {
        f->leaves_out = true;
        return;
    }
    if (type == MOX_NOOP && f->stored == MOX_MIXED && f->drops_noops) return;
    f->writable++;
    if (!f->chooses_type) return;
    if (mox_type_is_integer(type)) f->types.add_integer(event->value.int_value);
    else f->types.add(type);
}

// A whole text element.
static void priv_moxrw_survey_text(priv_moxrw_survey_frame_t *f, const priv_moxrw_text_t &text) {
    f->writable++;
    if (f->chooses_type) f->types.add_text(text.type, text.data, text.length);
    if (text.type == MOX_HIGH_PRECISION && !mox_text_is_json_number(text.data, text.length)) f->bad_text = true;
}

static void priv_moxrw_open_survey_frame(priv_moxrw_survey_frame_t *f, const moxr_event_t *begin, uint8_t optimize,
                                         priv_moxrw_side_table_t *table) {
    f->entry = priv_moxrw_needs_plan(begin, optimize) ? priv_moxrw_take_entry(table) : SIZE_MAX;
    f->writable = 0;
    f->types = mox_element_survey_t{};
    f->stored = begin->type;
    f->announced = begin->count;
    f->counted = begin->counted;
    f->chooses_type = optimize && begin->type == MOX_MIXED;
    f->drops_noops = optimize || begin->counted || begin->num_dims > 1;
    f->leaves_out = false;
    f->bad_text = false;
}

static void priv_moxrw_close_survey_frame(const priv_moxrw_survey_frame_t *f, priv_moxrw_side_table_t *table) {
    if (f->entry == SIZE_MAX) return;
    priv_moxrw_plan_t plan;
    plan.writable = f->writable;
    plan.declared = f->chooses_type ? mox_common_element_type(f->types) : f->stored;
    plan.leaves_out = f->leaves_out;
    plan.bad_text = f->bad_text;
    // As read, a counted container that needs nothing its header does not
    // say gives its entry back, unless entries of its own containers follow.
    const bool as_read = f->counted && plan.writable == f->announced && plan.declared == f->stored &&
                         !plan.leaves_out && !plan.bad_text;
    if (table->sparse && as_read && f->entry + 1 == table->size) {
        table->size -= 2;
        return;
    }
    *priv_moxrw_entry_at(table, f->entry) = priv_moxrw_pack_plan(plan);
}

// The frames: the top level's, one per level the reader accepts, and the
// one past them that the reader opens empty when it halts as too deep.
enum : size_t { MOXRW_SURVEY_FRAMES = MOXR_MAX_DEPTH + 2 };

bool priv_moxrw_survey_value(moxr_context_t *ctx, uint8_t optimize, priv_moxrw_side_table_t *table) {
    priv_moxrw_survey_frame_t *frames =
        static_cast<priv_moxrw_survey_frame_t *>(std::malloc(MOXRW_SURVEY_FRAMES * sizeof *frames));
    if (!frames) return false;
    // frames[0] stands for the top level, which counts nothing.
    table->sparse = !optimize;
    moxr_event_t top = {};
    top.type = MOX_MIXED;
    priv_moxrw_open_survey_frame(&frames[0], &top, 0, table);
    size_t depth = 0;  // containers open
    size_t beyond = 0; // containers open past the frames: never for input the reader accepts
    priv_moxrw_text_t text;
    moxr_event_t event;
    while (moxr_next_event(ctx, &event)) {
        priv_moxrw_survey_frame_t *f = &frames[depth];
        switch (event.kind) {
        case MOXR_EVENT_SCALAR: priv_moxrw_survey_scalar(f, &event); break;
        case MOXR_EVENT_TEXT:
            if (priv_moxrw_take_piece(&text, &event)) priv_moxrw_survey_text(f, text);
            break;
        case MOXR_EVENT_KEY: break; // keys count for nothing here
        case MOXR_EVENT_NUMBERS:
        case MOXR_EVENT_EMPTIES: f->writable += event.count; break;
        case MOXR_EVENT_BEGIN_ARRAY:
        case MOXR_EVENT_BEGIN_OBJECT:
            f->writable++;
            if (f->chooses_type) f->types.add(event.kind == MOXR_EVENT_BEGIN_ARRAY ? MOX_ARRAY : MOX_OBJECT);
            if (beyond || depth + 1 >= MOXRW_SURVEY_FRAMES) {
                beyond++; // its entry, if it needs one, stays empty: the pass that writes takes it all the same
                if (priv_moxrw_needs_plan(&event, optimize)) priv_moxrw_take_entry(table);
            } else priv_moxrw_open_survey_frame(&frames[++depth], &event, optimize, table);
            break;
        case MOXR_EVENT_END:
            if (beyond) beyond--;
            else if (depth > 0) priv_moxrw_close_survey_frame(&frames[depth--], table);
            break;
        default: break;
        }
        // The value is over once nothing is open and no text goes on.
        if (depth == 0 && !beyond && !event.more && event.kind != MOXR_EVENT_KEY) break;
    }
    const bool whole = !table->out_of_memory && !text.out_of_memory;
    priv_moxrw_release_text(&text);
    std::free(frames);
    return whole;
}
