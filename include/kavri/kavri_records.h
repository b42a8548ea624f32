/* Records handed to the stream, compound-stream and property callbacks of a
 * streaming device. Each lives on the stack of the delivering call and is valid
 * only while the callback runs; data pointers in it point into the package.
 * Time stamps are int64 microseconds: a device time stamp as the device gave it,
 * a system time stamp on the computer's monotonic clock (kavri_system_clock).
 * A validity is 1 when the value it precedes is valid, else 0. */
#ifndef KAVRI_RECORDS_H
#define KAVRI_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

/* Defines the plain C structs that device data is delivered in, and the function pointer types
   that receive them, with C linkage for C and C++ callers. A stream callback gets a const pointer
   to one record plus the user_data pointer, and returns nothing, so it has no way to report an
   error to the deliverer. Small lists sit inside the record as fixed arrays with a count, while
   image bytes, log entries and texts are reached through borrowed pointers. The structs form a
   binary interface: reordering members or changing an array bound requires both sides to be
   rebuilt. */
KAVRI_EXTERN_C_BEGIN

/* ----------------------------------------------------------------- streams */

typedef struct kavri_gaze_point_t {
    int64_t timestamp_us; /* system */
    int32_t validity;
    kavri_point2d_t position_xy; /* normalized on the display area */
} kavri_gaze_point_t;

/* The eyes carry separate validities, so one can be valid while the other is not; test each before
   using its point. */
typedef struct kavri_gaze_origin_t {
    int64_t timestamp_us; /* system */
    int32_t left_validity;
    kavri_point3d_t left;
    int32_t right_validity;
    kavri_point3d_t right;
} kavri_gaze_origin_t;

/* Has the same members as kavri_gaze_origin_t, but the points are normalized; the separate type
   lets the compiler reject a callback registered for the wrong one. */
typedef struct kavri_eye_position_normalized_t {
    int64_t timestamp_us; /* system */
    int32_t left_validity;
    kavri_point3d_t left;
    int32_t right_validity;
    kavri_point3d_t right;
} kavri_eye_position_normalized_t;

/* Position and each rotation angle are meaningful only while their validity is 1. */
typedef struct kavri_head_pose_t {
    int64_t timestamp_us; /* system */
    int32_t position_validity;
    kavri_point3d_t position;
    /* Rotation is flagged per angle while position has one flag for the whole point: with flags 1,
       0, 1 the first and third angles are usable and the second is not. */
    int32_t rotation_validity_x;
    int32_t rotation_validity_y;
    int32_t rotation_validity_z;
    kavri_point3d_t rotation;
} kavri_head_pose_t;

typedef struct kavri_gaze_data_eye_t {
    int32_t gaze_origin_validity;
    kavri_point3d_t gaze_origin;
    int32_t eye_position_validity;
    kavri_point3d_t eye_position_normalized;
    int32_t gaze_point_validity;
    kavri_point3d_t gaze_point;          /* in space */
    /* Has no validity of its own; gaze_point_validity is the flag that stands ahead of both forms
       of the gaze point. */
    kavri_point2d_t gaze_point_on_display; /* normalized on the display area */
    int32_t optional_point_validity;
    kavri_point3d_t optional_point;
    int32_t pupil_validity;
    float pupil_diameter;
} kavri_gaze_data_eye_t;

/* The two time stamps belong to different clocks, so their difference is not a latency. Compare
   device stamps with device stamps, and system stamps with kavri_system_clock. */
typedef struct kavri_gaze_data_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    kavri_gaze_data_eye_t left;
    kavri_gaze_data_eye_t right;
} kavri_gaze_data_t;

typedef struct kavri_head_position_t {
    int64_t timestamp_us; /* system */
    int32_t validity;
    kavri_point3d_t position;
} kavri_head_position_t;

/* One validity covers the whole rotation here, unlike kavri_head_pose_t with its flag per angle. */
typedef struct kavri_head_rotation_t {
    int64_t timestamp_us; /* system */
    int32_t validity;
    kavri_point3d_t rotation;
} kavri_head_rotation_t;

/* Enumerators are integer constant expressions in C, which a const int is not, so they can size
   the struct arrays below. Raising one moves every member after the array and enlarges the record
   on the delivering stack. */
enum {
    KAVRI_IMAGE_COLLECTION_DESCRIPTORS_MAX = 10,
    KAVRI_IMAGE_COLLECTION_IMAGES_MAX = 64,
    KAVRI_MULTIPLE_FACES_MAX = 64,
    KAVRI_IMAGE_REGIONS_MAX = 4
};

typedef struct kavri_image_descriptor_t {
    uint32_t value1;
    float value2;
    float value3;
    uint32_t values[6];
} kavri_image_descriptor_t;

