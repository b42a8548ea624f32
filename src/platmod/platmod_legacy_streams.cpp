// The stream family of the contract, and the one road every stream
// subscription of the module takes (the legacy-only ones too): which tracker
// stream a stream starts or shares, what velmo services hear of it, and how
// the tracker's and the services link's answers become the family's.
#include <cstring>

#include "platmod/platmod_streams.h"

namespace {

constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

// ------------------------------------------------------------ result maps

constexpr platmod_outcome_row_t kStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, OUTCOME_STORE_AND_ANNOUNCE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, OUTCOME_REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
};
constexpr platmod_outcome_map_t kStart = platmod_make_outcomes(kStartRows, PLATMOD_ERROR_INTERNAL);

constexpr platmod_outcome_row_t kDiagnosticsStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_OPERATION_FAILED, OUTCOME_REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, OUTCOME_REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
};
constexpr platmod_outcome_map_t kDiagnosticsStart = platmod_make_outcomes(kDiagnosticsStartRows, PLATMOD_ERROR_INTERNAL);

constexpr platmod_outcome_row_t kCustomStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, OUTCOME_REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, OUTCOME_REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, OUTCOME_REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, OUTCOME_REFUSE, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_OPERATION_FAILED, OUTCOME_REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, OUTCOME_REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
};
constexpr platmod_outcome_map_t kCustomStart = platmod_make_outcomes(kCustomStartRows, PLATMOD_ERROR_INTERNAL);

constexpr platmod_outcome_row_t kHeadPoseStartRows[] = {
    {SERVICES_ERROR_NO_ERROR, OUTCOME_STORE_AND_ANNOUNCE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_CONNECTION_FAILED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_ALREADY_SUBSCRIBED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_TIMED_OUT, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_AVAILABLE},
};
constexpr platmod_outcome_map_t kHeadPoseStart = platmod_make_outcomes(kHeadPoseStartRows, PLATMOD_ERROR_INTERNAL);

