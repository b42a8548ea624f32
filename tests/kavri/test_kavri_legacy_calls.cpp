// The exported calls that reach a legacy tracker's own features, on a device
// whose legacy module runs against the simulated tracker. The device has the
// module but no embedded service: these calls and the processing step need
// nothing else.
#include "kavri/bare_device.h"
#include "kavri_fixture.h"
#include "platmod/platmod_connected.h"

namespace kavri_core_test {
namespace {

// Each test lends a separately built module to a bare device, makes exported calls on it, and
// checks both the returned values and what the simulated tracker or the log sink recorded. Set-up
// has a fixed order: the simulated tracker is prepared first, then the module is opened, and only
// then are the API and the device created. Subscriptions are tested by driving process_until,
// which runs the processing step and looks at what the callbacks have collected. TearDown undoes
// the set-up in reverse, detaching the module before the device is destroyed.
class legacy_calls : public ::testing::Test {
protected:
    // The setup hook runs between building the module and opening it, so that stream types, rates
    // and image shapes are in place when the module starts. A failed ASSERT returns from here
    // early and can leave api or device null, which is why TearDown tests both.
    void open(kavri_sim::sim_options options = {}, const std::function<void(kavri_sim::sim_tracker&)>& setup = {}) {
        module = std::make_unique<platmod_test::connected_module>(options);
        if (setup) setup(module->sim());
        ASSERT_TRUE(module->open());
        // The API logs into the test's own sink, so that tests can count errors by the name they
        // were logged under.
        kavri_custom_log_t l = logs.custom();
        ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
        device = bare_device_create(api);
        ASSERT_NE(device, nullptr);
        device->module = module->module();
    }
    void TearDown() override {
        // The device goes before the API it was created from, and the module goes last.
        if (device != nullptr) {
            device->module = nullptr;  // the module's fixture owns it
            bare_device_destroy(device);
        }
        if (api != nullptr) {
            EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR);
        }
        module.reset();
    }
    kavri_sim::sim_tracker& sim() { return module->sim(); }
    template <typename F>
    bool process_until(F condition) {
        // Each round processes first and tests afterwards, so a condition that already holds still
        // costs one step. A processing error is recorded as a test failure but does not stop the
        // polling.
        return eventually([&] {
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
            return condition();
        });
    }

