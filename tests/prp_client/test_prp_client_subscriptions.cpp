// What the server pushes, and the clock request on the timesync channel.
#include "prp_client/prp_client_fixture.h"

namespace prp_client_test {
namespace {

using client_subscriptions = client_test;

// Processing until `count` deliveries arrived (the fake sends synchronously, so
// one call is normally enough).
template <typename V>
bool process_until(prp_client_t* client, const V& seen, size_t count) {
    // The status is checked on each round, so a failing call is reported even when enough
    // deliveries arrive in the end. The count is a lower bound; a test that needs an exact number
    // compares the size or the whole vector afterwards.
    return eventually([&] {
        EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
        return seen.size() >= count;
    });
}

// One message of each kind is pushed: a stream package, a compound stream package and a
// notification. Each must reach its own callback with its values intact.
TEST_P(client_subscriptions, packages_and_notifications_reach_their_callbacks) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);  // nothing yet
    ASSERT_TRUE(runtime->push(gaze_point_package(1000, 0.5f)));
    ASSERT_TRUE(runtime->push(position_guide_package(2000)));
    ASSERT_TRUE(runtime->push(paused_notification(true)));
    // The notification was pushed last on the same channel, so waiting for it covers the two
    // packages before it.
    ASSERT_TRUE(process_until(client, notifications, 1));
    EXPECT_EQ(streams, (std::vector<stream_seen>{{PRP_STREAM_ENUM_GAZE_POINT, 1000, 0.5f}}));
    EXPECT_EQ(compounds,
              (std::vector<stream_seen>{{PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, 2000, 3.f}}));
    EXPECT_EQ(notifications, (std::vector<notification_seen>{{PRP_PROPERTY_ENUM_DEVICE_PAUSED, true}}));
    // In process, messages are handed over with a release function, so a count of zero shows that
    // all three were given back after their callbacks ran.
    if (in_process()) {
        EXPECT_EQ(runtime->outstanding(), 0);
    }
}

// Leaving out a callback is allowed: its packages are consumed without an error and do not block
// what follows them.
TEST_P(client_subscriptions, missing_callback_drops_the_package) {
    config.compound_stream_callback = nullptr;
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(runtime->push(position_guide_package(1)));
    // A message of an operation that is no subscription package is dropped too.
    prp_message_t odd;
    prp_init_message(&odd);
    odd.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
    ASSERT_TRUE(runtime->push(odd));
    // The gaze package serves as a marker. Once it is delivered, the two messages pushed before it
    // must have been taken from the channel.
    ASSERT_TRUE(runtime->push(gaze_point_package(2, 0.f)));
    ASSERT_TRUE(process_until(client, streams, 1));
    EXPECT_TRUE(compounds.empty());
    // Dropping a message does not excuse the client from releasing it.
    if (in_process()) {
        EXPECT_EQ(runtime->outstanding(), 0);
    }
}

// Three whole packages and the first half of a fourth in one read.
TEST_P(client_subscriptions, several_packages_in_one_read_and_one_split_over_reads) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    std::vector<uint8_t> burst;
    // The timestamps 10 to 13 and the values 0 to 3 differ, so a lost, repeated or reordered
    // package would show in the comparison.
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> one = runtime->encode(gaze_point_package(10 + i, float(i)));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // The arithmetic relies on four encodings of equal size. With the 24-byte records used in
    // process, the burst is 96 bytes, whole is 72 and half is 84, which leaves 12 bytes of the
    // fourth package for later.
    const size_t whole = burst.size() * 3 / 4;
    const size_t half = whole + (burst.size() - whole) / 2;
    ASSERT_TRUE(runtime->push_bytes(burst.data(), half));
    ASSERT_TRUE(process_until(client, streams, 3));
    const std::vector<stream_seen> three = {{PRP_STREAM_ENUM_GAZE_POINT, 10, 0.f},
                                            {PRP_STREAM_ENUM_GAZE_POINT, 11, 1.f},
                                            {PRP_STREAM_ENUM_GAZE_POINT, 12, 2.f}};
    EXPECT_EQ(streams, three);
    // Half a package is not an error: the call succeeds, delivers nothing and keeps the bytes for
    // the next read.
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(streams.size(), 3u);
    if (in_process()) {
        EXPECT_EQ(runtime->released(), 1 + 3);  // connect answer and three packages
    }

    // The remainder alone could not be decoded, so this delivery proves that the first half was
    // kept.
    ASSERT_TRUE(runtime->push_bytes(burst.data() + half, burst.size() - half));
    ASSERT_TRUE(process_until(client, streams, 4));
    EXPECT_EQ(streams.back(), (stream_seen{PRP_STREAM_ENUM_GAZE_POINT, 13, 3.f}));
    EXPECT_EQ(streams.size(), 4u);
    if (in_process()) {
        EXPECT_EQ(runtime->outstanding(), 0);
    }
}

