// A scripted platform module: every platmod_ function of the contract, for tests
// of the IPC service that run without the legacy module. There is one fake per
// process (the functions are global); reset() gives it a clean script.
//
// Script: the API version; device reports, delivered inside platmod_start or
// later from any thread (records as given: any counts, unterminated texts); each
// function's result (any number, above 11 too); values for getters and out
// arguments; the first value a property subscribe reports (or none); what the
// blob and list receivers get, sizes included; a delay per function.
// Records reach the registered callbacks on demand (push), from any thread.
// The fake logs every call, keeps the live subscriptions and notes every call
// made after platmod_stop.
//
// Keys name a function family without "_subscribe"/"_get": for example
// "platmod_stream_gaze_point", "platmod_property_display_area"; a custom
// stream is "platmod_stream_custom:<id>". Results and delays are keyed by the
// full function name, e.g. "platmod_stream_gaze_point_subscribe".
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/platmod.h"

namespace kavri_test {

class fake_platmod {
public:
    struct call_t {
        std::string function;
        platmod_device_handle_t device;
        std::string arguments;
        bool after_stop;
    };

    // What a blob receiver gets: the bytes, optionally another size or no
    // pointer; with `call` false the receiver is not called at all.
    struct blob_t {
        std::vector<uint8_t> bytes;
        std::optional<uint64_t> size;
        bool null_data = false;
        bool call = true;
    };

    struct image_t {
        std::vector<uint8_t> bytes;
        char type[PLATMOD_DIAGNOSTIC_IMAGE_TYPE_SIZE];  // as given, maybe unterminated
    };

    struct log_file_t {
        char name[PLATMOD_LOG_FILE_NAME_SIZE];  // as given, maybe unterminated
        std::vector<uint8_t> bytes;
    };

    typedef void (*deliver_t)(void* callback, void* user_data, const std::vector<uint8_t>& value);

    static fake_platmod& instance();
    // Forgets script, calls, subscriptions and the registered callbacks.
    void reset();
    // A handle to pass as the module; the fake does not look at it.
    static platmod_t* module();

    // --- script -------------------------------------------------------------------
    void set_api_version(int version);
    void set_result(const std::string& function, int result);
    void clear_result(const std::string& function);
    // Asked for every call without a result of its own: a result, or -1 for
    // the usual one (a fuzzer's input answers the module's calls this way).
    void set_result_source(std::function<int(const char* function)> source);
    // Forgets the call log only (long runs that keep their subscriptions).
    void clear_calls();
    void set_delay(const std::string& function, std::chrono::microseconds delay);
    template <typename T>
    void set_value(const std::string& key, const T& value) {
        set_bytes(key, &value, sizeof value);
    }
    void set_bytes(const std::string& key, const void* data, size_t size);
    // The first value a property subscribe reports; reports are on by default
    // (a zero record when no value is set).
    template <typename T>
    void set_first_value(const std::string& key, const T& value) {
        set_first_bytes(key, &value, sizeof value);
    }
    void set_first_bytes(const std::string& key, const void* data, size_t size);
    void set_reports_first_value(const std::string& key, bool reports);
    void set_blob(const std::string& function, blob_t blob);
    // `count`, when given, is what the list says (the array holds at least that many entries).
    void set_diagnostic_images(std::vector<image_t> images, std::optional<int32_t> count = std::nullopt);
    void set_log_files(std::vector<log_file_t> files, std::optional<int32_t> count = std::nullopt);
    void set_frequencies(std::vector<float> frequencies);
    void set_build_version(const std::string& text);
    void add_start_report(platmod_device_handle_t device, const platmod_device_list_changed_data_t& data);

