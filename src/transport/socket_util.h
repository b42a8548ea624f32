// Helpers the server and the client of the socket layer share: one poll-based
// wait that survives signals, and the send loop.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "transport/transport.h"

namespace transport_socket_util {

// Descriptors one wait watches at most. More distinct descriptors than this
// always include one numbered 1024 or above, which a select-based wait could
// never watch, so the bound refuses nothing that used to work.
enum { POLL_SET_CAPACITY = 1024 };

// The descriptors of one wait, on the caller's stack.
struct poll_set_t {
    pollfd entries[POLL_SET_CAPACITY];
    int count;
};

inline void poll_set_clear(poll_set_t* set) { set->count = 0; }
// Watches `fd` for reading; false when the set is full or fd is negative.
bool poll_set_add(poll_set_t* set, int fd);
// True when the wait found `fd` readable, closed or failed.
bool poll_set_ready(const poll_set_t* set, int fd);

// Monotonic clock in microseconds.
int64_t monotonic_us();

// poll over the set for at most timeout_us (negative: no limit). A signal that
// interrupts it does not end the wait: it goes on against the same monotonic
// deadline. >0 ready, 0 time-out, <0 failed (a descriptor that is not open
// counts as a failure, as select would report it).
int poll_retrying(pollfd* entries, int count, int64_t timeout_us);

// One descriptor for reading or writing, milliseconds: >0 ready, 0 time-out, <0 failed.
int wait_one(int fd, bool for_write, int timeout_ms);

bool set_nonblocking(int fd);

// Sends every byte, waiting out a full send buffer up to the time-out per wait.
// A failure after part of the bytes went out shuts the socket down in both
// directions: the peer would read the next message glued to half of this one,
// so the connection is lost instead and every later call says so.
// `waited_us`, when given, receives the time spent waiting for room.
transport_error_t send_all(int fd, const void* data, size_t length, int timeout_ms, int64_t* waited_us = nullptr);

// SO_PEERCRED of a local socket: 3 for a socket of another family, 1 when the
// system cannot tell.
transport_error_t peer_credentials(int fd, transport_peer_credentials_t* out);

// Whether the peer has closed or shut down its end (POLLRDHUP), without reading.
bool peer_closed(int fd);

}  // namespace transport_socket_util
