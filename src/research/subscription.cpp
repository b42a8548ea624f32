// The subscription list. Records and items change only on their tracker's task
// thread, under the list lock so that other threads may look; the device calls
// run without it.
#include "research/subscription.h"

#include <mutex>
#include <new>
#include <vector>

#include "kavri/kavri.h"
#include "research/eyetracker.h"
#include "research/stream_pump.h"
#include "research/time_synchronization_data.h"

namespace {

// One device subscription of a tracker. The list owns it from the moment add_subscription_callback
// links it until remove_subscription_callback or free_record deletes it.
struct subscriber_item {
    KavriRynEyeTracker* eyetracker;
    subscription_operation_t add;
    subscription_operation_t remove;  // the item's key: names its stream module
    // May be null. Only subscription_destroy calls it; an item taken out through
    // subscription_remove_item is deleted without it.
    subscription_free_t free_operation;
    int32_t callback_id;
    // Nonzero while the device subscription is in place. It keeps issue from subscribing twice and
    // the withdrawal paths from removing what was never added.
    int subscribed;
};

using item_list = std::vector<subscriber_item*>;

// Built on first use and never destroyed: task threads may still look after
// terminate.
std::mutex& list_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::vector<subscriptions*>& eyetracker_subscriptions() {
    static auto* list = new std::vector<subscriptions*>;
    return *list;
}

// The record holds its list as an untyped pointer, so this cast and the one in free_record must
// name the same type.
item_list& items_of(subscriptions* s) { return *static_cast<item_list*>(s->items); }

// Under the list lock.
subscriptions* find_record(KavriRynEyeTracker* t) {
    for (subscriptions* s : eyetracker_subscriptions())
        if (s->eyetracker == t) return s;
    return nullptr;
}

// A callback_id of 0 or more decides alone and remove is ignored; a negative one matches by
// remove. So (remove, 7) finds the item with id 7 whatever its operation, while (remove, -1) finds
// the item of that module.
subscriber_item* find_item(subscriptions* s, subscription_operation_t remove, int32_t callback_id) {
    for (subscriber_item* i : items_of(s))
        if (callback_id >= 0 ? i->callback_id == callback_id : i->remove == remove) return i;
    return nullptr;
}

// The pointer is used after the lock is released. That holds on the tracker's task thread, because
// records are freed there and not under a running task.
subscriptions* record_of(KavriRynEyeTracker* t) {
    std::lock_guard<std::mutex> hold(list_lock());
    return find_record(t);
}

// The record must already be out of the list, or a lookup could still return it.
void free_record(subscriptions* s) {
    for (subscriber_item* i : items_of(s)) delete i;
    delete static_cast<item_list*>(s->items);
    delete s;
}

// Takes over the item: each path either links it into the record or deletes it.
int add_subscription_callback(void* argument) {
    auto* item = static_cast<subscriber_item*>(argument);
    if (eyetracker_is_closing(item->eyetracker) != 0) {
        delete item;
        return KAVRI_RYN_STATUS_OK;
    }
    std::lock_guard<std::mutex> hold(list_lock());
    subscriptions* s = find_record(item->eyetracker);
    if (s == nullptr) {
        s = new (std::nothrow) subscriptions{item->eyetracker, 0, nullptr, 0, nullptr};
        auto* items = s != nullptr ? new (std::nothrow) item_list : nullptr;
        // Covers both allocations: when the record itself failed, s is null here and deleting it
        // does nothing.
        if (items == nullptr) {
            delete s;
            delete item;
            return KAVRI_RYN_STATUS_FATAL_ERROR;
        }
        s->items = items;
        eyetracker_subscriptions().insert(eyetracker_subscriptions().begin(), s);
    } else if (find_item(s, item->remove, -1) != nullptr) {
        // A tracker keeps one item per remove operation. If id 3 is listed and id 5 arrives with
        // the same operation, id 3 stays and the subscribe task that follows finds it.
        delete item;
        return KAVRI_RYN_STATUS_OK;
    }
    items_of(s).insert(items_of(s).begin(), item);
    return KAVRI_RYN_STATUS_OK;
}

// Issues an item's device subscription unless it is in place; its status.
int issue(KavriRynEyeTracker* t, kavri_device_t** device, subscriber_item* item) {
    if (item->subscribed != 0) return KAVRI_RYN_STATUS_OK;
    // A failed add leaves subscribed at 0, so a later pass, such as subscription_subscribe_all,
    // tries again.
    const int status = item->add(t, device, item->callback_id);
    if (status == KAVRI_RYN_STATUS_OK) item->subscribed = 1;
    return status;
}

bool needs_no_device(const subscriber_item* item) {
    return time_synchronization_data_is_add_operation(item->add) != 0;
}

// Runs after add_subscription_callback and looks the item up by its remove operation. No record
// means that the tracker was closing, memory ran out or the item has gone since, and there is
// nothing to do.
int subscribe_callback(KavriRynEyeTracker* t, kavri_device_t** device, void* key) {
    subscriptions* s = record_of(t);
    if (s == nullptr) return KAVRI_RYN_STATUS_OK;
    subscriber_item* item;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        item = find_item(s, reinterpret_cast<subscription_operation_t>(key), -1);
    }
    // A clock-exchange subscriber is in place before the pump starts, to hear its
    // first exchanges; a device stream only once the pump drains, so that nothing
    // waits out the first synchronisations.
    if (item != nullptr && needs_no_device(item)) issue(t, device, item);
    if (s->stream_pump_started == 0) start_stream_pump(t, *device, s);
    // For a clock-exchange item that was issued above this does nothing, or makes a second attempt
    // if the first failed.
    return item != nullptr ? issue(t, device, item) : KAVRI_RYN_STATUS_OK;
}

