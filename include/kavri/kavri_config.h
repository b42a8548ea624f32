/* Streaming client, configuration and calibration: the enabled eye, the display
 * area and geometry mounting, the device name, the gaze output frequency, the
 * display id and calibration.
 *
 * Outputs are written on success only. Callbacks that a call invokes before it
 * returns (calibration data, output frequencies, parsed points) run on the
 * calling thread; the calibration-data callback runs with the device locked and
 * must not call the streaming client, the output-frequency callback must not
 * call operations of the same device. */
#ifndef KAVRI_CONFIG_H
#define KAVRI_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

enum {
    KAVRI_DEVICE_NAME_SIZE = 64,       /* read buffer; a name written may have 255 characters */
    KAVRI_DISPLAY_ID_SIZE = 256,
    KAVRI_CALIBRATION_STIMULUS_POINTS_MAX = 32
};

/* How the display hangs on the device, as the device reported it at connect.
 * Offsets in millimetres, the tilt about the x axis in degrees. */
typedef struct kavri_geometry_mounting_t {
    uint32_t value1;
    float value2;
    float tilt_deg;
    kavri_point3d_t display_pivot_offset;
    kavri_point3d_t device_pivot_offset;
} kavri_geometry_mounting_t;

typedef enum kavri_calibration_eye_validity_t {
    KAVRI_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED = 0,
    KAVRI_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED = 1,
    KAVRI_CALIBRATION_EYE_VALIDITY_VALID_AND_USED = 2
} kavri_calibration_eye_validity_t;

/* One point of a calibration, as kavri_calibration_parse reads it. */
typedef struct kavri_calibration_point_t {
    kavri_point2d_t point;
    int32_t left_status; /* a kavri_calibration_eye_validity_t */
    kavri_point2d_t left_position;
    int32_t right_status; /* a kavri_calibration_eye_validity_t */
    kavri_point2d_t right_position;
} kavri_calibration_point_t;

/* One stimulus point, nine values as the device gives them. */
typedef struct kavri_calibration_stimulus_point_t {
    float value1;
    float value2;
    float value3;
    int32_t value4;
    float value5;
    float value6;
    int32_t value7;
    float value8;
    float value9;
} kavri_calibration_stimulus_point_t;

typedef struct kavri_calibration_stimulus_points_t {
    int32_t count; /* at most KAVRI_CALIBRATION_STIMULUS_POINTS_MAX */
    kavri_calibration_stimulus_point_t points[KAVRI_CALIBRATION_STIMULUS_POINTS_MAX];
} kavri_calibration_stimulus_points_t;

/* A calibration blob of the device; valid during the call only. */
typedef void (*kavri_calibration_data_callback_t)(const void* data, size_t size, void* user_data);
typedef void (*kavri_calibration_point_callback_t)(const kavri_calibration_point_t* point, void* user_data);

/* ------------------------------------------------------------- properties */

KAVRI_EXPORT kavri_error_t kavri_get_enabled_eye(kavri_device_t* device, kavri_enabled_eye_t* eye);
/* KAVRI_ERROR_INVALID_PARAMETER for a value other than 0, 1 and 2. */
KAVRI_EXPORT kavri_error_t kavri_set_enabled_eye(kavri_device_t* device, kavri_enabled_eye_t eye);
KAVRI_EXPORT kavri_error_t kavri_get_display_area(kavri_device_t* device, kavri_display_area_t* display_area);
KAVRI_EXPORT kavri_error_t kavri_set_display_area(kavri_device_t* device, const kavri_display_area_t* display_area);
/* The device's name as a terminated text of at most 63 characters, written
 * into `name` (KAVRI_DEVICE_NAME_SIZE bytes) on success only. */
