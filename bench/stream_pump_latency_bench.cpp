// What the research layer's stream pump adds to a gaze sample's way from the
// simulated tracker at 1200 Hz: latency from the tracker's write to the
// application's callback, and the pump thread's CPU, beside a plain streaming
// device pumped by a thread of its own on the same tracker in the same run.
//
// Counters: raw_/pump_ p50 and p99 latency (µs), the pump thread's CPU share of
// one core (raw_cpu_pct, pump_cpu_pct), and their differences (added_p50_us,
// added_cpu_pct). The tracker stamps each row with the device time of its write
// on a clock with offset 0, so a row's device time is the host monotonic time of
// the send. Run it in a network namespace of its own (scripts/netns-run).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "latency_stats.h"
#include "kavri/kavri.h"
#include "kavri/kavri_device.h"
#include "kavri/kavri_research.h"
#include "kavri/kavri_streams.h"
#include "research/gaze_data.h"
#include "sim/tracker/sim_tracker.h"

namespace {

constexpr int64_t run_ns = 3'000'000'000;
const char* const address = "kavri-ktp://bench-pump";

using kavri_bench::clock_ns;
using kavri_bench::percentile_us;

// Latencies and the delivering thread's CPU clock, read in the callback itself.
struct sink {
    std::mutex mutex;
    bool recording = false;
    std::vector<int64_t> latencies;
    int64_t first_wall = -1, last_wall = 0, first_cpu = 0, last_cpu = 0;

    void take(int64_t device_time_us) {
        const int64_t now = clock_ns(CLOCK_MONOTONIC);
        const int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        std::lock_guard<std::mutex> lock(mutex);
        if (!recording) return;
        latencies.push_back(now - device_time_us * 1000);
        if (first_wall < 0) {
            first_wall = now;
            first_cpu = cpu;
        }
        last_wall = now;
        last_cpu = cpu;
    }
    void record(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        recording = on;
    }
    double cpu_pct() {
        std::lock_guard<std::mutex> lock(mutex);
        return last_wall > first_wall ? 100.0 * double(last_cpu - first_cpu) / double(last_wall - first_wall) : 0;
    }
    static void plain(const kavri_gaze_data_t* gaze, void* context) {
        static_cast<sink*>(context)->take(gaze->device_timestamp_us);
    }
    static void research(KavriRynGazeData* gaze, void* context) {
        static_cast<sink*>(context)->take(gaze->device_time_stamp);
    }
};

void measure(sink& s) {
    s.record(true);
    std::this_thread::sleep_for(std::chrono::nanoseconds(run_ns));
    s.record(false);
}

bool plain_device(sink& s) {
    kavri_api_t* api = nullptr;
    kavri_api_create(&api, nullptr, nullptr);
    kavri_device_t* device = nullptr;
    if (kavri_device_create(api, address, KAVRI_FIELD_OF_USE_ANALYTICAL, &device) != KAVRI_ERROR_NO_ERROR) {
        kavri_api_destroy(api);
        return false;
    }
    kavri_gaze_data_subscribe(device, sink::plain, &s);
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            kavri_wait_for_callbacks(1, &device);
            kavri_device_process_callbacks(device);
        }
    });
    measure(s);
    running.store(false);
    pump.join();
    kavri_gaze_data_unsubscribe(device);
    kavri_device_destroy(device);
    kavri_api_destroy(api);
    return true;
}

bool research_pump(sink& s) {
    kavri_ryn_terminate();  // the layer starts with the library; start it afresh
    if (kavri_ryn_initialize() != KAVRI_RYN_STATUS_OK) return false;
    KavriRynEyeTracker* tracker = nullptr;
    if (kavri_ryn_get_eyetracker(address, &tracker) != KAVRI_RYN_STATUS_OK) {
        kavri_ryn_terminate();
        return false;
    }
    gaze_data_stream_subscribe(tracker, sink::research, &s, nullptr, nullptr);
    // Wait for the first sample; the figures cover the steady stream after the
    // first half second, which the start-up bench measures on its own.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.recording = true;
            if (!s.latencies.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.recording = false;
        s.latencies.clear();
        s.first_wall = -1;
    }
    measure(s);
    gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(sink::research));
    kavri_ryn_terminate();
    return true;
}

void BM_PumpAddedLatencyAndCpu(benchmark::State& state) {
    kavri_sim::sim_options options;
    options.listen = address;
    options.gaze_hz = 1200;
    options.stamp_at_write = true;
    kavri_sim::sim_tracker sim(options);
    if (!sim.start()) return state.SkipWithError("simulated tracker");
    for (auto _ : state) {
        sink plain, pumped;
        if (!plain_device(plain)) return state.SkipWithError("streaming device");
        if (!research_pump(pumped)) return state.SkipWithError("research tracker");
        const double raw_p50 = percentile_us(plain.latencies, 0.50);
        const double pump_p50 = percentile_us(pumped.latencies, 0.50);
        state.counters["raw_p50_us"] = raw_p50;
        state.counters["raw_p99_us"] = percentile_us(plain.latencies, 0.99);
        state.counters["pump_p50_us"] = pump_p50;
        state.counters["pump_p99_us"] = percentile_us(pumped.latencies, 0.99);
        state.counters["added_p50_us"] = pump_p50 - raw_p50;
        state.counters["raw_cpu_pct"] = plain.cpu_pct();
        state.counters["pump_cpu_pct"] = pumped.cpu_pct();
        state.counters["added_cpu_pct"] = pumped.cpu_pct() - plain.cpu_pct();
        state.counters["raw_rows"] = double(plain.latencies.size());
        state.counters["pump_rows"] = double(pumped.latencies.size());
    }
}
BENCHMARK(BM_PumpAddedLatencyAndCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
