// The processing step on records fed straight to the receivers: the gaze
// filters, the averaged and transformed gaze origin, the view matrix, the
// notification dispatch, presence and sync-port events derived from gaze.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "platmod_fixture.h"

namespace platmod_test {
namespace {

// Both derived sources are switched off after the module opens, so a gaze sample leads only to
// gaze records. Tests that want presence or port events derived from gaze set the source back to
// PLATMOD_SOURCE_GAZE themselves.
class Processing : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.open_offline();
        m()->presence_source.store(PLATMOD_SOURCE_NONE);
        m()->port_source.store(PLATMOD_SOURCE_NONE);
    }
    platmod_t* m() { return fixture.module(); }

    // A failed ASSERT in a void helper leaves only the helper, so the calling test still runs on
    // after a rejected sample. The receiver reports an accepted record with 1.
    void gaze(const tracker_gaze_data_t& s) { ASSERT_EQ(receive_gaze_data_tracker(m(), &s), 1); }
    void notify(const tracker_notification_t& n) { ASSERT_EQ(receive_notification_tracker(m(), &n), 1); }

    module_fixture fixture;
};

// Clearing the whole record first means that any value field a test does not set reads as zero,
// whichever field the notification type makes the module read.
tracker_notification_t notification(uint32_t type) {
    tracker_notification_t n;
    std::memset(&n, 0, sizeof n);
    n.type = type;
    return n;
}

// One record of each kind goes in with no slot set, so a drain must consume entries even when
// nobody is there to receive them. Otherwise a ring without a callback would stay full and
// platmod_data_in_buffer would never turn false again.
TEST_F(Processing, WithoutCallbacksEveryRingEmptiesAndNotificationsStillReachTheirTargets) {
    gaze(gaze_sample(1000));
    const tracker_wearable_data_t wearable = {};
    ASSERT_EQ(receive_wearable_data_tracker(m(), &wearable), 1);
    const tracker_presence_data_t presence = {5, 2};
    ASSERT_EQ(receive_presence_data_tracker(m(), &presence), 1);
    const tracker_digital_syncport_data_t port = {6, 1, 0};
    ASSERT_EQ(receive_digital_syncport_data_tracker(m(), &port), 1);
    const uint8_t bytes[4] = {};
    const tracker_custom_data_t custom = {0, 4, bytes};
    ASSERT_EQ(receive_custom_data_tracker(m(), &custom), 1);
    const tracker_image_t image = {1, 8, 2, 2, 4};
    ASSERT_EQ(receive_image_tracker(m(), &image, bytes), 1);
    const vlsp_op_subscription_headpose_t pose = {};
    receive_head_pose_data(m(), &pose);
    notify(notification(TRACKER_NOTIFICATION_CALIBRATION_STARTED));
    ASSERT_TRUE(platmod_data_in_buffer(m()));
    fixture.drain();
    EXPECT_FALSE(platmod_data_in_buffer(m()));
    EXPECT_EQ(fixture.heap().live(), 1);  // only the image buffer, kept for the next image

    value_recorder<platmod_bool_t> calibration;
    // The slot is set only after the CALIBRATION_STARTED notification has been drained. The
    // recorder therefore sees the later stop alone, a single 0, which shows that drained
    // notifications are not kept and replayed to a new callback.
    fixture.set_slot(SLOT_CALIBRATION_ACTIVE, value_recorder<platmod_bool_t>::receive, &calibration);
    notify(notification(TRACKER_NOTIFICATION_CALIBRATION_STOPPED));
    gaze(gaze_sample(2000));
    fixture.drain();
    EXPECT_EQ(calibration.values, std::vector<platmod_bool_t>{0});
    EXPECT_FALSE(platmod_data_in_buffer(m()));
}

TEST_F(Processing, EqualPresenceEntriesAreDeliveredOnce) {
    recorder<platmod_stream_user_presence_t> presence;
    fixture.set_slot(SLOT_USER_PRESENCE, recorder<platmod_stream_user_presence_t>::receive, &presence);
    // No row carries -1, so the first row can't be taken for a repeat of an earlier delivery.
    m()->last_presence_delivered = -1;
    // The statuses run 2, 2, 1, 7, 0, 1. Only the second row repeats its predecessor and is
    // dropped, leaving five. The 7 and the 0 both reach the callback as 0 yet are both delivered,
    // so the comparison is made on the received value, before unknown values are mapped.
    const tracker_presence_data_t rows[] = {{1, 2}, {2, 2}, {3, 1}, {4, 7}, {5, 0}, {6, 1}};
    for (const auto& row : rows) ASSERT_EQ(receive_presence_data_tracker(m(), &row), 1);
    fixture.drain();
    const auto got = presence.copy();
    ASSERT_EQ(got.size(), 5u);
    const int64_t times[] = {1, 3, 4, 5, 6};
    const int32_t statuses[] = {2, 1, 0, 0, 1};  // an unknown value reads as unknown
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp_us, times[i]);
        EXPECT_EQ(got[i].status, statuses[i]);
    }
}

// ------------------------------------------------------------- filters

bool same(const one_euro_filter_t& a, const one_euro_filter_t& b) {
    return a.frequency == b.frequency && a.last_time == b.last_time && a.previous_value == b.previous_value &&
           a.previous_raw_value == b.previous_raw_value && a.previous_derivative == b.previous_derivative &&
           a.previous_known == b.previous_known && a.derivative_known == b.derivative_known;
}

class Filters : public Processing {
protected:
    void SetUp() override {
        Processing::SetUp();
        fixture.set_slot(SLOT_GAZE_POINT, recorder<platmod_stream_gaze_point_t>::receive, &points);
    }
    // Draining after each sample makes the last recorded point the one that belongs to s. This
    // needs one point per sample, including samples with no valid eye, or back() would return an
    // older point.
    platmod_stream_gaze_point_t point_for(const tracker_gaze_data_t& s) {
        gaze(s);
        fixture.drain();
        return points.records.back();
    }
    // Both y values stay at 0.5, so only the x filters have any movement to smooth. Validity codes
    // 0 and 1 count as a valid eye, while 2 and above do not.
    static tracker_gaze_data_t at(int64_t t, float lx, float rx, uint32_t left = 0, uint32_t right = 0) {
        tracker_gaze_data_t s = gaze_sample(t, left, right);
        s.left_gaze_point_2d = {lx, 0.5f};
        s.right_gaze_point_2d = {rx, 0.5f};
        return s;
    }