constexpr platmod_outcome_row_t kStopRows[] = {
    {TRACKER_ERROR_NO_ERROR, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
};
constexpr platmod_outcome_map_t kStop = platmod_make_outcomes(kStopRows, PLATMOD_ERROR_INTERNAL);

constexpr platmod_outcome_row_t kHeadPoseStopRows[] = {
    {SERVICES_ERROR_NO_ERROR, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_CONNECTION_FAILED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUBSCRIBED, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_TIMED_OUT, OUTCOME_STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUPPORTED, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, OUTCOME_REFUSE, PLATMOD_ERROR_NOT_AVAILABLE},
};
constexpr platmod_outcome_map_t kHeadPoseStop = platmod_make_outcomes(kHeadPoseStopRows, PLATMOD_ERROR_INTERNAL);

// ------------------------------------------------------------- the streams

constexpr platmod_stream_row_t gaze_row(platmod_slot_t slot, vlsp_stream_t announced) {
    return {slot, START_GAZE_REFERENCE, announced, 0, false, nullptr, nullptr, &kStart, &kStop, 0, false};
}
constexpr platmod_stream_row_t tracker_row(platmod_slot_t slot, tracker_stream_id_t required,
                                           tracker_error_t (*start)(tracker_t*), tracker_error_t (*stop)(tracker_t*),
                                           const platmod_outcome_map_t* started = &kStart,
                                           vlsp_stream_t announced = PLATMOD_NOT_ANNOUNCED) {
    return {slot, START_TRACKER_STREAM, announced, required, false, start, stop, started, &kStop, 0, false};
}

constexpr platmod_stream_row_t kGazePoint = gaze_row(SLOT_GAZE_POINT, VLSP_STREAM_GAZE_POINT);
constexpr platmod_stream_row_t kGazeOrigin = gaze_row(SLOT_GAZE_ORIGIN, VLSP_STREAM_GAZE_ORIGIN);
constexpr platmod_stream_row_t kEyePosition =
    gaze_row(SLOT_EYE_POSITION_NORMALIZED, VLSP_STREAM_EYE_POSITION_NORMALIZED);
constexpr platmod_stream_row_t kAdvancedGaze = gaze_row(SLOT_ADVANCED_GAZE, PLATMOD_NOT_ANNOUNCED);
constexpr platmod_stream_row_t kEyeOpenness = gaze_row(SLOT_ABSOLUTE_EYE_OPENNESS, PLATMOD_NOT_ANNOUNCED);
constexpr platmod_stream_row_t kUserPresence = {SLOT_USER_PRESENCE,    START_USER_PRESENCE,  VLSP_STREAM_USER_PRESENCE,
                                                0,                     false,                tracker_presence_start,
                                                tracker_presence_stop, &kStart,              &kStop,
                                                0,                     false};
constexpr platmod_stream_row_t kWearable = tracker_row(SLOT_WEARABLE, TRACKER_STREAM_WEARABLE, tracker_wearable_start,
                                                       tracker_wearable_stop, &kStart, VLSP_STREAM_WEARABLE);
constexpr platmod_stream_row_t kImageCollection =
    tracker_row(SLOT_IMAGE_COLLECTION, TRACKER_STREAM_IMAGE_COLLECTION, tracker_image_collection_start,
                tracker_image_collection_stop);
constexpr platmod_stream_row_t kDiagnosticsImage = {SLOT_DIAGNOSTICS_IMAGE,
                                                    START_TRACKER_STREAM,
                                                    PLATMOD_NOT_ANNOUNCED,
                                                    0,
                                                    false,
                                                    tracker_diagnostics_image_start,
                                                    tracker_diagnostics_image_stop,
                                                    &kDiagnosticsStart,
                                                    &kStop,
                                                    PLATMOD_ERROR_NOT_SUBSCRIBED,
                                                    false};
constexpr platmod_stream_row_t kCustom = tracker_row(SLOT_CUSTOM, TRACKER_STREAM_CUSTOM, tracker_custom_stream_start,
                                                     tracker_custom_stream_stop, &kCustomStart);
constexpr platmod_stream_row_t kHeadPose = {SLOT_HEAD_POSE, START_HEAD_POSE, VLSP_STREAM_HEADPOSE, 0,     false,
                                            nullptr,        nullptr,         &kHeadPoseStart,      &kHeadPoseStop,
                                            0,              false};

int32_t contract_enter(platmod_t* m, int line, const char* function) { return platmod_enter(m, kFile, line, function); }
int32_t contract_refuse(const platmod_t* m, int line, int32_t error, const char* function) {
    return platmod_report(m, kFile, line, static_cast<platmod_error_t>(error), function);
}

// A second subscribe answers ALREADY_SUBSCRIBED without a log line.
constexpr platmod_stream_family_t kContract = {contract_enter, contract_refuse, PLATMOD_ERROR_INVALID_PARAMETER,
                                               PLATMOD_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_ALREADY_SUBSCRIBED, false};

platmod_outcome_row_t outcome(const platmod_outcome_map_t& map, int32_t from) {
    if (map.answers != nullptr) {
        const int32_t answer = platmod_map_result(*map.answers, from);
        return {from, answer == 0 ? OUTCOME_STORE : OUTCOME_REFUSE, answer};
    }
    for (size_t i = 0; i < map.count; ++i)
        if (map.rows[i].from == from) return map.rows[i];
    return {from, OUTCOME_REFUSE, map.otherwise};
}

// Where a row's records come from now: the gaze stream, the tracker's own, or none.
platmod_start_kind_t source_of(const platmod_t* m, const platmod_stream_row_t& row) {
    if (row.kind == START_USER_PRESENCE)
        return m->presence_source.load() == PLATMOD_SOURCE_TRACKER ? START_TRACKER_STREAM : START_GAZE_REFERENCE;
    if (row.kind == START_SYNCPORT) {
        const int32_t source = m->port_source.load();
        return source == PLATMOD_SOURCE_TRACKER ? START_TRACKER_STREAM
               : source == PLATMOD_SOURCE_GAZE  ? START_GAZE_REFERENCE
                                                : START_NONE;
    }
    return row.kind;
}

template <typename Callback>
platmod_any_callback_t any(Callback callback) {
    return reinterpret_cast<platmod_any_callback_t>(callback);
}

platmod_error_t not_offered(platmod_t* m, const char* function) {
    return platmod_report(m, kFile, __LINE__, PLATMOD_ERROR_NOT_SUPPORTED, function);
}

platmod_error_t subscribe(platmod_t* m, const platmod_stream_row_t& row, platmod_any_callback_t callback,
                          void* user_data, const char* function, bool offered = true) {
    return static_cast<platmod_error_t>(
        platmod_stream_subscribe(m, kContract, row, callback, user_data, function, offered));
}

platmod_error_t unsubscribe(platmod_t* m, const platmod_stream_row_t& row, const char* function) {
    return static_cast<platmod_error_t>(platmod_stream_unsubscribe(m, kContract, row, function));
}

}  // namespace

