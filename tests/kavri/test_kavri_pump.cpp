// The callback pump: the wait over devices, the processing step, dropping
// buffered data, and the guard that refuses calls from inside callbacks.
#include <condition_variable>

#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using pump = device_test;

// Shows the split between waiting and processing: the wait only reports that something has
// arrived, and the callback runs in the processing call that follows.
TEST_F(pump, wait_times_out_and_wakes_for_a_package) {
    create_on();
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    // The steady clock is not moved by changes to the system time, so the measured wait is
    // reliable.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kavri_wait_for_callbacks(1, &device), KAVRI_ERROR_TIMED_OUT);
    // The lower bound proves that the call really blocked and did not return the time-out at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    // Running into the time-out is a normal result for an idle device and leaves no error line.
    EXPECT_EQ(logs.error_lines(), 0u);

    ASSERT_TRUE(runtime->push(gaze_point(1, 0.5f)));
    // The package may still be on its way when the wait starts, so a timed-out attempt is simply
    // repeated.
    EXPECT_TRUE(eventually([&] { return kavri_wait_for_callbacks(1, &device) == KAVRI_ERROR_NO_ERROR; }));
    EXPECT_EQ(gaze.size(), 0u);  // waiting delivers nothing
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(gaze.size(), 1u);
}

// Calls the inner wait function directly, because the public one takes no time-out. A negative
// time-out returns 0 here, and the device's wait object must be available again afterwards.
TEST_F(pump, a_negative_time_out_gives_every_object_back) {
    create_on();
    EXPECT_EQ(wait_for_callbacks(1, &device, -1, api), 0);
    // This acquire is paired with the release below, so the channel is free again when the zero
    // time-out is tried.
    transport_wait_object_t* object = prp_client_acquire_wait_object(device->prp);
    EXPECT_NE(object, nullptr);
    prp_client_release_wait_object(device->prp);
    // With a zero time-out it only polls.
    EXPECT_EQ(wait_for_callbacks(1, &device, 0, api), 1);
}

