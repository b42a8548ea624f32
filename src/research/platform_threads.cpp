// Threads, events and mutexes of the research layer's platform layer.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "research/platform.h"

// Wraps POSIX threads, condition variables and mutexes in heap handles that the caller creates and
// destroys. A new thread receives its routine through a heap record that it frees itself, and
// marks itself as a library thread before running the routine. Events pair a flag with a condition
// variable: signalling sets the flag, and a wait or a query consumes it. A thread handle is joined
// first, if at all, and then released, which ends its use.
struct kavri_threads_thread_t {
    pthread_t id;
    // Set once a join has succeeded; it keeps later calls from joining, detaching or cancelling a
    // thread that is gone.
    int joined;
};

struct kavri_threads_cond_t {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int signaled;
};

struct kavri_threads_mutex_t {
    pthread_mutex_t mutex;
};

namespace {

// One copy per thread, false by default, so threads started by other means report 0.
thread_local bool library_thread = false;

struct start_record {
    kavri_threads_routine_t routine;
    void* argument;
};

void* thread_main(void* raw) {
    // Freed before the routine runs, so that a cancelled thread leaks nothing.
    start_record record = *static_cast<start_record*>(raw);
    std::free(raw);
    library_thread = true;
    record.routine(record.argument);
    return nullptr;
}

timespec deadline_after(uint32_t milliseconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough. At 10.7 s, a wait of 1500 ms gives
    // 11 s and 1200000000 ns, which becomes 12 s and 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

extern "C" {

kavri_threads_thread_t* kavri_threads_create(kavri_threads_routine_t routine, void* argument) {
    if (routine == nullptr) return nullptr;
    auto* handle = new (std::nothrow) kavri_threads_thread_t{};
    auto* record = static_cast<start_record*>(std::malloc(sizeof(start_record)));
    // Both allocations are checked together; deleting or freeing the one that is NULL does
    // nothing.
    if (handle == nullptr || record == nullptr) {
        delete handle;
        std::free(record);
        return nullptr;
    }
    record->routine = routine;
    record->argument = argument;
    // On success the record belongs to the new thread and must not be touched here again; on
    // failure no thread will free it, so this does.
    if (pthread_create(&handle->id, nullptr, thread_main, record) != 0) {
        std::free(record);
        delete handle;
        return nullptr;
    }
    return handle;
}

void kavri_threads_join(kavri_threads_thread_t* thread) {
    if (thread == nullptr || thread->joined) return;
    // After a failed join the flag stays clear, and a later release detaches the thread instead.
    if (pthread_join(thread->id, nullptr) == 0) thread->joined = 1;
}

void kavri_threads_release(kavri_threads_thread_t* thread) {
    if (thread == nullptr) return;
    // A joined thread is gone; detaching it again would name a dead thread.
    if (!thread->joined) pthread_detach(thread->id);
    delete thread;
}

// Only requests cancellation and does not wait for it; the handle must still be joined or
// released.
void kavri_threads_terminate(kavri_threads_thread_t* thread) {
    if (thread == nullptr || thread->joined) return;
    pthread_cancel(thread->id);
}

int kavri_threads_is_library_thread(void) { return library_thread ? 1 : 0; }

kavri_threads_cond_t* kavri_threads_cond_create(void) {
    auto* event = new (std::nothrow) kavri_threads_cond_t{};
    if (event == nullptr) return nullptr;
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        delete event;
        return nullptr;
    }
    pthread_condattr_t attributes;
    bool made = pthread_condattr_init(&attributes) == 0;
    if (made) {
        // Timed waits compute their deadline on the monotonic clock, while a condition variable
        // uses the real-time clock by default; without this setting the two would not match.
        made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&event->cond, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!made) {
        pthread_mutex_destroy(&event->mutex);
        delete event;
        return nullptr;
    }
    return event;
}

void kavri_threads_cond_destroy(kavri_threads_cond_t* event) {
    if (event == nullptr) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

// The flag is changed under the mutex, so a waiter cannot miss it between its check and its sleep.
// Signals are not counted: two in a row with nobody waiting let only one wait through.
void kavri_threads_cond_signal(kavri_threads_cond_t* event) {
    if (event == nullptr) return;
    pthread_mutex_lock(&event->mutex);
    event->signaled = 1;
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
}

// Consumes the signal as well as reading it, so a second call returns 0 until the next signal.
int kavri_threads_cond_is_signaled(kavri_threads_cond_t* event) {
    if (event == nullptr) return 0;
    pthread_mutex_lock(&event->mutex);
    const int was = event->signaled;
    event->signaled = 0;
    pthread_mutex_unlock(&event->mutex);
    return was;
}

void kavri_threads_cond_wait_infinite(kavri_threads_cond_t* event) {
    if (event == nullptr) return;
    pthread_mutex_lock(&event->mutex);
    while (!event->signaled) pthread_cond_wait(&event->cond, &event->mutex);
    // Cleared before the mutex is released, so one signal lets one waiter through.
    event->signaled = 0;
    pthread_mutex_unlock(&event->mutex);
}

int kavri_threads_cond_wait(kavri_threads_cond_t* event, uint32_t milliseconds) {
    if (event == nullptr) return 0;
    // An absolute time fixed once, so waking early and waiting again does not lengthen the total
    // wait.
    const timespec deadline = deadline_after(milliseconds);
    pthread_mutex_lock(&event->mutex);
    int result = 1;
    while (!event->signaled) {
        if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) {
            // A signal can arrive after the time ran out but before this thread has the mutex
            // back; reading the flag reports it as 1 instead of losing it.
            result = event->signaled;
            break;
        }
    }
    event->signaled = 0;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

kavri_threads_mutex_t* kavri_threads_mutex_create(void) {
    auto* mutex = new (std::nothrow) kavri_threads_mutex_t{};
    if (mutex == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    if (made) {
        // Recursive, so a thread may lock again what it already holds; it must unlock as many
        // times before another thread can get in.
        made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
               pthread_mutex_init(&mutex->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!made) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

void kavri_threads_mutex_destroy(kavri_threads_mutex_t* mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

// Passes on the pthread result: 0 on success, otherwise an error number.
int kavri_threads_mutex_lock(kavri_threads_mutex_t* mutex) {
    return mutex == nullptr ? 0 : pthread_mutex_lock(&mutex->mutex);
}

int kavri_threads_mutex_unlock(kavri_threads_mutex_t* mutex) {
    return mutex == nullptr ? 0 : pthread_mutex_unlock(&mutex->mutex);
}
}
