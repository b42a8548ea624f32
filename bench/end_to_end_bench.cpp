// End to end through the research API against simulated trackers running as
// processes of their own, beside this machine's raw limit measured in the same
// run: a 64-byte one-way hop over a unix stream socket between two processes.
// Prints one table with a goal column. Run it in a network namespace of its own
// (scripts/netns-run): the trackers listen on fixed local socket names.
//
//   bench_end_to_end [--trackers N] [--sim-tracker PATH] [--runtime-standin PATH]
//
// Every simulated tracker sends its full 44-column gaze rows. Rows are counted
// by sequence from the subscription's first row on (each tracker tells, when it
// ends, the time stamp of its first row): rows lost in the first second are the
// start-up row, the rest the steady row; gaps and repeats are counted in every
// phase.
//
//   latency      tracker's send -> research gaze callback, 1200 Hz, 10 s, after
//                the first second: each row's device time stamp (its due time)
//                plus how late its send began, which the tracker tells at its end
//   cpu          this process's CPU time per tracker at 1200 Hz (with the
//                platform runtime's own for that road)
//   loss         N trackers at 1200 Hz for 10 s; one tracker at 10 kHz
//   runtime      the platform-runtime road: the stand-in runtime relaying a
//                simulated tracker process, at 1200 Hz and at 10 kHz
//   time stamps  500 ppm fast device clock, large offset: |system time stamp -
//                host time its device stamp stands for| once the synchronisation cadence settled,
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
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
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

// ---- child programs -------------------------------------------------------------

// A program of its own whose standard output is read for the lines it tells.
struct child {
    pid_t pid = -1;
    int out = -1;
    std::string text;  // everything it printed so far

    // Reads until a line holds the text; false when it ended or 20 s went by.
    bool wait_for(const std::string& wanted) {
        const int64_t deadline = monotonic_ns() + 20'000'000'000;
        while (text.find(wanted) == std::string::npos) {
            pollfd p = {out, POLLIN, 0};
            const int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
            if (left_ms <= 0 || poll(&p, 1, int(left_ms)) <= 0) return false;
            char buffer[512];
            const ssize_t r = read(out, buffer, sizeof buffer);
            if (r <= 0) return false;
            text.append(buffer, size_t(r));
        }
        return true;
    }
    // The number that follows the first occurrence of the text, or `otherwise`.
    int64_t number_after(const std::string& label, int64_t otherwise) const {
        const size_t at = text.find(label);
        return at == std::string::npos ? otherwise : std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
    }
    // SIGTERM, then what it prints until it ends.
    void finish() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        char buffer[512];
        ssize_t r;
        while ((r = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(r));
        waitpid(pid, nullptr, 0);
        close(out);
        pid = -1;
    }
    // CPU seconds it used so far, from /proc.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close_paren = all.rfind(')');
        if (close_paren == std::string::npos) return 0;
        std::istringstream fields(all.substr(close_paren + 2));
        std::string field;
        double ticks = 0;
        // Fields 3 on: state first; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
        return ticks / double(sysconf(_SC_CLK_TCK));
    }
};

child spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    child c;
    const int rc = posix_spawn(&c.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) die("cannot start " + args[0]);
    c.out = out[0];
    return c;
}

// ---- simulated trackers and the stand-in runtime --------------------------------

struct options_t {
    std::string sim_program = KAVRI_BENCH_SIM_TRACKER;
    std::string standin_program = KAVRI_BENCH_RUNTIME_STANDIN;
    int trackers = 8;
    std::string phase;  // only this one, when given
};

struct tracker_setup {
    std::string name;
    std::vector<std::string> sim_args;
    // Relayed by a stand-in runtime: the tracker listens where discovery does
    // not look, and the application reaches it as kavri-prp://NAME.
    std::string relay_address;
    bool lateness = false;  // the tracker tells when each row's send began
};

struct sim_process {
    child process;
    int64_t epoch_us = 0;
    std::string url;  // what the application connects to
    child standin;    // the runtime relaying it, when the road has one
    // Told by the tracker when it ended.
    int64_t first_row_us = 0;
    bool told = false;
    std::string lateness_path;
    int64_t rows_sent = 0;
    std::vector<int64_t> lateness_ns;  // of the last rows sent, oldest first

    // How late row k's send began, or -1 when not told.
    int64_t lateness_of(int64_t k) const {
        const int64_t at = k - (rows_sent - int64_t(lateness_ns.size()));
        return at >= 0 && at < int64_t(lateness_ns.size()) ? lateness_ns[size_t(at)] : -1;
    }
};

