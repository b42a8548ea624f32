// Legacy tracker client: one connection to an older eye tracker that speaks ktp.
// The tracker lives in memory its creator provides, shares its command connection
// between command threads and one data thread, and hands decoded stream rows and
// notifications to the ten record callbacks of its configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "tracker/tracker_records.h"
#include "transport/transport.h"

extern "C" {

enum tracker_error_t : int32_t {
    TRACKER_ERROR_NO_ERROR = 0,
    TRACKER_ERROR_INTERNAL = 1,
    TRACKER_ERROR_NOT_SUPPORTED = 2,
    TRACKER_ERROR_INVALID_PARAMETER = 3,
    TRACKER_ERROR_CONNECTION_FAILED = 4,
    TRACKER_ERROR_BUFFER_TOO_SMALL = 5,
    TRACKER_ERROR_ALLOCATION_FAILED = 6,
    TRACKER_ERROR_OPERATION_FAILED = 7,
    TRACKER_ERROR_FIRMWARE_NO_RESPONSE = 8,
    TRACKER_ERROR_BAD_STATE = 9,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS = 10,
};

// The least memory tracker_create accepts (8-byte aligned).
enum { TRACKER_MEMORY_SIZE = 35920, TRACKER_URL_SIZE = 256 };

typedef struct tracker_t tracker_t;

// Every callback gets the configuration's user_data first and returns 1 to accept
// the record; anything else, or an empty slot, counts as a refusal. Callbacks run
// with the tracker held and must not issue commands on the same tracker.
typedef int (*tracker_gaze_callback_t)(void* user_data, const tracker_gaze_data_t* data);
typedef int (*tracker_presence_callback_t)(void* user_data, const tracker_presence_data_t* data);
typedef int (*tracker_image_callback_t)(void* user_data, const tracker_image_t* image,
                                        const void* bytes);
typedef int (*tracker_clean_ir_callback_t)(void* user_data, const tracker_clean_ir_t* image,
                                           const void* bytes);
typedef int (*tracker_wearable_callback_t)(void* user_data, const tracker_wearable_data_t* data);
typedef int (*tracker_diagnostics_image_callback_t)(void* user_data,
                                                    const tracker_diagnostics_image_t* image,
                                                    const void* bytes);
typedef int (*tracker_digital_syncport_callback_t)(void* user_data,
                                                   const tracker_digital_syncport_data_t* data);
typedef int (*tracker_notification_callback_t)(void* user_data,
                                               const tracker_notification_t* notification);
typedef int (*tracker_image_collection_callback_t)(void* user_data,
                                                   const tracker_image_collection_t* collection,
                                                   const void* bytes);
typedef int (*tracker_custom_data_callback_t)(void* user_data, const tracker_custom_data_t* data);

typedef struct tracker_config_t {
    char url[TRACKER_URL_SIZE];  // "qet-tcp://host" or "kavri-ktp://name", terminated
    void* user_data;
    tracker_gaze_callback_t on_gaze_data;
    tracker_presence_callback_t on_presence_data;
    tracker_image_callback_t on_image;
    tracker_clean_ir_callback_t on_clean_ir;
    tracker_wearable_callback_t on_wearable_data;
    tracker_diagnostics_image_callback_t on_diagnostics_image;
    tracker_digital_syncport_callback_t on_digital_syncport_data;
    tracker_notification_callback_t on_notification;
    tracker_image_collection_callback_t on_image_collection;
    tracker_custom_data_callback_t on_custom_data;
} tracker_config_t;

// Serves the grown send buffer, the parser's memory and payload blocks and the
// large-blob buffer; both functions must be given.
typedef struct tracker_custom_alloc_t {
    void* context;
    void* (*alloc)(void* context, size_t size);
    void (*free)(void* context, void* block);
} tracker_custom_alloc_t;

// Runs after every successful connection, on the connecting thread with the
// tracker held; its commands pass the lock it already holds.
typedef tracker_error_t (*tracker_post_connect_hook_t)(tracker_t* tracker, void* user_data);

// What a data thread waits on (see tracker_acquire_transports).
typedef struct tracker_transports_t {
    transport_wait_object_t* command_connection;
    transport_wait_object_t* command_wants_tracker;
    transport_wait_object_t* command_finished;
    transport_wait_object_t* data_dispatched;
    bool acquired;  // the calling thread now holds the tracker
} tracker_transports_t;

// Upper-case name, or "Undefined tracker error (0x%x)." in a per-thread buffer
// that the thread's next such call overwrites.
const char* tracker_string_from_error(tracker_error_t error);

tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config,
                               const tracker_custom_alloc_t* alloc, logging_setup logging,
                               void* memory, size_t memory_size, tracker_post_connect_hook_t hook,
                               void* hook_user_data);
tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_post_connect_hook_t hook,
                                  void* hook_user_data);
// Must be the last call on the tracker. It first marks the tracker closing and
// raises all three signals, so that a data thread waiting on any of them wakes,
// and every later acquire (and tracker_process_data) refuses with
// TRACKER_ERROR_CONNECTION_FAILED without touching anything else; then it takes
// the tracker (a holding data thread gives it back on command_wants_tracker)
// and closes everything. The owner of a data thread stops it: it tells its
// loop to end, calls tracker_destroy, and joins the thread before the memory
// goes back, since the thread may still read the closing mark until then.
// No command may run on another thread once destroy has begun.
tracker_error_t tracker_destroy(tracker_t* tracker);
tracker_error_t tracker_get_protocol_version(tracker_t* tracker, uint32_t* version);

// Reads and dispatches whatever the command connection holds; never waits for the
// tracker (a command that holds it drains the connection itself).
tracker_error_t tracker_process_data(tracker_t* tracker);

// The hand-over between command threads and the one data thread.
//
// Every command runs inside a scope that counts it as waiting, raises
// command_wants_tracker and takes the tracker lock; while any command scope is
// open, command_wants_tracker stays raised (the last scope to end lowers it and
// raises command_finished) and the data thread cannot get the tracker back:
// tracker_acquire_transports answers "not acquired" and tracker_process_data
// does nothing, because the commands that wait read the connection and deliver
// its rows themselves. The data thread holds the tracker only while no command
// waits, so commands never queue behind a data thread's long wait.
//
// The data thread's loop (acquire never blocks):
//   acquire; with `acquired` true: wait on command_connection and
//   command_wants_tracker (any time-out), release at once when the wait
//   ends, then tracker_process_data when the connection was ready. With
//   `acquired` false: wait on data_dispatched (rows reached the callbacks on a
//   command's thread; raised once per received chunk that held any, never by
//   tracker_process_data) and command_finished (the tracker is free again),
//   with an index so that the wait lowers the signal it reports, then acquire
//   again. A failed acquire hands out nothing to wait on: the tracker
//   is closing (the loop ends) or not connected (its owner reconnects it).
tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* out);
tracker_error_t tracker_release_transports(tracker_t* tracker);

// Device information.
enum {
    TRACKER_SERIAL_NUMBER_SIZE = 128,
    TRACKER_MODEL_SIZE = 64,
    TRACKER_GENERATION_SIZE = 64,
    TRACKER_FIRMWARE_VERSION_SIZE = 128,
    TRACKER_NAME_SIZE = 64,
};

typedef struct tracker_device_info_t {
    char serial_number[TRACKER_SERIAL_NUMBER_SIZE];
    char model[TRACKER_MODEL_SIZE];
    char generation[TRACKER_GENERATION_SIZE];
    char firmware_version[TRACKER_FIRMWARE_VERSION_SIZE];
} tracker_device_info_t;

tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* out);
tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*name)[TRACKER_NAME_SIZE]);
tracker_error_t tracker_gaze_start(tracker_t* tracker);
tracker_error_t tracker_gaze_stop(tracker_t* tracker);
}
