// A device's request intake, command processing and responses, framed and in
// process, and what its message pool lends to clients.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pris/device_callbacks.h"
#include "pris/pris_log.h"
#include "pris/support/pris_test_support.h"
#include "prp/prp_codec.h"

namespace pris_test {
namespace {

// Drives a device inside a test service, each parameterised test running once framed and once in
// process, and checks what its clients get back and what its message pool and allocator are left
// with. Raw channels play the clients: a test sends on one, then pass_until runs the service while
// its predicate reads the channel until the answer or the close shows. Tests that inspect the
// rings stop the processing thread first and call the device's steps by hand. In-process answers
// are borrowed pool messages, so forget_answers must run before the pool can be expected full. The
// device_create tests stand apart and build their own service.
class device_test : public ::testing::TestWithParam<bool> {
protected:
    // The fake module is reset first because its values, results and call counts are shared
    // between tests. A failed ASSERT here leaves device null.
    void SetUp() override {
        fake().reset();
        service = std::make_unique<test_service>(embedded(), &allocator);
        ASSERT_NE(service->add_device("device-d"), nullptr);
        device = service->device();
        service->pass(0);
    }
    bool embedded() const { return GetParam(); }
    bool framed() const { return !GetParam(); }
    // The framed device's own processing thread would race a test that looks
    // into its rings.
    void stop_processing_thread() { pris_test::stop_processing_thread(device); }
    bool open_command(raw_channel& channel) {
        return channel.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND) == TRANSPORT_ERROR_NO_ERROR;
    }
    // A command and a subscription channel paired by DEVICE_CONNECT.
    bool open_pair(raw_channel& command, raw_channel& subscription) {
        // The order matters: the subscription URL is read from the command channel, so that
        // channel must be open before the second open is tried.
        if (!open_command(command) ||
            subscription.open(service.get(), command.subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION) !=
                TRANSPORT_ERROR_NO_ERROR)
            return false;
        // In process the service reads this message where it lies, so it has to stay in scope
        // until the wait below has ended.
        const prp_message_t request = device_connect_request(1, uint32_t(subscription.id));
        if (!command.send_message(request, framed())) return false;
        // The answer is awaited only by its first bytes and its error field is not looked at. A
        // true result means that DEVICE_CONNECT was answered.
        const bool answered = service->pass_until([&] {
            command.read();
            return !command.bytes.empty();
        });
        forget_answers(command);
        return answered;
    }
    // The release has to come before the clear: the in-process records sit in the channel's bytes
    // and carry the function and context that give each message back. Cleared first, those
    // messages would stay lent and a later free_messages check would fall short.
    void forget_answers(raw_channel& channel) {
        if (embedded()) channel.release_records();
        channel.bytes.clear();
        channel.released = 0;
    }
    // EXPECT is used because ASSERT cannot leave a function that returns a value. A failed lookup
    // fails the test but still returns PRIS_INVALID_HANDLE to the caller.
    pris_handle_t handle_of(client_type_t kind, int32_t id) {
        pris_handle_t handle = PRIS_INVALID_HANDLE;
        EXPECT_TRUE(server_find_client_handle_by_id(device->server, kind, id, &handle));
        return handle;
    }
    // Queues a response for a client as the processing step would.
    void queue_response(pris_handle_t handle, uint32_t transaction_id) {
        client_message_t element;
        // A failed acquire returns from this helper only, not from the calling test, which then
        // runs on with fewer queued responses.
        ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &element));
        *element.message = command_request(transaction_id, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
        // Only the operation is turned from request to response. The tests that use this look at
        // the transaction id, so the payload stays as command_request wrote it.
        element.message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        element.handle = handle;
        // From here the message belongs to the ring. It returns to the pool when it is sent,
        // dropped or cleared, and in process only once the client has released it.
        circular_buffer_write(&device->command_response_ring, &element);
    }
    // The answers a channel got: framed frames or in-process records.
    std::vector<prp_message_t> answers(raw_channel& channel) {
        if (framed()) return channel.frames();
        std::vector<prp_message_t> messages;
        // Messages are copied by value, so a copy's own fields stay readable after forget_answers.
        // Data pointers inside them still refer to the original storage.
        for (const prp_embedded_record_t& record : channel.records()) messages.push_back(*record.message);
        return messages;
    }
    int free_messages() { return message_pool_free_count(&device->pool); }

