// The legacy command set: one blocking call per device command, each one request
// and its response on the command connection (the low-blink calls cost two), and
// the clock exchange on the tracker's second connection. Every command holds the
// tracker for its exchange; callbacks run on the calling thread with the tracker
// held and must not issue commands on the same tracker. Records, texts and bytes
// handed to a callback are valid only during the callback. On any failure an
// output keeps its previous content and no callback is called.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracker/tracker.h"

extern "C" {

// ------------------------------------------------------------ streams

// The tracker's own numbering of device streams.
typedef int32_t tracker_stream_id_t;
enum {
    TRACKER_STREAM_UNKNOWN = 0,
    TRACKER_STREAM_GAZE = 1,               // 1280
    TRACKER_STREAM_IMAGE = 2,              // 1281
    TRACKER_STREAM_CLEAN_IR = 3,           // 1282
    TRACKER_STREAM_PRESENCE = 4,           // 1284
    TRACKER_STREAM_WEARABLE = 5,           // 1285
    TRACKER_STREAM_1290 = 6,               // not decoded
    TRACKER_STREAM_CUSTOM = 7,             // 6000
    TRACKER_STREAM_DIAGNOSTICS_IMAGE = 8,  // 1286
    TRACKER_STREAM_DIGITAL_SYNCPORT = 9,   // 1287
    TRACKER_STREAM_NONE = 10,              // device stream 0 in requests
    TRACKER_STREAM_IMAGE_COLLECTION = 11,  // 1288
    TRACKER_STREAM_UNDECODED = 13,         // 1283, and any stream index above 11
};

enum { TRACKER_TEXT_SIZE = 64 };

typedef struct tracker_stream_type_t {
    tracker_stream_id_t id;
    uint32_t parameter;
    char name[TRACKER_TEXT_SIZE];
    char description[TRACKER_TEXT_SIZE];
} tracker_stream_type_t;

typedef struct tracker_stream_type_column_t {
    uint32_t id;  // as the device numbers its columns
    uint32_t parameter1;
    uint32_t parameter2;
    char name[TRACKER_TEXT_SIZE];
    char description[TRACKER_TEXT_SIZE];
} tracker_stream_type_column_t;

typedef void (*tracker_stream_type_callback_t)(const tracker_stream_type_t* type, void* user_data);
typedef void (*tracker_stream_column_callback_t)(const tracker_stream_type_column_t* column,
                                                 void* user_data);

// ktp stream index and tracker stream id, both ways (requests and replies).
uint32_t tracker_stream_index_from_id(tracker_stream_id_t stream);
tracker_stream_id_t tracker_stream_id_from_index(uint32_t stream_index);

tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker,
                                               tracker_stream_type_callback_t callback,
                                               void* user_data);
tracker_error_t tracker_enumerate_stream_type_columns(tracker_t* tracker,
                                                      tracker_stream_id_t stream,
                                                      tracker_stream_column_callback_t callback,
                                                      void* user_data);

// Subscribe to all columns of a stream, and unsubscribe. The tracker keeps no
// record of which streams run.
tracker_error_t tracker_presence_start(tracker_t* tracker);
tracker_error_t tracker_presence_stop(tracker_t* tracker);
tracker_error_t tracker_image_start(tracker_t* tracker);
tracker_error_t tracker_image_stop(tracker_t* tracker);
tracker_error_t tracker_clean_ir_start(tracker_t* tracker);
tracker_error_t tracker_clean_ir_stop(tracker_t* tracker);
tracker_error_t tracker_wearable_start(tracker_t* tracker);
tracker_error_t tracker_wearable_stop(tracker_t* tracker);
tracker_error_t tracker_image_collection_start(tracker_t* tracker);
tracker_error_t tracker_image_collection_stop(tracker_t* tracker);
tracker_error_t tracker_custom_stream_start(tracker_t* tracker);
tracker_error_t tracker_custom_stream_stop(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker);

// ------------------------------------------------- geometry, calibration

typedef struct tracker_display_area_t {
    tracker_point3d_t top_left;
    tracker_point3d_t top_right;
    tracker_point3d_t bottom_left;
} tracker_display_area_t;

