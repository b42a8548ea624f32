// Samples of a device's streams lost in this process, for the layer above the
// streaming client (not exported).
#pragma once

#include <cstdint>

#include "kavri/kavri.h"

// How the layer above names a stream whose losses it takes.
enum kavri_lost_family_t : int32_t {
    KAVRI_LOST_STREAM = 0,           // a kavri_stream_t
    KAVRI_LOST_INTERNAL_STREAM = 1,  // a kavri_internal_stream_t
    KAVRI_LOST_NOTIFICATIONS = 2,    // the device's notifications; the stream is not read
};

// The samples of the stream lost in gaps that have closed since the last take;
// the count starts again at 0. 0 for a stream that cannot lose samples here.
uint64_t kavri_device_take_lost_samples(kavri_device_t* device, kavri_lost_family_t family, int32_t stream);
// Whether samples were told lost since the last call; their counts stay until
// taken. A count told after the call is found by the next.
bool kavri_device_take_any_lost(kavri_device_t* device);
// The device's loss slot of the stream (device_loss_slot_t), or -1.
int device_loss_slot(kavri_lost_family_t family, int32_t stream);
