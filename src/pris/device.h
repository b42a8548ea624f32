// One device of the IPC service: its message pool and rings, subscription table,
// state, property cache, calibration owner and server, and the way requests
// flow through it: bytes from command and timesync clients become queued
// messages, the command-processing step answers them, responses go back to the
// client that asked. On an in-process connection messages cross as 24-byte
// records that point at pool messages; a message handed over so is lent to the
// receiving client until it releases it (or its peer has closed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "pris/circular_buffer.h"
#include "pris/device_state.h"
#include "pris/message_pool.h"
#include "pris/pris_capacity.h"
#include "pris/pris_handle.h"
#include "pris/pris_internal.h"
#include "pris/property_cache.h"
#include "pris/server.h"
#include "prp/prp_types.h"
#include "sif/sif.h"
#include "transport/transport.h"

enum {
    DEVICE_URL_SIZE = 256,
    // Subscription table, calibration owner, field-of-use flag, list, device
    // state, property cache, the subscribe decisions and the fan-out pass.
    DEVICE_MUTEXES = 8,
};

// Kinds of subscriptions; the id is a property, stream, custom-stream or
// compound-stream id within its kind.
enum subscription_type_t : uint32_t {
    SUBSCRIPTION_TYPE_PROPERTY = 0,
    SUBSCRIPTION_TYPE_STREAM = 1,
    SUBSCRIPTION_TYPE_CUSTOM_STREAM = 2,
    SUBSCRIPTION_TYPE_COMPOUND_STREAM = 3,
};

struct subscription_entry_t {
    pris_handle_t handle;  // the pair's subscription handle
    uint32_t kind;         // subscription_type_t
    uint32_t id;
    // The pair's command handle, under which the statistics report the entry
    // (invalid when it was not known).
    pris_handle_t command_handle;
};

struct subscription_table_t {
    subscription_entry_t entries[DEVICE_SUBSCRIPTIONS_MAX];
    int32_t count;
};

struct device_t {
    message_pool_t pool;
    circular_buffer_t subscription_ring;
    circular_buffer_t command_request_ring;
    circular_buffer_t command_response_ring;
    circular_buffer_t timesync_request_ring;
    circular_buffer_t timesync_response_ring;
    circular_buffer_t invalid_handle_ring;  // handles of gone pairs; no messages
    subscription_table_t subscriptions;
    sif_mutex* subscription_mutex;
    // Bumped under the table's mutex at every change; read without it by the
    // fan-out, which copies the table again only when it differs.
    uint64_t subscription_changes;
    subscription_table_t snapshot;  // what one fan-out pass works on
    uint64_t snapshot_changes;      // the count the snapshot was copied at
    // Held from a first or last subscriber's decision through the module call
    // and the property cache; callbacks and the fan-out never take it.
    sif_mutex* subscribe_mutex;
    // One fan-out pass at a time (try-locked: a second caller leaves the
    // packages to the first).
    sif_mutex* fanout_mutex;
    device_state_t state;
    property_cache_t property_cache;
    // The calibration's starter: its command handle and its pair's subscription
    // handle, which the invalid-handle ring carries when the pair goes.
    sif_mutex* calibration_mutex;
    pris_handle_t calibration_owner;
    pris_handle_t calibration_owner_subscription;
    bool calibration_active;
    bool field_of_use_notification;
    sif_mutex* field_of_use_mutex;
    pris_t* service;
    server_t* server;
    char command_url[DEVICE_URL_SIZE];
    char timesync_url[DEVICE_URL_SIZE];
    char subscription_url[DEVICE_URL_SIZE];
    char device_id[DEVICE_URL_SIZE];  // the tag of the device's log lines
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(DEVICE_MUTEXES, 2, 1)];
    sif_ctx* sif;
    sif_event* command_event;
    sif_event* stop_event;
    sif_thread* thread;  // threaded service only
    pris_log_t log;
    sif_mutex* list_mutex;  // guards next
    device_t* next;
    // Stream packages lost since the client last took the counts, by stream
    // and compound stream id.
    std::atomic<uint32_t> lost_streams[PRP_STREAMCOUNT];
    std::atomic<uint32_t> lost_compound_streams[PRP_COMPOUNDSTREAMCOUNT];
    // Set after a count above grew: a take finds nothing without reading them all.
    std::atomic<bool> lost_any;
};

// What a device's log lines go through and are tagged with.
inline const pris_log_t* log_of(const device_t* device) { return &device->log; }
inline const char* tag(const device_t* device) { return device->device_id; }
// The next device of the service's list; walks start at the head read under the
// service's list mutex.
device_t* device_next(device_t* device);

bool device_create(pris_t* service, const device_list_change_data_t* change);
// Returns the next device of the list.
device_t* device_destroy(device_t* device);
void device_reset(device_t* device);
void device_connected(device_t* device, const device_list_change_data_t* change);

void device_deserialize_incoming_data_command(device_t* device, int32_t client_id, const void* data, size_t length);
void device_deserialize_incoming_data_timesync(device_t* device, int32_t client_id, const void* data, size_t length);
void device_process_commands(device_t* device);
void device_command_processing_thread_proc(sif_thread* thread, char* name, void* user_data);
// Signals the thread's stop event, then its command event, and joins it.
void device_stop_command_thread(device_t* device);
void device_serialize_and_send_command_responses(device_t* device);
void device_serialize_and_send_timesync_responses(device_t* device);
// Queues the handle of a gone pair, whose subscriptions the next processing
// step drops; the invalid handle is ignored.
void device_unsubscribe_all(device_t* device, pris_handle_t handle);
// Counts a stream or compound-stream package that no subscriber will get;
// property notifications are not samples and are not counted.
void device_count_lost_package(device_t* device, const prp_message_t* message);
uint32_t device_take_lost_packages(device_t* device, bool compound, uint32_t id);
// Whether a package was counted lost since the last call; the counts
// themselves stay until taken.
bool device_take_any_lost(device_t* device);
// The release function of every record the service sends in process.
void release_embedded_message(prp_message_t* message, void* context);

// Drops a command client the caller holds (its slot mutex), then its pair.
void device_drop_acquired_command_pair(device_t* device, pris_handle_t handle, command_client_t* client);

// The calibration owner: a started calibration records its command client and
// that client's pair; a gone pair or a reset stops it.
void device_set_calibration_owner(device_t* device, pris_handle_t command_handle);
void device_clear_calibration_owner(device_t* device);

// Transport callbacks (given the device as user data) and their device side.
transport_callback_result_t on_command_transport_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* handshake, void* user_data);
transport_callback_result_t on_subscription_transport_event(const transport_server_event_t* event,
                                                            transport_handshake_data_t* handshake, void* user_data);
transport_callback_result_t on_timesync_transport_event(const transport_server_event_t* event,
                                                        transport_handshake_data_t* handshake, void* user_data);
bool device_on_client_connected(device_t* device, client_type_t kind, int32_t client_id, int32_t process_id);
pris_handle_t device_on_client_disconnected(device_t* device, client_type_t kind, int32_t client_id);
