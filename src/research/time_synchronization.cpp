/*
 * Maps a tracker's device times to system time and drops samples that arrive out of order. A
 * synchronisation makes several clock exchanges, keeps the one with the shortest round trip,
 * stores it in the model's ring and refits the line. Lookups use a per-thread copy of the mapping,
 * renewed when the clock's version number changes. Options are shared by the whole process, each
 * model sits behind its clock's mutex, and each wrong-order list has its own lock. Until a pump
 * start has made a model and two packages are stored, lookups return the fallback.
 */
#include "research/time_synchronization.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "research/eyetracker_seam.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/stream_messages.h"
#include "research/subscription.h"

namespace {

// Wait between two exchanges of one synchronisation: the default three calls pause twice, 80 ms in
// all.
constexpr uint32_t ms_sleep_in_timesync_loop = 40;

// Read wherever they are used, so a new value counts from its next use; written
// from any application thread.
struct option_values {
    // Zero or less skips the synchronisations at a pump start.
    std::atomic<int> num_initial_synchronizations{2};
    std::atomic<int> initial_time_synchronization_interval{100};
    std::atomic<int> final_time_synchronization_interval{10000};
    // A factor of 1 or less makes the interval jump straight to the final one instead of growing
    // step by step.
    std::atomic<double> interval_increase_multiplier{2.0};
    // The first exchange is made in any case, so every value below 1 acts as 1.
    std::atomic<int> num_calls_per_sync{3};
    std::atomic<int> num_packages{10};
    // A nonzero value sends lookups to the fallback, but exchanges and fitting go on, so the model
    // is up to date when the option returns to 0.
    std::atomic<int> disable_time_sync{0};
};
option_values options;

enum class option_range { any, not_negative, at_least_two };

// One settable option, found by name. Range and maximum are checked for the integer options only,
// so the multiplier's row carries values that refuse nothing.
struct option_row {
    const char* name;
    std::atomic<int>* integer;  // else the multiplier
    option_range range;
    int maximum;
};

constexpr int no_maximum = std::numeric_limits<int>::max();
// The public header documents these.
constexpr int max_initial_synchronizations = 10;
constexpr int max_interval_ms = 60000;
// Ten calls mean nine pauses of 40 ms, so one synchronisation asks for at most 360 ms of sleep
// besides its exchanges.
constexpr int max_calls_per_sync = 10;

// A ring below two slots has no line to fit (and one of 0 none to write); a negative
// interval would be an endless sleep on the task thread. The maxima bound what the
// task thread sleeps at a pump start and in each synchronisation.
const option_row option_table[] = {
    {"num_initial_synchronizations", &options.num_initial_synchronizations, option_range::any,
     max_initial_synchronizations},
    {"initial_time_synchronization_interval", &options.initial_time_synchronization_interval,
     option_range::not_negative, max_interval_ms},
    {"final_time_synchronization_interval", &options.final_time_synchronization_interval,
     option_range::not_negative, max_interval_ms},
    {"interval_increase_multiplier", nullptr, option_range::any, no_maximum},
    {"num_calls_per_sync", &options.num_calls_per_sync, option_range::any, max_calls_per_sync},
    {"num_packages", &options.num_packages, option_range::at_least_two, no_maximum},
    {"disable_time_sync", &options.disable_time_sync, option_range::any, no_maximum},
};

// Device times come from the tracker, so every step that mixes them is kept free of
// overflow: differences and midpoints in 128 bits, conversions saturated.
int64_t saturate(__int128 value) {
    // Without the clamp the cast would keep only the low 64 bits, and a value just above the
    // maximum would turn negative.
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and values outside the int64 range are
// caught first, because casting them is undefined behaviour.
int64_t truncate(double value) {
    if (std::isnan(value)) return 0;
    // As a double this literal rounds up to 2^63, one more than int64 can hold, so the comparison
    // needs >= to catch the first value that does not fit.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// The subtraction is exact in 128 bits and only the result is rounded, so large stamps that lie
// close together lose nothing: a difference up to 2^53 fits a double exactly.
double difference(int64_t a, int64_t b) { return static_cast<double>(static_cast<__int128>(a) - b); }

// The system time paired with the device stamp, on the assumption that the device read its clock
// halfway through the exchange: request 1000 and response 1400 give 1200. The sum may need 65
// bits, but half of it always fits int64.
int64_t midpoint(const synchronization_package& p) {
    return static_cast<int64_t>(
        (static_cast<__int128>(p.system_request_time_stamp) + p.system_response_time_stamp) / 2);
}

// Serves only to compare exchanges; a shorter trip leaves less room for error in the midpoint.
int64_t round_trip(const synchronization_package& p) {
    return saturate(static_cast<__int128>(p.system_response_time_stamp) - p.system_request_time_stamp);
}

// Evaluates the line relative to its bases, so the double arithmetic handles small offsets and the
// large base is added as an integer. With bases 5000 (system) and 2000 (device), slope 1 and
// intercept 3, device time 2100 gives 5103.
int64_t apply(const time_synchronization_line& line, int64_t device_time_stamp) {
    const double offset = difference(device_time_stamp, line.base_device_time_stamp) * line.slope + line.intercept;
    return saturate(static_cast<__int128>(line.base_system_time_stamp) + truncate(offset));
}

// One tracker's fitting state for one pump run. It owns the ring, which free_model releases; the
// device is only borrowed. A ring slot with device time 0 counts as empty.
struct clock_model {
    kavri_device_t* device;
    // 0 means no synchronisation yet, which makes the next one due at once.
    uint64_t last_synchronization_ms;
    uint64_t interval_ms;
    size_t ring_size;  // fixed at creation, whatever num_packages says later
    synchronization_package* ring;
    // Slot for the next package, below ring_size between stores; after the last slot it returns to
    // 0 and the oldest package is overwritten.
    uint64_t next_index;
    time_synchronization_line current;
    // The line before the latest fit. Its latest_device_time_stamp marks where the glide to the
    // current line begins.
    time_synchronization_line previous;
};

// Returns NULL when either allocation fails, with nothing left allocated. The caller owns the
// model until replace_model hands it to a clock.
clock_model* create_model(kavri_device_t* device, size_t ring_size) {
    auto* model = new (std::nothrow) clock_model{};
    if (model == nullptr) return nullptr;
    // The zeroed memory matters: fit and mapping_of take a device time of 0 as the end of the
    // filled slots.
    model->ring = static_cast<synchronization_package*>(std::calloc(ring_size, sizeof(synchronization_package)));
    if (model->ring == nullptr) {
        delete model;
        return nullptr;
    }
    model->device = device;
    model->ring_size = ring_size;
    model->interval_ms = static_cast<uint64_t>(options.initial_time_synchronization_interval.load());
    return model;
}

void free_model(clock_model* model) {
    if (model == nullptr) return;
    std::free(model->ring);
    delete model;
}

// Keeps the initial interval until the ring is full for the first time, then grows it at each
// store up to the final one. With the defaults the tenth store gives 200 ms, the next ones 400,
// 800, 1600, 3200 and 6400, and the sixteenth is capped at 10000.
void grow_interval(clock_model& model) {
    const auto initial = static_cast<uint64_t>(options.initial_time_synchronization_interval.load());
    const auto final_interval = static_cast<uint64_t>(options.final_time_synchronization_interval.load());
    if (model.interval_ms >= final_interval) return;
    // An interval above the initial one shows that growth has begun, so it goes on even when
    // next_index is in the middle of the ring.
    if (model.next_index != model.ring_size && model.interval_ms <= initial) return;
    const double multiplier = options.interval_increase_multiplier.load();
    if (multiplier > 1.0) {
        const double grown = static_cast<double>(model.interval_ms) * multiplier;
        model.interval_ms = grown < static_cast<double>(final_interval) ? static_cast<uint64_t>(grown) : final_interval;
    } else {
        model.interval_ms = final_interval;
    }
}

// Differences from slot 0 keep microsecond stamps precise in doubles.
void fit(clock_model& model) {
    // Slot 0 is the origin, so its x and y are 0 and it adds to the count alone. After a wrap it
    // may hold the newest package; the other x values are then negative, which the sums allow.
    const synchronization_package& base = model.ring[0];
    const int64_t base_system = midpoint(base);
    const int64_t base_device = base.device_time_stamp;
    double sum_x = 0, sum_xx = 0, sum_xy = 0, sum_y = 0;
    size_t n = 1;
    for (; n < model.ring_size && model.ring[n].device_time_stamp != 0; ++n) {
        const double x = difference(model.ring[n].device_time_stamp, base_device);
        const double y = difference(midpoint(model.ring[n]), base_system);
        sum_x += x;
        sum_xx += x * x;
        sum_xy += x * y;
        sum_y += y;
    }
    const double count = static_cast<double>(n);
    // Zero when all device times are equal, as with a single package. The slope is then undefined,
    // so the line becomes a plain offset with slope 1 and bases 0.
    const double d = count * sum_xx - sum_x * sum_x;
    time_synchronization_line& line = model.current;
    if (d == 0.0) {
        line.slope = 1.0;
        line.intercept = difference(base_system, base_device);
        line.base_system_time_stamp = 0;
        line.base_device_time_stamp = 0;
    } else {
        // Least squares over the offsets: points (0, 0) and (1000, 1001) give d = 1000000, slope
        // (2 * 1001000 - 1000 * 1001) / 1000000 = 1.001 and intercept 0.
        line.slope = (count * sum_xy - sum_x * sum_y) / d;
        line.intercept = (sum_y * sum_xx - sum_x * sum_xy) / d;
        line.base_system_time_stamp = base_system;
        line.base_device_time_stamp = base_device;
    }
}

// Needs the model's mutex held and current.latest_device_time_stamp already set to the newest
// exchange, since the copy into previous carries that stamp along as the glide's start.
void store(clock_model& model, const synchronization_package& package) {
    model.ring[model.next_index] = package;
    ++model.next_index;
    // Must come before the wrap below: grow_interval recognises a full ring by next_index being
    // equal to ring_size.
    grow_interval(model);
    if (model.next_index >= model.ring_size) model.next_index = 0;
    // Has to precede fit, which overwrites the current line in place and leaves its
    // latest_device_time_stamp alone.
    model.previous = model.current;
    fit(model);
}

// What mapping a device time needs of a model.
struct clock_mapping {
    bool ready;  // two exchanges stored
    uint64_t interval_ms;
    time_synchronization_line current;
    time_synchronization_line previous;
};

// Slots fill from 0 upward and are emptied only all together by reset, so the first two tell
// whether a line through two packages exists.
clock_mapping mapping_of(const clock_model& model) {
    return {model.ring_size >= 2 && model.ring[0].device_time_stamp != 0 && model.ring[1].device_time_stamp != 0,
            model.interval_ms, model.current, model.previous};
}

// Picks the line by the sample's place relative to the latest stored synchronisation: the previous
// line up to it, a blend for half an interval after it, the current line from then on. This
// spreads the correction of a new fit instead of making time stamps jump.
int64_t system_time_stamp(const clock_mapping& model, int64_t device_time_stamp, int64_t fallback) {
    if (!model.ready) return fallback;
    const int64_t latest = model.previous.latest_device_time_stamp;
    const double half_interval_us = static_cast<double>(model.interval_ms) * 1000.0 / 2.0;
    if (device_time_stamp <= latest) return apply(model.previous, device_time_stamp);
    if (static_cast<double>(latest) + half_interval_us > static_cast<double>(device_time_stamp)) {
        // Weight of the new line, from 0 at the latest exchange to 1 at the end of the glide. At
        // an interval of 100 ms the glide lasts 50000 microseconds, so a sample 12500 after the
        // exchange takes a quarter of the new line and three quarters of the old.
        const double x = difference(device_time_stamp, latest) / half_interval_us;
        const auto current = static_cast<double>(apply(model.current, device_time_stamp));
        const auto previous = static_cast<double>(apply(model.previous, device_time_stamp));
        return truncate(current * x + (1.0 - x) * previous);
    }
    return apply(model.current, device_time_stamp);
}

// Never repeats, so a copy tagged with it cannot pass for another clock's.
std::atomic<uint64_t> next_model_version{1};

}  // namespace

// Lives in the tracker's slot and outlasts its models: a pump start swaps a new model in,
// terminate takes it out, and only time_synchronization_eyetracker_destroy frees the clock itself.
struct time_synchronization_clock {
    kavri_threads_mutex_t* mutex;
    clock_model* model;  // under the mutex; NULL before the first pump start
    // A fresh number at every change of the model, stored before the mutex is
    // let go: a copy taken under the mutex holds while the number stays.
    std::atomic<uint64_t> version;
};

namespace {

// The acquire load pairs with the exchange that published the clock, so its mutex and version are
// seen fully set up.
time_synchronization_clock* find_clock(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return nullptr;
    std::atomic<time_synchronization_clock*>* slot = eyetracker_clock_slot(eyetracker);
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

time_synchronization_clock* find_or_create_clock(KavriRynEyeTracker* eyetracker) {
    std::atomic<time_synchronization_clock*>* slot = eyetracker_clock_slot(eyetracker);
    if (slot == nullptr) return nullptr;
    time_synchronization_clock* clock = slot->load(std::memory_order_acquire);
    if (clock != nullptr) return clock;
    auto* made = new (std::nothrow)
        time_synchronization_clock{kavri_threads_mutex_create(), nullptr, next_model_version.fetch_add(1)};
    if (made == nullptr) return nullptr;
    if (made->mutex == nullptr) {
        delete made;
        return nullptr;
    }
    // If another thread filled the slot first, the failed exchange writes that thread's clock into
    // the local variable; this one is discarded and both threads share the winner.
    if (!slot->compare_exchange_strong(clock, made, std::memory_order_acq_rel)) {
        kavri_threads_mutex_destroy(made->mutex);
        delete made;
        return clock;
    }
    return made;
}

// Runs the function on the tracker's model under its mutex; false when there is none.
template <typename Function>
bool with_model(time_synchronization_clock* clock, Function function) {
    if (clock == nullptr) return false;
    kavri_threads_mutex_lock(clock->mutex);
    const bool found = clock->model != nullptr;
    if (found) function(*clock->model);
    // The number changes even when the function only read the model or there was none. That costs
    // each reading thread one extra copy but never leaves a stale one in use.
    clock->version.store(next_model_version.fetch_add(1), std::memory_order_release);
    kavri_threads_mutex_unlock(clock->mutex);
    return found;
}

// Hands the old model back for the caller to free after the mutex is let go. Lookups keep copies
// and no pointer into a model, so nothing refers to the old one by then.
clock_model* replace_model(time_synchronization_clock* clock, clock_model* model) {
    kavri_threads_mutex_lock(clock->mutex);
    clock_model* old = clock->model;
    clock->model = model;
    clock->version.store(next_model_version.fetch_add(1), std::memory_order_release);
    kavri_threads_mutex_unlock(clock->mutex);
    return old;
}

// The model as this thread last copied it: samples map through it without the
// mutex until the model changes.
struct model_copy {
    const time_synchronization_clock* clock = nullptr;
    uint64_t version = 0;
    bool found = false;
    clock_mapping mapping{};
};
thread_local model_copy copied_model;

// Out of line, the thread's address is looked up once per sample, not per use.
[[gnu::noinline]] model_copy& thread_copy() { return copied_model; }

// Returns this thread's copy, valid until its next call. There is one copy per thread, so a thread
// that alternates between trackers takes the mutex at each switch.
const model_copy& current_copy(time_synchronization_clock* clock) {
    model_copy& copy = thread_copy();
    if (copy.clock == clock && copy.version == clock->version.load(std::memory_order_acquire)) return copy;
    kavri_threads_mutex_lock(clock->mutex);
    copy.clock = clock;
    // Relaxed is enough here, as the version is stored only with this mutex held.
    copy.version = clock->version.load(std::memory_order_relaxed);
    copy.found = clock->model != nullptr;
    if (copy.found) copy.mapping = mapping_of(*clock->model);
    kavri_threads_mutex_unlock(clock->mutex);
    return copy;
}

// Wrong-order memories.

struct wrong_order_memory {
    int32_t callback_id;
    KavriRynEyeTracker* eyetracker;
    int64_t last_device_time_stamp;
    int64_t last_system_time_stamp;
};

// Newest first, as a lookup meets the latest memory of an id first.
struct wrong_order_memories {
    std::mutex mutex;
    std::vector<wrong_order_memory> memories;
};

wrong_order_memories* gaze_time_stamps = nullptr;
wrong_order_memories* eye_openness_time_stamps = nullptr;

// When the insertion runs out of memory the exception stops here, since the callers are C
// functions; the id then has no memory and its samples pass unfiltered.
void add_memory(wrong_order_memories* list, int32_t callback_id, KavriRynEyeTracker* eyetracker) {
    if (list == nullptr) return;
    std::lock_guard<std::mutex> hold(list->mutex);
    try {
        list->memories.insert(list->memories.begin(), wrong_order_memory{callback_id, eyetracker, 0, 0});
    } catch (...) {
    }
}

// Erases one entry, the newest of the id; an older entry with the same id stays and becomes the
// one in use.
void remove_memory(wrong_order_memories* list, int32_t callback_id) {
    if (list == nullptr) return;
    std::lock_guard<std::mutex> hold(list->mutex);
    for (auto it = list->memories.begin(); it != list->memories.end(); ++it)
        if (it->callback_id == callback_id) {
            list->memories.erase(it);
            return;
        }
}

size_t memory_count(wrong_order_memories* list) {
    if (list == nullptr) return 0;
    std::lock_guard<std::mutex> hold(list->mutex);
    return list->memories.size();
}

// The memory is read and changed under the list's lock, so two streams' pump threads
// and the task thread's adds and removes never meet inside one.
int in_wrong_order(wrong_order_memories* list, int32_t callback_id, int64_t device_time_stamp,
                   int64_t system_time_stamp, bool eye_openness) {
    if (list == nullptr) return 0;
    KavriRynEyeTracker* dropped_for = nullptr;
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(list->mutex);
        for (wrong_order_memory& memory : list->memories) {
            if (memory.callback_id != callback_id) continue;
            found = true;
            // The delivered system time stamp is the device time plus the streaming
            // client's offset estimate, which steps back when a later exchange corrects
            // it: only the device time orders the samples.
            if (device_time_stamp < memory.last_device_time_stamp) {
                // Only noted here, so that copying the properties and logging happen after the
                // lock is released. The memory keeps its old time: after 500, samples at 480 and
                // 490 are both dropped, while another at 500 passes.
                dropped_for = memory.eyetracker;
            } else {
                memory.last_device_time_stamp = device_time_stamp;
                memory.last_system_time_stamp = system_time_stamp;
            }
            break;
        }
    }
    if (!found || dropped_for == nullptr) return 0;
    char* address = eyetracker_copy_property(dropped_for, EYETRACKER_PROPERTY_ADDRESS);
    char* serial_number = eyetracker_copy_property(dropped_for, EYETRACKER_PROPERTY_SERIAL_NUMBER);
    log_message(3,
                eye_openness ? "Eye openness sample arrived in wrong order for tracker %s (%s)"
                             : "Gaze sample arrived in wrong order for tracker %s (%s)",
                address != nullptr ? address : "", serial_number != nullptr ? serial_number : "");
    std::free(address);
    std::free(serial_number);
    return 1;
}

// Back to 0, so that samples are accepted again when the device clock restarts at a lower value.
void forget_time_stamps(wrong_order_memories* list, KavriRynEyeTracker* eyetracker) {
    if (list == nullptr) return;
    std::lock_guard<std::mutex> hold(list->mutex);
    for (wrong_order_memory& memory : list->memories) {
        if (memory.eyetracker != eyetracker) continue;
        memory.last_device_time_stamp = 0;
        memory.last_system_time_stamp = 0;
    }
}

// Empties the model but keeps its ring and device. Lookups return the fallback until two new
// packages are stored, and the zeroed last_synchronization_ms makes the next synchronisation due
// at once.
void reset(KavriRynEyeTracker* eyetracker, time_synchronization_clock* clock) {
    with_model(clock, [](clock_model& model) {
        model.last_synchronization_ms = 0;
        model.interval_ms = static_cast<uint64_t>(options.initial_time_synchronization_interval.load());
        std::memset(model.ring, 0, model.ring_size * sizeof(synchronization_package));
        model.next_index = 0;
        model.current = {};
        model.previous = {};
    });
    forget_time_stamps(gaze_time_stamps, eyetracker);
    forget_time_stamps(eye_openness_time_stamps, eyetracker);
}

// One clock exchange; the model's latest exchange follows every successful one.
int exchange(time_synchronization_clock* clock, kavri_device_t* device, synchronization_package* package) {
    const int status = convert_vl_error_code(time_synchronization_clock_exchange(device, package));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    const int64_t device_time_stamp = package->device_time_stamp;
    if (!with_model(clock, [&](clock_model& model) { model.current.latest_device_time_stamp = device_time_stamp; }))
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return KAVRI_RYN_STATUS_OK;
}

// One step of the periodic work, taking the mutex only in short stretches, never across an
// exchange or a pause. The model may therefore be gone at any later step, which ends in
// KAVRI_RYN_STATUS_INVALID_PARAMETER.
int synchronize(KavriRynEyeTracker* eyetracker, time_synchronization_clock* clock) {
    const uint64_t now = get_time_ms();
    kavri_device_t* device = nullptr;
    bool due = false;
    if (!with_model(clock, [&](clock_model& model) {
            device = model.device;
            due = model.last_synchronization_ms == 0 || now - model.last_synchronization_ms >= model.interval_ms;
        }))
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;

    // Checked before the due test, so a lost connection resets the model at the next call and not
    // only when an interval has run out.
    const int status = eyetracker_get_status(eyetracker);
    // A connection check in progress (set even on a connected tracker) is no failure:
    // the next period synchronises as usual.
    if (status == KAVRI_RYN_STATUS_UNINITIALIZED) return KAVRI_RYN_STATUS_OK;
    if (status != KAVRI_RYN_STATUS_OK) {
        reset(eyetracker, clock);
        return status;
    }
    if (!due) return KAVRI_RYN_STATUS_OK;
    // Recorded before the exchanges: a failed attempt waits a full interval before the next, and
    // the time spent in pauses counts towards that interval.
    with_model(clock, [&](clock_model& model) { model.last_synchronization_ms = now; });

    synchronization_package kept{};
    int result = exchange(clock, device, &kept);
    if (result != KAVRI_RYN_STATUS_OK) return result;
    const int calls = options.num_calls_per_sync.load();
    for (int call = 1; call < calls; ++call) {
        // A nonzero answer means the wait was cut short; the exchanges made so far are given up
        // and nothing is stored.
        if (eyetracker_pause(eyetracker, ms_sleep_in_timesync_loop) != 0) return KAVRI_RYN_STATUS_FATAL_ERROR;
        synchronization_package next{};
        result = exchange(clock, device, &next);
        if (result != KAVRI_RYN_STATUS_OK) return result;
        // With round trips of 900, 400 and 650 microseconds the second package is kept; on a tie
        // the earlier one stays.
        if (round_trip(next) < round_trip(kept)) kept = next;
    }
    if (!with_model(clock, [&](clock_model& model) { store(model, kept); })) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    time_synchronization_data_call_callbacks(eyetracker, &kept);
    return KAVRI_RYN_STATUS_OK;
}

}  // namespace

extern "C" {

// An unknown name or a number outside the row's limits gives KAVRI_RYN_STATUS_INVALID_PARAMETER
// and changes nothing. Text that does not start with a number also changes nothing, but gives
// KAVRI_RYN_STATUS_OK.
int time_synchronization_set_global_option(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    for (const option_row& row : option_table) {
        if (std::strcmp(row.name, name) != 0) continue;
        if (row.integer == nullptr) {
            double parsed = 0;
            if (std::sscanf(value, "%lf", &parsed) == 1) options.interval_increase_multiplier = parsed;
            return KAVRI_RYN_STATUS_OK;
        }
        int parsed = 0;
        if (std::sscanf(value, "%d", &parsed) != 1) return KAVRI_RYN_STATUS_OK;
        if ((row.range == option_range::not_negative && parsed < 0) ||
            (row.range == option_range::at_least_two && parsed < 2) || parsed > row.maximum)
            return KAVRI_RYN_STATUS_INVALID_PARAMETER;
        *row.integer = parsed;
        return KAVRI_RYN_STATUS_OK;
    }
    return KAVRI_RYN_STATUS_INVALID_PARAMETER;
}

// Each value is loaded on its own, so a set running at the same time may show in some fields and
// not in others.
time_synchronization_options time_synchronization_get_options(void) {
    return {options.num_initial_synchronizations.load(),
            options.initial_time_synchronization_interval.load(),
            options.final_time_synchronization_interval.load(),
            options.interval_increase_multiplier.load(),
            options.num_calls_per_sync.load(),
            options.num_packages.load(),
            options.disable_time_sync.load()};
}

// Calling it again keeps the lists that exist. If only one could be made, it stays until
// time_synchronization_terminate frees it.
int time_synchronization_initialize(void) {
    if (gaze_time_stamps == nullptr) gaze_time_stamps = new (std::nothrow) wrong_order_memories;
    if (eye_openness_time_stamps == nullptr) eye_openness_time_stamps = new (std::nothrow) wrong_order_memories;
    return gaze_time_stamps != nullptr && eye_openness_time_stamps != nullptr ? KAVRI_RYN_STATUS_OK
                                                                               : KAVRI_RYN_STATUS_FATAL_ERROR;
}

// Takes no list lock, so no stream may still be using the lists. Afterwards the add, remove and
// filter functions do nothing until the next initialisation.
void time_synchronization_terminate(void) {
    delete gaze_time_stamps;
    delete eye_openness_time_stamps;
    gaze_time_stamps = nullptr;
    eye_openness_time_stamps = nullptr;
}

int time_synchronization_eyetracker_initialize(KavriRynEyeTracker* eyetracker, kavri_device_t* device) {
    if (eyetracker == nullptr || device == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    time_synchronization_clock* clock = find_or_create_clock(eyetracker);
    if (clock == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    clock_model* model = create_model(device, static_cast<size_t>(options.num_packages.load()));
    if (model == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // The new model goes in before the first exchange, because exchange and store work on whatever
    // model the clock holds.
    free_model(replace_model(clock, model));

    const int synchronizations = options.num_initial_synchronizations.load();
    if (synchronizations <= 0) {
        const uint64_t now = get_time_ms();
        // Counts as a synchronisation made now, so the first periodic one waits a whole interval
        // instead of being due at once.
        with_model(clock, [&](clock_model& m) { m.last_synchronization_ms = now; });
        return KAVRI_RYN_STATUS_OK;
    }
    int result = synchronize(eyetracker, clock);
    // A failed synchronisation does not end the loop; later ones still run and may fill the model.
    // The default two, 100 ms apart, give just the two packages a lookup needs.
    for (int done = 1; done < synchronizations; ++done) {
        uint64_t interval = 0;
        with_model(clock, [&](clock_model& m) { interval = m.interval_ms; });
        // A tracker going away ends the wait; its model is of no use then.
        if (eyetracker_pause(eyetracker, static_cast<uint32_t>(interval)) != 0) break;
        const int status = synchronize(eyetracker, clock);
        if (result == KAVRI_RYN_STATUS_OK) result = status;
    }
    return result;
}

int time_synchronization_eyetracker_synchronize(KavriRynEyeTracker* eyetracker) {
    time_synchronization_clock* clock = find_clock(eyetracker);
    if (clock == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return synchronize(eyetracker, clock);
}

// The clock stays in its slot, so a lookup running at the same time still finds a valid mutex and
// version.
void time_synchronization_eyetracker_terminate(KavriRynEyeTracker* eyetracker) {
    time_synchronization_clock* clock = find_clock(eyetracker);
    if (clock != nullptr) free_model(replace_model(clock, nullptr));
}

void time_synchronization_eyetracker_destroy(KavriRynEyeTracker* eyetracker) {
    if (eyetracker == nullptr) return;
    std::atomic<time_synchronization_clock*>* slot = eyetracker_clock_slot(eyetracker);
    // Emptying the slot in one step makes a second call find nothing to free.
    time_synchronization_clock* clock = slot != nullptr ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    if (clock == nullptr) return;
    // Read without the mutex, which is destroyed next, so no other thread may be using this clock
    // any more.
    free_model(clock->model);
    kavri_threads_mutex_destroy(clock->mutex);
    delete clock;
}

int64_t time_synchronization_calculate_system_time_stamp(KavriRynEyeTracker* eyetracker, int64_t device_time_stamp,
                                                         int64_t fallback_system_time_stamp) {
    if (options.disable_time_sync.load(std::memory_order_relaxed) != 0) return fallback_system_time_stamp;
    time_synchronization_clock* clock = find_clock(eyetracker);
    if (clock == nullptr) return fallback_system_time_stamp;
    // Samples normally take no lock here; the mutex is needed only for the first one after the
    // model changed.
    const model_copy& copy = current_copy(clock);
    return copy.found ? system_time_stamp(copy.mapping, device_time_stamp, fallback_system_time_stamp)
                      : fallback_system_time_stamp;
}

int time_synchronization_store_package(KavriRynEyeTracker* eyetracker, const synchronization_package* package) {
    if (package == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const bool stored = with_model(find_clock(eyetracker), [&](clock_model& model) {
        // Set before store, which copies it into the previous line as the start of the glide.
        model.current.latest_device_time_stamp = package->device_time_stamp;
        store(model, *package);
    });
    return stored ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_INVALID_PARAMETER;
}

int time_synchronization_get_model(KavriRynEyeTracker* eyetracker, time_synchronization_model_view* view) {
    if (view == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const bool found = with_model(find_clock(eyetracker), [&](const clock_model& model) {
        *view = {model.ring_size, model.next_index, model.interval_ms, model.last_synchronization_ms,
                 model.current,   model.previous};
    });
    return found ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_INVALID_PARAMETER;
}

size_t time_synchronization_gaze_time_stamps_count(void) { return memory_count(gaze_time_stamps); }

size_t time_synchronization_eye_openness_time_stamps_count(void) { return memory_count(eye_openness_time_stamps); }

void time_synchronization_gaze_time_stamps_add(int32_t callback_id, KavriRynEyeTracker* eyetracker) {
    add_memory(gaze_time_stamps, callback_id, eyetracker);
}

void time_synchronization_gaze_time_stamps_remove(int32_t callback_id) {
    remove_memory(gaze_time_stamps, callback_id);
}

int time_synchronization_gaze_time_stamps_are_in_wrong_order(int32_t callback_id, int64_t device_time_stamp,
                                                             int64_t system_time_stamp) {
    return in_wrong_order(gaze_time_stamps, callback_id, device_time_stamp, system_time_stamp, false);
}

void time_synchronization_eye_openness_time_stamps_add(int32_t callback_id, KavriRynEyeTracker* eyetracker) {
    add_memory(eye_openness_time_stamps, callback_id, eyetracker);
}

void time_synchronization_eye_openness_time_stamps_remove(int32_t callback_id) {
    remove_memory(eye_openness_time_stamps, callback_id);
}

int time_synchronization_eye_openness_time_stamps_are_in_wrong_order(int32_t callback_id,
                                                                     int64_t device_time_stamp,
                                                                     int64_t system_time_stamp) {
    return in_wrong_order(eye_openness_time_stamps, callback_id, device_time_stamp, system_time_stamp, true);
}

// The argument must be the tracker's subscriptions record. Comparing with the last status reports
// a lasting failure once: the sequence OK, failed, failed, OK, failed logs twice.
int time_synchronize(KavriRynEyeTracker* eyetracker, kavri_device_t**, void* argument) {
    auto* record = static_cast<subscriptions*>(argument);
    const int status = time_synchronization_eyetracker_synchronize(eyetracker);
    if (status == record->last_time_synchronization_status) return status;
    if (status != KAVRI_RYN_STATUS_OK) {
        text_copy address(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS));
        text_copy serial(eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER));
        log_message(0, "Failed to time synchronize eye tracker %s (%s) Error: %s", address.get(), serial.get(),
                    convert_status_to_string(status));
        report_stream_error(eyetracker, status, STREAM_ERROR_SOURCE_STREAM_PUMP,
                            "Failed to synchronize time stamps!");
    }
    // Success is recorded too, so the same failure is reported again after a recovery.
    record->last_time_synchronization_status = status;
    return status;
}
}
