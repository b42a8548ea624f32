// The tracker's record receivers: each copies its record into a ring under the
// data lock (and derives presence and sync-port events from gaze), on whatever
// thread reads the tracker's connection. Nothing here calls the module's users.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platmod/platmod_internal.h"

namespace {

// Buffers incoming tracker and head-pose records until a later drain. A receiver checks its
// pointers, then copies the record under the data lock through push_slot, which gives up the
// oldest entry when the ring is full and counts the loss. After a gaze push, the same locked
// section may derive presence and sync-port events from the newest slot. Plain image streams keep
// their pixels in one block per ring, while image collections and custom records own one
// allocation per entry. platmod_ktp_take_ring_drops collects the loss counts, taking the callback
// lock before the data lock.
constexpr const char* kFile = PLATMOD_FILE_RUNTIME;

platmod_t* module_of(void* user_data) { return static_cast<platmod_t*>(user_data); }

// The caller holds the data lock, which guards ring.dropped. The atomic flag only lets
// platmod_ktp_take_ring_drops skip its locks when nothing was lost; the counts themselves are read
// under the lock, so relaxed order is enough here.
template <typename T, int N>
void count_drops(platmod_t* m, platmod_ring<T, N>& ring, uint32_t dropped) {
    ring.dropped += dropped;
    m->drops_waiting.store(true, std::memory_order_relaxed);
}

// Returns the slot at the write index after moving the index on, so the caller must fill it before
// releasing the data lock. The slot is not cleared, and an entry pushed out is not freed: rings
// whose entries own memory must release the oldest one before calling.
template <typename T, int N>
T& push_slot(platmod_t* m, platmod_ring<T, N>& ring) {
    if (ring.full()) {
        ring.read = ring.next(ring.read);
        count_drops(m, ring, 1);
    }
    T& slot = ring.slots[ring.write];
    ring.write = ring.next(ring.write);
    return slot;
}

// Whether `older` lies in the window (newest - window, newest], without overflow.
bool within(int64_t older, int64_t newest, int64_t window) {
    if (older > newest) return false;
    // The unsigned difference is exact because older <= newest here, even where a signed one would
    // overflow. With newest 1000 and window 300, 701 is inside (299 < 300) and 700 is outside.
    return static_cast<uint64_t>(newest) - static_cast<uint64_t>(older) < static_cast<uint64_t>(window);
}

// Presence from the validity of the gaze samples of the last 300 ms (50 ms
// while away), for trackers without a presence stream of their own.
void derive_presence_locked(platmod_t* m) {
    // Set by platmod_take_gaze_reference before the tracker's gaze starts; samples skipped here
    // still enter the ring and count as history for later walks.
    if (m->presence_skip > 0) {
        --m->presence_skip;
        return;
    }
    const auto& ring = m->gaze;
    // The write index is one past the last push, so one step back is the sample just received.
    // This must therefore run after the push.
    const int32_t newest = ring.back(ring.write, 1);
    const int64_t t = ring.slots[newest].timestamp;
    const int64_t window = m->presence_state == PLATMOD_USER_PRESENCE_AWAY ? PLATMOD_PRESENCE_AWAY_WINDOW_US
                                                                           : PLATMOD_PRESENCE_WINDOW_US;
    // gaze_history counts samples since the rings were last emptied, which keeps the walk off
    // stale slots. The receiver raises it before calling, so at least one sample is counted and
    // the divisions below never see zero.
    const int32_t limit = std::min<int32_t>(m->gaze_history, PLATMOD_WALK_MAX);
    int32_t count = 0, left = 0, right = 0;
    bool enough = false;
    int64_t boundary = 0;
    for (int32_t k = 0;; ++k) {
        const tracker_gaze_data_t& sample = ring.slots[ring.back(newest, k)];
        ++count;
        // A validity below 2 counts as a tracked eye. The eyes are tallied separately because both
        // must agree before the state changes.
        if (sample.left_validity < 2) ++left;
        if (sample.right_validity < 2) ++right;
        if (k + 1 >= limit) {
            // A ring full of samples inside the window is history enough: above
            // 850 Hz the window holds more samples than the ring.
            enough = limit == PLATMOD_WALK_MAX;
            // With too little history there is no edge to date the change from, so the resulting
            // event carries timestamp 0.
            boundary = enough ? sample.timestamp : 0;
            break;
        }
        const int64_t previous = ring.slots[ring.back(newest, k + 1)].timestamp;
        // Only a sample older than the whole window proves that the window is covered. A timestamp
        // later than t, as after a clock step back, ends the walk without enough history. The
        // older sample is not tallied; it only supplies the boundary time.
        if (previous > 0) enough = previous <= t && !within(previous, t, window);
        if (!within(previous, t, window)) {
            boundary = previous;
            break;
        }
    }
    const float left_fraction = static_cast<float>(left) / static_cast<float>(count);
    const float right_fraction = static_cast<float>(right) / static_cast<float>(count);
    // In float this is slightly more than 0.1f, so 3 tracked samples of 30 still count as gone. At
    // the other end 27 of 30 is not above 0.9f, and 28 are needed for present.
    const float away = 1.0f - 0.9f;
    const bool gone = left_fraction < away && right_fraction < away;
    int32_t next = m->presence_state;
    // Missing history overrides the fractions: whatever the state was, it falls back to unknown
    // until the window is covered again.
    if (!enough) {
        if (m->presence_state != PLATMOD_USER_PRESENCE_UNKNOWN) next = PLATMOD_USER_PRESENCE_UNKNOWN;
    } else if (m->presence_state == PLATMOD_USER_PRESENCE_PRESENT) {
        // Fractions between the two limits keep the current state, so a few lost or regained
        // samples do not make it flicker.
        if (gone) next = PLATMOD_USER_PRESENCE_AWAY;
    } else if (left_fraction > 0.9f && right_fraction > 0.9f) {
        next = PLATMOD_USER_PRESENCE_PRESENT;
    } else if (m->presence_state != PLATMOD_USER_PRESENCE_AWAY && gone) {
        next = PLATMOD_USER_PRESENCE_AWAY;
    }
    if (next == m->presence_state) return;
    m->presence_state = next;
    // The event is dated at the window's older edge, where the new condition began, not at the
    // newest sample.
    platmod_queue_presence_locked(m, boundary, next);
}

// One event per change of the port value the gaze rows carry.
void derive_syncport_locked(platmod_t* m) {
    const tracker_gaze_data_t& sample = m->gaze.slots[m->gaze.back(m->gaze.write, 1)];
    // A row without a port value leaves the remembered one alone, so the same value after a gap
    // makes no new event. The first value seen is queued whatever it is, because port_value_known
    // is still false.
    if (sample.syncport_present == 0) return;
    if (m->port_value_known && sample.syncport_value == m->port_value) return;
    m->port_value_known = true;
    m->port_value = sample.syncport_value;
    push_slot(m, m->syncport) = {sample.timestamp, sample.syncport_value, 8};
}

// IMAGE_TAKEN is the success value. The receivers report both failures as the same internal error.
enum image_failure_t { IMAGE_TAKEN, IMAGE_NO_PIXELS, IMAGE_NO_BUFFER };

// Keeps one buffer of five images of the current size; a new size drops the
// queued images and takes a new buffer. Images of size 0 need none.
template <typename Header>
image_failure_t queue_image(platmod_t* m, platmod_image_ring<Header>& ring, const Header* header,
                            const void* pixels) {
    const uint64_t size = header->image_size;
    if (size != 0 && pixels == nullptr) return IMAGE_NO_PIXELS;
    platmod_lock lock(m->data_lock);
    // The sized flag separates a ring already set up for images of size 0 from one that has no
    // size yet; image_size is 0 in both.
    if (!ring.sized || size != ring.image_size) {
        // The old block goes before the new one is requested, and the ring is marked unsized
        // meanwhile. If the allocation fails, the next image comes through here again and retries.
        platmod_free(m, ring.pixels);
        ring.pixels = nullptr;
        ring.sized = false;
        ring.image_size = 0;
        // Queued headers index into the freed block, so they are counted as drops and discarded
        // with it.
        if (!ring.ring.empty()) count_drops(m, ring.ring, uint32_t(ring.ring.count()));
        ring.ring.read = ring.ring.write;
        if (size != 0) {
            // Keeps the multiplication in the next line from wrapping round to a block that is too
            // small.
            if (size > SIZE_MAX / PLATMOD_IMAGE_RING_SLOTS) return IMAGE_NO_BUFFER;
            ring.pixels = static_cast<uint8_t*>(platmod_alloc(m, size * PLATMOD_IMAGE_RING_SLOTS));
            if (ring.pixels == nullptr) return IMAGE_NO_BUFFER;
        }
        ring.image_size = size;
        ring.sized = true;
    }
    // Read before push_slot moves the write index: header and pixels share the slot number, so
    // slot 2 has its pixels at 2 * size.
    const int32_t slot = ring.ring.write;
    push_slot(m, ring.ring) = *header;
    if (size != 0) std::memcpy(ring.pixels + static_cast<size_t>(slot) * size, pixels, size);
    return IMAGE_TAKEN;
}

// Negative counts become 0 and larger ones become the capacity, so loops over the record's arrays
// stay in bounds.
int32_t clamp_count(int32_t count, int32_t capacity) { return std::clamp(count, 0, capacity); }

}  // namespace

