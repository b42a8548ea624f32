// The status words the simulated tracker answers with, by the tracker error
// each becomes.
#pragma once

#include <cstdint>

namespace platmod_test {

constexpr uint32_t kInternal = 0x20000503;
constexpr uint32_t kNotSupported = 0x20000500;
constexpr uint32_t kInvalidParameter = 0x20000509;
constexpr uint32_t kOperationFailed = 0x20000502;
constexpr uint32_t kBadState = 0x20000508;
constexpr uint32_t kTooManySubscribers = 0x20000516;

}  // namespace platmod_test
