// The exported core of the streaming client: contexts, devices, the pump, the
// clock, device information, state and support queries.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri";
// In microseconds, so a wait on idle devices ends after 100 ms and the caller's pump loop regains
// control.
constexpr int64_t wait_timeout_us = 100'000;

// Logs an error and returns it unchanged. KAVRI_ERROR_NO_ERROR passes through without a line, so
// callers can wrap a final result without testing it first.
kavri_error_t failed(kavri_api_t* api, kavri_error_t error, const char* function, int line,
                     kavri_log_level_t level = KAVRI_LOG_LEVEL_ERROR) {
    if (error != KAVRI_ERROR_NO_ERROR)
        log_error_line(api, level, source_file, line, string_from_kavri_error(error), uint32_t(error), function);
    return error;
}

// A macro so that __func__ and __LINE__ name the place of the failure and not the helper. The
// error expression becomes a function argument and is evaluated once, so a call with side effects
// may stand in it.
#define FAILED(api, error) failed((api), (error), __func__, __LINE__)

// True when the text and its NUL both fit. With a field of 4, "abc" has length 3 and passes;
// "abcd" gives 4 and fails. The scan stops at the field size, so a longer source is not read to
// its end.
bool text_fits(const char* text, size_t field) { return strnlen(text, field) < field; }

// Expects a text that text_fits has accepted; a longer one would fill the field and leave no NUL.
// The rest of the field is zeroed, so "abc" in a field of 8 becomes three characters and five
// NULs, with no old bytes left behind.
void copy_text(char* to, const char* from, size_t field) {
    const size_t length = strnlen(from, field);
    std::memcpy(to, from, length);
    std::memset(to + length, 0, field - length);
}

// Travels through the void* context of kavri_property_get to the reader. The reader returns
// nothing, so a refusal is left in error, which the caller must look at after the get.
struct bool_state_read {
    int32_t state;
    int32_t* out;
    kavri_error_t error;
};

void read_bool_state(const prp_property_union_t* value, void* context) {
    auto* read = static_cast<bool_state_read*>(context);
    // The calibration id is a number, not a flag, so it is refused before the union is read
    // through the wrong member. The caller's output stays untouched.
    if (read->state == KAVRI_STATE_CALIBRATION_ID) {
        read->error = KAVRI_ERROR_INVALID_PARAMETER;
        return;
    }
    *read->out = value->power_save_active.active ? 1 : 0;  // every state property is one bool
}

// The counterpart of bool_state_read for the unsigned getter; error starts as KAVRI_ERROR_NO_ERROR
// and changes only if the reader refuses the state.
struct uint_state_read {
    int32_t state;
    uint32_t* out;
    kavri_error_t error;
};

void read_uint_state(const prp_property_union_t* value, void* context) {
    auto* read = static_cast<uint_state_read*>(context);
    // Mirrors the test in read_bool_state: the calibration id is the one state read as a number
    // here, and any other would be taken from the wrong union member.
    if (read->state != KAVRI_STATE_CALIBRATION_ID) {
        read->error = KAVRI_ERROR_INVALID_PARAMETER;
        return;
    }
    *read->out = value->calibration_id.id;
}

// Gives legacy_get_track_box the void* signature that kavri_get_track_box passes on as a function
// pointer. The pointer must be the caller's kavri_track_box_t.
kavri_error_t read_track_box(platmod_t* module, void* track_box) { return legacy_get_track_box(module, track_box); }

// kavri_capability_supported on a device served over PRP: all commands listed.
struct command_set {
    int32_t capability;
    uint32_t commands[5];
};

// Start and stop are shared by all three rows, while collecting and discarding differ in each, and
// the per-eye row also has its own compute command. Each row must fill all five places: an omitted
// one would be zero, and capability_answer would test that as a command too.
constexpr command_set calibration_capabilities[] = {
    {KAVRI_CAPABILITY_CALIBRATION_2D,
     {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D,
      PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
      PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY}},
    {KAVRI_CAPABILITY_CALIBRATION_3D,
     {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D,
      PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
      PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY}},
    {KAVRI_CAPABILITY_CALIBRATION_PER_EYE,
     {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D,
      PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
      PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE}},
};

// Capabilities that are a part of a described compound stream.
struct compound_part {
    int32_t capability;
    uint32_t compound_stream;
    uint32_t part;
};

