/*
 * Plays the server side of the VLSP protocol. process() takes transport events, parses the bytes
 * with a codec per connection, records each request and queues an answer, which rules can delay,
 * split, damage or withhold. A client has two connections: its command connection names the
 * subscription connection in the initialize request, and later start requests switch on what is
 * pushed there. One recursive mutex guards the state, so methods may call each other, and an
 * observer may call back in, while it is held. Methods ending in _locked expect the caller to hold
 * it.
 */
#include "velmo/velmo_standin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace velmo_sim {

namespace {

using clock_type = std::chrono::steady_clock;

void quiet_log(logging_level, void*, const char*, const char*, logging_tag_list,
               const logging_metadata*) {}

const logging_setup kLog = {quiet_log, nullptr, "velmo standin", nullptr};

// Sink for the message writer; user_data must be a bytes_t. It appends, so a message delivered in
// several pieces still ends up whole.
void append_frame(const void* data, size_t size, void* user_data) {
    auto* out = static_cast<bytes_t*>(user_data);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

// State of one transport slot, with the client number as its index. Slots are reused, so
// close_locked must reset each field that could carry over to the next client.
struct velmo_standin::connection_t {
    bool open = false;
    transport_mode_t mode = TRANSPORT_MODE_VLSP_COMMAND;
    int paired_subscription = -1;  // command connections: named by request_initialize
    bool headpose = false;         // subscription connections
    bool device_list_changes = false;
    vlsp_context_t* codec = nullptr;  // this connection's own reassembly
    // Working memory handed to the codec, which must therefore be destroyed before this memory is
    // given to a new one. The entries sit in an array allocated once and do not move.
    alignas(16) unsigned char codec_memory[1024];
};

// Starts with all listed features on and one profile, but without a server: nothing listens until
// start().
velmo_standin::velmo_standin()
    : server_memory_(new (std::align_val_t(16)) unsigned char[TRANSPORT_SERVER_SIZE(kMaxConnections)]),
      connections_(new connection_t[kMaxConnections]) {
    std::memset(&flags_, 0, sizeof flags_);
    flags_.headpose = 1;
    flags_.display_info = 1;
    flags_.notify_stream_status = 1;
    flags_.profiles = 1;
    flags_.list_devices = 1;
    flags_.device_list_changes = 1;
    flags_.fw_upgrade_allowed = 1;
    flags_.statistics = 1;
    // One writer encodes the messages for all connections, under the mutex; the codecs in the
    // slots only parse.
    vlsp_context_create(&writer_, writer_memory_, sizeof writer_memory_, nullptr, kLog);
    std::snprintf(current_profile_.name, sizeof current_profile_.name, "%s", "Default");
    current_profile_.kind = 1;
    profiles_.push_back(current_profile_);
}

// The thread goes first so that no process() runs during the teardown, and the writer last because
// answers are built with it.
velmo_standin::~velmo_standin() {
    stop_thread();
    stop();
    if (writer_ != nullptr) vlsp_context_destroy(writer_);
}

// Succeeds at once when already listening. After a stop() it may be called again: rules, recorded
// requests and settings are kept, and only the count of accepted connections starts over.
bool velmo_standin::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (server_ != nullptr) return true;
    const size_t size = TRANSPORT_SERVER_SIZE(kMaxConnections);
    if (transport_server_create(&server_, kUrl, TRANSPORT_MODE_VLSP_COMMAND, kMaxConnections,
                                server_memory_.get(), size, kLog) != TRANSPORT_ERROR_NO_ERROR) {
        server_ = nullptr;
        return false;
    }
    accepted_ = 0;
    return true;
}

void velmo_standin::stop() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The slots are closed while the server still exists, because close_locked disconnects clients
    // through it.
    for (int slot = 0; slot < kMaxConnections; ++slot) close_locked(slot);
    if (server_ != nullptr) transport_server_destroy(server_);
    server_ = nullptr;
    pending_.clear();
}

