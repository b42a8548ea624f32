// Creation, version negotiation, the post-connect hook, reconnect and destroy,
// against the simulated tracker on TCP loopback and on an abstract local socket.
#include <atomic>

#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using ktp_test::hex;

// Each test runs once per transport URL and gets its own t, which holds the simulated device and
// the tracker under test. Building t starts nothing: open() brings up both sides, while
// start_sim() and create() do the halves separately, so a test can arrange a fault in the device
// before the tracker connects or leave the device down altogether.
class Connection : public ::testing::TestWithParam<std::string> {
protected:
    connected_tracker t{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::ValuesIn(kUrls), transport_name);

// The version negotiation on the wire: 'Q', id 1, opcode 1000, and a u32 vector
// of the nine versions 0x10000..0x10008 behind the zero lead word.
const Bytes kConnectRequest = hex(
    "00000051 00000001 00000000 000003e8 00000000 0000002f"
    "0000"
    "17 00000028 00000009"
    "00010000 00010001 00010002 00010003 00010004 00010005 00010006 00010007 00010008");

TEST_P(Connection, CreateNegotiatesTheProtocolVersion) {
    ASSERT_TRUE(t.open());
    uint32_t version = 0;
    EXPECT_EQ(tracker_get_protocol_version(t.tracker(), &version), TRACKER_ERROR_NO_ERROR);
    // The device picks one of the nine versions offered; with default options that is the last and
    // highest, 0x10008.
    EXPECT_EQ(version, 0x10008u);
    // A null output pointer gives TRACKER_ERROR_INTERNAL here, not the
    // TRACKER_ERROR_INVALID_PARAMETER that tracker_create gives for its null arguments.
    EXPECT_EQ(tracker_get_protocol_version(t.tracker(), nullptr), TRACKER_ERROR_INTERNAL);

    // Two version queries have run by now, yet a single request is expected:
    // tracker_get_protocol_version answers from what creation stored and sends nothing.
    const auto requests = t.sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole packet, lengths included. The payload length 0x2f is 47: 2 bytes of lead
    // word, 1 type byte, 4 for the inner length, 4 for the count and 36 for nine versions. The
    // inner length 0x28 is 40, the count plus the versions.
    EXPECT_EQ(requests[0].packet, kConnectRequest);
    const auto connections = t.sim().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].mode, 1);
    // The local socket opens with the command mode byte; TCP has none.
    EXPECT_EQ(connections[0].hello, t.url().rfind("kavri-ktp://", 0) == 0 ? Bytes{0x01} : Bytes{});
}

// 0x10003 lies inside the offered range and 0x20000 outside it. Both must come back unchanged, so
// the client neither clamps nor refuses a version it did not offer.
TEST_P(Connection, TheVersionIsStoredAsTheDeviceChoseIt) {
    for (uint32_t chosen : {0x10003u, 0x20000u}) {
        kavri_sim::sim_options options;
        options.protocol_version = chosen;
        // The device's options are given at construction, so each version needs its own tracker;
        // the fixture's t stays unstarted and does not compete for the same URL.
        connected_tracker c(GetParam(), options);
        ASSERT_TRUE(c.open());
        uint32_t version = 0;
        tracker_get_protocol_version(c.tracker(), &version);
        EXPECT_EQ(version, chosen);
    }
}

// Transaction ids belong to the tracker and not to the connection: a reconnect negotiates again
// but goes on counting.
TEST_P(Connection, ReconnectKeepsTheTransactionCounterRunning) {
    ASSERT_TRUE(t.open());
    char name[TRACKER_NAME_SIZE];
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(name, "Simulated tracker");
    ASSERT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);

    const auto requests = t.sim().requests();
    // Creation sends 1000 and the name query 1700, then the reconnect and the second query send
    // the same pair again.
    ASSERT_EQ(requests.size(), 4u);
    const uint32_t opcodes[] = {1000, 1700, 1000, 1700};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].opcode, opcodes[i]);
        // Ids run 1, 2, 3, 4, so the second negotiation carries 3. A counter reset by the
        // reconnect would give 1 here.
        EXPECT_EQ(requests[i].transaction_id, i + 1);
    }
    // Request 1 is the last on the old connection and request 2 the first on the new one;
    // different connection numbers show that the old one was not reused.
    EXPECT_NE(requests[1].connection, requests[2].connection);
    // The device notices the closing of the old connection in its own time, so the count is polled
    // instead of read once.
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 1; }, 2000));
}

