/* Streaming client: an API context, devices created from URLs, and a callback
 * pump that the caller drives. Nothing here starts a thread: callbacks run on
 * the thread that calls kavri_device_process_callbacks, or, for the result of a
 * call, inside that call. A callback must not call the streaming client: such a
 * call answers KAVRI_ERROR_CALLBACK_IN_PROGRESS (kavri_error_message,
 * kavri_get_api_version, kavri_api_create and kavri_system_clock excepted).
 *
 * Every call may be made from any thread, except that kavri_device_destroy and
 * kavri_api_destroy take no lock: no other thread may use the object then. */
#ifndef KAVRI_H
#define KAVRI_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_advanced.h"
#include "kavri/kavri_config.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_streams.h"
#include "kavri/kavri_types.h"
#include "kavri/kavri_wearable.h"

KAVRI_EXTERN_C_BEGIN

typedef struct kavri_version_t {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
} kavri_version_t;

typedef enum kavri_capability_t {
    KAVRI_CAPABILITY_CAN_SET_DISPLAY_AREA = 0,
    KAVRI_CAPABILITY_CALIBRATION_2D = 1,
    KAVRI_CAPABILITY_CALIBRATION_3D = 2,
    /* 3 names no capability */
    KAVRI_CAPABILITY_CALIBRATION_PER_EYE = 4,
    KAVRI_CAPABILITY_COMBINED_GAZE_VR = 5,
    KAVRI_CAPABILITY_FACE_TYPE = 6,
    KAVRI_CAPABILITY_USER_POSITION_GUIDE_XY = 7,
    KAVRI_CAPABILITY_USER_POSITION_GUIDE_Z = 8,
    KAVRI_CAPABILITY_WEARABLE_LIMITED_IMAGE = 9,
    KAVRI_CAPABILITY_WEARABLE_PUPIL_DIAMETER = 10,
    KAVRI_CAPABILITY_WEARABLE_PUPIL_POSITION = 11,
    KAVRI_CAPABILITY_WEARABLE_EYE_OPENNESS = 12,
    KAVRI_CAPABILITY_WEARABLE_3D_GAZE_PER_EYE = 13,
    KAVRI_CAPABILITY_WEARABLE_USER_POSITION_GUIDE_XY = 14,
    KAVRI_CAPABILITY_WEARABLE_TRACKING_IMPROVEMENTS = 15,
    KAVRI_CAPABILITY_WEARABLE_CONVERGENCE_DISTANCE = 16,
    KAVRI_CAPABILITY_WEARABLE_IMPROVE_USER_POSITION_HMD = 17,
    KAVRI_CAPABILITY_WEARABLE_INCREASE_EYE_RELIEF = 18
} kavri_capability_t;

typedef enum kavri_state_t {
    KAVRI_STATE_POWER_SAVE_ACTIVE = 0,
    KAVRI_STATE_REMOTE_WAKE_ACTIVE = 1,
    KAVRI_STATE_DEVICE_PAUSED = 2,
    KAVRI_STATE_EXCLUSIVE_MODE = 3,
    KAVRI_STATE_FAULT = 4,
    KAVRI_STATE_WARNING = 5,
    KAVRI_STATE_CALIBRATION_ID = 6,
    KAVRI_STATE_CALIBRATION_ACTIVE = 7
} kavri_state_t;

/* Texts of the device, each terminated within its field. */
typedef struct kavri_device_info_t {
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char text5[128];
    char text6[128];
    char text7[128];
    char text8[128];
    char platform_type[256];
    char runtime_build_version[256]; /* of the platform module serving the device */
} kavri_device_info_t;

enum { KAVRI_STATE_STRING_SIZE = 512 };

/* One URL of a device the computer can reach, at most 255 characters. */
typedef void (*kavri_device_url_receiver_t)(const char* url, void* user_data);

/* Discovery flags of kavri_enumerate_local_device_urls_ex. */
enum {
    KAVRI_ENUMERATION_FLAG_LOOPBACK = 2,      /* probe 127.0.0.1:4455 */
    KAVRI_ENUMERATION_FLAG_LOCAL_ADDRESS = 4, /* probe the fixed local address on port 4455 */
    KAVRI_ENUMERATION_FLAG_LOCAL_SOCKETS = 8  /* listening "KAVRI-" sockets */
};

