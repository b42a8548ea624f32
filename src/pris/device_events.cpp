// The transport callbacks that tie a device's three servers to the device.
#include <unistd.h>

#include "pris/device.h"
#include "pris/pris_log.h"

namespace {

constexpr const char* source_file = "server";

const char* tag(const device_t* device) { return device->command_url; }

// In-process records carry pointers: an embedded service serves this process
// only. Checked at each handshake question, before anything is answered or read.
bool peer_allowed(device_t* device, client_type_t kind, int client) {
    if (device->service->threaded) return true;
    transport_peer_credentials_t peer = {};
    const bool known = transport_server_get_client_peer_credentials(server_transport(device->server, kind), client,
                                                                    &peer) == TRANSPORT_ERROR_NO_ERROR;
    if (known && peer.process_id == getpid()) return true;
    PRIS_ERROR(&device->log, tag(device),
               "In-process %s client %d refused: it belongs to process %d, not to this one (%s)",
               string_from_client_type(kind), client, known ? int(peer.process_id) : -1,
               string_from_prp_error_enum(PRP_ERROR_ENUM_UNAUTHORIZED));
    return false;
}

transport_callback_result_t accept_if(bool accepted) {
    return accepted ? TRANSPORT_CALLBACK_ACCEPT : TRANSPORT_CALLBACK_REFUSE;
}

}  // namespace

transport_callback_result_t on_command_transport_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* handshake, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    if (device == nullptr || event == nullptr) return TRANSPORT_CALLBACK_REFUSE;
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_HANDSHAKE: {
            const int client = event->handshake.client;
            if (handshake == nullptr || !peer_allowed(device, CLIENT_TYPE_COMMAND, client))
                return TRANSPORT_CALLBACK_REFUSE;
            switch (event->handshake.kind) {
                case TRANSPORT_HANDSHAKE_CLIENT_ID: handshake->value.client_id = client; break;
                case TRANSPORT_HANDSHAKE_STRING_1: handshake->value.string = device->subscription_url; break;
                case TRANSPORT_HANDSHAKE_STRING_2: handshake->value.string = device->timesync_url; break;
                default:
                    PRIS_ERROR(&device->log, PRIS_TAG_GENERAL, "Unrecognizable handshake from client %d\n", client);
                    return TRANSPORT_CALLBACK_REFUSE;
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        case TRANSPORT_SERVER_EVENT_DATA:
            device_deserialize_incoming_data_command(device, event->data.client, event->data.data, event->data.length);
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            return accept_if(device_on_client_connected(device, CLIENT_TYPE_COMMAND, event->connected.client,
                                                        event->connected.process_id));
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            device_unsubscribe_all(device,
                                   device_on_client_disconnected(device, CLIENT_TYPE_COMMAND, event->disconnected.client));
            return TRANSPORT_CALLBACK_ACCEPT;
        default:
            return TRANSPORT_CALLBACK_REFUSE;
    }
}

transport_callback_result_t on_subscription_transport_event(const transport_server_event_t* event,
                                                            transport_handshake_data_t* handshake, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    if (device == nullptr || event == nullptr) return TRANSPORT_CALLBACK_REFUSE;
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_HANDSHAKE: {
            const int client = event->handshake.client;
            if (handshake == nullptr || !peer_allowed(device, CLIENT_TYPE_SUBSCRIPTION, client))
                return TRANSPORT_CALLBACK_REFUSE;
            if (event->handshake.kind == TRANSPORT_HANDSHAKE_CLIENT_ID) handshake->value.client_id = client;
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            return accept_if(device_on_client_connected(device, CLIENT_TYPE_SUBSCRIPTION, event->connected.client,
                                                        event->connected.process_id));
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            device_unsubscribe_all(device, device_on_client_disconnected(device, CLIENT_TYPE_SUBSCRIPTION,
                                                                         event->disconnected.client));
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_DATA: {
            // Nothing is read on this channel. The transport keeps the client
            // after a refused DATA, so the pair is dropped here.
            const int client = event->data.client;
            pris_handle_t handle = PRIS_INVALID_HANDLE;
            if (server_find_client_handle_by_id(device->server, CLIENT_TYPE_SUBSCRIPTION, client, &handle)) {
                PRIS_WARNING(&device->log, tag(device),
                             "Data received from subscription client %d. Dropping it and its command client", client);
                device_unsubscribe_all(device, server_destroy_handle(device->server, handle, CLIENT_TYPE_SUBSCRIPTION));
            } else {
                server_queue_disconnect_transport_client(device->server, CLIENT_TYPE_SUBSCRIPTION, client);
            }
            return TRANSPORT_CALLBACK_REFUSE;
        }
        default:
            return TRANSPORT_CALLBACK_REFUSE;
    }
}

transport_callback_result_t on_timesync_transport_event(const transport_server_event_t* event,
                                                        transport_handshake_data_t* handshake, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    if (device == nullptr || event == nullptr) return TRANSPORT_CALLBACK_REFUSE;
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_HANDSHAKE:
            return accept_if(handshake != nullptr &&
                             peer_allowed(device, CLIENT_TYPE_TIMESYNC, event->handshake.client));
        case TRANSPORT_SERVER_EVENT_DATA:
            device_deserialize_incoming_data_timesync(device, event->data.client, event->data.data, event->data.length);
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            return accept_if(device_on_client_connected(device, CLIENT_TYPE_TIMESYNC, event->connected.client,
                                                        event->connected.process_id));
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            device_on_client_disconnected(device, CLIENT_TYPE_TIMESYNC, event->disconnected.client);
            return TRANSPORT_CALLBACK_ACCEPT;
        default:
            return TRANSPORT_CALLBACK_REFUSE;
    }
}
