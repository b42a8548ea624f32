/*
 * Keeps what is known about the connected device: its handle, the connect response with its
 * capability lists, and a flag for a pending shutdown. A connect change from the module is
 * translated through the tables below into PRP ids and stored; support queries and the response
 * copy then read that stored report. A reset empties the report and raises the shutdown flag,
 * which the next state check hands out and clears. All of this is shared between callers under one
 * mutex, so creation must succeed before other use, and destruction must come after the last use.
 */
#include "pris/device_state.h"

#include <cstddef>
#include <cstring>

#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"

// The position in the table is the module's property number, so rows must not be reordered or
// removed. The code that reads it drops a result of 0, which relies on PRP_PROPERTY_ENUM_INVALID
// being 0. If PLATMOD_PROPERTY_COUNT grows without a new row, the missing entry is zero and that
// property is silently left out of the lists.
const prp_property_enum_t prp_property_from_platmod_property[PLATMOD_PROPERTY_COUNT] = {
    PRP_PROPERTY_ENUM_DISPLAY_AREA,                  // 0 display area
    PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE,       // 1 track box
    PRP_PROPERTY_ENUM_DEVICE_PAUSED,                 // 2
    PRP_PROPERTY_ENUM_DEVICE_NAME,                   // 3
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION,            // 4
    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE,            // 5
    PRP_PROPERTY_ENUM_CALIBRATION_ID,                // 6
    PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE,            // 7
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE,             // 8
    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,  // 9
    PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION,        // 10
    PRP_PROPERTY_ENUM_ENABLED_EYE,                   // 11
    PRP_PROPERTY_ENUM_FACE_ID_STATE,                 // 12 face id status
    PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,            // 13
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE,                // 14
    PRP_PROPERTY_ENUM_INVALID,                       // 15 names no property
    PRP_PROPERTY_ENUM_DISPLAY_ID,                    // 16
    PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS,   // 17
    PRP_PROPERTY_ENUM_PRESENCE,                      // 18
    PRP_PROPERTY_ENUM_FAULTS,                        // 19
    PRP_PROPERTY_ENUM_WARNINGS,                      // 20
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,   // 21
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,           // 22
};

// Indexed by the module's command number, with the same rule that 0 means no counterpart. The
// unused numbers 12 and 13 must keep their places, or the commands from 14 on would be translated
// to their neighbours.
const prp_command_enum_t prp_command_enum_from_platmod_command[PLATMOD_COMMAND_COUNT] = {
    PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE,            // 0
    PRP_COMMAND_ENUM_CALIBRATION_APPLY,               // 1
    PRP_COMMAND_ENUM_CALIBRATION_CLEAR,               // 2
    PRP_COMMAND_ENUM_CALIBRATION_START,               // 3
    PRP_COMMAND_ENUM_CALIBRATION_STOP,                // 4
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D,     // 5
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D,     // 6
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D,     // 7
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D,     // 8
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY,   // 9
    PRP_COMMAND_ENUM_CUSTOM,                          // 10 custom command
    PRP_COMMAND_ENUM_TIMESTAMP_GET,                   // 11
    PRP_COMMAND_ENUM_INVALID,                         // 12 not used
    PRP_COMMAND_ENUM_INVALID,                         // 13 not used
    PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE,      // 14
    PRP_COMMAND_ENUM_LOGS_RETRIEVE,                   // 15 log files retrieve
    PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR,            // 16
    PRP_COMMAND_ENUM_FACE_ID_ENROLL,                  // 17
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D,    // 18
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D,    // 19
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE,  // 20
    PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE,            // 21
    PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE,               // 22
};

