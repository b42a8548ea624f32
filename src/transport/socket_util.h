// Helpers the server and the client of the socket layer share.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>

#include "transport/transport.h"

namespace transport_socket_util {

// select cannot hold descriptors of FD_SETSIZE and above.
inline bool fits_fd_set(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// Milliseconds as a select time-out, negative counting as 0, without overflow.
timeval to_timeval(int timeout_ms);

// select on one descriptor for reading or writing: >0 ready, 0 time-out, <0 failed.
int wait_one(int fd, bool for_write, int timeout_ms);

bool set_nonblocking(int fd);

// Sends every byte, waiting out a full send buffer up to the time-out per wait.
transport_error_t send_all(int fd, const void* data, size_t length, int timeout_ms);

// SO_PEERCRED of a local socket: 3 for a socket of another family, 1 when the
// system cannot tell.
transport_error_t peer_credentials(int fd, transport_peer_credentials_t* out);

// Whether the peer has closed or shut down its end (POLLRDHUP), without reading.
bool peer_closed(int fd);

}  // namespace transport_socket_util
