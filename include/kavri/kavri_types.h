/* Types shared by the streaming-client API: results, allocator and log sink. */
#ifndef KAVRI_TYPES_H
#define KAVRI_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"

/* Gives the rest of the client API its common vocabulary of plain C data: result codes, stream
   numbers, geometry and the notification record, plus the function shapes through which a host
   supplies memory and receives log text. A host fills the allocator and log structures with its
   functions and a context pointer, which is the first parameter of those functions. Devices are
   handled through opaque pointers. A device change travels as a notification whose type says what
   changed and whose value_type says how to read its union. */
KAVRI_EXTERN_C_BEGIN

typedef enum kavri_error_t {
    /* The codes are written out and 2 is skipped, so a table indexed by code needs 21 slots for 20
       names. The numbering is not that of platmod_error_t: an invalid parameter is 8 here and 2
       there, so convert by name and not by cast. */
    KAVRI_ERROR_NO_ERROR = 0,
    KAVRI_ERROR_INTERNAL = 1,
    KAVRI_ERROR_NOT_SUPPORTED = 3,
    KAVRI_ERROR_NOT_AVAILABLE = 4,
    KAVRI_ERROR_CONNECTION_FAILED = 5,
    KAVRI_ERROR_TIMED_OUT = 6,
    KAVRI_ERROR_ALLOCATION_FAILED = 7,
    KAVRI_ERROR_INVALID_PARAMETER = 8,
    KAVRI_ERROR_CALIBRATION_ALREADY_STARTED = 9,
    KAVRI_ERROR_CALIBRATION_NOT_STARTED = 10,
    KAVRI_ERROR_ALREADY_SUBSCRIBED = 11,
    KAVRI_ERROR_NOT_SUBSCRIBED = 12,
    KAVRI_ERROR_OPERATION_FAILED = 13,
    KAVRI_ERROR_CONFLICTING_API_INSTANCES = 14,
    KAVRI_ERROR_CALIBRATION_BUSY = 15,
    KAVRI_ERROR_CALLBACK_IN_PROGRESS = 16,
    KAVRI_ERROR_TOO_MANY_SUBSCRIBERS = 17,
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER = 18,
    KAVRI_ERROR_UNAUTHORIZED = 19,
    KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 20
} kavri_error_t;

/* The five numbers agree with platmod_log_level_t. A larger number is more verbose, so a threshold
   of 2 keeps levels 0 to 2 and drops 3 and 4. */
typedef enum kavri_log_level_t {
    KAVRI_LOG_LEVEL_ERROR = 0,
    KAVRI_LOG_LEVEL_WARNING = 1,
    KAVRI_LOG_LEVEL_INFORMATION = 2,
    KAVRI_LOG_LEVEL_DEBUG = 3,
    KAVRI_LOG_LEVEL_TRACE = 4
} kavri_log_level_t;

typedef void* (*kavri_alloc_func_t)(void* mem_context, size_t size);
typedef void (*kavri_free_func_t)(void* mem_context, void* ptr);
/* The context comes first here but last in platmod_log_func_t, so one function cannot serve as
   both; an adapter has to reorder the arguments. */
typedef void (*kavri_log_func_t)(void* log_context, kavri_log_level_t level, const char* text);

/* Keep the three members together: free_func takes the same context as alloc_func, so a block can
   go back to the heap it came from. */
typedef struct kavri_custom_alloc_t {
    void* mem_context;
    kavri_alloc_func_t alloc_func;
    kavri_free_func_t free_func;
} kavri_custom_alloc_t;

typedef struct kavri_custom_log_t {
    void* log_context;
    kavri_log_func_t log_func;
} kavri_custom_log_t;

typedef struct kavri_api_t kavri_api_t;

/* One eye tracker, opaque; created by kavri_device_create. */
typedef struct kavri_device_t kavri_device_t;

/* The streams of the basic API. */
typedef enum kavri_stream_t {
    /* A stream number means nothing without its enumeration: gaze point is 0 here and 4 in
       platmod_stream_t, while 0 in the internal enumeration is the eye image. */
    KAVRI_STREAM_GAZE_POINT = 0,
    KAVRI_STREAM_GAZE_ORIGIN = 1,
    KAVRI_STREAM_EYE_POSITION_NORMALIZED = 2,
    KAVRI_STREAM_USER_PRESENCE = 3,
    KAVRI_STREAM_HEAD_POSE = 4,
    KAVRI_STREAM_GAZE_DATA = 5,
    KAVRI_STREAM_DIGITAL_SYNCPORT = 6,
    KAVRI_STREAM_DIAGNOSTICS_IMAGE = 7,
    KAVRI_STREAM_USER_POSITION_GUIDE = 8,
    KAVRI_STREAM_WEARABLE_CONSUMER = 9,
    KAVRI_STREAM_WEARABLE_ADVANCED = 10,
    KAVRI_STREAM_WEARABLE_FOVEATED_GAZE = 11,
    KAVRI_STREAM_RESPONSIVE_GAZE_POINT = 12
} kavri_stream_t;

