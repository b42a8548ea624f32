// Stream pumps. A pump's record lives in the process-wide list while its thread
// runs; only the tracker's task thread starts and stops it.
#include "research/stream_messages.h"
#include "research/stream_pump.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "kavri/kavri.h"
#include "kavri/kavri_stream_losses.h"
#include "research/eye_images.h"
#include "research/external_signal.h"
#include "research/eyetracker.h"
#include "research/gaze_data.h"
#include "research/notification_stream.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/time_synchronization.h"

namespace {

// Milliseconds between runs of time_synchronize for one tracker.
constexpr int time_synchronization_period_ms = 100;
// Longest pause after a failed pass; a stop signal ends it sooner.
constexpr uint32_t pass_bound_ms = 100;
constexpr const char* process_failure = "Stream pump failed to process callbacks.";

// A payload waiting for the application. The queue owns it until drain has delivered and freed it.
struct queued_delivery {
    stream_delivery_t deliver;
    void (*free_payload)(void*);
    void* payload;
};

// One pump. The starting side fills in tracker, device and event before the thread exists, and
// they stay fixed afterwards. While the thread runs, the two sides communicate through stop and
// stop_event; the thread handle belongs to the starting side, last_status and the queue to the
// pump thread.
struct pump_record {
    KavriRynEyeTracker* eyetracker;
    kavri_device_t* device;
    kavri_threads_cond_t* stop_event;
    std::atomic<bool> stop{false};
    kavri_threads_thread_t* thread = nullptr;
    int last_status = 0;
    std::vector<queued_delivery> queue;  // the pump thread's only; keeps its room between passes
};

// Allocated once and never deleted, so no destructor runs at process exit under a thread that
// still uses the lock. The list below is kept the same way.
std::mutex& list_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Read and changed only under list_lock() once pumps exist.
std::vector<pump_record*>& thread_parameters() {
    static auto* list = new std::vector<pump_record*>;
    return *list;
}

// Set while stream_pump runs and null on other threads. It lets a receiver find its queue without
// taking the list lock.
thread_local pump_record* current_pump = nullptr;

// Under the list lock.
pump_record* find_pump(KavriRynEyeTracker* t) {
    // At most one record matches, because stream_pump_start stops a tracker's old pump before
    // listing a new one.
    for (pump_record* p : thread_parameters())
        if (p->eyetracker == t) return p;
    return nullptr;
}

// Out of the list, then freed; its thread has ended or never started.
void free_pump(pump_record* p) {
    {
        // The lock is needed only for unlinking. Afterwards find_pump can no longer return the
        // record, so the event and the memory are released outside it.
        std::lock_guard<std::mutex> hold(list_lock());
        auto& list = thread_parameters();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == p) {
                // Erasing invalidates the iterator, so the loop must end here.
                list.erase(it);
                break;
            }
    }
    kavri_threads_cond_destroy(p->stop_event);
    delete p;
}

// A callback that makes a delivery of its own appends it, and it runs in this drain too.
void drain(pump_record* p) {
    // The size is read afresh on each turn: with two deliveries queued and the first adding a
    // third, i goes on to 2 and runs that one as well.
    for (size_t i = 0; i < p->queue.size(); ++i) {
        // Copied, not referenced, since an append made during the delivery may move the vector's
        // storage.
        const queued_delivery d = p->queue[i];
        d.deliver(d.payload);
        if (d.free_payload != nullptr) d.free_payload(d.payload);
    }
    p->queue.clear();
}

// The streaming client's streams that can lose samples in this process, as the
// research streams ride on them.
enum client_stream_t {
    // These values index both client_streams and the lost counts in report_lost_samples, so a new
    // one needs its row at the same place and must stand before the count.
    CLIENT_GAZE_DATA,
    CLIENT_USER_POSITION_GUIDE,
    CLIENT_WEARABLE_ADVANCED,
    CLIENT_EYE_OPENNESS,
    CLIENT_SYNCPORT,
    CLIENT_DIAGNOSTICS_IMAGE,
    CLIENT_NOTIFICATIONS,
    CLIENT_STREAM_COUNT
};
// The family says which numbering the stream value belongs to, so equal numbers in two families
// are different streams.
struct client_stream {
    kavri_lost_family_t family;
    int32_t stream;
};
// In the order of client_stream_t.
constexpr client_stream client_streams[CLIENT_STREAM_COUNT] = {
    {KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA},
    {KAVRI_LOST_STREAM, KAVRI_STREAM_USER_POSITION_GUIDE},
    {KAVRI_LOST_STREAM, KAVRI_STREAM_WEARABLE_ADVANCED},
    {KAVRI_LOST_INTERNAL_STREAM, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS},
    {KAVRI_LOST_STREAM, KAVRI_STREAM_DIGITAL_SYNCPORT},
    {KAVRI_LOST_STREAM, KAVRI_STREAM_DIAGNOSTICS_IMAGE},
    {KAVRI_LOST_NOTIFICATIONS, 0},
};

