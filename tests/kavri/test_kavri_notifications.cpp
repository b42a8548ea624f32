// The notification subscription and the advanced calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// The types of what arrived, sorted.
std::vector<int32_t> types_of(kept<kavri_notification_t>& seen) {
    std::vector<int32_t> out;
    for (const kavri_notification_t& n : seen.copy()) out.push_back(n.type);
    // Lets tests ignore the order of arrival. An expected list must therefore be written in
    // ascending order of the type values.
    std::sort(out.begin(), out.end());
    return out;
}

// Notifications of the display area, power save and pause, and of two
// properties the notification callback never sees.
capabilities notifying() {
    // Starts from the full set so that only the list of notifying properties differs from a
    // complete runtime.
    capabilities caps = capabilities::everything();
    caps.notifying = {PRP_PROPERTY_ENUM_DISPLAY_AREA, PRP_PROPERTY_ENUM_USER_PRESENCE,
                      PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, PRP_PROPERTY_ENUM_FIELD_OF_USE,
                      PRP_PROPERTY_ENUM_DEVICE_PAUSED};
    return caps;
}

// Supplies known property values and short forms of the expected start and stop commands, which
// the tests compare with what the fake runtime received.
class notifications : public device_test {
protected:
    // Gives the runtime current values before the subscription, which is expected to deliver them
    // without any change being pushed.
    void set_values() {
        prp_property_union_t v;
        // The union is cleared before each use, since setting one member would leave bytes of the
        // previous one behind.
        std::memset(&v, 0, sizeof v);
        v.display_area.top_left = {1, 2, 3};
        runtime->set_property(PRP_PROPERTY_ENUM_DISPLAY_AREA, v);
        std::memset(&v, 0, sizeof v);
        v.power_save_active.active = true;
        runtime->set_property(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, v);
        std::memset(&v, 0, sizeof v);
        runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_PAUSED, v);
    }
    // Builds an expected entry for comparison with commands_sent. The property becomes its second
    // part, which the reconnect test sorts by.
    static request_seen start(uint32_t property) {
        return command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, property);
    }
    static request_seen stop(uint32_t property) {
        return command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, property);
    }
    kept<kavri_notification_t> seen;
};

TEST_F(notifications, subscribe_starts_the_list_and_delivers_the_current_values) {
    create_on(notifying());
    set_values();
    ASSERT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen), KAVRI_ERROR_NO_ERROR);
    // The starts follow the order of the notifying list, with user presence and field of use
    // skipped.
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{start(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                                          start(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE),
                                                          start(PRP_PROPERTY_ENUM_DEVICE_PAUSED)}));
    EXPECT_TRUE(types_of(seen).empty());  // not inside the subscribing call
    // Nothing was pushed, so these three are the current values, one for each property started.
    ASSERT_TRUE(process_until([&] { return types_of(seen).size() == 3; }));
    EXPECT_EQ(types_of(seen), (std::vector<int32_t>{KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED,
                                                  KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED,
                                                  KAVRI_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED}));

    EXPECT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen),
              KAVRI_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(logs.errors("kavri_streams", "KAVRI_ERROR_ALREADY_SUBSCRIBED"), 1u);
    // Still the three starts: the refused second subscription sent nothing.
    EXPECT_EQ(commands_sent().size(), 3u);

    ASSERT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    const std::vector<request_seen> sent = commands_sent();
    // commands_sent keeps growing over the test, so the three starts are skipped to leave the
    // stops.
    EXPECT_EQ(std::vector<request_seen>(sent.begin() + 3, sent.end()),
              (std::vector<request_seen>{stop(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                         stop(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE),
                                         stop(PRP_PROPERTY_ENUM_DEVICE_PAUSED)}));
    EXPECT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(kavri_notifications_subscribe(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Three starts and three stops. Neither the repeated unsubscribe nor the null callback reached
    // the runtime.
    EXPECT_EQ(commands_sent().size(), 6u);
}

TEST_F(notifications, a_list_of_property_callbacks_only_stores_the_callback) {
    capabilities caps = capabilities::everything();
    // Each of these is left out of the notification callback's list, so there is nothing to start.
    caps.notifying = {PRP_PROPERTY_ENUM_USER_PRESENCE, PRP_PROPERTY_ENUM_FIELD_OF_USE, PRP_PROPERTY_ENUM_PRESENCE};
    create_on(caps);
    ASSERT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen), KAVRI_ERROR_NO_ERROR);
    // The subscription counts as active although no command was sent for it.
    EXPECT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen),
              KAVRI_ERROR_ALREADY_SUBSCRIBED);
    ASSERT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(commands_sent().empty());
}

