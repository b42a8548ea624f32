/* The platform-module contract, interface version 58: how the IPC service drives
 * the devices of a platform module. The service learns of devices through the
 * device-list callback given to platmod_start, reads their capability lists from
 * the record it receives there, and then gets, sets and subscribes properties,
 * subscribes streams and compound streams and runs commands through the
 * functions below. Every function returns a platmod_error_t unless its
 * declaration says otherwise. Time stamps are int64 microseconds of the device
 * clock; validities are int32, 1 meaning valid.
 *
 * Callbacks registered here are called inside the subscribe that registered
 * them (property subscribes report the current value at once) or inside the
 * module's processing step, on the thread that runs it. A callback must not
 * call back into the module: inside one, every operation that locks or talks
 * to the device answers PLATMOD_ERROR_INTERNAL. Records handed to callbacks
 * are valid only during the call. */
#ifndef KAVRI_PLATMOD_H
#define KAVRI_PLATMOD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_types.h"

/* Declares the C boundary between the IPC service and a platform module that stands for an
   eye-tracker connection. Control runs from create and start through property, stream and command
   calls to stop and destroy, with the module working in storage its creator supplies. Start
   delivers a device handle and capability lists, and the later device calls take the module
   together with that handle. Data comes back as flat records, paired with the user_data pointer
   given at registration. An unsubscribe names the item and device but no callback, so
   registrations are counted per item and not per listener. */
KAVRI_EXTERN_C_BEGIN

/* ------------------------------------------------------------------ basics */

enum {
    /* Compare this with platmod_get_api_version before using the other functions. The records
       below carry no interface version of their own, so a disagreement about their layout would
       show up as misread memory and not as an error code. */
    PLATMOD_API_VERSION = 58,
    PLATMOD_TEXT_SIZE = 256, /* device URL, device id, build version */
    PLATMOD_SHORT_TEXT_SIZE = 128,
    /* Room for the 63 characters that platmod_property_device_name_set accepts plus the
       terminator. */
    PLATMOD_DEVICE_NAME_SIZE = 64,
    PLATMOD_FAULTS_SIZE = 512, /* faults and warnings, terminator included */
    PLATMOD_DISPLAY_ID_SIZE = 256,
    /* A list is read up to its count and has no end marker. 256 slots exceed the 23 property, 34
       stream and 23 command numbers defined below, so a list without repeats fits. */
    PLATMOD_CAPABILITY_LIST_SIZE = 256,
    /* This is less than the 34 stream numbers, so a compound stream naming all of them would not
       fit into one description. Whoever fills a description has to keep stream_count within 32. */
    PLATMOD_COMPOUND_STREAM_MEMBERS_MAX = 32,
    PLATMOD_GEOMETRY_MOUNTING_VALUES = 9,
    PLATMOD_DIAGNOSTIC_IMAGE_TYPE_SIZE = 16,
    PLATMOD_LOG_FILE_NAME_SIZE = 256
};

/* Storage platmod_create needs for the legacy module (16-byte aligned). */
#define PLATMOD_STORAGE_SIZE ((size_t)283376)

/* Callers hold a pointer obtained from platmod_create and cannot ask the compiler for the size of
   the object; PLATMOD_STORAGE_SIZE carries that information for the legacy module. 283376 is 16
   times 17711, so blocks of that size laid end to end keep the 16-byte alignment. */
typedef struct platmod_t platmod_t;

/* One device of a module. The legacy module has one device, handle 0. */
typedef uint64_t platmod_device_handle_t;
/* Zero cannot mark a missing device, because handle 0 is a real one in the legacy module.
   Initialise handle variables with this value, all 64 bits set; a merely zeroed variable would
   address that device. */
#define PLATMOD_INVALID_DEVICE_HANDLE ((platmod_device_handle_t)UINT64_MAX)

typedef enum platmod_error_t {
    /* Codes 0, 1, 3 and 4 mean the same as in kavri_error_t and the others do not: 5 is already
       subscribed here and connection failed there. Translate with a switch over names, with a
       default for unknown numbers, because a cast would report a different failure. */
    PLATMOD_ERROR_NO_ERROR = 0,
    PLATMOD_ERROR_INTERNAL = 1,
    PLATMOD_ERROR_INVALID_PARAMETER = 2,
    PLATMOD_ERROR_NOT_SUPPORTED = 3,
    PLATMOD_ERROR_NOT_AVAILABLE = 4,
    PLATMOD_ERROR_ALREADY_SUBSCRIBED = 5,
    PLATMOD_ERROR_NOT_SUBSCRIBED = 6,
    PLATMOD_ERROR_CONNECTION_FAILED = 7,
    PLATMOD_ERROR_CALIBRATION_IN_PROGRESS = 8,
    PLATMOD_ERROR_CALIBRATION_NOT_STARTED = 9,
    PLATMOD_ERROR_OPERATION_FAILED = 10,
    PLATMOD_ERROR_UNAUTHORIZED = 11
} platmod_error_t;

/* 1 is true, any other value false. */
typedef int32_t platmod_bool_t;
enum {
    /* Compare with PLATMOD_TRUE and not for nonzero. Under the rule above a value of 2 is false,
       yet a bare C condition would take it as true. */
    PLATMOD_FALSE = 0,
    PLATMOD_TRUE = 1
};

/* Eye selection: 0 and 1 one eye each, 2 both eyes. */
typedef enum platmod_enabled_eye_t {
    /* The numbers agree with kavri_enabled_eye_t. They are not bit flags: left OR right gives 1,
       which is the right eye alone, while both eyes is 2. */
    PLATMOD_ENABLED_EYE_LEFT = 0,
    PLATMOD_ENABLED_EYE_RIGHT = 1,
    PLATMOD_ENABLED_EYE_BOTH = 2
} platmod_enabled_eye_t;

typedef enum platmod_log_level_t {
    PLATMOD_LOG_LEVEL_ERROR = 0,
    PLATMOD_LOG_LEVEL_WARNING = 1,
    PLATMOD_LOG_LEVEL_INFORMATION = 2,
    PLATMOD_LOG_LEVEL_DEBUG = 3,
    PLATMOD_LOG_LEVEL_TRACE = 4
} platmod_log_level_t;

/* ------------------------------------------------- capability numbering */

typedef enum platmod_property_t {
    /* These numbers fill the property lists of the device record. One property can stand in one
       list and be absent from another, since operations differ: the track box has get and
       subscribe functions but no set function. */
    PLATMOD_PROPERTY_DISPLAY_AREA = 0,
    PLATMOD_PROPERTY_TRACK_BOX = 1,
    PLATMOD_PROPERTY_DEVICE_PAUSED = 2,
    PLATMOD_PROPERTY_DEVICE_NAME = 3,
    PLATMOD_PROPERTY_LENS_CONFIGURATION = 4,
    PLATMOD_PROPERTY_CALIBRATION_ACTIVE = 5,
    PLATMOD_PROPERTY_CALIBRATION_ID = 6,
    PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE = 7,
    PLATMOD_PROPERTY_POWER_SAVE_ACTIVE = 8,
    PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PLATMOD_PROPERTY_HARDWARE_CONFIGURATION = 10,
    PLATMOD_PROPERTY_ENABLED_EYE = 11,
    PLATMOD_PROPERTY_FACE_ID_STATUS = 12,
    PLATMOD_PROPERTY_FACE_ID_PARAMETERS = 13,
    PLATMOD_PROPERTY_EXCLUSIVE_MODE = 14,
    /* 15 names no property */
    PLATMOD_PROPERTY_DISPLAY_ID = 16,
    PLATMOD_PROPERTY_CALIBRATION_STIMULUS_POINTS = 17,
    PLATMOD_PROPERTY_PRESENCE = 18,
    PLATMOD_PROPERTY_FAULTS = 19,
    PLATMOD_PROPERTY_WARNINGS = 20,
    PLATMOD_PROPERTY_LENS_CONFIGURATION_EXTENDED = 21,
    PLATMOD_PROPERTY_AMBIENT_LIGHT_LEVEL = 22,
    /* One past the highest number, not the number of names: 22 properties are named, because 15 is
       skipped. It suits an array indexed by property number, in which slot 15 stays empty. */
    PLATMOD_PROPERTY_COUNT = 23
} platmod_property_t;

