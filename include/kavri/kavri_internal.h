/* Streaming client, internal API: device features beyond the public families.
 * Outputs are written on success only. Callbacks that a call invokes before it
 * returns (retrievals, custom-command answers, enumerations, diagnostics data)
 * run on the calling thread with the device locked and must not call
 * operations of the same device. */
#ifndef KAVRI_INTERNAL_H
#define KAVRI_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_records.h"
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

/* ------------------------------------------- further device properties */

enum {
    KAVRI_HARDWARE_CONFIGURATION_ENTRIES_MAX = 4,
    KAVRI_HARDWARE_CONFIGURATION_VALUES_MAX = 64,
    KAVRI_HARDWARE_CONFIGURATION_TRIPLES_MAX = 40
};

/* The hardware configuration as the platform runtime describes it; this API
 * passes its values through. Only the counted entries, values and triples are
 * filled. */
typedef struct kavri_hardware_configuration_entry_t {
    int32_t id;
    float value1;
    float value2;
    double values[18];
    int32_t integers[3];
    int32_t value_count; /* at most KAVRI_HARDWARE_CONFIGURATION_VALUES_MAX */
    double value_list[KAVRI_HARDWARE_CONFIGURATION_VALUES_MAX];
    double trailing_values[7];
} kavri_hardware_configuration_entry_t;

typedef struct kavri_hardware_configuration_triple_t {
    double values[3];
} kavri_hardware_configuration_triple_t;

typedef struct kavri_hardware_configuration_t {
    int32_t entry_count; /* at most KAVRI_HARDWARE_CONFIGURATION_ENTRIES_MAX */
    kavri_hardware_configuration_entry_t entries[KAVRI_HARDWARE_CONFIGURATION_ENTRIES_MAX];
    int32_t triple_count; /* at most KAVRI_HARDWARE_CONFIGURATION_TRIPLES_MAX */
    kavri_hardware_configuration_triple_t triples[KAVRI_HARDWARE_CONFIGURATION_TRIPLES_MAX];
    uint32_t kind; /* 0, 1 or 2; left as it was for a kind the device does not name */
} kavri_hardware_configuration_t;

