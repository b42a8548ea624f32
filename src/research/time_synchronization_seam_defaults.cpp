// The clock model's seams (time_synchronization.h): the clock exchange over the
// streaming device. Weak, so that a test's fake device replaces it.
#include "kavri/kavri.h"
#include "research/time_synchronization.h"

extern "C" {

__attribute__((weak)) kavri_error_t time_synchronization_clock_exchange(kavri_device_t* device,
                                                                        synchronization_package* package) {
    kavri_timesync_data_t exchange;
    const kavri_error_t error = kavri_timesync(device, &exchange);
    if (error == KAVRI_ERROR_NO_ERROR)
        *package = {exchange.request_sent_us, exchange.device_time_stamp_us, exchange.response_received_us};
    return error;
}
}
