// The process-wide set of every tracker the layer knows, ordered by handle. It
// creates the trackers of reported or asked-for addresses, lists the connected
// ones, and keeps one object per device when a device changes address or an
// address changes device. Lock order: the cache's lock, then a tracker's data lock;
// nothing under the cache lock waits for a task thread.
#pragma once

#include <cstddef>

#include "kavri/kavri_research.h"

extern "C" {

// Finds the tracker of the address (trailing '/' removed, compared exactly) or
// creates it. A found tracker that is not connected is set connecting (12), which
// checks its connection again at once. NULL only when a new tracker could not be made.
KavriRynEyeTracker* eyetrackercache_create_or_get_by_address_from_browser(const char* address,
                                                                         const char* browser_name, int name_flag);
// The same with an empty browser name and name flag 1.
KavriRynEyeTracker* eyetrackercache_create_or_get_by_address(const char* address);
// The first tracker whose serial number is the text, with a reference the caller
// drops with eyetracker_release; NULL when none.
KavriRynEyeTracker* eyetrackercache_get_by_serial_number(const char* serial_number);
// Erases the victim from the set and destroys it on the runner's task thread,
// without waiting. A victim no longer in the set is left alone.
void eyetrackercache_remove(KavriRynEyeTracker* runner, KavriRynEyeTracker* victim);
// The number of connected trackers into count; the first min(count, capacity)
// handles into the array when it is not NULL.
void eyetrackercache_get_eyetrackers(KavriRynEyeTracker** eyetrackers, size_t capacity, size_t* count);
// Removes every tracker and destroys each on this thread.
void eyetrackercache_clear(void);

// The tracker of the address, asked to check its connection now even when
// connected, waited for until the check settles: 0 with the handle, else the
// tracker's status and NULL (the tracker stays and is retried as any failed one);
// KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS and NULL from a pump callback of the
// tracker while its pump stops.
int eyetrackercache_connect_by_address(const char* address, KavriRynEyeTracker** eyetracker);

// 1 when the layer is up and the handle is in the set; the handle is only compared.
int eyetracker_is_known(const KavriRynEyeTracker* eyetracker);
}