KAVRI_EXPORT kavri_error_t kavri_power_save_activate(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_power_save_deactivate(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_remote_wake_activate(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_remote_wake_deactivate(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_pause_device(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_resume_device(kavri_device_t* device);

KAVRI_EXPORT kavri_error_t kavri_hardware_configuration_get(kavri_device_t* device,
                                                            kavri_hardware_configuration_t* configuration);
KAVRI_EXPORT kavri_error_t kavri_get_face_id_state(kavri_device_t* device, kavri_face_id_state_t* state);
KAVRI_EXPORT kavri_error_t kavri_get_face_id_parameters(kavri_device_t* device, uint32_t* parameters);
KAVRI_EXPORT kavri_error_t kavri_set_face_id_parameters(kavri_device_t* device, const uint32_t* parameters);
/* A device without the combined-gaze track box answers a fixed default box. */
KAVRI_EXPORT kavri_error_t kavri_get_combined_gaze_hid_track_box(kavri_device_t* device,
                                                                 kavri_track_box_t* track_box);
KAVRI_EXPORT kavri_error_t kavri_get_field_of_use(kavri_device_t* device, kavri_field_of_use_t* field_of_use);

/* result: 0 to 3 as the device names its outcome, 4 for one it does not name. */
KAVRI_EXPORT kavri_error_t kavri_face_id_enroll(kavri_device_t* device, const uint32_t* request, uint32_t* result);
KAVRI_EXPORT kavri_error_t kavri_face_id_enroll_clear(kavri_device_t* device, const uint32_t* request);

KAVRI_EXPORT kavri_error_t kavri_face_id_state_subscribe(kavri_device_t* device,
                                                         kavri_face_id_state_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_face_id_state_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_face_id_parameters_subscribe(kavri_device_t* device,
                                                              kavri_face_id_parameters_callback_t callback,
                                                              void* user_data);
KAVRI_EXPORT kavri_error_t kavri_face_id_parameters_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_field_of_use_subscribe(kavri_device_t* device,
                                                        kavri_field_of_use_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_field_of_use_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_presence_subscribe(kavri_device_t* device, kavri_presence_callback_t callback,
                                                    void* user_data);
KAVRI_EXPORT kavri_error_t kavri_presence_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_faults_subscribe(kavri_device_t* device, kavri_faults_callback_t callback,
                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_faults_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_warnings_subscribe(kavri_device_t* device, kavri_warnings_callback_t callback,
                                                    void* user_data);
KAVRI_EXPORT kavri_error_t kavri_warnings_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_ambient_light_level_subscribe(kavri_device_t* device,
                                                               kavri_ambient_light_level_callback_t callback,
                                                               void* user_data);
KAVRI_EXPORT kavri_error_t kavri_ambient_light_level_unsubscribe(kavri_device_t* device);

/* ------------------------------------------- legacy trackers' own features
 *
 * Only for legacy trackers; devices of a platform runtime answer
 * KAVRI_ERROR_NOT_SUPPORTED. Enumeration and data callbacks run inside the call;
 * the image, clean-IR, raw gaze and foveated point callbacks in the processing
 * step. */

KAVRI_EXPORT kavri_error_t kavri_enumerate_stream_types(kavri_device_t* device, kavri_stream_type_callback_t callback,
                                                        void* user_data);
KAVRI_EXPORT kavri_error_t kavri_enumerate_stream_type_columns(kavri_device_t* device, kavri_stream_id_t stream,
                                                               kavri_stream_type_column_callback_t callback,
                                                               void* user_data);
KAVRI_EXPORT kavri_error_t kavri_enumerate_extensions(kavri_device_t* device, kavri_extension_callback_t callback,
                                                      void* user_data);
KAVRI_EXPORT kavri_error_t kavri_enumerate_enabled_extensions(kavri_device_t* device,
                                                              kavri_extension_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_enable_extension(kavri_device_t* device, int32_t extension_id);
KAVRI_EXPORT kavri_error_t kavri_image_subscribe(kavri_device_t* device, kavri_image_callback_t callback,
                                                 void* user_data);
KAVRI_EXPORT kavri_error_t kavri_image_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_clean_ir_subscribe(kavri_device_t* device, kavri_clean_ir_image_callback_t callback,
                                                    void* user_data);
KAVRI_EXPORT kavri_error_t kavri_clean_ir_unsubscribe(kavri_device_t* device);
/* Both values go to the tracker as they are. */
KAVRI_EXPORT kavri_error_t kavri_diagnostics_dump_images(kavri_device_t* device, int32_t first, int32_t second);
KAVRI_EXPORT kavri_error_t kavri_diagnostics_get_data(kavri_device_t* device, int32_t kind,
                                                      kavri_data_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_gaze_raw_subscribe(kavri_device_t* device, kavri_gaze_raw_callback_t callback,
                                                    void* user_data);
KAVRI_EXPORT kavri_error_t kavri_gaze_raw_unsubscribe(kavri_device_t* device);
/* NOT_AVAILABLE without velmo services. */
KAVRI_EXPORT kavri_error_t kavri_get_display_info(kavri_device_t* device, kavri_display_info_t* info);
KAVRI_EXPORT kavri_error_t kavri_get_gaze_hid_enabled(kavri_device_t* device, kavri_gaze_hid_t* enabled);
KAVRI_EXPORT kavri_error_t kavri_foveated_rendering_gaze_point_subscribe(
    kavri_device_t* device, kavri_foveated_rendering_gaze_point_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_foveated_rendering_gaze_point_unsubscribe(kavri_device_t* device);
/* value: KAVRI_CONFIGURATION_VALUE_SIZE bytes. */
KAVRI_EXPORT kavri_error_t kavri_get_configuration_key(kavri_device_t* device, char* value, const char* key);
/* Key and value of at most 255 characters each; NOT_AVAILABLE without velmo services. */
KAVRI_EXPORT kavri_error_t kavri_send_statistics(kavri_device_t* device, const char* key, const char* value);

/* ------------------------------------------------------ internal streams */

KAVRI_EXPORT kavri_error_t kavri_diagnostics_image_subscribe(kavri_device_t* device,
                                                             kavri_diagnostics_image_callback_t callback,
                                                             void* user_data);
KAVRI_EXPORT kavri_error_t kavri_diagnostics_image_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_diagnostics_image_subscribe(kavri_device_t* device,
                                                                      kavri_wearable_image_callback_t callback,
                                                                      void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_diagnostics_image_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_image_subscribe(kavri_device_t* device,
                                                          kavri_wearable_image_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_image_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_device_log_subscribe(kavri_device_t* device, kavri_device_log_callback_t callback,
                                                      void* user_data);
KAVRI_EXPORT kavri_error_t kavri_device_log_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_absolute_eye_openness_subscribe(kavri_device_t* device,
                                                                 kavri_absolute_eye_openness_callback_t callback,
                                                                 void* user_data);
KAVRI_EXPORT kavri_error_t kavri_absolute_eye_openness_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_image_collection_subscribe(kavri_device_t* device,
                                                            kavri_image_collection_callback_t callback,
                                                            void* user_data);
KAVRI_EXPORT kavri_error_t kavri_image_collection_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_proximity_data_collection_subscribe(kavri_device_t* device,
                                                                     kavri_proximity_data_callback_t callback,
                                                                     void* user_data);
KAVRI_EXPORT kavri_error_t kavri_proximity_data_collection_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_low_frequency_head_position_subscribe(kavri_device_t* device,
                                                                       kavri_head_position_callback_t callback,
                                                                       void* user_data);
KAVRI_EXPORT kavri_error_t kavri_low_frequency_head_position_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_low_frequency_head_rotation_subscribe(kavri_device_t* device,
                                                                       kavri_head_rotation_callback_t callback,
                                                                       void* user_data);
KAVRI_EXPORT kavri_error_t kavri_low_frequency_head_rotation_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_multiple_faces_subscribe(kavri_device_t* device,
                                                          kavri_multiple_faces_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_multiple_faces_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_limited_image_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_limited_image_callback_t callback,
                                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_limited_image_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_wearable_entrance_pupil_position_subscribe(
    kavri_device_t* device, kavri_wearable_entrance_pupil_position_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_wearable_entrance_pupil_position_unsubscribe(kavri_device_t* device);

enum { KAVRI_CUSTOM_STREAMS_MAX = 256 };

/* At most KAVRI_CUSTOM_STREAMS_MAX custom stream ids per device, each once. */
KAVRI_EXPORT kavri_error_t kavri_custom_stream_subscribe(kavri_device_t* device,
                                                         kavri_custom_stream_callback_t callback,
                                                         uint32_t custom_stream_id, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_custom_stream_unsubscribe(kavri_device_t* device, uint32_t custom_stream_id);

/* -------------------------------------------- commands and retrievals */

enum {
    KAVRI_DIAGNOSTIC_IMAGES_MAX = 32,
    KAVRI_DIAGNOSTIC_IMAGE_TYPE_SIZE = 16, /* at most 9 characters */
    KAVRI_LOG_FILES_MAX = 16
};

typedef struct kavri_diagnostic_image_t {
    uint64_t size;
    const void* data;
    char type[KAVRI_DIAGNOSTIC_IMAGE_TYPE_SIZE];
} kavri_diagnostic_image_t;

typedef struct kavri_log_file_t {
    const char* name; /* terminated, at most 255 characters */
    const void* data;
    uint64_t size;
} kavri_log_file_t;

/* The answer of a custom command; valid during the call only. */
typedef void (*kavri_custom_command_callback_t)(const void* data, size_t size, void* user_data);
/* Every diagnostic image of the answer at once; valid during the call only. */
typedef void (*kavri_diagnostic_images_callback_t)(int32_t count, const kavri_diagnostic_image_t* images,
                                                   void* user_data);
/* One log file per call; valid during the call only. */
typedef void (*kavri_log_file_callback_t)(const kavri_log_file_t* file, void* user_data);

KAVRI_EXPORT kavri_error_t kavri_send_custom_command(kavri_device_t* device, uint32_t command_id, const void* data,
                                                     size_t size, kavri_custom_command_callback_t callback,
                                                     void* user_data);
KAVRI_EXPORT kavri_error_t kavri_diagnostic_images_retrieve(kavri_device_t* device,
                                                            kavri_diagnostic_images_callback_t callback,
                                                            void* user_data);
KAVRI_EXPORT kavri_error_t kavri_logs_retrieve(kavri_device_t* device, kavri_log_file_callback_t callback,
                                               void* user_data);
KAVRI_EXPORT kavri_error_t kavri_force_frame_sequence(kavri_device_t* device, int32_t first, int32_t second);
KAVRI_EXPORT kavri_error_t kavri_set_algo_box_mode(kavri_device_t* device, int32_t mode);

/* --------------------------------------------------------------- queries */

typedef enum kavri_internal_capability_t {
    KAVRI_INTERNAL_CAPABILITY_EYEBALL_CENTER = 0,
    KAVRI_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES_RETRIEVE = 1,
    KAVRI_INTERNAL_CAPABILITY_REMOTE_WAKE = 2,
    KAVRI_INTERNAL_CAPABILITY_POWER_SAVE = 3,
    KAVRI_INTERNAL_CAPABILITY_FACE_ID = 4,
    KAVRI_INTERNAL_CAPABILITY_LOGS_RETRIEVE = 5,
    KAVRI_INTERNAL_CAPABILITY_PRESENCE = 6,
    KAVRI_INTERNAL_CAPABILITY_FAULTS = 7,
    KAVRI_INTERNAL_CAPABILITY_WARNINGS = 8,
    KAVRI_INTERNAL_CAPABILITY_AMBIENT_LIGHT_LEVEL = 9
} kavri_internal_capability_t;

enum { KAVRI_DEVICE_INFO_INTERNAL_TEXT_SIZE = 128 };

typedef struct kavri_device_info_internal_t {
    char text1[KAVRI_DEVICE_INFO_INTERNAL_TEXT_SIZE];
    char text2[KAVRI_DEVICE_INFO_INTERNAL_TEXT_SIZE];
} kavri_device_info_internal_t;

/* Capability 0 is known only for legacy trackers (KAVRI_ERROR_NOT_SUPPORTED
 * elsewhere); capabilities above 9 are answered KAVRI_NOT_SUPPORTED. */
KAVRI_EXPORT kavri_error_t kavri_internal_capability_supported(kavri_device_t* device,
                                                               kavri_internal_capability_t capability,
                                                               kavri_supported_t* supported);
/* Whether the device offers an internal stream: KAVRI_SUPPORTED or not. */
KAVRI_EXPORT kavri_error_t kavri_internal_stream_supported(kavri_device_t* device, kavri_internal_stream_t stream,
                                                           kavri_supported_t* supported);
KAVRI_EXPORT kavri_error_t kavri_get_device_info_internal(kavri_device_t* device, kavri_device_info_internal_t* info);
/* No device takes it: KAVRI_ERROR_NOT_SUPPORTED. */
KAVRI_EXPORT kavri_error_t kavri_set_display_info(kavri_device_t* device, const kavri_display_info_t* info);
/* No device takes it: KAVRI_ERROR_NOT_SUPPORTED whatever the flag. */
KAVRI_EXPORT kavri_error_t kavri_set_fw_upgrade_allowed(kavri_api_t* api, int32_t allowed);

KAVRI_EXTERN_C_END

#endif
