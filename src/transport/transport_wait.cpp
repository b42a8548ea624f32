/*
 * Lets a caller block on a mix of signals, clients and servers until one is ready or time runs
 * out. A signal is a non-blocking pipe that is readable while it holds a byte, so it can share one
 * poll with sockets. transport_wait gathers descriptors from the objects into one set, polls it,
 * then asks the objects in order which is ready. Gathering also does the null checks that the
 * readiness helpers leave out, so it has to come first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "transport/socket_util.h"
#include "transport/transport_posix.h"

using KavriTransport::poll_set_t;

extern "C" {

// The signal is built inside the caller's memory, which must be large enough, suitably aligned and
// stay in place while the signal is used.
transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t memory_size,
                                          logging_setup log) {
    if (memory == nullptr || out == nullptr || memory_size < TRANSPORT_SIGNAL_SIZE ||
        reinterpret_cast<uintptr_t>(memory) % alignof(transport_signal_t) != 0) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    std::memset(memory, 0, sizeof(transport_signal_t));
    auto* signal = new (memory) transport_signal_t;
    signal->wait_object.kind = TRANSPORT_WAIT_OBJECT_SIGNAL;
    // The header points back at its owner, so transport_wait can get from a bare wait object to
    // the signal once it has checked the kind.
    signal->wait_object.object = signal;
    signal->log = log;
    // Set before pipe2, -1 leaves a record with nothing to close if creation fails further down.
    signal->read_fd = -1;
    signal->write_fd = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return TRANSPORT_ERROR_INTERNAL;
    // Without O_NONBLOCK, resetting a signal that is not raised would hang in read, and raise
    // resets before it writes.
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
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
    // The marks stop a second destroy from closing descriptor numbers the process may have reused,
    // and make a later wait on this signal fail as an invalid parameter.
    signal->read_fd = -1;
    signal->write_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_reset(transport_signal_t* signal) {
    if (signal == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    char drain[32];
    ssize_t n = read(signal->read_fd, drain, sizeof drain);
    // An empty pipe reports EAGAIN, which counts as success, so a signal that is not raised can be
    // reset too.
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

transport_error_t internal_client_get_wait_objects(transport_client_t* client, poll_set_t* set) {
    if (client == nullptr || client->socket_client == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return client->socket_client->GetWaitObjects(set);
}

transport_error_t internal_server_get_wait_objects(transport_server_t* server, poll_set_t* set) {
    if (server == nullptr || server->socket_server == nullptr) {
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
    return server->socket_server->GetWaitObjects(set);
}

transport_error_t internal_signal_get_wait_objects(transport_signal_t* signal, poll_set_t* set) {
    if (signal == nullptr || signal->read_fd < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (!transport_socket_util::poll_set_add(set, signal->read_fd)) return TRANSPORT_ERROR_INTERNAL;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Needs an earlier successful internal_client_get_wait_objects on the same set, as neither pointer
// is checked here.
bool internal_client_is_ready(transport_client_t* client, const poll_set_t* set) {
    return client->socket_client->IsReady(set);
}

bool internal_server_is_ready(transport_server_t* server, const poll_set_t* set) {
    return server->socket_server->IsReady(set);
}

bool internal_signal_is_ready(transport_signal_t* signal, const poll_set_t* set) {
    return transport_socket_util::poll_set_ready(set, signal->read_fd);
}

// A signal that interrupts the wait does not end it: the poll goes on against
// the same monotonic deadline, so only a ready object or the time-out ends it.
extern "C" transport_error_t transport_wait(transport_wait_object_t** objects, int count,
                                            uint64_t timeout_us, int* index) {
    if (objects == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    poll_set_t set;
    transport_socket_util::poll_set_clear(&set);
    for (int i = 0; i < count; ++i) {
        transport_wait_object_t* header = objects[i];
        if (header == nullptr || header->object == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
        transport_error_t error;
        switch (header->kind) {
            case TRANSPORT_WAIT_OBJECT_SIGNAL:
                error = internal_signal_get_wait_objects(
                    static_cast<transport_signal_t*>(header->object), &set);
                break;
            case TRANSPORT_WAIT_OBJECT_CLIENT:
                error = internal_client_get_wait_objects(
                    static_cast<transport_client_t*>(header->object), &set);
                break;
            case TRANSPORT_WAIT_OBJECT_SERVER:
                error = internal_server_get_wait_objects(
                    static_cast<transport_server_t*>(header->object), &set);
                break;
            default:
                return TRANSPORT_ERROR_INVALID_PARAMETER;
        }
        if (error != TRANSPORT_ERROR_NO_ERROR) return error;
    }
    // A zero or negative count ends here as an internal error, not as an invalid parameter.
    if (count <= 0 || set.count == 0) return TRANSPORT_ERROR_INTERNAL;

    // Time-outs that do not fit int64_t become -1, a value no other time-out converts to:
    // UINT64_MAX gives -1, 5000 stays 5000.
    const int64_t limit = timeout_us > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(timeout_us);
    int ready = transport_socket_util::poll_retrying(set.entries, set.count, limit);
    if (ready < 0) return TRANSPORT_ERROR_INTERNAL;
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    // Without index the caller learns only that something is ready, and a raised signal stays
    // raised because the reset below is skipped.
    if (index == nullptr) return TRANSPORT_ERROR_NO_ERROR;

    // The lowest ready position wins. If 0 and 2 are both ready, index becomes 0 and a signal at 2
    // keeps its byte for a later wait.
    for (int i = 0; i < count; ++i) {
        transport_wait_object_t* header = objects[i];
        bool found;
        switch (header->kind) {
            case TRANSPORT_WAIT_OBJECT_SIGNAL: {
                auto* signal = static_cast<transport_signal_t*>(header->object);
                found = internal_signal_is_ready(signal, &set);
                // Reporting a signal also clears it, or the next wait would return at once for the
                // same raise.
                if (found) transport_signal_reset(signal);
                break;
            }
            case TRANSPORT_WAIT_OBJECT_CLIENT:
                found = internal_client_is_ready(static_cast<transport_client_t*>(header->object), &set);
                break;
            case TRANSPORT_WAIT_OBJECT_SERVER:
                found = internal_server_is_ready(static_cast<transport_server_t*>(header->object), &set);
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
