// One message's way through a device: taken from the pool, queued on a ring,
// read and given back; on one thread, and with producer and consumer apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pris/circular_buffer.h"
#include "pris/message_pool.h"

namespace {

void* allocate(void*, size_t size) { return ::operator new(size); }
void release(void*, void* block) { ::operator delete(block); }

struct device_queue {
    std::unique_ptr<message_pool_t> pool = std::make_unique<message_pool_t>();
    circular_buffer_t ring;
    pris_custom_alloc_t allocator = {nullptr, allocate, release};
    pris_log_t log = {nullptr, nullptr, nullptr};  // an empty pool is no news here
    device_queue() {
        message_pool_create(pool.get(), "bench", &allocator, &log);
        circular_buffer_init(&ring, nullptr, nullptr, nullptr);
    }
    ~device_queue() {
        circular_buffer_term(&ring);
        message_pool_destroy(pool.get());
    }
};

void BM_pool_ring_alone(benchmark::State& state) {
    device_queue q;
    for (auto _ : state) {
        client_message_t element;
        message_pool_acquire_client_message(q.pool.get(), &element);
        element.message->transaction_id = 1;
        circular_buffer_write(&q.ring, &element);
        client_message_t read;
        circular_buffer_read(&q.ring, &read);
        message_pool_release_client_message(q.pool.get(), &read);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pool_ring_alone);

// A producer thread acquires and queues; this thread reads and releases. Each
// side waits (spinning) for the other when the pool or the ring is empty.
void BM_pool_ring_two_threads(benchmark::State& state) {
    device_queue q;
    const int64_t total = int64_t(state.max_iterations);
    std::thread producer([&] {
        for (int64_t i = 0; i < total; ++i) {
            client_message_t element;
            while (!message_pool_acquire_client_message(q.pool.get(), &element)) std::this_thread::yield();
            circular_buffer_write(&q.ring, &element);
        }
    });
    for (auto _ : state) {
        client_message_t read;
        while (!circular_buffer_read(&q.ring, &read)) std::this_thread::yield();
        message_pool_release_client_message(q.pool.get(), &read);
    }
    producer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pool_ring_two_threads)->UseRealTime();

}  // namespace