/* Four 4-byte members make 16 bytes, so the 64 slots in kavri_image_collection_t take 1024 bytes
   whether or not they are filled. */
typedef struct kavri_image_collection_image_t {
    uint32_t values[3];
    float value;
} kavri_image_collection_image_t;

/* Only the counted descriptors and images are filled; the rest is zero. */
typedef struct kavri_image_collection_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    uint32_t header[6];
    /* Bounds the loop over descriptors: with a count of 3, indexes 0 to 2 are filled and 3 to 9
       are zero. Go by the count and not by a zero slot, since a filled descriptor may hold zeros
       too. */
    int32_t descriptor_count;
    kavri_image_descriptor_t descriptors[KAVRI_IMAGE_COLLECTION_DESCRIPTORS_MAX];
    uint32_t values[5];
    int32_t image_count;
    kavri_image_collection_image_t images[KAVRI_IMAGE_COLLECTION_IMAGES_MAX];
    uint64_t data_size;
    /* Assigning the struct copies this pointer but not the bytes behind it. To keep the image past
       the callback, copy data_size bytes as well. */
    const void* data;
} kavri_image_collection_t;

typedef struct kavri_face_t {
    float box[4];
    uint32_t id;
    int32_t state; /* 0, 1 or 2 */
} kavri_face_t;

typedef struct kavri_multiple_faces_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    /* Separate from face_count: check this first, then read only faces[0] to faces[face_count -
       1]. */
    int32_t validity;
    int32_t face_count; /* at most KAVRI_MULTIPLE_FACES_MAX */
    kavri_face_t faces[KAVRI_MULTIPLE_FACES_MAX];
} kavri_multiple_faces_t;

/* Has no time stamp or validity; the time is that of the enclosing kavri_wearable_limited_image_t.
   Each of the two images there has its own data block, so keeping the record means copying both. */
typedef struct kavri_limited_image_t {
    uint32_t values[2];
    uint64_t data_size;
    const void* data;
} kavri_limited_image_t;

typedef struct kavri_wearable_limited_image_t {
    int64_t timestamp_us; /* system */
    uint32_t value;
    kavri_limited_image_t images[2];
} kavri_wearable_limited_image_t;

typedef struct kavri_wearable_foveated_gaze_t {
    int64_t timestamp_us; /* system */
    /* Takes the place of a validity flag, so testing it for 1, as with a validity, would overlook
       state 2. */
    int32_t tracking_state; /* 0, 1 or 2 */
    kavri_point3d_t point;
} kavri_wearable_foveated_gaze_t;

typedef struct kavri_diagnostics_image_region_t {
    int32_t id;
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    /* Replace 0 by width before computing rows. At one byte per pixel and width 100, row 2 starts
       200 bytes after offset when the stride is 0, but 256 bytes after it when the stride is 128. */
    int32_t row_stride; /* pixels; 0 means the width */
    /* Counted in bytes from the start of the image's data, whereas row_stride is in pixels; scale
       the stride by the pixel size before adding the two. */
    int32_t offset;     /* byte offset of the region's first pixel in the data */
} kavri_diagnostics_image_region_t;

/* The regions share one data block and are located in it by their offsets. The research record
   KavriRynEyeImage instead describes a single region with packed rows, so a strided region must be
   copied row by row to fit it. */
typedef struct kavri_diagnostics_image_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    int32_t bits_per_pixel;
    int32_t padding_bits_per_pixel;
    int32_t region_count; /* at most KAVRI_IMAGE_REGIONS_MAX */
    kavri_diagnostics_image_region_t regions[KAVRI_IMAGE_REGIONS_MAX];
    /* Numbered differently from KAVRI_RYN_EYE_IMAGE_TYPE_, where 0 means full and 3 unknown, so a
       value needs mapping before it goes into a research record. */
    int32_t image_type; /* 0 unknown, 1 or 2 */
    uint64_t data_size;
    const void* data;
} kavri_diagnostics_image_t;

/* Primary and secondary camera images. */
typedef struct kavri_camera_image_t {
    int64_t timestamp_us; /* system */
    uint32_t values[4];
    uint64_t data_size;
    const void* data;
} kavri_camera_image_t;

typedef struct kavri_proximity_data_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    uint32_t value1;
    uint32_t value2;
    float value;
} kavri_proximity_data_t;

typedef struct kavri_wearable_entrance_pupil_position_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    int32_t left_validity;
    kavri_point3d_t left;
    int32_t right_validity;
    kavri_point3d_t right;
} kavri_wearable_entrance_pupil_position_t;

/* Not interchangeable with kavri_diagnostics_image_region_t: this one is five unsigned values, the
   other seven signed ones. */
typedef struct kavri_wearable_image_region_t {
    uint32_t values[5];
} kavri_wearable_image_region_t;

