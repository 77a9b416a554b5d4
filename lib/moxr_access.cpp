// Element access on a value record: the size of a container, the i-th
// element of an array, a member by key or by position. Each checks the
// record's type first, so a record of another kind (an array handed to an
// object call) gives the null value instead of its payload read as the wrong
// member of the union.
#include "mox_internal.h"

// Slot `index` of a block of `size` slots of `type` as a record; false when
// the index is beyond the block or the block was lost to a failed allocation.
static bool priv_moxr_slot_record(MOX_TYPE type, const void *values, size_t size, size_t index,
                                  moxr_dynamic_t *record) {
    if (index >= size || !mox_type_is_valid(type)) return false;
    const size_t slot_size = MOXR_TYPE_localsize[type];
    if (slot_size == 0) { // null, no-op, true, false: no block, and nothing in a slot
        *record = priv_moxr_pointer_to_dynamic(type, values);
        return true;
    }
    if (!values) return false;
    *record = priv_moxr_pointer_to_dynamic(type, static_cast<const uint8_t *>(values) + index * slot_size);
    return true;
}

// The index entry of a member whose key `order` finds equal, by binary
// search of the object's shared key index; null when absent. order(stored)
// orders the key sought against a stored key as strcmp orders two C
// strings, which is the index's order.
template <typename Order>
static const priv_moxr_key_entry_t *priv_moxr_object_find_entry(const moxr_dynamic_t *object, Order order) {
    if (!object || object->type != MOX_OBJECT) return nullptr;
    const priv_moxr_key_entry_t *index = priv_moxr_object_key_index(&object->object);
    if (!index) return nullptr;
    size_t low = 0, high = object->object.size;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int sign = order(index[middle].key);
        if (sign == 0) return &index[middle];
        if (sign < 0) high = middle;
        else low = middle + 1;
    }
    return nullptr;
}

// The first bytes of a key sought and a stored key, in strcmp's order (as
// unsigned bytes): most probes of a search end on them, without a call.
static inline int priv_moxr_first_byte_order(unsigned char sought, const char *stored) {
    const unsigned char other = static_cast<unsigned char>(stored[0]);
    return sought == other ? 0 : sought < other ? -1 : 1;
}

// What a find gives: the member's value or the null value.
static inline bool priv_moxr_found(const moxr_dynamic_t *object, const priv_moxr_key_entry_t *entry, moxr_dynamic_t *value) {
    if (value) *value = entry ? priv_moxr_pointer_to_dynamic(object->object.type, entry->value) : priv_moxr_record_of(MOX_NULL);
    return entry != nullptr;
}

extern "C" size_t moxr_size(const moxr_dynamic_t *value) {
    if (!value) return 0;
    if (value->type == MOX_ARRAY) return value->array.size;
    if (value->type == MOX_OBJECT) return value->object.size;
    return 0;
}

extern "C" moxr_dynamic_t moxr_array_at(const moxr_dynamic_t *array, size_t index) {
    moxr_dynamic_t element;
    if (!array || array->type != MOX_ARRAY ||
        !priv_moxr_slot_record(array->array.type, array->array.values, array->array.size, index, &element))
        return priv_moxr_record_of(MOX_NULL);
    return element;
}

extern "C" bool moxr_object_find(const moxr_dynamic_t *object, const char *key, moxr_dynamic_t *value) {
    const priv_moxr_key_entry_t *entry = nullptr;
    if (key) {
        entry = priv_moxr_object_find_entry(object, [key](const char *stored) {
            const int sign = priv_moxr_first_byte_order(static_cast<unsigned char>(key[0]), stored);
            return sign != 0 || key[0] == '\0' ? sign : std::strcmp(key + 1, stored + 1);
        });
    }
    return priv_moxr_found(object, entry, value);
}

// A key is compared up to its first zero byte, as the index compares keys:
// equal over those bytes, the stored key must end there too.
extern "C" bool moxr_object_find_length(const moxr_dynamic_t *object, const char *key, size_t length,
                                        moxr_dynamic_t *value) {
    const priv_moxr_key_entry_t *entry = nullptr;
    if (key) {
        if (const void *zero = std::memchr(key, 0, length)) length = static_cast<size_t>(static_cast<const char *>(zero) - key);
        entry = priv_moxr_object_find_entry(object, [key, length](const char *stored) {
            int sign = priv_moxr_first_byte_order(length ? static_cast<unsigned char>(key[0]) : 0, stored);
            if (sign == 0 && length > 1) sign = std::strncmp(key + 1, stored + 1, length - 1);
            return sign != 0 || length == 0 ? sign : stored[length] == '\0' ? 0 : -1;
        });
    }
    return priv_moxr_found(object, entry, value);
}

extern "C" bool moxr_object_member_at(const moxr_dynamic_t *object, size_t index, const char **key,
                                      moxr_dynamic_t *value) {
    if (key) *key = nullptr;
    moxr_dynamic_t member;
    if (!object || object->type != MOX_OBJECT || !object->object.keys ||
        !priv_moxr_slot_record(object->object.type, object->object.values, object->object.size, index, &member)) {
        if (value) *value = priv_moxr_record_of(MOX_NULL);
        return false;
    }
    if (key) *key = object->object.keys[index];
    if (value) *value = member;
    return true;
}