// These small functions give the different modules' answers one signature for the table below.
// Gaze data and the guide that rides on it share a module and are told apart by kind; for the
// others a callback id of 0 or more means there are callbacks.
int carries_gaze_data(KavriRynEyeTracker* t) { return gaze_data_carries(t, META_DATA_KIND_GAZE_DATA); }
int carries_guide_on_gaze(KavriRynEyeTracker* t) { return gaze_data_carries(t, META_DATA_KIND_USER_POSITION_GUIDE); }
int carries_native_guide(KavriRynEyeTracker* t) { return user_position_guide_callback_id(t) >= 0; }
int carries_hmd_gaze_data(KavriRynEyeTracker* t) { return hmd_gaze_data_callback_id(t) >= 0; }
int carries_eye_openness(KavriRynEyeTracker* t) { return eye_openness_callback_id(t) >= 0; }
int carries_external_signal(KavriRynEyeTracker* t) { return external_signal_callback_id(t) >= 0; }
int carries_eye_images(KavriRynEyeTracker* t) { return eye_image_callback_id(t) >= 0; }
int carries_notifications(KavriRynEyeTracker* t) { return notification_callback_id(t) >= 0; }

// A research stream takes the losses of a client stream while the tracker has
// callbacks of it there (the user position guide rides on gaze data on trackers
// without a stream of its own).
struct ride {
    // In a row with a single ride the second is zeroed, and its stream then reads as
    // CLIENT_GAZE_DATA. Only the null carries pointer marks it as empty.
    client_stream_t stream;
    int (*carries)(KavriRynEyeTracker* eyetracker);
};
struct research_stream_losses {
    int source;
    const char* lost;  // "N <lost> were lost."
    ride rides[2];
};
// Gaze data and eye openness report on the same source, so only the message text tells their
// losses apart.
constexpr research_stream_losses research_streams[] = {
    {STREAM_ERROR_SOURCE_GAZE_DATA, "samples of gaze data", {{CLIENT_GAZE_DATA, carries_gaze_data}}},
    {STREAM_ERROR_SOURCE_USER_POSITION_GUIDE,
     "samples of user position guide data",
     {{CLIENT_USER_POSITION_GUIDE, carries_native_guide}, {CLIENT_GAZE_DATA, carries_guide_on_gaze}}},
    {STREAM_ERROR_SOURCE_HMD_GAZE_DATA, "samples of HMD gaze data", {{CLIENT_WEARABLE_ADVANCED, carries_hmd_gaze_data}}},
    {STREAM_ERROR_SOURCE_GAZE_DATA, "samples of eye openness data", {{CLIENT_EYE_OPENNESS, carries_eye_openness}}},
    {STREAM_ERROR_SOURCE_EXTERNAL_SIGNAL,
     "samples of external signal data",
     {{CLIENT_SYNCPORT, carries_external_signal}}},
    {STREAM_ERROR_SOURCE_EYE_IMAGE, "eye images", {{CLIENT_DIAGNOSTICS_IMAGE, carries_eye_images}}},
    {STREAM_ERROR_SOURCE_NOTIFICATION, "notifications", {{CLIENT_NOTIFICATIONS, carries_notifications}}},
};

