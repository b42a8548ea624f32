/*
 * Turns one command-channel request into one response, steered by the static command_rows table.
 * device_message_handler copies what it needs from the requester's record, applies the handshake
 * gate and answers property operations directly. Command requests go through row_of to the connect
 * path, a handler or subscription_command. Client records are held for short acquire and release
 * spans, so later steps work from copied ids and handles, and the client is looked up again before
 * a command runs. Errors travel inside the response, while a false return means that no response
 * goes out.
 */
#include "pris/device_dispatch.h"

#include <cstdio>
#include <cstring>

#include "pris/device.h"
#include "pris/device_commands.h"
#include "pris/device_properties.h"
#include "pris/device_subscriptions.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"
#include "pris/statistics.h"

namespace {

// Both strings go to pris_log::logf in subscription_command, where they stand as the source file
// and function of the log line.
constexpr const char* source_file = "device";
constexpr const char* subscription_function = "command_handler_device";


enum command_action_t : uint8_t {
    // Being zero, this is the action of a row that leaves the field out; the default branch of the
    // dispatch switch then answers NOT_SUPPORTED.
    ACTION_NOT_SUPPORTED,
    ACTION_CONNECT,
    ACTION_HANDLER,
    ACTION_SUBSCRIBE,
    ACTION_UNSUBSCRIBE,
    // The command channel answers this with an INTERNAL error instead of a time, as the clock is
    // read on the timesync channel.
    ACTION_TIMESYNC_ONLY,
};

// One row per PRP command. Subscription rows name the table's kind and the
// log lines of success and failure (the subject formatted as text).
struct command_row_t {
    prp_command_enum_t command;
    command_action_t action;
    // Set for ACTION_HANDLER rows and null for the others. The dispatch calls it without a null
    // check, so a new ACTION_HANDLER row must supply one.
    command_handler_t handler;
    uint32_t kind;
    // Copies the first 32 bits of the request into the response before the command is checked or
    // run. For subscription rows that word is the stream or property id, so even a refused request
    // says which id it was about.
    bool echoes_first_word;
    const char* succeeded;
    const char* failed;
};

// Rows built here do not echo the first word. CUSTOM is written out in full in the table because
// it needs a handler and the echo together.
#define HANDLER(command, handler) {PRP_COMMAND_ENUM_##command, ACTION_HANDLER, handler, 0, false, nullptr, nullptr}
// Pastes the kind into SUBSCRIPTION_TYPE_ and turns the echo on; subscription_command depends on
// that echo for the initial notification value.
#define SUBSCRIPTION(command, action, kind, succeeded, failed) \
    {PRP_COMMAND_ENUM_##command, action, nullptr, SUBSCRIPTION_TYPE_##kind, true, succeeded, failed}

// Looked up by command value, so the order of rows has no effect. The initializers are positional
// and must follow the field order of command_row_t. Both texts of a subscription row must take a
// %d and then a %s, in that order, because they are used as format strings.
const command_row_t command_rows[] = {
    {PRP_COMMAND_ENUM_DEVICE_CONNECT, ACTION_CONNECT, nullptr, 0, false, nullptr, nullptr},
    {PRP_COMMAND_ENUM_CUSTOM, ACTION_HANDLER, commands_custom, 0, true, nullptr, nullptr},
    SUBSCRIPTION(STREAM_START, ACTION_SUBSCRIBE, STREAM, "Client %d successfully subscribed to stream %s",
                 "Client %d failed to subscribe to stream %s"),
    SUBSCRIPTION(STREAM_STOP, ACTION_UNSUBSCRIBE, STREAM, "Client %d successfully unsubscribed to stream %s",
                 "Client %d failed to unsubscribe to stream %s"),
    SUBSCRIPTION(PROPERTY_NOTIFICATIONS_START, ACTION_SUBSCRIBE, PROPERTY,
                 "Client %d successfully subscribed to notification %s",
                 "Client %d failed to subscribe to notification %s"),
    SUBSCRIPTION(PROPERTY_NOTIFICATIONS_STOP, ACTION_UNSUBSCRIBE, PROPERTY,
                 "Client %d successfully unsubscribed to notification %s",
                 "Client %d failed to unsubscribe to notification %s"),
    SUBSCRIPTION(CUSTOM_STREAM_START, ACTION_SUBSCRIBE, CUSTOM_STREAM,
                 "Client %d successfully subscribed to custom stream %s",
                 "Client %d failed to subscribe to custom stream %s"),
    SUBSCRIPTION(CUSTOM_STREAM_STOP, ACTION_UNSUBSCRIBE, CUSTOM_STREAM,
                 "Client %d successfully unsubscribed to custom stream %s",
                 "Client %d failed to unsubscribe to custom stream %s"),
    HANDLER(CALIBRATION_START, commands_calibration_start),
    HANDLER(CALIBRATION_STOP, commands_calibration_stop),
    HANDLER(CALIBRATION_COLLECT_DATA_2D, commands_calibration_collect_data_2d),
    HANDLER(CALIBRATION_COLLECT_DATA_3D, commands_calibration_collect_data_3d),
    HANDLER(CALIBRATION_DISCARD_DATA_2D, commands_calibration_discard_data_2d),
    HANDLER(CALIBRATION_DISCARD_DATA_3D, commands_calibration_discard_data_3d),
    HANDLER(CALIBRATION_CLEAR, commands_calibration_clear),
    HANDLER(CALIBRATION_COMPUTE_AND_APPLY, commands_calibration_compute_and_apply),
    HANDLER(CALIBRATION_RETRIEVE, commands_calibration_retrieve),
    HANDLER(CALIBRATION_APPLY, commands_calibration_apply),
    HANDLER(DIAGNOSTIC_IMAGES_RETRIEVE, commands_diagnostic_images_retrieve),
    {PRP_COMMAND_ENUM_TIMESTAMP_GET, ACTION_TIMESYNC_ONLY, nullptr, 0, false, nullptr, nullptr},
    SUBSCRIPTION(COMPOUND_STREAM_START, ACTION_SUBSCRIBE, COMPOUND_STREAM,
                 "Client %d successfully subscribed to stream %s", "Client %d failed to subscribe to stream %s"),
    SUBSCRIPTION(COMPOUND_STREAM_STOP, ACTION_UNSUBSCRIBE, COMPOUND_STREAM,
                 "Client %d successfully unsubscribed to stream %s", "Client %d failed to unsubscribe to stream %s"),
    HANDLER(LOGS_RETRIEVE, commands_logs_retrieve),
    HANDLER(FACE_ID_ENROLL_CLEAR, commands_face_id_enroll_clear),
    HANDLER(FACE_ID_ENROLL, commands_face_id_enroll),
    HANDLER(CALIBRATION_COLLECT_DATA_PER_EYE_2D, commands_calibration_collect_data_per_eye_2d),
    HANDLER(CALIBRATION_DISCARD_DATA_PER_EYE_2D, commands_calibration_discard_data_per_eye_2d),
    HANDLER(CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, commands_calibration_compute_and_apply_per_eye),
    HANDLER(FORCE_FRAME_SEQUENCE, commands_force_frame_sequence),
    HANDLER(SET_ALGO_BOX_MODE, commands_set_algo_box_mode),
};

#undef HANDLER
#undef SUBSCRIPTION

// Linear search that returns the first match, so a second row for the same command would never be
// reached. Null means the command has no row, and the dispatch answers that with NOT_SUPPORTED.
const command_row_t* row_of(prp_command_enum_t command) {
    for (const command_row_t& row : command_rows)
        if (row.command == command) return &row;
    return nullptr;
}

// What the requester's record says, read under its slot.
struct requester_t {
    int32_t client_id;
    bool handshake_finished;
    pris_handle_t subscription_handle;
};

// Copies the fields out while the record is acquired and releases it before returning, so the
// caller never holds a pointer into it. The copy can go stale if the client disconnects later. On
// failure the output is left unset and must not be read.
bool read_requester(device_t* device, pris_handle_t handle, requester_t* out) {
    command_client_t* client = server_acquire_command_client(device->server, handle);
    if (client == nullptr) return false;
    *out = {client->transport_id, client->handshake_finished, client->paired_subscription};
    server_release_client(device->server, CLIENT_TYPE_COMMAND, handle);
    return true;
}

// For custom streams the result points into the caller's buffer, which must outlive its use; the
// largest id, 4294967295, needs 11 bytes with its terminator. The other kinds return the enum's
// name and leave the buffer untouched. A kind that is not tested here is read as a plain stream.
const char* subject_of(uint32_t kind, uint32_t id, char (&text)[64]) {
    if (kind == SUBSCRIPTION_TYPE_CUSTOM_STREAM) {
        std::snprintf(text, sizeof text, "%u", id);
        return text;
    }
    if (kind == SUBSCRIPTION_TYPE_PROPERTY) return string_from_prp_property_enum(prp_property_enum_t(id));
    if (kind == SUBSCRIPTION_TYPE_COMPOUND_STREAM) return string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(id));
    return string_from_prp_stream_enum(prp_stream_enum_t(id));
}

// Adds or removes one subscription for the requester's paired subscription client, then logs the
// outcome with the row's text. The id is the request's first word. For a property subscription the
// response must also carry the current value, so success needs both the table entry and a cached
// value.
prp_error_enum_t subscription_command(device_t* device, const command_row_t& row, const requester_t& requester,
                                      pris_handle_t command_handle, uint32_t id, prp_command_response_t& answer) {
    prp_error_enum_t result = PRP_ERROR_ENUM_NO_ERROR;
    const bool notification = row.kind == SUBSCRIPTION_TYPE_PROPERTY;
    // The invalid property counts as success but changes nothing in the table, logs nothing here
    // and leaves just the echoed id in the response.
    if (notification && id == PRP_PROPERTY_ENUM_INVALID) return PRP_ERROR_ENUM_NO_ERROR;
    const pris_handle_t handle = requester.subscription_handle;
    if (row.action == ACTION_SUBSCRIBE) {
        // The first value and its subscription are decided under one lock, so
        // that no last unsubscriber erases it in between.
        lock_subscribe(device);
        result = subscribe_held(device, handle, command_handle, row.kind, id);
        // No id is passed to the cache, so the property can be known only from the response
        // itself, whose first word the echo in device_message_handler has already filled in. The
        // lookup runs after a successful subscribe and only for properties; streams have no
        // initial value.
        if (notification && result == PRP_ERROR_ENUM_NO_ERROR &&
            !property_cache_get(&device->property_cache, &answer.response.property_notifications_start)) {
            PRIS_ERROR(log_of(device), tag(device), "Client %d failed to retrieve initial notification value %s",
                       requester.client_id, string_from_prp_property_enum(prp_property_enum_t(id)));
            // Takes back the subscription made above while the lock is still held, so a client
            // that is told INTERNAL does not stay subscribed.
            unsubscribe_held(device, handle, row.kind, id);
            result = PRP_ERROR_ENUM_INTERNAL;
        }
        unlock_subscribe(device);
    } else {
        // Runs without the lock taken here, unlike the _held calls above, which need it.
        result = unsubscribe(device, handle, row.kind, id);
    }
    char text[64];
    const bool ok = result == PRP_ERROR_ENUM_NO_ERROR;
    pris_log::logf(log_of(device), ok ? PRIS_LOG_LEVEL_INFORMATION : PRIS_LOG_LEVEL_ERROR, tag(device), source_file,
                   __LINE__, subscription_function, ok ? row.succeeded : row.failed, requester.client_id,
                   subject_of(row.kind, id, text));
    return result;
}

}  // namespace

