// Stream registries, subscriptions and the stream pump against a fake runtime.
#include <gtest/gtest.h>

#include <thread>

#include "stream_fixture.h"

namespace research_test {
namespace {

// Drives the stream subscribe and unsubscribe calls against a fake runtime and checks both ends:
// what the callbacks receive, and which start and stop requests reach the fake. One test runs a
// table of edge cases, each on its own tracker; the other lets four threads churn registrations
// while samples flow. Requests and deliveries happen on other threads, so the checks poll with
// eventually or queue a waiting call first. Callback state mostly lives on the stack, so a
// registration has to be removed before its state goes out of scope.
constexpr auto start = PRP_COMMAND_ENUM_STREAM_START;
constexpr auto stop = PRP_COMMAND_ENUM_STREAM_STOP;
constexpr auto gaze = PRP_STREAM_ENUM_ADVANCED_GAZE;

using StreamRegistry = streams_layer;

// The registry's edge cases, each on a fresh tracker with gaze data.
struct registry_case {
    const char* name;
    void (*run)(StreamRegistry& f, fake& r, KavriRynEyeTracker* t);
};

// The repeated subscribe succeeds without adding a second registration, so one unsubscribe is
// enough to bring the stop request.
void same_callback_twice(StreamRegistry& f, fake& r, KavriRynEyeTracker* t) {
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    int64_t time = 10'000'000;
    ASSERT_TRUE(f.flows_to(r, c.calls, time));
    // Delivered once per sample: no two records with one device time.
    const auto seen = c.records();
    // The strict comparison also catches samples delivered out of order.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].device_time_stamp, seen[i].device_time_stamp);
    // One start; its request may still be on the way when the first sample is in.
    EXPECT_TRUE(eventually([&] { return stream_requests(r, start, gaze) == 1u; }));
    // No key was given when subscribing, so the callback's own address identifies the
    // registration.
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    ASSERT_TRUE(eventually([&] { return stream_requests(r, stop, gaze) == 1; }));
}

// The same callback and user data on two trackers must give separate ids and one start request on
// each runtime.
void two_trackers(StreamRegistry& f, fake& r, KavriRynEyeTracker* t) {
    KavriRynEyeTracker* other = f.connected("two", "KS-2");
    // Has to follow connected(), which puts the new tracker's runtime at the back; r still means
    // the first one.
    fake& r2 = *f.runtimes.back();
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    ASSERT_EQ(gaze_data_stream_subscribe(other, gaze_counter::receive, &c, nullptr, nullptr), 0);
    EXPECT_NE(gaze_data_callback_id(t), gaze_data_callback_id(other));
    ASSERT_TRUE(eventually([&] { return stream_requests(r, start, gaze) == 1 && stream_requests(r2, start, gaze) == 1; }));
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
    gaze_data_stream_unsubscribe(other, reinterpret_cast<stream_key_t>(gaze_counter::receive));
}

// An unknown key is not an error: the call returns 0 and leaves the id and the subscription as
// they were.
void remove_unknown_callback(StreamRegistry&, fake& r, KavriRynEyeTracker* t) {
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    const int32_t id = gaze_data_callback_id(t);
    ASSERT_TRUE(eventually([&] { return stream_requests(r, start, gaze) == 1; }));
    auto other = [](KavriRynGazeData*, void*) {};
    // The unary plus turns the lambda into a plain function pointer, which the cast needs. Its
    // address differs from that of receive, so the entry holds no such key.
    EXPECT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(+other)), 0);
    EXPECT_EQ(gaze_data_callback_id(t), id);
    EXPECT_EQ(has_subscriptions(t), 1);
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
}

void remove_without_entry(StreamRegistry&, fake& r, KavriRynEyeTracker* t) {
    EXPECT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    // The two tasks have run once a waiting request behind them has.
    ASSERT_EQ(eyetracker_call(
                  t, [](KavriRynEyeTracker*, kavri_device_t**, void*) { return 0; }, nullptr, 1),
              0);
    // Read only after the waiting call, so zero means that nothing was left behind rather than
    // that the work is still queued.
    EXPECT_EQ(has_subscriptions(t), 0);
    EXPECT_EQ(stream_requests(r, stop, gaze), 0u);
}

