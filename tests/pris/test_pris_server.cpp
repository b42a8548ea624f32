// The device server: handshakes, client records and handles, pairing,
// disconnections in either order, refusals, serialisation buffers, shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

using namespace std::chrono_literals;

class server_test : public ::testing::Test {
protected:
    void SetUp() override { fake().reset(); }
    // A service of one device, named after the test.
    std::unique_ptr<test_service> make(bool embedded) {
        auto service = std::make_unique<test_service>(embedded, &allocator);
        EXPECT_NE(service->add_device("device-1"), nullptr);
        service->pass(0);  // listens
        return service;
    }
    counting_allocator allocator;
};

// A command and a subscription channel opened raw and paired with DEVICE_CONNECT.
struct raw_pair {
    raw_channel command;
    raw_channel subscription;
    bool framed;

    bool open(test_service& service) {
        framed = service.service()->threaded;
        return command.open(&service, service.device()->command_url, TRANSPORT_MODE_PRP_COMMAND) ==
                   TRANSPORT_ERROR_NO_ERROR &&
               subscription.open(&service, command.subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION) ==
                   TRANSPORT_ERROR_NO_ERROR;
    }
    // Sends DEVICE_CONNECT naming `subscriber` and pumps until an answer or the
    // connection closing; true for a successful answer.
    bool connect(test_service& service, int32_t subscriber) {
        const prp_message_t request = device_connect_request(1, uint32_t(subscriber));
        if (!command.send_message(request, framed)) return false;
        service.pass_until([&] {
            command.read();
            return command.peer_closed || !command.bytes.empty();
        });
        if (command.bytes.empty()) return false;
        if (!framed) {
            const prp_embedded_record_t record = command.records().at(0);
            const bool ok = record.message->payload.command_response.error == PRP_ERROR_ENUM_NO_ERROR;
            command.release_records();
            command.bytes.clear();
            command.released = 0;
            return ok;
        }
        const auto frames = command.frames();
        const bool ok = !frames.empty() && frames[0].payload.command_response.error == PRP_ERROR_ENUM_NO_ERROR;
        command.bytes.clear();
        return ok;
    }
    bool open_and_connect(test_service& service) { return open(service) && connect(service, subscription.id); }
};

// A prp_client over the service is working when a command is answered.
bool works(test_client& client) {
    return client.client != nullptr &&
           prp_client_command(client.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr) ==
               PRP_ERROR_ENUM_NO_ERROR;
}

transport_server_event_t event_of(uint32_t type, int client) {
    transport_server_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.connected.client = client;  // the client field sits first in every member
    return event;
}