    recorder<platmod_stream_gaze_point_t> points;
};

TEST_F(Filters, TheFirstSampleRunsAt120HzAndLaterOnesAtTheirSpacing) {
    EXPECT_FLOAT_EQ(point_for(at(1000000, 0.5f, 0.5f)).x, 0.5f);
    EXPECT_FLOAT_EQ(m()->filters[0].frequency, 120.0f);
    // 10 ms later, 0.1 further: rate 100, derivative 10 filtered with
    // alpha_d = 1 / (100 / 2pi + 1), cutoff 1 + alpha_d x 10, worked by hand.
    const platmod_stream_gaze_point_t second = point_for(at(1010000, 0.6f, 0.6f));
    EXPECT_FLOAT_EQ(m()->filters[0].frequency, 100.0f);
    // The rest of the sum: alpha_d is about 0.059117, so the cutoff is 1.59117 and alpha = 1 / (1
    // + 100 / (2pi x 1.59117)), about 0.090889. The output is 0.5 + 0.090889 x 0.1 = 0.5090889.
    EXPECT_NEAR(second.x, 0.5090889, 2e-6);
    EXPECT_EQ(second.validity, 1);
    EXPECT_FLOAT_EQ(second.y, 0.5f);
}

TEST_F(Filters, BothEyesAverageTheirFilteredPointsAndNoEyeTouchesNothing) {
    // A first sample passes through its filter unchanged, so the result is the plain mean (0.2 +
    // 0.6) / 2 = 0.4.
    const platmod_stream_gaze_point_t both = point_for(at(1000000, 0.2f, 0.6f));
    EXPECT_FLOAT_EQ(both.x, 0.4f);
    const one_euro_filter_t before[4] = {m()->filters[0], m()->filters[1], m()->filters[2], m()->filters[3]};
    // Codes 2 and 4 make both eyes invalid. The point must come out as zero rather than repeat the
    // last output, and the raw 0.9 must not enter any filter's history.
    const platmod_stream_gaze_point_t none = point_for(at(1010000, 0.9f, 0.9f, 2, 4));
    EXPECT_EQ(none.validity, 0);
    EXPECT_EQ(none.x, 0.0f);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same(before[i], m()->filters[i])) << i;
}

TEST_F(Filters, ARightEyeAloneMovesOnlyTheRightFilters) {
    point_for(at(1000000, 0.3f, 0.7f));
    const one_euro_filter_t left_x = m()->filters[0], left_y = m()->filters[1];
    // The invalid left eye moves to 0.1, which would pull the average down if it were still used.
    // With the right eye alone, the filtered x lies strictly between its old value 0.7 and its new
    // raw value 0.8.
    const platmod_stream_gaze_point_t right = point_for(at(1010000, 0.1f, 0.8f, 2, 0));
    EXPECT_TRUE(same(left_x, m()->filters[0]));
    EXPECT_TRUE(same(left_y, m()->filters[1]));
    // Filters keep time in seconds: 1010000 us becomes 1.01.
    EXPECT_DOUBLE_EQ(m()->filters[2].last_time, 1.01);
    EXPECT_GT(right.x, 0.7f);
    EXPECT_LT(right.x, 0.8f);
    // The left filters go on from their own history.
    const platmod_stream_gaze_point_t left = point_for(at(1020000, 0.3f, 0.8f, 0, 3));
    // The left eye was last valid at 1000000 us, 20 ms earlier, hence 50 Hz. A value of 100 would
    // mean that the sample in between, where the left eye was invalid, had moved the filter's
    // time.
    EXPECT_FLOAT_EQ(m()->filters[0].frequency, 50.0f);
    EXPECT_FLOAT_EQ(left.x, 0.3f);
}

// A spacing of zero or less has no usable rate, since dividing by it would give an infinite or
// negative frequency. Such samples get the previous output, and the filter state stays as it was.
TEST_F(Filters, RepeatedAndBackwardTimeStampsKeepTheLastOutput) {
    point_for(at(1000000, 0.5f, 0.5f));
    const float last = point_for(at(1010000, 0.6f, 0.6f)).x;
    const one_euro_filter_t before = m()->filters[0];
    for (int64_t t : {1010000, 1005000, 0, -5000000}) {
        SCOPED_TRACE(t);
        // The raw point jumps to 0.9, so any use of the sample would show in the output.
        const platmod_stream_gaze_point_t p = point_for(at(t, 0.9f, 0.9f));
        EXPECT_FLOAT_EQ(p.x, last);
        EXPECT_TRUE(same(before, m()->filters[0]));
    }
    // Time is still counted from 1010000 us, the last accepted sample, so the rate is 100 Hz
    // again. Had one of the rejected stamps been stored, the spacing and the rate would be wrong
    // here.
    const platmod_stream_gaze_point_t next = point_for(at(1020000, 0.6f, 0.6f));
    EXPECT_TRUE(std::isfinite(next.x));
    EXPECT_GT(next.x, last);
    EXPECT_FLOAT_EQ(m()->filters[0].frequency, 100.0f);
}

// With the capability set, the combined point replaces the two eyes' points of 0.1 and is passed
// on as received. When its validity is 2 the result is invalid, with no fallback to the eyes
// although both are valid. The left x filter is never run, so its last_time stays 0.
TEST_F(Filters, TheCombinedPointIsUsedWhenTheTrackerGivesOne) {
    m()->combined_gaze_capability.store(true);
    tracker_gaze_data_t s = at(1000000, 0.1f, 0.1f);
    s.combined_gaze_point_2d = {0.25f, 0.75f};
    s.combined_gaze_point_validity = 1;
    const platmod_stream_gaze_point_t p = point_for(s);
    EXPECT_EQ(p.validity, 1);
    EXPECT_FLOAT_EQ(p.x, 0.25f);
    EXPECT_FLOAT_EQ(p.y, 0.75f);
    s.combined_gaze_point_validity = 2;
    EXPECT_EQ(point_for(s).validity, 0);
    EXPECT_DOUBLE_EQ(m()->filters[0].last_time, 0.0);
}

