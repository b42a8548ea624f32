// The exported internal calls: internal and custom streams, custom commands,
// retrievals, queries, further device properties and face id.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_internal";

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_internal_stream_supported(kavri_device_t* device, kavri_internal_stream_t stream,
                                                           kavri_supported_t* supported) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (supported == nullptr || int32_t(stream) < 0) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    *supported = supports_internal_stream(device, stream) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

}  // extern "C"