TEST_P(client_subscriptions, peer_closing_the_channel_fails_processing) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    runtime->drop_connections();
    // Polling is needed because the close may not be visible to the first call; until then
    // processing succeeds with nothing to read.
    EXPECT_TRUE(eventually([&] { return prp_client_process_subscriptions(client) == PRP_ERROR_ENUM_CONNECTION_FAILED; }));
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)|PRP"));
}

// While one thread holds the wait object, processing elsewhere reads nothing.
TEST_P(client_subscriptions, wait_object_and_processing_exclude_each_other) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(runtime->push(gaze_point_package(5, 0.f)));

    // A successful acquire keeps other threads out until prp_client_release_wait_object is called,
    // so every path that got an object has to release it.
    transport_wait_object_t* object = prp_client_acquire_wait_object(client);
    ASSERT_NE(object, nullptr);
    // The package is already in the channel, so the wait ends without an error, but waiting alone
    // reads nothing.
    EXPECT_EQ(transport_wait(&object, 1, 2'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // Both variables start with values the assertions reject, so the test passes only if the other
    // thread really overwrote them.
    prp_error_enum_t elsewhere = PRP_ERROR_ENUM_INTERNAL;
    transport_wait_object_t* second = object;
    std::thread other([&] {
        elsewhere = prp_client_process_subscriptions(client);
        second = prp_client_acquire_wait_object(client);
    });
    // Joining first orders the thread's writes before the reads below, which is why plain
    // variables are enough.
    other.join();
    // Being shut out is not a failure for processing, which returns success at once. Acquiring
    // reports it with null instead of blocking.
    EXPECT_EQ(elsewhere, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(streams.empty());
    prp_client_release_wait_object(client);

    // The package stayed in the channel while the object was held, so a single call after the
    // release delivers it.
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(streams.size(), 1u);
}

TEST_P(client_subscriptions, no_subscription_channel_gives_no_wait_object) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    runtime->stop();
    // The failed reconnect leaves the client alive but without a subscription channel, the state
    // in which acquiring has nothing to return.
    ASSERT_EQ(prp_client_reconnect(client, nullptr, nullptr), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(prp_client_acquire_wait_object(client), nullptr);
    EXPECT_EQ(prp_client_acquire_wait_object(client), nullptr);  // the mutex was left free
    ASSERT_TRUE(runtime->start());
    ASSERT_EQ(prp_client_reconnect(client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    // A later reconnect restores the same client. Only this acquire succeeded, so only this one is
    // paired with a release.
    ASSERT_NE(prp_client_acquire_wait_object(client), nullptr);
    prp_client_release_wait_object(client);
}

// Bool() runs each test of the suite twice, framed and in process; checks that hold for one mode
// only ask in_process().
INSTANTIATE_TEST_SUITE_P(prp_client, client_subscriptions, ::testing::Bool(), mode_name);

using client_framed_subscriptions = client_test;

TEST_P(client_framed_subscriptions, undecodable_data_fails_until_reconnect) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    // The twelve bytes not listed are zero, so the data is long enough to be examined and rejected
    // rather than awaited as an incomplete header.
    const uint8_t junk[16] = {'J', 'U', 'N', 'K'};
    ASSERT_TRUE(runtime->push_bytes(junk, sizeof junk));
    EXPECT_TRUE(eventually([&] { return prp_client_process_subscriptions(client) == PRP_ERROR_ENUM_CONNECTION_FAILED; }));
    // The decoding failure is logged as an internal error, while the caller sees a failed
    // connection.
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_INTERNAL (00000001)|PRP"));
    // The failure sticks: nothing new was pushed, yet the next call fails as well.
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_CONNECTION_FAILED);

    ASSERT_EQ(prp_client_reconnect(client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    // A delivery on the new channel shows that reconnecting cleared both the failure and the junk.
    ASSERT_TRUE(runtime->push(gaze_point_package(9, 0.f)));
    ASSERT_TRUE(process_until(client, streams, 1));
}

// The suite name is an alias of the shared fixture, which lets these tests be instantiated for the
// framed mode alone.
INSTANTIATE_TEST_SUITE_P(prp_client, client_framed_subscriptions, ::testing::Values(false), mode_name);

using client_in_process_subscriptions = client_test;

TEST_P(client_in_process_subscriptions, record_split_over_two_reads_is_handled_once) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    // The baseline is taken after create(), because the answer to the connect request has already
    // been released by then.
    const int released = runtime->released();
    const std::vector<uint8_t> record = runtime->encode(gaze_point_package(77, 1.f));
    // The split below depends on this size: 10 bytes first, then the remaining 14.
    ASSERT_EQ(record.size(), 24u);
    ASSERT_TRUE(runtime->push_bytes(record.data(), 10));
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(streams.empty());
    // A partial record must not be released, since the message it refers to is not known yet.
    EXPECT_EQ(runtime->released(), released);
    ASSERT_TRUE(runtime->push_bytes(record.data() + 10, 14));
    ASSERT_TRUE(process_until(client, streams, 1));
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_EQ(runtime->released(), released + 1);

    // Without a release function the message is handled and nothing is called.
    const std::vector<uint8_t> unreleased = runtime->encode(gaze_point_package(78, 1.f), false);
    ASSERT_TRUE(runtime->push_bytes(unreleased.data(), unreleased.size()));
    ASSERT_TRUE(process_until(client, streams, 2));
    EXPECT_EQ(runtime->released(), released + 1);
    EXPECT_EQ(runtime->outstanding(), 1);  // the fake frees it itself
}

TEST_P(client_in_process_subscriptions, reconnect_forgets_half_a_record) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const std::vector<uint8_t> record = runtime->encode(gaze_point_package(1, 1.f));
    ASSERT_TRUE(runtime->push_bytes(record.data(), 10));
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    // If the ten old bytes survived, the first 14 bytes of the next record would complete them to
    // 24, and the client would act on a record mixed from two messages.
    ASSERT_EQ(prp_client_reconnect(client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    // Whole records on the new channel: none is glued to the old half.
    ASSERT_TRUE(runtime->push(gaze_point_package(2, 2.f)));
    ASSERT_TRUE(process_until(client, streams, 1));
    // Comparing the whole vector also rules out a delivery with the old timestamp 1.
    EXPECT_EQ(streams, (std::vector<stream_seen>{{PRP_STREAM_ENUM_GAZE_POINT, 2, 2.f}}));
}

INSTANTIATE_TEST_SUITE_P(prp_client, client_in_process_subscriptions, ::testing::Values(true), mode_name);

// Clock requests.

using client_timesync = client_test;

TEST_P(client_timesync, opened_at_first_use_with_its_own_counter) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 0);
    // The value does not fit into 32 bits, so a truncated timestamp would be noticed.
    runtime->set_device_time(5'000'000'123);
    prp_client_timesync_data_t data = {-1, -1, -1};
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(data.device_time_us, 5'000'000'123);
    EXPECT_GT(data.send_time_us, 0);
    EXPECT_GE(data.receive_time_us, data.send_time_us);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 1);

    // This command goes out between the two clock requests. With one counter for both channels,
    // the clock requests could not be numbered 1 and 2.
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 1);  // reused

    const auto requests = runtime->requests_on(fake::TIMESYNC);
    ASSERT_EQ(requests.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].message.transaction_id, i + 1);
        EXPECT_EQ(requests[i].message.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        EXPECT_EQ(requests[i].command(), PRP_COMMAND_ENUM_TIMESTAMP_GET);
    }
    // Frames on the timesync channel in both modes: 12 header bytes and a 40-byte body.
    EXPECT_EQ(requests[0].frame.size(), 52u);
    // The clock requests have not advanced the numbering of the command channel either.
    EXPECT_EQ(runtime->requests_on(fake::COMMAND).back().message.transaction_id, 2u);
}

TEST_P(client_timesync, late_answer_fails_once_and_is_drained) {
    short_timeouts(30'000'000, 150'000);
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t late;
    late.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    // The answer is held back longer than the client waits under the shortened timeouts, so the
    // call fails while the answer is still on its way.
    late.delay = 300ms;
    runtime->add_rule(late);
    prp_client_timesync_data_t data = {-1, -1, -1};
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(data.device_time_us, -1);  // written only on success
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_OPERATION_FAILED (00000007)|PRP"));

    runtime->clear_rules();
    // The late answer is in the channel before the next request goes out.
    ASSERT_TRUE(settles([&] { return runtime->pending() == 0; }));
    // The time changes only after the late answer was sent. Reading 31 therefore proves that the
    // stale answer was discarded and not taken for the new one.
    runtime->set_device_time(31);
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(data.device_time_us, 31);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 1);  // the channel was kept
}

// An answer is accepted only if it carries no error, the transaction id of the request and the
// same command. Each condition is broken in turn.
TEST_P(client_timesync, answer_with_an_error_or_for_another_request) {
    short_timeouts(30'000'000, 200'000);
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t rule;
    rule.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    rule.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
    runtime->add_rule(rule);
    prp_client_timesync_data_t data;
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_NOT_AVAILABLE (0000000b)"));

    runtime->clear_rules();
    // The error is reset so that the changed transaction id is the only reason left to refuse the
    // answer.
    rule.error = PRP_ERROR_ENUM_NO_ERROR;
    rule.edit = [](const prp_message_t&, prp_message_t& r) { r.transaction_id += 10; };
    runtime->add_rule(rule);
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    rule.edit = [](const prp_message_t&, prp_message_t& r) { r.payload.command_response.command = PRP_COMMAND_ENUM_CUSTOM; };
    runtime->add_rule(rule);
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);

    runtime->clear_rules();
    // Refused answers were still read completely, so the next request works on the same
    // connection.
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 1);
}