// Shared by the two removal tasks; the second, which always runs, frees it.
struct removal {
    subscription_operation_t remove;
    // Negative to select the item by its remove operation instead, as in find_item.
    int32_t callback_id;
};

int unsubscribe_callback(KavriRynEyeTracker* t, kavri_device_t** device, void* argument) {
    auto* r = static_cast<removal*>(argument);
    subscriptions* s = record_of(t);
    if (s == nullptr) return KAVRI_RYN_STATUS_OK;
    subscriber_item* item;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        item = find_item(s, r->remove, r->callback_id);
    }
    if (item == nullptr || item->subscribed == 0) return KAVRI_RYN_STATUS_OK;
    // The status is dropped and the item counts as withdrawn either way, so
    // subscription_destroy_context will not withdraw it again.
    item->remove(t, device, item->callback_id);
    item->subscribed = 0;
    return KAVRI_RYN_STATUS_OK;
}

struct removal_task {
    KavriRynEyeTracker* eyetracker;
    removal* shared;
};

// Takes the item off the list after unsubscribe_callback has withdrawn it. When it was the
// tracker's last, the record goes too and the pump is stopped.
int remove_subscription_callback(void* argument) {
    auto* task = static_cast<removal_task*>(argument);
    KavriRynEyeTracker* t = task->eyetracker;
    removal* r = task->shared;
    delete task;
    subscriptions* emptied = nullptr;
    subscriber_item* gone = nullptr;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        subscriptions* s = find_record(t);
        if (s != nullptr) {
            // Null when nothing matches; the loop then erases nothing and the later delete has no
            // effect.
            gone = find_item(s, r->remove, r->callback_id);
            item_list& items = items_of(s);
            for (auto it = items.begin(); it != items.end(); ++it)
                if (*it == gone) {
                    items.erase(it);
                    break;
                }
            if (items.empty()) {
                auto& list = eyetracker_subscriptions();
                for (auto it = list.begin(); it != list.end(); ++it)
                    if (*it == s) {
                        list.erase(it);
                        break;
                    }
                emptied = s;
            }
        }
    }
    delete r;
    delete gone;
    if (emptied != nullptr) {
        // Done after the lock is released, with the record already unlinked. The record is freed
        // second because stopping the pump still needs it.
        stop_stream_pump(t, emptied);
        free_record(emptied);
    }
    return KAVRI_RYN_STATUS_OK;
}

std::atomic<int> refuse_queuing{0};

}  // namespace

