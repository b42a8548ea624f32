// Result names and texts, the error line, and every fixed code conversion of the
// streaming client, each one table.
#include <cstdio>
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// One row per code. A row with null pointers marks a number without a meaning, so readers must
// test the pointer as well as the index.
struct kavri_error_text_t {
    const char* name;
    const char* message;
};

// Indexed by kavri_error_t; 2 is not used.
constexpr kavri_error_text_t kavri_error_texts[] = {
    {"KAVRI_ERROR_NO_ERROR", "No error."},
    {"KAVRI_ERROR_INTERNAL", "Internal error. Not recoverable. Please contact support."},
    {nullptr, nullptr},
    {"KAVRI_ERROR_NOT_SUPPORTED", "Attempt to use a feature which is not supported."},
    {"KAVRI_ERROR_NOT_AVAILABLE", "No device is available."},
    {"KAVRI_ERROR_CONNECTION_FAILED", "Connection to the eye tracker was lost or could not be established."},
    {"KAVRI_ERROR_TIMED_OUT", "The wait timed out after the specified time period."},
    {"KAVRI_ERROR_ALLOCATION_FAILED", "Memory could not be allocated."},
    {"KAVRI_ERROR_INVALID_PARAMETER", "API usage error: Invalid parameter."},
    {"KAVRI_ERROR_CALIBRATION_ALREADY_STARTED", "API usage error: Calibration already started."},
    {"KAVRI_ERROR_CALIBRATION_NOT_STARTED", "API usage error: Calibration not started."},
    {"KAVRI_ERROR_ALREADY_SUBSCRIBED", "API usage error: Already subscribed."},
    {"KAVRI_ERROR_NOT_SUBSCRIBED", "API usage error: Not subscribed."},
    {"KAVRI_ERROR_OPERATION_FAILED", "Operation failed."},
    {"KAVRI_ERROR_CONFLICTING_API_INSTANCES", "API usage error: Conflicting API instances."},
    {"KAVRI_ERROR_CALIBRATION_BUSY", "Another client is currently calibrating the device."},
    {"KAVRI_ERROR_CALLBACK_IN_PROGRESS",
     "API usage error: An API function was called from within an API callback."},
    {"KAVRI_ERROR_TOO_MANY_SUBSCRIBERS", "Too many subscribers for requested stream."},
    {"KAVRI_ERROR_CONNECTION_FAILED_DRIVER", "A connection failure occurred in the platform runtime driver."},
    {"KAVRI_ERROR_UNAUTHORIZED", "Insufficient permissions when using a restricted feature."},
    {"KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS", "Tracker firmware upgrade is in progress."},
};
// Taken from the table, so a new row at the end extends the valid range by itself. A row put in
// the middle would shift the text of every code after it.
constexpr uint32_t kavri_error_count = sizeof kavri_error_texts / sizeof kavri_error_texts[0];

// Indexed by device_error_t, whose numbers differ from those of kavri_error_t: connection failed
// is 4 here and 5 in the table above. There are no gaps, so a range check is enough before
// reading.
constexpr const char* device_error_names[] = {
    "DEVICE_ERROR_NO_ERROR",
    "DEVICE_ERROR_INTERNAL",
    "DEVICE_ERROR_NOT_SUPPORTED",
    "DEVICE_ERROR_INVALID_PARAMETER",
    "DEVICE_ERROR_CONNECTION_FAILED",
    "DEVICE_ERROR_BUFFER_TOO_SMALL",
    "DEVICE_ERROR_ALLOCATION_FAILED",
    "DEVICE_ERROR_OPERATION_FAILED",
    "DEVICE_ERROR_CONNECTION_FAILED_DRIVER",
    "DEVICE_ERROR_TIMED_OUT",
    "DEVICE_ERROR_NOT_AVAILABLE",
    "DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS",
};
constexpr uint32_t device_error_count = sizeof device_error_names / sizeof device_error_names[0];

