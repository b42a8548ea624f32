// The parser: decoding of buffers built by an independent encoder, frame
// reassembly, and what it does with bad input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "vlsp_test_support.h"

namespace {

#include "reference_frames.inc"

using namespace vlsp_test;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::uoffset_t;

// A message built with the generic builder calls only, by field number.
Bytes raw_message(int32_t id, uint8_t op_type,
                  const std::function<uoffset_t(FlatBufferBuilder&)>& op = nullptr) {
    FlatBufferBuilder b;
    // The operation table must be finished before the outer StartTable, because FlatBufferBuilder
    // cannot build one table inside another. Offset 0 marks a message without an operation table.
    uoffset_t table = op ? op(b) : 0;
    auto start = b.StartTable();
    // The first argument is a vtable offset, so the fields run 4, 6, 8 for the first, second and
    // third. The last argument is the default: a value equal to it is left out of the buffer, so
    // op_type 0 writes no field at all.
    b.AddElement<int32_t>(4, id, 0);
    b.AddElement<uint8_t>(6, op_type, 0);
    // Leaving the field out while op_type stays set gives a message that names an operation but
    // carries no table for it, the input AbsentTablesReadAsDefaults relies on.
    if (table != 0) b.AddOffset(8, flatbuffers::Offset<void>(table));
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    return frame(b);
}

// A table that is present but has no fields, so a decoder reads defaults through it. This differs
// from passing no op to raw_message, where the table itself is missing.
uoffset_t empty(FlatBufferBuilder& b) { return b.EndTable(b.StartTable()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Twelve devices with every text full make a frame of more than 8 KiB.
struct LongDeviceList {
    // The zero fill matters: each memset below stops one byte short, and the untouched last byte
    // is the terminator of that text.
    vlsp_device_t devices[12]{};
    LongDeviceList() {
        for (auto& d : devices) {
            std::memset(d.text1, 'a', sizeof d.text1 - 1);
            std::memset(d.text2, 'b', sizeof d.text2 - 1);
            std::memset(d.text3, 'c', sizeof d.text3 - 1);
            std::memset(d.text4, 'd', sizeof d.text4 - 1);
            std::memset(d.text5, 'e', sizeof d.text5 - 1);
            std::memset(d.text6, 'f', sizeof d.text6 - 1);
            std::memset(d.name, 'g', sizeof d.name - 1);
        }
    }
    // The frame comes from the library's own encoder, with id 3 and error 0. When no frame was
    // captured the result is empty, so last() is not asked of an empty list.
    Bytes write(Codec& c) {
        Frames f;
        EXPECT_EQ(vlsp_response_list_devices(c.ctx, 3, 0, devices, 12, Frames::receive, &f), 0);
        return f.frames.empty() ? Bytes() : f.last();
    }
};

// A small valid frame, used wherever a test needs good traffic. The id is what tells one such
// frame from another after decoding.
Bytes headpose_start(Codec& c, int32_t id) {
    Frames f;
    EXPECT_EQ(vlsp_request_headpose_start(c.ctx, id, Frames::receive, &f), 0);
    return f.last();
}

// ---- buffers from an independent encoder ----

TEST(VlspDecode, HeadPoseFromReference) {
    Codec c;
    Messages m;
    // Both forms of the head pose go through one call. They reach the handler under the same code,
    // so only the id (42 or 43) tells them apart here.
    ASSERT_EQ(parse(c.ctx, join({frame(kHeadpose), frame(kHeadposeV2)}), m), 0);
    ASSERT_EQ(m.list.size(), 2u);
    const auto& h = m.list[0].m;
    EXPECT_EQ(h.id, 42);
    EXPECT_EQ(h.code, VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE);
    const auto& s = h.op.subscription_headpose;
    // The two 32-bit halves are 1 and 2, so swapped halves or a value cut to 32 bits would not
    // compare equal.
    EXPECT_EQ(s.timestamp, 0x0000000100000002ll);
    EXPECT_EQ(s.position[0], 1.5f);
    EXPECT_EQ(s.position[1], -2.0f);
    EXPECT_EQ(s.position[2], 3.0f);
    EXPECT_EQ(s.rotation[0], 0.25f);
    EXPECT_EQ(s.rotation[1], 0.0f);
    EXPECT_EQ(s.position_validity, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.rotation_validity[i], 1);

    const auto& v2 = m.list[1].m;
    EXPECT_EQ(v2.id, 43);
    EXPECT_EQ(v2.code, VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE);
    EXPECT_EQ(v2.op.subscription_headpose.timestamp, 5);
    EXPECT_EQ(v2.op.subscription_headpose.position_validity, 1);
    // The three entries differ (1, 0, 1), so a decoder that copied one value to the whole array
    // would pass on the first message but fail here.
    EXPECT_EQ(v2.op.subscription_headpose.rotation_validity[0], 1);
    EXPECT_EQ(v2.op.subscription_headpose.rotation_validity[1], 0);
    EXPECT_EQ(v2.op.subscription_headpose.rotation_validity[2], 1);
}

TEST(VlspDecode, InitializeFromReference) {
    Codec c;
    Messages m;
    ASSERT_EQ(parse(c.ctx, frame(kInitialize), m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_RESPONSE_INITIALIZE);
    const auto& r = m.list[0].m.op.response_initialize;
    // Op errors from 0 to 7 are kept and anything else becomes 1, so 9 arrives as 1.
    EXPECT_EQ(r.error, 1);  // 9 on the wire
    const vlsp_initialize_flags_t& f = r.flags;
    EXPECT_EQ(f.headpose, 1);
    EXPECT_EQ(f.display_info, 1);
    EXPECT_EQ(f.notify_stream_status, 1);
    EXPECT_EQ(f.profiles, 1);
    EXPECT_EQ(f.list_devices, 1);
    EXPECT_EQ(f.device_list_changes, 1);
    EXPECT_EQ(f.fw_upgrade_allowed, 1);  // stored as 2
    EXPECT_EQ(f.statistics, 1);
    // Set on the wire, never decoded.
    EXPECT_EQ(f.flag_4, 0);
    EXPECT_EQ(f.flag_14, 0);
    // Not set on the wire.
    EXPECT_EQ(f.flag_5, 0);
    EXPECT_EQ(f.flag_6, 0);
    EXPECT_EQ(f.flag_11, 0);
    EXPECT_EQ(f.flag_12, 0);
    EXPECT_EQ(f.flag_15, 0);
}

TEST(VlspDecode, DeviceListFromReference) {
    Codec c;
    Messages m;
    ASSERT_EQ(parse(c.ctx, frame(kListDevices), m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.id, 5);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_RESPONSE_LIST_DEVICES);
    ASSERT_EQ(m.list[0].devices.size(), 2u);
    const vlsp_device_t& d0 = m.list[0].devices[0];
    EXPECT_STREQ(d0.text1, "dev0-text1");
    EXPECT_STREQ(d0.text4, "dev0-text4");
    EXPECT_STREQ(d0.text6, "dev0-text6");
    EXPECT_EQ(d0.kind, 2);
    // Readiness has 7 as its upper limit, and larger wire values read as 7 instead of failing the
    // frame.
    EXPECT_EQ(d0.readiness, 7);  // 9 on the wire
    EXPECT_STREQ(d0.name, "display0");
    EXPECT_EQ(d0.value1, 300);
    EXPECT_EQ(d0.value2, 200);
    EXPECT_EQ(d0.flag, 1);
    const int32_t area[4] = {10, 20, 1920, 1080};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d0.area[i], area[i]);
    const vlsp_device_t& d1 = m.list[0].devices[1];
    EXPECT_STREQ(d1.text2, "dev1-text2");
    // Device kinds outside 0 to 3 read as 0, so the device stays in the list with its other fields
    // intact.
    EXPECT_EQ(d1.kind, 0);  // 5 on the wire
    EXPECT_EQ(d1.readiness, 3);
    // Only a wire value of 1 counts as set here. This is stricter than fw_upgrade_allowed in the
    // initialize response, where a stored 2 reads as 1.
    EXPECT_EQ(d1.flag, 0);  // 7 on the wire
    EXPECT_EQ(d1.area[0], 11);
    // Two blocks are still held at this point. A decoded list that was not given back would make
    // the difference larger than 2.
    EXPECT_EQ(c.alloc.allocations, c.alloc.frees + 2);  // the list went back after the handler
}

TEST(VlspDecode, ProfilesFromReferenceKeepTheirKinds) {
    Codec c;
    Messages m;
    ASSERT_EQ(parse(c.ctx, frame(kListProfiles), m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_RESPONSE_LIST_PROFILES);
    EXPECT_EQ(m.list[0].m.op.response_list_profiles.error, 4);
    EXPECT_EQ(m.list[0].m.op.response_list_profiles.count, 3);
    ASSERT_EQ(m.list[0].profiles.size(), 3u);
    // The third row holds the point of the test: kinds 5 and 9 come through unchanged. The kind of
    // the current profile is mapped instead, and a 5 there reads 0, as
    // CurrentProfileKindsAreMapped shows.
    const struct {
        const char* name;
        int32_t kind, secondary;
    } expected[] = {{"alpha", 1, 0}, {"beta", 2, 1}, {"gamma", 5, 9}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(m.list[0].profiles[i].name, expected[i].name);
        EXPECT_EQ(m.list[0].profiles[i].kind, expected[i].kind);
        EXPECT_EQ(m.list[0].profiles[i].secondary_kind, expected[i].secondary);
    }
}

TEST(VlspDecode, DeviceListChangeFromReference) {
    Codec c;
    Messages m;
    ASSERT_EQ(parse(c.ctx, frame(kDeviceListChange), m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    const auto& d = m.list[0].m.op.subscription_device_list_change;
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE);
    EXPECT_EQ(m.list[0].m.id, 0);
    EXPECT_EQ(d.timestamp, static_cast<int64_t>(0x123456789ABCDEF0ull));
    EXPECT_EQ(std::string(d.url), std::string(255, 'u'));
    // The reader turns any change above 2 into 2, while the writer turns it into 1. The two
    // directions are not mirror images, so neither conversion can stand in for the other.
    EXPECT_EQ(d.change, 2);     // 7 on the wire
    EXPECT_EQ(d.readiness, 7);  // 12 on the wire
}

TEST(VlspDecode, SecondFamilyFromReference) {
    Codec c;
    Messages m;
    // Three messages of different shapes share one call, and the checks below depend on the
    // handler receiving them in the order of the input.
    ASSERT_EQ(parse(c.ctx, join({frame(kAdvancedGaze), frame(kCommandResponse),
                                 frame(kPropertyGetResponse)}),
                    m),
              0);
    ASSERT_EQ(m.list.size(), 3u);

    EXPECT_EQ(m.list[0].m.id, 9);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_STREAM_PACKAGE);
    const auto& p = m.list[0].m.op.stream_package;
    EXPECT_EQ(p.kind, VLSP_STREAM_PACKAGE_ADVANCED_GAZE);
    EXPECT_EQ(p.advanced_gaze.timestamp, 1000u);
    // High half 2 and low half 3, which makes 8589934595. Different halves reveal a wrong order.
    EXPECT_EQ(p.advanced_gaze.second_timestamp, (2ull << 32) | 3u);
    const auto& e = p.advanced_gaze.first_eye;
    EXPECT_TRUE(e.valid0);
    EXPECT_EQ(e.vector1[0], 1.0f);
    EXPECT_EQ(e.vector1[2], 3.0f);
    // A missing vector reads as zeros and does not make the frame invalid.
    EXPECT_EQ(e.vector2[0], 0.0f);  // absent Float3
    EXPECT_FALSE(e.valid3);
    EXPECT_EQ(e.point5[0], 0.5f);
    EXPECT_EQ(e.point5[1], 0.75f);
    EXPECT_EQ(e.vector7[1], 8.0f);
    EXPECT_TRUE(e.valid8);
    EXPECT_EQ(e.value9, 4.5f);
    EXPECT_FALSE(p.advanced_gaze.second_eye.valid0);  // absent eye table

    EXPECT_EQ(m.list[1].m.code, VLSP_MESSAGE_COMMAND_RESPONSE);
    EXPECT_EQ(m.list[1].m.op.command.error, 3);
    EXPECT_EQ(m.list[1].m.op.command.command, VLSP_COMMAND_STREAM_STOP);
    // Command streams are numbered one lower on the wire: wire 0 to 7 becomes 1 to 8, so 8 is the
    // top of the range and comes from wire 7.
    EXPECT_EQ(m.list[1].m.op.command.stream, 8);

    EXPECT_EQ(m.list[2].m.code, VLSP_MESSAGE_PROPERTY_GET_RESPONSE);
    EXPECT_EQ(m.list[2].m.op.property.error, 0);
    EXPECT_EQ(m.list[2].m.op.property.kind, VLSP_PROPERTY_DISPLAY_INFO);
    EXPECT_STREQ(m.list[2].m.op.property.value.display_info.name, "screen");
    EXPECT_EQ(m.list[2].m.op.property.value.display_info.value1, 640);
    EXPECT_EQ(m.list[2].m.op.property.value.display_info.value2, 480);
}

// ---- operations the decoder passes on without a payload, and absent parts ----

TEST(VlspDecode, CodesOfOperationsWithoutPayload) {
    // An operation type the decoder has no payload for is not an error: parsing returns 0 and the
    // handler still gets the id, with code 0. That holds even for type 200. Types 45 and 47 carry
    // their whole meaning in the code.
    Codec c;
    const struct {
        uint8_t op;
        int32_t code;
    } cases[] = {
        {0, 0},  {52, 0}, {53, 0}, {55, 0}, {60, 0}, {61, 0}, {64, 0}, {200, 0},
        {45, 4}, {47, 6}, {54, 1},  // a stream package without a stream
    };
    for (const auto& k : cases) {
        // A fresh collector for each case, since the handler appends and the size check expects
        // exactly one message.
        Messages m;
        ASSERT_EQ(parse(c.ctx, raw_message(77, k.op, empty), m), 0) << int(k.op);
        ASSERT_EQ(m.list.size(), 1u);
        EXPECT_EQ(m.list[0].m.id, 77);
        EXPECT_EQ(m.list[0].m.code, k.code) << int(k.op);
    }
    Messages m;
    // Type 0 equals the default and no table is given, so the message holds nothing but its id.
    ASSERT_EQ(parse(c.ctx, raw_message(78, 0), m), 0);
    EXPECT_EQ(m.list.at(0).m.code, VLSP_MESSAGE_NONE);
    EXPECT_EQ(m.list.at(0).m.id, 78);
}

// The parse succeeds although the stream is not one the decoder passes on. The handler learns of
// it through the code alone, and op.error stays 0.
TEST(VlspDecode, StreamPackageOfAnotherStreamIsCodeOne) {
    Codec c;
    Messages m;
    // StreamPackage holding StreamGazePoint (member 3) with a time stamp.
    Bytes f = raw_message(4, 54, [](FlatBufferBuilder& b) {
        // Tables are built from the inside out: time stamp, then gaze point, then package. Each
        // one needs the finished offset of the one it holds.
        auto ts = b.StartTable();
        b.AddElement<uint32_t>(6, 99, 0);
        auto ts_off = b.EndTable(ts);
        auto gp = b.StartTable();
        b.AddOffset(4, flatbuffers::Offset<void>(ts_off));
        b.AddElement<uint8_t>(6, 1, 0);
        auto gp_off = b.EndTable(gp);
        auto pkg = b.StartTable();
        b.AddElement<uint8_t>(4, 3, 0);
        b.AddOffset(6, flatbuffers::Offset<void>(gp_off));
        return b.EndTable(pkg);
    });
    ASSERT_EQ(parse(c.ctx, f, m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_INVALID_OPERATION);
    EXPECT_EQ(m.list[0].m.op.error, 0);
}

TEST(VlspDecode, AbsentTablesReadAsDefaults) {
    Codec c;
    // Each of these types is sent without its operation table. The message must still reach the
    // handler once, with defaults in place of the payload.
    const uint8_t ops[] = {2, 3, 8, 10, 15, 17, 21, 23, 24, 26, 32, 37, 44, 49, 50, 54, 56, 59, 62, 63};
    for (uint8_t op : ops) {
        Messages m;
        ASSERT_EQ(parse(c.ctx, raw_message(5, op), m), 0) << int(op);
        ASSERT_EQ(m.list.size(), 1u) << int(op);
        const Decoded& d = m.list[0];
        EXPECT_FALSE(d.had_text) << int(op);
        // The default for head pose validity is 1, not 0, so a missing table reads as valid.
        // Zeroing the record alone would not give this result.
        if (op == 8 || op == 49) {
            EXPECT_EQ(d.m.op.subscription_headpose.position_validity, 1);
            EXPECT_EQ(d.m.op.subscription_headpose.rotation_validity[2], 1);
        }
        // A count of 0 keeps a handler that loops over the devices from touching a list that was
        // never built.
        if (op == 17) {
            EXPECT_EQ(d.m.op.response_list_devices.count, 0);
        }
        if (op == 62) {
            EXPECT_EQ(d.m.op.command.command, 0);
        }
    }
    // A stream command whose nested table is absent reads stream 1.
    Messages m;
    // Only the command type, 3, is present. The missing stream reads as wire 0, which the command
    // stream conversion turns into 1.
    ASSERT_EQ(parse(c.ctx, raw_message(5, 62, [](FlatBufferBuilder& b) {
                        auto t = b.StartTable();
                        b.AddElement<uint8_t>(4, 3, 0);
                        return b.EndTable(t);
                    }),
                    m),
              0);
    EXPECT_EQ(m.list.at(0).m.op.command.command, VLSP_COMMAND_STREAM_START);
    EXPECT_EQ(m.list.at(0).m.op.command.stream, 1);
}

TEST(VlspDecode, CurrentProfileKindsAreMapped) {
    Codec c;
    Frames f;
    vlsp_profile_t p{};
    // With no terminator in the array, the encoder has to stop at the array's size instead of
    // searching for a zero byte.
    std::memset(p.name, 'n', sizeof p.name);  // 64 characters, no terminator
    p.kind = 2;
    ASSERT_EQ(vlsp_response_get_current_profile(c.ctx, 1, 0, &p, Frames::receive, &f), 0);
    Messages m;
    ASSERT_EQ(parse(c.ctx, f.last(), m), 0);
    // One character is lost on the way back, because the decoded name keeps its last byte for the
    // terminator: 64 go in and 63 come out.
    EXPECT_EQ(std::string(m.list.at(0).profile.name), std::string(63, 'n'));
    EXPECT_EQ(m.list.at(0).profile.kind, 2);
    // Kind 5 on the wire reads 0 for the current profile.
    Bytes raw = raw_message(2, 23, [](FlatBufferBuilder& b) {
        auto pt = b.StartTable();
        b.AddElement<int32_t>(6, 5, 0);
        auto po = b.EndTable(pt);
        auto t = b.StartTable();
        b.AddOffset(6, flatbuffers::Offset<void>(po));
        return b.EndTable(t);
    });
    ASSERT_EQ(parse(c.ctx, raw, m), 0);
    // Index 1, because m still holds the message from the first parse.
    EXPECT_EQ(m.list.at(1).profile.kind, 0);
}

// ---- reassembly ----

TEST(VlspParser, FrameInTwoHalves) {
    Codec c;
    const Bytes f = headpose_start(c, 7);
    const size_t half = f.size() / 2;
    // The first part must hold the whole 12-byte header and some of the body. Only past the header
    // does the wait produce a log line, which is checked below.
    ASSERT_GT(half, 12u);
    Messages m;
    EXPECT_EQ(vlsp_parse_message(c.ctx, f.data(), half, Messages::handle, &m),
              VLSP_ERROR_NEED_MORE_DATA);
    EXPECT_TRUE(m.list.empty());
    EXPECT_EQ(c.log.count("VLSP_ERROR_NEED_MORE_DATA (00000001)|VLSP|vlsp_parse_message"), 1u);
    EXPECT_EQ(vlsp_parse_message(c.ctx, f.data() + half, f.size() - half, Messages::handle, &m),
              VLSP_ERROR_NO_ERROR);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.id, 7);
    EXPECT_EQ(m.list[0].m.code, VLSP_MESSAGE_REQUEST_HEADPOSE_START);
}

TEST(VlspParser, ByteByByte) {
    Codec c;
    const Bytes f = join({headpose_start(c, 1), frame(kListDevices)});
    Messages m;
    int rc = -1;
    // Every possible split is covered, including those inside the header and on the border between
    // the frames. Only the last result is kept, since calls that end inside a frame ask for more
    // data.
    for (uint8_t byte : f) rc = vlsp_parse_message(c.ctx, &byte, 1, Messages::handle, &m);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(m.list.size(), 2u);
    EXPECT_EQ(m.list[1].devices.size(), 2u);
}

TEST(VlspParser, TwoFramesInOneCall) {
    Codec c;
    Messages m;
    ASSERT_EQ(parse(c.ctx, join({headpose_start(c, 1), headpose_start(c, 2)}), m), 0);
    ASSERT_EQ(m.list.size(), 2u);
    EXPECT_EQ(m.list[0].m.id, 1);
    EXPECT_EQ(m.list[1].m.id, 2);
}

TEST(VlspParser, FrameAndTheStartOfTheNext) {
    Codec c;
    const Bytes second = headpose_start(c, 2);
    // Five bytes are less than a header, so the parser cannot yet know the length of the second
    // frame and has to keep them.
    Bytes data = join({headpose_start(c, 1), Bytes(second.begin(), second.begin() + 5)});
    Messages m;
    // The result describes the bytes left over, not the frame that was handled. A caller must not
    // take NEED_MORE_DATA to mean that no message was delivered.
    EXPECT_EQ(parse(c.ctx, data, m), VLSP_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(m.list.size(), 1u);
    EXPECT_EQ(c.log.count("NEED_MORE_DATA"), 0u);  // no more than a header's worth is waiting
    EXPECT_EQ(parse(c.ctx, Bytes(second.begin() + 5, second.end()), m), 0);
    ASSERT_EQ(m.list.size(), 2u);
    EXPECT_EQ(m.list[1].m.id, 2);
}

TEST(VlspParser, EachChannelKeepsItsOwnPartialFrame) {
    // One context per connection: a partial frame on one is never joined to
    // bytes of the other.
    Codec command, subscription;
    const Bytes a = headpose_start(command, 11);
    const Bytes b = frame(kHeadpose);
    Messages ma, mb;
    // Twenty bytes are the 12 of the header and 8 of the body, so this context is waiting in
    // mid-frame while the other one parses.
    EXPECT_EQ(vlsp_parse_message(command.ctx, a.data(), 20, Messages::handle, &ma), 1);
    EXPECT_EQ(parse(subscription.ctx, b, mb), 0);
    EXPECT_EQ(vlsp_parse_message(command.ctx, a.data() + 20, a.size() - 20, Messages::handle, &ma),
              0);
    ASSERT_EQ(ma.list.size(), 1u);
    ASSERT_EQ(mb.list.size(), 1u);
    EXPECT_EQ(ma.list[0].m.id, 11);
    EXPECT_EQ(mb.list[0].m.id, 42);
}

TEST(VlspParser, BufferGrowsForALargeFrame) {
    Codec c;
    LongDeviceList list;
    const Bytes f = list.write(c);
    // Guards the test itself: the frame must be longer than 8192 bytes, or it might fit without
    // the growth this test is about.
    ASSERT_GT(f.size(), 2u * 4096u);
    Messages m;
    ASSERT_EQ(parse(c.ctx, f, m), 0);
    ASSERT_EQ(m.list.at(0).devices.size(), 12u);
    // The last device is checked because a frame cut or damaged while the buffer grew would most
    // likely show near its end.
    EXPECT_EQ(std::string(m.list[0].devices[11].text1), std::string(255, 'a'));
    EXPECT_EQ(std::string(m.list[0].devices[11].text6), std::string(119, 'f'));
    EXPECT_EQ(std::string(m.list[0].devices[11].name), std::string(63, 'g'));
}

// ---- bad input ----

TEST(VlspParser, BadCheckWordDropsEverythingBuffered) {
    Codec c;
    const Bytes good = headpose_start(c, 3);
    const Bytes partial(good.begin(), good.begin() + 20);
    Bytes bad = headpose_start(c, 4);
    // Byte 8 starts the third header word, which must equal the first two combined by exclusive
    // or. One flipped bit breaks that while the length stays plausible.
    bad[8] ^= 0x01;
    Messages m;
    EXPECT_EQ(parse(c.ctx, partial, m), 1);
    EXPECT_EQ(parse(c.ctx, bad, m), VLSP_ERROR_INVALID_DATA);
    EXPECT_TRUE(m.list.empty());
    EXPECT_EQ(c.log.count("VLSP_ERROR_INVALID_DATA (00000003)|VLSP|vlsp_parse_message"), 1u);
    // The stale partial frame is gone: the next frame parses on its own.
    EXPECT_EQ(parse(c.ctx, good, m), 0);
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].m.id, 3);
}

TEST(VlspParser, BadMagicAfterAGoodFrame) {
    Codec c;
    Bytes bad = headpose_start(c, 2);
    // Byte 0 belongs to the fixed first word, so this header fails whatever its length says.
    bad[0] = 'V';
    Messages m;
    EXPECT_EQ(parse(c.ctx, join({headpose_start(c, 1), bad}), m), VLSP_ERROR_INVALID_DATA);
    ASSERT_EQ(m.list.size(), 1u);  // handled before the bad one stays handled
    // The same context is used again: a refused frame empties the buffer but does not end the use
    // of the context.
    EXPECT_EQ(parse(c.ctx, headpose_start(c, 5), m), 0);
    EXPECT_EQ(m.list.size(), 2u);
}

// The header is a fixed word, the body length and the exclusive or of the two. Because the check
// word always matches, a refusal in the tests below is due to the length or the missing body.
Bytes header_only(uint32_t n) {
    const uint32_t words[3] = {0x70736C76u, n, n ^ 0x70736C76u};
    return Bytes(reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words) + 12);
}

TEST(VlspParser, AnnouncedLengthAboveTheCapIsRefused) {
    // The larger values also test the arithmetic. With the 12 header bytes added, 0xFFFFFFF4 wraps
    // to 0 and 0xFFFFFFFF to 11 in 32 bits, so a check made on the sum would take them for tiny
    // frames.
    const uint32_t lengths[] = {VLSP_MAX_FRAME_BODY + 1, 0x7FFFFFFFu, 0xFFFFFFF4u, 0xFFFFFFFFu};
    for (uint32_t n : lengths) {
        Codec c;
        // Taken after the context exists, so that only allocations made while parsing count.
        const int allocations = c.alloc.allocations;
        Messages m;
        Bytes data = header_only(n);
        data.resize(40, 0xAB);
        EXPECT_EQ(parse(c.ctx, data, m), VLSP_ERROR_INVALID_DATA) << n;
        // The length has to be refused before the buffer is enlarged, otherwise 12 bytes of input
        // could demand gigabytes of memory.
        EXPECT_EQ(c.alloc.allocations, allocations) << "grew towards " << n;
        EXPECT_EQ(parse(c.ctx, headpose_start(c, 1), m), 0);
        EXPECT_EQ(m.list.size(), 1u);
    }
    // Up to the cap a frame is waited for.
    Codec c;
    Messages m;
    // The cap itself is still allowed, which fixes the comparison: cap + 1 is refused, cap is
    // waited for.
    EXPECT_EQ(parse(c.ctx, header_only(VLSP_MAX_FRAME_BODY), m), VLSP_ERROR_NEED_MORE_DATA);
}

TEST(VlspParser, VerificationFailuresAreRejected) {
    // One context serves all the cases, so each refusal must also leave it ready for the next. The
    // headers are all valid, which means the bodies are what gets refused.
    Codec c;
    const Bytes good = frame(kListDevices);
    std::vector<std::pair<const char*, Bytes>> cases;

    cases.push_back({"empty body", header_only(0)});
    // The root offset 4 points exactly at the end of a four-byte body, where no table can start.
    cases.push_back({"body of four bytes", frame(std::vector<uint8_t>{4, 0, 0, 0}.data(), 4)});
    {
        // Skips the 12-byte header. frame() then writes a new one that agrees with the changed
        // body.
        Bytes body(good.begin() + 12, good.end());
        body.resize(body.size() - 8);  // cut the tail, header says the shorter length
        cases.push_back({"truncated", frame(body.data(), body.size())});
    }
    {
        Bytes body(good.begin() + 12, good.end());
        // The first four bytes of a body are the offset of its root table, so this points past the
        // last byte.
        const uint32_t far = static_cast<uint32_t>(body.size()) + 4;
        std::memcpy(body.data(), &far, 4);
        cases.push_back({"root beyond the end", frame(body.data(), body.size())});
    }
    {
        Bytes body(good.begin() + 12, good.end());
        // The offset 2 lies inside the buffer but is not a multiple of 4, so bounds checks alone
        // would accept it.
        const uint32_t odd = 2;
        std::memcpy(body.data(), &odd, 4);
        cases.push_back({"misaligned root", frame(body.data(), body.size())});
    }
    {
        // A string whose length runs past the buffer.
        Bytes body(good.begin() + 12, good.end());
        const char needle[] = "dev0-text1";
        // A string is stored as a four-byte length followed by its characters, so the length to
        // overwrite sits just before the match.
        auto it = std::search(body.begin(), body.end(), needle, needle + 10);
        ASSERT_NE(it, body.end());
        const uint32_t huge = 100000;
        std::memcpy(&*(it - 4), &huge, 4);
        cases.push_back({"string too long", frame(body.data(), body.size())});
    }
    {
        // A string without its terminator.
        Bytes body(good.begin() + 12, good.end());
        const char needle[] = "display1";
        // The search covers the 8 characters only, which puts the terminator at it + 8.
        auto it = std::search(body.begin(), body.end(), needle, needle + 8);
        ASSERT_NE(it, body.end());
        *(it + 8) = 'X';
        cases.push_back({"string unterminated", frame(body.data(), body.size())});
    }
    {
        // A device list of more elements than a frame may make the decoder build.
        Bytes f = raw_message(1, 21, [](FlatBufferBuilder& b) {
            // Every element refers to this one empty table. The frame grows by only four bytes per
            // element, while the decoder would have to build a full record for each.
            auto p = b.StartTable();
            auto profile = b.EndTable(p);
            b.StartVector(VLSP_MAX_DECODED_LIST + 1, 4);
            // The loop runs to the limit inclusive, which pushes the limit + 1 elements announced
            // to StartVector.
            for (int i = 0; i <= VLSP_MAX_DECODED_LIST; ++i)
                b.PushElement(flatbuffers::Offset<void>(profile));
            auto list = b.EndVector(VLSP_MAX_DECODED_LIST + 1);
            auto t = b.StartTable();
            b.AddOffset(6, flatbuffers::Offset<void>(list));
            return b.EndTable(t);
        });
        cases.push_back({"list too long", f});
    }
    // Either list of stream kinds of a stream-status notification, one too long.
    for (int field : {4, 6}) {
        Bytes f = raw_message(1, 26, [field](FlatBufferBuilder& b) {
            // One element above the limit. Each list is tested in a message of its own, so a check
            // on only one of the two fields would be noticed.
            std::vector<int32_t> kinds(VLSP_MAX_DECODED_LIST + 1, 1);
            auto list = b.CreateVector(kinds);
            auto t = b.StartTable();
            b.AddOffset(field, list);
            return b.EndTable(t);
        });
        cases.push_back({field == 4 ? "started list too long" : "stopped list too long", f});
    }

    for (const auto& k : cases) {
        Messages m;
        EXPECT_EQ(parse(c.ctx, k.second, m), VLSP_ERROR_INVALID_DATA) << k.first;
        // A refused frame must not reach the handler even in part.
        EXPECT_TRUE(m.list.empty()) << k.first;
    }
    Messages m;
    EXPECT_EQ(parse(c.ctx, good, m), 0);
    EXPECT_EQ(m.list.size(), 1u);
}

TEST(VlspParser, ArgumentsAreChecked) {
    Codec c;
    Messages m;
    const uint8_t byte = 0;
    // Without a context there is no log to write to, so this case is seen only in the result. The
    // three calls after it are both refused and logged.
    EXPECT_EQ(vlsp_parse_message(nullptr, &byte, 1, Messages::handle, &m), 2);
    EXPECT_TRUE(c.log.lines.empty());
    EXPECT_EQ(vlsp_parse_message(c.ctx, nullptr, 1, Messages::handle, &m), 2);
    EXPECT_EQ(vlsp_parse_message(c.ctx, &byte, 0, Messages::handle, &m), 2);
    EXPECT_EQ(vlsp_parse_message(c.ctx, &byte, 1, nullptr, &m), 2);
    EXPECT_EQ(c.log.count("VLSP_ERROR_INVALID_PARAMETER (00000002)|VLSP|vlsp_parse_message"), 3u);
}

TEST(VlspParser, RefusedMemoryLosesOneFrameOnly) {
    Codec c;
    Messages m;
    // Every allocation from the next one on fails, while what the context already holds stays
    // usable.
    c.alloc.fail_from = c.alloc.allocations;
    // The list cannot be built, but its frame has been received whole, so the parser can step over
    // it to the next one. The call still reports the failure although a later frame was delivered.
    EXPECT_EQ(parse(c.ctx, join({frame(kListDevices), frame(kHeadpose)}), m),
              VLSP_ERROR_ALLOCATION_FAILED);
    ASSERT_EQ(m.list.size(), 1u);  // the head pose behind the lost list
    EXPECT_EQ(m.list[0].m.id, 42);

    // The buffer cannot grow for a long frame: the input is dropped, the stream starts afresh.
    LongDeviceList list;
    // Memory is allowed again while the long frame is encoded, so that the failure below belongs
    // to the parser and not to the encoder.
    c.alloc.fail_from = -1;
    const Bytes f = list.write(c);
    c.alloc.fail_from = c.alloc.allocations;
    EXPECT_EQ(parse(c.ctx, f, m), VLSP_ERROR_ALLOCATION_FAILED);
    c.alloc.fail_from = -1;
    // None of the dropped input may remain, or this frame would be read as the rest of the long
    // one.
    EXPECT_EQ(parse(c.ctx, headpose_start(c, 9), m), 0);
    EXPECT_EQ(m.list.back().m.id, 9);
}

TEST(VlspParser, DefaultAllocatorContext) {
    // With false the context does not use the counting allocator. The zero count at the end proves
    // it, because decoding a device list does allocate.
    Codec c(false);
    Messages m;
    ASSERT_EQ(parse(c.ctx, join({frame(kListProfiles), frame(kListDevices)}), m), 0);
    EXPECT_EQ(m.list.size(), 2u);
    EXPECT_EQ(c.alloc.allocations, 0);
}

}  // namespace
