// Records that a tracker hands to its callbacks. Each lives on the decoding
// thread's stack (data pointers lead into the parser's payload storage) and is
// valid only during the callback; a receiver copies what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Eye selection: 1 and 2 one eye each, 3 both.
typedef uint32_t tracker_enabled_eye_t;
enum {
    TRACKER_ENABLED_EYE_LEFT = 1,
    TRACKER_ENABLED_EYE_RIGHT = 2,
    TRACKER_ENABLED_EYE_BOTH = 3,
};

typedef struct tracker_point2d_t { float x, y; } tracker_point2d_t;
typedef struct tracker_point3d_t { float x, y, z; } tracker_point3d_t;

// Gaze stream (1280). Every field is 0 when its column is absent.
typedef struct tracker_gaze_data_t {
    int64_t timestamp;
    tracker_point3d_t left_gaze_origin;
    tracker_point3d_t left_eye_position_normalized;
    tracker_point3d_t left_gaze_point_3d;
    tracker_point2d_t left_gaze_point_2d;
    float left_pupil_diameter;
    uint32_t left_validity;
    tracker_point3d_t right_gaze_origin;
    tracker_point3d_t right_eye_position_normalized;
    tracker_point3d_t right_gaze_point_3d;
    tracker_point2d_t right_gaze_point_2d;
    float right_pupil_diameter;
    uint32_t right_validity;
    tracker_point2d_t combined_gaze_point_2d;
    uint32_t combined_gaze_point_validity;
    uint32_t syncport_present;
    uint32_t syncport_value;
    // Columns 15, 16, 18 and 19 are never decoded; their pairs always read absent.
    uint32_t column15_present;
    uint32_t column15;
    uint32_t column16_present;
    uint32_t column16;
    uint32_t column17_present;
    uint32_t column17;
    uint32_t column18_present;
    uint32_t column18;
    uint32_t column19_present;
    uint32_t column19;
    uint32_t column20_present;
    uint32_t column20;
    // The pair of column 22 comes before that of column 21.
    uint32_t column22_present;
    uint32_t column22;
    uint32_t column21_present;
    uint32_t column21;
    uint32_t left_extra_point_present;
    tracker_point3d_t left_extra_point;
    uint32_t right_extra_point_present;
    tracker_point3d_t right_extra_point;
    float left_eye_openness;
    uint32_t left_eye_openness_validity;
    float right_eye_openness;
    uint32_t right_eye_openness_validity;
} tracker_gaze_data_t;

// Camera image (1281); the bytes are passed beside the record.
typedef struct tracker_image_t {
    int64_t timestamp;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint64_t image_size;
} tracker_image_t;

// Clean-IR image (1282).
typedef struct tracker_clean_ir_t {
    int64_t timestamp;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint64_t image_size;
    uint8_t column6_flag;  // 1 when the row carried column 6
} tracker_clean_ir_t;

// Diagnostics image (1286).
typedef struct tracker_diagnostics_image_t {
    int64_t timestamp;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t column5;
    uint32_t column6;
    uint64_t image_size;
} tracker_diagnostics_image_t;

// User presence (1284).
typedef struct tracker_presence_data_t {
    int64_t timestamp;
    int32_t presence;
} tracker_presence_data_t;

// Digital sync port (1287).
typedef struct tracker_digital_syncport_data_t {
    int64_t timestamp;
    uint32_t value;    // column 3
    uint64_t column2;  // column 2, zero-extended
} tracker_digital_syncport_data_t;

// Custom stream (6000).
typedef struct tracker_custom_data_t {
    uint32_t reserved;
    uint64_t size;
    const void* data;
} tracker_custom_data_t;

// Wearable stream (1285).
typedef struct tracker_wearable_eye_t {
    tracker_point3d_t gaze_vector_a;
    uint32_t gaze_vector_a_validity;
    tracker_point3d_t gaze_vector_b;
    uint32_t gaze_vector_b_validity;
    float pupil_diameter;
    float eye_openness;
    tracker_point2d_t pupil_position;
} tracker_wearable_eye_t;

