// The UUID the streaming client names embedded devices with.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platmod/platmod_internal.h"

namespace {

// Reads 36 characters, the length of a UUID in text form, and writes the terminator at index 36.
// The buffer must therefore hold at least 37 bytes, which platmod_get_uuid checks before it calls.
bool read_system_uuid(char* buffer) {
    FILE* file = std::fopen("/proc/sys/kernel/random/uuid", "re");
    if (file == nullptr) return false;
    const size_t n = std::fread(buffer, 1, 36, file);
    std::fclose(file);
    if (n == 0) return false;
    buffer[36] = '\0';
    return true;
}

}  // namespace

extern "C" {

bool platmod_get_uuid(char* buffer, size_t size) {
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, size);
    if (size > 36 && read_system_uuid(buffer)) return true;
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // A generator of our own: the caller's rand() sequence stays untouched.
    std::minstd_rand random(static_cast<uint32_t>(now.tv_nsec + now.tv_sec));
    const auto next = [&] { return static_cast<uint32_t>(random()); };
    const uint32_t a = next();
    const uint32_t thread = static_cast<uint32_t>(pthread_self()) & 0xffffu;
    // This group and the next keep the shape of a random UUID: 0x4000 to 0x4fff puts the version
    // digit 4 in front, and 0x8000 to 0xbffe keeps the top two bits at binary 10. A draw of 0x1234
    // gives 4234 here.
    const uint32_t b = (next() & 0xfffu) + 0x4000u;
    const uint32_t c = next() % 0x3fffu + 0x8000u;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t d = next() % 0xffffu;
    if (size > 0) std::snprintf(buffer, size, "%08x-%04x-%04x-%04x-%08x%04x", a, thread, b, c, pid, d);
    return true;
}

}  // extern "C"
