// The research platform layer across threads: events, threads, task executors and
// lists shared between threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "research/platform.h"

namespace {

// A latch a task can block on until the test lets it go.
struct gate {
    // The event resets itself when a wait takes it, so one open() serves one pass(), and an open()
    // that comes first is kept.
    kavri_threads_cond_t* opened = kavri_threads_cond_create();
    ~gate() { kavri_threads_cond_destroy(opened); }
    void open() { kavri_threads_cond_signal(opened); }
    void pass() { kavri_threads_cond_wait_infinite(opened); }
};

// Order in which tasks ran, appended to on the executor's thread and read as a copy on the test's
// thread.
struct run_log {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(const std::string& name) {
        std::lock_guard<std::mutex> hold(mutex);
        names.push_back(name);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> hold(mutex);
        return names;
    }
};

TEST(ResearchEvents, WaitTimesOutAfterItsTimeAndKeepsAnEarlierSignal) {
    kavri_threads_cond_t* event = kavri_threads_cond_create();
    ASSERT_NE(event, nullptr);
    uint64_t start = get_time_ms();
    EXPECT_EQ(kavri_threads_cond_wait(event, 500), 0);
    // Checks the lower bound only: a loaded machine may wake the waiter late, but it must not
    // return early.
    EXPECT_GE(get_time_ms() - start, 500u);

    // Signalled with nobody waiting: the event has to remember it for the wait that follows.
    kavri_threads_cond_signal(event);
    start = get_time_ms();
    EXPECT_EQ(kavri_threads_cond_wait(event, 500), 1);
    EXPECT_LT(get_time_ms() - start, 500u);
    EXPECT_EQ(kavri_threads_cond_is_signaled(event), 0);  // auto-reset

    kavri_threads_cond_signal(event);
    EXPECT_EQ(kavri_threads_cond_is_signaled(event), 1);
    // Asking takes the signal, just as a wait does: the first call returns 1 and the second 0. The
    // query is therefore no harmless peek at an event another thread waits for.
    EXPECT_EQ(kavri_threads_cond_is_signaled(event), 0);
    kavri_threads_cond_destroy(event);
}

TEST(ResearchEvents, ASignalFromAnotherThreadEndsTheWait) {
    kavri_threads_cond_t* event = kavri_threads_cond_create();
    std::thread signaller([&] { kavri_threads_cond_signal(event); });
    // Holds whichever thread is first, because an early signal is kept. The minute is a limit for
    // the failing case, not an expected time.
    EXPECT_EQ(kavri_threads_cond_wait(event, 60000), 1);
    signaller.join();
    kavri_threads_cond_signal(event);
    kavri_threads_cond_wait_infinite(event);
    // The wait without a limit used up the signal too.
    EXPECT_EQ(kavri_threads_cond_is_signaled(event), 0);
    kavri_threads_cond_destroy(event);
}

// Starts at -1, so that an answer of 0 or 1 can only have come from the thread's routine.
struct thread_probe {
    std::atomic<int> library_thread{-1};
    kavri_threads_cond_t* done = kavri_threads_cond_create();
    ~thread_probe() { kavri_threads_cond_destroy(done); }
};

TEST(ResearchThreads, RunTheRoutineAndKnowTheyAreTheLibrarys) {
    // The test's own thread was not made by the library.
    EXPECT_EQ(kavri_threads_is_library_thread(), 0);
    thread_probe probe;
    kavri_threads_thread_t* thread = kavri_threads_create(
        [](void* argument) {
            auto* p = static_cast<thread_probe*>(argument);
            p->library_thread = kavri_threads_is_library_thread();
        },
        &probe);
    ASSERT_NE(thread, nullptr);
    // The routine has ended once this returns, so its answer can be read and the probe may go out
    // of scope.
    kavri_threads_join(thread);
    EXPECT_EQ(probe.library_thread.load(), 1);
    kavri_threads_join(thread);     // a second join does nothing
    kavri_threads_release(thread);  // nor does releasing a joined thread detach it again
}

TEST(ResearchThreads, ReleasedThreadsRunToTheirEnd) {
    thread_probe probe;
    kavri_threads_thread_t* thread = kavri_threads_create(
        [](void* argument) { kavri_threads_cond_signal(static_cast<thread_probe*>(argument)->done); }, &probe);
    ASSERT_NE(thread, nullptr);
    kavri_threads_release(thread);
    // A released thread is no longer there to be joined, so the event is the evidence that it ran.
    // The wait also keeps the probe in scope until the routine has signalled.
    kavri_threads_cond_wait_infinite(probe.done);
}

// The thread is cancelled while it holds a lock and runs no cancellation point:
// it goes on to release the lock and stops only at its next cancellation point.
struct cancel_probe {
    // The flags fix the order of events: holding says the lock is taken, go_on lets the thread
    // continue after the cancellation request, and released shows that it got past the unlock.
    kavri_threads_mutex_t* mutex = kavri_threads_mutex_create();
    std::atomic<bool> holding{false};
    std::atomic<bool> go_on{false};
    std::atomic<bool> released{false};
    ~cancel_probe() { kavri_threads_mutex_destroy(mutex); }
};

TEST(ResearchThreads, CancellationWaitsForACancellationPoint) {
    cancel_probe probe;
    kavri_threads_thread_t* thread = kavri_threads_create(
        [](void* argument) {
            auto* p = static_cast<cancel_probe*>(argument);
            kavri_threads_mutex_lock(p->mutex);
            p->holding = true;
            while (!p->go_on.load()) {
            }
            kavri_threads_mutex_unlock(p->mutex);
            p->released = true;
            // Not a sleep: a frame unwound by cancellation with a local whose address
            // was taken stays poisoned under AddressSanitizer.
            for (;;) pthread_testcancel();
        },
        &probe);
    ASSERT_NE(thread, nullptr);
    // The request must not come before the lock is taken, or the test would not cover a thread
    // cancelled while holding it.
    while (!probe.holding.load()) {
    }
    kavri_threads_terminate(thread);
    // Set only after the request was made, so the unlock runs with a cancellation pending.
    probe.go_on = true;
    kavri_threads_join(thread);
    kavri_threads_release(thread);
    EXPECT_TRUE(probe.released.load());
    // Had the thread died holding the mutex, this would not get the lock.
    EXPECT_EQ(kavri_threads_mutex_lock(probe.mutex), 0);
    kavri_threads_mutex_unlock(probe.mutex);
}

// A task that logs its name. With hold set it blocks until the gate opens, and ran is given where
// the test waits for the run by event.
struct named_task {
    run_log* log;
    std::string name;
    gate* hold = nullptr;
    kavri_threads_cond_t* ran = nullptr;
};

void run_named(void* argument) {
    auto* t = static_cast<named_task*>(argument);
    if (t->hold != nullptr) t->hold->pass();
    // Logged before the signal, so whoever waits for ran finds the name in the log.
    t->log->add(t->name);
    kavri_threads_cond_signal(t->ran);
}

// The context is made with the fixture, before SetUp() checks it, and destroyed after the test
// body has returned. Locals of the body are gone by then, so each test has to see its tasks
// finished or removed before it ends.
class Executor : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(context, nullptr); }
    void TearDown() override { kavri_tasks_context_destroy(context); }
    kavri_tasks_context_t* context = kavri_tasks_context_create();
};

