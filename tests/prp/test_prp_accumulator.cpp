// Reassembly of frames from arbitrary pieces, and of in-process records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "prp/prp_accumulator.h"
#include "prp/prp_embedded.h"
#include "prp_test_support.h"

using namespace prp_test;

namespace {

// Records what the accumulator asks for. live holds the blocks not yet freed, which exposes leaks,
// while sizes keeps each successful request in order even after its release, which shows how often
// storage grew.
struct counting_allocator {
    std::map<void*, size_t> live;
    std::vector<size_t> sizes;
    bool fail = false;

    static void* alloc(void* self, size_t size) {
        auto* a = static_cast<counting_allocator*>(self);
        // A refused request returns before anything is recorded, so sizes lists only blocks that
        // were really handed out.
        if (a->fail) return nullptr;
        void* p = std::malloc(size);
        a->live[p] = size;
        a->sizes.push_back(size);
        return p;
    }
    static void release(void* self, void* p) {
        auto* a = static_cast<counting_allocator*>(self);
        EXPECT_EQ(a->live.erase(p), 1u) << "freeing memory it did not allocate";
        std::free(p);
    }
    // The context is the address of this object, so it must stay in place and outlive the
    // accumulator that uses it.
    prp_accumulator_alloc_t triple() { return {this, &alloc, &release}; }
};

// A custom stream package of `payload` bytes with the given transaction id.
bytes frame_of(uint32_t transaction_id, size_t payload) {
    // Each size word counts itself, and a zero word ends the body. With a payload of 10 the data
    // is padded to 12, the tail's size word says 16, and the frame has 76 bytes. The offset 4
    // points just behind the tail's size word; an empty payload uses offset 0 and a tail of 4.
    bytes data(payload, uint8_t(transaction_id));
    bytes body = body_start(transaction_id, 1);
    add_words(body, {8, 1, 4, 16, 0, uint32_t(payload), payload ? 4u : 0u, uint32_t(4 + (payload + 3) / 4 * 4)});
    add_raw(body, data);
    add_words(body, {0});
    return framed(body);
}

class PrpReassembly : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(prp_accumulator_init(&acc, heap.triple()), PRP_ERROR_NO_ERROR); }
    void TearDown() override {
        // Terminating sets the capacity to zero, and a second call would be refused, so this tells
        // whether the test has already terminated the accumulator.
        if (acc.capacity) {
            EXPECT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
        }
        EXPECT_TRUE(heap.live.empty()) << "grown storage leaked";
    }

    // What a channel reader does: append, then decode and drop whole frames.
    void receive(const uint8_t* data, size_t size) {
        ASSERT_EQ(prp_accumulator_add_data(&acc, data, size), PRP_ERROR_NO_ERROR);
        // One read may complete several frames, so decoding goes on until the decoder asks for
        // more, which it also does on an empty buffer. Any other error leaves the loop through the
        // assertion instead of spinning on the same bytes.
        for (;;) {
            size_t consumed = 0;
            prp_error_t err = prp_deserialize(acc.data, acc.size, message.get(), &consumed, log.setup());
            if (err == PRP_ERROR_NEED_MORE_DATA) return;
            ASSERT_EQ(err, PRP_ERROR_NO_ERROR);
            received.push_back(message->transaction_id);
            ASSERT_EQ(prp_accumulator_consume_data(&acc, consumed), PRP_ERROR_NO_ERROR);
        }
    }
    void receive(const bytes& b) { receive(b.data(), b.size()); }

    counting_allocator heap;
    prp_accumulator_t acc{};
    log_capture log;
    std::unique_ptr<prp_message_t> message = std::make_unique<prp_message_t>();
    std::vector<uint32_t> received;
};

TEST_F(PrpReassembly, FrameFedOneByteAtATimeIsDecodedOnceAtItsLastByte) {
    // The payload of 30 is padded to 32, which gives a frame of 96 bytes. The first 95 calls must
    // each end in a request for more data, and the whole frame fits the inline storage.
    const bytes f = frame_of(5, 30);
    for (size_t i = 0; i < f.size(); ++i) {
        receive(&f[i], 1);
        EXPECT_EQ(received.size(), i + 1 == f.size() ? 1u : 0u) << "after byte " << i;
    }
    EXPECT_EQ(received, std::vector<uint32_t>{5});
    EXPECT_EQ(acc.size, 0u);
    EXPECT_TRUE(heap.sizes.empty());
}

