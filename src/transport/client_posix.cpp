/*
 * Opens a non-blocking Unix or IPv4 socket, waits on it, and moves bytes through it for one
 * client. A connect call only starts the connection; client_wait_connection then settles whether
 * it succeeded, and sending and reading come after that. The free functions work on a client_t
 * whose socket is -1 when closed, and ClientPosix wraps them behind the IClient interface. Reading
 * is driven by callbacks: client_read hands each chunk from the client's own buffer to the caller
 * until the socket is empty, and IClient::Read builds a fixed-size read on top of it.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/socket_util.h"
#include "transport/transport_posix.h"

using transport_socket_util::set_nonblocking;
using transport_socket_util::wait_one;

namespace kavri_client_posix {
namespace {

// Closes whatever was opened and leaves the socket at -1, so that later calls on the client see it
// as closed.
transport_error_t fail_connect(client_t* client, transport_error_t error) {
    client_cleanup(client);
    return error;
}

// Waits in 5 ms slices with the spin function called before each, or at once for
// the whole time-out without one. >0 ready, 0 time-out, <0 failed.
int wait_spinning(int fd, bool for_write, int timeout_ms, transport_spin_callback_t spin,
                  void* spin_context) {
    if (spin == nullptr) return wait_one(fd, for_write, timeout_ms);
    int remaining = timeout_ms;
    for (;;) {
        spin(spin_context);
        // The last slice is whatever remains: 12 ms is waited as 5, 5 and 2. Only the slices are
        // counted, so time spent in the spin function comes on top. A time-out of 0 still spins
        // once and polls once.
        int slice = remaining > 4 ? 5 : remaining;
        int ready = wait_one(fd, for_write, slice);
        if (ready != 0) return ready;
        remaining -= slice;
        if (remaining <= 0) return 0;
    }
}

}  // namespace

transport_error_t client_connect_unix_socket(client_t* client, const char* name,
                                             transport_visibility_t visibility, logging_setup log) {
    // The old value of the socket is overwritten without being closed, so the client must not hold
    // an open one here.
    client->log = log;
    client->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client->socket < 0) return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
    int receive_buffer = RECEIVE_BUFFER_REQUEST;
    // The result is not checked: if the size is refused, the connection goes ahead with the
    // system's default.
    setsockopt(client->socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!set_nonblocking(client->socket)) return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
    if (name == nullptr) return fail_connect(client, TRANSPORT_ERROR_CONNECTION_FAILED);
    sockaddr_un address;
    uint32_t length = 0;
    transport_create_socket_address(name, visibility, &address, &length);
    // A name too long for the address fails as the system would fail it, without
    // handing it a length beyond the structure.
    if (length > sizeof address) return fail_connect(client, TRANSPORT_ERROR_CONNECTION_FAILED);
    // EINPROGRESS counts as started, and client_wait_connection finds out the outcome. On Linux a
    // Unix socket whose listener has a full backlog gives EAGAIN instead, which is reported as a
    // failed connection.
    if (connect(client->socket, reinterpret_cast<sockaddr*>(&address), length) == 0 ||
        errno == EINPROGRESS) {
        return TRANSPORT_ERROR_NO_ERROR;
    }
    return fail_connect(client, TRANSPORT_ERROR_CONNECTION_FAILED);
}

transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* service,
                                           KavriTransport::protocol_t protocol, logging_setup log) {
    client->log = log;
    int type = protocol == KavriTransport::PROTOCOL_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM;
    client->socket = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (client->socket < 0) return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
    if (!set_nonblocking(client->socket)) {
        return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
    }
    // Family and type match the socket made above, so the address found fits it. The lookup can
    // block, as the socket's non-blocking mode has no effect on it.
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    // A null host is refused here because getaddrinfo would resolve it to the loopback address.
    if (host == nullptr || getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
        return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
    }
    // Only the first address found is tried.
    int result = connect(client->socket, found->ai_addr, found->ai_addrlen);
    // Saved at once, since freeaddrinfo may change errno.
    int connect_errno = errno;
    freeaddrinfo(found);
    if (result == 0 || connect_errno == EINPROGRESS) return TRANSPORT_ERROR_NO_ERROR;
    return fail_connect(client, TRANSPORT_ERROR_INTERNAL);
}

transport_error_t client_wait_connection(client_t* client, int timeout_ms,
                                         transport_spin_callback_t spin, void* spin_context) {
    if (client->socket == -1) return TRANSPORT_ERROR_INTERNAL;
    int ready = wait_spinning(client->socket, true, timeout_ms, spin, spin_context);
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (ready < 0) return TRANSPORT_ERROR_INTERNAL;
    // A socket becomes writable when its connect ends, whether well or badly. SO_ERROR tells
    // which: 0 for connected, or for example ECONNREFUSED when nobody listens.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(client->socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_send(client_t* client, const void* data, size_t length, int timeout_ms) {
    // The order decides the edge cases: a closed client fails even for an empty send, while an
    // open one accepts length 0 with null data.
    if (client->socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (length == 0) return TRANSPORT_ERROR_NO_ERROR;
    if (data == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return transport_socket_util::send_all(client->socket, data, length, timeout_ms);
}

// End of stream also makes the socket readable, so success here may mean that the peer left; the
// following client_read reports that.
transport_error_t client_wait_read(client_t* client, int timeout_ms, transport_spin_callback_t spin,
                                   void* spin_context) {
    if (client->socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    int ready = wait_spinning(client->socket, false, timeout_ms, spin, spin_context);
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    return ready < 0 ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_read(client_t* client, KavriTransport::on_client_data_t on_data,
                              void* context) {
    if (client->socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Ends only when the socket is empty, fails or is closed by the peer, or when the callback
    // returns false. Data that came before a hang-up is therefore delivered first. Each pass
    // reuses the buffer, so a callback must copy what it wants to keep.
    for (;;) {
        ssize_t n = transport_socket_receive(client->socket, client->buffer, sizeof client->buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
            return TRANSPORT_ERROR_INTERNAL;
        }
        if (n == 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
        if (!on_data(client->buffer, static_cast<size_t>(n), context)) {
            return TRANSPORT_ERROR_OPERATION_ABORTED;
        }
    }
}

// Can be called repeatedly, as the socket is set to -1 after closing. shutdown ends the connection
// itself, even if a forked process still holds a copy of the descriptor, which close alone would
// not do.
transport_error_t client_cleanup(client_t* client) {
    if (client->socket != -1) {
        shutdown(client->socket, SHUT_WR);
        shutdown(client->socket, SHUT_RD);
        close(client->socket);
        client->socket = -1;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_get_peer_credentials(client_t* client, transport_peer_credentials_t* out) {
    if (client->socket == -1) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return transport_socket_util::peer_credentials(client->socket, out);
}

transport_error_t client_get_wait_objects(client_t* client, KavriTransport::poll_set_t* set) {
    // A closed client has nothing to wait on.
    if (client->socket < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Adding fails when the set takes no more entries, which the caller sees as an internal error
    // rather than a closed client.
    if (!transport_socket_util::poll_set_add(set, client->socket)) return TRANSPORT_ERROR_INTERNAL;
    return TRANSPORT_ERROR_NO_ERROR;
}

bool client_is_ready(client_t* client, const KavriTransport::poll_set_t* set) {
    return transport_socket_util::poll_set_ready(set, client->socket);
}

}  // namespace kavri_client_posix

namespace KavriTransport {

IClient::~IClient() = default;

namespace {

struct exact_read_t {
    void* buffer;
    size_t length;
    bool got;
    bool failed;
};

// Takes a chunk only if it has exactly the wanted length and never joins pieces: with 16 bytes
// wanted, a chunk of 10 fails the read, and those 10 bytes are already gone from the socket.
bool exact_chunk(const void* data, size_t length, void* context) {
    auto* read = static_cast<exact_read_t*>(context);
    if (length != read->length) {
        read->failed = true;
        return false;
    }
    std::memcpy(read->buffer, data, length);
    read->got = true;
    return true;
}

}  // namespace

// Does not wait: if nothing has arrived, the callback never runs, got stays false and the result
// is an internal error. With ClientPosix a chunk of the wrong length comes back as an aborted
// operation from the inner Read.
transport_error_t IClient::Read(void* buffer, size_t length) {
    exact_read_t read = {buffer, length, false, false};
    transport_error_t result = Read(exact_chunk, &read);
    if (result != TRANSPORT_ERROR_NO_ERROR) return result;
    return read.got && !read.failed ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_INTERNAL;
}

// The outcome goes to *error, which must not be null. Success may only mean that the connection
// was started, so WaitForConnection comes next.
ClientPosix::ClientPosix(const char* name, transport_visibility_t visibility, logging_setup log,
                         transport_error_t* error) {
    client_.socket = -1;
    *error = kavri_client_posix::client_connect_unix_socket(&client_, name, visibility, log);
}

ClientPosix::ClientPosix(const char* host, const char* service, protocol_t protocol,
                         logging_setup log, transport_error_t* error) {
    client_.socket = -1;
    *error = kavri_client_posix::client_connect_ip_socket(&client_, host, service, protocol, log);
}

// Does not call Cleanup itself; the owner closes the socket through Cleanup beforehand.
ClientPosix::~ClientPosix() = default;

transport_error_t ClientPosix::GetWaitObjects(poll_set_t* set) {
    return kavri_client_posix::client_get_wait_objects(&client_, set);
}
bool ClientPosix::IsReady(const poll_set_t* set) {
    return kavri_client_posix::client_is_ready(&client_, set);
}
transport_error_t ClientPosix::Cleanup() { return kavri_client_posix::client_cleanup(&client_); }
transport_error_t ClientPosix::WaitForConnection(int timeout_ms, transport_spin_callback_t spin,
                                                 void* spin_context) {
    return kavri_client_posix::client_wait_connection(&client_, timeout_ms, spin, spin_context);
}
transport_error_t ClientPosix::Send(const void* data, size_t length, int timeout_ms) {
    return kavri_client_posix::client_send(&client_, data, length, timeout_ms);
}
transport_error_t ClientPosix::WaitForData(int timeout_ms, transport_spin_callback_t spin,
                                           void* spin_context) {
    return kavri_client_posix::client_wait_read(&client_, timeout_ms, spin, spin_context);
}
// The overload that IClient::Read with a fixed length ends up calling, with exact_chunk as its
// callback.
transport_error_t ClientPosix::Read(on_client_data_t on_data, void* context) {
    return kavri_client_posix::client_read(&client_, on_data, context);
}
transport_error_t ClientPosix::GetPeerCredentials(transport_peer_credentials_t* out) {
    return kavri_client_posix::client_get_peer_credentials(&client_, out);
}

}  // namespace KavriTransport