    // Declared before service and therefore destroyed after it, so the allocator is still there
    // for whatever the service frees while it is torn down.
    counting_allocator allocator;
    std::unique_ptr<test_service> service;
    // Borrowed from service, which owns it.
    device_t* device = nullptr;
};

std::string mode_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "embedded" : "framed"; }

TEST_P(device_test, timestamp_get_on_the_timesync_channel_is_answered_with_its_transaction_id) {
    fake().set_value<int64_t>("platmod_command_timestamp_get", 987654321);
    raw_channel command, timesync;
    ASSERT_TRUE(open_command(command));
    ASSERT_EQ(timesync.open(service.get(), command.timesync_url, TRANSPORT_MODE_PRP_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    // The timesync channel is framed in both modes, hence the literal true here and the direct use
    // of frames() rather than answers().
    ASSERT_TRUE(timesync.send_message(command_request(77, PRP_COMMAND_ENUM_TIMESTAMP_GET), true));
    ASSERT_TRUE(service->pass_until([&] {
        timesync.read();
        return !timesync.frames().empty();
    }));
    const prp_message_t answer = timesync.frames().at(0);
    EXPECT_EQ(answer.transaction_id, 77u);
    EXPECT_EQ(answer.operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    EXPECT_EQ(answer.payload.command_response.command, PRP_COMMAND_ENUM_TIMESTAMP_GET);
    EXPECT_EQ(answer.payload.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(answer.payload.command_response.response.timestamp_get.timestamp_us, 987654321);
    // A module that fails answers INTERNAL, without a time.
    fake().set_result("platmod_command_timestamp_get", PLATMOD_ERROR_CONNECTION_FAILED);
    // Without this the first answer would still be there, and the next wait would end at once on
    // the old frame.
    timesync.bytes.clear();
    ASSERT_TRUE(timesync.send_message(command_request(78, PRP_COMMAND_ENUM_TIMESTAMP_GET), true));
    ASSERT_TRUE(service->pass_until([&] {
        timesync.read();
        return !timesync.frames().empty();
    }));
    EXPECT_EQ(timesync.frames().at(0).payload.command_response.error, PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, timestamp_get_on_the_command_channel_drops_the_pair) {
    raw_channel command, subscription;
    ASSERT_TRUE(open_pair(command, subscription));
    // With the thread stopped, intake happens in the passes below and command processing waits for
    // the explicit call after them.
    stop_processing_thread();
    // In process the service reads the message where it lies: it must outlive the read.
    const prp_message_t request = command_request(5, PRP_COMMAND_ENUM_TIMESTAMP_GET);
    ASSERT_TRUE(command.send_message(request, framed()));
    // A raw channel learns of a close by reading, so both ends are read on each round. One
    // misplaced request has to close the two of them.
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        subscription.read();
        return command.peer_closed && subscription.peer_closed;
    })) << service->log().dump();
    EXPECT_TRUE(service->log().contains(
        "Timesync request received from command client 0 (PRP_ERROR_NO_ERROR). Dropping request and disconnecting client"));
    EXPECT_TRUE(command.bytes.empty());
    // The unsubscribe is carried out by command processing, not by intake. It is reported once for
    // the pair, not once for each of its channels.
    device_process_commands(device);
    EXPECT_EQ(service->unsubscribed().size(), 1u);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, a_timesync_channel_taking_anything_else_is_dropped) {
    raw_channel command, timesync;
    ASSERT_TRUE(open_command(command));
    ASSERT_EQ(timesync.open(service.get(), command.timesync_url, TRANSPORT_MODE_PRP_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(timesync.send_message(command_request(3, PRP_COMMAND_ENUM_CALIBRATION_CLEAR), true));
    ASSERT_TRUE(service->pass_until([&] {
        timesync.read();
        return timesync.peer_closed;
    }));
    EXPECT_TRUE(service->log().contains("Non-timesync request received from timesync client 0 (PRP_ERROR_NO_ERROR)"));
    // Undecodable bytes too.
    raw_channel other;
    // A second channel is needed because the first was just dropped. The command channel is still
    // open, so its timesync URL can be used again.
    ASSERT_EQ(other.open(service.get(), command.timesync_url, TRANSPORT_MODE_PRP_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    const uint8_t junk[16] = {'X', 'P', 'R', 'K', 4, 0, 0, 0};
    ASSERT_TRUE(other.send(junk, sizeof junk));
    ASSERT_TRUE(service->pass_until([&] {
        other.read();
        return other.peer_closed;
    }));
    EXPECT_TRUE(service->log().contains("Error occured while trying to deserialize data received from client"));
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, two_frames_in_one_read_are_both_queued_in_the_same_call) {
    if (embedded()) GTEST_SKIP() << "records, not frames";
    // Otherwise the thread could take a request off the ring before it is counted, and the count
    // of 2 would depend on timing.
    stop_processing_thread();
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    // Room for two frames at the 256 byte limit passed to each prp_serialize call below.
    std::vector<uint8_t> both(512);
    size_t first = 0, second = 0;
    const logging_setup setup = pris_prp_logging(&device->log);
    prp_message_t a = command_request(1, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
    prp_message_t b = command_request(2, PRP_COMMAND_ENUM_CALIBRATION_START);
    ASSERT_EQ(prp_serialize(&a, 256, both.data(), &first, setup), PRP_ERROR_NO_ERROR);
    // The second frame starts right where the first ends, so the one send of first + second bytes
    // carries both with no gap.
    ASSERT_EQ(prp_serialize(&b, 256, both.data() + first, &second, setup), PRP_ERROR_NO_ERROR);
    ASSERT_TRUE(command.send(both.data(), first + second));
    transport_server_t* server = server_transport(device->server, CLIENT_TYPE_COMMAND);
    transport_wait_object_t* object = transport_server_get_wait_object(server);
    ASSERT_EQ(transport_wait(&object, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // Called once and directly rather than through pass_until: repeated passes would hide an
    // intake that takes one frame and leaves the other for the next event.
    transport_server_process(server, on_command_transport_event, device);
    EXPECT_EQ(circular_buffer_count(&device->command_request_ring), 2);
}

TEST_P(device_test, thirty_bytes_in_process_make_one_record_and_six_wait) {
    if (framed()) GTEST_SKIP() << "frames, not records";
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    const prp_message_t request = command_request(9, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
    // The record holds three pointers, 24 bytes with 64-bit pointers, and the offsets below rely
    // on that size. It only points at request, which must therefore outlive the call.
    const prp_embedded_record_t record = {const_cast<prp_message_t*>(&request), nullptr, nullptr};
    uint8_t bytes[30];
    std::memcpy(bytes, &record, sizeof record);
    std::memset(bytes + 24, 0xab, 6);
    // Bypasses the transport so that the split is exact: of 30 bytes, 24 make one whole record for
    // the request ring, and 30 - 24 = 6 are kept in the client's accumulator for later data to
    // complete.
    device_deserialize_incoming_data_command(device, command.id, bytes, sizeof bytes);
    EXPECT_EQ(circular_buffer_count(&device->command_request_ring), 1);
    const pris_handle_t handle = handle_of(CLIENT_TYPE_COMMAND, command.id);
    // An acquired client has to be released again, as done at the end. If the acquire fails the
    // test leaves here, with nothing to release.
    command_client_t* client = server_acquire_command_client(device->server, handle);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->accumulator.size, 6u);
    server_release_client(device->server, CLIENT_TYPE_COMMAND, handle);
}

TEST_P(device_test, of_129_responses_128_go_in_one_pass_the_last_in_the_next) {
    stop_processing_thread();
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    const pris_handle_t handle = handle_of(CLIENT_TYPE_COMMAND, command.id);
    // One more than a single send pass takes. With ids 1 to 129, the one left over is known to be
    // 129 if order is kept.
    for (uint32_t i = 1; i <= 129; ++i) queue_response(handle, i);
    // The first call takes 128 elements off the ring and leaves 129 - 128 = 1, even though the
    // client could take more.
    device_serialize_and_send_command_responses(device);
    EXPECT_EQ(circular_buffer_count(&device->command_response_ring), 1);
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return answers(command).size() >= 128;
    }));
    device_serialize_and_send_command_responses(device);
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return answers(command).size() == 129;
    }));
    const auto all = answers(command);
    // Answer i must carry id i + 1, across the boundary between the two passes as well: index 127
    // holds 128 and index 128 holds 129.
    for (uint32_t i = 0; i < 129; ++i) EXPECT_EQ(all[i].transaction_id, i + 1);
    // In process the 129 messages are still lent at this point, so the pool count is only
    // meaningful after this release.
    forget_answers(command);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

// Responses and packages sent as requests point at the client's own bytes:
// answered as operations nobody serves, and nothing of theirs is freed (a free
// of a pointer the allocator never gave would abort under ASan).
TEST_P(device_test, requests_pointing_at_foreign_bytes_are_answered_and_nothing_foreign_freed) {
    raw_channel command, subscription;
    ASSERT_TRUE(open_pair(command, subscription));
    // Static storage that the allocator never gave out. Some of the pointers below also lie inside
    // the array rather than at its start.
    static uint8_t foreign[64];
    // Filled completely before the first send and not resized afterwards, because in process the
    // service reads the elements in place.
    std::vector<prp_message_t> requests(3);
    prp_init_message(&requests[0]);
    requests[0].transaction_id = 10;
    requests[0].operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    requests[0].payload.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    requests[0].payload.stream_package.record.custom.data = {foreign, sizeof foreign};
    prp_init_message(&requests[1]);
    requests[1].transaction_id = 11;
    requests[1].operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    requests[1].payload.command_response.command = PRP_COMMAND_ENUM_CUSTOM;
    requests[1].payload.command_response.response.custom.data = {foreign + 8, 8};
    prp_init_message(&requests[2]);
    requests[2].transaction_id = 12;
    requests[2].operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    requests[2].payload.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    prp_command_logs_retrieve_response_t& logs = requests[2].payload.command_response.response.logs_retrieve;
    logs.count = 2;
    logs.files[0].data = {foreign, 4};
    logs.files[1].data = {foreign + 4, 4};
    // Taken after the pair has connected, so what the device holds for a connected client is
    // already counted and does not look like a leak.
    const int live = allocator.live();
    for (const prp_message_t& request : requests) ASSERT_TRUE(command.send_message(request, framed()));
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return answers(command).size() == 3;
    }));
    const auto got = answers(command);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].transaction_id, uint32_t(10 + i));
        EXPECT_EQ(got[i].operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
        EXPECT_EQ(got[i].payload.invalid_operation, uint32_t(PRP_ERROR_ENUM_UNKNOWN_OPERATION));
    }
    forget_answers(command);
    EXPECT_EQ(allocator.live(), live);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
    // An operation that is not served costs the client an error answer but not its connection,
    // unlike a request sent on the wrong kind of channel.
    EXPECT_FALSE(command.peer_closed);
}