// One thread holds the device's wait object while the main thread waits and processes. Both calls
// return without an error, so success from the wait does not promise that there is data.
TEST_F(pump, a_device_another_thread_waits_on_is_not_waited_for) {
    create_on();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, done = false;
    // The holder takes and releases the wait object on its own thread, and the two flags under the
    // mutex control how long it keeps it.
    std::thread holder([&] {
        ASSERT_NE(prp_client_acquire_wait_object(device->prp), nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        // Waiting here releases the mutex, which lets the main thread see held and later set done.
        changed.wait(lock, [&] { return done; });
        prp_client_release_wait_object(device->prp);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a notification sent before this thread began to wait. Once it
        // passes, the wait object is certain to be held by the other thread.
        changed.wait(lock, [&] { return held; });
    }
    // Nothing to wait on: no time-out.
    EXPECT_EQ(kavri_wait_for_callbacks(1, &device), KAVRI_ERROR_NO_ERROR);
    // Processing finds the channel taken and reads nothing.
    EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    {
        // The flag is set under the mutex, in a block of its own, so the holder can neither miss
        // the change nor find the mutex still locked when it wakes.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    // The holder uses the mutex, the flags and the condition variable by reference, so it has to
    // finish before they go out of scope.
    holder.join();
}

// A property subscription queues the current value on the client side. The wait must notice that
// queue, since no package will arrive to wake it.
TEST_F(pump, an_initial_value_needs_nothing_on_the_channel) {
    create_on();
    struct seen {
        std::vector<float> frequencies;
        static void receive(float f, void* c) { static_cast<seen*>(c)->frequencies.push_back(f); }
    } s;
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    v.advanced_gaze_output_frequency.frequency = 250;
    // The value is set before subscribing, so that 250 is what the subscription finds as its
    // initial value.
    runtime->set_property(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, v);
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, any(seen::receive), &s),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(s.frequencies.empty());  // not inside the subscribing call
    EXPECT_EQ(kavri_wait_for_callbacks(1, &device), KAVRI_ERROR_NO_ERROR);  // no time-out
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    // Exactly one entry: the queued value is delivered once by a single processing call.
    EXPECT_EQ(s.frequencies, (std::vector<float>{250}));
}

// Puts data in both places where it can be pending, the channel and the queue of initial values,
// then checks that the clear empties both and that both subscriptions remain.
TEST_F(pump, clearing_buffers_drops_the_data_and_keeps_every_callback) {
    create_on();
    // With a clock offset of zero, the device timestamp 10 pushed further down is expected back as
    // 10.
    device->timesync.clock_offset_us.store(0);
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    struct seen {
        int calls = 0;
        static void receive(const char*, void* c) { ++static_cast<seen*>(c)->calls; }
    } faults;
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(seen::receive), &faults),
              KAVRI_ERROR_NO_ERROR);
    // A local socket holds what was sent once the send returns: the clear reads
    // the three packages and the queued initial value and drops them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime->push(gaze_point(i, 0.5f)));
    ASSERT_EQ(kavri_device_clear_callback_buffers(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(gaze.size(), 0u);
    EXPECT_EQ(faults.calls, 0);
    // Looks into the queue itself, because a callback count of zero would also be seen if the
    // value were merely still waiting.
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 0);
    // Timestamp 10 sets this package apart from the dropped ones, which carry 0, 1 and 2.
    ASSERT_TRUE(runtime->push(gaze_point(10, 0.5f)));
    ASSERT_TRUE(process_until([&] { return gaze.size() >= 1; }));
    // The receiver guards its list with this mutex, so the direct access below takes it as well.
    std::lock_guard<std::mutex> lock(gaze.mutex);
    ASSERT_EQ(gaze.seen.size(), 1u);
    EXPECT_EQ(gaze.seen[0].timestamp_us, 10);
    // The faults callback was never called, so its registration is checked in the device's table.
    EXPECT_NE(device->callbacks.properties[PRP_PROPERTY_ENUM_FAULTS].callback, nullptr);
}

// Goes through the argument checks of the wait: the number of devices, null entries, an empty
// list, and devices that belong to different API instances.
TEST_F(pump, wait_arguments) {
    create_on();
    // The same device fills all 257 slots, so the count is the only thing wrong with the list.
    std::vector<kavri_device_t*> many(257, device);
    EXPECT_EQ(kavri_wait_for_callbacks(257, many.data()), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    // Refused before anything was taken.
    EXPECT_NE(prp_client_acquire_wait_object(device->prp), nullptr);
    prp_client_release_wait_object(device->prp);
    // 256 entries are fine, even of one device.
    EXPECT_EQ(kavri_wait_for_callbacks(256, many.data()), KAVRI_ERROR_TIMED_OUT);

    logs.clear();
    // A null entry is refused even when it follows a valid one. Unlike a list that is too long,
    // these three refusals write nothing to the log.
    kavri_device_t* none[2] = {device, nullptr};
    EXPECT_EQ(kavri_wait_for_callbacks(2, none), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_wait_for_callbacks(0, &device), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_wait_for_callbacks(1, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 0u);

    kavri_api_t* other_api = nullptr;
    ASSERT_EQ(kavri_api_create(&other_api, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
    kavri_device_t* other = nullptr;
    ASSERT_EQ(kavri_device_create(other_api, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, &other),
              KAVRI_ERROR_NO_ERROR);
    // Both devices are valid by themselves; the call fails because one wait may not span two API
    // instances.
    kavri_device_t* mixed[2] = {device, other};
    EXPECT_EQ(kavri_wait_for_callbacks(2, mixed), KAVRI_ERROR_CONFLICTING_API_INSTANCES);
    EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_CONFLICTING_API_INSTANCES"), 1u);
    // The second device goes before the API instance it was created from.
    EXPECT_EQ(kavri_device_destroy(other), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_api_destroy(other_api), KAVRI_ERROR_NO_ERROR);
}

// Losing the connection must surface as an error from the processing call, be logged by both the
// device layer and the public layer, and leave the callback guard cleared.
TEST_F(pump, processing_reports_a_lost_runtime) {
    create_on();
    runtime->drop_connections();
    // The client may not notice the closed connection on the first call, so processing is repeated
    // until it reports the loss.
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    // At least one line, not exactly one, because the number of calls made until the loss is
    // noticed can vary.
    EXPECT_GE(logs.errors("internal_device", "DEVICE_ERROR_CONNECTION_FAILED"), 1u);
    EXPECT_GE(logs.errors("kavri", "KAVRI_ERROR_CONNECTION_FAILED"), 1u);
    EXPECT_FALSE(is_callback_in_progress(api));
}

// ------------------------------------------------------------------- guard

void ignore_text(const char*, void*) {}

// A named call that the guard tests run from inside a callback; the name identifies the row when
// an expectation fails.
struct guarded_call {
    const char* name;
    std::function<kavri_error_t()> call;
};

// Runs tables of API calls from inside a stream callback and stores their results. The test judges
// them after the callback has returned, when the guard is down again.
class guard_test : public device_test {
protected:
    // Calls that must be refused while a callback runs. Several would do visible damage if let
    // through, such as destroying the API or the device in use, or removing the two subscriptions
    // that the test checks at the end. The arguments are otherwise usable, so the error can be
    // traced to the guard.
    std::vector<guarded_call> guarded() {
        return {
            {"api destroy", [this] { return kavri_api_destroy(api); }},
            {"device create", [this] { kavri_device_t* d = nullptr; return kavri_device_create(api, "kavri-prp://fake", KAVRI_FIELD_OF_USE_ANALYTICAL, &d); }},
            {"device destroy", [this] { return kavri_device_destroy(device); }},
            {"device reconnect", [this] { return kavri_device_reconnect(device); }},
            {"wait", [this] { return kavri_wait_for_callbacks(1, &device); }},
            {"process", [this] { return kavri_device_process_callbacks(device); }},
            {"clear buffers", [this] { return kavri_device_clear_callback_buffers(device); }},
            {"update timesync", [this] { return kavri_update_timesync(device); }},
            {"device info", [this] { kavri_device_info_t i; return kavri_get_device_info(device, &i); }},
            {"capability", [this] { kavri_supported_t s; return kavri_capability_supported(device, KAVRI_CAPABILITY_CALIBRATION_2D, &s); }},
            {"stream supported", [this] { kavri_supported_t s; return kavri_stream_supported(device, KAVRI_STREAM_GAZE_POINT, &s); }},
            {"state bool", [this] { int32_t v; return kavri_get_state_bool(device, KAVRI_STATE_DEVICE_PAUSED, &v); }},
            {"state uint32", [this] { uint32_t v; return kavri_get_state_uint32(device, KAVRI_STATE_CALIBRATION_ID, &v); }},
            {"state string", [this] { char t[512]; return kavri_get_state_string(device, KAVRI_STATE_FAULT, t); }},
            {"faults", [this] { char t[512]; return kavri_get_faults(device, t); }},
            {"track box", [this] { kavri_track_box_t b; return kavri_get_track_box(device, &b); }},
            {"device name", [this] { char n[KAVRI_DEVICE_NAME_SIZE]; return kavri_get_device_name(device, n); }},
            {"lens writable", [this] { kavri_supported_t s; return kavri_lens_configuration_writable(device, &s); }},
            {"internal stream supported", [this] { kavri_supported_t s; return kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_CUSTOM, &s); }},
            {"stream subscribe", [this] { return kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_ORIGIN, any(gaze_points::receive), this); }},
            {"stream unsubscribe", [this] { return kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_POINT); }},
            {"internal stream subscribe", [this] { return kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_DEVICE_LOG, any(gaze_points::receive), this); }},
            {"internal stream unsubscribe", [this] { return kavri_internal_stream_unsubscribe(device, KAVRI_INTERNAL_STREAM_DEVICE_LOG); }},
            {"compound subscribe", [this] { return kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, any(gaze_points::receive), this); }},
            {"compound unsubscribe", [this] { return kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE); }},
            {"property subscribe", [this] { return kavri_property_subscribe(device, PRP_PROPERTY_ENUM_WARNINGS, any(ignore_text), nullptr); }},
            {"property unsubscribe", [this] { return kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FAULTS); }},
            {"property get", [this] { return kavri_property_get(device, PRP_PROPERTY_ENUM_FAULTS, [](const prp_property_union_t*, void*) {}, this); }},
            {"property set", [this] { prp_property_union_t v; std::memset(&v, 0, sizeof v); return kavri_property_set(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, &v); }},
            {"command", [this] { return kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr); }},
            {"legacy operation", [this] { return kavri_perform_with_legacy_ktp_platmod(device, [](platmod_t*, void*) { return KAVRI_ERROR_NO_ERROR; }, nullptr); }},
        };
    }

    // Calls that stay allowed inside a callback. The error message row turns a null text into an
    // error so that it fits the common result type.
    std::vector<guarded_call> unguarded() {
        return {
            {"error message", [] { return kavri_error_message(KAVRI_ERROR_INTERNAL) != nullptr ? KAVRI_ERROR_NO_ERROR : KAVRI_ERROR_INTERNAL; }},
            {"api version", [] { kavri_version_t v; return kavri_get_api_version(&v); }},
            {"system clock", [this] { int64_t t; return kavri_system_clock(api, &t); }},
            {"api create", [] {
                 // The new instance is destroyed within the row, so running the table twice leaves
                 // none behind, and the row reports the result of the creation.
                 kavri_api_t* a = nullptr;
                 const kavri_error_t r = kavri_api_create(&a, nullptr, nullptr);
                 if (a != nullptr) internal_api_context_destroy(a);
                 return r;
             }},
        };
    }

    // The stream callback. The API takes a plain function and a context pointer, so this is static
    // and gets the fixture back from the context. It runs both tables, once before and once after
    // a nested enumeration.
    static void inside(const kavri_gaze_point_t*, void* context) {
        auto* self = static_cast<guard_test*>(context);
        self->run_tables("");
        // A nested enumeration sets the guard for its own callback and puts back
        // what it found: the rest of this callback stays guarded.
        kavri_enumerate_local_device_urls_ex(self->api, [](const char*, void*) {}, nullptr, 8);
        self->run_tables("after an enumeration: ");
        // Sampled while the callback is still running, because the guard is lowered once it
        // returns.
        self->still_guarded = is_callback_in_progress(self->api);
    }

    // Only records what each call returned. The prefix tells the second pass from the first in
    // failure messages.
    void run_tables(const std::string& when) {
        for (const guarded_call& g : guarded()) results.push_back({when + g.name, g.call()});
        for (const guarded_call& g : unguarded()) free_results.push_back({when + g.name, g.call()});
    }

    // The first list must end up with refusals only, the second with successes only.
    std::vector<std::pair<std::string, kavri_error_t>> results, free_results;
    bool still_guarded = false;
};

