// What the server pushes on the subscription channel, and the clock request on
// the timesync channel.
#include <cstring>

#include "prp/prp_codec.h"
#include "prp_client/prp_client_internal.h"

namespace {

using namespace prp_client_internal;

constexpr const char* source_file = "prp_client_subscriptions";

// Hands one pushed message to the matching callback in the client's config. The callbacks get
// pointers into the message itself, so they must copy whatever they need after returning. They run
// on the thread that called process, while the subscription mutex is held.
void dispatch(const prp_client_t* client, const prp_message_t* message) {
    const prp_client_config_t& c = client->config;
    switch (message->operation) {
        case PRP_OPERATION_ENUM_STREAM_PACKAGE:
            if (c.stream_callback != nullptr)
                c.stream_callback(message->payload.stream_package.stream,
                                  &message->payload.stream_package.record, c.stream_context);
            break;
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            if (c.compound_stream_callback != nullptr)
                c.compound_stream_callback(message->payload.compound_stream_package.compound_stream,
                                           &message->payload.compound_stream_package.record,
                                           c.compound_stream_context);
            break;
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
            if (c.property_notification_callback != nullptr)
                c.property_notification_callback(&message->payload.property_notification,
                                                 c.property_notification_context);
            break;
        // Other operations are passed over without a report, so they do not disturb the messages
        // behind them.
        default:
            break;
    }
}

// Dispatches every whole message the subscription accumulator holds; false when
// its front does not decode.
bool dispatch_held(prp_client_t* client) {
    const bool decodable =
        decode_held_frames(client, &client->subscription_accumulator, [client](const prp_message_t& message) {
            dispatch(client, &message);
            // Never stops early, so decoding ends only when more bytes are needed or the front is
            // undecodable.
            return true;
        });
    if (!decodable) PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
    return decodable;
}

// A false result aborts the read, and process then returns CONNECTION_FAILED. The frames decoded
// before the bad one have been dispatched by then.
bool receive_subscription_framed(const void* data, size_t length, void* user_data) {
    auto* client = static_cast<prp_client_t*>(user_data);
    if (prp_accumulator_add_data(&client->subscription_accumulator, data, length) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        return false;
    }
    return dispatch_held(client);
}

// In-process counterpart. A record cut off by the end of the read is carried over in
// client->subscription_record.
bool receive_subscription_in_process(const void* data, size_t length, void* user_data) {
    auto* client = static_cast<prp_client_t*>(user_data);
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        prp_embedded_record_t record;
        bool complete = false;
        const size_t taken =
            prp_embedded_reader_feed(&client->subscription_record, bytes, length, &record, &complete);
        bytes += taken;
        length -= taken;
        if (!complete) break;
        // Reported and skipped: the record's bytes are already consumed, so the next record starts
        // at the right place.
        if (record.message == nullptr) {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
            continue;
        }
        dispatch(client, record.message);
        // Only after dispatch, because the callbacks read the message in place.
        if (record.release != nullptr) record.release(record.message, record.release_context);
    }
    return true;
}

