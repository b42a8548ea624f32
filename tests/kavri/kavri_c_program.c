/* A C program that uses the streaming client only through its public headers
 * and libkavri_research.so: a typed pointer to each exported function, and
 * calls of every family on a device of the simulated tracker whose URL the
 * test script gives it.
 *
 * usage: kavri_c_program URL EMBEDDED (EMBEDDED 1 when the library builds the
 * legacy path, 0 when it refuses legacy URLs). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavri/kavri.h"
#include "kavri/kavri_advanced.h"
#include "kavri/kavri_config.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_streams.h"
#include "kavri/kavri_types.h"
#include "kavri/kavri_wearable.h"

/* Each initializer is itself a check: C wants compatible pointer types here, so a changed
   parameter, const or return type in a public header draws a compiler diagnostic on the matching
   line, and a function the library does not export leaves an undefined symbol at link time. The
   calls further down go through these pointers, not the plain names. A new exported function needs
   three edits that belong together: a pointer here, an entry in every_function and the count of
   181 in main. */
static kavri_error_t (*const p_kavri_get_faults)(kavri_device_t* device, char* text) = kavri_get_faults;
/* The text getters take a bare char pointer and no size, so the callee cannot know how much room
   it has. The caller must bring a buffer of the size the headers define; device_families does so
   for the faults text with KAVRI_FAULTS_SIZE. */
static kavri_error_t (*const p_kavri_get_warnings)(kavri_device_t* device, char* text) = kavri_get_warnings;
static kavri_error_t (*const p_kavri_power_save_activate)(kavri_device_t* device) = kavri_power_save_activate;
static kavri_error_t (*const p_kavri_power_save_deactivate)(kavri_device_t* device) = kavri_power_save_deactivate;
static kavri_error_t (*const p_kavri_remote_wake_activate)(kavri_device_t* device) = kavri_remote_wake_activate;
static kavri_error_t (*const p_kavri_remote_wake_deactivate)(kavri_device_t* device) = kavri_remote_wake_deactivate;
static kavri_error_t (*const p_kavri_pause_device)(kavri_device_t* device) = kavri_pause_device;
static kavri_error_t (*const p_kavri_resume_device)(kavri_device_t* device) = kavri_resume_device;
static kavri_error_t (*const p_kavri_hardware_configuration_get)(kavri_device_t* device, kavri_hardware_configuration_t* configuration) = kavri_hardware_configuration_get;
static kavri_error_t (*const p_kavri_get_face_id_state)(kavri_device_t* device, kavri_face_id_state_t* state) = kavri_get_face_id_state;
static kavri_error_t (*const p_kavri_get_face_id_parameters)(kavri_device_t* device, uint32_t* parameters) = kavri_get_face_id_parameters;
static kavri_error_t (*const p_kavri_set_face_id_parameters)(kavri_device_t* device, const uint32_t* parameters) = kavri_set_face_id_parameters;
static kavri_error_t (*const p_kavri_get_combined_gaze_hid_track_box)(kavri_device_t* device, kavri_track_box_t* track_box) = kavri_get_combined_gaze_hid_track_box;
static kavri_error_t (*const p_kavri_get_field_of_use)(kavri_device_t* device, kavri_field_of_use_t* field_of_use) = kavri_get_field_of_use;
/* Request and result are both plain uint32_t pointers without a length. Only the const tells input
   from output, so keep it in the type: it is what lets the compiler object when a const request is
   passed in the result's place. */
static kavri_error_t (*const p_kavri_face_id_enroll)(kavri_device_t* device, const uint32_t* request, uint32_t* result) = kavri_face_id_enroll;
static kavri_error_t (*const p_kavri_face_id_enroll_clear)(kavri_device_t* device, const uint32_t* request) = kavri_face_id_enroll_clear;
/* The usual shape of a subscription: device, callback, then the user_data handed back to the
   callback. The matching unsubscribe takes the device alone, so a caller cannot say which callback
   it wants removed. */
static kavri_error_t (*const p_kavri_face_id_state_subscribe)(kavri_device_t* device, kavri_face_id_state_callback_t callback, void* user_data) = kavri_face_id_state_subscribe;
static kavri_error_t (*const p_kavri_face_id_state_unsubscribe)(kavri_device_t* device) = kavri_face_id_state_unsubscribe;
static kavri_error_t (*const p_kavri_face_id_parameters_subscribe)(kavri_device_t* device, kavri_face_id_parameters_callback_t callback, void* user_data) = kavri_face_id_parameters_subscribe;
static kavri_error_t (*const p_kavri_face_id_parameters_unsubscribe)(kavri_device_t* device) = kavri_face_id_parameters_unsubscribe;
static kavri_error_t (*const p_kavri_field_of_use_subscribe)(kavri_device_t* device, kavri_field_of_use_callback_t callback, void* user_data) = kavri_field_of_use_subscribe;
static kavri_error_t (*const p_kavri_field_of_use_unsubscribe)(kavri_device_t* device) = kavri_field_of_use_unsubscribe;
static kavri_error_t (*const p_kavri_presence_subscribe)(kavri_device_t* device, kavri_presence_callback_t callback, void* user_data) = kavri_presence_subscribe;
static kavri_error_t (*const p_kavri_presence_unsubscribe)(kavri_device_t* device) = kavri_presence_unsubscribe;
static kavri_error_t (*const p_kavri_faults_subscribe)(kavri_device_t* device, kavri_faults_callback_t callback, void* user_data) = kavri_faults_subscribe;
static kavri_error_t (*const p_kavri_faults_unsubscribe)(kavri_device_t* device) = kavri_faults_unsubscribe;
static kavri_error_t (*const p_kavri_warnings_subscribe)(kavri_device_t* device, kavri_warnings_callback_t callback, void* user_data) = kavri_warnings_subscribe;
static kavri_error_t (*const p_kavri_warnings_unsubscribe)(kavri_device_t* device) = kavri_warnings_unsubscribe;
static kavri_error_t (*const p_kavri_ambient_light_level_subscribe)(kavri_device_t* device, kavri_ambient_light_level_callback_t callback, void* user_data) = kavri_ambient_light_level_subscribe;
static kavri_error_t (*const p_kavri_ambient_light_level_unsubscribe)(kavri_device_t* device) = kavri_ambient_light_level_unsubscribe;
static kavri_error_t (*const p_kavri_enumerate_stream_types)(kavri_device_t* device, kavri_stream_type_callback_t callback, void* user_data) = kavri_enumerate_stream_types;
/* The stream id comes before the callback, because the columns belong to one stream type; the
   other enumerations on a device start with the callback right after the device. */
static kavri_error_t (*const p_kavri_enumerate_stream_type_columns)(kavri_device_t* device, kavri_stream_id_t stream, kavri_stream_type_column_callback_t callback, void* user_data) = kavri_enumerate_stream_type_columns;
static kavri_error_t (*const p_kavri_enumerate_extensions)(kavri_device_t* device, kavri_extension_callback_t callback, void* user_data) = kavri_enumerate_extensions;
static kavri_error_t (*const p_kavri_enumerate_enabled_extensions)(kavri_device_t* device, kavri_extension_callback_t callback, void* user_data) = kavri_enumerate_enabled_extensions;
static kavri_error_t (*const p_kavri_enable_extension)(kavri_device_t* device, int32_t extension_id) = kavri_enable_extension;
static kavri_error_t (*const p_kavri_image_subscribe)(kavri_device_t* device, kavri_image_callback_t callback, void* user_data) = kavri_image_subscribe;
static kavri_error_t (*const p_kavri_image_unsubscribe)(kavri_device_t* device) = kavri_image_unsubscribe;
static kavri_error_t (*const p_kavri_clean_ir_subscribe)(kavri_device_t* device, kavri_clean_ir_image_callback_t callback, void* user_data) = kavri_clean_ir_subscribe;
static kavri_error_t (*const p_kavri_clean_ir_unsubscribe)(kavri_device_t* device) = kavri_clean_ir_unsubscribe;
static kavri_error_t (*const p_kavri_diagnostics_dump_images)(kavri_device_t* device, int32_t first, int32_t second) = kavri_diagnostics_dump_images;
static kavri_error_t (*const p_kavri_diagnostics_get_data)(kavri_device_t* device, int32_t kind, kavri_data_callback_t callback, void* user_data) = kavri_diagnostics_get_data;
static kavri_error_t (*const p_kavri_gaze_raw_subscribe)(kavri_device_t* device, kavri_gaze_raw_callback_t callback, void* user_data) = kavri_gaze_raw_subscribe;
static kavri_error_t (*const p_kavri_gaze_raw_unsubscribe)(kavri_device_t* device) = kavri_gaze_raw_unsubscribe;
static kavri_error_t (*const p_kavri_get_display_info)(kavri_device_t* device, kavri_display_info_t* info) = kavri_get_display_info;
static kavri_error_t (*const p_kavri_get_gaze_hid_enabled)(kavri_device_t* device, kavri_gaze_hid_t* enabled) = kavri_get_gaze_hid_enabled;
static kavri_error_t (*const p_kavri_foveated_rendering_gaze_point_subscribe)(kavri_device_t* device, kavri_foveated_rendering_gaze_point_callback_t callback, void* user_data) = kavri_foveated_rendering_gaze_point_subscribe;
static kavri_error_t (*const p_kavri_foveated_rendering_gaze_point_unsubscribe)(kavri_device_t* device) = kavri_foveated_rendering_gaze_point_unsubscribe;
/* The output buffer stands before the key, the reverse of what a reader may expect. Both are char
   pointers, so with two writable buffers a swapped call would compile without a word; only a const
   key passed as the value draws a diagnostic. */
static kavri_error_t (*const p_kavri_get_configuration_key)(kavri_device_t* device, char* value, const char* key) = kavri_get_configuration_key;
static kavri_error_t (*const p_kavri_send_statistics)(kavri_device_t* device, const char* key, const char* value) = kavri_send_statistics;
static kavri_error_t (*const p_kavri_diagnostics_image_subscribe)(kavri_device_t* device, kavri_diagnostics_image_callback_t callback, void* user_data) = kavri_diagnostics_image_subscribe;
static kavri_error_t (*const p_kavri_diagnostics_image_unsubscribe)(kavri_device_t* device) = kavri_diagnostics_image_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_diagnostics_image_subscribe)(kavri_device_t* device, kavri_wearable_image_callback_t callback, void* user_data) = kavri_wearable_diagnostics_image_subscribe;
static kavri_error_t (*const p_kavri_wearable_diagnostics_image_unsubscribe)(kavri_device_t* device) = kavri_wearable_diagnostics_image_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_image_subscribe)(kavri_device_t* device, kavri_wearable_image_callback_t callback, void* user_data) = kavri_wearable_image_subscribe;
static kavri_error_t (*const p_kavri_wearable_image_unsubscribe)(kavri_device_t* device) = kavri_wearable_image_unsubscribe;
static kavri_error_t (*const p_kavri_device_log_subscribe)(kavri_device_t* device, kavri_device_log_callback_t callback, void* user_data) = kavri_device_log_subscribe;
static kavri_error_t (*const p_kavri_device_log_unsubscribe)(kavri_device_t* device) = kavri_device_log_unsubscribe;
static kavri_error_t (*const p_kavri_absolute_eye_openness_subscribe)(kavri_device_t* device, kavri_absolute_eye_openness_callback_t callback, void* user_data) = kavri_absolute_eye_openness_subscribe;
static kavri_error_t (*const p_kavri_absolute_eye_openness_unsubscribe)(kavri_device_t* device) = kavri_absolute_eye_openness_unsubscribe;
static kavri_error_t (*const p_kavri_image_collection_subscribe)(kavri_device_t* device, kavri_image_collection_callback_t callback, void* user_data) = kavri_image_collection_subscribe;
static kavri_error_t (*const p_kavri_image_collection_unsubscribe)(kavri_device_t* device) = kavri_image_collection_unsubscribe;
static kavri_error_t (*const p_kavri_proximity_data_collection_subscribe)(kavri_device_t* device, kavri_proximity_data_callback_t callback, void* user_data) = kavri_proximity_data_collection_subscribe;
static kavri_error_t (*const p_kavri_proximity_data_collection_unsubscribe)(kavri_device_t* device) = kavri_proximity_data_collection_unsubscribe;
static kavri_error_t (*const p_kavri_low_frequency_head_position_subscribe)(kavri_device_t* device, kavri_head_position_callback_t callback, void* user_data) = kavri_low_frequency_head_position_subscribe;
static kavri_error_t (*const p_kavri_low_frequency_head_position_unsubscribe)(kavri_device_t* device) = kavri_low_frequency_head_position_unsubscribe;
static kavri_error_t (*const p_kavri_low_frequency_head_rotation_subscribe)(kavri_device_t* device, kavri_head_rotation_callback_t callback, void* user_data) = kavri_low_frequency_head_rotation_subscribe;
static kavri_error_t (*const p_kavri_low_frequency_head_rotation_unsubscribe)(kavri_device_t* device) = kavri_low_frequency_head_rotation_unsubscribe;
static kavri_error_t (*const p_kavri_multiple_faces_subscribe)(kavri_device_t* device, kavri_multiple_faces_callback_t callback, void* user_data) = kavri_multiple_faces_subscribe;
static kavri_error_t (*const p_kavri_multiple_faces_unsubscribe)(kavri_device_t* device) = kavri_multiple_faces_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_limited_image_subscribe)(kavri_device_t* device, kavri_wearable_limited_image_callback_t callback, void* user_data) = kavri_wearable_limited_image_subscribe;
static kavri_error_t (*const p_kavri_wearable_limited_image_unsubscribe)(kavri_device_t* device) = kavri_wearable_limited_image_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_entrance_pupil_position_subscribe)(kavri_device_t* device, kavri_wearable_entrance_pupil_position_callback_t callback, void* user_data) = kavri_wearable_entrance_pupil_position_subscribe;
static kavri_error_t (*const p_kavri_wearable_entrance_pupil_position_unsubscribe)(kavri_device_t* device) = kavri_wearable_entrance_pupil_position_unsubscribe;
/* The one subscription with an extra argument, and it sits between the callback and user_data. The
   id is needed again to unsubscribe, where the other unsubscribe functions take only the device. */
static kavri_error_t (*const p_kavri_custom_stream_subscribe)(kavri_device_t* device, kavri_custom_stream_callback_t callback, uint32_t custom_stream_id, void* user_data) = kavri_custom_stream_subscribe;
static kavri_error_t (*const p_kavri_custom_stream_unsubscribe)(kavri_device_t* device, uint32_t custom_stream_id) = kavri_custom_stream_unsubscribe;
/* Input goes in as a pointer with its size, and the answer comes back through a callback rather
   than an output buffer, so the signature gives the caller no buffer to size for the reply. */
static kavri_error_t (*const p_kavri_send_custom_command)(kavri_device_t* device, uint32_t command_id, const void* data, size_t size, kavri_custom_command_callback_t callback, void* user_data) = kavri_send_custom_command;
static kavri_error_t (*const p_kavri_diagnostic_images_retrieve)(kavri_device_t* device, kavri_diagnostic_images_callback_t callback, void* user_data) = kavri_diagnostic_images_retrieve;
static kavri_error_t (*const p_kavri_logs_retrieve)(kavri_device_t* device, kavri_log_file_callback_t callback, void* user_data) = kavri_logs_retrieve;
static kavri_error_t (*const p_kavri_force_frame_sequence)(kavri_device_t* device, int32_t first, int32_t second) = kavri_force_frame_sequence;
static kavri_error_t (*const p_kavri_set_algo_box_mode)(kavri_device_t* device, int32_t mode) = kavri_set_algo_box_mode;
static kavri_error_t (*const p_kavri_internal_capability_supported)(kavri_device_t* device, kavri_internal_capability_t capability, kavri_supported_t* supported) = kavri_internal_capability_supported;
static kavri_error_t (*const p_kavri_internal_stream_supported)(kavri_device_t* device, kavri_internal_stream_t stream, kavri_supported_t* supported) = kavri_internal_stream_supported;
static kavri_error_t (*const p_kavri_get_device_info_internal)(kavri_device_t* device, kavri_device_info_internal_t* info) = kavri_get_device_info_internal;
static kavri_error_t (*const p_kavri_set_display_info)(kavri_device_t* device, const kavri_display_info_t* info) = kavri_set_display_info;
/* Takes the API context instead of a device, which is why main can call it before any device
   exists. */
