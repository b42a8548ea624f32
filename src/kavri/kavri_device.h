// The streaming client's device and the internal layers under the exported
// kavri_ calls: creation and reconnection, the clock offset, delivery of what the
// PRP client receives, the callback pump and the checked operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/api_context.h"
#include "kavri/kavri.h"
#include "prp/prp_types.h"
#include "prp_client/prp_client.h"
#include "sif/sif.h"

extern "C" {
typedef struct platmod_t platmod_t;
typedef struct pris_t pris_t;
}

// Result of the device layer.
enum device_error_t : int32_t {
    DEVICE_ERROR_NO_ERROR = 0,
    DEVICE_ERROR_INTERNAL = 1,
    DEVICE_ERROR_NOT_SUPPORTED = 2,
    DEVICE_ERROR_INVALID_PARAMETER = 3,
    DEVICE_ERROR_CONNECTION_FAILED = 4,
    DEVICE_ERROR_BUFFER_TOO_SMALL = 5,
    DEVICE_ERROR_ALLOCATION_FAILED = 6,
    DEVICE_ERROR_OPERATION_FAILED = 7,
    DEVICE_ERROR_CONNECTION_FAILED_DRIVER = 8,
    DEVICE_ERROR_TIMED_OUT = 9,
    DEVICE_ERROR_NOT_AVAILABLE = 10,
    DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 11,
};

enum {
    KAVRI_DEVICE_SIF_STORAGE_SIZE = 1224,
    KAVRI_DEVICE_URL_SIZE = 256,
    KAVRI_MODULE_STORAGE_SIZE = 311296,
    KAVRI_INITIAL_VALUES_MAX = 25,
    KAVRI_TIMESYNC_PLACES = 11,
    KAVRI_WAIT_DEVICES_MAX = 256,
    // A legacy device gives at most three objects and every device one PRP object.
    KAVRI_WAIT_OBJECTS_MAX = KAVRI_WAIT_DEVICES_MAX * 4,
    notification_initial_values_buffer_required_mutexes_count = 1,
};

// Every callback is kept as this and called through the type its slot's record needs.
typedef void (*kavri_any_callback_t)(void);

template <typename Callback>
kavri_any_callback_t any_callback(Callback callback) {
    return reinterpret_cast<kavri_any_callback_t>(callback);
}

struct kavri_callback_slot_t {
    kavri_any_callback_t callback;
    void* user_data;
};

struct kavri_stream_slot_t {
    kavri_any_callback_t callback;
    void* user_data;
    int32_t prp_stream;  // the PRP stream (or compound stream) id that feeds it
};

struct kavri_custom_stream_entry_t {
    uint32_t custom_stream_id;
    kavri_any_callback_t callback;
    void* user_data;
};

struct kavri_callback_table_t {
    kavri_callback_slot_t notification;
    kavri_callback_slot_t properties[PRP_PROPERTYCOUNT];
    kavri_stream_slot_t streams[PRP_STREAMCOUNT];
    kavri_stream_slot_t compound_streams[PRP_COMPOUNDSTREAMCOUNT];
    kavri_custom_stream_entry_t custom_streams[KAVRI_CUSTOM_STREAMS_MAX];
    int32_t custom_stream_count;
};

struct notification_initial_values_buffer_entry_t {
    uint32_t property;
    prp_property_union_t value;
    bool for_property_callback;
    bool for_notification_callback;
};

struct notification_initial_values_buffer_t {
    sif_mutex* mutex;
    notification_initial_values_buffer_entry_t entries[KAVRI_INITIAL_VALUES_MAX];
    int32_t count;
};

struct device_timesync_sample_t {
    int64_t request_time_us;
    int64_t response_time_us;
    int64_t round_trip_us;
    int64_t device_time_us;
    int64_t offset_us;
};

struct device_timesync_t {
    device_timesync_sample_t samples[KAVRI_TIMESYNC_PLACES];
    int32_t oldest;
    int32_t next;
    // Written by an exchange under the device mutex, read by delivering threads.
    std::atomic<int64_t> clock_offset_us;
};

// Which notifications of a property are started: for the notification callback,
// for the property's own callback.
enum { KAVRI_SIDE_NOTIFICATION = 0, KAVRI_SIDE_PROPERTY = 1 };

