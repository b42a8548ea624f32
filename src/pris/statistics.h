// Usage statistics of a threaded service, reported to its statistics logger.
#pragma once

#include "kavri/pris.h"
#include "pris/pris_handle.h"

struct server_t;

// The client id the logger sees: the handle with its two halves swapped.
uint64_t statistics_client_id(pris_handle_t handle);
// A command client's record was destroyed.
void statistics_client_disconnected(server_t* server, pris_handle_t handle);
