#include "research/stream_messages.h"
#include "research/eyetracker.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "kavri/kavri.h"
#include "research/eyetrackercache.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"
#include "research/stream_pump.h"
#include "research/subscription.h"
#include "research/time_synchronization.h"

struct KavriRynEyeTracker {
    // Texts, name flag, capabilities, status and the fields after the check
    // handle are guarded by data_lock. A text is never NULL once created.
    char* address = nullptr;
    char* device_name = nullptr;
    char* serial_number = nullptr;
    char* model = nullptr;
    char* firmware_version = nullptr;
    char* runtime_version = nullptr;
    char* browser_name = nullptr;
    int name_flag = 0;
    int capabilities = 0;
    int status = KAVRI_RYN_STATUS_UNINITIALIZED;

    // Every thread waiting for a check is woken when the status leaves 12.
    std::mutex ready_mutex;
    std::condition_variable ready;

    // Emptied at destruction, so nothing is queued on a destroyed executor.
    std::mutex tasks_mutex;
    kavri_tasks_context_t* tasks = nullptr;

    kavri_device_t* device = nullptr;  // task thread only
    kavri_threads_mutex_t* data_lock = nullptr;

    kavri_tasks_task_t* connection_check = nullptr;  // under check_lock, like closing
    kavri_threads_mutex_t* check_lock = nullptr;
    std::atomic<bool> closing{false};

    int last_check_result = 0;  // task thread only
    bool connected_at_last_check = false;  // task thread only
    kavri_linked_list_t* periodic_calls = nullptr;

    int user_position_guide_supported = 0;
    int calibration_id = 0;
    int calibration_state = 0;
    kavri_display_area_t display_area{};
    int running_protocol = 0;

    std::atomic<time_synchronization_clock*> clock{nullptr};
    // The one blocking request of the tracker's pump thread, while it waits; its
    // stop withdraws it (under pump_wait_lock).
    std::mutex pump_wait_lock;
    kavri_tasks_task_t* pump_request = nullptr;
    std::atomic<bool> pump_stopping{false};  // written under pump_wait_lock
    std::atomic<int> references{1};  // the cache's
    // Set when the destruction is done; the object itself is kept (see retire).
    std::atomic<bool> retired{false};
    KavriRynEyeTracker* next_retired = nullptr;
};

struct eyetracker_periodic_call {
    KavriRynEyeTracker* eyetracker;
    eyetracker_request_t function;
    void* user_data;
    kavri_tasks_task_t* task;
};

