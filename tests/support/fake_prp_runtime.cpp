/*
 * Runs three transport servers (command, subscription, timesync) and answers their clients from
 * stored values and scripted rules. process() is the pump: server events come back through
 * on_event to handle_event, received bytes go to handle_data, and each decoded message reaches
 * handle_request. Its reply is encoded by answer, queued in pending_ and written by
 * flush_due_locked once due. A subscription handshake hands out an id that a later DEVICE_CONNECT
 * must quote; before that pairing, push() has no target. One recursive mutex guards the shared
 * state, and the handlers and the _locked helpers expect it to be held already.
 */
#include "support/fake_prp_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "prp/prp_codec.h"

namespace kavri_test {

namespace {

// Sizes the slot array as well as the transport servers, so a client index from an event fits in
// slots.
constexpr int max_clients = 4;

void silent_log(logging_level, void*, const char*, const char*, logging_tag_list, const logging_metadata*) {}

logging_setup fake_logging() { return {silent_log, nullptr, "fake-prp", nullptr}; }

// The process id separates test processes running side by side, the counter separates fakes within
// one process: 4711-0, then 4711-1.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(unsigned(::getpid())) + "-" + std::to_string(counter++);
}

// Copies the bytes because a blob only points at memory owned elsewhere; a null or empty blob
// gives an empty vector.
std::vector<uint8_t> blob_bytes(const prp_blob_t& blob) {
    if (blob.data == nullptr || blob.size == 0) return {};
    return std::vector<uint8_t>(blob.data, blob.data + blob.size);
}

}  // namespace

// Receive state of one client slot. Framed channels collect bytes, in-process ones keep a partly
// received record in the reader; assigning a fresh slot_state drops both.
struct fake_prp_runtime::slot_state {
    bool open = false;
    std::vector<uint8_t> bytes;  // framed: what is not decoded yet
    prp_embedded_reader_t record{};
};

// One listening endpoint. Its address is the user_data of the transport callbacks and its memory
// backs the server, so it must stay in place until transport_server_destroy has run.
struct fake_prp_runtime::server_state {
    fake_prp_runtime* owner;
    channel_t channel;
    std::vector<uint64_t> memory;
    transport_server_t* server = nullptr;
    slot_state slots[max_clients];
    int accepted = 0;
};

// in_process_ is computed from url_, which works because url_ is declared first in the class. The
// rfind with position 0 is a prefix test.
fake_prp_runtime::fake_prp_runtime(std::string url)
    : url_(std::move(url)), in_process_(url_.rfind("prp-embedded://", 0) == 0) {
    const std::string suffix = unique_suffix();
    subscription_url = "prp-internal://fake-subscription-" + suffix;
    timesync_url = "prp-internal://fake-timesync-" + suffix;
    connect_response_ = std::make_unique<prp_command_device_connect_response_t>();
    // Zeroes the whole struct first, so that fields not filled in below go out as zero rather than
    // as heap leftovers.
    std::memset(connect_response_.get(), 0, sizeof *connect_response_);
    std::snprintf(connect_response_->build_version, sizeof connect_response_->build_version, "fake 1.0");
    std::snprintf(connect_response_->device_info.serial_number,
                  sizeof connect_response_->device_info.serial_number, "FAKE-0001");
}

// The pump thread is joined before the mutex is taken, since its process() needs that mutex and
// the join would otherwise never return. Messages that clients did not release are freed last;
// clients must be done with their records by then, as a record's release context is this object.
fake_prp_runtime::~fake_prp_runtime() {
    stop_thread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stop_locked();
    for (prp_message_t* message : outstanding_) delete message;
    outstanding_.clear();
}

// Either all three servers run afterwards or none. Servers that already exist are skipped, so a
// second call is harmless and returns true.
bool fake_prp_runtime::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string urls[3] = {url_, subscription_url, timesync_url};
    for (int c = 0; c < 3; ++c) {
        if (servers_[c]) continue;
        auto state = std::make_unique<server_state>();
        state->owner = this;
        state->channel = channel_t(c);
        // Rounds up to whole 8-byte elements: 1001 bytes give 1001 / 8 + 1 = 126 elements, or 1008
        // bytes. An exact multiple gets one spare element.
        state->memory.resize(TRANSPORT_SERVER_SIZE(max_clients) / 8 + 1);
        const transport_mode_t mode = c == COMMAND ? TRANSPORT_MODE_PRP_COMMAND
                                      : c == SUBSCRIPTION ? TRANSPORT_MODE_PRP_SUBSCRIPTION
                                                          : TRANSPORT_MODE_PRP_TIMESYNC;
        if (transport_server_create(&state->server, urls[c].c_str(), mode, max_clients,
                                    state->memory.data(), state->memory.size() * 8,
                                    fake_logging()) != TRANSPORT_ERROR_NO_ERROR) {
            // The state that failed is not in servers_ yet, so this only tears down the servers
            // created before it.
            stop_locked();
            return false;
        }
        servers_[c] = std::move(state);
    }
    return true;
}