// User presence (8) is no stream here: it makes the USER_PRESENCE property notify.
const uint8_t prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_COUNT] = {
    PRP_STREAM_ENUM_CUSTOM,                          // 0
    PRP_STREAM_ENUM_HEADPOSE,                        // 1
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,     // 2
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION,     // 3
    PRP_STREAM_ENUM_GAZE_POINT,                      // 4
    PRP_STREAM_ENUM_GAZE_ORIGIN,                     // 5
    PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,         // 6
    PRP_STREAM_ENUM_ADVANCED_GAZE,                   // 7
    PRP_STREAM_ENUM_INVALID,                         // 8 user presence
    PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER,         // 9
    PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION,         // 10
    PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS,           // 11
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE,        // 12
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED,       // 13
    PRP_STREAM_ENUM_IMAGE_COLLECTION,                // 14
    PRP_STREAM_ENUM_MULTIPLE_FACES,                  // 15
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY,          // 16
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z,           // 17
    PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE,          // 18
    PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE,               // 19
    PRP_STREAM_ENUM_WEARABLE_FOVEATED,               // 20
    PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS,  // 21
    PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE,   // 22
    PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,          // 23
    PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD,  // 24
    PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF,    // 25
    PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION,       // 26
    PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION,  // 27
    PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE,            // 28
    PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT,           // 29
    PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE,      // 30
    PRP_STREAM_ENUM_WEARABLE_IMAGE,                  // 31
    PRP_STREAM_ENUM_DEVICE_LOG,                      // 32
    PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS,           // 33
};

// Indexed by the module's compound stream number. The members of a compound stream are not listed
// here; the device reports them, and they go through the plain stream table.
const prp_compound_stream_enum_t prp_compound_stream_enum_from_platmod_compound_stream[PLATMOD_COMPOUND_STREAM_COUNT] = {
    PRP_COMPOUND_STREAM_ENUM_WEARABLE,                 // 0
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER,        // 1
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,        // 2
    PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,  // 3
};

namespace {

constexpr const char* source_file = "device_state";

// Holds the state's mutex for the life of a local variable, so each early return releases it. The
// fill helpers below take no lock themselves and count on their caller holding this one. With a
// null mutex, as after a failed create or after destroy, it does nothing and the access is not
// guarded.
struct locked {
    explicit locked(device_state_t* state) : mutex(state->mutex) {
        if (mutex != nullptr) sif_mutex_lock(mutex);
    }
    ~locked() {
        if (mutex != nullptr) sif_mutex_unlock(mutex);
    }
    // A copy of the pointer, so the destructor unlocks the very mutex the constructor locked.
    sif_mutex* mutex;
};

// Bounds a reported count before it is used as a loop limit: with a limit of 32, a count of 40
// gives 32 and -3 gives 0, which skips the loop.
int32_t clamp(int32_t count, int32_t most) {
    if (count < 0) return 0;
    return count > most ? most : count;
}

// Looks up a module number in one of the tables and returns 0 for a number outside it. Callers can
// thus treat "out of range" and "has no counterpart" alike with a single test. For streams, 1
// gives PRP_STREAM_ENUM_HEADPOSE, while -1 gives 0 without touching the table.
template <typename T>
uint32_t translate(int32_t value, const T* table, size_t size) {
    if (value < 0 || size_t(value) >= size) return 0;
    return uint32_t(table[value]);
}

// A list being filled: duplicates are skipped, and the first value beyond its
// capacity is reported once.
template <typename T>
struct list_filler {
    T* entries;
    // Points at the counter inside the report, so the stored length is right after each add and no
    // final step is needed.
    int32_t* count;
    // Must not exceed the real length of entries; it is the sole bound on writing.
    int32_t capacity;
    // A plural noun that is put into the warning text, such as "streams".
    const char* name;
    const device_state_t* state;
    // Belongs to one filler, so each list that overflows gets its own warning and further drops
    // from it are silent.
    bool warned;

