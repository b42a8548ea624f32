// The legacy module's run-time operations beside the contract: used by the
// streaming client on the embedded legacy path and not exported from the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavri/platmod.h"
#include "transport/transport.h"

extern "C" {

// What a waiting thread sleeps on: the tracker's four wait objects as the
// tracker client hands them out, the services link's subscription channel
// (NULL without a link or while another thread holds it) and whether the
// calling thread now holds the tracker.
typedef struct platmod_transports_t {
    transport_wait_object_t* command_connection;
    transport_wait_object_t* command_wants_tracker;
    transport_wait_object_t* command_finished;
    transport_wait_object_t* data_dispatched;
    transport_wait_object_t* services_subscription;
    bool acquired;
} platmod_transports_t;

// A fresh UUID text ("8-4-4-4-12") in the buffer; false only for a NULL buffer.
bool platmod_get_uuid(char* buffer, size_t size);

// Lets the tracker and the services link read what has arrived, then drains
// every record ring into the registered callbacks on this thread.
platmod_error_t platmod_process(platmod_t* module, int64_t clock_offset_us);

// 0 with the wait objects filled, 1 when the tracker cannot be acquired. What
// this thread acquired stays held until it calls platmod_release_wait_objects;
// a release on any other thread gives back nothing.
int platmod_get_wait_objects(platmod_t* module, platmod_transports_t* out);
void platmod_release_wait_objects(platmod_t* module);

// Whether a ring holds an undelivered record.
bool platmod_data_in_buffer(platmod_t* module);
// Reads what has arrived, then drops every queued record undelivered.
void platmod_clear_buffers(platmod_t* module);
}
