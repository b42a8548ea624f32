// Usage statistics of a threaded service, reported to its statistics logger:
// each client connection opened and closed, each successful use of selected
// streams, notifications, commands and properties as one key of the client,
// and head poses sampled into two global keys. Without a complete logger
// nothing is reported.
#pragma once

#include <cstdint>

#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "pris/pris_handle.h"
#include "prp/prp_types.h"

struct server_t;
struct command_client_t;

// The client id the logger sees: the handle with its two halves swapped.
uint64_t statistics_client_id(pris_handle_t handle);

// "STORE_OR_TRANSFER_FALSE" for 1, "STORE_OR_TRANSFER_TRUE" for 2, else "not_selected".
const char* statistics_field_of_view_value_from(prp_field_of_use_t field_of_use);

// A command client finished its handshake: open, then the connection key. The
// record (held by the caller) remembers it, so that only a client reported
// connected is reported disconnected.
void statistics_client_connected(server_t* server, pris_handle_t handle, command_client_t* client,
                                 const char* device, prp_field_of_use_t field_of_use, const char* process_name);
// A command client's record goes (the caller holds it): the disconnection key,
// then close; nothing for a client never reported connected.
void statistics_client_disconnected(server_t* server, pris_handle_t handle, const command_client_t* client);

// kind is a subscription_type_t; one report per table entry added (true) and
// per entry removed (false).
void statistics_log_subscription(server_t* server, pris_handle_t handle, uint32_t kind, uint32_t id,
                                 bool subscribed);
void statistics_log_commands(server_t* server, pris_handle_t handle, const prp_command_request_t* request);
void statistics_log_property_get(server_t* server, pris_handle_t handle, prp_property_enum_t property);
void statistics_log_property_set(server_t* server, pris_handle_t handle, prp_property_enum_t property);
void statistics_log_property_enumeration(server_t* server, pris_handle_t handle, prp_property_enum_t property);

// Every head pose the module reports; sampled at the logger's interval, one
// last report time shared by the whole process.
void log_statistics_headpose(const platmod_stream_head_pose_t* pose, const pris_statistics_logger_t* logger);
// Forgets the last head-pose report (tests).
void statistics_reset_headpose_time();

// The keys as the tables hold them, for tests: the rest after
// "velmo.usages.client.", or NULL when the use reports nothing.
const char* statistics_subscription_key(uint32_t kind, uint32_t id);
const char* statistics_command_key(const prp_command_request_t* request);
const char* statistics_property_get_key(prp_property_enum_t property);
const char* statistics_property_set_key(prp_property_enum_t property);
const char* statistics_property_enumeration_key(prp_property_enum_t property);