TEST_F(Executor, OneShotTasksGoBeforeADuePeriodicTaskInTheOrderAdded) {
    run_log log;
    gate blocker;
    kavri_threads_cond_t* periodic_ran = kavri_threads_cond_create();
    // Keeps the executor busy while the other four tasks are added, so that the order is chosen
    // with all of them waiting.
    named_task first{&log, "blocker", &blocker};
    named_task periodic{&log, "periodic", nullptr, periodic_ran};
    named_task one{&log, "one"}, two{&log, "two"}, three{&log, "three"};
    kavri_tasks_task_t* tasks[] = {
        kavri_tasks_task_add(context, run_named, &first),
        kavri_tasks_task_add_periodic(context, run_named, &periodic, 60000),
        kavri_tasks_task_add(context, run_named, &one),
        kavri_tasks_task_add(context, run_named, &two),
        kavri_tasks_task_add(context, run_named, &three),
    };
    blocker.open();
    // The periodic task is expected last, so its signal means the log is complete.
    kavri_threads_cond_wait_infinite(periodic_ran);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"blocker", "one", "two", "three", "periodic"}));
    // Index 1 is the periodic task. It would stay in the list for its next run, and waiting for it
    // ends only once it has been removed.
    kavri_tasks_task_remove(context, tasks[1]);
    for (kavri_tasks_task_t* t : tasks) {
        // After the wait the task no longer uses the locals it was given.
        kavri_tasks_task_wait(t);
        kavri_tasks_task_release(context, t);
    }
    kavri_threads_cond_destroy(periodic_ran);
}

struct periodic_probe {
    static constexpr int runs_wanted = 3;
    std::atomic<int> runs{0};
    // Start of each counted run in microseconds; its size is what the early return in the task
    // protects.
    uint64_t starts_us[runs_wanted] = {};
    kavri_threads_cond_t* enough = kavri_threads_cond_create();
    ~periodic_probe() { kavri_threads_cond_destroy(enough); }
};

