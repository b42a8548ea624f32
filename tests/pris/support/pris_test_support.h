// What the IPC service's tests stand on: a service object filled by hand over
// the scripted module, the pass an incoming-data loop makes (listen, wait,
// transport callbacks, clean-up, command processing, both sends), and a request
// handler that pairs DEVICE_CONNECT for real and answers the rest as scripted.
// Enough for a real prp_client over "kavri-prp://" and "prp-embedded://".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "pris/device.h"
#include "pris/pris_internal.h"
#include "prp/prp_accumulator.h"
#include "prp/prp_embedded.h"
#include "prp_client/prp_client.h"
#include "support/fake_platmod.h"

namespace pris_test {

struct log_line {
    pris_log_level_t level;
    std::string text;
};

// Every line the service logs.
class log_capture {
public:
    pris_log_t sink();
    std::vector<log_line> lines() const;
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;
    int count_at(pris_log_level_t level, const std::string& text) const;
    void clear();
    std::string dump() const;

private:
    static void log(void* user_data, pris_log_level_t level, const char* text);
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
};

// Counts blocks and bytes; refuses the n-th allocation from now (1 = the next)
// or every one.
class counting_allocator {
public:
    pris_custom_alloc_t triple();
    prp_accumulator_alloc_t accumulator_triple();
    int live() const { return allocations_.load() - frees_.load(); }
    int allocations() const { return allocations_.load(); }
    int frees() const { return frees_.load(); }
    void refuse_nth(int n) { refuse_in_.store(n); }
    void refuse_all(bool refuse) { refuse_all_.store(refuse); }

private:
    static void* allocate(void* user_data, size_t size);
    static void release(void* user_data, void* block);
    std::atomic<int> allocations_{0};
    std::atomic<int> frees_{0};
    std::atomic<int> refuse_in_{0};
    std::atomic<bool> refuse_all_{false};
};

// Every report a statistics logger gets, as lines in order: "open <id> <device>
// <process>", "<key> <id> '<value>'", "close <id>", "global <key> <value>".
class statistics_recorder {
public:
    explicit statistics_recorder(int32_t headpose_interval_s = 0) : interval_(headpose_interval_s) {}
    pris_statistics_logger_t logger();
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;
    void clear();

private:
    static void open(void* user_data, uint64_t id, const char* device, const char* process);
    static void close(void* user_data, uint64_t id);
    static void client_key(void* user_data, uint64_t id, const char* key, const char* value);
    static void global_key(void* user_data, const char* key, const char* value);
    void add(std::string line);
    int32_t interval_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The device report of the tests: capability lists valid, a few commands,
// streams and properties, device information.
platmod_device_list_changed_data_t device_report(const char* device_id);
// The same with every module property for every access and every command.
platmod_device_list_changed_data_t full_device_report(const char* device_id);

// What the test handler answers. Keyed by PRP command; requests of other
// operations are answered NO_ERROR with their value zeroed.
struct handler_script {
    std::map<uint32_t, prp_error_enum_t> errors;
    // CUSTOM answers with this many bytes (owned by the response).
    size_t custom_response_size = 0;
    // Last word on a response; false drops the requester without a response.
    std::function<bool(const prp_message_t& request, prp_message_t& response)> edit;
};

// A service object filled by hand: embedded (records, "prp-embedded://") or
// framed ("kavri-prp://"; its devices run their command-processing thread).
class test_service {
public:
    explicit test_service(bool embedded, counting_allocator* allocator = nullptr,
                          pris_statistics_logger_t* statistics = nullptr);
    ~test_service();
    test_service(const test_service&) = delete;
    test_service& operator=(const test_service&) = delete;

    pris_t* service() { return &service_; }
    device_t* add_device(const char* device_id, uint64_t handle = 0);
    device_t* device() { return service_.devices; }
    log_capture& log() { return log_; }
    // One pass; the wait ends at the first ready object or after the time-out.
    void pass(uint64_t timeout_us = 0);
    // Passes until the condition holds or 10 s went by; false then.
    bool pass_until(const std::function<bool()>& condition, uint64_t timeout_us = 1000);

    // The service's own request dispatch, subscription table, field of use and
    // clock in place of the scripted handler.
    void use_service_handlers();

    handler_script script;
    // The handles the invalid-handle ring delivered to unsubscribe_all.
    std::vector<pris_handle_t> unsubscribed() const;
    int handled() const { return handled_.load(); }

private:
    static bool handle(const prp_message_t* request, device_t* device, pris_handle_t handle, prp_message_t* response);
    static void unsubscribe_all(device_t* device, pris_handle_t handle);
    static void set_field_of_use(device_t* device, pris_handle_t handle, prp_field_of_use_t field_of_use);
    static prp_error_enum_t timestamp_get(device_t* device, int64_t* device_time_us);
    static test_service* of(device_t* device);

