// The device-list change queue between the platform module and the service:
// the module's device-list callback (any thread, also inside platmod_start)
// copies each report into a small ring; the service applies them later in its
// own context (the device manager thread, or the embedded commands pump), which
// creates, resets or brings back devices. Its transport signal then wakes the
// incoming-data wait, so that servers start or stop listening at once.
#pragma once

#include <cstdint>

#include "api/logging.h"
#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "pris/device_state.h"
#include "sif/sif.h"
#include "transport/transport.h"

struct pris_t;

enum { MODULE_CHANGES_CAPACITY = 16 };  // holds at most 15

struct module_t;
typedef void (*module_dropped_callback_t)(const device_list_change_data_t* change, module_t* queue);

struct module_t {
    alignas(8) unsigned char ring_sif_area[SIF_CONTEXT_SIZE(2, 0, 0)];
    sif_ctx* ring_sif;
    sif_mutex* ring_mutex;
    // One applier at a time (try-locked), so that changes are applied in the
    // order they came; the change being applied is copied here.
    sif_mutex* apply_mutex;
    device_list_change_data_t applying;
    device_list_change_data_t ring[MODULE_CHANGES_CAPACITY];
    int32_t capacity;
    int32_t read_index;
    int32_t write_index;
    module_dropped_callback_t on_dropped;
    module_t* on_dropped_user_data;
    pris_t* service;
    pris_log_t log;
    logging_setup logging;
    alignas(8) unsigned char thread_sif_area[SIF_CONTEXT_SIZE(0, 2, 1)];
    sif_ctx* thread_sif;
    sif_event* wake_event;
    sif_event* stop_event;
    sif_thread* thread;  // "device manager thread", threaded service only
    alignas(8) unsigned char signal_memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal;
};

bool module_create(pris_t* service, module_t** out, bool threaded);
// Ends the device manager thread, if any; the queue stays usable unthreaded.
void module_stop_thread(module_t* queue);
void module_destroy(module_t* queue);

// The device-list callback handed to platmod_start, with the queue as user data.
void platmod_device_list_change_callback(platmod_t* module, platmod_device_handle_t device,
                                         const platmod_device_list_changed_data_t* change, void* user_data);
void module_process_device_changes(module_t* queue);
void device_changes_processing_thread_proc(sif_thread* thread, char* name, void* user_data);
void on_dropped_device_change(const device_list_change_data_t* change, module_t* queue);

// What the incoming-data wait puts first in its list.
transport_wait_object_t* module_wait_object(module_t* queue);
void module_reset_signal(module_t* queue);
