/*
 * Hands out mutexes, events and threads over POSIX threads from fixed slots in one memory block,
 * with helpers for sleeping, clocks and random bytes. The block holds a header, then the mutex,
 * event and thread arrays; creating an object scans its array for a free slot under the context
 * lock and returns null when none is left. An event counts signals up to a threshold under its own
 * lock, and a finished wait sets the count back to zero. A new thread first passes through the
 * context lock, so it runs the caller's function only once its creator has accepted it.
 */
#include "sif/sif.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

struct sif_ctx {
    pthread_mutex_t lock;  // guards slot allocation, release and lookup
    size_t total_size;
    int32_t priorities[SIF_PRIORITY_LEVELS];
    int32_t mutex_count;
    int32_t event_count;
    int32_t thread_count;
    int32_t cpu_count;
    // 1 when sif_context_create allocated the block, 0 when the caller supplied it; only an owned
    // block is freed.
    int32_t owned;
    sif_mutex* mutexes;
    sif_event* events;
    sif_thread* threads;
};

// The ctx pointer lets sif_mutex_destroy find the context lock from the mutex alone.
struct sif_mutex {
    sif_ctx* ctx;
    pthread_mutex_t os_mutex;
    int32_t in_use;
};

// The lock guards count, and cond is waited on with that same lock. The threshold is fixed at
// creation and is at least 1.
struct sif_event {
    sif_ctx* ctx;
    pthread_cond_t cond;
    pthread_mutex_t lock;
    int32_t in_use;
    int32_t threshold;
    uint32_t count;
};

namespace {
// A thread slot is reserved while a failed start is being undone: nobody may take
// it, and its thread must not run the start function.
enum : int32_t { SLOT_FREE = 0, SLOT_IN_USE = 1, SLOT_ABANDONED = 2 };
}  // namespace

// A free slot is zeroed, which also makes in_use equal to SLOT_FREE. The slot's address is the
// caller's handle, so it must not be used after a successful join, when another thread may take
// the slot.
struct sif_thread {
    sif_ctx* ctx;
    void* user_data;
    sif_thread_func start;
    char name[SIF_THREAD_NAME_SIZE];
    pthread_t os_thread;
    int32_t in_use;
};

// Callers reserve storage by the published figures, so the real slots must fit them.
static_assert(sizeof(sif_ctx) <= SIF_CONTEXT_HEADER_SIZE);
static_assert(sizeof(sif_mutex) <= SIF_MUTEX_SLOT_SIZE);
static_assert(sizeof(sif_event) <= SIF_EVENT_SLOT_SIZE);
static_assert(sizeof(sif_thread) <= SIF_THREAD_SLOT_SIZE);
// The arrays lie back to back with no padding between them, so each slot size has to suit the
// alignment of the array that follows.
static_assert(SIF_CONTEXT_HEADER_SIZE % alignof(sif_mutex) == 0 &&
              SIF_MUTEX_SLOT_SIZE % alignof(sif_event) == 0 &&
              SIF_EVENT_SLOT_SIZE % alignof(sif_thread) == 0 &&
              SIF_THREAD_SLOT_SIZE % alignof(sif_mutex) == 0 && alignof(sif_ctx) <= 8);

namespace {

// Steps by the published slot size, not by sizeof(Slot). Plain pointer arithmetic would miss the
// layout wherever the real struct is smaller than its slot.
template <typename Slot, size_t Stride>
Slot* slot_at(Slot* first, int index) {
    return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(first) +
                                   Stride * static_cast<size_t>(index));
}

sif_mutex* mutex_at(const sif_ctx* ctx, int i) {
    return slot_at<sif_mutex, SIF_MUTEX_SLOT_SIZE>(ctx->mutexes, i);
}
sif_event* event_at(const sif_ctx* ctx, int i) {
    return slot_at<sif_event, SIF_EVENT_SLOT_SIZE>(ctx->events, i);
}
sif_thread* thread_at(const sif_ctx* ctx, int i) {
    return slot_at<sif_thread, SIF_THREAD_SLOT_SIZE>(ctx->threads, i);
}