    // Looks for a duplicate before it looks at the capacity, so repeating a value already held
    // never counts as an overflow. With capacity 2, adding 5, 5, 7, 9 stores 5 and 7 and warns
    // about 9.
    void add(uint32_t value) {
        for (int32_t i = 0; i < *count; ++i)
            if (uint32_t(entries[i]) == value) return;
        if (*count >= capacity) {
            if (!warned && state->log != nullptr)
                PRIS_WARNING(state->log, state->tag != nullptr ? state->tag : PRIS_TAG_GENERAL,
                             "Device reports more %s than the %d the service keeps, dropping %u", name,
                             int(capacity), unsigned(value));
            warned = true;
            return;
        }
        entries[(*count)++] = T(value);
    }
};

// Starts a list afresh: the count is set to 0 here, so a new connect replaces the old list and
// does not extend it. Old entries beyond the new count stay in memory and must not be read.
template <typename T>
list_filler<T> filler(T* entries, int32_t* count, int32_t capacity, const char* name, const device_state_t* state) {
    *count = 0;
    return {entries, count, capacity, name, state, false};
}

// Rebuilds the capability lists of the report from the module's record. The caller holds the lock.
// Each list follows one pattern: bound the reported count, translate each number, drop what
// translates to 0, and let the filler deal with duplicates and overflow.
void fill_capabilities(device_state_t* state, const platmod_device_list_changed_data_t& r) {
    prp_command_device_connect_response_t& c = state->report;
    const int32_t most = PLATMOD_CAPABILITY_LIST_SIZE;

    auto commands = filler(c.commands, &c.command_count, PRP_COMMANDCOUNT, "commands", state);
    // Added first, so it stays at the head of the list and cannot be crowded out by what the
    // device reports.
    commands.add(PRP_COMMAND_ENUM_DEVICE_CONNECT);
    for (int32_t i = 0; i < clamp(r.command_count, most); ++i) {
        const uint32_t id = translate(r.commands[i], prp_command_enum_from_platmod_command, PLATMOD_COMMAND_COUNT);
        if (id != 0) commands.add(id);
    }
    // These are listed whatever the device reports; the module's command table has no entry that
    // yields them. They come after the device's own commands, so they need room left in the list.
    const prp_command_enum_t always[] = {
        PRP_COMMAND_ENUM_STREAM_START,        PRP_COMMAND_ENUM_STREAM_STOP,
        PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP,
        PRP_COMMAND_ENUM_CUSTOM_STREAM_START, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP,
        PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP};
    for (prp_command_enum_t command : always) commands.add(command);

    bool user_presence = false;
    auto streams = filler(c.streams, &c.stream_count, PRP_STREAMCOUNT, "streams", state);
    for (int32_t i = 0; i < clamp(r.stream_count, most); ++i) {
        // Has to be tested on the module's number, because translation turns user presence into
        // the invalid stream and the information would be gone.
        if (r.streams[i] == PLATMOD_STREAM_USER_PRESENCE) user_presence = true;
        const uint32_t id = translate(r.streams[i], prp_stream_enum_from_platmod_stream, PLATMOD_STREAM_COUNT);
        if (id != 0) streams.add(id);
    }

    auto enumerable = filler(c.enumerable_properties, &c.enumerable_property_count, PRP_PROPERTYCOUNT,
                             "enumerable properties", state);
    for (int32_t i = 0; i < clamp(r.property_enumerate_count, most); ++i) {
        const uint32_t id =
            translate(r.property_enumerate[i], prp_property_from_platmod_property, PLATMOD_PROPERTY_COUNT);
        if (id != 0) enumerable.add(id);
    }

    // Indexed by property id: entry i is i when property i notifies.
    std::memset(c.notifying_properties, 0, sizeof c.notifying_properties);
    // Presence arrives as a stream from the module but is offered to clients as a notifying
    // property, so it is entered here and not in the stream list.
    if (user_presence) c.notifying_properties[PRP_PROPERTY_ENUM_USER_PRESENCE] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    for (int32_t i = 0; i < clamp(r.property_subscribe_count, most); ++i) {
        const uint32_t id =
            translate(r.property_subscribe[i], prp_property_from_platmod_property, PLATMOD_PROPERTY_COUNT);
        // The id serves as index and as value, so two module entries for the same property just
        // write the same slot again. For example, module property 2 sets the slot of
        // PRP_PROPERTY_ENUM_DEVICE_PAUSED.
        if (id != 0) c.notifying_properties[id] = prp_property_enum_t(id);
    }
    // Field of use is not in the module's property table, so it is added by hand, here and in the
    // readable list. It is not added to the writable list.
    c.notifying_properties[PRP_PROPERTY_ENUM_FIELD_OF_USE] = PRP_PROPERTY_ENUM_FIELD_OF_USE;
    // The count is the length of the whole array, not the number of properties that notify. A
    // reader has to walk all slots and skip the zero ones.
    c.notifying_property_count = PRP_PROPERTYCOUNT;

    auto readable =
        filler(c.readable_properties, &c.readable_property_count, PRP_PROPERTYCOUNT, "readable properties", state);
    for (int32_t i = 0; i < clamp(r.property_get_count, most); ++i) {
        const uint32_t id = translate(r.property_get[i], prp_property_from_platmod_property, PLATMOD_PROPERTY_COUNT);
        if (id != 0) readable.add(id);
    }
    readable.add(PRP_PROPERTY_ENUM_FIELD_OF_USE);

    auto writable =
        filler(c.writable_properties, &c.writable_property_count, PRP_PROPERTYCOUNT, "writable properties", state);
    for (int32_t i = 0; i < clamp(r.property_set_count, most); ++i) {
        const uint32_t id = translate(r.property_set[i], prp_property_from_platmod_property, PLATMOD_PROPERTY_COUNT);
        if (id != 0) writable.add(id);
    }

    // Compound streams are records with member lists, so the plain filler does not fit and the
    // duplicate and capacity checks are written out here.
    c.compound_stream_count = 0;
    bool warned = false;
    for (int32_t i = 0; i < clamp(r.compound_stream_count, most); ++i) {
        const platmod_compound_stream_description_t& in = r.compound_streams[i];
        const uint32_t kind = translate(in.compound_stream, prp_compound_stream_enum_from_platmod_compound_stream,
                                        PLATMOD_COMPOUND_STREAM_COUNT);
        if (kind == 0) continue;
        bool known = false;
        // If the device describes the same compound stream twice, the first description stays and
        // the members of the second are not merged in.
        for (int32_t k = 0; k < c.compound_stream_count; ++k)
            if (c.compound_streams[k].compound_stream == kind) known = true;
        if (known) continue;
        if (c.compound_stream_count >= int32_t(PRP_COMPOUNDSTREAMCOUNT)) {
            if (!warned && state->log != nullptr)
                PRIS_WARNING(state->log, state->tag != nullptr ? state->tag : PRIS_TAG_GENERAL,
                             "Device reports more compound streams than the %d the service keeps",
                             int(PRP_COMPOUNDSTREAMCOUNT));
            // Set even without a log, and checked above so that a long surplus gives one message.
            // The loop goes on, but each further new kind ends here too.
            warned = true;
            continue;
        }
        prp_compound_stream_description_t& out = c.compound_streams[c.compound_stream_count++];
        // The slot may hold data from an earlier connect; clearing it keeps old members from
        // remaining behind the new count.
        std::memset(&out, 0, sizeof out);
        out.compound_stream = prp_compound_stream_enum_t(kind);
        // Each compound stream gets its own filler, so duplicates are judged within that stream
        // and the same member may appear in several of them.
        auto members = filler(out.streams, &out.stream_count, PRP_STREAMCOUNT, "compound stream members", state);
        // The member list has its own limit, separate from the one for the outer lists.
        for (int32_t m = 0; m < clamp(in.stream_count, PLATMOD_COMPOUND_STREAM_MEMBERS_MAX); ++m) {
            const uint32_t id = translate(in.streams[m], prp_stream_enum_from_platmod_stream, PLATMOD_STREAM_COUNT);
            if (id != 0) members.add(id);
        }
    }
}

void copy_text(char* destination, size_t destination_size, const char* source, size_t source_size) {
    // The module's field may be unterminated: never read past it.
    const size_t size = destination_size < source_size ? destination_size : source_size;
    // Clears the full destination first, so a short text leaves no rest of a longer earlier one.
    // With a 64 byte destination and a 32 byte source, the copy is limited to 32 bytes and the
    // remaining 32 stay zero.
    std::memset(destination, 0, destination_size);
    pr_ipc_util::terminated_strncpy(destination, source, size);
}

// Takes both sizes with sizeof, so both arguments must be true arrays. With a pointer it would
// compile and pass the size of the pointer instead.
#define COPY_TEXT(destination, source) copy_text(destination, sizeof destination, source, sizeof source)

// Copies the device's texts into the report, under the caller's lock. Each field is bounded by its
// own two sizes, so a text that is longer on the module side is shortened.
void fill_device_info(device_state_t* state, const platmod_device_info_t& in) {
    prp_type_device_info_t& out = state->report.device_info;
    COPY_TEXT(out.serial_number, in.serial_number);
    COPY_TEXT(out.model, in.model);
    COPY_TEXT(out.generation, in.generation);
    COPY_TEXT(out.firmware_version, in.firmware_version);
    COPY_TEXT(out.platform_type, in.platform_type);
    COPY_TEXT(out.text6, in.texts[0]);
    COPY_TEXT(out.text7, in.texts[1]);
    COPY_TEXT(out.text8, in.texts[2]);
    COPY_TEXT(out.text9, in.texts[3]);
    // These two texts go into a separate part of the report, which device_state_reset keeps when
    // it clears everything else.
    COPY_TEXT(state->report.device_info_internal.text1, in.device_text1);
    COPY_TEXT(state->report.device_info_internal.text2, in.device_text2);
}

// Linear search shared by the support queries. The stored count is bounded once more by the
// array's capacity before it is used, and an empty list gives false.
bool listed(const uint32_t* entries, int32_t count, int32_t capacity, uint32_t value) {
    const int32_t n = clamp(count, capacity);
    for (int32_t i = 0; i < n; ++i)
        if (entries[i] == value) return true;
    return false;
}

}  // namespace

