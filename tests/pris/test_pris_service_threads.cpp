// The service object under threads, over the scripted module: clients joining
// and leaving a threaded service amid gaze and commands; two threads pumping
// one embedded service while a third reconnects and subscribes again; the
// service destroyed while its clients stream and command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "pris/device_subscriptions.h"
#include "pris/pris_internal.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

platmod_device_list_changed_data_t report_of(const char* id) { return full_device_report(id); }

// The module's gaze as a host's pump delivers it, about 1 kHz, until told to end.
class gaze_source {
public:
    gaze_source() {
        thread_ = std::thread([this] {
            int64_t t = 0;
            while (!stop_.load()) {
                const platmod_stream_gaze_point_t point = {++t, 1, 0.5f, 0.5f};
                fake().push("platmod_stream_gaze_point", point);  // false while nobody subscribed
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rate, not an ordering
            }
        });
    }
    ~gaze_source() { end(); }
    void end() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class service_threads : public ::testing::Test {
protected:
    void SetUp() override { fake().reset(); }
    void TearDown() override {
        if (service != nullptr) {
            EXPECT_EQ(pris_destroy(service), PRIS_ERROR_NO_ERROR);
        }
        service = nullptr;
        EXPECT_EQ(allocator.live(), 0);
    }
    log_capture log;
    counting_allocator allocator;
    pris_t* service = nullptr;
};

TEST_F(service_threads, clients_join_and_leave_a_threaded_service_amid_gaze_and_commands) {
    fake().add_start_report(0, report_of("device-t"));
    ASSERT_EQ(pris_internal_create(&service, kavri_test::fake_platmod::module(), log.sink(), allocator.triple(), nullptr,
                                   true, "kavri-prp://"),
              PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    {
        url_client probe;  // listening once a first client gets in
        ASSERT_EQ(probe.create_when_listening("kavri-prp://device-t"), PRP_ERROR_ENUM_NO_ERROR);
    }
    gaze_source gaze;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    // A device takes two clients per channel.
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < 8; ++round) {
                url_client client;
                // The slot of this thread's last client may not be free yet: tries again.
                if (client.create_when_listening("kavri-prp://device-t") != PRP_ERROR_ENUM_NO_ERROR) {
                    ++failures;
                    continue;
                }
                if (prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR)
                    ++failures;
                for (int i = 0; i < 5; ++i) {
                    prp_client_process_subscriptions(client.client);
                    if (prp_client_command(client.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr,
                                           nullptr) != PRP_ERROR_ENUM_NO_ERROR)
                        ++failures;
                }
                if (round % 2 == 0 &&
                    prp_client_stream_stop(client.client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR)
                    ++failures;
                // Odd rounds leave subscribed: the service drops the pair's entries.
            }
        });
    }
    for (std::thread& t : clients) t.join();
    gaze.end();
    EXPECT_EQ(failures.load(), 0);
    device_t* device = service->devices;
    ASSERT_NE(device, nullptr);
    // The module's unsubscribe follows the last entry's removal.
    EXPECT_TRUE(wait_until([&] { return subscription_count(device) == 0 && fake().live().empty(); }))
        << "the last subscriber's leaving unsubscribes the module";
    EXPECT_EQ(fake().count("platmod_command_calibration_clear"), 2u * 8u * 5u);
}

// The embedded service pumped by two threads (commands and subscriptions each,
// as two streaming-client calls would) while a third thread's client
// reconnects and subscribes again: the old pair's leaving and the new pair's
// subscribe overlap, and the module's live subscriptions match the table.
TEST_F(service_threads, two_pumps_and_a_reconnecting_client_keep_module_and_table_in_step) {
    fake().add_start_report(0, report_of("device-e"));
    ASSERT_EQ(pris_embedded_create(&service, kavri_test::fake_platmod::module(), log.sink(), allocator.triple()),
              PRIS_ERROR_NO_ERROR);
    pris_embedded_manually_receive_and_process_commands(service);
    device_t* device = service->devices;
    ASSERT_NE(device, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> pumps;
    for (int p = 0; p < 2; ++p) {
        pumps.emplace_back([&] {
            while (!stop.load()) {
                pris_embedded_manually_receive_and_process_commands(service);
                pris_embedded_manually_process_subscriptions(service);
                std::this_thread::yield();
            }
        });
    }
    gaze_source gaze;
    int failures = 0;
    {
        url_client client([this] { pris_embedded_manually_receive_and_process_commands(service); });
        ASSERT_EQ(client.create("prp-embedded://device-e"), PRP_ERROR_ENUM_NO_ERROR);
        for (int round = 0; round < 30; ++round) {
            if (prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR) ++failures;
            if (prp_client_stream_start(client.client, PRP_STREAM_ENUM_ADVANCED_GAZE) != PRP_ERROR_ENUM_NO_ERROR)
                ++failures;
            prp_client_process_subscriptions(client.client);
            if (prp_client_reconnect(client.client, nullptr, nullptr) != PRP_ERROR_ENUM_NO_ERROR) ++failures;
        }
        // The last connection subscribes once more and stays.
        if (prp_client_stream_start(client.client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR) ++failures;
        // Every earlier pair is gone from the table: one entry left.
        EXPECT_TRUE(wait_until([&] { return subscription_count(device) == 1; }));
        gaze.end();
        stop.store(true);
        for (std::thread& t : pumps) t.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(subscription_count(device), 1);
        EXPECT_EQ(fake().live(), (std::set<std::string>{"platmod_stream_gaze_point"}));
        client.destroy();
    }
    // The last pair gone too: the module has nothing left.
    ASSERT_TRUE(wait_until([&] {
        pris_embedded_manually_receive_and_process_commands(service);
        return subscription_count(device) == 0;
    }));
    EXPECT_TRUE(fake().live().empty());
}

TEST_F(service_threads, destroy_while_clients_stream_and_command) {
    fake().add_start_report(0, report_of("device-d"));
    ASSERT_EQ(pris_internal_create(&service, kavri_test::fake_platmod::module(), log.sink(), allocator.triple(), nullptr,
                                   true, "kavri-prp://"),
              PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(service), PRIS_ERROR_NO_ERROR);
    constexpr int kClients = 2;  // what a device takes
    std::vector<std::unique_ptr<url_client>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<url_client>());
        ASSERT_EQ(clients.back()->create_when_listening("kavri-prp://device-d"), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_EQ(prp_client_stream_start(clients.back()->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    }
    gaze_source gaze;
    std::atomic<int> answered{0};
    std::atomic<bool> gone{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            prp_client_t* client = clients[size_t(c)]->client;
            // Until the service is gone its requests fail; then the thread ends.
            while (prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr) ==
                   PRP_ERROR_ENUM_NO_ERROR) {
                ++answered;
                prp_client_process_subscriptions(client);
                if (gone.load()) break;
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return answered.load() >= 30; }));
    gaze.end();  // the host ends its module pump before the teardown
    EXPECT_EQ(pris_destroy(service), PRIS_ERROR_NO_ERROR);
    service = nullptr;
    gone.store(true);
    for (std::thread& t : threads) t.join();
    for (const auto& call : fake().calls_after_stop()) ADD_FAILURE() << call.function << " after platmod_stop";
    clients.clear();
}

}  // namespace
}  // namespace pris_test
