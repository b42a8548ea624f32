// The legacy module's run-time operations beside the contract: used by the
// streaming client on the embedded legacy path and not exported from the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavri/kavri_internal.h"
#include "kavri/kavri_types.h"
#include "kavri/platmod.h"
#include "transport/transport.h"

extern "C" {

// What a waiting thread sleeps on: the tracker's four wait objects as the
// tracker client hands them out, the services link's subscription channel
// (NULL without a link or while another thread holds it) and whether the
// calling thread now holds the tracker.
typedef struct platmod_transports_t {
    transport_wait_object_t* command_connection;
    transport_wait_object_t* command_wants_tracker;
    transport_wait_object_t* command_finished;
    transport_wait_object_t* data_dispatched;
    transport_wait_object_t* services_subscription;
    bool acquired;
} platmod_transports_t;

// A fresh UUID text ("8-4-4-4-12") in the buffer; false only for a NULL buffer.
bool platmod_get_uuid(char* buffer, size_t size);

// Lets the tracker and the services link read what has arrived, then drains
// every record ring into the registered callbacks on this thread.
platmod_error_t platmod_process(platmod_t* module, int64_t clock_offset_us);

// 0 with the wait objects filled, 1 when the tracker cannot be acquired. What
// this thread acquired stays held until it calls platmod_release_wait_objects;
// a release on any other thread gives back nothing.
int platmod_get_wait_objects(platmod_t* module, platmod_transports_t* out);
void platmod_release_wait_objects(platmod_t* module);

// Whether a ring holds an undelivered record.
bool platmod_data_in_buffer(platmod_t* module);
// Reads what has arrived, then drops every queued record undelivered.
void platmod_clear_buffers(platmod_t* module);

// Connects the tracker again (the post-connect hook reads the device anew and
// restarts the legacy-only streams), then the services link when it was up,
// and tells velmo services which streams run. The contract's stream
// subscriptions end here; property and legacy-only subscriptions stay.
platmod_error_t platmod_reconnect(platmod_t* module);

// ---------------------------------------------------- legacy-only operations
//
// Features of legacy trackers outside the contract, for the streaming client.
// Each answers a kavri_error_t; from inside one of the module's callbacks every
// one answers KAVRI_ERROR_CALLBACK_IN_PROGRESS. Stream callbacks run in the
// processing step; enumeration and data callbacks inside the call.

kavri_error_t platmod_ktp_image_subscribe(platmod_t* module, kavri_image_callback_t callback, void* user_data);
kavri_error_t platmod_ktp_image_unsubscribe(platmod_t* module);
kavri_error_t platmod_ktp_clean_ir_subscribe(platmod_t* module, kavri_clean_ir_image_callback_t callback,
                                             void* user_data);
kavri_error_t platmod_ktp_clean_ir_unsubscribe(platmod_t* module);
kavri_error_t platmod_ktp_gaze_raw_subscribe(platmod_t* module, kavri_gaze_raw_callback_t callback,
                                             void* user_data);
kavri_error_t platmod_ktp_gaze_raw_unsubscribe(platmod_t* module);
kavri_error_t platmod_ktp_foveated_rendering_gaze_point_subscribe(
    platmod_t* module, kavri_foveated_rendering_gaze_point_callback_t callback, void* user_data);
kavri_error_t platmod_ktp_foveated_rendering_gaze_point_unsubscribe(platmod_t* module);
kavri_error_t platmod_ktp_digital_syncport_subscribe(platmod_t* module, kavri_digital_syncport_callback_t callback,
                                                     void* user_data);
kavri_error_t platmod_ktp_digital_syncport_unsubscribe(platmod_t* module);
// Track box, power save, combined-gaze eye selection and face type changes.
kavri_error_t platmod_ktp_notifications_subscribe(platmod_t* module, kavri_notification_callback_t callback,
                                                  void* user_data);
kavri_error_t platmod_ktp_notifications_unsubscribe(platmod_t* module);

kavri_error_t platmod_ktp_get_track_box(platmod_t* module, kavri_track_box_t* track_box);
kavri_error_t platmod_ktp_capability_supported_face_type(platmod_t* module, kavri_supported_t* supported);
kavri_error_t platmod_ktp_capability_supported_combined_gaze_vr(platmod_t* module, kavri_supported_t* supported);
kavri_error_t platmod_ktp_internal_capability_supported_eyeball_center(platmod_t* module,
                                                                       kavri_supported_t* supported);
kavri_error_t platmod_ktp_stream_supported_absolute_eye_openness(platmod_t* module, kavri_supported_t* supported);
kavri_error_t platmod_ktp_stream_supported_digital_syncport(platmod_t* module, kavri_supported_t* supported);
bool platmod_ktp_supports_stream(platmod_t* module, kavri_stream_id_t stream);
kavri_error_t platmod_ktp_enumerate_stream_types(platmod_t* module, kavri_stream_type_callback_t callback,
                                                 void* user_data);
kavri_error_t platmod_ktp_enumerate_stream_type_columns(platmod_t* module, kavri_stream_id_t stream,
                                                        kavri_stream_type_column_callback_t callback,
                                                        void* user_data);
kavri_error_t platmod_ktp_enumerate_extensions(platmod_t* module, kavri_extension_callback_t callback,
                                               void* user_data);
kavri_error_t platmod_ktp_enumerate_enabled_extensions(platmod_t* module, kavri_extension_callback_t callback,
                                                       void* user_data);
kavri_error_t platmod_ktp_enable_extension(platmod_t* module, int32_t extension_id);
kavri_error_t platmod_ktp_enumerate_illumination_modes(platmod_t* module, kavri_name_callback_t callback,
                                                       void* user_data);
kavri_error_t platmod_ktp_set_illumination_mode(platmod_t* module, const char* name);
// `name` takes KAVRI_LEGACY_TEXT_SIZE bytes; so does the face type's.
kavri_error_t platmod_ktp_get_illumination_mode(platmod_t* module, char* name);
kavri_error_t platmod_ktp_enumerate_face_types(platmod_t* module, kavri_name_callback_t callback, void* user_data);
kavri_error_t platmod_ktp_get_face_type(platmod_t* module, char* name);
kavri_error_t platmod_ktp_set_face_type(platmod_t* module, const char* name);
kavri_error_t platmod_ktp_diagnostics_dump_images(platmod_t* module, int32_t first, int32_t second);
kavri_error_t platmod_ktp_diagnostics_get_data(platmod_t* module, int32_t kind, kavri_data_callback_t receiver,
                                               void* user_data);
// `value` takes KAVRI_CONFIGURATION_VALUE_SIZE bytes.
kavri_error_t platmod_ktp_get_configuration_key(platmod_t* module, char* value, const char* key);
kavri_error_t platmod_ktp_get_display_info(platmod_t* module, kavri_display_info_t* info);
kavri_error_t platmod_ktp_get_gaze_hid_enabled(platmod_t* module, kavri_gaze_hid_t* enabled);
// Key and value of at most 255 characters each.
kavri_error_t platmod_ktp_send_statistics(platmod_t* module, const char* key, const char* value);

// Entries the receivers dropped since the last take: a write into a full ring
// overwrites the oldest, and an image of a new size drops the images queued.
struct platmod_ring_drops_t {
    uint32_t gaze;
    uint32_t wearable;
    uint32_t head_pose;
    uint32_t notifications;
    uint32_t image_collections;
    uint32_t custom;
    uint32_t diagnostics_images;
    // The legacy-only streams, which the module delivers itself: counted only
    // while their callback is set.
    uint32_t gaze_raw;
    uint32_t foveated_point;
    uint32_t syncport;
    uint32_t image;
    uint32_t clean_ir;
};
// False when nothing was dropped.
bool platmod_ktp_take_ring_drops(platmod_t* module, platmod_ring_drops_t* drops);
}
