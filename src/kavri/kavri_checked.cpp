// The checked device operations every exported feature call ends in, and the
// support queries they test. Each checks its arguments and the calling thread's
// callback guard, tests what the device offers, serialises itself on the device
// mutex, issues the PRP request and converts its answer.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Turns stream, property, command and legacy-module calls into requests once the device's lists
// allow them. A stream call passes through subscribe or unsubscribe, which find its PRP id, and
// then through the slot functions, which pair a callback slot with the start or stop of the
// stream. A property notification has two sides that share one PRP notification;
// notification_flags records which of them want it, so the first side starts it and the last one
// stops it. The guard check comes before the device mutex, and the device mutex before the
// callback mutex. The support queries read connect_response, or ask the legacy module where the
// device has one.
constexpr const char* source_file = "internal";

// Linear search of one of the device's id lists. Entries are compared as uint32_t, so lists of
// different enum types can share the template.
template <typename T>
bool listed(const T* list, int32_t count, uint32_t id) {
    // A zero or negative count skips the loop, so an empty list supports nothing. The caller must
    // pass a count that does not exceed the array.
    for (int32_t i = 0; i < count; ++i)
        if (uint32_t(list[i]) == id) return true;
    return false;
}

// Logs the error and returns it, so that a check can log and leave in one statement. It reads
// device->api, so callers return the bare error for a null device instead of coming here.
kavri_error_t refuse(kavri_device_t* device, kavri_error_t error, const char* function, int line) {
    log_error_line(device->api, KAVRI_LOG_LEVEL_ERROR, source_file, line, string_from_kavri_error(error),
                   uint32_t(error), function);
    return error;
}

// A macro because __func__ and __LINE__ have to expand at the place of the refusal; inside a
// function they would name that function each time.
#define REFUSE(device, error) refuse((device), (error), __func__, __LINE__)

// Passes a result through unchanged and logs it on failure alone. This lets a return statement
// wrap a converted PRP answer without a branch for success.
kavri_error_t logged(kavri_device_t* device, kavri_error_t error, const char* function, int line) {
    if (error != KAVRI_ERROR_NO_ERROR) refuse(device, error, function, line);
    return error;
}

#define LOGGED(device, error) logged((device), (error), __func__, __LINE__)

// Asked before the device mutex is taken. A callback may be running inside a request that already
// holds that mutex, so waiting for it first could deadlock before the refusal is reached.
bool in_callback(kavri_device_t* device) { return is_callback_in_progress(device->api); }

// Queues a property's current value for one side of its notifications.
struct initial_value_context {
    // The context lives on the stack of kavri_property_notification_start, so the PRP client must
    // be done with it when the request returns.
    kavri_device_t* device;
    uint32_t property;
    // True for the side of kavri_property_subscribe, false for the other notification side. It
    // travels with the value so that stopping one side can drop its queued value by the same pair
    // of property and side.
    bool for_property_callback;
};

// Runs as the PRP client's value receiver. It puts the value in the device's buffer instead of
// calling the user, because the device mutex is held at this point and the new callback is not yet
// in its slot.
void queue_initial_value(const prp_property_union_t* value, void* context) {
    auto* c = static_cast<initial_value_context*>(context);
    notification_initial_values_buffer_add(&c->device->initial_values, c->property, value, c->for_property_callback);
}

// The subscription cores of the three stream kinds share this shape.
struct stream_kind {
    // Takes the public stream number, before conversion, since some streams are supported through
    // a property or a compound stream.
    bool (*supported)(kavri_device_t* device, int32_t stream);
    // Returns 0 when the stream has no PRP number of this kind; check_stream relies on that.
    int32_t (*prp_id)(int32_t stream);
};

// Converts first, because the compound query works on PRP numbers while stream_kind passes public
// ones.
bool compound_supported(kavri_device_t* device, int32_t stream) {
    return supports_compound_stream_internal(device, prp_compound_stream_enum_from_stream(stream));
}

// These three wrappers give the converters one signature with int32_t as the result, so that they
// fit the prp_id pointer although the enum types differ.
int32_t stream_id(int32_t stream) { return prp_stream_enum_from_stream(stream); }
int32_t internal_stream_id(int32_t stream) { return prp_stream_enum_from_internal_stream(stream); }
int32_t compound_stream_id(int32_t stream) { return prp_compound_stream_enum_from_stream(stream); }