// Each copy intake makes, refused in turn: the request is answered
// ALLOCATION_FAILED where it came in, the handler is never reached, and what
// was copied before the refusal is freed.
TEST_P(device_test, each_intake_allocation_refused_in_turn_answers_allocation_failed) {
    static const uint8_t path[] = "/usr/bin/host";
    static const uint32_t name[] = {'h', 'o', 's', 't', 0};
    static const uint8_t blob[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct request_case {
        prp_command_enum_t command;
        // How many allocations intake makes for this request. DEVICE_CONNECT has 2, the process
        // path and the process name, so it is sent twice, refusing the first and then the second.
        int copies;
    };
    const request_case cases[] = {{PRP_COMMAND_ENUM_DEVICE_CONNECT, 2},
                                  {PRP_COMMAND_ENUM_CUSTOM, 1},
                                  {PRP_COMMAND_ENUM_CALIBRATION_APPLY, 1}};
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    const int live = allocator.live();
    uint32_t transaction = 100;
    for (const request_case& c : cases) {
        for (int refused = 1; refused <= c.copies; ++refused) {
            prp_message_t request = command_request(++transaction, c.command);
            prp_command_request_union_t& body = request.payload.command_request.request;
            if (c.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
                body.device_connect.process_path = {path, sizeof path};
                // The name is an array of 32-bit characters passed as bytes, so its size counts
                // bytes: 5 elements including the terminator make 20. The path above is 14 bytes
                // with its terminator.
                body.device_connect.process_name = {reinterpret_cast<const uint8_t*>(name), sizeof name};
            } else if (c.command == PRP_COMMAND_ENUM_CUSTOM) {
                body.custom.command_id = 31;
                body.custom.data = {blob, sizeof blob};
            } else {
                body.calibration_apply.data = {blob, sizeof blob};
            }
            const int handled = service->handled();
            // Sending allocates nothing: the copies are the first allocations of the pass.
            allocator.refuse_nth(refused);
            ASSERT_TRUE(command.send_message(request, framed()));
            ASSERT_TRUE(service->pass_until([&] {
                command.read();
                return !answers(command).empty();
            }));
            allocator.refuse_nth(0);
            const prp_message_t answer = answers(command).at(0);
            EXPECT_EQ(answer.transaction_id, transaction);
            EXPECT_EQ(answer.operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
            EXPECT_EQ(answer.payload.command_response.command, c.command);
            EXPECT_EQ(answer.payload.command_response.error, PRP_ERROR_ENUM_ALLOCATION_FAILED)
                << c.command << " refusing copy " << refused;
            // The custom command's id travels back in the answer even though its data could not be
            // copied, so the client can tell which command failed.
            if (c.command == PRP_COMMAND_ENUM_CUSTOM) {
                EXPECT_EQ(answer.payload.command_response.response.custom.value, 31u);
            }
            EXPECT_EQ(service->handled(), handled) << "the request reached the handler";
            // Each round must start with an empty channel, or the next wait would be satisfied by
            // this round's answer.
            forget_answers(command);
            // The case that matters most is DEVICE_CONNECT refusing copy 2: the path was copied by
            // then and has to be freed again.
            EXPECT_EQ(allocator.live(), live);
        }
    }
    EXPECT_FALSE(command.peer_closed);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
    // Given memory, the same requests reach the handler with their data copied.
    prp_message_t request = command_request(++transaction, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    request.payload.command_request.request.device_connect.process_path = {path, sizeof path};
    ASSERT_TRUE(command.send_message(request, framed()));
    // The refused requests never reached the handler, so the count is still 0 here and only this
    // request can raise it.
    ASSERT_TRUE(service->pass_until([&] { return service->handled() > 0; }));
}

// Module callbacks that fill the pool leave requests their reserve: a request
// arriving then is answered, not left waiting for a message.
TEST_P(device_test, a_request_is_answered_while_packages_fill_the_pool) {
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    const platmod_stream_gaze_point_t point = {1, 1, 0.5f, 0.5f};
    // As many packages as the pool has messages, but the last MESSAGE_POOL_REQUEST_RESERVE calls
    // find only the reserve left and are refused. Lost packages therefore equal the reserve in the
    // check below.
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) gaze_point_callback(&point, device);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_REQUEST_RESERVE);
    // The packages the reserve refused are counted by their stream.
    EXPECT_EQ(device_take_lost_packages(device, false, PRP_STREAM_ENUM_GAZE_POINT),
              uint32_t(MESSAGE_POOL_REQUEST_RESERVE));
    EXPECT_EQ(device_take_lost_packages(device, false, PRP_STREAM_ENUM_GAZE_POINT), 0u) << "taken once";
    const prp_message_t request = command_request(41, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);  // read in place in process
    ASSERT_TRUE(command.send_message(request, framed()));
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return service->handled() == 1 && !command.bytes.empty();
    }));
    forget_answers(command);
    // The packages have no subscriber to go to and still hold their messages. Clearing the ring
    // gives them back, and with the answer released just before, the pool is full again.
    circular_buffer_clear(&device->subscription_ring);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, messages_lent_to_a_client_that_closes_unread_come_back) {
    if (framed()) GTEST_SKIP() << "only in-process messages are lent";
    raw_channel command, subscription;
    ASSERT_TRUE(open_pair(command, subscription));
    const pris_handle_t handle = handle_of(CLIENT_TYPE_COMMAND, command.id);
    for (uint32_t i = 1; i <= 100; ++i) queue_response(handle, i);
    device_serialize_and_send_command_responses(device);
    // Sending does not give the messages back in process: all 100 stay out of the pool until the
    // client releases them or the device reclaims them.
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE - 100);
    command.close();
    subscription.close();
    ASSERT_TRUE(service->pass_until([&] { return free_messages() == MESSAGE_POOL_SIZE; })) << service->log().dump();
    EXPECT_TRUE(service->log().contains("100 messages lent to command client whose peer has closed returned"));
    // Nothing of them can come back a second time.
    EXPECT_FALSE(service->log().contains("Refused"));
}

