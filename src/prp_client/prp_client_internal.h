// The PRP client object and what its connection, request and subscription code share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "prp/prp_accumulator.h"
#include "prp/prp_codec.h"
#include "prp/prp_embedded.h"
#include "prp/prp_types.h"
#include "prp_client/prp_client.h"
#include "sif/sif.h"
#include "transport/transport.h"

extern "C" {

// Deadlines of the client, microseconds. The defaults are the protocol's; tests
// shorten them through prp_client_set_default_timeouts.
typedef struct prp_client_timeouts_t {
    int64_t channel_open_us;    // creating a channel, handshake included
    int64_t send_us;            // one request on the command channel
    int64_t response_us;        // waiting for a response
    int64_t response_slice_us;  // one slice of that wait
    int64_t timesync_send_us;
    int64_t timesync_wait_us;
} prp_client_timeouts_t;

enum {
    PRP_CLIENT_SEND_INLINE_SIZE = 8192,
    PRP_CLIENT_SIF_AREA_SIZE = 800,
    PRP_CLIENT_ENDPOINT_URL_SIZE = 128,
    PRP_CLIENT_PROCESS_NAME_SIZE = 512,
};

struct prp_client_t {
    prp_client_config_t config;
    prp_accumulator_t command_accumulator;
    prp_accumulator_t subscription_accumulator;
    prp_accumulator_t timesync_accumulator;
    char timesync_url[PRP_CLIENT_ENDPOINT_URL_SIZE];
    uint8_t in_process;  // "prp-embedded://": records instead of frames
    prp_embedded_reader_t subscription_record;
    prp_embedded_reader_t command_record;
    logging_setup logging;  // source "prp-client"
    prp_accumulator_alloc_t allocator;
    alignas(8) uint8_t send_inline[PRP_CLIENT_SEND_INLINE_SIZE];
    uint8_t* send_buffer;
    size_t send_capacity;
    alignas(8) unsigned char sif_area[PRP_CLIENT_SIF_AREA_SIZE];
    sif_ctx* sif;
    sif_mutex* command_mutex;
    sif_mutex* subscription_mutex;
    sif_mutex* timesync_mutex;
    uint32_t timesync_transaction;
    transport_client_t* timesync_channel;
    alignas(8) unsigned char timesync_storage[TRANSPORT_CLIENT_RESERVED_SIZE];
    uint32_t command_transaction;
    transport_client_t* command_channel;
    alignas(8) unsigned char command_storage[TRANSPORT_CLIENT_RESERVED_SIZE];
    transport_client_t* subscription_channel;
    alignas(8) unsigned char subscription_storage[TRANSPORT_CLIENT_RESERVED_SIZE];
    prp_client_timeouts_t timeouts;
};

// The protocol's deadlines, and the ones clients created from now on take.
prp_client_timeouts_t prp_client_protocol_timeouts(void);
void prp_client_set_default_timeouts(const prp_client_timeouts_t* timeouts);
prp_client_timeouts_t prp_client_default_timeouts(void);

// Discovery over another copy of the socket table, for tests.
prp_error_t platform_enumerate_devices_in(const char* unix_socket_table, logging_setup logging,
                                          prp_client_device_url_callback_t callback, void* context);
// Whether a line of the local socket table ("/proc/net/unix") is a listening socket.
bool platform_is_listening_socket_line(const char* line);
// The process name from the bytes of a command line (entries NUL-separated).
bool platform_decode_process_name(const char* cmdline, size_t size, uint32_t* name, size_t name_size,
                                  size_t* name_length);
}

namespace prp_client_internal {

constexpr const char* tag = "PRP";

void report(const prp_client_t* client, const char* file, const char* function, int line,
            prp_error_enum_t error);

// What a response must carry to answer a request.
struct expected_response {
    uint32_t transaction_id;
    prp_operation_enum_t operation;
    bool check_command;
    prp_command_enum_t command;
};

typedef void (*response_receiver_t)(const prp_message_t* response, void* context);

// One exchange on the command channel, without taking the command mutex: sends
// the message (its transaction id already set) and waits for its response, which
// goes to the receiver. 0 when the receiver ran, 1 or 3 otherwise; logged.
prp_error_enum_t exchange(prp_client_t* client, const prp_message_t* request,
                          response_receiver_t receiver, void* receiver_context);

// Decodes the frames an accumulator holds, front first, until more bytes are
// needed or `take` (called with each message, returning whether to go on) stops.
// A message may point into the held bytes, so they are consumed only after it
// was taken. False when the front does not decode; the caller reports that.
template <typename Take>
bool decode_held_frames(const prp_client_t* client, prp_accumulator_t* accumulator, Take take) {
    bool go_on = true;
    while (go_on && accumulator->size > 0) {
        prp_message_t message;
        size_t consumed = 0;
        const prp_error_t decoded =
            prp_deserialize(accumulator->data, accumulator->size, &message, &consumed, client->logging);
        if (decoded == PRP_ERROR_NEED_MORE_DATA) return true;
        if (decoded != PRP_ERROR_NO_ERROR) return false;
        go_on = take(message);
        prp_accumulator_consume_data(accumulator, consumed);
    }
    return true;
}

// Destroys the channel in the slot, if any, and empties the slot.
void close_channel(transport_client_t** slot);

// On an in-process connection the peer must be this very process: its records
// carry pointers. Refusals are logged.
bool peer_is_this_process(prp_client_t* client, transport_client_t* channel, const char* which);

}  // namespace prp_client_internal

#define PRP_CLIENT_REPORT(client, error) \
    prp_client_internal::report((client), source_file, __func__, __LINE__, (error))