// The three constants are compared by address in subscribe and unsubscribe, so pass the constants
// themselves. A copy of compound_streams would be taken for a plain stream.
constexpr stream_kind streams = {supports_stream, stream_id};
constexpr stream_kind internal_streams = {supports_internal_stream, internal_stream_id};
constexpr stream_kind compound_streams = {compound_supported, compound_stream_id};

// Checks of every stream core up to the PRP id; 0 and the id when they pass.
kavri_error_t check_stream(kavri_device_t* device, const stream_kind& kind, int32_t stream, int32_t* id,
                           const char* function) {
    // Support is tested before conversion, so a stream the device lacks reports NOT_SUPPORTED even
    // if it has no PRP number either.
    if (!kind.supported(device, stream)) return refuse(device, KAVRI_ERROR_NOT_SUPPORTED, function, __LINE__);
    *id = kind.prp_id(stream);
    // Support alone does not prove that an id exists: supports_stream also accepts user presence
    // through a property, and wearable streams through the compound stream. If such a stream has
    // no plain PRP number, it ends here instead of using slot 0.
    if (*id == 0) return refuse(device, KAVRI_ERROR_INVALID_PARAMETER, function, __LINE__);
    return KAVRI_ERROR_NO_ERROR;
}

// The function argument is the __func__ of the exported call, so the log names the entry point the
// user called, while the line number is the one in this helper.
kavri_error_t subscribe(kavri_device_t* device, const stream_kind& kind, int32_t stream,
                        kavri_any_callback_t callback, void* user_data, const char* function) {
    // No log line here, since logging needs the device's api.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // A null callback marks an empty slot, so storing one would start a stream that looks
    // unsubscribed.
    if (callback == nullptr) return refuse(device, KAVRI_ERROR_INVALID_PARAMETER, function, __LINE__);
    if (in_callback(device)) return refuse(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS, function, __LINE__);
    // Held until the return, across the support test, the slot check and the PRP request, so two
    // threads cannot both find the same slot empty and start it twice.
    device_lock lock(device);
    int32_t id = 0;
    const kavri_error_t checked = check_stream(device, kind, stream, &id, function);
    if (checked != KAVRI_ERROR_NO_ERROR) return checked;
    // Both branches end in slot_subscribe. The split picks the slot array and the PRP request,
    // since plain and compound ids are separate number ranges and id 3, for example, may exist in
    // both.
    return &kind == &compound_streams
               ? device_compound_stream_subscribe(device, prp_compound_stream_enum_t(id), callback, user_data)
               : device_stream_subscribe(device, prp_stream_enum_t(id), callback, user_data);
}

// Follows the order of checks in subscribe. The guard check means a callback cannot unsubscribe
// itself or another stream; the user has to do so after it has returned.
kavri_error_t unsubscribe(kavri_device_t* device, const stream_kind& kind, int32_t stream, const char* function) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (in_callback(device)) return refuse(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS, function, __LINE__);
    device_lock lock(device);
    int32_t id = 0;
    // The same support test as on subscribing, so an unsupported stream reports NOT_SUPPORTED and
    // not NOT_SUBSCRIBED.
    const kavri_error_t checked = check_stream(device, kind, stream, &id, function);
    if (checked != KAVRI_ERROR_NO_ERROR) return checked;
    return &kind == &compound_streams ? device_compound_stream_unsubscribe(device, prp_compound_stream_enum_t(id))
                                      : device_stream_unsubscribe(device, prp_stream_enum_t(id));
}

// Tells which commands need a started calibration. CALIBRATION_START is tested separately in
// kavri_command.
bool is_calibration_step(uint32_t command) {
    // The two ranges depend on the numeric order of the PRP enum: a command whose number falls
    // between the first and last of a range counts as a step. Check this when commands are added
    // or renumbered.
    return command == PRP_COMMAND_ENUM_CALIBRATION_STOP ||
           (command >= PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D &&
            command <= PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY) ||
           (command >= PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D &&
            command <= PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE);
}

}  // namespace

// ----------------------------------------------------------------- streams

