// Several command threads and one data thread sharing a tracker while rows keep
// arriving; the hand-over through the tracker's three signals.
#include <atomic>
#include <chrono>
#include <set>

#include "tracker/tracker_commands.h"
#include "tracker_data_thread.h"
#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using clock_type = std::chrono::steady_clock;

class Threads : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(t.open()); }
    connected_tracker t{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Threads, ::testing::ValuesIn(kUrls), transport_name);

TEST_P(Threads, EveryCommandGetsItsOwnResponseWhileRowsArrive) {
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 600);
    ASSERT_EQ(tracker_gaze_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    t.sim().set_delay(1420, 2);  // replies overlap other threads' requests
    data_thread pump(t.tracker());

    constexpr int kThreads = 4, kRounds = 30;
    std::atomic<int> wrong{0};
    std::vector<std::thread> commands;
    for (int i = 0; i < kThreads; ++i) {
        commands.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                if ((i + round) % 2 == 0) {
                    char name[TRACKER_NAME_SIZE];
                    if (tracker_get_device_name(t.tracker(), &name) != TRACKER_ERROR_NO_ERROR ||
                        std::strcmp(name, "Simulated tracker") != 0)
                        ++wrong;
                } else {
                    tracker_device_info_t info;
                    if (tracker_get_device_info(t.tracker(), &info) != TRACKER_ERROR_NO_ERROR ||
                        std::strcmp(info.serial_number, "KS1-SIM-000001") != 0)
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& c : commands) c.join();
    const size_t rows_seen = t.records().count(t.records().gaze);
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.records().count(t.records().gaze) > rows_seen; }, 3000));
    pump.stop();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pump.failures(), 0);
    EXPECT_GT(rows_seen, 0u);
    // One request per command, each with its own id.
    const auto requests = t.sim().requests();
    std::set<uint32_t> ids;
    for (const auto& r : requests) ids.insert(r.transaction_id);
    EXPECT_EQ(requests.size(), size_t(2 + kThreads * kRounds));
    EXPECT_EQ(ids.size(), requests.size());
}

TEST_P(Threads, ASilentOpcodeTimesOutWhileOtherCommandsWaitAndRowsFlow) {
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 300);
    ASSERT_EQ(tracker_gaze_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    t.sim().set_silent(1700);
    data_thread pump(t.tracker());
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.records().count(t.records().gaze) > 10; }, 3000));

    tracker_error_t silent = TRACKER_ERROR_NO_ERROR;
    clock_type::duration silent_took{};
    std::thread waiting([&] {
        const auto start = clock_type::now();
        char name[TRACKER_NAME_SIZE];
        silent = tracker_get_device_name(t.tracker(), &name);
        silent_took = clock_type::now() - start;
    });
    ASSERT_TRUE(sim_tracker::wait_until([&] { return !t.sim().requests(1700).empty(); }, 2000));
    const size_t rows_then = t.records().count(t.records().gaze);
    // Queued behind the silent one, this command still runs once it has timed out.
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(t.tracker(), &info), TRACKER_ERROR_NO_ERROR);
    waiting.join();
    EXPECT_EQ(silent, TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_GE(silent_took, std::chrono::milliseconds(2990));
    EXPECT_LT(silent_took, std::chrono::milliseconds(6000));
    EXPECT_GT(t.records().count(t.records().gaze), rows_then + 300);
    pump.stop();
    EXPECT_EQ(pump.failures(), 0);
}

TEST_P(Threads, ACommandWakesTheDataThreadThatHoldsTheTracker) {
    std::atomic<bool> holding{false};
    std::atomic<int> woken_by{-1};
    std::thread holder([&] {
        tracker_transports_t w;
        ASSERT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_NO_ERROR);
        ASSERT_TRUE(w.acquired);
        // A second acquire before the release is refused.
        tracker_transports_t again;
        EXPECT_EQ(tracker_acquire_transports(t.tracker(), &again), TRACKER_ERROR_OPERATION_FAILED);
        holding = true;
        transport_wait_object_t* objects[] = {w.command_connection, w.command_wants_tracker};
        int index = -1;
        EXPECT_EQ(transport_wait(objects, 2, 10000000, &index), TRANSPORT_ERROR_NO_ERROR);
        woken_by = index;
        tracker_release_transports(t.tracker());
    });
    ASSERT_TRUE(sim_tracker::wait_until([&] { return holding.load(); }, 2000));
    const auto start = clock_type::now();
    char name[TRACKER_NAME_SIZE];
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    holder.join();
    EXPECT_EQ(woken_by.load(), 1);
}

