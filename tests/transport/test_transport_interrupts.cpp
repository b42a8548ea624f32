// A timer signal (SIGALRM with SA_RESTART, every millisecond) delivered to the
// thread that sends, handshakes or waits: none of them may end early or leave
// part of a message behind. And a send that really fails after part of a
// message went out loses the connection instead of leaving it out of step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "raw_peer.h"
#include "transport/transport.h"

using raw::Bytes;

namespace {

const logging_setup kNoLog = {nullptr, nullptr, "test", nullptr};
std::atomic<int> g_alarms{0};

void on_alarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// SIGALRM every millisecond for as long as it lives, caught with SA_RESTART:
// the handler a user's program may well have installed.
class alarm_timer {
public:
    alarm_timer() {
        struct sigaction action = {};
        action.sa_handler = on_alarm;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        itimerval every = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~alarm_timer() {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    // Blocks until `count` more alarms were delivered.
    static bool more(int count) {
        const int target = g_alarms.load() + count;
        return wait_for([&] { return g_alarms.load() >= target; });
    }

private:
    struct sigaction previous_ = {};
};

// A helper thread that never takes the alarm, so that it reaches the thread under test.
std::thread without_alarms(std::function<void()> body) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

// A transport client on the one-byte scheme, with the raw peer that accepted it.
struct ktp_pair {
    int listener = raw::listen_unix("KAVRI-interrupt");
    alignas(8) unsigned char memory[TRANSPORT_CLIENT_SIZE];
    transport_client_t* client = nullptr;
    int peer = -1;

    ktp_pair() {
        EXPECT_EQ(transport_client_create(&client, "kavri-ktp://interrupt", TRANSPORT_MODE_KTP_COMMAND,
                                          1000000, nullptr, nullptr, nullptr, nullptr, memory,
                                          sizeof memory, kNoLog),
                  TRANSPORT_ERROR_NO_ERROR);
        raw::readable(listener, 2000);
        peer = accept(listener, nullptr, nullptr);
        raw::set_receive_timeout(peer, 2000);
        Bytes hello = raw::receive(peer);
        EXPECT_EQ(hello, Bytes{1});
    }
    ~ktp_pair() {
        if (client != nullptr) transport_client_destroy(client);
        if (peer >= 0) close(peer);
        close(listener);
    }
};

Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Reads until `size` bytes or the end of the stream.
Bytes read_all(int fd, size_t size) {
    Bytes got;
    while (got.size() < size) {
        Bytes chunk = raw::receive(fd);
        if (chunk.empty()) break;
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    return got;
}

TEST(Interrupted, ALargeSendOnAFullBufferCompletesWhole) {
    alarm_timer timer;
    ktp_pair pair;
    ASSERT_GE(pair.peer, 0);
    const Bytes frame = pattern(8 << 20);
    Bytes received;
    // The peer starts reading only after the sender has sat on a full buffer
    // through a good many signals.
    std::thread reader = without_alarms([&] {
        alarm_timer::more(200);
        received = read_all(pair.peer, frame.size());
    });
    EXPECT_EQ(transport_client_send(pair.client, frame.data(), frame.size(), 10000000),
              TRANSPORT_ERROR_NO_ERROR);
    reader.join();
    EXPECT_EQ(received.size(), frame.size());
    EXPECT_TRUE(received == frame);
}

TEST(Interrupted, AWaitEndsOnlyAtItsTimeOutOrWhenSomethingIsReady) {
    alarm_timer timer;
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, memory, sizeof memory, kNoLog), 0);
    transport_wait_object_t* list[] = {transport_signal_get_wait_object(signal)};
    int index = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport_wait(list, 1, 300000, &index), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    std::thread raiser = without_alarms([&] {
        alarm_timer::more(50);
        transport_signal_raise(signal);
    });
    EXPECT_EQ(transport_wait(list, 1, 30000000, &index), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(index, 0);
    raiser.join();
    transport_signal_destroy(signal);
}

TEST(Interrupted, APrpHandshakeWhoseAnswersComeLateSucceeds) {
    alarm_timer timer;
    const int listener = raw::listen_unix("KAVRIPRP-late");
    ASSERT_GE(listener, 0);
    std::thread server = without_alarms([&] {
        raw::readable(listener, 5000);
        const int conn = accept(listener, nullptr, nullptr);
        raw::set_receive_timeout(conn, 5000);
        raw::receive(conn);  // hello
        alarm_timer::more(50);
        raw::send_bytes(conn, raw::le32(1));
        raw::receive(conn);  // identification
        alarm_timer::more(50);
        raw::send_bytes(conn, raw::cat({raw::le32(7), raw::text("sub"), raw::text("sync")}));
        raw::receive(conn);  // the client's end
        close(conn);
    });
    struct answers {
        int32_t id = -1;
        std::string first, second;
    } got;
    auto keep = [](const transport_handshake_data_t* entries, int count, void* user) {
        auto* a = static_cast<answers*>(user);
        ASSERT_EQ(count, 3);
        a->id = entries[0].value.client_id;
        a->first = entries[1].value.string;
        a->second = entries[2].value.string;
    };
    alignas(8) unsigned char memory[TRANSPORT_CLIENT_SIZE];
    transport_client_t* client = nullptr;
    EXPECT_EQ(transport_client_create(&client, "kavri-prp://late", TRANSPORT_MODE_PRP_COMMAND,
                                      10000000, keep, &got, nullptr, nullptr, memory, sizeof memory,
                                      kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got.id, 7);
    EXPECT_EQ(got.first, "sub");
    EXPECT_EQ(got.second, "sync");
    if (client != nullptr) transport_client_destroy(client);
    server.join();
    close(listener);
}

TEST(Interrupted, ASendThatFailsHalfWayLosesTheConnection) {
    ktp_pair pair;
    ASSERT_GE(pair.peer, 0);
    // The peer does not read: part of the frame goes out, then the wait runs out.
    const Bytes frame = pattern(16 << 20);
    EXPECT_EQ(transport_client_send(pair.client, frame.data(), frame.size(), 50000),
              TRANSPORT_ERROR_TIMED_OUT);
    // Nothing may follow half a frame: the connection is gone for every later call.
    EXPECT_EQ(transport_client_send(pair.client, "next", 4, 50000), TRANSPORT_ERROR_CONNECTION_FAILED);
    transport_wait_object_t* list[] = {transport_client_get_wait_object(pair.client)};
    EXPECT_EQ(transport_wait(list, 1, 1000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    auto ignore = [](const void*, size_t, void*) { return true; };
    EXPECT_EQ(transport_client_receive(pair.client, ignore, nullptr), TRANSPORT_ERROR_CONNECTION_FAILED);
    // The peer reads a prefix of the frame, then the end of the stream.
    const Bytes got = read_all(pair.peer, frame.size());
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), frame.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), frame.begin()));
}

}  // namespace