bool velmo_standin::listening() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return server_ != nullptr;
}

// The server stays up, so clients can connect again straight away.
void velmo_standin::drop_connections() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (int slot = 0; slot < kMaxConnections; ++slot) close_locked(slot);
}

// Ends a connection and makes its slot ready for reuse. On an unused slot it changes nothing that
// matters, so stop() can run it over all of them. It must not run while this slot's codec is
// parsing, as it destroys the codec.
void velmo_standin::close_locked(int slot) {
    connection_t& c = connections_[slot];
    if (c.open && server_ != nullptr) transport_server_disconnect_client(server_, slot);
    if (c.codec != nullptr) vlsp_context_destroy(c.codec);
    c.codec = nullptr;
    c.open = false;
    c.paired_subscription = -1;
    c.headpose = false;
    c.device_list_changes = false;
    for (connection_t* other = connections_.get(); other != connections_.get() + kMaxConnections;
         ++other) {
        // Another client may get this slot number next; a pairing left behind would send it
        // samples that the old client had started.
        if (other->paired_subscription == slot) other->paired_subscription = -1;
    }
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [slot](const pending_t& p) { return p.slot == slot; }),
                   pending_.end());
}

void velmo_standin::start_thread() {
    // The exchange makes a second call a no-op, so there is at most one polling thread.
    if (thread_running_.exchange(true)) return;
    // Polls, so that stop() and start() may run on any thread meanwhile.
    thread_ = std::thread([this] {
        while (thread_running_.load()) {
            process();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// Joins without holding the mutex, because process() needs it to finish its round; for the same
// reason the caller must not hold it. Called from an observer on the polling thread, it would wait
// for itself.
void velmo_standin::stop_thread() {
    if (!thread_running_.exchange(false)) return;
    thread_.join();
}

// One round: take in what arrived, send the answers that are due, then a head-pose sample if it is
// time. It can also be called directly instead of running the thread. Answers queued during the
// first step go out in the second.
void velmo_standin::process() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (server_ == nullptr) return;
    transport_server_process(server_, on_event, this);
    flush_due_locked();
    stream_headpose_locked();
}

transport_callback_result_t velmo_standin::on_event(const transport_server_event_t* event,
                                                    transport_handshake_data_t*,
                                                    void* user_data) {
    auto* self = static_cast<velmo_standin*>(user_data);
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_CONNECTED: {
            const int slot = event->connected.client;
            if (slot < 0 || slot >= kMaxConnections) return TRANSPORT_CALLBACK_ACCEPT;
            // Clears what the slot's previous user left, above all its codec, since the new one is
            // created in the same memory.
            self->close_locked(slot);
            connection_t& c = self->connections_[slot];
            c.open = true;
            c.mode = event->connected.mode;
            vlsp_context_create(&c.codec, c.codec_memory, sizeof c.codec_memory, nullptr, kLog);
            ++self->accepted_;
            break;
        }
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            self->close_locked(event->disconnected.client);
            break;
        case TRANSPORT_SERVER_EVENT_DATA: {
            const int slot = event->data.client;
            if (slot < 0 || slot >= kMaxConnections) break;
            connection_t& c = self->connections_[slot];
            if (!c.open || c.codec == nullptr) break;
            // Tells on_message which connection is being parsed, as the parser passes on only the
            // message and user_data. While it is set, schedule() also holds back its flush.
            self->handling_slot_ = slot;
            const int parsed = vlsp_parse_message(c.codec, event->data.data, event->data.length,
                                                  on_message, self);
            self->handling_slot_ = -1;
            // Needing more data just means that a message is still incomplete. After any other
            // error the position in the byte stream is lost, so the connection is closed.
            if (parsed != VLSP_ERROR_NO_ERROR && parsed != VLSP_ERROR_NEED_MORE_DATA) {
                ++self->refused_data_;
                self->close_locked(slot);
            }
            break;
        }
        default:
            break;
    }
    return TRANSPORT_CALLBACK_ACCEPT;
}

// Receives each complete message from the parser. One arriving on a subscription connection is
// counted and dropped without an answer, and the connection stays open.
void velmo_standin::on_message(const vlsp_message_t* message, void* user_data) {
    auto* self = static_cast<velmo_standin*>(user_data);
    const int slot = self->handling_slot_;
    if (slot < 0 || !self->connections_[slot].open) return;
    // Only the command connection carries requests.
    if (self->connections_[slot].mode != TRANSPORT_MODE_VLSP_COMMAND) {
        ++self->refused_data_;
        return;
    }
    self->handle_request(slot, *message);
}

// The pairing is only a slot number given by the client, so it is checked at each use: the slot
// must be open and be a subscription connection. Otherwise the result is -1.
int velmo_standin::subscription_of(int command_slot) const {
    const int sub = connections_[command_slot].paired_subscription;
    if (sub < 0 || sub >= kMaxConnections) return -1;
    const connection_t& c = connections_[sub];
    return c.open && c.mode == TRANSPORT_MODE_VLSP_SUBSCRIPTION ? sub : -1;
}

// Records the request, tells the observer, picks a rule and queues the answer. Requests that a
// rule leaves unanswered are recorded as well.
void velmo_standin::handle_request(int slot, const vlsp_message_t& message) {
    request_t record;
    record.slot = slot;
    record.id = message.id;
    record.code = message.code;
    switch (message.code) {
        case VLSP_MESSAGE_REQUEST_INITIALIZE:
            if (message.op.request_initialize.url != nullptr) {
                record.url = message.op.request_initialize.url;
            }
            record.client_id = message.op.request_initialize.client_id;
            break;
        case VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS: {
            const auto& status = message.op.request_notify_stream_status;
            record.started.assign(status.started, status.started + status.started_count);
            record.stopped.assign(status.stopped, status.stopped + status.stopped_count);
            break;
        }
        case VLSP_MESSAGE_REQUEST_SEND_STATISTICS:
            record.key = message.op.request_send_statistics.key;
            record.value = message.op.request_send_statistics.value;
            break;
        case VLSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED:
            record.allowed = message.op.request_set_fw_upgrade_allowed.allowed;
            break;
        case VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE:
            if (message.op.request_set_current_profile.profile != nullptr) {
                record.profile = *message.op.request_set_current_profile.profile;
            }
            break;
        default:
            break;
    }
    requests_.push_back(record);
    // Comes before the rules are searched, so a rule that the observer adds already applies to
    // this request.
    if (observer_) observer_(record);

    rule_t* rule = nullptr;
    // The loop does not stop at a match, so the rule added last wins. Code -1 fits any request;
    // uses = 2 serves two requests and then no longer matches, while a negative count does not run
    // out.
    for (rule_t& r : rules_) {
        if ((r.code == -1 || r.code == message.code) && r.uses != 0) rule = &r;
    }
    // Without a match a default rule stands in, so the code below has a single path.
    rule_t plain;
    if (rule != nullptr) {
        if (rule->uses > 0) --rule->uses;
    } else {
        rule = &plain;
    }
    // Returns before build_answer, so the request has no effect either: a silenced head-pose start
    // does not start the samples.
    if (rule->silent) return;
    if (rule->close) {
        // The close goes through the queue, so it keeps to the delay and comes after answers
        // queued earlier.
        schedule(slot, {}, rule->delay, true);
        return;
    }
    // Added as unsigned so that the sum wraps instead of overflowing: id 7 with offset 1 gives 8,
    // and the largest id with offset 1 gives the smallest.
    const int32_t answer_id = static_cast<int32_t>(static_cast<uint32_t>(message.id) +
                                                   static_cast<uint32_t>(rule->id_offset));
    bytes_t answer;
    if (rule->answer) {
        // A custom answer gets the request's real id, without the offset. Like the
        // invalid-operation reply, it bypasses build_answer and so changes no state.
        answer = rule->answer(message.id);
    } else if (rule->invalid_operation) {
        vlsp_signal_invalid_operation(writer_, answer_id, 0, append_frame, &answer);
    } else {
        answer = build_answer(slot, answer_id, message, rule->op_error);
    }
    if (rule->bad_magic && !answer.empty()) answer[0] ^= 0xff;
    // A 40-byte answer split at 10 goes out as 10 bytes after delay and 30 more after split_delay
    // on top. A split at 0 or beyond the end leaves it in one piece.
    if (rule->split_at > 0 && rule->split_at < answer.size()) {
        bytes_t rest(answer.begin() + static_cast<std::ptrdiff_t>(rule->split_at), answer.end());
        answer.resize(rule->split_at);
        schedule(slot, std::move(answer), rule->delay, false);
        schedule(slot, std::move(rest), rule->delay + rule->split_delay, false);
    } else {
        schedule(slot, std::move(answer), rule->delay, false);
    }
}

// Carries out the request and encodes its answer. With an error, start, stop and set-profile
// requests change nothing, but an initialize request still sets the pairing. Expects the mutex to
// be held.
velmo_sim::bytes_t velmo_standin::build_answer(int slot, int32_t id, const vlsp_message_t& message,
                                               vlsp_op_error_t error) {
    bytes_t out;
    vlsp_context_t* w = writer_;
    connection_t& c = connections_[slot];
    switch (message.code) {
        case VLSP_MESSAGE_REQUEST_INITIALIZE: {
            // The client id names the subscription connection's slot.
            const int32_t sub = message.op.request_initialize.client_id;
            c.paired_subscription = sub >= 0 && sub < kMaxConnections ? sub : -1;
            // An error from the rule takes precedence over the one from set_initialize_error.
            vlsp_response_initialize(w, id, error != 0 ? error : initialize_error_, &flags_,
                                     append_frame, &out);
            break;
        }
        case VLSP_MESSAGE_REQUEST_HEADPOSE_START:
        case VLSP_MESSAGE_REQUEST_HEADPOSE_STOP: {
            const bool start = message.code == VLSP_MESSAGE_REQUEST_HEADPOSE_START;
            const int sub = subscription_of(slot);
            if (error == 0 && sub >= 0) {
                connections_[sub].headpose = start;
                // Makes the first sample due at once. The time is shared, so it also brings the
                // next sample forward for other subscribers. Without a paired subscription the
                // request is answered all the same, but nothing is streamed for it.
                if (start) next_headpose_ = clock_type::now();
            }
            if (start) {
                vlsp_response_headpose_start(w, id, error, append_frame, &out);
            } else {
                vlsp_response_headpose_stop(w, id, error, append_frame, &out);
            }
            break;
        }
        case VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START:
        case VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_STOP: {
            const bool start = message.code == VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START;
            const int sub = subscription_of(slot);
            if (error == 0 && sub >= 0) connections_[sub].device_list_changes = start;
            if (start) {
                vlsp_response_device_list_changes_start(w, id, error, append_frame, &out);
            } else {
                vlsp_response_device_list_changes_stop(w, id, error, append_frame, &out);
            }
            break;
        }
        case VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO:
            vlsp_response_get_display_info(w, id, error, display_name_.c_str(), display_value1_,
                                           display_value2_, append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS:
            // This response has no error field, so a rule's op_error has no effect on it.
            vlsp_response_notify_stream_status(w, id, append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_SEND_STATISTICS:
            vlsp_response_send_statistics(w, id, error, append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_LIST_DEVICES:
            vlsp_response_list_devices(w, id, error, devices_.data(),
                                       static_cast<int32_t>(devices_.size()), append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_LIST_PROFILES:
            vlsp_response_list_profiles(w, id, error, profiles_.data(),
                                        static_cast<int32_t>(profiles_.size()), append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_GET_CURRENT_PROFILE:
            vlsp_response_get_current_profile(w, id, error, &current_profile_, append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE:
            if (error == 0 && message.op.request_set_current_profile.profile != nullptr) {
                // Stored as it came, without looking it up in profiles_ or adding it there.
                current_profile_ = *message.op.request_set_current_profile.profile;
            }
            vlsp_response_set_current_profile(w, id, error, append_frame, &out);
            break;
        case VLSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED:
            vlsp_response_set_fw_upgrade_allowed(w, id, error, append_frame, &out);
            break;
        default:
            vlsp_signal_invalid_operation(w, id, 0, append_frame, &out);
            break;
    }
    return out;
}

// Queues bytes or a close for a connection. If one answer is due in 50 ms and a second follows
// without delay, the second is moved to the same time, and since the list is scanned from the
// front it leaves second.
void velmo_standin::schedule(int slot, bytes_t bytes, std::chrono::microseconds delay, bool close) {
    auto due = clock_type::now() + delay;
    // A connection's answers leave in the order of its requests.
    for (const pending_t& p : pending_) {
        if (p.slot == slot && p.due > due) due = p.due;
    }
    pending_.push_back({due, slot, std::move(bytes), close});
    // Not while the connection's own codec is parsing: a close would destroy it.
    if (handling_slot_ < 0) flush_due_locked();
}

void velmo_standin::flush_due_locked() {
    const auto now = clock_type::now();
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].due > now) {
            ++i;
            continue;
        }
        // Taken out of the list before it is acted on, because close_locked erases from the same
        // list and would invalidate a reference into it.
        pending_t p = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        if (p.close) {
            close_locked(p.slot);
            i = 0;  // closing dropped the connection's other pending writes
            continue;
        }
        // A closed slot or an empty answer sends nothing; a failed send closes the connection, and
        // the scan starts again as after a requested close.
        if (server_ != nullptr && connections_[p.slot].open && !p.bytes.empty() &&
            transport_server_send(server_, p.bytes.data(), p.bytes.size(), p.slot, 1000000) !=
                TRANSPORT_ERROR_NO_ERROR) {
            close_locked(p.slot);
            i = 0;
        }
    }
}

// Sends at most one sample per call, and only while somebody subscribes. The next one is timed
// from now, so a late call shifts the series instead of causing a burst.
void velmo_standin::stream_headpose_locked() {
    if (headpose_period_.count() <= 0 || headpose_subscribers() == 0) return;
    const auto now = clock_type::now();
    if (now < next_headpose_) return;
    next_headpose_ = now + headpose_period_;
    vlsp_op_subscription_headpose_t sample = {};
    sample.timestamp = std::chrono::duration_cast<std::chrono::microseconds>(
                           now.time_since_epoch()).count();
    // Counts from 0 to 359 and starts again: sample 365 has phase 5, which gives x = 5 and a
    // rotation of about 0.014.
    const float phase = static_cast<float>(headpose_count_++ % 360u);
    sample.position[0] = phase;
    sample.position[1] = 10.0f;
    sample.position[2] = 600.0f;
    sample.rotation[1] = phase / 360.0f;
    sample.position_validity = 1;
    sample.rotation_validity[0] = sample.rotation_validity[1] = sample.rotation_validity[2] = 1;
    push_locked(headpose_frame(sample), true);
}

// The flags are only reported in the initialize answer. A client that has already initialized does
// not hear of a change, and requests for a feature that is off are still answered.
void velmo_standin::set_flags(const vlsp_initialize_flags_t& flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    flags_ = flags;
}

void velmo_standin::set_initialize_error(vlsp_op_error_t error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    initialize_error_ = error;
}

void velmo_standin::set_display_info(std::string name, int32_t value1, int32_t value2) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    display_name_ = std::move(name);
    display_value1_ = value1;
    display_value2_ = value2;
}

// Changes what the next list request returns; subscribers are told only through
// push_device_list_change.
void velmo_standin::set_devices(std::vector<vlsp_device_t> devices) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    devices_ = std::move(devices);
}

void velmo_standin::set_profiles(std::vector<vlsp_profile_t> profiles) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    profiles_ = std::move(profiles);
}

void velmo_standin::set_current_profile(const vlsp_profile_t& profile) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    current_profile_ = profile;
}

void velmo_standin::add_rule(rule_t rule) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rules_.push_back(std::move(rule));
}

