// Samples of a device's streams lost in this process, for the layer above the
// streaming client (not exported).
#pragma once

#include <cstdint>

#include "kavri/kavri.h"

// The samples of the stream (kavri_stream_t) lost in gaps that have closed
// since the last take; the count starts again at 0.
uint64_t kavri_device_take_lost_samples(kavri_device_t* device, int32_t stream);
