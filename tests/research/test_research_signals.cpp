// External signal and notification streams: change types of the sync port's
// samples across a reconnection, the repeat filter of platform-runtime trackers,
// and the layer's own notifications while a tracker is disconnected.
#include <gtest/gtest.h>

#include <cstring>

#include "research/external_signal.h"
#include "research/notification_stream.h"
#include "sim/tracker/sim_tracker.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

using kavri_sim::sim_fields;

// Runs external signal and notification subscriptions against simulated legacy trackers and fake
// platform runtimes, then checks what their callbacks received. Callbacks write into record
// keepers local to each test, which the tests poll because delivery is asynchronous. The tests
// take a tracker away, wait until the loss is noticed, bring it back at the same address and
// report that address until the connection is restored. A record keeper has to outlive its
// subscription, so the tests unsubscribe before it goes out of scope.
int noop_request(KavriRynEyeTracker*, kavri_device_t**, void*) { return 0; }

// Queued subscription work has run once a blocking request queued after it returns.
void settle_task_thread(KavriRynEyeTracker* t) { ASSERT_EQ(eyetracker_call(t, noop_request, nullptr, 1), 0); }

using signals = kept_records<KavriRynExternalSignalData>;
using notes = kept_records<KavriRynNotification>;

// Keeps the order in which the records are held, which the lost-then-restored check relies on.
std::vector<int> types_of(notes& n) {
    std::vector<int> out;
    for (const KavriRynNotification& r : n.all()) out.push_back(r.notification_type);
    return out;
}

// Counts afresh at each call, so it can be polled. A poll for exactly 1 never succeeds if a second
// record of the type arrives between two polls.
size_t count_type(notes& n, int type) {
    size_t c = 0;
    for (int t : types_of(n)) c += t == type ? 1 : 0;
    return c;
}

class Signals : public streams_layer {
protected:
    kavri_sim::sim_tracker& sim(const std::string& name) {
        kavri_sim::sim_options options;
        options.listen = "kavri-ktp://" + name;
        options.serial_number = "KS1-" + name;
        sims.push_back(std::make_unique<kavri_sim::sim_tracker>(options));
        std::string error;
        EXPECT_TRUE(sims.back()->start(&error)) << error;
        return *sims.back();
    }
    // The layer is torn down first, while the simulated trackers it may be connected to still
    // exist.
    void TearDown() override {
        streams_layer::TearDown();
        sims.clear();
    }
    // A browser reports a tracker it sees again and again; a failed one connects
    // at one of those reports. Reports of a tracker that connects or is connected
    // are left out: they would start a check that a later loss turns into a
    // failed first connection.
    static bool reported_until(KavriRynEyeTracker* t, const std::string& address,
                               const std::function<bool()>& condition) {
        // The status is read anew at each poll, and the report goes out before the condition is
        // tested. False means the time ran out, so callers assert on the result.
        return eventually([&] {
            const int status = eyetracker_get_status(t);
            if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED) report(address);
            return condition();
        });
    }
    // Held by pointer so that references returned by sim() stay valid when the vector grows.
    // Clearing it destroys the trackers, which is how a test makes one disappear.
    std::vector<std::unique_ptr<kavri_sim::sim_tracker>> sims;
};

TEST_F(Signals, ChangeTypesOneThenZeroThenTwoAfterARestore) {
    sim("signal").set_rate(kavri_sim::SIM_STREAM_SYNCPORT, 200);
    KavriRynEyeTracker* t = report("kavri-ktp://signal");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    signals seen;
    notes raised;
    ASSERT_EQ(notification_stream_subscribe(t, notes::receive, &raised), 0);
    ASSERT_EQ(external_signal_stream_subscribe(t, signals::receive, &seen), 0);
    // The signal stream watches notifications on its own account: the watch ends with its
    // unsubscribe below, although the test's own notification subscription is still active then.
    EXPECT_EQ(external_signal_watches_notifications(t), 1);
    ASSERT_TRUE(eventually([&] { return seen.size() >= 20; }));

    // The legacy module rides out a dropped connection: the tracker goes away.
    sims.clear();
    ASSERT_TRUE(eventually([&] { return count_type(raised, KAVRI_RYN_NOTIFICATION_CONNECTION_LOST) == 1; }));
    // This is a new object, so the rate set on the first tracker is gone and has to be set again.
    sim("signal").set_rate(kavri_sim::SIM_STREAM_SYNCPORT, 200);
    ASSERT_TRUE(reported_until(t, "kavri-ktp://signal",
                               [&] { return count_type(raised, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED) == 1; }));
    // Samples of the new connection may already be counted here. The wait below therefore asks for
    // at least six more, for example 46 after 40, which gives a wrongly repeated 1 or 2 time to
    // show up.
    const size_t before_restore = seen.size();
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : seen.all())
            if (r.change_type == 2) return seen.size() > before_restore + 5;
        return false;
    }));
    ASSERT_EQ(external_signal_stream_unsubscribe(t, signals::receive), 0);
    EXPECT_EQ(external_signal_watches_notifications(t), 0);

    const auto all = seen.all();
    EXPECT_EQ(all[0].change_type, 1);
    size_t ones = 0, twos = 0, two_at = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        ones += all[i].change_type == 1 ? 1 : 0;
        if (all[i].change_type == 2) {
            ++twos;
            two_at = i;
        }
        EXPECT_NE(all[i].system_time_stamp, 0);
        if (i > 0) {
            // Equal stamps pass. The comparison also spans the reconnection, so the second
            // tracker's first sample may not lie before the first tracker's last.
            EXPECT_GE(all[i].device_time_stamp, all[i - 1].device_time_stamp);
        }
    }
    EXPECT_EQ(ones, 1u);
    EXPECT_EQ(twos, 1u);
    // The 2 comes after the samples of the first connection.
    EXPECT_GE(two_at, 20u);
    ASSERT_EQ(notification_stream_unsubscribe(t, notes::receive), 0);
}