// Texts of unknown values: one buffer per thread and per kind, so that a line
// being formatted on one thread never reads another thread's text.
thread_local char undefined_kavri_error_name[64];
// Kept apart from the name buffer so that the name and the message of an unknown code can be used
// together. The longest text, with 0xffffffff, has 53 characters and fits.
thread_local char undefined_kavri_error_message[64];
thread_local char undefined_device_error_name[64];

// Indexed by prp_error_enum_t, 0 to 19.
constexpr kavri_error_t kavri_error_from_prp[] = {
    KAVRI_ERROR_NO_ERROR,                  // 0 NO_ERROR
    KAVRI_ERROR_INTERNAL,                  // 1 INTERNAL
    KAVRI_ERROR_NOT_SUPPORTED,             // 2 NOT_SUPPORTED
    KAVRI_ERROR_CONNECTION_FAILED,         // 3 CONNECTION_FAILED
    KAVRI_ERROR_ALREADY_SUBSCRIBED,        // 4 ALREADY_SUBSCRIBED
    KAVRI_ERROR_NOT_SUBSCRIBED,            // 5 NOT_SUBSCRIBED
    KAVRI_ERROR_INTERNAL,                  // 6 UNKNOWN_OPERATION
    KAVRI_ERROR_OPERATION_FAILED,          // 7 OPERATION_FAILED
    KAVRI_ERROR_INVALID_PARAMETER,         // 8 INVALID_PARAMETER
    KAVRI_ERROR_INTERNAL,                  // 9 VERSION_MISMATCH
    KAVRI_ERROR_ALLOCATION_FAILED,         // 10 ALLOCATION_FAILED
    KAVRI_ERROR_NOT_AVAILABLE,             // 11 NOT_AVAILABLE
    KAVRI_ERROR_INTERNAL,                  // 12 UNKNOWN_DEVICE_URL
    KAVRI_ERROR_INTERNAL,                  // 13 ALREADY_CREATED
    KAVRI_ERROR_CALIBRATION_BUSY,          // 14 CALIBRATION_INPROGRESS
    KAVRI_ERROR_CALIBRATION_NOT_STARTED,   // 15 CALIBRATION_NOT_STARTED
    KAVRI_ERROR_TOO_MANY_SUBSCRIBERS,      // 16 TOO_MANY_SUBSCRIBERS
    KAVRI_ERROR_INTERNAL,                  // 17 (none)
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER,  // 18 CONNECTION_FAILED_DRIVER
    KAVRI_ERROR_UNAUTHORIZED,              // 19 UNAUTHORIZED
};

// Indexed by prp_error_enum_t: what a failed clock exchange reports.
constexpr device_error_t device_error_from_timesync[] = {
    DEVICE_ERROR_NO_ERROR,                  // 0
    DEVICE_ERROR_INTERNAL,                  // 1 INTERNAL
    DEVICE_ERROR_NOT_SUPPORTED,             // 2 NOT_SUPPORTED
    DEVICE_ERROR_CONNECTION_FAILED,         // 3 CONNECTION_FAILED
    DEVICE_ERROR_INTERNAL,                  // 4
    DEVICE_ERROR_INTERNAL,                  // 5
    DEVICE_ERROR_INTERNAL,                  // 6
    DEVICE_ERROR_OPERATION_FAILED,          // 7 OPERATION_FAILED
    DEVICE_ERROR_INVALID_PARAMETER,         // 8 INVALID_PARAMETER
    DEVICE_ERROR_INTERNAL,                  // 9
    DEVICE_ERROR_ALLOCATION_FAILED,         // 10 ALLOCATION_FAILED
    DEVICE_ERROR_NOT_AVAILABLE,             // 11 NOT_AVAILABLE
    DEVICE_ERROR_INTERNAL,                  // 12
    DEVICE_ERROR_INTERNAL,                  // 13
    DEVICE_ERROR_INTERNAL,                  // 14
    DEVICE_ERROR_INTERNAL,                  // 15
    DEVICE_ERROR_INTERNAL,                  // 16
    DEVICE_ERROR_INTERNAL,                  // 17
    DEVICE_ERROR_CONNECTION_FAILED_DRIVER,  // 18 CONNECTION_FAILED_DRIVER
};

