// A device's message pool over the counting allocator, for the pool's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "pris/message_pool.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {

struct pool_fixture {
    log_capture log;
    counting_allocator allocator;
    std::unique_ptr<message_pool_t> pool = std::make_unique<message_pool_t>();
    pris_custom_alloc_t triple = allocator.triple();
    pris_log_t sink = log.sink();

    explicit pool_fixture(const char* tag = "device-7") {
        EXPECT_TRUE(message_pool_create(pool.get(), tag, &triple, &sink));
    }
    ~pool_fixture() { message_pool_destroy(pool.get()); }

    client_message_t acquire() {
        client_message_t element = {};
        EXPECT_TRUE(message_pool_acquire_client_message(pool.get(), &element));
        return element;
    }
    // A block from the counting allocator, as the service's copies are.
    const uint8_t* block(size_t size) {
        auto* data = static_cast<uint8_t*>(triple.malloc_func(triple.user_data, size));
        std::memset(data, 0x5a, size);
        return data;
    }
};

}  // namespace pris_test
