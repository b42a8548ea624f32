/* Streaming client, head-mounted devices: wearable data, foveated gaze and the
 * lens configuration. Outputs are written on success only. */
#ifndef KAVRI_WEARABLE_H
#define KAVRI_WEARABLE_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

/* The positions of the two lenses. */
typedef struct kavri_lens_configuration_t {
    kavri_point3d_t left;
    kavri_point3d_t right;
} kavri_lens_configuration_t;

enum { KAVRI_LENS_CONFIGURATION_EXTENDED_VALUES = 12 };

/* Twelve values whose meaning is the platform runtime's. */
typedef struct kavri_lens_configuration_extended_t {
    float values[KAVRI_LENS_CONFIGURATION_EXTENDED_VALUES];
} kavri_lens_configuration_extended_t;

/* On a device that offers only the combined wearable stream, the consumer and
 * the advanced data share it: it runs while either is subscribed. */
KAVRI_EXPORT kavri_error_t kavri_wearable_consumer_data_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_consumer_data_callback_t callback,
                                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_consumer_data_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_advanced_data_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_advanced_data_callback_t callback,
                                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_advanced_data_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_foveated_gaze_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_foveated_gaze_callback_t callback,
                                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_foveated_gaze_unsubscribe(kavri_device_t* device);

KAVRI_EXPORT kavri_error_t kavri_get_lens_configuration(kavri_device_t* device,
                                                        kavri_lens_configuration_t* configuration);
KAVRI_EXPORT kavri_error_t kavri_set_lens_configuration(kavri_device_t* device,
                                                        const kavri_lens_configuration_t* configuration);
/* Whether the device takes a lens configuration: KAVRI_SUPPORTED or not. */
KAVRI_EXPORT kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device, kavri_supported_t* writable);
KAVRI_EXPORT kavri_error_t kavri_get_lens_configuration_extended(kavri_device_t* device,
                                                                 kavri_lens_configuration_extended_t* configuration);
KAVRI_EXPORT kavri_error_t kavri_set_lens_configuration_extended(
    kavri_device_t* device, const kavri_lens_configuration_extended_t* configuration);
KAVRI_EXPORT kavri_error_t kavri_lens_configuration_extended_writable(kavri_device_t* device,
                                                                      kavri_supported_t* writable);

KAVRI_EXTERN_C_END

#endif
