// The legacy-only operations: their records built in the processing step from
// records fed to the receivers, and the operations against the simulated
// tracker and the services stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platmod_connected.h"
#include "platmod_status_words.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_fields;
using kavri_sim::sim_tracker;

// ------------------------------------------------------- records, offline

class LegacyRecords : public ::testing::Test {
protected:
    // The module is opened without a tracker, and records are handed straight to its receivers.
    // With both sources set to none, a gaze sample gives rise to no presence or port events of its
    // own. The offset of 250 is what the tests expect to find added to host timestamps, so a
    // record made at 1000 arrives as 1250.
    void SetUp() override {
        fixture.open_offline();
        m()->presence_source.store(PLATMOD_SOURCE_NONE);
        m()->port_source.store(PLATMOD_SOURCE_NONE);
        m()->clock_offset_us.store(250);
    }
    platmod_t* m() { return fixture.module(); }

    module_fixture fixture;
};

// Each row goes through the image receiver and one drain, and the padding is checked against the
// bits stored per pixel less the bits used. For 16 by 12 pixels in 384 bytes that is 3072 bits
// over 192 pixels, so 16 stored, and with 12 used the padding is 4.
TEST_F(LegacyRecords, ImagesCarryTheirDepthComputedIn64Bits) {
    recorder<kavri_image_t> images;
    fixture.set_slot(SLOT_IMAGE, recorder<kavri_image_t>::receive, &images);
    struct row {
        uint32_t width, height, bits;
        uint64_t size;
        // Signed, because the stored depth rounds down to 0 when there are more pixels than bits,
        // and the padding is then minus the bits used.
        int32_t padding;
    };
    // An image without width or height has no pixels to divide by and reports padding 0. For 65536
    // by 65536 a 32-bit product would wrap to 0 as well, but the true count is 2^32, and 1536 bits
    // over it give depth 0 and padding -8.
    const row rows[] = {
        {16, 12, 8, 192, 0},          // 8 bits stored, 8 used
        {16, 12, 12, 384, 4},         // 16 stored, 12 used
        {0, 12, 8, 192, 0},           // no width
        {16, 0, 8, 192, 0},           // no height
        {65536, 65536, 8, 192, -8},   // 2^32 pixels: depth 0, no division by a wrapped 0
        {65536, 65537, 10, 64, -10},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(i);
        const tracker_image_t header = {int64_t(1000 + i), r.bits, r.width, r.height, r.size};
        // The buffer holds just the stated number of bytes, far fewer than the dimensions of the
        // last two rows suggest, so the receiver has to copy by size and not by width times
        // height.
        std::vector<uint8_t> pixels(r.size, uint8_t(i + 1));
        ASSERT_EQ(receive_image_tracker(m(), &header, pixels.data()), 1);
        // Drained per row, so that the last record is the one this row produced.
        fixture.drain();
        ASSERT_EQ(images.size(), i + 1);
        const kavri_image_t got = images.records.back();
        EXPECT_EQ(got.timestamp_us, int64_t(1000 + i) + 250);
        EXPECT_EQ(got.bits_per_pixel, r.bits);
        EXPECT_EQ(got.padding_bits_per_pixel, r.padding);
        EXPECT_EQ(got.width, r.width);
        EXPECT_EQ(got.height, r.height);
        ASSERT_NE(got.data, nullptr);
    }
    // The pixels are those of the ring: delivered in place.
    const tracker_image_t header = {5, 8, 2, 2, 4};
    const uint8_t pixels[4] = {9, 8, 7, 6};
    ASSERT_EQ(receive_image_tracker(m(), &header, pixels), 1);
    std::vector<uint8_t> copied;
    // This callback replaces the recorder because it must copy the pixels during the call. The
    // recorder keeps the record with its bare pointer, and the memory behind that belongs to the
    // ring, which is why the loop above checks no more than that it is not null.
    fixture.set_slot(SLOT_IMAGE, +[](const kavri_image_t* image, void* u) {
        static_cast<std::vector<uint8_t>*>(u)->assign(static_cast<const uint8_t*>(image->data),
                                                      static_cast<const uint8_t*>(image->data) + 4);
    }, &copied);
    fixture.drain();
    EXPECT_EQ(copied, (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST_F(LegacyRecords, CleanIrImagesCarryTheMarker) {
    recorder<kavri_clean_ir_image_t> images;
    fixture.set_slot(SLOT_CLEAN_IR, recorder<kavri_clean_ir_image_t>::receive, &images);
    std::vector<uint8_t> pixels(192);
    // Both records are queued before a single drain, so the test also shows that they come out in
    // the order they went in, each with its own marker.
    for (uint8_t marker : {1, 0}) {
        tracker_clean_ir_t header = {};
        header.timestamp = 40;
        header.bits_per_pixel = 8;
        header.width = 16;
        header.height = 12;
        header.image_size = 192;
        // This header field is the one that turns up as the marker of the delivered record.
        header.column6_flag = marker;
        ASSERT_EQ(receive_clean_ir_tracker(m(), &header, pixels.data()), 1);
    }
    fixture.drain();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images.records[0].marker, 1);
    EXPECT_EQ(images.records[1].marker, 0);
    // 40 plus the offset of 250. The 192 bytes for 16 by 12 pixels at 8 bits leave no padding.
    EXPECT_EQ(images.records[0].timestamp_us, 290);
    EXPECT_EQ(images.records[0].padding_bits_per_pixel, 0);
    EXPECT_EQ(images.records[0].width, 16u);
}

// Fills the optional parts of a sample with distinct values, so that a swapped or dropped field
// shows up in the raw record. Presence flags are narrowed to exactly 1 or 0, while the value
// beside an absent flag is still passed on.
TEST_F(LegacyRecords, RawGazeIsTheSampleWithItsFlagsAsZeroOrOne) {
    recorder<kavri_gaze_raw_t> raw;
    fixture.set_slot(SLOT_GAZE_RAW, recorder<kavri_gaze_raw_t>::receive, &raw);
    tracker_gaze_data_t s = gaze_sample(123456, 3, 0);
    s.left_gaze_point_3d = {1, 2, 3};
    s.right_pupil_diameter = 3.5f;
    s.combined_gaze_point_2d = {0.25f, 0.75f};
    s.combined_gaze_point_validity = 4;
    s.syncport_present = 1;
    s.syncport_value = 77;
    s.column15_present = 2;  // not 1: absent
    s.column15 = 15;
    s.column16_present = 1;
    s.column16 = 16;
    s.column22_present = 1;
    s.column22 = 22;
    s.column21 = 21;
    s.left_extra_point_present = 1;
    s.left_extra_point = {4, 5, 6};
    s.right_extra_point_present = 9;
    s.right_extra_point = {7, 8, 9};
    // Openness is given here as valid for both eyes, yet the raw record must report it as zero and
    // absent: this record does not hand openness on.
    s.left_eye_openness = 0.7f;
    s.left_eye_openness_validity = 1;
    s.right_eye_openness = 0.8f;
    s.right_eye_openness_validity = 1;
    ASSERT_EQ(receive_gaze_data_tracker(m(), &s), 1);
    fixture.drain();
    ASSERT_EQ(raw.size(), 1u);
    const kavri_gaze_raw_t& r = raw.records[0];
    EXPECT_EQ(r.timestamp_us, 123456);  // no clock offset
    EXPECT_EQ(r.left.validity, 3u);
    EXPECT_EQ(r.right.validity, 0u);
    EXPECT_FLOAT_EQ(r.left.gaze_point_3d.z, 3.0f);
    // This value and the normalised eye position below were not set above; they come from the
    // sample helper's own defaults.
    EXPECT_FLOAT_EQ(r.left.gaze_origin.x, -30.0f);
    EXPECT_FLOAT_EQ(r.right.eye_position_normalized.x, 0.6f);
    EXPECT_FLOAT_EQ(r.right.pupil_diameter, 3.5f);
    EXPECT_FLOAT_EQ(r.combined_gaze_point_2d.y, 0.75f);
    EXPECT_EQ(r.combined_gaze_point_validity, 4u);
    EXPECT_EQ(r.syncport.present, 1u);
    EXPECT_EQ(r.syncport.value, 77u);
    // The flag was 2, which is not 1 and therefore reads as absent, but the 15 that came with it
    // is kept. The right extra point with its flag of 9 behaves the same way further down.
    EXPECT_EQ(r.values[0].present, 0u);
    EXPECT_EQ(r.values[0].value, 15u);
    EXPECT_EQ(r.values[1].present, 1u);
    EXPECT_EQ(r.values[6].value, 22u);  // column 22's pair comes before column 21's
    EXPECT_EQ(r.values[7].value, 21u);
    EXPECT_EQ(r.left_extra_point_present, 1u);
    EXPECT_FLOAT_EQ(r.left_extra_point.z, 6.0f);
    EXPECT_EQ(r.right_extra_point_present, 0u);
    EXPECT_FLOAT_EQ(r.right_extra_point.x, 7.0f);
    EXPECT_EQ(r.left_eye_openness, 0.0f);
    EXPECT_EQ(r.left_eye_openness_present, 0u);
    EXPECT_EQ(r.right_eye_openness, 0.0f);
    EXPECT_EQ(r.right_eye_openness_present, 0u);
}

// The delivered point moves only when a new one lies more than about 0.02 from the last delivered
// point. Samples 1 and 2 average to 0.5 and 0.5199, so the second stays at 0.5. Sample 3 uses the
// left eye at 0.5201, which is 0.0201 away, and moves. Sample 4 has no usable eye and repeats that
// point as invalid. Sample 5 is 0.0199 away and is held there as valid.
TEST_F(LegacyRecords, TheFoveatedPointKeepsStillWithinItsDeadZone) {
    recorder<kavri_foveated_rendering_gaze_point_t> points;
    fixture.set_slot(SLOT_FOVEATED_POINT, recorder<kavri_foveated_rendering_gaze_point_t>::receive, &points);
    // The second and third arguments are the validity codes of the left and right eye. In the rows
    // below 0 and 1 count as usable and 2 does not, which is how a sample ends up with two eyes,
    // one or none.
    const auto sample = [](int64_t t, uint32_t left, uint32_t right, float lx, float ly, float rx, float ry) {
        tracker_gaze_data_t s = gaze_sample(t, left, right);
        s.left_gaze_point_2d = {lx, ly};
        s.right_gaze_point_2d = {rx, ry};
        return s;
    };
    const tracker_gaze_data_t samples[] = {
        sample(1000, 0, 0, 0.4f, 0.5f, 0.6f, 0.5f),          // both eyes: the mean (0.5, 0.5), the first point
        sample(2000, 0, 0, 0.4199f, 0.5f, 0.6199f, 0.5f),    // 0.0199 away: kept
        sample(3000, 0, 2, 0.5201f, 0.5f, 0.9f, 0.9f),       // left only, 0.0201 away: moves
        sample(4000, 2, 2, 0.1f, 0.1f, 0.1f, 0.1f),          // no eye: invalid at the last point
        sample(5000, 2, 1, 0.9f, 0.9f, 0.5201f, 0.5199f),    // right only, 0.0199 away: kept
    };
    // All samples are queued before the drain, so the last point has to carry over from one sample
    // to the next within a single processing step.
    for (const tracker_gaze_data_t& s : samples) ASSERT_EQ(receive_gaze_data_tracker(m(), &s), 1);
    fixture.drain();
    ASSERT_EQ(points.size(), 5u);
    // Each row is validity, x and y. The invalid fourth entry still carries coordinates, because
    // the last point is repeated rather than cleared.
    const float expected[][3] = {{1, 0.5f, 0.5f}, {1, 0.5f, 0.5f}, {1, 0.5201f, 0.5f}, {0, 0.5201f, 0.5f},
                                 {1, 0.5201f, 0.5f}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto& p = points.records[i];
        EXPECT_EQ(p.timestamp_us, int64_t(1000 * (i + 1)) + 250);
        EXPECT_EQ(p.validity, int32_t(expected[i][0]));
        EXPECT_FLOAT_EQ(p.x, expected[i][1]);
        EXPECT_FLOAT_EQ(p.y, expected[i][2]);
    }
}

// The callback gets the tracker's own time and the same time with the offset added, so the second
// event carries 10000 and 10250. All three events are queued first and must arrive in order.
TEST_F(LegacyRecords, SyncPortEventsCarryTheDeviceTimeAndTheOffsetTime) {
    std::vector<std::tuple<uint32_t, int64_t, int64_t>> events;
    fixture.set_slot(SLOT_SYNCPORT, +[](uint32_t value, int64_t device, int64_t system, void* u) {
        static_cast<std::vector<std::tuple<uint32_t, int64_t, int64_t>>*>(u)->emplace_back(value, device, system);
    }, &events);
    for (uint32_t i = 0; i < 3; ++i) {
        // The third field, 99, appears in none of the events: the system time is worked out from
        // the first field and the offset.
        const tracker_digital_syncport_data_t d = {int64_t(10000 * i), i % 2, 99};
        ASSERT_EQ(receive_digital_syncport_data_tracker(m(), &d), 1);
    }
    fixture.drain();
    using event = std::tuple<uint32_t, int64_t, int64_t>;
    EXPECT_EQ(events, (std::vector<event>{{0, 0, 250}, {1, 10000, 10250}, {0, 20000, 20250}}));
}

// Feeds the receiver every type the legacy subscription passes on, then some that it must ignore,
// and finally a text without an end. A second slot for the power-save property listens at the same
// time to show that it stays silent.
TEST_F(LegacyRecords, TheNotificationsOfTheLegacySubscription) {
    recorder<kavri_notification_t> notes;
    value_recorder<platmod_bool_t> power_save;
    fixture.set_slot(SLOT_NOTIFICATIONS, recorder<kavri_notification_t>::receive, &notes);
    fixture.set_slot(SLOT_POWER_SAVE_ACTIVE, value_recorder<platmod_bool_t>::receive, &power_save);
    // Pairs what the tracker sends with what the subscriber should see. The last column is read as
    // a state or as an eye, depending on the expected value type.
    struct row {
        uint32_t type;
        uint32_t value;  // enabled eye
        int32_t kavri_type, value_type, state_or_eye;
    };
    // Entering and leaving power save share one delivered type and differ in the state, 1 or 0.
    // The eye selection is shifted down by one, so 1 becomes 0 and 2 becomes 1, while both 3 and 0
    // become 2.
    const row rows[] = {
        {TRACKER_NOTIFICATION_TRACK_BOX_CHANGED, 0, 2, 0, 0},
        {TRACKER_NOTIFICATION_POWER_SAVE_ENTERED, 0, 5, 2, 1},
        {TRACKER_NOTIFICATION_POWER_SAVE_LEFT, 0, 5, 2, 0},
        {TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED, 1, 9, 5, 0},
        {TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED, 2, 9, 5, 1},
        {TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED, 3, 9, 5, 2},
        {TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED, 0, 9, 5, 2},
    };
    for (const row& r : rows) {
        tracker_notification_t n;
        // The value is a union and the rows set just one member of it, so the whole record is
        // cleared first to keep random bytes out of the rest.
        std::memset(&n, 0, sizeof n);
        n.type = r.type;
        n.value.enabled_eye = r.value;
        ASSERT_EQ(receive_notification_tracker(m(), &n), 1);
    }
    // What feeds the property callbacks does not reach this one.
    for (uint32_t type : {TRACKER_NOTIFICATION_CALIBRATION_STARTED, TRACKER_NOTIFICATION_DEVICE_PAUSED,
                          TRACKER_NOTIFICATION_FAULTS_CHANGED, TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED}) {
        tracker_notification_t n;
        std::memset(&n, 0, sizeof n);
        n.type = type;
        ASSERT_EQ(receive_notification_tracker(m(), &n), 1);
    }
    fixture.drain();
    tracker_notification_t face;
    std::memset(&face, 0, sizeof face);
    face.type = TRACKER_NOTIFICATION_FACE_TYPE_CHANGED;
    // The text is filled to its last byte, so the module has to cut it and add the terminator
    // itself; 511 characters are left for the subscriber.
    std::memset(face.value.text, 'F', sizeof face.value.text);  // no terminator
    ASSERT_EQ(receive_notification_tracker(m(), &face), 1);
    fixture.drain();

    // One record per row plus the face type. The four ignored types would make this count larger
    // if one of them got through.
    ASSERT_EQ(notes.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const kavri_notification_t& n = notes.records[i];
        EXPECT_EQ(n.type, rows[i].kavri_type);
        EXPECT_EQ(n.value_type, rows[i].value_type);
        // Only the union member named by the value type is compared, because the others have no
        // meaning for that record.
        if (n.value_type == KAVRI_NOTIFICATION_VALUE_TYPE_STATE) {
            EXPECT_EQ(n.value.state, rows[i].state_or_eye);
        }
        if (n.value_type == KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE) {
            EXPECT_EQ(n.value.enabled_eye, rows[i].state_or_eye);
        }
    }
    const kavri_notification_t& last = notes.records.back();
    EXPECT_EQ(last.type, KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED);
    EXPECT_EQ(last.value_type, KAVRI_NOTIFICATION_VALUE_TYPE_STRING);
    EXPECT_EQ(std::strlen(last.value.string), 511u);
    // Power-save notifications from the tracker go to the legacy subscription and not to the
    // property's callback.
    EXPECT_TRUE(power_save.values.empty());
}

// ------------------------------------------------------- stream subscribes

template <typename Record>
auto cb() {
    // Picks the static receive function for the record type; the recorder itself has to be passed
    // as the user data next to it and must outlive the subscription.
    return recorder<Record>::receive;
}

TEST(LegacyOnly, ImagesEndToEndAndNotOnTheModelThatSendsNone) {
    {
        // On this serial both image streams are refused even though the tracker lists 1281 and
        // 1282. The decision falls before anything is sent, as the empty list of start requests
        // shows.
        kavri_sim::sim_options options;
        options.serial_number = "QRM02-000001";
        connected_module t(options);
        t.sim().set_stream_types({1280, 1281, 1282});
        ASSERT_TRUE(t.open());
        recorder<kavri_image_t> images;
        recorder<kavri_clean_ir_image_t> clean;
        EXPECT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &images), KAVRI_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(platmod_ktp_clean_ir_subscribe(t.module(), cb<kavri_clean_ir_image_t>(), &clean),
                  KAVRI_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(t.sim().requests(1220).empty());
        EXPECT_TRUE(t.log().contains("KAVRI_ERROR_NOT_SUPPORTED"));
    }
    connected_module t;
    t.sim().set_stream_types({1280, 1281});
    // 384 bytes for 192 pixels means 16 bits stored for 8 used, which gives the padding of 8
    // checked below.
    t.sim().set_image_shape({16, 12, 8, 384, 0, 0, true});
    ASSERT_TRUE(t.open());
    recorder<kavri_image_t> images, second;
    recorder<kavri_clean_ir_image_t> clean;
    EXPECT_EQ(platmod_ktp_clean_ir_subscribe(t.module(), cb<kavri_clean_ir_image_t>(), &clean),
              KAVRI_ERROR_NOT_SUPPORTED);  // not listed
    ASSERT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &images), KAVRI_ERROR_NO_ERROR);
    // There is one subscriber per stream. The second attempt is refused without a further start
    // request, and the first recorder keeps receiving.
    EXPECT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &second), KAVRI_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(requests_for(t.sim(), 1220, 1281), 1u);
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] {
            // Callbacks run from the processing step, so the wait has to drive it; sleeping alone
            // would deliver nothing.
            platmod_process(t.module(), 1000);
            return images.size() >= 2;
        },
        3000));
    const kavri_image_t image = images.copy()[0];
    EXPECT_EQ(image.width, 16u);
    EXPECT_EQ(image.height, 12u);
    EXPECT_EQ(image.bits_per_pixel, 8u);
    EXPECT_EQ(image.padding_bits_per_pixel, 8);  // 384 bytes for 192 pixels
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(platmod_ktp_image_unsubscribe(t.module()), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_ktp_image_unsubscribe(t.module()), KAVRI_ERROR_NOT_SUBSCRIBED);
    // A single stop was sent although unsubscribe was called twice, since the second call found no
    // subscription.
    EXPECT_EQ(requests_for(t.sim(), 1230, 1281), 1u);

    // The tracker's answers to a start.
    t.sim().set_status(1220, kTooManySubscribers);
    EXPECT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &images), KAVRI_ERROR_TOO_MANY_SUBSCRIBERS);
    // This answer would read as already subscribed if the refused attempt before it had left its
    // callback in the slot. The check after the last refusal looks at the slot directly.
    t.sim().set_status(1220, kOperationFailed);
    EXPECT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &images), KAVRI_ERROR_OPERATION_FAILED);
    t.sim().set_status(1220, kBadState);
    EXPECT_EQ(platmod_ktp_image_subscribe(t.module(), cb<kavri_image_t>(), &images), KAVRI_ERROR_INTERNAL);
    EXPECT_EQ(t.module()->slots[SLOT_IMAGE].callback, nullptr);
}

