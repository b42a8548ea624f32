// Monotonic clocks, sleeping, text copies and library loading.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "research/platform.h"

extern "C" {

// Wraps C library, clock and dynamic loader calls, with no state shared between the functions. The
// text copy belongs to the caller, who releases it with free.
char* kavri_text_copy(const char* text) {
    if (text == nullptr) text = "";
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// Counts from an arbitrary start, so only differences mean anything. Fractions are cut off: 12 s
// and 345678901 ns give 12345 ms.
uint64_t get_time_ms(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint64_t get_time_us(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void sleep_ms(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal handler can end the sleep early; the time remaining is then written back to left,
    // so the loop sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void* kavri_lib_load(const char* path) {
    if (path == nullptr) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* kavri_lib_function(void* library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

void kavri_lib_free(void* library) {
    if (library != nullptr) dlclose(library);
}
}