    // --- driving --------------------------------------------------------------------
    // Calls the device-list callback now, on this thread; false without one.
    bool report(platmod_device_handle_t device, const platmod_device_list_changed_data_t& data);
    // Calls a live subscription's callback with a record (pointer shapes) or a
    // plain value (bool, uint32, enabled eye); false when the key is not live.
    template <typename T>
    bool push(const std::string& key, const T& record) {
        void* callback = nullptr;
        void* user_data = nullptr;
        if (!live_callback(key, &callback, &user_data)) return false;
        reinterpret_cast<void (*)(const T*, void*)>(callback)(&record, user_data);
        return true;
    }
    template <typename V>
    bool push_value(const std::string& key, V value) {
        void* callback = nullptr;
        void* user_data = nullptr;
        if (!live_callback(key, &callback, &user_data)) return false;
        reinterpret_cast<void (*)(V, void*)>(callback)(value, user_data);
        return true;
    }
    bool push_face_id_status(platmod_face_id_status_t status, const platmod_face_id_parameters_t& parameters);
    // A line through the logging record platmod_start was given.
    // Any level, also one outside the enumerators.
    void log(int level, const char* text);

    // --- what happened --------------------------------------------------------------
    std::vector<call_t> calls() const;
    std::vector<call_t> calls_of(const std::string& function) const;
    size_t count(const std::string& function) const;
    std::vector<call_t> calls_after_stop() const;
    std::set<std::string> live() const;
    bool started() const;
    bool stopped() const;
    std::vector<uint8_t> bytes_of(const std::string& key) const;

    // --- used by the platmod_ functions -------------------------------------------------
    platmod_error_t enter(const char* function, platmod_device_handle_t device, const std::string& arguments,
                          platmod_error_t default_result = PLATMOD_ERROR_NO_ERROR);
    platmod_error_t get(const char* function, const std::string& key, platmod_device_handle_t device, void* out,
                        size_t size);
    platmod_error_t set(const char* function, const std::string& key, platmod_device_handle_t device,
                        const void* value, size_t size);
    platmod_error_t subscribe(const char* function, const std::string& key, platmod_device_handle_t device,
                              void* callback, void* user_data, deliver_t deliver);
    platmod_error_t unsubscribe(const char* function, const std::string& key, platmod_device_handle_t device);
    platmod_error_t start(platmod_device_list_changed_callback_t callback, void* user_data, platmod_logging_t logging);
    platmod_error_t stop();
    int api_version();
    blob_t blob(const std::string& function);
    std::vector<platmod_diagnostic_image_t> diagnostic_image_list(int32_t* count);
    std::vector<platmod_log_file_t> log_file_list(int32_t* count);
    std::vector<float> frequencies();
    std::string build_version();

private:
    fake_platmod() = default;
    bool live_callback(const std::string& key, void** callback, void** user_data);
    std::chrono::microseconds delay_of(const std::string& function);

    struct subscription_t {
        void* callback;
        void* user_data;
    };
    struct report_t {
        platmod_device_handle_t device;
        platmod_device_list_changed_data_t data;
    };

    mutable std::mutex mutex_;
    int api_version_ = PLATMOD_API_VERSION;
    std::map<std::string, int> results_;
    std::function<int(const char*)> result_source_;
    std::map<std::string, std::chrono::microseconds> delays_;
    std::map<std::string, std::vector<uint8_t>> values_;
    std::map<std::string, std::vector<uint8_t>> first_values_;
    std::set<std::string> silent_subscribes_;
    std::map<std::string, blob_t> blobs_;
    std::vector<image_t> images_;
    std::optional<int32_t> image_count_;
    std::vector<log_file_t> log_files_;
    std::optional<int32_t> log_file_count_;
    std::vector<float> frequencies_;
    std::string build_version_ = "Fake module (1.0.0)";
    std::vector<report_t> start_reports_;
    std::map<std::string, subscription_t> live_;
    std::vector<call_t> calls_;
    platmod_device_list_changed_callback_t device_callback_ = nullptr;
    void* device_user_data_ = nullptr;
    platmod_logging_t logging_ = {};
    bool started_ = false;
    bool stopped_ = false;
};

inline fake_platmod& fake() { return fake_platmod::instance(); }

}  // namespace kavri_test
