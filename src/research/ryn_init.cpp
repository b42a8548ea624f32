// Start-up and shutdown of the research layer, and find-all.
#include <cstdlib>
#include <new>

#include "kavri/kavri.h"
#include "kavri/kavri_research.h"
#include "research/research_two_call.h"
#include "research/diagnostics_package.h"
#include "research/eyetrackerbrowser.h"
#include "research/external_signal.h"
#include "research/eye_images.h"
#include "research/eyetrackercache.h"
#include "research/gaze_data.h"
#include "research/notification_stream.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"
#include "research/stream_pump.h"
#include "research/subscription.h"
#include "research/time_synchronization.h"
#include "research/time_synchronization_data.h"

namespace {

constexpr uint64_t find_all_settle_ms = 2000;

// One row per research module, in start-up order; shutdown takes them down in
// the same order, the browser first of all (it has no terminator here).
struct module_row {
    int (*initialize)(void);
    void (*terminate)(void);
};

// The dispatch executor belongs to the seventh row, so log lines produced while the API is created
// or the six rows before it start up find no executor and are dropped. At shutdown the rows after
// it are taken down with the dispatch thread already gone.
const module_row modules[] = {
    {gaze_data_initialize, gaze_data_terminate},
    {time_synchronization_data_stream_initialize, time_synchronization_data_stream_terminate},
    {external_signal_initialize, external_signal_terminate},
    {notification_stream_initialize, notification_stream_terminate},
    {eye_images_initialize, eye_images_terminate},
    {time_synchronization_initialize, time_synchronization_terminate},
    {kavri_ryn_internal_initialize, kavri_ryn_internal_terminate},
    {stream_pump_initialize, stream_pump_terminate},
    {diagnostics_initialize, diagnostics_terminate},
    {subscription_initialize, subscription_terminate},
    {eyetrackerbrowser_initialize, nullptr},
};

const kavri_custom_log_t custom_log = {nullptr, velmo_log_callback};

}  // namespace

extern "C" {

KAVRI_EXPORT int kavri_ryn_initialize(void) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) != 0) return KAVRI_RYN_STATUS_ALREADY_INITIALIZED;
    kavri_api_t* api = nullptr;
    const kavri_error_t created = kavri_api_create(&api, nullptr, &custom_log);
    // On failure a null context is stored and the rest of start-up still runs. The layer then
    // counts as initialized, so a caller that got an error has to terminate before it can try
    // again.
    vl_api_context.store(created == KAVRI_ERROR_NO_ERROR ? api : nullptr, std::memory_order_release);
    for (const module_row& row : modules) row.initialize();
    // Stored before the flag, so a thread whose acquire load sees the flag set also sees this
    // time.
    initialize_time.store(get_time_ms(), std::memory_order_release);
    kavri_ryn_initialized.store(1, std::memory_order_release);
    return convert_vl_error_code(created);
}

KAVRI_EXPORT int kavri_ryn_terminate(void) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    // Inside a research callback shutdown would wait for its own thread.
    if (kavri_threads_is_library_thread() != 0) return KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS;
    eyetrackerbrowser_terminate();
    eyetrackercache_clear();
    // The dispatch row's terminate clears only the logger and the internal notification callbacks;
    // without this call the application's stream-error registrations would outlive a restart.
    clear_stream_error_callbacks();
    // Emptied first: log lines of the destruction find no context to stamp them.
    kavri_api_t* api = vl_api_context.exchange(nullptr, std::memory_order_acq_rel);
    // The result is kept for the end, so a failed destruction still takes every module down and
    // clears the flag before it is reported.
    const kavri_error_t destroyed = kavri_api_destroy(api);
    for (const module_row& row : modules)
        if (row.terminate != nullptr) row.terminate();
    // Cleared last: until the modules are down, kavri_ryn_initialize answers that the layer is
    // already initialized.
    kavri_ryn_initialized.store(0, std::memory_order_release);
    return convert_vl_error_code(destroyed);
}

KAVRI_EXPORT int kavri_ryn_find_all_eyetrackers(KavriRynEyeTracker** eyetrackers, size_t capacity, size_t* count) {
    const uint64_t now = get_time_ms();
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (count == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // Trackers found at start-up need about one check to connect.
    const uint64_t up_for = now - initialize_time.load(std::memory_order_acquire);
    // Called 500 ms after start-up, up_for is 500 and the caller's thread sleeps 1,500 ms; from
    // 2,000 ms on there is no wait.
    if (up_for < find_all_settle_ms) sleep_ms(static_cast<uint32_t>(find_all_settle_ms - up_for));
    eyetrackercache_get_eyetrackers(eyetrackers, capacity, count);
    return KAVRI_RYN_STATUS_OK;
}

KAVRI_EXPORT int kavri_research_find_all_eyetrackers(KavriResearchEyeTrackerList** eyetrackers) {
    if (eyetrackers == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    auto* list = static_cast<KavriResearchEyeTrackerList*>(std::calloc(1, sizeof(KavriResearchEyeTrackerList)));
    *eyetrackers = list;
    if (list == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // fetch calls find-all once for the count and, when that is not 0, again for the handles; any
    // settling wait falls in the first call.
    KavriRynEyeTracker** handles = nullptr;
    size_t written = 0;
    // Trackers that connected between the two calls are not in the array.
    const int status = research_two_call::fetch<KavriRynEyeTracker*, size_t>(
        kavri_ryn_find_all_eyetrackers, handles, written);
    if (status != KAVRI_RYN_STATUS_OK) {
        std::free(list);
        *eyetrackers = nullptr;
        return status;
    }
    list->count = written;
    // Even for a count of 0 fetch hands back a block of one zeroed item, which must be freed here.
    // The caller then gets a list with count 0 and a null array, not an error.
    if (written == 0) std::free(handles);
    else list->eyetrackers = handles;
    return KAVRI_RYN_STATUS_OK;
}

KAVRI_EXPORT void kavri_research_free_eyetrackers(KavriResearchEyeTrackerList* eyetrackers) {
    if (eyetrackers == nullptr) return;
    // Only the array and the list are freed; the trackers the handles point to are left alone. The
    // array is null for an empty list, which free accepts.
    std::free(eyetrackers->eyetrackers);
    std::free(eyetrackers);
}
}