// Samples lost in this process, per PRP stream, then per compound stream, then
// per stream the legacy module delivers itself, and the notifications. A gap
// stays open while processing steps keep losing samples of its stream; it is
// told when a step loses none, or after a second of steady loss.
enum device_loss_slot_t : int {
    DEVICE_LOSS_COMPOUND = int(PRP_STREAMCOUNT),
    DEVICE_LOSS_GAZE_RAW = DEVICE_LOSS_COMPOUND + int(PRP_COMPOUNDSTREAMCOUNT),
    DEVICE_LOSS_FOVEATED_POINT,
    DEVICE_LOSS_SYNCPORT,
    DEVICE_LOSS_EYE_IMAGE,
    DEVICE_LOSS_CLEAN_IR_IMAGE,
    DEVICE_LOSS_NOTIFICATIONS,
    DEVICE_LOSS_SLOTS
};
struct device_losses_t {
    uint64_t open[DEVICE_LOSS_SLOTS];  // the processing thread's
    int64_t open_since_us[DEVICE_LOSS_SLOTS];
    bool any_open;  // whether an open count is above 0 (the processing thread's)
    std::atomic<uint64_t> told[DEVICE_LOSS_SLOTS];  // told, not yet taken
    std::atomic<bool> any_told;                      // set after a told count grew
};

struct kavri_device_t {
    kavri_api_t* api;
    alignas(8) unsigned char sif_storage[KAVRI_DEVICE_SIF_STORAGE_SIZE];
    sif_ctx* sif;
    sif_mutex* callback_mutex;  // the callback table; held while a user callback runs
    sif_mutex* device_mutex;    // checked operations and reconnection
    platmod_t* module;          // legacy path only
    void* module_storage;       // legacy path only, owned even when the module was refused
    pris_t* service;            // legacy path only
    char url[KAVRI_DEVICE_URL_SIZE];
    prp_client_t* prp;
    alignas(8) unsigned char prp_storage[PRP_CLIENT_STORAGE_SIZE];
    prp_command_device_connect_response_t connect_response;
    notification_initial_values_buffer_t initial_values;
    bool notification_flags[PRP_PROPERTYCOUNT][2];  // under the device mutex
    bool calibration_started;
    device_timesync_t timesync;
    kavri_callback_table_t callbacks;
    device_losses_t losses;
};

// ---------------------------------------------------------------- error lines

// Names: "KAVRI_ERROR_..." / "DEVICE_ERROR_...", or an "Undefined ..." text in a
// buffer of the calling thread.
const char* string_from_kavri_error(kavri_error_t error);
const char* string_from_device_error(device_error_t error);

// One line "%s(%i): error \"%s\" (%08x) in function \"%s\"" through the context.
void log_error_line(kavri_api_t* api, kavri_log_level_t level, const char* file, int line,
                    const char* name, uint32_t code, const char* function);

#define KAVRI_LOG_ERROR(api, error)                                                              \
    log_error_line((api), KAVRI_LOG_LEVEL_ERROR, source_file, __LINE__,                          \
                   string_from_kavri_error(kavri_error_t(error)), uint32_t(error), __func__)
#define KAVRI_LOG_ERROR_AT(api, level, error)                                                    \
    log_error_line((api), (level), source_file, __LINE__,                                        \
                   string_from_kavri_error(kavri_error_t(error)), uint32_t(error), __func__)
#define DEVICE_LOG_ERROR(api, error)                                                             \
    log_error_line((api), KAVRI_LOG_LEVEL_ERROR, source_file, __LINE__,                          \
                   string_from_device_error(device_error_t(error)), uint32_t(error), __func__)
#define DEVICE_LOG_ERROR_AT(api, level, error)                                                   \
    log_error_line((api), (level), source_file, __LINE__,                                        \
                   string_from_device_error(device_error_t(error)), uint32_t(error), __func__)

// The rule of every exported family call: a failure, its own or passed on by a
// core, is logged once more under the call's source file and name; with no
// device or context there is nothing to log to. Returns the result.
kavri_error_t kavri_logged_result(kavri_api_t* api, kavri_error_t result, const char* file, int line,
                                  const char* function);
#define KAVRI_RESULT(device, result)                                                             \
    kavri_logged_result((device) != nullptr ? (device)->api : nullptr, (result), source_file, __LINE__, __func__)
#define KAVRI_API_RESULT(api, result) kavri_logged_result((api), (result), source_file, __LINE__, __func__)

