// The scripted platform module the service's tests stand on.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "support/fake_platmod.h"

namespace {

using kavri_test::fake;
using kavri_test::fake_platmod;

// Drives the scripted platform module through its platmod_ calls and checks that the calls give
// back what the script says. A test sets results, values or reports on fake(), makes the call,
// then compares what the callback or the call log received. The script and the log are shared
// state behind fake(), so each test begins with reset(). Callbacks get their receiver through
// user_data, which is why the receivers here have static functions that cast it back.
struct reports {
    std::vector<std::string> ids;
    static void on_change(platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* data,
                          void* user_data) {
        // The length is bounded because an id may fill its array with no terminator: 256 bytes of
        // 'u' give a string of 256 characters instead of a read past the array.
        static_cast<reports*>(user_data)->ids.emplace_back(data->device_id, strnlen(data->device_id, 256));
    }
};

TEST(fake_platmod, reports_devices_inside_start_and_later_from_any_thread) {
    fake().reset();
    platmod_device_list_changed_data_t report;
    std::memset(&report, 0, sizeof report);
    std::memset(report.device_id, 'u', sizeof report.device_id);  // unterminated, as given
    fake().add_start_report(0, report);
    reports got;
    ASSERT_EQ(platmod_start(fake_platmod::module(), reports::on_change, &got, {}), PLATMOD_ERROR_NO_ERROR);
    // The count is checked straight after the call, so the start report must arrive before
    // platmod_start returns.
    ASSERT_EQ(got.ids.size(), 1u);
    EXPECT_EQ(got.ids[0], std::string(256, 'u'));
    std::snprintf(report.device_id, sizeof report.device_id, "later");
    std::thread other([&] { fake().report(0, report); });
    // The join comes before the read of ids: the vector has no lock, and the other thread appends
    // to it.
    other.join();
    EXPECT_EQ(got.ids.back(), "later");
    EXPECT_EQ(platmod_get_api_version(), 58);
    fake().set_api_version(57);
    EXPECT_EQ(platmod_get_api_version(), 57);
}

TEST(fake_platmod, scripted_results_values_first_values_and_receivers) {
    fake().reset();
    fake().set_result("platmod_command_calibration_start", 12);
    EXPECT_EQ(platmod_command_calibration_start(fake_platmod::module(), 0), platmod_error_t(12));

    const platmod_display_area_t area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    fake().set_value("platmod_property_display_area", area);
    platmod_display_area_t read = {};
    ASSERT_EQ(platmod_property_display_area_get(fake_platmod::module(), 0, &read), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(read.bottom_left.z, 9.f);

    // A property subscribe reports its first value inside the call, unless told not to.
    struct seen {
        int calls = 0;
        // Starts at -1 to tell "no value yet" from a reported one.
        platmod_bool_t last = -1;
        static void on(platmod_bool_t value, void* user_data) {
            auto* self = static_cast<seen*>(user_data);
            ++self->calls;
            self->last = value;
        }
    } paused;
    fake().set_first_value<platmod_bool_t>("platmod_property_device_paused", PLATMOD_TRUE);
    ASSERT_EQ(platmod_property_device_paused_subscribe(fake_platmod::module(), 0, seen::on, &paused),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(paused.calls, 1);
    EXPECT_EQ(paused.last, PLATMOD_TRUE);
    // A second subscribe is refused and adds no receiver: calls goes from 1 to 2 with the one push
    // below, not to 3.
    EXPECT_EQ(platmod_property_device_paused_subscribe(fake_platmod::module(), 0, seen::on, &paused),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    std::thread pusher([] { fake().push_value<platmod_bool_t>("platmod_property_device_paused", PLATMOD_FALSE); });
    pusher.join();
    EXPECT_EQ(paused.calls, 2);
    EXPECT_EQ(paused.last, PLATMOD_FALSE);
    EXPECT_EQ(fake().live(), std::set<std::string>{"platmod_property_device_paused"});
    fake().set_reports_first_value("platmod_property_calibration_active", false);
    seen active;
    platmod_property_calibration_active_subscribe(fake_platmod::module(), 0, seen::on, &active);
    EXPECT_EQ(active.calls, 0);

    // Receivers get what the script says, sizes included.
    struct blob {
        const void* data = nullptr;
        size_t size = 0;
        static void on(const void* data, size_t size, void* user_data) {
            static_cast<blob*>(user_data)->data = data;
            static_cast<blob*>(user_data)->size = size;
        }
    } answer;
    // The three parts of the script contradict each other on purpose. The receiver gets the null
    // pointer and the size 1000, although three bytes are given, so a test can play a module that
    // misreports its data.
    fake_platmod::blob_t scripted;
    scripted.bytes = {1, 2, 3};
    scripted.size = 1000;
    scripted.null_data = true;
    fake().set_blob("platmod_command_custom_command", scripted);
    platmod_command_custom_command(fake_platmod::module(), 0, 5, nullptr, 0, blob::on, &answer);
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.size, 1000u);
    // The count is scripted apart from the images: an empty list is still announced as 70.
    fake().set_diagnostic_images({}, 70);
    struct images {
        int32_t count = 0;
        static void on(const platmod_diagnostic_image_list_t* list, void* user_data) {
            static_cast<images*>(user_data)->count = list->count;
        }
    } listed;
    platmod_command_diagnostic_images_retrieve(fake_platmod::module(), 0, images::on, &listed);
    EXPECT_EQ(listed.count, 70);
}

TEST(fake_platmod, logs_calls_and_what_came_after_stop) {
    fake().reset();
    platmod_stream_gaze_point_subscribe(fake_platmod::module(), 0,
                                        [](const platmod_stream_gaze_point_t*, void*) {}, nullptr);
    EXPECT_EQ(fake().live().count("platmod_stream_gaze_point"), 1u);
    platmod_stop(fake_platmod::module());
    EXPECT_TRUE(fake().live().empty());
    // Made after the stop, so this is the one call that counts as late. The destroy that follows
    // is not listed, since it belongs after a stop.
    platmod_command_calibration_stop(fake_platmod::module(), 0);
    platmod_destroy(fake_platmod::module());
    const auto late = fake().calls_after_stop();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].function, "platmod_command_calibration_stop");
    // The log outlives the stop, while the live set is emptied by it. The log uses the full
    // function name, the live set the name without "_subscribe".
    EXPECT_EQ(fake().count("platmod_stream_gaze_point_subscribe"), 1u);
}

}  // namespace
