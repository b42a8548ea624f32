// The command family: calibration, the custom command, the device time stamp
// and two commands of one generation, each one blocking tracker request on the
// caller's thread with its answer mapped to the contract's errors.
#include "platmod/platmod_internal.h"

namespace {

// Turns the contract's commands into tracker requests in one pattern: PLATMOD_OPERATION supplies
// the module pointer m, the arguments are checked, the tracker is asked, and its result goes
// through a constant table to a contract error. The tables differ because one tracker result means
// different things to different requests. Answer data reaches the caller's receiver through
// pass_blob, and eye selections are renumbered on the way in and out. Start and stop also update
// the module's calibration flag, and only when the tracker accepted the request. The device handle
// parameter is unused throughout.
constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

// ------------------------------------------------------------ result maps

// Requests that need a running calibration.
constexpr platmod_result_row kCalibrationRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
};
// Applying a stored calibration reads a bad state as a calibration still running, the opposite of
// kCalibrationRows. An invalid parameter from the tracker becomes an operation failure here, so
// PLATMOD_ERROR_INVALID_PARAMETER from apply comes from its own check for a null or empty blob.
constexpr platmod_result_row kApplyRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
};
// Clear and stop need a calibration, start must not meet one.
constexpr platmod_result_row kNeedsCalibrationRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
};
// Differs from kNeedsCalibrationRows in the bad state row alone: for a start, a bad state means a
// calibration is already running. Swapping the two tables would tell the caller the reverse of the
// truth.
constexpr platmod_result_row kStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
};
// An internal tracker error counts as a lost connection here, as it does in kFrameRows but not in
// kApplyRows. There is no bad state row, so that result falls to the map's default.
constexpr platmod_result_row kCustomRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
};
// Force frame sequence and algo box mode: every tracker result 0 to 9 has its
// answer; anything else, negative too, is internal.
constexpr platmod_result_row kFrameRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
    {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_OPERATION_FAILED},
};

