// Eye-tracker objects and the cache against fake platform runtimes: connection,
// identity and capabilities, loss and restoration, one object per device, requests,
// waiting by address, and destruction.
#include <cstring>

#include "research/subscription.h"
#include "research_fixture.h"

namespace research_test {
namespace {

// Drives eye trackers and their cache against fake runtimes that a test can start, stop, slow down
// or make refuse requests. A test usually puts up a runtime, reports its address to get a tracker,
// and waits for the status to settle, because connecting goes on in the background. It then
// changes the runtime or the tracker and checks the status, log lines, notifications and handles
// that result. Handles are compared as pointers: the same pointer means the same tracker. Trackers
// made with eyetracker_create are destroyed by the test itself, while reported ones are left to
// the cache.
class Eyetracker : public tracker_layer {
protected:
    // The tracker at kavri-prp://one (KS-1) watched, connected, then lost with its runtime.
    KavriRynEyeTracker* connected_then_lost(fake& r) {
        KavriRynEyeTracker* t = report("kavri-prp://one");
        // Watching starts before the runtime stops, so the notification of the loss is among those
        // recorded.
        notifications.watch(t);
        EXPECT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        r.stop();
        // Waits for the log line and not just for a changed status, so the loss has been told
        // before the caller restarts the runtime or adds rules to it.
        EXPECT_TRUE(logs.wait_for(lost));
        return t;
    }
    // Ends before the name of the error, so it matches whichever status the loss is reported with.
    const std::string lost = "Connection to eye tracker lost kavri-prp://one (KS-1) Error: ";
};

// Everything but the external signal: the sync-port stream is a legacy tracker's.
constexpr int all_capabilities = 1023 & ~KAVRI_RYN_CAP_EXTERNAL_SIGNAL;

TEST_F(Eyetracker, ConnectsAndReadsWhatTheDeviceIs) {
    fake& r = runtime("one", "KS-1");
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_ADDRESS), "kavri-prp://one");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_DEVICE_NAME), "device one");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER), "KS-1");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_MODEL), "Fake Model");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_FIRMWARE_VERSION), "1.2.3");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_RUNTIME_VERSION), "fake runtime 2.7");
    // Property numbers outside the known ones, above or below, read as empty text.
    EXPECT_EQ(property(t, 6), "");
    EXPECT_EQ(property(t, -1), "");
    EXPECT_EQ(eyetracker_running_protocol(t), EYETRACKER_PROTOCOL_PRP);
    EXPECT_EQ(eyetracker_running_protocol(nullptr), EYETRACKER_PROTOCOL_UNKNOWN);
    EXPECT_EQ(eyetracker_get_user_position_guide_stream_support(t), 1);
    int bits = 0;
    EXPECT_EQ(eyetracker_get_capabilities(t, &bits), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(bits, all_capabilities);
    EXPECT_EQ(eyetracker_get_capabilities(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(logs.wait_for("File browser found and connected to kavri-prp://one (KS-1)"));
    EXPECT_GE(name_reads(r), 1u);
}

TEST_F(Eyetracker, CapabilityBitsFollowWhatTheDeviceLists) {
    // Starts from empty capabilities and applies one edit, so a case lists just what it is about.
    auto only = [](std::function<void(capabilities&)> add) {
        capabilities c;
        add(c);
        return c;
    };
    const struct {
        const char* name;
        capabilities caps;
        int bits;
    } cases[] = {
        {"none", capabilities{}, 0},
        {"display", only([](capabilities& c) { c.writable = {PRP_PROPERTY_ENUM_DISPLAY_AREA}; }),
         KAVRI_RYN_CAP_DISPLAY_AREA_WRITABLE},
        {"lens", only([](capabilities& c) { c.writable = {PRP_PROPERTY_ENUM_LENS_CONFIGURATION}; }),
         KAVRI_RYN_CAP_LENS_CONFIGURATION},
        {"lensread", only([](capabilities& c) { c.readable = {PRP_PROPERTY_ENUM_LENS_CONFIGURATION}; }), 0},
    };
    std::vector<KavriRynEyeTracker*> trackers;
    for (const auto& c : cases) {
        // Each device also lets its name be read, so the cases differ only in the property they
        // are named after. The lensread case shows that a readable lens configuration sets no bit;
        // it has to be writable.
        capabilities caps = c.caps;
        caps.readable.push_back(PRP_PROPERTY_ENUM_DEVICE_NAME);
        runtime(c.name, std::string("S-") + c.name, caps);
        trackers.push_back(report(std::string("kavri-prp://") + c.name));
    }
    // All the runtimes are up and reported before the first wait, so the trackers connect side by
    // side. The order of trackers matches the order of cases, which lets one index serve both.
    for (size_t i = 0; i < trackers.size(); ++i) {
        ASSERT_TRUE(settles_at(trackers[i], KAVRI_RYN_STATUS_OK)) << cases[i].name;
        // Starts at -1 because 0 is a correct answer for two of the cases; a value left unwritten
        // would otherwise pass.
        int bits = -1;
        eyetracker_get_capabilities(trackers[i], &bits);
        EXPECT_EQ(bits, cases[i].bits) << cases[i].name;
        EXPECT_EQ(eyetracker_get_user_position_guide_stream_support(trackers[i]), 0) << cases[i].name;
    }
}

// Tested in the order prp, tcp, ktp, wherever the letters stand.
TEST(EyetrackerProtocol, RunningProtocolByAddress) {
    const struct {
        const char* address;
        int protocol;
    } cases[] = {
        {"kavri-prp://one", EYETRACKER_PROTOCOL_PRP},
        {"qet-tcp://127.0.0.2", EYETRACKER_PROTOCOL_TCP},
        {"kavri-ktp://sim", EYETRACKER_PROTOCOL_KTP},
        {"kavri-ktp://tcp-host", EYETRACKER_PROTOCOL_TCP},
        {"qet-tcp://prp", EYETRACKER_PROTOCOL_PRP},
        {"ktp", EYETRACKER_PROTOCOL_KTP},
        {"http://host", EYETRACKER_PROTOCOL_UNKNOWN},
        {"", EYETRACKER_PROTOCOL_UNKNOWN},
        {nullptr, EYETRACKER_PROTOCOL_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eyetracker_protocol_of_address(c.address), c.protocol) << (c.address ? c.address : "NULL");
}

TEST_F(Eyetracker, AddressesAreReadInFullOrCutTo255) {
    // The prefix has 12 characters, so the address is 12 + 288 = 300 long: 45 more than the 255
    // that the fixed-size read returns.
    const std::string address = "kavri-prp://" + std::string(288, 'a');
    KavriRynEyeTracker* t = eyetracker_create(address.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_ADDRESS), address.substr(0, 255));
    char* whole = eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS);
    EXPECT_EQ(std::string(whole), address);
    // The copy belongs to the caller and is given back with free.
    std::free(whole);
    eyetracker_destroy(t);
}

TEST_F(Eyetracker, AnAddressNobodyAnswersFailsOnceAfterOneRetry) {
    // Taken before the report, so the time measured covers both attempts and the pause between
    // them.
    const uint64_t start = get_time_ms();
    KavriRynEyeTracker* t = report("kavri-prp://nobody");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    EXPECT_GE(get_time_ms() - start, 200u) << "the second attempt comes 200 ms after the first";
    const std::string line =
        "File browser failed to connect to eye tracker on kavri-prp://nobody Error: "
        "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED";
    ASSERT_TRUE(logs.wait_for(line));
    // Later checks keep the status and say nothing more.
    std::this_thread::sleep_for(2300ms);
    // The first count is for the error line itself; the second takes in every line that names the
    // address, so a message for the retry or for a later check would show up there.
    EXPECT_EQ(logs.count(line, KAVRI_LOG_LEVEL_ERROR), 1u);
    EXPECT_EQ(logs.count("kavri-prp://nobody"), 1u);
    EXPECT_EQ(eyetracker_get_status(t), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
}

TEST_F(Eyetracker, ALossIsToldOnceAndARestorationOnceAfterAReport) {
    fake& r = runtime("one", "KS-1");
    KavriRynEyeTracker* t = connected_then_lost(r);
    // The loss may leave one of several failure statuses, so the test asks only that the tracker
    // is not connected.
    ASSERT_NE(eyetracker_get_status(t), KAVRI_RYN_STATUS_OK);
    // Two more checks of the failed tracker.
    std::this_thread::sleep_for(4300ms);
    EXPECT_EQ(logs.count(lost, KAVRI_LOG_LEVEL_ERROR), 1u);
    EXPECT_EQ(notifications.types(t), std::vector<int>{KAVRI_RYN_NOTIFICATION_CONNECTION_LOST});

    ASSERT_TRUE(r.start());
    // The report finds the lost tracker by its address and hands back the same handle, so
    // subscribers and callers keep what they hold across the loss.
    EXPECT_EQ(report("kavri-prp://one"), t);
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    ASSERT_TRUE(logs.wait_for("Connection to eye tracker restored kavri-prp://one (KS-1)"));
    // Leaves time for another check after the restoration, which must not announce it again.
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(logs.count("Connection to eye tracker restored", KAVRI_LOG_LEVEL_INFORMATION), 1u);
    // One line for the first connection and one for the connection after the loss; a restoration
    // is told in addition to being found, not in its place.
    EXPECT_EQ(logs.count("found and connected to kavri-prp://one"), 2u);
    EXPECT_EQ(notifications.types(t), (std::vector<int>{KAVRI_RYN_NOTIFICATION_CONNECTION_LOST,
                                                         KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED}));
}

// A report makes a lost tracker new again; a check that restores it and then
// fails is a second loss, told after the restoration, not a failed first connection.
TEST_F(Eyetracker, AFailureAfterARestorationInTheSameCheckIsALoss) {
    fake& r = runtime("one", "KS-1");
    KavriRynEyeTracker* t = connected_then_lost(r);

    // The rule is in place before the runtime starts again, so the connection itself succeeds and
    // the first property read fails. That gives a restoration and a new loss within one check.
    fake::rule_t refuse;
    refuse.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    refuse.error = PRP_ERROR_ENUM_OPERATION_FAILED;
    r.add_rule(refuse);
    ASSERT_TRUE(r.start());
    EXPECT_EQ(report("kavri-prp://one"), t);
    // The line was already logged once by connected_then_lost, so the second loss is the second
    // occurrence.
    ASSERT_TRUE(logs.wait_for(lost, 2));
    EXPECT_EQ(logs.count("failed to connect"), 0u);
    EXPECT_EQ(notifications.types(t),
              (std::vector<int>{KAVRI_RYN_NOTIFICATION_CONNECTION_LOST, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED,
                                KAVRI_RYN_NOTIFICATION_CONNECTION_LOST}));
}

// The pump marks a lost tracker failed and a browser reports its address before
// the next check: that check still tells a loss, not a failed first connection.
TEST_F(Eyetracker, AFailureMarkedAndReportedBetweenChecksIsALoss) {
    fake& r = runtime("one", "KS-1");
    KavriRynEyeTracker* t = report("kavri-prp://one");
    notifications.watch(t);
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    // The order matters: the runtime is gone before the status is set, so the check that the
    // report brings about cannot connect again and hide the loss.
    r.stop();
    eyetracker_set_status(t, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(report("kavri-prp://one"), t);
    // Waits for any first notification and then compares the whole list, so a wrong type fails at
    // once with its value shown.
    ASSERT_TRUE(eventually([&] { return !notifications.types(t).empty(); }));
    EXPECT_EQ(notifications.types(t), std::vector<int>{KAVRI_RYN_NOTIFICATION_CONNECTION_LOST});
    EXPECT_EQ(logs.count(lost), 1u);
    EXPECT_EQ(logs.count("failed to connect"), 0u);
}

TEST_F(Eyetracker, AFirstConnectionAfterFailedAttemptsCountsAsARestoration) {
    KavriRynEyeTracker* t = report("kavri-prp://late");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    // The runtime appears only after the address has settled as failed; put up earlier, it could
    // be reached by the retry, and this would be an ordinary first connection.
    runtime("late", "KS-LATE");
    report("kavri-prp://late");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    // Said before the identity is read, so the serial number is not known yet.
    EXPECT_TRUE(logs.wait_for("Connection to eye tracker restored kavri-prp://late ()"));
}

TEST_F(Eyetracker, ADeviceWithoutAReadableNameConnectsAndIsAskedAtEveryCheck) {
    fake& r = runtime("nameless", "KS-N");
    // Refuses property reads as not supported. The tracker then stays connected with an empty
    // name, whereas the failed operation used as the error in the restoration test above ends the
    // connection. The serial number still arrives, so it does not depend on these reads.
    fake::rule_t refuse;
    refuse.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    refuse.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    r.add_rule(refuse);
    KavriRynEyeTracker* t = report("kavri-prp://nameless");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_DEVICE_NAME), "");
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER), "KS-N");
    // The count so far is the baseline; it has to grow without another report, which shows that
    // the periodic check asks for the name again.
    const size_t asked = name_reads(r);
    EXPECT_TRUE(eventually([&] { return name_reads(r) > asked; }));
    EXPECT_EQ(eyetracker_get_status(t), KAVRI_RYN_STATUS_OK);
}

