/*
 * Turns protocol identifiers and codec results into readable names, and zeroes messages. The
 * public naming functions each hand a table and a 64-byte buffer of their own to one shared
 * template, which returns the table's literal when the value has a name and otherwise formats the
 * number in hex into the buffer. The tables are indexed directly by enumeration value, so their
 * order must follow prp_types.h entry for entry. A literal stays valid for the whole run, while an
 * "Undefined" text lasts only until the same thread asks the same function about another undefined
 * value.
 */
#include <cstdio>
#include <cstring>

#include "prp/prp_types.h"

namespace {

// Position is meaning here: entry i names value i. The last entry names the count value 12, so
// PRP_OPERATIONCOUNT yields its own name and 13 is the first undefined value.
const char* const operation_names[] = {
    "PRP_OPERATION_ENUM_INVALID_OPERATION",
    "PRP_OPERATION_ENUM_STREAM_PACKAGE",
    "PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION",
    "PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE",
    "PRP_OPERATION_ENUM_COMMAND_REQUEST",
    "PRP_OPERATION_ENUM_COMMAND_RESPONSE",
    "PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE",
    "PRP_OPERATIONCOUNT",
};

// A new stream's name goes just before the count entry, at the index equal to its number. A name
// put elsewhere shifts the later ones, with no compile error to show it.
const char* const stream_names[] = {
    "PRP_STREAM_ENUM_INVALID",
    "PRP_STREAM_ENUM_CUSTOM",
    "PRP_STREAM_ENUM_HEADPOSE",
    "PRP_STREAM_ENUM_GAZE_POINT",
    "PRP_STREAM_ENUM_GAZE_ORIGIN",
    "PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED",
    "PRP_STREAM_ENUM_ADVANCED_GAZE",
    "PRP_STREAM_ENUM_IMAGE_COLLECTION",
    "PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION",
    "PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION",
    "PRP_STREAM_ENUM_MULTIPLE_FACES",
    "PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER",
    "PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION",
    "PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS",
    "PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE",
    "PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED",
    "PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY",
    "PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z",
    "PRP_STREAM_ENUM_WEARABLE_FOVEATED",
    "PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS",
    "PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE",
    "PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE",
    "PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD",
    "PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF",
    "PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION",
    "PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION",
    "PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE",
    "PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT",
    "PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_IMAGE",
    "PRP_STREAM_ENUM_DEVICE_LOG",
    "PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS",
    "PRP_STREAMCOUNT",
};

const char* const compound_stream_names[] = {
    "PRP_COMPOUND_STREAM_ENUM_INVALID",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE",
    "PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED",
    "PRP_COMPOUNDSTREAMCOUNT",
};

const char* const property_names[] = {
    "PRP_PROPERTY_ENUM_INVALID",
    "PRP_PROPERTY_ENUM_DISPLAY_AREA",
    "PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE",
    "PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_PAUSED",
    "PRP_PROPERTY_ENUM_EXCLUSIVE_MODE",
    "PRP_PROPERTY_ENUM_CALIBRATION_ID",
    "PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_NAME",
    "PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY",
    "PRP_PROPERTY_ENUM_LENS_CONFIGURATION",
    "PRP_PROPERTY_ENUM_USER_PRESENCE",
    "PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION",
    "PRP_PROPERTY_ENUM_FACE_ID_STATE",
    "PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS",
    "PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE",
    "PRP_PROPERTY_ENUM_ENABLED_EYE",
    "PRP_PROPERTY_ENUM_FIELD_OF_USE",
    "PRP_PROPERTY_ENUM_DISPLAY_ID",
    "PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS",
    "PRP_PROPERTY_ENUM_PRESENCE",
    "PRP_PROPERTY_ENUM_FAULTS",
    "PRP_PROPERTY_ENUM_WARNINGS",
    "PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED",
    "PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL",
    "PRP_PROPERTYCOUNT",
};

// Index 17 is reserved and has no name.
const char* const error_enum_names[] = {
    "PRP_ERROR_ENUM_NO_ERROR",
    "PRP_ERROR_ENUM_INTERNAL",
    "PRP_ERROR_ENUM_NOT_SUPPORTED",
    "PRP_ERROR_ENUM_CONNECTION_FAILED",
    "PRP_ERROR_ENUM_ALREADY_SUBSCRIBED",
    "PRP_ERROR_ENUM_NOT_SUBSCRIBED",
    "PRP_ERROR_ENUM_UNKNOWN_OPERATION",
    "PRP_ERROR_ENUM_OPERATION_FAILED",
    "PRP_ERROR_ENUM_INVALID_PARAMETER",
    "PRP_ERROR_ENUM_VERSION_MISMATCH",
    "PRP_ERROR_ENUM_ALLOCATION_FAILED",
    "PRP_ERROR_ENUM_NOT_AVAILABLE",
    "PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL",
    "PRP_ERROR_ENUM_ALREADY_CREATED",
    "PRP_ERROR_ENUM_CALIBRATION_INPROGRESS",
    "PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED",
    "PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS",
    nullptr,
    "PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER",
    "PRP_ERROR_ENUM_UNAUTHORIZED",
};

// Codec results run from 0 to 5 without gaps and have no count entry, so 6 is already undefined.
const char* const error_names[] = {
    "PRP_ERROR_NO_ERROR",
    "PRP_ERROR_INTERNAL",
    "PRP_ERROR_NEED_MORE_DATA",
    "PRP_ERROR_INVALID_PARAMETER",
    "PRP_ERROR_INVALID_DATA",
    "PRP_ERROR_BUFFER_TOO_SMALL",
};

// Each naming function has a buffer of its own; per thread, so that concurrent
// callers cannot tear each other's text.
template <size_t N>
const char* name_or_undefined(const char* const (&names)[N], uint32_t value, char* buffer,
                              const char* format) {
    // N comes from the array's type, so the bound follows a table when it grows. The null test
    // catches reserved slots: error 17 is below N = 20 but has no text, and ends up as "Undefined
    // prp_enum error (0x11)."
    if (value < N && names[value] != nullptr) return names[value];
    // The 64 must match the callers' arrays, since a pointer parameter carries no size. The
    // longest text these formats give, with eight hex digits, is 38 characters, so none is cut.
    std::snprintf(buffer, 64, format, value);
    buffer[63] = '\0';
    return buffer;
}

}  // namespace

