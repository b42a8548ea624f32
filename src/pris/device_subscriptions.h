// A device's subscriptions: one table of (subscription handle, kind, id); the
// first subscriber of a stream, compound stream or property subscribes the
// platform module, the last one unsubscribes it. The fan-out sends each queued
// package to every matching subscriber.
#pragma once

#include <cstdint>

#include "kavri/platmod.h"
#include "pris/pris_handle.h"
#include "prp/prp_types.h"

struct device_t;

enum {
    // What one subscriber may spend waiting on its sends in one fan-out pass.
    FANOUT_SUBSCRIBER_BUDGET_US = 15000,
};

// The one map from module results to the PRP errors of responses.
prp_error_enum_t prp_error_enum_from_platmod_error(platmod_error_t error);
// "PLATMOD_ERROR_..." names; any other value gets "Undefined platmod error (0x%x)."
// in a per-thread buffer.
const char* string_from_platmod_error(platmod_error_t error);
// The PRP name of the property, stream or compound stream, "custom stream id %u",
// or an "Undefined ..." text (per-thread buffer).
const char* string_from_subscription(uint32_t kind, uint32_t id);

// The handle is the pair's subscription handle; the command handle, where the
// caller knows it, names the pair to the statistics.
prp_error_enum_t subscribe(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id);
prp_error_enum_t subscribe_pair(device_t* device, pris_handle_t handle, pris_handle_t command_handle, uint32_t kind,
                                uint32_t id);
prp_error_enum_t unsubscribe(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id);
// The same, for a caller that holds the device's subscribe mutex.
prp_error_enum_t subscribe_held(device_t* device, pris_handle_t handle, pris_handle_t command_handle, uint32_t kind,
                                uint32_t id);
prp_error_enum_t unsubscribe_held(device_t* device, pris_handle_t handle, uint32_t kind, uint32_t id);
void lock_subscribe(device_t* device);
void unlock_subscribe(device_t* device);

// Drops every subscription of a gone pair (the command-processing step runs it
// for each handle of the invalid-handle ring).
void unsubscribe_all(device_t* device, pris_handle_t handle);
// Empties the table without calling the module (the device went away).
void subscriptions_reset(device_t* device);
// The number of entries (tests).
int subscription_count(device_t* device);

// Records a command client's field of use; a change of the device-wide value
// (the largest) is notified.
void set_field_of_use(device_t* device, pris_handle_t command_handle, prp_field_of_use_t field_of_use);

// One fan-out pass over the subscription ring.
void device_serialize_and_send_subscriptions(device_t* device);
