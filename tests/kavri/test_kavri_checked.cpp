// The checked operations and the exported queries on a device of the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using checked = device_test;

// Matches whole request_seen values with ==, so a test can say how often one exact request went
// out, whatever else was sent around it.
size_t count_of(const std::vector<request_seen>& sent, const request_seen& one) {
    // std::count returns a signed difference type; the cast keeps comparisons with values such as
    // 1u free of mixed signs.
    return size_t(std::count(sent.begin(), sent.end(), one));
}

// Each call is made twice: the second subscribe and the second unsubscribe must be answered from
// the device's own record. That is why only one start and one stop reach the runtime, while each
// refusal still writes one "internal" log line.
TEST_F(checked, stream_subscriptions) {
    create_on();
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(count_of(commands_sent(), command(PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)), 1u);
    EXPECT_EQ(kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_POINT), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_POINT), KAVRI_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(count_of(commands_sent(), command(PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_POINT)), 1u);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_ALREADY_SUBSCRIBED"), 1u);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUBSCRIBED"), 1u);

    // A start the runtime refuses is not recorded.
    fake::rule_t refuse;
    refuse.command = PRP_COMMAND_ENUM_STREAM_START;
    refuse.error = PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS;
    runtime->add_rule(refuse);
    EXPECT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_ORIGIN, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_TOO_MANY_SUBSCRIBERS);
    // Looks at the slot itself, since the returned error alone would not show whether the callback
    // had been left behind. The slot is indexed by the runtime's stream number, not the public
    // one.
    EXPECT_EQ(device->callbacks.streams[PRP_STREAM_ENUM_GAZE_ORIGIN].callback, nullptr);
    // Takes the refusal away, so the errors in the table below come from the library's own checks
    // and not from this rule.
    runtime->clear_rules();

    // The call is a std::function so that rows can go through different entry points (plain,
    // internal and compound streams, subscribe and unsubscribe) and share one loop.
    struct row {
        const char* what;
        std::function<kavri_error_t()> call;
        kavri_error_t result;
    };
    // The gaze point stream was unsubscribed above, so the "no callback" row cannot fail as
    // already subscribed; the missing callback is the reason for its error. Rows capture by
    // reference and must run while gaze is still in scope.
    const row rows[] = {
        {"no callback", [&] { return kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, nullptr, &gaze); },
         KAVRI_ERROR_INVALID_PARAMETER},
        {"user presence: listed, but a property",
         [&] { return kavri_stream_subscribe(device, KAVRI_STREAM_USER_PRESENCE, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_INVALID_PARAMETER},
        {"digital sync port on a runtime",
         [&] { return kavri_stream_subscribe(device, KAVRI_STREAM_DIGITAL_SYNCPORT, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"a compound stream through the stream core",
         [&] { return kavri_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_INVALID_PARAMETER},
        {"stream 13", [&] { return kavri_stream_subscribe(device, 13, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"internal stream 12",
         [&] { return kavri_internal_stream_subscribe(device, 12, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"eye images on a runtime",
         [&] { return kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_EYE_IMAGE, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"gaze point as a compound stream",
         [&] { return kavri_compound_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"unsubscribing an unlisted stream", [&] { return kavri_stream_unsubscribe(device, 13); },
         KAVRI_ERROR_NOT_SUPPORTED},
        {"NULL device", [&] { return kavri_stream_subscribe(nullptr, 0, any(gaze_points::receive), &gaze); },
         KAVRI_ERROR_INVALID_PARAMETER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        logs.clear();
        // Taken anew for each row, so that an unchanged count after the call means this row was
        // refused without asking the runtime.
        const size_t sent = commands_sent().size();
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(commands_sent().size(), sent);
        // A refusal on a real device writes exactly one error line. With a NULL device there is no
        // context whose log could be reached, so none is expected. The name is wrapped in
        // std::string to compare text, not pointers.
        EXPECT_EQ(logs.error_lines(), std::string(r.what) == "NULL device" ? 0u : 1u);
    }
}

// The support query and the subscribe call must agree: once the property is missing from the
// notifying list, the first answers "not supported" without an error and the second fails with
// KAVRI_ERROR_NOT_SUPPORTED.
TEST_F(checked, user_presence_is_a_stream_only_where_the_property_notifies) {
    capabilities caps = capabilities::everything();
    std::erase(caps.notifying, uint32_t(PRP_PROPERTY_ENUM_USER_PRESENCE));
    create_on(caps);
    kavri_supported_t supported;
    ASSERT_EQ(kavri_stream_supported(device, KAVRI_STREAM_USER_PRESENCE, &supported), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    // With full capabilities the same call gives KAVRI_ERROR_INVALID_PARAMETER, as in the table of
    // stream_subscriptions. Here the capability check answers first.
    EXPECT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_USER_PRESENCE, any(gaze_points::receive), nullptr),
              KAVRI_ERROR_NOT_SUPPORTED);
}

// The steps depend on their order: the runtime stops, subscriptions are made and one is withdrawn,
// the runtime starts, and only then the reconnect sends what is still recorded.
TEST_F(checked, a_subscription_made_while_the_runtime_is_away_starts_at_the_reconnect) {
    create_on();
    runtime->stop();
    gaze_points gaze;
    // The caller sees success because the subscription is kept for later; the failed connection
    // shows only in the log line checked next.
    EXPECT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_CONNECTION_FAILED"), 1u);
    EXPECT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, any(gaze_points::receive),
                                              &gaze),
              KAVRI_ERROR_NO_ERROR);
    // A stop that cannot be sent counts as done.
    EXPECT_EQ(kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE), KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(runtime->start());
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    // Compares the whole list, not a count. The user position guide was subscribed and
    // unsubscribed while the runtime was away, so the reconnect must send no start for it, just
    // the one for the gaze point.
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{command(PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)}));
    // The start command proves only that the runtime was asked. A pushed sample that arrives in
    // gaze shows that the callback and its context were recorded as well.
    ASSERT_TRUE(runtime->push(gaze_point(1, 0.5f)));
    EXPECT_TRUE(process_until([&] { return gaze.size() == 1; }));
}

// ---------------------------------------------------------------- properties

struct faults_seen {
    // Two separate lists, so that a test can tell which side delivered a text although both
    // callbacks share one object as their context.
    std::vector<std::string> property, notification;
    static void on_property(const char* text, void* context) {
        static_cast<faults_seen*>(context)->property.push_back(text);
    }
    static void on_notification(const kavri_notification_t* n, void* context) {
        // Reads the value as a string without looking at the notification's type, so this receiver
        // fits only string notifications such as faults.
        static_cast<faults_seen*>(context)->notification.push_back(n->value.string);
    }
};

// A property has two independent listeners: the device-wide notification callback and the
// property's own subscription. They share one start and one stop at the runtime and one queued
// initial value, and the test follows those three through subscribing, delivery and stopping.
TEST_F(checked, two_sides_of_one_property) {
    create_on();
    prp_property_union_t value;
    // Clears the whole union first, because filling one member would leave the remaining bytes
    // undefined.
    std::memset(&value, 0, sizeof value);
    std::snprintf(value.faults.text, sizeof value.faults.text, "overheated");
    runtime->set_property(PRP_PROPERTY_ENUM_FAULTS, value);
    faults_seen seen;
    // Sets the callback and its context straight into the device, because the next call switches
    // on only the notification side and takes no callback.
    device->callbacks.notification = {any(faults_seen::on_notification), &seen};
    // The third argument picks the side: false is the notification side, kept at index 0 of
    // notification_flags.
    ASSERT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_FAULTS, false), KAVRI_ERROR_NO_ERROR);
    // The second side reads the value instead of starting again.
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(faults_seen::on_property), &seen),
              KAVRI_ERROR_NO_ERROR);
    // Both content and order count: one start from the first side, then one read from the second.
    // A second start here would mean that the sides no longer share the runtime's notifications.
    EXPECT_EQ(commands_sent(),
              (std::vector<request_seen>{command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_FAULTS),
                                         {PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_PROPERTY_ENUM_FAULTS, 0}}));
    // Both sides are waiting for the value, yet it is queued once; two entries would call the
    // callbacks twice.
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 1);
    // One entry, each callback once, with nothing on the channel.
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(seen.property, (std::vector<std::string>{"overheated"}));
    EXPECT_EQ(seen.notification, (std::vector<std::string>{"overheated"}));
    // The first pass used up the entry, so a second pass must succeed and deliver nothing: the
    // list stays at one text.
    ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(seen.property.size(), 1u);

    // Stopping one side keeps the other's notifications and its queued value.
    ASSERT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_FAULTS, false), KAVRI_ERROR_NO_ERROR);
    // The notification side is still on, so this must send no stop and must leave the queued entry
    // where it is.
    ASSERT_EQ(kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FAULTS), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(count_of(commands_sent(),
                       command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, PRP_PROPERTY_ENUM_FAULTS)),
              0u);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 1);
    EXPECT_EQ(kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FAULTS), KAVRI_ERROR_NOT_SUBSCRIBED);
    // Now the last side goes. The single stop is sent, and the entry is dropped with it, so the
    // count falls from 1 to 0 without a call to process callbacks.
    ASSERT_EQ(stop_notification_side(device, PRP_PROPERTY_ENUM_FAULTS, false), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(count_of(commands_sent(),
                       command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, PRP_PROPERTY_ENUM_FAULTS)),
              1u);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 0);
    // Index 0 is the notification side and index 1 the property subscription; both must be off, or
    // a later reconnect would start the property again.
    EXPECT_FALSE(device->notification_flags[PRP_PROPERTY_ENUM_FAULTS][0] ||
                 device->notification_flags[PRP_PROPERTY_ENUM_FAULTS][1]);

    // Without an initial value: started, nothing queued.
    ASSERT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_WARNINGS, false, true), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 0);
}

