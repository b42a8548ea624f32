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
    KavriRynGazeData g{};
    float* fields[] = {&g.left.gaze_point_on_display_area.x, &g.left.gaze_point_on_display_area.y,
                       &g.left.gaze_point_in_user_coordinates.x, &g.left.pupil_diameter,
                       &g.left.gaze_origin_in_track_box_coordinates.z, &g.right.gaze_point_on_display_area.x,
                       &g.right.gaze_origin_in_user_coordinates.y, &g.right.pupil_diameter};
    float v = 1.5f;
    for (float* f : fields) *f = (v += 1.0f);
    g.left.gaze_point_validity = 1;
    g.left.pupil_validity = 0;
    g.left.gaze_origin_validity = 1;
    g.right.gaze_point_validity = 0;
    g.right.pupil_validity = 1;
    g.right.gaze_origin_validity = 0;
    g.left.gaze_origin_in_user_coordinates.y = std::nanf("");
    g.right.gaze_point_in_user_coordinates.z = std::nanf("");
    g.device_time_stamp = 123456789;
    g.system_time_stamp = -42;
    return g;
}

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
        self->calls.fetch_add(1);
    }
    // A second function, so that two registrations can share one tracker.
    static void receive_too(KavriResearchGazeSample* s, void* user_data) { receive(s, user_data); }
    std::vector<KavriResearchGazeSample> samples() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
};

TEST(ResearchStreamConversions, GazeSampleKeepsEyesAndPutsTimeStampsLast) {
    const KavriRynGazeData g = distinct_gaze();
    research_gaze app;
    research_callback_wrapper w = {reinterpret_cast<void (*)(void)>(research_gaze::receive), &app};
    KavriRynGazeData copy = g;
    gaze_data_callback_wrapper(&copy, &w);
    const auto seen = app.samples();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(app.user_data_seen, &app);
    // Byte for byte, so NaN stays NaN with its bits.
    EXPECT_EQ(std::memcmp(&seen[0].left, &g.left, sizeof g.left), 0);
    EXPECT_EQ(std::memcmp(&seen[0].right, &g.right, sizeof g.right), 0);
    EXPECT_TRUE(std::isnan(seen[0].left.gaze_origin_in_user_coordinates.y));
    EXPECT_EQ(seen[0].device_time_stamp, 123456789);
    EXPECT_EQ(seen[0].system_time_stamp, -42);
    EXPECT_EQ(offsetof(KavriResearchGazeSample, device_time_stamp), 2 * sizeof(KavriRynGazeEye));
    EXPECT_EQ(offsetof(KavriResearchGazeSample, system_time_stamp), 2 * sizeof(KavriRynGazeEye) + 8);
}

TEST(ResearchStreamConversions, HmdEyeGroupsComeAsDirectionPupilDiameterOriginPupilPosition) {
    KavriRynHmdGazeData g{};
    g.left = {{1, 2, 3}, 1, {4, 5, 6}, 0, 7, 1, {8, 9}, 0};
    g.right = {{11, 12, 13}, 0, {14, 15, std::nanf("")}, 1, 17, 0, {18, 19}, 1};
    g.device_time_stamp = 5;
    g.system_time_stamp = 6;
    KavriResearchHmdGazeSample r{};
    research_hmd_gaze_sample_convert(&g, &r);
    const std::pair<const KavriRynHmdGazeEye*, const KavriResearchHmdGazeEye*> eyes[] = {{&g.left, &r.left},
                                                                                         {&g.right, &r.right}};
    for (const auto& [from, to] : eyes) {
        EXPECT_EQ(std::memcmp(&to->gaze_direction, &from->gaze_direction, sizeof to->gaze_direction), 0);
        EXPECT_EQ(to->gaze_direction_validity, from->gaze_direction_validity);
        EXPECT_EQ(std::memcmp(&to->gaze_origin, &from->gaze_origin, sizeof to->gaze_origin), 0);
        EXPECT_EQ(to->gaze_origin_validity, from->gaze_origin_validity);
        EXPECT_EQ(to->pupil_diameter, from->pupil_diameter);
        EXPECT_EQ(to->pupil_diameter_validity, from->pupil_diameter_validity);
        EXPECT_EQ(to->pupil_position.x, from->pupil_position.x);
        EXPECT_EQ(to->pupil_position.y, from->pupil_position.y);
        EXPECT_EQ(to->pupil_position_validity, from->pupil_position_validity);
    }
    EXPECT_TRUE(std::isnan(r.right.gaze_origin.z));
    EXPECT_EQ(r.device_time_stamp, 5);
    EXPECT_EQ(r.system_time_stamp, 6);
    EXPECT_EQ(offsetof(KavriResearchHmdGazeEye, pupil_diameter), 16u);
    EXPECT_EQ(offsetof(KavriResearchHmdGazeEye, gaze_origin), 24u);
    EXPECT_EQ(offsetof(KavriResearchHmdGazeEye, pupil_position), 40u);

    const KavriRynUserPositionGuide u = {{0.1f, 0.2f, std::nanf("")}, 1, {0.4f, 0.5f, 0.6f}, 0};
    KavriResearchUserPositionSample p{};
    research_user_position_sample_convert(&u, &p);
    EXPECT_EQ(std::memcmp(&p, &u, sizeof p), 0);
}