// ----------------------------------------------------------------- the road

bool platmod_serial_starts_with(platmod_t* m, const char* prefix) {
    platmod_lock lock(m->status_lock);
    return std::strncmp(m->serial_number, prefix, std::strlen(prefix)) == 0;
}

int32_t platmod_stream_subscribe(platmod_t* m, const platmod_stream_family_t& family, const platmod_stream_row_t& row,
                                 platmod_any_callback_t callback, void* user_data, const char* function,
                                 bool offered) {
    if (const int32_t entered = family.enter(m, __LINE__, function); entered != 0) return entered;
    if (callback == nullptr) return family.refuse(m, __LINE__, family.invalid_parameter, function);
    {
        platmod_lock lock(m->callback_lock);
        if (m->slots[row.slot].callback != nullptr)
            return family.already_subscribed_logged ? family.refuse(m, __LINE__, family.already_subscribed, function)
                                                    : family.already_subscribed;
    }
    if (!offered) return family.refuse(m, __LINE__, family.not_supported, function);
    // Those models list the image streams but send none.
    if ((row.image && platmod_serial_starts_with(m, "QRM02")) || (row.required != 0 && !platmod_has_stream_type(m, row.required)))
        return family.refuse(m, __LINE__, family.not_supported, function);

    // Recorded before the start: a drain on another thread while the start waits
    // hands what the stream sends meanwhile to its callback. User presence opens
    // with its "unknown" state, so it is recorded after.
    const bool recorded_first = row.kind != START_USER_PRESENCE;
    if (recorded_first) {
        platmod_lock lock(m->callback_lock);
        platmod_set_slot(m, row.slot, callback, user_data);
    }
    const auto refuse = [&](int32_t error) {
        if (recorded_first) {
            platmod_lock lock(m->callback_lock);
            platmod_set_slot(m, row.slot, nullptr, nullptr);
        }
        return family.refuse(m, __LINE__, error, function);
    };

    // The tracker request runs with no module lock held.
    const platmod_start_kind_t source = source_of(m, row);
    platmod_outcome_row_t result = {0, OUTCOME_STORE_AND_ANNOUNCE, 0};
    switch (source) {
        case START_GAZE_REFERENCE: {
            const platmod_gaze_reference reference = platmod_take_gaze_reference(m);
            if (reference.first) result = outcome(*row.started, reference.error);
            break;
        }
        case START_TRACKER_STREAM: result = outcome(*row.started, row.start(m->tracker)); break;
        case START_HEAD_POSE:
            if (!m->services_up.load() || !services_supports_feature(&m->services, SERVICES_FEATURE_HEADPOSE))
                return refuse(family.not_supported);
            result = outcome(*row.started, services_headpose_start(&m->services));
            break;
        case START_NONE:
            if (row.kind == START_SYNCPORT) return refuse(family.not_supported);
            break;
        default: break;
    }
    if (result.kind == OUTCOME_REFUSE) return refuse(result.answer);

    // A gaze reference is counted only for a subscription that is kept.
    if (source == START_GAZE_REFERENCE) platmod_count_gaze_reference(m);
    if (result.kind == OUTCOME_STORE_AND_ANNOUNCE && row.announced != PLATMOD_NOT_ANNOUNCED)
        platmod_announce(m, row.announced, true);
    platmod_lock lock(m->callback_lock);
    if (!recorded_first) platmod_set_slot(m, row.slot, callback, user_data);
    if (row.kind == START_USER_PRESENCE) {
        {
            platmod_lock data(m->data_lock);
            m->last_presence_delivered = -1;
            m->presence_state = -1;
        }
        const platmod_stream_user_presence_t unknown = {0, PLATMOD_USER_PRESENCE_UNKNOWN};
        platmod_callback_scope scope(m);
        reinterpret_cast<platmod_stream_user_presence_callback_t>(callback)(&unknown, user_data);
    }
    return 0;
}

