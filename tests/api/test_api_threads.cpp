/*
 * Tests what threads share in an API context and what they keep apart. The first test sets and
 * clears the callback flag from two threads and on two contexts; the second lets four threads log
 * through one context into a locked sink, then checks the number and the shape of the lines once
 * they have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_context.h"

namespace {

TEST(CallbackInProgress, IsKeptPerThreadAndPerContext) {
    kavri_api_t* a = nullptr;
    kavri_api_t* b = nullptr;
    ASSERT_EQ(internal_api_context_create(&a, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(internal_api_context_create(&b, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
    EXPECT_FALSE(is_callback_in_progress(a));

    set_callback_in_progress(a, true);
    EXPECT_TRUE(is_callback_in_progress(a));
    EXPECT_FALSE(is_callback_in_progress(b));

    // Both start as the opposite of what is expected, so a thread that stored nothing would fail
    // the test.
    bool seen_by_other = true, own_flag = false;
    std::thread other([&] {
        seen_by_other = is_callback_in_progress(a);
        set_callback_in_progress(a, true);
        own_flag = is_callback_in_progress(a);
        set_callback_in_progress(a, false);
    });
    other.join();
    EXPECT_FALSE(seen_by_other);
    EXPECT_TRUE(own_flag);
    EXPECT_TRUE(is_callback_in_progress(a));  // the other thread's clear was its own

    // A plain value, not a counter.
    set_callback_in_progress(a, true);
    // The flag was set twice by this thread, and one clear must be enough.
    set_callback_in_progress(a, false);
    EXPECT_FALSE(is_callback_in_progress(a));

    EXPECT_EQ(internal_api_context_destroy(a), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(internal_api_context_destroy(b), KAVRI_ERROR_NO_ERROR);
}

struct Sink {
    // The callback runs on whichever thread logs, so appending needs the lock. The test reads
    // lines without it, but only after joining.
    std::mutex mutex;
    std::vector<std::string> lines;
};

void sink_log(void* context, kavri_log_level_t, const char* text) {
    auto* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->lines.emplace_back(text);
}

TEST(ConcurrentLogging, ThreadsShareOneContextWithoutMixingLines) {
    Sink sink;
    kavri_custom_log_t log{&sink, sink_log};
    kavri_api_t* api = nullptr;
    ASSERT_EQ(internal_api_context_create(&api, nullptr, &log), KAVRI_ERROR_NO_ERROR);
    logging_setup setup{internal_log, nullptr, "VMC", api};
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log_builder(setup, LOGGING_LEVEL_ERROR, create_tags(0, "T", (const char*)nullptr),
                            nullptr, "f", "g", t, "%s (%08x)", "NAME", static_cast<unsigned>(i));
                // Padded to exactly 300 characters, beyond the 254 that need no allocation, so the
                // threads also format through the allocator at the same time. The length also
                // tells these lines from the shorter structured ones.
                internal_logf(api, KAVRI_LOG_LEVEL_INFORMATION, "%300d", t);
            }
        });
    for (auto& t : threads) t.join();
    // Two lines per round: 2 * 4 * 200 = 1,600, none lost or doubled.
    ASSERT_EQ(sink.lines.size(), static_cast<size_t>(2 * kThreads * kLines));
    for (const std::string& line : sink.lines) {
        if (line.size() == 300) continue;
        // Start and end are checked because text from another thread mixed into a line would
        // disturb one of them or the length.
        EXPECT_EQ(line.rfind("ERROR [VMC-------] \"NAME (", 0), 0u) << line;
        const std::string tail = ",Function:\"g\",Tags:[\"T\"]}";
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
    EXPECT_EQ(internal_api_context_destroy(api), KAVRI_ERROR_NO_ERROR);
}

}  // namespace