kavri_error_t kavri_stream_subscribe(kavri_device_t* device, int32_t stream, kavri_any_callback_t callback,
                                     void* user_data) {
    // Passes its own __func__ down so that refusals are logged under this name.
    return subscribe(device, streams, stream, callback, user_data, __func__);
}

kavri_error_t kavri_stream_unsubscribe(kavri_device_t* device, int32_t stream) {
    return unsubscribe(device, streams, stream, __func__);
}

kavri_error_t kavri_internal_stream_subscribe(kavri_device_t* device, int32_t stream,
                                              kavri_any_callback_t callback, void* user_data) {
    return subscribe(device, internal_streams, stream, callback, user_data, __func__);
}

kavri_error_t kavri_internal_stream_unsubscribe(kavri_device_t* device, int32_t stream) {
    return unsubscribe(device, internal_streams, stream, __func__);
}

kavri_error_t kavri_compound_stream_subscribe(kavri_device_t* device, int32_t stream,
                                              kavri_any_callback_t callback, void* user_data) {
    // With compound_streams the stream must convert to a compound id the device lists; a plain
    // stream of the same public number is not enough.
    return subscribe(device, compound_streams, stream, callback, user_data, __func__);
}

kavri_error_t kavri_compound_stream_unsubscribe(kavri_device_t* device, int32_t stream) {
    return unsubscribe(device, compound_streams, stream, __func__);
}

// The slot is read and written under the callback mutex, but the PRP request
// runs with only the device mutex held: the PRP client delivers under its
// subscription mutex and takes that after its command mutex when it reconnects,
// so a request under the callback mutex would close a cycle of the three. The
// device mutex keeps every other change of the slot out meanwhile, and clearing
// it under the callback mutex keeps a callback from running after its
// unsubscribe returned.
namespace {

// What tells a stream and a compound stream apart here: its slots, its PRP
// requests, and whether a request that could not be sent is worth a line.
struct slot_kind {
    // A function and not a pointer, since the slot array belongs to each device while the
    // slot_kind constants are shared by all of them.
    kavri_stream_slot_t* (*slots)(kavri_device_t* device);
    // Length of the array that slots returns; ids from 0 to count - 1 are valid.
    uint32_t count;
    // Takes a plain uint32_t so that both kinds fit; the lambdas below cast it back to the enum
    // their request expects.
    prp_error_enum_t (*start)(prp_client_t* client, uint32_t id);
    prp_error_enum_t (*stop)(prp_client_t* client, uint32_t id);
    // True for streams and false for compound streams. It affects logging alone: a lost connection
    // counts as success for both.
    bool log_connection_failure;
};

const slot_kind stream_slots = {
    [](kavri_device_t* d) { return d->callbacks.streams; }, PRP_STREAMCOUNT,
    [](prp_client_t* c, uint32_t id) { return prp_client_stream_start(c, prp_stream_enum_t(id)); },
    [](prp_client_t* c, uint32_t id) { return prp_client_stream_stop(c, prp_stream_enum_t(id)); }, true};

const slot_kind compound_slots = {
    [](kavri_device_t* d) { return d->callbacks.compound_streams; }, PRP_COMPOUNDSTREAMCOUNT,
    [](prp_client_t* c, uint32_t id) { return prp_client_compound_stream_start(c, prp_compound_stream_enum_t(id)); },
    [](prp_client_t* c, uint32_t id) { return prp_client_compound_stream_stop(c, prp_compound_stream_enum_t(id)); },
    false};

// Needs the device mutex held by the caller, since it does not take it. Nothing here tests device
// support either; subscribe does that first.
kavri_error_t slot_subscribe(kavri_device_t* device, const slot_kind& kind, uint32_t id,
                             kavri_any_callback_t callback, void* user_data, const char* function) {
    // Bounds the array access below. The id arrives as unsigned, so a negative enum value wraps to
    // a large number and is refused here as well.
    if (id >= kind.count) return refuse(device, KAVRI_ERROR_INVALID_PARAMETER, function, __LINE__);
    // Taking the reference reads nothing from the slot, so it needs no callback mutex yet.
    kavri_stream_slot_t& slot = kind.slots(device)[id];
    // The lambdas are, in order: refuse a taken slot, send the start request, fill the slot, empty
    // the slot. They capture by reference, so they are valid during this call alone.
    return subscribe_recorded(
        device,
        [&] {
            // A second subscription is refused even with the same callback and user data; the
            // first one stays as it was.
            return slot.callback != nullptr ? refuse(device, KAVRI_ERROR_ALREADY_SUBSCRIBED, function, __LINE__)
                                            : KAVRI_ERROR_NO_ERROR;
        },
        [&] {
            // A start can end in three ways: success, a lost connection, which is turned into
            // success, and any other error, which is converted, logged and returned to the user.
            const prp_error_enum_t started = kind.start(device->prp, id);
            if (started == PRP_ERROR_ENUM_CONNECTION_FAILED) {
                // Recorded all the same: the next reconnection starts it.
                if (kind.log_connection_failure) refuse(device, KAVRI_ERROR_CONNECTION_FAILED, function, __LINE__);
                // The user sees success and gets data after the reconnection. Returning the error
                // would suggest that there is nothing to unsubscribe.
                return KAVRI_ERROR_NO_ERROR;
            }
            // Logs nothing on success. Other PRP errors come back as their kavri counterparts.
            return logged(device, kavri_error_from_prp_error_enum(started), function, __LINE__);
        },
        [&] { slot = {callback, user_data, int32_t(id)}; },
        [&] { slot = {nullptr, nullptr, 0}; });
}

// Like slot_subscribe, it expects the device mutex to be held. The slot is emptied first and the
// stream stopped second, the reverse of subscribing.
kavri_error_t slot_unsubscribe(kavri_device_t* device, const slot_kind& kind, uint32_t id, const char* function) {
    if (id >= kind.count) return refuse(device, KAVRI_ERROR_INVALID_PARAMETER, function, __LINE__);
    {
        // The inner block ends this lock before the stop request is sent. Widening it to cover the
        // request would bring back the lock cycle described above.
        callback_lock lock(device);
        kavri_stream_slot_t& slot = kind.slots(device)[id];
        if (slot.callback == nullptr) return refuse(device, KAVRI_ERROR_NOT_SUBSCRIBED, function, __LINE__);
        // From here on the user's callback is not called, even while the device still sends data.
        // This holds whatever the stop request answers.
        slot = {nullptr, nullptr, 0};
    }
    const prp_error_enum_t stopped = kind.stop(device->prp, id);
    if (stopped == PRP_ERROR_ENUM_CONNECTION_FAILED) {
        if (kind.log_connection_failure) refuse(device, KAVRI_ERROR_CONNECTION_FAILED, function, __LINE__);
        // Nothing has to be repeated after a reconnection, because the slot is already empty.
        return KAVRI_ERROR_NO_ERROR;
    }
    // An error here does not restore the slot, so a second unsubscribe would report
    // NOT_SUBSCRIBED.
    return logged(device, kavri_error_from_prp_error_enum(stopped), function, __LINE__);
}

}  // namespace

