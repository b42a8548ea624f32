// The one hand-over between threads the transport supports: raising a signal that
// another thread waits on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/transport.h"

namespace {

TEST(SignalThreads, RaiseFromAnotherThreadWakesTheWait) {
    const logging_setup no_log = {nullptr, nullptr, "test", nullptr};
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, memory, sizeof memory, no_log), 0);
    transport_wait_object_t* list[] = {transport_signal_get_wait_object(signal)};
    std::atomic<int> raised{0};
    std::thread raiser([&] {
        for (int i = 0; i < 50; ++i) {
            transport_signal_raise(signal);
            raised.fetch_add(1);
            std::this_thread::yield();
        }
    });
    int woken = 0;
    // Each report consumes the raises before it; a time-out after the last raise
    // means every one was seen.
    for (;;) {
        int index = -1;
        transport_error_t result = transport_wait(list, 1, 200000, &index);
        if (result == TRANSPORT_ERROR_TIMED_OUT) {
            if (raised.load() == 50) break;
            continue;
        }
        ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(index, 0);
        ++woken;
    }
    raiser.join();
    EXPECT_GE(woken, 1);
    EXPECT_LE(woken, 50);
    transport_signal_destroy(signal);
}

}  // namespace
