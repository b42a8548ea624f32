// Weak stand-ins for what the clock model needs of the tracker object and the
// streaming client (time_synchronization.h); their real definitions replace them.
// Without a slot no tracker gets a model, so every time stamp is the fallback.
#include "research/time_synchronization.h"

extern "C" {

__attribute__((weak)) int eyetracker_get_status(KavriRynEyeTracker*) { return KAVRI_RYN_STATUS_UNINITIALIZED; }

__attribute__((weak)) std::atomic<time_synchronization_clock*>* eyetracker_clock_slot(KavriRynEyeTracker*) {
    return nullptr;
}

__attribute__((weak)) kavri_error_t time_synchronization_clock_exchange(kavri_device_t*, synchronization_package*) {
    return KAVRI_ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) void time_synchronization_data_call_callbacks(KavriRynEyeTracker*,
                                                                    const synchronization_package*) {}
}
