// The module used the way the streaming client uses it from several threads:
// a pump running processing steps, two threads waiting on the wait objects,
// one subscribing, unsubscribing and issuing commands, with gaze rows and
// notifications flowing; and a callback that calls back in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platmod_connected.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_fields;
using kavri_sim::sim_tracker;

// Times of one stream's records, checked for order as they come.
struct ordered {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> out_of_order{0};
    int64_t last = INT64_MIN;  // touched only by the pumping thread

    static void gaze(const platmod_stream_advanced_gaze_t* r, void* u) { static_cast<ordered*>(u)->see(r->timestamp_us); }
    static void origin(const platmod_stream_gaze_origin_t* r, void* u) { static_cast<ordered*>(u)->see(r->timestamp_us); }
    void see(int64_t t) {
        if (t <= last) ++out_of_order;
        last = t;
        ++count;
    }
};

// What a waiting thread of the streaming client does: take the wait objects,
// sleep on the ones that matter, give them back.
void wait_once(platmod_t* m, std::atomic<uint64_t>* held) {
    platmod_transports_t t = {};
    if (platmod_get_wait_objects(m, &t) != 0) {
        std::this_thread::yield();
        return;
    }
    transport_wait_object_t* objects[3];
    int count = 0;
    if (t.acquired) {
        ++*held;
        objects[count++] = t.command_connection;
        objects[count++] = t.command_wants_tracker;
    } else {
        objects[count++] = t.data_dispatched;
        objects[count++] = t.command_finished;
    }
    if (t.services_subscription != nullptr) objects[count++] = t.services_subscription;
    transport_wait(objects, count, 20000, nullptr);
    platmod_release_wait_objects(m);
}

TEST(Threads, PumpWaitersSubscriberAndCommandsSideBySide) {
    kavri_sim::sim_options options;
    options.gaze_hz = 600;
    connected_module t(options);
    vlsp_initialize_flags_t flags = {};
    flags.headpose = 1;
    flags.notify_stream_status = 1;
    t.start_velmo(flags);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();

    ordered gaze, origins;
    std::atomic<uint64_t> areas{0}, calibrations{0}, exclusive{0};
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(m, 0, ordered::gaze, &gaze), 0);
    t.fixture().set_slot(SLOT_DISPLAY_AREA, +[](const platmod_display_area_t*, void* u) {
        ++*static_cast<std::atomic<uint64_t>*>(u);
    }, &areas);
    t.fixture().set_slot(SLOT_CALIBRATION_ACTIVE, +[](platmod_bool_t, void* u) {
        ++*static_cast<std::atomic<uint64_t>*>(u);
    }, &calibrations);
    t.fixture().set_slot(SLOT_EXCLUSIVE_MODE, +[](platmod_bool_t, void* u) {
        ++*static_cast<std::atomic<uint64_t>*>(u);
    }, &exclusive);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> steps{0}, held{0}, cycles{0}, commands{0};
    std::thread pump([&] {
        while (!stop.load()) {
            platmod_process(m, 1000);
            ++steps;
        }
    });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            while (!stop.load()) wait_once(m, &held);
        });
    std::thread subscriber([&] {
        int n = 0;
        while (!stop.load()) {
            EXPECT_EQ(platmod_stream_gaze_origin_subscribe(m, 0, ordered::origin, &origins), 0);
            EXPECT_EQ(platmod_stream_diagnostics_image_subscribe(
                          m, 0, +[](const platmod_stream_diagnostics_image_t*, void*) {}, nullptr),
                      0);
            char name[TRACKER_NAME_SIZE];
            if (tracker_get_device_name(m->tracker, &name) == TRACKER_ERROR_NO_ERROR) ++commands;
            const float z = static_cast<float>(n++ % 50);
            const tracker_display_area_t area = {{-250, 150, z}, {250, 150, z}, {-250, -150, 0}};
            if (tracker_set_display_area(m->tracker, &area) == TRACKER_ERROR_NO_ERROR) ++commands;
            EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(m, 0), 0);
            EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(m, 0), 0);
            ++cycles;
        }
    });
    // Until every party did its share (a generous limit for slow builds).
    const auto done = [&] {
        return cycles.load() >= 20 && commands.load() >= 40 && held.load() > 0 && gaze.count.load() >= 600 &&
               areas.load() > 0 && calibrations.load() > 0 && exclusive.load() > 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t i = 0; !done() && std::chrono::steady_clock::now() < end; ++i) {
        t.sim().send_notification(i % 2 == 0 ? 1040 : 1050);  // calibration started, stopped
        t.sim().send_notification(i % 2 == 0 ? 1271 : 1272);  // exclusive mode entered, left
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    subscriber.join();
    for (std::thread& w : waiters) w.join();
    pump.join();

    EXPECT_TRUE(done());
    EXPECT_GT(steps.load(), 0u);
    EXPECT_GT(origins.count.load(), 0u);
    EXPECT_EQ(gaze.out_of_order.load(), 0u);
    EXPECT_EQ(origins.out_of_order.load(), 0u);
    // Whatever the threads left held is given back: the next acquire succeeds.
    platmod_transports_t objects = {};
    ASSERT_EQ(platmod_get_wait_objects(m, &objects), 0);
    EXPECT_TRUE(objects.acquired);
    platmod_release_wait_objects(m);
}

