/*
 * Runs one device of the service: it takes in client bytes, queues the requests they hold,
 * executes them and sends the answers. Received bytes collect in the client's accumulator and are
 * decoded into pool messages for the request rings. device_process_commands drains these, on the
 * device's own thread when the service is threaded, and fills the response rings that the two send
 * functions empty. A pool message has one owner at a time: a ring, the function handling it or the
 * client it is lent to. Clock requests use separate rings so that they can overtake commands.
 */
#include "pris/device.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "pris/device_subscriptions.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"
#include "prp/prp_codec.h"
#include "prp/prp_embedded.h"

namespace {

constexpr const char* source_file = "device";
constexpr const char* internal_scheme = "prp-internal://";
constexpr const char* qvr_scheme = "kavri-qvr-prp://";
constexpr const char* binders_scheme = "kavri-binders-prp://";
constexpr int64_t send_timeout_us = SERVER_SEND_TIMEOUT_US;



void release(device_t* device, client_message_t* element) {
    message_pool_release_client_message(&device->pool, element);
}

// --- ring callbacks ------------------------------------------------------------------

void back_to_pool(const client_message_t* element, void* user_data) {
    // Releasing clears the element it is given, and the callback only has a const one, so a copy
    // is handed over.
    client_message_t copy = *element;
    release(static_cast<device_t*>(user_data), &copy);
}

// The invalid handle ring carries handles without a message, so an element that leaves it has
// nothing for the pool.
void nothing_to_return(const client_message_t*, void*) {}

// Callbacks for an element pushed out of a full ring. They only log, because the ring calls
// on_removed right afterwards and that returns the message to the pool.
#define DROPPED_LINE(function, level, text)                                               \
    void function(const client_message_t*, void* user_data) {                              \
        const auto* device = static_cast<const device_t*>(user_data);                      \
        PRIS_LOG(log_of(device), level, tag(device), text);                                \
    }
DROPPED_LINE(dropped_request_package, PRIS_LOG_LEVEL_WARNING, "Dropped request package")
DROPPED_LINE(dropped_response_package, PRIS_LOG_LEVEL_WARNING, "Dropped response package")
DROPPED_LINE(dropped_timesync_request, PRIS_LOG_LEVEL_WARNING, "Dropped timesync request")
DROPPED_LINE(dropped_timesync_response, PRIS_LOG_LEVEL_WARNING, "Dropped timesync response")
DROPPED_LINE(dropped_invalid_handle, PRIS_LOG_LEVEL_WARNING, "Dropped invalid handle (possible dangling subscription)")
#undef DROPPED_LINE

void dropped_subscription_package(const client_message_t* element, void* user_data) {
    // The loss is counted here because on_discarded runs before back_to_pool, while the message
    // still tells which stream it belonged to.
    auto* device = static_cast<device_t*>(user_data);
    PRIS_WARNING(log_of(device), tag(device), "Dropped subscription package");
    if (element->message != nullptr) device_count_lost_package(device, element->message);
}

// The one list of the device's rings, used both for clearing and for termination. A ring added to
// device_t has to be added here and in ring_count as well, or both steps would pass it by.
circular_buffer_t* rings(device_t* device, int index) {
    circular_buffer_t* all[] = {&device->subscription_ring,     &device->command_request_ring,
                                &device->command_response_ring, &device->invalid_handle_ring,
                                &device->timesync_request_ring, &device->timesync_response_ring};
    return all[index];
}
constexpr int ring_count = 6;

void clear_rings(device_t* device) {
    for (int i = 0; i < ring_count; ++i) circular_buffer_clear(rings(device, i));
}

// --- lent messages ------------------------------------------------------------------------

void reclaim_lent(void* context, client_type_t kind, pris_handle_t handle) {
    // The server calls this for a client whose peer has closed. Such a client can no longer give
    // back the messages lent to it, so the pool takes back what is marked as lent under this kind
    // and handle.
    auto* device = static_cast<device_t*>(context);
    const int returned = message_pool_reclaim(&device->pool, kind, handle);
    if (returned > 0)
        PRIS_INFO(log_of(device), tag(device),
                  "%d messages lent to %s client whose peer has closed returned to the message pool", returned,
                  string_from_client_type(kind));
}

// --- creation -----------------------------------------------------------------------------

// Releases whatever a device holds; a partly built one too.
void destroy_parts(device_t* device) {
    // The order matters. The thread goes first because it uses everything below, then the server,
    // whose clients reach the rings and the pool. The rings come before the pool, since
    // terminating them returns their unread messages to it. They have sif contexts of their own,
    // so the device's context may go earlier.
    device_stop_command_thread(device);
    if (device->server != nullptr) server_destroy(device->server);
    device->server = nullptr;
    device_state_destroy(&device->state);
    property_cache_destroy(&device->property_cache);
    sif_mutex* mutexes[] = {device->subscription_mutex, device->calibration_mutex, device->field_of_use_mutex,
                            device->list_mutex,         device->subscribe_mutex,   device->fanout_mutex};
    for (sif_mutex* mutex : mutexes)
        if (mutex != nullptr) sif_mutex_destroy(mutex);
    if (device->command_event != nullptr) sif_event_destroy(device->command_event);
    if (device->stop_event != nullptr) sif_event_destroy(device->stop_event);
    if (device->sif != nullptr) sif_context_destroy(device->sif);
    for (int i = 0; i < ring_count; ++i) circular_buffer_term(rings(device, i));
    message_pool_destroy(&device->pool);
    // Copied out of the service, so that nothing is read through the device in the call that frees
    // it.
    const pris_custom_alloc_t allocator = device->service->allocator;
    allocator.free_func(allocator.user_data, device);
}

// Makes a fresh url for an internal server from a scheme and a UUID; 40 bytes hold the 36
// characters and the terminator. snprintf returns the length it wanted to write, so a result equal
// to DEVICE_URL_SIZE already means that the text was cut off, and the url is refused.
bool make_internal_url(char* url, const char* scheme) {
    char uuid[40];
    if (!pr_ipc_util::get_uuid(uuid, sizeof uuid) || uuid[0] == '\0') return false;
    const int written = std::snprintf(url, DEVICE_URL_SIZE, "%s%s", scheme, uuid);
    return written > 0 && written < DEVICE_URL_SIZE;
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// --- intake ---------------------------------------------------------------------------------

enum intake_t { INTAKE_NEED_MORE, INTAKE_QUEUED, INTAKE_ANSWERED, INTAKE_DROP };

// Other operations are not refused at intake: take_command_request reduces them to transaction id
// and operation and queues them, which leaves the verdict to the message handler.
bool is_request(prp_operation_enum_t operation) {
    return operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST ||
           operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST ||
           operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST ||
           operation == PRP_OPERATION_ENUM_COMMAND_REQUEST;
}

unsigned char* at(prp_message_t* message, size_t offset) {
    return reinterpret_cast<unsigned char*>(message) + offset;
}

// Replaces every part a queued request will own by a copy in the service's
// memory; false (nothing copied kept, every part cleared) when a copy fails.
bool copy_request_data(device_t* device, prp_message_t* message) {
    const owned_data_row_t* row = message_pool_owned_data_of(message);
    // A message without a row owns no data and can be queued as it is.
    if (row == nullptr) return true;
    const pris_custom_alloc_t& allocator = device->service->allocator;
    bool copied = true;
    for (int p = 0; p < row->part_count && copied; ++p) {
        const owned_part_t& part = row->parts[p];
        if (part.size_offset < 0 || part.count_offset >= 0) continue;  // requests own single blobs
        const void* source = nullptr;
        uint64_t size = 0;
        // The parts are known only by their byte offsets in the message, so memcpy moves pointer
        // and size without assuming a type or an alignment.
        std::memcpy(&source, at(message, part.pointer_offset), sizeof source);
        std::memcpy(&size, at(message, size_t(part.size_offset)), sizeof size);
        void* copy = nullptr;
        // An empty blob counts as copied and ends up as a null pointer with size 0, whichever of
        // the two was empty before. A size above SIZE_MAX, possible where size_t has 32 bits, is
        // treated as a failed allocation and not cut down by the cast.
        if (source != nullptr && size != 0) {
            copy = size <= SIZE_MAX ? allocator.malloc_func(allocator.user_data, size_t(size)) : nullptr;
            copied = copy != nullptr;
            if (copied) std::memcpy(copy, source, size_t(size));
        }
        if (copy == nullptr) size = 0;
        // Written back after a failure too, so that the field stops pointing at the client's
        // bytes. If the second of three parts fails, the first holds its copy, the second becomes
        // null here and the third is cleared below. The freeing at the end then finds only the
        // first copy to free.
        std::memcpy(at(message, part.pointer_offset), &copy, sizeof copy);
        std::memcpy(at(message, size_t(part.size_offset)), &size, sizeof size);
        // The parts after a failed one still point at the client's bytes.
        for (int q = p + 1; !copied && q < row->part_count; ++q) {
            std::memset(at(message, row->parts[q].pointer_offset), 0, sizeof(void*));
            std::memset(at(message, size_t(row->parts[q].size_offset)), 0, sizeof(uint64_t));
        }
    }
    if (!copied) message_pool_free_owned_data(&allocator, message);
    return copied;
}

// Turns a request whose data could not be copied into its answer, in place.
void answer_allocation_failed(device_t* device, int32_t client_id, pris_handle_t handle, prp_message_t* message) {
    // These values are saved first, because prp_init_message wipes the request and the answer is
    // built in the same memory.
    const uint32_t transaction_id = message->transaction_id;
    const prp_command_enum_t command = message->payload.command_request.command;
    const uint32_t first_word = message->payload.command_request.request.custom.command_id;
    prp_init_message(message);
    message->transaction_id = transaction_id;
    message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    message->payload.command_response.error = PRP_ERROR_ENUM_ALLOCATION_FAILED;
    message->payload.command_response.command = command;
    if (command == PRP_COMMAND_ENUM_CUSTOM) message->payload.command_response.response.custom.value = first_word;
    PRIS_WARNING(log_of(device), tag(device), "Failed to copy the data of a request from client %d (%s)", client_id,
                 string_from_prp_error_enum(PRP_ERROR_ENUM_ALLOCATION_FAILED));
    // The message now belongs to the response ring. The request itself does not reach
    // device_process_commands, so the sender is woken from here.
    const client_message_t response = {handle, message};
    circular_buffer_write(&device->command_response_ring, &response);
    pris_wake_sender(device->service, device->service->command_send_wake);
}

// One message from the front of a command client's bytes, into `message`.
intake_t take_command_request(device_t* device, command_client_t* client, pris_handle_t handle,
                              prp_message_t* message) {
    // Called with the client acquired. INTAKE_NEED_MORE leaves the accumulator untouched, so that
    // the next bytes continue the same message; the other results have consumed what they looked
    // at, and a further call starts behind it.
    prp_accumulator_t& accumulator = client->accumulator;
    size_t consumed = 0;
    // A threaded service receives encoded frames. Otherwise client and service share an address
    // space, and the bytes are records that point to a complete message.
    if (device->service->threaded) {
        const prp_error_t decoded = prp_deserialize(accumulator.data, size_t(accumulator.size), message, &consumed,
                                                    client->logging);
        // Whatever the decoder wrote of a message it did not finish points into
        // the client's bytes: it goes, so that releasing the message frees nothing.
        if (decoded != PRP_ERROR_NO_ERROR) prp_init_message(message);
        if (decoded == PRP_ERROR_NEED_MORE_DATA) return INTAKE_NEED_MORE;
        if (decoded != PRP_ERROR_NO_ERROR) {
            PRIS_WARNING(log_of(device), tag(device),
                         "Error occured while trying to deserialize data received from client %d (%s). Dropping "
                         "request and disconnecting client",
                         client->transport_id, string_from_prp_error(decoded));
            prp_accumulator_consume_data(&accumulator, consumed);
            return INTAKE_DROP;
        }
    } else {
        if (accumulator.size < sizeof(prp_embedded_record_t)) return INTAKE_NEED_MORE;
        prp_embedded_record_t record;
        // Copied out, because the bytes in the accumulator need not be aligned for a record.
        std::memcpy(&record, accumulator.data, sizeof record);
        consumed = sizeof record;
        if (record.message == nullptr) {
            PRIS_WARNING(log_of(device), tag(device),
                         "Record without message received from client %d (%s). Dropping request and disconnecting "
                         "client",
                         client->transport_id, string_from_prp_error(PRP_ERROR_INVALID_DATA));
            prp_accumulator_consume_data(&accumulator, consumed);
            return INTAKE_DROP;
        }
        // This copies the struct alone. Its pointers still lead to the sender's data until
        // copy_request_data replaces them below.
        std::memcpy(message, record.message, sizeof *message);
    }

    // Clock requests have a channel of their own, so one that arrives here breaks the protocol and
    // costs the client its connection. The test comes before any data is copied: resetting the
    // message is then enough to let the pool take it back without freeing bytes of the client.
    if (message->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
        message->payload.command_request.command == PRP_COMMAND_ENUM_TIMESTAMP_GET) {
        PRIS_WARNING(log_of(device), tag(device),
                     "Timesync request received from command client %d (%s). Dropping request and disconnecting "
                     "client",
                     client->transport_id, string_from_prp_error(PRP_ERROR_NO_ERROR));
        prp_accumulator_consume_data(&accumulator, consumed);
        prp_init_message(message);
        return INTAKE_DROP;
    }

    intake_t result = INTAKE_QUEUED;
    if (!is_request(message->operation)) {
        // Answered as an operation nobody serves; it must own nothing, so
        // nothing of the client's bytes is freed with it.
        const uint32_t transaction_id = message->transaction_id;
        const prp_operation_enum_t operation = message->operation;
        prp_init_message(message);
        message->transaction_id = transaction_id;
        message->operation = operation;
    } else if (!copy_request_data(device, message)) {
        result = INTAKE_ANSWERED;
    }
    // Frames are consumed only now: a decoded message points into them.
    prp_accumulator_consume_data(&accumulator, consumed);
    if (result == INTAKE_ANSWERED) {
        answer_allocation_failed(device, client->transport_id, handle, message);
    } else {
        const client_message_t request = {handle, message};
        // Written before the signal, so that the command thread finds the request when it wakes.
        // From here on the message may already be in use there or back in the pool, so neither
        // this function nor its caller may touch it.
        circular_buffer_write(&device->command_request_ring, &request);
        sif_simp_event_signal(device->command_event);
    }
    return result;
}

// One clock request from the front of a timesync client's bytes, always framed.
intake_t take_timesync_request(device_t* device, timesync_client_t* client, pris_handle_t handle,
                               prp_message_t* message) {
    prp_accumulator_t& accumulator = client->accumulator;
    size_t consumed = 0;
    const prp_error_t decoded =
        prp_deserialize(accumulator.data, size_t(accumulator.size), message, &consumed, client->logging);
    if (decoded != PRP_ERROR_NO_ERROR) prp_init_message(message);
    if (decoded == PRP_ERROR_NEED_MORE_DATA) return INTAKE_NEED_MORE;
    // The decoding result is tested first, since a failed decode has left the message reset and
    // its fields say nothing about the request.
    const bool clock_request = decoded == PRP_ERROR_NO_ERROR &&
                               message->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                               message->payload.command_request.command == PRP_COMMAND_ENUM_TIMESTAMP_GET;
    // The bytes can be consumed before the message is judged, because nothing behind its pointers
    // is read afterwards.
    prp_accumulator_consume_data(&accumulator, consumed);
    if (!clock_request) {
        if (decoded != PRP_ERROR_NO_ERROR)
            PRIS_WARNING(log_of(device), tag(device),
                         "Error occured while trying to deserialize data received from client %d (%s). Dropping "
                         "request and disconnecting client",
                         client->transport_id, string_from_prp_error(decoded));
        else
            PRIS_WARNING(log_of(device), tag(device),
                         "Non-timesync request received from timesync client %d (%s). Dropping request and "
                         "disconnecting client",
                         client->transport_id, string_from_prp_error(PRP_ERROR_NO_ERROR));
        // A decoded message points into the client's bytes: it owns nothing.
        prp_init_message(message);
        return INTAKE_DROP;
    }
    // Only the transaction id matters: the response is built over the request.
    const uint32_t transaction_id = message->transaction_id;
    // Whatever else the client put into the request is wiped here, including pointers into the
    // bytes consumed above.
    prp_init_message(message);
    message->transaction_id = transaction_id;
    message->operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message->payload.command_request.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    const client_message_t request = {handle, message};
    circular_buffer_write(&device->timesync_request_ring, &request);
    sif_simp_event_signal(device->command_event);
    return INTAKE_QUEUED;
}

void drop_acquired_timesync(device_t* device, pris_handle_t handle, timesync_client_t* client) {
    // Expects an acquired client and ends that hold itself, after destroying the handle. The
    // caller must not release the client again.
    server_destroy_acquired_timesync_handle(device->server, handle, client);
    server_release_client(device->server, CLIENT_TYPE_TIMESYNC, handle);
}

// Reading a command or timesync channel: the bytes go to the client's
// accumulator, then one message after another is taken from its front while
// the pool has messages for them.
template <typename Client>
void read_channel(device_t* device, client_type_t kind, int32_t client_id, const void* data, size_t length,
                  intake_t (*take_one)(device_t*, Client*, pris_handle_t, prp_message_t*),
                  void (*drop)(device_t*, pris_handle_t, Client*)) {
    if (device == nullptr) return;
    if (data == nullptr) {
        PRIS_ERROR(log_of(device), tag(device), "Invalid data parameter");
        return;
    }
    if (client_id < 0) {
        PRIS_ERROR(log_of(device), tag(device), "Invalid client id (%d) parameter", client_id);
        return;
    }
    if (length == 0) {
        PRIS_ERROR(log_of(device), tag(device), "Invalid data size %d parameter", int(length));
        return;
    }
    server_t* server = device->server;
    const char* name = string_from_client_type(kind);
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    // The transport names a client by id, the server by handle. An id without a handle has no
    // client to collect bytes for, so its connection is queued for closing.
    if (!server_find_client_handle_by_id(server, kind, client_id, &handle)) {
        PRIS_WARNING(log_of(device), tag(device),
                     "Client %d could not be found. Dropping message and cleaning up connection", client_id);
        server_queue_disconnect_transport_client(server, kind, client_id);
        return;
    }
    // Acquiring can fail although the handle was found a moment ago, because the client may
    // disconnect in between.
    auto* client = static_cast<Client*>(server_acquire_client(server, kind, handle));
    if (client == nullptr) {
        PRIS_INFO(log_of(device), tag(device),
                  "Failed to acquire handle to %s client %d, possibly due to disconnect. Dropping message", name,
                  client_id);
        return;
    }
    const prp_error_t added = prp_accumulator_add_data(&client->accumulator, data, length);
    if (added != PRP_ERROR_NO_ERROR) {
        // Bytes that cannot be kept leave the stream out of step for good.
        PRIS_WARNING(log_of(device), tag(device),
                     "Failed to keep data received from client %d (%s). Dropping request and disconnecting client",
                     client_id, string_from_prp_error(added));
        // The drop function ends the hold on the client, so no release follows here or in the
        // INTAKE_DROP case below. No pool message has been taken yet.
        drop(device, handle, client);
        return;
    }
    // The client is released here and acquired anew for each message, so that a long backlog does
    // not keep it held throughout and a disconnect can take effect between two messages.
    server_release_client(server, kind, handle);

    // The bytes may end in the middle of a message. With one and a half frames waiting, the first
    // round queues a request and sees bytes left; the second gets INTAKE_NEED_MORE, returns its
    // pool message and leaves the half frame for the next call.
    for (;;) {
        client_message_t request;
        // An empty pool ends the reading without discarding bytes: they stay in the accumulator,
        // and the next call for this client goes on with them.
        if (!message_pool_acquire_client_message(&device->pool, &request)) {
            PRIS_WARNING(log_of(device), tag(device), "Failed to allocate message (incoming_request) from message pool");
            return;
        }
        client = static_cast<Client*>(server_acquire_client(server, kind, handle));
        if (client == nullptr) {
            PRIS_INFO(log_of(device), tag(device),
                      "Failed to acquire handle to %s client %d, possibly due to disconnect. Dropping message", name,
                      client_id);
            release(device, &request);
            return;
        }
        // The result decides who owns the pool message. After INTAKE_QUEUED or INTAKE_ANSWERED it
        // belongs to a ring, so it is not released here; after the other two it is still this
        // function's and goes back to the pool.
        switch (take_one(device, client, handle, request.message)) {
            case INTAKE_NEED_MORE:
                release(device, &request);
                server_release_client(server, kind, handle);
                return;
            case INTAKE_DROP:
                release(device, &request);
                drop(device, handle, client);
                return;
            case INTAKE_ANSWERED:
            case INTAKE_QUEUED: {
                // Nothing left: no pool message is taken just to find that out.
                const bool more = client->accumulator.size > 0;
                // The accumulator is looked at before this release, because the client may
                // disappear as soon as it is no longer held.
                server_release_client(server, kind, handle);
                if (!more) return;
                // Leaves only the switch; the loop goes on with the next message.
                break;
            }
        }
    }
}

// --- answering --------------------------------------------------------------------------

void serve_timesync_requests(device_t* device) {
    // Each answer is built in the request's own pool message, so clock requests are answered even
    // when the pool is empty. device_process_commands calls this before the commands and again
    // after each answered one, so a clock request waits for the command in progress and not for
    // the whole queue.
    client_message_t element;
    while (circular_buffer_read(&device->timesync_request_ring, &element)) {
        int64_t device_time_us = 0;
        // Without a handler the client still gets an answer, with PRP_ERROR_ENUM_INTERNAL and no
        // timestamp.
        const pris_device_handlers_t& handlers = device->service->handlers;
        const prp_error_enum_t error = handlers.timestamp_get != nullptr
                                           ? handlers.timestamp_get(device, &device_time_us)
                                           : PRP_ERROR_ENUM_INTERNAL;
        prp_message_t* message = element.message;
        const uint32_t transaction_id = message->transaction_id;
        prp_init_message(message);
        message->transaction_id = transaction_id;
        message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        message->payload.command_response.error = error;
        message->payload.command_response.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
        if (error == PRP_ERROR_ENUM_NO_ERROR)
            message->payload.command_response.response.timestamp_get.timestamp_us = device_time_us;
        circular_buffer_write(&device->timesync_response_ring, &element);
        pris_wake_sender(device->service, device->service->timesync_send_wake);
    }
}

void stop_calibration_of(device_t* device, pris_handle_t subscription_handle) {
    lock(device->calibration_mutex);
    // While nobody owns a calibration the stored subscription is PRIS_INVALID_HANDLE. Without the
    // first test an invalid handle would match it and pass for the owner.
    const bool owner = subscription_handle != PRIS_INVALID_HANDLE &&
                       device->calibration_owner_subscription == subscription_handle;
    const bool active = owner && device->calibration_active;
    if (owner) {
        device->calibration_owner = PRIS_INVALID_HANDLE;
        device->calibration_owner_subscription = PRIS_INVALID_HANDLE;
        device->calibration_active = false;
    }
    unlock(device->calibration_mutex);
    // The module is called after the unlock, so the mutex is not held for as long as the stop
    // takes. The active flag was cleared under the mutex, so a second caller does not stop the
    // same calibration again.
    if (active)
        platmod_command_calibration_stop(device->service->module, device_state_get_device_handle(&device->state));
}

}  // namespace

// Builds the parts in the order of their dependencies and links the device into the service's list
// last, so that a walk of the list meets only finished devices. On failure the parts built so far
// are torn down, the memory is freed and the result is false.
bool device_create(pris_t* service, const device_list_change_data_t* change) {
    if (service == nullptr || change == nullptr) return false;
    char device_id[DEVICE_URL_SIZE];
    // The module's id may be unterminated.
    pr_ipc_util::terminated_strncpy(device_id, change->record.device_id, sizeof device_id);
    PRIS_INFO(&service->log, PRIS_TAG_GENERAL, "Creating new device (device_id : '%s')", device_id);
    void* memory = service->allocator.malloc_func(service->allocator.user_data, sizeof(device_t));
    if (memory == nullptr) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to allocate memory for new device (device_id : '%s', size : %d)",
                   device_id, int(sizeof(device_t)));
        return false;
    }
    std::memset(memory, 0, sizeof(device_t));
    auto* device = new (memory) device_t;
    device->service = service;
    device->log = service->log;
    device->calibration_owner = PRIS_INVALID_HANDLE;
    device->calibration_owner_subscription = PRIS_INVALID_HANDLE;
    std::memcpy(device->device_id, device_id, sizeof device_id);

    // For failures after the memory was obtained. destroy_parts frees the device together with its
    // log and id, which is why the line is written first, with the service's log and the local
    // copy of the id.
    auto fail = [&](const char* what) {
        PRIS_ERROR(&service->log, device_id, "%s", what);
        destroy_parts(device);
        return false;
    };

    const size_t length = std::strlen(service->url_prefix) + std::strlen(device_id);
    // The terminator needs one more byte, so a length equal to DEVICE_URL_SIZE is already too
    // long. Refusing it here keeps the snprintf below from cutting the url short.
    if (length >= DEVICE_URL_SIZE) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL,
                   "Failed to instantiate new device, server name too long (server_name : %s%s, length : %d, "
                   "max_length : %d",
                   service->url_prefix, device_id, int(length), int(DEVICE_URL_SIZE));
        destroy_parts(device);
        return false;
    }
    if (std::snprintf(device->command_url, sizeof device->command_url, "%s%s", service->url_prefix, device_id) < 0)
        return fail("Failed to instantiate new device");
    const char* scheme = starts_with(device->command_url, qvr_scheme)       ? qvr_scheme
                         : starts_with(device->command_url, binders_scheme) ? binders_scheme
                                                                            : internal_scheme;
    if (!make_internal_url(device->subscription_url, scheme)) return fail("Failed to generate subscription server url");
    if (!make_internal_url(device->timesync_url, scheme)) return fail("Failed to generate timesync server url");

    // State, property cache, mutexes, events and the thread are made from this context, so it has
    // to exist before them. It is built in the device's own sif_area.
    device->sif = sif_context_create(DEVICE_MUTEXES, 2, 1, device->sif_area, sizeof device->sif_area);
    if (device->sif == nullptr) return fail("Failed to create sif_context when creating device");
    if (!device_state_create(device->sif, &device->state, &device->log, device->device_id))
        return fail("Failed to create device state when creating device");
    if (!property_cache_create(device->sif, &device->property_cache))
        return fail("Failed to create property cache when creating device");
    if ((device->subscription_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->calibration_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->field_of_use_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->list_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->subscribe_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->fanout_mutex = sif_mutex_create(device->sif)) == nullptr)
        return fail("Failed to create sif_mutex when creating device");
    if ((device->command_event = sif_event_create(device->sif, 1)) == nullptr ||
        (device->stop_event = sif_event_create(device->sif, 1)) == nullptr)
        return fail("Failed to create sif_event when creating device");

    // Of the two callbacks the first receives elements that leave unread, and the second runs
    // before it when a full ring drops one. The device is their user data, which is how they find
    // the pool and the log.
    if (!circular_buffer_init(&device->subscription_ring, back_to_pool, dropped_subscription_package, device))
        return fail("Failed to create subscription buffer when creating device");
    if (!circular_buffer_init(&device->command_request_ring, back_to_pool, dropped_request_package, device))
        return fail("Failed to create command request buffer when creating device");
    if (!circular_buffer_init(&device->command_response_ring, back_to_pool, dropped_response_package, device))
        return fail("Failed to create command response buffer when creating device");
    if (!circular_buffer_init(&device->invalid_handle_ring, nothing_to_return, dropped_invalid_handle, device))
        return fail("Failed to create invalid handle buffer when creating device");
    if (!circular_buffer_init(&device->timesync_request_ring, back_to_pool, dropped_timesync_request, device))
        return fail("Failed to create timesync request buffer when creating device");
    if (!circular_buffer_init(&device->timesync_response_ring, back_to_pool, dropped_timesync_response, device))
        return fail("Failed to create timesync response buffer when creating device");

    if (!message_pool_create(&device->pool, device->device_id, &service->allocator, &device->log))
        return fail("Failed to create message pool when creating device");

    device_state_reset_pending_shutdown(&device->state);
    // Clears the rings and the property cache and hands the change record to the state, so all of
    // these have to exist by now.
    device_connected(device, change);

    // Without a thread of its own the device does no work by itself: queued requests wait until
    // device_process_commands is called.
    if (service->threaded) {
        device->thread = sif_thread_create(device->sif, device_command_processing_thread_proc, nullptr,
                                           "device process command thread", device);
        if (device->thread == nullptr) return fail("Failed to create command processing thread");
    }

    // The server comes after the rings, the pool and the thread, so that they are ready for the
    // first client. If it fails, destroy_parts stops the thread started above before it frees
    // anything.
    if (!server_create(&device->server, device->command_url, device->subscription_url, device->timesync_url,
                       &device->log, service->logging, service->allocator, service->statistics))
        return fail("Failed to create server");
    server_set_reclaim_callback(device->server, reclaim_lent, device);

    PRIS_INFO(&device->log, tag(device), "Server created");
    // Both mutexes are held together, the service's for the list and the device's for its next
    // pointer. The pointer is set before pris_link_device makes the device reachable.
    pr_ipc_util::scoped_multilock_t guard(service->device_list_mutex, device->list_mutex);
    device->next = service->devices;
    pris_link_device(service, device);
    return true;
}

