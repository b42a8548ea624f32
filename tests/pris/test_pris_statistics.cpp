// Usage statistics: the key tables, what a client's connection and uses
// report, a logger missing a function, balance whatever the module answers,
// and the head-pose sampling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pris/device_subscriptions.h"
#include "pris/statistics.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// --- the tables ----------------------------------------------------------------------------

TEST(statistics_keys, subscriptions_commands_and_properties) {
    // A null key is an expected result too: that kind and id have no text, so the lookup must
    // return null for them.
    struct subscription_row {
        uint32_t kind, id;
        const char* key;
    };
    // The key depends on kind and id together. PRP_STREAM_ENUM_GAZE_POINT gives "gazepoint" as a
    // stream but null as a custom stream, so a lookup by id alone would fail the last row.
    const subscription_row subscriptions[] = {
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_HEADPOSE, "headpose"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, "gazepoint"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_ORIGIN, "gazeorigin"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, "eye_position_normalized"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, "responsive_gazepoint"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_WEARABLE_IMAGE, "wearable_image"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_DEVICE_LOG, "device_log"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_ADVANCED_GAZE, nullptr},
        {SUBSCRIPTION_TYPE_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
         "compound_user_position_guide"},
        {SUBSCRIPTION_TYPE_COMPOUND_STREAM, 1, nullptr},
        {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_USER_PRESENCE, "user_presence"},
        {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_ID, "display_id_notification"},
        {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "output_frequency_notification"},
        {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr},
        {SUBSCRIPTION_TYPE_CUSTOM_STREAM, PRP_STREAM_ENUM_GAZE_POINT, nullptr},
    };
    for (const subscription_row& row : subscriptions) {
        // The trace adds kind and id to a failure message, since the expectations below would
        // otherwise not say which row of the table failed.
        SCOPED_TRACE(std::to_string(row.kind) + "/" + std::to_string(row.id));
        const char* key = statistics_subscription_key(row.kind, row.id);
        if (row.key == nullptr) {
            EXPECT_EQ(key, nullptr);
        } else {
            // A fatal failure here leaves the whole test, so the command and property tables
            // further down are not checked either.
            ASSERT_NE(key, nullptr);
            EXPECT_STREQ(key, row.key);
        }
    }

    struct command_row {
        prp_command_enum_t command;
        uint32_t property;  // notifications start/stop only
        const char* key;
    };
    // Notification commands get their key by property. Starting notifications for the device name
    // gives "notifications_start", while the numbered properties in the null rows give nothing.
    // The other commands are looked up with property 0, which is not put into their request.
    const command_row commands[] = {
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_DEVICE_NAME, "notifications_start"},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, PRP_PROPERTY_ENUM_DEVICE_NAME, "notifications_stop"},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 11, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 13, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, 14, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 17, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 18, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 20, nullptr},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 24, nullptr},
        {PRP_COMMAND_ENUM_CALIBRATION_START, 0, "calibration_start"},
        {PRP_COMMAND_ENUM_CALIBRATION_STOP, 0, "calibration_stop"},
        {prp_command_enum_t(11), 0, "calibration_collect_data_2d"},
        {prp_command_enum_t(12), 0, "calibration_collect_data_3d"},
        {prp_command_enum_t(13), 0, "calibration_discard_data_2d"},
        {prp_command_enum_t(14), 0, "calibration_discard_data_3d"},
        {PRP_COMMAND_ENUM_CALIBRATION_CLEAR, 0, "calibration_clear"},
        {prp_command_enum_t(16), 0, "calibration_compute_and_apply"},
        {prp_command_enum_t(17), 0, "calibration_retrieve"},
        {prp_command_enum_t(18), 0, "calibration_apply"},
        {prp_command_enum_t(28), 0, "calibration_collect_data_per_eye_2d"},
        {prp_command_enum_t(29), 0, "calibration_discard_data_per_eye_2d"},
        {prp_command_enum_t(30), 0, "calibration_compute_and_apply_per_eye"},
        {PRP_COMMAND_ENUM_DEVICE_CONNECT, 0, nullptr},
        {PRP_COMMAND_ENUM_CUSTOM, 0, nullptr},
    };
    for (const command_row& row : commands) {
        SCOPED_TRACE(std::to_string(row.command) + "/" + std::to_string(row.property));
        prp_command_request_t request;
        // Zeroing first gives the arguments a defined value for the commands that set none of them
        // below.
        std::memset(&request, 0, sizeof request);
        request.command = row.command;
        // The property goes into the member that belongs to the command, because start and stop
        // each have their own argument struct.
        if (row.command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START)
            request.request.property_notifications_start.property = prp_property_enum_t(row.property);
        if (row.command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP)
            request.request.property_notifications_stop.property = prp_property_enum_t(row.property);
        const char* key = statistics_command_key(&request);
        if (row.key == nullptr) {
            EXPECT_EQ(key, nullptr);
        } else {
            ASSERT_NE(key, nullptr);
            EXPECT_STREQ(key, row.key);
        }
    }

    // One row checks three lookups for the same property. The three answers are independent:
    // property 19 has a get key but no set key, and of these rows only property 9 has an
    // enumeration key.
    struct property_row {
        uint32_t property;
        const char *get, *set, *enumeration;
    };
    const property_row properties[] = {
        {1, "get_display_area", "set_display_area", nullptr},
        {8, "get_device_name", "set_device_name", nullptr},
        {9, "get_output_frequency", "set_output_frequency", "enumerate_output_frequency"},
        {16, "get_enabled_eye", "set_enabled_eye", nullptr},
        {18, "get_display_id", "set_display_id", nullptr},
        {19, "get_calibration_stimulus_point", nullptr, nullptr},
        {11, nullptr, nullptr, nullptr},
        {0, nullptr, nullptr, nullptr},
    };
    // An expected null matches nothing but null. The null test on got comes before std::string is
    // built from it, as constructing a string from a null pointer is undefined.
    auto same = [](const char* got, const char* expected) {
        return expected == nullptr ? got == nullptr : got != nullptr && std::string(got) == expected;
    };
    for (const property_row& row : properties) {
        SCOPED_TRACE(row.property);
        const auto p = prp_property_enum_t(row.property);
        EXPECT_TRUE(same(statistics_property_get_key(p), row.get));
        EXPECT_TRUE(same(statistics_property_set_key(p), row.set));
        EXPECT_TRUE(same(statistics_property_enumeration_key(p), row.enumeration));
    }
}

