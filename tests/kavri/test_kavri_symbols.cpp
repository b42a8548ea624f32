// The streaming client's exported names, read from the library's dynamic
// symbol table.
#include <gtest/gtest.h>

#include "support/exported_symbols.h"

namespace {

// Every exported kavri_ function, family by family.
const char* const kavri_functions[] = {
    // core
    "kavri_error_message", "kavri_get_api_version", "kavri_api_create", "kavri_api_destroy",
    "kavri_enumerate_local_device_urls", "kavri_enumerate_local_device_urls_ex", "kavri_device_create",
    "kavri_device_destroy", "kavri_device_reconnect", "kavri_wait_for_callbacks", "kavri_device_process_callbacks",
    "kavri_device_clear_callback_buffers", "kavri_update_timesync", "kavri_system_clock", "kavri_get_device_info",
    "kavri_get_track_box", "kavri_get_state_bool", "kavri_get_state_uint32", "kavri_get_state_string",
    "kavri_capability_supported", "kavri_stream_supported",
    // streams
    "kavri_gaze_point_subscribe", "kavri_gaze_point_unsubscribe", "kavri_gaze_origin_subscribe",
    "kavri_gaze_origin_unsubscribe", "kavri_eye_position_normalized_subscribe",
    "kavri_eye_position_normalized_unsubscribe", "kavri_user_presence_subscribe", "kavri_user_presence_unsubscribe",
    "kavri_head_pose_subscribe", "kavri_head_pose_unsubscribe", "kavri_user_position_guide_subscribe",
    "kavri_user_position_guide_unsubscribe", "kavri_primary_camera_image_subscribe",
    "kavri_primary_camera_image_unsubscribe", "kavri_secondary_camera_image_subscribe",
    "kavri_secondary_camera_image_unsubscribe", "kavri_responsive_gaze_point_subscribe",
    "kavri_responsive_gaze_point_unsubscribe", "kavri_notifications_subscribe", "kavri_notifications_unsubscribe",
    // advanced
    "kavri_gaze_data_subscribe", "kavri_gaze_data_unsubscribe", "kavri_digital_syncport_subscribe",
    "kavri_digital_syncport_unsubscribe", "kavri_timesync", "kavri_enumerate_illumination_modes",
    "kavri_set_illumination_mode", "kavri_get_illumination_mode", "kavri_enumerate_face_types", "kavri_set_face_type",
    "kavri_get_face_type",
    // configuration and calibration
    "kavri_get_enabled_eye", "kavri_get_display_area", "kavri_get_device_name", "kavri_get_output_frequency",
    "kavri_get_display_id", "kavri_calibration_stimulus_points_get", "kavri_set_enabled_eye",
    "kavri_set_display_area", "kavri_set_device_name", "kavri_set_output_frequency", "kavri_set_display_id",
    "kavri_output_frequency_subscribe", "kavri_output_frequency_unsubscribe", "kavri_display_id_subscribe",
    "kavri_display_id_unsubscribe", "kavri_calibration_start", "kavri_calibration_stop",
    "kavri_calibration_collect_data_2d", "kavri_calibration_collect_data_3d",
    "kavri_calibration_collect_data_per_eye_2d", "kavri_calibration_discard_data_2d",
    "kavri_calibration_discard_data_3d", "kavri_calibration_discard_data_per_eye_2d", "kavri_calibration_clear",
    "kavri_calibration_compute_and_apply", "kavri_calibration_compute_and_apply_per_eye", "kavri_calibration_apply",
    "kavri_calibration_retrieve", "kavri_calibration_parse", "kavri_calculate_display_area_basic",
    "kavri_get_geometry_mounting", "kavri_enumerate_output_frequencies",
    // wearable
    "kavri_wearable_consumer_data_subscribe", "kavri_wearable_consumer_data_unsubscribe",
    "kavri_wearable_advanced_data_subscribe", "kavri_wearable_advanced_data_unsubscribe",
    "kavri_wearable_foveated_gaze_subscribe", "kavri_wearable_foveated_gaze_unsubscribe",
    "kavri_get_lens_configuration", "kavri_set_lens_configuration", "kavri_lens_configuration_writable",
    "kavri_get_lens_configuration_extended", "kavri_set_lens_configuration_extended",
    "kavri_lens_configuration_extended_writable",
    // internal: legacy trackers' own features
    "kavri_enumerate_stream_types", "kavri_enumerate_stream_type_columns", "kavri_enumerate_extensions",
    "kavri_enumerate_enabled_extensions", "kavri_enable_extension", "kavri_image_subscribe",
    "kavri_image_unsubscribe", "kavri_clean_ir_subscribe", "kavri_clean_ir_unsubscribe",
    "kavri_diagnostics_dump_images", "kavri_diagnostics_get_data", "kavri_gaze_raw_subscribe",
    "kavri_gaze_raw_unsubscribe", "kavri_get_display_info", "kavri_get_gaze_hid_enabled",
    "kavri_foveated_rendering_gaze_point_subscribe", "kavri_foveated_rendering_gaze_point_unsubscribe",
    "kavri_get_configuration_key", "kavri_send_statistics",
    // internal: hardware configuration, face id and device properties
    "kavri_power_save_activate", "kavri_power_save_deactivate", "kavri_remote_wake_activate",
    "kavri_remote_wake_deactivate", "kavri_pause_device", "kavri_resume_device", "kavri_set_face_id_parameters",
    "kavri_hardware_configuration_get", "kavri_get_face_id_state", "kavri_get_face_id_parameters",
    "kavri_get_combined_gaze_hid_track_box", "kavri_get_field_of_use", "kavri_get_faults", "kavri_get_warnings",
    "kavri_face_id_state_subscribe", "kavri_face_id_state_unsubscribe", "kavri_face_id_parameters_subscribe",
    "kavri_face_id_parameters_unsubscribe", "kavri_field_of_use_subscribe", "kavri_field_of_use_unsubscribe",
    "kavri_presence_subscribe", "kavri_presence_unsubscribe", "kavri_faults_subscribe", "kavri_faults_unsubscribe",
    "kavri_warnings_subscribe", "kavri_warnings_unsubscribe", "kavri_ambient_light_level_subscribe",
    "kavri_ambient_light_level_unsubscribe", "kavri_face_id_enroll", "kavri_face_id_enroll_clear",
    // internal: streams, custom streams and commands, retrievals and queries
    "kavri_diagnostics_image_subscribe", "kavri_diagnostics_image_unsubscribe",
    "kavri_wearable_diagnostics_image_subscribe", "kavri_wearable_diagnostics_image_unsubscribe",
    "kavri_wearable_image_subscribe", "kavri_wearable_image_unsubscribe", "kavri_device_log_subscribe",
    "kavri_device_log_unsubscribe", "kavri_absolute_eye_openness_subscribe", "kavri_absolute_eye_openness_unsubscribe",
    "kavri_image_collection_subscribe", "kavri_image_collection_unsubscribe",
    "kavri_proximity_data_collection_subscribe", "kavri_proximity_data_collection_unsubscribe",
    "kavri_low_frequency_head_position_subscribe", "kavri_low_frequency_head_position_unsubscribe",
    "kavri_low_frequency_head_rotation_subscribe", "kavri_low_frequency_head_rotation_unsubscribe",
    "kavri_multiple_faces_subscribe", "kavri_multiple_faces_unsubscribe", "kavri_wearable_limited_image_subscribe",
    "kavri_wearable_limited_image_unsubscribe", "kavri_wearable_entrance_pupil_position_subscribe",
    "kavri_wearable_entrance_pupil_position_unsubscribe", "kavri_custom_stream_subscribe",
    "kavri_custom_stream_unsubscribe", "kavri_send_custom_command", "kavri_diagnostic_images_retrieve",
    "kavri_logs_retrieve", "kavri_force_frame_sequence", "kavri_set_algo_box_mode",
    "kavri_internal_capability_supported", "kavri_internal_stream_supported", "kavri_get_device_info_internal",
    "kavri_set_display_info", "kavri_set_fw_upgrade_allowed",
};

// Compares the list above with the library's real exports in both directions: a listed name that
// is missing breaks callers at link or load time, and an unlisted one is an accidental promise to
// them. Only names are compared, so a changed signature passes unnoticed. A function added to or
// removed from the API needs its entry in the list and the expected count changed together.
TEST(kavri_symbols, the_library_exports_the_api_and_nothing_else_of_the_streaming_client) {
    // A set gives quick lookups for the second loop and sorted failure messages, and it folds
    // repeated entries into one.
    const std::set<std::string> listed(std::begin(kavri_functions), std::end(kavri_functions));
    // Guards the list itself. Because repeats fold together, overwriting one entry with a copy of
    // another leaves 180 names and stops the test here, and so does an entry lost in an edit.
    // Without this check, a name dropped from both the list and the library would go unnoticed, as
    // the two sides would still agree.
    ASSERT_EQ(listed.size(), 181u);
    // KAVRI_LIBRARY_FILE names the library to inspect. Its symbol table is read rather than its
    // functions called, so the test needs neither a device nor a runtime.
    const std::set<std::string> exported = kavri_test::exported_functions(KAVRI_LIBRARY_FILE);
    // An empty result would make the loop over the exports and the check of the cores pass without
    // testing anything, while the first loop reported every listed name. Stopping here gives one
    // failure that names the file instead.
    ASSERT_FALSE(exported.empty()) << KAVRI_LIBRARY_FILE;
    // EXPECT rather than ASSERT, so one run reports all the missing names.
    for (const std::string& name : listed) EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    // The other direction: each export that belongs to this API must be on the list.
    for (const std::string& name : exported) {
        // Calling rfind with position 0 can match only at the very start, so it works as a test
        // for a prefix and does not scan the whole name. Names without kavri_ are not judged here
        // at all, and the kavri_research_ and kavri_ryn_ families are skipped although they share
        // the prefix. The closing underscore matters: a name that merely began with kavri_research
        // and went on with another letter would still be checked.
        if (name.rfind("kavri_", 0) != 0 || name.rfind("kavri_research_", 0) == 0 || name.rfind("kavri_ryn_", 0) == 0)
            continue;
        // An internal function such as kavri_command would be reported here if it became visible,
        // since it has the prefix and is not listed. The check of the cores below still adds
        // something: it fails even if such a name had also been put on the list, where both loops
        // would accept it.
        EXPECT_TRUE(listed.count(name)) << "exported beside the API: " << name;
    }
    // The cores keep their names inside the library.
    for (const char* core : {"kavri_stream_subscribe", "kavri_property_get", "kavri_command",
                             "kavri_perform_with_legacy_ktp_platmod", "kavri_error_from_prp_error_enum",
                             "kavri_notification_is_implemented_as_property"})
        EXPECT_FALSE(exported.count(core)) << core;
}

}  // namespace
