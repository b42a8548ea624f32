// The processing step: lets the tracker and the services link read, then
// drains every ring into the callbacks, building the contract's and the
// legacy-only records (gaze point through the filters, origins averaged over
// 50 ms, diagnostics images).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platmod/platmod_internal.h"

namespace {

// Moves queued records from the module's rings to the subscribers. platmod_process lets the
// sources read, then platmod_drain holds the callback lock for the whole pass, while the data lock
// is held only to take entries out, never during a callback. Records that depend on shared state
// are built while the entry is taken; the others are built just before delivery. Custom and image
// collection buffers leave their ring and are freed after the callback, whereas the other image
// streams lend subscribers one reused copy. An entry nobody subscribed to is still consumed, so
// rings do not fill up with stale data.
constexpr const char* kFile = PLATMOD_FILE_RUNTIME;

// The per-eye validity codes 0 and 1 count as valid and 2 upwards as not, so this is no boolean.
// The combined point's validity and the extra point's presence differ: there only 1 means yes.
bool valid_eye(uint32_t validity) { return validity < 2; }

float half_sum(float a, float b) { return (a + b) * 0.5f; }

// Uses the tracker's own combined point where the device has one, otherwise builds a point from
// the eyes through the smoothing filters. The filters keep state from sample to sample, so this
// must run once per sample and in ring order, which the take step of drain_gaze ensures.
platmod_stream_gaze_point_t build_gaze_point(platmod_t* m, const tracker_gaze_data_t& s) {
    platmod_stream_gaze_point_t r = {};
    r.timestamp_us = s.timestamp;
    // The combined point bypasses the filters, and its coordinates are copied even when its
    // validity is 0.
    if (m->combined_gaze_capability.load()) {
        r.validity = s.combined_gaze_point_validity == 1 ? 1 : 0;
        r.x = s.combined_gaze_point_2d.x;
        r.y = s.combined_gaze_point_2d.y;
        return r;
    }
    // The filters get the time in seconds: a time stamp of 2500000 us becomes 2.5.
    const double t = static_cast<double>(s.timestamp) / 1000000.0;
    one_euro_filter_t* f = m->filters;
    const bool left = valid_eye(s.left_validity), right = valid_eye(s.right_validity);
    // Filters 0 and 1 belong to the left eye's x and y, 2 and 3 to the right eye's. Each eye is
    // smoothed before averaging, so filtered x values of 0.40 and 0.44 give 0.42. An eye that is
    // not valid feeds nothing to its filters, which keep their state for its return.
    if (left && right) {
        r.x = half_sum(platmod_filter_sample(&f[0], s.left_gaze_point_2d.x, t),
                       platmod_filter_sample(&f[2], s.right_gaze_point_2d.x, t));
        r.y = half_sum(platmod_filter_sample(&f[1], s.left_gaze_point_2d.y, t),
                       platmod_filter_sample(&f[3], s.right_gaze_point_2d.y, t));
    } else if (left) {
        r.x = platmod_filter_sample(&f[0], s.left_gaze_point_2d.x, t);
        r.y = platmod_filter_sample(&f[1], s.left_gaze_point_2d.y, t);
    } else if (right) {
        r.x = platmod_filter_sample(&f[2], s.right_gaze_point_2d.x, t);
        r.y = platmod_filter_sample(&f[3], s.right_gaze_point_2d.y, t);
    } else {
        // Neither eye is valid: the record still goes out with its time stamp, validity 0 and
        // coordinates 0, and no filter advances.
        return r;
    }
    r.validity = 1;
    return r;
}

void fill_advanced_eye(platmod_advanced_gaze_eye_t* e, const tracker_point3d_t& origin,
                       const tracker_point3d_t& position, const tracker_point3d_t& point3d,
                       const tracker_point2d_t& point2d, float pupil, uint32_t validity, uint32_t extra_present,
                       const tracker_point3d_t& extra) {
    // One code from the tracker sets all four validity fields of the eye. The values are copied
    // whatever the code says, so a subscriber has to check the validity before using them.
    const int32_t valid = valid_eye(validity) ? 1 : 0;
    e->gaze_origin_validity = e->eye_position_validity = e->gaze_point_validity = e->pupil_validity = valid;
    e->gaze_origin[0] = origin.x, e->gaze_origin[1] = origin.y, e->gaze_origin[2] = origin.z;
    e->eye_position_normalized[0] = position.x, e->eye_position_normalized[1] = position.y,
    e->eye_position_normalized[2] = position.z;
    e->gaze_point_3d[0] = point3d.x, e->gaze_point_3d[1] = point3d.y, e->gaze_point_3d[2] = point3d.z;
    e->gaze_point_2d[0] = point2d.x, e->gaze_point_2d[1] = point2d.y;
    // The extra point needs a valid eye as well as its own presence mark; a present point on an
    // eye that is not valid is reported with validity 0.
    e->extra_point_validity = valid == 1 && extra_present == 1 ? 1 : 0;
    e->extra_point[0] = extra.x, e->extra_point[1] = extra.y, e->extra_point[2] = extra.z;
    e->pupil_diameter = pupil;
}

platmod_stream_advanced_gaze_t build_advanced_gaze(const tracker_gaze_data_t& s) {
    platmod_stream_advanced_gaze_t r = {};
    r.timestamp_us = s.timestamp;
    fill_advanced_eye(&r.left, s.left_gaze_origin, s.left_eye_position_normalized, s.left_gaze_point_3d,
                      s.left_gaze_point_2d, s.left_pupil_diameter, s.left_validity, s.left_extra_point_present,
                      s.left_extra_point);
    fill_advanced_eye(&r.right, s.right_gaze_origin, s.right_eye_position_normalized, s.right_gaze_point_3d,
                      s.right_gaze_point_2d, s.right_pupil_diameter, s.right_validity, s.right_extra_point_present,
                      s.right_extra_point);
    return r;
}

// Sums of an eye's origin (0..2) and eye position (3..5) over a window.
struct eye_average_t {
    // Kept in double because samples are added and later subtracted again as the window slides,
    // and float sums would gather more rounding error on the way.
    double sum[6];
    int32_t count;
};

// A time later than the newest is outside the window. The difference is taken in unsigned
// arithmetic so that time stamps far apart cannot overflow a signed subtraction. The limit itself
// is excluded: with a 50 ms window ending at 1000000 us, 950001 is in and 950000 is out.
bool in_average_window(int64_t older, int64_t newest) {
    if (older > newest) return false;
    return static_cast<uint64_t>(newest) - static_cast<uint64_t>(older) <
           static_cast<uint64_t>(PLATMOD_GAZE_AVERAGE_WINDOW_US);
}

// The origin and the eye position lie side by side in an eye's group.
static_assert(offsetof(tracker_gaze_data_t, left_eye_position_normalized) ==
              offsetof(tracker_gaze_data_t, left_gaze_origin) + sizeof(tracker_point3d_t));
static_assert(offsetof(tracker_gaze_data_t, right_eye_position_normalized) ==
              offsetof(tracker_gaze_data_t, right_gaze_origin) + sizeof(tracker_point3d_t));

// Copies six floats starting at the origin, running on into the eye position behind it. The
// reference must therefore point into a tracker_gaze_data_t, not at a lone point. A sign of 1 adds
// the sample and -1 takes it out again, count included.
void add_eye(eye_average_t& eye, const tracker_point3d_t& origin, int sign) {
    float values[6];
    std::memcpy(values, &origin, sizeof values);
    for (int i = 0; i < 6; ++i) eye.sum[i] += sign * static_cast<double>(values[i]);
    eye.count += sign;
}

// An eye that is not valid adds nothing, so the two eyes can have different counts over the same
// window. The removal has to see the same sample as the addition did, or sums and counts drift
// apart.
void add_sample(eye_average_t (&eyes)[2], const tracker_gaze_data_t& s, int sign) {
    if (valid_eye(s.left_validity)) add_eye(eyes[0], s.left_gaze_origin, sign);
    if (valid_eye(s.right_validity)) add_eye(eyes[1], s.right_gaze_origin, sign);
}

// The gaze origin and eye position window of the sample being delivered: the
// samples of the last 50 ms walking back from it, never more than the ring's
// history. Consecutive samples in time order slide the previous window along
// instead of walking it again, as long as that window is in time order and its
// walk ended at a sample too old; any other sample walks.
struct average_window_t {
    bool slides;  // the sums hold [start, end], their times never going back
    int32_t start, end, length;
    int64_t end_time;
    eye_average_t eyes[2];
};

void average_window(const platmod_t* m, int32_t index, average_window_t& w) {
    const auto& ring = m->gaze;
    // The walk below wraps its index with a bit mask, which works only when the slot count is a
    // power of two.
    static_assert((PLATMOD_GAZE_RING_SLOTS & (PLATMOD_GAZE_RING_SLOTS - 1)) == 0);
    constexpr uint32_t mask = PLATMOD_GAZE_RING_SLOTS - 1;
    // How many samples in the ring are newer than this one. The history counts back from the
    // newest, so with 100 samples of history and 3 newer ones, at most 97 can be walked from here,
    // and PLATMOD_WALK_MAX may lower that further.
    const int32_t distance = ring.back(ring.write - 1, index);
    const int32_t limit = std::min<int32_t>(m->gaze_history - distance, PLATMOD_WALK_MAX);
    const int64_t t = ring.slots[index].timestamp;
    // Sliding needs the direct successor of the window's last sample with a time that does not go
    // back; a skipped sample would be missing from the sums.
    if (w.slides && ring.next(w.end) == index && t >= w.end_time) {
        add_sample(w.eyes, ring.slots[index], 1);
        w.end = index;
        w.end_time = t;
        ++w.length;
        // Drops samples from the old end until the rest fits both the limit and the time window.
        // The new sample is 0 us old and thus inside its own window, so the time test ends the
        // loop there at the latest.
        while (w.length > limit || !in_average_window(ring.slots[w.start].timestamp, t)) {
            add_sample(w.eyes, ring.slots[w.start], -1);
            w.start = ring.next(w.start);
            --w.length;
        }
        return;
    }
    // Starts over from the sample itself and walks to older ones, which also clears any rounding
    // left from earlier sliding.
    w = {};
    w.slides = true;
    int32_t k = 0;
    int64_t newer = t;
    for (; k < limit; ++k) {
        const tracker_gaze_data_t& s = ring.slots[(static_cast<uint32_t>(index) - static_cast<uint32_t>(k)) & mask];
        if (!in_average_window(s.timestamp, t)) {
            // A sample too new now may belong to a later sample's window:
            // that window reaches back past this one's start.
            if (s.timestamp > t) w.slides = false;
            break;
        }
        // Going back, times should fall or stay equal. If an older slot holds a later time,
        // dropping samples from the old end could stop too early, so this window may be used once
        // but not slid.
        if (s.timestamp > newer) w.slides = false;
        newer = s.timestamp;
        add_sample(w.eyes, s, 1);
    }
    // k samples were taken, the last of them k - 1 places back: with k of 4 and the sample at
    // index 10, the window starts at 7.
    w.start = ring.back(index, k - 1);
    w.end = index;
    w.length = k;
    w.end_time = t;
}

// Writes one eye's mean for either group: sum points at the origin sums or, three places on, at
// the eye position sums, and both share the eye's count. The matrix is given for the origin alone,
// and is applied to the mean, not to each sample.
void set_eye(int32_t* validity, float* x, float* y, float* z, const eye_average_t& eye, const double* sum,
             const platmod_matrix_t* matrix) {
    // Without a valid sample in the window there is nothing to divide by; the eye is reported as
    // not valid with zeros.
    if (eye.count == 0) {
        *validity = 0;
        *x = *y = *z = 0.0f;
        return;
    }
    const auto mean = [&](int i) { return static_cast<float>(sum[i] / eye.count); };
    platmod_point3d_t p = {mean(0), mean(1), mean(2)};
    if (matrix != nullptr) p = platmod_transform(*matrix, p.x, p.y, p.z);
    *validity = 1;
    *x = p.x, *y = p.y, *z = p.z;
}

// The drain takes a ring's due entries out in batches under the data lock and
// calls the callbacks after releasing it, so that a receiver on a thread inside
// a tracker command never waits for a callback. What arrives meanwhile waits
// for the next step.
constexpr int32_t kBatch = 16;

// `take` copies the entry at the ring's read index into a batch place, with
// the data lock held (false: consumed without delivery); `deliver` hands one
// place on without it. With `locked` the caller holds the data lock, and the
// first batch takes it over.
template <int32_t N, typename Taken, typename Ring, typename Take, typename Deliver>
void drain_ring(platmod_t* m, Ring& ring, Take take, Deliver deliver, bool locked = false) {
    Taken batch[N];
    // Negative until the first batch has counted the ring under the lock. The count is taken once,
    // so a callback slower than the tracker cannot keep the drain running forever: with 40 entries
    // queued, it delivers 16, 16 and 8, and newer ones wait.
    int32_t due = -1;
    while (due != 0) {
        int32_t n = 0;
        if (!locked) sif_mutex_lock(m->data_lock);
        locked = false;
        if (due < 0) due = ring.count();
        // A take that answers false still uses up an entry but no batch place, so undelivered
        // entries are skipped without releasing the lock for each batch.
        for (; due > 0 && n < N && !ring.empty(); --due, ring.read = ring.next(ring.read))
            if (take(ring.slots[ring.read], batch[n])) ++n;
        // Between batches a receiver may drop entries, leaving fewer than were due. Without this
        // line due would stay above 0 on an empty ring and the loop would never end.
        if (ring.empty()) due = 0;
        sif_mutex_unlock(m->data_lock);
        for (int32_t i = 0; i < n; ++i) deliver(batch[i]);
    }
}

// A take that copies the entry, to be delivered when `wanted`.
template <typename Entry>
auto copied(bool wanted) {
    // With wanted false the batch place is simply overwritten by the next entry, and the deliver
    // function, which may hold a null callback, is never called.
    return [wanted](const Entry& e, Entry& t) {
        t = e;
        return wanted;
    };
}

// One gaze sample with the records that depend on the module's state (filters,
// averaging window, view matrix, foveated point), built when it is taken out.
struct gaze_taken {
    tracker_gaze_data_t sample;
    platmod_stream_gaze_point_t point;
    platmod_stream_gaze_origin_t origin;
    platmod_stream_gaze_origin_t position;
    kavri_foveated_rendering_gaze_point_t foveated;
};

// With locked set, the data lock is already held on entry and is released inside drain_ring. An
// early return added before that call would leave it locked.
void drain_gaze(platmod_t* m, bool locked) {
    using gaze_point_cb = platmod_stream_gaze_point_callback_t;
    const auto gaze_point = platmod_slot_callback<gaze_point_cb>(m, SLOT_GAZE_POINT);
    const auto advanced = platmod_slot_callback<platmod_stream_advanced_gaze_callback_t>(m, SLOT_ADVANCED_GAZE);
    const auto origin = platmod_slot_callback<platmod_stream_gaze_origin_callback_t>(m, SLOT_GAZE_ORIGIN);
    const auto position =
        platmod_slot_callback<platmod_stream_eye_position_normalized_callback_t>(m, SLOT_EYE_POSITION_NORMALIZED);
    const auto openness =
        platmod_slot_callback<platmod_stream_absolute_eye_openness_callback_t>(m, SLOT_ABSOLUTE_EYE_OPENNESS);
    const auto raw = platmod_slot_callback<kavri_gaze_raw_callback_t>(m, SLOT_GAZE_RAW);
    const auto foveated = platmod_slot_callback<kavri_foveated_rendering_gaze_point_callback_t>(m, SLOT_FOVEATED_POINT);
    // Without any gaze subscriber the samples are consumed undelivered, and neither the filters
    // nor the averaging window is touched.
    const bool wanted = gaze_point != nullptr || advanced != nullptr || origin != nullptr || position != nullptr ||
                        openness != nullptr || raw != nullptr || foveated != nullptr;
    // Read once, so that the samples of one drain share the same offset even if another value is
    // stored meanwhile.
    const int64_t offset = m->clock_offset_us.load();
    auto& ring = m->gaze;
    average_window_t window = {};
    int32_t expected = -1;  // the read index right after the last sample taken
    const auto take = [&](const tracker_gaze_data_t& s, gaze_taken& t) {
        if (!wanted) return false;
        t.sample = s;
        if (gaze_point != nullptr) t.point = build_gaze_point(m, s);
        // The window is worked out once for both records, since they share the walk. As an example
        // of the overwrite check, take a capacity of 64 and a window of 10: 54 queued samples
        // leave its slots intact, while with 55 its oldest slot may hold a new sample.
        if (origin != nullptr || position != nullptr) {
            // Between batches the receivers may have dropped samples or written
            // over the window's slots: then the window is walked again.
            if (ring.read != expected || ring.count() > ring.capacity - window.length) window.slides = false;
            // Uses the read index, which drain_ring moves on only after the take has returned, so
            // it still names the slot of this sample.
            average_window(m, ring.read, window);
            const eye_average_t(&eyes)[2] = window.eyes;
            t.origin = {};
            t.origin.timestamp_us = s.timestamp;
            t.position = t.origin;
            platmod_stream_gaze_origin_t& o = t.origin;
            // The view matrix is read here with the data lock held, so the finished origin is
            // stored in the batch and not worked out at delivery.
            set_eye(&o.left_validity, &o.left_x, &o.left_y, &o.left_z, eyes[0], eyes[0].sum, &m->view_matrix);
            set_eye(&o.right_validity, &o.right_x, &o.right_y, &o.right_z, eyes[1], eyes[1].sum, &m->view_matrix);
            platmod_stream_gaze_origin_t& p = t.position;
            set_eye(&p.left_validity, &p.left_x, &p.left_y, &p.left_z, eyes[0], eyes[0].sum + 3, nullptr);
            set_eye(&p.right_validity, &p.right_x, &p.right_y, &p.right_z, eyes[1], eyes[1].sum + 3, nullptr);
        }
        expected = ring.next(ring.read);
        if (foveated != nullptr) t.foveated = platmod_foveated_point(m, s, offset);
        return true;
    };
    // Runs without the data lock and works only on the batch's copy, as the slot may have been
    // overwritten by now. The advanced, raw and openness records need nothing but the sample, so
    // they are built here to keep the locked part short.
    const auto deliver = [&](const gaze_taken& t) {
        const tracker_gaze_data_t& s = t.sample;
        if (gaze_point != nullptr) gaze_point(&t.point, m->slots[SLOT_GAZE_POINT].user_data);
        if (advanced != nullptr) {
            const platmod_stream_advanced_gaze_t r = build_advanced_gaze(s);
            advanced(&r, m->slots[SLOT_ADVANCED_GAZE].user_data);
        }
        if (origin != nullptr) origin(&t.origin, m->slots[SLOT_GAZE_ORIGIN].user_data);
        if (position != nullptr) position(&t.position, m->slots[SLOT_EYE_POSITION_NORMALIZED].user_data);
        if (raw != nullptr) {
            const kavri_gaze_raw_t r = platmod_gaze_raw_record(s);
            raw(&r, m->slots[SLOT_GAZE_RAW].user_data);
        }
        if (foveated != nullptr) foveated(&t.foveated, m->slots[SLOT_FOVEATED_POINT].user_data);
        if (openness != nullptr) {
            platmod_stream_absolute_eye_openness_t r = {};
            r.timestamp_us = s.timestamp;
            r.left_validity = s.left_eye_openness_validity != 0 ? 1 : 0;
            r.left_openness = s.left_eye_openness;
            r.right_validity = s.right_eye_openness_validity != 0 ? 1 : 0;
            r.right_openness = s.right_eye_openness;
            openness(&r, m->slots[SLOT_ABSOLUTE_EYE_OPENNESS].user_data);
        }
    };
    drain_ring<kBatch, gaze_taken>(m, ring, take, deliver, locked);
}

void drain_head_pose(platmod_t* m) {
    const auto callback = platmod_slot_callback<platmod_stream_head_pose_callback_t>(m, SLOT_HEAD_POSE);
    drain_ring<kBatch, vlsp_op_subscription_headpose_t>(
        m, m->head_pose,
        copied<vlsp_op_subscription_headpose_t>(callback != nullptr),
        [&](const vlsp_op_subscription_headpose_t& s) {
            // Position has one validity for all three axes while rotation has one per axis. Only a
            // 1 counts as valid, and the values are copied either way.
            platmod_stream_head_pose_t r = {};
            r.timestamp_us = s.timestamp;
            r.position_validity = s.position_validity == 1 ? 1 : 0;
            r.position_x = s.position[0], r.position_y = s.position[1], r.position_z = s.position[2];
            r.rotation_validity_x = s.rotation_validity[0] == 1 ? 1 : 0;
            r.rotation_validity_y = s.rotation_validity[1] == 1 ? 1 : 0;
            r.rotation_validity_z = s.rotation_validity[2] == 1 ? 1 : 0;
            r.rotation_x = s.rotation[0], r.rotation_y = s.rotation[1], r.rotation_z = s.rotation[2];
            callback(&r, m->slots[SLOT_HEAD_POSE].user_data);
        });
}

void drain_presence(platmod_t* m) {
    const auto callback = platmod_slot_callback<platmod_stream_user_presence_callback_t>(m, SLOT_USER_PRESENCE);
    drain_ring<PLATMOD_PRESENCE_RING_SLOTS, platmod_stream_user_presence_t>(
        m, m->presence,
        [&](const platmod_presence_entry& e, platmod_stream_user_presence_t& r) {
            // Repeats of the last delivered status are swallowed, so subscribers hear changes
            // only: present, present, away gives two calls. Without a callback the last delivered
            // status is not updated, because nothing was delivered.
            if (callback == nullptr || e.status == m->last_presence_delivered) return false;
            m->last_presence_delivered = e.status;
            r = {};
            r.timestamp_us = e.timestamp;
            // A status that is neither present nor away is reported as unknown, so the subscriber
            // sees only the contract's three values.
            r.status = e.status == PLATMOD_USER_PRESENCE_PRESENT ? PLATMOD_USER_PRESENCE_PRESENT
                       : e.status == PLATMOD_USER_PRESENCE_AWAY  ? PLATMOD_USER_PRESENCE_AWAY
                                                                 : PLATMOD_USER_PRESENCE_UNKNOWN;
            return true;
        },
        [&](const platmod_stream_user_presence_t& r) { callback(&r, m->slots[SLOT_USER_PRESENCE].user_data); });
}

void fill_wearable_eye(platmod_wearable_eye_t* e, const tracker_wearable_eye_t& s) {
    // The two gaze vectors come with validity flags, but pupil diameter, openness and pupil
    // position mark a missing value by a negative number. A diameter of 0 is thus valid and -1 is
    // not, and a position needs both coordinates at 0 or above. The comparisons also turn NaN into
    // not valid.
    e->validity1 = s.gaze_vector_a_validity != 0 ? 1 : 0;
    e->values1[0] = s.gaze_vector_a.x, e->values1[1] = s.gaze_vector_a.y, e->values1[2] = s.gaze_vector_a.z;
    e->validity2 = s.gaze_vector_b_validity != 0 ? 1 : 0;
    e->values2[0] = s.gaze_vector_b.x, e->values2[1] = s.gaze_vector_b.y, e->values2[2] = s.gaze_vector_b.z;
    e->validity3 = s.pupil_diameter >= 0.0f ? 1 : 0;
    e->value3 = s.pupil_diameter;
    e->validity4 = s.eye_openness >= 0.0f ? 1 : 0;
    e->value4 = s.eye_openness;
    e->validity5 = s.pupil_position.x >= 0.0f && s.pupil_position.y >= 0.0f ? 1 : 0;
    e->values5[0] = s.pupil_position.x, e->values5[1] = s.pupil_position.y;
}

void drain_wearable(platmod_t* m) {
    const auto callback = platmod_slot_callback<platmod_compound_stream_wearable_callback_t>(m, SLOT_WEARABLE);
    drain_ring<kBatch, tracker_wearable_data_t>(
        m, m->wearable,
        copied<tracker_wearable_data_t>(callback != nullptr),
        [&](const tracker_wearable_data_t& s) {
            platmod_compound_stream_wearable_t r = {};
            r.timestamp_us = s.timestamp;
            r.value1 = s.column15_value;
            r.value2 = s.column14_value;
            fill_wearable_eye(&r.left, s.left_eye);
            fill_wearable_eye(&r.right, s.right_eye);
            r.combined1_validity = s.combined_a.validity != 0 ? 1 : 0;
            r.combined1[0] = s.combined_a.vector.x, r.combined1[1] = s.combined_a.vector.y,
            r.combined1[2] = s.combined_a.vector.z;
            r.combined2_validity = s.combined_b.validity != 0 ? 1 : 0;
            r.combined2[0] = s.combined_b.vector.x, r.combined2[1] = s.combined_b.vector.y,
            r.combined2[2] = s.combined_b.vector.z;
            callback(&r, m->slots[SLOT_WEARABLE].user_data);
        });
}

// The entry's buffer leaves the ring with it and is freed after its callback.
void drain_custom(platmod_t* m) {
    const auto callback = platmod_slot_callback<platmod_stream_custom_callback_t>(m, SLOT_CUSTOM);
    drain_ring<PLATMOD_CUSTOM_RING_SLOTS, platmod_custom_entry>(
        m, m->custom,
        [&](platmod_custom_entry& e, platmod_custom_entry& t) {
            t = e;
            // From here the batch entry owns the buffer. Clearing the ring's pointer keeps a later
            // overwrite or clearing of this slot from freeing it a second time.
            e.data = nullptr;
            return true;
        },
        [&](const platmod_custom_entry& e) {
            if (callback != nullptr) {
                const platmod_stream_custom_t r = {e.type, e.size, e.data};
                callback(&r, m->slots[SLOT_CUSTOM].user_data);
            }
            // Runs with or without a subscriber, since the take accepted every entry; the data a
            // callback received is gone once it returns.
            platmod_free(m, e.data);
        });
}

// Builds the contract's record from the tracker's. The result borrows the entry's pixels rather
// than copying them, so it is good only until drain_image_collections frees them after the
// callback.
platmod_stream_image_collection_t process_image_collection_callback(const platmod_image_collection_entry& e) {
    const tracker_image_collection_t& s = e.record;
    platmod_stream_image_collection_t r = {};
    r.timestamp_us = s.timestamp;
    const uint32_t header[6] = {s.column2_value, s.column3_value, s.column4_value,
                                s.column5_value, s.column6_value, s.column7_value};
    std::memcpy(r.header, header, sizeof header);
    // The count comes from the device and steers the copy below, so it is held between 0 and the
    // array size: -1 gives no descriptors, and a number too large gives the maximum.
    r.descriptor_count = static_cast<uint32_t>(std::clamp<int32_t>(s.region_group_count, 0, TRACKER_MAX_REGION_GROUPS));
    static_assert(sizeof(platmod_image_descriptor_t) == sizeof(tracker_region_group_conf_t));
    std::memcpy(r.descriptors, s.region_groups, r.descriptor_count * sizeof(platmod_image_descriptor_t));
    const uint32_t values[5] = {s.column9_value, s.column10_value, s.column11_value, s.column12_value,
                                s.column13_value};
    std::memcpy(r.values, values, sizeof values);
    // Clamped like the descriptor count, here to bound the loop over the LED entries.
    r.entry_count = static_cast<uint32_t>(std::clamp<int32_t>(s.led_count, 0, TRACKER_MAX_LEDS));
    for (uint32_t i = 0; i < r.entry_count; ++i) {
        r.entries[i].values[0] = s.leds[i].value1;
        r.entries[i].values[1] = s.leds[i].value2;
        r.entries[i].values[2] = s.leds[i].value3;
        r.entries[i].value = s.leds[i].value4;
    }
    r.size = s.image_size;
    r.data = e.pixels;
    return r;
}

void drain_image_collections(platmod_t* m) {
    const auto callback =
        platmod_slot_callback<platmod_stream_image_collection_callback_t>(m, SLOT_IMAGE_COLLECTION);
    // Batches of 4 keep the local array small. As in drain_custom, the take moves the pixel buffer
    // out of the ring and the deliver step frees it even without a subscriber.
    drain_ring<4, platmod_image_collection_entry>(
        m, m->image_collections,
        [&](platmod_image_collection_entry& e, platmod_image_collection_entry& t) {
            t = e;
            e.pixels = nullptr;
            return true;
        },
        [&](const platmod_image_collection_entry& e) {
            if (callback != nullptr) {
                const platmod_stream_image_collection_t r = process_image_collection_callback(e);
                callback(&r, m->slots[SLOT_IMAGE_COLLECTION].user_data);
            }
            platmod_free(m, e.pixels);
        });
}

template <typename Callback, typename... Args>
void call(const platmod_t* m, platmod_slot_t slot, Args... args) {
    // The callback is looked up at each notification, unlike in the other drains, which look it up
    // once before they start. The slot's user data goes in as the last argument.
    const auto callback = platmod_slot_callback<Callback>(m, slot);
    if (callback != nullptr) callback(args..., m->slots[slot].user_data);
}

// Turns one tracker notification into a call on the slot of the matching contract property. Paired
// types such as started and stopped share a case and differ only in the 1 or 0 passed on.
// Structures passed by pointer are locals, valid only during the callback.
void dispatch_notification(platmod_t* m, const tracker_notification_t& n) {
    switch (n.type) {
        case TRACKER_NOTIFICATION_CALIBRATION_STARTED:
        case TRACKER_NOTIFICATION_CALIBRATION_STOPPED:
            call<platmod_bool_callback_t>(m, SLOT_CALIBRATION_ACTIVE,
                                          n.type == TRACKER_NOTIFICATION_CALIBRATION_STARTED ? 1 : 0);
            break;
        case TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED: {
            // Any value other than left or right is reported as both eyes, so no unknown number
            // gets through. from_tracker_eye in the command family refuses such a value instead.
            const platmod_enabled_eye_t eye = n.value.enabled_eye == TRACKER_ENABLED_EYE_LEFT    ? PLATMOD_ENABLED_EYE_LEFT
                                              : n.value.enabled_eye == TRACKER_ENABLED_EYE_RIGHT ? PLATMOD_ENABLED_EYE_RIGHT
                                                                                                 : PLATMOD_ENABLED_EYE_BOTH;
            call<platmod_enabled_eye_callback_t>(m, SLOT_ENABLED_EYE, eye);
            break;
        }
        case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED:
        case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT:
            call<platmod_bool_callback_t>(m, SLOT_EXCLUSIVE_MODE,
                                          n.type == TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED ? 1 : 0);
            break;
        case TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED: {
            const auto& a = n.value.display_area;
            const platmod_display_area_t area = {platmod_point(a.top_left), platmod_point(a.top_right), platmod_point(a.bottom_left)};
            call<platmod_display_area_callback_t>(m, SLOT_DISPLAY_AREA, &area);
            break;
        }
        case TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED:
            // The tracker gives the frequency as a float and the contract wants an integer, so it
            // is cut off and limited on the way: 59.94 arrives as 59.
            call<platmod_uint32_callback_t>(m, SLOT_OUTPUT_FREQUENCY, platmod_saturate_frequency(n.value.float_value));
            break;
        case TRACKER_NOTIFICATION_DEVICE_RESUMED:
        case TRACKER_NOTIFICATION_DEVICE_PAUSED:
            call<platmod_bool_callback_t>(m, SLOT_DEVICE_PAUSED, n.type == TRACKER_NOTIFICATION_DEVICE_PAUSED ? 1 : 0);
            break;
        case TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED:
            call<platmod_uint32_callback_t>(m, SLOT_CALIBRATION_ID, n.value.u32_value);
            break;
        case TRACKER_NOTIFICATION_FAULTS_CHANGED: {
            platmod_faults_t faults;
            terminated_string_copy(faults.text, n.value.text, sizeof faults.text);
            call<platmod_faults_callback_t>(m, SLOT_FAULTS, &faults);
            break;
        }
        case TRACKER_NOTIFICATION_WARNINGS_CHANGED: {
            platmod_warnings_t warnings;
            terminated_string_copy(warnings.text, n.value.text, sizeof warnings.text);
            call<platmod_warnings_callback_t>(m, SLOT_WARNINGS, &warnings);
            break;
        }
        // Track box, power save, combined-gaze selection and face type reach
        // only the legacy-only notification subscription.
        default: {
            const auto callback = platmod_slot_callback<kavri_notification_callback_t>(m, SLOT_NOTIFICATIONS);
            // Left uninitialised on purpose of order: platmod_notification_record runs first and
            // the callback sees the record only if it answered true.
            kavri_notification_t record;
            if (callback != nullptr && platmod_notification_record(n, &record))
                callback(&record, m->slots[SLOT_NOTIFICATIONS].user_data);
            break;
        }
    }
}

void drain_notifications(platmod_t* m) {
    drain_ring<kBatch, tracker_notification_t>(
        m, m->notifications,
        copied<tracker_notification_t>(true),
        [&](const tracker_notification_t& n) { dispatch_notification(m, n); });
}

}  // namespace

