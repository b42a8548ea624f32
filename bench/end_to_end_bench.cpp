// End to end through the research API against simulated trackers running as
// processes of their own, beside this machine's raw limit measured in the same
// run: a 64-byte one-way hop over a unix stream socket between two processes.
// Prints one table. Run it in a network namespace of its own
// (scripts/netns-run): the trackers listen on fixed local socket names.
//
//   latency      sim write -> research gaze callback, 1200 Hz, 10 s
//   cpu          this process's CPU time per tracker per second at 1200 Hz
//   loss         8 trackers at 1200 Hz for 10 s; one tracker at 10 kHz
//   time stamps  500 ppm fast device clock, large offset: |system time stamp -
//                true write time| once the synchronisation cadence settled,
//                against the clock exchange's round trip
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/kavri_research.h"
#include "research/time_synchronization_data.h"

extern char** environ;

namespace {

constexpr double kRate = 1200.0;
constexpr int kSeconds = 10;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t due) {
    const timespec at = {time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(at), v.end());
    return v[at];
}

double cpu_seconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of this process, voluntary and not: each is a wake-up or a
// preemption of one of its threads.
double context_switches() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_nvcsw + usage.ru_nivcsw);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_end_to_end: %s\n", what.c_str());
    std::exit(1);
}

// ---- the raw limit -----------------------------------------------------------

