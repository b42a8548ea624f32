// Big-endian words of the ktp wire, loaded and stored whole: one unaligned move
// and one byte swap each, inlined wherever a field is read or written.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the swaps below assume a little-endian host");

namespace ktp_bytes {

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The fixed-point words as the codec converts them; shared so that every reader
// of a value rounds it the same way.
inline float float_from_fixed16x16(int32_t word) { return static_cast<float>(word) * 0.0000152587890625f; }
inline double double_from_fixed22x42(int64_t word) {
    return static_cast<double>(word) * (1.0 / 4398046511104.0);
}

}  // namespace ktp_bytes
