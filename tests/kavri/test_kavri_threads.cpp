// One device used from several threads the way callers do: a pump thread that
// waits and processes, beside threads that subscribe, run commands and update
// the clock offset; parallel discoveries; per-thread error texts.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using threads = device_test;

struct guarded_stream {
    std::atomic<bool> closed{true};  // set once an unsubscribe returned, cleared before the next subscribe
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    static void receive(const kavri_gaze_point_t*, void* context) {
        auto* self = static_cast<guarded_stream*>(context);
        self->calls.fetch_add(1);
        if (self->closed.load()) self->late.fetch_add(1);
    }
};

TEST_F(threads, pump_beside_subscriptions_commands_and_clock_updates) {
    create_on();
    std::atomic<bool> running{true};
    std::atomic<int> processed{0};
    std::thread pump([&] {
        while (running.load()) {
            const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
            EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT) << waited;
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
            processed.fetch_add(1);
        }
    });
    std::thread pusher([&] {
        for (int64_t t = 0; running.load(); ++t) {
            runtime->push(gaze_point(t, 0.5f));
            std::this_thread::sleep_for(1ms);
        }
    });

    guarded_stream stream;
    std::thread subscriber([&] {
        for (int i = 0; i < 40; ++i) {
            stream.closed.store(false);
            ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(guarded_stream::receive), &stream),
                      KAVRI_ERROR_NO_ERROR);
            const int seen = stream.calls.load();
            eventually([&] { return stream.calls.load() > seen; }, 500ms);
            ASSERT_EQ(kavri_stream_unsubscribe(device, KAVRI_STREAM_GAZE_POINT), KAVRI_ERROR_NO_ERROR);
            stream.closed.store(true);
        }
    });
    std::thread commander([&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
                      KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(kavri_command(device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
                      KAVRI_ERROR_NO_ERROR);
        }
    });
    std::thread clock([&] {
        for (int i = 0; i < 40; ++i) EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_NO_ERROR);
    });
    subscriber.join();
    commander.join();
    clock.join();
    running.store(false);
    pusher.join();
    pump.join();
    EXPECT_EQ(stream.late.load(), 0) << "a callback ran after its unsubscribe returned";
    EXPECT_GT(stream.calls.load(), 0);
    EXPECT_GT(processed.load(), 0);
}

TEST_F(threads, parallel_discoveries_see_the_same_devices) {
    start_runtime(capabilities::everything(), "seen-by-all");
    std::vector<std::thread> finders;
    std::vector<std::vector<std::string>> found(4);
    for (auto& urls : found)
        finders.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                urls.clear();
                ASSERT_EQ(kavri_enumerate_local_device_urls_ex(
                              api, [](const char* url, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(url); },
                              &urls, 8),
                          KAVRI_ERROR_NO_ERROR);
                ASSERT_EQ(urls, (std::vector<std::string>{"kavri-prp://seen-by-all"}));
            }
        });
    for (auto& t : finders) t.join();
}

TEST(kavri_threads, error_texts_are_per_thread) {
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([w, &wrong] {
            char expected_message[64], expected_name[64];
            std::snprintf(expected_message, sizeof expected_message,
                          "Undefined error (0x%x). Please contact support.", 100 + w);
            std::snprintf(expected_name, sizeof expected_name, "Undefined kavri error (0x%x).", 200 + w);
            for (int i = 0; i < 2000; ++i) {
                const char* message = kavri_error_message(kavri_error_t(100 + w));
                const char* name = string_from_kavri_error(kavri_error_t(200 + w));
                const char* device = string_from_device_error(device_error_t(300 + w));
                char device_expected[64];
                std::snprintf(device_expected, sizeof device_expected, "Undefined device error (0x%x).", 300 + w);
                if (std::strcmp(message, expected_message) != 0 || std::strcmp(name, expected_name) != 0 ||
                    std::strcmp(device, device_expected) != 0)
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavri_core_test