typedef struct tracker_wearable_combined_t {
    uint32_t vector_received;
    uint32_t validity;
    tracker_point3d_t vector;
} tracker_wearable_combined_t;

typedef struct tracker_wearable_data_t {
    int64_t timestamp;
    uint32_t column15_value;
    uint32_t column14_value;
    tracker_wearable_eye_t left_eye;
    tracker_wearable_eye_t right_eye;
    tracker_wearable_combined_t combined_a;  // columns 20, 21
    tracker_wearable_combined_t combined_b;  // columns 18, 19
} tracker_wearable_data_t;

// Image collection (1288).
enum { TRACKER_MAX_REGION_GROUPS = 10, TRACKER_MAX_LEDS = 64 };

typedef struct tracker_region_group_conf_t {
    uint32_t value1;
    float value2;
    float value3;
    uint32_t value4, value5, value6, value7, value8, value9;
} tracker_region_group_conf_t;

typedef struct tracker_led_conf_t {
    uint32_t value1, value2, value3;
    float value4;
} tracker_led_conf_t;

// The counts are the device's; only min(count, capacity) entries are present, and
// none for a count of 0 or below.
typedef struct tracker_image_collection_t {
    int64_t timestamp;
    uint32_t column2_value, column3_value, column4_value, column5_value, column6_value,
        column7_value;
    int32_t region_group_count;
    tracker_region_group_conf_t region_groups[TRACKER_MAX_REGION_GROUPS];
    uint32_t column9_value, column10_value, column11_value, column12_value, column13_value;
    int32_t led_count;
    tracker_led_conf_t leds[TRACKER_MAX_LEDS];
    uint64_t image_size;
} tracker_image_collection_t;

// Device notifications.
typedef uint32_t tracker_notification_type_t;
enum {
    TRACKER_NOTIFICATION_CALIBRATION_STARTED = 0,
    TRACKER_NOTIFICATION_CALIBRATION_STOPPED = 1,
    TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED = 2,
    TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED = 3,
    TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT = 4,
    TRACKER_NOTIFICATION_TRACK_BOX_CHANGED = 5,
    TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED = 6,
    TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED = 7,
    TRACKER_NOTIFICATION_POWER_SAVE_ENTERED = 8,
    TRACKER_NOTIFICATION_POWER_SAVE_LEFT = 9,
    TRACKER_NOTIFICATION_DEVICE_RESUMED = 10,
    TRACKER_NOTIFICATION_DEVICE_PAUSED = 11,
    TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED = 12,
    TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED = 13,
    TRACKER_NOTIFICATION_FAULTS_CHANGED = 14,
    TRACKER_NOTIFICATION_WARNINGS_CHANGED = 15,
    TRACKER_NOTIFICATION_FACE_TYPE_CHANGED = 16,
};

typedef uint32_t tracker_notification_value_type_t;
enum {
    TRACKER_NOTIFICATION_VALUE_NONE = 0,
    TRACKER_NOTIFICATION_VALUE_FLOAT = 1,
    TRACKER_NOTIFICATION_VALUE_STATE = 2,
    TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA = 3,
    TRACKER_NOTIFICATION_VALUE_U32 = 4,
    TRACKER_NOTIFICATION_VALUE_ENABLED_EYE = 5,
    TRACKER_NOTIFICATION_VALUE_STRING = 6,
};

enum { TRACKER_NOTIFICATION_TEXT_SIZE = 512 };

typedef struct tracker_notification_t {
    tracker_notification_type_t type;
    tracker_notification_value_type_t value_type;  // which member of value is meaningful
    union {
        float float_value;
        uint32_t state;
        struct {
            tracker_point3d_t top_left;
            tracker_point3d_t top_right;
            tracker_point3d_t bottom_left;
        } display_area;
        uint32_t u32_value;
        tracker_enabled_eye_t enabled_eye;
        char text[TRACKER_NOTIFICATION_TEXT_SIZE];
    } value;
} tracker_notification_t;

}
