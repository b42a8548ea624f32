// The embedded service over the legacy platform module and the simulated
// tracker, with a prp_client at "prp-embedded://" pumped as the streaming
// client pumps it: the commands pump from the client's waits; the module's
// processing step, the subscriptions pump and the client's subscription read
// from the streaming thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/api_context.h"
#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "platmod/platmod_internal.h"
#include "platmod/platmod_legacy.h"
#include "pris/device.h"
#include "pris/device_state.h"
#include "pris/pris_losses.h"
#include "pris/pris_internal.h"
#include "pris/support/pris_test_support.h"
#include "sim/tracker/sim_tracker.h"

namespace pris_test {
namespace {

// Drives one simulated tracker, platform module, embedded service and client inside a fixture and
// checks what the client receives. SetUp starts the tracker and prepares the api context and
// storage; a test then calls open_service, pumps the commands once and calls connect, in that
// order. From there step carries samples from the module through the service into the client's
// callbacks, while requests are answered by pump_commands, which the client calls as it waits.
// TearDown takes the chain apart from the client end.
constexpr const char kTracker[] = "kavri-ktp://e2e";
constexpr const char kId[] = "e2e-device";
constexpr const char kUrl[] = "prp-embedded://e2e-device";

// The module's blocks come from plain malloc and free, not from the fixture's counting allocator,
// so the leak check in TearDown counts the service's blocks alone.
void* module_alloc(void*, size_t size) { return std::malloc(size); }
void module_free(void*, void* block) { std::free(block); }

// Keeps a copy of the reported data, so it can be used after the module that sent it is destroyed.
// The data is unset until calls is at least 1.
struct module_report {
    int calls = 0;
    platmod_device_list_changed_data_t data;
    static void receive(platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* d, void* self) {
        auto* r = static_cast<module_report*>(self);
        ++r->calls;
        r->data = *d;
    }
};

class embedded_e2e : public ::testing::Test {
protected:
    // The module is left to open_service, because one test first runs a module of its own on the
    // same storage. When an ASSERT fails here, GoogleTest skips the test body but still runs
    // TearDown, hence the null checks there.
    void SetUp() override {
        kavri_sim::sim_options options;
        options.listen = kTracker;
        options.gaze_hz = 600;
        sim = std::make_unique<kavri_sim::sim_tracker>(options);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_EQ(internal_api_context_create(&api, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
        // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
        // up to the next 64: 100 bytes would give 163 / 64 * 64 = 128.
        storage = std::aligned_alloc(64, (PLATMOD_STORAGE_SIZE + 63) / 64 * 64);
        ASSERT_NE(storage, nullptr);
    }
    // Users go before what they use: the client's wait callback pumps the service, the service was
    // created over the module, and the module was given the storage and the api context. The
    // allocator is checked after pris_destroy, when a block still counted is a leak.
    void TearDown() override {
        client.reset();
        if (service != nullptr) {
            EXPECT_EQ(pris_destroy(service), PRIS_ERROR_NO_ERROR);
        }
        if (module != nullptr) platmod_destroy(module);
        std::free(storage);
        if (api != nullptr) internal_api_context_destroy(api);
        EXPECT_EQ(allocator.live(), 0) << "nothing of the service is left";
        sim->stop();
    }
    // Every call hands out the same storage block, so a module made from these parameters has to
    // be destroyed before the next one is created.
    platmod_create_params_t params() {
        return {api, nullptr, module_alloc, module_free, kTracker, kId, storage, PLATMOD_STORAGE_SIZE};
    }
    void open_service() {
        const platmod_create_params_t p = params();
        ASSERT_EQ(platmod_create(&module, &p), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(pris_embedded_create(&service, module, log.sink(), allocator.triple()), PRIS_ERROR_NO_ERROR);
    }
    void pump_commands() { pris_embedded_manually_receive_and_process_commands(service); }
    // One step of the streaming thread.
    void step() {
        // The order lets a sample pass the whole chain in one call: the module delivers its queue
        // to the service, the service processes its subscriptions, and the client then reads the
        // result. With the client first, a sample would wait for a later step.
        ASSERT_EQ(platmod_process(module, 0), PLATMOD_ERROR_NO_ERROR);
        pris_embedded_manually_process_subscriptions(service);
        prp_client_process_subscriptions(client->client);
    }
    bool step_until(const std::function<bool()>& condition) {
        return wait_until([&] {
            step();
            return condition();
        });
    }
    // Needs open_service and one pump before it, since the service lists no device url until then.
    // The callback lets create finish: the service handles the request while the client waits for
    // the answer.
    void connect() {
        client = std::make_unique<url_client>([this] { pump_commands(); });
        ASSERT_EQ(client->create(kUrl), PRP_ERROR_ENUM_NO_ERROR);
    }
    // Takes the client's mutex, which is not recursive, so it must not be called while a test
    // holds that lock to read the recorded times.
    size_t gaze_count() {
        std::lock_guard<std::mutex> lock(client->mutex);
        return client->gaze_times.size();
    }

    std::unique_ptr<kavri_sim::sim_tracker> sim;
    kavri_api_t* api = nullptr;
    void* storage = nullptr;
    platmod_t* module = nullptr;
    log_capture log;
    counting_allocator allocator;
    pris_t* service = nullptr;
    std::unique_ptr<url_client> client;
};

// The expected answer is worked out without the service: a separate module delivers the tracker's
// report, device_state turns it into a connect response, and its lists and serial number are
// compared with those the client got.
TEST_F(embedded_e2e, the_device_is_there_after_one_pump_and_connects_with_the_report_translated) {
    // The report a module gives for this tracker, from a module of its own.
    module_report report;
    {
        const platmod_create_params_t p = params();
        platmod_t* probe = nullptr;
        ASSERT_EQ(platmod_create(&probe, &p), PLATMOD_ERROR_NO_ERROR);
        const platmod_logging_t quiet = {[](platmod_log_level_t, const char*, void*) {}, nullptr, nullptr};
        ASSERT_EQ(platmod_start(probe, module_report::receive, &report, quiet), PLATMOD_ERROR_NO_ERROR);
        platmod_stop(probe);
        platmod_destroy(probe);
        ASSERT_EQ(report.calls, 1);
    }
    open_service();
    EXPECT_TRUE(device_urls(service).empty());
    pump_commands();
    EXPECT_EQ(device_urls(service), (std::vector<std::string>{kUrl}));
    connect();

    sif_ctx* context = sif_context_create(4, 0, 0, nullptr, 0);
    ASSERT_NE(context, nullptr);
    device_state_t state;
    ASSERT_TRUE(device_state_create(context, &state));
    const device_list_change_data_t change = {1, report.data};
    device_state_connect(&state, &change);
    prp_command_device_connect_response_t expected;
    std::memset(&expected, 0, sizeof expected);
    device_state_copy_state(&state, &expected);
    device_state_destroy(&state);
    sif_context_destroy(context);
    const prp_command_device_connect_response_t& got = client->connect_response;
    // The counts are compared first and a mismatch ends it there, so std::equal does not run past
    // the shorter list: counts 3 and 4 give false with no element read.
    auto same = [](const auto* a, int32_t na, const auto* b, int32_t nb) {
        return na == nb && std::equal(a, a + na, b);
    };
    EXPECT_TRUE(same(got.streams, got.stream_count, expected.streams, expected.stream_count));
    EXPECT_TRUE(same(got.commands, got.command_count, expected.commands, expected.command_count));
    EXPECT_TRUE(same(got.readable_properties, got.readable_property_count, expected.readable_properties,
                     expected.readable_property_count));
    EXPECT_TRUE(same(got.writable_properties, got.writable_property_count, expected.writable_properties,
                     expected.writable_property_count));
    EXPECT_TRUE(same(got.notifying_properties, got.notifying_property_count, expected.notifying_properties,
                     expected.notifying_property_count));
    EXPECT_STREQ(got.device_info.serial_number, expected.device_info.serial_number);
    // Two empty lists would compare equal above, so the answer must also hold at least one stream,
    // gaze among them.
    EXPECT_GT(got.stream_count, 0);
    EXPECT_NE(std::find(got.streams, got.streams + got.stream_count, PRP_STREAM_ENUM_GAZE_POINT),
              got.streams + got.stream_count);
}

TEST_F(embedded_e2e, gaze_presence_commands_and_the_clock) {
    open_service();
    pump_commands();
    connect();

    // Gaze: every row in order.
    ASSERT_EQ(prp_client_stream_start(client->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(step_until([&] { return gaze_count() >= 100; }));
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        // Strictly rising times rule out a repeated sample as well as a swapped pair; the loop
        // starts at 1 because each time is compared with the one before it.
        for (size_t i = 1; i < client->gaze_times.size(); ++i)
            ASSERT_LT(client->gaze_times[i - 1], client->gaze_times[i]) << i;
    }

    // User presence is property 11 here: its notifications start with a value.
    struct first_value {
        int calls = 0;
        prp_property_union_t value;
        static void receive(const prp_property_union_t* v, void* self) {
            auto* f = static_cast<first_value*>(self);
            ++f->calls;
            f->value = *v;
        }
    } presence;
    ASSERT_EQ(prp_client_property_notification_start(client->client, PRP_PROPERTY_ENUM_USER_PRESENCE,
                                                     first_value::receive, &presence),
              PRP_ERROR_ENUM_NO_ERROR);
    // No step runs between the start and this check, so the one call was made from inside
    // prp_client_property_notification_start.
    EXPECT_EQ(presence.calls, 1) << "the start's answer carries the first value";
    // The cast turns a negative value into a huge one, -1 into 4294967295, so one bound checks
    // both ends of the range 0 to 2.
    EXPECT_LE(uint32_t(presence.value.user_presence.value), 2u);

    // A calibration through the module: start, a point, compute and apply, stop.
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    prp_command_request_union_t point;
    std::memset(&point, 0, sizeof point);
    point.calibration_collect_data_2d.point = {0.5f, 0.5f};
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, &point, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, nullptr, nullptr,
                                 nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // The tracker's one custom command, id 0, answered with a blob.
    prp_command_request_union_t custom;
    std::memset(&custom, 0, sizeof custom);
    custom.custom.command_id = 0;
    const uint8_t bytes[3] = {1, 2, 3};
    // The request points at the local array rather than holding its bytes, so the array has to
    // outlive both commands below.
    custom.custom.data = {bytes, sizeof bytes};
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CUSTOM, &custom, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    custom.custom.command_id = 7;
    EXPECT_EQ(prp_client_command(client->client, PRP_COMMAND_ENUM_CUSTOM, &custom, nullptr, nullptr),
              PRP_ERROR_ENUM_NOT_SUPPORTED);
    // The clock exchange on its own channel: the tracker's time.
    prp_client_timesync_data_t clock;
    ASSERT_EQ(prp_client_timesync(client->client, &clock), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_GT(clock.device_time_us, 0);
    EXPECT_LE(clock.send_time_us, clock.receive_time_us);
    const size_t before = gaze_count();
    ASSERT_TRUE(step_until([&] { return gaze_count() >= before + 20; }));
}

// A full gaze ring on two streams is one drain of twice its samples: one
// processing step delivers all of them, and nothing is dropped on the way.
TEST_F(embedded_e2e, one_step_delivers_a_full_gaze_ring_on_two_streams) {
    sim->set_rate(kavri_sim::SIM_STREAM_GAZE, 0);  // the ring holds only what is queued here
    open_service();
    pump_commands();
    connect();
    ASSERT_EQ(prp_client_stream_start(client->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client->client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
    step();
    ASSERT_EQ(gaze_count(), 0u);

    // The test takes the ring as full at one entry fewer than its slots; each insert below must be
    // accepted with 1, the last included.
    constexpr int queued = PLATMOD_GAZE_RING_SLOTS - 1;
    for (int i = 1; i <= queued; ++i) {
        tracker_gaze_data_t sample;
        std::memset(&sample, 0, sizeof sample);
        // The times encode the position: sample 1 gets 1000, sample 2 gets 2000, so index i of the
        // client's list must hold (i + 1) * 1000.
        sample.timestamp = int64_t(i) * 1000;
        ASSERT_EQ(receive_gaze_data_tracker(module, &sample), 1);
    }
    step();
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        ASSERT_EQ(client->gaze_times.size(), size_t(queued));
        ASSERT_EQ(client->advanced_gaze_times.size(), size_t(queued));
        for (int i = 0; i < queued; ++i) {
            ASSERT_EQ(client->gaze_times[size_t(i)], int64_t(i + 1) * 1000) << i;
            ASSERT_EQ(client->advanced_gaze_times[size_t(i)], int64_t(i + 1) * 1000) << i;
        }
    }
    device_t* device = service->devices;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE) << "every message came back";
    uint64_t lost_streams[PRP_STREAMCOUNT] = {};
    uint64_t lost_compounds[PRP_COMPOUNDSTREAMCOUNT] = {};
    pris_embedded_take_lost_packages(service, lost_streams, lost_compounds);
    EXPECT_EQ(lost_streams[PRP_STREAM_ENUM_GAZE_POINT], 0u);
    EXPECT_EQ(lost_streams[PRP_STREAM_ENUM_ADVANCED_GAZE], 0u);
    EXPECT_FALSE(log.contains("Failed to allocate message from message pool")) << log.dump();
    EXPECT_FALSE(log.contains("Dropped subscription package")) << log.dump();
}

// Fifty reconnects of module and client, each restarting the stream, then the stream
// stopped: every one of the pool's messages is free again.
TEST_F(embedded_e2e, fifty_reconnects_leave_every_message_free) {
    open_service();
    pump_commands();
    connect();
    ASSERT_EQ(prp_client_stream_start(client->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    for (int round = 0; round < 50; ++round) {
        // The recorded times pile up across reconnects, so progress is measured against a count
        // taken at the start of the round. The wait also proves that the restart made by the round
        // before delivers.
        const size_t before = gaze_count();
        ASSERT_TRUE(step_until([&] { return gaze_count() > before; })) << "round " << round;
        // As the streaming client reconnects a legacy device: the module, then the client.
        ASSERT_EQ(platmod_reconnect(module), PLATMOD_ERROR_NO_ERROR) << round;
        ASSERT_EQ(prp_client_reconnect(client->client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR) << round;
        ASSERT_EQ(prp_client_stream_start(client->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR)
            << round;
    }
    // The loop checks a restart in the round after it, so the one made in round 49 is checked
    // here.
    const size_t before = gaze_count();
    ASSERT_TRUE(step_until([&] { return gaze_count() > before; }));
    ASSERT_EQ(prp_client_stream_stop(client->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    device_t* device = service->devices;
    ASSERT_NE(device, nullptr);
    // Packages may still be queued when the stop is answered, so both pumps run until the pool is
    // full again: step for the subscriptions, pump_commands for the commands.
    ASSERT_TRUE(step_until([&] {
        pump_commands();
        return message_pool_free_count(&device->pool) == MESSAGE_POOL_SIZE;
    })) << message_pool_free_count(&device->pool);
}

}  // namespace
}  // namespace pris_test