// Holds the context lock for a scope, so that early returns release it. It keeps its own ctx
// pointer, so a slot may be wiped while the guard is alive.
struct ContextLock {
    explicit ContextLock(sif_ctx* c) : ctx(c) { pthread_mutex_lock(&ctx->lock); }
    ~ContextLock() { pthread_mutex_unlock(&ctx->lock); }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
    sif_ctx* ctx;
};

// Whole microseconds, rounded down: 12 s and 345,678,901 ns give 12,345,678. A failed clock read
// gives 0.
int64_t clock_us(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Spreads the levels over the SCHED_FIFO range in sixths, with the two ends pinned to min and max.
// With the Linux range of 1 to 99, level 1 is 1 + 99 / 6 = 17 and level 3 is 1 + 297 / 6 = 50.
void fill_priorities(sif_ctx* ctx) {
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    const int range = max - min + 1;
    ctx->priorities[0] = min;
    for (int k = 1; k < SIF_PRIORITY_LEVELS - 1; ++k) ctx->priorities[k] = min + (k * range) / 6;
    ctx->priorities[SIF_PRIORITY_LEVELS - 1] = max;
}

// The 32 mask bits repeat for every further 32 processors: with 40 of them, bit 1 selects
// processors 1 and 33. start_os_thread builds its set by the same rule, so the two must change
// together.
bool mask_selects_online_cpu(uint32_t mask, int cpu_count) {
    for (int i = 0; i < cpu_count; ++i)
        if (mask & (1u << (i % 32))) return true;
    return false;
}

}  // namespace

// ---- Context --------------------------------------------------------------------

sif_ctx* sif_context_create(int mutex_count, int event_count, int thread_count, void* memory,
                            size_t size) {
    // Negative counts would shrink the block below its header.
    if (mutex_count < 0 || event_count < 0 || thread_count < 0) return nullptr;
    const size_t total = SIF_CONTEXT_SIZE(mutex_count, event_count, thread_count);

    void* block = memory;
    if (block != nullptr) {
        // The size is compared before the memory is touched; a larger block is accepted, and only
        // the computed total is used.
        if (total > size) return nullptr;
        // Slots count as free because in_use is zero, so memory from the caller must be cleared
        // just as calloc clears an owned block.
        std::memset(block, 0, total);
    } else {
        block = std::calloc(1, total);
        if (block == nullptr) return nullptr;
    }

    auto* bytes = static_cast<unsigned char*>(block);
    auto* ctx = new (block) sif_ctx{};
    ctx->owned = memory == nullptr ? 1 : 0;
    ctx->mutexes = reinterpret_cast<sif_mutex*>(bytes + SIF_CONTEXT_HEADER_SIZE);
    ctx->events = reinterpret_cast<sif_event*>(bytes + SIF_CONTEXT_HEADER_SIZE +
                                               SIF_MUTEX_SLOT_SIZE * static_cast<size_t>(mutex_count));
    ctx->threads = reinterpret_cast<sif_thread*>(
        reinterpret_cast<unsigned char*>(ctx->events) +
        SIF_EVENT_SLOT_SIZE * static_cast<size_t>(event_count));
    if (pthread_mutex_init(&ctx->lock, nullptr) != 0) {
        if (ctx->owned) std::free(block);
        return nullptr;
    }
    ctx->total_size = total;
    ctx->mutex_count = mutex_count;
    ctx->event_count = event_count;
    ctx->thread_count = thread_count;
    ctx->cpu_count = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    fill_priorities(ctx);
    return ctx;
}

