// A tracker connected to the simulated legacy tracker, with recording callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ktp/ktp_wire.h"
#include "sim/tracker/sim_tracker.h"
#include "tracker/tracker.h"
#include "tracker/tracker_internal.h"

namespace tracker_test {

using kavri_sim::sim_tracker;
using ktp_test::Bytes;
using ktp_test::Wire;
using ktp_test::packet;

// Collects log lines for tests to search. setup() hands out the static log function together with
// this object's address, and log casts that address back, so the object has to stay in place and
// outlive whatever logs through it. The mutex lets one thread log while another calls contains,
// size or clear; reading entries directly takes no lock.
struct log_capture {
    struct entry {
        logging_level level;
        std::string source;
        std::string message;
        std::vector<std::string> tags;
        std::string function;
        std::string file;
    };
    mutable std::mutex mutex;
    std::vector<entry> entries;

    static void log(logging_level level, void* user_data, const char* source, const char* message,
                    logging_tag_list tags, const logging_metadata* metadata) {
        auto* self = static_cast<log_capture*>(user_data);
        // A null source or message becomes an empty string, since building a std::string from a
        // null pointer is undefined. The entry is put together before the lock is taken, which
        // leaves only the push_back under it.
        entry e{level, source ? source : "", message ? message : "", {}, {}, {}};
        for (uint32_t i = 0; i < tags.count; ++i) e.tags.push_back(tags.tags[i]);
        if (metadata != nullptr)
            for (uint32_t i = 0; i < metadata->count; ++i) {
                // Metadata under keys other than Function and FileName is dropped; if a key
                // repeats, its last value wins.
                if (std::strcmp(metadata->entries[i].key, "Function") == 0) e.function = metadata->entries[i].value;
                if (std::strcmp(metadata->entries[i].key, "FileName") == 0) e.file = metadata->entries[i].value;
            }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->entries.push_back(e);
    }
    logging_setup setup() { return {log, nullptr, "creator", this}; }
    // Case-sensitive substring search over the messages alone, not over sources or tags. An empty
    // text matches as soon as one entry exists.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const entry& e : entries)
            if (e.message.find(text) != std::string::npos) return true;
        return false;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }
};

// Keeps copies of everything the ten callbacks receive.
struct recorder {
    // Guards the lists below. It is not recursive, so code that already holds it must not call
    // keep or count.
    mutable std::mutex mutex;
    std::vector<tracker_gaze_data_t> gaze;
    std::vector<tracker_presence_data_t> presence;
    std::vector<tracker_image_t> images;
    std::vector<Bytes> image_bytes;
    std::vector<tracker_clean_ir_t> clean_ir;
    std::vector<tracker_wearable_data_t> wearable;
    std::vector<tracker_diagnostics_image_t> diagnostics;
    std::vector<tracker_digital_syncport_data_t> syncport;
    std::vector<tracker_notification_t> notifications;
    std::vector<tracker_image_collection_t> collections;
    std::vector<tracker_custom_data_t> custom;
    std::vector<Bytes> custom_bytes;
    int answer = 1;  // what every callback returns

    template <typename T>
    int keep(std::vector<T>& list, const T* record) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(*record);
        return answer;
    }
    static recorder* self(void* user_data) { return static_cast<recorder*>(user_data); }

    tracker_config_t config(const std::string& url) {
        tracker_config_t c;
        std::memset(&c, 0, sizeof c);
        // A URL longer than the field is cut to fit and still null-terminated.
        std::snprintf(c.url, sizeof c.url, "%s", url.c_str());
        // Every callback gets this pointer back as its first argument and finds the recorder
        // through self(), so the recorder must outlive the tracker using this config.
        c.user_data = this;
        c.on_gaze_data = [](void* u, const tracker_gaze_data_t* d) { return self(u)->keep(self(u)->gaze, d); };
        c.on_presence_data = [](void* u, const tracker_presence_data_t* d) { return self(u)->keep(self(u)->presence, d); };
        c.on_image = [](void* u, const tracker_image_t* d, const void* bytes) {
            auto* r = self(u);
            {
                // The inner scope releases the lock before keep takes it again; holding it across
                // that call would deadlock. Bytes go in ahead of the record, so a reader who sees
                // n images also finds at least n entries in image_bytes.
                std::lock_guard<std::mutex> lock(r->mutex);
                const auto* b = static_cast<const uint8_t*>(bytes);
                r->image_bytes.emplace_back(b, b + d->image_size);
            }
            return r->keep(r->images, d);
        };
        c.on_clean_ir = [](void* u, const tracker_clean_ir_t* d, const void*) { return self(u)->keep(self(u)->clean_ir, d); };
        c.on_wearable_data = [](void* u, const tracker_wearable_data_t* d) { return self(u)->keep(self(u)->wearable, d); };
        c.on_diagnostics_image = [](void* u, const tracker_diagnostics_image_t* d, const void*) {
            return self(u)->keep(self(u)->diagnostics, d);
        };
        c.on_digital_syncport_data = [](void* u, const tracker_digital_syncport_data_t* d) {
            return self(u)->keep(self(u)->syncport, d);
        };
        c.on_notification = [](void* u, const tracker_notification_t* d) { return self(u)->keep(self(u)->notifications, d); };
        c.on_image_collection = [](void* u, const tracker_image_collection_t* d, const void*) {
            return self(u)->keep(self(u)->collections, d);
        };
        c.on_custom_data = [](void* u, const tracker_custom_data_t* d) {
            auto* r = self(u);
            {
                std::lock_guard<std::mutex> lock(r->mutex);
                const auto* b = static_cast<const uint8_t*>(d->data);
                // Null data is stored as an empty entry, which keeps custom_bytes in step with
                // custom.
                r->custom_bytes.push_back(b != nullptr ? Bytes(b, b + d->size) : Bytes());
            }
            return r->keep(r->custom, d);
        };
        return c;
    }

    template <typename T>
    size_t count(const std::vector<T>& list) const {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
};

