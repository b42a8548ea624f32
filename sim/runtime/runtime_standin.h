// A stand-in for a platform runtime: the legacy platform module over one
// tracker, served by a threaded IPC service at "kavri-prp://NAME" (socket
// "KAVRIPRP-NAME", which local discovery finds), with a pump thread of its own
// running the module. When the tracker is lost the service and the module are
// built again, once a second until the tracker answers; clients see their
// connections close as with a restarted runtime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavri/kavri_types.h"
#include "kavri/pris.h"
#include "transport/transport.h"

struct kavri_api_t;

namespace kavri_sim {

class sim_tracker;

struct runtime_options {
    std::string tracker;           // kavri-ktp://NAME or qet-tcp://127.x.y.z
    std::string name = "standin";  // the module's device id
    bool sim_tracker = false;      // run a simulated tracker at kavri-ktp://NAME and use it
    double gaze_hz = 120.0;        // its gaze rate
    std::string serial;            // its serial number; empty keeps the simulated tracker's own
    bool statistics = false;       // print each usage report
    bool verbose = false;          // print every log line
};

class runtime_standin {
public:
    // Lines go to out (the statistics, "serving ...", rebuilds) and err (logs).
    explicit runtime_standin(runtime_options options, std::FILE* out = stdout, std::FILE* err = stderr);
    ~runtime_standin();
    runtime_standin(const runtime_standin&) = delete;
    runtime_standin& operator=(const runtime_standin&) = delete;

    // Builds module and service and starts the pump; false with the reason
    // when the tracker is unreachable or a part cannot be made.
    bool start(std::string* error);
    // Joins the pump, then stops and frees service and module.
    void stop();

    std::string url() const { return "kavri-prp://" + options_.name; }
    // How many times service and module were built again after a lost tracker.
    int rebuilds() const { return rebuilds_.load(); }
    // Whether a service is up now (false between a lost tracker and its rebuild).
    bool serving() const { return serving_.load(); }

private:
    bool build(std::string* error);
    void teardown();
    bool wait_listening();
    void pump();
    void print(std::FILE* to, const char* format, ...) __attribute__((format(printf, 3, 4)));

    static void log_line(void* user_data, pris_log_level_t level, const char* text);
    static void api_log(void* user_data, kavri_log_level_t level, const char* text);
    static void statistics_open(void* user_data, uint64_t id, const char* device, const char* process);
    static void statistics_close(void* user_data, uint64_t id);
    static void statistics_key(void* user_data, uint64_t id, const char* key, const char* value);
    static void statistics_global(void* user_data, const char* key, const char* value);

    runtime_options options_;
    std::FILE* out_;
    std::FILE* err_;
    std::mutex print_mutex_;
    std::unique_ptr<sim_tracker> sim_;
    kavri_api_t* api_ = nullptr;
    void* storage_ = nullptr;
    platmod_t* module_ = nullptr;
    pris_t* service_ = nullptr;
    pris_statistics_logger_t logger_{};
    std::thread pump_;
    std::atomic<bool> stop_{false};
    // Raised by stop: the pump's wait has no time-out of its own.
    alignas(8) unsigned char stop_wake_storage_[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* stop_wake_ = nullptr;
    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    std::atomic<int> rebuilds_{0};
    std::atomic<bool> serving_{false};
};

}  // namespace kavri_sim
