// The stream pump and the clock model end to end against a fake runtime: errors
// of the delivery step, clock exchanges that get no answer, callbacks that make
// blocking requests while the pump stops, and the system time stamps of gaze.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "research/time_synchronization_data.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

using StreamPump = streams_layer;

// Collects the error reports of one tracker. Reports may arrive on another thread while the test
// polls count(), so the vector is touched only under the mutex.
struct stream_errors {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;  // source, message
    static void receive(KavriResearchStreamErrorReport* report, void* user_data) {
        auto* self = static_cast<stream_errors*>(user_data);
        std::lock_guard<std::mutex> hold(self->mutex);
        // The message is copied into a string, so an entry does not depend on the report after the
        // callback has returned.
        self->seen.emplace_back(report->source, report->message);
    }
    // Counts reports from the stream pump whose text contains the message. Reports from other
    // sources are left out, so an expected count of one concerns the pump alone.
    size_t count(const std::string& message) {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const auto& e : seen)
            if (e.first == STREAM_ERROR_SOURCE_STREAM_PUMP && e.second.find(message) != std::string::npos) ++n;
        return n;
    }
};

// Does nothing and succeeds, so the status that eyetracker_call returns for it comes from the call
// itself: its connection check, or its refusal inside a callback.
int noop_request(KavriRynEyeTracker*, kavri_device_t**, void*) { return 0; }

TEST_F(StreamPump, ALostConnectionIsReportedOnceAndLeavesTheTrackerFailed) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    fake& r = *runtimes.back();
    stream_errors errors;
    ASSERT_EQ(add_stream_error_callback(t, stream_errors::receive, &errors), 0);
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    int64_t time = 1'000'000;
    ASSERT_TRUE(flows_to(r, c.calls, time));

    // Samples were flowing until here, so the failure that follows is a lost connection and not a
    // pump that never started.
    r.stop();
    ASSERT_TRUE(logs.wait_for("Error in stream pump for eye tracker kavri-prp://one (KS-1) Error: "
                              "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED Message: Stream pump failed to process callbacks."));
    ASSERT_TRUE(eventually([&] { return eyetracker_get_status(t) == KAVRI_RYN_STATUS_VL_CONNECTION_FAILED; }));
    // The connection check takes the device down, and with it the pump.
    ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0; }));
    ASSERT_EQ(eyetracker_call(t, noop_request, nullptr, 1), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    // Counted after the pump has ended, when no further round of it can add a line. A pump that
    // logged on each failed round would show more than one.
    EXPECT_EQ(logs.count("Error in stream pump"), 1u);
    ASSERT_TRUE(eventually([&] { return errors.count("Stream pump failed to process callbacks.") == 1; }));
    EXPECT_EQ(errors.count("Stream pump failed to process callbacks."), 1u);
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
}

TEST_F(StreamPump, WithoutClockAnswersTheFailureIsReportedAndDataFlows) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    fake& r = *runtimes.back();
    fake::rule_t silent;
    silent.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    // The runtime takes the timestamp request and never answers. The rule has to be in place
    // before the subscription, which starts the pump and its clock exchanges.
    silent.silent = true;
    r.add_rule(silent);
    stream_errors errors;
    ASSERT_EQ(add_stream_error_callback(t, stream_errors::receive, &errors), 0);
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return errors.count("Failed to initialize time synchronization!") == 1; }));
    EXPECT_EQ(logs.count("Failed to initialize time synchronization for eye tracker kavri-prp://one (KS-1)"), 1u);
    int64_t time = 1'000'000;
    // The missing clock model must not hold back the samples, so gaze has to flow after the
    // failure was reported.
    ASSERT_TRUE(flows_to(r, c.calls, time));
    // Without a model the streaming client's own stamp is passed on.
    const KavriRynGazeData last = c.records().back();
    EXPECT_NE(last.system_time_stamp, 0);
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
}

// A gaze callback that makes a blocking request of its own tracker for every sample.
struct blocking_callback {
    KavriRynEyeTracker* tracker;
    std::atomic<int> calls{0};
    std::atomic<int> refused{0};
    static void receive(KavriRynGazeData*, void* user_data) {
        auto* self = static_cast<blocking_callback*>(user_data);
        // The request comes from inside a callback of the same tracker. While the pump is being
        // stopped it is answered with CALLBACK_IN_PROGRESS; waiting there would leave the stop and
        // the callback waiting for each other.
        const int status = eyetracker_call(self->tracker, noop_request, nullptr, 1);
        if (status == KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS) self->refused.fetch_add(1);
        // Counted after the request has returned, so a rising count shows that the requests come
        // back and not merely that samples arrive.
        self->calls.fetch_add(1);
    }
};