TEST_F(server_test, a_prp_client_connects_pairs_and_gets_the_device_state) {
    for (bool embedded : {false, true}) {
        auto service = make(embedded);
        test_client client(*service);
        ASSERT_EQ(client.create(), PRP_ERROR_ENUM_NO_ERROR) << service->log().dump();
        EXPECT_STREQ(client.connect_response.build_version, "Fake module (1.0.0)");
        EXPECT_STREQ(client.connect_response.device_info.serial_number, "SN-device-1");
        EXPECT_EQ(client.connect_response.commands[0], PRP_COMMAND_ENUM_DEVICE_CONNECT);
        EXPECT_TRUE(service->log().contains("Command client 0 context successfully created"));
        EXPECT_TRUE(service->log().contains("Subscription client 0 context successfully created"));
        EXPECT_TRUE(service->log().contains("Server listening for incoming connections"));
        prp_client_timesync_data_t clock;
        fake().set_value<int64_t>("platmod_command_timestamp_get", 123456);
        EXPECT_EQ(prp_client_timesync(client.client, &clock), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(clock.device_time_us, 123456);
        EXPECT_TRUE(service->log().contains("Timesync client 0 context successfully created"));
        EXPECT_TRUE(works(client));
    }
}

TEST_F(server_test, a_third_command_client_is_refused_with_both_lines) {
    auto service = make(true);
    device_t* device = service->device();
    for (int id : {0, 1}) {
        const auto event = event_of(TRANSPORT_SERVER_EVENT_CONNECTED, id);
        EXPECT_EQ(on_command_transport_event(&event, nullptr, device), TRANSPORT_CALLBACK_ACCEPT);
    }
    const auto third = event_of(TRANSPORT_SERVER_EVENT_CONNECTED, 5);
    EXPECT_EQ(on_command_transport_event(&third, nullptr, device), TRANSPORT_CALLBACK_REFUSE);
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_ERROR, "Failed to create handle to command client with id 5"), 1);
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_ERROR,
                                      "Failed to create context for command client 5, closing connection"),
              1);
    // The two before it are untouched.
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    EXPECT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 0, &handle));
    EXPECT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 1, &handle));
    EXPECT_FALSE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 5, &handle));
    // The refused connection's record is gone; the two kept ones are freed with the server.
    const int live = allocator.live();
    for (int id : {0, 1}) {
        const auto gone = event_of(TRANSPORT_SERVER_EVENT_DISCONNECTED, id);
        on_command_transport_event(&gone, nullptr, device);
    }
    server_cleanup_pending_clients(device->server);
    EXPECT_EQ(allocator.live(), live - 2);

    // A third real connection is turned away by the transport itself.
    raw_channel a, b, c;
    ASSERT_EQ(a.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(b.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_NE(c.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
}

TEST_F(server_test, command_first_disconnection_closes_both_and_drops_the_subscriptions_once) {
    auto service = make(false);
    raw_pair pair;
    ASSERT_TRUE(pair.open_and_connect(*service));
    pris_handle_t subscription = PRIS_INVALID_HANDLE;
    ASSERT_TRUE(server_find_client_handle_by_id(service->device()->server, CLIENT_TYPE_SUBSCRIPTION,
                                                pair.subscription.id, &subscription));
    stop_processing_thread(service->device());
    pair.command.close();
    ASSERT_TRUE(service->pass_until([&] {
        pair.subscription.read();
        return pair.subscription.peer_closed;
    }));
    device_process_commands(service->device());
    EXPECT_EQ(service->log().count("both now queued for destruction"), 1);
    EXPECT_TRUE(service->log().contains("Command client 0 with matching subscription client 0 both now queued"));
    EXPECT_EQ(service->unsubscribed(), std::vector<pris_handle_t>{subscription});
}

TEST_F(server_test, subscription_first_disconnection_and_the_command_clients_late_event) {
    auto service = make(true);
    raw_pair pair;
    ASSERT_TRUE(pair.open_and_connect(*service));
    server_t* server = service->device()->server;
    pris_handle_t subscription = PRIS_INVALID_HANDLE;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, pair.subscription.id, &subscription));
    pair.subscription.close();
    pair.command.close();
    // The subscription server is read first this time.
    device_t* device = service->device();
    const auto sub_gone = event_of(TRANSPORT_SERVER_EVENT_DISCONNECTED, 0);
    on_subscription_transport_event(&sub_gone, nullptr, device);
    const auto command_gone = event_of(TRANSPORT_SERVER_EVENT_DISCONNECTED, 0);
    on_command_transport_event(&command_gone, nullptr, device);
    server_cleanup_pending_clients(server);
    device_process_commands(device);
    EXPECT_TRUE(service->log().contains("Subscription client 0 with matching command client 0 both now queued"));
    EXPECT_TRUE(service->log().contains("Unknown client 0 disconnected"));
    EXPECT_EQ(service->unsubscribed(), std::vector<pris_handle_t>{subscription});
    // Both slots take new clients.
    raw_pair again;
    EXPECT_TRUE(again.open_and_connect(*service)) << service->log().dump();
}

