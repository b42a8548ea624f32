/* Research API: status codes, records and calls of the research layer (C99 and C++). */
#ifndef KAVRI_RESEARCH_H
#define KAVRI_RESEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"

KAVRI_EXTERN_C_BEGIN

/* Every research call returns one of these; 0 is success. */
enum {
    KAVRI_RYN_STATUS_OK = 0,
    KAVRI_RYN_STATUS_FATAL_ERROR = 1,
    KAVRI_RYN_STATUS_INITIALIZE_FAILED = 2,
    KAVRI_RYN_STATUS_TERMINATE_FAILED = 3,
    KAVRI_RYN_STATUS_LOCALBROWSER_CREATE_FAILED = 4,
    KAVRI_RYN_STATUS_LOCALBROWSER_POLL_FAILED = 5,
    KAVRI_RYN_STATUS_ZEROCONFBROWSER_CREATE_FAILED = 6,
    KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED = 7,
    KAVRI_RYN_STATUS_FILEBROWSER_CREATE_FAILED = 8,
    KAVRI_RYN_STATUS_FILEBROWSER_POLL_FAILED = 9,
    KAVRI_RYN_STATUS_INVALID_PARAMETER = 10,
    KAVRI_RYN_STATUS_INVALID_OPERATION = 11,
    KAVRI_RYN_STATUS_UNINITIALIZED = 12,
    KAVRI_RYN_STATUS_OUT_OF_BOUNDS = 13,
    KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID = 14,
    KAVRI_RYN_STATUS_BUFFER_TOO_SMALL = 15,
    KAVRI_RYN_STATUS_NOT_INITIALIZED = 16,
    KAVRI_RYN_STATUS_ALREADY_INITIALIZED = 17,

    /* Streaming-client errors: 200 + (kavri_error_t - 1). */
    KAVRI_RYN_STATUS_VL_INTERNAL = 200,
    KAVRI_RYN_STATUS_VL_NOT_SUPPORTED = 202,
    KAVRI_RYN_STATUS_VL_NOT_AVAILABLE = 203,
    KAVRI_RYN_STATUS_VL_CONNECTION_FAILED = 204,
    KAVRI_RYN_STATUS_VL_TIMED_OUT = 205,
    KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED = 206,
    KAVRI_RYN_STATUS_VL_ALREADY_INITIALIZED = 207,
    KAVRI_RYN_STATUS_VL_NOT_INITIALIZED = 208,
    KAVRI_RYN_STATUS_VL_INVALID_PARAMETER = 209,
    KAVRI_RYN_STATUS_VL_CALIBRATION_ALREADY_STARTED = 210,
    KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED = 211,
    KAVRI_RYN_STATUS_VL_ALREADY_SUBSCRIBED = 212,
    KAVRI_RYN_STATUS_VL_NOT_SUBSCRIBED = 213,
    KAVRI_RYN_STATUS_VL_OPERATION_FAILED = 214,
    KAVRI_RYN_STATUS_VL_CONFLICTING_API_INSTANCES = 215,
    KAVRI_RYN_STATUS_VL_CALIBRATION_BUSY = 216,
    KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS = 217,
    KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS = 218,

    /* Firmware-upgrade library errors. */
    KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL = 400,
    KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED = 401,
    KAVRI_RYN_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION = 402,
    KAVRI_RYN_STATUS_FWUPGRADE_CONNECTION_FAILED = 403,
    KAVRI_RYN_STATUS_FWUPGRADE_INVALID_PARAMETER = 404,
    KAVRI_RYN_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH = 405,
    KAVRI_RYN_STATUS_FWUPGRADE_PARSE_RESPONSE = 406,
    KAVRI_RYN_STATUS_FWUPGRADE_OPERATION_FAILED = 407,
    KAVRI_RYN_STATUS_FWUPGRADE_ALLOCATION_FAILED = 408,
    KAVRI_RYN_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE = 409,
    KAVRI_RYN_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED = 410
};

/* Eye image types; UNKNOWN names any other value. */
enum {
    KAVRI_RYN_EYE_IMAGE_TYPE_FULL = 0,
    KAVRI_RYN_EYE_IMAGE_TYPE_CROPPED = 1,
    KAVRI_RYN_EYE_IMAGE_TYPE_MULTI_ROI = 2,
    KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN = 3
};

/* Calibration eye validity; UNKNOWN names any other value. */
enum {
    KAVRI_RYN_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED = -1,
    KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED = 0,
    KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED = 1,
    KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN = 2
};

/* The handle of one eye tracker; owned by the library. */
typedef struct KavriRynEyeTracker KavriRynEyeTracker;

