// Platform-runtime protocol: one message as held in memory, every identifier
// enumeration and every record a message can carry. On an in-process connection
// client and service hand each other pointers to these records, so their layout is
// an interface in its own right.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Results of the codec functions themselves. Errors reported inside a message are
// prp_error_enum_t, whose numbers mean other things: 3 is an invalid parameter here and a failed
// connection there.
typedef enum prp_error_t : int32_t {
    PRP_ERROR_NO_ERROR = 0,
    // The serializer returns this for an identifier without a layout and for a message larger than
    // the largest frame; retrying with more space does not help.
    PRP_ERROR_INTERNAL = 1,
    PRP_ERROR_NEED_MORE_DATA = 2,
    PRP_ERROR_INVALID_PARAMETER = 3,
    PRP_ERROR_INVALID_DATA = 4,
    // Tells the caller to repeat the call with a larger buffer; the serializer does not report how
    // much would be enough.
    PRP_ERROR_BUFFER_TOO_SMALL = 5,
} prp_error_t;

// Travels as the third word of a frame's header block and selects the live member of
// prp_operation_union_t. The fixed uint32_t base keeps it one word long and lets an unknown number
// be stored without undefined behaviour.
typedef enum prp_operation_enum_t : uint32_t {
    PRP_OPERATION_ENUM_INVALID_OPERATION = 0,
    PRP_OPERATION_ENUM_STREAM_PACKAGE = 1,
    PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION = 2,
    PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST = 3,
    PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE = 4,
    PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST = 5,
    PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE = 6,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST = 7,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE = 8,
    PRP_OPERATION_ENUM_COMMAND_REQUEST = 9,
    PRP_OPERATION_ENUM_COMMAND_RESPONSE = 10,
    PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE = 11,
    // One past the last identifier. Adding an operation means moving this, extending
    // operation_names in step and giving serialize_operation a way to encode it.
    PRP_OPERATIONCOUNT = 12,
} prp_operation_enum_t;

// The numbers are wire values and also indices into stream_names, so existing ones must stay as
// they are. Having an identifier does not mean having a package of its own; prp_stream_union_t
// shows which streams have a record.
typedef enum prp_stream_enum_t : uint32_t {
    PRP_STREAM_ENUM_INVALID = 0,
    PRP_STREAM_ENUM_CUSTOM = 1,
    PRP_STREAM_ENUM_HEADPOSE = 2,
    PRP_STREAM_ENUM_GAZE_POINT = 3,
    PRP_STREAM_ENUM_GAZE_ORIGIN = 4,
    PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED = 5,
    PRP_STREAM_ENUM_ADVANCED_GAZE = 6,
    PRP_STREAM_ENUM_IMAGE_COLLECTION = 7,
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION = 8,
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION = 9,
    PRP_STREAM_ENUM_MULTIPLE_FACES = 10,
    PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE = 11,
    PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER = 12,
    PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION = 13,
    PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS = 14,
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE = 15,
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED = 16,
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY = 17,
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z = 18,
    PRP_STREAM_ENUM_WEARABLE_FOVEATED = 19,
    PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS = 20,
    PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE = 21,
    PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE = 22,
    PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE = 23,
    PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD = 24,
    PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF = 25,
    PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION = 26,
    PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION = 27,
    PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE = 28,
    PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT = 29,
    PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE = 30,
    PRP_STREAM_ENUM_WEARABLE_IMAGE = 31,
    PRP_STREAM_ENUM_DEVICE_LOG = 32,
    PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS = 33,
    // Also the length of the stream arrays in the device connect response and in each compound
    // stream description. Raising it grows those records in memory, which both ends of an
    // in-process connection have to agree on.
    PRP_STREAMCOUNT = 34,
} prp_stream_enum_t;

typedef enum prp_compound_stream_enum_t : uint32_t {
    PRP_COMPOUND_STREAM_ENUM_INVALID = 0,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE = 1,
    PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ = 2,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER = 3,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED = 4,
    PRP_COMPOUNDSTREAMCOUNT = 5,
} prp_compound_stream_enum_t;

// The value picks the member of prp_property_union_t; each identifier from 1 to 24 has one, and 0
// has none.
typedef enum prp_property_enum_t : uint32_t {
    PRP_PROPERTY_ENUM_INVALID = 0,
    PRP_PROPERTY_ENUM_DISPLAY_AREA = 1,
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE = 2,
    PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE = 3,
    PRP_PROPERTY_ENUM_DEVICE_PAUSED = 4,
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE = 5,
    PRP_PROPERTY_ENUM_CALIBRATION_ID = 6,
    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE = 7,
    PRP_PROPERTY_ENUM_DEVICE_NAME = 8,
    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION = 10,
    PRP_PROPERTY_ENUM_USER_PRESENCE = 11,
    PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION = 12,
    PRP_PROPERTY_ENUM_FACE_ID_STATE = 13,
    PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS = 14,
    PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE = 15,
    PRP_PROPERTY_ENUM_ENABLED_EYE = 16,
    PRP_PROPERTY_ENUM_FIELD_OF_USE = 17,
    PRP_PROPERTY_ENUM_DISPLAY_ID = 18,
    PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS = 19,
    PRP_PROPERTY_ENUM_PRESENCE = 20,
    PRP_PROPERTY_ENUM_FAULTS = 21,
    PRP_PROPERTY_ENUM_WARNINGS = 22,
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED = 23,
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL = 24,
    // Sets the length of the four property lists in the device connect response. That is enough
    // for each identifier once, with a slot to spare because 0 is no property.
    PRP_PROPERTYCOUNT = 25,
} prp_property_enum_t;

