// The research API under concurrent use against the simulated tracker: repeated
// lookups of a streaming tracker, lookups from a stream callback, requests issued
// back to back from several threads, bounded clock options, handles kept past a
// restart, and a refused subscription issued again at every reconnection.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "research/time_synchronization.h"
#include "sim/tracker/sim_tracker.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

// Shared by start_sim and the gaze callback's own lookup, so both mean the same tracker.
constexpr const char* sim_address = "kavri-ktp://research-calls";

// A call that does not return is a deadlock: the test fails and the process ends,
// rather than hanging in a teardown that would wait for the same threads.
void returns_within(const char* what, const std::function<void()>& call, std::chrono::seconds limit = 30s) {
    // The promise is shared with the detached thread because the waiter may return as soon as the
    // value is set, while set_value is still finishing. With a promise on this stack the thread
    // could then touch a dead frame.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << what << " did not return";
    // _Exit runs no destructors and flushes no streams, so the failure message has to be written
    // out first.
    std::fflush(nullptr);
    std::_Exit(1);
}

size_t notifications_of_type(kept_records<KavriRynNotification>& notices, int type) {
    size_t n = 0;
    for (const KavriRynNotification& notice : notices.all()) n += notice.notification_type == type ? 1 : 0;
    return n;
}

// The whole layer up, and a simulated tracker that the test starts.
class ResearchCalls : public ::testing::Test {
protected:
    void SetUp() override {
        short_prp_timeouts();
        ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
        logs.attach();
    }
    void TearDown() override {
        // A test may have stopped the layer itself, or failed between a terminate and the next
        // initialize, so terminate is called only when the layer is up. It runs under the time
        // limit because a stuck callback would otherwise hang the teardown.
        if (kavri_ryn_initialized.load() != 0)
            returns_within("kavri_ryn_terminate", [] { EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK); });
        logs.detach();
        // The tracker goes after the layer has stopped, so its disappearance isn't seen as a lost
        // connection by a layer still running.
        sim.reset();
        prp_client_set_default_timeouts(nullptr);
    }
    KavriRynEyeTracker* start_sim(kavri_sim::sim_options options = {},
                                  const std::function<void(kavri_sim::sim_tracker&)>& before = nullptr) {
        options.listen = sim_address;
        sim = std::make_unique<kavri_sim::sim_tracker>(options);
        // Runs between construction and start, so a change such as a shorter stream list is in
        // place before the first client connects.
        if (before) before(*sim);
        std::string error;
        EXPECT_TRUE(sim->start(&error)) << error;
        KavriRynEyeTracker* t = nullptr;
        // On failure this records the error and returns null, so callers assert on the handle
        // before using it.
        EXPECT_EQ(kavri_ryn_get_eyetracker(sim_address, &t), KAVRI_RYN_STATUS_OK);
        return t;
    }
    fresh_directory directory;
    research_logs logs;
    std::unique_ptr<kavri_sim::sim_tracker> sim;
};

// The longest step between consecutive gaze device time stamps, in µs.
int64_t longest_gap(const std::vector<KavriRynGazeData>& rows) {
    // Starting from 0 makes an empty or one-row list give 0, and a step backwards in time never
    // counts as a gap.
    int64_t gap = 0;
    for (size_t i = 1; i < rows.size(); ++i)
        gap = std::max(gap, rows[i].device_time_stamp - rows[i - 1].device_time_stamp);
    return gap;
}