device_t* device_destroy(device_t* device) {
    if (device == nullptr) return nullptr;
    // Returns the following device, so that a caller can destroy a whole list in one walk; next
    // has to be read before the memory goes. The list is not changed here, so the caller must see
    // to it that nobody reaches the device through it any more.
    lock(device->list_mutex);
    device_t* next = device->next;
    unlock(device->list_mutex);
    destroy_parts(device);
    return next;
}

void device_connected(device_t* device, const device_list_change_data_t* change) {
    if (device == nullptr) return;
    // Requests, answers and cached properties of an earlier connection are dropped before the new
    // one is stored in the state.
    clear_rings(device);
    property_cache_remove_all(&device->property_cache);
    device_state_connect(&device->state, change);
}

void device_reset(device_t* device) {
    if (device == nullptr) return;
    lock(device->calibration_mutex);
    const bool active = device->calibration_active;
    device->calibration_owner = PRIS_INVALID_HANDLE;
    device->calibration_owner_subscription = PRIS_INVALID_HANDLE;
    device->calibration_active = false;
    unlock(device->calibration_mutex);
    platmod_t* module = device->service->module;
    // The stop needs the handle of the connected device, so it has to come before
    // device_state_reset puts the invalid handle in its place. As in stop_calibration_of, the
    // module is called with the mutex released.
    if (active) platmod_command_calibration_stop(module, device_state_get_device_handle(&device->state));
    clear_rings(device);
    subscriptions_reset(device);
    device_state_reset(&device->state, platmod_get_invalid_device_handle(module));
}

