/*
 * Carries a device command from the tracker lock to its checked response. tracker_run_command
 * opens an ownership scope, encodes into the shared send buffer and calls
 * send_and_retrieve_response, which sends the bytes and feeds received chunks to the parser until
 * the awaited transaction id turns up. A data thread borrows the same lock through
 * tracker_acquire_transports and tracker_release_transports, and commands_waiting with the command
 * signals makes it give way. The transaction counter, the send buffer and the response values
 * belong to whoever holds the tracker, so the request functions expect the scope to be open
 * already.
 */
#include <cstring>

#include "tracker/tracker_internal.h"

namespace {

// What one wait shares with its receive callback. The failure field keeps the first error, since
// the callback can run for several chunks before the wait looks at it.
struct response_context_t {
    tracker_t* tracker;
    tracker_error_t failure;
    tracker_error_t* status;
    uint32_t awaited;
    ktp_package_t* package;
};

bool response_captured(const ktp_package_t* package, uint32_t awaited) {
    // The id must match as well as the kind: a late answer to an earlier request that timed out
    // carries an older id and must not end this wait.
    return package->kind == KTP_PACKAGE_RESPONSE && package->transaction_id == awaited;
}

bool on_response_data(const void* data, size_t length, void* user_data) {
    auto* context = static_cast<response_context_t*>(user_data);
    tracker_t* tracker = context->tracker;
    if (ktp_parser_add_data(tracker->parser, data, length) != KTP_PARSER_OK) {
        if (context->failure == TRACKER_ERROR_NO_ERROR)
            context->failure = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "on_response_data");
        // Stops the receive; the failure noted above keeps the wait from taking that stop for a
        // captured response.
        return false;
    }
    bool records = false;
    const tracker_error_t drained =
        parse_all_added_data(tracker, true, context->awaited, context->package, context->status, &records);
    // A data thread waiting for the tracker hears of the records once per chunk.
    // tracker_process_data, which runs on the data thread itself, never tells it.
    if (records) transport_signal_raise(tracker->data_dispatched);
    if (context->failure == TRACKER_ERROR_NO_ERROR)
        context->failure = TRACKER_RELAY(tracker->logging, drained, "on_response_data");
    // False once the response is in, which ends the receive. A drain failure alone does not stop
    // it; the failure is kept and ends the wait after the receive returns.
    return !response_captured(context->package, context->awaited);
}

}  // namespace

bool tracker_reentrant(const tracker_t* tracker) {
    // The flag is tested first because pthread_getspecific is undefined for a key that was never
    // created.
    return tracker->reentrancy_key_created && pthread_getspecific(tracker->reentrancy_key) != nullptr;
}

scoped_tracker_ownership_t::scoped_tracker_ownership_t(tracker_t* tracker)
    : tracker_(tracker), locked_(nullptr) {
    // Counted before the signal goes up: a data thread that wakes finds the
    // tracker wanted and does not take it again.
    tracker_->commands_waiting.fetch_add(1);
    // Lowered before the request goes up, so that a data thread giving way does not wake on the
    // finish of an earlier command.
    transport_signal_reset(tracker_->command_finished);
    transport_signal_raise(tracker_->command_wants_tracker);
    if (tracker_reentrant(tracker_)) return;
    // Set only when this scope took the mutex itself, so the destructor does not unlock one held
    // by the hook's creator.
    if (tracker_->mutex != nullptr && sif_mutex_lock(tracker_->mutex) == 0) locked_ = tracker_->mutex;
}

scoped_tracker_ownership_t::~scoped_tracker_ownership_t() {
    // The signal stays up while any command still waits; the last one lowers
    // it, and raises it again if another began meanwhile.
    if (tracker_->commands_waiting.fetch_sub(1) == 1) {
        // Only the scope that brings the count from 1 to 0 gets here. A command that starts
        // between the decrement and this reset has its own raise wiped out, but its count remains,
        // and the check below restores the signal.
        transport_signal_reset(tracker_->command_wants_tracker);
        if (tracker_->commands_waiting.load() > 0) transport_signal_raise(tracker_->command_wants_tracker);
    }
    // Unlocked before command_finished goes up, so a data thread woken by the signal is not sent
    // against a mutex this scope still holds.
    if (locked_ != nullptr) sif_mutex_unlock(locked_);
    transport_signal_raise(tracker_->command_finished);
}

