// The writers, read back field by field with the protocol's field numbers
// (not with the generated schema code), and the codec context.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "vlsp_test_support.h"

using namespace vlsp_test;

namespace {

// Read as a little-endian 32-bit number these four bytes give 0x70736C76, the constant that the
// header check is XORed with in the test below.
constexpr uint8_t kMagicBytes[4] = {0x76, 0x6C, 0x73, 0x70};

// Takes one frame apart by byte offset: magic at 0, body length at 4, check at 8, body from 12.
// The expected bytes are rebuilt here from the frame's own size, so the test holds for whatever
// size the builder gives the body.
TEST(VlspFrame, HeaderOfOneRequest) {
    Codec c;
    Frames f;
    ASSERT_EQ(vlsp_request_headpose_start(c.ctx, 7, Frames::receive, &f), VLSP_ERROR_NO_ERROR);
    ASSERT_EQ(f.frames.size(), 1u);
    const Bytes& b = f.last();
    ASSERT_GT(b.size(), 12u);
    // The length counts the body alone, so the 12 header bytes are taken off. The assertion above
    // keeps this subtraction from wrapping.
    const uint32_t n = static_cast<uint32_t>(b.size() - 12);
    EXPECT_EQ(0, std::memcmp(b.data(), kMagicBytes, 4));
    // Built with shifts, low byte first, so the expected order does not depend on the byte order
    // of the host.
    const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    EXPECT_EQ(0, std::memcmp(b.data() + 4, length, 4));
    // The check ties length and magic together: a body of 100 (0x64) bytes gives 0x70736C12.
    const uint32_t check = n ^ 0x70736C76u;
    const uint8_t check_bytes[4] = {uint8_t(check), uint8_t(check >> 8), uint8_t(check >> 16),
                                    uint8_t(check >> 24)};
    EXPECT_EQ(0, std::memcmp(b.data() + 8, check_bytes, 4));
    // The body is a plain buffer: root offset first, no identifier, no size prefix.
    uint32_t root;
    // The root offset counts from the start of the body, not of the frame, so it has to be smaller
    // than n.
    std::memcpy(&root, b.data() + 12, 4);
    ASSERT_LT(root, n);
    // The verifier sees the body without the header, because positions and alignment in the buffer
    // are relative to byte 12.
    flatbuffers::Verifier v(b.data() + 12, n);
    EXPECT_TRUE(flatbuffers::GetRoot<flatbuffers::Table>(b.data() + 12)->VerifyTableStart(v));
    Raw op = op_of(b, 7, 4);
    ASSERT_TRUE(op.present());
    // A request without arguments still carries its operation table. The table is present and has
    // no fields in it.
    EXPECT_EQ(op.stored_fields(), 0);
}

// Compares the header with bytes written out by hand, so a mistake shared by the writer and the
// arithmetic of the previous test would show up here.
TEST(VlspFrame, HeaderOfAHundredByteBody) {
    Codec c;
    Frames f;
    // The body grows in steps because of padding, so the key is lengthened until the frame is 112
    // bytes, which is 12 of header and 100 of body. This avoids fixing a key length that depends
    // on the builder's layout.
    for (size_t len = 1; len < 100 && (f.frames.empty() || f.last().size() != 112); ++len)
        ASSERT_EQ(vlsp_request_send_statistics(c.ctx, 1, std::string(len, 'k').c_str(), "",
                                               Frames::receive, &f),
                  0);
    // Tells a match from a loop that ran out of key lengths.
    ASSERT_EQ(f.last().size(), 112u);
    // Length 100 is 64 00 00 00. In the check only the first byte differs from the magic, 0x76 ^
    // 0x64 = 0x12, as the upper length bytes are zero.
    const uint8_t header[12] = {0x76, 0x6C, 0x73, 0x70, 0x64, 0x00,
                                0x00, 0x00, 0x12, 0x6C, 0x73, 0x70};
    EXPECT_EQ(0, std::memcmp(f.last().data(), header, 12));
}

// Zero is the default of a FlatBuffers scalar, and a default is left out of the table. A reader
// then has to get 0 back from the missing field.
TEST(VlspFrame, TransactionIdZeroIsNotStored) {
    Codec c;
    Frames f;
    ASSERT_EQ(vlsp_request_list_devices(c.ctx, 0, Frames::receive, &f), VLSP_ERROR_NO_ERROR);
    // The returned table is not used, so whatever this test checks about the message happens
    // inside the helper, with 0 as the expected id and 16 as the operation.
    op_of(f.last(), 0, 16);
}

// ---- defaults and conversions on the wire ----

TEST(VlspWriters, HeadPoseLeavesDefaultsOut) {
    Codec c;
    Frames f;
    const float position[3] = {1.5f, 0.0f, -2.0f};
    // Negative zero compares equal to zero, so the second component has to be left out like the
    // other two.
    const float zero[3] = {0.0f, -0.0f, 0.0f};
    // Validities default to 1 on the wire, not 0, so a fully valid sample stores none of them.
    const int32_t valid[3] = {1, 1, 1};
    ASSERT_EQ(vlsp_subscription_headpose(c.ctx, 1, 0x0000000100000002ull, position, zero, 1, valid,
                                         Frames::receive, &f),
              VLSP_ERROR_NO_ERROR);
    // The 64-bit time stamp is split, high word in field 0 and low word in field 1:
    // 0x0000000100000002 gives 1 and 2. The position follows in fields 2 to 4.
    Raw t = op_of(f.last(), 1, 8);
    EXPECT_EQ(t.get<uint32_t>(0), 1u);
    EXPECT_EQ(t.get<uint32_t>(1), 2u);
    EXPECT_EQ(t.get<float>(2), 1.5f);
    EXPECT_FALSE(t.has(3));  // zero component
    EXPECT_EQ(t.get<float>(4), -2.0f);
    // Fields 5 to 7 are the rotation, 8 is the validity of the position and 9 to 11 are those of
    // the rotation components. All of them hold their defaults here.
    for (int id = 5; id <= 11; ++id) EXPECT_FALSE(t.has(id)) << "field " << id;
    // The second argument is the value to return for an absent field. It has to match the default
    // of 1, or a missing validity would read as invalid.
    EXPECT_EQ(t.get<int32_t>(8, 1), 1);

    // A small time stamp has no high word; other validities and a NaN are stored.
    const float nan_rotation[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
    // One default, one zero and one value that is neither 0 nor 1, to show that the components are
    // stored one by one and that 7 is passed on unchanged.
    const int32_t some[3] = {1, 0, 7};
    ASSERT_EQ(vlsp_subscription_head_pose_v2(c.ctx, 2, 5, position, nan_rotation, 0, some,
                                             Frames::receive, &f),
              VLSP_ERROR_NO_ERROR);
    t = op_of(f.last(), 2, 49);
    EXPECT_FALSE(t.has(0));
    EXPECT_EQ(t.get<uint32_t>(1), 5u);
    // NaN compares unequal to everything, the default 0 included, so it is written and does not
    // vanish as a zero would.
    EXPECT_TRUE(std::isnan(t.get<float>(5)));
    // With a default of 1 it is the 0 that must be stored. The presence check comes first because
    // the fallback of 1 in the next line would otherwise stand for a missing field.
    EXPECT_TRUE(t.has(8));
    EXPECT_EQ(t.get<int32_t>(8, 1), 0);
    EXPECT_FALSE(t.has(9));
    EXPECT_EQ(t.get<int32_t>(10, 1), 0);
    EXPECT_EQ(t.get<int32_t>(11, 1), 7);
}

// Errors 0 to 7 fit the wire. Anything outside goes out as 1, so 12, 9 and -1 all arrive as the
// same general error.
TEST(VlspWriters, OpErrorsAboveSevenGoOutAsOne) {
    Codec c;
    Frames f;
    const vlsp_initialize_flags_t flags{};
    ASSERT_EQ(vlsp_response_initialize(c.ctx, 3, 12, &flags, Frames::receive, &f), 0);
    EXPECT_EQ(op_of(f.last(), 3, 3).get<int32_t>(0), 1);
    // Covers both edges: 7 is the last value kept, and -1 shows that negative numbers are mapped
    // as well.
    const struct {
        int32_t in, wire;
    } cases[] = {{0, 0}, {5, 5}, {7, 7}, {9, 1}, {-1, 1}};
    for (const auto& k : cases) {
        ASSERT_EQ(vlsp_response_headpose_start(c.ctx, 4, k.in, Frames::receive, &f), 0);
        Raw t = op_of(f.last(), 4, 5);
        EXPECT_EQ(t.get<int32_t>(0), k.wire) << k.in;
        // Error 0 is the default and leaves no field, so success is an empty table and not a
        // stored zero.
        EXPECT_EQ(t.has(0), k.wire != 0);
    }
}

// Sets one flag at a time through a pointer to member and looks for it under its own field number.
// Two swapped flags would be caught, which a test that set all of them to the same value would
// miss.
TEST(VlspWriters, InitializeFlagsGoToTheirFieldsAsLowBytes) {
    Codec c;
    Frames f;
    // Member of the record -> its field number on the wire.
    const struct {
        int32_t vlsp_initialize_flags_t::*member;
        int field;
    } fields[] = {
        {&vlsp_initialize_flags_t::headpose, 1},
        {&vlsp_initialize_flags_t::display_info, 2},
        {&vlsp_initialize_flags_t::notify_stream_status, 3},
        {&vlsp_initialize_flags_t::flag_4, 4},
        {&vlsp_initialize_flags_t::flag_5, 5},
        {&vlsp_initialize_flags_t::flag_6, 6},
        {&vlsp_initialize_flags_t::profiles, 7},
        {&vlsp_initialize_flags_t::list_devices, 8},
        {&vlsp_initialize_flags_t::device_list_changes, 9},
        {&vlsp_initialize_flags_t::fw_upgrade_allowed, 10},
        {&vlsp_initialize_flags_t::flag_11, 11},
        {&vlsp_initialize_flags_t::flag_12, 12},
        {&vlsp_initialize_flags_t::statistics, 13},
        {&vlsp_initialize_flags_t::flag_14, 14},
        {&vlsp_initialize_flags_t::flag_15, 15},
    };
    for (const auto& fl : fields) {
        vlsp_initialize_flags_t flags{};
        // 0x102 is 258, and its low byte is 2. Reading 2 back shows that the value is cut to a
        // byte and not reduced to 0 or 1.
        flags.*fl.member = 0x102;  // low byte 2
        ASSERT_EQ(vlsp_response_initialize(c.ctx, 1, 0, &flags, Frames::receive, &f), 0);
        Raw t = op_of(f.last(), 1, 3);
        // Exactly one stored field means that the other flags and the error, which is 0, were left
        // out, so the flag did not reach a second field either.
        EXPECT_EQ(t.stored_fields(), 1) << "field " << fl.field;
        EXPECT_EQ(t.get<uint8_t>(fl.field), 2) << "field " << fl.field;
    }
    vlsp_initialize_flags_t flags{};
    // 256 is not zero, but its low byte is, so on the wire this flag is the default and
    // disappears. A caller that wants a flag set has to pass a value with a nonzero low byte.
    flags.headpose = 256;
    flags.statistics = 1;
    ASSERT_EQ(vlsp_response_initialize(c.ctx, 1, 0, &flags, Frames::receive, &f), 0);
    Raw t = op_of(f.last(), 1, 3);
    EXPECT_FALSE(t.has(1));
    EXPECT_EQ(t.get<uint8_t>(13), 1);
}

// Scalars at their default are dropped, but these two vectors are present even when empty, so a
// reader need not allow for a missing list.
TEST(VlspWriters, StreamStatusListsAreAlwaysWritten) {
    Codec c;
    Frames f;
    // A null pointer is accepted together with a count of 0. The same pair with a count of 1 is
    // refused for device lists in RejectedArgumentsWriteNothing.
    ASSERT_EQ(vlsp_request_notify_stream_status(c.ctx, 2, nullptr, 0, nullptr, 0, Frames::receive,
                                                &f),
              0);
    Raw t = op_of(f.last(), 2, 26);
    // Presence is asserted before the sizes are read, since an absent vector comes back as a null
    // pointer.
    ASSERT_NE(t.vec<int32_t>(0), nullptr);
    ASSERT_NE(t.vec<int32_t>(1), nullptr);
    EXPECT_EQ(t.vec<int32_t>(0)->size(), 0u);
    EXPECT_EQ(t.vec<int32_t>(1)->size(), 0u);

    // 14 is the highest stream that keeps its number here. 15 and -3 fall outside and go out as 0,
    // yet keep their places, so the list still has four entries.
    const int32_t started[] = {VLSP_STREAM_HEADPOSE, 15, 14, -3};
    ASSERT_EQ(vlsp_request_notify_stream_status(c.ctx, 2, started, 4, nullptr, 0, Frames::receive,
                                                &f),
              0);
    auto* v = op_of(f.last(), 2, 26).vec<int32_t>(0);
    ASSERT_EQ(v->size(), 4u);
    EXPECT_EQ(v->Get(0), 13);
    EXPECT_EQ(v->Get(1), 0);
    EXPECT_EQ(v->Get(2), 14);
    EXPECT_EQ(v->Get(3), 0);
}

// Fills one device with values out of range and a second one with acceptable values, so each
// conversion is seen from both sides.
TEST(VlspWriters, DeviceListFields) {
    Codec c;
    Frames f;
    // Zeroed, so the text arrays that are not filled below count as empty strings.
    vlsp_device_t d[2]{};
    std::strcpy(d[0].text1, "url");
    std::memset(d[0].text6, 'x', sizeof d[0].text6);  // not terminated: cut at the array
    // 5, 9 and 2 all lie out of range for their fields, and each is handled in its own way: kind
    // becomes 0, readiness becomes 7 and the flag becomes 0.
    d[0].kind = 5;
    d[0].readiness = 9;
    d[0].flag = 2;
    std::strcpy(d[0].name, "screen");
    d[0].value1 = 11;
    const int32_t area[4] = {1, 2, 3, 4};
    std::memcpy(d[0].area, area, sizeof area);
    d[1].kind = 3;
    d[1].flag = 1;
    d[1].readiness = 4;
    ASSERT_EQ(vlsp_response_list_devices(c.ctx, 8, 0, d, 2, Frames::receive, &f), 0);
    Raw t = op_of(f.last(), 8, 17);
    // The list is in field 1. Field 0 belongs to the error, which is 0 in this call.
    ASSERT_EQ(t.vec<flatbuffers::Offset<flatbuffers::Table>>(1)->size(), 2u);
    Raw d0 = t.element(1, 0);
    EXPECT_EQ(d0.text(0), "url");
    EXPECT_EQ(d0.text(1), "");
    // The array has no terminator, so the writer has to stop at its 120 characters. Reading on
    // would pull the following members into the string.
    EXPECT_EQ(d0.text(5), std::string(120, 'x'));
    EXPECT_FALSE(d0.has(6));  // kind 5 goes out as 0
    EXPECT_EQ(d0.get<int32_t>(8), 7);
    // Name, value1, flag and area are members of the flat record but travel in a nested table
    // under field 7, with their own numbering from 0.
    Raw display = d0.table(7);
    EXPECT_EQ(display.text(0), "screen");
    EXPECT_EQ(display.get<int32_t>(1), 11);
    EXPECT_FALSE(display.has(3));  // flag 2 is not valid
    // The area is one more table down, with one field for each of its four numbers.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(display.table(4).get<int32_t>(i), i + 1);
    Raw d1 = t.element(1, 1);
    // The second device shows the values that pass unchanged: kind 3, flag 1 and readiness 4.
    EXPECT_EQ(d1.get<int32_t>(6), 3);
    EXPECT_EQ(d1.table(7).get<int32_t>(3), 1);
    EXPECT_EQ(d1.get<int32_t>(8), 4);
}

TEST(VlspWriters, ScalarConversionsOnTheWire) {
    Codec c;
    Frames f;
    // Captures the frames by reference, so each call reads the newest frame. Every message in this
    // test therefore uses transaction id 1.
    auto last = [&](uint8_t op) { return op_of(f.last(), 1, op); };

    // A validity of 2 is not treated as true. It goes out as 0 and is left out, while the 1 in the
    // next call is stored.
    ASSERT_EQ(vlsp_subscription_gaze_point(c.ctx, 1, 2, 7, 0.5f, 0, Frames::receive, &f), 0);
    EXPECT_FALSE(last(15).has(0));
    ASSERT_EQ(vlsp_subscription_gaze_point(c.ctx, 1, 1, 7, 0.5f, 0, Frames::receive, &f), 0);
    EXPECT_EQ(last(15).get<int32_t>(0), 1);
    EXPECT_EQ(last(15).get<uint32_t>(2), 7u);

    // The same rule holds for this flag: 2 becomes 0 and is omitted, only 1 of the two values
    // tried is sent as set.
    ASSERT_EQ(vlsp_request_set_fw_upgrade_allowed(c.ctx, 1, 2, Frames::receive, &f), 0);
    EXPECT_FALSE(last(38).has(0));
    ASSERT_EQ(vlsp_request_set_fw_upgrade_allowed(c.ctx, 1, 1, Frames::receive, &f), 0);
    EXPECT_EQ(last(38).get<uint8_t>(0), 1);

    // The 3 is out of range and falls back to the default, so field 2 is missing.
    ASSERT_EQ(vlsp_subscription_user_presence(c.ctx, 1, 0, 3, Frames::receive, &f), 0);
    EXPECT_FALSE(last(44).has(2));

    // Here an out-of-range value does not become 0: 9 goes out as 3.
    ASSERT_EQ(vlsp_request_launch_config_tool(c.ctx, 1, 9, Frames::receive, &f), 0);
    EXPECT_EQ(last(18).get<int32_t>(0), 3);

    // The time stamp comes before the transaction id.
    ASSERT_EQ(vlsp_subscription_device_list_change(c.ctx, 0x200000001ull, 1, "kavri-ktp://x", 5,
                                                   8, Frames::receive, &f),
              0);
    // 0x200000001 gives a high word of 2 and a low word of 1. Swapping the first two arguments
    // would still compile, since both are integers, so these two lines guard their order.
    Raw t = last(37);
    EXPECT_EQ(t.get<uint32_t>(0), 2u);
    EXPECT_EQ(t.get<uint32_t>(1), 1u);
    EXPECT_EQ(t.text(2), "kavri-ktp://x");
    // Two fallbacks in one message: the 5 becomes 1 and the 8 becomes 7.
    EXPECT_EQ(t.get<int32_t>(3), 1);
    EXPECT_EQ(t.get<int32_t>(4), 7);

    vlsp_profile_t p{};
    std::strcpy(p.name, "reading");
    // Kind 2 is in range and kept. The secondary kind 4 is not, and becomes the default, which is
    // left out.
    p.kind = 2;
    p.secondary_kind = 4;
    ASSERT_EQ(vlsp_request_set_current_profile(c.ctx, 1, &p, Frames::receive, &f), 0);
    Raw profile = last(24).table(0);
    EXPECT_EQ(profile.text(0), "reading");
    EXPECT_EQ(profile.get<int32_t>(1), 2);
    EXPECT_FALSE(profile.has(2));
}

// Property kinds and streams count from 1 in the interface and from 0 on the wire, with -1 for a
// value that has no counterpart.
TEST(VlspWriters, PropertiesAndStreamCommands) {
    Codec c;
    Frames f;
    auto last = [&](uint8_t op) { return op_of(f.last(), 1, op); };

    // 1 becomes 0 and is omitted, 2 becomes 1, and 7 is unknown and becomes -1, which is stored
    // because it differs from the default.
    const struct {
        int32_t kind, wire;
    } kinds[] = {{1, 0}, {2, 1}, {7, -1}};
    for (const auto& k : kinds) {
        ASSERT_EQ(vlsp_request_property_get(c.ctx, 1, k.kind, Frames::receive, &f), 0);
        EXPECT_EQ(last(58).get<int32_t>(0), k.wire) << k.kind;
        EXPECT_EQ(last(58).has(0), k.wire != 0);
    }
    // Both conversions at once: error 9 becomes the general error 1, and kind 2 becomes 1 by the
    // shift.
    ASSERT_EQ(vlsp_response_property_set(c.ctx, 1, 9, 2, Frames::receive, &f), 0);
    EXPECT_EQ(last(57).get<int32_t>(0), 1);
    EXPECT_EQ(last(57).get<int32_t>(1), 1);

    vlsp_property_value_t v{};
    std::strcpy(v.display_info.name, "main");
    v.display_info.value2 = 1080;
    ASSERT_EQ(vlsp_request_property_set(c.ctx, 1, 1, &v, Frames::receive, &f), 0);
    Raw set = last(56);
    // Field 0 names the kind of value that follows in field 1. In this union the numbers start at
    // 1, as 0 stands for no value, so kind 1 is not shifted.
    EXPECT_EQ(set.get<uint8_t>(0), 1);
    EXPECT_EQ(set.table(1).text(0), "main");
    EXPECT_EQ(set.table(1).get<int32_t>(2), 1080);

    vlsp_property_display_area_t area{};
    // A single nonzero component, so that the other points show what an all-zero point looks like.
    area.point2[1] = 0.25f;
    ASSERT_EQ(vlsp_response_property_get_display_area(c.ctx, 1, 0, &area, Frames::receive, &f), 0);
    Raw get = last(59);
    EXPECT_FALSE(get.has(0));
    // In a response the error takes field 0, which moves the union kind to field 1 and its table
    // to field 2.
    EXPECT_EQ(get.get<uint8_t>(1), 2);
    EXPECT_EQ(get.table(2).table(0).stored_fields(), 0);  // all-zero Float3 still written
    EXPECT_EQ(get.table(2).table(2).get<float>(1), 0.25f);

    // 8 is the last stream that maps, to 7. From 9 on there is no counterpart, and -1 is sent
    // without refusing the call.
    const struct {
        int32_t stream, wire;
    } streams[] = {{1, 0}, {8, 7}, {9, -1}};
    for (const auto& s : streams) {
        ASSERT_EQ(vlsp_request_command_stream_start(c.ctx, 1, s.stream, Frames::receive, &f), 0);
        Raw t = last(62);
        // 3 marks a start command and 4, further down, a stop. Both share one operation, so this
        // byte alone tells them apart.
        EXPECT_EQ(t.get<uint8_t>(0), 3);
        EXPECT_EQ(t.table(1).get<int32_t>(0), s.wire) << s.stream;
    }
    // Error 9 is replaced by 1 and stream 2 is sent as 1, so the two equal numbers read back come
    // from different rules.
    ASSERT_EQ(vlsp_response_command_stream_stop(c.ctx, 1, 9, 2, Frames::receive, &f), 0);
    Raw r = last(63);
    EXPECT_EQ(r.get<int32_t>(0), 1);
    EXPECT_EQ(r.get<uint8_t>(1), 4);
    EXPECT_EQ(r.table(2).get<int32_t>(0), 1);
}

// Each bad call has to fail before the receiver is reached, which the empty frame list proves once
// for all of them. The literal 2 is VLSP_ERROR_INVALID_PARAMETER.
TEST(VlspWriters, RejectedArgumentsWriteNothing) {
    Codec c;
    Frames f;
    vlsp_property_value_t v{};
    // Kind 3 has no value to send. A request to get a property may carry an unknown kind as -1,
    // but a set has to know which member of the record to write.
    EXPECT_EQ(vlsp_request_property_set(c.ctx, 1, 3, &v, Frames::receive, &f),
              VLSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.log.count("VLSP_ERROR_INVALID_PARAMETER (00000002)|VLSP|vlsp_request_property_set"),
              1u);
    EXPECT_EQ(vlsp_response_property_get(c.ctx, 1, 0, 0, &v, Frames::receive, &f), 2);
    EXPECT_EQ(vlsp_request_initialize(c.ctx, 1, nullptr, 0, Frames::receive, &f), 2);
    EXPECT_EQ(vlsp_request_send_statistics(c.ctx, 1, "k", nullptr, Frames::receive, &f), 2);
    // A null array is wrong here because the count says that there is one element to read.
    EXPECT_EQ(vlsp_response_list_devices(c.ctx, 1, 0, nullptr, 1, Frames::receive, &f), 2);
    EXPECT_EQ(vlsp_response_list_profiles(c.ctx, 1, 0, nullptr, -1, Frames::receive, &f), 2);
    // Without a receiver the frame would have nowhere to go, so this is refused as well.
    EXPECT_EQ(vlsp_request_headpose_start(c.ctx, 1, nullptr, nullptr), 2);
    EXPECT_EQ(c.log.count("|vlsp_request_headpose_start"), 1u);
    EXPECT_TRUE(f.frames.empty());

    // Remembers the number of log lines, so that the next call can be shown to add none.
    const size_t lines = c.log.lines.size();
    EXPECT_EQ(vlsp_request_headpose_start(nullptr, 1, Frames::receive, &f), 2);
    EXPECT_EQ(c.log.lines.size(), lines);  // a NULL context has nowhere to log
}

// ---- every writer names its operation and decodes to its code ----

#define RX Frames::receive, &fr
// Wraps a call in a lambda whose parameter names c and fr are part of the contract: the rows use c
// directly, and RX expands to two arguments that refer to fr. The commas sit inside the call's
// parentheses, so the macro still receives a single argument.
#define WRITER(expr) [](vlsp_context_t* c, Frames& fr) { return expr; }

// One row of the table below: a call to make, the operation number it must put on the wire and the
// code the parser must report for it. The two numbers are kept apart because they differ from
// operation 45 on.
struct WriterCase {
    const char* name;
    std::function<int(vlsp_context_t*, Frames&)> write;
    uint8_t op;
    int32_t code;
};

// These arguments live at namespace scope so that the lambdas can use them without a capture.
const float kP[3] = {1, 2, 3};
const vlsp_initialize_flags_t kFlags{};
const vlsp_device_t kDevice{};
const vlsp_profile_t kProfile{};
const int32_t kStreams[1] = {1};
const vlsp_wearable_sample_t kWearable{};
const vlsp_stream_advanced_gaze_t kGaze{};
const vlsp_property_value_t kValue{};
const vlsp_property_display_area_t kArea{};

// Every row sends transaction id 3, which the loop relies on. Operations 45 to 49 decode to codes
// 4 to 8, the same as the older head pose messages, and later ones lie five or six below their
// number. Operations 54, 59, 62 and 63 appear twice because two writers share each of them. A new
// writer is checked by the loop only once it has a row here.
const WriterCase kWriters[] = {
    {"signal_invalid_operation", WRITER(vlsp_signal_invalid_operation(c, 3, 2, RX)), 1, 1},
    {"request_initialize", WRITER(vlsp_request_initialize(c, 3, "u", 4, RX)), 2, 2},
    {"response_initialize", WRITER(vlsp_response_initialize(c, 3, 0, &kFlags, RX)), 3, 3},
    {"request_headpose_start", WRITER(vlsp_request_headpose_start(c, 3, RX)), 4, 4},
    {"response_headpose_start", WRITER(vlsp_response_headpose_start(c, 3, 1, RX)), 5, 5},
    {"request_headpose_stop", WRITER(vlsp_request_headpose_stop(c, 3, RX)), 6, 6},
    {"response_headpose_stop", WRITER(vlsp_response_headpose_stop(c, 3, 1, RX)), 7, 7},
    {"subscription_headpose",
     WRITER(vlsp_subscription_headpose(c, 3, 1, kP, kP, 1, nullptr, RX)), 8, 8},
    {"request_get_display_info", WRITER(vlsp_request_get_display_info(c, 3, RX)), 9, 9},
    {"response_get_display_info",
     WRITER(vlsp_response_get_display_info(c, 3, 0, "d", 1, 2, RX)), 10, 10},
    {"request_gaze_point_start", WRITER(vlsp_request_gaze_point_start(c, 3, RX)), 11, 11},
    {"response_gaze_point_start", WRITER(vlsp_response_gaze_point_start(c, 3, 1, RX)), 12, 12},
    {"request_gaze_point_stop", WRITER(vlsp_request_gaze_point_stop(c, 3, RX)), 13, 13},
    {"response_gaze_point_stop", WRITER(vlsp_response_gaze_point_stop(c, 3, 1, RX)), 14, 14},
    {"subscription_gaze_point", WRITER(vlsp_subscription_gaze_point(c, 3, 1, 2, 3, 4, RX)), 15,
     15},
    {"request_list_devices", WRITER(vlsp_request_list_devices(c, 3, RX)), 16, 16},
    {"response_list_devices", WRITER(vlsp_response_list_devices(c, 3, 0, &kDevice, 1, RX)), 17,
     17},
    {"request_launch_config_tool", WRITER(vlsp_request_launch_config_tool(c, 3, 1, RX)), 18, 18},
    {"response_launch_config_tool", WRITER(vlsp_response_launch_config_tool(c, 3, 1, RX)), 19,
     19},
    {"request_list_profiles", WRITER(vlsp_request_list_profiles(c, 3, RX)), 20, 20},
    {"response_list_profiles", WRITER(vlsp_response_list_profiles(c, 3, 0, &kProfile, 1, RX)), 21,
     21},
    {"request_get_current_profile", WRITER(vlsp_request_get_current_profile(c, 3, RX)), 22, 22},
    {"response_get_current_profile",
     WRITER(vlsp_response_get_current_profile(c, 3, 0, &kProfile, RX)), 23, 23},
    {"request_set_current_profile", WRITER(vlsp_request_set_current_profile(c, 3, &kProfile, RX)),
     24, 24},
    {"response_set_current_profile", WRITER(vlsp_response_set_current_profile(c, 3, 1, RX)), 25,
     25},
    {"request_notify_stream_status",
     WRITER(vlsp_request_notify_stream_status(c, 3, kStreams, 1, kStreams, 1, RX)), 26, 26},
    {"response_notify_stream_status", WRITER(vlsp_response_notify_stream_status(c, 3, RX)), 27,
     27},
    {"request_wearable_start", WRITER(vlsp_request_wearable_start(c, 3, RX)), 28, 28},
    {"response_wearable_start", WRITER(vlsp_response_wearable_start(c, 3, 1, RX)), 29, 29},
    {"request_wearable_stop", WRITER(vlsp_request_wearable_stop(c, 3, RX)), 30, 30},
    {"response_wearable_stop", WRITER(vlsp_response_wearable_stop(c, 3, 1, RX)), 31, 31},
    {"legacy_subscription_wearable",
     WRITER(vlsp_legacy_subscription_wearable(c, 3, 1, 1, kP, 0, nullptr, RX)), 32, 32},
    {"request_device_list_changes_start",
     WRITER(vlsp_request_device_list_changes_start(c, 3, RX)), 33, 33},
    {"response_device_list_changes_start",
     WRITER(vlsp_response_device_list_changes_start(c, 3, 1, RX)), 34, 34},
    {"request_device_list_changes_stop", WRITER(vlsp_request_device_list_changes_stop(c, 3, RX)),
     35, 35},
    {"response_device_list_changes_stop",
     WRITER(vlsp_response_device_list_changes_stop(c, 3, 1, RX)), 36, 36},
    {"subscription_device_list_change",
     WRITER(vlsp_subscription_device_list_change(c, 9, 3, "u", 1, 1, RX)), 37, 37},
    {"request_set_fw_upgrade_allowed", WRITER(vlsp_request_set_fw_upgrade_allowed(c, 3, 1, RX)),
     38, 38},
    {"response_set_fw_upgrade_allowed",
     WRITER(vlsp_response_set_fw_upgrade_allowed(c, 3, 1, RX)), 39, 39},
    {"request_user_presence_start", WRITER(vlsp_request_user_presence_start(c, 3, RX)), 40, 40},
    {"response_user_presence_start", WRITER(vlsp_response_user_presence_start(c, 3, 1, RX)), 41,
     41},
    {"request_user_presence_stop", WRITER(vlsp_request_user_presence_stop(c, 3, RX)), 42, 42},
    {"response_user_presence_stop", WRITER(vlsp_response_user_presence_stop(c, 3, 1, RX)), 43,
     43},
    {"subscription_user_presence", WRITER(vlsp_subscription_user_presence(c, 3, 1, 1, RX)), 44,
     44},
    {"request_head_pose_v2_start", WRITER(vlsp_request_head_pose_v2_start(c, 3, RX)), 45, 4},
    {"response_head_pose_v2_start", WRITER(vlsp_response_head_pose_v2_start(c, 3, 1, RX)), 46, 5},
    {"request_head_pose_v2_stop", WRITER(vlsp_request_head_pose_v2_stop(c, 3, RX)), 47, 6},
    {"response_head_pose_v2_stop", WRITER(vlsp_response_head_pose_v2_stop(c, 3, 1, RX)), 48, 7},
    {"subscription_head_pose_v2",
     WRITER(vlsp_subscription_head_pose_v2(c, 3, 1, kP, kP, 1, nullptr, RX)), 49, 8},
    {"request_send_statistics", WRITER(vlsp_request_send_statistics(c, 3, "k", "v", RX)), 50, 45},
    {"response_send_statistics", WRITER(vlsp_response_send_statistics(c, 3, 1, RX)), 51, 46},
    {"subscription_wearable", WRITER(vlsp_subscription_wearable(c, 3, &kWearable, RX)), 54, 48},
    {"subscription_advanced_gaze", WRITER(vlsp_subscription_advanced_gaze(c, 3, &kGaze, RX)), 54,
     48},
    {"request_property_set", WRITER(vlsp_request_property_set(c, 3, 2, &kValue, RX)), 56, 50},
    {"response_property_set", WRITER(vlsp_response_property_set(c, 3, 0, 1, RX)), 57, 51},
    {"request_property_get", WRITER(vlsp_request_property_get(c, 3, 1, RX)), 58, 52},
    {"response_property_get", WRITER(vlsp_response_property_get(c, 3, 0, 1, &kValue, RX)), 59, 53},
    {"response_property_get_display_area",
     WRITER(vlsp_response_property_get_display_area(c, 3, 0, &kArea, RX)), 59, 53},
    {"request_command_stream_start", WRITER(vlsp_request_command_stream_start(c, 3, 2, RX)), 62,
     56},
    {"request_command_stream_stop", WRITER(vlsp_request_command_stream_stop(c, 3, 2, RX)), 62, 56},
    {"response_command_stream_start",
     WRITER(vlsp_response_command_stream_start(c, 3, 0, 2, RX)), 63, 57},
    {"response_command_stream_stop", WRITER(vlsp_response_command_stream_stop(c, 3, 0, 2, RX)),
     63, 57},
};

// Checks each frame twice, first by raw field numbers and then through the parser, so that a
// writer and a parser that are wrong in the same way cannot hide each other.
TEST(VlspWriters, EveryWriterNamesItsOperationAndDecodesToItsCode) {
    Codec c;
    for (const WriterCase& w : kWriters) {
        // A fresh receiver for each writer, so the size check below means that this call delivered
        // exactly one frame.
        Frames f;
        ASSERT_EQ(w.write(c.ctx, f), VLSP_ERROR_NO_ERROR) << w.name;
        ASSERT_EQ(f.frames.size(), 1u) << w.name;
        Raw msg = Raw::root_of_frame(f.last());
        // In the message table, field 1 holds the operation number and field 2 its table, which
        // has to be there even when the operation has no fields.
        EXPECT_EQ(msg.get<uint8_t>(1), w.op) << w.name;
        EXPECT_TRUE(msg.table(2).present()) << w.name;
        Messages m;
        ASSERT_EQ(parse(c.ctx, f.last(), m), VLSP_ERROR_NO_ERROR) << w.name;
        ASSERT_EQ(m.list.size(), 1u) << w.name;
        EXPECT_EQ(m.list[0].m.id, 3) << w.name;
        EXPECT_EQ(m.list[0].m.code, w.code) << w.name;
    }
}

// Sends two stream packages and parses them back together. The floats are exact binary fractions,
// so they can be compared for equality.
TEST(VlspWriters, StreamPackagesRoundTrip) {
    Codec c;
    Frames f;
    vlsp_stream_advanced_gaze_t g{};
    // Wider than 32 bits, so the round trip fails if either half of the time stamp is lost.
    g.timestamp = 0x123456789ull;
    g.second_timestamp = 77;
    g.first_eye.valid0 = true;
    g.first_eye.vector2[2] = -1.5f;
    g.second_eye.point5[1] = 0.5f;
    g.second_eye.valid8 = true;
    g.second_eye.value9 = 3.25f;
    ASSERT_EQ(vlsp_subscription_advanced_gaze(c.ctx, 5, &g, Frames::receive, &f), 0);
    // Both packages travel as operation 54. Field 0 says which one it is, 8 for advanced gaze and
    // 6 for wearable.
    EXPECT_EQ(op_of(f.last(), 5, 54).get<uint8_t>(0), 8);

    vlsp_wearable_sample_t w{};
    w.timestamp = 99;
    w.value2 = 4;
    w.first_eye.valid4 = true;
    w.first_eye.value5 = 2.5f;
    w.second_eye.point9[0] = 0.125f;
    w.valid8 = true;
    w.vector9[1] = 6;
    ASSERT_EQ(vlsp_subscription_wearable(c.ctx, 6, &w, Frames::receive, &f), 0);
    Raw wt = op_of(f.last(), 6, 54);
    EXPECT_EQ(wt.get<uint8_t>(0), 6);
    EXPECT_EQ(wt.table(1).get<int32_t>(2), 4);

    Messages m;
    // Puts the two frames end to end in one buffer. The parser has to use the length in the first
    // header to find the second and report both in order.
    Bytes both = f.frames[0];
    both.insert(both.end(), f.frames[1].begin(), f.frames[1].end());
    ASSERT_EQ(parse(c.ctx, both, m), 0);
    ASSERT_EQ(m.list.size(), 2u);
    // Refers into m, which therefore has to outlive these checks.
    const auto& ag = m.list[0].m.op.stream_package;
    EXPECT_EQ(ag.kind, VLSP_STREAM_PACKAGE_ADVANCED_GAZE);
    EXPECT_EQ(ag.advanced_gaze.timestamp, g.timestamp);
    EXPECT_EQ(ag.advanced_gaze.second_timestamp, 77u);
    EXPECT_TRUE(ag.advanced_gaze.first_eye.valid0);
    EXPECT_EQ(ag.advanced_gaze.first_eye.vector2[2], -1.5f);
    EXPECT_EQ(ag.advanced_gaze.second_eye.point5[1], 0.5f);
    EXPECT_TRUE(ag.advanced_gaze.second_eye.valid8);
    EXPECT_EQ(ag.advanced_gaze.second_eye.value9, 3.25f);
    const auto& wp = m.list[1].m.op.stream_package;
    EXPECT_EQ(wp.kind, VLSP_STREAM_PACKAGE_WEARABLE);
    EXPECT_EQ(wp.wearable.timestamp, 99u);
    EXPECT_TRUE(wp.wearable.first_eye.valid4);
    EXPECT_EQ(wp.wearable.first_eye.value5, 2.5f);
    EXPECT_EQ(wp.wearable.second_eye.point9[0], 0.125f);
    EXPECT_TRUE(wp.wearable.valid8);
    EXPECT_EQ(wp.wearable.vector9[1], 6.0f);
}

// ---- the context ----

TEST(VlspContext, CreateChecksItsArguments) {
    alignas(16) unsigned char memory[512];
    LogSpy log;
    // Starts as a non-null dummy so that the null check after the failed call proves that the
    // function cleared it.
    vlsp_context_t* ctx = reinterpret_cast<vlsp_context_t*>(1);
    // 495 is one byte short. The same memory with 496 succeeds at the end of this test, which
    // fixes the minimum from both sides.
    EXPECT_EQ(vlsp_context_create(&ctx, memory, 495, nullptr, log.setup()), 2);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(log.count("VLSP_ERROR_INVALID_PARAMETER (00000002)|VLSP|vlsp_context_create"), 1u);
    EXPECT_EQ(vlsp_context_create(nullptr, memory, 512, nullptr, log.setup()), 2);
    EXPECT_EQ(vlsp_context_create(&ctx, nullptr, 512, nullptr, log.setup()), 2);
    // An allocation function without a matching free function is refused, as its memory could not
    // be given back.
    vlsp_custom_alloc_t half{nullptr, Allocator::alloc, nullptr};
    EXPECT_EQ(vlsp_context_create(&ctx, memory, 512, &half, log.setup()), 2);
    // One line for each of the four refused calls so far, the one with a null result pointer
    // included.
    EXPECT_EQ(log.lines.size(), 4u);
    // A setup without functions to log through is itself an invalid argument.
    logging_setup silent{nullptr, nullptr, "test", nullptr};
    EXPECT_EQ(vlsp_context_create(&ctx, memory, 512, nullptr, silent), 2);

    ASSERT_EQ(vlsp_context_create(&ctx, memory, 496, nullptr, log.setup()), 0);
    Frames f;
    // No custom allocator was given, so this also shows that a context works with the default one.
    EXPECT_EQ(vlsp_request_headpose_start(ctx, 1, Frames::receive, &f), 0);
    EXPECT_EQ(vlsp_context_destroy(ctx), 0);
    EXPECT_EQ(vlsp_context_destroy(nullptr), 2);
}

// Callers may hand over any address. The minimum of 496 bytes has to be enough even then, so it
// must already include the room that aligning costs.
TEST(VlspContext, MisalignedMemoryIsUsable) {
    alignas(16) unsigned char memory[520];
    LogSpy log;
    vlsp_context_t* ctx = nullptr;
    // Three bytes past a 16-byte boundary; the range ends at 499, well inside the 520 bytes.
    ASSERT_EQ(vlsp_context_create(&ctx, memory + 3, 496, nullptr, log.setup()), 0);
    Frames f;
    EXPECT_EQ(vlsp_request_list_profiles(ctx, 1, Frames::receive, &f), 0);
    EXPECT_EQ(vlsp_context_destroy(ctx), 0);
}

TEST(VlspContext, EverythingItAllocatesIsFreed) {
    Codec c;
    Frames f;
    // A key of 6000 characters exceeds the 4096 bytes that the output buffer starts with, so
    // storage replaced while growing is part of the balance as well.
    ASSERT_EQ(vlsp_request_send_statistics(c.ctx, 1, std::string(6000, 'k').c_str(), "v",
                                           Frames::receive, &f),
              0);
    Messages m;
    ASSERT_EQ(parse(c.ctx, f.last(), m), 0);
    ASSERT_EQ(vlsp_context_destroy(c.ctx), 0);
    // The context has been destroyed, so the pointer held by the Codec must not be used a second
    // time.
    c.ctx = nullptr;
    EXPECT_EQ(c.alloc.allocations, c.alloc.frees);
}

TEST(VlspContext, OutputBufferGrowsOnceAndIsReused) {
    Codec c;
    Frames f;
    // Chosen so that the whole frame lies between 4096 and 8192 bytes, where a single doubling is
    // enough. The two assertions below confirm it.
    const std::string key(4950, 'k');
    ASSERT_EQ(vlsp_request_send_statistics(c.ctx, 1, key.c_str(), "v", Frames::receive, &f), 0);
    const size_t total = f.last().size();
    ASSERT_GT(total, 4096u);
    ASSERT_LT(total, 8192u);
    size_t grown = 0;
    // Adds 1 for each allocation of exactly 8192 bytes.
    for (size_t s : c.alloc.sizes) grown += s == 8192;
    EXPECT_EQ(grown, 1u);  // twice the 4096 bytes it started with

    // A copy, not a reference, because the next send adds another frame to the list.
    const Bytes first = f.last();
    const int allocations = c.alloc.allocations;
    ASSERT_EQ(vlsp_request_send_statistics(c.ctx, 1, key.c_str(), "v", Frames::receive, &f), 0);
    // The second message of the same size needs no new memory, and its bytes are equal, so nothing
    // of the first is left over in the reused buffers.
    EXPECT_EQ(c.alloc.allocations, allocations);
    EXPECT_EQ(f.last(), first);
}

// Refuses memory at three points: while the message is built, when the output buffer has to grow,
// and when the context is created. Each time the error is returned and nothing is delivered.
TEST(VlspContext, RefusedAllocationsAreReportedNotWrittenThrough) {
    Codec c;
    Frames f;
    const std::string key(20000, 'k');
    // Set to the number of allocations made so far, so that everything up to now stands and the
    // next one is refused.
    c.alloc.fail_from = c.alloc.allocations;  // the builder cannot grow
    EXPECT_EQ(vlsp_request_send_statistics(c.ctx, 1, key.c_str(), "v", Frames::receive, &f),
              VLSP_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(f.frames.empty());
    EXPECT_EQ(c.log.count("VLSP_ERROR_ALLOCATION_FAILED (00000004)|VLSP|vlsp_request_send_statistics"),
              1u);
    vlsp_device_t devices[3]{};
    // A second, different message fails cleanly too, so the first failure did not leave the
    // builder in a state that breaks the next call.
    EXPECT_EQ(vlsp_response_list_devices(c.ctx, 1, 0, devices, 3, Frames::receive, &f),
              VLSP_ERROR_ALLOCATION_FAILED);

    // Once memory is back, the same context works again.
    c.alloc.fail_from = -1;
    ASSERT_EQ(vlsp_request_send_statistics(c.ctx, 1, key.c_str(), "v", Frames::receive, &f), 0);
    Messages m;
    ASSERT_EQ(parse(c.ctx, f.last(), m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    // The decoded record keeps the first 255 characters of the 20000 that were sent.
    EXPECT_EQ(std::string(m.list[0].m.op.request_send_statistics.key), std::string(255, 'k'));

    // The output buffer cannot grow: the frame is not handed out.
    Codec d;
    // Aims at the doubled output buffer and not at the builder, so the message is complete when
    // the failure comes. A frame of this key length needs that size, as the test before this one
    // shows.
    d.alloc.fail_size = 8192;
    Frames g;
    EXPECT_EQ(vlsp_request_send_statistics(d.ctx, 1, std::string(4950, 'k').c_str(), "v",
                                           Frames::receive, &g),
              VLSP_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(g.frames.empty());

    Allocator never;
    // Refuses from the very first allocation. The memory handed over is large enough, so the error
    // can only come from the allocator.
    never.fail_from = 0;
    vlsp_custom_alloc_t rec = never.record();
    alignas(16) unsigned char memory[512];
    vlsp_context_t* ctx = nullptr;
    EXPECT_EQ(vlsp_context_create(&ctx, memory, sizeof memory, &rec, d.log.setup()),
              VLSP_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(ctx, nullptr);
}

// The wrappers take no context argument, so they have to find the allocator through the context
// last used. This follows one block through allocate, shrink and free, and then the state after
// the context is gone.
TEST(VlspContext, ThreadAllocatorWrappersFollowTheLastContext) {
    Codec c;
    Frames f;
    // Makes c the context that the wrappers follow. The count is taken afterwards, so that
    // allocations of the writer itself do not matter.
    ASSERT_EQ(vlsp_request_list_devices(c.ctx, 1, Frames::receive, &f), 0);
    const int before = c.alloc.allocations;
    auto* p = static_cast<char*>(vlsp_flatcc_malloc_wrapper(10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.alloc.allocations, before + 1);
    // Ten bytes were asked for and 18 requested, so the wrapper adds 8 of its own to each block.
    // Blocks from it have to go back through the wrappers and not straight to the allocator.
    EXPECT_EQ(c.alloc.sizes.back(), 18u);
    std::memcpy(p, "0123456789", 10);
    // Shrinks from 10 to 4 bytes; only the bytes that fit in the new size are kept. p must not be
    // used after this.
    auto* q = static_cast<char*>(vlsp_flatcc_realloc_wrapper(p, 4));
    ASSERT_NE(q, nullptr);
    // The block has no terminator, so the length is given.
    EXPECT_EQ(std::string(q, 4), "0123");
    vlsp_flatcc_free_wrapper(q);
    auto* z = static_cast<unsigned char*>(vlsp_flatcc_calloc_wrapper(3, 5));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(z[i], 0);
    vlsp_flatcc_free_wrapper(z);
    // The product overflows. With a 64-bit size it would wrap to SIZE_MAX - 3, and the 8 added
    // bytes would bring that to 4, so it has to be refused before any memory is requested.
    EXPECT_EQ(vlsp_flatcc_calloc_wrapper(SIZE_MAX / 2, 4), nullptr);

    ASSERT_EQ(vlsp_context_destroy(c.ctx), 0);
    c.ctx = nullptr;
    // The balance includes the blocks made through the wrappers, the one replaced by the shrink
    // among them.
    EXPECT_EQ(c.alloc.allocations, c.alloc.frees);
    EXPECT_EQ(vlsp_flatcc_malloc_wrapper(10), nullptr);  // its allocator is gone
}

}  // namespace
