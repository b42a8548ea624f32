// PRP frames: a 12-byte header (magic "KPRP", body size N, N XOR magic) and a
// body of size-prefixed blocks, each followed by the tail of its variable data.
// The codec keeps no state, allocates nothing and copies no blob: a decoded message
// points into the bytes it was decoded from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "prp/prp_types.h"

enum : uint32_t {
    PRP_FRAME_MAGIC = 0x5052504B,
    PRP_FRAME_HEADER_SIZE = 12,
    // Newest layout generation; every caller in the system passes it.
    PRP_VERSION_NEWEST = 0x7fffffff,
    // A header announcing a larger frame is refused instead of buffered.
    PRP_FRAME_SIZE_MAX = 128u << 20,
};

// Encodes into `buffer`; the buffer must hold the frame plus 4 bytes. On success
// *frame_size holds the frame's length; PRP_ERROR_BUFFER_TOO_SMALL asks the caller
// to retry with a larger buffer.
prp_error_t prp_serialize(const prp_message_t* message, size_t buffer_size, void* buffer,
                          size_t* frame_size, logging_setup logging);
prp_error_t prp_serialize_version(int32_t version, const prp_message_t* message,
                                  size_t buffer_size, void* buffer, size_t* frame_size,
                                  logging_setup logging);

// Decodes the frame at the start of `data` and reports how many bytes it took;
// PRP_ERROR_NEED_MORE_DATA while the frame is incomplete. Bytes after the frame
// are left for the next call.
prp_error_t prp_deserialize(const void* data, size_t size, prp_message_t* message,
                            size_t* consumed, logging_setup logging);
prp_error_t prp_deserialize_version(int32_t version, const void* data, size_t size,
                                    prp_message_t* message, size_t* consumed,
                                    logging_setup logging);
