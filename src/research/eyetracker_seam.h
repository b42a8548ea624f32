// What logging, stream errors and notifications use of an eye-tracker object
// (defined by the eye-tracker module, eyetracker.cpp).
#pragma once

#include <cstdint>

#include "kavri/kavri_research.h"

extern "C" {

// Property numbers of eyetracker_get_property: 0 address, 2 serial number.
enum { EYETRACKER_PROPERTY_ADDRESS = 0, EYETRACKER_PROPERTY_SERIAL_NUMBER = 2 };

typedef int (*eyetracker_plain_request_t)(void* user_data);

// The whole text of a property (not cut to a buffer), from malloc; NULL when
// memory runs out. The caller frees it.
char* eyetracker_copy_property(KavriRynEyeTracker* eyetracker, int property);

// Runs the function on the tracker's task thread without connecting the tracker;
// with wait set returns its result, else 0 at once. 1 (FATAL_ERROR) when it
// could not be queued.
int eyetracker_call_no_context(KavriRynEyeTracker* eyetracker, eyetracker_plain_request_t function,
                               void* user_data, int wait);

// Setting 12 on a tracker that was not connecting restarts its check at once;
// any other status wakes every thread waiting for the check.
void eyetracker_set_status(KavriRynEyeTracker* eyetracker, int status);

// A queued notification holds a reference, so the tracker's memory (and with it
// the address the notification is matched by) is not reused before delivery.
void eyetracker_retain(KavriRynEyeTracker* eyetracker);
void eyetracker_release(KavriRynEyeTracker* eyetracker);

// 1 for the handle of a tracker whose destruction is done. Such a handle stays
// safe to test: tracker objects are not freed while the library is loaded.
int eyetracker_is_retired(const KavriRynEyeTracker* eyetracker);

// A pause on the tracker's task thread that its destruction ends: 0 when the time
// passed, 1 when the tracker is going away.
int eyetracker_pause(KavriRynEyeTracker* eyetracker, uint32_t milliseconds);
}
