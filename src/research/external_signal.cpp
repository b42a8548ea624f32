// External signal. One node per tracker with external-signal callbacks holds the
// change type of its next sample and the module's notification subscription.
#include "research/external_signal.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "kavri/kavri_advanced.h"
#include "research/notification_stream.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/stream_messages.h"
#include "research/stream_pump.h"
#include "research/stream_registry.h"
#include "research/ryn_state.h"
#include "research/time_synchronization.h"

namespace {

// Turns values of the sync port into records and passes them to the tracker's callbacks through
// the pump. A subscription first makes the notification subscription and the node, then enters the
// registry, whose add_operation subscribes the device with the callback id as user data. The
// receiver finds the tracker by that id, takes the pending change type from the node and queues
// the record. Where both mutexes are held, membership_mutex is taken first.
struct notification_subscriber {
    KavriRynEyeTracker* eyetracker;
    int32_t callback_id;  // -1 until the device subscription is made
    // Goes out with the next sample and then falls back to 0. It is 1 from the node's creation and
    // 2 after a restored connection.
    int32_t change_type;
};

struct module_state {
    stream_registry* callbacks = stream_registry_create();
    // Guards the nodes only; held briefly, also by the notification callback.
    std::mutex notification_subscribers_mutex;
    std::vector<notification_subscriber> notification_subscribers;
    // Serialises making and ending the notification subscriptions. Never taken
    // by a callback, so a removal may wait for one under it.
    std::mutex membership_mutex;
};

// Built on first use and never destroyed, as receivers may still look.
module_state& state() {
    // The language runs this initialiser once even when threads arrive together. As a null
    // registry aborts here, the other functions use callbacks without testing it.
    static auto* s = [] {
        auto* made = new module_state;
        if (made->callbacks == nullptr) std::abort();
        return made;
    }();
    return *s;
}

// Undoes the cast in add_operation: the pointer is only a carrier for the id and must not be
// dereferenced.
int32_t id_of(void* user_data) { return int32_t(reinterpret_cast<intptr_t>(user_data)); }

// Under notification_subscribers_mutex.
notification_subscriber* find_node(KavriRynEyeTracker* t) {
    // The pointer returned is good only while the mutex is held, since adding or erasing a node
    // can move the others.
    for (notification_subscriber& n : state().notification_subscribers)
        if (n.eyetracker == t) return &n;
    return nullptr;
}

// Takes the mutex itself, so a caller already holding it would deadlock.
bool has_node(KavriRynEyeTracker* t) {
    std::lock_guard<std::mutex> hold(state().notification_subscribers_mutex);
    return find_node(t) != nullptr;
}

void notification_callback(KavriRynNotification* notification, void* user_data) {
    if (notification->notification_type != KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED) return;
    module_state& s = state();
    std::lock_guard<std::mutex> hold(s.notification_subscribers_mutex);
    // A 2 replaces a 1 that no sample has taken yet. Without a node the notification is ignored,
    // which can happen just before the node is added or just after it is erased.
    if (notification_subscriber* n = find_node(static_cast<KavriRynEyeTracker*>(user_data))) n->change_type = 2;
}

// Under membership_mutex.
int ensure_subscribed_to_notifications(KavriRynEyeTracker* t) {
    module_state& s = state();
    // A node stands for an existing notification subscription, so a second callback on the same
    // tracker adds none.
    if (has_node(t)) return KAVRI_RYN_STATUS_OK;
    // Called before the nodes' mutex is taken, because notification_callback needs that mutex. The
    // node follows only on success, so a failure leaves nothing to undo.
    const int status = notification_stream_subscribe(t, notification_callback, t);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    std::lock_guard<std::mutex> hold(s.notification_subscribers_mutex);
    // The id of -1 is replaced by add_operation. The 1 marks the first sample of the new
    // subscription.
    s.notification_subscribers.push_back({t, -1, 1});
    return KAVRI_RYN_STATUS_OK;
}

// Under membership_mutex.
void remove_notification_subscription_if_not_needed_locked(KavriRynEyeTracker* t) {
    module_state& s = state();
    // Other callbacks on the tracker still need the node and its subscription.
    if (stream_eyetracker_has_callbacks(s.callbacks, t) != 0) return;
    {
        // The lock ends with this block, before the unsubscribe. Ending the subscription may wait
        // for a running notification_callback, which could itself be waiting for this mutex.
        std::lock_guard<std::mutex> hold(s.notification_subscribers_mutex);
        auto& nodes = s.notification_subscribers;
        for (auto it = nodes.begin(); it != nodes.end(); ++it)
            if (it->eyetracker == t) {
                nodes.erase(it);
                break;
            }
    }
    notification_stream_unsubscribe(t, notification_callback);
}

// For callers that do not hold membership_mutex; external_signal_stream_subscribe holds it and so
// uses the locked form.
void remove_notification_subscription_if_not_needed(KavriRynEyeTracker* t) {
    std::lock_guard<std::mutex> membership(state().membership_mutex);
    remove_notification_subscription_if_not_needed_locked(t);
}

int add_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    {
        // The id is stored before the device is subscribed. A sample arriving at once would
        // otherwise match no node and go out with change type 0 instead of 1.
        std::lock_guard<std::mutex> hold(state().notification_subscribers_mutex);
        if (notification_subscriber* n = find_node(t)) n->callback_id = id;
    }
    return stream_device_subscribed(
        t, kavri_digital_syncport_subscribe(*device, external_signal_data_callback, reinterpret_cast<void*>(intptr_t(id))),
        "Failed to subscribe to external signal", STREAM_ERROR_SOURCE_EXTERNAL_SIGNAL,
        "Failed to subscribe to external signal.");
}

