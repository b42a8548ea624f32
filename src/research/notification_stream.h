// The notification stream: device notifications (pump thread) and the ones the
// layer raises itself, such as connection lost and restored (dispatch thread),
// each stamped at delivery with the system clock.
#pragma once

#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

// Research statuses; NULL tracker or callback: KAVRI_RYN_STATUS_INVALID_PARAMETER.
int notification_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynNotificationCallback callback,
                                  void* user_data);
int notification_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynNotificationCallback callback);

// The streaming client's receiver; the user data is the callback id. A tracker
// on a platform runtime drops values equal to the cached ones.
void notification_callback_vl(const kavri_notification_t* notification, void* callback_id);
int32_t notification_callback_id(KavriRynEyeTracker* eyetracker);

int notification_stream_initialize(void);
void notification_stream_terminate(void);
}
