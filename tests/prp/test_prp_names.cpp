/*
 * Pins the printable names of the protocol's enums and the state of a freshly initialised message.
 * Name checks run from one table of actual and expected strings, so a wrong name is reported
 * without stopping the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "prp/prp_types.h"

namespace {

// A value without a name yields a text with the number in lower-case hex, taken as unsigned: 13
// prints as 0xd and -1 as 0xffffffff. Stream 34 is the count and still has a name, so 35 is the
// first undefined value after it.
TEST(PrpNames, KnownValuesUndefinedValuesAndCounts) {
    struct {
        std::string got, expected;
    } cases[] = {
        {string_from_prp_operation_enum(PRP_OPERATION_ENUM_COMMAND_RESPONSE), "PRP_OPERATION_ENUM_COMMAND_RESPONSE"},
        {string_from_prp_operation_enum(PRP_OPERATIONCOUNT), "PRP_OPERATIONCOUNT"},
        {string_from_prp_operation_enum(prp_operation_enum_t(13)), "Undefined prp operation (0xd)."},
        {string_from_prp_stream_enum(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS), "PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS"},
        {string_from_prp_stream_enum(prp_stream_enum_t(34)), "PRP_STREAMCOUNT"},
        {string_from_prp_stream_enum(prp_stream_enum_t(35)), "Undefined prp stream (0x23)."},
        {string_from_prp_compound_stream_enum(PRP_COMPOUNDSTREAMCOUNT), "PRP_COMPOUNDSTREAMCOUNT"},
        {string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(6)), "Undefined prp stream (0x6)."},
        {string_from_prp_property_enum(PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL), "PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL"},
        {string_from_prp_property_enum(PRP_PROPERTYCOUNT), "PRP_PROPERTYCOUNT"},
        {string_from_prp_property_enum(prp_property_enum_t(0xffffffff)), "Undefined prp property (0xffffffff)."},
        {string_from_prp_error_enum(PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS), "PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS"},
        {string_from_prp_error_enum(prp_error_enum_t(17)), "Undefined prp_enum error (0x11)."},
        {string_from_prp_error_enum(PRP_ERROR_ENUM_UNAUTHORIZED), "PRP_ERROR_ENUM_UNAUTHORIZED"},
        {string_from_prp_error_enum(prp_error_enum_t(20)), "Undefined prp_enum error (0x14)."},
        {string_from_prp_error(PRP_ERROR_BUFFER_TOO_SMALL), "PRP_ERROR_BUFFER_TOO_SMALL"},
        {string_from_prp_error(prp_error_t(6)), "Undefined prp error (0x6)."},
        {string_from_prp_error(prp_error_t(-1)), "Undefined prp error (0xffffffff)."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(PrpNames, InitMessageZeroesEverything) {
    prp_message_t m;
    // The non-zero pattern makes a byte that initialisation skips show up below.
    std::memset(&m, 0xab, sizeof m);
    EXPECT_EQ(prp_init_message(&m), PRP_ERROR_NO_ERROR);
    // Together with the all-zero check this ties the invalid operation to the number 0.
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    EXPECT_EQ(m.transaction_id, 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&m);
    // Looking at raw bytes also covers padding and the whole payload, whichever member is in use.
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof m, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(prp_init_message(nullptr), PRP_ERROR_INVALID_PARAMETER);
}

}  // namespace