sim_process start_sim(const options_t& options, const tracker_setup& setup) {
    sim_process sim;
    const std::string listen = setup.relay_address.empty() ? "kavri-ktp://" + setup.name : "qet-tcp://" + setup.relay_address;
    std::vector<std::string> args = {options.sim_program, "--listen", listen, "--serial", "KS1-SIM-" + setup.name,
                                     "--full-gaze-rows"};
    args.insert(args.end(), setup.sim_args.begin(), setup.sim_args.end());
    if (setup.lateness) {
        sim.lateness_path = "/tmp/kavri-e2e-" + std::to_string(getpid()) + "-" + setup.name + ".lateness";
        args.push_back("--lateness-file");
        args.push_back(sim.lateness_path);
    }
    sim.process = spawn(args);
    if (!sim.process.wait_for("clock epoch ")) die("the simulated tracker did not start");
    sim.process.wait_for(" us\n");
    sim.epoch_us = sim.process.number_after("clock epoch ", 0);
    sim.url = listen;
    if (!setup.relay_address.empty()) {
        sim.standin = spawn({options.standin_program, "--tracker", listen, "--name", setup.name});
        sim.url = "kavri-prp://" + setup.name;
        if (!sim.standin.wait_for("serving " + sim.url)) die("the stand-in runtime did not serve " + sim.url);
    }
    return sim;
}

