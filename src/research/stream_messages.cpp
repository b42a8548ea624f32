#include "research/stream_messages.h"

#include "research/eyetracker_seam.h"
#include "research/ryn_internal.h"
#include "research/status.h"

extern "C" {

void log_eyetracker_failure(KavriRynEyeTracker* eyetracker, const char* what, int status) {
    text_copy address(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS));
    text_copy serial(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER));
    log_message(0, "%s for eye tracker %s (%s) Error: %s", what, address.get(), serial.get(),
                convert_status_to_string(status));
}
}
