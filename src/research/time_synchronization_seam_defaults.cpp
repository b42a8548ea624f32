// The clock model's seams (time_synchronization.h): the clock exchange over the
// streaming device. Weak, so that a test's fake device replaces it.
#include "research/kavri_pending.h"
#include "research/time_synchronization.h"

extern "C" {

__attribute__((weak)) kavri_error_t time_synchronization_clock_exchange(kavri_device_t* device,
                                                                        synchronization_package* package) {
    int64_t request = 0, device_time = 0, response = 0;
    const kavri_error_t error = research_vl_timesync(device, &request, &device_time, &response);
    if (error == KAVRI_ERROR_NO_ERROR) *package = {request, device_time, response};
    return error;
}
}