// One non-blocking pass over the subscription channel. A null client, or one without a
// subscription mutex, counts as nothing to do and gives NO_ERROR.
prp_error_enum_t process(prp_client_t* client, bool framed) {
    if (client == nullptr || client->subscription_mutex == nullptr) return PRP_ERROR_ENUM_NO_ERROR;
    // If another thread is already processing, this call returns success instead of queueing
    // behind it. NO_ERROR therefore does not prove that this call read anything.
    if (sif_mutex_try_lock(client->subscription_mutex) != 1) return PRP_ERROR_ENUM_NO_ERROR;
    // Undecodable bytes held from an earlier read fail every call until a
    // reconnect, not only those that bring new bytes.
    const bool held_ok = !framed || dispatch_held(client);
    const transport_receive_callback_t receiver =
        framed ? receive_subscription_framed : receive_subscription_in_process;
    // With undecodable bytes in front the channel is not read at all; the aborted code just leads
    // into the common failure path below.
    const transport_error_t received =
        held_ok ? transport_client_receive(client->subscription_channel, receiver, client)
                : TRANSPORT_ERROR_OPERATION_ABORTED;
    sif_mutex_unlock(client->subscription_mutex);
    if (received != TRANSPORT_ERROR_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

// Clock request.

void close_timesync(prp_client_t* client) {
    // Channel and accumulator are reset together, or half an answer from the old channel would sit
    // in front of the first answer on the new one.
    close_channel(&client->timesync_channel);
    prp_accumulator_clear(&client->timesync_accumulator);
}

// State of one clock request, on the stack of timesync_locked. Finished without decoded means the
// request failed. It is cleared with memset, so its members must stay plain data.
struct timesync_wait {
    prp_client_t* client;
    uint32_t transaction_id;
    int64_t send_time_us;
    bool finished;  // the answer, or something that ends the request, was read
    bool decoded;
    prp_client_timesync_data_t data;
};

// Returns true so that the transport keeps handing over what is readable, which is thereby thrown
// away.
bool discard(const void*, size_t, void*) { return true; }

// One message read while the clock request waits: the answer, or anything else
// that ends the request. True only for a late answer to an earlier request,
// which is passed over.
bool take_timesync_answer(timesync_wait* wait, const prp_message_t& message) {
    // The result doubles as the signal to go on decoding: a stale answer moves on to the next
    // frame, anything else stops.
    prp_client_t* client = wait->client;
    const prp_command_response_t& answer = message.payload.command_response;
    if (message.transaction_id != wait->transaction_id) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
    } else if (message.operation != PRP_OPERATION_ENUM_COMMAND_RESPONSE ||
               answer.command != PRP_COMMAND_ENUM_TIMESTAMP_GET) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
    } else if (answer.error != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_REPORT(client, answer.error);
    } else {
        wait->data.send_time_us = wait->send_time_us;
        // Taken when the answer is decoded, so time spent before the read was handled counts as
        // part of the round trip.
        wait->data.receive_time_us = sif_get_timestamp_us(client->sif);
        wait->data.device_time_us = answer.response.timestamp_get.timestamp_us;
        wait->decoded = true;
    }
    // Signed distance, which stays right when the id wraps. Awaiting 7, an answer to 5 gives 2 and
    // is passed over; 7 gives 0 and 8 gives -1, and both end the request.
    const bool stale = int32_t(wait->transaction_id - message.transaction_id) > 0;
    if (!stale) wait->finished = true;
    return stale;
}

bool receive_timesync(const void* data, size_t length, void* user_data) {
    auto* wait = static_cast<timesync_wait*>(user_data);
    prp_client_t* client = wait->client;
    // Bytes that come after the end of the request are dropped instead of stored.
    if (wait->finished) return true;
    prp_accumulator_t* accumulator = &client->timesync_accumulator;
    if (prp_accumulator_add_data(accumulator, data, length) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        wait->finished = true;
        return false;
    }
    const bool decodable = decode_held_frames(
        client, accumulator, [wait](const prp_message_t& message) { return take_timesync_answer(wait, message); });
    if (!decodable) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        wait->finished = true;
    }
    // False once the request has ended, which the transport reports as aborted; timesync_locked
    // accepts that code as normal.
    return !wait->finished;
}