// 19 and 20 are reserved: no command carries them.
typedef enum prp_command_enum_t : uint32_t {
    // Requests and responses share these numbers: the same value selects a member in
    // prp_command_request_union_t and in prp_command_response_union_t.
    PRP_COMMAND_ENUM_INVALID = 0,
    PRP_COMMAND_ENUM_DEVICE_CONNECT = 1,
    PRP_COMMAND_ENUM_CUSTOM = 2,
    PRP_COMMAND_ENUM_STREAM_START = 3,
    PRP_COMMAND_ENUM_STREAM_STOP = 4,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START = 5,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP = 6,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_START = 7,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP = 8,
    PRP_COMMAND_ENUM_CALIBRATION_START = 9,
    PRP_COMMAND_ENUM_CALIBRATION_STOP = 10,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D = 11,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D = 12,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D = 13,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D = 14,
    PRP_COMMAND_ENUM_CALIBRATION_CLEAR = 15,
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY = 16,
    PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE = 17,
    PRP_COMMAND_ENUM_CALIBRATION_APPLY = 18,
    // Numbering resumes after the reserved pair; closing the gap would change the meaning of the
    // later commands on the wire.
    PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE = 21,
    PRP_COMMAND_ENUM_TIMESTAMP_GET = 22,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START = 23,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP = 24,
    PRP_COMMAND_ENUM_LOGS_RETRIEVE = 25,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR = 26,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL = 27,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D = 28,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D = 29,
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE = 30,
    PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE = 31,
    PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE = 32,
    // One past the highest number, not the number of commands: 30 are usable, but a table indexed
    // by command needs 33 entries.
    PRP_COMMANDCOUNT = 33,
} prp_command_enum_t;

// 17 is reserved.
typedef enum prp_error_enum_t : uint32_t {
    PRP_ERROR_ENUM_NO_ERROR = 0,
    PRP_ERROR_ENUM_INTERNAL = 1,
    PRP_ERROR_ENUM_NOT_SUPPORTED = 2,
    PRP_ERROR_ENUM_CONNECTION_FAILED = 3,
    PRP_ERROR_ENUM_ALREADY_SUBSCRIBED = 4,
    PRP_ERROR_ENUM_NOT_SUBSCRIBED = 5,
    PRP_ERROR_ENUM_UNKNOWN_OPERATION = 6,
    PRP_ERROR_ENUM_OPERATION_FAILED = 7,
    PRP_ERROR_ENUM_INVALID_PARAMETER = 8,
    PRP_ERROR_ENUM_VERSION_MISMATCH = 9,
    PRP_ERROR_ENUM_ALLOCATION_FAILED = 10,
    PRP_ERROR_ENUM_NOT_AVAILABLE = 11,
    PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL = 12,
    PRP_ERROR_ENUM_ALREADY_CREATED = 13,
    PRP_ERROR_ENUM_CALIBRATION_INPROGRESS = 14,
    PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED = 15,
    PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS = 16,
    // error_enum_names holds a null at 17 to keep this name at index 18.
    PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER = 18,
    PRP_ERROR_ENUM_UNAUTHORIZED = 19,
} prp_error_enum_t;

// Declared by a client at device connect; 0 means none was selected.
typedef uint32_t prp_field_of_use_t;

// ---------------------------------------------------------------------------
// Shared pieces. A blob does not own its bytes: in a decoded message it points into
// the frame it came from.

typedef struct prp_blob_t {
    // A null pointer is encoded like size 0, as an empty blob, so the wire does not tell the two
    // apart. The bytes have to stay alive until encoding is done.
    const uint8_t* data;
    uint64_t size;
} prp_blob_t;

typedef struct prp_point2_t {
    float x, y;
} prp_point2_t;

typedef struct prp_point3_t {
    float x, y, z;
} prp_point3_t;

typedef struct prp_eye_point3_t {
    // The encoder treats flag and coordinates as independent fields and sends the point even when
    // this is false, so a reader has to test the flag first.
    bool valid;
    prp_point3_t point;
} prp_eye_point3_t;

// ---------------------------------------------------------------------------
// Property values.

typedef struct prp_property_display_area_t {
    // Only three corners are stored; for a parallelogram the fourth is top_right + bottom_left -
    // top_left. With (0,10), (20,10) and (0,0), leaving out z, that is (20,0).
    prp_point3_t top_left, top_right, bottom_left;
} prp_property_display_area_t;

// One byte in memory, but a bool described as kind::flag becomes a full 32-bit word, 0 or 1, on
// the wire.
typedef struct prp_property_power_save_active_t { bool active; } prp_property_power_save_active_t;
typedef struct prp_property_remote_wake_active_t { bool active; } prp_property_remote_wake_active_t;
typedef struct prp_property_device_paused_t { bool paused; } prp_property_device_paused_t;
typedef struct prp_property_exclusive_mode_t { bool active; } prp_property_exclusive_mode_t;
typedef struct prp_property_calibration_active_t { bool active; } prp_property_calibration_active_t;
typedef struct prp_property_calibration_id_t { uint32_t id; } prp_property_calibration_id_t;
// Room for 255 characters and the NUL; the text encoder stops at capacity minus one even when no
// NUL is present.
typedef struct prp_property_device_name_t { char name[256]; } prp_property_device_name_t;
typedef struct prp_property_display_id_t { char id[256]; } prp_property_display_id_t;
typedef struct prp_property_advanced_gaze_output_frequency_t {
    float frequency;
} prp_property_advanced_gaze_output_frequency_t;

