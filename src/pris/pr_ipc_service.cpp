// The service object: creation in its two modes, the incoming-data pass over
// every device server, the embedded pumps, the threads of the threaded mode,
// the log adapters handed to other components, and teardown.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kavri/pris.h"
#include "pris/device.h"
#include "pris/device_commands.h"
#include "pris/device_dispatch.h"
#include "pris/device_subscriptions.h"
#include "pris/module.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_internal.h"
#include "pris/pris_log.h"
#include "pris/pris_losses.h"

namespace {

constexpr const char* source_file = "pr_ipc_service";
constexpr const char* embedded_prefix = "prp-embedded://";
constexpr const char* threaded_prefix = "kavri-prp://";
// A quiet pass gives up after 200000 us, which is 0.2 s. The next pass builds its list anew, so a
// server that could not listen is tried again then.
constexpr uint64_t pass_timeout_us = 200000;
// With devices beyond the wait list, a pass comes round soon enough for them.
constexpr uint64_t overflow_pass_timeout_us = 10000;

// Sizes of the two arrays a pass keeps on its stack. A device is left out as soon as either limit
// is reached, so raising one alone may gain nothing.
enum { PASS_DEVICES_MAX = 32, PASS_OBJECTS_MAX = 65 };

void* default_malloc_func(void*, size_t size) { return std::malloc(size); }
void default_free_func(void*, void* pointer) { std::free(pointer); }

// device_next runs after the visit, so a visit must not destroy its device; pris_destroy walks by
// the result of device_destroy for that reason. A return inside a visiting lambda ends that one
// visit, not the walk.
template <typename Visit>
void for_each_device(pris_t* service, Visit&& visit) {
    for (device_t* device = pris_first_device(service); device != nullptr; device = device_next(device)) visit(device);
}

// Serves the three transports of one device, each with its own event handler. The cleanup comes
// last, so it also sees clients that became pending during these events. Called from the
// incoming-data pass, which holds incoming_mutex.
void process_servers(device_t* device) {
    server_t* server = device->server;
    transport_server_process(server_transport(server, CLIENT_TYPE_COMMAND), on_command_transport_event, device);
    transport_server_process(server_transport(server, CLIENT_TYPE_SUBSCRIPTION), on_subscription_transport_event,
                             device);
    transport_server_process(server_transport(server, CLIENT_TYPE_TIMESYNC), on_timesync_transport_event, device);
    server_cleanup_pending_clients(server);
}

// Device changes go first, so that the walk over the devices already sees their outcome.
void manually_process_commands(pris_t* service) {
    module_process_device_changes(service->device_changes);
    for_each_device(service, [](device_t* device) { device_process_commands(device); });
}

// --- threads ----------------------------------------------------------------------------

struct send_thread_t {
    const char* started;
    const char* ending;
    sif_event* pris_t::*wake;
    sif_event* pris_t::*stop;
    void (*send)(device_t*);
};

const send_thread_t command_sender = {"Send command thread started", "Send command thread shutting down",
                                      &pris_t::command_send_wake, &pris_t::command_send_stop,
                                      device_serialize_and_send_command_responses};
const send_thread_t subscription_sender = {"Send subscription thread started", "Send subscription thread shutting down",
                                           &pris_t::subscription_send_wake, &pris_t::subscription_send_stop,
                                           device_serialize_and_send_subscriptions};
const send_thread_t timesync_sender = {"Send timesync thread started", "Send timesync thread shutting down",
                                       &pris_t::timesync_send_wake, &pris_t::timesync_send_stop,
                                       device_serialize_and_send_timesync_responses};

// Body of the three sending threads. The wake event belongs to the service and not to a device, so
// a wake does not tell who has something to send and each device is visited. A thread woken by
// stop_thread makes one more round of sending before it tests stop again.
void send_loop(pris_t* service, const send_thread_t& kind) {
    PRIS_INFO(&service->log, PRIS_TAG_GENERAL, "%s", kind.started);
    while (sif_simp_event_timedwait(service->*kind.stop, 0, 0) != 0) {
        sif_simp_event_wait(service->*kind.wake, 0);
        for_each_device(service, kind.send);
    }
    PRIS_INFO(&service->log, PRIS_TAG_GENERAL, "%s", kind.ending);
}

void send_command_proc(sif_thread*, char*, void* user_data) { send_loop(static_cast<pris_t*>(user_data), command_sender); }
void send_subscription_proc(sif_thread*, char*, void* user_data) {
    send_loop(static_cast<pris_t*>(user_data), subscription_sender);
}
void send_timesync_proc(sif_thread*, char*, void* user_data) {
    send_loop(static_cast<pris_t*>(user_data), timesync_sender);
}

// Stop is signalled before wake, so that a thread woken by the second signal finds the first one
// set; the other way round it could go back to sleep and the join would hang. Null events and a
// null thread are accepted, as pris_destroy also runs on a service whose creation failed midway.
void stop_thread(sif_event* stop, sif_event* wake, sif_thread** thread) {
    if (stop != nullptr) sif_simp_event_signal(stop);
    if (wake != nullptr) sif_simp_event_signal(wake);
    if (*thread != nullptr) sif_thread_join(*thread);
    *thread = nullptr;
}

// --- log adapters ------------------------------------------------------------------------

pris_log_level_t from_platmod_level(const platmod_log_level_t& level) {
    switch (raw_enum(level)) {
        case PLATMOD_LOG_LEVEL_WARNING: return PRIS_LOG_LEVEL_WARNING;
        case PLATMOD_LOG_LEVEL_INFORMATION: return PRIS_LOG_LEVEL_INFORMATION;
        case PLATMOD_LOG_LEVEL_DEBUG:
        case PLATMOD_LOG_LEVEL_TRACE: return PRIS_LOG_LEVEL_DETAIL;
        default: return PRIS_LOG_LEVEL_ERROR;
    }
}

// Links a module's request for log files to the host's answer. It lives on the stack of
// pm_get_pris_log, so the host has to call log_file_receiver before its log_files function
// returns.
struct log_files_request_t {
    pris_t* service;
    platmod_log_file_list_receiver_t receiver;
    void* receiver_user_data;
    bool answered;
};

// The list is a local, valid for the length of the call; a receiver must not keep the pointer.
void give_empty_list(platmod_log_file_list_receiver_t receiver, void* user_data) {
    const platmod_log_file_list_t empty = {0, nullptr};
    receiver(&empty, user_data);
}

// Turns the host's list into the module's type in a temporary array and passes it on. A null list,
// a null array or a count of zero or less gives an empty list, and so does a failed allocation, so
// the receiver gets an answer in each case.
void log_file_receiver(const pris_log_file_list_t* list, void* user_data) {
    auto* request = static_cast<log_files_request_t*>(user_data);
    if (request == nullptr || request->receiver == nullptr) return;
    // Set before any way out that answers, or pm_get_pris_log would send a second, empty list.
    request->answered = true;
    const int32_t count = list != nullptr && list->files != nullptr && list->count > 0 ? list->count : 0;
    const pris_custom_alloc_t& allocator = request->service->allocator;
    auto* files = count > 0 ? static_cast<platmod_log_file_t*>(
                                  allocator.malloc_func(allocator.user_data, sizeof(platmod_log_file_t) * size_t(count)))
                            : nullptr;
    if (files == nullptr) {
        give_empty_list(request->receiver, request->receiver_user_data);
        return;
    }
    // Names are copied into the fixed field, cut to its size if need be, while data still points
    // into the host's memory. The host's buffers must therefore last until the receiver returns,
    // and the array itself is freed right after.
    for (int32_t i = 0; i < count; ++i) {
        pr_ipc_util::terminated_strncpy(files[i].name, list->files[i].name, sizeof files[i].name);
        files[i].data = list->files[i].data;
        files[i].size = list->files[i].size;
    }
    const platmod_log_file_list_t copy = {count, files};
    request->receiver(&copy, request->receiver_user_data);
    allocator.free_func(allocator.user_data, files);
}

// --- creation -------------------------------------------------------------------------------

bool create_event(pris_t* service, sif_event** event) {
    *event = sif_event_create(service->sif, 1);
    if (*event != nullptr) return true;
    PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to create sif event");
    return false;
}

// The service is handed over as user data, which the thread procedures cast back. On failure the
// thread pointer is left null, so stop_thread and pris_stop have nothing to join.
bool start_thread(pris_t* service, sif_thread** thread, sif_thread_func proc, const char* name, const char* failure) {
    *thread = sif_thread_create(service->sif, proc, nullptr, name, service);
    if (*thread != nullptr) return true;
    PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "%s", failure);
    return false;
}