TEST_P(device_test, a_cut_off_client_that_reads_and_releases_later_returns_each_message_once) {
    if (framed()) GTEST_SKIP() << "only in-process messages are lent";
    raw_channel command, subscription;
    ASSERT_TRUE(open_pair(command, subscription));
    const pris_handle_t handle = handle_of(CLIENT_TYPE_COMMAND, command.id);
    for (uint32_t i = 1; i <= 10; ++i) queue_response(handle, i);
    device_serialize_and_send_command_responses(device);
    // The service cuts the pair off; its peer is alive and may still read.
    device_unsubscribe_all(device, server_destroy_handle(device->server, handle, CLIENT_TYPE_COMMAND));
    service->pass(0);
    // The 10 messages stay lent after the cleanup pass. Taking them back now would let the pool
    // reuse memory that the living peer is about to read.
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE - 10);
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return command.records().size() == 10;
    }));
    command.release_records();
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
    // A second release of the same messages is refused, one line each.
    for (const prp_embedded_record_t& record : command.records()) record.release(record.message, record.release_context);
    EXPECT_EQ(service->log().count("Refused to release a lent message"), 10);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
    // Closing now returns nothing more.
    command.close();
    service->pass(0);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, a_gone_pair_stops_the_calibration_it_started_and_only_that_one) {
    raw_channel a_command, a_subscription, b_command, b_subscription;
    ASSERT_TRUE(open_pair(a_command, a_subscription));
    ASSERT_TRUE(open_pair(b_command, b_subscription));
    // Ownership is set by hand, without a calibration command, so the stop below can only come
    // from the link between this handle and the closed pair.
    device_set_calibration_owner(device, handle_of(CLIENT_TYPE_COMMAND, a_command.id));
    b_command.close();
    b_subscription.close();
    ASSERT_TRUE(service->pass_until([&] { return service->unsubscribed().size() == 1; }));
    // Checked once the other pair's unsubscribe has been handled, so the 0 shows that its
    // departure was processed and stopped nothing.
    EXPECT_EQ(fake().count("platmod_command_calibration_stop"), 0u);
    a_subscription.close();  // the pair goes with its subscription channel
    ASSERT_TRUE(service->pass_until([&] { return fake().count("platmod_command_calibration_stop") == 1; }));
    EXPECT_EQ(service->unsubscribed().size(), 2u);
    // A reset stops an active calibration too, and clears the owner.
    device_set_calibration_owner(device, PRIS_INVALID_HANDLE);
    device_reset(device);
    EXPECT_EQ(fake().count("platmod_command_calibration_stop"), 2u);
    device_reset(device);
    EXPECT_EQ(fake().count("platmod_command_calibration_stop"), 2u);
}