typedef enum platmod_stream_t {
    /* Some of these streams, such as the wearable pupil diameter at 9, have no subscribe function
       of their own below. The same numbers also name the members of a compound stream description,
       so a stream can be looked up there as well as in the stream list. */
    PLATMOD_STREAM_CUSTOM = 0,
    PLATMOD_STREAM_HEAD_POSE = 1,
    PLATMOD_STREAM_LOW_FREQ_HEAD_POSITION = 2,
    PLATMOD_STREAM_LOW_FREQ_HEAD_ROTATION = 3,
    PLATMOD_STREAM_GAZE_POINT = 4,
    PLATMOD_STREAM_GAZE_ORIGIN = 5,
    PLATMOD_STREAM_EYE_POSITION_NORMALIZED = 6,
    PLATMOD_STREAM_ADVANCED_GAZE = 7,
    PLATMOD_STREAM_USER_PRESENCE = 8,
    PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER = 9,
    PLATMOD_STREAM_WEARABLE_PUPIL_POSITION = 10,
    PLATMOD_STREAM_WEARABLE_EYE_OPENNESS = 11,
    PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE = 12,
    PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED = 13,
    PLATMOD_STREAM_IMAGE_COLLECTION = 14,
    PLATMOD_STREAM_MULTIPLE_FACES = 15,
    /* The guide has two stream numbers, one for x and y and one for z, but a single compound
       subscribe function, whose record holds the three coordinates of both eyes together. */
    PLATMOD_STREAM_USER_POSITION_GUIDE_XY = 16,
    PLATMOD_STREAM_USER_POSITION_GUIDE_Z = 17,
    PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE = 18,
    PLATMOD_STREAM_DIAGNOSTICS_IMAGE = 19,
    PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE = 20,
    PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS = 21,
    PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE = 22,
    PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE = 23,
    PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD = 24,
    PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF = 25,
    PLATMOD_STREAM_PROXIMITY_DATA_COLLECTION = 26,
    PLATMOD_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION = 27,
    PLATMOD_STREAM_PRIMARY_CAMERA_IMAGE = 28,
    PLATMOD_STREAM_RESPONSIVE_GAZE_POINT = 29,
    PLATMOD_STREAM_WEARABLE_DIAGNOSTICS_IMAGE = 30,
    PLATMOD_STREAM_WEARABLE_IMAGE = 31,
    PLATMOD_STREAM_DEVICE_LOG = 32,
    PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS = 33,
    /* The numbers run from 0 to 33 without a gap, so here, unlike for properties and commands, the
       count is also the number of names. */
    PLATMOD_STREAM_COUNT = 34
} platmod_stream_t;

typedef enum platmod_compound_stream_t {
    /* This numbering is separate from platmod_stream_t: 0 is the wearable compound here and the
       custom stream there. In a description the compound number goes into compound_stream and the
       plain stream numbers into streams. */
    PLATMOD_COMPOUND_STREAM_WEARABLE = 0,
    PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER = 1,
    PLATMOD_COMPOUND_STREAM_WEARABLE_ADVANCED = 2,
    PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE = 3,
    PLATMOD_COMPOUND_STREAM_COUNT = 4
} platmod_compound_stream_t;

/* 12 and 13 are not used. */
typedef enum platmod_command_t {
    /* Calibration in 2D, in 3D and per eye have command numbers of their own, so finding one in
       the command list says nothing about the others. Look up the exact command before calling its
       function. */
    PLATMOD_COMMAND_CALIBRATION_RETRIEVE = 0,
    PLATMOD_COMMAND_CALIBRATION_APPLY = 1,
    PLATMOD_COMMAND_CALIBRATION_CLEAR = 2,
    PLATMOD_COMMAND_CALIBRATION_START = 3,
    PLATMOD_COMMAND_CALIBRATION_STOP = 4,
    PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D = 5,
    PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D = 6,
    PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D = 7,
    PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D = 8,
    PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY = 9,
    /* One number stands for custom commands as a whole. The particular command id is an argument
       of the call, so the command list cannot tell which ids a device understands. */
    PLATMOD_COMMAND_CUSTOM_COMMAND = 10,
    PLATMOD_COMMAND_TIMESTAMP_GET = 11,
    PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE = 14,
    PLATMOD_COMMAND_LOG_FILES_RETRIEVE = 15,
    PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR = 16,
    PLATMOD_COMMAND_FACE_ID_ENROLL = 17,
    PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_PER_EYE_2D = 18,
    PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_PER_EYE_2D = 19,
    PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE = 20,
    PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE = 21,
    PLATMOD_COMMAND_SET_ALGO_BOX_MODE = 22,
    /* The numbers run from 0 to 22 with 12 and 13 unnamed, so 21 names share 23 slots. Loops over
       the range have to tolerate the two gaps. */
    PLATMOD_COMMAND_COUNT = 23
} platmod_command_t;

/* ------------------------------------------------------- device report */

typedef struct platmod_compound_stream_description_t {
    /* The numbers are held as int32_t so that their width does not depend on the compiler's choice
       for an enum. With 32 members and a count the description takes 136 bytes: 4 + 128 + 4.
       Members lie in streams[0] up to stream_count - 1. */
    int32_t compound_stream;                              /* platmod_compound_stream_t */
    int32_t streams[PLATMOD_COMPOUND_STREAM_MEMBERS_MAX]; /* platmod_stream_t */
    int32_t stream_count;
} platmod_compound_stream_description_t;

typedef struct platmod_device_info_t {
    /* The texts are arrays and not pointers, so a plain structure copy made during the callback
       stays usable afterwards. Five texts of 256 bytes and seven of 128 make 2176 bytes. */
    char serial_number[PLATMOD_TEXT_SIZE];
    char model[PLATMOD_TEXT_SIZE];
    char generation[PLATMOD_TEXT_SIZE];
    char firmware_version[PLATMOD_TEXT_SIZE];
    /* The enclosing record is zeroed before it is filled, so a text that is not written reads as
       an empty string and not as leftover memory. */
    char text5[PLATMOD_SHORT_TEXT_SIZE]; /* not written by the legacy module */
    char platform_type[PLATMOD_TEXT_SIZE];
    char texts[4][PLATMOD_SHORT_TEXT_SIZE]; /* not written by the legacy module */
    char device_text1[PLATMOD_SHORT_TEXT_SIZE];
    char device_text2[PLATMOD_SHORT_TEXT_SIZE];
} platmod_device_info_t;

enum {
    /* Added is 0, which is also what a zeroed record contains, so state alone cannot tell a filled
       record from an untouched one. */
    PLATMOD_DEVICE_ADDED = 0,
    PLATMOD_DEVICE_REMOVED = 1
};

/* Handed to the device-list callback; zeroed before it is filled. The lists
 * hold platmod_property_t, platmod_stream_t and platmod_command_t numbers. */