namespace {

constexpr int connection_check_period_ms = 2000;
constexpr uint32_t creation_retry_ms = 200;

// The tracker whose task thread this is (each executor thread serves one tracker).
thread_local KavriRynEyeTracker* task_thread_of = nullptr;

// Under the data lock. When memory runs out the old text stays.
void replace_text(char*& field, const char* text) {
    char* copy = kavri_text_copy(text);
    if (copy == nullptr) return;
    std::free(field);
    field = copy;
}

struct data_scope {
    explicit data_scope(KavriRynEyeTracker* t) : mutex(t->data_lock) { kavri_threads_mutex_lock(mutex); }
    ~data_scope() { kavri_threads_mutex_unlock(mutex); }
    data_scope(const data_scope&) = delete;
    data_scope& operator=(const data_scope&) = delete;
    kavri_threads_mutex_t* mutex;
};

char* const* property_field(KavriRynEyeTracker* t, int property) {
    switch (property) {
        case EYETRACKER_PROPERTY_ADDRESS: return &t->address;
        case EYETRACKER_PROPERTY_DEVICE_NAME: return &t->device_name;
        case EYETRACKER_PROPERTY_SERIAL_NUMBER: return &t->serial_number;
        case EYETRACKER_PROPERTY_MODEL: return &t->model;
        case EYETRACKER_PROPERTY_FIRMWARE_VERSION: return &t->firmware_version;
        case EYETRACKER_PROPERTY_RUNTIME_VERSION: return &t->runtime_version;
        default: return nullptr;
    }
}

void free_parts(KavriRynEyeTracker* t) {
    for (char** text : {&t->address, &t->device_name, &t->serial_number, &t->model, &t->firmware_version,
                        &t->runtime_version, &t->browser_name}) {
        std::free(*text);
        *text = nullptr;
    }
    kavri_linked_list_destroy(t->periodic_calls);
    t->periodic_calls = nullptr;
    kavri_tasks_context_destroy(t->tasks);
    t->tasks = nullptr;
    kavri_threads_mutex_destroy(t->check_lock);
    t->check_lock = nullptr;
    kavri_threads_mutex_destroy(t->data_lock);
    t->data_lock = nullptr;
}

// Handed-out trackers are never freed while the library is loaded: a handle the
// application kept past its tracker's end must never name a newer tracker at the
// same address. What the tracker owned goes; the bare object stays on this list.
std::atomic<KavriRynEyeTracker*> retired_trackers{nullptr};

void retire(KavriRynEyeTracker* t) {
    free_parts(t);
    t->next_retired = retired_trackers.load(std::memory_order_relaxed);
    while (!retired_trackers.compare_exchange_weak(t->next_retired, t, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    }
}

// May this thread wait for the tracker's task thread now? Not on that thread
// itself, and not on the tracker's pump thread once its stop began: the stop
// joins this thread.
bool may_wait_for_task_thread(KavriRynEyeTracker* t);

// Queues a one-shot task, waits for it when asked and drops the caller's
// reference; false when nothing was queued (no executor any more, or no memory).
bool add_task(KavriRynEyeTracker* t, kavri_tasks_function_t function, void* argument, bool wait) {
    kavri_tasks_task_t* task;
    {
        std::lock_guard<std::mutex> hold(t->tasks_mutex);
        task = kavri_tasks_task_add(t->tasks, function, argument);
    }
    if (task == nullptr) return false;
    if (wait && may_wait_for_task_thread(t)) kavri_tasks_task_wait(task);
    kavri_tasks_task_release(nullptr, task);
    return true;
}

void report_connection_change(KavriRynEyeTracker* t, int type) {
    KavriRynNotification notification;
    std::memset(&notification, 0, sizeof notification);
    notification.system_time_stamp = get_system_time_stamp();
    notification.notification_type = type;
    report_notification(t, &notification);
}


void destroy_context_task(void* argument) {
    auto* t = static_cast<KavriRynEyeTracker*>(argument);
    task_thread_of = t;
    subscription_destroy_context(t, &t->device);
}

int connect_device_context(KavriRynEyeTracker* t, kavri_device_t** device) {
    text_copy address(eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS));
    if (address.get()[0] == '\0') return KAVRI_RYN_STATUS_VL_CONNECTION_FAILED;
    kavri_api_t* api = vl_api_context.load(std::memory_order_acquire);
    kavri_error_t error = kavri_device_create(api, address.get(), KAVRI_FIELD_OF_USE_ANALYTICAL, device);
    if (error == KAVRI_ERROR_CONNECTION_FAILED) {
        if (eyetracker_pause(t, creation_retry_ms) != 0) return KAVRI_RYN_STATUS_FATAL_ERROR;
        error = kavri_device_create(api, address.get(), KAVRI_FIELD_OF_USE_ANALYTICAL, device);
    }
    const int status = convert_vl_error_code(error);
    if (status != KAVRI_RYN_STATUS_OK) {
        *device = nullptr;
        return status;
    }
    subscription_subscribe_all(t, *device);
    return KAVRI_RYN_STATUS_OK;
}

// On the task thread: connects a tracker that is connected or connecting and has
// no device; a failed tracker answers its status, a closing one FATAL_ERROR.
int ensure_connected(KavriRynEyeTracker* t) {
    if (t->closing.load()) return KAVRI_RYN_STATUS_FATAL_ERROR;
    const int status = eyetracker_get_status(t);
    if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED) return status;
    if (t->device != nullptr) return KAVRI_RYN_STATUS_OK;
    const int result = connect_device_context(t, &t->device);
    if (result != KAVRI_RYN_STATUS_OK) return result;
    if (t->last_check_result != 0) {
        text_copy address(eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS));
        text_copy serial(eyetracker_copy_property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER));
        log_message(KAVRI_LOG_LEVEL_INFORMATION, "Connection to eye tracker restored %s (%s)", address.get(),
                    serial.get());
        report_connection_change(t, KAVRI_RYN_NOTIFICATION_CONNECTION_RESTORED);
        t->last_check_result = 0;
    }
    return KAVRI_RYN_STATUS_OK;
}

struct device_identity {
    kavri_device_info_t info;
    char name[EYETRACKER_DEVICE_NAME_SIZE];
    int name_flag;
    int capabilities;
};

void set_data(KavriRynEyeTracker* t, const device_identity& d) {
    {
        data_scope hold(t);
        replace_text(t->device_name, d.name);
        replace_text(t->serial_number, d.info.serial_number);
        replace_text(t->model, d.info.model);
        replace_text(t->firmware_version, d.info.firmware_version);
        replace_text(t->runtime_version, d.info.runtime_build_version);
        t->name_flag = d.name_flag;
        t->capabilities = d.capabilities;
    }
    eyetracker_set_status(t, KAVRI_RYN_STATUS_OK);
}

