// One gaze sample's way from the module's callback through the device's rings
// and a fan-out pass to its subscribers: 1 and 2 framed subscribers of one
// device, and 8 (four devices of the scripted module, two each), each reader
// on a thread of its own. Beside it, 8 plain sends of the same frame, and the
// embedded path (callback, pass and the in-process read on one thread).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pris/device_callbacks.h"
#include "pris/device_subscriptions.h"
#include "pris/support/pris_test_support.h"
#include "prp/prp_codec.h"

namespace {

using namespace pris_test;

// A client's subscription channel read on a thread of its own.
class reader {
public:
    explicit reader(prp_client_t* client) : client_(client) {
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                transport_wait_object_t* object = prp_client_acquire_wait_object(client_);
                if (object != nullptr) {
                    transport_wait(&object, 1, 2000, nullptr);
                    prp_client_release_wait_object(client_);
                }
                prp_client_process_subscriptions(client_);
            }
        });
    }
    ~reader() {
        stop_.store(true);
        thread_.join();
    }

private:
    prp_client_t* client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct framed_devices {
    std::unique_ptr<test_service> service;
    std::vector<device_t*> devices;
    std::vector<std::unique_ptr<test_client>> clients;
    std::vector<std::unique_ptr<reader>> readers;

    framed_devices(int device_count, int per_device) {
        kavri_test::fake().reset();
        service = std::make_unique<test_service>(false);
        service->use_service_handlers();
        for (int d = 0; d < device_count; ++d) {
            const std::string id = "bench-" + std::to_string(d);
            device_t* device = service->add_device(id.c_str(), uint64_t(d));
            devices.push_back(device);
        }
        service->pass(0);
        // Newest device first in the service's list: clients by URL.
        for (device_t* device : devices) {
            for (int c = 0; c < per_device; ++c) {
                auto client = std::make_unique<test_client>(*service);
                std::snprintf(client->config.url, sizeof client->config.url, "%s", device->command_url);
                if (client->create() != PRP_ERROR_ENUM_NO_ERROR) std::abort();
                if (prp_client_stream_start(client->client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR)
                    std::abort();
                clients.push_back(std::move(client));
            }
        }
        for (auto& c : clients) readers.push_back(std::make_unique<reader>(c->client));
    }
    ~framed_devices() {
        readers.clear();
        clients.clear();
        service.reset();
    }
};

void fan_out(benchmark::State& state, int device_count, int per_device) {
    framed_devices world(device_count, per_device);
    platmod_stream_gaze_point_t point = {0, 1, 0.5f, 0.5f};
    for (auto _ : state) {
        ++point.timestamp_us;
        for (device_t* device : world.devices) {
            gaze_point_callback(&point, device);
            device_serialize_and_send_subscriptions(device);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["subscribers"] = double(device_count * per_device);
}

void BM_fanout_one_subscriber(benchmark::State& state) { fan_out(state, 1, 1); }
void BM_fanout_two_subscribers(benchmark::State& state) { fan_out(state, 1, 2); }
void BM_fanout_eight_subscribers(benchmark::State& state) { fan_out(state, 4, 2); }
BENCHMARK(BM_fanout_one_subscriber)->UseRealTime();
BENCHMARK(BM_fanout_two_subscribers)->UseRealTime();
BENCHMARK(BM_fanout_eight_subscribers)->UseRealTime();

// The floor: the same frame sent 8 times with plain send calls, drained by
// 8 threads.
void BM_plain_send_eight(benchmark::State& state) {
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    message.payload.stream_package.record.gaze_point.timestamp_us = 1;
    alignas(8) uint8_t frame[512];
    size_t size = 0;
    if (prp_serialize(&message, sizeof frame, frame, &size, test_logging("bench")) != PRP_ERROR_NO_ERROR) std::abort();
    int pairs[8][2];
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    for (auto& p : pairs) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) std::abort();
        drains.emplace_back([&stop, fd = p[1]] {
            uint8_t buffer[65536];
            while (!stop.load(std::memory_order_relaxed))
                if (read(fd, buffer, sizeof buffer) <= 0) break;
        });
    }
    for (auto _ : state)
        for (auto& p : pairs)
            if (send(p[0], frame, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
    state.SetItemsProcessed(state.iterations());
    stop.store(true);
    for (auto& p : pairs) {
        shutdown(p[0], SHUT_RDWR);
        close(p[0]);
    }
    for (auto& t : drains) t.join();
    for (auto& p : pairs) close(p[1]);
}
BENCHMARK(BM_plain_send_eight)->UseRealTime();

// An embedded service with one device and an in-process client of the streams.
struct embedded_bench {
    test_service service{true};
    device_t* device = nullptr;
    std::optional<test_client> client;
    explicit embedded_bench(std::initializer_list<prp_stream_enum_t> streams) {
        kavri_test::fake().reset();
        service.use_service_handlers();
        device = service.add_device("bench-e");
        service.pass(0);
        client.emplace(service);
        if (client->create() != PRP_ERROR_ENUM_NO_ERROR) std::abort();
        for (prp_stream_enum_t stream : streams)
            if (prp_client_stream_start(client->client, stream) != PRP_ERROR_ENUM_NO_ERROR) std::abort();
    }
    ~embedded_bench() { client->destroy(); }
    // One processing step's service and client side.
    void step() {
        device_serialize_and_send_subscriptions(device);
        prp_client_process_subscriptions(client->client);
    }
};

// The embedded path: the module's callback, the subscriptions pump and the
// client's in-process read, all on the streaming thread.
void BM_embedded_one_subscriber(benchmark::State& state) {
    embedded_bench b({PRP_STREAM_ENUM_GAZE_POINT});
    platmod_stream_gaze_point_t point = {0, 1, 0.5f, 0.5f};
    for (auto _ : state) {
        ++point.timestamp_us;
        gaze_point_callback(&point, b.device);
        b.step();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_embedded_one_subscriber);

// One processing step of the embedded path after a drain of a full gaze ring
// of the module on two streams: every sample queued on each, then one
// subscriptions pump and one in-process read deliver all of them.
void BM_embedded_full_gaze_ring_two_streams(benchmark::State& state) {
    constexpr int samples = PRIS_MODULE_GAZE_RING_ENTRIES;
    embedded_bench b({PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_ADVANCED_GAZE});
    platmod_stream_gaze_point_t point = {0, 1, 0.5f, 0.5f};
    platmod_stream_advanced_gaze_t advanced = {};
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            ++point.timestamp_us;
            advanced.timestamp_us = point.timestamp_us;
            gaze_point_callback(&point, b.device);
            advanced_gaze_callback(&advanced, b.device);
        }
        b.step();
        if (message_pool_free_count(&b.device->pool) != MESSAGE_POOL_SIZE) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * 2 * samples);
}
BENCHMARK(BM_embedded_full_gaze_ring_two_streams);

}  // namespace
