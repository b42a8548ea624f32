// The stream and compound-stream family: which tracker stream each contract
// stream starts or shares, what velmo services hear of it, and how the tracker's
// and the services link's answers become the contract's, as one table of rows.
#include <cstring>

#include "platmod/platmod_internal.h"

namespace {

// Runs subscriptions from constant rows: the exported functions, generated by macros, pass a row
// to subscribe or unsubscribe, which carry out the steps for its kind. Subscribing checks the
// request, records the callback, starts or shares the underlying stream, and lets an outcome map
// decide whether to keep it, announce it or undo it. Gaze-based streams share one tracker gaze
// stream through a reference count, counted only once the start is accepted. Unsubscribing clears
// the slot first, then announces the end and stops the stream. Callback slots are guarded by the
// callback lock, presence state by the data lock, and the former is taken first when both are
// needed.
constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

// ------------------------------------------------------------ result maps

enum outcome_kind_t { STORE_AND_ANNOUNCE, STORE, REFUSE };

// The error field matters only in REFUSE rows; subscribe and stopped answer no error for the other
// kinds.
struct outcome_row_t {
    int32_t from;  // a tracker_error_t or services_error_t
    outcome_kind_t kind;
    platmod_error_t error;
};

// Holds a pointer to the rows, not a copy, so the row array must outlive the map. The arrays here
// are constants at namespace scope.
struct outcome_map_t {
    const outcome_row_t* rows;
    size_t count;
    platmod_error_t otherwise;  // refused with this
};

// Taking the array by reference lets the compiler supply the row count, so adding a row needs no
// second edit.
template <size_t N>
constexpr outcome_map_t make_map(const outcome_row_t (&rows)[N], platmod_error_t otherwise) {
    return {rows, N, otherwise};
}

// A failed connection or a silent firmware keeps the subscription and its callback but is not
// announced to the services. A result without a row, such as TRACKER_ERROR_OPERATION_FAILED, is
// refused as an internal error.
constexpr outcome_row_t kStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, STORE_AND_ANNOUNCE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
};
constexpr outcome_map_t kStart = make_map(kStartRows, PLATMOD_ERROR_INTERNAL);

// Differs from kStart in passing an operation failure on as such instead of turning it into an
// internal error. Success is plain STORE, as this stream has nothing to announce.
constexpr outcome_row_t kDiagnosticsStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_OPERATION_FAILED, REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
};
constexpr outcome_map_t kDiagnosticsStart = make_map(kDiagnosticsStartRows, PLATMOD_ERROR_INTERNAL);

// Stricter than the other tracker maps: a lost connection or a silent firmware refuses the
// subscription, and the tracker's internal error is also answered as a failed connection.
constexpr outcome_row_t kCustomStartRows[] = {
    {TRACKER_ERROR_NO_ERROR, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INTERNAL, REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, REFUSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, REFUSE, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_OPERATION_FAILED, REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, REFUSE, PLATMOD_ERROR_OPERATION_FAILED},
};
constexpr outcome_map_t kCustomStart = make_map(kCustomStartRows, PLATMOD_ERROR_INTERNAL);

// These rows hold services_error_t values. The from field is a plain integer, so the compiler
// would not notice a tracker map used for a services result or the other way round.
constexpr outcome_row_t kHeadPoseStartRows[] = {
    {SERVICES_ERROR_NO_ERROR, STORE_AND_ANNOUNCE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_CONNECTION_FAILED, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_ALREADY_SUBSCRIBED, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_TIMED_OUT, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, REFUSE, PLATMOD_ERROR_NOT_AVAILABLE},
};
constexpr outcome_map_t kHeadPoseStart = make_map(kHeadPoseStartRows, PLATMOD_ERROR_INTERNAL);