// Shared by the tracker's own presence records and the states derived from gaze. The caller holds
// the data lock.
void platmod_queue_presence_locked(platmod_t* m, int64_t timestamp, int32_t status) {
    m->last_presence_timestamp.store(timestamp);
    push_slot(m, m->presence) = {timestamp, status};
}

// Empties a ring by moving read up to write; the loss counts stay as they are. The caller holds
// the data lock.
void platmod_empty_rings_locked(platmod_t* m) {
    m->gaze.read = m->gaze.write;
    // Without this, the next presence walk would judge samples from before the emptying.
    m->gaze_history = 0;
    m->wearable.read = m->wearable.write;
    m->head_pose.read = m->head_pose.write;
    m->syncport.read = m->syncport.write;
    m->presence.read = m->presence.write;
    m->notifications.read = m->notifications.write;
    // All slots are visited, not just the queued ones, and each pointer is nulled so that a later
    // pass cannot free the same block twice.
    for (platmod_image_collection_entry& entry : m->image_collections.slots) {
        platmod_free(m, entry.pixels);
        entry.pixels = nullptr;
    }
    m->image_collections.read = m->image_collections.write;
    for (platmod_custom_entry& entry : m->custom.slots) {
        platmod_free(m, entry.data);
        entry.data = nullptr;
    }
    m->custom.read = m->custom.write;
    // Only the queues are emptied here. The pixel blocks stay for further images of the same size
    // until platmod_free_image_buffers_locked releases them.
    m->images.ring.read = m->images.ring.write;
    m->clean_ir.ring.read = m->clean_ir.ring.write;
    m->diagnostics_images.ring.read = m->diagnostics_images.ring.write;
}