// Indexed by device_error_t: the exported create call's answer.
constexpr kavri_error_t kavri_error_from_create[] = {
    KAVRI_ERROR_NO_ERROR,                      // NO_ERROR
    KAVRI_ERROR_INTERNAL,                      // INTERNAL
    KAVRI_ERROR_INTERNAL,                      // NOT_SUPPORTED
    KAVRI_ERROR_INVALID_PARAMETER,             // INVALID_PARAMETER
    KAVRI_ERROR_CONNECTION_FAILED,             // CONNECTION_FAILED
    KAVRI_ERROR_INTERNAL,                      // BUFFER_TOO_SMALL
    KAVRI_ERROR_ALLOCATION_FAILED,             // ALLOCATION_FAILED
    KAVRI_ERROR_INTERNAL,                      // OPERATION_FAILED
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER,      // CONNECTION_FAILED_DRIVER
    KAVRI_ERROR_INTERNAL,                      // TIMED_OUT
    KAVRI_ERROR_NOT_AVAILABLE,                 // NOT_AVAILABLE
    KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS,  // FIRMWARE_UPGRADE_IN_PROGRESS
};

// Indexed by device_error_t: processing.
constexpr kavri_error_t kavri_error_from_process[] = {
    KAVRI_ERROR_NO_ERROR,                      // NO_ERROR
    KAVRI_ERROR_INTERNAL,                      // INTERNAL
    KAVRI_ERROR_INTERNAL,                      // NOT_SUPPORTED
    KAVRI_ERROR_INTERNAL,                      // INVALID_PARAMETER
    KAVRI_ERROR_CONNECTION_FAILED,             // CONNECTION_FAILED
    KAVRI_ERROR_INTERNAL,                      // BUFFER_TOO_SMALL
    KAVRI_ERROR_ALLOCATION_FAILED,             // ALLOCATION_FAILED
    KAVRI_ERROR_INTERNAL,                      // OPERATION_FAILED
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER,      // CONNECTION_FAILED_DRIVER
    KAVRI_ERROR_INTERNAL,                      // TIMED_OUT
    KAVRI_ERROR_INTERNAL,                      // NOT_AVAILABLE
    KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS,  // FIRMWARE_UPGRADE_IN_PROGRESS
};

// Indexed by device_error_t: a clock exchange asked for by the caller.
constexpr kavri_error_t kavri_error_from_timesync[] = {
    KAVRI_ERROR_NO_ERROR,                      // NO_ERROR
    KAVRI_ERROR_INTERNAL,                      // INTERNAL
    KAVRI_ERROR_NOT_SUPPORTED,                 // NOT_SUPPORTED
    KAVRI_ERROR_INTERNAL,                      // INVALID_PARAMETER
    KAVRI_ERROR_CONNECTION_FAILED,             // CONNECTION_FAILED
    KAVRI_ERROR_INTERNAL,                      // BUFFER_TOO_SMALL
    KAVRI_ERROR_INTERNAL,                      // ALLOCATION_FAILED
    KAVRI_ERROR_INTERNAL,                      // OPERATION_FAILED
    KAVRI_ERROR_CONNECTION_FAILED_DRIVER,      // CONNECTION_FAILED_DRIVER
    KAVRI_ERROR_INTERNAL,                      // TIMED_OUT
    KAVRI_ERROR_INTERNAL,                      // NOT_AVAILABLE
    KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS,  // FIRMWARE_UPGRADE_IN_PROGRESS
};

// Shared reader of the conversion tables. N is deduced from the array, so the bound follows the
// table when entries are added at its end. Callers cast signed values to uint32_t first, which
// makes -1 become 4294967295 and lets the single upper bound reject negative input as well.
template <typename T, size_t N>
T look_up(const T (&table)[N], uint32_t index, T otherwise) {
    return index < N ? table[index] : otherwise;
}

}  // namespace

