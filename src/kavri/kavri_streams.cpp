// The exported stream subscriptions of the basic API and the notification
// subscription.
#include <algorithm>
#include <climits>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_streams";

// The properties whose notifications the notification callback receives, in
// the order of the device's list: those implemented as property callbacks only
// are left out.
template <typename F>
kavri_error_t for_each_notification_property(kavri_device_t* device, int32_t up_to, F f) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    // up_to is exclusive and may exceed the list: 2 visits the places 0 and 1, and INT32_MAX
    // visits the whole list.
    const int32_t count = std::min(up_to, r.notifying_property_count);
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t property = r.notifying_properties[i];
        if (property == PRP_PROPERTY_ENUM_INVALID || kavri_notification_is_implemented_as_property(property)) continue;
        const kavri_error_t result = f(prp_property_enum_t(property), i);
        if (result != KAVRI_ERROR_NO_ERROR) return result;
    }
    return KAVRI_ERROR_NO_ERROR;
}

// Undoes a partly finished start. The end is exclusive, so a start that failed at place 3 stops
// the properties at 0, 1 and 2 and leaves the failed one alone. The results of the stops are
// dropped, so one failing stop does not keep the others from being tried.
void stop_notifications_before(kavri_device_t* device, int32_t end) {
    for_each_notification_property(device, end, [&](prp_property_enum_t property, int32_t) {
        kavri_property_notification_stop(device, property, false);
        return KAVRI_ERROR_NO_ERROR;
    });
}

// With the device mutex held.
kavri_error_t start_notifications(kavri_device_t* device) {
    const bool legacy = device->module != nullptr;
    return for_each_notification_property(device, INT32_MAX, [&](prp_property_enum_t property, int32_t index) {
        // The legacy module has no current value for most of them; the
        // runtimes' values arrive with the next processing step.
        const kavri_error_t started = kavri_property_notification_start(device, property, false, legacy);
        // A start that could not be sent keeps its flag, so the reconnection
        // starts it; nothing already started is undone for it.
        if (started == KAVRI_ERROR_NO_ERROR || started == KAVRI_ERROR_CONNECTION_FAILED) return KAVRI_ERROR_NO_ERROR;
        // Ends the module subscription made by kavri_notifications_subscribe() just before. The
        // result is dropped, since the caller needs the error of the failed start and not that of
        // the clean-up.
        if (legacy) KAVRI_RESULT(device, legacy_notifications_unsubscribe(device));
        stop_notifications_before(device, index);
        // Returning the error also ends the walk, so no later property is started.
        return started;
    });
}

}  // namespace

extern "C" {

// The basic subscriptions differ in the stream constant and the callback type. any_callback()
// removes the type, so the compiler cannot tell if the two stop matching: the constant must name
// the stream whose samples this callback takes.
KAVRI_EXPORT kavri_error_t kavri_gaze_point_subscribe(kavri_device_t* device, kavri_gaze_point_callback_t callback,
                                                      void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any_callback(callback), user_data));
}

// Names the stream by the same constant as the subscription, which is what ties the two calls
// together.
KAVRI_EXPORT kavri_error_t kavri_gaze_point_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_POINT));
}

// Follows the same path as the gaze point, with the callback type of the gaze origin.
KAVRI_EXPORT kavri_error_t kavri_gaze_origin_subscribe(kavri_device_t* device, kavri_gaze_origin_callback_t callback,
                                                       void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_ORIGIN, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_gaze_origin_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_ORIGIN));
}

// The stream carries eye positions in their normalized form and has its own constant and callback
// type, apart from those of the gaze origin.
KAVRI_EXPORT kavri_error_t kavri_eye_position_normalized_subscribe(kavri_device_t* device,
                                                                   kavri_eye_position_normalized_callback_t callback,
                                                                   void* user_data) {
    return KAVRI_RESULT(device, kavri_stream_subscribe(device, KAVRI_STREAM_EYE_POSITION_NORMALIZED,
                                                       any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_eye_position_normalized_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_EYE_POSITION_NORMALIZED));
}

// Presence is delivered as a property and not as a stream, so it is subscribed by its property id.
KAVRI_EXPORT kavri_error_t kavri_user_presence_subscribe(kavri_device_t* device,
                                                         kavri_user_presence_callback_t callback, void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_USER_PRESENCE, any_callback(callback), user_data));
}

// Has to use the property call as well, because the subscription was not made through the stream
// functions.
KAVRI_EXPORT kavri_error_t kavri_user_presence_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_USER_PRESENCE));
}

KAVRI_EXPORT kavri_error_t kavri_head_pose_subscribe(kavri_device_t* device, kavri_head_pose_callback_t callback,
                                                     void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_stream_subscribe(device, KAVRI_STREAM_HEAD_POSE, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_head_pose_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_HEAD_POSE));
}

// The position guide is a compound stream. Its subscription lives with the compound streams, so
// both of its calls must use the compound variants.
KAVRI_EXPORT kavri_error_t kavri_user_position_guide_subscribe(kavri_device_t* device,
                                                               kavri_user_position_guide_callback_t callback,
                                                               void* user_data) {
    return KAVRI_RESULT(device, kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE,
                                                                any_callback(callback), user_data));
}

// The compound counterpart of the subscription above.
KAVRI_EXPORT kavri_error_t kavri_user_position_guide_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE));
}

