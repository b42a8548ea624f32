// The callbacks the service hands to the platform module's subscribe
// operations, with the device as user data: each turns one module record into
// a stream package, compound-stream package or property notification, queues
// it on the device's subscription ring and wakes the subscription sender. A
// property's first value after its subscription stays in the property cache,
// unsent, as the initial value of the notifications-start response.
#pragma once

#include "kavri/platmod.h"
#include "prp/prp_types.h"

struct device_t;

// Called by the service itself: the device-wide field of use.
void field_of_use_callback(device_t* device, prp_field_of_use_t field_of_use);

// Properties.
void display_area_changed_callback(const platmod_display_area_t* value, void* user_data);
void power_save_active_callback(platmod_bool_t value, void* user_data);
void device_paused_changed_callback(platmod_bool_t value, void* user_data);
void exclusive_mode_callback(platmod_bool_t value, void* user_data);
void calibration_id_callback(uint32_t value, void* user_data);
void calibration_active_callback(platmod_bool_t value, void* user_data);
void advanced_gaze_output_frequency_callback(uint32_t value, void* user_data);
void user_presence_callback(const platmod_stream_user_presence_t* value, void* user_data);
void face_id_state_callback(platmod_face_id_status_t status, const platmod_face_id_parameters_t* parameters,
                            void* user_data);
void face_id_parameters_callback(const platmod_face_id_parameters_t* value, void* user_data);
void track_box_combined_gaze_callback(const platmod_track_box_t* value, void* user_data);
void enabled_eye_callback(platmod_enabled_eye_t value, void* user_data);
void display_id_callback(const platmod_display_id_t* value, void* user_data);
void presence_callback(const platmod_presence_t* value, void* user_data);
void faults_callback(const platmod_faults_t* value, void* user_data);
void warnings_callback(const platmod_warnings_t* value, void* user_data);
void ambient_light_level_callback(const platmod_ambient_light_level_t* value, void* user_data);

// Streams.
void custom_callback(const platmod_stream_custom_t* record, void* user_data);
void head_pose_callback(const platmod_stream_head_pose_t* record, void* user_data);
void gaze_point_callback(const platmod_stream_gaze_point_t* record, void* user_data);
void gaze_origin_callback(const platmod_stream_gaze_origin_t* record, void* user_data);
void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t* record, void* user_data);
void advanced_gaze_callback(const platmod_stream_advanced_gaze_t* record, void* user_data);
void image_collection_callback(const platmod_stream_image_collection_t* record, void* user_data);
void low_frequency_head_position_callback(const platmod_stream_head_position_t* record, void* user_data);
void low_frequency_head_rotation_callback(const platmod_stream_head_rotation_t* record, void* user_data);
void multiple_faces_callback(const platmod_stream_multiple_faces_t* record, void* user_data);
void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t* record, void* user_data);
void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t* record, void* user_data);
void diagnostics_image_callback(const platmod_stream_diagnostics_image_t* record, void* user_data);
void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t* record, void* user_data);
void proximity_data_collection_callback(const platmod_stream_proximity_data_collection_t* record, void* user_data);
void wearable_entrance_pupil_position_callback(const platmod_stream_wearable_entrance_pupil_position_t* record,
                                               void* user_data);
void primary_camera_image_callback(const platmod_stream_primary_camera_image_t* record, void* user_data);
void responsive_gaze_point_callback(const platmod_stream_remote_gaze_point_responsive_combined_t* record,
                                    void* user_data);
void wearable_diagnostics_image_callback(const platmod_stream_wearable_diagnostics_image_t* record, void* user_data);
void wearable_image_callback(const platmod_stream_wearable_image_t* record, void* user_data);
void device_log_callback(const platmod_stream_device_log_group_t* record, void* user_data);
void absolute_eye_openness_callback(const platmod_stream_absolute_eye_openness_t* record, void* user_data);

// Compound streams.
void wearable_callback(const platmod_compound_stream_wearable_t* record, void* user_data);
void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t* record, void* user_data);
void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t* record, void* user_data);
void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t* record, void* user_data);

// The conversions of enumerated module values: `to[value]` for values below
// `count`, `otherwise` for the rest; `known` tells which.
struct value_map_t {
    const uint32_t* to;
    uint32_t count;
    uint32_t otherwise;
};
uint32_t map_value(const value_map_t& map, uint32_t value, bool* known = nullptr);

extern const value_map_t user_presence_status_map;     // 0, 1, 2 to 1, 2, 3; else 1
extern const value_map_t face_id_state_map;            // 0..4 to 1..5; else 0
extern const value_map_t enabled_eye_map;              // 0, 1 to 1, 2; else 0
extern const value_map_t presence_status_map;          // 0, 1, 2 kept; else 0
extern const value_map_t tracking_improvement_map;     // 0..4 to 1..5; else 0
extern const value_map_t diagnostics_image_type_map;   // 0, 1, 2 to 1, 2, 3; else 0
extern const value_map_t foveated_tracking_state_map;  // 0, 1, 2 kept; else not written
extern const value_map_t face_kind_map;                // 0, 1, 2 kept; else 0
