/*
 * Implements the C functions of an eyetracker on top of a fake object, which from() recovers from
 * the opaque handle. Properties are read under a mutex because the address can change while other
 * threads ask for it. Requests run as tasks on a context that the fake creates and destroys, so
 * the fake has to outlive the calls queued on it.
 */
#include "fake_eyetracker.h"

#include <cstdlib>
#include <cstring>

#include "research/eyetracker_seam.h"

namespace kavri_test {

fake_eyetracker::fake_eyetracker(std::string address, std::string serial_number)
    : address_(std::move(address)), serial_number_(std::move(serial_number)), tasks_(kavri_tasks_context_create()) {}

fake_eyetracker::~fake_eyetracker() { kavri_tasks_context_destroy(tasks_); }

void fake_eyetracker::set_address(const std::string& address) {
    std::lock_guard<std::mutex> hold(mutex_);
    address_ = address;
}

std::string fake_eyetracker::property(int number) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (number == EYETRACKER_PROPERTY_ADDRESS) return address_;
    if (number == EYETRACKER_PROPERTY_SERIAL_NUMBER) return serial_number_;
    return "";
}

}  // namespace kavri_test

namespace {

struct plain_call {
    eyetracker_plain_request_t function;
    void* user_data;
    int result;
};

void run_plain_call(void* argument) {
    auto* call = static_cast<plain_call*>(argument);
    call->result = call->function(call->user_data);
}

void run_and_free_plain_call(void* argument) {
    run_plain_call(argument);
    delete static_cast<plain_call*>(argument);
}

}  // namespace

extern "C" {

char* eyetracker_copy_property(KavriRynEyeTracker* eyetracker, int property) {
    const std::string text =
        eyetracker != nullptr ? kavri_test::fake_eyetracker::from(eyetracker)->property(property) : "";
    // The copy comes from malloc and belongs to the caller, who must free it. A null tracker
    // yields an empty string, and null means that the allocation failed.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int eyetracker_call_no_context(KavriRynEyeTracker* eyetracker, eyetracker_plain_request_t function,
                               void* user_data, int wait) {
    if (eyetracker == nullptr || function == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    auto* tracker = kavri_test::fake_eyetracker::from(eyetracker);
    // The caller deletes the call if it waits, since it reads the result afterwards; otherwise the
    // task does. Without waiting, the call may be gone as soon as the task is added.
    auto* call = new plain_call{function, user_data, 0};
    kavri_tasks_task_t* task =
        kavri_tasks_task_add(tracker->tasks(), wait ? run_plain_call : run_and_free_plain_call, call);
    if (task == nullptr) {
        delete call;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    tracker->calls_queued++;
    // Without waiting, 0 says only that the request was queued.
    int result = 0;
    if (wait) {
        kavri_tasks_task_wait(task);
        result = call->result;
        delete call;
    }
    // The task handle is released in both cases, separately from the call.
    kavri_tasks_task_release(tracker->tasks(), task);
    return result;
}

void eyetracker_retain(KavriRynEyeTracker* eyetracker) {
    if (eyetracker != nullptr) kavri_test::fake_eyetracker::from(eyetracker)->references++;
}

void eyetracker_release(KavriRynEyeTracker* eyetracker) {
    if (eyetracker != nullptr) kavri_test::fake_eyetracker::from(eyetracker)->references--;
}

int eyetracker_is_retired(const KavriRynEyeTracker*) { return 0; }

void eyetracker_set_status(KavriRynEyeTracker*, int) {}

int eyetracker_pause(KavriRynEyeTracker*, uint32_t milliseconds) {
    sleep_ms(milliseconds);
    return 0;
}
}