// A refused start leaves no flag behind: the next subscribe starts afresh and a
// reconnection does not send it.
TEST_F(checked, a_refused_notification_start_is_not_recorded) {
    create_on();
    fake::rule_t refuse;
    refuse.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
    refuse.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
    runtime->add_rule(refuse);
    faults_seen seen;
    // The runtime's "not available" reaches the caller as it is here, whereas a property read
    // turns the same answer into KAVRI_ERROR_OPERATION_FAILED.
    EXPECT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(faults_seen::on_property), &seen),
              KAVRI_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(device->callbacks.properties[PRP_PROPERTY_ENUM_FAULTS].callback, nullptr);
    EXPECT_FALSE(device->notification_flags[PRP_PROPERTY_ENUM_FAULTS][1]);
    runtime->clear_rules();
    // Reconnecting before the second subscribe is what exposes a flag left behind, because a
    // reconnect starts whatever is recorded.
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any(faults_seen::on_property), &seen),
              KAVRI_ERROR_NO_ERROR);
    // Exactly two starts: the refused one and the one from the second subscribe. A third would
    // have come from the reconnect in between.
    EXPECT_EQ(commands_sent(),
              (std::vector<request_seen>{command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_FAULTS),
                                         command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_FAULTS)}));

    // A start that could not be sent is recorded and goes out at the reconnect.
    runtime->drop_connections();
    // This internal call reports the failed connection to its caller even though it records the
    // start. kavri_stream_subscribe hides the same failure behind KAVRI_ERROR_NO_ERROR.
    EXPECT_EQ(start_notification_side(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false), KAVRI_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(device->notification_flags[PRP_PROPERTY_ENUM_DEVICE_PAUSED][0]);
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    // Counts one command and does not compare the whole list, because the faults subscription made
    // above is recorded too.
    EXPECT_EQ(count_of(commands_sent(),
                       command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_DEVICE_PAUSED)),
              1u);
}