void device_deserialize_incoming_data_command(device_t* device, int32_t client_id, const void* data, size_t length) {
    // The two channels differ only in the client type, the intake and the drop function. Dropping
    // a command client also ends the subscription client paired with it.
    read_channel<command_client_t>(device, CLIENT_TYPE_COMMAND, client_id, data, length, take_command_request,
                                   device_drop_acquired_command_pair);
}

void device_deserialize_incoming_data_timesync(device_t* device, int32_t client_id, const void* data, size_t length) {
    // A dropped timesync client takes no other client with it, so its own small drop function is
    // enough.
    read_channel<timesync_client_t>(device, CLIENT_TYPE_TIMESYNC, client_id, data, length, take_timesync_request,
                                    drop_acquired_timesync);
}

void device_process_commands(device_t* device) {
    if (device == nullptr) return;
    serve_timesync_requests(device);
    const pris_device_handlers_t& handlers = device->service->handlers;

    client_message_t request;
    while (circular_buffer_read(&device->command_request_ring, &request)) {
        client_message_t response;
        // The response is acquired before the handler runs, so that no command is executed whose
        // result could not be reported. With the pool empty the request is dropped unexecuted.
        if (!message_pool_acquire_client_message(&device->pool, &response)) {
            PRIS_WARNING(log_of(device), tag(device), "Failed to allocate message (command_response) from message pool");
            release(device, &request);
            return;
        }
        const bool answered = handlers.message_handler != nullptr &&
                              handlers.message_handler(request.message, device, request.handle, response.message);
        if (answered) {
            // The handle is copied before the request is released, because releasing clears the
            // element. After the write the response belongs to the ring, and a sender may take it
            // at once.
            response.handle = request.handle;
            release(device, &request);
            circular_buffer_write(&device->command_response_ring, &response);
            pris_wake_sender(device->service, device->service->command_send_wake);
            serve_timesync_requests(device);
            continue;
        }
        PRIS_WARNING(log_of(device), tag(device),
                     "Error occured while executing command request with op %s. Dropping request and disconnecting "
                     "client",
                     string_from_prp_operation_enum(request.message->operation));
        // Kept in a local, since releasing clears the element and the server still needs the
        // handle. What server_destroy_handle returns is put into the invalid handle ring, which
        // the loop below works off.
        const pris_handle_t requester = request.handle;
        release(device, &request);
        device_unsubscribe_all(device, server_destroy_handle(device->server, requester, CLIENT_TYPE_COMMAND));
        release(device, &response);
    }

    client_message_t gone;
    // Subscriptions of departed clients are removed here, after the requests, so that both kinds
    // of handler run in one sequence. If the departed subscription owned a running calibration,
    // this is stopped as well.
    while (circular_buffer_read(&device->invalid_handle_ring, &gone)) {
        if (handlers.unsubscribe_all != nullptr) handlers.unsubscribe_all(device, gone.handle);
        stop_calibration_of(device, gone.handle);
        serve_timesync_requests(device);
    }
}