// Raw gaze records as the pump sees them: in time order, and each one whole:
// the sim puts both eyes' points 0.008 apart around a curve of the row's time.
struct raw_checker {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> out_of_order{0};
    int64_t last = INT64_MIN;  // touched only by the pumping thread

    static void receive(const kavri_gaze_raw_t* r, void* u) {
        auto* self = static_cast<raw_checker*>(u);
        const double t = double(r->timestamp_us) / 1e6;
        const double gx = 0.5 + 0.3 * std::sin(2.0 * M_PI * 0.25 * t);
        if (std::fabs(r->right.gaze_point_2d.x - r->left.gaze_point_2d.x - 0.008) > 1e-4 ||
            std::fabs(r->left.gaze_point_2d.x + 0.004 - gx) > 1e-3)
            ++self->torn;
        if (r->timestamp_us <= self->last) ++self->out_of_order;
        self->last = r->timestamp_us;
        ++self->count;
    }
};

// The streaming client's reconnect on one thread while another pumps the
// module with rows flowing, a third asks for the device time and a fourth
// subscribes a property whose immediate value is a tracker command: the clock
// lock keeps the exchanges apart from the tracker's reconnect, and no lock is
// held across a tracker command that the hook's locks could close a cycle with.
TEST(Threads, ReconnectionBesideThePumpTheTimestampsAndAPropertySubscriber) {
    kavri_sim::sim_options options;
    options.gaze_hz = 600;
    connected_module t(options);
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    raw_checker raw;
    ordered gaze;
    ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(m, raw_checker::receive, &raw), KAVRI_ERROR_NO_ERROR);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reconnects{0}, failed_reconnects{0}, timestamps{0}, bad_timestamps{0}, subscribes{0};
    std::atomic<uint64_t> raw_after_reconnect{0};
    std::thread pump([&] {
        while (!stop.load()) platmod_process(m, 1000);
    });
    std::thread clock([&] {
        while (!stop.load()) {
            int64_t device_time = 0;
            const platmod_error_t e = platmod_command_timestamp_get(m, 0, &device_time);
            if (e == PLATMOD_ERROR_NO_ERROR) ++timestamps;
            else if (e != PLATMOD_ERROR_CONNECTION_FAILED && e != PLATMOD_ERROR_OPERATION_FAILED) ++bad_timestamps;
        }
    });
    std::thread properties([&] {
        while (!stop.load()) {
            if (platmod_property_advanced_gaze_output_frequency_subscribe(m, 0, [](uint32_t, void*) {}, nullptr) == 0)
                ++subscribes;
            platmod_property_advanced_gaze_output_frequency_unsubscribe(m, 0);
        }
    });
    std::thread reconnecting([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Every other time the tracker went away first, as after a failure.
            if (i % 2 == 0) {
                t.sim().drop_connections();
                sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0 || stop.load(); }, 3000);
            }
            const uint64_t seen = raw.count.load();
            // A connection that cannot be made in time under load is tried again, as
            // the streaming client does; any other answer is a fault.
            const platmod_error_t e = platmod_reconnect(m);
            if (e == PLATMOD_ERROR_CONNECTION_FAILED) continue;
            if (e != PLATMOD_ERROR_NO_ERROR) {
                ++failed_reconnects;
                continue;
            }
            ++reconnects;
            // The service subscribes its stream again, as the streaming client's reconnect makes it.
            EXPECT_EQ(platmod_stream_advanced_gaze_subscribe(m, 0, ordered::gaze, &gaze), 0);
            if (sim_tracker::wait_until([&] { return raw.count.load() > seen + 20 || stop.load(); }, 5000))
                ++raw_after_reconnect;
        }
    });
    const auto done = [&] {
        return reconnects.load() >= 10 && raw_after_reconnect.load() >= 10 && timestamps.load() >= 50 &&
               subscribes.load() >= 20 && gaze.count.load() > 100;
    };
    EXPECT_TRUE(sim_tracker::wait_until(done, 60000));
    stop.store(true);
    reconnecting.join();
    properties.join();
    clock.join();
    pump.join();

    std::string errors;
    for (const auto& line : t.log().lines) errors += line.second + "\n";
    EXPECT_EQ(failed_reconnects.load(), 0u) << errors;
    EXPECT_EQ(bad_timestamps.load(), 0u);
    EXPECT_EQ(raw.torn.load(), 0u);
    EXPECT_EQ(raw.out_of_order.load(), 0u);
    EXPECT_EQ(gaze.out_of_order.load(), 0u);
    // The legacy-only subscription and the service's last one hold the gaze stream.
    EXPECT_EQ(m->gaze_references.load(), 2);
}