// "_command_request" ends the name, at its first occurrence.
bool names_a_command_socket(const char* name) {
    constexpr const char* suffix = "_command_request";
    if (name == nullptr || std::strlen(name) <= 15) return false;
    const char* found = std::strstr(name, suffix);
    return found != nullptr && found[std::strlen(suffix)] == '\0';
}

}  // namespace

// --- log adapters handed to the module and to components ------------------------------------

extern "C" {

// The context is the service given to platmod_start. The module may log while it is still
// starting, which works because service->log is filled in long before.
void platmod_log_to_pris_log(platmod_log_level_t level, const char* text, void* context) {
    auto* service = static_cast<pris_t*>(context);
    if (service == nullptr) return;
    pris_log::format_meta_data_and_log(&service->log, from_platmod_level(level), PRIS_TAG_PLATMOD, text);
}

// The receiver gets an empty list when the service or the host's log_files function is absent, so
// the module need not treat that as a case of its own. Without logging or a receiver there is
// nobody to answer.
void pm_get_pris_log(const platmod_logging_t* logging, platmod_log_file_list_receiver_t receiver, void* user_data) {
    if (logging == nullptr || receiver == nullptr) return;
    auto* service = static_cast<pris_t*>(logging->context);
    if (service == nullptr || service->log.log_files == nullptr) {
        give_empty_list(receiver, user_data);
        return;
    }
    log_files_request_t request = {service, receiver, user_data, false};
    service->log.log_files(&service->log, log_file_receiver, &request);
    // A host that never answered offered nothing.
    if (!request.answered) give_empty_list(receiver, user_data);
}

}  // extern "C"

