// Notifications. The layer's own notifications of a tracker reach this module
// through one internal registration per callback id, made with the device
// subscription and kept until the tracker's entry goes, so that lost and
// restored still arrive while the device subscription is down.
#include "research/notification_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kavri/kavri.h"
#include "kavri/kavri_config.h"
#include "research/eyetracker.h"
#include "research/notifications.h"
#include "research/ryn_state.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/stream_messages.h"
#include "research/stream_pump.h"
#include "research/stream_registry.h"

namespace {

// Built on first use and never destroyed: pump and dispatch threads may still
// look after terminate.
stream_registry* notification_callbacks() {
    static stream_registry* r = [] {
        stream_registry* made = stream_registry_create();
        if (made == nullptr) std::abort();
        return made;
    }();
    return r;
}

int32_t id_of(void* user_data) { return int32_t(reinterpret_cast<intptr_t>(user_data)); }

struct queued_notification {
    int32_t callback_id;
    KavriRynNotification record;
};

void deliver(int32_t id, KavriRynNotification* record) {
    if (record->notification_type == KAVRI_RYN_NOTIFICATION_NOT_DELIVERED) return;
    int64_t now = 0;
    if (kavri_system_clock(vl_api_context.load(std::memory_order_acquire), &now) != KAVRI_ERROR_NO_ERROR) {
        now = 0;
        log_message(0, "Failed to get system time stamp in notification callback!");
    }
    record->system_time_stamp = now;
    stream_call_callbacks(notification_callbacks(), id, record);
}

void deliver_queued(void* payload) {
    auto* q = static_cast<queued_notification*>(payload);
    deliver(q->callback_id, &q->record);
}

void free_queued(void* payload) { delete static_cast<queued_notification*>(payload); }

void notification_callback_internal(KavriRynNotification* notification, uintptr_t key) {
    KavriRynNotification copy = *notification;
    deliver(int32_t(key), &copy);
}

// A platform runtime sends the current value again with every subscription:
// true for a value equal to the cached one, which a different one replaces.
bool repeated(KavriRynEyeTracker* t, const kavri_notification_t* n) {
    switch (n->type) {
        case KAVRI_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED:
            if (eyetracker_get_calibration_id(t) == int(n->value.uint_value)) return true;
            eyetracker_set_calibration_id(t, int(n->value.uint_value));
            return false;
        case KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED:
            if (eyetracker_get_calibration_state(t) == n->value.state) return true;
            eyetracker_set_calibration_state(t, n->value.state);
            return false;
        case KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED: {
            kavri_display_area_t cached;
            eyetracker_get_display_area(t, &cached);
            if (std::memcmp(&cached, &n->value.display_area, sizeof cached) == 0) return true;
            eyetracker_set_display_area(t, &n->value.display_area);
            return false;
        }
        default: return false;
    }
}

// ---------------------------------------------------------------- operations

int add_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // An unsubscribe may have taken the entry since this was queued; its
    // internal registration must not come back.
    if (stream_get_callback_eyetracker(notification_callbacks(), id) == nullptr) return KAVRI_RYN_STATUS_OK;
    add_internal_notification_callback(uintptr_t(id), t, notification_callback_internal);
    // A failed read leaves the cache as it was: a repeat then passes once.
    uint32_t calibration_id = 0;
    if (kavri_get_state_uint32(*device, KAVRI_STATE_CALIBRATION_ID, &calibration_id) == KAVRI_ERROR_NO_ERROR)
        eyetracker_set_calibration_id(t, int(calibration_id));
    int32_t calibration_state = 0;
    if (kavri_get_state_bool(*device, KAVRI_STATE_CALIBRATION_ACTIVE, &calibration_state) == KAVRI_ERROR_NO_ERROR)
        eyetracker_set_calibration_state(t, calibration_state);
    kavri_display_area_t area;
    if (kavri_get_display_area(*device, &area) == KAVRI_ERROR_NO_ERROR) eyetracker_set_display_area(t, &area);
    return stream_device_subscribed(
        t, kavri_notifications_subscribe(*device, notification_callback_vl, reinterpret_cast<void*>(intptr_t(id))),
        "Failed to subscribe to notifications", STREAM_ERROR_SOURCE_NOTIFICATION,
        "Failed to subscribe to notifications.");
}

// Only the device's notifications end here; the layer's keep coming.
int remove_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t) {
    return stream_device_unsubscribed(t, kavri_notifications_unsubscribe(*device),
                                      "Failed to unsubscribe from notifications");
}

void free_operation(int32_t id) {
    stream_data_remove(notification_callbacks(), id);
    remove_internal_notification_callback(uintptr_t(id));
}

}  // namespace

extern "C" {

void notification_callback_vl(const kavri_notification_t* notification, void* user_data) {
    const int32_t id = id_of(user_data);
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(notification_callbacks(), id);
    if (t == nullptr || notification == nullptr) return;
    if (eyetracker_running_protocol(t) == EYETRACKER_PROTOCOL_PRP && repeated(t, notification)) return;
    auto* q = new (std::nothrow) queued_notification;
    if (q == nullptr) return;
    q->callback_id = id;
    convert_vl_notification(notification, &q->record);
    stream_pump_deliver(deliver_queued, free_queued, q);
}

int notification_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynNotificationCallback callback,
                                  void* user_data) {
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int status = stream_subscription_add(notification_callbacks(), eyetracker,
                                               reinterpret_cast<stream_key_t>(callback),
                                               reinterpret_cast<stream_callback_t>(callback), add_operation,
                                               remove_operation, free_operation, user_data);
    // At once, not only on the task thread: a tracker lost before its subscription
    // is issued there still tells the new subscriber so.
    const int32_t id = stream_get_callback_id(notification_callbacks(), eyetracker);
    if (status == KAVRI_RYN_STATUS_OK && id >= 0)
        add_internal_notification_callback(uintptr_t(id), eyetracker, notification_callback_internal);
    return status;
}

int notification_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynNotificationCallback callback) {
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const int32_t id = stream_get_callback_id(notification_callbacks(), eyetracker);
    const int status = stream_subscription_remove(notification_callbacks(), eyetracker,
                                                  reinterpret_cast<stream_key_t>(callback), remove_operation);
    // At once, not on the task thread: a disconnected tracker's requests do not run.
    if (id >= 0 && stream_get_callback_id(notification_callbacks(), eyetracker) != id)
        remove_internal_notification_callback(uintptr_t(id));
    return status;
}

int32_t notification_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(notification_callbacks(), eyetracker);
}

int notification_stream_initialize(void) {
    notification_callbacks();
    return KAVRI_RYN_STATUS_OK;
}

void notification_stream_terminate(void) {}
}

extern "C" {

KAVRI_EXPORT int kavri_ryn_subscribe_to_notifications(KavriRynEyeTracker* eyetracker,
                                                      KavriRynNotificationCallback callback, void* user_data) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return notification_stream_subscribe(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_notifications(KavriRynEyeTracker* eyetracker,
                                                          KavriRynNotificationCallback callback) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return notification_stream_unsubscribe(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_notifications(KavriRynEyeTracker* eyetracker,
                                                           KavriRynNotificationCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_notifications(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_notifications(KavriRynEyeTracker* eyetracker,
                                                               KavriRynNotificationCallback callback) {
    return kavri_ryn_unsubscribe_from_notifications(eyetracker, callback);
}
}
