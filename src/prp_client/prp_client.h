// PRP client: one device's connection to whatever serves it over PRP, a platform
// runtime in another process or the IPC service embedded in this one. It holds a
// command, a subscription and a timesync channel, starts no thread and lives in
// memory its creator provides; every call runs and waits on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "prp/prp_accumulator.h"
#include "prp/prp_types.h"
#include "transport/transport.h"

extern "C" {

typedef struct prp_client_t prp_client_t;

// What the streaming client reserves for each client.
enum { PRP_CLIENT_STORAGE_SIZE = 36864 };

typedef void (*prp_client_wait_callback_t)(void* context);
typedef void (*prp_client_stream_callback_t)(prp_stream_enum_t stream,
                                             const prp_stream_union_t* payload, void* context);
typedef void (*prp_client_compound_stream_callback_t)(prp_compound_stream_enum_t compound_stream,
                                                      const prp_compound_stream_union_t* payload,
                                                      void* context);
typedef void (*prp_client_property_notification_callback_t)(
    const prp_property_notification_t* notification, void* context);

// Called once per successful connection, inside create or reconnect; the
// response is valid during the call only.
typedef void (*prp_client_connected_callback_t)(prp_client_t* client,
                                                const prp_command_device_connect_response_t* response,
                                                void* context);

typedef void (*prp_client_property_callback_t)(const prp_property_union_t* value, void* context);
typedef void (*prp_client_enumerable_property_callback_t)(
    const prp_enumerable_property_union_t* value, void* context);
typedef void (*prp_client_command_callback_t)(const prp_command_response_union_t* response,
                                              void* context);

enum { PRP_CLIENT_URL_SIZE = 256 };

// Copied whole into the client at creation.
typedef struct prp_client_config_t {
    char url[PRP_CLIENT_URL_SIZE];
    uint32_t client_api_version[4];
    // Called from every wait of the client; an in-process server is pumped here.
    // It runs with the operation's mutex held and must not call into the same client.
    prp_client_wait_callback_t wait_callback;
    void* wait_context;
    prp_client_stream_callback_t stream_callback;
    void* stream_context;
    prp_client_compound_stream_callback_t compound_stream_callback;
    void* compound_stream_context;
    prp_client_property_notification_callback_t property_notification_callback;
    void* property_notification_context;
    prp_field_of_use_t field_of_use;
} prp_client_config_t;

// One clock exchange, microseconds.
typedef struct prp_client_timesync_data_t {
    int64_t send_time_us;     // local monotonic clock just before sending
    int64_t receive_time_us;  // local monotonic clock once the answer was decoded
    int64_t device_time_us;   // the device's time stamp from the answer
} prp_client_timesync_data_t;

// Connection. The memory must be 8-byte aligned; *client is set only on success.
prp_error_enum_t prp_client_create(prp_client_t** client, void* memory, size_t memory_size,
                                   const prp_client_config_t* config, logging_setup logging,
                                   prp_accumulator_alloc_t allocator,
                                   prp_client_connected_callback_t connected, void* connected_context);
prp_error_enum_t prp_client_destroy(prp_client_t* client);
prp_error_enum_t prp_client_reconnect(prp_client_t* client, prp_client_connected_callback_t connected,
                                      void* connected_context);

// The subscription channel's wait object, or null when another thread holds it
// or no channel is open. A non-null result must be given back with release.
transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* client);
void prp_client_release_wait_object(prp_client_t* client);

// Requests: each holds the command mutex for its whole exchange and returns the
// response's error, or the failure of the request path.
prp_error_enum_t prp_client_stream_start(prp_client_t* client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_stream_stop(prp_client_t* client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_compound_stream_start(prp_client_t* client,
                                                  prp_compound_stream_enum_t compound_stream);
prp_error_enum_t prp_client_compound_stream_stop(prp_client_t* client,
                                                 prp_compound_stream_enum_t compound_stream);
prp_error_enum_t prp_client_custom_stream_start(prp_client_t* client, uint32_t custom_stream_id);
prp_error_enum_t prp_client_custom_stream_stop(prp_client_t* client, uint32_t custom_stream_id);
// The callback, when given, gets the property's current value from the response.
prp_error_enum_t prp_client_property_notification_start(prp_client_t* client,
                                                        prp_property_enum_t property,
                                                        prp_client_property_callback_t callback,
                                                        void* context);
prp_error_enum_t prp_client_property_notification_stop(prp_client_t* client,
                                                       prp_property_enum_t property);
prp_error_enum_t prp_client_property_get(prp_client_t* client, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void* context);
prp_error_enum_t prp_client_property_set(prp_client_t* client, prp_property_enum_t property,
                                         const prp_property_union_t* value);
// Only ADVANCED_GAZE_OUTPUT_FREQUENCY can be enumerated. The callback runs once per
// listed value, in list order, with a record whose first value is that one.
prp_error_enum_t prp_client_property_enumerate(prp_client_t* client, prp_property_enum_t property,
                                               prp_client_enumerable_property_callback_t callback,
                                               void* context);
prp_error_enum_t prp_client_command(prp_client_t* client, prp_command_enum_t command,
                                    const prp_command_request_union_t* request,
                                    prp_client_command_callback_t callback, void* context);

// Subscriptions: reads what the subscription channel holds now and hands every
// complete message to the configured callbacks; never waits. 0 at once when
// another thread is processing or holds the wait object.
prp_error_enum_t prp_client_process_subscriptions(prp_client_t* client);
prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t* client);

// One TIMESTAMP_GET exchange on the timesync channel, opened at first use; the
// record is written only on success.
prp_error_enum_t prp_client_timesync(prp_client_t* client, prp_client_timesync_data_t* data);

// Local platform runtimes: one "kavri-prp://" URL per listening "KAVRIPRP-" socket.
typedef void (*prp_client_device_url_callback_t)(const char* url, void* context);

prp_error_t prp_client_enumerate_devices(logging_setup logging, prp_client_device_url_callback_t callback,
                                         void* context);
prp_error_t platform_enumerate_devices(logging_setup logging, prp_client_device_url_callback_t callback,
                                       void* context);
// Runtimes behind endpoint kinds this platform does not have: nothing, 0.
prp_error_t platform_enumerate_qvr_devices(logging_setup logging,
                                           prp_client_device_url_callback_t callback, void* context);
prp_error_t platform_enumerate_binders_devices(logging_setup logging,
                                               prp_client_device_url_callback_t callback,
                                               void* context);

int32_t platform_get_pid(void);
// The program's base name as 32-bit characters with a terminating zero; lengths
// in bytes, the terminator included. The path is not read (length 0).
bool platform_get_process_name(uint32_t* name, size_t name_size, size_t* name_length, char* path,
                               size_t path_size, size_t* path_length);
}