// One pass in four steps: bring each server in line with its device's state, collect what to wait
// on, wait once, then serve. It can block for the length of the timeout. The list is built anew
// each time, which is how added and removed devices take effect.
void pris_process_incoming_data(pris_t* service) {
    if (service == nullptr) return;
    // A transport server serves one thread at a time: a second caller leaves
    // the sockets to the pass that runs, which answers what it reads.
    if (service->incoming_mutex != nullptr && !sif_mutex_try_lock(service->incoming_mutex)) return;
    transport_wait_object_t* objects[PASS_OBJECTS_MAX];
    device_t* waited[PASS_DEVICES_MAX];
    int object_count = 0;
    int device_count = 0;
    bool overflow = false;
    transport_wait_object_t* signal = module_wait_object(service->device_changes);
    // The signal leads the list, so a device change or pris_stop ends the wait even when no socket
    // has anything to read.
    if (signal != nullptr) objects[object_count++] = signal;

    const platmod_device_handle_t invalid = platmod_get_invalid_device_handle(service->module);
    for_each_device(service, [&](device_t* device) {
        bool listen = false, shutdown = false;
        device_state_check_states(&device->state, invalid, &listen, &shutdown);
        // Shutdown comes before the listen test, so a device that asks for both is closed first
        // and opened again in the same pass.
        if (shutdown) server_shutdown(device->server);
        if (!listen || !server_listen(device->server)) return;
        // Tested before the first object is added, so a device has all its sockets in the list or
        // none. If CLIENT_TYPE_COUNT is 3, the signal and 21 devices make 64 objects, and one more
        // device would need 67, over the limit of 65. The walk goes on after an overflow, so later
        // devices are still shut down or made to listen.
        if (device_count >= PASS_DEVICES_MAX || object_count + CLIENT_TYPE_COUNT > PASS_OBJECTS_MAX) {
            overflow = true;
            return;
        }
        for (int kind = 0; kind < CLIENT_TYPE_COUNT; ++kind)
            objects[object_count++] = transport_server_get_wait_object(server_transport(device->server, client_type_t(kind)));
        waited[device_count++] = device;
    });
    // The flag lives in the service and is not cleared here, so the warning comes once and not
    // with each pass.
    if (overflow && !service->wait_list_overflowed) {
        service->wait_list_overflowed = true;
        PRIS_WARNING(&service->log, PRIS_TAG_GENERAL,
                     "More devices serve than one wait can watch (%d devices, %d objects): the rest are processed "
                     "without being waited on",
                     int(PASS_DEVICES_MAX), int(PASS_OBJECTS_MAX));
    }

    if (object_count > 0) transport_wait(objects, object_count, overflow ? overflow_pass_timeout_us : pass_timeout_us, nullptr);
    // Reset after the wait and before the next pass reads the device states. A change applied
    // before the wait leaves the signal raised and ends the wait at once; one applied just before
    // this reset loses its signal, but the next pass reads its state anyway.
    module_reset_signal(service->device_changes);

    // The result of the wait is not looked at: each waited device is served, whichever object
    // ended the wait or if it timed out.
    for (int i = 0; i < device_count; ++i) process_servers(waited[i]);
    if (overflow) {
        // Devices that did not fit in the list are served without having been waited on. Those
        // already served are skipped, and listening is tested because this walk also meets devices
        // that were left out for not listening.
        for_each_device(service, [&](device_t* device) {
            for (int i = 0; i < device_count; ++i)
                if (waited[i] == device) return;
            if (device->server->listening) process_servers(device);
        });
    }
    unlock(service->incoming_mutex);
}

