// The transport callbacks that tie a device's three servers to the device.
#include <unistd.h>

#include "pris/device.h"
#include "pris/pris_log.h"

namespace {

constexpr const char* source_file = "server";

// The command URL identifies the device in log lines about its other channels too.
const char* url_tag(const device_t* device) { return device->command_url; }

// In-process records carry pointers: an embedded service serves this process
// only. Checked at each handshake question, before anything is answered or read.
bool peer_allowed(device_t* device, client_type_t kind, int client) {
    // A threaded service takes clients from other processes, so the check below applies to the
    // embedded one.
    if (device->service->threaded) return true;
    transport_peer_credentials_t peer = {};
    const bool known = transport_server_get_client_peer_credentials(server_transport(device->server, kind), client,
                                                                    &peer) == TRANSPORT_ERROR_NO_ERROR;
    // Unknown credentials count as a refusal. In process 500, a peer from process 612 is refused
    // and logged as 612; a failed lookup is logged as -1.
    if (known && peer.process_id == getpid()) return true;
    PRIS_ERROR(&device->log, url_tag(device),
               "In-process %s client %d refused: it belongs to process %d, not to this one (%s)",
               string_from_client_type(kind), client, known ? int(peer.process_id) : -1,
               string_from_prp_error_enum(PRP_ERROR_ENUM_UNAUTHORIZED));
    return false;
}

transport_callback_result_t accept_if(bool accepted) {
    return accepted ? TRANSPORT_CALLBACK_ACCEPT : TRANSPORT_CALLBACK_REFUSE;
}

// Only the command server answers the handshake's questions in full; the
// subscription server gives the id its DEVICE_CONNECT will name.
transport_callback_result_t answer_handshake(device_t* device, client_type_t kind, int client, uint32_t question,
                                             transport_handshake_data_t* handshake) {
    // Timesync clients are not part of a pair, so their questions are accepted with no value
    // filled in.
    if (kind == CLIENT_TYPE_TIMESYNC) return TRANSPORT_CALLBACK_ACCEPT;
    if (question == TRANSPORT_HANDSHAKE_CLIENT_ID) {
        // A subscription client given id 7 here is the one its command client names with 7 in
        // DEVICE_CONNECT, which is how the two get paired.
        handshake->value.client_id = client;
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    // Questions other than the client id are accepted here with the value left untouched.
    if (kind == CLIENT_TYPE_SUBSCRIPTION) return TRANSPORT_CALLBACK_ACCEPT;
    if (question == TRANSPORT_HANDSHAKE_STRING_1) {
        // The URLs of the other two channels reach a client this way, so it has to know only the
        // command URL beforehand.
        handshake->value.string = device->subscription_url;
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    if (question == TRANSPORT_HANDSHAKE_STRING_2) {
        handshake->value.string = device->timesync_url;
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    PRIS_ERROR(&device->log, PRIS_TAG_GENERAL, "Unrecognizable handshake from client %d\n", client);
    return TRANSPORT_CALLBACK_REFUSE;
}

// Nothing is read on the subscription channel. The transport keeps a client
// whose DATA was refused, so the pair is dropped here.
void refuse_subscription_data(device_t* device, int client) {
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    if (server_find_client_handle_by_id(device->server, CLIENT_TYPE_SUBSCRIPTION, client, &handle)) {
        PRIS_WARNING(&device->log, url_tag(device),
                     "Data received from subscription client %d. Dropping it and its command client", client);
        // The inner call runs first: it destroys the handle, and its result tells
        // device_unsubscribe_all whose subscriptions to remove.
        device_unsubscribe_all(device, server_destroy_handle(device->server, handle, CLIENT_TYPE_SUBSCRIPTION));
    } else {
        // Without a record there is no handle or pair to clean up, so only the transport client is
        // queued for disconnection.
        server_queue_disconnect_transport_client(device->server, CLIENT_TYPE_SUBSCRIPTION, client);
    }
}

// Shared body of the three callbacks; the kind tells which server raised the event. The user data
// must be the device_t, and a null device or event is refused.
transport_callback_result_t on_event(client_type_t kind, const transport_server_event_t* event,
                                     transport_handshake_data_t* handshake, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    if (device == nullptr || event == nullptr) return TRANSPORT_CALLBACK_REFUSE;
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_HANDSHAKE: {
            const int client = event->handshake.client;
            // The process check is repeated for each question, so a foreign client learns neither
            // an id nor a URL.
            if (handshake == nullptr || !peer_allowed(device, kind, client)) return TRANSPORT_CALLBACK_REFUSE;
            return answer_handshake(device, kind, client, event->handshake.kind, handshake);
        }
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            // The device decides whether the new client is kept; a false result becomes a refusal
            // to the transport.
            return accept_if(device_on_client_connected(device, kind, event->connected.client,
                                                        event->connected.process_id));
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
            const pris_handle_t gone = device_on_client_disconnected(device, kind, event->disconnected.client);
            // Subscriptions belong to a command and subscription pair, so losing either side
            // clears them. Timesync clients have none.
            if (kind != CLIENT_TYPE_TIMESYNC) device_unsubscribe_all(device, gone);
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        case TRANSPORT_SERVER_EVENT_DATA:
            if (kind == CLIENT_TYPE_SUBSCRIPTION) {
                refuse_subscription_data(device, event->data.client);
                // The refusal alone would leave the client connected, so the call above has to
                // come with it.
                return TRANSPORT_CALLBACK_REFUSE;
            }
            if (kind == CLIENT_TYPE_COMMAND)
                device_deserialize_incoming_data_command(device, event->data.client, event->data.data,
                                                         event->data.length);
            else
                device_deserialize_incoming_data_timesync(device, event->data.client, event->data.data,
                                                          event->data.length);
            // Accepted whatever the deserializers make of the bytes, since they report nothing
            // back here.
            return TRANSPORT_CALLBACK_ACCEPT;
        default:
            return TRANSPORT_CALLBACK_REFUSE;
    }
}

}  // namespace

// Each server must be registered with its own callback, because the event does not carry the
// channel kind; the wrapper supplies it.
transport_callback_result_t on_command_transport_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* handshake, void* user_data) {
    return on_event(CLIENT_TYPE_COMMAND, event, handshake, user_data);
}

transport_callback_result_t on_subscription_transport_event(const transport_server_event_t* event,
                                                            transport_handshake_data_t* handshake, void* user_data) {
    return on_event(CLIENT_TYPE_SUBSCRIPTION, event, handshake, user_data);
}

transport_callback_result_t on_timesync_transport_event(const transport_server_event_t* event,
                                                        transport_handshake_data_t* handshake, void* user_data) {
    return on_event(CLIENT_TYPE_TIMESYNC, event, handshake, user_data);
}