// Destroys the mutexes and events still in use, then the context lock. Threads are not joined
// here: join them first, since their slots lie in this block and a starting thread takes the
// context lock.
void sif_context_destroy(sif_ctx* ctx) {
    if (ctx == nullptr) return;
    for (int i = 0; i < ctx->event_count; ++i) {
        sif_event* e = event_at(ctx, i);
        if (e->in_use) {
            pthread_mutex_destroy(&e->lock);
            pthread_cond_destroy(&e->cond);
        }
    }
    for (int i = 0; i < ctx->mutex_count; ++i) {
        sif_mutex* m = mutex_at(ctx, i);
        if (m->in_use) pthread_mutex_destroy(&m->os_mutex);
    }
    pthread_mutex_destroy(&ctx->lock);
    if (ctx->owned) std::free(ctx);
}

size_t sif_context_get_size(const sif_ctx* ctx) { return ctx->total_size; }

int sif_get_cpu_count(const sif_ctx* ctx) { return ctx->cpu_count; }

// ---- Mutexes --------------------------------------------------------------------

sif_mutex* sif_mutex_create(sif_ctx* ctx) {
    ContextLock guard(ctx);
    for (int i = 0; i < ctx->mutex_count; ++i) {
        sif_mutex* m = mutex_at(ctx, i);
        if (m->in_use) continue;
        // in_use is set only after this succeeds, so a failed initialisation leaves the slot free.
        if (pthread_mutex_init(&m->os_mutex, nullptr) != 0) return nullptr;
        m->ctx = ctx;
        m->in_use = SLOT_IN_USE;
        return m;
    }
    return nullptr;
}

// Returns the pthread error code, 0 on success. The context lock covers both steps, so
// sif_mutex_create cannot take the slot between them.
int sif_mutex_destroy(sif_mutex* mutex) {
    ContextLock guard(mutex->ctx);
    const int rc = pthread_mutex_destroy(&mutex->os_mutex);
    // A mutex the OS refused to destroy (still locked) must not be initialised again.
    if (rc == 0) mutex->in_use = SLOT_FREE;
    return rc;
}

int sif_mutex_lock(sif_mutex* mutex) { return pthread_mutex_lock(&mutex->os_mutex); }

// Turns the pthread convention round: 1 means locked, and 0 means busy or failed.
int sif_mutex_try_lock(sif_mutex* mutex) {
    return pthread_mutex_trylock(&mutex->os_mutex) == 0 ? 1 : 0;
}

int sif_mutex_unlock(sif_mutex* mutex) { return pthread_mutex_unlock(&mutex->os_mutex); }

sif_ctx* sif_mutex_get_context(const sif_mutex* mutex) { return mutex->ctx; }

// ---- Events ---------------------------------------------------------------------

sif_event* sif_event_create(sif_ctx* ctx, int threshold) {
    // A threshold below 1 would make an event that is always or never signalled.
    if (threshold < 1) return nullptr;
    ContextLock guard(ctx);
    for (int i = 0; i < ctx->event_count; ++i) {
        sif_event* e = event_at(ctx, i);
        if (e->in_use) continue;
        // Timed waits run on the monotonic clock: a step of the system time
        // neither ends them early nor stretches them.
        pthread_condattr_t attributes;
        if (pthread_condattr_init(&attributes) != 0) return nullptr;
        const bool clocked = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                             pthread_cond_init(&e->cond, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
        if (!clocked) return nullptr;
        if (pthread_mutex_init(&e->lock, nullptr) != 0) {
            // The condition variable already exists at this point and the slot stays free, so it
            // must be undone here.
            pthread_cond_destroy(&e->cond);
            return nullptr;
        }
        e->ctx = ctx;
        e->threshold = threshold;
        e->in_use = SLOT_IN_USE;
        e->count = 0;
        return e;
    }
    return nullptr;
}

// No thread may still be waiting on the event. The slot is marked free only after both OS objects
// are gone, so sif_event_create cannot initialise them again too early.
void sif_event_destroy(sif_event* event) {
    pthread_mutex_destroy(&event->lock);
    pthread_cond_destroy(&event->cond);
    ContextLock guard(event->ctx);
    event->in_use = SLOT_FREE;
    event->count = 0;
}

sif_ctx* sif_event_get_context(const sif_event* event) { return event->ctx; }

// Opens a section in which the caller may change its own data along with the event;
// sif_adv_event_unlock closes it, with or without a signal.
void sif_adv_event_lock(sif_event* event) { pthread_mutex_lock(&event->lock); }

// With a threshold of 3, the third signal wakes a waiter and a fourth only raises the count to 4.
// A zero signal argument just unlocks and leaves the count alone.
void sif_adv_event_unlock(sif_event* event, int signal) {
    // One waiter is woken only when the count reaches the threshold exactly. The
    // wake-up is given before the lock goes: a woken waiter may destroy the event as
    // soon as it can take the lock.
    if (signal && ++event->count == static_cast<uint32_t>(event->threshold))
        pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->lock);
}