struct alignas(8) tracker_memory {
    unsigned char bytes[40000];
};

inline const std::vector<std::string> kUrls = {"kavri-ktp://trk", "qet-tcp://127.0.0.2"};

inline std::string transport_name(const testing::TestParamInfo<std::string>& info) {
    return info.param.rfind("kavri-ktp://", 0) == 0 ? "local" : "tcp";
}

// A started sim and a tracker connected to it.
class connected_tracker {
public:
    explicit connected_tracker(const std::string& url, kavri_sim::sim_options options = {})
        : url_(url), sim_([&] {
              // Replaces any listen address in the caller's options, so the sim and the tracker
              // use the same URL.
              options.listen = url;
              return options;
          }()) {}

    ~connected_tracker() { close(); }

    bool start_sim() {
        std::string error;
        const bool ok = sim_.start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // Returns the error without checking it, so tests can also expect a failure. The tracker is
    // built inside memory_, so an earlier one must be gone before this is called again.
    tracker_error_t create(tracker_post_connect_hook_t hook = nullptr, void* hook_data = nullptr,
                           const tracker_custom_alloc_t* alloc = nullptr) {
        config_ = records_.config(url_);
        return tracker_create(&tracker_, &config_, alloc, log_.setup(), memory_->bytes, sizeof memory_->bytes, hook,
                              hook_data);
    }

    // Sim up and tracker connected, or the test fails.
    bool open(tracker_post_connect_hook_t hook = nullptr, void* hook_data = nullptr) {
        // A sim that fails to start has already been reported by start_sim, and no tracker is
        // created.
        if (!start_sim()) return false;
        const tracker_error_t e = create(hook, hook_data);
        EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR) << tracker_string_from_error(e);
        return e == TRACKER_ERROR_NO_ERROR;
    }

    void close() {
        // The tracker goes first, while the sim is still up. Clearing the pointer makes a second
        // close, such as the destructor's after an explicit one, skip the destroy.
        if (tracker_ != nullptr) tracker_destroy(tracker_);
        tracker_ = nullptr;
        sim_.stop();
    }

    // Pumps tracker_process_data until the predicate holds; false on time-out.
    bool pump_until(const std::function<bool()>& predicate, int timeout_ms = 3000,
                    tracker_error_t* last = nullptr) {
        return sim_tracker::wait_until(
            [&] {
                const tracker_error_t e = tracker_process_data(tracker_);
                // Errors do not end the pumping. The latest one is kept, and a later success does
                // not clear it.
                if (last != nullptr && e != TRACKER_ERROR_NO_ERROR) *last = e;
                return predicate();
            },
            timeout_ms);
    }

    // Sends bytes as the device and pumps until `done` holds (or a second passes).
    tracker_error_t deliver(const Bytes& bytes, const std::function<bool()>& done) {
        tracker_error_t last = TRACKER_ERROR_NO_ERROR;
        sim_.send_raw(bytes);
        // The wait is capped at 2000 ms and its result is dropped, so a return of
        // TRACKER_ERROR_NO_ERROR does not show that done ever held; check the records as well.
        pump_until(done, 2000, &last);
        return last;
    }

    // Without this, close would destroy the same tracker a second time.
    void forget() { tracker_ = nullptr; }  // the test destroyed it itself
    tracker_t* tracker() { return tracker_; }
    sim_tracker& sim() { return sim_; }
    recorder& records() { return records_; }
    log_capture& log() { return log_; }
    const std::string& url() const { return url_; }

private:
    std::string url_;
    sim_tracker sim_;
    // The destructor body runs close before any member is destroyed, so the recorder, the log and
    // the tracker's memory are all still there during tracker_destroy.
    recorder records_;
    log_capture log_;
    tracker_config_t config_{};
    std::unique_ptr<tracker_memory> memory_ = std::make_unique<tracker_memory>();
    tracker_t* tracker_ = nullptr;
};

}  // namespace tracker_test
