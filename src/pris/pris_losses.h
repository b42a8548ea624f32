// Stream packages an embedded service lost in this process (a full pool, a
// full ring, a subscriber too slow to read), for its client to tell.
#pragma once

#include <cstdint>

#include "kavri/pris.h"

// Packages of the stream (or compound stream) id lost since the last take,
// summed over the service's devices; the count starts again at 0.
uint32_t pris_embedded_take_lost_packages(pris_t* service, bool compound, uint32_t id);