// The data thread's side of the lock, which never blocks on the mutex. Losing to a command is not
// an error: the call succeeds with acquired false, and the caller has the wait objects to learn
// when to try again.
tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* out) {
    if (tracker == nullptr || out == nullptr) {
        if (tracker != nullptr && !tracker->closing.load())
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "tracker_acquire_transports");
        return TRACKER_ERROR_INTERNAL;
    }
    // Nothing else of a tracker being destroyed may be touched.
    if (tracker->closing.load()) return TRACKER_ERROR_CONNECTION_FAILED;
    // There is one slot for a borrowed mutex, so a second acquire before the release is refused.
    if (tracker->acquired_mutex != nullptr)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED, "tracker_acquire_transports");
    bool acquired = false;
    // Here nothing is locked and acquired_mutex stays null, so the matching release unlocks
    // nothing.
    if (tracker_reentrant(tracker) || tracker->mutex == nullptr) {
        if (tracker->command_client == nullptr || tracker->parser == nullptr)
            return TRACKER_ERROR_CONNECTION_FAILED;
        acquired = true;
    } else if (tracker->commands_waiting.load() == 0 && sif_mutex_try_lock(tracker->mutex) == 1) {
        // Looked at under the mutex, as a connect may replace both. The failure path unlocks by
        // itself because acquired_mutex is not set yet, and a release would find nothing to
        // unlock.
        if (tracker->command_client == nullptr || tracker->parser == nullptr) {
            sif_mutex_unlock(tracker->mutex);
            return TRACKER_ERROR_CONNECTION_FAILED;
        }
        tracker->acquired_mutex = tracker->mutex;
        acquired = true;
    }
    // Without the lock the command client may be replaced under us; its wait
    // object is the client's own storage, which stays in place.
    out->command_connection =
        transport_client_get_wait_object(reinterpret_cast<transport_client_t*>(&tracker->command_client_storage));
    out->command_wants_tracker = transport_signal_get_wait_object(tracker->command_wants_tracker);
    out->command_finished = transport_signal_get_wait_object(tracker->command_finished);
    out->data_dispatched = transport_signal_get_wait_object(tracker->data_dispatched);
    out->acquired = acquired;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_release_transports(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_NO_ERROR;
    sif_mutex* held = tracker->acquired_mutex;
    // Cleared while the mutex is still held. After the unlock another acquire may fill the field,
    // and clearing it then would lose that hold and leave the mutex locked.
    tracker->acquired_mutex = nullptr;
    if (held != nullptr) sif_mutex_unlock(held);
    return TRACKER_ERROR_NO_ERROR;
}

// The counter afterwards equals the id just given out, which send_and_retrieve_response relies on.
// It wraps to 0 after 0xffffffff.
uint32_t tracker_next_transaction_id(tracker_t* tracker) { return ++tracker->transaction_counter; }

tracker_error_t validate_package(tracker_t* tracker, const ktp_package_t* package,
                                 std::initializer_list<ktp_value_type_t> kinds) {
    // Count and order must match exactly. An empty list accepts a package without values, whose
    // pointer may then be null.
    if (package == nullptr || package->value_count != static_cast<int32_t>(kinds.size()) ||
        (kinds.size() != 0 && package->values == nullptr))
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "validate_package");
    int32_t i = 0;
    for (ktp_value_type_t kind : kinds) {
        if (package->values[i].type != kind)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "validate_package");
        ++i;
    }
    return TRACKER_ERROR_NO_ERROR;
}

namespace {

tracker_error_t validate_definition(tracker_t* tracker, const ktp_package_t* package,
                                    const ktp_response_definition_t& definition) {
    // The count is compared first, so the loop cannot read past the values the package holds.
    if (package->value_count != definition.value_count)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "validate_package");
    for (int32_t i = 0; i < definition.value_count; ++i)
        if (package->values[i].type != definition.value_types[i])
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "validate_package");
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace

tracker_error_t ensure_send_buffer_size(tracker_t* tracker, size_t payload_size) {
    // Keeps the sum below from wrapping to a small size that would pass as large enough.
    if (payload_size > SIZE_MAX - TRACKER_SEND_BUFFER_INLINE)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_ALLOCATION_FAILED, "ensure_send_buffer_size");
    // The inline size is added as room for the encoding around the payload: 3000 bytes of payload
    // need a buffer of 4024.
    const size_t needed = payload_size + TRACKER_SEND_BUFFER_INLINE;
    if (tracker->send_buffer_size >= needed) return TRACKER_ERROR_NO_ERROR;
    auto* grown = static_cast<uint8_t*>(tracker_alloc(tracker, needed));
    if (grown == nullptr)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_ALLOCATION_FAILED, "ensure_send_buffer_size");
    // The old buffer goes only after the new one exists, so a failed allocation leaves it usable.
    // Its contents are not copied, hence growing must come before encoding. The inline buffer is
    // part of the tracker and must not reach the allocator.
    if (tracker->send_buffer != tracker->inline_send_buffer) tracker_free(tracker, tracker->send_buffer);
    tracker->send_buffer = grown;
    tracker->send_buffer_size = needed;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t process_until_response(tracker_t* tracker, int64_t timeout_us, uint32_t transaction_id,
                                       ktp_package_t* package, tracker_error_t* status) {
    if (tracker->command_client == nullptr || tracker->parser == nullptr) return TRACKER_ERROR_CONNECTION_FAILED;
    std::memset(package, 0, sizeof *package);
    response_context_t context = {tracker, TRACKER_ERROR_NO_ERROR, status, transaction_id, package};
    const int64_t start = sif_get_timestamp_us(tracker->sif);
    // A timeout of 0 or less waits without a deadline.
    const bool has_deadline = timeout_us > 0;
    const int64_t deadline = start + timeout_us;
    transport_wait_object_t* objects[] = {transport_client_get_wait_object(tracker->command_client)};
    for (;;) {
        if (has_deadline && sif_get_timestamp_us(tracker->sif) >= deadline)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, "process_until_response");
        // Waiting in slices brings the deadline check round regularly: with a silent device,
        // 3000000 us passes in about sixty slices of 50000, and the overshoot is about one slice.
        const transport_error_t waited = transport_wait(objects, 1, TRACKER_WAIT_SLICE_US, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "process_until_response");
        const transport_error_t received =
            transport_client_receive(tracker->command_client, on_response_data, &context);
        // Checked before the receive's own result, because a callback that failed also stops the
        // receive, and the abort test below would report that as success.
        if (context.failure != TRACKER_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, context.failure, "process_until_response");
        if (received == TRANSPORT_ERROR_OPERATION_ABORTED) return TRACKER_ERROR_NO_ERROR;
        // Plain success means data arrived without the awaited response; the parser keeps any
        // partial packet and the loop waits for more.
        if (received != TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "process_until_response");
    }
}

tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* data, size_t length,
                                           ktp_package_t* package, int64_t timeout_us) {
    if (length == 0) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "send_and_retrieve_response");
    if (tracker->command_client == nullptr || tracker->parser == nullptr)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "send_and_retrieve_response");
    tracker_error_t status = TRACKER_ERROR_NO_ERROR;
    // The previous response's values are dead now: a large blob goes back.
    if (tracker->large_blob_size > TRACKER_KEPT_BLOCK_MAX) {
        tracker_free(tracker, tracker->large_blob_buffer);
        tracker->large_blob_buffer = nullptr;
        tracker->large_blob_size = 0;
    }
    // The send gets the whole timeout and the wait counts its own from the start again, so
    // timeout_us does not bound the two together.
    if (transport_client_send(tracker->command_client, data, length, timeout_us) != TRANSPORT_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "send_and_retrieve_response");
    // Right only if the caller took its id last and still holds the tracker; another id taken in
    // between would make this wait for the wrong response.
    const uint32_t awaited = tracker->transaction_counter;
    const tracker_error_t waited = TRACKER_RELAY(
        tracker->logging, process_until_response(tracker, timeout_us, awaited, package, &status),
        "send_and_retrieve_response");
    // A captured response wins over a failed wait: a bad stream row in the same chunk fails the
    // wait, yet the command was answered and its own status counts.
    if (response_captured(package, awaited)) return status;
    // The wait can only end without the response through a failure.
    return waited != TRACKER_ERROR_NO_ERROR ? waited : TRACKER_ERROR_FIRMWARE_NO_RESPONSE;
}

tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* data, size_t length,
                                           ktp_package_t* package) {
    return send_and_retrieve_response(tracker, data, length, package, TRACKER_TIMEOUT_DEFAULT_US);
}

tracker_error_t tracker_run_command(tracker_t* tracker, const tracker_command_t& command,
                                    const ktp_request_arg_t* args, tracker_response_reader_t read,
                                    void* context, size_t payload_size) {
    // The gate and the table lookup come before the scope, so a refused command neither interrupts
    // the data thread nor waits for the lock.
    if (command.version_gate != 0 && !(tracker->protocol_version > command.version_gate))
        return TRACKER_ERROR_NOT_SUPPORTED;
    const ktp_request_entry_t* entry = ktp_request_entry(command.opcode);
    if (entry == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, command.name);

    scoped_tracker_ownership_t scope(tracker);
    if (payload_size != 0) {
        const tracker_error_t grown = ensure_send_buffer_size(tracker, payload_size);
        if (grown != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(tracker->logging, grown, command.name);
    }
    const uint32_t id = tracker_next_transaction_id(tracker);
    // A refused encoding gives length 0, which send_and_retrieve_response turns into an error
    // before anything is sent; the id is used up all the same.
    const uint32_t length =
        ktp_encode_request(entry, id, args, tracker->send_buffer, tracker->send_buffer_size, nullptr);
    ktp_package_t package;
    std::memset(&package, 0, sizeof package);
    tracker_error_t result = send_and_retrieve_response(tracker, tracker->send_buffer, length, &package,
                                                        command.timeout_us);
    // Without `report` the caller still gets the error, but no further log line under the
    // command's name.
    if (result != TRACKER_ERROR_NO_ERROR)
        return command.report ? TRACKER_REPORT(tracker->logging, result, command.name) : result;
    if (command.check_values) {
        result = validate_definition(tracker, &package, entry->response);
        if (result != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(tracker->logging, result, command.name);
    }
    if (read == nullptr) return TRACKER_ERROR_NO_ERROR;
    // The reader must copy out what it needs: once the scope closes, the next request may
    // overwrite the values.
    return TRACKER_RELAY(tracker->logging, read(tracker, &package, context), command.name);
}