// The second argument is the answer for results without a row. With kStart, for example,
// TRACKER_ERROR_INVALID_PARAMETER is not listed and comes out as PLATMOD_ERROR_INTERNAL. A tracker
// result that should mean something to callers therefore needs a row in each table whose request
// can return it.
constexpr platmod_result_map kCalibration = platmod_make_map(kCalibrationRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kApply = platmod_make_map(kApplyRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kNeedsCalibration = platmod_make_map(kNeedsCalibrationRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kStart = platmod_make_map(kStartRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kCustom = platmod_make_map(kCustomRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kFrame = platmod_make_map(kFrameRows, PLATMOD_ERROR_INTERNAL);

// The tracker numbers the eye selections 1, 2 and 3, the contract 0, 1 and 2.
bool to_tracker_eye(platmod_enabled_eye_t eye, tracker_enabled_eye_t* out) {
    // The value comes from a C caller and may lie outside the enumeration, so it is compared as a
    // plain integer before it is converted.
    const auto value = static_cast<int32_t>(eye);
    // On refusal *out stays as it was. In range, the offset maps 0 to 1, 1 to 2 and 2 to 3.
    if (value < PLATMOD_ENABLED_EYE_LEFT || value > PLATMOD_ENABLED_EYE_BOTH) return false;
    *out = static_cast<tracker_enabled_eye_t>(value) + TRACKER_ENABLED_EYE_LEFT;
    return true;
}

// The inverse of to_tracker_eye: 3 becomes 2, which is both eyes. A 0, the value callers
// initialise their variable with, is refused, so a selection the tracker never filled in is not
// mistaken for the left eye.
bool from_tracker_eye(tracker_enabled_eye_t eye, platmod_enabled_eye_t* out) {
    if (eye < TRACKER_ENABLED_EYE_LEFT || eye > TRACKER_ENABLED_EYE_BOTH) return false;
    *out = static_cast<platmod_enabled_eye_t>(eye - TRACKER_ENABLED_EYE_LEFT);
    return true;
}

// The flag is part of the status guarded by status_lock, so it is written only through this helper
// in the command family.
void set_calibration_active(platmod_t* m, bool active) {
    platmod_lock lock(m->status_lock);
    m->status.calibration_active = active;
}

// Carries the caller's receiver and its user data through the tracker's single user_data pointer.
// Commands keep it on their stack, which works because the request blocks and pass_blob runs
// before the command returns.
struct blob_receiver_t {
    platmod_blob_receiver_t receiver;
    void* user_data;
};

// The data is handed on without a copy, so a receiver that needs it later has to copy it during
// the call.
void pass_blob(const void* data, size_t size, void* user_data) {
    const auto* to = static_cast<const blob_receiver_t*>(user_data);
    to->receiver(data, size, to->user_data);
}

}  // namespace

// Takes a plain integer rather than the tracker's type and sits outside the unnamed namespace, so
// other sources of the module can map frame results by the same table.
platmod_error_t platmod_frame_command_answer(int32_t result) {
    return static_cast<platmod_error_t>(platmod_map_result(kFrame, result));
}

extern "C" {

// The receiver is checked before the request, because pass_blob calls it without a null test. This
// request uses the common map, not one of the calibration tables above.
platmod_error_t platmod_command_calibration_retrieve(platmod_t* module, platmod_device_handle_t,
                                                     platmod_blob_receiver_t receiver, void* user_data) {
    PLATMOD_OPERATION(module);
    if (receiver == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    blob_receiver_t to = {receiver, user_data};
    return PLATMOD_ANSWER_BY(platmod_common_map, tracker_calibration_retrieve(m->tracker, pass_blob, &to));
}

platmod_error_t platmod_command_calibration_apply(platmod_t* module, platmod_device_handle_t, const void* data,
                                                  size_t size) {
    PLATMOD_OPERATION(module);
    // A null or empty blob is refused here and never reaches the tracker.
    if (data == nullptr || size == 0) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    return PLATMOD_ANSWER_BY(kApply, tracker_calibration_apply(m->tracker, data, size));
}

platmod_error_t platmod_command_calibration_clear(platmod_t* module, platmod_device_handle_t) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kNeedsCalibration, tracker_calibration_clear(m->tracker));
}

platmod_error_t platmod_command_calibration_start(platmod_t* module, platmod_device_handle_t) {
    PLATMOD_OPERATION(module);
    const tracker_error_t e = tracker_calibration_start(m->tracker);
    // Only an accepted start raises the flag. A start refused because a calibration is already
    // running leaves it alone, so the flag keeps describing that earlier calibration.
    if (e == TRACKER_ERROR_NO_ERROR) set_calibration_active(m, true);
    return PLATMOD_ANSWER_BY(kStart, e);
}

platmod_error_t platmod_command_calibration_stop(platmod_t* module, platmod_device_handle_t) {
    PLATMOD_OPERATION(module);
    const tracker_error_t e = tracker_calibration_stop(m->tracker);
    // A failed stop leaves the flag set, since the calibration may still be running on the
    // tracker.
    if (e == TRACKER_ERROR_NO_ERROR) set_calibration_active(m, false);
    return PLATMOD_ANSWER_BY(kNeedsCalibration, e);
}

// The coordinates are passed on unchecked; a point the tracker rejects comes back as
// PLATMOD_ERROR_INVALID_PARAMETER through kCalibration, and a missing calibration as
// PLATMOD_ERROR_CALIBRATION_NOT_STARTED.
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t* module, platmod_device_handle_t, float x,
                                                            float y) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_add_point(m->tracker, x, y));
}

platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t* module, platmod_device_handle_t, float x,
                                                            float y) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_remove_point(m->tracker, x, y));
}

platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t* module, platmod_device_handle_t, float x,
                                                            float y, float z) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_add_point_3d(m->tracker, x, y, z));
}

platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t* module, platmod_device_handle_t, float x,
                                                            float y, float z) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_remove_point_3d(m->tracker, x, y, z));
}

platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t* module, platmod_device_handle_t) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_compute_and_apply(m->tracker));
}

