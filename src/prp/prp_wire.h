// Little-endian words of a PRP frame.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace prp_wire {

static_assert(std::endian::native == std::endian::little, "PRP words are written in host order");

inline uint32_t get32(const uint8_t* p) {
    uint32_t v;
    // Copying bytes lets p be unaligned; four must be readable.
    std::memcpy(&v, p, 4);
    return v;
}

inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Adding 3 before clearing the low two bits rounds up: 5 gives 8, 8 stays 8.
inline uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

}  // namespace prp_wire