// Works out the real bits per pixel from the image size, as the stored depth can differ from the
// stated one. For 640 x 480 with 614400 bytes that is 614400 * 8 / 307200 = 16; if 8 bits are
// stated, second_value is 8 and the row length is 640 * 2 = 1280 bytes. The pixels are borrowed
// from the caller.
platmod_stream_diagnostics_image_t platmod_diagnostics_image_record(const tracker_diagnostics_image_t& s,
                                                                    const void* pixels) {
    platmod_stream_diagnostics_image_t r = {};
    r.timestamp_us = s.timestamp;
    r.first_value = s.bits_per_pixel;
    // 64 bits: a 32-bit width x height wraps to 0 at 65536 x 65536.
    const uint64_t area = static_cast<uint64_t>(s.width) * s.height;
    uint64_t depth = s.bits_per_pixel;
    // An image without area would divide by zero; it keeps the stated depth and a second_value of
    // 0.
    if (area != 0) {
        // The product is formed in 128 bits, so a very large image size times 8 does not wrap
        // before the division.
        depth = static_cast<uint64_t>((static_cast<unsigned __int128>(s.image_size) * 8u) / area);
        r.second_value = static_cast<int32_t>(static_cast<uint32_t>(depth - s.bits_per_pixel));
    }
    r.region_count = 1;
    const uint32_t region[7] = {s.column6, 0, 0, s.width, s.height, static_cast<uint32_t>(s.width * (depth / 8)), 0};
    std::memcpy(r.regions[0].values, region, sizeof region);
    r.image_type = s.column5 == 1 ? 1 : 0;
    r.size = s.image_size;
    r.data = pixels;
    return r;
}

