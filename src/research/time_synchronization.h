// Per-tracker clock models: clock exchanges with the tracker, a least-squares line
// through the last few of them, and the system time stamp of a device time on that
// line, glided from the previous line over half a synchronisation interval. Also
// the process-wide options and the wrong-order filters of the gaze-family streams.
//
// Synchronisations and model changes run on the tracker's task thread, lookups on
// its pump thread; each tracker's models sit behind one mutex, so a model is never
// freed under a lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

typedef struct kavri_device_t kavri_device_t;

extern "C" {

// One kept clock exchange, microseconds; system times on the streaming client's clock.
typedef struct synchronization_package {
    int64_t system_request_time_stamp;
    int64_t device_time_stamp;
    int64_t system_response_time_stamp;
} synchronization_package;

// A tracker's clock: its current model and the mutex that guards it.
typedef struct time_synchronization_clock time_synchronization_clock;

// What the clock model needs of the tracker object (eyetracker.cpp) and the
// streaming client. Weak stand-ins of the last two
// (time_synchronization_seam_defaults.cpp) keep the layer linking until the
// streams define them:
//
// The tracker's status: 0 connected, KAVRI_RYN_STATUS_UNINITIALIZED (12) while a
// connection check is pending, any other value failed.
int eyetracker_get_status(KavriRynEyeTracker* eyetracker);
// A field of the tracker object, null at creation, alive until the tracker is freed;
// NULL for a NULL tracker. The tracker's destruction calls
// time_synchronization_eyetracker_destroy once its pump and task thread are gone.
std::atomic<time_synchronization_clock*>* eyetracker_clock_slot(KavriRynEyeTracker* eyetracker);
// One clock exchange on the device: kavri_timesync, with its request, response and
// device times copied into the package on success.
kavri_error_t time_synchronization_clock_exchange(kavri_device_t* device, synchronization_package* package);
// The time-synchronisation data stream's intake; called with every kept package on
// the task thread, outside every lock of this module. The package is the caller's.
void time_synchronization_data_call_callbacks(KavriRynEyeTracker* eyetracker,
                                              const synchronization_package* package);

// Module start-up and shutdown: the two wrong-order lists. 0, or
// KAVRI_RYN_STATUS_FATAL_ERROR when a list could not be made.
int time_synchronization_initialize(void);
void time_synchronization_terminate(void);

// At a pump start, on the task thread: a new model (ring of num_packages, freeing the
// tracker's older one), then the initial synchronisations; the first failure is the
// result. A ring that cannot be allocated gives KAVRI_RYN_STATUS_FATAL_ERROR.
int time_synchronization_eyetracker_initialize(KavriRynEyeTracker* eyetracker, kavri_device_t* device);
// The periodic synchronisation: one when due, else 0. A pending connection check (12)
// skips it; any other failed status resets the model and is the result.
int time_synchronization_eyetracker_synchronize(KavriRynEyeTracker* eyetracker);
// The periodic synchronisation's step (a research request on the task thread).
int time_synchronize(KavriRynEyeTracker* eyetracker, kavri_device_t** device, void* record);
// Frees the tracker's model; lookups fall back until the next initialisation.
void time_synchronization_eyetracker_terminate(KavriRynEyeTracker* eyetracker);
// Frees the tracker's clock and model and empties its slot.
void time_synchronization_eyetracker_destroy(KavriRynEyeTracker* eyetracker);

// The system time stamp of a device time; the fallback (the streaming client's own
// stamp) while time sync is disabled or the model holds fewer than two packages.
int64_t time_synchronization_calculate_system_time_stamp(KavriRynEyeTracker* eyetracker,
                                                         int64_t device_time_stamp,
                                                         int64_t fallback_system_time_stamp);

// Wrong-order memories, one per callback id, added and removed by the streams' add
// and remove operations. The filter answers 1 (drop) for a sample whose device or
// system time stamp is below the last accepted one, and logs it at level 3.
void time_synchronization_gaze_time_stamps_add(int32_t callback_id, KavriRynEyeTracker* eyetracker);
void time_synchronization_gaze_time_stamps_remove(int32_t callback_id);
int time_synchronization_gaze_time_stamps_are_in_wrong_order(int32_t callback_id, int64_t device_time_stamp,
                                                             int64_t system_time_stamp);
void time_synchronization_eye_openness_time_stamps_add(int32_t callback_id, KavriRynEyeTracker* eyetracker);
void time_synchronization_eye_openness_time_stamps_remove(int32_t callback_id);
int time_synchronization_eye_openness_time_stamps_are_in_wrong_order(int32_t callback_id,
                                                                     int64_t device_time_stamp,
                                                                     int64_t system_time_stamp);

// Storing a kept package and fitting, as a synchronisation does after its exchanges
// (the package's device time counts as the latest exchange). 0, or
// KAVRI_RYN_STATUS_INVALID_PARAMETER when the tracker has no model.
int time_synchronization_store_package(KavriRynEyeTracker* eyetracker, const synchronization_package* package);

// The option values as they stand.
typedef struct time_synchronization_options {
    int num_initial_synchronizations;
    int initial_time_synchronization_interval;
    int final_time_synchronization_interval;
    double interval_increase_multiplier;
    int num_calls_per_sync;
    int num_packages;
    int disable_time_sync;
} time_synchronization_options;
time_synchronization_options time_synchronization_get_options(void);

// One line of a model: system time = base system + (device − base device) × slope + intercept.
typedef struct time_synchronization_line {
    int64_t base_system_time_stamp;
    int64_t base_device_time_stamp;
    int64_t latest_device_time_stamp;  // device time of the latest clock exchange
    double slope;
    double intercept;
} time_synchronization_line;

// A copy of a tracker's model, for tests and benchmarks.
typedef struct time_synchronization_model_view {
    size_t ring_size;
    uint64_t next_index;
    uint64_t interval_ms;
    uint64_t last_synchronization_ms;
    time_synchronization_line current;
    time_synchronization_line previous;
} time_synchronization_model_view;
// 0 with the copy, or KAVRI_RYN_STATUS_INVALID_PARAMETER when the tracker has no model.
int time_synchronization_get_model(KavriRynEyeTracker* eyetracker, time_synchronization_model_view* view);

// Wrong-order memories kept for gaze-family and for eye openness subscriptions (for tests).
size_t time_synchronization_gaze_time_stamps_count(void);
size_t time_synchronization_eye_openness_time_stamps_count(void);
}