void device_stop_command_thread(device_t* device) {
    if (device == nullptr || device->thread == nullptr) return;
    // The stop event has to be signalled first. The other way round, the thread could wake for the
    // command event, find no stop and go back to waiting, and the join would not return. Without a
    // thread, or on a second call, the function does nothing.
    sif_simp_event_signal(device->stop_event);
    sif_simp_event_signal(device->command_event);
    sif_thread_join(device->thread);
    device->thread = nullptr;
}

void device_command_processing_thread_proc(sif_thread*, char*, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    PRIS_INFO(log_of(device), tag(device), "Command processing thread started");
    // The stop event is polled with a timeout of 0, and a result other than 0 means that it is not
    // signalled yet. The real waiting happens on command_event, which is why stopping signals
    // both. One more pass may run before the loop sees the stop.
    while (sif_simp_event_timedwait(device->stop_event, 0, 0) != 0) {
        sif_simp_event_wait(device->command_event, 0);
        device_process_commands(device);
    }
    PRIS_INFO(log_of(device), tag(device), "Command processing thread shutting down");
}

void device_drop_acquired_command_pair(device_t* device, pris_handle_t handle, command_client_t* client) {
    server_t* server = device->server;
    // Read while the client is still held, because it may be gone after the release. The command
    // client ends first, then its subscription, whose handle is queued for unsubscribing. The
    // caller's hold on the client ends here too.
    const pris_handle_t paired = client->paired_subscription;
    server_destroy_acquired_command_handle(server, handle, client);
    server_release_client(server, CLIENT_TYPE_COMMAND, handle);
    device_unsubscribe_all(device, server_destroy_handle(server, paired, CLIENT_TYPE_SUBSCRIPTION));
}

