// moxrw: writes a value tree back through a writer, as it was read or with
// container types optimised (tightest common element type, every non-empty
// container counted).
#include "mox_internal.h"

static const uint32_t intmask = 0x1f00;   // int8, uint8, int16, int32, int64
static const uint32_t stringmask = 0x60;  // char, string

// A value can be written when it has one of the 16 concrete types and, for a
// container, an element type from the list. Anything else (a marker byte that
// names no type, a hand-built record) writes nothing and is not counted, so
// a container's count always matches what is written.
static bool is_writable(const moxr_dynamic_t *value) {
    if (value->type == MOX_MIXED || !mox_type_is_valid(value->type)) return false;
    if (value->type == MOX_ARRAY) return mox_type_is_valid(value->array.type);
    if (value->type == MOX_OBJECT) return mox_type_is_valid(value->object.type);
    return true;
}

// Reads only the type fields: the slots of a block are aligned records.
static size_t count_writable(MOX_TYPE type, const void *values, size_t size) {
    size_t writable = 0;
    switch (type) {
    case MOX_MIXED: {
        const moxr_dynamic_t *records = static_cast<const moxr_dynamic_t *>(values);
        for (size_t i = 0; i < size; ++i) writable += is_writable(&records[i]);
        return writable;
    }
    case MOX_ARRAY: {
        const moxr_array_t *arrays = static_cast<const moxr_array_t *>(values);
        for (size_t i = 0; i < size; ++i) writable += mox_type_is_valid(arrays[i].type);
        return writable;
    }
    case MOX_OBJECT: {
        const moxr_object_t *objects = static_cast<const moxr_object_t *>(values);
        for (size_t i = 0; i < size; ++i) writable += mox_type_is_valid(objects[i].type);
        return writable;
    }
    default: return size; // scalars of a valid type are always writable
    }
}

// ------------------------------------------------------------- optimiser

// What the optimiser needs to know of an untyped container's elements,
// gathered in one pass: the types present, the smallest integer type of
// each integer, whether any text is other than a single character, and how
// many elements can be written.
struct element_survey_t {
    uint32_t type_mask;
    uint32_t integer_mask;  // smallest types of the integers
    bool negative_int8;     // an integer that needs int8, not uint8
    bool long_text;         // a text that does not fit a char
    size_t writable;
};

// An empty text counts as long: as a char it would come back as the
// character with code 0, which other readers see as a one-character string.
static void survey_element(element_survey_t *survey, const moxr_dynamic_t *value) {
    if (!is_writable(value)) return;
    survey->writable++;
    survey->type_mask |= 1u << value->type;
    if ((1u << value->type) & intmask) {
        MOX_TYPE smallest = moxw_min_integer_type(value->int_value);
        survey->integer_mask |= 1u << smallest;
        survey->negative_int8 |= smallest == MOX_INT8 && value->int_value < 0;
    } else if ((1u << value->type) & stringmask) {
        const char *text = value->text;
        survey->long_text |= text[0] == '\0' || text[1] != '\0';
    }
}

// The type mask of the elements, with what the integer and text choices need
// gathered in the same pass.
static element_survey_t compute_typemask(const moxr_dynamic_t *values, size_t count) {
    element_survey_t survey = {0, 0, false, false, 0};
    for (size_t i = 0; i < count; ++i) survey_element(&survey, &values[i]);
    return survey;
}

static MOX_TYPE typemask2type(uint32_t mask) {
    uint32_t type = 0;
    while (mask >>= 1) ++type;
    return static_cast<MOX_TYPE>(type);
}

// int8 cannot hold 200 and uint8 cannot hold -5: int16 holds both.
static MOX_TYPE compute_best_integer_type(const element_survey_t *survey) {
    MOX_TYPE widest = typemask2type(survey->integer_mask);
    if (widest == MOX_UINT8 && survey->negative_int8) return MOX_INT16;
    return widest;
}

// Chars only when every text is exactly one byte long.
static MOX_TYPE compute_best_string_type(const element_survey_t *survey) {
    return survey->long_text ? MOX_STRING : MOX_CHAR;
}

static MOX_TYPE optimize_type(const element_survey_t *survey) {
    uint32_t mask = survey->type_mask;
    if ((mask & ~intmask) == 0) return compute_best_integer_type(survey);
    if ((mask & ~stringmask) == 0) return compute_best_string_type(survey);
    if ((mask & (mask - 1)) == 0) return typemask2type(mask);
    return MOX_MIXED;
}

// The declared element type and the count of a container's header. A typed
// container keeps its type; an untyped one is surveyed when optimising.
struct container_header_t {
    MOX_TYPE declared;
    size_t count; // 0: no count
};

static container_header_t plan_header(MOX_TYPE stored, const void *values, size_t size, uint8_t was_sized,
                                      uint8_t optimize) {
    if (optimize && stored == MOX_MIXED) {
        element_survey_t survey = compute_typemask(static_cast<const moxr_dynamic_t *>(values), size);
        return {optimize_type(&survey), survey.writable};
    }
    bool counted = was_sized || optimize;
    return {stored, counted ? count_writable(stored, values, size) : 0};
}

// --------------------------------------------------------------- writing

static void write_value(moxw_context_t *ctx, const moxr_dynamic_t *value, MOX_TYPE type, uint8_t optimize);

