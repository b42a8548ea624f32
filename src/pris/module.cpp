/*
 * Carries device-list reports from the platform module's callback to the service through a ring of
 * fixed size and applies them one at a time. The callback copies a report in under ring_mutex and
 * signals wake_event; module_process_device_changes, run by the device manager thread or called
 * directly, takes the oldest out and hands it to the handler, which creates, reconnects or resets
 * a device. Each applied change raises the transport signal, which ends the incoming-data wait. A
 * full ring gives up its oldest report with a warning. The queue must exist before the callback is
 * registered and outlast its last call.
 */
#include "pris/module.h"

#include <cstring>
#include <new>

#include "pris/device.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_internal.h"
#include "pris/pris_log.h"

namespace {

constexpr const char* source_file = "module";


// The device id of a report, which the module may leave unterminated.
void id_of(const device_list_change_data_t& change, char (&id)[PLATMOD_TEXT_SIZE]) {
    pr_ipc_util::terminated_strncpy(id, change.record.device_id, sizeof id);
}

// Moves the oldest change into the caller's buffer and zeroes its slot; equal indices mean an
// empty ring and leave the buffer as it was. The copy is finished before the lock is released,
// since the callback may reuse the slot straight after. With a capacity of 16 the read index goes
// from 15 to (15 + 1) % 16 = 0.
bool take_oldest(module_t* queue, device_list_change_data_t* change) {
    lock(queue->ring_mutex);
    const bool any = queue->read_index != queue->write_index;
    if (any) {
        device_list_change_data_t& slot = queue->ring[queue->read_index];
        std::memcpy(change, &slot, sizeof *change);
        std::memset(&slot, 0, sizeof slot);
        queue->read_index = (queue->read_index + 1) % queue->capacity;
    }
    unlock(queue->ring_mutex);
    return any;
}

// Matches by the text id and not by handle, so a device that went away and comes back under a new
// handle is found as the same object.
device_t* find_device(pris_t* service, const char* id) {
    for (device_t* device = pris_first_device(service); device != nullptr; device = device_next(device))
        if (std::strcmp(device->device_id, id) == 0) return device;
    return nullptr;
}

const char* yes_no(bool value) { return value ? "true" : "false"; }

void log_dropped(module_t* queue, const char* id) {
    PRIS_WARNING(&queue->log, PRIS_TAG_MODULE, "Dropped device change package regarding device '%s'", id);
}

// Decides by whether the id is known, by the reported state and by the handle the device holds
// now. An unknown id that is added creates a device; a known one is connected again or reset, not
// destroyed. A state that is neither added nor removed is logged and changes nothing.
void module_on_device_changed_handler(module_t* queue, const device_list_change_data_t* change) {
    pris_t* service = queue->service;
    const pris_log_t* log = &queue->log;
    char id[PLATMOD_TEXT_SIZE];
    id_of(*change, id);
    const platmod_device_handle_t invalid = platmod_get_invalid_device_handle(service->module);
    const int32_t state = change->record.state;
    const bool upgrading = change->record.firmware_upgrading == 1;
    // In the tests below the invalid handle stands for a device that is not connected, so a report
    // carrying it is refused before any lookup.
    if (change->device_handle == invalid) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Bad device '%s' change request, invalid handle", id);
        return;
    }
    device_t* device = find_device(service, id);
    if (device == nullptr) {
        if (state == PLATMOD_DEVICE_ADDED) {
            if (device_create(service, change))
                PRIS_INFO(log, PRIS_TAG_GENERAL, "Device '%s' added (fw_upgrading : %s)", id, yes_no(upgrading));
            else
                PRIS_ERROR(log, PRIS_TAG_GENERAL, "Failed to add device '%s'", id);
        } else if (state == PLATMOD_DEVICE_REMOVED) {
            PRIS_WARNING(log, PRIS_TAG_GENERAL, "Device '%s' removed, but device was unknown to the runtime.", id);
        } else {
            PRIS_WARNING(log, PRIS_TAG_GENERAL, "Device '%s' reported unknown state (0x%x).", id, unsigned(state));
        }
        return;
    }
    const platmod_device_handle_t current = device_state_get_device_handle(&device->state);
    if (state == PLATMOD_DEVICE_ADDED) {
        // A device that still holds a valid handle counts as connected: a second add under its id
        // is refused and the present connection stays.
        if (current != invalid) {
            PRIS_ERROR(log, PRIS_TAG_GENERAL,
                       "Failed to add device '%s', device with same unique identifier already exists", id);
            return;
        }
        PRIS_INFO(log, PRIS_TAG_GENERAL, "Device '%s' re-added (fw_upgrading : %s, pending_shutdown %s)", id,
                  yes_no(upgrading), yes_no(device_state_get_pending_shutdown(&device->state)));
        device_connected(device, change);
    } else if (state == PLATMOD_DEVICE_REMOVED) {
        // A removal counts for the handle it names. If the device has since been connected as
        // handle B, a late removal of handle A leaves it running.
        if (current == change->device_handle) {
            PRIS_INFO(log, PRIS_TAG_GENERAL, "Device '%s' removed", id);
            device_reset(device);
        } else {
            PRIS_INFO(log, PRIS_TAG_GENERAL, "Device '%s' removal failed, handle mismatch", id);
        }
    } else {
        PRIS_WARNING(log, PRIS_TAG_GENERAL, "Device '%s' reported unknown state (0x%x).", id, unsigned(state));
    }
}

}  // namespace