// Three subscriptions feed on the one gaze stream. The module counts them: the first sends the
// start, the later ones just raise the count, and the stop goes out when the last one leaves.
TEST(LegacyOnly, RawGazeAndTheFoveatedPointShareTheGazeStream) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    recorder<kavri_gaze_raw_t> raw;
    recorder<kavri_foveated_rendering_gaze_point_t> foveated;
    recorder<platmod_stream_gaze_point_t> points;
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(m, cb<kavri_gaze_raw_t>(), &raw), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_ktp_foveated_rendering_gaze_point_subscribe(m, cb<kavri_foveated_rendering_gaze_point_t>(),
                                                                 &foveated),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(m, 0, cb<platmod_stream_gaze_point_t>(), &points), 0);
    EXPECT_EQ(m->gaze_references.load(), 3);
    EXPECT_EQ(requests_for(t.sim(), 1220, 1280), 1u);
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] {
            // The argument is the clock offset in microseconds. It shows up in the foveated
            // point's timestamp but not in the raw sample's.
            platmod_process(m, 5000);
            return raw.size() >= 3 && foveated.size() >= 3;
        },
        3000));
    const auto r = raw.copy();
    const auto f = foveated.copy();
    EXPECT_EQ(f[0].validity, 1);
    // The raw sample in device time, the foveated point in the host's.
    EXPECT_EQ(f[0].timestamp_us, r[0].timestamp_us + 5000);
    EXPECT_EQ(platmod_ktp_gaze_raw_unsubscribe(m), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_ktp_gaze_raw_unsubscribe(m), KAVRI_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(platmod_ktp_foveated_rendering_gaze_point_unsubscribe(m), KAVRI_ERROR_NO_ERROR);
    // Two of the three have left and the stream must still run, because the plain gaze point
    // depends on it.
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 0u);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(m, 0), 0);
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 1u);
    EXPECT_EQ(m->gaze_references.load(), 0);

    t.sim().set_status(1220, kNotSupported);
    EXPECT_EQ(platmod_ktp_gaze_raw_subscribe(m, cb<kavri_gaze_raw_t>(), &raw), KAVRI_ERROR_NOT_SUPPORTED);
    t.sim().set_status(1220, kInvalidParameter);
    EXPECT_EQ(platmod_ktp_gaze_raw_subscribe(m, cb<kavri_gaze_raw_t>(), &raw), KAVRI_ERROR_INTERNAL);
    // A refused start has to take its reference back. A count left at 1 would make the next
    // subscriber believe the stream was already running and send no start.
    EXPECT_EQ(m->gaze_references.load(), 0);
}

