// The wait objects the streaming client sleeps on, and the buffer queries
// around its processing step.
#include <pthread.h>

#include <cstring>

#include "platmod/platmod_internal.h"

namespace {

constexpr const char* kFile = PLATMOD_FILE_RUNTIME;

}  // namespace

extern "C" {

// Returns 0 with the transports filled in and 1 otherwise. The wait lock ends with this call and
// is not held while the client sleeps; after a 0 the same thread has to call
// platmod_release_wait_objects.
int platmod_get_wait_objects(platmod_t* m, platmod_transports_t* out) {
    if (out == nullptr || PLATMOD_ENTER(m, kFile) != PLATMOD_ERROR_NO_ERROR) return 1;
    platmod_lock waiting(m->wait_lock);
    tracker_transports_t transports;
    std::memset(&transports, 0, sizeof transports);
    if (tracker_acquire_transports(m->tracker, &transports) != TRACKER_ERROR_NO_ERROR) return 1;
    if (transports.acquired) {
        m->tracker_holder.store(pthread_self());
        m->tracker_held.store(true);
    }
    out->command_connection = transports.command_connection;
    out->command_wants_tracker = transports.command_wants_tracker;
    out->command_finished = transports.command_finished;
    out->data_dispatched = transports.data_dispatched;
    out->acquired = transports.acquired;
    // Services are optional: while they are down, or give no transport, the pointer stays null and
    // the call still succeeds with the tracker's objects alone.
    out->services_subscription = nullptr;
    if (m->services_up.load()) {
        out->services_subscription = services_acquire_subscription_transport(&m->services);
        if (out->services_subscription != nullptr) {
            m->services_holder.store(pthread_self());
            m->services_held.store(true);
        }
    }
    return 0;
}

void platmod_release_wait_objects(platmod_t* m) {
    if (PLATMOD_ENTER(m, kFile) != PLATMOD_ERROR_NO_ERROR) return;
    platmod_lock waiting(m->wait_lock);
    // Only the thread that acquired gives back: another waiting thread's
    // release must not unlock what this one holds.
    const pthread_t self = pthread_self();
    // Tracker and services are checked separately, since a thread may hold the first without the
    // second. The flag is cleared before the release, so a second call by the same thread gives
    // nothing back twice.
    if (m->tracker_held.load() && pthread_equal(m->tracker_holder.load(), self)) {
        m->tracker_held.store(false);
        const tracker_error_t e = tracker_release_transports(m->tracker);
        if (e != TRACKER_ERROR_NO_ERROR) PLATMOD_FAIL_TRACKER(m, kFile, e);
    }
    if (m->services_held.load() && pthread_equal(m->services_holder.load(), self)) {
        m->services_held.store(false);
        services_release_subscription_transport(&m->services);
    }
}

// One hold of the data lock covers all the queues, so the answer describes a single moment; one
// element in one queue is enough for true.
bool platmod_data_in_buffer(platmod_t* m) {
    if (PLATMOD_ENTER(m, kFile) != PLATMOD_ERROR_NO_ERROR) return false;
    platmod_lock data(m->data_lock);
    return !m->gaze.empty() || !m->wearable.empty() || !m->images.ring.empty() || !m->clean_ir.ring.empty() ||
           !m->head_pose.empty() || !m->diagnostics_images.ring.empty() || !m->syncport.empty() ||
           !m->image_collections.empty() || !m->presence.empty() || !m->notifications.empty() ||
           !m->custom.empty();
}

void platmod_clear_buffers(platmod_t* m) {
    if (PLATMOD_ENTER(m, kFile) != PLATMOD_ERROR_NO_ERROR) return;
    // Runs before the data lock is taken and before the rings are emptied, so the rings are empty
    // after the processing step and not just before it.
    tracker_process_data(m->tracker);
    platmod_lock data(m->data_lock);
    platmod_empty_rings_locked(m);
}

}  // extern "C"
