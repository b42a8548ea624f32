// The device server: one transport server per PRP channel (command, subscription,
// timesync), two clients each; the records of the connected clients and the
// handles by which the rest of the service names them; the disconnections and
// frees carried out at the end of each incoming-data pass; one serialisation
// buffer per channel.
//
// Locks. Client records are touched only while their slot mutex is held; no
// code holds two slot mutexes at once. The handle managers' mutexes,
// handles_by_ids and the two pending lists are leaves: entries are copied out
// and the lock released before a client is acquired. A channel's send mutex is
// taken before any slot mutex and held from serialisation to the end of the
// send. A client's transport connection is closed only after its handle was
// destroyed under its slot mutex, so a sender holding that mutex never writes to
// a closed or reused connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "kavri/pris.h"
#include "pris/pris_capacity.h"
#include "pris/pris_handle.h"
#include "prp/prp_accumulator.h"
#include "prp/prp_types.h"
#include "sif/sif.h"
#include "transport/transport.h"

enum {
    SERVER_URL_SIZE = 256,
    SERVER_PROCESS_NAME_SIZE = 512,
    SERVER_SEND_TIMEOUT_US = 15000,
};

struct command_client_t {
    int32_t transport_id;
    bool handshake_finished;  // set by a successful DEVICE_CONNECT
    int32_t process_id;       // the connection's, then the DEVICE_CONNECT request's
    char process_name[SERVER_PROCESS_NAME_SIZE];
    uint32_t process_name_length;
    int32_t api_version[4];
    prp_accumulator_t accumulator;
    logging_setup logging;
    prp_field_of_use_t field_of_use;
    pris_handle_t paired_subscription;
    bool statistics_connected;  // reported connected to the statistics logger
};

struct subscription_client_t {
    int32_t transport_id;
    pris_handle_t paired_command;
    // A fan-out pass skipped it for having used its time: its packages of
    // those passes were dropped. Logged when that starts and when it ends.
    bool stalled;
    uint32_t stalled_drops;
};

struct timesync_client_t {
    int32_t transport_id;
    prp_accumulator_t accumulator;
    logging_setup logging;
};

struct handle_slot_t {
    sif_mutex* mutex;
    uint32_t generation;
    int32_t next_free;  // -1 ends the free list
    void* client;       // NULL while free
};

struct handle_manager_t {
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(3, 0, 0)];
    sif_ctx* sif;
    sif_mutex* mutex;
    int32_t first_free;  // -1 when every slot is taken
    handle_slot_t slots[SERVER_CLIENTS_PER_CHANNEL];
};

struct handle_by_id_t {
    int32_t client_id;
    uint32_t generation;
    uint32_t slot;
};

struct handles_by_ids_t {
    handle_by_id_t entries[CLIENT_TYPE_COUNT][SERVER_CLIENTS_PER_CHANNEL];
    int32_t counts[CLIENT_TYPE_COUNT];
};

// A queued disconnection names the client it was queued for, so that it never
// closes the connection of a client that took the transport id since.
struct pending_disconnect_t {
    int32_t client_id;
    pris_handle_t handle;  // invalid when the connection never got a client
};

struct pending_client_disconnects_t {
    pending_disconnect_t entries[CLIENT_TYPE_COUNT][SERVER_CLIENTS_PER_CHANNEL];
    int32_t counts[CLIENT_TYPE_COUNT];
};

struct pending_client_cleanups_t {
    void* records[CLIENT_TYPE_COUNT][SERVER_CLIENTS_PER_CHANNEL];
    int32_t counts[CLIENT_TYPE_COUNT];
};

// Called by clean-up for a client whose peer has closed: whatever was lent to it
// in process can no longer be read and comes back.
typedef void (*server_reclaim_callback_t)(void* context, client_type_t kind, pris_handle_t handle);

struct server_channel_t {
    transport_server_t* transport;  // NULL while not listening
    alignas(8) unsigned char transport_memory[TRANSPORT_SERVER_SIZE(SERVER_CLIENTS_PER_CHANNEL)];
    uint8_t* outgoing_buffer;
    size_t outgoing_size;
};

struct server_t {
    server_channel_t channels[CLIENT_TYPE_COUNT];
    bool listening;
    pris_log_t log;
    logging_setup logging;  // handed to the transport servers
    pris_statistics_logger_t* statistics;
    pris_custom_alloc_t allocator;
    char urls[CLIENT_TYPE_COUNT][SERVER_URL_SIZE];
    pending_client_disconnects_t pending_client_disconnects;
    sif_mutex* pending_client_disconnects_mutex;
    pending_client_cleanups_t pending_client_cleanups;
    sif_mutex* pending_client_cleanups_mutex;
    handles_by_ids_t handles_by_ids;
    sif_mutex* handles_by_ids_mutex;
    handle_manager_t managers[CLIENT_TYPE_COUNT];
    // The three list mutexes and one send mutex per channel.
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(6, 0, 0)];
    sif_ctx* sif;
    sif_mutex* send_mutexes[CLIENT_TYPE_COUNT];
    server_reclaim_callback_t reclaim;
    void* reclaim_context;
};