char* copy_browser_name(KavriRynEyeTracker* t) {
    data_scope hold(t);
    return kavri_text_copy(t->browser_name);
}

int name_flag_of(KavriRynEyeTracker* t) {
    data_scope hold(t);
    return t->name_flag;
}

// Reads identity and capabilities; the first failing query ends the chain.
kavri_error_t read_identity(kavri_device_t* device, device_identity& d, int* user_position_guide) {
    kavri_error_t error = kavri_get_device_info(device, &d.info);
    auto capability = [&](kavri_capability_t id, int bit) {
        kavri_supported_t answer = KAVRI_NOT_SUPPORTED;
        if (error == KAVRI_ERROR_NO_ERROR) error = kavri_capability_supported(device, id, &answer);
        if (error == KAVRI_ERROR_NO_ERROR && answer == KAVRI_SUPPORTED) d.capabilities |= bit;
    };
    auto stream = [&](kavri_stream_t id, int bit) {
        kavri_supported_t answer = KAVRI_NOT_SUPPORTED;
        if (error == KAVRI_ERROR_NO_ERROR) error = kavri_stream_supported(device, id, &answer);
        if (error == KAVRI_ERROR_NO_ERROR && answer == KAVRI_SUPPORTED) d.capabilities |= bit;
    };
    capability(KAVRI_CAPABILITY_CAN_SET_DISPLAY_AREA, KAVRI_RYN_CAP_DISPLAY_AREA_WRITABLE);
    stream(KAVRI_STREAM_DIGITAL_SYNCPORT, KAVRI_RYN_CAP_EXTERNAL_SIGNAL);
    stream(KAVRI_STREAM_DIAGNOSTICS_IMAGE, KAVRI_RYN_CAP_EYE_IMAGES);
    stream(KAVRI_STREAM_GAZE_DATA, KAVRI_RYN_CAP_GAZE_DATA);
    stream(KAVRI_STREAM_WEARABLE_ADVANCED, KAVRI_RYN_CAP_HMD_GAZE_DATA);
    stream(KAVRI_STREAM_WEARABLE_CONSUMER, KAVRI_RYN_CAP_HMD_GAZE_DATA);
    capability(KAVRI_CAPABILITY_CALIBRATION_2D, KAVRI_RYN_CAP_SCREEN_CALIBRATION);
    capability(KAVRI_CAPABILITY_CALIBRATION_PER_EYE, KAVRI_RYN_CAP_MONOCULAR_CALIBRATION);
    capability(KAVRI_CAPABILITY_CALIBRATION_3D, KAVRI_RYN_CAP_HMD_CALIBRATION);
    if (error == KAVRI_ERROR_NO_ERROR) {
        kavri_supported_t answer = KAVRI_NOT_SUPPORTED;
        error = kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, &answer);
        if (error == KAVRI_ERROR_NO_ERROR && answer == KAVRI_SUPPORTED) d.capabilities |= KAVRI_RYN_CAP_EYE_OPENNESS;
    }
    if (error == KAVRI_ERROR_NO_ERROR) {
        kavri_supported_t answer = KAVRI_NOT_SUPPORTED;
        error = kavri_lens_configuration_writable(device, &answer);
        if (error == KAVRI_ERROR_NO_ERROR && answer == KAVRI_SUPPORTED)
            d.capabilities |= KAVRI_RYN_CAP_LENS_CONFIGURATION;
    }
    if (error == KAVRI_ERROR_NO_ERROR) {
        kavri_supported_t answer = KAVRI_NOT_SUPPORTED;
        if (kavri_stream_supported(device, KAVRI_STREAM_USER_POSITION_GUIDE, &answer) == KAVRI_ERROR_NO_ERROR)
            *user_position_guide = answer;
    }
    return error;
}

