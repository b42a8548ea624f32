// Start-up, shutdown and find-all of the whole layer, browser thread included,
// each test in a fresh working directory.
#include <fstream>

#include "research_fixture.h"

namespace research_test {
namespace {

// Drives the layer through its public start, stop and find-all calls, and checks both the status
// each step returns and the globals it leaves behind. A test starts with the layer down and brings
// it up itself, because some of them need runtimes, an address file or a logger in place first.
// TearDown stops a layer the test left running, so a test that ends early at a failed ASSERT does
// not hand a live layer to the next one. Results that come from other threads are polled for, not
// read once.
class Layer : public ::testing::Test {
protected:
    void SetUp() override { short_prp_timeouts(); }
    void TearDown() override {
        // Some tests stop the layer themselves, and a second stop would answer NOT_INITIALIZED and
        // fail the check below.
        if (kavri_ryn_initialized.load() != 0) {
            EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
        }
        // Detached after the stop, so messages logged during shutdown still reach the collector.
        logs.detach();
        prp_client_set_default_timeouts(nullptr);
    }
    fresh_directory directory;
    research_logs logs;
};

void no_logger(int64_t, int32_t, int32_t, const char*) {}
void stream_error_ignored(KavriResearchStreamErrorReport*, void*) {}

TEST_F(Layer, StartsOnceAndStopsOnce) {
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    kavri_api_t* api = vl_api_context.load();
    const uint64_t started = initialize_time.load();
    EXPECT_NE(api, nullptr);
    EXPECT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_ALREADY_INITIALIZED);
    // A refused second start must leave the running layer alone: the same context pointer and the
    // same start time show that nothing was created again.
    EXPECT_EQ(vl_api_context.load(), api);
    EXPECT_EQ(initialize_time.load(), started);
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(vl_api_context.load(), nullptr);
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_NOT_INITIALIZED);
}

TEST_F(Layer, CallsAnswerNotInitializedWhileDown) {
    size_t count = 0;
    // Starts as a non-null pointer, so the null found below must have been written by the failing
    // call.
    KavriResearchEyeTrackerList* list = reinterpret_cast<KavriResearchEyeTrackerList*>(&count);
    int stranger = 0;
    // The address of a plain int, not of a tracker: while the layer is down, the calls have to
    // answer from its state and not from what this points to.
    auto* tracker = reinterpret_cast<KavriRynEyeTracker*>(&stranger);
    EXPECT_EQ(kavri_ryn_terminate(), 16);
    EXPECT_EQ(kavri_ryn_find_all_eyetrackers(nullptr, 0, &count), 16);
    // With the layer down its state is checked before the argument; once it is up, the same null
    // count gives INVALID_PARAMETER.
    EXPECT_EQ(kavri_ryn_find_all_eyetrackers(nullptr, 0, nullptr), 16);
    EXPECT_EQ(kavri_research_find_all_eyetrackers(&list), 16);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker, stream_error_ignored, nullptr), 16);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(tracker, stream_error_ignored), 16);
    EXPECT_EQ(kavri_ryn_report_stream_error(tracker, "x"), 16);
    EXPECT_EQ(eyetracker_is_known(tracker), 0);
    // Here the order is the other way round: a null list pointer is refused with 10 even though
    // the layer is down.
    EXPECT_EQ(kavri_research_find_all_eyetrackers(nullptr), 10);
}

TEST_F(Layer, FindAllAnswersNoEarlierThanTwoSecondsAfterStartUp) {
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    const uint64_t started = initialize_time.load();
    size_t count = 7;
    EXPECT_EQ(kavri_ryn_find_all_eyetrackers(nullptr, 0, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_LT(get_time_ms() - started, 1000u) << "a NULL count is refused without waiting";
    // The two seconds run from start-up, not from the call: after these 300 ms, about 1700 ms of
    // waiting are left.
    sleep_ms(300);
    EXPECT_EQ(kavri_ryn_find_all_eyetrackers(nullptr, 0, &count), KAVRI_RYN_STATUS_OK);
    EXPECT_GE(get_time_ms() - started, 2000u);
    EXPECT_EQ(count, 0u);
    sleep_ms(500);
    const uint64_t asked = get_time_ms();
    EXPECT_EQ(kavri_ryn_find_all_eyetrackers(nullptr, 0, &count), KAVRI_RYN_STATUS_OK);
    EXPECT_LT(get_time_ms() - asked, 1000u) << "2.5 s after start-up it answers at once";
}

TEST_F(Layer, TheListFormIsEmptyWithoutTrackers) {
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    KavriResearchEyeTrackerList* list = nullptr;
    ASSERT_EQ(kavri_research_find_all_eyetrackers(&list), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    // An empty result is still an allocated list that the caller must free; just its array is
    // null.
    EXPECT_EQ(list->eyetrackers, nullptr);
    kavri_research_free_eyetrackers(list);
    kavri_research_free_eyetrackers(nullptr);
}

TEST_F(Layer, FindsATrackerTheFileNamesAndOneALocalRuntimeServes) {
    auto listed = start_runtime("listed", "KS-FILE");
    auto local = start_runtime("local", "KS-LOCAL");
    ASSERT_NE(listed, nullptr);
    ASSERT_NE(local, nullptr);
    std::ofstream("eyetrackers.txt") << "kavri-prp://listed\nkavri-prp://nobody\n";
    // Attached before start-up, so that the browsers' first connection messages are not missed.
    logs.attach();
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    // The local browser reports the runtime of the listed address too; one tracker each.
    ASSERT_TRUE(logs.wait_for("found and connected to kavri-prp://local (KS-LOCAL)"));
    ASSERT_TRUE(logs.wait_for("found and connected to kavri-prp://listed (KS-FILE)"));
    KavriResearchEyeTrackerList* list = nullptr;
    ASSERT_EQ(kavri_research_find_all_eyetrackers(&list), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(list->count, 2u);
    std::vector<std::string> serials;
    for (size_t i = 0; i < list->count; ++i) {
        EXPECT_EQ(eyetracker_is_known(list->eyetrackers[i]), 1);
        serials.push_back(property(list->eyetrackers[i], EYETRACKER_PROPERTY_SERIAL_NUMBER));
    }
    // The list promises no order, so the serials are sorted before they are compared.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"KS-FILE", "KS-LOCAL"}));
    EXPECT_TRUE(logs.wait_for("File browser failed to connect to eye tracker on kavri-prp://nobody"));
    // Copied out before the list is freed. After the stop the pointer serves as a key to look up
    // and is not dereferenced here.
    KavriRynEyeTracker* one = list->eyetrackers[0];
    kavri_research_free_eyetrackers(list);
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(eyetracker_is_known(one), 0);
    EXPECT_TRUE(eventually([&] { return listed->open_connections(fake::COMMAND) == 0; }));
}

TEST_F(Layer, ARestartWorksWithTheLoggerUnset) {
    logs.attach();
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    // Another logger is taken: the first one is gone.
    EXPECT_EQ(kavri_ryn_logging_subscribe(no_logger), KAVRI_RYN_STATUS_OK);
    kavri_ryn_logging_unsubscribe();
    auto runtime = start_runtime("again", "KS-AGAIN");
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    logs.attach();
    size_t count = 0;
    // A browser needs time to find and connect to the runtime, so a successful call may still
    // count 0 at first.
    EXPECT_TRUE(eventually([&] {
        return kavri_ryn_find_all_eyetrackers(nullptr, 0, &count) == KAVRI_RYN_STATUS_OK && count == 1;
    }));
}

TEST_F(Layer, TerminateInsideAResearchCallbackIsRefusedAtOnce) {
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    // Static because a lambda passed as a plain function pointer cannot capture. The value -1
    // means the callback has not run yet.
    static std::atomic<int> inside{-1};
    inside = -1;
    ASSERT_EQ(kavri_ryn_logging_subscribe([](int64_t, int32_t, int32_t, const char* text) {
                  if (std::strcmp(text, "terminate here") == 0) inside = kavri_ryn_terminate();
              }),
              KAVRI_RYN_STATUS_OK);
    log_message(2, "terminate here");
    ASSERT_TRUE(eventually([] { return inside.load() != -1; }));
    EXPECT_EQ(inside.load(), KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS);
    // The refused stop changed nothing: the layer is still up, and the same call succeeds below
    // from outside the callback.
    EXPECT_EQ(kavri_ryn_initialized.load(), 1);
    kavri_ryn_logging_unsubscribe();
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
}

TEST_F(Layer, ATerminateWaitsForEverythingQueuedAndLeavesNoThread) {
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    auto runtime = start_runtime("busy", "KS-BUSY");
    KavriRynEyeTracker* t = eyetrackercache_create_or_get_by_address("kavri-prp://busy");
    ASSERT_TRUE(eventually([&] { return eyetracker_get_status(t) == KAVRI_RYN_STATUS_OK; }));
    logs.attach();
    for (int i = 0; i < 50; ++i) log_message(2, "queued %d", i);
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    // Read without waiting: the last of the 50 messages must have been delivered, once, by the
    // time terminate returned.
    EXPECT_EQ(logs.count("queued 49"), 1u);
    EXPECT_TRUE(eventually([&] { return runtime->open_connections(fake::COMMAND) == 0; }));
}

}  // namespace
}  // namespace research_test
