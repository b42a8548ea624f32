// Research status codes and the small conversions, as one table of cases each.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "research/status.h"

// Checks that the research header's records have one layout in C and C++, and that the conversion
// functions give the expected numbers and names. Most tests walk a table whose rows pair an input
// with its result, and they print the input on failure, so a message points at its row. The tables
// spell out plain numbers, so a renumbered constant shows up as a failure. The tests share no
// mutable state and can run in any order.
extern "C" void research_header_c_layout(size_t out[8]);

namespace {

TEST(ResearchHeader, RecordsHaveTheSameLayoutInCAndCxx) {
    // Starts at zero, so a slot the C function leaves unwritten differs from every nonzero entry
    // below.
    size_t c[8] = {};
    research_header_c_layout(c);
    // Entries are matched to the C side by position alone, so both lists must change together. The
    // last entry is an enumerator rather than a size, which checks that both languages see the
    // same status number.
    const size_t cxx[8] = {
        sizeof(KavriRynNotification),
        offsetof(KavriRynNotification, notification_type),
        offsetof(KavriRynNotification, value),
        sizeof(KavriResearchDisplayArea),
        offsetof(KavriResearchDisplayArea, top_left),
        sizeof(KavriResearchStreamErrorReport),
        offsetof(KavriResearchStreamErrorReport, message),
        KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS,
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], cxx[i]) << i;
    // Time stamp, type, then the value: a display area of 14 floats, a float or 512 characters.
    EXPECT_EQ(offsetof(KavriRynNotification, value), 12u);
    // The 512 characters are the largest alternative and set the size; the 14 floats need only 56
    // bytes at 4 bytes each.
    EXPECT_EQ(sizeof(KavriRynNotificationValue), 512u);
    EXPECT_EQ(sizeof(KavriResearchDisplayArea), 14 * sizeof(float));
    // Six floats come before the height, and the width at index 13 is the last of the 14.
    EXPECT_EQ(offsetof(KavriResearchDisplayArea, height), 6 * sizeof(float));
    EXPECT_EQ(offsetof(KavriResearchDisplayArea, width), 13 * sizeof(float));
}

// The text belongs to the status, not to the error, so errors that fold together share it: 5 and
// 18 both give 204.
struct vl_case {
    int error;
    int status;
    const char* text;
};

// Every kavri_error_t, and the values outside the table (2, 19, 21, -1) with the
// fallback chosen for them.
const vl_case vl_cases[] = {
    {0, 0, "KAVRI_RYN_STATUS_OK"},
    {1, 200, "KAVRI_RYN_STATUS_VL_INTERNAL"},
    {2, 200, "KAVRI_RYN_STATUS_VL_INTERNAL"},
    {3, 202, "KAVRI_RYN_STATUS_VL_NOT_SUPPORTED"},
    {4, 203, "KAVRI_RYN_STATUS_VL_NOT_AVAILABLE"},
    {5, 204, "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED"},
    {6, 205, "KAVRI_RYN_STATUS_VL_TIMED_OUT"},
    {7, 206, "KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED"},
    {8, 209, "KAVRI_RYN_STATUS_VL_INVALID_PARAMETER"},
    {9, 210, "KAVRI_RYN_STATUS_VL_CALIBRATION_ALREADY_STARTED"},
    {10, 211, "KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED"},
    {11, 212, "KAVRI_RYN_STATUS_VL_ALREADY_SUBSCRIBED"},
    {12, 213, "KAVRI_RYN_STATUS_VL_NOT_SUBSCRIBED"},
    {13, 214, "KAVRI_RYN_STATUS_VL_OPERATION_FAILED"},
    {14, 215, "KAVRI_RYN_STATUS_VL_CONFLICTING_API_INSTANCES"},
    {15, 216, "KAVRI_RYN_STATUS_VL_CALIBRATION_BUSY"},
    {16, 217, "KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS"},
    {17, 218, "KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS"},
    {18, 204, "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED"},
    {19, 200, "KAVRI_RYN_STATUS_VL_INTERNAL"},
    {20, 409, "KAVRI_RYN_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE"},
    {21, 200, "KAVRI_RYN_STATUS_VL_INTERNAL"},
    {-1, 200, "KAVRI_RYN_STATUS_VL_INTERNAL"},
};

