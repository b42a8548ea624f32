/*
 * Holds the bytes of one channel in order, with the oldest at the front: adding appends, consuming
 * shifts the rest down. Data moves from the inline buffer to allocated memory once, then between
 * allocations as it grows, and stays there until term. Init must come first, because a capacity of
 * 0 makes adding fail.
 */
#include "prp/prp_accumulator.h"

#include <cstring>

#include "prp/prp_codec.h"
#include "prp/prp_wire.h"

using prp_wire::get32;

prp_error_t prp_peek_message_size(const void* data, size_t size, uint32_t* frame_size) {
    if (data == nullptr || frame_size == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;
    *frame_size = get32(static_cast<const uint8_t*>(data) + 4) + uint32_t{PRP_FRAME_HEADER_SIZE};
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_init(prp_accumulator_t* accumulator, prp_accumulator_alloc_t allocator) {
    if (accumulator == nullptr || allocator.alloc == nullptr || allocator.free == nullptr)
        return PRP_ERROR_INVALID_PARAMETER;
    // The pointer leads into the struct itself, so a byte copy of the struct would still point at
    // the original's storage.
    accumulator->data = accumulator->inline_buffer;
    accumulator->capacity = PRP_ACCUMULATOR_INLINE_SIZE;
    accumulator->size = 0;
    accumulator->allocator = allocator;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_term(prp_accumulator_t* accumulator) {
    if (accumulator == nullptr || accumulator->data == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (accumulator->data != accumulator->inline_buffer)
        accumulator->allocator.free(accumulator->allocator.context, accumulator->data);
    // Done after the free, since it wipes the allocator too. The null data then makes a second
    // term return PRP_ERROR_INVALID_PARAMETER.
    std::memset(accumulator, 0, sizeof *accumulator);
    return PRP_ERROR_NO_ERROR;
}

namespace {

// The frame size that growth may plan for: only a header that checks out counts,
// so that stray bytes cannot make the buffer balloon.
uint64_t announced_frame_size(const prp_accumulator_t* a) {
    uint32_t frame_size = 0;
    if (prp_peek_message_size(a->data, a->size, &frame_size) != PRP_ERROR_NO_ERROR) return 0;
    // Reads the body size again because the peeked sum wraps in 32 bits: a body of 0xFFFFFFF8
    // peeks as 4 but comes out here as 4294967300.
    uint32_t n = get32(a->data + 4);
    if (get32(a->data) != PRP_FRAME_MAGIC || get32(a->data + 8) != (n ^ PRP_FRAME_MAGIC)) return 0;
    return uint64_t(n) + PRP_FRAME_HEADER_SIZE;
}

}  // namespace

prp_error_t prp_accumulator_add_data(prp_accumulator_t* accumulator, const void* bytes, size_t count) {
    if (accumulator == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (accumulator->capacity == 0) return PRP_ERROR_INTERNAL;
    if (bytes == nullptr || count == 0) return PRP_ERROR_INVALID_PARAMETER;

    prp_accumulator_t* a = accumulator;
    if (count > a->capacity - a->size) {
        // Looks only at bytes already held; a header arriving in this call counts at the next
        // growth.
        uint64_t frame = announced_frame_size(a);
        // A header announcing more than any frame may hold is refused, not buffered.
        if (frame > PRP_FRAME_SIZE_MAX) return PRP_ERROR_INTERNAL;
        uint64_t needed = a->size + count;
        // Room for the whole frame at once spares growing on each read. With 4000 bytes held, 200
        // arriving and a frame of 10012 announced, the capacity becomes 16384; without the header
        // it would be 8192.
        if (frame > needed) needed = frame;
        // The next power of two, in 32 bits: anything beyond 2^31 cannot be had.
        if (needed > (uint64_t{1} << 31)) return PRP_ERROR_INTERNAL;
        // Subtracting 1 first keeps an exact power as it is: 8192 gives 8191, whose bits are all
        // set, and adding 1 gives 8192 again.
        uint32_t capacity = uint32_t(needed) - 1;
        capacity |= capacity >> 1;
        capacity |= capacity >> 2;
        capacity |= capacity >> 4;
        capacity |= capacity >> 8;
        capacity |= capacity >> 16;
        capacity += 1;
        auto* grown = static_cast<uint8_t*>(a->allocator.alloc(a->allocator.context, capacity));
        // The old buffer is still in place here, so a failed allocation loses no bytes already
        // held.
        if (grown == nullptr) return PRP_ERROR_INTERNAL;
        if (a->size != 0) std::memcpy(grown, a->data, a->size);
        if (a->data != a->inline_buffer) a->allocator.free(a->allocator.context, a->data);
        a->data = grown;
        a->capacity = capacity;
    }
    std::memcpy(a->data + a->size, bytes, count);
    a->size += count;
    return PRP_ERROR_NO_ERROR;
}

// Messages decoded from the buffer point into it, so they must be finished with before their bytes
// are consumed. The ranges may overlap, hence memmove.
prp_error_t prp_accumulator_consume_data(prp_accumulator_t* accumulator, size_t count) {
    if (accumulator == nullptr || count > accumulator->size) return PRP_ERROR_INVALID_PARAMETER;
    if (count == 0) return PRP_ERROR_NO_ERROR;
    accumulator->size -= count;
    if (accumulator->size != 0)
        std::memmove(accumulator->data, accumulator->data + count, accumulator->size);
    return PRP_ERROR_NO_ERROR;
}

// Keeps the buffer and its capacity for reuse.
prp_error_t prp_accumulator_clear(prp_accumulator_t* accumulator) {
    if (accumulator == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    accumulator->size = 0;
    return PRP_ERROR_NO_ERROR;
}