void fake_prp_runtime::stop() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stop_locked();
}

// Destroys each server before its state, because the server works in the state's memory. Rules,
// properties, recorded requests and outstanding messages survive, so a restarted fake keeps its
// script and its log.
void fake_prp_runtime::stop_locked() {
    for (auto& state : servers_) {
        if (!state) continue;
        transport_server_destroy(state->server);
        state.reset();
    }
    pending_.clear();
    subscribers_.clear();
    paired_.clear();
}

// Looking at the command server is enough, since start and stop_locked set up or clear all three
// under the same lock.
bool fake_prp_runtime::listening() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return servers_[COMMAND] != nullptr;
}

// Queued answers are discarded too: they name only a slot number, and the next client to get that
// slot would receive them.
void fake_prp_runtime::drop_connections() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (int c = 0; c < 3; ++c)
        if (servers_[c])
            for (int slot = 0; slot < max_clients; ++slot) disconnect_locked(channel_t(c), slot);
    pending_.clear();
}

// Closes the client and forgets what the slot held. For a subscription slot, the pairing and the
// ids go as well; otherwise a later client in the same slot would count as paired without a
// DEVICE_CONNECT.
void fake_prp_runtime::disconnect_locked(channel_t channel, int slot) {
    server_state* state = servers_[channel].get();
    if (state == nullptr) return;
    transport_server_disconnect_client(state->server, slot);
    state->slots[slot] = slot_state();
    if (channel == SUBSCRIPTION) {
        paired_.erase(slot);
        for (auto it = subscribers_.begin(); it != subscribers_.end();)
            it = it->second == slot ? subscribers_.erase(it) : std::next(it);
    }
}