TEST(Threads, AReleaseOnAnotherThreadGivesBackNothing) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    EXPECT_EQ(platmod_get_wait_objects(m, nullptr), 1);
    EXPECT_EQ(platmod_get_wait_objects(nullptr, nullptr), 1);
    platmod_transports_t mine = {};
    ASSERT_EQ(platmod_get_wait_objects(m, &mine), 0);
    ASSERT_TRUE(mine.acquired);
    std::thread([&] {
        platmod_release_wait_objects(m);
        platmod_transports_t theirs = {};
        EXPECT_EQ(platmod_get_wait_objects(m, &theirs), 1);  // still held by the first thread
        platmod_release_wait_objects(m);
    }).join();
    platmod_release_wait_objects(m);
    std::thread([&] {
        platmod_transports_t theirs = {};
        EXPECT_EQ(platmod_get_wait_objects(m, &theirs), 0);
        EXPECT_TRUE(theirs.acquired);
        platmod_release_wait_objects(m);
    }).join();
}

// A callback runs under the module's locks: everything that locks or talks to
// the tracker answers INTERNAL there instead of deadlocking.
TEST(Threads, ACallbackCallingInGetsTheError) {
    connected_module t;
    ASSERT_TRUE(t.open());
    struct calls_t {
        platmod_t* m;
        std::vector<int> results;
        bool in_buffer = true;
        int wait_objects = 0;
    } calls{t.module(), {}};
    ASSERT_EQ(platmod_stream_user_presence_subscribe(
                  t.module(), 0,
                  +[](const platmod_stream_user_presence_t*, void* u) {
                      auto* c = static_cast<calls_t*>(u);
                      if (!c->results.empty()) return;
                      const auto any = +[](const platmod_stream_gaze_point_t*, void*) {};
                      c->results.push_back(platmod_stream_gaze_point_subscribe(c->m, 0, any, nullptr));
                      c->results.push_back(platmod_stream_user_presence_unsubscribe(c->m, 0));
                      c->results.push_back(platmod_process(c->m, 0));
                      c->results.push_back(platmod_stop(c->m));
                      c->results.push_back(platmod_destroy(c->m));
                      c->in_buffer = platmod_data_in_buffer(c->m);
                      platmod_clear_buffers(c->m);
                      platmod_transports_t objects = {};
                      c->wait_objects = platmod_get_wait_objects(c->m, &objects);
                      platmod_release_wait_objects(c->m);
                  },
                  &calls),
              0);
    EXPECT_EQ(calls.results, (std::vector<int>(5, PLATMOD_ERROR_INTERNAL)));
    EXPECT_FALSE(calls.in_buffer);
    EXPECT_EQ(calls.wait_objects, 1);
    EXPECT_GE(t.log().count("\"PLATMOD_ERROR_INTERNAL\" (00000001) in function \"platmod_stream_gaze_point_subscribe\""),
              1u);
    // Outside the callback all is well, and the same holds inside the processing step.
    recorder<platmod_stream_gaze_point_t> points;
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0, recorder<platmod_stream_gaze_point_t>::receive, &points),
              0);
    std::atomic<int> inside{-1};
    t.fixture().set_slot(SLOT_ADVANCED_GAZE, +[](const platmod_stream_advanced_gaze_t*, void* u) {
        auto* c = static_cast<std::pair<platmod_t*, std::atomic<int>*>*>(u);
        c->second->store(platmod_stream_gaze_point_unsubscribe(c->first, 0));
    }, new std::pair<platmod_t*, std::atomic<int>*>(t.module(), &inside));
    ASSERT_TRUE(t.process_until([&] { return inside.load() != -1; }));
    EXPECT_EQ(inside.load(), PLATMOD_ERROR_INTERNAL);
    EXPECT_NE(t.module()->slots[SLOT_GAZE_POINT].callback, nullptr);
    delete static_cast<std::pair<platmod_t*, std::atomic<int>*>*>(t.module()->slots[SLOT_ADVANCED_GAZE].user_data);
    t.fixture().set_slot(SLOT_ADVANCED_GAZE, static_cast<platmod_any_callback_t>(nullptr), nullptr);
}

