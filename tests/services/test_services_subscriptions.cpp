// The subscription channel: head-pose samples and device-list changes, the
// pump and its hand-over, reconnection, and the two channels side by side.
#include <atomic>

#include "services_fixture.h"

namespace services_test {
namespace {

using rule_t = velmo_standin::rule_t;

// Each test starts with an initialize and a head-pose start already answered, so request ids 1 and
// 2 are spent and one subscription is live; the tests that count requests or check ids build on
// that.
class SubscriptionTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
        ASSERT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NO_ERROR);
    }

    // What the pump delivers once the bytes are in the channel.
    services_error_t pump_now() {
        // The wait must end because data came, not because its limit ran out. Otherwise the single
        // process call below could run before the bytes arrive and deliver nothing. The checks are
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        bool timed_out = false;
        EXPECT_EQ(services_wait_for_subscriptions(&link_, 2000000, &timed_out),
                  SERVICES_ERROR_NO_ERROR);
        EXPECT_FALSE(timed_out);
        return services_process_subscriptions(&link_, this);
    }

    // Compares with exact equality rather than a tolerance, because a sample has to come through
    // the channel unchanged. Validity is checked per axis for the rotation but once for the
    // position.
    static void expect_sample(const vlsp_op_subscription_headpose_t& got,
                              const vlsp_op_subscription_headpose_t& want) {
        EXPECT_EQ(got.timestamp, want.timestamp);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got.position[i], want.position[i]);
            EXPECT_EQ(got.rotation[i], want.rotation[i]);
            EXPECT_EQ(got.rotation_validity[i], want.rotation_validity[i]);
        }
        EXPECT_EQ(got.position_validity, want.position_validity);
    }
};

TEST_F(SubscriptionTest, SamplesInOneWriteArriveInOrderWithTheirValues) {
    // The timestamps show whether all 64 bits survive: the first has 1 in its upper half and 2 in
    // its lower, so a cut would give 2 and swapped halves 0x0000000200000001. The third has a
    // lower half of zero, so a cut to 32 bits would give 0.
    const auto a = sample(0x0000000100000002LL, 1.5f), b = sample(5, -3.0f),
               c = sample(0x7fffffff00000000LL, 0.0f);
    // One write carries three whole frames, so the receiver has to find the frame borders itself
    // and cannot take one arrival for one sample.
    ASSERT_TRUE(standin_.push_headpose(
        join({standin_.headpose_frame(a), standin_.headpose_frame(b), standin_.headpose_frame(c)})));
    EXPECT_EQ(pump_until(3), SERVICES_ERROR_NO_ERROR);
    auto got = samples();
    ASSERT_EQ(got.size(), 3u);
    expect_sample(got[0], a);
    expect_sample(got[1], b);
    expect_sample(got[2], c);
}

