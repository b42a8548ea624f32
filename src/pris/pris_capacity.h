// Every fixed capacity of the IPC service in one place, and what ties them
// together. A device's pool holds what one processing step of a module can
// queue, and every ring that carries pool messages has room for the whole
// pool, so that a step that delivers its packages never drops one.
#pragma once

enum {
    // What one drain of the legacy module's rings can queue at most: its gaze
    // ring holds this many samples...
    PRIS_MODULE_GAZE_RING_ENTRIES = 511,
    // ...each feeding up to this many streams (gaze point, advanced gaze, gaze
    // origin, eye position normalized, absolute eye openness)...
    PRIS_MODULE_GAZE_STREAMS = 5,
    // ...its wearable and head-pose rings this many each...
    PRIS_MODULE_SAMPLE_RING_ENTRIES = 255,
    // ...and its small rings (presence, notifications, image collections,
    // custom data, diagnostics images) this many entries together.
    PRIS_MODULE_SMALL_RING_ENTRIES = 9 + 15 + 19 + 4 + 4,
    PRIS_MODULE_DRAIN_PACKAGES_MAX = PRIS_MODULE_GAZE_RING_ENTRIES * PRIS_MODULE_GAZE_STREAMS +
                                     2 * PRIS_MODULE_SAMPLE_RING_ENTRIES + PRIS_MODULE_SMALL_RING_ENTRIES,

    MESSAGE_POOL_SIZE = 3136,
    // Left by stream packages and notifications to requests and their answers:
    // a burst of module callbacks must not leave a client's request without a
    // message (an in-process request's message lives on the requester's stack
    // only until its wait ends). A device takes two command and two timesync
    // clients, each with one request and its answer in flight.
    MESSAGE_POOL_REQUEST_RESERVE = 8,

    // Slots of every ring; a ring holds one element less.
    CIRCULAR_BUFFER_CAPACITY = MESSAGE_POOL_SIZE + 1,

    // Packages one fan-out read takes at a time; a pass reads on until it has
    // sent what was queued when it started.
    DEVICE_SEND_BATCH = 128,
    DEVICE_SUBSCRIPTIONS_MAX = 144,
    // Client slots of each channel (command, subscription, timesync).
    SERVER_CLIENTS_PER_CHANNEL = 2,
};

static_assert(MESSAGE_POOL_SIZE - MESSAGE_POOL_REQUEST_RESERVE >= PRIS_MODULE_DRAIN_PACKAGES_MAX,
              "one drain of the module's rings must fit the pool beside the request reserve");
static_assert(CIRCULAR_BUFFER_CAPACITY - 1 >= MESSAGE_POOL_SIZE,
              "the free ring and every ring of pool messages must hold the whole pool");
static_assert(MESSAGE_POOL_REQUEST_RESERVE >= 4 * SERVER_CLIENTS_PER_CHANNEL,
              "a request and its answer for every command and timesync client");