/* What a tracker can do (kavri_research_get_capabilities), one bit each. */
enum {
    KAVRI_RYN_CAP_DISPLAY_AREA_WRITABLE = 1,
    KAVRI_RYN_CAP_EXTERNAL_SIGNAL = 2,
    KAVRI_RYN_CAP_EYE_IMAGES = 4,
    KAVRI_RYN_CAP_GAZE_DATA = 8,
    KAVRI_RYN_CAP_HMD_GAZE_DATA = 16,
    KAVRI_RYN_CAP_SCREEN_CALIBRATION = 32,
    KAVRI_RYN_CAP_HMD_CALIBRATION = 64,
    KAVRI_RYN_CAP_LENS_CONFIGURATION = 128,
    KAVRI_RYN_CAP_MONOCULAR_CALIBRATION = 256,
    KAVRI_RYN_CAP_EYE_OPENNESS = 512
};

/* The trackers find-all returned; free it with kavri_research_free_eyetrackers.
 * The handles stay the library's. */
typedef struct KavriResearchEyeTrackerList {
    KavriRynEyeTracker** eyetrackers; /* NULL when count is 0 */
    size_t count;
} KavriResearchEyeTrackerList;

typedef struct KavriResearchPoint3D {
    float x;
    float y;
    float z;
} KavriResearchPoint3D;

typedef struct KavriResearchDisplayArea {
    KavriResearchPoint3D bottom_left;
    KavriResearchPoint3D bottom_right;
    float height;
    KavriResearchPoint3D top_left;
    KavriResearchPoint3D top_right;
    float width;
} KavriResearchDisplayArea;

typedef struct KavriResearchPoint2D {
    float x;
    float y;
} KavriResearchPoint2D;

/* Stream records of the layer. Time stamps are microseconds: the tracker's own,
 * and one on the system clock from the layer's clock model. An invalid value is
 * a quiet NaN beside its validity (1 valid). Each record is valid during its call. */
typedef struct KavriRynGazeEye {
    KavriResearchPoint2D gaze_point_on_display_area;
    KavriResearchPoint3D gaze_point_in_user_coordinates;
    int32_t gaze_point_validity;
    float pupil_diameter;
    int32_t pupil_validity;
    KavriResearchPoint3D gaze_origin_in_user_coordinates;
    KavriResearchPoint3D gaze_origin_in_track_box_coordinates; /* eye position normalised */
    int32_t gaze_origin_validity; /* for both origin groups */
} KavriRynGazeEye;

typedef struct KavriRynGazeData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    KavriRynGazeEye left;
    KavriRynGazeEye right;
} KavriRynGazeData;

typedef struct KavriRynUserPositionGuide {
    KavriResearchPoint3D left_position;
    int32_t left_validity;
    KavriResearchPoint3D right_position;
    int32_t right_validity;
} KavriRynUserPositionGuide;

typedef struct KavriRynHmdGazeEye {
    KavriResearchPoint3D gaze_direction;
    int32_t gaze_direction_validity;
    KavriResearchPoint3D gaze_origin;
    int32_t gaze_origin_validity;
    float pupil_diameter;
    int32_t pupil_diameter_validity;
    KavriResearchPoint2D pupil_position;
    int32_t pupil_position_validity;
} KavriRynHmdGazeEye;

typedef struct KavriRynHmdGazeData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    KavriRynHmdGazeEye left;
    KavriRynHmdGazeEye right;
} KavriRynHmdGazeData;

typedef struct KavriRynEyeOpennessData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int32_t left_validity;
    float left_openness;
    int32_t right_validity;
    float right_openness;
} KavriRynEyeOpennessData;

/* One clock exchange the layer kept for a tracker's clock model. */
typedef struct KavriRynTimeSynchronizationData {
    int64_t system_request_time_stamp;
    int64_t device_time_stamp;
    int64_t system_response_time_stamp;
} KavriRynTimeSynchronizationData;

/* One region of an eye image; the pixels are width x height x bytes per pixel, rows packed. */
typedef struct KavriRynEyeImage {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int32_t bits_per_pixel;
    int32_t padding_per_pixel;
    int32_t width;
    int32_t height;
    int32_t type; /* KAVRI_RYN_EYE_IMAGE_TYPE_ */
    int32_t region_id;
    uint64_t data_size;
    const void* data;
    int32_t region_index;
    int32_t region_top;
    int32_t region_left;
} KavriRynEyeImage;

/* One region of an eye image as a complete GIF87a file. */
typedef struct KavriRynEyeImageGif {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int32_t type;
    int32_t region_id;
    uint64_t image_size;
    const void* image_data;
    int32_t region_index;
    int32_t region_top;
    int32_t region_left;
} KavriRynEyeImageGif;

typedef void (*KavriRynEyeImageCallback)(KavriRynEyeImage* image, void* user_data);
typedef void (*KavriRynEyeImageGifCallback)(KavriRynEyeImageGif* image, void* user_data);
typedef void (*KavriRynGazeDataCallback)(KavriRynGazeData* gaze_data, void* user_data);
typedef void (*KavriRynHmdGazeDataCallback)(KavriRynHmdGazeData* gaze_data, void* user_data);
typedef void (*KavriRynUserPositionGuideCallback)(KavriRynUserPositionGuide* user_position_guide, void* user_data);
typedef void (*KavriRynEyeOpennessDataCallback)(KavriRynEyeOpennessData* eye_openness, void* user_data);
typedef void (*KavriRynTimeSynchronizationDataCallback)(KavriRynTimeSynchronizationData* data, void* user_data);