// Camera images belong to the internal streams, whose ids are a numbering of their own. An
// internal constant must not be passed to kavri_stream_subscribe().
KAVRI_EXPORT kavri_error_t kavri_primary_camera_image_subscribe(kavri_device_t* device,
                                                                kavri_camera_image_callback_t callback,
                                                                void* user_data) {
    return KAVRI_RESULT(device, kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_PRIMARY_CAMERA_IMAGE,
                                                                any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_primary_camera_image_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_internal_stream_unsubscribe(device, KAVRI_INTERNAL_STREAM_PRIMARY_CAMERA_IMAGE));
}

// Has the same callback type as the primary camera, so mixing up the two constants would compile
// and deliver the wrong camera's images.
KAVRI_EXPORT kavri_error_t kavri_secondary_camera_image_subscribe(kavri_device_t* device,
                                                                  kavri_camera_image_callback_t callback,
                                                                  void* user_data) {
    return KAVRI_RESULT(device, kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE,
                                                                any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_secondary_camera_image_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device,
                        kavri_internal_stream_unsubscribe(device, KAVRI_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE));
}

// Shares its callback type with the plain gaze point, and the stream constant alone tells the two
// apart.
KAVRI_EXPORT kavri_error_t kavri_responsive_gaze_point_subscribe(kavri_device_t* device,
                                                                 kavri_gaze_point_callback_t callback,
                                                                 void* user_data) {
    return KAVRI_RESULT(
        device, kavri_stream_subscribe(device, KAVRI_STREAM_RESPONSIVE_GAZE_POINT, any_callback(callback), user_data));
}

// Ends the responsive stream by its own constant and does not name the plain gaze point stream.
KAVRI_EXPORT kavri_error_t kavri_responsive_gaze_point_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_RESPONSIVE_GAZE_POINT));
}

// One callback receives the notifications of many properties, so subscribing means starting each
// property that the device lists and that is not left to property callbacks, after the module's
// own notifications if there is a module.
KAVRI_EXPORT kavri_error_t kavri_notifications_subscribe(kavri_device_t* device, kavri_notification_callback_t callback,
                                                         void* user_data) {
    // Returned directly, as the checks below already read from the device.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Tested before the device mutex is taken, so a call from inside a callback is turned away
    // without waiting for it.
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The requests below run with only the device mutex held (see
    // device_stream_subscribe); the callback slot changes under the callback mutex.
    device_lock lock(device);
    kavri_callback_slot_t& slot = device->callbacks.notification;
    // The four functions passed here refuse a second subscription, send the requests, fill the
    // slot and empty it. The helper needs the last two as a pair, so that a recorded subscription
    // can be taken back.
    return subscribe_recorded(
        device,
        [&] {
            return slot.callback != nullptr ? KAVRI_RESULT(device, KAVRI_ERROR_ALREADY_SUBSCRIBED)
                                            : KAVRI_ERROR_NO_ERROR;
        },
        [&] {
            if (device->module != nullptr) {
                // The tracker's own notifications come from the module's processing step.
                const kavri_error_t subscribed =
                    KAVRI_RESULT(device, legacy_notifications_subscribe(device, callback, user_data));
                // A lost connection counts as success, and the property starts below are skipped.
                // Other errors are returned before a property has been started, so there is
                // nothing to take back.
                if (subscribed == KAVRI_ERROR_CONNECTION_FAILED) return KAVRI_ERROR_NO_ERROR;
                if (subscribed != KAVRI_ERROR_NO_ERROR) return subscribed;
            }
            const kavri_error_t started = KAVRI_RESULT(device, start_notifications(device));
            // The caller asked for notifications as a whole and not for a single property, so a
            // property that turns out not to be supported is reported as an internal error.
            return started == KAVRI_ERROR_NOT_SUPPORTED ? KAVRI_ERROR_INTERNAL : started;
        },
        [&] { slot = {any_callback(callback), user_data}; },
        [&] { slot = {nullptr, nullptr}; });
}

// Works in the order module, callback slot, properties. The slot is emptied before the properties
// are stopped, so a notification that arrives meanwhile finds no callback in it.
KAVRI_EXPORT kavri_error_t kavri_notifications_unsubscribe(kavri_device_t* device) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (device->module != nullptr) legacy_notifications_unsubscribe(device);
    {
        // The inner block limits the callback mutex to the change of the slot. The stop requests
        // after it run with the device mutex alone.
        callback_lock callbacks(device);
        // A second call ends here, before a stop request is sent for the properties.
        if (device->callbacks.notification.callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUBSCRIBED);
        device->callbacks.notification = {nullptr, nullptr};
    }
    // Visits the whole list, because the function returns no error even when a stop fails.
    // Otherwise the first failure would leave the later properties running.
    for_each_notification_property(device, INT32_MAX, [&](prp_property_enum_t property, int32_t) {
        const kavri_error_t stopped = kavri_property_notification_stop(device, property, false);
        if (stopped == KAVRI_ERROR_CONNECTION_FAILED) KAVRI_RESULT(device, stopped);
        return KAVRI_ERROR_NO_ERROR;
    });
    // Success whatever the stops returned, since the callback is gone from the table by now.
    return KAVRI_ERROR_NO_ERROR;
}

}  // extern "C"