typedef struct prp_property_lens_configuration_t {
    prp_point3_t left, right;
} prp_property_lens_configuration_t;

// USER_PRESENCE, PRESENCE and AMBIENT_LIGHT_LEVEL share this shape.
typedef struct prp_property_user_presence_t {
    // Where int64_t is aligned to 8, the struct is padded from 12 to 16 bytes. The wire form
    // addresses words by number and has no such padding.
    int64_t timestamp_us;
    int32_t value;
} prp_property_user_presence_t;
typedef prp_property_user_presence_t prp_property_presence_t;
typedef prp_property_user_presence_t prp_property_ambient_light_level_t;

// Capacities, not counts. The hardware configuration is the largest property value, so raising one
// of these enlarges prp_property_union_t and with it each record that embeds the union.
enum {
    PRP_HARDWARE_UNITS_MAX = 4,
    PRP_HARDWARE_UNIT_VALUES_MAX = 64,
    PRP_HARDWARE_TRIPLES_MAX = 40,
};

typedef struct prp_hardware_unit_t {
    int32_t index;
    float scale_a, scale_b;
    double values[18];
    int32_t integers[3];
    // Number of valid entries in list, 0 to 64. The array keeps its full 512 bytes in memory
    // whatever the count, so tail_values does not move.
    int32_t list_count;
    double list[PRP_HARDWARE_UNIT_VALUES_MAX];
    double tail_values[7];
} prp_hardware_unit_t;

typedef struct prp_hardware_triple_t {
    double values[3];
} prp_hardware_triple_t;

typedef struct prp_property_hardware_configuration_t {
    // Counts units, while triple_count further down counts triples; each stands right before its
    // array. With doubles aligned to 8, a unit is 744 bytes and the four slots take 2976 of the
    // record's 3960.
    int32_t unit_count;
    prp_hardware_unit_t units[PRP_HARDWARE_UNITS_MAX];
    int32_t triple_count;
    prp_hardware_triple_t triples[PRP_HARDWARE_TRIPLES_MAX];
    uint32_t kind;
} prp_property_hardware_configuration_t;

typedef struct prp_property_face_id_state_t {
    uint32_t state;
    uint32_t parameters;
} prp_property_face_id_state_t;

typedef struct prp_property_face_id_parameters_t { uint32_t value; } prp_property_face_id_parameters_t;

typedef struct prp_property_track_box_combined_gaze_t {
    prp_point3_t corners[8];
} prp_property_track_box_combined_gaze_t;

typedef struct prp_property_enabled_eye_t { uint32_t eye; } prp_property_enabled_eye_t;

enum { PRP_STIMULUS_POINTS_MAX = 32 };

typedef struct prp_calibration_stimulus_point_t {
    // Nine 32-bit values of mixed type: value4 and value7 are integers between floats. Treating
    // the struct as float[9] would turn an integer such as 1 into a vanishingly small fraction.
    float value1, value2, value3;
    int32_t value4;
    float value5, value6;
    int32_t value7;
    float value8, value9;
} prp_calibration_stimulus_point_t;

typedef struct prp_property_calibration_stimulus_points_t {
    // At most 32; the encoder answers a larger or negative count with PRP_ERROR_INVALID_PARAMETER.
    int32_t count;
    prp_calibration_stimulus_point_t points[PRP_STIMULUS_POINTS_MAX];
} prp_property_calibration_stimulus_points_t;

// Twice the size of the name fields: 511 characters plus the NUL.
typedef struct prp_property_faults_t { char text[512]; } prp_property_faults_t;
typedef struct prp_property_warnings_t { char text[512]; } prp_property_warnings_t;

typedef struct prp_property_lens_configuration_extended_t {
    float values[12];
} prp_property_lens_configuration_extended_t;

// Holds no tag of its own. The property identifier stored beside it in the enclosing record says
// which member is live, and reading another one reinterprets the bytes. serialize_property
// receives the two separately and relies on them matching.
typedef union prp_property_union_t {
    prp_property_display_area_t display_area;
    prp_property_power_save_active_t power_save_active;
    prp_property_remote_wake_active_t remote_wake_active;
    prp_property_device_paused_t device_paused;
    prp_property_exclusive_mode_t exclusive_mode;
    prp_property_calibration_id_t calibration_id;
    prp_property_calibration_active_t calibration_active;
    prp_property_device_name_t device_name;
    prp_property_advanced_gaze_output_frequency_t advanced_gaze_output_frequency;
    prp_property_lens_configuration_t lens_configuration;
    prp_property_user_presence_t user_presence;
    prp_property_hardware_configuration_t hardware_configuration;
    prp_property_face_id_state_t face_id_state;
    prp_property_face_id_parameters_t face_id_parameters;
    prp_property_track_box_combined_gaze_t track_box_combined_gaze;
    prp_property_enabled_eye_t enabled_eye;
    prp_field_of_use_t field_of_use;
    prp_property_display_id_t display_id;
    prp_property_calibration_stimulus_points_t calibration_stimulus_points;
    prp_property_presence_t presence;
    prp_property_faults_t faults;
    prp_property_warnings_t warnings;
    prp_property_lens_configuration_extended_t lens_configuration_extended;
    prp_property_ambient_light_level_t ambient_light_level;
} prp_property_union_t;

enum { PRP_ENUMERATED_VALUES_MAX = 32 };

