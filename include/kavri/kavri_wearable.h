/* Streaming client, head-mounted devices: wearable data, foveated gaze and the
 * lens configuration. */
#ifndef KAVRI_WEARABLE_H
#define KAVRI_WEARABLE_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

/* The positions of the two lenses. */
typedef struct kavri_lens_configuration_t {
    kavri_point3d_t left;
    kavri_point3d_t right;
} kavri_lens_configuration_t;

/* Whether the device takes a lens configuration: KAVRI_SUPPORTED or not. */
KAVRI_EXPORT kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device, kavri_supported_t* writable);

KAVRI_EXTERN_C_END

#endif
