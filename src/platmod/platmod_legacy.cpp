// The legacy platform module, contract half: creation in caller storage, start
// with the one device report, stop and destroy, and the helpers both halves use.
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <new>

#include "platmod/platmod_internal.h"

namespace {

// Create builds the module in storage the caller owns. Start then makes the locks, connects the
// tracker, tries the services link and hands one report to the caller's callback before it
// returns. Stop undoes what start made and leaves the module ready for another start, and destroy
// runs stop before it ends the object. The report comes from a rule table: the conditions are
// evaluated once, then the rules are walked in order. State lives in platmod_t behind several
// locks, and a thread-local mark lets entry points refuse calls made from inside a callback. Error
// helpers log a code and hand the same code back, so callers can return it directly.
constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

// Indexed by the numeric tracker_error_t value, so the order of the names matters. A value past
// the end gets a formatted text in platmod_tracker_error_name.
const char* const kTrackerErrorNames[] = {
    "TRACKER_ERROR_NO_ERROR",         "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",    "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};

// Indexed by kavri_error_t; 2 names no result.
const char* const kKavriErrorNames[] = {
    "KAVRI_ERROR_NO_ERROR",
    "KAVRI_ERROR_INTERNAL",
    nullptr,
    "KAVRI_ERROR_NOT_SUPPORTED",
    "KAVRI_ERROR_NOT_AVAILABLE",
    "KAVRI_ERROR_CONNECTION_FAILED",
    "KAVRI_ERROR_TIMED_OUT",
    "KAVRI_ERROR_ALLOCATION_FAILED",
    "KAVRI_ERROR_INVALID_PARAMETER",
    "KAVRI_ERROR_CALIBRATION_ALREADY_STARTED",
    "KAVRI_ERROR_CALIBRATION_NOT_STARTED",
    "KAVRI_ERROR_ALREADY_SUBSCRIBED",
    "KAVRI_ERROR_NOT_SUBSCRIBED",
    "KAVRI_ERROR_OPERATION_FAILED",
    "KAVRI_ERROR_CONFLICTING_API_INSTANCES",
    "KAVRI_ERROR_CALIBRATION_BUSY",
    "KAVRI_ERROR_CALLBACK_IN_PROGRESS",
    "KAVRI_ERROR_TOO_MANY_SUBSCRIBERS",
    "KAVRI_ERROR_CONNECTION_FAILED_DRIVER",
    "KAVRI_ERROR_UNAUTHORIZED",
    "KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS",
};

// Searched from the top. TRACKER_ERROR_INTERNAL counts as a lost connection here, while
// from_start_error keeps it internal. A code without a row, such as TRACKER_ERROR_BAD_STATE, gets
// the default given to platmod_common_map.
constexpr platmod_result_row kCommonRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_INTERNAL},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
};

// The module whose callback is running on this thread, or null. Being thread-local, it does not
// make calls from other threads look like calls from the callback. The pointer is compared and
// never followed.
thread_local const platmod_t* t_callback_module = nullptr;

// ------------------------------------------------------------ start-up parts

void* tracker_alloc_adapter(void* context, size_t size) {
    // The context is the module that start puts into tracker_custom_alloc_t, so the tracker's
    // memory comes from the caller's allocator.
    return platmod_alloc(static_cast<platmod_t*>(context), size);
}

// Going through platmod_free keeps a null block away from the caller's free function.
void tracker_free_adapter(void* context, void* block) {
    platmod_free(static_cast<platmod_t*>(context), block);
}

// Tracker levels 1 to 4 pass unchanged, any other becomes the error level.
void tracker_log_adapter(logging_level level, void* user_data, const char*, const char* message,
                         logging_tag_list, const logging_metadata*) {
    // Needs nothing but module->api, which create fills in, so lines logged while tracker_create
    // is still running get through.
    auto* module = static_cast<platmod_t*>(user_data);
    // The cast relies on both enums using the same numbers from 1 to 4. Level 3 stays 3, while 0
    // or 5 becomes the error level.
    const kavri_log_level_t mapped =
        level >= 1 && level <= 4 ? static_cast<kavri_log_level_t>(level) : KAVRI_LOG_LEVEL_ERROR;
    internal_api_log(module->api, mapped, message != nullptr ? message : "");
}

// For a failed tracker_create and not for later calls, which have the result maps. Success has no
// case and would end as an internal error, so it must be called on failure only.
platmod_error_t from_start_error(tracker_error_t error) {
    switch (error) {
        case TRACKER_ERROR_INVALID_PARAMETER: return PLATMOD_ERROR_INVALID_PARAMETER;
        case TRACKER_ERROR_CONNECTION_FAILED:
        case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return PLATMOD_ERROR_CONNECTION_FAILED;
        default: return PLATMOD_ERROR_INTERNAL;
    }
}

// The result goes to the log and does not decide what start returns, because start carries on
// without the services.
platmod_error_t from_services_start_error(services_error_t error) {
    switch (error) {
        case SERVICES_ERROR_BUFFER_TOO_SMALL: return PLATMOD_ERROR_NOT_AVAILABLE;
        case SERVICES_ERROR_CONNECTION_FAILED:
        case SERVICES_ERROR_TIMED_OUT: return PLATMOD_ERROR_CONNECTION_FAILED;
        default: return PLATMOD_ERROR_INTERNAL;
    }
}

