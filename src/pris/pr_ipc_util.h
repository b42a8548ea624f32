// Small platform helpers of the IPC service; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "sif/sif.h"

namespace pr_ipc_util {

unsigned long get_current_thread_id();

// Locks the first mutex, then the second; unlocks in the opposite order. Either
// may be NULL and is then skipped.
class scoped_multilock_t {
public:
    scoped_multilock_t(sif_mutex* first, sif_mutex* second);
    ~scoped_multilock_t();
    scoped_multilock_t(const scoped_multilock_t&) = delete;
    scoped_multilock_t& operator=(const scoped_multilock_t&) = delete;

private:
    sif_mutex* first_;
    sif_mutex* second_;
};

// A UUID text: the kernel's when the buffer holds 37 bytes and the file is there,
// otherwise one formatted from a generator of its own, cut to the buffer. True
// in every case.
bool get_uuid(char* buffer, size_t size);

// At most size characters, the rest NUL-filled, destination[size - 1] always NUL;
// nothing for size 0.
char* terminated_strncpy(char* destination, const char* source, size_t size);

}  // namespace pr_ipc_util

// The executable of a process ("/proc/<pid>/exe"); false when it cannot be read or
// does not fit with its terminator.
bool get_process_path(char* buffer, size_t size, int process_id);
// The base name of that executable, cut to size - 1 characters; its length, or 0.
size_t platform_get_process_name_utf8(int process_id, char* buffer, size_t size);
void msleep(int milliseconds);
int platform_string_compare(const wchar_t* first, const wchar_t* second, bool ignore_case);
bool atomic_compare_and_swap_pointer(void* volatile* location, void* new_value, void* expected);

// A mutex that may be missing (parts made without a threading context).
inline void lock(sif_mutex* mutex) {
    if (mutex != nullptr) sif_mutex_lock(mutex);
}
inline void unlock(sif_mutex* mutex) {
    if (mutex != nullptr) sif_mutex_unlock(mutex);
}

// An enumerated value a module handed over, as its bytes say: a module may
// give a value outside the enumerators, and reading it as the enumeration
// type would assume otherwise.
template <typename E>
inline uint32_t raw_enum(const E& value) {
    static_assert(sizeof(E) == sizeof(uint32_t), "a 32-bit enumeration");
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}