    // Held by pointer because the options are chosen by each test and are needed when the module
    // is built.
    std::unique_ptr<platmod_test::connected_module> module;
    // Must outlive the API, which logs into it. It does, since TearDown destroys the API before
    // the members go.
    log_sink logs;
    kavri_api_t* api = nullptr;
    kavri_device_t* device = nullptr;
};

// Shared by all tests, since keep_name ignores its context. It only ever appends, so a test has to
// clear the list before each enumeration it wants to compare.
std::vector<std::string> names;
void keep_name(const char* name, void*) { names.emplace_back(name); }

TEST_F(legacy_calls, stream_types_columns_and_extensions) {
    open({}, [](kavri_sim::sim_tracker& s) { s.set_stream_types({1280, 1285, 1283}); });
    kept<kavri_stream_type_t> types;
    ASSERT_EQ(kavri_enumerate_stream_types(device, kept<kavri_stream_type_t>::receive, &types), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(types.size(), 3u);
    // Three ids were set and three types come back, with the gaze stream in front.
    EXPECT_EQ(types.first().stream_id, KAVRI_STREAM_ID_GAZE);
    kept<kavri_stream_type_column_t> columns;
    ASSERT_EQ(kavri_enumerate_stream_type_columns(device, KAVRI_STREAM_ID_GAZE,
                                                  kept<kavri_stream_type_column_t>::receive, &columns),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(columns.size(), 26u);
    kept<kavri_extension_t> extensions, enabled;
    ASSERT_EQ(kavri_enumerate_extensions(device, kept<kavri_extension_t>::receive, &extensions), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(extensions.size(), 2u);
    ASSERT_EQ(kavri_enable_extension(device, 2), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_enumerate_enabled_extensions(device, kept<kavri_extension_t>::receive, &enabled),
              KAVRI_ERROR_NO_ERROR);
    // Two extensions are on offer but one is listed here, so enabling the second did not bring the
    // other with it.
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled.first().id, 2u);
    // The module's refusal is passed on and logged under the call's name.
    EXPECT_EQ(kavri_enable_extension(device, 40), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
}

// An enumeration callback runs with the device mutex held: coming back into
// the device is refused instead of deadlocking.
struct reentering {
    kavri_device_t* device = nullptr;
    // Starts as a value the tests do not expect, so a callback that was never run fails the check.
    kavri_error_t result = KAVRI_ERROR_NO_ERROR;
    static void on_type(const kavri_stream_type_t*, void* context) {
        auto* self = static_cast<reentering*>(context);
        kavri_supported_t supported;
        // Only the returned error matters, not the answer. The same query succeeds outside a
        // callback, as the end of the test shows, so a refusal here comes from the guard.
        self->result = kavri_stream_supported(self->device, KAVRI_STREAM_GAZE_POINT, &supported);
    }
    static void on_name(const char*, void* context) {
        auto* self = static_cast<reentering*>(context);
        // A face type enumeration inside an illumination mode enumeration: the guard covers the
        // device, not just one kind of call.
        self->result = kavri_enumerate_face_types(self->device, keep_name, nullptr);
    }
};

TEST_F(legacy_calls, an_enumeration_callback_cannot_reenter_the_device) {
    open();
    reentering r;
    r.device = device;
    // The refusal stays inside the callback, and the outer enumeration still succeeds.
    ASSERT_EQ(kavri_enumerate_stream_types(device, reentering::on_type, &r), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(r.result, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // Without this reset the next check would pass on the value left by the first enumeration.
    r.result = KAVRI_ERROR_NO_ERROR;
    ASSERT_EQ(kavri_enumerate_illumination_modes(device, reentering::on_name, &r), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(r.result, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The guard is given back afterwards.
    kavri_supported_t supported;
    EXPECT_EQ(kavri_stream_supported(device, KAVRI_STREAM_GAZE_POINT, &supported), KAVRI_ERROR_NO_ERROR);
}

TEST_F(legacy_calls, images_and_clean_ir_images_arrive_in_the_processing_step) {
    open({}, [](kavri_sim::sim_tracker& s) {
        // These have to be listed before the module opens. With only 1280 and 1281,
        // queries_the_module_answers finds the clean IR stream not supported.
        s.set_stream_types({1280, 1281, 1282});
        // The first two numbers are the width and height that the received image is compared with
        // below.
        s.set_image_shape({16, 12, 8, 192, 0, 0, true});
    });
    kept<kavri_image_t> images;
    kept<kavri_clean_ir_image_t> clean;
    ASSERT_EQ(kavri_image_subscribe(device, kept<kavri_image_t>::receive, &images), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_clean_ir_subscribe(device, kept<kavri_clean_ir_image_t>::receive, &clean), KAVRI_ERROR_NO_ERROR);
    // The refused second call leaves the first subscription in force, and the images awaited below
    // arrive through it.
    EXPECT_EQ(kavri_image_subscribe(device, kept<kavri_image_t>::receive, &images), KAVRI_ERROR_ALREADY_SUBSCRIBED);
    // Waits for both kinds, because one processing step may deliver only one of them.
    ASSERT_TRUE(process_until([&] { return images.size() > 0 && clean.size() > 0; }));
    EXPECT_EQ(images.first().width, 16u);
    EXPECT_EQ(images.first().height, 12u);
    EXPECT_EQ(clean.first().marker, 1);
    ASSERT_EQ(kavri_image_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_clean_ir_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_clean_ir_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
}

TEST_F(legacy_calls, raw_gaze_and_the_foveated_point) {
    open();
    kept<kavri_gaze_raw_t> raw;
    kept<kavri_foveated_rendering_gaze_point_t> foveated;
    ASSERT_EQ(kavri_gaze_raw_subscribe(device, kept<kavri_gaze_raw_t>::receive, &raw), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_foveated_rendering_gaze_point_subscribe(
                  device, kept<kavri_foveated_rendering_gaze_point_t>::receive, &foveated),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(process_until([&] { return raw.size() > 0 && foveated.size() > 0; }));
    ASSERT_EQ(kavri_gaze_raw_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    // Refused although the foveated subscription is still active: the two are kept apart.
    EXPECT_EQ(kavri_gaze_raw_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
    ASSERT_EQ(kavri_foveated_rendering_gaze_point_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
}

// Collects sync port values. A receiver of its own is needed because this callback gets three
// separate numbers instead of a pointer to one record.
struct port_events {
    std::mutex mutex;
    // Value, device time and system time, in the order the callback receives them. Guarded by
    // mutex.
    std::vector<std::tuple<uint32_t, int64_t, int64_t>> seen;
    static void receive(uint32_t value, int64_t device_time, int64_t system_time, void* context) {
        auto* self = static_cast<port_events*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.emplace_back(value, device_time, system_time);
    }
    // Takes the mutex, which is not recursive, so it must not be called by code that already holds
    // it. The test's checking loop locks once and reads seen directly.
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

TEST_F(legacy_calls, sync_port_values_carry_the_device_time_and_the_offset_time) {
    open({}, [](kavri_sim::sim_tracker& s) { s.set_rate(kavri_sim::SIM_STREAM_SYNCPORT, 200); });
    // The offset is stored by hand so that the expected system time is known exactly. A device
    // time of 1,000,000 must arrive with a system time of 999,300.
    device->timesync.clock_offset_us.store(-700);
    port_events events;
    ASSERT_EQ(kavri_digital_syncport_subscribe(device, port_events::receive, &events), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_digital_syncport_subscribe(device, port_events::receive, &events), KAVRI_ERROR_ALREADY_SUBSCRIBED);
    ASSERT_TRUE(process_until([&] { return events.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        for (const auto& [value, device_time, system_time] : events.seen) {
            EXPECT_LE(value, 1u);
            EXPECT_EQ(system_time, device_time - 700);
        }
    }
    ASSERT_EQ(kavri_digital_syncport_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_digital_syncport_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
}

TEST_F(legacy_calls, illumination_modes_of_a_low_blink_model) {
    kavri_sim::sim_options options;
    // The serial number is the only option that differs from the test of other models below, and
    // it is enough to change the list of modes.
    options.serial_number = "QRM08-000001";
    open(options);
    names.clear();
    ASSERT_EQ(kavri_enumerate_illumination_modes(device, keep_name, nullptr), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "LOWBLINK"}));
    ASSERT_EQ(kavri_set_illumination_mode(device, "LOWBLINK"), KAVRI_ERROR_NO_ERROR);
    // Looks at the simulated device itself, so a mode that was merely remembered on this side
    // would not pass.
    EXPECT_EQ(sim().device().snapshot().lowblink_mode, 1u);
    char mode[KAVRI_LEGACY_TEXT_SIZE];
    ASSERT_EQ(kavri_get_illumination_mode(device, mode), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(mode, "LOWBLINK");
}

TEST_F(legacy_calls, illumination_modes_and_face_types_of_other_models) {
    open();
    names.clear();
    ASSERT_EQ(kavri_enumerate_illumination_modes(device, keep_name, nullptr), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Bright light", "Dark pupil"}));
    // The name that the low blink model accepts is refused here, where the enumeration did not
    // list it.
    EXPECT_EQ(kavri_set_illumination_mode(device, "LOWBLINK"), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("kavri_advanced", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    // Without this the face types would be added after the three illumination modes, giving five
    // names instead of two.
    names.clear();
    ASSERT_EQ(kavri_enumerate_face_types(device, keep_name, nullptr), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Mask"}));
    ASSERT_EQ(kavri_set_face_type(device, "Mask"), KAVRI_ERROR_NO_ERROR);
    char face[KAVRI_LEGACY_TEXT_SIZE];
    ASSERT_EQ(kavri_get_face_type(device, face), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(face, "Mask");
}

TEST_F(legacy_calls, diagnostics_configuration_and_what_needs_velmo_services) {
    open();
    ASSERT_EQ(kavri_diagnostics_dump_images(device, 3, -1), KAVRI_ERROR_NO_ERROR);
    // Counted before the data is fetched, so the one request belongs to the dump call.
    EXPECT_EQ(sim().requests(1500).size(), 1u);
    std::string data;
    // The lambda captures nothing, so that it can be passed as a plain function pointer. The
    // string travels through the user pointer instead.
    ASSERT_EQ(kavri_diagnostics_get_data(
                  device, 3,
                  [](const void* d, size_t n, void* u) {
                      // Copies by length, so the data needs no terminating zero.
                      static_cast<std::string*>(u)->assign(static_cast<const char*>(d), n);
                  },
                  &data),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(data, "diagnostics 3");
    char value[KAVRI_CONFIGURATION_VALUE_SIZE];
    ASSERT_EQ(kavri_get_configuration_key(device, value, "gain"), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(value, "sim");
    kavri_gaze_hid_t hid = KAVRI_GAZE_HID_DISABLED;
    // Only a refusal by the callback guard would fail here; any other result is accepted.
    EXPECT_NE(kavri_get_gaze_hid_enabled(device, &hid), KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // No velmo services here.
    kavri_display_info_t info;
    // A known pattern shows whether a failing call writes to the caller's record. Four bytes of
    // 0x5a read back as 0x5a5a5a5a in value1.
    std::memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(kavri_get_display_info(device, &info), KAVRI_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(info.value1, 0x5a5a5a5a);
    EXPECT_EQ(kavri_send_statistics(device, "key", "value"), KAVRI_ERROR_NOT_AVAILABLE);
    // One from the display info call and one from the statistics call.
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_NOT_AVAILABLE"), 2u);
}

TEST_F(legacy_calls, display_info_and_statistics_through_velmo_services) {
    // Set up by hand instead of through open, whose hook is given only the simulated tracker,
    // while the velmo services have to be started on the module before it is opened.
    module = std::make_unique<platmod_test::connected_module>();
    vlsp_initialize_flags_t flags = platmod_test::velmo_flags();
    flags.display_info = 1;
    flags.statistics = 1;
    module->start_velmo(flags);
    module->velmo().set_display_info("Panel", 2560, 1440);
    ASSERT_TRUE(module->open());
    kavri_custom_log_t l = logs.custom();
    ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
    device = bare_device_create(api);
    device->module = module->module();
    kavri_display_info_t info;
    ASSERT_EQ(kavri_get_display_info(device, &info), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Panel");
    EXPECT_EQ(info.value1, 2560);
    EXPECT_EQ(info.value2, 1440);
    EXPECT_EQ(kavri_send_statistics(device, "key", "value"), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(module->velmo().requests_of(VLSP_MESSAGE_REQUEST_SEND_STATISTICS).size(), 1u);
}

TEST_F(legacy_calls, the_trackers_own_notifications_reach_the_notification_callback) {
    open();
    kept<kavri_notification_t> notes;
    ASSERT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &notes),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &notes),
              KAVRI_ERROR_ALREADY_SUBSCRIBED);
    // Changed through the module rather than sent by the simulated tracker, so this notification
    // results from a real property change. The track box one below is sent directly.
    ASSERT_EQ(platmod_property_power_save_active_set(module->module(), 0, 1), PLATMOD_ERROR_NO_ERROR);
    sim().send_notification(1410);  // track box changed
    ASSERT_TRUE(process_until([&] { return notes.size() >= 2; }));
    {
        // The callback's list is read directly here, so its mutex is held. The order matters too:
        // the power save change was made first and must be first in the list.
        std::lock_guard<std::mutex> lock(notes.mutex);
        EXPECT_EQ(notes.seen[0].type, KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED);
        EXPECT_EQ(notes.seen[0].value.state, 1);
        EXPECT_EQ(notes.seen[1].type, KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED);
    }
    ASSERT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
    // The module's subscription went with it.
    EXPECT_EQ(platmod_ktp_notifications_unsubscribe(module->module()), KAVRI_ERROR_NOT_SUBSCRIBED);
}

TEST_F(legacy_calls, queries_the_module_answers) {
    open({}, [](kavri_sim::sim_tracker& s) { s.set_stream_types({1280, 1281}); });
    // Starts as the opposite of the expected answer, so a call that wrote nothing would fail the
    // check.
    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
    ASSERT_EQ(kavri_internal_capability_supported(device, KAVRI_INTERNAL_CAPABILITY_EYEBALL_CENTER, &supported),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);  // the sim's gaze rows have the eyeball-centre columns
    ASSERT_EQ(kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_EYE_IMAGE, &supported),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
    ASSERT_EQ(kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_CLEAN_IR_IMAGE, &supported),
              KAVRI_ERROR_NO_ERROR);
    // The variable still held KAVRI_SUPPORTED from the query before, so this answer must have been
    // written by the last call.
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    // Without the sync-port stream listed, the support test refuses before the module is asked.
    port_events events;
    // Drops earlier entries, so that the count below covers the refused subscription alone.
    logs.clear();
    EXPECT_EQ(kavri_digital_syncport_subscribe(device, port_events::receive, &events), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("kavri_advanced", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_TRUE(sim().requests(1220).empty());
}

}  // namespace
}  // namespace kavri_core_test
