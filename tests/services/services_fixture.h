// A services link against the velmo services stand-in running on its own
// thread, with the samples and changes the link delivered and the log lines
// of the API context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_context.h"
#include "services/services.h"
#include "velmo/velmo_standin.h"

namespace services_test {

using namespace std::chrono_literals;
using velmo_sim::bytes_t;
using velmo_sim::velmo_standin;

inline const char kDeviceUrl[] = "kavri-ktp://KAVRI-IS404-100201";

// Callbacks are static functions taking an untyped pointer, so the fixture passes itself as that
// pointer: to the API context in SetUp for log lines, and to the subscription pump for samples and
// device list changes. What they deliver is stored under mutex_, and tests read it through the
// copying accessors.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        kavri_custom_log_t log = {this, on_log};
        ASSERT_EQ(internal_api_context_create(&api_, nullptr, &log), KAVRI_ERROR_NO_ERROR);
        // services_t has no initialiser of its own here, and TearDown hands link_ to services_term
        // even when a test never called init, so it has to start as zeros. Tests set options such
        // as the response timeout between this point and init.
        std::memset(&link_, 0, sizeof link_);
        ASSERT_TRUE(standin_.start());
        standin_.start_thread();
    }

    // Order matters: the link goes first, while the service it talks to still runs, and api_ goes
    // last because the link was given it at init.
    void TearDown() override {
        services_term(&link_);
        standin_.stop_thread();
        standin_.stop();
        internal_api_context_destroy(api_);
    }

    services_error_t init() {
        return services_init(&link_, api_, kDeviceUrl, on_headpose, on_device_list_change);
    }

    // Pumps until `count` samples have arrived (or 5 s have passed); gives the
    // last nonzero pump result, or 0.
    services_error_t pump_until(size_t count) {
        services_error_t last = SERVICES_ERROR_NO_ERROR;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The outcome of the wait is ignored, so a timeout just leads to another processing round.
        // An error is remembered but does not end the loop. With a count of 0 nothing is pumped at
        // all.
        while (samples().size() < count && std::chrono::steady_clock::now() < deadline) {
            bool timed_out = false;
            services_wait_for_subscriptions(&link_, 10000, &timed_out);
            services_error_t r = services_process_subscriptions(&link_, this);
            if (r != SERVICES_ERROR_NO_ERROR) last = r;
        }
        return last;
    }

    // Gives a copy made under the lock, so the caller can walk it without holding mutex_.
    std::vector<vlsp_op_subscription_headpose_t> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    std::vector<engine_device_list_change_t> changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    size_t log_count(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        // Counts lines, not occurrences: a line holding the needle twice adds 1.
        for (const std::string& line : log_) n += line.find(needle) != std::string::npos;
        return n;
    }

    static vlsp_op_subscription_headpose_t sample(int64_t timestamp, float x) {
        vlsp_op_subscription_headpose_t s = {};
        s.timestamp = timestamp;
        s.position[0] = x;
        s.position[1] = -2.5f;
        s.position[2] = 640.0f;
        s.rotation[0] = 0.25f;
        // The flags run 1, 0, 1, so a rotation axis that is dropped or shifted shows up in a
        // comparison.
        s.position_validity = 1;
        s.rotation_validity[0] = 1;
        s.rotation_validity[1] = 0;
        s.rotation_validity[2] = 1;
        return s;
    }

    static bytes_t join(std::initializer_list<bytes_t> parts) {
        bytes_t out;
        for (const bytes_t& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    kavri_api_t* api_ = nullptr;
    services_t link_;
    velmo_standin standin_;

private:
    static void on_log(void* context, kavri_log_level_t, const char* text) {
        auto* self = static_cast<LinkTest*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->log_.push_back(text);
    }
    static void on_headpose(void* user_data, const vlsp_op_subscription_headpose_t* s) {
        auto* self = static_cast<LinkTest*>(user_data);
        // The pointed-to sample is copied, so it need not outlive the callback.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->samples_.push_back(*s);
    }
    static void on_device_list_change(void* user_data, const engine_device_list_change_t* c) {
        auto* self = static_cast<LinkTest*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->changes_.push_back(*c);
    }

    // Guards the three vectors below. It is not recursive, so code holding it must not call
    // samples(), changes() or log_count().
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<vlsp_op_subscription_headpose_t> samples_;
    std::vector<engine_device_list_change_t> changes_;
};

}  // namespace services_test
