/*
 * Turns grey pixels into a finished GIF held in one growing heap buffer. The entry point checks
 * its arguments, writes header, palette and image descriptor into an Output, then has Lzw compress
 * the pixels and append them as length-prefixed blocks before the final byte. Lzw maps a prefix
 * code plus the next byte to a code through a hash table, and packs codes of 9 to 12 bits. The
 * entry point reads Output's failure flag last, to choose between handing the buffer over and
 * freeing it.
 */
#include "research/gray_scale_gif.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kGrowthStep = 4096;
constexpr uint16_t kClearCode = 256;
constexpr uint16_t kEndCode = 257;
constexpr uint16_t kFirstCode = 258;
// Codes up to 4094 are assigned, so the code size never passes 12 bits.
constexpr uint16_t kCodeLimit = 4095;
// A power of two, so probes wrap with a mask. At most 3837 codes (258 to 4094) are stored between
// resets, so under half the slots fill and every probe ends at an empty one.
constexpr uint32_t kSlots = 8192;
// No stored entry can equal this, as that would take code 4095, which is never assigned.
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

std::atomic<gif_realloc_func> g_realloc{nullptr};

struct Output {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t written = 0;
    bool failed = false;

    // One failed growth spoils the file: later writes are dropped and the
    // encoder reports the failure at the end.
    bool reserve(size_t more) {
        if (failed) return false;
        if (capacity - written >= more) return true;
        // Growth goes in whole steps: with 4000 of 4096 bytes used, 255 more need 4255 and the
        // capacity becomes 8192.
        size_t needed = written + more;
        size_t grown = capacity;
        while (grown < needed) grown += kGrowthStep;
        gif_realloc_func grow = g_realloc.load(std::memory_order_relaxed);
        // The block is released with free() later, so a replacement function must return memory
        // that free() accepts.
        void* block = grow != nullptr ? grow(data, grown) : std::realloc(data, grown);
        if (block == nullptr) {
            failed = true;
            return false;
        }
        data = static_cast<uint8_t*>(block);
        capacity = grown;
        return true;
    }
    void byte(uint8_t b) {
        if (reserve(1)) data[written++] = b;
    }
    void bytes(const void* source, size_t n) {
        if (!reserve(n)) return;
        std::memcpy(data + written, source, n);
        written += n;
    }
    void u16(uint16_t v) {
        byte(static_cast<uint8_t>(v & 0xFF));
        byte(static_cast<uint8_t>(v >> 8));
    }
};

// Allocated with malloc, so no constructor runs: the caller sets out, and write_image_data sets
// the rest.
struct Lzw {
    Output* out;
    uint16_t next_code;
    uint32_t code_size;
    uint32_t bits;
    uint32_t bit_count;
    uint8_t block[255];
    uint32_t block_length;
    // A slot holds key + (code << 20): the key is 20 bits (a 12-bit prefix
    // code and the next byte), the code 12 bits.
    uint32_t slots[kSlots];

    void reset() {
        next_code = kFirstCode;
        code_size = 9;
        std::memset(slots, 0xFF, sizeof slots);
    }

    static uint32_t slot_of(uint32_t key) { return (key ^ (key >> 12)) & (kSlots - 1); }

    // The code stored for key, or -1.
    int32_t find(uint32_t key) const {
        for (uint32_t s = slot_of(key);; s = (s + 1) & (kSlots - 1)) {
            uint32_t v = slots[s];
            if (v == kEmptySlot) return -1;
            if ((v & 0xFFFFF) == key) return static_cast<int32_t>(v >> 20);
        }
    }
    void store(uint32_t key, uint16_t code) {
        uint32_t s = slot_of(key);
        while (slots[s] != kEmptySlot) s = (s + 1) & (kSlots - 1);
        slots[s] = key | (static_cast<uint32_t>(code) << 20);
    }

