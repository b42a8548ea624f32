// A server owner that waits and processes the way the IPC service does: what
// a departed client, a full slot table and a client that never stops sending
// do to its loop.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/transport.h"
#include "transport/transport_posix.h"

namespace {

const logging_setup kNoLog = {nullptr, nullptr, "test", nullptr};

struct events_t {
    std::vector<int> connected, disconnected;
    size_t data_events = 0, data_bytes = 0;
};

transport_callback_result_t record(const transport_server_event_t* event, transport_handshake_data_t*,
                                   void* user) {
    auto* e = static_cast<events_t*>(user);
    switch (event->type) {
        case TRANSPORT_SERVER_EVENT_CONNECTED: e->connected.push_back(event->connected.client); break;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: e->disconnected.push_back(event->disconnected.client); break;
        case TRANSPORT_SERVER_EVENT_DATA:
            ++e->data_events;
            e->data_bytes += event->data.length;
            break;
        default: break;
    }
    return 1;
}

struct owned_server {
    static constexpr int kSlots = 1;
    alignas(8) unsigned char memory[TRANSPORT_SERVER_SIZE(kSlots)];
    transport_server_t* server = nullptr;
    events_t events;

    owned_server() {
        EXPECT_EQ(transport_server_create(&server, "kavri-vlsp://owner", TRANSPORT_MODE_VLSP_COMMAND, kSlots,
                                          memory, sizeof memory, kNoLog),
                  0);
    }
    ~owned_server() { transport_server_destroy(server); }

    static void spin(void* self) {
        auto* s = static_cast<owned_server*>(self);
        transport_server_process(s->server, record, &s->events);
    }
    // One wait and, when something is ready, one processing step: the owner's loop.
    bool step(uint64_t timeout_us) {
        transport_wait_object_t* list[] = {transport_server_get_wait_object(server)};
        if (transport_wait(list, 1, timeout_us, nullptr) != TRANSPORT_ERROR_NO_ERROR) return false;
        transport_server_process(server, record, &events);
        return true;
    }
    const kavri_server_posix::client_slot_t& slot(int i) const {
        const unsigned char* slots =
            memory + TRANSPORT_SERVER_HEAD_SIZE + sizeof(transport_handshake_record_t) * kSlots;
        return reinterpret_cast<const kavri_server_posix::client_slot_t*>(slots)[i];
    }
};

struct client_t {
    alignas(8) unsigned char memory[TRANSPORT_CLIENT_SIZE];
    transport_client_t* client = nullptr;
    transport_error_t opened;
    // The handshake needs the server's answer: the spin callback pumps it.
    explicit client_t(owned_server& s)
        : opened(transport_client_create(&client, "kavri-vlsp://owner", TRANSPORT_MODE_VLSP_COMMAND, 500000,
                                         nullptr, nullptr, owned_server::spin, &s, memory, sizeof memory,
                                         kNoLog)) {}
    ~client_t() { close(); }
    void close() {
        if (client != nullptr) transport_client_destroy(client);
        client = nullptr;
    }
};

TEST(ServerOwner, ADepartedClientIsReportedOnceAndTheWaitThenBlocks) {
    owned_server s;
    client_t a(s);
    ASSERT_EQ(a.opened, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(s.events.connected, std::vector<int>{0});
    // Accepted descriptors do not leak into programs the owner starts.
    const int flags = fcntl(s.slot(0).socket, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    a.close();
    ASSERT_TRUE(s.step(2000000));
    EXPECT_EQ(s.events.disconnected, std::vector<int>{0});
    // The owner does not disconnect the slot yet: over a quiet interval its
    // waits must block, not return at once.
    int wakeups = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) wakeups += s.step(50000) ? 1 : 0;
    EXPECT_EQ(wakeups, 0);
    EXPECT_EQ(s.events.disconnected, std::vector<int>{0});

    // The occupied slot leaves no room: the next client is turned away.
    client_t refused(s);
    EXPECT_EQ(refused.opened, TRANSPORT_ERROR_CONNECTION_FAILED);
    refused.close();
    EXPECT_EQ(transport_server_disconnect_client(s.server, 0), 0);
    client_t b(s);
    ASSERT_EQ(b.opened, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(s.events.connected, (std::vector<int>{0, 0}));
}

TEST(ServerOwner, AClientThatKeepsSendingCannotHoldTheProcessingStep) {
    owned_server s;
    client_t a(s);
    ASSERT_EQ(a.opened, TRANSPORT_ERROR_NO_ERROR);
    constexpr size_t kTotal = 4 << 20;
    std::vector<uint8_t> bytes(kTotal, 0x33);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_EQ(transport_client_send(a.client, bytes.data(), bytes.size(), 10000000), 0);
        sent = true;
    });
    // One step hands on a bounded part; the rest stays for the next steps.
    ASSERT_TRUE(s.step(2000000));
    EXPECT_GT(s.events.data_bytes, 0u);
    EXPECT_LT(s.events.data_bytes, kTotal);
    EXPECT_LE(s.events.data_events, 64u);
    while (s.events.data_bytes < kTotal) {
        if (!s.step(2000000)) break;
    }
    EXPECT_EQ(s.events.data_bytes, kTotal);
    sender.join();
    EXPECT_TRUE(sent.load());
}

}  // namespace

// A step reads a client again only while its reads fill the receive buffer: what
// lies ready is all handed on, a short read ends the step, and bytes that come
// later wake the next wait.
TEST(ServerOwner, AStepReadsAClientUntilAReadComesShort) {
    owned_server s;
    client_t a(s);
    ASSERT_EQ(a.opened, TRANSPORT_ERROR_NO_ERROR);
    const std::vector<uint8_t> large(6000, 0x21), small(64, 0x22);
    ASSERT_EQ(transport_client_send(a.client, large.data(), large.size(), 1000000), 0);
    ASSERT_TRUE(s.step(2000000));
    EXPECT_EQ(s.events.data_bytes, large.size());
    EXPECT_EQ(s.events.data_events, 2u);  // a full buffer, then the rest

    ASSERT_EQ(transport_client_send(a.client, small.data(), small.size(), 1000000), 0);
    ASSERT_TRUE(s.step(2000000));
    EXPECT_EQ(s.events.data_events, 3u);
    ASSERT_EQ(transport_client_send(a.client, small.data(), small.size(), 1000000), 0);
    ASSERT_TRUE(s.step(2000000));
    EXPECT_EQ(s.events.data_bytes, large.size() + 2 * small.size());
    EXPECT_FALSE(s.step(50000));  // nothing left
}