void client_thread_proc(sif_thread*, char*, void* user_data) {
    auto* service = static_cast<pris_t*>(user_data);
    PRIS_INFO(&service->log, PRIS_TAG_GENERAL, "Process client thread started");
    while (sif_simp_event_timedwait(service->client_thread_stop, 0, 0) != 0) pris_process_incoming_data(service);
}

extern "C" {

// Builds the service in an order that matters: log and accumulator, locks and events, the change
// queue, the platform module, then the sending threads. The client thread is not started here but
// by pris_start. On failure after the version check, out holds null and what was built is
// released.
pris_error_t pris_internal_create(pris_t** out, platmod_t* module, pris_log_t log, pris_custom_alloc_t allocator,
                                  pris_statistics_logger_t* statistics, bool threaded, const char* url_prefix) {
    if (out == nullptr || module == nullptr || allocator.malloc_func == nullptr || allocator.free_func == nullptr ||
        url_prefix == nullptr)
        return PRIS_ERROR_INVALID_PARAMETER;
    // A length equal to the array size is refused too, since the copy below includes the
    // terminating zero.
    if (std::strlen(url_prefix) >= PRIS_URL_PREFIX_SIZE) return PRIS_ERROR_INTERNAL;
    const int version = platmod_get_api_version();
    if (version != PLATMOD_API_VERSION) {
        PRIS_ERROR(&log, PRIS_TAG_GENERAL,
                   "Incompatible platmod API versions, please update module implementation ( Service=%d, Module=%d )",
                   int(PLATMOD_API_VERSION), version);
        return PRIS_ERROR_INTERNAL;
    }
    *out = nullptr;
    void* memory = allocator.malloc_func(allocator.user_data, sizeof(pris_t));
    if (memory == nullptr) {
        PRIS_ERROR(&log, PRIS_TAG_GENERAL, "Failed to allocate memory for pris_t (size : %d)", int(sizeof(pris_t)));
        return PRIS_ERROR_ALLOCATION_FAILED;
    }
    std::memset(memory, 0, sizeof(pris_t));
    auto* service = new (memory) pris_t;
    service->log = log;
    service->threaded = threaded;
    service->statistics = statistics;
    service->allocator = allocator;
    std::memcpy(service->url_prefix, url_prefix, std::strlen(url_prefix) + 1);
    // Built from the service's copy of the log and not from the parameter, which is gone once this
    // function returns.
    service->logging = pris_common_logging(&service->log);
    service->prp_logging = pris_prp_logging(&service->log);
    service->handlers = {device_message_handler, unsubscribe_all, set_field_of_use, commands_timestamp_get};

    const prp_error_t accumulated =
        prp_accumulator_init(&service->accumulator, {allocator.user_data, allocator.malloc_func, allocator.free_func});
    if (accumulated != PRP_ERROR_NO_ERROR) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to create PRP (reason : %s)", string_from_prp_error(accumulated));
        // Freed by hand, because pris_destroy would terminate an accumulator whose initialization
        // failed. From here on, failures go through pris_destroy.
        allocator.free_func(allocator.user_data, service);
        return PRIS_ERROR_INTERNAL;
    }
    auto fail = [&]() {
        pris_destroy(service);
        return PRIS_ERROR_INTERNAL;
    };
    // The counts must cover what is created from this context: 2 mutexes (device list, incoming),
    // 7 events (3 wakes, 3 stops, the client thread's stop) and 4 threads (3 senders and the
    // client thread). Adding one of these means raising its count.
    service->sif = sif_context_create(2, 7, 4, service->sif_area, sizeof service->sif_area);
    if (service->sif == nullptr) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to create sif context");
        return fail();
    }
    if ((service->device_list_mutex = sif_mutex_create(service->sif)) == nullptr ||
        (service->incoming_mutex = sif_mutex_create(service->sif)) == nullptr) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to create sif mutex");
        return fail();
    }
    if (!create_event(service, &service->command_send_wake) || !create_event(service, &service->subscription_send_wake) ||
        !create_event(service, &service->timesync_send_wake) || !create_event(service, &service->command_send_stop) ||
        !create_event(service, &service->subscription_send_stop) ||
        !create_event(service, &service->timesync_send_stop) || !create_event(service, &service->client_thread_stop))
        return fail();
    // Comes before platmod_start, which takes the queue as user data and may report devices before
    // it returns.
    if (!module_create(service, &service->device_changes, threaded)) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to create module server");
        return fail();
    }

    // Set before the start, because the device manager thread may apply a change during it, and
    // the handler asks this module for the invalid handle.
    service->module = module;
    const platmod_logging_t module_logging = {platmod_log_to_pris_log, pm_get_pris_log, service};
    const platmod_error_t started =
        platmod_start(module, platmod_device_list_change_callback, service->device_changes, module_logging);
    if (started != PLATMOD_ERROR_NO_ERROR) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "platmod_start with API version %d failed (reason : %s)",
                   int(PLATMOD_API_VERSION), string_from_platmod_error(started));
        return fail();
    }
    // The first thread that fails ends the chain; pris_destroy then joins the ones that did start
    // and passes over the rest, whose pointers are null.
    if (threaded &&
        (!start_thread(service, &service->command_send_thread, send_command_proc,
                       "pris serialize_and_send_command thread", "Failed to create serialize and send command thread") ||
         !start_thread(service, &service->subscription_send_thread, send_subscription_proc,
                       "pris serialize_and_send_subscription thread",
                       "Failed to create serialize and send subscription thread") ||
         !start_thread(service, &service->timesync_send_thread, send_timesync_proc,
                       "pris serialize_and_send_timesync thread", "Failed to create serialize and send timesync thread")))
        return fail();
    *out = service;
    return PRIS_ERROR_NO_ERROR;
}

