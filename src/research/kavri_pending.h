// Streaming-client calls the connection check uses that the streaming client does
// not export yet; kavri_pending.cpp stands in for them until it does.
#pragma once

#include "kavri/kavri.h"

extern "C" {
// name: 64 bytes, at most 63 characters read from the device.
kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name);
kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device, kavri_supported_t* writable);
kavri_error_t kavri_internal_stream_supported(kavri_device_t* device, kavri_internal_stream_t stream,
                                              kavri_supported_t* supported);
}
