// Services on a value tree once it is read: member lookup through a lazily
// built sorted key index kept with the object's keys, the flat index of an n-d position, and release.
#include "moxr_pool.h"

#include <atomic>
#include <cstdlib>

extern "C" size_t moxr_local_type_size(MOX_TYPE type) {
    return mox_type_is_valid(type) ? MOXR_TYPE_localsize[type] : 0;
}

/* ------------------------------------------------------------ lookup */

// Both arguments are addresses of key text pointers: the caller's key or an
// index entry, whose first field is its key.
static int _obj_key_cmp(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// The index lives in the slot the reader leaves after the last key, so every
// copy of the object finds the one index and the release frees it once.
// Before the first lookup the slot holds no index: nothing, or the pool of
// a pooled tree. Threads may make first lookups in one tree at once: each
// builds an index, one publishes it by compare-and-swap and the others free
// theirs; the slot is loaded with acquire, so a published index is whole.
static std::atomic_ref<moxr_string_t> priv_moxr_index_slot(const moxr_object_t *object) {
    return std::atomic_ref<moxr_string_t>(object->keys[object->size]);
}

static priv_moxr_key_entry_t *priv_moxr_index_in_slot(moxr_string_t slot) {
    return priv_moxr_unmark_pool(reinterpret_cast<uintptr_t>(slot)) ? nullptr
                                                                     : reinterpret_cast<priv_moxr_key_entry_t *>(slot);
}

static priv_moxr_key_entry_t *priv_moxr_load_index(const moxr_object_t *object) {
    return priv_moxr_index_in_slot(priv_moxr_index_slot(object).load(std::memory_order_acquire));
}

// Bytes ahead of an index: a pooled tree's index is linked into its pool.
static size_t priv_moxr_index_link_bytes(const moxr_pool_t *pool) {
    return pool ? sizeof(priv_moxr_pooled_index_t) : 0;
}

// A new index of the object's members sorted by key; null when out of memory.
static priv_moxr_key_entry_t *priv_moxr_object_build_sorted_keys(const moxr_object_t *object, const moxr_pool_t *pool) {
    const size_t link_bytes = priv_moxr_index_link_bytes(pool);
    uint8_t *block = static_cast<uint8_t *>(std::malloc(link_bytes + object->size * sizeof(priv_moxr_key_entry_t)));
    if (!block) return nullptr;
    priv_moxr_key_entry_t *index = reinterpret_cast<priv_moxr_key_entry_t *>(block + link_bytes);
    const size_t slot_size = moxr_local_type_size(object->type);
    for (size_t i = 0; i < object->size; ++i) {
        // A key lost to an allocation failure during the read sorts as empty.
        index[i].key = object->keys[i] ? object->keys[i] : "";
        index[i].value = static_cast<uint8_t *>(object->values) + i * slot_size;
    }
    std::qsort(index, object->size, sizeof *index, _obj_key_cmp);
    return index;
}

static void priv_moxr_free_unpublished_index(priv_moxr_key_entry_t *index, const moxr_pool_t *pool) {
    std::free(reinterpret_cast<uint8_t *>(index) - priv_moxr_index_link_bytes(pool));
}

// Lookups in other trees of the pool may push at the same time.
static void priv_moxr_pool_keep_index(moxr_pool_t *pool, priv_moxr_key_entry_t *index) {
    priv_moxr_pooled_index_t *link = reinterpret_cast<priv_moxr_pooled_index_t *>(index) - 1;
    std::atomic_ref<priv_moxr_pooled_index_t *> newest(pool->indexes);
    link->next = newest.load(std::memory_order_relaxed);
    while (!newest.compare_exchange_weak(link->next, link, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// An index that cannot be allocated makes the lookup miss; the next lookup
// tries again.
priv_moxr_key_entry_t *priv_moxr_object_key_index(const moxr_object_t *object) {
    if (object->size == 0 || !object->keys) return nullptr;
    if (!object->values && moxr_local_type_size(object->type) != 0) return nullptr;
    std::atomic_ref<moxr_string_t> slot = priv_moxr_index_slot(object);
    moxr_string_t seen = slot.load(std::memory_order_acquire);
    if (priv_moxr_key_entry_t *published = priv_moxr_index_in_slot(seen)) return published;
    moxr_pool_t *pool = priv_moxr_unmark_pool(reinterpret_cast<uintptr_t>(seen));
    priv_moxr_key_entry_t *index = priv_moxr_object_build_sorted_keys(object, pool);
    if (!index) return nullptr;
    if (!slot.compare_exchange_strong(seen, reinterpret_cast<moxr_string_t>(index), std::memory_order_release,
                                      std::memory_order_acquire)) {
        priv_moxr_free_unpublished_index(index, pool); // another lookup published first
        return priv_moxr_index_in_slot(seen);
    }
    if (pool) priv_moxr_pool_keep_index(pool, index);
    return index;
}

// Nothing is written into the record: threads sharing a tree copy and look
// up through the same records at once.
extern "C" moxr_dynamic_t moxr_object_lookup(moxr_object_t *object, const char *const *key) {
    if (!object || !key || !*key) return priv_moxr_record_of(MOX_NULL);
    priv_moxr_key_entry_t *index = priv_moxr_object_key_index(object);
    if (!index) return priv_moxr_record_of(MOX_NULL);
    const priv_moxr_key_entry_t *found = static_cast<const priv_moxr_key_entry_t *>(
        std::bsearch(key, index, object->size, sizeof *found, _obj_key_cmp));
    if (!found) return priv_moxr_record_of(MOX_NULL);
    return priv_moxr_pointer_to_dynamic(object->type, found->value);
}

/* ------------------------------------------------------------- texts */

extern "C" size_t moxr_text_length(const char *text) {
    return text ? moxr_text_length_of(text) : 0;
}

/* -------------------------------------------------------- n-d index */

// The first index varies fastest; the arithmetic wraps like the caller's.
// Without a dimension block the array has one dimension: the position is
// its first entry.
extern "C" size_t moxr_ndarray_index(const moxr_array_t *array, const size_t *position) {
    if (!array || !position || array->num_dims == 0) return 0;
    if (!array->dims) return position[0];
    size_t index = 0;
    size_t stride = 1;
    for (uint8_t i = 0; i < array->num_dims; ++i) {
        index += position[i] * stride;
        stride *= array->dims[i];
    }
    return index;
}

/* ----------------------------------------------------------- release */

// A block of nested slots that still own storage, left to walk.
struct priv_moxr_nested_t {
    MOX_TYPE type; // of the slots
    uint8_t *block; // null: nothing left to walk
    size_t count;
};

// Frees the texts of a block of keys or texts, then the block.
static void priv_moxr_free_texts(moxr_string_t *texts, size_t count) {
    if (!texts) return;
    for (size_t i = 0; i < count; ++i)
        if (texts[i]) std::free(priv_moxr_get_text_block(texts[i]));
    std::free(texts);
}

// The block of a container's slots: handed back to walk when its slots
// may hold containers, freed here (with its texts) otherwise.
static priv_moxr_nested_t priv_moxr_release_block(MOX_TYPE type, void *block, size_t count) {
    const bool may_nest = type == MOX_MIXED || type == MOX_ARRAY || type == MOX_OBJECT;
    if (block && count > 0 && may_nest) return {type, static_cast<uint8_t *>(block), count};
    if (type == MOX_CHAR || type == MOX_STRING || type == MOX_HIGH_PRECISION)
        priv_moxr_free_texts(static_cast<moxr_string_t *>(block), count);
    else std::free(block);
    return {type, nullptr, 0};
}

// Frees what one slot owns that holds no further slots (a text, an n-d
// array's dimensions, an object's keys and index) and hands back the block
// of slots still to walk.
static MOX_ALWAYS_INLINE priv_moxr_nested_t priv_moxr_release_slot(MOX_TYPE type, void *slot) {
    if (type == MOX_MIXED) {
        moxr_dynamic_t *value = static_cast<moxr_dynamic_t *>(slot);
        // A mixed value holds no nested mixed slot; every member of the
        // payload union starts at the same address.
        type = value->type == MOX_MIXED ? MOX_NULL : value->type;
        slot = &value->text;
    }
    switch (type) {
    case MOX_CHAR:
    case MOX_STRING:
    case MOX_HIGH_PRECISION: {
        moxr_string_t text = *static_cast<moxr_string_t *>(slot);
        if (text) std::free(priv_moxr_get_text_block(text));
        break;
    }
    case MOX_ARRAY: {
        moxr_array_t *array = static_cast<moxr_array_t *>(slot);
        std::free(array->dims);
        return priv_moxr_release_block(array->type, array->values, array->size);
    }
    case MOX_OBJECT: {
        moxr_object_t *object = static_cast<moxr_object_t *>(slot);
        if (object->keys) std::free(priv_moxr_load_index(object));
        priv_moxr_free_texts(object->keys, object->size);
        return priv_moxr_release_block(object->type, object->values, object->size);
    }
    default: break; // the value itself, or nothing
    }
    return {type, nullptr, 0};
}

// Where the release stands in one block of slots. The frame of the block
// that encloses it is kept in the slot that held this block's record: that
// record is read once, before the walk enters the block, and its slot is
// freed with the enclosing block, after this one. So the walk needs no
// memory of its own and no stack beyond its frame, at any depth.
struct priv_moxr_release_frame_t {
    uint8_t *block;
    size_t count;
    size_t next;      // the next slot to release
    MOX_TYPE type;    // of the slots
    void *enclosing;  // the slot keeping the enclosing frame; null for the root's block
};

// A frame goes only into slots of a container or of a value record.
static_assert(sizeof(priv_moxr_release_frame_t) <= sizeof(moxr_array_t), "a frame fits an array slot");
static_assert(sizeof(priv_moxr_release_frame_t) <= sizeof(moxr_object_t), "a frame fits an object slot");

// The root's record is the caller's: it is read, never written.
static void priv_moxr_release_tree(MOX_TYPE type, void *root) {
    const priv_moxr_nested_t first = priv_moxr_release_slot(type, root);
    if (!first.block) return;
    priv_moxr_release_frame_t frame = {first.block, first.count, 0, first.type, nullptr};
    for (;;) {
        if (frame.next == frame.count) {
            std::free(frame.block);
            if (!frame.enclosing) return;
            std::memcpy(&frame, frame.enclosing, sizeof frame);
            continue;
        }
        uint8_t *slot = frame.block + frame.next++ * MOXR_TYPE_localsize[frame.type];
        const priv_moxr_nested_t nested = priv_moxr_release_slot(frame.type, slot);
        if (!nested.block) continue;
        std::memcpy(slot, &frame, sizeof frame);
        frame = {nested.block, nested.count, 0, nested.type, slot};
    }
}

extern "C" void moxr_cleanup_dynamic(moxr_dynamic_t *value) {
    if (value) priv_moxr_release_tree(MOX_MIXED, value);
}

extern "C" void moxr_cleanup_array(moxr_array_t *array) {
    if (array) priv_moxr_release_tree(MOX_ARRAY, array);
}

extern "C" void moxr_cleanup_object(moxr_object_t *object) {
    if (object) priv_moxr_release_tree(MOX_OBJECT, object);
}

/* -------------------------------------------------------------- pools */

extern "C" moxr_pool_t *moxr_pool_create(void) {
    moxr_pool_t *pool = static_cast<moxr_pool_t *>(std::calloc(1, sizeof *pool));
    if (pool) pool->next_chunk = MOXR_POOL_FIRST_CHUNK;
    return pool;
}

static void priv_moxr_free_chunks(priv_moxr_chunk_t *chunk) {
    while (chunk) {
        priv_moxr_chunk_t *next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
}

// Reset and release come after the pool's lookups, never during them.
static void priv_moxr_free_indexes(moxr_pool_t *pool) {
    for (priv_moxr_pooled_index_t *link = pool->indexes; link;) {
        priv_moxr_pooled_index_t *next = link->next;
        std::free(link);
        link = next;
    }
    pool->indexes = nullptr;
}

// The shared chunks go to the spare list, oldest (smallest) first, ahead of
// those still spare: the next reads cut from them in the order this one did.
extern "C" void moxr_pool_reset(moxr_pool_t *pool) {
    if (!pool) return;
    priv_moxr_free_indexes(pool);
    for (priv_moxr_chunk_t *chunk = pool->chunks; chunk;) {
        priv_moxr_chunk_t *older = chunk->next;
        if (chunk->shared_bytes) {
            chunk->next = pool->spare;
            pool->spare = chunk;
        } else {
            std::free(chunk);
        }
        chunk = older;
    }
    pool->chunks = nullptr;
    pool->cursor = pool->end = pool->last = nullptr;
}

extern "C" void moxr_pool_release(moxr_pool_t *pool) {
    if (!pool) return;
    priv_moxr_free_indexes(pool);
    priv_moxr_free_chunks(pool->chunks);
    priv_moxr_free_chunks(pool->spare);
    std::free(pool);
}
