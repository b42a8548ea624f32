// Cost of the wait and of moving bytes through a local connection.
#include <benchmark/benchmark.h>

#include <vector>

#include "transport/transport.h"

namespace {

const logging_setup kNoLog = {nullptr, nullptr, "bench", nullptr};

void BM_WaitOnRaisedSignal(benchmark::State& state) {
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    transport_signal_create(&signal, memory, sizeof memory, kNoLog);
    transport_wait_object_t* list[] = {transport_signal_get_wait_object(signal)};
    for (auto _ : state) {
        transport_signal_raise(signal);
        int index = -1;
        benchmark::DoNotOptimize(transport_wait(list, 1, 1000000, &index));
    }
    transport_signal_destroy(signal);
}
BENCHMARK(BM_WaitOnRaisedSignal);

struct Pair {
    std::vector<uint64_t> server_memory = std::vector<uint64_t>(TRANSPORT_SERVER_SIZE(1) / 8 + 1);
    alignas(8) unsigned char client_memory[TRANSPORT_CLIENT_RESERVED_SIZE];
    transport_server_t* server = nullptr;
    transport_client_t* client = nullptr;
    size_t received = 0;

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t*, void* self) {
        if (event->type == TRANSPORT_SERVER_EVENT_DATA) {
            static_cast<Pair*>(self)->received += event->data.length;
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    static void pump(void* self) {
        auto* p = static_cast<Pair*>(self);
        transport_server_process(p->server, on_event, p);
    }
    Pair() {
        transport_server_create(&server, "kavri-vlsp://bench", TRANSPORT_MODE_VLSP_COMMAND, 1,
                                server_memory.data(), server_memory.size() * 8, kNoLog);
        transport_client_create(&client, "kavri-vlsp://bench", TRANSPORT_MODE_VLSP_COMMAND,
                                1000000, nullptr, nullptr, pump, this, client_memory,
                                sizeof client_memory, kNoLog);
    }
    ~Pair() {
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
        pair.received = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClientToServer)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
