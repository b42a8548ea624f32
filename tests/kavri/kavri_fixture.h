// Streaming-client devices against the fake platform runtime: an API context
// with a log sink and a counting allocator, a runtime with a scripted connect
// response, and helpers that pump a device the way a caller does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/bare_device.h"
#include "kavri/kavri_device.h"
#include "prp_client/prp_client_internal.h"
#include "support/fake_prp_runtime.h"

namespace kavri_core_test {

using fake = kavri_test::fake_prp_runtime;
using namespace std::chrono_literals;

// One logged message; the text is an owned copy, so it stays readable after the logging call has
// returned.
struct log_line {
    kavri_log_level_t level;
    std::string text;
};

// Collects log output from whichever threads the library logs on. The mutex is not recursive, so
// the counting methods take a snapshot through lines() and must not hold the lock themselves when
// they call it.
class log_sink {
public:
    static void log(void* context, kavri_log_level_t level, const char* text) {
        auto* self = static_cast<log_sink*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A null text becomes an empty string, because building a std::string from a null pointer
        // is undefined behaviour.
        self->lines_.push_back({level, text != nullptr ? text : ""});
    }
    // The returned struct carries a raw pointer to this sink, so the sink must stay in place and
    // outlive the API context that logs to it.
    kavri_custom_log_t custom() { return {this, log}; }
    std::vector<log_line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Lines "file(line): error "NAME" ..." of one source file and name.
    size_t errors(const std::string& file, const std::string& name) const {
        // rfind with position 0 is a prefix test. With file "a.cpp" and name "X", the text
        // `a.cpp(12): error "X" ...` counts, but `src/a.cpp(12): error "X"` does not. The level is
        // not looked at here.
        size_t n = 0;
        for (const log_line& l : lines())
            if (l.text.rfind(file + "(", 0) == 0 && l.text.find("error \"" + name + "\"") != std::string::npos) ++n;
        return n;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const log_line& l : lines())
            if (l.text.find(text) != std::string::npos) ++n;
        return n;
    }
    // Goes by the level alone, whatever the text says, so it also finds errors that errors() would
    // miss because of their format.
    size_t error_lines() const {
        size_t n = 0;
        for (const log_line& l : lines())
            if (l.level == KAVRI_LOG_LEVEL_ERROR) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
};

// Counts blocks and remembers every size asked for; can be told to refuse.
class counting_allocator {
public:
    // The size is noted before the refusal check, so sizes() also shows requests that were turned
    // down.
    static void* alloc(void* context, size_t size) {
        auto* self = static_cast<counting_allocator*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->sizes_.push_back(size);
        }
        // A refused request leaves live_ alone; no block exists that a later free could balance.
        if (self->refuse.load()) return nullptr;
        self->live_.fetch_add(1);
        return std::malloc(size);
    }
    // Null is ignored before the counter is touched, otherwise freeing null, which is legal, would
    // push live_ below the true number of blocks.
    static void free(void* context, void* block) {
        if (block == nullptr) return;
        static_cast<counting_allocator*>(context)->live_.fetch_sub(1);
        std::free(block);
    }
    kavri_custom_alloc_t custom() { return {this, alloc, free}; }
    // Counts blocks, not bytes; zero means that allocations and frees balance.
    int live() const { return live_.load(); }
    std::vector<size_t> sizes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }
    // Drops the recorded sizes so that a test can look at one step alone. The live count stays,
    // since earlier blocks still have to be freed.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.clear();
    }
    // Atomic so that a test can switch refusal on or off while other threads are allocating.
    std::atomic<bool> refuse{false};

private:
    mutable std::mutex mutex_;
    std::vector<size_t> sizes_;
    std::atomic<int> live_{0};
};

// A connect response that lists what a test names.
struct capabilities {
    std::vector<uint32_t> readable, writable, notifying, enumerable, streams, commands;
    // Pairs a compound stream id with the ids of the streams it is made of.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> compounds;
    bool firmware_upgrade = false;

    // Every property, stream and command, and the four compound streams.
    static capabilities everything() {
        capabilities c;
        // Ids start at 1, so 0 is not listed, and the COUNT - 1 entries fit the response arrays,
        // which have room for COUNT.
        for (uint32_t p = 1; p < PRP_PROPERTYCOUNT; ++p) {
            c.readable.push_back(p);
            c.writable.push_back(p);
            c.notifying.push_back(p);
        }
        c.enumerable = {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY};
        for (uint32_t s = 1; s < PRP_STREAMCOUNT; ++s) c.streams.push_back(s);
        for (uint32_t k = 1; k < PRP_COMMANDCOUNT; ++k)
            if (k != 19 && k != 20) c.commands.push_back(k);
        // A stream may belong to several compounds: 13 is listed in three of the four, 12 in two.
        c.compounds = {{PRP_COMPOUND_STREAM_ENUM_WEARABLE, {12, 13, 14, 15, 16, 17, 20, 21, 24, 25}},
                       {PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, {17, 18}},
                       {PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, {13}},
                       {PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, {12, 13}}};
        return c;
    }

