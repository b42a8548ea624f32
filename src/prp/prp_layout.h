// The wire layout of every PRP block, as data. One description per record says
// where each field lives in memory and which words it takes on the wire; the
// encoder, the decoder and the tests all walk the same description.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prp/prp_types.h"

namespace prp_layout {

enum class kind : uint8_t {
    w32,            // n consecutive 32-bit values (integers or float bits), one word each
    flag,           // n consecutive bools, one word each, 0 or 1
    w64,            // n consecutive 64-bit values, two words each, high word first
    text,           // char[n] in the record, tail offset in the word
    text_ptr,       // const char* in the record, tail offset in the word
    blob,           // prp_blob_t; words: count, tail offset
    list,           // count + array in the record; words: count, tail offset
    inline_list,    // count + array; count word, then the elements in the block itself
    reserved_list,  // nothing in the record; writes an empty list, ignored by the decoder
    zero,           // nothing in the record; writes 0, ignored by the decoder
};

// What the decoder does with a list count above the record's capacity.
enum class over : uint8_t {
    refuse,  // the frame is invalid
    cut,     // keep the first `capacity` elements
    filter,  // keep elements whose first word is below `limit`, up to the capacity
};

struct record;

struct field {
    kind k;
    uint8_t generation;     // first layout generation that carries the field
    uint16_t word;          // first word, within the block or the list element
    uint32_t offset;        // of the value (or of the list's array) in the record
    uint32_t n;             // repeat count; text capacity; list capacity
    uint32_t count_offset;  // list: where the count (int32) lives
    uint32_t stride;        // list: bytes per element in memory
    const record* element;  // list: layout of one element
    over policy;
    uint32_t limit;  // over::filter
};

enum { max_generations = 4 };

struct record {
    const char* name;
    uint32_t memory_size;             // sizeof the record in memory
    uint32_t sizes[max_generations];  // block size per generation; for an element its wire size
    uint8_t generations;
    const field* fields;  // in tail order (the order in which tail items are appended)
    uint16_t field_count;
    // Fills what an older layout did not carry; gets the newest generation read.
    void (*decoded)(void* record, int generation);
};

// Value records by identifier; null where the identifier has no record that may
// be encoded (compound-only streams, values at or past the enumeration's count).
const record* stream_record(uint32_t stream);
const record* compound_stream_record(uint32_t compound_stream);
const record* property_record(uint32_t property);
const record* command_request_record(uint32_t command);
const record* command_response_record(uint32_t command);

// The operation block of each operation (PROPERTY_ENUMERATION_RESPONSE excepted,
// whose count depends on the property), over the fields of prp_operation_union_t.
const record* operation_record(uint32_t operation);

// The generation written for an encoder version, and read from a block of the
// given size by a decoder of that version (-1 when the block is too short).
int encode_generation(const record& r, int32_t version);
int decode_generation(const record& r, uint32_t block_size, int32_t version);

}  // namespace prp_layout