// Samples the streaming client lost in this process: one stream error per
// research stream that lost any since the last pass, on the stream's own source.
void report_lost_samples(pump_record* p) {
    // Spares the query for each stream on passes without losses.
    if (!kavri_device_take_any_lost(p->device)) return;
    uint64_t lost[CLIENT_STREAM_COUNT];
    bool any = false;
    // Each count is taken once and kept, because gaze data losses may have to be charged to two
    // research streams.
    for (int i = 0; i < CLIENT_STREAM_COUNT; ++i) {
        lost[i] = kavri_device_take_lost_samples(p->device, client_streams[i].family, client_streams[i].stream);
        any = any || lost[i] != 0;
    }
    if (!any) return;
    for (const research_stream_losses& s : research_streams) {
        uint64_t count = 0;
        // With 5 gaze samples lost and both gaze data and a guide riding on it subscribed, each of
        // the two streams reports 5.
        for (const ride& r : s.rides)
            if (r.carries != nullptr && lost[r.stream] != 0 && r.carries(p->eyetracker) != 0) count += lost[r.stream];
        // Losses of a stream the tracker has no callbacks for are dropped here, not carried over
        // to a later pass.
        if (count == 0) continue;
        // A 64-bit count has at most 20 digits; with the longest text, the message takes 67
        // characters and its terminator.
        char message[96];
        std::snprintf(message, sizeof message, "%llu %s were lost.", static_cast<unsigned long long>(count), s.lost);
        report_stream_error(p->eyetracker, KAVRI_RYN_STATUS_VL_INTERNAL, s.source, message);
    }
}

// Each pass waits for data, lets the device call the receivers, which queue their payloads, then
// delivers these and finally reports losses and errors. Samples that did arrive thus reach the
// application before the message about lost ones.
void stream_pump(void* argument) {
    auto* p = static_cast<pump_record*>(argument);
    // Must precede the first processing step; otherwise receivers would call the application
    // directly from inside it.
    current_pump = p;
    // Pairs with the release store in stream_pump_stop.
    while (!p->stop.load(std::memory_order_acquire)) {
        kavri_device_t* devices[1] = {p->device};
        // The stop event is not part of this wait, so a stop request is noticed once the wait has
        // returned and the pass is done.
        kavri_wait_for_callbacks(1, devices);
        const kavri_error_t processed = kavri_device_process_callbacks(p->device);
        // The application is called only now, outside the streaming client's locks.
        drain(p);
        report_lost_samples(p);
        if_new_error_report(processed, p->eyetracker, &p->last_status, process_failure);
        // A lost tracker fails every pass at once; without this wait the pump would
        // spin, logging the streaming client's errors on each pass.
        if (processed != KAVRI_ERROR_NO_ERROR && !p->stop.load(std::memory_order_acquire))
            kavri_threads_cond_wait(p->stop_event, pass_bound_ms);
    }
    // Delivers and frees what was queued after the last pass's own drain, which would otherwise be
    // lost with the record.
    drain(p);
    current_pump = nullptr;
}

}  // namespace

extern "C" {

// A failed time synchronization is logged and reported but does not keep the pump from being
// started.
int start_stream_pump(KavriRynEyeTracker* eyetracker, kavri_device_t* device, subscriptions* record) {
    const int status = time_synchronization_eyetracker_initialize(eyetracker, device);
    text_copy address(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS));
    text_copy serial(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER));
    if (status != KAVRI_RYN_STATUS_OK) {
        log_message(0, "Failed to initialize time synchronization for eye tracker %s (%s) Error: %s", address.get(),
                    serial.get(), convert_status_to_string(status));
        report_stream_error(eyetracker, status, STREAM_ERROR_SOURCE_STREAM_PUMP,
                            "Failed to initialize time synchronization!");
    } else {
        record->last_time_synchronization_status = 0;
        eyetracker_periodic_call* call = nullptr;
        // The old periodic call goes first; overwriting its handle would leave it running on this
        // record with no way to remove it.
        if (record->time_synchronization_call != nullptr) {
            eyetracker_periodic_call_remove(eyetracker, record->time_synchronization_call);
            record->time_synchronization_call = nullptr;
        }
        // The handle is stored only if the call was really added, so a non-null one in the record
        // can always be removed.
        if (eyetracker_periodic_call_add(eyetracker, time_synchronize, record, time_synchronization_period_ms,
                                         &call) != KAVRI_RYN_STATUS_OK ||
            call == nullptr)
            log_message(0, "Failed to start time synchronization thread for eye tracker %s (%s)", address.get(),
                        serial.get());
        else
            record->time_synchronization_call = call;
    }
    stream_pump_start(eyetracker, device);
    record->stream_pump_started = 1;
    return KAVRI_RYN_STATUS_OK;
}