// The blocks are freed first because the assignments below overwrite the only pointers to them.
// The caller holds the data lock.
void platmod_free_image_buffers_locked(platmod_t* m) {
    platmod_free(m, m->images.pixels);
    platmod_free(m, m->clean_ir.pixels);
    platmod_free(m, m->diagnostics_images.pixels);
    m->images = {};
    m->clean_ir = {};
    m->diagnostics_images = {};
}

int receive_gaze_data_tracker(void* user_data, const tracker_gaze_data_t* data) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || data == nullptr) return 0;
    platmod_lock lock(m->data_lock);
    push_slot(m, m->gaze) = *data;
    // Stops at the ring size, since older samples have been overwritten. It has to rise before the
    // presence walk, which uses it as its limit.
    if (m->gaze_history < PLATMOD_GAZE_RING_SLOTS) ++m->gaze_history;
    if (m->presence_source.load() == PLATMOD_SOURCE_GAZE) derive_presence_locked(m);
    if (m->port_source.load() == PLATMOD_SOURCE_GAZE && m->syncport_callback_set.load()) derive_syncport_locked(m);
    return 1;
}

int receive_presence_data_tracker(void* user_data, const tracker_presence_data_t* data) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || data == nullptr) return 0;
    platmod_lock lock(m->data_lock);
    platmod_queue_presence_locked(m, data->timestamp, data->presence);
    return 1;
}

