// The gaze-family records as the receivers build them from streaming-client
// records, and the gaze-family subscriptions end to end against a fake runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "stream_fixture.h"

namespace research_test {
namespace {

// Checks how gaze, headset, guide and eye-openness records are converted, then how gaze and guide
// subscriptions share one device stream. The record tests start from a valid input, spoil a part
// of it, and call the converter directly with a system time of their own. A group marked invalid
// comes out as NaN with validity 0, while the other eye keeps its values. The stream tests
// subscribe on a connected tracker, push samples with rising device times through the fake
// runtime, and unsubscribe to see the stream stop.
kavri_gaze_data_eye_t valid_eye() {
    kavri_gaze_data_eye_t e{};
    e.gaze_origin_validity = 1;
    e.gaze_origin = {1, 2, 3};
    e.eye_position_validity = 1;
    e.eye_position_normalized = {0.25f, 0.5f, 0.75f};
    e.gaze_point_validity = 1;
    e.gaze_point = {7, 8, 9};
    e.gaze_point_on_display = {0.1f, 0.2f};
    e.pupil_validity = 1;
    e.pupil_diameter = 3.5f;
    return e;
}

// NaN does not compare equal even to itself, so a point that was blanked cannot be checked with
// EXPECT_EQ. All three coordinates must be NaN; a half-blanked point fails.
bool nan3(const KavriResearchPoint3D& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }

// One conversion case: edit changes a record in which everything is valid, and check looks at both
// records made from it, since gaze data and position guide come out of the same call.
struct gaze_case {
    const char* name;
    std::function<void(kavri_gaze_data_t&)> edit;
    std::function<void(const KavriRynGazeData&, const KavriRynUserPositionGuide&)> check;
};

TEST(GazeRecords, BuiltFromStreamingClientRecords) {
    const gaze_case cases[] = {
        {"left gaze point invalid", [](kavri_gaze_data_t& d) { d.left.gaze_point_validity = 0; },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide&) {
             EXPECT_TRUE(std::isnan(g.left.gaze_point_on_display_area.x));
             EXPECT_TRUE(std::isnan(g.left.gaze_point_on_display_area.y));
             EXPECT_TRUE(nan3(g.left.gaze_point_in_user_coordinates));
             EXPECT_EQ(g.left.gaze_point_validity, 0);
             EXPECT_EQ(g.right.gaze_point_validity, 1);
             EXPECT_EQ(g.right.gaze_point_in_user_coordinates.z, 9.f);
             EXPECT_EQ(g.right.gaze_point_on_display_area.y, 0.2f);
         }},
        {"pupil of diameter -1.0", [](kavri_gaze_data_t& d) { d.left.pupil_diameter = -1.0f; },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide&) {
             // The input still says the pupil is valid, yet a diameter of -1 counts as no
             // measurement: the value becomes NaN and the validity 0. The next case treats a NaN
             // diameter in the same way.
             EXPECT_TRUE(std::isnan(g.left.pupil_diameter));
             EXPECT_EQ(g.left.pupil_validity, 0);
             EXPECT_EQ(g.right.pupil_diameter, 3.5f);
             EXPECT_EQ(g.right.pupil_validity, 1);
         }},
        {"pupil of diameter NaN", [](kavri_gaze_data_t& d) { d.right.pupil_diameter = std::nanf(""); },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide&) {
             EXPECT_TRUE(std::isnan(g.right.pupil_diameter));
             EXPECT_EQ(g.right.pupil_validity, 0);
         }},
        {"a NaN in a valid group is kept", [](kavri_gaze_data_t& d) { d.left.gaze_origin.y = std::nanf(""); },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide&) {
             // Unlike the pupil, a gaze origin is judged by its validity alone. The NaN in y
             // passes through, and x keeps its value of 1.
             EXPECT_EQ(g.left.gaze_origin_validity, 1);
             EXPECT_EQ(g.left.gaze_origin_in_user_coordinates.x, 1.f);
             EXPECT_TRUE(std::isnan(g.left.gaze_origin_in_user_coordinates.y));
         }},
        {"gaze origin invalid covers the eye position, and the guide",
         [](kavri_gaze_data_t& d) {
             d.right.gaze_origin_validity = 0;
             // The eye position is left valid on purpose, so its NaN in the result can come only
             // from the invalid gaze origin.
             d.right.eye_position_validity = 1;
         },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide& u) {
             EXPECT_TRUE(nan3(g.right.gaze_origin_in_user_coordinates));
             EXPECT_TRUE(nan3(g.right.gaze_origin_in_track_box_coordinates));
             EXPECT_EQ(g.right.gaze_origin_validity, 0);
             EXPECT_TRUE(nan3(u.right_position));
             EXPECT_EQ(u.right_validity, 0);
             EXPECT_EQ(u.left_validity, 1);
             EXPECT_EQ(u.left_position.z, 0.75f);
         }},
        {"the eye position's own validity is not read", [](kavri_gaze_data_t& d) { d.left.eye_position_validity = 0; },
         [](const KavriRynGazeData& g, const KavriRynUserPositionGuide& u) {
             // The reverse of the case before: the eye position is marked invalid but its origin
             // is valid, so 0.25 and 0.5 still reach both records.
             EXPECT_EQ(g.left.gaze_origin_in_track_box_coordinates.x, 0.25f);
             EXPECT_EQ(u.left_position.y, 0.5f);
         }},
    };
    for (const gaze_case& c : cases) {
        SCOPED_TRACE(c.name);
        kavri_gaze_data_t d{};
        d.device_timestamp_us = 100;
        d.system_timestamp_us = 200;
        d.left = valid_eye();
        d.right = valid_eye();
        c.edit(d);
        // Left uninitialised, so the fields checked below hold what the conversion wrote and
        // nothing set here.
        KavriRynGazeData g;
        KavriRynUserPositionGuide u;
        gaze_data_convert(&d, 12345, &g, &u);
        EXPECT_EQ(g.device_time_stamp, 100);
        // The system time comes from the argument, 12345, and not from the 200 in the input
        // record.
        EXPECT_EQ(g.system_time_stamp, 12345);
        c.check(g, u);
    }
}