// The compound stream and the part are looked up as a pair. PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY
// stands under two compounds, so a device may offer it in one and not in the other.
constexpr compound_part compound_capabilities[] = {
    {KAVRI_CAPABILITY_USER_POSITION_GUIDE_XY, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
     PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY},
    {KAVRI_CAPABILITY_USER_POSITION_GUIDE_Z, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
     PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z},
    {KAVRI_CAPABILITY_WEARABLE_PUPIL_DIAMETER, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER},
    {KAVRI_CAPABILITY_WEARABLE_PUPIL_POSITION, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION},
    {KAVRI_CAPABILITY_WEARABLE_EYE_OPENNESS, PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS},
    {KAVRI_CAPABILITY_WEARABLE_3D_GAZE_PER_EYE, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE},
    {KAVRI_CAPABILITY_WEARABLE_USER_POSITION_GUIDE_XY, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY},
    {KAVRI_CAPABILITY_WEARABLE_TRACKING_IMPROVEMENTS, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS},
    {KAVRI_CAPABILITY_WEARABLE_CONVERGENCE_DISTANCE, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE},
    {KAVRI_CAPABILITY_WEARABLE_IMPROVE_USER_POSITION_HMD, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD},
    {KAVRI_CAPABILITY_WEARABLE_INCREASE_EYE_RELIEF, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF},
};

