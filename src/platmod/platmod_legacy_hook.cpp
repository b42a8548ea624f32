// The post-connect hook and the reconnection: what the module learns of the
// device at every connection, and the cached status tracker notifications keep.
#include <algorithm>
#include <cstring>

#include "platmod/platmod_internal.h"

namespace {

constexpr const char* kFile = PLATMOD_FILE_RUNTIME;

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Asks the tracker before taking status_lock and copies only on success. restart_after_reconnect
// picks the presence and port sources from the generation and serial number stored here, so this
// has to run before that choice.
tracker_error_t setup_device_info(platmod_t* m, tracker_t* tracker) {
    tracker_device_info_t info;
    std::memset(&info, 0, sizeof info);
    const tracker_error_t e = tracker_get_device_info(tracker, &info);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL_TRACKER(m, kFile, e);
    platmod_lock lock(m->status_lock);
    terminated_string_copy(m->serial_number, info.serial_number, sizeof m->serial_number);
    terminated_string_copy(m->model, info.model, sizeof m->model);
    terminated_string_copy(m->generation, info.generation, sizeof m->generation);
    terminated_string_copy(m->firmware_version, info.firmware_version, sizeof m->firmware_version);
    return TRACKER_ERROR_NO_ERROR;
}

// Returns nothing because a tracker without properties can still be used: a failed read only
// leaves properties.read false. Each field is taken over only if its valid flag is 1.
void setup_properties(platmod_t* m, tracker_t* tracker) {
    tracker_device_properties_t p;
    std::memset(&p, 0, sizeof p);
    const bool read = tracker_get_properties(tracker, &p) == TRACKER_ERROR_NO_ERROR;
    platmod_lock lock(m->status_lock);
    m->properties.read = read;
    if (!read) return;
    if (p.platform_type_valid == 1) terminated_string_copy(m->platform_type, p.platform_type, sizeof m->platform_type);
    if (p.property_3_valid == 1) terminated_string_copy(m->device_text1, p.property_3, sizeof m->device_text1);
    if (p.property_4_valid == 1) terminated_string_copy(m->device_text2, p.property_4, sizeof m->device_text2);
    if (p.gaze_hid_enabled_valid == 1) {
        m->properties.gaze_hid_enabled = p.gaze_hid_enabled == 1;
        m->properties.gaze_hid_enabled_reported = true;
    }
}

// Fills the cached status that platmod_apply_notification_locked later keeps current. As in
// setup_properties, a failed read does not stop the connection.
void setup_status(platmod_t* m, tracker_t* tracker) {
    tracker_device_status_t s;
    std::memset(&s, 0, sizeof s);
    const bool read = tracker_get_status(tracker, &s) == TRACKER_ERROR_NO_ERROR;
    platmod_lock lock(m->status_lock);
    platmod_cached_status& c = m->status;
    c.read = read;
    if (!read) return;
    // Keeps "reported as off" apart from "not reported". With valid 1 and value 0 the result is
    // false and reported true; with valid 0 both keep the false that reset_cached_state gave them.
    const auto flag = [](int value, int valid, bool* out, bool* reported) {
        if (valid != 1) return;
        *out = value == 1;
        *reported = true;
    };
    flag(s.power_save_active, s.power_save_active_valid, &c.power_save_active, &c.power_save_active_reported);
    flag(s.remote_wake_active, s.remote_wake_active_valid, &c.remote_wake_active, &c.remote_wake_active_reported);
    flag(s.device_paused, s.device_paused_valid, &c.device_paused, &c.device_paused_reported);
    flag(s.exclusive_mode, s.exclusive_mode_valid, &c.exclusive_mode, &c.exclusive_mode_reported);
    flag(s.calibration_active, s.calibration_active_valid, &c.calibration_active, &c.calibration_active_reported);
    if (s.calibration_id_valid == 1) {
        c.calibration_id = s.calibration_id;
        c.calibration_id_reported = true;
    }
    if (s.faults_valid == 1) {
        terminated_string_copy(c.faults, s.faults, sizeof c.faults);
        c.faults_reported = true;
    }
    if (s.warnings_valid == 1) {
        terminated_string_copy(c.warnings, s.warnings, sizeof c.warnings);
        c.warnings_reported = true;
    }
}

void setup_capabilities(platmod_t* m, tracker_t* tracker) {
    tracker_capabilities_t c;
    std::memset(&c, 0, sizeof c);
    const bool read = tracker_get_capabilities(tracker, &c) == TRACKER_ERROR_NO_ERROR;
    platmod_lock lock(m->status_lock);
    m->capabilities.read = read;
    if (!read) return;
    m->capabilities.per_eye_calibration = c.per_eye_calibration == 1;
    // A combined gaze point implies this capability even if the tracker does not list it:
    // enabled_eye 0 with combined_gaze_point 1 still gives true.
    m->capabilities.enabled_eye = c.enabled_eye == 1 || c.combined_gaze_point == 1;
    m->capabilities.combined_gaze_point = c.combined_gaze_point == 1;
    m->combined_gaze_capability.store(m->capabilities.combined_gaze_point);
}

// Collects what collect_stream_type is handed during one enumeration. The count may run past the
// array, which is how setup_stream_types notices a list that is too long.
struct stream_type_list_t {
    int32_t count;  // every type the tracker listed
    tracker_stream_type_t types[PLATMOD_STREAM_TYPES_MAX];
    bool presence;
    bool syncport;
};

void collect_stream_type(const tracker_stream_type_t* type, void* user_data) {
    auto* list = static_cast<stream_type_list_t*>(user_data);
    // Both flags are set before the bounds check, so a presence or syncport type is noticed even
    // when the array is already full.
    if (type->id == TRACKER_STREAM_PRESENCE) list->presence = true;
    if (type->id == TRACKER_STREAM_DIGITAL_SYNCPORT) list->syncport = true;
    if (list->count < PLATMOD_STREAM_TYPES_MAX) list->types[list->count] = *type;
    // Stops at the largest value, since signed overflow would be undefined.
    if (list->count < INT32_MAX) ++list->count;
}

// Stores the tracker's stream types and lets a native presence or syncport stream replace the
// source chosen by prefix in restart_after_reconnect. It must therefore run after that choice, or
// the choice would overwrite it.
tracker_error_t setup_stream_types(platmod_t* m, tracker_t* tracker) {
    stream_type_list_t list;
    std::memset(&list, 0, sizeof list);
    const tracker_error_t e = tracker_enumerate_stream_types(tracker, collect_stream_type, &list);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL_TRACKER(m, kFile, e);
    if (list.presence) m->presence_source.store(PLATMOD_SOURCE_TRACKER);
    if (list.syncport) m->port_source.store(PLATMOD_SOURCE_TRACKER);
    {
        // Never a count above what was stored, also when the list is refused.
        platmod_lock lock(m->status_lock);
        m->stream_type_count = std::min<int32_t>(list.count, PLATMOD_STREAM_TYPES_MAX);
        // Copies the full array, so both arrays must have the same size. Entries past the count
        // are zero from the memset above.
        std::memcpy(m->stream_types, list.types, sizeof m->stream_types);
    }
    // The types that fit are stored by now, but the connection is still refused: one type more
    // than the maximum leaves the maximum as the count and returns an error.
    if (list.count > PLATMOD_STREAM_TYPES_MAX) return PLATMOD_FAIL_TRACKER(m, kFile, TRACKER_ERROR_INTERNAL);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t setup_display_area(platmod_t* m, tracker_t* tracker) {
    tracker_display_area_t area;
    std::memset(&area, 0, sizeof area);
    const tracker_error_t e = tracker_get_display_area(tracker, &area);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL_TRACKER(m, kFile, e);
    const platmod_display_area_t copy = {platmod_point(area.top_left), platmod_point(area.top_right), platmod_point(area.bottom_left)};
    // Guards display_area, which platmod_set_display_area writes before it takes data_lock for the
    // matrix. The order is status_lock first, then data_lock, as in reset_cached_state.
    platmod_lock lock(m->status_lock);
    platmod_set_display_area(m, &copy);
    return TRACKER_ERROR_NO_ERROR;
}

// Runs four rounds of time synchronisation. A round that ends in TRACKER_ERROR_OPERATION_FAILED is
// passed over, and even four of them count as success; another error ends the setup. The sample is
// not used here.
tracker_error_t synchronise_clock(platmod_t* m, tracker_t* tracker) {
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample;
        const tracker_error_t e = tracker_timesync(tracker, &sample);
        if (e != TRACKER_ERROR_NO_ERROR && e != TRACKER_ERROR_OPERATION_FAILED) return PLATMOD_FAIL_TRACKER(m, kFile, e);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Puts what was learnt from the previous connection back to its defaults. It has to run before the
// setup functions, which leave fields the tracker does not report untouched and would otherwise
// show the old device's values. Both locks are held to the end, status_lock taken first; taking
// them the other way round elsewhere could deadlock.
void reset_cached_state(platmod_t* m) {
    platmod_lock status(m->status_lock);
    m->status = {};
    m->properties = {};
    m->capabilities = {};
    m->combined_gaze_capability.store(false);
    m->last_presence_timestamp.store(0);
    m->clock_offset_us.store(0);
    m->display_area = {};
    m->display_area_known = false;
    m->stream_type_count = 0;
    std::memset(m->stream_types, 0, sizeof m->stream_types);
    platmod_lock data(m->data_lock);
    m->last_presence_delivered = PLATMOD_USER_PRESENCE_AWAY;
    m->presence_skip = PLATMOD_PRESENCE_SKIP_SAMPLES;  // a new connection's first samples decide nothing
    m->port_value_known = false;
    // With the identity, coordinates pass through unchanged until setup_display_area supplies the
    // real matrix.
    m->view_matrix = platmod_identity_matrix();
}

}  // namespace

// ------------------------------------------------------- cached status

void platmod_apply_notification_locked(platmod_t* m, const tracker_notification_t* n) {
    // This function does not take status_lock, which guards m->status, so the caller must hold it.
    // It does take data_lock itself, for the presence queue and the view matrix.
    platmod_cached_status& s = m->status;
    switch (n->type) {
        case TRACKER_NOTIFICATION_POWER_SAVE_ENTERED: s.power_save_active = true; break;
        case TRACKER_NOTIFICATION_POWER_SAVE_LEFT: s.power_save_active = false; break;
        case TRACKER_NOTIFICATION_DEVICE_PAUSED: s.device_paused = true; break;
        case TRACKER_NOTIFICATION_DEVICE_RESUMED: s.device_paused = false; break;
        case TRACKER_NOTIFICATION_CALIBRATION_STARTED: s.calibration_active = true; break;
        case TRACKER_NOTIFICATION_CALIBRATION_STOPPED: s.calibration_active = false; break;
        case TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED: s.calibration_id = n->value.u32_value; break;
        case TRACKER_NOTIFICATION_FAULTS_CHANGED: terminated_string_copy(s.faults, n->value.text, sizeof s.faults); break;
        case TRACKER_NOTIFICATION_WARNINGS_CHANGED:
            terminated_string_copy(s.warnings, n->value.text, sizeof s.warnings);
            break;
        case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT: s.exclusive_mode = false; break;
        case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED: {
            s.exclusive_mode = true;
            // Whoever is in front of the device is unknown while another client owns it.
            const int64_t now = sif_get_timestamp_us(m->sif);
            // Takes the clock offset off the local time: 1000000 with an offset of 250000 gives
            // 750000. The subtraction is unsigned because it wraps, where a signed overflow would
            // be undefined.
            const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(now) -
                                                   static_cast<uint64_t>(m->clock_offset_us.load()));
            platmod_lock data(m->data_lock);
            platmod_queue_presence_locked(m, t, PLATMOD_USER_PRESENCE_UNKNOWN);
            break;
        }
        case TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED: {
            const auto& a = n->value.display_area;
            const platmod_display_area_t area = {platmod_point(a.top_left), platmod_point(a.top_right), platmod_point(a.bottom_left)};
            // Goes through the same function as the connection setup, so the cached area and the
            // view matrix change together.
            platmod_set_display_area(m, &area);
            break;
        }
        default: break;
    }
}

// -------------------------------------------------------------- the hook

tracker_error_t on_connected_init(tracker_t* tracker, void* user_data) {
    auto* m = static_cast<platmod_t*>(user_data);
    // Set before the shared setup runs. From then on platmod_reconnect finds a tracker to
    // reconnect, and the first connection and later ones take the same path.
    m->tracker = tracker;
    return restart_after_reconnect(tracker, user_data);
}

// Brings the module in line with a newly connected tracker. Old samples and cached state go first,
// then the device is queried, then filters, clock, presence and callbacks are prepared, and the
// streams restart last. The first error from a required step is returned at once and the remaining
// steps are left out.
tracker_error_t restart_after_reconnect(tracker_t* tracker, void* user_data) {
    auto* m = static_cast<platmod_t*>(user_data);
    // Comes before the rings are emptied, so whatever this call puts into them from the old
    // connection is dropped too.
    tracker_process_data(tracker);
    {
        platmod_lock data(m->data_lock);
        platmod_empty_rings_locked(m);
    }
    reset_cached_state(m);

    tracker_error_t e = setup_device_info(m, tracker);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    // These three return no error: what they fail to read stays marked as unread and the setup
    // goes on.
    setup_properties(m, tracker);
    setup_status(m, tracker);
    setup_capabilities(m, tracker);
    {
        platmod_lock status(m->status_lock);
        // First guess, made from the device's strings: a generation starting with QG3 derives
        // presence from gaze, others have no source yet. If setup_stream_types then finds a
        // presence stream, the source becomes the tracker in either case.
        m->presence_source.store(starts_with(m->generation, "QG3") ? PLATMOD_SOURCE_GAZE : PLATMOD_SOURCE_NONE);
        m->port_source.store(starts_with(m->serial_number, "QRM05") ? PLATMOD_SOURCE_GAZE : PLATMOD_SOURCE_NONE);
    }
    if ((e = setup_stream_types(m, tracker)) != TRACKER_ERROR_NO_ERROR) return e;
    if ((e = setup_display_area(m, tracker)) != TRACKER_ERROR_NO_ERROR) return e;
    {
        platmod_lock data(m->data_lock);
        for (one_euro_filter_t& filter : m->filters) platmod_reset_filter(&filter);
    }
    // Kept out of data_lock, so the rounds with the tracker do not hold up users of the shared
    // data.
    if ((e = synchronise_clock(m, tracker)) != TRACKER_ERROR_NO_ERROR) return e;
    {
        platmod_lock data(m->data_lock);
        const int64_t last = m->last_presence_timestamp.load();
        // Queues an unknown presence, so that what was known before the connection does not go on
        // counting. Its time is one past the last presence time: reset_cached_state set that to 0,
        // so without a newer sample the event gets 1. The unsigned addition avoids signed
        // overflow.
        platmod_queue_presence_locked(m, static_cast<int64_t>(static_cast<uint64_t>(last) + 1u),
                                      PLATMOD_USER_PRESENCE_UNKNOWN);
    }
    m->gaze_references.store(0);
    {
        platmod_lock callbacks(m->callback_lock);
        // Both ends of the range are included. These slots lose their callbacks at every
        // connection and have to be subscribed again; slots outside the range are left alone here.
        for (int slot = SLOT_FIRST_CONTRACT_STREAM; slot <= SLOT_LAST_CONTRACT_STREAM; ++slot)
            platmod_set_slot(m, static_cast<platmod_slot_t>(slot), nullptr, nullptr);
    }
    // Called after callback_lock is released, and reached only when all required steps have
    // succeeded.
    platmod_restart_legacy_streams(m);
    return TRACKER_ERROR_NO_ERROR;
}

namespace {

// What velmo services hear after a reconnection, in this order: every stream
// whose slot is still set.
struct announced_stream_t {
    platmod_slot_t slot;
    vlsp_stream_t stream;
};

constexpr announced_stream_t kAnnounced[] = {
    {SLOT_HEAD_POSE, VLSP_STREAM_HEADPOSE},
    {SLOT_GAZE_POINT, VLSP_STREAM_GAZE_POINT},
    {SLOT_ADVANCED_GAZE, VLSP_STREAM_ADVANCED_GAZE},
    {SLOT_GAZE_ORIGIN, VLSP_STREAM_GAZE_ORIGIN},
    {SLOT_EYE_POSITION_NORMALIZED, VLSP_STREAM_EYE_POSITION_NORMALIZED},
    {SLOT_USER_PRESENCE, VLSP_STREAM_USER_PRESENCE},
    {SLOT_WEARABLE, VLSP_STREAM_WEARABLE},
    {SLOT_DIAGNOSTICS_IMAGE, VLSP_STREAM_DIAGNOSTICS_IMAGE},
    {SLOT_SYNCPORT, VLSP_STREAM_DIGITAL_SYNCPORT},
    {SLOT_GAZE_RAW, VLSP_STREAM_GAZE_RAW},
    {SLOT_FOVEATED_POINT, VLSP_STREAM_FOVEATED_GAZE_POINT},
    {SLOT_IMAGE, VLSP_STREAM_IMAGE},
    {SLOT_CLEAN_IR, VLSP_STREAM_CLEAN_IR},
};

// Both kinds of lost connection give the caller the same answer. Tracker errors without a row fall
// back to PLATMOD_ERROR_INTERNAL, given to the map below.
constexpr platmod_result_row kReconnectRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
};
constexpr platmod_result_map kReconnect = platmod_make_map(kReconnectRows, PLATMOD_ERROR_INTERNAL);

}  // namespace