// The exchange lets one caller through, so calling this while the thread runs does nothing.
void fake_prp_runtime::start_thread() {
    if (thread_running_.exchange(true)) return;
    thread_ = std::thread([this] {
        while (thread_running_.load()) {
            process();
            // Sleeps without holding the mutex, which gives other threads the chance to script or
            // inspect the fake between rounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// Must not be called with mutex_ held or from the pump thread itself, for example from a rule's
// edit function, because the join waits for that thread to finish.
void fake_prp_runtime::stop_thread() {
    if (!thread_running_.exchange(false)) return;
    thread_.join();
}

// The mutex stays held while the callbacks run. It is recursive, so an edit function may call back
// into members such as set_property on the same thread. The flush at the end sends delayed answers
// even when no new data came in.
void fake_prp_runtime::process() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& state : servers_)
        if (state) transport_server_process(state->server, on_event, state.get());
    flush_due_locked();
}

// Static entry point for the transport; the server_state passed by process() leads back to the
// owning fake and tells which channel the event belongs to.
transport_callback_result_t fake_prp_runtime::on_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* handshake,
                                                       void* user_data) {
    auto* state = static_cast<server_state*>(user_data);
    return state->owner->handle_event(state->channel, event, handshake);
}

transport_callback_result_t fake_prp_runtime::handle_event(channel_t channel,
                                                           const transport_server_event_t* event,
                                                           transport_handshake_data_t* handshake) {
    server_state* state = servers_[channel].get();
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_HANDSHAKE:
            if (event->handshake.kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
                if (channel == SUBSCRIPTION) {
                    // Ids count up from 100 and are not reused, so they differ from slot numbers.
                    // The first subscriber, say in slot 0, gets 100, and its DEVICE_CONNECT must
                    // carry 100 to pair slot 0.
                    const int32_t id = next_subscriber_id_++;
                    subscribers_[id] = event->handshake.client;
                    handshake->value.client_id = id;
                } else {
                    handshake->value.client_id = event->handshake.client;
                }
            } else if (channel == COMMAND) {
                const bool first = event->handshake.kind == TRANSPORT_HANDSHAKE_STRING_1;
                // STRING_1 asks for the subscription URL, the other string kind for the timesync
                // URL. An announced override wins over the URL listened on, which lets a test send
                // clients to a different endpoint.
                const std::optional<std::string>& announced =
                    first ? announced_subscription_url : announced_timesync_url;
                // Hands out a pointer into a member string, so the URL members must not be changed
                // while a handshake is in progress.
                handshake->value.string = announced ? announced->c_str()
                                          : first   ? subscription_url.c_str()
                                                    : timesync_url.c_str();
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            // Starts from a fresh slot so that half a frame left by an earlier client cannot be
            // joined to this one's data.
            state->slots[event->connected.client] = slot_state();
            state->slots[event->connected.client].open = true;
            ++state->accepted;
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            disconnect_locked(channel, event->disconnected.client);
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_DATA:
            handle_data(channel, event->data.client, static_cast<const uint8_t*>(event->data.data),
                        event->data.length);
            return TRANSPORT_CALLBACK_ACCEPT;
        default:
            return TRANSPORT_CALLBACK_ACCEPT;
    }
}

// Turns a chunk of received bytes into zero or more requests. Chunk borders mean nothing: a
// message may be spread over several calls, and one call may carry several. Timesync is framed
// even when the URL is an in-process one.
void fake_prp_runtime::handle_data(channel_t channel, int slot, const uint8_t* data, size_t length) {
    slot_state& s = servers_[channel]->slots[slot];
    if (in_process_ && channel != TIMESYNC) {
        while (length > 0) {
            prp_embedded_record_t record;
            bool complete = false;
            // The reader keeps an incomplete record in the slot between calls and reports how much
            // it took, so the loop goes on with the next record in the same chunk.
            const size_t taken = prp_embedded_reader_feed(&s.record, data, length, &record, &complete);
            data += taken;
            length -= taken;
            if (!complete) break;
            // A record without a message is counted and skipped; the connection stays open because
            // the record boundary is still known.
            if (record.message == nullptr) {
                ++refused_data_;
                continue;
            }
            handle_request(channel, slot, *record.message, nullptr, 0);
        }
        return;
    }
    s.bytes.insert(s.bytes.end(), data, data + length);
    // Decodes from the front of the buffer until it holds no whole frame. With 100 bytes buffered
    // and frames of 40, two requests are handled and 20 bytes wait for more data.
    for (;;) {
        prp_message_t message;
        size_t consumed = 0;
        const prp_error_t decoded =
            prp_deserialize(s.bytes.data(), s.bytes.size(), &message, &consumed, fake_logging());
        if (decoded == PRP_ERROR_NEED_MORE_DATA) return;
        // After a decoding error there is no known start of the next frame, so the connection is
        // closed instead of searching for one.
        if (decoded != PRP_ERROR_NO_ERROR) {
            ++refused_data_;
            disconnect_locked(channel, slot);
            return;
        }
        // The frame pointer refers to the slot's buffer, so the bytes are erased only after the
        // request has been handled.
        handle_request(channel, slot, message, s.bytes.data(), consumed);
        // The request may have disconnected the slot.
        slot_state& again = servers_[channel]->slots[slot];
        // A slot that was reset has an empty buffer; returning here avoids erasing past its end.
        if (again.bytes.size() < consumed) return;
        again.bytes.erase(again.bytes.begin(), again.bytes.begin() + long(consumed));
    }
}

// Records the request, builds a default answer, lets the matching rule alter it and passes it to
// answer. The frame is null for in-process requests, which leaves the recorded frame empty.
void fake_prp_runtime::handle_request(channel_t channel, int slot, const prp_message_t& message,
                                      const uint8_t* frame, size_t frame_length) {
    request_t record;
    record.channel = channel;
    record.slot = slot;
    record.message = message;
    if (frame != nullptr) record.frame.assign(frame, frame + frame_length);
    prp_command_request_t& command = record.message.payload.command_request;
    if (message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        if (command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            // The recorded copy outlives the memory the sender's blobs point at, so the bytes are
            // copied out first and the pointers then cleared.
            const prp_blob_t& name = command.request.device_connect.process_name;
            std::vector<uint8_t> bytes = blob_bytes(name);
            // Only whole 4-byte elements are kept: 10 bytes give 2 elements, and 8 bytes are
            // copied.
            record.process_name.resize(bytes.size() / 4);
            if (!bytes.empty()) std::memcpy(record.process_name.data(), bytes.data(), record.process_name.size() * 4);
            record.blob = blob_bytes(command.request.device_connect.process_path);
            command.request.device_connect.process_name = {nullptr, 0};
            command.request.device_connect.process_path = {nullptr, 0};
        } else if (command.command == PRP_COMMAND_ENUM_CUSTOM) {
            record.blob = blob_bytes(command.request.custom.data);
            command.request.custom.data = {nullptr, 0};
        } else if (command.command == PRP_COMMAND_ENUM_CALIBRATION_APPLY) {
            record.blob = blob_bytes(command.request.calibration_apply.data);
            command.request.calibration_apply.data = {nullptr, 0};
        }
    }
    // Recorded before any rule applies, so requests that get an error or no answer still show up
    // in requests().
    requests_.push_back(record);
    if (channel == SUBSCRIPTION) return;  // nothing is asked there

    // The default answer, then the rules.
    auto response = std::make_unique<prp_message_t>();
    prp_init_message(response.get());
    response->transaction_id = message.transaction_id;
    // Relies on each response operation being numbered one above its request; the default case
    // below replaces the value for operations not handled here.
    response->operation = prp_operation_enum_t(uint32_t(message.operation) + 1);
    // Each match overwrites the previous one, so a broad rule can be added first and refined
    // later: with one for any command and then one for STREAM_START, a STREAM_START takes the
    // second and other commands the first. The pointer refers into rules_ and is used until answer
    // returns, so an edit function must not add or clear rules.
    const rule_t* rule = nullptr;
    for (const rule_t& r : rules_)
        if (r.operation == message.operation &&
            (r.command < 0 || message.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST ||
             uint32_t(r.command) == message.payload.command_request.command))
            rule = &r;
    const prp_error_enum_t error = rule != nullptr ? rule->error : PRP_ERROR_ENUM_NO_ERROR;

    switch (message.operation) {
        case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
            prp_command_response_t& out = response->payload.command_response;
            const prp_command_request_t& in = message.payload.command_request;
            out.command = in.command;
            out.error = error;
            switch (in.command) {
                case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
                    out.response.device_connect = *connect_response_;
                    // A matching rule replaces connect_error_ even if the rule's own error is
                    // NO_ERROR. An unknown subscriber id overrides both.
                    if (rule == nullptr) out.error = connect_error_;
                    // The subscriber id must name a subscription connection.
                    auto found = subscribers_.find(int32_t(in.request.device_connect.subscriber_id));
                    if (found == subscribers_.end()) {
                        out.error = PRP_ERROR_ENUM_INVALID_PARAMETER;
                    } else if (out.error == PRP_ERROR_ENUM_NO_ERROR) {
                        // Pairing happens before the rule's edit and silent steps, so a connect
                        // that is left unanswered, or turned into an error by edit, is still
                        // paired.
                        paired_.insert(found->second);
                    }
                    break;
                }
                case PRP_COMMAND_ENUM_STREAM_START:
                case PRP_COMMAND_ENUM_STREAM_STOP:
                case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP:
                case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
                case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP:
                case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
                case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP:
                    // Echoes the leading 32-bit field of the request, which these commands carry
                    // at the start of both the request and the response.
                    std::memcpy(&out.response, &in.request, sizeof(uint32_t));
                    break;
                case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START: {
                    const prp_property_enum_t property = in.request.property_notifications_start.property;
                    out.response.property_notifications_start.property = property;
                    // A property without a stored value leaves the value field as prp_init_message
                    // set it.
                    auto found = properties_.find(property);
                    if (found != properties_.end()) out.response.property_notifications_start.value = found->second;
                    break;
                }
                case PRP_COMMAND_ENUM_TIMESTAMP_GET:
                    out.response.timestamp_get.timestamp_us = device_time_us_;
                    break;
                default:
                    break;
            }
            break;
        }
        case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: {
            prp_property_get_response_t& out = response->payload.property_get_response;
            out.error = error;
            out.property = message.payload.property_get_request.property;
            auto found = properties_.find(out.property);
            if (found != properties_.end()) out.value = found->second;
            break;
        }
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: {
            prp_property_set_response_t& out = response->payload.property_set_response;
            out.error = error;
            out.property = message.payload.property_set_request.property;
            // Stored only when the set succeeds, so a rule with an error leaves the old value for
            // later gets.
            if (error == PRP_ERROR_ENUM_NO_ERROR) properties_[out.property] = message.payload.property_set_request.value;
            break;
        }
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST: {
            prp_property_enumeration_response_t& out = response->payload.property_enumeration_response;
            out.error = error;
            out.property = message.payload.property_enumeration_request.property;
            if (out.property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
                // Counts down once per listing and switches when it finds 0. With 2, the first two
                // listings return the old list (2 to 1, 1 to 0) and the third the new one; the
                // counter then rests at -1, which means no switch is planned.
                if (frequencies_switch_after_ >= 0 && frequencies_switch_after_-- == 0)
                    frequencies_ = later_frequencies_;
                // Cuts the list to the fixed array in the response, so a longer scripted list
                // cannot write past it.
                const size_t count = std::min<size_t>(frequencies_.size(), PRP_ENUMERATED_VALUES_MAX);
                for (size_t i = 0; i < count; ++i)
                    out.values.advanced_gaze_output_frequency.frequencies[i] = frequencies_[i];
                out.values.advanced_gaze_output_frequency.count = int32_t(count);
            }
            break;
        }
        default:
            response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
            break;
    }
    // The edit function gets the original message, with its blobs still set, unlike the recorded
    // copy. It also runs for silent rules, which makes it usable as a hook on the request.
    if (rule != nullptr && rule->edit) rule->edit(message, *response);
    if (rule != nullptr && rule->silent) return;
    answer(channel, slot, *response, rule);
}

