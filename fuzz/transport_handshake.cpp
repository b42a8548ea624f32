// Every handshake message a peer can send, parsed from exactly the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/transport_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    // A copy of exactly the chunk's size, so any read past it is caught.
    std::vector<uint8_t> chunk(data + 1, data + size);
    const uint8_t* bytes = chunk.empty() ? nullptr : chunk.data();
    uint32_t a = 0, b = 0;
    switch (selector % 4) {
        case 0:
            transport_handshake_parse_plain_hello(bytes, chunk.size(), &a, &b);
            break;
        case 1:
            transport_handshake_parse_prp_hello(bytes, chunk.size(), &a);
            break;
        case 2:
            transport_handshake_parse_prp_identification(bytes, chunk.size(), &a);
            break;
        default: {
            transport_handshake_data_t entries[3];
            if (transport_handshake_parse_prp_answer(bytes, chunk.size(), entries)) {
                // Both strings end inside the chunk, and an answer built from them parses back.
                size_t l1 = std::strlen(entries[1].value.string);
                size_t l2 = std::strlen(entries[2].value.string);
                uint8_t answer[TRANSPORT_PRP_ANSWER_MAX];
                size_t n = transport_handshake_build_prp_answer(
                    entries[0].value.client_id, entries[1].value.string, entries[2].value.string,
                    answer);
                if (n != 0) {
                    if (n != 4 + l1 + 1 + l2 + 1) abort();
                    transport_handshake_data_t again[3];
                    if (!transport_handshake_parse_prp_answer(answer, n, again)) abort();
                    if (again[0].value.client_id != entries[0].value.client_id) abort();
                }
            }
            break;
        }
    }
    return 0;
}