TEST(statistics_keys, client_id_and_field_of_use_text) {
    // The handle's second part fills the high 32 bits and the first part the low 32: 7 *
    // 4294967296 + 3 = 30064771075. Widening to 64 bits before the shift is needed, since shifting
    // a 32-bit value by 32 is undefined.
    EXPECT_EQ(statistics_client_id(pris_handle_make(3, 7)), (uint64_t(7) << 32) | 3u);
    EXPECT_STREQ(statistics_field_of_view_value_from(1), "STORE_OR_TRANSFER_FALSE");
    EXPECT_STREQ(statistics_field_of_view_value_from(2), "STORE_OR_TRANSFER_TRUE");
    // Values on either side of the two known ones, 0 and 3, share the fallback text instead of
    // giving null.
    EXPECT_STREQ(statistics_field_of_view_value_from(0), "not_selected");
    EXPECT_STREQ(statistics_field_of_view_value_from(3), "not_selected");
}

// --- a service's clients -------------------------------------------------------------------------

class statistics_test : public ::testing::Test {
protected:
    // The scripted module is reached through fake() and outlives a single test, so results set
    // with set_result by an earlier test have to be cleared here.
    void SetUp() override {
        fake().reset();
        logger = stats.logger();
    }
    // The argument is copied into the fixture's logger first, because the service is handed that
    // member's address. A test can therefore pass a temporary or a local copy. The function
    // returns void because ASSERT_NE needs that.
    void start(const pris_statistics_logger_t& with) {
        logger = with;
        service = std::make_unique<test_service>(false, &allocator, &logger);
        service->use_service_handlers();
        device = service->add_device("device-s");
        ASSERT_NE(device, nullptr);
        service->pass(0);
    }
    // This returns a pointer, so it can't use the ASSERT macros. A failed create is recorded as a
    // test failure and the client is still returned.
    std::unique_ptr<test_client> client(prp_field_of_use_t field_of_use = 0) {
        auto c = std::make_unique<test_client>(*service);
        EXPECT_EQ(c->create(field_of_use), PRP_ERROR_ENUM_NO_ERROR);
        return c;
    }
    // Drops a client and passes until its record and its subscriptions went.
    void leave(std::unique_ptr<test_client>& c, int closes_before) {
        // The pointer is taken by reference, so the caller's own client is the one destroyed and c
        // is null afterwards. closes_before is the number of close lines already recorded. With 0,
        // the wait ends at the first close line since the recorder was last cleared, provided the
        // device's table is empty as well.
        c.reset();
        ASSERT_TRUE(service->pass_until(
            [&] { return stats.count("close ") > closes_before && subscription_count(device) == 0; }));
    }