TEST_F(server_test, a_stale_handle_names_no_client_and_the_slots_next_client_has_another) {
    auto service = make(true);
    server_t* server = service->device()->server;
    raw_channel first;
    ASSERT_EQ(first.open(service.get(), service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND),
              TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t old_handle = PRIS_INVALID_HANDLE;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, first.id, &old_handle));
    first.close();
    ASSERT_TRUE(service->pass_until([&] {
        pris_handle_t h;
        return !server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, 0, &h);
    }));
    EXPECT_EQ(server_acquire_command_client(server, old_handle), nullptr);
    EXPECT_EQ(server_destroy_handle(server, old_handle, CLIENT_TYPE_COMMAND), PRIS_INVALID_HANDLE);
    raw_channel second;
    ASSERT_EQ(second.open(service.get(), service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND),
              TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t new_handle = PRIS_INVALID_HANDLE;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, second.id, &new_handle));
    EXPECT_EQ(pris_handle_slot(new_handle), pris_handle_slot(old_handle));
    EXPECT_NE(new_handle, old_handle);
    EXPECT_EQ(server_acquire_command_client(server, old_handle), nullptr);
    command_client_t* client = server_acquire_command_client(server, new_handle);
    ASSERT_NE(client, nullptr);
    server_release_client(server, CLIENT_TYPE_COMMAND, new_handle);
    // Handles naming a slot above 1, and the invalid handle, name nothing.
    EXPECT_EQ(server_acquire_command_client(server, pris_handle_make(2, 0)), nullptr);
    EXPECT_EQ(server_acquire_command_client(server, PRIS_INVALID_HANDLE), nullptr);
}

TEST_F(server_test, large_responses_grow_the_command_buffer_which_stays_grown) {
    auto service = make(false);
    test_client client(*service);
    ASSERT_EQ(client.create(), PRP_ERROR_ENUM_NO_ERROR);
    server_t* server = service->device()->server;
    EXPECT_EQ(server_outgoing_size(server, CLIENT_TYPE_COMMAND), 4096u);
    EXPECT_EQ(server_outgoing_size(server, CLIENT_TYPE_TIMESYNC), 128u);
    struct answer {
        size_t size = 0;
        bool intact = true;
        static void take(const prp_command_response_union_t* response, void* context) {
            auto* self = static_cast<answer*>(context);
            self->size = size_t(response->custom.data.size);
            for (size_t i = 0; i < self->size; ++i)
                if (response->custom.data.data[i] != uint8_t(i * 7)) self->intact = false;
        }
    };
    const size_t sizes[] = {5000, 9000, 100};
    const size_t buffers[] = {8192, 16384, 16384};
    for (int i = 0; i < 3; ++i) {
        service->script.custom_response_size = sizes[i];
        answer got;
        prp_command_request_union_t request;
        std::memset(&request, 0, sizeof request);
        request.custom.command_id = 4;
        EXPECT_EQ(prp_client_command(client.client, PRP_COMMAND_ENUM_CUSTOM, &request, answer::take, &got),
                  PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(got.size, sizes[i]);
        EXPECT_TRUE(got.intact);
        EXPECT_EQ(server_outgoing_size(server, CLIENT_TYPE_COMMAND), buffers[i]);
    }
}

TEST_F(server_test, handshake_answers_and_a_fourth_kind_refused) {
    auto service = make(false);
    device_t* device = service->device();
    transport_server_event_t event;
    std::memset(&event, 0, sizeof event);
    event.type = TRANSPORT_SERVER_EVENT_HANDSHAKE;
    event.handshake.client = 1;
    transport_handshake_data_t answer = {};
    event.handshake.kind = TRANSPORT_HANDSHAKE_CLIENT_ID;
    EXPECT_EQ(on_command_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_ACCEPT);
    EXPECT_EQ(answer.value.client_id, 1);
    event.handshake.kind = TRANSPORT_HANDSHAKE_STRING_1;
    EXPECT_EQ(on_command_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_ACCEPT);
    EXPECT_STREQ(answer.value.string, device->subscription_url);
    EXPECT_EQ(std::string(device->subscription_url).rfind("prp-internal://", 0), 0u);
    event.handshake.kind = TRANSPORT_HANDSHAKE_STRING_2;
    EXPECT_EQ(on_command_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_ACCEPT);
    EXPECT_STREQ(answer.value.string, device->timesync_url);
    event.handshake.kind = 3;
    EXPECT_EQ(on_command_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_REFUSE);
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_ERROR, "Unrecognizable handshake from client 1\n"), 1);
    // The other two servers accept any kind; subscription answers kind 0 with the id.
    EXPECT_EQ(on_subscription_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_ACCEPT);
    EXPECT_EQ(on_timesync_transport_event(&event, &answer, device), TRANSPORT_CALLBACK_ACCEPT);
}

