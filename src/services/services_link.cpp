// Lifecycle, connection and requests of the services link.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "services/services.h"
#include "services/services_internal.h"

namespace {

const char kServicesTag[] = "services";

// Send results of the forwarding receiver besides the transport's own.
enum : int32_t { SEND_NOT_CALLED = -1 };

// The codec passes back the context stored in codec_alloc, which services_init sets to the API
// object; the cast relies on that.
void* vlsp_alloc_func(void* mem_context, size_t size) {
    return internal_api_alloc(static_cast<kavri_api_t*>(mem_context), size);
}

void vlsp_free_func(void* mem_context, void* ptr) {
    internal_api_free(static_cast<kavri_api_t*>(mem_context), ptr);
}

// Zero or a negative value selects the default, so a zero-initialised link works without setting
// either time-out.
int64_t connect_timeout(const services_t* link) {
    return link->connect_timeout_us > 0 ? link->connect_timeout_us : SERVICES_CONNECT_TIMEOUT_US;
}

int64_t response_timeout(const services_t* link) {
    return link->response_timeout_us > 0 ? link->response_timeout_us
                                         : SERVICES_RESPONSE_TIMEOUT_US;
}

void report(const services_t* link, const char* function, int line, services_error_t error,
            const char* what) {
    log_builder(link->logging, LOGGING_LEVEL_ERROR,
                create_tags(0, kServicesTag, (const char*)nullptr), nullptr, __FILE__, function,
                line, "%s (%08x): %s", services_error_name(error), static_cast<unsigned>(error),
                what);
}
// A macro, so that __func__ and __LINE__ name the place that reports and not the helper.
#define REPORT(link, error, what) report((link), __func__, __LINE__, (error), (what))

// --- codec contexts and connections -----------------------------------------------------

void destroy_codecs(services_t* link) {
    // Each pointer is cleared once destroyed, so this can run on a half-built link and run again
    // later without a double destroy.
    if (link->command_codec != nullptr) {
        vlsp_context_destroy(link->command_codec);
        link->command_codec = nullptr;
    }
    if (link->subscription_codec != nullptr) {
        vlsp_context_destroy(link->subscription_codec);
        link->subscription_codec = nullptr;
    }
}

bool create_codecs(services_t* link) {
    // The second context is tried only if the first succeeded. Both pointers must be null on
    // entry, as both callers ensure, so that the clean-up destroys only what was created here.
    if (vlsp_context_create(&link->command_codec, link->command_codec_memory,
                            sizeof link->command_codec_memory, &link->codec_alloc,
                            link->logging) != VLSP_ERROR_NO_ERROR ||
        vlsp_context_create(&link->subscription_codec, link->subscription_codec_memory,
                            sizeof link->subscription_codec_memory, &link->codec_alloc,
                            link->logging) != VLSP_ERROR_NO_ERROR) {
        destroy_codecs(link);
        return false;
    }
    return true;
}

// Takes the address of the link's pointer so that it is null afterwards; send_and_wait reads a
// null command client as not connected.
void destroy_client(transport_client_t** client) {
    if (*client != nullptr) {
        transport_client_destroy(*client);
        *client = nullptr;
    }
}

// Only a listener of our own user (or root) may hear the device URL and feed
// the module; anyone else may have bound the name first.
bool peer_trusted(services_t* link, transport_client_t* client) {
    // Credentials that cannot be read count as a refusal, so the connection is given up rather
    // than used unchecked.
    transport_peer_credentials_t peer = {};
    if (transport_client_get_peer_credentials(client, &peer) != TRANSPORT_ERROR_NO_ERROR) {
        REPORT(link, SERVICES_ERROR_CONNECTION_FAILED,
               "the credentials of velmo services cannot be read; running without it");
        return false;
    }
    const uint32_t own = static_cast<uint32_t>(geteuid());
    if (services_peer_user_trusted(peer.user_id, own)) return true;
    char what[160];
    // Cut to the buffer if too long, and terminated either way.
    std::snprintf(what, sizeof what,
                  "velmo services listener runs as user %u (process %d), not as user %u or "
                  "root; running without it",
                  peer.user_id, peer.process_id, own);
    REPORT(link, SERVICES_ERROR_CONNECTION_FAILED, what);
    return false;
}

// Gives a client only when it is connected and its peer was accepted. In every other case the
// client is already destroyed and the result is null, so callers have nothing to release.
transport_client_t* open_client(services_t* link, transport_mode_t mode, void* memory,
                                size_t memory_size, transport_handshake_callback_t handshake,
                                void* handshake_user_data) {
    transport_client_t* client = nullptr;
    const transport_error_t error = transport_client_create(
        &client, SERVICES_URL, mode, static_cast<uint64_t>(connect_timeout(link)), handshake,
        handshake_user_data, nullptr, nullptr, memory, memory_size, link->logging);
    if (error != TRANSPORT_ERROR_NO_ERROR) {
        // A failed handshake still hands the client over.
        destroy_client(&client);
        return nullptr;
    }
    // Checked before the client is returned, so before connect_link sends the initialize request
    // with the device URL.
    if (!peer_trusted(link, client)) {
        destroy_client(&client);
        return nullptr;
    }
    return client;
}

void on_handshake(const transport_handshake_data_t* entries, int count, void* user_data) {
    auto* client_id = static_cast<int32_t*>(user_data);
    // If several entries carry a client id, the last one wins. If none does, the caller's -1
    // remains and connect_link treats the connection as failed.
    for (int i = 0; i < count; ++i) {
        if (entries[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) *client_id = entries[i].value.client_id;
    }
}

void set_features(services_t* link, const vlsp_initialize_flags_t& flags) {
    // Indexed by services_feature_t.
    const int32_t values[SERVICES_FEATURE_COUNT] = {
        flags.headpose,     flags.display_info,       flags.notify_stream_status,
        flags.list_devices, flags.fw_upgrade_allowed, flags.device_list_changes,
        flags.statistics,   flags.profiles,
    };
    // Only the exact value 1 switches a feature on; 0, 2 or a negative value leaves it off. The
    // list above must keep the order of the enum: index 3, for instance, is list_devices and
    // SERVICES_FEATURE_LIST_DEVICES.
    for (int k = 0; k < SERVICES_FEATURE_COUNT; ++k) link->features[k] = values[k] == 1;
}

// Opens the command channel, then the subscription channel, whose handshake yields the client id,
// and then sends that id in the initialize request on the command channel. The codecs must exist
// by then. A failure may leave a client open: services_init releases it through services_term,
// services_reconnect through close_link.
services_error_t connect_link(services_t* link) {
    link->command_client =
        open_client(link, TRANSPORT_MODE_VLSP_COMMAND, link->command_client_memory,
                    sizeof link->command_client_memory, nullptr, nullptr);
    if (link->command_client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // Marks that no id has come; on_handshake overwrites it while the subscription client is being
    // created.
    int32_t client_id = -1;
    link->subscription_client =
        open_client(link, TRANSPORT_MODE_VLSP_SUBSCRIPTION, link->subscription_client_memory,
                    sizeof link->subscription_client_memory, on_handshake, &client_id);
    if (link->subscription_client == nullptr || client_id == -1) {
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    // Cleared before the exchange, so that a service that does not answer leaves no features from
    // an earlier connection.
    std::memset(link->features, 0, sizeof link->features);
    services_detail::response_target_t target = {};
    // Uses exchange and not feature_request: no feature is known yet, so the feature test would
    // refuse it, and services_reconnect already holds the command mutex. The target stays empty
    // because the answer goes into the link's features.
    const services_error_t result = services_detail::exchange(
        link, VLSP_MESSAGE_RESPONSE_INITIALIZE, &target,
        [&](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_initialize(codec, id, link->device_url, client_id, receiver, user);
        });
    return result;
}

void close_link(services_t* link) {
    destroy_client(&link->subscription_client);
    destroy_client(&link->command_client);
}

}  // namespace

namespace services_detail {

namespace {

// Carries the transport's result out of the codec's callback, since the writer itself returns only
// the codec's error.
struct send_record_t {
    services_t* link;
    int32_t result;  // transport_error_t, or SEND_NOT_CALLED
};

void forward_vlsp_data_to_commands_transport(const void* data, size_t size, void* user_data) {
    auto* send = static_cast<send_record_t*>(user_data);
    // An empty frame is not sent. The recorded error makes send_and_wait end with
    // SERVICES_ERROR_INTERNAL instead of waiting for an answer.
    if (size == 0) {
        send->result = TRANSPORT_ERROR_INVALID_PARAMETER;
        return;
    }
    send->result = transport_client_send(send->link->command_client, data, size,
                                         SERVICES_SEND_TIMEOUT_US);
}

// State of one request, on the stack of send_and_wait and reached through the callbacks' user
// data. It is undecided while received is false and result is NO_ERROR, answered well when
// received is true with NO_ERROR, and failed with any other result.
struct request_wait_t {
    services_t* link;
    int32_t expected_id;
    int32_t expected_code;
    response_target_t* target;
    bool received;
    services_error_t result;
};

void copy_profile(services_profile_t* out, const vlsp_profile_t& in) {
    terminated_string_copy(out->name, in.name, sizeof out->name);
    // Kinds other than 1 and 2 become 0, so a 3 from the service reaches the owner as 0.
    out->kind = in.kind == 1 || in.kind == 2 ? in.kind : 0;
}

// One abandoned request's answer may still come; it must not be taken for the
// answer of the request waiting now.
bool take_stale(services_t* link, int32_t id) {
    // 0 marks a free slot, so without this test a message with id 0 would match an unused slot and
    // be dropped as a late answer.
    if (id == 0) return false;
    for (int32_t& stale : link->stale_ids) {
        if (stale == id) {
            // Each remembered id excuses one message. A second one with the same id counts as a
            // mismatch.
            stale = 0;
            return true;
        }
    }
    return false;
}

void remember_stale(services_t* link, int32_t id) {
    link->stale_ids[link->stale_next] = id;
    // The slots form a ring: after slot 7 comes (7 + 1) % 8 = 0. A ninth time-out therefore
    // overwrites the oldest id if no answer has cleared it, and an answer to that one would then
    // count as a mismatch.
    link->stale_next = (link->stale_next + 1) % SERVICES_STALE_IDS;
}

// Runs only after on_response has matched both id and code, so the target members for that code
// are the ones the caller has set. The result is still NO_ERROR on entry, and a case that leaves
// it alone reports success.
void apply_response(request_wait_t* wait, const vlsp_message_t* message) {
    response_target_t* target = wait->target;
    services_t* link = wait->link;
    switch (message->code) {
        case VLSP_MESSAGE_RESPONSE_INITIALIZE:
            // The flags count even when the service reports an error.
            set_features(link, message->op.response_initialize.flags);
            wait->result = services_error_from_vlsp_op_error(message->op.response_initialize.error);
            return;
        case VLSP_MESSAGE_RESPONSE_HEADPOSE_START:
        case VLSP_MESSAGE_RESPONSE_HEADPOSE_STOP:
        case VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START:
        case VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP:
        case VLSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED:
        case VLSP_MESSAGE_RESPONSE_SEND_STATISTICS:
        case VLSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE:
            wait->result = services_error_from_vlsp_op_error(message->op.error);
            return;
        // No error is read from this answer; its arrival alone completes the request.
        case VLSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS:
            return;
        case VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO: {
            const vlsp_op_response_get_display_info_t& info = message->op.response_get_display_info;
            wait->result = services_error_from_vlsp_op_error(info.error);
            if (wait->result != SERVICES_ERROR_NO_ERROR) return;
            const char* name = info.name != nullptr ? info.name : "";
            // The search stops at 64 characters, so a name without a terminator is not read
            // further. A name of 63 characters fits with its terminator; one of 64 gives length 64
            // and is refused, leaving the owner's structure untouched.
            const size_t length = strnlen(name, SERVICES_NAME_SIZE);
            if (length >= SERVICES_NAME_SIZE) {
                wait->result = SERVICES_ERROR_BUFFER_TOO_SMALL;
                return;
            }
            std::memcpy(target->display->name, name, length + 1);
            target->display->value1 = info.value1;
            target->display->value2 = info.value2;
            return;
        }
        case VLSP_MESSAGE_RESPONSE_LIST_DEVICES: {
            const vlsp_op_response_list_devices_t& list = message->op.response_list_devices;
            wait->result = services_error_from_vlsp_op_error(list.error);
            // Without a callback the request still succeeds and the devices are ignored.
            if (wait->result != SERVICES_ERROR_NO_ERROR || target->device_callback == nullptr) return;
            for (int32_t i = 0; i < list.count && list.devices != nullptr; ++i) {
                const vlsp_device_t& in = list.devices[i];
                // Rebuilt for each device and gone after its turn, so the callback must copy what
                // it wants to keep.
                services_enumerated_device_t out;
                terminated_string_copy(out.text1, in.text1, sizeof out.text1);
                terminated_string_copy(out.text2, in.text2, sizeof out.text2);
                terminated_string_copy(out.text3, in.text3, sizeof out.text3);
                terminated_string_copy(out.text4, in.text4, sizeof out.text4);
                terminated_string_copy(out.text5, in.text5, sizeof out.text5);
                terminated_string_copy(out.text6, in.text6, sizeof out.text6);
                // Clamped to the documented range: -3 becomes 0 and 9 becomes 7.
                out.readiness = in.readiness < 0 ? 0 : in.readiness > 7 ? 7 : in.readiness;
                // Called from inside the parse, while the request still holds the command mutex,
                // so a slow callback holds up the other requests on this link.
                target->device_callback(&out, target->device_user_data);
            }
            return;
        }
        case VLSP_MESSAGE_RESPONSE_LIST_PROFILES: {
            const vlsp_op_response_list_profiles_t& list = message->op.response_list_profiles;
            wait->result = services_error_from_vlsp_op_error(list.error);
            if (wait->result != SERVICES_ERROR_NO_ERROR) return;
            if (list.count >= target->capacity) {
                // The list is refused as a whole: neither the array nor the count is written.
                wait->result = SERVICES_ERROR_BUFFER_TOO_SMALL;
                return;
            }
            for (int32_t i = 0; i < list.count; ++i) copy_profile(&target->profiles[i], list.profiles[i]);
            *target->count = list.count;
            return;
        }
        case VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE: {
            const vlsp_op_response_get_current_profile_t& current =
                message->op.response_get_current_profile;
            wait->result = services_error_from_vlsp_op_error(current.error);
            if (wait->result != SERVICES_ERROR_NO_ERROR) return;
            // No current profile is a successful answer, shown to the owner as an empty name and
            // kind 0.
            if (current.profile == nullptr) {
                target->profile->name[0] = '\0';
                target->profile->kind = 0;
            } else {
                copy_profile(target->profile, *current.profile);
            }
            return;
        }
        // Reached only when a caller awaits a code that has no case here, since on_response has
        // already turned away answers of another code. A new request therefore needs its case
        // added above.
        default:
            wait->result = SERVICES_ERROR_UNEXPECTED_RESPONSE;
            return;
    }
}

// Called for each message the parser completes, so one read may bring a late answer and the
// awaited one together.
void on_response(const vlsp_message_t* message, void* user_data) {
    auto* wait = static_cast<request_wait_t*>(user_data);
    // Decided: whatever follows is not this request's answer.
    if (wait->received || wait->result != SERVICES_ERROR_NO_ERROR) return;
    // While id 8 is awaited, a late answer to timed-out request 7 is dropped and the wait goes on.
    // An id that is neither awaited nor remembered ends the request.
    if (message->id != wait->expected_id) {
        if (take_stale(wait->link, message->id)) return;
        wait->result = SERVICES_ERROR_TRANSACTION_MISMATCH;
        return;
    }
    // Set before the code is looked at: even an unusable answer is this request's answer, and
    // nothing after it may change the outcome.
    wait->received = true;
    // Tested before the expected code, which it would never equal; otherwise an operation the
    // service does not know would be reported as an unexpected response.
    if (message->code == VLSP_MESSAGE_INVALID_OPERATION) {
        wait->result = SERVICES_ERROR_NOT_SUPPORTED;
        return;
    }
    // An answer of another kind must not fill this request's storage.
    if (message->code != wait->expected_code) {
        wait->result = SERVICES_ERROR_UNEXPECTED_RESPONSE;
        return;
    }
    apply_response(wait, message);
}

// Feeds the received bytes to the command codec, which calls on_response for complete messages.
// Returns true only while the request is still undecided.
bool on_data_response(const void* data, size_t size, void* user_data) {
    auto* wait = static_cast<request_wait_t*>(user_data);
    const int parsed =
        vlsp_parse_message(wait->link->command_codec, data, size, on_response, wait);
    if (parsed == VLSP_ERROR_NO_ERROR || parsed == VLSP_ERROR_NEED_MORE_DATA) {
        // Part of a frame stays in the command codec for the next read.
        return !wait->received && wait->result == SERVICES_ERROR_NO_ERROR;
    }
    // A parse error after the decision does not replace it: an answer already taken stays valid
    // even if the bytes behind it are broken.
    if (!wait->received && wait->result == SERVICES_ERROR_NO_ERROR) {
        wait->result = parsed == VLSP_ERROR_ALLOCATION_FAILED ? SERVICES_ERROR_ALLOCATION_FAILED
                                                              : SERVICES_ERROR_INVALID_DATA;
    }
    return false;
}

int32_t next_transaction_id(services_t* link) {
    // Counted in unsigned arithmetic, where going past the maximum is defined. 0x7fffffff + 1
    // gives 0x80000000, which the next line turns into 1, so ids stay positive and 0 is left free
    // to mark an empty stale slot.
    uint32_t next = static_cast<uint32_t>(link->transaction_id) + 1u;
    if (next == 0 || next > 0x7fffffffu) next = 1;  // 0 reads as "no id" on the wire
    link->transaction_id = static_cast<int32_t>(next);
    return link->transaction_id;
}

}  // namespace

services_error_t send_and_wait(services_t* link, int32_t expected_code, response_target_t* target,
                               write_fn_t write, void* write_context) {
    if (link->command_client == nullptr || link->command_codec == nullptr) {
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    const int32_t id = next_transaction_id(link);
    // If the writer reports success without having called the receiver, the result is still -1 and
    // the request fails below instead of waiting for an answer to something never sent.
    send_record_t send = {link, SEND_NOT_CALLED};
    const int written =
        write(write_context, link->command_codec, id, forward_vlsp_data_to_commands_transport, &send);
    if (written == VLSP_ERROR_ALLOCATION_FAILED) return SERVICES_ERROR_ALLOCATION_FAILED;
    if (written != VLSP_ERROR_NO_ERROR) return SERVICES_ERROR_INTERNAL;
    // Only a lost connection keeps its own error, which can tell the owner to reconnect; other
    // send failures, a send time-out included, become INTERNAL.
    if (send.result == TRANSPORT_ERROR_CONNECTION_FAILED) return SERVICES_ERROR_CONNECTION_FAILED;
    if (send.result != TRANSPORT_ERROR_NO_ERROR) return SERVICES_ERROR_INTERNAL;

    request_wait_t wait = {link, id, expected_code, target, false, SERVICES_ERROR_NO_ERROR};
    const int64_t timeout = response_timeout(link);
    // The time-out runs from here, so the time spent sending is not part of it.
    const int64_t start = sif_get_timestamp_us(link->sif);
    for (;;) {
        const int64_t elapsed = sif_get_timestamp_us(link->sif) - start;
        if (elapsed >= timeout) break;
        const int64_t remaining = timeout - elapsed;
        // Waits in slices of at most 50 ms, and the last one is cut to what is left: with 20000 us
        // remaining the slice is 20000, so the waiting does not run a full slice past the limit.
        const int64_t slice =
            remaining < SERVICES_RESPONSE_WAIT_SLICE_US ? remaining : SERVICES_RESPONSE_WAIT_SLICE_US;
        transport_wait_object_t* object = transport_client_get_wait_object(link->command_client);
        const transport_error_t waited =
            transport_wait(&object, 1, static_cast<uint64_t>(slice), nullptr);
        // Only the slice has run out; the elapsed time at the top of the loop decides whether the
        // request has.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) return SERVICES_ERROR_CONNECTION_FAILED;
        const transport_error_t received =
            transport_client_receive(link->command_client, on_data_response, &wait);
        // The decision is read before the transport's own result, so an answer that arrived just
        // before the connection broke is still returned.
        if (wait.result != SERVICES_ERROR_NO_ERROR) return wait.result;
        if (wait.received) return SERVICES_ERROR_NO_ERROR;
        // Running out of data mid-frame is no failure: the rest is still to come.
        if (received != TRANSPORT_ERROR_NO_ERROR && received != TRANSPORT_ERROR_OPERATION_ABORTED) {
            return SERVICES_ERROR_CONNECTION_FAILED;
        }
    }
    // Noted so that on_response can drop this answer if it comes during a later request.
    remember_stale(link, id);
    return SERVICES_ERROR_TIMED_OUT;
}

// The target must not be null, and the feature must be below SERVICES_FEATURE_COUNT because it
// indexes the array unchecked.
services_error_t request(services_t* link, services_feature_t feature, int32_t expected_code,
                         response_target_t* target, write_fn_t write, void* write_context) {
    if (link == nullptr || link->command_mutex == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    sif_mutex_lock(link->command_mutex);
    services_error_t result = SERVICES_ERROR_NOT_SUPPORTED;
    // Read under the mutex, because services_reconnect clears and refills the features while
    // holding it.
    if (link->features[feature]) {
        result = send_and_wait(link, expected_code, target, write, write_context);
        // Requests that change no lasting state leave the flag null. Setting it before the unlock
        // lets a reconnect that follows see the subscription as active and restore it.
        if (result == SERVICES_ERROR_NO_ERROR && target->flag != nullptr) {
            *target->flag = target->flag_value;
        }
    }
    sif_mutex_unlock(link->command_mutex);
    return result;
}

}  // namespace services_detail

extern "C" {

const char* services_error_name(services_error_t error) {
    switch (error) {
        case SERVICES_ERROR_NO_ERROR: return "SERVICES_ERROR_NO_ERROR";
        case SERVICES_ERROR_BUFFER_TOO_SMALL: return "SERVICES_ERROR_BUFFER_TOO_SMALL";
        case SERVICES_ERROR_CONNECTION_FAILED: return "SERVICES_ERROR_CONNECTION_FAILED";
        case SERVICES_ERROR_TRANSACTION_MISMATCH: return "SERVICES_ERROR_TRANSACTION_MISMATCH";
        case SERVICES_ERROR_UNEXPECTED_RESPONSE: return "SERVICES_ERROR_UNEXPECTED_RESPONSE";
        case SERVICES_ERROR_NOT_SUPPORTED: return "SERVICES_ERROR_NOT_SUPPORTED";
        case SERVICES_ERROR_INVALID_DATA: return "SERVICES_ERROR_INVALID_DATA";
        case SERVICES_ERROR_INTERNAL: return "SERVICES_ERROR_INTERNAL";
        case SERVICES_ERROR_ALREADY_SUBSCRIBED: return "SERVICES_ERROR_ALREADY_SUBSCRIBED";
        case SERVICES_ERROR_NOT_SUBSCRIBED: return "SERVICES_ERROR_NOT_SUBSCRIBED";
        case SERVICES_ERROR_OPERATION_FAILED: return "SERVICES_ERROR_OPERATION_FAILED";
        case SERVICES_ERROR_TIMED_OUT: return "SERVICES_ERROR_TIMED_OUT";
        case SERVICES_ERROR_ALLOCATION_FAILED: return "SERVICES_ERROR_ALLOCATION_FAILED";
    }
    // Shared by the unknown codes of one thread: the text lasts until the next such call there,
    // and other threads do not disturb it. The value 13 gives "Undefined services error (0xd).".
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined services error (0x%x).",
                  static_cast<unsigned>(error));
    return text;
}

services_error_t services_error_from_vlsp_op_error(vlsp_op_error_t error) {
    // Indexed by the protocol's error value: 3 gives CONNECTION_FAILED, while 2 and 6 both give
    // NOT_SUPPORTED. The bound below must change together with the table.
    static const services_error_t kTable[] = {
        SERVICES_ERROR_NO_ERROR,          SERVICES_ERROR_INTERNAL,
        SERVICES_ERROR_NOT_SUPPORTED,     SERVICES_ERROR_CONNECTION_FAILED,
        SERVICES_ERROR_ALREADY_SUBSCRIBED, SERVICES_ERROR_NOT_SUBSCRIBED,
        SERVICES_ERROR_NOT_SUPPORTED,     SERVICES_ERROR_OPERATION_FAILED,
    };
    if (error < 0 || error > 7) return SERVICES_ERROR_INTERNAL;
    return kTable[error];
}

bool services_peer_user_trusted(uint32_t peer_user_id, uint32_t own_user_id) {
    // For own user 1000, peers 1000 and 0 pass and 1001 does not.
    return peer_user_id == own_user_id || peer_user_id == 0;
}

services_error_t services_init(services_t* link, kavri_api_t* api, const char* device_url,
                               services_headpose_callback_t headpose_callback,
                               services_device_list_change_callback_t device_list_change_callback) {
    // The API context carries the link's allocator and log sink.
    if (link == nullptr || api == nullptr) return SERVICES_ERROR_INTERNAL;
    link->api = api;
    // Must stay valid as long as the link is used, since every reconnect sends it again.
    link->device_url = device_url != nullptr ? device_url : "";
    link->logging = {internal_log, nullptr, "legacy service", api};
    link->codec_alloc = {api, vlsp_alloc_func, vlsp_free_func};
    // All pointers are cleared before the first step that can fail, because services_term decides
    // from them what to release. On a link that is still open this would lose its resources, so
    // services_term must come first.
    link->command_codec = nullptr;
    link->subscription_codec = nullptr;
    link->command_client = nullptr;
    link->subscription_client = nullptr;
    link->command_mutex = nullptr;
    link->subscription_mutex = nullptr;
    link->subscription_acquired = false;
    link->headpose_active = false;
    link->device_list_changes_active = false;
    std::memset(link->features, 0, sizeof link->features);
    std::memset(link->stale_ids, 0, sizeof link->stale_ids);
    // The transaction id and the two time-outs are not touched in this function, so they rely on
    // the owner's zero-initialisation or keep their earlier values.
    link->stale_next = 0;
    link->headpose_callback = headpose_callback;
    link->device_list_change_callback = device_list_change_callback;

    static_assert(SIF_CONTEXT_SIZE(2, 0, 0) <= SERVICES_SIF_MEMORY_SIZE);
    link->sif = sif_context_create(2, 0, 0, link->sif_memory, sizeof link->sif_memory);
    // Each step runs only if the one before it succeeded, so a null subscription mutex stands for
    // a failure of any of the three and one test is enough.
    if (link->sif != nullptr) link->command_mutex = sif_mutex_create(link->sif);
    if (link->command_mutex != nullptr) link->subscription_mutex = sif_mutex_create(link->sif);
    if (link->subscription_mutex == nullptr) {
        services_term(link);
        return SERVICES_ERROR_ALLOCATION_FAILED;
    }
    // The codecs come first because connecting already encodes and parses the initialize exchange.
    // A failure of either step is reported as CONNECTION_FAILED.
    if (!create_codecs(link) || connect_link(link) != SERVICES_ERROR_NO_ERROR) {
        services_term(link);
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    return SERVICES_ERROR_NO_ERROR;
}

// A request or a pump still running on another thread finishes first: the
// channels go under both locks (in the order every taker of both uses), and
// the codecs only after the clients, since a running receive feeds them.
services_error_t services_term(services_t* link) {
    if (link == nullptr) return SERVICES_ERROR_NO_ERROR;
    // After a failed services_init one or both mutexes may be missing, so each is tested on its
    // own.
    if (link->command_mutex != nullptr) sif_mutex_lock(link->command_mutex);
    if (link->subscription_mutex != nullptr) sif_mutex_lock(link->subscription_mutex);
    close_link(link);
    destroy_codecs(link);
    link->subscription_acquired = false;
    // Both are unlocked before they are destroyed below, since a mutex must not be destroyed while
    // held.
    if (link->subscription_mutex != nullptr) sif_mutex_unlock(link->subscription_mutex);
    if (link->command_mutex != nullptr) sif_mutex_unlock(link->command_mutex);
    if (link->command_mutex != nullptr) {
        sif_mutex_destroy(link->command_mutex);
        link->command_mutex = nullptr;
    }
    if (link->subscription_mutex != nullptr) {
        sif_mutex_destroy(link->subscription_mutex);
        link->subscription_mutex = nullptr;
    }
    // Goes last, because both mutexes were created from this context.
    if (link->sif != nullptr) {
        sif_context_destroy(link->sif);
        link->sif = nullptr;
    }
    return SERVICES_ERROR_NO_ERROR;
}

bool services_supports_feature(const services_t* link, services_feature_t feature) {
    // A value outside 0 to 7 gives false instead of reading past the array.
    if (link == nullptr || feature < 0 || feature >= SERVICES_FEATURE_COUNT) return false;
    return link->features[feature];
}

services_error_t services_reconnect(services_t* link) {
    // Null mutexes mean that the link was never set up or has been terminated; services_init is
    // then needed, not a reconnect.
    if (link == nullptr || link->command_mutex == nullptr || link->subscription_mutex == nullptr) {
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    // Both channels stay locked for the whole rebuild, so that no request or
    // pump on another thread meets a client or codec being replaced.
    sif_mutex_lock(link->command_mutex);
    // Command first, then subscription, as in services_term. The opposite order in one place could
    // leave two threads waiting for each other.
    sif_mutex_lock(link->subscription_mutex);
    close_link(link);
    destroy_codecs(link);
    // The old connection's answers cannot arrive on the new one. The ring position may stay where
    // it is, since any slot can be the next.
    std::memset(link->stale_ids, 0, sizeof link->stale_ids);
    services_error_t result = SERVICES_ERROR_NO_ERROR;
    if (!create_codecs(link) || connect_link(link) != SERVICES_ERROR_NO_ERROR) {
        // Drops a half-open pair, so that later requests find no command client and fail at once
        // with CONNECTION_FAILED.
        close_link(link);
        result = SERVICES_ERROR_CONNECTION_FAILED;
    }
    // The target has no flag, so restoring leaves headpose_active and device_list_changes_active
    // as they were. Even after a failed reconnect, the next one still knows what to restore.
    services_detail::response_target_t target = {};
    // Sent through exchange because this thread already holds the command mutex that
    // feature_request would lock. Only a subscription that was active is started again.
    if (result == SERVICES_ERROR_NO_ERROR && link->headpose_active &&
        services_detail::exchange(link, VLSP_MESSAGE_RESPONSE_HEADPOSE_START, &target,
                                  [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t r,
                                     void* user) {
                                      return vlsp_request_headpose_start(codec, id, r, user);
                                  }) != SERVICES_ERROR_NO_ERROR) {
        // The new channels stay open when a restore fails; only the result tells the caller, who
        // may reconnect again.
        result = SERVICES_ERROR_CONNECTION_FAILED;
    }
    // Skipped if the head-pose restore failed, so the first failure ends the restoring.
    if (result == SERVICES_ERROR_NO_ERROR && link->device_list_changes_active &&
        services_detail::exchange(link, VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START, &target,
                                  [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t r,
                                     void* user) {
                                      return vlsp_request_device_list_changes_start(codec, id, r,
                                                                                    user);
                                  }) != SERVICES_ERROR_NO_ERROR) {
        result = SERVICES_ERROR_CONNECTION_FAILED;
    }
    sif_mutex_unlock(link->subscription_mutex);
    sif_mutex_unlock(link->command_mutex);
    return result;
}

int services_clear_callback_buffers(services_t* link) {
    if (link != nullptr && link->command_mutex != nullptr) {
        // Passing through the lock waits for a request running on another thread, and with it for
        // any device callback that request is making. Nothing else is done, and the result is 1
        // even for a null link.
        sif_mutex_lock(link->command_mutex);
        sif_mutex_unlock(link->command_mutex);
    }
    return 1;
}

}  // extern "C"
