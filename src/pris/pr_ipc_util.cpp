/*
 * Wraps Linux and pthread calls for the IPC service: paired locking, UUID text, process paths,
 * sleeping, wide-string comparison and an atomic pointer swap. UUID text comes from the kernel
 * when it can be read, else from a generator seeded by the clock. A process name is the tail of
 * the path behind the /proc link, so it fails wherever the path lookup does.
 */
#include "pris/pr_ipc_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <random>

#include "api/api_context.h"

namespace pr_ipc_util {

// The pthread handle, not the kernel thread number that get_uuid mixes in, so the two cannot be
// matched.
unsigned long get_current_thread_id() { return static_cast<unsigned long>(pthread_self()); }

scoped_multilock_t::scoped_multilock_t(sif_mutex* first, sif_mutex* second)
    : first_(first), second_(second) {
    // Locks in argument order without sorting, so callers sharing a pair must pass it in the same
    // order or they can deadlock.
    if (first_ != nullptr) sif_mutex_lock(first_);
    if (second_ != nullptr) sif_mutex_lock(second_);
}

scoped_multilock_t::~scoped_multilock_t() {
    if (second_ != nullptr) sif_mutex_unlock(second_);
    if (first_ != nullptr) sif_mutex_unlock(first_);
}

namespace {

enum { UUID_LENGTH = 36 };

bool read_kernel_uuid(char* buffer) {
    const int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    // A read may be short or interrupted by a signal, so it repeats until 36 characters are in,
    // leaving the file's newline unread.
    while (have < UUID_LENGTH) {
        const ssize_t n = read(fd, buffer + have, UUID_LENGTH - have);
        if (n > 0) {
            have += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    if (have == 0) return false;
    buffer[UUID_LENGTH] = '\0';
    return true;
}

}  // namespace

bool get_uuid(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return true;
    std::memset(buffer, 0, size);
    if (size > UUID_LENGTH && read_kernel_uuid(buffer)) return true;

    // A generator of our own: reseeding the C library's would change what the
    // host's rand() gives.
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(now.tv_nsec + now.tv_sec));
    const uint32_t r1 = static_cast<uint32_t>(generator());
    const uint32_t r2 = static_cast<uint32_t>(generator());
    const uint32_t r3 = static_cast<uint32_t>(generator());
    const uint32_t r4 = static_cast<uint32_t>(generator());
    const unsigned thread = static_cast<unsigned>(syscall(SYS_gettid)) & 0xffffu;
    // Shapes the numbers like a version 4 UUID of 36 characters: r3 = 0x12345abc gives the group
    // 4abc, and the r2 group stays within 8000 to bffe.
    std::snprintf(buffer, size, "%08x-%04x-%04x-%04x-%08x%04x", r4, thread, (r3 & 0xfffu) | 0x4000u,
                  (r2 % 0x3fffu) + 0x8000u, static_cast<unsigned>(getpid()), r1 % 0xffffu);
    return true;
}

char* terminated_strncpy(char* destination, const char* source, size_t size) {
    return terminated_string_copy(destination, source, size);
}

}  // namespace pr_ipc_util

bool get_process_path(char* buffer, size_t size, int process_id) {
    if (buffer == nullptr) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", process_id);
    char path[4096];
    std::memset(path, 0, sizeof path);
    // readlink writes no terminator; the zeroed array and the byte held back supply it, and the
    // copy below takes it along.
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0 || size_t(length) >= size) return false;
    std::memcpy(buffer, path, size_t(length) + 1);
    return true;
}

size_t platform_get_process_name_utf8(int process_id, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    char path[4096];
    if (!get_process_path(path, sizeof path, process_id)) return 0;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    // strncpy leaves a name of size or more characters unterminated, hence the next line:
    // "service" with size 4 becomes "ser" and returns 3.
    std::strncpy(buffer, name, size);
    buffer[size - 1] = '\0';
    return std::strlen(buffer);
}

void msleep(int milliseconds) { sif_msleep(milliseconds); }

int platform_string_compare(const wchar_t* first, const wchar_t* second, bool ignore_case) {
    return ignore_case ? wcscasecmp(first, second) : wcscmp(first, second);
}

bool atomic_compare_and_swap_pointer(void* volatile* location, void* new_value, void* expected) {
    // On a mismatch the builtin writes the current value into the local parameter, so the caller
    // learns only that the swap failed.
    return __atomic_compare_exchange_n(location, &expected, new_value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
