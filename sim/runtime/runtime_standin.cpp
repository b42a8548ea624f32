#include "sim/runtime/runtime_standin.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "api/api_context.h"
#include "kavri/platmod.h"
#include "platmod/platmod_legacy.h"
#include "pris/device.h"
#include "pris/device_subscriptions.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_internal.h"
#include "prp_client/prp_client.h"
#include "sim/tracker/sim_tracker.h"
#include "transport/transport.h"

namespace kavri_sim {

namespace {

void* module_alloc(void*, size_t size) { return std::malloc(size); }
void module_free(void*, void* block) { std::free(block); }

const char* level_name(pris_log_level_t level) {
    switch (level) {
    case PRIS_LOG_LEVEL_ERROR: return "error";
    case PRIS_LOG_LEVEL_WARNING: return "warning";
    case PRIS_LOG_LEVEL_INFORMATION: return "info";
    default: return "detail";
    }
}

void collect_url(const char* url, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(url); }

// The packages one processing step queued go out on the pump's thread at once,
// pass after pass until the rings are empty: a hand-over to the service's send
// thread costs a wake-up per step and lets the pool fill while that thread
// waits for a core. The send thread's own pass (for packages queued by
// commands) finds them gone; while it runs, this pass leaves them to it.
void send_subscriptions(pris_t* service) {
    lock(service->device_list_mutex);
    device_t* device = service->devices;
    unlock(service->device_list_mutex);
    for (; device != nullptr; device = device_next(device)) {
        for (int queued = circular_buffer_count(&device->subscription_ring); queued > 0;) {
            device_serialize_and_send_subscriptions(device);
            const int left = circular_buffer_count(&device->subscription_ring);
            if (left >= queued) break;  // the send thread's pass has them
            queued = left;
        }
    }
}

}  // namespace

runtime_standin::runtime_standin(runtime_options options, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), out_(out), err_(err) {
    logger_ = {this, statistics_open, statistics_close, statistics_key, statistics_global, 0};
}

runtime_standin::~runtime_standin() { stop(); }

void runtime_standin::print(std::FILE* to, const char* format, ...) {
    std::lock_guard<std::mutex> lock(print_mutex_);
    va_list args;
    va_start(args, format);
    std::vfprintf(to, format, args);
    va_end(args);
    std::fputc('\n', to);
    std::fflush(to);
}

void runtime_standin::log_line(void* user_data, pris_log_level_t level, const char* text) {
    auto* self = static_cast<runtime_standin*>(user_data);
    if (self->options_.verbose || level == PRIS_LOG_LEVEL_ERROR)
        self->print(self->err_, "[%s] %s", level_name(level), text);
}

void runtime_standin::api_log(void* user_data, kavri_log_level_t, const char* text) {
    auto* self = static_cast<runtime_standin*>(user_data);
    if (self->options_.verbose) self->print(self->err_, "[module] %s", text);
}

void runtime_standin::statistics_open(void* user_data, uint64_t id, const char* device, const char* process) {
    auto* self = static_cast<runtime_standin*>(user_data);
    self->print(self->out_, "statistics: open %llu %s %s", static_cast<unsigned long long>(id), device, process);
}

void runtime_standin::statistics_close(void* user_data, uint64_t id) {
    auto* self = static_cast<runtime_standin*>(user_data);
    self->print(self->out_, "statistics: close %llu", static_cast<unsigned long long>(id));
}

void runtime_standin::statistics_key(void* user_data, uint64_t id, const char* key, const char* value) {
    auto* self = static_cast<runtime_standin*>(user_data);
    self->print(self->out_, "statistics: %llu %s '%s'", static_cast<unsigned long long>(id), key, value);
}

void runtime_standin::statistics_global(void* user_data, const char* key, const char* value) {
    auto* self = static_cast<runtime_standin*>(user_data);
    self->print(self->out_, "statistics: global %s '%s'", key, value);
}

bool runtime_standin::start(std::string* error) {
    if (options_.name.empty() || options_.name.size() >= 64) {
        if (error != nullptr) *error = "the name must have 1 to 63 characters";
        return false;
    }
    if (options_.sim_tracker) {
        sim_options sim;
        sim.listen = "kavri-ktp://" + options_.name;
        sim.gaze_hz = options_.gaze_hz;
        if (!options_.serial.empty()) sim.serial_number = options_.serial;
        sim_ = std::make_unique<sim_tracker>(sim);
        std::string why;
        if (!sim_->start(&why)) {
            if (error != nullptr) *error = "simulated tracker: " + why;
            sim_.reset();
            return false;
        }
        options_.tracker = sim.listen;
    }
    if (options_.tracker.empty()) {
        if (error != nullptr) *error = "no tracker given";
        return false;
    }
    const kavri_custom_log_t sink = {this, api_log};
    if (internal_api_context_create(&api_, nullptr, &sink) != KAVRI_ERROR_NO_ERROR) {
        if (error != nullptr) *error = "cannot make the API context";
        return false;
    }
    if (!build(error)) {
        stop();
        return false;
    }
    if (transport_signal_create(&stop_wake_, stop_wake_storage_, sizeof stop_wake_storage_, logging_setup{}) !=
        TRANSPORT_ERROR_NO_ERROR) {
        stop_wake_ = nullptr;
        if (error != nullptr) *error = "cannot make the pump's stop signal";
        stop();
        return false;
    }
    stop_.store(false);
    pump_ = std::thread([this] { pump(); });
    return true;
}

bool runtime_standin::build(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        teardown();
        return false;
    };
    storage_ = std::aligned_alloc(64, (PLATMOD_STORAGE_SIZE + 63) / 64 * 64);
    if (storage_ == nullptr) return fail("cannot allocate the module's storage");
    const platmod_create_params_t params = {api_,    nullptr,  module_alloc, module_free, options_.tracker.c_str(),
                                            options_.name.c_str(), storage_, PLATMOD_STORAGE_SIZE};
    if (platmod_create(&module_, &params) != PLATMOD_ERROR_NO_ERROR) {
        module_ = nullptr;
        return fail("cannot create the platform module for " + options_.tracker);
    }
    const pris_log_t log = {log_line, nullptr, this};
    // Creation starts the module, which connects to the tracker.
    if (pris_create(&service_, module_, options_.statistics ? &logger_ : nullptr, log) != PRIS_ERROR_NO_ERROR) {
        service_ = nullptr;
        return fail("tracker unreachable at " + options_.tracker);
    }
    if (pris_start(service_) != PRIS_ERROR_NO_ERROR) return fail("cannot start the service");
    if (!wait_listening()) return fail("the service does not listen at " + url());
    serving_.store(true);
    print(out_, "serving %s", url().c_str());
    return true;
}