kavri_error_t device_stream_subscribe(kavri_device_t* device, prp_stream_enum_t stream,
                                      kavri_any_callback_t callback, void* user_data) {
    // Takes PRP ids and not public stream numbers. The caller holds the device mutex and has
    // checked the device and the callback.
    return slot_subscribe(device, stream_slots, stream, callback, user_data, __func__);
}

kavri_error_t device_stream_unsubscribe(kavri_device_t* device, prp_stream_enum_t stream) {
    return slot_unsubscribe(device, stream_slots, stream, __func__);
}

kavri_error_t device_compound_stream_subscribe(kavri_device_t* device, prp_compound_stream_enum_t stream,
                                               kavri_any_callback_t callback, void* user_data) {
    return slot_subscribe(device, compound_slots, stream, callback, user_data, __func__);
}

kavri_error_t device_compound_stream_unsubscribe(kavri_device_t* device, prp_compound_stream_enum_t stream) {
    return slot_unsubscribe(device, compound_slots, stream, __func__);
}

// -------------------------------------------------------------- properties

kavri_error_t kavri_property_subscribe(kavri_device_t* device, prp_property_enum_t property,
                                       kavri_any_callback_t callback, void* user_data) {
    // The order of the checks decides which error a call with several problems gets: null device,
    // null callback, running callback, support, then an existing subscription.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The range test comes first because a property the device lists, or user presence on a legacy
    // device, must still fit the properties array indexed below.
    if (uint32_t(property) >= PRP_PROPERTYCOUNT || !property_notification_supported(device, property))
        return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    kavri_callback_slot_t& slot = device->callbacks.properties[property];
    {
        // Held for the check alone. The slot cannot be taken in between, because the device mutex
        // keeps other subscribers out until the callback is stored.
        callback_lock callbacks(device);
        if (slot.callback != nullptr) return REFUSE(device, KAVRI_ERROR_ALREADY_SUBSCRIBED);
    }
    // The arguments ask for the property side and for the current value, so the new subscriber has
    // a first value queued without waiting for a change.
    const kavri_error_t started = kavri_property_notification_start(device, property, true, false);
    // A lost connection goes on to fill the slot, since the start has been recorded in the flags.
    // Other errors leave the slot empty and the flags unchanged.
    if (started != KAVRI_ERROR_NO_ERROR && started != KAVRI_ERROR_CONNECTION_FAILED) return started;
    callback_lock callbacks(device);
    slot = {callback, user_data};
    return KAVRI_ERROR_NO_ERROR;
}