TEST_F(Executor, APeriodicTaskRunsEveryPeriodCountedFromTheStartOfARun) {
    // Each run takes half a period, so a period counted from the end of a run would
    // start the third run 300 ms later than one counted from the start.
    constexpr uint64_t period_ms = 300, run_ms = 150;
    periodic_probe probe;
    const uint64_t added_us = get_time_us();
    kavri_tasks_task_t* task = kavri_tasks_task_add_periodic(
        context,
        [](void* argument) {
            auto* p = static_cast<periodic_probe*>(argument);
            const int run = p->runs.load();
            // The task may be chosen again before the test removes it; a fourth run would write
            // past starts_us.
            if (run >= periodic_probe::runs_wanted) return;
            p->starts_us[run] = get_time_us();
            sleep_ms(run_ms);
            // fetch_add gives the old value, so the third run sees 2 + 1 == 3 and signals, once
            // its start is stored.
            if (p->runs.fetch_add(1) + 1 == periodic_probe::runs_wanted) kavri_threads_cond_signal(p->enough);
        },
        &probe, static_cast<int>(period_ms));
    kavri_threads_cond_wait_infinite(probe.enough);
    kavri_tasks_task_remove(context, task);
    kavri_tasks_task_wait(task);
    kavri_tasks_task_release(context, task);
    // The first run is due at once. The clock reads whole milliseconds and a run
    // starts a little after it was chosen, hence the slack below the period.
    EXPECT_LT(probe.starts_us[0] - added_us, period_ms * 1000);
    // With a 300 ms period, run 1 must start 250 to 450 ms after run 0, and run 2 after 550 to 750
    // ms. Counting from the end of a run would put run 2 at about 900 ms.
    for (uint64_t i = 1; i < periodic_probe::runs_wanted; ++i) {
        EXPECT_GE(probe.starts_us[i] - probe.starts_us[0], (i * period_ms - 50) * 1000) << i;
        EXPECT_LT(probe.starts_us[i] - probe.starts_us[0], (i * period_ms + run_ms) * 1000) << i;
    }
}

// A run the test can hold open: started tells that it has begun, release lets it end, and finished
// is set as its last step.
struct slow_run {
    gate release;
    kavri_threads_cond_t* started = kavri_threads_cond_create();
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    ~slow_run() { kavri_threads_cond_destroy(started); }
};

TEST_F(Executor, RemovingARunningTaskLetsTheRunFinishAndThenSignalsIt) {
    slow_run probe;
    kavri_tasks_task_t* task = kavri_tasks_task_add_periodic(
        context,
        [](void* argument) {
            auto* p = static_cast<slow_run*>(argument);
            p->runs++;
            kavri_threads_cond_signal(p->started);
            p->release.pass();
            p->finished = true;
        },
        &probe, 1);
    // Makes sure the removal meets a task that is running, not one still waiting for its turn.
    kavri_threads_cond_wait_infinite(probe.started);
    // Has to return while the run is still blocked: the gate is opened further down by this same
    // thread, so a removal that waited for the run would hang.
    kavri_tasks_task_remove(context, task);
    std::atomic<bool> finished_when_done{false};
    std::thread waiter([&] {
        kavri_tasks_task_wait(task);
        // Samples the flag the moment the wait returns. A wait that ended at the removal instead
        // of at the end of the run could read false here.
        finished_when_done = probe.finished.load();
    });
    probe.release.open();
    waiter.join();
    EXPECT_TRUE(finished_when_done.load());
    // Removed: it does not run again, though its period of 1 ms has long passed.
    kavri_tasks_task_t* marker = kavri_tasks_task_add(context, [](void*) {}, nullptr);
    // The executor has to pick work again to run the marker, with the removed task's period
    // already over.
    kavri_tasks_task_wait(marker);
    kavri_tasks_task_release(context, marker);
    EXPECT_EQ(probe.runs.load(), 1);
    kavri_tasks_task_remove(context, task);  // no longer in the list: nothing happens
    kavri_tasks_task_release(context, task);
}

TEST_F(Executor, TwoThreadsWaitingForOneTaskBothReturnAndLateWaitsReturnAtOnce) {
    gate blocker;
    kavri_tasks_task_t* task = kavri_tasks_task_add(context, [](void* g) { static_cast<gate*>(g)->pass(); }, &blocker);
    std::thread a([&] { kavri_tasks_task_wait(task); });
    std::thread b([&] { kavri_tasks_task_wait(task); });
    blocker.open();
    a.join();
    b.join();
    // The end of a task stays recorded for later waits, unlike an event, whose signal is used up
    // by one of them.
    kavri_tasks_task_wait(task);
    kavri_tasks_task_release(context, task);
}