// The two members place their count differently: at offset 0 in invalid and at 128, behind 32
// floats, in the frequency list. Look at the property before reading a count.
typedef union prp_enumerable_property_union_t {
    struct {
        // Read for each property other than the gaze output frequency. Unless the property is
        // PRP_PROPERTY_ENUM_INVALID, it has to be 0 for the response to be encoded.
        int32_t count;
    } invalid;
    struct {
        float frequencies[PRP_ENUMERATED_VALUES_MAX];
        int32_t count;
    } advanced_gaze_output_frequency;
} prp_enumerable_property_union_t;

// ---------------------------------------------------------------------------
// Stream records.

typedef struct prp_stream_custom_t {
    // Tells custom streams apart, as they share the one identifier PRP_STREAM_ENUM_CUSTOM.
    uint32_t custom_stream_id;
    prp_blob_t data;
} prp_stream_custom_t;

typedef struct prp_stream_headpose_t {
    int64_t timestamp_us;
    bool position_valid;
    prp_point3_t position;
    // Three flags beside the three components of rotation, so a component can be invalid on its
    // own, whereas position is valid or invalid as a whole.
    bool rotation_valid[3];
    prp_point3_t rotation;
} prp_stream_headpose_t;

// GAZE_POINT and RESPONSIVE_GAZE_POINT.
typedef struct prp_stream_gaze_point_t {
    int64_t timestamp_us;
    bool valid;
    prp_point2_t point;
} prp_stream_gaze_point_t;

// GAZE_ORIGIN, EYE_POSITION_NORMALIZED, WEARABLE_ENTRANCE_PUPIL_POSITION and the
// USER_POSITION_GUIDE_XYZ compound stream; the first eye is the left one.
typedef struct prp_stream_gaze_origin_t {
    int64_t timestamp_us;
    // Each eye has its own valid flag, so one can be missing while the other holds.
    prp_eye_point3_t eyes[2];
} prp_stream_gaze_origin_t;

typedef struct prp_advanced_gaze_eye_t {
    // Each flag covers the value or array right after it. The groups differ in length (3, 3, 5, 3
    // and 1 floats), and a flag widens to a word on the wire, so an eye cannot be copied as one
    // piece.
    bool group1_valid;
    float group1[3];
    bool group2_valid;
    float group2[3];
    bool group3_valid;
    float group3[5];
    bool group4_valid;
    float group4[3];
    bool group5_valid;
    float group5;
} prp_advanced_gaze_eye_t;

typedef struct prp_stream_advanced_gaze_t {
    int64_t timestamp_us;
    prp_advanced_gaze_eye_t eyes[2];
} prp_stream_advanced_gaze_t;

enum {
    PRP_IMAGE_COLLECTION_IMAGES_MAX = 10,
    PRP_IMAGE_COLLECTION_ENTRIES_MAX = 64,
};

typedef struct prp_image_collection_image_t {
    uint32_t values[9];
} prp_image_collection_image_t;

typedef struct prp_image_collection_entry_t {
    uint32_t values[3];
    float weight;
} prp_image_collection_entry_t;

typedef struct prp_stream_image_collection_t {
    int64_t timestamp_us;
    uint32_t header[6];
    int32_t image_count;
    prp_image_collection_image_t images[PRP_IMAGE_COLLECTION_IMAGES_MAX];
    uint32_t values[5];
    int32_t entry_count;
    prp_image_collection_entry_t entries[PRP_IMAGE_COLLECTION_ENTRIES_MAX];
    // Last in the struct, but its place in the tail is decided by the order of the layout's field
    // array, not by this position.
    prp_blob_t image;
} prp_stream_image_collection_t;

// LOW_FREQUENCY_HEAD_POSITION and LOW_FREQUENCY_HEAD_ROTATION.
typedef struct prp_stream_low_frequency_head_position_t {
    int64_t timestamp_us;
    bool valid;
    prp_point3_t value;
} prp_stream_low_frequency_head_position_t;

enum { PRP_MULTIPLE_FACES_MAX = 64 };

typedef struct prp_face_t {
    float box[4];
    uint32_t id;
    uint32_t kind;
} prp_face_t;

typedef struct prp_stream_multiple_faces_t {
    int64_t timestamp_us;
    // The encoder writes the listed faces whether or not this is set, so a false flag does not
    // imply face_count 0.
    bool valid;
    int32_t face_count;
    prp_face_t faces[PRP_MULTIPLE_FACES_MAX];
} prp_stream_multiple_faces_t;

typedef struct prp_stream_wearable_limited_image_t {
    int64_t timestamp_us;
    uint32_t values[3];
    // first_image and second_image are separate tail items; either may be empty without shifting
    // the words of the other.
    prp_blob_t first_image;
    uint32_t second_values[2];
    prp_blob_t second_image;
} prp_stream_wearable_limited_image_t;

typedef struct prp_stream_wearable_foveated_t {
    int64_t timestamp_us;
    uint32_t state;
    prp_point3_t groups[3];
    float value;
} prp_stream_wearable_foveated_t;

// Shared by the diagnostics image and the wearable image, whose regions are different types: seven
// words each in the first, five in the second.
enum { PRP_IMAGE_REGIONS_MAX = 4 };

typedef struct prp_diagnostics_image_region_t {
    uint32_t values[7];
} prp_diagnostics_image_region_t;

typedef struct prp_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t a;
    uint32_t b;
    int32_t region_count;
    prp_diagnostics_image_region_t regions[PRP_IMAGE_REGIONS_MAX];
    uint32_t c;
    prp_blob_t image;
} prp_stream_diagnostics_image_t;