int receive_image_tracker(void* user_data, const tracker_image_t* image, const void* pixels) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || image == nullptr) return 0;
    // queue_image takes the data lock itself and has released it by the time a failure is
    // reported.
    if (queue_image(m, m->images, image, pixels) == IMAGE_TAKEN) return 1;
    PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    return 0;
}

int receive_clean_ir_tracker(void* user_data, const tracker_clean_ir_t* image, const void* pixels) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || image == nullptr) return 0;
    if (queue_image(m, m->clean_ir, image, pixels) == IMAGE_TAKEN) return 1;
    PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    return 0;
}

int receive_wearable_data_tracker(void* user_data, const tracker_wearable_data_t* data) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || data == nullptr) return 0;
    platmod_lock lock(m->data_lock);
    push_slot(m, m->wearable) = *data;
    return 1;
}

int receive_diagnostics_image_tracker(void* user_data, const tracker_diagnostics_image_t* image,
                                      const void* pixels) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || image == nullptr) return 0;
    if (queue_image(m, m->diagnostics_images, image, pixels) == IMAGE_TAKEN) return 1;
    PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
    return 0;
}

int receive_digital_syncport_data_tracker(void* user_data, const tracker_digital_syncport_data_t* data) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || data == nullptr) return 0;
    platmod_lock lock(m->data_lock);
    // Goes into the same ring as the events derived from gaze, but the third field comes from the
    // record instead of being fixed.
    push_slot(m, m->syncport) = {data->timestamp, data->value, data->column2};
    return 1;
}

int receive_notification_tracker(void* user_data, const tracker_notification_t* notification) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || notification == nullptr) return 0;
    {
        // The two locks are taken one after the other, never nested. The module's status is
        // updated first, so it is already current when the notification can be drained.
        platmod_lock status(m->status_lock);
        platmod_apply_notification_locked(m, notification);
    }
    platmod_lock lock(m->data_lock);
    push_slot(m, m->notifications) = *notification;
    return 1;
}

int receive_image_collection_tracker(void* user_data, const tracker_image_collection_t* collection,
                                     const void* pixels) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || collection == nullptr) return 0;
    const uint64_t size = collection->image_size;
    void* copy = nullptr;
    if (size != 0) {
        // Copied before the data lock is taken, so a large image does not hold up other threads.
        // Null pixels with a nonzero size and a failed allocation both leave copy null and end in
        // the same error.
        if (pixels != nullptr) copy = platmod_alloc(m, static_cast<size_t>(size));
        if (copy == nullptr) {
            PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
            return 0;
        }
        std::memcpy(copy, pixels, static_cast<size_t>(size));
    }
    platmod_lock lock(m->data_lock);
    auto& ring = m->image_collections;
    // push_slot would step over the oldest entry without freeing its pixels, so they are released
    // here first.
    if (ring.full()) {
        platmod_free(m, ring.slots[ring.read].pixels);
        ring.slots[ring.read].pixels = nullptr;
    }
    platmod_image_collection_entry& entry = push_slot(m, ring);
    entry.record = *collection;
    // The device's counts, cut to what the record holds.
    entry.record.region_group_count = clamp_count(collection->region_group_count, TRACKER_MAX_REGION_GROUPS);
    entry.record.led_count = clamp_count(collection->led_count, TRACKER_MAX_LEDS);
    // From here the ring owns the copy; it is null for a collection of size 0.
    entry.pixels = copy;
    return 1;
}

