/*
 * Folds the error codes of two libraries into one range of research statuses and turns statuses
 * and two enumerations into text. A caller usually converts a library's code first and passes the
 * result on for its text. The text tables are positional: an entry's place is its value less the
 * start of its band, so names must stay in the order of the values. Their reads go through one
 * bounds-checked helper. Everything here is constant data, so the functions need no lock and no
 * start-up.
 */
#include "research/status.h"

#include <cstddef>

namespace {

// Indexed by the status itself, 0 to 17. Values from 18 up to 199 have no name and read as
// unknown.
const char* const kavri_ryn_status_sdk_strings[] = {
    "KAVRI_RYN_STATUS_OK",
    "KAVRI_RYN_STATUS_FATAL_ERROR",
    "KAVRI_RYN_STATUS_INITIALIZE_FAILED",
    "KAVRI_RYN_STATUS_TERMINATE_FAILED",
    "KAVRI_RYN_STATUS_LOCALBROWSER_CREATE_FAILED",
    "KAVRI_RYN_STATUS_LOCALBROWSER_POLL_FAILED",
    "KAVRI_RYN_STATUS_ZEROCONFBROWSER_CREATE_FAILED",
    "KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED",
    "KAVRI_RYN_STATUS_FILEBROWSER_CREATE_FAILED",
    "KAVRI_RYN_STATUS_FILEBROWSER_POLL_FAILED",
    "KAVRI_RYN_STATUS_INVALID_PARAMETER",
    "KAVRI_RYN_STATUS_INVALID_OPERATION",
    "KAVRI_RYN_STATUS_UNINITIALIZED",
    "KAVRI_RYN_STATUS_OUT_OF_BOUNDS",
    "KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID",
    "KAVRI_RYN_STATUS_BUFFER_TOO_SMALL",
    "KAVRI_RYN_STATUS_NOT_INITIALIZED",
    "KAVRI_RYN_STATUS_ALREADY_INITIALIZED",
};

// Indexed by value - 200; 201 has no name.
const char* const kavri_ryn_status_vl_strings[] = {
    "KAVRI_RYN_STATUS_VL_INTERNAL",
    nullptr,
    "KAVRI_RYN_STATUS_VL_NOT_SUPPORTED",
    "KAVRI_RYN_STATUS_VL_NOT_AVAILABLE",
    "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED",
    "KAVRI_RYN_STATUS_VL_TIMED_OUT",
    "KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED",
    "KAVRI_RYN_STATUS_VL_ALREADY_INITIALIZED",
    "KAVRI_RYN_STATUS_VL_NOT_INITIALIZED",
    "KAVRI_RYN_STATUS_VL_INVALID_PARAMETER",
    "KAVRI_RYN_STATUS_VL_CALIBRATION_ALREADY_STARTED",
    "KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED",
    "KAVRI_RYN_STATUS_VL_ALREADY_SUBSCRIBED",
    "KAVRI_RYN_STATUS_VL_NOT_SUBSCRIBED",
    "KAVRI_RYN_STATUS_VL_OPERATION_FAILED",
    "KAVRI_RYN_STATUS_VL_CONFLICTING_API_INSTANCES",
    "KAVRI_RYN_STATUS_VL_CALIBRATION_BUSY",
    "KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS",
    "KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS",
};

// Indexed by value - 400. The eleven names match the eleven codes that
// convert_fwupgrade_error_code shifts into this band, so a new code needs both a name here and a
// wider range there.
const char* const kavri_ryn_status_fwupgrade_strings[] = {
    "KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL",
    "KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED",
    "KAVRI_RYN_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION",
    "KAVRI_RYN_STATUS_FWUPGRADE_CONNECTION_FAILED",
    "KAVRI_RYN_STATUS_FWUPGRADE_INVALID_PARAMETER",
    "KAVRI_RYN_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH",
    "KAVRI_RYN_STATUS_FWUPGRADE_PARSE_RESPONSE",
    "KAVRI_RYN_STATUS_FWUPGRADE_OPERATION_FAILED",
    "KAVRI_RYN_STATUS_FWUPGRADE_ALLOCATION_FAILED",
    "KAVRI_RYN_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE",
    "KAVRI_RYN_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED",
};

// Stands in for values past the end of a table, negative values and the gap at 201, so status
// texts are never null.
const char* const kavri_ryn_status_unknown = "KAVRI_RYN_STATUS_UNKNOWN";

// The last entry is also the fallback that convert_eye_image_type_to_string takes by its index 3;
// a name inserted before it moves that index.
const char* const kavri_ryn_eye_image_type_strings[] = {
    "KAVRI_RYN_EYE_IMAGE_TYPE_FULL",
    "KAVRI_RYN_EYE_IMAGE_TYPE_CROPPED",
    "KAVRI_RYN_EYE_IMAGE_TYPE_MULTI_ROI",
    "KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN",
};

// Indexed by value + 1.
const char* const kavri_ryn_calibration_eye_validity_strings[] = {
    "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED",
    "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED",
    "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED",
    "KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN",
};

// One error and its status. Rows are searched by value, so the errors need not be contiguous or
// sorted.
struct vl_error_row {
    kavri_error_t error;
    int status;
};

// Several errors may share a status: both connection failures become
// KAVRI_RYN_STATUS_VL_CONNECTION_FAILED, so the difference is lost to the caller. The last row
// leaves the streaming band: an upgrade in progress is given a firmware-upgrade status.
const vl_error_row vl_error_table[] = {
    {KAVRI_ERROR_NO_ERROR, KAVRI_RYN_STATUS_OK},
    {KAVRI_ERROR_INTERNAL, KAVRI_RYN_STATUS_VL_INTERNAL},
    {KAVRI_ERROR_NOT_SUPPORTED, KAVRI_RYN_STATUS_VL_NOT_SUPPORTED},
    {KAVRI_ERROR_NOT_AVAILABLE, KAVRI_RYN_STATUS_VL_NOT_AVAILABLE},
    {KAVRI_ERROR_CONNECTION_FAILED, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED},
    {KAVRI_ERROR_CONNECTION_FAILED_DRIVER, KAVRI_RYN_STATUS_VL_CONNECTION_FAILED},
    {KAVRI_ERROR_TIMED_OUT, KAVRI_RYN_STATUS_VL_TIMED_OUT},
    {KAVRI_ERROR_ALLOCATION_FAILED, KAVRI_RYN_STATUS_VL_ALLOCATION_FAILED},
    {KAVRI_ERROR_INVALID_PARAMETER, KAVRI_RYN_STATUS_VL_INVALID_PARAMETER},
    {KAVRI_ERROR_CALIBRATION_ALREADY_STARTED, KAVRI_RYN_STATUS_VL_CALIBRATION_ALREADY_STARTED},
    {KAVRI_ERROR_CALIBRATION_NOT_STARTED, KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED},
    {KAVRI_ERROR_ALREADY_SUBSCRIBED, KAVRI_RYN_STATUS_VL_ALREADY_SUBSCRIBED},
    {KAVRI_ERROR_NOT_SUBSCRIBED, KAVRI_RYN_STATUS_VL_NOT_SUBSCRIBED},
    {KAVRI_ERROR_OPERATION_FAILED, KAVRI_RYN_STATUS_VL_OPERATION_FAILED},
    {KAVRI_ERROR_CONFLICTING_API_INSTANCES, KAVRI_RYN_STATUS_VL_CONFLICTING_API_INSTANCES},
    {KAVRI_ERROR_CALIBRATION_BUSY, KAVRI_RYN_STATUS_VL_CALIBRATION_BUSY},
    {KAVRI_ERROR_CALLBACK_IN_PROGRESS, KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS},
    {KAVRI_ERROR_TOO_MANY_SUBSCRIBERS, KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS},
    {KAVRI_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, KAVRI_RYN_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE},
};

// The table's length is deduced from the array, so the bound follows when names are added. It
// works only on real arrays, not on pointers to them.
template <size_t N>
const char* lookup(const char* const (&table)[N], long index, const char* fallback) {
    // The range tests must come before the read of table[index]. Status 201, for example, gives
    // index 1, passes the range and is caught by the null test.
    if (index < 0 || static_cast<size_t>(index) >= N || table[index] == nullptr) return fallback;
    return table[index];
}

}  // namespace

