// The external signal stream: values of the tracker's digital sync port. The
// module watches the tracker's notifications to flag the first sample after a
// restored connection.
#pragma once

#include <cstdint>

#include "kavri/kavri_research.h"

extern "C" {

int external_signal_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynExternalSignalDataCallback callback,
                                     void* user_data);
int external_signal_stream_unsubscribe(KavriRynEyeTracker* eyetracker,
                                       KavriRynExternalSignalDataCallback callback);

// The streaming client's receiver; the user data is the callback id.
void external_signal_data_callback(uint32_t value, int64_t device_time_us, int64_t system_time_us,
                                   void* callback_id);
int32_t external_signal_callback_id(KavriRynEyeTracker* eyetracker);
// 1 while the module holds a notification subscription for the tracker.
int external_signal_watches_notifications(KavriRynEyeTracker* eyetracker);

int external_signal_initialize(void);
void external_signal_terminate(void);
}
