// What connection management needs of the per-tracker subscriptions; the stream
// registries fill these in. All run on the tracker's task thread, except
// subscription_destroy, which runs once the tracker's device is gone.
#pragma once

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

// Right after the device was created: issues every recorded subscription again.
void subscription_subscribe_all(KavriRynEyeTracker* eyetracker, kavri_device_t* device);
// Withdraws the active subscriptions, then destroys the device and empties the
// slot; nothing when the slot is empty.
void subscription_destroy_context(KavriRynEyeTracker* eyetracker, kavri_device_t** device);
// Frees the tracker's subscription records.
void subscription_destroy(KavriRynEyeTracker* eyetracker);
}
