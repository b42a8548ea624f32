/* Streaming client, internal API: device features beyond the public families. */
#ifndef KAVRI_INTERNAL_H
#define KAVRI_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

enum { KAVRI_FAULTS_SIZE = 512 };

/* The device's current faults or warnings as one terminated text of at most
 * KAVRI_FAULTS_SIZE bytes, written into `text` (KAVRI_FAULTS_SIZE bytes). */
KAVRI_EXPORT kavri_error_t kavri_get_faults(kavri_device_t* device, char* text);
KAVRI_EXPORT kavri_error_t kavri_get_warnings(kavri_device_t* device, char* text);

KAVRI_EXTERN_C_END

#endif