// Follows each error through both conversions. Most errors land in the 200 band, but 20 crosses
// over to 409, the firmware upgrade status.
TEST(ResearchStatus, StreamingClientErrorsFoldIntoTheirBand) {
    for (const vl_case& c : vl_cases) {
        const int status = convert_vl_error_code(static_cast<kavri_error_t>(c.error));
        EXPECT_EQ(status, c.status) << "kavri_error_t " << c.error;
        // The lookup gets the status just returned, not the expected one, so this checks the two
        // functions chained as a caller would use them.
        EXPECT_STREQ(convert_status_to_string(status), c.text) << "kavri_error_t " << c.error;
    }
}

struct text_case {
    int status;
    const char* text;
};

// From the 200 band only 207 and 208 are named here, since no row of vl_cases produces them. The
// unnamed values sit mostly right beside the named ranges, such as 18 after 17 and 399 before 400.
const text_case text_cases[] = {
    {0, "KAVRI_RYN_STATUS_OK"},
    {1, "KAVRI_RYN_STATUS_FATAL_ERROR"},
    {2, "KAVRI_RYN_STATUS_INITIALIZE_FAILED"},
    {3, "KAVRI_RYN_STATUS_TERMINATE_FAILED"},
    {4, "KAVRI_RYN_STATUS_LOCALBROWSER_CREATE_FAILED"},
    {5, "KAVRI_RYN_STATUS_LOCALBROWSER_POLL_FAILED"},
    {6, "KAVRI_RYN_STATUS_ZEROCONFBROWSER_CREATE_FAILED"},
    {7, "KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED"},
    {8, "KAVRI_RYN_STATUS_FILEBROWSER_CREATE_FAILED"},
    {9, "KAVRI_RYN_STATUS_FILEBROWSER_POLL_FAILED"},
    {10, "KAVRI_RYN_STATUS_INVALID_PARAMETER"},
    {11, "KAVRI_RYN_STATUS_INVALID_OPERATION"},
    {12, "KAVRI_RYN_STATUS_UNINITIALIZED"},
    {13, "KAVRI_RYN_STATUS_OUT_OF_BOUNDS"},
    {14, "KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID"},
    {15, "KAVRI_RYN_STATUS_BUFFER_TOO_SMALL"},
    {16, "KAVRI_RYN_STATUS_NOT_INITIALIZED"},
    {17, "KAVRI_RYN_STATUS_ALREADY_INITIALIZED"},
    {207, "KAVRI_RYN_STATUS_VL_ALREADY_INITIALIZED"},
    {208, "KAVRI_RYN_STATUS_VL_NOT_INITIALIZED"},
    {400, "KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL"},
    {401, "KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED"},
    {402, "KAVRI_RYN_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION"},
    {403, "KAVRI_RYN_STATUS_FWUPGRADE_CONNECTION_FAILED"},
    {404, "KAVRI_RYN_STATUS_FWUPGRADE_INVALID_PARAMETER"},
    {405, "KAVRI_RYN_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH"},
    {406, "KAVRI_RYN_STATUS_FWUPGRADE_PARSE_RESPONSE"},
    {407, "KAVRI_RYN_STATUS_FWUPGRADE_OPERATION_FAILED"},
    {408, "KAVRI_RYN_STATUS_FWUPGRADE_ALLOCATION_FAILED"},
    {409, "KAVRI_RYN_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE"},
    {410, "KAVRI_RYN_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED"},
    // Values without a name.
    {-1, "KAVRI_RYN_STATUS_UNKNOWN"},
    {-200, "KAVRI_RYN_STATUS_UNKNOWN"},
    {18, "KAVRI_RYN_STATUS_UNKNOWN"},
    {199, "KAVRI_RYN_STATUS_UNKNOWN"},
    {201, "KAVRI_RYN_STATUS_UNKNOWN"},
    {219, "KAVRI_RYN_STATUS_UNKNOWN"},
    {399, "KAVRI_RYN_STATUS_UNKNOWN"},
    {411, "KAVRI_RYN_STATUS_UNKNOWN"},
    {1 << 30, "KAVRI_RYN_STATUS_UNKNOWN"},
};

