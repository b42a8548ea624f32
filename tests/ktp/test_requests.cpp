/*
 * Checks the bytes of the request encoders, the table that describes them and the separate
 * time-sync packets. An encoder writes one whole message into the caller's buffer and returns its
 * length, or 0 if the buffer is too small; where it takes a definition pointer, it also fills in
 * what the response will hold. The first tests compare whole messages with hex literals. The table
 * test then walks the library's request table, calls the matching encoder through the map in
 * encoders() and reads the message back field by field, each field being a tag, four length bytes
 * and a value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "ktp/ktp_codec.h"
#include "ktp/ktp_requests.h"
#include "ktp_wire.h"

namespace {

using ktp_test::Bytes;
using ktp_test::hex;

// Calls an encoder on a buffer of exactly size bytes and returns the part it reports as written.
// Because of the 0xcc filling, a byte that was counted but never written does not pass for a zero.
// A refused call returns 0 and so yields an empty result.
Bytes run(const std::function<uint32_t(void*, size_t)>& encode, size_t size = 512) {
    Bytes out(size, 0xcc);
    const uint32_t n = encode(out.data(), out.size());
    out.resize(n);
    return out;
}

// The header words are the kind 'Q' (0x51), the transaction id 5, a zero, the opcode 0x3F2 = 1010,
// another zero and the payload length. Without fields the message ends after these 24 bytes and
// has no lead word either. The definition pointer may be null.
TEST(Requests, HeaderOfARequestWithoutFields) {
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_calibration_start(5, b, n, nullptr); }),
              hex("00000051 00000005 00000000 000003F2 00000000 00000000"));
}

TEST(Requests, VersionNegotiationOffersNineVersions) {
    const uint32_t versions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                 0x10005, 0x10006, 0x10007, 0x10008};
    ktp_response_definition_t def = {};
    const Bytes bytes = run([&](void* b, size_t n) { return ktp_upgrade_channel_protocol(1, versions, 9, b, n, &def); });
    // The vector's length 0x28 = 40 is a count word plus nine values of 4 bytes. Tag, length word
    // and lead word add 1 + 4 + 2, so the payload is 47 = 0x2F bytes, and the header brings the
    // message to 71.
    EXPECT_EQ(bytes, hex("00000051 00000001 00000000 000003E8 00000000 0000002F"
                         " 0000 17 00000028 00000009"
                         " 00010000 00010001 00010002 00010003 00010004 00010005 00010006 00010007 00010008"));
    EXPECT_EQ(bytes.size(), 71u);
    EXPECT_EQ(def.value_count, 1);
    EXPECT_EQ(def.value_types[0], KTP_VALUE_U32);
    EXPECT_EQ(def.value_ids[0], 0u);
}

TEST(Requests, StreamSubscribeSendsTheWireStreamIdAndAllColumns) {
    // The caller passes a small stream index and the wire id goes out: 1 becomes 0x500 = 1280. A
    // missing column list is sent as a vector with count 0, so the vector's length is 4, for the
    // count alone.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_xds_subscribe(2, 1, nullptr, 0, b, n, nullptr); }),
              hex("00000051 00000002 00000000 000004C4 00000000 00000014"
                  " 0000 02 00000004 00000500 17 00000004 00000000"));
    const uint32_t columns[] = {1, 7};
    // Index 5 becomes 0x504 = 1284. Two columns make the vector 4 + 2 * 4 = 12 bytes long, and the
    // payload 2 + 9 + 17 = 28 = 0x1C.
    EXPECT_EQ(run([&](void* b, size_t n) { return ktp_xds_subscribe(2, 5, columns, 2, b, n, nullptr); }),
              hex("00000051 00000002 00000000 000004C4 00000000 0000001C"
                  " 0000 02 00000004 00000504 17 0000000C 00000002 00000001 00000007"));
}

TEST(Requests, StreamIndexTranslation) {
    // The position in this array is the stream index. The ids do not run in step with it (7 gives
    // 1290, 8 gives 6000, 9 gives 1286), so no fixed offset would do. The first and last entries,
    // 0 and 12, have no stream and give 0.
    const uint32_t wire[] = {0, 1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288, 0};
    for (uint32_t index = 0; index <= 12; ++index) {
        EXPECT_EQ(ktp_wire_stream_id(index), wire[index]) << index;
        // Wire id 0 belongs to both index 0 and index 12 and cannot be turned back into one of
        // them, so the way back is tried for the other ids alone.
        if (wire[index] != 0) {
            EXPECT_EQ(ktp_stream_index_from_wire(wire[index]), index);
        }
    }
    EXPECT_EQ(ktp_stream_index_from_wire(4711), 0u);
    // Outside the table the request still goes out, with wire stream 0.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_xds_unsubscribe(3, 12, b, n, nullptr); }),
              hex("00000051 00000003 00000000 000004CE 00000000 0000000B 0000 02 00000004 00000000"));
}

TEST(Requests, FrequenciesGoOutSwapped) {
    // The arguments are 60 and 120, but 120 (0x78) goes out before 60 (0x3C). A prolog field with
    // tag 05 and the word 0x22AF8 opens the pair, so the payload is 2 + 3 * 9 = 29 = 0x1D bytes.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_frequencies_set(4, 60, 120, b, n, nullptr); }),
              hex("00000051 00000004 00000000 0000067C 00000000 0000001D"
                  " 0000 05 00000004 00022AF8 02 00000004 00000078 02 00000004 0000003C"));
}

TEST(Requests, DisplayAreaEndsWithAnEmptyList) {
    // These values are exact in binary, so the fixed-point numbers can be compared digit by digit.
    // With 42 fraction bits 1.0 is 2^42 = 0x40000000000, -0.5 is -2^41 in two's complement and
    // 0.25 is 2^40. The points go out in argument order, each as x, y, z.
    const float tl[] = {1.0f, -0.5f, 0.0f}, tr[] = {2.0f, 0.0f, 0.0f}, bl[] = {0.0f, 0.0f, 0.25f};
    const Bytes bytes = run([&](void* b, size_t n) { return ktp_xconfig_set(6, tl, tr, bl, b, n, nullptr); });
    // The prolog field that opens each of the three points.
    const std::string p = "05 00000004 00031F41";
    // A point takes 9 bytes of prolog and three fixed-point fields of 13 bytes, 48 in all. The
    // empty list at the end is a prolog with the word 0x10100 and one u32 field, 18 bytes. With
    // the lead word the payload is 2 + 3 * 48 + 18 = 164 = 0xA4.
    const Bytes expected =
        hex("00000051 00000006 00000000 000005A0 00000000 000000A4 0000 " + p +
            " 04 00000008 0000040000000000 04 00000008 FFFFFE0000000000 04 00000008 0000000000000000 " + p +
            " 04 00000008 0000080000000000 04 00000008 0000000000000000 04 00000008 0000000000000000 " + p +
            " 04 00000008 0000000000000000 04 00000008 0000000000000000 04 00000008 0000010000000000"
            " 05 00000004 00010100 02 00000004 00003039");
    EXPECT_EQ(bytes, expected);
}

TEST(Requests, CalibrationPointsAndFrameRate) {
    // In the format with 42 fraction bits 0.5 is 2^41 = 0x20000000000 and 1.0 is twice that. The 3
    // follows as a plain u32 field, so the payload is 2 + 13 + 13 + 9 = 37 = 0x25 bytes.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_calibration_add_point(7, 0.5f, 1.0f, 3, b, n, nullptr); }),
              hex("00000051 00000007 00000000 00000406 00000000 00000025"
                  " 0000 04 00000008 0000020000000000 04 00000008 0000040000000000 02 00000004 00000003"));
    // The frame rate has 16 fraction bits, not 42: 1.5 * 65536 = 0x18000.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_framerate_set(8, 1.5f, b, n, nullptr); }),
              hex("00000051 00000008 00000000 00000654 00000000 0000000B 0000 03 00000004 00018000"));
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_name_set(9, "", b, n, nullptr); }),
              hex("00000051 00000009 00000000 000006AE 00000000 0000000B 0000 14 00000004 00000000"));
    // Both numbers travel as signed fields with tag 01, so -1 goes out as FFFFFFFF.
    EXPECT_EQ(run([](void* b, size_t n) { return ktp_force_frame_sequence(10, -1, 2, b, n, nullptr); }),
              hex("00000051 0000000A 00000000 00000D20 00000000 00000014"
                  " 0000 01 00000004 FFFFFFFF 01 00000004 00000002"));
}

TEST(Requests, BufferSizes) {
    auto start = [](void* b, size_t n) { return ktp_calibration_start(1, b, n, nullptr); };
    auto one_u32 = [](void* b, size_t n) { return ktp_extension_enable(1, 1, b, n, nullptr); };
    // A request without fields needs the 24 header bytes; one u32 field raises that to 24 + 2 + 9
    // = 35. One byte less gives 0, not a message cut short.
    EXPECT_EQ(run(start, 23).size(), 0u);
    EXPECT_EQ(run(start, 24).size(), 24u);
    EXPECT_EQ(run(one_u32, 23).size(), 0u);
    EXPECT_EQ(run(one_u32, 25).size(), 0u);
    EXPECT_EQ(run(one_u32, 34).size(), 0u);
    EXPECT_EQ(run(one_u32, 35).size(), 35u);
    const uint8_t blob[100] = {};
    // The blob field puts 9 bytes in front of its data, so 100 bytes of data need 24 + 2 + 9 + 100
    // = 135.
    EXPECT_EQ(run([&](void* b, size_t n) { return ktp_custom_command(1, blob, 100, b, n, nullptr); }, 134).size(), 0u);
    EXPECT_EQ(run([&](void* b, size_t n) { return ktp_custom_command(1, blob, 100, b, n, nullptr); }, 135).size(), 135u);
}

// Looks up by opcode how many values a response holds, and the type and id of each. The same d is
// filled again for each opcode, so a lookup has to replace what the one before left in it.
TEST(ResponseDefinitions, ValuesOfTheTable) {
    ktp_response_definition_t d;
    ASSERT_EQ(ktp_response_definition(1400, &d), 0);
    ASSERT_EQ(d.value_count, 8);
    // All eight points share id 6, so their position is what tells them apart.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.value_types[i], KTP_VALUE_POINT3D);
        EXPECT_EQ(d.value_ids[i], 6u);
    }
    ktp_response_definition(2110, &d);
    ASSERT_EQ(d.value_count, 5);
    const ktp_value_type_t mounting[] = {KTP_VALUE_U32, KTP_VALUE_FLOAT, KTP_VALUE_FLOAT, KTP_VALUE_POINT3D,
                                         KTP_VALUE_POINT3D};
    // The types are mixed and checked by position, while the ids run on from 35 to 39.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d.value_types[i], mounting[i]);
        EXPECT_EQ(d.value_ids[i], 35u + i);
    }
    ktp_response_definition(1090, &d);
    EXPECT_EQ(d.value_count, 1);
    EXPECT_EQ(d.value_types[0], KTP_VALUE_POINT2D_ARRAY);
    ktp_response_definition(3330, &d);
    EXPECT_EQ(d.value_types[0], KTP_VALUE_STRING);
    EXPECT_EQ(d.value_ids[0], 55u);
    // A count of 0 does not mean an unknown opcode: 1440 = 0x5A0 is the request ktp_xconfig_set
    // sends, and its response simply has no values.
    for (uint32_t opcode : {0u, 1040u, 1440u, 4711u}) {
        ktp_response_definition(opcode, &d);
        EXPECT_EQ(d.value_count, 0) << opcode;
    }
    // A null target is an error even for 1000, an opcode the table does hold.
    EXPECT_EQ(ktp_response_definition(1000, nullptr), -1);
}

// Every encoder of the table, called with arguments that suit its fields.
using Encoder = std::function<uint32_t(uint32_t tid, void* b, size_t n, ktp_def_t* d)>;

// Arguments for the encoders that take arrays. At namespace scope the lambdas below can use them
// without a capture. The table test checks the kinds and order of fields but not their values, so
// the numbers are arbitrary.
const float kPoint[3] = {1.0f, 2.0f, 3.0f};
const uint8_t kBlob[3] = {1, 2, 3};
const uint32_t kColumns[2] = {1, 2};

// Maps a request name, spelled as in the request table, to a call of its encoder. The lambdas
// bring different parameter lists to one signature: they pass on the transaction id, buffer, size
// and definition and fill in the rest with fixed values. Two encoders, for adding a point and for
// calculating per eye, take no definition, so their lambdas leave that parameter unnamed. A
// request that gets a name in the table needs an entry here too, or the table test stops at it.
const std::map<std::string, Encoder>& encoders() {
    // Built on the first call and then kept, so an iterator from one call can be compared with
    // end() from another.
    static const std::map<std::string, Encoder> all = {
        {"ktp_upgrade_channel_protocol", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_upgrade_channel_protocol(t, kColumns, 2, b, n, d); }},
        {"ktp_calibration_start", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_start(t, b, n, d); }},
        {"ktp_calibration_start_enabled_eye", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_start_enabled_eye(t, 1, b, n, d); }},
        {"ktp_calibration_stop", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_stop(t, b, n, d); }},
        {"ktp_calibration_add_point", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_add_point(t, 0.1f, 0.2f, 3, b, n, d); }},
        {"ktp_calibration_add_point_3d", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_add_point_3d(t, 1, 2, 3, 3, b, n, d); }},
        {"ktp_calibration_add_point_per_eye", [](uint32_t t, void* b, size_t n, ktp_def_t*) { return ktp_calibration_add_point_per_eye(t, 0.1f, 0.2f, 1, b, n); }},
        {"ktp_calibration_clear", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_clear(t, b, n, d); }},
        {"ktp_calibration_calculate_and_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_calculate_and_set(t, b, n, d); }},
        {"ktp_calibration_calculate_and_set_per_eye", [](uint32_t t, void* b, size_t n, ktp_def_t*) { return ktp_calibration_calculate_and_set_per_eye(t, b, n); }},
        {"ktp_calibration_remove_point", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_remove_point(t, 0.1f, 0.2f, 2, b, n, d); }},
        {"ktp_calibration_remove_point_3d", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_remove_point_3d(t, 1, 2, 3, 3, b, n, d); }},
        {"ktp_calibration_get_data", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_get_data(t, b, n, d); }},
        {"ktp_calibration_set_data", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_calibration_set_data(t, kBlob, 3, b, n, d); }},
        {"ktp_xds_enumerate_stream_types", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xds_enumerate_stream_types(t, b, n, d); }},
        {"ktp_xds_enumerate_stream_type_columns", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xds_enumerate_stream_type_columns(t, 1, b, n, d); }},
        {"ktp_xds_subscribe", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xds_subscribe(t, 1, kColumns, 2, b, n, d); }},
        {"ktp_xds_unsubscribe", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xds_unsubscribe(t, 1, b, n, d); }},
        {"ktp_config_get_key", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_config_get_key(t, "key", b, n, d); }},
        {"ktp_config_get_properties", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_config_get_properties(t, b, n, d); }},
        {"ktp_get_capabilities", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_get_capabilities(t, b, n, d); }},
        {"ktp_info_get_head_movement_box", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_info_get_head_movement_box(t, b, n, d); }},
        {"ktp_info_get_unit_information", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_info_get_unit_information(t, b, n, d); }},
        {"ktp_xconfig_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xconfig_get(t, b, n, d); }},
        {"ktp_xconfig_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_xconfig_set(t, kPoint, kPoint, kPoint, b, n, d); }},
        {"ktp_info_xconfig_get_writable", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_info_xconfig_get_writable(t, b, n, d); }},
        {"ktp_lens_configuration_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_lens_configuration_set(t, kPoint, kPoint, b, n, d); }},
        {"ktp_lens_configuration_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_lens_configuration_get(t, b, n, d); }},
        {"ktp_info_lens_configuration_get_writable", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_info_lens_configuration_get_writable(t, b, n, d); }},
        {"ktp_info_get_status", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_info_get_status(t, b, n, d); }},
        {"ktp_diagnostics_dump_images", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_diagnostics_dump_images(t, 1, 2, b, n, d); }},
        {"ktp_diagnostics_get_diag", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_diagnostics_get_diag(t, 1, b, n, d); }},
        {"ktp_framerate_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_framerate_get(t, b, n, d); }},
        {"ktp_framerate_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_framerate_set(t, 60.0f, b, n, d); }},
        {"ktp_framerate_enumerate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_framerate_enumerate(t, b, n, d); }},
        {"ktp_frequencies_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_frequencies_get(t, b, n, d); }},
        {"ktp_frequencies_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_frequencies_set(t, 1, 2, b, n, d); }},
        {"ktp_frequencies_enumerate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_frequencies_enumerate(t, b, n, d); }},
        {"ktp_name_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_name_get(t, b, n, d); }},
        {"ktp_name_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_name_set(t, "n", b, n, d); }},
        {"ktp_extension_enable", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_extension_enable(t, 1, b, n, d); }},
        {"ktp_extension_enumerate_available", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_extension_enumerate_available(t, b, n, d); }},
        {"ktp_extension_enumerate_enabled", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_extension_enumerate_enabled(t, b, n, d); }},
        {"ktp_lowblinkmode_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_lowblinkmode_get(t, b, n, d); }},
        {"ktp_lowblinkmode_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_lowblinkmode_set(t, 1, b, n, d); }},
        {"ktp_diode_config_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_diode_config_get(t, b, n, d); }},
        {"ktp_diode_config_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_diode_config_set(t, "mode", b, n, d); }},
        {"ktp_diode_config_enumerate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_diode_config_enumerate(t, b, n, d); }},
        {"ktp_geometry_mounting_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_geometry_mounting_get(t, b, n, d); }},
        {"ktp_power_save_activate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_power_save_activate(t, b, n, d); }},
        {"ktp_power_save_deactivate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_power_save_deactivate(t, b, n, d); }},
        {"ktp_remote_wake_activate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_remote_wake_activate(t, b, n, d); }},
        {"ktp_remote_wake_deactivate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_remote_wake_deactivate(t, b, n, d); }},
        {"ktp_set_tracker_pause_state", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_set_tracker_pause_state(t, 1, b, n, d); }},
        {"ktp_combined_gaze_eye_selection_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_combined_gaze_eye_selection_set(t, 3, b, n, d); }},
        {"ktp_combined_gaze_eye_selection_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_combined_gaze_eye_selection_get(t, b, n, d); }},
        {"ktp_face_type_get", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_face_type_get(t, b, n, d); }},
        {"ktp_face_type_set", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_face_type_set(t, "face", b, n, d); }},
        {"ktp_face_type_enumerate", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_face_type_enumerate(t, b, n, d); }},
        {"ktp_force_frame_sequence", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_force_frame_sequence(t, 1, 2, b, n, d); }},
        {"ktp_set_algo_box_mode", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_set_algo_box_mode(t, 1, b, n, d); }},
        {"ktp_custom_command", [](uint32_t t, void* b, size_t n, ktp_def_t* d) { return ktp_custom_command(t, kBlob, 3, b, n, d); }},
    };
    return all;
}

// Reads a big-endian word without a bounds check, so at + 3 must lie inside the buffer. The bytes
// are widened before the shift because a uint8_t would be promoted to int, where 0x80 or more
// shifted left by 24 does not fit.
uint32_t be32_at(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The tag, or for nodes the prolog word, each field kind puts on the wire.
bool field_matches(const field_peek_t& peek, sbuff_t* payload, ktp_request_field_t kind) {
    // Works on a copy of the cursor, so the caller's payload still stands at the start of the
    // field and can be skipped as a whole afterwards.
    sbuff_t copy = *payload;
    uint8_t tag;
    uint32_t length, word = 0;
    sbuff_read_u8(&copy, &tag);
    sbuff_read_u32(&copy, &length);
    // The length is read just to get past it. Points, swapped pairs and empty lists begin with the
    // same prolog tag, and the word that follows the length tells them apart.
    if (tag == FIELD_TYPE_PROLOG) sbuff_read_u32(&copy, &word);
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when a field kind is added. At run time such a kind falls through to the false below.
    switch (kind) {
        case KTP_FIELD_U32: case KTP_FIELD_STREAM_ID: return peek.tag == FIELD_TYPE_U32;
        case KTP_FIELD_S32: return peek.tag == FIELD_TYPE_S32;
        case KTP_FIELD_FIXED16X16: return peek.tag == FIELD_TYPE_FIXED16X16;
        case KTP_FIELD_FIXED22X42: return peek.tag == FIELD_TYPE_FIXED22X42;
        case KTP_FIELD_STRING: return peek.tag == FIELD_TYPE_STRING;
        case KTP_FIELD_BLOB: return peek.tag == FIELD_TYPE_BLOB;
        case KTP_FIELD_U32_VECTOR: return peek.tag == FIELD_TYPE_U32_VECTOR;
        case KTP_FIELD_POINT3D: return word == 0x31F41;
        case KTP_FIELD_U32_PAIR_SWAPPED: return word == 0x22AF8;
        case KTP_FIELD_EMPTY_LIST: return word == 0x10100;
    }
    return false;
}

// Holds each named table entry against the bytes its encoder produces: the header words, the
// response definition, then the fields one after another. An entry without a name gets the order
// and lookup checks alone.
TEST(RequestTable, EveryEncoderWritesItsOpcodeAndFieldsInTableOrder) {
    size_t count = 0;
    const ktp_request_entry_t* table = ktp_request_table(&count);
    size_t named = 0;
    for (size_t i = 0; i < count; ++i) {
        const ktp_request_entry_t& e = table[i];
        // Strictly less, so the table is sorted by opcode and holds no opcode twice.
        if (i > 0) {
            EXPECT_LT(table[i - 1].opcode, e.opcode);
        }
        // Compares addresses: the lookup has to return the table's own element, not a copy with
        // the same content.
        EXPECT_EQ(ktp_request_entry(e.opcode), &e);
        if (e.name == nullptr) continue;
        ++named;
        SCOPED_TRACE(e.name);
        auto it = encoders().find(e.name);
        // A missing map entry ends the whole test, as there would be no encoder to call through
        // the iterator.
        ASSERT_NE(it, encoders().end());
        Bytes out(512);
        ktp_response_definition_t def;
        // With this pattern in place, a part of the definition that the encoder left unwritten
        // shows up in the memcmp below. That compares the whole struct, unused slots and padding
        // included, so the encoder has to hand over the table's definition in full.
        std::memset(&def, 0x55, sizeof def);
        const uint32_t n = it->second(1234, out.data(), out.size(), &def);
        // The header checks below read up to byte 23, so a shorter result must stop the test here.
        ASSERT_GE(n, 24u);
        out.resize(n);
        EXPECT_EQ(be32_at(out, 0), uint32_t{'Q'});
        EXPECT_EQ(be32_at(out, 4), 1234u);
        EXPECT_EQ(be32_at(out, 8), 0u);
        EXPECT_EQ(be32_at(out, 12), e.opcode);
        EXPECT_EQ(be32_at(out, 16), 0u);
        EXPECT_EQ(be32_at(out, 20), n - 24);
        // The encoders of these two opcodes have no definition parameter; def still holds the 0x55
        // pattern after the call, so comparing it would fail.
        const bool has_definition_out = e.opcode != 1032 && e.opcode != 1071;
        if (has_definition_out) {
            EXPECT_EQ(std::memcmp(&def, &e.response, sizeof def), 0);
        }
        // No fields also means no lead word. Moving on here keeps the reads of out[24] and out[25]
        // inside the buffer.
        if (e.field_count == 0) {
            EXPECT_EQ(n, 24u);
            continue;
        }
        EXPECT_EQ(out[24], 0);
        EXPECT_EQ(out[25], 0);
        sbuff_t payload;
        // The fields start at byte 26, behind the header and the lead word.
        sbuff_init_rd(&payload, out.data() + 26, n - 26);
        // Peeking leaves the cursor in place; tree_skip_next then moves past the entire field. For
        // a point that takes in the three numbers behind its prolog, so one kind in the table
        // matches one step of this loop.
        for (uint32_t f = 0; f < e.field_count; ++f) {
            field_peek_t peek;
            ASSERT_EQ(field_peek_next(&payload, &peek), 0) << "field " << f;
            EXPECT_TRUE(field_matches(peek, &payload, e.fields[f])) << "field " << f;
            ASSERT_EQ(tree_skip_next(&payload), 0);
        }
        // Bytes left over would belong to a field that the table does not list.
        EXPECT_EQ(payload.readable, 0u);
    }
    // Each named entry was found in the map, so with unique names equal counts mean that the map
    // has no encoder the table lacks. The literal 62 also catches a request that is dropped from
    // both.
    EXPECT_EQ(named, encoders().size());
    EXPECT_EQ(named, 62u);  // every request the tracker sends
}

// Time-sync packets have a format of their own: 18 bytes with a kind, a sequence number and ten
// more bytes, and none of the 24-byte request header. The words are copied with memcpy, so they
// are in the byte order of the host, unlike the big-endian requests.
TEST(Timesync, RequestBytesAndReplies) {
    uint8_t packet[32];
    // The buffer is larger than a packet and filled with a pattern, so byte 18 shows whether the
    // encoder wrote past its 18 bytes.
    std::memset(packet, 0xcc, sizeof packet);
    // 18 bytes are the minimum; one byte less or a null buffer gives 0.
    EXPECT_EQ(ktp_timesync_timestamp(1, packet, 17), 0u);
    EXPECT_EQ(ktp_timesync_timestamp(1, nullptr, 18), 0u);
    ASSERT_EQ(ktp_timesync_timestamp(0x01020304, packet, sizeof packet), 18u);
    uint32_t kind, seq;
    std::memcpy(&kind, packet, 4);
    std::memcpy(&seq, packet + 4, 4);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(seq, 0x01020304u);
    for (int i = 8; i < 18; ++i) EXPECT_EQ(packet[i], 0) << i;
    EXPECT_EQ(packet[18], 0xcc);
    ASSERT_EQ(ktp_timesync_version(9, packet, 18), 18u);
    std::memcpy(&kind, packet, 4);
    EXPECT_EQ(kind, 2u);

    // A tracker's reply: kind 1, sequence 1, 10 s and 500 us.
    uint8_t reply[18] = {};
    // The four words fill bytes 0 to 15, and the last two bytes of the reply stay zero.
    const uint32_t words[] = {1, 1, 10, 500};
    std::memcpy(reply, words, sizeof words);
    ktp_timesync_reply_t out;
    ASSERT_EQ(ktp_timesync_parse(reply, 18, &out), KTP_TIMESYNC_OK);
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.sequence, 1u);
    EXPECT_EQ(out.value.time.seconds, 10u);
    EXPECT_EQ(out.value.time.microseconds, 500u);

    // Overwrites kind and sequence in the same buffer. The kind decides which member of value is
    // filled: 1 gives the time, 2 gives the version bytes from offset 8 on, so reply[8] comes back
    // as version[0] and reply[11] as version[3].
    const uint32_t version_words[] = {2, 7};
    std::memcpy(reply, version_words, sizeof version_words);
    reply[8] = 1;
    reply[11] = 4;
    ASSERT_EQ(ktp_timesync_parse(reply, 18, &out), KTP_TIMESYNC_OK);
    EXPECT_EQ(out.kind, 2u);
    EXPECT_EQ(out.value.version[0], 1);
    EXPECT_EQ(out.value.version[3], 4);

    EXPECT_EQ(ktp_timesync_parse(reply, 17, &out), KTP_TIMESYNC_BAD_PACKET);
    // The length is right, but 3 is neither of the two kinds accepted above; the result is the
    // same code as for a packet one byte short.
    const uint32_t three = 3;
    std::memcpy(reply, &three, 4);
    EXPECT_EQ(ktp_timesync_parse(reply, 18, &out), KTP_TIMESYNC_BAD_PACKET);
    EXPECT_EQ(ktp_timesync_parse(nullptr, 18, &out), KTP_TIMESYNC_NULL);
    // The buffer still holds kind 3, so this result also shows that the null check comes before
    // the check of the contents.
    EXPECT_EQ(ktp_timesync_parse(reply, 18, nullptr), KTP_TIMESYNC_NULL);
}

}  // namespace