using port_events = std::vector<std::tuple<uint32_t, int64_t, int64_t>>;

// Collects events as value, device time and system time. The user data is the vector to append to,
// which has to stay alive until the unsubscribe.
void on_port(uint32_t value, int64_t device, int64_t system, void* user_data) {
    static_cast<port_events*>(user_data)->emplace_back(value, device, system);
}

// Covers the three outcomes of choosing a source: the tracker's own port stream, port values
// inside the gaze rows on a model that has them, and neither, where the subscription is refused.
TEST(LegacyOnly, TheSyncPortFromTheTrackersStreamAndFromGaze) {
    {
        connected_module t;  // the sim lists the sync-port stream
        t.sim().set_rate(kavri_sim::SIM_STREAM_SYNCPORT, 200);
        ASSERT_TRUE(t.open());
        kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
        ASSERT_EQ(platmod_ktp_stream_supported_digital_syncport(t.module(), &supported), 0);
        EXPECT_EQ(supported, KAVRI_SUPPORTED);
        port_events events;
        ASSERT_EQ(platmod_ktp_digital_syncport_subscribe(t.module(), on_port, &events), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(t.sim(), 1220, 1287), 1u);
        // With a port stream of its own, the subscription takes no share in gaze and starts just
        // 1287.
        EXPECT_EQ(t.module()->gaze_references.load(), 0);
        ASSERT_TRUE(sim_tracker::wait_until(
            [&] {
                // A negative offset is allowed and is simply added, so an event at device time
                // 10000 would carry the system time 9300.
                platmod_process(t.module(), -700);
                return events.size() >= 3;
            },
            3000));
        for (const auto& [value, device, system] : events) {
            EXPECT_LE(value, 1u);
            EXPECT_EQ(system, device - 700);
        }
        EXPECT_EQ(platmod_ktp_digital_syncport_unsubscribe(t.module()), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(t.sim(), 1230, 1287), 1u);
        EXPECT_EQ(platmod_ktp_digital_syncport_unsubscribe(t.module()), KAVRI_ERROR_NOT_SUBSCRIBED);
    }
    {
        kavri_sim::sim_options options;
        // With this serial and only 1280 listed, the port is read from the gaze rows. The
        // subscription then counts as a user of gaze and starts that stream, as the next checks
        // confirm.
        options.serial_number = "QRM05-000001";
        options.gaze_hz = 300;
        connected_module t(options);
        t.sim().set_stream_types({1280});
        ASSERT_TRUE(t.open());
        port_events events;
        ASSERT_EQ(platmod_ktp_digital_syncport_subscribe(t.module(), on_port, &events), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(t.sim(), 1220, 1280), 1u);
        EXPECT_EQ(t.module()->gaze_references.load(), 1);
        // The rows' port value flips every 500 ms.
        ASSERT_TRUE(sim_tracker::wait_until(
            [&] {
                platmod_process(t.module(), 40);
                return events.size() >= 2;
            },
            5000));
        // Gaze rows carry the port value all the time, but an event is made just when it changes,
        // so neighbouring events differ.
        EXPECT_NE(std::get<0>(events[0]), std::get<0>(events[1]));
        for (const auto& e : events) EXPECT_EQ(std::get<2>(e), std::get<1>(e) + 40);
        EXPECT_EQ(platmod_ktp_digital_syncport_unsubscribe(t.module()), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 1u);
        EXPECT_EQ(t.module()->gaze_references.load(), 0);
    }
    {
        connected_module t;  // neither a port stream nor a model that puts it in gaze
        t.sim().set_stream_types({1280});
        ASSERT_TRUE(t.open());
        port_events events;
        EXPECT_EQ(platmod_ktp_digital_syncport_subscribe(t.module(), on_port, &events), KAVRI_ERROR_NOT_SUPPORTED);
        // Preset to the opposite of the expected answer, so that the check proves the call wrote
        // the value.
        kavri_supported_t supported = KAVRI_SUPPORTED;
        ASSERT_EQ(platmod_ktp_stream_supported_digital_syncport(t.module(), &supported), 0);
        EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
        EXPECT_TRUE(t.sim().requests(1220).empty());
    }
}