// SECONDARY_CAMERA_IMAGE and PRIMARY_CAMERA_IMAGE.
typedef struct prp_stream_camera_image_t {
    int64_t timestamp_us;
    uint32_t values[4];
    prp_blob_t image;
} prp_stream_camera_image_t;

typedef struct prp_stream_proximity_data_collection_t {
    int64_t timestamp_us;
    uint32_t a;
    uint32_t b;
    float value;
} prp_stream_proximity_data_collection_t;

typedef struct prp_wearable_image_region_t {
    uint32_t values[5];
} prp_wearable_image_region_t;

// WEARABLE_DIAGNOSTICS_IMAGE and WEARABLE_IMAGE.
typedef struct prp_stream_wearable_image_t {
    int64_t timestamp_us;
    uint32_t a;
    uint32_t b;
    int32_t region_count;
    prp_wearable_image_region_t regions[PRP_IMAGE_REGIONS_MAX];
    prp_blob_t image;
} prp_stream_wearable_image_t;

enum { PRP_DEVICE_LOG_ENTRIES_MAX = 100 };

typedef struct prp_device_log_entry_t {
    int64_t timestamp_us;
    // A pointer to a NUL-terminated string, not an array in the record. The encoder runs strlen on
    // it and returns PRP_ERROR_INVALID_PARAMETER for a null. The record does not hold the
    // characters, so they must outlive the encoding.
    const char* text;
} prp_device_log_entry_t;

typedef struct prp_stream_device_log_t {
    // The encoder does not touch entries past this count, so their text may be null.
    int32_t count;
    prp_device_log_entry_t entries[PRP_DEVICE_LOG_ENTRIES_MAX];
} prp_stream_device_log_t;

typedef struct prp_eye_openness_t {
    bool valid;
    float value;
} prp_eye_openness_t;

typedef struct prp_stream_absolute_eye_openness_t {
    int64_t timestamp_us;
    prp_eye_openness_t eyes[2];
} prp_stream_absolute_eye_openness_t;

// Selected by the stream identifier in prp_stream_package_t. Streams 12 to 18, 20, 21, 24 and 25
// have no member here; serialize_stream_package refuses a stream when stream_record has no layout
// for it.
typedef union prp_stream_union_t {
    prp_stream_custom_t custom;
    prp_stream_headpose_t headpose;
    prp_stream_gaze_point_t gaze_point;
    prp_stream_gaze_origin_t gaze_origin;
    prp_stream_gaze_origin_t eye_position_normalized;
    prp_stream_advanced_gaze_t advanced_gaze;
    prp_stream_image_collection_t image_collection;
    prp_stream_low_frequency_head_position_t low_frequency_head_position;
    prp_stream_low_frequency_head_position_t low_frequency_head_rotation;
    prp_stream_multiple_faces_t multiple_faces;
    prp_stream_wearable_limited_image_t wearable_limited_image;
    prp_stream_wearable_foveated_t wearable_foveated;
    prp_stream_diagnostics_image_t diagnostics_image;
    prp_stream_camera_image_t secondary_camera_image;
    prp_stream_proximity_data_collection_t proximity_data_collection;
    prp_stream_gaze_origin_t wearable_entrance_pupil_position;
    prp_stream_camera_image_t primary_camera_image;
    prp_stream_gaze_point_t responsive_gaze_point;
    prp_stream_wearable_image_t wearable_diagnostics_image;
    prp_stream_wearable_image_t wearable_image;
    prp_stream_device_log_t device_log;
    prp_stream_absolute_eye_openness_t absolute_eye_openness;
} prp_stream_union_t;

// ---------------------------------------------------------------------------
// Compound stream records.

typedef struct prp_wearable_eye_t {
    // Each group is a flag followed by what it covers. group3 and group4 are single floats where
    // the others are arrays of three or two, so lengths have to be checked group by group.
    bool group1_valid;
    float group1[3];
    bool group2_valid;
    float group2[3];
    bool group3_valid;
    float group3;
    bool group4_valid;
    float group4;
    bool group5_valid;
    float group5[2];
    // A frame written with an older layout has no words for this group; the record's decoded hook
    // is the place where such fields get their values.
    bool group6_valid;  // newer layouts only
    float group6[2];
} prp_wearable_eye_t;

enum { PRP_WEARABLE_VALUES_MAX = 10 };

typedef struct prp_compound_stream_wearable_t {
    int64_t timestamp_us;
    uint32_t value1;
    uint32_t value2;
    prp_wearable_eye_t eyes[2];
    bool combined1_valid;
    float combined1[3];
    bool combined2_valid;
    float combined2[3];
    // The count comes after the array here, the reverse of the order used by the lists in the
    // stream records.
    uint32_t values[PRP_WEARABLE_VALUES_MAX];
    int32_t value_count;
    bool extra_valid;
    float extra;
    bool flags[2];
} prp_compound_stream_wearable_t;

typedef struct prp_wearable_consumer_eye_t {
    bool group1_valid;
    float group1[2];
    bool group2_valid;
    float group2[2];
    bool flags[2];
} prp_wearable_consumer_eye_t;

typedef struct prp_compound_stream_wearable_consumer_t {
    int64_t timestamp_us;
    prp_wearable_consumer_eye_t eyes[2];
    bool combined1_valid;
    float combined1[3];
    bool combined2_valid;
    float combined2[3];
    bool combined3_valid;
    float combined3;
    bool flags[2];
} prp_compound_stream_wearable_consumer_t;

