// The clock exchange against the simulated tracker, over UDP and over the local
// socket: the 18-byte packets, the tracker time, retries with one sequence number,
// refused replies, stale replies, and a drifting device clock.
#include <atomic>
#include <chrono>
#include <thread>

#include "tracker/tracker_commands.h"
#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using clock_type = std::chrono::steady_clock;
using ktp_test::hex;

bool local(const std::string& url) { return url.rfind("kavri-ktp://", 0) == 0; }

class Timesync : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(t.open()); }
    // Clock connections the sim has seen (the local socket only; UDP has none).
    size_t clock_connections() {
        size_t n = 0;
        for (const auto& c : t.sim().connections()) n += c.mode == 3;
        return n;
    }
    connected_tracker t{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Timesync, ::testing::ValuesIn(kUrls), transport_name);

// Kind 1, then the sequence number, in host byte order; the rest zero.
Bytes request(uint32_t sequence) {
    Bytes b = hex("01000000 00000000 00000000 00000000 0000");
    std::memcpy(b.data() + 4, &sequence, 4);
    return b;
}

TEST_P(Timesync, TheFirstExchangeOpensTheConnectionAndReadsTheTrackerClock) {
    t.sim().clock().set_fixed_time(10, 500);
    tracker_timesync_t sample{};
    const int64_t before = sif_get_timestamp_us(t.tracker()->sif);
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.tracker_time, 10000500);
    EXPECT_LE(before, sample.request_time);
    EXPECT_LE(sample.request_time, sample.response_time);
    EXPECT_EQ(t.sim().clock().requests(), std::vector<Bytes>{request(1)});

    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.sim().clock().requests().back(), request(2));
    if (local(GetParam())) {
        // One connection for both, opened with the clock mode byte.
        EXPECT_EQ(clock_connections(), 1u);
        for (const auto& c : t.sim().connections()) {
            if (c.mode == 3) {
                EXPECT_EQ(c.hello, Bytes{0x03});
            }
        }
    }
    // The command connection carried nothing of it.
    EXPECT_EQ(t.sim().requests().size(), 1u);
}

TEST_P(Timesync, TheLargestSecondsDoNotWrap) {
    t.sim().clock().set_fixed_time(0xFFFFFFFFu, 999999);
    tracker_timesync_t sample{};
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.tracker_time, 4294967295999999LL);
}

TEST_P(Timesync, LostRepliesAreAskedForThreeTimesWithOneSequenceNumber) {
    t.sim().clock().drop_replies(3);
    tracker_timesync_t sample{};
    const auto start = clock_type::now();
    EXPECT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_CONNECTION_FAILED);
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2950));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    EXPECT_EQ(t.sim().clock().requests(), std::vector<Bytes>(3, request(1)));

    // The next exchange starts on a fresh connection.
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.sim().clock().requests().back(), request(2));
    if (local(GetParam())) {
        EXPECT_EQ(clock_connections(), 2u);
    }
}

TEST_P(Timesync, AReplyToTheSecondSendStillCounts) {
    t.sim().clock().drop_replies(1);
    tracker_timesync_t sample{};
    const int64_t before = sif_get_timestamp_us(t.tracker()->sif);
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    // The request time is that of the first send, a second before the reply.
    EXPECT_LT(sample.request_time - before, 100000);
    EXPECT_GE(sample.response_time - sample.request_time, 950000);
    EXPECT_EQ(t.sim().clock().requests(), std::vector<Bytes>(2, request(1)));
}

