/* Streaming client, internal API: device features beyond the public families. */
#ifndef KAVRI_INTERNAL_H
#define KAVRI_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

KAVRI_EXTERN_C_BEGIN

enum {
    KAVRI_FAULTS_SIZE = 512,
    KAVRI_LEGACY_TEXT_SIZE = 64,          /* names and descriptions, terminator included */
    KAVRI_CONFIGURATION_VALUE_SIZE = 512  /* a configuration key's value */
};

/* ------------------------------------------------ legacy trackers' own records */

/* The streams of a legacy tracker, as its stream-type listing names them. */
typedef enum kavri_stream_id_t {
    KAVRI_STREAM_ID_NONE = 0,
    KAVRI_STREAM_ID_GAZE = 1,
    KAVRI_STREAM_ID_EYE_IMAGE = 2,
    KAVRI_STREAM_ID_CLEAN_IR_IMAGE = 3,
    KAVRI_STREAM_ID_USER_PRESENCE = 4,
    KAVRI_STREAM_ID_WEARABLE = 5,
    KAVRI_STREAM_ID_6 = 6,
    KAVRI_STREAM_ID_CUSTOM = 7,
    KAVRI_STREAM_ID_DIAGNOSTICS_IMAGE = 8,
    KAVRI_STREAM_ID_DIGITAL_SYNCPORT = 9,
    KAVRI_STREAM_ID_HEAD_POSE = 10, /* from velmo services, not from the tracker */
    KAVRI_STREAM_ID_IMAGE_COLLECTION = 11,
    KAVRI_STREAM_ID_CUSTOM_DATA = 12, /* the custom stream under a second name */
    KAVRI_STREAM_ID_13 = 13,
    KAVRI_STREAM_ID_14 = 14,
    KAVRI_STREAM_ID_UNDECODED = 15,
    KAVRI_STREAM_ID_COUNT = 16
} kavri_stream_id_t;

typedef struct kavri_stream_type_t {
    int32_t stream_id; /* a kavri_stream_id_t */
    uint32_t parameter;
    char name[KAVRI_LEGACY_TEXT_SIZE];
    char description[KAVRI_LEGACY_TEXT_SIZE];
} kavri_stream_type_t;

typedef struct kavri_stream_type_column_t {
    uint32_t column_id;
    uint32_t parameter1;
    uint32_t parameter2;
    char name[KAVRI_LEGACY_TEXT_SIZE];
    char description[KAVRI_LEGACY_TEXT_SIZE];
} kavri_stream_type_column_t;

typedef struct kavri_extension_t {
    uint32_t id;
    uint32_t version;
    char name[KAVRI_LEGACY_TEXT_SIZE];
    uint32_t value;
} kavri_extension_t;

/* An eye image. The time stamp is the device's plus the clock offset; the data
 * holds width x height pixels of bits_per_pixel + padding_bits_per_pixel bits. */
typedef struct kavri_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    int32_t padding_bits_per_pixel; /* 0 when width or height is 0 */
    uint32_t width;
    uint32_t height;
    const void* data;
} kavri_image_t;

/* An eye image taken without the tracker's illumination. */
typedef struct kavri_clean_ir_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    int32_t padding_bits_per_pixel;
    uint32_t width;
    uint32_t height;
    const void* data;
    uint8_t marker; /* 1 when the device marked the image */
} kavri_clean_ir_image_t;

/* One eye of a raw gaze sample; validity codes below 2 mean valid. */
typedef struct kavri_gaze_raw_eye_t {
    kavri_point3d_t gaze_origin;
    kavri_point3d_t eye_position_normalized;
    kavri_point3d_t gaze_point_3d;
    kavri_point2d_t gaze_point_2d;
    float pupil_diameter;
    uint32_t validity;
} kavri_gaze_raw_eye_t;

/* An optional value of a raw gaze sample: present is 1 when the device sent it. */
typedef struct kavri_gaze_raw_value_t {
    uint32_t present;
    uint32_t value;
} kavri_gaze_raw_value_t;

enum { KAVRI_GAZE_RAW_VALUES = 8 };

/* A gaze sample as the tracker sent it, in the device's own time. */
typedef struct kavri_gaze_raw_t {
    int64_t timestamp_us;
    kavri_gaze_raw_eye_t left;
    kavri_gaze_raw_eye_t right;
    kavri_point2d_t combined_gaze_point_2d;
    uint32_t combined_gaze_point_validity; /* 1 valid */
    kavri_gaze_raw_value_t syncport;
    kavri_gaze_raw_value_t values[KAVRI_GAZE_RAW_VALUES];
    uint32_t left_extra_point_present;
    kavri_point3d_t left_extra_point;
    uint32_t right_extra_point_present;
    kavri_point3d_t right_extra_point;
    float left_eye_openness; /* the eye-openness values are left 0 */
    uint32_t left_eye_openness_present;
    float right_eye_openness;
    uint32_t right_eye_openness_present;
} kavri_gaze_raw_t;

/* The gaze point for foveated rendering: it moves only when the gaze moves by
 * more than 0.02 of the display area. */
typedef struct kavri_foveated_rendering_gaze_point_t {
    int64_t timestamp_us; /* the device's plus the clock offset */
    int32_t validity;
    float x;
    float y;
} kavri_foveated_rendering_gaze_point_t;

typedef struct kavri_display_info_t {
    char name[KAVRI_LEGACY_TEXT_SIZE];
    int32_t value1;
    int32_t value2;
} kavri_display_info_t;

typedef enum kavri_gaze_hid_t {
    KAVRI_GAZE_HID_DISABLED = 0,
    KAVRI_GAZE_HID_ENABLED = 1
} kavri_gaze_hid_t;

typedef void (*kavri_stream_type_callback_t)(const kavri_stream_type_t* stream_type, void* user_data);
typedef void (*kavri_stream_type_column_callback_t)(const kavri_stream_type_column_t* column,
                                                    void* user_data);
typedef void (*kavri_extension_callback_t)(const kavri_extension_t* extension, void* user_data);
typedef void (*kavri_image_callback_t)(const kavri_image_t* image, void* user_data);
typedef void (*kavri_clean_ir_image_callback_t)(const kavri_clean_ir_image_t* image, void* user_data);
typedef void (*kavri_gaze_raw_callback_t)(const kavri_gaze_raw_t* gaze, void* user_data);
typedef void (*kavri_foveated_rendering_gaze_point_callback_t)(
    const kavri_foveated_rendering_gaze_point_t* point, void* user_data);
/* The port value, the device time stamp and that time plus the clock offset. */
typedef void (*kavri_digital_syncport_callback_t)(uint32_t value, int64_t device_time_us,
                                                  int64_t system_time_us, void* user_data);
/* Illumination modes and face types, one terminated name per call. */
typedef void (*kavri_name_callback_t)(const char* name, void* user_data);
/* Diagnostics data; valid during the call only. */
typedef void (*kavri_data_callback_t)(const void* data, size_t size, void* user_data);

/* The device's current faults or warnings as one terminated text of at most
 * KAVRI_FAULTS_SIZE bytes, written into `text` (KAVRI_FAULTS_SIZE bytes). */
KAVRI_EXPORT kavri_error_t kavri_get_faults(kavri_device_t* device, char* text);
KAVRI_EXPORT kavri_error_t kavri_get_warnings(kavri_device_t* device, char* text);

KAVRI_EXTERN_C_END

#endif