// Prepares the state and returns true when the mutex exists. The log and tag pointers are kept,
// not copied, so both must outlive the state. On false from a null context or a failed mutex
// creation the state is still zeroed, but its accesses would run without a lock.
bool device_state_create(sif_ctx* context, device_state_t* state, const pris_log_t* log, const char* tag) {
    if (state == nullptr) return false;
    // Overwrites the mutex pointer too, so a state that is already in use must be destroyed before
    // it is created again.
    std::memset(state, 0, sizeof *state);
    state->log = log;
    state->tag = tag;
    state->mutex = context != nullptr ? sif_mutex_create(context) : nullptr;
    return state->mutex != nullptr;
}

// Clearing the pointer makes a second call harmless. The mutex is destroyed without being taken,
// so no other thread may still be inside one of these functions.
void device_state_destroy(device_state_t* state) {
    if (state == nullptr || state->mutex == nullptr) return;
    sif_mutex_destroy(state->mutex);
    state->mutex = nullptr;
}

// Takes over a connect change under one lock, so readers see either the old or the new device and
// no mixture. Parts of the record not marked valid are skipped, and the report keeps what it held
// for them. The pending shutdown flag is left as it is.
void device_state_connect(device_state_t* state, const device_list_change_data_t* change) {
    if (state == nullptr || change == nullptr) return;
    const platmod_device_list_changed_data_t& record = change->record;
    locked guard(state);
    prp_command_device_connect_response_t& c = state->report;
    // Ensures that the connect command is listed even when the record brings no capability lists.
    // When it does, fill_capabilities starts the list again from the beginning.
    c.commands[0] = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    c.command_count = 1;
    if (record.capability_lists_valid == 1) fill_capabilities(state, record);
    // Copies as many bytes as the report's field has, so the record's field must be at least that
    // large.
    if (record.geometry_mounting_valid == 1)
        std::memcpy(c.geometry_mounting, record.geometry_mounting, sizeof c.geometry_mounting);
    if (record.device_info_valid != 0) fill_device_info(state, record.device_info);
    // Stored under the same lock as the report, so a handle never becomes visible before the
    // capabilities that belong to it.
    state->device_handle = change->device_handle;
    c.firmware_upgrade_in_progress = record.firmware_upgrading == 1;
}