extern "C" {

// The first matching row wins. Callers may cast a plain int to the error type, so values without a
// row must be expected here.
int convert_vl_error_code(kavri_error_t error) {
    for (const vl_error_row& row : vl_error_table) {
        if (row.error == error) return row.status;
    }
    return KAVRI_RYN_STATUS_VL_INTERNAL;
}

// Library codes count from 1 and the band from 400, hence the - 1: code 3 becomes 402,
// KAVRI_RYN_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION.
int convert_fwupgrade_error_code(int error) {
    if (error == 0) return KAVRI_RYN_STATUS_OK;
    if (error >= 1 && error <= 11) return first_fwupgrade_status_code + error - 1;
    // Negative codes and codes above 11 end up as the same status as code 1, so the result alone
    // does not tell them apart.
    return KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL;
}

// The bands are tested from the highest down, since 405 would also pass the test for 200. Status
// 214 gives index 14, the "operation failed" name; 411 gives index 11, past the eleven firmware
// names, and reads as unknown. Negative values fall through to the first table, where lookup
// rejects them.
const char* convert_status_to_string(int status) {
    if (status >= first_fwupgrade_status_code)
        return lookup(kavri_ryn_status_fwupgrade_strings, status - first_fwupgrade_status_code,
                      kavri_ryn_status_unknown);
    if (status >= first_vl_status_code)
        return lookup(kavri_ryn_status_vl_strings, status - first_vl_status_code, kavri_ryn_status_unknown);
    return lookup(kavri_ryn_status_sdk_strings, status, kavri_ryn_status_unknown);
}

// The known types have the same numbers on both sides, so they pass unchanged.
int convert_vl_eye_image_type(int vl_type) {
    return vl_type >= 0 && vl_type <= 2 ? vl_type : KAVRI_RYN_EYE_IMAGE_TYPE_UNKNOWN;
}

// The research scale starts one lower: 2 becomes 1, valid and used. Unknown input becomes 2, which
// no known value maps to.
int convert_vl_calibration_eye_validity(int vl_validity) {
    return vl_validity >= 0 && vl_validity <= 2 ? vl_validity - 1 : KAVRI_RYN_CALIBRATION_EYE_VALIDITY_UNKNOWN;
}

int convert_ryn_state_to_vl_state(int state) {
    if (state == 0) return 4;
    if (state == 1) return 5;
    return -1;
}

const char* convert_eye_image_type_to_string(int type) {
    return lookup(kavri_ryn_eye_image_type_strings, type, kavri_ryn_eye_image_type_strings[3]);
}

// Values start at -1, so 1 is added to reach the table: -1 reads entry 0 and 1 reads entry 2.
const char* convert_calibration_eye_validity_to_string(int validity) {
    return lookup(kavri_ryn_calibration_eye_validity_strings, static_cast<long>(validity) + 1,
                  kavri_ryn_calibration_eye_validity_strings[3]);
}
}
