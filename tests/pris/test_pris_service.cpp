// The service object through its entry points over the scripted module:
// creation in both modes and its refusals, the embedded pumps, the device-list
// change queue, the threaded service started, stopped and torn down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "pris/device_subscriptions.h"
#include "pris/module.h"
#include "pris/pris_internal.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Starts from the full report of the test support and overrides only the state, so a caller that
// names no state gets an addition. Removals and unknown states go through the same path.
platmod_device_list_changed_data_t report_of(const char* id, int32_t state = PLATMOD_DEVICE_ADDED) {
    platmod_device_list_changed_data_t r = full_device_report(id);
    r.state = state;
    return r;
}

// Each test holds at most one service, in `service`, and TearDown destroys whatever is still
// there. A test that destroys the service itself must set the pointer back to null, or it is
// destroyed twice.
class service_test : public ::testing::Test {
protected:
    // The scripted module is reached through one shared accessor, so start reports, forced
    // results, delays and call counts of an earlier test would carry over without this reset.
    void SetUp() override { fake().reset(); }
    // The destroy comes before the count of live blocks, since a running service still holds
    // memory. This makes every test a leak check too, including those where creation is refused
    // and `service` stays null.
    void TearDown() override {
        if (service != nullptr) {
            EXPECT_EQ(pris_destroy(service), PRIS_ERROR_NO_ERROR);
        }
        service = nullptr;
        EXPECT_EQ(allocator.live(), 0) << "nothing of the service is left";
    }
    pris_error_t create_embedded() { return pris_embedded_create(&service, fake_module(), log.sink(), allocator.triple()); }
    pris_error_t create_threaded(pris_statistics_logger_t* statistics = nullptr) {
        return pris_internal_create(&service, fake_module(), log.sink(), allocator.triple(), statistics, true,
                                    "kavri-prp://");
    }
    static platmod_t* fake_module() { return kavri_test::fake_platmod::module(); }
    // Nothing runs by itself in the embedded mode: queued device changes, new connections and
    // waiting requests move only when a test calls this.
    void pump() { pris_embedded_manually_receive_and_process_commands(service); }

    log_capture log;
    counting_allocator allocator;
    pris_t* service = nullptr;
};

// --- creation ---------------------------------------------------------------------------

TEST_F(service_test, a_module_of_another_interface_version_is_refused) {
    // The service expects 58, as the logged text shows, so 57 is one too low. The zero allocation
    // count further down pins the order: the version is compared before any memory is taken.
    fake().set_api_version(57);
    EXPECT_EQ(create_embedded(), PRIS_ERROR_INTERNAL);
    EXPECT_EQ(service, nullptr);
    EXPECT_TRUE(log.contains("Incompatible platmod API versions, please update module implementation ( Service=58, Module=57 )"));
    EXPECT_EQ(allocator.allocations(), 0);
}

TEST_F(service_test, a_prefix_of_64_characters_is_refused_before_anything_is_allocated) {
    // A prefix of 64 characters is already too long. The empty log and the uncalled version query
    // show that this check comes before everything else, even before the module is asked anything.
    const std::string prefix(64, 'p');
    EXPECT_EQ(pris_internal_create(&service, fake_module(), log.sink(), allocator.triple(), nullptr, false,
                                   prefix.c_str()),
              PRIS_ERROR_INTERNAL);
    EXPECT_EQ(allocator.allocations(), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fake().count("platmod_get_api_version"), 0u);
}