    log_capture log_;
    counting_allocator own_allocator_;
    pris_t service_;
    mutable std::mutex mutex_;
    std::vector<pris_handle_t> unsubscribed_;
    std::atomic<int> handled_{0};
};

// One pass over a service's devices: what the service's incoming-data loop and
// pump do, on the calling thread (framed devices process their commands on
// their own thread; the pass sends for them as the send threads would).
void service_pass(pris_t* service, uint64_t timeout_us);

// Ends a framed device's processing thread, for tests that look into its rings
// or count what its processing did; the test then calls device_process_commands.
void stop_processing_thread(device_t* device);

// A prp_client of a test service, pumped from its wait callback (embedded) or
// by whoever calls pass (framed: the caller's pump thread, or the callback).
struct test_client {
    explicit test_client(test_service& service, bool pump_from_wait = true);
    ~test_client();
    prp_error_enum_t create(prp_field_of_use_t field_of_use = 0);
    void destroy();

    test_service& owner;
    alignas(8) unsigned char storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_config_t config;
    counting_allocator allocator;
    prp_client_t* client = nullptr;
    prp_command_device_connect_response_t connect_response;
    std::atomic<int> packages{0};
};

// A prp_client of any service at a URL, its waits pumping what the test says
// (an embedded service's commands pump, or nothing for a threaded one).
struct url_client {
    explicit url_client(std::function<void()> pump = {});
    ~url_client();
    url_client(const url_client&) = delete;
    url_client& operator=(const url_client&) = delete;
    prp_error_enum_t create(const std::string& url, prp_field_of_use_t field_of_use = 0);
    // Tries again until connected or 10 s went by (a threaded service listens
    // a moment after it was told of its device).
    prp_error_enum_t create_when_listening(const std::string& url, prp_field_of_use_t field_of_use = 0);
    void destroy();

    std::function<void()> pump;
    alignas(8) unsigned char storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_config_t config;
    counting_allocator allocator;
    prp_client_t* client = nullptr;
    prp_command_device_connect_response_t connect_response;
    std::atomic<int> packages{0};
    // Time stamps of the gaze points and advanced gaze received, in order.
    std::mutex mutex;
    std::vector<int64_t> gaze_times;
    std::vector<int64_t> advanced_gaze_times;
};

// Logging for clients and channels of the tests: quiet unless PRIS_TEST_VERBOSE is set.
logging_setup test_logging(const char* source);
// A connected callback that keeps the connect response (the context).
void keep_connect_response(prp_client_t* client, const prp_command_device_connect_response_t* response, void* context);

// Polls until the condition holds; false after the time-out.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);

// The command URLs of a service's devices, newest first.
std::vector<std::string> device_urls(pris_t* service);

// One channel opened with the transport alone (no PRP client): its handshake
// answers, frames or records sent as given, and what came back.
struct raw_channel {
    raw_channel() = default;
    ~raw_channel() { close(); }
    raw_channel(const raw_channel&) = delete;
    raw_channel& operator=(const raw_channel&) = delete;

    // Pumps the service (or nothing, for NULL) while the handshake waits.
    transport_error_t open(test_service* pumped, const std::string& url, transport_mode_t mode);
    transport_error_t open(std::function<void()> pumping, const std::string& url, transport_mode_t mode);
    std::function<void()> spin;
    void close();
    bool is_open() const { return client != nullptr; }
    bool send(const void* data, size_t size);
    bool send_message(const prp_message_t& message, bool framed);
    // Reads what is there now: false once the peer closed.
    bool read();
    // Decoded frames, or the messages of records, in arrival order (framed
    // messages point into `bytes`, so read() invalidates them).
    std::vector<prp_message_t> frames();
    std::vector<prp_embedded_record_t> records();
    void release_records();  // calls each record's release function once

    alignas(8) unsigned char memory[TRANSPORT_CLIENT_RESERVED_SIZE];
    transport_client_t* client = nullptr;
    int32_t id = -1;
    std::string subscription_url;
    std::string timesync_url;
    std::vector<uint8_t> bytes;
    bool peer_closed = false;
    size_t released = 0;
};

// A DEVICE_CONNECT request naming a subscriber id.
prp_message_t device_connect_request(uint32_t transaction_id, uint32_t subscriber_id);
prp_message_t command_request(uint32_t transaction_id, prp_command_enum_t command);

// The process-wide fake module, reset for each test.
inline kavri_test::fake_platmod& fake() { return kavri_test::fake(); }

}  // namespace pris_test