TEST_F(SubscriptionTest, TwoSamplesAndHalfAThirdGiveTwoNowAndTheThirdWithItsRest) {
    const bytes_t third = standin_.headpose_frame(sample(30, 3.0f));
    // The division may round down, but both slices use the same border, so every byte of the frame
    // is sent exactly once.
    const size_t half = third.size() / 2;
    ASSERT_TRUE(standin_.push_headpose(join({standin_.headpose_frame(sample(10, 1.0f)),
                                             standin_.headpose_frame(sample(20, 2.0f)),
                                             bytes_t(third.begin(), third.begin() + half)})));
    // An incomplete frame at the end of the data is no error: the pump delivers the two whole
    // samples, returns success and keeps the remainder for a later call.
    EXPECT_EQ(pump_now(), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(samples().size(), 2u);
    ASSERT_TRUE(standin_.push_headpose(bytes_t(third.begin() + half, third.end())));
    EXPECT_EQ(pump_now(), SERVICES_ERROR_NO_ERROR);
    auto got = samples();
    // The size is asserted, not merely expected, because a shorter vector would make the index 2
    // below read past its end.
    ASSERT_EQ(got.size(), 3u);
    expect_sample(got[2], sample(30, 3.0f));
}

TEST_F(SubscriptionTest, EachChannelReassemblesItsOwnFrames) {
    // Half a sample waits in the subscription channel while a request's answer
    // arrives in pieces on the command channel; neither may take the other's bytes.
    const auto pose = sample(777, 9.0f);
    const bytes_t frame = standin_.headpose_frame(pose);
    const size_t half = frame.size() / 2;
    ASSERT_TRUE(standin_.push_headpose(bytes_t(frame.begin(), frame.begin() + half)));
    // The wait is satisfied by the half frame, so this call does read bytes, yet it has nothing to
    // deliver.
    EXPECT_EQ(pump_now(), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(samples().empty());

    rule_t split;
    split.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    split.split_at = 20;
    standin_.add_rule(split);
    standin_.set_display_info("Side", 11, 22);
    services_display_info_t info = {};
    ASSERT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Side");

    // These bytes make sense only behind the half that is already held. Had the display-info call
    // consumed or reset that half, they would not complete a frame and the sample would not come
    // out.
    ASSERT_TRUE(standin_.push_headpose(bytes_t(frame.begin() + half, frame.end())));
    EXPECT_EQ(pump_now(), SERVICES_ERROR_NO_ERROR);
    auto got = samples();
    ASSERT_EQ(got.size(), 1u);
    expect_sample(got[0], pose);
}

TEST_F(SubscriptionTest, WhileAcquiredThePumpDeliversNothingAndTheWaitObjectTellsOfData) {
    // A successful acquire hands the channel to the caller until the matching release; the object
    // it returns can be waited on but does not itself read samples.
    transport_wait_object_t* object = services_acquire_subscription_transport(&link_);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(link_.subscription_acquired);
    // The channel has one holder at a time, and a refused acquire returns null at once. It must
    // not wait for the release, since this thread holds the channel while it sits in the join and
    // neither would go on.
    std::thread([this] {
        EXPECT_EQ(services_acquire_subscription_transport(&link_), nullptr);
    }).join();

    ASSERT_TRUE(standin_.push_headpose(standin_.headpose_frame(sample(1, 1.0f))));
    // This wait reports that data is there without taking it: the same sample is still delivered
    // after the release further down.
    EXPECT_EQ(transport_wait(&object, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // While the channel is held, processing succeeds and does nothing, both from a foreign thread
    // here and from the holder itself in the call after it.
    std::thread([this] {
        EXPECT_EQ(services_process_subscriptions(&link_, this), SERVICES_ERROR_NO_ERROR);
    }).join();
    EXPECT_EQ(services_process_subscriptions(&link_, this), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(samples().empty());

    services_release_subscription_transport(&link_);
    EXPECT_FALSE(link_.subscription_acquired);
    // The sample that arrived during the hold was neither lost nor passed on early; the first pump
    // after the release delivers it.
    EXPECT_EQ(services_process_subscriptions(&link_, this), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(samples().size(), 1u);
}

TEST_F(SubscriptionTest, TheWaitReportsATimeOutAndThenData) {
    bool timed_out = false;
    // Running out of time counts as success; only the flag tells it from data. The flag is still
    // true when the second wait begins, so its false result there proves that the call writes it
    // in both cases.
    EXPECT_EQ(services_wait_for_subscriptions(&link_, 20000, &timed_out), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(timed_out);
    ASSERT_TRUE(standin_.push_headpose(standin_.headpose_frame(sample(1, 1.0f))));
    EXPECT_EQ(services_wait_for_subscriptions(&link_, 2000000, &timed_out), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(timed_out);
}

TEST_F(SubscriptionTest, DeviceListChangesAreClampedAndCut) {
    // Head pose is active as well from the set-up, so both kinds of subscription are open on the
    // one channel during this test.
    ASSERT_EQ(services_device_list_change_start(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(link_.device_list_changes_active);
    // Sent with 300 characters and expected back with 255. The comparison through std::string also
    // requires the terminator directly behind the last kept character.
    const std::string url(300, 'd');
    ASSERT_TRUE(standin_.push_device_list_change(join(
        {standin_.device_list_change_frame(0x123456789LL, url, 2, 9),
         standin_.device_list_change_frame(8, "kavri-ktp://KAVRI-1", 1, 0)})));
    services_error_t last = SERVICES_ERROR_NO_ERROR;
    // Two frames may need more than one pump, so this polls up to 500 times with 2 ms between
    // tries and leaves as soon as both changes are in.
    for (int i = 0; i < 500 && changes().size() < 2; ++i) {
        last = services_process_subscriptions(&link_, this);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(last, SERVICES_ERROR_NO_ERROR);
    auto got = changes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].timestamp, 0x123456789LL);
    EXPECT_EQ(std::string(got[0].url), std::string(255, 'd'));
    EXPECT_EQ(got[0].change, 2);
    // Sent as 9 and delivered as 7, so readiness is held to an upper bound, while the change of 2
    // in the same frame passes as it is.
    EXPECT_EQ(got[0].readiness, 7);
    EXPECT_STREQ(got[1].url, "kavri-ktp://KAVRI-1");
    EXPECT_EQ(got[1].change, 1);
    EXPECT_TRUE(samples().empty());
    EXPECT_EQ(services_device_list_change_stop(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(link_.device_list_changes_active);
}

TEST_F(SubscriptionTest, CorruptSubscriptionDataIsALostChannel) {
    bytes_t frame = standin_.headpose_frame(sample(1, 1.0f));
    // Flipping a bit is certain to alter the byte whatever it held, which assigning a fixed value
    // would not be. The length stays right, so the pump sees a complete frame and has to reject it
    // by its check.
    frame[8] ^= 0x01;  // the check word
    ASSERT_TRUE(standin_.push_headpose(frame));
    // A bad frame is not skipped in search of the next one: the pump reports the whole connection
    // as failed and delivers nothing from it.
    EXPECT_EQ(pump_now(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(samples().empty());
}

TEST_F(SubscriptionTest, ReconnectRestoresHeadPoseAndTheTransactionCounterGoesOn) {
    // A second subscription, so that the reconnect has two to restore and their order can be
    // checked.
    ASSERT_EQ(services_device_list_change_start(&link_), SERVICES_ERROR_NO_ERROR);
    standin_.drop_connections();
    services_error_t lost = SERVICES_ERROR_NO_ERROR;
    // The loss is noticed only once it reaches this end, so early calls may still succeed. The
    // loop stops at the first error, or after 2000 tries with a pause of 1 ms each.
    for (int i = 0; i < 2000 && lost == SERVICES_ERROR_NO_ERROR; ++i) {
        lost = services_process_subscriptions(&link_, this);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(lost, SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(standin_.headpose_subscribers(), 0);

    ASSERT_EQ(services_reconnect(&link_), SERVICES_ERROR_NO_ERROR);
    auto requests = standin_.requests();
    ASSERT_EQ(requests.size(), 6u);
    const int32_t codes[] = {VLSP_MESSAGE_REQUEST_INITIALIZE,
                             VLSP_MESSAGE_REQUEST_HEADPOSE_START,
                             VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START,
                             VLSP_MESSAGE_REQUEST_INITIALIZE,
                             VLSP_MESSAGE_REQUEST_HEADPOSE_START,
                             VLSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START};
    // Ids run from 1 to 6 across the reconnect: the second initialize carries 4, not 1. The list
    // also fixes the order, with initialize ahead of the subscriptions.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(requests[i].code, codes[i]) << i;
        EXPECT_EQ(requests[i].id, i + 1) << i;
    }
    // The caller passes only the link to the reconnect, so the device URL must come from what the
    // link kept since its first initialize.
    EXPECT_EQ(requests[3].url, kDeviceUrl);
    EXPECT_EQ(standin_.headpose_subscribers(), 1);

    ASSERT_TRUE(standin_.push_headpose(standin_.headpose_frame(sample(42, 4.2f))));
    EXPECT_EQ(pump_until(1), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(samples().size(), 1u);
    EXPECT_EQ(samples()[0].timestamp, 42);
}

TEST_F(SubscriptionTest, ReconnectWithoutTheServiceFailsAndWorksOnceItIsBack) {
    standin_.stop();
    // After a failed reconnect the link stays usable as an object: pump and request each return an
    // error, and a later reconnect can still succeed.
    EXPECT_EQ(services_reconnect(&link_), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_process_subscriptions(&link_, this), SERVICES_ERROR_CONNECTION_FAILED);
    services_display_info_t info = {};
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_CONNECTION_FAILED);

    ASSERT_TRUE(standin_.start());
    ASSERT_EQ(services_reconnect(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(standin_.headpose_subscribers(), 1);
    auto inits = standin_.requests_of(VLSP_MESSAGE_REQUEST_INITIALIZE);
    // One initialize from the set-up and one from the reconnect that worked; the attempt made
    // while the service was stopped left no record.
    ASSERT_EQ(inits.size(), 2u);
    // A bound, not an exact id: the set-up used 1 and 2, and this leaves room for ids spent by the
    // failed calls in between.
    EXPECT_GT(inits[1].id, 2);
}

TEST_F(SubscriptionTest, AFailedResubscriptionFailsTheReconnect) {
    rule_t refuse;
    // Added after the set-up, so the first start has already passed and the rule meets the one
    // that the reconnect sends. Its error 4 is not handed on; the reconnect reports a failed
    // connection instead.
    refuse.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
    refuse.op_error = 4;
    standin_.add_rule(refuse);
    EXPECT_EQ(services_reconnect(&link_), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(link_.headpose_active);  // a later reconnect tries again
}

// Requests, pumps and a reconnect on three threads at once, with the stand-in
// streaming head pose on its own.
TEST_F(SubscriptionTest, RequestsPumpsAndAReconnectRunTogether) {
    standin_.set_headpose_period(1ms);
    std::atomic<bool> done{false};
    // Results are ignored on purpose: while the other thread holds the channel or the link is
    // being reconnected, a call may fail or deliver nothing, and the loop just tries again.
    std::thread pump([&] {
        while (!done.load()) {
            bool timed_out = false;
            services_wait_for_subscriptions(&link_, 5000, &timed_out);
            services_process_subscriptions(&link_, this);
        }
    });
    // Competes with the pump for the channel. A null means that it could not be had this time, and
    // only a successful acquire is followed by a release.
    std::thread waiter([&] {
        while (!done.load()) {
            transport_wait_object_t* object = services_acquire_subscription_transport(&link_);
            if (object != nullptr) {
                transport_wait(&object, 1, 2000, nullptr);
                services_release_subscription_transport(&link_);
            }
            // Leaves a gap between two holds in which the pump can get at the channel.
            std::this_thread::sleep_for(1ms);
        }
    });
    int ok = 0;
    for (int i = 0; i < 40; ++i) {
        services_display_info_t info = {};
        // The comparison adds 1 or 0. The request at i == 20 is made before the reconnect, so 21
        // requests run ahead of it and 19 behind it, and all 40 must be answered.
        ok += services_get_display_info(&link_, &info) == SERVICES_ERROR_NO_ERROR;
        if (i == 20) {
            EXPECT_EQ(services_reconnect(&link_), SERVICES_ERROR_NO_ERROR);
        }
    }
    EXPECT_EQ(ok, 40);
    // Taken after the reconnect, so any growth beyond it shows that streaming went on over the new
    // connection. The deadline keeps a dead stream from hanging the test.
    const size_t before = samples().size();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (samples().size() <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Must be set before the joins, since both loops end only on this flag.
    done = true;
    pump.join();
    waiter.join();
    EXPECT_GT(samples().size(), before);
}

// Teardown while a request waits for its answer and another thread holds the
// subscription channel: both finish with what they hold before anything goes.
TEST_F(SubscriptionTest, TermWaitsForARequestAndAHolderOfTheSubscriptionChannel) {
    rule_t slow;
    slow.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    // The delay applies to a single request and keeps it unanswered long enough for the teardown
    // to start in the meantime.
    slow.uses = 1;
    slow.delay = 300ms;
    standin_.add_rule(slow);
    standin_.set_display_info("Late panel", 1, 2);
    std::atomic<bool> asked{false};
    standin_.on_request([&](const velmo_standin::request_t& r) {
        if (r.code == VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO) asked = true;
    });
    services_display_info_t info = {};
    // Starts as an error so that the success checked at the end can only have come from the call.
    services_error_t answered = SERVICES_ERROR_INTERNAL;
    std::thread request([&] { answered = services_get_display_info(&link_, &info); });
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        transport_wait_object_t* object = services_acquire_subscription_transport(&link_);
        ASSERT_NE(object, nullptr);
        // Set only after the acquire succeeded, so the main thread does not begin the teardown
        // before the channel is really held.
        holding = true;
        transport_wait(&object, 1, 200000, nullptr);
        services_release_subscription_transport(&link_);
    });
    // Both conditions must hold before the teardown, or it would have nothing to wait for. The
    // deadline ends the spin if one never comes true.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((!asked || !holding) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(asked && holding);
    // Called with both still outstanding. Had it closed the link first, the request would have
    // returned an error instead of the panel's name checked below.
    EXPECT_EQ(services_term(&link_), SERVICES_ERROR_NO_ERROR);
    request.join();
    holder.join();
    EXPECT_EQ(answered, SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Late panel");
    EXPECT_EQ(link_.command_codec, nullptr);
    EXPECT_EQ(link_.subscription_client, nullptr);
}

}  // namespace
}  // namespace services_test
