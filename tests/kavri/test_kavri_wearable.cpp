// The head-mounted-device calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using wearable = device_test;

// Takes the lens configuration out of the writable list alone, so the device still offers
// everything else. The three calls cover a valid query, a null result pointer and a null device,
// and the log is counted after each failing call.
TEST_F(wearable, lens_writability_follows_the_writable_list) {
    capabilities caps = capabilities::everything();
    std::erase(caps.writable, uint32_t(PRP_PROPERTY_ENUM_LENS_CONFIGURATION));
    create_on(caps);
    // Starts at the opposite of the expected answer, so the check below passes only if the call
    // really wrote its result.
    kavri_supported_t writable = KAVRI_SUPPORTED;
    ASSERT_EQ(kavri_lens_configuration_writable(device, &writable), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(writable, KAVRI_NOT_SUPPORTED);  // readable only
    EXPECT_EQ(kavri_lens_configuration_writable(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_wearable", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    // A null device gives the same error code but adds no log line: the total stays at the one
    // line left by the null result pointer.
    EXPECT_EQ(kavri_lens_configuration_writable(nullptr, &writable), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 1u);
    // The answer comes from the capabilities the device was created with, so asking sends no
    // command to the runtime.
    EXPECT_TRUE(commands_sent().empty());
}

TEST_F(wearable, lens_writable_where_listed) {
    create_on();
    kavri_supported_t writable = KAVRI_NOT_SUPPORTED;
    ASSERT_EQ(kavri_lens_configuration_writable(device, &writable), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(writable, KAVRI_SUPPORTED);
}


// Devices that list some of the three wearable compound streams.
capabilities listing(std::vector<uint32_t> compounds) {
    capabilities caps = capabilities::everything();
    // The position guide is kept whether or not it is named, so listing({}) gives a device that
    // still has that one stream but none of the wearable ones. Naming a compound can only spare it
    // from removal; it cannot add one that everything() lacks.
    std::erase_if(caps.compounds, [&](const auto& c) {
        return c.first != PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ &&
               std::find(compounds.begin(), compounds.end(), c.first) == compounds.end();
    });
    return caps;
}

// Counts callbacks per kind and ignores their data. Its address is passed as the context of the
// subscription, so it has to outlive the subscription; the counters are atomic so that they can be
// read safely whichever thread runs the callbacks.
struct wearable_seen {
    std::atomic<int> consumer{0};
    std::atomic<int> advanced{0};
    static void on_consumer(const kavri_wearable_consumer_data_t*, void* c) {
        static_cast<wearable_seen*>(c)->consumer.fetch_add(1);
    }
    static void on_advanced(const kavri_wearable_advanced_data_t*, void* c) {
        static_cast<wearable_seen*>(c)->advanced.fetch_add(1);
    }
};

class wearable_paths : public device_test {
protected:
    size_t sent(uint32_t command_id, uint32_t compound) const {
        const std::vector<request_seen> all = commands_sent();
        // Counts exact matches of command and compound together, so starts of one stream are never
        // mixed up with starts of another.
        return size_t(std::count(all.begin(), all.end(), command(command_id, compound)));
    }
    size_t starts(uint32_t compound) const { return sent(PRP_COMMAND_ENUM_COMPOUND_STREAM_START, compound); }
    size_t stops(uint32_t compound) const { return sent(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, compound); }
    // Pushes one package and a gaze point behind it, and processes until the
    // gaze point arrived: whatever the package fed has been delivered then.
    void deliver(prp_compound_stream_enum_t compound) {
        // Needs subscribe_marker() first, because otherwise no gaze point is collected and the
        // wait cannot succeed. The marker is what makes a count of zero meaningful: a test can say
        // that a package did not reach a slot, since the point pushed after it has already come
        // through.
        ASSERT_TRUE(runtime->push(compound_package(compound)));
        // The marker is raised before the push, so the second call sends point 2 and then waits
        // until two points have been collected.
        ASSERT_TRUE(runtime->push(gaze_point(++marker, 0.5f)));
        ASSERT_TRUE(process_until([&] { return gaze.size() == size_t(marker); }));
    }
    void SetUp() override { device_test::SetUp(); }
    void subscribe_marker() {
        ASSERT_EQ(kavri_gaze_point_subscribe(device, gaze_points::receive, &gaze), KAVRI_ERROR_NO_ERROR);
    }
    gaze_points gaze;
    // Number of gaze points pushed so far, which is also the size that gaze must reach.
    int marker = 0;
    wearable_seen seen;
};

TEST_F(wearable_paths, a_device_with_only_the_combined_stream_shares_it) {
    create_on(listing({PRP_COMPOUND_STREAM_ENUM_WEARABLE}));
    subscribe_marker();
    ASSERT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_wearable_advanced_data_subscribe(device, wearable_seen::on_advanced, &seen), KAVRI_ERROR_NO_ERROR);
    // Only a lower bound, since both subscriptions use this stream and the test leaves open
    // whether the second one sends another start. The stops further down are counted exactly.
    EXPECT_GE(starts(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 1u);
    EXPECT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen),
              KAVRI_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(logs.errors("kavri_wearable", "KAVRI_ERROR_ALREADY_SUBSCRIBED"), 1u);
    deliver(PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    // One package feeds both slots, and the refused second subscription did not add another call
    // for the consumer data.
    EXPECT_EQ(seen.consumer.load(), 1);
    EXPECT_EQ(seen.advanced.load(), 1);

    ASSERT_EQ(kavri_wearable_consumer_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(stops(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 0u);  // the advanced data still uses it
    deliver(PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    EXPECT_EQ(seen.consumer.load(), 1);
    EXPECT_EQ(seen.advanced.load(), 2);
    ASSERT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    // The stop goes out only when the last of the two users leaves, and it goes out once.
    EXPECT_EQ(stops(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 1u);
    EXPECT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(logs.errors("kavri_wearable", "KAVRI_ERROR_NOT_SUBSCRIBED"), 1u);
    // The consumer slot is free again at this point, so the refusal is about the null callback and
    // not about an existing subscription.
    EXPECT_EQ(kavri_wearable_consumer_data_subscribe(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Neither own stream was ever asked for.
    EXPECT_EQ(starts(PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER) + starts(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED),
              0u);
}

TEST_F(wearable_paths, a_failed_shared_start_leaves_the_slot_empty) {
    create_on(listing({PRP_COMPOUND_STREAM_ENUM_WEARABLE}));
    fake::rule_t refused;
    // The rule sets no compound, only the start command and the error it is to be answered with.
    refused.command = PRP_COMMAND_ENUM_COMPOUND_STREAM_START;
    refused.error = PRP_ERROR_ENUM_INTERNAL;
    runtime->add_rule(refused);
    EXPECT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen), KAVRI_ERROR_INTERNAL);
    // Unsubscribing serves as the probe here: had the failed start left the callback in its slot,
    // this call would have succeeded.
    EXPECT_EQ(kavri_wearable_consumer_data_unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
    // A start that could not be sent is kept for the reconnection.
    refused.error = PRP_ERROR_ENUM_CONNECTION_FAILED;
    runtime->add_rule(refused);
    // A failed connection is reported as success and the slot stays filled, which the
    // unsubscription below confirms.
    EXPECT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(kavri_wearable_consumer_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
}

TEST_F(wearable_paths, a_device_with_its_own_streams_never_touches_the_combined_one) {
    create_on(listing({PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED}));
    ASSERT_EQ(kavri_wearable_advanced_data_subscribe(device, wearable_seen::on_advanced, &seen), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    // Comparing the whole list, and not just counts, shows that the combined stream was neither
    // started nor stopped although the device lists it.
    EXPECT_EQ(commands_sent(),
              (std::vector<request_seen>{
                  command(PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED),
                  command(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED)}));
}

TEST_F(wearable_paths, a_device_without_wearable_streams_supports_neither) {
    create_on(listing({}));
    EXPECT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen),
              KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kavri_wearable_advanced_data_subscribe(device, wearable_seen::on_advanced, &seen),
              KAVRI_ERROR_NOT_SUPPORTED);
    // Support is checked before the subscription state: nothing was subscribed, yet the answer is
    // not KAVRI_ERROR_NOT_SUBSCRIBED.
    EXPECT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NOT_SUPPORTED);
    // Each of the three refused calls is logged twice, once under each module name, which gives
    // three lines for both.
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 3u);
    EXPECT_EQ(logs.errors("kavri_wearable", "KAVRI_ERROR_NOT_SUPPORTED"), 3u);
    EXPECT_TRUE(commands_sent().empty());
}

// The consumer data comes from the combined stream, the advanced data from its
// own: each sample reaches its slot once, and the combined stream stops with
// the consumer data although the advanced data runs on.
TEST_F(wearable_paths, a_mixed_device_delivers_each_sample_once) {
    create_on(listing({PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED}));
    subscribe_marker();
    ASSERT_EQ(kavri_wearable_consumer_data_subscribe(device, wearable_seen::on_consumer, &seen), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_wearable_advanced_data_subscribe(device, wearable_seen::on_advanced, &seen), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(starts(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 1u);
    EXPECT_EQ(starts(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED), 1u);
    deliver(PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    EXPECT_EQ(seen.consumer.load(), 1);
    // The combined package fed both slots on a device without an own advanced stream. Here it must
    // pass the advanced slot by, or a device sending both streams would deliver each advanced
    // sample twice.
    EXPECT_EQ(seen.advanced.load(), 0);
    deliver(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED);
    EXPECT_EQ(seen.consumer.load(), 1);
    EXPECT_EQ(seen.advanced.load(), 1);

    ASSERT_EQ(kavri_wearable_consumer_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(stops(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 1u);
    deliver(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED);
    EXPECT_EQ(seen.advanced.load(), 2);
    ASSERT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(stops(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED), 1u);
    // Still one: ending the advanced data stops its own stream and does not stop the combined one
    // a second time.
    EXPECT_EQ(stops(PRP_COMPOUND_STREAM_ENUM_WEARABLE), 1u);
}

}  // namespace
}  // namespace kavri_core_test
