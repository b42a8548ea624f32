// The callback pump: a wait over several devices and the processing step that
// hands one device's data to its callbacks on the calling thread.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Lets a caller sleep until a device may have something to deliver, then deliver it.
// wait_for_callbacks gathers the wait objects of several devices, sleeps on them and gives back
// what it holds; it runs no callbacks. process_callbacks is then called for a single device and
// drains the module, the stored initial values and the PRP subscriptions, in that order.
// clear_callback_buffers runs that same step with the callback table emptied, so pending data is
// used up undelivered.
constexpr const char* source_file = "internal_device";

// One device's part in a wait. legacy_known stays set after the objects are given back, so the
// command's end can still be waited for, while legacy_held makes sure that each taking is released
// once.
struct wait_entry {
    kavri_device_t* device;
    int32_t index;
    transport_wait_object_t* prp;  // the PRP client's subscription channel, while taken
    legacy_wait_objects_t legacy;  // a legacy device's objects, once the module gave them
    bool legacy_known;
    bool legacy_held;  // to be given back
};

// A device with a module is asked through the module, another through its stored initial values.
// The first with data ends the search.
bool any_has_data(int count, kavri_device_t** devices) {
    for (int i = 0; i < count; ++i) {
        kavri_device_t* device = devices[i];
        const bool has_data = device_has_module(device)
                                  ? legacy_data_in_buffer(device)
                                  : notification_initial_values_buffer_get_count(&device->initial_values) > 0;
        if (has_data) return true;
    }
    return false;
}

// Rebuilt for each pass, because on_ready can change acquired and with it the objects that matter.
// A device adds at most four, three legacy and one PRP, so the list needs room for four times
// used.
int build_wait_list(const wait_entry* entries, int used, transport_wait_object_t** list) {
    int n = 0;
    for (int i = 0; i < used; ++i) {
        const wait_entry& e = entries[i];
        if (e.legacy_known) {
            const legacy_wait_objects_t& o = e.legacy;
            if (o.acquired) {
                if (o.command_connection != nullptr && o.command_wants_tracker != nullptr) {
                    list[n++] = o.command_connection;
                    list[n++] = o.command_wants_tracker;
                }
                if (o.services_subscription != nullptr) list[n++] = o.services_subscription;
            } else if (o.data_dispatched != nullptr && o.command_finished != nullptr) {
                list[n++] = o.data_dispatched;
                list[n++] = o.command_finished;
            }
        }
        if (e.prp != nullptr) list[n++] = e.prp;
    }
    return n;
}

// What the ready object means for the wait: the remaining time, now.
int64_t on_ready(wait_entry* entries, int used, transport_wait_object_t* ready, int count,
                 kavri_device_t** devices, int64_t remaining) {
    for (int i = 0; i < used; ++i) {
        wait_entry& e = entries[i];
        if (!e.legacy_known) continue;
        if (e.legacy.acquired && ready == e.legacy.command_wants_tracker) {
            // A command on another thread wants the tracker: let it have it and
            // wait for the command to finish.
            if (e.legacy_held) legacy_release_wait_objects(e.device);
            // With acquired cleared, the next list holds data_dispatched and command_finished for
            // this device instead.
            e.legacy_held = false;
            e.legacy.acquired = false;
            // Data may have come in meanwhile; 0 then ends the wait, otherwise the remaining time
            // is kept.
            return any_has_data(count, devices) ? 0 : remaining;
        }
        if (!e.legacy.acquired && ready == e.legacy.command_finished) {
            // The command is done: try to take the tracker again.
            legacy_wait_objects_t again;
            std::memset(&again, 0, sizeof again);
            // On success the new objects are marked as held so that the final cleanup releases
            // them. The wait ends either way.
            if (legacy_get_wait_objects(e.device, &again)) {
                e.legacy = again;
                e.legacy_held = true;
            }
            return 0;
        }
    }
    // Other objects, such as a PRP channel, mean there may be data, so the wait is over.
    return 0;
}

}  // namespace

