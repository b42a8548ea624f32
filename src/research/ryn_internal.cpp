/*
 * Carries log lines, stream errors and internal notifications from the threads that produce them
 * to the registered callbacks. A producer copies its data into a heap record and queues it as a
 * task; the matching handler looks up the receiver under that registry's lock, marks its id in the
 * shared delivery gate, drops the lock and makes the call. Unsubscribing a logger or stream-error
 * callback unlinks it under the same lock and then waits on the gate, except on the dispatch
 * thread. Records are delivered only between the executor's initialize and terminate; outside that
 * span they are dropped.
 */
#include "research/ryn_internal.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kavri/kavri.h"
#include "research/eyetracker_seam.h"
#include "research/platform.h"
#include "research/ryn_state.h"
#include "research/status.h"
#include "research/stream_messages.h"

namespace {

// One stream-error registration. The tracker pointer is not retained, so
// drop_stream_error_callbacks has to unlink the node before the tracker goes.
struct stream_error_node {
    uint64_t id;
    KavriRynEyeTracker* eyetracker;
    KavriRynStreamErrorCallback callback;
    void* user_data;
    stream_error_node* next;
};

struct notification_node {
    uint64_t id;
    // Unique in the list: adding a key that is already present changes nothing.
    uintptr_t key;
    KavriRynEyeTracker* eyetracker;
    internal_notification_callback_t callback;
    notification_node* next;
};

// Which registration the dispatch thread is calling, so that an unsubscribe can
// wait for that call to end without any registry lock being held across it.
struct delivery_gate {
    std::mutex mutex;
    std::condition_variable ended;
    // 0 means no call is in progress. One slot is enough because only the dispatch thread makes
    // calls, one at a time.
    uint64_t delivering = 0;

    // Call it with the registry lock still held. A remover that takes the lock afterwards then
    // finds the mark; marking after the unlock would leave a gap in which removal returns just
    // before the call starts.
    void begin(uint64_t id) {
        std::lock_guard<std::mutex> hold(mutex);
        delivering = id;
    }
    void end() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            delivering = 0;
        }
        // All waiters are woken, since several threads may be waiting for different ids.
        ended.notify_all();
    }
    void wait_until_not_delivering(uint64_t id) {
        std::unique_lock<std::mutex> hold(mutex);
        // Tests for this id and not for 0, so a run of deliveries to other registrations does not
        // hold the caller up. On the dispatch thread this wait would never end, as that thread is
        // the one that calls end().
        ended.wait(hold, [&] { return delivering != id; });
    }
};

// Made on first use and kept for the life of the process, so that threads still
// running at exit, or a logger set while the layer is down, meet live locks.
struct dispatch_state {
    // Guards execution_context, both its value and the adding of tasks to it.
    kavri_threads_mutex_t* executor_mutex = kavri_threads_mutex_create();
    kavri_tasks_context_t* execution_context = nullptr;

    kavri_threads_mutex_t* set_log_mutex = kavri_threads_mutex_create();
    KavriRynLogCallback custom_logger = nullptr;
    // The gate id of the current logger; it means nothing while custom_logger is null.
    uint64_t logger_id = 0;

    kavri_threads_mutex_t* stream_error_callback_mutex = kavri_threads_mutex_create();
    stream_error_node* stream_error_callbacks = nullptr;

    kavri_threads_mutex_t* notification_callbacks_mutex = kavri_threads_mutex_create();
    notification_node* notification_callbacks = nullptr;

    // Shared by all three kinds of callback, which works because their ids come from one counter
    // and so never collide.
    delivery_gate gate;
    std::mutex id_mutex;
    uint64_t next_id = 0;  // under id_mutex; ids are never 0 and never reused

    uint64_t new_id() {
        std::lock_guard<std::mutex> hold(id_mutex);
        return ++next_id;
    }
};