// Two callbacks share one device subscription. Removing the first must leave the stream and the
// pump running; removing the second ends both with a single stop request.
void last_callback_ends_subscription_and_pump(StreamRegistry&, fake& r, KavriRynEyeTracker* t) {
    gaze_counter a, b;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &a, nullptr, nullptr), 0);
    // Forwards to receive but has an address of its own. Passing receive itself again would count
    // as the same registration.
    auto second = [](KavriRynGazeData* d, void* u) { gaze_counter::receive(d, u); };
    ASSERT_EQ(gaze_data_stream_subscribe(t, +second, &b, nullptr, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return subscription_stream_pump_started(t) == 1 && stream_pump_running(t) == 1; }));
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    // An empty request that waits its turn behind the removal; without it, the zero stop count
    // below could simply be read too early.
    ASSERT_EQ(eyetracker_call(t, [](KavriRynEyeTracker*, kavri_device_t**, void*) { return 0; }, nullptr, 1), 0);
    EXPECT_EQ(stream_requests(r, stop, gaze), 0u);
    EXPECT_EQ(stream_pump_running(t), 1);
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(+second)), 0);
    ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0 && has_subscriptions(t) == 0; }));
    EXPECT_EQ(stream_requests(r, stop, gaze), 1u);
}

// Without an entry the id reads -1, and a later subscribe gets a higher id instead of the old one,
// so an id held from before cannot match the new entry.
void new_id_after_resubscribe(StreamRegistry&, fake&, KavriRynEyeTracker* t) {
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    const int32_t first = gaze_data_callback_id(t);
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    EXPECT_EQ(gaze_data_callback_id(t), -1);
    ASSERT_EQ(gaze_data_stream_subscribe(t, gaze_counter::receive, &c, nullptr, nullptr), 0);
    EXPECT_GT(gaze_data_callback_id(t), first);
    // Ids are shared by all registries.
    ASSERT_EQ(eye_openness_stream_subscribe(t, [](KavriRynEyeOpennessData*, void*) {}, nullptr), 0);
    EXPECT_GT(eye_openness_callback_id(t), gaze_data_callback_id(t));
    gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(gaze_counter::receive));
}

// The user data of a callback removed while it runs is freed only after the call.
struct slow_call {
    // The callback sets entered, the test sets release, and the key's second member sets freed.
    // They are atomic because the callback, the remover and the test run on different threads.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> freed_during_call{false};
};
// Lambdas that convert to function pointers cannot capture, so they reach the state through this
// pointer. It must be set before subscribing.
slow_call* slow = nullptr;

// Holds a callback inside its call, removes it from another thread, then lets it go and checks
// when the user data was released.
void removed_while_delivered(StreamRegistry& f, fake& r, KavriRynEyeTracker* t) {
    slow_call s;
    slow = &s;
    auto callback = [](KavriRynGazeData*, void*) {
        slow->entered = true;
        while (!slow->release.load()) std::this_thread::yield();
        // Checked after the spin, so a release at any time during the wait is noticed.
        if (slow->freed.load()) slow->freed_during_call = true;
    };
    // Pairs the identity used for unsubscribing with the function that releases the user data.
    const stream_callback_key key = {reinterpret_cast<stream_key_t>(+callback),
                                     [](void*) { slow->freed = true; }};
    ASSERT_EQ(gaze_data_stream_subscribe(t, +callback, &s, &key, nullptr), 0);
    int64_t time = 20'000'000;
    // Pushes another sample on each poll, with times 20'001'000, 20'002'000 and so on, because one
    // sent before the stream is up may not be delivered.
    ASSERT_TRUE(eventually([&] {
        r.push(gaze_package(time += 1000));
        return s.entered.load();
    }));
    std::atomic<bool> returned{false};
    // Needs its own thread: the removal blocks until the callback returns, and the callback waits
    // for a flag that this thread sets further down.
    std::thread remover([&] {
        gaze_data_stream_unsubscribe(t, key.key);
        returned = true;
    });
    // The removal waits for the call in progress.
    EXPECT_FALSE(returned.load());
    // Must come before the join, or the remover and the callback would wait forever.
    s.release = true;
    remover.join();
    EXPECT_TRUE(s.freed.load());
    EXPECT_FALSE(s.freed_during_call.load());
    (void)f;
}

