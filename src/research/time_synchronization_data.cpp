// Delivery threads look up the tracker's node under the node lock and call the
// application under a lock of their own, which no task thread takes: a callback
// may wait for a request of its tracker. Locks and registry are built on first
// use and never destroyed, so a thread still running at terminate finds them.
#include "research/time_synchronization_data.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/stream_registry.h"

namespace {

// Ties a tracker to the id under which the registry holds its callbacks. The tracker pointer is
// only compared here, never dereferenced.
struct delivery_node {
    KavriRynEyeTracker* eyetracker;
    int32_t callback_id;
};

// The node list and the application's calls have separate locks, so a slow callback does not hold
// up subscribing or looking up a node.
struct module_state {
    stream_registry* callbacks = stream_registry_create();
    std::mutex time_sync_callbacks_mutex;
    std::vector<delivery_node> time_sync_callbacks;
    std::mutex delivery_mutex;  // serialises the application's calls
    // Raised before a thread is created and lowered as its handler's last step, so zero means that
    // no handler is still using this state.
    std::atomic<int> in_flight{0};
};

module_state& state() {
    // Initialisation of a local static is thread-safe, so concurrent first calls still build a
    // single state.
    static auto* s = new module_state;
    return *s;
}

// What one delivery thread needs, in a malloc'ed block that the handler takes over and frees.
struct package_copy {
    KavriRynEyeTracker* eyetracker;
    synchronization_package package;
};

int add_operation(KavriRynEyeTracker* t, kavri_device_t**, int32_t id) {
    if (t == nullptr) {
        log_message(0, "Failed to subscribe to time synchronization data. NULL eye tracker supplied!");
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    }
    module_state& s = state();
    std::lock_guard<std::mutex> hold(s.time_sync_callbacks_mutex);
    try {
        s.time_sync_callbacks.push_back({t, id});
    } catch (...) {
    }
    return KAVRI_RYN_STATUS_OK;
}

int remove_operation(KavriRynEyeTracker* t, kavri_device_t**, int32_t) {
    if (t == nullptr) {
        log_message(0, "Failed to unsubscribe from time synchronization data. NULL eye tracker supplied!");
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    }
    module_state& s = state();
    std::lock_guard<std::mutex> hold(s.time_sync_callbacks_mutex);
    // Erases the first node of the tracker, the same one the delivery handler would find. An
    // unknown tracker is not an error and still gives OK.
    for (auto it = s.time_sync_callbacks.begin(); it != s.time_sync_callbacks.end(); ++it)
        if (it->eyetracker == t) {
            s.time_sync_callbacks.erase(it);
            break;
        }
    return KAVRI_RYN_STATUS_OK;
}

void free_operation(int32_t id) { stream_data_remove(state().callbacks, id); }

void time_synchronization_callback_handler(void* argument) {
    auto* copy = static_cast<package_copy*>(argument);
    module_state& s = state();
    // Stays -1 when the tracker has no node, for example after an unsubscribe between the
    // hand-over and this lookup. The package is then dropped without a call; 0 counts as a valid
    // id.
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> hold(s.time_sync_callbacks_mutex);
        for (const delivery_node& n : s.time_sync_callbacks)
            if (n.eyetracker == copy->eyetracker) {
                id = n.callback_id;
                break;
            }
    }
    if (id >= 0) {
        KavriRynTimeSynchronizationData record = {copy->package.system_request_time_stamp,
                                                  copy->package.device_time_stamp,
                                                  copy->package.system_response_time_stamp};
        // Taken only after the node lock's scope has ended, so the two are never held together. It
        // serialises calls but does not order them: two packages may arrive in whichever order
        // their threads get the lock.
        std::lock_guard<std::mutex> hold(s.delivery_mutex);
        stream_call_callbacks(s.callbacks, id, &record);
    }
    std::free(copy);
    // Comes last, after the callback and the free, so that a waiting test does not see zero too
    // early.
    s.in_flight.fetch_sub(1);
}

}  // namespace

extern "C" {

// Weak, so that a test's fake clock takes the packages instead.
__attribute__((weak)) void time_synchronization_data_call_callbacks(KavriRynEyeTracker* eyetracker,
                                                                    const synchronization_package* package) {
    if (eyetracker == nullptr || package == nullptr) return;
    auto* copy = static_cast<package_copy*>(std::malloc(sizeof(package_copy)));
    if (copy == nullptr) return;
    copy->eyetracker = eyetracker;
    // The thread may run after this function has returned, so it gets its own copy and the
    // caller's package need only live for the call.
    copy->package = *package;
    module_state& s = state();
    // Counted before the thread exists: a quick handler could otherwise lower the counter first
    // and show -1.
    s.in_flight.fetch_add(1);
    kavri_threads_thread_t* thread = kavri_threads_create(time_synchronization_callback_handler, copy);
    if (thread == nullptr) {
        // No handler will run, so the count and the block are taken back here.
        s.in_flight.fetch_sub(1);
        std::free(copy);
        return;
    }
    kavri_threads_release(thread);
}

int time_synchronization_data_stream_subscribe(KavriRynEyeTracker* eyetracker,
                                               KavriRynTimeSynchronizationDataCallback callback, void* user_data) {
    // The function pointer serves both as the key and as the callback to call, which is why
    // unsubscribing needs only the same function and no handle.
    return stream_subscription_add(state().callbacks, eyetracker, reinterpret_cast<stream_key_t>(callback),
                                   reinterpret_cast<stream_callback_t>(callback), add_operation, remove_operation,
                                   free_operation, user_data);
}

int time_synchronization_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker,
                                                 KavriRynTimeSynchronizationDataCallback callback) {
    return stream_subscription_remove(state().callbacks, eyetracker, reinterpret_cast<stream_key_t>(callback),
                                      remove_operation);
}

int time_synchronization_data_is_add_operation(subscription_operation_t add) { return add == add_operation ? 1 : 0; }

int time_synchronization_data_threads_in_flight(void) { return state().in_flight.load(); }

int time_synchronization_data_stream_initialize(void) {
    // The first call builds the state. A registry that could not be created then stays null, so
    // later calls report the same failure.
    return state().callbacks != nullptr ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_FATAL_ERROR;
}

void time_synchronization_data_stream_terminate(void) {}
}