// One check's work: connect, read what the device is, and keep one tracker per
// device when the device or the address changed. Returns the status it set.
int update_device_info(KavriRynEyeTracker* t) {
    const int connected = ensure_connected(t);
    if (connected != KAVRI_RYN_STATUS_OK) {
        eyetracker_set_status(t, connected);
        return connected;
    }
    kavri_device_t* device = t->device;
    device_identity d;
    std::memset(&d, 0, sizeof d);
    d.name_flag = name_flag_of(t);
    int user_position_guide = eyetracker_get_user_position_guide_stream_support(t);
    kavri_error_t error = read_identity(device, d, &user_position_guide);
    text_copy address(eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS));
    {
        data_scope hold(t);
        if (error == KAVRI_ERROR_NO_ERROR) t->user_position_guide_supported = user_position_guide;
        t->running_protocol = eyetracker_protocol_of_address(address.get());
    }
    if (error != KAVRI_ERROR_NO_ERROR) {
        const int failed = convert_vl_error_code(error);
        eyetracker_set_status(t, failed);
        return failed;
    }

    KavriRynEyeTracker* other = eyetrackercache_get_by_serial_number(d.info.serial_number);
    // The device itself is asked unless another tracker of the same device has a
    // name it copied or could not read; that read also proves the link.
    if (other == nullptr || other == t || name_flag_of(other) == 1) {
        const kavri_error_t name = kavri_get_device_name(device, d.name);
        if (name == KAVRI_ERROR_NOT_SUPPORTED) {
            // A device without a readable name connects with an empty one.
            d.name[0] = '\0';
            d.name_flag = 0;
        } else if (name != KAVRI_ERROR_NO_ERROR) {
            error = name;
        } else {
            d.name_flag = 1;
        }
    } else {
        char name[EYETRACKER_PROPERTY_SIZE];
        eyetracker_get_property(other, EYETRACKER_PROPERTY_DEVICE_NAME, name);
        const size_t length = strnlen(name, EYETRACKER_DEVICE_NAME_SIZE - 1);
        std::memcpy(d.name, name, length);
        d.name[length] = '\0';
    }

    if (error == KAVRI_ERROR_NO_ERROR) {
        text_copy serial(eyetracker_copy_property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER));
        if (std::strcmp(serial.get(), d.info.serial_number) != 0) {
            if (serial.get()[0] != '\0') {
                // Another device now answers here: this tracker keeps its identity
                // and a fresh tracker takes the address.
                text_copy browser(copy_browser_name(t));
                const int flag = name_flag_of(t);
                eyetracker_set_address(t, "");
                eyetrackercache_create_or_get_by_address_from_browser(address.get(), browser.get(), flag);
                error = KAVRI_ERROR_CONNECTION_FAILED;
            } else if (other != nullptr && other != t) {
                // The known device under a new address: it moves there, this one goes.
                eyetracker_set_address(other, address.get());
                eyetrackercache_remove(other, t);
                error = KAVRI_ERROR_CONNECTION_FAILED;
            }
        }
    }
    if (other != nullptr) eyetracker_release(other);

    if (error == KAVRI_ERROR_NO_ERROR) {
        set_data(t, d);
        return KAVRI_RYN_STATUS_OK;
    }
    const int failed = convert_vl_error_code(error);
    eyetracker_set_status(t, failed);
    return failed;
}

// What one connection check found, and so what it tells and undoes.
enum class check_outcome {
    still_connected,    // nothing to tell
    connected,          // a fresh connection: its line
    failed_to_connect,  // it never came up since it was asked to: its line
    lost,               // it was up and is gone: its line and notification
    still_failed,       // a failure already told
};

struct check_facts {
    bool was_connecting;  // the status read connecting when the check began
    int result;           // what the check's own work ended in, never a re-read:
                          // a connecting status set meanwhile only queues another check
    bool was_up;          // connected at the last check, or restored by this one
    bool failure_told;    // the last check result is a failure not cleared since
};

check_outcome decide(const check_facts& f) {
    if (f.result == KAVRI_RYN_STATUS_OK)
        return f.was_connecting ? check_outcome::connected : check_outcome::still_connected;
    // Up before and failing now is a loss even when the status read connecting:
    // a pump's failure, then a browser's report of the address, leave it so.
    if (f.was_connecting && !f.was_up) return check_outcome::failed_to_connect;
    return f.failure_told ? check_outcome::still_failed : check_outcome::lost;
}

void tell(KavriRynEyeTracker* t, check_outcome outcome, int result) {
    if (outcome == check_outcome::still_connected || outcome == check_outcome::still_failed) return;
    text_copy address(eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS));
    text_copy serial(eyetracker_copy_property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER));
    text_copy browser(copy_browser_name(t));
    const bool by_browser = browser.get()[0] != '\0';
    const char* status_name = convert_status_to_string(result);
    switch (outcome) {
        case check_outcome::connected:
            if (by_browser)
                log_message(KAVRI_LOG_LEVEL_INFORMATION, "%s found and connected to %s (%s)", browser.get(),
                            address.get(), serial.get());
            else
                log_message(KAVRI_LOG_LEVEL_INFORMATION, "Successfully connected to %s (%s)", address.get(),
                            serial.get());
            break;
        case check_outcome::failed_to_connect:
            if (by_browser)
                log_message(KAVRI_LOG_LEVEL_ERROR, "%s failed to connect to eye tracker on %s Error: %s",
                            browser.get(), address.get(), status_name);
            else
                log_message(KAVRI_LOG_LEVEL_ERROR, "Failed to connect to %s Error: %s", address.get(), status_name);
            break;
        case check_outcome::lost:
            log_message(KAVRI_LOG_LEVEL_ERROR, "Connection to eye tracker lost %s (%s) Error: %s", address.get(),
                        serial.get(), status_name);
            report_connection_change(t, KAVRI_RYN_NOTIFICATION_CONNECTION_LOST);
            break;
        default:
            break;
    }
}

