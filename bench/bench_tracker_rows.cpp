// The legacy data path end to end at a research tracker's rates: how late the
// simulated tracker writes its rows, and what one gaze row costs the tracker's
// data thread from the simulated tracker's write to the gaze callback.
//
// Figures are counters: lateness p50_us, p99_us and max_us of the simulated
// tracker's writes and the share of rows later than a period (those leave in
// one write with the next), beside the same for a bare absolute-deadline sleep
// loop, the floor of this machine's timer wake-ups; for the data thread
// syscalls_per_row (its calls into the kernel), cpu_us_per_row,
// wakeups_per_row (voluntary context switches), and the latency from the write
// to the callback, latency_p50_us and latency_p99_us.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/tracker/sim_tracker.h"
#include "syscall_counter.h"
#include "tracker/tracker.h"
#include "tracker/tracker_data_thread.h"

namespace {

using kavri_sim::sim_tracker;

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(at), v.end());
    return double(v[at]);
}

// A started simulated tracker sending full gaze rows at `hz` on the local socket
// "KAVRI-<name>"; null (and the benchmark skipped) when it cannot start.
std::unique_ptr<sim_tracker> start_sim(benchmark::State& state, const std::string& name, double hz,
                                       bool stamp_at_write) {
    kavri_sim::sim_options options;
    options.listen = "kavri-ktp://" + name;
    options.full_gaze_rows = true;
    options.stamp_at_write = stamp_at_write;
    options.gaze_hz = hz;
    auto sim = std::make_unique<sim_tracker>(options);
    if (sim->start()) return sim;
    state.SkipWithError("simulated tracker");
    return nullptr;
}

// ------------------------------------------------ the simulated tracker alone