// Answers the special cases in the switch, then searches the calibration table, then the compound
// table. A capability found in none of them is reported as not supported, not as an error. The
// caller holds the device lock while the device's lists are read.
kavri_supported_t capability_answer(kavri_device_t* device, int32_t capability) {
    auto answer = [](bool supported) { return supported ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED; };
    switch (capability) {
        case KAVRI_CAPABILITY_CAN_SET_DISPLAY_AREA:
            return answer(property_set_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
        case KAVRI_CAPABILITY_COMBINED_GAZE_VR:
            // With a legacy module present its answer is final; the compound stream is consulted
            // only when there is none.
            if (device->module != nullptr) return legacy_capability_supported(device, capability);
            return answer(compound_stream_has_part(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
                                                   PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED));
        case KAVRI_CAPABILITY_FACE_TYPE:
            // Face types exist through the legacy module alone, so a device without one is
            // answered without a further query.
            return device->module != nullptr ? legacy_capability_supported(device, capability) : KAVRI_NOT_SUPPORTED;
        case KAVRI_CAPABILITY_WEARABLE_LIMITED_IMAGE:
            return answer(stream_listed(device, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE));
        default:
            break;
    }
    for (const command_set& set : calibration_capabilities) {
        if (set.capability != capability) continue;
        // One missing command decides the answer: a device that can collect 2D points but cannot
        // discard them does not have 2D calibration.
        for (uint32_t command : set.commands)
            if (!command_supported(device, command)) return KAVRI_NOT_SUPPORTED;
        return KAVRI_SUPPORTED;
    }
    for (const compound_part& entry : compound_capabilities)
        if (entry.capability == capability)
            return answer(compound_stream_has_part(device, entry.compound_stream, entry.part));
    return KAVRI_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

KAVRI_EXPORT kavri_error_t kavri_get_api_version(kavri_version_t* version) {
    if (version == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    *version = {4, 19, 0, 3};
    return KAVRI_ERROR_NO_ERROR;
}

// The allocator and the logger are both optional, but one that is given must be complete. These
// refusals are returned without a log line, because the context that would carry the log sink does
// not exist yet.
KAVRI_EXPORT kavri_error_t kavri_api_create(kavri_api_t** api, const kavri_custom_alloc_t* allocator,
                                            const kavri_custom_log_t* logger) {
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Half an allocator is refused: blocks obtained from one function have to go back through its
    // partner.
    if (allocator != nullptr && (allocator->alloc_func == nullptr || allocator->free_func == nullptr))
        return KAVRI_ERROR_INVALID_PARAMETER;
    if (logger != nullptr && logger->log_func == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    return internal_api_context_create(api, allocator, logger);
}

KAVRI_EXPORT kavri_error_t kavri_api_destroy(kavri_api_t* api) {
    if (is_callback_in_progress(api)) return FAILED(api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    return internal_api_context_destroy(api);
}

KAVRI_EXPORT kavri_error_t kavri_device_create(kavri_api_t* api, const char* url, kavri_field_of_use_t field_of_use,
                                               kavri_device_t** device) {
    // Every refusal leaves the caller's pointer NULL, never what it held.
    if (device != nullptr) *device = nullptr;
    // The context is tested before the other arguments because their refusals are logged through
    // it.
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (device == nullptr || (field_of_use != KAVRI_FIELD_OF_USE_INTERACTIVE &&
                              field_of_use != KAVRI_FIELD_OF_USE_ANALYTICAL))
        return FAILED(api, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) return FAILED(api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    const kavri_error_t result = kavri_error_from_create_result(device_create(api, device, url, field_of_use));
    // Calls failed directly instead of FAILED to choose the level: a firmware upgrade in progress
    // is logged as information, other failures as errors. The caller gets the error code either
    // way.
    return failed(api, result, __func__, __LINE__,
                  result == KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS ? KAVRI_LOG_LEVEL_INFORMATION
                                                                      : KAVRI_LOG_LEVEL_ERROR);
}

KAVRI_EXPORT kavri_error_t kavri_device_destroy(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // A callback runs on behalf of a device that is still in use, so destroying one from inside it
    // is refused.
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_destroy(device);
    // A plain constant, since device->api must not be read once device_destroy has run.
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_device_reconnect(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    kavri_api_t* api = device->api;
    if (is_callback_in_progress(api)) return FAILED(api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The legacy module, where there is one, is reconnected first. If that fails, device_reconnect
    // is not tried and the call ends with KAVRI_ERROR_CONNECTION_FAILED.
    if (device->module != nullptr && !legacy_reconnect_module(device))
        return FAILED(api, KAVRI_ERROR_CONNECTION_FAILED);
    const device_error_t result = device_reconnect(device);
    if (result == DEVICE_ERROR_NO_ERROR) return KAVRI_ERROR_NO_ERROR;
    // Only the firmware upgrade keeps its own code, so that a caller can tell it apart; every
    // other failure is folded into a lost connection.
    return FAILED(api, result == DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS ? KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS
                                                                           : KAVRI_ERROR_CONNECTION_FAILED);
}

KAVRI_EXPORT kavri_error_t kavri_wait_for_callbacks(int device_count, kavri_device_t** devices) {
    if (device_count <= 0 || devices == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // All pointers are checked before the first is followed, as the API context for logging comes
    // from devices[0]. Until then a refusal cannot be logged.
    for (int i = 0; i < device_count; ++i)
        if (devices[i] == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    kavri_api_t* api = devices[0]->api;
    // The wait's table has room for this many; refused before anything is taken.
    if (device_count > KAVRI_WAIT_DEVICES_MAX) return FAILED(api, KAVRI_ERROR_INVALID_PARAMETER);
    // The wait is given a single context, and the callback flag is read from that one alone, so
    // devices of different contexts cannot share a call. With one device the loop does not run.
    for (int i = 1; i < device_count; ++i)
        if (devices[i]->api != api) return FAILED(api, KAVRI_ERROR_CONFLICTING_API_INSTANCES);
    if (is_callback_in_progress(api)) return FAILED(api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Returns 0 when there is something to process, 1 when the time ran out, and any other value
    // for a failure, which is reported as KAVRI_ERROR_INTERNAL.
    const int waited = wait_for_callbacks(device_count, devices, wait_timeout_us, api);
    if (waited == 0) return KAVRI_ERROR_NO_ERROR;
    // Nothing arrived: the normal answer of an idle device, not worth a line.
    if (waited == 1) return KAVRI_ERROR_TIMED_OUT;
    return FAILED(api, KAVRI_ERROR_INTERNAL);
}

KAVRI_EXPORT kavri_error_t kavri_device_process_callbacks(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Unlike the clearing call below, no device lock is taken here before process_callbacks.
    // Success passes through FAILED without a line.
    return FAILED(device->api, kavri_error_from_process_result(process_callbacks(device)));
}

KAVRI_EXPORT kavri_error_t kavri_device_clear_callback_buffers(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Taken after the callback test, so a handler is turned away with an error before it can wait
    // for a mutex its own thread may hold.
    device_lock lock(device);
    clear_callback_buffers(device);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_update_timesync(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET))
        return FAILED(device->api, KAVRI_ERROR_NOT_SUPPORTED);
    // The same exchange as in kavri_timesync, on the same state, but with nullptr for the
    // timestamps because this caller wants only the result.
    const device_error_t result = device_timesync(device->api, &device->timesync, device->prp, nullptr);
    return FAILED(device->api, kavri_error_from_timesync_result(result));
}

KAVRI_EXPORT kavri_error_t kavri_system_clock(kavri_api_t* api, int64_t* time_us) {
    if (api == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (time_us == nullptr) return FAILED(api, KAVRI_ERROR_INVALID_PARAMETER);
    // No device, lock or callback test is involved, so a handler may read the clock while it runs.
    internal_system_clock(api, time_us);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_get_device_info(kavri_device_t* device, kavri_device_info_t* info) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (info == nullptr) return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The texts come from the connect response kept in the device, so no request is sent here; the
    // lock keeps it steady while it is read.
    const prp_command_device_connect_response_t& r = device->connect_response;
    const prp_type_device_info_t& d = r.device_info;
    struct text_pair {
        char* to;
        const char* from;
        size_t field;
    };
    // Each size is that of the destination, which is the limit that counts. The numbered texts are
    // shifted by one: text5 takes text6, and so on up to text8, which takes text9. The build
    // version comes from the response itself, not from its device info.
    const text_pair texts[] = {
        {info->serial_number, d.serial_number, sizeof info->serial_number},
        {info->model, d.model, sizeof info->model},
        {info->generation, d.generation, sizeof info->generation},
        {info->firmware_version, d.firmware_version, sizeof info->firmware_version},
        {info->text5, d.text6, sizeof info->text5},
        {info->text6, d.text7, sizeof info->text6},
        {info->text7, d.text8, sizeof info->text7},
        {info->text8, d.text9, sizeof info->text8},
        {info->platform_type, d.platform_type, sizeof info->platform_type},
        {info->runtime_build_version, r.build_version, sizeof info->runtime_build_version},
    };
    // All texts are measured before any is copied, so the caller's struct is either filled
    // completely or left as it was. One text that is too long fails the whole call instead of
    // being cut.
    for (const text_pair& t : texts)
        if (!text_fits(t.from, t.field)) return FAILED(device->api, KAVRI_ERROR_INTERNAL);
    for (const text_pair& t : texts) copy_text(t.to, t.from, t.field);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_get_track_box(kavri_device_t* device, kavri_track_box_t* track_box) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (track_box == nullptr) return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    // This function neither takes the lock nor tests the callback flag itself; it hands the reader
    // and the output to the helper and logs what comes back.
    return FAILED(device->api, kavri_perform_with_legacy_ktp_platmod(device, read_track_box, track_box));
}

KAVRI_EXPORT kavri_error_t kavri_get_state_bool(kavri_device_t* device, kavri_state_t state, int32_t* value) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    const prp_property_enum_t property = prp_property_from_kavri_state(state);
    // A state without a matching property is refused here, before the device is asked. The
    // calibration id, if it has one, is refused later by the reader.
    if (value == nullptr || property == PRP_PROPERTY_ENUM_INVALID)
        return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    bool_state_read read = {state, value, KAVRI_ERROR_NO_ERROR};
    const kavri_error_t result = kavri_property_get(device, property, read_bool_state, &read);
    // The reader's refusal goes first, since the get itself may have succeeded. If the reader did
    // not run, read.error is still KAVRI_ERROR_NO_ERROR and the result of the get is returned.
    return FAILED(device->api, read.error != KAVRI_ERROR_NO_ERROR ? read.error : result);
}

KAVRI_EXPORT kavri_error_t kavri_get_state_uint32(kavri_device_t* device, kavri_state_t state, uint32_t* value) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    const prp_property_enum_t property = prp_property_from_kavri_state(state);
    if (value == nullptr || property == PRP_PROPERTY_ENUM_INVALID)
        return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    // The state goes along because the reader sees only the property's value and could not
    // otherwise tell which union member applies.
    uint_state_read read = {state, value, KAVRI_ERROR_NO_ERROR};
    const kavri_error_t result = kavri_property_get(device, property, read_uint_state, &read);
    return FAILED(device->api, read.error != KAVRI_ERROR_NO_ERROR ? read.error : result);
}

KAVRI_EXPORT kavri_error_t kavri_get_state_string(kavri_device_t* device, kavri_state_t state, char* value) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Faults and warnings are the only states with a text; the others belong to the bool and
    // uint32 getters.
    if (value == nullptr || (state != KAVRI_STATE_FAULT && state != KAVRI_STATE_WARNING))
        return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    // The zeroed local buffer makes sure that the caller receives a terminated text even if the
    // getter fails before writing anything.
    char text[KAVRI_STATE_STRING_SIZE];
    std::memset(text, 0, sizeof text);
    const kavri_error_t result =
        state == KAVRI_STATE_FAULT ? kavri_get_faults(device, text) : kavri_get_warnings(device, text);
    // Runs on failure as well and fills the whole field, so the caller's buffer must have
    // KAVRI_STATE_STRING_SIZE bytes even for a short text.
    terminated_string_copy(value, text, KAVRI_STATE_STRING_SIZE);
    return FAILED(device->api, result);
}

KAVRI_EXPORT kavri_error_t kavri_capability_supported(kavri_device_t* device, kavri_capability_t capability,
                                                      kavri_supported_t* supported) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // A negative value is an invalid argument, while an unknown positive one is a valid question
    // answered with KAVRI_NOT_SUPPORTED.
    if (supported == nullptr || int32_t(capability) < 0) return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    *supported = KAVRI_NOT_SUPPORTED;
    *supported = capability_answer(device, capability);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_stream_supported(kavri_device_t* device, kavri_stream_t stream,
                                                  kavri_supported_t* supported) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (supported == nullptr || int32_t(stream) < 0) return FAILED(device->api, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return FAILED(device->api, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Held because supports_stream reads the device; syncport_supported makes the same query under
    // the same lock.
    device_lock lock(device);
    *supported = supports_stream(device, stream) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

}  // extern "C"