// Unlinks a whole registry under its lock; the nodes are freed outside it.
template <typename Node>
Node* take_all(kavri_threads_mutex_t* mutex, Node*& head) {
    kavri_threads_mutex_lock(mutex);
    Node* all = head;
    head = nullptr;
    kavri_threads_mutex_unlock(mutex);
    return all;
}

template <typename Node>
void free_nodes(Node* node) {
    while (node != nullptr) {
        // Read before the delete, as the node's memory is gone afterwards.
        Node* next = node->next;
        delete node;
        node = next;
    }
}

dispatch_state& state() {
    // Initialization of a local static is thread-safe, so threads racing on the first call get the
    // same object.
    static dispatch_state* const s = new dispatch_state;
    return *s;
}

// Set by each delivering handler as it starts and never reset. Unsubscribe and terminate read it
// to avoid waiting for their own thread.
thread_local bool on_dispatch_thread = false;

// Owns text; log_handler frees both, or queue_log_line does when queuing fails.
struct queued_log_line {
    int64_t time_stamp;
    int source;
    int level;
    char* text;
};

struct queued_stream_error {
    int64_t time_stamp;
    int status;
    int source;
    char* address;
    char* serial_number;
    char* message;
};

// Holds a reference on the tracker from report_notification until its handler has run.
struct queued_notification {
    KavriRynEyeTracker* eyetracker;
    KavriRynNotification notification;
};

// Queues a one-shot task that nobody waits for; false when there is no executor
// or no task could be added, and the caller then frees the record.
bool queue_on_dispatch_thread(kavri_tasks_function_t handler, void* record) {
    dispatch_state& s = state();
    // Held from reading the context until the task is added, so that shutdown, which clears the
    // context under this lock, cannot come in between.
    kavri_threads_mutex_lock(s.executor_mutex);
    kavri_tasks_context_t* context = s.execution_context;
    kavri_tasks_task_t* task = kavri_tasks_task_add(context, handler, record);
    kavri_threads_mutex_unlock(s.executor_mutex);
    if (task == nullptr) return false;
    kavri_tasks_task_release(context, task);
    return true;
}

void log_handler(void* argument) {
    on_dispatch_thread = true;
    auto* line = static_cast<queued_log_line*>(argument);
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.set_log_mutex);
    KavriRynLogCallback logger = s.custom_logger;
    // Marked before the lock goes. An unsubscribe either cleared the logger earlier, and null was
    // read above, or comes later, finds the mark and waits.
    if (logger != nullptr) s.gate.begin(s.logger_id);
    kavri_threads_mutex_unlock(s.set_log_mutex);
    if (logger != nullptr) {
        logger(line->time_stamp, line->source, line->level, line->text);
        s.gate.end();
    }
    // The text lives only for the call, so a logger that wants to keep it must copy it.
    std::free(line->text);
    delete line;
}

void queue_log_line(int source, int level, const char* text) {
    // The time is that of production, not delivery. Whether a logger is set is not checked here
    // but in the handler, so a line queued before a logger was set can still reach it.
    auto* line = new (std::nothrow) queued_log_line{get_system_time_stamp(), source, level, kavri_text_copy(text)};
    if (line == nullptr) return;
    if (line->text == nullptr || !queue_on_dispatch_thread(log_handler, line)) {
        std::free(line->text);
        delete line;
    }
}

// Indexed by the STREAM_ERROR_SOURCE_ values, so both must keep the same order: 4 gives "Time
// Synchronization Data Subscription". A source outside the table, such as 9 or -1, is named
// "Unknown".
const char* const stream_error_sources[] = {
    "User",
    "Stream Pump",
    "Gaze Data Subscription",
    "External Signal Subscription",
    "Time Synchronization Data Subscription",
    "Eye Image Subscription",
    "Notification Subscription",
    "HMD Gaze Data Subscription",
    "User Position Guide Subscription",
};