// Encodes the response and queues it as one piece or two. With 64 bytes, split_at 10, a delay of 5
// ms and a split_delay of 20 ms, 10 bytes are due after 5 ms and 54 after 25 ms. A split_at of 0,
// or one not below the size, sends it whole.
void fake_prp_runtime::answer(channel_t channel, int slot, const prp_message_t& response,
                              const rule_t* rule) {
    const bool framed = !in_process_ || channel == TIMESYNC;
    std::vector<uint8_t> bytes = encode_locked(response, framed, true);
    const auto now = std::chrono::steady_clock::now();
    const auto due = now + (rule != nullptr ? rule->delay : std::chrono::microseconds(0));
    const size_t split = rule != nullptr ? rule->split_at : 0;
    if (split > 0 && split < bytes.size()) {
        pending_.push_back({due, channel, slot, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(split))});
        pending_.push_back({due + rule->split_delay, channel, slot,
                            std::vector<uint8_t>(bytes.begin() + long(split), bytes.end())});
    } else {
        pending_.push_back({due, channel, slot, std::move(bytes)});
    }
    // Sends an answer without delay right away instead of in the next round.
    flush_due_locked();
}

// Entries not yet due are stepped over, so a slow answer does not hold back a later one that is
// ready. The index stays put after an erase because the next entry has moved into its place. The
// result of the send is ignored, so a failed piece is not tried again.
void fake_prp_runtime::flush_due_locked() {
    const auto now = std::chrono::steady_clock::now();
    // In order of arrival, so that the pieces of one answer keep their order.
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].due > now) {
            ++i;
            continue;
        }
        pending_t item = std::move(pending_[i]);
        pending_.erase(pending_.begin() + long(i));
        send_locked(item.channel, item.slot, item.bytes);
    }
}

