// The last value the module reported for each notifiable property of a device,
// and whether one arrived since the property was last subscribed: the first value
// after a subscription answers the notifications-start request instead of going
// out as a notification. Ids outside 1..24 are refused: nothing is stored for
// them and they never read as initialised.
#pragma once

#include <cstddef>

#include "prp/prp_types.h"
#include "sif/sif.h"

// One slot per property id 1 to 24, each of that property's value type.
struct prp_property_cache_storage_t {
    prp_property_display_area_t display_area;
    prp_property_power_save_active_t power_save_active;
    prp_property_remote_wake_active_t remote_wake_active;
    prp_property_device_paused_t device_paused;
    prp_property_exclusive_mode_t exclusive_mode;
    prp_property_calibration_id_t calibration_id;
    prp_property_calibration_active_t calibration_active;
    prp_property_device_name_t device_name;
    prp_property_advanced_gaze_output_frequency_t advanced_gaze_output_frequency;
    prp_property_lens_configuration_t lens_configuration;
    prp_property_user_presence_t user_presence;
    prp_property_hardware_configuration_t hardware_configuration;
    prp_property_face_id_state_t face_id_state;
    prp_property_face_id_parameters_t face_id_parameters;
    prp_property_track_box_combined_gaze_t track_box_combined_gaze;
    prp_property_enabled_eye_t enabled_eye;
    prp_field_of_use_t field_of_use;
    prp_property_display_id_t display_id;
    prp_property_calibration_stimulus_points_t calibration_stimulus_points;
    prp_property_presence_t presence;
    prp_property_faults_t faults;
    prp_property_warnings_t warnings;
    prp_property_lens_configuration_extended_t lens_configuration_extended;
    prp_property_ambient_light_level_t ambient_light_level;

    // Copy the id's value between its slot and a union; other ids do nothing.
    void set(prp_property_enum_t id, const prp_property_union_t& value);
    void get(prp_property_enum_t id, prp_property_union_t& value) const;
};

struct property_cache_t {
    sif_mutex* mutex;  // NULL: the cache works unlocked
    prp_property_cache_storage_t storage;
    bool initialized[PRP_PROPERTYCOUNT];
};

bool property_cache_create(sif_ctx* context, property_cache_t* cache);
void property_cache_destroy(property_cache_t* cache);
// Stores the value; true when it is the first since the property was (re)subscribed,
// and for ids the cache refuses (such a value is never sent).
bool property_cache_update(property_cache_t* cache, const prp_property_notification_t* notification);
// Fills the response's value when one is held; false leaves it untouched.
bool property_cache_get(property_cache_t* cache, prp_command_property_notifications_start_response_t* response);
void property_cache_remove(property_cache_t* cache, prp_property_enum_t property);
void property_cache_remove_all(property_cache_t* cache);
// The flag accessors the operations above use under the mutex.
bool property_cache_get_initialized(const property_cache_t* cache, prp_property_enum_t property);
void property_cache_set_initialized(property_cache_t* cache, prp_property_enum_t property, bool flag);
