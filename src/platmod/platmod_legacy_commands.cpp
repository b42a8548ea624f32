// The command family. Commands a legacy tracker has no counterpart for answer
// NOT_SUPPORTED; the served ones answer NOT_SUPPORTED as well until their
// tracker requests are wired up.
#include "platmod/platmod_internal.h"

namespace {

constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

}  // namespace

extern "C" {

platmod_error_t platmod_command_calibration_retrieve(platmod_t*, platmod_device_handle_t, platmod_blob_receiver_t,
                                                     void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_apply(platmod_t*, platmod_device_handle_t, const void*, size_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_clear(platmod_t*, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_start(platmod_t*, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_stop(platmod_t*, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t*, platmod_device_handle_t, float, float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t*, platmod_device_handle_t, float, float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t*, platmod_device_handle_t, float, float,
                                                            float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t*, platmod_device_handle_t, float, float,
                                                            float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t*, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(platmod_t*, platmod_device_handle_t,
                                                                    platmod_enabled_eye_t, platmod_enabled_eye_t*,
                                                                    float, float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(platmod_t*, platmod_device_handle_t,
                                                                    platmod_enabled_eye_t, float, float) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(platmod_t*, platmod_device_handle_t,
                                                                      platmod_enabled_eye_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_custom_command(platmod_t*, platmod_device_handle_t, uint32_t, const void*, size_t,
                                               platmod_blob_receiver_t, void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_timestamp_get(platmod_t*, platmod_device_handle_t, int64_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_force_frame_sequence(platmod_t*, platmod_device_handle_t, int32_t, int32_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_set_algo_box_mode(platmod_t*, platmod_device_handle_t, int32_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

// No legacy counterpart.
platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t* module, platmod_device_handle_t,
                                                           platmod_diagnostic_image_list_receiver_t, void*) {
    return PLATMOD_FAIL(module, kFile, PLATMOD_ERROR_NOT_SUPPORTED);
}
platmod_error_t platmod_command_log_files_retrieve(platmod_t* module, platmod_device_handle_t,
                                                   platmod_log_file_list_receiver_t, void*) {
    return PLATMOD_FAIL(module, kFile, PLATMOD_ERROR_NOT_SUPPORTED);
}
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t*, platmod_device_handle_t, const uint32_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_face_id_enroll(platmod_t*, platmod_device_handle_t, const uint32_t*, uint32_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