int32_t platmod_stream_unsubscribe(platmod_t* m, const platmod_stream_family_t& family,
                                   const platmod_stream_row_t& row, const char* function) {
    if (const int32_t entered = family.enter(m, __LINE__, function); entered != 0) return entered;
    {
        platmod_lock lock(m->callback_lock);
        if (m->slots[row.slot].callback == nullptr)
            return row.empty_unsubscribe_logged ? family.refuse(m, __LINE__, row.empty_unsubscribe, function)
                                                : row.empty_unsubscribe;
        platmod_set_slot(m, row.slot, nullptr, nullptr);
    }
    if (row.announced != PLATMOD_NOT_ANNOUNCED) platmod_announce(m, row.announced, false);
    int32_t stopped = 0;
    switch (source_of(m, row)) {
        case START_GAZE_REFERENCE: stopped = platmod_drop_gaze_reference(m); break;
        case START_TRACKER_STREAM: stopped = row.stop(m->tracker); break;
        case START_HEAD_POSE: stopped = services_headpose_stop(&m->services); break;
        default: return 0;
    }
    const platmod_outcome_row_t result = outcome(*row.stopped, stopped);
    return result.kind == OUTCOME_REFUSE ? family.refuse(m, __LINE__, result.answer, function) : 0;
}

tracker_error_t platmod_stream_restart(platmod_t* m, const platmod_stream_row_t& row) {
    switch (source_of(m, row)) {
        case START_GAZE_REFERENCE: {
            const platmod_gaze_reference reference = platmod_take_gaze_reference(m);
            platmod_count_gaze_reference(m);
            return reference.first ? reference.error : TRACKER_ERROR_NO_ERROR;
        }
        case START_TRACKER_STREAM: return row.start(m->tracker);
        default: return TRACKER_ERROR_NO_ERROR;
    }
}

// ------------------------------------------------------ shared bookkeeping

platmod_gaze_reference platmod_take_gaze_reference(platmod_t* m) {
    if (m->gaze_references.load() > 0) return {false, TRACKER_ERROR_NO_ERROR};
    {
        // The first samples after a start never decide presence.
        platmod_lock data(m->data_lock);
        m->presence_skip = PLATMOD_PRESENCE_SKIP_SAMPLES;
    }
    return {true, tracker_gaze_start(m->tracker)};
}

void platmod_count_gaze_reference(platmod_t* m) { m->gaze_references.fetch_add(1); }

tracker_error_t platmod_drop_gaze_reference(platmod_t* m) {
    // One exchange: two drops at once never both see the same count.
    int32_t held = m->gaze_references.load();
    do {
        if (held <= 0) return TRACKER_ERROR_NO_ERROR;
    } while (!m->gaze_references.compare_exchange_weak(held, held - 1));
    return held == 1 ? tracker_gaze_stop(m->tracker) : TRACKER_ERROR_NO_ERROR;
}

void platmod_announce(platmod_t* m, vlsp_stream_t stream, bool started) {
    if (!m->services_up.load()) return;
    const vlsp_stream_t list[1] = {stream};
    // What velmo services make of it does not change the subscription.
    if (started) services_notify_stream_status(&m->services, list, 1, nullptr, 0);
    else services_notify_stream_status(&m->services, nullptr, 0, list, 1);
}

// --------------------------------------------------------- contract family

extern "C" {

#define PLATMOD_OFFERED_STREAM(family, name, row, callback_type)                                               \
    platmod_error_t platmod_##family##_##name##_subscribe(platmod_t* module, platmod_device_handle_t,          \
                                                          callback_type callback, void* user_data) {           \
        return subscribe(module, row, any(callback), user_data, __func__);                                     \
    }                                                                                                          \
    platmod_error_t platmod_##family##_##name##_unsubscribe(platmod_t* module, platmod_device_handle_t) {      \
        return unsubscribe(module, row, __func__);                                                             \
    }

PLATMOD_OFFERED_STREAM(stream, head_pose, kHeadPose, platmod_stream_head_pose_callback_t)
PLATMOD_OFFERED_STREAM(stream, gaze_point, kGazePoint, platmod_stream_gaze_point_callback_t)
PLATMOD_OFFERED_STREAM(stream, advanced_gaze, kAdvancedGaze, platmod_stream_advanced_gaze_callback_t)
PLATMOD_OFFERED_STREAM(stream, gaze_origin, kGazeOrigin, platmod_stream_gaze_origin_callback_t)
PLATMOD_OFFERED_STREAM(stream, eye_position_normalized, kEyePosition,
                       platmod_stream_eye_position_normalized_callback_t)
