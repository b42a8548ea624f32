/*
 * Queues client messages by value in a fixed array, first in, first out, with a read and a write
 * index that wrap around. Equal indices mean empty, which is why one slot stays free between
 * calls: a full ring would otherwise look like an empty one. Operations lock the ring's mutex if
 * it has one. An element that is read belongs to the reader, while one that leaves unread goes to
 * the callbacks given at init.
 */
#include "pris/circular_buffer.h"

#include <cstring>

namespace {

int advance(int index) { return (index + 1) % CIRCULAR_BUFFER_CAPACITY; }

void lock(circular_buffer_t* ring) {
    if (ring->mutex != nullptr) sif_mutex_lock(ring->mutex);
}
void unlock(circular_buffer_t* ring) {
    if (ring->mutex != nullptr) sif_mutex_unlock(ring->mutex);
}

}  // namespace

namespace {

// Zeroing first means that sif is null after a failed init, so circular_buffer_term then does
// nothing. The context is built in the ring's own sif_area, so an initialised ring has to stay at
// its address.
bool init(circular_buffer_t* ring, circular_buffer_callback_t on_removed, circular_buffer_callback_t on_discarded,
          void* user_data, bool with_mutex) {
    if (ring == nullptr) return false;
    std::memset(ring, 0, sizeof *ring);
    ring->capacity = CIRCULAR_BUFFER_CAPACITY;
    ring->sif = sif_context_create(1, 0, 0, ring->sif_area, sizeof ring->sif_area);
    if (ring->sif == nullptr) return false;
    if (with_mutex && (ring->mutex = sif_mutex_create(ring->sif)) == nullptr) {
        sif_context_destroy(ring->sif);
        ring->sif = nullptr;
        return false;
    }
    ring->on_removed = on_removed;
    ring->on_discarded = on_discarded;
    ring->user_data = user_data;
    return true;
}

}  // namespace

bool circular_buffer_init(circular_buffer_t* ring, circular_buffer_callback_t on_removed,
                          circular_buffer_callback_t on_discarded, void* user_data) {
    return init(ring, on_removed, on_discarded, user_data, true);
}

bool circular_buffer_init_unlocked(circular_buffer_t* ring, circular_buffer_callback_t on_removed,
                                   circular_buffer_callback_t on_discarded, void* user_data) {
    return init(ring, on_removed, on_discarded, user_data, false);
}

// Elements still queued go to on_removed, so whatever that callback hands them to must still
// exist. Setting sif to null makes a second call harmless.
void circular_buffer_term(circular_buffer_t* ring) {
    if (ring == nullptr || ring->sif == nullptr) return;
    circular_buffer_clear(ring);
    if (ring->mutex != nullptr) sif_mutex_destroy(ring->mutex);
    sif_context_destroy(ring->sif);
    ring->mutex = nullptr;
    ring->sif = nullptr;
}

void circular_buffer_write(circular_buffer_t* ring, const client_message_t* element) {
    if (ring == nullptr || element == nullptr) return;
    bool dropped = false;
    client_message_t oldest = {};
    lock(ring);
    ring->elements[ring->write_index] = *element;
    ring->write_index = advance(ring->write_index);
    // Equal indices after the advance mean that the last free slot was filled. In a ring of 8
    // slots with read 0 and write 7, the write wraps to 0, the element at 0 is copied out and read
    // moves to 1.
    if (ring->write_index == ring->read_index) {
        oldest = ring->elements[ring->read_index];
        ring->read_index = advance(ring->read_index);
        dropped = true;
    }
    unlock(ring);
    if (!dropped) return;
    // The callbacks run after the unlock and on a copy, because another writer may already be
    // filling the freed slot.
    if (ring->on_discarded != nullptr) ring->on_discarded(&oldest, ring->user_data);
    if (ring->on_removed != nullptr) ring->on_removed(&oldest, ring->user_data);
}

bool circular_buffer_read(circular_buffer_t* ring, client_message_t* element) {
    if (ring == nullptr || element == nullptr) return false;
    lock(ring);
    const bool any = ring->read_index != ring->write_index;
    if (any) {
        *element = ring->elements[ring->read_index];
        ring->read_index = advance(ring->read_index);
    }
    unlock(ring);
    return any;
}

bool circular_buffer_read_beyond(circular_buffer_t* ring, int keep, client_message_t* element) {
    if (ring == nullptr || element == nullptr) return false;
    lock(ring);
    // Adding the capacity keeps the difference positive after a wrap: with 8 slots, write 1 and
    // read 6 give (1 - 6 + 8) % 8 = 3. With a keep of 2 the oldest of these is taken, and the next
    // call returns false.
    const int count =
        (ring->write_index - ring->read_index + CIRCULAR_BUFFER_CAPACITY) % CIRCULAR_BUFFER_CAPACITY;
    const bool any = count > keep;
    if (any) {
        *element = ring->elements[ring->read_index];
        ring->read_index = advance(ring->read_index);
    }
    unlock(ring);
    return any;
}

int circular_buffer_read_multiple(circular_buffer_t* ring, client_message_t* elements, int count) {
    int left = 0;
    return circular_buffer_read_multiple_left(ring, elements, count, &left);
}

// Elements and remainder are taken under one lock, so no write can fall between them. The left
// pointer is written before the checks and must not be null.
int circular_buffer_read_multiple_left(circular_buffer_t* ring, client_message_t* elements, int count, int* left) {
    *left = 0;
    if (ring == nullptr || elements == nullptr || count <= 0) return 0;
    int taken = 0;
    lock(ring);
    while (taken < count && ring->read_index != ring->write_index) {
        elements[taken++] = ring->elements[ring->read_index];
        ring->read_index = advance(ring->read_index);
    }
    *left = (ring->write_index - ring->read_index + CIRCULAR_BUFFER_CAPACITY) % CIRCULAR_BUFFER_CAPACITY;
    unlock(ring);
    return taken;
}

void circular_buffer_clear(circular_buffer_t* ring) {
    if (ring == nullptr) return;
    lock(ring);
    // Without on_removed nobody has to hear of the elements, so moving one index empties the ring.
    if (ring->on_removed == nullptr) {
        ring->read_index = ring->write_index;
    } else {
        while (ring->read_index != ring->write_index) {
            const client_message_t element = ring->elements[ring->read_index];
            ring->read_index = advance(ring->read_index);
            ring->on_removed(&element, ring->user_data);
        }
    }
    unlock(ring);
}

int circular_buffer_count(circular_buffer_t* ring) {
    if (ring == nullptr) return 0;
    lock(ring);
    const int count =
        (ring->write_index - ring->read_index + CIRCULAR_BUFFER_CAPACITY) % CIRCULAR_BUFFER_CAPACITY;
    unlock(ring);
    return count;
}