enum { KAVRI_RYN_NOTIFICATION_TEXT_SIZE = 512 };

/* Which member holds the value depends on the notification type; unused bytes are 0. */
typedef union KavriRynNotificationValue {
    KavriResearchDisplayArea display_area;
    float gaze_output_frequency;
    char text[KAVRI_RYN_NOTIFICATION_TEXT_SIZE];
} KavriRynNotificationValue;

/* Notification types: the layer raises 0 to 3 and 7 itself, the others come from the device. */
enum {
    KAVRI_RYN_NOTIFICATION_CONNECTION_LOST = 0,
    KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED = 1,
    KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_ENTERED = 2,
    KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_LEFT = 3,
    KAVRI_RYN_NOTIFICATION_CALIBRATION_CHANGED = 4,
    KAVRI_RYN_NOTIFICATION_TRACK_BOX_CHANGED = 5,
    KAVRI_RYN_NOTIFICATION_DISPLAY_AREA_CHANGED = 6,
    KAVRI_RYN_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED = 7,
    KAVRI_RYN_NOTIFICATION_EYE_TRACKING_MODE_CHANGED = 8,
    KAVRI_RYN_NOTIFICATION_DEVICE_FAULTS = 9,
    KAVRI_RYN_NOTIFICATION_DEVICE_WARNINGS = 10,
    KAVRI_RYN_NOTIFICATION_NOT_DELIVERED = 11
};

typedef struct KavriRynNotification {
    int64_t system_time_stamp; /* microseconds, at delivery */
    int32_t notification_type;
    KavriRynNotificationValue value;
} KavriRynNotification;

/* Log lines: source 0 streaming client, 1 research layer, 2 firmware upgrade;
 * levels 0 error, 1 warning, 2 information, 3 debug, 4 trace. */
typedef void (*KavriRynLogCallback)(int64_t system_time_stamp, int32_t source, int32_t level,
                                    const char* message);

typedef struct KavriResearchStreamErrorReport {
    int64_t system_time_stamp; /* microseconds, when the error was reported */
    int32_t error;             /* 0 connection lost, 2 not supported, 3 too many subscribers,
                                  4 internal error, 5 user error */
    int32_t source;            /* 0 user, 1 stream pump, 2 .. 8 the subscriptions */
    const char* message;       /* valid during the call only */
} KavriResearchStreamErrorReport;

typedef void (*KavriRynStreamErrorCallback)(KavriResearchStreamErrorReport* report, void* user_data);

/* The layer starts when the library is loaded; terminate takes it down and
 * initialize brings it up again. Neither may run beside another research call,
 * and terminate is refused inside a research callback
 * (KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS). */
KAVRI_EXPORT int kavri_ryn_initialize(void);
KAVRI_EXPORT int kavri_ryn_terminate(void);

/* The connected trackers, answering no earlier than 2 s after start-up. The count
 * is the number connected; at most capacity handles are written, and the array
 * may be NULL to ask for the count alone. */
KAVRI_EXPORT int kavri_ryn_find_all_eyetrackers(KavriRynEyeTracker** eyetrackers, size_t capacity,
                                                size_t* count);
KAVRI_EXPORT int kavri_research_find_all_eyetrackers(KavriResearchEyeTrackerList** eyetrackers);
KAVRI_EXPORT void kavri_research_free_eyetrackers(KavriResearchEyeTrackerList* eyetrackers);

/* The logger runs on the library's dispatch thread; one logger at a time. */
KAVRI_EXPORT int kavri_ryn_logging_subscribe(KavriRynLogCallback logger);
KAVRI_EXPORT int kavri_ryn_logging_unsubscribe(void);

KAVRI_EXPORT int kavri_ryn_subscribe_to_stream_errors(KavriRynEyeTracker* eyetracker,
                                                      KavriRynStreamErrorCallback callback,
                                                      void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_stream_errors(KavriRynEyeTracker* eyetracker,
                                                          KavriRynStreamErrorCallback callback);
KAVRI_EXPORT int kavri_ryn_report_stream_error(KavriRynEyeTracker* eyetracker, const char* message);

/* Clock synchronisation options by name, the value as text ("num_packages", "10"):
 * num_initial_synchronizations, initial_time_synchronization_interval and
 * final_time_synchronization_interval (ms, not negative), interval_increase_multiplier,
 * num_calls_per_sync, num_packages (at least 2; for clock models made later) and
 * disable_time_sync. 0, also for a value that does not parse (the option keeps its
 * value); KAVRI_RYN_STATUS_INVALID_PARAMETER for an unknown name, a NULL argument or a
 * value out of range, changing nothing. */
KAVRI_EXPORT int time_synchronization_set_global_option(const char* name, const char* value);

KAVRI_EXTERN_C_END

#endif
