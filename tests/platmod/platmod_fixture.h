// A legacy module in test storage: its API context with a captured log, its
// allocator counting every block, and recorders for the records its callbacks
// receive. `open_offline` brings it to the state start leaves it in without a
// tracker, so records can go straight to the receivers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_context.h"
#include "kavri/platmod.h"
#include "ktp/counting_allocator.h"
#include "platmod/platmod_internal.h"
#include "platmod/platmod_legacy.h"
#include "platmod_offline.h"

namespace platmod_test {

// The API context's log lines.
struct log_sink {
    mutable std::mutex mutex;
    std::vector<std::pair<kavri_log_level_t, std::string>> lines;

    static void log(void* context, kavri_log_level_t level, const char* text) {
        auto* self = static_cast<log_sink*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, text);
    }
    size_t count(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& line : lines) n += line.second.find(needle) != std::string::npos;
        return n;
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

// Copies of every record a callback received, in order.
template <typename Record>
struct recorder {
    mutable std::mutex mutex;
    std::vector<Record> records;

    static void receive(const Record* record, void* user_data) {
        auto* self = static_cast<recorder*>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(*record);
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
    std::vector<Record> copy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};

// A callback of the record's own type that ignores it.
template <typename Record>
void ignore(const Record*, void*) {}

// Plain values handed to property callbacks.
template <typename Value>
struct value_recorder {
    std::vector<Value> values;
    static void receive(Value value, void* user_data) { static_cast<value_recorder*>(user_data)->values.push_back(value); }
};

inline platmod_logging_t logging_record() {
    return {[](platmod_log_level_t, const char*, void*) {}, nullptr, nullptr};
}

class module_fixture {
public:
    explicit module_fixture(bool counted_allocator = true) {
        kavri_custom_log_t sink = {&log_, log_sink::log};
        EXPECT_EQ(internal_api_context_create(&api_, nullptr, &sink), KAVRI_ERROR_NO_ERROR);
        counted_ = counted_allocator;
    }
    ~module_fixture() {
        if (module_ != nullptr) platmod_destroy(module_);
        internal_api_context_destroy(api_);
    }
    module_fixture(const module_fixture&) = delete;
    module_fixture& operator=(const module_fixture&) = delete;

    platmod_create_params_t params(const char* url = "kavri-ktp://pm") {
        platmod_create_params_t p = counted_ ? offline_params(api_, storage_.get(), &heap_, ktp_test::CountingAllocator::alloc,
                                                              ktp_test::CountingAllocator::free)
                                             : offline_params(api_, storage_.get());
        p.device_url = url;
        return p;
    }

    platmod_error_t create(const char* url = "kavri-ktp://pm") {
        const platmod_create_params_t p = params(url);
        return platmod_create(&module_, &p);
    }

    // Locks, filters and the initial state as start leaves them, no tracker.
    void open_offline() {
        ASSERT_EQ(create(), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(platmod_test::open_offline(module_));
    }

    // Sets a callback slot as a subscribe would.
    template <typename Callback>
    void set_slot(platmod_slot_t slot, Callback callback, void* user_data) {
        platmod_lock lock(module_->callback_lock);
        platmod_set_slot(module_, slot, reinterpret_cast<platmod_any_callback_t>(callback), user_data);
    }

    void drain() { platmod_drain(module_); }

    platmod_t* module() { return module_; }
    kavri_api_t* api() { return api_; }
    log_sink& log() { return log_; }
    ktp_test::CountingAllocator& heap() { return heap_; }
    unsigned char* storage() { return storage_->bytes; }
    void forget() { module_ = nullptr; }

private:
    kavri_api_t* api_ = nullptr;
    log_sink log_;
    ktp_test::CountingAllocator heap_;
    bool counted_ = true;
    std::unique_ptr<module_storage> storage_ = std::make_unique<module_storage>();
    platmod_t* module_ = nullptr;
};

// A gaze sample with both eyes valid at the given device time.
inline tracker_gaze_data_t gaze_sample(int64_t timestamp, uint32_t left_validity = 0, uint32_t right_validity = 0) {
    tracker_gaze_data_t s;
    std::memset(&s, 0, sizeof s);
    s.timestamp = timestamp;
    s.left_validity = left_validity;
    s.right_validity = right_validity;
    s.left_gaze_point_2d = {0.4f, 0.5f};
    s.right_gaze_point_2d = {0.6f, 0.5f};
    s.left_gaze_origin = {-30.0f, 0.0f, 600.0f};
    s.right_gaze_origin = {30.0f, 0.0f, 600.0f};
    s.left_eye_position_normalized = {0.4f, 0.5f, 0.5f};
    s.right_eye_position_normalized = {0.6f, 0.5f, 0.5f};
    return s;
}

}  // namespace platmod_test
