/*
 * Exercises the packet parser through its C interface with byte strings that the Wire and packet
 * helpers build. The Parser fixture owns the memory the parser lives in and the chunks it reads
 * from: a test hands bytes to parse(), which adds them as a chunk and returns the first result,
 * then inspects pkg and steps on with next(). What a package points to has to be examined before
 * the next parse call, since that call may release it. Tables of cases cover results, stream rows
 * and notifications. The Layouts suite uses its own parser in row_as_read() to compare two ways of
 * reading the same row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "ktp/ktp_parser.h"
#include "counting_allocator.h"
#include "ktp_wire.h"

namespace {

using ktp_test::Bytes;
using ktp_test::CountingAllocator;
using ktp_test::concat;
using ktp_test::packet;
using ktp_test::Wire;

// Each test starts with a 12000-byte parser, and tests about memory limits call make() again with
// another size. Rebuilding does not clear chunks, lines or allocations, so counts in those carry
// over within one test.
class Parser : public ::testing::Test {
protected:
    // Several expectations below are worked out from this 12000, such as the 19 columns and the
    // 472 LED entries, so changing it shifts those limits.
    void SetUp() override { make(12000); }
    void TearDown() override {
        if (parser != nullptr) ktp_parser_destroy(parser);
    }

    // Replaces the parser by one that is told it has exactly the given number of bytes. The ASSERT
    // ends only this function, so on failure the calling test goes on.
    void make(size_t bytes) {
        // The old parser sits inside memory, so it has to be destroyed before the vector is
        // refilled or reallocated beneath it.
        if (parser != nullptr) ktp_parser_destroy(parser);
        // Words of eight bytes give the alignment that creation demands. Dividing and adding one
        // rounds up, so 12000 bytes take 1501 words, while the parser is still told 12000.
        memory.assign(bytes / 8 + 1, 0);
        // Cleared so that TearDown does not destroy the old parser a second time if creation
        // fails.
        parser = nullptr;
        // The fixture itself is the log context and the counter is the allocator context; both
        // outlive the parser because TearDown destroys it before the members go.
        ASSERT_EQ(ktp_parser_create(&parser, memory.data(), bytes, &Parser::log, this, CountingAllocator::alloc,
                                    CountingAllocator::free, &allocations),
                  KTP_PARSER_OK);
    }

    // Static so that it can serve as a plain callback; the fixture comes back through the context
    // pointer. The text is copied into a string, so it need not outlive the call.
    static void log(void* self, int level, const char* text) {
        EXPECT_EQ(level, 0);
        static_cast<Parser*>(self)->lines.emplace_back(text);
    }

    // Adds the bytes (kept alive here) and returns the first parse result.
    uint32_t parse(const Bytes& bytes) {
        // Whatever the previous chunk still holds is drained first.
        for (int i = 0; i < 16 && ktp_parser_parse(parser, &pkg) != KTP_PARSER_NEED_MORE_DATA; ++i) {
        }
        // The parser reads from the chunk without taking it over, and row blobs may point into it,
        // so the bytes are stored before they are added. Draining first matters because a new
        // chunk is refused while the previous one is unread.
        chunks.push_back(bytes);
        EXPECT_EQ(ktp_parser_add_data(parser, chunks.back().data(), chunks.back().size()), KTP_PARSER_OK);
        // Returns the first result only; when a chunk holds several packets the rest come from
        // next().
        return ktp_parser_parse(parser, &pkg);
    }
    uint32_t next() { return ktp_parser_parse(parser, &pkg); }

    // No bounds check: tests assert value_count first where the index could run past it.
    const ktp_value_t& value(int i) const { return pkg.values[i]; }
    // Valid only for a package whose first value is a row, as the union is read without looking at
    // the type.
    const ktp_column_value_t& column(uint32_t i) const { return pkg.values[0].value.row.columns[i]; }

    // Backing store of the parser and of the decoded values; declared as 64-bit words for
    // alignment, not because of what it holds.
    std::vector<uint64_t> memory;
    ktp_parser_t* parser = nullptr;
    ktp_package_t pkg = {};
    // A deque, because push_back leaves references to earlier elements valid, so blob pointers
    // into older chunks survive later calls of parse().
    std::deque<Bytes> chunks;
    std::vector<std::string> lines;
    // Records the size of each allocation and the number of frees, which lets tests tell whether a
    // payload was copied and when the copy was released.
    CountingAllocator allocations;
};

// ------------------------------------------------------------- every result

struct ResultCase {
    const char* name;
    Bytes bytes;
    uint32_t result;
    // Size of the parser's memory for this case; only the case about missing room overrides it.
    size_t memory = 12000;
};

// Makes a failing case print its name instead of a dump of its bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

// Builds the 24-byte header from six big-endian words and appends the payload as given. The length
// is a separate argument, so a test can announce more bytes than it supplies or write its own lead
// word.
Bytes with_header(char kind, uint32_t opcode, uint32_t length, const Bytes& payload) {
    Wire w;
    w.be32(static_cast<uint8_t>(kind)).be32(1).be32(0).be32(opcode).be32(0).be32(length).raw(payload);
    return w.b;
}

// A response without values that carries the given status word; id 9 is what the logging test
// looks for afterwards.
Bytes status(uint32_t word) { return packet('R', 9, 1460, {}, word); }

class Results : public Parser, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(Results, EachOutcomeOfAPacket) {
    // SetUp has already made a default parser; this one replaces it with the size the case asks
    // for.
    make(GetParam().memory);
    EXPECT_EQ(parse(GetParam().bytes), GetParam().result);
    // Whatever happened, the packet was consumed whole and the stream stays in step.
    if (GetParam().result != KTP_PARSER_NEED_MORE_DATA) {
        // A further parse must find nothing left: an error that consumed too little would show
        // here as another result. The half header is exempt because its own result is already the
        // request for more data.
        EXPECT_EQ(next(), KTP_PARSER_NEED_MORE_DATA);
    }
}

// The lead word case announces 11 bytes, two for the lead word and nine for the number. In
// values_do_not_fit only one point is present, yet the result is lack of room and not a missing
// value, so room for the values is checked before the absent ones are noticed; seven slots of 520
// bytes are not enough there. Several status words share result 11, and a word outside the
// mapping, 0x20000517, falls back to the general error.
INSTANTIATE_TEST_SUITE_P(
    Table, Results,
    ::testing::Values(
        ResultCase{"ok", packet('R', 1, 1460, Wire().u32(1).b), KTP_PARSER_OK},
        ResultCase{"half_a_header", Bytes(10, 0), KTP_PARSER_NEED_MORE_DATA},
        ResultCase{"bad_lead_word", with_header('R', 1460, 11, Wire().u8(0).u8(1).u32(1).b), KTP_PARSER_ERROR},
        ResultCase{"unknown_kind", packet('X', 1, 1460, {}), KTP_PARSER_ERROR},
        ResultCase{"request_kind", packet('Q', 1, 1460, {}), KTP_PARSER_ERROR},
        ResultCase{"kind_L", packet('L', 1, 1460, {}), KTP_PARSER_ERROR},
        ResultCase{"kind_C", packet('C', 1, 1460, {}), KTP_PARSER_ERROR},
        ResultCase{"stream_1283", packet('S', 0, 1283, Wire().row(0).b), KTP_PARSER_ERROR},
        ResultCase{"stream_1290", packet('S', 0, 1290, Wire().row(0).b), KTP_PARSER_ERROR},
        ResultCase{"stream_unknown", packet('S', 0, 4711, Wire().row(0).b), KTP_PARSER_ERROR},
        ResultCase{"row_without_row_node", packet('S', 0, 1280, Wire().u32(1).b), KTP_PARSER_ERROR},
        ResultCase{"wrong_value_type", packet('R', 1, 1460, Wire().str("x").b), KTP_PARSER_ERROR},
        ResultCase{"missing_value", packet('R', 1, 1460, {}), KTP_PARSER_ERROR},
        ResultCase{"point2d_array_never_decodes", packet('R', 1, 1090, Wire().u32(0).b), KTP_PARSER_ERROR},
        ResultCase{"column_value_wrong", packet('S', 0, 1280, Wire().row(1).column(2).u32(1).b), KTP_PARSER_ERROR},
        ResultCase{"skip_fails", packet('S', 0, 1280, Wire().row(1).column(15).prolog(8001, 3).b), KTP_PARSER_ERROR},
        ResultCase{"values_do_not_fit",
                   packet('R', 1, 1400, Wire().point3d(0, 0, 0).b), KTP_PARSER_BUFFER_TOO_SMALL,
                   KTP_PARSER_STATE_SIZE + 7 * 520},
        ResultCase{"status_0402", status(0x20000402), 7}, ResultCase{"status_040A", status(0x2000040A), 8},
        ResultCase{"status_0500", status(0x20000500), 9}, ResultCase{"status_0501", status(0x20000501), 10},
        ResultCase{"status_0407", status(0x20000407), 11}, ResultCase{"status_0502", status(0x20000502), 11},
        ResultCase{"status_0511", status(0x20000511), 11}, ResultCase{"status_0512", status(0x20000512), 11},
        ResultCase{"status_0513", status(0x20000513), 11}, ResultCase{"status_0514", status(0x20000514), 11},
        ResultCase{"status_0503", status(0x20000503), 12}, ResultCase{"status_0504", status(0x20000504), 13},
        ResultCase{"status_0505", status(0x20000505), 14}, ResultCase{"status_0506", status(0x20000506), 15},
        ResultCase{"status_0507", status(0x20000507), 16}, ResultCase{"status_0508", status(0x20000508), 17},
        ResultCase{"status_0509", status(0x20000509), 18}, ResultCase{"status_0510", status(0x20000510), 19},
        ResultCase{"status_0515", status(0x20000515), 20}, ResultCase{"status_0516", status(0x20000516), 21},
        ResultCase{"status_unlisted", status(0x20000517), KTP_PARSER_ERROR}));

// A status other than success yields its own result code, yet the package still tells which
// request it answers, so a caller can match the failure to it.
TEST_F(Parser, ADeviceStatusKeepsTheIdAndKindAndIsLogged) {
    EXPECT_EQ(parse(status(0x20000402)), 7u);
    EXPECT_EQ(pkg.transaction_id, 9u);
    EXPECT_EQ(pkg.kind, uint32_t{KTP_PACKAGE_RESPONSE});
    ASSERT_EQ(lines.size(), 1u);
    // The search starts at the closing parenthesis after the source line number, so the expected
    // text does not depend on where the log call stands.
    EXPECT_NE(lines[0].find("): error \"KTP protocol error\" (20000402) in function \"parse_message\""),
              std::string::npos)
        << lines[0];
    // rfind with position 0 can match only at the very start, which makes this a prefix test
    // without scanning the rest.
    EXPECT_EQ(lines[0].rfind("ktp_parser.cpp(", 0), 0u) << lines[0];
    // Zero is success and has to map to zero, not to the general error used for unlisted words.
    EXPECT_EQ(ktp_parser_error_from_protocol_error(0), 0u);
}

// A packet over the limit has to be passed over to its last announced byte, otherwise the parser
// would take payload for the next header. Its error is returned once that last byte has gone by,
// while the log line is written a single time.
TEST_F(Parser, AnOversizedPacketIsSkippedWithoutMemoryAndLogged) {
    EXPECT_EQ(parse(with_header('S', 1281, ETP_PAYLOAD_LIMIT + 1, {})), KTP_PARSER_NEED_MORE_DATA);
    // The announced bytes arrive and are passed over; the next packet parses.
    const Bytes mebibyte(1 << 20, 0);
    // The limit is 67108864 bytes, so 64 rounds of 1048576 bytes pass all but one of the announced
    // bytes. The same buffer is added each time, directly and not through parse(), which would
    // keep 64 copies.
    for (uint32_t i = 0; i < ETP_PAYLOAD_LIMIT / mebibyte.size(); ++i) {
        ASSERT_EQ(ktp_parser_add_data(parser, mebibyte.data(), mebibyte.size()), KTP_PARSER_OK);
        ASSERT_EQ(next(), KTP_PARSER_NEED_MORE_DATA);
    }
    // The single zero byte is the last one of the oversized packet. The first result is therefore
    // the error for that packet, and the response behind it in the same chunk comes with the
    // following call.
    EXPECT_EQ(parse(concat({Bytes(1, 0), packet('R', 4, 1460, Wire().u32(1).b)})), KTP_PARSER_ERROR);
    EXPECT_EQ(next(), KTP_PARSER_OK);
    EXPECT_EQ(pkg.transaction_id, 4u);
    // The length alone condemns the packet, so no buffer is requested for it even though 64 MiB
    // went by.
    EXPECT_TRUE(allocations.sizes.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("67108865 bytes exceeds the limit"), std::string::npos) << lines[0];
}

// --------------------------------------------------------- input handling

TEST_F(Parser, AResponseSplitOverTwoChunks) {
    // The cut at 20 falls inside the 24-byte header, so the parser has to keep a partial header
    // from one chunk to the next as well as wait for the payload.
    const Bytes whole = packet('R', 3, 1700, Wire().str("tracker").b);
    EXPECT_EQ(parse(Bytes(whole.begin(), whole.begin() + 20)), KTP_PARSER_NEED_MORE_DATA);
    EXPECT_EQ(parse(Bytes(whole.begin() + 20, whole.end())), KTP_PARSER_OK);
    EXPECT_EQ(pkg.kind, uint32_t{KTP_PACKAGE_RESPONSE});
    EXPECT_EQ(pkg.transaction_id, 3u);
    ASSERT_EQ(pkg.value_count, 1);
    EXPECT_STREQ(value(0).value.string, "tracker");
    EXPECT_EQ(next(), KTP_PARSER_NEED_MORE_DATA);
}

// Calls the parser directly because parse() would drain the first chunk and hide the refusal.
TEST_F(Parser, ASecondChunkBeforeTheFirstIsUsedUpIsRefused) {
    const Bytes first = packet('R', 1, 1460, Wire().u32(5).b);
    const Bytes second = packet('R', 2, 1460, Wire().u32(6).b);
    ASSERT_EQ(ktp_parser_add_data(parser, first.data(), first.size()), KTP_PARSER_OK);
    // The refused chunk is not queued: after packet 1 the parser asks for more data instead of
    // delivering packet 2, so the owner has to offer it again.
    EXPECT_EQ(ktp_parser_add_data(parser, second.data(), second.size()), KTP_PARSER_ERROR);
    EXPECT_EQ(next(), KTP_PARSER_OK);
    EXPECT_EQ(pkg.transaction_id, 1u);
    EXPECT_EQ(next(), KTP_PARSER_NEED_MORE_DATA);
    // By now the first chunk is used up, so these two are refused for the zero size and the null
    // pointer, not for unread data.
    EXPECT_EQ(ktp_parser_add_data(parser, second.data(), 0), KTP_PARSER_ERROR);
    EXPECT_EQ(ktp_parser_add_data(parser, nullptr, 4), KTP_PARSER_ERROR);
}

TEST_F(Parser, LargePayloadsUseTheOwnersAllocatorAndAreReleasedByTheNextParse) {
    const Bytes data(5000, 0x42);
    EXPECT_EQ(parse(packet('R', 1, 1100, Wire().blob(data).b)), KTP_PARSER_OK);
    // One request of 5011 bytes: the 5000 data bytes, the blob's head of nine (type, length and
    // count) and the lead word of two. The header is not part of the buffer.
    ASSERT_EQ(allocations.sizes, std::vector<size_t>{5000 + 9 + 2});
    ASSERT_EQ(value(0).type, KTP_VALUE_BLOB);
    EXPECT_EQ(value(0).value.blob.size, 5000u);
    EXPECT_EQ(static_cast<const uint8_t*>(value(0).value.blob.data)[4999], 0x42);
    // The blob points into the allocated buffer, so it must still be held here; the next parse
    // call frees it even though that call finds no new packet.
    EXPECT_EQ(allocations.frees, 0);
    EXPECT_EQ(next(), KTP_PARSER_NEED_MORE_DATA);
    EXPECT_EQ(allocations.frees, 1);
}

// Follows one row through three routes, in place, copied because it was split, and copied because
// general decoding is on, with the number of allocations as the witness. The counts add up over
// the test: none, one, two for the response, three.
TEST_F(Parser, ARowThatCameWholeIsReadWhereItLiesAndOtherwiseCopied) {
    const Bytes row = packet('S', 0, 1281, Wire().row(2).column(5).blob(Bytes(2000, 7)).column(1).s64(3).b);
    ASSERT_EQ(parse(row), KTP_PARSER_OK);
    // The blob lies behind the header, lead word, row prolog, column head and its own head.
    EXPECT_EQ(column(0).value.value.blob.data, chunks.back().data() + 24 + 2 + 9 + 18 + 9);
    EXPECT_EQ(column(1).value.value.s64, 3);
    EXPECT_TRUE(allocations.sizes.empty());

    // The cut at 100 lies inside the blob, so its bytes are no longer contiguous in one chunk and
    // have to be gathered into a buffer first.
    EXPECT_EQ(parse(Bytes(row.begin(), row.begin() + 100)), KTP_PARSER_NEED_MORE_DATA);
    ASSERT_EQ(parse(Bytes(row.begin() + 100, row.end())), KTP_PARSER_OK);
    ASSERT_EQ(allocations.sizes.size(), 1u);
    // Points into the parser's buffer, which the next parse call may release, so the bytes are
    // compared at once.
    const auto* copied = static_cast<const uint8_t*>(column(0).value.value.blob.data);
    EXPECT_EQ(Bytes(copied, copied + 2000), Bytes(2000, 7));

    // A response whole in its chunk is copied all the same: its texts are
    // terminated in place, and the chunk is the owner's.
    const Bytes response = packet('R', 1, 1100, Wire().blob(Bytes(1500, 1)).b);
    ASSERT_EQ(parse(response), KTP_PARSER_OK);
    EXPECT_EQ(allocations.sizes.size(), 2u);

    // With the fixed layouts switched off even a row that came whole goes through the copying
    // route, yet the decoded number stays the same.
    ktp_parser_set_general_decoding(parser, 1);
    ASSERT_EQ(parse(row), KTP_PARSER_OK);
    EXPECT_EQ(allocations.sizes.size(), 3u);
    EXPECT_EQ(column(1).value.value.s64, 3);
}

// The smallest accepted size is 1216 bytes, which is the parser's own state with no room for
// values. One byte less, a null output pointer, null memory or an address off by four is refused.
TEST(ParserCreate, MemoryRules) {
    // Larger than 1216 so that the misaligned attempt at offset 4 still lies within the array.
    alignas(8) static uint8_t memory[1300];
    ktp_parser_t* p = nullptr;
    EXPECT_EQ(ktp_parser_create(&p, memory, 1215, nullptr, nullptr, nullptr, nullptr, nullptr), KTP_PARSER_ERROR);
    EXPECT_EQ(ktp_parser_create(nullptr, memory, 1216, nullptr, nullptr, nullptr, nullptr, nullptr), KTP_PARSER_ERROR);
    EXPECT_EQ(ktp_parser_create(&p, nullptr, 1216, nullptr, nullptr, nullptr, nullptr, nullptr), KTP_PARSER_ERROR);
    EXPECT_EQ(ktp_parser_create(&p, memory + 4, 1216, nullptr, nullptr, nullptr, nullptr, nullptr), KTP_PARSER_ERROR);
    // The log callback and the allocator pair may be null; the parser is created without them.
    ASSERT_EQ(ktp_parser_create(&p, memory, 1216, nullptr, nullptr, nullptr, nullptr, nullptr), KTP_PARSER_OK);
    // The handle is the start of the owner's memory, which is why that memory has to stay in place
    // for as long as the parser is used.
    EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(memory));
    // Without a value area a value-less package still parses.
    const Bytes n = packet('N', 0, 1040, {});
    ASSERT_EQ(ktp_parser_add_data(p, n.data(), n.size()), KTP_PARSER_OK);
    ktp_package_t pkg;
    EXPECT_EQ(ktp_parser_parse(p, &pkg), KTP_PARSER_OK);
    EXPECT_EQ(pkg.notification_type, 1u);
    EXPECT_EQ(ktp_parser_parse(p, nullptr), KTP_PARSER_ERROR);
    EXPECT_EQ(ktp_parser_destroy(p), KTP_PARSER_OK);
}

// -------------------------------------------------------------- responses

TEST_F(Parser, ScalarAndTextValues) {
    // Opcode 2110 expects this exact sequence of types. The two fractional numbers arrive as f16
    // and come out as 32-bit floats; the values chosen are exact in binary, so plain equality
    // holds.
    Wire w;
    w.u32(7).f16(1.5).f16(-0.5).point3d(1, 2, -3).point3d(0.5, 0, 0);
    ASSERT_EQ(parse(packet('R', 1, 2110, w.b)), KTP_PARSER_OK);
    ASSERT_EQ(pkg.value_count, 5);
    EXPECT_EQ(value(0).type, KTP_VALUE_U32);
    EXPECT_EQ(value(0).value.u32, 7u);
    EXPECT_EQ(value(1).type, KTP_VALUE_FLOAT);
    EXPECT_EQ(value(1).value.f32, 1.5f);
    EXPECT_EQ(value(2).value.f32, -0.5f);
    EXPECT_EQ(value(3).type, KTP_VALUE_POINT3D);
    EXPECT_EQ(value(3).value.point3d.z, -3.0f);
    EXPECT_EQ(value(4).value.point3d.x, 0.5f);
    // Pins the size of a value slot at 520 bytes, the unit for the memory sums in the other tests.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&value(1)) - reinterpret_cast<const uint8_t*>(&value(0)), 520);

    ASSERT_EQ(parse(packet('R', 2, 1420, Wire().str("S1").str("model").str("").str("1.2.3").b)), KTP_PARSER_OK);
    ASSERT_EQ(pkg.value_count, 4);
    EXPECT_STREQ(value(0).value.string, "S1");
    EXPECT_STREQ(value(2).value.string, "");
    EXPECT_STREQ(value(3).value.string, "1.2.3");
}

// Arrays do not live inside the value slot: the slot holds a count and a pointer, and the items
// take up memory behind the slots. They therefore count against the parser's memory and last only
// as long as the package.
TEST_F(Parser, ArraysKeepTenAndPlaceTheirItemsBehindTheSlots) {
    std::vector<double> rates;
    for (int i = 0; i < 12; ++i) rates.push_back(30.0 * (i + 1));
    ASSERT_EQ(parse(packet('R', 1, 1630, Wire().f16_vec(rates).b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_FLOAT_ARRAY);
    // Twelve rates were sent, 30 to 360; the surplus two are dropped without an error, so the last
    // one kept is 30 x 10 = 300.
    ASSERT_EQ(value(0).value.float_array.count, 10u);
    EXPECT_EQ(value(0).value.float_array.items[9], 300.0f);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(value(0).value.float_array.items),
              reinterpret_cast<const uint8_t*>(pkg.values) + 520);

    ASSERT_EQ(parse(packet('R', 1, 2030, Wire().str_vec({"Default", "Bright"}).b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_STRING_ARRAY);
    ASSERT_EQ(value(0).value.string_array.count, 2u);
    EXPECT_STREQ(value(0).value.string_array.items[1], "Bright");

    // Eleven texts under this opcode are an error, unlike the twelve rates above that were cut to
    // ten.
    EXPECT_EQ(parse(packet('R', 1, 3320, Wire().str_vec({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}).b)),
              KTP_PARSER_ERROR);
}

TEST_F(Parser, StreamTypeAndColumnLists) {
    Wire types;
    // The count of three announces the nodes that follow, each with four children: the wire id, a
    // name, a description and one more number.
    types.list(3);
    types.prolog(5001, 4).u32(1280).str("gaze").str("Gaze data").u32(5);
    types.prolog(5001, 4).u32(6000).str(std::string(80, 'n')).str("custom").u32(6);
    types.prolog(5001, 4).u32(4711).str("odd").str("").u32(7);
    ASSERT_EQ(parse(packet('R', 1, 1200, types.b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_STREAM_TYPE_LIST);
    const auto& st = value(0).value.stream_types;
    ASSERT_EQ(st.count, 3u);
    // The index is derived from the wire id, not from the position in the list: 1280 gives 1, 6000
    // gives 8 and the unknown 4711 gives 0 while the entry is still kept.
    EXPECT_EQ(st.items[0].stream_index, 1u);
    EXPECT_EQ(st.items[0].fourth, 5u);
    EXPECT_STREQ(st.items[0].description, "Gaze data");
    EXPECT_EQ(st.items[1].stream_index, 8u);
    // A name of 80 characters is cut to 63 plus its terminator, not refused.
    EXPECT_EQ(std::string(st.items[1].name), std::string(63, 'n'));
    EXPECT_EQ(st.items[2].stream_index, 0u);

    Wire cols;
    cols.list(1).prolog(5000, 5).u32(41).str("openness").str(std::string(70, 'd')).u32(8).u32(9);
    ASSERT_EQ(parse(packet('R', 1, 1210, cols.b)), KTP_PARSER_OK);
    const auto& sc = value(0).value.stream_columns;
    ASSERT_EQ(sc.count, 1u);
    EXPECT_EQ(sc.items[0].column_id, 41u);
    EXPECT_EQ(sc.items[0].fifth, 9u);
    EXPECT_STREQ(sc.items[0].name, "openness");
    EXPECT_EQ(std::string(sc.items[0].description).size(), 63u);
}

// The value is the fifth child of the node and may be a text, a number with fraction or an
// integer; whichever it is, it is stored from the first byte of the value's union.
TEST_F(Parser, ConfigurationKeys) {
    Wire text;
    text.prolog(6000, 5).str("key").u32(0).u32(0).u32(0).str(std::string(600, 'v'));
    ASSERT_EQ(parse(packet('R', 1, 1310, text.b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_CONFIG_KEY);
    // 600 characters are cut to 511 and still terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value(0).value.config_key)), std::string(511, 'v'));

    Wire number;
    number.prolog(6000, 5).str("key").u32(0).u32(0).u32(0).f22(2.5);
    ASSERT_EQ(parse(packet('R', 1, 1310, number.b)), KTP_PARSER_OK);
    double d;
    // The field is an array of raw bytes, so the number is copied out and not read through a cast
    // pointer.
    std::memcpy(&d, value(0).value.config_key, 8);
    EXPECT_EQ(d, 2.5);

    Wire u32;
    u32.prolog(6000, 5).str("key").u32(0).u32(0).u32(0).u32(77);
    ASSERT_EQ(parse(packet('R', 1, 1310, u32.b)), KTP_PARSER_OK);
    EXPECT_EQ(value(0).value.u32, 77u);

    Wire none;
    // Announces four children, so the node closes before a value: an error, not an empty key.
    none.prolog(6000, 4).str("key").u32(0).u32(0).u32(0);
    EXPECT_EQ(parse(packet('R', 1, 1310, none.b)), KTP_PARSER_ERROR);
}

TEST_F(Parser, KeyTextLists) {
    // Opcode 1330 has no leading count: pairs are read until the payload ends. That is why an
    // empty payload below is a valid list of zero items.
    Wire props;
    props.keyvalue(0, "HMD").keyvalue(5, "true").keyvalue(10, std::string(200, 'p'));
    ASSERT_EQ(parse(packet('R', 1, 1330, props.b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_PROPERTY_LIST);
    const auto& p = value(0).value.key_texts;
    ASSERT_EQ(p.count, 3u);
    EXPECT_EQ(p.items[0].key, 0u);
    EXPECT_STREQ(p.items[0].text, "HMD");
    EXPECT_STREQ(p.items[1].text, "true");
    // 200 characters are cut to 119 plus the terminator.
    EXPECT_EQ(std::string(p.items[2].text), std::string(119, 'p'));

    ASSERT_EQ(parse(packet('R', 1, 1330, {})), KTP_PARSER_OK);
    EXPECT_EQ(value(0).value.key_texts.count, 0u);

    // A pair that does not decode ends the list without an error.
    ASSERT_EQ(parse(packet('R', 1, 1490, Wire().keyvalue(7, "0x10").u32(1).b)), KTP_PARSER_OK);
    EXPECT_EQ(value(0).value.key_texts.count, 1u);

    // Unlike the property lists above, this opcode starts with a count that says how many pairs
    // follow.
    ASSERT_EQ(parse(packet('R', 1, 1350, Wire().list(2).keyvalue(2, "true").keyvalue(4, "TRUE").b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_KEY_VALUE_LIST);
    ASSERT_EQ(value(0).value.key_texts.count, 2u);
    EXPECT_STREQ(value(0).value.key_texts.items[1].text, "TRUE");
}

TEST_F(Parser, APropertyListKeepsRoomForOneMoreItem) {
    // Room for exactly three items behind the slot: two pairs fit, three do not.
    make(KTP_PARSER_STATE_SIZE + 520 + 3 * 124);
    ASSERT_EQ(parse(packet('R', 1, 1330, Wire().keyvalue(0, "a").keyvalue(1, "b").b)), KTP_PARSER_OK);
    EXPECT_EQ(value(0).value.key_texts.count, 2u);
    EXPECT_EQ(parse(packet('R', 1, 1330, Wire().keyvalue(0, "a").keyvalue(1, "b").keyvalue(2, "c").b)),
              KTP_PARSER_BUFFER_TOO_SMALL);
}

TEST_F(Parser, ExtensionAndPairValues) {
    Wire ext;
    ext.list(1).prolog(9000, 4).u32(1).u32(2).str("lowblink").u32(3);
    ASSERT_EQ(parse(packet('R', 1, 1810, ext.b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_EXTENSION_LIST);
    const auto& e = value(0).value.extensions;
    ASSERT_EQ(e.count, 1u);
    EXPECT_EQ(e.items[0].second, 2u);
    EXPECT_STREQ(e.items[0].name, "lowblink");
    EXPECT_EQ(e.items[0].fourth, 3u);

    ASSERT_EQ(parse(packet('R', 1, 1650, Wire().u32_pair(120, 60).b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_U32_PAIR);
    EXPECT_EQ(value(0).value.u32_pair.first, 120u);
    EXPECT_EQ(value(0).value.u32_pair.second, 60u);

    // The same pair as in the single form, but under another opcode it is preceded by a count and
    // yields a list type.
    ASSERT_EQ(parse(packet('R', 1, 1670, Wire().list(2).u32_pair(1, 2).u32_pair(3, 4).b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_U32_PAIR_LIST);
    ASSERT_EQ(value(0).value.u32_pairs.count, 2u);
    EXPECT_EQ(value(0).value.u32_pairs.items[1].second, 4u);

    ASSERT_EQ(parse(packet('R', 1, 5000, Wire().blob({9, 8}).b)), KTP_PARSER_OK);
    ASSERT_EQ(value(0).type, KTP_VALUE_BLOB);
    EXPECT_EQ(value(0).value.blob.size, 2u);
}

// ----------------------------------------------------------------- stream rows

TEST_F(Parser, AGazeRowWithoutColumns) {
    // A row of zero columns is still one value of type row, so value_count is 1 and not 0.
    ASSERT_EQ(parse(packet('S', 0, 1280, Wire().row(0).b)), KTP_PARSER_OK);
    EXPECT_EQ(pkg.kind, uint32_t{KTP_PACKAGE_STREAM_DATA});
    EXPECT_EQ(pkg.stream_index, 1u);
    ASSERT_EQ(pkg.value_count, 1);
    EXPECT_EQ(value(0).type, KTP_VALUE_ROW);
    EXPECT_EQ(value(0).value.row.column_count, 0u);
}

TEST_F(Parser, AFullGazeRowOf44ColumnsNeedsItsMemory) {
    const Bytes row = ktp_test::full_gaze_row();
    EXPECT_EQ(parse(row), KTP_PARSER_BUFFER_TOO_SMALL);  // the 12000 bytes of old hold 19 columns

    // One byte below the macro's result must fail and the exact result must work, which ties the
    // macro to what the parser really uses.
    make(KTP_PARSER_MEMORY_FOR_COLUMNS(44) - 1);
    EXPECT_EQ(parse(row), KTP_PARSER_BUFFER_TOO_SMALL);
    make(KTP_PARSER_MEMORY_FOR_COLUMNS(44));
    ASSERT_EQ(parse(row), KTP_PARSER_OK);
    ASSERT_EQ(value(0).value.row.column_count, 44u);
    for (uint32_t i = 0; i < 44; ++i) {
        const uint32_t id = i + 1;
        SCOPED_TRACE(id);
        const ktp_column_value_t& c = column(i);
        EXPECT_EQ(c.column_id, id);
        // The expected type follows from the column id within this stream. The ids in the default
        // branch have no known type, yet they keep their place and id and just carry no value.
        switch (id) {
            case 1:
                EXPECT_EQ(c.value.type, KTP_VALUE_S64);
                EXPECT_EQ(c.value.value.s64, 1234567890123);
                break;
            case 2: case 3: case 4: case 8: case 9: case 10: case 23: case 24:
                EXPECT_EQ(c.value.type, KTP_VALUE_POINT3D);
                EXPECT_EQ(c.value.value.point3d.x, static_cast<float>(id));
                EXPECT_EQ(c.value.value.point3d.y, -static_cast<float>(id));
                EXPECT_EQ(c.value.value.point3d.z, 0.5f);
                break;
            case 5: case 11: case 28:
                EXPECT_EQ(c.value.type, KTP_VALUE_POINT2D);
                EXPECT_EQ(c.value.value.point2d.x, static_cast<float>(id));
                EXPECT_EQ(c.value.value.point2d.y, 0.25f);
                break;
            case 6: case 12: case 41: case 43:
                EXPECT_EQ(c.value.type, KTP_VALUE_FLOAT);
                EXPECT_EQ(c.value.value.f32, id + 0.5f);
                break;
            case 7: case 13: case 14: case 17: case 20: case 21: case 22: case 27: case 42: case 44:
                EXPECT_EQ(c.value.type, KTP_VALUE_U32);
                EXPECT_EQ(c.value.value.u32, id);
                break;
            default:
                EXPECT_EQ(c.value.type, KTP_VALUE_NONE);
        }
    }
    EXPECT_GE(KTP_PARSER_MEMORY_SIZE, KTP_PARSER_MEMORY_FOR_COLUMNS(KTP_PARSER_WIDEST_ROW_COLUMNS));
}

// Of the 12000 bytes 1216 go to the state and 520 to the row's own slot, which leaves 10264. A
// column takes 528, so 19 need 10032 and fit, while 20 need 10560 and do not.
TEST_F(Parser, The12000ByteMemoryHolds19Columns) {
    auto row = [](uint32_t n) {
        Wire w;
        w.row(n);
        // The same id in each column is accepted: repeated columns get a slot each and are not
        // merged.
        for (uint32_t i = 0; i < n; ++i) w.column(7).u32(i);
        return packet('S', 0, 1280, w.b);
    };
    EXPECT_EQ(parse(row(19)), KTP_PARSER_OK);
    EXPECT_EQ(column(18).value.value.u32, 18u);
    EXPECT_EQ(parse(row(20)), KTP_PARSER_BUFFER_TOO_SMALL);
}

TEST_F(Parser, UnknownGazeColumnsArePassedOver) {
    Wire w;
    // Columns 15 and 300 are unknown to this stream and of different wire types. Each has to be
    // stepped over by its exact size, which the -5 in the last column proves.
    w.row(4).column(15).blob({1, 2, 3, 4}).column(7).u32(2).column(300).str("far").column(1).s64(-5);
    ASSERT_EQ(parse(packet('S', 0, 1280, w.b)), KTP_PARSER_OK);
    EXPECT_EQ(column(0).value.type, KTP_VALUE_NONE);
    EXPECT_EQ(column(1).value.type, KTP_VALUE_U32);
    EXPECT_EQ(column(2).column_id, 300u);
    EXPECT_EQ(column(2).value.type, KTP_VALUE_NONE);
    EXPECT_EQ(column(3).value.value.s64, -5);
}

TEST_F(Parser, AWearableRowOf21Columns) {
    make(KTP_PARSER_MEMORY_FOR_COLUMNS(21));
    Wire w;
    w.row(21);
    // The ids carry other types here than in the gaze stream: column 7 is a float here and an
    // unsigned number there. Types have to be looked up by stream and id together.
    for (uint32_t id = 1; id <= 21; ++id) {
        w.column(id);
        switch (id) {
            case 1: w.s64(99); break;
            case 2: case 4: case 8: case 10: case 18: case 20: w.point3d_f(id, 0.5, -1); break;
            // Multiples of a quarter are exact in both the wire form and a float, so the test can
            // compare with plain equality.
            case 6: case 7: case 12: case 13: w.f16(id * 0.25); break;
            case 16: case 17: w.point2d(0.125, id); break;
            default: w.u32(id);
        }
    }
    ASSERT_EQ(parse(packet('S', 0, 1285, w.b)), KTP_PARSER_OK);
    EXPECT_EQ(pkg.stream_index, 6u);
    ASSERT_EQ(value(0).value.row.column_count, 21u);
    for (uint32_t i = 0; i < 21; ++i) {
        const uint32_t id = i + 1;
        SCOPED_TRACE(id);
        const ktp_value_t& v = column(i).value;
        switch (id) {
            case 1: EXPECT_EQ(v.type, KTP_VALUE_S64); EXPECT_EQ(v.value.s64, 99); break;
            case 2: case 4: case 8: case 10: case 18: case 20:
                EXPECT_EQ(v.type, KTP_VALUE_POINT3D);
                EXPECT_EQ(v.value.point3d.x, static_cast<float>(id));
                EXPECT_EQ(v.value.point3d.z, -1.0f);
                break;
            case 6: case 7: case 12: case 13:
                EXPECT_EQ(v.type, KTP_VALUE_FLOAT);
                EXPECT_EQ(v.value.f32, id * 0.25f);
                break;
            case 16: case 17:
                EXPECT_EQ(v.type, KTP_VALUE_POINT2D);
                EXPECT_EQ(v.value.point2d.y, static_cast<float>(id));
                break;
            default: EXPECT_EQ(v.type, KTP_VALUE_U32); EXPECT_EQ(v.value.u32, id);
        }
    }
}

struct RowCase {
    const char* name;
    uint32_t wire_id;
    uint32_t stream_index;
    Bytes columns;  // row node and columns
    // Expected type of each column in wire order; its length is also the expected column count, so
    // an empty list stands for a row without columns.
    std::vector<ktp_value_type_t> types;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class Rows : public Parser, public ::testing::WithParamInterface<RowCase> {};

TEST_P(Rows, ColumnsTakeTheTypesOfTheirStream) {
    ASSERT_EQ(parse(packet('S', 0, GetParam().wire_id, GetParam().columns)), KTP_PARSER_OK);
    EXPECT_EQ(pkg.stream_index, GetParam().stream_index);
    ASSERT_EQ(value(0).value.row.column_count, GetParam().types.size());
    for (size_t i = 0; i < GetParam().types.size(); ++i) EXPECT_EQ(column(i).value.type, GetParam().types[i]) << i;
}

// In clean_ir column 6 is sent as a text and still comes out as a signed number, because the
// column counts by being there and its content is passed over. Columns a stream does not know,
// such as 9 in presence, appear with no value. An empty blob and a row of no columns are both
// valid.
INSTANTIATE_TEST_SUITE_P(
    Streams, Rows,
    ::testing::Values(
        RowCase{"eye_image", 1281, 2,
                Wire().row(6).column(1).s64(1).column(2).u32(8).column(3).u32(2).column(4).u32(2)
                    .column(5).blob({1, 2, 3, 4}).column(6).u32(0).b,
                {KTP_VALUE_S64, KTP_VALUE_U32, KTP_VALUE_U32, KTP_VALUE_U32, KTP_VALUE_BLOB, KTP_VALUE_NONE}},
        RowCase{"clean_ir", 1282, 3,
                Wire().row(3).column(1).s64(1).column(5).blob({}).column(6).str("anything").b,
                {KTP_VALUE_S64, KTP_VALUE_BLOB, KTP_VALUE_S32}},
        RowCase{"presence", 1284, 5, Wire().row(3).column(1).s64(1).column(2).s32(-1).column(9).u32(0).b,
                {KTP_VALUE_S64, KTP_VALUE_S32, KTP_VALUE_NONE}},
        RowCase{"custom", 6000, 8, Wire().row(2).column(1).blob({7}).column(2).u32(0).b,
                {KTP_VALUE_BLOB, KTP_VALUE_NONE}},
        RowCase{"diagnostics_image", 1286, 9,
                Wire().row(4).column(1).s64(1).column(5).u32(1).column(6).u32(2).column(7).blob({1}).b,
                {KTP_VALUE_S64, KTP_VALUE_U32, KTP_VALUE_U32, KTP_VALUE_BLOB}},
        RowCase{"digital_syncport", 1287, 10, Wire().row(3).column(1).s64(1).column(2).u32(0xffffffff).column(3).u32(1).b,
                {KTP_VALUE_S64, KTP_VALUE_U32, KTP_VALUE_U32}},
        RowCase{"syncport_without_columns", 1287, 10, Wire().row(0).b, {}}));

// 77 is sent and 1 is read: the result does not depend on what the column holds.
TEST_F(Parser, ACleanIrFlagColumnReadsOne) {
    ASSERT_EQ(parse(packet('S', 0, 1282, Wire().row(1).column(6).s32(77).b)), KTP_PARSER_OK);
    EXPECT_EQ(column(0).value.type, KTP_VALUE_S32);
    EXPECT_EQ(column(0).value.value.s32, 1);
}

// Builds a row of five columns with two lists of nested nodes; the LED count is a parameter so
// that a test can fill the parser's memory to the last entry.
Bytes image_collection(uint32_t leds) {
    Wire w;
    w.row(5).column(1).s64(5).column(8).list(2);
    for (uint32_t i = 0; i < 2; ++i) {
        w.prolog(13000, 9).u32(i).f16(1.5).f16(-0.5);
        // Gives each of the six numbers its own value, k + 10 x i, so a mixed-up region or
        // position shows; the last of the second region is 5 + 10 = 15.
        for (uint32_t k = 0; k < 6; ++k) w.u32(k + 10 * i);
    }
    w.column(14).list(leds);
    for (uint32_t i = 0; i < leds; ++i) w.prolog(12000, 4).u32(i).u32(1).u32(2).f16(0.25);
    w.column(13).u32(13).column(15).blob({1, 2, 3});
    return packet('S', 0, 1288, w.b);
}

// The columns come in the order 1, 8, 14, 13, 15, and the slots keep that wire order instead of
// sorting by id, which is why the LED list is found at index 2.
TEST_F(Parser, AnImageCollectionRowWithItsLists) {
    ASSERT_EQ(parse(image_collection(3)), KTP_PARSER_OK);
    EXPECT_EQ(pkg.stream_index, 11u);
    ASSERT_EQ(value(0).value.row.column_count, 5u);
    const ktp_value_t& regions = column(1).value;
    ASSERT_EQ(regions.type, KTP_VALUE_REGION_GROUP_CONF_LIST);
    ASSERT_EQ(regions.value.region_groups.count, 2u);
    EXPECT_EQ(regions.value.region_groups.items[1].value1, 1u);
    EXPECT_EQ(regions.value.region_groups.items[1].value2, 1.5f);
    EXPECT_EQ(regions.value.region_groups.items[1].value4[5], 15u);
    // The first list's items lie right behind the last column value.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(regions.value.region_groups.items),
              reinterpret_cast<const uint8_t*>(pkg.values) + 520 + 5 * 528);
    const ktp_value_t& leds = column(2).value;
    ASSERT_EQ(leds.type, KTP_VALUE_LED_CONF_LIST);
    ASSERT_EQ(leds.value.led_confs.count, 3u);
    EXPECT_EQ(leds.value.led_confs.items[2].value1, 2u);
    EXPECT_EQ(leds.value.led_confs.items[2].value4, 0.25f);
    EXPECT_EQ(column(3).value.type, KTP_VALUE_U32);
    EXPECT_EQ(column(4).value.type, KTP_VALUE_BLOB);
}

// The 72 bytes are the two region entries of 36 that are placed first. An LED entry has four
// fields of four bytes, and 7552 / 16 is exactly 472, so one more entry has no room.
TEST_F(Parser, AnLedListThatDoesNotFitIsRefused) {
    // 12000 bytes leave 10784 - 520 - 5 x 528 - 72 = 7552 bytes: 472 LED entries.
    EXPECT_EQ(parse(image_collection(472)), KTP_PARSER_OK);
    EXPECT_EQ(parse(image_collection(473)), KTP_PARSER_BUFFER_TOO_SMALL);
}

// ------------------------------------------- fixed layouts and general decoder

// Result, log lines and every column of one row, read with the fixed layouts or
// through the general decoder alone.
std::string row_as_read(const Bytes& bytes, bool general_only, uint32_t* result) {
    // A parser of its own for each reading, so that no state is carried from one way of decoding
    // to the other.
    std::vector<uint64_t> memory(KTP_PARSER_MEMORY_SIZE / 8 + 1);
    std::ostringstream out;
    ktp_parser_t* p = nullptr;
    // It captures nothing, because only such a lambda converts to a plain function pointer; the
    // stream arrives through the context argument.
    auto log = [](void* out, int, const char* text) { *static_cast<std::ostringstream*>(out) << text << '\n'; };
    EXPECT_EQ(ktp_parser_create(&p, memory.data(), KTP_PARSER_MEMORY_SIZE, log, &out, nullptr, nullptr, nullptr),
              KTP_PARSER_OK);
    // Must be set before the packet is parsed, as it decides how the row is read.
    ktp_parser_set_general_decoding(p, general_only);
    ktp_package_t pkg;
    EXPECT_EQ(ktp_parser_add_data(p, bytes.data(), bytes.size()), KTP_PARSER_OK);
    *result = ktp_parser_parse(p, &pkg);
    out << "result " << *result << '\n';
    if (*result == KTP_PARSER_OK) {
        const auto& row = pkg.values[0].value.row;
        for (uint32_t i = 0; i < row.column_count; ++i) {
            const ktp_value_t& v = row.columns[i].value;
            out << row.columns[i].column_id << ':' << v.type << ':';
            // Starts at the raw bytes of the union. Only as many as the type uses are printed,
            // since the rest of the slot is not part of the value and could differ between the two
            // readings.
            const uint8_t* bytes = v.value.raw;
            size_t n = 0;
            switch (v.type) {
                case KTP_VALUE_U32: case KTP_VALUE_S32: case KTP_VALUE_FLOAT: n = 4; break;
                case KTP_VALUE_S64: case KTP_VALUE_POINT2D: n = 8; break;
                case KTP_VALUE_POINT3D: n = 12; break;
                case KTP_VALUE_BLOB:
                    // The data is printed and not the pointer: one reading may point into the
                    // chunk and the other into a copy, with the same bytes at different addresses.
                    bytes = static_cast<const uint8_t*>(v.value.blob.data);
                    n = v.value.blob.size;
                    break;
            }
            // Converted to int so that bytes appear as numbers and not as characters.
            for (size_t k = 0; k < n; ++k) out << ' ' << int{bytes[k]};
            out << '\n';
        }
    }
    // Also after an error the packet must be used up, so both readings have to leave the stream at
    // the same place.
    EXPECT_EQ(ktp_parser_parse(p, &pkg), KTP_PARSER_NEED_MORE_DATA);
    ktp_parser_destroy(p);
    return out.str();
}

// A row packet cut after `payload` bytes, its header telling the shorter length.
Bytes cut(Bytes packet, size_t payload) {
    // The payload count includes the lead word's two bytes; 24 is the header in front of it.
    packet.resize(24 + payload);
    // Bytes 20 to 23 are the length, highest byte first: 37 becomes 0, 0, 0, 37. Without this the
    // parser would wait for the missing bytes instead of meeting a row that ends too early.
    for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(payload >> (24 - 8 * i));
    return packet;
}

struct LayoutCase {
    const char* name;
    Bytes packet;
    uint32_t result;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// The fixed layouts are a shortcut and may not change what a caller sees. Results, log lines and
// column bytes are compared as one text, so the second result needs no check of its own; the
// expected result guards against both being wrong in the same way.
TEST_P(Layouts, RowsReadTheSameThroughTheFixedLayoutsAndTheGeneralDecoder) {
    uint32_t fixed_result, general_result;
    const std::string fixed = row_as_read(GetParam().packet, false, &fixed_result);
    EXPECT_EQ(fixed, row_as_read(GetParam().packet, true, &general_result));
    EXPECT_EQ(fixed_result, GetParam().result) << fixed;
}

// Source for the shortened rows. Column 7 comes before column 2, so the reading must not rely on
// ascending ids.
const Bytes kTwoGazeColumns = packet('S', 0, 1280, Wire().row(2).column(7).u32(0x01020304).column(2).point3d(1, 2, 3).b);

// A u32 takes nine bytes, so 2 + 9 + 18 + 8 stops one byte short of the first column's value. The
// blob count case claims four bytes with three present and fails, while the next case has a length
// word of 99 that contradicts its content and passes, because only the count is used. A u32 whose
// length word says 5 is refused, however. Unknown columns may nest nodes, but a child that runs
// past the payload still spoils the row.
INSTANTIATE_TEST_SUITE_P(
    Rows, Layouts,
    ::testing::Values(
        LayoutCase{"full_gaze_row", ktp_test::full_gaze_row(), KTP_PARSER_OK},
        LayoutCase{"wearable_columns",
                   packet('S', 0, 1285, Wire().row(4).column(2).point3d_f(1, -2, 0.5).column(16).point2d(0.25, -8)
                                            .column(6).f16(-1.5).column(1).s64(-3).b),
                   KTP_PARSER_OK},
        LayoutCase{"presence_s32", packet('S', 0, 1284, Wire().row(1).column(2).s32(-9).b), KTP_PARSER_OK},
        LayoutCase{"point_child_of_another_type",
                   packet('S', 0, 1280, Wire().row(1).column(2).prolog(8001, 3).f22(1).f16(2).f22(3).b),
                   KTP_PARSER_ERROR},
        LayoutCase{"u32_with_a_long_length_word",
                   packet('S', 0, 1280, Wire().row(1).column(7).u8(2).be32(5).be32(1).u8(0).b), KTP_PARSER_ERROR},
        LayoutCase{"u32_read_as_s32", packet('S', 0, 1280, Wire().row(1).column(7).s32(1).b), KTP_PARSER_ERROR},
        LayoutCase{"ends_inside_a_column_head", cut(kTwoGazeColumns, 2 + 9 + 25), KTP_PARSER_ERROR},
        LayoutCase{"ends_inside_a_u32", cut(kTwoGazeColumns, 2 + 9 + 18 + 8), KTP_PARSER_ERROR},
        LayoutCase{"ends_inside_a_point", cut(kTwoGazeColumns, kTwoGazeColumns.size() - 24 - 1), KTP_PARSER_ERROR},
        LayoutCase{"blob_count_one_past_the_end",
                   packet('S', 0, 1281, Wire().row(1).column(5).u8(21).be32(7).be32(4).u8(1).u8(2).u8(3).b),
                   KTP_PARSER_ERROR},
        LayoutCase{"blob_length_word_not_examined",
                   packet('S', 0, 1281, Wire().row(1).column(5).u8(21).be32(99).be32(2).u8(1).u8(2).b), KTP_PARSER_OK},
        LayoutCase{"column_node_of_three_children",
                   packet('S', 0, 1280, Wire().prolog(3000, 1).prolog(3001, 3).u32(7).u32(1).b), KTP_PARSER_ERROR},
        LayoutCase{"unknown_column_nested_two_deep",
                   packet('S', 0, 1280, Wire().row(2).column(15).prolog(9000, 2).point3d(1, 2, 3).u32(4)
                                            .column(7).u32(5).b),
                   KTP_PARSER_OK},
        LayoutCase{"unknown_node_child_past_the_end",
                   packet('S', 0, 1280, Wire().row(1).column(15).prolog(9000, 2).u32(4).u8(2).be32(9).be32(1).b),
                   KTP_PARSER_ERROR},
        LayoutCase{"clean_ir_flag_over_a_node",
                   packet('S', 0, 1282, Wire().row(1).column(6).point3d(1, 2, 3).b), KTP_PARSER_OK}));

// -------------------------------------------------------------- notifications

struct NotificationCase {
    uint32_t opcode;
    // Expected notification type; 0 stands for an opcode that the parser does not know as a
    // notification.
    uint32_t type;
    Bytes payload;
    std::vector<ktp_value_type_t> types;
};

void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.opcode; }

class Notifications : public Parser, public ::testing::WithParamInterface<NotificationCase> {};

// An opcode that is not known as a notification is not an error: the package arrives with type 0
// and no values, in contrast to unknown streams, which fail.
TEST_P(Notifications, TypeAndValuesOfEachOpcode) {
    ASSERT_EQ(parse(packet('N', 0, GetParam().opcode, GetParam().payload)), KTP_PARSER_OK);
    EXPECT_EQ(pkg.kind, uint32_t{KTP_PACKAGE_NOTIFICATION});
    EXPECT_EQ(pkg.notification_type, GetParam().type);
    // The package counts its values in a signed field, hence the cast of the vector's size.
    ASSERT_EQ(pkg.value_count, static_cast<int32_t>(GetParam().types.size()));
    for (size_t i = 0; i < GetParam().types.size(); ++i) EXPECT_EQ(value(i).type, GetParam().types[i]);
}

const Bytes kIgnored = Wire().u32(1).b;  // a payload the value-less notifications ignore

// Opcode 1090 is known to the responses but not to the notifications, so it is treated like the
// unknown 9999. Payloads are ignored for opcodes without values, as the cases with kIgnored show.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, Notifications,
    ::testing::Values(
        NotificationCase{1040, 1, kIgnored, {}}, NotificationCase{1050, 2, {}, {}},
        NotificationCase{1240, 4, {}, {}}, NotificationCase{1250, 5, {}, {}}, NotificationCase{1260, 6, {}, {}},
        NotificationCase{1270, 7, {}, {}}, NotificationCase{1271, 8, {}, {}}, NotificationCase{1272, 9, {}, {}},
        NotificationCase{1410, 10, kIgnored, {}},
        NotificationCase{1450, 11, Wire().point3d(0, 1, 2).point3d(3, 4, 5).point3d(6, 7, 8).b,
                         {KTP_VALUE_POINT3D, KTP_VALUE_POINT3D, KTP_VALUE_POINT3D}},
        NotificationCase{1640, 12, Wire().f16(60).b, {KTP_VALUE_FLOAT}},
        NotificationCase{3020, 13, {}, {}}, NotificationCase{3030, 14, {}, {}},
        NotificationCase{3110, 15, Wire().u32(1).b, {KTP_VALUE_U32}},
        NotificationCase{1680, 16, Wire().u32_pair(60, 120).b, {KTP_VALUE_U32_PAIR}},
        NotificationCase{3220, 17, Wire().u32(4).b, {KTP_VALUE_U32}},
        NotificationCase{3180, 18, Wire().u32(7).b, {KTP_VALUE_U32}},
        NotificationCase{3200, 19, Wire().str("fault").b, {KTP_VALUE_STRING}},
        NotificationCase{3210, 20, Wire().str("warn").b, {KTP_VALUE_STRING}},
        NotificationCase{3330, 21, Wire().str("face").b, {KTP_VALUE_STRING}},
        NotificationCase{1090, 0, kIgnored, {}}, NotificationCase{9999, 0, kIgnored, {}}));

TEST_F(Parser, NotificationValuesAreDecoded) {
    ASSERT_EQ(parse(packet('N', 0, 1450, Wire().point3d(0, 1, 2).point3d(3, 4, 5).point3d(6, 7, 8.5).b)),
              KTP_PARSER_OK);
    EXPECT_EQ(value(2).value.point3d.z, 8.5f);
    ASSERT_EQ(parse(packet('N', 0, 3200, Wire().str("overheat").b)), KTP_PARSER_OK);
    EXPECT_STREQ(value(0).value.string, "overheat");
    // Once an opcode does carry a value its type is checked, so a text where a number belongs is
    // an error here, while it would be ignored for a notification without values.
    EXPECT_EQ(parse(packet('N', 0, 3110, Wire().str("x").b)), KTP_PARSER_ERROR);
}

}  // namespace
