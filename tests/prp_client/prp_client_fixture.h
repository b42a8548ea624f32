// A PRP client against the fake runtime, framed or in process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prp/prp_codec.h"
#include "prp_client/prp_client_internal.h"
#include "support/fake_prp_runtime.h"

namespace prp_client_test {

using fake = kavri_test::fake_prp_runtime;
using namespace std::chrono_literals;

// Collects log lines from a client so tests can search them. The callback may run on another
// thread than the test, so each access to lines takes the mutex.
struct log_capture {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    static void log(logging_level, void* user_data, const char* source, const char* message,
                    logging_tag_list tags, const logging_metadata*) {
        auto* self = static_cast<log_capture*>(user_data);
        // A line reads source, message, then the tags, joined by bars: source "a", message "b" and
        // tags "c" and "d" give "a|b|c|d". A null source leaves an empty first field, so the line
        // starts with a bar. The text is built before the lock is taken, which keeps the locked
        // part down to the append.
        std::string line = std::string(source ? source : "") + "|" + message;
        for (uint32_t i = 0; i < tags.count; ++i) line += std::string("|") + tags.tags[i];
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
    // Hands out this object's address as user data, so the capture must stay in place for as long
    // as anything may log through the setup.
    logging_setup setup() { return {log, nullptr, "VMC", this}; }
    // Matches any substring of a joined line, so a search can span fields, such as "message|tag".
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
};

// Counts what the client takes; can be told to refuse.
struct counting_allocator {
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    std::atomic<size_t> last_size{0};
    std::atomic<bool> refuse{false};
    static void* alloc(void* context, size_t size) {
        auto* self = static_cast<counting_allocator*>(context);
        // A refused request returns before the counters change, so allocations and last_size
        // describe only requests that went on to malloc.
        if (self->refuse.load()) return nullptr;
        self->allocations.fetch_add(1);
        self->last_size.store(size);
        return std::malloc(size);
    }
    static void free(void* context, void* pointer) {
        // Counts calls, not blocks: a null pointer passed here would raise frees too, though
        // std::free ignores it.
        static_cast<counting_allocator*>(context)->frees.fetch_add(1);
        std::free(pointer);
    }
    prp_accumulator_alloc_t triple() { return {this, alloc, free}; }
};

// Raw memory handed to prp_client_create for the client, aligned to 8 bytes. Its owners keep it on
// the heap and hold it until after the client is destroyed.
struct alignas(8) client_storage {
    unsigned char bytes[PRP_CLIENT_STORAGE_SIZE];
};

// A client outside the fixture: a config with nothing but the url, and no
// connected callback. Whoever wants it gone calls destroy.
struct lone_client {
    std::unique_ptr<client_storage> storage = std::make_unique<client_storage>();
    prp_client_config_t config;
    log_capture log;
    counting_allocator allocator;
    prp_client_t* client = nullptr;

    explicit lone_client(const std::string& url) {
        // Zeroing the config leaves every callback and context null, so the url is the only
        // setting that differs from zero.
        std::memset(&config, 0, sizeof config);
        std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    }
    prp_error_enum_t create() {
        return prp_client_create(&client, storage->bytes, sizeof storage->bytes, &config, log.setup(),
                                 allocator.triple(), nullptr, nullptr);
    }
    void destroy() {
        prp_client_destroy(client);
        client = nullptr;
    }
};

// The x coordinate doubles as a marker that tells packages apart, since on_stream records it next
// to the timestamp: (100, 0.25f) should be seen as timestamp 100 with value 0.25.
inline prp_message_t gaze_point_package(int64_t timestamp, float x) {
    prp_message_t m;
    // Initialise first, then set the operation and the payload member that belongs to it; calling
    // this later could wipe fields already filled in.
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.payload.stream_package.record.gaze_point.timestamp_us = timestamp;
    m.payload.stream_package.record.gaze_point.valid = true;
    m.payload.stream_package.record.gaze_point.point = {x, 0.5f};
    return m;
}

inline prp_message_t position_guide_package(int64_t timestamp) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    m.payload.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    m.payload.compound_stream_package.record.user_position_guide_xyz.timestamp_us = timestamp;
    // Only the second eye is filled here. on_compound reads the z of that same eye, so a package
    // delivered unchanged is recorded with value 3.
    m.payload.compound_stream_package.record.user_position_guide_xyz.eyes[1] = {true, {1.f, 2.f, 3.f}};
    return m;
}

inline prp_message_t paused_notification(bool paused) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m.payload.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    m.payload.property_notification.value.device_paused.paused = paused;
    return m;
}

// Runs each test against both transports: the parameter is true for in process and false for
// framed. Tests reach the runtime the same way in both modes through serve, count_wait and
// settles.
class client_test : public ::testing::TestWithParam<bool> {
protected:
    bool in_process() const { return GetParam(); }

    std::string command_url() const {
        return in_process() ? "prp-embedded://fake-device" : "kavri-prp://fake-runtime";
    }

    void SetUp() override {
        prp_client_set_default_timeouts(nullptr);
        runtime = std::make_unique<fake>(command_url());
        // A fatal assertion here ends SetUp, and gtest then skips the test body but still runs
        // TearDown, which copes because client is still null.
        ASSERT_TRUE(runtime->start());
        serve();
        std::memset(&config, 0, sizeof config);
        // The url is taken from the runtime after it has started, not from command_url, so the
        // client connects to what the runtime reports.
        std::snprintf(config.url, sizeof config.url, "%s", runtime->url().c_str());
        const uint32_t version[4] = {4, 19, 0, 3};
        std::memcpy(config.client_api_version, version, sizeof version);
        config.wait_callback = count_wait;
        config.wait_context = this;
        config.stream_callback = on_stream;
        config.stream_context = this;
        config.compound_stream_callback = on_compound;
        config.compound_stream_context = this;
        config.property_notification_callback = on_notification;
        config.property_notification_context = this;
        config.field_of_use = 2;
    }

