// The start of a research gaze subscription against simulated trackers at
// 1200 Hz in this process: what reaches the application of the first rows.
//
//   BM_FirstSample       20 subscriptions one after another, each starting the
//                        tracker's pump afresh: the first delivered row's latency
//                        from its write to the callback (first_p50_us,
//                        first_max_us), how far its system time stamp lies from
//                        the write (stamp_error_max_us; stamp_beyond_half_rtt_max_us
//                        past half the round trip of the start's two clock
//                        exchanges, which time-sync data subscribers registered
//                        first hear), how many subscriptions
//                        lost a row written after the subscription (not_first),
//                        and the time from the subscribe call to the first row
//                        (subscribe_to_first_p50_ms).
//   BM_StartupLoss/N     N trackers subscribed at once for 2 s, then their streams
//                        stopped: rows written and not delivered (lost), and the
//                        streaming client's pool-exhaustion log lines.
//
// The trackers stamp each row with the device time of its write on a clock with
// offset 0, so a row's device time is the host monotonic time of the send. Run
// it in a network namespace of its own (scripts/netns-run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavri/kavri_research.h"
#include "latency_stats.h"
#include "research/gaze_data.h"
#include "research/subscription.h"
#include "research/time_synchronization_data.h"
#include "sim/tracker/sim_tracker.h"

namespace {

using kavri_bench::clock_ns;
using kavri_bench::percentile_us;

constexpr double kRate = 1200.0;

std::atomic<int> pool_failures{0};

void count_pool_failures(int64_t, int32_t, int32_t, const char* message) {
    if (std::string(message).find("Failed to allocate message from message pool") != std::string::npos)
        pool_failures.fetch_add(1);
}

struct rows {
    std::mutex mutex;
    std::vector<int64_t> device_times;
    int64_t first_arrival_ns = 0;
    int64_t first_system_us = 0;
    static void receive(KavriRynGazeData* gaze, void* context) {
        const int64_t now = clock_ns();
        auto* self = static_cast<rows*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        if (self->device_times.empty()) {
            self->first_arrival_ns = now;
            self->first_system_us = gaze->system_time_stamp;
        }
        self->device_times.push_back(gaze->device_time_stamp);
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex);
        return device_times.size();
    }
};

// The round trips of the clock exchanges a subscription's start kept.
struct exchanges {
    std::mutex mutex;
    std::vector<int64_t> round_trips;
    static void receive(KavriRynTimeSynchronizationData* data, void* context) {
        auto* self = static_cast<exchanges*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->round_trips.push_back(data->system_response_time_stamp - data->system_request_time_stamp);
    }
    int64_t first_two_max() {
        std::lock_guard<std::mutex> hold(mutex);
        int64_t m = 0;
        for (size_t i = 0; i < round_trips.size() && i < 2; ++i) m = std::max(m, round_trips[i]);
        return m;
    }
};

bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
    return kavri_sim::sim_tracker::wait_until(condition, timeout_ms);
}

struct trackers {
    std::vector<std::unique_ptr<kavri_sim::sim_tracker>> sims;
    std::vector<KavriRynEyeTracker*> handles;

    bool start(int n) {
        for (int i = 0; i < n; ++i) {
            kavri_sim::sim_options options;
            options.listen = "kavri-ktp://bench-first-" + std::to_string(i);
            options.serial_number = "KS1-BENCH-" + std::to_string(100000 + i);
            options.gaze_hz = kRate;
            options.stamp_at_write = true;
            sims.push_back(std::make_unique<kavri_sim::sim_tracker>(options));
            if (!sims.back()->start()) return false;
        }
        kavri_ryn_terminate();  // the layer starts with the library; start it afresh
        if (kavri_ryn_initialize() != KAVRI_RYN_STATUS_OK) return false;
        kavri_ryn_logging_subscribe(count_pool_failures);
        for (auto& sim : sims) {
            KavriRynEyeTracker* t = nullptr;
            if (kavri_ryn_get_eyetracker(sim->options().listen.c_str(), &t) != KAVRI_RYN_STATUS_OK) return false;
            handles.push_back(t);
        }
        return true;
    }
    ~trackers() {
        kavri_ryn_terminate();
        sims.clear();
    }
};

bool subscribe(KavriRynEyeTracker* t, rows& r) {
    return gaze_data_stream_subscribe(t, rows::receive, &r, nullptr, nullptr) == KAVRI_RYN_STATUS_OK;
}
void unsubscribe(KavriRynEyeTracker* t) {
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(rows::receive));
}

