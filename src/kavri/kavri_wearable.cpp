// The exported calls for head-mounted devices.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_wearable";

kavri_error_t property_writable(kavri_device_t* device, prp_property_enum_t property, kavri_supported_t* writable,
                                const char* function, int line) {
    auto result = [&](kavri_error_t error) { return kavri_logged_result(device->api, error, source_file, line, function); };
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (writable == nullptr) return result(KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return result(KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    *writable = property_set_supported(device, property) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device, kavri_supported_t* writable) {
    return property_writable(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, writable, __func__, __LINE__);
}

}  // extern "C"
