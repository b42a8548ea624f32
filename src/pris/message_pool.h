// The preallocated messages of a device, handed out and taken back through a
// free ring. Each message's state is tracked (free, acquired, lent to a client),
// so a message is never twice in the free ring and a release of a message the
// pool does not hand out is refused with an error line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavri/pris.h"
#include "pris/circular_buffer.h"
#include "pris/pris_capacity.h"
#include "pris/pris_handle.h"
#include "prp/prp_types.h"
#include "sif/sif.h"

enum message_state_t : uint8_t {
    MESSAGE_STATE_FREE = 0,
    MESSAGE_STATE_ACQUIRED = 1,
    MESSAGE_STATE_LENT = 2,  // handed to a client in process; it releases it
};

struct message_pool_entry_t {
    message_state_t state;
    client_type_t lent_kind;
    pris_handle_t lent_handle;
};

struct message_pool_t {
    prp_message_t messages[MESSAGE_POOL_SIZE];
    circular_buffer_t free_ring;
    const char* tag;  // not owned
    pris_custom_alloc_t allocator;
    pris_log_t log;
    alignas(8) unsigned char sif_area[SIF_CONTEXT_SIZE(1, 0, 0)];
    sif_ctx* sif;
    sif_mutex* mutex;  // guards entries and the free ring; taken inside the device rings' mutexes
    message_pool_entry_t entries[MESSAGE_POOL_SIZE];
};

// Data a message owns, by operation and id: each part is a pointer at
// pointer_offset in the message (with its length at size_offset, or -1 for a
// terminated text), repeated count times (count_offset, an int32, or -1 for one)
// at stride bytes, at most max_count times.
struct owned_part_t {
    uint32_t pointer_offset;
    int32_t size_offset;
    int32_t count_offset;
    uint32_t stride;
    int32_t max_count;
};

enum { OWNED_PARTS_MAX = 2 };

struct owned_data_row_t {
    prp_operation_enum_t operation;
    uint32_t id;  // the command of requests and responses, the stream of packages
    int32_t part_count;
    owned_part_t parts[OWNED_PARTS_MAX];
};

// The rows of the table, and the row of a message (NULL when it owns nothing).
const owned_data_row_t* message_pool_owned_data(size_t* count);
const owned_data_row_t* message_pool_owned_data_of(const prp_message_t* message);
// Frees every part a message owns and clears its pointers and lengths.
void message_pool_free_owned_data(const pris_custom_alloc_t* allocator, prp_message_t* message);

bool message_pool_create(message_pool_t* pool, const char* tag, const pris_custom_alloc_t* allocator,
                         const pris_log_t* log);
// Frees what every message outside the free ring still owns.
void message_pool_destroy(message_pool_t* pool);
// The element's handle is the invalid handle; the caller sets it.
bool message_pool_acquire_client_message(message_pool_t* pool, client_message_t* element);
// The same for a stream package or notification: refused once only the
// request reserve is left.
bool message_pool_acquire_package_message(message_pool_t* pool, client_message_t* element);
// Frees what the message owns, zeroes it and puts it back. Only an acquired
// message comes back; anything else is refused with an error line.
void message_pool_release_client_message(message_pool_t* pool, client_message_t* element);

// An acquired message about to be handed to a client in process, marked with the
// receiving client's kind and handle. Marked before the send: the client may
// release it at once.
bool message_pool_lend(message_pool_t* pool, prp_message_t* message, client_type_t kind,
                       pris_handle_t handle);
// A send that failed: the message is the service's again.
bool message_pool_unlend(message_pool_t* pool, prp_message_t* message);
// The client's release: returns the message when it is lent; refused otherwise.
bool message_pool_return_lent(message_pool_t* pool, prp_message_t* message);
// Every message lent to this client comes back (its peer can no longer read them).
int message_pool_reclaim(message_pool_t* pool, client_type_t kind, pris_handle_t handle);

int message_pool_free_count(message_pool_t* pool);
