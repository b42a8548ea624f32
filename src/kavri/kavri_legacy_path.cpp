// The embedded legacy path: a legacy platform module and an embedded IPC service
// built for one device and pumped from its calls.
#include "kavri/kavri_device.h"

namespace {
constexpr const char* source_file = "internal_device";
}

device_error_t legacy_path_open(kavri_device_t*, char*, size_t) { return DEVICE_ERROR_CONNECTION_FAILED; }
void legacy_path_close(kavri_device_t*) {}
void custom_wait(void*) {}
device_error_t legacy_process(kavri_device_t*, int64_t) { return DEVICE_ERROR_CONNECTION_FAILED; }
bool legacy_data_in_buffer(kavri_device_t*) { return false; }
void legacy_clear_buffers(kavri_device_t*) {}
bool legacy_reconnect_module(kavri_device_t*) { return false; }
bool supports_legacy_stream(kavri_device_t*, int32_t) { return false; }
bool supports_internal_legacy_stream(kavri_device_t*, int32_t) { return false; }
bool legacy_user_presence_supported(kavri_device_t*) { return false; }
kavri_supported_t legacy_capability_supported(kavri_device_t*, int32_t) { return KAVRI_NOT_SUPPORTED; }
kavri_error_t legacy_get_track_box(platmod_t*, void*) { return KAVRI_ERROR_NOT_SUPPORTED; }
bool legacy_get_wait_objects(kavri_device_t*, legacy_wait_objects_t*) { return false; }
void legacy_release_wait_objects(kavri_device_t*) {}