// Two threads dropping gaze references at once: each drop is counted once, so
// the count reaches 0 exactly and the last drop alone stops the gaze stream.
TEST(Threads, GazeReferencesDroppedOnTwoThreadsAtOnce) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    constexpr int32_t kEach = 200000;
    m->gaze_references.store(2 * kEach);
    std::atomic<int> ready{0};
    const auto drop = [&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int32_t i = 0; i < kEach; ++i) platmod_drop_gaze_reference(m);
    };
    std::thread a(drop), b(drop);
    a.join();
    b.join();
    EXPECT_EQ(m->gaze_references.load(), 0);
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 1u);
}

// A callback that asks a second thread for 200 ms of tracker commands and
// waits for them. The commands' receivers take the data lock as soon as a row
// arrives, so the drain must not hold it while its callbacks run.
struct waiting_callback {
    platmod_t* m = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answered = false, stop = false;
    int reads = 0;
    std::vector<int64_t> waits_ms;  // touched only by the pumping thread

    void wait_for_reads() {
        if (waits_ms.size() >= 5) return;
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        asked = true;
        answered = false;
        changed.notify_all();
        // Longer than the mark, so that a drain that blocks the reads shows as a slow round.
        changed.wait_for(lock, std::chrono::seconds(3), [&] { return answered; });
        waits_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    }
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return asked || stop; });
            if (stop) return;
            asked = false;
            lock.unlock();
            int done = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < end) {
                kavri_track_box_t box = {};
                if (platmod_ktp_get_track_box(m, &box) == KAVRI_ERROR_NO_ERROR) ++done;
            }
            lock.lock();
            reads = done;
            answered = true;
            changed.notify_all();
        }
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
};

struct waiting_case {
    const char* name;
    void (*subscribe)(platmod_t*, waiting_callback*);
};
void PrintTo(const waiting_case& c, std::ostream* os) { *os << c.name; }

const waiting_case kWaitingCases[] = {
    {"RawGaze",
     [](platmod_t* m, waiting_callback* w) {
         ASSERT_EQ(platmod_ktp_gaze_raw_subscribe(
                       m, [](const kavri_gaze_raw_t*, void* u) { static_cast<waiting_callback*>(u)->wait_for_reads(); },
                       w),
                   KAVRI_ERROR_NO_ERROR);
     }},
    {"GazePoint",
     [](platmod_t* m, waiting_callback* w) {
         ASSERT_EQ(platmod_stream_gaze_point_subscribe(
                       m, 0,
                       [](const platmod_stream_gaze_point_t*, void* u) {
                           static_cast<waiting_callback*>(u)->wait_for_reads();
                       },
                       w),
                   PLATMOD_ERROR_NO_ERROR);
     }},
};

class WaitingCallback : public ::testing::TestWithParam<waiting_case> {};

TEST_P(WaitingCallback, AnotherThreadsCommandsFinishWhileItWaits) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    connected_module t(options);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    waiting_callback waiting;
    waiting.m = m;
    std::thread reader([&] { waiting.serve(); });
    GetParam().subscribe(m, &waiting);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting.waits_ms.size() < 5 && std::chrono::steady_clock::now() < end) platmod_process(m, 0);
    waiting.finish();
    reader.join();
    ASSERT_EQ(waiting.waits_ms.size(), 5u);
    for (const int64_t ms : waiting.waits_ms) EXPECT_LT(ms, 1000);
    RecordProperty("longest_wait_ms", std::to_string(*std::max_element(waiting.waits_ms.begin(), waiting.waits_ms.end())));
    EXPECT_GT(waiting.reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, WaitingCallback, ::testing::ValuesIn(kWaitingCases),
                         [](const ::testing::TestParamInfo<waiting_case>& info) { return info.param.name; });

// The gaze slot is in place while the tracker's answer to the start is late:
// rows that a processing step on another thread drains meanwhile reach the
// callback, so every row from the first one on arrives.
TEST(Threads, RowsDrainedWhileTheGazeStartWaitsReachItsCallback) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    connected_module t(options);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    t.sim().set_delay(1220, 100);  // the stream subscription's answer; its rows start at once
    ordered gaze;
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            platmod_process(m, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(m, 0, ordered::gaze, &gaze), 0);
    t.sim().stop_stream(kavri_sim::SIM_STREAM_GAZE);
    const auto written = [&] { return t.sim().rows_sent(kavri_sim::SIM_STREAM_GAZE); };
    EXPECT_TRUE(sim_tracker::wait_until([&] { return written() > 0 && gaze.count.load() == written(); }, 5000))
        << gaze.count.load() << " of " << written();
    running.store(false);
    pump.join();
    EXPECT_EQ(gaze.out_of_order.load(), 0u);
}

}  // namespace
}  // namespace platmod_test
