// The time-synchronisation data stream: every clock exchange a tracker's clock
// model keeps, each delivered on a short-lived thread of its own. It needs no
// device stream; a subscription alone starts the tracker's pump and with it the
// clock synchronisation.
#pragma once

#include "kavri/kavri_research.h"
#include "research/stream_registry.h"
#include "research/time_synchronization.h"

extern "C" {

int time_synchronization_data_stream_subscribe(KavriRynEyeTracker* eyetracker,
                                               KavriRynTimeSynchronizationDataCallback callback, void* user_data);
int time_synchronization_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker,
                                                 KavriRynTimeSynchronizationDataCallback callback);
// Whether an add operation is this stream's, which makes no device call: its
// subscriber is registered before the pump starts, to hear the first exchanges.
int time_synchronization_data_is_add_operation(subscription_operation_t add);
// Delivery threads still running (for tests).
int time_synchronization_data_threads_in_flight(void);

int time_synchronization_data_stream_initialize(void);
void time_synchronization_data_stream_terminate(void);
}
