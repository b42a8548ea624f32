// Gaze end to end: rows of the simulated tracker through the receivers and
// the processing step, with presence and sync-port events derived from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platmod_connected.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_tracker;

TEST(Gaze, At1200HzForTwoSecondsEverySampleArrivesOnceAndInOrder) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    connected_module t(options);
    ASSERT_TRUE(t.open());
    recorder<platmod_stream_advanced_gaze_t> gaze;
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(t.module(), 0, recorder<platmod_stream_advanced_gaze_t>::receive,
                                                     &gaze),
              0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(platmod_process(t.module(), 0), PLATMOD_ERROR_NO_ERROR);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // No more rows; a command's answer then comes after the last one, which
    // the command's wait hands to the receivers.
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 0);
    char name[TRACKER_NAME_SIZE];
    ASSERT_EQ(tracker_get_device_name(t.module()->tracker, &name), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_process(t.module(), 0), PLATMOD_ERROR_NO_ERROR);
    const uint64_t sent = t.sim().rows_sent(kavri_sim::SIM_STREAM_GAZE);
    const auto records = gaze.copy();
    ASSERT_GT(sent, 2000u);
    ASSERT_EQ(records.size(), sent);
    for (size_t i = 1; i < records.size(); ++i) ASSERT_LT(records[i - 1].timestamp_us, records[i].timestamp_us) << i;
    EXPECT_EQ(records[0].left.gaze_origin_validity, 1);
}

TEST(Gaze, PresenceDerivedFromScriptedValidity) {
    kavri_sim::sim_options options;
    options.generation = "QG3";
    connected_module t(options);
    t.sim().set_stream_types({1280});
    // 100 rows with both eyes, 100 without, then both again.
    std::vector<std::pair<uint32_t, uint32_t>> script(300, {0, 0});
    std::fill(script.begin() + 100, script.begin() + 200, std::pair<uint32_t, uint32_t>{4, 2});
    t.sim().set_gaze_validity(script);
    ASSERT_TRUE(t.open());
    EXPECT_EQ(t.module()->presence_source.load(), PLATMOD_SOURCE_GAZE);
    ASSERT_EQ(platmod_process(t.module(), 0), 0);  // the connection's own unknown record goes
    recorder<platmod_stream_user_presence_t> presence;
    recorder<platmod_stream_advanced_gaze_t> gaze;
    ASSERT_EQ(platmod_stream_user_presence_subscribe(t.module(), 0,
                                                     recorder<platmod_stream_user_presence_t>::receive, &presence),
              0);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(t.module(), 0, recorder<platmod_stream_advanced_gaze_t>::receive,
                                                     &gaze),
              0);
    EXPECT_EQ(t.sim().requests(1220).size(), 1u);
    ASSERT_TRUE(t.process_until([&] { return presence.size() >= 5; }, 6000));
    const auto got = presence.copy();
    const auto rows = gaze.copy();
    ASSERT_GE(rows.size(), 200u);
    const int32_t statuses[] = {0, 0, 2, 1, 2};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].status, statuses[i]) << i;
    // After 25 skipped rows too little history: unknown at an empty slot.
    EXPECT_EQ(got[1].timestamp_us, 0);
    // Present once 300 ms lie behind a sample, the first row the boundary.
    EXPECT_EQ(got[2].timestamp_us, rows[0].timestamp_us);
    // Away and back each at a row boundary inside the scripted stretch.
    EXPECT_GT(got[3].timestamp_us, rows[60].timestamp_us);
    EXPECT_LT(got[3].timestamp_us, rows[200].timestamp_us);
    EXPECT_GT(got[4].timestamp_us, rows[150].timestamp_us);
    EXPECT_EQ(presence.size(), 5u);
}

TEST(Gaze, APortFromGazeRowsGivesOneEventPerChange) {
    kavri_sim::sim_options options;
    options.serial_number = "QRM05-000001";
    connected_module t(options);
    t.sim().set_stream_types({1280});
    ASSERT_TRUE(t.open());
    EXPECT_EQ(t.module()->port_source.load(), PLATMOD_SOURCE_GAZE);
    // The legacy-only port subscription's slot, as its subscribe leaves it.
    t.fixture().set_slot(SLOT_SYNCPORT, +[](uint32_t, int64_t, int64_t, void*) {}, nullptr);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(t.module(), 0, +[](const platmod_stream_advanced_gaze_t*, void*) {},
                                                     nullptr),
              0);
    // The rows' port value flips every 500 ms; read without draining.
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] {
            tracker_process_data(t.module()->tracker);
            platmod_lock lock(t.module()->data_lock);
            return t.module()->gaze.count() >= 150;
        },
        5000));
    platmod_lock lock(t.module()->data_lock);
    const auto& gaze = t.module()->gaze;
    std::vector<std::pair<int64_t, uint32_t>> changes;
    for (int32_t i = gaze.read; i != gaze.write; i = gaze.next(i)) {
        const tracker_gaze_data_t& s = gaze.slots[i];
        if (s.syncport_present && (changes.empty() || changes.back().second != s.syncport_value))
            changes.push_back({s.timestamp, s.syncport_value});
    }
    std::vector<std::pair<int64_t, uint32_t>> events;
    for (int32_t i = t.module()->syncport.read; i != t.module()->syncport.write; i = t.module()->syncport.next(i))
        events.push_back({t.module()->syncport.slots[i].timestamp, t.module()->syncport.slots[i].value});
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(events, changes);
}

TEST(Gaze, DestroyStopsAStartedModuleFirst) {
    connected_module t;
    ASSERT_TRUE(t.open());
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0, +[](const platmod_stream_gaze_point_t*, void*) {},
                                                  nullptr),
              0);
    EXPECT_EQ(t.sim().open_command_connections(), 1);
    ASSERT_EQ(platmod_destroy(t.module()), PLATMOD_ERROR_NO_ERROR);
    t.fixture().forget();
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
}

}  // namespace
}  // namespace platmod_test
