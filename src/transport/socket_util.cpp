#include "transport/socket_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/transport_posix.h"

namespace transport_socket_util {

bool poll_set_add(poll_set_t* set, int fd) {
    if (fd < 0 || set->count >= POLL_SET_CAPACITY) return false;
    pollfd& entry = set->entries[set->count++];
    entry.fd = fd;
    entry.events = POLLIN;
    entry.revents = 0;
    return true;
}

bool poll_set_ready(const poll_set_t* set, int fd) {
    if (fd < 0) return false;
    for (int i = 0; i < set->count; ++i) {
        if (set->entries[i].fd == fd && set->entries[i].revents != 0) return true;
    }
    return false;
}

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int poll_retrying(pollfd* entries, int count, int64_t timeout_us) {
    const bool forever = timeout_us < 0;
    const int64_t deadline = forever ? 0 : monotonic_us() + timeout_us;
    for (;;) {
        timespec ts = {0, 0};
        if (!forever) {
            int64_t left = deadline - monotonic_us();
            if (left < 0) left = 0;
            ts.tv_sec = static_cast<time_t>(left / 1000000);
            ts.tv_nsec = static_cast<long>(left % 1000000) * 1000;
        }
        const int ready = ppoll(entries, static_cast<nfds_t>(count), forever ? nullptr : &ts, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            if (entries[i].revents & POLLNVAL) return -1;
        }
        return ready;
    }
}

int wait_one(int fd, bool for_write, int timeout_ms) {
    if (fd < 0) return -1;
    pollfd entry = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int64_t timeout_us = timeout_ms < 0 ? 0 : static_cast<int64_t>(timeout_ms) * 1000;
    return poll_retrying(&entry, 1, timeout_us);
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

transport_error_t send_failed(int fd, bool partly_sent, transport_error_t error) {
    if (partly_sent) shutdown(fd, SHUT_RDWR);
    return error;
}

}  // namespace

transport_error_t send_all(int fd, const void* data, size_t length, int timeout_ms, int64_t* waited_us) {
    if (waited_us != nullptr) *waited_us = 0;
    if (fd == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    const auto* bytes = static_cast<const uint8_t*>(data);
    bool partly_sent = false;
    while (length > 0) {
        ssize_t sent = transport_socket_send(fd, bytes, length);
        if (sent >= 0) {
            bytes += sent;
            length -= static_cast<size_t>(sent);
            partly_sent = partly_sent || sent > 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int64_t start = waited_us != nullptr ? monotonic_us() : 0;
            int ready = wait_one(fd, true, timeout_ms);
            if (waited_us != nullptr) *waited_us += monotonic_us() - start;
            if (ready == 0) return send_failed(fd, partly_sent, TRANSPORT_ERROR_TIMED_OUT);
            if (ready < 0) return send_failed(fd, partly_sent, TRANSPORT_ERROR_INTERNAL);
            continue;
        }
        return send_failed(fd, partly_sent,
                           errno == EPIPE ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_INTERNAL);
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