// A task that queues its own successor: steps 1 to 4 each add the next, and the fifth signals.
struct chain {
    kavri_tasks_context_t* context;
    std::atomic<int> depth{0};
    kavri_threads_cond_t* done = kavri_threads_cond_create();
    ~chain() { kavri_threads_cond_destroy(done); }

    static void step(void* argument) {
        auto* c = static_cast<chain*>(argument);
        if (++c->depth == 5) {
            kavri_threads_cond_signal(c->done);
            return;
        }
        // Adding from inside a task must not need the executor to be idle, or this would block for
        // good. The creator's reference is given up at once; the executor still runs the task.
        kavri_tasks_task_release(c->context, kavri_tasks_task_add(c->context, step, c));
    }
};

TEST_F(Executor, TasksMayAddTasksToTheirOwnExecutor) {
    chain probe{context};
    kavri_tasks_task_release(context, kavri_tasks_task_add(context, chain::step, &probe));
    kavri_threads_cond_wait_infinite(probe.done);
    EXPECT_EQ(probe.depth.load(), 5);
}

// One-shot tasks that keep one queued at every choice (each adds the next) and
// a periodic task that is due meanwhile.
struct endless_requests {
    kavri_tasks_context_t* context;
    std::atomic<int> runs{0};
    // -1 until the periodic task has run, then the number of requests that ran before its first
    // run.
    std::atomic<int> runs_when_periodic_ran{-1};
    kavri_threads_cond_t* periodic_ran = kavri_threads_cond_create();
    kavri_threads_cond_t* ended = kavri_threads_cond_create();
    ~endless_requests() {
        kavri_threads_cond_destroy(periodic_ran);
        kavri_threads_cond_destroy(ended);
    }

    // The chain ends with the first request after the periodic run.
    static void request(void* argument) {
        auto* r = static_cast<endless_requests*>(argument);
        ++r->runs;
        // The limit of 100 ends the chain even if the periodic task is starved; the test then
        // fails on the count instead of hanging.
        if (r->runs_when_periodic_ran.load() < 0 && r->runs.load() < 100)
            kavri_tasks_task_release(r->context, kavri_tasks_task_add(r->context, request, r));
        else
            kavri_threads_cond_signal(r->ended);
    }
    static void periodic(void* argument) {
        auto* r = static_cast<endless_requests*>(argument);
        // Keeps the first value only, so that a later run could not overwrite it.
        if (r->runs_when_periodic_ran.load() < 0) r->runs_when_periodic_ran = r->runs.load();
        kavri_threads_cond_signal(r->periodic_ran);
    }
};

TEST_F(Executor, ADuePeriodicTaskRunsAfterAtMostSixteenOneShotTasks) {
    // The periodic task becomes due while a first one-shot runs, so it is the
    // requests after it that count.
    struct blocking {
        gate hold;
        kavri_threads_cond_t* running = kavri_threads_cond_create();
        ~blocking() { kavri_threads_cond_destroy(running); }
        static void run(void* argument) {
            auto* b = static_cast<blocking*>(argument);
            kavri_threads_cond_signal(b->running);
            b->hold.pass();
        }
    } blocker;
    endless_requests r{context};
    kavri_tasks_task_t* held = kavri_tasks_task_add(context, blocking::run, &blocker);
    // With the blocker already running, it is not among the one-shots chosen while the periodic
    // task is due.
    kavri_threads_cond_wait_infinite(blocker.running);
    kavri_tasks_task_t* periodic = kavri_tasks_task_add_periodic(context, endless_requests::periodic, &r, 60000);
    kavri_tasks_task_release(context, kavri_tasks_task_add(context, endless_requests::request, &r));
    blocker.hold.open();
    kavri_threads_cond_wait_infinite(r.periodic_ran);
    // The last request still uses r after the periodic run, so r must not go out of scope before
    // the chain has ended.
    kavri_threads_cond_wait_infinite(r.ended);
    // Requests 1 to 16 run, the periodic task records 16, and request 17 sees that value and ends
    // the chain.
    EXPECT_EQ(r.runs_when_periodic_ran.load(), 16);
    kavri_tasks_task_remove(context, periodic);
    for (kavri_tasks_task_t* t : {held, periodic}) {
        kavri_tasks_task_wait(t);
        kavri_tasks_task_release(context, t);
    }
}