    void TearDown() override {
        // The client goes before the runtime, because destroying it may still wait, and in process
        // the wait callback pumps the runtime.
        if (client != nullptr) prp_client_destroy(client);
        client = nullptr;
        runtime.reset();
        // The defaults are not tied to one client, so a test that called short_timeouts would
        // otherwise pass its deadlines on to the next test.
        prp_client_set_default_timeouts(nullptr);
    }

    // Shorter deadlines for the tests that wait them out.
    static void short_timeouts(int64_t response_us, int64_t timesync_wait_us = 1'000'000) {
        // Starts from the protocol values so that only the two deadlines named here change; the
        // default timesync wait is one second.
        prp_client_timeouts_t t = prp_client_protocol_timeouts();
        t.response_us = response_us;
        t.timesync_wait_us = timesync_wait_us;
        prp_client_set_default_timeouts(&t);
    }

    prp_error_enum_t create() {
        // Seeds out with an address that is neither null nor a client, so a test can tell whether
        // create wrote to it, and what it wrote. The pointer is only for comparing and must not be
        // dereferenced.
        out = reinterpret_cast<prp_client_t*>(&sentinel);
        const prp_error_enum_t result =
            prp_client_create(&out, storage->bytes, sizeof storage->bytes, &config, log.setup(),
                              allocator.triple(), on_connected, this);
        // Only a successful create sets client, so TearDown never destroys the sentinel or a
        // leftover from a failed call.
        if (result == PRP_ERROR_ENUM_NO_ERROR) client = out;
        return result;
    }

    // A framed fake runs on its own thread, like a runtime in another process. An
    // in-process one is pumped on the client's thread by its wait callback, like
    // the embedded service: its requests point into the client's stack.
    void serve() {
        if (!in_process()) runtime->start_thread();
    }

    static void count_wait(void* context) {
        auto* self = static_cast<client_test*>(context);
        self->waits.fetch_add(1);
        // Without this pump an in-process client would wait for an answer nobody produces. In
        // framed mode the runtime has its own thread, and the callback only counts.
        if (self->in_process() && self->runtime) self->runtime->process();
    }

    template <typename F>
    bool settles(F condition);

    static void on_connected(prp_client_t* c, const prp_command_device_connect_response_t* response,
                             void* context) {
        auto* self = static_cast<client_test*>(context);
        ++self->connected_calls;
        self->connected_client = c;
        // Keeps what out held while the callback ran, so a test can check whether create had
        // already filled it in by then.
        self->out_at_connected = self->out;
        // Copied by value, so tests can look at the response after the callback has returned.
        self->connect_response = *response;
    }

    static void on_stream(prp_stream_enum_t stream, const prp_stream_union_t* payload, void* context) {
        auto* self = static_cast<client_test*>(context);
        // Reads the gaze point member whatever the stream id says, so timestamp and value mean
        // something only for gaze point packages. The vector has no lock: tests should read it
        // only when no callback can be running on another thread.
        self->streams.push_back({stream, payload->gaze_point.timestamp_us, payload->gaze_point.point.x});
    }
    static void on_compound(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* payload,
                            void* context) {
        auto* self = static_cast<client_test*>(context);
        self->compounds.push_back({stream, payload->user_position_guide_xyz.timestamp_us,
                                   payload->user_position_guide_xyz.eyes[1].point.z});
    }
    static void on_notification(const prp_property_notification_t* notification, void* context) {
        auto* self = static_cast<client_test*>(context);
        self->notifications.push_back(
            {notification->property, notification->value.device_paused.paused});
    }

    // Serves both ordinary and compound streams; value is the gaze x for the former and the second
    // eye's z for the latter. Defaulted equality lets tests compare whole records, and floats
    // match exactly when they were only copied.
    struct stream_seen {
        uint32_t id;
        int64_t timestamp;
        float value;
        bool operator==(const stream_seen&) const = default;
    };
    struct notification_seen {
        uint32_t property;
        bool paused;
        bool operator==(const notification_seen&) const = default;
    };

    std::unique_ptr<fake> runtime;
    std::unique_ptr<client_storage> storage = std::make_unique<client_storage>();
    prp_client_config_t config;
    prp_client_t* client = nullptr;
    prp_client_t* out = nullptr;
    int sentinel = 0;
    log_capture log;
    counting_allocator allocator;
    std::atomic<int> waits{0};
    int connected_calls = 0;
    prp_client_t* connected_client = nullptr;
    prp_client_t* out_at_connected = nullptr;
    prp_command_device_connect_response_t connect_response;
    std::vector<stream_seen> streams;
    std::vector<stream_seen> compounds;
    std::vector<notification_seen> notifications;
};

// Gives gtest a readable suffix for each parameter; such names must be unique and hold only
// letters, digits and underscores.
inline std::string mode_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "in_process" : "framed";
}

// Polls until the condition holds or two seconds have passed.
template <typename F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    // The condition is tested before the clock, so one that already holds costs no sleep, and one
    // that turns true during the last sleep still counts. It is called repeatedly, so it must bear
    // being run many times.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits for a condition that depends on the runtime making progress. It is defined down here
// because it relies on eventually.
template <typename F>
bool client_test::settles(F condition) {
    return eventually([&] {
        // In process, no thread serves the runtime between client calls, so each poll pumps it
        // once on the test's thread before looking at the condition.
        if (in_process()) runtime->process();
        return condition();
    });
}

}  // namespace prp_client_test