int stop_stream_pump(KavriRynEyeTracker* eyetracker, subscriptions* record) {
    // The pump thread has been joined when this returns, so its callbacks are over before the
    // periodic synchronization is taken away.
    stream_pump_stop(eyetracker);
    if (record->time_synchronization_call != nullptr) {
        eyetracker_periodic_call_remove(eyetracker, record->time_synchronization_call);
        record->time_synchronization_call = nullptr;
    }
    record->stream_pump_started = 0;
    return KAVRI_RYN_STATUS_OK;
}

// Replaces a pump the tracker may already have. The device must outlive the pump, as the record
// keeps only the pointer.
int stream_pump_start(KavriRynEyeTracker* eyetracker, kavri_device_t* device) {
    if (eyetracker == nullptr || device == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int stopped = stream_pump_stop(eyetracker);
    if (stopped != KAVRI_RYN_STATUS_OK) return stopped;
    auto* p = new (std::nothrow) pump_record;
    if (p == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    p->eyetracker = eyetracker;
    p->device = device;
    p->stop_event = kavri_threads_cond_create();
    // Not listed yet, so a plain delete is enough; after the listing below, free_pump has to undo
    // it.
    if (p->stop_event == nullptr) {
        delete p;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    {
        // Listed before the thread exists, so even its first callback sees the pump as running.
        std::lock_guard<std::mutex> hold(list_lock());
        thread_parameters().push_back(p);
    }
    // Called before the thread is created, so it cannot come after the pump's first callback.
    eyetracker_pump_started(eyetracker);
    p->thread = kavri_threads_create(stream_pump, p);
    if (p->thread == nullptr) {
        free_pump(p);
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    return KAVRI_RYN_STATUS_OK;
}

// Blocks until the thread has ended, so it must not be called on the pump thread itself, which
// would join itself. Having no pump counts as success, which lets stream_pump_start call it
// unconditionally.
int stream_pump_stop(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    pump_record* p;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        p = find_pump(eyetracker);
        if (p == nullptr) return KAVRI_RYN_STATUS_OK;
        // Set before the signal, so that a pump woken from its pause finds the flag and leaves.
        p->stop.store(true, std::memory_order_release);
    }
    kavri_threads_cond_signal(p->stop_event);
    // A blocking request of the pump's own callback would wait for this thread.
    eyetracker_withdraw_pump_requests(eyetracker);
    // The thread uses the record up to its last line, so the record may be freed only after this.
    kavri_threads_join(p->thread);
    kavri_threads_release(p->thread);
    free_pump(p);
    return KAVRI_RYN_STATUS_OK;
}

// Answered from the thread's own variable, without a lock. Off a pump thread the out argument
// stays untouched.
int stream_pump_on_pump_thread(KavriRynEyeTracker** eyetracker) {
    if (current_pump == nullptr) return 0;
    if (eyetracker != nullptr) *eyetracker = current_pump->eyetracker;
    return 1;
}

int stream_pump_count(void) {
    std::lock_guard<std::mutex> hold(list_lock());
    return int(thread_parameters().size());
}

int stream_pump_running(KavriRynEyeTracker* eyetracker) {
    std::lock_guard<std::mutex> hold(list_lock());
    return find_pump(eyetracker) != nullptr ? 1 : 0;
}

// Takes over the payload in either case and frees it once. Off a pump thread the delivery is
// finished on return; on one, it waits for the next drain.
void stream_pump_deliver(stream_delivery_t deliver, void (*free_payload)(void*), void* payload) {
    pump_record* p = current_pump;
    if (p == nullptr) {
        deliver(payload);
        if (free_payload != nullptr) free_payload(payload);
        return;
    }
    try {
        // Growing the queue may throw. The exception is caught here so that it does not travel up
        // through the streaming client that called the receiver.
        p->queue.push_back({deliver, free_payload, payload});
    } catch (...) {
        if (free_payload != nullptr) free_payload(payload);
    }
}

// Creates the lock and the list now, before a pump needs them.
int stream_pump_initialize(void) {
    list_lock();
    thread_parameters();
    return KAVRI_RYN_STATUS_OK;
}

// Empty because the lock and the list live as long as the process.
void stream_pump_terminate(void) {}
}