TEST_F(server_test, bytes_on_the_subscription_channel_drop_the_pair) {
    for (bool embedded : {false, true}) {
        auto service = make(embedded);
        raw_pair pair;
        ASSERT_TRUE(pair.open_and_connect(*service));
        stop_processing_thread(service->device());
        const uint8_t junk[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(pair.subscription.send(junk, sizeof junk));
        ASSERT_TRUE(service->pass_until([&] {
            pair.command.read();
            pair.subscription.read();
            return pair.command.peer_closed && pair.subscription.peer_closed;
        }));
        EXPECT_EQ(service->log().count("Data received from subscription client 0"), 1);
        device_process_commands(service->device());
        EXPECT_EQ(service->unsubscribed().size(), 1u);
    }
}

TEST_F(server_test, shutdown_with_two_pairs_frees_four_records_and_closes_four_connections) {
    auto service = make(false);
    const int before = allocator.live();
    raw_pair a, b;
    ASSERT_TRUE(a.open_and_connect(*service));
    ASSERT_TRUE(b.open_and_connect(*service));
    EXPECT_EQ(allocator.live(), before + 4);  // four records

    device_reset(service->device());
    service->pass(0);
    EXPECT_TRUE(service->log().contains("Server shut down"));
    for (raw_channel* channel : {&a.command, &a.subscription, &b.command, &b.subscription}) {
        channel->read();
        EXPECT_TRUE(channel->peer_closed);
    }
    EXPECT_EQ(allocator.live(), before);
    EXPECT_EQ(service->log().count("both now queued for destruction"), 2);
    // Not serving, it no longer listens.
    raw_channel late;
    EXPECT_NE(late.open(nullptr, service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
}

TEST_F(server_test, field_of_use_is_the_largest_of_the_connected_clients) {
    auto service = make(false);
    test_client low(*service), high(*service);
    ASSERT_EQ(low.create(1), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(high.create(2), PRP_ERROR_ENUM_NO_ERROR);
    server_t* server = service->device()->server;
    // The test handler records no field of use; set them as DEVICE_CONNECT would.
    for (int32_t id : {0, 1}) {
        pris_handle_t h;
        ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, id, &h));
        command_client_t* c = server_acquire_command_client(server, h);
        c->field_of_use = prp_field_of_use_t(id + 1);
        server_release_client(server, CLIENT_TYPE_COMMAND, h);
    }
    EXPECT_EQ(server_get_field_of_use(server), 2u);
    high.destroy();
    ASSERT_TRUE(service->pass_until([&] { return server_get_field_of_use(server) == 1u; }));
    EXPECT_TRUE(works(low));
}

// --- pairing -----------------------------------------------------------------------------

TEST_F(server_test, a_second_device_connect_is_refused_and_the_first_pair_keeps_working) {
    auto service = make(true);
    test_client first(*service);
    ASSERT_EQ(first.create(), PRP_ERROR_ENUM_NO_ERROR);
    raw_pair other;
    ASSERT_TRUE(other.open_and_connect(*service));
    // Paired already: naming the first client's subscription (id 0) is refused,
    // and the refusal drops only the one that asked.
    EXPECT_FALSE(other.connect(*service, 0));
    EXPECT_TRUE(service->log().contains("Command client 1 is paired already, pairing refused"));
    EXPECT_TRUE(service->pass_until([&] {
        other.subscription.read();
        return other.subscription.peer_closed;
    }));
    EXPECT_TRUE(works(first));
    ASSERT_EQ(prp_client_stream_start(first.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(server_test, an_already_paired_subscription_client_is_refused) {
    auto service = make(false);
    test_client first(*service);
    ASSERT_EQ(first.create(), PRP_ERROR_ENUM_NO_ERROR);
    raw_channel command;
    ASSERT_EQ(command.open(service.get(), service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(command.send_message(device_connect_request(1, 0), true));
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return command.peer_closed;
    }));
    EXPECT_TRUE(service->log().contains("Subscription client 0 is paired already, pairing with command client 1 refused"));
    EXPECT_TRUE(command.bytes.empty()) << "a refused DEVICE_CONNECT gets no answer";
    EXPECT_TRUE(works(first));
    // The first pair's subscription channel is still the first client's.
    server_t* server = service->device()->server;
    pris_handle_t h;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, 0, &h));
    subscription_client_t* s = server_acquire_subscription_client(server, h);
    ASSERT_NE(s, nullptr);
    pris_handle_t owner = s->paired_command;
    server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, h);
    pris_handle_t first_command;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, 0, &first_command));
    EXPECT_EQ(owner, first_command);
}