// The comparison is case-sensitive. A text shorter than the prefix does not match, since strncmp
// stops at its terminator, and an empty prefix matches any text.
bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Everything start made, in reverse; safe on a half-built or stopped module.
void release_everything(platmod_t* m) {
    // The exchange tests and clears the flag in one step, so a stop followed by destroy ends the
    // services once.
    if (m->services_up.exchange(false)) services_term(&m->services);
    // The tracker goes before the rings, slots and locks, because its receive functions were
    // registered with this module as their user data. A tracker exists only after platmod_prepare
    // succeeded, so clock_lock is there to take. Setting the pointer to null makes a second pass
    // skip this block.
    if (m->tracker != nullptr) {
        // A timestamp command on another thread finishes its exchange first.
        platmod_lock clock(m->clock_lock);
        tracker_destroy(m->tracker);
        m->tracker = nullptr;
    }
    // A null lock means platmod_prepare gave up before making it. The block ends the guard's
    // scope, so the lock is free again before it is destroyed below.
    if (m->data_lock != nullptr) {
        platmod_lock data(m->data_lock);
        platmod_empty_rings_locked(m);
        platmod_free_image_buffers_locked(m);
    }
    // The syncport flag is cleared together with the slots, because platmod_set_slot keeps it
    // equal to whether SLOT_SYNCPORT has a callback.
    if (m->callback_lock != nullptr) {
        platmod_lock callbacks(m->callback_lock);
        for (platmod_slot& slot : m->slots) slot = {};
        m->syncport_callback_set.store(false);
        // The pixels must be freed before delivery is reset, or the only pointer used to free them
        // here would be lost.
        platmod_free(m, m->delivery.pixels);
        m->delivery = {};
    }
    m->gaze_references.store(0);
    // The locks go after the blocks above that take them. The array holds the addresses of the
    // members, so each pointer can be set to null, which platmod_prepare needs on a restart to
    // notice a failed creation.
    sif_mutex** locks[] = {&m->data_lock, &m->callback_lock, &m->status_lock, &m->wait_lock, &m->clock_lock};
    for (sif_mutex** lock : locks) {
        if (*lock != nullptr) sif_mutex_destroy(*lock);
        *lock = nullptr;
    }
    // Comes last because the mutexes were created from this context.
    if (m->sif != nullptr) sif_context_destroy(m->sif);
    m->sif = nullptr;
}

// --------------------------------------------------------- device report

// What the capability lists depend on, gathered once per report.
enum condition_t {
    // Set to true without a test, so unconditional entries go through the same loop as the others.
    ALWAYS,
    // The conditions with the STATUS_ prefix hold when the cached status has been read and the
    // device reported that item in it.
    STATUS_FAULTS,
    STATUS_WARNINGS,
    STATUS_DEVICE_PAUSED,
    // Gates setting the name as well as getting it: if the name cannot be read, neither is listed.
    DEVICE_NAME_READABLE,
    STATUS_CALIBRATION_ACTIVE,
    STATUS_CALIBRATION_ID,
    STATUS_REMOTE_WAKE,
    STATUS_POWER_SAVE,
    STATUS_EXCLUSIVE_MODE,
    GENERATION_VR,
    ENABLED_EYE_CAPABILITY,
    DISPLAY_AREA_SETTABLE,
    // Depends on the services link rather than the tracker, so it is false when start could not
    // bring the services up.
    HEAD_POSE_SERVICE,
    GAZE_STREAM,
    EYE_OPENNESS_COLUMNS,
    PRESENCE_STREAM,
    IMAGE_COLLECTION_STREAM,
    DIAGNOSTICS_IMAGE_STREAM,
    // Never holds together with CALIBRATION_COMMANDS_2D, so the commands that appear under both
    // conditions are listed once. For generation QRMZED14 neither holds.
    CALIBRATION_COMMANDS_VR,
    CALIBRATION_COMMANDS_2D,
    PER_EYE_CALIBRATION,
    GENERATION_QRM01,
    // Sizes the holds array, so it has to stay last.
    CONDITION_COUNT,
};

// Names the report array a rule appends to. The switch in build_report has no default, so a new
// value here needs its own case there or its rules add nothing.
enum list_t { PROPERTY_GET, PROPERTY_SET, PROPERTY_SUBSCRIBE, PROPERTY_ENUMERATE, STREAMS, COMMANDS };

// One rule means: append value to list if condition holds. The value is a plain integer because
// properties, streams and commands share the table.
struct capability_rule_t {
    list_t list;
    int32_t value;
    condition_t condition;
};

