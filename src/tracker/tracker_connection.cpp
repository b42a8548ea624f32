/*
 * Builds, connects, reconnects and tears down a tracker that lives in memory supplied by the
 * caller. Creation sets up the locks and signals, copies the configuration, opens the command
 * connection, agrees on a protocol version and runs an optional hook while the tracker lock is
 * held. A failure after construction has begun goes through the ordinary destroy routine, which
 * therefore has to cope with a half-built tracker. Reconnecting drops the connections and the
 * parser and repeats the connect steps on the same object, keeping its locks, signals and buffers.
 */
#include <cstdint>
#include <cstring>
#include <new>

#include "tracker/tracker_internal.h"

namespace {

// Sent whole in one upgrade request. The count passed along comes from the array's size, nine
// entries here, so a version added to the list needs no other edit in the request.
const uint32_t kOfferedVersions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                     0x10005, 0x10006, 0x10007, 0x10008};

// A non-null marker for the thread that runs the post-connect hook.
char g_reentrancy_marker;

// With the tracker lock held; takes the clock-exchange lock for the clock
// connection, so that no exchange on another thread uses it while it goes.
tracker_error_t disconnect(tracker_t* tracker) {
    // Holds the first failure while the teardown goes on, so one connection that fails to close
    // does not keep the others open.
    tracker_error_t error = TRACKER_ERROR_NO_ERROR;
    // The mutex is null when creation failed before making it; no exchange can be running then.
    if (tracker->timesync_mutex != nullptr) sif_mutex_lock(tracker->timesync_mutex);
    if (tracker->timesync_client != nullptr) {
        if (transport_client_destroy(tracker->timesync_client) != TRANSPORT_ERROR_NO_ERROR)
            error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "disconnect");
        // Cleared even if the destroy call failed. A failed create disconnects twice, once in
        // connect and once in tracker_destroy, and the second pass must find nothing left.
        tracker->timesync_client = nullptr;
    }
    if (tracker->timesync_mutex != nullptr) sif_mutex_unlock(tracker->timesync_mutex);
    if (tracker->command_client != nullptr) {
        if (transport_client_destroy(tracker->command_client) != TRANSPORT_ERROR_NO_ERROR) {
            // Each failure is reported, but only the first is returned: a clock connection failure
            // followed by a parser failure comes back as CONNECTION_FAILED.
            const tracker_error_t e = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "disconnect");
            if (error == TRACKER_ERROR_NO_ERROR) error = e;
        }
        tracker->command_client = nullptr;
    }
    // Ends the parser but keeps the parser_memory block it was built in; the next connect reuses
    // that block and tracker_destroy frees it.
    if (tracker->parser != nullptr) {
        if (ktp_parser_destroy(tracker->parser) != KTP_PARSER_OK) {
            const tracker_error_t e = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "disconnect");
            if (error == TRACKER_ERROR_NO_ERROR) error = e;
        }
        tracker->parser = nullptr;
    }
    return TRACKER_RELAY(tracker->logging, error, "disconnect");
}

// Returns the error that stopped the connect; whatever goes wrong while disconnecting is reported
// but does not replace it.
tracker_error_t fail_connect(tracker_t* tracker, tracker_error_t error) {
    disconnect(tracker);
    return error;
}

