// A device with its locks, buffer and callback table but no connection, for the
// fuzz target and the in-process benchmark, which feed it as the PRP client would.
#pragma once

#include <cstring>
#include <new>

#include "kavri/kavri_device.h"

namespace kavri_core_test {

inline kavri_device_t* bare_device_create(kavri_api_t* api) {
    void* block = internal_api_alloc(api, sizeof(kavri_device_t));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, sizeof(kavri_device_t));
    auto* device = new (block) kavri_device_t();
    device->api = api;
    device->sif = sif_context_create(3, 2, 0, device->sif_storage, sizeof device->sif_storage);
    device->callback_mutex = sif_mutex_create(device->sif);
    device->device_mutex = sif_mutex_create(device->sif);
    notification_initial_values_buffer_create(&device->initial_values, device->sif);
    return device;
}

// Also destroys the PRP client a caller gave the device.
inline void bare_device_destroy(kavri_device_t* device) { device_destroy(device); }

}  // namespace kavri_core_test