// Called back with one frequency at a time and appends it to the response. With a count of 0, the
// first value goes to index 0 and leaves the count at 1. The caller must therefore zero the count
// before the enumeration starts.
void enumeration_receiver_advanced_gaze_output_frequency(float frequency, void* user_data) {
    auto* response = static_cast<prp_property_enumeration_response_t*>(user_data);
    if (response == nullptr) return;
    response->property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    auto& list = response->values.advanced_gaze_output_frequency;
    // A negative count would index before the array, so it restarts at zero. Once
    // PRP_ENUMERATED_VALUES_MAX values are stored, further ones are dropped silently and the
    // enumeration still succeeds.
    if (list.count < 0) list.count = 0;
    if (list.count >= PRP_ENUMERATED_VALUES_MAX) return;
    list.frequencies[list.count++] = frequency;
}

bool device_message_handler(const prp_message_t* request, device_t* device, pris_handle_t command_handle,
                            prp_message_t* response) {
    // Comes before the other checks because their log lines need the device.
    if (device == nullptr) return false;
    if (request == nullptr) {
        PRIS_ERROR(log_of(device), tag(device), "Invalid message message");
        return false;
    }
    if (response == nullptr) {
        PRIS_ERROR(log_of(device), tag(device), "Invalid response parameter");
        return false;
    }
    server_t* server = device->server;
    requester_t requester;
    if (!read_requester(device, command_handle, &requester)) {
        PRIS_INFO(log_of(device), tag(device),
                  "Failed to acquire handle to client, possibly due to disconnect. Dropping message and cleaning up "
                  "connection.");
        // The record could not be acquired, so the handle is destroyed here and the message gets
        // no response.
        server_destroy_handle(server, command_handle, CLIENT_TYPE_COMMAND);
        return false;
    }
    const prp_operation_enum_t operation = request->operation;
    // Binding this reference reads nothing. The payload is a command only if the operation says
    // so, which is why the next test checks the operation first.
    const prp_command_request_t& command = request->payload.command_request;
    const bool connect =
        operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT;
    prp_init_message(response);
    response->transaction_id = request->transaction_id;
    // Until the handshake is finished, DEVICE_CONNECT is the one request let through. Anything
    // else gets an INVALID_OPERATION response, and the true return keeps the client connected so
    // it can still connect properly.
    if (!requester.handshake_finished && !connect) {
        response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
        response->payload.invalid_operation = PRP_ERROR_ENUM_OPERATION_FAILED;
        PRIS_WARNING(log_of(device), tag(device), "Received message with op %s from client %d before finalizing handshake",
                     string_from_prp_operation_enum(operation), requester.client_id);
        return true;
    }

    device_state_t* state = &device->state;
    platmod_t* module = device->service->module;
    const platmod_device_handle_t handle = device_state_get_device_handle(state);
    prp_error_enum_t result = PRP_ERROR_ENUM_NO_ERROR;
    switch (operation) {
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: {
            const prp_property_notification_t& set = request->payload.property_set_request;
            response->operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
            response->payload.property_set_response.property = set.property;
            const prp_property_adapter_t* adapter = prp_property_adapter(set.property);
            // A property needs both the device's support and an adapter with a setter. The null
            // test must come before the setter is read, since the adapter lookup above is done for
            // any property value.
            if (!device_state_property_set_supported(state, set.property) || adapter == nullptr || adapter->set == nullptr)
                result = PRP_ERROR_ENUM_NOT_SUPPORTED;
            else
                result = adapter->set(module, handle, &set.value);
            response->payload.property_set_response.error = result;
            if (result == PRP_ERROR_ENUM_NO_ERROR) statistics_log_property_set(server, command_handle, set.property);
            return true;
        }
        case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: {
            const prp_property_enum_t property = request->payload.property_get_request.property;
            prp_property_get_response_t& get = response->payload.property_get_response;
            response->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
            get.property = property;
            const prp_property_adapter_t* adapter = prp_property_adapter(property);
            // Support is checked first, even for the field of use. That property is then answered
            // from the server's own state, so it needs neither an adapter nor a call to the
            // module.
            if (!device_state_property_get_supported(state, property))
                result = PRP_ERROR_ENUM_NOT_SUPPORTED;
            else if (property == PRP_PROPERTY_ENUM_FIELD_OF_USE)
                get.value.field_of_use = server_get_field_of_use(server);
            else if (adapter == nullptr || adapter->get == nullptr)
                result = PRP_ERROR_ENUM_NOT_SUPPORTED;
            else
                result = adapter->get(module, handle, &get.value);
            get.error = result;
            if (result == PRP_ERROR_ENUM_NO_ERROR) statistics_log_property_get(server, command_handle, property);
            return true;
        }
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST: {
            const prp_property_enum_t property = request->payload.property_enumeration_request.property;
            prp_property_enumeration_response_t& enumeration = response->payload.property_enumeration_response;
            response->operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
            enumeration.property = property;
            if (!device_state_property_enumeration_supported(state, property)) {
                result = PRP_ERROR_ENUM_NOT_SUPPORTED;
            } else if (property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
                // The gaze output frequency is the one property enumerated here. Another property
                // up to PRP_PROPERTYCOUNT gives NOT_SUPPORTED, and a value above it gives
                // INTERNAL.
                result = property <= PRP_PROPERTYCOUNT ? PRP_ERROR_ENUM_NOT_SUPPORTED : PRP_ERROR_ENUM_INTERNAL;
            } else {
                // The receiver appends at the current count, so the list has to start empty.
                enumeration.values.advanced_gaze_output_frequency.count = 0;
                result = prp_error_enum_from_platmod_error(platmod_property_advanced_gaze_output_frequency_enumerate(
                    module, handle, enumeration_receiver_advanced_gaze_output_frequency, &enumeration));
            }
            enumeration.error = result;
            if (result == PRP_ERROR_ENUM_NO_ERROR) statistics_log_property_enumeration(server, command_handle, property);
            return true;
        }
        case PRP_OPERATION_ENUM_COMMAND_REQUEST: break;
        default:
            response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
            response->payload.invalid_operation = PRP_ERROR_ENUM_UNKNOWN_OPERATION;
            PRIS_WARNING(log_of(device), tag(device), "Unexpected incoming packet from client_id %d with op %s",
                         requester.client_id, string_from_prp_operation_enum(operation));
            return true;
    }

    // A command.
    prp_command_response_t& answer = response->payload.command_response;
    response->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    answer.command = command.command;
    const command_row_t* row = row_of(command.command);
    uint32_t first_word = 0;
    // Copied as bytes because the request is a union whose active member depends on the command.
    // The word has a meaning only for rows that echo it.
    std::memcpy(&first_word, &command.request, sizeof first_word);
    if (row != nullptr && row->echoes_first_word) std::memcpy(&answer.response, &first_word, sizeof first_word);

    // Tested after the echo, so a STREAM_START for stream 3 on a device without that command
    // returns NOT_SUPPORTED together with the 3.
    if (!device_state_command_supported(state, command.command) || row == nullptr) {
        answer.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        return true;
    }
    // The client may have gone since read_requester released it, so it is acquired again. If that
    // fails, the request is dropped before any command runs.
    command_client_t* client = server_acquire_command_client(server, command_handle);
    if (client == nullptr) {
        PRIS_INFO(log_of(device), tag(device), "Command from client failed, client has disconnected");
        return false;
    }
    // The name is looked up from the process id given in the request and written while the record
    // is held, before the handshake completes.
    if (connect) {
        client->process_name_length = uint32_t(platform_get_process_name_utf8(
            int(command.request.device_connect.process_id), client->process_name, sizeof client->process_name));
    }
    // Released before the dispatch; from here on the commands get handles and ids through the
    // context, not the record.
    server_release_client(server, CLIENT_TYPE_COMMAND, command_handle);

    const command_context_t context = {requester.client_id, command_handle, requester.subscription_handle};
    switch (row->action) {
        case ACTION_CONNECT: {
            const prp_command_device_connect_request_t& connect_request = command.request.device_connect;
            // False ends the request with no response. When it returns true, any error is in the
            // result and is sent to the client below.
            if (!commands_device_connect(device, requester.client_id, command_handle, requester.subscription_handle,
                                         &connect_request, &answer.response.device_connect, &result))
                return false;
            set_field_of_use(device, command_handle, connect_request.field_of_use);
            break;
        }
        case ACTION_HANDLER: result = row->handler(device, context, &command.request, &answer.response); break;
        case ACTION_SUBSCRIBE:
        case ACTION_UNSUBSCRIBE:
            result = subscription_command(device, *row, requester, command_handle, first_word, answer);
            break;
        case ACTION_TIMESYNC_ONLY: result = PRP_ERROR_ENUM_INTERNAL; break;
        default: result = PRP_ERROR_ENUM_NOT_SUPPORTED; break;
    }
    answer.error = result;
    // Failed commands are not counted, in line with the property operations above.
    if (result == PRP_ERROR_ENUM_NO_ERROR) statistics_log_commands(server, command_handle, &command);
    return true;
}