// Every entry of every list, in the order it is appended.
constexpr capability_rule_t kCapabilityRules[] = {
    {PROPERTY_GET, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, ALWAYS},
    {PROPERTY_GET, PLATMOD_PROPERTY_FAULTS, STATUS_FAULTS},
    {PROPERTY_GET, PLATMOD_PROPERTY_WARNINGS, STATUS_WARNINGS},
    {PROPERTY_GET, PLATMOD_PROPERTY_DISPLAY_AREA, ALWAYS},
    {PROPERTY_GET, PLATMOD_PROPERTY_DEVICE_PAUSED, STATUS_DEVICE_PAUSED},
    {PROPERTY_GET, PLATMOD_PROPERTY_DEVICE_NAME, DEVICE_NAME_READABLE},
    {PROPERTY_GET, PLATMOD_PROPERTY_CALIBRATION_ACTIVE, STATUS_CALIBRATION_ACTIVE},
    {PROPERTY_GET, PLATMOD_PROPERTY_CALIBRATION_ID, STATUS_CALIBRATION_ID},
    {PROPERTY_GET, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, STATUS_REMOTE_WAKE},
    {PROPERTY_GET, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, STATUS_POWER_SAVE},
    {PROPERTY_GET, PLATMOD_PROPERTY_EXCLUSIVE_MODE, STATUS_EXCLUSIVE_MODE},
    {PROPERTY_GET, PLATMOD_PROPERTY_LENS_CONFIGURATION, GENERATION_VR},
    {PROPERTY_GET, PLATMOD_PROPERTY_ENABLED_EYE, ENABLED_EYE_CAPABILITY},

    {PROPERTY_SET, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, ALWAYS},
    {PROPERTY_SET, PLATMOD_PROPERTY_DISPLAY_AREA, DISPLAY_AREA_SETTABLE},
    {PROPERTY_SET, PLATMOD_PROPERTY_DEVICE_PAUSED, STATUS_DEVICE_PAUSED},
    {PROPERTY_SET, PLATMOD_PROPERTY_DEVICE_NAME, DEVICE_NAME_READABLE},
    {PROPERTY_SET, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, STATUS_REMOTE_WAKE},
    {PROPERTY_SET, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, STATUS_POWER_SAVE},
    {PROPERTY_SET, PLATMOD_PROPERTY_EXCLUSIVE_MODE, STATUS_EXCLUSIVE_MODE},
    {PROPERTY_SET, PLATMOD_PROPERTY_LENS_CONFIGURATION, GENERATION_VR},
    {PROPERTY_SET, PLATMOD_PROPERTY_ENABLED_EYE, ENABLED_EYE_CAPABILITY},

    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, ALWAYS},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_FAULTS, STATUS_FAULTS},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_WARNINGS, STATUS_WARNINGS},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_DISPLAY_AREA, ALWAYS},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_DEVICE_PAUSED, STATUS_DEVICE_PAUSED},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_CALIBRATION_ACTIVE, ALWAYS},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_CALIBRATION_ID, STATUS_CALIBRATION_ID},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, STATUS_POWER_SAVE},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_EXCLUSIVE_MODE, STATUS_EXCLUSIVE_MODE},
    {PROPERTY_SUBSCRIBE, PLATMOD_PROPERTY_ENABLED_EYE, ENABLED_EYE_CAPABILITY},

    {PROPERTY_ENUMERATE, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, ALWAYS},

    {STREAMS, PLATMOD_STREAM_CUSTOM, ALWAYS},
    {STREAMS, PLATMOD_STREAM_HEAD_POSE, HEAD_POSE_SERVICE},
    {STREAMS, PLATMOD_STREAM_GAZE_POINT, GAZE_STREAM},
    {STREAMS, PLATMOD_STREAM_GAZE_ORIGIN, GAZE_STREAM},
    {STREAMS, PLATMOD_STREAM_EYE_POSITION_NORMALIZED, GAZE_STREAM},
    {STREAMS, PLATMOD_STREAM_ADVANCED_GAZE, GAZE_STREAM},
    {STREAMS, PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS, EYE_OPENNESS_COLUMNS},
    {STREAMS, PLATMOD_STREAM_USER_PRESENCE, PRESENCE_STREAM},
    {STREAMS, PLATMOD_STREAM_IMAGE_COLLECTION, IMAGE_COLLECTION_STREAM},
    {STREAMS, PLATMOD_STREAM_DIAGNOSTICS_IMAGE, DIAGNOSTICS_IMAGE_STREAM},

    {COMMANDS, PLATMOD_COMMAND_CUSTOM_COMMAND, ALWAYS},
    {COMMANDS, PLATMOD_COMMAND_TIMESTAMP_GET, ALWAYS},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_RETRIEVE, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_APPLY, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_CLEAR, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_START, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_STOP, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY, CALIBRATION_COMMANDS_VR},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_RETRIEVE, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_APPLY, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_CLEAR, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_START, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_STOP, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY, CALIBRATION_COMMANDS_2D},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_PER_EYE_2D, PER_EYE_CALIBRATION},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_PER_EYE_2D, PER_EYE_CALIBRATION},
    {COMMANDS, PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, PER_EYE_CALIBRATION},
    {COMMANDS, PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE, GENERATION_QRM01},
    {COMMANDS, PLATMOD_COMMAND_SET_ALGO_BOX_MODE, GENERATION_QRM01},
};