static kavri_error_t (*const p_kavri_set_fw_upgrade_allowed)(kavri_api_t* api, int32_t allowed) = kavri_set_fw_upgrade_allowed;
static kavri_error_t (*const p_kavri_gaze_data_subscribe)(kavri_device_t* device, kavri_gaze_data_callback_t callback, void* user_data) = kavri_gaze_data_subscribe;
static kavri_error_t (*const p_kavri_gaze_data_unsubscribe)(kavri_device_t* device) = kavri_gaze_data_unsubscribe;
static kavri_error_t (*const p_kavri_timesync)(kavri_device_t* device, kavri_timesync_data_t* data) = kavri_timesync;
static kavri_error_t (*const p_kavri_digital_syncport_subscribe)(kavri_device_t* device, kavri_digital_syncport_callback_t callback, void* user_data) = kavri_digital_syncport_subscribe;
static kavri_error_t (*const p_kavri_digital_syncport_unsubscribe)(kavri_device_t* device) = kavri_digital_syncport_unsubscribe;
static kavri_error_t (*const p_kavri_enumerate_illumination_modes)(kavri_device_t* device, kavri_name_callback_t callback, void* user_data) = kavri_enumerate_illumination_modes;
static kavri_error_t (*const p_kavri_set_illumination_mode)(kavri_device_t* device, const char* mode) = kavri_set_illumination_mode;
static kavri_error_t (*const p_kavri_get_illumination_mode)(kavri_device_t* device, char* mode) = kavri_get_illumination_mode;
static kavri_error_t (*const p_kavri_enumerate_face_types)(kavri_device_t* device, kavri_name_callback_t callback, void* user_data) = kavri_enumerate_face_types;
static kavri_error_t (*const p_kavri_set_face_type)(kavri_device_t* device, const char* face_type) = kavri_set_face_type;
static kavri_error_t (*const p_kavri_get_face_type)(kavri_device_t* device, char* face_type) = kavri_get_face_type;
static kavri_error_t (*const p_kavri_get_enabled_eye)(kavri_device_t* device, kavri_enabled_eye_t* eye) = kavri_get_enabled_eye;
static kavri_error_t (*const p_kavri_set_enabled_eye)(kavri_device_t* device, kavri_enabled_eye_t eye) = kavri_set_enabled_eye;
static kavri_error_t (*const p_kavri_get_display_area)(kavri_device_t* device, kavri_display_area_t* display_area) = kavri_get_display_area;
static kavri_error_t (*const p_kavri_set_display_area)(kavri_device_t* device, const kavri_display_area_t* display_area) = kavri_set_display_area;
static kavri_error_t (*const p_kavri_get_device_name)(kavri_device_t* device, char* name) = kavri_get_device_name;
static kavri_error_t (*const p_kavri_set_device_name)(kavri_device_t* device, const char* name) = kavri_set_device_name;
static kavri_error_t (*const p_kavri_get_output_frequency)(kavri_device_t* device, float* frequency_hz) = kavri_get_output_frequency;
/* The frequency is passed by value as float. The exact type matters in C: a call made without this
   prototype would promote the argument to double, and the pointer type fixes the parameter as
   float for each call made through it. */
static kavri_error_t (*const p_kavri_set_output_frequency)(kavri_device_t* device, float frequency_hz) = kavri_set_output_frequency;
static kavri_error_t (*const p_kavri_enumerate_output_frequencies)(kavri_device_t* device, kavri_output_frequency_callback_t callback, void* user_data) = kavri_enumerate_output_frequencies;
static kavri_error_t (*const p_kavri_output_frequency_subscribe)(kavri_device_t* device, kavri_output_frequency_callback_t callback, void* user_data) = kavri_output_frequency_subscribe;
static kavri_error_t (*const p_kavri_output_frequency_unsubscribe)(kavri_device_t* device) = kavri_output_frequency_unsubscribe;
static kavri_error_t (*const p_kavri_get_display_id)(kavri_device_t* device, char* display_id) = kavri_get_display_id;
static kavri_error_t (*const p_kavri_set_display_id)(kavri_device_t* device, const char* display_id) = kavri_set_display_id;
static kavri_error_t (*const p_kavri_display_id_subscribe)(kavri_device_t* device, kavri_display_id_callback_t callback, void* user_data) = kavri_display_id_subscribe;
static kavri_error_t (*const p_kavri_display_id_unsubscribe)(kavri_device_t* device) = kavri_display_id_unsubscribe;
static kavri_error_t (*const p_kavri_calibration_stimulus_points_get)(kavri_device_t* device, kavri_calibration_stimulus_points_t* points) = kavri_calibration_stimulus_points_get;
static kavri_error_t (*const p_kavri_get_geometry_mounting)(kavri_device_t* device, kavri_geometry_mounting_t* geometry_mounting) = kavri_get_geometry_mounting;
/* Works on the API context and plain numbers, so the result needs no connected tracker. Width,
   height and horizontal offset are three floats in a row: the compiler cannot notice if a caller
   mixes up their order. */
static kavri_error_t (*const p_kavri_calculate_display_area_basic)(kavri_api_t* api, float width, float height, float horizontal_offset, const kavri_geometry_mounting_t* geometry_mounting, kavri_display_area_t* display_area) = kavri_calculate_display_area_basic;
static kavri_error_t (*const p_kavri_calibration_start)(kavri_device_t* device, kavri_enabled_eye_t eye) = kavri_calibration_start;
static kavri_error_t (*const p_kavri_calibration_stop)(kavri_device_t* device) = kavri_calibration_stop;
static kavri_error_t (*const p_kavri_calibration_collect_data_2d)(kavri_device_t* device, float x, float y) = kavri_calibration_collect_data_2d;
static kavri_error_t (*const p_kavri_calibration_collect_data_3d)(kavri_device_t* device, float x, float y, float z) = kavri_calibration_collect_data_3d;
/* The eye appears twice with different roles: by value it is the eye asked for, by pointer it is
   where the call reports the eyes it collected. The plain 2d variant has neither. */
static kavri_error_t (*const p_kavri_calibration_collect_data_per_eye_2d)(kavri_device_t* device, float x, float y, kavri_enabled_eye_t eye, kavri_enabled_eye_t* collected_eyes) = kavri_calibration_collect_data_per_eye_2d;
static kavri_error_t (*const p_kavri_calibration_discard_data_2d)(kavri_device_t* device, float x, float y) = kavri_calibration_discard_data_2d;
static kavri_error_t (*const p_kavri_calibration_discard_data_3d)(kavri_device_t* device, float x, float y, float z) = kavri_calibration_discard_data_3d;
static kavri_error_t (*const p_kavri_calibration_discard_data_per_eye_2d)(kavri_device_t* device, float x, float y, kavri_enabled_eye_t eye) = kavri_calibration_discard_data_per_eye_2d;
static kavri_error_t (*const p_kavri_calibration_clear)(kavri_device_t* device) = kavri_calibration_clear;
static kavri_error_t (*const p_kavri_calibration_compute_and_apply)(kavri_device_t* device) = kavri_calibration_compute_and_apply;
static kavri_error_t (*const p_kavri_calibration_compute_and_apply_per_eye)(kavri_device_t* device, kavri_enabled_eye_t* calibrated_eyes) = kavri_calibration_compute_and_apply_per_eye;
/* Hands the calibration out through a callback as a pointer and a size, the same pair that apply
   and parse take. device_families relies on this by passing what it retrieves straight on to
   parse. */
static kavri_error_t (*const p_kavri_calibration_retrieve)(kavri_device_t* device, kavri_calibration_data_callback_t callback, void* user_data) = kavri_calibration_retrieve;
static kavri_error_t (*const p_kavri_calibration_apply)(kavri_device_t* device, const void* data, size_t size) = kavri_calibration_apply;
/* Takes the API context, not a device, so a blob can be read with no tracker at all, as main does
   with one it builds by hand. Points are reported one at a time to the callback. */
