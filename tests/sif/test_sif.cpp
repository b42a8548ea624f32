/*
 * Exercises the sif library through its C interface: contexts laid out in one block of memory,
 * fixed pools of mutexes and events, clocks and random bytes. Tests create a context with chosen
 * slot counts, take objects from its pools, and destroy the context at the end, which also ends
 * objects still live. Event tests often poll with a zero time-out to learn whether enough signals
 * were counted, and such a poll also clears the count. The clock_gettime defined here adds an
 * adjustable step to the real-time clock, which stays zero except during the one test that sets
 * it.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sif/sif.h"

namespace {

struct ContextSize {
    int mutexes, events, threads;
    size_t bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failing parameter would be printed as raw bytes.
void PrintTo(const ContextSize& c, std::ostream* os) {
    *os << c.mutexes << "/" << c.events << "/" << c.threads << " in " << c.bytes;
}

class ContextSizes : public ::testing::TestWithParam<ContextSize> {};

TEST_P(ContextSizes, FitsExactlyItsFigureAndNotOneByteLess) {
    const ContextSize c = GetParam();
    ASSERT_EQ(SIF_CONTEXT_SIZE(c.mutexes, c.events, c.threads), c.bytes);
    // A char array has no alignment of its own, and the context is placed at its very start. The
    // 2048 bytes exceed the largest figure, 864, so the byte just past the context always exists.
    alignas(8) static unsigned char memory[2048];

    EXPECT_EQ(sif_context_create(c.mutexes, c.events, c.threads, memory, c.bytes - 1), nullptr);

    // Filling with a nonzero pattern shows that creation does not count on cleared memory, and
    // makes a stray write behind the context visible.
    std::memset(memory, 0xa5, sizeof memory);
    sif_ctx* ctx = sif_context_create(c.mutexes, c.events, c.threads, memory, c.bytes);
    ASSERT_EQ(static_cast<void*>(ctx), static_cast<void*>(memory));
    EXPECT_EQ(sif_context_get_size(ctx), c.bytes);
    EXPECT_GT(sif_get_timestamp_us(ctx), 0);
    // Destroyed before the byte behind it is checked, so writes made by the teardown are covered
    // too; the block itself belongs to the test and stays readable.
    sif_context_destroy(ctx);
    // The context wrote nothing past its figure.
    EXPECT_EQ(memory[c.bytes], 0xa5);
}

// The empty context takes 128 bytes, and each mutex adds 56, each event 112 and each thread 72.
// For 2, 3 and 4 that is 128 + 112 + 336 + 288 = 864. Literal figures make a layout change fail
// here instead of following the macro.
INSTANTIATE_TEST_SUITE_P(Figures, ContextSizes,
                         ::testing::Values(ContextSize{0, 0, 0, 128}, ContextSize{1, 0, 0, 184},
                                           ContextSize{0, 1, 0, 240}, ContextSize{0, 0, 1, 200},
                                           ContextSize{2, 3, 4, 864}, ContextSize{3, 3, 0, 632}),
                         [](const auto& info) {
                             const ContextSize& c = info.param;
                             // Test names must be unique and may not contain a slash, so the
                             // counts are joined by letters: 2, 3 and 4 give m2e3t4.
                             return "m" + std::to_string(c.mutexes) + "e" + std::to_string(c.events) +
                                    "t" + std::to_string(c.threads);
                         });

TEST(Context, AllocatesItsOwnBlockAndRecordsCpuCount) {
    // Null memory with size 0 asks the library to allocate the block itself; the size it reports
    // is still the exact figure.
    sif_ctx* ctx = sif_context_create(1, 2, 3, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sif_context_get_size(ctx), SIF_CONTEXT_SIZE(1, 2, 3));
    EXPECT_EQ(sif_get_cpu_count(ctx), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    ASSERT_NE(sif_mutex_create(ctx), nullptr);  // live slots go with the context
    ASSERT_NE(sif_event_create(ctx, 1), nullptr);
    sif_context_destroy(ctx);
}

TEST(Context, RefusesNegativeCounts) {
    // One count is negative in each call while the others are zero, so each of the three has to be
    // checked by itself.
    EXPECT_EQ(sif_context_create(-1, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(sif_context_create(0, -1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(sif_context_create(0, 0, -1, nullptr, 0), nullptr);
}

TEST(Mutex, PoolExhaustsAndReusesTheFreedSlot) {
    sif_ctx* ctx = sif_context_create(2, 0, 0, nullptr, 0);
    sif_mutex* a = sif_mutex_create(ctx);
    sif_mutex* b = sif_mutex_create(ctx);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // A full pool answers with null; it neither grows nor waits for a slot.
    EXPECT_EQ(sif_mutex_create(ctx), nullptr);
    EXPECT_EQ(sif_mutex_get_context(a), ctx);

    EXPECT_EQ(sif_mutex_destroy(a), 0);
    // The freed slot is the only one available, so the same address must come back, and the
    // refusal after it shows that one destroy frees just one slot.
    EXPECT_EQ(sif_mutex_create(ctx), a);
    EXPECT_EQ(sif_mutex_create(ctx), nullptr);
    sif_context_destroy(ctx);
}

TEST(Mutex, IsNotRecursive) {
    sif_ctx* ctx = sif_context_create(1, 0, 0, nullptr, 0);
    sif_mutex* m = sif_mutex_create(ctx);
    EXPECT_EQ(sif_mutex_lock(m), 0);
    // Note the reversed results: try_lock gives 1 when it took the mutex and 0 when it did not,
    // while 0 means success for lock and unlock. The holder itself is refused here.
    EXPECT_EQ(sif_mutex_try_lock(m), 0);
    EXPECT_EQ(sif_mutex_unlock(m), 0);
    EXPECT_EQ(sif_mutex_try_lock(m), 1);
    EXPECT_EQ(sif_mutex_unlock(m), 0);
    EXPECT_EQ(sif_mutex_destroy(m), 0);
    sif_context_destroy(ctx);
}

class Events : public ::testing::Test {
protected:
    void SetUp() override { ctx = sif_context_create(0, 2, 0, memory, sizeof memory); }
    void TearDown() override { sif_context_destroy(ctx); }
    // Sized for exactly the counts passed in SetUp. Raising a count there without changing this
    // would make the creation return null.
    alignas(8) unsigned char memory[SIF_CONTEXT_SIZE(0, 2, 0)];
    sif_ctx* ctx = nullptr;
};

TEST_F(Events, ThresholdBelowOneOrFullPoolGivesNullAndFreedSlotIsReused) {
    // Both refusals must leave the pool untouched, since the two creations that follow need both
    // of its slots.
    EXPECT_EQ(sif_event_create(ctx, 0), nullptr);
    EXPECT_EQ(sif_event_create(ctx, -1), nullptr);
    sif_event* a = sif_event_create(ctx, 1);
    sif_event* b = sif_event_create(ctx, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sif_event_create(ctx, 1), nullptr);
    EXPECT_EQ(sif_event_get_context(b), ctx);
    // The other event stays live, so the next creation has to find this particular slot.
    sif_event_destroy(b);
    EXPECT_EQ(sif_event_create(ctx, 1), b);
}

TEST_F(Events, TwoSignalsSatisfyOneWaitAndTheNextBlocks) {
    sif_event* e = sif_event_create(ctx, 1);
    // Signals are not handed out one per wait as with a semaphore: two raise the count to 2, and
    // the one wait clears all of it.
    sif_simp_event_signal(e);
    sif_simp_event_signal(e);
    sif_simp_event_wait(e, 0);  // returns at once and clears the count

    const int64_t before = sif_get_timestamp_us(ctx);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 30000), -1);
    // The wait asks for 30,000 microseconds and the check accepts 20,000, which leaves room for
    // coarse timing but not for an immediate return.
    EXPECT_GE(sif_get_timestamp_us(ctx) - before, 20000);
}

TEST_F(Events, ZeroTimeOutPollsAndClears) {
    sif_event* e = sif_event_create(ctx, 1);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), -1);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), 0);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), -1);
}

TEST_F(Events, ResetIgnoresEarlierSignals) {
    sif_event* e = sif_event_create(ctx, 1);
    sif_simp_event_signal(e);
    // A second argument of 1 drops the count before waiting, so the signal just given is lost.
    // With 0, as in the last wait of this test, an earlier signal still satisfies it.
    EXPECT_EQ(sif_simp_event_timedwait(e, 1, 0), -1);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 1, 10000), -1);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 10000), 0);
}

TEST_F(Events, HigherThresholdNeedsThatManySignalsAndAnyWaitClearsTheCount) {
    sif_event* e = sif_event_create(ctx, 3);
    sif_simp_event_signal(e);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), -1);  // two of three, and now cleared
    sif_simp_event_signal(e);
    // Only one signal has come since the failed wait. Had that wait kept its two, this would make
    // three and succeed.
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), -1);
    for (int i = 0; i < 4; ++i) sif_simp_event_signal(e);  // past the threshold still counts
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 5000), 0);
}

TEST_F(Events, AdvancedSequenceUnderTheEventLock) {
    sif_event* e = sif_event_create(ctx, 1);
    // The adv calls expect the caller to hold the event's lock around the wait. The second
    // argument of the unlock decides whether it also signals: 1 adds to the count, 0 only
    // releases.
    sif_adv_event_lock(e);
    sif_adv_event_unlock(e, 1);
    sif_adv_event_lock(e);
    EXPECT_EQ(sif_adv_event_timedwait(e, 0, 0), 0);
    EXPECT_EQ(sif_adv_event_timedwait(e, 0, 1000), -1);
    sif_adv_event_unlock(e, 0);

    sif_adv_event_lock(e);
    sif_adv_event_unlock(e, 1);
    sif_adv_event_lock(e);
    sif_adv_event_wait(e, 0);
    sif_adv_event_unlock(e, 0);
    // Still empty: the wait above cleared the count and the unlock with 0 added nothing.
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), -1);
}

TEST(Clocks, MonotonicNeverDecreasesAndWallClockIsNow) {
    int64_t last = sif_get_timestamp_us(nullptr);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = sif_get_timestamp_us(nullptr);
        // Equality is allowed because two readings can fall within the same microsecond.
        ASSERT_GE(now, last);
        last = now;
    }
    const int64_t wall = sif_get_date_us();
    // Compared in whole seconds with a margin of 2, since the two clocks are read one after the
    // other and a second may turn over in between.
    EXPECT_NEAR(static_cast<double>(wall / 1000000), static_cast<double>(time(nullptr)), 2.0);

    const int64_t before = sif_get_timestamp_us(nullptr);
    sif_msleep(5);
    EXPECT_GE(sif_get_timestamp_us(nullptr) - before, 5000);
}

// The system time stepped back by an hour while a timed wait starts: on the
// wall clock its deadline would lie in the past and the wait end at once.
std::atomic<int64_t> g_wall_clock_step_s{0};

}  // namespace

// Takes the place of the C library's function for calls that resolve to this program's symbol. It
// goes straight to the system call because calling the library function by name would recurse. It
// has to stand outside the unnamed namespace, which would give it internal linkage.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    const int result = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    // Only the real-time clock is shifted, so the monotonic readings used to measure the wait stay
    // true. On failure the structure is left alone, as it may not have been filled.
    if (result == 0 && clock == CLOCK_REALTIME) ts->tv_sec += g_wall_clock_step_s.load();
    return result;
}

namespace {

TEST(EventClock, ATimedWaitIgnoresASteppedSystemClock) {
    alignas(8) static unsigned char memory[SIF_CONTEXT_SIZE(0, 1, 0)];
    sif_ctx* ctx = sif_context_create(0, 1, 0, memory, sizeof memory);
    ASSERT_NE(ctx, nullptr);
    sif_event* e = sif_event_create(ctx, 1);
    ASSERT_NE(e, nullptr);
    // Set after the event exists and just before the wait. A deadline computed on this clock would
    // be an hour back plus 0.1 s, so the wait would end at once and the measured time would be
    // near zero.
    g_wall_clock_step_s = -3600;
    const int64_t start = sif_get_timestamp_us(nullptr);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 100000), -1);
    const int64_t waited = sif_get_timestamp_us(nullptr) - start;
    // Put back before the time is judged. The check on the wait is an EXPECT, which does not leave
    // the test, so this reset is reached even when it fails.
    g_wall_clock_step_s = 0;
    EXPECT_GE(waited, 100000);
    sif_event_destroy(e);
    sif_context_destroy(ctx);
}

TEST(Random, FillsTheWholeBuffer) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_EQ(sif_get_random_data(nullptr, a.data(), static_cast<int>(a.size())), 0);
    ASSERT_EQ(sif_get_random_data(nullptr, b.data(), static_cast<int>(b.size())), 0);
    // Two fills that differ rule out a constant pattern as well as untouched buffers, which would
    // both still be zero.
    EXPECT_NE(a, b);
    // 4,096 bytes of which none in the last 64 were written is all but impossible.
    EXPECT_NE(std::vector<unsigned char>(a.end() - 64, a.end()), std::vector<unsigned char>(64, 0));
    // A null buffer is accepted when no bytes are asked for and refused as soon as there is
    // something to write.
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, 0), 0);
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, 4), -1);
}

}  // namespace
