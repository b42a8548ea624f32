// Value conversions between the C records and the wire fields of the service
// protocol. The writers and the decoder use nothing else, so the wire meaning
// of every enumerated int32 field lives here once.
#pragma once

#include <cstdint>

namespace vlsp_conv {

// ---- C side to wire (writers) ----

// 0 to 7 unchanged; anything else, negative values included, as 1.
constexpr int32_t flatbuf_op_error_from_vlsp_op_error(int32_t v) {
    return static_cast<uint32_t>(v) <= 7u ? v : 1;
}
constexpr int32_t flatbuf_stream_from_vlsp_stream(int32_t v) {
    return v >= 1 && v <= 14 ? v : 0;
}
constexpr int32_t flatbuf_device_kind_from_vlsp_device_kind(int32_t v) {
    return v >= 1 && v <= 3 ? v : 0;
}
constexpr int32_t flatbuf_device_change_from_vlsp_device_change(int32_t v) {
    return static_cast<uint32_t>(v) <= 2u ? v : 1;
}
constexpr int32_t flatbuf_profile_kind_from_vlsp_profile_kind(int32_t v) {
    return v == 1 || v == 2 ? v : 0;
}
// Display info travels as 0 (the field default), display area as 1.
constexpr int32_t flatbuf_property_from_vlsp_property(int32_t v) {
    return v == 1 ? 0 : v == 2 ? 1 : -1;
}
// Streams 1 to 8 travel as 0 to 7.
constexpr int32_t flatbuf_command_stream_from_vlsp_stream(int32_t v) {
    return v >= 1 && v <= 8 ? v - 1 : -1;
}
// Validity words and the firmware-upgrade permission: only 1 is stored.
constexpr int32_t flatbuf_validity_from_vlsp_validity(int32_t v) { return v == 1 ? 1 : 0; }
// An initialize flag travels as the low byte of its C value: 256 is false.
constexpr uint8_t flatbuf_flag_from_vlsp_flag(int32_t v) {
    return static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu);
}

// ---- wire to C side (decoder) ----

constexpr int32_t vlsp_op_error_from_flatbuf_op_error(int32_t v) {
    return static_cast<uint32_t>(v) <= 7u ? v : 1;
}
constexpr int32_t vlsp_stream_from_flatbuf_stream(int32_t v) {
    return v >= 1 && v <= 14 ? v : 0;
}
constexpr int32_t vlsp_device_kind_from_flatbuf_device_kind(int32_t v) {
    return static_cast<uint32_t>(v) <= 3u ? v : 0;
}
constexpr int32_t vlsp_device_change_from_flatbuf_device_change(int32_t v) {
    return static_cast<uint32_t>(v) <= 2u ? v : 2;
}
constexpr int32_t vlsp_profile_kind_from_flatbuf_profile_kind(int32_t v) {
    return v == 1 || v == 2 ? v : 0;
}
// An absent field reads 0, which is display info.
constexpr int32_t vlsp_property_from_flatbuf_property(int32_t v) {
    return v == 0 ? 1 : v == 1 ? 2 : 0;
}
// An absent field reads 0, which is stream 1.
constexpr int32_t vlsp_stream_from_flatbuf_command_stream(int32_t v) {
    return static_cast<uint32_t>(v) <= 7u ? v + 1 : 0;
}
constexpr int32_t vlsp_validity_from_flatbuf_validity(int32_t v) { return v == 1 ? 1 : 0; }

}  // namespace vlsp_conv

extern "C" {
// 0 to 7 unchanged, above 7 as 7 (both directions).
constexpr unsigned flatbuf_device_readiness_from_vlsp_device_readiness(unsigned v) {
    return v <= 7u ? v : 7u;
}
// 0 to 7 unchanged, above 7 as 3 (both directions).
constexpr unsigned flatbuf_config_tool_from_vlsp_config_tool(unsigned v) {
    return v <= 7u ? v : 3u;
}
// 1 and 2 unchanged, anything else 0 (both directions).
constexpr int flatbuffer_user_presence_status_from_vlsp_user_presence_status(int v) {
    return v == 1 || v == 2 ? v : 0;
}
}