void stop_sim(sim_process& sim) {
    sim.standin.finish();
    if (sim.process.pid <= 0) return;
    sim.process.finish();
    sim.first_row_us = sim.process.number_after("first at device time ", 0);
    sim.told = sim.process.text.find("first at device time ") != std::string::npos && sim.first_row_us != 0;
    if (sim.lateness_path.empty()) return;
    std::ifstream in(sim.lateness_path);
    in >> sim.rows_sent;
    for (int64_t late; in >> late;) sim.lateness_ns.push_back(late);
    unlink(sim.lateness_path.c_str());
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

// Every sample from the subscription on.
struct gaze_log {
    std::mutex lock;
    bool recording = true;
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

// Row k of a tracker carries its due time, k periods of the device clock
// after the first row's.
int64_t sequence_of(int64_t stamp_us, const sim_process& sim, double period_us) {
    return std::llround(double(stamp_us - sim.first_row_us) / period_us);
}

// Rows by sequence, numbered from the tracker's first row.
struct sequence_figures {
    bool known = false;       // the tracker told its first row
    size_t received = 0;
    int64_t rows = 0;         // from the first row to the last one received
    size_t startup_lost = 0;  // of the first second's rows
    size_t lost = 0;          // of the rows after it
    size_t gaps = 0;          // runs of missing rows, both parts
    size_t repeats = 0;       // rows received again or out of order
};

sequence_figures check_sequence(gaze_log& log, const sim_process& sim, double hz, double drift_ppm = 0) {
    sequence_figures f;
    std::lock_guard<std::mutex> hold(log.lock);
    f.received = log.device_stamps.size();
    f.known = sim.told;
    if (!f.known) return f;
    const double period_us = 1e6 / hz * (1.0 + drift_ppm * 1e-6);
    const int64_t startup_rows = std::llround(hz);
    int64_t last = -1;
    for (const int64_t stamp : log.device_stamps) {
        const int64_t k = sequence_of(stamp, sim, period_us);
        if (k <= last) {
            ++f.repeats;
            continue;
        }
        if (k > last + 1) {
            ++f.gaps;
            const int64_t from = last + 1;
            const int64_t in_startup = std::max<int64_t>(0, std::min(k, startup_rows) - from);
            f.startup_lost += size_t(in_startup);
            f.lost += size_t(k - from - in_startup);
        }
        last = k;
    }
    f.rows = last + 1;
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

// Waits until every log holds a sample.
void wait_flowing(std::vector<gaze_log>& logs) {
    const int64_t deadline = monotonic_ns() + 10'000'000'000;
    for (auto& log : logs) {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(log.lock);
                if (!log.device_stamps.empty()) break;
            }
            if (monotonic_ns() > deadline) die("no gaze sample arrived");
            usleep(10 * 1000);
        }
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

// Trackers (and their runtimes) up, the layer up, every gaze stream subscribed
// and recorded from then on; end() takes it all down again and collects what
// the trackers told.
struct phase {
    std::vector<sim_process> sims;
    std::map<std::string, KavriRynEyeTracker*> trackers;
    std::vector<gaze_log> logs;
    bool ended = false;

    phase(const options_t& options, const std::vector<tracker_setup>& setups) : logs(setups.size()) {
        for (const auto& setup : setups) sims.push_back(start_sim(options, setup));
        layer_up();
        trackers = connect_all(sims);
        for (size_t i = 0; i < sims.size(); ++i) subscribe(trackers[sims[i].url], &logs[i]);
    }
    void end() {
        if (ended) return;
        ended = true;
        for (auto& log : logs) set_recording(log, false);
        for (const auto& s : sims) kavri_research_unsubscribe_from_gaze_data(trackers[s.url], on_gaze);
        layer_down();
        for (auto& s : sims) stop_sim(s);
    }
    ~phase() { end(); }
};

struct usage_figures {
    double cpu_per_second = 0;          // this process
    double runtimes_cpu_per_second = 0; // the stand-in runtimes, when the road has them
    double switches_per_sample = 0;
    size_t window_begin = 0;            // the first sample of the window in every log
};

// Once every stream flows and a second has gone by, measures for `seconds`.
usage_figures measure(phase& p, int seconds) {
    wait_flowing(p.logs);
    usleep(1000 * 1000);
    usage_figures u;
    {
        std::lock_guard<std::mutex> hold(p.logs[0].lock);
        u.window_begin = p.logs[0].device_stamps.size();
    }
    auto runtimes_cpu = [&] {
        double sum = 0;
        for (const auto& s : p.sims)
            if (s.standin.pid > 0) sum += s.standin.cpu_seconds();
        return sum;
    };
    const double cpu_before = cpu_seconds(), switches_before = context_switches(), runtimes_before = runtimes_cpu();
    size_t samples_before = 0;
    for (auto& log : p.logs) {
        std::lock_guard<std::mutex> hold(log.lock);
        samples_before += log.device_stamps.size();
    }
    const int64_t start = monotonic_ns();
    sleep_until_ns(start + int64_t(seconds) * 1'000'000'000);
    const double cpu = cpu_seconds() - cpu_before, switches = context_switches() - switches_before;
    const double runtimes = runtimes_cpu() - runtimes_before;
    const double elapsed = double(monotonic_ns() - start) / 1e9;
    size_t samples = 0;
    for (auto& log : p.logs) {
        std::lock_guard<std::mutex> hold(log.lock);
        samples += log.device_stamps.size();
    }
    samples -= samples_before;
    u.cpu_per_second = cpu / elapsed;
    u.runtimes_cpu_per_second = runtimes / elapsed;
    u.switches_per_sample = samples > 0 ? switches / double(samples) : 0;
    return u;
}

// Latencies from the start of each row's send (offset 0, no drift: the device
// time is the host's monotonic time), in us; the window's and the first
// second's. False when the tracker did not tell when a received row was sent.
bool latencies(gaze_log& log, const sim_process& sim, double hz, size_t window_begin, std::vector<double>* window,
               std::vector<double>* startup) {
    std::lock_guard<std::mutex> hold(log.lock);
    bool all = sim.told;
    for (size_t i = 0; i < log.device_stamps.size() && all; ++i) {
        const int64_t late = sim.lateness_of(sequence_of(log.device_stamps[i], sim, 1e6 / hz));
        all = late >= 0;
        const double us = double(log.callback_ns[i] - log.device_stamps[i] * 1000 - late) / 1e3;
        (i < window_begin ? startup : window)->push_back(us);
    }
    return all;
}

struct table {
    std::vector<row> rows;

    void limit(const std::string& figure, double value) {
        rows.push_back({figure, fmt("%.1f", value), fmt("%.1f", value), "1.00", "(limit)", true});
    }
    // Goal: at most `times` the raw figure.
    void against_raw(const std::string& figure, double value, double raw, double times) {
        rows.push_back({figure, fmt("%.1f", value), fmt("%.1f", raw), fmt("%.2f", value / raw),
                        "<= " + fmt("%.0f", times) + "x raw", value <= times * raw});
    }
    void info(const std::string& figure, const std::string& value, const std::string& raw = "-") {
        rows.push_back({figure, value, raw, "-", "-", true});
    }
    void cpu(const std::string& figure, double percent_per_tracker) {
        rows.push_back({figure, fmt("%.2f", percent_per_tracker), "-", "-", "<= 3 % per tracker",
                        percent_per_tracker <= 3});
    }
    // Loss rows of one or more streams: start-up, then steady with gaps and repeats.
    void loss(const std::string& what, const std::vector<sequence_figures>& all) {
        size_t startup = 0, lost = 0, gaps = 0, repeats = 0;
        int64_t rows_total = 0;
        bool known = true;
        std::string per;
        for (const sequence_figures& f : all) {
            known = known && f.known;
            startup += f.startup_lost;
            lost += f.lost;
            gaps += f.gaps;
            repeats += f.repeats;
            rows_total += f.rows;
            if (all.size() > 1) per += (per.empty() ? "" : " ") + std::to_string(f.startup_lost + f.lost);
        }
        if (!known) {
            rows.push_back({"lost, " + what + ": the tracker did not tell its first row", "?", "-", "-", "none", false});
            return;
        }
        rows.push_back({"lost in the first second, " + what, std::to_string(startup), "-", "-", "none", startup == 0});
        rows.push_back({"lost after it, " + what + " (of " + std::to_string(rows_total) + "; gaps " +
                            std::to_string(gaps) + ", repeats " + std::to_string(repeats) +
                            (per.empty() ? "" : "; per tracker " + per) + ")",
                        std::to_string(lost), "-", "-", "none", lost == 0 && repeats == 0});
    }
};

// One tracker at 1200 Hz that tells when each row's send began, beside the raw
// hop: latency, CPU and loss of one road.
void latency_phase(const options_t& options, table& t, const std::string& road, const tracker_setup& setup) {
    std::vector<double> raw, window, startup;
    usage_figures u;
    sequence_figures seq;
    {
        phase p(options, {setup});
        raw_run raw_process = start_raw(kRate, kSeconds + 2);
        u = measure(p, kSeconds);
        raw = collect_raw(raw_process);
        p.end();
        if (!latencies(p.logs[0], p.sims[0], kRate, u.window_begin, &window, &startup))
            die("the tracker did not tell when each row was sent");
        seq = check_sequence(p.logs[0], p.sims[0], kRate);
    }
    const double raw50 = percentile(raw, 0.5), raw99 = percentile(raw, 0.99);
    t.limit(road + ": one-way hop beside it, raw unix stream, 64 B, p50 (us)", raw50);
    t.limit(road + ": one-way hop beside it, raw unix stream, 64 B, p99 (us)", raw99);
    t.against_raw(road + ": send -> gaze callback, p50 (us)", percentile(window, 0.5), raw50, 2);
    t.against_raw(road + ": send -> gaze callback, p99 (us)", percentile(window, 0.99), raw99, 2);
    t.info(road + ": send -> gaze callback, p99.9 (us)", fmt("%.1f", percentile(window, 0.999)));
    t.info(road + ": first second, max (us)", fmt("%.1f", percentile(startup, 1.0)));
    const double cpu = (u.cpu_per_second + u.runtimes_cpu_per_second) * 100;
    t.cpu(road + ": CPU, 1 tracker at 1200 Hz (% of a core)" +
              (u.runtimes_cpu_per_second > 0 ? " (runtime " + fmt("%.2f", u.runtimes_cpu_per_second * 100) + ")" : ""),
          cpu);
    t.info(road + ": context switches per sample", fmt("%.2f", u.switches_per_sample));
    t.loss(road + ", 1 x 1200 Hz", {seq});
}

// Loss of trackers at `hz` for 10 s, each on its own.
void loss_phase(const options_t& options, table& t, const std::string& what, const std::vector<tracker_setup>& setups,
                double hz, bool cpu_row) {
    phase p(options, setups);
    const usage_figures u = measure(p, kSeconds);
    p.end();
    std::vector<sequence_figures> all;
    for (size_t i = 0; i < setups.size(); ++i) all.push_back(check_sequence(p.logs[i], p.sims[i], hz));
    if (cpu_row)
        t.cpu("CPU per tracker, " + what + " (% of a core)",
              (u.cpu_per_second + u.runtimes_cpu_per_second) * 100 / double(setups.size()));
    t.loss(what, all);
}

int parse_options(int argc, char** argv, options_t* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--trackers" && has_value) options->trackers = std::atoi(argv[++i]);
        else if (arg == "--sim-tracker" && has_value) options->sim_program = argv[++i];
        else if (arg == "--runtime-standin" && has_value) options->standin_program = argv[++i];
        else if (arg == "--phase" && has_value) options->phase = argv[++i];
        else if (i == 1 && arg.rfind("--", 0) != 0) options->sim_program = arg;  // the older form
        else return 1;
    }
    return options->trackers >= 1 && options->trackers <= 32 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    options_t options;
    if (parse_options(argc, argv, &options) != 0) {
        std::fprintf(stderr, "usage: bench_end_to_end [--trackers N (1-32, default 8)] [--sim-tracker PATH] "
                             "[--runtime-standin PATH] [--phase direct|trackers|fast|runtime|runtime-fast|clock]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    table t;
    const std::string rate = "1200";
    // The layer comes up with each phase and goes down after it.

    const auto runs = [&options](const char* name) { return options.phase.empty() || options.phase == name; };
    if (runs("direct")) latency_phase(options, t, "direct", {"e2e-latency", {"--gaze-hz", rate}, "", true});

    if (runs("trackers")) {
        std::vector<tracker_setup> setups;
        for (int i = 0; i < options.trackers; ++i) setups.push_back({"e2e-loss-" + std::to_string(i), {"--gaze-hz", rate}, ""});
        loss_phase(options, t, std::to_string(options.trackers) + " x 1200 Hz", setups, kRate, true);
    }
    if (runs("fast")) loss_phase(options, t, "1 x 10 kHz", {{"e2e-fast", {"--gaze-hz", "10000"}, ""}}, 10000, false);

    // The platform-runtime road: each tracker behind a stand-in runtime.
    if (runs("runtime")) latency_phase(options, t, "runtime", {"e2e-runtime", {"--gaze-hz", rate}, "127.0.0.9", true});
    if (runs("runtime-fast"))
        loss_phase(options, t, "runtime, 1 x 10 kHz", {{"e2e-runtime-fast", {"--gaze-hz", "10000"}, "127.0.0.10"}}, 10000,
                   false);

    // Time stamps: a device clock 500 ppm fast and a day ahead; the clock model
    // settles through its growing intervals before the samples count.
    if (runs("clock")) {
        const double ppm = 500;
        const int64_t offset_us = 86'400'000'000;
        phase p(options, {{"e2e-clock",
                           {"--gaze-hz", rate, "--clock-drift-ppm", "500", "--clock-offset-us",
                            std::to_string(offset_us)},
                           ""}});
        sync_log syncs;
        KavriRynEyeTracker* tracker = p.trackers.begin()->second;
        if (time_synchronization_data_stream_subscribe(tracker, on_sync, &syncs) != KAVRI_RYN_STATUS_OK)
            die("subscribe to time synchronisation data");
        wait_flowing(p.logs);
        usleep(12 * 1000 * 1000);
        size_t syncs_before, begin;
        {
            std::lock_guard<std::mutex> hold(syncs.lock);
            syncs_before = syncs.round_trips_us.size();
        }
        {
            std::lock_guard<std::mutex> hold(p.logs[0].lock);
            begin = p.logs[0].device_stamps.size();
        }
        usleep(kSeconds * 1000 * 1000);
        time_synchronization_data_stream_unsubscribe(tracker, on_sync);
        p.end();
        const int64_t epoch = p.sims[0].epoch_us;
        std::vector<double> errors;
        {
            std::lock_guard<std::mutex> hold(p.logs[0].lock);
            for (size_t i = begin; i < p.logs[0].device_stamps.size(); ++i) {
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
        t.info("|system stamp - true time| p50 (us)", fmt("%.1f", percentile(errors, 0.5)), fmt("%.1f", trip));
        t.rows.push_back({"|system stamp - true time| p99 (us)", fmt("%.1f", err99), fmt("%.1f", trip),
                          fmt("%.2f", err99 / (trip / 2 + 20)), "<= rtt/2 + 20 us", err99 <= trip / 2 + 20});
        t.info("clock exchanges kept (all, in the window)",
               std::to_string(trips.size()) + ", " + std::to_string(trips.size() - syncs_before));
        t.loss("drifting clock, 1 x 1200 Hz, 22 s", {check_sequence(p.logs[0], p.sims[0], kRate, ppm)});
    }

    std::printf("\n%-86s %10s %9s %6s %19s %4s\n", "figure", "measured", "raw/rtt", "ratio", "goal", "met");
    for (const row& r : t.rows)
        std::printf("%-86s %10s %9s %6s %19s %4s\n", r.figure.c_str(), r.value.c_str(), r.raw.c_str(), r.ratio.c_str(),
                    r.goal.c_str(), r.goal == "-" || r.goal == "(limit)" ? "" : r.met ? "yes" : "no");
    std::printf("(goals are the long-term ones: p50 and p99 at most twice the raw hop's of the same phase, CPU at most "
                "3 %% of a core per tracker, no loss;\n raw/rtt: the raw hop beside the phase, or the clock exchange's "
                "median round trip; ratio: measured over it, or over the goal for time stamps;\n loss by sequence from "
                "each tracker's first row; \"runtime\": the stand-in platform runtime relaying a simulated tracker)\n");
    return 0;
}