int receive_custom_data_tracker(void* user_data, const tracker_custom_data_t* data) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || data == nullptr) return 0;
    void* copy = nullptr;
    if (data->size != 0) {
        if (data->data != nullptr) copy = platmod_alloc(m, static_cast<size_t>(data->size));
        if (copy == nullptr) {
            PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
            return 0;
        }
        std::memcpy(copy, data->data, static_cast<size_t>(data->size));
    }
    platmod_lock lock(m->data_lock);
    auto& ring = m->custom;
    // As for image collections, the oldest entry's block must be freed before push_slot drops it.
    if (ring.full()) {
        platmod_free(m, ring.slots[ring.read].data);
        ring.slots[ring.read].data = nullptr;
    }
    push_slot(m, ring) = {data->reserved, data->size, copy};
    return 1;
}

void receive_head_pose_data(void* user_data, const vlsp_op_subscription_headpose_t* sample) {
    platmod_t* m = module_of(user_data);
    if (m == nullptr || sample == nullptr) return;
    platmod_lock lock(m->data_lock);
    vlsp_op_subscription_headpose_t& slot = push_slot(m, m->head_pose);
    // The whole sample is copied first, then only the position is replaced by its transform
    // through the view matrix; the other fields stay as received.
    slot = *sample;
    const platmod_point3d_t p =
        platmod_transform(m->view_matrix, sample->position[0], sample->position[1], sample->position[2]);
    slot.position[0] = p.x;
    slot.position[1] = p.y;
    slot.position[2] = p.z;
}

bool platmod_ktp_take_ring_drops(platmod_t* module, platmod_ring_drops_t* drops) {
    if (drops == nullptr) return false;
    *drops = {};
    // A drop counted after this look is the next take's.
    if (module == nullptr || !module->drops_waiting.load(std::memory_order_relaxed)) return false;
    // The callback lock first, as the drain takes them.
    platmod_lock callbacks(module->callback_lock);
    platmod_lock lock(module->data_lock);
    // Cleared under the data lock that also covers count_drops, so a later loss sets it again and
    // is not forgotten.
    module->drops_waiting.store(false, std::memory_order_relaxed);
    const auto take = [](auto& ring) { return std::exchange(ring.dropped, 0u); };
    // The count has already been taken when this runs, so losses of a stream nobody subscribes to
    // are discarded, not kept for a later subscriber.
    const auto while_set = [module](platmod_slot_t slot, uint32_t dropped) {
        return module->slots[slot].callback != nullptr ? dropped : 0u;
    };
    // One ring feeds several gaze streams, so it is taken once and reused. With 3 lost and only
    // the raw callback set, gaze and gaze_raw are 3 and foveated_point is 0.
    const uint32_t gaze = take(module->gaze);
    drops->gaze = gaze;
    drops->wearable = take(module->wearable);
    drops->head_pose = take(module->head_pose);
    drops->notifications = take(module->notifications);
    drops->image_collections = take(module->image_collections);
    drops->custom = take(module->custom);
    drops->diagnostics_images = take(module->diagnostics_images.ring);
    drops->gaze_raw = while_set(SLOT_GAZE_RAW, gaze);
    drops->foveated_point = while_set(SLOT_FOVEATED_POINT, gaze);
    drops->syncport = while_set(SLOT_SYNCPORT, take(module->syncport));
    drops->image = while_set(SLOT_IMAGE, take(module->images.ring));
    drops->clean_ir = while_set(SLOT_CLEAN_IR, take(module->clean_ir.ring));
    module->presence.dropped = 0;  // a state: the drain delivers only its changes
    // gaze_raw and foveated_point need no test, as they are nonzero only when gaze is. If only
    // presence entries were lost, the answer is false although the flag was set.
    return gaze != 0 || drops->wearable != 0 || drops->head_pose != 0 || drops->notifications != 0 ||
           drops->image_collections != 0 || drops->custom != 0 || drops->diagnostics_images != 0 ||
           drops->syncport != 0 || drops->image != 0 || drops->clean_ir != 0;
}
