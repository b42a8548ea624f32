/*
 * Checks the ktp codec in both directions against bytes that were worked out apart from it, so
 * that a mistake shared by encoder and decoder cannot cancel itself out. Encoders run through
 * encoded(), which returns the bytes they wrote; decoders run over a Reader, whose calls consume
 * the fields strictly in order. Later tests cover refusals, nodes, nesting and the raw buffer
 * cursors. Decoded texts point into the bytes of their Reader, so they can be used only while it
 * lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ktp/ktp_codec.h"
#include "ktp_wire.h"

namespace {

using ktp_test::Bytes;
using ktp_test::hex;
using ktp_test::Wire;

// Runs an encoder into a roomy buffer and returns what it wrote.
Bytes encoded(const std::function<int(sbuff_t*)>& encode) {
    Bytes memory(4096);
    sbuff_t b;
    sbuff_init_wr(&b, memory.data(), static_cast<uint32_t>(memory.size()));
    // An expectation and not an assertion, because a function that returns a value cannot use the
    // latter. After a failure the partial output is still returned and compared.
    EXPECT_EQ(encode(&b), 0);
    // Cuts the buffer down to the part written, so a comparison also catches missing or surplus
    // bytes.
    memory.resize(b.write_pos);
    return memory;
}

// Owns the bytes that b refers to. The memory has to be writable, because decoding a text puts its
// terminator into the buffer.
struct Reader {
    Bytes bytes;
    sbuff_t b;
    explicit Reader(Bytes data) : bytes(std::move(data)) {
        // Runs in the body, after bytes has taken over the data, so the cursor refers to the
        // member and not to the parameter.
        sbuff_init_rd(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
};

// One row of the table: an encoder call and the bytes it must give, as text for hex().
struct FieldCase {
    const char* name;
    std::function<int(sbuff_t*)> encode;
    const char* bytes;
};

// GoogleTest finds this by the argument type and shows the name of the case in place of a raw dump
// of the object.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldBytes : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldBytes, EncodeToTheTagLengthAndContentOfTheTable) {
    EXPECT_EQ(encoded(GetParam().encode), hex(GetParam().bytes));
}

// Kept at namespace scope because the lambdas in the table capture nothing. The second value has
// its top bit set, so a sign mistake would show.
const uint32_t kU32s[] = {1, 0xfffffffe};
const int32_t kS32s[] = {-1};
const float kFloats[] = {1.5f, -0.5f};
const double kDoubles[] = {1.0};
const char* const kTexts[] = {"a", "bc"};

// The expected bytes are split into tag, length and content, with tags in hex, so a string's tag
// 20 reads 14. The length covers everything behind it: the two texts of string_vector give 4 + (4
// + 1) + (4 + 2) = 15, written 0000000F. Inside a prolog word the upper half is the child count:
// 002C0BB8 is a row (3000) of 44 columns, and 00030100 is a list of two items plus its word.
INSTANTIATE_TEST_SUITE_P(
    Tags, FieldBytes,
    ::testing::Values(
        FieldCase{"s32", [](sbuff_t* b) { return field_encode_s32(b, -2); }, "01 00000004 FFFFFFFE"},
        FieldCase{"u32", [](sbuff_t* b) { return field_encode_u32(b, 7); }, "02 00000004 00000007"},
        FieldCase{"fixed16x16_1.5", [](sbuff_t* b) { return field_encode_fixed16x16(b, 1.5f); },
                  "03 00000004 00018000"},
        FieldCase{"fixed16x16_-0.5", [](sbuff_t* b) { return field_encode_fixed16x16(b, -0.5f); },
                  "03 00000004 FFFF8000"},
        FieldCase{"fixed22x42_1.0", [](sbuff_t* b) { return field_encode_fixed22x42(b, 1.0); },
                  "04 00000008 0000040000000000"},
        FieldCase{"fixed22x42_-0.5", [](sbuff_t* b) { return field_encode_fixed22x42(b, -0.5); },
                  "04 00000008 FFFFFE0000000000"},
        FieldCase{"prolog", [](sbuff_t* b) { return field_encode_prolog(b, 0x31F41); }, "05 00000004 00031F41"},
        FieldCase{"s64", [](sbuff_t* b) { return field_encode_s64(b, -3); }, "06 00000008 FFFFFFFFFFFFFFFD"},
        FieldCase{"u64", [](sbuff_t* b) { return field_encode_u64(b, 0x0102030405060708ull); },
                  "07 00000008 0102030405060708"},
        FieldCase{"empty_string", [](sbuff_t* b) { return field_encode_string(b, ""); }, "14 00000004 00000000"},
        FieldCase{"string", [](sbuff_t* b) { return field_encode_string(b, "ab"); }, "14 00000006 00000002 6162"},
        FieldCase{"blob", [](sbuff_t* b) { return field_encode_blob(b, "\x01\x02\x03", 3); },
                  "15 00000007 00000003 010203"},
        FieldCase{"blob_without_data", [](sbuff_t* b) { return field_encode_blob(b, nullptr, 0); },
                  "15 00000004 00000000"},
        FieldCase{"s32_vector", [](sbuff_t* b) { return field_encode_s32_vector(b, kS32s, 1); },
                  "16 00000008 00000001 FFFFFFFF"},
        FieldCase{"u32_vector", [](sbuff_t* b) { return field_encode_u32_vector(b, kU32s, 2); },
                  "17 0000000C 00000002 00000001 FFFFFFFE"},
        FieldCase{"fixed16x16_vector", [](sbuff_t* b) { return field_encode_fixed16x16_vector(b, kFloats, 2); },
                  "18 0000000C 00000002 00018000 FFFF8000"},
        FieldCase{"fixed22x42_vector", [](sbuff_t* b) { return field_encode_fixed22x42_vector(b, kDoubles, 1); },
                  "19 0000000C 00000001 0000040000000000"},
        FieldCase{"string_vector", [](sbuff_t* b) { return field_encode_string_vector(b, kTexts, 2); },
                  "1A 0000000F 00000002 00000001 61 00000002 6263"},
        FieldCase{"empty_string_vector", [](sbuff_t* b) { return field_encode_string_vector(b, kTexts, 0); },
                  "1A 00000004 00000000"},
        FieldCase{"u32_pair",
                  [](sbuff_t* b) {
                      // The prolog 00022AF8 is two children of node type 11000.
                      const tree_u32_pair_t p = {7, 9};
                      return tree_encode_u32_pair(b, &p);
                  },
                  "05 00000004 00022AF8 02 00000004 00000007 02 00000004 00000009"},
        FieldCase{"point3d",
                  [](sbuff_t* b) {
                      const tree_point3d_t p = {1.0, -0.5, 0.0};
                      return tree_encode_point3d(b, &p);
                  },
                  "05 00000004 00031F41 04 00000008 0000040000000000 04 00000008 FFFFFE0000000000"
                  " 04 00000008 0000000000000000"},
        FieldCase{"list", [](sbuff_t* b) { return tree_encode_list(b, 2, 12345); },
                  "05 00000004 00030100 02 00000004 00003039"},
        FieldCase{"xds_row", [](sbuff_t* b) { return tree_encode_xds_row(b, 44); }, "05 00000004 002C0BB8"},
        FieldCase{"xds_column", [](sbuff_t* b) { return tree_encode_xds_column(b, 5); },
                  "05 00000004 00020BB9 02 00000004 00000005"},
        FieldCase{"confkey_without_value",
                  [](sbuff_t* b) {
                      // Starting from zeros leaves the value kind at none, so the node announces
                      // four children, as 00041770 shows, and no fifth follows. The two numbers
                      // not set here are written as zeros.
                      tree_confkey_t k = {};
                      k.name = "k";
                      k.first = 1;
                      return tree_encode_confkey(b, &k);
                  },
                  "05 00000004 00041770 14 00000005 00000001 6B 02 00000004 00000001"
                  " 02 00000004 00000000 02 00000004 00000000"}));

TEST(FixedPoint, OverflowAndNanGiveTheMostNegativeWord) {
    // 40000 * 65536 does not fit 32 bits. The result is not clamped to the nearest end: positive
    // overflow, negative overflow and NaN all give the same word.
    EXPECT_EQ(ktp_fixed16x16_from_float(40000.0f), INT32_MIN);
    EXPECT_EQ(ktp_fixed16x16_from_float(-40000.0f), INT32_MIN);
    EXPECT_EQ(ktp_fixed16x16_from_float(std::nanf("")), INT32_MIN);
    // Just inside the range, which ends below 32768.
    EXPECT_EQ(ktp_fixed16x16_from_float(32767.0f), 32767 * 65536);
    // The 64-bit form has 22 bits for the whole part, sign included, so its range ends at 2^21 =
    // 2097152.
    EXPECT_EQ(ktp_fixed22x42_from_double(3.0e6), INT64_MIN);
    EXPECT_EQ(ktp_fixed22x42_from_double(-3.0e6), INT64_MIN);
    EXPECT_EQ(ktp_fixed22x42_from_double(std::nan("")), INT64_MIN);
    // The encoders do not refuse such a value: they report success and send the most negative
    // word.
    EXPECT_EQ(encoded([](sbuff_t* b) { return field_encode_fixed16x16(b, 1e9f); }), hex("03 00000004 80000000"));
    EXPECT_EQ(encoded([](sbuff_t* b) { return field_encode_fixed22x42(b, 1e300); }),
              hex("04 00000008 8000000000000000"));
}

TEST(FixedPoint, TruncatesTowardZeroAndReadsBack) {
    // -1/131072 is half a step: truncation gives 0, not -1.
    EXPECT_EQ(ktp_fixed16x16_from_float(-1.0f / 131072.0f), 0);
    // One and a half steps below zero gives -1; rounding downward would have given -2.
    EXPECT_EQ(ktp_fixed16x16_from_float(-3.0f / 131072.0f), -1);
    EXPECT_FLOAT_EQ(ktp_float_from_fixed16x16(0x00018000), 1.5f);
    EXPECT_FLOAT_EQ(ktp_float_from_fixed16x16(static_cast<int32_t>(0xFFFF8000)), -0.5f);
    EXPECT_DOUBLE_EQ(ktp_double_from_fixed22x42(0x0000040000000000), 1.0);
}

TEST(FieldDecode, ReadsTheTableBytes) {
    // The decoding calls below must follow this order, because each one takes the field at the
    // cursor.
    Reader r(Wire().s32(-2).u32(7).f16(1.5).f22(-0.5).s64(-3).u64(9).str("").str("hey").blob({1, 2}).b);
    int32_t s = 0;
    uint32_t u = 0;
    float f = 0;
    double d = 0;
    int64_t s64 = 0;
    uint64_t u64 = 0;
    // Null at first, so the comparison with "" shows that an empty text yields a real pointer.
    const char* empty = nullptr;
    const char* text = nullptr;
    const void* data = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(field_decode_s32(&r.b, &s), 0);
    ASSERT_EQ(field_decode_u32(&r.b, &u), 0);
    ASSERT_EQ(field_decode_fixed16x16(&r.b, &f), 0);
    ASSERT_EQ(field_decode_fixed22x42(&r.b, &d), 0);
    ASSERT_EQ(field_decode_s64(&r.b, &s64), 0);
    ASSERT_EQ(field_decode_u64(&r.b, &u64), 0);
    ASSERT_EQ(field_decode_string(&r.b, &empty), 0);
    ASSERT_EQ(field_decode_string(&r.b, &text), 0);
    ASSERT_EQ(field_decode_blob(&r.b, &data, &n), 0);
    // The values are compared only after all nine fields were read. This also shows that
    // terminating a text neither damages the field behind it nor is undone by reading on.
    EXPECT_EQ(s, -2);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -0.5);
    EXPECT_EQ(s64, -3);
    EXPECT_EQ(u64, 9u);
    EXPECT_STREQ(empty, "");
    EXPECT_STREQ(text, "hey");
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(static_cast<const uint8_t*>(data)[1], 2);
    EXPECT_EQ(r.b.readable, 0u);
    // The texts were terminated inside the buffer, not copied.
    EXPECT_GE(text, reinterpret_cast<const char*>(r.bytes.data()));
    EXPECT_LT(text, reinterpret_cast<const char*>(r.bytes.data() + r.bytes.size()));
}

TEST(FieldDecode, RefusesWrongLengthsAndShortContent) {
    {
        Reader r(hex("02 00000008 00000000 00000007"));  // 8 bytes follow, but a u32 is 4
        uint32_t u;
        EXPECT_EQ(field_decode_u32(&r.b, &u), -1);
    }
    {
        // The length 9 agrees with the count (4 + 5), so only the end of the buffer gives the
        // error away.
        Reader r(hex("14 00000009 00000005 61626364"));  // count 5, 4 bytes there
        const char* t;
        EXPECT_EQ(field_decode_string(&r.b, &t), -1);
    }
    {
        // Here the field itself is complete, but its count says 16 while the length leaves room
        // for 4 bytes.
        Reader r(hex("15 00000008 00000010 61626364"));
        const void* d;
        uint32_t n;
        EXPECT_EQ(field_decode_blob(&r.b, &d, &n), -1);
    }
    {
        Reader r(hex("02 00000004 000000"));  // content cut short
        uint32_t u;
        EXPECT_EQ(field_decode_u32(&r.b, &u), -1);
    }
    {
        // In 32 bits 4 + 4 * FFFFFFFF wraps around to 0, so the count has to be refused without
        // trusting such a product. The item array has room for four.
        Reader r(hex("17 00000008 FFFFFFFF 00000001"));  // a count no buffer can hold
        uint32_t items[4], count;
        EXPECT_EQ(field_decode_u32_vector(&r.b, items, &count, 4), -1);
    }
}

// Decodes an s32 as a u32 and checks where the message goes. The sink is a plain function with a
// user pointer, so the lambda captures nothing and reaches the vector through that pointer.
TEST(FieldDecode, TagMismatchGoesToTheLogNotToStandardOutput) {
    std::vector<std::string> lines;
    ktp_log_sink sink = {[](void* user, int level, const char* text) {
                             EXPECT_EQ(level, 0);
                             static_cast<std::vector<std::string>*>(user)->push_back(text);
                         },
                         &lines};
    Reader r(Wire().s32(1).b);
    // Set after construction, once the Reader has initialised its buffer.
    r.b.log = &sink;
    uint32_t u;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(field_decode_u32(&r.b, &u), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E: Expected field type 2, but got 1");
    EXPECT_EQ(r.b.read_pos, 1u);  // the tag stays consumed
}

TEST(FieldDecode, VectorsKeepTheirMaximumAndDropTheRest) {
    Wire w;
    // Twelve elements of 4 bytes and the count word make the length 52.
    w.u8(23).be32(4 + 48).be32(12);
    for (uint32_t i = 0; i < 12; ++i) w.be32(100 + i);
    w.u32(77);
    Reader r(w.b);
    uint32_t items[10] = {}, count = 0;
    // The count returned is the number kept, not the number sent: elements 100 to 109 are stored,
    // the last two are skipped.
    ASSERT_EQ(field_decode_u32_vector(&r.b, items, &count, 10), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(items[9], 109u);
    uint32_t after;
    ASSERT_EQ(field_decode_u32(&r.b, &after), 0);  // positioned behind the twelfth element
    EXPECT_EQ(after, 77u);

    Reader strings(Wire().str_vec({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}).b);
    const char* texts[10];
    // Text vectors do not shorten: eleven texts for ten places are an error, and count then holds
    // the number that was sent.
    EXPECT_EQ(field_decode_string_vector(&strings.b, texts, &count, 10), -1);
    EXPECT_EQ(count, 11u);

    // An empty text directly before another has no byte of its own for a terminator, yet both must
    // read back whole.
    Reader two(Wire().str_vec({"", "xyz"}).b);
    ASSERT_EQ(field_decode_string_vector(&two.b, texts, &count, 10), 0);
    EXPECT_STREQ(texts[0], "");
    EXPECT_STREQ(texts[1], "xyz");
}

// Peeking splits a prolog word into type and child count but leaves the cursor in front of the
// tag: all 9 bytes (tag, length and word) are still readable.
TEST(FieldPeek, ReportsWithoutConsuming) {
    Reader r(Wire().prolog(8001, 3).b);
    field_peek_t peek;
    ASSERT_EQ(field_peek_next(&r.b, &peek), 0);
    EXPECT_EQ(peek.tag, FIELD_TYPE_PROLOG);
    EXPECT_EQ(peek.node_type, 8001);
    EXPECT_EQ(peek.child_count, 3);
    EXPECT_EQ(r.b.read_pos, 0u);
    EXPECT_EQ(r.b.readable, 9u);

    // The tag and the length are there but only 3 of the 4 content bytes, and the peek already
    // fails.
    Reader short_one(hex("02 00000004 000000"));
    EXPECT_EQ(field_peek_next(&short_one.b, &peek), -1);
}

TEST(Encode, AFullBufferFailsThePacket) {
    // One byte less than the 9 that a u32 field takes.
    uint8_t memory[8];
    sbuff_t b;
    sbuff_init_wr(&b, memory, sizeof memory);
    EXPECT_EQ(field_encode_u32(&b, 1), -1);
    // Each attempt starts on a freshly initialised buffer, so an earlier failure cannot influence
    // the next one.
    sbuff_init_wr(&b, memory, sizeof memory);
    EXPECT_EQ(field_encode_string(&b, "toolong"), -1);
    sbuff_init_wr(&b, memory, sizeof memory);
    const uint32_t items[] = {1, 2};
    EXPECT_EQ(field_encode_u32_vector(&b, items, 2), -1);
    // Counted nodes refuse counts that would spill out of their 12 bits.
    Bytes big(64);
    sbuff_init_wr(&b, big.data(), 64);
    // The list word counts as a child, so 4095 items would need a count of 4096, one more than 12
    // bits hold. A row has no such extra child and is refused only from 4096 on.
    EXPECT_EQ(tree_encode_list(&b, 4095, 0), -1);
    EXPECT_EQ(tree_encode_xds_row(&b, 4096), -1);
    // The counts are refused before the first byte is written; the buffer itself had room for
    // either node.
    EXPECT_EQ(b.write_pos, 0u);
}

TEST(Nodes, CountedNodesDecodeTheirCounts) {
    uint32_t n = 0, word = 0;
    // An empty list still has one child, its word, so the item count is the child count minus one.
    Reader empty(Wire().list(0, 12345).b);
    ASSERT_EQ(tree_decode_list(&empty.b, &n, &word), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(word, 12345u);
    // With no children at all there is no word either, and subtracting one would go below zero.
    Reader no_word(Wire().prolog(256, 0).b);
    EXPECT_EQ(tree_decode_list(&no_word.b, &n, &word), -1);

    Reader row(Wire().row(21).column(3).b);
    ASSERT_EQ(tree_decode_xds_row(&row.b, &n), 0);
    EXPECT_EQ(n, 21u);
    // For a row n is the number of columns, for a column it is the id.
    ASSERT_EQ(tree_decode_xds_column(&row.b, &n), 0);
    EXPECT_EQ(n, 3u);

    // A fixed node accepts exactly its prolog word.
    Reader point(Wire().prolog(8001, 2).f22(1).f22(2).b);
    tree_point3d_t p;
    EXPECT_EQ(tree_decode_point3d(&point.b, &p), -1);
}

TEST(Nodes, FixedNodesRoundTrip) {
    tree_camera_mapping_t cam = {};
    // Every value here is a short binary fraction or a whole number, so it survives the
    // fixed-point form exactly and can be compared with ==. Later array elements are set on
    // purpose, so a loop that stops early loses one of them.
    cam.value1 = -4;
    cam.value2 = 0.25f;
    cam.point1[2] = 3.5;
    cam.values[14] = -7.0;
    cam.value6 = 9;
    cam.vector_count = 3;
    cam.vector[2] = 0.125;
    cam.point3[0] = 11.0;
    cam.last = 2.0;
    const Bytes bytes = encoded([&](sbuff_t* b) { return tree_encode_camera_mapping(b, &cam); });
    // 001A332C is 26 children of node type 13100.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), hex("05 00000004 001A332C"));
    Reader r(bytes);
    tree_camera_mapping_t back = {};
    ASSERT_EQ(tree_decode_camera_mapping(&r.b, &back), 0);
    EXPECT_EQ(r.b.readable, 0u);
    EXPECT_EQ(back.value1, -4);
    EXPECT_EQ(back.value2, 0.25f);
    EXPECT_EQ(back.point1[2], 3.5);
    EXPECT_EQ(back.values[14], -7.0);
    EXPECT_EQ(back.value6, 9);
    EXPECT_EQ(back.vector_count, 3u);
    EXPECT_EQ(back.vector[2], 0.125);
    EXPECT_EQ(back.point3[0], 11.0);
    EXPECT_EQ(back.last, 2.0);

    tree_calib_stim_point_t stim = {1.5f, -2.0f, 0.5f, 7, 0.25f, 0.75f, -9, 4.0f, -4.0f};
    Reader rs(encoded([&](sbuff_t* b) { return tree_encode_calib_stim_point(b, &stim); }));
    tree_calib_stim_point_t stim_back = {};
    ASSERT_EQ(tree_decode_calib_stim_point(&rs.b, &stim_back), 0);
    // Comparing the memory checks every member at once. That suits this struct and the region
    // below, which hold numbers only; the structs after them hold text pointers, which differ
    // after decoding, so their members are checked one by one.
    EXPECT_EQ(std::memcmp(&stim, &stim_back, sizeof stim), 0);

    tree_region_group_conf_t region = {5, 1.5f, -0.5f, {1, 2, 3, 4, 5, 6}};
    Reader rr(encoded([&](sbuff_t* b) { return tree_encode_region_group_conf(b, &region); }));
    tree_region_group_conf_t region_back = {};
    ASSERT_EQ(tree_decode_region_group_conf(&rr.b, &region_back), 0);
    EXPECT_EQ(std::memcmp(&region, &region_back, sizeof region), 0);

    tree_xds_stcol_t col = {12, 4, 5, "name", "desc"};
    Reader rc(encoded([&](sbuff_t* b) { return tree_encode_xds_stcol(b, &col); }));
    tree_xds_stcol_t col_back = {};
    ASSERT_EQ(tree_decode_xds_stcol(&rc.b, &col_back), 0);
    EXPECT_EQ(col_back.column_id, 12u);
    EXPECT_EQ(col_back.fifth, 5u);
    EXPECT_STREQ(col_back.description, "desc");

    // This time does not fit 32 bits, so a decoder that cut it short would be noticed.
    tree_log_entry_t entry = {-123456789012, "line"};
    Reader rl(encoded([&](sbuff_t* b) { return tree_encode_log_entry(b, &entry); }));
    tree_log_entry_t entry_back = {};
    ASSERT_EQ(tree_decode_log_entry(&rl.b, &entry_back), 0);
    EXPECT_EQ(entry_back.time, entry.time);
    EXPECT_STREQ(entry_back.text, "line");
}

// The value is a complete encoded field, ready to be appended as the fifth child of a key.
struct ConfkeyCase {
    const char* name;
    Bytes value;
    uint32_t kind;
};

void PrintTo(const ConfkeyCase& c, std::ostream* os) { *os << c.name; }

class ConfkeyValues : public ::testing::TestWithParam<ConfkeyCase> {};

TEST_P(ConfkeyValues, TakeTheKindOfTheirFifthChild) {
    // The name and three numbers are the fixed part of a key; the child behind them decides the
    // kind of the value.
    Reader r(Wire().prolog(6000, 5).str("key").u32(1).u32(2).u32(3).raw(GetParam().value).b);
    tree_confkey_t key = {};
    ASSERT_EQ(tree_decode_confkey(&r.b, &key), 0);
    EXPECT_STREQ(key.name, "key");
    EXPECT_EQ(key.third, 3u);
    EXPECT_EQ(key.value_kind, GetParam().kind);
    EXPECT_EQ(r.b.readable, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfkeyValues,
                         ::testing::Values(ConfkeyCase{"u32", Wire().u32(5).b, TREE_CONFKEY_U32},
                                           ConfkeyCase{"s32", Wire().s32(-5).b, TREE_CONFKEY_S32},
                                           ConfkeyCase{"fixed22x42", Wire().f22(2.5).b, TREE_CONFKEY_FIXED22X42},
                                           ConfkeyCase{"text", Wire().str("v").b, TREE_CONFKEY_TEXT}));

TEST(Confkey, ValueAndNestedKeys) {
    // Seven children with a u32 fifth: the value is returned, the last two stay unread.
    Reader seven(Wire().prolog(6000, 7).str("k").u32(0).u32(0).u32(0).u32(42).u32(1).u32(2).b);
    tree_confkey_t key = {};
    ASSERT_EQ(tree_decode_confkey(&seven.b, &key), 0);
    EXPECT_EQ(key.value_kind, TREE_CONFKEY_U32);
    EXPECT_EQ(key.value.u32, 42u);
    // Two u32 fields of 9 bytes each.
    EXPECT_EQ(seven.b.readable, 18u);

    // Two nested keys, one holding a key of its own and a plain field: all consumed.
    Wire nested;
    // Six children: the name, three numbers, and the keys "a" and "b". "a" again has six, with the
    // key "a1" and a plain s32 behind its fixed part, so skipping has to follow the counts at
    // every level.
    nested.prolog(6000, 6).str("top").u32(0).u32(0).u32(0);
    nested.prolog(6000, 6).str("a").u32(0).u32(0).u32(0);
    nested.prolog(6000, 5).str("a1").u32(0).u32(0).u32(0).u32(9);
    nested.s32(3);
    nested.prolog(6000, 4).str("b").u32(0).u32(0).u32(0);
    nested.u32(0xabcd);
    Reader r(nested.b);
    ASSERT_EQ(tree_decode_confkey(&r.b, &key), 0);
    // The top key has no value of its own, and the 9 inside "a1" must not be reported as one.
    EXPECT_EQ(key.value_kind, TREE_CONFKEY_NONE);
    uint32_t after;
    // Reading this number shows that the cursor stands exactly behind the whole tree.
    ASSERT_EQ(field_decode_u32(&r.b, &after), 0);
    EXPECT_EQ(after, 0xabcdu);

    Wire bad;
    // A blob is neither one of the accepted value kinds nor a nested key, so the whole key is
    // refused.
    bad.prolog(6000, 5).str("k").u32(0).u32(0).u32(0).blob({1});
    Reader rb(bad.b);
    EXPECT_EQ(tree_decode_confkey(&rb.b, &key), -1);

    tree_confkey_t unknown = {};
    unknown.name = "k";
    // A kind the encoder does not know. The buffer is far larger than this key needs, so the
    // failure cannot come from lack of room.
    unknown.value_kind = 5;
    uint8_t memory[256];
    sbuff_t out;
    sbuff_init_wr(&out, memory, sizeof memory);
    EXPECT_EQ(tree_encode_confkey(&out, &unknown), -1);
}

// Keys nested `levels` deep below a top key.
Bytes nested_keys(int levels) {
    Wire w;
    // The fifth child of each key is the next key; the leaf has only four children and ends the
    // chain. Two levels give "n", "n", "leaf".
    for (int i = 0; i < levels; ++i) w.prolog(6000, 5).str("n").u32(0).u32(0).u32(0);
    w.prolog(6000, 4).str("leaf").u32(0).u32(0).u32(0);
    return w.b;
}

// Nodes with one child each, `levels` deep, ending in a u32.
Bytes nested_nodes(int levels) {
    Wire w;
    for (int i = 0; i < levels; ++i) w.prolog(9999, 1);
    w.u32(1);
    return w.b;
}

TEST(Nesting, IsBoundedSoAPeerCannotExhaustTheStack) {
    tree_confkey_t key;
    // The limit itself is still accepted and one level more is refused, for keys and for skipped
    // nodes alike. The tests use the constant, so they follow it if it changes.
    Reader ok_keys(nested_keys(KTP_NODE_MAX_DEPTH));
    EXPECT_EQ(tree_decode_confkey(&ok_keys.b, &key), 0);
    EXPECT_EQ(ok_keys.b.readable, 0u);
    Reader deep_keys(nested_keys(KTP_NODE_MAX_DEPTH + 1));
    EXPECT_EQ(tree_decode_confkey(&deep_keys.b, &key), -1);

    Reader ok_nodes(nested_nodes(KTP_NODE_MAX_DEPTH));
    EXPECT_EQ(tree_skip_next(&ok_nodes.b), 0);
    EXPECT_EQ(ok_nodes.b.readable, 0u);
    Reader deep_nodes(nested_nodes(KTP_NODE_MAX_DEPTH + 1));
    EXPECT_EQ(tree_skip_next(&deep_nodes.b), -1);

    // Far deeper than any stack would take unbounded: refused at once.
    Reader hostile(nested_nodes(200000));
    EXPECT_EQ(tree_skip_next(&hostile.b), -1);
    Reader hostile_keys(nested_keys(100000));
    EXPECT_EQ(tree_decode_confkey(&hostile_keys.b, &key), -1);
}

TEST(Skip, ConsumesExactlyOneFieldOrWholeTree) {
    Wire w;
    // Three children: a point, a list and a text. The two pairs belong to the list, so a skip that
    // counted them as children of the outer node would stop too early.
    w.prolog(13100, 3).point3d(1, 2, 3).list(2).u32_pair(1, 2).u32_pair(3, 4).str("x");
    // Taken before the trailing number is added, which makes it the exact position where the first
    // skip must end.
    const size_t tree = w.b.size();
    w.u32(55);
    Reader r(w.b);
    ASSERT_EQ(tree_skip_next(&r.b), 0);
    EXPECT_EQ(r.b.read_pos, tree);
    ASSERT_EQ(tree_skip_next(&r.b), 0);
    EXPECT_EQ(r.b.readable, 0u);
    // Nothing is left, and skipping nothing is an error, not a success.
    EXPECT_EQ(tree_skip_next(&r.b), -1);

    // The point announces three children and the buffer ends after two.
    Reader cut(Wire().prolog(8001, 3).f22(1).f22(2).b);
    EXPECT_EQ(tree_skip_next(&cut.b), -1);
    // The length says 16 bytes but only 2 follow.
    Reader long_field(hex("15 00000010 0000"));
    EXPECT_EQ(tree_skip_next(&long_field.b), -1);
}

TEST(Sbuff, CursorsMoveApart) {
    uint8_t memory[16];
    sbuff_t b;
    sbuff_init_wr(&b, memory, sizeof memory);
    ASSERT_EQ(sbuff_write_u32(&b, 0x01020304), 0);
    ASSERT_EQ(sbuff_write_s64(&b, -2), 0);
    // The two writes took 4 + 8 of the 16 bytes. They count as readable at once, so one buffer
    // serves both directions.
    EXPECT_EQ(b.write_space, 4u);
    EXPECT_EQ(b.readable, 12u);
    EXPECT_EQ(sbuff_write_u64(&b, 1), -1);  // nothing written on failure
    EXPECT_EQ(b.write_pos, 12u);
    uint32_t u;
    int64_t s;
    ASSERT_EQ(sbuff_read_u32(&b, &u), 0);
    ASSERT_EQ(sbuff_read_s64(&b, &s), 0);
    EXPECT_EQ(u, 0x01020304u);
    EXPECT_EQ(s, -2);
    // The highest byte comes first in memory.
    EXPECT_EQ(memory[0], 1);
    EXPECT_EQ(b.write_pos, 12u);  // reads leave the write side alone
    uint8_t out[8];
    // Starts at a value the call cannot leave by chance. Reading data from an empty buffer
    // succeeds with a count of zero, while reading a single byte from it fails.
    uint32_t count = 99;
    EXPECT_EQ(sbuff_read_data(&b, out, &count, 8), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sbuff_read_u8(&b, out), -1);
}

}  // namespace