void BM_FirstSample(benchmark::State& state) {
    for (auto _ : state) {
        trackers on;
        if (!on.start(1)) return state.SkipWithError("simulated tracker or research tracker");
        kavri_sim::sim_tracker& sim = *on.sims[0];
        KavriRynEyeTracker* t = on.handles[0];
        std::vector<int64_t> first_latency, stamp_error, beyond_half_round_trip, to_first;
        int not_first = 0;
        for (int i = 0; i < 20; ++i) {
            rows r;
            exchanges clock;
            // Registered first, it hears the two exchanges the first sample is mapped by.
            if (time_synchronization_data_stream_subscribe(t, exchanges::receive, &clock) != KAVRI_RYN_STATUS_OK)
                return state.SkipWithError("time synchronisation data");
            const uint64_t written_before = sim.rows_sent(kavri_sim::SIM_STREAM_GAZE);
            const int64_t called = clock_ns();
            if (!subscribe(t, r)) return state.SkipWithError("subscribe");
            if (!wait_for([&] { return r.count() >= 50; }, 10000)) return state.SkipWithError("no gaze");
            // Stopped at the tracker, the stream's rows are all written: the
            // delivered ones catch up unless some were lost.
            sim.stop_stream(kavri_sim::SIM_STREAM_GAZE);
            const auto written = [&] { return sim.rows_sent(kavri_sim::SIM_STREAM_GAZE) - written_before; };
            if (!wait_for([&] { return r.count() >= written(); }, 2000)) ++not_first;
            if (!wait_for([&] { return clock.first_two_max() > 0; }, 2000))
                return state.SkipWithError("no clock exchanges");
            unsubscribe(t);
            time_synchronization_data_stream_unsubscribe(t, exchanges::receive);
            // The pump stops with the tracker's last subscription; the next one starts it again.
            if (!wait_for([&] { return subscription_stream_pump_started(t) == 0; }, 10000))
                return state.SkipWithError("pump still running");
            std::lock_guard<std::mutex> hold(r.mutex);
            const int64_t first_write_ns = r.device_times[0] * 1000;
            first_latency.push_back(r.first_arrival_ns - first_write_ns);
            stamp_error.push_back(std::llabs(r.first_system_us * 1000 - first_write_ns));
            // How far past half the exchanges' round trip: the mapping's promise is 20 us.
            beyond_half_round_trip.push_back(stamp_error.back() - clock.first_two_max() * 1000 / 2);
            to_first.push_back(r.first_arrival_ns - called);
        }
        state.counters["first_p50_us"] = percentile_us(first_latency, 0.5);
        state.counters["first_max_us"] = percentile_us(first_latency, 1.0);
        state.counters["stamp_error_max_us"] = percentile_us(stamp_error, 1.0);
        state.counters["stamp_beyond_half_rtt_max_us"] = percentile_us(beyond_half_round_trip, 1.0);
        state.counters["subscribe_to_first_p50_ms"] = percentile_us(to_first, 0.5) / 1e3;
        state.counters["not_first"] = not_first;
        state.counters["pool_failures"] = pool_failures.exchange(0);
    }
}
BENCHMARK(BM_FirstSample)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartupLoss(benchmark::State& state) {
    const int n = int(state.range(0));
    for (auto _ : state) {
        trackers on;
        if (!on.start(n)) return state.SkipWithError("simulated trackers or research trackers");
        std::vector<rows> received(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            if (!subscribe(on.handles[size_t(i)], received[size_t(i)])) return state.SkipWithError("subscribe");
        // Two seconds of rows from the slowest start on: well past the first
        // synchronisations of every tracker.
        const size_t want = size_t(2 * kRate);
        if (!wait_for([&] {
                for (rows& r : received)
                    if (r.count() < want) return false;
                return true;
            }, 30000))
            return state.SkipWithError("no gaze");
        for (auto& sim : on.sims) sim->stop_stream(kavri_sim::SIM_STREAM_GAZE);
        // Delivered rows catch up with the written ones unless rows were lost.
        wait_for([&] {
            for (int i = 0; i < n; ++i)
                if (received[size_t(i)].count() < on.sims[size_t(i)]->rows_sent(kavri_sim::SIM_STREAM_GAZE))
                    return false;
            return true;
        }, 3000);
        double lost = 0, written = 0;
        for (int i = 0; i < n; ++i) {
            const double w = double(on.sims[size_t(i)]->rows_sent(kavri_sim::SIM_STREAM_GAZE));
            written += w;
            lost += std::max(0.0, w - double(received[size_t(i)].count()));
        }
        for (KavriRynEyeTracker* t : on.handles) unsubscribe(t);
        state.counters["written"] = written;
        state.counters["lost"] = lost;
        state.counters["pool_failures"] = pool_failures.exchange(0);
    }
}
BENCHMARK(BM_StartupLoss)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
