// Service protocol (vlsp) codec: the writers that build and frame one message
// each, and the parser that reassembles, verifies and decodes received frames.
//
// A frame is a 12-byte header (magic, body length N, N xor magic; host order)
// and one FlatBuffers buffer whose root is the `message` table of
// vlsp_schema.fbs. Every function returns a vlsp_error_t value as int.
//
// A context holds one reassembly buffer, so a reader of two channels keeps
// one context per channel: bytes of one channel must never be joined to a
// partial frame of the other. A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"

extern "C" {

enum vlsp_error_t {
    VLSP_ERROR_NO_ERROR = 0,
    VLSP_ERROR_NEED_MORE_DATA = 1,
    VLSP_ERROR_INVALID_PARAMETER = 2,
    VLSP_ERROR_INVALID_DATA = 3,
    // The allocator gave no memory; nothing was handed to the receiver.
    VLSP_ERROR_ALLOCATION_FAILED = 4,
};

enum {
    VLSP_FRAME_MAGIC = 0x70736C76u,  // reads "vlsp" in memory on little-endian hosts
    VLSP_FRAME_HEADER_SIZE = 12,
    VLSP_CONTEXT_MIN_SIZE = 496,
    VLSP_BUFFER_INITIAL_SIZE = 4096,
};

// Largest body a frame may announce. The biggest messages (device lists,
// calibration blobs) stay far below it; a longer announced length is treated
// as corrupt input instead of being waited for.
enum : uint32_t { VLSP_MAX_FRAME_BODY = 1u << 20 };

// Most elements a decoded list may have (devices, profiles, the stream kinds
// of a stream-status notification); every element is a record of its own, so
// this bounds what one frame can make the decoder allocate.
enum { VLSP_MAX_DECODED_LIST = 4096 };

typedef void* (*vlsp_alloc_func_t)(void* mem_context, size_t size);
typedef void (*vlsp_free_func_t)(void* mem_context, void* ptr);

typedef struct vlsp_custom_alloc_t {
    void* mem_context;
    vlsp_alloc_func_t alloc_func;
    vlsp_free_func_t free_func;
} vlsp_custom_alloc_t;

typedef struct vlsp_context_t vlsp_context_t;

// Called once per written message with the whole frame; valid only during the call.
typedef void (*vlsp_data_receiver_t)(const void* data, size_t size, void* user_data);

// ---- enumerations carried in int32 fields (C side) ----

// Op error of a response: 0 no error, 1 to 7 failures.
typedef int32_t vlsp_op_error_t;

enum vlsp_stream_t {
    VLSP_STREAM_GAZE_POINT = 1,
    VLSP_STREAM_GAZE_ORIGIN = 2,
    VLSP_STREAM_EYE_POSITION_NORMALIZED = 3,
    VLSP_STREAM_ADVANCED_GAZE = 4,
    VLSP_STREAM_FOVEATED_GAZE_POINT = 5,
    VLSP_STREAM_GAZE_RAW = 6,
    VLSP_STREAM_USER_PRESENCE = 7,
    VLSP_STREAM_IMAGE = 8,
    VLSP_STREAM_CLEAN_IR = 9,
    VLSP_STREAM_WEARABLE = 10,
    VLSP_STREAM_DIAGNOSTICS_IMAGE = 11,
    VLSP_STREAM_DIGITAL_SYNCPORT = 12,
    VLSP_STREAM_HEADPOSE = 13,
};

enum vlsp_property_kind_t {
    VLSP_PROPERTY_DISPLAY_INFO = 1,
    VLSP_PROPERTY_DISPLAY_AREA = 2,
};

enum vlsp_command_t {
    VLSP_COMMAND_STREAM_START = 1,
    VLSP_COMMAND_STREAM_STOP = 2,
};

// Stream kinds of a decoded stream package (code 48).
enum vlsp_stream_package_kind_t {
    VLSP_STREAM_PACKAGE_WEARABLE = 6,
    VLSP_STREAM_PACKAGE_ADVANCED_GAZE = 8,
};

// ---- message codes of vlsp_message_t ----

enum vlsp_message_code_t {
    VLSP_MESSAGE_NONE = 0,
    VLSP_MESSAGE_INVALID_OPERATION = 1,
    VLSP_MESSAGE_REQUEST_INITIALIZE = 2,
    VLSP_MESSAGE_RESPONSE_INITIALIZE = 3,
    VLSP_MESSAGE_REQUEST_HEADPOSE_START = 4,
    VLSP_MESSAGE_RESPONSE_HEADPOSE_START = 5,
    VLSP_MESSAGE_REQUEST_HEADPOSE_STOP = 6,
    VLSP_MESSAGE_RESPONSE_HEADPOSE_STOP = 7,
    VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE = 8,
    VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO = 9,
    VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO = 10,
    VLSP_MESSAGE_REQUEST_GAZE_POINT_START = 11,
    VLSP_MESSAGE_RESPONSE_GAZE_POINT_START = 12,
    VLSP_MESSAGE_REQUEST_GAZE_POINT_STOP = 13,
    VLSP_MESSAGE_RESPONSE_GAZE_POINT_STOP = 14,
    VLSP_MESSAGE_SUBSCRIPTION_GAZE_POINT = 15,
    VLSP_MESSAGE_REQUEST_LIST_DEVICES = 16,
    VLSP_MESSAGE_RESPONSE_LIST_DEVICES = 17,
    VLSP_MESSAGE_REQUEST_LAUNCH_CONFIG_TOOL = 18,
    VLSP_MESSAGE_RESPONSE_LAUNCH_CONFIG_TOOL = 19,
    VLSP_MESSAGE_REQUEST_LIST_PROFILES = 20,
    VLSP_MESSAGE_RESPONSE_LIST_PROFILES = 21,
    VLSP_MESSAGE_REQUEST_GET_CURRENT_PROFILE = 22,
    VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE = 23,
    VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE = 24,
    VLSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE = 25,
    VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS = 26,
    VLSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS = 27,
    VLSP_MESSAGE_REQUEST_WEARABLE_START = 28,
    VLSP_MESSAGE_RESPONSE_WEARABLE_START = 29,
    VLSP_MESSAGE_REQUEST_WEARABLE_STOP = 30,
    VLSP_MESSAGE_RESPONSE_WEARABLE_STOP = 31,
    VLSP_MESSAGE_SUBSCRIPTION_WEARABLE = 32,
    VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START = 33,
    VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START = 34,
    VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_STOP = 35,
    VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP = 36,
    VLSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE = 37,
    VLSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED = 38,
    VLSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED = 39,
    VLSP_MESSAGE_REQUEST_USER_PRESENCE_START = 40,
    VLSP_MESSAGE_RESPONSE_USER_PRESENCE_START = 41,
    VLSP_MESSAGE_REQUEST_USER_PRESENCE_STOP = 42,
    VLSP_MESSAGE_RESPONSE_USER_PRESENCE_STOP = 43,
    VLSP_MESSAGE_SUBSCRIPTION_USER_PRESENCE = 44,
    VLSP_MESSAGE_REQUEST_SEND_STATISTICS = 45,
    VLSP_MESSAGE_RESPONSE_SEND_STATISTICS = 46,
    VLSP_MESSAGE_STREAM_PACKAGE = 48,
    VLSP_MESSAGE_PROPERTY_SET_REQUEST = 50,
    VLSP_MESSAGE_PROPERTY_SET_RESPONSE = 51,
    VLSP_MESSAGE_PROPERTY_GET_REQUEST = 52,
    VLSP_MESSAGE_PROPERTY_GET_RESPONSE = 53,
    VLSP_MESSAGE_COMMAND_REQUEST = 56,
    VLSP_MESSAGE_COMMAND_RESPONSE = 57,
};

// ---- payload records ----

// One flag per response_initialize field, in this (historical) order.
typedef struct vlsp_initialize_flags_t {
    int32_t headpose;              // field 1
    int32_t display_info;          // field 2
    int32_t flag_15;               // field 15
    int32_t flag_4;                // field 4 (never decoded)
    int32_t flag_5;                // field 5 (never decoded)
    int32_t notify_stream_status;  // field 3
    int32_t flag_6;                // field 6 (never decoded)
    int32_t profiles;              // field 7
    int32_t list_devices;          // field 8
    int32_t device_list_changes;   // field 9
    int32_t fw_upgrade_allowed;    // field 10
    int32_t flag_11;               // field 11
    int32_t flag_12;               // field 12
    int32_t statistics;            // field 13
    int32_t flag_14;               // field 14 (never decoded)
} vlsp_initialize_flags_t;

typedef struct vlsp_op_request_initialize_t {
    const char* url;  // into the received buffer; NULL when absent
    int32_t client_id;
} vlsp_op_request_initialize_t;

typedef struct vlsp_op_response_initialize_t {
    vlsp_op_error_t error;
    vlsp_initialize_flags_t flags;
} vlsp_op_response_initialize_t;

// A validity of 1 means valid, which is also what an absent wire field gives.
typedef struct vlsp_op_subscription_headpose_t {
    int64_t timestamp;
    float position[3];
    float rotation[3];
    int32_t position_validity;
    int32_t rotation_validity[3];
} vlsp_op_subscription_headpose_t;

typedef struct vlsp_op_response_get_display_info_t {
    vlsp_op_error_t error;
    const char* name;  // into the received buffer; NULL when absent
    int32_t value1;
    int32_t value2;
} vlsp_op_response_get_display_info_t;

typedef struct vlsp_op_subscription_gaze_point_t {
    int32_t validity;
    int64_t timestamp;
    float x;
    float y;
} vlsp_op_subscription_gaze_point_t;

typedef struct vlsp_device_t {
    char text1[256];
    char text2[128];
    char text3[64];
    char text4[64];
    char text5[128];
    char text6[120];
    int32_t kind;
    char name[64];
    int32_t value1;
    int32_t value2;
    int32_t flag;
    int32_t area[4];
    int32_t readiness;
} vlsp_device_t;

typedef struct vlsp_profile_t {
    char name[64];
    int32_t kind;
    int32_t secondary_kind;
} vlsp_profile_t;

typedef struct vlsp_op_response_list_devices_t {
    vlsp_op_error_t error;
    vlsp_device_t* devices;
    int32_t count;
} vlsp_op_response_list_devices_t;

typedef struct vlsp_op_request_launch_config_tool_t {
    int32_t tool;
} vlsp_op_request_launch_config_tool_t;

typedef struct vlsp_op_response_list_profiles_t {
    vlsp_op_error_t error;
    vlsp_profile_t* profiles;
    int32_t count;
} vlsp_op_response_list_profiles_t;

typedef struct vlsp_op_response_get_current_profile_t {
    vlsp_op_error_t error;
    vlsp_profile_t* profile;
} vlsp_op_response_get_current_profile_t;

typedef struct vlsp_op_request_set_current_profile_t {
    vlsp_profile_t* profile;
} vlsp_op_request_set_current_profile_t;

typedef struct vlsp_op_request_notify_stream_status_t {
    int32_t* started;
    int32_t started_count;
    int32_t* stopped;
    int32_t stopped_count;
} vlsp_op_request_notify_stream_status_t;

typedef struct vlsp_op_subscription_wearable_t {
    int64_t timestamp;
    int32_t first_validity;
    float first[3];
    int32_t second_validity;
    float second[3];
} vlsp_op_subscription_wearable_t;

typedef struct vlsp_op_subscription_device_list_change_t {
    int64_t timestamp;
    char url[256];
    int32_t change;
    int32_t readiness;
} vlsp_op_subscription_device_list_change_t;

typedef struct vlsp_op_request_set_fw_upgrade_allowed_t {
    int32_t allowed;
} vlsp_op_request_set_fw_upgrade_allowed_t;

typedef struct vlsp_op_subscription_user_presence_t {
    int64_t timestamp;
    int32_t status;
} vlsp_op_subscription_user_presence_t;

typedef struct vlsp_op_request_send_statistics_t {
    char key[256];
    char value[256];
} vlsp_op_request_send_statistics_t;

typedef struct vlsp_property_display_info_t {
    char name[256];
    int32_t value1;
    int32_t value2;
} vlsp_property_display_info_t;

typedef struct vlsp_property_display_area_t {
    float point0[3];
    float point1[3];
    float point2[3];
} vlsp_property_display_area_t;

typedef union vlsp_property_value_t {
    vlsp_property_display_info_t display_info;
    vlsp_property_display_area_t display_area;
} vlsp_property_value_t;

typedef struct vlsp_advanced_gaze_eye_t {
    bool valid0;
    float vector1[3];
    float vector2[3];
    bool valid3;
    float vector4[3];
    float point5[2];
    bool valid6;
    float vector7[3];
    bool valid8;
    float value9;
} vlsp_advanced_gaze_eye_t;

typedef struct vlsp_stream_advanced_gaze_t {
    uint64_t timestamp;
    uint64_t second_timestamp;
    vlsp_advanced_gaze_eye_t first_eye;
    vlsp_advanced_gaze_eye_t second_eye;
} vlsp_stream_advanced_gaze_t;

// The eye fields a decoded wearable package carries (6 and 7 are not read).
typedef struct vlsp_stream_wearable_eye_t {
    bool valid0;
    float vector1[3];
    bool valid2;
    float vector3[3];
    bool valid4;
    float value5;
    bool valid8;
    float point9[2];
} vlsp_stream_wearable_eye_t;

typedef struct vlsp_stream_wearable_t {
    uint64_t timestamp;
    vlsp_stream_wearable_eye_t first_eye;
    vlsp_stream_wearable_eye_t second_eye;
    bool valid6;
    float vector7[3];
    bool valid8;
    float vector9[3];
} vlsp_stream_wearable_t;

typedef struct vlsp_wearable_eye_t {
    bool valid0;
    float vector1[3];
    bool valid2;
    float vector3[3];
    bool valid4;
    float value5;
    bool valid6;
    float value7;
    bool valid8;
    float point9[2];
} vlsp_wearable_eye_t;

// What the wearable stream-package writer takes: every wire field.
typedef struct vlsp_wearable_sample_t {
    uint64_t timestamp;
    uint64_t second_timestamp;
    int32_t value2;
    int32_t value3;
    vlsp_wearable_eye_t first_eye;
    vlsp_wearable_eye_t second_eye;
    bool valid6;
    float vector7[3];
    bool valid8;
    float vector9[3];
} vlsp_wearable_sample_t;

typedef struct vlsp_op_stream_package_t {
    int32_t kind;  // vlsp_stream_package_kind_t
    union {
        vlsp_stream_wearable_t wearable;
        vlsp_stream_advanced_gaze_t advanced_gaze;
    };
} vlsp_op_stream_package_t;

// Codes 50 and 53: kind 1 display info, 2 display area, 0 another member.
typedef struct vlsp_op_property_t {
    vlsp_op_error_t error;  // code 53 only
    int32_t kind;
    vlsp_property_value_t value;
} vlsp_op_property_t;

// Codes 51 and 52.
typedef struct vlsp_op_property_kind_t {
    vlsp_op_error_t error;  // code 51 only
    int32_t kind;
} vlsp_op_property_kind_t;

// Codes 56 and 57: command 1 stream start, 2 stream stop, 0 another command.
typedef struct vlsp_op_command_t {
    vlsp_op_error_t error;  // code 57 only
    int32_t command;
    int32_t stream;
} vlsp_op_command_t;

// One decoded frame. Everything a decode does not set reads 0, false or NULL;
// the record and all it points to are valid only during the handler call.
typedef struct vlsp_message_t {
    int32_t id;
    int32_t code;  // vlsp_message_code_t
    union {
        vlsp_op_error_t error;  // codes that carry only an op error
        vlsp_op_request_initialize_t request_initialize;
        vlsp_op_response_initialize_t response_initialize;
        vlsp_op_subscription_headpose_t subscription_headpose;
        vlsp_op_response_get_display_info_t response_get_display_info;
        vlsp_op_subscription_gaze_point_t subscription_gaze_point;
        vlsp_op_response_list_devices_t response_list_devices;
        vlsp_op_request_launch_config_tool_t request_launch_config_tool;
        vlsp_op_response_list_profiles_t response_list_profiles;
        vlsp_op_response_get_current_profile_t response_get_current_profile;
        vlsp_op_request_set_current_profile_t request_set_current_profile;
        vlsp_op_request_notify_stream_status_t request_notify_stream_status;
        vlsp_op_subscription_wearable_t subscription_wearable;
        vlsp_op_subscription_device_list_change_t subscription_device_list_change;
        vlsp_op_request_set_fw_upgrade_allowed_t request_set_fw_upgrade_allowed;
        vlsp_op_subscription_user_presence_t subscription_user_presence;
        vlsp_op_request_send_statistics_t request_send_statistics;
        vlsp_op_stream_package_t stream_package;
        vlsp_op_property_t property;            // codes 50, 53
        vlsp_op_property_kind_t property_kind;  // codes 51, 52
        vlsp_op_command_t command;              // codes 56, 57
    } op;
} vlsp_message_t;

typedef void (*vlsp_message_handler_t)(const vlsp_message_t* message, void* user_data);

// ---- context ----

// Places the context in memory (at least VLSP_CONTEXT_MIN_SIZE bytes). Without
// an allocator the C library's is used. The allocator record is copied.
int vlsp_context_create(vlsp_context_t** out, void* memory, size_t size,
                        const vlsp_custom_alloc_t* alloc, logging_setup logging);
int vlsp_context_destroy(vlsp_context_t* context);

// ---- parser ----

// Appends the bytes to the context's reassembly buffer and calls the handler
// once per whole frame. 0: everything consumed; 1: an incomplete frame stays
// buffered; 3: a frame failed its checks and all buffered input was dropped;
// 4: a frame could not be decoded for want of memory and was skipped (or the
// input could not be buffered and was dropped). The handler must not parse on
// the same context.
int vlsp_parse_message(vlsp_context_t* context, const void* data, size_t size,
                       vlsp_message_handler_t handler, void* user_data);

// ---- writers ----
// Each builds one message, frames it and hands it to the receiver: context,
// transaction id, the operation's values, receiver, user data.

#define VLSP_RECEIVER_ARGS vlsp_data_receiver_t receiver, void* user_data

int vlsp_signal_invalid_operation(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                  VLSP_RECEIVER_ARGS);
int vlsp_request_initialize(vlsp_context_t* ctx, int32_t id, const char* url, int32_t client_id,
                            VLSP_RECEIVER_ARGS);
int vlsp_response_initialize(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                             const vlsp_initialize_flags_t* flags, VLSP_RECEIVER_ARGS);
int vlsp_request_headpose_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_headpose_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                 VLSP_RECEIVER_ARGS);
int vlsp_request_headpose_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_headpose_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                VLSP_RECEIVER_ARGS);
// rotation_validity may be NULL (all valid).
int vlsp_subscription_headpose(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                               const float position[3], const float rotation[3],
                               int32_t position_validity, const int32_t rotation_validity[3],
                               VLSP_RECEIVER_ARGS);