using ResearchStreams = streams_layer;

using stream_call_fn = int (*)(KavriRynEyeTracker*, bool);

void ryn_gaze(KavriRynGazeData*, void*) {}
void research_gaze_callback(KavriResearchGazeSample*, void*) {}
void raw_image(KavriRynEyeImage*, void*) {}
void gif_image(KavriRynEyeImageGif*, void*) {}
void ryn_guide(KavriRynUserPositionGuide*, void*) {}
void research_guide(KavriResearchUserPositionSample*, void*) {}
void ryn_hmd(KavriRynHmdGazeData*, void*) {}
void research_hmd(KavriResearchHmdGazeSample*, void*) {}
void clock_exchange(KavriRynTimeSynchronizationData*, void*) {}
void openness(KavriRynEyeOpennessData*, void*) {}
void stream_error(KavriResearchStreamErrorReport*, void*) {}

// Subscribe and unsubscribe as one pair, with the callback or NULL.
template <typename Callback, int (*Subscribe)(KavriRynEyeTracker*, Callback, void*),
          int (*Unsubscribe)(KavriRynEyeTracker*, Callback), Callback Function>
std::pair<stream_call_fn, stream_call_fn> pair_of() {
    return {[](KavriRynEyeTracker* t, bool c) { return Subscribe(t, c ? Function : nullptr, nullptr); },
            [](KavriRynEyeTracker* t, bool c) { return Unsubscribe(t, c ? Function : nullptr); }};
}

// Every stream call with the tracker and callback given or NULL.
struct stream_call {
    const char* name;
    std::function<int(KavriRynEyeTracker*, bool with_callback)> call;
};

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

std::vector<stream_call> all_stream_calls() {
    std::vector<stream_call> calls(std::begin(stream_calls), std::end(stream_calls));
    const std::pair<const char*, std::pair<stream_call_fn, stream_call_fn>> pairs[] = {
        {"user position guide",
         pair_of<KavriRynUserPositionGuideCallback, kavri_ryn_subscribe_to_user_position_guide,
                 kavri_ryn_unsubscribe_from_user_position_guide, ryn_guide>()},
        {"research user position guide",
         pair_of<KavriResearchUserPositionGuideCallback, kavri_research_subscribe_to_user_position_guide,
                 kavri_research_unsubscribe_from_user_position_guide, research_guide>()},
        {"HMD gaze data", pair_of<KavriRynHmdGazeDataCallback, kavri_ryn_subscribe_to_hmd_gaze_data,
                                  kavri_ryn_unsubscribe_from_hmd_gaze_data, ryn_hmd>()},
        {"research HMD gaze data",
         pair_of<KavriResearchHmdGazeDataCallback, kavri_research_subscribe_to_hmd_gaze_data,
                 kavri_research_unsubscribe_from_hmd_gaze_data, research_hmd>()},
        {"time synchronization data",
         pair_of<KavriRynTimeSynchronizationDataCallback, kavri_ryn_subscribe_to_time_synchronization_data,
                 kavri_ryn_unsubscribe_from_time_synchronization_data, clock_exchange>()},
        {"research time synchronization data",
         pair_of<KavriRynTimeSynchronizationDataCallback, kavri_research_subscribe_to_time_synchronization_data,
                 kavri_research_unsubscribe_from_time_synchronization_data, clock_exchange>()},
        {"eye openness", pair_of<KavriRynEyeOpennessDataCallback, kavri_ryn_subscribe_to_eye_openness,
                                 kavri_ryn_unsubscribe_from_eye_openness, openness>()},
        {"research eye openness",
         pair_of<KavriRynEyeOpennessDataCallback, kavri_research_subscribe_to_eye_openness,
                 kavri_research_unsubscribe_from_eye_openness, openness>()},
        {"research stream errors",
         pair_of<KavriRynStreamErrorCallback, kavri_research_subscribe_to_stream_errors,
                 kavri_research_unsubscribe_from_stream_errors, stream_error>()},
    };
    for (const auto& [name, p] : pairs) {
        calls.push_back({name, p.first});
        calls.push_back({name, p.second});
    }
    calls.push_back({"kavri_ryn_subscribe_to_user_position_guide_full", [](KavriRynEyeTracker* t, bool c) {
                         return kavri_ryn_subscribe_to_user_position_guide_full(t, c ? ryn_guide : nullptr, nullptr,
                                                                                nullptr);
                     }});
    calls.push_back({"kavri_ryn_subscribe_to_hmd_gaze_data_full", [](KavriRynEyeTracker* t, bool c) {
                         return kavri_ryn_subscribe_to_hmd_gaze_data_full(t, c ? ryn_hmd : nullptr, nullptr, nullptr);
                     }});
    return calls;
}