    // Declaration order matters: members are destroyed in reverse, so the service goes first,
    // while the logger, recorder and allocator it was given pointers to still exist.
    counting_allocator allocator;
    statistics_recorder stats;
    pris_statistics_logger_t logger;
    std::unique_ptr<test_service> service;
    device_t* device = nullptr;
};

TEST_F(statistics_test, a_connection_opens_reports_and_closes) {
    start(stats.logger());
    auto c = client(2);
    const std::vector<std::string> opened = stats.lines();
    ASSERT_EQ(opened.size(), 2u) << ::testing::PrintToString(opened);
    // rfind with position 0 can match at the start of the line only, so a result of 0 means the
    // line begins with that text.
    EXPECT_EQ(opened[0].rfind("open ", 0), 0u);
    EXPECT_NE(opened[0].find(" kavri-prp://device-s "), std::string::npos) << opened[0];
    EXPECT_EQ(opened[1].rfind("velmo.usages.client.connected ", 0), 0u);
    EXPECT_NE(opened[1].find("'STORE_OR_TRANSFER_TRUE'"), std::string::npos) << opened[1];
    // The id is the text between "open " (5 characters) and the next space. For a line starting
    // "open 42 ", the space is found at 7, so substr(5, 2) gives "42".
    const std::string id = opened[0].substr(5, opened[0].find(' ', 5) - 5);
    // Comparing the complete line ties the report to the id from the open line and shows that
    // nothing follows the value.
    EXPECT_EQ(opened[1], "velmo.usages.client.connected " + id + " 'STORE_OR_TRANSFER_TRUE'");

    // Clearing restarts the close count as well, which is why leave can be given 0.
    stats.clear();
    leave(c, 0);
    // The order is part of the check: the disconnected report still uses the client's id, so it
    // has to come before the close of that id. Its value is empty, unlike that of the connected
    // report.
    EXPECT_EQ(stats.lines(), (std::vector<std::string>{"velmo.usages.client.disconnected " + id + " ''", "close " + id}));
}