int remove_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t) {
    return stream_device_unsubscribed(t, kavri_digital_syncport_unsubscribe(*device),
                                      "Failed to unsubscribe from external signal");
}

void free_operation(int32_t id) {
    // Read before the data is removed, because the tracker is looked up in the registry by this
    // id.
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(state().callbacks, id);
    stream_data_remove(state().callbacks, id);
    if (t != nullptr) remove_notification_subscription_if_not_needed(t);
}

// Holds the callback id and not the callbacks themselves; deliver_signal has the registry look
// them up at delivery.
struct queued_signal {
    int32_t callback_id;
    KavriRynExternalSignalData record;
};

// Leaves the payload alone afterwards: freeing it is the job of free_signal, which is handed to
// the pump with it.
void deliver_signal(void* payload) {
    auto* q = static_cast<queued_signal*>(payload);
    stream_call_callbacks(state().callbacks, q->callback_id, &q->record);
}

void free_signal(void* payload) { delete static_cast<queued_signal*>(payload); }

}  // namespace

extern "C" {

void external_signal_data_callback(uint32_t value, int64_t device_time_us, int64_t system_time_us,
                                   void* user_data) {
    module_state& s = state();
    const int32_t id = id_of(user_data);
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(s.callbacks, id);
    // An id that no longer leads to a tracker means the sample has no one to go to.
    if (t == nullptr) return;
    auto* q = new (std::nothrow) queued_signal;
    // Out of memory loses this sample but not its change type. The node has not been read yet, so
    // the next sample carries the flag.
    if (q == nullptr) return;
    q->callback_id = id;
    q->record.device_time_stamp = device_time_us;
    q->record.system_time_stamp = time_synchronization_calculate_system_time_stamp(t, device_time_us, system_time_us);
    q->record.value = value;
    q->record.change_type = 0;
    {
        // Reading and resetting under one lock gives the flag to a single sample. A new node
        // yields 1, 0, 0; after a restored connection the next samples yield 2, 0.
        std::lock_guard<std::mutex> hold(s.notification_subscribers_mutex);
        for (notification_subscriber& n : s.notification_subscribers)
            if (n.callback_id == id) {
                q->record.change_type = n.change_type;
                n.change_type = 0;
                break;
            }
    }
    // Handed over after the lock is released, so delivery does not hold up notifications. The
    // record belongs to the pump from here.
    stream_pump_deliver(deliver_signal, free_signal, q);
}

int external_signal_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynExternalSignalDataCallback callback,
                                     void* user_data) {
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    module_state& s = state();
    // Held across both steps, so that an unsubscribe of the tracker's last
    // callback cannot end the notification subscription in between.
    std::lock_guard<std::mutex> membership(s.membership_mutex);
    // Comes first because add_operation writes the callback id into the node this makes.
    int status = ensure_subscribed_to_notifications(eyetracker);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    status = stream_subscription_add(s.callbacks, eyetracker, reinterpret_cast<stream_key_t>(callback),
                                     reinterpret_cast<stream_callback_t>(callback), add_operation, remove_operation,
                                     free_operation, user_data);
    // Takes back the notification subscription made above, unless earlier callbacks of the tracker
    // still use it.
    if (status != KAVRI_RYN_STATUS_OK) remove_notification_subscription_if_not_needed_locked(eyetracker);
    return status;
}

int external_signal_stream_unsubscribe(KavriRynEyeTracker* eyetracker,
                                       KavriRynExternalSignalDataCallback callback) {
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int status = stream_subscription_remove(state().callbacks, eyetracker,
                                                  reinterpret_cast<stream_key_t>(callback), remove_operation);
    // Runs whatever the removal returned. With two callbacks registered, removing one leaves the
    // node in place.
    remove_notification_subscription_if_not_needed(eyetracker);
    return status;
}

int32_t external_signal_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(state().callbacks, eyetracker);
}

int external_signal_watches_notifications(KavriRynEyeTracker* eyetracker) { return has_node(eyetracker) ? 1 : 0; }

int external_signal_initialize(void) {
    // Makes the state now, so that a registry that cannot be created aborts here and not at the
    // first subscription.
    state();
    return KAVRI_RYN_STATUS_OK;
}

// Leaves everything standing, as the state is meant to outlive late receivers.
void external_signal_terminate(void) {}
}

extern "C" {

KAVRI_EXPORT int kavri_ryn_subscribe_to_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                             KavriRynExternalSignalDataCallback callback,
                                                             void* user_data) {
    // Tested before the arguments, so a null tracker before initialisation gives NOT_INITIALIZED
    // and not INVALID_PARAMETER.
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return external_signal_stream_subscribe(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                 KavriRynExternalSignalDataCallback callback) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return external_signal_stream_unsubscribe(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynExternalSignalDataCallback callback,
                                                                  void* user_data) {
    // A second exported name for the same call; the initialisation and argument checks are made
    // there.
    return kavri_ryn_subscribe_to_external_signal_data(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_external_signal_data(KavriRynEyeTracker* eyetracker,
                                                                      KavriRynExternalSignalDataCallback callback) {
    return kavri_ryn_unsubscribe_from_external_signal_data(eyetracker, callback);
}
}
