// The exported advanced calls: gaze data, one clock exchange, and the legacy
// trackers' sync port, illumination modes and face types.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_advanced";

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_gaze_data_subscribe(kavri_device_t* device, kavri_gaze_data_callback_t callback,
                                                     void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_gaze_data_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_DATA));
}

KAVRI_EXPORT kavri_error_t kavri_timesync(kavri_device_t* device, kavri_timesync_data_t* data) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (data == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET))
        return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    prp_client_timesync_data_t exchange;
    std::memset(&exchange, 0, sizeof exchange);
    const device_error_t result = device_timesync(device->api, &device->timesync, device->prp, &exchange);
    if (result == DEVICE_ERROR_NO_ERROR)
        *data = {exchange.send_time_us, exchange.receive_time_us, exchange.device_time_us};
    return KAVRI_RESULT(device, kavri_error_from_timesync_result(result));
}

}  // extern "C"