// Group numbers are reused with other sizes than in the neighbouring eye records: group4 holds two
// floats here and one in prp_wearable_eye_t, so code cannot be carried over by member name.
typedef struct prp_wearable_advanced_eye_t {
    bool group1_valid;
    float group1[3];
    bool group2_valid;
    float group2[3];
    bool group3_valid;
    float group3;
    bool group4_valid;
    float group4[2];
    bool group5_valid;
    float group5[2];
    bool flags[2];
} prp_wearable_advanced_eye_t;

typedef struct prp_compound_stream_wearable_advanced_t {
    int64_t timestamp_us;
    prp_wearable_advanced_eye_t eyes[2];
    bool combined1_valid;
    float combined1[3];
    bool combined2_valid;
    float combined2[3];
    bool combined3_valid;
    float combined3;
    bool flags[2];
} prp_compound_stream_wearable_advanced_t;

// Selected by compound_stream in the package. Each of the four usable identifiers has a member,
// and USER_POSITION_GUIDE_XYZ borrows the two-eye record of the gaze origin stream.
typedef union prp_compound_stream_union_t {
    prp_compound_stream_wearable_t wearable;
    prp_stream_gaze_origin_t user_position_guide_xyz;
    prp_compound_stream_wearable_consumer_t wearable_consumer;
    prp_compound_stream_wearable_advanced_t wearable_advanced;
} prp_compound_stream_union_t;

// ---------------------------------------------------------------------------
// Command requests.

typedef struct prp_command_device_connect_request_t {
    uint32_t subscriber_id;
    uint32_t client_api_version[4];
    uint32_t process_id;
    // Unlike a text field, a blob gets no terminator from the encoder; exactly the bytes that the
    // size covers are sent.
    prp_blob_t process_path;
    // The size is in bytes: "abc" with its terminator is 4 characters of 4 bytes, so 16.
    prp_blob_t process_name;  // 32-bit characters, terminator included
    prp_field_of_use_t field_of_use;
} prp_command_device_connect_request_t;

typedef struct prp_command_custom_request_t {
    uint32_t command_id;
    prp_blob_t data;
} prp_command_custom_request_t;

// Start and stop take the same request, so this type backs both union members and the command
// number makes the difference.
typedef struct prp_command_stream_request_t { prp_stream_enum_t stream; } prp_command_stream_request_t;
typedef struct prp_command_property_request_t { prp_property_enum_t property; } prp_command_property_request_t;
typedef struct prp_command_custom_stream_request_t {
    uint32_t custom_stream_id;
} prp_command_custom_stream_request_t;
typedef struct prp_command_compound_stream_request_t {
    prp_compound_stream_enum_t compound_stream;
} prp_command_compound_stream_request_t;

typedef struct prp_command_calibration_collect_data_2d_request_t {
    prp_point2_t point;
} prp_command_calibration_collect_data_2d_request_t;
typedef prp_command_calibration_collect_data_2d_request_t prp_command_calibration_discard_data_2d_request_t;

typedef struct prp_command_calibration_collect_data_3d_request_t {
    prp_point3_t point;
} prp_command_calibration_collect_data_3d_request_t;
typedef prp_command_calibration_collect_data_3d_request_t prp_command_calibration_discard_data_3d_request_t;

typedef struct prp_command_calibration_apply_request_t {
    prp_blob_t data;
} prp_command_calibration_apply_request_t;

typedef struct prp_command_face_id_enroll_clear_request_t { uint32_t value; } prp_command_face_id_enroll_clear_request_t;
typedef struct prp_command_face_id_enroll_request_t { uint32_t value; } prp_command_face_id_enroll_request_t;

typedef struct prp_command_calibration_collect_data_per_eye_2d_request_t {
    uint32_t eye;
    prp_point2_t point;
} prp_command_calibration_collect_data_per_eye_2d_request_t;
typedef prp_command_calibration_collect_data_per_eye_2d_request_t
    prp_command_calibration_discard_data_per_eye_2d_request_t;

typedef struct prp_command_force_frame_sequence_request_t {
    uint32_t values[2];
} prp_command_force_frame_sequence_request_t;

typedef struct prp_command_set_algo_box_mode_request_t { uint32_t mode; } prp_command_set_algo_box_mode_request_t;

// Commands 9, 10, 15, 16, 17, 21, 22, 25 and 30 have no member, as there is nothing to store for
// their requests. The encoder still asks command_request_record for a layout and fails with
// PRP_ERROR_INTERNAL if there is none.
typedef union prp_command_request_union_t {
    prp_command_device_connect_request_t device_connect;
    prp_command_custom_request_t custom;
    prp_command_stream_request_t stream_start;
    prp_command_stream_request_t stream_stop;
    prp_command_property_request_t property_notifications_start;
    prp_command_property_request_t property_notifications_stop;
    prp_command_custom_stream_request_t custom_stream_start;
    prp_command_custom_stream_request_t custom_stream_stop;
    prp_command_calibration_collect_data_2d_request_t calibration_collect_data_2d;
    prp_command_calibration_collect_data_3d_request_t calibration_collect_data_3d;
    prp_command_calibration_discard_data_2d_request_t calibration_discard_data_2d;
    prp_command_calibration_discard_data_3d_request_t calibration_discard_data_3d;
    prp_command_calibration_apply_request_t calibration_apply;
    prp_command_compound_stream_request_t compound_stream_start;
    prp_command_compound_stream_request_t compound_stream_stop;
    prp_command_face_id_enroll_clear_request_t face_id_enroll_clear;
    prp_command_face_id_enroll_request_t face_id_enroll;
    prp_command_calibration_collect_data_per_eye_2d_request_t calibration_collect_data_per_eye_2d;
    prp_command_calibration_discard_data_per_eye_2d_request_t calibration_discard_data_per_eye_2d;
    prp_command_force_frame_sequence_request_t force_frame_sequence;
    prp_command_set_algo_box_mode_request_t set_algo_box_mode;
} prp_command_request_union_t;