// A writer process sends 64-byte messages carrying their monotonic send time at
// `hz` for `seconds`; this reader process blocks in read. One-way latencies, us.
std::vector<double> raw_hops_us(double hz, int seconds) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    const pid_t writer = fork();
    if (writer < 0) die("fork");
    if (writer == 0) {
        close(fds[1]);
        char message[64] = {};
        const int64_t period = int64_t(1e9 / hz);
        const int64_t end = monotonic_ns() + int64_t(seconds) * 1'000'000'000;
        for (int64_t due = monotonic_ns() + period; due < end; due += period) {
            sleep_until_ns(due);
            const int64_t now = monotonic_ns();
            std::memcpy(message, &now, sizeof now);
            if (write(fds[0], message, sizeof message) != ssize_t(sizeof message)) _exit(1);
        }
        _exit(0);
    }
    close(fds[0]);
    std::vector<double> latencies;
    latencies.reserve(size_t(hz * seconds) + 16);
    char message[64];
    for (;;) {
        size_t got = 0;
        while (got < sizeof message) {
            const ssize_t r = read(fds[1], message + got, sizeof message - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        if (got < sizeof message) break;
        int64_t sent;
        std::memcpy(&sent, message, sizeof sent);
        latencies.push_back(double(monotonic_ns() - sent) / 1e3);
    }
    close(fds[1]);
    waitpid(writer, nullptr, 0);
    return latencies;
}

// ---- simulated trackers --------------------------------------------------------

struct sim_process {
    pid_t pid = -1;
    int out = -1;
    int64_t epoch_us = 0;
    std::string url;
};

sim_process start_sim(const std::string& program, const std::string& name, std::vector<std::string> extra) {
    sim_process sim;
    sim.url = "kavri-ktp://" + name;
    std::vector<std::string> args = {program, "--listen", sim.url, "--serial", "KS1-SIM-" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawn(&sim.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) die("cannot start " + program);
    sim.out = out[0];
    std::string line;
    const int64_t deadline = monotonic_ns() + 10'000'000'000;
    while (line.find('\n') == std::string::npos) {
        pollfd p = {sim.out, POLLIN, 0};
        const int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
        if (left_ms <= 0 || poll(&p, 1, int(left_ms)) <= 0) die("the simulated tracker did not start");
        char buffer[256];
        const ssize_t r = read(sim.out, buffer, sizeof buffer);
        if (r <= 0) die("the simulated tracker ended at start");
        line.append(buffer, size_t(r));
    }
    const size_t at = line.find("clock epoch ");
    if (at == std::string::npos) die("the simulated tracker did not tell its clock epoch");
    sim.epoch_us = std::strtoll(line.c_str() + at + 12, nullptr, 10);
    return sim;
}

void stop_sim(sim_process& sim) {
    if (sim.pid <= 0) return;
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    close(sim.out);
    sim.pid = -1;
}

// The trackers by address, once every one of them is connected.
std::map<std::string, KavriRynEyeTracker*> connect_all(const std::vector<sim_process>& sims) {
    const int64_t deadline = monotonic_ns() + 20'000'000'000;
    for (;;) {
        KavriResearchEyeTrackerList* list = nullptr;
        if (kavri_research_find_all_eyetrackers(&list) != KAVRI_RYN_STATUS_OK) die("find all eye trackers");
        std::map<std::string, KavriRynEyeTracker*> found;
        for (size_t i = 0; i < list->count; ++i) {
            char* address = nullptr;
            if (kavri_research_get_address(list->eyetrackers[i], &address) != KAVRI_RYN_STATUS_OK) continue;
            found[address] = list->eyetrackers[i];
            kavri_research_free_string(address);
        }
        kavri_research_free_eyetrackers(list);
        bool all = true;
        for (const auto& s : sims) all = all && found.count(s.url);
        if (all) return found;
        if (monotonic_ns() > deadline) {
            std::string have;
            for (const auto& f : found) have += " " + f.first;
            die("not every simulated tracker was found; connected:" + have);
        }
        usleep(100 * 1000);  // the browser reports twice a second
    }
}

// ---- what the gaze callback keeps ------------------------------------------------

struct gaze_log {
    std::mutex lock;
    bool recording = false;
    std::vector<int64_t> device_stamps;   // us
    std::vector<int64_t> system_stamps;   // us
    std::vector<int64_t> callback_ns;     // host monotonic at the callback
};

void on_gaze(KavriResearchGazeSample* gaze, void* user_data) {
    const int64_t now = monotonic_ns();
    auto* log = static_cast<gaze_log*>(user_data);
    std::lock_guard<std::mutex> hold(log->lock);
    if (!log->recording) return;
    log->device_stamps.push_back(gaze->device_time_stamp);
    log->system_stamps.push_back(gaze->system_time_stamp);
    log->callback_ns.push_back(now);
}

void set_recording(gaze_log& log, bool on) {
    std::lock_guard<std::mutex> hold(log.lock);
    log.recording = on;
}

// Samples the device wrote inside the recorded span, from its scheduled stamps.
struct loss_figures {
    size_t received = 0;
    size_t expected = 0;
};

loss_figures count_loss(gaze_log& log, double hz) {
    std::lock_guard<std::mutex> hold(log.lock);
    loss_figures f;
    f.received = log.device_stamps.size();
    if (f.received < 2) return f;
    const double span = double(log.device_stamps.back() - log.device_stamps.front());
    f.expected = size_t(std::llround(span * hz / 1e6)) + 1;
    return f;
}

struct row {
    std::string figure;
    std::string value;
    std::string raw;
    std::string ratio;
    std::string goal;
    bool met;
};

std::string fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void layer_up() {
    const int status = kavri_ryn_initialize();
    if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_ALREADY_INITIALIZED) die("initialize");
    // Each start of the layer takes a logger anew.
    kavri_ryn_logging_subscribe([](int64_t, int32_t, int32_t level, const char* message) {
        if (level <= 1) std::fprintf(stderr, "library: %s\n", message);
    });
}

void layer_down() {
    if (kavri_ryn_terminate() != KAVRI_RYN_STATUS_OK) die("terminate");
}

void subscribe(KavriRynEyeTracker* tracker, gaze_log* log) {
    if (kavri_research_subscribe_to_gaze_data(tracker, on_gaze, log) != KAVRI_RYN_STATUS_OK) die("subscribe");
}

// Waits until the log holds a sample, so that recording starts on a flowing stream.
void wait_flowing(std::vector<gaze_log>& logs) {
    const int64_t deadline = monotonic_ns() + 10'000'000'000;
    for (auto& log : logs) {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(log.lock);
                log.recording = true;
                if (!log.device_stamps.empty()) break;
            }
            if (monotonic_ns() > deadline) die("no gaze sample arrived");
            usleep(10 * 1000);
        }
    }
    // A second of settling: the first rows carry the subscription's start-up.
    usleep(1000 * 1000);
    for (auto& log : logs) {
        std::lock_guard<std::mutex> hold(log.lock);
        log.device_stamps.clear();
        log.system_stamps.clear();
        log.callback_ns.clear();
    }
}

