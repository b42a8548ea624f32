// The exported advanced calls: gaze data, one clock exchange, and the legacy
// trackers' sync port, illumination modes and face types.
#include <cstring>

#include "kavri/kavri_device.h"

#include "platmod/platmod_legacy.h"

namespace {

constexpr const char* source_file = "kavri_advanced";

// The sync port is a stream of legacy trackers only: its support test answers
// false on every other device. The guard comes first, as a callback of this
// device may hold the device mutex.
kavri_error_t syncport_supported(kavri_device_t* device) {
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    // The lock covers the support test alone: its scope ends on return, before the callers go on
    // to with_legacy_module.
    device_lock lock(device);
    return supports_stream(device, KAVRI_STREAM_DIGITAL_SYNCPORT) ? KAVRI_ERROR_NO_ERROR : KAVRI_ERROR_NOT_SUPPORTED;
}


}  // namespace

extern "C" {

// The typed callback goes through any_callback into the general subscribe call, so the stream
// constant and the callback type have to be changed together.
KAVRI_EXPORT kavri_error_t kavri_gaze_data_subscribe(kavri_device_t* device, kavri_gaze_data_callback_t callback,
                                                     void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_gaze_data_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_DATA));
}

// Runs one clock exchange and hands its three timestamps to the caller. It works on the same
// device->timesync state as kavri_update_timesync, which is why the device lock is held across the
// exchange.
KAVRI_EXPORT kavri_error_t kavri_timesync(kavri_device_t* device, kavri_timesync_data_t* data) {
    // Without a device there is no API context to log through, so this refusal is returned bare;
    // the later ones go through KAVRI_RESULT.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (data == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Tested before the lock is taken: a thread inside a callback may already hold the device
    // mutex.
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // Asked under the lock and before the exchange, so a device without the timestamp command gets
    // KAVRI_ERROR_NOT_SUPPORTED and no exchange is tried.
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET))
        return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    prp_client_timesync_data_t exchange;
    std::memset(&exchange, 0, sizeof exchange);
    const device_error_t result = device_timesync(device->api, &device->timesync, device->prp, &exchange);
    // The caller's struct is written on success alone; after a failed exchange it still holds what
    // it held before.
    if (result == DEVICE_ERROR_NO_ERROR)
        *data = {exchange.send_time_us, exchange.receive_time_us, exchange.device_time_us};
    return KAVRI_RESULT(device, kavri_error_from_timesync_result(result));
}

// Arguments are checked first, then support, then the legacy module is called. A device without
// the sync port stream is therefore answered with KAVRI_ERROR_NOT_SUPPORTED before
// with_legacy_module is reached.
KAVRI_EXPORT kavri_error_t kavri_digital_syncport_subscribe(kavri_device_t* device,
                                                            kavri_digital_syncport_callback_t callback,
                                                            void* user_data) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    const kavri_error_t supported = syncport_supported(device);
    if (supported != KAVRI_ERROR_NO_ERROR) return KAVRI_RESULT(device, supported);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(digital_syncport_subscribe, callback, user_data)));
}

// Runs the same support test as subscribing, so a call from inside a callback is refused here too,
// and a handler cannot unsubscribe itself.
KAVRI_EXPORT kavri_error_t kavri_digital_syncport_unsubscribe(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    const kavri_error_t supported = syncport_supported(device);
    if (supported != KAVRI_ERROR_NO_ERROR) return KAVRI_RESULT(device, supported);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(digital_syncport_unsubscribe)));
}

// The callback is checked here, before the legacy call is built around it; the result of that call
// is what the caller gets.
KAVRI_EXPORT kavri_error_t kavri_enumerate_illumination_modes(kavri_device_t* device, kavri_name_callback_t callback,
                                                              void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(
        device, with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_illumination_modes, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_set_illumination_mode(kavri_device_t* device, const char* mode) {
    if (mode == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(set_illumination_mode, mode)));
}

// The signature carries no buffer size, so the caller's buffer must be large enough for whatever
// name the module writes.
KAVRI_EXPORT kavri_error_t kavri_get_illumination_mode(kavri_device_t* device, char* mode) {
    if (mode == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(get_illumination_mode, mode)));
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_face_types(kavri_device_t* device, kavri_name_callback_t callback,
                                                      void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_face_types, callback, user_data)));
}

// Follows the pattern of kavri_set_illumination_mode: a null name is refused before
// with_legacy_module is entered, and the module's own verdict on the name is passed back.
KAVRI_EXPORT kavri_error_t kavri_set_face_type(kavri_device_t* device, const char* face_type) {
    if (face_type == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(set_face_type, face_type)));
}

KAVRI_EXPORT kavri_error_t kavri_get_face_type(kavri_device_t* device, char* face_type) {
    if (face_type == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(get_face_type, face_type)));
}

}  // extern "C"