// ---------------------------------------------------------------------------
// Command responses.

typedef struct prp_compound_stream_description_t {
    prp_compound_stream_enum_t compound_stream;
    // Has a slot for every stream number, of which the first stream_count are in use.
    prp_stream_enum_t streams[PRP_STREAMCOUNT];
    int32_t stream_count;
} prp_compound_stream_description_t;

typedef struct prp_type_device_info_t {
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char platform_type[256];
    char text6[128];  // newer layouts only, as are the three after it
    char text7[128];
    char text8[128];
    char text9[128];
} prp_type_device_info_t;

typedef struct prp_type_device_info_internal_t {
    char text1[128];
    char text2[128];
} prp_type_device_info_internal_t;

typedef struct prp_command_device_connect_response_t {
    char build_version[256];
    bool firmware_upgrade_in_progress;
    // A list of identifiers, not a table indexed by them: only the first readable_property_count
    // entries are valid. The other lists in this record pair an array with the count after it in
    // the same way.
    prp_property_enum_t readable_properties[PRP_PROPERTYCOUNT];
    int32_t readable_property_count;
    prp_property_enum_t writable_properties[PRP_PROPERTYCOUNT];
    int32_t writable_property_count;
    prp_property_enum_t notifying_properties[PRP_PROPERTYCOUNT];
    int32_t notifying_property_count;
    prp_property_enum_t enumerable_properties[PRP_PROPERTYCOUNT];
    int32_t enumerable_property_count;
    prp_stream_enum_t streams[PRP_STREAMCOUNT];
    int32_t stream_count;
    prp_command_enum_t commands[PRP_COMMANDCOUNT];
    int32_t command_count;
    // A nested list: each element carries a stream list of its own, whose count is checked again
    // when encode_fields descends into that element.
    prp_compound_stream_description_t compound_streams[PRP_COMPOUNDSTREAMCOUNT];
    int32_t compound_stream_count;
    prp_type_device_info_t device_info;
    prp_type_device_info_internal_t device_info_internal;
    uint32_t geometry_mounting[9];
} prp_command_device_connect_response_t;

typedef struct prp_command_custom_response_t {
    uint32_t value;
    prp_blob_t data;
} prp_command_custom_response_t;

// Responses to 3, 4, 6, 7, 8, 23 and 24 echo the request's identifier.
typedef struct prp_command_stream_response_t { prp_stream_enum_t stream; } prp_command_stream_response_t;
typedef struct prp_command_property_response_t { prp_property_enum_t property; } prp_command_property_response_t;
typedef struct prp_command_custom_stream_response_t {
    uint32_t custom_stream_id;
} prp_command_custom_stream_response_t;
typedef struct prp_command_compound_stream_response_t {
    prp_compound_stream_enum_t compound_stream;
} prp_command_compound_stream_response_t;

typedef struct prp_command_property_notifications_start_response_t {
    // Selects the live member of value and, when encoding, the layout of the extra block that
    // serialize_command_response adds after the response.
    prp_property_enum_t property;
    // As the full property union, this makes the record close to 4 KB even when the property is a
    // single flag.
    prp_property_union_t value;
} prp_command_property_notifications_start_response_t;

typedef struct prp_command_calibration_retrieve_response_t {
    prp_blob_t data;
} prp_command_calibration_retrieve_response_t;

enum { PRP_DIAGNOSTIC_IMAGES_MAX = 32, PRP_LOG_FILES_MAX = 16 };

typedef struct prp_diagnostic_image_t {
    prp_blob_t data;
    // Nine characters plus the NUL. Ten characters without one are sent as nine.
    char name[10];
} prp_diagnostic_image_t;

typedef struct prp_command_diagnostic_images_retrieve_response_t {
    int32_t count;
    prp_diagnostic_image_t images[PRP_DIAGNOSTIC_IMAGES_MAX];
} prp_command_diagnostic_images_retrieve_response_t;

typedef struct prp_command_timestamp_get_response_t {
    int64_t timestamp_us;
} prp_command_timestamp_get_response_t;

typedef struct prp_log_file_t {
    // Stored in the element itself, while data points elsewhere; copying the struct copies the
    // name but only the pointer to the content.
    char name[256];
    prp_blob_t data;
} prp_log_file_t;

typedef struct prp_command_logs_retrieve_response_t {
    int32_t count;
    // With 64-bit pointers a file is 272 bytes and the array 4352, which makes this the largest
    // response and the one that sets the size of a whole message.
    prp_log_file_t files[PRP_LOG_FILES_MAX];
} prp_command_logs_retrieve_response_t;

typedef struct prp_command_face_id_enroll_response_t { uint32_t value; } prp_command_face_id_enroll_response_t;
typedef struct prp_command_calibration_collect_data_per_eye_2d_response_t {
    uint32_t eye;
} prp_command_calibration_collect_data_per_eye_2d_response_t;
typedef struct prp_command_calibration_compute_and_apply_per_eye_response_t {
    uint32_t eye;
} prp_command_calibration_compute_and_apply_per_eye_response_t;

