// Feeds arbitrary bytes to a reassembly buffer in chunks whose sizes the input
// chooses, decoding and dropping whole frames as a channel reader does.
#include <cstdlib>
#include <cstring>

#include "prp/prp_accumulator.h"
#include "prp/prp_codec.h"

namespace {

// Adds the input to an accumulator in pieces of pseudo-random size and, after each piece, decodes
// and consumes frames until more data is needed. A decoding error or a refused piece clears the
// buffer and the run goes on with the next bytes. The accumulator and the message are allocated
// once and reused, but each run initialises and terminates the accumulator with a heap of its own,
// whose count must end at zero.
void ignore(logging_level, void*, const char*, const char*, logging_tag_list, const logging_metadata*) {}
const logging_setup quiet{&ignore, nullptr, "fuzz", nullptr};

struct heap {
    long live = 0;
    static void* alloc(void* self, size_t size) {
        ++static_cast<heap*>(self)->live;
        return std::malloc(size);
    }
    static void release(void* self, void* p) {
        --static_cast<heap*>(self)->live;
        std::free(p);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static prp_accumulator_t* acc = new prp_accumulator_t;
    static prp_message_t* message = new prp_message_t;
    heap h;
    if (prp_accumulator_init(acc, {&h, &heap::alloc, &heap::release}) != PRP_ERROR_NO_ERROR) __builtin_trap();

    uint32_t state;
    // The first four bytes seed the sequence of chunk sizes and are not fed in.
    std::memcpy(&state, data, 4);
    data += 4;
    size -= 4;
    while (size > 0) {
        state = state * 1103515245u + 12345u;
        // About one chunk in eight has 1 to 9000 bytes, which forces growth; the rest have 1 to 64
        // and split frames at odd places.
        size_t chunk = (state >> 16) % 8 == 0 ? 1 + (state >> 8) % 9000 : 1 + (state >> 20) % 64;
        if (chunk > size) chunk = size;
        // Kept to prove that a refused add moved neither the block nor the size.
        const uint8_t* before = acc->data;
        uint64_t held = acc->size;
        prp_error_t err = prp_accumulator_add_data(acc, data, chunk);
        if (err != PRP_ERROR_NO_ERROR) {
            // Refused growth leaves everything as it was; the reader drops the channel's bytes.
            if (err != PRP_ERROR_INTERNAL || acc->size != held || acc->data != before) __builtin_trap();
            prp_accumulator_clear(acc);
        }
        data += chunk;
        size -= chunk;
        if (acc->size > acc->capacity) __builtin_trap();
        for (;;) {
            size_t consumed = 0;
            err = prp_deserialize(acc->data, acc->size, message, &consumed, quiet);
            if (err == PRP_ERROR_NEED_MORE_DATA) break;
            if (err != PRP_ERROR_NO_ERROR) {
                prp_accumulator_clear(acc);
                break;
            }
            // A frame of zero bytes would be decoded again for ever, so it traps, as does a frame
            // longer than what is held.
            if (consumed == 0 || prp_accumulator_consume_data(acc, consumed) != PRP_ERROR_NO_ERROR) __builtin_trap();
        }
    }
    if (prp_accumulator_term(acc) != PRP_ERROR_NO_ERROR || h.live != 0) __builtin_trap();
    return 0;
}