TEST_F(service_test, null_arguments) {
    EXPECT_EQ(pris_embedded_create(nullptr, fake_module(), log.sink(), allocator.triple()), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_embedded_create(&service, nullptr, log.sink(), allocator.triple()), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_start(nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_stop(nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_destroy(nullptr), PRIS_ERROR_INVALID_PARAMETER);
    // The two pumps return nothing, so for them the test is simply that a null service is
    // survived.
    pris_embedded_manually_receive_and_process_commands(nullptr);
    pris_embedded_manually_process_subscriptions(nullptr);
    EXPECT_EQ(allocator.allocations(), 0);
}

TEST_F(service_test, platmod_start_failing_stops_the_module_and_leaves_nothing) {
    fake().add_start_report(0, report_of("device-a"));
    fake().set_result("platmod_start", PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(create_embedded(), PRIS_ERROR_INTERNAL);
    EXPECT_EQ(service, nullptr);
    EXPECT_TRUE(log.contains("platmod_start with API version 58 failed (reason : PLATMOD_ERROR_CONNECTION_FAILED)"));
    // The module is stopped once although its start failed, so a failed start still needs its
    // matching stop.
    EXPECT_EQ(fake().count("platmod_stop"), 1u);
    // Proves that the failure came after memory had been taken. Without it the check for live
    // blocks in TearDown could pass with nothing to free.
    EXPECT_GT(allocator.allocations(), 0);
}

// Each allocation of creation refused in turn: a result, and nothing kept.
TEST_F(service_test, each_allocation_of_creation_refused_in_turn) {
    fake().add_start_report(0, report_of("device-a"));
    // The loop has no upper bound and ends by itself: once `refused` exceeds the number of
    // allocations creation makes, nothing is refused and creation succeeds. With three
    // allocations, rounds 1 to 3 fail and round 4 succeeds and breaks out.
    for (int refused = 1;; ++refused) {
        allocator.refuse_nth(refused);
        const pris_error_t error = create_embedded();
        // Disarmed before the result is looked at, so that no later allocation, of the service
        // that was created or of its teardown, is refused by a leftover count.
        allocator.refuse_nth(0);
        if (error == PRIS_ERROR_NO_ERROR) {
            // Success in round 3 or later means that rounds 1 and 2 both failed, so at least two
            // allocations were really exercised.
            EXPECT_GT(refused, 2);
            break;
        }
        EXPECT_NE(error, PRIS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(service, nullptr);
        // Checked in every round rather than only in TearDown, so a leak is pinned to the
        // allocation whose refusal caused it.
        EXPECT_EQ(allocator.live(), 0) << "refusing allocation " << refused;
    }
}

// --- the embedded service ----------------------------------------------------------------

TEST_F(service_test, the_report_made_in_platmod_start_becomes_a_device_at_the_first_pump) {
    fake().add_start_report(0, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    // A report arriving during platmod_start is only queued. The device list stays empty until a
    // pump applies the queue.
    EXPECT_TRUE(device_urls(service).empty());
    pump();
    EXPECT_EQ(device_urls(service), (std::vector<std::string>{"prp-embedded://device-a"}));
    EXPECT_TRUE(log.contains("Device 'device-a' added (fw_upgrading : false)"));
    EXPECT_TRUE(log.contains("Server listening for incoming connections"));
}

TEST_F(service_test, a_request_waiting_on_the_socket_is_answered_in_one_pump) {
    fake().add_start_report(0, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    pump();
    raw_channel command, subscription;
    // Client and service share this thread, so opening a channel has to run the service while it
    // waits for the answer. Without the callback nobody would reply.
    auto pumping = [this] { pump(); };
    ASSERT_EQ(command.open(pumping, "prp-embedded://device-a", TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    // The second channel opens the URL that the first one was given when it opened, so the command
    // channel must come first.
    ASSERT_EQ(subscription.open(pumping, command.subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION),
              TRANSPORT_ERROR_NO_ERROR);
    // The connect request carries the id of the subscription channel, which is how the service can
    // pair the two channels. Both must therefore be open before it is sent.
    const prp_message_t connect = device_connect_request(1, uint32_t(subscription.id));
    ASSERT_TRUE(command.send_message(connect, false));
    ASSERT_TRUE(wait_until([&] {
        pump();
        command.read();
        return !command.records().empty();
    }));
    EXPECT_EQ(command.records().at(0).message->payload.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    // Drops all that the connect exchange left in the channel, so that the single record expected
    // below can only be the answer to transaction 2.
    command.release_records();
    command.bytes.clear();
    command.released = 0;
    // The request is in the socket before the one pump; its answer is after it.
    const prp_message_t request = command_request(2, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
    ASSERT_TRUE(command.send_message(request, false));
    pump();
    command.read();
    ASSERT_EQ(command.records().size(), 1u);
    EXPECT_EQ(command.records()[0].message->transaction_id, 2u);
    EXPECT_EQ(command.records()[0].message->payload.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    command.release_records();
    EXPECT_EQ(fake().count("platmod_command_calibration_clear"), 1u);
}

TEST_F(service_test, gaze_reaches_an_embedded_client_through_both_pumps) {
    fake().add_start_report(0, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    pump();
    url_client client([this] { pump(); });
    ASSERT_EQ(client.create("prp-embedded://device-a"), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(client.connect_response.build_version, "Fake module (1.0.0)");
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // The points carry the times 1 to 5, and the client must see the same five in the same order:
    // none lost, doubled or swapped.
    for (int64_t t = 1; t <= 5; ++t) {
        const platmod_stream_gaze_point_t point = {t, 1, 0.5f, 0.5f};
        ASSERT_TRUE(fake().push("platmod_stream_gaze_point", point));
    }
    // The service's pump has to go first, because it sends the queued points that the client's
    // pump then reads and hands to its callback. In the opposite order the client would find
    // nothing yet.
    pris_embedded_manually_process_subscriptions(service);
    prp_client_process_subscriptions(client.client);
    EXPECT_EQ(client.gaze_times, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    client.destroy();
}

TEST_F(service_test, retrieving_the_tracker_url_needs_room_for_its_terminator) {
    fake().add_start_report(0, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    char buffer[64];
    // Filled with a known character so that an untouched buffer can be told from a written one.
    // Both the call without a device and the refused call must leave the first byte as it is.
    std::memset(buffer, 'x', sizeof buffer);
    log.clear();
    pris_retrieve_tracker_url(service, buffer, sizeof buffer);  // no device yet: nothing
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    pump();
    const std::string url = "prp-embedded://device-a";
    // The URL has 23 characters, so a size of 23 has no room for the terminator and is refused
    // outright, not truncated. The call below passes 24, the smallest size that works.
    pris_retrieve_tracker_url(service, buffer, url.size());
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(log.contains("Failed to retrieve tracker url for android enumeration via binders"));
    pris_retrieve_tracker_url(service, buffer, url.size() + 1);
    EXPECT_EQ(std::string(buffer), url);
}

TEST_F(service_test, descriptors_the_servers_do_not_know) {
    fake().add_start_report(0, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    pump();
    // Starts at a value that is not the expected one, so the -1 must have been written by the
    // call. An unknown name counts as no error; only the descriptor tells the caller that nothing
    // was found.
    int fd = 5;
    EXPECT_EQ(pris_get_fd(service, "no such socket", &fd, false), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(pris_release_fd(service, 3), PRIS_ERROR_NO_ERROR);
    EXPECT_TRUE(log.contains("server_get_fd did not found fd for name no such socket"));
}

TEST_F(service_test, the_module_logs_through_the_service) {
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    // Debug and trace both end as detail, so the mapping is not reversible. A level the service
    // doesn't know, here 9, becomes an error and is not dropped.
    const std::pair<int, pris_log_level_t> levels[] = {
        {PLATMOD_LOG_LEVEL_WARNING, PRIS_LOG_LEVEL_WARNING},
        {PLATMOD_LOG_LEVEL_INFORMATION, PRIS_LOG_LEVEL_INFORMATION},
        {PLATMOD_LOG_LEVEL_DEBUG, PRIS_LOG_LEVEL_DETAIL},
        {PLATMOD_LOG_LEVEL_TRACE, PRIS_LOG_LEVEL_DETAIL},
        {9, PRIS_LOG_LEVEL_ERROR},
    };
    for (const auto& level : levels) {
        log.clear();
        fake().log(level.first, "from the module");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, level.second);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(log.lines()[0].text.rfind("[PLATMOD] [ThreadID=", 0), 0u) << log.lines()[0].text;
        EXPECT_NE(log.lines()[0].text.find("from the module"), std::string::npos);
    }
}

// The host's log files, through the module's logging record: copied for the
// module's receiver; without a log-files callback an empty list.
TEST_F(service_test, the_hosts_log_files_reach_the_module) {
    struct host {
        // The list and its entries live on this function's stack and are gone when it returns. The
        // receiver must take what it needs during the call.
        static void files(const pris_log_t*, pris_log_files_receiver_t receiver, void* user_data) {
            static const char data[] = "log text";
            pris_log_file_t list[2] = {};
            std::memset(list[0].name, 'a', sizeof list[0].name);  // unterminated
            list[0].data = data;
            // The size counts the terminator: eight characters of text plus one gives the 9
            // expected below.
            list[0].size = sizeof data;
            const pris_log_file_list_t all = {2, list};
            receiver(&all, user_data);
        }
    };
    struct seen {
        // Starts at -1 so that a receiver that was never called differs from one called with an
        // empty list.
        int32_t count = -1;
        size_t first_name = 0;
        uint64_t first_size = 0;
    } got;
    // Captures nothing, since it is passed as a plain function pointer. Its results travel through
    // `user_data`.
    auto receiver = [](const platmod_log_file_list_t* list, void* user_data) {
        auto* s = static_cast<seen*>(user_data);
        s->count = list->count;
        if (list->count > 0) {
            s->first_name = strnlen(list->files[0].name, sizeof list->files[0].name);
            s->first_size = list->files[0].size;
        }
    };
    pris_log_t sink = log.sink();
    sink.log_files = host::files;
    ASSERT_EQ(pris_embedded_create(&service, fake_module(), sink, allocator.triple()), PRIS_ERROR_NO_ERROR);
    const platmod_logging_t logging = {platmod_log_to_pris_log, pm_get_pris_log, service};
    pm_get_pris_log(&logging, receiver, &got);
    EXPECT_EQ(got.count, 2);
    // The host's name fills its whole array with no terminator, yet the module gets 255
    // characters: the copy is cut to leave room for one.
    EXPECT_EQ(got.first_name, 255u);
    EXPECT_EQ(got.first_size, 9u);
    // Changed on the live service, which shows that the callback is looked up at each request and
    // not fixed at creation. The count goes from 2 to 0, so the receiver is still called.
    service->log.log_files = nullptr;
    pm_get_pris_log(&logging, receiver, &got);
    EXPECT_EQ(got.count, 0);
}

// --- the device list -------------------------------------------------------------------------

TEST_F(service_test, sixteen_reports_in_a_row_drop_the_first) {
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    // No pump runs between the reports, so they pile up in the queue. It keeps 15, and the
    // sixteenth pushes out the oldest, device-0, not the newcomer.
    for (int i = 0; i < 16; ++i) {
        const std::string id = "device-" + std::to_string(i);
        ASSERT_TRUE(fake().report(uint64_t(i), report_of(id.c_str())));
    }
    EXPECT_EQ(log.count("Dropped device change package regarding device 'device-0'"), 1);
    // Applies the queue directly, without the rest of a pump.
    module_process_device_changes(service->device_changes);
    std::vector<std::string> expected;
    // Each new device goes to the head of the list, so applying 1 to 15 in order reads back as 15
    // down to 1.
    for (int i = 15; i >= 1; --i) expected.push_back("prp-embedded://device-" + std::to_string(i));
    EXPECT_EQ(device_urls(service), expected) << "newest first: applied in order";
}

TEST_F(service_test, removal_and_re_addition_keep_the_urls) {
    fake().add_start_report(7, report_of("device-a"));
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    pump();
    // Kept to show later that removal resets the device object in place: after the re-addition the
    // same pointer and the same subscription URL must be there.
    device_t* device = service->devices;
    ASSERT_NE(device, nullptr);
    const std::string subscription_url = device->subscription_url;
    url_client client([this] { pump(); });
    ASSERT_EQ(client.create("prp-embedded://device-a"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);

    // Another handle's removal is refused; the device's own removal resets it.
    ASSERT_TRUE(fake().report(8, report_of("device-a", PLATMOD_DEVICE_REMOVED)));
    pump();
    EXPECT_TRUE(log.contains("Device 'device-a' removal failed, handle mismatch"));
    ASSERT_TRUE(fake().report(7, report_of("device-a", PLATMOD_DEVICE_REMOVED)));
    pump();
    EXPECT_TRUE(log.contains("Device 'device-a' removed"));
    EXPECT_EQ(subscription_count(device), 0);
    EXPECT_TRUE(log.contains("Server shut down"));
    // A request of the client meets a closed connection.
    EXPECT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_CONNECTION_FAILED);

    ASSERT_TRUE(fake().report(7, report_of("device-a")));
    pump();
    EXPECT_TRUE(log.contains("Device 'device-a' re-added (fw_upgrading : false, pending_shutdown false)"));
    EXPECT_EQ(service->devices, device);
    EXPECT_EQ(device->subscription_url, subscription_url);
    // Removal closed the connection and dropped the subscriptions, so the client must first
    // reconnect and then start its stream again. It can do so without a new URL because the device
    // kept its own.
    ASSERT_EQ(prp_client_reconnect(client.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);

    // Added again while serving: refused.
    ASSERT_TRUE(fake().report(7, report_of("device-a")));
    pump();
    EXPECT_TRUE(log.contains("Failed to add device 'device-a', device with same unique identifier already exists"));
    client.destroy();
}

TEST_F(service_test, reports_that_are_ignored) {
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    ASSERT_TRUE(fake().report(PLATMOD_INVALID_DEVICE_HANDLE, report_of("device-i")));
    ASSERT_TRUE(fake().report(1, report_of("device-u", PLATMOD_DEVICE_REMOVED)));
    ASSERT_TRUE(fake().report(2, report_of("device-s", 5)));
    platmod_device_list_changed_data_t unterminated = report_of("x");
    // Overwrites the whole id, terminator included, so logging it must stop at the end of the
    // array. The check below matches only the text after the id and leaves open how much of it is
    // printed.
    std::memset(unterminated.device_id, 'z', sizeof unterminated.device_id);
    unterminated.state = 9;
    ASSERT_TRUE(fake().report(3, unterminated));
    pump();
    EXPECT_TRUE(log.contains("Bad device 'device-i' change request, invalid handle"));
    EXPECT_TRUE(log.contains("Device 'device-u' removed, but device was unknown to the runtime."));
    EXPECT_TRUE(log.contains("Device 'device-s' reported unknown state (0x5)."));
    EXPECT_TRUE(log.contains("' reported unknown state (0x9)."));
    EXPECT_TRUE(device_urls(service).empty());
}

// --- the threaded service -----------------------------------------------------------------

TEST_F(service_test, a_threaded_service_serves_stops_and_serves_again) {
    fake().add_start_report(0, report_of("device-t"));
    ASSERT_EQ(create_threaded(), PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    // Takes no pump callback, unlike the embedded clients: the service's own thread answers.
    url_client client;
    // The server comes up on the service's thread some time after pris_start returns, so a plain
    // connect could arrive too early.
    ASSERT_EQ(client.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_command(client.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    client.destroy();
    ASSERT_EQ(pris_stop(service), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(pris_stop(service), PRIS_ERROR_NO_ERROR) << "a stop without a thread";
    // The stop given while no thread ran does not end the next start's thread.
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(client.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_command(client.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    client.destroy();
}

// Thread body that only waits for the event in its user data, which lets a test occupy a thread
// slot for as long as it needs.
void wait_for_event(sif_thread*, char*, void* user_data) { sif_simp_event_wait(static_cast<sif_event*>(user_data), 0); }

TEST_F(service_test, a_refused_client_thread_leaves_a_service_one_destroy_frees) {
    fake().add_start_report(0, report_of("device-t"));
    ASSERT_EQ(create_threaded(), PRIS_ERROR_NO_ERROR);
    // The service's last thread slot taken: its client thread cannot be made.
    sif_ctx* events = sif_context_create(0, 1, 0, nullptr, 0);
    // The event gets a context of its own, so the service's context gives up nothing but the one
    // thread slot.
    ASSERT_NE(events, nullptr);
    sif_event* release = sif_event_create(events, 1);
    ASSERT_NE(release, nullptr);
    sif_thread* squatter = sif_thread_create(service->sif, wait_for_event, nullptr, "squatter", release);
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(pris_start(service), PRIS_ERROR_INTERNAL);
    EXPECT_TRUE(log.contains("Failed to create pris client thread"));
    // The order matters: signal so that the thread can end, join so that its slot is free again
    // and nobody uses the event, and only then destroy the event and its context.
    sif_simp_event_signal(release);
    sif_thread_join(squatter);
    sif_event_destroy(release);
    sif_context_destroy(events);
    // Still a service: it starts now, and the fixture destroys it once.
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    url_client client;
    EXPECT_EQ(client.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    client.destroy();
}

// The restart path of pris_get_fd stops and starts the service around the
// device's server.
TEST_F(service_test, get_fd_with_restart) {
    fake().add_start_report(0, report_of("device-t"));
    ASSERT_EQ(create_threaded(), PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    url_client client;
    ASSERT_EQ(client.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    client.destroy();
    int fd = 0;
    ASSERT_EQ(pris_get_fd(service, "device-t_command_request", &fd, true), PRIS_ERROR_NO_ERROR);
    // The restart succeeds as a call, yet no descriptor is handed out. Starting from 0 shows that
    // the -1 was written.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(log.count("Server shut down"), 1);
    // The test doesn't call pris_start again, so a client getting through proves that the restart
    // brought the service back up.
    ASSERT_EQ(client.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    client.destroy();
    // A name that only contains the ending does not restart.
    ASSERT_EQ(pris_get_fd(service, "x_command_request_y", &fd, true), PRIS_ERROR_NO_ERROR);
    // Still one shutdown in total, the one from the first call, so this name caused no second
    // restart.
    EXPECT_EQ(log.count("Server shut down"), 1);
}

// Clients stream and a slow module command runs while the service goes: every
// thread ends before the module is stopped, so nothing reaches it after.
TEST_F(service_test, teardown_under_traffic_calls_no_module_after_stop) {
    fake().add_start_report(0, report_of("device-t"));
    ASSERT_EQ(create_threaded(), PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    url_client a, b;
    ASSERT_EQ(a.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(b.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(a.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // Leaves a calibration running on purpose, so that the teardown has one to stop. The count of
    // calibration_stop below checks that it does.
    ASSERT_EQ(prp_client_command(a.client, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // Holds the command inside the module for 300 ms, long enough for the teardown to begin while
    // it is still there.
    fake().set_delay("platmod_command_calibration_clear", std::chrono::milliseconds(300));
    // The command blocks its caller, so it needs a thread of its own. Its result is ignored
    // because the teardown may cut the connection before the answer.
    std::thread slow([&] { prp_client_command(b.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr); });
    // Waits until the module has really been entered. Otherwise the service could be gone before
    // the command reached it, and nothing would be tested.
    ASSERT_TRUE(wait_until([&] { return fake().count("platmod_command_calibration_clear") == 1; })) << log.dump();
    // While the command is in the module, the module's processing step
    // delivers gaze until the teardown begins (a host ends it first), leaving
    // packages queued and being sent.
    std::thread gaze([&] {
        for (int64_t t = 1; t <= 250; ++t) {
            const platmod_stream_gaze_point_t point = {t, 1, 0.5f, 0.5f};
            fake().push("platmod_stream_gaze_point", point);
            // The client reads only at every tenth point, 25 times for 250 points, so packages can
            // build up between reads.
            if (t % 10 == 0) prp_client_process_subscriptions(a.client);
        }
    });
    gaze.join();
    EXPECT_EQ(pris_destroy(service), PRIS_ERROR_NO_ERROR);
    // Keeps TearDown from destroying the service a second time.
    service = nullptr;
    // Joined only after the destroy, so that the command can overlap the teardown, but before b is
    // destroyed, since the thread still uses that client.
    slow.join();
    EXPECT_EQ(fake().count("platmod_stop"), 1u);
    EXPECT_EQ(fake().count("platmod_command_calibration_stop"), 1u) << "the running calibration was stopped before";
    // Reports each late call by name, so a failure says which function reached the module after
    // its stop.
    for (const auto& call : fake().calls_after_stop()) ADD_FAILURE() << call.function << " after platmod_stop";
    a.destroy();
    b.destroy();
}

}  // namespace
}  // namespace pris_test