void device_serialize_and_send_command_responses(device_t* device) {
    if (device == nullptr) return;
    server_t* server = device->server;
    const bool framed = device->service->threaded;
    // One sender at a time: the frames of a pass share the channel's buffer.
    server_lock_send(server, CLIENT_TYPE_COMMAND);
    client_message_t batch[DEVICE_SEND_BATCH];
    // Takes at most DEVICE_SEND_BATCH answers and leaves the others in the ring for another call.
    // The messages taken belong to this function, so each path below has to release its message or
    // leave it lent to the client.
    const int count = circular_buffer_read_multiple(&device->command_response_ring, batch, DEVICE_SEND_BATCH);
    for (int i = 0; i < count; ++i) {
        client_message_t& element = batch[i];
        prp_message_t* message = element.message;
        const pris_handle_t handle = element.handle;  // release() clears the element's
        command_client_t* client = server_acquire_command_client(server, handle);
        // The client may have left between its request and the answer. The answer then goes back
        // to the pool, and the others of the batch are still sent.
        if (client == nullptr) {
            PRIS_INFO(log_of(device), tag(device),
                      "Failed to acquire command client handle, dropping response package (%s) with transaction id %d",
                      string_from_prp_operation_enum(message->operation), int(message->transaction_id));
            release(device, &element);
            continue;
        }
        const int32_t client_id = client->transport_id;
        transport_error_t sent;
        if (framed) {
            size_t frame_size = 0;
            if (!server_serialize(server, CLIENT_TYPE_COMMAND, message, &frame_size, client->logging)) {
                PRIS_WARNING(log_of(device), tag(device),
                             "Failed to serialize response to request to client %d with op %s. Dropping request and "
                             "disconnecting client",
                             client_id, string_from_prp_operation_enum(message->operation));
                release(device, &element);
                device_drop_acquired_command_pair(device, handle, client);
                continue;
            }
            sent = transport_server_send(server_transport(server, CLIENT_TYPE_COMMAND),
                                         server_outgoing_buffer(server, CLIENT_TYPE_COMMAND), frame_size, client_id,
                                         send_timeout_us);
        } else {
            // Marked before the send: the client may release it at once.
            message_pool_lend(&device->pool, message, CLIENT_TYPE_COMMAND, handle);
            // The record carries the message, the function that gives it back and the device as
            // context for that function, so the client can return the message without knowing the
            // pool.
            const prp_embedded_record_t record = {message, release_embedded_message, device};
            sent = transport_server_send(server_transport(server, CLIENT_TYPE_COMMAND), &record, sizeof record,
                                         client_id, send_timeout_us);
            // A message that did not go out loses its lent mark first; the failure branch below
            // then releases it like a framed one.
            if (sent != TRANSPORT_ERROR_NO_ERROR) message_pool_unlend(&device->pool, message);
        }
        if (sent != TRANSPORT_ERROR_NO_ERROR) {
            PRIS_INFO(log_of(device), tag(device), "Connection to client %d failed while trying to send response with op %s",
                      client_id, string_from_prp_operation_enum(message->operation));
            release(device, &element);
            device_drop_acquired_command_pair(device, handle, client);
            continue;
        }
        server_release_client(server, CLIENT_TYPE_COMMAND, handle);
        // A framed message was copied into the outgoing buffer and can go back at once. An
        // embedded one is still being read by the client and comes back through
        // release_embedded_message, or through reclaim_lent when the peer closes.
        if (framed) release(device, &element);
    }
    server_unlock_send(server, CLIENT_TYPE_COMMAND);
}

