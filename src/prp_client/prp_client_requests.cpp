// Requests on the command channel: one request, then its response.
#include <cstring>

#include "prp/prp_codec.h"
#include "prp_client/prp_client_internal.h"

namespace {

using namespace prp_client_internal;

constexpr const char* source_file = "prp_client_requests";

// The largest frame the codec accepts, plus its slack, bounds the send buffer.
constexpr size_t send_buffer_max = size_t(PRP_FRAME_SIZE_MAX) * 2;

// Sends one message and returns without waiting for the answer. In process, what travels is a
// small record holding a pointer to the message; otherwise it is a serialized frame. The caller
// must have set the transaction id already, because the message is read here as it stands.
prp_error_enum_t send_request(prp_client_t* client, const prp_message_t* message) {
    const void* bytes;
    size_t length;
    // Declared outside the branch because bytes points at it until transport_client_send returns.
    prp_embedded_record_t record;
    if (client->in_process) {
        // The server copies the message when it reads the record; the message
        // stays on the requester's stack until the request returns.
        record = {const_cast<prp_message_t*>(message), nullptr, nullptr};
        bytes = &record;
        length = sizeof record;
    } else {
        // Serializes, and on a buffer that is too small doubles it and starts over, so a capacity
        // of N is retried at 2N, then 4N. The limit is tested before doubling: with a limit of
        // 1000, a capacity of 600 still grows to 1200, and only a failure at 1200 gives up. Other
        // codec errors end the loop at once, as more room would not cure them.
        for (;;) {
            const prp_error_t encoded = prp_serialize(message, client->send_capacity,
                                                      client->send_buffer, &length, client->logging);
            if (encoded == PRP_ERROR_NO_ERROR) break;
            if (encoded != PRP_ERROR_BUFFER_TOO_SMALL || client->send_capacity >= send_buffer_max) {
                PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
                return PRP_ERROR_ENUM_INTERNAL;
            }
            const size_t capacity = client->send_capacity * 2;
            auto* grown = static_cast<uint8_t*>(client->allocator.alloc(client->allocator.context, capacity));
            if (grown == nullptr) {
                PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
                return PRP_ERROR_ENUM_INTERNAL;
            }
            // send_inline did not come from the allocator, so it must not be handed to free. The
            // old contents are not copied, since the next pass serializes the whole message again.
            if (client->send_buffer != client->send_inline)
                client->allocator.free(client->allocator.context, client->send_buffer);
            // Pointer and capacity change together and stay in the client, so later requests start
            // with the grown buffer. On a failed allocation neither has changed and the old buffer
            // remains usable.
            client->send_buffer = grown;
            client->send_capacity = capacity;
        }
        bytes = client->send_buffer;
    }

    const transport_error_t sent =
        transport_client_send(client->command_channel, bytes, length, client->timeouts.send_us);
    if (sent == TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_NO_ERROR;
    // A lost connection keeps its own code so that callers can tell it apart; other transport
    // failures, a send timeout included, become INTERNAL.
    const prp_error_enum_t error = sent == TRANSPORT_ERROR_CONNECTION_FAILED
                                       ? PRP_ERROR_ENUM_CONNECTION_FAILED
                                       : PRP_ERROR_ENUM_INTERNAL;
    PRP_CLIENT_REPORT(client, error);
    return error;
}

// A transaction id behind the awaited one answers an earlier request that gave
// up waiting; it is dropped instead of failing the request now waiting.
bool is_stale(uint32_t transaction_id, uint32_t awaited) {
    // The unsigned difference read as signed keeps the order right when the counter wraps. Awaited
    // 5 and received 3 gives 2, stale; awaited 1 and received 0xFFFFFFFF also gives 2, stale;
    // awaited 5 and received 6 gives -1, not stale. Equal ids give 0, so they are not stale
    // either.
    return int32_t(awaited - transaction_id) > 0;
}

// State of one wait. It lives on the stack of receive_response and reaches the read callbacks as
// their user_data, which is how they pass the outcome back.
struct wait_context {
    prp_client_t* client;
    expected_response expected;
    // An absolute time on the sif clock, not a duration, so repeated waits cannot extend it.
    int64_t deadline_us;
    // Once set, no further message reaches the receiver, which therefore runs at most once per
    // wait.
    bool done;
    // The outcome of the exchange only. A response that carries an error still leaves NO_ERROR
    // here; the receiver picks that error out of the message.
    prp_error_enum_t status;
    response_receiver_t receiver;
    void* receiver_context;
};

// A message that is not the awaited answer is never handed to the receiver.
// Returns true when the wait is over (status set).
bool take_response(wait_context* wait, const prp_message_t* message) {
    const expected_response& e = wait->expected;
    // The id is compared before the operation, so that a late answer of another kind is dropped as
    // stale instead of ending the wait as a mismatch.
    if (message->transaction_id != e.transaction_id) {
        PRP_CLIENT_REPORT(wait->client, PRP_ERROR_ENUM_INTERNAL);
        // Only an older id lets the wait go on. An id ahead of the awaited one matches no request
        // sent so far, so it ends the wait with INTERNAL.
        if (is_stale(message->transaction_id, e.transaction_id)) return false;
        wait->status = PRP_ERROR_ENUM_INTERNAL;
        return true;
    }
    // The operation is compared first, so the command field is read only from a message that has
    // the expected kind, and only when the request was a command.
    const bool operation_matches =
        message->operation == e.operation &&
        (!e.check_command || message->payload.command_response.command == e.command);
    if (!operation_matches) {
        PRP_CLIENT_REPORT(wait->client, PRP_ERROR_ENUM_INTERNAL);
        wait->status = PRP_ERROR_ENUM_INTERNAL;
        return true;
    }
    wait->status = PRP_ERROR_ENUM_NO_ERROR;
    wait->receiver(message, wait->receiver_context);
    return true;
}

// Decodes what the command accumulator holds, one message after another, until
// the wait is over or more bytes are needed. False when the bytes are undecodable.
bool decode_held(wait_context* wait) {
    // Leaves bytes behind the answer untouched in the accumulator, where the next wait looks
    // before it reads the channel.
    if (wait->done) return true;
    prp_client_t* client = wait->client;
    const bool decodable =
        decode_held_frames(client, &client->command_accumulator, [wait](const prp_message_t& message) {
            // Returning false stops the decoding at the answer; returning true, after a stale
            // message, moves on to the next frame.
            wait->done = take_response(wait, &message);
            return !wait->done;
        });
    if (decodable) return true;
    PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
    wait->status = PRP_ERROR_ENUM_INTERNAL;
    wait->done = true;
    return false;
}

// Whether a read goes on after its bytes were taken: not once the wait is over
// or its deadline has passed.
bool keep_reading(wait_context* wait) {
    // Tested before the deadline, so an answer that arrived in this read counts even if the
    // deadline passed while it was handled. A false result makes the transport end the read as
    // aborted, which receive_response takes as the end of the wait.
    if (wait->done) return false;
    if (sif_get_timestamp_us(wait->client->sif) >= wait->deadline_us) {
        wait->status = PRP_ERROR_ENUM_CONNECTION_FAILED;
        wait->done = true;
        return false;
    }
    return true;
}

// Read callback for serialized frames. A read may end in the middle of a frame or hold several, so
// bytes are first appended to the accumulator and whole frames are then taken from it.
bool receive_framed(const void* data, size_t length, void* user_data) {
    auto* wait = static_cast<wait_context*>(user_data);
    prp_client_t* client = wait->client;
    // Bytes are kept even after the deadline: dropping part of a frame would
    // break every frame after it.
    if (prp_accumulator_add_data(&client->command_accumulator, data, length) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        wait->status = PRP_ERROR_ENUM_INTERNAL;
        wait->done = true;
        return false;
    }
    // The result can be ignored: on undecodable bytes decode_held has already set status and done,
    // which keep_reading then sees.
    decode_held(wait);
    return keep_reading(wait);
}

// Every record of the read is handled and its message released, so none is
// lost and the record boundaries stay in step.
bool receive_in_process(const void* data, size_t length, void* user_data) {
    // Read callback for in-process records. The partly read record is kept in
    // client->command_record, so a record may be split over reads: with records of 24 bytes, a
    // read of 40 completes one and leaves 16 bytes for the next read to finish.
    auto* wait = static_cast<wait_context*>(user_data);
    prp_client_t* client = wait->client;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        prp_embedded_record_t record;
        bool complete = false;
        const size_t taken = prp_embedded_reader_feed(&client->command_record, bytes, length, &record, &complete);
        bytes += taken;
        length -= taken;
        // The bytes ended inside a record; the reader goes on with it at the next read.
        if (!complete) break;
        // A record without a message cannot answer anything, so it fails the wait, but it does not
        // overturn an answer already taken from the same read.
        if (record.message == nullptr) {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
            if (!wait->done) {
                wait->status = PRP_ERROR_ENUM_INTERNAL;
                wait->done = true;
            }
        } else if (!wait->done) {
            // A stale message gives false here, so the loop goes on to the next record; the
            // message is still released below.
            wait->done = take_response(wait, record.message);
        } else {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);  // nothing awaits it
        }
        // Must come after take_response, because the receiver reads the message in place. Pointers
        // given to a caller's callback are therefore good only during that callback. A null
        // release means the sender keeps ownership, as send_request does with its own record.
        if (record.message != nullptr && record.release != nullptr)
            record.release(record.message, record.release_context);
    }
    return keep_reading(wait);
}