TEST_P(Threads, WhileACommandHoldsTheTrackerTheDataThreadWaitsForRowsAndTheEnd) {
    t.sim().set_delay(1700, 500);
    t.sim().start_stream(kavri_sim::SIM_STREAM_GAZE);
    std::thread command([&] {
        char name[TRACKER_NAME_SIZE];
        EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    });
    ASSERT_TRUE(sim_tracker::wait_until([&] { return !t.sim().requests(1700).empty(); }, 2000));
    tracker_transports_t w;
    ASSERT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(w.acquired);
    EXPECT_NE(w.command_connection, nullptr);
    transport_wait_object_t* objects[] = {w.data_dispatched, w.command_finished};
    int index = -1;
    // Rows reach the callbacks on the command's thread: the data signal says so.
    ASSERT_EQ(transport_wait(objects, 2, 2000000, &index), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(index, 0);
    command.join();
    // The end of the command is signalled too, and the tracker is free again.
    transport_wait_object_t* finished[] = {w.command_finished};
    EXPECT_EQ(transport_wait(finished, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(w.acquired);
    // tracker_process_data never waits behind a holder of the tracker.
    std::thread other([&] { EXPECT_EQ(tracker_process_data(t.tracker()), TRACKER_ERROR_NO_ERROR); });
    other.join();
    EXPECT_EQ(tracker_release_transports(t.tracker()), TRACKER_ERROR_NO_ERROR);
}

// A command that takes 3 s while rows flow: its own wait delivers the rows as
// they come, long before it ends, and wakes the data thread, which waits for the
// tracker meanwhile, at most once per chunk of them.
TEST_P(Threads, RowsReachTheirCallbackWhileACommandWaitsThreeSeconds) {
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 200);
    t.sim().set_gaze_columns({1, 7});
    ASSERT_EQ(tracker_gaze_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    data_thread pump(t.tracker());
    t.sim().set_delay(1030, 3000);
    recorder& r = t.records();
    std::atomic<bool> done{false};
    std::thread command([&] {
        EXPECT_EQ(tracker_calibration_add_point(t.tracker(), 0.5f, 0.5f), TRACKER_ERROR_NO_ERROR);
        done = true;
    });
    ASSERT_TRUE(sim_tracker::wait_until([&] { return !t.sim().requests(1030).empty(); }, 2000));
    const size_t rows = r.count(r.gaze);
    const int wakes = pump.free_waits();
    const uint64_t sent = t.sim().rows_sent(kavri_sim::SIM_STREAM_GAZE);
    // A second's rows later, the command is still waiting and most of them are in.
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] { return t.sim().rows_sent(kavri_sim::SIM_STREAM_GAZE) >= sent + 200; }, 5000));
    const size_t delivered = r.count(r.gaze) - rows;
    const int woken = pump.free_waits() - wakes;
    EXPECT_FALSE(done.load());
    EXPECT_GE(delivered, 100u);
    EXPECT_GT(woken, 0);
    EXPECT_LE(woken, int(delivered) + 12);  // and the slices that ran out
    command.join();
    EXPECT_EQ(pump.failures(), 0);
}

TEST_P(Threads, DestroyWhileADataThreadWaitsWithTheTracker) {
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        tracker_transports_t w;
        ASSERT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_NO_ERROR);
        holding = true;
        transport_wait_object_t* objects[] = {w.command_connection, w.command_wants_tracker};
        transport_wait(objects, 2, 10000000, nullptr);
        tracker_release_transports(t.tracker());
    });
    ASSERT_TRUE(sim_tracker::wait_until([&] { return holding.load(); }, 2000));
    const auto start = clock_type::now();
    // Destroy raises command_wants_tracker before it locks; the holder lets go.
    tracker_t* tracker = t.tracker();
    std::thread destroyer([&] { EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR); });
    holder.join();
    destroyer.join();
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    t.forget();
}