TEST_P(Connection, DestroyClosesTheConnection) {
    ASSERT_TRUE(t.open());
    EXPECT_EQ(tracker_destroy(t.tracker()), TRACKER_ERROR_NO_ERROR);
    // The tracker was destroyed behind the fixture's back, so t has to drop its pointer before its
    // own cleanup; the object must not be used or destroyed a second time.
    t.forget();
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 2000));
    EXPECT_EQ(tracker_destroy(nullptr), TRACKER_ERROR_INTERNAL);
}

// The simulated device is never started here, so create() finds no peer at the URL.
TEST_P(Connection, NothingListeningIsAConnectionFailure) {
    EXPECT_EQ(t.create(), TRACKER_ERROR_CONNECTION_FAILED);
    // The match stops at the opening parenthesis, before the source line, so edits in
    // tracker_connection.cpp do not break it.
    EXPECT_TRUE(t.log().contains("TRACKER_ERROR_CONNECTION_FAILED in tracker_connection.cpp("));
}

// One way to spoil the negotiation: arrange changes the running device before creation, and
// expected is what creation must then return.
struct negotiation_fault {
    const char* name;
    std::function<void(sim_tracker&)> arrange;
    tracker_error_t expected;
};

TEST_P(Connection, AFailedNegotiationLeavesNoConnection) {
    // The first case answers the version request with an error status, the second answers it with
    // success but a string where the version number belongs.
    const negotiation_fault faults[] = {
        {"refused", [](sim_tracker& s) { s.set_status(1000, 0x20000500); }, TRACKER_ERROR_NOT_SUPPORTED},
        {"not a number", [](sim_tracker& s) { s.set_reply_fields(1000, kavri_sim::sim_fields().str("x")); },
         TRACKER_ERROR_INTERNAL},
    };
    for (const negotiation_fault& f : faults) {
        SCOPED_TRACE(f.name);
        // A fresh device per case keeps one fault from leaking into the next.
        connected_tracker c(GetParam());
        ASSERT_TRUE(c.start_sim());
        // The fault has to be in place before create(), because the version request goes out
        // during that call.
        f.arrange(c.sim());
        EXPECT_EQ(c.create(), f.expected);
        EXPECT_EQ(c.tracker(), nullptr);
        // In both cases the connection was made before the negotiation failed, so it must also be
        // closed again; the device sees that with a delay.
        EXPECT_TRUE(sim_tracker::wait_until([&] { return c.sim().open_command_connections() == 0; }, 2000));
    }
}