// The wearable compound stream and its members.
constexpr int32_t kWearableMembers[] = {
    PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER, PLATMOD_STREAM_WEARABLE_PUPIL_POSITION,
    PLATMOD_STREAM_WEARABLE_EYE_OPENNESS, PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE,
    PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED};

// Carries the count through the user_data pointer of the column enumeration.
struct eye_openness_count_t {
    int matches;
};

// Counts column ids 41 to 44, both ends included. evaluate_conditions asks for exactly four
// matches, so a gaze stream with 41, 42 and 43 gives 3 and eye openness is not listed.
void count_eye_openness_column(const tracker_stream_type_column_t* column, void* user_data) {
    if (column->id >= 41 && column->id <= 44) ++static_cast<eye_openness_count_t*>(user_data)->matches;
}

// The serial prefix decides first, and the tracker is asked only when no prefix matches. QRM08 and
// QRM06 are never settable and QRM07 always is. A failed query counts as not settable.
bool display_area_settable(platmod_t* m, const char* serial) {
    if (starts_with(serial, "QRM08") || starts_with(serial, "QRM06")) return false;
    if (starts_with(serial, "QRM07")) return true;
    uint32_t writable = 0;
    return tracker_display_area_writable(m->tracker, &writable) == TRACKER_ERROR_NO_ERROR && writable != 0;
}

// Evaluates every condition; the tracker questions run with no lock held.
void evaluate_conditions(platmod_t* m, bool (&holds)[CONDITION_COUNT]) {
    char serial[PLATMOD_TEXT_SIZE];
    char generation[PLATMOD_TEXT_SIZE];
    platmod_cached_status status;
    platmod_cached_capabilities capabilities;
    {
        // Copies are taken so that the lock can be dropped before the tracker is questioned.
        // platmod_has_stream_type below takes the same lock itself.
        platmod_lock lock(m->status_lock);
        std::memcpy(serial, m->serial_number, sizeof serial);
        std::memcpy(generation, m->generation, sizeof generation);
        status = m->status;
        capabilities = m->capabilities;
    }
    // VR is matched as a prefix and covers a family of generations, while QRMZED14 and QRM01 must
    // match in full.
    const bool vr = starts_with(generation, "VR");
    const bool zed = std::strcmp(generation, "QRMZED14") == 0;
    const bool gaze = platmod_has_stream_type(m, TRACKER_STREAM_GAZE);
    const int32_t presence_source = m->presence_source.load();

    char name[TRACKER_NAME_SIZE];
    eye_openness_count_t openness = {0};
    // The call's result is not looked at: if no column is delivered, matches stays 0 and the
    // stream is left out.
    if (gaze) tracker_enumerate_stream_type_columns(m->tracker, TRACKER_STREAM_GAZE, count_eye_openness_column, &openness);

    holds[ALWAYS] = true;
    holds[STATUS_FAULTS] = status.read && status.faults_reported;
    holds[STATUS_WARNINGS] = status.read && status.warnings_reported;
    holds[STATUS_DEVICE_PAUSED] = status.read && status.device_paused_reported;
    // The name itself is thrown away; what counts is whether the device lets it be read.
    holds[DEVICE_NAME_READABLE] = tracker_get_device_name(m->tracker, &name) == TRACKER_ERROR_NO_ERROR;
    holds[STATUS_CALIBRATION_ACTIVE] = status.read && status.calibration_active_reported;
    holds[STATUS_CALIBRATION_ID] = status.read && status.calibration_id_reported;
    holds[STATUS_REMOTE_WAKE] = status.read && status.remote_wake_active_reported;
    holds[STATUS_POWER_SAVE] = status.read && status.power_save_active_reported;
    holds[STATUS_EXCLUSIVE_MODE] = status.read && status.exclusive_mode_reported;
    holds[GENERATION_VR] = vr;
    holds[ENABLED_EYE_CAPABILITY] = capabilities.read && capabilities.enabled_eye;
    holds[DISPLAY_AREA_SETTABLE] = display_area_settable(m, serial);
    // services_up is tested first, so the services object is not questioned after a failed
    // services_init.
    holds[HEAD_POSE_SERVICE] =
        m->services_up.load() && services_supports_feature(&m->services, SERVICES_FEATURE_HEADPOSE);
    holds[GAZE_STREAM] = gaze;
    holds[EYE_OPENNESS_COLUMNS] = gaze && openness.matches == 4;
    // platmod_prepare sets this flag to 1 on each start, and it is lowered here once all four
    // columns are found.
    if (holds[EYE_OPENNESS_COLUMNS]) m->eye_openness_missing.store(0);
    // The stream must exist on the source the module has chosen. With PLATMOD_SOURCE_GAZE the gaze
    // stream is enough, with PLATMOD_SOURCE_TRACKER the presence stream is required, and any other
    // source lists nothing.
    holds[PRESENCE_STREAM] = (gaze && presence_source == PLATMOD_SOURCE_GAZE) ||
                             (platmod_has_stream_type(m, TRACKER_STREAM_PRESENCE) &&
                              presence_source == PLATMOD_SOURCE_TRACKER);
    holds[IMAGE_COLLECTION_STREAM] = platmod_has_stream_type(m, TRACKER_STREAM_IMAGE_COLLECTION);
    holds[DIAGNOSTICS_IMAGE_STREAM] = platmod_has_stream_type(m, TRACKER_STREAM_DIAGNOSTICS_IMAGE);
    holds[CALIBRATION_COMMANDS_VR] = vr;
    // A generation starting with VR gets the 3D set, QRMZED14 gets neither set, and QRM01 gets the
    // 2D set plus its own two commands.
    holds[CALIBRATION_COMMANDS_2D] = !vr && !zed;
    // Comes from the cached capabilities and not from the generation, so the per-eye commands can
    // follow either calibration set or stand without one.
    holds[PER_EYE_CALIBRATION] = capabilities.read && capabilities.per_eye_calibration;
    holds[GENERATION_QRM01] = std::strcmp(generation, "QRM01") == 0;
}

