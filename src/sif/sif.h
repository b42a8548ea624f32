// System interface: mutexes, counted events and named threads drawn from fixed
// slot pools inside one caller-owned block, plus clocks, sleep and random bytes.
// Nothing here allocates after sif_context_create and nothing logs.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct sif_ctx sif_ctx;
typedef struct sif_mutex sif_mutex;
typedef struct sif_event sif_event;
typedef struct sif_thread sif_thread;

// The start function gets its slot, the slot's name and the user data.
typedef void (*sif_thread_func)(sif_thread* thread, char* name, void* user_data);

enum {
    SIF_CONTEXT_HEADER_SIZE = 128,
    SIF_MUTEX_SLOT_SIZE = 56,
    SIF_EVENT_SLOT_SIZE = 112,
    SIF_THREAD_SLOT_SIZE = 72,
    SIF_THREAD_NAME_SIZE = 32,  // 31 characters and the terminator
    SIF_PRIORITY_LEVELS = 7,
};

#define SIF_CPU_MASK_ANY 0xffffffffu

// Bytes a context with these pool sizes occupies; use it to reserve storage.
#define SIF_CONTEXT_SIZE(mutexes, events, threads)                                  \
    ((size_t)SIF_CONTEXT_HEADER_SIZE + (size_t)SIF_MUTEX_SLOT_SIZE * (size_t)(mutexes) + \
     (size_t)SIF_EVENT_SLOT_SIZE * (size_t)(events) + (size_t)SIF_THREAD_SLOT_SIZE * (size_t)(threads))

typedef struct sif_thread_attributes {
    uint32_t stack_size;      // 0 keeps the system default
    uint32_t priority_level;  // 0 to 6
    uint32_t cpu_mask;        // bit i allows processor i (mod 32); SIF_CPU_MASK_ANY sets no affinity
    int32_t real_time;        // 1 asks for SCHED_FIFO (honoured only for root)
} sif_thread_attributes;

// Context. Caller memory must be 8-byte aligned and at least SIF_CONTEXT_SIZE bytes;
// with memory NULL the block is allocated and `size` is ignored.
sif_ctx* sif_context_create(int mutex_count, int event_count, int thread_count, void* memory,
                            size_t size);
// Every thread of the context must have been joined before.
void sif_context_destroy(sif_ctx* ctx);
size_t sif_context_get_size(const sif_ctx* ctx);
int sif_get_cpu_count(const sif_ctx* ctx);

// Mutexes (not recursive). Results are the OS results; try_lock gives 1 when taken.
sif_mutex* sif_mutex_create(sif_ctx* ctx);
int sif_mutex_destroy(sif_mutex* mutex);
int sif_mutex_lock(sif_mutex* mutex);
int sif_mutex_try_lock(sif_mutex* mutex);
int sif_mutex_unlock(sif_mutex* mutex);
sif_ctx* sif_mutex_get_context(const sif_mutex* mutex);

// Counted events: signalled while the count is at or above the threshold; a
// finished wait clears the count. Time-outs are microseconds of the monotonic
// clock, so that a step of the system time does not end a wait early or late.
sif_event* sif_event_create(sif_ctx* ctx, int threshold);
void sif_event_destroy(sif_event* event);
sif_ctx* sif_event_get_context(const sif_event* event);

void sif_simp_event_signal(sif_event* event);
void sif_simp_event_wait(sif_event* event, int reset);
// 0 when signalled, -1 on time-out; a time-out of 0 only polls.
int sif_simp_event_timedwait(sif_event* event, int reset, uint32_t timeout_us);

// The caller holds the event's lock around its own sequence.
void sif_adv_event_lock(sif_event* event);
void sif_adv_event_unlock(sif_event* event, int signal);
void sif_adv_event_wait(sif_event* event, int reset);
int sif_adv_event_timedwait(sif_event* event, int reset, uint32_t timeout_us);

// Threads. The name keeps 31 characters; the OS sees the first 15. SIGTERM,
// SIGINT and SIGQUIT are blocked in every thread created here.
sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_func start,
                              const sif_thread_attributes* attributes, const char* name,
                              void* user_data);
// Waits for the thread and frees its slot; returns the OS result (the slot stays
// taken when the join fails).
int sif_thread_join(sif_thread* thread);
sif_thread* sif_thread_get(sif_ctx* ctx, const char* name);
sif_ctx* sif_thread_get_context(const sif_thread* thread);

void sif_msleep(int milliseconds);
// Monotonic clock in microseconds, 0 when it cannot be read. Any context serves.
int64_t sif_get_timestamp_us(const sif_ctx* ctx);
// Wall clock in microseconds, 0 when it cannot be read.
int64_t sif_get_date_us(void);
// Fills the buffer from /dev/urandom: 0 on success, -1 on failure.
int sif_get_random_data(const sif_ctx* ctx, void* buffer, int length);
}
