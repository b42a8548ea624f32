// Per-tracker subscriptions: one item per stream module that has a device
// subscription to keep. Items are made, issued and withdrawn only on the
// tracker's task thread, and issued again after every reconnection; the first
// item starts the tracker's stream pump, the last one's removal stops it.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"
#include "research/stream_registry.h"

typedef struct eyetracker_periodic_call eyetracker_periodic_call;

extern "C" {

// A tracker's record; its fields change on the tracker's task thread only (the
// started flag is read elsewhere too).
typedef struct subscriptions {
    KavriRynEyeTracker* eyetracker;
    int last_time_synchronization_status;
    eyetracker_periodic_call* time_synchronization_call;
    std::atomic<int> stream_pump_started;
    void* items;  // the subscriber items
} subscriptions;

// Queues the item's making and its subscription; 0, or
// KAVRI_RYN_STATUS_FATAL_ERROR when nothing could be queued.
int subscription_add(KavriRynEyeTracker* eyetracker, subscription_operation_t add, subscription_operation_t remove,
                     subscription_free_t free_operation, int32_t callback_id);
// While set, subscription_add behaves as if its task could not be queued.
void subscription_refuse_queuing_for_testing(int refuse);
// Queues the withdrawal and the removal of the item of the remove operation.
int subscription_remove(KavriRynEyeTracker* eyetracker, subscription_operation_t remove);
// The same for the item of the callback id (whichever module made it), or of
// the remove operation when the id is negative.
int subscription_remove_item(KavriRynEyeTracker* eyetracker, subscription_operation_t remove,
                             int32_t callback_id);

// Right after the device was created: issues every recorded subscription again.
void subscription_subscribe_all(KavriRynEyeTracker* eyetracker, kavri_device_t* device);
// Withdraws the active subscriptions and stops the pump, then destroys the
// device and empties the slot; nothing when the slot is empty.
void subscription_destroy_context(KavriRynEyeTracker* eyetracker, kavri_device_t** device);
// Frees the tracker's items (their free operations drop the registry entries).
void subscription_destroy(KavriRynEyeTracker* eyetracker);
int has_subscriptions(KavriRynEyeTracker* eyetracker);
// 1 while the tracker's pump runs (for tests).
int subscription_stream_pump_started(KavriRynEyeTracker* eyetracker);

int subscription_initialize(void);
void subscription_terminate(void);
}
