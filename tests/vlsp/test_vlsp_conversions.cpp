// The value conversions between C records and wire fields, one case per row.
#include <gtest/gtest.h>

#include <cstdint>

#include "vlsp/vlsp_conversions.h"

using namespace vlsp_conv;

namespace {

int32_t readiness(int32_t v) {
    return static_cast<int32_t>(
        flatbuf_device_readiness_from_vlsp_device_readiness(static_cast<unsigned>(v)));
}
int32_t tool(int32_t v) {
    return static_cast<int32_t>(flatbuf_config_tool_from_vlsp_config_tool(static_cast<unsigned>(v)));
}
int32_t presence(int32_t v) {
    return flatbuffer_user_presence_status_from_vlsp_user_presence_status(v);
}
int32_t flag(int32_t v) { return flatbuf_flag_from_vlsp_flag(v); }

struct Case {
    const char* conversion;
    int32_t (*fn)(int32_t);
    int32_t in;
    int32_t out;
};

const Case kCases[] = {
    // op error: 0 to 7 kept, anything else 1, both ways
    {"op error out", flatbuf_op_error_from_vlsp_op_error, 0, 0},
    {"op error out", flatbuf_op_error_from_vlsp_op_error, 7, 7},
    {"op error out", flatbuf_op_error_from_vlsp_op_error, 9, 1},
    {"op error out", flatbuf_op_error_from_vlsp_op_error, 12, 1},
    {"op error out", flatbuf_op_error_from_vlsp_op_error, -1, 1},
    {"op error in", vlsp_op_error_from_flatbuf_op_error, 3, 3},
    {"op error in", vlsp_op_error_from_flatbuf_op_error, 9, 1},
    {"op error in", vlsp_op_error_from_flatbuf_op_error, -5, 1},
    // stream kinds: 1 to 14 kept, anything else 0
    {"stream out", flatbuf_stream_from_vlsp_stream, 1, 1},
    {"stream out", flatbuf_stream_from_vlsp_stream, 14, 14},
    {"stream out", flatbuf_stream_from_vlsp_stream, 15, 0},
    {"stream out", flatbuf_stream_from_vlsp_stream, 0, 0},
    {"stream in", vlsp_stream_from_flatbuf_stream, 13, 13},
    {"stream in", vlsp_stream_from_flatbuf_stream, -1, 0},
    // readiness: 0 to 7, above 7 as 7
    {"readiness", readiness, 0, 0},
    {"readiness", readiness, 7, 7},
    {"readiness", readiness, 8, 7},
    {"readiness", readiness, -1, 7},
    // device kind: writer 1 to 3 kept; reader 0 to 3 kept; else 0
    {"device kind out", flatbuf_device_kind_from_vlsp_device_kind, 3, 3},
    {"device kind out", flatbuf_device_kind_from_vlsp_device_kind, 4, 0},
    {"device kind in", vlsp_device_kind_from_flatbuf_device_kind, 0, 0},
    {"device kind in", vlsp_device_kind_from_flatbuf_device_kind, 3, 3},
    {"device kind in", vlsp_device_kind_from_flatbuf_device_kind, 4, 0},
    // configuration tool: 0 to 7, above 7 as 3
    {"tool", tool, 7, 7},
    {"tool", tool, 8, 3},
    // change kind: writer above 2 as 1, reader above 2 gives 2
    {"change out", flatbuf_device_change_from_vlsp_device_change, 2, 2},
    {"change out", flatbuf_device_change_from_vlsp_device_change, 3, 1},
    {"change in", vlsp_device_change_from_flatbuf_device_change, 3, 2},
    {"change in", vlsp_device_change_from_flatbuf_device_change, 1, 1},
    // presence status: 1 and 2 kept, else 0
    {"presence", presence, 1, 1},
    {"presence", presence, 2, 2},
    {"presence", presence, 3, 0},
    // profile kinds: 1 and 2 kept, else 0
    {"profile out", flatbuf_profile_kind_from_vlsp_profile_kind, 2, 2},
    {"profile out", flatbuf_profile_kind_from_vlsp_profile_kind, 3, 0},
    {"profile in", vlsp_profile_kind_from_flatbuf_profile_kind, 5, 0},
    // property kind: C 1 -> wire 0, C 2 -> wire 1, else -1; wire 0 -> 1, 1 -> 2, else 0
    {"property out", flatbuf_property_from_vlsp_property, 1, 0},
    {"property out", flatbuf_property_from_vlsp_property, 2, 1},
    {"property out", flatbuf_property_from_vlsp_property, 3, -1},
    {"property in", vlsp_property_from_flatbuf_property, 0, 1},
    {"property in", vlsp_property_from_flatbuf_property, 1, 2},
    {"property in", vlsp_property_from_flatbuf_property, 2, 0},
    {"property in", vlsp_property_from_flatbuf_property, -1, 0},
    // command stream: C 1 to 8 -> wire 0 to 7, else -1; wire 0 to 7 -> 1 to 8, else 0
    {"command stream out", flatbuf_command_stream_from_vlsp_stream, 1, 0},
    {"command stream out", flatbuf_command_stream_from_vlsp_stream, 8, 7},
    {"command stream out", flatbuf_command_stream_from_vlsp_stream, 9, -1},
    {"command stream out", flatbuf_command_stream_from_vlsp_stream, 0, -1},
    {"command stream in", vlsp_stream_from_flatbuf_command_stream, 0, 1},
    {"command stream in", vlsp_stream_from_flatbuf_command_stream, 7, 8},
    {"command stream in", vlsp_stream_from_flatbuf_command_stream, 8, 0},
    {"command stream in", vlsp_stream_from_flatbuf_command_stream, -1, 0},
    // validity words: only 1 is valid
    {"validity out", flatbuf_validity_from_vlsp_validity, 1, 1},
    {"validity out", flatbuf_validity_from_vlsp_validity, 2, 0},
    {"validity in", vlsp_validity_from_flatbuf_validity, 1, 1},
    {"validity in", vlsp_validity_from_flatbuf_validity, 5, 0},
    // initialize flags travel as their low byte
    {"flag", flag, 1, 1},
    {"flag", flag, 2, 2},
    {"flag", flag, 256, 0},
    {"flag", flag, 257, 1},
};

TEST(VlspConversions, EveryCaseOfTheTable) {
    for (const Case& c : kCases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.conversion << " of " << c.in;
}

}  // namespace
