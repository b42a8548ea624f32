// The records of a device server's clients.
#include <cstring>
#include <new>

#include "pris/pris_log.h"
#include "pris/server.h"

namespace {

constexpr const char* source_file = "server_clients";

// Accumulators get the server's own allocation callbacks and user data, so their memory goes
// through the same allocator as the record that holds them.
prp_accumulator_alloc_t accumulator_allocator(const server_t* server) {
    return {server->allocator.user_data, server->allocator.malloc_func, server->allocator.free_func};
}

// The checks every record creation shares; false when it must give up.
template <typename Record>
pris_error_t allocate_record(server_t* server, int32_t client_id, Record** out, const char* name,
                             const char* function, int line, Record** record) {
    // All three kinds of record log under the command channel's URL, whichever channel the client
    // connected on.
    const char* tag = server->urls[CLIENT_TYPE_COMMAND];
    if (out == nullptr) {
        pris_log::logf(&server->log, PRIS_LOG_LEVEL_ERROR, tag, source_file, line, function,
                       "Invalid parameter (client), failed to create %s client for client %d", name,
                       client_id);
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // Zero is a valid transport id; only negative ones are refused. Both parameter checks come
    // before the allocation, so a refusal leaves nothing to free.
    if (client_id < 0) {
        pris_log::logf(&server->log, PRIS_LOG_LEVEL_ERROR, tag, source_file, line, function,
                       "Invalid parameter (client_id), failed to create %s client for client %d", name,
                       client_id);
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // The record now belongs to the calling creator, which must either hand it out or have it
    // freed.
    void* memory = server->allocator.malloc_func(server->allocator.user_data, sizeof(Record));
    if (memory == nullptr) {
        pris_log::logf(&server->log, PRIS_LOG_LEVEL_ERROR, tag, source_file, line, function,
                       "Failed to allocate %s client ( size : %d ) for client %d", name,
                       int(sizeof(Record)), client_id);
        return PRIS_ERROR_ALLOCATION_FAILED;
    }
    std::memset(memory, 0, sizeof(Record));
    *record = new (memory) Record;
    (*record)->transport_id = client_id;
    return PRIS_ERROR_NO_ERROR;
}

// Takes over the record when it fails: the record has been freed by the time an error is returned,
// so the caller must return without touching it. Whatever the accumulator reports becomes
// PRIS_ERROR_INTERNAL; the precise reason appears only in the log.
template <typename Record>
pris_error_t start_accumulator(server_t* server, Record* record, const char* name, const char* function,
                               int line) {
    const prp_error_t error = prp_accumulator_init(&record->accumulator, accumulator_allocator(server));
    if (error == PRP_ERROR_NO_ERROR) return PRIS_ERROR_NO_ERROR;
    // Logged before the free because the message reads the transport id from the record.
    pris_log::logf(&server->log, PRIS_LOG_LEVEL_ERROR, server->urls[CLIENT_TYPE_COMMAND], source_file,
                   line, function, "Failed to create PRP accumulator for %s client %d (reason : %s)", name,
                   record->transport_id, string_from_prp_error(error));
    server->allocator.free_func(server->allocator.user_data, record);
    return PRIS_ERROR_INTERNAL;
}

}  // namespace

// The caller's pointer is written only once every step has succeeded; on failure it keeps its old
// value, so it must not be read without checking the result.
pris_error_t command_client_create(server_t* server, int32_t client_id, int32_t process_id,
                                   command_client_t** out) {
    if (server == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    command_client_t* client = nullptr;
    // The function name and line are passed in so that the log names this creator instead of the
    // shared helper.
    pris_error_t error = allocate_record(server, client_id, out, "command", __func__, __LINE__, &client);
    if (error != PRIS_ERROR_NO_ERROR) return error;
    client->handshake_finished = false;
    client->process_id = process_id;
    client->logging = pris_prp_logging(&server->log);
    client->field_of_use = 0;
    // Unpaired is marked by the invalid handle, set explicitly instead of being left to the zeroed
    // memory.
    client->paired_subscription = PRIS_INVALID_HANDLE;
    error = start_accumulator(server, client, "command", __func__, __LINE__);
    if (error != PRIS_ERROR_NO_ERROR) return error;
    *out = client;
    return PRIS_ERROR_NO_ERROR;
}

// With no accumulator to start, allocation is the last step that can fail here, and destruction
// has only the record to free.
pris_error_t subscription_client_create(server_t* server, int32_t client_id, subscription_client_t** out) {
    if (server == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    subscription_client_t* client = nullptr;
    const pris_error_t error =
        allocate_record(server, client_id, out, "subscription", __func__, __LINE__, &client);
    if (error != PRIS_ERROR_NO_ERROR) return error;
    client->paired_command = PRIS_INVALID_HANDLE;
    *out = client;
    return PRIS_ERROR_NO_ERROR;
}

pris_error_t timesync_client_create(server_t* server, int32_t client_id, timesync_client_t** out) {
    if (server == nullptr) return PRIS_ERROR_INVALID_PARAMETER;
    timesync_client_t* client = nullptr;
    pris_error_t error = allocate_record(server, client_id, out, "timesync", __func__, __LINE__, &client);
    if (error != PRIS_ERROR_NO_ERROR) return error;
    client->logging = pris_prp_logging(&server->log);
    error = start_accumulator(server, client, "timesync", __func__, __LINE__);
    if (error != PRIS_ERROR_NO_ERROR) return error;
    *out = client;
    return PRIS_ERROR_NO_ERROR;
}

// Frees the record alone; its handle and list entries are not touched here. The accumulator is
// terminated first because it lives inside the record and would be unreachable after the free.
void command_client_destroy(server_t* server, command_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    prp_accumulator_term(&client->accumulator);
    server->allocator.free_func(server->allocator.user_data, client);
}

void subscription_client_destroy(server_t* server, subscription_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    server->allocator.free_func(server->allocator.user_data, client);
}

void timesync_client_destroy(server_t* server, timesync_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    prp_accumulator_term(&client->accumulator);
    server->allocator.free_func(server->allocator.user_data, client);
}