// Returns false if the channel is not listening or the transport reports an error.
bool fake_prp_runtime::send_locked(channel_t channel, int slot, const std::vector<uint8_t>& bytes) {
    server_state* state = servers_[channel].get();
    if (state == nullptr) return false;
    return transport_server_send(state->server, bytes.data(), bytes.size(), slot, 1000000) ==
           TRANSPORT_ERROR_NO_ERROR;
}

// Gives the bytes to put on the wire. Framed, that is the serialized message; in process, it is a
// record that merely points at a heap copy, made because the caller's message may be gone before
// the client reads it.
std::vector<uint8_t> fake_prp_runtime::encode_locked(const prp_message_t& message, bool framed,
                                                     bool with_release) {
    if (!framed) {
        auto* copy = new prp_message_t(message);
        // The fake keeps track of the copy until release_message is called. Without a release
        // function, or if the bytes are never delivered, the copy lives until the destructor.
        outstanding_.insert(copy);
        prp_embedded_record_t record = {copy, with_release ? release_message : nullptr,
                                        with_release ? this : nullptr};
        std::vector<uint8_t> bytes(sizeof record);
        std::memcpy(bytes.data(), &record, sizeof record);
        return bytes;
    }
    // Doubles the buffer until the message fits: one of 3000 bytes fails at 1024 and 2048 and
    // succeeds at 4096. Other errors give an empty vector.
    std::vector<uint8_t> buffer(1024);
    for (;;) {
        size_t size = 0;
        const prp_error_t encoded = prp_serialize(&message, buffer.size(), buffer.data(), &size, fake_logging());
        if (encoded == PRP_ERROR_NO_ERROR) {
            buffer.resize(size);
            return buffer;
        }
        if (encoded != PRP_ERROR_BUFFER_TOO_SMALL) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// Called by the client when it is done with an in-process message, possibly on another thread,
// hence the lock. The pointer leaves outstanding_ before the delete, so the destructor does not
// free it a second time.
void fake_prp_runtime::release_message(prp_message_t* message, void* context) {
    auto* self = static_cast<fake_prp_runtime*>(context);
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        self->outstanding_.erase(message);
    }
    delete message;
    // Counted last, so a test that sees released() rise can rely on the message being gone from
    // outstanding().
    self->released_.fetch_add(1);
}

// Sends nothing; the result is meant for push_bytes or for inspection. In process, each call adds
// one outstanding message.
std::vector<uint8_t> fake_prp_runtime::encode(const prp_message_t& message, bool with_release) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return encode_locked(message, !in_process_, with_release);
}

