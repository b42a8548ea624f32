// The clock exchange on the tracker's second connection: 18-byte packets in host
// byte order, outside the command connection, the parser and the tracker lock.
#include "tracker/tracker_commands.h"
#include "tracker/tracker_internal.h"

namespace {

// A tracker that stays silent costs an exchange all three attempts: up to 3 × 1 s of waiting plus
// the sends, and the clock-exchange lock is held throughout.
constexpr uint64_t kTimesyncConnectTimeoutUs = 100000;
constexpr int64_t kTimesyncSendTimeoutUs = 100000;
constexpr uint64_t kTimesyncWaitUs = 1000000;
constexpr int kTimesyncAttempts = 3;

// Shared by exchange and on_timesync_data for one exchange. A reply that is refused for its
// content sets both received and failure, so received alone does not mean success.
struct timesync_context_t {
    tracker_t* tracker;
    tracker_error_t failure;
    ktp_timesync_reply_t reply;
    bool received;
};

// Accepts and drops each chunk, so that a receive goes on past stale data instead of stopping at
// it.
bool discard(const void*, size_t, void*) { return true; }

// Having no connection counts as success. The pointer is cleared even when the destroy fails, so
// the same client is not destroyed twice.
tracker_error_t disconnect_timesync(tracker_t* tracker) {
    if (tracker->timesync_client == nullptr) return TRACKER_ERROR_NO_ERROR;
    const transport_error_t destroyed = transport_client_destroy(tracker->timesync_client);
    tracker->timesync_client = nullptr;
    if (destroyed != TRANSPORT_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "disconnect_timesync");
    return TRACKER_ERROR_NO_ERROR;
}

// The connection exists afterwards and holds no late replies of earlier exchanges.
tracker_error_t ensure_timesync_connected(tracker_t* tracker) {
    // The draining receive doubles as a check of the old connection: if it fails, the client is
    // destroyed and a new one is opened below.
    if (tracker->timesync_client != nullptr) {
        if (transport_client_receive(tracker->timesync_client, discard, nullptr) == TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_ERROR_NO_ERROR;
        transport_client_destroy(tracker->timesync_client);
        tracker->timesync_client = nullptr;
    }
    // The client is given storage inside the tracker, which has room for one, so the old client
    // must be destroyed before this point.
    transport_client_t* client = nullptr;
    const transport_error_t opened = transport_client_create(
        &client, tracker->config.url, TRANSPORT_MODE_KTP_TIMESYNC, kTimesyncConnectTimeoutUs, nullptr, nullptr,
        nullptr, nullptr, &tracker->timesync_client_storage, sizeof tracker->timesync_client_storage,
        tracker->logging);
    tracker->timesync_client = client;
    if (opened == TRANSPORT_ERROR_NO_ERROR) return TRACKER_ERROR_NO_ERROR;
    // A failed create may still have handed back a client; it is destroyed here so that the next
    // call starts without one.
    if (tracker->timesync_client != nullptr)
        TRACKER_RELAY(tracker->logging, disconnect_timesync(tracker), "ensure_timesync_connected");
    tracker->timesync_client = nullptr;
    return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "ensure_timesync_connected");
}

bool on_timesync_data(const void* data, size_t length, void* user_data) {
    auto* context = static_cast<timesync_context_t*>(user_data);
    tracker_t* tracker = context->tracker;
    if (context->received) return true;  // drain the rest
    // Every reply is one packet of its own, on a stream connection too.
    if (length != KTP_TIMESYNC_PACKET_SIZE) {
        context->failure = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "on_timesync_data");
        return false;
    }
    // The order matters: the sequence and kind are looked at only once the parse has filled the
    // reply. A mismatch still counts as received, which ends the attempts, and exchange then turns
    // the failure into its own error.
    if (ktp_timesync_parse(data, length, &context->reply) != KTP_TIMESYNC_OK ||
        context->reply.sequence != tracker->timesync_sequence || context->reply.kind != KTP_TIMESYNC_TIMESTAMP)
        context->failure = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "on_timesync_data");
    context->received = true;
    return true;
}

