/* Research API: status codes, records and calls of the research layer (C99 and C++). */
#ifndef KAVRI_RESEARCH_H
#define KAVRI_RESEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_config.h"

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

/* ---- Streams ------------------------------------------------------------------ */

/* The records research gaze, HMD gaze and user position guide callbacks receive;
 * each is valid during its call only. */
typedef struct KavriResearchGazeSample {
    KavriRynGazeEye left;
    KavriRynGazeEye right;
    int64_t device_time_stamp;
    int64_t system_time_stamp;
} KavriResearchGazeSample;

typedef void (*KavriResearchGazeDataCallback)(KavriResearchGazeSample* gaze_data, void* user_data);

/* What a _full subscription is keyed by and what releases its user data: the
 * registration is known by key_callback (the given callback when NULL), and
 * free_function, when set, is called with the user data once the registration
 * ends or is dropped as a duplicate. A refused subscription leaves the user data
 * the caller's. */
typedef struct KavriRynCallbackWrapperDescription {
    void (*key_callback)(void);
    void (*free_function)(void* user_data);
} KavriRynCallbackWrapperDescription;

/* Subscribe calls return at once and the device subscription follows on the
 * tracker's own thread; its failures arrive as stream errors. Callbacks run on
 * the tracker's pump thread. The same callback subscribed twice is called once
 * per sample; unsubscribing takes the callback given to subscribe. */
KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker, KavriRynGazeDataCallback callback,
                                                  void* user_data);
KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data_full(KavriRynEyeTracker* eyetracker,
                                                       KavriRynGazeDataCallback callback, void* user_data,
                                                       const KavriRynCallbackWrapperDescription* description);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                      KavriRynGazeDataCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker,
                                                       KavriResearchGazeDataCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchGazeDataCallback callback);

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback,
                                                  void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image(KavriRynEyeTracker* eyetracker,
                                                      KavriRynEyeImageCallback callback);
KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                         KavriRynEyeImageGifCallback callback, void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                             KavriRynEyeImageGifCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker,
                                                       KavriRynEyeImageCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_image(KavriRynEyeTracker* eyetracker,
                                                           KavriRynEyeImageCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                              KavriRynEyeImageGifCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynEyeImageGifCallback callback);

/* HMD gaze per eye: gaze direction, pupil diameter, gaze origin, pupil position. */
typedef struct KavriResearchHmdGazeEye {
    KavriResearchPoint3D gaze_direction;
    int32_t gaze_direction_validity;
    float pupil_diameter;
    int32_t pupil_diameter_validity;
    KavriResearchPoint3D gaze_origin;
    int32_t gaze_origin_validity;
    KavriResearchPoint2D pupil_position;
    int32_t pupil_position_validity;
} KavriResearchHmdGazeEye;

typedef struct KavriResearchHmdGazeSample {
    KavriResearchHmdGazeEye left;
    KavriResearchHmdGazeEye right;
    int64_t device_time_stamp;
    int64_t system_time_stamp;
} KavriResearchHmdGazeSample;

typedef struct KavriResearchUserPositionSample {
    KavriResearchPoint3D left_position;
    int32_t left_validity;
    KavriResearchPoint3D right_position;
    int32_t right_validity;
} KavriResearchUserPositionSample;

typedef void (*KavriResearchHmdGazeDataCallback)(KavriResearchHmdGazeSample* gaze_data, void* user_data);
typedef void (*KavriResearchUserPositionGuideCallback)(KavriResearchUserPositionSample* user_position_guide,
                                                       void* user_data);

KAVRI_EXPORT int kavri_ryn_subscribe_to_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                            KavriRynUserPositionGuideCallback callback,
                                                            void* user_data);
KAVRI_EXPORT int kavri_ryn_subscribe_to_user_position_guide_full(
    KavriRynEyeTracker* eyetracker, KavriRynUserPositionGuideCallback callback, void* user_data,
    const KavriRynCallbackWrapperDescription* description);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                KavriRynUserPositionGuideCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                 KavriResearchUserPositionGuideCallback callback,
                                                                 void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                     KavriResearchUserPositionGuideCallback callback);