// ------------------------------------------------------ advanced and origins

TEST_F(Processing, AdvancedGazeCarriesEachEyeAndTheOptionalPointOnlyWhenSent) {
    recorder<platmod_stream_advanced_gaze_t> advanced;
    fixture.set_slot(SLOT_ADVANCED_GAZE, recorder<platmod_stream_advanced_gaze_t>::receive, &advanced);
    tracker_gaze_data_t s = gaze_sample(42, 1, 2);
    s.left_gaze_point_3d = {1, 2, 3};
    s.left_pupil_diameter = 3.5f;
    s.left_extra_point_present = 1;
    s.left_extra_point = {7, 8, 9};
    s.right_extra_point_present = 1;
    gaze(s);
    // Only the value 1 marks the extra point as sent. With 2 the same valid eye and the same
    // coordinates give a record whose extra point is not valid.
    s.left_extra_point_present = 2;
    gaze(s);
    fixture.drain();
    ASSERT_EQ(advanced.size(), 2u);
    const platmod_stream_advanced_gaze_t& a = advanced.records[0];
    EXPECT_EQ(a.timestamp_us, 42);
    EXPECT_EQ(a.left.gaze_origin_validity, 1);
    EXPECT_EQ(a.left.pupil_validity, 1);
    EXPECT_FLOAT_EQ(a.left.gaze_point_3d[2], 3.0f);
    EXPECT_FLOAT_EQ(a.left.gaze_point_2d[0], 0.4f);
    EXPECT_FLOAT_EQ(a.left.eye_position_normalized[0], 0.4f);
    EXPECT_FLOAT_EQ(a.left.pupil_diameter, 3.5f);
    EXPECT_EQ(a.left.extra_point_validity, 1);
    EXPECT_FLOAT_EQ(a.left.extra_point[1], 8.0f);
    EXPECT_EQ(a.right.gaze_point_validity, 0);
    EXPECT_EQ(a.right.extra_point_validity, 0);  // sent, but the eye is not valid
    EXPECT_EQ(advanced.records[1].left.extra_point_validity, 0);
}

TEST_F(Processing, GazeOriginAveragesTheLast50msAndAnEyeWithoutValidSamplesHasNone) {
    recorder<platmod_stream_gaze_origin_t> origins;
    recorder<platmod_stream_eye_position_normalized_t> positions;
    fixture.set_slot(SLOT_GAZE_ORIGIN, recorder<platmod_stream_gaze_origin_t>::receive, &origins);
    fixture.set_slot(SLOT_EYE_POSITION_NORMALIZED, recorder<platmod_stream_eye_position_normalized_t>::receive,
                     &positions);
    // Left valid only 60 ms before the newest sample, right valid throughout.
    tracker_gaze_data_t old = gaze_sample(1000000, 0, 0);
    // The x of -10 is a marker: if the window reached back 60 ms, it would show in the last
    // record's left_x, which must be 0.
    old.left_gaze_origin = {-10, 0, 500};
    gaze(old);
    for (int i = 1; i <= 5; ++i) {
        tracker_gaze_data_t s = gaze_sample(1010000 + i * 10000, 2, 0);
        s.right_gaze_origin = {float(i), 0, 600};
        s.right_eye_position_normalized = {0.5f, 0.1f * i, 0.5f};
        gaze(s);
    }
    fixture.drain();
    ASSERT_EQ(origins.size(), 6u);
    const platmod_stream_gaze_origin_t& first = origins.records[0];
    EXPECT_EQ(first.left_validity, 1);
    EXPECT_FLOAT_EQ(first.left_x, -10.0f);
    const platmod_stream_gaze_origin_t& last = origins.records[5];
    EXPECT_EQ(last.timestamp_us, 1060000);
    EXPECT_EQ(last.left_validity, 0);
    EXPECT_EQ(last.left_x, 0.0f);
    EXPECT_EQ(last.left_z, 0.0f);
    // Samples at 1020 .. 1060 ms lie in (1010, 1060]: right x mean of 1 .. 5.
    EXPECT_EQ(last.right_validity, 1);
    EXPECT_FLOAT_EQ(last.right_x, 3.0f);
    EXPECT_FLOAT_EQ(last.right_z, 600.0f);
    // Normalized positions are averaged over the same window as the origins: (0.1 + 0.2 + 0.3 +
    // 0.4 + 0.5) / 5 = 0.3.
    EXPECT_FLOAT_EQ(positions.records[5].right_y, 0.3f);
    EXPECT_EQ(positions.records[5].left_validity, 0);
}

// The window slides from sample to sample; it must give what walking back
// from each sample gives, through gaps, repeats, steps back and invalid eyes.
struct window_case {
    uint32_t seed;
    int64_t usual_step;  // most samples; 0 makes long runs of one time stamp
};

class SlidingWindow : public Processing, public ::testing::WithParamInterface<window_case> {};