// A process of its own (forked before the service starts any thread) names an
// unpaired subscription channel of ours.
TEST_F(server_test, another_process_naming_our_subscriber_id_is_refused) {
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_child[1]);
        close(from_child[0]);
        int32_t subscriber = -1;
        if (read(to_child[0], &subscriber, sizeof subscriber) != sizeof subscriber) _exit(2);
        raw_channel command;
        if (command.open(nullptr, "kavri-prp://device-1", TRANSPORT_MODE_PRP_COMMAND) != TRANSPORT_ERROR_NO_ERROR)
            _exit(3);
        if (!command.send_message(device_connect_request(1, uint32_t(subscriber)), true)) _exit(4);
        const char done = 1;
        if (write(from_child[1], &done, 1) != 1) _exit(5);
        // Stay until told: the parent checks the refusal meanwhile.
        char stop = 0;
        if (read(to_child[0], &stop, 1) < 0) _exit(6);
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    auto service = make(false);
    test_client first(*service);
    ASSERT_EQ(first.create(), PRP_ERROR_ENUM_NO_ERROR);
    raw_channel spare;
    ASSERT_EQ(spare.open(service.get(), service->device()->subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(write(to_child[1], &spare.id, sizeof spare.id), ssize_t(sizeof spare.id));
    // Serve the child's connection and request until it says it sent.
    bool sent = false;
    ASSERT_TRUE(service->pass_until([&] {
        pollfd p = {from_child[0], POLLIN, 0};
        if (!sent && poll(&p, 1, 0) == 1) {
            char byte;
            sent = read(from_child[0], &byte, 1) == 1;
        }
        return sent && service->log().contains("pairing refused");
    })) << service->log().dump();
    EXPECT_TRUE(service->log().contains("Subscription client " + std::to_string(spare.id) + " belongs to process " +
                                        std::to_string(getpid()) + ", command client 1 to process " +
                                        std::to_string(child)));
    EXPECT_TRUE(service->log().contains("PRP_ERROR_ENUM_UNAUTHORIZED"));
    const char stop = 1;
    ASSERT_EQ(write(to_child[1], &stop, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(works(first));
    // The spare subscription client stays unpaired.
    server_t* server = service->device()->server;
    pris_handle_t h;
    ASSERT_TRUE(server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, spare.id, &h));
    subscription_client_t* s = server_acquire_subscription_client(server, h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->paired_command, PRIS_INVALID_HANDLE);
    server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, h);
}

// In process the three channels serve this process only: another process is
// refused at its first handshake question, before any record is read.
TEST_F(server_test, another_process_on_an_embedded_devices_three_urls_is_refused) {
    auto service = make(true);
    device_t* device = service->device();
    const std::string urls[3] = {device->command_url, device->subscription_url, device->timesync_url};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const transport_mode_t modes[3] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                                           TRANSPORT_MODE_PRP_TIMESYNC};
        int refused = 0;
        for (int i = 0; i < 3; ++i) {
            raw_channel channel;
            if (channel.open(nullptr, urls[i], modes[i]) == TRANSPORT_ERROR_CONNECTION_FAILED) ++refused;
        }
        _exit(refused == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(service->pass_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string refusal = "belongs to process " + std::to_string(child) + ", not to this one (PRP_ERROR_ENUM_UNAUTHORIZED)";
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_ERROR, refusal), 3) << service->log().dump();
    EXPECT_EQ(service->handled(), 0);
    EXPECT_FALSE(service->log().contains("context successfully created"));
    // This process is still served.
    test_client client(*service);
    EXPECT_EQ(client.create(), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(server_test, refused_connected_events_are_disconnected_and_stale_disconnections_skipped) {
    auto service = make(true);
    server_t* server = service->device()->server;
    raw_channel channel;
    ASSERT_EQ(channel.open(service.get(), service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND),
              TRANSPORT_ERROR_NO_ERROR);
    // A disconnection queued for another client of that transport id is skipped.
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, channel.id, pris_handle_make(1, 77));
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, channel.id, pris_handle_make(1, 78));
    server_cleanup_pending_clients(server);
    EXPECT_TRUE(service->log().contains("skipped, the id belongs to another client now"));
    channel.read();
    EXPECT_FALSE(channel.peer_closed);

    // Every record allocation refused: the connection is refused and closed by the service.
    allocator.refuse_all(true);
    raw_channel refused;
    refused.open(service.get(), service->device()->command_url, TRANSPORT_MODE_PRP_COMMAND);
    allocator.refuse_all(false);
    EXPECT_TRUE(service->log().contains("Failed to create context for command client"));
    if (refused.is_open()) {
        ASSERT_TRUE(service->pass_until([&] {
            refused.read();
            return refused.peer_closed;
        }));
    }
}