static kavri_error_t (*const p_kavri_calibration_parse)(kavri_api_t* api, const void* data, size_t size, kavri_calibration_point_callback_t callback, void* user_data) = kavri_calibration_parse;
static kavri_error_t (*const p_kavri_gaze_point_subscribe)(kavri_device_t* device, kavri_gaze_point_callback_t callback, void* user_data) = kavri_gaze_point_subscribe;
static kavri_error_t (*const p_kavri_gaze_point_unsubscribe)(kavri_device_t* device) = kavri_gaze_point_unsubscribe;
static kavri_error_t (*const p_kavri_gaze_origin_subscribe)(kavri_device_t* device, kavri_gaze_origin_callback_t callback, void* user_data) = kavri_gaze_origin_subscribe;
static kavri_error_t (*const p_kavri_gaze_origin_unsubscribe)(kavri_device_t* device) = kavri_gaze_origin_unsubscribe;
static kavri_error_t (*const p_kavri_eye_position_normalized_subscribe)(kavri_device_t* device, kavri_eye_position_normalized_callback_t callback, void* user_data) = kavri_eye_position_normalized_subscribe;
static kavri_error_t (*const p_kavri_eye_position_normalized_unsubscribe)(kavri_device_t* device) = kavri_eye_position_normalized_unsubscribe;
static kavri_error_t (*const p_kavri_user_presence_subscribe)(kavri_device_t* device, kavri_user_presence_callback_t callback, void* user_data) = kavri_user_presence_subscribe;
static kavri_error_t (*const p_kavri_user_presence_unsubscribe)(kavri_device_t* device) = kavri_user_presence_unsubscribe;
static kavri_error_t (*const p_kavri_head_pose_subscribe)(kavri_device_t* device, kavri_head_pose_callback_t callback, void* user_data) = kavri_head_pose_subscribe;
static kavri_error_t (*const p_kavri_head_pose_unsubscribe)(kavri_device_t* device) = kavri_head_pose_unsubscribe;
static kavri_error_t (*const p_kavri_user_position_guide_subscribe)(kavri_device_t* device, kavri_user_position_guide_callback_t callback, void* user_data) = kavri_user_position_guide_subscribe;
static kavri_error_t (*const p_kavri_user_position_guide_unsubscribe)(kavri_device_t* device) = kavri_user_position_guide_unsubscribe;
static kavri_error_t (*const p_kavri_primary_camera_image_subscribe)(kavri_device_t* device, kavri_camera_image_callback_t callback, void* user_data) = kavri_primary_camera_image_subscribe;
static kavri_error_t (*const p_kavri_primary_camera_image_unsubscribe)(kavri_device_t* device) = kavri_primary_camera_image_unsubscribe;
static kavri_error_t (*const p_kavri_secondary_camera_image_subscribe)(kavri_device_t* device, kavri_camera_image_callback_t callback, void* user_data) = kavri_secondary_camera_image_subscribe;
static kavri_error_t (*const p_kavri_secondary_camera_image_unsubscribe)(kavri_device_t* device) = kavri_secondary_camera_image_unsubscribe;
static kavri_error_t (*const p_kavri_responsive_gaze_point_subscribe)(kavri_device_t* device, kavri_gaze_point_callback_t callback, void* user_data) = kavri_responsive_gaze_point_subscribe;
static kavri_error_t (*const p_kavri_responsive_gaze_point_unsubscribe)(kavri_device_t* device) = kavri_responsive_gaze_point_unsubscribe;
static kavri_error_t (*const p_kavri_notifications_subscribe)(kavri_device_t* device, kavri_notification_callback_t callback, void* user_data) = kavri_notifications_subscribe;
static kavri_error_t (*const p_kavri_notifications_unsubscribe)(kavri_device_t* device) = kavri_notifications_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_consumer_data_subscribe)(kavri_device_t* device, kavri_wearable_consumer_data_callback_t callback, void* user_data) = kavri_wearable_consumer_data_subscribe;
static kavri_error_t (*const p_kavri_wearable_consumer_data_unsubscribe)(kavri_device_t* device) = kavri_wearable_consumer_data_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_advanced_data_subscribe)(kavri_device_t* device, kavri_wearable_advanced_data_callback_t callback, void* user_data) = kavri_wearable_advanced_data_subscribe;
static kavri_error_t (*const p_kavri_wearable_advanced_data_unsubscribe)(kavri_device_t* device) = kavri_wearable_advanced_data_unsubscribe;
static kavri_error_t (*const p_kavri_wearable_foveated_gaze_subscribe)(kavri_device_t* device, kavri_wearable_foveated_gaze_callback_t callback, void* user_data) = kavri_wearable_foveated_gaze_subscribe;
static kavri_error_t (*const p_kavri_wearable_foveated_gaze_unsubscribe)(kavri_device_t* device) = kavri_wearable_foveated_gaze_unsubscribe;
static kavri_error_t (*const p_kavri_get_lens_configuration)(kavri_device_t* device, kavri_lens_configuration_t* configuration) = kavri_get_lens_configuration;
static kavri_error_t (*const p_kavri_set_lens_configuration)(kavri_device_t* device, const kavri_lens_configuration_t* configuration) = kavri_set_lens_configuration;
static kavri_error_t (*const p_kavri_lens_configuration_writable)(kavri_device_t* device, kavri_supported_t* writable) = kavri_lens_configuration_writable;
static kavri_error_t (*const p_kavri_get_lens_configuration_extended)(kavri_device_t* device, kavri_lens_configuration_extended_t* configuration) = kavri_get_lens_configuration_extended;
static kavri_error_t (*const p_kavri_set_lens_configuration_extended)(kavri_device_t* device, const kavri_lens_configuration_extended_t* configuration) = kavri_set_lens_configuration_extended;
static kavri_error_t (*const p_kavri_lens_configuration_extended_writable)(kavri_device_t* device, kavri_supported_t* writable) = kavri_lens_configuration_extended_writable;
/* The only pointer here whose function returns something other than kavri_error_t. It needs
   neither context nor device, so it can explain a failure of kavri_api_create as well. */
static const char* (*const p_kavri_error_message)(kavri_error_t error) = kavri_error_message;
static kavri_error_t (*const p_kavri_get_api_version)(kavri_version_t* version) = kavri_get_api_version;
/* The new context comes back through the first argument, whereas kavri_device_create returns its
   handle through the last. The allocator and the logger are pointers to const structures; main
   passes NULL for the first and a filled one for the second. */
static kavri_error_t (*const p_kavri_api_create)(kavri_api_t** api, const kavri_custom_alloc_t* allocator, const kavri_custom_log_t* logger) = kavri_api_create;
static kavri_error_t (*const p_kavri_api_destroy)(kavri_api_t* api) = kavri_api_destroy;
static kavri_error_t (*const p_kavri_enumerate_local_device_urls)(kavri_api_t* api, kavri_device_url_receiver_t receiver, void* user_data) = kavri_enumerate_local_device_urls;
/* Same as the plain enumeration with flags added at the end, after user_data, so the first three
   arguments keep their places. */
static kavri_error_t (*const p_kavri_enumerate_local_device_urls_ex)(kavri_api_t* api, kavri_device_url_receiver_t receiver, void* user_data, uint32_t flags) = kavri_enumerate_local_device_urls_ex;
static kavri_error_t (*const p_kavri_device_create)(kavri_api_t* api, const char* url, kavri_field_of_use_t field_of_use, kavri_device_t** device) = kavri_device_create;
static kavri_error_t (*const p_kavri_device_destroy)(kavri_device_t* device) = kavri_device_destroy;
static kavri_error_t (*const p_kavri_device_reconnect)(kavri_device_t* device) = kavri_device_reconnect;
/* Takes an array of devices with its length first. For a single device the address of the handle
   variable serves as an array of one, as in the gaze loop below. */
static kavri_error_t (*const p_kavri_wait_for_callbacks)(int device_count, kavri_device_t** devices) = kavri_wait_for_callbacks;
static kavri_error_t (*const p_kavri_device_process_callbacks)(kavri_device_t* device) = kavri_device_process_callbacks;
static kavri_error_t (*const p_kavri_device_clear_callback_buffers)(kavri_device_t* device) = kavri_device_clear_callback_buffers;
static kavri_error_t (*const p_kavri_update_timesync)(kavri_device_t* device) = kavri_update_timesync;
static kavri_error_t (*const p_kavri_system_clock)(kavri_api_t* api, int64_t* time_us) = kavri_system_clock;
static kavri_error_t (*const p_kavri_get_device_info)(kavri_device_t* device, kavri_device_info_t* info) = kavri_get_device_info;
static kavri_error_t (*const p_kavri_get_track_box)(kavri_device_t* device, kavri_track_box_t* track_box) = kavri_get_track_box;
/* The boolean state is written as an int32_t, not as a C or C++ bool, so the caller has to provide
   four bytes. The three state getters differ only in the type behind the last pointer. */