// The threaded mode: memory comes from malloc and free, and sending runs on threads of the
// service.
pris_error_t pris_create(pris_t** out, platmod_t* module, pris_statistics_logger_t* statistics, pris_log_t log) {
    return pris_internal_create(out, module, log, {nullptr, default_malloc_func, default_free_func}, statistics, true,
                                threaded_prefix);
}

// The embedded mode: the caller's allocator, no statistics and no threads from this function. The
// caller drives the work through the pris_embedded_manually calls.
pris_error_t pris_embedded_create(pris_t** out, platmod_t* module, pris_log_t log, pris_custom_alloc_t allocator) {
    return pris_internal_create(out, module, log, allocator, nullptr, false, embedded_prefix);
}

// Behaves differently by mode. An embedded service runs the passes on the caller's thread and
// returns after pris_stop is called from elsewhere; a threaded one starts the client thread and
// returns at once. A second start of a running threaded service does nothing and reports success.
pris_error_t pris_start(pris_t* service) {
    if (service == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    if (!service->threaded) {
        while (sif_simp_event_timedwait(service->client_thread_stop, 0, 0) != 0) pris_process_incoming_data(service);
        return PRIS_ERROR_NO_ERROR;
    }
    if (service->client_thread != nullptr) return PRIS_ERROR_NO_ERROR;
    // A stop given while no thread ran would end the new one at once.
    sif_simp_event_timedwait(service->client_thread_stop, 0, 0);
    if (!start_thread(service, &service->client_thread, client_thread_proc, "pris client thread",
                      "Failed to create pris client thread"))
        return PRIS_ERROR_INTERNAL;
    return PRIS_ERROR_NO_ERROR;
}

// The stop event is set before the signal is raised, so the loop finds it as soon as its wait
// ends. In threaded mode the client thread has ended on return, which is why it must not be called
// from that thread: it would wait for itself. An embedded loop may still be in its last pass.
pris_error_t pris_stop(pris_t* service) {
    if (service == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    if (service->client_thread_stop != nullptr) sif_simp_event_signal(service->client_thread_stop);
    // The pass's wait ends at once.
    if (service->device_changes != nullptr && service->device_changes->signal != nullptr)
        transport_signal_raise(service->device_changes->signal);
    if (service->client_thread != nullptr) sif_thread_join(service->client_thread);
    service->client_thread = nullptr;
    return PRIS_ERROR_NO_ERROR;
}

// Also the way out of a failed creation, hence the null tests. Threads end first, then devices are
// reset while the module still runs, then the module stops, and after that devices, queue, events,
// mutexes and context are released. The caller must not use the service during or after this.
pris_error_t pris_destroy(pris_t* service) {
    if (service == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    // Every thread of the service ends before the module stops: none may run a
    // module command or calibration stop on a stopped module.
    stop_thread(service->command_send_stop, service->command_send_wake, &service->command_send_thread);
    stop_thread(service->subscription_send_stop, service->subscription_send_wake, &service->subscription_send_thread);
    stop_thread(service->timesync_send_stop, service->timesync_send_wake, &service->timesync_send_thread);
    pris_stop(service);
    module_stop_thread(service->device_changes);
    for_each_device(service, [](device_t* device) { device_stop_command_thread(device); });

    for_each_device(service, [](device_t* device) { device_reset(device); });
    if (service->module != nullptr) platmod_stop(service->module);
    // device_destroy returns the next device, because the destroyed one can no longer be asked for
    // it.
    device_t* device = pris_first_device(service);
    while (device != nullptr) device = device_destroy(device);
    service->devices = nullptr;
    // After platmod_stop, since the module's callback holds the queue as user data, and before the
    // service is freed, since the queue takes its allocator from it.
    module_destroy(service->device_changes);
    service->device_changes = nullptr;

    sif_event* events[] = {service->command_send_wake,      service->subscription_send_wake,
                           service->timesync_send_wake,     service->command_send_stop,
                           service->subscription_send_stop, service->timesync_send_stop,
                           service->client_thread_stop};
    for (sif_event* event : events)
        if (event != nullptr) sif_event_destroy(event);
    if (service->device_list_mutex != nullptr) sif_mutex_destroy(service->device_list_mutex);
    if (service->incoming_mutex != nullptr) sif_mutex_destroy(service->incoming_mutex);
    if (service->sif != nullptr) sif_context_destroy(service->sif);
    prp_accumulator_term(&service->accumulator);
    // Copied to the stack, because the allocator is a field of the block it is about to free.
    const pris_custom_alloc_t allocator = service->allocator;
    service->~pris_t();
    allocator.free_func(allocator.user_data, service);
    return PRIS_ERROR_NO_ERROR;
}

// Asks each device in turn for the socket with this name. When none has it, fd becomes -1 and the
// result is still success, so callers must test fd and not the error alone.
pris_error_t pris_get_fd(pris_t* service, const char* name, int* fd, bool restart) {
    if (service == nullptr || fd == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    const bool restarts = restart && names_a_command_socket(name);
    for (device_t* device = pris_first_device(service); device != nullptr; device = device_next(device)) {
        if (restarts) {
            // The client thread is stopped around the shutdown and the new listen, so that no pass
            // of its own uses the server in between. This happens before the name is looked up, so
            // devices ahead of the matching one are restarted as well.
            pris_error_t error = pris_stop(service);
            if (error != PRIS_ERROR_NO_ERROR) return error;
            if (device->server->listening) {
                server_shutdown(device->server);
                server_listen(device->server);
            }
            error = pris_start(service);
            if (error != PRIS_ERROR_NO_ERROR) return error;
        }
        if (server_get_fd(device->server, name, fd)) return PRIS_ERROR_NO_ERROR;
    }
    *fd = -1;
    return PRIS_ERROR_NO_ERROR;
}

// The first device that accepts the descriptor ends the search. One that no device knows is not
// reported as an error.
pris_error_t pris_release_fd(pris_t* service, int fd) {
    if (service == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    for (device_t* device = pris_first_device(service); device != nullptr; device = device_next(device))
        if (server_release_fd(device->server, fd)) break;
    return PRIS_ERROR_NO_ERROR;
}

// The callback gets the device's own string and not a copy, in the order of the device list.
pris_error_t pris_enumerate_device_urls(pris_t* service, pris_device_url_callback_t callback, void* user_data) {
    if (service == nullptr || callback == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    for_each_device(service, [&](device_t* device) { callback(device->command_url, user_data); });
    return PRIS_ERROR_NO_ERROR;
}

// Gives the URL of the first device only. Without a device it returns silently; in that case and
// on an error the buffer is untouched, so the caller should set it beforehand. A URL of 20
// characters needs a size of at least 21.
void pris_retrieve_tracker_url(pris_t* service, char* buffer, size_t size) {
    if (service == nullptr) return;
    device_t* device = pris_first_device(service);
    if (device == nullptr) return;
    const size_t length = std::strlen(device->command_url);
    if (buffer == nullptr || length == 0 || size < length + 1) {
        PRIS_ERROR(&service->log, PRIS_TAG_GENERAL, "Failed to retrieve tracker url for android enumeration via binders");
        return;
    }
    std::memcpy(buffer, device->command_url, length + 1);
}

// One full round for a service without threads. Commands are processed before the incoming pass,
// to work off what is waiting, and again after it, so that a request read in this call can be
// answered by the sends at the end. The pass in the middle may wait up to its timeout. A threaded
// service is left alone, as its own threads do this.
void pris_embedded_manually_receive_and_process_commands(pris_t* service) {
    if (service == nullptr || service->threaded) return;
    manually_process_commands(service);
    pris_process_incoming_data(service);
    manually_process_commands(service);
    for_each_device(service, [](device_t* device) {
        device_serialize_and_send_timesync_responses(device);
        device_serialize_and_send_command_responses(device);
    });
}

// Kept apart from the command pump, so the caller chooses when subscription data goes out. Like
// the pump, it does nothing on a threaded service.
void pris_embedded_manually_process_subscriptions(pris_t* service) {
    if (service == nullptr || service->threaded) return;
    for_each_device(service, [](device_t* device) { device_serialize_and_send_subscriptions(device); });
}

}  // extern "C"

// Adds the losses of all devices to the caller's arrays, which must be initialized beforehand: 2
// lost packages of a stream on one device and 5 on another raise its entry by 7. Returns false
// when no device had a loss, with the arrays unchanged.
bool pris_embedded_take_lost_packages(pris_t* service, uint64_t (&streams)[PRP_STREAMCOUNT],
                                      uint64_t (&compounds)[PRP_COMPOUNDSTREAMCOUNT]) {
    if (service == nullptr) return false;
    std::atomic_ref<bool> lost_any(service->lost_any);
    // The plain load spares the exchange when nothing was lost. The flag is cleared before the
    // counts are read, so one raised again in the meantime stays set for the next call.
    if (!lost_any.load(std::memory_order_acquire) || !lost_any.exchange(false, std::memory_order_acq_rel))
        return false;
    bool any = false;
    for_each_device(service, [&](device_t* device) {
        if (!device_take_any_lost(device)) return;
        any = true;
        for (uint32_t id = 0; id < PRP_STREAMCOUNT; ++id) streams[id] += device_take_lost_packages(device, false, id);
        for (uint32_t id = 0; id < PRP_COMPOUNDSTREAMCOUNT; ++id)
            compounds[id] += device_take_lost_packages(device, true, id);
    });
    return any;
}