TEST_P(client_timesync, answer_in_pieces) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t split;
    split.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    // Frames here start with a 12-byte header, so a cut after 20 bytes delivers the header and 8
    // bytes of the body first. One call has to collect both pieces.
    split.split_at = 20;
    runtime->add_rule(split);
    runtime->set_device_time(64);
    prp_client_timesync_data_t data;
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(data.device_time_us, 64);
}

TEST_P(client_timesync, no_timesync_endpoint_announced) {
    runtime->stop();
    // The change is made between stop and start, and before create(), so that the client connects
    // to a runtime that already announces it.
    runtime->announced_timesync_url = "";
    ASSERT_TRUE(runtime->start());
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data;
    // Creating the client succeeded because this channel is opened only on demand. The failed
    // connection is logged, and the caller gets the general operation failure.
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_OPERATION_FAILED (00000007)"));
}

TEST_P(client_timesync, closed_channel_is_opened_again) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data;
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    runtime->drop_connections();
    // Closed on the runtime's side: a local socket's peer sees the end at once.
    ASSERT_TRUE(settles([&] { return runtime->open_connections(fake::TIMESYNC) == 0; }));
    // One call replaces the closed channel and completes the request, so the caller sees no error.
    // The second accepted connection is the only trace.
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 2);
}

INSTANTIATE_TEST_SUITE_P(prp_client, client_timesync, ::testing::Bool(), mode_name);

}  // namespace
}  // namespace prp_client_test