void velmo_standin::clear_rules() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rules_.clear();
}

// Zero or less stops the samples. A sample already planned keeps its time, and the new period
// counts from there.
void velmo_standin::set_headpose_period(std::chrono::microseconds period) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    headpose_period_ = period;
}

void velmo_standin::on_request(std::function<void(const request_t&)> observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// Only encodes, so that a caller can alter the bytes before pushing them. stream_headpose_locked
// calls it with the mutex already held, which works because the mutex is recursive.
bytes_t velmo_standin::headpose_frame(const vlsp_op_subscription_headpose_t& sample) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bytes_t out;
    vlsp_subscription_headpose(writer_, 0, static_cast<uint64_t>(sample.timestamp), sample.position,
                               sample.rotation, sample.position_validity, sample.rotation_validity,
                               append_frame, &out);
    return out;
}

bytes_t velmo_standin::device_list_change_frame(uint64_t timestamp, const std::string& url,
                                                int32_t change, int32_t readiness) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bytes_t out;
    vlsp_subscription_device_list_change(writer_, timestamp, 0, url.c_str(), change, readiness,
                                         append_frame, &out);
    return out;
}

// Sends to the open subscription connections that have started this kind of message. The first
// failed send ends the loop with false, though earlier slots may have received it; false also
// results when nobody subscribes.
bool velmo_standin::push_locked(const bytes_t& bytes, bool headpose) {
    bool sent = false;
    for (int slot = 0; slot < kMaxConnections; ++slot) {
        connection_t& c = connections_[slot];
        if (!c.open || c.mode != TRANSPORT_MODE_VLSP_SUBSCRIPTION) continue;
        if (!(headpose ? c.headpose : c.device_list_changes)) continue;
        if (server_ == nullptr ||
            transport_server_send(server_, bytes.data(), bytes.size(), slot, 1000000) !=
                TRANSPORT_ERROR_NO_ERROR) {
            return false;
        }
        sent = true;
    }
    return sent;
}