const char* stream_error_source_name(int source) {
    const int count = static_cast<int>(sizeof stream_error_sources / sizeof stream_error_sources[0]);
    return source >= 0 && source < count ? stream_error_sources[source] : "Unknown";
}

int stream_error_value(int status, int source) {
    // Tested before the status because user errors are queued with KAVRI_RYN_STATUS_OK, which the
    // switch would turn into 4, an internal error.
    if (source == STREAM_ERROR_SOURCE_USER) return 5;
    switch (status) {
        case KAVRI_RYN_STATUS_VL_CONNECTION_FAILED: return 0;
        case KAVRI_RYN_STATUS_VL_NOT_SUPPORTED: return 2;
        case KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS: return 3;
        default: return 4;
    }
}

const char* stream_error_name(int error) {
    switch (error) {
        case 0: return "Connection Lost";
        case 2: return "Not Supported";
        case 3: return "Too Many Subscribers";
        case 5: return "User Error";
        default: return "Internal Error";
    }
}

// The whole text, sized from every part (addresses and messages have no bound).
char* build_stream_error_text(const queued_stream_error& e, int error) {
    const char* source_name = stream_error_source_name(e.source);
    const char* error_name = stream_error_name(error);
    // Run twice with the same arguments: with no buffer it returns the length needed, then it
    // writes. A length of 120 gets 121 bytes, the last for the terminator. User errors leave out
    // the "Error:" line, as they carry no real status.
    auto format = [&](char* buffer, size_t size) {
        if (e.source == STREAM_ERROR_SOURCE_USER)
            return std::snprintf(buffer, size,
                                 "%s: %s\nEye Tracker Address: %s\nEye Tracker Serial Number: %s\nMessage: %s",
                                 source_name, error_name, e.address, e.serial_number, e.message);
        return std::snprintf(buffer, size,
                             "%s: %s\nEye Tracker Address: %s\nEye Tracker Serial Number: %s\nError: %s\nMessage: %s",
                             source_name, error_name, e.address, e.serial_number,
                             convert_status_to_string(e.status), e.message);
    };
    const int length = format(nullptr, 0);
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr) format(text, static_cast<size_t>(length) + 1);
    return text;
}

// Under stream_error_callback_mutex.
bool has_address(KavriRynEyeTracker* eyetracker, const char* address) {
    // Compares addresses and not pointers, so a registration made on another object for the same
    // tracker matches too. An address that cannot be copied counts as no match.
    char* own = eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS);
    const bool same = own != nullptr && std::strcmp(own, address) == 0;
    std::free(own);
    return same;
}

// Under stream_error_callback_mutex.
bool stream_error_node_linked(uint64_t id) {
    // Searches by id and not by node pointer: a freed node's memory may be used again, an id is
    // not.
    for (stream_error_node* n = state().stream_error_callbacks; n != nullptr; n = n->next) {
        if (n->id == id) return true;
    }
    return false;
}

void free_stream_error(queued_stream_error* e) {
    std::free(e->address);
    std::free(e->serial_number);
    std::free(e->message);
    delete e;
}