TEST(LegacyOnly, NotificationsFromTheTrackerAndPowerSaveOnlyHere) {
    connected_module t;
    ASSERT_TRUE(t.open());
    recorder<kavri_notification_t> notes;
    value_recorder<platmod_bool_t> power_save;
    ASSERT_EQ(platmod_ktp_notifications_subscribe(t.module(), cb<kavri_notification_t>(), &notes), 0);
    ASSERT_EQ(platmod_property_power_save_active_subscribe(t.module(), 0, value_recorder<platmod_bool_t>::receive,
                                                           &power_save),
              0);
    // Counted after both subscriptions are in place. From here to the end only the set request may
    // be added, because the notifications are sent by the tracker unasked.
    const size_t requests = t.sim().requests().size();
    // Setting the property makes the simulator send a power-save notification, which is the first
    // of the three records expected below.
    ASSERT_EQ(platmod_property_power_save_active_set(t.module(), 0, 1), 0);  // the sim tells 3020
    t.sim().send_notification(1410);                                          // track box changed
    t.sim().send_notification(3330, sim_fields().str("Mask"));                // face type
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] {
            platmod_process(t.module(), 0);
            return notes.size() >= 3;
        },
        3000));
    const auto got = notes.copy();
    EXPECT_EQ(got[0].type, KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED);
    EXPECT_EQ(got[0].value.state, 1);
    EXPECT_EQ(got[1].type, KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED);
    EXPECT_EQ(got[2].type, KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED);
    EXPECT_STREQ(got[2].value.string, "Mask");
    // The property's subscriber got its current value once when it subscribed. The later change to
    // 1 reaches the notification subscriber alone.
    EXPECT_EQ(power_save.values, std::vector<platmod_bool_t>{0});  // its immediate value only
    EXPECT_EQ(t.sim().requests().size(), requests + 1);  // the subscribe asked the tracker nothing
    EXPECT_EQ(platmod_ktp_notifications_unsubscribe(t.module()), 0);
    EXPECT_EQ(platmod_ktp_notifications_unsubscribe(t.module()), KAVRI_ERROR_NOT_SUBSCRIBED);
}

// ------------------------------------------------------- queries and settings

std::vector<std::string> names_of(platmod_t* m, kavri_error_t (*list)(platmod_t*, kavri_name_callback_t, void*),
                                  kavri_error_t* result) {
    // Runs an enumeration and copies each name during its callback, keeping the order. The error
    // goes out through the last parameter, so a refused enumeration yields an empty list together
    // with its reason.
    std::vector<std::string> names;
    *result = list(m, [](const char* name, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(name); },
                   &names);
    return names;
}