// Receiver for kavri_property_get: copies the number out through the context, which must point to
// a float. Where it is passed for other properties, the call is expected to be refused before a
// value arrives.
void read_frequency(const prp_property_union_t* value, void* out) {
    *static_cast<float*>(out) = value->advanced_gaze_output_frequency.frequency;
}

// Covers a write that reads back, the translation of the runtime's errors, and the calls that must
// be refused without a request.
TEST_F(checked, property_reads_and_writes) {
    capabilities caps = capabilities::everything();
    // The name is removed from all three lists, so that the get, the set and the subscribe further
    // down each find it unsupported.
    std::erase(caps.readable, uint32_t(PRP_PROPERTY_ENUM_DEVICE_NAME));
    std::erase(caps.writable, uint32_t(PRP_PROPERTY_ENUM_DEVICE_NAME));
    std::erase(caps.notifying, uint32_t(PRP_PROPERTY_ENUM_DEVICE_NAME));
    create_on(caps);
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    value.advanced_gaze_output_frequency.frequency = 600;
    ASSERT_EQ(kavri_property_set(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, &value),
              KAVRI_ERROR_NO_ERROR);
    float frequency = 0;
    ASSERT_EQ(kavri_property_get(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, read_frequency, &frequency),
              KAVRI_ERROR_NO_ERROR);
    // 600 is exact in a float, so plain equality is enough after the trip through the runtime.
    EXPECT_EQ(frequency, 600.f);

    struct answer {
        prp_error_enum_t runtime;
        kavri_error_t result;
    };
    // The runtime's errors are not passed through one by one. A driver connection failure becomes
    // the plain connection failure, a running calibration becomes "busy", "not available" becomes
    // "operation failed", and a code that makes no sense for a property, such as "already
    // subscribed", becomes an internal error. Reads and writes must translate alike.
    for (const answer& a : {answer{PRP_ERROR_ENUM_NOT_AVAILABLE, KAVRI_ERROR_OPERATION_FAILED},
                            answer{PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER, KAVRI_ERROR_CONNECTION_FAILED},
                            answer{PRP_ERROR_ENUM_ALREADY_SUBSCRIBED, KAVRI_ERROR_INTERNAL},
                            answer{PRP_ERROR_ENUM_CALIBRATION_INPROGRESS, KAVRI_ERROR_CALIBRATION_BUSY}}) {
        SCOPED_TRACE(a.runtime);
        // Removes the rules of the previous turn, so that only this turn's error can answer.
        runtime->clear_rules();
        fake::rule_t rule;
        rule.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
        rule.error = a.runtime;
        runtime->add_rule(rule);
        // The same error again for writes; the get and the set below each meet their own rule.
        rule.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
        runtime->add_rule(rule);
        // A marker no read would give: if the receiver ran in spite of the error, the value would
        // change.
        frequency = -1;
        EXPECT_EQ(kavri_property_get(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, read_frequency, &frequency),
                  a.result);
        EXPECT_EQ(frequency, -1.f);
        EXPECT_EQ(kavri_property_set(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, &value), a.result);
    }
    runtime->clear_rules();
    // None of the six calls that follow may reach the runtime, so one comparison at the end covers
    // them all.
    const size_t sent = commands_sent().size();
    EXPECT_EQ(kavri_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, read_frequency, &frequency),
              KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_property_set(device, PRP_PROPERTY_ENUM_DEVICE_NAME, &value), KAVRI_ERROR_NOT_SUPPORTED);
    // any() lets read_frequency pass as a property callback although its first parameter differs
    // from that of on_property. The subscribe is refused, so it is not called.
    EXPECT_EQ(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_DEVICE_NAME, any(read_frequency), &frequency),
              KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, nullptr, &frequency),
              KAVRI_ERROR_INVALID_PARAMETER);
    // A null context is refused as well, not only a null receiver.
    EXPECT_EQ(kavri_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, read_frequency, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_property_set(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(commands_sent().size(), sent);
}

// ----------------------------------------------------------------- commands

struct retrieved {
    std::vector<uint8_t> blob;
    // Starts as "no error", so a receiver that never ran cannot pass for one that was refused.
    kavri_error_t inside = KAVRI_ERROR_NO_ERROR;
    // Must be set before the command is issued, because the receiver gets nothing but the context.
    kavri_device_t* device = nullptr;
    static void receive(const prp_command_response_union_t* response, void* context) {
        auto* self = static_cast<retrieved*>(context);
        const prp_blob_t& b = response->calibration_retrieve.data;
        // The response holds only a pointer and a size. Copying the bytes here keeps the later
        // check independent of how long the response lives.
        self->blob.assign(b.data, b.data + b.size);
        kavri_supported_t supported;
        // Calls back into the library from inside a callback. The result is stored and compared by
        // the test after the command has returned.
        self->inside = kavri_stream_supported(self->device, KAVRI_STREAM_GAZE_POINT, &supported);
    }
};

// The device keeps track of whether a calibration has been started, and commands that need one are
// refused locally without it. The test walks through that state, then checks a refused start and a
// command that returns data.
TEST_F(checked, commands_and_the_calibration_state) {
    // One command is left out of the capabilities, which gives the table its "not supported" row.
    capabilities caps = capabilities::everything().without_command(PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE);
    create_on(caps);
    struct row {
        prp_command_enum_t command;
        kavri_error_t result;
        bool sent;
    };
    // The rows share one device and must stay in this order. The first four calibration rows are
    // refused because nothing has started; START changes the state, so a second START is refused
    // and collecting is allowed; STOP changes it back, so the final discard is refused again.
    const row rows[] = {
        {PRP_COMMAND_ENUM_CALIBRATION_STOP, KAVRI_ERROR_CALIBRATION_NOT_STARTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, KAVRI_ERROR_CALIBRATION_NOT_STARTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_CLEAR, KAVRI_ERROR_CALIBRATION_NOT_STARTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, KAVRI_ERROR_CALIBRATION_NOT_STARTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_APPLY, KAVRI_ERROR_NO_ERROR, true},  // needs no calibration
        {PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE, KAVRI_ERROR_NOT_SUPPORTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_START, KAVRI_ERROR_NO_ERROR, true},
        {PRP_COMMAND_ENUM_CALIBRATION_START, KAVRI_ERROR_CALIBRATION_ALREADY_STARTED, false},
        {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, KAVRI_ERROR_NO_ERROR, true},
        {PRP_COMMAND_ENUM_CALIBRATION_STOP, KAVRI_ERROR_NO_ERROR, true},
        {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, KAVRI_ERROR_CALIBRATION_NOT_STARTED, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const size_t sent = commands_sent().size();
        EXPECT_EQ(kavri_command(device, r.command, nullptr, nullptr, nullptr), r.result);
        // The sent column tells a local refusal from an answer by the runtime: the count grows by
        // one only for commands that really go out.
        EXPECT_EQ(commands_sent().size(), sent + (r.sent ? 1 : 0));
    }

    // A refused start leaves the state as it was.
    fake::rule_t busy;
    busy.command = PRP_COMMAND_ENUM_CALIBRATION_START;
    busy.error = PRP_ERROR_ENUM_CALIBRATION_INPROGRESS;
    runtime->add_rule(busy);
    EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              KAVRI_ERROR_CALIBRATION_BUSY);
    // Used as a probe: had the refused start been recorded, this stop would be sent instead of
    // being refused as not started.
    EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
              KAVRI_ERROR_CALIBRATION_NOT_STARTED);

    // The answer's receiver runs inside, on this thread, with the guard set.
    static const uint8_t blob[3] = {7, 8, 9};
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE;
    // Changes the fake's answer so that it carries the three bytes, which must then arrive in the
    // receiver unchanged.
    answer.edit = [](const prp_message_t&, prp_message_t& response) {
        response.payload.command_response.response.calibration_retrieve.data = {blob, sizeof blob};
    };
    runtime->add_rule(answer);
    retrieved r;
    r.device = device;
    ASSERT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr, retrieved::receive, &r),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(r.blob, (std::vector<uint8_t>{7, 8, 9}));
    // Even a plain support query is refused while a callback runs.
    EXPECT_EQ(r.inside, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // The guard has to be released once the command returns, or later calls on this context would
    // be refused as well.
    EXPECT_FALSE(is_callback_in_progress(api));
}