// Works in two passes: it copies the matching registrations under the lock, then takes the lock
// again briefly before each call. Walking the list itself during the calls would break, since
// callbacks may add or remove nodes.
void report_stream_error_handler(void* argument) {
    on_dispatch_thread = true;
    auto* e = static_cast<queued_stream_error*>(argument);
    dispatch_state& s = state();
    const int error = stream_error_value(e->status, e->source);
    char* text = build_stream_error_text(*e, error);
    struct target {
        uint64_t id;
        KavriRynStreamErrorCallback callback;
        void* user_data;
    };
    std::vector<target> targets;
    if (text != nullptr) {
        // push_back may throw with the lock held, and this lock has no guard object to release it,
        // so the catch unlocks by hand. The targets are then cleared, and nobody gets this error.
        try {
            kavri_threads_mutex_lock(s.stream_error_callback_mutex);
            for (stream_error_node* n = s.stream_error_callbacks; n != nullptr; n = n->next) {
                if (has_address(n->eyetracker, e->address)) targets.push_back({n->id, n->callback, n->user_data});
            }
            kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
        } catch (const std::bad_alloc&) {
            kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
            targets.clear();
        }
    }
    for (const target& t : targets) {
        // A registration removed since the snapshot is skipped; one still linked is
        // marked as being called before the lock goes, so its removal waits for it.
        kavri_threads_mutex_lock(s.stream_error_callback_mutex);
        const bool linked = stream_error_node_linked(t.id);
        if (linked) s.gate.begin(t.id);
        kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
        if (!linked) continue;
        // The record is on the stack and its text is freed after the last call; a callback must
        // copy what it keeps.
        KavriResearchStreamErrorReport report{e->time_stamp, error, e->source, text};
        // No lock is held here, so the callback may unsubscribe itself: the removal can take the
        // registry lock on the tracker's task thread while this thread waits for it.
        t.callback(&report, t.user_data);
        s.gate.end();
    }
    std::free(text);
    free_stream_error(e);
}

struct add_stream_error_request {
    KavriRynEyeTracker* eyetracker;
    KavriRynStreamErrorCallback callback;
    void* user_data;
};

int add_stream_error_task(void* argument) {
    auto* r = static_cast<add_stream_error_request*>(argument);
    dispatch_state& s = state();
    // No check for duplicates: a callback registered twice for one tracker is called twice for
    // each error and needs two removals.
    auto* node = new (std::nothrow) stream_error_node{s.new_id(), r->eyetracker, r->callback, r->user_data, nullptr};
    if (node == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    kavri_threads_mutex_lock(s.stream_error_callback_mutex);
    // New nodes go to the head, so the latest registration is called first.
    node->next = s.stream_error_callbacks;
    s.stream_error_callbacks = node;
    kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
    return KAVRI_RYN_STATUS_OK;
}

struct remove_stream_error_request {
    KavriRynEyeTracker* eyetracker;
    KavriRynStreamErrorCallback callback;
    // Stays 0 when nothing matched, which tells the caller there is no call to wait for.
    uint64_t removed_id;
};

int remove_stream_error_task(void* argument) {
    auto* r = static_cast<remove_stream_error_request*>(argument);
    dispatch_state& s = state();
    char* address = eyetracker_copy_property(r->eyetracker, EYETRACKER_PROPERTY_ADDRESS);
    if (address == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    stream_error_node* removed = nullptr;
    kavri_threads_mutex_lock(s.stream_error_callback_mutex);
    // link points at the pointer that leads to the node, so the head is unlinked in the same way
    // as the others.
    for (stream_error_node** link = &s.stream_error_callbacks; *link != nullptr; link = &(*link)->next) {
        stream_error_node* n = *link;
        if (n->callback == r->callback && has_address(n->eyetracker, address)) {
            *link = n->next;
            removed = n;
            break;
        }
    }
    kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
    std::free(address);
    // Handed back so that the requesting thread does the waiting. Waiting here would block the
    // tracker's task thread, which the callback in progress may itself need.
    if (removed != nullptr) r->removed_id = removed->id;
    delete removed;
    // Also the answer when no registration matched.
    return KAVRI_RYN_STATUS_OK;
}

// Under notification_callbacks_mutex.
notification_node* find_notification_node(uintptr_t key) {
    for (notification_node* n = state().notification_callbacks; n != nullptr; n = n->next) {
        if (n->key == key) return n;
    }
    return nullptr;
}

void report_notification_handler(void* argument) {
    on_dispatch_thread = true;
    auto* q = static_cast<queued_notification*>(argument);
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.notification_callbacks_mutex);
    notification_node* found = nullptr;
    for (notification_node* n = s.notification_callbacks; n != nullptr && found == nullptr; n = n->next) {
        if (n->eyetracker == q->eyetracker) found = n;
    }
    // Callback and key are copied out because a removal may delete the node as soon as the lock is
    // dropped.
    internal_notification_callback_t callback = found != nullptr ? found->callback : nullptr;
    const uintptr_t key = found != nullptr ? found->key : 0;
    if (found != nullptr) s.gate.begin(found->id);
    kavri_threads_mutex_unlock(s.notification_callbacks_mutex);
    if (callback != nullptr) {
        callback(&q->notification, key);
        s.gate.end();
    }
    // Gives back the reference taken when the notification was queued.
    eyetracker_release(q->eyetracker);
    delete q;
}

// Marks a place in the queue; kavri_ryn_internal_terminate waits for it to run.
void dummy_callback(void*) {}

}  // namespace