KAVRI_EXPORT int kavri_ryn_subscribe_to_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                      KavriRynHmdGazeDataCallback callback, void* user_data);
KAVRI_EXPORT int kavri_ryn_subscribe_to_hmd_gaze_data_full(KavriRynEyeTracker* eyetracker,
                                                           KavriRynHmdGazeDataCallback callback, void* user_data,
                                                           const KavriRynCallbackWrapperDescription* description);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                          KavriRynHmdGazeDataCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchHmdGazeDataCallback callback,
                                                           void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                               KavriResearchHmdGazeDataCallback callback);

/* Each clock exchange runs its callback on a short-lived thread of its own. */
KAVRI_EXPORT int kavri_ryn_subscribe_to_time_synchronization_data(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynTimeSynchronizationDataCallback callback,
                                                                  void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback);

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_openness(KavriRynEyeTracker* eyetracker,
                                                     KavriRynEyeOpennessDataCallback callback, void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_openness(KavriRynEyeTracker* eyetracker,
                                                         KavriRynEyeOpennessDataCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_eye_openness(KavriRynEyeTracker* eyetracker,
                                                          KavriRynEyeOpennessDataCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_openness(KavriRynEyeTracker* eyetracker,
                                                              KavriRynEyeOpennessDataCallback callback);

KAVRI_EXPORT int kavri_research_subscribe_to_stream_errors(KavriRynEyeTracker* eyetracker,
                                                           KavriRynStreamErrorCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_stream_errors(KavriRynEyeTracker* eyetracker,
                                                               KavriRynStreamErrorCallback callback);

/* ---- end of streams ------------------------------------------------------------ */

/* Clock synchronisation options by name, the value as text ("num_packages", "10"):
 * num_initial_synchronizations (at most 10), initial_time_synchronization_interval
 * (ms, 0 to 60000), final_time_synchronization_interval (ms, 0 to 60000),
 * interval_increase_multiplier, num_calls_per_sync (at most 10), num_packages (at
 * least 2; for clock models made later) and disable_time_sync. 0 or less initial
 * synchronisations: none; 0 or less calls per sync: one. 0, also for a value that does
 * not parse (the option keeps its value); KAVRI_RYN_STATUS_INVALID_PARAMETER for an
 * unknown name, a NULL argument or a value out of range, changing nothing. */
KAVRI_EXPORT int time_synchronization_set_global_option(const char* name, const char* value);

/* ---- External signal and notification streams ---------------------------- */

/* One value of the tracker's digital sync port. change_type: 1 for the first
 * sample after subscribing, 2 for the first after a restored connection, else 0. */
typedef struct KavriRynExternalSignalData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t value;
    int32_t change_type;
} KavriRynExternalSignalData;

typedef void (*KavriRynExternalSignalDataCallback)(KavriRynExternalSignalData* data, void* user_data);
typedef void (*KavriRynNotificationCallback)(KavriRynNotification* notification, void* user_data);

/* Device notifications arrive on the tracker's stream thread, the ones the library
 * raises (connection lost and restored among them) on its dispatch thread; these
 * keep coming while the tracker is disconnected. */
KAVRI_EXPORT int kavri_ryn_subscribe_to_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                             KavriRynExternalSignalDataCallback callback,
                                                             void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                 KavriRynExternalSignalDataCallback callback);
KAVRI_EXPORT int kavri_ryn_subscribe_to_notifications(KavriRynEyeTracker* eyetracker,
                                                      KavriRynNotificationCallback callback, void* user_data);
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_notifications(KavriRynEyeTracker* eyetracker,
                                                          KavriRynNotificationCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynExternalSignalDataCallback callback,
                                                                  void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                      KavriRynExternalSignalDataCallback callback);
KAVRI_EXPORT int kavri_research_subscribe_to_notifications(KavriRynEyeTracker* eyetracker,
                                                           KavriRynNotificationCallback callback, void* user_data);
KAVRI_EXPORT int kavri_research_unsubscribe_from_notifications(KavriRynEyeTracker* eyetracker,
                                                               KavriRynNotificationCallback callback);

/* ---- end of external signal and notification streams ---------------------- */

/* ---- Device settings and geometry ---------------------------------------- */

/* Eye tracking mode names: at most 63 characters in entries of this many bytes. */
enum { KAVRI_RYN_EYE_TRACKING_MODE_SIZE = 64, KAVRI_RYN_STATE_STRING_SIZE = 512 };

/* Research device states of kavri_ryn_get_state_string. */
enum { KAVRI_RYN_DEVICE_STATE_FAULTS = 0, KAVRI_RYN_DEVICE_STATE_WARNINGS = 1 };

typedef struct KavriRynDisplayAreaCorners {
    KavriResearchPoint3D top_left;
    KavriResearchPoint3D bottom_left;
    KavriResearchPoint3D top_right;
} KavriRynDisplayAreaCorners;

typedef struct KavriResearchTrackBox {
    KavriResearchPoint3D back_lower_left;
    KavriResearchPoint3D back_lower_right;
    KavriResearchPoint3D back_upper_left;
    KavriResearchPoint3D back_upper_right;
    KavriResearchPoint3D front_lower_left;
    KavriResearchPoint3D front_lower_right;
    KavriResearchPoint3D front_upper_left;
    KavriResearchPoint3D front_upper_right;
} KavriResearchTrackBox;

typedef struct KavriResearchHmdLensConfiguration {
    KavriResearchPoint3D left;
    KavriResearchPoint3D right;
} KavriResearchHmdLensConfiguration;

/* Freed with kavri_research_free_gaze_output_frequencies. */
typedef struct KavriResearchGazeOutputFrequencies {
    float* frequencies;
    size_t count;
} KavriResearchGazeOutputFrequencies;

/* Freed with kavri_research_free_eye_tracking_modes. */
typedef struct KavriResearchEyeTrackingModes {
    char** modes;
    size_t count;
} KavriResearchEyeTrackingModes;

/* List calls: the count is always the device's full number; with an array that
 * holds fewer, KAVRI_RYN_STATUS_BUFFER_TOO_SMALL after the first capacity items.
 * A NULL array with capacity 0 asks for the count alone. */
KAVRI_EXPORT int kavri_ryn_get_all_gaze_output_frequencies(KavriRynEyeTracker* eyetracker, float* frequencies,
                                                           int capacity, int* count);
KAVRI_EXPORT int kavri_ryn_get_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float* frequency);
/* Sends nothing when the frequency is the current one. */
KAVRI_EXPORT int kavri_ryn_set_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float frequency);
/* modes: capacity entries of KAVRI_RYN_EYE_TRACKING_MODE_SIZE bytes each. */
KAVRI_EXPORT int kavri_ryn_get_all_eye_tracking_modes(KavriRynEyeTracker* eyetracker, char* modes, int capacity,
                                                      int* count);
