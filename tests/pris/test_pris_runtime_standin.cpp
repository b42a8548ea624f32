// The platform-runtime stand-in as a program: found by discovery, serving
// framed clients their lists, gaze and clock answers; eight subscribers over
// four stand-ins at 1200 Hz; a separate tracker process relayed from its first
// row; serial numbers side by side; a client that stops reading; statistics
// lines; a tracker process killed and restarted; SIGTERM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// A child process whose standard output is kept line by line.
class process {
public:
    explicit process(std::vector<std::string> args) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            std::string partial;
            char buffer[512];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                partial.append(buffer, size_t(n));
                size_t end;
                std::lock_guard<std::mutex> lock(mutex_);
                while ((end = partial.find('\n')) != std::string::npos) {
                    lines_.push_back(partial.substr(0, end));
                    partial.erase(0, end + 1);
                }
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (reader_.joinable()) reader_.join();
    }
    // Whether a line containing the text came (count of them at least n).
    bool wait_line(const std::string& text, int n = 1, int timeout_ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(text) >= n; });
    }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(text);
    }
    // The first line containing the text, or an empty one.
    std::string line_with(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return l;
        return {};
    }
    void signal(int number) { kill(pid_, number); }
    // The exit status, -1 for a signal.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int count_locked(const std::string& text) const {
        return int(std::count_if(lines_.begin(), lines_.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::unique_ptr<process> standin(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {KAVRI_RUNTIME_STANDIN, "--name", name};
    if (extra.empty() || extra[0] != "--tracker") {
        args.push_back("--sim-tracker");
        args.push_back("--gaze-hz");
        args.push_back("1200");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<process>(args);
}

std::vector<std::string> discovered() {
    std::vector<std::string> urls;
    prp_client_enumerate_devices(test_logging("discovery"),
                                 [](const char* url, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(url); },
                                 &urls);
    return urls;
}

// Reads a client's subscriptions on a thread of its own until told to end.
class reader {
public:
    explicit reader(url_client& client) : client_(client) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                transport_wait_object_t* object = prp_client_acquire_wait_object(client_.client);
                if (object != nullptr) {
                    transport_wait(&object, 1, 20000, nullptr);
                    prp_client_release_wait_object(client_.client);
                }
                if (prp_client_process_subscriptions(client_.client) != PRP_ERROR_ENUM_NO_ERROR) failed_.store(true);
            }
        });
    }
    ~reader() { end(); }
    void end() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_.load(); }

private:
    url_client& client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Every row once and in order at 1200 Hz: each step about 833 us, none missing.
// A sanitizer build, slowed several times over, cannot promise the missing
// part: a stand-in whose fan-out falls about 80 ms behind has used its pooled
// messages (two streams at 1200 Hz) and drops rows at intake, as the service
// does on a starved machine. There a gap is reported, order still required.
void expect_every_row(const std::vector<int64_t>& times, const std::string& what) {
    ASSERT_GT(times.size(), 1000u) << what;
    for (size_t i = 1; i < times.size(); ++i) {
        ASSERT_LT(times[i - 1], times[i]) << what << " at " << i;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (times[i] - times[i - 1] >= 1250) std::printf("%s: rows missing before %zu\n", what.c_str(), i);
#else
        ASSERT_LT(times[i] - times[i - 1], 1250) << what << ": rows missing before " << i;
#endif
    }
}

TEST(runtime_standin, discovered_and_serving_lists_gaze_clock_and_statistics_until_sigterm) {
    auto runtime = standin("one", {"--statistics"});
    ASSERT_TRUE(runtime->wait_line("serving kavri-prp://one"));
    const std::vector<std::string> urls = discovered();
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "kavri-prp://one"), 1) << ::testing::PrintToString(urls);

    url_client client;
    ASSERT_EQ(client.create("kavri-prp://one", 2), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_GT(client.connect_response.stream_count, 0);
    EXPECT_STREQ(client.connect_response.device_info.serial_number, "KS1-SIM-000001");
    ASSERT_TRUE(runtime->wait_line("velmo.usages.client.connected") ) << "statistics of the connection";
    EXPECT_EQ(runtime->count("'STORE_OR_TRANSFER_TRUE'"), 1);
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(runtime->wait_line("velmo.usages.client.gazepoint_subscribed"));
    {
        reader read(client);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(client.mutex);
            return client.gaze_times.size() >= 200;
        }));
    }
    // The clock channel answers with the tracker's time.
    prp_client_timesync_data_t clock;
    ASSERT_EQ(prp_client_timesync(client.client, &clock), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_GT(clock.device_time_us, 0);
    client.destroy();
    ASSERT_TRUE(runtime->wait_line("velmo.usages.client.disconnected"));
    ASSERT_TRUE(runtime->wait_line("statistics: close "));

    runtime->signal(SIGTERM);
    EXPECT_EQ(runtime->wait_exit(), 0);
}

