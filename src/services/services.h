// The services link: the legacy platform module's connection to the local
// velmo services over the service protocol. A command channel carries one
// request at a time, matched to its response by transaction id; a
// subscription channel brings head-pose samples and device-list changes,
// pumped by the owner. The link starts no thread and lives by value in its
// owner; every call runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/api_context.h"
#include "api/logging.h"
#include "sif/sif.h"
#include "transport/transport.h"
#include "vlsp/service_protocol.h"

extern "C" {

enum services_error_t : int32_t {
    SERVICES_ERROR_NO_ERROR = 0,
    SERVICES_ERROR_BUFFER_TOO_SMALL = 1,
    SERVICES_ERROR_CONNECTION_FAILED = 2,
    SERVICES_ERROR_TRANSACTION_MISMATCH = 3,
    SERVICES_ERROR_UNEXPECTED_RESPONSE = 4,
    SERVICES_ERROR_NOT_SUPPORTED = 5,
    SERVICES_ERROR_INVALID_DATA = 6,
    SERVICES_ERROR_INTERNAL = 7,
    SERVICES_ERROR_ALREADY_SUBSCRIBED = 8,
    SERVICES_ERROR_NOT_SUBSCRIBED = 9,
    SERVICES_ERROR_OPERATION_FAILED = 10,
    SERVICES_ERROR_TIMED_OUT = 11,
    SERVICES_ERROR_ALLOCATION_FAILED = 12,
};

// What the service said it offers, each from one flag of its initialize response.
enum services_feature_t : int32_t {
    SERVICES_FEATURE_HEADPOSE = 0,
    SERVICES_FEATURE_DISPLAY_INFO = 1,
    SERVICES_FEATURE_NOTIFY_STREAM_STATUS = 2,
    SERVICES_FEATURE_LIST_DEVICES = 3,
    SERVICES_FEATURE_FW_UPGRADE_ALLOWED = 4,
    SERVICES_FEATURE_DEVICE_LIST_CHANGES = 5,
    SERVICES_FEATURE_STATISTICS = 6,
    SERVICES_FEATURE_PROFILES = 7,
    SERVICES_FEATURE_COUNT = 8,
};

enum {
    SERVICES_CODEC_MEMORY_SIZE = 512,
    SERVICES_SIF_MEMORY_SIZE = 664,
    SERVICES_CLIENT_MEMORY_SIZE = TRANSPORT_CLIENT_RESERVED_SIZE,
    SERVICES_NAME_SIZE = 64,
    SERVICES_STALE_IDS = 8,
};

// Defaults of the link's time-outs, in microseconds.
enum : int64_t {
    SERVICES_CONNECT_TIMEOUT_US = 1000000,
    SERVICES_RESPONSE_TIMEOUT_US = 3000000,
    SERVICES_RESPONSE_WAIT_SLICE_US = 50000,
    SERVICES_SEND_TIMEOUT_US = 20000,
};

#define SERVICES_URL "kavri-vlsp://velmoservices"

typedef struct services_display_info_t {
    char name[SERVICES_NAME_SIZE];
    int32_t value1;
    int32_t value2;
} services_display_info_t;

typedef struct services_profile_t {
    char name[SERVICES_NAME_SIZE];
    int32_t kind;  // 1 or 2; 0 for anything else
} services_profile_t;

typedef struct services_enumerated_device_t {
    char text1[256];
    char text2[128];
    char text3[64];
    char text4[64];
    char text5[128];
    char text6[120];
    int32_t readiness;  // 0 to 7
} services_enumerated_device_t;

typedef struct engine_device_list_change_t {
    int64_t timestamp;
    char url[256];
    int32_t change;     // 1 or 2; 0 for anything else
    int32_t readiness;  // 0 to 7
} engine_device_list_change_t;

typedef void (*services_headpose_callback_t)(void* user_data,
                                             const vlsp_op_subscription_headpose_t* sample);
typedef void (*services_device_list_change_callback_t)(void* user_data,
                                                       const engine_device_list_change_t* change);
typedef void (*services_list_devices_callback_t)(const services_enumerated_device_t* device,
                                                 void* user_data);

// The fields are the link's own; an owner only zero-initialises the object and
// may set the two time-outs before services_init.
typedef struct services_t {
    kavri_api_t* api;
    const char* device_url;  // the owner's text, not copied
    // One codec context per channel, so that bytes of one channel are never
    // joined to a partial frame of the other.
    vlsp_context_t* command_codec;
    alignas(16) unsigned char command_codec_memory[SERVICES_CODEC_MEMORY_SIZE];
    vlsp_context_t* subscription_codec;
    alignas(16) unsigned char subscription_codec_memory[SERVICES_CODEC_MEMORY_SIZE];
    logging_setup logging;
    vlsp_custom_alloc_t codec_alloc;
    sif_ctx* sif;
    alignas(16) unsigned char sif_memory[SERVICES_SIF_MEMORY_SIZE];
    sif_mutex* command_mutex;
    sif_mutex* subscription_mutex;
    int32_t transaction_id;  // of the last request; never reset
    transport_client_t* command_client;
    alignas(16) unsigned char command_client_memory[SERVICES_CLIENT_MEMORY_SIZE];
    transport_client_t* subscription_client;
    alignas(16) unsigned char subscription_client_memory[SERVICES_CLIENT_MEMORY_SIZE];
    bool features[SERVICES_FEATURE_COUNT];
    bool headpose_active;
    bool device_list_changes_active;
    bool subscription_acquired;
    services_headpose_callback_t headpose_callback;
    services_device_list_change_callback_t device_list_change_callback;
    // Requests that timed out: their answers may still come and are dropped.
    int32_t stale_ids[SERVICES_STALE_IDS];
    int32_t stale_next;
    // 0 means the defaults above.
    int64_t connect_timeout_us;
    int64_t response_timeout_us;
} services_t;

// Upper-case name of a result, or "Undefined services error (0x%x)." for others.
const char* services_error_name(services_error_t error);
services_error_t services_error_from_vlsp_op_error(vlsp_op_error_t error);

// Whether a listener of this user may serve the link: our own user or root.
bool services_peer_user_trusted(uint32_t peer_user_id, uint32_t own_user_id);

// Connects both channels and learns the features; on failure everything is
// released and the object may be passed to services_init again.
services_error_t services_init(services_t* link, kavri_api_t* api, const char* device_url,
                               services_headpose_callback_t headpose_callback,
                               services_device_list_change_callback_t device_list_change_callback);
// Releases whatever is left; safe after a failed services_init and twice.
services_error_t services_term(services_t* link);
bool services_supports_feature(const services_t* link, services_feature_t feature);

services_error_t services_headpose_start(services_t* link);
services_error_t services_headpose_stop(services_t* link);
services_error_t services_device_list_change_start(services_t* link);
services_error_t services_device_list_change_stop(services_t* link);
services_error_t services_get_display_info(services_t* link, services_display_info_t* out);
services_error_t services_notify_stream_status(services_t* link, const vlsp_stream_t* started,
                                               int32_t started_count, const vlsp_stream_t* stopped,
                                               int32_t stopped_count);
services_error_t services_list_devices(services_t* link, services_list_devices_callback_t callback,
                                       void* user_data);
services_error_t services_set_fw_upgrade_allowed(services_t* link, bool allowed);
services_error_t services_send_statistics(services_t* link, const char* key, const char* value);
services_error_t services_profile_enumerate(services_t* link, int* count,
                                            services_profile_t* profiles, int capacity);
services_error_t services_profile_set_active(services_t* link, const services_profile_t* profile);
services_error_t services_profile_get_active(services_t* link, services_profile_t* out);

// Delivers what has arrived on the subscription channel to the callbacks, on
// this thread, with the given user data. Never waits: gives 0 at once while
// the subscription transport is acquired or another pump runs.
services_error_t services_process_subscriptions(services_t* link, void* user_data);
services_error_t services_wait_for_subscriptions(services_t* link, int64_t timeout_us,
                                                 bool* timed_out);
// The subscription channel's wait object, or NULL when another thread holds
// the channel; it stays held until the release.
transport_wait_object_t* services_acquire_subscription_transport(services_t* link);
void services_release_subscription_transport(services_t* link);

// Rebuilds both channels and restores the active subscriptions; the
// transaction counter goes on.
services_error_t services_reconnect(services_t* link);
int services_clear_callback_buffers(services_t* link);
}