extern "C" {

int kavri_ryn_internal_initialize(void) {
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.executor_mutex);
    // A context that already exists is kept, so a repeated call makes no second executor.
    if (s.execution_context == nullptr) s.execution_context = kavri_tasks_context_create();
    const bool made = s.execution_context != nullptr;
    kavri_threads_mutex_unlock(s.executor_mutex);
    return made ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_FATAL_ERROR;
}

void kavri_ryn_internal_terminate(void) {
    // Waiting for the dispatch thread on itself would never end; shutdown refuses
    // to run there before it gets here.
    if (on_dispatch_thread) return;
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.executor_mutex);
    kavri_tasks_context_t* context = s.execution_context;
    kavri_tasks_task_t* drained = kavri_tasks_task_add(context, dummy_callback, nullptr);
    // Released before the wait: a callback still to be delivered may log, which needs this lock,
    // and the wait would then never end.
    kavri_threads_mutex_unlock(s.executor_mutex);
    // Everything queued before the no-op task has been delivered once it ran.
    kavri_tasks_task_wait(drained);
    kavri_tasks_task_release(context, drained);
    kavri_threads_mutex_lock(s.executor_mutex);
    s.execution_context = nullptr;
    kavri_threads_mutex_unlock(s.executor_mutex);
    // Lines produced while the last tasks run find no executor and are dropped.
    kavri_tasks_context_destroy(context);
    // Cleared only now, so that the lines drained above could still reach the logger.
    set_logger(nullptr);
    clear_internal_notification_callbacks();
}

int kavri_ryn_internal_on_dispatch_thread(void) { return on_dispatch_thread ? 1 : 0; }

int64_t get_system_time_stamp(void) {
    int64_t now = 0;
    if (kavri_system_clock(vl_api_context.load(std::memory_order_acquire), &now) != KAVRI_ERROR_NO_ERROR) return 0;
    return now;
}

void log_message(int level, const char* format, ...) {
    if (format == nullptr) return;
    // Longer lines are cut: for 1,500 characters vsnprintf returns 1500 and stores the first
    // 1,023. Only a negative length, a formatting failure, drops the line.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    queue_log_line(LOG_SOURCE_RESEARCH, level, text);
}

void velmo_log_callback(void*, kavri_log_level_t level, const char* text) {
    if (text != nullptr) queue_log_line(LOG_SOURCE_STREAMING_CLIENT, static_cast<int>(level), text);
}

void fwupgrade_log_callback(void*, const char* text) {
    if (text != nullptr) queue_log_line(LOG_SOURCE_FIRMWARE_UPGRADE, KAVRI_LOG_LEVEL_INFORMATION, text);
}

int set_logger(KavriRynLogCallback logger) {
    dispatch_state& s = state();
    int status = KAVRI_RYN_STATUS_OK;
    kavri_threads_mutex_lock(s.set_log_mutex);
    if (logger == nullptr) {
        s.custom_logger = nullptr;
    } else if (s.custom_logger == nullptr) {
        s.custom_logger = logger;
        // A fresh id for each registration, so a thread waiting for the previous one to end is not
        // held up by calls to the new one. Setting the logger that is already set succeeds and
        // keeps its id.
        s.logger_id = s.new_id();
    } else if (s.custom_logger != logger) {
        status = KAVRI_RYN_STATUS_INVALID_OPERATION;
    }
    kavri_threads_mutex_unlock(s.set_log_mutex);
    return status;
}

