// The handshake messages of the local schemes, built and checked apart from the
// sockets so that every length a peer sends is checked in one place.
// All integers are 32-bit in host order: both ends run on the same machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/transport.h"

extern "C" {

enum {
    TRANSPORT_PLAIN_HELLO_SIZE = 8,
    TRANSPORT_PLAIN_ANSWER_SIZE = 4,
    TRANSPORT_PRP_HELLO_SIZE = 9,
    TRANSPORT_PRP_ACK_SIZE = 4,
    TRANSPORT_PRP_ACK_VALUE = 1,
    TRANSPORT_PRP_IDENTIFICATION_SIZE = 4,
};

// Server side, one chunk each; bytes beyond the message are ignored.
// Plain hello: mode 10001 to 10004, then the process id.
bool transport_handshake_parse_plain_hello(const uint8_t* chunk, size_t length, uint32_t* mode,
                                           uint32_t* process_id);
// PRP hello: a non-zero first word, the mode, a name whose NUL lies within the chunk.
bool transport_handshake_parse_prp_hello(const uint8_t* chunk, size_t length, uint32_t* mode);
bool transport_handshake_parse_prp_identification(const uint8_t* chunk, size_t length,
                                                  uint32_t* process_id);
// The PRP answer into `out` (at least 256 bytes): its length, or 0 when it would
// exceed 256 bytes. NULL strings count as empty.
size_t transport_handshake_build_prp_answer(int32_t client_id, const char* string_1,
                                            const char* string_2, uint8_t* out);

// Client side: the PRP answer's id and two strings, each NUL inside the chunk. The
// string entries point into the chunk.
bool transport_handshake_parse_prp_answer(const uint8_t* chunk, size_t length,
                                          transport_handshake_data_t entries[3]);
}
