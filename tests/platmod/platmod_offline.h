// A legacy module brought to the state start leaves it in, without a tracker,
// so that tests, benchmarks and the fuzz target can hand records straight to
// the receivers and drain them.
#pragma once

#include <cstdlib>

#include "kavri/platmod.h"
#include "platmod/platmod_internal.h"

namespace platmod_test {

struct alignas(16) module_storage {
    unsigned char bytes[PLATMOD_STORAGE_SIZE];
};

inline void* malloc_adapter(void*, size_t size) { return std::malloc(size); }
inline void free_adapter(void*, void* block) { std::free(block); }

inline platmod_create_params_t offline_params(kavri_api_t* api, module_storage* storage,
                                              void* alloc_user_data = nullptr,
                                              platmod_alloc_func_t alloc = malloc_adapter,
                                              platmod_free_func_t free = free_adapter) {
    platmod_create_params_t p = {};
    p.api = api;
    p.alloc_user_data = alloc_user_data;
    p.alloc_func = alloc;
    p.free_func = free;
    p.device_url = "kavri-ktp://pm";
    p.device_id = "device-1";
    p.storage = storage->bytes;
    p.storage_size = sizeof storage->bytes;
    return p;
}

// Locks, filters and the initial state; false when a lock cannot be made.
inline bool open_offline(platmod_t* m) {
    if (!platmod_prepare(m)) return false;
    for (one_euro_filter_t& filter : m->filters) platmod_reset_filter(&filter);
    m->started.store(true);
    return true;
}

}  // namespace platmod_test