// On the four serials in the loop the module answers with its own list of two modes and turns
// setting and getting into the tracker's low-blink switch. The module after the loop has the
// simulator's default serial, and there the names are the tracker's own.
TEST(LegacyOnly, IlluminationOnTheFourLowBlinkModelsAndOthers) {
    for (const char* serial : {"QRM08-1", "QRM07-1", "QRM09-1", "QRM10-1"}) {
        SCOPED_TRACE(serial);
        kavri_sim::sim_options options;
        options.serial_number = serial;
        connected_module t(options);
        ASSERT_TRUE(t.open());
        kavri_error_t e;
        EXPECT_EQ(names_of(t.module(), platmod_ktp_enumerate_illumination_modes, &e),
                  (std::vector<std::string>{"Default", "LOWBLINK"}));
        EXPECT_EQ(e, KAVRI_ERROR_NO_ERROR);
        // The list of two came from the module, without asking the tracker for its illumination
        // modes.
        EXPECT_TRUE(t.sim().requests(2030).empty());
        char mode[KAVRI_LEGACY_TEXT_SIZE];
        ASSERT_EQ(platmod_ktp_get_illumination_mode(t.module(), mode), 0);
        EXPECT_STREQ(mode, "Default");
        ASSERT_EQ(platmod_ktp_set_illumination_mode(t.module(), "LOWBLINK"), 0);
        // Read from the simulator's device state, not through the module, to prove that the
        // setting arrived there.
        EXPECT_EQ(t.sim().device().snapshot().lowblink_mode, 1u);
        ASSERT_EQ(platmod_ktp_get_illumination_mode(t.module(), mode), 0);
        EXPECT_STREQ(mode, "LOWBLINK");
        ASSERT_EQ(platmod_ktp_set_illumination_mode(t.module(), "Dark pupil"), 0);  // anything else: off
        EXPECT_EQ(t.sim().device().snapshot().lowblink_mode, 0u);
        // Neither of these requests was used on such a model, even though modes were set and read
        // several times.
        EXPECT_TRUE(t.sim().requests(2010).empty());
        EXPECT_TRUE(t.sim().requests(2020).empty());
    }
    connected_module t;
    ASSERT_TRUE(t.open());
    kavri_error_t e;
    EXPECT_EQ(names_of(t.module(), platmod_ktp_enumerate_illumination_modes, &e),
              (std::vector<std::string>{"Default", "Bright light", "Dark pupil"}));
    // Taken before the refused call, so that the equal count after it proves the module turned
    // down the low-blink mode on its own. An unknown name such as "Disco" gives a different error,
    // invalid parameter.
    const size_t before = t.sim().requests().size();
    EXPECT_EQ(platmod_ktp_set_illumination_mode(t.module(), "LOWBLINK"), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.sim().requests().size(), before);
    ASSERT_EQ(platmod_ktp_set_illumination_mode(t.module(), "Dark pupil"), 0);
    char mode[KAVRI_LEGACY_TEXT_SIZE];
    ASSERT_EQ(platmod_ktp_get_illumination_mode(t.module(), mode), 0);
    EXPECT_STREQ(mode, "Dark pupil");
    EXPECT_EQ(platmod_ktp_set_illumination_mode(t.module(), "Disco"), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(t.sim().requests(1930).empty());
}

TEST(LegacyOnly, FaceTypes) {
    connected_module t;
    ASSERT_TRUE(t.open());
    kavri_error_t e;
    EXPECT_EQ(names_of(t.module(), platmod_ktp_enumerate_face_types, &e),
              (std::vector<std::string>{"Default", "Mask"}));
    ASSERT_EQ(platmod_ktp_set_face_type(t.module(), "Mask"), 0);
    char face[KAVRI_LEGACY_TEXT_SIZE];
    ASSERT_EQ(platmod_ktp_get_face_type(t.module(), face), 0);
    EXPECT_STREQ(face, "Mask");
    // Setting and getting translate a refusal differently: a bad state while setting becomes a
    // failed operation, and an internal error while getting becomes a failed connection.
    t.sim().set_status(3310, kBadState);
    EXPECT_EQ(platmod_ktp_set_face_type(t.module(), "Default"), KAVRI_ERROR_OPERATION_FAILED);
    t.sim().set_status(3300, kInternal);
    EXPECT_EQ(platmod_ktp_get_face_type(t.module(), face), KAVRI_ERROR_CONNECTION_FAILED);
    // The failed read left the caller's buffer as it was, still holding the earlier name.
    EXPECT_STREQ(face, "Mask");
    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
    ASSERT_EQ(platmod_ktp_capability_supported_face_type(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
    // For the capability query, a tracker that does not know the request is a valid answer: the
    // call succeeds and reports the feature as not supported.
    t.sim().set_status(1350, kNotSupported);
    ASSERT_EQ(platmod_ktp_capability_supported_face_type(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    t.sim().set_status(1350, kInvalidParameter);
    // Set back to supported first, to show that a real error also writes "not supported" to the
    // output and does not leave the old value.
    supported = KAVRI_SUPPORTED;
    EXPECT_EQ(platmod_ktp_capability_supported_face_type(t.module(), &supported), KAVRI_ERROR_INTERNAL);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
}

vlsp_initialize_flags_t services_flags() {
    vlsp_initialize_flags_t flags = velmo_flags();
    flags.display_info = 1;
    flags.statistics = 1;
    return flags;
}

TEST(LegacyOnly, StatisticsAndDisplayInformationThroughVelmoServices) {
    {
        connected_module t;
        t.start_velmo(services_flags());
        // The longest name tried that is accepted; with three more characters the link refuses it
        // further down.
        const std::string name(63, 'P');
        t.velmo().set_display_info(name, 2560, 1440);
        ASSERT_TRUE(t.open());
        // The limit for both key and value is 255 characters. The longest key is checked on its
        // way to the service, and one more character is refused.
        const std::string longest(255, 'k'), too_long(256, 'k');
        EXPECT_EQ(platmod_ktp_send_statistics(t.module(), longest.c_str(), "v"), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_ktp_send_statistics(t.module(), too_long.c_str(), "v"), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(platmod_ktp_send_statistics(t.module(), "k", too_long.c_str()), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(platmod_ktp_send_statistics(t.module(), nullptr, "v"), KAVRI_ERROR_INVALID_PARAMETER);
        // Of the four calls only the first reached the service; the others were refused on their
        // arguments.
        const auto sent = t.velmo().requests_of(VLSP_MESSAGE_REQUEST_SEND_STATISTICS);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].key, longest);
        EXPECT_EQ(sent[0].value, "v");

        kavri_display_info_t info;
        // Filling the record with letters makes a missing terminator visible, since the name would
        // then run on into the filler.
        std::memset(&info, 'x', sizeof info);
        ASSERT_EQ(platmod_ktp_get_display_info(t.module(), &info), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(std::string(info.name), name);
        EXPECT_EQ(info.value1, 2560);
        EXPECT_EQ(info.value2, 1440);
        // A name the record cannot hold: the link refuses it, nothing is written.
        t.velmo().set_display_info(name + "PPP", 1, 2);
        EXPECT_EQ(platmod_ktp_get_display_info(t.module(), &info), KAVRI_ERROR_NOT_AVAILABLE);
        EXPECT_EQ(info.value1, 2560);

        velmo_sim::velmo_standin::rule_t refuse;
        refuse.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
        // Only the fact of a failure is checked here, not which error it becomes.
        refuse.op_error = 1;  // whatever the service's own error
        t.velmo().add_rule(refuse);
        EXPECT_NE(platmod_ktp_get_display_info(t.module(), &info), KAVRI_ERROR_NO_ERROR);
    }
    // Without the services the module still starts and works with the tracker; just the calls that
    // need the link report that they are not available.
    connected_module t;  // no velmo services
    ASSERT_TRUE(t.open());
    kavri_display_info_t info = {};
    EXPECT_EQ(platmod_ktp_get_display_info(t.module(), &info), KAVRI_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(platmod_ktp_send_statistics(t.module(), "k", "v"), KAVRI_ERROR_NOT_AVAILABLE);
}

TEST(LegacyOnly, GazeHidFromTheTrackersProperties) {
    {
        connected_module t;  // the sim reports key 5 "false"
        ASSERT_TRUE(t.open());
        // Starts from the opposite of the expected value, as does the next block, so that each
        // check shows a real write.
        kavri_gaze_hid_t hid = KAVRI_GAZE_HID_ENABLED;
        ASSERT_EQ(platmod_ktp_get_gaze_hid_enabled(t.module(), &hid), 0);
        EXPECT_EQ(hid, KAVRI_GAZE_HID_DISABLED);
    }
    {
        connected_module t;
        t.sim().set_key_values(1330, {{0, "Screen"}, {5, "true"}});
        ASSERT_TRUE(t.open());
        kavri_gaze_hid_t hid = KAVRI_GAZE_HID_DISABLED;
        ASSERT_EQ(platmod_ktp_get_gaze_hid_enabled(t.module(), &hid), 0);
        EXPECT_EQ(hid, KAVRI_GAZE_HID_ENABLED);
    }
    // Key 5 can be missing in two ways: the properties were read without it, or the read itself
    // was refused. Both count as not supported, neither keeps the module from starting, and the
    // caller's value is left untouched.
    for (bool properties_read : {false, true}) {
        connected_module t;
        if (properties_read) t.sim().set_key_values(1330, {{0, "Screen"}});  // key 5 not reported
        else t.sim().set_status(1330, kNotSupported);
        ASSERT_TRUE(t.open());
        kavri_gaze_hid_t hid = KAVRI_GAZE_HID_ENABLED;
        EXPECT_EQ(platmod_ktp_get_gaze_hid_enabled(t.module(), &hid), KAVRI_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(hid, KAVRI_GAZE_HID_ENABLED);
    }
}

TEST(LegacyOnly, ConfigurationKeysButNotOnQG3) {
    {
        connected_module t;
        ASSERT_TRUE(t.open());
        char value[KAVRI_CONFIGURATION_VALUE_SIZE];
        // The filler guarantees that a correct text ends where the module put a terminator and not
        // at a zero that happened to be there.
        std::memset(value, 'x', sizeof value);
        ASSERT_EQ(platmod_ktp_get_configuration_key(t.module(), value, "gain"), 0);
        EXPECT_STREQ(value, "sim");
        EXPECT_EQ(t.sim().requests(1310).size(), 1u);
        EXPECT_EQ(platmod_ktp_get_configuration_key(t.module(), value, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(platmod_ktp_get_configuration_key(t.module(), nullptr, "gain"), KAVRI_ERROR_INVALID_PARAMETER);
        // A text that fills the whole value still ends within it.
        const std::string long_text(700, 'v');
        // Builds the reply with the same encoder the protocol uses, because the simulator's own
        // value is too short to fill the buffer. Only the bytes up to the write position belong to
        // the reply, and the text must live until the encoding is done, as the key holds just a
        // pointer to it.
        std::vector<uint8_t> scratch(2048);
        sbuff_t b;
        sbuff_init_wr(&b, scratch.data(), uint32_t(scratch.size()));
        tree_confkey_t key = {};
        key.name = "gain";
        key.value_kind = TREE_CONFKEY_TEXT;
        key.value.text = long_text.c_str();
        tree_encode_confkey(&b, &key);
        t.sim().set_reply_fields(1310, kavri_sim::bytes_t(scratch.begin(), scratch.begin() + b.write_pos));
        // Filled again, so that a copy without a terminator would measure the full size and fail
        // the check below, which expects one less.
        std::memset(value, 'x', sizeof value);
        const kavri_error_t e = platmod_ktp_get_configuration_key(t.module(), value, "gain");
        ASSERT_EQ(e, KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(strnlen(value, sizeof value), sizeof value - 1);
        // Removes the prepared reply before the refusal is set, so that the next answer depends on
        // the status alone.
        t.sim().clear_faults();
        t.sim().set_status(1310, kInvalidParameter);
        EXPECT_EQ(platmod_ktp_get_configuration_key(t.module(), value, "nothing"), KAVRI_ERROR_INVALID_PARAMETER);
    }
    kavri_sim::sim_options options;
    options.generation = "QG3";
    connected_module t(options);
    ASSERT_TRUE(t.open());
    char value[KAVRI_CONFIGURATION_VALUE_SIZE] = {};
    // This generation is refused inside the module; the tracker sees no request for the key.
    EXPECT_EQ(platmod_ktp_get_configuration_key(t.module(), value, "gain"), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(t.sim().requests(1310).empty());
}

TEST(LegacyOnly, WhichStreamIdsAreSupported) {
    // Indexed by stream id, with one entry past the last id to show that an unknown number is
    // answered with false. Several ids depend on more than one tracker stream, and head pose
    // depends on the services instead of the tracker.
    const bool table[17] = {
        false,  // 0: no stream
        true, true, true, true, true, true, true, true,
        true,   // 9: the tracker's port stream
        true,   // 10: head pose from velmo services
        true,   // 11: image collection
        true,   // 12: the custom stream again
        false,  // 13: no type of its own
        false,  // 14: likewise
        true,   // 15: the undecoded stream 1283
        false,  // 16: beyond the ids
    };
    {
        connected_module t;
        t.start_velmo(velmo_flags());
        // 9999 is a stream the tracker client does not know: it lists it as type 0.
        t.sim().set_stream_types({1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288, 9999});
        ASSERT_TRUE(t.open());
        {
            // The list of stream types is shared with the module, so it is read under its lock.
            // The scope ends before the loop, which leaves the lock free for the calls that
            // follow.
            platmod_lock lock(t.module()->status_lock);
            ASSERT_EQ(t.module()->stream_type_count, 12);
            EXPECT_EQ(t.module()->stream_types[11].id, TRACKER_STREAM_UNKNOWN);
        }
        for (int id = 0; id <= 16; ++id)
            EXPECT_EQ(platmod_ktp_supports_stream(t.module(), static_cast<kavri_stream_id_t>(id)), table[id]) << id;
        // This function returns a plain boolean and has no way to report an error, so a missing
        // module simply supports nothing.
        EXPECT_FALSE(platmod_ktp_supports_stream(nullptr, KAVRI_STREAM_ID_GAZE));
    }

    kavri_sim::sim_options options;
    options.serial_number = "QRM02-000001";
    connected_module q(options);  // no velmo services either
    q.sim().set_stream_types({1280, 1281, 1282, 1286});
    ASSERT_TRUE(q.open());
    // Both image streams are listed, but this serial does not offer them, so ids 2 and 3 are
    // false. What is left is gaze from 1280 and the stream at id 8 from 1286. Without services, id
    // 10 is false as well.
    const bool qrm02[17] = {false, true, false, false, false, false, false, false, true,
                            false, false, false, false, false, false, false, false};
    for (int id = 0; id <= 16; ++id)
        EXPECT_EQ(platmod_ktp_supports_stream(q.module(), static_cast<kavri_stream_id_t>(id)), qrm02[id]) << id;
}

TEST(LegacyOnly, StreamTypesColumnsAndExtensions) {
    connected_module t;
    t.sim().set_stream_types({1280, 1285, 1283, 9999});
    ASSERT_TRUE(t.open());
    std::vector<kavri_stream_type_t> types;
    const auto type = [](const kavri_stream_type_t* s, void* u) {
        // The record is copied during the callback. The lambdas here capture nothing, because they
        // are passed as plain function pointers, and so reach their vectors through the user data.
        static_cast<std::vector<kavri_stream_type_t>*>(u)->push_back(*s);
    };
    ASSERT_EQ(platmod_ktp_enumerate_stream_types(t.module(), type, &types), 0);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0].stream_id, KAVRI_STREAM_ID_GAZE);
    EXPECT_STREQ(types[0].name, "gaze");
    EXPECT_EQ(types[1].stream_id, KAVRI_STREAM_ID_WEARABLE);
    EXPECT_EQ(types[2].stream_id, KAVRI_STREAM_ID_UNDECODED);  // the tracker's type 13
    // A type the tracker client does not know is still passed on, without a stream id, so the
    // number of entries matches what the tracker listed.
    EXPECT_EQ(types[3].stream_id, KAVRI_STREAM_ID_NONE);
    EXPECT_EQ(types[0].parameter, 1u);

    std::vector<kavri_stream_type_column_t> columns;
    const auto collect = [](const kavri_stream_type_column_t* c, void* u) {
        static_cast<std::vector<kavri_stream_type_column_t>*>(u)->push_back(*c);
    };
    ASSERT_EQ(platmod_ktp_enumerate_stream_type_columns(t.module(), KAVRI_STREAM_ID_GAZE, collect, &columns), 0);
    ASSERT_EQ(columns.size(), 26u);
    EXPECT_EQ(columns[0].column_id, 1u);
    EXPECT_STREQ(columns[0].name, "column 1");
    // Head pose is not among the types set above. The unchanged count of 1210 requests shows that
    // the module refused it without asking for columns.
    const size_t listings = t.sim().requests(1210).size();
    EXPECT_EQ(platmod_ktp_enumerate_stream_type_columns(t.module(), KAVRI_STREAM_ID_HEAD_POSE, collect, &columns),
              KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.sim().requests(1210).size(), listings);

    std::vector<kavri_extension_t> extensions;
    const auto keep = [](const kavri_extension_t* e, void* u) {
        static_cast<std::vector<kavri_extension_t>*>(u)->push_back(*e);
    };
    ASSERT_EQ(platmod_ktp_enumerate_extensions(t.module(), keep, &extensions), 0);
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[1].id, 2u);
    EXPECT_STREQ(extensions[1].name, "Eye openness");
    // The callback appends, so the list must be emptied before the enabled extensions are
    // collected into it.
    extensions.clear();
    ASSERT_EQ(platmod_ktp_enumerate_enabled_extensions(t.module(), keep, &extensions), 0);
    EXPECT_TRUE(extensions.empty());
    // Extension 2 was in the full listing but not enabled. After this call it is the single
    // enabled entry, while number 40, which was not listed, is refused.
    ASSERT_EQ(platmod_ktp_enable_extension(t.module(), 2), 0);
    ASSERT_EQ(platmod_ktp_enumerate_enabled_extensions(t.module(), keep, &extensions), 0);
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].version, 1u);
    EXPECT_EQ(platmod_ktp_enable_extension(t.module(), 40), KAVRI_ERROR_INVALID_PARAMETER);

    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
    ASSERT_EQ(platmod_ktp_capability_supported_combined_gaze_vr(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);  // the wearable stream has columns 18 to 21
    ASSERT_EQ(platmod_ktp_internal_capability_supported_eyeball_center(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);  // gaze columns 23 and 24
    ASSERT_EQ(platmod_ktp_stream_supported_absolute_eye_openness(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
}

TEST(LegacyOnly, CapabilitiesWithoutTheColumns) {
    connected_module t;
    t.sim().set_stream_types({1280});
    // Column 23 is present without 24, which is not enough for the eyeball centre: both are
    // needed. The columns for openness are missing too.
    t.sim().set_gaze_columns({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 23});
    ASSERT_TRUE(t.open());
    // Set to supported before each of the first three queries, so that every "not supported" below
    // is an answer that was really written.
    kavri_supported_t supported = KAVRI_SUPPORTED;
    ASSERT_EQ(platmod_ktp_capability_supported_combined_gaze_vr(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);  // no wearable stream
    supported = KAVRI_SUPPORTED;
    ASSERT_EQ(platmod_ktp_internal_capability_supported_eyeball_center(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);  // 23 without 24
    supported = KAVRI_SUPPORTED;
    ASSERT_EQ(platmod_ktp_stream_supported_absolute_eye_openness(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    // A refused column listing does not make the query fail: it still returns success and reports
    // the feature as not supported.
    t.sim().set_status(1210, kOperationFailed);
    t.sim().set_stream_types({1280});
    ASSERT_EQ(platmod_ktp_internal_capability_supported_eyeball_center(t.module(), &supported), 0);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
}

TEST(LegacyOnly, DiagnosticsAndTheTrackBox) {
    connected_module t;
    ASSERT_TRUE(t.open());
    ASSERT_EQ(platmod_ktp_diagnostics_dump_images(t.module(), 3, -1), 0);
    EXPECT_EQ(t.sim().requests(1500).size(), 1u);
    // For the image dump a bad state is reported as a busy calibration, whereas the operations in
    // the mapping test further down report it as an internal error.
    t.sim().set_status(1500, kBadState);
    EXPECT_EQ(platmod_ktp_diagnostics_dump_images(t.module(), 3, -1), KAVRI_ERROR_CALIBRATION_BUSY);
    t.sim().set_status(1500, kOperationFailed);
    EXPECT_EQ(platmod_ktp_diagnostics_dump_images(t.module(), 3, -1), KAVRI_ERROR_OPERATION_FAILED);
    std::string data;
    const auto keep = [](const void* d, size_t n, void* u) {
        // The data comes with a length, so it is copied by that length and not read as a
        // terminated text.
        static_cast<std::string*>(u)->assign(static_cast<const char*>(d), n);
    };
    ASSERT_EQ(platmod_ktp_diagnostics_get_data(t.module(), 3, keep, &data), 0);
    EXPECT_EQ(data, "diagnostics 3");
    EXPECT_EQ(platmod_ktp_diagnostics_get_data(t.module(), 3, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);

    kavri_track_box_t box = {};
    ASSERT_EQ(platmod_ktp_get_track_box(t.module(), &box), 0);
    EXPECT_FLOAT_EQ(box.front_upper_right.x, -200.0f);
    EXPECT_FLOAT_EQ(box.back_lower_right.z, 750.0f);
    EXPECT_FLOAT_EQ(box.back_lower_right.y, -150.0f);
    // The track box passes an invalid parameter on as such but turns "not supported" into an
    // internal error, so callers cannot use the latter to detect a tracker without one.
    t.sim().set_status(1400, kInvalidParameter);
    EXPECT_EQ(platmod_ktp_get_track_box(t.module(), &box), KAVRI_ERROR_INVALID_PARAMETER);
    t.sim().set_status(1400, kNotSupported);
    EXPECT_EQ(platmod_ktp_get_track_box(t.module(), &box), KAVRI_ERROR_INTERNAL);
}

// The ktp mapping through the operations that pass the tracker's answer on.
TEST(LegacyOnly, TheKtpMapping) {
    // Each tracker status is sent through two different operations, which must agree. Bad state
    // and too many subscribers have no error of their own here and become internal, although the
    // stream subscriptions above do report too many subscribers.
    const std::pair<uint32_t, kavri_error_t> rows[] = {
        {kInternal, KAVRI_ERROR_CONNECTION_FAILED},      {kNotSupported, KAVRI_ERROR_NOT_SUPPORTED},
        {kInvalidParameter, KAVRI_ERROR_INVALID_PARAMETER}, {kOperationFailed, KAVRI_ERROR_OPERATION_FAILED},
        {kBadState, KAVRI_ERROR_INTERNAL},               {kTooManySubscribers, KAVRI_ERROR_INTERNAL},
    };
    connected_module t;
    ASSERT_TRUE(t.open());
    for (const auto& [status, expected] : rows) {
        SCOPED_TRACE(status);
        t.sim().set_status(1800, status);
        EXPECT_EQ(platmod_ktp_enable_extension(t.module(), 1), expected);
        t.sim().set_status(3320, status);
        kavri_error_t e;
        // The callback must not have been called on a refusal, so that a caller never takes part
        // of a list for the whole.
        EXPECT_TRUE(names_of(t.module(), platmod_ktp_enumerate_face_types, &e).empty());
        EXPECT_EQ(e, expected);
        t.sim().clear_faults();
    }
    // After the real loss of the connection the result equals the one for a tracker's internal
    // error. The wait makes sure the simulator has closed its side before the call is made.
    t.sim().drop_connections();
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
    EXPECT_EQ(platmod_ktp_enable_extension(t.module(), 1), KAVRI_ERROR_CONNECTION_FAILED);
}

// ------------------------------------------------------- argument checks

TEST(LegacyOnly, MissingArgumentsAndModules) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    const size_t before = t.sim().requests().size();
    char text[KAVRI_CONFIGURATION_VALUE_SIZE];
    kavri_supported_t supported;
    // The calls run in the order written while the array is built, so a failing index printed
    // below counts from the first entry. Most leave out one argument on a running module; the last
    // group leaves out the module.
    const kavri_error_t refused[] = {
        platmod_ktp_image_subscribe(m, nullptr, nullptr),
        platmod_ktp_clean_ir_subscribe(m, nullptr, nullptr),
        platmod_ktp_gaze_raw_subscribe(m, nullptr, nullptr),
        platmod_ktp_foveated_rendering_gaze_point_subscribe(m, nullptr, nullptr),
        platmod_ktp_digital_syncport_subscribe(m, nullptr, nullptr),
        platmod_ktp_notifications_subscribe(m, nullptr, nullptr),
        platmod_ktp_get_track_box(m, nullptr),
        platmod_ktp_capability_supported_face_type(m, nullptr),
        platmod_ktp_capability_supported_combined_gaze_vr(m, nullptr),
        platmod_ktp_internal_capability_supported_eyeball_center(m, nullptr),
        platmod_ktp_stream_supported_absolute_eye_openness(m, nullptr),
        platmod_ktp_stream_supported_digital_syncport(m, nullptr),
        platmod_ktp_enumerate_stream_types(m, nullptr, nullptr),
        platmod_ktp_enumerate_stream_type_columns(m, KAVRI_STREAM_ID_GAZE, nullptr, nullptr),
        platmod_ktp_enumerate_extensions(m, nullptr, nullptr),
        platmod_ktp_enumerate_enabled_extensions(m, nullptr, nullptr),
        platmod_ktp_enumerate_illumination_modes(m, nullptr, nullptr),
        platmod_ktp_set_illumination_mode(m, nullptr),
        platmod_ktp_get_illumination_mode(m, nullptr),
        platmod_ktp_enumerate_face_types(m, nullptr, nullptr),
        platmod_ktp_get_face_type(m, nullptr),
        platmod_ktp_set_face_type(m, nullptr),
        platmod_ktp_diagnostics_get_data(m, 1, nullptr, nullptr),
        platmod_ktp_get_configuration_key(m, nullptr, "key"),
        platmod_ktp_get_configuration_key(m, text, nullptr),
        platmod_ktp_get_display_info(m, nullptr),
        platmod_ktp_get_gaze_hid_enabled(m, nullptr),
        platmod_ktp_send_statistics(m, nullptr, "v"),
        platmod_ktp_send_statistics(m, "k", nullptr),
        // No module.
        platmod_ktp_image_unsubscribe(nullptr),
        platmod_ktp_enable_extension(nullptr, 1),
        platmod_ktp_diagnostics_dump_images(nullptr, 1, 1),
        platmod_ktp_stream_supported_digital_syncport(nullptr, &supported),
        platmod_ktp_get_illumination_mode(nullptr, text),
    };
    for (size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(refused[i], KAVRI_ERROR_INVALID_PARAMETER) << i;
    // Arguments are checked before any traffic: the tracker has received nothing since the count
    // was taken.
    EXPECT_EQ(t.sim().requests().size(), before);
    // Relies on the legacy slots having consecutive numbers from the first to the last named here.
    // A refused subscribe must not have stored anything in them.
    for (int slot = SLOT_SYNCPORT; slot <= SLOT_NOTIFICATIONS; ++slot)
        EXPECT_EQ(m->slots[slot].callback, nullptr) << slot;
}

// A call from inside one of the module's callbacks would wait on the locks
// the processing step holds: it is refused instead.
TEST(LegacyOnly, ACallFromInsideACallbackIsRefused) {
    connected_module t;
    ASSERT_TRUE(t.open());
    // The callback is a plain function pointer and can capture nothing, so the module and the
    // place for the answers travel together as user data.
    struct inside {
        platmod_t* module;
        std::vector<kavri_error_t> answers;
    } in = {t.module(), {}};
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(
                  t.module(),
                  [](const kavri_gaze_raw_t*, void* u) {
                      auto* self = static_cast<inside*>(u);
                      // Further samples may arrive in the same or a later processing step. The
                      // calls are made for the first one alone, so that its answers are not
                      // replaced.
                      if (!self->answers.empty()) return;
                      char mode[KAVRI_LEGACY_TEXT_SIZE];
                      kavri_supported_t supported;
                      // One call of each kind: leaving the running subscription, taking a new one,
                      // asking the tracker, and asking the module itself. Even the last is
                      // refused, although it needs nothing from the tracker.
                      self->answers = {
                          platmod_ktp_gaze_raw_unsubscribe(self->module),
                          platmod_ktp_image_subscribe(self->module, [](const kavri_image_t*, void*) {}, nullptr),
                          platmod_ktp_get_illumination_mode(self->module, mode),
                          platmod_ktp_stream_supported_digital_syncport(self->module, &supported),
                      };
                      // With only a boolean to return, a call from inside a callback answers false
                      // here even for gaze, which is running at that moment.
                      EXPECT_FALSE(platmod_ktp_supports_stream(self->module, KAVRI_STREAM_ID_GAZE));
                  },
                  &in),
              0);
    ASSERT_TRUE(sim_tracker::wait_until(
        [&] {
            platmod_process(t.module(), 0);
            return !in.answers.empty();
        },
        3000));
    for (kavri_error_t e : in.answers) EXPECT_EQ(e, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The refused unsubscribe changed nothing: the callback is still in its slot, and the same
    // call succeeds below, outside the callback.
    EXPECT_NE(t.module()->slots[SLOT_GAZE_RAW].callback, nullptr);
    EXPECT_TRUE(t.log().contains("KAVRI_ERROR_CALLBACK_IN_PROGRESS"));
    EXPECT_EQ(platmod_ktp_gaze_raw_unsubscribe(t.module()), 0);
}

}  // namespace
}  // namespace platmod_test
