// The data thread's side of the tracker hand-over as the streaming client runs
// it, for tests and benchmarks that need a data thread in its real loop.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tracker/tracker.h"

namespace tracker_test {

// The data thread's side of the hand-over, as the streaming client runs it:
// the documented loop with the caller's wait time-out. With `end_on_failure`
// a failed acquire ends the loop (what its result was is kept).
class data_thread {
public:
    explicit data_thread(tracker_t* tracker, uint64_t wait_us = 100000, bool end_on_failure = false)
        : tracker_(tracker), wait_us_(wait_us), end_on_failure_(end_on_failure), thread_([this] { run(); }) {}
    ~data_thread() { stop(); }
    void stop() {
        running_ = false;
        join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int failures() const { return failures_.load(); }
    bool ended() const { return ended_.load(); }
    tracker_error_t last_failure() const { return last_failure_.load(); }
    // Waits begun with the tracker held, and without it.
    int holding_waits() const { return holding_waits_.load(); }
    int free_waits() const { return free_waits_.load(); }
    bool holding() const { return holding_.load(); }
    // The thread's id, once it runs.
    pid_t tid() const {
        while (tid_.load() == 0) std::this_thread::yield();
        return tid_.load();
    }

private:
    void run() {
        tid_ = pid_t(syscall(SYS_gettid));
        while (running_) {
            tracker_transports_t w;
            const tracker_error_t acquired = tracker_acquire_transports(tracker_, &w);
            if (acquired != TRACKER_ERROR_NO_ERROR) {
                ++failures_;
                last_failure_ = acquired;
                if (end_on_failure_) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (w.acquired) {
                ++holding_waits_;
                holding_ = true;
                transport_wait_object_t* objects[] = {w.command_connection, w.command_wants_tracker};
                int index = -1;
                const transport_error_t e = transport_wait(objects, 2, wait_us_, &index);
                holding_ = false;
                tracker_release_transports(tracker_);
                if (e == TRANSPORT_ERROR_NO_ERROR && index == 0 &&
                    tracker_process_data(tracker_) != TRACKER_ERROR_NO_ERROR)
                    ++failures_;
            } else {
                ++free_waits_;
                transport_wait_object_t* objects[] = {w.data_dispatched, w.command_finished};
                // The index makes the wait lower the signal it reports.
                int index = -1;
                transport_wait(objects, 2, wait_us_, &index);
            }
        }
        ended_ = true;
    }

    tracker_t* tracker_;
    uint64_t wait_us_;
    bool end_on_failure_;
    std::atomic<bool> running_{true};
    std::atomic<bool> ended_{false};
    std::atomic<int> failures_{0};
    std::atomic<tracker_error_t> last_failure_{TRACKER_ERROR_NO_ERROR};
    std::atomic<int> holding_waits_{0};
    std::atomic<int> free_waits_{0};
    std::atomic<bool> holding_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace tracker_test