int vlsp_request_get_display_info(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_get_display_info(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                   const char* name, int32_t value1, int32_t value2,
                                   VLSP_RECEIVER_ARGS);
int vlsp_request_gaze_point_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_gaze_point_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                   VLSP_RECEIVER_ARGS);
int vlsp_request_gaze_point_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_gaze_point_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                  VLSP_RECEIVER_ARGS);
int vlsp_subscription_gaze_point(vlsp_context_t* ctx, int32_t id, int32_t validity,
                                 uint64_t timestamp, float x, float y, VLSP_RECEIVER_ARGS);
int vlsp_request_list_devices(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_list_devices(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               const vlsp_device_t* devices, int32_t count, VLSP_RECEIVER_ARGS);
int vlsp_request_launch_config_tool(vlsp_context_t* ctx, int32_t id, int32_t tool,
                                    VLSP_RECEIVER_ARGS);
int vlsp_response_launch_config_tool(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                     VLSP_RECEIVER_ARGS);
int vlsp_request_list_profiles(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_list_profiles(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                const vlsp_profile_t* profiles, int32_t count,
                                VLSP_RECEIVER_ARGS);
int vlsp_request_get_current_profile(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_get_current_profile(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      const vlsp_profile_t* profile, VLSP_RECEIVER_ARGS);
int vlsp_request_set_current_profile(vlsp_context_t* ctx, int32_t id,
                                     const vlsp_profile_t* profile, VLSP_RECEIVER_ARGS);
int vlsp_response_set_current_profile(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      VLSP_RECEIVER_ARGS);
int vlsp_request_notify_stream_status(vlsp_context_t* ctx, int32_t id, const int32_t* started,
                                      int32_t started_count, const int32_t* stopped,
                                      int32_t stopped_count, VLSP_RECEIVER_ARGS);
int vlsp_response_notify_stream_status(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_request_wearable_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_wearable_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                 VLSP_RECEIVER_ARGS);
int vlsp_request_wearable_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_wearable_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                VLSP_RECEIVER_ARGS);
// first and second may be NULL (zero).
int vlsp_legacy_subscription_wearable(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                      int32_t first_validity, const float first[3],
                                      int32_t second_validity, const float second[3],
                                      VLSP_RECEIVER_ARGS);
int vlsp_request_device_list_changes_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_device_list_changes_start(vlsp_context_t* ctx, int32_t id,
                                            vlsp_op_error_t error, VLSP_RECEIVER_ARGS);
int vlsp_request_device_list_changes_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_device_list_changes_stop(vlsp_context_t* ctx, int32_t id,
                                           vlsp_op_error_t error, VLSP_RECEIVER_ARGS);
// The time stamp comes before the transaction id here.
int vlsp_subscription_device_list_change(vlsp_context_t* ctx, uint64_t timestamp, int32_t id,
                                         const char* url, int32_t change, int32_t readiness,
                                         VLSP_RECEIVER_ARGS);
int vlsp_request_set_fw_upgrade_allowed(vlsp_context_t* ctx, int32_t id, int32_t allowed,
                                        VLSP_RECEIVER_ARGS);
int vlsp_response_set_fw_upgrade_allowed(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                         VLSP_RECEIVER_ARGS);
int vlsp_request_user_presence_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_user_presence_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      VLSP_RECEIVER_ARGS);
int vlsp_request_user_presence_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_user_presence_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                     VLSP_RECEIVER_ARGS);
int vlsp_subscription_user_presence(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                    int32_t status, VLSP_RECEIVER_ARGS);
int vlsp_request_head_pose_v2_start(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_head_pose_v2_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                     VLSP_RECEIVER_ARGS);
int vlsp_request_head_pose_v2_stop(vlsp_context_t* ctx, int32_t id, VLSP_RECEIVER_ARGS);
int vlsp_response_head_pose_v2_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                    VLSP_RECEIVER_ARGS);
int vlsp_subscription_head_pose_v2(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                   const float position[3], const float rotation[3],
                                   int32_t position_validity,
                                   const int32_t rotation_validity[3], VLSP_RECEIVER_ARGS);
