// The research layer's own platform layer over POSIX: threads, auto-reset events,
// recursive mutexes, task executors with one worker thread, mutex-guarded lists,
// monotonic clocks and library loading. Every handle is a heap object and every
// operation accepts a NULL handle and then does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct kavri_threads_thread_t kavri_threads_thread_t;
typedef struct kavri_threads_cond_t kavri_threads_cond_t;
typedef struct kavri_threads_mutex_t kavri_threads_mutex_t;
typedef struct kavri_tasks_context_t kavri_tasks_context_t;
typedef struct kavri_tasks_task_t kavri_tasks_task_t;
typedef struct kavri_linked_list_t kavri_linked_list_t;

typedef void (*kavri_threads_routine_t)(void* argument);
typedef void (*kavri_tasks_function_t)(void* argument);
typedef void (*kavri_linked_list_free_t)(void* item);
// Non-zero when the item matches the key.
typedef int (*kavri_linked_list_compare_t)(const void* item, const void* key);

// Threads. Cancellation stays deferred: a cancelled thread stops only at a
// cancellation point (a wait or a sleep), never inside malloc or under a lock.
kavri_threads_thread_t* kavri_threads_create(kavri_threads_routine_t routine, void* argument);
void kavri_threads_join(kavri_threads_thread_t* thread);
// Detaches a thread that was not joined, then frees the handle.
void kavri_threads_release(kavri_threads_thread_t* thread);
void kavri_threads_terminate(kavri_threads_thread_t* thread);
// 1 on a thread started by kavri_threads_create (a thread of this library).
int kavri_threads_is_library_thread(void);

// Auto-reset events; deadlines are on the monotonic clock.
kavri_threads_cond_t* kavri_threads_cond_create(void);
void kavri_threads_cond_destroy(kavri_threads_cond_t* event);
// Sets the flag and wakes one waiter.
void kavri_threads_cond_signal(kavri_threads_cond_t* event);
// Returns the flag and clears it.
int kavri_threads_cond_is_signaled(kavri_threads_cond_t* event);
void kavri_threads_cond_wait_infinite(kavri_threads_cond_t* event);
// 1 when signalled before the time ran out (or already on entry), 0 on time-out;
// the flag is clear afterwards.
int kavri_threads_cond_wait(kavri_threads_cond_t* event, uint32_t milliseconds);

// Recursive mutexes; lock and unlock of NULL do nothing and return 0.
kavri_threads_mutex_t* kavri_threads_mutex_create(void);
void kavri_threads_mutex_destroy(kavri_threads_mutex_t* mutex);
int kavri_threads_mutex_lock(kavri_threads_mutex_t* mutex);
int kavri_threads_mutex_unlock(kavri_threads_mutex_t* mutex);

// Task executor with one worker thread. One-shot tasks run before periodic ones,
// in the order added; a periodic task's period runs from the start of one run to
// the start of the next. Tasks never run under the executor's lock.
kavri_tasks_context_t* kavri_tasks_context_create(void);
// Runs every task that is due (every queued one-shot task), then joins the worker.
// Periodic tasks not yet due do not run; they leave the list and their done events
// are signalled, and each creator still releases its own reference.
void kavri_tasks_context_destroy(kavri_tasks_context_t* context);
// The caller owns one reference to the returned task (NULL when none was added).
kavri_tasks_task_t* kavri_tasks_task_add(kavri_tasks_context_t* context,
                                         kavri_tasks_function_t function, void* argument);
kavri_tasks_task_t* kavri_tasks_task_add_periodic(kavri_tasks_context_t* context,
                                                  kavri_tasks_function_t function,
                                                  void* argument, int period_ms);
// Unlinks a task that is not running; a running one finishes its run first.
void kavri_tasks_task_remove(kavri_tasks_context_t* context, kavri_tasks_task_t* task);
// Returns once the task has left the list (after a one-shot run, or at removal).
void kavri_tasks_task_wait(kavri_tasks_task_t* task);
void kavri_tasks_task_release(kavri_tasks_context_t* context, kavri_tasks_task_t* task);

// Lists: items are added at the head; one iteration cursor per list. Every call
// takes the list's lock; lock and unlock let a caller search and use what it found
// without another thread changing the list in between.
kavri_linked_list_t* kavri_linked_list_create(void);
void kavri_linked_list_destroy(kavri_linked_list_t* list);
void kavri_linked_list_lock(kavri_linked_list_t* list);
void kavri_linked_list_unlock(kavri_linked_list_t* list);
void kavri_linked_list_add(kavri_linked_list_t* list, void* item, kavri_linked_list_free_t free_item);
void* kavri_linked_list_get(kavri_linked_list_t* list, kavri_linked_list_compare_t compare,
                            const void* key);
// Finds the first matching item and unlinks it in one step; the caller then owns
// the item (its free function is not called). NULL when nothing matches.
void* kavri_linked_list_take(kavri_linked_list_t* list, kavri_linked_list_compare_t compare,
                             const void* key);
// 1 when a node held the item; the free function runs under the list's lock.
int kavri_linked_list_remove(kavri_linked_list_t* list, void* item);
int kavri_linked_list_remove_dont_free(kavri_linked_list_t* list, void* item);
int kavri_linked_list_is_empty(kavri_linked_list_t* list);
// The number of nodes; 0 for a NULL list.
size_t kavri_linked_list_count(kavri_linked_list_t* list);
void* kavri_linked_list_get_first(kavri_linked_list_t* list);
void* kavri_linked_list_get_next(kavri_linked_list_t* list);

// Monotonic clocks.
uint64_t get_time_ms(void);
uint64_t get_time_us(void);
void sleep_ms(uint32_t milliseconds);

// A copy from malloc of the text (NULL copies as empty); NULL when memory ran out.
char* kavri_text_copy(const char* text);

// Libraries, loaded with every symbol resolved at once and kept local.
void* kavri_lib_load(const char* path);
void* kavri_lib_function(void* library, const char* name);
void kavri_lib_free(void* library);
}
