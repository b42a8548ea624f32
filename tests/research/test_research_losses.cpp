// Samples the streaming client lost in this process reach the application as
// stream errors: one per gap, on the source of the research stream that rides
// on the lost stream, with the number lost. The losses are put into the
// device's gap accounting as a processing step would.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kavri/kavri_device.h"
#include "kavri/kavri_stream_losses.h"
#include "research/external_signal.h"
#include "research/eye_images.h"
#include "research/notification_stream.h"
#include "research/ryn_internal.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

// Puts losses into a device's gap accounting and checks the stream errors that come out at the
// other end. A test subscribes a research stream and an error callback on a tracker, waits for the
// stream pump, and then has lose() run a step on the tracker's task thread that opens and closes
// one gap. The resulting report reaches loss_reports through its user data pointer, and the test
// polls a copy of what was collected. The table of cases ties each research stream to the device
// stream it rides on, with the source and text expected for it.
struct loss_reports {
    struct report {
        int error;
        int source;
        std::string text;
    };
    // Guards the list, which the callback fills while the test thread polls it.
    std::mutex mutex;
    std::vector<report> seen;
    static void receive(KavriResearchStreamErrorReport* r, void* user_data) {
        auto* self = static_cast<loss_reports*>(user_data);
        // A report without a message becomes an empty text, which the filter on the next line
        // drops. The text is copied, so the collected entry does not depend on the report after
        // the callback returns.
        const std::string text = r->message != nullptr ? r->message : "";
        if (text.find(" were lost.") == std::string::npos) return;  // subscribe failures of the fake
        std::lock_guard<std::mutex> hold(self->mutex);
        self->seen.push_back({r->error, r->source, text});
    }
    // Returns a copy taken under the lock, so the test can go through it while further reports
    // arrive.
    std::vector<report> all() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
};

// Opens a gap of the stream and closes it, on the tracker's task thread.
struct lost_in_a_step {
    kavri_lost_family_t family;
    int32_t stream;
    uint64_t count;
    static int run(KavriRynEyeTracker*, kavri_device_t** device, void* user_data) {
        const auto* self = static_cast<const lost_in_a_step*>(user_data);
        // Without a device there is nothing to account to; the 1 makes the check in lose() fail.
        if (*device == nullptr) return 1;
        uint64_t lost[DEVICE_LOSS_SLOTS] = {};
        // One slot is set and the others stay 0, so the step loses samples of this one stream.
        lost[device_loss_slot(self->family, self->stream)] = self->count;
        device_note_step_losses(*device, lost);
        // A step without losses ends the gap. With a count of 7, the steps note 7 and then 0,
        // which makes one finished gap of 7 samples to report.
        const uint64_t none[DEVICE_LOSS_SLOTS] = {};
        device_note_step_losses(*device, none);
        return 0;
    }
};

// The step lives on this stack frame, so the call has to be finished before this returns; its
// result is what the check compares. A failed ASSERT leaves this helper but not the calling test,
// which then fails in its own wait for the report.
void lose(KavriRynEyeTracker* t, kavri_lost_family_t family, int32_t stream, uint64_t count) {
    lost_in_a_step step{family, stream, count};
    ASSERT_EQ(eyetracker_call(t, lost_in_a_step::run, &step, 1), 0);
}

void on_gaze(KavriRynGazeData*, void*) {}
void on_guide(KavriRynUserPositionGuide*, void*) {}
void on_hmd(KavriRynHmdGazeData*, void*) {}
void on_openness(KavriRynEyeOpennessData*, void*) {}
void on_signal(KavriRynExternalSignalData*, void*) {}
void on_image(KavriRynEyeImage*, void*) {}
void on_notification(KavriRynNotification*, void*) {}

// Some unsubscribe functions take a key instead of a typed callback. The key is the callback's
// address, so it must be made from the same function that was subscribed.
template <typename F>
stream_key_t key_of(F f) {
    return reinterpret_cast<stream_key_t>(f);
}

// Gives streams with different callback types and argument lists one form, so a single test body
// can go through them all. Both functions of an entry must name the same callback, or the
// subscription would stay behind.
struct research_stream {
    const char* name;
    std::function<int(KavriRynEyeTracker*)> subscribe;
    std::function<int(KavriRynEyeTracker*)> unsubscribe;
};

const research_stream gaze_data = {
    "gaze data", [](auto t) { return gaze_data_stream_subscribe(t, on_gaze, nullptr, nullptr, nullptr); },
    [](auto t) { return gaze_data_stream_unsubscribe(t, key_of(on_gaze)); }};