// The result is either a constant or this thread's buffer, and the caller must not free it. Code 8
// gives "KAVRI_ERROR_INVALID_PARAMETER". Code 2 lies inside the table but has no name, so it gives
// "Undefined kavri error (0x2)." just as a number past the end would. A second unknown code on the
// same thread replaces the first text.
const char* string_from_kavri_error(kavri_error_t error) {
    const uint32_t value = uint32_t(error);
    if (value < kavri_error_count && kavri_error_texts[value].name != nullptr)
        return kavri_error_texts[value].name;
    std::snprintf(undefined_kavri_error_name, sizeof undefined_kavri_error_name, "Undefined kavri error (0x%x).",
                  value);
    return undefined_kavri_error_name;
}

// Follows the same ownership as string_from_kavri_error but writes to its own buffer, so one log
// line may hold an unknown code of each kind. The first number past the table is 12 and reads
// "Undefined device error (0xc).".
const char* string_from_device_error(device_error_t error) {
    const uint32_t value = uint32_t(error);
    if (value < device_error_count) return device_error_names[value];
    std::snprintf(undefined_device_error_name, sizeof undefined_device_error_name, "Undefined device error (0x%x).",
                  value);
    return undefined_device_error_name;
}

void log_error_line(kavri_api_t* api, kavri_log_level_t level, const char* file, int line, const char* name,
                    uint32_t code, const char* function) {
    internal_logf(api, level, "%s(%i): error \"%s\" (%08x) in function \"%s\"", file, line, name, code, function);
}

// Returns its argument unchanged, which lets a function log and return in one expression. Success
// writes nothing. A null API also writes nothing, but the error still reaches the caller, so the
// result must not be taken as proof that a line was logged.
kavri_error_t kavri_logged_result(kavri_api_t* api, kavri_error_t result, const char* file, int line,
                                  const char* function) {
    if (result != KAVRI_ERROR_NO_ERROR && api != nullptr)
        log_error_line(api, KAVRI_LOG_LEVEL_ERROR, file, line, string_from_kavri_error(result), uint32_t(result),
                       function);
    return result;
}

// Keeps the errors that have a counterpart and folds the others into INTERNAL. For example, 14
// becomes KAVRI_ERROR_CALIBRATION_BUSY, while 6, an unknown operation, becomes
// KAVRI_ERROR_INTERNAL. A value of 20 or more lies past the table and gives the same answer, so a
// newer code is never mistaken for success.
kavri_error_t kavri_error_from_prp_error_enum(prp_error_enum_t error) {
    return look_up(kavri_error_from_prp, uint32_t(error), KAVRI_ERROR_INTERNAL);
}

// Narrows a result to a smaller set of codes. Whatever it returns is itself in the list that
// passes through unchanged, so applying it twice gives the same answer as applying it once. Keep
// that true when adding a case: a replacement code should also appear in the first group.
kavri_error_t kavri_property_map_error(kavri_error_t error) {
    switch (error) {
        case KAVRI_ERROR_NO_ERROR:
        case KAVRI_ERROR_INTERNAL:
        case KAVRI_ERROR_NOT_SUPPORTED:
        case KAVRI_ERROR_CONNECTION_FAILED:
        case KAVRI_ERROR_INVALID_PARAMETER:
        case KAVRI_ERROR_OPERATION_FAILED:
        case KAVRI_ERROR_CALIBRATION_BUSY:
        case KAVRI_ERROR_CALLBACK_IN_PROGRESS:
        case KAVRI_ERROR_UNAUTHORIZED:
            return error;
        // A missing device is reported as a failed operation, so callers of this mapping cannot
        // tell the two apart.
        case KAVRI_ERROR_NOT_AVAILABLE:
            return KAVRI_ERROR_OPERATION_FAILED;
        // The distinction between a driver failure and any other lost connection is dropped here,
        // although kavri_error_from_prp_error_enum keeps it.
        case KAVRI_ERROR_CONNECTION_FAILED_DRIVER:
            return KAVRI_ERROR_CONNECTION_FAILED;
        // Catches the remaining codes, such as a timeout, a failed allocation or too many
        // subscribers, and also numbers that are not in the enum.
        default:
            return KAVRI_ERROR_INTERNAL;
    }
}

