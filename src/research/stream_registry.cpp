// Registries keep removed callbacks linked while a walk stands on them, so every
// walk can step on from its own position; the node goes once the last walk left.
#include "research/stream_registry.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "research/eyetracker_seam.h"
#include "research/subscription.h"

namespace {

std::atomic<int32_t> next_callback_id{1};

struct callback_node {
    stream_key_t key;
    void* user_data;
    meta_data* record;
    bool removed;
    int held;     // walks positioned here (their calls in progress)
    int waiters;  // removals waiting for those calls; the node stays meanwhile
    callback_node* next;
    callback_node* prev;
};

struct stream_data {
    KavriRynEyeTracker* eyetracker;
    int32_t callback_id;
    callback_node* callbacks;
    bool removed;  // its last callback was removed; kept while walks stand on nodes
    stream_data* next;
    stream_data* prev;
};

// Nodes the calling thread's walks stand on, so that a removal from inside a
// callback does not wait for itself.
struct held_nodes {
    callback_node* nodes[16];
    int count;
};
thread_local held_nodes held_here;

// Out of line, the thread's address is looked up once per step, not per use.
[[gnu::noinline]] held_nodes& held_by_thread() { return held_here; }

int held_by_this_thread(const callback_node* node) {
    const held_nodes& held = held_by_thread();
    int n = 0;
    for (int i = 0; i < held.count; ++i)
        if (held.nodes[i] == node) ++n;
    return n;
}

}  // namespace

struct stream_registry {
    std::mutex mutex;
    std::condition_variable released;
    stream_data* head = nullptr;
};

namespace {

bool live(const stream_data* entry) { return !entry->removed; }

stream_data* find_by_tracker(stream_registry* r, KavriRynEyeTracker* t) {
    for (stream_data* e = r->head; e != nullptr; e = e->next)
        if (live(e) && e->eyetracker == t) return e;
    return nullptr;
}

stream_data* find_by_id(stream_registry* r, int32_t id) {
    for (stream_data* e = r->head; e != nullptr; e = e->next)
        if (e->callback_id == id) return e;
    return nullptr;
}

bool has_live_nodes(const stream_data* e) {
    for (const callback_node* n = e->callbacks; n != nullptr; n = n->next)
        if (!n->removed) return true;
    return false;
}

// Unlinks what no walk stands on any more: removed nodes, then a removed and
// empty entry. Records to release are handed back (released outside the lock).
void collect(stream_registry* r, stream_data* e) {
    for (callback_node* n = e->callbacks; n != nullptr;) {
        callback_node* following = n->next;
        if (n->removed && n->held == 0 && n->waiters == 0) {
            if (n->prev != nullptr) n->prev->next = n->next;
            else e->callbacks = n->next;
            if (n->next != nullptr) n->next->prev = n->prev;
            delete n;
        }
        n = following;
    }
    if (e->removed && e->callbacks == nullptr) {
        if (e->prev != nullptr) e->prev->next = e->next;
        else r->head = e->next;
        if (e->next != nullptr) e->next->prev = e->prev;
        delete e;
    }
}

// Marks a node removed and gives back its record reference to release.
meta_data* mark_removed(callback_node* n) {
    n->removed = true;
    meta_data* record = n->record;
    n->record = nullptr;
    return record;
}

void wait_for_calls(stream_registry* r, std::unique_lock<std::mutex>& lock, callback_node* n) {
    ++n->waiters;
    r->released.wait(lock, [&] { return n->held <= held_by_this_thread(n); });
    --n->waiters;
}

// Hands out the first live node from n on; the walk stands on it.
int hand_out(stream_walk* walk, callback_node* n, stream_callback_t* callback, void** user_data,
             meta_data** record) {
    while (n != nullptr && n->removed) n = n->next;
    if (n == nullptr) return 0;
    ++n->held;
    walk->position = n;
    held_nodes& held = held_by_thread();
    if (held.count < int(sizeof held.nodes / sizeof held.nodes[0])) held.nodes[held.count++] = n;
    meta_data* m = n->record;
    if (m != nullptr) stream_ref_meta_data(m);
    walk->record = m;
    if (callback != nullptr)
        *callback = m != nullptr ? m->function : reinterpret_cast<stream_callback_t>(const_cast<void*>(n->key));
    if (user_data != nullptr) *user_data = n->user_data;
    if (record != nullptr) *record = m;
    return 1;
}

// Leaves the walk's position; the caller holds the registry lock and has
// released the walk's record already.
void leave(stream_walk* walk) {
    auto* n = static_cast<callback_node*>(walk->position);
    if (n == nullptr) return;
    --n->held;
    held_nodes& held = held_by_thread();
    for (int i = held.count - 1; i >= 0; --i)
        if (held.nodes[i] == n) {
            held.nodes[i] = held.nodes[--held.count];
            break;
        }
    walk->registry->released.notify_all();
}

// The record's reference goes while the walk still stands on its node, so that
// a removal waiting for the call also waits for the free function it may run.
void release_record(stream_walk* walk) {
    meta_data* m = walk->record;
    walk->record = nullptr;
    stream_unref_meta_data(m);
}

}  // namespace