    // Removes the command if listed and does nothing otherwise. Returning *this allows
    // capabilities::everything().without_command(k) as an argument; on such a temporary the
    // reference is valid only until the end of the full expression, so copy the result to keep it.
    capabilities& without_command(uint32_t command) {
        std::erase(commands, command);
        return *this;
    }

    prp_command_device_connect_response_t response(const std::string& serial = "FAKE-0001") const {
        prp_command_device_connect_response_t r;
        // Zeroing first gives the unused tail of each list, and fields not set below, a fixed
        // value instead of stack garbage.
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.build_version, sizeof r.build_version, "fake runtime 2.7");
        r.firmware_upgrade_in_progress = firmware_upgrade;
        // Copies ids into a fixed array, casting each to the array's element type, and sets the
        // matching count. The count is capped at room, so five values with room for three give a
        // count of 3 and the last two are dropped silently.
        auto fill = [](auto* list, int32_t* count, const std::vector<uint32_t>& values, size_t room) {
            *count = int32_t(std::min(values.size(), room));
            for (int32_t i = 0; i < *count; ++i) list[i] = std::remove_reference_t<decltype(list[0])>(values[i]);
        };
        fill(r.readable_properties, &r.readable_property_count, readable, PRP_PROPERTYCOUNT);
        fill(r.writable_properties, &r.writable_property_count, writable, PRP_PROPERTYCOUNT);
        fill(r.notifying_properties, &r.notifying_property_count, notifying, PRP_PROPERTYCOUNT);
        fill(r.enumerable_properties, &r.enumerable_property_count, enumerable, PRP_PROPERTYCOUNT);
        fill(r.streams, &r.stream_count, streams, PRP_STREAMCOUNT);
        fill(r.commands, &r.command_count, commands, PRP_COMMANDCOUNT);
        r.compound_stream_count = int32_t(std::min<size_t>(compounds.size(), PRP_COMPOUNDSTREAMCOUNT));
        for (int32_t i = 0; i < r.compound_stream_count; ++i) {
            r.compound_streams[i].compound_stream = prp_compound_stream_enum_t(compounds[i].first);
            fill(r.compound_streams[i].streams, &r.compound_streams[i].stream_count, compounds[i].second,
                 PRP_STREAMCOUNT);
        }
        // The serial goes through "%s" so that a percent sign in it is not read as a format.
        // snprintf cuts a long serial to the field and still terminates it.
        std::snprintf(r.device_info.serial_number, sizeof r.device_info.serial_number, "%s", serial.c_str());
        std::snprintf(r.device_info.model, sizeof r.device_info.model, "Fake Model");
        std::snprintf(r.device_info.generation, sizeof r.device_info.generation, "FG1");
        std::snprintf(r.device_info.firmware_version, sizeof r.device_info.firmware_version, "1.2.3");
        std::snprintf(r.device_info.platform_type, sizeof r.device_info.platform_type, "fake-platform");
        std::snprintf(r.device_info.text6, sizeof r.device_info.text6, "six");
        std::snprintf(r.device_info.text7, sizeof r.device_info.text7, "seven");
        std::snprintf(r.device_info.text8, sizeof r.device_info.text8, "eight");
        std::snprintf(r.device_info.text9, sizeof r.device_info.text9, "nine");
        return r;
    }
};

// Polls until the condition holds or five seconds have passed.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tested before the clock, so it runs at least once, even with a zero limit,
    // and returns without sleeping if it already holds. It runs on the calling thread and must do
    // its own locking for data other threads write. The steady clock keeps wall-clock changes from
    // shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Sets just the operation and the stream id on an initialised message; the caller fills in the
// member of record that belongs to that stream, as gaze_point does.
inline prp_message_t stream_package(prp_stream_enum_t stream) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = stream;
    return m;
}

inline prp_message_t compound_package(prp_compound_stream_enum_t stream) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    m.payload.compound_stream_package.compound_stream = stream;
    return m;
}

// The value is copied as a whole union, and nothing here checks that the filled member is the one
// the property uses; the caller has to match them.
inline prp_message_t notification(prp_property_enum_t property, const prp_property_union_t& value) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m.payload.property_notification.property = property;
    m.payload.property_notification.value = value;
    return m;
}

