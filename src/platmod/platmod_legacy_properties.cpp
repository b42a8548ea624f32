// The property family. The properties a legacy tracker has no counterpart for
// answer NOT_SUPPORTED without a log line; the served ones answer NOT_SUPPORTED
// as well until their tracker requests are wired up.
#include "platmod/platmod_internal.h"

namespace {

constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

}  // namespace

extern "C" {

#define PLATMOD_PROPERTY_GET(name, type)                                                              \
    platmod_error_t platmod_property_##name##_get(platmod_t*, platmod_device_handle_t, type) {        \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }
#define PLATMOD_PROPERTY_SET(name, type)                                                              \
    platmod_error_t platmod_property_##name##_set(platmod_t*, platmod_device_handle_t, type) {        \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }
#define PLATMOD_PROPERTY_SUBSCRIPTION(name, callback_type)                                            \
    platmod_error_t platmod_property_##name##_subscribe(platmod_t*, platmod_device_handle_t,          \
                                                        callback_type, void*) {                       \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }                                                                                                 \
    platmod_error_t platmod_property_##name##_unsubscribe(platmod_t*, platmod_device_handle_t) {      \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }

// Served by the legacy tracker.
PLATMOD_PROPERTY_GET(device_paused, platmod_bool_t*)
PLATMOD_PROPERTY_SET(device_paused, platmod_bool_t)
PLATMOD_PROPERTY_SUBSCRIPTION(device_paused, platmod_bool_callback_t)
PLATMOD_PROPERTY_GET(device_name, char*)
PLATMOD_PROPERTY_SET(device_name, const char*)
PLATMOD_PROPERTY_GET(display_area, platmod_display_area_t*)
PLATMOD_PROPERTY_SET(display_area, const platmod_display_area_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(display_area, platmod_display_area_callback_t)
PLATMOD_PROPERTY_GET(lens_configuration, platmod_lens_configuration_t*)
PLATMOD_PROPERTY_SET(lens_configuration, const platmod_lens_configuration_t*)
PLATMOD_PROPERTY_GET(calibration_active, platmod_bool_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(calibration_active, platmod_bool_callback_t)
PLATMOD_PROPERTY_GET(calibration_id, uint32_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(calibration_id, platmod_uint32_callback_t)
PLATMOD_PROPERTY_GET(remote_wake_active, platmod_bool_t*)
PLATMOD_PROPERTY_SET(remote_wake_active, platmod_bool_t)
PLATMOD_PROPERTY_GET(power_save_active, platmod_bool_t*)
PLATMOD_PROPERTY_SET(power_save_active, platmod_bool_t)
PLATMOD_PROPERTY_SUBSCRIPTION(power_save_active, platmod_bool_callback_t)
PLATMOD_PROPERTY_GET(exclusive_mode, platmod_bool_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(exclusive_mode, platmod_bool_callback_t)
PLATMOD_PROPERTY_GET(advanced_gaze_output_frequency, float*)
PLATMOD_PROPERTY_SET(advanced_gaze_output_frequency, float)
PLATMOD_PROPERTY_SUBSCRIPTION(advanced_gaze_output_frequency, platmod_uint32_callback_t)
PLATMOD_PROPERTY_GET(track_box, platmod_track_box_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(track_box, platmod_track_box_callback_t)
PLATMOD_PROPERTY_GET(enabled_eye, platmod_enabled_eye_t*)
PLATMOD_PROPERTY_SET(enabled_eye, platmod_enabled_eye_t)
PLATMOD_PROPERTY_SUBSCRIPTION(enabled_eye, platmod_enabled_eye_callback_t)
PLATMOD_PROPERTY_SUBSCRIPTION(faults, platmod_faults_callback_t)
PLATMOD_PROPERTY_SUBSCRIPTION(warnings, platmod_warnings_callback_t)

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t*, platmod_device_handle_t,
                                                                          platmod_float_receiver_t, void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_property_faults_get(platmod_t*, platmod_device_handle_t, char*, size_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_property_warnings_get(platmod_t*, platmod_device_handle_t, char*, size_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_property_hardware_configuration_get(platmod_t* module, platmod_device_handle_t,
                                                            platmod_hardware_configuration_t*) {
    return PLATMOD_FAIL(module, kFile, PLATMOD_ERROR_NOT_SUPPORTED);
}

// No legacy counterpart.
PLATMOD_PROPERTY_GET(lens_configuration_extended, platmod_lens_configuration_extended_t*)
PLATMOD_PROPERTY_SET(lens_configuration_extended, const platmod_lens_configuration_extended_t*)
PLATMOD_PROPERTY_GET(face_id_status, platmod_face_id_status_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(face_id_status, platmod_face_id_status_callback_t)
PLATMOD_PROPERTY_GET(face_id_parameters, platmod_face_id_parameters_t*)
PLATMOD_PROPERTY_SET(face_id_parameters, const platmod_face_id_parameters_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(face_id_parameters, platmod_face_id_parameters_callback_t)
PLATMOD_PROPERTY_GET(display_id, platmod_display_id_t*)
PLATMOD_PROPERTY_SET(display_id, const platmod_display_id_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(display_id, platmod_display_id_callback_t)
PLATMOD_PROPERTY_GET(calibration_stimulus_points, platmod_calibration_stimulus_points_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(presence, platmod_presence_callback_t)
PLATMOD_PROPERTY_SUBSCRIPTION(ambient_light_level, platmod_ambient_light_level_callback_t)

}  // extern "C"