// Installed by module_create as on_dropped; module_destroy calls it for each change still in the
// ring, so that reports left unapplied at teardown show up in the log.
void on_dropped_device_change(const device_list_change_data_t* change, module_t* queue) {
    if (change == nullptr || queue == nullptr) return;
    char id[PLATMOD_TEXT_SIZE];
    id_of(*change, id);
    log_dropped(queue, id);
}

// Builds the queue in one block from the service's allocator and starts the thread last, when what
// it uses exists. out is written on success alone. A failure after the allocation goes through
// module_destroy, which tests each handle for null and so accepts a half-built queue.
bool module_create(pris_t* service, module_t** out, bool threaded) {
    if (service == nullptr) return false;
    const pris_log_t* service_log = &service->log;
    if (out == nullptr) {
        PRIS_ERROR(service_log, PRIS_TAG_MODULE, "Invalid parameter (module)");
        return false;
    }
    void* memory = service->allocator.malloc_func(service->allocator.user_data, sizeof(module_t));
    if (memory == nullptr) {
        PRIS_ERROR(service_log, PRIS_TAG_MODULE, "Failed to allocate data for module! (size : %d)", int(sizeof(module_t)));
        return false;
    }
    std::memset(memory, 0, sizeof(module_t));
    auto* queue = new (memory) module_t;
    // Set before the first step that can fail: module_destroy reaches the allocator through
    // service, and fail logs through the queue's own log.
    queue->service = service;
    queue->log = service->log;
    queue->logging = service->logging;
    auto fail = [&](const char* what) {
        PRIS_ERROR(&queue->log, PRIS_TAG_MODULE, "%s", what);
        module_destroy(queue);
        return false;
    };
    queue->thread_sif = sif_context_create(0, 2, 1, queue->thread_sif_area, sizeof queue->thread_sif_area);
    if (queue->thread_sif == nullptr) return fail("Failed to create sif context");
    if ((queue->wake_event = sif_event_create(queue->thread_sif, 1)) == nullptr ||
        (queue->stop_event = sif_event_create(queue->thread_sif, 1)) == nullptr)
        return fail("Failed to create sif_event when creating module");
    queue->capacity = MODULE_CHANGES_CAPACITY;
    queue->ring_sif = sif_context_create(2, 0, 0, queue->ring_sif_area, sizeof queue->ring_sif_area);
    // Each step runs only if the one before it succeeded, so a null apply_mutex stands for a
    // failure of any of the three.
    queue->ring_mutex = queue->ring_sif != nullptr ? sif_mutex_create(queue->ring_sif) : nullptr;
    queue->apply_mutex = queue->ring_mutex != nullptr ? sif_mutex_create(queue->ring_sif) : nullptr;
    if (queue->apply_mutex == nullptr) return fail("Failed to create device_list_change buffer");
    // Set once ring_mutex exists. module_destroy drains the ring only when this is set, so a queue
    // that failed earlier is torn down without taking the lock.
    queue->on_dropped = on_dropped_device_change;
    queue->on_dropped_user_data = queue;
    if (transport_signal_create(&queue->signal, queue->signal_memory, sizeof queue->signal_memory, queue->logging) !=
        TRANSPORT_ERROR_NO_ERROR) {
        queue->signal = nullptr;
        return fail("Failed to create device_list_change event");
    }
    if (threaded) {
        queue->thread = sif_thread_create(queue->thread_sif, device_changes_processing_thread_proc, nullptr,
                                          "device manager thread", queue);
        if (queue->thread == nullptr) return fail("Failed to create device manager thread");
    }
    *out = queue;
    return true;
}

void module_stop_thread(module_t* queue) {
    if (queue == nullptr || queue->thread == nullptr) return;
    // Stop goes first. With wake first, the thread could wake, find stop not yet set and go back
    // to waiting while the join waits for it.
    sif_simp_event_signal(queue->stop_event);
    sif_simp_event_signal(queue->wake_event);
    sif_thread_join(queue->thread);
    queue->thread = nullptr;
}

