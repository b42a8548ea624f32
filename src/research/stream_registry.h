// Stream registries: per stream module, the application's callbacks of each
// tracker, grouped under a process-wide callback id that the module hands to the
// streaming client as the receiver's user data. Walks hand out one callback after
// another to a receiver, each walk with a position of its own; a removed callback
// is skipped by every walk, and its removal returns only once a call of it in
// progress on another thread has ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

// Every registered function is called with (record of the sample, user data).
typedef void (*stream_callback_t)(const void* record, void* user_data);
// Identifies a registration: the application's callback or a module's own.
typedef const void* stream_key_t;

// Operations a stream module gives the subscription list; they run on the
// tracker's task thread.
typedef int (*subscription_operation_t)(KavriRynEyeTracker* eyetracker, kavri_device_t** device,
                                        int32_t callback_id);
typedef void (*subscription_free_t)(int32_t callback_id);

enum {
    META_DATA_KIND_GAZE_DATA = 0,
    META_DATA_KIND_USER_POSITION_GUIDE = 6,
    META_DATA_KIND_EYE_OPENNESS = 7,
};

// A registration's record: the function to call (for converting callbacks not
// the key), its user data and what frees it when the last reference goes.
typedef struct meta_data {
    std::atomic<int32_t> ref_count;
    stream_callback_t function;
    void (*free_function)(void* user_data);
    void* user_data;
    int32_t kind;
} meta_data;

// A record with no references yet; NULL when memory ran out.
meta_data* stream_meta_data_create(stream_callback_t function, void (*free_function)(void*), void* user_data,
                                   int32_t kind);
// Frees a record nobody took (calls its free function on its user data).
void stream_meta_data_discard(meta_data* record);
void stream_ref_meta_data(meta_data* record);
void stream_unref_meta_data(meta_data* record);

typedef struct stream_registry stream_registry;
stream_registry* stream_registry_create(void);
// Frees every entry (releasing the records) and the registry.
void stream_registry_destroy(stream_registry* registry);

// 0, or KAVRI_RYN_STATUS_INVALID_PARAMETER for a NULL tracker or key (the caller
// keeps its record). Any other answer means the registry took the record: a
// duplicate key releases it and gives 0, running out of memory releases it and
// gives KAVRI_RYN_STATUS_FATAL_ERROR. The first callback of a tracker makes a new
// entry and queues the subscription (FATAL_ERROR when that could not be queued;
// the entry and the record stay the registry's).
int stream_subscription_add_with_meta_data(stream_registry* registry, KavriRynEyeTracker* eyetracker,
                                           stream_key_t key, subscription_operation_t add,
                                           subscription_operation_t remove, subscription_free_t free_operation,
                                           void* user_data, meta_data* record);
int stream_subscription_add(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key,
                            stream_callback_t callback, subscription_operation_t add,
                            subscription_operation_t remove, subscription_free_t free_operation,
                            void* user_data);
// Removes the registration; the last one of the tracker ends the subscription
// (withdrawn under the given remove operation). Returns once a call of the
// callback in progress on another thread has ended.
int stream_subscription_remove(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key,
                               subscription_operation_t remove);
// Drops the entry of the id with all its registrations.
void stream_data_remove(stream_registry* registry, int32_t callback_id);

// One walk over the callbacks of an id. First and next give 1 with the outputs
// set, or 0 at the end; the reference on a handed-out record and the position
// last until the next step or stream_walk_end, which every walk must reach.
typedef struct stream_walk {
    stream_registry* registry;
    int32_t callback_id;
    void* position;
    meta_data* record;
} stream_walk;
int stream_get_first_callback_with_meta(stream_registry* registry, int32_t callback_id, stream_walk* walk,
                                        stream_callback_t* callback, void** user_data, meta_data** record);
int stream_get_next_callback_with_meta(stream_walk* walk, stream_callback_t* callback, void** user_data,
                                       meta_data** record);
void stream_walk_end(stream_walk* walk);
// Calls every live callback of the id with the sample and its user data.
void stream_call_callbacks(stream_registry* registry, int32_t callback_id, const void* sample);

KavriRynEyeTracker* stream_get_callback_eyetracker(stream_registry* registry, int32_t callback_id);
void* stream_get_user_data(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key);
int32_t stream_get_callback_id(stream_registry* registry, KavriRynEyeTracker* eyetracker);
int stream_eyetracker_has_callbacks(stream_registry* registry, KavriRynEyeTracker* eyetracker);
// 1 when the tracker has a live registration of the key.
int stream_eyetracker_has_callback(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key);

// The next process-wide callback id (never reused).
int32_t stream_next_callback_id(void);
}
