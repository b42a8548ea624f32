// One device used from several threads the way callers do: a pump thread that
// waits and processes, beside threads that subscribe, run commands and update
// the clock offset; parallel discoveries; per-thread error texts.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using threads = device_test;

// Five threads use one device at once. The subscriber, commander and clock threads run a fixed
// number of rounds, while the pump and the pusher go on until they are told to stop.
TEST_F(threads, pump_beside_subscriptions_commands_and_clock_updates) {
    create_on();
    std::atomic<bool> running{true};
    pump_thread pump(device);
    std::thread pusher([&] {
        // The counter passes a new first argument with each package, about one package per
        // millisecond.
        for (int64_t t = 0; running.load(); ++t) {
            runtime->push(gaze_point(t, 0.5f));
            std::this_thread::sleep_for(1ms);
        }
    });

    guarded_stream stream;
    std::thread subscriber([&] { cycle_gaze_subscription(device, stream, 40, 500ms); });
    std::thread commander([&] {
        for (int i = 0; i < 40; ++i) {
            // Each start is followed by its stop in the same thread, so the next round does not
            // ask for a calibration that is already started.
            EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
                      KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
                      KAVRI_ERROR_NO_ERROR);
        }
    });
    std::thread clock([&] {
        for (int i = 0; i < 40; ++i) EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_NO_ERROR);
    });
    // The threads with a fixed number of rounds are joined first, so that all their rounds run
    // beside live deliveries. The pusher is stopped next and the pump last.
    subscriber.join();
    commander.join();
    clock.join();
    running.store(false);
    pusher.join();
    pump.stop();
    EXPECT_EQ(stream.late.load(), 0) << "a callback ran after its unsubscribe returned";
    // Without at least one delivery, the count of late callbacks would be zero for the wrong
    // reason.
    EXPECT_GT(stream.calls.load(), 0);
    EXPECT_GT(pump.rounds(), 0);
}

// Closed once its unsubscribe returned; nothing may arrive then.
struct guarded_slot {
    // Starts closed, because nothing is subscribed yet; each round opens it before subscribing.
    std::atomic<bool> closed{true};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    // A late call counts in both totals. The members are atomic because the pump thread writes
    // them while the subscribing thread reads them.
    void hit() {
        calls.fetch_add(1);
        if (closed.load()) late.fetch_add(1);
    }
    // The three callbacks differ only in the type of the data they ignore; the context pointer
    // leads each back to its slot, which must outlive the subscription.
    static void consumer(const kavri_wearable_consumer_data_t*, void* c) { static_cast<guarded_slot*>(c)->hit(); }
    static void advanced(const kavri_wearable_advanced_data_t*, void* c) { static_cast<guarded_slot*>(c)->hit(); }
    static void custom(const kavri_custom_stream_data_t*, void* c) { static_cast<guarded_slot*>(c)->hit(); }
};

// The two wearable kinds share the combined stream of a device that lists only
// it, and custom streams come and go, each from a thread of its own, while a
// pump thread delivers.
TEST_F(threads, shared_wearable_pair_and_custom_streams_beside_the_pump) {
    // With the two separate compound streams taken off the list, both wearable kinds have to be
    // served from the combined one, and the device must keep it running while either is
    // subscribed.
    capabilities caps = capabilities::everything();
    std::erase_if(caps.compounds, [](const auto& c) {
        return c.first == PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER ||
               c.first == PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED;
    });
    create_on(caps);
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
            // Timing out is normal here, as the wait may find nothing to deliver; any other error
            // is a failure.
            EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT) << waited;
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
        }
    });
    std::thread pusher([&] {
        while (running.load()) {
            // Each round offers one combined package, which can serve both wearable kinds, and one
            // custom package with the id that the third thread subscribes to.
            runtime->push(compound_package(PRP_COMPOUND_STREAM_ENUM_WEARABLE));
            prp_message_t custom = stream_package(PRP_STREAM_ENUM_CUSTOM);
            custom.payload.stream_package.record.custom.custom_stream_id = 7;
            runtime->push(custom);
            std::this_thread::sleep_for(1ms);
        }
    });
    guarded_slot consumer, advanced, custom;
    // One subscriber's life: open the slot, subscribe, wait for a delivery, unsubscribe, close the
    // slot. A failed ASSERT returns from this lambda only, so the thread still ends normally and
    // can be joined.
    auto cycle = [&](guarded_slot& slot, const std::function<kavri_error_t()>& subscribe,
                     const std::function<kavri_error_t()>& unsubscribe) {
        for (int i = 0; i < 30; ++i) {
            // Opened before the subscription, because a callback may run before subscribe has
            // returned and would otherwise count as late.
            slot.closed.store(false);
            ASSERT_EQ(subscribe(), KAVRI_ERROR_NO_ERROR);
            // Only a call beyond this count ends the wait. The wait gives up after 500 ms without
            // failing, since a round that saw no delivery still exercises the subscription.
            const int seen = slot.calls.load();
            eventually([&] { return slot.calls.load() > seen; }, 500ms);
            ASSERT_EQ(unsubscribe(), KAVRI_ERROR_NO_ERROR);
            // Closed only after unsubscribe has returned, the point from which a callback is no
            // longer allowed.
            slot.closed.store(true);
        }
    };
    std::thread a([&] {
        cycle(
            consumer, [&] { return kavri_wearable_consumer_data_subscribe(device, guarded_slot::consumer, &consumer); },
            [&] { return kavri_wearable_consumer_data_unsubscribe(device); });
    });
    // Runs unsynchronised with the consumer thread, so one kind often leaves while the other is
    // still subscribed or just joining.
    std::thread b([&] {
        cycle(
            advanced, [&] { return kavri_wearable_advanced_data_subscribe(device, guarded_slot::advanced, &advanced); },
            [&] { return kavri_wearable_advanced_data_unsubscribe(device); });
    });
    std::thread c([&] {
        cycle(
            custom, [&] { return kavri_custom_stream_subscribe(device, guarded_slot::custom, 7, &custom); },
            [&] { return kavri_custom_stream_unsubscribe(device, 7); });
    });
    a.join();
    b.join();
    c.join();
    // Deliveries continue until all the cycles are done, since each cycle waits for one.
    running.store(false);
    pusher.join();
    pump.join();
    EXPECT_EQ(consumer.late.load(), 0);
    EXPECT_EQ(advanced.late.load(), 0);
    EXPECT_EQ(custom.late.load(), 0);
    EXPECT_GT(consumer.calls.load() + advanced.calls.load(), 0);
    // With both kinds gone the combined stream was stopped last.
    uint32_t last = 0;
    // Goes through the recorded requests in order and keeps the last start or stop of a compound
    // stream. Ending on a start would mean that the combined stream was left running with no
    // subscriber.
    for (const fake::request_t& r : runtime->requests_on(fake::COMMAND)) {
        const prp_message_t& m = r.message;
        if (m.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) continue;
        if (r.command() == PRP_COMMAND_ENUM_COMPOUND_STREAM_START || r.command() == PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP)
            last = r.command();
    }
    EXPECT_EQ(last, uint32_t(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP));
}