static kavri_error_t (*const p_kavri_get_state_bool)(kavri_device_t* device, kavri_state_t state, int32_t* value) = kavri_get_state_bool;
static kavri_error_t (*const p_kavri_get_state_uint32)(kavri_device_t* device, kavri_state_t state, uint32_t* value) = kavri_get_state_uint32;
static kavri_error_t (*const p_kavri_get_state_string)(kavri_device_t* device, kavri_state_t state, char* value) = kavri_get_state_string;
static kavri_error_t (*const p_kavri_capability_supported)(kavri_device_t* device, kavri_capability_t capability, kavri_supported_t* supported) = kavri_capability_supported;
static kavri_error_t (*const p_kavri_stream_supported)(kavri_device_t* device, kavri_stream_t stream, kavri_supported_t* supported) = kavri_stream_supported;

/* C lets a function pointer be converted to another function pointer type and compared, but
   calling it through the wrong type is undefined. This type therefore exists for storing and
   comparing only; real calls use the typed pointers above. */
typedef void (*kavri_any_function_t)(void);
/* Puts functions of different signatures in one array so that main can count them and test each
   for NULL. It also makes use of each pointer above, including those whose functions are not
   called in this program. The casts drop the signatures, so a wrong type is not noticed here: that
   check stays with the typed initializers. The entries follow the order of the pointers, which
   makes a forgotten one easier to find. */
static const kavri_any_function_t every_function[] = {
    (kavri_any_function_t)p_kavri_get_faults,
    (kavri_any_function_t)p_kavri_get_warnings,
    (kavri_any_function_t)p_kavri_power_save_activate,
    (kavri_any_function_t)p_kavri_power_save_deactivate,
    (kavri_any_function_t)p_kavri_remote_wake_activate,
    (kavri_any_function_t)p_kavri_remote_wake_deactivate,
    (kavri_any_function_t)p_kavri_pause_device,
    (kavri_any_function_t)p_kavri_resume_device,
    (kavri_any_function_t)p_kavri_hardware_configuration_get,
    (kavri_any_function_t)p_kavri_get_face_id_state,
    (kavri_any_function_t)p_kavri_get_face_id_parameters,
    (kavri_any_function_t)p_kavri_set_face_id_parameters,
    (kavri_any_function_t)p_kavri_get_combined_gaze_hid_track_box,
    (kavri_any_function_t)p_kavri_get_field_of_use,
    (kavri_any_function_t)p_kavri_face_id_enroll,
    (kavri_any_function_t)p_kavri_face_id_enroll_clear,
    (kavri_any_function_t)p_kavri_face_id_state_subscribe,
    (kavri_any_function_t)p_kavri_face_id_state_unsubscribe,
    (kavri_any_function_t)p_kavri_face_id_parameters_subscribe,
    (kavri_any_function_t)p_kavri_face_id_parameters_unsubscribe,
    (kavri_any_function_t)p_kavri_field_of_use_subscribe,
    (kavri_any_function_t)p_kavri_field_of_use_unsubscribe,
    (kavri_any_function_t)p_kavri_presence_subscribe,
    (kavri_any_function_t)p_kavri_presence_unsubscribe,
    (kavri_any_function_t)p_kavri_faults_subscribe,
    (kavri_any_function_t)p_kavri_faults_unsubscribe,
    (kavri_any_function_t)p_kavri_warnings_subscribe,
    (kavri_any_function_t)p_kavri_warnings_unsubscribe,
    (kavri_any_function_t)p_kavri_ambient_light_level_subscribe,
    (kavri_any_function_t)p_kavri_ambient_light_level_unsubscribe,
    (kavri_any_function_t)p_kavri_enumerate_stream_types,
    (kavri_any_function_t)p_kavri_enumerate_stream_type_columns,
    (kavri_any_function_t)p_kavri_enumerate_extensions,
    (kavri_any_function_t)p_kavri_enumerate_enabled_extensions,
    (kavri_any_function_t)p_kavri_enable_extension,
    (kavri_any_function_t)p_kavri_image_subscribe,
    (kavri_any_function_t)p_kavri_image_unsubscribe,
    (kavri_any_function_t)p_kavri_clean_ir_subscribe,
    (kavri_any_function_t)p_kavri_clean_ir_unsubscribe,
    (kavri_any_function_t)p_kavri_diagnostics_dump_images,
    (kavri_any_function_t)p_kavri_diagnostics_get_data,
    (kavri_any_function_t)p_kavri_gaze_raw_subscribe,
    (kavri_any_function_t)p_kavri_gaze_raw_unsubscribe,
    (kavri_any_function_t)p_kavri_get_display_info,
    (kavri_any_function_t)p_kavri_get_gaze_hid_enabled,
    (kavri_any_function_t)p_kavri_foveated_rendering_gaze_point_subscribe,
    (kavri_any_function_t)p_kavri_foveated_rendering_gaze_point_unsubscribe,
    (kavri_any_function_t)p_kavri_get_configuration_key,
    (kavri_any_function_t)p_kavri_send_statistics,
    (kavri_any_function_t)p_kavri_diagnostics_image_subscribe,
    (kavri_any_function_t)p_kavri_diagnostics_image_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_diagnostics_image_subscribe,
    (kavri_any_function_t)p_kavri_wearable_diagnostics_image_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_image_subscribe,
    (kavri_any_function_t)p_kavri_wearable_image_unsubscribe,
    (kavri_any_function_t)p_kavri_device_log_subscribe,
    (kavri_any_function_t)p_kavri_device_log_unsubscribe,
    (kavri_any_function_t)p_kavri_absolute_eye_openness_subscribe,
    (kavri_any_function_t)p_kavri_absolute_eye_openness_unsubscribe,
    (kavri_any_function_t)p_kavri_image_collection_subscribe,
    (kavri_any_function_t)p_kavri_image_collection_unsubscribe,
    (kavri_any_function_t)p_kavri_proximity_data_collection_subscribe,
    (kavri_any_function_t)p_kavri_proximity_data_collection_unsubscribe,
    (kavri_any_function_t)p_kavri_low_frequency_head_position_subscribe,
    (kavri_any_function_t)p_kavri_low_frequency_head_position_unsubscribe,
    (kavri_any_function_t)p_kavri_low_frequency_head_rotation_subscribe,
    (kavri_any_function_t)p_kavri_low_frequency_head_rotation_unsubscribe,
    (kavri_any_function_t)p_kavri_multiple_faces_subscribe,
    (kavri_any_function_t)p_kavri_multiple_faces_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_limited_image_subscribe,
    (kavri_any_function_t)p_kavri_wearable_limited_image_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_entrance_pupil_position_subscribe,
    (kavri_any_function_t)p_kavri_wearable_entrance_pupil_position_unsubscribe,
    (kavri_any_function_t)p_kavri_custom_stream_subscribe,
    (kavri_any_function_t)p_kavri_custom_stream_unsubscribe,
    (kavri_any_function_t)p_kavri_send_custom_command,
    (kavri_any_function_t)p_kavri_diagnostic_images_retrieve,
    (kavri_any_function_t)p_kavri_logs_retrieve,
    (kavri_any_function_t)p_kavri_force_frame_sequence,
    (kavri_any_function_t)p_kavri_set_algo_box_mode,
    (kavri_any_function_t)p_kavri_internal_capability_supported,
    (kavri_any_function_t)p_kavri_internal_stream_supported,
    (kavri_any_function_t)p_kavri_get_device_info_internal,
    (kavri_any_function_t)p_kavri_set_display_info,
    (kavri_any_function_t)p_kavri_set_fw_upgrade_allowed,
    (kavri_any_function_t)p_kavri_gaze_data_subscribe,
    (kavri_any_function_t)p_kavri_gaze_data_unsubscribe,
    (kavri_any_function_t)p_kavri_timesync,
    (kavri_any_function_t)p_kavri_digital_syncport_subscribe,
    (kavri_any_function_t)p_kavri_digital_syncport_unsubscribe,
    (kavri_any_function_t)p_kavri_enumerate_illumination_modes,
    (kavri_any_function_t)p_kavri_set_illumination_mode,
    (kavri_any_function_t)p_kavri_get_illumination_mode,
    (kavri_any_function_t)p_kavri_enumerate_face_types,
    (kavri_any_function_t)p_kavri_set_face_type,
    (kavri_any_function_t)p_kavri_get_face_type,
    (kavri_any_function_t)p_kavri_get_enabled_eye,
    (kavri_any_function_t)p_kavri_set_enabled_eye,
    (kavri_any_function_t)p_kavri_get_display_area,
    (kavri_any_function_t)p_kavri_set_display_area,
    (kavri_any_function_t)p_kavri_get_device_name,
    (kavri_any_function_t)p_kavri_set_device_name,
    (kavri_any_function_t)p_kavri_get_output_frequency,
    (kavri_any_function_t)p_kavri_set_output_frequency,
    (kavri_any_function_t)p_kavri_enumerate_output_frequencies,
    (kavri_any_function_t)p_kavri_output_frequency_subscribe,
    (kavri_any_function_t)p_kavri_output_frequency_unsubscribe,
    (kavri_any_function_t)p_kavri_get_display_id,
    (kavri_any_function_t)p_kavri_set_display_id,
    (kavri_any_function_t)p_kavri_display_id_subscribe,
    (kavri_any_function_t)p_kavri_display_id_unsubscribe,
    (kavri_any_function_t)p_kavri_calibration_stimulus_points_get,
    (kavri_any_function_t)p_kavri_get_geometry_mounting,
    (kavri_any_function_t)p_kavri_calculate_display_area_basic,
    (kavri_any_function_t)p_kavri_calibration_start,
    (kavri_any_function_t)p_kavri_calibration_stop,
    (kavri_any_function_t)p_kavri_calibration_collect_data_2d,
    (kavri_any_function_t)p_kavri_calibration_collect_data_3d,
    (kavri_any_function_t)p_kavri_calibration_collect_data_per_eye_2d,
    (kavri_any_function_t)p_kavri_calibration_discard_data_2d,
    (kavri_any_function_t)p_kavri_calibration_discard_data_3d,
    (kavri_any_function_t)p_kavri_calibration_discard_data_per_eye_2d,
    (kavri_any_function_t)p_kavri_calibration_clear,
    (kavri_any_function_t)p_kavri_calibration_compute_and_apply,
    (kavri_any_function_t)p_kavri_calibration_compute_and_apply_per_eye,
    (kavri_any_function_t)p_kavri_calibration_retrieve,
    (kavri_any_function_t)p_kavri_calibration_apply,
    (kavri_any_function_t)p_kavri_calibration_parse,
    (kavri_any_function_t)p_kavri_gaze_point_subscribe,
    (kavri_any_function_t)p_kavri_gaze_point_unsubscribe,
    (kavri_any_function_t)p_kavri_gaze_origin_subscribe,
    (kavri_any_function_t)p_kavri_gaze_origin_unsubscribe,
    (kavri_any_function_t)p_kavri_eye_position_normalized_subscribe,
    (kavri_any_function_t)p_kavri_eye_position_normalized_unsubscribe,
    (kavri_any_function_t)p_kavri_user_presence_subscribe,
    (kavri_any_function_t)p_kavri_user_presence_unsubscribe,
    (kavri_any_function_t)p_kavri_head_pose_subscribe,
    (kavri_any_function_t)p_kavri_head_pose_unsubscribe,
    (kavri_any_function_t)p_kavri_user_position_guide_subscribe,
    (kavri_any_function_t)p_kavri_user_position_guide_unsubscribe,
    (kavri_any_function_t)p_kavri_primary_camera_image_subscribe,
    (kavri_any_function_t)p_kavri_primary_camera_image_unsubscribe,
    (kavri_any_function_t)p_kavri_secondary_camera_image_subscribe,
    (kavri_any_function_t)p_kavri_secondary_camera_image_unsubscribe,
    (kavri_any_function_t)p_kavri_responsive_gaze_point_subscribe,
    (kavri_any_function_t)p_kavri_responsive_gaze_point_unsubscribe,
    (kavri_any_function_t)p_kavri_notifications_subscribe,
    (kavri_any_function_t)p_kavri_notifications_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_consumer_data_subscribe,
    (kavri_any_function_t)p_kavri_wearable_consumer_data_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_advanced_data_subscribe,
    (kavri_any_function_t)p_kavri_wearable_advanced_data_unsubscribe,
    (kavri_any_function_t)p_kavri_wearable_foveated_gaze_subscribe,
    (kavri_any_function_t)p_kavri_wearable_foveated_gaze_unsubscribe,
    (kavri_any_function_t)p_kavri_get_lens_configuration,
    (kavri_any_function_t)p_kavri_set_lens_configuration,
    (kavri_any_function_t)p_kavri_lens_configuration_writable,
    (kavri_any_function_t)p_kavri_get_lens_configuration_extended,
    (kavri_any_function_t)p_kavri_set_lens_configuration_extended,
    (kavri_any_function_t)p_kavri_lens_configuration_extended_writable,
    (kavri_any_function_t)p_kavri_error_message,
    (kavri_any_function_t)p_kavri_get_api_version,
    (kavri_any_function_t)p_kavri_api_create,
    (kavri_any_function_t)p_kavri_api_destroy,
    (kavri_any_function_t)p_kavri_enumerate_local_device_urls,
    (kavri_any_function_t)p_kavri_enumerate_local_device_urls_ex,
    (kavri_any_function_t)p_kavri_device_create,
    (kavri_any_function_t)p_kavri_device_destroy,
    (kavri_any_function_t)p_kavri_device_reconnect,
    (kavri_any_function_t)p_kavri_wait_for_callbacks,
    (kavri_any_function_t)p_kavri_device_process_callbacks,
    (kavri_any_function_t)p_kavri_device_clear_callback_buffers,
    (kavri_any_function_t)p_kavri_update_timesync,
    (kavri_any_function_t)p_kavri_system_clock,
    (kavri_any_function_t)p_kavri_get_device_info,
    (kavri_any_function_t)p_kavri_get_track_box,
    (kavri_any_function_t)p_kavri_get_state_bool,
    (kavri_any_function_t)p_kavri_get_state_uint32,
    (kavri_any_function_t)p_kavri_get_state_string,
    (kavri_any_function_t)p_kavri_capability_supported,
    (kavri_any_function_t)p_kavri_stream_supported
};