namespace {

void drain_syncport(platmod_t* m) {
    const auto callback = platmod_slot_callback<kavri_digital_syncport_callback_t>(m, SLOT_SYNCPORT);
    // Kept unsigned so that adding the offset to a time stamp wraps around instead of overflowing
    // a signed number, which would be undefined.
    const auto offset = static_cast<uint64_t>(m->clock_offset_us.load());
    drain_ring<kBatch, platmod_syncport_entry>(
        m, m->syncport,
        copied<platmod_syncport_entry>(callback != nullptr),
        [&](const platmod_syncport_entry& e) {
            callback(e.value, e.timestamp, static_cast<int64_t>(static_cast<uint64_t>(e.timestamp) + offset),
                     m->slots[SLOT_SYNCPORT].user_data);
        });
}

// The drain's copy of an image's pixels (data lock held): the ring's buffer
// takes new images, or is replaced for a new size, while the callback runs.
const void* copy_pixels(platmod_t* m, const uint8_t* pixels, uint64_t size) {
    platmod_delivery_buffer& copy = m->delivery;
    // The buffer only grows and is shared by the image streams, so each copy overwrites the
    // previous one. Subscribers must not keep the pixel pointer past their callback.
    if (copy.capacity < size) {
        if (size > SIZE_MAX) return nullptr;
        platmod_free(m, copy.pixels);
        // Set to 0 before the allocation: if that fails, the next call sees no capacity and tries
        // again instead of writing through a null pointer.
        copy.capacity = 0;
        copy.pixels = static_cast<uint8_t*>(platmod_alloc(m, static_cast<size_t>(size)));
        if (copy.pixels == nullptr) return nullptr;
        copy.capacity = size;
    }
    std::memcpy(copy.pixels, pixels, static_cast<size_t>(size));
    return copy.pixels;
}

// One image at a time: `deliver` gets the header and the copied pixels (NULL for size 0).
template <typename Header, typename Deliver>
void drain_images(platmod_t* m, platmod_image_ring<Header>& images, bool wanted, Deliver deliver) {
    // Unlike drain_ring this takes one image per lock, because there is a single delivery buffer
    // and the next copy would overwrite pixels not yet delivered.
    auto& ring = images.ring;
    for (int32_t due = -1; due != 0;) {
        Header header;
        const void* pixels = nullptr;
        {
            platmod_lock data(m->data_lock);
            // Without a subscriber the whole queue is dropped in one step, and no pixels are
            // copied.
            if (!wanted) {
                ring.read = ring.write;
                return;
            }
            // Counted on the first pass only, so images arriving during callbacks wait for the
            // next step. The test for an empty ring is repeated each time because a new image size
            // can drop the queue between two images.
            if (due < 0) due = ring.count();
            if (due == 0 || ring.empty()) return;
            if (images.image_size != 0) {
                // Each slot owns image_size bytes in one block, so slot 2 of a stream with
                // 1000-byte images starts at byte 2000. The size is read again under the lock for
                // every image because it may have changed.
                const uint8_t* slot = images.pixels + static_cast<size_t>(ring.read) * images.image_size;
                pixels = copy_pixels(m, slot, images.image_size);
                if (pixels == nullptr) {
                    // It stays queued for the next step.
                    PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_INTERNAL);
                    return;
                }
            }
            // The read index moves on only after the pixels were copied, which is what keeps an
            // image queued when the copy fails.
            header = ring.slots[ring.read];
            ring.read = ring.next(ring.read);
            --due;
        }
        deliver(header, pixels);
    }
}

