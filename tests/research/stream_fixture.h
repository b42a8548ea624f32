// Research streams against a fake platform runtime: gaze packages pushed by the
// test, device subscriptions counted from the runtime's requests, and callbacks
// that count what they receive.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "kavri/kavri_fixture.h"
#include "research/gaze_data.h"
#include "research/stream_pump.h"
#include "research/subscription.h"
#include "research/time_synchronization.h"
#include "research_fixture.h"

namespace research_test {

inline prp_message_t gaze_package(int64_t device_time_us, float left_x = 0.5f) {
    prp_message_t m = kavri_core_test::stream_package(PRP_STREAM_ENUM_ADVANCED_GAZE);
    prp_stream_advanced_gaze_t& g = m.payload.stream_package.record.advanced_gaze;
    g.timestamp_us = device_time_us;
    for (prp_advanced_gaze_eye_t& eye : g.eyes)
        eye = {true, {1, 2, 3}, true, {0.25f, 0.5f, 0.75f}, true, {left_x, 0.5f, 9, 10, 11}, false, {}, true, 3.5f};
    return m;
}

// Stream starts (or stops) of a PRP stream the runtime received.
inline size_t stream_requests(const fake& runtime, prp_command_enum_t command, prp_stream_enum_t stream) {
    size_t n = 0;
    for (const fake::request_t& r : runtime.requests_on(fake::COMMAND))
        if (r.message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.command() == uint32_t(command) &&
            r.message.payload.command_request.request.stream_start.stream == stream)
            ++n;
    return n;
}

// Counts the calls of a callback, with the user data a counter.
struct gaze_counter {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<KavriRynGazeData> seen;
    static void receive(KavriRynGazeData* data, void* user_data) {
        auto* self = static_cast<gaze_counter*>(user_data);
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->seen.push_back(*data);
        }
        self->calls.fetch_add(1);
    }
    std::vector<KavriRynGazeData> records() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
};

// Copies of the records a callback receives, with the user data the keeper.
template <typename T>
struct kept_records {
    std::mutex mutex;
    std::vector<T> seen;
    static void receive(T* record, void* user_data) {
        auto* self = static_cast<kept_records*>(user_data);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->seen.push_back(*record);
    }
    std::vector<T> all() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
    size_t size() { return all().size(); }
};

class streams_layer : public tracker_layer {
public:
    using tracker_layer::runtimes;

    // The wrong-order memories live in the clock module's lists.
    void SetUp() override {
        tracker_layer::SetUp();
        ASSERT_EQ(time_synchronization_initialize(), KAVRI_RYN_STATUS_OK);
    }
    void TearDown() override {
        tracker_layer::TearDown();
        time_synchronization_terminate();
    }

    // A connected tracker at "kavri-prp://<name>" with a runtime that answers clock
    // exchanges.
    KavriRynEyeTracker* connected(const std::string& name, const std::string& serial) {
        fake& r = runtime(name, serial);
        r.set_device_time(1'000'000);
        KavriRynEyeTracker* t = report("kavri-prp://" + name);
        EXPECT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        return t;
    }

    // Pushes gaze packages until the counter has seen one more, for up to the limit.
    bool flows_to(fake& r, std::atomic<int>& calls, int64_t& device_time) {
        const int before = calls.load();
        return eventually([&] {
            r.push(gaze_package(device_time += 1000));
            return calls.load() > before;
        });
    }
};

}  // namespace research_test
