#include <atomic>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/socket_util.h"
#include "transport/transport_posix.h"

using transport_socket_util::set_nonblocking;

namespace kavri_server_posix {
namespace {

enum { LISTEN_BACKLOG = 128 };

bool prepare_slots(server_t* server, int max_clients, void* slot_memory, int64_t slot_memory_size,
                   transport_error_t too_small, transport_error_t* error) {
    server->listen_socket = -1;
    server->slot_count = 0;
    server->slots = nullptr;
    if (max_clients <= 0 || slot_memory == nullptr) {
        *error = TRANSPORT_ERROR_INVALID_PARAMETER;
        return false;
    }
    if (slot_memory_size < static_cast<int64_t>(max_clients) * CLIENT_SLOT_SIZE) {
        *error = too_small;
        return false;
    }
    if (reinterpret_cast<uintptr_t>(slot_memory) % alignof(client_slot_t) != 0) {
        *error = TRANSPORT_ERROR_INVALID_PARAMETER;
        return false;
    }
    server->slots = static_cast<client_slot_t*>(slot_memory);
    server->slot_count = max_clients;
    for (int i = 0; i < max_clients; ++i) {
        server->slots[i].in_use = 0;
        server->slots[i].closed = 0;
        server->slots[i].send_failed = 0;
        server->slots[i].socket = -1;
    }
    return true;
}

transport_error_t fail_listen(server_t* server) {
    server_cleanup(server);
    return TRANSPORT_ERROR_INTERNAL;
}

// Rounds of one server_process call: one client that keeps sending gets at
// most this many chunks before the call returns; the next wait finds the rest.
enum { PROCESS_ROUNDS = 64, ACCEPTS_PER_ROUND = 16 };

int free_slot(const server_t* server) {
    for (int i = 0; i < server->slot_count; ++i)
        if (!server->slots[i].in_use) return i;
    return -1;
}

// Set by a sending thread while the reading thread asks whether the peer left.
bool send_failed(const client_slot_t& slot) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(slot.send_failed)).load(std::memory_order_relaxed) != 0;
}

// A slot whose peer is gone but which its owner still holds: reported and not
// yet disconnected, or hung up and about to be reported.
bool slot_leaving(const client_slot_t& slot) {
    if (!slot.in_use) return false;
    if (slot.closed) return true;
    return slot.socket != -1 && !send_failed(slot) && transport_socket_util::peer_closed(slot.socket);
}

// With every slot taken and one of them leaving, a waiting connection stays in
// the listener's backlog: the owner frees that slot after this pass, and the
// next one accepts it. Refusing it now would turn away a client that merely
// reconnected quickly.
bool accept_deferred(const server_t* server) {
    if (free_slot(server) >= 0) return false;
    for (int i = 0; i < server->slot_count; ++i)
        if (slot_leaving(server->slots[i])) return true;
    return false;
}

// Accepts what the listener holds, a bounded number at a time. A connection
// that no slot can take, and none is about to free, is closed at once. True
// when one was taken into a slot.
bool accept_pending(server_t* server, KavriTransport::on_connect_t on_connect, void* context) {
    bool accepted = false;
    for (int n = 0; n < ACCEPTS_PER_ROUND; ++n) {
        if (accept_deferred(server)) break;
        int fd = accept4(server->listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int send_buffer = SEND_BUFFER_SIZE;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        const int slot = free_slot(server);
        if (slot < 0) {
            close(fd);
            continue;
        }
        accepted = true;
        server->slots[slot].socket = fd;
        server->slots[slot].in_use = 1;
        server->slots[slot].closed = 0;
        std::atomic_ref<uint8_t>(server->slots[slot].send_failed).store(0, std::memory_order_relaxed);
        if (!on_connect(slot, context)) server_disconnect_client(server, slot);
    }
    return accepted;
}

bool slot_open(const client_slot_t& slot) {
    return slot.in_use && !slot.closed && slot.socket != -1;
}

// One chunk from a slot the wait found ready. Gives the bytes handed on (0 for
// none).
size_t read_slot(server_t* server, int i, KavriTransport::on_data_t on_data,
                 KavriTransport::on_error_t on_error, void* context) {
    client_slot_t& slot = server->slots[i];
    ssize_t n = transport_socket_receive(slot.socket, slot.buffer, sizeof slot.buffer);
    if (n > 0) {
        on_data(i, slot.buffer, static_cast<size_t>(n), context);
        return static_cast<size_t>(n);
    }
    if (n == 0) {
        slot.closed = 1;
        on_error(i, TRANSPORT_ERROR_CONNECTION_FAILED, context);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        slot.closed = 1;
        on_error(i, TRANSPORT_ERROR_INTERNAL, context);
    }
    return 0;
}

bool valid_slot(const server_t* server, int slot) {
    return slot >= 0 && slot < server->slot_count;
}

}  // namespace