// Entries keep the order of the calls. Once PLATMOD_CAPABILITY_LIST_SIZE entries are in, further
// values are dropped silently and the count stays at the limit.
void append(int32_t* list, int32_t* count, int32_t value) {
    if (*count < PLATMOD_CAPABILITY_LIST_SIZE) list[(*count)++] = value;
}

// Needs a connected tracker and the outcome of the services link, so start calls it after both.
// The memset matters to the rest: counts start at 0, and the validity flags stay 0 unless their
// part is filled in.
void build_report(platmod_t* m, platmod_device_list_changed_data_t* r) {
    std::memset(r, 0, sizeof *r);
    r->state = PLATMOD_DEVICE_ADDED;
    r->firmware_upgrading = 0;
    terminated_string_copy(r->device_id, m->device_id, sizeof r->device_id);
    r->capability_lists_valid = 1;

    bool holds[CONDITION_COUNT] = {};
    evaluate_conditions(m, holds);
    // Table order becomes list order, so moving a rule changes what the receiver sees.
    for (const capability_rule_t& rule : kCapabilityRules) {
        if (!holds[rule.condition]) continue;
        switch (rule.list) {
            case PROPERTY_GET: append(r->property_get, &r->property_get_count, rule.value); break;
            case PROPERTY_SET: append(r->property_set, &r->property_set_count, rule.value); break;
            case PROPERTY_SUBSCRIBE: append(r->property_subscribe, &r->property_subscribe_count, rule.value); break;
            case PROPERTY_ENUMERATE: append(r->property_enumerate, &r->property_enumerate_count, rule.value); break;
            case STREAMS: append(r->streams, &r->stream_count, rule.value); break;
            case COMMANDS: append(r->commands, &r->command_count, rule.value); break;
        }
    }
    // Kept out of the rule table because a compound entry carries its own member list. With the
    // counts cleared above, this is entry 0 and gets the five members of kWearableMembers.
    if (platmod_has_stream_type(m, TRACKER_STREAM_WEARABLE)) {
        platmod_compound_stream_description_t& wearable = r->compound_streams[r->compound_stream_count++];
        wearable.compound_stream = PLATMOD_COMPOUND_STREAM_WEARABLE;
        for (int32_t member : kWearableMembers) wearable.streams[wearable.stream_count++] = member;
    }

    r->device_info_valid = 1;
    {
        // The texts are read under the same lock evaluate_conditions used. It was released in
        // between so that the tracker could be questioned without it.
        platmod_lock lock(m->status_lock);
        platmod_device_info_t& info = r->device_info;
        terminated_string_copy(info.serial_number, m->serial_number, sizeof info.serial_number);
        terminated_string_copy(info.model, m->model, sizeof info.model);
        terminated_string_copy(info.generation, m->generation, sizeof info.generation);
        terminated_string_copy(info.firmware_version, m->firmware_version, sizeof info.firmware_version);
        terminated_string_copy(info.platform_type, m->platform_type, sizeof info.platform_type);
        terminated_string_copy(info.device_text1, m->device_text1, sizeof info.device_text1);
        terminated_string_copy(info.device_text2, m->device_text2, sizeof info.device_text2);
    }

    tracker_geometry_mounting_t mounting;
    // A failure here does not fail the report: geometry_mounting_valid stays 0 and the receiver
    // can tell that the bytes are not filled in.
    if (tracker_get_geometry_mounting(m->tracker, &mounting) == TRACKER_ERROR_NO_ERROR) {
        // The structure is copied as raw bytes, so a change in its size must stop the build
        // instead of copying too much or too little.
        static_assert(sizeof mounting == sizeof m->geometry_mounting);
        std::memcpy(m->geometry_mounting, &mounting, sizeof mounting);
        std::memcpy(r->geometry_mounting, m->geometry_mounting, sizeof r->geometry_mounting);
        r->geometry_mounting_valid = 1;
    }
}

}  // namespace

// ------------------------------------------------------------------ helpers

