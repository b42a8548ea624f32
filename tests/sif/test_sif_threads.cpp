/*
 * Starts threads from the sif pool, checks what each sees of itself, and then tests events between
 * threads. A started thread records its findings in a shared Probe, signals that it is done and
 * blocks; the test reads the record only after that signal, then releases and joins the thread.
 * This order lets the Probe use plain fields without a lock. The last two tests use standard
 * threads instead, to check that signals wake blocked waiters and that work announced by many
 * signals is not missed.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "sif/sif.h"

namespace {

// What a started thread saw of itself, read before it waits for its release.
struct Probe {
    sif_event* release = nullptr;
    sif_event* started = nullptr;
    sif_thread* slot = nullptr;
    std::string name_argument;
    char os_name[32] = {};
    bool signals_blocked = false;
    // Not a valid policy, so a value that was never read cannot pass for one.
    int policy = -1;
    cpu_set_t affinity;
};

// Runs on the new thread. It must fill in every field before it signals, and it then stays alive
// so that the test can look it up by name and find the pool full.
void probe_main(sif_thread* slot, char* name, void* user) {
    auto* p = static_cast<Probe*>(user);
    p->slot = slot;
    p->name_argument = name;
    pthread_getname_np(pthread_self(), p->os_name, sizeof p->os_name);
    sigset_t mask;
    // With a null set this only reads the mask, and the first argument has no effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    p->signals_blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                         sigismember(&mask, SIGQUIT) == 1;
    sched_param param;
    pthread_getschedparam(pthread_self(), &p->policy, &param);
    CPU_ZERO(&p->affinity);
    pthread_getaffinity_np(pthread_self(), sizeof p->affinity, &p->affinity);
    sif_simp_event_signal(p->started);
    sif_simp_event_wait(p->release, 0);
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        // Only one thread slot, so a single running thread exhausts the pool and a leaked slot
        // shows at the next start.
        ctx = sif_context_create(0, 2, 1, nullptr, 0);
        probe.release = sif_event_create(ctx, 1);
        probe.started = sif_event_create(ctx, 1);
    }
    void TearDown() override { sif_context_destroy(ctx); }
    sif_thread* start(const sif_thread_attributes* attributes, const char* name) {
        sif_thread* t = sif_thread_create(ctx, probe_main, attributes, name, &probe);
        // Waits only for a thread that was really created; after a refusal nobody would signal and
        // this would block for good. On return the probe is completely written.
        if (t != nullptr) sif_simp_event_wait(probe.started, 0);
        return t;
    }
    void finish(sif_thread* t) {
        // The release has to come before the join, or the join would wait for a thread that is
        // itself waiting. The thread's wait clears the count, so the same events serve the next
        // start.
        sif_simp_event_signal(probe.release);
        EXPECT_EQ(sif_thread_join(t), 0);
    }
    sif_ctx* ctx = nullptr;
    Probe probe;
};

TEST_F(Threads, NameKeeps31CharactersAndTheOsSees15) {
    const std::string name40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    sif_thread* t = start(nullptr, name40.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(probe.slot, t);
    // Of the 40 characters the library keeps the first 31, ending in u, while Linux allows 15 plus
    // a terminator and shows 0123456789abcde.
    EXPECT_EQ(probe.name_argument, name40.substr(0, 31));
    EXPECT_EQ(std::string(probe.os_name), name40.substr(0, 15));
    EXPECT_TRUE(probe.signals_blocked);
    EXPECT_EQ(sif_thread_get_context(t), ctx);

    EXPECT_EQ(sif_thread_get(ctx, name40.substr(0, 31).c_str()), t);
    // The lookup compares whole names: the 40-character argument is not shortened to match, and a
    // prefix is not enough.
    EXPECT_EQ(sif_thread_get(ctx, name40.c_str()), nullptr);
    EXPECT_EQ(sif_thread_get(ctx, name40.substr(0, 15).c_str()), nullptr);
    finish(t);
    // The join frees the slot, and its name can no longer be found.
    EXPECT_EQ(sif_thread_get(ctx, name40.substr(0, 31).c_str()), nullptr);
}

TEST_F(Threads, PoolExhaustsAndJoinFreesTheSlot) {
    sif_thread* t = start(nullptr, "first");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_create(ctx, probe_main, nullptr, "second", &probe), nullptr);
    finish(t);
    sif_thread* again = start(nullptr, "second");
    EXPECT_EQ(again, t);
    finish(again);
}

TEST_F(Threads, RefusedAttributesAndArgumentsTakeNoSlot) {
    // Each refused call spoils one thing only: a level of 7, an empty CPU mask, then a null
    // context, function or name.
    sif_thread_attributes level7{0, 7, SIF_CPU_MASK_ANY, 0};
    sif_thread_attributes no_cpu{0, 3, 0, 0};
    EXPECT_EQ(sif_thread_create(ctx, probe_main, &level7, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, probe_main, &no_cpu, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(nullptr, probe_main, nullptr, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, nullptr, nullptr, "x", &probe), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, probe_main, nullptr, nullptr, &probe), nullptr);

    // The only slot is still free.
    sif_thread* t = start(nullptr, "ok");
    ASSERT_NE(t, nullptr);
    finish(t);
}

TEST_F(Threads, AttributesSetAffinityAndLowLevelsRunAsBatch) {
    cpu_set_t allowed;
    // The process may be confined to some CPUs, so the test searches for one it is allowed to use
    // instead of assuming number 0.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (cpu < 32 && cpu < sif_get_cpu_count(ctx) && !CPU_ISSET(cpu, &allowed)) ++cpu;
    // The mask has 32 bits, so a higher number could not be expressed and the shift below would be
    // undefined. CPU 2, for example, gives the mask 4.
    ASSERT_LT(cpu, 32);

    sif_thread_attributes attributes{256 * 1024, 0, 1u << cpu, 0};
    sif_thread* t = start(&attributes, "pinned");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(probe.policy, SCHED_BATCH);
    EXPECT_TRUE(CPU_ISSET(cpu, &probe.affinity));
    // With more than 32 CPUs the mask cannot name them all, so the exact count is checked only
    // where it can.
    if (sif_get_cpu_count(ctx) <= 32) {
        EXPECT_EQ(CPU_COUNT(&probe.affinity), 1);
    }
    finish(t);

    sif_thread_attributes level3{0, 3, SIF_CPU_MASK_ANY, 0};
    t = start(&level3, "default policy");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(probe.policy, SCHED_OTHER);
    finish(t);
}

TEST(EventsAcrossThreads, SignalWakesABlockedWaiter) {
    sif_ctx* ctx = sif_context_create(0, 2, 0, nullptr, 0);
    sif_event* plain = sif_event_create(ctx, 1);
    sif_event* timed = sif_event_create(ctx, 1);
    // Neither result of a timed wait, so the 0 checked at the end must have been stored by the
    // waiter.
    std::atomic<int> timed_result{99};
    std::thread waiter([&] {
        sif_simp_event_wait(plain, 0);
        // The limit of 60 seconds turns a lost wake-up into a failed check instead of an endless
        // wait.
        timed_result = sif_simp_event_timedwait(timed, 0, 60u * 1000 * 1000);
    });
    // Gives the waiter time to block first. If it is slower, the signal is counted and the wait
    // returns at once, so the outcome does not depend on this pause.
    sif_msleep(20);
    sif_simp_event_signal(plain);
    sif_msleep(20);
    sif_simp_event_signal(timed);
    waiter.join();
    EXPECT_EQ(timed_result.load(), 0);
    sif_context_destroy(ctx);
}

TEST(EventsAcrossThreads, ManySignalsFromManyThreadsAreNotLost) {
    sif_ctx* ctx = sif_context_create(1, 1, 0, nullptr, 0);
    sif_event* e = sif_event_create(ctx, 1);
    sif_mutex* m = sif_mutex_create(ctx);
    int counter = 0;
    std::atomic<int> consumed{0};
    constexpr int kRounds = 2000;
    std::thread consumer([&] {
        // Each wake-up consumes whatever was counted; stop once every producer is done.
        const int64_t give_up = sif_get_timestamp_us(ctx) + 30 * 1000000;
        while (consumed.load() < kRounds && sif_get_timestamp_us(ctx) < give_up) {
            // One wake-up can stand for many signals, as the wait clears them all. The consumer
            // therefore copies the whole counter instead of adding one per wake-up.
            if (sif_simp_event_timedwait(e, 0, 100000) == 0) {
                sif_mutex_lock(m);
                consumed = counter;
                sif_mutex_unlock(m);
            }
        }
    });
    std::thread producers[4];
    for (auto& p : producers)
        p = std::thread([&] {
            // Four producers with 500 rounds each make the 2000 expected; the number of rounds has
            // to stay divisible by 4 for the totals to agree.
            for (int i = 0; i < kRounds / 4; ++i) {
                sif_mutex_lock(m);
                ++counter;
                sif_mutex_unlock(m);
                // Signalled after the increment. The other way round, the consumer could wake,
                // read the old value and never hear of the last increment.
                sif_simp_event_signal(e);
            }
        });
    for (auto& p : producers) p.join();
    consumer.join();
    EXPECT_EQ(counter, kRounds);
    EXPECT_EQ(consumed.load(), kRounds);
    sif_context_destroy(ctx);
}

}  // namespace
