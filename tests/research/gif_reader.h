// A GIF87a reader for the tests and the fuzz target, written from the format:
// screen, global palette, one image, LZW codes from 9 to 12 bits. It also
// notes where clear codes came, so tests can see when the encoder reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace research_test {

struct GifImage {
    bool ok = false;
    std::string error;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> palette;  // 768 bytes
    std::vector<uint8_t> pixels;
    // The next free code at each clear code after the first one.
    std::vector<int> clears_at;
    int largest_code_size = 0;
};

inline GifImage read_gif(const uint8_t* d, size_t n) {
    GifImage g;
    size_t pos = 0;
    auto fail = [&](const char* why) {
        g.ok = false;
        g.error = why;
        return g;
    };
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); };
    if (n < 13 || std::string(reinterpret_cast<const char*>(d), 6) != "GIF87a") return fail("signature");
    g.width = u16(6);
    g.height = u16(8);
    if (d[10] != 0xF7) return fail("screen flags");
    pos = 13;
    if (n < pos + 768) return fail("palette");
    g.palette.assign(d + pos, d + pos + 768);
    pos += 768;
    if (n < pos + 11 || d[pos] != 0x2C) return fail("descriptor");
    if (u16(pos + 1) != 0 || u16(pos + 3) != 0 || u16(pos + 5) != g.width || u16(pos + 7) != g.height)
        return fail("descriptor geometry");
    if (d[pos + 9] != 0) return fail("descriptor flags");
    if (d[pos + 10] != 8) return fail("minimum code size");
    pos += 11;
    std::vector<uint8_t> codes;
    for (;;) {
        if (pos >= n) return fail("sub-blocks run past the end");
        uint8_t len = d[pos++];
        if (len == 0) break;
        if (n - pos < len) return fail("sub-block past the end");
        codes.insert(codes.end(), d + pos, d + pos + len);
        pos += len;
    }
    if (pos != n - 1 || d[pos] != 0x3B) return fail("trailer");

    std::vector<uint16_t> prefix(4096);
    std::vector<uint8_t> suffix(4096);
    std::vector<uint8_t> first_byte(4096);
    std::vector<uint32_t> length(4096, 1);
    for (int i = 0; i < 256; ++i) first_byte[i] = static_cast<uint8_t>(i);
    size_t bit = 0;
    const size_t total_bits = codes.size() * 8;
    int size = 9;
    int next = 258;
    int prev = -1;
    bool first = true;
    for (;;) {
        if (bit + size > total_bits) return fail("no end code");
        int code = 0;
        for (int i = 0; i < size; ++i, ++bit) code |= ((codes[bit / 8] >> (bit % 8)) & 1) << i;
        if (size > g.largest_code_size) g.largest_code_size = size;
        if (code == 256) {
            if (!first) g.clears_at.push_back(next);
            first = false;
            size = 9;
            next = 258;
            prev = -1;
            continue;
        }
        if (first) return fail("no clear code first");
        if (code == 257) break;
        if (prev < 0) {
            if (code > 255) return fail("string code right after a clear");
            g.pixels.push_back(static_cast<uint8_t>(code));
            prev = code;
            continue;
        }
        if (code > next || (code == next && next >= 4096)) return fail("code beyond the table");
        // The new entry is prev's string and the first byte of code's string
        // (of prev's own when code is the entry being made).
        uint8_t head = code == next ? first_byte[prev] : first_byte[code];
        if (next < 4096) {
            prefix[next] = static_cast<uint16_t>(prev);
            suffix[next] = head;
            first_byte[next] = first_byte[prev];
            length[next] = length[prev] + 1;
            ++next;
        }
        size_t end = g.pixels.size() + length[code];
        g.pixels.resize(end);
        size_t at = end;
        int c = code;
        for (; c >= 258; c = prefix[c]) g.pixels[--at] = suffix[c];
        g.pixels[--at] = static_cast<uint8_t>(c);
        if (next == (1 << size) && size < 12) ++size;
        prev = code;
    }
    if ((bit + 7) / 8 != codes.size()) return fail("bytes after the end code");
    g.ok = true;
    return g;
}

}  // namespace research_test
