// The stream pump: one thread per tracker with subscriptions that drives the
// tracker's streaming device. Receivers run inside the device's processing step
// and only queue what they built; the pump hands the queued records to the
// application after the step returned, in arrival order, so an application
// callback never runs under the streaming client's locks.
#pragma once

#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"
#include "research/subscription.h"

extern "C" {

// On the task thread: the clock model, its periodic synchronisation and the pump.
int start_stream_pump(KavriRynEyeTracker* eyetracker, kavri_device_t* device, subscriptions* record);
int stop_stream_pump(KavriRynEyeTracker* eyetracker, subscriptions* record);
int stream_pump_start(KavriRynEyeTracker* eyetracker, kavri_device_t* device);
int stream_pump_stop(KavriRynEyeTracker* eyetracker);

// 1 on a pump thread; the tracker it pumps through the out argument.
int stream_pump_on_pump_thread(KavriRynEyeTracker** eyetracker);
// Number of pump threads running, and whether the tracker has one (for tests).
int stream_pump_count(void);
int stream_pump_running(KavriRynEyeTracker* eyetracker);

// What a receiver queues: called once on the pump thread after the processing
// step, then freed with its free function (may be NULL).
typedef void (*stream_delivery_t)(void* payload);
// Runs the delivery now when not on a pump thread; else queues it. A payload that
// cannot be queued is freed undelivered.
void stream_pump_deliver(stream_delivery_t deliver, void (*free_payload)(void*), void* payload);

int stream_pump_initialize(void);
void stream_pump_terminate(void);
}