// Keeps gaze packages flowing from a thread of its own.
class feeder {
public:
    // The thread starts in the initializer list and reads stop_ at once. stop_ is declared before
    // thread_ and so is initialized first; the two members must keep that order.
    explicit feeder(fake& r) : thread_([this, &r] {
        int64_t time = 50'000'000;
        while (!stop_.load()) {
            r.push(gaze_package(time += 1000));
            std::this_thread::sleep_for(std::chrono::microseconds(800));
        }
    }) {}
    // Joining here means that the runtime reference is not used once the feeder is gone. In the
    // test the feeder is declared after the callback's data and is therefore destroyed before it.
    ~feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(StreamPump, ABlockingRequestFromACallbackNeverDeadlocksTheStop) {
    enum { last_subscription_goes, connection_drops, another_stream_subscribed };
    for (int step : {last_subscription_goes, connection_drops, another_stream_subscribed}) {
        SCOPED_TRACE(step);
        // Each step gets its own address and serial number (block0, block1, block2), so the state
        // one step leaves behind cannot decide the next.
        const std::string name = "block" + std::to_string(step);
        KavriRynEyeTracker* t = connected(name, "KS-" + name);
        fake& r = *runtimes.back();
        blocking_callback b{t};
        ASSERT_EQ(gaze_data_stream_subscribe(t, blocking_callback::receive, &b, nullptr, nullptr), 0);
        feeder feed(r);
        // Waits until several samples went through, so that the stop meets a callback that is
        // already making requests.
        ASSERT_TRUE(eventually([&] { return b.calls.load() > 5; }));
        if (step == last_subscription_goes) {
            ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(blocking_callback::receive)), 0);
            // A deadlock would show as this wait running out, since the pump would never reach its
            // end.
            ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0; }, 10000ms));
        } else if (step == connection_drops) {
            r.drop_connections();
            // Timing decides which comes first: the pump has stopped, or a request made during the
            // stop was refused. Either one shows that nothing hangs.
            ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0 || b.refused.load() > 0; }, 10000ms));
            gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(blocking_callback::receive));
        } else {
            ASSERT_EQ(eye_openness_stream_subscribe(t, [](KavriRynEyeOpennessData*, void*) {}, nullptr), 0);
            ASSERT_TRUE(eventually([&] {
                return stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS) == 1;
            }, 10000ms));
            // The new stream's start has gone out by now. Counting from here shows that gaze still
            // flows afterwards and not just before it.
            const int before = b.calls.load();
            ASSERT_TRUE(eventually([&] { return b.calls.load() > before + 5; }, 10000ms));
            gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(blocking_callback::receive));
        }
        // The task thread answers again.
        EXPECT_EQ(eyetracker_call(t, noop_request, nullptr, 1) == KAVRI_RYN_STATUS_FATAL_ERROR, false);
    }
}

// Time synchronisation packages as the application receives them.
using packages = kept_records<KavriRynTimeSynchronizationData>;

// Reads the clock through the streaming client's context, so the values can be compared with the
// system time stamps in packages and samples.
int64_t system_now() {
    int64_t now = 0;
    kavri_system_clock(vl_api_context.load(), &now);
    return now;
}

TEST_F(StreamPump, SystemTimeStampsFollowADeviceClockAnHourAhead) {
    // 3,600,000,000 microseconds are 3600 seconds. A device time passed on unconverted would miss
    // by an hour, far beyond any tolerance used below.
    constexpr int64_t offset = 3'600'000'000;
    fake& r = runtime("clock", "KS-C");
    fake::rule_t device_clock;
    device_clock.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    device_clock.edit = [](const prp_message_t&, prp_message_t& response) {
        // The device's clock is exactly the system clock plus the offset, so subtracting the
        // offset from a device time gives the true system time to compare with.
        response.payload.command_response.response.timestamp_get.timestamp_us = system_now() + offset;
    };
    r.add_rule(device_clock);
    KavriRynEyeTracker* t = report("kavri-prp://clock");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));

    packages kept;
    ASSERT_EQ(time_synchronization_data_stream_subscribe(t, packages::receive, &kept), 0);
    // Two exchanges are the least that can fix a line between the clocks, so gaze starts only
    // after them.
    ASSERT_TRUE(eventually([&] { return kept.all().size() >= 2; }));
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    // A sample pushed before the runtime has seen the stream start could be lost, and the
    // comparison below needs one record for each row sent.
    ASSERT_TRUE(eventually([&] {
        return stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE) == 1;
    }));

    // Rows stamped on the device's clock as they leave.
    std::vector<std::pair<int64_t, int64_t>> sent;  // device time, host time
    for (int i = 0; i < 200; ++i) {
        const int64_t host = system_now();
        r.push(gaze_package(host + offset));
        sent.emplace_back(host + offset, host);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(eventually([&] { return c.calls.load() >= 200; }));
    ASSERT_TRUE(eventually([&] { return kept.all().size() >= 4; }));

    const auto all = kept.all();
    // The slowest exchange sets the tolerance for the samples. If it took 300 microseconds, a
    // system time stamp may be off by 2 * 300 + 1 = 601.
    int64_t largest_round_trip = 0;
    for (const auto& p : all) {
        EXPECT_LE(p.system_request_time_stamp, p.system_response_time_stamp);
        largest_round_trip = std::max(largest_round_trip, p.system_response_time_stamp - p.system_request_time_stamp);
        // On the line: device time minus the offset lies inside the exchange.
        const int64_t on_line = p.device_time_stamp - offset;
        EXPECT_GE(on_line, p.system_request_time_stamp);
        EXPECT_LE(on_line, p.system_response_time_stamp);
    }
    const auto records = c.records();
    // Records are matched with rows by index, so the sizes must agree before the loop. The device
    // times then confirm that the order was kept.
    ASSERT_EQ(records.size(), sent.size());
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].device_time_stamp, sent[i].first);
        // Each exchange places the line within half its round trip; rows after the
        // last exchange are extrapolated from the fit, which may add as much again.
        EXPECT_LE(std::llabs(records[i].system_time_stamp - sent[i].second), 2 * largest_round_trip + 1) << i;
    }
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
    time_synchronization_data_stream_unsubscribe(t, packages::receive);
    ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0; }));
}

