/*
 * Keeps property values by copying raw bytes between a union and a fixed struct, with a table of
 * offsets and sizes picking the member for each id. A flag per id says whether the stored bytes
 * count, and dropping a property clears just its flag. The public operations take the mutex around
 * flag and value together; the flag accessors and the storage's set and get take no lock
 * themselves.
 */
#include "pris/property_cache.h"

#include <cstring>

namespace {

struct slot_t {
    size_t offset;
    size_t size;
};

// Takes offset and size from the same member, so a row cannot mix two. Rows must follow the id
// order, since the id is the index.
#define SLOT(member)                                                   \
    slot_t {                                                           \
        offsetof(prp_property_cache_storage_t, member),                \
            sizeof(prp_property_cache_storage_t::member) \
    }

// Indexed by property id; every member of the union starts at its beginning.
const slot_t slots[PRP_PROPERTYCOUNT] = {
    {0, 0},
    SLOT(display_area),
    SLOT(power_save_active),
    SLOT(remote_wake_active),
    SLOT(device_paused),
    SLOT(exclusive_mode),
    SLOT(calibration_id),
    SLOT(calibration_active),
    SLOT(device_name),
    SLOT(advanced_gaze_output_frequency),
    SLOT(lens_configuration),
    SLOT(user_presence),
    SLOT(hardware_configuration),
    SLOT(face_id_state),
    SLOT(face_id_parameters),
    SLOT(track_box_combined_gaze),
    SLOT(enabled_eye),
    SLOT(field_of_use),
    SLOT(display_id),
    SLOT(calibration_stimulus_points),
    SLOT(presence),
    SLOT(faults),
    SLOT(warnings),
    SLOT(lens_configuration_extended),
    SLOT(ambient_light_level),
};

#undef SLOT

// Guards the index into slots and the flag array: id 0 has an empty row and PRP_PROPERTYCOUNT is
// one past the end.
bool cached(prp_property_enum_t id) { return id >= 1 && id < PRP_PROPERTYCOUNT; }

void lock(property_cache_t* cache) {
    if (cache->mutex != nullptr) sif_mutex_lock(cache->mutex);
}
void unlock(property_cache_t* cache) {
    if (cache->mutex != nullptr) sif_mutex_unlock(cache->mutex);
}

}  // namespace

void prp_property_cache_storage_t::set(prp_property_enum_t id, const prp_property_union_t& value) {
    if (!cached(id)) return;
    std::memcpy(reinterpret_cast<unsigned char*>(this) + slots[id].offset, &value, slots[id].size);
}

void prp_property_cache_storage_t::get(prp_property_enum_t id, prp_property_union_t& value) const {
    if (!cached(id)) return;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(this) + slots[id].offset, slots[id].size);
}

bool property_cache_create(sif_ctx* context, property_cache_t* cache) {
    if (cache == nullptr) return false;
    // Clears the flags and the mutex pointer, so a cache whose mutex cannot be created still
    // works, unlocked.
    std::memset(cache, 0, sizeof *cache);
    cache->mutex = context != nullptr ? sif_mutex_create(context) : nullptr;
    return cache->mutex != nullptr;
}

void property_cache_destroy(property_cache_t* cache) {
    if (cache == nullptr || cache->mutex == nullptr) return;
    sif_mutex_destroy(cache->mutex);
    cache->mutex = nullptr;
}

bool property_cache_get_initialized(const property_cache_t* cache, prp_property_enum_t property) {
    return cache != nullptr && cached(property) && cache->initialized[property];
}

void property_cache_set_initialized(property_cache_t* cache, prp_property_enum_t property, bool flag) {
    if (cache != nullptr && cached(property)) cache->initialized[property] = flag;
}

bool property_cache_update(property_cache_t* cache, const prp_property_notification_t* notification) {
    if (cache == nullptr || notification == nullptr) return true;
    const prp_property_enum_t id = notification->property;
    lock(cache);
    // Read before the flag is set and under the same lock, so of two racing first updates just one
    // gets true. After a removal the next update returns true, the one after it false.
    const bool first = !property_cache_get_initialized(cache, id);
    cache->storage.set(id, notification->value);
    property_cache_set_initialized(cache, id, true);
    unlock(cache);
    return first;
}

bool property_cache_get(property_cache_t* cache, prp_command_property_notifications_start_response_t* response) {
    if (cache == nullptr || response == nullptr) return false;
    lock(cache);
    const bool held = property_cache_get_initialized(cache, response->property);
    if (held) cache->storage.get(response->property, response->value);
    unlock(cache);
    return held;
}

void property_cache_remove(property_cache_t* cache, prp_property_enum_t property) {
    if (cache == nullptr) return;
    lock(cache);
    // The value's bytes stay in storage, but property_cache_get refuses them until the next
    // update.
    property_cache_set_initialized(cache, property, false);
    unlock(cache);
}

void property_cache_remove_all(property_cache_t* cache) {
    if (cache == nullptr) return;
    lock(cache);
    std::memset(cache->initialized, 0, sizeof cache->initialized);
    unlock(cache);
}