// Joins the thread before destroying the events and the ring, because the thread uses both. The
// service must still exist, as its allocator frees the block.
void module_destroy(module_t* queue) {
    if (queue == nullptr) return;
    if (queue->stop_event != nullptr) sif_simp_event_signal(queue->stop_event);
    module_stop_thread(queue);
    if (queue->wake_event != nullptr) sif_event_destroy(queue->wake_event);
    if (queue->stop_event != nullptr) sif_event_destroy(queue->stop_event);
    if (queue->thread_sif != nullptr) sif_context_destroy(queue->thread_sif);
    if (queue->on_dropped != nullptr)
        while (take_oldest(queue, &queue->applying)) queue->on_dropped(&queue->applying, queue->on_dropped_user_data);
    if (queue->apply_mutex != nullptr) sif_mutex_destroy(queue->apply_mutex);
    if (queue->ring_mutex != nullptr) sif_mutex_destroy(queue->ring_mutex);
    if (queue->ring_sif != nullptr) sif_context_destroy(queue->ring_sif);
    if (queue->signal != nullptr) transport_signal_destroy(queue->signal);
    const pris_custom_alloc_t allocator = queue->service->allocator;
    allocator.free_func(allocator.user_data, queue);
}

void platmod_device_list_change_callback(platmod_t*, platmod_device_handle_t device,
                                         const platmod_device_list_changed_data_t* change, void* user_data) {
    auto* queue = static_cast<module_t*>(user_data);
    if (queue == nullptr || change == nullptr) return;
    bool dropped = false;
    lock(queue->ring_mutex);
    // This slot is free, because one slot is kept empty. With read 0 and write 15 the ring holds
    // 15 changes: this write fills slot 15, write wraps to 0 and meets read, slot 0 is given up
    // and read becomes 1, which leaves 15 again.
    device_list_change_data_t& slot = queue->ring[queue->write_index];
    slot.device_handle = device;
    std::memcpy(&slot.record, change, sizeof slot.record);
    queue->write_index = (queue->write_index + 1) % queue->capacity;
    // The oldest change is the one the next write would overwrite; it is named
    // while the lock is held and logged after.
    char dropped_id[PLATMOD_TEXT_SIZE] = {};
    if (queue->write_index == queue->read_index) {
        id_of(queue->ring[queue->read_index], dropped_id);
        queue->read_index = (queue->read_index + 1) % queue->capacity;
        dropped = true;
    }
    unlock(queue->ring_mutex);
    if (dropped) log_dropped(queue, dropped_id);
    // Signalled after the unlock, so the woken thread need not wait for this one. Without a thread
    // the change stays in the ring until module_process_device_changes is next called.
    sif_simp_event_signal(queue->wake_event);
}

void module_process_device_changes(module_t* queue) {
    if (queue == nullptr) return;
    // Another thread applying changes applies these too, in order.
    if (queue->apply_mutex != nullptr && !sif_mutex_try_lock(queue->apply_mutex)) return;
    // The handler runs with ring_mutex released, so reports can arrive while a device is being
    // created; the loop picks those up too. apply_mutex keeps two appliers from sharing the one
    // applying buffer.
    while (take_oldest(queue, &queue->applying)) {
        if (queue->service != nullptr) module_on_device_changed_handler(queue, &queue->applying);
        transport_signal_raise(queue->signal);
    }
    if (queue->apply_mutex != nullptr) sif_mutex_unlock(queue->apply_mutex);
}

void device_changes_processing_thread_proc(sif_thread*, char*, void* user_data) {
    auto* queue = static_cast<module_t*>(user_data);
    PRIS_INFO(&queue->log, PRIS_TAG_MODULE, "Device manager thread started");
    // A result of 0 means stop was signalled. One wake is enough for several reports, since the
    // call below empties the ring. A thread woken by module_stop_thread goes over the ring once
    // more before it sees the stop.
    while (sif_simp_event_timedwait(queue->stop_event, 0, 0) != 0) {
        sif_simp_event_wait(queue->wake_event, 0);
        module_process_device_changes(queue);
    }
    PRIS_INFO(&queue->log, PRIS_TAG_MODULE, "Device manager thread shutting down");
}

// Null without a queue or a signal; the incoming-data pass then waits on the sockets alone.
transport_wait_object_t* module_wait_object(module_t* queue) {
    return queue != nullptr && queue->signal != nullptr ? transport_signal_get_wait_object(queue->signal) : nullptr;
}

void module_reset_signal(module_t* queue) {
    if (queue != nullptr && queue->signal != nullptr) transport_signal_reset(queue->signal);
}