/* mode: KAVRI_RYN_EYE_TRACKING_MODE_SIZE bytes. */
KAVRI_EXPORT int kavri_ryn_get_eye_tracking_mode(KavriRynEyeTracker* eyetracker, char* mode);
/* One of the listed modes, else KAVRI_RYN_STATUS_INVALID_PARAMETER. */
KAVRI_EXPORT int kavri_ryn_set_eye_tracking_mode(KavriRynEyeTracker* eyetracker, const char* mode);
/* At most 63 characters, else KAVRI_RYN_STATUS_INVALID_PARAMETER. */
KAVRI_EXPORT int kavri_ryn_set_device_name(KavriRynEyeTracker* eyetracker, const char* name);
KAVRI_EXPORT int kavri_ryn_get_track_box(KavriRynEyeTracker* eyetracker, KavriResearchTrackBox* track_box);
/* KAVRI_RYN_STATUS_VL_NOT_SUPPORTED on an HMD tracker (serial number "VR..."). */
KAVRI_EXPORT int kavri_ryn_get_display_area(KavriRynEyeTracker* eyetracker, KavriResearchDisplayArea* display_area);
KAVRI_EXPORT int kavri_ryn_get_display_area_coordinates(KavriRynEyeTracker* eyetracker,
                                                        KavriRynDisplayAreaCorners* corners);