// A device behind a scheme this platform does not serve never listens: its
// internal endpoints take the same scheme, and each pass tries again.
TEST_F(server_test, a_scheme_the_transport_refuses_leaves_the_server_not_listening) {
    test_service service(true, &allocator);
    std::snprintf(service.service()->url_prefix, sizeof service.service()->url_prefix, "kavri-qvr-prp://");
    ASSERT_NE(service.add_device("device-q"), nullptr);
    device_t* device = service.device();
    EXPECT_EQ(std::string(device->subscription_url).rfind("kavri-qvr-prp://", 0), 0u);
    EXPECT_EQ(std::string(device->timesync_url).rfind("kavri-qvr-prp://", 0), 0u);
    service.pass(0);
    service.pass(0);
    EXPECT_EQ(service.log().count("Failed to accept incoming timesync connections (reason: TRANSPORT_ERROR_INTERNAL)"),
              2);
    EXPECT_FALSE(device->server->listening);
    EXPECT_EQ(server_transport(device->server, CLIENT_TYPE_TIMESYNC), nullptr);
}

struct statistics_record {
    std::mutex mutex;
    std::vector<std::string> calls;
    static void open(void*, uint64_t, const char*, const char*) {}
    static void close(void* user_data, uint64_t id) {
        auto* self = static_cast<statistics_record*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back("close " + std::to_string(id));
    }
    static void key(void* user_data, uint64_t id, const char* key, const char* value) {
        auto* self = static_cast<statistics_record*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back(std::string(key) + " " + std::to_string(id) + " '" + value + "'");
    }
};

TEST_F(server_test, a_command_clients_end_is_reported_to_the_statistics) {
    statistics_record record;
    pris_statistics_logger_t logger = {&record, statistics_record::open, statistics_record::close,
                                       statistics_record::key, nullptr, 0};
    for (bool complete : {true, false}) {
        if (!complete) logger.close = nullptr;  // without its close function the logger hears nothing
        record.calls.clear();
        test_service service(false, &allocator, &logger);
        ASSERT_NE(service.add_device("device-1"), nullptr);
        service.pass(0);
        raw_channel command;
        ASSERT_EQ(command.open(&service, service.device()->command_url, TRANSPORT_MODE_PRP_COMMAND),
                  TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle = PRIS_INVALID_HANDLE;
        ASSERT_TRUE(server_find_client_handle_by_id(service.device()->server, CLIENT_TYPE_COMMAND, command.id, &handle));
        // Only a client reported connected is reported gone; the test handler
        // does not report, so the mark is set as DEVICE_CONNECT would.
        command_client_t* client = server_acquire_command_client(service.device()->server, handle);
        ASSERT_NE(client, nullptr);
        client->statistics_connected = true;
        server_release_client(service.device()->server, CLIENT_TYPE_COMMAND, handle);
        command.close();
        ASSERT_TRUE(service.pass_until([&] {
            pris_handle_t h;
            return !server_find_client_handle_by_id(service.device()->server, CLIENT_TYPE_COMMAND, 0, &h);
        }));
        // The id the logger sees is the handle with its halves swapped.
        const uint64_t id = (uint64_t(pris_handle_generation(handle)) << 32) | pris_handle_slot(handle);
        std::lock_guard<std::mutex> lock(record.mutex);
        if (complete) {
            EXPECT_EQ(record.calls, (std::vector<std::string>{
                                        "velmo.usages.client.disconnected " + std::to_string(id) + " ''",
                                        "close " + std::to_string(id)}));
        } else {
            EXPECT_TRUE(record.calls.empty());
        }
    }
}

}  // namespace
}  // namespace pris_test
