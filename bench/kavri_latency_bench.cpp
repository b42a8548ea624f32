// Latency from the simulated tracker's write of a gaze row to the gaze callback
// of a streaming device on the embedded legacy path, pumped by a thread of its
// own as a caller pumps it, beside a raw one-way hop over a unix socket pair at
// the same rate in the same run: the floor of this machine's wake-ups.
//
// Counters: raw_p50_us, raw_p99_us, kavri_p50_us, kavri_p99_us and
// p50_ratio (kavri over raw). The tracker stamps each row with the device time
// of its write, and the device clock runs on the host's with offset 0, so the
// time stamp a callback gets is the host monotonic time of the send. Run it in
// a network namespace of its own (scripts/netns-run): the socket name is fixed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "latency_stats.h"
#include "kavri/kavri.h"
#include "kavri/kavri_device.h"
#include "kavri/kavri_streams.h"
#include "sim/tracker/sim_tracker.h"

namespace {

constexpr int64_t run_ns = 3'000'000'000;

using kavri_bench::percentile_us;

int64_t monotonic_ns() { return kavri_bench::clock_ns(); }

// One-way hops of a monotonic time stamp at `hz`, written at absolute deadlines
// and read by a thread blocked in read(); latencies in nanoseconds.
std::vector<int64_t> raw_hops(double hz) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    std::vector<int64_t> latencies;
    std::thread reader([&] {
        int64_t stamp = 0;
        while (read(fds[1], &stamp, sizeof stamp) == ssize_t(sizeof stamp)) latencies.push_back(monotonic_ns() - stamp);
    });
    const int64_t period = int64_t(1e9 / hz);
    const int64_t end = monotonic_ns() + run_ns;
    for (int64_t due = monotonic_ns() + period; due < end; due += period) {
        const timespec at = {time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        const int64_t stamp = monotonic_ns();
        if (write(fds[0], &stamp, sizeof stamp) != ssize_t(sizeof stamp)) break;
    }
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return latencies;
}

struct gaze_latency {
    std::mutex mutex;
    bool recording = false;
    std::vector<int64_t> latencies;
    static void receive(const kavri_gaze_point_t* gaze, void* context) {
        const int64_t now = monotonic_ns();
        auto* self = static_cast<gaze_latency*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->recording) self->latencies.push_back(now - gaze->timestamp_us * 1000);
    }
};

void BM_GazeWriteToCallback(benchmark::State& state) {
    const double hz = double(state.range(0));
    kavri_sim::sim_options options;
    options.listen = "kavri-ktp://bench-latency";
    options.gaze_hz = hz;
    options.stamp_at_write = true;
    kavri_sim::sim_tracker sim(options);
    if (!sim.start()) return state.SkipWithError("simulated tracker");
    kavri_api_t* api = nullptr;
    kavri_api_create(&api, nullptr, nullptr);
    kavri_device_t* device = nullptr;
    if (kavri_device_create(api, options.listen.c_str(), KAVRI_FIELD_OF_USE_ANALYTICAL, &device) !=
        KAVRI_ERROR_NO_ERROR) {
        kavri_api_destroy(api);
        return state.SkipWithError("device");
    }
    device->timesync.clock_offset_us.store(0);
    gaze_latency sink;
    kavri_gaze_point_subscribe(device, gaze_latency::receive, &sink);
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            kavri_wait_for_callbacks(1, &device);
            kavri_device_process_callbacks(device);
        }
    });
    for (auto _ : state) {
        const std::vector<int64_t> raw = raw_hops(hz);
        {
            std::lock_guard<std::mutex> lock(sink.mutex);
            sink.latencies.clear();
            sink.recording = true;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(run_ns));
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.recording = false;
        state.counters["raw_p50_us"] = percentile_us(raw, 0.50);
        state.counters["raw_p99_us"] = percentile_us(raw, 0.99);
        state.counters["kavri_p50_us"] = percentile_us(sink.latencies, 0.50);
        state.counters["kavri_p99_us"] = percentile_us(sink.latencies, 0.99);
        state.counters["kavri_rows"] = double(sink.latencies.size());
        state.counters["raw_rows"] = double(raw.size());
        const double raw_p50 = percentile_us(raw, 0.50);
        state.counters["p50_ratio"] = raw_p50 > 0 ? percentile_us(sink.latencies, 0.50) / raw_p50 : 0;
    }
    running.store(false);
    pump.join();
    kavri_gaze_point_unsubscribe(device);
    kavri_device_destroy(device);
    kavri_api_destroy(api);
}
BENCHMARK(BM_GazeWriteToCallback)->Arg(1200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
