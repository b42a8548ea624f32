/*
 * Keeps the table of which client wants which stream, compound stream or property of a device, and
 * sends queued packages to the clients that asked. The first entry for a kind and id leads to a
 * subscribe call into the module, the removal of the last one to an unsubscribe call; entries in
 * between change the table alone. The subscribe lock is the outer one and joins table change and
 * module call into one step, while the table's own mutex is held briefly inside it. The sending
 * pass runs under a separate mutex and works from a snapshot of the table, so sends do not hold up
 * subscribing. A client whose send fails loses its subscriptions and its paired command client.
 */
#include "pris/pr_ipc_util.h"
#include "pris/device_subscriptions.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/platmod_error_names.h"
#include "pris/device.h"
#include "pris/device_callbacks.h"
#include "pris/pris_log.h"
#include "pris/statistics.h"
#include "prp/prp_embedded.h"

namespace {

constexpr const char* source_file = "device";



// --- the module operations ------------------------------------------------------------

typedef platmod_error_t (*module_subscribe_t)(platmod_t* module, platmod_device_handle_t device, void* user_data);
typedef platmod_error_t (*module_unsubscribe_t)(platmod_t* module, platmod_device_handle_t device);

// The module's subscribe functions each take a differently typed callback. Binding function and
// callback as template arguments gives every instance the one signature of module_subscribe_t, so
// they fit in one table. The user data comes back to the callback, and the callers here pass the
// device.
template <auto Subscribe, auto Callback>
platmod_error_t subscribe_with(platmod_t* module, platmod_device_handle_t device, void* user_data) {
    return Subscribe(module, device, Callback, user_data);
}

// One row of the dispatch table. The id is numbered within its kind, so the same number can stand
// for a stream and for a property; a row is identified by both together.
struct module_operation_t {
    uint32_t kind;
    uint32_t id;
    module_subscribe_t subscribe;
    module_unsubscribe_t unsubscribe;
};

// Builds a row by pasting names: STREAM with stream_head_pose gives SUBSCRIPTION_TYPE_STREAM,
// platmod_stream_head_pose_subscribe and platmod_stream_head_pose_unsubscribe. Both functions come
// from the one family argument, so a row cannot pair the subscribe of one family with the
// unsubscribe of another.
#define OPERATION(kind, id, family, callback)                                                    \
    {SUBSCRIPTION_TYPE_##kind, id, subscribe_with<platmod_##family##_subscribe, callback>, \
     platmod_##family##_unsubscribe}

// A kind and id without a row here is answered with NOT_SUPPORTED unless module_subscribe or
// module_unsubscribe handles it before the lookup, as they do for custom streams and the field of
// use. The family follows the module's naming and not the PRP kind: user presence is a property
// here but uses the module's stream_user_presence functions.
const module_operation_t module_operations[] = {
    OPERATION(STREAM, PRP_STREAM_ENUM_HEADPOSE, stream_head_pose, head_pose_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_GAZE_POINT, stream_gaze_point, gaze_point_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_GAZE_ORIGIN, stream_gaze_origin, gaze_origin_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, stream_eye_position_normalized,
              eye_position_normalized_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_ADVANCED_GAZE, stream_advanced_gaze, advanced_gaze_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION, stream_image_collection, image_collection_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, stream_low_freq_head_position,
              low_frequency_head_position_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, stream_low_freq_head_rotation,
              low_frequency_head_rotation_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_MULTIPLE_FACES, stream_multiple_faces, multiple_faces_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, stream_wearable_limited_image,
              wearable_limited_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_WEARABLE_FOVEATED, stream_wearable_foveated_gaze, wearable_foveated_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, stream_diagnostics_image, diagnostics_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, stream_secondary_camera_image,
              secondary_camera_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION, stream_proximity_data_collection,
              proximity_data_collection_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION, stream_wearable_entrance_pupil_position,
              wearable_entrance_pupil_position_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, stream_primary_camera_image, primary_camera_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, stream_remote_gaze_point_responsive_combined,
              responsive_gaze_point_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, stream_wearable_diagnostics_image,
              wearable_diagnostics_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_WEARABLE_IMAGE, stream_wearable_image, wearable_image_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_DEVICE_LOG, stream_device_log, device_log_callback),
    OPERATION(STREAM, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS, stream_absolute_eye_openness,
              absolute_eye_openness_callback),
    OPERATION(COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE, compound_stream_wearable, wearable_callback),
    OPERATION(COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, compound_stream_user_position_guide,
              user_position_guide_callback),
    OPERATION(COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, compound_stream_wearable_consumer,
              wearable_consumer_callback),
    OPERATION(COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, compound_stream_wearable_advanced,
              wearable_advanced_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_AREA, property_display_area, display_area_changed_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, property_power_save_active, power_save_active_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_DEVICE_PAUSED, property_device_paused, device_paused_changed_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, property_exclusive_mode, exclusive_mode_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_CALIBRATION_ID, property_calibration_id, calibration_id_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, property_calibration_active, calibration_active_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, property_advanced_gaze_output_frequency,
              advanced_gaze_output_frequency_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_USER_PRESENCE, stream_user_presence, user_presence_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_FACE_ID_STATE, property_face_id_status, face_id_state_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, property_face_id_parameters, face_id_parameters_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, property_track_box, track_box_combined_gaze_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_ENABLED_EYE, property_enabled_eye, enabled_eye_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_ID, property_display_id, display_id_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_PRESENCE, property_presence, presence_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_FAULTS, property_faults, faults_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_WARNINGS, property_warnings, warnings_callback),
    OPERATION(PROPERTY, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, property_ambient_light_level,
              ambient_light_level_callback),
};

#undef OPERATION

// Linear search by kind and id; nullptr means that the module has no function for the pair, which
// both callers must check before using the row.
const module_operation_t* operation_of(uint32_t kind, uint32_t id) {
    for (const module_operation_t& operation : module_operations)
        if (operation.kind == kind && operation.id == id) return &operation;
    return nullptr;
}

// Indexed by the numeric value of the module's error, so the rows must stay in the order of that
// enum. ALREADY_SUBSCRIBED and NOT_SUBSCRIBED both become NO_ERROR, so code that must tell them
// from success has to look at the module's result before translating it.
const prp_error_enum_t platmod_to_prp[] = {
    PRP_ERROR_ENUM_NO_ERROR,                 // NO_ERROR
    PRP_ERROR_ENUM_INTERNAL,                 // INTERNAL
    PRP_ERROR_ENUM_INVALID_PARAMETER,        // INVALID_PARAMETER
    PRP_ERROR_ENUM_NOT_SUPPORTED,            // NOT_SUPPORTED
    PRP_ERROR_ENUM_NOT_AVAILABLE,            // NOT_AVAILABLE
    PRP_ERROR_ENUM_NO_ERROR,                 // ALREADY_SUBSCRIBED
    PRP_ERROR_ENUM_NO_ERROR,                 // NOT_SUBSCRIBED
    PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER, // CONNECTION_FAILED
    PRP_ERROR_ENUM_CALIBRATION_INPROGRESS,   // CALIBRATION_IN_PROGRESS
    PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED,  // CALIBRATION_NOT_STARTED
    PRP_ERROR_ENUM_OPERATION_FAILED,         // OPERATION_FAILED
    PRP_ERROR_ENUM_UNAUTHORIZED,             // UNAUTHORIZED
};

// Read from the state for each module call and not kept by the callers, so the call uses the
// handle the state holds at that moment.
platmod_device_handle_t device_handle(device_t* device) { return device_state_get_device_handle(&device->state); }

// The first subscriber's call into the module (or what stands for it).
platmod_error_t module_subscribe(device_t* device, uint32_t kind, uint32_t id) {
    platmod_t* module = device->service->module;
    // Custom stream ids are passed on as they are: they have no rows in the table and no range is
    // checked here.
    if (kind == SUBSCRIPTION_TYPE_CUSTOM_STREAM)
        return platmod_stream_custom_subscribe(module, device_handle(device), id, custom_callback, device);
    // Accepted without a module call, so the caller's table entry stays.
    if (kind == SUBSCRIPTION_TYPE_PROPERTY && id == PRP_PROPERTY_ENUM_INVALID) return PLATMOD_ERROR_NO_ERROR;
    // The field of use belongs to the server, not to the module, so a flag on the device plays the
    // part of the module's subscription. Setting the flag also sends out the current value at
    // once. A second call finds it set and answers ALREADY_SUBSCRIBED, as the module would.
    if (kind == SUBSCRIPTION_TYPE_PROPERTY && id == PRP_PROPERTY_ENUM_FIELD_OF_USE) {
        platmod_error_t result = PLATMOD_ERROR_ALREADY_SUBSCRIBED;
        lock(device->field_of_use_mutex);
        if (!device->field_of_use_notification) {
            device->field_of_use_notification = true;
            field_of_use_callback(device, server_get_field_of_use(device->server));
            result = PLATMOD_ERROR_NO_ERROR;
        }
        unlock(device->field_of_use_mutex);
        return result;
    }
    // Custom data comes through the custom kind only.
    if (kind == SUBSCRIPTION_TYPE_STREAM && id == PRP_STREAM_ENUM_CUSTOM) return PLATMOD_ERROR_INTERNAL;
    // NOT_SUPPORTED for a pair without a row makes subscribe_held take its new entry out of the
    // table again.
    const module_operation_t* operation = operation_of(kind, id);
    if (operation == nullptr) return PLATMOD_ERROR_NOT_SUPPORTED;
    return operation->subscribe(module, device_handle(device), device);
}

// The last subscriber's call; also drops a property's cached value. Writes
// whether the module was reached at all.
platmod_error_t module_unsubscribe(device_t* device, uint32_t kind, uint32_t id, bool* reached) {
    *reached = false;
    platmod_t* module = device->service->module;
    switch (kind) {
        case SUBSCRIPTION_TYPE_CUSTOM_STREAM:
            *reached = true;
            return platmod_stream_custom_unsubscribe(module, device_handle(device), id);
        case SUBSCRIPTION_TYPE_STREAM:
            // Ids outside the enum are refused before the lookup, so they do not produce the log
            // line about a missing module function that a valid id without a row does.
            if (id == PRP_STREAM_ENUM_INVALID || id >= PRP_STREAMCOUNT) return PLATMOD_ERROR_NOT_SUPPORTED;
            break;
        case SUBSCRIPTION_TYPE_COMPOUND_STREAM:
            if (id == PRP_COMPOUND_STREAM_ENUM_INVALID || id >= PRP_COMPOUNDSTREAMCOUNT) return PLATMOD_ERROR_NOT_SUPPORTED;
            break;
        case SUBSCRIPTION_TYPE_PROPERTY:
            if (id == PRP_PROPERTY_ENUM_INVALID || id == PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS ||
                id >= PRP_PROPERTYCOUNT)
                return PLATMOD_ERROR_NOT_SUPPORTED;
            if (id == PRP_PROPERTY_ENUM_FIELD_OF_USE) {
                lock(device->field_of_use_mutex);
                // The old value is read and the flag cleared under one hold of the mutex, so of
                // two callers at most one sees it set and gets NO_ERROR; the other gets
                // NOT_SUBSCRIBED.
                const bool was_set = device->field_of_use_notification;
                device->field_of_use_notification = false;
                unlock(device->field_of_use_mutex);
                *reached = true;
                property_cache_remove(&device->property_cache, PRP_PROPERTY_ENUM_FIELD_OF_USE);
                return was_set ? PLATMOD_ERROR_NO_ERROR : PLATMOD_ERROR_NOT_SUBSCRIBED;
            }
            break;
        default: return PLATMOD_ERROR_INTERNAL;
    }
    const module_operation_t* operation = operation_of(kind, id);
    if (operation == nullptr) {
        PRIS_INFO(log_of(device), tag(device), "Device failed to unsubscribe to %s, no matching platmod function",
                  string_from_subscription(kind, id));
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    *reached = true;
    const platmod_error_t result = operation->unsubscribe(module, device_handle(device));
    // Dropped whatever the module answered, because the last table entry for the property is gone
    // by then in any case.
    if (kind == SUBSCRIPTION_TYPE_PROPERTY) property_cache_remove(&device->property_cache, prp_property_enum_t(id));
    return result;
}

// --- the table ----------------------------------------------------------------------------

// Called with the table's mutex held, after the table changed.
void note_change(device_t* device) {
    // Writers are serialised by the table's mutex, so the plain read of the old value is enough.
    // The store is atomic because the sending pass reads the counter without that mutex; its
    // acquire load pairs with this release.
    std::atomic_ref<uint64_t>(device->subscription_changes).store(device->subscription_changes + 1,
                                                                 std::memory_order_release);
}

// What remove_entry found in one hold of the table's mutex: whether the handle had the entry,
// whether others still want the same kind and id, and the command handle stored with the entry,
// which the statistics need after the entry is gone.
struct removal_t {
    bool removed;
    bool others_remain;
    pris_handle_t command_handle;
};

// Takes out the handle's entry and, in the same scan, finds out whether anyone else has the same
// kind and id. The scan therefore goes on to the end after the removal. Callers use others_remain
// to decide on the module call, so they must hold the subscribe lock for the answer to stay true
// until then.
removal_t remove_entry(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id) {
    removal_t result = {false, false, PRIS_INVALID_HANDLE};
    subscription_table_t& table = device->subscriptions;
    lock(device->subscription_mutex);
    for (int32_t i = 0; i < table.count; ++i) {
        const subscription_entry_t& entry = table.entries[i];
        if (entry.kind != kind || entry.id != id) continue;
        // At most one entry is removed. A further match, even for the same handle, counts as a
        // remaining one and keeps the module subscribed.
        if (entry.handle != handle || result.removed) {
            result.others_remain = true;
            continue;
        }
        result.removed = true;
        // Must be read before the next line: entry is a reference into the array and shows the
        // moved entry once the slot is overwritten.
        result.command_handle = entry.command_handle;
        // The last entry fills the gap, so order is not kept. With three entries and a match at 0,
        // entry 2 moves to 0, the count becomes 2 and i goes to -1, so the loop's increment looks
        // at 0 again.
        table.entries[i] = table.entries[table.count - 1];
        table.count -= 1;
        i -= 1;  // the moved entry is looked at too
    }
    // The counter moves only for a real removal, so a failed one does not make the next pass copy
    // the table again.
    if (result.removed) note_change(device);
    unlock(device->subscription_mutex);
    return result;
}

// The module side of removing the last entry, with its log lines.
prp_error_enum_t last_unsubscribe(device_t* device, uint32_t kind, uint32_t id) {
    bool reached = false;
    const platmod_error_t result = module_unsubscribe(device, kind, id, &reached);
    // Handled before the translation, which would give NO_ERROR too but without the warning. The
    // caller wanted the subscription ended and it is, so this counts as success.
    if (result == PLATMOD_ERROR_NOT_SUBSCRIBED) {
        PRIS_WARNING(log_of(device), tag(device), "Attempt to unsubscribe from %s while not subscribed",
                     string_from_subscription(kind, id));
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    if (result != PLATMOD_ERROR_NO_ERROR) return prp_error_enum_from_platmod_error(result);
    PRIS_INFO(log_of(device), tag(device), "Device unsubscribed to %s", string_from_subscription(kind, id));
    return PRP_ERROR_ENUM_NO_ERROR;
}

// The paired handle is copied while the client is held, since the record may not be read after its
// release. A client that is gone gives the invalid handle.
pris_handle_t paired_command_of(device_t* device, pris_handle_t handle) {
    subscription_client_t* client = server_acquire_subscription_client(device->server, handle);
    if (client == nullptr) return PRIS_INVALID_HANDLE;
    const pris_handle_t paired = client->paired_command;
    server_release_client(device->server, CLIENT_TYPE_SUBSCRIPTION, handle);
    return paired;
}

// Subscriptions without a command client are left out of the statistics, so callers may pass the
// invalid handle without checking it.
void report(device_t* device, pris_handle_t command_handle, uint32_t kind, uint32_t id, bool subscribed) {
    if (command_handle == PRIS_INVALID_HANDLE) return;
    statistics_log_subscription(device->server, command_handle, kind, id, subscribed);
}

// --- the fan-out --------------------------------------------------------------------------

// What each of the (at most two) subscription slots spent in this pass.
struct subscriber_budget_t {
    // The client this budget belongs to. The array is indexed by slot, so this tells a slot's
    // present holder from an earlier one.
    pris_handle_t handle;
    // Waiting time added up over the sends of the pass, in microseconds.
    int64_t used_us;
    // Once set, the remaining packages of the pass are skipped for this client without trying a
    // send.
    bool exhausted;
    bool delivered;
    bool stalled;  // what its record said at its last send; only a pass changes it
};

// What a package is matched by, read before any send: a package handed over in
// process may be released by its receiver at once.
struct package_key_t {
    uint32_t kind;
    uint32_t id;
};

// Yields the same kind and id pair that subscriptions are stored under. A custom stream travels as
// a stream package whose stream is CUSTOM, but is subscribed by its own id: one with id 7 gives
// the custom kind and 7, not the stream kind and CUSTOM. The default case relies on send_batch
// having let only the three subscription operations through.
package_key_t key_of(const prp_message_t* message) {
    switch (message->operation) {
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
            return {SUBSCRIPTION_TYPE_PROPERTY, message->payload.property_notification.property};
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            return {SUBSCRIPTION_TYPE_COMPOUND_STREAM, message->payload.compound_stream_package.compound_stream};
        default: {
            const prp_stream_package_t& package = message->payload.stream_package;
            if (package.stream == PRP_STREAM_ENUM_CUSTOM)
                return {SUBSCRIPTION_TYPE_CUSTOM_STREAM, package.record.custom.custom_stream_id};
            return {SUBSCRIPTION_TYPE_STREAM, package.stream};
        }
    }
}

const char* package_name(const prp_message_t* message) {
    switch (message->operation) {
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
            return string_from_prp_property_enum(message->payload.property_notification.property);
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            return string_from_prp_compound_stream_enum(message->payload.compound_stream_package.compound_stream);
        default: return string_from_prp_stream_enum(message->payload.stream_package.stream);
    }
}

// A subscriber whose send failed goes with its pair. Called with its slot held;
// the slot is released here.
void drop_subscriber(device_t* device, pris_handle_t handle, subscription_client_t* client, transport_error_t error) {
    server_t* server = device->server;
    // Logged first, while the record and its transport id can still be read.
    PRIS_INFO(log_of(device), tag(device), "Connection failed (client %d, reason: %s)", client->transport_id,
              transport_error_name(error));
    // The record goes with the slot: what is needed of it is read first.
    const pris_handle_t paired_command = client->paired_command;
    server_destroy_acquired_subscription_handle(server, handle, client);
    server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    // Must come before the command client is destroyed: set_field_of_use has to acquire that
    // client, and would return early and announce no change if it were gone.
    set_field_of_use(device, paired_command, 0);
    device_unsubscribe_all(device, handle);
    server_destroy_handle(server, paired_command, CLIENT_TYPE_COMMAND);
}

// SKIPPED keeps the client and counts the package as lost for it; DROPPED means that the client
// itself was removed.
enum send_outcome_t { SENT, SKIPPED, DROPPED };

// One package to one acquired subscriber within its budget; releases the slot.
send_outcome_t send_to(device_t* device, pris_handle_t handle, subscription_client_t* client,
                       subscriber_budget_t& budget, const void* data, size_t size, const char* name) {
    server_t* server = device->server;
    // Skipped packages are counted on the client record, which outlives the pass, so the total can
    // be logged when the client reads again.
    if (budget.exhausted) {
        client->stalled_drops += 1;
        server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, handle);
        return SKIPPED;
    }
    // Greater than zero here, because a budget that reaches the limit is marked exhausted below
    // and does not get this far again.
    const int64_t left_us = FANOUT_SUBSCRIBER_BUDGET_US - budget.used_us;
    // The service may supply its own send function; without one the transport's own is used.
    const auto send = device->service->subscription_send != nullptr ? device->service->subscription_send
                                                                     : transport_server_send_waited;
    // Only the time spent waiting for room in the subscriber's socket counts: a
    // sender preempted on a busy machine must not charge its own stall to a
    // reader that keeps up.
    int64_t waited_us = 0;
    const transport_error_t sent = send(server_transport(server, CLIENT_TYPE_SUBSCRIPTION), data, size,
                                        client->transport_id, left_us, &waited_us);
    budget.used_us += waited_us;
    // A send that had all of the pass's time and did not get through is a
    // failure; one that ran out of what was left only uses the time up.
    const bool out_of_time = sent == TRANSPORT_ERROR_TIMED_OUT && left_us < FANOUT_SUBSCRIBER_BUDGET_US;
    if (sent != TRANSPORT_ERROR_NO_ERROR && !out_of_time) {
        drop_subscriber(device, handle, client, sent);
        return DROPPED;
    }
    // A send that got through but used up the time lands here too: its package counts as sent, and
    // only the later ones of the pass are skipped.
    if (out_of_time || budget.used_us >= FANOUT_SUBSCRIBER_BUDGET_US) {
        budget.exhausted = true;
        // Warns at the start of a stall only. The flag stays on the client across passes until
        // note_recoveries clears it, so a client that is slow for many passes gives one line.
        if (!client->stalled)
            PRIS_WARNING(log_of(device), tag(device),
                         "Subscription client %d is slow to read (%s): its packages of this pass are dropped",
                         client->transport_id, name);
        client->stalled = true;
        // Counted only if this package was missed; one that was sent while using up the time is
        // not a loss.
        if (out_of_time) client->stalled_drops += 1;
    }
    if (sent == TRANSPORT_ERROR_NO_ERROR) budget.delivered = true;
    // Copied while the client is still held, so that note_recoveries can pass over clients that
    // are not stalled without acquiring them.
    budget.stalled = client->stalled;
    server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    return sent == TRANSPORT_ERROR_NO_ERROR ? SENT : SKIPPED;
}

// A subscriber that was slow, got its packages and kept within its time caught
// up again.
void note_recoveries(device_t* device, subscriber_budget_t (&budgets)[SERVER_CLIENTS_PER_CHANNEL]) {
    for (subscriber_budget_t& budget : budgets) {
        // All conditions must hold over the whole pass: the slot was used, its time was not used
        // up, something got through and the client was marked as stalled. A pass with nothing for
        // a stalled client proves nothing, so its mark stays.
        if (budget.handle == PRIS_INVALID_HANDLE || budget.exhausted || !budget.delivered || !budget.stalled) continue;
        subscription_client_t* client = server_acquire_subscription_client(device->server, budget.handle);
        // The client may have gone since its last send; its record and its mark went with it.
        if (client == nullptr) continue;
        if (client->stalled)
            PRIS_INFO(log_of(device), tag(device), "Subscription client %d reads again (%u packages dropped)",
                      client->transport_id, client->stalled_drops);
        client->stalled = false;
        client->stalled_drops = 0;
        server_release_client(device->server, CLIENT_TYPE_SUBSCRIPTION, budget.handle);
    }
}

// One batch of the pass: each package to its subscribers, then back to the
// pool unless it was lent to the one that got it.
void send_batch(device_t* device, client_message_t* batch, int count,
                subscriber_budget_t (&budgets)[SERVER_CLIENTS_PER_CHANNEL]) {
    server_t* server = device->server;
    // In threaded mode a package is serialised and its bytes are sent; otherwise a small record
    // pointing at the message goes to a receiver in the same process. This decides below who gives
    // the message back to the pool.
    const bool framed = device->service->threaded;
    // The snapshot is fixed for the pass, so the table's mutex is not needed during sends. A
    // client that unsubscribes meanwhile may still get packages until the next pass; one that is
    // gone is caught when it cannot be acquired.
    const subscription_table_t& snapshot = device->snapshot;
    for (int i = 0; i < count; ++i) {
        client_message_t& element = batch[i];
        prp_message_t* message = element.message;
        const prp_operation_enum_t operation = message->operation;
        if (operation != PRP_OPERATION_ENUM_STREAM_PACKAGE && operation != PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION &&
            operation != PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE) {
            PRIS_INFO(log_of(device), tag(device), "Non-subscription package in subscription buffer (%s), dropping it",
                      string_from_prp_stream_enum(message->payload.stream_package.stream));
            message_pool_release_client_message(&device->pool, &element);
            continue;
        }
        const char* name = package_name(message);
        const package_key_t key = key_of(message);
        size_t frame_size = 0;
        // Serialised once into the channel's outgoing buffer, which is then sent to each matching
        // subscriber. The buffer is shared, so the next package may be written only when all sends
        // of this one are over.
        if (framed && !server_serialize(server, CLIENT_TYPE_SUBSCRIPTION, message, &frame_size,
                                        device->service->prp_logging)) {
            PRIS_WARNING(log_of(device), tag(device), "Failed to serialize stream package (%s), dropping it", name);
            message_pool_release_client_message(&device->pool, &element);
            continue;
        }
        // In process these three values are what is sent, not the package's contents. The receiver
        // gives the message back by calling the release function with the device as its context.
        const prp_embedded_record_t record = {message, release_embedded_message, device};
        bool delivered = false;
        bool skipped = false;  // a subscriber too slow to read missed it
        for (int32_t e = 0; e < snapshot.count; ++e) {
            const subscription_entry_t& entry = snapshot.entries[e];
            const uint32_t slot = pris_handle_slot(entry.handle);
            // The slot indexes budgets, so it is checked against the array's size before use.
            if (slot >= SERVER_CLIENTS_PER_CHANNEL || entry.kind != key.kind || entry.id != key.id) continue;
            subscription_client_t* client = server_acquire_subscription_client(server, entry.handle);
            if (client == nullptr) continue;
            // A message lent to one receiver cannot be lent again, as that receiver may already
            // have released it. If an earlier subscriber was skipped or dropped, delivered is
            // still false and the next one can have it.
            if (!framed && delivered) {
                server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, entry.handle);
                PRIS_WARNING(log_of(device), tag(device),
                             "Embedded streams (%s) only supports 1 subscriber, dropping package", name);
                continue;
            }
            subscriber_budget_t& budget = budgets[slot];
            // A slot used for the first time in the pass, or by another handle than before, starts
            // with its full time; otherwise the time used by earlier packages carries over.
            if (budget.handle != entry.handle) budget = {entry.handle, 0, false, false, false};
            send_outcome_t outcome;
            if (framed) {
                outcome = send_to(device, entry.handle, client, budget, server_outgoing_buffer(server, CLIENT_TYPE_SUBSCRIPTION),
                                  frame_size, name);
            } else {
                // Marked before the send: the client may release it at once.
                message_pool_lend(&device->pool, message, CLIENT_TYPE_SUBSCRIPTION, entry.handle);
                outcome = send_to(device, entry.handle, client, budget, &record, sizeof record, name);
                // Nobody took the message over, so the loan is undone; it can then go to another
                // subscriber or back to the pool.
                if (outcome != SENT) message_pool_unlend(&device->pool, message);
            }
            delivered = delivered || outcome == SENT;
            skipped = skipped || outcome == SKIPPED;
        }
        if (skipped) device_count_lost_package(device, message);
        // Lent in process to the one that got it; every other message is the service's.
        if (framed || !delivered) message_pool_release_client_message(&device->pool, &element);
    }
}

}  // namespace

prp_error_enum_t prp_error_enum_from_platmod_error(platmod_error_t error) {
    // The conversion to unsigned turns a negative value into a large one, so the single comparison
    // covers both ends: -1 becomes 4294967295 and gives INTERNAL, as does any value past the
    // table.
    const auto index = uint32_t(error);
    return index < sizeof platmod_to_prp / sizeof platmod_to_prp[0] ? platmod_to_prp[index] : PRP_ERROR_ENUM_INTERNAL;
}

const char* string_from_platmod_error(platmod_error_t error) {
    // One buffer per thread keeps threads apart, but the next call on the same thread may
    // overwrite the text, so use it before calling again.
    static thread_local char text[64];
    return platmod_error_name(error, text);
}

const char* string_from_subscription(uint32_t kind, uint32_t id) {
    switch (kind) {
        case SUBSCRIPTION_TYPE_PROPERTY: return string_from_prp_property_enum(prp_property_enum_t(id));
        case SUBSCRIPTION_TYPE_STREAM: return string_from_prp_stream_enum(prp_stream_enum_t(id));
        case SUBSCRIPTION_TYPE_COMPOUND_STREAM: return string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(id));
        default: break;
    }
    // Custom stream and undefined kind texts share this buffer within a thread. Two such calls in
    // one log statement would print the same text twice.
    static thread_local char text[64];
    if (kind == SUBSCRIPTION_TYPE_CUSTOM_STREAM)
        std::snprintf(text, sizeof text, "custom stream id %u", id);
    else
        std::snprintf(text, sizeof text, "Undefined subscription (0x%x).", kind);
    return text;
}