// Feeds 3000 pseudo-random samples in batches through the module, then recomputes each mean by a
// direct backward walk over the samples kept in `all`. The walk is the plain definition of the
// result, so change it only when the intended window changes, not to follow a change in the
// sliding code.
TEST_P(SlidingWindow, MatchesTheWalk) {
    std::vector<tracker_gaze_data_t> all;
    struct seen_t {
        std::vector<platmod_stream_gaze_origin_t> origins, positions;
    } seen;
    // The unary plus turns the lambda into a plain function pointer. That works only for a lambda
    // without captures, so the vectors are reached through the user pointer.
    fixture.set_slot(SLOT_GAZE_ORIGIN, +[](const platmod_stream_gaze_origin_t* r, void* u) {
        static_cast<seen_t*>(u)->origins.push_back(*r);
    }, &seen);
    fixture.set_slot(SLOT_EYE_POSITION_NORMALIZED, +[](const platmod_stream_eye_position_normalized_t* r, void* u) {
        static_cast<seen_t*>(u)->positions.push_back(*r);
    }, &seen);
    uint32_t random = GetParam().seed;
    // The comma expression first advances the generator, modulo 2^32, and then returns its upper
    // 24 bits. The low bits of such a generator repeat after very few steps and would make the `%`
    // choices below regular.
    const auto next = [&] { return random = random * 1103515245u + 12345u, random >> 8; };
    std::vector<size_t> drained_at;  // samples written when each batch was drained
    int64_t t = 1000000;
    while (all.size() < 3000) {
        // Batches of 1 to 120 samples vary how many newer samples already lie in the ring when a
        // given one is processed.
        const size_t batch = 1 + next() % 120;
        for (size_t i = 0; i < batch; ++i) {
            const uint32_t r = next() % 100;
            // Out of 100 draws, 80 take the usual step, 8 repeat the time stamp, 6 step back 5 ms,
            // 3 jump 60 ms, which leaves every earlier sample outside the 50 ms window, and 3
            // advance by only 20 us.
            t += r < 80 ? GetParam().usual_step : r < 88 ? 0 : r < 94 ? -5000 : r < 97 ? 60000 : 20;
            // The left eye is invalid in about one sample of ten and the right in one of seven,
            // independently, so the two eyes' counts differ within a window. A valid right eye
            // uses code 1, to cover both valid codes.
            tracker_gaze_data_t s = gaze_sample(t, next() % 10 == 0 ? 2 : 0, next() % 7 == 0 ? 3 : 1);
            // Eighths, whole numbers and multiples of 1/1024 are exact in float and add up in
            // double without rounding. Sums kept by adding and subtracting can then match the
            // walk's sums exactly, and a mismatch points to a wrong set of samples.
            s.left_gaze_origin = {float(next() % 1000) / 8, float(next() % 100), 600.0f + float(next() % 64)};
            s.right_eye_position_normalized = {float(next() % 1024) / 1024, 0.5f, float(next() % 512) / 1024};
            all.push_back(s);
            gaze(s);
        }
        fixture.drain();
        // Every sample of the batch gets the same count, the total after the batch, because the
        // callbacks run only in the drain, when the ring already holds the whole batch.
        drained_at.insert(drained_at.end(), batch, all.size());
    }
    ASSERT_EQ(seen.origins.size(), all.size());
    for (size_t j = 0; j < all.size(); ++j) {
        // The walk, over the samples the ring still held when j was drained.
        const size_t held = std::min<size_t>(drained_at[j], PLATMOD_GAZE_RING_SLOTS);
        // Index of the oldest sample not yet overwritten. With 1000 samples written and a ring of
        // N slots, the walk may not go back past sample 1000 - N, even if earlier samples would
        // still be within 50 ms.
        const size_t oldest = drained_at[j] - held;
        const size_t limit = std::min<size_t>(PLATMOD_WALK_MAX, j - oldest + 1);
        double sums[2][6] = {};
        int counts[2] = {};
        for (size_t k = 0; k < limit; ++k) {
            const tracker_gaze_data_t& s = all[j - k];
            // The walk ends at the first sample that doesn't fit; it doesn't skip it and look
            // further. With stamps 90, 100, 95 ms, the walk from 95 meets 100, which is later, and
            // stops, so 90 is left out although it lies within 50 ms.
            if (s.timestamp > all[j].timestamp || s.timestamp <= all[j].timestamp - 50000) break;
            const tracker_point3d_t* groups[2][2] = {{&s.left_gaze_origin, &s.left_eye_position_normalized},
                                                     {&s.right_gaze_origin, &s.right_eye_position_normalized}};
            const uint32_t validity[2] = {s.left_validity, s.right_validity};
            for (int e = 0; e < 2; ++e) {
                if (validity[e] >= 2) continue;
                ++counts[e];
                for (int g = 0; g < 2; ++g) {
                    // Each eye has six sums: indexes 0 to 2 hold the gaze origin and 3 to 5 the
                    // normalized eye position, which is why the checks below read index 3 for a
                    // position's x and 5 for its z.
                    sums[e][3 * g] += groups[e][g]->x, sums[e][3 * g + 1] += groups[e][g]->y;
                    sums[e][3 * g + 2] += groups[e][g]->z;
                }
            }
        }
        SCOPED_TRACE(j);
        const platmod_stream_gaze_origin_t& o = seen.origins[j];
        const platmod_stream_eye_position_normalized_t& p = seen.positions[j];
        ASSERT_EQ(o.timestamp_us, all[j].timestamp);
        ASSERT_EQ(o.left_validity, counts[0] > 0 ? 1 : 0);
        ASSERT_EQ(o.right_validity, counts[1] > 0 ? 1 : 0);
        ASSERT_EQ(p.left_validity, o.left_validity);
        if (counts[0] > 0) {
            // The division is done in double and rounded to float once, as the last step.
            ASSERT_FLOAT_EQ(o.left_x, float(sums[0][0] / counts[0]));
            ASSERT_FLOAT_EQ(o.left_z, float(sums[0][2] / counts[0]));
            ASSERT_FLOAT_EQ(p.left_x, float(sums[0][3] / counts[0]));
        }
        if (counts[1] > 0) {
            ASSERT_FLOAT_EQ(p.right_x, float(sums[1][3] / counts[1]));
            ASSERT_FLOAT_EQ(p.right_z, float(sums[1][5] / counts[1]));
        }
    }
}

// A step of 833 us puts about 60 samples into the 50 ms window, and 20000 us only three, at 0, 20
// and 40 ms back. Two seeds share the 833 us step to vary the order of gaps and repeats.
INSTANTIATE_TEST_SUITE_P(Steps, SlidingWindow,
                         ::testing::Values(window_case{12345, 833}, window_case{777, 833}, window_case{31, 0},
                                           window_case{4242, 20000}));

