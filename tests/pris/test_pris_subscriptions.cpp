// Device subscriptions against the scripted module's call log: first and last
// subscribers, refusals, a pair leaving, field of use; and the fan-out of
// packages to subscribers, framed and in process, with a slow subscriber's
// time budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pris/device_callbacks.h"
#include "pris/device_subscriptions.h"
#include "pris/statistics.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Each case runs against one device of a fresh test service, framed or in process as the bool
// parameter says. Clients start and stop streams and properties, and the cases compare the
// returned error, the calls the scripted module logged and the entries left in the device's table.
// For the fan-out, samples pushed through the module wait in the device's subscription ring until
// a pass sends them and the clients read. The module's script and the scripted send times outlive
// a case, so the SetUp methods put them back before the case begins.
class subscriptions_test : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fake().reset();
        logger = stats.logger();
        service = std::make_unique<test_service>(embedded(), &allocator, &logger);
        service->use_service_handlers();
        device = service->add_device("device-s");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs with a
        // null device.
        ASSERT_NE(device, nullptr);
        service->pass(0);
    }
    bool embedded() const { return GetParam(); }
    std::unique_ptr<test_client> client(prp_field_of_use_t field_of_use = 0) {
        auto c = std::make_unique<test_client>(*service);
        // EXPECT, since a fatal ASSERT returns void and cannot be used in a function with a
        // result. The client is returned even when create failed.
        EXPECT_EQ(c->create(field_of_use), PRP_ERROR_ENUM_NO_ERROR);
        return c;
    }
    size_t calls(const std::string& function) { return fake().count(function); }
    // One entry stands for one client on one stream, custom stream id or property: two clients on
    // the same stream count as 2.
    int entries() { return subscription_count(device); }
    // One fan-out pass, then every client reads what came.
    void deliver(std::initializer_list<test_client*> readers) {
        // The pass has to come before the reads, which only find what it has sent. A client
        // missing from readers still gets its packages sent; it just does not read them here.
        device_serialize_and_send_subscriptions(device);
        for (test_client* reader : readers) {
            // What was sent is in the socket: a few reads take it all.
            for (int i = 0; i < 20; ++i) prp_client_process_subscriptions(reader->client);
        }
    }
    bool pass_until(const std::function<bool()>& condition) { return service->pass_until(condition); }

    // Members are destroyed in reverse order, so the allocator and the logger, whose addresses the
    // service was given, must be declared before it to outlive it.
    counting_allocator allocator;
    statistics_recorder stats;
    pris_statistics_logger_t logger;
    std::unique_ptr<test_service> service;
    device_t* device = nullptr;
};

// Ends the names of the instances in /framed or /embedded instead of the bare index /0 or /1.
std::string mode_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "embedded" : "framed"; }

// One sample serves all pushes, because the cases count packages and do not look at what is in
// them.
const platmod_stream_gaze_point_t a_point = {1000, 1, 0.5f, 0.5f};

