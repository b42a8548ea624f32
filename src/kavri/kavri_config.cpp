// The exported configuration and calibration calls.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_config";

void copy_device_name(const prp_property_union_t* value, void* name) {
    terminated_string_copy(static_cast<char*>(name), value->device_name.name, KAVRI_DEVICE_NAME_SIZE);
}

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, copy_device_name, name));
}

}  // extern "C"
