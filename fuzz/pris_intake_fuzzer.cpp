// Bytes from framed clients, as the transport hands them over: the input is cut
// into chunks for two command clients and a timesync client, each chunk read
// like one receive, with processing steps and sends in between. Whatever comes,
// nothing crashes, every pool message comes home and the allocator balances.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pris/support/pris_test_support.h"

namespace {

using namespace pris_test;

struct world {
    counting_allocator allocator;
    test_service* service;
    device_t* device;

    world() {
        fake().reset();
        // Created in process (no processing thread), then read as framed.
        service = new test_service(true, &allocator);
        device = service->add_device("device-fuzz");
        if (device == nullptr) std::abort();
        service->service()->threaded = true;
    }
};

world& the_world() {
    static world w;
    return w;
}

void connect(server_t* server, client_type_t kind, int32_t id) {
    if (!server_on_client_connected(server, kind, id, int32_t(getpid()))) return;
    pris_handle_t handle;
    if (kind != CLIENT_TYPE_COMMAND || !server_find_client_handle_by_id(server, kind, id, &handle)) return;
    // Past the handshake, so that requests reach the dispatch too.
    command_client_t* client = server_acquire_command_client(server, handle);
    if (client == nullptr) return;
    client->handshake_finished = true;
    server_release_client(server, kind, handle);
}

void step(device_t* device) {
    device_process_commands(device);
    device_serialize_and_send_timesync_responses(device);
    device_serialize_and_send_command_responses(device);
    server_cleanup_pending_clients(device->server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    world& w = the_world();
    device_t* device = w.device;
    server_t* server = device->server;
    const int baseline = w.allocator.live();
    if (size == 0) return 0;
    w.service->log().clear();  // kept for the input at hand only
    w.service->script.custom_response_size = size_t(data[0]) * 33;
    connect(server, CLIENT_TYPE_COMMAND, 0);
    connect(server, CLIENT_TYPE_COMMAND, 1);
    connect(server, CLIENT_TYPE_TIMESYNC, 0);
    connect(server, CLIENT_TYPE_SUBSCRIPTION, 0);

    size_t at = 1;
    int chunks = 0;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) length = size - at;
        if (length > 0) {
            if (selector % 3 == 2)
                device_deserialize_incoming_data_timesync(device, 0, data + at, length);
            else
                device_deserialize_incoming_data_command(device, int32_t(selector % 3), data + at, length);
        }
        at += length;
        if (++chunks % 4 == 0 || (selector & 0x80) != 0) step(device);
    }
    step(device);

    // Every client leaves; its subscriptions and records go.
    for (int k = 0; k < CLIENT_TYPE_COUNT; ++k)
        for (int32_t id = 0; id < 2; ++id) {
            const pris_handle_t gone = server_on_client_disconnected(server, client_type_t(k), id);
            device_unsubscribe_all(device, gone);
        }
    step(device);

    if (message_pool_free_count(&device->pool) != MESSAGE_POOL_SIZE) std::abort();
    if (w.allocator.live() != baseline) std::abort();
    return 0;
}