// Translates the requested eyes to the tracker's numbers and the collected eyes back. Asking for
// both sends 3; if the tracker answers 1, the caller gets 0, the left eye. The two can differ, so
// callers should read *collected_eyes, which is written only on success.
platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(platmod_t* module, platmod_device_handle_t,
                                                                    platmod_enabled_eye_t requested_eyes,
                                                                    platmod_enabled_eye_t* collected_eyes, float x,
                                                                    float y) {
    PLATMOD_OPERATION(module);
    // Checked before the request, so that no point is collected whose eyes could not be reported.
    if (collected_eyes == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    tracker_enabled_eye_t requested = 0;
    // An eye selection out of range answers an internal error, not an invalid parameter, here and
    // in the discard below.
    if (!to_tracker_eye(requested_eyes, &requested)) return PLATMOD_REFUSE(PLATMOD_ERROR_INTERNAL);
    tracker_enabled_eye_t collected = 0;
    const tracker_error_t e = tracker_calibration_add_point_per_eye(m->tracker, x, y, requested, &collected);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_ANSWER_BY(kCalibration, e);
    // The tracker has already accepted the point here, so an internal error from this line does
    // not mean that nothing was collected.
    if (!from_tracker_eye(collected, collected_eyes)) return PLATMOD_REFUSE(PLATMOD_ERROR_INTERNAL);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(platmod_t* module, platmod_device_handle_t,
                                                                    platmod_enabled_eye_t requested_eyes, float x,
                                                                    float y) {
    PLATMOD_OPERATION(module);
    tracker_enabled_eye_t requested = 0;
    if (!to_tracker_eye(requested_eyes, &requested)) return PLATMOD_REFUSE(PLATMOD_ERROR_INTERNAL);
    return PLATMOD_ANSWER_BY(kCalibration, tracker_calibration_remove_point_per_eye(m->tracker, x, y, requested));
}

// Works like the per-eye collection but takes no eye request: the tracker alone says which eyes it
// calibrated. *calibrated_eyes is written only when the request succeeds and the answer is 1, 2 or
// 3.
platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(platmod_t* module, platmod_device_handle_t,
                                                                      platmod_enabled_eye_t* calibrated_eyes) {
    PLATMOD_OPERATION(module);
    if (calibrated_eyes == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    tracker_enabled_eye_t calibrated = 0;
    const tracker_error_t e = tracker_calibration_compute_and_apply_per_eye(m->tracker, &calibrated);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_ANSWER_BY(kCalibration, e);
    if (!from_tracker_eye(calibrated, calibrated_eyes)) return PLATMOD_REFUSE(PLATMOD_ERROR_INTERNAL);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_command_custom_command(platmod_t* module, platmod_device_handle_t, uint32_t custom_command_id,
                                               const void* data, size_t size, platmod_blob_receiver_t receiver,
                                               void* user_data) {
    PLATMOD_OPERATION(module);
    // A command without payload is allowed as null data with size 0; null data with a size is
    // refused, since the tracker would be told to read bytes that are not there.
    if (receiver == nullptr || (data == nullptr && size != 0)) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // The tracker has one custom command, id 0.
    if (custom_command_id != 0) return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
    blob_receiver_t to = {receiver, user_data};
    return PLATMOD_ANSWER_BY(kCustom, tracker_send_custom_command(m->tracker, data, size, pass_blob, &to));
}

platmod_error_t platmod_command_timestamp_get(platmod_t* module, platmod_device_handle_t, int64_t* device_time_us) {
    PLATMOD_OPERATION(module);
    if (device_time_us == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    tracker_timesync_t sample = {};
    // Declared outside the block so that the result is mapped after the clock lock is released.
    tracker_error_t e;
    {
        // Any thread may ask while another reconnects or stops the module.
        platmod_lock clock(m->clock_lock);
        // The pointer is tested and used under the same lock; testing it before taking the lock
        // would let a reconnect replace the tracker in between. Without a tracker the answer is a
        // connection failure.
        e = m->tracker != nullptr ? tracker_timesync(m->tracker, &sample) : TRACKER_ERROR_CONNECTION_FAILED;
    }
    // On failure the caller's variable keeps its old value.
    if (e == TRACKER_ERROR_NO_ERROR) *device_time_us = sample.tracker_time;
    return PLATMOD_ANSWER_BY(platmod_common_map, e);
}

platmod_error_t platmod_command_force_frame_sequence(platmod_t* module, platmod_device_handle_t, int32_t first,
                                                     int32_t second) {
    PLATMOD_OPERATION(module);
    return platmod_frame_command_answer(tracker_force_frame_sequence(m->tracker, first, second));
}

platmod_error_t platmod_command_set_algo_box_mode(platmod_t* module, platmod_device_handle_t, int32_t mode) {
    PLATMOD_OPERATION(module);
    return platmod_frame_command_answer(tracker_set_algo_box_mode(m->tracker, mode));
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
// Both face id commands answer at once without looking at the module or their pointers, so even a
// null module gets this answer and no output is written.
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t*, platmod_device_handle_t, const uint32_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_face_id_enroll(platmod_t*, platmod_device_handle_t, const uint32_t*, uint32_t*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
