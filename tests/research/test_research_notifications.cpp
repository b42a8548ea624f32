// Device notifications converted to the layer's, and the display area of three corners.
#include <gtest/gtest.h>

#include <cstring>

#include "research/notifications.h"
#include "research_fixture.h"

namespace research_test {
namespace {

// Checks two conversions into the layer's own types: three corners into a full display area, and a
// device notification into the layer's notification. The notification tests first go through the
// types in a table, including those that are not delivered, and then look at the values carried
// along. Targets are filled with junk or reused from an earlier conversion, so a field the
// converter leaves untouched shows up.
TEST(DisplayArea, ThreeCornersGiveSizesAndTheFourth) {
    // The order here is top left, bottom left, top right, as the results below show; device
    // notifications use another one.
    const display_area_coordinates c = {{0, 10, 0}, {0, 0, 0}, {20, 10, 0}};
    KavriResearchDisplayArea d;
    display_area_convert_coordinates_to_display_area(&c, &d);
    EXPECT_EQ(d.height, 10.f);
    EXPECT_EQ(d.width, 20.f);
    // The fourth corner follows from the other three as bottom left + top right - top left: x is 0
    // + 20 - 0 = 20 and y is 0 + 10 - 10 = 0.
    EXPECT_EQ(d.bottom_right.x, 20.f);
    EXPECT_EQ(d.bottom_right.y, 0.f);
    EXPECT_EQ(d.bottom_right.z, 0.f);
    EXPECT_EQ(d.top_left.y, 10.f);
    EXPECT_EQ(d.bottom_left.x, 0.f);
    EXPECT_EQ(d.top_right.x, 20.f);
}

using NotificationConversion = tracker_layer;

TEST_F(NotificationConversion, EachTypeAsATable) {
    struct row {
        int32_t type;
        int32_t state;
        int32_t expected;
        // Separates two kinds of undelivered types: those the converter knows and drops silently,
        // and those it also logs as unknown.
        bool unknown;
    };
    const row rows[] = {
        {KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, 1, KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_ENTERED, false},
        {KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_LEFT, false},
        {KAVRI_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, 0, KAVRI_RYN_NOTIFICATION_CALIBRATION_CHANGED, false},
        {KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED, 0, KAVRI_RYN_NOTIFICATION_TRACK_BOX_CHANGED, false},
        {KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED, 0, KAVRI_RYN_NOTIFICATION_DISPLAY_AREA_CHANGED, false},
        {KAVRI_NOTIFICATION_TYPE_FRAMERATE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED, false},
        {KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_EYE_TRACKING_MODE_CHANGED, false},
        {KAVRI_NOTIFICATION_TYPE_FAULTS_CHANGED, 0, KAVRI_RYN_NOTIFICATION_DEVICE_FAULTS, false},
        {KAVRI_NOTIFICATION_TYPE_WARNINGS_CHANGED, 0, KAVRI_RYN_NOTIFICATION_DEVICE_WARNINGS, false},
        {KAVRI_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, false},
        {KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, false},
        {KAVRI_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, false},
        {KAVRI_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, true},
        {7, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, true},
        {99, 0, KAVRI_RYN_NOTIFICATION_NOT_DELIVERED, true},
    };
    size_t unknown = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        kavri_notification_t from;
        std::memset(&from, 0, sizeof from);
        from.type = r.type;
        from.value.state = r.state;
        KavriRynNotification to;
        // Junk in each byte, so the time stamp of 0 checked below must have been written by the
        // converter.
        std::memset(&to, 0xAB, sizeof to);
        convert_vl_notification(&from, &to);
        EXPECT_EQ(to.notification_type, r.expected);
        EXPECT_EQ(to.system_time_stamp, 0);
        if (r.unknown) {
            ++unknown;
            const std::string line = "Unknown notification type (" + std::to_string(r.type) + ") received from velmo!";
            ASSERT_TRUE(logs.wait_for(line));
        }
    }
    // The waits above prove that the expected lines came; this total also catches a line logged
    // for a type that is known.
    EXPECT_EQ(logs.count("Unknown notification type", 0), unknown);
}

TEST(NotificationValues, DisplayAreaFrequencyAndTexts) {
    kavri_notification_t from;
    std::memset(&from, 0, sizeof from);
    from.type = KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
    // The streaming client's order: top left, top right, bottom left.
    from.value.display_area = {{0, 10, 0}, {20, 10, 0}, {0, 0, 0}};
    KavriRynNotification to;
    convert_vl_notification(&from, &to);
    // The same rectangle as in the three-corner test, with the last two corners exchanged. If the
    // converter did not reorder them, width and height would come out swapped, as 10 and 20.
    EXPECT_EQ(to.value.display_area.width, 20.f);
    EXPECT_EQ(to.value.display_area.height, 10.f);
    EXPECT_EQ(to.value.display_area.bottom_right.x, 20.f);

    from.type = KAVRI_NOTIFICATION_TYPE_FRAMERATE_CHANGED;
    from.value.float_value = 1200.f;
    convert_vl_notification(&from, &to);
    EXPECT_EQ(to.value.gaze_output_frequency, 1200.f);

    from.type = KAVRI_NOTIFICATION_TYPE_WARNINGS_CHANGED;
    std::memset(from.value.string, 'w', sizeof from.value.string);  // unterminated from a peer
    convert_vl_notification(&from, &to);
    // The source has no terminator, so the converter has to stop at the size of the target and
    // keep its last byte for the 0.
    EXPECT_EQ(std::strlen(to.value.text), size_t(KAVRI_RYN_NOTIFICATION_TEXT_SIZE - 1));
    // Bytes beyond the value stay 0.
    from.type = KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED;
    // Both the source value and the target text still hold the 'w' bytes of the step before. A
    // track box change carries no value, so zeros prove that the target was cleared and nothing
    // was copied.
    convert_vl_notification(&from, &to);
    for (char c : to.value.text) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace research_test