TEST_F(ResearchStreams, DownNullTrackerAndNullCallbackAreRefusedBeforeAnyRegistration) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    expect_refused_when_null_or_down(all_stream_calls(), t);
    EXPECT_EQ(gaze_data_callback_id(t), -1);
    EXPECT_EQ(hmd_gaze_data_callback_id(t), -1);
    EXPECT_EQ(user_position_guide_callback_id(t), -1);
    EXPECT_EQ(eye_openness_callback_id(t), -1);
    EXPECT_EQ(eye_image_callback_id(t), -1);
}

TEST_F(ResearchStreams, EyeImageCallsRegisterWithTheEyeImageModule) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    ASSERT_EQ(kavri_research_subscribe_to_eye_image(t, raw_image, nullptr), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_eye_image_as_gif(t, gif_image, nullptr), 0);
    EXPECT_GE(eye_image_callback_id(t), 0);
    ASSERT_EQ(kavri_ryn_unsubscribe_from_eye_image(t, raw_image), 0);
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
    ASSERT_EQ(kavri_ryn_subscribe_to_gaze_data(t, gaze_counter::receive, &layer), 0);
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    int64_t time = 10'000'000;
    ASSERT_TRUE(flows_to(r, app.calls, time));
    const auto samples = app.samples();
    const auto records = layer.records();
    bool compared = false;
    for (const KavriRynGazeData& g : records)
        if (g.device_time_stamp == samples[0].device_time_stamp) {
            EXPECT_EQ(std::memcmp(&samples[0].left, &g.left, sizeof g.left), 0);
            EXPECT_EQ(std::memcmp(&samples[0].right, &g.right, sizeof g.right), 0);
            EXPECT_EQ(samples[0].system_time_stamp, g.system_time_stamp);
            compared = true;
        }
    EXPECT_TRUE(compared);
    ASSERT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_gaze::receive), 0);
    // Removal waits for a call in progress: nothing arrives after it returned.
    const int after = app.calls.load();
    ASSERT_TRUE(flows_to(r, layer.calls, time));
    ASSERT_TRUE(flows_to(r, layer.calls, time));
    EXPECT_EQ(app.calls.load(), after);
    ASSERT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, gaze_counter::receive), 0);
}

std::atomic<int> frees{0};
void count_free(void*) { frees.fetch_add(1); }

// The wrapper of a duplicate is dropped with it; LeakSanitizer sees the rest.
TEST_F(ResearchStreams, SameResearchCallbackTwiceUnsubscribedOnceLeavesNothing) {
    fake& r = runtime("one", "KS-1");
    r.set_device_time(1'000'000);
    KavriRynEyeTracker* t = report("kavri-prp://one");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    research_gaze app;
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive, &app), 0);
    int64_t time = 10'000'000;
    ASSERT_TRUE(flows_to(r, app.calls, time));
    const auto seen = app.samples();
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].device_time_stamp, seen[i].device_time_stamp);
    ASSERT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_gaze::receive), 0);
    EXPECT_EQ(gaze_data_callback_id(t), -1);
    // A second subscription left for the layer's shutdown to free.
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_gaze::receive_too, &app), 0);
}

