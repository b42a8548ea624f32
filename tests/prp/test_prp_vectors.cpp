// Frames written by hand, word by word, from the protocol's tables; each is
// checked against the encoder and decoded back.
#include <gtest/gtest.h>

#include <functional>

#include "prp/prp_accumulator.h"
#include "prp_record_walk.h"
#include "prp_test_support.h"

using namespace prp_test;

namespace {

// Initialising first leaves every field a test does not set at zero, which is what the handwritten
// frames hold for it.
std::unique_ptr<prp_message_t> new_message(uint32_t transaction_id, prp_operation_enum_t operation) {
    auto m = std::make_unique<prp_message_t>();
    prp_init_message(m.get());
    m->transaction_id = transaction_id;
    m->operation = operation;
    return m;
}

// Encodes `m`, compares with `expected`, decodes `expected` and compares with `m`.
void check_both_ways(const prp_message_t& m, const bytes& expected, prp_message_t* decoded_out = nullptr) {
    log_capture log;
    bytes frame = encode(m, log);
    EXPECT_EQ(frame, expected);
    auto decoded = std::make_unique<prp_message_t>();
    size_t consumed = 0;
    // Decoding the handwritten frame instead of the encoder's output keeps the two directions
    // independent: matching mistakes in encoder and decoder cannot cancel out.
    ASSERT_EQ(prp_deserialize(expected.data(), expected.size(), decoded.get(), &consumed, log.setup()),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, expected.size());
    EXPECT_EQ(diff_messages(m, *decoded), "");
    EXPECT_TRUE(log.entries.empty());
    // This copies the struct alone. Text pointers in it still lead into `expected`, so a caller
    // that reads them must keep that frame alive.
    if (decoded_out) *decoded_out = *decoded;
}

// Decodes with a reader of the given version and requires the whole frame to be consumed. Text
// pointers in `m` refer to the argument, not to the returned copy, so callers passing a temporary
// may later read only what the message itself holds.
bytes decode_ok(const bytes& frame, prp_message_t* m, int32_t version = PRP_VERSION_NEWEST) {
    log_capture log;
    size_t consumed = 0;
    EXPECT_EQ(prp_deserialize_version(version, frame.data(), frame.size(), m, &consumed, log.setup()),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, frame.size());
    return frame;
}

// The blob borrows the vector's storage. The vector must outlive the message and must not be
// resized meanwhile.
const prp_blob_t blob_of(const bytes& b) { return prp_blob_t{b.data(), b.size()}; }

// The header is the magic word, the body size and a check word, all little-endian; the check word
// is the magic XOR the size. For a body of 52 bytes, 0x4b ^ 0x34 gives the 0x7f in the first row.
// The larger blobs make bodies of 4096 and 65536 bytes, so that the second and third size bytes
// are exercised too.
TEST(PrpFrameHeader, MagicSizeAndCheckWordForSeveralBodySizes) {
    // A custom stream package whose blob sets the body size: 52 bytes of blocks,
    // tails and terminator plus the blob.
    struct header_case {
        size_t blob;
        bytes header;
    } cases[] = {
        {0, {0x4b, 0x50, 0x52, 0x50, 0x34, 0x00, 0x00, 0x00, 0x7f, 0x50, 0x52, 0x50}},
        {4044, {0x4b, 0x50, 0x52, 0x50, 0x00, 0x10, 0x00, 0x00, 0x4b, 0x40, 0x52, 0x50}},
        {65484, {0x4b, 0x50, 0x52, 0x50, 0x00, 0x00, 0x01, 0x00, 0x4b, 0x50, 0x53, 0x50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blob);
        bytes data(c.blob, 0xa5);
        auto m = new_message(3, PRP_OPERATION_ENUM_STREAM_PACKAGE);
        m->payload.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
        m->payload.stream_package.record.custom = {77, blob_of(data)};
        log_capture log;
        bytes frame = encode(*m, log);
        ASSERT_GE(frame.size(), 12u);
        EXPECT_EQ(bytes(frame.begin(), frame.begin() + 12), c.header);
        uint32_t announced = 0;
        EXPECT_EQ(prp_peek_message_size(c.header.data(), 13, &announced), PRP_ERROR_NO_ERROR);
        // The announced size covers the whole frame, header included, while the size field in the
        // header counts the body alone.
        EXPECT_EQ(announced, frame.size());
        EXPECT_EQ(announced, 12 + 52 + c.blob);
    }
}

// A block starts with its size in bytes, that word included, and is followed by a tail with a size
// word of its own, which is 4 when empty. The body adds up to 12 + 4 + 8 + 4 + 8 + 4 + 4 = 44
// bytes, and the 12 header bytes bring the frame to 56.
TEST(PrpFrameHeader, WorkedStreamStartRequest) {
    const bytes expected = {
        0x4b, 0x50, 0x52, 0x50, 0x2c, 0x00, 0x00, 0x00, 0x67, 0x50, 0x52, 0x50,  // header, N = 44
        0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,  // header block
        0x04, 0x00, 0x00, 0x00,                                                  // empty tail
        0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,                          // command 3
        0x04, 0x00, 0x00, 0x00,                                                  //
        0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,                          // stream 6
        0x04, 0x00, 0x00, 0x00,                                                  //
        0x00, 0x00, 0x00, 0x00,                                                  // terminator
    };
    auto m = new_message(1, PRP_OPERATION_ENUM_COMMAND_REQUEST);
    m->payload.command_request.command = PRP_COMMAND_ENUM_STREAM_START;
    m->payload.command_request.request.stream_start.stream = PRP_STREAM_ENUM_ADVANCED_GAZE;
    check_both_ways(*m, expected);

    // The encoder never fills the last 4 bytes of its buffer.
    log_capture log;
    uint8_t buffer[60];
    size_t size = 0;
    // A capacity of 60 is the smallest that works for these 56 bytes; 59 is refused although the
    // frame itself would fit.
    EXPECT_EQ(prp_serialize(m.get(), 60, buffer, &size, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(size, 56u);
    // Reset so that the check after the failing call does not see the 56 left by the successful
    // one.
    size = 0;
    EXPECT_EQ(prp_serialize(m.get(), 59, buffer, &size, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0u);
    // A buffer that is too small is reported by the return value alone, without a log entry.
    EXPECT_TRUE(log.entries.empty());
}

TEST(PrpStreamVectors, HeadposeWithOnlyTheXRotationValid) {
    auto m = new_message(7, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m->payload.stream_package.stream = PRP_STREAM_ENUM_HEADPOSE;
    auto& h = m->payload.stream_package.record.headpose;
    h.timestamp_us = 0x0000000100000002;
    h.position_valid = true;
    h.position = {1.0f, 2.0f, 3.0f};
    h.rotation_valid[0] = true;
    h.rotation = {0.5f, 0.0f, 0.0f};

    // body_start supplies the header block with transaction 7 and operation 1, followed by its
    // empty tail.
    bytes body = body_start(7, 1);
    add_words(body, {8, 2, 4});
    // 52 bytes are 13 words. The 64-bit time stamp goes high word first, as 1 then 2, and each
    // bool widens to a full word. The closing 4 is the empty tail and is not counted in the block.
    add_words(body, {52, 1, 2, 1, float_bits(1), float_bits(2), float_bits(3), 1, 0, 0, float_bits(0.5f), 0, 0, 4});
    add_words(body, {0});
    check_both_ways(*m, framed(body));
}

TEST(PrpStreamVectors, DiagnosticsImageWithoutImagePutsTheRegionsFirstInTheTail) {
    auto m = new_message(2, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m->payload.stream_package.stream = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
    auto& d = m->payload.stream_package.record.diagnostics_image;
    d.timestamp_us = 5;
    d.a = 1;
    d.b = 2;
    d.c = 3;
    d.region_count = 1;
    // The seven values differ from each other so that the ones repeated in the block can be told
    // apart.
    d.regions[0] = {{11, 12, 13, 14, 15, 16, 17}};

    bytes body = body_start(2, 1);
    add_words(body, {8, 22, 4});
    // Words 4 to 6 repeat values 4, 5 and 1 of the first region; 8 and 9 the empty image.
    add_words(body, {52, 0, 5, 1, 14, 15, 11, 3, 0, 0, 2, 1, 4});
    // The tail holds its size word and one region of seven words, 4 + 28 = 32 bytes. Offsets count
    // from the size word, so the region list at the tail's start has offset 4.
    add_words(body, {32, 11, 12, 13, 14, 15, 16, 17});
    add_words(body, {0});
    const bytes frame = framed(body);
    check_both_ways(*m, frame);

    // A reader of the first generation sees one region made of words 6, 4 and 5.
    auto old = std::make_unique<prp_message_t>();
    // The reader's generation is 0 while the frame is the newest one, so the region list in the
    // tail is not used.
    decode_ok(frame, old.get(), 0);
    const auto& o = old->payload.stream_package.record.diagnostics_image;
    EXPECT_EQ(o.region_count, 1);
    // `b` travels in word 10, which the first generation does not have, so it keeps its default
    // instead of the 2 in the frame.
    EXPECT_EQ(o.b, 0u);
    // Words 6, 4 and 5 become values 1, 4 and 5 of the region, at indexes 0, 3 and 4; the other
    // four have no source in the old block and are zero.
    const uint32_t first[7] = {11, 0, 0, 14, 15, 0, 0};
    EXPECT_EQ(0, std::memcmp(o.regions[0].values, first, sizeof first));
}

TEST(PrpStreamVectors, DeviceLogTextsFollowTheEntryList) {
    auto m = new_message(4, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m->payload.stream_package.stream = PRP_STREAM_ENUM_DEVICE_LOG;
    auto& log = m->payload.stream_package.record.device_log;
    log.count = 2;
    log.entries[0] = {0x0000000100000002, "abc"};
    log.entries[1] = {3, "hello"};

    bytes body = body_start(4, 1);
    add_words(body, {8, 32, 4});
    // The block holds the entry count and the offset of the entry list.
    add_words(body, {12, 2, 4});
    // Each entry is three words: the time stamp's high and low halves and a text offset. Two
    // entries end at 4 + 24 = 28, where "abc" starts. With its terminator it fills 4 bytes, so
    // "hello" starts at 32, and padded to 8 bytes it ends the tail at 40.
    add_words(body, {40, 1, 2, 28, 0, 3, 32});
    add_text(body, "abc");
    add_text(body, "hello");
    add_words(body, {0});
    auto decoded = std::make_unique<prp_message_t>();
    const bytes frame = framed(body);
    // `frame` is a named local because the pointer read below leads into it.
    check_both_ways(*m, frame, decoded.get());
    // Decoded texts point into the frame.
    const char* text = decoded->payload.stream_package.record.device_log.entries[1].text;
    EXPECT_STREQ(text, "hello");
}

TEST(PrpStreamVectors, AdvancedGazeOfTheFirstGenerationSharesGroupOneValidity) {
    bytes body = body_start(9, 1);
    add_words(body, {8, 6, 4});
    // 41 words make the 164-byte block: the size, two time stamp words and 19 words per eye, so
    // the first eye starts at word 3 and the second at word 22.
    std::vector<uint32_t> w(41, 0);
    w[0] = 164;
    w[2] = 99;   // time stamp, low word
    w[3] = 1;    // first eye group 1 valid
    w[4] = float_bits(0.25f);
    w[22] = 0;   // second eye group 1 invalid
    // Group 5 closes an eye's part with a flag and one value, here the last two words of the
    // block.
    w[39] = 1;   // second eye group 5 valid
    w[40] = float_bits(4.0f);
    for (uint32_t x : w) add_words(body, {x});
    // The empty tail and the terminator.
    add_words(body, {4, 0});
    auto m = std::make_unique<prp_message_t>();
    decode_ok(framed(body), m.get());
    const auto& g = m->payload.stream_package.record.advanced_gaze;
    EXPECT_EQ(g.timestamp_us, 99);
    EXPECT_TRUE(g.eyes[0].group1_valid);
    // The first generation has no flag for group 2, so the decoder takes it from group 1. The
    // second eye, with group 1 invalid, shows that this is done for each eye separately.
    EXPECT_TRUE(g.eyes[0].group2_valid);
    EXPECT_FLOAT_EQ(g.eyes[0].group1[0], 0.25f);
    EXPECT_FALSE(g.eyes[1].group2_valid);
    EXPECT_TRUE(g.eyes[1].group5_valid);
    EXPECT_FLOAT_EQ(g.eyes[1].group5, 4.0f);
}

TEST(PrpCompoundVectors, UserPositionGuide) {
    auto m = new_message(11, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    m->payload.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    auto& u = m->payload.compound_stream_package.record.user_position_guide_xyz;
    // A negative time stamp shows that the 64 bits are split in two's complement, with the sign
    // bits in the high word.
    u.timestamp_us = -2;  // 0xffffffff fffffffe
    u.eyes[0] = {true, {0.5f, 0.25f, 0.125f}};
    u.eyes[1] = {false, {0, 0, 0}};

    bytes body = body_start(11, 11);
    add_words(body, {8, 2, 4});
    // The 44 bytes are the size, the two time stamp words and four words per eye: a flag and three
    // coordinates. The invalid eye still takes its four words.
    add_words(body, {44, 0xffffffff, 0xfffffffe, 1, float_bits(0.5f), float_bits(0.25f), float_bits(0.125f),
                     0, 0, 0, 0, 4});
    add_words(body, {0});
    check_both_ways(*m, framed(body));
}

TEST(PrpCompoundVectors, WearableOfSecondGenerationReadByAGenerationOneReader) {
    // 49 words make the 196-byte block. Group 6 fills the last six, a flag and two values for each
    // eye, so the second eye's part starts at word 46.
    std::vector<uint32_t> w(49, 0);
    w[0] = 196;
    w[3] = 31;
    w[43] = 1;  // first eye group 6
    w[44] = float_bits(1.5f);
    w[45] = float_bits(2.5f);
    w[46] = 1;  // second eye group 6
    w[48] = float_bits(3.5f);
    bytes body = body_start(1, 11);
    add_words(body, {8, 1, 4});
    for (uint32_t x : w) add_words(body, {x});
    add_words(body, {4, 0});
    auto m = std::make_unique<prp_message_t>();
    // Generations count from 0, so version 1 is the second one and matches the length of this
    // block.
    decode_ok(framed(body), m.get(), 1);
    const auto& r = m->payload.compound_stream_package.record.wearable;
    EXPECT_EQ(r.value1, 31u);
    EXPECT_TRUE(r.eyes[0].group6_valid);
    EXPECT_FLOAT_EQ(r.eyes[0].group6[1], 2.5f);
    EXPECT_TRUE(r.eyes[1].group6_valid);
    EXPECT_FLOAT_EQ(r.eyes[1].group6[1], 3.5f);
    // The checks from here on cover fields that must stay at their defaults for this frame.
    EXPECT_EQ(r.value_count, 0);
    EXPECT_FALSE(r.extra_valid);
    EXPECT_FALSE(r.flags[0]);
}

TEST(PrpPropertyVectors, DeviceNameNotificationCarriesTheTextInTheTail) {
    auto m = new_message(0, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    m->payload.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    std::strcpy(m->payload.property_notification.value.device_name.name, "Kavri");

    bytes body = body_start(0, 2);
    add_words(body, {8, 8, 4});
    // The block is its size and a text offset. The text sits right after the tail's size word, and
    // its five letters plus terminator are padded to 8 bytes, which makes the tail 12.
    add_words(body, {8, 4, 12});
    add_text(body, "Kavri");
    add_words(body, {0});
    check_both_ways(*m, framed(body));
}

// Offsets in nested lists count from the start of the same tail as those of the outer lists, so
// the unit's own list is addressed from the tail's size word and not from the unit.
TEST(PrpPropertyVectors, HardwareConfigurationTailHoldsUnitsThenTheirListsThenTriples) {
    auto m = new_message(5, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
    auto& r = m->payload.property_get_response;
    r.error = PRP_ERROR_ENUM_NO_ERROR;
    r.property = PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION;
    auto& hw = r.value.hardware_configuration;
    hw.unit_count = 1;
    auto& unit = hw.units[0];
    unit.index = 7;
    // Values in this test are powers of two or small sums of them, so their bit patterns can be
    // written exactly by hand.
    unit.scale_a = 1.5f;
    unit.scale_b = 2.5f;
    unit.values[0] = 1.0;   // 0x3ff00000 00000000
    unit.values[17] = 2.0;  // 0x40000000 00000000
    unit.integers[0] = 1;
    unit.integers[1] = 2;
    unit.integers[2] = 3;
    unit.list_count = 1;
    unit.list[0] = -2.0;    // 0xc0000000 00000000
    unit.tail_values[6] = 0.5;  // 0x3fe00000 00000000
    hw.triple_count = 1;
    hw.triples[0].values[2] = 4.0;  // 0x40100000 00000000
    hw.kind = 2;

    // A unit takes 58 words, or 232 bytes: index and two scales, 18 doubles, three integers, a
    // list count and offset, and seven more doubles.
    std::vector<uint32_t> u(58, 0);
    u[0] = 7;
    u[1] = float_bits(1.5f);
    u[2] = float_bits(2.5f);
    u[3] = 0x3ff00000;
    // A double takes two words, high word first, so values[17] starts at 3 + 17 * 2 = 37. The low
    // word is zero for the numbers used here.
    u[3 + 34] = 0x40000000;
    u[39] = 1, u[40] = 2, u[41] = 3;
    u[42] = 1;
    u[43] = 4 + 232;  // the unit's own list, right after the unit list
    // The last seven doubles start at word 44, which puts tail_values[6] at word 56.
    u[44 + 12] = 0x3fe00000;

    bytes body = body_start(5, 6);
    add_words(body, {12, 0, 12, 4});
    // Two pairs of count and offset, then the kind. The units start at 4 and end at 236, the
    // unit's one list value takes 8 bytes, and so the triples start at 244.
    add_words(body, {24, 1, 4, 1, 4 + 232 + 8, 2});
    // The tail's size: 244 bytes up to the triples and 24 for the single triple of three doubles,
    // 268 in all.
    add_words(body, {4 + 232 + 8 + 24});
    for (uint32_t x : u) add_words(body, {x});
    add_words(body, {0xc0000000, 0});
    add_words(body, {0, 0, 0, 0, 0x40100000, 0});
    add_words(body, {0});
    check_both_ways(*m, framed(body));
}

TEST(PrpCommandVectors, DeviceConnectRequest) {
    const bytes path = {'/', 'u', 's', 'r', '/', 'b', 'i', 'n', '/', 'a', 'p', 'p'};
    const bytes name = {'a', 0, 0, 0, 'p', 0, 0, 0, 0, 0, 0, 0};  // 32-bit characters with the terminator
    auto m = new_message(1, PRP_OPERATION_ENUM_COMMAND_REQUEST);
    m->payload.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto& c = m->payload.command_request.request.device_connect;
    c.subscriber_id = 5;
    c.client_api_version[0] = 1, c.client_api_version[1] = 2, c.client_api_version[2] = 3, c.client_api_version[3] = 4;
    c.process_id = 1234;
    c.process_path = blob_of(path);
    c.process_name = blob_of(name);
    c.field_of_use = 2;

    // The name enters the tail before the path; words 2 to 5 are the reserved 0, 4, 0, 0.
    auto expected = [&](bool newest) {
        // Builds either generation of the frame. They differ only in the block size and the final
        // word for the field of use; the tail is the same.
        bytes body = body_start(1, 9);
        add_words(body, {8, 1, 4});
        // Each blob is a length and an offset. The path comes first in the block with offset 16,
        // yet the name lies at 4: its 12 bytes end at 16, and the path's 12 bytes end at 28, the
        // tail size written below.
        add_words(body, {newest ? 64u : 60u, 5, 0, 4, 0, 0, 1, 2, 3, 4, 12, 16, 12, 4, 1234});
        if (newest) add_words(body, {2});
        add_words(body, {28});
        add_raw(body, name);
        add_raw(body, path);
        add_words(body, {0});
        return framed(body);
    };
    check_both_ways(*m, expected(true));

    log_capture log;
    // Version 0 makes the encoder leave out the field of use although the message has it set.
    EXPECT_EQ(encode(*m, log, 0), expected(false));
    // A first-generation block has no field of use.
    auto old = std::make_unique<prp_message_t>();
    decode_ok(expected(false), old.get());
    EXPECT_EQ(old->payload.command_request.request.device_connect.field_of_use, 0u);
    EXPECT_EQ(old->payload.command_request.request.device_connect.process_id, 1234u);
    // Nor does a first-generation reader take it from a newer block.
    decode_ok(expected(true), old.get(), 0);
    EXPECT_EQ(old->payload.command_request.request.device_connect.field_of_use, 0u);
}

// The DEVICE_CONNECT response below, as words; `newest` selects the 168-byte block.
struct connect_response_vector {
    // Builds the tail offsets by hand in the order in which the data is appended below, so moving
    // a list means changing both places. With the default two streams, commands start at 32, the
    // compound entry at 44, its stream list at 56 and the texts at 64.
    static bytes frame(bool newest, const std::vector<uint32_t>& streams = {3, 6}) {
        const uint32_t n_streams = uint32_t(streams.size());
        const uint32_t after_streams = 24 + 4 * n_streams;
        const uint32_t entry = after_streams + 12, entry_streams = entry + 12, texts = entry_streams + 8;
        bytes body = body_start(1, 10);
        add_words(body, {12, 0, 1, 4});
        std::vector<uint32_t> w(newest ? 42 : 38, 0);
        w[0] = newest ? 168 : 152;
        w[1] = 4;
        w[2] = 0;
        w[3] = 2, w[4] = 8;
        w[5] = 1, w[6] = 16;
        // An empty list still has an offset, the tail position reached so far. That is why it
        // shares 20 with the following list, which has one element.
        w[7] = 0, w[8] = 20;
        w[9] = 1, w[10] = 20;
        w[11] = n_streams, w[12] = 24;
        w[13] = 3, w[14] = after_streams;
        w[15] = 1, w[16] = entry;
        // Each of these seven texts is at most two letters long, so with terminator and padding it
        // takes exactly 4 bytes and the offsets advance by 4.
        for (uint32_t i = 0; i < 7; ++i) w[17 + i] = texts + 4 * i;
        for (uint32_t i = 0; i < 9; ++i) w[24 + i] = i + 1;
        w[33] = 0, w[34] = texts + 28, w[35] = 0, w[36] = 0, w[37] = texts + 28;
        if (newest)
            for (uint32_t i = 0; i < 4; ++i) w[38 + i] = texts + 28 + 4 * i;
        for (uint32_t x : w) add_words(body, {x});
        // The tail ends after the seventh text in the older form, at 92 for two streams. The four
        // newer texts add 16 bytes and make it 108.
        add_words(body, {texts + 28 + (newest ? 16 : 0)});
        add_text(body, "1.0");
        // Three lists lie back to back here: the readable properties 1 and 8, the writable 8 and
        // the enumerable 9.
        add_words(body, {1, 8, 8, 9});
        for (uint32_t s : streams) add_words(body, {s});
        add_words(body, {1, 3, 4});
        // The compound entry gives its identifier, its stream count and the offset of its streams;
        // 4 and 5 are those streams, stored directly after the only entry.
        add_words(body, {2, 2, entry_streams, 4, 5});
        // The order must match the offsets in words 17 to 23: five device texts first, then the
        // two internal ones.
        for (const char* t : {"S1", "M", "G", "F", "P", "A", "B"}) add_text(body, t);
        if (newest)
            for (const char* t : {"6", "7", "8", "9"}) add_text(body, t);
        add_words(body, {0});
        return framed(body);
    }

    // The message that frame(true) with its default streams stands for. Any change here needs the
    // same change there, since DeviceConnectResponse compares the two in both directions.
    static std::unique_ptr<prp_message_t> message() {
        auto m = new_message(1, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
        m->payload.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
        auto& r = m->payload.command_response.response.device_connect;
        std::strcpy(r.build_version, "1.0");
        r.readable_property_count = 2;
        r.readable_properties[0] = PRP_PROPERTY_ENUM_DISPLAY_AREA;
        r.readable_properties[1] = PRP_PROPERTY_ENUM_DEVICE_NAME;
        r.writable_property_count = 1;
        r.writable_properties[0] = PRP_PROPERTY_ENUM_DEVICE_NAME;
        r.enumerable_property_count = 1;
        r.enumerable_properties[0] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
        r.stream_count = 2;
        r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
        r.streams[1] = PRP_STREAM_ENUM_ADVANCED_GAZE;
        r.command_count = 3;
        r.commands[0] = PRP_COMMAND_ENUM_DEVICE_CONNECT;
        r.commands[1] = PRP_COMMAND_ENUM_STREAM_START;
        r.commands[2] = PRP_COMMAND_ENUM_STREAM_STOP;
        r.compound_stream_count = 1;
        r.compound_streams[0].compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
        r.compound_streams[0].stream_count = 2;
        r.compound_streams[0].streams[0] = PRP_STREAM_ENUM_GAZE_ORIGIN;
        r.compound_streams[0].streams[1] = PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED;
        std::strcpy(r.device_info.serial_number, "S1");
        std::strcpy(r.device_info.model, "M");
        std::strcpy(r.device_info.generation, "G");
        std::strcpy(r.device_info.firmware_version, "F");
        std::strcpy(r.device_info.platform_type, "P");
        std::strcpy(r.device_info.text6, "6");
        std::strcpy(r.device_info.text7, "7");
        std::strcpy(r.device_info.text8, "8");
        std::strcpy(r.device_info.text9, "9");
        std::strcpy(r.device_info_internal.text1, "A");
        std::strcpy(r.device_info_internal.text2, "B");
        for (uint32_t i = 0; i < 9; ++i) r.geometry_mounting[i] = i + 1;
        return m;
    }
};

TEST(PrpCommandVectors, DeviceConnectResponse) {
    auto m = connect_response_vector::message();
    check_both_ways(*m, connect_response_vector::frame(true));
}

TEST(PrpCommandVectors, DeviceConnectResponseOfTheFirstGenerationLeavesTheNewerTextsEmpty) {
    auto m = std::make_unique<prp_message_t>();
    decode_ok(connect_response_vector::frame(false), m.get());
    const auto& r = m->payload.command_response.response.device_connect;
    EXPECT_STREQ(r.device_info.platform_type, "P");
    EXPECT_STREQ(r.device_info_internal.text2, "B");
    // The older block ends before the words with these offsets, so the decoder has nothing to
    // follow and the texts stay empty.
    EXPECT_STREQ(r.device_info.text6, "");
    EXPECT_STREQ(r.device_info.text9, "");
    EXPECT_EQ(r.geometry_mounting[8], 9u);
}

TEST(PrpCommandVectors, DeviceConnectResponseDropsStreamsThisSideDoesNotKnow) {
    auto m = std::make_unique<prp_message_t>();
    // Stream 40 is beyond the known streams. It is dropped and the list closes up, so 3, 40, 6
    // decodes to two entries with 6 at index 1.
    decode_ok(connect_response_vector::frame(true, {3, 40, 6}), m.get());
    const auto& r = m->payload.command_response.response.device_connect;
    ASSERT_EQ(r.stream_count, 2);
    EXPECT_EQ(r.streams[0], PRP_STREAM_ENUM_GAZE_POINT);
    EXPECT_EQ(r.streams[1], PRP_STREAM_ENUM_ADVANCED_GAZE);
    // The extra stream moves the commands from offset 32 to 36. All three still arrive, so
    // dropping an entry does not disturb the lists behind it.
    EXPECT_EQ(r.command_count, 3);
}

TEST(PrpCommandVectors, DiagnosticImagesRetrieveNamesComeBeforeTheData) {
    const bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto m = new_message(6, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m->payload.command_response.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
    auto& r = m->payload.command_response.response.diagnostic_images_retrieve;
    r.count = 1;
    r.images[0].data = blob_of(data);
    std::strcpy(r.images[0].name, "left");

    bytes body = body_start(6, 10);
    add_words(body, {12, 0, 21, 4});
    add_words(body, {12, 1, 4});
    // The image entry is a name offset, a data length and a data offset, 12 bytes ending at 16.
    // The name with terminator is padded to 8, which puts the data at 24; its 10 bytes are padded
    // to 12, so the tail ends at 36. The length stays 10, without the padding.
    add_words(body, {36, 16, 10, 24});
    add_text(body, "left");
    add_raw(body, data);
    add_words(body, {0});
    check_both_ways(*m, framed(body));
}

// One command of each request and response block size.
TEST(PrpCommandVectors, OneCommandOfEachRecordSize) {
    struct command_case {
        const char* name;
        // A std::function rather than a plain function pointer, because some of the fill functions
        // capture the blob data.
        std::function<void(prp_message_t&)> fill;
        std::vector<uint32_t> blocks;  // the operation block onwards, without the terminator
        bytes tail_bytes = {};         // raw bytes appended after `blocks`
    };
    // Captured by reference and borrowed by the messages, so it has to live until the loop below
    // is done.
    const bytes xyz = {'x', 'y', 'z'};
    std::vector<command_case> cases = {
        {"calibration start request (4)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_START;
         },
         {8, 9, 4, 4, 4}},
        {"collect data 2d request (12)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D;
             m.payload.command_request.request.calibration_collect_data_2d.point = {0.25f, 0.75f};
         },
         {8, 11, 4, 12, float_bits(0.25f), float_bits(0.75f), 4}},
        {"collect data per eye 2d request (16)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D;
             m.payload.command_request.request.calibration_collect_data_per_eye_2d = {2, {0.5f, 1.0f}};
         },
         {8, 28, 4, 16, 2, float_bits(0.5f), float_bits(1.0f), 4}},
        {"custom request (16, blob in the tail)",
         [&](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CUSTOM;
             // The block has the number 9, the length 3 and the offset 4. The tail size is 8
             // because the three bytes are padded to a full word.
             m.payload.command_request.request.custom = {9, blob_of(xyz)};
         },
         {8, 2, 4, 16, 9, 3, 4, 8},
         xyz},
        {"calibration apply request (12, blob in the tail)",
         [&](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_APPLY;
             m.payload.command_request.request.calibration_apply.data = blob_of(xyz);
         },
         {8, 18, 4, 12, 3, 4, 8},
         xyz},
        {"calibration stop response (4)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             // A response's operation block has the error before the command, here 15 and then 10.
             m.payload.command_response.error = PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
             m.payload.command_response.command = PRP_COMMAND_ENUM_CALIBRATION_STOP;
         },
         {12, 15, 10, 4, 4, 4}},
        {"stream stop response (8)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             m.payload.command_response.command = PRP_COMMAND_ENUM_STREAM_STOP;
             m.payload.command_response.response.stream_stop.stream = PRP_STREAM_ENUM_ADVANCED_GAZE;
         },
         {12, 0, 4, 4, 8, 6, 4}},
        {"timestamp get response (12)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             m.payload.command_response.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
             m.payload.command_response.response.timestamp_get.timestamp_us = 0x0102030405060708;
         },
         {12, 0, 22, 4, 12, 0x01020304, 0x05060708, 4}},
        {"calibration collect 3d request (16)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
             m.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D;
             m.payload.command_request.request.calibration_collect_data_3d.point = {1, 2, 3};
         },
         {8, 12, 4, 16, float_bits(1), float_bits(2), float_bits(3), 4}},
        {"property notifications start response (8 and the value block)",
         [](prp_message_t& m) {
             m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
             m.payload.command_response.command = PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
             // The property goes in an 8-byte block with its own empty tail, and the value follows
             // as a second block laid out like that property's record.
             auto& s = m.payload.command_response.response.property_notifications_start;
             s.property = PRP_PROPERTY_ENUM_USER_PRESENCE;
             s.value.user_presence = {0x0000000200000003, 1};
         },
         {12, 0, 5, 4, 8, 11, 4, 16, 2, 3, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The operation given here is a placeholder which each fill function replaces, so the body
        // may be started only after it has run.
        auto m = new_message(42, PRP_OPERATION_ENUM_INVALID_OPERATION);
        c.fill(*m);
        bytes body = body_start(42, m->operation);
        for (uint32_t w : c.blocks) add_words(body, {w});
        if (!c.tail_bytes.empty()) add_raw(body, c.tail_bytes);
        add_words(body, {0});
        check_both_ways(*m, framed(body));
    }
}

TEST(PrpPropertyVectors, EnumerationResponsesCarryOneBlockPerValue) {
    auto m = new_message(8, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    auto& r = m->payload.property_enumeration_response;
    r.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    r.values.advanced_gaze_output_frequency.count = 2;
    r.values.advanced_gaze_output_frequency.frequencies[0] = 60;
    r.values.advanced_gaze_output_frequency.frequencies[1] = 120;
    bytes body = body_start(8, 8);
    // The operation block has error, property and value count. Each frequency then follows as its
    // own 8-byte block with an empty tail, instead of a list in the tail.
    add_words(body, {16, 0, 9, 2, 4, 8, float_bits(60), 4, 8, float_bits(120), 4, 0});
    check_both_ways(*m, framed(body));

    // With no values the operation block stands alone, whatever the property.
    auto empty = new_message(8, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    empty->payload.property_enumeration_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    empty->payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    body = body_start(8, 8);
    // The count of 0 is followed directly by the empty tail and the terminator.
    add_words(body, {16, 2, 8, 0, 4, 0});
    check_both_ways(*empty, framed(body));
}

TEST(PrpFrameVectors, LongerBlocksFromNewerWritersDecodeWithTheExtraWordsIgnored) {
    bytes body = body_start(3, 1);
    add_words(body, {8, 3, 4});
    // The known fields take six words, 24 bytes, but the block announces 32. The decoder must step
    // by the announced size; stepping by its own would take 0xdead for the size of the tail.
    add_words(body, {32, 0, 10, 1, float_bits(0.5f), float_bits(0.5f), 0xdead, 0xbeef, 4});
    add_words(body, {0});
    auto m = std::make_unique<prp_message_t>();
    decode_ok(framed(body), m.get());
    const auto& g = m->payload.stream_package.record.gaze_point;
    EXPECT_EQ(g.timestamp_us, 10);
    EXPECT_TRUE(g.valid);
    EXPECT_FLOAT_EQ(g.point.y, 0.5f);
}

}  // namespace