KAVRI_EXPORT int kavri_ryn_set_display_area_coordinates(KavriRynEyeTracker* eyetracker,
                                                        const KavriRynDisplayAreaCorners* corners);
/* KAVRI_RYN_STATUS_VL_NOT_SUPPORTED unless the tracker is an HMD tracker. */
KAVRI_EXPORT int kavri_ryn_get_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                      KavriResearchHmdLensConfiguration* configuration);
KAVRI_EXPORT int kavri_ryn_set_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                      const KavriResearchHmdLensConfiguration* configuration);
KAVRI_EXPORT int kavri_ryn_get_geometry_mounting(KavriRynEyeTracker* eyetracker,
                                                 kavri_geometry_mounting_t* geometry_mounting);
/* state: a KAVRI_RYN_DEVICE_STATE_; text: KAVRI_RYN_STATE_STRING_SIZE bytes. */
KAVRI_EXPORT int kavri_ryn_get_state_string(KavriRynEyeTracker* eyetracker, int state, char* text);

/* Allocating forms: NULL tracker or out gives KAVRI_RYN_STATUS_INVALID_PARAMETER
 * and allocates nothing; on failure the out is NULL. Every free ignores NULL. */
KAVRI_EXPORT int kavri_research_get_all_gaze_output_frequencies(KavriRynEyeTracker* eyetracker,
                                                                KavriResearchGazeOutputFrequencies** frequencies);
KAVRI_EXPORT void kavri_research_free_gaze_output_frequencies(KavriResearchGazeOutputFrequencies* frequencies);
KAVRI_EXPORT int kavri_research_get_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float* frequency);
KAVRI_EXPORT int kavri_research_set_gaze_output_frequency(KavriRynEyeTracker* eyetracker, float frequency);
KAVRI_EXPORT int kavri_research_get_all_eye_tracking_modes(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchEyeTrackingModes** modes);
KAVRI_EXPORT void kavri_research_free_eye_tracking_modes(KavriResearchEyeTrackingModes* modes);
/* Freed with kavri_research_free_string. */
KAVRI_EXPORT int kavri_research_get_eye_tracking_mode(KavriRynEyeTracker* eyetracker, char** mode);
KAVRI_EXPORT int kavri_research_set_eye_tracking_mode(KavriRynEyeTracker* eyetracker, const char* mode);
KAVRI_EXPORT int kavri_research_get_track_box(KavriRynEyeTracker* eyetracker, KavriResearchTrackBox* track_box);
KAVRI_EXPORT int kavri_research_get_display_area(KavriRynEyeTracker* eyetracker,
                                                 KavriResearchDisplayArea* display_area);
/* Only the top left, bottom left and top right corners are written. */
KAVRI_EXPORT int kavri_research_set_display_area(KavriRynEyeTracker* eyetracker,
                                                 const KavriResearchDisplayArea* display_area);
KAVRI_EXPORT int kavri_research_get_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchHmdLensConfiguration* configuration);
KAVRI_EXPORT int kavri_research_set_hmd_lens_configuration(KavriRynEyeTracker* eyetracker,
                                                           const KavriResearchHmdLensConfiguration* configuration);
KAVRI_EXPORT int kavri_research_get_geometry_mounting(KavriRynEyeTracker* eyetracker,
                                                      kavri_geometry_mounting_t* geometry_mounting);
