// The research layer's eye-tracker object. Each tracker owns a task executor
// whose one thread runs everything that touches its streaming device: the
// connection check every 2 s, requests of the research calls, subscription work
// and periodic calls. The check creates the device from the tracker's address,
// reads its identity and capabilities, marks the tracker connected or failed,
// reports a lost or restored connection and tears the device down after a failure.
//
// Lifetime: the cache holds one reference, and so does each thread waiting in
// eyetracker_ensure_initialized and each queued notification; eyetracker_destroy
// takes the tracker down (no more checks or requests, executor drained and
// joined) and drops the cache's reference; what the tracker owns goes with the
// last one. The object itself is kept while the library is loaded, so that a
// handle kept past its tracker never names another one.
#pragma once

#include <atomic>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"
#include "research/eyetracker_seam.h"

typedef struct time_synchronization_clock time_synchronization_clock;

extern "C" {

// Property numbers of eyetracker_get_property (address and serial number are in
// eyetracker_seam.h); any other number gives the empty text.
enum {
    EYETRACKER_PROPERTY_DEVICE_NAME = 1,
    EYETRACKER_PROPERTY_MODEL = 3,
    EYETRACKER_PROPERTY_FIRMWARE_VERSION = 4,
    EYETRACKER_PROPERTY_RUNTIME_VERSION = 5,
};
enum { EYETRACKER_PROPERTY_SIZE = 256, EYETRACKER_DEVICE_NAME_SIZE = 64 };

// Running protocols by address: "prp" 2, else "tcp" 0, else "ktp" 1, else 3.
enum {
    EYETRACKER_PROTOCOL_TCP = 0,
    EYETRACKER_PROTOCOL_KTP = 1,
    EYETRACKER_PROTOCOL_PRP = 2,
    EYETRACKER_PROTOCOL_UNKNOWN = 3,
};

// Runs on the tracker's task thread with the tracker's device slot.
typedef int (*eyetracker_request_t)(KavriRynEyeTracker* eyetracker, kavri_device_t** device, void* user_data);
typedef struct eyetracker_periodic_call eyetracker_periodic_call;

// A new tracker in status 12 (connecting) whose first check runs at once; NULL
// when memory or a thread runs out. The name flag is 1 for a tracker asked for by
// address (eyetracker_create), 0 for one a browser reported.
KavriRynEyeTracker* eyetracker_create_from_browser(const char* address, const char* browser_name, int name_flag);
KavriRynEyeTracker* eyetracker_create(const char* address);
// Not on the tracker's own task thread. Afterwards every request answers
// KAVRI_RYN_STATUS_FATAL_ERROR without a device and nothing reaches the device.
void eyetracker_destroy(KavriRynEyeTracker* eyetracker);

// 1 once the tracker's destruction has begun: nothing more reaches its device.
// The tracker's memory must still be alive (a reference held).
int eyetracker_is_closing(KavriRynEyeTracker* eyetracker);

// 0 connected, KAVRI_RYN_STATUS_UNINITIALIZED (12) connecting, else failed with it.
int eyetracker_get_status(KavriRynEyeTracker* eyetracker);
// Blocks while the status is 12. The caller holds a reference (eyetracker_retain).
// KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS, at once or when the wait is ended, on a
// thread that may not wait for the tracker's task thread (its own, or its pump
// thread while the pump stops); else 0.
int eyetracker_ensure_initialized(KavriRynEyeTracker* eyetracker);

// At most 255 characters, always terminated, into EYETRACKER_PROPERTY_SIZE bytes.
void eyetracker_get_property(KavriRynEyeTracker* eyetracker, int property, char* buffer);
// 0, or KAVRI_RYN_STATUS_INVALID_PARAMETER for a NULL argument.
int eyetracker_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities);
int eyetracker_get_user_position_guide_stream_support(KavriRynEyeTracker* eyetracker);
int eyetracker_get_calibration_id(KavriRynEyeTracker* eyetracker);
void eyetracker_set_calibration_id(KavriRynEyeTracker* eyetracker, int calibration_id);
int eyetracker_get_calibration_state(KavriRynEyeTracker* eyetracker);
void eyetracker_set_calibration_state(KavriRynEyeTracker* eyetracker, int calibration_state);
void eyetracker_get_display_area(KavriRynEyeTracker* eyetracker, kavri_display_area_t* display_area);
void eyetracker_set_display_area(KavriRynEyeTracker* eyetracker, const kavri_display_area_t* display_area);
// EYETRACKER_PROTOCOL_UNKNOWN for a NULL tracker; 0 before the first connection.
int eyetracker_running_protocol(KavriRynEyeTracker* eyetracker);
// The running protocol that a connection check stores for the address.
int eyetracker_protocol_of_address(const char* address);
void eyetracker_set_device_name(KavriRynEyeTracker* eyetracker, const char* name);
// Takes the new address and drops the device; the next check or request of a
// tracker still connected or connecting connects there.
void eyetracker_set_address(KavriRynEyeTracker* eyetracker, const char* address);

// Runs the request on the task thread after connecting the tracker; a failed
// connection's status is the result and the request does not run. With wait the
// request's result, else 0 at once; KAVRI_RYN_STATUS_FATAL_ERROR when nothing
// could be queued. Must not wait on the tracker's own task thread.
int eyetracker_call(KavriRynEyeTracker* eyetracker, eyetracker_request_t request, void* user_data, int wait);

// A periodic task (first run at once) calling the function with the device slot;
// it never connects the tracker and its result is ignored. 0, or
// KAVRI_RYN_STATUS_FATAL_ERROR when no task could be added.
int eyetracker_periodic_call_add(KavriRynEyeTracker* eyetracker, eyetracker_request_t function, void* user_data,
                                 int period_ms, eyetracker_periodic_call** handle);
// Off the task thread this returns once a run in progress has ended.
void eyetracker_periodic_call_remove(KavriRynEyeTracker* eyetracker, eyetracker_periodic_call* handle);

// The pump's stop (on the task thread): from now until the next pump start a
// blocking request from the pump's thread is refused, and one waiting is
// withdrawn unrun; both answer KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS.
void eyetracker_withdraw_pump_requests(KavriRynEyeTracker* eyetracker);
void eyetracker_pump_started(KavriRynEyeTracker* eyetracker);

// The clock model's slot; NULL for a NULL tracker.
std::atomic<time_synchronization_clock*>* eyetracker_clock_slot(KavriRynEyeTracker* eyetracker);
}
