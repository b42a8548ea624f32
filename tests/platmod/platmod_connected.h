// A legacy module started against the simulated tracker, and the record of
// the device report it gave.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platmod_fixture.h"
#include "sim/tracker/sim_tracker.h"
#include "velmo/velmo_standin.h"

namespace platmod_test {

inline constexpr const char kUrl[] = "kavri-ktp://pm";

// What the device-list callback received.
struct report_capture {
    int calls = 0;
    std::unique_ptr<platmod_device_list_changed_data_t> report =
        std::make_unique<platmod_device_list_changed_data_t>();
    platmod_t* module = nullptr;
    platmod_device_handle_t device = 99;

    static void receive(platmod_t* module, platmod_device_handle_t device,
                        const platmod_device_list_changed_data_t* data, void* user_data) {
        auto* self = static_cast<report_capture*>(user_data);
        ++self->calls;
        self->module = module;
        self->device = device;
        *self->report = *data;
    }
};

// A module started against the simulated tracker, optionally with the
// velmo services stand-in running on its own thread.
class connected_module {
public:
    explicit connected_module(kavri_sim::sim_options options = {}, bool counted_allocator = false)
        : sim_([&] {
              options.listen = kUrl;
              return options;
          }()),
          fixture_(counted_allocator) {}
    // The module goes first, then the stand-ins.
    ~connected_module() = default;
    connected_module(const connected_module&) = delete;
    connected_module& operator=(const connected_module&) = delete;

    bool start_sim() {
        std::string error;
        const bool ok = sim_.start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    void start_velmo(const vlsp_initialize_flags_t& flags) {
        velmo_.reset(new velmo_sim::velmo_standin());
        velmo_->set_flags(flags);
        ASSERT_TRUE(velmo_->start());
        velmo_->start_thread();
    }

    platmod_error_t start() {
        const platmod_error_t created = fixture_.create(kUrl);
        if (created != PLATMOD_ERROR_NO_ERROR) return created;
        return platmod_start(fixture_.module(), report_capture::receive, &report_, logging_record());
    }
    // Sim up and module started, or the test fails.
    bool open() {
        if (!start_sim()) return false;
        const platmod_error_t e = start();
        EXPECT_EQ(e, PLATMOD_ERROR_NO_ERROR);
        return e == PLATMOD_ERROR_NO_ERROR;
    }

    // Runs processing steps until the predicate holds; false on time-out.
    bool process_until(const std::function<bool()>& predicate, int timeout_ms = 3000) {
        return kavri_sim::sim_tracker::wait_until(
            [&] {
                platmod_process(fixture_.module(), 0);
                return predicate();
            },
            timeout_ms);
    }

    platmod_t* module() { return fixture_.module(); }
    module_fixture& fixture() { return fixture_; }
    kavri_sim::sim_tracker& sim() { return sim_; }
    velmo_sim::velmo_standin& velmo() { return *velmo_; }
    const platmod_device_list_changed_data_t& report() const { return *report_.report; }
    report_capture& capture() { return report_; }
    log_sink& log() { return fixture_.log(); }

private:
    kavri_sim::sim_tracker sim_;
    struct velmo_stop {
        void operator()(velmo_sim::velmo_standin* v) const {
            v->stop_thread();
            v->stop();
            delete v;
        }
    };
    std::unique_ptr<velmo_sim::velmo_standin, velmo_stop> velmo_;
    report_capture report_;
    module_fixture fixture_;
};

// The ktp stream a subscribe or unsubscribe request names.
inline uint32_t requested_stream(const kavri_sim::sim_request& r) {
    const uint8_t* p = r.packet.data() + 24 + 2 + 5;  // header, lead word, the field's tag and length
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline size_t requests_for(kavri_sim::sim_tracker& sim, uint32_t opcode, uint32_t wire) {
    size_t n = 0;
    for (const auto& r : sim.requests(opcode)) n += requested_stream(r) == wire;
    return n;
}

inline std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> announcements(velmo_sim::velmo_standin& v) {
    std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> out;
    for (const auto& r : v.requests_of(VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS)) out.push_back({r.started, r.stopped});
    return out;
}

// Head pose and stream-status announcements, as the streams need.
inline vlsp_initialize_flags_t velmo_flags() {
    vlsp_initialize_flags_t flags = {};
    flags.headpose = 1;
    flags.notify_stream_status = 1;
    return flags;
}

// A list of the report as a vector.
inline std::vector<int32_t> list(const int32_t* values, int32_t count) { return std::vector<int32_t>(values, values + count); }

}  // namespace platmod_test