// ------------------------------------------------------------ the matrix

TEST(ViewMatrix, FromTheDisplayArea) {
    // Starting from -1 shows that the function writes the angle itself, also for an all-zero area,
    // which has no direction to derive an angle from and must give the identity.
    float theta = -1;
    const platmod_display_area_t zero = {};
    const platmod_matrix_t identity = platmod_identity_matrix();
    platmod_matrix_t v = create_view_matrix_and_tilting_angle(&zero, &theta);
    EXPECT_EQ(theta, 0.0f);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(v.m[r][c], identity.m[r][c]) << r << c;

    // Upright: P1 straight above P3, a translation to the display's centre.
    const platmod_display_area_t upright = {{-250, 150, 20}, {250, 150, 20}, {-250, -150, 20}};
    v = create_view_matrix_and_tilting_angle(&upright, &theta);
    EXPECT_EQ(theta, 0.0f);
    // The centre is halfway between the top right and bottom left corners, here (0, 0, 20). Only z
    // changes: 30 - 20 = 10.
    platmod_point3d_t p = platmod_transform(v, 10, 20, 30);
    EXPECT_FLOAT_EQ(p.x, 10.0f);
    EXPECT_FLOAT_EQ(p.y, 20.0f);
    EXPECT_FLOAT_EQ(p.z, 10.0f);

    // Tilted back by atan2(200, 300) about its centre: its corners land in the
    // plane z = 0, half the slanted height, sqrt(300^2 + 200^2) / 2, from the centre.
    const platmod_display_area_t tilted = {{-250, 150, 100}, {250, 150, 100}, {-250, -150, -100}};
    v = create_view_matrix_and_tilting_angle(&tilted, &theta);
    EXPECT_NEAR(theta, std::atan2(200.0, 300.0), 1e-6);
    const float half = static_cast<float>(std::sqrt(300.0 * 300.0 + 200.0 * 200.0) / 2.0);
    // Here the centre is the origin, the angle about 0.588 rad and half about 180.28. The corner's
    // y becomes 150 x 0.832 + 100 x 0.555 = 180.28 and its z becomes 0. Turning the other way
    // would give a z of about 166, so the check also fixes the direction of rotation.
    p = platmod_transform(v, -250, 150, 100);
    EXPECT_FLOAT_EQ(p.x, -250.0f);
    EXPECT_NEAR(p.y, half, 1e-3);
    EXPECT_NEAR(p.z, 0.0f, 1e-3);
    p = platmod_transform(v, -250, -150, -100);
    EXPECT_NEAR(p.y, -half, 1e-3);
    EXPECT_NEAR(p.z, 0.0f, 1e-3);
}

TEST_F(Processing, TheViewMatrixStartsAsTheIdentityAndFollowsDisplayAreaNotifications) {
    recorder<platmod_stream_gaze_origin_t> origins;
    recorder<platmod_stream_head_pose_t> poses;
    fixture.set_slot(SLOT_GAZE_ORIGIN, recorder<platmod_stream_gaze_origin_t>::receive, &origins);
    fixture.set_slot(SLOT_HEAD_POSE, recorder<platmod_stream_head_pose_t>::receive, &poses);
    vlsp_op_subscription_headpose_t pose = {};
    pose.timestamp = 9;
    pose.position[0] = 1, pose.position[1] = 2, pose.position[2] = 3;
    pose.position_validity = 1;
    // The middle axis gets validity 2, which must read as not valid while its neighbours stay
    // valid, so the three flags have to be converted separately.
    pose.rotation_validity[0] = 1, pose.rotation_validity[1] = 2, pose.rotation_validity[2] = 1;
    pose.rotation[2] = 0.5f;
    receive_head_pose_data(m(), &pose);
    gaze(gaze_sample(1000));
    fixture.drain();
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_FLOAT_EQ(poses.records[0].position_y, 2.0f);
    EXPECT_EQ(poses.records[0].position_validity, 1);
    EXPECT_EQ(poses.records[0].rotation_validity_y, 0);
    EXPECT_EQ(poses.records[0].rotation_validity_z, 1);
    EXPECT_FLOAT_EQ(poses.records[0].rotation_z, 0.5f);
    EXPECT_FLOAT_EQ(origins.records[0].left_z, 600.0f);

    tracker_notification_t area = notification(TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED);
    // An upright area 50 mm along z has its centre at (0, 0, 50), so transformed points lose 50 in
    // z: the pose goes from 3 to -47.
    area.value.display_area.top_left = {-250, 150, 50};
    area.value.display_area.top_right = {250, 150, 50};
    area.value.display_area.bottom_left = {-250, -150, 50};
    notify(area);
    receive_head_pose_data(m(), &pose);
    gaze(gaze_sample(2000));
    fixture.drain();
    EXPECT_FLOAT_EQ(poses.records[1].position_z, -47.0f);
    // The sample at 1000 us is still within the 50 ms window, so this is a mean of two raw origins
    // of 600, moved afterwards by the new matrix. Averaging origins that had already been
    // transformed would mix 600 and 550 into 575.
    EXPECT_FLOAT_EQ(origins.records[1].left_z, 550.0f);
    EXPECT_TRUE(m()->display_area_known);
}

// ------------------------------------------------------ notification table

