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

// The stream families the research streams subscribe.
kavri_error_t kavri_gaze_data_subscribe(kavri_device_t* device, kavri_gaze_data_callback_t callback,
                                        void* user_data);
kavri_error_t kavri_gaze_data_unsubscribe(kavri_device_t* device);
kavri_error_t kavri_user_position_guide_subscribe(kavri_device_t* device,
                                                  kavri_user_position_guide_callback_t callback, void* user_data);
kavri_error_t kavri_user_position_guide_unsubscribe(kavri_device_t* device);
kavri_error_t kavri_wearable_advanced_data_subscribe(kavri_device_t* device,
                                                     kavri_wearable_advanced_data_callback_t callback,
                                                     void* user_data);
kavri_error_t kavri_wearable_advanced_data_unsubscribe(kavri_device_t* device);
kavri_error_t kavri_absolute_eye_openness_subscribe(kavri_device_t* device,
                                                    kavri_absolute_eye_openness_callback_t callback,
                                                    void* user_data);
kavri_error_t kavri_absolute_eye_openness_unsubscribe(kavri_device_t* device);
kavri_error_t kavri_diagnostics_image_subscribe(kavri_device_t* device, kavri_diagnostics_image_callback_t callback,
                                                void* user_data);
kavri_error_t kavri_diagnostics_image_unsubscribe(kavri_device_t* device);

// One clock exchange: request and response on the system clock, the device time
// of the answer; feeds the device's clock offset too. Nothing written on failure.
kavri_error_t research_vl_timesync(kavri_device_t* device, int64_t* request_us, int64_t* device_us,
                                   int64_t* response_us);
}