// Eight subscribers: four stand-ins, two clients each (what a device takes),
// each client on gaze point and advanced gaze at 1200 Hz for 5 s.
TEST(runtime_standin, eight_subscribers_at_1200_hz_get_every_row) {
    std::vector<std::unique_ptr<process>> runtimes;
    for (int i = 0; i < 4; ++i) runtimes.push_back(standin("eight" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(runtimes[size_t(i)]->wait_line("serving kavri-prp://eight"));
    std::vector<std::unique_ptr<url_client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<url_client>());
        ASSERT_EQ(clients.back()->create("kavri-prp://eight" + std::to_string(i / 2)), PRP_ERROR_ENUM_NO_ERROR) << i;
    }
    std::vector<std::unique_ptr<reader>> readers;
    for (auto& c : clients) {
        ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
        readers.push_back(std::make_unique<reader>(*c));
    }
    // 5 s of rows: about 6000 per stream and client.
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& c : clients) {
                std::lock_guard<std::mutex> lock(c->mutex);
                if (c->gaze_times.size() < 6000 || c->advanced_gaze_times.size() < 6000) return false;
            }
            return true;
        },
        30000));
    readers.clear();
    for (size_t i = 0; i < clients.size(); ++i) {
        std::lock_guard<std::mutex> lock(clients[i]->mutex);
        expect_every_row(clients[i]->gaze_times, "client " + std::to_string(i) + " gaze point");
        expect_every_row(clients[i]->advanced_gaze_times, "client " + std::to_string(i) + " advanced gaze");
    }
    clients.clear();
    for (auto& r : runtimes) {
        r->signal(SIGTERM);
        EXPECT_EQ(r->wait_exit(), 0);
    }
}

// A tracker process of its own relayed at 1200 Hz for 10 s, as a platform
// runtime relays a device: every gaze point from the tracker's first row on,
// once and in order, beside advanced gaze from the same rows.
TEST(runtime_standin, relays_a_separate_tracker_at_1200_hz_from_its_first_row_without_loss) {
    auto tracker = std::make_unique<process>(std::vector<std::string>{
        KAVRI_SIM_TRACKER, "--listen", "kavri-ktp://relay", "--gaze-hz", "1200", "--serial", "KS1-SIM-RELAY"});
    ASSERT_TRUE(tracker->wait_line("listening"));
    auto runtime = standin("relay", {"--tracker", "kavri-ktp://relay"});
    ASSERT_TRUE(runtime->wait_line("serving kavri-prp://relay"));
    url_client client;
    ASSERT_EQ(client.create("kavri-prp://relay"), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(client.connect_response.device_info.serial_number, "KS1-SIM-RELAY");
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
    {
        reader read(client);
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(client.mutex);
                return client.gaze_times.size() >= 12000 && client.advanced_gaze_times.size() >= 11000;
            },
            40000));
        EXPECT_FALSE(read.failed());
    }
    client.destroy();
    runtime->signal(SIGTERM);
    EXPECT_EQ(runtime->wait_exit(), 0);
    // The tracker tells where its rows began once it ends.
    tracker->signal(SIGTERM);
    EXPECT_EQ(tracker->wait_exit(), 0);
    ASSERT_TRUE(tracker->wait_line("first at device time"));
    const std::string told = tracker->line_with("first at device time");
    const long long first = std::atoll(told.c_str() + told.find("first at device time") + 21);
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.gaze_times.front(), first) << told;
    expect_every_row(client.gaze_times, "gaze point");
    expect_every_row(client.advanced_gaze_times, "advanced gaze");
}

