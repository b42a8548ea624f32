// The service's objects under threads: rings and pool, a storm of clients
// against field-of-use reads and sends, and overlapping pumps of one device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pris/circular_buffer.h"
#include "pris/message_pool.h"
#include "pris/pool_fixture.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Four threads acquire, queue, read and release through one device ring; the
// pool ends with every message and none twice.
TEST(message_pool_threads, four_threads_conserve_the_messages) {
    pool_fixture f;
    circular_buffer_t ring;
    ASSERT_TRUE(circular_buffer_init(&ring, nullptr, nullptr, nullptr));
    std::atomic<int> produced{0};
    std::atomic<int> consumed{0};
    std::atomic<bool> done{false};
    auto producer = [&] {
        for (int i = 0; i < 20000; ++i) {
            client_message_t element = {};
            // A failed acquire skips the turn, so fewer than 40000 messages may be produced. The
            // end therefore compares produced with consumed and not with a fixed number.
            if (!message_pool_acquire_client_message(f.pool.get(), &element)) continue;
            element.handle = uint64_t(i);
            circular_buffer_write(&ring, &element);
            produced.fetch_add(1);
        }
    };
    auto consumer = [&] {
        client_message_t batch[16];
        for (;;) {
            const int n = circular_buffer_read_multiple(&ring, batch, 16);
            for (int i = 0; i < n; ++i) message_pool_release_client_message(f.pool.get(), &batch[i]);
            consumed.fetch_add(n);
            // An empty read alone proves little: a producer may write its last message after the
            // read and before done is loaded. The ring is therefore counted again once done is
            // seen, and a late message sends the consumer round once more.
            if (n == 0 && done.load()) {
                if (circular_buffer_count(&ring) == 0) return;
            }
        }
    };
    std::thread p1(producer), p2(producer), c1(consumer), c2(consumer);
    p1.join();
    p2.join();
    // Set only after both producers have ended, so nothing is written to the ring once a consumer
    // sees it.
    done.store(true);
    c1.join();
    c2.join();
    EXPECT_EQ(produced.load(), consumed.load());
    // A lost message would make the count too small, one released twice would upset it or be
    // refused, which the log check covers.
    EXPECT_EQ(message_pool_free_count(f.pool.get()), MESSAGE_POOL_SIZE);
    EXPECT_FALSE(f.log.contains("Refused"));
    circular_buffer_term(&ring);
}


// Clients come and go on every channel while other threads read the field of
// use and send; every record and message is accounted for at the end.
class storm_test : public ::testing::TestWithParam<bool> {};

TEST_P(storm_test, clients_join_and_leave_beside_field_of_use_reads_and_sends) {
    fake().reset();
    // Declared outside the inner block, so that its count can be read after the service is
    // destroyed.
    counting_allocator allocator;
    {
        test_service service(GetParam(), &allocator);
        ASSERT_NE(service.add_device("device-storm"), nullptr);
        device_t* device = service.device();
        service.pass(0);
        // Taken with the device added and no client connected: the storm has to come back to this
        // number, not to 0.
        const int baseline = allocator.live();
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            while (!stop.load()) service.pass(2000);
        });
        std::thread reader([&] {
            while (!stop.load()) {
                const prp_field_of_use_t value = server_get_field_of_use(device->server);
                // The storms use the values 1 and 2, so a larger one could only be a torn or stale
                // read.
                EXPECT_LE(value, 2u);
            }
        });
        std::thread sender([&] {
            while (!stop.load()) {
                // Called outside the pump, so these sends can overlap its passes and the coming
                // and going of clients.
                device_serialize_and_send_command_responses(device);
                device_serialize_and_send_timesync_responses(device);
                std::this_thread::yield();
            }
        });
        std::atomic<int> connected{0};
        auto storm = [&](prp_field_of_use_t field_of_use) {
            for (int round = 0; round < 25; ++round) {
                test_client client(service, false);
                // A create that fails under this load is no error here; the check on connected
                // makes sure that at least one got through.
                if (client.create(field_of_use) != PRP_ERROR_ENUM_NO_ERROR) continue;
                connected.fetch_add(1);
                prp_client_timesync_data_t clock;
                // The answers are not checked: the calls only make traffic, and the case is about
                // what is left afterwards.
                prp_client_timesync(client.client, &clock);
                prp_client_command(client.client, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr);
                client.destroy();
            }
        };
        std::thread first(storm, 1), second(storm, 2);
        first.join();
        second.join();
        // The pump has to run until both storms have ended, because their clients need its passes
        // to be served.
        stop.store(true);
        pump.join();
        reader.join();
        sender.join();
        EXPECT_GT(connected.load(), 0);
        // Whatever the storm left is cleaned up by the next passes.
        ASSERT_TRUE(service.pass_until([&] {
            return allocator.live() == baseline && message_pool_free_count(&device->pool) == MESSAGE_POOL_SIZE;
        })) << allocator.live() - baseline << " blocks, " << message_pool_free_count(&device->pool) << " free";
        EXPECT_FALSE(service.log().contains("Refused"));
    }
    // With the service gone even the baseline blocks must have been freed.
    EXPECT_EQ(allocator.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(pris, storm_test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "embedded" : "framed"; });