// Works on a table that ends at 18, one entry shorter than kavri_error_from_prp. Code 19,
// UNAUTHORIZED, therefore gets DEVICE_ERROR_INTERNAL from the fallback and not from a row. If
// kavri_error_from_timesync_result is applied to the answer, more detail goes: 10 becomes
// DEVICE_ERROR_ALLOCATION_FAILED and then KAVRI_ERROR_INTERNAL.
device_error_t device_error_from_prp_timesync_error(prp_error_enum_t error) {
    return look_up(device_error_from_timesync, uint32_t(error), DEVICE_ERROR_INTERNAL);
}

// Passes on an invalid parameter (3) and an unavailable device (10), which a caller of create can
// act on. Unsupported, buffer, operation and timeout errors become KAVRI_ERROR_INTERNAL.
kavri_error_t kavri_error_from_create_result(device_error_t error) {
    return look_up(kavri_error_from_create, uint32_t(error), KAVRI_ERROR_INTERNAL);
}

// Differs from the create mapping in two rows: invalid parameter and not available turn into
// KAVRI_ERROR_INTERNAL. Lost connections, failed allocations, driver failures and a firmware
// upgrade keep their meaning.
kavri_error_t kavri_error_from_process_result(device_error_t error) {
    return look_up(kavri_error_from_process, uint32_t(error), KAVRI_ERROR_INTERNAL);
}

// Compared with processing, this one keeps "not supported" (2) but turns a failed allocation (6)
// into KAVRI_ERROR_INTERNAL. The three mappings take the same input type, so the compiler does not
// notice when the wrong one is called.
kavri_error_t kavri_error_from_timesync_result(device_error_t error) {
    return look_up(kavri_error_from_timesync, uint32_t(error), KAVRI_ERROR_INTERNAL);
}

// The values 1 and 2 have the same number on both sides and pass through. Everything else,
// negative numbers included, becomes 0, so the cast never sees a negative value.
uint32_t prp_field_of_use_from_kavri_field_of_use(int32_t field_of_use) {
    return field_of_use == 1 || field_of_use == 2 ? uint32_t(field_of_use) : 0;
}

namespace {

// Indexed by kavri_stream_t.
constexpr prp_stream_enum_t prp_stream_from_stream[] = {
    PRP_STREAM_ENUM_GAZE_POINT,               // 0 gaze point
    PRP_STREAM_ENUM_GAZE_ORIGIN,              // 1 gaze origin
    PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,  // 2 eye position normalized
    PRP_STREAM_ENUM_INVALID,                  // 3 user presence: a property
    PRP_STREAM_ENUM_HEADPOSE,                 // 4 head pose
    PRP_STREAM_ENUM_ADVANCED_GAZE,            // 5 gaze data
    PRP_STREAM_ENUM_INVALID,                  // 6 digital sync port: legacy only
    PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE,        // 7 diagnostics image
    PRP_STREAM_ENUM_INVALID,                  // 8 user position guide: compound
    PRP_STREAM_ENUM_INVALID,                  // 9 wearable consumer: compound
    PRP_STREAM_ENUM_INVALID,                  // 10 wearable advanced: compound
    PRP_STREAM_ENUM_WEARABLE_FOVEATED,        // 11 wearable foveated gaze
    PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT,    // 12 responsive gaze point
};

// Indexed by kavri_internal_stream_t.
constexpr prp_stream_enum_t prp_stream_from_internal_stream[] = {
    PRP_STREAM_ENUM_INVALID,                           // 0 eye images: legacy only
    PRP_STREAM_ENUM_INVALID,                           // 1 clean IR images: legacy only
    PRP_STREAM_ENUM_CUSTOM,                            // 2
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION,       // 3
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,       // 4
    PRP_STREAM_ENUM_MULTIPLE_FACES,                    // 5
    PRP_STREAM_ENUM_IMAGE_COLLECTION,                  // 6
    PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE,            // 7
    PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,            // 8
    PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION,         // 9
    PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION,  // 10
    PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE,              // 11
    PRP_STREAM_ENUM_INVALID,                           // 12
    PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE,        // 13
    PRP_STREAM_ENUM_WEARABLE_IMAGE,                    // 14
    PRP_STREAM_ENUM_DEVICE_LOG,                        // 15
    PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS,             // 16
};

// Indexed by kavri_state_t.
constexpr prp_property_enum_t prp_property_from_state[] = {
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE,   // 0
    PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE,  // 1
    PRP_PROPERTY_ENUM_DEVICE_PAUSED,       // 2
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE,      // 3
    PRP_PROPERTY_ENUM_INVALID,             // 4 faults: a text
    PRP_PROPERTY_ENUM_INVALID,             // 5 warnings: a text
    PRP_PROPERTY_ENUM_CALIBRATION_ID,      // 6
    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE,  // 7
};

}  // namespace

