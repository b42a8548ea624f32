// The pump's half of the embedded legacy path against a legacy module started on
// the simulated tracker: the wait sleeps on the tracker's wait objects and hands
// the tracker to a command of another thread, and processing runs the module.
// The device here has the module but no embedded service (and so no PRP
// client), which is all the wait and the module's processing need.
#include <condition_variable>

#include "kavri/bare_device.h"
#include "kavri_fixture.h"
#include "platmod/platmod_connected.h"

namespace kavri_core_test {
namespace {

class legacy_pump : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open());
        kavri_custom_log_t l = logs.custom();
        ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
        device = bare_device_create(api);
        ASSERT_NE(device, nullptr);
        device->module = module.module();
        // What the connection queued (its first presence record) goes first.
        ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
        ASSERT_FALSE(platmod_data_in_buffer(module.module()));
    }
    void TearDown() override {
        device->module = nullptr;  // the module's fixture owns it
        bare_device_destroy(device);
        EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR);
    }

    platmod_test::connected_module module;
    log_sink logs;
    kavri_api_t* api = nullptr;
    kavri_device_t* device = nullptr;
};

TEST_F(legacy_pump, a_command_of_another_thread_gets_the_tracker_from_the_wait) {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    tracker_error_t read = TRACKER_ERROR_INTERNAL;
    std::thread command([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return waiting; });
        }
        // Asks once the wait holds the tracker.
        EXPECT_TRUE(eventually([&] { return module.module()->tracker_held.load(); }));
        char name[TRACKER_NAME_SIZE];
        read = tracker_get_device_name(module.module()->tracker, &name);
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = true;
    }
    changed.notify_all();
    // A tracker command from another thread while the wait holds the tracker:
    // the wait gives it up, the command runs, and the wait ends once it is
    // through, long before its time-out. A wait that kept the tracker would hold
    // the command up for all of it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_callbacks(1, &device, 5'000'000, api), 0);
    command.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(read, TRACKER_ERROR_NO_ERROR);
    // Everything was given back: the tracker can be taken again at once.
    platmod_transports_t transports;
    ASSERT_EQ(platmod_get_wait_objects(module.module(), &transports), 0);
    EXPECT_TRUE(transports.acquired);
    platmod_release_wait_objects(module.module());
}

TEST_F(legacy_pump, buffered_records_end_the_wait_at_once) {
    platmod_test::recorder<platmod_stream_gaze_point_t> gaze;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module.module(), 0, platmod_test::recorder<platmod_stream_gaze_point_t>::receive,
                                                  &gaze),
              PLATMOD_ERROR_NO_ERROR);
    // Rows are read into the rings by whoever holds the tracker: a command here.
    ASSERT_TRUE(eventually([&] {
        char name[TRACKER_NAME_SIZE];
        tracker_get_device_name(module.module()->tracker, &name);
        return platmod_data_in_buffer(module.module());
    }));
    // No rows come any more, and the signals earlier commands left raised are
    // lowered: a wait that went past its first test would sleep its 100 ms out.
    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module.module(), 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(platmod_data_in_buffer(module.module()));
    platmod_transports_t transports;
    ASSERT_EQ(platmod_get_wait_objects(module.module(), &transports), 0);
    for (transport_wait_object_t* signal : {transports.data_dispatched, transports.command_finished}) {
        int index = -1;
        transport_wait(&signal, 1, 0, &index);
    }
    platmod_release_wait_objects(module.module());

    EXPECT_EQ(kavri_wait_for_callbacks(1, &device), KAVRI_ERROR_NO_ERROR);
    // Processing empties the rings; clearing drops what came since.
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_FALSE(platmod_data_in_buffer(module.module()));
    EXPECT_FALSE(is_callback_in_progress(api));
    EXPECT_EQ(kavri_wait_for_callbacks(1, &device), KAVRI_ERROR_TIMED_OUT);
}

// Clearing reads what has arrived and drops it with every ring.
TEST_F(legacy_pump, clearing_drops_what_the_tracker_sent) {
    platmod_test::recorder<platmod_stream_gaze_point_t> gaze;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module.module(), 0, platmod_test::recorder<platmod_stream_gaze_point_t>::receive,
                                                  &gaze),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(eventually([&] {
        char name[TRACKER_NAME_SIZE];
        tracker_get_device_name(module.module()->tracker, &name);
        return platmod_data_in_buffer(module.module());
    }));
    ASSERT_EQ(kavri_device_clear_callback_buffers(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(gaze.size(), 0u);
}

TEST_F(legacy_pump, a_wait_with_rows_flowing_wakes_for_them) {
    platmod_test::recorder<platmod_stream_gaze_point_t> gaze;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module.module(), 0, platmod_test::recorder<platmod_stream_gaze_point_t>::receive,
                                                  &gaze),
              PLATMOD_ERROR_NO_ERROR);
    // The pump loop as a caller runs it: every wait ends for the rows, and the
    // processing steps deliver them.
    ASSERT_TRUE(eventually([&] {
        const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
        EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT);
        EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
        return gaze.size() >= 10;
    }));
}

// A pump thread as a caller runs it, beside threads that subscribe the module's
// gaze and run tracker commands: every command gets the tracker in time.
TEST_F(legacy_pump, pump_beside_commands_and_subscriptions) {
    std::atomic<bool> running{true};
    std::atomic<int> rounds{0};
    platmod_test::recorder<platmod_stream_gaze_point_t> gaze;
    std::thread pump([&] {
        while (running.load()) {
            const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
            EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT) << waited;
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
            rounds.fetch_add(1);
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < 30; ++i) {
            char name[TRACKER_NAME_SIZE];
            EXPECT_EQ(tracker_get_device_name(module.module()->tracker, &name), TRACKER_ERROR_NO_ERROR);
        }
    });
    std::thread subscriptions([&] {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(platmod_stream_gaze_point_subscribe(module.module(), 0,
                                                          platmod_test::recorder<platmod_stream_gaze_point_t>::receive,
                                                          &gaze),
                      PLATMOD_ERROR_NO_ERROR);
            const size_t seen = gaze.size();
            eventually([&] { return gaze.size() > seen; }, 1000ms);
            EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(module.module(), 0), PLATMOD_ERROR_NO_ERROR);
        }
    });
    commands.join();
    subscriptions.join();
    running.store(false);
    pump.join();
    EXPECT_GT(gaze.size(), 0u);
    EXPECT_GT(rounds.load(), 0);
}

TEST_F(legacy_pump, a_lost_tracker_fails_processing) {
    module.sim().refuse_for(2000);
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    EXPECT_GE(logs.errors("internal_device", "DEVICE_ERROR_CONNECTION_FAILED"), 1u);
}

}  // namespace
}  // namespace kavri_core_test