// Forgets the device: the report is cleared, the given handle is stored and a shutdown is marked
// pending, all in one locked step. Support queries answer false afterwards until the next connect
// fills the lists.
void device_state_reset(device_state_t* state, uint64_t handle) {
    if (state == nullptr) return;
    locked guard(state);
    // All but the internal device information.
    const prp_type_device_info_internal_t internal = state->report.device_info_internal;
    std::memset(&state->report, 0, sizeof state->report);
    state->report.device_info_internal = internal;
    state->device_handle = handle;
    state->pending_shutdown = true;
}

// Withdraws a pending shutdown without reporting it and leaves the handle and the report alone.
void device_state_reset_pending_shutdown(device_state_t* state) {
    if (state == nullptr) return;
    locked guard(state);
    state->pending_shutdown = false;
}

// Reads both conditions in one locked step, so they describe the same moment. Either output may be
// null. With a null state the outputs are not written, so callers should initialise them.
void device_state_check_states(device_state_t* state, uint64_t invalid_handle, bool* listen, bool* shutdown) {
    if (state == nullptr) return;
    locked guard(state);
    if (listen != nullptr) *listen = state->device_handle != invalid_handle;
    if (shutdown != nullptr) *shutdown = state->pending_shutdown;
    // Reading consumes the flag: after one reset, the first call reports a shutdown and the next
    // reports none. It is cleared even when the caller passed null for shutdown.
    state->pending_shutdown = false;
}