transport_error_t server_listen_unix_socket(server_t* server, const char* name,
                                            transport_visibility_t visibility, int max_clients,
                                            void* slot_memory, int slot_memory_size,
                                            logging_setup log) {
    server->log = log;
    transport_error_t error = TRANSPORT_ERROR_NO_ERROR;
    if (!prepare_slots(server, max_clients, slot_memory, slot_memory_size,
                       TRANSPORT_ERROR_BUFFER_TOO_SMALL, &error)) {
        return error;
    }
    if (name == nullptr) return fail_listen(server);
    sockaddr_un address;
    uint32_t length = 0;
    transport_create_socket_address(name, visibility, &address, &length);
    server->listen_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listen_socket < 0 || !set_nonblocking(server->listen_socket)) {
        return fail_listen(server);
    }
    // A name too long for the address is refused as the system would, without
    // handing it a length beyond the structure.
    if (length > sizeof address ||
        bind(server->listen_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server->listen_socket, LISTEN_BACKLOG) != 0) {
        return fail_listen(server);
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* service,
                                          KavriTransport::protocol_t protocol, int max_clients,
                                          void* slot_memory, int slot_memory_size,
                                          logging_setup log) {
    server->log = log;
    transport_error_t error = TRANSPORT_ERROR_NO_ERROR;
    if (!prepare_slots(server, max_clients, slot_memory, slot_memory_size,
                       TRANSPORT_ERROR_INVALID_PARAMETER, &error)) {
        return error;
    }
    if (protocol != KavriTransport::PROTOCOL_STREAM) return TRANSPORT_ERROR_INVALID_PARAMETER;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
        return fail_listen(server);
    }
    server->listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    bool ok = server->listen_socket >= 0 && set_nonblocking(server->listen_socket) &&
              setsockopt(server->listen_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(server->listen_socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
              bind(server->listen_socket, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!ok || listen(server->listen_socket, LISTEN_BACKLOG) != 0) return fail_listen(server);
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_process(server_t* server, KavriTransport::on_connect_t on_connect,
                                 KavriTransport::on_data_t on_data,
                                 KavriTransport::on_error_t on_error, void* context) {
    transport_socket_util::poll_set_t set;
    for (int round = 0; round < PROCESS_ROUNDS; ++round) {
        // Only what the poll finds ready is touched: an empty listener is not
        // accepted from, an idle client not read.
        transport_socket_util::poll_set_clear(&set);
        transport_socket_util::poll_set_add(&set, server->listen_socket);
        int unwatched = -1;  // first open slot beyond the set's room: read it anyway
        for (int i = 0; i < server->slot_count; ++i) {
            if (!slot_open(server->slots[i])) continue;
            if (!transport_socket_util::poll_set_add(&set, server->slots[i].socket) && unwatched < 0) {
                unwatched = i;
            }
        }
        if (transport_socket_util::poll_retrying(set.entries, set.count, 0) < 0) break;
        // Another round only when there may be more at once: a new client, or a
        // read that filled the buffer. A read that did not took all there was
        // then; what comes after wakes the caller's next wait. The clients are
        // read before the listener is served, so that a hang-up that came with
        // a new connection is seen by the accept.
        bool more = false;
        for (int i = 0; i < server->slot_count; ++i) {
            client_slot_t& slot = server->slots[i];
            if (!slot_open(slot)) continue;
            const bool ready = transport_socket_util::poll_set_ready(&set, slot.socket) ||
                               (unwatched >= 0 && i >= unwatched);
            if (ready && read_slot(server, i, on_data, on_error, context) == sizeof slot.buffer) more = true;
        }
        if (transport_socket_util::poll_set_ready(&set, server->listen_socket) &&
            accept_pending(server, on_connect, context))
            more = true;
        if (!more) break;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_send(server_t* server, int slot, const void* data, size_t length,
                              int timeout_ms, int64_t* waited_us) {
    if (waited_us != nullptr) *waited_us = 0;
    if (!valid_slot(server, slot)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (server->slots[slot].socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (length == 0) return TRANSPORT_ERROR_NO_ERROR;
    if (data == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const transport_error_t sent =
        transport_socket_util::send_all(server->slots[slot].socket, data, length, timeout_ms, waited_us);
    if (sent != TRANSPORT_ERROR_NO_ERROR)
        std::atomic_ref<uint8_t>(server->slots[slot].send_failed).store(1, std::memory_order_relaxed);
    return sent;
}

transport_error_t server_wait(server_t* server, int timeout_ms) {
    transport_socket_util::poll_set_t set;
    transport_socket_util::poll_set_clear(&set);
    if (server_get_wait_objects(server, &set) != TRANSPORT_ERROR_NO_ERROR) {
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    const int64_t timeout_us = timeout_ms < 0 ? 0 : static_cast<int64_t>(timeout_ms) * 1000;
    int ready = transport_socket_util::poll_retrying(set.entries, set.count, timeout_us);
    if (ready < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return ready == 0 ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_disconnect_client(server_t* server, int slot) {
    if (!valid_slot(server, slot)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    client_slot_t& s = server->slots[slot];
    if (s.socket != -1) close(s.socket);
    s.in_use = 0;
    s.socket = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_cleanup(server_t* server) {
    for (int i = 0; i < server->slot_count; ++i) server_disconnect_client(server, i);
    if (server->listen_socket != -1) close(server->listen_socket);
    server->listen_socket = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

// A slot whose loss was reported is left out: its socket stays readable (end
// of stream) until the owner disconnects it, and would end every wait at once.
// So is the listener while its connections wait for such a slot.
transport_error_t server_get_wait_objects(server_t* server, KavriTransport::poll_set_t* set) {
    if (server->listen_socket < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!accept_deferred(server) && !transport_socket_util::poll_set_add(set, server->listen_socket)) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    for (int i = 0; i < server->slot_count; ++i) {
        const client_slot_t& slot = server->slots[i];
        if (!slot_open(slot)) continue;
        if (!transport_socket_util::poll_set_add(set, slot.socket)) return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

bool server_is_ready(server_t* server, const KavriTransport::poll_set_t* set) {
    if (transport_socket_util::poll_set_ready(set, server->listen_socket)) return true;
    for (int i = 0; i < server->slot_count; ++i) {
        const client_slot_t& slot = server->slots[i];
        if (slot_open(slot) && transport_socket_util::poll_set_ready(set, slot.socket)) return true;
    }
    return false;
}

transport_error_t server_get_client_peer_credentials(server_t* server, int slot,
                                                     transport_peer_credentials_t* out) {
    if (!valid_slot(server, slot) || server->slots[slot].socket == -1) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return transport_socket_util::peer_credentials(server->slots[slot].socket, out);
}

bool server_client_peer_closed(server_t* server, int slot) {
    if (!valid_slot(server, slot)) return true;
    const client_slot_t& s = server->slots[slot];
    if (s.socket == -1) return true;
    return !send_failed(s) && transport_socket_util::peer_closed(s.socket);
}

}  // namespace kavri_server_posix

namespace KavriTransport {

IWaitObjectProvider::~IWaitObjectProvider() = default;
IServer::~IServer() = default;

ServerPosix::ServerPosix(const char* name, transport_visibility_t visibility, int max_clients,
                         void* slot_memory, int slot_memory_size, logging_setup log,
                         transport_error_t* error) {
    *error = kavri_server_posix::server_listen_unix_socket(&server_, name, visibility, max_clients,
                                                           slot_memory, slot_memory_size, log);
}

ServerPosix::ServerPosix(const char* host, const char* service, protocol_t protocol,
                         int max_clients, void* slot_memory, int slot_memory_size,
                         logging_setup log, transport_error_t* error) {
    *error = kavri_server_posix::server_listen_ip_socket(&server_, host, service, protocol,
                                                         max_clients, slot_memory,
                                                         slot_memory_size, log);
}

ServerPosix::~ServerPosix() = default;

transport_error_t ServerPosix::GetWaitObjects(poll_set_t* set) {
    return kavri_server_posix::server_get_wait_objects(&server_, set);
}
bool ServerPosix::IsReady(const poll_set_t* set) {
    return kavri_server_posix::server_is_ready(&server_, set);
}
transport_error_t ServerPosix::Cleanup() { return kavri_server_posix::server_cleanup(&server_); }
transport_error_t ServerPosix::DisconnectClient(int slot) {
    return kavri_server_posix::server_disconnect_client(&server_, slot);
}
transport_error_t ServerPosix::Send(int slot, const void* data, size_t length, int timeout_ms, int64_t* waited_us) {
    return kavri_server_posix::server_send(&server_, slot, data, length, timeout_ms, waited_us);
}
transport_error_t ServerPosix::Wait(int timeout_ms) {
    return kavri_server_posix::server_wait(&server_, timeout_ms);
}
transport_error_t ServerPosix::Process(on_connect_t on_connect, on_data_t on_data,
                                       on_error_t on_error, void* context) {
    return kavri_server_posix::server_process(&server_, on_connect, on_data, on_error, context);
}
transport_error_t ServerPosix::GetFd(const char*, int*) { return TRANSPORT_ERROR_INTERNAL; }
transport_error_t ServerPosix::ReleaseFd(int) { return TRANSPORT_ERROR_INTERNAL; }
transport_error_t ServerPosix::GetClientPeerCredentials(int slot, transport_peer_credentials_t* out) {
    return kavri_server_posix::server_get_client_peer_credentials(&server_, slot, out);
}
bool ServerPosix::ClientPeerClosed(int slot) {
    return kavri_server_posix::server_client_peer_closed(&server_, slot);
}

}  // namespace KavriTransport
