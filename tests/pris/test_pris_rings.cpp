// The rings every device queue is made of, and the message pool behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pris/circular_buffer.h"
#include "pris/message_pool.h"
#include "pris/pool_fixture.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Checks the ring that carries client_message_t elements and the pool their messages come from,
// first through a table of edge cases run by one parameterised test, then through separate pool
// tests. The recorder here notes the ring's callbacks and their order. Cases about the ring alone
// use made-up pointers from tag, while pool cases acquire real messages through pool_fixture,
// whose allocator and log show what was freed or refused. A message goes from free to acquired,
// perhaps on to lent, and returns to the free ring once.
struct ring_events {
    std::vector<prp_message_t*> discarded;
    std::vector<prp_message_t*> removed;
    std::vector<int> order;  // 1 discarded, 2 removed
    static void on_removed(const client_message_t* element, void* user_data) {
        auto* self = static_cast<ring_events*>(user_data);
        self->removed.push_back(element->message);
        self->order.push_back(2);
    }
    static void on_discarded(const client_message_t* element, void* user_data) {
        auto* self = static_cast<ring_events*>(user_data);
        self->discarded.push_back(element->message);
        self->order.push_back(1);
    }
};

// Makes distinct pointers that are compared and never dereferenced: tag(1) is 0x10, tag(2) is
// 0x20. Numbering from 1 keeps them from being null.
prp_message_t* tag(uintptr_t n) { return reinterpret_cast<prp_message_t*>(n * 16); }