// For callers that make several changes as one step: take this lock, use the _held functions, then
// unlock. subscribe_pair, unsubscribe, unsubscribe_all and subscriptions_reset take it themselves
// and must not be called with it held.
void lock_subscribe(device_t* device) { lock(device->subscribe_mutex); }
void unlock_subscribe(device_t* device) { unlock(device->subscribe_mutex); }

// Needs the subscribe lock. The entry goes into the table before the module is called, so a
// package the module delivers at once already has a receiver, and it is taken out again if the
// module refuses.
prp_error_enum_t subscribe_held(device_t* device, pris_handle_t handle, pris_handle_t command_handle, uint32_t kind,
                                uint32_t id) {
    if (device == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // A pair gone already had its subscriptions dropped, perhaps by another
    // pump: an entry added now would outlive it. One that goes later is dropped
    // after this, under the same lock.
    if (server_acquire_subscription_client(device->server, handle) == nullptr) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    server_release_client(device->server, CLIENT_TYPE_SUBSCRIPTION, handle);
    subscription_table_t& table = device->subscriptions;
    bool first = true;
    lock(device->subscription_mutex);
    for (int32_t i = 0; i < table.count; ++i) {
        const subscription_entry_t& entry = table.entries[i];
        if (entry.kind != kind || entry.id != id) continue;
        first = false;
        // Checked before the capacity, so repeating a subscription on a full table answers
        // ALREADY_SUBSCRIBED and not TOO_MANY_SUBSCRIBERS.
        if (entry.handle == handle) {
            unlock(device->subscription_mutex);
            return PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
        }
    }
    if (table.count >= DEVICE_SUBSCRIPTIONS_MAX) {
        unlock(device->subscription_mutex);
        PRIS_ERROR(log_of(device), tag(device), "Failed to subscribe to stream/property, too many subscribers");
        return PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS;
    }
    table.entries[table.count++] = {handle, kind, id, command_handle};
    note_change(device);
    // The table's mutex is released before the module call, so a sending pass that refreshes its
    // snapshot does not wait for the module. The subscribe lock stays held.
    unlock(device->subscription_mutex);

    // An entry of someone else means that the module is already subscribed: under the subscribe
    // lock that client's module call has finished, and its entry would have been removed had it
    // failed.
    if (!first) {
        report(device, command_handle, kind, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    const platmod_error_t result = module_subscribe(device, kind, id);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        PRIS_INFO(log_of(device), tag(device), "Device subscribed to %s", string_from_subscription(kind, id));
        report(device, command_handle, kind, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    PRIS_WARNING(log_of(device), tag(device), "Failed to subscribe to %s with error %s",
                 string_from_subscription(kind, id), string_from_platmod_error(result));
    // Must be caught before the removal below. The translation turns this error into NO_ERROR, so
    // otherwise the client would be told it succeeded while its entry was gone.
    if (result == PLATMOD_ERROR_ALREADY_SUBSCRIBED) {
        // The entry stays, so it is reported like any other.
        report(device, command_handle, kind, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    remove_entry(device, handle, kind, id);
    return prp_error_enum_from_platmod_error(result);
}

// Needs the subscribe lock, so that nobody subscribes to the same thing between the removal and
// the module call. NOT_SUBSCRIBED means that this handle had no such entry; nothing is then
// reported and the module is not called.
prp_error_enum_t unsubscribe_held(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id) {
    if (device == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    const removal_t removal = remove_entry(device, handle, kind, id);
    if (!removal.removed) return PRP_ERROR_ENUM_NOT_SUBSCRIBED;
    // The entry is gone whatever the module says.
    report(device, removal.command_handle, kind, id, false);
    if (removal.others_remain) return PRP_ERROR_ENUM_NO_ERROR;
    return last_unsubscribe(device, kind, id);
}

prp_error_enum_t subscribe_pair(device_t* device, pris_handle_t handle, pris_handle_t command_handle, uint32_t kind,
                                uint32_t id) {
    if (device == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    lock_subscribe(device);
    const prp_error_enum_t result = subscribe_held(device, handle, command_handle, kind, id);
    unlock_subscribe(device);
    return result;
}

prp_error_enum_t subscribe(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id) {
    if (device == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // The pair is looked up before the lock is taken. If the client is gone, subscribe_held cannot
    // acquire it either and answers CONNECTION_FAILED.
    return subscribe_pair(device, handle, paired_command_of(device, handle), kind, id);
}

prp_error_enum_t unsubscribe(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id) {
    if (device == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    lock_subscribe(device);
    const prp_error_enum_t result = unsubscribe_held(device, handle, kind, id);
    unlock_subscribe(device);
    return result;
}

void unsubscribe_all(device_t* device, pris_handle_t handle) {
    if (device == nullptr || handle == PRIS_INVALID_HANDLE) return;
    struct pair_t {
        uint32_t kind;
        uint32_t id;
    } pairs[DEVICE_SUBSCRIPTIONS_MAX];
    int count = 0;
    lock_subscribe(device);
    // The pairs are collected first and removed afterwards, because remove_entry takes this same
    // mutex and reorders the entries. The subscribe lock spans both steps, so no entry for the
    // handle can be added in between.
    lock(device->subscription_mutex);
    for (int32_t i = 0; i < device->subscriptions.count; ++i) {
        const subscription_entry_t& entry = device->subscriptions.entries[i];
        if (entry.handle == handle) pairs[count++] = {entry.kind, entry.id};
    }
    unlock(device->subscription_mutex);
    for (int i = 0; i < count; ++i) {
        const removal_t removal = remove_entry(device, handle, pairs[i].kind, pairs[i].id);
        if (!removal.removed) continue;
        report(device, removal.command_handle, pairs[i].kind, pairs[i].id, false);
        // The result is not passed on: the entry is gone either way, and one module error must not
        // stop the rest from being removed.
        if (!removal.others_remain) last_unsubscribe(device, pairs[i].kind, pairs[i].id);
    }
    unlock_subscribe(device);
}

// Empties the table without any unsubscribe call into the module, unlike unsubscribe_all. The
// entries are copied out so that the statistics can be told about each one after the table's mutex
// is released.
void subscriptions_reset(device_t* device) {
    if (device == nullptr) return;
    lock_subscribe(device);
    subscription_table_t removed;
    lock(device->subscription_mutex);
    removed.count = device->subscriptions.count;
    std::memcpy(removed.entries, device->subscriptions.entries, sizeof(subscription_entry_t) * size_t(removed.count));
    device->subscriptions.count = 0;
    // Makes the next pass replace its snapshot, which would otherwise go on matching packages to
    // the removed entries.
    note_change(device);
    unlock(device->subscription_mutex);
    // The flag follows the FIELD_OF_USE entries, which are gone.
    lock(device->field_of_use_mutex);
    device->field_of_use_notification = false;
    unlock(device->field_of_use_mutex);
    for (int32_t i = 0; i < removed.count; ++i)
        report(device, removed.entries[i].command_handle, removed.entries[i].kind, removed.entries[i].id, false);
    unlock_subscribe(device);
}

// The count is right at the moment of the read; without the subscribe lock it may have changed by
// the time the caller uses it.
int subscription_count(device_t* device) {
    if (device == nullptr) return 0;
    lock(device->subscription_mutex);
    const int count = device->subscriptions.count;
    unlock(device->subscription_mutex);
    return count;
}

// Stores the value on one command client but announces the server's value, and only if that
// changed. If the server answers the same after the store as before, no callback follows. A
// command client that cannot be acquired leaves everything as it was.
void set_field_of_use(device_t* device, pris_handle_t command_handle, prp_field_of_use_t field_of_use) {
    if (device == nullptr) return;
    server_t* server = device->server;
    const prp_field_of_use_t before = server_get_field_of_use(server);
    command_client_t* client = server_acquire_command_client(server, command_handle);
    if (client == nullptr) return;
    client->field_of_use = field_of_use;
    server_release_client(server, CLIENT_TYPE_COMMAND, command_handle);
    const prp_field_of_use_t after = server_get_field_of_use(server);
    if (after != before) field_of_use_callback(device, after);
}

void device_serialize_and_send_subscriptions(device_t* device) {
    if (device == nullptr) return;
    // Snapshot and buffer are the pass's own: a second caller leaves the
    // packages to the pass that runs.
    if (device->fanout_mutex != nullptr && !sif_mutex_try_lock(device->fanout_mutex)) return;

    // A change under way when the count is read is one made after the snapshot.
    if (std::atomic_ref<uint64_t>(device->subscription_changes).load(std::memory_order_acquire) !=
        device->snapshot_changes) {
        subscription_table_t& snapshot = device->snapshot;
        lock(device->subscription_mutex);
        snapshot.count = device->subscriptions.count;
        std::memcpy(snapshot.entries, device->subscriptions.entries,
                    sizeof(subscription_entry_t) * size_t(snapshot.count));
        // Read under the same hold as the copy, so the number belongs to exactly the entries
        // copied. A change made after the unlock raises the counter and is picked up by the next
        // pass.
        device->snapshot_changes = device->subscription_changes;
        unlock(device->subscription_mutex);
    }

    // Budgets live for one pass and span all its batches, so a slow client's waiting time is
    // limited for the pass as a whole and not per batch.
    subscriber_budget_t budgets[SERVER_CLIENTS_PER_CHANNEL];
    for (subscriber_budget_t& budget : budgets) budget = {PRIS_INVALID_HANDLE, 0, false, false, false};

    // Everything queued when the pass starts goes out in it, batch by batch; what
    // producers add meanwhile waits for the next pass, so a pass always ends.
    // Only a pass sends on the subscription channel, so the pass's mutex is its
    // send lock.
    client_message_t batch[DEVICE_SEND_BATCH];
    int left = 0;
    // Also gives how many packages were still queued after this read, which bounds the rest of the
    // pass.
    int count = circular_buffer_read_multiple_left(&device->subscription_ring, batch, DEVICE_SEND_BATCH, &left);
    while (count > 0) {
        send_batch(device, batch, count, budgets);
        if (left == 0) break;
        // Asks for no more than is left of the starting amount. With a batch of 16, say, and 40
        // queued, the reads give 16, 16 and 8, with left going 24, 8, 0. A read that returns
        // nothing ends the loop too.
        count = circular_buffer_read_multiple(&device->subscription_ring, batch,
                                              left < DEVICE_SEND_BATCH ? left : DEVICE_SEND_BATCH);
        left -= count;
    }
    // Done before the mutex is released, since the stalled marks are changed by the running pass
    // alone.
    note_recoveries(device, budgets);
    if (device->fanout_mutex != nullptr) sif_mutex_unlock(device->fanout_mutex);
}