void check_connection(KavriRynEyeTracker* t) {
    if (t->closing.load()) return;
    const bool was_connecting = eyetracker_get_status(t) == KAVRI_RYN_STATUS_UNINITIALIZED;
    const int lost_before = t->last_check_result;
    const int result = update_device_info(t);
    // A restoration told during this check makes a failure later in it a loss: its
    // connection-lost notice must follow the restored one.
    const bool restored_here = lost_before != 0 && t->last_check_result == 0;
    const check_outcome outcome =
        decide({was_connecting, result, t->connected_at_last_check || restored_here, t->last_check_result != 0});
    t->connected_at_last_check = result == KAVRI_RYN_STATUS_OK;
    if (outcome == check_outcome::still_connected) return;
    tell(t, outcome, result);
    if (result != KAVRI_RYN_STATUS_OK && t->device != nullptr) add_task(t, destroy_context_task, t, false);
    t->last_check_result = result;
}

void check_connection_task(void* argument) {
    auto* t = static_cast<KavriRynEyeTracker*>(argument);
    task_thread_of = t;
    check_connection(t);
}

// Under the check lock.
void add_connection_check(KavriRynEyeTracker* t) {
    std::lock_guard<std::mutex> hold(t->tasks_mutex);
    t->connection_check = kavri_tasks_task_add_periodic(t->tasks, check_connection_task, t, connection_check_period_ms);
}

// Takes the check out under the check lock and removes it; off the task thread
// this returns once a run in progress has ended.
void remove_connection_check(KavriRynEyeTracker* t, kavri_tasks_task_t* check) {
    if (check == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(t->tasks_mutex);
        kavri_tasks_task_remove(t->tasks, check);
    }
    kavri_tasks_task_wait(check);
    kavri_tasks_task_release(nullptr, check);
}

void reset_connection_check(void* argument) {
    auto* t = static_cast<KavriRynEyeTracker*>(argument);
    task_thread_of = t;
    kavri_threads_mutex_lock(t->check_lock);
    if (!t->closing.load()) {
        kavri_tasks_task_t* old_check = t->connection_check;
        t->connection_check = nullptr;
        remove_connection_check(t, old_check);
        add_connection_check(t);
    }
    kavri_threads_mutex_unlock(t->check_lock);
}

bool pump_thread_of(KavriRynEyeTracker* t) {
    KavriRynEyeTracker* pumped = nullptr;
    return stream_pump_on_pump_thread(&pumped) != 0 && pumped == t;
}

// A wait on the pump thread that began before the stop is ended by the stop
// (eyetracker_withdraw_pump_requests), so the answer holds for the whole wait.
bool may_wait_for_task_thread(KavriRynEyeTracker* t) {
    if (task_thread_of == t) return false;
    return !(pump_thread_of(t) && t->pump_stopping.load());
}

struct call_request {
    KavriRynEyeTracker* eyetracker;
    eyetracker_request_t request;      // with the connection made first
    eyetracker_plain_request_t plain;  // without
    void* user_data;
    int result;
    bool free_after_run;
    bool ran = false;
};

void run_call_request(void* argument) {
    auto* r = static_cast<call_request*>(argument);
    KavriRynEyeTracker* t = r->eyetracker;
    task_thread_of = t;
    r->ran = true;
    if (r->request != nullptr) {
        const int status = ensure_connected(t);
        r->result = status != KAVRI_RYN_STATUS_OK ? status : r->request(t, &t->device, r->user_data);
    } else {
        r->result = r->plain(r->user_data);
    }
    if (r->free_after_run) delete r;
}