// Runs once the parser and the command connection exist, and before the hook, so that the hook
// already sees the agreed version.
tracker_error_t negotiate_version(tracker_t* tracker) {
    const uint32_t id = tracker_next_transaction_id(tracker);
    const uint32_t length =
        ktp_upgrade_channel_protocol(id, kOfferedVersions, sizeof kOfferedVersions / sizeof kOfferedVersions[0],
                                     tracker->send_buffer, tracker->send_buffer_size, nullptr);
    ktp_package_t package;
    std::memset(&package, 0, sizeof package);
    const tracker_error_t sent = send_and_retrieve_response(tracker, tracker->send_buffer, length, &package);
    if (sent != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(tracker->logging, sent, "connect");
    // The value may be read as a u32 only after this check. A reply of another shape becomes
    // INTERNAL, whatever error the validation gave.
    if (validate_package(tracker, &package, {KTP_VALUE_U32}) != TRACKER_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "connect");
    // Stored as the device chose it: newer commands check it against their gates.
    tracker->protocol_version = package.values[0].value.u32;
    return TRACKER_ERROR_NO_ERROR;
}

// Both callers hold the tracker lock. The result is all or nothing: each failure leaves through
// fail_connect, so neither connection nor a parser survives it.
tracker_error_t connect(tracker_t* tracker, tracker_post_connect_hook_t hook, void* hook_user_data) {
    // Allocated on the first connect and kept, so a reconnect finds it already there. If the
    // allocation fails the size stays 0 and the next test gives up.
    if (tracker->parser_memory == nullptr) {
        tracker->parser_memory = tracker_alloc(tracker, TRACKER_PARSER_MEMORY_SIZE);
        tracker->parser_memory_size = tracker->parser_memory != nullptr ? TRACKER_PARSER_MEMORY_SIZE : 0;
    }
    if (tracker->parser_memory == nullptr ||
        ktp_parser_create(&tracker->parser, tracker->parser_memory, tracker->parser_memory_size, tracker_ktp_log,
                          tracker, tracker_ktp_alloc, tracker_ktp_free, tracker) != KTP_PARSER_OK) {
        // Makes sure the disconnect in fail_connect does not try to destroy a parser that was
        // never completed.
        tracker->parser = nullptr;
        return fail_connect(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "connect"));
    }

    transport_client_t* client = nullptr;
    const transport_error_t opened = transport_client_create(
        &client, tracker->config.url, TRANSPORT_MODE_KTP_COMMAND, TRACKER_CONNECT_TIMEOUT_US, nullptr, nullptr,
        nullptr, nullptr, &tracker->command_client_storage, sizeof tracker->command_client_storage,
        tracker->logging);
    tracker->command_client = client;  // a failed handshake still leaves one to destroy
    if (opened != TRANSPORT_ERROR_NO_ERROR)
        return fail_connect(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED, "connect"));

    const tracker_error_t negotiated = negotiate_version(tracker);
    if (negotiated != TRACKER_ERROR_NO_ERROR) return fail_connect(tracker, negotiated);

    if (hook == nullptr) return TRACKER_ERROR_NO_ERROR;
    // The hook runs on this thread with the tracker lock already held, so the thread has to carry
    // its mark before the hook is entered. If it cannot be marked, the hook is not run at all.
    if (!tracker->reentrancy_key_created ||
        pthread_setspecific(tracker->reentrancy_key, &g_reentrancy_marker) != 0)
        return fail_connect(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "connect"));
    const tracker_error_t hooked = hook(tracker, hook_user_data);
    // Taken off before the hook's result is examined, so the mark is removed after success and
    // failure alike.
    const bool cleared = pthread_setspecific(tracker->reentrancy_key, nullptr) == 0;
    // A successful hook is not enough: if the mark could not be removed the connection is given
    // up. When the hook itself failed, its error is the one returned and the stuck mark is only
    // reported.
    if (hooked == TRACKER_ERROR_NO_ERROR) {
        if (cleared) return TRACKER_ERROR_NO_ERROR;
        return fail_connect(tracker, TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "connect"));
    }
    if (!cleared) TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "connect");
    return fail_connect(tracker, TRACKER_REPORT(tracker->logging, hooked, "connect"));
}

// Gives back the original error after tracker_destroy has ended the object; the memory block is
// then the caller's again.
tracker_error_t fail_create(tracker_t* tracker, tracker_error_t error) {
    tracker_destroy(tracker);
    return error;
}

bool create_signal(tracker_t* tracker, transport_signal_t** signal, void* storage) {
    return transport_signal_create(signal, storage, TRANSPORT_SIGNAL_SIZE, tracker->logging) ==
           TRANSPORT_ERROR_NO_ERROR;
}

}  // namespace