TEST_F(ResearchCalls, RepeatedLookupsOfAStreamingTrackerTellNoLossAndLeaveNoGap) {
    kavri_sim::sim_options options;
    // 200 Hz puts the rows 5 ms apart, the spacing against which the gap is judged at the end.
    options.gaze_hz = 200;
    KavriRynEyeTracker* t = start_sim(options);
    ASSERT_NE(t, nullptr);
    kept_records<KavriRynNotification> notices;
    kept_records<KavriRynGazeData> gaze;
    ASSERT_EQ(kavri_ryn_subscribe_to_notifications(t, decltype(notices)::receive, &notices), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_subscribe_to_gaze_data(t, decltype(gaze)::receive, &gaze), KAVRI_RYN_STATUS_OK);
    // The lookups must hit a stream that is already flowing. During start-up a dropped connection
    // could pass unseen.
    ASSERT_TRUE(eventually([&] { return gaze.size() > 20; }));

    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        KavriRynEyeTracker* again = nullptr;
        ASSERT_EQ(kavri_ryn_get_eyetracker(sim_address, &again), KAVRI_RYN_STATUS_OK);
        // A repeated lookup must give the same handle, not a second object for the same address.
        EXPECT_EQ(again, t);
    }
    // A torn-down connection would show as a gap once rows flow again.
    const size_t seen = gaze.size();
    // Forty rows after the last lookup are about 200 ms of stream, enough for a break caused by
    // that lookup to fall between two recorded rows.
    ASSERT_TRUE(eventually([&] { return gaze.size() > seen + 40; }));
    // Unsubscribing comes before the rows are examined, so the list is no longer being added to by
    // the stream.
    ASSERT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, decltype(gaze)::receive), KAVRI_RYN_STATUS_OK);

    EXPECT_EQ(logs.count("Connection to eye tracker lost"), 0u);
    EXPECT_EQ(notifications_of_type(notices, KAVRI_RYN_NOTIFICATION_CONNECTION_LOST), 0u);
    EXPECT_EQ(notifications_of_type(notices, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED), 0u);
    const int64_t gap = longest_gap(gaze.all());
    RecordProperty("longest_gap_us", int(gap));
    // The limit of 50,000 µs is ten row intervals. It leaves room for scheduling delays but not
    // for a longer break in the stream.
    EXPECT_LE(gap, 50'000) << "rows are 5 ms apart";
}

// A gaze callback that looks its own tracker up, after unsubscribing itself when
// asked to; the first few samples do, the rest only count.
struct looking_up {
    KavriRynEyeTracker* tracker = nullptr;
    bool unsubscribe_first = false;
    int lookups = 0;
    std::atomic<int> calls{0};
    std::atomic<int> returned{0};
    std::mutex mutex;
    std::vector<int> results;
    static void receive(KavriRynGazeData*, void* user_data) {
        auto* self = static_cast<looking_up*>(user_data);
        // fetch_add returns the count before this call, so with 20 lookups the calls numbered 0 to
        // 19 go on and the later ones return here.
        if (self->calls.fetch_add(1) >= self->lookups) return;
        // Unsubscribing from inside the callback is the hard case: the stream is asked to stop
        // while its own thread is still in this function, and the lookup follows at once.
        if (self->unsubscribe_first) kavri_ryn_unsubscribe_from_gaze_data(self->tracker, receive);
        KavriRynEyeTracker* found = nullptr;
        const int status = kavri_ryn_get_eyetracker(sim_address, &found);
        {
            // The lock ends before returned is raised, so the test thread can read the results
            // without meeting a writer that still holds them.
            std::lock_guard<std::mutex> hold(self->mutex);
            self->results.push_back(status);
        }
        // Raised last, so a waiter that sees the full count also finds that many statuses in
        // results.
        self->returned.fetch_add(1);
    }
};

TEST_F(ResearchCalls, ALookupFromAGazeCallbackReturnsAndSoDoesTerminate) {
    const struct {
        const char* name;
        bool unsubscribe_first;
        int lookups;
    } cases[] = {{"a lookup per sample", false, 20}, {"after unsubscribing itself", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KavriRynEyeTracker* t = start_sim();
        ASSERT_NE(t, nullptr);
        looking_up callback;
        callback.tracker = t;
        callback.unsubscribe_first = c.unsubscribe_first;
        callback.lookups = c.lookups;
        ASSERT_EQ(kavri_ryn_subscribe_to_gaze_data(t, looking_up::receive, &callback), KAVRI_RYN_STATUS_OK);
        // A lookup that deadlocks inside the callback never raises the counter, so this wait would
        // spin for ever without the time limit.
        returns_within("the callback's lookups", [&] {
            while (callback.returned.load() < c.lookups) std::this_thread::sleep_for(2ms);
        });
        {
            std::lock_guard<std::mutex> hold(callback.mutex);
            for (int status : callback.results) {
                // While its pump stops, the callback is told to retry; else it finds the tracker.
                if (c.unsubscribe_first)
                    EXPECT_TRUE(status == KAVRI_RYN_STATUS_OK || status == KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS)
                        << status;
                else
                    EXPECT_EQ(status, KAVRI_RYN_STATUS_OK);
            }
        }
        // The tracker still answers, and the layer stops.
        KavriRynEyeTracker* again = nullptr;
        returns_within("a lookup after the callback", [&] {
            EXPECT_EQ(kavri_ryn_get_eyetracker(sim_address, &again), KAVRI_RYN_STATUS_OK);
        });
        EXPECT_EQ(again, t);
        // In the other case the callback has already removed itself. Here the subscription must
        // end while the callback object, a local of this loop, is still alive.
        if (!c.unsubscribe_first) kavri_ryn_unsubscribe_from_gaze_data(t, looking_up::receive);
        returns_within("kavri_ryn_terminate", [] { EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK); });
        // Brought up again for the next case, and for TearDown after the last one.
        ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
        // Releases the listening address before the next case starts a tracker on it.
        sim.reset();
    }
}