// No rows flow and the data thread waits 10 s at a time: commands sent at once
// from three threads must not queue behind its waits.
TEST_P(Threads, CommandsFromSeveralThreadsDoNotWaitForTheDataThreadsLongWait) {
    constexpr uint64_t kDataWaitUs = 10000000;
    t.sim().set_delay(1700, 20);
    data_thread pump(t.tracker(), kDataWaitUs);
    ASSERT_TRUE(sim_tracker::wait_until([&] { return pump.holding_waits() > 0; }, 2000));
    const auto start = clock_type::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> commands;
    for (int i = 0; i < 3; ++i) {
        commands.emplace_back([&] {
            char name[TRACKER_NAME_SIZE];
            for (int round = 0; round < 3; ++round)
                if (tracker_get_device_name(t.tracker(), &name) != TRACKER_ERROR_NO_ERROR) ++failed;
        });
    }
    for (std::thread& c : commands) c.join();
    const auto took = clock_type::now() - start;
    EXPECT_EQ(failed.load(), 0);
    // Before the data thread's first wait could have expired on its own.
    EXPECT_LT(took, std::chrono::microseconds(kDataWaitUs));
    EXPECT_EQ(t.sim().requests(1700).size(), 9u);
    // The data thread gets the tracker back once no command waits.
    EXPECT_TRUE(sim_tracker::wait_until([&] { return pump.holding(); }, 2000));
    EXPECT_EQ(pump.failures(), 0);
    // Stopped as its owner would: destroy wakes it from its long wait.
    tracker_destroy(t.tracker());
    pump.stop();
    t.forget();
}

// The owner of a data thread in the real loop stops it as documented: destroy,
// then join. The loop ends on the refused acquire, long before its 10 s wait.
TEST_P(Threads, DestroyEndsADataThreadThatHoldsTheTrackerInItsLoop) {
    data_thread pump(t.tracker(), 10000000, true);
    ASSERT_TRUE(sim_tracker::wait_until([&] { return pump.holding_waits() > 0; }, 2000));
    const auto start = clock_type::now();
    EXPECT_EQ(tracker_destroy(t.tracker()), TRACKER_ERROR_NO_ERROR);
    pump.join();
    t.forget();
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(pump.ended());
    EXPECT_EQ(pump.last_failure(), TRACKER_ERROR_CONNECTION_FAILED);
}

TEST_P(Threads, DestroyWakesADataThreadWaitingForTheTrackerToBeFree) {
    // Held as a command would hold it, so that the data thread waits on
    // data_dispatched and command_finished.
    tracker_t* tracker = t.tracker();
    ASSERT_EQ(sif_mutex_lock(tracker->mutex), 0);
    data_thread pump(tracker, 10000000, true);
    ASSERT_TRUE(sim_tracker::wait_until([&] { return pump.free_waits() > 0; }, 2000));
    const auto start = clock_type::now();
    std::thread destroyer([&] { EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR); });
    EXPECT_TRUE(sim_tracker::wait_until([&] { return pump.ended(); }, 5000));
    pump.join();
    sif_mutex_unlock(tracker->mutex);
    destroyer.join();
    t.forget();
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(pump.last_failure(), TRACKER_ERROR_CONNECTION_FAILED);
}

// Clock exchanges on one thread, reconnects (as a failing command's owner
// would start them) on another: each exchange sees a whole connection.
TEST_P(Threads, ClockExchangesRacingReconnects) {
    std::atomic<bool> done{false};
    std::atomic<int> exchanged{0};
    std::thread clock([&] {
        while (!done) {
            tracker_timesync_t sample;
            const tracker_error_t e = tracker_timesync(t.tracker(), &sample);
            if (e == TRACKER_ERROR_NO_ERROR) {
                ++exchanged;
                EXPECT_LE(sample.request_time, sample.response_time);
            }
        }
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(sim_tracker::wait_until([&] { return exchanged.load() > 0; }, 5000));
    done = true;
    clock.join();
    tracker_timesync_t sample;
    EXPECT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace tracker_test