int vlsp_request_send_statistics(vlsp_context_t* ctx, int32_t id, const char* key,
                                 const char* value, VLSP_RECEIVER_ARGS);
int vlsp_response_send_statistics(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                  VLSP_RECEIVER_ARGS);
int vlsp_subscription_wearable(vlsp_context_t* ctx, int32_t id,
                               const vlsp_wearable_sample_t* sample, VLSP_RECEIVER_ARGS);
int vlsp_subscription_advanced_gaze(vlsp_context_t* ctx, int32_t id,
                                    const vlsp_stream_advanced_gaze_t* sample,
                                    VLSP_RECEIVER_ARGS);
// kind 1 takes value->display_info, kind 2 value->display_area; others are refused.
int vlsp_request_property_set(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              const vlsp_property_value_t* value, VLSP_RECEIVER_ARGS);
int vlsp_response_property_set(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, VLSP_RECEIVER_ARGS);
int vlsp_request_property_get(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              VLSP_RECEIVER_ARGS);
int vlsp_response_property_get(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, const vlsp_property_value_t* value,
                               VLSP_RECEIVER_ARGS);
int vlsp_response_property_get_display_area(vlsp_context_t* ctx, int32_t id,
                                            vlsp_op_error_t error,
                                            const vlsp_property_display_area_t* area,
                                            VLSP_RECEIVER_ARGS);
int vlsp_request_command_stream_start(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                      VLSP_RECEIVER_ARGS);
int vlsp_request_command_stream_stop(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                     VLSP_RECEIVER_ARGS);
int vlsp_response_command_stream_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                       int32_t stream, VLSP_RECEIVER_ARGS);
int vlsp_response_command_stream_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      int32_t stream, VLSP_RECEIVER_ARGS);

#undef VLSP_RECEIVER_ARGS

// ---- allocation through the thread's current allocator ----
// Every function that works on a context makes its allocator the calling
// thread's current one; these wrappers allocate through it (blocks carry
// their size in 8 bytes in front).
bool vlsp_flatcc_set_custom_alloc_tls(const vlsp_custom_alloc_t* alloc);
void* vlsp_flatcc_malloc_wrapper(size_t size);
void vlsp_flatcc_free_wrapper(void* ptr);
void* vlsp_flatcc_realloc_wrapper(void* ptr, size_t size);
void* vlsp_flatcc_calloc_wrapper(size_t count, size_t size);
}