void device_serialize_and_send_timesync_responses(device_t* device) {
    if (device == nullptr) return;
    server_t* server = device->server;
    server_lock_send(server, CLIENT_TYPE_TIMESYNC);
    client_message_t batch[DEVICE_SEND_BATCH];
    const int count = circular_buffer_read_multiple(&device->timesync_response_ring, batch, DEVICE_SEND_BATCH);
    for (int i = 0; i < count; ++i) {
        client_message_t& element = batch[i];
        prp_message_t* message = element.message;
        const pris_handle_t handle = element.handle;  // release() clears the element's
        timesync_client_t* client = server_acquire_timesync_client(server, handle);
        if (client == nullptr) {
            PRIS_INFO(log_of(device), tag(device),
                      "Failed to acquire timesync client handle, dropping response package (%s) with transaction id %d",
                      string_from_prp_operation_enum(message->operation), int(message->transaction_id));
            release(device, &element);
            continue;
        }
        const int32_t client_id = client->transport_id;
        size_t frame_size = 0;
        // Clock answers are framed whether the service is threaded or not. Each of the three
        // branches ends the hold on the client, by dropping or by releasing it, and they meet at
        // the release of the message: nothing is lent on this channel.
        if (!server_serialize(server, CLIENT_TYPE_TIMESYNC, message, &frame_size, client->logging)) {
            PRIS_WARNING(log_of(device), tag(device),
                         "Failed to serialize response to request to client %d with op %s. Dropping request and "
                         "disconnecting client",
                         client_id, string_from_prp_operation_enum(message->operation));
            drop_acquired_timesync(device, handle, client);
        } else if (transport_server_send(server_transport(server, CLIENT_TYPE_TIMESYNC),
                                         server_outgoing_buffer(server, CLIENT_TYPE_TIMESYNC), frame_size, client_id,
                                         send_timeout_us) != TRANSPORT_ERROR_NO_ERROR) {
            PRIS_INFO(log_of(device), tag(device),
                      "Connection to timesync client %d failed while trying to send timesync response", client_id);
            drop_acquired_timesync(device, handle, client);
        } else {
            server_release_client(server, CLIENT_TYPE_TIMESYNC, handle);
        }
        release(device, &element);
    }
    server_unlock_send(server, CLIENT_TYPE_TIMESYNC);
}