/* A name of 64 characters or more gives KAVRI_RYN_STATUS_INVALID_PARAMETER. */
KAVRI_EXPORT int kavri_research_set_device_name(KavriRynEyeTracker* eyetracker, const char* name);
/* Frees a text the research API returned. */
KAVRI_EXPORT void kavri_research_free_string(char* text);

/* ---- end of device settings and geometry ---------------------------------- */

/* ---- Calibration ----------------------------------------------------------- */

/* One sample of a calibration result; validities are KAVRI_RYN_CALIBRATION_EYE_VALIDITY_. */
typedef struct KavriRynCalibrationSample {
    float point_x;
    float point_y;
    float left_x;
    float left_y;
    int32_t left_validity;
    float right_x;
    float right_y;
    int32_t right_validity;
} KavriRynCalibrationSample;

/* A calibration as the device hands it out; freed with kavri_research_free_calibration_data. */
typedef struct KavriResearchCalibrationData {
    uint8_t* data;
    size_t size;
} KavriResearchCalibrationData;

/* Entering reads the display area of a screen tracker first and refuses one whose
 * corners are all within 10 of the origin (KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID). */
KAVRI_EXPORT int kavri_ryn_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_ryn_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_ryn_screen_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y);
KAVRI_EXPORT int kavri_ryn_screen_based_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x, float y);
KAVRI_EXPORT int kavri_ryn_screen_based_monocular_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x,
                                                                           float y, kavri_enabled_eye_t eye,
                                                                           kavri_enabled_eye_t* collected_eyes);
KAVRI_EXPORT int kavri_ryn_screen_based_monocular_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x,
                                                                           float y, kavri_enabled_eye_t eye);
KAVRI_EXPORT int kavri_ryn_hmd_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y,
                                                              float z);
KAVRI_EXPORT int kavri_ryn_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_ryn_monocular_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                   kavri_enabled_eye_t* calibrated_eyes);
/* The samples sorted by point; the count is always the full number, and a NULL
 * array with capacity 0 asks for it alone. */
KAVRI_EXPORT int kavri_ryn_screen_based_calibration_get_calibration_points(KavriRynEyeTracker* eyetracker,
                                                                           KavriRynCalibrationSample* samples,
                                                                           int capacity, int* count);
/* The size out is 0 when the device holds no calibration; a NULL buffer with
 * capacity 0 asks for the size alone. */
KAVRI_EXPORT int kavri_ryn_retrieve_calibration_data(KavriRynEyeTracker* eyetracker, void* data, size_t capacity,
                                                     size_t* size);
KAVRI_EXPORT int kavri_ryn_apply_calibration_data(KavriRynEyeTracker* eyetracker, const void* data, size_t size);

KAVRI_EXPORT int kavri_research_screen_based_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_research_screen_based_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_research_hmd_based_calibration_enter_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_research_hmd_based_calibration_leave_calibration_mode(KavriRynEyeTracker* eyetracker);
KAVRI_EXPORT int kavri_research_screen_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x,
                                                                      float y);
KAVRI_EXPORT int kavri_research_screen_based_calibration_discard_data(KavriRynEyeTracker* eyetracker, float x,
                                                                      float y);
KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_collect_data(KavriRynEyeTracker* eyetracker,
                                                                                float x, float y,
                                                                                kavri_enabled_eye_t eye,
                                                                                kavri_enabled_eye_t* collected_eyes);
KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_discard_data(KavriRynEyeTracker* eyetracker,
                                                                                float x, float y,
                                                                                kavri_enabled_eye_t eye);
KAVRI_EXPORT int kavri_research_hmd_based_calibration_collect_data(KavriRynEyeTracker* eyetracker, float x, float y,
                                                                   float z);
KAVRI_EXPORT int kavri_research_retrieve_calibration_data(KavriRynEyeTracker* eyetracker,
                                                          KavriResearchCalibrationData** calibration_data);
KAVRI_EXPORT void kavri_research_free_calibration_data(KavriResearchCalibrationData* calibration_data);
KAVRI_EXPORT int kavri_research_apply_calibration_data(KavriRynEyeTracker* eyetracker,
                                                       const KavriResearchCalibrationData* calibration_data);