TEST_F(Eyetracker, TheKnownDeviceUnderASecondAddressMovesThereWhileAThreadWaitsOnIt) {
    runtime("first", "KS-SAME");
    KavriRynEyeTracker* first = report("kavri-prp://first");
    ASSERT_TRUE(settles_at(first, KAVRI_RYN_STATUS_OK));
    // Same serial number as the first runtime, so what answers at the second address counts as the
    // device already known.
    fake& second = runtime("second", "KS-SAME");

    // Starts as a real handle so that the null expected below must have been written by the call.
    KavriRynEyeTracker* got = first;
    int status = -1;
    // The call makes a tracker for the second address, which on connecting turns out to be the
    // known device. The known tracker takes over the address, and the waiting call has to end with
    // a failure and no handle instead of waiting for a tracker that has been replaced.
    std::thread waiter([&] { status = eyetrackercache_connect_by_address("kavri-prp://second", &got); });
    waiter.join();
    EXPECT_EQ(status, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(property(first, EYETRACKER_PROPERTY_ADDRESS), "kavri-prp://second");
    // The first tracker keeps its handle and connects at the new address.
    EXPECT_TRUE(eventually([&] { return second.accepted(fake::COMMAND) >= 2; }));
    // Polled because the list holds connected trackers only, and the first one is missing from it
    // while it reconnects.
    EXPECT_TRUE(eventually([&] {
        size_t count = 0;
        KavriRynEyeTracker* listed[4] = {};
        eyetrackercache_get_eyetrackers(listed, 4, &count);
        return count == 1 && listed[0] == first;
    }));
    EXPECT_EQ(eyetrackercache_create_or_get_by_address("kavri-prp://second"), first);
}

TEST_F(Eyetracker, ADifferentDeviceAtAKnownAddressGetsAFreshTracker) {
    auto& old_runtime = runtime("desk", "KS-OLD");
    KavriRynEyeTracker* old_tracker = report("kavri-prp://desk");
    ASSERT_TRUE(settles_at(old_tracker, KAVRI_RYN_STATUS_OK));
    old_runtime.stop();
    // The old tracker must have noticed the loss before a new runtime takes the address; otherwise
    // the report below would find it still connected and leave it alone.
    ASSERT_TRUE(eventually([&] { return eyetracker_get_status(old_tracker) != KAVRI_RYN_STATUS_OK; }));
    runtimes.clear();
    runtime("desk", "KS-NEW");
    // The report still returns the old handle, since the address is all it has to go by. That
    // another device answers is learned only when the tracker connects and reads the serial
    // number.
    EXPECT_EQ(report("kavri-prp://desk"), old_tracker);
    KavriRynEyeTracker* fresh = nullptr;
    ASSERT_TRUE(eventually([&] {
        fresh = eyetrackercache_get_by_serial_number("KS-NEW");
        // A successful lookup takes a reference, so each poll gives its own back; without this
        // they would pile up as the loop runs.
        if (fresh != nullptr) eyetracker_release(fresh);
        return fresh != nullptr && eyetracker_get_status(fresh) == KAVRI_RYN_STATUS_OK;
    }));
    EXPECT_NE(fresh, old_tracker);
    EXPECT_EQ(property(fresh, EYETRACKER_PROPERTY_ADDRESS), "kavri-prp://desk");
    EXPECT_EQ(property(old_tracker, EYETRACKER_PROPERTY_SERIAL_NUMBER), "KS-OLD");
    // The old tracker keeps its serial number but loses the address, so the address leads to the
    // fresh tracker alone and the old one stays failed.
    EXPECT_EQ(property(old_tracker, EYETRACKER_PROPERTY_ADDRESS), "");
    EXPECT_EQ(eyetracker_get_status(old_tracker), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address("kavri-prp://desk"), fresh);
}

// Atomic because requests run on the tracker's task thread while the test reads the count.
std::atomic<int> requests_run{0};

// Returns 42 when it is given an open device and -1 when it is not, so the result shows both that
// the request ran and that the tracker was connected.
int count_request(KavriRynEyeTracker*, kavri_device_t** device, void*) {
    requests_run++;
    return *device != nullptr ? 42 : -1;
}

TEST_F(Eyetracker, RequestsRunConnectedAndNeverOnAFailedTracker) {
    KavriRynEyeTracker *connected, *failed;
    ASSERT_NO_FATAL_FAILURE(connected_and_failed(connected, failed));
    requests_run = 0;
    EXPECT_EQ(eyetracker_call(connected, count_request, nullptr, 1), 42);
    EXPECT_EQ(eyetracker_call(failed, count_request, nullptr, 1), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    // With 0 as the last argument the call does not wait: it returns 0, not the 42 of the request,
    // which may still be queued.
    EXPECT_EQ(eyetracker_call(connected, count_request, nullptr, 0), 0);
    // Two runs in all: the waited one and the unwaited one on the connected tracker. The request
    // to the failed tracker was turned down without running.
    EXPECT_TRUE(eventually([] { return requests_run.load() == 2; }));
    // A missing tracker or function is refused with a fatal error, which differs from the
    // connection failure of a tracker that exists.
    EXPECT_EQ(eyetracker_call(nullptr, count_request, nullptr, 1), KAVRI_RYN_STATUS_FATAL_ERROR);
    EXPECT_EQ(eyetracker_call(connected, nullptr, nullptr, 1), KAVRI_RYN_STATUS_FATAL_ERROR);
}

TEST_F(Eyetracker, PeriodicCallsRunWithoutConnectingUntilRemoved) {
    KavriRynEyeTracker* t = report("kavri-prp://nobody");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It is set to 0 separately so that a repeated run of the test starts afresh.
    static std::atomic<int> runs{0};
    runs = 0;
    eyetracker_periodic_call* call = nullptr;
    ASSERT_EQ(eyetracker_periodic_call_add(
                  t, [](KavriRynEyeTracker*, kavri_device_t** device, void*) { return runs++, *device == nullptr ? 0 : 1; },
                  nullptr, 10, &call),
              KAVRI_RYN_STATUS_OK);
    ASSERT_TRUE(eventually([] { return runs.load() >= 3; }));
    eyetracker_periodic_call_remove(t, call);
    // Read after the removal has returned. For the count to stay the same from here on, a run that
    // was under way must have ended by then.
    const int after = runs.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.load(), after);
    EXPECT_EQ(eyetracker_get_status(t), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
}

TEST_F(Eyetracker, TwoThreadsWaitingOnOneConnectingTrackerBothReturn) {
    fake& r = runtime("slow", "KS-SLOW");
    fake::rule_t slow;
    slow.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    // Connecting takes at least 300 ms, long enough for both threads to be waiting on the same
    // tracker before it settles.
    slow.delay = 300ms;
    r.add_rule(slow);
    KavriRynEyeTracker* got[2] = {nullptr, nullptr};
    int status[2] = {-1, -1};
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i)
        waiters[i] = std::thread([&, i] { status[i] = eyetrackercache_connect_by_address("kavri-prp://slow", &got[i]); });
    for (std::thread& w : waiters) w.join();
    EXPECT_EQ(status[0], KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(status[1], KAVRI_RYN_STATUS_OK);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
}

TEST_F(Eyetracker, ADestroyedTrackerSendsNothingMoreEvenWithRequestsQueuedAndAReport) {
    fake& r = runtime("one", "KS-1");
    KavriRynEyeTracker* t = eyetracker_create("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    // Hold the task thread so that everything below queues behind it.
    static kavri_threads_cond_t* release = kavri_threads_cond_create();
    // Queued without waiting. Waiting here would block the test for good, since it is the test
    // that gives the signal further down.
    ASSERT_EQ(eyetracker_call_no_context(t, [](void*) { return kavri_threads_cond_wait_infinite(release), 0; }, nullptr, 0),
              KAVRI_RYN_STATUS_OK);
    requests_run = 0;
    eyetracker_call(t, count_request, nullptr, 0);
    eyetracker_set_status(t, KAVRI_RYN_STATUS_UNINITIALIZED);  // a new check, queued
    int waited = -1;
    // This call waits for its result, so it needs a thread of its own while the task thread is
    // held.
    std::thread requester([&] { waited = eyetracker_call(t, count_request, nullptr, 1); });
    // Both baselines are taken while the task thread is held, so a read or connection made by the
    // queued work would raise the counts.
    const size_t reads = name_reads(r);
    const int connections = r.accepted(fake::COMMAND);
    std::thread destroyer([&] { eyetracker_destroy(t); });
    // The signal is given only after the tracker is marked as closing. Released earlier, the task
    // thread could run the queued requests before it learned that it should drop them.
    ASSERT_TRUE(eventually([&] { return eyetracker_is_closing(t) == 1; }));
    kavri_threads_cond_signal(release);
    destroyer.join();
    requester.join();
    // The waiting caller is woken with an error, not left behind with a request that will not run.
    EXPECT_EQ(waited, KAVRI_RYN_STATUS_FATAL_ERROR);
    EXPECT_EQ(requests_run.load(), 0);
    EXPECT_EQ(name_reads(r), reads);
    EXPECT_EQ(r.accepted(fake::COMMAND), connections);
    EXPECT_TRUE(eventually([&] { return r.open_connections(fake::COMMAND) == 0; }));
}

TEST_F(Eyetracker, QueuedMessagesOutliveTheirTracker) {
    // Created directly and not through the cache, which would give one tracker for both calls. The
    // two share an address but are separate objects.
    KavriRynEyeTracker* gone = eyetracker_create("kavri-prp://shared");
    KavriRynEyeTracker* same_address = eyetracker_create("kavri-prp://shared");
    ASSERT_TRUE(settles_at(gone, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    struct errors {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    static errors on_gone, on_same;
    auto record = [](KavriResearchStreamErrorReport* report, void* user_data) {
        auto* e = static_cast<errors*>(user_data);
        // The callback runs on the dispatch thread while the test polls the same list, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> hold(e->mutex);
        e->texts.push_back(report->message);
    };
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(gone, record, &on_gone), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address, record, &on_same), KAVRI_RYN_STATUS_OK);
    notifications.watch(gone);

    // A logger holds the dispatch thread while the tracker goes.
    logs.detach();
    static kavri_threads_cond_t* release = kavri_threads_cond_create();
    ASSERT_EQ(kavri_ryn_logging_subscribe([](int64_t, int32_t, int32_t, const char* text) {
                  // Blocks on this one text only, so other log messages pass through without a
                  // signal.
                  if (std::strcmp(text, "hold") == 0) kavri_threads_cond_wait_infinite(release);
              }),
              KAVRI_RYN_STATUS_OK);
    // Queued first, this message stops the dispatch thread; the stream error and the notification
    // then wait behind it, and both are still undelivered when the tracker is destroyed.
    log_message(2, "hold");
    kavri_ryn_report_stream_error(gone, "late");
    KavriRynNotification n{};
    // An arbitrary type that is looked for again below to recognise this notification.
    n.notification_type = 7;
    report_notification(gone, &n);
    eyetracker_destroy(gone);
    kavri_threads_cond_signal(release);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(on_same.mutex);
        return !on_same.texts.empty();
    }));
    EXPECT_TRUE(eventually([&] { return notifications.types(gone) == std::vector<int>{7}; }));
    std::lock_guard<std::mutex> hold(on_same.mutex);
    // The text still names the address although its tracker is gone, so what the message needs was
    // taken when it was queued. It reaches the other tracker's subscriber at that address, while
    // the destroyed tracker's own subscription gets nothing.
    EXPECT_NE(on_same.texts[0].find("Eye Tracker Address: kavri-prp://shared\n"), std::string::npos);
    EXPECT_TRUE(on_gone.texts.empty());
    kavri_ryn_logging_unsubscribe();
    eyetracker_destroy(same_address);
}

using Eyetrackercache = tracker_layer;

// Slashes at the end are dropped before the lookup, so one, one/ and one/// are a single tracker.
// Letter case is kept, so ONE is another. An address of slashes alone shrinks to the empty
// address, which also has one tracker.
TEST_F(Eyetrackercache, OneTrackerPerAddressSpelledExactly) {
    KavriRynEyeTracker* t = report("kavri-prp://one");
    EXPECT_EQ(report("kavri-prp://one"), t);
    EXPECT_EQ(report("kavri-prp://one///"), t);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address("kavri-prp://one/"), t);
    EXPECT_NE(report("kavri-prp://ONE"), t);
    EXPECT_EQ(property(report("///"), EYETRACKER_PROPERTY_ADDRESS), "");
    EXPECT_EQ(report(""), report("/"));
}