// Waits for the answer to a request already sent. Frames held from earlier come first, then the
// channel is read in slices until the answer, a failure or the deadline. The receiver runs inside
// this call, on the calling thread.
prp_error_enum_t receive_response(prp_client_t* client, const expected_response& expected,
                                  response_receiver_t receiver, void* receiver_context) {
    if (receiver == nullptr) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    // The deadline is fixed once, here: at time 1000 with a response timeout of 500 it is 1500,
    // however many stale messages arrive in between.
    wait_context wait = {client,
                         expected,
                         sif_get_timestamp_us(client->sif) + client->timeouts.response_us,
                         false,
                         PRP_ERROR_ENUM_NO_ERROR,
                         receiver,
                         receiver_context};

    // A response may already sit behind the bytes an earlier wait decoded.
    if (!client->in_process) {
        decode_held(&wait);
        if (wait.done) {
            if (wait.status != PRP_ERROR_ENUM_NO_ERROR) PRP_CLIENT_REPORT(client, wait.status);
            return wait.status;
        }
    }

    const transport_receive_callback_t read =
        client->in_process ? receive_in_process : receive_framed;
    // Each round waits one slice at most. The deadline is tested before the wait, so the call can
    // overrun it by about one slice plus the time the wait callback takes.
    for (;;) {
        if (sif_get_timestamp_us(client->sif) >= wait.deadline_us) {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }
        // Runs before each wait so that a server driven from this callback, on this same thread,
        // gets the chance to produce the answer being waited for.
        if (client->config.wait_callback != nullptr) client->config.wait_callback(client->config.wait_context);

        // Tested in every round, after the callback, because the channel pointer is read from the
        // client again each time.
        if (client->command_channel == nullptr) {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }
        transport_wait_object_t* object = transport_client_get_wait_object(client->command_channel);
        const transport_error_t waited =
            transport_wait(&object, 1, uint64_t(client->timeouts.response_slice_us), nullptr);
        // An empty slice is no failure; the deadline test at the top of the loop decides whether
        // to go on.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }

        const transport_error_t received = transport_client_receive(client->command_channel, read, &wait);
        // Aborted means a read callback returned false, so the wait is over. A good answer also
        // leaves by this path, with status NO_ERROR, and must not be treated as a transport
        // failure.
        if (received == TRANSPORT_ERROR_OPERATION_ABORTED) {
            if (wait.status != PRP_ERROR_ENUM_NO_ERROR) PRP_CLIENT_REPORT(client, wait.status);
            return wait.status;
        }
        // The read went well but did not bring the answer: part of a frame, or a stale message.
        if (received == TRANSPORT_ERROR_NO_ERROR) continue;
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
}

// Relies on each response being numbered directly after its request in prp_operation_enum_t: a
// request numbered 4 is answered by 5. New operations must keep that pairing.
prp_operation_enum_t response_operation(prp_operation_enum_t request) {
    return prp_operation_enum_t(uint32_t(request) + 1);
}

// What a receiver fills from the response: the error it carries, and the
// caller's callback for a good one.
template <typename Callback>
struct response_state {
    // Starts as NO_ERROR and is overwritten by the receiver; request_call::run reads it through
    // its answered pointer.
    prp_error_enum_t error;
    Callback callback;
    void* context;
};

// One member of the request family, under the command mutex.
struct request_call {
    prp_client_t* client;
    const char* caller;  // the public function, named in the log when the response refuses
    prp_message_t message;

    request_call(prp_client_t* c, prp_operation_enum_t operation, const char* function)
        : client(c), caller(function) {
        // Must come before any field is set; fields a public function leaves alone keep what this
        // call gave them.
        prp_init_message(&message);
        message.operation = operation;
    }

    // The exchange's failure, else the error the receiver left in *answered.
    prp_error_enum_t run(response_receiver_t receiver, void* context, const prp_error_enum_t* answered) {
        // Held over the numbering, the send and the whole wait, so a client has one command in
        // flight at a time. The receiver, and with it the caller's callback, runs while the mutex
        // is held.
        if (client->command_mutex != nullptr) sif_mutex_lock(client->command_mutex);
        // Incremented under the mutex, so ids go out in the order they are taken, which the stale
        // test depends on.
        message.transaction_id = ++client->command_transaction;
        const prp_error_enum_t exchanged = exchange(client, &message, receiver, context);
        if (client->command_mutex != nullptr) sif_mutex_unlock(client->command_mutex);
        // The answered value is looked at only after a good exchange; before that no receiver has
        // filled it.
        if (exchanged != PRP_ERROR_ENUM_NO_ERROR) {
            PRP_CLIENT_REPORT(client, exchanged);
            return exchanged;
        }
        if (*answered != PRP_ERROR_ENUM_NO_ERROR) report(client, source_file, caller, __LINE__, *answered);
        return *answered;
    }
};

// Shared path of the commands whose only argument is a 32-bit identifier and whose answer matters
// only for its error. A null client is rejected here on behalf of the public functions that
// forward to it.
prp_error_enum_t simple_command(prp_client_t* client, prp_command_enum_t command, uint32_t id) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
    request_call call(client, PRP_OPERATION_ENUM_COMMAND_REQUEST, __func__);
    call.message.payload.command_request.command = command;
    // Every such request carries its identifier in the union's first word.
    std::memcpy(&call.message.payload.command_request.request, &id, sizeof id);
    // The lambda captures nothing, because only then does it convert to a plain function pointer.
    // The result travels through the context instead, so error is passed twice: once for the
    // receiver to write, once for run to read.
    return call.run(
        [](const prp_message_t* response, void* context) {
            *static_cast<prp_error_enum_t*>(context) = response->payload.command_response.error;
        },
        &error, &error);
}

}  // namespace

