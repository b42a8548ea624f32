// Weak stand-ins for the eye-tracker functions of eyetracker_seam.h; the eye-tracker
// module's own definitions replace them.
#include <cstdlib>
#include <cstring>

#include "research/eyetracker_seam.h"

extern "C" {

__attribute__((weak)) char* eyetracker_copy_property(KavriRynEyeTracker*, int) {
    return static_cast<char*>(std::calloc(1, 1));
}

__attribute__((weak)) int eyetracker_call_no_context(KavriRynEyeTracker*, eyetracker_plain_request_t function,
                                                     void* user_data, int wait) {
    if (function == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    const int result = function(user_data);
    return wait ? result : 0;
}

__attribute__((weak)) void eyetracker_retain(KavriRynEyeTracker*) {}

__attribute__((weak)) void eyetracker_release(KavriRynEyeTracker*) {}
}