TEST_F(Eyetrackercache, AReportChecksAFailedTrackerAtOnceAndLeavesAConnectedOneAlone) {
    KavriRynEyeTracker *connected, *failed;
    ASSERT_NO_FATAL_FAILURE(connected_and_failed(connected, failed));
    report("kavri-prp://nobody");
    report("kavri-prp://one");
    EXPECT_EQ(eyetracker_get_status(connected), KAVRI_RYN_STATUS_OK);
    // The first such line dates from the connection that failed during setup, so the second one
    // shows that the report led to a new attempt.
    EXPECT_TRUE(logs.wait_for("failed to connect to eye tracker on kavri-prp://nobody", 2));
}

TEST_F(Eyetrackercache, ListsOnlyConnectedTrackersUpToTheCapacity) {
    std::vector<KavriRynEyeTracker*> connected;
    for (const char* name : {"a", "b", "c"}) {
        runtime(name, std::string("KS-") + name);
        connected.push_back(report(std::string("kavri-prp://") + name));
    }
    KavriRynEyeTracker* failed = report("kavri-prp://nobody");
    for (KavriRynEyeTracker* t : connected) ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    ASSERT_TRUE(settles_at(failed, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED));
    // The list comes back in order of handle value, not of reporting, so the expected handles are
    // sorted the same way before they are compared.
    std::sort(connected.begin(), connected.end());

    size_t count = 0;
    // With capacity 0 the array may be null, and the call gives just the count.
    eyetrackercache_get_eyetrackers(nullptr, 0, &count);
    EXPECT_EQ(count, 3u);
    // The second slot lies beyond the capacity of 1 passed below and must stay null. The count is
    // still 3, the number of connected trackers and not the number written, so a caller can tell
    // that its array was too small.
    KavriRynEyeTracker* one[2] = {nullptr, nullptr};
    eyetrackercache_get_eyetrackers(one, 1, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one[0], connected[0]);
    EXPECT_EQ(one[1], nullptr);
    KavriRynEyeTracker* all[4] = {};
    eyetrackercache_get_eyetrackers(all, 4, &count);
    EXPECT_EQ(std::vector<KavriRynEyeTracker*>(all, all + 3), connected);
}

