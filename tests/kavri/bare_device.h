// A device with its locks, buffer and callback table but no connection, for the
// fuzz target and the in-process benchmark, which feed it as the PRP client would.
#pragma once

#include <cstring>
#include <new>

#include "kavri/kavri_device.h"
#include "support/fake_prp_runtime.h"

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

// Connects the device's PRP client to an in-process fake runtime
// ("prp-embedded://..."), which the client's waits pump as they pump the
// embedded service; its records are handed over in memory, not decoded.
inline prp_error_enum_t bare_device_connect_in_process(kavri_device_t* device, kavri_test::fake_prp_runtime& runtime) {
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", runtime.url().c_str());
    config.wait_callback = [](void* r) { static_cast<kavri_test::fake_prp_runtime*>(r)->process(); };
    config.wait_context = &runtime;
    set_delivery_callbacks(device, &config);
    config.field_of_use = 2;
    const prp_accumulator_alloc_t allocator = {
        device->api, [](void* a, size_t n) { return internal_api_alloc(static_cast<kavri_api_t*>(a), n); },
        [](void* a, void* p) { internal_api_free(static_cast<kavri_api_t*>(a), p); }};
    prp_client_t* client = nullptr;
    const prp_error_enum_t created =
        prp_client_create(&client, device->prp_storage, sizeof device->prp_storage, &config,
                          {nullptr, nullptr, "test", nullptr}, allocator, device_receive_on_connected, device);
    if (created == PRP_ERROR_ENUM_NO_ERROR) device->prp = client;
    return created;
}

// Also destroys the PRP client a caller gave the device.
inline void bare_device_destroy(kavri_device_t* device) { device_destroy(device); }

}  // namespace kavri_core_test
