/* Streaming client, stream subscriptions of the basic API and the notification
 * subscription. Records reach the callbacks on the thread that calls
 * kavri_device_process_callbacks; a subscription survives connection failures
 * and kavri_device_reconnect restores it. */
#ifndef KAVRI_STREAMS_H
#define KAVRI_STREAMS_H

#include <stddef.h>
#include <stdint.h>

#include "kavri/export.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_types.h"

/* Declares paired subscribe and unsubscribe calls that attach a caller's function to one data
   stream of a device, or to its notifications. Each subscribe call takes the device, a callback
   typed for that stream's record and an opaque user_data pointer; the matching unsubscribe needs
   only the device. The returned kavri_error_t reports on the call itself, while data comes later
   through the callback once the caller processes callbacks on that device. */
KAVRI_EXTERN_C_BEGIN

KAVRI_EXPORT kavri_error_t kavri_gaze_point_subscribe(kavri_device_t* device, kavri_gaze_point_callback_t callback,
                                                      void* user_data);
/* Takes neither callback nor user_data, so a caller cannot pick out one of several listeners here;
   the device alone identifies what to end. */
KAVRI_EXPORT kavri_error_t kavri_gaze_point_unsubscribe(kavri_device_t* device);
/* user_data is a bare pointer with no size or release function, so the caller keeps ownership and
   must keep its target alive while callbacks can still run. */
KAVRI_EXPORT kavri_error_t kavri_gaze_origin_subscribe(kavri_device_t* device,
                                                       kavri_gaze_origin_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_gaze_origin_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_eye_position_normalized_subscribe(
    kavri_device_t* device, kavri_eye_position_normalized_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_eye_position_normalized_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_user_presence_subscribe(kavri_device_t* device,
                                                         kavri_user_presence_callback_t callback, void* user_data);
KAVRI_EXPORT kavri_error_t kavri_user_presence_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_head_pose_subscribe(kavri_device_t* device, kavri_head_pose_callback_t callback,
                                                     void* user_data);
KAVRI_EXPORT kavri_error_t kavri_head_pose_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_user_position_guide_subscribe(kavri_device_t* device,
                                                               kavri_user_position_guide_callback_t callback,
                                                               void* user_data);
KAVRI_EXPORT kavri_error_t kavri_user_position_guide_unsubscribe(kavri_device_t* device);
KAVRI_EXPORT kavri_error_t kavri_primary_camera_image_subscribe(kavri_device_t* device,
                                                                kavri_camera_image_callback_t callback,
                                                                void* user_data);
KAVRI_EXPORT kavri_error_t kavri_primary_camera_image_unsubscribe(kavri_device_t* device);
/* Shares kavri_camera_image_callback_t with the primary camera. If one function serves both, pass
   a different user_data to each subscribe call to tell the sources apart. */
KAVRI_EXPORT kavri_error_t kavri_secondary_camera_image_subscribe(kavri_device_t* device,
                                                                  kavri_camera_image_callback_t callback,
                                                                  void* user_data);
KAVRI_EXPORT kavri_error_t kavri_secondary_camera_image_unsubscribe(kavri_device_t* device);
/* Uses the same callback type as kavri_gaze_point_subscribe, so one handler fits both streams, but
   each has its own unsubscribe call. */
KAVRI_EXPORT kavri_error_t kavri_responsive_gaze_point_subscribe(kavri_device_t* device,
                                                                 kavri_gaze_point_callback_t callback,
                                                                 void* user_data);
KAVRI_EXPORT kavri_error_t kavri_responsive_gaze_point_unsubscribe(kavri_device_t* device);

/* Every notification the device offers, one callback for all; each current
 * value arrives with the next processing step. */
KAVRI_EXPORT kavri_error_t kavri_notifications_subscribe(kavri_device_t* device,
                                                         kavri_notification_callback_t callback, void* user_data);
/* Ends the single callback for all notifications; the signature offers no way to drop just one
   kind. */
KAVRI_EXPORT kavri_error_t kavri_notifications_unsubscribe(kavri_device_t* device);

/* Closes the block opened by KAVRI_EXTERN_C_BEGIN; new declarations belong between the two to get
   the same linkage. */
KAVRI_EXTERN_C_END

#endif