const research_stream user_position_guide = {
    "user position guide",
    [](auto t) { return user_position_guide_stream_subscribe(t, on_guide, nullptr, nullptr, nullptr); },
    [](auto t) { return user_position_guide_stream_unsubscribe(t, key_of(on_guide)); }};
const research_stream hmd_gaze_data = {
    "HMD gaze data", [](auto t) { return hmd_gaze_data_stream_subscribe(t, on_hmd, nullptr, nullptr, nullptr); },
    [](auto t) { return hmd_gaze_data_stream_unsubscribe(t, key_of(on_hmd)); }};
const research_stream eye_openness = {"eye openness",
                                      [](auto t) { return eye_openness_stream_subscribe(t, on_openness, nullptr); },
                                      [](auto t) { return eye_openness_stream_unsubscribe(t, on_openness); }};
const research_stream external_signal = {
    "external signal", [](auto t) { return external_signal_stream_subscribe(t, on_signal, nullptr); },
    [](auto t) { return external_signal_stream_unsubscribe(t, on_signal); }};
const research_stream eye_images = {"eye images",
                                    [](auto t) { return eye_image_stream_subscribe(t, on_image, nullptr); },
                                    [](auto t) { return eye_image_stream_unsubscribe(t, on_image); }};
const research_stream notifications = {
    "notifications", [](auto t) { return notification_stream_subscribe(t, on_notification, nullptr); },
    [](auto t) { return notification_stream_unsubscribe(t, on_notification); }};

// One row: which stream is subscribed, which device stream loses samples, and what the report must
// then say.
struct loss_case {
    const char* name;
    const research_stream* stream;
    bool native_guide;  // the tracker has a user position guide stream of its own
    kavri_lost_family_t family;
    // A number within the family, so it means nothing without it; notifications use 0.
    int32_t lost_stream;
    int source;
    const char* lost;  // the message after the number
};

// The two guide rows expect the same source 8 and the same text, though different streams lose the
// samples: a tracker with a guide stream of its own loses from that one, a tracker without it from
// gaze data. Gaze data and eye openness share source 2 and differ in the text alone.
const loss_case loss_cases[] = {
    {"gaze data", &gaze_data, true, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA, 2, "samples of gaze data were lost."},
    {"native user position guide", &user_position_guide, true, KAVRI_LOST_STREAM, KAVRI_STREAM_USER_POSITION_GUIDE,
     8, "samples of user position guide data were lost."},
    {"user position guide on gaze", &user_position_guide, false, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA, 8,
     "samples of user position guide data were lost."},
    {"HMD gaze data", &hmd_gaze_data, true, KAVRI_LOST_STREAM, KAVRI_STREAM_WEARABLE_ADVANCED, 7,
     "samples of HMD gaze data were lost."},
    {"eye openness", &eye_openness, true, KAVRI_LOST_INTERNAL_STREAM, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, 2,
     "samples of eye openness data were lost."},
    {"external signal", &external_signal, true, KAVRI_LOST_STREAM, KAVRI_STREAM_DIGITAL_SYNCPORT, 3,
     "samples of external signal data were lost."},
    {"eye images", &eye_images, true, KAVRI_LOST_STREAM, KAVRI_STREAM_DIAGNOSTICS_IMAGE, 5, "eye images were lost."},
    {"notifications", &notifications, true, KAVRI_LOST_NOTIFICATIONS, 0, 6, "notifications were lost."},
};

class LostSamples : public streams_layer {
protected:
    KavriRynEyeTracker* tracker(const std::string& name, bool native_guide) {
        auto caps = capabilities::everything();
        // Taking the guide stream out of the capabilities makes the guide ride on gaze data.
        if (!native_guide)
            caps.compounds.erase(std::remove_if(caps.compounds.begin(), caps.compounds.end(),
                                                [](const auto& c) {
                                                    return c.first == PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
                                                }),
                                 caps.compounds.end());
        fake& r = runtime(name, "KS-" + name, caps);
        r.set_device_time(1'000'000);
        KavriRynEyeTracker* t = report("kavri-prp://" + name);
        // The tracker must have settled before its stream support is asked for, since the answer
        // depends on what the device reported.
        EXPECT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        EXPECT_EQ(eyetracker_get_user_position_guide_stream_support(t), native_guide ? 1 : 0);
        return t;
    }
};