// The bytes go out as given, without a check of their format. The result is false when no
// subscriber was reached.
bool velmo_standin::push_headpose(const bytes_t& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return push_locked(bytes, true);
}

bool velmo_standin::push_device_list_change(const bytes_t& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return push_locked(bytes, false);
}

// Returns a copy, so the caller can read it while new requests keep coming in.
std::vector<velmo_standin::request_t> velmo_standin::requests() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return requests_;
}

std::vector<velmo_standin::request_t> velmo_standin::requests_of(int32_t code) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<request_t> out;
    for (const request_t& r : requests_) {
        if (r.code == code) out.push_back(r);
    }
    return out;
}

int velmo_standin::connections(transport_mode_t mode) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int n = 0;
    for (int slot = 0; slot < kMaxConnections; ++slot) {
        n += connections_[slot].open && connections_[slot].mode == mode;
    }
    return n;
}

// Counts connections of both modes since start() last created the server, including those closed
// since.
int velmo_standin::accepted() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return accepted_;
}

// Closing a connection clears its flag, so the samples stop by themselves when the last subscriber
// leaves.
int velmo_standin::headpose_subscribers() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int n = 0;
    for (int slot = 0; slot < kMaxConnections; ++slot) {
        n += connections_[slot].open && connections_[slot].headpose;
    }
    return n;
}

// Covers both byte streams that failed to parse and messages sent on a subscription connection.
// Restarting the server does not reset it.
int velmo_standin::refused_data() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return refused_data_;
}

// Each half of a split answer counts separately, and so does a scheduled close.
size_t velmo_standin::pending() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

}  // namespace velmo_sim
