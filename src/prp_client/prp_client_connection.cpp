// Creating, connecting, reconnecting and destroying a PRP client.
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "prp_client/prp_client_internal.h"

// The client is built by clearing and filling caller-provided memory, so the reserved size is part
// of the contract. A field added to prp_client_t that outgrows it stops the build here instead of
// writing past the storage at run time.
static_assert(sizeof(prp_client_t) <= PRP_CLIENT_STORAGE_SIZE,
              "a PRP client must fit the storage the streaming client gives it");
// The arguments must stay the same as those given to sif_context_create in prp_client_create. The
// three stand for the command, subscription and timesync mutexes, so a further mutex means
// changing both places and perhaps the area size.
static_assert(SIF_CONTEXT_SIZE(3, 0, 0) <= PRP_CLIENT_SIF_AREA_SIZE);

namespace {

using namespace prp_client_internal;

constexpr const char* source_file = "prp_client";
constexpr const char* embedded_scheme = "prp-embedded://";
constexpr size_t embedded_scheme_length = 15;

constexpr prp_client_timeouts_t protocol_timeouts = {
    1'000'000,   // channel_open_us
    1'000'000,   // send_us
    30'000'000,  // response_us
    50'000,      // response_slice_us
    100'000,     // timesync_send_us
    1'000'000,   // timesync_wait_us
};

// The slots follow the field order of prp_client_timeouts_t. The setter and the getter below both
// index by that order, so a new or moved field must be changed in all three places. A client
// copies the values once at creation, and later changes do not reach it.
std::atomic<int64_t> default_timeouts[6] = {
    protocol_timeouts.channel_open_us,  protocol_timeouts.send_us,
    protocol_timeouts.response_us,      protocol_timeouts.response_slice_us,
    protocol_timeouts.timesync_send_us, protocol_timeouts.timesync_wait_us,
};

// The endpoints the command channel's handshake announces.
struct endpoint_urls {
    char subscription[PRP_CLIENT_ENDPOINT_URL_SIZE];
    char timesync[PRP_CLIENT_ENDPOINT_URL_SIZE];
    bool too_long;
};

// Copies a URL together with its terminator. With the 128-byte buffers a URL of 127 characters
// still fits, while one of 128 sets the flag and leaves the destination as it was. A null URL is
// skipped and does not count as an error.
void take_endpoint(char* destination, const char* url, bool* too_long) {
    if (url == nullptr) return;
    const size_t length = std::strlen(url);
    if (length >= PRP_CLIENT_ENDPOINT_URL_SIZE) {
        *too_long = true;
        return;
    }
    std::memcpy(destination, url, length + 1);
}

// Runs during the opening of the command channel and cannot return a failure from there. An
// oversized URL is therefore only flagged, and connect checks the flag once the channel is open.
void receive_command_handshake(const transport_handshake_data_t* entries, int count, void* user_data) {
    auto* urls = static_cast<endpoint_urls*>(user_data);
    for (int i = 0; i < count; ++i) {
        if (entries[i].kind == TRANSPORT_HANDSHAKE_STRING_1)
            take_endpoint(urls->subscription, entries[i].value.string, &urls->too_long);
        else if (entries[i].kind == TRANSPORT_HANDSHAKE_STRING_2)
            take_endpoint(urls->timesync, entries[i].value.string, &urls->too_long);
    }
}

void receive_subscription_handshake(const transport_handshake_data_t* entries, int count,
                                    void* user_data) {
    // The caller presets the id to -1. If no entry carries a client id that value survives, and
    // connect treats it as a failed handshake.
    auto* subscriber_id = static_cast<int64_t*>(user_data);
    for (int i = 0; i < count; ++i)
        if (entries[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) *subscriber_id = entries[i].value.client_id;
}

// Gives a separately allocated send buffer back to the client's allocator and returns to the
// built-in one. The comparison with send_inline matters because that array lives inside the client
// and must never be handed to free.
void use_inline_send_buffer(prp_client_t* client) {
    if (client->send_buffer != nullptr && client->send_buffer != client->send_inline)
        client->allocator.free(client->allocator.context, client->send_buffer);
    client->send_buffer = client->send_inline;
    client->send_capacity = sizeof client->send_inline;
}

// Opens one channel into its slot. On an in-process connection the peer must be
// this process. Whatever fails is closed again; the slot stays empty then.
bool open_channel(prp_client_t* client, transport_client_t** slot, void* storage, const char* url,
                  transport_mode_t mode, transport_handshake_callback_t handshake,
                  void* handshake_context, const char* which) {
    transport_client_t* channel = nullptr;
    const transport_error_t result = transport_client_create(
        &channel, url, mode, uint64_t(client->timeouts.channel_open_us), handshake, handshake_context,
        client->config.wait_callback, client->config.wait_context, storage,
        TRANSPORT_CLIENT_RESERVED_SIZE, client->logging);
    *slot = channel;
    if (result != TRANSPORT_ERROR_NO_ERROR) {
        close_channel(slot);
        return false;
    }
    // This check comes before any message is exchanged on the channel, because in-process records
    // carry pointers that mean something only within one address space.
    if (client->in_process && !peer_is_this_process(client, channel, which)) {
        close_channel(slot);
        return false;
    }
    return true;
}

// Carries the callback into the response receiver and the server's verdict back out. It lives on
// connect's stack, which is enough because the exchange is finished before connect returns.
struct connect_answer {
    prp_error_enum_t error;
    prp_client_t* client;
    prp_client_connected_callback_t connected;
    void* connected_context;
};

void receive_connect_response(const prp_message_t* response, void* context) {
    auto* answer = static_cast<connect_answer*>(context);
    answer->error = response->payload.command_response.error;
    // The callback gets a pointer into the response being received, so it must copy what it wants
    // to keep. It runs only when the server accepted the connection, and during a reconnect it
    // runs while all three client mutexes are held.
    if (answer->error == PRP_ERROR_ENUM_NO_ERROR && answer->connected != nullptr)
        answer->connected(answer->client, &response->payload.command_response.response.device_connect,
                          answer->connected_context);
}

// The connection sequence of create and reconnect.
prp_error_enum_t connect(prp_client_t* client, prp_client_connected_callback_t connected,
                         void* connected_context) {
    // A reconnect may find a larger buffer left over from earlier requests, so each connection
    // starts again from the inline one.
    use_inline_send_buffer(client);

    endpoint_urls urls;
    // Zeroing makes an endpoint that the server did not announce an empty string and clears the
    // too_long flag.
    std::memset(&urls, 0, sizeof urls);
    // The command channel has to come first, since its handshake delivers the URLs of the other
    // two. On failure open_channel has already emptied the slot, so this path returns without the
    // cleanup below.
    if (!open_channel(client, &client->command_channel, client->command_storage, client->config.url,
                      TRANSPORT_MODE_PRP_COMMAND, receive_command_handshake, &urls, "command")) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    // Shared exit for failures after the command channel is open. It closes both channels,
    // skipping an empty slot, and restarts the transaction numbering, so the next connect sends id
    // 1 again.
    auto fail = [client](prp_error_enum_t error) {
        close_channel(&client->subscription_channel);
        close_channel(&client->command_channel);
        client->command_transaction = 0;
        return error;
    };

    if (urls.too_long) {
        log_builder(client->logging, LOGGING_LEVEL_ERROR, create_tags(0, tag, (const char*)nullptr),
                    nullptr, source_file, __func__, __LINE__,
                    "the server announced an endpoint URL longer than %d characters",
                    PRP_CLIENT_ENDPOINT_URL_SIZE - 1);
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return fail(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }

    // The id is kept in 64 bits so that -1 can mean "none received" without colliding with a
    // 32-bit id. It is narrowed only after that check, when the request is filled.
    int64_t subscriber_id = -1;
    if (!open_channel(client, &client->subscription_channel, client->subscription_storage,
                      urls.subscription, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                      receive_subscription_handshake, &subscriber_id, "subscription") ||
        subscriber_id == -1) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return fail(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }

    // Only the address is kept here. The timesync channel is not opened by the connection
    // sequence, and its slot stays empty.
    std::memcpy(client->timesync_url, urls.timesync, sizeof client->timesync_url);

    // Room for 128 code units of 32 bits, the last one being the terminator. The length that comes
    // back counts bytes and includes that terminator, so a three-letter name gives 16.
    uint32_t process_name[PRP_CLIENT_PROCESS_NAME_SIZE / sizeof(uint32_t)];
    size_t process_name_length = 0;
    char process_path[1] = {0};
    size_t process_path_length = 0;
    if (!platform_get_process_name(process_name, sizeof process_name, &process_name_length,
                                   process_path, sizeof process_path, &process_path_length)) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return fail(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }

    prp_message_t request;
    prp_init_message(&request);
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.payload.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    prp_command_device_connect_request_t& body = request.payload.command_request.request.device_connect;
    body.subscriber_id = uint32_t(subscriber_id);
    std::memcpy(body.client_api_version, client->config.client_api_version,
                sizeof body.client_api_version);
    body.process_id = uint32_t(platform_get_pid());
    body.process_path = {nullptr, 0};
    // The request only points at the local name array, which must therefore stay alive until the
    // exchange below has returned.
    body.process_name = {reinterpret_cast<const uint8_t*>(process_name), process_name_length};
    body.field_of_use = client->config.field_of_use;
    // The counter is raised before use, so the first request of a fresh client, whose memory was
    // zeroed, has id 1. The id must be set here because exchange expects it to be there already.
    request.transaction_id = ++client->command_transaction;

    connect_answer answer = {PRP_ERROR_ENUM_NO_ERROR, client, connected, connected_context};
    // The exchange does not take the command mutex itself. That suits both callers:
    // prp_client_create has not handed out the client yet, and prp_client_reconnect already holds
    // the lock.
    const prp_error_enum_t exchanged = exchange(client, &request, receive_connect_response, &answer);
    if (exchanged != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return fail(PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    // A completed exchange only means that an answer arrived. The server can still refuse the
    // connection in that answer, and its own error code is then passed up.
    if (answer.error != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_REPORT(client, answer.error);
        return fail(answer.error);
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

// An all-zero reader holds no partly received record, which is also the state a newly created
// client starts in.
void clear_record(prp_embedded_reader_t* reader) { std::memset(reader, 0, sizeof *reader); }

}  // namespace

namespace prp_client_internal {

void report(const prp_client_t* client, const char* file, const char* function, int line,
            prp_error_enum_t error) {
    log_builder(client->logging, LOGGING_LEVEL_ERROR, create_tags(0, tag, (const char*)nullptr),
                nullptr, file, function, line, "%s (%08x)", string_from_prp_error_enum(error),
                unsigned(error));
}

// Accepts an empty slot and resets a full one to null, so calling it twice on the same slot is
// harmless. The failure paths here rely on that.
void close_channel(transport_client_t** slot) {
    if (*slot == nullptr) return;
    transport_client_destroy(*slot);
    *slot = nullptr;
}

// Compares the process id reported by the transport with our own. Credentials that cannot be read
// count as a refusal, and the log then shows -1 as the peer. The caller closes the channel.
bool peer_is_this_process(prp_client_t* client, transport_client_t* channel, const char* which) {
    transport_peer_credentials_t peer;
    std::memset(&peer, 0, sizeof peer);
    const bool known = transport_client_get_peer_credentials(channel, &peer) == TRANSPORT_ERROR_NO_ERROR;
    if (known && peer.process_id == getpid()) return true;

    log_builder(client->logging, LOGGING_LEVEL_ERROR, create_tags(0, tag, (const char*)nullptr),
                nullptr, source_file, __func__, __LINE__,
                "in-process %s channel refused: its peer is %s%d, not this process (%d)", which,
                known ? "process " : "an unknown process ", known ? int(peer.process_id) : -1,
                int(getpid()));
    report(client, source_file, __func__, __LINE__, PRP_ERROR_ENUM_UNAUTHORIZED);
    return false;
}

}  // namespace prp_client_internal

extern "C" {

prp_client_timeouts_t prp_client_protocol_timeouts(void) { return protocol_timeouts; }

// A null argument restores the protocol's values. Otherwise all six fields are taken as they are,
// so the caller has to fill in every one.
void prp_client_set_default_timeouts(const prp_client_timeouts_t* timeouts) {
    const prp_client_timeouts_t& t = timeouts != nullptr ? *timeouts : protocol_timeouts;
    const int64_t values[6] = {t.channel_open_us,  t.send_us,          t.response_us,
                               t.response_slice_us, t.timesync_send_us, t.timesync_wait_us};
    for (int i = 0; i < 6; ++i) default_timeouts[i].store(values[i]);
}

prp_client_timeouts_t prp_client_default_timeouts(void) {
    return {default_timeouts[0].load(), default_timeouts[1].load(), default_timeouts[2].load(),
            default_timeouts[3].load(), default_timeouts[4].load(), default_timeouts[5].load()};
}

// Builds the client inside the caller's memory, which must be large enough and aligned for
// prp_client_t and must outlive the client. The out pointer is written only on success; on failure
// everything acquired so far is released again.
prp_error_enum_t prp_client_create(prp_client_t** out, void* memory, size_t memory_size,
                                   const prp_client_config_t* config, logging_setup logging,
                                   prp_accumulator_alloc_t allocator,
                                   prp_client_connected_callback_t connected, void* connected_context) {
    if (memory_size < sizeof(prp_client_t)) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (out == nullptr || memory == nullptr || config == nullptr ||
        reinterpret_cast<uintptr_t>(memory) % alignof(prp_client_t) != 0)
        return PRP_ERROR_ENUM_INVALID_PARAMETER;

    prp_client_t* client = static_cast<prp_client_t*>(memory);
    // The zeroing is what lets prp_client_destroy work on a half-built client: each handle not yet
    // created is null and gets skipped.
    std::memset(client, 0, sizeof *client);
    client->config = *config;
    // The copied URL may fill its array completely, and the terminator keeps the string functions
    // within bounds.
    client->config.url[sizeof client->config.url - 1] = '\0';
    client->logging = logging;
    client->logging.source = "prp-client";
    client->allocator = allocator;
    // Must be decided before connect, because open_channel uses it to choose whether the peer is
    // checked.
    client->in_process =
        std::strncmp(client->config.url, embedded_scheme, embedded_scheme_length) == 0 ? 1 : 0;
    client->send_buffer = client->send_inline;
    client->send_capacity = sizeof client->send_inline;
    client->timeouts = prp_client_default_timeouts();

    // The chain stops at the first step that fails. The context comes first because the mutexes
    // are created from it.
    bool built = (client->sif = sif_context_create(3, 0, 0, client->sif_area, sizeof client->sif_area)) != nullptr &&
                 (client->command_mutex = sif_mutex_create(client->sif)) != nullptr &&
                 (client->subscription_mutex = sif_mutex_create(client->sif)) != nullptr &&
                 (client->timesync_mutex = sif_mutex_create(client->sif)) != nullptr &&
                 prp_accumulator_init(&client->command_accumulator, allocator) == PRP_ERROR_NO_ERROR &&
                 prp_accumulator_init(&client->subscription_accumulator, allocator) == PRP_ERROR_NO_ERROR &&
                 prp_accumulator_init(&client->timesync_accumulator, allocator) == PRP_ERROR_NO_ERROR;
    if (!built) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_INTERNAL);
        prp_client_destroy(client);
        return PRP_ERROR_ENUM_INTERNAL;
    }

    // The precise cause has been logged by connect. The caller sees one code for every connection
    // failure, even when the server answered with another.
    if (connect(client, connected, connected_context) != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        prp_client_destroy(client);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    *out = client;
    return PRP_ERROR_ENUM_NO_ERROR;
}

// Releases what the client holds but not the memory it sits in, which belongs to the caller. It
// takes no locks, so no other thread may still be using the client.
prp_error_enum_t prp_client_destroy(prp_client_t* client) {
    if (client == nullptr) return PRP_ERROR_ENUM_NO_ERROR;
    close_channel(&client->timesync_channel);
    close_channel(&client->subscription_channel);
    close_channel(&client->command_channel);
    if (client->command_accumulator.data != nullptr) prp_accumulator_term(&client->command_accumulator);
    if (client->subscription_accumulator.data != nullptr)
        prp_accumulator_term(&client->subscription_accumulator);
    if (client->timesync_accumulator.data != nullptr) prp_accumulator_term(&client->timesync_accumulator);
    // The mutexes go before the context they were created from.
    sif_mutex** mutexes[] = {&client->command_mutex, &client->subscription_mutex,
                             &client->timesync_mutex};
    for (sif_mutex** mutex : mutexes) {
        if (*mutex != nullptr) sif_mutex_destroy(*mutex);
        *mutex = nullptr;
    }
    if (client->sif != nullptr) sif_context_destroy(client->sif);
    client->sif = nullptr;
    if (client->send_buffer != nullptr && client->send_buffer != client->send_inline)
        client->allocator.free(client->allocator.context, client->send_buffer);
    client->send_buffer = client->send_inline;
    client->send_capacity = sizeof client->send_inline;
    return PRP_ERROR_ENUM_NO_ERROR;
}

prp_error_enum_t prp_client_reconnect(prp_client_t* client, prp_client_connected_callback_t connected,
                                      void* connected_context) {
    if (client == nullptr) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    // Locks in the order command, subscription, timesync, and releases in reverse. Holding all
    // three keeps other lock holders away while the channels and their buffers are replaced.
    sif_mutex* mutexes[] = {client->command_mutex, client->subscription_mutex, client->timesync_mutex};
    for (sif_mutex* mutex : mutexes)
        if (mutex != nullptr) sif_mutex_lock(mutex);

    // Nothing of the old channels may reach the new ones: neither bytes of a
    // frame nor the front half of a record, whose pointer would be garbage.
    prp_accumulator_clear(&client->command_accumulator);
    prp_accumulator_clear(&client->subscription_accumulator);
    prp_accumulator_clear(&client->timesync_accumulator);
    clear_record(&client->command_record);
    clear_record(&client->subscription_record);
    close_channel(&client->command_channel);
    close_channel(&client->subscription_channel);
    close_channel(&client->timesync_channel);

    const prp_error_enum_t result = connect(client, connected, connected_context);

    for (int i = 2; i >= 0; --i)
        if (mutexes[i] != nullptr) sif_mutex_unlock(mutexes[i]);
    // After a failed attempt the channel slots are empty but the client object remains, so the
    // caller can try again or must still destroy it.
    if (result != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_REPORT(client, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

// When the subscription channel exists, this returns with the subscription mutex still locked, so
// that a reconnect cannot destroy the channel under the waiting caller. The caller ends that with
// prp_client_release_wait_object, on which a reconnect will wait.
transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* client) {
    if (client == nullptr || client->subscription_mutex == nullptr) return nullptr;
    // Only tries the lock: if another thread holds it, the caller gets null at once instead of
    // blocking. Neither this null nor the ones around it leave the mutex held, so they must not be
    // followed by a release.
    if (sif_mutex_try_lock(client->subscription_mutex) != 1) return nullptr;
    if (client->subscription_channel == nullptr) {
        sif_mutex_unlock(client->subscription_mutex);
        return nullptr;
    }
    return transport_client_get_wait_object(client->subscription_channel);
}

void prp_client_release_wait_object(prp_client_t* client) {
    if (client != nullptr && client->subscription_mutex != nullptr)
        sif_mutex_unlock(client->subscription_mutex);
}
}