/* Number of failed checks so far. It is only ever raised, and main turns it into the exit status,
   so one run reports as many problems as it can reach instead of ending at the first. */
static int failures = 0;

/* Records a failure and returns, without stopping the program. Code that depends on a checked
   result must therefore test it again itself, as main does before it uses the device. The line is
   a parameter because __LINE__ written in this function would name this function and not the
   failing check. */
static void expect(int condition, const char* what, int line) {
    if (!condition) {
        fprintf(stderr, "kavri_c_program(%d): %s\n", line, what);
        ++failures;
    }
}
/* The condition appears twice but is evaluated once, since # only turns its spelling into text.
   That makes it fine to wrap calls with side effects, such as subscribe or destroy, in EXPECT. The
   message shows the source text, for example "gaze_samples > 0", and not the values involved. */
#define EXPECT(condition) expect((condition), #condition, __LINE__)

/* Installed as the library's logger in main. Errors are printed to help explain a failed check,
   but they do not raise the failure count: a logged error alone leaves the exit status at 0. Other
   levels are dropped to keep the output short. */
static void on_log(void* user_data, kavri_log_level_t level, const char* text) {
    (void)user_data;
    if (level == KAVRI_LOG_LEVEL_ERROR) fprintf(stderr, "log: %s\n", text);
}

/* What the URL search needs, passed through user_data so that on_url can work without globals. */
struct urls_t {
    /* Borrowed from argv, not copied; argv lives as long as the program, so it outlasts the
       enumeration. */
    const char* wanted;
    /* Must be set to 0 before the search. on_url only ever sets it to 1, so a later URL that does
       not match cannot undo an earlier hit, and a URL reported twice does no harm. */
    int found;
};

/* Compares the whole string: a URL that merely begins with the wanted one, or differs in case, is
   not a match. It does not end the enumeration on a hit, as it has no result to return. */
static void on_url(const char* url, void* user_data) {
    struct urls_t* urls = (struct urls_t*)user_data;
    if (strcmp(url, urls->wanted) == 0) urls->found = 1;
}

/* Counts callbacks, not distinct points. It is a global because the subscription passes NULL as
   user_data, and the polling loop in device_families reads it to learn when it may stop. */