// Runs with the timesync mutex held, if there is one. The channel is opened on first use and kept
// for later calls. The caller's data is written only on success.
prp_error_enum_t timesync_locked(prp_client_t* client, prp_client_timesync_data_t* data) {
    if (client->timesync_channel != nullptr) {
        // Whatever is readable now can only be a late answer. A partial one held
        // from before goes too, or it would stay in front of every later answer.
        if (transport_client_receive(client->timesync_channel, discard, nullptr) != TRANSPORT_ERROR_NO_ERROR)
            close_channel(&client->timesync_channel);
        prp_accumulator_clear(&client->timesync_accumulator);
    }

    // Tested again rather than in an else branch, because the drain above may just have closed the
    // channel; the same call then opens a new one.
    if (client->timesync_channel == nullptr) {
        transport_client_t* channel = nullptr;
        const transport_error_t created = transport_client_create(
            &channel, client->timesync_url, TRANSPORT_MODE_PRP_TIMESYNC,
            uint64_t(client->timeouts.channel_open_us), nullptr, nullptr, client->config.wait_callback,
            client->config.wait_context, client->timesync_storage, TRANSPORT_CLIENT_RESERVED_SIZE,
            client->logging);
        // Stored before the checks so that close_timesync also closes a channel that opened but
        // whose peer was rejected.
        client->timesync_channel = channel;
        const bool usable = created == TRANSPORT_ERROR_NO_ERROR &&
                            (!client->in_process || peer_is_this_process(client, channel, "timesync"));
        if (!usable) {
            close_timesync(client);
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_OPERATION_FAILED);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
    }

    prp_message_t request;
    prp_init_message(&request);
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.payload.command_request.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    // This channel has its own counter, independent of the command channel's ids.
    request.transaction_id = ++client->timesync_transaction;
    alignas(8) uint8_t frame[256];
    size_t frame_size = 0;
    // The frame is serialized even for an in-process client. The buffer is fixed, so unlike
    // send_request there is no growing and retrying.
    if (prp_serialize(&request, sizeof frame, frame, &frame_size, client->logging) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        return PRP_ERROR_ENUM_INTERNAL;
    }

    timesync_wait wait;
    std::memset(&wait, 0, sizeof wait);
    wait.client = client;
    wait.transaction_id = request.transaction_id;
    // Taken after serializing and just before the send, so the interval covers the send but not
    // the encoding.
    wait.send_time_us = sif_get_timestamp_us(client->sif);
    if (transport_client_send(client->timesync_channel, frame, frame_size,
                              client->timeouts.timesync_send_us) != TRANSPORT_ERROR_NO_ERROR) {
        // After a failed send the channel is not reused; the next call opens a fresh one.
        close_timesync(client);
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_OPERATION_FAILED);
        return PRP_ERROR_ENUM_OPERATION_FAILED;
    }

    // Normally one wait and one read. An answer split over reads, or behind a
    // late one, is waited for until the same deadline, in slices that keep an
    // in-process server pumped.
    const int64_t deadline = wait.send_time_us + client->timeouts.timesync_wait_us;
    while (!wait.finished) {
        const int64_t remaining = deadline - sif_get_timestamp_us(client->sif);
        if (remaining <= 0) break;
        if (client->config.wait_callback != nullptr) client->config.wait_callback(client->config.wait_context);
        // With a wait callback, 5000 remaining and a slice of 2000, the waits are about 2000, 2000
        // and 1000, with the callback run before each. Without a callback there is nothing to run
        // in between, so one wait covers all that remains.
        const int64_t slice = client->config.wait_callback != nullptr && remaining > client->timeouts.response_slice_us
                                  ? client->timeouts.response_slice_us
                                  : remaining;
        transport_wait_object_t* object = transport_client_get_wait_object(client->timesync_channel);
        const transport_error_t waited = transport_wait(&object, 1, uint64_t(slice), nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            close_timesync(client);
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_OPERATION_FAILED);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
        const transport_error_t received =
            transport_client_receive(client->timesync_channel, receive_timesync, &wait);
        // Aborted is the usual end of a request, good or bad; the loop condition then sees
        // finished, and decoded tells the two apart.
        if (received != TRANSPORT_ERROR_NO_ERROR && received != TRANSPORT_ERROR_OPERATION_ABORTED) {
            close_timesync(client);
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_OPERATION_FAILED);
            return PRP_ERROR_ENUM_OPERATION_FAILED;
        }
    }
    // Reached on a timeout or an unusable answer. The channel stays open here; an answer that
    // still arrives is drained at the start of the next call.
    if (!wait.decoded) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_OPERATION_FAILED);
        return PRP_ERROR_ENUM_OPERATION_FAILED;
    }
    *data = wait.data;
    return PRP_ERROR_ENUM_NO_ERROR;
}

}  // namespace

extern "C" {

prp_error_enum_t prp_client_process_subscriptions(prp_client_t* client) {
    // A null client falls through to process, which handles it.
    if (client != nullptr && client->in_process) return prp_client_process_subscriptions_embedded(client);
    return process(client, true);
}

prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t* client) {
    // Reads the channel as in-process records without looking at client->in_process, so it fits
    // only a client connected that way.
    return process(client, false);
}

prp_error_enum_t prp_client_timesync(prp_client_t* client, prp_client_timesync_data_t* data) {
    if (client == nullptr || data == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // Waits for its turn, unlike the try-lock in process, and holds the mutex for the whole round
    // trip, so concurrent clock requests run one after another.
    if (client->timesync_mutex != nullptr) sif_mutex_lock(client->timesync_mutex);
    const prp_error_enum_t result = timesync_locked(client, data);
    if (client->timesync_mutex != nullptr) sif_mutex_unlock(client->timesync_mutex);
    return result;
}
}