// A failed argument check leaves *out untouched. Past the checks *out is null until the connect
// has succeeded, so the caller never receives a tracker that is not connected.
tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config, const tracker_custom_alloc_t* alloc,
                               logging_setup logging, void* memory, size_t memory_size,
                               tracker_post_connect_hook_t hook, void* hook_user_data) {
    if (out == nullptr || config == nullptr || memory == nullptr)
        return TRACKER_REPORT(logging, TRACKER_ERROR_INVALID_PARAMETER, "tracker_create");
    if (memory_size < TRACKER_MEMORY_SIZE)
        return TRACKER_REPORT(logging, TRACKER_ERROR_BUFFER_TOO_SMALL, "tracker_create");
    // The object is constructed in place, so the block must meet the type's alignment.
    if (reinterpret_cast<uintptr_t>(memory) % alignof(tracker_t) != 0)
        return TRACKER_REPORT(logging, TRACKER_ERROR_INVALID_PARAMETER, "tracker_create");

    *out = nullptr;
    // Bytes beyond TRACKER_MEMORY_SIZE in a larger block are left as they were.
    std::memset(memory, 0, TRACKER_MEMORY_SIZE);
    tracker_t* tracker = new (memory) tracker_t();
    // Reports before the tracker's own logging exists go through the creator's.
    tracker->logging = logging;

    // Both mutexes are made from this context, so it comes before them here and goes after them in
    // tracker_destroy.
    tracker->sif = sif_context_create(2, 1, 0, tracker->sif_storage, sizeof tracker->sif_storage);
    if (tracker->sif == nullptr)
        return fail_create(tracker, TRACKER_REPORT(logging, TRACKER_ERROR_INTERNAL, "tracker_create"));
    if (pthread_key_create(&tracker->reentrancy_key, nullptr) != 0)
        return fail_create(tracker, TRACKER_REPORT(logging, TRACKER_ERROR_INTERNAL, "tracker_create"));
    // A pthread key has no value that means "none", so this flag tells tracker_destroy and connect
    // whether the key exists.
    tracker->reentrancy_key_created = true;
    tracker->mutex = sif_mutex_create(tracker->sif);
    if (tracker->mutex != nullptr) tracker->timesync_mutex = sif_mutex_create(tracker->sif);
    if (tracker->mutex == nullptr || tracker->timesync_mutex == nullptr)
        return fail_create(tracker, TRACKER_REPORT(logging, TRACKER_ERROR_INTERNAL, "tracker_create"));
    // Stops at the first failure; tracker_destroy skips the signals that are still null.
    if (!create_signal(tracker, &tracker->data_dispatched, &tracker->data_dispatched_storage) ||
        !create_signal(tracker, &tracker->command_wants_tracker, &tracker->command_wants_tracker_storage) ||
        !create_signal(tracker, &tracker->command_finished, &tracker->command_finished_storage))
        return fail_create(tracker, TRACKER_REPORT(logging, TRACKER_ERROR_INTERNAL, "tracker_create"));

    tracker->send_buffer = tracker->inline_send_buffer;
    tracker->send_buffer_size = sizeof tracker->inline_send_buffer;
    tracker->config = *config;
    // Forces an end on the copied text, so an unterminated URL that fills the field loses its last
    // character.
    tracker->config.url[sizeof tracker->config.url - 1] = '\0';
    if (alloc != nullptr) {
        // An allocator needs both functions; one without the other is refused before anything is
        // allocated through it.
        if (alloc->alloc == nullptr || alloc->free == nullptr)
            return fail_create(tracker, TRACKER_REPORT(logging, TRACKER_ERROR_INVALID_PARAMETER, "tracker_create"));
        tracker->custom_alloc = *alloc;
        tracker->use_custom_alloc = true;
    }
    // Changes the tracker's own copy only; reports made through the logging argument keep the
    // creator's source.
    tracker->logging.source = "tracker";

    sif_mutex_lock(tracker->mutex);
    const tracker_error_t connected = connect(tracker, hook, hook_user_data);
    sif_mutex_unlock(tracker->mutex);
    transport_signal_raise(tracker->command_finished);
    if (connected != TRACKER_ERROR_NO_ERROR)
        return fail_create(tracker, TRACKER_REPORT(logging, connected, "tracker_create"));
    *out = tracker;
    return TRACKER_ERROR_NO_ERROR;
}