int queue_call(KavriRynEyeTracker* t, call_request* r, int wait) {
    r->free_after_run = wait == 0;
    // A callback on the tracker's pump thread waiting for a task thread that is
    // stopping this pump would wait for itself: such a request is refused, or
    // withdrawn unrun, and answers CALLBACK_IN_PROGRESS, so the caller may retry.
    const bool from_pump = wait != 0 && pump_thread_of(t);
    kavri_tasks_task_t* task;
    {
        // The answer and the request's registration under one lock with the stop.
        std::unique_lock<std::mutex> pump_hold(t->pump_wait_lock, std::defer_lock);
        if (from_pump) pump_hold.lock();
        if (wait != 0 && !may_wait_for_task_thread(t)) {
            delete r;
            return KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS;
        }
        std::lock_guard<std::mutex> hold(t->tasks_mutex);
        task = kavri_tasks_task_add(t->tasks, run_call_request, r);
        if (from_pump) t->pump_request = task;
    }
    if (task == nullptr) {
        delete r;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    int result = KAVRI_RYN_STATUS_OK;
    if (wait != 0) {
        kavri_tasks_task_wait(task);
        if (from_pump) {
            std::lock_guard<std::mutex> pump_hold(t->pump_wait_lock);
            t->pump_request = nullptr;
        }
        result = r->ran ? r->result : KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS;
        delete r;
    }
    kavri_tasks_task_release(nullptr, task);
    return result;
}

void run_periodic_call(void* argument) {
    auto* p = static_cast<eyetracker_periodic_call*>(argument);
    task_thread_of = p->eyetracker;
    p->function(p->eyetracker, &p->eyetracker->device, p->user_data);
}

// A run in progress on another thread ends before the record goes.
void free_periodic_call(void* item) {
    auto* p = static_cast<eyetracker_periodic_call*>(item);
    KavriRynEyeTracker* t = p->eyetracker;
    {
        std::lock_guard<std::mutex> hold(t->tasks_mutex);
        kavri_tasks_task_remove(t->tasks, p->task);
    }
    if (task_thread_of != t) kavri_tasks_task_wait(p->task);
    kavri_tasks_task_release(nullptr, p->task);
    delete p;
}

}  // namespace