TEST(GazeRecords, HmdGroupsComeInTheLayersOrder) {
    kavri_wearable_advanced_data_t d{};
    d.device_timestamp_us = 5;
    // Filled by position, each group after its validity: gaze origin, gaze direction, pupil
    // diameter, pupil position. The result is checked by name, so groups swapped in the conversion
    // would show, as with direction.x being 4 and origin.z being 3.
    d.left = {1, {1, 2, 3}, 1, {4, 5, 6}, 1, 2.5f, 1, {0.1f, 0.2f}, 1, {}, 0, 0};
    // Origin and pupil diameter are invalid here while direction and pupil position are not, so
    // each group has to follow its own validity and not one for the whole eye.
    d.right = {0, {1, 2, 3}, 1, {4, 5, 6}, 0, 2.5f, 1, {0.3f, 0.4f}, 1, {}, 0, 0};
    KavriRynHmdGazeData g;
    hmd_gaze_data_convert(&d, 77, &g);
    EXPECT_EQ(g.device_time_stamp, 5);
    EXPECT_EQ(g.system_time_stamp, 77);
    EXPECT_EQ(g.left.gaze_direction.x, 4.f);
    EXPECT_EQ(g.left.gaze_origin.z, 3.f);
    EXPECT_EQ(g.left.pupil_diameter, 2.5f);
    EXPECT_EQ(g.left.pupil_position.y, 0.2f);
    EXPECT_TRUE(nan3(g.right.gaze_origin));
    EXPECT_EQ(g.right.gaze_origin_validity, 0);
    EXPECT_EQ(g.right.gaze_direction.z, 6.f);
    EXPECT_TRUE(std::isnan(g.right.pupil_diameter));
    EXPECT_EQ(g.right.pupil_diameter_validity, 0);
    EXPECT_EQ(g.right.pupil_position.x, 0.3f);
}

TEST(GazeRecords, UserPositionGuideAndEyeOpenness) {
    kavri_user_position_guide_t native{};
    native.left_validity = 0;
    native.left = {1, 2, 3};
    native.right_validity = 1;
    native.right = {4, 5, 6};
    KavriRynUserPositionGuide u;
    user_position_guide_convert(&native, &u);
    EXPECT_TRUE(nan3(u.left_position));
    EXPECT_EQ(u.left_validity, 0);
    EXPECT_EQ(u.right_position.y, 5.f);

    // In order: device time 9, system time 10, left validity and value, right validity and value.
    // The 10 gives way to the 11 passed in, and the right 0.7 becomes NaN because its validity is
    // 0.
    kavri_absolute_eye_openness_t o{9, 10, 1, 0.5f, 0, 0.7f};
    KavriRynEyeOpennessData e;
    eye_openness_convert(&o, 11, &e);
    EXPECT_EQ(e.device_time_stamp, 9);
    EXPECT_EQ(e.system_time_stamp, 11);
    EXPECT_EQ(e.left_openness, 0.5f);
    EXPECT_TRUE(std::isnan(e.right_openness));
    EXPECT_EQ(e.right_validity, 0);
}