/* ---- end of calibration ------------------------------------------------------ */

/* ---- General and identity ------------------------------------------------- */

typedef struct KavriResearchSdkVersion {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
} KavriResearchSdkVersion;

/* Property numbers of kavri_ryn_get_property; texts of at most 255 characters. */
enum {
    KAVRI_RYN_PROPERTY_ADDRESS = 0,
    KAVRI_RYN_PROPERTY_DEVICE_NAME = 1,
    KAVRI_RYN_PROPERTY_SERIAL_NUMBER = 2,
    KAVRI_RYN_PROPERTY_MODEL = 3,
    KAVRI_RYN_PROPERTY_FIRMWARE_VERSION = 4,
    KAVRI_RYN_PROPERTY_RUNTIME_VERSION = 5,
    KAVRI_RYN_PROPERTY_SIZE = 256
};

/* The tracker of the address, connected now: 0 with the handle (the one find-all
 * lists), else the connection's status and NULL. */
KAVRI_EXPORT int kavri_ryn_get_eyetracker(const char* address, KavriRynEyeTracker** eyetracker);
/* Answers while the layer is down too. */
KAVRI_EXPORT int kavri_ryn_get_sdk_version(KavriResearchSdkVersion* version);
/* Microseconds on the streaming client's monotonic clock. */
KAVRI_EXPORT int kavri_ryn_get_system_time_stamp(int64_t* time_stamp);
KAVRI_EXPORT int kavri_ryn_get_vl_api_version(KavriResearchSdkVersion* version);
/* property: a KAVRI_RYN_PROPERTY_; text: KAVRI_RYN_PROPERTY_SIZE bytes. */
KAVRI_EXPORT int kavri_ryn_get_property(KavriRynEyeTracker* eyetracker, int property, char* text);
/* KAVRI_RYN_CAP_ bits. */
KAVRI_EXPORT int kavri_ryn_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities);

KAVRI_EXPORT int kavri_research_get_eyetracker(const char* address, KavriRynEyeTracker** eyetracker);
KAVRI_EXPORT int kavri_research_get_sdk_version(KavriResearchSdkVersion* version);
KAVRI_EXPORT int kavri_research_get_system_time_stamp(int64_t* time_stamp);
KAVRI_EXPORT int kavri_research_logging_subscribe(KavriRynLogCallback logger);
KAVRI_EXPORT int kavri_research_logging_unsubscribe(void);
/* Texts freed with kavri_research_free_string. */
KAVRI_EXPORT int kavri_research_get_address(KavriRynEyeTracker* eyetracker, char** address);
KAVRI_EXPORT int kavri_research_get_serial_number(KavriRynEyeTracker* eyetracker, char** serial_number);
KAVRI_EXPORT int kavri_research_get_device_name(KavriRynEyeTracker* eyetracker, char** device_name);
KAVRI_EXPORT int kavri_research_get_model(KavriRynEyeTracker* eyetracker, char** model);
KAVRI_EXPORT int kavri_research_get_firmware_version(KavriRynEyeTracker* eyetracker, char** firmware_version);
KAVRI_EXPORT int kavri_research_get_runtime_version(KavriRynEyeTracker* eyetracker, char** runtime_version);
KAVRI_EXPORT int kavri_research_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities);

/* ---- end of general and identity -------------------------------------------- */

/* ---- Calibration results ---------------------------------------------------- */

/* The eye part of one calibration sample; validities are KAVRI_RYN_CALIBRATION_EYE_VALIDITY_. */
typedef struct KavriResearchCalibrationEyeSamples {
    float left_x;
    float left_y;
    int32_t left_validity;
    float right_x;
    float right_y;
    int32_t right_validity;
} KavriResearchCalibrationEyeSamples;