extern "C" {

void subscription_refuse_queuing_for_testing(int refuse) { refuse_queuing.store(refuse); }

// Queues two tasks whose order matters: the first lists the item, the second finds it there and
// subscribes it on the device. KAVRI_RYN_STATUS_OK therefore means queued, not subscribed.
int subscription_add(KavriRynEyeTracker* eyetracker, subscription_operation_t add, subscription_operation_t remove,
                     subscription_free_t free_operation, int32_t callback_id) {
    auto* item = new (std::nothrow) subscriber_item{eyetracker, add, remove, free_operation, callback_id, 0};
    if (item == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    if (refuse_queuing.load(std::memory_order_relaxed) != 0 ||
        eyetracker_call_no_context(eyetracker, add_subscription_callback, item, 0) != KAVRI_RYN_STATUS_OK) {
        // Not queued: the task never runs and never frees it.
        delete item;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    // Passes the remove operation and not the item, which the first task may have deleted as a
    // duplicate.
    eyetracker_call(eyetracker, subscribe_callback, reinterpret_cast<void*>(remove), 0);
    return KAVRI_RYN_STATUS_OK;
}

int subscription_remove_item(KavriRynEyeTracker* eyetracker, subscription_operation_t remove,
                             int32_t callback_id) {
    auto* r = new (std::nothrow) removal{remove, callback_id};
    auto* task = r != nullptr ? new (std::nothrow) removal_task{eyetracker, r} : nullptr;
    if (task == nullptr) {
        delete r;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    // Queued ahead of the delisting, because the withdrawal has to find the item still in the
    // list.
    eyetracker_call(eyetracker, unsubscribe_callback, r, 0);
    if (eyetracker_call_no_context(eyetracker, remove_subscription_callback, task, 0) != KAVRI_RYN_STATUS_OK) {
        // The withdrawal may still be queued and read it: it stays.
        delete task;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    return KAVRI_RYN_STATUS_OK;
}

int subscription_remove(KavriRynEyeTracker* eyetracker, subscription_operation_t remove) {
    return subscription_remove_item(eyetracker, remove, -1);
}

// Puts every listed item in place on the given device. After subscription_destroy_context has
// cleared the flags, this issues all of them again and restarts the pump.
void subscription_subscribe_all(KavriRynEyeTracker* eyetracker, kavri_device_t* device) {
    subscriptions* s = record_of(eyetracker);
    if (s == nullptr) return;
    std::vector<subscriber_item*> items;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        // Copies the pointers so that the device calls can run without the lock.
        items = items_of(s);
    }
    // The operations take the address of a device pointer; this local supplies one, so a change
    // made through it does not reach the caller.
    kavri_device_t* slot = device;
    // In the order of a first subscription, for the same reasons.
    for (subscriber_item* i : items)
        if (needs_no_device(i)) issue(eyetracker, &slot, i);
    if (s->stream_pump_started == 0) {
        eyetracker_set_status(eyetracker, KAVRI_RYN_STATUS_OK);
        start_stream_pump(eyetracker, device, s);
    }
    for (subscriber_item* i : items) issue(eyetracker, &slot, i);
}

// Withdraws everything from the device and destroys it, but keeps the record and its items for a
// later subscription_subscribe_all.
void subscription_destroy_context(KavriRynEyeTracker* eyetracker, kavri_device_t** device) {
    if (device == nullptr || *device == nullptr) return;
    subscriptions* s = record_of(eyetracker);
    if (s != nullptr) {
        std::vector<subscriber_item*> items;
        {
            std::lock_guard<std::mutex> hold(list_lock());
            items = items_of(s);
        }
        for (subscriber_item* i : items)
            if (i->subscribed != 0) {
                i->remove(eyetracker, device, i->callback_id);
                i->subscribed = 0;
            }
        stream_pump_stop(eyetracker);
        if (s->time_synchronization_call != nullptr)
            eyetracker_periodic_call_remove(eyetracker, s->time_synchronization_call);
        s->time_synchronization_call = nullptr;
        s->stream_pump_started = 0;
    }
    // Comes last, since the remove operations above are still given the device.
    kavri_device_destroy(*device);
    *device = nullptr;
}

void subscription_destroy(KavriRynEyeTracker* eyetracker) {
    subscriptions* s;
    {
        std::lock_guard<std::mutex> hold(list_lock());
        s = find_record(eyetracker);
        if (s == nullptr) return;
        auto& list = eyetracker_subscriptions();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == s) {
                // Unlinked under the lock first, so other threads no longer find the record while
                // its items are released below.
                list.erase(it);
                break;
            }
    }
    // Runs without the lock, which is not recursive: a free operation that came back to
    // has_subscriptions would otherwise block forever.
    for (subscriber_item* i : items_of(s))
        if (i->free_operation != nullptr) i->free_operation(i->callback_id);
    free_record(s);
}

int has_subscriptions(KavriRynEyeTracker* eyetracker) {
    std::lock_guard<std::mutex> hold(list_lock());
    subscriptions* s = find_record(eyetracker);
    return s != nullptr && !items_of(s).empty() ? 1 : 0;
}

int subscription_stream_pump_started(KavriRynEyeTracker* eyetracker) {
    std::lock_guard<std::mutex> hold(list_lock());
    subscriptions* s = find_record(eyetracker);
    return s != nullptr ? s->stream_pump_started.load() : 0;
}

// Builds the lock and the list ahead of their first use by a task.
int subscription_initialize(void) {
    list_lock();
    eyetracker_subscriptions();
    return KAVRI_RYN_STATUS_OK;
}

void subscription_terminate(void) {}
}
