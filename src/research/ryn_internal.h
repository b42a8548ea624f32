// Log lines, stream errors and the notifications the layer raises itself: every
// producer copies its message and queues it on the dispatch executor, whose one
// thread hands them to the application's callbacks one at a time, in the order
// they were produced. No registry lock is held while a callback runs.
#pragma once

#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

enum {
    LOG_SOURCE_STREAMING_CLIENT = 0,
    LOG_SOURCE_RESEARCH = 1,
    LOG_SOURCE_FIRMWARE_UPGRADE = 2,
};

// Stream-error sources, named in the error's text.
enum {
    STREAM_ERROR_SOURCE_USER = 0,
    STREAM_ERROR_SOURCE_STREAM_PUMP = 1,
    STREAM_ERROR_SOURCE_GAZE_DATA = 2,
    STREAM_ERROR_SOURCE_EXTERNAL_SIGNAL = 3,
    STREAM_ERROR_SOURCE_TIME_SYNCHRONIZATION_DATA = 4,
    STREAM_ERROR_SOURCE_EYE_IMAGE = 5,
    STREAM_ERROR_SOURCE_NOTIFICATION = 6,
    STREAM_ERROR_SOURCE_HMD_GAZE_DATA = 7,
    STREAM_ERROR_SOURCE_USER_POSITION_GUIDE = 8,
};

// Start-up row of the dispatch executor and its thread; 0, or 1 when the executor
// could not be made. Terminate delivers everything queued before it, ends the
// thread, clears the logger and the internal notification callbacks.
int kavri_ryn_internal_initialize(void);
void kavri_ryn_internal_terminate(void);
// 1 on the dispatch thread (inside a logger, stream-error or notification callback).
int kavri_ryn_internal_on_dispatch_thread(void);

// The streaming client's system clock in microseconds, or 0 without an API context.
int64_t get_system_time_stamp(void);

// Formats at most 1,023 characters and queues the line as source 1.
void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The log function of the streaming client's API context: lines of source 0.
void velmo_log_callback(void* log_context, kavri_log_level_t level, const char* text);
// The firmware-upgrade library's log receiver: lines of source 2, level 2.
void fwupgrade_log_callback(void* log_context, const char* text);
// Sets the logger when none is set, clears it for NULL; another logger while one
// is set is refused with KAVRI_RYN_STATUS_INVALID_OPERATION.
int set_logger(KavriRynLogCallback logger);

// Registration runs on the tracker's task thread; the caller waits for it.
int add_stream_error_callback(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback,
                              void* user_data);
// Removes the first registration of the callback for the tracker's address and
// returns once a call of it in progress has ended (at once on the dispatch thread).
int remove_stream_error_callback(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback);
void clear_stream_error_callbacks(void);
// Drops the registrations made on this tracker object; its destruction calls it
// before the tracker's texts are freed.
void drop_stream_error_callbacks(KavriRynEyeTracker* eyetracker);
// Copies the tracker's address and serial number and the message, and queues them.
void report_stream_error(KavriRynEyeTracker* eyetracker, int status, int source, const char* message);
// The delivery step's error filter.
void if_new_error_report(kavri_error_t error, KavriRynEyeTracker* eyetracker, int* last_status,
                         const char* message);

// The key is chosen by the registering module; the callback gets the queued copy.
typedef void (*internal_notification_callback_t)(KavriRynNotification* notification, uintptr_t key);
// Does nothing when the key is registered already. A callback may still be running
// on the dispatch thread when its removal returns; it then runs to its end.
void add_internal_notification_callback(uintptr_t key, KavriRynEyeTracker* eyetracker,
                                        internal_notification_callback_t callback);
void remove_internal_notification_callback(uintptr_t key);
int has_internal_notification_callback(uintptr_t key);
void clear_internal_notification_callbacks(void);
// The first registration of this tracker object receives the copy.
void report_notification(KavriRynEyeTracker* eyetracker, const KavriRynNotification* notification);
}