extern "C" {

// Reconnects in two stages: the tracker first, with restart_after_reconnect as its hook, then
// velmo services if they are up. The services are finally told which streams still have a
// callback. It is refused from inside a callback.
platmod_error_t platmod_reconnect(platmod_t* m) {
    // Returned bare, because the failure macros used below take the module.
    if (m == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (platmod_in_callback(m)) return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    // A module whose start failed has no tracker to connect.
    if (!m->started.load() || m->tracker == nullptr) return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_CONNECTION_FAILED);
    tracker_error_t reconnected;
    {
        // Held for the whole reconnection, so the clock synchronisation inside the hook runs under
        // it as well.
        platmod_lock clock(m->clock_lock);
        reconnected = tracker_reconnect(m->tracker, restart_after_reconnect, m);
    }
    if (reconnected != TRACKER_ERROR_NO_ERROR) {
        // The tracker's own code is passed on here, before the mapping below narrows it to a
        // module error.
        PLATMOD_FAIL_TRACKER(m, kFile, reconnected);
        return PLATMOD_ANSWER(m, kFile, kReconnect, reconnected);
    }
    // Without services the tracker alone decides, and the reconnection is complete.
    if (!m->services_up.load()) return PLATMOD_ERROR_NO_ERROR;
    // By this point the tracker is connected again and its streams are restarted, so an error here
    // does not mean that the first stage was undone.
    if (const services_error_t e = services_reconnect(&m->services); e != SERVICES_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_CONNECTION_FAILED);
    // One place for each row of kAnnounced, so the loop below cannot overrun it however many slots
    // are set.
    vlsp_stream_t running[sizeof kAnnounced / sizeof kAnnounced[0]];
    int32_t count = 0;
    {
        // Only the list is built under the lock. The services are called after it is released, so
        // that call does not block work on the slots.
        platmod_lock callbacks(m->callback_lock);
        for (const announced_stream_t& a : kAnnounced)
            if (m->slots[a.slot].callback != nullptr) running[count++] = a.stream;
    }
    // What velmo services make of it does not change the reconnection.
    if (count > 0) services_notify_stream_status(&m->services, running, count, nullptr, 0);
    return PLATMOD_ERROR_NO_ERROR;
}


}  // extern "C"