const char* platmod_tracker_error_name(tracker_error_t error, char (&buffer)[64]) {
    // The unsigned cast lets one comparison cover negative values too: -1 becomes 0xffffffff, lies
    // past the table and is formatted as undefined.
    const auto index = static_cast<uint32_t>(error);
    if (index < sizeof kTrackerErrorNames / sizeof kTrackerErrorNames[0]) return kTrackerErrorNames[index];
    // The returned pointer is then the caller's buffer, so it is valid no longer than that buffer.
    // The longest text has 37 characters and fits in 64.
    std::snprintf(buffer, sizeof buffer, "Undefined tracker error (0x%x).", index);
    return buffer;
}

// A null module is dropped without a line, because the log target comes from module->api.
void platmod_log_error_line(const platmod_t* module, const char* file, int line, const char* name,
                            uint32_t code, const char* function) {
    if (module == nullptr) return;
    internal_logf(module->api, KAVRI_LOG_LEVEL_ERROR, "%s(%i): error \"%s\" (%08x) in function \"%s\"", file,
                  line, name, code, function);
}

// Returns its argument so that a caller can log and return in one statement. The buffer has to
// live until the line is written, since the name may point into it.
platmod_error_t platmod_report(const platmod_t* module, const char* file, int line, platmod_error_t error,
                               const char* function) {
    char buffer[64];
    platmod_log_error_line(module, file, line, platmod_error_name(error, buffer), static_cast<uint32_t>(error),
                           function);
    return error;
}

// Logs the tracker's own code before any mapping. Start uses it ahead of the mapped error, so the
// log shows both the cause and the answer given.
tracker_error_t platmod_report_tracker(const platmod_t* module, const char* file, int line, tracker_error_t error,
                                       const char* function) {
    char buffer[64];
    platmod_log_error_line(module, file, line, platmod_tracker_error_name(error, buffer),
                           static_cast<uint32_t>(error), function);
    return error;
}

const platmod_result_map platmod_common_map = platmod_make_map(kCommonRows, PLATMOD_ERROR_INTERNAL);

// A map's own rows win over those of its fallback map, which is searched next by recursion. When
// there is a fallback, this map's own otherwise value is not used. A chain of maps must end in one
// without a fallback, or the recursion would not end.
int32_t platmod_map_result(const platmod_result_map& map, int32_t from) {
    for (size_t i = 0; i < map.count; ++i)
        if (map.rows[i].from == from) return map.rows[i].to;
    return map.fallback != nullptr ? platmod_map_result(*map.fallback, from) : map.otherwise;
}

// Logs the mapped error, not the tracker's code. Success returns without a log line.
platmod_error_t platmod_answer(const platmod_t* module, const platmod_result_map& map, tracker_error_t result,
                               const char* file, int line, const char* function) {
    const auto answer = static_cast<platmod_error_t>(platmod_map_result(map, result));
    if (answer != PLATMOD_ERROR_NO_ERROR) platmod_report(module, file, line, answer, function);
    return answer;
}

// Besides values past the table, the empty entry takes the formatted path: 2 gives "Undefined
// kavri error (0x2)."
const char* platmod_kavri_error_name(kavri_error_t error, char (&buffer)[64]) {
    const auto index = static_cast<uint32_t>(error);
    if (index < sizeof kKavriErrorNames / sizeof kKavriErrorNames[0] && kKavriErrorNames[index] != nullptr)
        return kKavriErrorNames[index];
    std::snprintf(buffer, sizeof buffer, "Undefined kavri error (0x%x).", index);
    return buffer;
}

// The file name is fixed to PLATMOD_FILE_RUNTIME, so callers pass just the line and function.
kavri_error_t platmod_report_kavri(const platmod_t* module, int line, kavri_error_t error, const char* function) {
    char buffer[64];
    platmod_log_error_line(module, PLATMOD_FILE_RUNTIME, line, platmod_kavri_error_name(error, buffer),
                           static_cast<uint32_t>(error), function);
    return error;
}

// Must be a local object on the thread that runs the callback, around the call itself. It
// remembers the earlier mark because callbacks of different modules can nest.
platmod_callback_scope::platmod_callback_scope(const platmod_t* module) : previous_(t_callback_module) {
    t_callback_module = module;
}

// Restoring the earlier mark rather than null keeps an outer callback protected: when a callback
// of module B ends inside one of module A, the mark is A again.
platmod_callback_scope::~platmod_callback_scope() { t_callback_module = previous_; }

// The null test is needed because the mark is null outside callbacks, and a null module would
// otherwise compare equal to it.
bool platmod_in_callback(const platmod_t* module) { return module != nullptr && t_callback_module == module; }

// The gate for calls that need a running module. A null module gets an invalid-parameter answer
// without a log line, as there is nothing to log through. A call from a callback or on a stopped
// module is logged and answered as an internal error.
platmod_error_t platmod_enter(const platmod_t* module, const char* file, int line, const char* function) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // A callback runs under the module's locks: calling in would deadlock.
    if (platmod_in_callback(module)) return platmod_report(module, file, line, PLATMOD_ERROR_INTERNAL, function);
    if (!module->started.load()) return platmod_report(module, file, line, PLATMOD_ERROR_INTERNAL, function);
    return PLATMOD_ERROR_NO_ERROR;
}