// Listening once local discovery reports the URL: the device is made on the
// service's device-manager thread and listens on its client thread.
bool runtime_standin::wait_listening() {
    const logging_setup none = {};  // discovery's own lines are not wanted
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::string> urls;
        prp_client_enumerate_devices(none, collect_url, &urls);
        for (const std::string& found : urls)
            if (found == url()) return true;
        std::unique_lock<std::mutex> lock(stop_mutex_);
        if (stop_signal_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_.load(); })) return false;
    }
    return false;
}

void runtime_standin::teardown() {
    serving_.store(false);
    if (service_ != nullptr) {
        pris_stop(service_);
        pris_destroy(service_);  // stops the module once its threads are joined
        service_ = nullptr;
    }
    if (module_ != nullptr) platmod_destroy(module_);
    module_ = nullptr;
    std::free(storage_);
    storage_ = nullptr;
}

void runtime_standin::pump() {
    while (!stop_.load()) {
        if (module_ == nullptr) {
            // The tracker was lost: build again once a second until it answers.
            std::unique_lock<std::mutex> lock(stop_mutex_);
            if (stop_signal_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_.load(); })) break;
            lock.unlock();
            std::string why;
            if (build(&why)) {
                rebuilds_.fetch_add(1);
            } else if (options_.verbose) {
                print(err_, "rebuild failed: %s", why.c_str());
            }
            continue;
        }
        platmod_transports_t objects;
        std::memset(&objects, 0, sizeof objects);
        if (platmod_get_wait_objects(module_, &objects) == 0) {
            transport_wait_object_t* list[5];
            int n = 0;
            if (objects.acquired) {
                if (objects.command_connection != nullptr) list[n++] = objects.command_connection;
                // Rows a command delivered after the last drain, once the tracker came back.
                if (objects.data_dispatched != nullptr) list[n++] = objects.data_dispatched;
                if (objects.command_wants_tracker != nullptr) list[n++] = objects.command_wants_tracker;
            } else {
                if (objects.data_dispatched != nullptr) list[n++] = objects.data_dispatched;
                if (objects.command_finished != nullptr) list[n++] = objects.command_finished;
            }
            if (objects.services_subscription != nullptr) list[n++] = objects.services_subscription;
            list[n++] = transport_signal_get_wait_object(stop_wake_);
            // No time-out: tracker data, rows a command delivered, a command that
            // wants the tracker (given back at once below), the end of a command,
            // the services link or stop ends the wait. The signal it reports is
            // lowered; the command's wants-the-tracker signal only tells this
            // thread, which gives the tracker back and does not take it again
            // while a command waits.
            int index = -1;
            transport_wait(list, n, UINT64_MAX, &index);
            platmod_release_wait_objects(module_);
        }
        if (stop_.load()) break;
        // Offset 0: it only affects records that PRP does not carry; clients
        // measure their own clock offset.
        if (platmod_process(module_, 0) == PLATMOD_ERROR_CONNECTION_FAILED) {
            print(out_, "tracker lost at %s; rebuilding", options_.tracker.c_str());
            teardown();
            continue;
        }
        send_subscriptions(service_);
    }
}

void runtime_standin::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_.store(true);
    }
    stop_signal_.notify_all();
    if (stop_wake_ != nullptr) transport_signal_raise(stop_wake_);
    if (pump_.joinable()) pump_.join();
    if (stop_wake_ != nullptr) transport_signal_destroy(stop_wake_);
    stop_wake_ = nullptr;
    teardown();
    if (api_ != nullptr) internal_api_context_destroy(api_);
    api_ = nullptr;
    if (sim_) sim_->stop();
    sim_.reset();
}

}  // namespace kavri_sim