// ---- time synchronisation data ---------------------------------------------------

struct sync_log {
    std::mutex lock;
    std::vector<double> round_trips_us;
};

void on_sync(KavriRynTimeSynchronizationData* data, void* user_data) {
    auto* log = static_cast<sync_log*>(user_data);
    std::lock_guard<std::mutex> hold(log->lock);
    log->round_trips_us.push_back(double(data->system_response_time_stamp - data->system_request_time_stamp));
}

// The raw hop in two child processes beside the measured phase; its results come
// back through a pipe when it ends.
struct raw_run {
    pid_t pid = -1;
    int fd = -1;
};

raw_run start_raw(double hz, int seconds) {
    int results[2];
    if (pipe(results) != 0) die("pipe");
    raw_run run;
    run.pid = fork();
    if (run.pid < 0) die("fork");
    if (run.pid == 0) {
        close(results[0]);
        const std::vector<double> hops = raw_hops_us(hz, seconds);
        const size_t n = hops.size();
        if (write(results[1], &n, sizeof n) != ssize_t(sizeof n)) _exit(1);
        const char* bytes = reinterpret_cast<const char*>(hops.data());
        for (size_t done = 0; done < n * sizeof(double);) {
            const ssize_t w = write(results[1], bytes + done, n * sizeof(double) - done);
            if (w <= 0) _exit(1);
            done += size_t(w);
        }
        _exit(0);
    }
    close(results[1]);
    run.fd = results[0];
    return run;
}

std::vector<double> collect_raw(raw_run& run) {
    size_t n = 0;
    std::vector<double> hops;
    if (read(run.fd, &n, sizeof n) == ssize_t(sizeof n)) {
        hops.resize(n);
        char* bytes = reinterpret_cast<char*>(hops.data());
        size_t done = 0;
        while (done < n * sizeof(double)) {
            const ssize_t r = read(run.fd, bytes + done, n * sizeof(double) - done);
            if (r <= 0) break;
            done += size_t(r);
        }
        hops.resize(done / sizeof(double));
    }
    close(run.fd);
    waitpid(run.pid, nullptr, 0);
    return hops;
}

struct phase {
    std::vector<sim_process> sims;
    std::map<std::string, KavriRynEyeTracker*> trackers;
    std::vector<gaze_log> logs;

    phase(const std::string& program, const std::vector<std::pair<std::string, std::vector<std::string>>>& specs)
        : logs(specs.size()) {
        for (const auto& spec : specs) sims.push_back(start_sim(program, spec.first, spec.second));
        layer_up();
        trackers = connect_all(sims);
        for (size_t i = 0; i < sims.size(); ++i) subscribe(trackers[sims[i].url], &logs[i]);
    }
    ~phase() {
        for (const auto& s : sims) kavri_research_unsubscribe_from_gaze_data(trackers[s.url], on_gaze);
        layer_down();
        for (auto& s : sims) stop_sim(s);
    }
};

struct usage_figures {
    double cpu_per_second = 0;
    double switches_per_sample = 0;
};