// Clock exchanges kept per window of time, with the interval held at 100 ms.
TEST_F(ResearchCalls, TheClockSynchronisationKeepsItsRateUnderFourRequestThreads) {
    ASSERT_EQ(time_synchronization_set_global_option("final_time_synchronization_interval", "100"), 0);
    struct restore {
        // The option is global to the process, so the destructor puts it back even when an ASSERT
        // leaves the test early. Otherwise later tests would run with the 100 ms interval.
        ~restore() { time_synchronization_set_global_option("final_time_synchronization_interval", "10000"); }
    } restored;
    KavriRynEyeTracker* t = start_sim();
    ASSERT_NE(t, nullptr);
    kept_records<KavriRynTimeSynchronizationData> packages;
    ASSERT_EQ(kavri_ryn_subscribe_to_time_synchronization_data(t, decltype(packages)::receive, &packages),
              KAVRI_RYN_STATUS_OK);
    // Counting starts once packages are flowing, so connection set-up doesn't lower the idle
    // figure.
    ASSERT_TRUE(eventually([&] { return packages.size() >= 3; }));
    const auto per_window = [&] {
        const size_t before = packages.size();
        // At one exchange per 100 ms, a window of two seconds holds about 20 packages.
        std::this_thread::sleep_for(2s);
        return packages.size() - before;
    };
    const size_t idle = per_window();
    // A floor for the comparison below: with an idle count of 0, any count under load would pass.
    ASSERT_GE(idle, 4u);

    std::atomic<bool> requesting{true};
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (requesting.load()) {
                float frequency = 0;
                EXPECT_EQ(kavri_ryn_get_gaze_output_frequency(t, &frequency), KAVRI_RYN_STATUS_OK);
                requests.fetch_add(1);
            }
        });
    // The loaded window opens only after the threads have shown real traffic, so it doesn't
    // measure their start-up.
    ASSERT_TRUE(eventually([&] { return requests.load() > 100; }));
    const size_t loaded = per_window();
    const int issued = requests.load();
    requesting = false;
    for (std::thread& thread : threads) thread.join();
    // More than 100 were done before the window opened, so passing 200 shows that requests went on
    // and weren't blocked by the clock exchanges.
    EXPECT_GT(issued, 200);
    RecordProperty("packages_idle", int(idle));
    RecordProperty("packages_under_requests", int(loaded));
    RecordProperty("requests", issued);
    // At least half the idle rate must survive. Doubling the loaded count avoids the rounding of
    // an integer division: with 5 idle packages, 3 are needed, while 5 / 2 would accept 2.
    EXPECT_GE(loaded * 2, idle) << "idle " << idle << ", under requests " << loaded;
    ASSERT_EQ(kavri_ryn_unsubscribe_from_time_synchronization_data(t, decltype(packages)::receive),
              KAVRI_RYN_STATUS_OK);
}

