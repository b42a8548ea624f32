#include "pris/statistics.h"

#include "pris/server.h"

namespace {

bool reports_clients(const pris_statistics_logger_t* logger) {
    return logger != nullptr && logger->open != nullptr && logger->close != nullptr &&
           logger->client_key != nullptr;
}

}  // namespace

uint64_t statistics_client_id(pris_handle_t handle) {
    return (uint64_t(pris_handle_generation(handle)) << 32) | pris_handle_slot(handle);
}

void statistics_client_disconnected(server_t* server, pris_handle_t handle) {
    if (server == nullptr || !reports_clients(server->statistics)) return;
    const pris_statistics_logger_t* logger = server->statistics;
    const uint64_t id = statistics_client_id(handle);
    logger->client_key(logger->user_data, id, "velmo.usages.client.disconnected", "");
    logger->close(logger->user_data, id);
}
