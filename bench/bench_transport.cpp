// Cost of the wait and of moving bytes through a local connection, the latter
// also against the bare send and receive calls that the same bytes need.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "transport/transport.h"

namespace {

// Times the transport layer from a single thread that plays both ends, so no figure includes a
// hand-over between threads. One benchmark raises a signal and waits on it; the others push a
// message through a client and server held in one object, turning the server by hand until its
// byte count reaches the message size. The last benchmark alternates that path with plain stream
// sockets and reports the two costs and their quotient.
const logging_setup kNoLog = {nullptr, nullptr, "bench", nullptr};

void BM_WaitOnRaisedSignal(benchmark::State& state) {
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    transport_signal_create(&signal, memory, sizeof memory, kNoLog);
    transport_wait_object_t* list[] = {transport_signal_get_wait_object(signal)};
    for (auto _ : state) {
        // Raised before each wait, so the figure is the cost of a wait whose object is already
        // signalled, not of sleeping and being woken.
        transport_signal_raise(signal);
        int index = -1;
        benchmark::DoNotOptimize(transport_wait(list, 1, 1000000, &index));
    }
    transport_signal_destroy(signal);
}
BENCHMARK(BM_WaitOnRaisedSignal);

// Owns both ends and their memory. The client keeps this object's address for pump, so a Pair must
// stay where it was constructed.
struct Pair {
    // Counted in 8-byte words for alignment, with one extra so that the division never leaves it
    // short: 20 bytes would give 20 / 8 + 1 = 3 words, 24 bytes.
    std::vector<uint64_t> server_memory = std::vector<uint64_t>(TRANSPORT_SERVER_SIZE(1) / 8 + 1);
    alignas(8) unsigned char client_memory[TRANSPORT_CLIENT_RESERVED_SIZE];
    transport_server_t* server = nullptr;
    transport_client_t* client = nullptr;
    size_t received = 0;

    // Adds up payload lengths without looking at the bytes; other event types are accepted and
    // leave the count alone.
    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t*, void* self) {
        if (event->type == TRANSPORT_SERVER_EVENT_DATA) {
            static_cast<Pair*>(self)->received += event->data.length;
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    // Static with a void pointer so that it can serve as the client's callback as well as be
    // called directly by the benchmarks. No thread here runs the server otherwise.
    static void pump(void* self) {
        auto* p = static_cast<Pair*>(self);
        transport_server_process(p->server, on_event, p);
    }
    Pair() {
        // The server has to exist before the client, which connects to the same address and is
        // handed pump to run it.
        transport_server_create(&server, "kavri-vlsp://bench", TRANSPORT_MODE_VLSP_COMMAND, 1,
                                server_memory.data(), server_memory.size() * 8, kNoLog);
        transport_client_create(&client, "kavri-vlsp://bench", TRANSPORT_MODE_VLSP_COMMAND,
                                1000000, nullptr, nullptr, pump, this, client_memory,
                                sizeof client_memory, kNoLog);
    }
    ~Pair() {
        // Client first, the reverse of creation; the memory of both is released only after this
        // body.
        transport_client_destroy(client);
        transport_server_destroy(server);
    }
};

void BM_ClientToServer(benchmark::State& state) {
    Pair pair;
    std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        transport_client_send(pair.client, message.data(), message.size(), 1000000);
        while (pair.received < message.size()) Pair::pump(&pair);
        // Cleared after the loop, not between send and loop, since bytes counted during the send
        // would be lost and the loop would not end.
        pair.received = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClientToServer)->Arg(64)->Arg(4096)->Arg(65536);

// The same bytes over a connected pair of local stream sockets: one send, and
// receives into a buffer of the server's receive size until all have arrived,
// the receiving end non-blocking as the server's is.
struct BarePair {
    int fds[2] = {-1, -1};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
    BarePair() {
        // Both ends become -1 together on failure, so testing fds[0] is enough and the destructor
        // closes nothing.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
        if (fds[1] != -1) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
    }
    ~BarePair() {
        for (int fd : fds)
            if (fd != -1) close(fd);
    }
    // The sending end blocks and the same thread reads only afterwards, so a message must fit in
    // the socket's buffer or the send would never return.
    bool move(const std::vector<uint8_t>& message) {
        if (send(fds[0], message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            return false;
        for (size_t got = 0; got < message.size();) {
            const ssize_t n = recv(fds[1], buffer.data(), buffer.size(), 0);
            // A stream may deliver the message in pieces, so the lengths are summed. An empty or
            // interrupted receive is retried at once; end of stream or another error gives false.
            if (n > 0) got += static_cast<size_t>(n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
        return true;
    }
};

// Both ways in turns of a batch each, in the same run, so that the ratio holds
// however loaded the machine is: transport_ns and bare_ns per message, and ratio.
void BM_MessageAgainstBareSocket(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // Each clock reading is spread over 32 messages, which keeps its cost small beside theirs.
    constexpr int kBatch = 32;
    Pair pair;
    BarePair bare;
    if (bare.fds[0] == -1) {
        state.SkipWithError("socketpair");
        return;
    }
    std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x42);
    Clock::duration transport{}, socket{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            transport_client_send(pair.client, message.data(), message.size(), 1000000);
            while (pair.received < message.size()) Pair::pump(&pair);
            pair.received = 0;
        }
        const auto middle = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!bare.move(message)) {
                state.SkipWithError("bare send and receive");
                return;
            }
        }
        transport += middle - start;
        socket += Clock::now() - middle;
    }
    // 1000 iterations make 32,000 messages, so 64 ms in total would be 2000 ns per message.
    const double messages = static_cast<double>(state.iterations()) * kBatch;
    const double transport_ns = std::chrono::duration<double, std::nano>(transport).count() / messages;
    const double bare_ns = std::chrono::duration<double, std::nano>(socket).count() / messages;
    state.counters["transport_ns"] = transport_ns;
    state.counters["bare_ns"] = bare_ns;
    state.counters["ratio"] = transport_ns / bare_ns;
}
BENCHMARK(BM_MessageAgainstBareSocket)->Arg(64)->Arg(4096);

}  // namespace