// Returns 1 only when the transport wait times out. Refused arguments, ready data, a failed wait
// and a wake-up all give 0, so 0 does not promise data.
int wait_for_callbacks(int device_count, kavri_device_t** devices, int64_t timeout_us, kavri_api_t* api) {
    if (device_count <= 0 || device_count > KAVRI_WAIT_DEVICES_MAX || devices == nullptr) return 0;
    if (any_has_data(device_count, devices)) return 0;

    wait_entry entries[KAVRI_WAIT_DEVICES_MAX];
    transport_wait_object_t* list[KAVRI_WAIT_OBJECTS_MAX];

    int used = 0;
    for (int i = 0; i < device_count; ++i) {
        kavri_device_t* device = devices[i];
        wait_entry& e = entries[used];
        // Clears legacy_known for a device without a module, and whatever a skipped device left in
        // this slot.
        std::memset(&e, 0, sizeof e);
        e.device = device;
        e.index = i;
        e.prp = prp_client_acquire_wait_object(device->prp);
        if (device_has_module(device)) {
            e.legacy_known = legacy_get_wait_objects(device, &e.legacy);
            e.legacy_held = e.legacy_known;
        }
        // A device with nothing to wait on does not advance used, so the next one takes over its
        // slot.
        if (e.prp != nullptr || e.legacy_known) ++used;
    }

    int result = 0;
    int64_t last = 0;
    internal_system_clock(api, &last);
    int64_t remaining = timeout_us;
    // A timeout of 0 still polls once; a negative one skips the loop and returns 0.
    while (remaining >= 0) {
        const int n = build_wait_list(entries, used, list);
        // With nothing to wait on, the call returns at once instead of sleeping out the timeout.
        if (n == 0) {
            remaining = 0;
        } else {
            int index = -1;
            const transport_error_t waited = transport_wait(list, n, uint64_t(remaining), &index);
            if (waited == TRANSPORT_ERROR_TIMED_OUT) {
                result = 1;
                remaining = 0;
            } else if (waited != TRANSPORT_ERROR_NO_ERROR || index < 0 || index >= n) {
                remaining = 0;  // the next processing step finds out what happened
            } else {
                remaining = on_ready(entries, used, list[index], device_count, devices, remaining);
            }
        }
        if (remaining <= 0) break;
        int64_t now = 0;
        internal_system_clock(api, &now);
        // Takes off the time since the last reading, so wake-ups do not extend the timeout:
        // 1000000 with a wake-up after 300000 leaves 700000.
        remaining -= now - last;
        last = now;
    }

    // Runs however the loop ended, so no PRP channel or module object stays taken.
    for (int i = 0; i < used; ++i) {
        wait_entry& e = entries[i];
        if (e.prp != nullptr) prp_client_release_wait_object(e.device->prp);
        if (e.legacy_held) legacy_release_wait_objects(e.device);
    }
    return result;
}

device_error_t process_callbacks(kavri_device_t* device) {
    kavri_api_t* api = device->api;
    // One scope for the whole step: the module's own scope inside finds it set,
    // and the service step between calls nothing that asks.
    callback_guard guard(api);
    if (device_has_module(device)) {
        // Relaxed is enough, as only the offset itself is read and no other data depends on it.
        const device_error_t processed =
            legacy_process(device, device->timesync.clock_offset_us.load(std::memory_order_relaxed));
        // A failed module ends the step here, leaving the initial values in their buffer.
        if (processed != DEVICE_ERROR_NO_ERROR) {
            DEVICE_LOG_ERROR(api, DEVICE_ERROR_CONNECTION_FAILED);
            return DEVICE_ERROR_CONNECTION_FAILED;
        }
    }

    notification_initial_values_buffer_entry_t entry;
    // Emptied before the subscriptions are processed, so stored values go out ahead of newly
    // received ones.
    while (notification_initial_values_buffer_pop(&device->initial_values, &entry))
        receive_property_value(device, entry.property, &entry.value, entry.for_property_callback,
                               entry.for_notification_callback);

    const prp_error_enum_t received = prp_client_process_subscriptions(device->prp);
    if (received == PRP_ERROR_ENUM_NO_ERROR) return DEVICE_ERROR_NO_ERROR;
    // The two connection failures keep their own codes; other PRP errors become internal.
    const device_error_t error = received == PRP_ERROR_ENUM_CONNECTION_FAILED ? DEVICE_ERROR_CONNECTION_FAILED
                                 : received == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER
                                     ? DEVICE_ERROR_CONNECTION_FAILED_DRIVER
                                     : DEVICE_ERROR_INTERNAL;
    DEVICE_LOG_ERROR(api, error);
    return error;
}

// The table is copied aside and restored whole, so subscriptions survive the clearing.
void clear_callback_buffers(kavri_device_t* device) {
    if (device_has_module(device)) legacy_clear_buffers(device);
    kavri_callback_table_t saved;
    sif_mutex_lock(device->callback_mutex);
    std::memcpy(&saved, &device->callbacks, sizeof saved);
    std::memset(&device->callbacks, 0, sizeof device->callbacks);
    sif_mutex_unlock(device->callback_mutex);

    // The result is not passed on; a failure shows only in the log.
    process_callbacks(device);

    sif_mutex_lock(device->callback_mutex);
    std::memcpy(&device->callbacks, &saved, sizeof saved);
    sif_mutex_unlock(device->callback_mutex);
}