TEST_F(Processing, NotificationDispatch) {
    value_recorder<platmod_bool_t> calibration, exclusive, paused, power_save;
    value_recorder<platmod_enabled_eye_t> eyes;
    value_recorder<uint32_t> frequencies, ids;
    recorder<platmod_display_area_t> areas;
    recorder<platmod_faults_t> faults;
    recorder<platmod_warnings_t> warnings;
    recorder<platmod_track_box_t> boxes;
    fixture.set_slot(SLOT_CALIBRATION_ACTIVE, value_recorder<platmod_bool_t>::receive, &calibration);
    fixture.set_slot(SLOT_EXCLUSIVE_MODE, value_recorder<platmod_bool_t>::receive, &exclusive);
    fixture.set_slot(SLOT_DEVICE_PAUSED, value_recorder<platmod_bool_t>::receive, &paused);
    fixture.set_slot(SLOT_POWER_SAVE_ACTIVE, value_recorder<platmod_bool_t>::receive, &power_save);
    fixture.set_slot(SLOT_ENABLED_EYE, value_recorder<platmod_enabled_eye_t>::receive, &eyes);
    fixture.set_slot(SLOT_OUTPUT_FREQUENCY, value_recorder<uint32_t>::receive, &frequencies);
    fixture.set_slot(SLOT_CALIBRATION_ID, value_recorder<uint32_t>::receive, &ids);
    fixture.set_slot(SLOT_DISPLAY_AREA, recorder<platmod_display_area_t>::receive, &areas);
    fixture.set_slot(SLOT_FAULTS, recorder<platmod_faults_t>::receive, &faults);
    fixture.set_slot(SLOT_WARNINGS, recorder<platmod_warnings_t>::receive, &warnings);
    fixture.set_slot(SLOT_TRACK_BOX, recorder<platmod_track_box_t>::receive, &boxes);

    // The calibration, exclusive mode and pause pairs must each arrive as 1 then 0. The remaining
    // types in the list, power save and track box among them, must cause no callback even though
    // slots are set for those two.
    for (uint32_t type : std::initializer_list<uint32_t>{TRACKER_NOTIFICATION_CALIBRATION_STARTED, TRACKER_NOTIFICATION_CALIBRATION_STOPPED,
                          TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED, TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT,
                          TRACKER_NOTIFICATION_DEVICE_PAUSED, TRACKER_NOTIFICATION_DEVICE_RESUMED,
                          TRACKER_NOTIFICATION_POWER_SAVE_ENTERED, TRACKER_NOTIFICATION_POWER_SAVE_LEFT,
                          TRACKER_NOTIFICATION_TRACK_BOX_CHANGED,
                          TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED,
                          TRACKER_NOTIFICATION_FACE_TYPE_CHANGED, 17u, 0xffffffffu})
        notify(notification(type));
    fixture.drain();  // a ring of 16 holds 15 notifications
    // Codes 1 and 2 select a single eye; 3, 0 and the unlisted 77 all come out as both eyes.
    for (uint32_t eye : {1u, 2u, 3u, 0u, 77u}) {
        tracker_notification_t n = notification(TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED);
        n.value.enabled_eye = eye;
        notify(n);
    }
    // Converting a float outside the uint32_t range is undefined in C++, so the value has to be
    // limited first: NaN and -1 give 0, 1e12 gives UINT32_MAX, and 119.7 is cut to 119. 4294967040
    // is the largest float below 2^32 and must pass unchanged.
    for (float hz : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 1e12f, 119.7f, 4294967040.0f}) {
        tracker_notification_t n = notification(TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED);
        n.value.float_value = hz;
        notify(n);
    }
    fixture.drain();
    tracker_notification_t id = notification(TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED);
    id.value.u32_value = 4711;
    notify(id);
    tracker_notification_t area = notification(TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED);
    area.value.display_area.top_right = {1, 2, 3};
    notify(area);
    // A text filling the whole value with no terminator.
    tracker_notification_t fault = notification(TRACKER_NOTIFICATION_FAULTS_CHANGED);
    std::memset(fault.value.text, 'f', sizeof fault.value.text);
    notify(fault);
    tracker_notification_t warning = notification(TRACKER_NOTIFICATION_WARNINGS_CHANGED);
    std::strcpy(warning.value.text, "lens");
    notify(warning);
    fixture.drain();

    EXPECT_EQ(calibration.values, (std::vector<platmod_bool_t>{1, 0}));
    EXPECT_EQ(exclusive.values, (std::vector<platmod_bool_t>{1, 0}));
    EXPECT_EQ(paused.values, (std::vector<platmod_bool_t>{1, 0}));
    EXPECT_TRUE(power_save.values.empty());
    EXPECT_EQ(boxes.size(), 0u);
    EXPECT_EQ(eyes.values, (std::vector<platmod_enabled_eye_t>{PLATMOD_ENABLED_EYE_LEFT, PLATMOD_ENABLED_EYE_RIGHT,
                                                               PLATMOD_ENABLED_EYE_BOTH, PLATMOD_ENABLED_EYE_BOTH,
                                                               PLATMOD_ENABLED_EYE_BOTH}));
    EXPECT_EQ(frequencies.values, (std::vector<uint32_t>{0, 0, UINT32_MAX, 119, 4294967040u}));
    EXPECT_EQ(ids.values, std::vector<uint32_t>{4711});
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_FLOAT_EQ(areas.records[0].top_right.z, 3.0f);
    ASSERT_EQ(faults.size(), 1u);
    // The delivered text ends after 511 characters with a terminator, so it can be used as a C
    // string even though the received one had none.
    EXPECT_EQ(std::strlen(faults.records[0].text), 511u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_STREQ(warnings.records[0].text, "lens");

    // The cached status followed, without any reported flag.
    platmod_lock lock(m()->status_lock);
    EXPECT_EQ(m()->status.calibration_id, 4711u);
    EXPECT_EQ(std::strlen(m()->status.faults), 511u);
    EXPECT_FALSE(m()->status.power_save_active);
    EXPECT_FALSE(m()->status.faults_reported);
}

// ------------------------------------------------------ presence from gaze