// y is fixed at 0.25, so tests tell points apart by timestamp and x: gaze_point(1000, 0.5f)
// carries {1000, true, {0.5, 0.25}}.
inline prp_message_t gaze_point(int64_t timestamp, float x, bool valid = true) {
    prp_message_t m = stream_package(PRP_STREAM_ENUM_GAZE_POINT);
    m.payload.stream_package.record.gaze_point = {timestamp, valid, {x, 0.25f}};
    return m;
}

// Erases the callback's type, so the compiler no longer checks it. The function must be called
// through its real signature, so the callback passed has to be the one the stream expects.
template <typename Callback>
kavri_any_callback_t any(Callback callback) {
    return reinterpret_cast<kavri_any_callback_t>(callback);
}

// Records what gaze-point callbacks receive.
struct gaze_points {
    std::mutex mutex;
    std::vector<kavri_gaze_point_t> seen;
    // Passed as the callback with the gaze_points object as context, which must therefore outlive
    // the subscription. The point is copied, so the pointer need not stay valid after the call.
    static void receive(const kavri_gaze_point_t* point, void* context) {
        auto* self = static_cast<gaze_points*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(*point);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

// Keeps a copy of every record a callback receives.
template <typename T>
struct kept {
    std::mutex mutex;
    std::vector<T> seen;
    // T fixes the callback's signature, so kept<T>::receive fits callbacks that take a const T*
    // and a context. The copy is shallow: pointers inside a record still refer to the sender's
    // memory.
    static void receive(const T* record, void* context) {
        auto* self = static_cast<kept*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(*record);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    // Needs at least one record, since front() on an empty vector is undefined; wait for size() to
    // be non-zero first.
    T first() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.front();
    }
    // Returns a snapshot, so a test can walk the records without the lock while more arrive.
    std::vector<T> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
};

// Answers the notification start of one property with an error; the others as usual.
inline kavri_test::fake_prp_runtime::rule_t notification_start_answer(prp_property_enum_t property,
                                                                        prp_error_enum_t error) {
    kavri_test::fake_prp_runtime::rule_t rule;
    rule.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
    // Captures by value because the rule is used after this function has returned. A request for
    // another property leaves the response unedited.
    rule.edit = [property, error](const prp_message_t& request, prp_message_t& response) {
        if (request.payload.command_request.request.property_notifications_start.property == property)
            response.payload.command_response.error = error;
    };
    return rule;
}

// Starts or stops one side of a property's notifications as the subscriptions
// do: with the device mutex held.
inline kavri_error_t start_notification_side(kavri_device_t* device, prp_property_enum_t property,
                                             bool for_property, bool without_value = false) {
    // The lock lasts until the function returns, so it covers the whole call, and the result is
    // taken before the mutex is released.
    device_lock lock(device);
    return kavri_property_notification_start(device, property, for_property, without_value);
}

inline kavri_error_t stop_notification_side(kavri_device_t* device, prp_property_enum_t property,
                                            bool for_property) {
    device_lock lock(device);
    return kavri_property_notification_stop(device, property, for_property);
}

// One requested operation in the runtime's log, in a form tests compare.
struct request_seen {
    uint32_t operation;
    uint32_t id;      // command, or property for property requests
    uint32_t second;  // the stream, property, custom or compound id of a command
    // Memberwise equality lets tests compare whole vectors of requests with EXPECT_EQ.
    bool operator==(const request_seen&) const = default;
};

// GoogleTest finds this through the namespace and prints, say, {4, 7, 3} on a mismatch instead of
// raw bytes.
inline std::ostream& operator<<(std::ostream& out, const request_seen& r) {
    return out << "{" << r.operation << ", " << r.id << ", " << r.second << "}";
}

class device_test : public ::testing::Test {
protected:
    // Timeouts are set before anything that could connect exists. If an ASSERT fails here,
    // GoogleTest skips the test body but still runs TearDown, which is why that checks its
    // pointers for null.
    void SetUp() override {
        short_timeouts();
        kavri_custom_alloc_t a = allocator.custom();
        kavri_custom_log_t l = logs.custom();
        ASSERT_EQ(kavri_api_create(&api, &a, &l), KAVRI_ERROR_NO_ERROR);
    }

    void TearDown() override {
        // Teardown runs against the order of creation: the device while its runtime and API
        // context still exist, then the runtime, then the context. The block count is checked
        // after that, when nothing should still own memory from the allocator.
        if (device != nullptr) {
            EXPECT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        }
        device = nullptr;
        runtime.reset();
        if (api != nullptr) {
            EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR);
        }
        EXPECT_EQ(allocator.live(), 0) << "blocks left behind";
        prp_client_set_default_timeouts(nullptr);
    }

    // Requests are answered within milliseconds; a test that waits one out does
    // not wait 30 s.
    static void short_timeouts(int64_t response_us = 2'000'000) {
        // Starts from the protocol's values and shortens three of them, leaving the rest. Units
        // are microseconds: 2'000'000 is 2 s and 500'000 is half a second. A test wanting another
        // response limit calls this again before it creates the device.
        prp_client_timeouts_t t = prp_client_protocol_timeouts();
        t.response_us = response_us;
        t.channel_open_us = 500'000;
        t.timesync_wait_us = 500'000;
        prp_client_set_default_timeouts(&t);
    }

    void start_runtime(const capabilities& caps = capabilities::everything(), const std::string& name = "fake") {
        runtime = std::make_unique<fake>("kavri-prp://" + name);
        // Scripted before the runtime starts, so that the first connect request already finds its
        // answer.
        runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, caps.response());
        ASSERT_TRUE(runtime->start());
        runtime->start_thread();
    }