// ---------------------------------------------------------- code conversions

kavri_error_t kavri_error_from_prp_error_enum(prp_error_enum_t error);
kavri_error_t kavri_property_map_error(kavri_error_t error);
device_error_t device_error_from_prp_timesync_error(prp_error_enum_t error);
// What the exported create, processing, reconnect and clock calls answer for a device result.
kavri_error_t kavri_error_from_create_result(device_error_t error);
kavri_error_t kavri_error_from_process_result(device_error_t error);
kavri_error_t kavri_error_from_timesync_result(device_error_t error);
uint32_t prp_field_of_use_from_kavri_field_of_use(int32_t field_of_use);
prp_stream_enum_t prp_stream_enum_from_stream(int32_t stream);
prp_compound_stream_enum_t prp_compound_stream_enum_from_stream(int32_t stream);
prp_stream_enum_t prp_stream_enum_from_internal_stream(int32_t stream);
prp_property_enum_t prp_property_from_kavri_state(int32_t state);

// ------------------------------------------------------------------- guard

// Sets the calling thread's callback-in-progress flag for a scope and puts back
// what it found, so that a nested scope never clears an outer one.
class callback_guard {
public:
    explicit callback_guard(kavri_api_t* api) : api_(api), was_(is_callback_in_progress(api)) {
        if (!was_) set_callback_in_progress(api_, true);
    }
    ~callback_guard() {
        if (!was_) set_callback_in_progress(api_, false);
    }
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;

private:
    kavri_api_t* api_;
    bool was_;
};

// ------------------------------------------------------------------ device

// Holds one of the device's mutexes for a scope.
class device_mutex_scope {
public:
    explicit device_mutex_scope(sif_mutex* mutex) : mutex_(mutex) { sif_mutex_lock(mutex_); }
    ~device_mutex_scope() { sif_mutex_unlock(mutex_); }
    device_mutex_scope(const device_mutex_scope&) = delete;
    device_mutex_scope& operator=(const device_mutex_scope&) = delete;

private:
    sif_mutex* mutex_;
};

struct device_lock : device_mutex_scope {
    explicit device_lock(kavri_device_t* device) : device_mutex_scope(device->device_mutex) {}
};

struct callback_lock : device_mutex_scope {
    explicit callback_lock(kavri_device_t* device) : device_mutex_scope(device->callback_mutex) {}
};

// The shape of every subscription, with the device mutex held: `check` refuses
// a taken slot and `record` fills it, both under the callback mutex, before
// `send` issues the request without it (see device_stream_subscribe), so what
// another thread processes while the request waits finds its callback. A
// refused request empties the slot again with `unrecord`. Check and send give
// KAVRI_ERROR_NO_ERROR or a refusal they have logged.
template <typename Check, typename Send, typename Record, typename Unrecord>
kavri_error_t subscribe_recorded(kavri_device_t* device, Check check, Send send, Record record, Unrecord unrecord) {
    {
        callback_lock lock(device);
        const kavri_error_t free = check();
        if (free != KAVRI_ERROR_NO_ERROR) return free;
        record();
    }
    const kavri_error_t sent = send();
    if (sent != KAVRI_ERROR_NO_ERROR) {
        callback_lock lock(device);
        unrecord();
    }
    return sent;
}

device_error_t device_create(kavri_api_t* api, kavri_device_t** out, const char* url, int32_t field_of_use);
void device_destroy(kavri_device_t* device);
device_error_t device_reconnect(kavri_device_t* device);
void device_receive_on_connected(prp_client_t* client, const prp_command_device_connect_response_t* response,
                                 void* device);
bool device_has_module(const kavri_device_t* device);

// --------------------------------------------------------------- clock offset

// The estimate's rule without a clock: one accepted or ignored exchange.
device_error_t device_timesync_add_sample(device_timesync_t* window, const prp_client_timesync_data_t& data);
void device_timesync_reset(device_timesync_t* window);
device_error_t device_timesync(kavri_api_t* api, device_timesync_t* window, prp_client_t* client,
                               prp_client_timesync_data_t* out);
// After a connect: empty the window, then up to four exchanges when supported.
void device_timesync_after_connect(kavri_device_t* device);
int64_t system_time_from_device_time(int64_t device_time_us, int64_t offset_us);

// ------------------------------------------------------------------ delivery