// Accepted by the registry but not queued: the registry keeps the user data and
// frees it once, when the registration goes.
TEST_F(ResearchStreams, RegistrationNotQueuedStaysTheRegistrysAndIsFreedOnce) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    // Each converting subscription's wrapper: a double free shows under ASan.
    const std::pair<stream_call_fn, stream_call_fn> converting[] = {
        pair_of<KavriResearchGazeDataCallback, kavri_research_subscribe_to_gaze_data,
                kavri_research_unsubscribe_from_gaze_data, research_gaze_callback>(),
        pair_of<KavriResearchUserPositionGuideCallback, kavri_research_subscribe_to_user_position_guide,
                kavri_research_unsubscribe_from_user_position_guide, research_guide>(),
        pair_of<KavriResearchHmdGazeDataCallback, kavri_research_subscribe_to_hmd_gaze_data,
                kavri_research_unsubscribe_from_hmd_gaze_data, research_hmd>(),
    };
    for (const auto& [subscribe, unsubscribe] : converting) {
        subscription_refuse_queuing_for_testing(1);
        EXPECT_EQ(subscribe(t, true), KAVRI_RYN_STATUS_FATAL_ERROR);
        subscription_refuse_queuing_for_testing(0);
        EXPECT_EQ(unsubscribe(t, true), 0);
    }

    frees = 0;
    int owned = 0;
    const KavriRynCallbackWrapperDescription description = {reinterpret_cast<void (*)(void)>(ryn_gaze), count_free};
    subscription_refuse_queuing_for_testing(1);
    EXPECT_EQ(kavri_ryn_subscribe_to_gaze_data_full(t, gaze_counter::receive, &owned, &description),
              KAVRI_RYN_STATUS_FATAL_ERROR);
    subscription_refuse_queuing_for_testing(0);
    EXPECT_EQ(frees.load(), 0);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_gaze_data(t, ryn_gaze), 0);
    EXPECT_EQ(frees.load(), 1);
    // Refused before the registry: the user data stays the caller's.
    const KavriRynCallbackWrapperDescription needs_data = {nullptr, count_free};
    EXPECT_EQ(kavri_ryn_subscribe_to_gaze_data_full(t, gaze_counter::receive, nullptr, &needs_data),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(frees.load(), 1);
}

// Application threads subscribing and unsubscribing research gaze callbacks,
// each its own function, while gaze flows.
struct research_churn {
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::atomic<int> after_close{0};
    template <int N>
    static void receive(KavriResearchGazeSample*, void* user_data) {
        auto* self = static_cast<research_churn*>(user_data);
        if (self->closed.load()) self->after_close.fetch_add(1);
        self->calls.fetch_add(1);
    }
};

template <int N>
void churn_rounds(KavriRynEyeTracker* t, research_churn& anchor, std::atomic<int>& failures) {
    for (int round = 0; round < 8; ++round) {
        research_churn s;
        if (kavri_research_subscribe_to_gaze_data(t, research_churn::receive<N>, &s) != 0) failures.fetch_add(1);
        if (!eventually([&] { return s.calls.load() >= 2; })) failures.fetch_add(1);
        if (kavri_research_unsubscribe_from_gaze_data(t, research_churn::receive<N>) != 0) failures.fetch_add(1);
        s.closed = true;
        const int seen = anchor.calls.load();
        eventually([&] { return anchor.calls.load() > seen + 2; });
        if (s.after_close.load() != 0) failures.fetch_add(1);
    }
}

TEST_F(ResearchStreams, ResearchGazeChurnFromFourThreadsWhileSamplesFlow) {
    KavriRynEyeTracker* t = connected("churn", "KS-C");
    fake& r = *runtimes.back();
    research_churn anchor;
    ASSERT_EQ(kavri_research_subscribe_to_gaze_data(t, research_churn::receive<99>, &anchor), 0);
    gaze_feeder feeder(r);
    ASSERT_TRUE(eventually([&] { return anchor.calls.load() > 10; }));
    std::atomic<int> failures{0};
    std::thread threads[] = {std::thread(churn_rounds<0>, t, std::ref(anchor), std::ref(failures)),
                             std::thread(churn_rounds<1>, t, std::ref(anchor), std::ref(failures)),
                             std::thread(churn_rounds<2>, t, std::ref(anchor), std::ref(failures)),
                             std::thread(churn_rounds<3>, t, std::ref(anchor), std::ref(failures))};
    for (std::thread& th : threads) th.join();
    feeder.stop();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE), 1u);
    ASSERT_EQ(kavri_research_unsubscribe_from_gaze_data(t, research_churn::receive<99>), 0);
    anchor.closed = true;
    EXPECT_EQ(anchor.after_close.load(), 0);
}

}  // namespace
}  // namespace research_test