TEST(ResearchStatus, EveryStatusHasItsNameAsText) {
    for (const text_case& c : text_cases) EXPECT_STREQ(convert_status_to_string(c.status), c.text) << c.status;
}

// The index into the array is the input code: 0 stays 0, 1 to 11 become 399 + code (11 gives 410),
// and 12 falls back to 400.
TEST(ResearchStatus, FirmwareUpgradeCodesFoldIntoTheirBand) {
    const int expected[] = {0, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 400};
    // The bound must match the 13 entries of the array; raising it alone would read past the end.
    for (int code = 0; code <= 12; ++code) EXPECT_EQ(convert_fwupgrade_error_code(code), expected[code]) << code;
    // A negative code cannot index the array, so its fallback is checked separately.
    EXPECT_EQ(convert_fwupgrade_error_code(-1), 400);
}

struct value_case {
    int value;
    int converted;
    const char* text;
};

// Both functions get the raw value, so 7 and -1 test the fallback of each one independently.
TEST(ResearchConversions, EyeImageTypes) {
    const value_case cases[] = {
        {0, 0, "KAVRI_RYN_EYE_IMAGE_TYPE_FULL"},
        {1, 1, "KAVRI_RYN_EYE_IMAGE_TYPE_CROPPED"},
        {2, 2, "KAVRI_RYN_EYE_IMAGE_TYPE_MULTI_ROI"},
        {3, 3, "KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN"},
        {7, 3, "KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN"},
        {-1, 3, "KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN"},
    };
    for (const value_case& c : cases) {
        EXPECT_EQ(convert_vl_eye_image_type(c.value), c.converted) << c.value;
        EXPECT_STREQ(convert_eye_image_type_to_string(c.value), c.text) << c.value;
    }
}

// The two numberings differ by one: client value 2 becomes 1, whose text is VALID_AND_USED. Client
// values outside 0 to 2 become 2, which reads as unknown.
TEST(ResearchConversions, CalibrationEyeValidities) {
    // value: the streaming client's validity; text: of the research validity equal to value - 1.
    const value_case cases[] = {
        {0, -1, "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED"},
        {1, 0, "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED"},
        {2, 1, "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED"},
        {3, 2, "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN"},
        {-1, 2, "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN"},
    };
    for (const value_case& c : cases) {
        EXPECT_EQ(convert_vl_calibration_eye_validity(c.value), c.converted) << c.value;
        // The text input is computed here rather than taken from the conversion, so the row for -1
        // looks up -2 although it converts to 2.
        EXPECT_STREQ(convert_calibration_eye_validity_to_string(c.value - 1), c.text) << c.value;
    }
    // The nearest values on either side of the named range -1 to 1.
    EXPECT_STREQ(convert_calibration_eye_validity_to_string(-2), "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN");
    EXPECT_STREQ(convert_calibration_eye_validity_to_string(2), "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN");
}

// Only states 0 and 1 have a counterpart, 4 and 5; the other inputs tried give -1.
TEST(ResearchConversions, DeviceStatesForTexts) {
    EXPECT_EQ(convert_ryn_state_to_vl_state(0), 4);
    EXPECT_EQ(convert_ryn_state_to_vl_state(1), 5);
    EXPECT_EQ(convert_ryn_state_to_vl_state(2), -1);
    EXPECT_EQ(convert_ryn_state_to_vl_state(-1), -1);
}

}  // namespace