class Presence : public Processing {
protected:
    void SetUp() override {
        Processing::SetUp();
        fixture.set_slot(SLOT_USER_PRESENCE, recorder<platmod_stream_user_presence_t>::receive, &presence);
    }
    // What the receivers queued since the last look.
    std::vector<platmod_presence_entry> queued() {
        platmod_lock lock(m()->data_lock);
        std::vector<platmod_presence_entry> out;
        auto& ring = m()->presence;
        for (; !ring.empty(); ring.read = ring.next(ring.read)) out.push_back(ring.slots[ring.read]);
        return out;
    }
    // Samples 10 ms apart whose validity the pattern gives (true: both eyes
    // valid), deciding only at the last one.
    void history(int64_t first, const std::vector<bool>& valid) {
        m()->presence_source.store(PLATMOD_SOURCE_NONE);
        for (size_t i = 0; i < valid.size(); ++i) {
            // The source is switched on just before the last sample. Earlier samples are stored as
            // history but can't change the state, which leaves exactly one decision to check.
            if (i + 1 == valid.size()) m()->presence_source.store(PLATMOD_SOURCE_GAZE);
            gaze(gaze_sample(first + int64_t(i) * 10000, valid[i] ? 0 : 2, valid[i] ? 1 : 3));
        }
    }
    // The valid samples are the newest ones: pattern(27, 31) is four invalid samples followed by
    // 27 valid ones. valid must not exceed total, or the index falls below zero.
    static std::vector<bool> pattern(int valid, int total) {
        std::vector<bool> out(total, false);
        for (int i = 0; i < valid; ++i) out[total - 1 - i] = true;
        return out;
    }

    recorder<platmod_stream_user_presence_t> presence;
};

TEST_F(Presence, TheFirst25SamplesAreSkippedThenOneUnknownAndNothingWhileHistoryIsShort) {
    m()->presence_source.store(PLATMOD_SOURCE_GAZE);
    // The state -1 stands for nothing reported yet. It equals none of the statuses, so even
    // unknown counts as a change and is queued once.
    m()->presence_state = -1;
    m()->presence_skip = PLATMOD_PRESENCE_SKIP_SAMPLES;
    for (int i = 0; i < 25; ++i) gaze(gaze_sample(5000000 + i * 8333));
    EXPECT_TRUE(queued().empty());
    gaze(gaze_sample(5000000 + 25 * 8333));
    const auto first = queued();
    ASSERT_EQ(first.size(), 1u);
    // No sample before the first one: the boundary is an empty slot.
    EXPECT_EQ(first[0].timestamp, 0);
    EXPECT_EQ(first[0].status, PLATMOD_USER_PRESENCE_UNKNOWN);
    EXPECT_EQ(m()->last_presence_timestamp.load(), 0);
    // At sample 36 the history is 36 x 8333 = 299988 us, 12 us short of the 300 ms window. The
    // state is already unknown, so nothing more is queued.
    for (int i = 26; i <= 36; ++i) gaze(gaze_sample(5000000 + i * 8333));
    EXPECT_TRUE(queued().empty());
    // Sample 37 has 300 ms behind it: present, the first sample the boundary.
    for (int i = 37; i <= 40; ++i) gaze(gaze_sample(5000000 + i * 8333));
    const auto present = queued();
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].status, PLATMOD_USER_PRESENCE_PRESENT);
    EXPECT_EQ(present[0].timestamp, 5000000);
    EXPECT_EQ(m()->last_presence_timestamp.load(), present[0].timestamp);
}

// Both eyes' valid share of the window decides: above 0.9 present, below
// 1 - 0.9 in single precision (0.100000024) away.
TEST_F(Presence, DecisionsAtTheFractionEdges) {
    struct row {
        int32_t state;
        int valid, total;  // the newest `total` samples, window 300 ms (50 ms while away)
        int32_t queued;    // -2: nothing
    };
    // With 31 samples the window counts 30: 28/30 = 0.933 is present, 27/30 = 0.9 is not above the
    // limit, and 3/30 = 0.1 is away only because the single-precision limit lies slightly above
    // 0.1. From away, five samples count: 5/5 is present, 4/5 changes nothing. A decision equal to
    // the current state queues nothing.
    const row rows[] = {
        {0, 28, 31, 2},  {0, 27, 31, -2}, {0, 3, 31, 1},  {0, 4, 31, -2}, {2, 3, 31, 1},
        {2, 28, 31, -2}, {2, 27, 31, -2}, {1, 5, 6, 2},   {1, 4, 6, -2},  {1, 0, 6, -2},
        {-1, 27, 31, -2}, {-1, 3, 31, 1},
    };
    int64_t t = 10000000;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << " " << r.valid << "/" << r.total);
        {
            platmod_lock lock(m()->data_lock);
            // Samples and entries from the previous row must go, and the state is set under the
            // same lock, so each row starts from its own state alone.
            platmod_empty_rings_locked(m());
            m()->presence_state = r.state;
        }
        // One sample more than the window holds: it is the boundary.
        history(t, pattern(r.valid, r.total));
        const auto got = queued();
        if (r.queued == -2) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(m()->presence_state, r.state);
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].status, r.queued);
            // The entry carries the time of the boundary sample at the start of the window, not
            // the time of the sample that triggered the decision.
            EXPECT_EQ(got[0].timestamp, t);
            EXPECT_EQ(m()->presence_state, r.queued);
        }
        t += 10000000;
    }
}

TEST_F(Presence, OnlyBothEyesTogetherDecide) {
    m()->presence_state = 0;
    m()->presence_source.store(PLATMOD_SOURCE_NONE);
    for (int i = 0; i < 31; ++i) {
        // Counted together, 27 of 30 samples have both eyes valid, which is not above 0.9.
        // Counting either eye alone (30/30) or averaging the eyes (57/60 = 0.95) would wrongly
        // give present.
        const bool left = i >= 1, right = i >= 4;  // left 30/30, right 27/30 of the window
        gaze(gaze_sample(1000000 + i * 10000, left ? 0 : 2, right ? 0 : 2));
        // Set after sample 29, so only the last sample, with the full window behind it, decides.
        if (i == 29) m()->presence_source.store(PLATMOD_SOURCE_GAZE);
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(Presence, At1200HzAFullRingOfSamplesStillDecides) {
    m()->presence_state = 0;
    m()->presence_source.store(PLATMOD_SOURCE_GAZE);
    // At 833 us a sample, 300 ms take 361 steps, more than the history that can be walked. Waiting
    // for the full window would never give a decision at this rate, so a walk that runs out of
    // samples has to be enough.
    for (int i = 0; i < 400; ++i) gaze(gaze_sample(1000000 + i * 833));
    const auto got = queued();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, PLATMOD_USER_PRESENCE_PRESENT);
    // Decided at the 255th sample, 212 ms of history; the oldest walked one is the boundary.
    EXPECT_EQ(got[0].timestamp, 1000000);
}

TEST_F(Presence, EnteringExclusiveModeQueuesUnknownWhateverTheSource) {
    m()->clock_offset_us.store(1000);
    // Queued times are the sif clock minus the clock offset. Readings taken before and after the
    // notification, each less the same 1000 us, enclose the expected time without needing a fixed
    // clock.
    const int64_t before = sif_get_timestamp_us(m()->sif) - 1000;
    notify(notification(TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED));
    const int64_t after = sif_get_timestamp_us(m()->sif) - 1000;
    const auto got = queued();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, PLATMOD_USER_PRESENCE_UNKNOWN);
    EXPECT_GE(got[0].timestamp, before);
    EXPECT_LE(got[0].timestamp, after);
    EXPECT_EQ(m()->last_presence_timestamp.load(), got[0].timestamp);
}