/* Wearable diagnostics images and wearable images. */
typedef struct kavri_wearable_image_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    uint32_t id1;
    uint32_t id2;
    int32_t region_count; /* at most KAVRI_IMAGE_REGIONS_MAX */
    kavri_wearable_image_region_t regions[KAVRI_IMAGE_REGIONS_MAX];
    uint64_t data_size;
    const void* data;
} kavri_wearable_image_t;

typedef struct kavri_device_log_entry_t {
    int64_t timestamp_us; /* system */
    /* Comes without a length, so it is read as a NUL-terminated string. */
    const char* text;
} kavri_device_log_entry_t;

typedef struct kavri_device_log_t {
    uint32_t entry_count;
    /* Points to an array outside the record, so keeping a log takes a copy at two levels: the
       entries, then the text of each entry. With entry_count 0 there is nothing to read here. */
    const kavri_device_log_entry_t* entries;
} kavri_device_log_t;

/* KavriRynEyeOpennessData has the same members in the same order, but a NaN for an invalid value
   is promised only there; here, rely on the validity. */
typedef struct kavri_absolute_eye_openness_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    int32_t left_validity;
    float left_openness;
    int32_t right_validity;
    float right_openness;
} kavri_absolute_eye_openness_t;

typedef struct kavri_custom_stream_data_t {
    /* Tells streams apart when one callback serves several; the record has no time stamp beside
       it. */
    uint32_t custom_stream_id;
    uint64_t data_size;
    const void* data;
} kavri_custom_stream_data_t;

/* --------------------------------------------------------- compound streams */

typedef struct kavri_user_position_guide_t {
    int64_t timestamp_us; /* system */
    int32_t left_validity;
    kavri_point3d_t left;
    int32_t right_validity;
    kavri_point3d_t right;
} kavri_user_position_guide_t;

/* Holds no gaze origin or direction per eye; in consumer data these exist only in combined form. */
typedef struct kavri_wearable_consumer_eye_t {
    int32_t pupil_position_validity;
    kavri_point2d_t pupil_position;
    int32_t position_guide_validity;
    kavri_point2d_t position_guide;
    int32_t flag1;
    int32_t flag2;
} kavri_wearable_consumer_eye_t;

typedef struct kavri_wearable_consumer_data_t {
    int64_t timestamp_us; /* system */
    kavri_wearable_consumer_eye_t left;
    kavri_wearable_consumer_eye_t right;
    /* The combined values have their own validities and should be judged by them, not by the flags
       of the left and right eye. */
    int32_t gaze_origin_combined_validity;
    kavri_point3d_t gaze_origin_combined;
    int32_t gaze_direction_combined_validity;
    kavri_point3d_t gaze_direction_combined;
    int32_t combined_value_validity;
    float combined_value;
    /* Separate from the flag1 and flag2 inside left and right, so each name occurs three times in
       one record. */
    int32_t flag1;
    int32_t flag2;
} kavri_wearable_consumer_data_t;

/* Starts with origin, direction and diameter, which the consumer eye lacks. The members the two
   share lie at other offsets, so copy them by name and never cast between the types. */
typedef struct kavri_wearable_advanced_eye_t {
    int32_t gaze_origin_validity;
    kavri_point3d_t gaze_origin;
    int32_t gaze_direction_validity;
    kavri_point3d_t gaze_direction;
    int32_t pupil_diameter_validity;
    float pupil_diameter;
    int32_t pupil_position_validity;
    kavri_point2d_t pupil_position;
    int32_t position_guide_validity;
    kavri_point2d_t position_guide;
    int32_t flag1;
    int32_t flag2;
} kavri_wearable_advanced_eye_t;

/* Two time stamps put left at byte 16, against byte 8 in the consumer record. */
typedef struct kavri_wearable_advanced_data_t {
    int64_t device_timestamp_us;
    int64_t system_timestamp_us;
    kavri_wearable_advanced_eye_t left;
    kavri_wearable_advanced_eye_t right;
    int32_t gaze_origin_combined_validity;
    kavri_point3d_t gaze_origin_combined;
    int32_t gaze_direction_combined_validity;
    kavri_point3d_t gaze_direction_combined;
    int32_t combined_value_validity;
    float combined_value;
    int32_t flag1;
    int32_t flag2;
} kavri_wearable_advanced_data_t;

/* --------------------------------------------------------------- properties */

typedef enum kavri_user_presence_status_t {
    KAVRI_USER_PRESENCE_STATUS_UNKNOWN = 0,
    KAVRI_USER_PRESENCE_STATUS_AWAY = 1,
    KAVRI_USER_PRESENCE_STATUS_PRESENT = 2
} kavri_user_presence_status_t;

typedef struct kavri_face_id_state_t {
    uint32_t state; /* 0 to 4 */
    uint32_t parameters;
} kavri_face_id_state_t;

