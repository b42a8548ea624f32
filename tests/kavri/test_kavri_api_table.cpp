// Tables over the whole exported API: every function with its first pointer
// NULL, and the legacy trackers' own calls on a device of a platform runtime.
#include "kavri/kavri.h"
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// Zeroed room that any pointer argument can point at; on the paths these
// tables take nothing reads or calls it.
alignas(64) unsigned char room[1 << 16];

// Stands in for a pointer of whatever type a parameter asks for: the compiler deduces T from the
// parameter, so one object serves for output structs, strings and callbacks alike. It converts to
// pointers only, which is why the tables still spell out numbers and enum values such as
// kavri_stream_t(1).
struct anything {
    template <typename T>
    operator T*() const {
        // The same address is handed out for each type. The buffer's 64-byte alignment and 65536
        // bytes keep that address suitably aligned and roomy for the structs it is passed off as.
        return reinterpret_cast<T*>(room);
    }
};
// Has no state and lives at namespace scope, so the captureless lambdas in the tables can name it
// directly.
const anything any;

// One function with its arguments already bound. The name serves twice: it labels a failed
// expectation, and it goes into a set that exposes a function listed two times.
struct api_row {
    const char* name;
    std::function<kavri_error_t()> call;
};

// Makes the name and the call from a single token, so the two cannot drift apart.
// ROW(kavri_enable_extension, nullptr, 1) becomes the string "kavri_enable_extension" with a
// lambda that returns kavri_enable_extension(nullptr, 1). The arguments are evaluated when the row
// is called, not when the table is built.
#define ROW(f, ...) \
    api_row { #f, [] { return f(__VA_ARGS__); } }

// Every exported function but kavri_error_message, which takes no pointer.
const std::vector<api_row>& null_first_rows() {
    // Built on the first call and then shared, so the test's repeated calls to null_first_rows see
    // the same vector. The null is normally the first argument; kavri_wait_for_callbacks takes a
    // number first, so its row passes 1 and puts the null second. The other pointers are filled
    // with any, which leaves the null as the one missing pointer in a row.
    static const std::vector<api_row> rows = {
    ROW(kavri_get_faults, nullptr, any),
        ROW(kavri_get_warnings, nullptr, any),
        ROW(kavri_power_save_activate, nullptr),
        ROW(kavri_power_save_deactivate, nullptr),
        ROW(kavri_remote_wake_activate, nullptr),
        ROW(kavri_remote_wake_deactivate, nullptr),
        ROW(kavri_pause_device, nullptr),
        ROW(kavri_resume_device, nullptr),
        ROW(kavri_hardware_configuration_get, nullptr, any),
        ROW(kavri_get_face_id_state, nullptr, any),
        ROW(kavri_get_face_id_parameters, nullptr, any),
        ROW(kavri_set_face_id_parameters, nullptr, any),
        ROW(kavri_get_combined_gaze_hid_track_box, nullptr, any),
        ROW(kavri_get_field_of_use, nullptr, any),
        ROW(kavri_face_id_enroll, nullptr, any, any),
        ROW(kavri_face_id_enroll_clear, nullptr, any),
        ROW(kavri_face_id_state_subscribe, nullptr, any, any),
        ROW(kavri_face_id_state_unsubscribe, nullptr),
        ROW(kavri_face_id_parameters_subscribe, nullptr, any, any),
        ROW(kavri_face_id_parameters_unsubscribe, nullptr),
        ROW(kavri_field_of_use_subscribe, nullptr, any, any),
        ROW(kavri_field_of_use_unsubscribe, nullptr),
        ROW(kavri_presence_subscribe, nullptr, any, any),
        ROW(kavri_presence_unsubscribe, nullptr),
        ROW(kavri_faults_subscribe, nullptr, any, any),
        ROW(kavri_faults_unsubscribe, nullptr),
        ROW(kavri_warnings_subscribe, nullptr, any, any),
        ROW(kavri_warnings_unsubscribe, nullptr),
        ROW(kavri_ambient_light_level_subscribe, nullptr, any, any),
        ROW(kavri_ambient_light_level_unsubscribe, nullptr),
        ROW(kavri_enumerate_stream_types, nullptr, any, any),
        ROW(kavri_enumerate_stream_type_columns, nullptr, kavri_stream_id_t(1), any, any),
        ROW(kavri_enumerate_extensions, nullptr, any, any),
        ROW(kavri_enumerate_enabled_extensions, nullptr, any, any),
        ROW(kavri_enable_extension, nullptr, 1),
        ROW(kavri_image_subscribe, nullptr, any, any),
        ROW(kavri_image_unsubscribe, nullptr),
        ROW(kavri_clean_ir_subscribe, nullptr, any, any),
        ROW(kavri_clean_ir_unsubscribe, nullptr),
        ROW(kavri_diagnostics_dump_images, nullptr, 1, 1),
        ROW(kavri_diagnostics_get_data, nullptr, 1, any, any),
        ROW(kavri_gaze_raw_subscribe, nullptr, any, any),
        ROW(kavri_gaze_raw_unsubscribe, nullptr),
        ROW(kavri_get_display_info, nullptr, any),
        ROW(kavri_get_gaze_hid_enabled, nullptr, any),
        ROW(kavri_foveated_rendering_gaze_point_subscribe, nullptr, any, any),
        ROW(kavri_foveated_rendering_gaze_point_unsubscribe, nullptr),
        ROW(kavri_get_configuration_key, nullptr, any, any),
        ROW(kavri_send_statistics, nullptr, any, any),
        ROW(kavri_diagnostics_image_subscribe, nullptr, any, any),
        ROW(kavri_diagnostics_image_unsubscribe, nullptr),
        ROW(kavri_wearable_diagnostics_image_subscribe, nullptr, any, any),
        ROW(kavri_wearable_diagnostics_image_unsubscribe, nullptr),
        ROW(kavri_wearable_image_subscribe, nullptr, any, any),
        ROW(kavri_wearable_image_unsubscribe, nullptr),
        ROW(kavri_device_log_subscribe, nullptr, any, any),
        ROW(kavri_device_log_unsubscribe, nullptr),
        ROW(kavri_absolute_eye_openness_subscribe, nullptr, any, any),
        ROW(kavri_absolute_eye_openness_unsubscribe, nullptr),
        ROW(kavri_image_collection_subscribe, nullptr, any, any),
        ROW(kavri_image_collection_unsubscribe, nullptr),
        ROW(kavri_proximity_data_collection_subscribe, nullptr, any, any),
        ROW(kavri_proximity_data_collection_unsubscribe, nullptr),
        ROW(kavri_low_frequency_head_position_subscribe, nullptr, any, any),
        ROW(kavri_low_frequency_head_position_unsubscribe, nullptr),
        ROW(kavri_low_frequency_head_rotation_subscribe, nullptr, any, any),
        ROW(kavri_low_frequency_head_rotation_unsubscribe, nullptr),
        ROW(kavri_multiple_faces_subscribe, nullptr, any, any),
        ROW(kavri_multiple_faces_unsubscribe, nullptr),
        ROW(kavri_wearable_limited_image_subscribe, nullptr, any, any),
        ROW(kavri_wearable_limited_image_unsubscribe, nullptr),
        ROW(kavri_wearable_entrance_pupil_position_subscribe, nullptr, any, any),
        ROW(kavri_wearable_entrance_pupil_position_unsubscribe, nullptr),
        ROW(kavri_custom_stream_subscribe, nullptr, any, 1, any),
        ROW(kavri_custom_stream_unsubscribe, nullptr, 1),
        ROW(kavri_send_custom_command, nullptr, 1, any, 1, any, any),
        ROW(kavri_diagnostic_images_retrieve, nullptr, any, any),
        ROW(kavri_logs_retrieve, nullptr, any, any),
        ROW(kavri_force_frame_sequence, nullptr, 1, 1),
        ROW(kavri_set_algo_box_mode, nullptr, 1),
        ROW(kavri_internal_capability_supported, nullptr, kavri_internal_capability_t(1), any),
        ROW(kavri_internal_stream_supported, nullptr, kavri_internal_stream_t(1), any),
        ROW(kavri_get_device_info_internal, nullptr, any),
        ROW(kavri_set_display_info, nullptr, any),
        ROW(kavri_set_fw_upgrade_allowed, nullptr, 1),
        ROW(kavri_gaze_data_subscribe, nullptr, any, any),
        ROW(kavri_gaze_data_unsubscribe, nullptr),
        ROW(kavri_timesync, nullptr, any),
        ROW(kavri_digital_syncport_subscribe, nullptr, any, any),
        ROW(kavri_digital_syncport_unsubscribe, nullptr),
        ROW(kavri_enumerate_illumination_modes, nullptr, any, any),
        ROW(kavri_set_illumination_mode, nullptr, any),
        ROW(kavri_get_illumination_mode, nullptr, any),
        ROW(kavri_enumerate_face_types, nullptr, any, any),
        ROW(kavri_set_face_type, nullptr, any),
        ROW(kavri_get_face_type, nullptr, any),
        ROW(kavri_get_enabled_eye, nullptr, any),
        ROW(kavri_set_enabled_eye, nullptr, kavri_enabled_eye_t(1)),
        ROW(kavri_get_display_area, nullptr, any),
        ROW(kavri_set_display_area, nullptr, any),
        ROW(kavri_get_device_name, nullptr, any),
        ROW(kavri_set_device_name, nullptr, any),
        ROW(kavri_get_output_frequency, nullptr, any),
        ROW(kavri_set_output_frequency, nullptr, 1.0f),
        ROW(kavri_enumerate_output_frequencies, nullptr, any, any),
        ROW(kavri_output_frequency_subscribe, nullptr, any, any),
        ROW(kavri_output_frequency_unsubscribe, nullptr),
        ROW(kavri_get_display_id, nullptr, any),
        ROW(kavri_set_display_id, nullptr, any),
        ROW(kavri_display_id_subscribe, nullptr, any, any),
        ROW(kavri_display_id_unsubscribe, nullptr),
        ROW(kavri_calibration_stimulus_points_get, nullptr, any),
        ROW(kavri_get_geometry_mounting, nullptr, any),
        ROW(kavri_calculate_display_area_basic, nullptr, 1.0f, 1.0f, 1.0f, any, any),
        ROW(kavri_calibration_start, nullptr, kavri_enabled_eye_t(1)),
        ROW(kavri_calibration_stop, nullptr),
        ROW(kavri_calibration_collect_data_2d, nullptr, 1.0f, 1.0f),
        ROW(kavri_calibration_collect_data_3d, nullptr, 1.0f, 1.0f, 1.0f),
        ROW(kavri_calibration_collect_data_per_eye_2d, nullptr, 1.0f, 1.0f, kavri_enabled_eye_t(1), any),
        ROW(kavri_calibration_discard_data_2d, nullptr, 1.0f, 1.0f),
        ROW(kavri_calibration_discard_data_3d, nullptr, 1.0f, 1.0f, 1.0f),
        ROW(kavri_calibration_discard_data_per_eye_2d, nullptr, 1.0f, 1.0f, kavri_enabled_eye_t(1)),
        ROW(kavri_calibration_clear, nullptr),
        ROW(kavri_calibration_compute_and_apply, nullptr),
        ROW(kavri_calibration_compute_and_apply_per_eye, nullptr, any),
        ROW(kavri_calibration_retrieve, nullptr, any, any),
        ROW(kavri_calibration_apply, nullptr, any, 1),
        ROW(kavri_calibration_parse, nullptr, any, 1, any, any),
        ROW(kavri_gaze_point_subscribe, nullptr, any, any),
        ROW(kavri_gaze_point_unsubscribe, nullptr),
        ROW(kavri_gaze_origin_subscribe, nullptr, any, any),
        ROW(kavri_gaze_origin_unsubscribe, nullptr),
        ROW(kavri_eye_position_normalized_subscribe, nullptr, any, any),
        ROW(kavri_eye_position_normalized_unsubscribe, nullptr),
        ROW(kavri_user_presence_subscribe, nullptr, any, any),
        ROW(kavri_user_presence_unsubscribe, nullptr),
        ROW(kavri_head_pose_subscribe, nullptr, any, any),
        ROW(kavri_head_pose_unsubscribe, nullptr),
        ROW(kavri_user_position_guide_subscribe, nullptr, any, any),
        ROW(kavri_user_position_guide_unsubscribe, nullptr),
        ROW(kavri_primary_camera_image_subscribe, nullptr, any, any),
        ROW(kavri_primary_camera_image_unsubscribe, nullptr),
        ROW(kavri_secondary_camera_image_subscribe, nullptr, any, any),
        ROW(kavri_secondary_camera_image_unsubscribe, nullptr),
        ROW(kavri_responsive_gaze_point_subscribe, nullptr, any, any),
        ROW(kavri_responsive_gaze_point_unsubscribe, nullptr),
        ROW(kavri_notifications_subscribe, nullptr, any, any),
        ROW(kavri_notifications_unsubscribe, nullptr),
        ROW(kavri_wearable_consumer_data_subscribe, nullptr, any, any),
        ROW(kavri_wearable_consumer_data_unsubscribe, nullptr),
        ROW(kavri_wearable_advanced_data_subscribe, nullptr, any, any),
        ROW(kavri_wearable_advanced_data_unsubscribe, nullptr),
        ROW(kavri_wearable_foveated_gaze_subscribe, nullptr, any, any),
        ROW(kavri_wearable_foveated_gaze_unsubscribe, nullptr),
        ROW(kavri_get_lens_configuration, nullptr, any),
        ROW(kavri_set_lens_configuration, nullptr, any),
        ROW(kavri_lens_configuration_writable, nullptr, any),
        ROW(kavri_get_lens_configuration_extended, nullptr, any),
        ROW(kavri_set_lens_configuration_extended, nullptr, any),
        ROW(kavri_lens_configuration_extended_writable, nullptr, any),
        ROW(kavri_get_api_version, nullptr),
        ROW(kavri_api_create, nullptr, any, any),
        ROW(kavri_api_destroy, nullptr),
        ROW(kavri_enumerate_local_device_urls, nullptr, any, any),
        ROW(kavri_enumerate_local_device_urls_ex, nullptr, any, any, 1),
        ROW(kavri_device_create, nullptr, any, kavri_field_of_use_t(1), any),
        ROW(kavri_device_destroy, nullptr),
        ROW(kavri_device_reconnect, nullptr),
        ROW(kavri_wait_for_callbacks, 1, nullptr),
        ROW(kavri_device_process_callbacks, nullptr),
        ROW(kavri_device_clear_callback_buffers, nullptr),
        ROW(kavri_update_timesync, nullptr),
        ROW(kavri_system_clock, nullptr, any),
        ROW(kavri_get_device_info, nullptr, any),
        ROW(kavri_get_track_box, nullptr, any),
        ROW(kavri_get_state_bool, nullptr, kavri_state_t(1), any),
        ROW(kavri_get_state_uint32, nullptr, kavri_state_t(1), any),
        ROW(kavri_get_state_string, nullptr, kavri_state_t(1), any),
        ROW(kavri_capability_supported, nullptr, kavri_capability_t(1), any),
        ROW(kavri_stream_supported, nullptr, kavri_stream_t(1), any),
    };
    return rows;
}

#undef ROW

using api_table = device_test;

// Runs the whole table with a live device in the fixture. A null first pointer has to be turned
// down by the return code alone: no log line and no command to the runtime, although both could be
// observed here.
TEST_F(api_table, every_function_refuses_a_null_first_pointer_unlogged) {
    // Creation comes first and the log is cleared after it, so that lines written while connecting
    // are not taken for lines written by the rows.
    create_on();
    logs.clear();
    // Pins the table's length. A function added to the table needs this figure and the one for the
    // names raised together.
    ASSERT_EQ(null_first_rows().size(), 180u);
    std::set<std::string> names;
    for (const api_row& row : null_first_rows()) {
        names.insert(row.name);
        // kavri_set_fw_upgrade_allowed is the one exception: it answers that it is not supported
        // even when its api pointer is null. The name is wrapped in std::string because comparing
        // two const char pointers would compare addresses instead of text.
        const kavri_error_t expected = std::string(row.name) == "kavri_set_fw_upgrade_allowed"
                                           ? KAVRI_ERROR_NOT_SUPPORTED
                                           : KAVRI_ERROR_INVALID_PARAMETER;
        EXPECT_EQ(row.call(), expected) << row.name;
    }
    // Catches a row pasted twice in place of another: 180 rows with one name repeated would leave
    // 179 names, though the length check above would still pass.
    EXPECT_EQ(names.size(), 180u);
    // Fails once for each stray line and prints its text, which tells more than a bare check for
    // an empty log.
    for (const log_line& line : logs.lines()) ADD_FAILURE() << line.text;
    EXPECT_TRUE(commands_sent().empty());
    // Covers the one function left out of the table, as it has no pointer to set to null; only the
    // presence of a text is checked, not its wording.
    EXPECT_NE(kavri_error_message(KAVRI_ERROR_INVALID_PARAMETER), nullptr);
}

// A legacy tracker's own call: with every pointer given, and with its first
// missing one (none for calls that take no pointer).
struct legacy_row {
    // Shown through SCOPED_TRACE, so a failure inside the loop tells which row was running.
    const char* name;
    // The tag under which the function's own error line is expected, kavri_internal or
    // kavri_advanced. It is passed as the first argument of logs.errors.
    const char* file;
    // Takes the device as a parameter instead of capturing one, because the test runs the same
    // lambda with the fixture's device and again with null.
    std::function<kavri_error_t(kavri_device_t*)> call;
    // Left as an empty function, written nullptr in the table, where the call has no pointer
    // besides the device; the test checks for that before using it.
    std::function<kavri_error_t(kavri_device_t*)> missing;
    // Rows that leave this out get true and expect a second line under the tag "internal". The two
    // digital syncport rows set it to false and expect only their own line.
    bool core_logs = true;  // refused by the core operation too
};

// Expands to three initializers, name, file and call, and not to a whole row, so the braces around
// it can go on with the missing-pointer lambda and the flag. __VA_OPT__ drops the comma when no
// arguments follow: LEGACY(internal, kavri_image_unsubscribe) calls f(d), while LEGACY(internal,
// kavri_enable_extension, 3) calls f(d, 3).
#define LEGACY(file, f, ...) #f, file, [](kavri_device_t* d) { return f(d __VA_OPT__(, ) __VA_ARGS__); }
// Produces just the lambda, with the same signature as the one from LEGACY, so the test can pass
// either a device or null to both.
#define MISSING(f, ...) [](kavri_device_t* d) { return f(d __VA_OPT__(, ) __VA_ARGS__); }

const std::vector<legacy_row>& legacy_rows() {
    // The variable named internal holds the tag "kavri_internal". The shorter tag "internal",
    // which the test checks separately, belongs to the core operation's line.
    static const char* const internal = "kavri_internal";
    static const char* const advanced = "kavri_advanced";
    // A trailing nullptr in the first lambda is the callback's context, which may be null: these
    // calls must get as far as the answer that they are not supported. The second lambda takes
    // away a required pointer instead, such as the callback or the output. For
    // kavri_get_configuration_key it is the key and for kavri_send_statistics the value, with the
    // earlier pointer still given.
    static const std::vector<legacy_row> rows = {
        {LEGACY(internal, kavri_enumerate_stream_types, any, nullptr),
         MISSING(kavri_enumerate_stream_types, nullptr, nullptr)},
        {LEGACY(internal, kavri_enumerate_stream_type_columns, KAVRI_STREAM_ID_GAZE, any, nullptr),
         MISSING(kavri_enumerate_stream_type_columns, KAVRI_STREAM_ID_GAZE, nullptr, nullptr)},
        {LEGACY(internal, kavri_enumerate_extensions, any, nullptr),
         MISSING(kavri_enumerate_extensions, nullptr, nullptr)},
        {LEGACY(internal, kavri_enumerate_enabled_extensions, any, nullptr),
         MISSING(kavri_enumerate_enabled_extensions, nullptr, nullptr)},
        {LEGACY(internal, kavri_enable_extension, 3), nullptr},
        {LEGACY(internal, kavri_image_subscribe, any, nullptr), MISSING(kavri_image_subscribe, nullptr, nullptr)},
        {LEGACY(internal, kavri_image_unsubscribe), nullptr},
        {LEGACY(internal, kavri_clean_ir_subscribe, any, nullptr),
         MISSING(kavri_clean_ir_subscribe, nullptr, nullptr)},
        {LEGACY(internal, kavri_clean_ir_unsubscribe), nullptr},
        {LEGACY(internal, kavri_diagnostics_dump_images, 1, 2), nullptr},
        {LEGACY(internal, kavri_diagnostics_get_data, 1, any, nullptr),
         MISSING(kavri_diagnostics_get_data, 1, nullptr, nullptr)},
        {LEGACY(internal, kavri_gaze_raw_subscribe, any, nullptr),
         MISSING(kavri_gaze_raw_subscribe, nullptr, nullptr)},
        {LEGACY(internal, kavri_gaze_raw_unsubscribe), nullptr},
        {LEGACY(internal, kavri_get_display_info, any), MISSING(kavri_get_display_info, nullptr)},
        {LEGACY(internal, kavri_get_gaze_hid_enabled, any), MISSING(kavri_get_gaze_hid_enabled, nullptr)},
        {LEGACY(internal, kavri_foveated_rendering_gaze_point_subscribe, any, nullptr),
         MISSING(kavri_foveated_rendering_gaze_point_subscribe, nullptr, nullptr)},
        {LEGACY(internal, kavri_foveated_rendering_gaze_point_unsubscribe), nullptr},
        {LEGACY(internal, kavri_get_configuration_key, any, "key"),
         MISSING(kavri_get_configuration_key, any, nullptr)},
        {LEGACY(internal, kavri_send_statistics, "key", "value"), MISSING(kavri_send_statistics, "key", nullptr)},
        {LEGACY(advanced, kavri_digital_syncport_subscribe, any, nullptr),
         MISSING(kavri_digital_syncport_subscribe, nullptr, nullptr), false},
        {LEGACY(advanced, kavri_digital_syncport_unsubscribe), nullptr, false},
        {LEGACY(advanced, kavri_enumerate_illumination_modes, any, nullptr),
         MISSING(kavri_enumerate_illumination_modes, nullptr, nullptr)},
        {LEGACY(advanced, kavri_set_illumination_mode, "Default"), MISSING(kavri_set_illumination_mode, nullptr)},
        {LEGACY(advanced, kavri_get_illumination_mode, any), MISSING(kavri_get_illumination_mode, nullptr)},
        {LEGACY(advanced, kavri_enumerate_face_types, any, nullptr),
         MISSING(kavri_enumerate_face_types, nullptr, nullptr)},
        {LEGACY(advanced, kavri_set_face_type, "adult"), MISSING(kavri_set_face_type, nullptr)},
        {LEGACY(advanced, kavri_get_face_type, any), MISSING(kavri_get_face_type, nullptr)},
    };
    return rows;
}

#undef LEGACY
#undef MISSING

// Establishes the order of the checks in each call. A null device is refused first and silently, a
// missing pointer next with one line from the function itself, and only a complete call reaches
// the answer that the device does not support it.
TEST_F(api_table, legacy_calls_are_not_supported_on_a_runtime_device_after_their_own_checks) {
    create_on();
    // Has to be raised when a row is added, so that a row lost by accident does not go unnoticed.
    ASSERT_EQ(legacy_rows().size(), 27u);
    for (const legacy_row& row : legacy_rows()) {
        SCOPED_TRACE(row.name);
        logs.clear();
        EXPECT_EQ(row.call(device), KAVRI_ERROR_NOT_SUPPORTED);
        // A refused call leaves one line under its own tag and, for most rows, one under the
        // core's. kavri_enable_extension gives one kavri_internal line and one internal line, two
        // in all; kavri_digital_syncport_subscribe gives a single kavri_advanced line.
        EXPECT_EQ(logs.errors(row.file, "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
        EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), row.core_logs ? 1u : 0u);
        // The total also rules out an error line under some third tag, which the two counts by tag
        // would miss.
        EXPECT_EQ(logs.error_lines(), row.core_logs ? 2u : 1u);
        // Also skips the null-device calls below for these rows. The null-first table holds the
        // same functions, so their refusal of a null device is still tested.
        if (!row.missing) continue;
        logs.clear();
        EXPECT_EQ(row.missing(device), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(logs.errors(row.file, "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
        // A single line in total means the pointer check returned before the core operation ran,
        // since that would have added a line of its own.
        EXPECT_EQ(logs.error_lines(), 1u);
        logs.clear();
        // Here both the device and the other pointer are missing. The error code is the same for
        // either, so it is the empty log that shows the device is checked first.
        EXPECT_EQ(row.missing(nullptr), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(row.call(nullptr), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(logs.lines().empty());
    }
    // The configuration key's buffer is refused before its key.
    logs.clear();
    EXPECT_EQ(kavri_get_configuration_key(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // With two pointers missing there is still one line, as the first failed check returns at
    // once.
    EXPECT_EQ(logs.error_lines(), 1u);
    // Covers the whole test: neither the unsupported calls nor the refused ones sent a command to
    // the runtime.
    EXPECT_TRUE(commands_sent().empty());
}

// Checks two setters that answer the same whatever valid input they get. The display info setter
// still checks its pointer first, so a null struct is an invalid parameter and not an unsupported
// call.
TEST_F(api_table, set_display_info_is_never_supported) {
    create_on();
    kavri_display_info_t info;
    // The contents do not matter to the result; zeroing merely avoids passing indeterminate bytes.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(kavri_set_display_info(device, &info), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_set_display_info(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    // Takes the api, not the device, and is refused for both 1 and 0. With a real api each refusal
    // is logged, unlike the null api in the table above, which gets the same code in silence.
    EXPECT_EQ(kavri_set_fw_upgrade_allowed(api, 1), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_set_fw_upgrade_allowed(api, 0), KAVRI_ERROR_NOT_SUPPORTED);
    // The log is not cleared within this test, so the count adds up: one line from
    // kavri_set_display_info and two from kavri_set_fw_upgrade_allowed.
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_NOT_SUPPORTED"), 3u);
    EXPECT_TRUE(commands_sent().empty());
}

}  // namespace
}  // namespace kavri_core_test