void drain_diagnostics_images(platmod_t* m) {
    const auto callback =
        platmod_slot_callback<platmod_stream_diagnostics_image_callback_t>(m, SLOT_DIAGNOSTICS_IMAGE);
    drain_images(m, m->diagnostics_images, callback != nullptr,
                 [&](const tracker_diagnostics_image_t& header, const void* pixels) {
                     const platmod_stream_diagnostics_image_t r = platmod_diagnostics_image_record(header, pixels);
                     callback(&r, m->slots[SLOT_DIAGNOSTICS_IMAGE].user_data);
                 });
}

// The legacy-only image streams.
template <typename Header, typename Callback, typename Build>
void drain_legacy_images(platmod_t* m, platmod_image_ring<Header>& images, platmod_slot_t slot, Build build) {
    // The build function turns the tracker's header, the copied pixels and the clock offset into
    // the public record; the offset is read once for the whole drain.
    const auto callback = platmod_slot_callback<Callback>(m, slot);
    const int64_t offset = m->clock_offset_us.load();
    drain_images(m, images, callback != nullptr, [&](const Header& header, const void* pixels) {
        const auto r = build(header, pixels, offset);
        callback(&r, m->slots[slot].user_data);
    });
}

}  // namespace

uint32_t platmod_saturate_frequency(float frequency) {
    if (!(frequency > 0.0f)) return 0;  // NaN and below zero
    // 4294967296 is 2 to the power 32, the first value a uint32_t cannot hold. Converting a float
    // outside the range is undefined, so both ends are caught before the cast.
    if (frequency >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(frequency);
}

// ------------------------------------------------------------- the drain

void platmod_drain_locked(platmod_t* m) {
    // A step mostly finds one ring with anything in it: one look under the data
    // lock spares each empty ring's drain a lock of its own, and the gaze drain
    // takes its first batch under it. What is queued after the look is the next
    // step's, as if it had come after that ring's drain.
    bool gaze, head_pose, presence, wearable, custom, collections, notifications, syncport, images, diagnostics,
        clean_ir;
    sif_mutex_lock(m->data_lock);
    // These flags only decide which drains to start. Each drain looks at its ring again under the
    // lock, so a flag gone stale costs one needless lock and nothing else.
    gaze = !m->gaze.empty();
    head_pose = !m->head_pose.empty();
    presence = !m->presence.empty();
    wearable = !m->wearable.empty();
    custom = !m->custom.empty();
    collections = !m->image_collections.empty();
    notifications = !m->notifications.empty();
    syncport = !m->syncport.empty();
    images = !m->images.ring.empty();
    diagnostics = !m->diagnostics_images.ring.empty();
    clean_ir = !m->clean_ir.ring.empty();
    // Either branch gives up the data lock taken above: drain_gaze releases it with its first
    // batch. The other drains lock it themselves and must come after this point.
    if (gaze)
        drain_gaze(m, true);
    else
        sif_mutex_unlock(m->data_lock);
    if (head_pose) drain_head_pose(m);
    if (presence) drain_presence(m);
    if (wearable) drain_wearable(m);
    if (custom) drain_custom(m);
    if (collections) drain_image_collections(m);
    if (notifications) drain_notifications(m);
    if (syncport) drain_syncport(m);
    if (images)
        drain_legacy_images<tracker_image_t, kavri_image_callback_t>(m, m->images, SLOT_IMAGE, platmod_image_record);
    if (diagnostics) drain_diagnostics_images(m);
    if (clean_ir)
        drain_legacy_images<tracker_clean_ir_t, kavri_clean_ir_image_callback_t>(m, m->clean_ir, SLOT_CLEAN_IR,
                                                                                  platmod_clean_ir_record);
}

void platmod_drain(platmod_t* m) {
    // Taken before the data lock; code that needs both has to keep this order or two threads can
    // block each other. The callback lock stays held until every ring has been served, so
    // callbacks from two draining threads do not mix.
    platmod_lock callbacks(m->callback_lock);
    platmod_callback_scope scope(m);
    platmod_drain_locked(m);
}

extern "C" {

// Stores the offset first, because the drain reads it while building records. If the tracker or
// the services link fails, it returns before the drain, and what is already queued waits for a
// later step.
platmod_error_t platmod_process(platmod_t* m, int64_t clock_offset_us) {
    const platmod_error_t entered = PLATMOD_ENTER(m, kFile);
    if (entered != PLATMOD_ERROR_NO_ERROR) return entered;
    m->clock_offset_us.store(clock_offset_us);
    if (tracker_process_data(m->tracker) != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_CONNECTION_FAILED);
    // Without a services link the step goes on with the tracker's data alone.
    if (m->services_up.load() && services_process_subscriptions(&m->services, m) != SERVICES_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m, kFile, PLATMOD_ERROR_CONNECTION_FAILED);
    platmod_drain(m);
    return PLATMOD_ERROR_NO_ERROR;
}

}  // extern "C"
