#include "transport/transport.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "transport/transport_handshake.h"
#include "transport/transport_posix.h"

using KavriTransport::ClientPosix;
using KavriTransport::ServerPosix;

namespace {

const char kTag[] = "transport";

enum scheme_kind_t { SCHEME_KTP, SCHEME_IP, SCHEME_PLAIN, SCHEME_PRP, SCHEME_UNSERVED };
enum { SERVER_PLAIN = 0, SERVER_PRP = 1 };
enum { NAME_BUFFER_SIZE = 256, KTP_HANDSHAKE_TIMEOUT_MS = 3000 };

struct scheme_t {
    const char* scheme;
    const char* name_prefix;
    scheme_kind_t kind;
    transport_visibility_t visibility;
};

// In the order clients test them; each is a plain prefix of the URL.
const scheme_t kSchemes[] = {
    {"kavri-ktp://", "KAVRI-", SCHEME_KTP, TRANSPORT_VISIBILITY_PUBLIC},
    {"qet-tcp://", "", SCHEME_IP, TRANSPORT_VISIBILITY_PUBLIC},
    {"kavri-vlsp://", "", SCHEME_PLAIN, TRANSPORT_VISIBILITY_PUBLIC},
    {"kavri-mwsp://", "", SCHEME_PLAIN, TRANSPORT_VISIBILITY_PUBLIC},
    {"kavri-prp://", "KAVRIPRP-", SCHEME_PRP, TRANSPORT_VISIBILITY_PUBLIC},
    {"prp-internal://", "", SCHEME_PRP, TRANSPORT_VISIBILITY_INTERNAL},
    {"prp-embedded://", "", SCHEME_PRP, TRANSPORT_VISIBILITY_INTERNAL},
    {"kavri-qvr-prp://", "", SCHEME_UNSERVED, TRANSPORT_VISIBILITY_PUBLIC},
    {"kavri-binders-prp://", "", SCHEME_UNSERVED, TRANSPORT_VISIBILITY_PUBLIC},
};

struct mode_info_t {
    transport_mode_t mode;
    const char* port;  // NULL: the lookup gets no service (port 0)
    KavriTransport::protocol_t protocol;
};

const mode_info_t kModes[] = {
    {TRANSPORT_MODE_KTP_COMMAND, "4455", KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_KTP_TIMESYNC, "4457", KavriTransport::PROTOCOL_DATAGRAM},
    {TRANSPORT_MODE_KTP_RESERVED, "4459", KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_VLSP_COMMAND, nullptr, KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_VLSP_SUBSCRIPTION, nullptr, KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_VLSP_RESERVED_3, nullptr, KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_VLSP_RESERVED_4, nullptr, KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_PRP_COMMAND, "4453", KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_PRP_SUBSCRIPTION, "4454", KavriTransport::PROTOCOL_STREAM},
    {TRANSPORT_MODE_PRP_TIMESYNC, nullptr, KavriTransport::PROTOCOL_STREAM},
};

const scheme_t* find_scheme(const char* url) {
    for (const scheme_t& s : kSchemes) {
        if (std::strncmp(url, s.scheme, std::strlen(s.scheme)) == 0) return &s;
    }
    return nullptr;
}

const mode_info_t* find_mode(transport_mode_t mode) {
    for (const mode_info_t& m : kModes) {
        if (m.mode == mode) return &m;
    }
    return nullptr;
}

// Prefix and endpoint into a 255-character buffer; false when they do not fit.
bool build_socket_name(const scheme_t& scheme, const char* url, char (&name)[NAME_BUFFER_SIZE]) {
    const char* rest = url + std::strlen(scheme.scheme);
    int written = std::snprintf(name, sizeof name, "%s%s", scheme.name_prefix, rest);
    return written >= 0 && written < NAME_BUFFER_SIZE;
}

int to_ms(uint64_t timeout_us) {
    uint64_t ms = timeout_us / 1000u;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int to_ms(int64_t timeout_us) {
    if (timeout_us <= 0) return 0;
    return to_ms(static_cast<uint64_t>(timeout_us));
}

bool aligned_for(const void* memory, size_t alignment) {
    return reinterpret_cast<uintptr_t>(memory) % alignment == 0;
}

// Bad handshake input from a peer: one log line, then the caller's error path.
void report_peer(const logging_setup& log, const char* file, int line, const char* function,
                 const char* what, transport_error_t error) {
    log_builder(log, LOGGING_LEVEL_ERROR, create_tags(0, kTag, (const char*)nullptr), nullptr,
                file, function, line, "%s (%08x): %s", transport_error_name(error),
                static_cast<unsigned>(error), what);
}
#define REPORT_PEER(log, what, error) report_peer((log), __FILE__, __LINE__, __func__, (what), (error))

// --- client handshakes -----------------------------------------------------------------

struct client_call_t {
    KavriTransport::IClient* socket;
    const logging_setup* log;
    int timeout_ms;
    transport_spin_callback_t spin;
    void* spin_context;
};

bool client_fail(const client_call_t& c, const char* what) {
    REPORT_PEER(*c.log, what, TRANSPORT_ERROR_CONNECTION_FAILED);
    return false;
}

bool ktp_handshake(const client_call_t& c, transport_mode_t mode) {
    if (c.socket->WaitForConnection(KTP_HANDSHAKE_TIMEOUT_MS, c.spin, c.spin_context) != 0) {
        return client_fail(c, "connection wait failed");
    }
    const uint8_t hello = static_cast<uint8_t>(static_cast<uint32_t>(mode) & 0xffu);
    if (c.socket->Send(&hello, 1, KTP_HANDSHAKE_TIMEOUT_MS) != 0) {
        return client_fail(c, "hello not sent");
    }
    return true;
}

bool send_words(const client_call_t& c, const uint32_t* words, size_t count, size_t extra_nul) {
    uint8_t message[16] = {};
    std::memcpy(message, words, count * 4);
    return c.socket->Send(message, count * 4 + extra_nul, c.timeout_ms) == 0;
}

bool exact_answer(const client_call_t& c, uint32_t* value) {
    if (c.socket->WaitForData(c.timeout_ms, c.spin, c.spin_context) != 0) {
        return client_fail(c, "no answer");
    }
    uint8_t answer[4];
    if (c.socket->Read(answer, sizeof answer) != 0) {
        return client_fail(c, "answer not 4 bytes in one chunk");
    }
    std::memcpy(value, answer, sizeof answer);
    return true;
}

bool plain_handshake(const client_call_t& c, transport_mode_t mode,
                     transport_handshake_callback_t callback, void* user_data) {
    if (c.socket->WaitForConnection(c.timeout_ms, c.spin, c.spin_context) != 0) {
        return client_fail(c, "connection wait failed");
    }
    const uint32_t hello[2] = {static_cast<uint32_t>(mode), static_cast<uint32_t>(getpid())};
    if (!send_words(c, hello, 2, 0)) return client_fail(c, "hello not sent");
    uint32_t client_id = 0;
    if (!exact_answer(c, &client_id)) return false;
    if (callback != nullptr) {
        transport_handshake_data_t entry;
        entry.kind = TRANSPORT_HANDSHAKE_CLIENT_ID;
        entry.value.client_id = static_cast<int32_t>(client_id);
        callback(&entry, 1, user_data);
    }
    return true;
}

struct prp_answer_read_t {
    transport_handshake_data_t entries[3];
    bool chunk_seen;
    bool parsed;
};

// Takes the first chunk only and stops, so the buffer the strings point into stays as read.
bool prp_answer_chunk(const void* data, size_t length, void* context) {
    auto* read = static_cast<prp_answer_read_t*>(context);
    read->chunk_seen = true;
    read->parsed = transport_handshake_parse_prp_answer(static_cast<const uint8_t*>(data), length,
                                                        read->entries);
    return false;
}

bool prp_handshake(const client_call_t& c, transport_mode_t mode,
                   transport_handshake_callback_t callback, void* user_data) {
    if (c.socket->WaitForConnection(c.timeout_ms, c.spin, c.spin_context) != 0) {
        return client_fail(c, "connection wait failed");
    }
    // The name after the two words stays empty: its NUL alone.
    const uint32_t hello[2] = {1u, static_cast<uint32_t>(mode)};
    if (!send_words(c, hello, 2, 1)) return client_fail(c, "hello not sent");
    uint32_t ack = 0;
    if (!exact_answer(c, &ack)) return false;
    if (ack != TRANSPORT_PRP_ACK_VALUE) return client_fail(c, "wrong acknowledgement");
    const uint32_t identification[1] = {static_cast<uint32_t>(getpid())};
    if (!send_words(c, identification, 1, 0)) return client_fail(c, "identification not sent");
    if (c.socket->WaitForData(c.timeout_ms, c.spin, c.spin_context) != 0) {
        return client_fail(c, "no answer");
    }
    prp_answer_read_t read = {};
    transport_error_t error = c.socket->Read(prp_answer_chunk, &read);
    if (!read.chunk_seen) {
        return client_fail(c, error == 0 ? "no answer" : "answer not read");
    }
    if (!read.parsed) return client_fail(c, "malformed answer");
    if (callback != nullptr) callback(read.entries, 3, user_data);
    return true;
}

// --- server handshakes -----------------------------------------------------------------

struct server_call_t {
    transport_server_t* server;
    transport_server_callback_t callback;
    void* user_data;
};

void drop(transport_server_t* server, int slot, const char* what) {
    REPORT_PEER(server->log, what, TRANSPORT_ERROR_CONNECTION_FAILED);
    server->socket_server->DisconnectClient(slot);
    server->records[slot].state = 0;
    server->records[slot].prp_stage = 0;
}

bool server_on_connect(int slot, void* context) {
    auto* call = static_cast<server_call_t*>(context);
    transport_handshake_record_t& record = call->server->records[slot];
    record.state = 1;
    record.prp_stage = 0;
    record.mode = 0;
    return true;
}

void report_connected(const server_call_t* call, int slot, uint32_t process_id, uint32_t mode) {
    transport_server_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = TRANSPORT_SERVER_EVENT_CONNECTED;
    event.connected.client = slot;
    event.connected.process_id = static_cast<int32_t>(process_id);
    event.connected.mode = static_cast<transport_mode_t>(mode);
    call->callback(&event, nullptr, call->user_data);
}

// One HANDSHAKE question; false when the callback refuses.
bool ask(const server_call_t* call, int slot, uint32_t kind, transport_handshake_data_t* data) {
    transport_server_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = TRANSPORT_SERVER_EVENT_HANDSHAKE;
    event.handshake.client = slot;
    event.handshake.kind = kind;
    data->kind = kind;
    return call->callback(&event, data, call->user_data) != TRANSPORT_CALLBACK_REFUSE;
}

void plain_hello(const server_call_t* call, int slot, const uint8_t* chunk, size_t length) {
    transport_server_t* server = call->server;
    uint32_t mode = 0, process_id = 0;
    if (!transport_handshake_parse_plain_hello(chunk, length, &mode, &process_id)) {
        return drop(server, slot, "malformed plain hello");
    }
    const uint32_t answer = static_cast<uint32_t>(slot);
    if (server->socket_server->Send(slot, &answer, sizeof answer, 0, nullptr) != 0) {
        return drop(server, slot, "plain answer not sent");
    }
    server->records[slot].state = 3;
    report_connected(call, slot, process_id, mode);
}

void prp_hello(const server_call_t* call, int slot, const uint8_t* chunk, size_t length) {
    transport_server_t* server = call->server;
    uint32_t mode = 0;
    if (!transport_handshake_parse_prp_hello(chunk, length, &mode)) {
        return drop(server, slot, "malformed PRP hello");
    }
    const uint32_t ack = TRANSPORT_PRP_ACK_VALUE;
    if (server->socket_server->Send(slot, &ack, sizeof ack, 0, nullptr) != 0) {
        return drop(server, slot, "PRP acknowledgement not sent");
    }
    transport_handshake_record_t& record = server->records[slot];
    record.state = 2;
    record.prp_stage = 1;
    record.mode = mode;
}

void prp_identification(const server_call_t* call, int slot, const uint8_t* chunk, size_t length) {
    transport_server_t* server = call->server;
    transport_handshake_record_t& record = server->records[slot];
    uint32_t process_id = 0;
    if (server->scheme_kind != SERVER_PRP || record.prp_stage == 0 ||
        !transport_handshake_parse_prp_identification(chunk, length, &process_id)) {
        return drop(server, slot, "malformed PRP identification");
    }
    transport_handshake_data_t id = {};
    id.value.client_id = 0;
    if (!ask(call, slot, TRANSPORT_HANDSHAKE_CLIENT_ID, &id)) return drop(server, slot, "refused");
    // The preset empty string has no room: callbacks repoint it, never write into it.
    static const char kEmpty[] = "";
    transport_handshake_data_t string_1 = {};
    string_1.value.string = kEmpty;
    if (!ask(call, slot, TRANSPORT_HANDSHAKE_STRING_1, &string_1)) {
        return drop(server, slot, "refused");
    }
    transport_handshake_data_t string_2 = {};
    string_2.value.string = kEmpty;
    if (!ask(call, slot, TRANSPORT_HANDSHAKE_STRING_2, &string_2)) {
        return drop(server, slot, "refused");
    }
    uint8_t answer[TRANSPORT_PRP_ANSWER_MAX];
    size_t answer_length = transport_handshake_build_prp_answer(
        id.value.client_id, string_1.value.string, string_2.value.string, answer);
    if (answer_length == 0) return drop(server, slot, "PRP answer over 256 bytes");
    if (server->socket_server->Send(slot, answer, answer_length, 0, nullptr) != 0) {
        return drop(server, slot, "PRP answer not sent");
    }
    record.state = 3;
    report_connected(call, slot, process_id, record.mode);
}

bool server_on_data(int slot, const void* data, size_t length, void* context) {
    auto* call = static_cast<server_call_t*>(context);
    transport_server_t* server = call->server;
    const auto* chunk = static_cast<const uint8_t*>(data);
    switch (server->records[slot].state) {
        case 1:
            if (server->scheme_kind == SERVER_PRP) {
                prp_hello(call, slot, chunk, length);
            } else {
                plain_hello(call, slot, chunk, length);
            }
            break;
        case 2:
            prp_identification(call, slot, chunk, length);
            break;
        case 3: {
            transport_server_event_t event;
            std::memset(&event, 0, sizeof event);
            event.type = TRANSPORT_SERVER_EVENT_DATA;
            event.data.data = data;
            event.data.length = length;
            event.data.client = slot;
            call->callback(&event, nullptr, call->user_data);
            break;
        }
        default:
            break;
    }
    return true;
}

void server_on_error(int slot, transport_error_t, void* context) {
    auto* call = static_cast<server_call_t*>(context);
    transport_server_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = TRANSPORT_SERVER_EVENT_DISCONNECTED;
    event.disconnected.client = slot;
    call->callback(&event, nullptr, call->user_data);
}

}  // namespace

extern "C" {

const char* transport_error_name(transport_error_t error) {
    switch (error) {
        case TRANSPORT_ERROR_NO_ERROR: return "TRANSPORT_ERROR_NO_ERROR";
        case TRANSPORT_ERROR_INTERNAL: return "TRANSPORT_ERROR_INTERNAL";
        case TRANSPORT_ERROR_TIMED_OUT: return "TRANSPORT_ERROR_TIMED_OUT";
        case TRANSPORT_ERROR_INVALID_PARAMETER: return "TRANSPORT_ERROR_INVALID_PARAMETER";
        case TRANSPORT_ERROR_CONNECTION_FAILED: return "TRANSPORT_ERROR_CONNECTION_FAILED";
        case TRANSPORT_ERROR_BUFFER_TOO_SMALL: return "TRANSPORT_ERROR_BUFFER_TOO_SMALL";
        case TRANSPORT_ERROR_OPERATION_ABORTED: return "TRANSPORT_ERROR_OPERATION_ABORTED";
    }
    // Per thread, so that two threads naming odd values do not share one buffer.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined transport error (0x%x).",
                  static_cast<unsigned>(error));
    return text;
}

transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, uint64_t timeout_us,
                                          transport_handshake_callback_t handshake,
                                          void* handshake_user_data,
                                          transport_spin_callback_t spin, void* spin_context,
                                          void* memory, size_t memory_size, logging_setup log) {
    if (out == nullptr || url == nullptr || memory == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    if (memory_size < TRANSPORT_CLIENT_SIZE) return TRANSPORT_ERROR_BUFFER_TOO_SMALL;
    if (!aligned_for(memory, alignof(transport_client_t))) return TRANSPORT_ERROR_INVALID_PARAMETER;
    std::memset(memory, 0, TRANSPORT_CLIENT_SIZE);
    auto* client = new (memory) transport_client_t;
    client->wait_object.kind = TRANSPORT_WAIT_OBJECT_CLIENT;
    client->wait_object.object = client;
    client->log = log;
    client->socket_client = nullptr;

    const scheme_t* scheme = find_scheme(url);
    if (scheme == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const mode_info_t* mode_info = find_mode(mode);
    if (mode_info == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const int timeout_ms = to_ms(timeout_us);
    transport_error_t error = TRANSPORT_ERROR_NO_ERROR;

    if (scheme->kind == SCHEME_IP) {
        auto* socket = new (client->socket_client_storage)
            ClientPosix(url + std::strlen(scheme->scheme), mode_info->port, mode_info->protocol,
                        log, &error);
        if (error == TRANSPORT_ERROR_NO_ERROR) error = socket->WaitForConnection(timeout_ms, spin, spin_context);
        if (error != TRANSPORT_ERROR_NO_ERROR) {
            socket->Cleanup();
            socket->~ClientPosix();
            return error;
        }
        client->socket_client = socket;
        *out = client;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    if (scheme->kind == SCHEME_UNSERVED) return TRANSPORT_ERROR_INTERNAL;

    char name[NAME_BUFFER_SIZE];
    if (!build_socket_name(*scheme, url, name)) return TRANSPORT_ERROR_INTERNAL;
    auto* socket =
        new (client->socket_client_storage) ClientPosix(name, scheme->visibility, log, &error);
    if (error != TRANSPORT_ERROR_NO_ERROR) {
        socket->Cleanup();
        socket->~ClientPosix();
        return error;
    }
    client->socket_client = socket;
    // From here on the caller owns the client, whatever the handshake gives.
    *out = client;
    const client_call_t call = {socket, &client->log, timeout_ms, spin, spin_context};
    bool ok = false;
    switch (scheme->kind) {
        case SCHEME_KTP: ok = ktp_handshake(call, mode); break;
        case SCHEME_PLAIN: ok = plain_handshake(call, mode, handshake, handshake_user_data); break;
        default: ok = prp_handshake(call, mode, handshake, handshake_user_data); break;
    }
    return ok ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
}

transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t length,
                                        int64_t timeout_us) {
    if (client == nullptr || client->socket_client == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return client->socket_client->Send(data, length, to_ms(timeout_us));
}

transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t callback, void* user_data) {
    if (client == nullptr || client->socket_client == nullptr || callback == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return client->socket_client->Read(callback, user_data);
}

transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client) {
    return client == nullptr ? nullptr : &client->wait_object;
}

transport_error_t transport_client_get_peer_credentials(transport_client_t* client,
                                                        transport_peer_credentials_t* out) {
    if (client == nullptr || client->socket_client == nullptr || out == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return client->socket_client->GetPeerCredentials(out);
}

transport_error_t transport_client_destroy(transport_client_t* client) {
    if (client == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (client->socket_client != nullptr) {
        client->socket_client->Cleanup();
        client->socket_client->~IClient();
        client->socket_client = nullptr;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          transport_mode_t, int max_clients, void* memory,
                                          size_t memory_size, logging_setup log) {
    if (max_clients <= 0 || memory == nullptr || url == nullptr || out == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    if (memory_size < TRANSPORT_SERVER_SIZE(max_clients)) return TRANSPORT_ERROR_BUFFER_TOO_SMALL;
    if (!aligned_for(memory, alignof(transport_server_t))) return TRANSPORT_ERROR_INVALID_PARAMETER;
    std::memset(memory, 0, TRANSPORT_SERVER_HEAD_SIZE);
    auto* server = new (memory) transport_server_t;
    server->socket_server = nullptr;
    server->wait_object.kind = TRANSPORT_WAIT_OBJECT_SERVER;
    server->wait_object.object = server;
    server->max_clients = max_clients;
    server->log = log;
    auto* base = static_cast<uint8_t*>(memory);
    server->records =
        reinterpret_cast<transport_handshake_record_t*>(base + TRANSPORT_SERVER_HEAD_SIZE);
    for (int i = 0; i < max_clients; ++i) {
        server->records[i].state = 0;
        server->records[i].prp_stage = 0;
        server->records[i].mode = 0;
    }

    const scheme_t* scheme = find_scheme(url);
    if (scheme == nullptr || scheme->kind == SCHEME_KTP || scheme->kind == SCHEME_IP) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    server->scheme_kind = scheme->kind == SCHEME_PLAIN ? SERVER_PLAIN : SERVER_PRP;
    if (scheme->kind == SCHEME_UNSERVED) return TRANSPORT_ERROR_INTERNAL;
    char name[NAME_BUFFER_SIZE];
    if (!build_socket_name(*scheme, url, name)) return TRANSPORT_ERROR_INTERNAL;

    const size_t records_size = sizeof(transport_handshake_record_t) * static_cast<size_t>(max_clients);
    const size_t slot_room = memory_size - TRANSPORT_SERVER_HEAD_SIZE - records_size;
    transport_error_t error = TRANSPORT_ERROR_NO_ERROR;
    auto* socket = new (server->socket_server_storage) ServerPosix(
        name, scheme->visibility, max_clients, base + TRANSPORT_SERVER_HEAD_SIZE + records_size,
        slot_room > INT_MAX ? INT_MAX : static_cast<int>(slot_room), log, &error);
    if (error != TRANSPORT_ERROR_NO_ERROR) {
        socket->~ServerPosix();
        return error;
    }
    server->socket_server = socket;
    *out = server;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user_data) {
    if (server == nullptr || server->socket_server == nullptr || callback == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    server_call_t call = {server, callback, user_data};
    server->socket_server->Process(server_on_connect, server_on_data, server_on_error, &call);
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t length,
                                        int client, int64_t timeout_us) {
    return transport_server_send_waited(server, data, length, client, timeout_us, nullptr);
}

transport_error_t transport_server_send_waited(transport_server_t* server, const void* data, size_t length,
                                               int client, int64_t timeout_us, int64_t* waited_us) {
    if (waited_us != nullptr) *waited_us = 0;
    if (server == nullptr || server->socket_server == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return server->socket_server->Send(client, data, length, to_ms(timeout_us), waited_us);
}

transport_error_t transport_server_disconnect_client(transport_server_t* server, int client) {
    if (server == nullptr || server->socket_server == nullptr || client < 0 ||
        client >= server->max_clients) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    server->socket_server->DisconnectClient(client);
    server->records[client].state = 0;
    server->records[client].prp_stage = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_get_client_peer_credentials(transport_server_t* server, int client,
                                                               transport_peer_credentials_t* out) {
    if (server == nullptr || server->socket_server == nullptr || out == nullptr || client < 0 ||
        client >= server->max_clients) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return server->socket_server->GetClientPeerCredentials(client, out);
}

bool transport_server_client_peer_closed(transport_server_t* server, int client) {
    if (server == nullptr || server->socket_server == nullptr || client < 0 ||
        client >= server->max_clients) {
        return true;
    }
    return server->socket_server->ClientPeerClosed(client);
}

transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server) {
    return server == nullptr ? nullptr : &server->wait_object;
}

transport_error_t transport_server_get_fd(transport_server_t* server, const char*, int*) {
    return server == nullptr ? TRANSPORT_ERROR_INVALID_PARAMETER : TRANSPORT_ERROR_INTERNAL;
}

transport_error_t transport_server_release_fd(transport_server_t* server, int) {
    return server == nullptr ? TRANSPORT_ERROR_INVALID_PARAMETER : TRANSPORT_ERROR_INTERNAL;
}

transport_error_t transport_server_destroy(transport_server_t* server) {
    if (server == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (server->socket_server != nullptr) {
        server->socket_server->Cleanup();
        server->socket_server->~IServer();
        server->socket_server = nullptr;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

}  // extern "C"
