// Mapping a device time to a system time with a full ring of ten packages, as each
// stream receiver does per sample on its tracker's pump thread: alone, and with
// four pump threads of four trackers at once.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>

#include "research/eyetracker.h"
#include "research/time_synchronization.h"

namespace {

// Real tracker objects; without an API context their connection checks fail at
// once and leave the clock alone.
struct bench_tracker {
    KavriRynEyeTracker* tracker = nullptr;
    KavriRynEyeTracker* handle() {
        if (tracker == nullptr) tracker = eyetracker_create("kavri-prp://bench");
        return tracker;
    }
};

constexpr int64_t offset_us = 3'600'000'000;
constexpr int64_t first_request_us = 10'000'000'000;

// Ten packages 100 ms apart of a device clock 50 ppm fast, then the glide's start
// at the last of them.
void fill(bench_tracker& tracker) {
    static char device = 0;
    time_synchronization_set_global_option("num_initial_synchronizations", "0");
    time_synchronization_eyetracker_initialize(tracker.handle(), reinterpret_cast<kavri_device_t*>(&device));
    for (int64_t k = 0; k < 10; ++k) {
        const int64_t request = first_request_us + k * 100'000;
        const int64_t host = request + 150;
        const synchronization_package p{request, host + host / 20'000 + offset_us, request + 300};
        time_synchronization_store_package(tracker.handle(), &p);
    }
}

std::array<bench_tracker, 4> trackers;

void calculate_system_time_stamp(benchmark::State& state) {
    bench_tracker& tracker = trackers[static_cast<size_t>(state.thread_index())];
    if (eyetracker_clock_slot(tracker.handle())->load() == nullptr) fill(tracker);
    time_synchronization_model_view view{};
    time_synchronization_get_model(tracker.handle(), &view);
    // Samples at 1200 Hz from before the latest exchange through the glide and past it.
    int64_t device_time_stamp = view.previous.latest_device_time_stamp - 20'000;
    const int64_t end = view.previous.latest_device_time_stamp + 200'000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            time_synchronization_calculate_system_time_stamp(tracker.handle(), device_time_stamp, 0));
        device_time_stamp += 833;
        if (device_time_stamp > end) device_time_stamp -= 220'000;
    }
}
BENCHMARK(calculate_system_time_stamp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

