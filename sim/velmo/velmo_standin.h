// A stand-in for velmo services: a small service-protocol server on our own
// transport and codec at "kavri-vlsp://velmoservices". It answers the plain
// handshake on the command and the subscription connection with a client id,
// answers the requests of the services link from its script, records every
// request, pushes head-pose samples and device-list changes on the
// subscription connections that asked for them, and misbehaves on demand
// (late, wrong id, error codes, bad magic, closing, answers cut in pieces).
//
// It runs on a thread of its own (start_thread) or is pumped by whoever calls
// process(). All members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.h"
#include "vlsp/service_protocol.h"

namespace velmo_sim {

using bytes_t = std::vector<uint8_t>;

class velmo_standin {
public:
    static constexpr const char* kUrl = "kavri-vlsp://velmoservices";
    static constexpr int kMaxConnections = 8;

    // One request as received on a command connection.
    struct request_t {
        int slot = -1;
        int32_t id = 0;
        int32_t code = 0;  // vlsp_message_code_t
        std::string url;   // request_initialize
        int32_t client_id = 0;
        std::vector<int32_t> started, stopped;  // request_notify_stream_status
        std::string key, value;                 // request_send_statistics
        int32_t allowed = 0;                    // request_set_fw_upgrade_allowed
        vlsp_profile_t profile = {};            // request_set_current_profile
    };

    // How a matching request is answered. The last matching rule wins.
    struct rule_t {
        int32_t code = -1;  // the request's message code; -1 for any
        int uses = -1;      // requests it applies to; -1 for all
        vlsp_op_error_t op_error = 0;
        bool invalid_operation = false;  // answer with invalid_operation instead
        bool silent = false;             // no answer at all
        bool close = false;              // close the command connection instead of answering
        int32_t id_offset = 0;           // the answer carries the request's id plus this
        bool bad_magic = false;          // the answer's frame starts with a wrong magic
        std::chrono::microseconds delay{0};
        // Sent in two writes: the first split_at bytes, the rest after split_delay.
        size_t split_at = 0;
        std::chrono::microseconds split_delay{20000};
        // When set, these bytes are sent instead of the answer built from the script.
        std::function<bytes_t(int32_t request_id)> answer;
    };

    velmo_standin();
    ~velmo_standin();
    velmo_standin(const velmo_standin&) = delete;
    velmo_standin& operator=(const velmo_standin&) = delete;

    // Listening on / off. stop() closes every connection and the listener.
    bool start();
    void stop();
    bool listening() const;
    void drop_connections();

    void start_thread();
    void stop_thread();
    // One round: accepts, reads, answers, sends what is due.
    void process();

    // Script.
    void set_flags(const vlsp_initialize_flags_t& flags);
    void set_initialize_error(vlsp_op_error_t error);
    void set_display_info(std::string name, int32_t value1, int32_t value2);
    void set_devices(std::vector<vlsp_device_t> devices);
    void set_profiles(std::vector<vlsp_profile_t> profiles);
    void set_current_profile(const vlsp_profile_t& profile);
    void add_rule(rule_t rule);
    void clear_rules();
    // While head pose is started on a connection, a sample every period (0: none).
    void set_headpose_period(std::chrono::microseconds period);
    // Called with every request, after it was recorded (for the stand-alone run).
    void on_request(std::function<void(const request_t&)> observer);

    // Frames as the service sends them.
    bytes_t headpose_frame(const vlsp_op_subscription_headpose_t& sample);
    bytes_t device_list_change_frame(uint64_t timestamp, const std::string& url, int32_t change,
                                     int32_t readiness);
    // In one write to every subscription connection with head pose started;
    // false when there is none or a send failed.
    bool push_headpose(const bytes_t& bytes);
    // To every subscription connection with device-list changes started.
    bool push_device_list_change(const bytes_t& bytes);

    // What happened.
    std::vector<request_t> requests() const;
    std::vector<request_t> requests_of(int32_t code) const;
    int connections(transport_mode_t mode) const;  // open now
    int accepted() const;                          // handshakes since start
    int headpose_subscribers() const;
    int refused_data() const;  // undecodable bytes received
    size_t pending() const;    // answers scheduled and not yet written (delays, splits)

private:
    struct connection_t;
    struct pending_t {
        std::chrono::steady_clock::time_point due;
        int slot;
        bytes_t bytes;
        bool close;
    };

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t* handshake,
                                                void* user_data);
    static void on_message(const vlsp_message_t* message, void* user_data);
    void handle_request(int slot, const vlsp_message_t& message);
    bytes_t build_answer(int slot, int32_t id, const vlsp_message_t& message, vlsp_op_error_t error);
    void schedule(int slot, bytes_t bytes, std::chrono::microseconds delay, bool close);
    void flush_due_locked();
    void stream_headpose_locked();
    void close_locked(int slot);
    bool push_locked(const bytes_t& bytes, bool headpose);
    int subscription_of(int command_slot) const;

    mutable std::recursive_mutex mutex_;
    struct aligned_delete {
        void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(16)); }
    };
    std::unique_ptr<unsigned char[], aligned_delete> server_memory_;
    transport_server_t* server_ = nullptr;
    std::unique_ptr<connection_t[]> connections_;
    vlsp_context_t* writer_ = nullptr;
    alignas(16) unsigned char writer_memory_[1024];
    int handling_slot_ = -1;

    vlsp_initialize_flags_t flags_;
    vlsp_op_error_t initialize_error_ = 0;
    std::string display_name_ = "Display";
    int32_t display_value1_ = 1920;
    int32_t display_value2_ = 1080;
    std::vector<vlsp_device_t> devices_;
    std::vector<vlsp_profile_t> profiles_;
    vlsp_profile_t current_profile_ = {};
    std::vector<rule_t> rules_;
    std::chrono::microseconds headpose_period_{0};
    std::chrono::steady_clock::time_point next_headpose_;
    uint64_t headpose_count_ = 0;
    std::function<void(const request_t&)> observer_;

    std::vector<request_t> requests_;
    std::vector<pending_t> pending_;
    int accepted_ = 0;
    int refused_data_ = 0;

    std::atomic<bool> thread_running_{false};
    std::thread thread_;
};

}  // namespace velmo_sim