// Hands back what the caller's allocator returned without checking or clearing it, so users must
// handle null and set the contents themselves.
void* platmod_alloc(platmod_t* module, size_t size) {
    return module->alloc_func(module->alloc_user_data, size);
}

// Null is ignored, which lets clean-up code free members that were never filled.
void platmod_free(platmod_t* module, void* block) {
    if (block != nullptr) module->free_func(module->alloc_user_data, block);
}

// A null callback empties the slot. The function takes no lock itself, while release_everything
// clears the same slots under callback_lock.
void platmod_set_slot(platmod_t* module, platmod_slot_t slot, platmod_any_callback_t callback, void* user_data) {
    module->slots[slot] = {callback, user_data};
    if (slot == SLOT_SYNCPORT) module->syncport_callback_set.store(callback != nullptr);
}

// Takes status_lock for the search, so evaluate_conditions calls it after its own guard on that
// lock has ended.
bool platmod_has_stream_type(platmod_t* module, tracker_stream_id_t type) {
    platmod_lock lock(module->status_lock);
    for (int32_t i = 0; i < module->stream_type_count; ++i)
        if (module->stream_types[i].id == type) return true;
    return false;
}

// Each lock is tried only if the one before it was made, so the single test of clock_lock covers
// the whole chain. This relies on all pointers being null on entry, which create and
// release_everything ensure. After false, the caller runs release_everything to drop the part that
// was made.
bool platmod_prepare(platmod_t* m) {
    // The context is given memory inside the module, and PLATMOD_MUTEX_SLOTS has to leave room for
    // the five mutexes below.
    m->sif = sif_context_create(PLATMOD_MUTEX_SLOTS, 0, 0, m->sif_area, sizeof m->sif_area);
    if (m->sif != nullptr) m->data_lock = sif_mutex_create(m->sif);
    if (m->data_lock != nullptr) m->callback_lock = sif_mutex_create(m->sif);
    if (m->callback_lock != nullptr) m->status_lock = sif_mutex_create(m->sif);
    if (m->status_lock != nullptr) m->wait_lock = sif_mutex_create(m->sif);
    if (m->wait_lock != nullptr) m->clock_lock = sif_mutex_create(m->sif);
    if (m->clock_lock == nullptr) return false;
    // Set here and not just in create, so that a restart on the same module does not begin with
    // values from the last run.
    m->last_presence_delivered = PLATMOD_USER_PRESENCE_UNKNOWN;
    m->foveated_x = m->foveated_y = FLT_MAX;
    m->eye_openness_missing.store(1);
    m->view_matrix = platmod_identity_matrix();
    return true;
}

// ----------------------------------------------------------- module level

