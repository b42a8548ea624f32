// The service's client handle: slot index in the high 32 bits, the slot's
// generation in the low 32. A handle whose slot was freed since names no client.
#pragma once

#include <cstdint>

typedef uint64_t pris_handle_t;

constexpr pris_handle_t PRIS_INVALID_HANDLE = ~pris_handle_t(0);

constexpr pris_handle_t pris_handle_make(uint32_t slot, uint32_t generation) {
    return (pris_handle_t(slot) << 32) | generation;
}
constexpr uint32_t pris_handle_slot(pris_handle_t handle) { return uint32_t(handle >> 32); }
constexpr uint32_t pris_handle_generation(pris_handle_t handle) { return uint32_t(handle); }

// The channel kinds of a device: command, subscription, timesync.
enum client_type_t : int32_t {
    CLIENT_TYPE_COMMAND = 0,
    CLIENT_TYPE_SUBSCRIPTION = 1,
    CLIENT_TYPE_TIMESYNC = 2,
};
constexpr int CLIENT_TYPE_COUNT = 3;