// Reads a command connection of the simulated tracker as fast as it comes.
class drain {
public:
    explicit drain(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const uint8_t mode = 1;
        ok_ = fd_ >= 0 &&
              connect(fd_, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
              send(fd_, &mode, 1, MSG_NOSIGNAL) == 1;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~drain() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void run() {
        std::vector<uint8_t> buffer(1 << 16);
        while (running_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (recv(fd_, buffer.data(), buffer.size(), 0) <= 0) break;
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

void report_lateness(benchmark::State& state, std::vector<int64_t> late_ns, double period_us) {
    size_t over = 0;
    for (int64_t& ns : late_ns) {
        ns /= 1000;
        if (double(ns) > period_us) ++over;
    }
    state.counters["p50_us"] = percentile(late_ns, 0.50);
    state.counters["p99_us"] = percentile(late_ns, 0.99);
    state.counters["max_us"] = late_ns.empty() ? 0 : double(*std::max_element(late_ns.begin(), late_ns.end()));
    state.counters["later_than_period"] = late_ns.empty() ? 0 : double(over) / double(late_ns.size());
}

// The floor: a thread that only sleeps to absolute deadlines, as the simulated
// tracker's does between rows.
void BM_BareTimerLateness(benchmark::State& state) {
    const double hz = double(state.range(0));
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (auto _ : state) {
        std::vector<int64_t> late;
        const int64_t base = monotonic_us() * 1000 + 1000000;
        for (int i = 0; i < int(2 * hz); ++i) {
            const int64_t due = base + int64_t(double(i) * 1e9 / hz);
            const timespec at = {time_t(due / 1000000000), long(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            late.push_back(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec - due);
        }
        report_lateness(state, late, 1e6 / hz);
    }
}
BENCHMARK(BM_BareTimerLateness)->Arg(1200)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SimTrackerRowsOnTime(benchmark::State& state) {
    const double hz = double(state.range(0));
    const std::unique_ptr<sim_tracker> started = start_sim(state, "bench-on-time", hz, false);
    if (started == nullptr) return;
    sim_tracker& sim = *started;
    drain reader("KAVRI-bench-on-time");
    if (!reader.ok()) {
        state.SkipWithError("connection");
        return;
    }
    sim.start_stream(kavri_sim::SIM_STREAM_GAZE);
    sim_tracker::wait_until([&] { return sim.rows_sent(kavri_sim::SIM_STREAM_GAZE) > 100; }, 5000);
    for (auto _ : state) {
        const uint64_t rows_before = sim.rows_sent(kavri_sim::SIM_STREAM_GAZE);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t rows = sim.rows_sent(kavri_sim::SIM_STREAM_GAZE) - rows_before;
        std::vector<int64_t> late = sim.row_lateness_ns(kavri_sim::SIM_STREAM_GAZE);
        if (late.size() > rows) late.erase(late.begin(), late.end() - long(rows));
        state.counters["rows_per_s"] = double(rows) / 2;
        report_lateness(state, late, 1e6 / hz);
    }
}
BENCHMARK(BM_SimTrackerRowsOnTime)->Arg(1200)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------- from the write to the callback

struct gaze_sink {
    std::mutex mutex;
    std::vector<int64_t> latency_us;
    std::atomic<uint64_t> rows{0};
    bool recording = false;

    static int on_gaze(void* self, const tracker_gaze_data_t* data) {
        // Device time is the host's monotonic clock (no offset, no drift), and the
        // row was stamped at its write.
        const int64_t now = monotonic_us();
        auto* s = static_cast<gaze_sink*>(self);
        s->rows += 1;
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->recording) s->latency_us.push_back(now - data->timestamp);
        return 1;
    }
};

// CPU time and voluntary context switches of a thread of this process so far,
// read from outside so that the thread makes no calls of its own for them.
void thread_usage(pid_t tid, double* cpu_us, long* switches) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    *cpu_us = -1;
    *switches = -1;
    if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
        unsigned long long run_ns = 0;
        if (std::fscanf(f, "%llu", &run_ns) == 1) *cpu_us = double(run_ns) / 1e3;
        std::fclose(f);
    }
    if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", switches) == 1) break;
        std::fclose(f);
    }
}

void BM_GazeRowWriteToCallback(benchmark::State& state) {
    const std::unique_ptr<sim_tracker> sim = start_sim(state, "bench-rows", double(state.range(0)), true);
    if (sim == nullptr) return;
    gaze_sink sink;
    tracker_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", sim->options().listen.c_str());
    config.user_data = &sink;
    config.on_gaze_data = gaze_sink::on_gaze;
    std::vector<uint64_t> memory(TRACKER_MEMORY_SIZE / 8 + 1);
    tracker_t* tracker = nullptr;
    const logging_setup quiet = {nullptr, nullptr, "bench", nullptr};
    if (tracker_create(&tracker, &config, nullptr, quiet, memory.data(), memory.size() * 8, nullptr, nullptr) !=
            TRACKER_ERROR_NO_ERROR ||
        tracker_gaze_start(tracker) != TRACKER_ERROR_NO_ERROR) {
        state.SkipWithError("tracker");
        if (tracker != nullptr) tracker_destroy(tracker);
        return;
    }
    {
        tracker_test::data_thread pump(tracker);
        sim_tracker::wait_until([&] { return sink.rows.load() > 200; }, 5000);
        for (auto _ : state) {
            // Timed run.
            double cpu0, cpu1;
            long switches0, switches1;
            {
                std::lock_guard<std::mutex> lock(sink.mutex);
                sink.recording = true;
            }
            const uint64_t rows0 = sink.rows;
            kavri_bench::watch_thread_calls(pump.tid());
            thread_usage(pump.tid(), &cpu0, &switches0);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            thread_usage(pump.tid(), &cpu1, &switches1);
            const double calls = double(kavri_bench::watched_thread_calls());
            const double rows = double(sink.rows - rows0);
            {
                std::lock_guard<std::mutex> lock(sink.mutex);
                sink.recording = false;
            }

            state.counters["rows"] = rows;
            state.counters["cpu_us_per_row"] = rows > 0 ? (cpu1 - cpu0) / rows : 0;
            state.counters["wakeups_per_row"] = rows > 0 ? double(switches1 - switches0) / rows : 0;
            state.counters["syscalls_per_row"] = rows > 0 ? calls / rows : 0;
            std::lock_guard<std::mutex> lock(sink.mutex);
            state.counters["latency_p50_us"] = percentile(sink.latency_us, 0.50);
            state.counters["latency_p99_us"] = percentile(sink.latency_us, 0.99);
        }
    }
    tracker_gaze_stop(tracker);
    tracker_destroy(tracker);
}
BENCHMARK(BM_GazeRowWriteToCallback)->Arg(1200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