bool fake_prp_runtime::push(const prp_message_t& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (paired_.empty()) return false;
    bool sent = true;
    // Encodes anew for each slot, because every in-process client releases its own copy. The send
    // stands before the && so that one failure does not skip the remaining slots.
    for (int slot : paired_) sent = send_locked(SUBSCRIPTION, slot, encode_locked(message, !in_process_, true)) && sent;
    return sent;
}

// Each paired slot gets the same bytes. An in-process record from encode() names a single copy, so
// push it with one pairing only; two clients would both release the same message.
bool fake_prp_runtime::push_bytes(const void* data, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (paired_.empty()) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const std::vector<uint8_t> copy(bytes, bytes + length);
    bool sent = true;
    for (int slot : paired_) sent = send_locked(SUBSCRIPTION, slot, copy) && sent;
    return sent;
}

// Replaces the whole response body, including the build version and serial number set by the
// constructor. The error counts only for connects that no rule matches.
void fake_prp_runtime::set_connect_response(prp_error_enum_t error,
                                            const prp_command_device_connect_response_t& response) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connect_error_ = error;
    *connect_response_ = response;
}

void fake_prp_runtime::add_rule(rule_t rule) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rules_.push_back(std::move(rule));
}

void fake_prp_runtime::clear_rules() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rules_.clear();
}

// Changes what later requests read but tells no client; use push() for a notification.
void fake_prp_runtime::set_property(prp_property_enum_t property, const prp_property_union_t& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    properties_[property] = value;
}

void fake_prp_runtime::set_frequencies(std::vector<float> frequencies) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    frequencies_ = std::move(frequencies);
}

// With 0, the very next listing already returns the new list; a negative count cancels a planned
// switch.
void fake_prp_runtime::set_frequencies_after(int answers, std::vector<float> frequencies) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    later_frequencies_ = std::move(frequencies);
    frequencies_switch_after_ = answers;
}

// The time stands still until it is set again, so tests get exact values.
void fake_prp_runtime::set_device_time(int64_t time_us) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    device_time_us_ = time_us;
}

// Returns a copy, so the caller can go through it while the pump thread adds more. The log is not
// cleared by stop() and covers the whole life of the fake.
std::vector<fake_prp_runtime::request_t> fake_prp_runtime::requests() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return requests_;
}

std::vector<fake_prp_runtime::request_t> fake_prp_runtime::requests_on(channel_t channel) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<request_t> out;
    for (const request_t& r : requests_)
        if (r.channel == channel) out.push_back(r);
    return out;
}

size_t fake_prp_runtime::paired_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return paired_.size();
}

// Also counts copies made by encode() and those in answers that are still queued.
int fake_prp_runtime::outstanding() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return int(outstanding_.size());
}

// A split answer counts as two until its first piece is sent.
size_t fake_prp_runtime::pending() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

// The count lives in the server_state, so it is 0 after stop() and starts over with the next
// start().
int fake_prp_runtime::accepted(channel_t channel) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return servers_[channel] ? servers_[channel]->accepted : 0;
}

int fake_prp_runtime::open_connections(channel_t channel) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int open = 0;
    if (servers_[channel])
        for (const slot_state& slot : servers_[channel]->slots) open += slot.open ? 1 : 0;
    return open;
}

// Sums in-process records without a message and framed data that failed to decode, over all
// channels.
int fake_prp_runtime::refused_data() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return refused_data_;
}

}  // namespace kavri_test