TEST_P(Timesync, RefusedRepliesFailTheExchangeAndCloseTheConnection) {
    const struct {
        const char* name;
        std::function<void(kavri_sim::sim_clock_faults&)> fault;
    } cases[] = {
        {"wrong sequence", [](kavri_sim::sim_clock_faults& f) { f.set_sequence_offset(1); }},
        {"version kind", [](kavri_sim::sim_clock_faults& f) { f.set_reply_kind(2); }},
        {"unknown kind", [](kavri_sim::sim_clock_faults& f) { f.set_reply_kind(3); }},
        {"20 bytes", [](kavri_sim::sim_clock_faults& f) { f.set_extra_bytes(2); }},
    };
    tracker_timesync_t sample{};
    size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
        ++opened;
        c.fault(t.sim().clock());
        const tracker_timesync_t kept = sample;
        EXPECT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_OPERATION_FAILED);
        EXPECT_EQ(sample.tracker_time, kept.tracker_time);
        EXPECT_EQ(sample.response_time, kept.response_time);
        EXPECT_EQ(t.tracker()->timesync_client, nullptr);
        t.sim().clock().clear();
        if (local(GetParam())) {
            EXPECT_TRUE(sim_tracker::wait_until([&] { return clock_connections() == opened; }, 2000));
        }
    }
}

TEST_P(Timesync, AStaleReplyWaitingInTheSocketIsDroppedFirst) {
    tracker_timesync_t sample{};
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    // A late duplicate of the first reply arrives between exchanges.
    Bytes stale = request(1);
    const uint32_t seconds = 77;
    std::memcpy(stale.data() + 8, &seconds, 4);
    t.sim().send_clock_raw(stale);
    // It waits in the tracker's socket before the next exchange begins.
    transport_wait_object_t* clock[] = {transport_client_get_wait_object(t.tracker()->timesync_client)};
    ASSERT_EQ(transport_wait(clock, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    t.sim().clock().set_fixed_time(5, 0);
    ASSERT_EQ(tracker_timesync(t.tracker(), &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.tracker_time, 5000000);
}

TEST_P(Timesync, RefusesMissingArguments) {
    tracker_timesync_t sample{};
    EXPECT_EQ(tracker_timesync(t.tracker(), nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_timesync(nullptr, &sample), TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(t.sim().clock().requests().empty());
}

// With a device clock ahead by a known offset and running fast, every tracker
// time lies between the device times at the sample's request and response.
TEST_P(Timesync, TrackerTimesFollowADriftingClockWithinTheRoundTrip) {
    t.close();
    kavri_sim::sim_options options;
    options.clock_offset_us = 5000000000LL;
    options.clock_drift_ppm = 20000.0;
    connected_tracker d(GetParam(), options);
    ASSERT_TRUE(d.open());
    std::vector<tracker_timesync_t> samples;
    for (int i = 0; i < 10; ++i) {
        tracker_timesync_t s{};
        ASSERT_EQ(tracker_timesync(d.tracker(), &s), TRACKER_ERROR_NO_ERROR);
        samples.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // spreads the series, orders nothing
    }
    for (const tracker_timesync_t& s : samples) {
        EXPECT_GE(s.tracker_time, d.sim().device_time_at_us(s.request_time) - 1);
        EXPECT_LE(s.tracker_time, d.sim().device_time_at_us(s.response_time) + 1);
        EXPECT_GT(s.tracker_time - s.response_time, 4999000000LL);
    }
    // The drift shows across the series: 2% of the elapsed time, give or take
    // the two round trips.
    const tracker_timesync_t& a = samples.front();
    const tracker_timesync_t& b = samples.back();
    const double host = (b.request_time + b.response_time - a.request_time - a.response_time) / 2.0;
    const double slack = double(a.response_time - a.request_time + b.response_time - b.request_time);
    EXPECT_NEAR(double(b.tracker_time - a.tracker_time), host * 1.02, slack + 2);
}

// The exchange takes neither the lock nor the command connection.
TEST_P(Timesync, RunsBesideCommandsOnAnotherThread) {
    std::atomic<int> failures{0};
    std::thread commands([&] {
        for (int i = 0; i < 20; ++i) {
            char name[TRACKER_NAME_SIZE];
            if (tracker_get_device_name(t.tracker(), &name) != TRACKER_ERROR_NO_ERROR) ++failures;
        }
    });
    for (int i = 0; i < 20; ++i) {
        tracker_timesync_t s{};
        if (tracker_timesync(t.tracker(), &s) != TRACKER_ERROR_NO_ERROR) ++failures;
    }
    commands.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(t.sim().clock().requests().size(), 20u);
}

}  // namespace
}  // namespace tracker_test