// Writes every element of a container (and, for an object, its key first),
// giving each the declared type when the container declares one. Untyped
// slots already are value records and are written in place.
static void write_elements(moxw_context_t *ctx, MOX_TYPE stored, MOX_TYPE declared, const void *values,
                           const moxr_string_t *keys, size_t size, uint8_t optimize) {
    if (stored == MOX_MIXED) {
        const moxr_dynamic_t *records = static_cast<const moxr_dynamic_t *>(values);
        for (size_t i = 0; i < size; ++i) {
            if (!is_writable(&records[i])) continue;
            if (keys) moxw_write_key(ctx, keys[i]);
            write_value(ctx, &records[i], declared != MOX_MIXED ? declared : records[i].type, optimize);
        }
        return;
    }
    const uint8_t *slot = static_cast<const uint8_t *>(values);
    size_t step = MOXR_TYPE_localsize[stored];
    for (size_t i = 0; i < size; ++i, slot += step) {
        moxr_dynamic_t element = priv_moxr_pointer_to_dynamic(stored, slot);
        if (!is_writable(&element)) continue;
        if (keys) moxw_write_key(ctx, keys[i]);
        write_value(ctx, &element, declared != MOX_MIXED ? declared : element.type, optimize);
    }
}

// Arrays of fixed-size values and of texts go out in one typed buffer; chars
// do not, since the tree holds each char as a text.
static bool takes_whole_buffer(const moxr_array_t *array, uint8_t optimize) {
    if (!array->was_sized && !optimize) return false;
    if (array->num_dims > 1) return false;
    MOX_TYPE type = array->type;
    return type != MOX_MIXED && type != MOX_ARRAY && type != MOX_OBJECT && type != MOX_CHAR;
}

// Optimised, an empty container needs no type and no count: a type without
// a count is something other readers of the format refuse.
static void write_empty(moxw_context_t *ctx, bool is_object) {
    if (is_object) moxw_begin_object(ctx, MOX_MIXED, 0);
    else moxw_begin_array(ctx, MOX_MIXED, 0);
    moxw_end(ctx);
}

static void write_array(moxw_context_t *ctx, const moxr_array_t *array, uint8_t optimize) {
    if (optimize && array->size == 0) return write_empty(ctx, false);
    if (takes_whole_buffer(array, optimize)) {
        moxw_write_buffer(ctx, array->values, array->type, array->size);
        return;
    }
    container_header_t header = plan_header(array->type, array->values, array->size, array->was_sized, optimize);
    if (array->num_dims > 1) moxw_begin_ndarray(ctx, header.declared, array->dims, array->num_dims);
    else moxw_begin_array(ctx, header.declared, header.count);
    write_elements(ctx, array->type, header.declared, array->values, nullptr, array->size, optimize);
    moxw_end(ctx);
}

static void write_object(moxw_context_t *ctx, const moxr_object_t *object, uint8_t optimize) {
    if (optimize && object->size == 0) return write_empty(ctx, true);
    container_header_t header =
        plan_header(object->type, object->values, object->size, object->was_sized, optimize);
    moxw_begin_object(ctx, header.declared, header.count);
    write_elements(ctx, object->type, header.declared, object->values, object->keys, object->size, optimize);
    moxw_end(ctx);
}

// Writes a writable value as the given type, which is its own or the one
// its container declares (a wider integer, a char for a one-letter text).
static void write_value(moxw_context_t *ctx, const moxr_dynamic_t *value, MOX_TYPE type, uint8_t optimize) {
    switch (type) {
    case MOX_NULL: moxw_write_null(ctx); break;
    case MOX_NOOP: moxw_write_noop(ctx); break;
    case MOX_BOOL_TRUE: moxw_write_bool(ctx, 1); break;
    case MOX_BOOL_FALSE: moxw_write_bool(ctx, 0); break;
    case MOX_CHAR: moxw_write_char(ctx, value->text[0]); break;
    case MOX_STRING: moxw_write_string(ctx, value->text); break;
    case MOX_HIGH_PRECISION: moxw_write_high_precision(ctx, value->text); break;
    case MOX_INT8: moxw_write_int8(ctx, static_cast<int8_t>(value->int_value)); break;
    case MOX_UINT8: moxw_write_uint8(ctx, static_cast<uint8_t>(value->int_value)); break;
    case MOX_INT16: moxw_write_int16(ctx, static_cast<int16_t>(value->int_value)); break;
    case MOX_INT32: moxw_write_int32(ctx, static_cast<int32_t>(value->int_value)); break;
    case MOX_INT64: moxw_write_int64(ctx, value->int_value); break;
    case MOX_FLOAT32: moxw_write_float32(ctx, static_cast<float>(value->float_value)); break;
    case MOX_FLOAT64: moxw_write_float64(ctx, value->float_value); break;
    case MOX_ARRAY: write_array(ctx, &value->array, optimize); break;
    case MOX_OBJECT: write_object(ctx, &value->object, optimize); break;
    default: break;
    }
}

extern "C" void moxrw_write_dynamic(moxw_context_t *ctx, moxr_dynamic_t value, uint8_t optimize) {
    if (is_writable(&value)) write_value(ctx, &value, value.type, optimize);
}