bool all_zero(const prp_message_t* message) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(message);
    for (size_t i = 0; i < sizeof *message; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

struct ring_case {
    const char* name;
    std::function<void()> run;
};

// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ring_case& c, std::ostream* out) { *out << c.name; }

class rings_and_pool : public ::testing::TestWithParam<ring_case> {};

TEST_P(rings_and_pool, edge_case) { GetParam().run(); }

// Each case builds its own ring or pool and shares no state with the others, so a case can be
// added or run alone.
const ring_case ring_cases[] = {
    {"a ring holds the whole pool; one write more discards the first, then removes it",
     [] {
         ring_events events;
         circular_buffer_t ring;
         ASSERT_TRUE(circular_buffer_init(&ring, ring_events::on_removed, ring_events::on_discarded, &events));
         // The ring holds one element fewer than its capacity, and that must still be enough for
         // the whole pool, or a ring could discard messages before the pool runs out. The
         // static_assert stops the build if a change of either size breaks this.
         constexpr uintptr_t holds = CIRCULAR_BUFFER_CAPACITY - 1;
         static_assert(holds >= MESSAGE_POOL_SIZE);
         for (uintptr_t i = 1; i <= holds; ++i) {
             const client_message_t element = {i, tag(i)};
             circular_buffer_write(&ring, &element);
         }
         EXPECT_EQ(circular_buffer_count(&ring), int(holds));
         EXPECT_TRUE(events.discarded.empty());
         const client_message_t last = {holds + 1, tag(holds + 1)};
         circular_buffer_write(&ring, &last);
         // The count stays the same because the write pushed out the oldest element; both
         // callbacks get it, the discard before the removal.
         EXPECT_EQ(circular_buffer_count(&ring), int(holds));
         ASSERT_EQ(events.discarded, std::vector<prp_message_t*>{tag(1)});
         ASSERT_EQ(events.removed, std::vector<prp_message_t*>{tag(1)});
         EXPECT_EQ(events.order, (std::vector<int>{1, 2}));
         client_message_t first = {};
         ASSERT_TRUE(circular_buffer_read(&ring, &first));
         EXPECT_EQ(first.message, tag(2));
         EXPECT_EQ(first.handle, 2u);
         // Drops the earlier records, so that what follows comes from circular_buffer_term alone.
         // Of elements 2 to holds + 1 one has been read, which leaves 3 to holds + 1, that is
         // holds - 1 of them.
         events.removed.clear();
         circular_buffer_term(&ring);  // the rest are removed, oldest first
         ASSERT_EQ(events.removed.size(), holds - 1);
         EXPECT_EQ(events.removed.front(), tag(3));
         EXPECT_EQ(events.removed.back(), tag(holds + 1));
     }},
    {"a read beyond a count takes the oldest only while the ring holds more than the count",
     [] {
         circular_buffer_t ring;
         ASSERT_TRUE(circular_buffer_init(&ring, nullptr, nullptr, nullptr));
         for (uintptr_t i = 1; i <= 3; ++i) {
             const client_message_t element = {i, tag(i)};
             circular_buffer_write(&ring, &element);
         }
         client_message_t out = {};
         // With 3 elements held, 3 is not more than 3 and nothing is taken; beyond 2 the oldest
         // goes and 2 remain, so the same call then returns false.
         EXPECT_FALSE(circular_buffer_read_beyond(&ring, 3, &out));
         ASSERT_TRUE(circular_buffer_read_beyond(&ring, 2, &out));
         EXPECT_EQ(out.message, tag(1));
         EXPECT_FALSE(circular_buffer_read_beyond(&ring, 2, &out));
         EXPECT_EQ(circular_buffer_count(&ring), 2);
         circular_buffer_term(&ring);
     }},
    {"reading more than the ring holds returns what it holds and empties it",
     [] {
         circular_buffer_t ring;
         ASSERT_TRUE(circular_buffer_init(&ring, nullptr, nullptr, nullptr));
         for (uintptr_t i = 1; i <= 5; ++i) {
             const client_message_t element = {i, tag(i)};
             circular_buffer_write(&ring, &element);
         }
         client_message_t out[10] = {};
         // The result is how many elements were written to the front of out; an empty ring and a
         // negative limit both give 0.
         EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 10), 5);
         EXPECT_EQ(out[0].message, tag(1));
         EXPECT_EQ(out[4].message, tag(5));
         EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 10), 0);
         EXPECT_EQ(circular_buffer_read_multiple(&ring, out, -1), 0);
         EXPECT_FALSE(circular_buffer_read(&ring, out));
         circular_buffer_term(&ring);
     }},
    {"the 193rd acquisition fails with its line",
     [] {
         pool_fixture f;
         for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
             const client_message_t element = f.acquire();
             EXPECT_EQ(element.handle, PRIS_INVALID_HANDLE);
         }
         client_message_t element = {};
         EXPECT_FALSE(message_pool_acquire_client_message(f.pool.get(), &element));
         EXPECT_EQ(f.log.count_at(PRIS_LOG_LEVEL_ERROR, "Failed to allocate message from message pool"), 1);
         EXPECT_TRUE(f.log.contains("[device-7] [ThreadID="));
         EXPECT_TRUE(f.log.contains("message_pool("));
     }},
    {"releasing a LOGS_RETRIEVE response frees each file and zeroes the message",
     [] {
         pool_fixture f;
         client_message_t element = f.acquire();
         // Kept because the message is inspected after the release; its memory still belongs to
         // the pool then.
         prp_message_t* m = element.message;
         m->transaction_id = 9;
         m->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m->payload.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
         prp_command_logs_retrieve_response_t& logs = m->payload.command_response.response.logs_retrieve;
         // The count tells the release how many files to free: here blocks of 100, 101 and 102
         // bytes, hence 3 frees.
         logs.count = 3;
         for (int i = 0; i < 3; ++i) {
             std::snprintf(logs.files[i].name, sizeof logs.files[i].name, "log-%d.txt", i);
             logs.files[i].data = {f.block(100 + i), uint64_t(100 + i)};
         }
         element.handle = 42;
         message_pool_release_client_message(f.pool.get(), &element);
         EXPECT_EQ(f.allocator.frees(), 3);
         EXPECT_EQ(f.allocator.live(), 0);
         EXPECT_TRUE(all_zero(m));
         EXPECT_EQ(element.handle, PRIS_INVALID_HANDLE);
         EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
     }},
    {"parts the table names are freed, by operation and id; what no row names is not",
     [] {
         pool_fixture f;
         // Both buffers of a limited image; every text of a device log; one blob of a custom request.
         client_message_t image = f.acquire();
         image.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         image.message->payload.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE;
         prp_stream_wearable_limited_image_t& limited = image.message->payload.stream_package.record.wearable_limited_image;
         limited.first_image = {f.block(8), 8};
         limited.second_image = {f.block(9), 9};
         client_message_t log = f.acquire();
         log.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         log.message->payload.stream_package.stream = PRP_STREAM_ENUM_DEVICE_LOG;
         prp_stream_device_log_t& entries = log.message->payload.stream_package.record.device_log;
         entries.count = 2;
         entries.entries[0].text = reinterpret_cast<const char*>(f.block(4));
         entries.entries[1].text = reinterpret_cast<const char*>(f.block(5));
         client_message_t request = f.acquire();
         request.message->operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         request.message->payload.command_request.command = PRP_COMMAND_ENUM_CUSTOM;
         request.message->payload.command_request.request.custom.data = {f.block(3), 3};
         // A gaze point owns nothing, whatever its bytes say.
         client_message_t gaze = f.acquire();
         gaze.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         gaze.message->payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
         // The fill would look like non-null pointers and sizes to a release that freed without
         // regard to the stream.
         std::memset(&gaze.message->payload.stream_package.record, 0x11, 64);
         for (client_message_t* e : {&image, &log, &request, &gaze}) message_pool_release_client_message(f.pool.get(), e);
         // Two images, two texts and one blob make 5; the gaze message adds none.
         EXPECT_EQ(f.allocator.frees(), 5);
         EXPECT_EQ(f.allocator.live(), 0);
     }},
    {"clearing a device ring returns all its messages to the pool",
     [] {
         pool_fixture f;
         struct ring_owner {
             message_pool_t* pool;
             static void back(const client_message_t* element, void* user_data) {
                 // Release takes a mutable element and resets its handle, while the ring passes a
                 // const one, so a copy is released.
                 client_message_t copy = *element;
                 message_pool_release_client_message(static_cast<ring_owner*>(user_data)->pool, &copy);
             }
         } owner{f.pool.get()};
         circular_buffer_t ring;
         ASSERT_TRUE(circular_buffer_init(&ring, ring_owner::back, nullptr, &owner));
         // 100 is below what the ring holds, so no write pushes an element out and all 100 are
         // still there for the clear.
         for (int i = 0; i < 100; ++i) {
             client_message_t element = f.acquire();
             element.handle = pris_handle_make(1, uint32_t(i));
             circular_buffer_write(&ring, &element);
         }
         EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE - 100);
         circular_buffer_clear(&ring);
         EXPECT_EQ(circular_buffer_count(&ring), 0);
         EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
         circular_buffer_term(&ring);
     }},
};