PLATMOD_OFFERED_STREAM(stream, user_presence, kUserPresence, platmod_stream_user_presence_callback_t)
PLATMOD_OFFERED_STREAM(stream, absolute_eye_openness, kEyeOpenness, platmod_stream_absolute_eye_openness_callback_t)
PLATMOD_OFFERED_STREAM(stream, diagnostics_image, kDiagnosticsImage, platmod_stream_diagnostics_image_callback_t)
PLATMOD_OFFERED_STREAM(stream, image_collection, kImageCollection, platmod_stream_image_collection_callback_t)
PLATMOD_OFFERED_STREAM(compound_stream, wearable, kWearable, platmod_compound_stream_wearable_callback_t)

platmod_error_t platmod_stream_custom_subscribe(platmod_t* module, platmod_device_handle_t,
                                                uint32_t custom_stream_id,
                                                platmod_stream_custom_callback_t callback, void* user_data) {
    // The tracker has one custom stream, id 0.
    return subscribe(module, kCustom, any(callback), user_data, __func__, custom_stream_id == 0);
}

platmod_error_t platmod_stream_custom_unsubscribe(platmod_t* module, platmod_device_handle_t,
                                                  uint32_t custom_stream_id) {
    if (custom_stream_id != 0) {
        const platmod_error_t entered = platmod_enter(module, kFile, __LINE__, __func__);
        if (entered != PLATMOD_ERROR_NO_ERROR) return entered;
        platmod_lock lock(module->callback_lock);
        if (module->slots[SLOT_CUSTOM].callback == nullptr) return PLATMOD_ERROR_NO_ERROR;
        return platmod_report(module, kFile, __LINE__, PLATMOD_ERROR_NOT_SUPPORTED, __func__);
    }
    return unsubscribe(module, kCustom, __func__);
}

#define PLATMOD_STREAM_NOT_OFFERED(family, name, callback_type, logged)                                        \
    platmod_error_t platmod_##family##_##name##_subscribe(platmod_t* module, platmod_device_handle_t,          \
                                                          callback_type, void*) {                              \
        return logged ? not_offered(module, __func__) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }                                                                                                          \
    platmod_error_t platmod_##family##_##name##_unsubscribe(platmod_t* module, platmod_device_handle_t) {      \
        return logged ? not_offered(module, __func__) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }

PLATMOD_STREAM_NOT_OFFERED(stream, low_freq_head_position, platmod_stream_head_position_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, low_freq_head_rotation, platmod_stream_head_rotation_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, proximity_data_collection, platmod_stream_proximity_data_collection_callback_t,
                           true)
PLATMOD_STREAM_NOT_OFFERED(stream, multiple_faces, platmod_stream_multiple_faces_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(compound_stream, user_position_guide, platmod_compound_stream_user_position_guide_callback_t,
                           true)
PLATMOD_STREAM_NOT_OFFERED(stream, wearable_limited_image, platmod_stream_wearable_limited_image_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, wearable_entrance_pupil_position,
                           platmod_stream_wearable_entrance_pupil_position_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, primary_camera_image, platmod_stream_primary_camera_image_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, secondary_camera_image, platmod_stream_secondary_camera_image_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, wearable_diagnostics_image, platmod_stream_wearable_diagnostics_image_callback_t,
                           true)
PLATMOD_STREAM_NOT_OFFERED(stream, wearable_image, platmod_stream_wearable_image_callback_t, true)
PLATMOD_STREAM_NOT_OFFERED(stream, remote_gaze_point_responsive_combined,
                           platmod_stream_remote_gaze_point_responsive_combined_callback_t, false)
PLATMOD_STREAM_NOT_OFFERED(stream, device_log, platmod_stream_device_log_callback_t, false)
PLATMOD_STREAM_NOT_OFFERED(compound_stream, wearable_consumer, platmod_compound_stream_wearable_consumer_callback_t,
                           false)
PLATMOD_STREAM_NOT_OFFERED(compound_stream, wearable_advanced, platmod_compound_stream_wearable_advanced_callback_t,
                           false)

}  // extern "C"