static int gaze_samples = 0;
/* The point's validity and coordinates are ignored: what is tested is that data travels from the
   tracker to the callback, not what the data says. */
static void on_gaze(const kavri_gaze_point_t* point, void* user_data) {
    (void)point;
    (void)user_data;
    ++gaze_samples;
}

/* Used by two checks in turn. Main parses a handmade blob first and expects 1, then
   device_families sets the counter back to 0 before it retrieves a blob from the tracker. */
static int points_parsed = 0;
/* Shared by both parse calls. A point is counted only if its left eye is valid and used; a point
   with another left status is passed over, and the right eye's status is not looked at. */
static void on_point(const kavri_calibration_point_t* point, void* user_data) {
    (void)user_data;
    if (point->left_status == KAVRI_CALIBRATION_EYE_VALIDITY_VALID_AND_USED) ++points_parsed;
}

/* Lets on_blob reach the context, since the retrieve call passes NULL as user_data. Main sets it
   right after creating the context, which has to happen before device_families runs. */
static kavri_api_t* program_api = NULL;
/* Runs inside kavri_calibration_retrieve and starts a second callback from within the first:
   retrieve calls on_blob, on_blob calls parse, parse calls on_point, and on_point raises
   points_parsed. The blob is used up before on_blob returns, so no copy of the data has to be
   kept. */
static void on_blob(const void* data, size_t size, void* user_data) {
    (void)user_data;
    /* The parser touches no device: it may run inside the retrieve callback. */
    EXPECT(p_kavri_calibration_parse(program_api, data, size, on_point, NULL) == KAVRI_ERROR_NO_ERROR);
}

static int names_seen = 0;
/* Reads the first character only, to leave empty names out of the count, so the name must not be
   null. */
static void on_name(const char* name, void* user_data) {
    (void)user_data;
    if (name[0] != '\0') ++names_seen;
}

/* Starts at 0 and is checked once, after the enumeration in device_families. The NULL device call
   in main is expected to be refused with an error and has no check of this counter. */
static int stream_types_seen = 0;
/* One call stands for one stream type. The type's contents are not examined, only that at least
   one is reported. */
static void on_stream_type(const kavri_stream_type_t* type, void* user_data) {
    (void)type;
    (void)user_data;
    ++stream_types_seen;
}

/* The values are thrown away: the frequency enumeration is judged by its return code alone,
   because a legacy tracker may have none to report. */
static void on_frequency(float frequency, void* user_data) {
    (void)frequency;
    (void)user_data;
}

/* A result a call may give on a legacy tracker that lacks the feature. */
static int answered(kavri_error_t error) {
    /* Three results count as wrong: the arguments were refused, the call was said to come from
       inside a callback, or the library failed internally. Anything else passes, from
       KAVRI_ERROR_NO_ERROR to KAVRI_ERROR_NOT_SUPPORTED. A passing check with answered therefore
       shows that the call was handled, not that the feature works. Where the simulated tracker
       must really deliver, the code compares with KAVRI_ERROR_NO_ERROR instead. */
    return error != KAVRI_ERROR_INVALID_PARAMETER && error != KAVRI_ERROR_CALLBACK_IN_PROGRESS &&
           error != KAVRI_ERROR_INTERNAL;
}

/* Walks one connected device through each family of calls. The device must be valid, which main
   makes sure of, and it stays the caller's to destroy. The gaze subscription and the calibration
   session opened here are closed again before the function moves on, so later steps and the
   destroy do not meet them half open. Since a failed check does not return, later families are
   exercised even when an early one fails. */
static void device_families(kavri_device_t* device) {
    kavri_device_info_t info;
    /* Begins as not supported so that the check after kavri_stream_supported means something: a
       call that reported success without writing the answer would be caught. */
    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
    /* Sized by the header's constant because kavri_get_faults is given no length and must find
       enough room. */
    char text[KAVRI_FAULTS_SIZE];
    kavri_display_area_t area;
    kavri_timesync_data_t timesync;
    kavri_geometry_mounting_t mounting;
    int rounds;

    /* core */
    EXPECT(p_kavri_get_device_info(device, &info) == KAVRI_ERROR_NO_ERROR);
    /* A non-zero first character is enough to show that the serial number is not an empty string;
       its value depends on the tracker and is not compared. */
    EXPECT(info.serial_number[0] != '\0');
    /* Two separate facts are checked: that the question was answered, and that the answer is yes.
       The second is what allows the next step to insist on gaze data. */
    EXPECT(p_kavri_stream_supported(device, KAVRI_STREAM_GAZE_POINT, &supported) == KAVRI_ERROR_NO_ERROR);
    EXPECT(supported == KAVRI_SUPPORTED);

    /* streams */
    EXPECT(p_kavri_gaze_point_subscribe(device, on_gaze, NULL) == KAVRI_ERROR_NO_ERROR);
    /* Waits and processes in turn until the first sample arrives, at most 100 times, so a silent
       tracker ends in a failed check and not in an endless loop. For example, if the third pass
       brings the first sample, rounds becomes 3, gaze_samples is no longer 0 and the loop ends.
       The counter is raised by on_gaze, which has to run during one of these calls for the loop to
       see it. */
    for (rounds = 0; rounds < 100 && gaze_samples == 0; ++rounds) {
        /* The result is deliberately not checked: a wait that ends without data only costs one of
           the 100 rounds. The address of device serves as the array of one handle that the count
           announces. */
        p_kavri_wait_for_callbacks(1, &device);
        /* Must succeed in each round, including those in which no sample arrives. A lasting error
           would be reported once per round, up to 100 times. */
        EXPECT(p_kavri_device_process_callbacks(device) == KAVRI_ERROR_NO_ERROR);
    }
    /* Tells the two ways out of the loop apart: a sample came, or the rounds ran out. */
    EXPECT(gaze_samples > 0);
    /* Ends the subscription before calibration starts. Unsubscribing has to succeed even if no
       sample was ever received. */
    EXPECT(p_kavri_gaze_point_unsubscribe(device) == KAVRI_ERROR_NO_ERROR);

    /* configuration and calibration */
    EXPECT(p_kavri_get_display_area(device, &area) == KAVRI_ERROR_NO_ERROR);
    /* The display area and the mounting are asked for with a strict comparison, so the simulated
       tracker has to supply both. Only the return codes matter here, not the geometry. */
    EXPECT(p_kavri_get_geometry_mounting(device, &mounting) == KAVRI_ERROR_NO_ERROR);
    /* Judged leniently because a legacy tracker may lack the list of frequencies. */
    EXPECT(answered(p_kavri_enumerate_output_frequencies(device, on_frequency, NULL)));
    /* Opens the calibration session for both eyes. Collecting and computing belong between this
       call and the stop below, so the order of these four lines must be kept. */
    EXPECT(p_kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH) == KAVRI_ERROR_NO_ERROR);
    /* A single point, collected through the 2d variant. It has to be accepted, even though the
       computation that follows is allowed to fail. */
    EXPECT(p_kavri_calibration_collect_data_2d(device, 0.5f, 0.5f) == KAVRI_ERROR_NO_ERROR);
    /* Computing may be turned down without failing the test; only a refused argument, a callback
       conflict or an internal error counts. What the retrieve step checks later is the blob's
       content, not this result. */
    EXPECT(answered(p_kavri_calibration_compute_and_apply(device)));
    /* Runs whatever the computation returned, because the session opened by the start call has to
       be closed either way. */
    EXPECT(p_kavri_calibration_stop(device) == KAVRI_ERROR_NO_ERROR);
    /* The tracker answers parsed blobs: its point comes back used for both eyes. */
    points_parsed = 0;
    /* The counter was cleared just above because main's handmade blob had already left it at 1;
       without that, one more point would make 2 and the check below would fail. No wait or process
       call follows, so the callback has to run before retrieve returns. */
    EXPECT(p_kavri_calibration_retrieve(device, on_blob, NULL) == KAVRI_ERROR_NO_ERROR);
    /* Exactly one is required. A 0 means that the callback was not reached, the blob did not parse
       or the left eye was not used; a 2 means that more points came back than expected. */
    EXPECT(points_parsed == 1);

    /* advanced */
    EXPECT(answered(p_kavri_timesync(device, &timesync)));
    /* Names go to on_name, but an empty list is fine: only the return code is judged, and
       leniently, since the feature may be missing on this tracker. */
    EXPECT(answered(p_kavri_enumerate_illumination_modes(device, on_name, NULL)));

    /* wearable */
    EXPECT(p_kavri_lens_configuration_writable(device, &supported) == KAVRI_ERROR_NO_ERROR);

    /* internal */
    EXPECT(p_kavri_enumerate_stream_types(device, on_stream_type, NULL) == KAVRI_ERROR_NO_ERROR);
    /* Success alone would not do: an enumeration that returned no error and reported nothing would
       pass the line above but fail here. */
    EXPECT(stream_types_seen > 0);
    /* Fills the buffer declared at the top; the text itself is not checked, as the tracker may
       have no faults or no such query. */
    EXPECT(answered(p_kavri_get_faults(device, text)));
    /* The question must be answered, but either answer is accepted, so supported is not looked at
       afterwards. */
    EXPECT(p_kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_CUSTOM, &supported) ==
           KAVRI_ERROR_NO_ERROR);
    /* Tests the other argument on a good device: a null structure must be refused as an invalid
       parameter. Main covers the opposite case, a null device, when there is no device to use. */
    EXPECT(p_kavri_set_display_info(device, NULL) == KAVRI_ERROR_INVALID_PARAMETER);
}