typedef struct KavriResearchCalibrationPointGroup {
    float point_x;
    float point_y;
    KavriResearchCalibrationEyeSamples* samples;
    size_t sample_count;
} KavriResearchCalibrationPointGroup;

/* Status: 0 failure, 1 success, 2 success for the left eye only, 3 for the right
 * eye only. Freed with kavri_research_free_screen_based_calibration_result. */
typedef struct KavriResearchCalibrationOutcome {
    KavriResearchCalibrationPointGroup* groups;
    size_t group_count;
    int32_t status;
} KavriResearchCalibrationOutcome;

/* A calibration the device computed without success answers 0 with status 0. */
KAVRI_EXPORT int kavri_research_screen_based_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                           KavriResearchCalibrationOutcome** outcome);
KAVRI_EXPORT int kavri_research_screen_based_monocular_calibration_compute_and_apply(
    KavriRynEyeTracker* eyetracker, KavriResearchCalibrationOutcome** outcome);
KAVRI_EXPORT int kavri_research_hmd_based_calibration_compute_and_apply(KavriRynEyeTracker* eyetracker,
                                                                        int32_t* status);
KAVRI_EXPORT void kavri_research_free_screen_based_calibration_result(KavriResearchCalibrationOutcome* outcome);

/* ---- end of calibration results --------------------------------------------- */
/* Diagnostics in two calls: the first with capacity 0 learns package_size, the
 * second with a buffer of that capacity receives the package. A non-zero
 * data_kind also asks a legacy device to dump its images first. */
typedef struct KavriRynDiagnosticsRequest {
    int32_t dump_images_first;
    int32_t dump_images_second;
    int32_t data_kind;
    void* buffer;
    size_t capacity;
    size_t package_size; /* written by the library */
} KavriRynDiagnosticsRequest;

/* A buffer of NULL with a non-zero capacity is refused (KAVRI_RYN_STATUS_INVALID_PARAMETER).
 * Set package_size back to 0 for a new size query. */
KAVRI_EXPORT int kavri_ryn_get_diagnostics_package(KavriRynEyeTracker* eyetracker,
                                                   KavriRynDiagnosticsRequest* request);
KAVRI_EXPORT int kavri_research_get_diagnostics_package(KavriRynEyeTracker* eyetracker,
                                                        KavriRynDiagnosticsRequest* request);

enum { KAVRI_RYN_FIRMWARE_VERSION_SIZE = 512 };

/* version_comparison: 0 the tracker's firmware is older than the package's,
 * 1 newer, 2 equal, 3 not comparable. */
typedef struct KavriRynFirmwareCompatibility {
    int32_t compatible;
    char current_firmware_version[KAVRI_RYN_FIRMWARE_VERSION_SIZE];
    char package_firmware_version[KAVRI_RYN_FIRMWARE_VERSION_SIZE];
    int32_t version_comparison;
} KavriRynFirmwareCompatibility;

/* Firmware calls load libkavri_firmware_upgrade.so from the directory for each
 * call: the directory text is put straight in front of the file name (end it with
 * '/'); NULL or "" leaves the file to the system's library search. An upgrade
 * blocks the tracker's other calls for its whole length, at least 7 s on a
 * connected tracker. */
KAVRI_EXPORT int kavri_ryn_check_firmware_package_compatibility(KavriRynEyeTracker* eyetracker, const void* package,
                                                                size_t size,
                                                                KavriRynFirmwareCompatibility* compatibility,
                                                                const char* directory);
KAVRI_EXPORT int kavri_ryn_upgrade_firmware(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                            const char* directory);
KAVRI_EXPORT int kavri_research_check_firmware_package_compatibility(KavriRynEyeTracker* eyetracker,
                                                                     const void* package, size_t size,
                                                                     KavriRynFirmwareCompatibility* compatibility,
                                                                     const char* directory);
KAVRI_EXPORT int kavri_research_upgrade_firmware(KavriRynEyeTracker* eyetracker, const void* package, size_t size,
                                                 const char* directory);

KAVRI_EXTERN_C_END

#endif