/* Text of a result; never NULL. Texts of unknown values live in a buffer of the
 * calling thread that its next such call overwrites. */
KAVRI_EXPORT const char* kavri_error_message(kavri_error_t error);
KAVRI_EXPORT kavri_error_t kavri_get_api_version(kavri_version_t* version);

/* Either pointer may be NULL for the system allocator and no logging. */
KAVRI_EXPORT kavri_error_t kavri_api_create(kavri_api_t** api, const kavri_custom_alloc_t* allocator,
                                            const kavri_custom_log_t* logger);
/* Destroy the context's devices first. */
KAVRI_EXPORT kavri_error_t kavri_api_destroy(kavri_api_t* api);

/* Legacy trackers on local sockets and the fixed local address, then the devices
 * of the platform runtimes on this computer; calls the receiver once per URL,
 * on this thread, before it returns. */
KAVRI_EXPORT kavri_error_t kavri_enumerate_local_device_urls(kavri_api_t* api,
                                                             kavri_device_url_receiver_t receiver,
                                                             void* user_data);
KAVRI_EXPORT kavri_error_t kavri_enumerate_local_device_urls_ex(kavri_api_t* api,
                                                                kavri_device_url_receiver_t receiver,
                                                                void* user_data, uint32_t flags);

KAVRI_EXPORT kavri_error_t kavri_device_create(kavri_api_t* api, const char* url,
                                               kavri_field_of_use_t field_of_use,
                                               kavri_device_t** device);
KAVRI_EXPORT kavri_error_t kavri_device_destroy(kavri_device_t* device);
/* After KAVRI_ERROR_CONNECTION_FAILED: connects again and restores every
 * subscription made on the device. */
KAVRI_EXPORT kavri_error_t kavri_device_reconnect(kavri_device_t* device);

/* Waits at most 100 ms until one of the devices may have something to deliver;
 * KAVRI_ERROR_TIMED_OUT when nothing came. At most 256 devices, all of one context. */
KAVRI_EXPORT kavri_error_t kavri_wait_for_callbacks(int device_count, kavri_device_t** devices);
/* Hands everything that has arrived for the device to its callbacks, on this thread. */
KAVRI_EXPORT kavri_error_t kavri_device_process_callbacks(kavri_device_t* device);
/* Drops everything that has arrived without calling any callback. */
KAVRI_EXPORT kavri_error_t kavri_device_clear_callback_buffers(kavri_device_t* device);

/* One clock exchange with the device; system time stamps follow its estimate. */
KAVRI_EXPORT kavri_error_t kavri_update_timesync(kavri_device_t* device);
/* The monotonic clock of system time stamps, microseconds. */
KAVRI_EXPORT kavri_error_t kavri_system_clock(kavri_api_t* api, int64_t* time_us);

KAVRI_EXPORT kavri_error_t kavri_get_device_info(kavri_device_t* device, kavri_device_info_t* info);
KAVRI_EXPORT kavri_error_t kavri_get_track_box(kavri_device_t* device, kavri_track_box_t* track_box);
KAVRI_EXPORT kavri_error_t kavri_get_state_bool(kavri_device_t* device, kavri_state_t state,
                                                int32_t* value);
KAVRI_EXPORT kavri_error_t kavri_get_state_uint32(kavri_device_t* device, kavri_state_t state,
                                                  uint32_t* value);
/* value: KAVRI_STATE_STRING_SIZE bytes. */
KAVRI_EXPORT kavri_error_t kavri_get_state_string(kavri_device_t* device, kavri_state_t state,
                                                  char* value);
KAVRI_EXPORT kavri_error_t kavri_capability_supported(kavri_device_t* device, kavri_capability_t capability,
                                                      kavri_supported_t* supported);
KAVRI_EXPORT kavri_error_t kavri_stream_supported(kavri_device_t* device, kavri_stream_t stream,
                                                  kavri_supported_t* supported);

KAVRI_EXTERN_C_END

#endif