// A custom-stream callback runs under the callback mutex; unsubscribing from
// inside it while another thread subscribes (holding the device mutex and
// waiting for the callback mutex) is refused at once instead of deadlocking.
struct unsubscribing_from_callback {
    // Set before the subscription, because the callback reads it from the pump thread.
    kavri_device_t* device = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> refused{0};
    static void receive(const kavri_custom_stream_data_t*, void* context) {
        auto* self = static_cast<unsubscribing_from_callback*>(context);
        // Stream 7 is the one being delivered. The refusal leaves the subscription in place, so
        // later packages arrive and the attempt repeats on each.
        if (kavri_custom_stream_unsubscribe(self->device, 7) == KAVRI_ERROR_CALLBACK_IN_PROGRESS)
            self->refused.fetch_add(1);
        // Counted after the attempt, so a call that is included here has already had its answer
        // recorded.
        self->calls.fetch_add(1);
    }
};

TEST_F(threads, a_custom_unsubscription_from_a_stream_callback_beside_a_subscribing_thread) {
    create_on();
    unsubscribing_from_callback inside;
    inside.device = device;
    ASSERT_EQ(kavri_custom_stream_subscribe(device, unsubscribing_from_callback::receive, 7, &inside),
              KAVRI_ERROR_NO_ERROR);
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            kavri_wait_for_callbacks(1, &device);
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
        }
    });
    std::thread pusher([&] {
        while (running.load()) {
            prp_message_t custom = stream_package(PRP_STREAM_ENUM_CUSTOM);
            custom.payload.stream_package.record.custom.custom_stream_id = 7;
            runtime->push(custom);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Stream 8 is never pushed; subscribing to it serves to take the device's locks again and
    // again while callbacks for stream 7 are running.
    std::thread subscriber([&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(kavri_custom_stream_subscribe(
                          device, [](const kavri_custom_stream_data_t*, void*) {}, 8, nullptr),
                      KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(kavri_custom_stream_unsubscribe(device, 8), KAVRI_ERROR_NO_ERROR);
        }
    });
    subscriber.join();
    // The 40 rounds may finish before many packages have come through, so the pump is kept going
    // until there are at least ten calls.
    EXPECT_TRUE(eventually([&] { return inside.calls.load() >= 10; }));
    running.store(false);
    pusher.join();
    pump.join();
    // Compared after the pump has been joined, when neither count can change. Equality means that
    // no attempt from inside a callback got any other answer.
    EXPECT_EQ(inside.refused.load(), inside.calls.load());
    // From outside a callback the same call succeeds, which also shows that the refused attempts
    // did not remove the subscription.
    EXPECT_EQ(kavri_custom_stream_unsubscribe(device, 7), KAVRI_ERROR_NO_ERROR);
}

// A caller reconnects while its pump thread waits and processes: the pump
// reads nothing the reconnection writes, and gaze comes back after each one.
TEST_F(threads, reconnection_beside_the_pump) {
    create_on();
    gaze_points gaze;
    // Subscribed once, before the first reconnection, and never again: the device itself has to
    // restore the stream each time.
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running.load()) {
            const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
            // The wait is held to success or a time-out even while the connection is being
            // replaced.
            EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT) << waited;
            // A round that meets the old channels going reports the loss.
            const kavri_error_t processed = kavri_device_process_callbacks(device);
            EXPECT_TRUE(processed == KAVRI_ERROR_NO_ERROR || processed == KAVRI_ERROR_CONNECTION_FAILED) << processed;
        }
    });
    std::thread pusher([&] {
        for (int64_t t = 0; running.load(); ++t) {
            runtime->push(gaze_point(t, 0.5f));
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
        // Taken after the reconnection has returned, so gaze received before that does not count
        // towards the five new points.
        const size_t before = gaze.size();
        EXPECT_TRUE(eventually([&] { return gaze.size() >= before + 5; }));
    }
    running.store(false);
    pusher.join();
    pump.join();
}

// The callback is in place while the stream's start waits for its answer, so a
// package that the pump thread processes meanwhile reaches it.
TEST_F(threads, a_package_processed_while_the_stream_start_waits_reaches_its_callback) {
    create_on();
    fake::rule_t slow;
    // The rule delays the answer to a stream start, which leaves the subscribing call waiting
    // while the pump goes on processing.
    slow.command = PRP_COMMAND_ENUM_STREAM_START;
    slow.delay = 1500ms;  // within the response time-out of the fixture
    runtime->add_rule(slow);
    pump_thread pump(device);
    gaze_points seen;
    // Tells whether the subscribing call is over, so that a delivery made during its wait can be
    // told from one made after it.
    std::atomic<bool> returned{false};
    std::thread subscriber([&] {
        EXPECT_EQ(kavri_gaze_point_subscribe(device, gaze_points::receive, &seen), KAVRI_ERROR_NO_ERROR);
        returned.store(true);
    });
    const auto started = [&] {
        for (const request_seen& r : commands_sent())
            if (r.id == PRP_COMMAND_ENUM_STREAM_START) return true;
        return false;
    };
    // Waits until the start request has gone out, so the packages are pushed while its answer is
    // pending.
    ASSERT_TRUE(eventually(started));
    int64_t t = 0;
    // Pushes one more package at each poll and ends on the first delivery. It also ends when the
    // subscription returns, as a delivery after that would prove nothing.
    EXPECT_TRUE(eventually([&] {
        runtime->push(gaze_point(++t, 0.5f));
        return seen.size() > 0 || returned.load();
    }));
    EXPECT_GT(seen.size(), 0u);
    EXPECT_FALSE(returned.load()) << "nothing delivered before the start was answered";
    subscriber.join();
    pump.stop();
}

TEST_F(threads, parallel_discoveries_see_the_same_devices) {
    start_runtime(capabilities::everything(), "seen-by-all");
    std::vector<std::thread> finders;
    // One list per thread, sized before any thread starts, so the references held by the threads
    // stay valid and no list is shared.
    std::vector<std::vector<std::string>> found(4);
    for (auto& urls : found)
        finders.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // The callback appends, so without clearing, the second round would see the device
                // twice.
                urls.clear();
                ASSERT_EQ(kavri_enumerate_local_device_urls_ex(
                              api, [](const char* url, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(url); },
                              &urls, 8),
                          KAVRI_ERROR_NO_ERROR);
                // Exactly one address is expected, the same in each of the 20 rounds of the four
                // threads.
                ASSERT_EQ(urls, (std::vector<std::string>{"kavri-prp://seen-by-all"}));
            }
        });
    for (auto& t : finders) t.join();
}