// Test names may hold just letters, digits and underscores, so the index stands in for the
// sentence: the first is case_0. Inserting a case in the middle of the table renames those after
// it.
INSTANTIATE_TEST_SUITE_P(pris, rings_and_pool, ::testing::ValuesIn(ring_cases),
                         [](const ::testing::TestParamInfo<ring_case>& info) { return "case_" + std::to_string(info.index); });

// Small sample packages are zeroed over their record only; every other message whole.
TEST(message_pool, a_released_message_is_zero_whatever_its_kind_wrote) {
    struct kind_case {
        prp_operation_enum_t operation;
        uint32_t stream;
        size_t written;  // bytes of the payload behind the stream id that the user wrote
    };
    const size_t record = offsetof(prp_message_t, payload.stream_package.record);
    // The first four kinds fill their own small record, the last three everything to the end of
    // the message. A release that cleared just a small record for one of those three would leave
    // 0x5a bytes behind.
    const kind_case kinds[] = {
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_GAZE_POINT, sizeof(prp_stream_gaze_point_t)},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_ADVANCED_GAZE, sizeof(prp_stream_advanced_gaze_t)},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,
         sizeof(prp_stream_gaze_origin_t)},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_HEADPOSE, sizeof(prp_stream_headpose_t)},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_MULTIPLE_FACES, sizeof(prp_message_t) - record},
        {PRP_OPERATION_ENUM_COMMAND_RESPONSE, 0, sizeof(prp_message_t) - record},
        {PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, 0, sizeof(prp_message_t) - record},
    };
    pool_fixture f;
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.stream);
        client_message_t element;
        ASSERT_TRUE(message_pool_acquire_client_message(f.pool.get(), &element));
        prp_message_t* m = element.message;
        std::memset(reinterpret_cast<uint8_t*>(m) + record, 0x5a, k.written);
        // Set after the fill so that it cannot overwrite them; the release has to zero these
        // fields too.
        m->transaction_id = 7;
        m->operation = k.operation;
        m->payload.stream_package.stream = prp_stream_enum_t(k.stream);
        message_pool_release_client_message(f.pool.get(), &element);
        EXPECT_TRUE(all_zero(m));
    }
}