// PRP_STREAM_ENUM_INVALID has two meanings here: the number is outside 0 to 12, or the stream
// exists but is not a plain PRP stream. User presence (3) is such a case. A caller has to check
// for it before using the result, and can ask prp_compound_stream_enum_from_stream about 8, 9 and
// 10.
prp_stream_enum_t prp_stream_enum_from_stream(int32_t stream) {
    return look_up(prp_stream_from_stream, uint32_t(stream), PRP_STREAM_ENUM_INVALID);
}

// Complements prp_stream_enum_from_stream: the three streams named here are marked as compound in
// that function's table and are INVALID there, so a stream has a valid answer from at most one of
// the two. A new compound stream needs a case here and an INVALID row in the table.
prp_compound_stream_enum_t prp_compound_stream_enum_from_stream(int32_t stream) {
    switch (stream) {
        case KAVRI_STREAM_USER_POSITION_GUIDE:
            return PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
        case KAVRI_STREAM_WEARABLE_CONSUMER:
            return PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER;
        case KAVRI_STREAM_WEARABLE_ADVANCED:
            return PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED;
        default:
            return PRP_COMPOUND_STREAM_ENUM_INVALID;
    }
}

// Internal streams have a numbering of their own. The number 5 means multiple faces here but gaze
// data in prp_stream_enum_from_stream, and both functions take a plain int32_t, so the caller must
// know which enum its value comes from. INVALID again covers both unknown numbers and streams
// without a PRP counterpart, such as 0 and 1.
prp_stream_enum_t prp_stream_enum_from_internal_stream(int32_t stream) {
    return look_up(prp_stream_from_internal_stream, uint32_t(stream), PRP_STREAM_ENUM_INVALID);
}

// Covers states 0 to 7. Faults (4) and warnings (5) are texts and have no property in this table,
// so they answer INVALID like an unknown state does, and a caller has to handle them before
// relying on this result.
prp_property_enum_t prp_property_from_kavri_state(int32_t state) {
    return look_up(prp_property_from_state, uint32_t(state), PRP_PROPERTY_ENUM_INVALID);
}

// The returned text belongs to the library. Known codes give a constant that stays valid, whereas
// an unknown one gives this thread's buffer, which the next unknown code on the thread overwrites.
// Any number is accepted, and the result is never null.
extern "C" KAVRI_EXPORT const char* kavri_error_message(kavri_error_t error) {
    const uint32_t value = uint32_t(error);
    // The null test is needed for code 2, which is within range but has no message. It falls
    // through and reads "Undefined error (0x2). Please contact support."
    if (value < kavri_error_count && kavri_error_texts[value].message != nullptr)
        return kavri_error_texts[value].message;
    std::snprintf(undefined_kavri_error_message, sizeof undefined_kavri_error_message,
                  "Undefined error (0x%x). Please contact support.", value);
    return undefined_kavri_error_message;
}
