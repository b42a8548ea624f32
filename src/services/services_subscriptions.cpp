// The subscription channel: the pump that delivers head-pose samples and
// device-list changes, the wait on it and its hand-over to a waiting owner.
#include <cstring>

#include "services/services.h"

namespace {

// State of one pump, passed as user data through the transport callback and then the parser
// callback. It lives on the stack of services_process_subscriptions.
struct subscription_read_t {
    services_t* link;
    void* user_data;
    // Starts as no error. A bad message overwrites it and a later good one does not reset it, so
    // one failure among several messages is still reported.
    services_error_t result;
};

// Runs inside services_process_subscriptions with the subscription mutex held. A callback must
// therefore not call services_wait_for_subscriptions on the same link, which would block on that
// mutex.
void on_subscription(const vlsp_message_t* message, void* user_data) {
    auto* read = static_cast<subscription_read_t*>(user_data);
    services_t* link = read->link;
    switch (message->code) {
        case VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE:
            // Without a callback the sample is dropped and the pump still succeeds. The callback
            // gets a pointer into the parsed message, not a copy.
            if (link->headpose_callback != nullptr) {
                link->headpose_callback(read->user_data, &message->op.subscription_headpose);
            }
            return;
        case VLSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
            const vlsp_op_subscription_device_list_change_t& in =
                message->op.subscription_device_list_change;
            // Built on the stack, so the callback must copy whatever it wants to keep after it
            // returns.
            engine_device_list_change_t change;
            change.timestamp = in.timestamp;
            terminated_string_copy(change.url, in.url, sizeof change.url);
            // Values from the wire are forced into known ranges before the callback sees them: a
            // change of 5 becomes 0, a readiness of -3 becomes 0 and a readiness of 9 becomes 7.
            change.change = in.change == 1 || in.change == 2 ? in.change : 0;
            change.readiness = in.readiness < 0 ? 0 : in.readiness > 7 ? 7 : in.readiness;
            if (link->device_list_change_callback != nullptr) {
                link->device_list_change_callback(read->user_data, &change);
            }
            return;
        }
        case VLSP_MESSAGE_INVALID_OPERATION:
            read->result = SERVICES_ERROR_NOT_SUPPORTED;
            return;
        default:
            read->result = SERVICES_ERROR_UNEXPECTED_RESPONSE;
            return;
    }
}

bool on_subscription_data(const void* data, size_t size, void* user_data) {
    auto* read = static_cast<subscription_read_t*>(user_data);
    const int parsed =
        vlsp_parse_message(read->link->subscription_codec, data, size, on_subscription, read);
    // A partial frame stays in the subscription codec for the next pump.
    if (parsed == VLSP_ERROR_NO_ERROR || parsed == VLSP_ERROR_NEED_MORE_DATA) return true;
    read->result = SERVICES_ERROR_INVALID_DATA;
    return false;
}

}  // namespace

extern "C" {

// Delivers what has arrived, through the link's callbacks, on the calling thread.
services_error_t services_process_subscriptions(services_t* link, void* user_data) {
    if (link == nullptr || link->subscription_mutex == nullptr) {
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    // A busy mutex means another call is waiting on, reading or holding the channel. That counts
    // as success with nothing delivered, so no error does not prove that data was read.
    if (sif_mutex_try_lock(link->subscription_mutex) != 1) return SERVICES_ERROR_NO_ERROR;
    services_error_t result = SERVICES_ERROR_CONNECTION_FAILED;
    if (link->subscription_client != nullptr && link->subscription_codec != nullptr) {
        subscription_read_t read = {link, user_data, SERVICES_ERROR_NO_ERROR};
        const transport_error_t received =
            transport_client_receive(link->subscription_client, on_subscription_data, &read);
        // Closed, failed or unreadable: the channel is lost either way.
        result = received == TRANSPORT_ERROR_NO_ERROR ? read.result
                                                      : SERVICES_ERROR_CONNECTION_FAILED;
    }
    sif_mutex_unlock(link->subscription_mutex);
    return result;
}

// Holds the subscription mutex for the whole wait, so a pump on another thread returns at once
// without reading. A timeout counts as success and is told apart only by timed_out, which is left
// untouched on failure.
services_error_t services_wait_for_subscriptions(services_t* link, int64_t timeout_us,
                                                 bool* timed_out) {
    if (link == nullptr || link->subscription_mutex == nullptr) {
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    sif_mutex_lock(link->subscription_mutex);
    services_error_t result = SERVICES_ERROR_CONNECTION_FAILED;
    if (link->subscription_client != nullptr) {
        transport_wait_object_t* object =
            transport_client_get_wait_object(link->subscription_client);
        // A negative timeout is treated as 0 rather than being cast to a huge unsigned wait.
        const transport_error_t waited = transport_wait(
            &object, 1, timeout_us > 0 ? static_cast<uint64_t>(timeout_us) : 0u, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            if (timed_out != nullptr) *timed_out = true;
            result = SERVICES_ERROR_NO_ERROR;
        } else if (waited == TRANSPORT_ERROR_NO_ERROR) {
            if (timed_out != nullptr) *timed_out = false;
            result = SERVICES_ERROR_NO_ERROR;
        }
    }
    sif_mutex_unlock(link->subscription_mutex);
    return result;
}

// On success the mutex stays locked until services_release_subscription_transport, which keeps
// pumps off the channel while the owner waits. The early null returns leave nothing to release.
transport_wait_object_t* services_acquire_subscription_transport(services_t* link) {
    if (link == nullptr || link->subscription_mutex == nullptr) return nullptr;
    if (sif_mutex_try_lock(link->subscription_mutex) != 1) return nullptr;
    if (link->subscription_client == nullptr) {
        sif_mutex_unlock(link->subscription_mutex);
        return nullptr;
    }
    link->subscription_acquired = true;
    return transport_client_get_wait_object(link->subscription_client);
}

// Must run on the thread that acquired, because a pthread mutex has to be unlocked by its owner.
// Without a prior acquire it does nothing.
void services_release_subscription_transport(services_t* link) {
    if (link == nullptr || link->subscription_mutex == nullptr || !link->subscription_acquired) {
        return;
    }
    // Cleared before the unlock: afterwards another thread may acquire the channel and set the
    // flag for itself.
    link->subscription_acquired = false;
    sif_mutex_unlock(link->subscription_mutex);
}

}  // extern "C"