/* Checks the function table, then the calls that need only the API context, then either the full
   device run or the refusal of the legacy URL, as the second argument says. Exit status 2 means
   wrong usage, 1 that at least one check failed and 0 that none did, so a script can tell a bad
   call from a bad result. */
int main(int argc, char** argv) {
    kavri_version_t version;
    kavri_api_t* api = NULL;
    kavri_device_t* device = NULL;
    kavri_custom_log_t log;
    struct urls_t urls;
    /* 48 bytes: 8 and then 40 for a single point. The writes below use the same split, with offset
       4 inside the first part and 8 + 16 = 24 inside the second. */
    unsigned char blob[8 + 40];
    /* A fixed 32-bit type, so that each memcpy below writes exactly four bytes in the machine's
       own byte order. */
    int32_t word;
    kavri_geometry_mounting_t mounting;
    kavri_display_area_t area;
    /* Kept in a variable because the two branches expect different results from the same call, and
       the first needs to test it twice. */
    kavri_error_t created;
    size_t i;

    /* Checked before anything else, since argv[1] and argv[2] are used later without another look.
       argc counts the program name, so 3 means two arguments. */
    if (argc != 3) {
        fprintf(stderr, "usage: kavri_c_program URL EMBEDDED\n");
        return 2;
    }
    /* Catches an entry that was dropped from the table or added without thought. Dividing the
       array's size by that of one element gives the number of entries, so the 181 has to be
       changed by hand along with the table. */
    EXPECT(sizeof every_function / sizeof every_function[0] == 181);
    /* A failure prints the text every_function[i] without the index, so several missing functions
       give identical lines, one for each. */
    for (i = 0; i < sizeof every_function / sizeof every_function[0]; ++i) EXPECT(every_function[i] != NULL);

    /* the context and what needs no device */
    EXPECT(p_kavri_get_api_version(&version) == KAVRI_ERROR_NO_ERROR);
    /* Only the presence of a message is tested, not its wording, so the text may change freely. */
    EXPECT(p_kavri_error_message(KAVRI_ERROR_NOT_SUPPORTED) != NULL);
    /* The callback ignores its context, so none is given. The structure is a local of main, and
       the API context that receives it is destroyed before main returns, so it stays valid for the
       context's whole life. */
    log.log_context = NULL;
    log.log_func = on_log;
    /* NULL in place of an allocator has to be accepted. Everything below depends on the context
       this call creates. */
    EXPECT(p_kavri_api_create(&api, NULL, &log) == KAVRI_ERROR_NO_ERROR);
    /* Set now, well before the first retrieve, because on_blob has no other way to reach the
       context. */
    program_api = api;
    /* The same string is looked for in the enumeration and then used to open the device, so the
       tracker must be found under exactly the URL that connects to it. */
    urls.wanted = argv[1];
    urls.found = 0;
    /* The enumeration has to report its URLs before it returns, because found is read on the next
       line. The simulated tracker must be running and visible by then, whichever value EMBEDDED
       has: being listed does not depend on whether the library will agree to connect. */
    EXPECT(p_kavri_enumerate_local_device_urls(api, on_url, &urls) == KAVRI_ERROR_NO_ERROR);
    EXPECT(urls.found);

    /* Clears the whole blob, so the two words written next are its only non-zero content and the
       test does not depend on what was on the stack. */
    memset(blob, 0, sizeof blob);
    word = 1;
    /* Copied byte by byte rather than stored through an int32_t pointer, since an unsigned char
       array has no promised alignment for that. */
    memcpy(blob + 4, &word, sizeof word);
    memcpy(blob + 8 + 16, &word, sizeof word); /* left eye used */
    /* The same parser that on_blob calls, but fed without any device, which shows that parsing
       works from the context alone. It runs in both modes, before the device is created. */
    EXPECT(p_kavri_calibration_parse(api, blob, sizeof blob, on_point, NULL) == KAVRI_ERROR_NO_ERROR);
    /* The counter starts the program at 0, so 1 means that the single point was reported and that
       its left eye was taken as used. */
    EXPECT(points_parsed == 1);
    /* With the mounting cleared to zero, the expected area follows from the width, height and
       offset alone. */
    memset(&mounting, 0, sizeof mounting);
    EXPECT(p_kavri_calculate_display_area_basic(api, 400.0f, 300.0f, 0.0f, &mounting, &area) ==
           KAVRI_ERROR_NO_ERROR);
    /* The width of 400 is split evenly around the centre, and the offset is 0, so the right edge
       lies at 400 / 2 + 0 = 200. Comparing floats with == is sound here because 400, 2 and 200 are
       all exactly representable and the halving does not round. */
    EXPECT(area.top_right.x == 200.0f);
    /* The refusal is the expected result: the function is exported and callable, but it must say
       that the feature is not supported. */
    EXPECT(p_kavri_set_fw_upgrade_allowed(api, 1) == KAVRI_ERROR_NOT_SUPPORTED);

    /* Attempted in both modes; whether success or failure is right is decided below. On failure
       the handle is not used, and no destroy is made for it. */
    created = p_kavri_device_create(api, argv[1], KAVRI_FIELD_OF_USE_ANALYTICAL, &device);
    /* Only the exact text "1" selects the full run. Any other word, "0" as well as "01" or "yes",
       leads to the branch that expects a refusal. */
    if (strcmp(argv[2], "1") == 0) {
        EXPECT(created == KAVRI_ERROR_NO_ERROR);
        /* Asked again because EXPECT does not stop the program: without this test a failed
           connection would send a null device through all the calls. */
        if (created == KAVRI_ERROR_NO_ERROR) {
            device_families(device);
            /* The device goes before the context it was created from, so this must stay ahead of
               the kavri_api_destroy call below. */
            EXPECT(p_kavri_device_destroy(device) == KAVRI_ERROR_NO_ERROR);
        }
    } else {
        /* Without the legacy path the tracker is refused. */
        EXPECT(created == KAVRI_ERROR_CONNECTION_FAILED);
        /* There is no device in this mode, so these three calls pass NULL and show that one
           function from each of three headers' families is present and refuses a null device with
           an error instead of using it. The callbacks are valid, which leaves the device as the
           only argument to object to. */
        EXPECT(p_kavri_gaze_point_subscribe(NULL, on_gaze, NULL) == KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT(p_kavri_enumerate_illumination_modes(NULL, on_name, NULL) == KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT(p_kavri_enumerate_stream_types(NULL, on_stream_type, NULL) == KAVRI_ERROR_INVALID_PARAMETER);
    }
    /* Reached in both modes, with no device left open: the first branch has destroyed its own and
       the second never got one. program_api still holds the old address afterwards, so no parse
       through on_blob may follow. */
    EXPECT(p_kavri_api_destroy(api) == KAVRI_ERROR_NO_ERROR);
    /* The individual messages have been printed already; this line adds the total, and a run
       without failures stays silent. */
    if (failures != 0) fprintf(stderr, "kavri_c_program: %d failures\n", failures);
    /* The count is reduced to 0 or 1 because a POSIX exit status keeps only the low eight bits:
       returned as it is, 256 failures would read as 0, a success. */
    return failures == 0 ? 0 : 1;
}