TEST_P(device_test, a_response_for_a_client_gone_meanwhile_is_dropped_with_its_line) {
    stop_processing_thread();
    // No channel was opened in this test, so the handle matches no client when the response is
    // about to be sent.
    queue_response(pris_handle_make(1, 41), 7);
    device_serialize_and_send_command_responses(device);
    EXPECT_TRUE(service->log().contains(
        "Failed to acquire command client handle, dropping response package (PRP_OPERATION_ENUM_COMMAND_RESPONSE) "
        "with transaction id 7"));
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
}

TEST_P(device_test, a_reset_empties_the_rings_into_the_pool_and_the_next_pass_shuts_the_server) {
    stop_processing_thread();
    raw_channel command;
    ASSERT_TRUE(open_command(command));
    const pris_handle_t handle = handle_of(CLIENT_TYPE_COMMAND, command.id);
    for (uint32_t i = 1; i <= 20; ++i) queue_response(handle, i);
    // Queues an invalid handle too, so that the reset has more than the response ring to empty.
    device_unsubscribe_all(device, pris_handle_make(0, 9));
    device_reset(device);
    EXPECT_EQ(free_messages(), MESSAGE_POOL_SIZE);
    EXPECT_EQ(circular_buffer_count(&device->invalid_handle_ring), 0);
    // The reset itself leaves the server running. The shutdown, and with it the close the client
    // sees, happens in this pass.
    service->pass(0);
    EXPECT_TRUE(service->log().contains("Server shut down"));
    command.read();
    EXPECT_TRUE(command.peer_closed);
}

