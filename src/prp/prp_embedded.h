// In-process PRP: on a "prp-embedded://" connection the command and subscription
// channels carry one 24-byte record per message that passes it by reference, in
// host byte order, instead of a serialised frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prp/prp_types.h"

extern "C" {

typedef void (*prp_embedded_release_t)(prp_message_t* message, void* context);

// Client to server: no release function; the server copies the message, with all
// it points to, when it reads the record. Server to client: the client owns the
// message until it has called the release function (when there is one).
typedef struct prp_embedded_record_t {
    prp_message_t* message;
    prp_embedded_release_t release;
    void* release_context;
} prp_embedded_record_t;

// Assembles records from reads that may split them; survives between reads.
typedef struct prp_embedded_reader_t {
    uint8_t area[sizeof(prp_embedded_record_t)];
    uint32_t count;
} prp_embedded_reader_t;

// Takes bytes from `data` until the record area is full and returns how many it
// took. When that completes a record, *record receives it, *complete is set and
// the area starts over; further bytes of the read are left to the caller.
size_t prp_embedded_reader_feed(prp_embedded_reader_t* reader, const void* data, size_t size,
                                prp_embedded_record_t* record, bool* complete);
}

static_assert(sizeof(prp_embedded_record_t) == 24);
static_assert(offsetof(prp_embedded_record_t, release) == 8);
static_assert(offsetof(prp_embedded_record_t, release_context) == 16);