typedef struct platmod_device_list_changed_data_t {
    /* The whole record comes to 44508 bytes, of which the 256 compound descriptions take 34816.
       Copy what is needed during the callback, and put a full copy on the heap if the receiving
       thread has a small stack. */
    int32_t state; /* PLATMOD_DEVICE_ADDED or PLATMOD_DEVICE_REMOVED */
    int32_t firmware_upgrading;
    char device_id[PLATMOD_TEXT_SIZE];
    /* Test this before the counts. A count of zero could mean that the device offers nothing or
       that the lists were not obtained, and this flag separates the two cases. */
    int32_t capability_lists_valid;
    /* Get, set, subscribe and enumerate have a list each, matching the four kinds of property
       function below. A caller consults the list of the operation it is about to use; presence in
       property_get does not promise that a set will work. */
    int32_t property_get[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t property_get_count;
    int32_t property_set[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t property_set_count;
    int32_t property_subscribe[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t property_subscribe_count;
    int32_t property_enumerate[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t property_enumerate_count;
    int32_t streams[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t stream_count;
    int32_t commands[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t command_count;
    /* Reading this list takes two bounds: compound_stream_count limits the descriptions, and the
       stream_count inside a description limits its members. */
    platmod_compound_stream_description_t compound_streams[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t compound_stream_count;
    int32_t reserved_list[PLATMOD_CAPABILITY_LIST_SIZE];
    int32_t reserved_list_count;
    /* Guards device_info in the way capability_lists_valid guards the lists. Without it an empty
       text could be mistaken for a device that reports an empty name. */
    int32_t device_info_valid;
    platmod_device_info_t device_info;
    /* Guards the nine words that follow. They are kept as unconverted uint32_t values, so a
       consumer has to bring its own knowledge of their layout. */
    int32_t geometry_mounting_valid;
    uint32_t geometry_mounting[PLATMOD_GEOMETRY_MOUNTING_VALUES]; /* the device's words as sent */
    int32_t reserved;
} platmod_device_list_changed_data_t;

/* The handle is a plain value and may be stored for later calls, while data points to a record
   that ends with the call. The module pointer and user_data let one function serve several
   modules. React to an added device after returning, since calls that lock or talk to the device
   fail in here. */
typedef void (*platmod_device_list_changed_callback_t)(
    platmod_t* module, platmod_device_handle_t device,
    const platmod_device_list_changed_data_t* data, void* user_data);

/* ------------------------------------------------- creation and logging */

typedef void* (*platmod_alloc_func_t)(void* user_data, size_t size);
/* Both memory functions take alloc_user_data as their first argument, so the pair can share one
   heap object. Their shapes equal kavri_alloc_func_t and kavri_free_func_t, so functions written
   for the client API fit here without an adapter. */
typedef void (*platmod_free_func_t)(void* user_data, void* block);

typedef struct platmod_create_params_t {
    /* The caller supplies memory in two ways: a storage block with its size, and allocation
       functions with their context. For the legacy module the block needs PLATMOD_STORAGE_SIZE
       bytes and an address divisible by 16, which a plain char array does not guarantee without an
       explicit alignment. */
    kavri_api_t* api;
    void* alloc_user_data;
    platmod_alloc_func_t alloc_func;
    platmod_free_func_t free_func;
    /* At most 255 characters, so that the text and its terminator fit into PLATMOD_TEXT_SIZE
       bytes. */
    const char* device_url; /* terminated, shorter than PLATMOD_TEXT_SIZE */
    const char* device_id;  /* likewise */
    void* storage;
    size_t storage_size;
} platmod_create_params_t;

typedef struct platmod_log_file_t {
    /* The name is stored inside the record while the contents are referenced. Copying the record
       therefore keeps the name, but the size bytes behind data have to be copied separately if
       they are to outlast the receiver call. */
    char name[PLATMOD_LOG_FILE_NAME_SIZE];
    const void* data;
    uint64_t size;
} platmod_log_file_t;

typedef struct platmod_log_file_list_t {
    int32_t count;
    const platmod_log_file_t* files;
} platmod_log_file_list_t;

/* The receiver gets one list with a count, not one call per file. It has to walk files from 0 to
   count - 1 and copy what it wants to keep before it returns. */
typedef void (*platmod_log_file_list_receiver_t)(const platmod_log_file_list_t* list,
                                                 void* user_data);

/* Declared ahead because the types refer to each other: the log-files function takes a pointer to
   this structure, and the structure holds a pointer to that function. Without this line C would
   give the tag in the parameter list a scope of its own, a different type from the structure
   below. */
struct platmod_logging_t;
/* The log function gets the context directly as its last argument, whereas the log-files function
   gets the whole platmod_logging_t and has to read context from it. */
typedef void (*platmod_log_func_t)(platmod_log_level_t level, const char* text, void* context);
/* Lists the host's log files: calls the receiver once with the list. */
typedef void (*platmod_log_files_func_t)(const struct platmod_logging_t* logging,
                                         platmod_log_file_list_receiver_t receiver,
                                         void* receiver_user_data);

/* platmod_start takes this structure by value, so the caller's variable may go out of scope after
   the call. The object behind context is not copied and has to live as long as the module can log. */
typedef struct platmod_logging_t {
    platmod_log_func_t log;
    platmod_log_files_func_t log_files;
    void* context;
} platmod_logging_t;

/* -------------------------------------------------------- value records */

typedef struct platmod_point2d_t {
    float x, y;
} platmod_point2d_t;

typedef struct platmod_point3d_t {
    /* Three floats in the same order as kavri_point3d_t but a distinct type, so values cross
       between the two APIs member by member. */
    float x, y, z;
} platmod_point3d_t;

typedef struct platmod_display_area_t {
    /* The corners follow the member order of kavri_display_area_t. Convert by name: swapping
       top_right and bottom_left would still give a plausible area, only with its two edges
       exchanged. */
    platmod_point3d_t top_left;
    platmod_point3d_t top_right;
    platmod_point3d_t bottom_left;
} platmod_display_area_t;

typedef struct platmod_track_box_t {
    /* The corners are indexed here, whereas kavri_track_box_t names them from front upper right to
       back lower right. A conversion has to state which index goes to which name; 8 points of 12
       bytes make 96 bytes in both records. */
    platmod_point3d_t corners[8]; /* in the device's order */
} platmod_track_box_t;

typedef struct platmod_lens_configuration_t {
    platmod_point3d_t left;
    platmod_point3d_t right;
} platmod_lens_configuration_t;

typedef struct platmod_lens_configuration_extended_t {
    /* The length equals KAVRI_LENS_CONFIGURATION_EXTENDED_VALUES in the client header. The two
       have to change together, or a copy sized by one would overrun or cut the other. */
    float values[12];
} platmod_lens_configuration_extended_t;

typedef struct platmod_faults_t {
    /* Holds up to 511 characters and a terminator. The subscription hands out this wrapped array,
       whose size the type states, while platmod_property_faults_get writes the same amount to a
       bare char pointer. */
    char text[PLATMOD_FAULTS_SIZE];
} platmod_faults_t;

typedef struct platmod_warnings_t {
    /* Has the layout of platmod_faults_t but is a separate type, so the compiler can tell a
       warnings callback from a faults callback. */
    char text[PLATMOD_FAULTS_SIZE];
} platmod_warnings_t;

typedef struct platmod_display_id_t {
    char text[PLATMOD_DISPLAY_ID_SIZE];
} platmod_display_id_t;

enum {
    /* Capacities of the fixed arrays below, not the numbers of valid elements. Readers loop to the
       matching count, and a writer has to keep that count within the capacity or it would run past
       the array. */
    PLATMOD_HARDWARE_CONFIGURATION_ENTRIES_MAX = 4,
    PLATMOD_HARDWARE_CONFIGURATION_VALUES_MAX = 64,
    PLATMOD_HARDWARE_CONFIGURATION_TRIPLES_MAX = 40,
    PLATMOD_CALIBRATION_STIMULUS_POINTS_MAX = 32
};

typedef struct platmod_hardware_configuration_entry_t {
    /* Where doubles are aligned to 8 bytes, the three leading 4-byte members are followed by 4
       bytes of padding and an entry takes 752 bytes. Copy member by member when the source is a
       packed byte stream. */
    uint32_t id;
    float value1;
    float value2;
    double values_a[15];
    double values_b[4];
    uint32_t integers[3];
    /* Counts the used part of values and nothing else. With value_count 3 the reader takes
       values[0] to values[2], while values_a, values_b and tail_values keep their fixed lengths of
       15, 4 and 7. */
    int32_t value_count;
    double values[PLATMOD_HARDWARE_CONFIGURATION_VALUES_MAX];
    double tail_values[7];
} platmod_hardware_configuration_entry_t;

typedef struct platmod_hardware_configuration_t {
    /* The record holds two lists with counts of their own: entry_count bounds entries at 4 and
       triple_count bounds triples at 40. Neither count says anything about the other list. */
    int32_t entry_count;
    platmod_hardware_configuration_entry_t entries[PLATMOD_HARDWARE_CONFIGURATION_ENTRIES_MAX];
    int32_t triple_count;
    double triples[PLATMOD_HARDWARE_CONFIGURATION_TRIPLES_MAX][3];
    uint32_t kind; /* 0, 1 or 2 */
} platmod_hardware_configuration_t;

typedef struct platmod_calibration_stimulus_point_t {
    /* Seven floats and two integers, value4 and value7, share the nine 4-byte slots, so the point
       cannot be read as an array of nine floats. */
    float value1, value2, value3;
    int32_t value4;
    float value5, value6;
    int32_t value7;
    float value8, value9;
} platmod_calibration_stimulus_point_t;

typedef struct platmod_calibration_stimulus_points_t {
    /* The array has its full 32 places whatever count says, which makes the record 1156 bytes: 4 +
       32 * 36. */
    int32_t count;
    platmod_calibration_stimulus_point_t points[PLATMOD_CALIBRATION_STIMULUS_POINTS_MAX];
} platmod_calibration_stimulus_points_t;

/* Face-id state, 0 to 4. */
typedef uint32_t platmod_face_id_status_t;

typedef struct platmod_face_id_parameters_t {
    /* Although it is one word, it is wrapped in a structure and passed by pointer, whereas the
       face-id status is a plain number passed by value in its callback. */
    uint32_t value;
} platmod_face_id_parameters_t;

/* Presence and ambient light level. */
typedef struct platmod_presence_t {
    /* Taken on the device clock, so it cannot be compared directly with a time from the host.
       platmod_command_timestamp_get gives a device time to relate the two. */
    int64_t timestamp_us;
    uint32_t status; /* 0, 1 or 2 */
} platmod_presence_t;
/* An alias and not a new type: the light level arrives in the member called status, and the
   compiler accepts a presence callback for it. If one function serves both subscriptions,
   user_data has to tell them apart. */
typedef platmod_presence_t platmod_ambient_light_level_t;

typedef struct platmod_diagnostic_image_t {
    /* size counts the bytes at data. The image is referenced, not embedded, so a kept copy needs
       its own buffer, while type travels with a plain copy of the structure. */
    uint64_t size;
    const void* data;
    char type[PLATMOD_DIAGNOSTIC_IMAGE_TYPE_SIZE];
} platmod_diagnostic_image_t;

typedef struct platmod_diagnostic_image_list_t {
    int32_t count;
    const platmod_diagnostic_image_t* images;
} platmod_diagnostic_image_list_t;

/* ------------------------------------------------------- stream records */

typedef struct platmod_stream_gaze_point_t {
    /* Test validity for 1 before using the coordinates. Normalized means fractions of the display
       area: on a display 1920 pixels wide and 1080 high, x 0.25 and y 0.5 stand for 480 and 540
       pixels. */
    int64_t timestamp_us;
    int32_t validity;
    float x, y; /* on the display area, normalized */
} platmod_stream_gaze_point_t;
/* The responsive gaze point shares this record, so the two callbacks have the same type and can
   share conversion code. */
typedef platmod_stream_gaze_point_t platmod_stream_remote_gaze_point_responsive_combined_t;

/* Left eye first. */
typedef struct platmod_stream_gaze_origin_t {
    /* The eyes have separate validities, so one eye can be lost while the other still gives
       coordinates. Test them one by one and do not discard the record because one flag is not 1. */
    int64_t timestamp_us;
    int32_t left_validity;
    float left_x, left_y, left_z;
    int32_t right_validity;
    float right_x, right_y, right_z;
} platmod_stream_gaze_origin_t;
/* The three aliases reuse the layout for other quantities. The compiler sees one type, so a
   normalized eye position passed where a gaze origin is expected compiles without complaint; the
   stream a record came from decides how to read it. */
typedef platmod_stream_gaze_origin_t platmod_stream_eye_position_normalized_t;
typedef platmod_stream_gaze_origin_t platmod_stream_wearable_entrance_pupil_position_t;
typedef platmod_stream_gaze_origin_t platmod_compound_stream_user_position_guide_t;

typedef struct platmod_advanced_gaze_eye_t {
    int32_t gaze_origin_validity;
    float gaze_origin[3];
    int32_t eye_position_validity;
    float eye_position_normalized[3];
    /* This one flag covers both gaze_point_3d and gaze_point_2d; the 2D form has no validity of
       its own. */
    int32_t gaze_point_validity;
    float gaze_point_3d[3];
    float gaze_point_2d[2];
    int32_t extra_point_validity;
    float extra_point[3];
    int32_t pupil_validity;
    float pupil_diameter;
} platmod_advanced_gaze_eye_t;

typedef struct platmod_stream_advanced_gaze_t {
    /* One time stamp serves both eyes, which therefore belong to the same sample. At 80 bytes per
       eye the record takes 168 bytes. */
    int64_t timestamp_us;
    platmod_advanced_gaze_eye_t left;
    platmod_advanced_gaze_eye_t right;
} platmod_stream_advanced_gaze_t;

enum {
    /* Unknown is a state of its own, apart from away. Compare with PLATMOD_USER_PRESENCE_PRESENT:
       a nonzero test would count away, which is 1, as present, and a test for not present would
       merge unknown with away. */
    PLATMOD_USER_PRESENCE_UNKNOWN = 0,
    PLATMOD_USER_PRESENCE_AWAY = 1,
    PLATMOD_USER_PRESENCE_PRESENT = 2
};

typedef struct platmod_stream_user_presence_t {
    int64_t timestamp_us;
    int32_t status;
} platmod_stream_user_presence_t;

typedef struct platmod_stream_head_pose_t {
    /* Position has one validity for its three coordinates, but rotation has one per axis. A pose
       can thus carry a usable rotation_x while rotation_z has to be ignored. */
    int64_t timestamp_us;
    int32_t position_validity;
    float position_x, position_y, position_z;
    int32_t rotation_validity_x, rotation_validity_y, rotation_validity_z;
    float rotation_x, rotation_y, rotation_z;
} platmod_stream_head_pose_t;

/* Low-frequency head position and head rotation. */
typedef struct platmod_stream_head_position_t {
    int64_t timestamp_us;
    int32_t validity;
    float x, y, z;
} platmod_stream_head_position_t;
/* Rotation reuses the position record, so x, y and z then hold rotation values. Both callbacks
   have the same signature; registering one function for both needs different user_data. */
typedef platmod_stream_head_position_t platmod_stream_head_rotation_t;

typedef struct platmod_stream_absolute_eye_openness_t {
    /* An openness of 0 with validity 1 is a measurement, while the same 0 with another validity
       says nothing about the eye. Check the flag of the eye concerned before reading its value. */
    int64_t timestamp_us;
    int32_t left_validity;
    float left_openness;
    int32_t right_validity;
    float right_openness;
} platmod_stream_absolute_eye_openness_t;

/* The data belongs to the module and is released after the callback. */
typedef struct platmod_stream_custom_t {
    /* There is no time stamp in this record. A receiver that needs one has to find it in the
       payload or note the time of the call itself. */
    uint32_t custom_type;
    uint64_t size;
    const void* data;
} platmod_stream_custom_t;

enum {
    /* Array capacities for the image and face records. The count beside an array can be lower, and
       it is the bound a loop has to use. */
    PLATMOD_IMAGE_COLLECTION_DESCRIPTORS_MAX = 10,
    PLATMOD_IMAGE_COLLECTION_ENTRIES_MAX = 64,
    PLATMOD_IMAGE_REGIONS_MAX = 4,
    PLATMOD_MULTIPLE_FACES_MAX = 64
};

typedef struct platmod_image_descriptor_t {
    uint32_t values[9]; /* the device's words as sent */
} platmod_image_descriptor_t;

typedef struct platmod_image_collection_entry_t {
    uint32_t values[3];
    float value;
} platmod_image_collection_entry_t;

/* Only the first descriptor_count descriptors and entry_count entries are set. */
typedef struct platmod_stream_image_collection_t {
    /* Elements beyond the two counts are not set, so copying or comparing the arrays whole would
       bring in meaningless contents. With descriptor_count 2, read descriptors[0] and
       descriptors[1]. The image bytes lie outside the record, size bytes long. */
    int64_t timestamp_us;
    uint32_t header[6];
    uint32_t descriptor_count;
    platmod_image_descriptor_t descriptors[PLATMOD_IMAGE_COLLECTION_DESCRIPTORS_MAX];
    uint32_t values[5];
    uint32_t entry_count;
    platmod_image_collection_entry_t entries[PLATMOD_IMAGE_COLLECTION_ENTRIES_MAX];
    uint64_t size;
    const void* data;
} platmod_stream_image_collection_t;

typedef struct platmod_diagnostics_image_region_t {
    uint32_t values[7];
} platmod_diagnostics_image_region_t;

typedef struct platmod_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t first_value;
    int32_t second_value;
    /* Bounds regions and is at most PLATMOD_IMAGE_REGIONS_MAX, the four places the array has. It
       is signed, so take care when comparing it with an unsigned index. */
    int32_t region_count;
    platmod_diagnostics_image_region_t regions[PLATMOD_IMAGE_REGIONS_MAX];
    uint32_t image_type;
    uint64_t size;
    const void* data;
} platmod_stream_diagnostics_image_t;

typedef struct platmod_stream_proximity_data_collection_t {
    int64_t timestamp_us;
    uint32_t value1;
    uint32_t value2;
    float value3;
} platmod_stream_proximity_data_collection_t;

typedef struct platmod_stream_wearable_foveated_gaze_t {
    int64_t timestamp_us;
    /* There is no validity member here. This has three values, so it cannot be tested like the
       flags of the other records, where 1 means valid and the rest does not. */
    uint32_t tracking_state; /* 0, 1 or 2 */
    float values[10];
} platmod_stream_wearable_foveated_gaze_t;

typedef struct platmod_face_t {
    float box[4];
    uint32_t id;
    uint32_t kind; /* 0, 1 or 2 */
} platmod_face_t;

typedef struct platmod_stream_multiple_faces_t {
    /* Test validity first, then loop to face_count. The array is embedded at full length, so the
       record takes 1552 bytes even for one face: 16 + 64 * 24. */
    int64_t timestamp_us;
    int32_t validity;
    int32_t face_count; /* at most PLATMOD_MULTIPLE_FACES_MAX */
    platmod_face_t faces[PLATMOD_MULTIPLE_FACES_MAX];
} platmod_stream_multiple_faces_t;

typedef struct platmod_limited_image_t {
    uint32_t values[2];
    uint64_t size;
    const void* data;
} platmod_limited_image_t;

typedef struct platmod_stream_wearable_limited_image_t {
    /* Two images share one time stamp, but each has its own size and pointer. Copy them separately
       and do not derive the length of one from the other. */
    int64_t timestamp_us;
    uint32_t value;
    platmod_limited_image_t images[2];
} platmod_stream_wearable_limited_image_t;

typedef struct platmod_camera_image_t {
    /* Both the primary and the secondary camera stream use this record through the aliases below.
       It does not say which camera it came from, so a shared callback has to learn that from
       user_data. */
    int64_t timestamp_us;
    uint32_t values[4];
    uint64_t size;
    const void* data;
} platmod_camera_image_t;
typedef platmod_camera_image_t platmod_stream_primary_camera_image_t;
typedef platmod_camera_image_t platmod_stream_secondary_camera_image_t;

typedef struct platmod_wearable_image_region_t {
    /* A region has five words here and seven in platmod_diagnostics_image_region_t, so code that
       walks the regions of one image kind cannot be pointed at the other. */
    uint32_t values[5];
} platmod_wearable_image_region_t;

typedef struct platmod_wearable_image_t {
    int64_t timestamp_us;
    uint32_t value1;
    uint32_t value2;
    int32_t region_count;
    platmod_wearable_image_region_t regions[PLATMOD_IMAGE_REGIONS_MAX];
    uint64_t size;
    const void* data;
} platmod_wearable_image_t;
/* The wearable diagnostics image and the wearable image have one type under two names. Their
   callbacks are interchangeable to the compiler, so a mix-up at registration would go unnoticed. */
typedef platmod_wearable_image_t platmod_stream_wearable_diagnostics_image_t;
typedef platmod_wearable_image_t platmod_stream_wearable_image_t;

typedef struct platmod_device_log_entry_t {
    uint64_t value;
    const char* text;
} platmod_device_log_entry_t;

typedef struct platmod_stream_device_log_group_t {
    /* Keeping a group takes two steps of copying: the count entries, and then the text each entry
       points to. A copy of the entries alone would hold pointers into memory that is valid during
       the callback only. */
    uint32_t count;
    const platmod_device_log_entry_t* entries;
} platmod_stream_device_log_group_t;

/* -------------------------------------------- compound stream records */

enum {
    PLATMOD_TRACKING_IMPROVEMENTS_MAX = 10
};

typedef struct platmod_wearable_eye_t {
    /* Flags and data are paired by number: validity1 guards values1, validity3 guards value3, and
       so on to 6. The data lengths in that order are 3, 3, 1, 1, 2 and 2 floats. */
    int32_t validity1;
    float values1[3];
    int32_t validity2;
    float values2[3];
    int32_t validity3;
    float value3;
    int32_t validity4;
    float value4;
    int32_t validity5;
    float values5[2];
    int32_t validity6;
    float values6[2];
} platmod_wearable_eye_t;

typedef struct platmod_compound_stream_wearable_t {
    /* Both eyes and the combined values come under one time stamp, so a subscriber need not match
       separate streams by time. The parts still have validities of their own and can fail one at a
       time. */
    int64_t timestamp_us;
    uint32_t value1;
    uint32_t value2;
    platmod_wearable_eye_t left;
    platmod_wearable_eye_t right;
    int32_t combined1_validity;
    float combined1[3];
    int32_t combined2_validity;
    float combined2[3];
    int32_t extra_validity;
    float extra_value;
    /* Read the first tracking_improvement_count numbers. Zero may be an ordinary number here, so
       it cannot serve as an end mark, and a copy has to take the count along. */
    uint32_t tracking_improvements[PLATMOD_TRACKING_IMPROVEMENTS_MAX];
    uint32_t tracking_improvement_count; /* at most 10 */
    int32_t validity_a;
    int32_t validity_b;
} platmod_compound_stream_wearable_t;

typedef struct platmod_wearable_consumer_eye_t {
    /* The member names repeat those of platmod_wearable_eye_t but not the shapes: values1 has two
       floats here and three there. Check the lengths when moving data from the combined record to
       this one. */
    int32_t validity1;
    float values1[2];
    int32_t validity2;
    float values2[2];
    int32_t flags[2];
} platmod_wearable_consumer_eye_t;

typedef struct platmod_compound_stream_wearable_consumer_t {
    /* The record takes 120 bytes, 32 for each eye. The flags pair at the end and the one inside
       each eye are plain integers with no validity member beside them. */
    int64_t timestamp_us;
    platmod_wearable_consumer_eye_t left;
    platmod_wearable_consumer_eye_t right;
    int32_t combined1_validity;
    float combined1[3];
    int32_t combined2_validity;
    float combined2[3];
    int32_t combined3_validity;
    float combined3;
    int32_t flags[2];
} platmod_compound_stream_wearable_consumer_t;

typedef struct platmod_wearable_advanced_eye_t {
    /* Validities 1 and 2 guard three floats, 3 guards one, and 4 and 5 guard two. This differs
       from the consumer record, so the two eye structures need conversions of their own. */
    int32_t validity1;
    float values1[3];
    int32_t validity2;
    float values2[3];
    int32_t validity3;
    float value3;
    int32_t validity4;
    float values4[2];
    int32_t validity5;
    float values5[2];
    int32_t flags[2];
} platmod_wearable_advanced_eye_t;

typedef struct platmod_compound_stream_wearable_advanced_t {
    /* From combined1_validity to flags the members equal those of the consumer record, and the eye
       parts are where the two differ. They remain distinct types, with 200 bytes here. */
    int64_t timestamp_us;
    platmod_wearable_advanced_eye_t left;
    platmod_wearable_advanced_eye_t right;
    int32_t combined1_validity;
    float combined1[3];
    int32_t combined2_validity;
    float combined2[3];
    int32_t combined3_validity;
    float combined3;
    int32_t flags[2];
} platmod_compound_stream_wearable_advanced_t;

/* ------------------------------------------------------ callback shapes */

typedef void (*platmod_bool_callback_t)(platmod_bool_t value, void* user_data);
/* The number is passed by value and can be kept without a copy, unlike the records that other
   callbacks receive by pointer. Calibration id and output frequency both use this shape, so
   user_data has to identify the source if a function is shared. */
typedef void (*platmod_uint32_callback_t)(uint32_t value, void* user_data);
typedef void (*platmod_enabled_eye_callback_t)(platmod_enabled_eye_t value, void* user_data);
typedef void (*platmod_display_area_callback_t)(const platmod_display_area_t* value,
                                                void* user_data);
typedef void (*platmod_track_box_callback_t)(const platmod_track_box_t* value, void* user_data);
typedef void (*platmod_faults_callback_t)(const platmod_faults_t* value, void* user_data);
typedef void (*platmod_warnings_callback_t)(const platmod_warnings_t* value, void* user_data);
typedef void (*platmod_display_id_callback_t)(const platmod_display_id_t* value, void* user_data);
/* Status and parameters arrive in one call, so a listener sees a matching pair. The parameters
   come by pointer and need a copy if they are kept; the status does not. */
typedef void (*platmod_face_id_status_callback_t)(platmod_face_id_status_t status,
                                                  const platmod_face_id_parameters_t* parameters,
                                                  void* user_data);
typedef void (*platmod_face_id_parameters_callback_t)(const platmod_face_id_parameters_t* value,
                                                      void* user_data);
typedef void (*platmod_presence_callback_t)(const platmod_presence_t* value, void* user_data);
typedef void (*platmod_ambient_light_level_callback_t)(const platmod_ambient_light_level_t* value,
                                                       void* user_data);

/* Once per enumerated value. */
typedef void (*platmod_float_receiver_t)(float value, void* user_data);
/* Calibration data and custom-command answers; valid during the call only. */
typedef void (*platmod_blob_receiver_t)(const void* data, size_t size, void* user_data);
/* Called with a list, in contrast to platmod_float_receiver_t, which is called per value. The
   image bytes sit behind a second pointer in the list's elements, so a lasting copy has to follow
   both. */
typedef void (*platmod_diagnostic_image_list_receiver_t)(
    const platmod_diagnostic_image_list_t* list, void* user_data);

typedef void (*platmod_stream_gaze_point_callback_t)(const platmod_stream_gaze_point_t* data,
                                                     void* user_data);
typedef platmod_stream_gaze_point_callback_t
    platmod_stream_remote_gaze_point_responsive_combined_callback_t;
typedef void (*platmod_stream_gaze_origin_callback_t)(const platmod_stream_gaze_origin_t* data,
                                                      void* user_data);
typedef void (*platmod_stream_eye_position_normalized_callback_t)(
    const platmod_stream_eye_position_normalized_t* data, void* user_data);
typedef void (*platmod_stream_wearable_entrance_pupil_position_callback_t)(
    const platmod_stream_wearable_entrance_pupil_position_t* data, void* user_data);
typedef void (*platmod_stream_advanced_gaze_callback_t)(const platmod_stream_advanced_gaze_t* data,
                                                        void* user_data);
typedef void (*platmod_stream_user_presence_callback_t)(const platmod_stream_user_presence_t* data,
                                                        void* user_data);
typedef void (*platmod_stream_head_pose_callback_t)(const platmod_stream_head_pose_t* data,
                                                    void* user_data);
typedef void (*platmod_stream_head_position_callback_t)(const platmod_stream_head_position_t* data,
                                                        void* user_data);
typedef void (*platmod_stream_head_rotation_callback_t)(const platmod_stream_head_rotation_t* data,
                                                        void* user_data);
typedef void (*platmod_stream_absolute_eye_openness_callback_t)(
    const platmod_stream_absolute_eye_openness_t* data, void* user_data);
typedef void (*platmod_stream_custom_callback_t)(const platmod_stream_custom_t* data,
                                                 void* user_data);
typedef void (*platmod_stream_image_collection_callback_t)(
    const platmod_stream_image_collection_t* data, void* user_data);
typedef void (*platmod_stream_diagnostics_image_callback_t)(
    const platmod_stream_diagnostics_image_t* data, void* user_data);
typedef void (*platmod_stream_proximity_data_collection_callback_t)(
    const platmod_stream_proximity_data_collection_t* data, void* user_data);
typedef void (*platmod_stream_wearable_foveated_gaze_callback_t)(
    const platmod_stream_wearable_foveated_gaze_t* data, void* user_data);
typedef void (*platmod_stream_multiple_faces_callback_t)(
    const platmod_stream_multiple_faces_t* data, void* user_data);
typedef void (*platmod_stream_wearable_limited_image_callback_t)(
    const platmod_stream_wearable_limited_image_t* data, void* user_data);
typedef void (*platmod_stream_primary_camera_image_callback_t)(
    const platmod_stream_primary_camera_image_t* data, void* user_data);
typedef void (*platmod_stream_secondary_camera_image_callback_t)(
    const platmod_stream_secondary_camera_image_t* data, void* user_data);
typedef void (*platmod_stream_wearable_diagnostics_image_callback_t)(
    const platmod_stream_wearable_diagnostics_image_t* data, void* user_data);
typedef void (*platmod_stream_wearable_image_callback_t)(
    const platmod_stream_wearable_image_t* data, void* user_data);
typedef void (*platmod_stream_device_log_callback_t)(const platmod_stream_device_log_group_t* data,
                                                     void* user_data);
typedef void (*platmod_compound_stream_wearable_callback_t)(
    const platmod_compound_stream_wearable_t* data, void* user_data);
typedef void (*platmod_compound_stream_wearable_consumer_callback_t)(
    const platmod_compound_stream_wearable_consumer_t* data, void* user_data);
typedef void (*platmod_compound_stream_wearable_advanced_callback_t)(
    const platmod_compound_stream_wearable_advanced_t* data, void* user_data);
typedef void (*platmod_compound_stream_user_position_guide_callback_t)(
    const platmod_compound_stream_user_position_guide_t* data, void* user_data);

/* ------------------------------------------------------ module functions */

/* 58, whatever the state of the module. */
KAVRI_EXPORT int platmod_get_api_version(void);
/* Writes the module's build text into 256 bytes. */
KAVRI_EXPORT platmod_error_t platmod_get_build_version(platmod_t* module, char* build_version);
/* On success the new module is written through the first argument. The storage named in params has
   to stay in place until platmod_destroy has returned, so it must not be a local buffer of a
   function that returns earlier. */
KAVRI_EXPORT platmod_error_t platmod_create(platmod_t** module,
                                            const platmod_create_params_t* params);
/* Reports the module's devices through the callback before it returns. */
KAVRI_EXPORT platmod_error_t platmod_start(platmod_t* module,
                                           platmod_device_list_changed_callback_t callback,
                                           void* user_data, platmod_logging_t logging);
/* Pairs with platmod_start and comes before platmod_destroy, so that teardown reverses set-up.
   Keep the logging context and the user_data of registered callbacks alive until this has
   returned. */
KAVRI_EXPORT platmod_error_t platmod_stop(platmod_t* module);
/* Afterwards the creator frees the storage. */
KAVRI_EXPORT platmod_error_t platmod_destroy(platmod_t* module);
/* Returns a handle and not an error code, so the usual comparison with PLATMOD_ERROR_NO_ERROR does
   not apply to it. */
KAVRI_EXPORT platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t* module);
/* True means valid here. Read as an error code the sense would be reversed, since success is 0 in
   platmod_error_t. */
KAVRI_EXPORT bool platmod_is_valid_device_handle(platmod_t* module, platmod_device_handle_t device);

/* ------------------------------------------------------------ properties */

KAVRI_EXPORT platmod_error_t platmod_property_device_paused_get(platmod_t* module,
                                                                platmod_device_handle_t device,
                                                                platmod_bool_t* value);
/* Pass PLATMOD_TRUE or PLATMOD_FALSE. Another nonzero number counts as false under the rule for
   platmod_bool_t, so convert a C truth value first. */
KAVRI_EXPORT platmod_error_t platmod_property_device_paused_set(platmod_t* module,
                                                                platmod_device_handle_t device,
                                                                platmod_bool_t value);
/* The callback runs with the current value before this call returns. Whatever user_data points to
   must be ready beforehand, and a lock held around the call must not be taken again in the
   callback. The other property subscriptions follow the same pattern. */
KAVRI_EXPORT platmod_error_t
platmod_property_device_paused_subscribe(platmod_t* module, platmod_device_handle_t device,
                                         platmod_bool_callback_t callback, void* user_data);
/* Takes no callback or user_data, so it ends the registration of this property on this device,
   whoever made it. A host with several listeners has to count them itself and call this for the
   last one. PLATMOD_ERROR_NOT_SUBSCRIBED is the code for there being none. */
KAVRI_EXPORT platmod_error_t
platmod_property_device_paused_unsubscribe(platmod_t* module, platmod_device_handle_t device);

/* char[PLATMOD_DEVICE_NAME_SIZE], terminated; a set takes at most 63 characters. */
KAVRI_EXPORT platmod_error_t platmod_property_device_name_get(platmod_t* module,
                                                              platmod_device_handle_t device,
                                                              char* name);
/* There is no subscription for the name, so a host that shows it should read it again after a
   change. */
KAVRI_EXPORT platmod_error_t platmod_property_device_name_set(platmod_t* module,
                                                              platmod_device_handle_t device,
                                                              const char* name);

KAVRI_EXPORT platmod_error_t platmod_property_display_area_get(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               platmod_display_area_t* value);
/* Takes the area as a whole. To move one corner, get the current area, change that corner and set
   the result, or the other two corners would be overwritten with whatever the record contains. */
KAVRI_EXPORT platmod_error_t platmod_property_display_area_set(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               const platmod_display_area_t* value);
/* The record is valid during the call, so copy the 36 bytes if they are kept. The immediate first
   call makes a separate get before the subscription unnecessary. */
KAVRI_EXPORT platmod_error_t
platmod_property_display_area_subscribe(platmod_t* module, platmod_device_handle_t device,
                                        platmod_display_area_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_display_area_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_lens_configuration_get(
    platmod_t* module, platmod_device_handle_t device, platmod_lens_configuration_t* value);
/* Both lenses are set together, so changing one means reading the current pair first. No
   subscription exists for this property; a host learns of a change by reading again. */
KAVRI_EXPORT platmod_error_t platmod_property_lens_configuration_set(
    platmod_t* module, platmod_device_handle_t device, const platmod_lens_configuration_t* value);

KAVRI_EXPORT platmod_error_t
platmod_property_lens_configuration_extended_get(platmod_t* module, platmod_device_handle_t device,
                                                 platmod_lens_configuration_extended_t* value);
/* The twelve values go as one record, apart from the plain lens configuration, and have a property
   number of their own. Support for one of the two properties does not imply the other. */
KAVRI_EXPORT platmod_error_t platmod_property_lens_configuration_extended_set(
    platmod_t* module, platmod_device_handle_t device,
    const platmod_lens_configuration_extended_t* value);

KAVRI_EXPORT platmod_error_t platmod_property_calibration_active_get(platmod_t* module,
                                                                     platmod_device_handle_t device,
                                                                     platmod_bool_t* value);
/* This state can be read and followed but has no set function; a calibration is begun and ended
   with the calibration start and stop commands. */
KAVRI_EXPORT platmod_error_t
platmod_property_calibration_active_subscribe(platmod_t* module, platmod_device_handle_t device,
                                              platmod_bool_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_calibration_active_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_calibration_id_get(platmod_t* module,
                                                                 platmod_device_handle_t device,
                                                                 uint32_t* value);
/* The id has get and subscribe functions but no set function. The callback's first call gives the
   value to compare later ones with, so a listener should not take that call as a change. */
KAVRI_EXPORT platmod_error_t
platmod_property_calibration_id_subscribe(platmod_t* module, platmod_device_handle_t device,
                                          platmod_uint32_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_calibration_id_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_remote_wake_active_get(platmod_t* module,
                                                                     platmod_device_handle_t device,
                                                                     platmod_bool_t* value);
/* Can be read and set but not followed, unlike the power-save property below. After setting it, a
   get shows what the device holds. */
KAVRI_EXPORT platmod_error_t platmod_property_remote_wake_active_set(platmod_t* module,
                                                                     platmod_device_handle_t device,
                                                                     platmod_bool_t value);

KAVRI_EXPORT platmod_error_t platmod_property_power_save_active_get(platmod_t* module,
                                                                    platmod_device_handle_t device,
                                                                    platmod_bool_t* value);
KAVRI_EXPORT platmod_error_t platmod_property_power_save_active_set(platmod_t* module,
                                                                    platmod_device_handle_t device,
                                                                    platmod_bool_t value);
/* Reports changes from the device as well as the starting value, so a host that also sets this
   property should let the callback, and not its own request, decide which state it shows. */
KAVRI_EXPORT platmod_error_t
platmod_property_power_save_active_subscribe(platmod_t* module, platmod_device_handle_t device,
                                             platmod_bool_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_power_save_active_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_exclusive_mode_get(platmod_t* module,
                                                                 platmod_device_handle_t device,
                                                                 platmod_bool_t* value);
/* Exclusive mode can be observed but not requested through these functions: there is a get and a
   subscribe pair and no set. */
KAVRI_EXPORT platmod_error_t
platmod_property_exclusive_mode_subscribe(platmod_t* module, platmod_device_handle_t device,
                                          platmod_bool_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_exclusive_mode_unsubscribe(platmod_t* module, platmod_device_handle_t device);

/* Hz; the subscription reports whole hertz. */
KAVRI_EXPORT platmod_error_t platmod_property_advanced_gaze_output_frequency_get(
    platmod_t* module, platmod_device_handle_t device, float* value);
/* The value is a float, so fractional rates can be requested. Take it from the enumerate function
   below, which lists the rates through its receiver, and do not compute one. */
KAVRI_EXPORT platmod_error_t platmod_property_advanced_gaze_output_frequency_set(
    platmod_t* module, platmod_device_handle_t device, float value);
/* The callback carries uint32_t while get and set use float. A rate such as 59.94 cannot arrive
   unchanged, so use the callback as a signal and call the get function afterwards, outside the
   callback, where the exact value matters. */
KAVRI_EXPORT platmod_error_t platmod_property_advanced_gaze_output_frequency_subscribe(
    platmod_t* module, platmod_device_handle_t device, platmod_uint32_callback_t callback,
    void* user_data);
KAVRI_EXPORT platmod_error_t platmod_property_advanced_gaze_output_frequency_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* The one property here with an enumerate function. The receiver is called per value with no total
   given beforehand, so collect into a growing list, or into a fixed one with a bound check,
   reached through user_data. */
KAVRI_EXPORT platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(
    platmod_t* module, platmod_device_handle_t device, platmod_float_receiver_t receiver,
    void* user_data);

/* The record is filled in the caller's memory and takes 3992 bytes where doubles are aligned to 8.
   It can be read but not set or subscribed. */
KAVRI_EXPORT platmod_error_t platmod_property_hardware_configuration_get(
    platmod_t* module, platmod_device_handle_t device, platmod_hardware_configuration_t* value);

KAVRI_EXPORT platmod_error_t platmod_property_track_box_get(platmod_t* module,
                                                            platmod_device_handle_t device,
                                                            platmod_track_box_t* value);
/* The box arrives with its corners in the device's order, so a listener needs the same index
   mapping as a caller of the get function. */
KAVRI_EXPORT platmod_error_t
platmod_property_track_box_subscribe(platmod_t* module, platmod_device_handle_t device,
                                     platmod_track_box_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_property_track_box_unsubscribe(platmod_t* module,
                                                                    platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_enabled_eye_get(platmod_t* module,
                                                              platmod_device_handle_t device,
                                                              platmod_enabled_eye_t* value);
/* Takes one of the three enumeration values. Both eyes is 2; do not build it by combining the left
   and right values. */
KAVRI_EXPORT platmod_error_t platmod_property_enabled_eye_set(platmod_t* module,
                                                              platmod_device_handle_t device,
                                                              platmod_enabled_eye_t value);
KAVRI_EXPORT platmod_error_t
platmod_property_enabled_eye_subscribe(platmod_t* module, platmod_device_handle_t device,
                                       platmod_enabled_eye_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_enabled_eye_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_face_id_status_get(platmod_t* module,
                                                                 platmod_device_handle_t device,
                                                                 platmod_face_id_status_t* value);
/* The callback has one argument more than the usual property callback, because the face-id
   parameters are reported together with the status. The get function above returns the status
   alone. */
KAVRI_EXPORT platmod_error_t platmod_property_face_id_status_subscribe(
    platmod_t* module, platmod_device_handle_t device, platmod_face_id_status_callback_t callback,
    void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_face_id_status_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_face_id_parameters_get(
    platmod_t* module, platmod_device_handle_t device, platmod_face_id_parameters_t* value);
KAVRI_EXPORT platmod_error_t platmod_property_face_id_parameters_set(
    platmod_t* module, platmod_device_handle_t device, const platmod_face_id_parameters_t* value);
/* Reports the parameters without the status. A listener registered for the status already gets
   both, so it needs this only to follow the parameters on their own. */
KAVRI_EXPORT platmod_error_t platmod_property_face_id_parameters_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_face_id_parameters_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_face_id_parameters_unsubscribe(platmod_t* module, platmod_device_handle_t device);

KAVRI_EXPORT platmod_error_t platmod_property_display_id_get(platmod_t* module,
                                                             platmod_device_handle_t device,
                                                             platmod_display_id_t* value);
/* The record is a fixed 256-byte text. Zero it or terminate the text before the call, so that no
   leftover bytes follow the id. */
KAVRI_EXPORT platmod_error_t platmod_property_display_id_set(platmod_t* module,
                                                             platmod_device_handle_t device,
                                                             const platmod_display_id_t* value);
KAVRI_EXPORT platmod_error_t
platmod_property_display_id_subscribe(platmod_t* module, platmod_device_handle_t device,
                                      platmod_display_id_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_display_id_unsubscribe(platmod_t* module, platmod_device_handle_t device);

/* The caller supplies the full 1156-byte record, and the count in it says how many of the 32
   places to read. There is no set or subscribe function. */
KAVRI_EXPORT platmod_error_t
platmod_property_calibration_stimulus_points_get(platmod_t* module, platmod_device_handle_t device,
                                                 platmod_calibration_stimulus_points_t* value);

/* Presence has no get function. Since a property subscription reports the current value at once,
   subscribing is the way to read it, even for a single look. */
KAVRI_EXPORT platmod_error_t
platmod_property_presence_subscribe(platmod_t* module, platmod_device_handle_t device,
                                    platmod_presence_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_property_presence_unsubscribe(platmod_t* module,
                                                                   platmod_device_handle_t device);

/* The text goes into PLATMOD_FAULTS_SIZE bytes at `text`; `size` is ignored. */
KAVRI_EXPORT platmod_error_t platmod_property_faults_get(platmod_t* module,
                                                         platmod_device_handle_t device, char* text,
                                                         size_t size);
/* Delivers the text inside a record of known size, so the listener has no buffer to supply, unlike
   a caller of the get function. */
KAVRI_EXPORT platmod_error_t platmod_property_faults_subscribe(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               platmod_faults_callback_t callback,
                                                               void* user_data);
KAVRI_EXPORT platmod_error_t platmod_property_faults_unsubscribe(platmod_t* module,
                                                                 platmod_device_handle_t device);

/* Use a buffer of PLATMOD_FAULTS_SIZE bytes: that is the capacity of platmod_warnings_t, so 512
   bytes hold the longest warnings text with its terminator. */
KAVRI_EXPORT platmod_error_t platmod_property_warnings_get(platmod_t* module,
                                                           platmod_device_handle_t device,
                                                           char* text, size_t size);
KAVRI_EXPORT platmod_error_t
platmod_property_warnings_subscribe(platmod_t* module, platmod_device_handle_t device,
                                    platmod_warnings_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_property_warnings_unsubscribe(platmod_t* module,
                                                                   platmod_device_handle_t device);

/* Like presence, this has a subscription but no get function. The value arrives in the record's
   status member, because the two properties share one type. */
KAVRI_EXPORT platmod_error_t platmod_property_ambient_light_level_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_ambient_light_level_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_property_ambient_light_level_unsubscribe(platmod_t* module, platmod_device_handle_t device);

/* --------------------------------------------------------------- streams */

KAVRI_EXPORT platmod_error_t
platmod_stream_head_pose_subscribe(platmod_t* module, platmod_device_handle_t device,
                                   platmod_stream_head_pose_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_head_pose_unsubscribe(platmod_t* module,
                                                                  platmod_device_handle_t device);
/* Unlike a property subscription, a stream has no current value to hand over inside this call;
   samples come from the module's processing step, on the thread that runs it. State shared with
   other threads therefore needs its own locking, and a slow callback delays that step. */
KAVRI_EXPORT platmod_error_t platmod_stream_low_freq_head_position_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_head_position_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_low_freq_head_position_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Position and rotation at low frequency are two streams with two registrations, although their
   records have one layout. Subscribing to one does not bring the other. */
KAVRI_EXPORT platmod_error_t platmod_stream_low_freq_head_rotation_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_head_rotation_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_low_freq_head_rotation_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Gives one combined point per sample, without separate eyes. Use the gaze origin or advanced gaze
   stream where per-eye data is needed. */
KAVRI_EXPORT platmod_error_t
platmod_stream_gaze_point_subscribe(platmod_t* module, platmod_device_handle_t device,
                                    platmod_stream_gaze_point_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_gaze_point_unsubscribe(platmod_t* module,
                                                                   platmod_device_handle_t device);
/* Registered separately from the gaze point above even though record and callback types are the
   same, so ending one leaves the other to its own unsubscribe function. */
KAVRI_EXPORT platmod_error_t platmod_stream_remote_gaze_point_responsive_combined_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_remote_gaze_point_responsive_combined_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_remote_gaze_point_responsive_combined_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Each sample holds both eyes with origin, position, gaze point and pupil data. The rate of the
   stream has a property of its own, the advanced gaze output frequency. */
KAVRI_EXPORT platmod_error_t platmod_stream_advanced_gaze_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_advanced_gaze_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_advanced_gaze_unsubscribe(platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_gaze_origin_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_gaze_origin_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_gaze_origin_unsubscribe(platmod_t* module,
                                                                    platmod_device_handle_t device);
/* The positions are normalized while the gaze origin stream has the same layout for its own
   coordinates. Keep the two callbacks apart or mark them through user_data. */
KAVRI_EXPORT platmod_error_t platmod_stream_eye_position_normalized_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_eye_position_normalized_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_eye_position_normalized_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* This stream and the presence property are different sources with different records: the status
   is int32_t with named values here and a bare uint32_t there. Do not exchange their callbacks. */
KAVRI_EXPORT platmod_error_t platmod_stream_user_presence_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_user_presence_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_user_presence_unsubscribe(platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_absolute_eye_openness_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_absolute_eye_openness_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_absolute_eye_openness_unsubscribe(platmod_t* module, platmod_device_handle_t device);
/* Log entries come in groups, so one call can bring several lines. Loop to count, and copy the
   texts before returning if they go to a queue. */
KAVRI_EXPORT platmod_error_t
platmod_stream_device_log_subscribe(platmod_t* module, platmod_device_handle_t device,
                                    platmod_stream_device_log_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_device_log_unsubscribe(platmod_t* module,
                                                                   platmod_device_handle_t device);
/* The image bytes behind data end with the callback. A consumer on another thread needs a copy of
   size bytes and of the record, with the copied record's pointer set to the new buffer. */
KAVRI_EXPORT platmod_error_t platmod_stream_diagnostics_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_diagnostics_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_diagnostics_image_unsubscribe(platmod_t* module, platmod_device_handle_t device);
/* Descriptors and entries lie inside the record while the image block is referenced. To hand a
   sample on, copy the block too, or the copied record would point into released memory. */
KAVRI_EXPORT platmod_error_t platmod_stream_image_collection_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_image_collection_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_image_collection_unsubscribe(platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_proximity_data_collection_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_proximity_data_collection_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_proximity_data_collection_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Delivers the faces seen in one sample as a list of up to 64. Match faces between samples by
   their id and not by their index. */
KAVRI_EXPORT platmod_error_t platmod_stream_multiple_faces_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_multiple_faces_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_multiple_faces_unsubscribe(platmod_t* module, platmod_device_handle_t device);
/* One sample carries two images, so the callback has two blocks to copy, each with its own size. */
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_limited_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_wearable_limited_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_limited_image_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* The record says how far tracking succeeded through tracking_state and not through a validity
   flag, so the callback needs a test of its own. */
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_foveated_gaze_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_wearable_foveated_gaze_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_foveated_gaze_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_entrance_pupil_position_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_wearable_entrance_pupil_position_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_entrance_pupil_position_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_primary_camera_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_primary_camera_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_primary_camera_image_unsubscribe(platmod_t* module, platmod_device_handle_t device);
/* Shares the record type with the primary camera stream but has its own registration. Stopping one
   camera stream goes through its matching unsubscribe function. */
KAVRI_EXPORT platmod_error_t platmod_stream_secondary_camera_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_secondary_camera_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_secondary_camera_image_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_diagnostics_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_wearable_diagnostics_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_diagnostics_image_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Separate from the wearable diagnostics image above in spite of the common record type; the
   subscribe function used is what tells the two kinds of image apart. */
KAVRI_EXPORT platmod_error_t platmod_stream_wearable_image_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_stream_wearable_image_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_stream_wearable_image_unsubscribe(platmod_t* module, platmod_device_handle_t device);

/* Here the registration is identified by custom_stream_id as well as by device, so a host chooses
   the stream by a number with no enumeration in this header. Keep the id, because unsubscribing
   needs it again. */
KAVRI_EXPORT platmod_error_t platmod_stream_custom_subscribe(
    platmod_t* module, platmod_device_handle_t device, uint32_t custom_stream_id,
    platmod_stream_custom_callback_t callback, void* user_data);
/* Takes the id given at subscription. Without it the module could not tell which custom stream to
   end, whereas for the other streams the function itself says so. */
KAVRI_EXPORT platmod_error_t platmod_stream_custom_unsubscribe(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               uint32_t custom_stream_id);

/* A compound subscription delivers data of several streams as one record. Look for its number in
   the compound stream list of the device record, not in the plain stream list, where 0 means the
   custom stream. */
KAVRI_EXPORT platmod_error_t platmod_compound_stream_wearable_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_compound_stream_wearable_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t
platmod_compound_stream_wearable_unsubscribe(platmod_t* module, platmod_device_handle_t device);
/* Carries a smaller selection than the wearable compound, with differently shaped eye parts. Its
   capability number is 1, separate from the advanced form at 2, so check for the one being
   subscribed. */
KAVRI_EXPORT platmod_error_t platmod_compound_stream_wearable_consumer_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_compound_stream_wearable_consumer_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_compound_stream_wearable_consumer_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_compound_stream_wearable_advanced_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_compound_stream_wearable_advanced_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_compound_stream_wearable_advanced_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);
/* Uses the gaze-origin layout, left eye first, with a validity for each eye. The x, y and z of an
   eye come together although the stream numbering splits the guide into two parts. */
KAVRI_EXPORT platmod_error_t platmod_compound_stream_user_position_guide_subscribe(
    platmod_t* module, platmod_device_handle_t device,
    platmod_compound_stream_user_position_guide_callback_t callback, void* user_data);
KAVRI_EXPORT platmod_error_t platmod_compound_stream_user_position_guide_unsubscribe(
    platmod_t* module, platmod_device_handle_t device);

/* -------------------------------------------------------------- commands */

KAVRI_EXPORT platmod_error_t platmod_command_calibration_retrieve(platmod_t* module,
                                                                  platmod_device_handle_t device,
                                                                  platmod_blob_receiver_t receiver,
                                                                  void* user_data);
/* Takes the bytes and size that platmod_command_calibration_retrieve delivers. That data ends with
   its receiver call, and a callback must not call back into the module, so copy it in the receiver
   and apply the copy afterwards. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_apply(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               const void* data, size_t size);
KAVRI_EXPORT platmod_error_t platmod_command_calibration_clear(platmod_t* module,
                                                               platmod_device_handle_t device);
/* Opens a calibration: start, collect data at several points, compute and apply, then stop. Calls
   out of this order have their own error codes, PLATMOD_ERROR_CALIBRATION_NOT_STARTED and
   PLATMOD_ERROR_CALIBRATION_IN_PROGRESS. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_start(platmod_t* module,
                                                               platmod_device_handle_t device);
/* Call this on the failure paths too, once start has succeeded, so that the device does not stay
   in calibration after a collect or compute step has failed. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_stop(platmod_t* module,
                                                              platmod_device_handle_t device);
KAVRI_EXPORT platmod_error_t platmod_command_calibration_collect_data_2d(
    platmod_t* module, platmod_device_handle_t device, float x, float y);
/* A point has no handle; its coordinates identify it. Pass the same x and y that were collected,
   kept from that call and not computed anew, since rounding could give a slightly different float. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_discard_data_2d(
    platmod_t* module, platmod_device_handle_t device, float x, float y);
/* The 3D form adds z and has its own command number. A point collected here is discarded with the
   3D function, again by its coordinates. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_collect_data_3d(
    platmod_t* module, platmod_device_handle_t device, float x, float y, float z);
KAVRI_EXPORT platmod_error_t platmod_command_calibration_discard_data_3d(
    platmod_t* module, platmod_device_handle_t device, float x, float y, float z);
KAVRI_EXPORT platmod_error_t
platmod_command_calibration_compute_and_apply(platmod_t* module, platmod_device_handle_t device);
/* requested_eyes is what the caller wants and collected_eyes what was obtained. A request for
   both, 2, can come back as 0, the left eye alone, so success does not mean that both eyes have
   data. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(
    platmod_t* module, platmod_device_handle_t device, platmod_enabled_eye_t requested_eyes,
    platmod_enabled_eye_t* collected_eyes, float x, float y);
/* Names the eyes to discard, so data of one eye can be dropped at a point while the other eye's
   stays. Unlike the collect function it reports no eye selection back. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(
    platmod_t* module, platmod_device_handle_t device, platmod_enabled_eye_t requested_eyes,
    float x, float y);
/* Look at the error code before calibrated_eyes: 0 is the left eye, so a zero-initialised variable
   reads like a result after a failed call. */
KAVRI_EXPORT platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(
    platmod_t* module, platmod_device_handle_t device, platmod_enabled_eye_t* calibrated_eyes);
/* The request goes in as data and size, and the answer comes through the receiver, since its
   length is not known beforehand. Copy the answer there into memory reached through user_data. */
KAVRI_EXPORT platmod_error_t platmod_command_custom_command(
    platmod_t* module, platmod_device_handle_t device, uint32_t custom_command_id, const void* data,
    size_t size, platmod_blob_receiver_t receiver, void* user_data);
/* The device clock at the exchange, in microseconds. */
KAVRI_EXPORT platmod_error_t platmod_command_timestamp_get(platmod_t* module,
                                                           platmod_device_handle_t device,
                                                           int64_t* device_time_us);
/* The list and the image bytes behind it last for the receiver call. A caller that wants to save
   the images has to write or copy them there, using size as the length. */
KAVRI_EXPORT platmod_error_t platmod_command_diagnostic_images_retrieve(
    platmod_t* module, platmod_device_handle_t device,
    platmod_diagnostic_image_list_receiver_t receiver, void* user_data);
/* Uses the receiver type that platmod_log_files_func_t also takes, so one receiver can handle both
   the files of this command and those listed by the host's logging structure. */
KAVRI_EXPORT platmod_error_t
platmod_command_log_files_retrieve(platmod_t* module, platmod_device_handle_t device,
                                   platmod_log_file_list_receiver_t receiver, void* user_data);
/* The value goes in through a pointer to const, so it is an input although the neighbouring enroll
   function also has an output pointer, status. */
KAVRI_EXPORT platmod_error_t platmod_command_face_id_enroll_clear(platmod_t* module,
                                                                  platmod_device_handle_t device,
                                                                  const uint32_t* value);
/* status: 0 to 3. */
KAVRI_EXPORT platmod_error_t platmod_command_face_id_enroll(platmod_t* module,
                                                            platmod_device_handle_t device,
                                                            const uint32_t* value,
                                                            uint32_t* status);
/* Two adjacent int32_t arguments: the compiler does not notice if they are swapped. */
KAVRI_EXPORT platmod_error_t platmod_command_force_frame_sequence(platmod_t* module,
                                                                  platmod_device_handle_t device,
                                                                  int32_t first, int32_t second);
/* The mode is a plain number with no named values in this header. */
KAVRI_EXPORT platmod_error_t platmod_command_set_algo_box_mode(platmod_t* module,
                                                               platmod_device_handle_t device,
                                                               int32_t mode);

KAVRI_EXTERN_C_END

#endif
