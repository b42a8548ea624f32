// The research layer against fake platform runtimes: log lines and raised
// notifications as the application sees them, runtimes that serve one device
// each, and a fresh working directory for every test that starts the layer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_fixture.h"
#include "kavri/kavri_research.h"
#include "prp_client/prp_client_internal.h"
#include "research/eyetracker.h"
#include "research/eyetrackercache.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "support/fake_prp_runtime.h"

namespace research_test {

using fake = kavri_test::fake_prp_runtime;
using kavri_core_test::capabilities;
using namespace std::chrono_literals;

// Polls until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct log_line {
    int source;
    int level;
    std::string text;
};

// What the application's logger receives; the logger is a plain function, so one
// capture at a time.
class research_logs {
public:
    static void logger(int64_t, int32_t source, int32_t level, const char* text) {
        research_logs* self = current.load();
        if (self == nullptr) return;
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back({source, level, text});
    }
    void attach() {
        current = this;
        ASSERT_EQ(kavri_ryn_logging_subscribe(logger), KAVRI_RYN_STATUS_OK);
    }
    void detach() {
        kavri_ryn_logging_unsubscribe();
        current = nullptr;
    }
    std::vector<log_line> lines() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    // Lines of the research layer (source 1) that contain the text.
    size_t count(const std::string& text, int level = -1) const {
        size_t n = 0;
        for (const log_line& l : lines())
            if (l.source == LOG_SOURCE_RESEARCH && l.text.find(text) != std::string::npos &&
                (level < 0 || l.level == level))
                ++n;
        return n;
    }
    bool wait_for(const std::string& text, size_t times = 1, std::chrono::milliseconds limit = 15000ms) {
        return eventually([&] { return count(text) >= times; }, limit);
    }

private:
    static inline std::atomic<research_logs*> current{nullptr};
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
};

// Connection-lost and -restored notifications raised for trackers.
class raised_notifications {
public:
    void watch(KavriRynEyeTracker* tracker) {
        current = this;
        add_internal_notification_callback(reinterpret_cast<uintptr_t>(tracker), tracker, receive);
    }
    std::vector<int> types(KavriRynEyeTracker* tracker) const {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = seen_.find(reinterpret_cast<uintptr_t>(tracker));
        return found != seen_.end() ? found->second : std::vector<int>{};
    }
    ~raised_notifications() { current = nullptr; }

private:
    static void receive(KavriRynNotification* n, uintptr_t key) {
        raised_notifications* self = current.load();
        if (self == nullptr) return;
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->seen_[key].push_back(n->notification_type);
    }
    static inline std::atomic<raised_notifications*> current{nullptr};
    mutable std::mutex mutex_;
    std::map<uintptr_t, std::vector<int>> seen_;
};

// Requests reach the runtime within milliseconds; a lost one is noticed in 2 s.
inline void short_prp_timeouts() {
    prp_client_timeouts_t t = prp_client_protocol_timeouts();
    t.response_us = 2'000'000;
    t.channel_open_us = 500'000;
    t.timesync_wait_us = 500'000;
    prp_client_set_default_timeouts(&t);
}

// A platform runtime serving one device at "kavri-prp://<name>".
inline std::unique_ptr<fake> start_runtime(const std::string& name, const std::string& serial,
                                           const capabilities& caps = capabilities::everything()) {
    auto runtime = std::make_unique<fake>("kavri-prp://" + name);
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, caps.response(serial));
    prp_property_union_t device_name{};
    std::snprintf(device_name.device_name.name, sizeof device_name.device_name.name, "device %s", name.c_str());
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, device_name);
    if (!runtime->start()) return nullptr;
    runtime->start_thread();
    return runtime;
}

// Device-name reads the runtime answered: one per check of a connected tracker.
inline size_t name_reads(const fake& runtime) {
    size_t n = 0;
    for (const fake::request_t& r : runtime.requests_on(fake::COMMAND))
        if (r.message.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST &&
            r.message.payload.property_get_request.property == PRP_PROPERTY_ENUM_DEVICE_NAME)
            ++n;
    return n;
}

inline std::string property(KavriRynEyeTracker* tracker, int number) {
    char buffer[EYETRACKER_PROPERTY_SIZE];
    eyetracker_get_property(tracker, number, buffer);
    return buffer;
}

// A diagnostics package in its two calls, the request's other fields as given:
// the size query, then the fetch into a block of that size.
inline std::vector<uint8_t> fetch_diagnostics(KavriRynEyeTracker* tracker, KavriRynDiagnosticsRequest request = {}) {
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    std::vector<uint8_t> bytes(request.package_size);
    request.buffer = bytes.data();
    request.capacity = bytes.size();
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(request.package_size, bytes.size());
    return bytes;
}

// Runs the test in a directory of its own, so that no "eyetrackers.txt" is found
// but the one the test writes.
class fresh_directory {
public:
    fresh_directory() {
        char pattern[] = "/tmp/kavri-research-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) return;
        path_ = made;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~fresh_directory() {
        if (path_.empty()) return;
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_, previous_;
};

// The layer's modules that trackers use, without the browser thread: the test
// reports addresses itself.
class tracker_layer : public ::testing::Test {
protected:
    void SetUp() override {
        short_prp_timeouts();
        static const kavri_custom_log_t custom_log = {nullptr, velmo_log_callback};
        kavri_api_t* api = nullptr;
        ASSERT_EQ(kavri_api_create(&api, nullptr, &custom_log), KAVRI_ERROR_NO_ERROR);
        vl_api_context = api;
        ASSERT_EQ(kavri_ryn_internal_initialize(), KAVRI_RYN_STATUS_OK);
        kavri_ryn_initialized = 1;
        logs.attach();
    }

    void TearDown() override {
        eyetrackercache_clear();
        clear_stream_error_callbacks();
        kavri_api_destroy(vl_api_context.exchange(nullptr));
        kavri_ryn_internal_terminate();
        kavri_ryn_initialized = 0;
        logs.detach();
        runtimes.clear();
        prp_client_set_default_timeouts(nullptr);
    }

    fake& runtime(const std::string& name, const std::string& serial,
                  const capabilities& caps = capabilities::everything()) {
        runtimes.push_back(start_runtime(name, serial, caps));
        EXPECT_NE(runtimes.back(), nullptr);
        return *runtimes.back();
    }

    static KavriRynEyeTracker* report(const std::string& address, const char* browser = "File browser") {
        return eyetrackercache_create_or_get_by_address_from_browser(address.c_str(), browser, 0);
    }

    static bool settles_at(KavriRynEyeTracker* tracker, int status) {
        return eventually([&] { return eyetracker_get_status(tracker) == status; });
    }

    // A tracker connected to "kavri-prp://one" (serial KS-1) and one that failed
    // at an address nobody serves.
    void connected_and_failed(KavriRynEyeTracker*& connected, KavriRynEyeTracker*& failed) {
        runtime("one", "KS-1");
        connected = report("kavri-prp://one");
        failed = report("kavri-prp://nobody");
        ASSERT_TRUE(settles_at(connected, KAVRI_RYN_STATUS_OK));
        ASSERT_TRUE(settles_at(failed, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    }

    research_logs logs;
    raised_notifications notifications;
    std::vector<std::unique_ptr<fake>> runtimes;
};

}  // namespace research_test