void receive_stream_prp(prp_stream_enum_t stream, const prp_stream_union_t* payload, void* device);
void receive_compound_stream_prp(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* payload,
                                 void* device);
void receive_notification_prp(const prp_property_notification_t* notification, void* device);
// The PRP client's stream, compound-stream and notification callbacks, for this device.
void set_delivery_callbacks(kavri_device_t* device, prp_client_config_t* config);
void receive_property_value(kavri_device_t* device, uint32_t property, const prp_property_union_t* value,
                            bool to_property_callback, bool to_notification_callback);
bool kavri_notification_is_implemented_as_property(uint32_t property);

bool notification_initial_values_buffer_create(notification_initial_values_buffer_t* buffer, sif_ctx* sif);
void notification_initial_values_buffer_destroy(notification_initial_values_buffer_t* buffer);
bool notification_initial_values_buffer_add(notification_initial_values_buffer_t* buffer, uint32_t property,
                                            const prp_property_union_t* value, bool for_property_callback);
bool notification_initial_values_buffer_remove(notification_initial_values_buffer_t* buffer, uint32_t property,
                                               bool for_property_callback);
bool notification_initial_values_buffer_pop(notification_initial_values_buffer_t* buffer,
                                            notification_initial_values_buffer_entry_t* entry);
int notification_initial_values_buffer_get_count(notification_initial_values_buffer_t* buffer);
void notification_initial_values_buffer_clear(notification_initial_values_buffer_t* buffer);

// --------------------------------------------------------------------- pump

// 0 when something may be ready or there was nothing to wait on, 1 on time-out.
int wait_for_callbacks(int device_count, kavri_device_t** devices, int64_t timeout_us, kavri_api_t* api);
device_error_t process_callbacks(kavri_device_t* device);
void clear_callback_buffers(kavri_device_t* device);

// ---------------------------------------------------------- checked operations

kavri_error_t kavri_stream_subscribe(kavri_device_t* device, int32_t stream, kavri_any_callback_t callback,
                                     void* user_data);
kavri_error_t kavri_stream_unsubscribe(kavri_device_t* device, int32_t stream);
kavri_error_t kavri_internal_stream_subscribe(kavri_device_t* device, int32_t stream,
                                              kavri_any_callback_t callback, void* user_data);
kavri_error_t kavri_internal_stream_unsubscribe(kavri_device_t* device, int32_t stream);
kavri_error_t kavri_compound_stream_subscribe(kavri_device_t* device, int32_t stream,
                                              kavri_any_callback_t callback, void* user_data);
kavri_error_t kavri_compound_stream_unsubscribe(kavri_device_t* device, int32_t stream);
kavri_error_t device_stream_subscribe(kavri_device_t* device, prp_stream_enum_t stream,
                                      kavri_any_callback_t callback, void* user_data);
kavri_error_t device_stream_unsubscribe(kavri_device_t* device, prp_stream_enum_t stream);
kavri_error_t device_compound_stream_subscribe(kavri_device_t* device, prp_compound_stream_enum_t stream,
                                               kavri_any_callback_t callback, void* user_data);
kavri_error_t device_compound_stream_unsubscribe(kavri_device_t* device, prp_compound_stream_enum_t stream);

kavri_error_t kavri_property_subscribe(kavri_device_t* device, prp_property_enum_t property,
                                       kavri_any_callback_t callback, void* user_data);
kavri_error_t kavri_property_unsubscribe(kavri_device_t* device, prp_property_enum_t property);
// Both with the device mutex held, and not the callback mutex: they send a
// PRP request (see device_stream_subscribe). The notification flags change
// only under the device mutex.
kavri_error_t kavri_property_notification_start(kavri_device_t* device, prp_property_enum_t property,
                                                bool for_property_callback, bool without_initial_value);
kavri_error_t kavri_property_notification_stop(kavri_device_t* device, prp_property_enum_t property,
                                               bool for_property_callback);

kavri_error_t kavri_property_get(kavri_device_t* device, prp_property_enum_t property,
                                 prp_client_property_callback_t receiver, void* user_data);
kavri_error_t kavri_property_set(kavri_device_t* device, prp_property_enum_t property,
                                 const prp_property_union_t* value);
kavri_error_t kavri_command(kavri_device_t* device, prp_command_enum_t command,
                            const prp_command_request_union_t* request, prp_client_command_callback_t receiver,
                            void* user_data);

