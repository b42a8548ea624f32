// The wrappers behind syscall_counter.h: each libc entry by which the data path
// (waits, sockets, signal pipes, sleeps) reaches the kernel, linked with
// -Wl,--wrap=<name>. Set-up calls (socket, fcntl, close) are not counted.
#include "syscall_counter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Tallies how often one chosen thread enters the wrapped libc functions. Each wrapper runs
// count(), which compares the caller's thread id with watched and adds to calls on a match, then
// forwards to the real function. The default of 0 matches no thread, so nothing is tallied until
// watch_thread_calls sets an id.
std::atomic<pid_t> watched{0};
std::atomic<uint64_t> calls{0};

pid_t own_tid() {
    // Cached per thread, so gettid costs a kernel entry only on a thread's first wrapped call.
    thread_local const pid_t tid = pid_t(syscall(SYS_gettid));
    return tid;
}

void count() {
    if (own_tid() == watched.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace kavri_bench {

void watch_thread_calls(pid_t tid) {
    // Zeroed before the id is published, so that the newly watched thread's first calls are not
    // wiped.
    calls = 0;
    watched = tid;
}

uint64_t watched_thread_calls() { return calls.load(); }

}  // namespace kavri_bench

extern "C" {

// The linker sends references to name to __wrap_name and resolves __real_name to libc. Counting
// comes before forwarding, so failed calls count too and errno stays as the real call left it.
#define KAVRI_WRAP(result, name, params, args)  \
    result __real_##name params;                \
    result __wrap_##name params {               \
        count();                                \
        return __real_##name args;              \
    }

KAVRI_WRAP(int, poll, (pollfd* fds, nfds_t n, int timeout), (fds, n, timeout))
KAVRI_WRAP(int, ppoll, (pollfd* fds, nfds_t n, const timespec* t, const sigset_t* m), (fds, n, t, m))
KAVRI_WRAP(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
KAVRI_WRAP(ssize_t, recvfrom, (int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l), (fd, b, n, f, a, l))
KAVRI_WRAP(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
KAVRI_WRAP(ssize_t, sendto, (int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l),
           (fd, b, n, f, a, l))
KAVRI_WRAP(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
KAVRI_WRAP(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
KAVRI_WRAP(int, accept4, (int fd, sockaddr* a, socklen_t* l, int f), (fd, a, l, f))
KAVRI_WRAP(int, nanosleep, (const timespec* t, timespec* r), (t, r))
#undef KAVRI_WRAP

}  // extern "C"
