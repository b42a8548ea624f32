// The request dispatcher: every queued command-channel request of a device,
// with a fresh response. It checks that the requester is there and past its
// handshake, fills the response header, asks the device state what the device
// supports and routes the request: property reads and writes to the adapters,
// the frequency enumeration to the module, subscriptions to the subscription
// table, other commands to their handlers.
#pragma once

#include "pris/pris_handle.h"
#include "prp/prp_types.h"

struct device_t;

// True: send the response. False: drop the requester's pair without one.
bool device_message_handler(const prp_message_t* request, device_t* device, pris_handle_t command_handle,
                            prp_message_t* response);

// Receiver of the module's frequency enumeration; the user data is the
// response's payload (prp_property_enumeration_response_t).
void enumeration_receiver_advanced_gaze_output_frequency(float frequency, void* user_data);