TEST_P(subscriptions_test, the_first_subscriber_subscribes_the_module_and_the_last_unsubscribes_it) {
    // The declarators are evaluated left to right, so a is created first and takes id 0, the id in
    // the log line checked at the end.
    auto a = client(), b = client();
    EXPECT_EQ(prp_client_stream_start(a->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(b->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calls("platmod_stream_gaze_point_subscribe"), 1u) << "the second subscriber reaches no module";
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(prp_client_stream_stop(a->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // b still holds the stream, so a's stop may only remove a's entry; the module hears of it with
    // the last stop.
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 0u);
    EXPECT_EQ(prp_client_stream_stop(b->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 1u);
    EXPECT_EQ(entries(), 0);
    // live() names the module subscriptions that were started and not yet undone; an empty set
    // shows that the calls balance.
    EXPECT_TRUE(fake().live().empty());
    EXPECT_TRUE(service->log().contains("Client 0 successfully subscribed to stream PRP_STREAM_ENUM_GAZE_POINT"));
    EXPECT_TRUE(service->log().contains("Device unsubscribed to PRP_STREAM_ENUM_GAZE_POINT"));
}

// Each row: what a client asks, what it is told, what the module saw and what
// is left in the table.
struct refusal_case {
    const char* name;
    // Optional step: a nullptr row gives an empty std::function, which the loop tests before it
    // calls, since calling an empty one throws.
    std::function<void(prp_client_t*)> before;
    std::function<prp_error_enum_t(prp_client_t*)> request;
    prp_error_enum_t expected;
    const char* module_function;
    // Counts the calls of both steps together: in the first row the 1 is the start made by before,
    // and the refused second start adds none.
    size_t module_calls;
    // Counted while the client still exists: 1 in the first row, where the earlier subscription
    // must survive the refusal, and 0 in the others.
    int entries_left;
};

TEST_P(subscriptions_test, refusals_leave_the_table_as_it_was) {
    // The last row differs in being answered with no error: property id 0 is accepted but leaves
    // no entry.
    const std::vector<refusal_case> rows = {
        {"the same client twice", [](prp_client_t* c) { prp_client_stream_start(c, PRP_STREAM_ENUM_GAZE_POINT); },
         [](prp_client_t* c) { return prp_client_stream_start(c, PRP_STREAM_ENUM_GAZE_POINT); },
         PRP_ERROR_ENUM_ALREADY_SUBSCRIBED, "platmod_stream_gaze_point_subscribe", 1, 1},
        {"stream 12 has no module operation", nullptr,
         [](prp_client_t* c) { return prp_client_stream_start(c, PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER); },
         PRP_ERROR_ENUM_NOT_SUPPORTED, "platmod_stream_wearable_pupil_diameter_subscribe", 0, 0},
        {"stream 1 is custom data", nullptr,
         [](prp_client_t* c) { return prp_client_stream_start(c, PRP_STREAM_ENUM_CUSTOM); }, PRP_ERROR_ENUM_INTERNAL,
         "platmod_stream_custom_subscribe", 0, 0},
        {"never subscribed", nullptr,
         [](prp_client_t* c) { return prp_client_stream_stop(c, PRP_STREAM_ENUM_GAZE_ORIGIN); },
         PRP_ERROR_ENUM_NOT_SUBSCRIBED, "platmod_stream_gaze_origin_unsubscribe", 0, 0},
        {"compound stream 9", nullptr,
         [](prp_client_t* c) { return prp_client_compound_stream_start(c, prp_compound_stream_enum_t(9)); },
         PRP_ERROR_ENUM_NOT_SUPPORTED, "platmod_compound_stream_wearable_subscribe", 0, 0},
        {"property id 0", nullptr,
         [](prp_client_t* c) { return prp_client_property_notification_start(c, PRP_PROPERTY_ENUM_INVALID, nullptr, nullptr); },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_property_display_area_subscribe", 0, 0},
    };
    for (const refusal_case& row : rows) {
        SCOPED_TRACE(row.name);
        // The service lives on across the rows, so the call log is emptied for each one; otherwise
        // calls of an earlier row would be counted again.
        fake().reset();
        auto c = client();
        if (row.before) row.before(c->client);
        EXPECT_EQ(row.request(c->client), row.expected);
        EXPECT_EQ(calls(row.module_function), row.module_calls);
        EXPECT_EQ(entries(), row.entries_left);
        c.reset();
        // The entries of a client that left go during later passes, not at once. Without this wait
        // the entry left by the first row could still be there when the next row expects 0.
        ASSERT_TRUE(pass_until([&] { return entries() == 0; }));
    }
}

TEST_P(subscriptions_test, a_module_refusal_withdraws_the_entry_and_already_subscribed_keeps_it) {
    auto c = client();
    fake().set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_CONNECTION_FAILED);
    // A connection failure of the module gets its own code, apart from
    // PRP_ERROR_ENUM_CONNECTION_FAILED, which a client sees when its own connection to the service
    // is gone.
    EXPECT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER);
    EXPECT_EQ(entries(), 0);
    EXPECT_TRUE(service->log().contains("Failed to subscribe to PRP_STREAM_ENUM_GAZE_POINT with error PLATMOD_ERROR_CONNECTION_FAILED"));
    fake().set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    // An already subscribed module is as good as one that has just subscribed, so the start
    // succeeds and the entry stays.
    EXPECT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(entries(), 1);
    // Whatever the module answers to the unsubscribe, the entry goes.
    fake().set_result("platmod_stream_gaze_point_unsubscribe", PLATMOD_ERROR_NOT_SUBSCRIBED);
    // NOT_SUBSCRIBED from the module is only logged: the state the client asked for is already
    // there, so it is told no error.
    EXPECT_EQ(prp_client_stream_stop(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(service->log().contains("Attempt to unsubscribe from PRP_STREAM_ENUM_GAZE_POINT while not subscribed"));
    // A scripted result holds until it is cleared. This start should pass by plain success, not by
    // the tolerated ALREADY_SUBSCRIBED.
    fake().clear_result("platmod_stream_gaze_point_subscribe");
    ASSERT_EQ(prp_client_stream_start(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    fake().set_result("platmod_stream_gaze_point_unsubscribe", PLATMOD_ERROR_OPERATION_FAILED);
    // Other module errors do reach the client, unlike NOT_SUBSCRIBED above, but the entry is
    // removed all the same. A client that gets this error is no longer subscribed.
    EXPECT_EQ(prp_client_stream_stop(c->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(entries(), 0);
}

TEST_P(subscriptions_test, the_145th_subscription_is_refused) {
    auto c = client();
    // Each round takes a new id, so every start needs an entry of its own and one client can fill
    // the table.
    for (uint32_t id = 1; id <= DEVICE_SUBSCRIPTIONS_MAX; ++id)
        ASSERT_EQ(prp_client_custom_stream_start(c->client, id), PRP_ERROR_ENUM_NO_ERROR) << id;
    // The id has to be unused, or the start would be a repeat and not a table overflow. 145 is
    // unused because the loop ends at DEVICE_SUBSCRIPTIONS_MAX, 144; a larger limit needs a larger
    // id here.
    EXPECT_EQ(prp_client_custom_stream_start(c->client, 145), PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS);
    EXPECT_EQ(entries(), DEVICE_SUBSCRIPTIONS_MAX);
    // Custom streams are subscribed at the module per id: 144 ids make 144 calls, and the refused
    // start adds none.
    EXPECT_EQ(calls("platmod_stream_custom_subscribe"), size_t(DEVICE_SUBSCRIPTIONS_MAX));
    EXPECT_TRUE(service->log().contains("Failed to subscribe to stream/property, too many subscribers"));
}

TEST_P(subscriptions_test, a_pair_leaving_drops_its_subscriptions_once) {
    auto a = client(), b = client();
    ASSERT_EQ(prp_client_stream_start(a->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(a->client, PRP_STREAM_ENUM_ADVANCED_GAZE), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_custom_stream_start(a->client, 5), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(b->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // Throws away the reports written by the four starts, so that what is counted from here on
    // comes from a's leaving.
    stats.clear();
    a.reset();
    // Reports and module calls follow each removal on the processing thread.
    ASSERT_TRUE(pass_until([&] {
        return entries() == 1 && calls("platmod_stream_custom_unsubscribe") == 1 &&
               calls("platmod_stream_advanced_gaze_unsubscribe") == 1 &&
               stats.count("velmo.usages.client.gazepoint_unsubscribed") == 1;
    }));
    EXPECT_EQ(calls("platmod_stream_advanced_gaze_unsubscribe"), 1u);
    EXPECT_EQ(calls("platmod_stream_custom_unsubscribe"), 1u);
    // Of the three streams a held, two had no other subscriber and are unsubscribed at the module;
    // gaze point must not be.
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 0u) << "still b's";
    // The report follows the client, not the module: one is written for a although the module's
    // gaze point subscription goes on.
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_unsubscribed"), 1) << stats.count("");
    EXPECT_EQ(fake().live(), (std::set<std::string>{"platmod_stream_gaze_point"}));
}

TEST_P(subscriptions_test, field_of_use_notifications_start_with_the_device_wide_value) {
    // The device-wide value is the largest among the clients: 2 with both connected, 1 once a has
    // left.
    auto a = client(2), b = client(1);
    // 99 is a value neither client uses, so reading 2 afterwards proves that the callback wrote
    // it.
    prp_field_of_use_t initial = 99;
    auto receive = [](const prp_property_union_t* value, void* context) {
        *static_cast<prp_field_of_use_t*>(context) = value->field_of_use;
    };
    ASSERT_EQ(prp_client_property_notification_start(a->client, PRP_PROPERTY_ENUM_FIELD_OF_USE, receive, &initial),
              PRP_ERROR_ENUM_NO_ERROR);
    // Read straight after the start: the callback has already run by the time the start returns,
    // with the address of this local as its context.
    EXPECT_EQ(initial, 2u);
    // Set back so that the 2 from the first start cannot pass for an answer to the second.
    initial = 99;
    ASSERT_EQ(prp_client_property_notification_start(b->client, PRP_PROPERTY_ENUM_FIELD_OF_USE, receive, &initial),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(initial, 2u) << "the second start is answered from the cache";
    EXPECT_EQ(entries(), 2);
    EXPECT_TRUE(device->field_of_use_notification);
    // The largest field of use leaves: the device-wide value is b's.
    a.reset();
    // The entry and the field of use are both waited for, so neither is read while the leaving is
    // half done.
    ASSERT_TRUE(pass_until([&] { return entries() == 1 && server_get_field_of_use(device->server) == 1; }));
    prp_property_union_t value = {};
    ASSERT_EQ(prp_client_property_get(b->client, PRP_PROPERTY_ENUM_FIELD_OF_USE,
                                      [](const prp_property_union_t* v, void* c) {
                                          *static_cast<prp_property_union_t*>(c) = *v;
                                      },
                                      &value),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(value.field_of_use, 1u);
    EXPECT_EQ(prp_client_property_notification_stop(b->client, PRP_PROPERTY_ENUM_FIELD_OF_USE), PRP_ERROR_ENUM_NO_ERROR);
    // b was the last subscriber, so the notification flag is cleared and the cached value no
    // longer counts as initialized; a later start cannot be answered with an old value.
    EXPECT_FALSE(device->field_of_use_notification);
    EXPECT_FALSE(property_cache_get_initialized(&device->property_cache, PRP_PROPERTY_ENUM_FIELD_OF_USE));
}

TEST_P(subscriptions_test, a_property_start_returns_the_modules_first_value) {
    auto c = client();
    fake().set_first_value<platmod_bool_t>("platmod_property_device_paused", 1);
    // Zeroed, so a true paused flag can only have come through the callback.
    prp_property_union_t initial = {};
    ASSERT_EQ(prp_client_property_notification_start(c->client, PRP_PROPERTY_ENUM_DEVICE_PAUSED,
                                                     [](const prp_property_union_t* v, void* ctx) {
                                                         *static_cast<prp_property_union_t*>(ctx) = *v;
                                                     },
                                                     &initial),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(initial.device_paused.paused);
    EXPECT_EQ(circular_buffer_count(&device->subscription_ring), 0) << "the first value is not sent";
    // A module that reports nothing: the start is undone and answered INTERNAL.
    fake().set_reports_first_value("platmod_property_calibration_id", false);
    EXPECT_EQ(prp_client_property_notification_start(c->client, PRP_PROPERTY_ENUM_CALIBRATION_ID, nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    // The failure shows only after the module has been subscribed, so undoing the start takes an
    // unsubscribe call as well as removing the entry.
    EXPECT_EQ(calls("platmod_property_calibration_id_unsubscribe"), 1u);
    EXPECT_TRUE(service->log().contains("Client 0 failed to retrieve initial notification value PRP_PROPERTY_ENUM_CALIBRATION_ID"));
    // The entry that remains belongs to device paused, started above; undoing the second start
    // must not touch it.
    EXPECT_EQ(entries(), 1);
}

// --- fan-out ---------------------------------------------------------------------------------

TEST_P(subscriptions_test, packages_reach_every_subscriber) {
    auto a = client(), b = client();
    ASSERT_EQ(prp_client_stream_start(a->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(b->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
    deliver({a.get(), b.get()});
    EXPECT_EQ(a->packages.load(), 10);
    if (embedded()) {
        // In process a package goes to one subscriber.
        EXPECT_EQ(b->packages.load(), 0);
        // One warning per dropped package, not per pass: ten packages with one subscriber too many
        // give 10.
        EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_WARNING,
                                         "Embedded streams (PRP_STREAM_ENUM_GAZE_POINT) only supports 1 subscriber, "
                                         "dropping package"),
                  10);
    } else {
        EXPECT_EQ(b->packages.load(), 10);
    }
    a.reset();
    b.reset();
    service->pass(0);
    // Delivered and dropped packages alike must be back: one message not released would leave the
    // count below MESSAGE_POOL_SIZE.
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE);
}

TEST_P(subscriptions_test, a_package_nobody_subscribed_goes_back_to_the_pool) {
    // The module's callback is called directly, since without a subscriber nothing has been
    // subscribed through the module.
    gaze_point_callback(&a_point, device);
    client_message_t element;
    ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &element));
    *element.message = command_request(1, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
    // Puts a command request where only subscription packages belong, to see that the pass logs it
    // and still releases its message.
    circular_buffer_write(&device->subscription_ring, &element);
    // Two messages are out: the one the callback queued and the one acquired by hand.
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE - 2);
    device_serialize_and_send_subscriptions(device);
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE);
    EXPECT_TRUE(service->log().contains("Non-subscription package in subscription buffer"));
}

TEST_P(subscriptions_test, a_second_fan_out_caller_leaves_the_packages_to_the_first) {
    auto a = client();
    ASSERT_EQ(prp_client_stream_start(a->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
    sif_mutex_lock(device->fanout_mutex);  // a pass is under way
    // This same thread holds the mutex, so a fan-out that waited for it would never return. It has
    // to give up at once and leave the ring untouched.
    device_serialize_and_send_subscriptions(device);
    EXPECT_EQ(circular_buffer_count(&device->subscription_ring), 1) << "the package waits";
    sif_mutex_unlock(device->fanout_mutex);
    deliver({a.get()});
    EXPECT_EQ(a->packages.load(), 1);
}

// The sends to subscribers: one subscriber's sends wait as long as the test says.
struct scripted_sends {
    // The settings are static because send is a static function with no object to keep them in,
    // and atomic so that they may be changed while another thread sends.
    static std::atomic<int> slow_client;
    static std::atomic<int64_t> slow_cost_us;
    static std::atomic<bool> slow_times_out;
    static transport_error_t send(transport_server_t* server, const void* data, size_t size, int client,
                                  int64_t timeout_us, int64_t* waited_us) {
        // With a scripted cost the real send still runs and the data arrives. With a scripted
        // timeout it is not called, so the client gets nothing.
        const transport_error_t sent =
            slow_times_out.load() && client == slow_client.load()
                ? TRANSPORT_ERROR_TIMED_OUT
                : transport_server_send_waited(server, data, size, client, timeout_us, waited_us);
        // Replaces the measured wait, so it must follow the real send, which writes through the
        // same pointer. The caller is told of 6000 µs or of its whole timeout, though no such time
        // has passed.
        if (client == slow_client.load()) *waited_us = slow_times_out.load() ? timeout_us : slow_cost_us.load();
        return sent;
    }
};
// Client ids start at 0, so -1 matches none and every send is the real one until a case picks a
// client.
std::atomic<int> scripted_sends::slow_client{-1};
std::atomic<int64_t> scripted_sends::slow_cost_us{0};
std::atomic<bool> scripted_sends::slow_times_out{false};

class budget_test : public subscriptions_test {
protected:
    void SetUp() override {
        subscriptions_test::SetUp();
        // Possible only after the base SetUp, which creates the service.
        service->service()->subscription_send = scripted_sends::send;
        // Id 1 is the second client a case creates. All three values are set here because they are
        // static and would otherwise carry over from the case before.
        scripted_sends::slow_client = 1;
        scripted_sends::slow_cost_us = 6000;
        scripted_sends::slow_times_out = false;
    }
};

TEST_P(budget_test, a_slow_subscriber_uses_its_time_and_loses_only_its_own_packages) {
    auto fast = client(), slow = client();
    ASSERT_EQ(prp_client_stream_start(fast->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(slow->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
        // The budget starts anew with each pass: after three sends 18000 µs are used, so 3
        // packages arrive and 7 are dropped. Two passes make 6 and 14.
        deliver({fast.get(), slow.get()});
    }
    EXPECT_EQ(fast->packages.load(), 20);
    // 6000 µs a send: the third uses up the 15000 of a pass, the rest are dropped.
    EXPECT_EQ(slow->packages.load(), 6);
    // The stall runs on from the first pass into the second, so the second writes no line of its
    // own.
    EXPECT_EQ(service->log().count("Subscription client 1 is slow to read"), 1) << "one line per stall";
    // Fast again: the next pass delivers all and tells what was lost.
    scripted_sends::slow_cost_us = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
    deliver({fast.get(), slow.get()});
    // The 6 from before and all 10 of this pass: packages dropped during the stall are not sent
    // later.
    EXPECT_EQ(slow->packages.load(), 16);
    EXPECT_TRUE(service->log().contains("Subscription client 1 reads again (14 packages dropped)"));
    EXPECT_EQ(entries(), 2) << "nobody was dropped";
}

TEST_P(budget_test, a_send_that_had_the_whole_pass_and_failed_drops_the_pair) {
    auto fast = client(), slow = client();
    ASSERT_EQ(prp_client_stream_start(fast->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(slow->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // The first send of a pass may wait for the whole budget. When that one fails, the pair is
    // dropped instead of just losing packages.
    scripted_sends::slow_times_out = true;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
    deliver({fast.get()});
    EXPECT_EQ(fast->packages.load(), 5);
    EXPECT_TRUE(service->log().contains("Connection failed (client 1, reason: TRANSPORT_ERROR_TIMED_OUT)"));
    ASSERT_TRUE(pass_until([&] { return entries() == 1; }));
    // The fast client still holds the stream, so dropping the other pair must not unsubscribe the
    // module.
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 0u);
    // The client object outlives its connection: a later start fails with an error and leaves the
    // table alone.
    EXPECT_EQ(prp_client_stream_start(slow->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
}

// The pair's two handles differ (the command slot was used once before): a
// dropped pair clears the field of use of its command client and reports its
// subscriptions under the command client's id.
TEST_P(budget_test, a_dropped_pair_is_named_by_its_command_handle) {
    {
        raw_channel used;  // takes and frees command slot 0: its next generation differs
        // Opens a command channel only, so subscription slot 0 stays unused and the two slots are
        // one use apart.
        ASSERT_EQ(used.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    }
    ASSERT_TRUE(pass_until([&] {
        pris_handle_t gone;
        // Slot 0 must be free again before the next client is created, or that client would get
        // another id.
        return !server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 0, &gone);
    }));
    // Here the slow client comes first and takes id 0, so the 1 chosen in SetUp is replaced below.
    auto slow = client(2), fast = client(1);
    scripted_sends::slow_client = 0;
    pris_handle_t command = 0, subscription = 0;
    ASSERT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 0, &command));
    ASSERT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_SUBSCRIPTION, 0, &subscription));
    ASSERT_NE(command, subscription) << "the case needs two different handles";
    const std::string id = std::to_string(statistics_client_id(command));
    // The blank after the id keeps a longer id that begins with the same digits from matching.
    EXPECT_EQ(stats.count("open " + id + " "), 1);
    ASSERT_EQ(prp_client_stream_start(slow->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(fast->client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(server_get_field_of_use(device->server), 2u);
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_subscribed " + id + " "), 1);
    scripted_sends::slow_times_out = true;
    ASSERT_TRUE(fake().push("platmod_stream_gaze_point", a_point));
    deliver({fast.get()});
    EXPECT_TRUE(service->log().contains("Connection failed (client 0, reason: TRANSPORT_ERROR_TIMED_OUT)"));
    // The report follows the entry's removal on the processing thread.
    ASSERT_TRUE(pass_until([&] {
        return entries() == 1 && stats.count("velmo.usages.client.gazepoint_unsubscribed") == 1;
    })) << ::testing::PrintToString(stats.lines());
    // Falls from 2 to 1: the send failed on the subscription channel, yet the command client's
    // value has to go with it.
    EXPECT_EQ(server_get_field_of_use(device->server), 1u) << "the dropped command client's field of use is gone";
    EXPECT_EQ(stats.count("velmo.usages.client.gazepoint_unsubscribed " + id + " "), 1)
        << ::testing::PrintToString(stats.lines());
}

INSTANTIATE_TEST_SUITE_P(modes, subscriptions_test, ::testing::Bool(), mode_name);
// Framed only: these cases need a fast and a slow subscriber on one stream, and in process only
// one of them would get packages. The cases of subscriptions_test are not run again for this
// class.
INSTANTIATE_TEST_SUITE_P(modes, budget_test, ::testing::Values(false), mode_name);

}  // namespace
}  // namespace pris_test