// Records every log for `seconds`.
usage_figures record(std::vector<gaze_log>& logs, int seconds) {
    wait_flowing(logs);
    const double cpu_before = cpu_seconds(), switches_before = context_switches();
    const int64_t start = monotonic_ns();
    sleep_until_ns(start + int64_t(seconds) * 1'000'000'000);
    const double cpu = cpu_seconds() - cpu_before, switches = context_switches() - switches_before;
    const double elapsed = double(monotonic_ns() - start) / 1e9;
    for (auto& log : logs) set_recording(log, false);
    size_t samples = 0;
    for (auto& log : logs) {
        std::lock_guard<std::mutex> hold(log.lock);
        samples += log.device_stamps.size();
    }
    return {cpu / elapsed, samples > 0 ? switches / double(samples) : 0};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sim_program = argc > 1 ? argv[1] : KAVRI_BENCH_SIM_TRACKER;
    signal(SIGPIPE, SIG_IGN);
    std::vector<row> rows;
    const std::string rate = "1200";
    // The layer comes up with each phase and goes down after it.

    // Latency and CPU: one tracker at 1200 Hz stamping each row at its write,
    // while two processes beside it measure the raw hop at the same rate.
    std::vector<double> raw, latency;
    usage_figures one;
    {
        phase p(sim_program, {{"e2e-latency", {"--gaze-hz", rate, "--stamp-at-write"}}});
        raw_run raw_process = start_raw(kRate, kSeconds + 1);
        one = record(p.logs, kSeconds);
        raw = collect_raw(raw_process);
        std::lock_guard<std::mutex> hold(p.logs[0].lock);
        // Offset 0 and no drift: the device time of the write is the host's monotonic time.
        for (size_t i = 0; i < p.logs[0].device_stamps.size(); ++i)
            latency.push_back(double(p.logs[0].callback_ns[i] - p.logs[0].device_stamps[i] * 1000) / 1e3);
    }
    const double raw50 = percentile(raw, 0.5), raw99 = percentile(raw, 0.99);
    const double lat50 = percentile(latency, 0.5), lat99 = percentile(latency, 0.99),
                 lat999 = percentile(latency, 0.999);
    rows.push_back({"one-way hop, raw unix stream, 64 B, p50 (us)", fmt("%.1f", raw50), fmt("%.1f", raw50), "1.00",
                    "(limit)", true});
    rows.push_back({"one-way hop, raw unix stream, 64 B, p99 (us)", fmt("%.1f", raw99), fmt("%.1f", raw99), "1.00",
                    "(limit)", true});
    rows.push_back({"sim write -> gaze callback, p50 (us)", fmt("%.1f", lat50), fmt("%.1f", raw50),
                    fmt("%.2f", lat50 / raw50), "<= 3x raw p50", lat50 <= 3 * raw50});
    rows.push_back({"sim write -> gaze callback, p99 (us)", fmt("%.1f", lat99), fmt("%.1f", raw99),
                    fmt("%.2f", lat99 / raw99), "< 1000 us", lat99 < 1000});
    rows.push_back({"sim write -> gaze callback, p99.9 (us)", fmt("%.1f", lat999), fmt("%.1f", raw99),
                    fmt("%.2f", lat999 / raw99), "-", true});
    rows.push_back({"CPU, 1 tracker at 1200 Hz (% of a core)", fmt("%.2f", one.cpu_per_second * 100), "-", "-",
                    "< 3 %", one.cpu_per_second * 100 < 3});
    rows.push_back({"context switches per sample, 1 tracker", fmt("%.2f", one.switches_per_sample), "-", "-", "-",
                    true});

    // Loss and CPU with eight trackers at 1200 Hz at once.
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> specs;
        for (int i = 0; i < 8; ++i) specs.push_back({"e2e-loss-" + std::to_string(i), {"--gaze-hz", rate}});
        phase p(sim_program, specs);
        const usage_figures eight = record(p.logs, kSeconds);
        const double cpu = eight.cpu_per_second;
        rows.push_back({"CPU per tracker, 8 at 1200 Hz (% of a core)", fmt("%.2f", cpu * 100 / 8), "-", "-",
                        "< 3 %", cpu * 100 / 8 < 3});
        size_t lost_total = 0, expected_total = 0;
        std::string per;
        for (auto& log : p.logs) {
            const loss_figures f = count_loss(log, kRate);
            const size_t lost = f.expected > f.received ? f.expected - f.received : 0;
            lost_total += lost;
            expected_total += f.expected;
            per += (per.empty() ? "" : " ") + std::to_string(lost);
        }
        rows.push_back({"lost of " + std::to_string(expected_total) + ", 8 x 1200 Hz, 10 s (per tracker: " + per + ")",
                        std::to_string(lost_total), "-", "-", "none", lost_total == 0});
    }
    {
        phase p(sim_program, {{"e2e-fast", {"--gaze-hz", "10000"}}});
        record(p.logs, kSeconds);
        const loss_figures f = count_loss(p.logs[0], 10000);
        const size_t lost = f.expected > f.received ? f.expected - f.received : 0;
        size_t gaps = 0, backwards = 0;
        {
            std::lock_guard<std::mutex> hold(p.logs[0].lock);
            const auto& d = p.logs[0].device_stamps;
            for (size_t i = 1; i < d.size(); ++i) {
                if (d[i] - d[i - 1] > 150) ++gaps;
                if (d[i] <= d[i - 1]) ++backwards;
            }
        }
        rows.push_back({"lost of " + std::to_string(f.expected) + ", 1 x 10 kHz, 10 s (gaps " + std::to_string(gaps) +
                            ", repeats " + std::to_string(backwards) + ")",
                        std::to_string(lost), "-", "-", "none", lost == 0});
    }

    // Time stamps: a device clock 500 ppm fast and a day ahead; the clock model
    // settles through its growing intervals before the samples count.
    {
        const double ppm = 500;
        const int64_t offset_us = 86'400'000'000;
        phase p(sim_program, {{"e2e-clock", {"--gaze-hz", rate, "--stamp-at-write", "--clock-drift-ppm", "500",
                                             "--clock-offset-us", std::to_string(offset_us)}}});
        sync_log syncs;
        KavriRynEyeTracker* tracker = p.trackers.begin()->second;
        if (time_synchronization_data_stream_subscribe(tracker, on_sync, &syncs) != KAVRI_RYN_STATUS_OK)
            die("subscribe to time synchronisation data");
        wait_flowing(p.logs);
        usleep(12 * 1000 * 1000);
        set_recording(p.logs[0], false);
        {
            std::lock_guard<std::mutex> hold(p.logs[0].lock);
            p.logs[0].device_stamps.clear();
            p.logs[0].system_stamps.clear();
            p.logs[0].callback_ns.clear();
        }
        size_t syncs_before;
        {
            std::lock_guard<std::mutex> hold(syncs.lock);
            syncs_before = syncs.round_trips_us.size();
        }
        record(p.logs, kSeconds);
        time_synchronization_data_stream_unsubscribe(tracker, on_sync);
        const int64_t epoch = p.sims[0].epoch_us;
        std::vector<double> errors;
        {
            std::lock_guard<std::mutex> hold(p.logs[0].lock);
            for (size_t i = 0; i < p.logs[0].device_stamps.size(); ++i) {
                // Inverse of the device clock: device = epoch + offset + (host - epoch) * (1 + drift).
                const double host =
                    double(epoch) + double(p.logs[0].device_stamps[i] - epoch - offset_us) / (1.0 + ppm * 1e-6);
                errors.push_back(std::fabs(double(p.logs[0].system_stamps[i]) - host));
            }
        }
        std::vector<double> trips;
        {
            std::lock_guard<std::mutex> hold(syncs.lock);
            trips = syncs.round_trips_us;
        }
        const double trip = percentile(trips, 0.5);
        const double err99 = percentile(errors, 0.99);
        rows.push_back({"|system stamp - true write time| p50 (us)", fmt("%.1f", percentile(errors, 0.5)),
                        fmt("%.1f", trip), "-", "-", true});
        rows.push_back({"|system stamp - true write time| p99 (us)", fmt("%.1f", err99), fmt("%.1f", trip),
                        fmt("%.2f", err99 / (trip / 2 + 20)), "<= rtt/2 + 20 us", err99 <= trip / 2 + 20});
        rows.push_back({"clock exchanges kept (all, in the window)",
                        std::to_string(trips.size()) + ", " + std::to_string(trips.size() - syncs_before), "-", "-",
                        "-", true});
    }

    std::printf("\n%-58s %12s %10s %7s %18s %5s\n", "figure", "measured", "raw/rtt", "ratio", "goal", "met");
    for (const row& r : rows)
        std::printf("%-58s %12s %10s %7s %18s %5s\n", r.figure.c_str(), r.value.c_str(), r.raw.c_str(),
                    r.ratio.c_str(), r.goal.c_str(), r.goal == "-" || r.goal == "(limit)" ? "" : r.met ? "yes" : "no");
    std::printf("(raw/rtt: the raw hop of the same run, or the clock exchange's median round trip; ratio: measured over it, "
                "or over the goal for time stamps)\n");
    return 0;
}
