// Reconnect soak: gaze data streams through the research API while the process
// serving the tracker is killed and started again, cycle after cycle. Each time
// the application hears that the connection was lost (a stream error and a
// notification) and then restored, samples resume within
// 2.5 s of the restart without any call of its own, and at the end the process
// holds the file descriptors and threads it held before the first cycle.
// KAVRI_SOAK_CYCLES sets the number of cycles (20 by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavri/kavri_research.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

size_t entries(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

size_t open_fds() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

// The process's threads by name and its descriptors by target, for a failure's message.
std::string inventory() {
    std::string out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out += " [" + name + "]";
    }
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += " " + std::filesystem::read_symlink(fd.path(), ec).string();
    }
    return out;
}

int cycles() {
    const char* text = std::getenv("KAVRI_SOAK_CYCLES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 20;
}

// The process that serves the tracker: started with its output quiet, killed
// without warning.
struct server_process {
    std::vector<std::string> argv;
    pid_t pid = -1;

    void start() {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    void kill_now() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~server_process() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

int64_t system_now_us() {
    int64_t now = 0;
    kavri_research_get_system_time_stamp(&now);
    return now;
}

struct stream_watch {
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> lost{0};  // connection-lost stream errors
    std::atomic<uint64_t> lost_notified{0};
    std::atomic<uint64_t> restored_notified{0};
    // The arrival of the first sample stamped after this system time: one the
    // restarted process wrote, as the old one's all came before its kill.
    std::atomic<int64_t> newer_than_us{INT64_MAX};
    std::atomic<int64_t> first_newer_arrival_ns{0};
};

stream_watch* watch = nullptr;

void on_gaze(KavriResearchGazeSample* sample, void*) {
    watch->samples.fetch_add(1);
    if (sample->system_time_stamp > watch->newer_than_us.load() && watch->first_newer_arrival_ns.load() == 0)
        watch->first_newer_arrival_ns.store(clock_type::now().time_since_epoch().count());
}

void on_stream_error(KavriResearchStreamErrorReport* report, void*) {
    if (report->error == 0) watch->lost.fetch_add(1);
}

void on_notification(KavriRynNotification* notification, void*) {
    if (notification->notification_type == KAVRI_RYN_NOTIFICATION_CONNECTION_LOST) watch->lost_notified.fetch_add(1);
    if (notification->notification_type == KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED)
        watch->restored_notified.fetch_add(1);
}

struct variant {
    const char* name;
    std::vector<std::string> argv;
    const char* url;
    bool notified;  // lost and restored notifications awaited too
};

void PrintTo(const variant& v, std::ostream* os) { *os << v.name; }

class ReconnectSoak : public ::testing::TestWithParam<variant> {
protected:
    void SetUp() override {
        // The file browser reads eyetrackers.txt from the working directory.
        folder = std::filesystem::temp_directory_path() / ("kavri-soak-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder, previous;
};

TEST_P(ReconnectSoak, SamplesResumeAfterEveryRestartAndNothingIsLeftOver) {
    const variant& v = GetParam();
    stream_watch w;
    watch = &w;
    server_process server{v.argv};
    server.start();

    const int up = kavri_ryn_initialize();
    ASSERT_TRUE(up == KAVRI_RYN_STATUS_OK || up == KAVRI_RYN_STATUS_ALREADY_INITIALIZED) << up;
    KavriRynEyeTracker* tracker = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            KavriResearchEyeTrackerList* list = nullptr;
            if (kavri_research_find_all_eyetrackers(&list) != KAVRI_RYN_STATUS_OK) return false;
            for (size_t i = 0; i < list->count && tracker == nullptr; ++i) {
                char* address = nullptr;
                if (kavri_research_get_address(list->eyetrackers[i], &address) != KAVRI_RYN_STATUS_OK) continue;
                if (std::string(address) == v.url) tracker = list->eyetrackers[i];
                kavri_research_free_string(address);
            }
            kavri_research_free_eyetrackers(list);
            return tracker != nullptr;
        },
        20s))
        << "never found " << v.url;
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(tracker, on_gaze, nullptr), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker, on_stream_error, nullptr), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_research_subscribe_to_notifications(tracker, on_notification, nullptr), KAVRI_RYN_STATUS_OK);
    ASSERT_TRUE(eventually([&] { return w.samples.load() > 0; }, 10s)) << "no first sample";

    const size_t fds_before = open_fds(), threads_before = threads();
    const std::string inventory_before = inventory();
    std::chrono::nanoseconds slowest{0};
    const int n = cycles();
    for (int cycle = 0; cycle < n; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const uint64_t lost_before = w.lost.load(), lost_notified_before = w.lost_notified.load(),
                       restored_before = w.restored_notified.load();
        server.kill_now();
        ASSERT_TRUE(eventually([&] { return w.lost.load() > lost_before; }, 10s)) << "no stream error told the loss";
        if (v.notified) {
            ASSERT_TRUE(eventually([&] { return w.lost_notified.load() > lost_notified_before; }, 10s))
                << "no notification told the loss";
        }
        w.first_newer_arrival_ns.store(0);
        w.newer_than_us.store(system_now_us());
        const auto restart = clock_type::now();
        server.start();
        ASSERT_TRUE(eventually([&] { return w.first_newer_arrival_ns.load() != 0; }, 10s))
            << "samples never resumed";
        const auto resumed = clock_type::time_point(clock_type::duration(w.first_newer_arrival_ns.load()));
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(resumed - restart));
        EXPECT_LE(resumed - restart, 2500ms);
        if (v.notified) {
            EXPECT_TRUE(eventually([&] { return w.restored_notified.load() > restored_before; }, 10s))
                << "no notification told the restored connection";
        }
    }
    std::printf("%s: %d cycles, slowest resumption %.0f ms\n", v.name, n, double(slowest.count()) / 1e6);
    // Left over is more than before: a short-lived thread of the start (a sanitizer
    // build is slow) may still have been counted then, and twenty cycles make any
    // leak per cycle show many times over.
    EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before && threads() <= threads_before; }, 10s))
        << "fds " << fds_before << " -> " << open_fds() << ", threads " << threads_before << " -> " << threads()
        << "\nbefore:" << inventory_before << "\nafter: " << inventory();

    EXPECT_EQ(kavri_research_unsubscribe_from_notifications(tracker, on_notification), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(tracker, on_stream_error), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_research_unsubscribe_from_gaze_data(tracker, on_gaze), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    watch = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ReconnectSoak,
    ::testing::Values(
        variant{"simulated tracker",
                {KAVRI_SOAK_SIM_TRACKER, "--listen", "kavri-ktp://soak", "--gaze-hz", "120"},
                "kavri-ktp://soak", true},
        variant{"platform runtime",
                {KAVRI_SOAK_RUNTIME, "--name", "soak-runtime", "--sim-tracker", "--gaze-hz", "120"},
                "kavri-prp://soak-runtime", true}),
    [](const ::testing::TestParamInfo<variant>& info) {
        return info.index == 0 ? std::string("SimulatedTracker") : std::string("PlatformRuntime");
    });

}  // namespace