kavri_error_t kavri_property_unsubscribe(kavri_device_t* device, prp_property_enum_t property) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (uint32_t(property) >= PRP_PROPERTYCOUNT || !property_notification_supported(device, property))
        return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    {
        callback_lock callbacks(device);
        kavri_callback_slot_t& slot = device->callbacks.properties[property];
        if (slot.callback == nullptr) return REFUSE(device, KAVRI_ERROR_NOT_SUBSCRIBED);
        // Emptied before the notification is stopped, so values still arriving find no callback.
        slot = {nullptr, nullptr};
    }
    const kavri_error_t stopped = kavri_property_notification_stop(device, property, true);
    // A lost connection counts as success: the flag is already cleared and the slot is empty.
    // Other errors are returned, with the slot empty all the same.
    return stopped == KAVRI_ERROR_CONNECTION_FAILED ? KAVRI_ERROR_NO_ERROR : stopped;
}

kavri_error_t kavri_property_notification_start(kavri_device_t* device, prp_property_enum_t property,
                                                bool for_property_callback, bool without_initial_value) {
    // Has no null check, guard check or lock of its own, so the caller must have dealt with these.
    // The range test protects the notification_flags index.
    if (uint32_t(property) >= PRP_PROPERTYCOUNT) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Two flags for each property, indexed by side. Both are changed under the device mutex in the
    // subscribe and unsubscribe calls.
    bool* flags = device->notification_flags[property];
    initial_value_context context = {device, property, for_property_callback};
    prp_error_enum_t result = PRP_ERROR_ENUM_NO_ERROR;
    if (flags[KAVRI_SIDE_NOTIFICATION] || flags[KAVRI_SIDE_PROPERTY]) {
        // The device already sends this property's notifications: read the value.
        if (!without_initial_value)
            result = prp_client_property_get(device->prp, property, queue_initial_value, &context);
    } else {
        // The first side to ask starts the notification. With no initial value wanted, the client
        // gets a null receiver and the context goes unused.
        result = prp_client_property_notification_start(device->prp, property,
                                                        without_initial_value ? nullptr : queue_initial_value,
                                                        &context);
    }
    // A refused start is not recorded: a reconnection would send it again, fail,
    // and stop there before any stream is restored.
    if (result == PRP_ERROR_ENUM_NO_ERROR || result == PRP_ERROR_ENUM_CONNECTION_FAILED)
        flags[for_property_callback ? KAVRI_SIDE_PROPERTY : KAVRI_SIDE_NOTIFICATION] = true;
    // A lost connection is logged and returned here although it was recorded;
    // kavri_property_subscribe turns it into success.
    return LOGGED(device, kavri_error_from_prp_error_enum(result));
}