// Texts for undefined values are built on request, and the functions return a pointer to them.
// With one buffer shared by all threads, a worker could read a number written by another.
TEST(kavri_threads, error_texts_are_per_thread) {
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([w, &wrong] {
            // Each worker has numbers of its own: worker 0 expects 0x64, 0xc8 and 0x12c, worker 1
            // expects 0x65, 0xc9 and 0x12d. A mixed-up text therefore always differs from the
            // expected one.
            char expected_message[64], expected_name[64];
            std::snprintf(expected_message, sizeof expected_message,
                          "Undefined error (0x%x). Please contact support.", 100 + w);
            std::snprintf(expected_name, sizeof expected_name, "Undefined kavri error (0x%x).", 200 + w);
            for (int i = 0; i < 2000; ++i) {
                // All three pointers are fetched before any is compared, so within a thread too,
                // one function must not overwrite the text of another.
                const char* message = kavri_error_message(kavri_error_t(100 + w));
                const char* name = string_from_kavri_error(kavri_error_t(200 + w));
                const char* device = string_from_device_error(device_error_t(300 + w));
                char device_expected[64];
                std::snprintf(device_expected, sizeof device_expected, "Undefined device error (0x%x).", 300 + w);
                if (std::strcmp(message, expected_message) != 0 || std::strcmp(name, expected_name) != 0 ||
                    std::strcmp(device, device_expected) != 0)
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : workers) t.join();
    // Mismatches are added up in an atomic and judged once here, after the workers have ended.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavri_core_test