KAVRI_EXPORT kavri_error_t kavri_get_device_name(kavri_device_t* device, char* name);
/* At most 255 characters are sent. */
KAVRI_EXPORT kavri_error_t kavri_set_device_name(kavri_device_t* device, const char* name);
KAVRI_EXPORT kavri_error_t kavri_get_output_frequency(kavri_device_t* device, float* frequency_hz);
/* KAVRI_ERROR_INVALID_PARAMETER below 0. */
KAVRI_EXPORT kavri_error_t kavri_set_output_frequency(kavri_device_t* device, float frequency_hz);
/* Every frequency the device offers, one call each, in the device's order. */
KAVRI_EXPORT kavri_error_t kavri_enumerate_output_frequencies(kavri_device_t* device,
                                                              kavri_output_frequency_callback_t callback,
                                                              void* user_data);
KAVRI_EXPORT kavri_error_t kavri_output_frequency_subscribe(kavri_device_t* device,
                                                            kavri_output_frequency_callback_t callback,
                                                            void* user_data);
KAVRI_EXPORT kavri_error_t kavri_output_frequency_unsubscribe(kavri_device_t* device);
/* display_id: KAVRI_DISPLAY_ID_SIZE bytes. */
KAVRI_EXPORT kavri_error_t kavri_get_display_id(kavri_device_t* device, char* display_id);
KAVRI_EXPORT kavri_error_t kavri_set_display_id(kavri_device_t* device, const char* display_id);
KAVRI_EXPORT kavri_error_t kavri_display_id_subscribe(kavri_device_t* device, kavri_display_id_callback_t callback,
                                                      void* user_data);
KAVRI_EXPORT kavri_error_t kavri_display_id_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_calibration_stimulus_points_get(kavri_device_t* device,
                                                                 kavri_calibration_stimulus_points_t* points);
/* As cached when the device connected. */
KAVRI_EXPORT kavri_error_t kavri_get_geometry_mounting(kavri_device_t* device,
                                                       kavri_geometry_mounting_t* geometry_mounting);
/* The display area of a width x height display mounted as given, moved
 * `horizontal_offset` to the left; touches no device. */
KAVRI_EXPORT kavri_error_t kavri_calculate_display_area_basic(kavri_api_t* api, float width, float height,
                                                              float horizontal_offset,
                                                              const kavri_geometry_mounting_t* geometry_mounting,
                                                              kavri_display_area_t* display_area);

/* ------------------------------------------------------------ calibration */

/* A calibration started by this client must be stopped before another starts;
 * the other calibration calls but retrieve and apply need one started. */
KAVRI_EXPORT kavri_error_t kavri_calibration_start(kavri_device_t* device, kavri_enabled_eye_t eye);
KAVRI_EXPORT kavri_error_t kavri_calibration_stop(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_2d(kavri_device_t* device, float x, float y);
KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_3d(kavri_device_t* device, float x, float y, float z);
/* collected_eyes: the eyes the device collected for. */
KAVRI_EXPORT kavri_error_t kavri_calibration_collect_data_per_eye_2d(kavri_device_t* device, float x, float y,
                                                                     kavri_enabled_eye_t eye,
                                                                     kavri_enabled_eye_t* collected_eyes);
KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_2d(kavri_device_t* device, float x, float y);
KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_3d(kavri_device_t* device, float x, float y, float z);
KAVRI_EXPORT kavri_error_t kavri_calibration_discard_data_per_eye_2d(kavri_device_t* device, float x, float y,
                                                                     kavri_enabled_eye_t eye);
KAVRI_EXPORT kavri_error_t kavri_calibration_clear(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_calibration_compute_and_apply(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_calibration_compute_and_apply_per_eye(kavri_device_t* device,
                                                                       kavri_enabled_eye_t* calibrated_eyes);
/* The device's current calibration, handed to the callback once. */
KAVRI_EXPORT kavri_error_t kavri_calibration_retrieve(kavri_device_t* device,
                                                      kavri_calibration_data_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_calibration_apply(kavri_device_t* device, const void* data, size_t size);
/* The points of a retrieved calibration, one callback call each; reads nothing
 * outside data[0, size) and calls nothing for a blob whose counts do not fit. */
KAVRI_EXPORT kavri_error_t kavri_calibration_parse(kavri_api_t* api, const void* data, size_t size,
                                                   kavri_calibration_point_callback_t callback, void* user_data);

KAVRI_EXTERN_C_END

#endif