// Checks that guarded calls are refused and also that they have no side effects, by comparing
// requests, memory blocks and subscriptions with a snapshot taken before the callback.
TEST_F(guard_test, every_guarded_call_is_refused_inside_a_stream_callback) {
    create_on();
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(inside), this), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(ignore_text), nullptr),
              KAVRI_ERROR_NO_ERROR);
    // Delivering the queued faults value first keeps it out of the later processing, so the
    // snapshots below are compared across the gaze callback alone.
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);  // the initial value
    kavri_device_t* const before = device;
    const std::vector<request_seen> sent = commands_sent();
    const size_t clock_exchanges = runtime->requests_on(fake::TIMESYNC).size();
    // This and the request counts are taken after both subscriptions exist, so the cost of
    // subscribing is not mistaken for a change.
    const int blocks = allocator.live();
    ASSERT_TRUE(runtime->push(gaze_point(1, 0.5f)));
    ASSERT_TRUE(process_until([&] { return !results.empty(); }));

    // Two passes of the table for one pushed package: the callback ran once and came through to
    // its end.
    ASSERT_EQ(results.size(), 2 * guarded().size());
    for (const auto& r : results) EXPECT_EQ(r.second, KAVRI_ERROR_CALLBACK_IN_PROGRESS) << r.first;
    for (const auto& r : free_results) EXPECT_EQ(r.second, KAVRI_ERROR_NO_ERROR) << r.first;
    EXPECT_TRUE(still_guarded);
    // The same query was true inside the callback, so the guard is tied to the callback's
    // duration.
    EXPECT_FALSE(is_callback_in_progress(api));
    // Nothing changed: no request, no new or freed block, the same subscriptions.
    EXPECT_EQ(commands_sent(), sent);
    EXPECT_EQ(runtime->requests_on(fake::TIMESYNC).size(), clock_exchanges);
    EXPECT_EQ(allocator.live(), blocks);
    EXPECT_EQ(device, before);
    EXPECT_NE(device->callbacks.streams[PRP_STREAM_ENUM_GAZE_POINT].callback, nullptr);
    EXPECT_NE(device->callbacks.properties[PRP_PROPERTY_ENUM_FAULTS].callback, nullptr);
    // The table tries to subscribe to this stream, so an empty slot shows that the refused call
    // registered nothing.
    EXPECT_EQ(device->callbacks.streams[PRP_STREAM_ENUM_GAZE_ORIGIN].callback, nullptr);
    // Adds up the refusals logged under the seven expected names. If the sum equals the total, no
    // refusal was logged under any other name.
    size_t named = 0;
    for (const char* file : {"internal", "kavri", "kavri_streams", "kavri_config", "kavri_advanced",
                             "kavri_wearable", "kavri_internal"})
        named += logs.errors(file, "KAVRI_ERROR_CALLBACK_IN_PROGRESS");
    EXPECT_EQ(named, logs.count("KAVRI_ERROR_CALLBACK_IN_PROGRESS"));
}

}  // namespace
}  // namespace kavri_core_test