bool server_create(server_t** out, const char* command_url, const char* subscription_url,
                   const char* timesync_url, const pris_log_t* log, logging_setup logging,
                   pris_custom_alloc_t allocator, pris_statistics_logger_t* statistics);
bool server_listen(server_t* server);
void server_shutdown(server_t* server);
void server_destroy(server_t* server);
void server_set_reclaim_callback(server_t* server, server_reclaim_callback_t callback, void* context);

const char* server_url(const server_t* server, client_type_t kind);
transport_server_t* server_transport(server_t* server, client_type_t kind);

// Transport events. A refused connection is undone and its disconnection queued
// here: the transport acts only on refused handshakes.
bool server_on_client_connected(server_t* server, client_type_t kind, int32_t client_id, int32_t process_id);
pris_handle_t server_on_client_disconnected(server_t* server, client_type_t kind, int32_t client_id);
bool server_find_client_handle_by_id(server_t* server, client_type_t kind, int32_t client_id,
                                     pris_handle_t* out);

// Acquiring a client locks its slot and gives its record, or NULL (nothing
// locked) when the handle names no client. Release unlocks the slot the handle
// names, also after the handle was destroyed under it.
void* server_acquire_client(server_t* server, client_type_t kind, pris_handle_t handle);
command_client_t* server_acquire_command_client(server_t* server, pris_handle_t handle);
subscription_client_t* server_acquire_subscription_client(server_t* server, pris_handle_t handle);
timesync_client_t* server_acquire_timesync_client(server_t* server, pris_handle_t handle);
void server_release_client(server_t* server, client_type_t kind, pris_handle_t handle);

// Destroys the client a handle names (and, for command and subscription, its
// pair) and queues their disconnections and frees. Returns the pair's
// subscription handle, whose subscriptions must go, or the invalid handle.
pris_handle_t server_destroy_handle(server_t* server, pris_handle_t handle, client_type_t kind);
// For a caller holding the client's slot mutex: the client alone is destroyed
// (slot freed, entry removed, disconnection and free queued); the caller then
// releases the slot and deals with the pair. The record may be freed as soon as
// this returns: read what is needed of it first.
void server_destroy_acquired_command_handle(server_t* server, pris_handle_t handle, command_client_t* client);
void server_destroy_acquired_subscription_handle(server_t* server, pris_handle_t handle,
                                                 subscription_client_t* client);
void server_destroy_acquired_timesync_handle(server_t* server, pris_handle_t handle, timesync_client_t* client);

void server_queue_disconnect_transport_client(server_t* server, client_type_t kind, int32_t client_id,
                                              pris_handle_t handle = PRIS_INVALID_HANDLE);
void server_cleanup_pending_clients(server_t* server);

// Pairs a command client with the subscription client whose transport id its
// DEVICE_CONNECT names. Refused when either is already paired or the two
// connections belong to different processes.
enum server_pairing_t {
    SERVER_PAIRING_PAIRED = 0,
    SERVER_PAIRING_NOT_FOUND = 1,         // no such subscription client, or refused
    SERVER_PAIRING_SUBSCRIPTION_GONE = 2, // it left meanwhile
    SERVER_PAIRING_COMMAND_GONE = 3,
};
server_pairing_t server_pair_subscription_client(server_t* server, pris_handle_t command_handle,
                                                 uint32_t subscriber_id, pris_handle_t* subscription_handle);

// Encodes into the channel's outgoing buffer, doubling it as often as needed; a
// grown buffer stays grown. Call with the channel's send mutex held.
bool server_serialize(server_t* server, client_type_t kind, const prp_message_t* message,
                      size_t* frame_size, logging_setup logging);
const uint8_t* server_outgoing_buffer(const server_t* server, client_type_t kind);
size_t server_outgoing_size(const server_t* server, client_type_t kind);
void server_lock_send(server_t* server, client_type_t kind);
void server_unlock_send(server_t* server, client_type_t kind);

// The largest field of use of the connected command clients (0 for none).
prp_field_of_use_t server_get_field_of_use(server_t* server);

bool server_get_fd(server_t* server, const char* name, int* fd);
bool server_release_fd(server_t* server, int fd);

// Client records (server_clients).
pris_error_t command_client_create(server_t* server, int32_t client_id, int32_t process_id,
                                   command_client_t** out);
pris_error_t subscription_client_create(server_t* server, int32_t client_id, subscription_client_t** out);
pris_error_t timesync_client_create(server_t* server, int32_t client_id, timesync_client_t** out);
void command_client_destroy(server_t* server, command_client_t* client);
void subscription_client_destroy(server_t* server, subscription_client_t* client);
void timesync_client_destroy(server_t* server, timesync_client_t* client);

const char* string_from_client_type(client_type_t kind);