// The same display area sent twice, then another: how many of the first reach
// the subscriber.
size_t repeats_delivered(notes& raised, float marker_z, float repeated_z) {
    // The differing third area serves as an end marker: it is sent last, so once it has arrived
    // the two before it have been dealt with. Exact float comparison works because 9 and 10 are
    // represented exactly.
    const auto seen_marker = [&] {
        for (const auto& n : raised.all())
            if (n.notification_type == KAVRI_RYN_NOTIFICATION_DISPLAY_AREA_CHANGED &&
                n.value.display_area.bottom_left.z == marker_z)
                return true;
        return false;
    };
    // Without the marker the count would prove nothing; 0 fails the callers, which expect 1 or 2.
    if (!eventually(seen_marker)) return 0;
    size_t n = 0;
    for (const auto& r : raised.all())
        if (r.notification_type == KAVRI_RYN_NOTIFICATION_DISPLAY_AREA_CHANGED &&
            r.value.display_area.bottom_left.z == repeated_z) {
            EXPECT_NE(r.system_time_stamp, 0);
            ++n;
        }
    return n;
}

TEST_F(Signals, ARepeatedDisplayAreaNotifiesOnceFromAPlatformRuntimeAndTwiceFromALegacyTracker) {
    {
        SCOPED_TRACE("platform runtime");
        KavriRynEyeTracker* t = connected("prp", "KS-P");
        fake& r = *runtimes.back();
        notes raised;
        ASSERT_EQ(notification_stream_subscribe(t, notes::receive, &raised), 0);
        // Notifications sent before the queued subscription work has run could miss the subscriber
        // and spoil the count.
        settle_task_thread(t);
        prp_property_union_t area{};
        area.display_area = {{-1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        // Only the first push is retried until it succeeds; the repeat and the marker follow once
        // each.
        ASSERT_TRUE(eventually([&] { return r.push(kavri_core_test::notification(PRP_PROPERTY_ENUM_DISPLAY_AREA, area)); }));
        r.push(kavri_core_test::notification(PRP_PROPERTY_ENUM_DISPLAY_AREA, area));
        // One changed coordinate makes the area a different one, so the filter has to let it
        // through. The subscriber sees z values 9 and 10, not 9, 9 and 10.
        area.display_area.bottom_left.z = 10;
        r.push(kavri_core_test::notification(PRP_PROPERTY_ENUM_DISPLAY_AREA, area));
        EXPECT_EQ(repeats_delivered(raised, 10, 9), 1u);
        ASSERT_EQ(notification_stream_unsubscribe(t, notes::receive), 0);
    }
    {
        SCOPED_TRACE("legacy tracker");
        kavri_sim::sim_tracker& s = sim("legacy");
        KavriRynEyeTracker* t = report("kavri-ktp://legacy");
        ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        notes raised;
        ASSERT_EQ(notification_stream_subscribe(t, notes::receive, &raised), 0);
        settle_task_thread(t);
        const sim_fields area = sim_fields().point3d(-1, 2, 3).point3d(4, 5, 6).point3d(7, 8, 9);
        s.send_notification(1450, area);
        s.send_notification(1271);  // exclusive mode entered: not delivered
        s.send_notification(1450, area);
        // Differs from the repeated area only in the last coordinate, 10 for 9, and so acts as the
        // marker. Here the subscriber sees 9, 9 and 10.
        s.send_notification(1450, sim_fields().point3d(-1, 2, 3).point3d(4, 5, 6).point3d(7, 8, 10));
        EXPECT_EQ(repeats_delivered(raised, 10, 9), 2u);
        // The undelivered kind must be dropped inside the layer, not handed to the subscriber
        // under its internal type.
        EXPECT_EQ(count_type(raised, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED), 0u);
        ASSERT_EQ(notification_stream_unsubscribe(t, notes::receive), 0);
    }
}

TEST_F(Signals, LostAndRestoredReachSubscribersWhileDisconnectedButNotAfterTheLastLeft) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    fake& r = *runtimes.back();
    notes a;
    ASSERT_EQ(notification_stream_subscribe(t, notes::receive, &a), 0);
    settle_task_thread(t);

    r.stop();
    // The runtime restarts only after the loss has been told; a quicker restart might leave no
    // loss to observe.
    ASSERT_TRUE(eventually([&] { return count_type(a, KAVRI_RYN_NOTIFICATION_CONNECTION_LOST) == 1; }));
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(reported_until(t, "kavri-prp://one",
                               [&] { return count_type(a, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED) == 1; }));
    // The tracker has to be connected again before the second stop, or the status wait below could
    // be met by the first loss.
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));

    // The last subscriber leaves while the tracker is disconnected.
    r.stop();
    ASSERT_TRUE(eventually([&] {
        const int status = eyetracker_get_status(t);
        return status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED;
    }));
    ASSERT_EQ(notification_stream_unsubscribe(t, notes::receive), 0);
    // An id of -1 means that no notification callback is registered; a live subscription has an id
    // of 0 or more.
    EXPECT_EQ(notification_callback_id(t), -1);
    notifications.watch(t);  // sees what the layer raises from now on
    ASSERT_TRUE(r.start());
    // The second observer proves that the restoration was raised. Only then does its absence from
    // the first subscriber's records mean something, rather than that the test looked too early.
    ASSERT_TRUE(reported_until(t, "kavri-prp://one", [&] {
        const auto seen = notifications.types(t);
        return std::count(seen.begin(), seen.end(), KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED) == 1;
    }));
    // Whether the second loss was told before the unsubscribe depends on which
    // noticed it first; the second restoration never is.
    std::vector<int> connection;
    for (int type : types_of(a))
        if (type == KAVRI_RYN_NOTIFICATION_CONNECTION_LOST || type == KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED)
            connection.push_back(type);
    // Stops the test here if fewer than two are present, since the comparison below would
    // otherwise read past the end of the vector.
    ASSERT_GE(connection.size(), 2u);
    EXPECT_EQ(std::vector<int>(connection.begin(), connection.begin() + 2),
              (std::vector<int>{KAVRI_RYN_NOTIFICATION_CONNECTION_LOST, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED}));
    EXPECT_EQ(count_type(a, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED), 1u);
    // Lost, restored and possibly the second loss make three at most.
    EXPECT_LE(connection.size(), 3u);
}