typedef kavri_error_t (*kavri_legacy_operation_t)(platmod_t* module, void* user_data);
kavri_error_t kavri_perform_with_legacy_ktp_platmod(kavri_device_t* device, kavri_legacy_operation_t operation,
                                                    void* user_data);

// Runs operation(module) through kavri_perform_with_legacy_ktp_platmod.
template <typename Operation>
kavri_error_t with_legacy_module(kavri_device_t* device, Operation operation) {
    return kavri_perform_with_legacy_ktp_platmod(
        device, [](platmod_t* module, void* context) { return (*static_cast<Operation*>(context))(module); },
        &operation);
}

// The operation that calls platmod_ktp_<name>(module, args...). Without the
// module's legacy-only operations no device has a module, so it is never run.
template <typename... Args>
kavri_error_t legacy_operation_missing(const Args&...) {
    return KAVRI_ERROR_NOT_SUPPORTED;
}
#if KAVRI_LEGACY_OPERATIONS
#define KAVRI_LEGACY_CALL(name, ...) \
    [&](platmod_t* module) { return platmod_ktp_##name(module __VA_OPT__(, ) __VA_ARGS__); }
#else
#define KAVRI_LEGACY_CALL(name, ...) [&](platmod_t*) { return legacy_operation_missing(__VA_ARGS__); }
#endif

// Support queries, read from the cached connect response (or the module).
bool supports_stream(kavri_device_t* device, int32_t stream);
bool supports_internal_stream(kavri_device_t* device, int32_t stream);
bool supports_compound_stream_internal(kavri_device_t* device, uint32_t compound_stream);
bool compound_stream_has_part(kavri_device_t* device, uint32_t compound_stream, uint32_t part);
bool property_get_supported(kavri_device_t* device, uint32_t property);
bool property_set_supported(kavri_device_t* device, uint32_t property);
bool property_enumerate_supported(kavri_device_t* device, uint32_t property);
bool property_notification_supported(kavri_device_t* device, uint32_t property);
bool command_supported(kavri_device_t* device, uint32_t command);
bool stream_listed(kavri_device_t* device, uint32_t stream);

// ------------------------------------------------------------- legacy path

// The embedded legacy path: module and service built and pumped by the device.
// Each of these is a no-op (or false) on a device of the remote path.
device_error_t legacy_path_open(kavri_device_t* device, char* prp_url, size_t prp_url_size);
void legacy_path_close(kavri_device_t* device);
void custom_wait(void* device);
device_error_t legacy_process(kavri_device_t* device, int64_t clock_offset_us);
bool legacy_data_in_buffer(kavri_device_t* device);
// After a processing step: what the module and the service lost in it, added
// to the device's gaps (kavri_stream_losses.cpp).
void legacy_collect_losses(kavri_device_t* device);
// One processing step's losses of every slot, added to the slots' gaps
// (processing thread).
void device_note_step_losses(kavri_device_t* device, const uint64_t (&lost)[DEVICE_LOSS_SLOTS]);
void legacy_clear_buffers(kavri_device_t* device);
bool legacy_reconnect_module(kavri_device_t* device);
bool supports_legacy_stream(kavri_device_t* device, int32_t stream);
bool supports_internal_legacy_stream(kavri_device_t* device, int32_t stream);
bool legacy_user_presence_supported(kavri_device_t* device);
kavri_supported_t legacy_capability_supported(kavri_device_t* device, int32_t capability);
kavri_error_t legacy_get_track_box(platmod_t* module, void* track_box);
// The module's own notification subscription; NOT_SUPPORTED without the module's operations.
kavri_error_t legacy_notifications_subscribe(kavri_device_t* device, kavri_notification_callback_t callback,
                                             void* user_data);
kavri_error_t legacy_notifications_unsubscribe(kavri_device_t* device);
kavri_error_t legacy_eyeball_center_supported(kavri_device_t* device, kavri_supported_t* supported);

// The wait objects of one legacy device for one wait.
struct legacy_wait_objects_t {
    transport_wait_object_t* command_connection;
    transport_wait_object_t* command_wants_tracker;
    transport_wait_object_t* command_finished;
    transport_wait_object_t* data_dispatched;
    transport_wait_object_t* services_subscription;
    bool acquired;
};
bool legacy_get_wait_objects(kavri_device_t* device, legacy_wait_objects_t* out);
void legacy_release_wait_objects(kavri_device_t* device);
