/*
 * Checks the input queue, the raw-buffer reader and the output queue against messages built in
 * memory. A message is a 24-byte header of six big-endian words, the last being the payload
 * length, then a payload that opens with a two-byte zero lead word before its fields. The input
 * tests append bytes and then call process, which reports one result per call: more bytes needed,
 * a packet, a bad packet or a skipped one. CountingAllocator records the sizes the queue asks for,
 * which tells inline storage from heap blocks. The output tests write fields first and the header
 * after them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ktp/etp_queue.h"
#include "counting_allocator.h"
#include "ktp_wire.h"

namespace {

using ktp_test::Bytes;
using ktp_test::CountingAllocator;
using ktp_test::concat;
using ktp_test::hex;
using ktp_test::packet;
using ktp_test::Wire;

// Starts each test with a payload limit of 4096 bytes. The queue keeps the allocator's address as
// user data, so the allocator must outlive any block the queue holds; TearDown releases the queue
// before the members are destroyed.
class InputQueue : public ::testing::Test {
protected:
    void SetUp() override {
        q = std::make_unique<etp_ipq_t>();
        ASSERT_EQ(etp_ipq_init(q.get(), 4096), 0);
        ASSERT_EQ(etp_ipq_set_allocator(q.get(), CountingAllocator::alloc, CountingAllocator::free, &allocator), 0);
    }
    void TearDown() override { etp_ipq_release(q.get()); }

    // Calls process once, so if a chunk holds several packets, the later ones wait for further
    // process calls.
    int feed(const Bytes& bytes) {
        etp_ipq_append(q.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        return etp_ipq_process(q.get());
    }

    std::unique_ptr<etp_ipq_t> q;
    CountingAllocator allocator;
};

// Several tests feed this packet after a bad or skipped one: had the queue miscounted the dropped
// bytes, it would not come out intact.
const Bytes kResponse = packet('R', 7, 1460, Wire().u32(0xdeadbeef).str("hi").b);

TEST_F(InputQueue, ReassemblesAPacketFedOneByteAtATime) {
    for (size_t i = 0; i + 1 < kResponse.size(); ++i) {
        etp_ipq_append(q.get(), &kResponse[i], 1);
        ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE) << "byte " << i;
    }
    etp_ipq_append(q.get(), &kResponse.back(), 1);
    ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);
    EXPECT_EQ(q->header.kind, uint32_t{'R'});
    EXPECT_EQ(q->header.transaction_id, 7u);
    EXPECT_EQ(q->header.opcode, 1460u);
    // The length word counts the lead word and the fields but not the 24 header bytes.
    EXPECT_EQ(q->header.payload_length, kResponse.size() - 24);
    uint32_t u = 0;
    const char* text = nullptr;
    ASSERT_EQ(etp_ipq_read_u32(q.get(), &u), 0);
    ASSERT_EQ(etp_ipq_read_string(q.get(), &text), 0);
    EXPECT_EQ(u, 0xdeadbeefu);
    EXPECT_STREQ(text, "hi");
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
}

TEST_F(InputQueue, SeparatesSeveralPacketsOfOneChunk) {
    const Bytes chunk = concat({kResponse, packet('N', 0, 1040, {}), packet('S', 0, 1280, Wire().row(0).b)});
    etp_ipq_append(q.get(), chunk.data(), static_cast<uint32_t>(chunk.size()));
    ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);
    EXPECT_EQ(q->header.opcode, 1460u);
    // The header-only packet completes with nothing readable although the
    // previous payload was left unread.
    ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);
    EXPECT_EQ(q->header.opcode, 1040u);
    EXPECT_EQ(q->payload.readable, 0u);
    ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);
    EXPECT_EQ(q->header.opcode, 1280u);
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
    EXPECT_TRUE(allocator.sizes.empty());
}

TEST_F(InputQueue, RefusesABadLeadWordOnceThePayloadIsIn) {
    Wire bad;
    // The lead word is 00 01 instead of 00 00. The length is right, 2 lead bytes plus 9 for the
    // u32 field (tag, four length bytes, four value bytes), so the queue can still find the end of
    // the packet.
    bad.be32('R').be32(1).be32(0).be32(1460).be32(0).be32(11).u8(0).u8(1).u32(5);
    const Bytes chunk = concat({bad.b, kResponse});
    etp_ipq_append(q.get(), chunk.data(), 30);  // the bad payload is not complete yet
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
    etp_ipq_append(q.get(), chunk.data() + 30, static_cast<uint32_t>(chunk.size() - 30));
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_BAD_PACKET);
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);  // the stream stays in step
    EXPECT_EQ(q->header.transaction_id, 7u);

    // One byte cannot hold the two-byte lead word, so the packet is bad although that byte is
    // zero.
    Wire one_byte;
    one_byte.be32('R').be32(1).be32(0).be32(1460).be32(0).be32(1).u8(0);
    EXPECT_EQ(feed(one_byte.b), ETP_IPQ_BAD_PACKET);
}

TEST_F(InputQueue, SkipsAnOversizedPacketAcrossAppends) {
    std::vector<std::string> lines;
    etp_ipq_set_log(q.get(), [](void* user, int, const char* text) {
        static_cast<std::vector<std::string>*>(user)->push_back(text);
    }, &lines);
    Wire big;
    // 5000 is above the limit of 4096. The payload is counted off as it comes: 3000 bytes in one
    // append, then 2000 at the head of the chunk that also carries kResponse.
    big.be32('S').be32(0).be32(0).be32(1281).be32(0).be32(5000);
    const Bytes payload(5000, 0xee);
    EXPECT_EQ(feed(big.b), ETP_IPQ_NEED_MORE);
    EXPECT_EQ(feed(Bytes(payload.begin(), payload.begin() + 3000)), ETP_IPQ_NEED_MORE);
    const Bytes rest = concat({Bytes(payload.begin() + 3000, payload.end()), kResponse});
    etp_ipq_append(q.get(), rest.data(), static_cast<uint32_t>(rest.size()));
    // The skip is reported when its last byte has gone by, and it stops exactly there, so the next
    // call finds kResponse.
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_SKIPPED);
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_PACKET);
    EXPECT_EQ(q->header.opcode, 1460u);
    EXPECT_TRUE(allocator.sizes.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E: ktp packet with a payload of 5000 bytes exceeds the limit; skipped");
}

TEST_F(InputQueue, PayloadsUpTo1024StayInlineLargerOnesTakeOneBlock) {
    // length includes the lead word and must be at least 2, as length - 2 is unsigned and would
    // wrap.
    auto with_payload = [](uint32_t length) {
        Wire w;
        w.be32('R').be32(1).be32(0).be32(1100).be32(0).be32(length).u8(0).u8(0);
        w.raw(Bytes(length - 2, 0x5a));
        return w.b;
    };
    ASSERT_EQ(feed(with_payload(1024)), ETP_IPQ_PACKET);
    EXPECT_EQ(q->allocated, nullptr);
    EXPECT_EQ(q->payload.data, q->inline_buffer);
    // The lead word is already consumed: 1024 - 2 = 1022.
    EXPECT_EQ(q->payload.readable, 1022u);
    EXPECT_TRUE(allocator.sizes.empty());

    ASSERT_EQ(feed(with_payload(1025)), ETP_IPQ_PACKET);
    ASSERT_EQ(allocator.sizes, std::vector<size_t>{1025});
    EXPECT_EQ(q->payload.data, q->allocated);
    EXPECT_EQ(q->payload.readable, 1023u);
    // Released here so that the free can be counted. TearDown releases the same queue again, so
    // release has to cope with a queue that has no block left.
    etp_ipq_release(q.get());
    EXPECT_EQ(allocator.frees, 1);
    EXPECT_EQ(q->allocated, nullptr);
}

TEST_F(InputQueue, APayloadWithoutMemoryIsSkipped) {
    // The allocator refuses from now on but still records the size asked for, hence the 2000
    // below. kResponse gets through because its payload fits inline.
    allocator.fail = true;
    Wire w;
    w.be32('R').be32(1).be32(0).be32(1100).be32(0).be32(2000).raw(Bytes(2000, 0));
    EXPECT_EQ(feed(w.b), ETP_IPQ_SKIPPED);
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{2000});
    EXPECT_EQ(feed(kResponse), ETP_IPQ_PACKET);
}

// Init lowers a limit that is too high instead of failing. A header announcing 1 GiB is then over
// the limit, and the header alone is enough to start skipping.
TEST(InputQueueLimits, NoPeerGetsMoreThanThePayloadLimit) {
    auto q = std::make_unique<etp_ipq_t>();
    ASSERT_EQ(etp_ipq_init(q.get(), 0x40000000), 0);
    EXPECT_EQ(q->max_payload, ETP_PAYLOAD_LIMIT);
    CountingAllocator allocator;
    ASSERT_EQ(etp_ipq_set_allocator(q.get(), CountingAllocator::alloc, CountingAllocator::free, &allocator), 0);
    Wire w;
    w.be32('S').be32(0).be32(0).be32(1281).be32(0).be32(0x40000000);
    etp_ipq_append(q.get(), w.b.data(), 24);
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
    EXPECT_EQ(q->state, 3u);  // skipping, nothing allocated
    EXPECT_TRUE(allocator.sizes.empty());

}

// 24 bytes may announce 64 MiB; only the bytes that really come cost memory,
// and the buffer grows geometrically, so that a large payload costs few copies.
TEST(InputQueueLimits, AnAnnouncedPayloadCostsOnlyWhatArrives) {
    auto q = std::make_unique<etp_ipq_t>();
    ASSERT_EQ(etp_ipq_init(q.get(), 0x40000000), 0);
    CountingAllocator allocator;
    ASSERT_EQ(etp_ipq_set_allocator(q.get(), CountingAllocator::alloc, CountingAllocator::free, &allocator), 0);
    Wire limit;
    // A payload of exactly the limit is still accepted, so the queue waits for it in state 2
    // instead of skipping.
    limit.be32('S').be32(0).be32(0).be32(1281).be32(0).be32(ETP_PAYLOAD_LIMIT);
    etp_ipq_append(q.get(), limit.b.data(), 24);
    EXPECT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
    EXPECT_EQ(q->state, 2u);
    EXPECT_TRUE(allocator.sizes.empty());

    const Bytes chunk(1000, 0);
    size_t arrived = 0;
    for (int i = 0; i < 300; ++i) {
        etp_ipq_append(q.get(), chunk.data(), static_cast<uint32_t>(chunk.size()));
        ASSERT_EQ(etp_ipq_process(q.get()), ETP_IPQ_NEED_MORE);
        arrived += chunk.size();
        // After three chunks, for example, the newest block may have at most 6000 bytes, or
        // ETP_GROWTH_MIN if that is larger. back() needs an entry, so the first 1000 bytes must
        // already have led to a block.
        ASSERT_LE(allocator.sizes.back(), std::max<size_t>(2 * arrived, ETP_GROWTH_MIN)) << arrived;
    }
    // 300 appends may cost at most 8 blocks. Growing frees the block it replaces, so one block is
    // live and frees is one behind.
    EXPECT_LE(allocator.sizes.size(), 8u);
    EXPECT_EQ(allocator.frees, static_cast<int>(allocator.sizes.size()) - 1);
    etp_ipq_release(q.get());
}

TEST_F(InputQueue, AGrowingPayloadKeepsEveryByte) {
    // A new init raises the limit to 1 MiB and lets the allocator be set again, which is refused
    // on a queue that already has one. Nothing has been allocated yet, so no block is lost.
    ASSERT_EQ(etp_ipq_init(q.get(), 1 << 20), 0);
    ASSERT_EQ(etp_ipq_set_allocator(q.get(), CountingAllocator::alloc, CountingAllocator::free, &allocator), 0);
    Wire fields;
    // The multiplier is odd, so the products modulo 2^32 all differ and a lost or moved chunk
    // shows.
    for (uint32_t i = 0; i < 3000; ++i) fields.u32(i * 2654435761u);
    const Bytes big = packet('R', 9, 1460, fields.b);
    // 3000 fields of 9 bytes plus the lead word and header make 27026 bytes: 34 chunks of 777 and
    // a last one of 608. 777 is no multiple of 9, so chunks cut through fields.
    for (size_t at = 0; at < big.size(); at += 777) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(777, big.size() - at));
        etp_ipq_append(q.get(), &big[at], n);
        const int result = etp_ipq_process(q.get());
        ASSERT_EQ(result, at + n < big.size() ? ETP_IPQ_NEED_MORE : ETP_IPQ_PACKET) << at;
    }
    EXPECT_GT(allocator.sizes.size(), 1u);
    // Growth ends at the announced length and does not round up past it.
    EXPECT_EQ(allocator.sizes.back(), big.size() - 24);
    for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t v = 0;
        ASSERT_EQ(etp_ipq_read_u32(q.get(), &v), 0);
        ASSERT_EQ(v, i * 2654435761u);
    }
}

TEST_F(InputQueue, MemoryThatRunsOutHalfWaySkipsThePacket) {
    Wire w;
    w.be32('R').be32(1).be32(0).be32(1100).be32(0).be32(20000).raw(Bytes(6000, 0));
    EXPECT_EQ(feed(w.b), ETP_IPQ_NEED_MORE);
    allocator.fail = true;
    EXPECT_EQ(feed(Bytes(14000, 0)), ETP_IPQ_SKIPPED);
    EXPECT_EQ(q->allocated, nullptr);
    allocator.fail = false;
    EXPECT_EQ(feed(kResponse), ETP_IPQ_PACKET);
}

// 512 is the smallest limit accepted. A refused allocator call leaves the place free for a good
// one; after that a further call is refused, even with the same arguments.
TEST(InputQueueLimits, InitAndAllocatorRules) {
    etp_ipq_t q;
    EXPECT_EQ(etp_ipq_init(&q, 511), -1);
    EXPECT_EQ(etp_ipq_init(&q, 512), 0);
    CountingAllocator a;
    EXPECT_EQ(etp_ipq_set_allocator(&q, CountingAllocator::alloc, nullptr, &a), -1);
    EXPECT_EQ(etp_ipq_set_allocator(&q, CountingAllocator::alloc, CountingAllocator::free, &a), 0);
    EXPECT_EQ(etp_ipq_set_allocator(&q, CountingAllocator::alloc, CountingAllocator::free, &a), -1);
}

TEST(RawBuffer, HeaderAndPayloadOfAPacketInMemory) {
    Bytes bytes = packet('R', 3, 1700, Wire().str("name").b);
    etp_header_t h;
    EXPECT_EQ(etp_get_header_from_raw_buffer(&h, bytes.data(), 23), -1);
    ASSERT_EQ(etp_get_header_from_raw_buffer(&h, bytes.data(), 24), 0);
    EXPECT_EQ(h.opcode, 1700u);
    EXPECT_EQ(h.payload_length, bytes.size() - 24);

    etp_ipq_t q;
    // 25 bytes hold the header and one payload byte, fewer than the header announces, so init
    // refuses.
    EXPECT_EQ(etp_ipq_init_from_raw_buffer(&q, bytes.data(), 25), -1);
    ASSERT_EQ(etp_ipq_init_from_raw_buffer(&q, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(q.header.transaction_id, 3u);
    const char* text;
    ASSERT_EQ(etp_ipq_read_string(&q, &text), 0);
    EXPECT_STREQ(text, "name");
}

// 24 bytes hold a bare header, and 26 also hold the lead word; 25 would split the lead word and is
// refused.
TEST(OutputQueue, BufferSizesAndPayloadLength) {
    uint8_t memory[64];
    etp_opq_t q;
    EXPECT_EQ(etp_opq_init(&q, memory, 23), -1);
    EXPECT_EQ(etp_opq_init(&q, memory, 25), -1);

    ASSERT_EQ(etp_opq_init(&q, memory, 24), 0);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    const etp_header_t header = {'Q', 1, 0, 1010, 0, 0};
    EXPECT_EQ(etp_opq_write_header(&q, &header), 0);

    ASSERT_EQ(etp_opq_init(&q, memory, 26), 0);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    // Starts at 99 so that the 0 must come from the call. The lead word is counted only once a
    // field follows it.
    uint32_t length = 99;
    etp_opq_payload_len(&q, &length);
    EXPECT_EQ(length, 0u);

    // The smallest buffer for one u32 field is 24 + 2 + 9 = 35 bytes, so at 34 the write fails.
    ASSERT_EQ(etp_opq_init(&q, memory, 34), 0);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    ASSERT_EQ(etp_opq_init(&q, memory, 35), 0);
    ASSERT_EQ(etp_opq_write_u32(&q, 0x0a0b0c0d), 0);
    etp_opq_payload_len(&q, &length);
    EXPECT_EQ(length, 11u);
    // The header goes in after the fields because its length word, here 2 + 9 = 11, is not known
    // earlier; it lands in the first 24 bytes of the buffer.
    const etp_header_t h2 = {'Q', 9, 0, 1930, 0, length};
    ASSERT_EQ(etp_opq_write_header(&q, &h2), 0);
    EXPECT_EQ(Bytes(memory, memory + 35),
              hex("00000051 00000009 00000000 0000078A 00000000 0000000B 0000 02 00000004 0A0B0C0D"));
}

TEST(Version, BuildDateText) {
    EXPECT_EQ(etp_init(), 0);
    EXPECT_STREQ(etp_get_version(), "Sep 20 2021");
    EXPECT_EQ(etp_exit(), 0);
}

}  // namespace