    // Hands back the error instead of asserting, so that tests can expect a failure. The device
    // goes into the member that TearDown destroys; destroy an earlier one before calling this
    // again, or its pointer is overwritten.
    kavri_error_t create(const std::string& url = "kavri-prp://fake",
                         kavri_field_of_use_t field_of_use = KAVRI_FIELD_OF_USE_ANALYTICAL) {
        return kavri_device_create(api, url.c_str(), field_of_use, &device);
    }

    // An ASSERT that fails in here leaves this helper alone; the test body carries on, with device
    // possibly still null.
    void create_on(const capabilities& caps = capabilities::everything()) {
        start_runtime(caps);
        ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
        ASSERT_NE(device, nullptr);
    }

    // Processes until the condition holds, as a pump thread would.
    template <typename F>
    bool process_until(F condition) {
        // Each round processes first and then tests, so the condition sees what callbacks recorded
        // in that same round, and at least one processing call is made even if it held beforehand.
        // A processing error marks the test failed but does not stop the polling.
        return eventually([&] {
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
            return condition();
        });
    }

    // Turns the command channel's log into comparable entries, in the order the runtime returns
    // them.
    std::vector<request_seen> commands_sent() const {
        std::vector<request_seen> out;
        for (const fake::request_t& r : runtime->requests_on(fake::COMMAND)) {
            const prp_message_t& m = r.message;
            if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) {
                uint32_t second = 0;
                // Reads the first four bytes of the request union, where the commands that name a
                // stream, property or compound keep that id. A start of stream 3 thus becomes
                // {COMMAND_REQUEST, command, 3}. memcpy avoids having to pick the union member per
                // command.
                std::memcpy(&second, &m.payload.command_request.request, sizeof second);
                const uint32_t command = m.payload.command_request.command;
                // The connect is part of creating a device, so it is left out and expected lists
                // hold just what the test itself caused.
                if (command == PRP_COMMAND_ENUM_DEVICE_CONNECT) continue;
                out.push_back({m.operation, command, second});
            } else {
                // Requests other than commands have their id read through property_get_request, so
                // the property must sit at the same offset in those messages. The second id is 0
                // for them.
                out.push_back({m.operation, m.payload.property_get_request.property, 0});
            }
        }
        return out;
    }

    // Builds the expected entry for comparison with commands_sent(); leave second at 0 where the
    // request begins with zero bytes.
    static request_seen command(uint32_t command, uint32_t second = 0) {
        return {PRP_OPERATION_ENUM_COMMAND_REQUEST, command, second};
    }

    kavri_api_t* api = nullptr;
    kavri_device_t* device = nullptr;
    // The API context holds raw pointers to logs and allocator. They outlive it because TearDown
    // destroys the context before the fixture's members go away.
    log_sink logs;
    counting_allocator allocator;
    std::unique_ptr<fake> runtime;
};

// A bare device connected to an in-process fake runtime, whose records are
// handed over in memory: counts the codec would cut or refuse reach the copies
// unchecked.
class in_process_test : public ::testing::Test {
protected:
    // Unlike device_test, this passes no counting allocator, keeps the default timeouts and does
    // not call start_thread on the runtime.
    void SetUp() override {
        kavri_custom_log_t l = logs.custom();
        ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
        runtime = std::make_unique<fake>("prp-embedded://in-process");
        runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, capabilities::everything().response());
        ASSERT_TRUE(runtime->start());
        device = bare_device_create(api);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(bare_device_connect_in_process(device, *runtime), PRP_ERROR_ENUM_NO_ERROR);
    }
    void TearDown() override {
        // The device was connected to *runtime by reference, so it goes before the runtime, and
        // the API context it was created from goes last.
        bare_device_destroy(device);
        runtime.reset();
        kavri_api_destroy(api);
    }
    kavri_api_t* api = nullptr;
    kavri_device_t* device = nullptr;
    log_sink logs;
    std::unique_ptr<fake> runtime;
};

}  // namespace kavri_core_test
