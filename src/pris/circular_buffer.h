// The queues of a device and the pool's free list: rings that hold one element
// less than their slots, never block and never grow. A write into a full ring
// drops the oldest element and reports it, so that its message can go home.
#pragma once

#include <cstdint>

#include "pris/pris_capacity.h"
#include "pris/pris_handle.h"
#include "prp/prp_types.h"
#include "sif/sif.h"

struct client_message_t {
    pris_handle_t handle;
    prp_message_t* message;
};

typedef void (*circular_buffer_callback_t)(const client_message_t* element, void* user_data);

struct circular_buffer_t {
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(1, 0, 0)];
    sif_ctx* sif;
    sif_mutex* mutex;
    int32_t capacity;
    int32_t read_index;
    int32_t write_index;
    client_message_t elements[CIRCULAR_BUFFER_CAPACITY];
    // An element that leaves unread (cleared, terminated or dropped).
    circular_buffer_callback_t on_removed;
    // The element a write into the full ring drops, before on_removed.
    circular_buffer_callback_t on_discarded;
    void* user_data;
};

bool circular_buffer_init(circular_buffer_t* ring, circular_buffer_callback_t on_removed,
                          circular_buffer_callback_t on_discarded, void* user_data);
// A ring without a mutex of its own, for an owner that holds its own lock
// around every call.
bool circular_buffer_init_unlocked(circular_buffer_t* ring, circular_buffer_callback_t on_removed,
                                   circular_buffer_callback_t on_discarded, void* user_data);
void circular_buffer_term(circular_buffer_t* ring);
void circular_buffer_write(circular_buffer_t* ring, const client_message_t* element);
bool circular_buffer_read(circular_buffer_t* ring, client_message_t* element);
int circular_buffer_read_multiple(circular_buffer_t* ring, client_message_t* elements, int count);
// The same, telling in `left` how many elements stay in the ring.
int circular_buffer_read_multiple_left(circular_buffer_t* ring, client_message_t* elements, int count, int* left);
// on_removed runs for each element with the ring's mutex held.
void circular_buffer_clear(circular_buffer_t* ring);
int circular_buffer_count(circular_buffer_t* ring);
// The oldest element when the ring holds more than `keep`; false otherwise.
bool circular_buffer_read_beyond(circular_buffer_t* ring, int keep, client_message_t* element);