TEST_F(Eyetrackercache, ClearRemovesEveryTrackerAndAReportMakesANewOne) {
    // Clearing a cache that holds no trackers yet must do no harm.
    eyetrackercache_clear();
    runtime("one", "KS-1");
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    EXPECT_EQ(eyetracker_is_known(t), 1);
    eyetrackercache_clear();
    EXPECT_EQ(eyetracker_is_known(t), 0);
    // Starts at 1 so that the 0 expected below has to be written by the call.
    size_t count = 1;
    eyetrackercache_get_eyetrackers(nullptr, 0, &count);
    EXPECT_EQ(count, 0u);
    KavriRynEyeTracker* again = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(again, KAVRI_RYN_STATUS_OK));
    // A second found line and not a restoration: the new tracker knows nothing of the one that was
    // cleared.
    EXPECT_TRUE(logs.wait_for("File browser found and connected to kavri-prp://one (KS-1)", 2));
}

TEST_F(Eyetrackercache, KnownHandlesAreOnlyThoseInTheCacheWhileTheLayerIsUp) {
    KavriRynEyeTracker* t = report("kavri-prp://one");
    // Gives an address that is valid but holds no tracker. The check has to look the pointer up,
    // because reading it as a tracker would run past this int.
    int stranger = 0;
    EXPECT_EQ(eyetracker_is_known(t), 1);
    EXPECT_EQ(eyetracker_is_known(nullptr), 0);
    EXPECT_EQ(eyetracker_is_known(reinterpret_cast<KavriRynEyeTracker*>(&stranger)), 0);
    // The flag is cleared by hand and set again below. The check in between is an EXPECT, which
    // does not leave the test on failure, so the flag is put back either way.
    kavri_ryn_initialized = 0;
    EXPECT_EQ(eyetracker_is_known(t), 0);
    kavri_ryn_initialized = 1;
}

TEST_F(Eyetrackercache, ASerialNumberFindsItsTrackerWithAReference) {
    runtime("one", "KS-1");
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    KavriRynEyeTracker* found = eyetrackercache_get_by_serial_number("KS-1");
    EXPECT_EQ(found, t);
    // Only this lookup needs a release; the two that follow find nothing and return null.
    eyetracker_release(found);
    EXPECT_EQ(eyetrackercache_get_by_serial_number("KS-2"), nullptr);
    EXPECT_EQ(eyetrackercache_get_by_serial_number(nullptr), nullptr);
}

}  // namespace
}  // namespace research_test
