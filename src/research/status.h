// Research status codes: the streaming client's and the firmware-upgrade library's
// errors folded into their bands, every status's text, and the small conversions
// between streaming-client and research enumerations.
#pragma once

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

enum { first_vl_status_code = 200, first_fwupgrade_status_code = 400 };

// Any error outside the table becomes KAVRI_RYN_STATUS_VL_INTERNAL.
int convert_vl_error_code(kavri_error_t error);
// 0 stays 0, 1 .. 11 become 400 .. 410; any other code KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL.
int convert_fwupgrade_error_code(int error);
// Static text; "KAVRI_RYN_STATUS_UNKNOWN" for a value without a name.
const char* convert_status_to_string(int status);

// Streaming-client eye image type 0, 1, 2 to the research type; others UNKNOWN (3).
int convert_vl_eye_image_type(int vl_type);
// Streaming-client validity 0, 1, 2 to -1, 0, 1; others UNKNOWN (2).
int convert_vl_calibration_eye_validity(int vl_validity);
// Research device state 0 (faults) to 4, 1 (warnings) to 5; -1 for any other state.
int convert_ryn_state_to_vl_state(int state);
const char* convert_eye_image_type_to_string(int type);
const char* convert_calibration_eye_validity_to_string(int validity);
}