TEST_F(statistics_test, notifications_of_user_presence_report_the_subscription_only) {
    start(stats.logger());
    auto c = client();
    stats.clear();
    ASSERT_EQ(prp_client_property_notification_start(c->client, PRP_PROPERTY_ENUM_USER_PRESENCE, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // The report name is the subscription key "user_presence" between the usage prefix and
    // "_subscribed".
    EXPECT_EQ(stats.count("velmo.usages.client.user_presence_subscribed"), 1);
    EXPECT_EQ(stats.count("notifications_start"), 0);
    // The total rules out a report under any other name, which the two counts above would miss.
    EXPECT_EQ(stats.lines().size(), 1u);
}

// Every report needs open, close and the client key function.
TEST_F(statistics_test, a_logger_without_close_reports_nothing) {
    // The logger is a plain struct of function pointers, so clearing one in this copy leaves the
    // recorder's own logger complete.
    pris_statistics_logger_t partial = stats.logger();
    partial.close = nullptr;
    start(partial);
    auto c = client(2);
    // Both uses have a key in the tables, "gazepoint" and "calibration_start", so the silence
    // checked at the end can't come from a missing key.
    ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_command(c->client, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    c.reset();
    // leave can't be used here: it waits for a close line, and this logger records none.
    ASSERT_TRUE(service->pass_until([&] { return subscription_count(device) == 0; }));
    EXPECT_TRUE(stats.lines().empty()) << ::testing::PrintToString(stats.lines());
}

// One report per entry added and per entry removed, whatever the module says.
TEST_F(statistics_test, balanced_after_already_subscribed_and_refused_unsubscribes) {
    start(stats.logger());
    auto c = client();
    stats.clear();
    fake().set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    // The module's "already subscribed" counts as success: the client sees no error, and the entry
    // is added and reported.
    ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    fake().set_result("platmod_stream_gaze_point_unsubscribe", PLATMOD_ERROR_OPERATION_FAILED);
    // The client is told of the refusal, yet the entry is removed all the same, so the removal
    // report below is still due.
    EXPECT_EQ(prp_client_stream_stop(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_subscribed"), 1);
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_unsubscribed"), 1);

    // A module refusal of the subscribe adds nothing, so reports nothing.
    fake().set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_NE(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_subscribed"), 1);

    // Entries a leaving pair still had: one removal report each, even refused.
    fake().clear_result("platmod_stream_gaze_point_subscribe");
    // Only the subscribe result was cleared. The gaze point unsubscribe still fails from above,
    // and with the head pose refusal set below, both removals of the leaving client are refused.
    ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_HEADPOSE), PRP_ERROR_ENUM_NO_ERROR);
    fake().set_result("platmod_stream_head_pose_unsubscribe", PLATMOD_ERROR_OPERATION_FAILED);
    // No client has closed since the recorder was cleared, so 0 is still the right count here.
    leave(c, 0);
    // Each report follows its entry's removal on the processing thread.
    ASSERT_TRUE(service->pass_until([&] {
        return stats.count("velmo.usages.client.gazepoint_unsubscribed") == 2 &&
               stats.count("velmo.usages.client.headpose_unsubscribed") == 1;
    })) << ::testing::PrintToString(stats.lines());
    // Gaze point was added twice, once answered "already subscribed" and once normally, and
    // removed twice, once by stop and once by leaving. The refused subscribe in between counts on
    // neither side.
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_subscribed"), 2);
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_unsubscribed"), 2);
    EXPECT_EQ(stats.count("velmo.usages.client.headpose_subscribed"), 1);
    EXPECT_EQ(stats.count("velmo.usages.client.headpose_unsubscribed"), 1);
    EXPECT_EQ(subscription_count(device), 0);
}

// A channel that closes before its handshake was never opened, so is not
// closed either.
TEST_F(statistics_test, a_client_gone_before_its_handshake_is_not_reported) {
    start(stats.logger());
    raw_channel raw;
    ASSERT_EQ(raw.open(service.get(), "kavri-prp://device-s", TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    // The channel is closed with nothing sent on it, so the service has no handshake to act on.
    raw.close();
    auto c = client();  // a later client is served and reported normally
    leave(c, 0);
    // Each count is 1 for the later client alone. A report for the raw channel would make one of
    // them 2.
    EXPECT_EQ(stats.count("open "), 1);
    EXPECT_EQ(stats.count("close "), 1);
    EXPECT_EQ(stats.count("velmo.usages.client.disconnected"), 1);
}

// --- head poses ----------------------------------------------------------------------------

class headpose_test : public ::testing::Test {
protected:
    // The last report time is shared state that outlives a test. These poses start near time 0, so
    // a later time left over from elsewhere would hold their reports back. Resetting on the way
    // out protects the tests that follow.
    void SetUp() override { statistics_reset_headpose_time(); }
    void TearDown() override { statistics_reset_headpose_time(); }
};

TEST_F(headpose_test, sampled_at_the_interval) {
    struct row {
        int32_t interval_s;
        int poses;  // every 10 ms from 10 ms on
        int reported;
    };
    // Interval 0 reports each pose. With 2 s, 400 poses run from 10 ms to 4000 ms and report at
    // 2000 and 4000 ms, so a pose exactly one interval after the last report counts. With 1 s, 99
    // poses end at 990 ms and report nothing: the first pose after a reset isn't reported on its
    // own account.
    for (const row& r : {row{0, 50, 50}, row{2, 400, 2}, row{1, 99, 0}}) {
        SCOPED_TRACE(r.interval_s);
        statistics_reset_headpose_time();
        statistics_recorder recorder(r.interval_s);
        const pris_statistics_logger_t logger = recorder.logger();
        for (int i = 1; i <= r.poses; ++i) {
            platmod_stream_head_pose_t pose;
            std::memset(&pose, 0, sizeof pose);
            pose.timestamp_us = int64_t(i) * 10000;
            pose.position_validity = 1;
            log_statistics_headpose(&pose, &logger);
        }
        EXPECT_EQ(recorder.count("global headpose.position "), r.reported);
        // Rotation is reported as often as position although the zeroed pose marks no rotation
        // axis valid. Validity affects the values written, not whether a report is made.
        EXPECT_EQ(recorder.count("global headpose.rotation "), r.reported);
    }
}

TEST_F(headpose_test, values_and_their_validities) {
    statistics_recorder recorder(0);
    pris_statistics_logger_t logger = recorder.logger();
    // Position has one validity for all three values, while rotation has one for each axis. The
    // middle rotation axis is marked 0 here, so its 9.0 is written as 0.000.
    platmod_stream_head_pose_t pose = {5, 1, 1.0f, -2.5f, 300.125f, 1, 0, 1, 0.5f, 9.0f, -0.25f};
    log_statistics_headpose(&pose, &logger);
    pose.timestamp_us = 6;
    pose.position_validity = 0;
    // Only 1 means valid: with 2 the x rotation is written as 0.000, although the pose still holds
    // 0.5.
    pose.rotation_validity_x = 2;
    log_statistics_headpose(&pose, &logger);
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    "global headpose.position 1.000,-2.500,300.125",
                                    "global headpose.rotation 0.500,0.000,-0.250",
                                    "global headpose.position 0.000,0.000,0.000",
                                    "global headpose.rotation 0.000,0.000,-0.250",
                                }));
    // Without the global key function, or without close, nothing.
    recorder.clear();
    // The time moves on as it did between the two reported poses, so the silence comes from the
    // missing function and not from the sampling.
    pose.timestamp_us = 7;
    logger.global_key = nullptr;
    log_statistics_headpose(&pose, &logger);
    // The full logger is restored first, so that close is the one function missing in the second
    // attempt.
    logger = recorder.logger();
    logger.close = nullptr;
    log_statistics_headpose(&pose, &logger);
    EXPECT_TRUE(recorder.lines().empty());
}

// Several devices' callback threads share the last report time: a pose is
// reported once however many threads see it.
TEST_F(headpose_test, one_report_per_interval_across_threads) {
    statistics_recorder recorder(1);
    const pris_statistics_logger_t logger = recorder.logger();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads share the recorder and logger by reference, so both must outlive the join
        // below.
        threads.emplace_back([&] {
            for (int i = 1; i <= 500; ++i) {
                platmod_stream_head_pose_t pose;
                std::memset(&pose, 0, sizeof pose);
                pose.timestamp_us = int64_t(i) * 10000;  // 5 s
                log_statistics_headpose(&pose, &logger);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Each thread runs the same 5 s of poses; reports at 1 s steps can only be
    // made once each: at most 5 whatever the interleaving, and at least 1.
    const int reported = recorder.count("global headpose.position ");
    EXPECT_GE(reported, 1);
    // With a separate time for each thread, four threads could make 4 * 5 = 20 reports. The limit
    // of 5 holds only if checking and advancing the shared time is a single step.
    EXPECT_LE(reported, 5);
}

}  // namespace
}  // namespace pris_test