int kavri_ryn_logging_subscribe(KavriRynLogCallback logger) {
    // Refused here because set_logger takes null as a request to clear.
    if (logger == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return set_logger(logger);
}

int kavri_ryn_logging_unsubscribe(void) {
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.set_log_mutex);
    // Read under the same lock that clears the logger, so the id belongs to exactly the
    // registration being removed. With no logger set it is 0 and nothing is waited for.
    const uint64_t id = s.custom_logger != nullptr ? s.logger_id : 0;
    s.custom_logger = nullptr;
    kavri_threads_mutex_unlock(s.set_log_mutex);
    if (id != 0 && !on_dispatch_thread) s.gate.wait_until_not_delivering(id);
    return KAVRI_RYN_STATUS_OK;
}

int add_stream_error_callback(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback,
                              void* user_data) {
    add_stream_error_request request{eyetracker, callback, user_data};
    return eyetracker_call_no_context(eyetracker, add_stream_error_task, &request, 1);
}

int remove_stream_error_callback(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback) {
    // Lives on this stack and is filled in by the task; that works because the call waits for the
    // task to finish.
    remove_stream_error_request request{eyetracker, callback, 0};
    const int status = eyetracker_call_no_context(eyetracker, remove_stream_error_task, &request, 1);
    if (request.removed_id != 0 && !on_dispatch_thread) state().gate.wait_until_not_delivering(request.removed_id);
    return status;
}

void clear_stream_error_callbacks(void) {
    dispatch_state& s = state();
    // Does not wait for a call in progress. Errors already queued find no registration when their
    // turn comes.
    free_nodes(take_all(s.stream_error_callback_mutex, s.stream_error_callbacks));
}

void drop_stream_error_callbacks(KavriRynEyeTracker* eyetracker) {
    dispatch_state& s = state();
    stream_error_node* dropped = nullptr;
    kavri_threads_mutex_lock(s.stream_error_callback_mutex);
    for (stream_error_node** link = &s.stream_error_callbacks; *link != nullptr;) {
        stream_error_node* n = *link;
        // Compares the object and not the address, so registrations made on another object for the
        // same tracker stay.
        if (n->eyetracker != eyetracker) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        // Moved to a private list and freed after the unlock. link stays where it is, as it
        // already leads to the following node.
        n->next = dropped;
        dropped = n;
    }
    kavri_threads_mutex_unlock(s.stream_error_callback_mutex);
    free_nodes(dropped);
}

void report_stream_error(KavriRynEyeTracker* eyetracker, int status, int source, const char* message) {
    auto* e = new (std::nothrow) queued_stream_error{get_system_time_stamp(), status, source, nullptr, nullptr,
                                                     nullptr};
    if (e == nullptr) return;
    e->address = eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS);
    e->serial_number = eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER);
    e->message = kavri_text_copy(message);
    // If any copy is missing or the task cannot be queued, the whole error is dropped and its
    // record freed here; once queued, the handler owns it.
    if (e->address == nullptr || e->serial_number == nullptr || e->message == nullptr ||
        !queue_on_dispatch_thread(report_stream_error_handler, e))
        free_stream_error(e);
}