void device_unsubscribe_all(device_t* device, pris_handle_t handle) {
    if (device == nullptr || handle == PRIS_INVALID_HANDLE) return;
    // Only queues the handle; the unsubscribing itself happens in device_process_commands. An
    // invalid handle was ignored above, so callers can pass on the result of server_destroy_handle
    // unchecked. If the ring is full, the oldest handle is dropped with a warning.
    const client_message_t element = {handle, nullptr};
    circular_buffer_write(&device->invalid_handle_ring, &element);
    sif_simp_event_signal(device->command_event);
}

void device_count_lost_package(device_t* device, const prp_message_t* message) {
    if (device == nullptr || message == nullptr) return;
    if (message->operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) {
        const uint32_t id = message->payload.stream_package.stream;
        // An id outside the known streams would index past the array, so it is not counted. The
        // flags below are set all the same.
        if (id < PRP_STREAMCOUNT) device->lost_streams[id].fetch_add(1, std::memory_order_relaxed);
    } else if (message->operation == PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE) {
        const uint32_t id = message->payload.compound_stream_package.compound_stream;
        if (id < PRP_COMPOUNDSTREAMCOUNT) device->lost_compound_streams[id].fetch_add(1, std::memory_order_relaxed);
    }
    // The counter is raised before the flag. The release store pairs with the acquire in
    // device_take_any_lost, so a reader that sees the flag also sees the counts that led to it.
    device->lost_any.store(true, std::memory_order_release);
    // The service's flag is a plain bool, made atomic for this access by atomic_ref. It is set
    // last, so a reader that starts from it finds the device's flag and the counter already
    // written.
    if (device->service != nullptr)
        std::atomic_ref<bool>(device->service->lost_any).store(true, std::memory_order_release);
}

