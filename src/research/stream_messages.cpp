/*
 * Turns the result of a device subscribe or unsubscribe into a research status and makes failures
 * visible. Success passes silently.
 */
#include "research/stream_messages.h"

#include "research/eyetracker_seam.h"
#include "research/ryn_internal.h"
#include "research/status.h"

extern "C" {

// The copies are freed on return, after the line is written. A copy that failed prints as empty
// text, so %s gets no null from them.
void log_eyetracker_failure(KavriRynEyeTracker* eyetracker, const char* what, int status) {
    text_copy address(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS));
    text_copy serial(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER));
    log_message(0, "%s for eye tracker %s (%s) Error: %s", what, address.get(), serial.get(),
                convert_status_to_string(status));
}

int stream_device_subscribed(KavriRynEyeTracker* eyetracker, int vl_error, const char* what, int source,
                             const char* stream_error) {
    const int status = convert_vl_error_code(static_cast<kavri_error_t>(vl_error));
    if (status != KAVRI_RYN_STATUS_OK) {
        log_eyetracker_failure(eyetracker, what, status);
        // The stream error carries its own text, separate from the logged one, and the converted
        // status, not the client's code.
        report_stream_error(eyetracker, status, source, stream_error);
    }
    return status;
}

int stream_device_unsubscribed(KavriRynEyeTracker* eyetracker, int vl_error, const char* what) {
    const int status = convert_vl_error_code(static_cast<kavri_error_t>(vl_error));
    if (status != KAVRI_RYN_STATUS_OK) log_eyetracker_failure(eyetracker, what, status);
    return status;
}
}