/* The streams of the internal API. */
typedef enum kavri_internal_stream_t {
    KAVRI_INTERNAL_STREAM_EYE_IMAGE = 0,
    KAVRI_INTERNAL_STREAM_CLEAN_IR_IMAGE = 1,
    KAVRI_INTERNAL_STREAM_CUSTOM = 2,
    KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION = 3,
    KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION = 4,
    KAVRI_INTERNAL_STREAM_MULTIPLE_FACES = 5,
    KAVRI_INTERNAL_STREAM_IMAGE_COLLECTION = 6,
    KAVRI_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE = 7,
    KAVRI_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE = 8,
    KAVRI_INTERNAL_STREAM_PROXIMITY_DATA_COLLECTION = 9,
    KAVRI_INTERNAL_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION = 10,
    KAVRI_INTERNAL_STREAM_PRIMARY_CAMERA_IMAGE = 11,
    /* 12 names no stream */
    KAVRI_INTERNAL_STREAM_WEARABLE_DIAGNOSTICS_IMAGE = 13,
    KAVRI_INTERNAL_STREAM_WEARABLE_IMAGE = 14,
    KAVRI_INTERNAL_STREAM_DEVICE_LOG = 15,
    KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS = 16
} kavri_internal_stream_t;

/* Answer of the support queries. */
typedef enum kavri_supported_t {
    KAVRI_NOT_SUPPORTED = 0,
    KAVRI_SUPPORTED = 1
} kavri_supported_t;

/* What the application uses the device for; sent when it connects. */
typedef enum kavri_field_of_use_t {
    /* The values start at 1, so a zeroed field names neither use. */
    KAVRI_FIELD_OF_USE_INTERACTIVE = 1,
    KAVRI_FIELD_OF_USE_ANALYTICAL = 2
} kavri_field_of_use_t;

typedef struct kavri_point2d_t {
    float x;
    float y;
} kavri_point2d_t;

typedef struct kavri_point3d_t {
    float x;
    float y;
    float z;
} kavri_point3d_t;

/* Three corners of the display area, millimetres in the device's coordinates. */
typedef struct kavri_display_area_t {
    /* The fourth corner follows as top_right + bottom_left - top_left: from (0,200,0), (300,200,0)
       and (0,0,0) in that member order, the bottom right is (300,0,0). */
    kavri_point3d_t top_left;
    kavri_point3d_t top_right;
    kavri_point3d_t bottom_left;
} kavri_display_area_t;

/* The eight corners of the volume in which the device tracks, front face first. */
typedef struct kavri_track_box_t {
    kavri_point3d_t front_upper_right;
    kavri_point3d_t front_upper_left;
    kavri_point3d_t front_lower_left;
    kavri_point3d_t front_lower_right;
    kavri_point3d_t back_upper_right;
    kavri_point3d_t back_upper_left;
    kavri_point3d_t back_lower_left;
    kavri_point3d_t back_lower_right;
} kavri_track_box_t;

typedef enum kavri_notification_type_t {
    /* The number 7 is skipped: 12 names spread over 0 to 12. */
    KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED = 0,
    KAVRI_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED = 1,
    KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED = 2,
    KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED = 3,
    KAVRI_NOTIFICATION_TYPE_FRAMERATE_CHANGED = 4,
    KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED = 5,
    KAVRI_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED = 6,
    KAVRI_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED = 8,
    KAVRI_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED = 9,
    KAVRI_NOTIFICATION_TYPE_FAULTS_CHANGED = 10,
    KAVRI_NOTIFICATION_TYPE_WARNINGS_CHANGED = 11,
    KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED = 12
} kavri_notification_type_t;

/* Which member of the notification's value is set. */
typedef enum kavri_notification_value_type_t {
    KAVRI_NOTIFICATION_VALUE_TYPE_NONE = 0,
    KAVRI_NOTIFICATION_VALUE_TYPE_FLOAT = 1,
    KAVRI_NOTIFICATION_VALUE_TYPE_STATE = 2,
    KAVRI_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA = 3,
    KAVRI_NOTIFICATION_VALUE_TYPE_UINT = 4,
    KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE = 5,
    KAVRI_NOTIFICATION_VALUE_TYPE_STRING = 6
} kavri_notification_value_type_t;

/* 0 left eye, 1 right eye, 2 both eyes. */
typedef enum kavri_enabled_eye_t {
    KAVRI_ENABLED_EYE_LEFT = 0,
    KAVRI_ENABLED_EYE_RIGHT = 1,
    KAVRI_ENABLED_EYE_BOTH = 2
} kavri_enabled_eye_t;

/* Equal to PLATMOD_FAULTS_SIZE, so a text of 511 characters and its terminator fits without being
   cut. */
enum { KAVRI_NOTIFICATION_STRING_SIZE = 512 };

/* The members overlap, and the string makes the union 512 bytes even when it carries one float.
   Reading a member other than the one value_type names reinterprets unrelated bytes. */
typedef union kavri_notification_value_t {
    float float_value;
    int32_t state; /* 0 or 1 */
    kavri_display_area_t display_area;
    uint32_t uint_value;
    int32_t enabled_eye; /* a kavri_enabled_eye_t */
    char string[KAVRI_NOTIFICATION_STRING_SIZE]; /* terminated */
} kavri_notification_value_t;

/* Both tags are int32_t, which fixes their width whatever size a compiler gives an enum. The
   record takes 520 bytes, two tags and the union. */
typedef struct kavri_notification_t {
    int32_t type;       /* a kavri_notification_type_t */
    int32_t value_type; /* a kavri_notification_value_type_t */
    kavri_notification_value_t value;
} kavri_notification_t;

typedef void (*kavri_notification_callback_t)(const kavri_notification_t* notification, void* user_data);

KAVRI_EXTERN_C_END

#endif