TEST(ExecutorDestroy, RunsEveryQueuedOneShotTask) {
    // Destroyed at once, often before its worker first waited.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> runs{0};
        kavri_tasks_context_t* context = kavri_tasks_context_create();
        ASSERT_NE(context, nullptr);
        for (int i = 0; i < 5; ++i)
            kavri_tasks_task_release(context, kavri_tasks_task_add(context, [](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &runs));
        // Must run what is still queued before it returns: the counter belongs to this round, and
        // a later task would write to an object that is gone.
        kavri_tasks_context_destroy(context);
        ASSERT_EQ(runs.load(), 5) << "round " << round;
    }
}

TEST(ExecutorDestroy, RunsNoUnduePeriodicTaskAndWakesItsWaiters) {
    kavri_tasks_context_t* context = kavri_tasks_context_create();
    struct counted {
        std::atomic<int> runs{0};
        // The struct has no destructor, so the event is destroyed by hand at the end of the test.
        kavri_threads_cond_t* ran = kavri_threads_cond_create();
    } periodic;
    kavri_tasks_task_t* task = kavri_tasks_task_add_periodic(
        context,
        [](void* argument) {
            auto* c = static_cast<counted*>(argument);
            c->runs++;
            kavri_threads_cond_signal(c->ran);
        },
        &periodic, 60000);
    // The first run is due at once and the next a minute later, so the task is not due when the
    // executor is destroyed.
    kavri_threads_cond_wait_infinite(periodic.ran);
    std::atomic<int> one_shots{0};
    for (int i = 0; i < 3; ++i)
        kavri_tasks_task_release(context, kavri_tasks_task_add(context, [](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &one_shots));
    kavri_tasks_context_destroy(context);
    EXPECT_EQ(periodic.runs.load(), 1);
    EXPECT_EQ(one_shots.load(), 3);
    kavri_tasks_task_wait(task);               // left the list with the executor
    kavri_tasks_task_release(nullptr, task);   // the creator's reference outlives it
    kavri_threads_cond_destroy(periodic.ran);
}

TEST(ExecutorThreads, TasksAddedRemovedAndReleasedFromSeveralThreads) {
    kavri_tasks_context_t* context = kavri_tasks_context_create();
    std::atomic<int> runs{0};
    auto count = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Periods of 1, 2 and 3 ms in turn, short enough for runs to coincide with the
                // removals.
                kavri_tasks_task_t* periodic = kavri_tasks_task_add_periodic(context, count, &runs, 1 + (i % 3));
                kavri_tasks_task_t* once = kavri_tasks_task_add(context, count, &runs);
                // Half of the one-shots are removed, at a moment when they may be waiting, running
                // or done. In the same turn threads 0 and 2 do the opposite of threads 1 and 3.
                if ((i + t) % 2 == 0) kavri_tasks_task_remove(context, once);
                kavri_tasks_task_remove(context, periodic);
                kavri_tasks_task_wait(periodic);
                // Has to return whether the task ran or was removed before it could.
                kavri_tasks_task_wait(once);
                kavri_tasks_task_release(context, periodic);
                kavri_tasks_task_release(context, once);
            }
        });
    }
    for (auto& t : threads) t.join();
    kavri_tasks_context_destroy(context);
    // The exact number depends on timing, but the 400 one-shots that are not removed (4 threads
    // with 100 each) run in any case.
    EXPECT_GT(runs.load(), 0);
}

// Match function for the list: the stored item comes first, the key searched for second, and
// nonzero means equal.
int same_number(const void* item, const void* key) { return *static_cast<const int*>(item) == *static_cast<const int*>(key); }

TEST(LinkedListThreads, EachItemIsTakenByExactlyOneThread) {
    constexpr int count = 400;
    kavri_linked_list_t* list = kavri_linked_list_create();
    // Created at full size, because the list holds pointers to the elements and a growing vector
    // would move them.
    std::vector<int> numbers(count);
    for (int i = 0; i < count; ++i) {
        numbers[i] = i;
        kavri_linked_list_add(list, &numbers[i], nullptr);
    }
    std::atomic<int> taken[count] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < count; ++i) {
                // All threads ask for the same numbers in the same order, so they compete for each
                // item; a thread that comes too late gets null and counts nothing.
                if (void* item = kavri_linked_list_take(list, same_number, &i)) taken[*static_cast<int*>(item)]++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 2 would mean that two threads got the same item, 0 that an item was lost.
    for (int i = 0; i < count; ++i) EXPECT_EQ(taken[i].load(), 1) << i;
    EXPECT_EQ(kavri_linked_list_is_empty(list), 1);
    kavri_linked_list_destroy(list);
}

}  // namespace
