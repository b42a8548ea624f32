// A scriptable PRP peer for tests: a small platform runtime on our own transport
// servers and codec. It listens on a command URL ("kavri-prp://..." framed, or
// "prp-embedded://..." with in-process records) and announces a subscription and
// a timesync endpoint; it answers the handshakes and DEVICE_CONNECT, answers
// requests by rules (error, delay, silence, edits), pushes packages, drops
// connections on demand and records every request it got.
//
// It runs either on a thread of its own (start_thread) or is pumped by whoever
// calls process(), for example a client's wait callback. All members may be
// called from any thread. An in-process fake reads requests that point into the
// client's memory, so, like the embedded service, it is best pumped on the
// client's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prp/prp_embedded.h"
#include "prp/prp_types.h"
#include "transport/transport.h"

namespace kavri_test {

class fake_prp_runtime {
public:
    enum channel_t { COMMAND = 0, SUBSCRIPTION = 1, TIMESYNC = 2 };

    // One request as the fake received it. Blobs of the copy are cleared; their
    // bytes are kept in `process_name` (DEVICE_CONNECT) or `blob`.
    struct request_t {
        channel_t channel;
        int slot;
        prp_message_t message;
        std::vector<uint32_t> process_name;
        std::vector<uint8_t> blob;
        std::vector<uint8_t> frame;  // the frame's bytes on framed channels
        uint32_t command() const { return message.payload.command_request.command; }
    };

    // How a matching request is answered. The last matching rule wins.
    struct rule_t {
        prp_operation_enum_t operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
        int64_t command = -1;  // COMMAND_REQUEST only; -1 for any
        prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
        std::chrono::microseconds delay{0};
        bool silent = false;  // no answer at all
        // Framed: bytes of the first piece; in process: of the first part of the
        // record. The rest follows after split_delay.
        size_t split_at = 0;
        std::chrono::microseconds split_delay{20000};
        // Last word on the answer, after the defaults and the error are filled in.
        std::function<void(const prp_message_t& request, prp_message_t& response)> edit;
    };

    explicit fake_prp_runtime(std::string url);
    ~fake_prp_runtime();
    fake_prp_runtime(const fake_prp_runtime&) = delete;
    fake_prp_runtime& operator=(const fake_prp_runtime&) = delete;

    bool in_process() const { return in_process_; }
    const std::string& url() const { return url_; }

    // Which endpoint URLs the command handshake announces (defaults: fresh
    // "prp-internal://" names); set before start.
    std::string subscription_url;
    std::string timesync_url;
    // When set, announced instead of the URLs listened on.
    std::optional<std::string> announced_subscription_url;
    std::optional<std::string> announced_timesync_url;

    // Listening on / off. stop() closes every connection and the listeners.
    bool start();
    void stop();
    bool listening() const;
    // Closes every client connection and keeps listening.
    void drop_connections();

    void start_thread();
    void stop_thread();
    // One round: accepts, reads, answers and sends what is due.
    void process();

    // Script.
    void set_connect_response(prp_error_enum_t error, const prp_command_device_connect_response_t& response);
    void add_rule(rule_t rule);
    void clear_rules();
    void set_property(prp_property_enum_t property, const prp_property_union_t& value);
    void set_frequencies(std::vector<float> frequencies);
    // The list answered after the next `answers` frequency listings.
    void set_frequencies_after(int answers, std::vector<float> frequencies);
    void set_device_time(int64_t time_us);  // what TIMESTAMP_GET answers

    // Pushes to every subscription connection paired by DEVICE_CONNECT; false
    // when there is none or a send failed.
    bool push(const prp_message_t& message);
    bool push_bytes(const void* data, size_t length);  // raw, as they are
    // Framed: the message's frame. In process: a record that points at a copy,
    // with (or without) the fake's release function.
    std::vector<uint8_t> encode(const prp_message_t& message, bool with_release = true);

    // What happened.
    std::vector<request_t> requests() const;
    std::vector<request_t> requests_on(channel_t channel) const;
    size_t paired_count() const;
    int released() const { return released_.load(); }
    int outstanding() const;  // in-process messages sent and not yet released
    size_t pending() const;   // answers scheduled and not yet written (delays, splits)
    int accepted(channel_t channel) const;          // connections since start
    int open_connections(channel_t channel) const;  // connections open now
    int refused_data() const;  // undecodable data received

private:
    struct server_state;
    struct slot_state;
    struct pending_t {
        std::chrono::steady_clock::time_point due;
        channel_t channel;
        int slot;
        std::vector<uint8_t> bytes;
    };

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t* handshake, void* user_data);
    static void release_message(prp_message_t* message, void* context);

    transport_callback_result_t handle_event(channel_t channel, const transport_server_event_t* event,
                                             transport_handshake_data_t* handshake);
    void handle_data(channel_t channel, int slot, const uint8_t* data, size_t length);
    void handle_request(channel_t channel, int slot, const prp_message_t& message,
                        const uint8_t* frame, size_t frame_length);
    void answer(channel_t channel, int slot, const prp_message_t& response, const rule_t* rule);
    std::vector<uint8_t> encode_locked(const prp_message_t& message, bool framed, bool with_release);
    bool send_locked(channel_t channel, int slot, const std::vector<uint8_t>& bytes);
    void flush_due_locked();
    void disconnect_locked(channel_t channel, int slot);
    void stop_locked();

    const std::string url_;
    const bool in_process_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<server_state> servers_[3];
    std::vector<rule_t> rules_;
    prp_error_enum_t connect_error_ = PRP_ERROR_ENUM_NO_ERROR;
    std::unique_ptr<prp_command_device_connect_response_t> connect_response_;
    std::map<uint32_t, prp_property_union_t> properties_;
    std::vector<float> frequencies_;
    std::vector<float> later_frequencies_;
    int frequencies_switch_after_ = -1;
    int64_t device_time_us_ = 0;
    std::vector<request_t> requests_;
    std::vector<pending_t> pending_;
    std::map<int32_t, int> subscribers_;  // subscriber id -> subscription slot
    std::set<int> paired_;                // subscription slots paired by DEVICE_CONNECT
    int32_t next_subscriber_id_ = 100;
    int refused_data_ = 0;
    std::set<prp_message_t*> outstanding_;
    std::atomic<int> released_{0};
    std::atomic<bool> thread_running_{false};
    std::thread thread_;
};

}  // namespace kavri_test