kavri_error_t kavri_property_notification_stop(kavri_device_t* device, prp_property_enum_t property,
                                               bool for_property_callback) {
    if (uint32_t(property) >= PRP_PROPERTYCOUNT) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    bool* flags = device->notification_flags[property];
    // Cleared before the request and whatever its answer, so this side counts as stopped even if
    // the device cannot be reached.
    flags[for_property_callback ? KAVRI_SIDE_PROPERTY : KAVRI_SIDE_NOTIFICATION] = false;
    const bool other_side = flags[for_property_callback ? KAVRI_SIDE_NOTIFICATION : KAVRI_SIDE_PROPERTY];
    // While the other side still wants the property, no request is sent. For example, with both
    // flags set, the first stop clears one flag and the second stop sends the request.
    const prp_error_enum_t result =
        other_side ? PRP_ERROR_ENUM_NO_ERROR : prp_client_property_notification_stop(device->prp, property);
    // Drops this side's queued initial value, which would otherwise outlive the subscription. The
    // other side's entry is left to that side.
    notification_initial_values_buffer_remove(&device->initial_values, property, for_property_callback);
    return LOGGED(device, kavri_error_from_prp_error_enum(result));
}

// The receiver writes the value to user_data, in the shape the caller expects. Nothing is stored
// in the device.
kavri_error_t kavri_property_get(kavri_device_t* device, prp_property_enum_t property,
                                 prp_client_property_callback_t receiver, void* user_data) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // User data is required because the receivers write through it without a check. The exported
    // getters pass their output pointer here, so this test also covers a null output.
    if (receiver == nullptr || user_data == nullptr) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // Needs no range test, unlike the notification calls: the property is searched for and not
    // used as an index, so an unknown number is simply not found.
    if (!property_get_supported(device, property)) return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    const prp_error_enum_t result = prp_client_property_get(device->prp, property, receiver, user_data);
    // The plain converted error is logged first; kavri_property_map_error then decides what a
    // property call returns for it.
    return kavri_property_map_error(LOGGED(device, kavri_error_from_prp_error_enum(result)));
}

kavri_error_t kavri_property_set(kavri_device_t* device, prp_property_enum_t property,
                                 const prp_property_union_t* value) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (value == nullptr) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The writable list is separate from the readable one, so a property that can be read may
    // still be refused here.
    if (!property_set_supported(device, property)) return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    const prp_error_enum_t result = prp_client_property_set(device->prp, property, value);
    return kavri_property_map_error(LOGGED(device, kavri_error_from_prp_error_enum(result)));
}

// ---------------------------------------------------------------- commands

kavri_error_t kavri_command(kavri_device_t* device, prp_command_enum_t command,
                            const prp_command_request_union_t* request, prp_client_command_callback_t receiver,
                            void* user_data) {
    // Request and receiver are not checked, because null is normal for commands without arguments
    // or without an answer to read.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // Tested before the calibration state, so a device without calibration reports NOT_SUPPORTED
    // and not CALIBRATION_NOT_STARTED.
    if (!command_supported(device, command)) return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    // After a successful start, a second start is refused here without asking the device, until a
    // stop succeeds.
    if (command == PRP_COMMAND_ENUM_CALIBRATION_START && device->calibration_started)
        return REFUSE(device, KAVRI_ERROR_CALIBRATION_ALREADY_STARTED);
    // Stop is a step too: start, stop, stop gives CALIBRATION_NOT_STARTED for the last call.
    if (is_calibration_step(command) && !device->calibration_started)
        return REFUSE(device, KAVRI_ERROR_CALIBRATION_NOT_STARTED);
    prp_error_enum_t result;
    {
        // The answer's receiver runs inside the request, on this thread.
        callback_guard guard(device->api);
        result = prp_client_command(device->prp, command, request, receiver, user_data);
    }
    // The flag follows the device's answer and not the attempt. A start that fails leaves it
    // false, and a stop that fails leaves it true, so the stop can be tried again.
    if (result == PRP_ERROR_ENUM_NO_ERROR && command == PRP_COMMAND_ENUM_CALIBRATION_START)
        device->calibration_started = true;
    if (result == PRP_ERROR_ENUM_NO_ERROR && command == PRP_COMMAND_ENUM_CALIBRATION_STOP)
        device->calibration_started = false;
    return LOGGED(device, kavri_error_from_prp_error_enum(result));
}

