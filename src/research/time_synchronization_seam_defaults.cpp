// Weak stand-ins for what the clock model needs of the streaming client and the
// time-synchronisation data stream (time_synchronization.h); their real
// definitions replace them.
#include "research/time_synchronization.h"

extern "C" {

__attribute__((weak)) kavri_error_t time_synchronization_clock_exchange(kavri_device_t*, synchronization_package*) {
    return KAVRI_ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) void time_synchronization_data_call_callbacks(KavriRynEyeTracker*,
                                                                    const synchronization_package*) {}
}