// A failed reconnect leaves the tracker alive without connections, so the caller may try again or
// destroy it. Once destruction has begun the call is refused with CONNECTION_FAILED.
tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_post_connect_hook_t hook, void* hook_user_data) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (tracker->closing.load()) return TRACKER_ERROR_CONNECTION_FAILED;
    sif_mutex_lock(tracker->mutex);
    disconnect(tracker);
    // The clock-exchange lock is free again here: the hook's own exchanges take it.
    const tracker_error_t connected =
        TRACKER_RELAY(tracker->logging, connect(tracker, hook, hook_user_data), "tracker_reconnect");
    sif_mutex_unlock(tracker->mutex);
    // A data thread that found the tracker taken waits for this.
    transport_signal_raise(tracker->command_finished);
    return connected;
}

// Each handle is tested before use because creation may have stopped at any step.
tracker_error_t tracker_destroy(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // Closing first: a data thread woken by any of the signals finds every
    // later acquire refused and leaves the tracker alone.
    tracker->closing.store(true);
    transport_signal_t* signals_to_raise[] = {tracker->command_wants_tracker, tracker->command_finished,
                                              tracker->data_dispatched};
    for (transport_signal_t* signal : signals_to_raise)
        if (signal != nullptr) transport_signal_raise(signal);
    if (tracker->mutex != nullptr) {
        // Waits for whoever holds the tracker before its connections are closed.
        sif_mutex_lock(tracker->mutex);
        disconnect(tracker);
        sif_mutex_unlock(tracker->mutex);
    } else {
        disconnect(tracker);
    }
    // The block is released only while cached_block_free points at it; the pointers are cleared in
    // either case.
    if (tracker->cached_block != nullptr && tracker->cached_block_free == tracker->cached_block)
        tracker_free(tracker, tracker->cached_block);
    tracker->cached_block = tracker->cached_block_free = nullptr;
    tracker->cached_block_size = 0;
    tracker_free(tracker, tracker->large_blob_buffer);
    tracker->large_blob_buffer = nullptr;
    tracker->large_blob_size = 0;
    tracker_free(tracker, tracker->parser_memory);
    tracker->parser_memory = nullptr;
    tracker->parser_memory_size = 0;
    if (tracker->timesync_mutex != nullptr) sif_mutex_destroy(tracker->timesync_mutex);
    tracker->timesync_mutex = nullptr;
    if (tracker->mutex != nullptr) sif_mutex_destroy(tracker->mutex);
    tracker->mutex = nullptr;
    if (tracker->sif != nullptr) sif_context_destroy(tracker->sif);
    tracker->sif = nullptr;
    // The inline buffer is part of the tracker itself and must not be passed to tracker_free.
    if (tracker->send_buffer != nullptr && tracker->send_buffer != tracker->inline_send_buffer)
        tracker_free(tracker, tracker->send_buffer);
    tracker->send_buffer = nullptr;
    if (tracker->reentrancy_key_created) pthread_key_delete(tracker->reentrancy_key);
    tracker->reentrancy_key_created = false;
    // Holds the addresses of the handles so that the loop can null each one in the tracker.
    transport_signal_t** signals[] = {&tracker->data_dispatched, &tracker->command_wants_tracker,
                                      &tracker->command_finished};
    for (transport_signal_t** signal : signals) {
        if (*signal != nullptr) transport_signal_destroy(*signal);
        *signal = nullptr;
    }
    // The closing mark stays: a data thread not yet joined may still look at it.
    tracker->~tracker_t();
    return TRACKER_ERROR_NO_ERROR;
}

// Answers from the value stored at the last negotiation, without a lock or a request to the
// device. A null tracker goes unreported because the logging setup lives inside it.
tracker_error_t tracker_get_protocol_version(tracker_t* tracker, uint32_t* version) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (version == nullptr)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, "tracker_get_protocol_version");
    *version = tracker->protocol_version;
    return TRACKER_ERROR_NO_ERROR;
}