extern "C" {

int platmod_get_api_version(void) { return PLATMOD_API_VERSION; }

// The module is not used and may be null. The buffer must have room for PLATMOD_TEXT_SIZE bytes,
// and the text comes out as "Legacy KTP (4.19.0/3)".
platmod_error_t platmod_get_build_version(platmod_t*, char* build_version) {
    if (build_version == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::snprintf(build_version, PLATMOD_TEXT_SIZE, "Legacy KTP (%d.%d.%d/%d)", 4, 19, 0, 3);
    return PLATMOD_ERROR_NO_ERROR;
}

// Contacts no device and makes no locks; both wait for start. The module pointer handed back is
// the storage itself, so the storage must stay in place until destroy. The URL and id are copied,
// while api and the allocator are kept as given and must outlive the module.
platmod_error_t platmod_create(platmod_t** module, const platmod_create_params_t* params) {
    // Null tests come before the pointers are used. A text of PLATMOD_TEXT_SIZE - 1 characters
    // passes and one of PLATMOD_TEXT_SIZE is refused, which leaves room for the terminator in the
    // copies below.
    if (module == nullptr || params == nullptr || params->api == nullptr || params->alloc_func == nullptr ||
        params->free_func == nullptr || params->storage == nullptr || params->storage_size < PLATMOD_STORAGE_SIZE ||
        reinterpret_cast<uintptr_t>(params->storage) % alignof(platmod_t) != 0 || params->device_url == nullptr ||
        params->device_id == nullptr || strnlen(params->device_url, PLATMOD_TEXT_SIZE) >= PLATMOD_TEXT_SIZE ||
        strnlen(params->device_id, PLATMOD_TEXT_SIZE) >= PLATMOD_TEXT_SIZE)
        return PLATMOD_ERROR_INVALID_PARAMETER;
    // Must come before the constructor, or it would wipe what the constructor set.
    std::memset(params->storage, 0, PLATMOD_STORAGE_SIZE);
    platmod_t* m = new (params->storage) platmod_t();
    m->api = params->api;
    m->alloc_user_data = params->alloc_user_data;
    m->alloc_func = params->alloc_func;
    m->free_func = params->free_func;
    std::memcpy(m->url, params->device_url, std::strlen(params->device_url) + 1);
    std::memcpy(m->device_id, params->device_id, std::strlen(params->device_id) + 1);
    m->view_matrix = platmod_identity_matrix();
    *module = m;
    return PLATMOD_ERROR_NO_ERROR;
}

// The order of the steps matters: locks before the tracker, the tracker before the services, and
// the report after both. A failure in the first two undoes everything and returns an error, while
// a failure of the services does not.
platmod_error_t platmod_start(platmod_t* m, platmod_device_list_changed_callback_t callback, void* user_data,
                              platmod_logging_t logging) {
    if (m == nullptr || callback == nullptr || logging.log == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // A second start, or one from a callback, is refused before anything is touched, so the
    // running module is not disturbed.
    if (platmod_in_callback(m) || m->started.load()) return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);

    if (!platmod_prepare(m)) {
        release_everything(m);
        return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    }

    tracker_config_t c;
    // Clears the fields that are not set below, so none of them holds a stray value.
    std::memset(&c, 0, sizeof c);
    terminated_string_copy(c.url, m->url, sizeof c.url);
    // The receive functions reach the module through this pointer, so the tracker must be gone
    // before the module's storage is.
    c.user_data = m;
    c.on_gaze_data = receive_gaze_data_tracker;
    c.on_presence_data = receive_presence_data_tracker;
    c.on_image = receive_image_tracker;
    c.on_clean_ir = receive_clean_ir_tracker;
    c.on_wearable_data = receive_wearable_data_tracker;
    c.on_diagnostics_image = receive_diagnostics_image_tracker;
    c.on_digital_syncport_data = receive_digital_syncport_data_tracker;
    c.on_notification = receive_notification_tracker;
    c.on_image_collection = receive_image_collection_tracker;
    c.on_custom_data = receive_custom_data_tracker;
    const tracker_custom_alloc_t alloc = {m, tracker_alloc_adapter, tracker_free_adapter};
    const logging_setup tracker_logging = {tracker_log_adapter, nullptr, "legacy-tracker", m};
    // The hook stores the tracker before it reads the device; a failed connect
    // destroys that tracker again, so it is forgotten whatever the hook stored.
    tracker_t* tracker = nullptr;
    tracker_error_t created;
    {
        // Held for the whole creation, as release_everything holds it for destruction, so an
        // exchange under this lock cannot meet a tracker that is half made.
        platmod_lock clock(m->clock_lock);
        created = tracker_create(&tracker, &c, &alloc, tracker_logging, m->tracker_storage, sizeof m->tracker_storage,
                                 on_connected_init, m);
    }
    if (created != TRACKER_ERROR_NO_ERROR) {
        // Must come before release_everything, which would otherwise destroy the same tracker a
        // second time.
        m->tracker = nullptr;
        PLATMOD_FAIL_TRACKER(m, kFile, created);
        release_everything(m);
        // Logging still works after the release, because it needs only module->api, which the
        // release leaves alone.
        return PLATMOD_FAIL(m, kFile, from_start_error(created));
    }
    m->tracker = tracker;

    services_error_t linked = SERVICES_ERROR_INTERNAL;
    // Up to three attempts with a sleep of 50 ms after each failure, so services that never answer
    // add at least 150 ms to start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        linked = services_init(&m->services, m->api, m->url, receive_head_pose_data, nullptr);
        if (linked == SERVICES_ERROR_NO_ERROR) break;
        sif_msleep(50);
    }
    // Without services the module still starts. The flag then stays false, which leaves head pose
    // out of the report and makes release_everything skip services_term.
    m->services_up.store(linked == SERVICES_ERROR_NO_ERROR);
    if (linked != SERVICES_ERROR_NO_ERROR) PLATMOD_FAIL(m, kFile, from_services_start_error(linked));

    platmod_device_list_changed_data_t report;
    build_report(m, &report);
    // Raised before the callback, so that once the receiver knows of the device, calls from other
    // threads pass platmod_enter.
    m->started.store(true);
    {
        // While the scope lives, calls from the callback on this thread are refused, stop and
        // destroy included. The report is a local variable, so the receiver must copy what it
        // wants to keep. The 0 is the handle that platmod_is_valid_device_handle accepts.
        platmod_callback_scope scope(m);
        callback(m, 0, &report, user_data);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

// Accepted on a module that never started or is already stopped, where it finds nothing left to
// release. The object stays built, so start may be called again.
platmod_error_t platmod_stop(platmod_t* m) {
    if (m == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (platmod_in_callback(m)) return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    // Lowered before the release, so that new calls are turned away by platmod_enter before the
    // locks go.
    m->started.store(false);
    release_everything(m);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_destroy(platmod_t* m) {
    if (m == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (platmod_in_callback(m)) return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    // The result can be ignored, because the two cases in which stop refuses were ruled out just
    // above.
    platmod_stop(m);
    // The object was built by placement new, so its destructor is called by hand and the memory is
    // not freed. It still belongs to the caller, who may use it for another create.
    m->~platmod_t();
    std::memset(static_cast<void*>(m), 0, PLATMOD_STORAGE_SIZE);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t*) { return PLATMOD_INVALID_DEVICE_HANDLE; }

// There is one device per module and its handle is 0, the value start passes to the callback. The
// module is not looked at, so a stopped one gives the same answer.
bool platmod_is_valid_device_handle(platmod_t*, platmod_device_handle_t device) { return device == 0; }

}  // extern "C"
