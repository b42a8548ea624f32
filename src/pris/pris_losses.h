// Stream packages an embedded service lost in this process (a full pool, a
// full ring, a subscriber too slow to read), for its client to tell.
#pragma once

#include <cstdint>

#include "kavri/pris.h"
#include "prp/prp_types.h"

// Packages lost since the last take, summed over the service's devices and
// added to `streams` by stream id and to `compounds` by compound stream id; the
// counts start again at 0. One walk of the device list takes every id, and
// none is made while no device counted a loss since the last take. False
// when nothing was lost.
bool pris_embedded_take_lost_packages(pris_t* service, uint64_t (&streams)[PRP_STREAMCOUNT],
                                      uint64_t (&compounds)[PRP_COMPOUNDSTREAMCOUNT]);