// A start that cannot reach the runtime undoes nothing: its flag stays for
// the reconnection, which brings back every property.
TEST_F(notifications, a_connection_failure_during_the_subscribe_is_restored_by_the_reconnect) {
    create_on(notifying());
    set_values();
    // Only the answer to this one start reports a lost connection. The connection itself stays up
    // until it is dropped below.
    runtime->add_rule(
        notification_start_answer(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, PRP_ERROR_ENUM_CONNECTION_FAILED));
    ASSERT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen), KAVRI_ERROR_NO_ERROR);
    // The start after the failed one is still sent, and no stop follows.
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{start(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                                          start(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE),
                                                          start(PRP_PROPERTY_ENUM_DEVICE_PAUSED)}));

    // Left in place, the rule would also answer the start repeated by the reconnection.
    runtime->clear_rules();
    runtime->drop_connections();
    // Polled because the loss may not show in the first processing step.
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    // Marks where the commands of the reconnection begin in the growing list.
    const size_t before = commands_sent().size();
    // With the list emptied, the three notifications awaited below can only come from after the
    // reconnection.
    seen.clear();
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    std::vector<request_seen> restored = commands_sent();
    restored.erase(restored.begin(), restored.begin() + long(before));
    // The order in which properties are restored is not part of the test, so they are sorted by
    // property before comparing.
    std::sort(restored.begin(), restored.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(restored, (std::vector<request_seen>{start(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                                   start(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE),
                                                   start(PRP_PROPERTY_ENUM_DEVICE_PAUSED)}));
    ASSERT_TRUE(process_until([&] { return types_of(seen).size() == 3; }));
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    // Pushes a change of the very property whose first start failed. Its arrival as the fourth
    // notification shows that the reconnection made it live.
    ASSERT_TRUE(runtime->push(notification(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, v)));
    EXPECT_TRUE(process_until([&] { return types_of(seen).size() == 4; }));
}

TEST_F(notifications, another_failure_stops_what_was_started) {
    create_on(notifying());
    // The last property in the list is made to fail, so that two are already running and have to
    // be stopped again.
    runtime->add_rule(notification_start_answer(PRP_PROPERTY_ENUM_DEVICE_PAUSED, PRP_ERROR_ENUM_NOT_SUPPORTED));
    // The runtime's NOT_SUPPORTED is not passed on as such; the caller sees an internal error.
    EXPECT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen), KAVRI_ERROR_INTERNAL);
    // The stops go out in the order of the starts, and the property that failed to start gets
    // none.
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{start(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                                          start(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE),
                                                          start(PRP_PROPERTY_ENUM_DEVICE_PAUSED),
                                                          stop(PRP_PROPERTY_ENUM_DISPLAY_AREA),
                                                          stop(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE)}));
    // The callback was dropped as well, so the failed call leaves no subscription behind.
    EXPECT_EQ(kavri_notifications_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
}

// ---------------------------------------------------------------- advanced

using advanced = device_test;

// Counts the requests on the runtime's time synchronisation channel, so tests can tell a refused
// call from one that was sent.
size_t clock_requests(fake& runtime) { return runtime.requests_on(fake::TIMESYNC).size(); }

// Tries a time synchronisation from inside a gaze callback and keeps the outcome for the test to
// check afterwards.
struct timesync_in_callback {
    kavri_device_t* device = nullptr;
    std::atomic<int> calls{0};
    kavri_error_t result = KAVRI_ERROR_NO_ERROR;
    // Distinct values that must survive the refused call. The last one is the device time stamp.
    kavri_timesync_data_t data = {11, 22, 33};
    static void receive(const kavri_gaze_point_t*, void* context) {
        auto* self = static_cast<timesync_in_callback*>(context);
        self->result = kavri_timesync(self->device, &self->data);
        // Raised after the result is stored, so a test that sees the count at 1 finds the result
        // complete.
        self->calls.fetch_add(1);
    }
};

TEST_F(advanced, timesync_round_trips_and_its_refusals) {
    create_on();
    runtime->set_device_time(5'000'000);
    kavri_timesync_data_t data = {0, 0, 0};
    // Later checks compare with this count, so requests made while the device was created do not
    // matter.
    const size_t before = clock_requests(*runtime);
    ASSERT_EQ(kavri_timesync(device, &data), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(clock_requests(*runtime), before + 1);
    EXPECT_EQ(data.device_time_stamp_us, 5'000'000);
    // Equality is allowed, since both stamps can fall in the same microsecond.
    EXPECT_LE(data.request_sent_us, data.response_received_us);

    timesync_in_callback inside;
    inside.device = device;
    ASSERT_EQ(kavri_gaze_point_subscribe(device, timesync_in_callback::receive, &inside), KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(runtime->push(gaze_point(1, 0.5f)));
    ASSERT_TRUE(process_until([&] { return inside.calls.load() == 1; }));
    EXPECT_EQ(inside.result, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(inside.data.device_time_stamp_us, 33);
    // Still only the first call's request: the refusal inside the callback came before anything
    // was sent.
    EXPECT_EQ(clock_requests(*runtime), before + 1);

    fake::rule_t refuse;
    refuse.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    refuse.error = PRP_ERROR_ENUM_OPERATION_FAILED;
    runtime->add_rule(refuse);
    kavri_timesync_data_t untouched = {1, 2, 3};
    // The runtime's failure is reported as an internal error, and the checks below show that no
    // field of the caller's record was written.
    EXPECT_EQ(kavri_timesync(device, &untouched), KAVRI_ERROR_INTERNAL);
    EXPECT_EQ(untouched.request_sent_us, 1);
    EXPECT_EQ(untouched.response_received_us, 2);
    EXPECT_EQ(untouched.device_time_stamp_us, 3);
    EXPECT_EQ(kavri_timesync(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
}

TEST_F(advanced, timesync_needs_the_timestamp_command) {
    create_on(capabilities::everything().without_command(PRP_COMMAND_ENUM_TIMESTAMP_GET));
    kavri_timesync_data_t data = {1, 2, 3};
    EXPECT_EQ(kavri_timesync(device, &data), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("kavri_advanced", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(data.device_time_stamp_us, 3);
    // Compared with zero rather than an earlier count: without the command, neither creating the
    // device nor the refused call sends a clock request.
    EXPECT_EQ(clock_requests(*runtime), 0u);
}

}  // namespace
}  // namespace kavri_core_test