TEST(ClockOptions, ValuesAboveTheDocumentedLimitsAreRefused) {
    // The options are process-wide and readable without starting the layer, so this test needs no
    // fixture. The snapshot is what every refused value is compared with.
    const time_synchronization_options before = time_synchronization_get_options();
    const struct {
        const char* name;
        const char* value;
        int status;
    } cases[] = {
        {"initial_time_synchronization_interval", "2147483647", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"initial_time_synchronization_interval", "60001", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"final_time_synchronization_interval", "60001", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"num_initial_synchronizations", "2147483647", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"num_initial_synchronizations", "11", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"num_calls_per_sync", "2147483647", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        {"num_calls_per_sync", "11", KAVRI_RYN_STATUS_INVALID_PARAMETER},
        // Text that does not parse keeps the value.
        {"num_calls_per_sync", "many", KAVRI_RYN_STATUS_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        EXPECT_EQ(time_synchronization_set_global_option(c.name, c.value), c.status);
        const time_synchronization_options now = time_synchronization_get_options();
        // All four options are compared each time, so a refused value that spilled into a
        // neighbouring option is caught too.
        EXPECT_EQ(now.initial_time_synchronization_interval, before.initial_time_synchronization_interval);
        EXPECT_EQ(now.final_time_synchronization_interval, before.final_time_synchronization_interval);
        EXPECT_EQ(now.num_initial_synchronizations, before.num_initial_synchronizations);
        EXPECT_EQ(now.num_calls_per_sync, before.num_calls_per_sync);
    }
    // The limits themselves, 0 and negative counts are taken.
    const struct {
        const char* name;
        const char* value;
        // Written back right after each accepted value, since the options outlive this test. A
        // change to the library's defaults has to be repeated in this column.
        const char* restore;
    } taken[] = {
        {"initial_time_synchronization_interval", "60000", "100"},
        {"final_time_synchronization_interval", "60000", "10000"},
        {"num_initial_synchronizations", "10", "2"},
        {"num_initial_synchronizations", "-1", "2"},
        {"num_calls_per_sync", "10", "3"},
        {"num_calls_per_sync", "0", "3"},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        EXPECT_EQ(time_synchronization_set_global_option(c.name, c.value), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(time_synchronization_set_global_option(c.name, c.restore), KAVRI_RYN_STATUS_OK);
    }
}

void ignore_gaze(KavriRynGazeData*, void*) {}
// Also passed to the unsubscribe call of the refused HMD stream below, which names its
// subscription by this function pointer.
void ignore_hmd(KavriRynHmdGazeData*, void*) {}
void ignore_image(KavriRynEyeImage*, void*) {}
void ignore_time_synchronization(KavriRynTimeSynchronizationData*, void*) {}
void ignore_notification(KavriRynNotification*, void*) {}
void ignore_signal(KavriRynExternalSignalData*, void*) {}
void ignore_stream_error(KavriResearchStreamErrorReport*, void*) {}

TEST_F(ResearchCalls, AHandleKeptAcrossARestartIsRefusedByEveryFamily) {
    KavriRynEyeTracker* stale = start_sim();
    ASSERT_NE(stale, nullptr);
    // The tracker itself keeps running, so the new lookup finds the same device and any refusal
    // comes from the old handle, not from a missing connection.
    ASSERT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    // New trackers never take a stale handle's place.
    KavriRynEyeTracker* fresh = nullptr;
    ASSERT_EQ(kavri_ryn_get_eyetracker(sim_address, &fresh), KAVRI_RYN_STATUS_OK);
    // If the new tracker reused the old address, the stale pointer would pass as a live handle and
    // the calls below would reach the wrong object.
    EXPECT_NE(fresh, stale);

    const struct {
        const char* name;
        // Each entry wraps one call with its other arguments filled in, which leaves the stale
        // handle as the odd one out. A new family of calls gets its check by adding a row here.
        std::function<int()> call;
    } calls[] = {
        {"get_property", [&] { char text[KAVRI_RYN_PROPERTY_SIZE]; return kavri_ryn_get_property(stale, 0, text); }},
        {"get_capabilities", [&] { int bits = 0; return kavri_ryn_get_capabilities(stale, &bits); }},
        {"get_gaze_output_frequency", [&] { float f = 0; return kavri_ryn_get_gaze_output_frequency(stale, &f); }},
        {"set_device_name", [&] { return kavri_ryn_set_device_name(stale, "x"); }},
        {"get_display_area", [&] { KavriResearchDisplayArea a{}; return kavri_ryn_get_display_area(stale, &a); }},
        {"get_track_box", [&] { KavriResearchTrackBox b{}; return kavri_ryn_get_track_box(stale, &b); }},
        {"enter_calibration_mode", [&] { return kavri_ryn_calibration_enter_calibration_mode(stale); }},
        {"collect_data", [&] { return kavri_ryn_screen_based_calibration_collect_data(stale, 0.5f, 0.5f); }},
        {"apply_calibration_data", [&] { char d[4] = {}; return kavri_ryn_apply_calibration_data(stale, d, 4); }},
        {"subscribe_to_gaze_data", [&] { return kavri_ryn_subscribe_to_gaze_data(stale, ignore_gaze, nullptr); }},
        {"unsubscribe_from_gaze_data", [&] { return kavri_ryn_unsubscribe_from_gaze_data(stale, ignore_gaze); }},
        {"subscribe_to_hmd_gaze_data",
         [&] { return kavri_ryn_subscribe_to_hmd_gaze_data(stale, ignore_hmd, nullptr); }},
        {"subscribe_to_eye_image", [&] { return kavri_ryn_subscribe_to_eye_image(stale, ignore_image, nullptr); }},
        {"subscribe_to_time_synchronization_data",
         [&] { return kavri_ryn_subscribe_to_time_synchronization_data(stale, ignore_time_synchronization, nullptr); }},
        {"subscribe_to_notifications",
         [&] { return kavri_ryn_subscribe_to_notifications(stale, ignore_notification, nullptr); }},
        {"subscribe_to_external_signal_data",
         [&] { return kavri_ryn_subscribe_to_external_signal_data(stale, ignore_signal, nullptr); }},
        {"subscribe_to_stream_errors",
         [&] { return kavri_ryn_subscribe_to_stream_errors(stale, ignore_stream_error, nullptr); }},
        {"report_stream_error", [&] { return kavri_ryn_report_stream_error(stale, "x"); }},
        {"get_diagnostics_package", [&] {
             KavriRynDiagnosticsRequest request{};
             return kavri_ryn_get_diagnostics_package(stale, &request);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    }
    // The fresh handle works.
    float frequency = 0;
    // Shows that the refusals belong to the old handle and not to a layer that failed to come up
    // again.
    EXPECT_EQ(kavri_ryn_get_gaze_output_frequency(fresh, &frequency), KAVRI_RYN_STATUS_OK);
}

TEST_F(ResearchCalls, ARefusedSubscriptionKeepsNoMemoryOverReconnections) {
    // A screen-based tracker: no wearable stream (1285) listed.
    KavriRynEyeTracker* t = start_sim({}, [](kavri_sim::sim_tracker& s) { s.set_stream_types({1280, 1281, 1284, 1287}); });
    ASSERT_NE(t, nullptr);
    kept_records<KavriRynGazeData> gaze;
    ASSERT_EQ(kavri_ryn_subscribe_to_gaze_data(t, decltype(gaze)::receive, &gaze), KAVRI_RYN_STATUS_OK);
    // It refuses HMD gaze: the subscription is tried again at every connection.
    ASSERT_EQ(kavri_ryn_subscribe_to_hmd_gaze_data(t, ignore_hmd, nullptr), KAVRI_RYN_STATUS_OK);
    // The subscribe call above returned OK although the device refuses the stream, so the log is
    // the place where the refusal can be seen.
    ASSERT_TRUE(logs.wait_for("Failed to subscribe to HMD gaze data"));
    ASSERT_TRUE(eventually([&] { return gaze.size() > 5; }));
    // One entry for the accepted gaze stream. If the refused HMD attempt left its own behind, this
    // would read 2 and could rise with each reconnection.
    EXPECT_EQ(time_synchronization_gaze_time_stamps_count(), 1u) << "the gaze subscription's own";

    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        // The same simulator object is stopped and started again, and the handle t and both
        // subscriptions are kept, so each turn goes through the layer's own reconnection.
        sim->stop();
        // Asked for now, the tracker checks at once and finds the device gone.
        KavriRynEyeTracker* found = nullptr;
        // Waiting for a failed lookup makes sure the loss was noticed. Restarting sooner could let
        // the old connection's state pass for a new one.
        ASSERT_TRUE(eventually([&] { return kavri_ryn_get_eyetracker(sim_address, &found) != KAVRI_RYN_STATUS_OK; }));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_TRUE(eventually([&] { return kavri_ryn_get_eyetracker(sim_address, &found) == KAVRI_RYN_STATUS_OK; }));
        // The first connection logged one refusal and each turn adds another: turn 1 waits for 2,
        // turn 20 for 21. This proves the subscription really was tried again before the count is
        // checked.
        ASSERT_TRUE(logs.wait_for("Failed to subscribe to HMD gaze data", size_t(i) + 1));
        const size_t seen = gaze.size();
        // New rows show that the gaze subscription is back as well, so the count of 1 below is its
        // entry and not a moment before it was restored.
        ASSERT_TRUE(eventually([&] { return gaze.size() > seen; }));
        EXPECT_EQ(time_synchronization_gaze_time_stamps_count(), 1u);
    }
    // A subscription the device never accepted is still held by the layer, so removing it must
    // succeed like any other.
    ASSERT_EQ(kavri_ryn_unsubscribe_from_hmd_gaze_data(t, ignore_hmd), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, decltype(gaze)::receive), KAVRI_RYN_STATUS_OK);
    // The last entry may be released shortly after the unsubscribe call returns, so the count is
    // polled until it reaches 0.
    EXPECT_TRUE(eventually([] { return time_synchronization_gaze_time_stamps_count() == 0; }));
}

}  // namespace
}  // namespace research_test