void if_new_error_report(kavri_error_t error, KavriRynEyeTracker* eyetracker, int* last_status,
                         const char* message) {
    const int status = convert_vl_error_code(error);
    // Done before the repeat check, so the tracker is marked on every failed connection and not
    // just on the first report.
    if (status == KAVRI_RYN_STATUS_VL_CONNECTION_FAILED) eyetracker_set_status(eyetracker, status);
    // Only changes are reported. Starting from OK, the sequence failed, failed, OK, failed gives
    // two reports, as the OK is recorded without one and makes the next failure new again. The
    // caller keeps last_status between calls.
    if (status == *last_status) return;
    if (status != KAVRI_RYN_STATUS_OK) {
        text_copy address(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS));
        text_copy serial(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER));
        log_message(0, "Error in stream pump for eye tracker %s (%s) Error: %s Message: %s", address.get(),
                    serial.get(), convert_status_to_string(status), message);
        report_stream_error(eyetracker, status, STREAM_ERROR_SOURCE_STREAM_PUMP, message);
    }
    *last_status = status;
}

int kavri_ryn_subscribe_to_stream_errors(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback,
                                         void* user_data) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return add_stream_error_callback(eyetracker, callback, user_data);
}

int kavri_ryn_unsubscribe_from_stream_errors(KavriRynEyeTracker* eyetracker, KavriRynStreamErrorCallback callback) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return remove_stream_error_callback(eyetracker, callback);
}

int kavri_ryn_report_stream_error(KavriRynEyeTracker* eyetracker, const char* message) {
    if (kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (eyetracker == nullptr || message == nullptr || eyetracker_is_retired(eyetracker) != 0)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The result does not tell whether the error was queued or delivered; the status passed here
    // is not shown in a user error's text.
    report_stream_error(eyetracker, KAVRI_RYN_STATUS_OK, STREAM_ERROR_SOURCE_USER, message);
    return KAVRI_RYN_STATUS_OK;
}

void add_internal_notification_callback(uintptr_t key, KavriRynEyeTracker* eyetracker,
                                        internal_notification_callback_t callback) {
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.notification_callbacks_mutex);
    if (find_notification_node(key) == nullptr) {
        // A failed allocation leaves the key unregistered without an error;
        // has_internal_notification_callback shows whether it took.
        auto* node = new (std::nothrow) notification_node{s.new_id(), key, eyetracker, callback, nullptr};
        if (node != nullptr) {
            node->next = s.notification_callbacks;
            s.notification_callbacks = node;
        }
    }
    kavri_threads_mutex_unlock(s.notification_callbacks_mutex);
}

void remove_internal_notification_callback(uintptr_t key) {
    dispatch_state& s = state();
    notification_node* removed = nullptr;
    kavri_threads_mutex_lock(s.notification_callbacks_mutex);
    for (notification_node** link = &s.notification_callbacks; *link != nullptr; link = &(*link)->next) {
        if ((*link)->key == key) {
            removed = *link;
            *link = removed->next;
            break;
        }
    }
    kavri_threads_mutex_unlock(s.notification_callbacks_mutex);
    // A handler that has already picked this node works on its own copies of callback and key, so
    // it does not touch the deleted memory.
    delete removed;
}

int has_internal_notification_callback(uintptr_t key) {
    dispatch_state& s = state();
    kavri_threads_mutex_lock(s.notification_callbacks_mutex);
    const int found = find_notification_node(key) != nullptr ? 1 : 0;
    kavri_threads_mutex_unlock(s.notification_callbacks_mutex);
    return found;
}

void clear_internal_notification_callbacks(void) {
    dispatch_state& s = state();
    free_nodes(take_all(s.notification_callbacks_mutex, s.notification_callbacks));
}

void report_notification(KavriRynEyeTracker* eyetracker, const KavriRynNotification* notification) {
    if (notification == nullptr) return;
    auto* q = new (std::nothrow) queued_notification{eyetracker, *notification};
    if (q == nullptr) return;
    // Taken before queuing, because the handler may run and release its reference before the
    // queuing call has even returned. If queuing fails, the reference is given back here.
    eyetracker_retain(eyetracker);
    if (!queue_on_dispatch_thread(report_notification_handler, q)) {
        eyetracker_release(eyetracker);
        delete q;
    }
}
}
