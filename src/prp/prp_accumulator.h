// Reassembly buffer of one PRP channel: collects received bytes until a whole
// frame sits at its front. It starts on storage of its own and takes memory from
// the caller's allocator only when a frame (or one read) does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prp/prp_types.h"

extern "C" {

typedef struct prp_accumulator_alloc_t {
    void* context;
    void* (*alloc)(void* context, size_t size);
    void (*free)(void* context, void* pointer);
} prp_accumulator_alloc_t;

enum { PRP_ACCUMULATOR_INLINE_SIZE = 4096 };

// Callers read `data` and `size` directly to decode, then consume what they decoded.
typedef struct prp_accumulator_t {
    uint8_t* data;
    uint64_t capacity;  // 0 before init and after term
    uint64_t size;
    prp_accumulator_alloc_t allocator;
    uint8_t inline_buffer[PRP_ACCUMULATOR_INLINE_SIZE];
} prp_accumulator_t;

// The frame length announced by the header at `data` (body size + 12, in 32 bits);
// the magic is not checked. 2 while 12 bytes or fewer are at hand.
prp_error_t prp_peek_message_size(const void* data, size_t size, uint32_t* frame_size);

prp_error_t prp_accumulator_init(prp_accumulator_t* accumulator, prp_accumulator_alloc_t allocator);
prp_error_t prp_accumulator_term(prp_accumulator_t* accumulator);
prp_error_t prp_accumulator_add_data(prp_accumulator_t* accumulator, const void* bytes, size_t count);
prp_error_t prp_accumulator_consume_data(prp_accumulator_t* accumulator, size_t count);
prp_error_t prp_accumulator_clear(prp_accumulator_t* accumulator);
}