// Raises the flag passed as its context, so the test can see a call even if the outer function's
// result did not show it.
kavri_error_t never_called(platmod_t*, void* called) {
    *static_cast<bool*>(called) = true;
    return KAVRI_ERROR_NO_ERROR;
}

// Arguments are checked before the kind of device: a null function or a null box gives "invalid
// parameter", although the same call with good arguments gives "not supported" on a runtime
// device.
TEST_F(checked, legacy_operations_on_a_runtime_device) {
    create_on();
    bool called = false;
    EXPECT_EQ(kavri_perform_with_legacy_ktp_platmod(device, never_called, &called), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(called);
    EXPECT_EQ(kavri_perform_with_legacy_ktp_platmod(device, nullptr, &called), KAVRI_ERROR_INVALID_PARAMETER);
    kavri_track_box_t box;
    EXPECT_EQ(kavri_get_track_box(device, &box), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_get_track_box(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_track_box(nullptr, &box), KAVRI_ERROR_INVALID_PARAMETER);
}

// ------------------------------------------------------------ state queries

TEST_F(checked, state_queries) {
    create_on();
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    v.device_paused.paused = true;
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_PAUSED, v);
    // Four different bytes, so a cut or swapped number would not compare equal.
    v.calibration_id.id = 0x01020304;
    runtime->set_property(PRP_PROPERTY_ENUM_CALIBRATION_ID, v);
    // Needed before the long text: the byte behind the 511 letters must be zero to end the string.
    std::memset(&v, 0, sizeof v);
    // 511 letters and the terminator make 512 bytes, the longest text that fits the caller's
    // buffer.
    std::memset(v.warnings.text, 'w', 511);
    runtime->set_property(PRP_PROPERTY_ENUM_WARNINGS, v);
    std::snprintf(v.faults.text, sizeof v.faults.text, "lens dirty");
    runtime->set_property(PRP_PROPERTY_ENUM_FAULTS, v);

    // Neither 0 nor 1, so the first check also proves that the query wrote its output.
    int32_t flag = -1;
    EXPECT_EQ(kavri_get_state_bool(device, KAVRI_STATE_DEVICE_PAUSED, &flag), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(kavri_get_state_bool(device, KAVRI_STATE_POWER_SAVE_ACTIVE, &flag), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(flag, 0);
    uint32_t id = 0;
    EXPECT_EQ(kavri_get_state_uint32(device, KAVRI_STATE_CALIBRATION_ID, &id), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(id, 0x01020304u);

    // Reads that ask the wrong type fail after the request; faults and warnings
    // are no bool or number and are refused before one.
    const size_t before = commands_sent().size();
    EXPECT_EQ(kavri_get_state_bool(device, KAVRI_STATE_CALIBRATION_ID, &flag), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_state_uint32(device, KAVRI_STATE_DEVICE_PAUSED, &id), KAVRI_ERROR_INVALID_PARAMETER);
    // The two calls above each cost one request, because the mismatch shows only in the value that
    // comes back.
    EXPECT_EQ(commands_sent().size(), before + 2);
    EXPECT_EQ(kavri_get_state_bool(device, KAVRI_STATE_FAULT, &flag), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_state_uint32(device, KAVRI_STATE_WARNING, &id), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_state_uint32(device, kavri_state_t(8), &id), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_state_bool(device, KAVRI_STATE_DEVICE_PAUSED, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Still two: the four calls above, with text states, an unlisted state and a null output, are
    // refused before a request.
    EXPECT_EQ(commands_sent().size(), before + 2);

    // Eight bytes longer than the query may use and filled with 0x7F, so a write past the end
    // shows up at index KAVRI_STATE_STRING_SIZE instead of damaging the stack.
    char text[KAVRI_STATE_STRING_SIZE + 8];
    std::memset(text, 0x7F, sizeof text);
    EXPECT_EQ(kavri_get_state_string(device, KAVRI_STATE_FAULT, text), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "lens dirty");
    EXPECT_EQ(kavri_get_state_string(device, KAVRI_STATE_WARNING, text), KAVRI_ERROR_NO_ERROR);
    // Building the string reads up to the terminator, so this checks both the full length and that
    // the text is ended.
    EXPECT_EQ(std::string(text), std::string(511, 'w'));
    EXPECT_EQ(text[KAVRI_STATE_STRING_SIZE], 0x7F);  // never past 512 bytes
    EXPECT_EQ(kavri_get_state_string(device, KAVRI_STATE_DEVICE_PAUSED, text), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_state_string(device, KAVRI_STATE_FAULT, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_faults(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_get_faults(nullptr, text), KAVRI_ERROR_INVALID_PARAMETER);

    // A failed read leaves an empty text.
    fake::rule_t refuse;
    refuse.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    refuse.error = PRP_ERROR_ENUM_INTERNAL;
    runtime->add_rule(refuse);
    // Drops the lines left by the refused calls above, so the counts below belong to this one
    // failing read.
    logs.clear();
    EXPECT_EQ(kavri_get_state_string(device, KAVRI_STATE_FAULT, text), KAVRI_ERROR_INTERNAL);
    EXPECT_STREQ(text, "");
    // One failure is logged once by each layer it passes through on the way out: "internal",
    // "kavri_internal" and "kavri".
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_INTERNAL"), 1u);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INTERNAL"), 1u);
    EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_INTERNAL"), 1u);
}

// Each capability is asked for twice, once with everything present and once with a single item
// removed. The second pass shows that the capability really depends on that item.
TEST_F(checked, capability_table) {
    struct row {
        kavri_capability_t capability;
        std::function<void(capabilities&)> remove;  // what makes it unsupported
    };
    // The inner lambda captures the number by value, because it is run long after this helper has
    // returned.
    auto without_command = [](uint32_t c) { return [c](capabilities& caps) { caps.without_command(c); }; };
    // Removes a part from one compound stream only and leaves the stream itself described. For
    // example, (2, 17) leaves part 17 of compound 1 in place, and that one has its own row.
    auto without_part = [](uint32_t compound, uint32_t part) {
        return [compound, part](capabilities& caps) {
            for (auto& d : caps.compounds)
                if (d.first == compound) std::erase(d.second, part);
        };
    };
    // For the calibration rows one missing command is enough: 2D is unsupported without its
    // discard command, although the start and the other commands remain.
    const row rows[] = {
        {KAVRI_CAPABILITY_CAN_SET_DISPLAY_AREA,
         [](capabilities& c) { std::erase(c.writable, uint32_t(PRP_PROPERTY_ENUM_DISPLAY_AREA)); }},
        {KAVRI_CAPABILITY_CALIBRATION_2D, without_command(PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D)},
        {KAVRI_CAPABILITY_CALIBRATION_3D, without_command(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY)},
        {KAVRI_CAPABILITY_CALIBRATION_PER_EYE, without_command(PRP_COMMAND_ENUM_CALIBRATION_START)},
        {KAVRI_CAPABILITY_COMBINED_GAZE_VR, without_part(1, 16)},
        {KAVRI_CAPABILITY_USER_POSITION_GUIDE_XY, without_part(2, 17)},
        {KAVRI_CAPABILITY_USER_POSITION_GUIDE_Z, without_part(2, 18)},
        {KAVRI_CAPABILITY_WEARABLE_LIMITED_IMAGE, [](capabilities& c) { std::erase(c.streams, 11u); }},
        {KAVRI_CAPABILITY_WEARABLE_PUPIL_DIAMETER, without_part(1, 12)},
        {KAVRI_CAPABILITY_WEARABLE_PUPIL_POSITION, without_part(1, 13)},
        {KAVRI_CAPABILITY_WEARABLE_EYE_OPENNESS, without_part(1, 14)},
        {KAVRI_CAPABILITY_WEARABLE_3D_GAZE_PER_EYE, without_part(1, 15)},
        {KAVRI_CAPABILITY_WEARABLE_USER_POSITION_GUIDE_XY, without_part(1, 17)},
        {KAVRI_CAPABILITY_WEARABLE_TRACKING_IMPROVEMENTS, without_part(1, 20)},
        {KAVRI_CAPABILITY_WEARABLE_CONVERGENCE_DISTANCE, without_part(1, 21)},
        {KAVRI_CAPABILITY_WEARABLE_IMPROVE_USER_POSITION_HMD, without_part(1, 24)},
        {KAVRI_CAPABILITY_WEARABLE_INCREASE_EYE_RELIEF, without_part(1, 25)},
    };
    start_runtime();
    for (const row& r : rows) {
        SCOPED_TRACE(r.capability);
        // Capabilities are learned from the connect response, so every pass sets that response
        // first and then creates a new device.
        for (bool full : {true, false}) {
            capabilities caps = capabilities::everything();
            if (!full) r.remove(caps);
            runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, caps.response());
            ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
            // An odd starting value, so an answer that was never written does not look like a real
            // one.
            kavri_supported_t supported = kavri_supported_t(7);
            EXPECT_EQ(kavri_capability_supported(device, r.capability, &supported), KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(supported, full ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED);
            ASSERT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
            // Forgets the destroyed handle, so nothing uses it before the next create fills it
            // again.
            device = nullptr;
        }
    }
    // The last pass of the loop left a reduced response in place; the full one is needed so that
    // the answers below do not come from something removed.
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, capabilities::everything().response());
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    kavri_supported_t supported = KAVRI_SUPPORTED;
    // Even with everything present these numbers are answered with "not supported" and no error,
    // the large 1000 included. Only the negative number below counts as an invalid parameter.
    for (int never : {3, 6, 19, 1000}) {
        // Set back on every turn, or the "not supported" of the previous number would pass as this
        // one's answer.
        supported = KAVRI_SUPPORTED;
        EXPECT_EQ(kavri_capability_supported(device, kavri_capability_t(never), &supported), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED) << never;
    }
    EXPECT_EQ(kavri_capability_supported(device, kavri_capability_t(-1), &supported), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_capability_supported(device, KAVRI_CAPABILITY_CALIBRATION_2D, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_stream_supported(device, kavri_stream_t(-1), &supported), KAVRI_ERROR_INVALID_PARAMETER);
}

// Lists a small set of capabilities by hand and checks the answer for every stream number from 0
// to 13, so that a stream supported by mistake shows as well as a missing one.
TEST_F(checked, stream_support_on_a_runtime) {
    capabilities caps;
    caps.notifying = {PRP_PROPERTY_ENUM_USER_PRESENCE};
    caps.streams = {PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, PRP_STREAM_ENUM_DEVICE_LOG};
    // Both part lists are empty: for these streams it is enough that the compound stream is
    // described.
    caps.compounds = {{PRP_COMPOUND_STREAM_ENUM_WEARABLE, {}}, {PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, {}}};
    create_on(caps);
    // The position in the array is the public stream number, so entries must stay in order.
    const kavri_supported_t expected[] = {
        KAVRI_SUPPORTED,      // 0 gaze point
        KAVRI_NOT_SUPPORTED,  // 1 gaze origin
        KAVRI_NOT_SUPPORTED,  // 2
        KAVRI_SUPPORTED,      // 3 user presence: the property notifies
        KAVRI_NOT_SUPPORTED,  // 4
        KAVRI_NOT_SUPPORTED,  // 5
        KAVRI_NOT_SUPPORTED,  // 6 digital sync port
        KAVRI_SUPPORTED,      // 7 diagnostics image
        KAVRI_SUPPORTED,      // 8 user position guide: described
        KAVRI_SUPPORTED,      // 9 wearable consumer: the older wearable stream
        KAVRI_SUPPORTED,      // 10 wearable advanced: the same
        KAVRI_NOT_SUPPORTED,  // 11
        KAVRI_NOT_SUPPORTED,  // 12
        KAVRI_NOT_SUPPORTED,  // 13
    };
    // The bound repeats the length of the array and has to change with it. Numbers 12 and 13 get
    // "not supported" as an answer, not an error.
    for (int s = 0; s < 14; ++s) {
        kavri_supported_t supported;
        ASSERT_EQ(kavri_stream_supported(device, kavri_stream_t(s), &supported), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(supported, expected[s]) << s;
    }
    EXPECT_TRUE(supports_internal_stream(device, KAVRI_INTERNAL_STREAM_DEVICE_LOG));
    EXPECT_FALSE(supports_internal_stream(device, KAVRI_INTERNAL_STREAM_CUSTOM));
    EXPECT_FALSE(supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_INVALID));
    // The advanced compound stream itself is not described. Public stream 10 is still supported
    // above because the older wearable stream stands in for it.
    EXPECT_FALSE(supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED));
    EXPECT_FALSE(property_enumerate_supported(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
}

}  // namespace
}  // namespace kavri_core_test

namespace kavri_core_test {
namespace {

// Every exported call of the core with its first pointer NULL: refused, no line.
TEST(kavri_arguments, null_first_pointers_are_refused_without_a_line) {
    // Declared before the context that writes to it and still alive when that context is destroyed
    // at the end.
    log_sink logs;
    kavri_custom_log_t l = logs.custom();
    kavri_api_t* api = nullptr;
    ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
    kavri_device_t* out = nullptr;
    kavri_device_info_t info;
    kavri_track_box_t box;
    kavri_supported_t supported;
    int32_t flag;
    uint32_t value;
    char text[512];
    // For the wait call the array pointer is valid and its single element is NULL, so the check
    // has to look at the element.
    kavri_device_t* none = nullptr;
    // The names are there for the failure message, since all the calls run through one loop.
    const std::pair<const char*, std::function<kavri_error_t()>> calls[] = {
        {"get_api_version", [] { return kavri_get_api_version(nullptr); }},
        {"api_create", [] { return kavri_api_create(nullptr, nullptr, nullptr); }},
        {"api_destroy", [] { return kavri_api_destroy(nullptr); }},
        {"enumerate", [] { return kavri_enumerate_local_device_urls(nullptr, [](const char*, void*) {}, nullptr); }},
        {"enumerate_ex", [] { return kavri_enumerate_local_device_urls_ex(nullptr, [](const char*, void*) {}, nullptr, 8); }},
        {"device_create", [&] { return kavri_device_create(nullptr, "kavri-prp://x", KAVRI_FIELD_OF_USE_ANALYTICAL, &out); }},
        {"device_destroy", [] { return kavri_device_destroy(nullptr); }},
        {"device_reconnect", [] { return kavri_device_reconnect(nullptr); }},
        {"wait_for_callbacks", [&] { return kavri_wait_for_callbacks(1, &none); }},
        {"process_callbacks", [] { return kavri_device_process_callbacks(nullptr); }},
        {"clear_callback_buffers", [] { return kavri_device_clear_callback_buffers(nullptr); }},
        {"update_timesync", [] { return kavri_update_timesync(nullptr); }},
        {"system_clock", [] { int64_t t; return kavri_system_clock(nullptr, &t); }},
        {"get_device_info", [&] { return kavri_get_device_info(nullptr, &info); }},
        {"get_track_box", [&] { return kavri_get_track_box(nullptr, &box); }},
        {"get_state_bool", [&] { return kavri_get_state_bool(nullptr, KAVRI_STATE_DEVICE_PAUSED, &flag); }},
        {"get_state_uint32", [&] { return kavri_get_state_uint32(nullptr, KAVRI_STATE_CALIBRATION_ID, &value); }},
        {"get_state_string", [&] { return kavri_get_state_string(nullptr, KAVRI_STATE_FAULT, text); }},
        {"capability_supported", [&] { return kavri_capability_supported(nullptr, KAVRI_CAPABILITY_CALIBRATION_2D, &supported); }},
        {"stream_supported", [&] { return kavri_stream_supported(nullptr, KAVRI_STREAM_GAZE_POINT, &supported); }},
        {"get_faults", [&] { return kavri_get_faults(nullptr, text); }},
        {"get_warnings", [&] { return kavri_get_warnings(nullptr, text); }},
    };
    for (const auto& c : calls) EXPECT_EQ(c.second(), KAVRI_ERROR_INVALID_PARAMETER) << c.first;
    EXPECT_TRUE(logs.lines().empty());

    // The context's own checks.
    kavri_api_t* other = reinterpret_cast<kavri_api_t*>(&logs);
    // An allocator without its free function is refused: the two functions are needed as a pair.
    const kavri_custom_alloc_t no_free = {nullptr, [](void*, size_t) -> void* { return nullptr; }, nullptr};
    const kavri_custom_log_t no_function = {nullptr, nullptr};
    EXPECT_EQ(kavri_api_create(&other, &no_free, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_api_create(&other, nullptr, &no_function), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_system_clock(api, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Unlike the calls in the table, this one has a context and therefore a log. The two refused
    // creates were not given this log, so the single line belongs to the null clock output.
    EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    int64_t a = 0, b = 0;
    EXPECT_EQ(kavri_system_clock(api, &a), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_system_clock(api, &b), KAVRI_ERROR_NO_ERROR);
    // Equality is allowed because both reads can fall within the same tick of the clock.
    EXPECT_GE(b, a);
    EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace kavri_core_test