typedef struct tracker_lens_configuration_t {
    tracker_point3d_t left;
    tracker_point3d_t right;
} tracker_lens_configuration_t;

tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* out);
tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area);
tracker_error_t tracker_display_area_writable(tracker_t* tracker, uint32_t* writable);
tracker_error_t tracker_get_lens_configuration(tracker_t* tracker,
                                               tracker_lens_configuration_t* out);
tracker_error_t tracker_set_lens_configuration(tracker_t* tracker,
                                               const tracker_lens_configuration_t* configuration);
tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, uint32_t* writable);

// Eye arguments: 1 and 2 select one eye, anything else both; eyes read back are
// 1, 2 or 3 likewise.
tracker_error_t tracker_calibration_start(tracker_t* tracker);
tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_stop(tracker_t* tracker);
tracker_error_t tracker_calibration_clear(tracker_t* tracker);
tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y);
tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z);
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* collected_eye);
tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y);
tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y, float z);
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker);
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker,
                                                              tracker_enabled_eye_t* computed_eye);

typedef void (*tracker_bytes_callback_t)(const void* data, size_t size, void* user_data);

// Calibration data is the device's opaque blob: retrieved once into the
// callback, given back unchanged to apply.
tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size);
tracker_error_t tracker_calibration_retrieve(tracker_t* tracker, tracker_bytes_callback_t callback,
                                             void* user_data);

// ------------------------------------------------------------ settings

typedef struct tracker_track_box_t {
    tracker_point3d_t corners[8];  // in the device's order
} tracker_track_box_t;

// Nine words the device reports as they come.
typedef struct tracker_geometry_mounting_t {
    uint32_t value1;
    float value2;
    float value3;
    tracker_point3d_t point1;
    tracker_point3d_t point2;
} tracker_geometry_mounting_t;

typedef void (*tracker_frequency_pair_callback_t)(uint32_t first, uint32_t second, void* user_data);
typedef void (*tracker_frequency_callback_t)(float frequency, void* user_data);
typedef void (*tracker_text_callback_t)(const char* text, void* user_data);

// The pair (first, second) travels as (second, first) on the wire.
tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker,
                                              tracker_frequency_pair_callback_t callback,
                                              void* user_data);
tracker_error_t tracker_get_frequencies(tracker_t* tracker, uint32_t* first, uint32_t* second);
tracker_error_t tracker_set_frequencies(tracker_t* tracker, uint32_t first, uint32_t second);
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker,
                                                     tracker_frequency_callback_t callback,
                                                     void* user_data);
tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* frequency);
tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency);
tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* out);
tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name);
tracker_error_t tracker_get_illumination_mode(tracker_t* tracker, char (*mode)[TRACKER_TEXT_SIZE]);
tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* mode);
tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker,
                                                     tracker_text_callback_t callback,
                                                     void* user_data);
tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*face_type)[TRACKER_TEXT_SIZE]);
tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* face_type);
tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_text_callback_t callback,
                                             void* user_data);
tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker, tracker_geometry_mounting_t* out);
tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* eye);
tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye);

// ------------------------------------------ extensions and diagnostics

typedef struct tracker_extension_t {
    uint32_t first;
    uint32_t second;
    char name[TRACKER_TEXT_SIZE];
    uint32_t third;
} tracker_extension_t;

typedef void (*tracker_extension_callback_t)(const tracker_extension_t* extension, void* user_data);

tracker_error_t tracker_enumerate_extensions(tracker_t* tracker,
                                             tracker_extension_callback_t callback,
                                             void* user_data);
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker,
                                                     tracker_extension_callback_t callback,
                                                     void* user_data);
tracker_error_t tracker_enable_extension(tracker_t* tracker, uint32_t extension_id);
// Each enables extension 1 first, as a command of its own.
tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, uint32_t* mode);
tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, uint32_t mode);
tracker_error_t tracker_send_custom_command(tracker_t* tracker, const void* data, size_t size,
                                            tracker_bytes_callback_t callback, void* user_data);
tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second);
tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int selector,
                                             tracker_bytes_callback_t callback, void* user_data);
tracker_error_t tracker_force_frame_sequence(tracker_t* tracker, int first, int second);
tracker_error_t tracker_set_algo_box_mode(tracker_t* tracker, int mode);

// ---------------------------------------- state, properties, status

enum {
    TRACKER_PROPERTY_TEXT_SIZE = 120,
    TRACKER_PROPERTY_SHORT_TEXT_SIZE = 65,
    TRACKER_PROPERTY_LONG_TEXT_SIZE = 145,
    TRACKER_STATUS_TEXT_SIZE = 512,
    TRACKER_CONFIGURATION_KEY_SIZE = 512,
};

// Every field is followed by its valid flag: 1 when the device reported the key
// in the last successful read.
typedef struct tracker_device_properties_t {
    char platform_type[TRACKER_PROPERTY_TEXT_SIZE];  // key 0
    int platform_type_valid;
    int property_1;  // key 1
    int property_1_valid;
    char property_3[TRACKER_PROPERTY_TEXT_SIZE];  // key 3
    int property_3_valid;
    char property_4[TRACKER_PROPERTY_TEXT_SIZE];  // key 4
    int property_4_valid;
    int gaze_hid_enabled;  // key 5
    int gaze_hid_enabled_valid;
    int property_7;  // key 7
    int property_7_valid;
    char property_8[TRACKER_PROPERTY_SHORT_TEXT_SIZE];  // key 8
    int property_8_valid;
    char property_9[TRACKER_PROPERTY_SHORT_TEXT_SIZE];  // key 9
    int property_9_valid;
    char property_10[TRACKER_PROPERTY_LONG_TEXT_SIZE];  // key 10
    int property_10_valid;
    char property_11[TRACKER_PROPERTY_LONG_TEXT_SIZE];  // key 11
    int property_11_valid;
} tracker_device_properties_t;

typedef struct tracker_device_status_t {
    int power_save_active;  // key 1
    int power_save_active_valid;
    int remote_wake_active;  // key 0
    int remote_wake_active_valid;
    int device_paused;  // key 3
    int device_paused_valid;
    int exclusive_mode;  // key 2
    int exclusive_mode_valid;
    int calibration_active;  // key 8
    int calibration_active_valid;
    uint32_t calibration_id;  // key 7
    int calibration_id_valid;
    char faults[TRACKER_STATUS_TEXT_SIZE];  // key 5
    int faults_valid;
    char warnings[TRACKER_STATUS_TEXT_SIZE];  // key 6
    int warnings_valid;
} tracker_device_status_t;

// 1 where the device declares the capability.
typedef struct tracker_capabilities_t {
    uint32_t enabled_eye;          // key 0
    uint32_t capability_1;         // key 1
    uint32_t combined_gaze_point;  // key 2
    uint32_t per_eye_calibration;  // key 3
    uint32_t face_type;            // key 4
    uint32_t capability_5;         // key 5
} tracker_capabilities_t;

tracker_error_t tracker_pause_device(tracker_t* tracker);
tracker_error_t tracker_resume_device(tracker_t* tracker);
tracker_error_t tracker_power_save_activate(tracker_t* tracker);
tracker_error_t tracker_power_save_deactivate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_activate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker);
tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* out);
tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* out);
tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* out);
// The key's value as the device lays it out: a terminated text, or a number in
// the first bytes.
tracker_error_t tracker_get_configuration_key(tracker_t* tracker,
                                              unsigned char value[TRACKER_CONFIGURATION_KEY_SIZE],
                                              const char* key_name);

// ------------------------------------------------------ clock exchange

// One exchange, all in microseconds: the local monotonic clock just before the
// first send and just after the reply, and the tracker's clock from the reply.
typedef struct tracker_timesync_t {
    int64_t request_time;
    int64_t response_time;
    int64_t tracker_time;
} tracker_timesync_t;

// Takes neither the tracker lock nor the command connection, so it may run
// beside commands; two exchanges on one tracker, or one during connect,
// reconnect or destroy, must not overlap.
tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* out);
}