// Looks at the flag without clearing it, unlike device_state_check_states.
bool device_state_get_pending_shutdown(device_state_t* state) {
    if (state == nullptr) return false;
    locked guard(state);
    return state->pending_shutdown;
}

// The handle is a snapshot; a connect or reset on another thread can replace it as soon as the
// lock is released.
uint64_t device_state_get_device_handle(device_state_t* state) {
    if (state == nullptr) return PLATMOD_INVALID_DEVICE_HANDLE;
    locked guard(state);
    return state->device_handle;
}

// Gives the caller a full copy of the report, which can then be read without the lock.
void device_state_copy_state(device_state_t* state, prp_command_device_connect_response_t* response) {
    if (state == nullptr || response == nullptr) return;
    locked guard(state);
    // The build version belongs to the caller's response and is not filled in by this state. The
    // whole-struct assignment would overwrite it, so it is set aside and put back.
    char build_version[sizeof response->build_version];
    std::memcpy(build_version, response->build_version, sizeof build_version);
    *response = state->report;
    std::memcpy(response->build_version, build_version, sizeof build_version);
}

// Answers from the stored list and does not ask the device. Before the first connect the list is
// empty, so the answer is false.
bool device_state_command_supported(device_state_t* state, prp_command_enum_t command) {
    if (state == nullptr) return false;
    locked guard(state);
    const prp_command_device_connect_response_t& c = state->report;
    // The enum array is viewed as 32-bit numbers so that one search serves all lists; this needs
    // the enum type to be 32 bits wide.
    return listed(reinterpret_cast<const uint32_t*>(c.commands), c.command_count, PRP_COMMANDCOUNT, command);
}

// Field of use counts as readable once a connect has brought valid capability lists, although the
// module does not report it.
bool device_state_property_get_supported(device_state_t* state, prp_property_enum_t property) {
    if (state == nullptr) return false;
    locked guard(state);
    const prp_command_device_connect_response_t& c = state->report;
    return listed(reinterpret_cast<const uint32_t*>(c.readable_properties), c.readable_property_count,
                  PRP_PROPERTYCOUNT, property);
}

bool device_state_property_set_supported(device_state_t* state, prp_property_enum_t property) {
    if (state == nullptr) return false;
    locked guard(state);
    const prp_command_device_connect_response_t& c = state->report;
    return listed(reinterpret_cast<const uint32_t*>(c.writable_properties), c.writable_property_count,
                  PRP_PROPERTYCOUNT, property);
}

// Enumeration is tracked apart from reading and writing, so a property can be readable and still
// give false here.
bool device_state_property_enumeration_supported(device_state_t* state, prp_property_enum_t property) {
    if (state == nullptr) return false;
    locked guard(state);
    const prp_command_device_connect_response_t& c = state->report;
    return listed(reinterpret_cast<const uint32_t*>(c.enumerable_properties), c.enumerable_property_count,
                  PRP_PROPERTYCOUNT, property);
}