prp_error_t prp_init_message(prp_message_t* message) {
    if (message == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    // Zero bits give PRP_OPERATION_ENUM_INVALID_OPERATION, empty lists and blobs of size 0, so a
    // caller has only to fill in what its operation uses.
    std::memset(message, 0, sizeof *message);
    return PRP_ERROR_NO_ERROR;
}

const char* string_from_prp_operation_enum(prp_operation_enum_t value) {
    thread_local char buffer[64];
    return name_or_undefined(operation_names, value, buffer, "Undefined prp operation (0x%x).");
}

const char* string_from_prp_stream_enum(prp_stream_enum_t value) {
    thread_local char buffer[64];
    return name_or_undefined(stream_names, value, buffer, "Undefined prp stream (0x%x).");
}

const char* string_from_prp_compound_stream_enum(prp_compound_stream_enum_t value) {
    thread_local char buffer[64];
    // The fallback has the same wording as for plain streams: 6 gives "Undefined prp stream
    // (0x6).", so the text alone does not tell which enumeration was meant.
    return name_or_undefined(compound_stream_names, value, buffer, "Undefined prp stream (0x%x).");
}

const char* string_from_prp_property_enum(prp_property_enum_t value) {
    thread_local char buffer[64];
    return name_or_undefined(property_names, value, buffer, "Undefined prp property (0x%x).");
}

const char* string_from_prp_error_enum(prp_error_enum_t value) {
    thread_local char buffer[64];
    return name_or_undefined(error_enum_names, value, buffer, "Undefined prp_enum error (0x%x).");
}

const char* string_from_prp_error(prp_error_t value) {
    thread_local char buffer[64];
    // prp_error_t is signed, so the cast moves negative values past the end of the table: -1
    // becomes 0xffffffff and is reported as undefined instead of indexing backwards.
    return name_or_undefined(error_names, static_cast<uint32_t>(value), buffer,
                             "Undefined prp error (0x%x).");
}