// ------------------------------------------------------ sync port from gaze

TEST_F(Processing, APortValueInGazeRowsGivesOneEventPerChange) {
    m()->port_source.store(PLATMOD_SOURCE_GAZE);
    const auto events = [&] {
        platmod_lock lock(m()->data_lock);
        std::vector<platmod_syncport_entry> out;
        auto& ring = m()->syncport;
        for (; !ring.empty(); ring.read = ring.next(ring.read)) out.push_back(ring.slots[ring.read]);
        return out;
    };
    const auto sample = [](int64_t t, uint32_t present, uint32_t value) {
        tracker_gaze_data_t s = gaze_sample(t);
        s.syncport_present = present;
        s.syncport_value = value;
        return s;
    };
    gaze(sample(1, 1, 5));  // no port callback: nothing derived
    EXPECT_TRUE(events().empty());
    // The callback does nothing; a filled slot is enough for port events to be derived, and the
    // test reads them from the ring.
    fixture.set_slot(SLOT_SYNCPORT, +[](uint32_t, int64_t, int64_t, void*) {}, nullptr);
    // The first value gives an event even though it is 0. The row at 12 has no port value, so its
    // 1 is ignored and the change is reported at 13. Rows 11 and 14 repeat their predecessors, and
    // 15 goes back to 0, which makes three events.
    for (auto [t, present, value] : std::vector<std::tuple<int64_t, uint32_t, uint32_t>>{
             {10, 1, 0}, {11, 1, 0}, {12, 0, 1}, {13, 1, 1}, {14, 1, 1}, {15, 1, 0}})
        gaze(sample(t, present, value));
    const auto got = events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].timestamp, 10);
    EXPECT_EQ(got[0].value, 0u);
    EXPECT_EQ(got[1].timestamp, 13);
    EXPECT_EQ(got[1].value, 1u);
    EXPECT_EQ(got[2].timestamp, 15);
    EXPECT_EQ(got[2].extra, 8u);
}

// --------------------------------------------------------------- wearable

TEST_F(Processing, WearableRecordsMarkWhatTheTrackerSent) {
    recorder<platmod_compound_stream_wearable_t> wearable;
    fixture.set_slot(SLOT_WEARABLE, recorder<platmod_compound_stream_wearable_t>::receive, &wearable);
    tracker_wearable_data_t s;
    // Everything not set below is zero, so a validity of 1 in the result must come from a value
    // set here or from a zero that counts as sent.
    std::memset(&s, 0, sizeof s);
    s.timestamp = 77;
    s.column15_value = 15;
    s.column14_value = 14;
    s.left_eye.gaze_vector_a = {1, 2, 3};
    s.left_eye.gaze_vector_a_validity = 1;
    // A diameter of 0 still counts as sent, while the right eye's NaN does not. The negative
    // openness and the position with one negative coordinate are both marked as not sent.
    s.left_eye.pupil_diameter = 0.0f;
    s.left_eye.eye_openness = -1.0f;
    s.left_eye.pupil_position = {0.5f, -0.1f};
    // Any nonzero validity is reported as 1, so the 5 must not be passed through.
    s.right_eye.gaze_vector_b_validity = 5;
    s.right_eye.pupil_diameter = std::numeric_limits<float>::quiet_NaN();
    s.right_eye.pupil_position = {0.2f, 0.3f};
    // The second member decides validity: both records have 1 in the first, but only combined_b
    // also has 1 in the second. The order swaps on the way out, with combined_b delivered as
    // combined2 and combined_a as combined1.
    s.combined_b = {1, 1, {4, 5, 6}};
    s.combined_a = {1, 0, {7, 8, 9}};
    ASSERT_EQ(receive_wearable_data_tracker(m(), &s), 1);
    fixture.drain();
    ASSERT_EQ(wearable.size(), 1u);
    const platmod_compound_stream_wearable_t& w = wearable.records[0];
    EXPECT_EQ(w.timestamp_us, 77);
    EXPECT_EQ(w.value1, 15u);
    EXPECT_EQ(w.value2, 14u);
    EXPECT_EQ(w.left.validity1, 1);
    EXPECT_FLOAT_EQ(w.left.values1[2], 3.0f);
    EXPECT_EQ(w.left.validity2, 0);
    EXPECT_EQ(w.left.validity3, 1);
    EXPECT_EQ(w.left.validity4, 0);
    EXPECT_EQ(w.left.validity5, 0);
    EXPECT_EQ(w.right.validity2, 1);
    EXPECT_EQ(w.right.validity3, 0);
    EXPECT_EQ(w.right.validity5, 1);
    EXPECT_EQ(w.left.validity6, 0);
    EXPECT_EQ(w.combined1_validity, 0);
    EXPECT_EQ(w.combined2_validity, 1);
    EXPECT_FLOAT_EQ(w.combined2[1], 5.0f);
    EXPECT_EQ(w.extra_validity, 0);
    EXPECT_EQ(w.tracking_improvement_count, 0u);
}

}  // namespace
}  // namespace platmod_test
