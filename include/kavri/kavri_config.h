/* Streaming client, configuration and calibration: the enabled eye, the display
 * area and geometry mounting, the device name, the gaze output frequency, the
 * display id and calibration. */
#ifndef KAVRI_CONFIG_H
#define KAVRI_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

enum { KAVRI_DEVICE_NAME_SIZE = 64 };

/* The device's name as a terminated text of at most 63 characters, written
 * into `name` (KAVRI_DEVICE_NAME_SIZE bytes) on success only. */
KAVRI_EXPORT kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name);

KAVRI_EXTERN_C_END

#endif
