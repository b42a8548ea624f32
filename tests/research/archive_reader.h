// A diagnostics archive reader of the tests' own, written from the format alone:
// header, the generator seeded from it, then file headers and data back to back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace research_test {

using Bytes = std::vector<uint8_t>;

struct ArchiveFile {
    std::string name;
    Bytes name_field;
    uint32_t status = 0;
    Bytes data;
};

// When ok is false, files may still hold the entries read before the damage.
struct Archive {
    bool ok = false;
    uint32_t seed = 0;
    std::vector<ArchiveFile> files;
};

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

inline Archive read_archive(const Bytes& a) {
    Archive r;
    if (a.size() < 8 || a[0] != 0xF4 || a[1] != 0x87 || a[2] != 0xD3 || a[3] != 2) return r;
    r.seed = be32(&a[4]);
    Bytes plain(a.begin() + 8, a.end());
    // Zero would stay zero through every shift and xor, leaving the data unchanged, so another
    // start value replaces it.
    uint32_t x = r.seed != 0 ? r.seed : 0xFFFFFFFFu;
    // The generator advances once per byte, across file boundaries, and only its low byte is used.
    for (auto& b : plain) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b ^= uint8_t(x);
    }
    size_t pos = 0;
    while (pos < plain.size()) {
        // A file header takes 263 bytes: 255 for the name, 4 for the size and 4 for the status.
        if (plain.size() - pos < 263) return r;
        ArchiveFile f;
        f.name_field.assign(plain.begin() + pos, plain.begin() + pos + 255);
        f.name = std::string(reinterpret_cast<const char*>(&plain[pos]), strnlen(reinterpret_cast<const char*>(&plain[pos]), 255));
        uint32_t size = be32(&plain[pos + 255]);
        f.status = be32(&plain[pos + 259]);
        pos += 263;
        // Comparing with what is left, rather than adding size to pos, cannot overflow.
        if (plain.size() - pos < size) return r;
        f.data.assign(plain.begin() + pos, plain.begin() + pos + size);
        pos += size;
        r.files.push_back(std::move(f));
    }
    r.ok = true;
    return r;
}

}  // namespace research_test