/* Presence and ambient light level: a system time stamp and 0, 1 or 2. */
typedef struct kavri_presence_t {
    int64_t timestamp_us;
    int32_t value;
} kavri_presence_t;

/* An alias and not a new type: the presence and ambient light callbacks have the same signature,
   so one function can serve both, and the compiler does not notice when they are swapped. */
typedef kavri_presence_t kavri_ambient_light_level_t;

/* ---------------------------------------------------------------- callbacks */

typedef void (*kavri_gaze_point_callback_t)(const kavri_gaze_point_t* data, void* user_data);
typedef void (*kavri_gaze_origin_callback_t)(const kavri_gaze_origin_t* data, void* user_data);
typedef void (*kavri_eye_position_normalized_callback_t)(const kavri_eye_position_normalized_t* data,
                                                         void* user_data);
typedef void (*kavri_head_pose_callback_t)(const kavri_head_pose_t* data, void* user_data);
typedef void (*kavri_gaze_data_callback_t)(const kavri_gaze_data_t* data, void* user_data);
typedef void (*kavri_head_position_callback_t)(const kavri_head_position_t* data, void* user_data);
typedef void (*kavri_head_rotation_callback_t)(const kavri_head_rotation_t* data, void* user_data);
typedef void (*kavri_image_collection_callback_t)(const kavri_image_collection_t* data, void* user_data);
typedef void (*kavri_multiple_faces_callback_t)(const kavri_multiple_faces_t* data, void* user_data);
typedef void (*kavri_wearable_limited_image_callback_t)(const kavri_wearable_limited_image_t* data,
                                                        void* user_data);
typedef void (*kavri_wearable_foveated_gaze_callback_t)(const kavri_wearable_foveated_gaze_t* data,
                                                        void* user_data);
typedef void (*kavri_diagnostics_image_callback_t)(const kavri_diagnostics_image_t* data, void* user_data);
/* Primary and secondary images share this type and no member is documented as naming the camera;
   use separate functions or user_data to tell them apart. */
typedef void (*kavri_camera_image_callback_t)(const kavri_camera_image_t* data, void* user_data);
typedef void (*kavri_proximity_data_callback_t)(const kavri_proximity_data_t* data, void* user_data);
typedef void (*kavri_wearable_entrance_pupil_position_callback_t)(
    const kavri_wearable_entrance_pupil_position_t* data, void* user_data);
typedef void (*kavri_wearable_image_callback_t)(const kavri_wearable_image_t* data, void* user_data);
typedef void (*kavri_device_log_callback_t)(const kavri_device_log_t* data, void* user_data);
typedef void (*kavri_absolute_eye_openness_callback_t)(const kavri_absolute_eye_openness_t* data,
                                                       void* user_data);
typedef void (*kavri_custom_stream_callback_t)(const kavri_custom_stream_data_t* data, void* user_data);
typedef void (*kavri_user_position_guide_callback_t)(const kavri_user_position_guide_t* data,
                                                     void* user_data);
typedef void (*kavri_wearable_consumer_data_callback_t)(const kavri_wearable_consumer_data_t* data,
                                                        void* user_data);
typedef void (*kavri_wearable_advanced_data_callback_t)(const kavri_wearable_advanced_data_t* data,
                                                        void* user_data);

typedef void (*kavri_output_frequency_callback_t)(float frequency_hz, void* user_data);
/* Passes status and time as plain arguments, unlike kavri_presence_callback_t, which gets a
   record. The status is an int32_t because C leaves the size of an enum to the compiler; compare
   it with KAVRI_USER_PRESENCE_STATUS_ values. */
typedef void (*kavri_user_presence_callback_t)(int32_t status, int64_t timestamp_us, void* user_data);
typedef void (*kavri_face_id_state_callback_t)(const kavri_face_id_state_t* state, void* user_data);
/* Gets the parameters by pointer, whereas kavri_face_id_state_t holds its parameters member by
   value. */
typedef void (*kavri_face_id_parameters_callback_t)(const uint32_t* parameters, void* user_data);
typedef void (*kavri_field_of_use_callback_t)(int32_t field_of_use, void* user_data);
typedef void (*kavri_display_id_callback_t)(const char* display_id, void* user_data);
typedef void (*kavri_presence_callback_t)(const kavri_presence_t* presence, void* user_data);
typedef void (*kavri_ambient_light_level_callback_t)(const kavri_ambient_light_level_t* level,
                                                     void* user_data);
/* The text is borrowed like the data of a record; copy the characters, not the pointer, to use
   them after returning. */
typedef void (*kavri_faults_callback_t)(const char* faults, void* user_data);
typedef void (*kavri_warnings_callback_t)(const char* warnings, void* user_data);

KAVRI_EXTERN_C_END

#endif