namespace prp_client_internal {

// Sends a request and waits for its answer. It takes no lock and assigns no id: the caller does
// both first, as request_call::run does. A failed send returns at once, since no answer can
// follow.
prp_error_enum_t exchange(prp_client_t* client, const prp_message_t* request,
                          response_receiver_t receiver, void* receiver_context) {
    const prp_error_enum_t sent = send_request(client, request);
    if (sent != PRP_ERROR_ENUM_NO_ERROR) return sent;
    // The command is compared only for command requests. For a property request check_command is
    // false, so the last value is filled in but never looked at.
    expected_response expected = {request->transaction_id, response_operation(request->operation),
                                  request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST,
                                  request->payload.command_request.command};
    return receive_response(client, expected, receiver, receiver_context);
}

}  // namespace prp_client_internal

extern "C" {

// Blocks until the server answers or the wait fails; NO_ERROR means the server accepted the
// command. The packages themselves arrive separately, through prp_client_process_subscriptions.
prp_error_enum_t prp_client_stream_start(prp_client_t* client, prp_stream_enum_t stream) {
    return simple_command(client, PRP_COMMAND_ENUM_STREAM_START, stream);
}

prp_error_enum_t prp_client_stream_stop(prp_client_t* client, prp_stream_enum_t stream) {
    return simple_command(client, PRP_COMMAND_ENUM_STREAM_STOP, stream);
}

// Same path as a plain stream; the command value tells the server which kind of identifier the
// word holds.
prp_error_enum_t prp_client_compound_stream_start(prp_client_t* client,
                                                  prp_compound_stream_enum_t compound_stream) {
    return simple_command(client, PRP_COMMAND_ENUM_COMPOUND_STREAM_START, compound_stream);
}

prp_error_enum_t prp_client_compound_stream_stop(prp_client_t* client,
                                                 prp_compound_stream_enum_t compound_stream) {
    return simple_command(client, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, compound_stream);
}

// The identifier is a plain number rather than an enum and is sent without a range check.
prp_error_enum_t prp_client_custom_stream_start(prp_client_t* client, uint32_t custom_stream_id) {
    return simple_command(client, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, custom_stream_id);
}

prp_error_enum_t prp_client_custom_stream_stop(prp_client_t* client, uint32_t custom_stream_id) {
    return simple_command(client, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, custom_stream_id);
}

// Only an error comes back, so the simple path is enough; the start below needs its own receiver
// because its answer also carries a value.
prp_error_enum_t prp_client_property_notification_stop(prp_client_t* client,
                                                       prp_property_enum_t property) {
    return simple_command(client, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, property);
}

// The callback is optional and runs at most once, before this function returns, with the value
// carried in the answer. It is separate from the property_notification_callback in the client's
// config.
prp_error_enum_t prp_client_property_notification_start(prp_client_t* client,
                                                        prp_property_enum_t property,
                                                        prp_client_property_callback_t callback,
                                                        void* context) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    using receiver_state = response_state<prp_client_property_callback_t>;
    // May live on this stack frame, because run does not return before the wait is over and the
    // receiver can no longer be called.
    receiver_state state = {PRP_ERROR_ENUM_NO_ERROR, callback, context};
    request_call call(client, PRP_OPERATION_ENUM_COMMAND_REQUEST, __func__);
    call.message.payload.command_request.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
    call.message.payload.command_request.request.property_notifications_start.property = property;
    return call.run(
        [](const prp_message_t* response, void* c) {
            auto* s = static_cast<receiver_state*>(c);
            const prp_command_response_t& answer = response->payload.command_response;
            s->error = answer.error;
            if (s->error == PRP_ERROR_ENUM_NO_ERROR && s->callback != nullptr)
                s->callback(&answer.response.property_notifications_start.value, s->context);
        },
        &state, &state.error);
}

