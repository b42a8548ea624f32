/*
 * Maps an error value to a fixed name by table index, formatting a text only for values beyond the
 * table.
 */
#include "api/platmod_error_names.h"

#include <cstdint>
#include <cstdio>

namespace {

// The position is the error value, so a new name must go in at its enumerator's number; the
// assertion below checks the length, not the order.
const char* const kNames[] = {
    "PLATMOD_ERROR_NO_ERROR",
    "PLATMOD_ERROR_INTERNAL",
    "PLATMOD_ERROR_INVALID_PARAMETER",
    "PLATMOD_ERROR_NOT_SUPPORTED",
    "PLATMOD_ERROR_NOT_AVAILABLE",
    "PLATMOD_ERROR_ALREADY_SUBSCRIBED",
    "PLATMOD_ERROR_NOT_SUBSCRIBED",
    "PLATMOD_ERROR_CONNECTION_FAILED",
    "PLATMOD_ERROR_CALIBRATION_IN_PROGRESS",
    "PLATMOD_ERROR_CALIBRATION_NOT_STARTED",
    "PLATMOD_ERROR_OPERATION_FAILED",
    "PLATMOD_ERROR_UNAUTHORIZED",
};
static_assert(sizeof kNames / sizeof kNames[0] == PLATMOD_ERROR_UNAUTHORIZED + 1);

}  // namespace

const char* platmod_error_name(platmod_error_t error, char (&buffer)[64]) {
    // As unsigned, -1 becomes 0xffffffff and fails the one bound test.
    const auto index = static_cast<uint32_t>(error);
    if (index < sizeof kNames / sizeof kNames[0]) return kNames[index];
    std::snprintf(buffer, sizeof buffer, "Undefined platmod error (0x%x).", index);
    return buffer;
}