TEST_F(Signals, LowerCallsCheckTheLayerTheTrackerAndTheCallback) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    const struct {
        const char* name;
        // The flag selects the callback: true passes one that does nothing, false passes null.
        // This lets one loop drive four calls with different signatures.
        int (*call)(KavriRynEyeTracker*, bool);
    } calls[] = {
        {"subscribe signal",
         [](KavriRynEyeTracker* e, bool cb) {
             // The unary plus turns the lambda into a plain function pointer; without it the
             // conditional has no common type with nullptr.
             return kavri_research_subscribe_to_external_signal_data(
                 e, cb ? +[](KavriRynExternalSignalData*, void*) {} : nullptr, nullptr);
         }},
        {"unsubscribe signal",
         [](KavriRynEyeTracker* e, bool cb) {
             return kavri_research_unsubscribe_from_external_signal_data(
                 e, cb ? +[](KavriRynExternalSignalData*, void*) {} : nullptr);
         }},
        {"subscribe notifications",
         [](KavriRynEyeTracker* e, bool cb) {
             return kavri_research_subscribe_to_notifications(e, cb ? +[](KavriRynNotification*, void*) {} : nullptr,
                                                              nullptr);
         }},
        {"unsubscribe notifications",
         [](KavriRynEyeTracker* e, bool cb) {
             return kavri_research_unsubscribe_from_notifications(e, cb ? +[](KavriRynNotification*, void*) {}
                                                                        : nullptr);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr, true), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.call(t, false), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        // Clearing the flag directly keeps the tracker valid, which a real shutdown would not
        // promise. The check that follows is an EXPECT so that a failure still reaches the line
        // restoring the flag.
        kavri_ryn_initialized = 0;
        EXPECT_EQ(c.call(t, true), KAVRI_RYN_STATUS_NOT_INITIALIZED);
        kavri_ryn_initialized = 1;
    }
    // Through the research calls end to end.
    notes n;
    ASSERT_EQ(kavri_research_subscribe_to_notifications(t, notes::receive, &n), 0);
    // The id shows that the public call really registered a callback on the tracker, beyond
    // returning success.
    EXPECT_GE(notification_callback_id(t), 0);
    ASSERT_EQ(kavri_research_unsubscribe_from_notifications(t, notes::receive), 0);
    EXPECT_EQ(notification_callback_id(t), -1);
}

}  // namespace
}  // namespace research_test