bool device_take_any_lost(device_t* device) {
    // The load lets the usual case pass without a write. The exchange then reads and clears in one
    // step, so of several callers only one gets true for the same loss, and a later loss sets the
    // flag anew.
    if (device == nullptr || !device->lost_any.load(std::memory_order_acquire)) return false;
    return device->lost_any.exchange(false, std::memory_order_acq_rel);
}

uint32_t device_take_lost_packages(device_t* device, bool compound, uint32_t id) {
    if (device == nullptr) return 0;
    std::atomic<uint32_t>* count = compound ? (id < PRP_COMPOUNDSTREAMCOUNT ? &device->lost_compound_streams[id] : nullptr)
                                            : (id < PRP_STREAMCOUNT ? &device->lost_streams[id] : nullptr);
    // Nearly always nothing was lost: a plain read spares the locked exchange.
    if (count == nullptr || count->load(std::memory_order_relaxed) == 0) return 0;
    // Reading and clearing in one step loses no increment: after three losses this returns 3, and
    // a fourth that arrives just afterwards is left for the next call.
    return count->exchange(0);
}

void release_embedded_message(prp_message_t* message, void* context) {
    // Reached through the record of an embedded client when it has finished with the message. The
    // context is the device that the sender stored there, so the message returns to the pool that
    // lent it, and the device must still exist at that time.
    if (context == nullptr) return;
    message_pool_return_lent(&static_cast<device_t*>(context)->pool, message);
}

void device_set_calibration_owner(device_t* device, pris_handle_t command_handle) {
    if (device == nullptr) return;
    pris_handle_t subscription = PRIS_INVALID_HANDLE;
    // The paired subscription is looked up before the calibration mutex is taken, so the client
    // and the mutex are not held together. It is stored next to the command handle because
    // stop_calibration_of recognises the owner by its subscription.
    command_client_t* client = server_acquire_command_client(device->server, command_handle);
    if (client != nullptr) {
        subscription = client->paired_subscription;
        server_release_client(device->server, CLIENT_TYPE_COMMAND, command_handle);
    }
    lock(device->calibration_mutex);
    device->calibration_owner = command_handle;
    device->calibration_owner_subscription = subscription;
    device->calibration_active = true;
    unlock(device->calibration_mutex);
}

void device_clear_calibration_owner(device_t* device) {
    if (device == nullptr) return;
    // Only forgets the owner. Unlike stop_calibration_of and device_reset, this does not tell the
    // module to stop, even when a calibration is marked as active.
    lock(device->calibration_mutex);
    device->calibration_owner = PRIS_INVALID_HANDLE;
    device->calibration_owner_subscription = PRIS_INVALID_HANDLE;
    device->calibration_active = false;
    unlock(device->calibration_mutex);
}

bool device_on_client_connected(device_t* device, client_type_t kind, int32_t client_id, int32_t process_id) {
    if (device == nullptr) return false;
    return server_on_client_connected(device->server, kind, client_id, process_id);
}

pris_handle_t device_on_client_disconnected(device_t* device, client_type_t kind, int32_t client_id) {
    if (device == nullptr) return PRIS_INVALID_HANDLE;
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    const pris_device_handlers_t& handlers = device->service->handlers;
    // This has to run before the server is told, because the handle can be looked up only while
    // the server still knows the id. For a command client that leaves, the handler is called with
    // 0; other kinds of client go straight to the server.
    if (kind == CLIENT_TYPE_COMMAND && handlers.set_field_of_use != nullptr &&
        server_find_client_handle_by_id(device->server, kind, client_id, &handle))
        handlers.set_field_of_use(device, handle, 0);
    return server_on_client_disconnected(device->server, kind, client_id);
}

// Set before the device is published at the list head (pris_link_device), and
// never changed while the service runs.
device_t* device_next(device_t* device) { return device->next; }