// Stops: STORE rows answer 0.
constexpr outcome_row_t kStopRows[] = {
    {TRACKER_ERROR_NO_ERROR, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, STORE, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
};
// Serves both the streams with their own stop function and the shared gaze stream. A lost
// connection counts as stopped.
constexpr outcome_map_t kStop = make_map(kStopRows, PLATMOD_ERROR_INTERNAL);

// Not being subscribed at the services counts as success, since the wanted state is already
// reached.
constexpr outcome_row_t kHeadPoseStopRows[] = {
    {SERVICES_ERROR_NO_ERROR, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_CONNECTION_FAILED, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUBSCRIBED, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_TIMED_OUT, STORE, PLATMOD_ERROR_NO_ERROR},
    {SERVICES_ERROR_NOT_SUPPORTED, REFUSE, PLATMOD_ERROR_NOT_SUPPORTED},
    {SERVICES_ERROR_BUFFER_TOO_SMALL, REFUSE, PLATMOD_ERROR_NOT_AVAILABLE},
};
constexpr outcome_map_t kHeadPoseStop = make_map(kHeadPoseStopRows, PLATMOD_ERROR_INTERNAL);

// The first matching row wins. A miss builds a REFUSE row from the table's fallback:
// TRACKER_ERROR_OPERATION_FAILED gives an internal error through kStart but an operation failure
// through kCustomStart.
outcome_row_t map(const outcome_map_t& table, int32_t from) {
    for (size_t i = 0; i < table.count; ++i)
        if (table.rows[i].from == from) return table.rows[i];
    return {from, REFUSE, table.otherwise};
}

// ------------------------------------------------------------- the streams

enum start_kind_t { GAZE_REFERENCE, TRACKER_STREAM, USER_PRESENCE, HEAD_POSE };

// The kind picks the branch in subscribe and unsubscribe, and with it which other fields are used.
struct stream_row_t {
    platmod_slot_t slot;
    start_kind_t kind;
    vlsp_stream_t announced;  // 0: never announced
    tracker_stream_id_t required;  // the tracker must list it; 0 for none
    // Called only for TRACKER_STREAM rows, and for USER_PRESENCE when the tracker is the presence
    // source. Rows of the other kinds leave both pointers null, so a new row must match its kind.
    tracker_error_t (*start)(tracker_t*);
    tracker_error_t (*stop)(tracker_t*);
    // Covers starts only. Stop results go through kStop or kHeadPoseStop, chosen by kind.
    const outcome_map_t* started;
    // The answer when unsubscribe finds no callback in the slot; it is returned without a report.
    platmod_error_t empty_unsubscribe;
};

// Compared with announced before any call to platmod_announce.
constexpr vlsp_stream_t kNone = static_cast<vlsp_stream_t>(0);

// The gaze rows differ in slot and announcement only. They have no start function because
// platmod_take_gaze_reference starts the one stream they share.
constexpr stream_row_t kGazePoint = {SLOT_GAZE_POINT, GAZE_REFERENCE, VLSP_STREAM_GAZE_POINT, 0, nullptr, nullptr,
                                     &kStart, PLATMOD_ERROR_NO_ERROR};
constexpr stream_row_t kGazeOrigin = {SLOT_GAZE_ORIGIN, GAZE_REFERENCE, VLSP_STREAM_GAZE_ORIGIN, 0, nullptr, nullptr,
                                      &kStart, PLATMOD_ERROR_NO_ERROR};
constexpr stream_row_t kEyePosition = {SLOT_EYE_POSITION_NORMALIZED,
                                       GAZE_REFERENCE,
                                       VLSP_STREAM_EYE_POSITION_NORMALIZED,
                                       0,
                                       nullptr,
                                       nullptr,
                                       &kStart,
                                       PLATMOD_ERROR_NO_ERROR};
// Shares the gaze stream too, but the services are never told of it.
constexpr stream_row_t kAdvancedGaze = {SLOT_ADVANCED_GAZE, GAZE_REFERENCE, kNone, 0, nullptr, nullptr,
                                        &kStart, PLATMOD_ERROR_NO_ERROR};
constexpr stream_row_t kEyeOpenness = {SLOT_ABSOLUTE_EYE_OPENNESS, GAZE_REFERENCE, kNone, 0, nullptr, nullptr,
                                       &kStart, PLATMOD_ERROR_NO_ERROR};
// The start and stop functions are used only while the tracker is the presence source; otherwise
// this row holds a gaze reference like the rows above.
constexpr stream_row_t kUserPresence = {SLOT_USER_PRESENCE, USER_PRESENCE, VLSP_STREAM_USER_PRESENCE, 0,
                                        tracker_presence_start, tracker_presence_stop, &kStart,
                                        PLATMOD_ERROR_NO_ERROR};
// Subscribing is refused as unsupported, before anything is started, when the tracker does not
// list this stream type.
constexpr stream_row_t kWearable = {SLOT_WEARABLE, TRACKER_STREAM, VLSP_STREAM_WEARABLE, TRACKER_STREAM_WEARABLE,
                                    tracker_wearable_start, tracker_wearable_stop, &kStart, PLATMOD_ERROR_NO_ERROR};
constexpr stream_row_t kImageCollection = {SLOT_IMAGE_COLLECTION,
                                           TRACKER_STREAM,
                                           kNone,
                                           TRACKER_STREAM_IMAGE_COLLECTION,
                                           tracker_image_collection_start,
                                           tracker_image_collection_stop,
                                           &kStart,
                                           PLATMOD_ERROR_NO_ERROR};
// Has no listing check, so support is learned from the start result alone. Unlike the other rows,
// it answers an unsubscribe of an empty slot with an error.
constexpr stream_row_t kDiagnosticsImage = {SLOT_DIAGNOSTICS_IMAGE,
                                            TRACKER_STREAM,
                                            kNone,
                                            0,
                                            tracker_diagnostics_image_start,
                                            tracker_diagnostics_image_stop,
                                            &kDiagnosticsStart,
                                            PLATMOD_ERROR_NOT_SUBSCRIBED};
// The only row whose subscribe call passes on a stream id from the caller.
constexpr stream_row_t kCustom = {SLOT_CUSTOM,           TRACKER_STREAM,           kNone,
                                  TRACKER_STREAM_CUSTOM, tracker_custom_stream_start, tracker_custom_stream_stop,
                                  &kCustomStart,         PLATMOD_ERROR_NO_ERROR};
// Comes from the services link, not the tracker. In place of a listed stream type, subscribe asks
// whether the services support the head-pose feature.
constexpr stream_row_t kHeadPose = {SLOT_HEAD_POSE, HEAD_POSE, VLSP_STREAM_HEADPOSE, 0, nullptr, nullptr,
                                    &kHeadPoseStart, PLATMOD_ERROR_NO_ERROR};

// Expects m and function in the surrounding scope. The line it records is the one where the macro
// is used.
#define REFUSE_WITH(error) platmod_report(m, kFile, __LINE__, (error), function)

// Clears the slot; false when it was empty.
bool clear_slot(platmod_t* m, platmod_slot_t slot) {
    // Testing and clearing under one lock means that of two simultaneous unsubscribes only one
    // sees the callback and goes on to stop the stream.
    platmod_lock lock(m->callback_lock);
    if (m->slots[slot].callback == nullptr) return false;
    platmod_set_slot(m, slot, nullptr, nullptr);
    return true;
}

// custom_id: the tracker has one custom stream, id 0.
platmod_error_t subscribe(platmod_t* m, const stream_row_t& row, platmod_any_callback_t callback, void* user_data,
                          const char* function, uint32_t custom_id = 0) {
    const platmod_error_t entered = platmod_enter(m, kFile, __LINE__, function);
    if (entered != PLATMOD_ERROR_NO_ERROR) return entered;
    if (callback == nullptr) return REFUSE_WITH(PLATMOD_ERROR_INVALID_PARAMETER);
    {
        platmod_lock lock(m->callback_lock);
        // Returned without a report, unlike the refusals around it. The lock is released at the
        // end of this block, because the start further down may wait.
        if (m->slots[row.slot].callback != nullptr) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    }
    // Checked after the slot, so a nonzero id while the custom stream is in use answers already
    // subscribed, not unsupported.
    if (custom_id != 0) return REFUSE_WITH(PLATMOD_ERROR_NOT_SUPPORTED);
    if (row.required != 0 && !platmod_has_stream_type(m, row.required))
        return REFUSE_WITH(PLATMOD_ERROR_NOT_SUPPORTED);

    // Recorded before the start: a drain on another thread while the start waits
    // hands what the stream sends meanwhile to its callback. User presence opens
    // with its "unknown" state, so it is recorded after.
    const bool recorded_first = row.kind != USER_PRESENCE;
    if (recorded_first) {
        platmod_lock lock(m->callback_lock);
        platmod_set_slot(m, row.slot, callback, user_data);
    }
    // Undoes the early recording, so a refused start leaves the slot empty and a later attempt can
    // succeed. User presence has nothing to undo, as its callback is recorded only after
    // acceptance.
    const auto refuse = [&](platmod_error_t error) {
        if (recorded_first) clear_slot(m, row.slot);
        return REFUSE_WITH(error);
    };
    bool counts_reference = false;
    // Stands when the gaze stream already runs: there is no start result to map, so the new
    // subscriber is kept and announced.
    outcome_row_t outcome = {0, STORE_AND_ANNOUNCE, PLATMOD_ERROR_NO_ERROR};
    // Presence has two routes. If the tracker is the source, its own presence stream is started
    // below; otherwise presence needs gaze samples and takes a gaze reference.
    const bool own_presence = row.kind == USER_PRESENCE && m->presence_source.load() == PLATMOD_SOURCE_TRACKER;
    if (row.kind == GAZE_REFERENCE || (row.kind == USER_PRESENCE && !own_presence)) {
        const platmod_gaze_reference reference = platmod_take_gaze_reference(m);
        // Only the first holder starts the tracker, so only then is there a result to judge.
        if (reference.first) outcome = map(*row.started, reference.error);
        counts_reference = true;
    } else if (row.kind == HEAD_POSE) {
        // Refused before the services are asked to start anything, so there is no result to map
        // and nothing to stop.
        if (!m->services_up.load() || !services_supports_feature(&m->services, SERVICES_FEATURE_HEADPOSE))
            return refuse(PLATMOD_ERROR_NOT_SUPPORTED);
        outcome = map(*row.started, services_headpose_start(&m->services));
    } else {
        outcome = map(*row.started, row.start(m->tracker));
    }
    if (outcome.kind == REFUSE) return refuse(outcome.error);

    // Counted only now, so a refused start leaves the count unchanged and the next subscriber
    // tries the start again. A STORE outcome counts too, which keeps the later drop in balance.
    if (counts_reference) platmod_count_gaze_reference(m);
    if (outcome.kind == STORE_AND_ANNOUNCE && row.announced != kNone) platmod_announce(m, row.announced, true);
    // Held to the end of the function, so a user presence callback is recorded and given its
    // opening state in one step, before another holder of this lock can use it.
    platmod_lock lock(m->callback_lock);
    if (!recorded_first) platmod_set_slot(m, row.slot, callback, user_data);
    if (row.kind == USER_PRESENCE) {
        {
            // Nested inside the callback lock, the same order as platmod_ktp_take_ring_drops uses;
            // the reverse order could deadlock.
            platmod_lock data(m->data_lock);
            m->last_presence_delivered = -1;
            // Makes the derivation from gaze start afresh instead of comparing with the state left
            // by an earlier subscription.
            m->presence_state = -1;
        }
        const platmod_stream_user_presence_t unknown = {0, PLATMOD_USER_PRESENCE_UNKNOWN};
        platmod_callback_scope scope(m);
        // Cast back to the type it had before any() stored it, since calling through a different
        // function type is undefined. The callback runs on the subscribing thread before subscribe
        // returns, with the callback lock held.
        reinterpret_cast<platmod_stream_user_presence_callback_t>(callback)(&unknown, user_data);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

// Turns a stop result into the contract's answer. Only refusals are reported, and the callback is
// already gone by then.
platmod_error_t stopped(platmod_t* m, const outcome_map_t& table, int32_t result, const char* function) {
    const outcome_row_t outcome = map(table, result);
    return outcome.kind == REFUSE ? REFUSE_WITH(outcome.error) : PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t unsubscribe(platmod_t* m, const stream_row_t& row, const char* function) {
    const platmod_error_t entered = platmod_enter(m, kFile, __LINE__, function);
    if (entered != PLATMOD_ERROR_NO_ERROR) return entered;
    // Cleared before the stop, so no further record is delivered to the callback while the stop
    // waits. It is not put back if the stop fails: the caller gets the error but is unsubscribed.
    if (!clear_slot(m, row.slot)) return row.empty_unsubscribe;
    // Sent whenever the row has an announced stream, even if the start was kept without an
    // announcement.
    if (row.announced != kNone) platmod_announce(m, row.announced, false);
    // Worked out again, not remembered from subscribe, so the presence source must stay the same
    // during a subscription. Otherwise the gaze count and the tracker's presence stream would no
    // longer match their users.
    const bool own_presence = row.kind == USER_PRESENCE && m->presence_source.load() == PLATMOD_SOURCE_TRACKER;
    if (row.kind == GAZE_REFERENCE || (row.kind == USER_PRESENCE && !own_presence))
        return stopped(m, kStop, platmod_drop_gaze_reference(m), function);
    if (row.kind == HEAD_POSE) return stopped(m, kHeadPoseStop, services_headpose_stop(&m->services), function);
    return stopped(m, kStop, row.stop(m->tracker), function);
}

// Lets one slot type hold callbacks of different signatures. A function pointer survives the cast
// there and back, but must regain its own type before it is called.
template <typename Callback>
platmod_any_callback_t any(Callback callback) {
    return reinterpret_cast<platmod_any_callback_t>(callback);
}

// Reports and returns the error without passing through platmod_enter first.
platmod_error_t not_offered(platmod_t* m, const char* function) {
    return platmod_report(m, kFile, __LINE__, PLATMOD_ERROR_NOT_SUPPORTED, function);
}

}  // namespace

// ------------------------------------------------------ shared bookkeeping

platmod_gaze_reference platmod_take_gaze_reference(platmod_t* m) {
    // Taking does not count: the caller must call platmod_count_gaze_reference once it accepts the
    // result. Until then a further take would start the stream again.
    if (m->gaze_references.load() > 0) return {false, TRACKER_ERROR_NO_ERROR};
    {
        // The first samples after a start never decide presence.
        platmod_lock data(m->data_lock);
        // Set before the start, because samples can arrive on another thread while
        // tracker_gaze_start is still running.
        m->presence_skip = PLATMOD_PRESENCE_SKIP_SAMPLES;
    }
    return {true, tracker_gaze_start(m->tracker)};
}

void platmod_count_gaze_reference(platmod_t* m) { m->gaze_references.fetch_add(1); }

// Gives back one counted reference. From 3 it goes to 2 without touching the tracker; from 1 it
// goes to 0 and stops the gaze stream.
tracker_error_t platmod_drop_gaze_reference(platmod_t* m) {
    const int32_t held = m->gaze_references.load();
    // Nothing is held, so the count does not go negative and the call succeeds.
    if (held <= 0) return TRACKER_ERROR_NO_ERROR;
    // Lowered before the stop and not restored if it fails, so the next subscriber counts as the
    // first and starts gaze again.
    m->gaze_references.store(held - 1);
    return held == 1 ? tracker_gaze_stop(m->tracker) : TRACKER_ERROR_NO_ERROR;
}

void platmod_announce(platmod_t* m, vlsp_stream_t stream, bool started) {
    // Without the services link there is nobody to tell, and the announcement is dropped, not kept
    // for later.
    if (!m->services_up.load()) return;
    // The notify call takes a list of started and a list of stopped streams; this one-element list
    // is passed as one of them, and the other stays empty.
    const vlsp_stream_t list[1] = {stream};
    // What velmo services make of it does not change the subscription.
    if (started) services_notify_stream_status(&m->services, list, 1, nullptr, 0);
    else services_notify_stream_status(&m->services, nullptr, 0, list, 1);
}

// --------------------------------------------------------- contract family

extern "C" {

// Generates the exported pair for one row. The callback_type parameter keeps each signature typed
// before any() erases it, and __func__ gives the generated function's own name for reports. The
// device handle is accepted but not used.
#define PLATMOD_OFFERED_STREAM(family, name, row, callback_type)                                               \
    platmod_error_t platmod_##family##_##name##_subscribe(platmod_t* module, platmod_device_handle_t,          \
                                                          callback_type callback, void* user_data) {           \
        return subscribe(module, row, any(callback), user_data, __func__);                                     \
    }                                                                                                          \
    platmod_error_t platmod_##family##_##name##_unsubscribe(platmod_t* module, platmod_device_handle_t) {      \
        return unsubscribe(module, row, __func__);                                                             \
    }

// The callback type must be the one the row's slot is called with, since the compiler can no
// longer check this once the callback is stored.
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
    // Written out because of the extra id, which subscribe refuses unless it is 0.
    return subscribe(module, kCustom, any(callback), user_data, __func__, custom_stream_id);
}

platmod_error_t platmod_stream_custom_unsubscribe(platmod_t* module, platmod_device_handle_t,
                                                  uint32_t custom_stream_id) {
    // A nonzero id never clears the slot. With no custom callback set it answers no error, as
    // unsubscribing an empty slot does; with one set it is unsupported, and the subscription to id
    // 0 goes on.
    if (custom_stream_id != 0) {
        const platmod_error_t entered = platmod_enter(module, kFile, __LINE__, __func__);
        if (entered != PLATMOD_ERROR_NO_ERROR) return entered;
        platmod_lock lock(module->callback_lock);
        if (module->slots[SLOT_CUSTOM].callback == nullptr) return PLATMOD_ERROR_NO_ERROR;
        return platmod_report(module, kFile, __LINE__, PLATMOD_ERROR_NOT_SUPPORTED, __func__);
    }
    return unsubscribe(module, kCustom, __func__);
}

// Generates a pair that ignores its arguments and answers unsupported. With logged false the
// module is not touched at all; with logged true it is passed on for the report.
#define PLATMOD_STREAM_NOT_OFFERED(family, name, callback_type, logged)                                        \
    platmod_error_t platmod_##family##_##name##_subscribe(platmod_t* module, platmod_device_handle_t,          \
                                                          callback_type, void*) {                              \
        return logged ? not_offered(module, __func__) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }                                                                                                          \
    platmod_error_t platmod_##family##_##name##_unsubscribe(platmod_t* module, platmod_device_handle_t) {      \
        return logged ? not_offered(module, __func__) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }

// The first streams in this list report the refused call; those at the end, marked false, return
// the same error silently.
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