// Responses to 9 to 16, 18, 26, 29, 31 and 32 have no member. Collecting per eye answers with the
// eye while discarding per eye does not, so request and response members cannot be paired off one
// to one.
typedef union prp_command_response_union_t {
    prp_command_device_connect_response_t device_connect;
    prp_command_custom_response_t custom;
    prp_command_stream_response_t stream_start;
    prp_command_stream_response_t stream_stop;
    prp_command_property_notifications_start_response_t property_notifications_start;
    prp_command_property_response_t property_notifications_stop;
    prp_command_custom_stream_response_t custom_stream_start;
    prp_command_custom_stream_response_t custom_stream_stop;
    prp_command_calibration_retrieve_response_t calibration_retrieve;
    prp_command_diagnostic_images_retrieve_response_t diagnostic_images_retrieve;
    prp_command_timestamp_get_response_t timestamp_get;
    prp_command_compound_stream_response_t compound_stream_start;
    prp_command_compound_stream_response_t compound_stream_stop;
    prp_command_logs_retrieve_response_t logs_retrieve;
    prp_command_face_id_enroll_response_t face_id_enroll;
    prp_command_calibration_collect_data_per_eye_2d_response_t calibration_collect_data_per_eye_2d;
    prp_command_calibration_compute_and_apply_per_eye_response_t calibration_compute_and_apply_per_eye;
} prp_command_response_union_t;

// ---------------------------------------------------------------------------
// Operation payloads and the message.

typedef struct prp_stream_package_t {
    // Has to match record: it goes out in the operation block and also selects the layout by which
    // record is encoded.
    prp_stream_enum_t stream;
    // alignas places the union at offset 8 even on targets that align 64-bit members to 4, which
    // keeps the offset fixed for in-process peers. The other payloads with a union do the same.
    alignas(8) prp_stream_union_t record;
} prp_stream_package_t;

typedef struct prp_compound_stream_package_t {
    prp_compound_stream_enum_t compound_stream;
    alignas(8) prp_compound_stream_union_t record;
} prp_compound_stream_package_t;

typedef struct prp_property_notification_t {
    prp_property_enum_t property;
    alignas(8) prp_property_union_t value;
} prp_property_notification_t;

// serialize_operation depends on this being the same type, because it reads set requests through
// property_notification. Giving the request a struct of its own would need a separate case there.
typedef prp_property_notification_t prp_property_set_request_t;

typedef struct prp_property_set_response_t {
    prp_error_enum_t error;
    prp_property_enum_t property;
} prp_property_set_response_t;

typedef struct prp_property_get_request_t { prp_property_enum_t property; } prp_property_get_request_t;
typedef prp_property_get_request_t prp_property_enumeration_request_t;

typedef struct prp_property_get_response_t {
    // Together with property this fills the 8 bytes ahead of value, which therefore sits at the
    // same offset as in a notification even though property moves from 0 to 4.
    prp_error_enum_t error;
    prp_property_enum_t property;
    alignas(8) prp_property_union_t value;
} prp_property_get_response_t;

typedef struct prp_property_enumeration_response_t {
    prp_error_enum_t error;
    prp_property_enum_t property;
    alignas(8) prp_enumerable_property_union_t values;
} prp_property_enumeration_response_t;

typedef struct prp_command_request_t {
    prp_command_enum_t command;
    alignas(8) prp_command_request_union_t request;
} prp_command_request_t;

typedef struct prp_command_response_t {
    prp_error_enum_t error;
    prp_command_enum_t command;
    alignas(8) prp_command_response_union_t response;
} prp_command_response_t;

// Overlays the operation payloads, whose first words (a stream, property, error or command) all
// sit at offset 0; operation in prp_message_t says which view is right.
typedef union prp_operation_union_t {
    uint32_t invalid_operation;
    prp_stream_package_t stream_package;
    prp_property_notification_t property_notification;
    prp_property_set_request_t property_set_request;
    prp_property_set_response_t property_set_response;
    prp_property_get_request_t property_get_request;
    prp_property_get_response_t property_get_response;
    prp_property_enumeration_request_t property_enumeration_request;
    prp_property_enumeration_response_t property_enumeration_response;
    prp_command_request_t command_request;
    prp_command_response_t command_response;
    prp_compound_stream_package_t compound_stream_package;
} prp_operation_union_t;

typedef struct prp_message_t {
    // Copied unchanged into the frame's header block; the serializer neither checks nor assigns
    // it.
    uint32_t transaction_id;
    prp_operation_enum_t operation;
    alignas(8) prp_operation_union_t payload;
} prp_message_t;

// Zeroes the whole message; 3 for a null message.
prp_error_t prp_init_message(prp_message_t* message);

// Upper-case names of the values (count values included); any other value gets
// an "Undefined ..." text in a per-thread buffer that the next call overwrites.
const char* string_from_prp_operation_enum(prp_operation_enum_t value);
const char* string_from_prp_stream_enum(prp_stream_enum_t value);
const char* string_from_prp_compound_stream_enum(prp_compound_stream_enum_t value);
const char* string_from_prp_property_enum(prp_property_enum_t value);
// For the error word inside a message, whereas string_from_prp_error below is for what the codec
// returns. Using the wrong one still yields a name for 2 to 5, only a false one.
const char* string_from_prp_error_enum(prp_error_enum_t value);
const char* string_from_prp_error(prp_error_t value);
}

// Fails when a new property value outgrows the hardware configuration, in which case each record
// that embeds the union has grown as well.
static_assert(sizeof(prp_property_union_t) == sizeof(prp_property_hardware_configuration_t),
              "the hardware configuration is the largest property value");
// Transaction id and operation take exactly the 8 bytes ahead. A member added before the payload
// would move it for in-process peers that still use this offset.
static_assert(offsetof(prp_message_t, payload) == 8);