    // A full block goes out only when another byte arrives, so end_image still has the last 1 to
    // 255 bytes to write.
    void write_image_byte(uint8_t b) {
        if (block_length == sizeof block) {
            out->byte(static_cast<uint8_t>(block_length));
            out->bytes(block, block_length);
            block_length = 0;
        }
        block[block_length++] = b;
    }
    // Packs codes from the low bit up. At most 7 bits are left over from earlier codes, so 12 more
    // always fit.
    void write_image_value(uint16_t code) {
        bits |= static_cast<uint32_t>(code) << bit_count;
        bit_count += code_size;
        while (bit_count > 7) {
            write_image_byte(static_cast<uint8_t>(bits & 0xFF));
            bits >>= 8;
            bit_count -= 8;
        }
        if (code == kEndCode) {
            if (bit_count > 0) write_image_byte(static_cast<uint8_t>(bits & 0xFF));
            return;
        }
        // A decoder's table runs one entry behind, so the width grows only after a code is
        // written: once 511 is assigned, one more code goes out in 9 bits before the width becomes
        // 10.
        if ((next_code >> code_size) != 0) ++code_size;
    }
    void end_image() {
        if (block_length > 0) {
            out->byte(static_cast<uint8_t>(block_length));
            out->bytes(block, block_length);
        }
        out->byte(0);
    }

    void write_image_data(const uint8_t* pixels, size_t count) {
        bits = 0;
        bit_count = 0;
        block_length = 0;
        reset();
        write_image_value(kClearCode);
        uint16_t prefix = pixels[0];
        for (size_t i = 1; i < count && !out->failed; ++i) {
            uint8_t c = pixels[i];
            uint32_t key = (static_cast<uint32_t>(prefix) << 8) | c;
            int32_t code = find(key);
            // Four pixels of level 7 give the codes 256, 7, 258, 7, 257: the first pair is stored
            // as 258, and the second and third pixels then match it.
            if (code >= 0) {
                prefix = static_cast<uint16_t>(code);
                continue;
            }
            write_image_value(prefix);
            if (next_code < kCodeLimit) {
                store(key, next_code++);
            } else {
                // Written at the current 12 bits, before reset returns the width to 9, since a
                // decoder changes width only after reading it.
                write_image_value(kClearCode);
                reset();
            }
            prefix = c;
        }
        write_image_value(prefix);
        write_image_value(kEndCode);
        end_image();
    }
};

}  // namespace


void gif_set_realloc_for_testing(gif_realloc_func function) { g_realloc.store(function, std::memory_order_relaxed); }

int kavri_create_gray_scale_gif(const uint8_t* pixels, int32_t width, int32_t height, uint8_t** data,
                                size_t* size) {
    if (data != nullptr) *data = nullptr;
    if (size != nullptr) *size = 0;
    if (pixels == nullptr || data == nullptr || size == nullptr) return -1;
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF) return -1;

    Output out;
    out.bytes("GIF87a", 6);
    out.u16(static_cast<uint16_t>(width));
    out.u16(static_cast<uint16_t>(height));
    out.byte(0xF7);  // global table of 256 entries, 8-bit colour resolution
    out.byte(0);
    out.byte(0);
    uint8_t palette[768];
    for (int i = 0; i < 256; ++i) std::memset(palette + 3 * i, i, 3);
    out.bytes(palette, sizeof palette);
    out.byte(0x2C);
    out.u16(0);
    out.u16(0);
    out.u16(static_cast<uint16_t>(width));
    out.u16(static_cast<uint16_t>(height));
    out.byte(0);
    // The LZW minimum code size: the clear code 256 (1 << 8) and the 9-bit starting width depend
    // on it.
    out.byte(8);

    auto* lzw = static_cast<Lzw*>(std::malloc(sizeof(Lzw)));
    if (lzw == nullptr) {
        std::free(out.data);
        return -1;
    }
    lzw->out = &out;
    lzw->write_image_data(pixels, static_cast<size_t>(width) * static_cast<size_t>(height));
    std::free(lzw);
    out.byte(0x3B);

    if (out.failed) {
        std::free(out.data);
        return -1;
    }
    *data = out.data;
    *size = out.written;
    return 0;
}

