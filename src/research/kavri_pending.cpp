// Stand-ins for the streaming client's device-name read, lens writability and
// internal stream support, on the streaming client's own core operations. Weak,
// so that the streaming client's own definitions replace them once it has them.
#include "research/kavri_pending.h"

#include <cstring>

#include "kavri/kavri_device.h"

namespace {

struct name_read {
    char* name;
};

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
    return kavri_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, receive_name, &read);
}

__attribute__((weak)) kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device,
                                                                     kavri_supported_t* writable) {
    if (device == nullptr || writable == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    device_lock lock(device);
    *writable = property_set_supported(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION) ? KAVRI_SUPPORTED
                                                                                      : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

__attribute__((weak)) kavri_error_t kavri_internal_stream_supported(kavri_device_t* device,
                                                                   kavri_internal_stream_t stream,
                                                                   kavri_supported_t* supported) {
    if (device == nullptr || supported == nullptr || int32_t(stream) < 0) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return KAVRI_ERROR_CALLBACK_IN_PROGRESS;
    device_lock lock(device);
    *supported = supports_internal_stream(device, int32_t(stream)) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}
}