TEST_P(Connection, RefusedArgumentsWriteNothing) {
    // The device is running, so a refusal below can only come from the arguments, and its
    // connection list can later prove that nobody connected.
    ASSERT_TRUE(t.start_sim());
    recorder records;
    const tracker_config_t config = records.config(GetParam());
    // The caller supplies the tracker's memory, so it must outlive the tracker made in it at the
    // end.
    auto memory = std::make_unique<tracker_memory>();
    // An arbitrary address that is compared but never dereferenced; if a failing call writes to
    // out, the value changes.
    tracker_t* const sentinel = reinterpret_cast<tracker_t*>(0x1234);
    tracker_t* out = sentinel;
    log_capture log;
    // One byte less than the minimum is refused; the last creation in this test passes with
    // exactly TRACKER_MEMORY_SIZE.
    EXPECT_EQ(tracker_create(&out, &config, nullptr, log.setup(), memory->bytes, TRACKER_MEMORY_SIZE - 1, nullptr,
                             nullptr),
              TRACKER_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(tracker_create(nullptr, &config, nullptr, log.setup(), memory->bytes, TRACKER_MEMORY_SIZE, nullptr,
                             nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, nullptr, nullptr, log.setup(), memory->bytes, TRACKER_MEMORY_SIZE, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, &config, nullptr, log.setup(), nullptr, TRACKER_MEMORY_SIZE, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, sentinel);
    // The creator's logging reports them.
    EXPECT_TRUE(log.contains("TRACKER_ERROR_BUFFER_TOO_SMALL"));

    // An allocator without its free function: the object is torn down before any connection.
    tracker_custom_alloc_t half = {nullptr, [](void*, size_t n) { return std::malloc(n); }, nullptr};
    EXPECT_EQ(tracker_create(&out, &config, &half, log.setup(), memory->bytes, TRACKER_MEMORY_SIZE, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    // Five refused calls have gone by, and none of them got as far as opening a connection.
    EXPECT_TRUE(t.sim().connections().empty());

    // Exactly the least memory suffices.
    EXPECT_EQ(tracker_create(&out, &config, nullptr, log.setup(), memory->bytes, TRACKER_MEMORY_SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    // This tracker was made with tracker_create directly and t does not know it, so the test
    // destroys it by hand.
    EXPECT_EQ(tracker_destroy(out), TRACKER_ERROR_NO_ERROR);
}

// Passes itself as the context pointer, which lets the two static functions find their counters.
// The counters are atomic, so they stay right whichever thread allocates.
struct counting_allocator {
    // Blocks handed out and not yet returned; it ends at 0 only if every alloc is matched by one
    // release.
    std::atomic<int> live{0};
    std::atomic<int> total{0};
    static void* alloc(void* c, size_t n) {
        auto* self = static_cast<counting_allocator*>(c);
        ++self->live;
        ++self->total;
        return std::malloc(n);
    }
    static void release(void* c, void* p) {
        --static_cast<counting_allocator*>(c)->live;
        std::free(p);
    }
};

TEST_P(Connection, TheCustomAllocatorServesTheTrackerAndGetsEverythingBack) {
    ASSERT_TRUE(t.start_sim());
    // The fixture's t outlives this local, so t.close() has to run before the test returns: a
    // block freed later would reach a counter that no longer exists.
    counting_allocator counter;
    const tracker_custom_alloc_t alloc = {&counter, counting_allocator::alloc, counting_allocator::release};
    ASSERT_EQ(t.create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    EXPECT_GE(counter.total.load(), 1);  // the parser's memory at least
    // A payload above the inline size takes a parser block from it too.
    t.sim().send_raw(packet('N', 0, 3200, Wire().str(std::string(3000, 'x')).b));
    ASSERT_TRUE(t.pump_until([&] { return t.records().count(t.records().notifications) == 1; }));
    // Reconnecting in the middle makes the final balance cover blocks from the first connection as
    // well as the second.
    ASSERT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    t.close();
    EXPECT_EQ(counter.live.load(), 0);
}

// ------------------------------------------------------------------ hooks

struct hook_state {
    // Set by the test: what the hook returns once its own commands are done.
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    // The recorded results start as errors, so a hook that never ran cannot pass for one whose
    // commands worked.
    tracker_error_t gaze_start = TRACKER_ERROR_INTERNAL;
    tracker_error_t process = TRACKER_ERROR_INTERNAL;
    tracker_error_t acquire = TRACKER_ERROR_INTERNAL;
    bool acquired = false;
    int calls = 0;
};

// Runs a command, the data pump and an acquire from inside creation or reconnect, and records the
// outcomes for the test to check afterwards.
tracker_error_t hook(tracker_t* tracker, void* user_data) {
    auto* s = static_cast<hook_state*>(user_data);
    ++s->calls;
    // Commands on the creating thread pass the lock that creation holds.
    s->gaze_start = tracker_gaze_start(tracker);
    s->process = tracker_process_data(tracker);
    tracker_transports_t w;
    s->acquire = tracker_acquire_transports(tracker, &w);
    s->acquired = w.acquired;
    // Undoes the acquire above; without it the hook would leave its own hold on the tracker
    // behind.
    tracker_release_transports(tracker);
    // An error here fails the surrounding create or reconnect although the connection and the
    // commands above worked.
    return s->result;
}

TEST_P(Connection, TheHookRunsCommandsWhileCreationHoldsTheTracker) {
    hook_state state;
    ASSERT_TRUE(t.open(hook, &state));
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(state.gaze_start, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state.process, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state.acquire, TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(state.acquired);
    // Exactly one subscription request reached the device, the one made by the hook.
    EXPECT_EQ(t.sim().requests(1220).size(), 1u);
    // The subscription made in the hook delivers rows afterwards.
    EXPECT_TRUE(t.pump_until([&] { return t.records().count(t.records().gaze) >= 3; }));
    // And a command from another thread is not kept out by a lock left behind.
    std::thread other([&] { EXPECT_EQ(tracker_gaze_stop(t.tracker()), TRACKER_ERROR_NO_ERROR); });
    // If creation left its lock held, the other thread would wait in tracker_gaze_stop and this
    // join with it.
    other.join();
}

TEST_P(Connection, AFailingHookFailsCreateAndReconnect) {
    hook_state state;
    state.result = TRACKER_ERROR_OPERATION_FAILED;
    ASSERT_TRUE(t.start_sim());
    // The hook's own error comes out of creation unchanged, and no tracker is handed out.
    EXPECT_EQ(t.create(hook, &state), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(t.tracker(), nullptr);

    hook_state fine;
    // The same t creates again after the failure, so a failed creation leaves nothing behind that
    // blocks the next.
    ASSERT_EQ(t.create(hook, &fine), TRACKER_ERROR_NO_ERROR);
    // Unlike a failed creation, a failed reconnect keeps the tracker object; it merely has no
    // connection until a later reconnect succeeds.
    EXPECT_EQ(tracker_reconnect(t.tracker(), hook, &state), TRACKER_ERROR_OPERATION_FAILED);
    // Unconnected now: commands and the data pump say so, and nothing is sent.
    const size_t sent = t.sim().requests().size();
    char name[TRACKER_NAME_SIZE];
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_process_data(t.tracker()), TRACKER_ERROR_CONNECTION_FAILED);
    tracker_transports_t w;
    EXPECT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_acquire_transports(t.tracker(), &w), TRACKER_ERROR_CONNECTION_FAILED);  // lock not kept
    EXPECT_EQ(t.sim().requests().size(), sent);
    // A later reconnect without the failing hook connects again.
    EXPECT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
}

TEST_P(Connection, ReconnectAfterTheDeviceWentAwayAndCameBack) {
    ASSERT_TRUE(t.open());
    t.sim().refuse_for(400);
    // The reconnect below should meet a device that is away, so the test first waits until the old
    // connection is really gone.
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 2000));
    EXPECT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_CONNECTION_FAILED);
    // Keeps trying until the refusal period of 400 is over; the limit of 5000 leaves ample room.
    // Each failed attempt must leave the tracker fit for another.
    EXPECT_TRUE(sim_tracker::wait_until(
        [&] { return tracker_reconnect(t.tracker(), nullptr, nullptr) == TRACKER_ERROR_NO_ERROR; }, 5000));
    char name[TRACKER_NAME_SIZE];
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace tracker_test

namespace tracker_test {
namespace {

// Outside loopback the simulated tracker serves only inside the namespace that
// scripts/netns-run made for this test and named in KAVRI_TEST_NETNS.
TEST(SimulatedTrackerListen, ANonLoopbackAddressOnlyInsideTheTestsOwnNamespace) {
    const char* made = std::getenv("KAVRI_TEST_NETNS");
    ASSERT_NE(made, nullptr) << "not started through scripts/netns-run";
    // Copied because the environment is rewritten below, after which the pointer from getenv may
    // no longer be valid.
    const std::string own = made;
    // The address must exist on the loopback device, or the case that should be served could not
    // listen on it.
    ASSERT_EQ(std::system("ip addr add 192.0.2.10/32 dev lo"), 0);

    const struct {
        const char* netns;  // nullptr: unset
        bool served;
    } cases[] = {{own.c_str(), true}, {"1", false}, {"", false}, {nullptr, false}};
    // Only the exact name of the test's own namespace is served; another value, a blank one and an
    // unset variable are all refused.
    for (const auto& c : cases) {
        if (c.netns != nullptr) setenv("KAVRI_TEST_NETNS", c.netns, 1);
        else unsetenv("KAVRI_TEST_NETNS");
        kavri_sim::sim_options options;
        options.listen = "qet-tcp://192.0.2.10";
        kavri_sim::sim_tracker sim(options);
        std::string error;
        EXPECT_EQ(sim.start(&error), c.served) << (c.netns != nullptr ? c.netns : "unset") << ": " << error;
        if (!c.served) {
            // The text is checked so that a failure for some other reason, such as an address that
            // cannot be bound, does not count as the expected refusal.
            EXPECT_NE(error.find("only loopback"), std::string::npos) << error;
        }
        sim.stop();
    }
    // The environment belongs to the whole process, so the value is put back for tests that run
    // later.
    setenv("KAVRI_TEST_NETNS", own.c_str(), 1);
}

}  // namespace
}  // namespace tracker_test
