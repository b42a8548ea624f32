/* Streaming client, advanced calls: gaze data, one clock exchange, and the
 * digital sync port, illumination modes and face types of legacy trackers
 * (KAVRI_ERROR_NOT_SUPPORTED on devices of a platform runtime). */
#ifndef KAVRI_ADVANCED_H
#define KAVRI_ADVANCED_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

/* One clock exchange; the two system times are on the clock of system time
 * stamps (kavri_system_clock). */
typedef struct kavri_timesync_data_t {
    int64_t request_sent_us;
    int64_t response_received_us;
    int64_t device_time_stamp_us;
} kavri_timesync_data_t;

KAVRI_EXPORT kavri_error_t kavri_gaze_data_subscribe(kavri_device_t* device, kavri_gaze_data_callback_t callback,
                                                     void* user_data);
KAVRI_EXPORT kavri_error_t kavri_gaze_data_unsubscribe(kavri_device_t* device);

/* One clock exchange, which also feeds the device's clock offset; the record is
 * written on success only. */
KAVRI_EXPORT kavri_error_t kavri_timesync(kavri_device_t* device, kavri_timesync_data_t* data);

/* Legacy trackers only. The callback gets the port value, the device time stamp
 * and that time plus the clock offset, in the processing step. */
KAVRI_EXPORT kavri_error_t kavri_digital_syncport_subscribe(kavri_device_t* device,
                                                            kavri_digital_syncport_callback_t callback,
                                                            void* user_data);
KAVRI_EXPORT kavri_error_t kavri_digital_syncport_unsubscribe(kavri_device_t* device);

/* Legacy trackers only. Names are terminated; the get calls write
 * KAVRI_LEGACY_TEXT_SIZE bytes at most. */
KAVRI_EXPORT kavri_error_t kavri_enumerate_illumination_modes(kavri_device_t* device, kavri_name_callback_t callback,
                                                              void* user_data);
KAVRI_EXPORT kavri_error_t kavri_set_illumination_mode(kavri_device_t* device, const char* mode);
KAVRI_EXPORT kavri_error_t kavri_get_illumination_mode(kavri_device_t* device, char* mode);
KAVRI_EXPORT kavri_error_t kavri_enumerate_face_types(kavri_device_t* device, kavri_name_callback_t callback,
                                                      void* user_data);
KAVRI_EXPORT kavri_error_t kavri_set_face_type(kavri_device_t* device, const char* face_type);
KAVRI_EXPORT kavri_error_t kavri_get_face_type(kavri_device_t* device, char* face_type);

KAVRI_EXTERN_C_END

#endif