TEST_F(PrpReassembly, TwoFramesInOneChunk) {
    bytes chunk = frame_of(1, 10);
    bytes second = frame_of(2, 0);
    chunk.insert(chunk.end(), second.begin(), second.end());
    receive(chunk);
    EXPECT_EQ(received, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(acc.size, 0u);
}

TEST_F(PrpReassembly, FramePlusPartialFrameKeepsThePartForTheNextRead) {
    bytes chunk = frame_of(1, 10);
    const bytes second = frame_of(2, 100);
    // The 30 bytes cover the second frame's 12-byte header and part of its body. Consuming the
    // first frame must leave them at the start of the data, because receive decodes from there and
    // the next read is appended behind them.
    chunk.insert(chunk.end(), second.begin(), second.begin() + 30);
    receive(chunk);
    EXPECT_EQ(received, std::vector<uint32_t>{1});
    EXPECT_EQ(acc.size, 30u);
    receive(second.data() + 30, second.size() - 30);
    EXPECT_EQ(received, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(acc.size, 0u);
}

TEST_F(PrpReassembly, LargeFrameGrowsTheBufferOnceToTheAnnouncedSize) {
    const bytes big = frame_of(9, 10000);  // 10084 bytes
    // The 4096 inline bytes hold the first four pieces. The fifth needs 5000 bytes, for which 8192
    // would do, but the header already announces more than that, so storage goes to 16384 in a
    // single step.
    for (size_t at = 0; at < big.size(); at += 1000)
        receive(big.data() + at, std::min<size_t>(1000, big.size() - at));
    EXPECT_EQ(received, std::vector<uint32_t>{9});
    EXPECT_EQ(heap.sizes, std::vector<size_t>{16384});
    EXPECT_EQ(acc.capacity, 16384u);
    // Clearing keeps the grown storage for reuse.
    EXPECT_EQ(prp_accumulator_clear(&acc), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc.capacity, 16384u);
    receive(frame_of(10, 5000));
    EXPECT_EQ(heap.sizes.size(), 1u);
}

struct growth_case {
    const char* name;
    bytes held;
    size_t added;
    uint64_t capacity;
};

// The header's length word counts only the body, so 12 is taken off the frame size. The remaining
// bytes are zeros up to total, which may be far less than the frame announced.
bytes header_announcing(uint32_t frame_size, size_t total) {
    bytes b;
    uint32_t n = frame_size - 12;
    add_words(b, {0x5052504B, n, n ^ 0x5052504B});
    b.resize(total, 0);
    return b;
}

TEST(PrpAccumulator, GrowthGoesStraightToThePowerOfTwoThatHoldsTheFrame) {
    // The capacity follows the larger of the bytes needed and the size announced by a readable
    // header. In the third case 4100 bytes are needed but 10000 are announced, giving 16384. Ten
    // bytes are too few for a header, so 5010 decides and gives 8192. The stray bytes don't start
    // like a header, so their size is ignored and 4200 decides.
    const growth_case cases[] = {
        {"4096 bytes fit inline", {}, 4096, 4096},
        {"one byte more, header announcing 8192", header_announcing(8192, 4096), 1, 8192},
        {"100 bytes of a 10000-byte frame and 4000 more", header_announcing(10000, 100), 4000, 16384},
        {"10 bytes, no header yet, and 5000 more", bytes(10, 1), 5000, 8192},
        {"stray bytes announcing a huge frame", bytes(4000, 0xff), 200, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counting_allocator heap;
        prp_accumulator_t acc;
        ASSERT_EQ(prp_accumulator_init(&acc, heap.triple()), PRP_ERROR_NO_ERROR);
        // Adding zero bytes is an error, so a case that holds nothing skips the first call.
        if (!c.held.empty()) {
            ASSERT_EQ(prp_accumulator_add_data(&acc, c.held.data(), c.held.size()), PRP_ERROR_NO_ERROR);
        }
        bytes more(c.added, 2);
        ASSERT_EQ(prp_accumulator_add_data(&acc, more.data(), more.size()), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(acc.capacity, c.capacity);
        EXPECT_EQ(acc.size, c.held.size() + c.added);
        // The held bytes are never 2 at their end, so this shows that the new data landed behind
        // them after any move to larger storage.
        EXPECT_EQ(acc.data[acc.size - 1], 2);
        EXPECT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
        EXPECT_TRUE(heap.live.empty());
    }
}

TEST(PrpAccumulator, FailuresLeaveTheHeldBytesAsTheyWere) {
    counting_allocator heap;
    prp_accumulator_t acc;
    ASSERT_EQ(prp_accumulator_init(&acc, heap.triple()), PRP_ERROR_NO_ERROR);
    // 100 bytes held and 4000 more exceed the inline 4096 by four, so the next call has to
    // allocate.
    const bytes held = header_announcing(20000, 100);
    ASSERT_EQ(prp_accumulator_add_data(&acc, held.data(), held.size()), PRP_ERROR_NO_ERROR);
    bytes more(4000, 3);

    heap.fail = true;
    EXPECT_EQ(prp_accumulator_add_data(&acc, more.data(), more.size()), PRP_ERROR_INTERNAL);
    EXPECT_EQ(acc.size, 100u);
    EXPECT_EQ(acc.capacity, 4096u);
    // Until storage grows, data points into the struct itself. A plain copy of the accumulator
    // would therefore still refer to the first one's buffer.
    EXPECT_EQ(acc.data, acc.inline_buffer);
    heap.fail = false;

    // A header announcing more than any frame may hold is refused before allocating.
    prp_accumulator_clear(&acc);
    const bytes absurd = header_announcing(0x7ffffff0, 100);
    ASSERT_EQ(prp_accumulator_add_data(&acc, absurd.data(), absurd.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(prp_accumulator_add_data(&acc, more.data(), more.size()), PRP_ERROR_INTERNAL);
    // The list is still empty after both failures: the first request was refused by the allocator,
    // and the second never reached it.
    EXPECT_TRUE(heap.sizes.empty());
    EXPECT_EQ(acc.size, 100u);

    EXPECT_EQ(prp_accumulator_consume_data(&acc, 101), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(acc.size, 100u);
    // Consuming zero bytes is allowed, while adding zero bytes is refused below.
    EXPECT_EQ(prp_accumulator_consume_data(&acc, 0), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(prp_accumulator_consume_data(&acc, 100), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc.size, 0u);
    EXPECT_EQ(prp_accumulator_add_data(&acc, nullptr, 1), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_add_data(&acc, more.data(), 0), PRP_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc.capacity, 0u);
    EXPECT_EQ(acc.allocator.alloc, nullptr);
    EXPECT_EQ(prp_accumulator_term(&acc), PRP_ERROR_INVALID_PARAMETER);
    // After termination a second term reports a bad parameter, but adding data reports an internal
    // error, since its arguments are valid and only the storage is gone.
    EXPECT_EQ(prp_accumulator_add_data(&acc, more.data(), 1), PRP_ERROR_INTERNAL);
}

TEST(PrpAccumulator, ArgumentsAreChecked) {
    counting_allocator heap;
    prp_accumulator_t acc;
    prp_accumulator_alloc_t no_free = heap.triple();
    // A single missing function is enough to refuse the triple.
    no_free.free = nullptr;
    EXPECT_EQ(prp_accumulator_init(nullptr, heap.triple()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_init(&acc, no_free), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_add_data(nullptr, "x", 1), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_consume_data(nullptr, 0), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_clear(nullptr), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_term(nullptr), PRP_ERROR_INVALID_PARAMETER);

    uint32_t size = 0;
    bytes header = header_announcing(56, 13);
    // The reported 56 is the whole frame, a body of 44 and the 12-byte header. At least one byte
    // beyond the header is required, so exactly 12 bytes still ask for more.
    EXPECT_EQ(prp_peek_message_size(header.data(), 13, &size), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(size, 56u);
    EXPECT_EQ(prp_peek_message_size(header.data(), 12, &size), PRP_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(prp_peek_message_size(nullptr, 13, &size), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_peek_message_size(header.data(), 13, nullptr), PRP_ERROR_INVALID_PARAMETER);
}

TEST(PrpEmbeddedRecord, RecordSplitAcrossReadsIsHandledOnceAfterTheLastPart) {
    prp_message_t message;
    int context = 0;
    auto release = [](prp_message_t*, void*) {};
    const prp_embedded_record_t sent{&message, release, &context};
    // The record is three pointers, 24 bytes where a pointer has eight, and the split of 10 and 14
    // below counts on that.
    uint8_t wire[2 * sizeof sent];
    std::memcpy(wire, &sent, sizeof sent);
    std::memcpy(wire + sizeof sent, &sent, sizeof sent);

    prp_embedded_reader_t reader{};
    prp_embedded_record_t got{};
    // Starting from true shows that an unfinished record really writes false.
    bool complete = true;
    EXPECT_EQ(prp_embedded_reader_feed(&reader, wire, 10, &got, &complete), 10u);
    EXPECT_FALSE(complete);
    EXPECT_EQ(prp_embedded_reader_feed(&reader, wire + 10, 14, &got, &complete), 14u);
    ASSERT_TRUE(complete);
    EXPECT_EQ(got.message, &message);
    EXPECT_EQ(got.release, sent.release);
    EXPECT_EQ(got.release_context, &context);
    EXPECT_EQ(reader.count, 0u);

    // A read holding one record and part of the next takes only the first.
    EXPECT_EQ(prp_embedded_reader_feed(&reader, wire, 30, &got, &complete), 24u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(prp_embedded_reader_feed(&reader, wire + 24, 6, &got, &complete), 6u);
    EXPECT_FALSE(complete);
    EXPECT_EQ(reader.count, 6u);
}

}  // namespace
