// The device's faults and warnings texts, which the state queries read too.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_internal";

// Both properties answer through the faults member, so the warnings text is read from there too.
// The context is the caller's own buffer, which must have room for KAVRI_FAULTS_SIZE bytes, since
// the caller states no size.
void copy_text(const prp_property_union_t* value, void* text) {
    terminated_string_copy(static_cast<char*>(text), value->faults.text, KAVRI_FAULTS_SIZE);
}

// The exported callers pass their own __func__ and __LINE__, so a logged failure points at the
// call the application made and not at this helper.
kavri_error_t read_text(kavri_device_t* device, prp_property_enum_t property, char* text, const char* function,
                        int line) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    const kavri_error_t result = kavri_property_get(device, property, copy_text, text);
    if (result != KAVRI_ERROR_NO_ERROR)
        log_error_line(device->api, KAVRI_LOG_LEVEL_ERROR, source_file, line, string_from_kavri_error(result),
                       uint32_t(result), function);
    return result;
}

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_get_faults(kavri_device_t* device, char* text) {
    return read_text(device, PRP_PROPERTY_ENUM_FAULTS, text, __func__, __LINE__);
}

KAVRI_EXPORT kavri_error_t kavri_get_warnings(kavri_device_t* device, char* text) {
    return read_text(device, PRP_PROPERTY_ENUM_WARNINGS, text, __func__, __LINE__);
}
}
