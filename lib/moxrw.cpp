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

static size_t count_writable(MOX_TYPE type, const void *values, size_t size) {
    if (type != MOX_MIXED && type != MOX_ARRAY && type != MOX_OBJECT) return size;
    const uint8_t *slot = static_cast<const uint8_t *>(values);
    size_t step = MOXR_TYPE_localsize[type], writable = 0;
    for (size_t i = 0; i < size; ++i, slot += step) {
        moxr_dynamic_t element = priv_moxr_pointer_to_dynamic(type, slot);
        writable += is_writable(&element);
    }
    return writable;
}

// ------------------------------------------------------------- optimiser

static uint32_t compute_typemask(const moxr_dynamic_t *values, size_t count) {
    uint32_t mask = 0;
    for (size_t i = 0; i < count; ++i)
        if (is_writable(&values[i])) mask |= 1u << values[i].type;
    return mask;
}

static MOX_TYPE typemask2type(uint32_t mask) {
    uint32_t type = 0;
    while (mask >>= 1) ++type;
    return static_cast<MOX_TYPE>(type);
}

static MOX_TYPE compute_best_integer_type(const moxr_dynamic_t *values, size_t count) {
    uint32_t mask = 0;
    bool negative_int8 = false;
    for (size_t i = 0; i < count; ++i) {
        if (!is_writable(&values[i])) continue;
        MOX_TYPE smallest = moxw_min_integer_type(values[i].int_value);
        mask |= 1u << smallest;
        negative_int8 |= smallest == MOX_INT8 && values[i].int_value < 0;
    }
    MOX_TYPE widest = typemask2type(mask);
    // int8 cannot hold 200 and uint8 cannot hold -5: int16 holds both.
    if (widest == MOX_UINT8 && negative_int8) return MOX_INT16;
    return widest;
}

// An empty text counts as long: as a char it would come back as the
// character with code 0, which other readers see as a one-character string.
static MOX_TYPE compute_best_string_type(const moxr_dynamic_t *values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!is_writable(&values[i])) continue;
        const char *text = values[i].text;
        if (text[0] == '\0' || text[1] != '\0') return MOX_STRING;
    }
    return MOX_CHAR;
}

static MOX_TYPE optimize_type(MOX_TYPE type, const void *values, size_t count) {
    if (type != MOX_MIXED) return type; // a typed container keeps its type
    const moxr_dynamic_t *records = static_cast<const moxr_dynamic_t *>(values);
    uint32_t mask = compute_typemask(records, count);
    if ((mask & ~intmask) == 0) return compute_best_integer_type(records, count);
    if ((mask & ~stringmask) == 0) return compute_best_string_type(records, count);
    if ((mask & (mask - 1)) == 0) return typemask2type(mask);
    return MOX_MIXED;
}

// --------------------------------------------------------------- writing

// Writes every element of a container (and, for an object, its key first),
// giving each the declared type when the container declares one.
static void write_elements(moxw_context_t *ctx, MOX_TYPE stored, MOX_TYPE declared, const void *values,
                           const moxr_string_t *keys, size_t size, uint8_t optimize) {
    const uint8_t *slot = static_cast<const uint8_t *>(values);
    size_t step = MOXR_TYPE_localsize[stored];
    for (size_t i = 0; i < size; ++i, slot += step) {
        moxr_dynamic_t element = priv_moxr_pointer_to_dynamic(stored, slot);
        if (!is_writable(&element)) continue;
        if (keys) moxw_write_key(ctx, keys[i]);
        if (declared != MOX_MIXED) element.type = declared;
        moxrw_write_dynamic(ctx, element, optimize);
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
    MOX_TYPE declared = optimize ? optimize_type(array->type, array->values, array->size) : array->type;
    if (array->num_dims > 1) {
        moxw_begin_ndarray(ctx, declared, array->dims, array->num_dims);
    } else {
        bool counted = array->was_sized || optimize;
        moxw_begin_array(ctx, declared, counted ? count_writable(array->type, array->values, array->size) : 0);
    }
    write_elements(ctx, array->type, declared, array->values, nullptr, array->size, optimize);
    moxw_end(ctx);
}

static void write_object(moxw_context_t *ctx, const moxr_object_t *object, uint8_t optimize) {
    if (optimize && object->size == 0) return write_empty(ctx, true);
    MOX_TYPE declared = optimize ? optimize_type(object->type, object->values, object->size) : object->type;
    bool counted = object->was_sized || optimize;
    moxw_begin_object(ctx, declared, counted ? count_writable(object->type, object->values, object->size) : 0);
    write_elements(ctx, object->type, declared, object->values, object->keys, object->size, optimize);
    moxw_end(ctx);
}

extern "C" void moxrw_write_dynamic(moxw_context_t *ctx, moxr_dynamic_t value, uint8_t optimize) {
    if (!is_writable(&value)) return;
    switch (value.type) {
    case MOX_NULL: moxw_write_null(ctx); break;
    case MOX_NOOP: moxw_write_noop(ctx); break;
    case MOX_BOOL_TRUE: moxw_write_bool(ctx, 1); break;
    case MOX_BOOL_FALSE: moxw_write_bool(ctx, 0); break;
    case MOX_CHAR: moxw_write_char(ctx, value.text[0]); break;
    case MOX_STRING: moxw_write_string(ctx, value.text); break;
    case MOX_HIGH_PRECISION: moxw_write_high_precision(ctx, value.text); break;
    case MOX_INT8: moxw_write_int8(ctx, static_cast<int8_t>(value.int_value)); break;
    case MOX_UINT8: moxw_write_uint8(ctx, static_cast<uint8_t>(value.int_value)); break;
    case MOX_INT16: moxw_write_int16(ctx, static_cast<int16_t>(value.int_value)); break;
    case MOX_INT32: moxw_write_int32(ctx, static_cast<int32_t>(value.int_value)); break;
    case MOX_INT64: moxw_write_int64(ctx, value.int_value); break;
    case MOX_FLOAT32: moxw_write_float32(ctx, static_cast<float>(value.float_value)); break;
    case MOX_FLOAT64: moxw_write_float64(ctx, value.float_value); break;
    case MOX_ARRAY: write_array(ctx, &value.array, optimize); break;
    case MOX_OBJECT: write_object(ctx, &value.object, optimize); break;
    default: break;
    }
}