prp_error_enum_t prp_client_property_get(prp_client_t* client, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void* context) {
    // Without a callback the value would have nowhere to go, so the call is refused before
    // anything is sent. The receiver below relies on this and does not test for null.
    if (client == nullptr || callback == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    using receiver_state = response_state<prp_client_property_callback_t>;
    receiver_state state = {PRP_ERROR_ENUM_NO_ERROR, callback, context};
    request_call call(client, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, __func__);
    call.message.payload.property_get_request.property = property;
    return call.run(
        [](const prp_message_t* response, void* c) {
            auto* s = static_cast<receiver_state*>(c);
            s->error = response->payload.property_get_response.error;
            if (s->error == PRP_ERROR_ENUM_NO_ERROR)
                s->callback(&response->payload.property_get_response.value, s->context);
        },
        &state, &state.error);
}

prp_error_enum_t prp_client_property_set(prp_client_t* client, prp_property_enum_t property,
                                         const prp_property_union_t* value) {
    if (client == nullptr || value == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
    request_call call(client, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST, __func__);
    call.message.payload.property_set_request.property = property;
    // Copied into the message by assignment, so the caller's union is not written to.
    call.message.payload.property_set_request.value = *value;
    return call.run(
        [](const prp_message_t* response, void* c) {
            *static_cast<prp_error_enum_t*>(c) = response->payload.property_set_response.error;
        },
        &error, &error);
}

prp_error_enum_t prp_client_property_enumerate(prp_client_t* client, prp_property_enum_t property,
                                               prp_client_enumerable_property_callback_t callback,
                                               void* context) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (callback == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    // Refused locally, without a round trip to the server; this is the one property whose values
    // the receiver below knows how to unpack.
    if (property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) return PRP_ERROR_ENUM_NOT_SUPPORTED;
    using receiver_state = response_state<prp_client_enumerable_property_callback_t>;
    receiver_state state = {PRP_ERROR_ENUM_NO_ERROR, callback, context};
    request_call call(client, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST, __func__);
    call.message.payload.property_enumeration_request.property =
        PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    return call.run(
        [](const prp_message_t* response, void* c) {
            auto* s = static_cast<receiver_state*>(c);
            const prp_property_enumeration_response_t& answer =
                response->payload.property_enumeration_response;
            s->error = answer.error;
            if (s->error != PRP_ERROR_ENUM_NO_ERROR) return;
            const int32_t count = answer.values.advanced_gaze_output_frequency.count;
            // The count comes from the message and bounds the loop below, so it is checked before
            // any value is read. A count of 0 passes and yields success with no callback; a count
            // equal to the maximum passes too.
            if (answer.property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY || count < 0 ||
                count > PRP_ENUMERATED_VALUES_MAX) {
                s->error = PRP_ERROR_ENUM_INTERNAL;
                return;
            }
            // Each value goes out in a record of its own, as its first entry, so
            // that the receiver never reads past the response's list.
            for (int32_t i = 0; i < count; ++i) {
                // A list of three values leads to three callbacks, each with count 1 and the value
                // at index 0. Zeroing the record first keeps the unused entries defined.
                prp_enumerable_property_union_t one;
                std::memset(&one, 0, sizeof one);
                one.advanced_gaze_output_frequency.frequencies[0] =
                    answer.values.advanced_gaze_output_frequency.frequencies[i];
                one.advanced_gaze_output_frequency.count = 1;
                s->callback(&one, s->context);
            }
        },
        &state, &state.error);
}

// General form of the command call: the whole response union goes to the callback, and the caller
// must read the member that belongs to the command.
prp_error_enum_t prp_client_command(prp_client_t* client, prp_command_enum_t command,
                                    const prp_command_request_union_t* request,
                                    prp_client_command_callback_t callback, void* context) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    using receiver_state = response_state<prp_client_command_callback_t>;
    receiver_state state = {PRP_ERROR_ENUM_NO_ERROR, callback, context};
    request_call call(client, PRP_OPERATION_ENUM_COMMAND_REQUEST, __func__);
    call.message.payload.command_request.command = command;
    // With a null request the union keeps what prp_init_message gave it.
    if (request != nullptr) call.message.payload.command_request.request = *request;
    return call.run(
        [](const prp_message_t* response, void* c) {
            auto* s = static_cast<receiver_state*>(c);
            const prp_command_response_t& answer = response->payload.command_response;
            s->error = answer.error;
            // On a refused command the callback is skipped and the server's error is the return
            // value.
            if (s->error == PRP_ERROR_ENUM_NO_ERROR && s->callback != nullptr)
                s->callback(&answer.response, s->context);
        },
        &state, &state.error);
}
}