TEST_F(StreamPump, TwentyRestartsLeaveOneClockModel) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    for (int i = 0; i < 20; ++i) {
        packages kept;
        ASSERT_EQ(time_synchronization_data_stream_subscribe(t, packages::receive, &kept), 0);
        ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 1; }));
        ASSERT_EQ(time_synchronization_data_stream_unsubscribe(t, packages::receive), 0);
        // Waits for the pump to stop and the subscriptions to be gone, so that the next round is a
        // real restart and not a subscription to a pump still running.
        ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0 && has_subscriptions(t) == 0; }));
    }
    time_synchronization_model_view view;
    ASSERT_EQ(time_synchronization_get_model(t, &view), 0);
    // The ring has its ten places after twenty starts, so a restart does not add to it.
    EXPECT_EQ(view.ring_size, 10u);
    ASSERT_TRUE(eventually([] { return time_synchronization_data_threads_in_flight() == 0; }));
}

// A gaze callback that stays in its call until let go.
struct held_gaze {
    // Guards holding. The flag inside is atomic instead, because the test polls it while the
    // callback sits in its wait.
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    std::atomic<bool> inside{false};
    static void receive(KavriRynGazeData*, void* user_data) {
        auto* self = static_cast<held_gaze*>(user_data);
        self->inside = true;
        std::unique_lock<std::mutex> hold(self->mutex);
        // The predicate covers both a spurious wakeup and a let_go() that came before the wait
        // began.
        self->released.wait(hold, [self] { return !self->holding; });
    }
    void let_go() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            holding = false;
        }
        released.notify_all();
    }
};

// The last registration's removal waits for its call in progress; a subscribe
// made meanwhile must start the device's gaze after that removal's stop.
TEST_F(StreamPump, ASubscribeWhileTheLastRegistrationIsRemovedKeepsTheDeviceStream) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    fake& r = *runtimes.back();
    held_gaze first;
    ASSERT_EQ(gaze_data_stream_subscribe(t, held_gaze::receive, &first, nullptr, nullptr), 0);
    int64_t time = 1'000'000;
    // Each poll pushes another sample, because one pushed before the stream has started may not be
    // delivered. The loop ends once the callback is inside its call.
    const bool in_call = eventually([&] {
        r.push(gaze_package(time += 1000));
        return first.inside.load();
    });
    // The checks up to the joins do not return on failure. An early return would leave the
    // callback held, and destroying a joinable std::thread ends the program.
    EXPECT_TRUE(in_call);
    // The removal blocks until the held callback returns, so it needs a thread of its own while
    // this one goes on to subscribe and release.
    std::thread remover([&] {
        EXPECT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(held_gaze::receive)), 0);
    });
    // The entry is gone from lookups while the removal waits for the call.
    EXPECT_TRUE(in_call && eventually([&] { return gaze_data_callback_id(t) == -1; }));
    gaze_counter second;
    std::thread subscriber(
        [&] { EXPECT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &second, nullptr, nullptr), 0); });
    // The new registration is visible while the old call is still held, which puts the
    // subscription inside the removal before let_go() frees both.
    EXPECT_TRUE(eventually([&] { return gaze_data_callback_id(t) != -1; }));
    first.let_go();
    remover.join();
    subscriber.join();

    ASSERT_TRUE(flows_to(r, second.calls, time));
    constexpr auto gaze = PRP_STREAM_ENUM_ADVANCED_GAZE;
    // Balanced counts mean a stopped stream. Two starts and one stop leave gaze running; if the
    // removal's stop came last, it would be two and two and the new subscriber would get nothing.
    const auto started = [&] { return stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, gaze); };
    const auto stopped = [&] { return stream_requests(r, PRP_COMMAND_ENUM_STREAM_STOP, gaze); };
    // The callback is in place before the start goes out: samples may come first.
    EXPECT_TRUE(eventually([&] { return started() == stopped() + 1; })) << started() << " " << stopped();
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    EXPECT_TRUE(eventually([&] { return started() == stopped(); }));
}

}  // namespace
}  // namespace research_test