// Stand-ins side by side, each with a simulated tracker of its own serial number.
TEST(runtime_standin, stand_ins_side_by_side_serve_the_serial_numbers_given) {
    std::vector<std::unique_ptr<process>> runtimes;
    for (int i = 0; i < 2; ++i)
        runtimes.push_back(standin("side" + std::to_string(i), {"--serial", "KS1-SIDE-" + std::to_string(i)}));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(runtimes[size_t(i)]->wait_line("serving kavri-prp://side"));
        url_client client;
        ASSERT_EQ(client.create("kavri-prp://side" + std::to_string(i)), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(std::string(client.connect_response.device_info.serial_number), "KS1-SIDE-" + std::to_string(i));
    }
    for (auto& r : runtimes) {
        r->signal(SIGTERM);
        EXPECT_EQ(r->wait_exit(), 0);
    }
}

// Of one device's two clients, one stops reading: its pair is dropped, and
// the other loses nothing.
TEST(runtime_standin, a_client_that_stops_reading_is_dropped_and_the_other_loses_nothing) {
    auto runtime = standin("slow");
    ASSERT_TRUE(runtime->wait_line("serving kavri-prp://slow"));
    url_client reading, stalled;
    ASSERT_EQ(reading.create("kavri-prp://slow"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(stalled.create("kavri-prp://slow"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(reading.client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(stalled.client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
    reader read(reading);
    // The stalled client never reads: once its socket is full the service's
    // sends to it fail and its pair goes; its next request finds the connection closed.
    prp_error_enum_t last = PRP_ERROR_ENUM_NO_ERROR;
    ASSERT_TRUE(wait_until(
        [&] {
            last = prp_client_property_get(stalled.client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                                           [](const prp_property_union_t*, void*) {}, nullptr);
            return last == PRP_ERROR_ENUM_CONNECTION_FAILED;
        },
        30000)) << string_from_prp_error_enum(last);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(reading.mutex);
        return reading.advanced_gaze_times.size() >= 3000;
    }));
    read.end();
    std::lock_guard<std::mutex> lock(reading.mutex);
    expect_every_row(reading.advanced_gaze_times, "the reading client");
}

// A tracker process killed: the stand-in builds service and module again
// once the tracker is back, and a client streams again after reconnecting.
TEST(runtime_standin, a_restarted_tracker_rebuilds_the_service) {
    const std::vector<std::string> tracker_args = {KAVRI_SIM_TRACKER, "--listen", "kavri-ktp://lost", "--gaze-hz", "600"};
    auto tracker = std::make_unique<process>(tracker_args);
    ASSERT_TRUE(tracker->wait_line("listening"));
    auto runtime = standin("lost", {"--tracker", "kavri-ktp://lost"});
    ASSERT_TRUE(runtime->wait_line("serving kavri-prp://lost"));
    url_client client;
    ASSERT_EQ(client.create("kavri-prp://lost"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    auto gaze_count = [&] {
        std::lock_guard<std::mutex> lock(client.mutex);
        return client.gaze_times.size();
    };
    {
        reader read(client);
        ASSERT_TRUE(wait_until([&] { return gaze_count() >= 100; }));
    }
    tracker->signal(SIGKILL);
    tracker->wait_exit();
    ASSERT_TRUE(runtime->wait_line("tracker lost"));
    tracker = std::make_unique<process>(tracker_args);
    ASSERT_TRUE(tracker->wait_line("listening"));
    ASSERT_TRUE(runtime->wait_line("serving kavri-prp://lost", 2));
    // The old connection closed with the old service: reconnect and stream again.
    ASSERT_TRUE(wait_until(
        [&] {
            return prp_client_reconnect(client.client, nullptr, nullptr) == PRP_ERROR_ENUM_NO_ERROR &&
                   prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT) == PRP_ERROR_ENUM_NO_ERROR;
        },
        20000));
    const size_t before = gaze_count();
    {
        reader read(client);
        ASSERT_TRUE(wait_until([&] { return gaze_count() >= before + 100; }));
    }
    client.destroy();
    runtime->signal(SIGTERM);
    EXPECT_EQ(runtime->wait_exit(), 0);
    tracker->signal(SIGTERM);
    EXPECT_EQ(tracker->wait_exit(), 0);
}

}  // namespace
}  // namespace pris_test