// Call with the event locked; the lock is dropped while sleeping and held again on return. With
// reset, earlier signals are discarded; without it, enough earlier signals let the call return at
// once.
void sif_adv_event_wait(sif_event* event, int reset) {
    if (reset) event->count = 0;
    // A loop, because a condition variable may wake without a signal.
    while (event->count < static_cast<uint32_t>(event->threshold))
        pthread_cond_wait(&event->cond, &event->lock);
    event->count = 0;
}

// Returns 0 when the threshold was reached and -1 otherwise. The count goes back to zero either
// way: with a threshold of 3, two signals before a timeout are lost and the next wait needs three
// new ones.
int sif_adv_event_timedwait(sif_event* event, int reset, uint32_t timeout_us) {
    if (reset) event->count = 0;
    const uint32_t threshold = static_cast<uint32_t>(event->threshold);
    int result = -1;
    // A zero timeout only checks the count and never sleeps.
    if (timeout_us == 0) {
        result = event->count >= threshold ? 0 : -1;
    } else {
        // A fixed deadline, so repeated wake-ups do not extend the wait. At 5,999,900 us, a
        // timeout of 200 gives 6,000,100, that is 6 s and 100,000 ns. The clock must match the one
        // set on cond in sif_event_create.
        const int64_t deadline = clock_us(CLOCK_MONOTONIC) + timeout_us;
        timespec ts;
        ts.tv_sec = static_cast<time_t>(deadline / 1000000);
        ts.tv_nsec = static_cast<long>(deadline % 1000000) * 1000;
        for (;;) {
            if (event->count >= threshold) {
                result = 0;
                break;
            }
            // Anything but a plain wake-up ends the wait, so an OS error cannot spin.
            if (pthread_cond_timedwait(&event->cond, &event->lock, &ts) != 0) break;
        }
    }
    event->count = 0;
    return result;
}

void sif_simp_event_signal(sif_event* event) {
    sif_adv_event_lock(event);
    sif_adv_event_unlock(event, 1);
}

// Locks around the wait and unlocks with signal 0, so that leaving does not itself count as a
// signal.
void sif_simp_event_wait(sif_event* event, int reset) {
    sif_adv_event_lock(event);
    sif_adv_event_wait(event, reset);
    sif_adv_event_unlock(event, 0);
}

int sif_simp_event_timedwait(sif_event* event, int reset, uint32_t timeout_us) {
    sif_adv_event_lock(event);
    const int result = sif_adv_event_timedwait(event, reset, timeout_us);
    sif_adv_event_unlock(event, 0);
    return result;
}

// ---- Threads --------------------------------------------------------------------