// Drops the connection along with whatever replies are still under way, so the next exchange opens
// a new one. The error passed in is returned even if the disconnect fails too.
tracker_error_t fail_exchange(tracker_t* tracker, tracker_error_t error) {
    TRACKER_RELAY(tracker->logging, disconnect_timesync(tracker), "tracker_timesync");
    return error;
}

tracker_error_t exchange(tracker_t* tracker, tracker_timesync_t* out);

}  // namespace

// Under the clock-exchange lock, which a reconnect or destroy on another thread
// also takes while it closes the connection; never under the tracker lock, so
// the post-connect hook's exchanges run while their creator holds the tracker.
tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* out) {
    // Without a tracker there is no logging to report through, so this check returns a bare error
    // and has to come first.
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (out == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "tracker_timesync");
    // Checked before locking, so a tracker that is closing, or has no mutex, is turned away
    // without waiting for an exchange in progress.
    if (tracker->closing.load() || tracker->timesync_mutex == nullptr) return TRACKER_ERROR_CONNECTION_FAILED;
    sif_mutex_lock(tracker->timesync_mutex);
    const tracker_error_t result = exchange(tracker, out);
    sif_mutex_unlock(tracker->timesync_mutex);
    return result;
}

namespace {

tracker_error_t exchange(tracker_t* tracker, tracker_timesync_t* out) {
    if (ensure_timesync_connected(tracker) != TRACKER_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_timesync");

    // Every attempt repeats this sequence number, so a late reply to an earlier
    // attempt of the same exchange is as good as the last one's.
    const uint32_t sequence = ++tracker->timesync_sequence;
    uint8_t request[32];
    const uint32_t length = ktp_timesync_timestamp(sequence, request, sizeof request);
    // Nothing has been sent yet, so the connection is still usable and is kept, unlike in the
    // failures below.
    if (length == 0) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "tracker_timesync");

    timesync_context_t context = {tracker, TRACKER_ERROR_NO_ERROR, {}, false};
    // Taken once, before the first attempt, because the reply may answer any of them. If the first
    // attempt times out after 1 s and the second is answered 200 us later, the two local times lie
    // about 1,000,200 us apart, with the tracker's time between them.
    out->request_time = sif_get_timestamp_us(tracker->sif);
    transport_wait_object_t* objects[] = {transport_client_get_wait_object(tracker->timesync_client)};
    for (int attempt = 0; attempt < kTimesyncAttempts && !context.received; ++attempt) {
        if (transport_client_send(tracker->timesync_client, request, length, kTimesyncSendTimeoutUs) !=
            TRANSPORT_ERROR_NO_ERROR)
            return fail_exchange(tracker,
                                 TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_timesync"));
        const transport_error_t waited = transport_wait(objects, 1, kTimesyncWaitUs, nullptr);
        // Only a time-out leads to another send; any other wait failure ends the exchange and the
        // connection.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR)
            return fail_exchange(tracker,
                                 TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_timesync"));
        // A receive may succeed without delivering a packet. Then received stays false and the
        // loop sends again, using up one attempt.
        if (transport_client_receive(tracker->timesync_client, on_timesync_data, &context) != TRANSPORT_ERROR_NO_ERROR)
            return fail_exchange(tracker,
                                 TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_timesync"));
    }
    if (!context.received)
        return fail_exchange(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "tracker_timesync"));
    if (context.failure != TRACKER_ERROR_NO_ERROR)
        return fail_exchange(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_timesync"));

    out->response_time = sif_get_timestamp_us(tracker->sif);
    // The seconds are widened before multiplying, since a 32-bit product would wrap from 4295 s
    // on. For example, 2 s and 500 us give 2,000,500.
    out->tracker_time = static_cast<int64_t>(uint64_t{context.reply.value.time.seconds} * 1000000u +
                                             context.reply.value.time.microseconds);
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace
