// The stream calls of the research API: the converted records as applications
// receive them, the lower and upper calls' checks, and who owns the converting
// callback's wrapper, end to end against a fake runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "research/eye_images.h"
#include "research/research_streams.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

// A layer record with a different value in every field, NaN in a few.
KavriRynGazeData distinct_gaze() {
    // Value-initialised, so the fields that are not assigned below hold zero rather than stack
    // contents when the eyes are compared.
    KavriRynGazeData g{};
    float* fields[] = {&g.left.gaze_point_on_display_area.x, &g.left.gaze_point_on_display_area.y,
                       &g.left.gaze_point_in_user_coordinates.x, &g.left.pupil_diameter,
                       &g.left.gaze_origin_in_track_box_coordinates.z, &g.right.gaze_point_on_display_area.x,
                       &g.right.gaze_origin_in_user_coordinates.y, &g.right.pupil_diameter};
    float v = 1.5f;
    // The step is added before the store, so the eight fields get 2.5, 3.5 and so on up to 9.5. No
    // two are equal, and a conversion that mixed up two of them would fail the comparison.
    for (float* f : fields) *f = (v += 1.0f);
    // The flags alternate within an eye and are opposite between the eyes (left 1, 0, 1 and right
    // 0, 1, 0), so swapped eyes show here as well.
    g.left.gaze_point_validity = 1;
    g.left.pupil_validity = 0;
    g.left.gaze_origin_validity = 1;
    g.right.gaze_point_validity = 0;
    g.right.pupil_validity = 1;
    g.right.gaze_origin_validity = 0;
    g.left.gaze_origin_in_user_coordinates.y = std::nanf("");
    g.right.gaze_point_in_user_coordinates.z = std::nanf("");
    g.device_time_stamp = 123456789;
    // Negative and far from the device time stamp, so that exchanged stamps or a lost sign would
    // show.
    g.system_time_stamp = -42;
    return g;
}

// Application side of a research gaze subscription. The object itself is the user data, and the
// mutex lets a test read the samples while the stream may still be delivering.
struct research_gaze {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<KavriResearchGazeSample> seen;
    void* user_data_seen = nullptr;
    static void receive(KavriResearchGazeSample* s, void* user_data) {
        auto* self = static_cast<research_gaze*>(user_data);
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->seen.push_back(*s);
            self->user_data_seen = user_data;
        }
        // Counted only after the sample is stored and the lock released: a test that sees the
        // count rise finds the sample in samples().
        self->calls.fetch_add(1);
    }
    // A second function, so that two registrations can share one tracker.
    static void receive_too(KavriResearchGazeSample* s, void* user_data) { receive(s, user_data); }
    // Hands out a copy made under the lock, so the caller can walk it while receive() goes on
    // appending.
    std::vector<KavriResearchGazeSample> samples() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
};

// Calls the converting callback directly, with a wrapper built by hand, so neither a tracker nor a
// runtime takes part.
TEST(ResearchStreamConversions, GazeSampleKeepsEyesAndPutsTimeStampsLast) {
    const KavriRynGazeData g = distinct_gaze();
    research_gaze app;
    // The wrapper carries the application's function as a plain void (*)(void). Calling it is
    // defined only after a cast back to its real signature.
    research_callback_wrapper w = {reinterpret_cast<void (*)(void)>(research_gaze::receive), &app};
    // The callback takes a non-const record; g stays untouched as the reference for the
    // comparisons.
    KavriRynGazeData copy = g;
    gaze_data_callback_wrapper(&copy, &w);
    const auto seen = app.samples();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(app.user_data_seen, &app);
    // Byte for byte, so NaN stays NaN with its bits.
    EXPECT_EQ(std::memcmp(&seen[0].left, &g.left, sizeof g.left), 0);
    EXPECT_EQ(std::memcmp(&seen[0].right, &g.right, sizeof g.right), 0);
    // NaN compares unequal even to itself, so an ordinary equality check could not be used here.
    EXPECT_TRUE(std::isnan(seen[0].left.gaze_origin_in_user_coordinates.y));
    EXPECT_EQ(seen[0].device_time_stamp, 123456789);
    EXPECT_EQ(seen[0].system_time_stamp, -42);
    // Pins the binary layout applications rely on: both eyes first, then the device stamp, then
    // the system stamp 8 bytes further on.
    EXPECT_EQ(offsetof(KavriResearchGazeSample, device_time_stamp), 2 * sizeof(KavriRynGazeEye));
    EXPECT_EQ(offsetof(KavriResearchGazeSample, system_time_stamp), 2 * sizeof(KavriRynGazeEye) + 8);
}

using ResearchStreams = streams_layer;

// Empty callbacks, one for each record type. The tests that use them care about the function's
// address as the key of a registration, not about what is delivered.
void ryn_gaze(KavriRynGazeData*, void*) {}
void research_gaze_callback(KavriResearchGazeSample*, void*) {}
void raw_image(KavriRynEyeImage*, void*) {}
void gif_image(KavriRynEyeImageGif*, void*) {}

// Every stream call with the tracker and callback given or NULL.
struct stream_call {
    // Used for SCOPED_TRACE, so that a failure in the loop tells which call it belongs to.
    const char* name;
    std::function<int(KavriRynEyeTracker*, bool with_callback)> call;
};

// The lambdas bring the differing signatures down to one. User data is NULL in each subscription,
// so the tracker, the callback and the initialized flag are left to decide the status. A new
// stream call needs an entry here to have its checks tested.
const stream_call stream_calls[] = {
    {"kavri_ryn_subscribe_to_gaze_data",
     [](KavriRynEyeTracker* t, bool c) { return kavri_ryn_subscribe_to_gaze_data(t, c ? ryn_gaze : nullptr, nullptr); }},
    {"kavri_ryn_subscribe_to_gaze_data_full",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_ryn_subscribe_to_gaze_data_full(t, c ? ryn_gaze : nullptr, nullptr, nullptr);
     }},
    {"kavri_ryn_unsubscribe_from_gaze_data",
     [](KavriRynEyeTracker* t, bool c) { return kavri_ryn_unsubscribe_from_gaze_data(t, c ? ryn_gaze : nullptr); }},
    {"kavri_research_subscribe_to_gaze_data",
     [](KavriRynEyeTracker* t, bool c) {
         // The research gaze calls take a callback for the converted sample, hence a function of
         // its own. The eye image calls of both levels share raw_image and gif_image.
         return kavri_research_subscribe_to_gaze_data(t, c ? research_gaze_callback : nullptr, nullptr);
     }},
    {"kavri_research_unsubscribe_from_gaze_data",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_research_unsubscribe_from_gaze_data(t, c ? research_gaze_callback : nullptr);
     }},
    {"kavri_ryn_subscribe_to_eye_image",
     [](KavriRynEyeTracker* t, bool c) { return kavri_ryn_subscribe_to_eye_image(t, c ? raw_image : nullptr, nullptr); }},
    {"kavri_ryn_unsubscribe_from_eye_image",
     [](KavriRynEyeTracker* t, bool c) { return kavri_ryn_unsubscribe_from_eye_image(t, c ? raw_image : nullptr); }},
    {"kavri_ryn_subscribe_to_eye_image_as_gif",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_ryn_subscribe_to_eye_image_as_gif(t, c ? gif_image : nullptr, nullptr);
     }},
    {"kavri_ryn_unsubscribe_from_eye_image_as_gif",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_ryn_unsubscribe_from_eye_image_as_gif(t, c ? gif_image : nullptr);
     }},
    {"kavri_research_subscribe_to_eye_image",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_research_subscribe_to_eye_image(t, c ? raw_image : nullptr, nullptr);
     }},
    {"kavri_research_unsubscribe_from_eye_image",
     [](KavriRynEyeTracker* t, bool c) { return kavri_research_unsubscribe_from_eye_image(t, c ? raw_image : nullptr); }},
    {"kavri_research_subscribe_to_eye_image_as_gif",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_research_subscribe_to_eye_image_as_gif(t, c ? gif_image : nullptr, nullptr);
     }},
    {"kavri_research_unsubscribe_from_eye_image_as_gif",
     [](KavriRynEyeTracker* t, bool c) {
         return kavri_research_unsubscribe_from_eye_image_as_gif(t, c ? gif_image : nullptr);
     }},
};

TEST_F(ResearchStreams, DownNullTrackerAndNullCallbackAreRefusedBeforeAnyRegistration) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    for (const stream_call& c : stream_calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr, true), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.call(t, false), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        // The flag is cleared directly instead of terminating the library, so t still exists. With
        // tracker and callback both given, the flag alone can cause the refusal, and it is set
        // again before the next entry is tried.
        kavri_ryn_initialized = 0;
        EXPECT_EQ(c.call(t, true), KAVRI_RYN_STATUS_NOT_INITIALIZED);
        kavri_ryn_initialized = 1;
    }
    // An id of -1 means that nothing is registered for the tracker: none of the refused
    // subscriptions left a trace.
    EXPECT_EQ(gaze_data_callback_id(t), -1);
    EXPECT_EQ(eye_image_callback_id(t), -1);
}

// Subscribes at one level and unsubscribes at the other, for raw and GIF images crosswise. This
// works only if both levels use the same registrations.
TEST_F(ResearchStreams, EyeImageCallsRegisterWithTheEyeImageModule) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    ASSERT_EQ(kavri_research_subscribe_to_eye_image(t, raw_image, nullptr), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_eye_image_as_gif(t, gif_image, nullptr), 0);
    EXPECT_GE(eye_image_callback_id(t), 0);
    ASSERT_EQ(kavri_ryn_unsubscribe_from_eye_image(t, raw_image), 0);
    // The GIF callback is still registered, so removing the raw one must not end the tracker's
    // registration; only the last removal brings the id back to -1.
    EXPECT_GE(eye_image_callback_id(t), 0);
    ASSERT_EQ(kavri_research_unsubscribe_from_eye_image_as_gif(t, gif_image), 0);
    EXPECT_EQ(eye_image_callback_id(t), -1);
}

TEST_F(ResearchStreams, ResearchGazeMatchesTheLayerRecordAndStopsWithTheApplicationsCallback) {
    fake& r = runtime("one", "KS-1");
    r.set_device_time(1'000'000);
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    gaze_counter layer;
    research_gaze app;
    // The same tracker feeds both subscriptions, so the layer's records serve as the expected
    // values for the converted samples.
    ASSERT_EQ(kavri_ryn_subscribe_to_gaze_data(t, gaze_counter::receive, &layer), 0);
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    int64_t time = 10'000'000;
    ASSERT_TRUE(flows_to(r, app.calls, time));
    const auto samples = app.samples();
    const auto records = layer.records();
    // Guards against a loop that finds no record with the same device time stamp and so checks
    // nothing.
    bool compared = false;
    for (const KavriRynGazeData& g : records)
        if (g.device_time_stamp == samples[0].device_time_stamp) {
            EXPECT_EQ(std::memcmp(&samples[0].left, &g.left, sizeof g.left), 0);
            EXPECT_EQ(std::memcmp(&samples[0].right, &g.right, sizeof g.right), 0);
            EXPECT_EQ(samples[0].system_time_stamp, g.system_time_stamp);
            compared = true;
        }
    EXPECT_TRUE(compared);
    // The application names its own function, the one it subscribed with, not the converting
    // callback.
    ASSERT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_gaze::receive), 0);
    // Removal waits for a call in progress: nothing arrives after it returned.
    const int after = app.calls.load();
    // The layer's own subscription is still in place and shows that data goes on flowing; without
    // it an unchanged count could just mean a silent stream.
    ASSERT_TRUE(flows_to(r, layer.calls, time));
    ASSERT_TRUE(flows_to(r, layer.calls, time));
    EXPECT_EQ(app.calls.load(), after);
    ASSERT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, gaze_counter::receive), 0);
}

std::atomic<int> frees{0};
// Counts and leaves the pointer alone, so a test can pass the address of a local variable as the
// user data to be freed.
void count_free(void*) { frees.fetch_add(1); }

// The wrapper of a duplicate is dropped with it; LeakSanitizer sees the rest.
TEST_F(ResearchStreams, SameResearchCallbackTwiceUnsubscribedOnceLeavesNothing) {
    fake& r = runtime("one", "KS-1");
    r.set_device_time(1'000'000);
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    research_gaze app;
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    // The duplicate is answered with success, like the first call, although it adds no second
    // delivery.
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    int64_t time = 10'000'000;
    ASSERT_TRUE(flows_to(r, app.calls, time));
    const auto seen = app.samples();
    // Strictly rising stamps: a sample delivered twice would put two equal stamps next to each
    // other.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].device_time_stamp, seen[i].device_time_stamp);
    // One removal is enough for both subscriptions, as the id of -1 confirms.
    ASSERT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_gaze::receive), 0);
    EXPECT_EQ(gaze_data_callback_id(t), -1);
    // A second subscription left for the layer's shutdown to free.
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive_too, &app), 0);
}

// Accepted by the registry but not queued: the registry keeps the user data and
// frees it once, when the registration goes.
TEST_F(ResearchStreams, RegistrationNotQueuedStaysTheRegistrysAndIsFreedOnce) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    research_gaze app;
    subscription_refuse_queuing_for_testing(1);
    // The call reports an error, yet the registration exists: the unsubscription below finds it
    // and returns 0.
    EXPECT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), KAVRI_RYN_STATUS_FATAL_ERROR);
    subscription_refuse_queuing_for_testing(0);
    EXPECT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_gaze::receive), 0);

    // The counter outlives a single test, so it starts from zero here.
    frees = 0;
    int owned = 0;
    // Holds the function the registration is known by and the function that frees its user data.
    // That is why gaze_counter::receive is subscribed below while ryn_gaze is what gets
    // unsubscribed.
    const KavriRynCallbackWrapperDescription description = {reinterpret_cast<void (*)(void)>(ryn_gaze), count_free};
    subscription_refuse_queuing_for_testing(1);
    EXPECT_EQ(kavri_ryn_subscribe_to_gaze_data_full(t, gaze_counter::receive, &owned, &description),
              KAVRI_RYN_STATUS_FATAL_ERROR);
    subscription_refuse_queuing_for_testing(0);
    // The failed call must not free the data, since the registration still holds it; the free
    // comes with the unsubscription.
    EXPECT_EQ(frees.load(), 0);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, ryn_gaze), 0);
    EXPECT_EQ(frees.load(), 1);
    // Refused before the registry: the user data stays the caller's.
    const KavriRynCallbackWrapperDescription needs_data = {nullptr, count_free};
    // A free function without user data is refused, and the count staying at 1 shows that it was
    // not called for this attempt.
    EXPECT_EQ(kavri_ryn_subscribe_to_gaze_data_full(t, gaze_counter::receive, nullptr, &needs_data),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(frees.load(), 1);
}

}  // namespace
}  // namespace research_test