// Lends the device's legacy module to the caller's operation for the length of this call. The
// operation must not keep the module pointer, since the lock ends on return.
kavri_error_t kavri_perform_with_legacy_ktp_platmod(kavri_device_t* device, kavri_legacy_operation_t operation,
                                                    void* user_data) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (operation == nullptr) return REFUSE(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (in_callback(device)) return REFUSE(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (device->module == nullptr) return REFUSE(device, KAVRI_ERROR_NOT_SUPPORTED);
    // The module calls its enumeration and data callbacks inside the operation,
    // with the device mutex held: a callback coming back into the device is
    // refused instead of deadlocking on that mutex.
    callback_guard guard(device->api);
    // The operation's own result is returned as it is, neither converted nor logged here.
    return operation(device->module, user_data);
}

// ----------------------------------------------------------- support queries

bool command_supported(kavri_device_t* device, uint32_t command) {
    // The lists come from the device's answer to the connect request, so a query sends nothing.
    // The caller should hold the device mutex, as the calls above do.
    const prp_command_device_connect_response_t& r = device->connect_response;
    return listed(r.commands, r.command_count, command);
}

bool property_get_supported(kavri_device_t* device, uint32_t property) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    return listed(r.readable_properties, r.readable_property_count, property);
}

bool property_set_supported(kavri_device_t* device, uint32_t property) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    return listed(r.writable_properties, r.writable_property_count, property);
}

bool property_enumerate_supported(kavri_device_t* device, uint32_t property) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    return listed(r.enumerable_properties, r.enumerable_property_count, property);
}

bool property_notification_supported(kavri_device_t* device, uint32_t property) {
    // A legacy module can supply user presence although the connect answer does not list it. If
    // the module cannot, the list below still decides.
    if (property == PRP_PROPERTY_ENUM_USER_PRESENCE && device->module != nullptr &&
        legacy_user_presence_supported(device))
        return true;
    const prp_command_device_connect_response_t& r = device->connect_response;
    return listed(r.notifying_properties, r.notifying_property_count, property);
}

bool stream_listed(kavri_device_t* device, uint32_t stream) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    // INVALID is what an unknown stream may convert to, so it is refused before the search and
    // cannot match an entry of the device's list.
    return stream != PRP_STREAM_ENUM_INVALID && listed(r.streams, r.stream_count, stream);
}

bool supports_compound_stream_internal(kavri_device_t* device, uint32_t compound_stream) {
    if (compound_stream == PRP_COMPOUND_STREAM_ENUM_INVALID) return false;
    const prp_command_device_connect_response_t& r = device->connect_response;
    // Written out because the entries are descriptions and not plain ids, which listed could not
    // compare.
    for (int32_t i = 0; i < r.compound_stream_count; ++i)
        if (uint32_t(r.compound_streams[i].compound_stream) == compound_stream) return true;
    return false;
}

bool compound_stream_has_part(kavri_device_t* device, uint32_t compound_stream, uint32_t part) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    for (int32_t i = 0; i < r.compound_stream_count; ++i) {
        const prp_compound_stream_description_t& d = r.compound_streams[i];
        // Both conditions are tested for each entry, so the search goes on if a matching compound
        // stream lacks the part.
        if (uint32_t(d.compound_stream) == compound_stream && listed(d.streams, d.stream_count, part)) return true;
    }
    return false;
}

bool supports_stream(kavri_device_t* device, int32_t stream) {
    // With a legacy module, its answer is final: the lists of the connect response are not
    // consulted.
    if (device->module != nullptr) return supports_legacy_stream(device, stream);
    // User presence is a notifying property in PRP and not a stream, so the property list decides.
    if (stream == KAVRI_STREAM_USER_PRESENCE)
        return listed(device->connect_response.notifying_properties, device->connect_response.notifying_property_count,
                      PRP_PROPERTY_ENUM_USER_PRESENCE);
    if (stream_listed(device, prp_stream_enum_from_stream(stream))) return true;
    if (supports_compound_stream_internal(device, prp_compound_stream_enum_from_stream(stream))) return true;
    // Both wearable formats can be served from the one PRP wearable compound stream, so either is
    // supported when the device lists it.
    return (stream == KAVRI_STREAM_WEARABLE_CONSUMER || stream == KAVRI_STREAM_WEARABLE_ADVANCED) &&
           supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
}

bool supports_internal_stream(kavri_device_t* device, int32_t stream) {
    if (device->module != nullptr) return supports_internal_legacy_stream(device, stream);
    // Internal streams have no compound or property fallback: a plain listed stream is the one way
    // to support them without a module.
    return stream_listed(device, prp_stream_enum_from_internal_stream(stream));
}