extern "C" {

KavriRynEyeTracker* eyetracker_create_from_browser(const char* address, const char* browser_name, int name_flag) {
    auto* t = new (std::nothrow) KavriRynEyeTracker;
    if (t == nullptr) return nullptr;
    t->address = kavri_text_copy(address);
    t->browser_name = kavri_text_copy(browser_name);
    for (char** text : {&t->device_name, &t->serial_number, &t->model, &t->firmware_version, &t->runtime_version})
        *text = kavri_text_copy("");
    t->name_flag = name_flag;
    t->data_lock = kavri_threads_mutex_create();
    t->check_lock = kavri_threads_mutex_create();
    t->periodic_calls = kavri_linked_list_create();
    bool made = t->data_lock != nullptr && t->check_lock != nullptr && t->periodic_calls != nullptr;
    for (char* text : {t->address, t->device_name, t->serial_number, t->model, t->firmware_version,
                       t->runtime_version, t->browser_name})
        made = made && text != nullptr;
    if (made) t->tasks = kavri_tasks_context_create();
    if (t->tasks == nullptr) {
        free_parts(t);
        delete t;  // never handed out
        return nullptr;
    }
    kavri_threads_mutex_lock(t->check_lock);
    add_connection_check(t);
    kavri_threads_mutex_unlock(t->check_lock);
    return t;
}

KavriRynEyeTracker* eyetracker_create(const char* address) { return eyetracker_create_from_browser(address, "", 1); }

void eyetracker_destroy(KavriRynEyeTracker* eyetracker) {
    KavriRynEyeTracker* t = eyetracker;
    if (t == nullptr) return;
    // Closing first: no check is added again and requests no longer connect.
    kavri_threads_mutex_lock(t->check_lock);
    t->closing.store(true);
    kavri_tasks_task_t* check = t->connection_check;
    t->connection_check = nullptr;
    kavri_threads_mutex_unlock(t->check_lock);
    // A pause of the task thread ends now, so the waits below do not sit it out.
    { std::lock_guard<std::mutex> hold(t->ready_mutex); }
    t->ready.notify_all();
    remove_connection_check(t, check);

    add_task(t, destroy_context_task, t, true);
    subscription_destroy(t);
    kavri_linked_list_t* periodic_calls = t->periodic_calls;
    t->periodic_calls = nullptr;
    kavri_linked_list_destroy(periodic_calls);

    // Every task queued until now still runs (requests answer FATAL_ERROR), then
    // the thread ends; nothing can be queued afterwards.
    kavri_tasks_context_t* tasks;
    {
        std::lock_guard<std::mutex> hold(t->tasks_mutex);
        tasks = t->tasks;
        t->tasks = nullptr;
    }
    kavri_tasks_context_destroy(tasks);
    subscription_destroy_context(t, &t->device);

    time_synchronization_eyetracker_destroy(t);
    drop_stream_error_callbacks(t);
    // A thread still waiting for a check that will never run.
    if (eyetracker_get_status(t) == KAVRI_RYN_STATUS_UNINITIALIZED)
        eyetracker_set_status(t, KAVRI_RYN_STATUS_FATAL_ERROR);
    t->retired.store(true);
    eyetracker_release(t);
}

void eyetracker_retain(KavriRynEyeTracker* eyetracker) {
    if (eyetracker != nullptr) eyetracker->references.fetch_add(1, std::memory_order_relaxed);
}

void eyetracker_release(KavriRynEyeTracker* eyetracker) {
    if (eyetracker != nullptr && eyetracker->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        retire(eyetracker);
}

int eyetracker_pause(KavriRynEyeTracker* eyetracker, uint32_t milliseconds) {
    if (eyetracker == nullptr) {
        sleep_ms(milliseconds);
        return 0;
    }
    std::unique_lock<std::mutex> hold(eyetracker->ready_mutex);
    const bool closing = eyetracker->ready.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                                    [eyetracker] { return eyetracker->closing.load(); });
    return closing ? 1 : 0;
}

int eyetracker_is_retired(const KavriRynEyeTracker* eyetracker) {
    return eyetracker != nullptr && eyetracker->retired.load() ? 1 : 0;
}

int eyetracker_is_closing(KavriRynEyeTracker* eyetracker) {
    return eyetracker != nullptr && eyetracker->closing.load() ? 1 : 0;
}

int eyetracker_get_status(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    data_scope hold(eyetracker);
    return eyetracker->status;
}

void eyetracker_set_status(KavriRynEyeTracker* eyetracker, int status) {
    KavriRynEyeTracker* t = eyetracker;
    if (t == nullptr) return;
    int old_status;
    {
        data_scope hold(t);
        old_status = t->status;
        t->status = status;
    }
    if (status != KAVRI_RYN_STATUS_UNINITIALIZED) {
        // Taking the mutex orders this after a waiter's test of the status.
        { std::lock_guard<std::mutex> hold(t->ready_mutex); }
        t->ready.notify_all();
    } else if (old_status != KAVRI_RYN_STATUS_UNINITIALIZED && !t->closing.load()) {
        add_task(t, reset_connection_check, t, false);
    }
}

int eyetracker_ensure_initialized(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_OK;
    bool refused = false;
    std::unique_lock<std::mutex> hold(eyetracker->ready_mutex);
    eyetracker->ready.wait(hold, [eyetracker, &refused] {
        if (eyetracker_get_status(eyetracker) != KAVRI_RYN_STATUS_UNINITIALIZED) return true;
        refused = !may_wait_for_task_thread(eyetracker);
        return refused;
    });
    return refused ? KAVRI_RYN_STATUS_VL_CALLBACK_IN_PROGRESS : KAVRI_RYN_STATUS_OK;
}

void eyetracker_get_property(KavriRynEyeTracker* eyetracker, int property, char* buffer) {
    if (buffer == nullptr) return;
    buffer[0] = '\0';
    if (eyetracker == nullptr) return;
    data_scope hold(eyetracker);
    char* const* field = property_field(eyetracker, property);
    if (field == nullptr || *field == nullptr) return;
    std::strncpy(buffer, *field, EYETRACKER_PROPERTY_SIZE - 1);
    buffer[EYETRACKER_PROPERTY_SIZE - 1] = '\0';
}

char* eyetracker_copy_property(KavriRynEyeTracker* eyetracker, int property) {
    if (eyetracker == nullptr) return kavri_text_copy("");
    data_scope hold(eyetracker);
    char* const* field = property_field(eyetracker, property);
    return kavri_text_copy(field != nullptr && *field != nullptr ? *field : "");
}

int eyetracker_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities) {
    if (eyetracker == nullptr || capabilities == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    data_scope hold(eyetracker);
    *capabilities = eyetracker->capabilities;
    return KAVRI_RYN_STATUS_OK;
}

int eyetracker_get_user_position_guide_stream_support(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return 0;
    data_scope hold(eyetracker);
    return eyetracker->user_position_guide_supported;
}

int eyetracker_get_calibration_id(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return 0;
    data_scope hold(eyetracker);
    return eyetracker->calibration_id;
}

void eyetracker_set_calibration_id(KavriRynEyeTracker* eyetracker, int calibration_id) {
    if (eyetracker == nullptr) return;
    data_scope hold(eyetracker);
    eyetracker->calibration_id = calibration_id;
}

int eyetracker_get_calibration_state(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return 0;
    data_scope hold(eyetracker);
    return eyetracker->calibration_state;
}

void eyetracker_set_calibration_state(KavriRynEyeTracker* eyetracker, int calibration_state) {
    if (eyetracker == nullptr) return;
    data_scope hold(eyetracker);
    eyetracker->calibration_state = calibration_state;
}

void eyetracker_get_display_area(KavriRynEyeTracker* eyetracker, kavri_display_area_t* display_area) {
    if (eyetracker == nullptr || display_area == nullptr) return;
    data_scope hold(eyetracker);
    *display_area = eyetracker->display_area;
}

void eyetracker_set_display_area(KavriRynEyeTracker* eyetracker, const kavri_display_area_t* display_area) {
    if (eyetracker == nullptr || display_area == nullptr) return;
    data_scope hold(eyetracker);
    eyetracker->display_area = *display_area;
}

int eyetracker_protocol_of_address(const char* address) {
    if (address == nullptr) return EYETRACKER_PROTOCOL_UNKNOWN;
    if (std::strstr(address, "prp") != nullptr) return EYETRACKER_PROTOCOL_PRP;
    if (std::strstr(address, "tcp") != nullptr) return EYETRACKER_PROTOCOL_TCP;
    if (std::strstr(address, "ktp") != nullptr) return EYETRACKER_PROTOCOL_KTP;
    return EYETRACKER_PROTOCOL_UNKNOWN;
}

int eyetracker_running_protocol(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return EYETRACKER_PROTOCOL_UNKNOWN;
    data_scope hold(eyetracker);
    return eyetracker->running_protocol;
}

void eyetracker_set_device_name(KavriRynEyeTracker* eyetracker, const char* name) {
    if (eyetracker == nullptr) return;
    data_scope hold(eyetracker);
    replace_text(eyetracker->device_name, name);
}

void eyetracker_set_address(KavriRynEyeTracker* eyetracker, const char* address) {
    if (eyetracker == nullptr) return;
    {
        data_scope hold(eyetracker);
        replace_text(eyetracker->address, address);
    }
    add_task(eyetracker, destroy_context_task, eyetracker, false);
}

int eyetracker_call(KavriRynEyeTracker* eyetracker, eyetracker_request_t request, void* user_data, int wait) {
    if (eyetracker_is_retired(eyetracker) != 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    if (eyetracker == nullptr || request == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    auto* r = new (std::nothrow) call_request{eyetracker, request, nullptr, user_data, 0, false};
    if (r == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    return queue_call(eyetracker, r, wait);
}

int eyetracker_call_no_context(KavriRynEyeTracker* eyetracker, eyetracker_plain_request_t function,
                               void* user_data, int wait) {
    if (eyetracker_is_retired(eyetracker) != 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    if (eyetracker == nullptr || function == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    auto* r = new (std::nothrow) call_request{eyetracker, nullptr, function, user_data, 0, false};
    if (r == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    return queue_call(eyetracker, r, wait);
}

int eyetracker_periodic_call_add(KavriRynEyeTracker* eyetracker, eyetracker_request_t function, void* user_data,
                                 int period_ms, eyetracker_periodic_call** handle) {
    if (eyetracker == nullptr || function == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    auto* p = new (std::nothrow) eyetracker_periodic_call{eyetracker, function, user_data, nullptr};
    if (p == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    {
        std::lock_guard<std::mutex> hold(eyetracker->tasks_mutex);
        p->task = kavri_tasks_task_add_periodic(eyetracker->tasks, run_periodic_call, p, period_ms);
    }
    if (p->task == nullptr) {
        delete p;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    kavri_linked_list_add(eyetracker->periodic_calls, p, free_periodic_call);
    if (handle != nullptr) *handle = p;
    return KAVRI_RYN_STATUS_OK;
}

void eyetracker_periodic_call_remove(KavriRynEyeTracker* eyetracker, eyetracker_periodic_call* handle) {
    if (eyetracker == nullptr || handle == nullptr) return;
    // Unlinked under the list's lock, freed outside it: the wait for a run in
    // progress must not hold a lock that the run may take.
    if (kavri_linked_list_remove_dont_free(eyetracker->periodic_calls, handle) != 0) free_periodic_call(handle);
}

void eyetracker_withdraw_pump_requests(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return;
    {
        std::lock_guard<std::mutex> pump_hold(eyetracker->pump_wait_lock);
        eyetracker->pump_stopping = true;
        if (eyetracker->pump_request != nullptr) {
            // Called on the task thread (or after it ended), so the request is not running.
            std::lock_guard<std::mutex> hold(eyetracker->tasks_mutex);
            kavri_tasks_task_remove(eyetracker->tasks, eyetracker->pump_request);
        }
    }
    // A pump callback waiting for a check ends its wait too.
    { std::lock_guard<std::mutex> hold(eyetracker->ready_mutex); }
    eyetracker->ready.notify_all();
}

void eyetracker_pump_started(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return;
    std::lock_guard<std::mutex> pump_hold(eyetracker->pump_wait_lock);
    eyetracker->pump_stopping = false;
}

std::atomic<time_synchronization_clock*>* eyetracker_clock_slot(KavriRynEyeTracker* eyetracker) {
    return eyetracker != nullptr ? &eyetracker->clock : nullptr;
}
}