// The copy taken before the first release stands for a second holder of the same message.
// Releasing through it is logged and leaves the free count at the pool size, not one above.
TEST(message_pool, a_second_release_is_refused_and_never_twice_in_the_free_ring) {
    pool_fixture f;
    client_message_t element = f.acquire();
    client_message_t again = element;
    message_pool_release_client_message(f.pool.get(), &element);
    message_pool_release_client_message(f.pool.get(), &again);
    EXPECT_EQ(f.log.count_at(PRIS_LOG_LEVEL_ERROR, "Refused to release message"), 1);
    EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
    EXPECT_FALSE(f.log.contains("Message pool overflow"));

    // A pointer the pool never handed out is refused too, and not freed.
    prp_message_t foreign;
    prp_init_message(&foreign);
    client_message_t stranger = {0, &foreign};
    message_pool_release_client_message(f.pool.get(), &stranger);
    EXPECT_TRUE(f.log.contains("not from the message pool"));
    EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
}

// Lending ties a message to a client type and a handle. It leaves that state once, by
// message_pool_return_lent or by message_pool_reclaim, and a later attempt to return it gives
// false.
TEST(message_pool, lent_messages_come_back_once_by_release_or_by_reclaim) {
    pool_fixture f;
    const pris_handle_t reader = pris_handle_make(0, 3);
    client_message_t a = f.acquire();
    client_message_t b = f.acquire();
    client_message_t c = f.acquire();
    ASSERT_TRUE(message_pool_lend(f.pool.get(), a.message, CLIENT_TYPE_COMMAND, reader));
    ASSERT_TRUE(message_pool_lend(f.pool.get(), b.message, CLIENT_TYPE_COMMAND, reader));
    ASSERT_TRUE(message_pool_lend(f.pool.get(), c.message, CLIENT_TYPE_SUBSCRIPTION, reader));

    // The service may not release what it lent; the client releases it once.
    message_pool_release_client_message(f.pool.get(), &a);
    EXPECT_TRUE(f.log.contains("it is lent to a client"));
    // The refused release left the message lent, so this first return succeeds and the second
    // finds nothing to return.
    EXPECT_TRUE(message_pool_return_lent(f.pool.get(), a.message));
    EXPECT_FALSE(message_pool_return_lent(f.pool.get(), a.message));

    // Reclaim takes what the one client holds of one kind.
    EXPECT_EQ(message_pool_reclaim(f.pool.get(), CLIENT_TYPE_COMMAND, reader), 1);
    EXPECT_FALSE(message_pool_return_lent(f.pool.get(), b.message));
    EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE - 1);
    EXPECT_EQ(message_pool_reclaim(f.pool.get(), CLIENT_TYPE_SUBSCRIPTION, reader), 1);
    EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
}

TEST(message_pool, destroy_frees_what_lent_and_held_messages_own) {
    {
        pool_fixture f;
        // Three lent image packages and one still held, each with its pixels.
        for (int i = 0; i < 4; ++i) {
            client_message_t element = f.acquire();
            element.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
            element.message->payload.stream_package.stream = PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE;
            element.message->payload.stream_package.record.primary_camera_image.image = {f.block(640), 640};
            // Three go out on loan and the fourth stays acquired, so messages in both states own a
            // block when the pool is destroyed; the 4 live blocks then drop to 0.
            if (i < 3) message_pool_lend(f.pool.get(), element.message, CLIENT_TYPE_SUBSCRIPTION, 7);
        }
        EXPECT_EQ(f.allocator.live(), 4);
        // Called by hand so that the allocator can be checked while the fixture still exists.
        message_pool_destroy(f.pool.get());
        EXPECT_EQ(f.allocator.live(), 0);
        // Destroying twice does nothing.
        message_pool_destroy(f.pool.get());
    }
}

}  // namespace
}  // namespace pris_test
