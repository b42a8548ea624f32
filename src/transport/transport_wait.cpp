#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "transport/socket_util.h"
#include "transport/transport_posix.h"

using transport_socket_util::fits_fd_set;

extern "C" {

transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t memory_size,
                                          logging_setup log) {
    if (memory == nullptr || out == nullptr || memory_size < TRANSPORT_SIGNAL_SIZE ||
        reinterpret_cast<uintptr_t>(memory) % alignof(transport_signal_t) != 0) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    std::memset(memory, 0, sizeof(transport_signal_t));
    auto* signal = new (memory) transport_signal_t;
    signal->wait_object.kind = TRANSPORT_WAIT_OBJECT_SIGNAL;
    signal->wait_object.object = signal;
    signal->log = log;
    signal->read_fd = -1;
    signal->write_fd = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return TRANSPORT_ERROR_INTERNAL;
    // Only the read end is ever put in an fd_set.
    if (!fits_fd_set(fds[0]) || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return TRANSPORT_ERROR_INTERNAL;
    }
    signal->read_fd = fds[0];
    signal->write_fd = fds[1];
    *out = signal;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_destroy(transport_signal_t* signal) {
    if (signal == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (signal->read_fd != -1) close(signal->read_fd);
    if (signal->write_fd != -1) close(signal->write_fd);
    signal->read_fd = -1;
    signal->write_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_reset(transport_signal_t* signal) {
    if (signal == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    char drain[32];
    ssize_t n = read(signal->read_fd, drain, sizeof drain);
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

transport_error_t transport_signal_raise(transport_signal_t* signal) {
    if (signal == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Draining first keeps a raised signal at exactly one byte.
    transport_error_t error = transport_signal_reset(signal);
    if (error != TRANSPORT_ERROR_NO_ERROR) return error;
    const char one = 1;
    if (write(signal->write_fd, &one, 1) != 1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal) {
    return signal == nullptr ? nullptr : &signal->wait_object;
}

}  // extern "C"

transport_error_t internal_client_get_wait_objects(transport_client_t* client, fd_set* set,
                                                   int* highest) {
    if (client == nullptr || client->socket_client == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return client->socket_client->GetWaitObjects(set, highest);
}

transport_error_t internal_server_get_wait_objects(transport_server_t* server, fd_set* set,
                                                   int* highest) {
    if (server == nullptr || server->socket_server == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return server->socket_server->GetWaitObjects(set, highest);
}

transport_error_t internal_signal_get_wait_objects(transport_signal_t* signal, fd_set* set,
                                                   int* highest) {
    if (signal == nullptr || !fits_fd_set(signal->read_fd)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    FD_SET(signal->read_fd, set);
    if (signal->read_fd > *highest) *highest = signal->read_fd;
    return TRANSPORT_ERROR_NO_ERROR;
}

bool internal_client_is_in_fd_set(transport_client_t* client, fd_set* set) {
    return client->socket_client->IsInFdSet(set);
}

bool internal_server_is_in_fd_set(transport_server_t* server, fd_set* set) {
    return server->socket_server->IsInFdSet(set);
}

bool internal_signal_is_in_fd_set(transport_signal_t* signal, fd_set* set) {
    return fits_fd_set(signal->read_fd) && FD_ISSET(signal->read_fd, set);
}

extern "C" transport_error_t transport_wait(transport_wait_object_t** objects, int count,
                                            uint64_t timeout_us, int* index) {
    if (objects == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    fd_set set;
    FD_ZERO(&set);
    int highest = -1;
    for (int i = 0; i < count; ++i) {
        transport_wait_object_t* header = objects[i];
        if (header == nullptr || header->object == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
        transport_error_t error;
        switch (header->kind) {
            case TRANSPORT_WAIT_OBJECT_SIGNAL:
                error = internal_signal_get_wait_objects(
                    static_cast<transport_signal_t*>(header->object), &set, &highest);
                break;
            case TRANSPORT_WAIT_OBJECT_CLIENT:
                error = internal_client_get_wait_objects(
                    static_cast<transport_client_t*>(header->object), &set, &highest);
                break;
            case TRANSPORT_WAIT_OBJECT_SERVER:
                error = internal_server_get_wait_objects(
                    static_cast<transport_server_t*>(header->object), &set, &highest);
                break;
            default:
                return TRANSPORT_ERROR_INVALID_PARAMETER;
        }
        if (error != TRANSPORT_ERROR_NO_ERROR) return error;
    }
    if (count <= 0 || highest < 0) return TRANSPORT_ERROR_INTERNAL;

    timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout_us / 1000000u);
    tv.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000u);
    int ready = select(highest + 1, &set, nullptr, nullptr, &tv);
    if (ready < 0) return errno == EINTR ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_INTERNAL;
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (index == nullptr) return TRANSPORT_ERROR_NO_ERROR;

    for (int i = 0; i < count; ++i) {
        transport_wait_object_t* header = objects[i];
        bool found;
        switch (header->kind) {
            case TRANSPORT_WAIT_OBJECT_SIGNAL: {
                auto* signal = static_cast<transport_signal_t*>(header->object);
                found = internal_signal_is_in_fd_set(signal, &set);
                if (found) transport_signal_reset(signal);
                break;
            }
            case TRANSPORT_WAIT_OBJECT_CLIENT:
                found = internal_client_is_in_fd_set(static_cast<transport_client_t*>(header->object),
                                                     &set);
                break;
            case TRANSPORT_WAIT_OBJECT_SERVER:
                found = internal_server_is_in_fd_set(static_cast<transport_server_t*>(header->object),
                                                     &set);
                break;
            default:
                return TRANSPORT_ERROR_INVALID_PARAMETER;
        }
        if (found) {
            *index = i;
            return TRANSPORT_ERROR_NO_ERROR;
        }
    }
    return TRANSPORT_ERROR_INTERNAL;
}
