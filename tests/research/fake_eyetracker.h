// An eye-tracker stand-in for the research layer's tests, behind the functions the
// layer uses of a tracker object: a task thread of its own, texts that a test may
// change, queued calls and references counted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "kavri/kavri_research.h"
#include "research/platform.h"

namespace kavri_test {

class fake_eyetracker {
public:
    fake_eyetracker(std::string address, std::string serial_number);
    ~fake_eyetracker();
    fake_eyetracker(const fake_eyetracker&) = delete;
    fake_eyetracker& operator=(const fake_eyetracker&) = delete;

    KavriRynEyeTracker* handle() { return reinterpret_cast<KavriRynEyeTracker*>(this); }
    static fake_eyetracker* from(KavriRynEyeTracker* handle) { return reinterpret_cast<fake_eyetracker*>(handle); }

    void set_address(const std::string& address);
    std::string property(int number);
    kavri_tasks_context_t* tasks() { return tasks_; }

    std::atomic<int> calls_queued{0};
    std::atomic<int> references{0};

private:
    std::mutex mutex_;
    std::string address_;
    std::string serial_number_;
    kavri_tasks_context_t* tasks_;
};

}  // namespace kavri_test
