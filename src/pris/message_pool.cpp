/*
 * Hands out a fixed set of preallocated messages and takes them back, freeing whatever heap data
 * they own on the way. A message goes from the free ring to acquired, may be lent to a client and
 * taken back, and returns to the ring zeroed. The entries array records each message's state and
 * decides whether a move is legal, while the ring holds the messages ready to be taken; the pool's
 * mutex guards both. Releases look up heap data in a constant table of offsets, so one generic
 * loop serves the different message types. Create must succeed before anything is acquired, and
 * destroy needs the other users of the pool to have stopped.
 */
#include "pris/message_pool.h"

#include <cstring>

#include "pris/pris_log.h"

namespace {

constexpr const char* source_file = "message_pool";

// A single blob: the count offset of -1 makes the freeing loop run once, so the stride of 0 is
// never multiplied by anything but 0.
#define PART_BLOB(member)                                                              \
    owned_part_t {                                                                     \
        uint32_t(offsetof(prp_message_t, member.data)),                                \
            int32_t(offsetof(prp_message_t, member.size)), -1, 0, 1                    \
    }
// An array of blobs: the offsets are those of element 0, and the stride is the distance to element
// 1. The blob of element 2 is therefore found at its offset plus 2 * stride.
#define PART_BLOB_LIST(list, count, member, max)                                          \
    owned_part_t {                                                                        \
        uint32_t(offsetof(prp_message_t, list[0].member.data)),                           \
            int32_t(offsetof(prp_message_t, list[0].member.size)),                        \
            int32_t(offsetof(prp_message_t, count)),                                      \
            uint32_t(offsetof(prp_message_t, list[1]) - offsetof(prp_message_t, list[0])), \
            (max)                                                                         \
    }

#define REQUEST payload.command_request.request
#define RESPONSE payload.command_response.response
#define RECORD payload.stream_package.record

// Each row holds the operation, the command or stream id, the number of parts in use and the
// parts. A message type that carries heap data needs a row here: without one its data is not freed
// on release, and the zeroing that follows wipes the pointer to it.
constexpr owned_data_row_t owned_data[] = {
    {PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_DEVICE_CONNECT, 2,
     {PART_BLOB(REQUEST.device_connect.process_path), PART_BLOB(REQUEST.device_connect.process_name)}},
    {PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_CUSTOM, 1, {PART_BLOB(REQUEST.custom.data)}},
    {PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_CALIBRATION_APPLY, 1,
     {PART_BLOB(REQUEST.calibration_apply.data)}},
    {PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_COMMAND_ENUM_CUSTOM, 1, {PART_BLOB(RESPONSE.custom.data)}},
    {PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, 1,
     {PART_BLOB(RESPONSE.calibration_retrieve.data)}},
    {PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, 1,
     {PART_BLOB_LIST(RESPONSE.diagnostic_images_retrieve.images, RESPONSE.diagnostic_images_retrieve.count,
                     data, PRP_DIAGNOSTIC_IMAGES_MAX)}},
    {PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_COMMAND_ENUM_LOGS_RETRIEVE, 1,
     {PART_BLOB_LIST(RESPONSE.logs_retrieve.files, RESPONSE.logs_retrieve.count, data, PRP_LOG_FILES_MAX)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_CUSTOM, 1, {PART_BLOB(RECORD.custom.data)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_IMAGE_COLLECTION, 1,
     {PART_BLOB(RECORD.image_collection.image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, 1,
     {PART_BLOB(RECORD.diagnostics_image.image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, 2,
     {PART_BLOB(RECORD.wearable_limited_image.first_image),
      PART_BLOB(RECORD.wearable_limited_image.second_image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, 1,
     {PART_BLOB(RECORD.secondary_camera_image.image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, 1,
     {PART_BLOB(RECORD.primary_camera_image.image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, 1,
     {PART_BLOB(RECORD.wearable_diagnostics_image.image)}},
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_IMAGE, 1,
     {PART_BLOB(RECORD.wearable_image.image)}},
    // Log entries are terminated texts without a length.
    {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_DEVICE_LOG, 1,
     {{uint32_t(offsetof(prp_message_t, RECORD.device_log.entries[0].text)), -1,
       int32_t(offsetof(prp_message_t, RECORD.device_log.count)),
       uint32_t(sizeof(prp_device_log_entry_t)), PRP_DEVICE_LOG_ENTRIES_MAX}}},
};

#undef REQUEST
#undef RESPONSE
#undef RECORD

// The streams whose packages own data, by id: most releases are of packages
// that own nothing, and need not walk the table.
constexpr uint64_t owning_streams = [] {
    uint64_t mask = 0;
    // A stream with id 5 sets bit 5. Rows of commands are left out because their ids are a
    // separate numbering that would collide with the stream bits.
    for (const owned_data_row_t& row : owned_data)
        if (row.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) mask |= uint64_t{1} << row.id;
    return mask;
}();
static_assert(PRP_STREAMCOUNT <= 64, "a stream id is a bit of owning_streams");

// Command ids and stream ids overlap, so the result means something only together with the
// operation. The 0 for other operations matches no row, since the lookup compares the operation
// too.
uint32_t id_of(const prp_message_t* message) {
    switch (message->operation) {
        case PRP_OPERATION_ENUM_COMMAND_REQUEST: return message->payload.command_request.command;
        case PRP_OPERATION_ENUM_COMMAND_RESPONSE: return message->payload.command_response.command;
        case PRP_OPERATION_ENUM_STREAM_PACKAGE: return message->payload.stream_package.stream;
        default: return 0;
    }
}

unsigned char* at(prp_message_t* message, size_t offset) {
    return reinterpret_cast<unsigned char*>(message) + offset;
}

void on_removed_message_pool(const client_message_t*, void*) {}

// user_data is the pool itself, as message_pool_create passes it to the ring.
void on_discarded_message_pool(const client_message_t*, void* user_data) {
    auto* pool = static_cast<message_pool_t*>(user_data);
    PRIS_ERROR(&pool->log, pool->tag, "Message pool overflow");
}

// Gives the message's index, or -1 for a pointer outside the array or into the middle of a
// message. A pointer 3 * sizeof(prp_message_t) past the start gives 3; one 8 bytes further leaves
// a remainder and gives -1.
int index_of(const message_pool_t* pool, const prp_message_t* message) {
    const prp_message_t* first = pool->messages;
    if (message < first || message >= first + MESSAGE_POOL_SIZE) return -1;
    const auto offset = reinterpret_cast<uintptr_t>(message) - reinterpret_cast<uintptr_t>(first);
    if (offset % sizeof(prp_message_t) != 0) return -1;
    return int(offset / sizeof(prp_message_t));
}

// The mutex is null after a failed create or after destroy; the call then goes on without locking.
void lock(message_pool_t* pool) {
    if (pool->mutex != nullptr) sif_mutex_lock(pool->mutex);
}
void unlock(message_pool_t* pool) {
    if (pool->mutex != nullptr) sif_mutex_unlock(pool->mutex);
}

// How far from its start a message can hold anything but zeros. A package of
// a small sample stream is written only through its stream's record, so the
// rest of its ~4.4 KB is still zero; zeroing that part again would touch
// memory that is cold by the time a message comes back.
size_t written_extent(const prp_message_t* message) {
    // Requests and responses are cleared whole; the shortcut below is for stream packages.
    if (message->operation != PRP_OPERATION_ENUM_STREAM_PACKAGE) return sizeof *message;
    size_t record = 0;
    // A stream may be listed here only if its writers stay within the named record. Bytes written
    // past it would survive the release and show up in the message's next use.
    switch (message->payload.stream_package.stream) {
        case PRP_STREAM_ENUM_GAZE_POINT:
        case PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT: record = sizeof(prp_stream_gaze_point_t); break;
        case PRP_STREAM_ENUM_GAZE_ORIGIN:
        case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED:
        case PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION: record = sizeof(prp_stream_gaze_origin_t); break;
        case PRP_STREAM_ENUM_ADVANCED_GAZE: record = sizeof(prp_stream_advanced_gaze_t); break;
        case PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS: record = sizeof(prp_stream_absolute_eye_openness_t); break;
        case PRP_STREAM_ENUM_HEADPOSE: record = sizeof(prp_stream_headpose_t); break;
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION:
            record = sizeof(prp_stream_low_frequency_head_position_t);
            break;
        default: return sizeof *message;
    }
    // The part before the record is counted as well: if the record began at byte 32 and took 40,
    // the first 72 bytes would be zeroed.
    return offsetof(prp_message_t, payload.stream_package.record) + record;
}

// The caller holds the pool's mutex and has already marked the message free.
void push_locked(message_pool_t* pool, prp_message_t* message) {
    const client_message_t element = {PRIS_INVALID_HANDLE, message};
    circular_buffer_write(&pool->free_ring, &element);
}

// The message is already marked free: clean it and put it in the free ring.
void put_back(message_pool_t* pool, prp_message_t* message) {
    // The owned data goes first, because the memset wipes both the pointers and the operation and
    // id by which they are found. This runs without the lock: the message is in neither the ring
    // nor a releasable state, so no other caller can obtain it.
    message_pool_free_owned_data(&pool->allocator, message);
    std::memset(message, 0, written_extent(message));
    lock(pool);
    push_locked(pool, message);
    unlock(pool);
}

const char* state_name(message_state_t state) {
    switch (state) {
        case MESSAGE_STATE_FREE: return "free";
        case MESSAGE_STATE_ACQUIRED: return "acquired";
        case MESSAGE_STATE_LENT: return "lent to a client";
    }
    return "unknown";
}

// Moves one message from `from` to `to`; false, with an error line, when it is
// not the pool's or not in that state.
bool change_state(message_pool_t* pool, const prp_message_t* message, message_state_t from,
                  message_state_t to, const char* what, const char* function,
                  client_type_t kind = CLIENT_TYPE_COMMAND, pris_handle_t handle = PRIS_INVALID_HANDLE) {
    // The index depends only on the address, so it needs no lock. `function` is the public
    // caller's name, which makes the error line point there rather than here.
    const int index = index_of(pool, message);
    if (index < 0) {
        pris_log::logf(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->tag, source_file, __LINE__, function,
                       "Refused to %s a message that is not from the message pool (%p)", what,
                       static_cast<const void*>(message));
        return false;
    }
    lock(pool);
    const message_state_t state = pool->entries[index].state;
    const bool ok = state == from;
    if (ok) {
        // Test and change happen under one lock, so of two threads releasing or lending the same
        // message only one succeeds. The default kind and handle erase the borrower when a message
        // is taken back.
        pool->entries[index] = {to, kind, handle};
    }
    unlock(pool);
    if (!ok) {
        pris_log::logf(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->tag, source_file, __LINE__, function,
                       "Refused to %s message %d of the message pool: it is %s", what, index,
                       state_name(state));
    }
    return ok;
}

// Moves one message from `from` back to the free ring, as change_state does.
// A message that owns data is cleaned outside the lock, since the allocator may
// be the application's; any other is cleaned and put back in the same step.
bool give_back(message_pool_t* pool, prp_message_t* message, message_state_t from, const char* what,
               const char* function) {
    const int index = index_of(pool, message);
    // With a foreign pointer change_state fails at its own index check; it is called just to log
    // the refusal.
    if (index < 0) return change_state(pool, message, from, MESSAGE_STATE_FREE, what, function);
    lock(pool);
    const message_state_t state = pool->entries[index].state;
    const bool ok = state == from;
    // Must be settled before the memset below, which clears the operation and id that the lookup
    // reads.
    const bool owns = ok && message_pool_owned_data_of(message) != nullptr;
    // Marked free before its data is released, so a second release is refused meanwhile. It cannot
    // be acquired yet either, as it joins the ring only at the push.
    if (ok) pool->entries[index] = {MESSAGE_STATE_FREE, CLIENT_TYPE_COMMAND, PRIS_INVALID_HANDLE};
    if (ok && !owns) {
        std::memset(message, 0, written_extent(message));
        push_locked(pool, message);
    }
    unlock(pool);
    if (!ok) {
        pris_log::logf(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->tag, source_file, __LINE__, function,
                       "Refused to %s message %d of the message pool: it is %s", what, index, state_name(state));
        return false;
    }
    // put_back takes the mutex itself, so it has to come after the unlock.
    if (owns) put_back(pool, message);
    return true;
}

}  // namespace

// Exposes the table itself; `count` may be null.
const owned_data_row_t* message_pool_owned_data(size_t* count) {
    if (count != nullptr) *count = sizeof owned_data / sizeof owned_data[0];
    return owned_data;
}

const owned_data_row_t* message_pool_owned_data_of(const prp_message_t* message) {
    if (message == nullptr) return nullptr;
    const uint32_t id = id_of(message);
    // The id is checked first because shifting a 64-bit value by 64 or more is undefined. Command
    // messages skip this test and go to the table walk.
    if (message->operation == PRP_OPERATION_ENUM_STREAM_PACKAGE && (id >= 64 || (owning_streams >> id & 1) == 0))
        return nullptr;
    for (const owned_data_row_t& row : owned_data)
        if (row.operation == message->operation && row.id == id) return &row;
    return nullptr;
}

// Frees the parts and zeroes their pointers and sizes, so a second call on the same message finds
// nothing to free. Without a free function the fields are still cleared.
void message_pool_free_owned_data(const pris_custom_alloc_t* allocator, prp_message_t* message) {
    const owned_data_row_t* row = message_pool_owned_data_of(message);
    if (row == nullptr) return;
    for (int p = 0; p < row->part_count; ++p) {
        const owned_part_t& part = row->parts[p];
        int32_t count = 1;
        if (part.count_offset >= 0) {
            // The fields are reached by byte offset and copied out, so their widths must match
            // these locals: 32 bits for a count, 64 for a size. The count is clamped to
            // 0..max_count, which keeps the loop inside the array: -1 becomes 0, and a count above
            // the maximum becomes the maximum.
            std::memcpy(&count, at(message, size_t(part.count_offset)), sizeof count);
            if (count < 0) count = 0;
            if (count > part.max_count) count = part.max_count;
        }
        for (int32_t i = 0; i < count; ++i) {
            const size_t base = size_t(i) * part.stride;
            void* pointer = nullptr;
            std::memcpy(&pointer, at(message, part.pointer_offset + base), sizeof pointer);
            // Stays 1 for parts without a size field, such as log texts, so that the pointer alone
            // decides whether to free.
            uint64_t size = 1;
            if (part.size_offset >= 0)
                std::memcpy(&size, at(message, size_t(part.size_offset) + base), sizeof size);
            if (pointer != nullptr && size != 0 && allocator != nullptr && allocator->free_func != nullptr)
                allocator->free_func(allocator->user_data, pointer);
            std::memset(at(message, part.pointer_offset + base), 0, sizeof pointer);
            if (part.size_offset >= 0) std::memset(at(message, size_t(part.size_offset) + base), 0, sizeof size);
        }
    }
}

bool message_pool_create(message_pool_t* pool, const char* tag, const pris_custom_alloc_t* allocator,
                         const pris_log_t* log) {
    // Leaves the pool untouched on a null argument; later failures undo what was made and leave
    // sif null, which destroy takes as nothing to do.
    if (pool == nullptr || tag == nullptr || allocator == nullptr || log == nullptr) return false;
    pool->tag = tag;
    // The structs are copied, so the caller's own may go away, but what user_data refers to must
    // outlive the pool. The tag is kept as a pointer and must stay valid too.
    pool->allocator = *allocator;
    pool->log = *log;
    pool->sif = sif_context_create(1, 0, 0, pool->sif_area, sizeof pool->sif_area);
    pool->mutex = pool->sif != nullptr ? sif_mutex_create(pool->sif) : nullptr;
    // Outside create and destroy, this file touches the ring only while holding the pool's mutex.
    if (pool->mutex == nullptr ||
        !circular_buffer_init_unlocked(&pool->free_ring, on_removed_message_pool, on_discarded_message_pool, pool)) {
        PRIS_ERROR(&pool->log, pool->tag, "Failed to create message pool circular buffer");
        if (pool->mutex != nullptr) sif_mutex_destroy(pool->mutex);
        if (pool->sif != nullptr) sif_context_destroy(pool->sif);
        pool->mutex = nullptr;
        pool->sif = nullptr;
        return false;
    }
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
        prp_init_message(&pool->messages[i]);
        pool->entries[i] = {MESSAGE_STATE_FREE, CLIENT_TYPE_COMMAND, PRIS_INVALID_HANDLE};
        const client_message_t element = {PRIS_INVALID_HANDLE, &pool->messages[i]};
        // Once the loop ends the ring holds MESSAGE_POOL_SIZE messages, matching the entries
        // marked free.
        circular_buffer_write(&pool->free_ring, &element);
    }
    return true;
}

void message_pool_destroy(message_pool_t* pool) {
    // A null sif means never successfully created or already destroyed, so a second call does
    // nothing.
    if (pool == nullptr || pool->sif == nullptr) return;
    circular_buffer_term(&pool->free_ring);
    // Messages still lent (a client that never released them) or held own their
    // data until now.
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
        // Free messages had their data released when they were given back.
        if (pool->entries[i].state == MESSAGE_STATE_FREE) continue;
        message_pool_free_owned_data(&pool->allocator, &pool->messages[i]);
        pool->entries[i].state = MESSAGE_STATE_FREE;
    }
    // The mutex was made from the context, so it goes first.
    sif_mutex_destroy(pool->mutex);
    sif_context_destroy(pool->sif);
    pool->mutex = nullptr;
    pool->sif = nullptr;
}

namespace {

// One message from the free ring when it holds more than `keep`.
bool acquire_beyond(message_pool_t* pool, int keep, client_message_t* element) {
    client_message_t taken;
    lock(pool);
    const bool any = circular_buffer_read_beyond(&pool->free_ring, keep, &taken);
    // Done under the same lock as the read, so a message outside the ring is not seen as free by a
    // later release or lend. The index cannot be -1, since only the pool's own messages are put in
    // the ring.
    if (any) pool->entries[index_of(pool, taken.message)].state = MESSAGE_STATE_ACQUIRED;
    unlock(pool);
    if (!any) {
        PRIS_ERROR(&pool->log, pool->tag, "Failed to allocate message from message pool");
        return false;
    }
    element->handle = PRIS_INVALID_HANDLE;
    element->message = taken.message;
    return true;
}

}  // namespace

// May take the last message, including those message_pool_acquire_package_message leaves behind.
bool message_pool_acquire_client_message(message_pool_t* pool, client_message_t* element) {
    if (pool == nullptr || element == nullptr) return false;
    return acquire_beyond(pool, 0, element);
}

bool message_pool_acquire_package_message(message_pool_t* pool, client_message_t* element) {
    if (pool == nullptr || element == nullptr) return false;
    // The look at what is left and the take are one step under the ring's lock.
    return acquire_beyond(pool, MESSAGE_POOL_REQUEST_RESERVE, element);
}

// Accepts acquired messages only; a lent one must come back through message_pool_unlend or
// message_pool_return_lent. The element keeps its message pointer afterwards, and the caller must
// not use it, as the message may already belong to someone else.
void message_pool_release_client_message(message_pool_t* pool, client_message_t* element) {
    if (pool == nullptr || element == nullptr || element->message == nullptr) return;
    if (!give_back(pool, element->message, MESSAGE_STATE_ACQUIRED, "release", __func__)) return;
    element->handle = PRIS_INVALID_HANDLE;
}

// Records who holds the message, so that message_pool_reclaim can find it if that client goes away
// without releasing it. The caller must have acquired it first.
bool message_pool_lend(message_pool_t* pool, prp_message_t* message, client_type_t kind,
                       pris_handle_t handle) {
    if (pool == nullptr || message == nullptr) return false;
    return change_state(pool, message, MESSAGE_STATE_ACQUIRED, MESSAGE_STATE_LENT, "lend", __func__,
                        kind, handle);
}

// Returns the message to acquired with its contents intact, so it still has to be released or lent
// again.
bool message_pool_unlend(message_pool_t* pool, prp_message_t* message) {
    if (pool == nullptr || message == nullptr) return false;
    return change_state(pool, message, MESSAGE_STATE_LENT, MESSAGE_STATE_ACQUIRED, "take back", __func__);
}

// Goes from lent straight to the ring, freeing the owned data, with no acquired step between.
bool message_pool_return_lent(message_pool_t* pool, prp_message_t* message) {
    if (pool == nullptr || message == nullptr) return false;
    return give_back(pool, message, MESSAGE_STATE_LENT, "release a lent", __func__);
}

// Takes back what is lent to one client and returns how many messages that was. Kind and handle
// must both match, so an equal handle of another kind keeps its messages.
int message_pool_reclaim(message_pool_t* pool, client_type_t kind, pris_handle_t handle) {
    if (pool == nullptr || handle == PRIS_INVALID_HANDLE) return 0;
    int indices[MESSAGE_POOL_SIZE];
    int count = 0;
    lock(pool);
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
        message_pool_entry_t& entry = pool->entries[i];
        if (entry.state != MESSAGE_STATE_LENT || entry.lent_kind != kind || entry.lent_handle != handle)
            continue;
        // Marking under the lock settles a race with the client's own return: whichever comes
        // second finds the message free and leaves it alone.
        entry = {MESSAGE_STATE_FREE, CLIENT_TYPE_COMMAND, PRIS_INVALID_HANDLE};
        indices[count++] = i;
    }
    unlock(pool);
    // Outside the lock, because put_back locks again and may call the application's free function.
    for (int i = 0; i < count; ++i) put_back(pool, &pool->messages[indices[i]]);
    return count;
}

int message_pool_free_count(message_pool_t* pool) {
    if (pool == nullptr) return 0;
    lock(pool);
    // Counts the ring, not the entries, so a message marked free but still being cleaned is not
    // included yet.
    const int count = circular_buffer_count(&pool->free_ring);
    unlock(pool);
    return count;
}
