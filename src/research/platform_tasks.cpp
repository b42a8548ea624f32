// Task executors: one worker thread running one-shot and periodic tasks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "research/platform.h"

// Signalled once, when the task leaves the list; stays set so that every wait,
// however many and however late, returns.
struct task_done_event {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

struct kavri_tasks_task_t {
    task_done_event done_event;
    kavri_tasks_function_t function;
    void* argument;
    std::atomic<int> references;  // one for the list, one for the creator
    int period_ms;                // 0 for a one-shot task
    uint64_t due_ms;
    int running;
    kavri_tasks_task_t* previous;
    kavri_tasks_task_t* next;
    int in_list;  // under the executor's lock
};

struct kavri_tasks_context_t {
    kavri_threads_mutex_t* lock;
    kavri_threads_cond_t* wake_event;
    kavri_threads_cond_t* stop_event;
    kavri_threads_thread_t* worker;
    kavri_tasks_task_t* head;
    kavri_tasks_task_t* tail;
    int one_shots_while_due;  // under the lock: run in a row while a periodic task waited
};

namespace {

constexpr uint64_t unbounded_wait = UINT64_MAX;
// One-shot tasks go first, but only this many in a row while a periodic task is
// due: requests issued back to back must not starve the periodic ones.
constexpr int one_shots_before_due_periodic = 16;

void drop_reference(kavri_tasks_task_t* task) {
    if (task->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete task;
}

// Under the executor's lock.
void unlink_task(kavri_tasks_context_t* context, kavri_tasks_task_t* task) {
    if (task->previous != nullptr) task->previous->next = task->next;
    else context->head = task->next;
    if (task->next != nullptr) task->next->previous = task->previous;
    else context->tail = task->previous;
    task->previous = task->next = nullptr;
    task->in_list = 0;
}

// Under the executor's lock: unlinks, wakes the waiters and drops the list's reference.
void finish_task(kavri_tasks_context_t* context, kavri_tasks_task_t* task) {
    unlink_task(context, task);
    {
        std::lock_guard<std::mutex> hold(task->done_event.mutex);
        task->done_event.done = true;
    }
    task->done_event.cond.notify_all();
    drop_reference(task);
}

// Under the executor's lock. The chosen task gets the run's reference.
kavri_tasks_task_t* get_next_task(kavri_tasks_context_t* context, uint64_t* wait_ms) {
    const uint64_t now = get_time_ms();
    *wait_ms = unbounded_wait;
    kavri_tasks_task_t* one_shot = nullptr;
    kavri_tasks_task_t* due_periodic = nullptr;
    for (kavri_tasks_task_t* t = context->head; t != nullptr && (one_shot == nullptr || due_periodic == nullptr);
         t = t->next) {
        if (t->period_ms == 0) {
            if (one_shot == nullptr) one_shot = t;
        } else if (t->due_ms <= now) {
            if (due_periodic == nullptr) due_periodic = t;
        } else if (t->due_ms - now < *wait_ms) {
            *wait_ms = t->due_ms - now;
        }
    }
    kavri_tasks_task_t* chosen = one_shot != nullptr ? one_shot : due_periodic;
    if (one_shot != nullptr && due_periodic != nullptr &&
        context->one_shots_while_due >= one_shots_before_due_periodic)
        chosen = due_periodic;
    if (chosen == nullptr || due_periodic == nullptr || chosen == due_periodic) context->one_shots_while_due = 0;
    else ++context->one_shots_while_due;
    if (chosen != nullptr) {
        chosen->references.fetch_add(1, std::memory_order_relaxed);
        chosen->due_ms = now + static_cast<uint64_t>(chosen->period_ms);
        chosen->running = 1;
    }
    return chosen;
}

// Runs tasks until none is due; returns how long the next one is away.
uint64_t run_due_tasks(kavri_tasks_context_t* context) {
    uint64_t wait_ms = unbounded_wait;
    for (;;) {
        kavri_threads_mutex_lock(context->lock);
        kavri_tasks_task_t* task = get_next_task(context, &wait_ms);
        kavri_threads_mutex_unlock(context->lock);
        if (task == nullptr) return wait_ms;
        task->function(task->argument);
        kavri_threads_mutex_lock(context->lock);
        task->running = 0;
        if (task->period_ms == 0) finish_task(context, task);
        drop_reference(task);
        kavri_threads_mutex_unlock(context->lock);
    }
}

void exec_thread(void* argument) {
    auto* context = static_cast<kavri_tasks_context_t*>(argument);
    uint64_t wait_ms = unbounded_wait;
    for (;;) {
        // Once stopping, one more pass runs whatever is due, so a destroy that
        // comes before the worker ever waited still runs the queued tasks.
        const bool stopping = kavri_threads_cond_is_signaled(context->stop_event) != 0;
        if (!stopping) {
            if (wait_ms == unbounded_wait) kavri_threads_cond_wait_infinite(context->wake_event);
            else kavri_threads_cond_wait(context->wake_event,
                                         wait_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait_ms));
        }
        wait_ms = run_due_tasks(context);
        if (stopping) return;
    }
}

kavri_tasks_task_t* add_task(kavri_tasks_context_t* context, kavri_tasks_function_t function,
                             void* argument, int period_ms) {
    if (context == nullptr || function == nullptr) return nullptr;
    auto* task = new (std::nothrow) kavri_tasks_task_t{};
    if (task == nullptr) return nullptr;
    task->function = function;
    task->argument = argument;
    task->references.store(2, std::memory_order_relaxed);
    task->period_ms = period_ms < 0 ? 0 : period_ms;
    task->due_ms = get_time_ms();
    kavri_threads_mutex_lock(context->lock);
    task->previous = context->tail;
    if (context->tail != nullptr) context->tail->next = task;
    else context->head = task;
    context->tail = task;
    task->in_list = 1;
    kavri_threads_mutex_unlock(context->lock);
    kavri_threads_cond_signal(context->wake_event);
    return task;
}

}  // namespace

extern "C" {

kavri_tasks_context_t* kavri_tasks_context_create(void) {
    auto* context = new (std::nothrow) kavri_tasks_context_t{};
    if (context == nullptr) return nullptr;
    context->lock = kavri_threads_mutex_create();
    context->wake_event = kavri_threads_cond_create();
    context->stop_event = kavri_threads_cond_create();
    if (context->lock != nullptr && context->wake_event != nullptr && context->stop_event != nullptr)
        context->worker = kavri_threads_create(exec_thread, context);
    if (context->worker == nullptr) {
        kavri_threads_cond_destroy(context->stop_event);
        kavri_threads_cond_destroy(context->wake_event);
        kavri_threads_mutex_destroy(context->lock);
        delete context;
        return nullptr;
    }
    return context;
}

void kavri_tasks_context_destroy(kavri_tasks_context_t* context) {
    if (context == nullptr) return;
    kavri_threads_cond_signal(context->stop_event);
    kavri_threads_cond_signal(context->wake_event);
    kavri_threads_join(context->worker);
    kavri_threads_release(context->worker);
    // What is left are periodic tasks that were not due: their waiters must not
    // wait for ever, and the list's references go with the list.
    kavri_threads_mutex_lock(context->lock);
    while (context->head != nullptr) finish_task(context, context->head);
    kavri_threads_mutex_unlock(context->lock);
    kavri_threads_mutex_destroy(context->lock);
    kavri_threads_cond_destroy(context->wake_event);
    kavri_threads_cond_destroy(context->stop_event);
    delete context;
}

kavri_tasks_task_t* kavri_tasks_task_add(kavri_tasks_context_t* context,
                                         kavri_tasks_function_t function, void* argument) {
    return add_task(context, function, argument, 0);
}

kavri_tasks_task_t* kavri_tasks_task_add_periodic(kavri_tasks_context_t* context,
                                                  kavri_tasks_function_t function,
                                                  void* argument, int period_ms) {
    // A period of 0 or less would make the task a one-shot one.
    if (period_ms <= 0) return nullptr;
    return add_task(context, function, argument, period_ms);
}

void kavri_tasks_task_remove(kavri_tasks_context_t* context, kavri_tasks_task_t* task) {
    if (context == nullptr || task == nullptr) return;
    kavri_threads_mutex_lock(context->lock);
    if (task->in_list) {
        if (task->running) task->period_ms = 0;
        else finish_task(context, task);
    }
    kavri_threads_mutex_unlock(context->lock);
}

void kavri_tasks_task_wait(kavri_tasks_task_t* task) {
    if (task == nullptr) return;
    std::unique_lock<std::mutex> hold(task->done_event.mutex);
    task->done_event.cond.wait(hold, [task] { return task->done_event.done; });
}

void kavri_tasks_task_release(kavri_tasks_context_t*, kavri_tasks_task_t* task) {
    // The count is atomic, so a creator may also release after the executor is gone.
    if (task != nullptr) drop_reference(task);
}
}
