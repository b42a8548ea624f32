// The property family: getters and setters that ask the tracker, getters of
// the cached device status, subscribes that report a value at once, and the
// output frequency by protocol version. The properties a legacy tracker has no
// counterpart for answer NOT_SUPPORTED without a log line.
//
// No property operation holds a module lock across a tracker command: a
// subscribe reads its immediate value first and takes the callback lock only
// to store and report, since the post-connect hook takes that lock with the
// tracker's held.
#include <cstring>
#include <type_traits>

#include "platmod/platmod_internal.h"

namespace {

// Handed to PLATMOD_FAIL by the operations that answer before PLATMOD_OPERATION has run, or that
// do not use it at all.
constexpr const char* kFile = PLATMOD_FILE_CONTRACT;

// ------------------------------------------------------------ result maps

constexpr platmod_result_row kDisplayAreaSetRows[] = {
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
    {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
    {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_INTERNAL},
};
// Lists TRACKER_ERROR_NO_ERROR itself because kLensGet is built without platmod_common_map; a map
// of this kind has to name success among its own rows. A missing reply from the firmware is
// reported the same way as a lost connection.
constexpr platmod_result_row kLensGetRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
};
// The rows of kLensGetRows plus BAD_STATE, which a set reports as a calibration in progress. Keep
// the other four in step with the get rows, or the same tracker error will read differently in the
// two directions.
constexpr platmod_result_row kLensSetRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
};
// Unlike the lens rows these have no entry for TRACKER_ERROR_NOT_SUPPORTED, but they do pass
// INVALID_PARAMETER through.
constexpr platmod_result_row kTrackBoxRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
};
// A frequency set the tracker's state forbids has failed, not a calibration.
constexpr platmod_result_row kFrequencySetRows[] = {
    {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_OPERATION_FAILED},
};
// TRACKER_ERROR_INTERNAL becomes CONNECTION_FAILED here, not PLATMOD_ERROR_INTERNAL. Used for both
// ways of listing, single frequencies and pairs, so a caller sees the same codes whatever the
// protocol version.
constexpr platmod_result_row kFrequencyEnumerateRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
};
// What the enabled-eye subscribe answers when it cannot read the eye.
constexpr platmod_result_row kEnabledEyeSubscribeRows[] = {
    {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
    {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
    {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
    {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
    {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
    {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
};

// Names platmod_common_map as well, since its rows hold only the codes particular to this set and
// none for success.
constexpr platmod_result_map kDisplayAreaSet =
    platmod_make_map(kDisplayAreaSetRows, PLATMOD_ERROR_INTERNAL, &platmod_common_map);
constexpr platmod_result_map kLensGet = platmod_make_map(kLensGetRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kLensSet = platmod_make_map(kLensSetRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kTrackBox = platmod_make_map(kTrackBoxRows, PLATMOD_ERROR_INTERNAL);
// Serves all the tracker calls behind a frequency set: the direct set, the listing of the pairs
// and the set of a pair. The version query before them answers through frequency_pairs instead.
constexpr platmod_result_map kFrequencySet =
    platmod_make_map(kFrequencySetRows, PLATMOD_ERROR_INTERNAL, &platmod_common_map);
constexpr platmod_result_map kFrequencyEnumerate = platmod_make_map(kFrequencyEnumerateRows, PLATMOD_ERROR_INTERNAL);
constexpr platmod_result_map kEnabledEyeSubscribe =
    platmod_make_map(kEnabledEyeSubscribeRows, PLATMOD_ERROR_INTERNAL);

// Two overloads, one for each direction, so getters and setters convert with the same name and the
// argument type picks the direction.
platmod_point3d_t point(const tracker_point3d_t& p) { return {p.x, p.y, p.z}; }
tracker_point3d_t point(const platmod_point3d_t& p) { return {p.x, p.y, p.z}; }

// Whatever is neither left nor right becomes both, so an unexpected tracker value still gives a
// valid platmod one. The setter maps the other way by the same rule.
platmod_enabled_eye_t from_tracker_eye(tracker_enabled_eye_t eye) {
    return eye == TRACKER_ENABLED_EYE_LEFT    ? PLATMOD_ENABLED_EYE_LEFT
           : eye == TRACKER_ENABLED_EYE_RIGHT ? PLATMOD_ENABLED_EYE_RIGHT
                                              : PLATMOD_ENABLED_EYE_BOTH;
}

// False until the capabilities have been read, whatever the enabled_eye flag holds. The status
// lock is released on return, so callers can go on to a tracker command without holding it.
bool enabled_eye_capable(platmod_t* m) {
    platmod_lock lock(m->status_lock);
    return m->capabilities.read && m->capabilities.enabled_eye;
}

// ---------------------------------------------------------- cached status

enum cached_flag_t { DEVICE_PAUSED, CALIBRATION_ACTIVE, REMOTE_WAKE, POWER_SAVE, EXCLUSIVE_MODE };

// Copies the flag and its two conditions under the status lock and answers after releasing it. A
// flag counts only if the status was read and the device reported that flag; otherwise the answer
// is NOT_SUPPORTED and *out keeps its old value. For example, read true, device_paused true but
// device_paused_reported false refuses instead of answering PLATMOD_TRUE.
platmod_error_t cached_flag(platmod_t* m, cached_flag_t which, platmod_bool_t* out, const char* function) {
    if (out == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    bool value = false, reported = false, read = false;
    {
        platmod_lock lock(m->status_lock);
        const platmod_cached_status& s = m->status;
        read = s.read;
        // Each case sets the value and its own reported mark together. There is no default: a new
        // enumerator without a case would leave reported false, and the getter would answer
        // NOT_SUPPORTED.
        switch (which) {
            case DEVICE_PAUSED: value = s.device_paused, reported = s.device_paused_reported; break;
            case CALIBRATION_ACTIVE: value = s.calibration_active, reported = s.calibration_active_reported; break;
            case REMOTE_WAKE: value = s.remote_wake_active, reported = s.remote_wake_active_reported; break;
            case POWER_SAVE: value = s.power_save_active, reported = s.power_save_active_reported; break;
            case EXCLUSIVE_MODE: value = s.exclusive_mode, reported = s.exclusive_mode_reported; break;
        }
    }
    if (!read || !reported) return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
    *out = value ? PLATMOD_TRUE : PLATMOD_FALSE;
    return PLATMOD_ERROR_NO_ERROR;
}

// The faults or warnings text, at most 511 characters and the terminator;
// false when the status did not report it.
bool read_cached_text(platmod_t* m, bool faults, char* out) {
    // Held across the copy, so a status update under the same lock cannot change the text halfway
    // through. The out buffer needs room for PLATMOD_FAULTS_SIZE characters, for warnings as well
    // as faults, and is left untouched when the result is false.
    platmod_lock lock(m->status_lock);
    const platmod_cached_status& s = m->status;
    if (!s.read || !(faults ? s.faults_reported : s.warnings_reported)) return false;
    terminated_string_copy(out, faults ? s.faults : s.warnings, PLATMOD_FAULTS_SIZE);
    return true;
}

// The getter form of read_cached_text: a text that was not reported is an error here, whereas
// text_subscribe turns the same false into an empty string.
platmod_error_t cached_text(platmod_t* m, bool faults, char* out, const char* function) {
    if (out == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    return read_cached_text(m, faults, out) ? PLATMOD_ERROR_NO_ERROR : PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
}

// --------------------------------------------------------- output frequency

// Above this protocol version the tracker works with frequency pairs whose
// first member is the output frequency.
constexpr uint32_t kLastSingleFrequencyProtocol = 0x10005;
// Bounds the array in frequency_list_t; collect_frequency checks against it before every store.
constexpr int kFrequenciesMax = 64;

// The protocol version, or CONNECTION_FAILED (logged).
platmod_error_t frequency_pairs(platmod_t* m, bool* pairs, const char* function) {
    // Asked from the tracker on each call, not cached, so every frequency operation costs this
    // command first. The comparison is strict: 0x10005 still means single frequencies, 0x10006 is
    // the first version with pairs. On failure *pairs is not written, so callers return the error
    // before looking at it.
    uint32_t version = 0;
    if (tracker_get_protocol_version(m->tracker, &version) != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_REFUSE(PLATMOD_ERROR_CONNECTION_FAILED);
    *pairs = version > kLastSingleFrequencyProtocol;
    return PLATMOD_ERROR_NO_ERROR;
}

// Reads the output frequency in whichever form the protocol version has. Callers pass a non-null
// out. With pairs, the first member is converted to float and stored only on success, and the
// second is dropped; without them the tracker fills out directly. The frequency subscribe uses
// this too, as its immediate value.
platmod_error_t get_frequency(platmod_t* m, float* out, const char* function) {
    bool pairs = false;
    if (const platmod_error_t e = frequency_pairs(m, &pairs, function); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!pairs) return PLATMOD_ANSWER_BY(platmod_common_map, tracker_get_output_frequency(m->tracker, out));
    uint32_t output = 0, other = 0;
    const tracker_error_t e = tracker_get_frequencies(m->tracker, &output, &other);
    if (e == TRACKER_ERROR_NO_ERROR) *out = static_cast<float>(output);
    return PLATMOD_ANSWER_BY(platmod_common_map, e);
}

// The output frequency together with its second member. Both are kept because
// tracker_set_frequencies takes the two of them, while the property's callers name only the first.
struct frequency_pair_t {
    uint32_t output;
    uint32_t other;
};

// Passed as user data through the enumeration: wanted goes in, found and pair come out. The pair
// means something only when found is true.
struct pair_search_t {
    uint32_t wanted;
    bool found;
    frequency_pair_t pair;
};

// Enumeration callback that keeps the first pair whose output matches. It returns nothing and so
// cannot end the listing; the found test makes later matches harmless. With 60 wanted and the
// pairs (120, 1), (60, 2), (60, 3), the result is (60, 2).
void find_pair(uint32_t output, uint32_t other, void* user_data) {
    auto* search = static_cast<pair_search_t*>(user_data);
    if (search->found || output != search->wanted) return;
    search->found = true;
    search->pair = {output, other};
}

// Each output frequency once, in order of first appearance, at most 64.
struct frequency_list_t {
    float values[kFrequenciesMax];
    int count;
};

// Enumeration callback that drops the second member, so pairs differing only there give one entry.
// The pairs (60, 1), (120, 1), (60, 2) leave 60 and 120 in the list, count 2. Once the list is
// full, further new frequencies are left out without an error. The exact float comparison works
// because both sides come from the same integer conversion.
void collect_frequency(uint32_t output, uint32_t, void* user_data) {
    auto* list = static_cast<frequency_list_t*>(user_data);
    const float value = static_cast<float>(output);
    for (int i = 0; i < list->count; ++i)
        if (list->values[i] == value) return;
    if (list->count < kFrequenciesMax) list->values[list->count++] = value;
}

// Carries the caller's receiver and its user data through the tracker's single user_data pointer.
// It lives on the stack of the enumerate operation, which is enough because it is needed only
// during that call.
struct float_receiver_t {
    platmod_float_receiver_t receiver;
    void* user_data;
};

// Runs inside the tracker's enumeration and hands each frequency straight on, with no filtering of
// repeats and no limit on the number.
void pass_frequency(float frequency, void* user_data) {
    const auto* to = static_cast<const float_receiver_t*>(user_data);
    to->receiver(frequency, to->user_data);
}

// ------------------------------------------------------------- subscribes

// Whether the slot holds a callback: a second subscribe changes nothing.
bool slot_taken(platmod_t* m, platmod_slot_t slot) {
    // Only an early look: the lock is released on return, so another thread can still take the
    // slot afterwards. Its use is to spare a second subscribe the read, which may be a tracker
    // command; store_and_report makes the binding test.
    platmod_lock lock(m->callback_lock);
    return m->slots[slot].callback != nullptr;
}

// Stores the callback and reports the value read beforehand, under the
// callback lock, so that no processing step delivers a change in between.
template <typename Callback, typename Report>
platmod_error_t store_and_report(platmod_t* m, platmod_slot_t slot, Callback callback, void* user_data,
                                 Report report) {
    // Must not be held yet when a tracker command runs. The post-connect hook takes this lock
    // while holding the tracker's, so taking them in the opposite order here could leave two
    // threads waiting for each other.
    platmod_lock lock(m->callback_lock);
    // Tested again because the value was read with no lock held, and another subscribe may have
    // filled the slot meanwhile. The first one stored stays, and the later caller's callback is
    // not run.
    if (m->slots[slot].callback != nullptr) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    // The slots keep every callback as one generic pointer type, so whoever calls from a slot must
    // cast back to the exact type first. The immediate report avoids this by using the typed
    // callback it was given.
    platmod_set_slot(m, slot, reinterpret_cast<platmod_any_callback_t>(callback), user_data);
    // Declared after the lock, so it ends before the lock is released, and the report runs inside
    // both.
    platmod_callback_scope scope(m);
    report(callback, user_data);
    return PLATMOD_ERROR_NO_ERROR;
}

// Records go to the callbacks by pointer, plain values as they are.
template <typename T>
auto as_argument(const T& value) {
    // The pointer refers to the caller's object, not to a copy, so it is valid only as long as
    // that object. In subscribe this is the local value, which outlives the report but not the
    // subscribe call; a callback that wants to keep a record has to copy it. Enums and integers
    // are not class types and go by value.
    if constexpr (std::is_class_v<T>) return &value;
    else return value;
}

// Reads the immediate value with no lock held, then stores and reports.
template <typename Callback, typename Read>
platmod_error_t subscribe(platmod_t* m, platmod_slot_t slot, Callback callback, void* user_data,
                          const char* function, Read read) {
    // The checks run from cheap to costly: argument, slot, then the read. A repeated subscribe is
    // answered without PLATMOD_REFUSE, unlike the null callback.
    if (callback == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    if (slot_taken(m, slot)) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    // The read has no way to report failure: whatever it returns is delivered and the subscribe
    // goes on. A property whose failed read must refuse the subscribe needs its own sequence, as
    // the enabled eye has.
    const auto value = read();
    return store_and_report(m, slot, callback, user_data, [&](Callback c, void* u) { c(as_argument(value), u); });
}

// Faults or warnings: the cached text, or an empty one when the status has none.
template <typename Record, typename Callback>
platmod_error_t text_subscribe(platmod_t* m, platmod_slot_t slot, Callback callback, void* user_data,
                               const char* function) {
    // The slot also selects the text: SLOT_FAULTS reads the faults, any other slot the warnings.
    // Record needs a member named text with room for PLATMOD_FAULTS_SIZE characters, the bound
    // read_cached_text copies with.
    return subscribe(m, slot, callback, user_data, function, [&] {
        Record text = {};
        if (!read_cached_text(m, slot == SLOT_FAULTS, text.text)) text.text[0] = '\0';
        return text;
    });
}

// The caller chooses the answer for an empty slot, since the enabled eye reports it as an error
// and the other properties do not. Callback and user data are cleared together under the callback
// lock, so this waits for an immediate report running on another thread.
platmod_error_t unsubscribe(platmod_t* m, platmod_slot_t slot, platmod_error_t when_empty) {
    platmod_lock lock(m->callback_lock);
    if (m->slots[slot].callback == nullptr) return when_empty;
    platmod_set_slot(m, slot, nullptr, nullptr);
    return PLATMOD_ERROR_NO_ERROR;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- getters

// The cached status, as the connection read it and notifications changed it.
#define PLATMOD_CACHED_FLAG_GET(name, which)                                                              \
    platmod_error_t platmod_property_##name##_get(platmod_t* module, platmod_device_handle_t,            \
                                                  platmod_bool_t* value) {                               \
        PLATMOD_OPERATION(module);                                                                       \
        return cached_flag(m, which, value, function);                                                   \
    }

// The null test on value and the status lock are both in cached_flag, so the expansions add
// nothing of their own. These answer from the cache without a tracker command.
PLATMOD_CACHED_FLAG_GET(device_paused, DEVICE_PAUSED)
PLATMOD_CACHED_FLAG_GET(calibration_active, CALIBRATION_ACTIVE)
PLATMOD_CACHED_FLAG_GET(remote_wake_active, REMOTE_WAKE)
PLATMOD_CACHED_FLAG_GET(power_save_active, POWER_SAVE)
PLATMOD_CACHED_FLAG_GET(exclusive_mode, EXCLUSIVE_MODE)

platmod_error_t platmod_property_calibration_id_get(platmod_t* module, platmod_device_handle_t, uint32_t* value) {
    // Follows the same rule as cached_flag, read and reported, but for a number instead of a flag.
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    {
        // The inner block ends the lock's scope, so the refusal below it is made with the status
        // lock already released.
        platmod_lock lock(m->status_lock);
        if (m->status.read && m->status.calibration_id_reported) {
            *value = m->status.calibration_id;
            return PLATMOD_ERROR_NO_ERROR;
        }
    }
    return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
}

// True selects the faults in cached_text, false the warnings.
platmod_error_t platmod_property_faults_get(platmod_t* module, platmod_device_handle_t, char* text, size_t) {
    PLATMOD_OPERATION(module);
    return cached_text(m, true, text, function);
}

platmod_error_t platmod_property_warnings_get(platmod_t* module, platmod_device_handle_t, char* text, size_t) {
    PLATMOD_OPERATION(module);
    return cached_text(m, false, text, function);
}

// Asks the tracker each time; the name is not part of the cached status used here.
platmod_error_t platmod_property_device_name_get(platmod_t* module, platmod_device_handle_t, char* name) {
    PLATMOD_OPERATION(module);
    if (name == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // The tracker writes into this local buffer of its own size, and the copy is then bounded by
    // PLATMOD_DEVICE_NAME_SIZE, which the caller's buffer must hold. The two sizes are separate
    // constants, so the name is cut if it does not fit. On failure the caller's buffer stays as it
    // was.
    char read[TRACKER_NAME_SIZE] = {};
    const tracker_error_t e = tracker_get_device_name(m->tracker, &read);
    if (e == TRACKER_ERROR_NO_ERROR) terminated_string_copy(name, read, PLATMOD_DEVICE_NAME_SIZE);
    return PLATMOD_ANSWER_BY(platmod_common_map, e);
}

platmod_error_t platmod_property_display_area_get(platmod_t* module, platmod_device_handle_t,
                                                  platmod_display_area_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // Read into a local tracker record and converted only on success, so a failed call leaves
    // *value unchanged. The lens, track box and enabled eye getters work the same way.
    tracker_display_area_t area = {};
    const tracker_error_t e = tracker_get_display_area(m->tracker, &area);
    // Three corners describe the area; the order in the braces must follow the member order of
    // platmod_display_area_t, because nothing here names the members.
    if (e == TRACKER_ERROR_NO_ERROR) *value = {point(area.top_left), point(area.top_right), point(area.bottom_left)};
    return PLATMOD_ANSWER_BY(platmod_common_map, e);
}

platmod_error_t platmod_property_lens_configuration_get(platmod_t* module, platmod_device_handle_t,
                                                        platmod_lens_configuration_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    tracker_lens_configuration_t lens = {};
    // Answered through kLensGet, not the common map, so the codes a caller sees are just those its
    // rows and default allow.
    const tracker_error_t e = tracker_get_lens_configuration(m->tracker, &lens);
    if (e == TRACKER_ERROR_NO_ERROR) *value = {point(lens.left), point(lens.right)};
    return PLATMOD_ANSWER_BY(kLensGet, e);
}

platmod_error_t platmod_property_track_box_get(platmod_t* module, platmod_device_handle_t,
                                               platmod_track_box_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    tracker_track_box_t box = {};
    const tracker_error_t e = tracker_get_track_box(m->tracker, &box);
    // The corners are copied by index, so their order is the tracker's own.
    if (e == TRACKER_ERROR_NO_ERROR)
        for (int i = 0; i < 8; ++i) value->corners[i] = point(box.corners[i]);
    return PLATMOD_ANSWER_BY(kTrackBox, e);
}

platmod_error_t platmod_property_enabled_eye_get(platmod_t* module, platmod_device_handle_t,
                                                 platmod_enabled_eye_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // Refused before any command is sent when the capabilities are unread or lack the enabled eye.
    // The setter and the subscribe make the same test.
    if (!enabled_eye_capable(m)) return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
    tracker_enabled_eye_t eye = 0;
    const tracker_error_t e = tracker_get_enabled_eye(m->tracker, &eye);
    if (e == TRACKER_ERROR_NO_ERROR) *value = from_tracker_eye(eye);
    return PLATMOD_ANSWER_BY(platmod_common_map, e);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_get(platmod_t* module, platmod_device_handle_t,
                                                                    float* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    return get_frequency(m, value, function);
}

platmod_error_t platmod_property_hardware_configuration_get(platmod_t* module, platmod_device_handle_t,
                                                            platmod_hardware_configuration_t*) {
    return PLATMOD_FAIL(module, kFile, PLATMOD_ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------- setters

platmod_error_t platmod_property_device_paused_set(platmod_t* module, platmod_device_handle_t, platmod_bool_t value) {
    // Only PLATMOD_TRUE pauses; every other value resumes. The conditional expression sends just
    // one of the two commands. The setter does not write the cached status itself, so
    // platmod_property_device_paused_get goes on answering from the cache until that is updated.
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(platmod_common_map,
                  value == PLATMOD_TRUE ? tracker_pause_device(m->tracker) : tracker_resume_device(m->tracker));
}

platmod_error_t platmod_property_remote_wake_active_set(platmod_t* module, platmod_device_handle_t,
                                                        platmod_bool_t value) {
    // Same rule as the paused setter: PLATMOD_TRUE activates, any other value deactivates.
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(platmod_common_map, value == PLATMOD_TRUE ? tracker_remote_wake_activate(m->tracker)
                                                            : tracker_remote_wake_deactivate(m->tracker));
}

platmod_error_t platmod_property_power_save_active_set(platmod_t* module, platmod_device_handle_t,
                                                       platmod_bool_t value) {
    PLATMOD_OPERATION(module);
    return PLATMOD_ANSWER_BY(platmod_common_map, value == PLATMOD_TRUE ? tracker_power_save_activate(m->tracker)
                                                            : tracker_power_save_deactivate(m->tracker));
}

platmod_error_t platmod_property_device_name_set(platmod_t* module, platmod_device_handle_t, const char* name) {
    PLATMOD_OPERATION(module);
    if (name == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // At most 63 characters, as the device name holds.
    char copy[PLATMOD_DEVICE_NAME_SIZE];
    // Cuts a longer name instead of refusing it and makes sure the tracker gets a terminated
    // string: a name of 70 characters is sent as its first 63.
    terminated_string_copy(copy, name, sizeof copy);
    return PLATMOD_ANSWER_BY(platmod_common_map, tracker_set_device_name(m->tracker, copy));
}

platmod_error_t platmod_property_display_area_set(platmod_t* module, platmod_device_handle_t,
                                                  const platmod_display_area_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    // Built in the tracker's own type on the stack and passed by address. As in the getter, the
    // values are matched to members by position.
    const tracker_display_area_t area = {point(value->top_left), point(value->top_right), point(value->bottom_left)};
    return PLATMOD_ANSWER_BY(kDisplayAreaSet, tracker_set_display_area(m->tracker, &area));
}

platmod_error_t platmod_property_lens_configuration_set(platmod_t* module, platmod_device_handle_t,
                                                        const platmod_lens_configuration_t* value) {
    PLATMOD_OPERATION(module);
    if (value == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    const tracker_lens_configuration_t lens = {point(value->left), point(value->right)};
    // A BAD_STATE from the tracker is reported as CALIBRATION_IN_PROGRESS through kLensSet, a code
    // the getter's rows do not contain.
    return PLATMOD_ANSWER_BY(kLensSet, tracker_set_lens_configuration(m->tracker, &lens));
}

platmod_error_t platmod_property_enabled_eye_set(platmod_t* module, platmod_device_handle_t,
                                                 platmod_enabled_eye_t value) {
    PLATMOD_OPERATION(module);
    if (!enabled_eye_capable(m)) return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
    // An unknown value is sent as both eyes and not refused, the mirror of from_tracker_eye.
    const tracker_enabled_eye_t eye = value == PLATMOD_ENABLED_EYE_LEFT    ? TRACKER_ENABLED_EYE_LEFT
                                      : value == PLATMOD_ENABLED_EYE_RIGHT ? TRACKER_ENABLED_EYE_RIGHT
                                                                           : TRACKER_ENABLED_EYE_BOTH;
    return PLATMOD_ANSWER_BY(platmod_common_map, tracker_set_enabled_eye(m->tracker, eye));
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_set(platmod_t* module, platmod_device_handle_t,
                                                                    float value) {
    // With single frequencies the value goes to the tracker as it is, fractions included. With
    // pairs the tracker needs both members, so the pair is looked up by its output frequency
    // first. If 60 is asked for and (60, 2) is the first match, the tracker is sent 60 and 2.
    PLATMOD_OPERATION(module);
    bool pairs = false;
    if (const platmod_error_t e = frequency_pairs(m, &pairs, function); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!pairs) return PLATMOD_ANSWER_BY(kFrequencySet, tracker_set_output_frequency(m->tracker, value));
    // Whole hertz; NaN, negative and huge values name no pair.
    pair_search_t search = {platmod_saturate_frequency(value), false, {}};
    const tracker_error_t listed = tracker_enumerate_frequencies(m->tracker, find_pair, &search);
    // Tested before found: a failed listing says nothing about whether the frequency exists, so it
    // must report the tracker's error and not INVALID_PARAMETER.
    if (listed != TRACKER_ERROR_NO_ERROR) return PLATMOD_ANSWER_BY(kFrequencySet, listed);
    // The listing worked but has no such output frequency, so nothing is sent and the current pair
    // stays in force.
    if (!search.found) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    return PLATMOD_ANSWER_BY(kFrequencySet, tracker_set_frequencies(m->tracker, search.pair.output, search.pair.other));
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t* module, platmod_device_handle_t,
                                                                          platmod_float_receiver_t receiver,
                                                                          void* user_data) {
    // Lists the output frequencies to the receiver. The two protocol forms differ in timing:
    // single frequencies are passed on while the tracker enumerates, pairs are collected first and
    // reported after the command has returned.
    PLATMOD_OPERATION(module);
    if (receiver == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    bool pairs = false;
    if (const platmod_error_t e = frequency_pairs(m, &pairs, function); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (!pairs) {
        float_receiver_t to = {receiver, user_data};
        const tracker_error_t e = tracker_enumerate_output_frequencies(m->tracker, pass_frequency, &to);
        return PLATMOD_ANSWER_BY(kFrequencyEnumerate, e);
    }
    // Collected first because several pairs can share an output frequency and the receiver should
    // see it once. The braces set count to zero, which collect_frequency relies on.
    frequency_list_t list = {};
    const tracker_error_t e = tracker_enumerate_frequencies(m->tracker, collect_frequency, &list);
    // Returning here means the receiver gets nothing from a listing of pairs that failed, not even
    // the entries collected before the error.
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_ANSWER_BY(kFrequencyEnumerate, e);
    for (int i = 0; i < list.count; ++i) receiver(list.values[i], user_data);
    return PLATMOD_ERROR_NO_ERROR;
}

// ------------------------------------------------------------- subscribes

// Unsubscribes answer 0, set or not.
#define PLATMOD_UNSUBSCRIBE(name, slot)                                                                  \
    platmod_error_t platmod_property_##name##_unsubscribe(platmod_t* module, platmod_device_handle_t) {  \
        PLATMOD_OPERATION(module);                                                                       \
        return unsubscribe(m, slot, PLATMOD_ERROR_NO_ERROR);                                             \
    }

// Subscriptions whose immediate value is fixed: a device counts as paused
// until told otherwise, the others as off.
#define PLATMOD_VALUE_SUBSCRIPTION(name, slot, callback_type, value_type, value)                         \
    platmod_error_t platmod_property_##name##_subscribe(platmod_t* module, platmod_device_handle_t,      \
                                                        callback_type callback, void* user_data) {       \
        PLATMOD_OPERATION(module);                                                                       \
        return subscribe(m, slot, callback, user_data, function, [] { return value_type{value}; });      \
    }                                                                                                    \
    PLATMOD_UNSUBSCRIBE(name, slot)

// Each line makes a subscribe and its unsubscribe. The fixed value is reported without looking at
// the cached status, so it can differ from what the getter of the same property answers at that
// moment.
PLATMOD_VALUE_SUBSCRIPTION(device_paused, SLOT_DEVICE_PAUSED, platmod_bool_callback_t, platmod_bool_t, PLATMOD_TRUE)
PLATMOD_VALUE_SUBSCRIPTION(calibration_active, SLOT_CALIBRATION_ACTIVE, platmod_bool_callback_t, platmod_bool_t,
                           PLATMOD_FALSE)
PLATMOD_VALUE_SUBSCRIPTION(power_save_active, SLOT_POWER_SAVE_ACTIVE, platmod_bool_callback_t, platmod_bool_t,
                           PLATMOD_FALSE)
PLATMOD_VALUE_SUBSCRIPTION(exclusive_mode, SLOT_EXCLUSIVE_MODE, platmod_bool_callback_t, platmod_bool_t,
                           PLATMOD_FALSE)
PLATMOD_VALUE_SUBSCRIPTION(calibration_id, SLOT_CALIBRATION_ID, platmod_uint32_callback_t, uint32_t, 0)

platmod_error_t platmod_property_display_area_subscribe(platmod_t* module, platmod_device_handle_t,
                                                        platmod_display_area_callback_t callback, void* user_data) {
    PLATMOD_OPERATION(module);
    // The immediate report is a zeroed area, passed by pointer since it is a record; the tracker
    // is not asked. A callback has to expect all corners at zero on this first call.
    return subscribe(m, SLOT_DISPLAY_AREA, callback, user_data, function, [] { return platmod_display_area_t{}; });
}
PLATMOD_UNSUBSCRIBE(display_area, SLOT_DISPLAY_AREA)

platmod_error_t platmod_property_track_box_subscribe(platmod_t* module, platmod_device_handle_t,
                                                     platmod_track_box_callback_t callback, void* user_data) {
    // A null module or callback is answered here, ahead of PLATMOD_OPERATION, so the two share one
    // code. Since the callback is known to be set afterwards, the null test in subscribe does not
    // fire for this property.
    if (module == nullptr || callback == nullptr) return PLATMOD_FAIL(module, kFile, PLATMOD_ERROR_INVALID_PARAMETER);
    PLATMOD_OPERATION(module);
    // As with the display area, the first report is a zeroed record and not the tracker's current
    // box.
    return subscribe(m, SLOT_TRACK_BOX, callback, user_data, function, [] { return platmod_track_box_t{}; });
}
platmod_error_t platmod_property_track_box_unsubscribe(platmod_t* module, platmod_device_handle_t) {
    // Answers a null module directly, without PLATMOD_FAIL, which the subscribe uses for the same
    // case.
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    PLATMOD_OPERATION(module);
    return unsubscribe(m, SLOT_TRACK_BOX, PLATMOD_ERROR_NO_ERROR);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_subscribe(platmod_t* module, platmod_device_handle_t,
                                                                          platmod_uint32_callback_t callback,
                                                                          void* user_data) {
    PLATMOD_OPERATION(module);
    // The lambda runs before the callback lock is taken, which matters here because get_frequency
    // sends one or two tracker commands.
    return subscribe(m, SLOT_OUTPUT_FREQUENCY, callback, user_data, function, [&] {
        float frequency = 0.0f;
        // A failed read does not refuse the subscribe; the callback is stored and told 0. The
        // value is reset because get_frequency may have handed the variable itself to the tracker.
        if (get_frequency(m, &frequency, function) != PLATMOD_ERROR_NO_ERROR) frequency = 0.0f;
        // Whole hertz, as the change notifications report it.
        return platmod_saturate_frequency(frequency);
    });
}
PLATMOD_UNSUBSCRIBE(advanced_gaze_output_frequency, SLOT_OUTPUT_FREQUENCY)

platmod_error_t platmod_property_faults_subscribe(platmod_t* module, platmod_device_handle_t,
                                                  platmod_faults_callback_t callback, void* user_data) {
    PLATMOD_OPERATION(module);
    // Succeeds even when the status holds no faults text: the callback then receives an empty
    // string, where the getter would answer NOT_SUPPORTED.
    return text_subscribe<platmod_faults_t>(m, SLOT_FAULTS, callback, user_data, function);
}
PLATMOD_UNSUBSCRIBE(faults, SLOT_FAULTS)

platmod_error_t platmod_property_warnings_subscribe(platmod_t* module, platmod_device_handle_t,
                                                    platmod_warnings_callback_t callback, void* user_data) {
    PLATMOD_OPERATION(module);
    return text_subscribe<platmod_warnings_t>(m, SLOT_WARNINGS, callback, user_data, function);
}
PLATMOD_UNSUBSCRIBE(warnings, SLOT_WARNINGS)

platmod_error_t platmod_property_enabled_eye_subscribe(platmod_t* module, platmod_device_handle_t,
                                                       platmod_enabled_eye_callback_t callback, void* user_data) {
    // Repeats the steps of subscribe instead of calling it, because here a failed read must refuse
    // the subscription. The order matters: capability and slot are tested before the tracker
    // command, and the command is done before store_and_report takes the callback lock.
    PLATMOD_OPERATION(module);
    if (callback == nullptr) return PLATMOD_REFUSE(PLATMOD_ERROR_INVALID_PARAMETER);
    if (!enabled_eye_capable(m)) return PLATMOD_REFUSE(PLATMOD_ERROR_NOT_SUPPORTED);
    if (slot_taken(m, SLOT_ENABLED_EYE)) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    tracker_enabled_eye_t eye = 0;
    const tracker_error_t e = tracker_get_enabled_eye(m->tracker, &eye);
    // Leaves the slot empty, so the caller can simply subscribe again later.
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_ANSWER_BY(kEnabledEyeSubscribe, e);
    const platmod_enabled_eye_t value = from_tracker_eye(eye);
    // Passes the enum by value, as as_argument would. The slot is tested once more inside, so
    // ALREADY_SUBSCRIBED is still possible after a successful read.
    return store_and_report(m, SLOT_ENABLED_EYE, callback, user_data,
                            [&](platmod_enabled_eye_callback_t c, void* u) { c(value, u); });
}
platmod_error_t platmod_property_enabled_eye_unsubscribe(platmod_t* module, platmod_device_handle_t) {
    PLATMOD_OPERATION(module);
    // The one unsubscribe here that answers NOT_SUBSCRIBED when the slot is empty; a second call
    // in a row therefore fails, while for the other slots it succeeds.
    return unsubscribe(m, SLOT_ENABLED_EYE, PLATMOD_ERROR_NOT_SUBSCRIBED);
}

// ------------------------------------------------- no legacy counterpart

#define PLATMOD_PROPERTY_GET(name, type)                                                              \
    platmod_error_t platmod_property_##name##_get(platmod_t*, platmod_device_handle_t, type) {        \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }
// The parameters are unnamed and never looked at, so null pointers get the same answer as valid
// ones. The getters likewise leave the caller's output unwritten.
#define PLATMOD_PROPERTY_SET(name, type)                                                              \
    platmod_error_t platmod_property_##name##_set(platmod_t*, platmod_device_handle_t, type) {        \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }
// Nothing is stored and the callback is never run, not even for an immediate value, so the
// unsubscribe has nothing to undo and gives the same code.
#define PLATMOD_PROPERTY_SUBSCRIPTION(name, callback_type)                                            \
    platmod_error_t platmod_property_##name##_subscribe(platmod_t*, platmod_device_handle_t,          \
                                                        callback_type, void*) {                       \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }                                                                                                 \
    platmod_error_t platmod_property_##name##_unsubscribe(platmod_t*, platmod_device_handle_t) {      \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                           \
    }

// The lines follow no full pattern: some properties have only a getter or only a subscription.
// Giving one of them a real implementation means removing its line here, or the function would be
// defined twice.
PLATMOD_PROPERTY_GET(lens_configuration_extended, platmod_lens_configuration_extended_t*)
PLATMOD_PROPERTY_SET(lens_configuration_extended, const platmod_lens_configuration_extended_t*)
PLATMOD_PROPERTY_GET(face_id_status, platmod_face_id_status_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(face_id_status, platmod_face_id_status_callback_t)
PLATMOD_PROPERTY_GET(face_id_parameters, platmod_face_id_parameters_t*)
PLATMOD_PROPERTY_SET(face_id_parameters, const platmod_face_id_parameters_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(face_id_parameters, platmod_face_id_parameters_callback_t)
PLATMOD_PROPERTY_GET(display_id, platmod_display_id_t*)
PLATMOD_PROPERTY_SET(display_id, const platmod_display_id_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(display_id, platmod_display_id_callback_t)
PLATMOD_PROPERTY_GET(calibration_stimulus_points, platmod_calibration_stimulus_points_t*)
PLATMOD_PROPERTY_SUBSCRIPTION(presence, platmod_presence_callback_t)
PLATMOD_PROPERTY_SUBSCRIPTION(ambient_light_level, platmod_ambient_light_level_callback_t)

}  // extern "C"