TEST_F(LostSamples, EachGapReachesItsResearchStreamOnceWithItsSourceAndCount) {
    int n = 0;
    for (const loss_case& c : loss_cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a tracker at an address of its own, "losses0", "losses1" and so on, so
        // that no subscription or gap of an earlier row can add to its reports.
        KavriRynEyeTracker* t = tracker("losses" + std::to_string(n++), c.native_guide);
        loss_reports reports;
        ASSERT_EQ(add_stream_error_callback(t, loss_reports::receive, &reports), 0);
        ASSERT_EQ(c.stream->subscribe(t), 0);
        ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 1; }));

        // A stream this tracker's research streams do not ride on tells nobody here.
        const bool on_hmd = c.family == KAVRI_LOST_STREAM && c.lost_stream == KAVRI_STREAM_WEARABLE_ADVANCED;
        // The foreign stream is the wearable one, except in the HMD row, which rides on it and
        // takes gaze data instead. This gap comes first, so a report of 99 would upset the counts
        // and texts checked below.
        lose(t, KAVRI_LOST_STREAM, on_hmd ? KAVRI_STREAM_GAZE_DATA : KAVRI_STREAM_WEARABLE_ADVANCED, 99);
        lose(t, c.family, c.lost_stream, 7);
        ASSERT_TRUE(eventually([&] { return reports.all().size() == 1; }));
        // The first gap is told once: the second gap's report is the next one.
        lose(t, c.family, c.lost_stream, 12);
        ASSERT_TRUE(eventually([&] { return reports.all().size() >= 2; }));

        const auto seen = reports.all();
        ASSERT_EQ(seen.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(seen[i].error, 4);
            EXPECT_EQ(seen[i].source, c.source);
            // The numbers belong to their own gaps and do not add up: the gaze data row expects
            // "Message: 7 samples of gaze data were lost." and then 12, not 19.
            const std::string message = "Message: " + std::to_string(i == 0 ? 7 : 12) + " " + c.lost;
            EXPECT_NE(seen[i].text.find(message), std::string::npos) << seen[i].text;
        }
        ASSERT_EQ(c.stream->unsubscribe(t), 0);
        // The callback holds a pointer to the local collector, so it must be removed before that
        // goes out of scope.
        ASSERT_EQ(remove_stream_error_callback(t, loss_reports::receive), 0);
    }
}

// Gaze data and the user position guide riding on it both lost the samples of
// one gap: each tells it once, on its own source, in the same pass.
TEST_F(LostSamples, AGazeGapIsToldToGazeDataAndToTheGuideRidingOnIt) {
    KavriRynEyeTracker* t = tracker("riders", false);
    loss_reports reports;
    ASSERT_EQ(add_stream_error_callback(t, loss_reports::receive, &reports), 0);
    ASSERT_EQ(gaze_data.subscribe(t), 0);
    ASSERT_EQ(user_position_guide.subscribe(t), 0);
    ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 1; }));
    lose(t, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA, 31);
    ASSERT_TRUE(eventually([&] { return reports.all().size() >= 2; }));
    // This gap must stay silent. A report of it would make the total five instead of four, or put
    // a count of 1 among the texts.
    lose(t, KAVRI_LOST_STREAM, KAVRI_STREAM_USER_POSITION_GUIDE, 1);  // a native stream this tracker lacks
    lose(t, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA, 2);
    ASSERT_TRUE(eventually([&] { return reports.all().size() >= 4; }));

    const auto seen = reports.all();
    ASSERT_EQ(seen.size(), 4u);
    std::vector<std::pair<int, std::string>> got;
    for (const auto& r : seen) got.emplace_back(r.source, r.text.substr(r.text.find("Message: ")));
    // Which rider is told first within a pass is left open, so each pair is sorted by itself.
    // Sorting all four together would hide a second gap reported before the first.
    std::sort(got.begin(), got.begin() + 2);
    std::sort(got.begin() + 2, got.end());
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "Message: 31 samples of gaze data were lost."},
        {8, "Message: 31 samples of user position guide data were lost."},
        {2, "Message: 2 samples of gaze data were lost."},
        {8, "Message: 2 samples of user position guide data were lost."},
    };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(gaze_data.unsubscribe(t), 0);
    ASSERT_EQ(user_position_guide.unsubscribe(t), 0);
    ASSERT_EQ(remove_stream_error_callback(t, loss_reports::receive), 0);
}

}  // namespace
}  // namespace research_test
