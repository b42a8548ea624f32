// Stand-ins for the streaming client's device-name read, lens writability,
// internal stream support and stream families, on the streaming client's own
// core operations. Weak, so that the streaming client's own definitions replace
// them once it has them.
#include "research/kavri_pending.h"

#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Carries the caller's buffer through the untyped context pointer to receive_name.
struct name_read {
    char* name;
};

// Needs room for 64 bytes in the caller's buffer: a name with no terminator in its first 63 bytes
// is cut there, and the terminator then lands at index 63.
void receive_name(const prp_property_union_t* value, void* context) {
    auto* read = static_cast<name_read*>(context);
    const size_t length = strnlen(value->device_name.name, 63);
    std::memcpy(read->name, value->device_name.name, length);
    read->name[length] = '\0';
}

}  // namespace

extern "C" {

__attribute__((weak)) kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name) {
    if (device == nullptr || name == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    name_read read = {name};
    // The context is a local of this function, so this relies on receive_name running before
    // kavri_property_get returns. The status of the read is passed on as it is.
    return kavri_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, receive_name, &read);
}

__attribute__((weak)) kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device,
                                                                     kavri_supported_t* writable) {
    if (device == nullptr || writable == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Checked before the lock is taken, so a call made while a callback is in progress is refused
    // instead of waiting for the lock.
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    device_lock lock(device);
    *writable = property_set_supported(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION) ? KAVRI_SUPPORTED
                                                                                      : KAVRI_NOT_SUPPORTED;
    // A lens configuration that cannot be set is an answer, not an error: the status is still
    // success and the caller has to look at writable.
    return KAVRI_ERROR_NO_ERROR;
}

__attribute__((weak)) kavri_error_t kavri_internal_stream_supported(kavri_device_t* device,
                                                                   kavri_internal_stream_t stream,
                                                                   kavri_supported_t* supported) {
    // Only negative stream values are refused here; larger ones go on to supports_internal_stream,
    // which decides the answer.
    if (device == nullptr || supported == nullptr || int32_t(stream) < 0) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    device_lock lock(device);
    *supported = supports_internal_stream(device, int32_t(stream)) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}
}

namespace {

// Erases the callback's type so that one core subscribe call can take every family. The compiler
// no longer checks the match, so the stream constant passed beside it must belong to the same
// family, and the pointer must be cast back to its own type before it is called.
template <typename F>
kavri_any_callback_t any(F callback) {
    return reinterpret_cast<kavri_any_callback_t>(callback);
}

}  // namespace

extern "C" {

// Gaze data uses the plain stream calls, while other families below use the compound or internal
// ones. Each subscribe and its unsubscribe must stay on the same kind of call with the same
// constant.
__attribute__((weak)) kavri_error_t kavri_gaze_data_subscribe(kavri_device_t* device,
                                                              kavri_gaze_data_callback_t callback, void* user_data) {
    return kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, any(callback), user_data);
}

// No callback is named: the device and the stream constant alone say what ends.
__attribute__((weak)) kavri_error_t kavri_gaze_data_unsubscribe(kavri_device_t* device) {
    return kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_DATA);
}

// A compound stream, so both this and its unsubscribe go through the compound calls.
__attribute__((weak)) kavri_error_t kavri_user_position_guide_subscribe(
    kavri_device_t* device, kavri_user_position_guide_callback_t callback, void* user_data) {
    return kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, any(callback), user_data);
}

__attribute__((weak)) kavri_error_t kavri_user_position_guide_unsubscribe(kavri_device_t* device) {
    return kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE);
}

__attribute__((weak)) kavri_error_t kavri_wearable_advanced_data_subscribe(
    kavri_device_t* device, kavri_wearable_advanced_data_callback_t callback, void* user_data) {
    return kavri_compound_stream_subscribe(device, KAVRI_STREAM_WEARABLE_ADVANCED, any(callback), user_data);
}

__attribute__((weak)) kavri_error_t kavri_wearable_advanced_data_unsubscribe(kavri_device_t* device) {
    return kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_WEARABLE_ADVANCED);
}

// The one family here on the internal stream calls; its constant comes from the internal stream
// enumeration, the one kavri_internal_stream_supported takes.
__attribute__((weak)) kavri_error_t kavri_absolute_eye_openness_subscribe(
    kavri_device_t* device, kavri_absolute_eye_openness_callback_t callback, void* user_data) {
    return kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, any(callback),
                                           user_data);
}

__attribute__((weak)) kavri_error_t kavri_absolute_eye_openness_unsubscribe(kavri_device_t* device) {
    return kavri_internal_stream_unsubscribe(device, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS);
}

__attribute__((weak)) kavri_error_t kavri_diagnostics_image_subscribe(kavri_device_t* device,
                                                                      kavri_diagnostics_image_callback_t callback,
                                                                      void* user_data) {
    return kavri_stream_subscribe(device, KAVRI_STREAM_DIAGNOSTICS_IMAGE, any(callback), user_data);
}

__attribute__((weak)) kavri_error_t kavri_diagnostics_image_unsubscribe(kavri_device_t* device) {
    return kavri_stream_unsubscribe(device, KAVRI_STREAM_DIAGNOSTICS_IMAGE);
}

// Not weak, unlike the functions above, so a second ordinary definition of this name would clash
// at link time instead of replacing it.
kavri_error_t research_vl_timesync(kavri_device_t* device, int64_t* request_us, int64_t* device_us,
                                   int64_t* response_us) {
    if (device == nullptr || request_us == nullptr || device_us == nullptr || response_us == nullptr)
        return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    device_lock lock(device);
    // Asked under the lock and before the exchange, so a device without the timestamp command gets
    // a plain not-supported status and no request is made.
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) return KAVRI_ERROR_NOT_SUPPORTED;
    prp_client_timesync_data_t exchange;
    std::memset(&exchange, 0, sizeof exchange);
    // Works on the device's own timesync state, passed by address, which is why the lock must
    // still be held here.
    const device_error_t result = device_timesync(device->api, &device->timesync, device->prp, &exchange);
    // The three times are copied out together and only on success, so after a failure the caller's
    // variables keep their earlier values.
    if (result == DEVICE_ERROR_NO_ERROR) {
        *request_us = exchange.send_time_us;
        *device_us = exchange.device_time_us;
        *response_us = exchange.receive_time_us;
    }
    // Translates the device layer's result, success included, into the client's error type.
    return kavri_error_from_timesync_result(result);
}
}
