#include "research/eyetrackercache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "research/eyetracker.h"
#include "research/platform.h"
#include "research/ryn_state.h"

namespace {

class EyeTrackerCacheMutex {
public:
    EyeTrackerCacheMutex() : mutex_(kavri_threads_mutex_create()) {}
    virtual ~EyeTrackerCacheMutex() { kavri_threads_mutex_destroy(mutex_); }
    EyeTrackerCacheMutex(const EyeTrackerCacheMutex&) = delete;
    EyeTrackerCacheMutex& operator=(const EyeTrackerCacheMutex&) = delete;
    operator kavri_threads_mutex_t*() const { return mutex_; }

private:
    kavri_threads_mutex_t* mutex_;
};

// Made on first use and never destroyed: threads of the layer that still run at
// exit or after the library was closed meet a live set and lock. The set holds
// one reference to each of its trackers.
struct cache_state {
    EyeTrackerCacheMutex mutex;
    std::set<KavriRynEyeTracker*> eyetrackercache;
};

cache_state& cache() {
    static cache_state* const s = new cache_state;
    return *s;
}

struct cache_lock {
    cache_lock() { kavri_threads_mutex_lock(cache().mutex); }
    ~cache_lock() { kavri_threads_mutex_unlock(cache().mutex); }
    cache_lock(const cache_lock&) = delete;
    cache_lock& operator=(const cache_lock&) = delete;
};

bool property_is(KavriRynEyeTracker* eyetracker, int property, const char* text) {
    char* own = eyetracker_copy_property(eyetracker, property);
    const bool same = own != nullptr && std::strcmp(own, text) == 0;
    std::free(own);
    return same;
}

// Under the cache lock.
KavriRynEyeTracker* find_or_create(const char* address, const char* browser_name, int name_flag) {
    std::string key;
    try {
        key = address != nullptr ? address : "";
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    while (!key.empty() && key.back() == '/') key.pop_back();
    for (KavriRynEyeTracker* t : cache().eyetrackercache) {
        if (!property_is(t, EYETRACKER_PROPERTY_ADDRESS, key.c_str())) continue;
        if (eyetracker_get_status(t) != KAVRI_RYN_STATUS_OK) eyetracker_set_status(t, KAVRI_RYN_STATUS_UNINITIALIZED);
        return t;
    }
    // The set's node is made before the tracker, so that inserting cannot fail
    // once a tracker (and its thread) exists.
    std::set<KavriRynEyeTracker*>::node_type node;
    try {
        std::set<KavriRynEyeTracker*> one{nullptr};
        node = one.extract(one.begin());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    KavriRynEyeTracker* created = eyetracker_create_from_browser(key.c_str(), browser_name, name_flag);
    if (created == nullptr) return nullptr;
    node.value() = created;
    cache().eyetrackercache.insert(std::move(node));
    return created;
}

struct destruction {
    KavriRynEyeTracker* victim;
};

int destroy_victim(void* argument) {
    auto* d = static_cast<destruction*>(argument);
    eyetracker_destroy(d->victim);
    delete d;
    return 0;
}

}  // namespace

extern "C" {

KavriRynEyeTracker* eyetrackercache_create_or_get_by_address_from_browser(const char* address,
                                                                         const char* browser_name, int name_flag) {
    cache_lock hold;
    return find_or_create(address, browser_name, name_flag);
}

KavriRynEyeTracker* eyetrackercache_create_or_get_by_address(const char* address) {
    return eyetrackercache_create_or_get_by_address_from_browser(address, "", 1);
}

KavriRynEyeTracker* eyetrackercache_get_by_serial_number(const char* serial_number) {
    if (serial_number == nullptr) return nullptr;
    cache_lock hold;
    for (KavriRynEyeTracker* t : cache().eyetrackercache) {
        if (property_is(t, EYETRACKER_PROPERTY_SERIAL_NUMBER, serial_number)) {
            eyetracker_retain(t);
            return t;
        }
    }
    return nullptr;
}

void eyetrackercache_remove(KavriRynEyeTracker* runner, KavriRynEyeTracker* victim) {
    if (runner == nullptr || victim == nullptr || runner == victim) return;
    cache_lock hold;
    auto found = cache().eyetrackercache.find(victim);
    if (found == cache().eyetrackercache.end()) return;
    auto* d = new (std::nothrow) destruction{victim};
    if (d == nullptr) return;
    // A runner that is itself going away refuses the task; the victim then stays
    // in the set, so that the clear destroys it.
    if (eyetracker_call_no_context(runner, destroy_victim, d, 0) != KAVRI_RYN_STATUS_OK) {
        delete d;
        return;
    }
    cache().eyetrackercache.erase(found);
}

void eyetrackercache_get_eyetrackers(KavriRynEyeTracker** eyetrackers, size_t capacity, size_t* count) {
    size_t connected = 0;
    {
        cache_lock hold;
        for (KavriRynEyeTracker* t : cache().eyetrackercache) {
            if (eyetracker_get_status(t) != KAVRI_RYN_STATUS_OK) continue;
            if (eyetrackers != nullptr && connected < capacity) eyetrackers[connected] = t;
            ++connected;
        }
    }
    if (count != nullptr) *count = connected;
}

void eyetrackercache_clear(void) {
    // A check that ends during a destruction may hand its address to a fresh
    // tracker; that one goes in the next round.
    for (;;) {
        std::set<KavriRynEyeTracker*> all;
        {
            cache_lock hold;
            all.swap(cache().eyetrackercache);
        }
        if (all.empty()) return;
        for (KavriRynEyeTracker* t : all) eyetracker_destroy(t);
    }
}

int eyetrackercache_connect_by_address(const char* address, KavriRynEyeTracker** eyetracker) {
    KavriRynEyeTracker* t;
    {
        cache_lock hold;
        t = find_or_create(address, "", 1);
        if (t == nullptr) {
            if (eyetracker != nullptr) *eyetracker = nullptr;
            return KAVRI_RYN_STATUS_FATAL_ERROR;
        }
        // Held while waiting: the check may find the device known elsewhere and
        // have this tracker destroyed meanwhile.
        eyetracker_retain(t);
        eyetracker_set_status(t, KAVRI_RYN_STATUS_UNINITIALIZED);
    }
    // On a thread that may not wait (a pump callback of this tracker whose pump is
    // stopping) the tracker stays as the cache holds it, and the caller may retry.
    const int waited = eyetracker_ensure_initialized(t);
    const int status = waited != KAVRI_RYN_STATUS_OK ? waited : eyetracker_get_status(t);
    if (eyetracker != nullptr) *eyetracker = status == KAVRI_RYN_STATUS_OK ? t : nullptr;
    eyetracker_release(t);
    return status;
}

int eyetracker_is_known(const KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr || kavri_ryn_initialized.load(std::memory_order_acquire) == 0) return 0;
    cache_lock hold;
    const auto& set = cache().eyetrackercache;
    return set.find(const_cast<KavriRynEyeTracker*>(eyetracker)) != set.end() ? 1 : 0;
}
}
