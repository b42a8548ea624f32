// The service object: what every device of the service reads from it.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/logging.h"
#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "pris/pris_handle.h"
#include "prp/prp_accumulator.h"
#include "prp/prp_types.h"
#include "sif/sif.h"
#include "transport/transport.h"

struct device_t;
struct module_t;

enum { PRIS_URL_PREFIX_SIZE = 64 };

// What a device hands to the rest of the service. The service sets them when it
// is created; an entry left NULL is skipped (a missing handler answers nothing
// and drops the requester, a missing clock reader answers INTERNAL).
struct pris_device_handlers_t {
    // Answers one command-channel request into the response; false drops the
    // requesting pair without a response.
    bool (*message_handler)(const prp_message_t* request, device_t* device, pris_handle_t command_handle,
                            prp_message_t* response);
    // Drops every subscription recorded under a subscription handle.
    void (*unsubscribe_all)(device_t* device, pris_handle_t subscription_handle);
    // Records a command client's field of use.
    void (*set_field_of_use)(device_t* device, pris_handle_t command_handle, prp_field_of_use_t field_of_use);
    // The device's clock for a TIMESTAMP_GET on the timesync channel.
    prp_error_enum_t (*timestamp_get)(device_t* device, int64_t* device_time_us);
};

struct pris_t {
    pris_log_t log;  // first: a pris_t* serves where a pris_log_t* is expected
    logging_setup logging;
    pris_custom_alloc_t allocator;
    // The device-list mutex and the incoming-data pass's.
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(2, 7, 4)];
    sif_ctx* sif;
    sif_event* command_send_wake;
    sif_event* command_send_stop;
    sif_event* timesync_send_wake;
    sif_event* timesync_send_stop;
    sif_event* subscription_send_wake;
    sif_event* subscription_send_stop;
    sif_event* client_thread_stop;
    sif_thread* command_send_thread;
    sif_thread* timesync_send_thread;
    sif_thread* subscription_send_thread;
    sif_thread* client_thread;
    platmod_t* module;  // not owned
    bool threaded;
    char url_prefix[PRIS_URL_PREFIX_SIZE];
    prp_accumulator_t accumulator;
    logging_setup prp_logging;
    pris_statistics_logger_t* statistics;
    module_t* device_changes;
    sif_mutex* device_list_mutex;  // serialises the linking of devices
    device_t* devices;             // newest first; read and written through pris_first_device and pris_link_device
    // Set after a device counted a lost package, so that a take finds nothing
    // without a walk; read and written through std::atomic_ref.
    bool lost_any;
    pris_device_handlers_t handlers;
    // One incoming-data pass at a time: a transport server serves one thread.
    sif_mutex* incoming_mutex;
    // Set once a pass found more serving devices than its wait list holds
    // (under the incoming-data pass's mutex).
    bool wait_list_overflowed;
    // The fan-out's sends to subscribers, telling how long each waited for the
    // reader; NULL is transport_server_send_waited. Tests set it.
    transport_error_t (*subscription_send)(transport_server_t* server, const void* data, size_t length, int client,
                                           int64_t timeout_us, int64_t* waited_us);
};

// One incoming-data pass: waits at most 200 ms for any device server (or a
// device-list change), then runs the transport callbacks of every listening
// device. A caller that finds another pass running returns at once.
void pris_process_incoming_data(pris_t* service);

// The newest device of the list. A device is linked at the head with its
// successor already set and leaves the list only when the service is destroyed,
// so a walk from here reads each successor without a lock.
inline device_t* pris_first_device(pris_t* service) {
    return std::atomic_ref<device_t*>(service->devices).load(std::memory_order_acquire);
}
// Called with the device-list mutex held.
inline void pris_link_device(pris_t* service, device_t* device) {
    std::atomic_ref<device_t*>(service->devices).store(device, std::memory_order_release);
}

// Wakes a send thread of the threaded service. The embedded service has none:
// its pump sends what was queued itself.
inline void pris_wake_sender(const pris_t* service, sif_event* wake) {
    if (service->threaded) sif_simp_event_signal(wake);
}

extern "C" {
// The logging record handed to the module in platmod_start: its lines tagged
// "PLATMOD", and the host's log files through the sink's log-files callback.
void platmod_log_to_pris_log(platmod_log_level_t level, const char* text, void* context);
void pm_get_pris_log(const platmod_logging_t* logging, platmod_log_file_list_receiver_t receiver, void* user_data);
}