using GazeStreams = streams_layer;

TEST_F(GazeStreams, AKeyWithAFreeFunctionNeedsUserData) {
    KavriRynEyeTracker* t = connected("one", "KS-1");
    // The free function is there to release user data, so a key that has one while the user data
    // is null is refused.
    const stream_callback_key key = {reinterpret_cast<stream_key_t>(1), [](void*) {}};
    EXPECT_EQ(hmd_gaze_data_stream_subscribe(t, [](KavriRynHmdGazeData*, void*) {}, nullptr, &key, nullptr),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // The refused subscription must leave nothing registered with the device, hence no callback
    // id.
    EXPECT_EQ(hmd_gaze_data_callback_id(t), -1);
    EXPECT_EQ(gaze_data_stream_subscribe(nullptr, gaze_counter::receive, nullptr, nullptr, nullptr),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
}

// Counts only guide records with a valid left eye, so a record delivered without usable data does
// not pass for a flowing stream.
struct guide_counter {
    std::atomic<int> calls{0};
    static void receive(KavriRynUserPositionGuide* u, void* user_data) {
        if (u->left_validity == 1) static_cast<guide_counter*>(user_data)->calls.fetch_add(1);
    }
};

TEST_F(GazeStreams, WithoutTheNativeStreamTheGuideRidesOnGaze) {
    auto caps = capabilities::everything();
    // Takes just the guide's own stream out of a full set of capabilities, so that gaze remains as
    // the only source for it.
    caps.compounds.erase(std::remove_if(caps.compounds.begin(), caps.compounds.end(),
                                        [](const auto& c) {
                                            return c.first == PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
                                        }),
                         caps.compounds.end());
    fake& r = runtime("guide", "KS-G", caps);
    r.set_device_time(1'000'000);
    KavriRynEyeTracker* t = report("kavri-prp://guide");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    ASSERT_EQ(eyetracker_get_user_position_guide_stream_support(t), 0);

    gaze_counter gaze;
    guide_counter guide;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &gaze, nullptr, nullptr), 0);
    ASSERT_EQ(user_position_guide_stream_subscribe(t, guide_counter::receive, &guide, nullptr, nullptr), 0);
    // No native guide stream was registered although the subscription succeeded: its records are
    // made from gaze samples.
    EXPECT_EQ(user_position_guide_callback_id(t), -1);
    // Carried from one wait to the next, so device times keep rising. Starting again from an
    // earlier time would make the new samples look old, and they would be dropped.
    int64_t time = 10'000'000;
    ASSERT_TRUE(flows_to(r, guide.calls, time));
    ASSERT_TRUE(flows_to(r, gaze.calls, time));
    // One start; its request may still be on the way when the first sample is in.
    EXPECT_TRUE(eventually(
        [&] { return stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE) == 1u; }));

    // An older sample reaches nobody.
    const int64_t older = time - 5500;  // between two samples sent before
    r.push(gaze_package(older));
    // Newer samples must arrive after the old one was pushed; only then does its absence from the
    // records mean that it was dropped and not just late.
    ASSERT_TRUE(flows_to(r, gaze.calls, time));
    for (const KavriRynGazeData& g : gaze.records()) EXPECT_NE(g.device_time_stamp, older);

    // Gaze goes first; the guide's removal is the last and withdraws the stream.
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    // No key was given when subscribing, so the callback's address serves as the key for removal.
    // Until this call the guide still needs the gaze stream, though the gaze subscriber has gone.
    ASSERT_EQ(user_position_guide_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(guide_counter::receive)), 0);
    // Polled because the stop request and the end of the pump follow the removal in the
    // background. Exactly one stop must match the one start.
    ASSERT_TRUE(eventually([&] {
        return stream_requests(r, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_ADVANCED_GAZE) == 1 &&
               has_subscriptions(t) == 0 && stream_pump_running(t) == 0;
    }));
}

}  // namespace
}  // namespace research_test
