// The research layer's own cost per gaze sample on a pump thread: the receiver
// (tracker lookup, wrong-order filter, clock model with a full ring, record) and
// the delivery (walk, a converting callback, a no-op application callback), on
// one tracker and on four at once. The streaming client's part is not included.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "research/eyetracker.h"
#include "research/gaze_data.h"
#include "research/time_synchronization.h"

namespace {

constexpr int64_t offset_us = 3'600'000'000;

void application(KavriRynGazeData* data, void* user_data) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(user_data);
}

// Stands in for the research API's converting callback: a copy, then the call.
void converting(KavriRynGazeData* data, void* user_data) {
    KavriRynGazeData copy;
    std::memcpy(&copy, data, sizeof copy);
    application(&copy, user_data);
}

struct bench_tracker {
    KavriRynEyeTracker* tracker = nullptr;
    int32_t id = -1;
    void make(int n) {
        // Without an API context the connection fails, so the registration stays
        // local and the clock model is filled by hand.
        const std::string address = "kavri-prp://bench" + std::to_string(n);
        tracker = eyetracker_create(address.c_str());
        static char device = 0;
        time_synchronization_set_global_option("num_initial_synchronizations", "0");
        time_synchronization_eyetracker_initialize(tracker, reinterpret_cast<kavri_device_t*>(&device));
        for (int64_t k = 0; k < 10; ++k) {
            const int64_t request = 10'000'000'000 + k * 100'000;
            const synchronization_package p{request, request + 150 + offset_us, request + 300};
            time_synchronization_store_package(tracker, &p);
        }
        gaze_data_stream_subscribe(tracker, converting, this, nullptr, nullptr);
        id = gaze_data_callback_id(tracker);
        time_synchronization_gaze_time_stamps_add(id, tracker);
    }
};

std::array<bench_tracker, 4> trackers;

void gaze_sample(benchmark::State& state) {
    bench_tracker& t = trackers[size_t(state.thread_index())];
    if (t.tracker == nullptr) t.make(state.thread_index());
    kavri_gaze_data_t sample;
    std::memset(&sample, 0, sizeof sample);
    sample.left.gaze_point_validity = sample.right.gaze_point_validity = 1;
    sample.left.pupil_validity = sample.right.pupil_validity = 1;
    sample.left.pupil_diameter = sample.right.pupil_diameter = 3.0f;
    sample.left.gaze_origin_validity = sample.right.gaze_origin_validity = 1;
    int64_t device_time = 10'000'000'000 + offset_us + 1'000'000;
    void* user_data = reinterpret_cast<void*>(intptr_t(t.id));
    for (auto _ : state) {
        sample.device_timestamp_us = device_time;
        sample.system_timestamp_us = device_time - offset_us;
        gaze_data_receiver(&sample, user_data);
        device_time += 833;
    }
}
BENCHMARK(gaze_sample)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