namespace {

// Blocks the termination signals in this thread, so that the process receives them on some other
// thread.
void* thread_main(void* arg) {
    auto* slot = static_cast<sif_thread*>(arg);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // The creator holds the context lock until it has decided; a thread whose
    // creation failed after the start never runs the caller's code.
    int32_t state;
    {
        ContextLock guard(slot->ctx);
        // Taking the lock waits for sif_thread_create to decide. The thread then sees SLOT_IN_USE
        // if it was accepted, or another state if the start is being undone.
        state = slot->in_use;
    }
    if (state == SLOT_IN_USE) slot->start(slot, slot->name, slot->user_data);
    return nullptr;
}

// Starts the OS thread for a filled slot; false when anything failed. `started`
// tells whether a thread is running that must be joined.
bool start_os_thread(sif_ctx* ctx, sif_thread* slot, const sif_thread_attributes* attributes,
                     bool* started) {
    *started = false;
    if (attributes == nullptr) {
        *started = pthread_create(&slot->os_thread, nullptr, thread_main, slot) == 0;
        return *started;
    }

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = true;
    if (attributes->stack_size != 0)
        ok = pthread_attr_setstacksize(&attr, attributes->stack_size) == 0;
    // Shares the repeating mask rule of mask_selects_online_cpu, which has already refused a mask
    // that would leave this set empty.
    if (ok && attributes->cpu_mask != SIF_CPU_MASK_ANY) {
        cpu_set_t cpus;  // 1,024 processors
        CPU_ZERO(&cpus);
        for (int i = 0; i < ctx->cpu_count && i < CPU_SETSIZE; ++i)
            if (attributes->cpu_mask & (1u << (i % 32))) CPU_SET(i, &cpus);
        ok = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0;
    }
    // Without root the real-time request is not an error; the thread is started with normal
    // scheduling instead.
    const bool real_time = attributes->real_time == 1 && getuid() == 0;
    if (ok && real_time) {
        sched_param param{};
        param.sched_priority = ctx->priorities[attributes->priority_level];
        // Without explicit scheduling the new thread would inherit its creator's policy, and the
        // two settings after this would be ignored.
        ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
             pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 &&
             pthread_attr_setschedparam(&attr, &param) == 0;
    }
    // started is kept apart from ok because a later step can still fail while the thread is
    // already running and has to be joined.
    if (ok) ok = *started = pthread_create(&slot->os_thread, &attr, thread_main, slot) == 0;
    // Levels 0 to 2 without real time move to SCHED_BATCH, which requires priority 0. The results
    // are ignored, so a refusal leaves the thread with its former scheduling.
    if (ok && !real_time && attributes->priority_level <= 2) {
        int policy;
        sched_param param{};
        if (pthread_getschedparam(slot->os_thread, &policy, &param) == 0) {
            param.sched_priority = 0;
            pthread_setschedparam(slot->os_thread, SCHED_BATCH, &param);
        }
    }
    if (pthread_attr_destroy(&attr) != 0) ok = false;
    return ok;
}

}  // namespace

sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_func start,
                              const sif_thread_attributes* attributes, const char* name,
                              void* user_data) {
    if (ctx == nullptr || start == nullptr || name == nullptr) return nullptr;
    if (attributes != nullptr) {
        if (attributes->priority_level >= SIF_PRIORITY_LEVELS) return nullptr;
        if (attributes->cpu_mask != SIF_CPU_MASK_ANY &&
            !mask_selects_online_cpu(attributes->cpu_mask, ctx->cpu_count))
            return nullptr;
    }

    // Locked by hand rather than with ContextLock, because the failure path has to let go of the
    // lock in the middle. While it is held, the new thread waits in thread_main.
    pthread_mutex_lock(&ctx->lock);
    sif_thread* slot = nullptr;
    for (int i = 0; i < ctx->thread_count && slot == nullptr; ++i)
        if (thread_at(ctx, i)->in_use == SLOT_FREE) slot = thread_at(ctx, i);
    if (slot == nullptr) {
        pthread_mutex_unlock(&ctx->lock);
        return nullptr;
    }
    slot->ctx = ctx;
    slot->start = start;
    slot->user_data = user_data;
    // A longer name is cut to fit the slot, and strncpy fills the rest of a shorter one with
    // zeros.
    std::strncpy(slot->name, name, sizeof slot->name - 1);
    slot->name[sizeof slot->name - 1] = '\0';

    bool started = false;
    bool ok = start_os_thread(ctx, slot, attributes, &started);
    if (ok) {
        // Linux limits a thread name to 15 characters and a terminator, so the OS may show a
        // shorter name than the slot keeps.
        char os_name[16];
        std::memcpy(os_name, slot->name, sizeof os_name - 1);
        os_name[sizeof os_name - 1] = '\0';
        const int rc = pthread_setname_np(slot->os_thread, os_name);
        // ENOENT and ESRCH are tolerated; any other naming error undoes the start.
        ok = rc == 0 || rc == ENOENT || rc == ESRCH;
    }
    if (ok) {
        slot->in_use = SLOT_IN_USE;
        pthread_mutex_unlock(&ctx->lock);
        return slot;
    }

    if (started) {
        // Keep the slot reserved while the thread, which will not run the start
        // function, finishes.
        slot->in_use = SLOT_ABANDONED;
        // The lock must go before the join: the thread needs it in thread_main to finish, so
        // joining while holding it would deadlock.
        pthread_mutex_unlock(&ctx->lock);
        pthread_join(slot->os_thread, nullptr);
        pthread_mutex_lock(&ctx->lock);
    }
    // Zeroing sets in_use to SLOT_FREE, so the slot can be taken again.
    std::memset(static_cast<void*>(slot), 0, sizeof *slot);
    pthread_mutex_unlock(&ctx->lock);
    return nullptr;
}

// The join runs without the context lock, since the thread may still need it to start and other
// calls would stall meanwhile. On failure the slot stays in use and the pthread error is returned.
int sif_thread_join(sif_thread* thread) {
    const int rc = pthread_join(thread->os_thread, nullptr);
    if (rc != 0) return rc;
    sif_ctx* ctx = thread->ctx;
    ContextLock guard(ctx);
    std::memset(static_cast<void*>(thread), 0, sizeof *thread);
    return 0;
}

// Compares with the stored name, so a name that was cut at creation is not found by its full form.
// With duplicates the lowest slot wins. The handle lasts only until that thread is joined.
sif_thread* sif_thread_get(sif_ctx* ctx, const char* name) {
    if (ctx == nullptr || name == nullptr) return nullptr;
    ContextLock guard(ctx);
    for (int i = 0; i < ctx->thread_count; ++i) {
        sif_thread* t = thread_at(ctx, i);
        if (t->in_use == SLOT_IN_USE && std::strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

sif_ctx* sif_thread_get_context(const sif_thread* thread) { return thread->ctx; }

// ---- Other ----------------------------------------------------------------------

void sif_msleep(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    // nanosleep writes the unslept time back into left, so a signal resumes the rest instead of
    // restarting the whole sleep. For 1,500 ms it begins with 1 s and 500,000,000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Monotonic time suits measuring intervals; it is not a date and must not be compared with
// sif_get_date_us, which follows the system clock and can jump.
int64_t sif_get_timestamp_us(const sif_ctx*) { return clock_us(CLOCK_MONOTONIC); }

int64_t sif_get_date_us(void) { return clock_us(CLOCK_REALTIME); }

// Returns 0 once the whole length is filled and -1 on failure, when the buffer may be partly
// written and must not be used. A length of zero or less writes nothing, but the device must still
// open.
int sif_get_random_data(const sif_ctx*, void* buffer, int length) {
    if (length > 0 && buffer == nullptr) return -1;
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    int result = 0;
    while (left > 0) {
        // A short read is not an error: the loop goes on until left is zero, and only a read that
        // yields nothing fails.
        const size_t got = std::fread(p, 1, left, f);
        if (got == 0) {
            result = -1;
            break;
        }
        p += got;
        left -= got;
    }
    std::fclose(f);
    return result;
}
