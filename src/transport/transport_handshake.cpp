/*
 * Checks the handshake messages a peer sends and builds the PRP answer, working on plain byte
 * chunks. Each parser tests the length before it reads a word and writes its outputs after the
 * last check, so false leaves them as they were. The builder and the answer parser mirror each
 * other: the id in bytes 0 to 3, string 1 from byte 4, string 2 right behind the first NUL. No
 * state is kept between calls, so the caller tracks which message is due.
 */
#include "transport/transport_handshake.h"

#include <cstring>

namespace {

uint32_t word_at(const uint8_t* chunk, size_t offset) {
    uint32_t value;
    // Copied rather than read through a cast, because a chunk pointer need not be aligned for a
    // 32-bit load.
    std::memcpy(&value, chunk + offset, sizeof value);
    return value;
}

}  // namespace

bool transport_handshake_parse_plain_hello(const uint8_t* chunk, size_t length, uint32_t* mode,
                                           uint32_t* process_id) {
    if (chunk == nullptr || length < TRANSPORT_PLAIN_HELLO_SIZE) return false;
    uint32_t declared = word_at(chunk, 0);
    if (declared < TRANSPORT_MODE_VLSP_COMMAND || declared > TRANSPORT_MODE_VLSP_RESERVED_4) {
        return false;
    }
    *mode = declared;
    *process_id = word_at(chunk, 4);
    return true;
}

bool transport_handshake_parse_prp_hello(const uint8_t* chunk, size_t length, uint32_t* mode) {
    if (chunk == nullptr || length < TRANSPORT_PRP_HELLO_SIZE) return false;
    // The name starts at byte 8, and the minimum of 9 bytes leaves the search at least one byte to
    // look at.
    if (std::memchr(chunk + 8, 0, length - 8) == nullptr) return false;
    if (word_at(chunk, 0) == 0) return false;
    *mode = word_at(chunk, 4);
    return true;
}

bool transport_handshake_parse_prp_identification(const uint8_t* chunk, size_t length,
                                                  uint32_t* process_id) {
    if (chunk == nullptr || length < TRANSPORT_PRP_IDENTIFICATION_SIZE) return false;
    *process_id = word_at(chunk, 0);
    return true;
}

size_t transport_handshake_build_prp_answer(int32_t client_id, const char* string_1,
                                            const char* string_2, uint8_t* out) {
    if (string_1 == nullptr) string_1 = "";
    if (string_2 == nullptr) string_2 = "";
    // strnlen keeps an unterminated or huge string from being scanned past the limit.
    size_t length_1 = strnlen(string_1, TRANSPORT_PRP_ANSWER_MAX);
    size_t length_2 = strnlen(string_2, TRANSPORT_PRP_ANSWER_MAX);
    size_t total = 4 + length_1 + 1 + length_2 + 1;
    // Each length is capped at 256, so the sum cannot overflow. Together the strings may hold 250
    // characters: 4 + 250 + 2 = 256 passes, 251 gives 0 with nothing written.
    if (4 + length_1 + 1 > TRANSPORT_PRP_ANSWER_MAX || total > TRANSPORT_PRP_ANSWER_MAX) return 0;
    std::memcpy(out, &client_id, 4);
    std::memcpy(out + 4, string_1, length_1);
    out[4 + length_1] = '\0';
    std::memcpy(out + 5 + length_1, string_2, length_2);
    out[5 + length_1 + length_2] = '\0';
    return total;
}

bool transport_handshake_parse_prp_answer(const uint8_t* chunk, size_t length,
                                          transport_handshake_data_t entries[3]) {
    if (chunk == nullptr || length < 5) return false;
    int32_t client_id;
    std::memcpy(&client_id, chunk, sizeof client_id);
    const uint8_t* string_1 = chunk + 4;
    const auto* end_1 =
        static_cast<const uint8_t*>(std::memchr(string_1, 0, length - 4));
    if (end_1 == nullptr) return false;
    const uint8_t* string_2 = end_1 + 1;
    size_t left = length - static_cast<size_t>(string_2 - chunk);
    // With length 5 and a NUL at byte 4, string 2 would start at byte 5 and left is 0. With length
    // 6 one byte is left, enough for an empty string 2.
    if (left == 0) return false;  // string 2 would start outside the chunk
    if (std::memchr(string_2, 0, left) == nullptr) return false;
    entries[0].kind = TRANSPORT_HANDSHAKE_CLIENT_ID;
    entries[0].value.client_id = client_id;
    entries[1].kind = TRANSPORT_HANDSHAKE_STRING_1;
    entries[1].value.string = reinterpret_cast<const char*>(string_1);
    entries[2].kind = TRANSPORT_HANDSHAKE_STRING_2;
    entries[2].value.string = reinterpret_cast<const char*>(string_2);
    return true;
}