const registry_case registry_cases[] = {
    {"same callback twice is called once per sample", same_callback_twice},
    {"one callback on two trackers makes two entries", two_trackers},
    {"removing a callback the entry does not hold", remove_unknown_callback},
    {"removing from a tracker without an entry", remove_without_entry},
    {"the last callback ends the subscription, the last stream the pump", last_callback_ends_subscription_and_pump},
    {"subscribing again gives a new id", new_id_after_resubscribe},
    {"a callback removed while it runs keeps its user data until it returns", removed_while_delivered},
};

TEST_F(StreamRegistry, EdgeCases) {
    int n = 0;
    for (const registry_case& c : registry_cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(n++);
        // A new name and serial for each case, such as case0 and KS-case0, keep ids, entries and
        // request counts from carrying over.
        KavriRynEyeTracker* t = connected(name, "KS-" + name);
        c.run(*this, *runtimes.back(), t);
        // A failed ASSERT leaves only the case function, so the loop has to stop itself.
        if (HasFatalFailure()) return;
    }
}

// Four application threads subscribing and unsubscribing while gaze flows.
struct churn_state {
    // Set by the owner once unsubscribe has returned; a call that still sees it true is counted in
    // after_close.
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::atomic<int> after_close{0};
    // Counts samples whose time is not later than the previous one. As last starts at 0, the first
    // sample needs a positive time.
    std::atomic<int> repeated{0};
    int64_t last = 0;  // written on the pump thread only
    static void receive(KavriRynGazeData* data, void* user_data) {
        auto* self = static_cast<churn_state*>(user_data);
        if (self->closed.load()) self->after_close.fetch_add(1);
        if (data->device_time_stamp <= self->last) self->repeated.fetch_add(1);
        self->last = data->device_time_stamp;
        self->calls.fetch_add(1);
    }
};

TEST_F(StreamRegistry, ChurnWhileGazeFlows) {
    KavriRynEyeTracker* t = connected("churn", "KS-C");
    fake& r = *runtimes.back();
    // Keeps one registration all along, so the device subscription stays.
    churn_state anchor;
    // The key is the object's address, since all registrations here share one function and would
    // otherwise count as the same one. There is nothing to release, hence the null.
    const stream_callback_key anchor_key = {&anchor, nullptr};
    ASSERT_EQ(gaze_data_stream_subscribe(t, churn_state::receive, &anchor, &anchor_key, nullptr), 0);
    gaze_feeder feeder(r);
    // Makes sure samples are really flowing before the threads start.
    ASSERT_TRUE(eventually([&] { return anchor.calls.load() > 10; }));

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads with ten rounds each make 40 short registrations beside the anchor. Problems
    // are counted in an atomic and checked once after the join.
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                // Lives for one round only, and a later round may reuse its address as a key, so
                // the removal must be complete by then.
                churn_state s;
                const stream_callback_key key = {&s, nullptr};
                if (gaze_data_stream_subscribe(t, churn_state::receive, &s, &key, nullptr) != 0) failures.fetch_add(1);
                // Three samples give the repeat check something to compare.
                if (!eventually([&] { return s.calls.load() >= 3; })) failures.fetch_add(1);
                if (gaze_data_stream_unsubscribe(t, &s) != 0) failures.fetch_add(1);
                // Set only after unsubscribe has returned, because a call still running before
                // that is legitimate.
                s.closed = true;
                // A few more samples pass by before the state goes.
                const int seen = anchor.calls.load();
                // The result is ignored on purpose: this only gives a late call time to show up.
                // With seen at 20 it waits for 23.
                eventually([&] { return anchor.calls.load() > seen + 2; });
                if (s.after_close.load() != 0 || s.repeated.load() != 0) failures.fetch_add(1);
            }
        });
    for (std::thread& th : threads) th.join();
    // Stopped after the join, since the threads depend on incoming samples to finish their rounds.
    feeder.stop();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(anchor.repeated.load(), 0);
    // The anchor kept the device subscription alive, so the 40 others must not have sent further
    // start requests.
    EXPECT_EQ(stream_requests(r, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE), 1u);
    ASSERT_EQ(gaze_data_stream_unsubscribe(t, &anchor), 0);
}

}  // namespace
}  // namespace research_test
