#include "transport/socket_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/transport_posix.h"

namespace transport_socket_util {

timeval to_timeval(int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    return tv;
}

int wait_one(int fd, bool for_write, int timeout_ms) {
    if (!fits_fd_set(fd)) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv = to_timeval(timeout_ms);
    return select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

transport_error_t send_all(int fd, const void* data, size_t length, int timeout_ms) {
    if (fd == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t sent = transport_socket_send(fd, bytes, length);
        if (sent >= 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int ready = wait_one(fd, true, timeout_ms);
            if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
            if (ready < 0) return TRANSPORT_ERROR_INTERNAL;
            continue;
        }
        return errno == EPIPE ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t peer_credentials(int fd, transport_peer_credentials_t* out) {
    if (fd < 0 || out == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    sockaddr_storage address;
    socklen_t address_length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
        return TRANSPORT_ERROR_INTERNAL;
    }
    if (address.ss_family != AF_UNIX) return TRANSPORT_ERROR_INVALID_PARAMETER;
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return TRANSPORT_ERROR_INTERNAL;
    }
    out->process_id = static_cast<int32_t>(credentials.pid);
    out->user_id = static_cast<uint32_t>(credentials.uid);
    out->group_id = static_cast<uint32_t>(credentials.gid);
    return TRANSPORT_ERROR_NO_ERROR;
}

bool peer_closed(int fd) {
    if (fd < 0) return true;
    pollfd entry = {fd, POLLRDHUP, 0};
    for (;;) {
        const int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

}  // namespace transport_socket_util

int transport_create_socket_address(const char* name, transport_visibility_t, sockaddr_un* address,
                                    uint32_t* length) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    address->sun_path[0] = '\0';
    size_t full = std::strlen(name);
    size_t room = sizeof address->sun_path - 1;
    std::memcpy(address->sun_path + 1, name, full < room ? full : room);
    *length = static_cast<uint32_t>(sizeof address->sun_family + 1 + full);
    return 0;
}

ssize_t transport_socket_send(int fd, const void* data, size_t length) {
    return send(fd, data, length, MSG_NOSIGNAL);
}

ssize_t transport_socket_receive(int fd, void* buffer, size_t length) {
    return recv(fd, buffer, length, 0);
}