extern "C" {

int32_t stream_next_callback_id(void) { return next_callback_id.fetch_add(1); }

meta_data* stream_meta_data_create(stream_callback_t function, void (*free_function)(void*), void* user_data,
                                   int32_t kind) {
    auto* m = new (std::nothrow) meta_data;
    if (m == nullptr) return nullptr;
    m->ref_count.store(0);
    m->function = function;
    m->free_function = free_function;
    m->user_data = user_data;
    m->kind = kind;
    return m;
}

void stream_meta_data_discard(meta_data* record) {
    if (record == nullptr) return;
    if (record->free_function != nullptr) record->free_function(record->user_data);
    delete record;
}

void stream_ref_meta_data(meta_data* record) {
    if (record != nullptr) record->ref_count.fetch_add(1);
}

void stream_unref_meta_data(meta_data* record) {
    if (record == nullptr) return;
    if (record->ref_count.fetch_sub(1) == 1) stream_meta_data_discard(record);
}

stream_registry* stream_registry_create(void) { return new (std::nothrow) stream_registry; }

void stream_registry_destroy(stream_registry* registry) {
    if (registry == nullptr) return;
    for (stream_data* e = registry->head; e != nullptr;) {
        stream_data* next = e->next;
        for (callback_node* n = e->callbacks; n != nullptr;) {
            callback_node* following = n->next;
            stream_unref_meta_data(n->record);
            delete n;
            n = following;
        }
        delete e;
        e = next;
    }
    delete registry;
}

int stream_subscription_add_with_meta_data(stream_registry* registry, KavriRynEyeTracker* eyetracker,
                                           stream_key_t key, subscription_operation_t add,
                                           subscription_operation_t remove, subscription_free_t free_operation,
                                           void* user_data, meta_data* record) {
    if (registry == nullptr || eyetracker == nullptr || key == nullptr || eyetracker_is_retired(eyetracker) != 0)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    int32_t new_id = -1;
    {
        std::lock_guard<std::mutex> hold(registry->mutex);
        stream_data* e = find_by_tracker(registry, eyetracker);
        if (e != nullptr) {
            for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
                if (!n->removed && n->key == key) {
                    stream_meta_data_discard(record);
                    return KAVRI_RYN_STATUS_OK;
                }
        }
        // Out of memory drops the registration as a duplicate would: the record
        // is the registry's from here on either way.
        auto* n = new (std::nothrow) callback_node{key, user_data, record, false, 0, 0, nullptr, nullptr};
        if (n == nullptr) {
            stream_meta_data_discard(record);
            return KAVRI_RYN_STATUS_FATAL_ERROR;
        }
        if (e == nullptr) {
            e = new (std::nothrow) stream_data{eyetracker, 0, nullptr, false, registry->head, nullptr};
            if (e == nullptr) {
                delete n;
                stream_meta_data_discard(record);
                return KAVRI_RYN_STATUS_FATAL_ERROR;
            }
            e->callback_id = stream_next_callback_id();
            if (registry->head != nullptr) registry->head->prev = e;
            registry->head = e;
            new_id = e->callback_id;
        }
        n->next = e->callbacks;
        if (e->callbacks != nullptr) e->callbacks->prev = n;
        e->callbacks = n;
        stream_ref_meta_data(record);
        // Queued under the lock, the tracker's tasks run in registry order: a
        // withdrawal of this stream's previous entry comes before this start.
        if (new_id >= 0) return subscription_add(eyetracker, add, remove, free_operation, new_id);
    }
    return KAVRI_RYN_STATUS_OK;
}

int stream_subscription_add(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key,
                            stream_callback_t, subscription_operation_t add, subscription_operation_t remove,
                            subscription_free_t free_operation, void* user_data) {
    return stream_subscription_add_with_meta_data(registry, eyetracker, key, add, remove, free_operation,
                                                  user_data, nullptr);
}

int stream_subscription_remove(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key,
                               subscription_operation_t remove) {
    if (registry == nullptr || eyetracker == nullptr || key == nullptr || eyetracker_is_retired(eyetracker) != 0)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    meta_data* record = nullptr;
    int status = KAVRI_RYN_STATUS_OK;
    {
        std::unique_lock<std::mutex> lock(registry->mutex);
        stream_data* e = find_by_tracker(registry, eyetracker);
        if (e != nullptr) {
            callback_node* found = nullptr;
            for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
                if (!n->removed && n->key == key) found = n;
            if (found == nullptr) return KAVRI_RYN_STATUS_OK;
            record = mark_removed(found);
            if (!has_live_nodes(e)) {
                e->removed = true;
                // Queued before the wait lets go of the lock: an entry added
                // meanwhile starts its stream after this withdrawal.
                status = subscription_remove_item(eyetracker, remove, e->callback_id);
            }
            wait_for_calls(registry, lock, found);
            collect(registry, e);
        } else {
            status = subscription_remove_item(eyetracker, remove, -1);
        }
    }
    stream_unref_meta_data(record);
    return status;
}

void stream_data_remove(stream_registry* registry, int32_t callback_id) {
    if (registry == nullptr) return;
    std::vector<meta_data*> records;
    {
        std::unique_lock<std::mutex> lock(registry->mutex);
        stream_data* e = find_by_id(registry, callback_id);
        if (e == nullptr) return;
        e->removed = true;
        for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
            if (!n->removed) records.push_back(mark_removed(n));
        // Waiting keeps the node it waits on, and so the entry, linked.
        for (bool waited = true; waited;) {
            waited = false;
            for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
                if (n->held > held_by_this_thread(n)) {
                    wait_for_calls(registry, lock, n);
                    waited = true;
                    break;
                }
        }
        collect(registry, e);
    }
    for (meta_data* m : records) stream_unref_meta_data(m);
}

int stream_get_first_callback_with_meta(stream_registry* registry, int32_t callback_id, stream_walk* walk,
                                        stream_callback_t* callback, void** user_data, meta_data** record) {
    if (walk == nullptr) return 0;
    walk->registry = registry;
    walk->callback_id = callback_id;
    walk->position = nullptr;
    walk->record = nullptr;
    if (registry == nullptr) return 0;
    std::lock_guard<std::mutex> hold(registry->mutex);
    stream_data* e = find_by_id(registry, callback_id);
    if (e == nullptr || e->removed) return 0;
    return hand_out(walk, e->callbacks, callback, user_data, record);
}

int stream_get_next_callback_with_meta(stream_walk* walk, stream_callback_t* callback, void** user_data,
                                       meta_data** record) {
    if (walk == nullptr || walk->registry == nullptr || walk->position == nullptr) return 0;
    stream_registry* registry = walk->registry;
    release_record(walk);
    std::lock_guard<std::mutex> hold(registry->mutex);
    auto* n = static_cast<callback_node*>(walk->position);
    callback_node* following = n->next;  // n is still linked: the walk stands on it
    leave(walk);
    walk->position = nullptr;
    stream_data* e = find_by_id(registry, walk->callback_id);
    const int result = e != nullptr ? hand_out(walk, following, callback, user_data, record) : 0;
    if (e != nullptr) collect(registry, e);
    return result;
}

void stream_walk_end(stream_walk* walk) {
    // A walk that ran to its end left its last node in that step already.
    if (walk == nullptr || walk->registry == nullptr || walk->position == nullptr) return;
    stream_registry* registry = walk->registry;
    release_record(walk);
    std::lock_guard<std::mutex> hold(registry->mutex);
    leave(walk);
    walk->position = nullptr;
    stream_data* e = find_by_id(registry, walk->callback_id);
    if (e != nullptr) collect(registry, e);
}

void stream_call_callbacks(stream_registry* registry, int32_t callback_id, const void* sample) {
    stream_walk walk;
    stream_callback_t callback = nullptr;
    void* user_data = nullptr;
    meta_data* record = nullptr;
    for (int more = stream_get_first_callback_with_meta(registry, callback_id, &walk, &callback, &user_data, &record);
         more != 0; more = stream_get_next_callback_with_meta(&walk, &callback, &user_data, &record))
        callback(sample, record != nullptr ? record->user_data : user_data);
    stream_walk_end(&walk);
}

KavriRynEyeTracker* stream_get_callback_eyetracker(stream_registry* registry, int32_t callback_id) {
    if (registry == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(registry->mutex);
    stream_data* e = find_by_id(registry, callback_id);
    return e != nullptr && !e->removed ? e->eyetracker : nullptr;
}

void* stream_get_user_data(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key) {
    if (registry == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(registry->mutex);
    stream_data* e = find_by_tracker(registry, eyetracker);
    if (e == nullptr) return nullptr;
    for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
        if (!n->removed && n->key == key) return n->record != nullptr ? n->record->user_data : n->user_data;
    return nullptr;
}

int32_t stream_get_callback_id(stream_registry* registry, KavriRynEyeTracker* eyetracker) {
    if (registry == nullptr) return -1;
    std::lock_guard<std::mutex> hold(registry->mutex);
    stream_data* e = find_by_tracker(registry, eyetracker);
    return e != nullptr ? e->callback_id : -1;
}

int stream_eyetracker_has_callbacks(stream_registry* registry, KavriRynEyeTracker* eyetracker) {
    if (registry == nullptr) return 0;
    std::lock_guard<std::mutex> hold(registry->mutex);
    return find_by_tracker(registry, eyetracker) != nullptr ? 1 : 0;
}
int stream_eyetracker_has_callback(stream_registry* registry, KavriRynEyeTracker* eyetracker, stream_key_t key) {
    if (registry == nullptr) return 0;
    std::lock_guard<std::mutex> hold(registry->mutex);
    stream_data* e = find_by_tracker(registry, eyetracker);
    if (e == nullptr) return 0;
    for (callback_node* n = e->callbacks; n != nullptr; n = n->next)
        if (!n->removed && n->key == key) return 1;
    return 0;
}
}