// Two threads pump one in-process device, as overlapping pumps of a streaming
// client do, while its client sends commands and clock requests from two more:
// every answer is the one asked for, whole.
TEST(overlapping_pumps, every_answer_arrives_intact) {
    fake().reset();
    // All eight bytes differ, so an answer with bytes missing or mixed up cannot compare equal.
    fake().set_value<int64_t>("platmod_command_timestamp_get", 0x1122334455667788);
    counting_allocator allocator;
    test_service service(true, &allocator);
    ASSERT_NE(service.add_device("device-pumped"), nullptr);
    service.script.custom_response_size = 3000;
    service.pass(0);
    std::atomic<bool> stop{false};
    auto pumping = [&] {
        while (!stop.load()) service.pass(1000);
    };
    std::thread pump_a(pumping), pump_b(pumping);
    test_client client(service, false);
    ASSERT_EQ(client.create(), PRP_ERROR_ENUM_NO_ERROR);
    std::atomic<int> bad{0};
    std::thread clock([&] {
        for (int i = 0; i < 300; ++i) {
            prp_client_timesync_data_t data;
            if (prp_client_timesync(client.client, &data) != PRP_ERROR_ENUM_NO_ERROR ||
                data.device_time_us != 0x1122334455667788)
                bad.fetch_add(1);
        }
    });
    // Copies what is needed while the callback runs and judges the bytes there, so the response is
    // not used after it returns.
    struct answer {
        uint32_t value = 0;
        size_t size = 0;
        bool intact = true;
        static void take(const prp_command_response_union_t* response, void* context) {
            auto* self = static_cast<answer*>(context);
            self->value = response->custom.value;
            self->size = size_t(response->custom.data.size);
            // Byte i must be i * 7 cut to eight bits: index 37 gives 259, stored as 3. The pattern
            // repeats only every 256 bytes, so most misplaced pieces show.
            for (size_t i = 0; i < self->size; ++i)
                if (response->custom.data.data[i] != uint8_t(i * 7)) self->intact = false;
        }
    };
    for (uint32_t i = 0; i < 300; ++i) {
        prp_command_request_union_t request;
        std::memset(&request, 0, sizeof request);
        // The script answers with the id it was sent, so a value other than i means the client got
        // the answer to another request.
        request.custom.command_id = i;
        answer got;
        const prp_error_enum_t error = prp_client_command(client.client, PRP_COMMAND_ENUM_CUSTOM, &request, answer::take, &got);
        // For i = 0 the initial value 0 would match even if the callback never ran; the size check
        // catches that, as size starts at 0 and must be 3000.
        if (error != PRP_ERROR_ENUM_NO_ERROR || got.value != i || got.size != 3000 || !got.intact) bad.fetch_add(1);
    }
    // The clock thread uses the client, so it must end before the client is destroyed; the pumps
    // go on until that is done.
    clock.join();
    client.destroy();
    stop.store(true);
    pump_a.join();
    pump_b.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(service.pass_until([&] {
        return message_pool_free_count(&service.device()->pool) == MESSAGE_POOL_SIZE;
    }));
}

}  // namespace
}  // namespace pris_test