// Bool() yields false for framed and true for embedded, and mode_name puts that word in the test's
// name.
INSTANTIATE_TEST_SUITE_P(pris, device_test, ::testing::Bool(), mode_name);

// Creation undoes what it built whichever step fails.
TEST(device_create, each_allocation_refused_in_turn_leaves_nothing_allocated) {
    fake().reset();
    // The number of allocations is not fixed here: the refused position moves up by one each round
    // until it lies beyond the last allocation and creation succeeds. The limit of 20 ends the
    // loop if that never happens.
    for (int refused = 1;; ++refused) {
        counting_allocator allocator;
        bool created;
        {
            test_service service(true, &allocator);
            // Read after the service is built, so that only what add_device allocates is compared.
            const int before = allocator.live();
            allocator.refuse_nth(refused);
            created = service.add_device("device-c") != nullptr;
            allocator.refuse_nth(0);
            if (!created) {
                EXPECT_EQ(allocator.live(), before) << "refusing allocation " << refused;
                EXPECT_TRUE(service.log().count_at(PRIS_LOG_LEVEL_ERROR, "Failed") > 0);
            }
        }
        // Outside the inner scope, so the service has been destroyed. In the last round, where
        // creation succeeded, this checks the normal teardown as well, which is why the break
        // comes after it.
        EXPECT_EQ(allocator.live(), 0);
        if (created) break;
        ASSERT_LT(refused, 20);
    }
}

TEST(device_create, a_device_id_too_long_for_the_url_is_refused) {
    fake().reset();
    counting_allocator allocator;
    test_service service(true, &allocator);
    const std::string id(250, 'i');
    EXPECT_EQ(service.add_device(id.c_str()), nullptr);
    EXPECT_TRUE(service.log().contains("Failed to instantiate new device, server name too long (server_name : prp-embedded://"));
    EXPECT_TRUE(service.log().contains("length : 265, max_length : 256"));
    EXPECT_EQ(allocator.live(), 0);
}

}  // namespace
}  // namespace pris_test
