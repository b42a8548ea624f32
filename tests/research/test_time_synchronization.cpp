// The clock model from synthetic clock exchanges: options, fit and blend, the
// synchronisation steps, model lifetimes and the wrong-order filters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Guards the leak check in OneModelPerTrackerAfterTwentyRestarts, so builds without
// AddressSanitizer neither include the header nor refer to its functions.
#define KAVRI_TEST_LEAK_CHECK 1
#endif

#include "fake_eyetracker.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/time_synchronization.h"

// Global, so that gtest and std::vector find them by argument lookup.
static bool operator==(const synchronization_package& a, const synchronization_package& b) {
    // Compares the stamps exactly, without tolerance, so a test comparing kept packages notices a
    // stamp that is off by one microsecond.
    return a.system_request_time_stamp == b.system_request_time_stamp && a.device_time_stamp == b.device_time_stamp &&
           a.system_response_time_stamp == b.system_response_time_stamp;
}

// gtest calls this when a comparison fails. The order is request, device, response, the same as in
// the braces that build a package.
static void PrintTo(const synchronization_package& p, std::ostream* out) {
    *out << "{" << p.system_request_time_stamp << ", " << p.device_time_stamp << ", " << p.system_response_time_stamp
         << "}";
}

static bool operator==(const time_synchronization_options& a, const time_synchronization_options& b) {
    // The multiplier is compared exactly as a floating-point number. That works for the default
    // because the text "2.0" and the literal 2.0 are the same double.
    return a.num_initial_synchronizations == b.num_initial_synchronizations &&
           a.initial_time_synchronization_interval == b.initial_time_synchronization_interval &&
           a.final_time_synchronization_interval == b.final_time_synchronization_interval &&
           a.interval_increase_multiplier == b.interval_increase_multiplier &&
           a.num_calls_per_sync == b.num_calls_per_sync && a.num_packages == b.num_packages &&
           a.disable_time_sync == b.disable_time_sync;
}

static void PrintTo(const time_synchronization_options& o, std::ostream* out) {
    *out << "{" << o.num_initial_synchronizations << ", " << o.initial_time_synchronization_interval << ", "
         << o.final_time_synchronization_interval << ", " << o.interval_increase_multiplier << ", "
         << o.num_calls_per_sync << ", " << o.num_packages << ", " << o.disable_time_sync << "}";
}

namespace {

// The usual device offset. An hour is far larger than any rounding error or round trip here, so a
// result in the wrong clock cannot pass for a right one.
constexpr int64_t one_hour_us = 3'600'000'000;

// A tracker with the status and the clock slot the model reads of one.
struct clock_tracker : kavri_test::fake_eyetracker {
    // The address and serial number must match the expected log lines further down, which name the
    // tracker as address followed by serial in brackets.
    explicit clock_tracker(const char* serial_number = "SERIAL-7")
        : fake_eyetracker("qet-tcp://192.0.2.7", serial_number) {}
    // The body runs before the members are destroyed, so the clock slot is still there to be
    // emptied. For the fixture's tracker this happens after TearDown, so the destroy call must
    // also work once time_synchronization_terminate has run, and on a slot that is already empty.
    ~clock_tracker() { time_synchronization_eyetracker_destroy(handle()); }
    std::atomic<int> status{KAVRI_RYN_STATUS_OK};
    // Holds the tracker's model, or null while it has none. It is atomic because tests replace the
    // model on one thread while another maps time stamps through it.
    std::atomic<time_synchronization_clock*> clock{nullptr};
};

// The downcast is unchecked. It holds only while each handle given to the clock code belongs to a
// clock_tracker and not to a plain fake_eyetracker.
clock_tracker* as_clock_tracker(KavriRynEyeTracker* handle) {
    return static_cast<clock_tracker*>(kavri_test::fake_eyetracker::from(handle));
}

struct answer {
    synchronization_package package;
    // When this is not KAVRI_ERROR_NO_ERROR the package is ignored, which is why failing() leaves
    // it zeroed.
    kavri_error_t error;
};

// A device clock that runs the host's clock plus an offset; the device time of an
// exchange sits at the midpoint of its request and response.
synchronization_package at(int64_t request, int64_t round_trip, int64_t offset) {
    // Twice the request plus the round trip, halved in integers, so an odd round trip loses half a
    // microsecond. With request 1000, round trip 3 and offset 500 the package is {1000, 1501,
    // 1003}: the true midpoint 1001.5 became 1001. Probes on such packages therefore allow a
    // tolerance of 1.
    return {request, (2 * request + round_trip) / 2 + offset, request + round_trip};
}

// For example ok(T0 + 40'000, 300) answers with device time T0 + 40'150 plus one hour and a
// response at T0 + 40'300.
answer ok(int64_t request, int64_t round_trip, int64_t offset = one_hour_us) {
    return {at(request, round_trip, offset), KAVRI_ERROR_NO_ERROR};
}

answer failing(kavri_error_t error) { return {{}, error}; }

// Answers clock exchanges from a script, then from a generator when one is set.
struct fake_device {
    // Guards script, generator and exchanges while exchanges are under way. Tests fill the script
    // directly, before they make the call that consumes it.
    std::mutex mutex;
    std::deque<answer> script;
    // Receives the number of the exchange, counted from 0 over the device's whole life. It runs
    // with the mutex held, so it must not call exchange_count().
    std::function<answer(int)> generator;
    int exchanges = 0;

    // The pointer is only a disguise: time_synchronization_clock_exchange casts it back to
    // fake_device. Nothing may read it as a real kavri_device_t.
    kavri_device_t* handle() { return reinterpret_cast<kavri_device_t*>(this); }
    int exchange_count() {
        std::lock_guard<std::mutex> hold(mutex);
        return exchanges;
    }
};

std::mutex kept_mutex;
std::vector<synchronization_package> kept_packages;

// Returns a copy made under the lock, so the caller can compare it at leisure while further
// packages may still be added.
std::vector<synchronization_package> kept() {
    std::lock_guard<std::mutex> hold(kept_mutex);
    return kept_packages;
}

// The values are positional, in the order of the struct's fields, and must agree with the texts in
// restore_default_options. Cases that expect refused options compare against this.
constexpr time_synchronization_options default_options{2, 100, 10000, 2.0, 3, 10, 0};

void restore_default_options() {
    // The defaults go through the public text interface, so a test starts from known values even
    // if the one before it changed several options.
    const char* const defaults[][2] = {
        {"num_initial_synchronizations", "2"}, {"initial_time_synchronization_interval", "100"},
        {"final_time_synchronization_interval", "10000"}, {"interval_increase_multiplier", "2.0"},
        {"num_calls_per_sync", "3"}, {"num_packages", "10"}, {"disable_time_sync", "0"},
    };
    // A failed ASSERT returns from this helper only. The remaining options are then left as they
    // were, while the caller carries on with the test marked as failed.
    for (const auto& option : defaults) ASSERT_EQ(time_synchronization_set_global_option(option[0], option[1]), 0);
}

// Level-3 lines of the layer, as the application's logger receives them.
struct log_capture {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> lines;

    // Returns all lines once at least count have arrived, so the result may hold more than count.
    // Comparing the whole vector therefore also catches a surplus line that is already there. The
    // wait lets lines be delivered on a thread other than the one that dropped the sample.
    std::vector<std::string> wait_for(size_t count) {
        std::unique_lock<std::mutex> hold(mutex);
        if (!added.wait_for(hold, std::chrono::seconds(60), [&] { return lines.size() >= count; })) {
            ADD_FAILURE() << "timed out waiting for " << count << " log lines";
            // Ends the whole test process, not just the current test, so no later check runs on an
            // incomplete set of lines.
            std::abort();
        }
        return lines;
    }
};

// Lets the plain function below reach the running fixture's log. It is set before the logger is
// subscribed and cleared after it is unsubscribed.
log_capture* capture = nullptr;

void capture_logger(int64_t, int32_t source, int32_t level, const char* message) {
    // Other sources and levels are dropped here, so the tests can compare exact lists of lines
    // without being disturbed by unrelated messages.
    if (capture == nullptr || source != 1 || level != 3) return;
    {
        // The lock covers only the append and is released before the notification, so a woken
        // waiter does not at once block on the same mutex.
        std::lock_guard<std::mutex> hold(capture->mutex);
        capture->lines.push_back(message);
    }
    capture->added.notify_all();
}

}  // namespace

extern "C" {

// The clock code asks this for the connection state. Tests steer it by assigning to the tracker's
// status before they call synchronize.
int eyetracker_get_status(KavriRynEyeTracker* eyetracker) {
    return eyetracker != nullptr ? as_clock_tracker(eyetracker)->status.load() : KAVRI_RYN_STATUS_INVALID_PARAMETER;
}

// Hands out the address of the slot, not the model in it, so the clock code can install, swap and
// clear the model. The address is valid only as long as the tracker lives.
std::atomic<time_synchronization_clock*>* eyetracker_clock_slot(KavriRynEyeTracker* eyetracker) {
    return eyetracker != nullptr ? &as_clock_tracker(eyetracker)->clock : nullptr;
}

// The script is used up first, one answer per call, and only then the generator. With neither left
// the call fails with KAVRI_ERROR_NOT_AVAILABLE, so a synchronisation that asks for more exchanges
// than a test planned shows up as an error.
kavri_error_t time_synchronization_clock_exchange(kavri_device_t* device, synchronization_package* package) {
    auto* fake = reinterpret_cast<fake_device*>(device);
    answer next{{}, KAVRI_ERROR_NOT_AVAILABLE};
    {
        std::lock_guard<std::mutex> hold(fake->mutex);
        // Counted before the answer is known, so failed exchanges count too. That is how a case
        // can expect 2 exchanges when the second one fails.
        const int number = fake->exchanges++;
        if (!fake->script.empty()) {
            next = fake->script.front();
            fake->script.pop_front();
        } else if (fake->generator) {
            next = fake->generator(number);
        }
    }
    // On failure the caller's package stays untouched, so the clock code must go by the returned
    // error alone.
    if (next.error == KAVRI_ERROR_NO_ERROR) *package = next.package;
    return next.error;
}

// Records the packages that a synchronisation reports to subscribers. Packages that tests store by
// hand do not arrive here: PendingCheckSkipsAndFailedStatusResets stores two, then synchronises,
// and expects just the one from the exchange.
void time_synchronization_data_call_callbacks(KavriRynEyeTracker*, const synchronization_package* package) {
    std::lock_guard<std::mutex> hold(kept_mutex);
    kept_packages.push_back(*package);
}
}

namespace {

class TimeSynchronization : public ::testing::Test {
protected:
    // The order matters. Options and kept packages are reset before anything can use them, capture
    // is set before the logger can be called, and the internal layer with its logging is up before
    // the clock model starts.
    void SetUp() override {
        restore_default_options();
        kept_packages.clear();
        capture = &log;
        kavri_ryn_initialized = 1;
        ASSERT_EQ(kavri_ryn_internal_initialize(), KAVRI_RYN_STATUS_OK);
        ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
        ASSERT_EQ(time_synchronization_initialize(), KAVRI_RYN_STATUS_OK);
    }
    // Undoes SetUp with the clock model first, while the layer it logs through still exists.
    // Options are restored last so that changes made by one test do not reach the next.
    void TearDown() override {
        time_synchronization_terminate();
        kavri_ryn_internal_terminate();
        kavri_ryn_logging_unsubscribe();
        kavri_ryn_initialized = 0;
        capture = nullptr;
        restore_default_options();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the call
    // fails the test is marked as failed and the caller goes on with whatever the view holds,
    // zeros unless the call wrote to it.
    time_synchronization_model_view model(clock_tracker& t) {
        time_synchronization_model_view view{};
        EXPECT_EQ(time_synchronization_get_model(t.handle(), &view), KAVRI_RYN_STATUS_OK);
        return view;
    }

    log_capture log;
    clock_tracker tracker;
    fake_device device;
};

struct option_setting {
    const char* name;
    const char* value;
    // The expected return value. Text that does not parse still expects 0 while the option keeps
    // its value; 10 is expected for unknown names, null arguments and refused numbers.
    int status;
};

struct probe {
    int64_t device_time_stamp;
    // What the lookup must return when the model cannot map the time. Cases choose a value unlike
    // any real result, such as -1 or 7, so an unmapped time cannot be mistaken for a mapped one.
    int64_t fallback;
    int64_t expected;
    // Zero demands the exact microsecond. EXPECT_NEAR compares as doubles, which still hold these
    // time stamps exactly because they are far below 2^53.
    int64_t tolerance;
};

struct store_step {
    synchronization_package package;
    int64_t interval_after;  // -1: not checked
    std::vector<probe> probes;
};

// One arrival at a wrong-order filter. The order of the list is part of the test, since the
// verdict on a sample depends on those already seen under the same id and kind.
struct sample {
    bool eye_openness;
    int32_t callback_id;
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int dropped;
};

// One row of the table. The defaults let a row name only the fields it cares about, and -1 or 0 in
// several of them means that the check is left out.
struct clock_case {
    const char* name{};
    std::vector<option_setting> options{};
    // Empty means the options are not compared. Otherwise all seven fields must match, so the row
    // also shows that no other option changed.
    std::optional<time_synchronization_options> options_after{};
    bool make_model = false;      // time_synchronization_eyetracker_initialize with the answers below
    std::vector<answer> answers{};  // the initial synchronisations' clock exchanges
    // A failed initial synchronisation is reported here, yet the model exists all the same: rows
    // with an error still expect its ring to have a size.
    int initialize_status = 0;
    int exchanges = -1;  // made by the initialisation; -1: not checked
    // Compared whenever make_model is set, so a row that leaves it empty asserts that the
    // initialisation reported no package at all.
    std::vector<synchronization_package> kept{};
    int64_t latest_exchange = 0;  // device time of the latest exchange after the initialisation; 0: not checked
    std::vector<probe> probes{};  // right after the initialisation
    // Applied after the model was made and before the stores, to tell options fixed at creation,
    // such as the ring size, from the global values.
    std::vector<option_setting> later_options{};
    std::vector<store_step> stores{};
    size_t ring_size = 0;  // 0: not checked
    uint64_t next_index = 0;
    std::vector<sample> samples{};  // gaze memories for ids 1 and 2, eye openness for id 3
};

// Makes gtest show the row's name on a failure instead of a dump of its bytes.
void PrintTo(const clock_case& c, std::ostream* out) { *out << c.name; }

constexpr int64_t T0 = 10'000'000'000;  // host time of the first exchange

// The hand-worked blend: a line of offset 500 s, then a device that ran 1 ms ahead
// over 100 ms. T is the device time of the latest exchange, H half of 100 ms.
constexpr int64_t blend_T = 1'500'101'001;
// Midpoint 1'000'000'001 against device time 1'500'000'001 gives the offset of exactly
// 500'000'000. Alone it makes no line, so a lookup after it returns the fallback 7.
const synchronization_package blend_first = {1'000'000'000, 1'500'000'001, 1'000'000'002};
// Between the two packages the device advances 101'000 and the host 100'000, a slope of about
// 0.990099. At T + 25'000, half of the way through H, the old line gives 1'000'126'001 and the new
// one 1'000'124'753.5. Their equal mix is 1'000'125'377, as expected in the table. At T the old
// line counts fully, at T + 50'000 the new one does.
const synchronization_package blend_second = {1'000'100'000, blend_T, 1'000'100'002};

// Packages 100 ms apart that all share one offset, so any line or blend of lines must give the
// same answer whatever the ring holds.
std::vector<store_step> constant_offset_steps(int count, int64_t first_request) {
    std::vector<store_step> steps;
    for (int k = 0; k < count; ++k) {
        // Round trips cycle through 1, 2 and 3, so some midpoints are truncated and others exact.
        // The fit sees a jitter of half a microsecond at most.
        const synchronization_package p = at(first_request + k * 100'000, 1 + k % 3, one_hour_us);
        // The probe lies 30 ms past the package, inside the 50 ms glide that follows from the 100
        // ms spacing, so the mix of old and new line is tested rather than one line alone.
        steps.push_back({p, -1, {{p.device_time_stamp + 30'000, -1, p.device_time_stamp + 30'000 - one_hour_us, 1}}});
    }
    return steps;
}

// Entry k is the interval expected after package k. With a ring of ten it stays 100 for nine
// packages and grows from the tenth on, with every package. Doubling gives 6400 and then 12'800,
// which the final interval caps at 10000. With 1.5 each truncated value is the base of the next:
// 225 gives 337, and 337 gives 505, where an untruncated 337.5 would have given 506.
std::vector<store_step> interval_steps(const std::vector<int64_t>& intervals) {
    std::vector<store_step> steps;
    for (size_t k = 0; k < intervals.size(); ++k)
        steps.push_back({at(T0 + static_cast<int64_t>(k) * 100'000, 2, one_hour_us), intervals[k], {}});
    return steps;
}

// Without initial synchronisations the model starts empty and makes no exchange, so the packages
// in stores are the only ones that it sees.
const option_setting no_initial_synchronizations{"num_initial_synchronizations", "0", 0};

// The options expected after a row that sets the ring size together with
// no_initial_synchronizations. All other fields must still have their defaults.
time_synchronization_options with_packages(int packages) {
    time_synchronization_options o = default_options;
    o.num_initial_synchronizations = 0;
    o.num_packages = packages;
    return o;
}

// Must match the logged text letter for letter, with the address and serial of the fixture's
// default tracker.
const std::string gaze_line = "Gaze sample arrived in wrong order for tracker qet-tcp://192.0.2.7 (SERIAL-7)";
const std::string openness_line = "Eye openness sample arrived in wrong order for tracker qet-tcp://192.0.2.7 (SERIAL-7)";

// Rows are independent, since each runs in a fixture of its own with default options. In the
// ring-of-two row the third package replaces the first, so the line has slope 100'000 / 102'000.
// The device time 250'000 past the last package then maps to 1'000'200'001 + 245'098 =
// 1'000'445'099. In the constant-offset row 2 initial and 12 stored packages make 14, which leaves
// next_index at 4 in a ring of 10.
const clock_case clock_cases[] = {
    {.name = "unknown names change nothing",
     .options = {{"no_such_option", "1", 10}, {"Num_packages", "5", 10}, {"num_packages ", "5", 10}, {"", "5", 10}},
     .options_after = default_options},
    {.name = "NULL name or value",
     .options = {{nullptr, "5", 10}, {"num_packages", nullptr, 10}},
     .options_after = default_options},
    {.name = "values that do not parse keep the option",
     .options = {{"num_packages", "many", 0},
                 {"interval_increase_multiplier", "fast", 0},
                 {"initial_time_synchronization_interval", "", 0},
                 {"disable_time_sync", "x1", 0}},
     .options_after = default_options},
    {.name = "negative intervals are refused",
     .options = {{"initial_time_synchronization_interval", "-1", 10},
                 {"final_time_synchronization_interval", "-100", 10}},
     .options_after = default_options},
    {.name = "num_packages -5, 0 and 1 refused, 2 a working ring of two",
     .options = {{"num_packages", "-5", 10}, {"num_packages", "0", 10}, {"num_packages", "1", 10},
                 {"num_packages", "2", 0}, no_initial_synchronizations},
     .options_after = with_packages(2),
     .make_model = true,
     .exchanges = 0,
     // The line through the last two packages, its interval grown at each wrap of two.
     .stores = {{at(1'000'000'000, 2, 500'000'000), 100, {}},
                {at(1'000'100'000, 2, 500'000'000), 200, {}},
                {at(1'000'200'000, 2, 500'002'000), 400,
                 {{1'500'452'001, 0, 1'000'445'099, 0}, {1'500'814'346, 0, 1'000'800'339, 0}}}},
     .ring_size = 2,
     .next_index = 1},
    {.name = "a model keeps its ring size when num_packages changes",
     .options = {no_initial_synchronizations},
     .make_model = true,
     .later_options = {{"num_packages", "2", 0}},
     .stores = interval_steps({100, 100, 100, 100, 100}),
     .ring_size = 10,
     .next_index = 5},
    {.name = "constant offset of an hour: exact from the second synchronisation",
     .make_model = true,
     // Three exchanges each; the shortest round trip is kept.
     .answers = {ok(T0, 900), ok(T0 + 40'000, 300), ok(T0 + 80'000, 701), ok(T0 + 300'000, 400),
                 ok(T0 + 340'000, 401), ok(T0 + 380'000, 101)},
     .exchanges = 6,
     .kept = {at(T0 + 40'000, 300, one_hour_us), at(T0 + 380'000, 101, one_hour_us)},
     // Before the latest exchange, inside the glide and after it.
     .probes = {{T0 + 379'000 + one_hour_us, -1, T0 + 379'000, 1},
                {T0 + 390'050 + one_hour_us, -1, T0 + 390'050, 1},
                {T0 + 417'777 + one_hour_us, -1, T0 + 417'777, 1},
                {T0 + 500'000 + one_hour_us, -1, T0 + 500'000, 1}},
     .stores = constant_offset_steps(12, T0 + 1'000'000),
     .ring_size = 10,
     .next_index = 4},
    {.name = "before, inside and after the blend",
     .options = {no_initial_synchronizations},
     .make_model = true,
     .stores = {{blend_first, 100, {{blend_first.device_time_stamp, 7, 7, 0}}},
                {blend_second,
                 100,
                 {{1'500'000'001, 7, 1'000'000'001, 0},
                  {blend_T, 7, 1'000'101'001, 0},
                  {blend_T + 12'500, 7, 1'000'113'220, 0},
                  {blend_T + 25'000, 7, 1'000'125'377, 0},
                  {blend_T + 37'500, 7, 1'000'137'472, 0},
                  {blend_T + 50'000, 7, 1'000'149'505, 0}}}}},
    {.name = "num_calls_per_sync 1: one exchange",
     .options = {{"num_calls_per_sync", "1", 0}, {"num_initial_synchronizations", "1", 0}},
     .make_model = true,
     .answers = {ok(T0, 900), ok(T0 + 40'000, 100)},
     .exchanges = 1,
     .kept = {at(T0, 900, one_hour_us)}},
    {.name = "num_calls_per_sync 0: one exchange",
     .options = {{"num_calls_per_sync", "0", 0}, {"num_initial_synchronizations", "1", 0}},
     .make_model = true,
     .answers = {ok(T0, 900), ok(T0 + 40'000, 100)},
     .exchanges = 1,
     .kept = {at(T0, 900, one_hour_us)}},
    {.name = "of equal round trips the first is kept",
     .options = {{"num_initial_synchronizations", "1", 0}},
     .make_model = true,
     .answers = {ok(T0, 300), ok(T0 + 40'000, 200), ok(T0 + 80'000, 200)},
     .exchanges = 3,
     .kept = {at(T0 + 40'000, 200, one_hour_us)},
     // The glide starts at the last exchange, not at the kept one.
     .latest_exchange = T0 + 80'100 + one_hour_us},
    {.name = "a failing exchange ends its synchronisation and keeps nothing",
     .options = {{"num_initial_synchronizations", "1", 0}},
     .make_model = true,
     .answers = {ok(T0, 100), failing(KAVRI_ERROR_CONNECTION_FAILED)},
     .initialize_status = KAVRI_RYN_STATUS_VL_CONNECTION_FAILED,
     .exchanges = 2,
     .probes = {{T0 + one_hour_us, 5, 5, 0}},
     .ring_size = 10,
     .next_index = 0},
    {.name = "initial synchronisations: the first failure is the result, the rest still run",
     .options = {{"num_calls_per_sync", "1", 0}},
     .make_model = true,
     .answers = {failing(KAVRI_ERROR_TIMED_OUT), ok(T0, 100)},
     .initialize_status = KAVRI_RYN_STATUS_VL_TIMED_OUT,
     .exchanges = 2,
     .kept = {at(T0, 100, one_hour_us)},
     .ring_size = 10,
     .next_index = 1},
    {.name = "intervals 100 ms until the ring is full, then 200 ... 6400, 10000",
     .options = {no_initial_synchronizations},
     .make_model = true,
     .stores = interval_steps({100, 100, 100, 100, 100, 100, 100, 100, 100, 200, 400, 800, 1600, 3200, 6400, 10000,
                               10000})},
    {.name = "multiplier text 1: from 100 ms to 10000 ms once the ring is full",
     .options = {{"interval_increase_multiplier", "1", 0}, no_initial_synchronizations},
     .make_model = true,
     .stores = interval_steps({100, 100, 100, 100, 100, 100, 100, 100, 100, 10000, 10000})},
    {.name = "multiplier 1.5: each interval truncated",
     .options = {{"interval_increase_multiplier", "1.5", 0}, no_initial_synchronizations},
     .make_model = true,
     .stores = interval_steps({100, 100, 100, 100, 100, 100, 100, 100, 100, 150, 225, 337, 505, 757})},
    {.name = "disable_time_sync 1: the streaming client's own stamps",
     .options = {{"disable_time_sync", "1", 0}, no_initial_synchronizations},
     .make_model = true,
     .stores = {{at(T0, 2, one_hour_us), -1, {}},
                {at(T0 + 100'000, 2, one_hour_us), -1, {{T0 + 100'500 + one_hour_us, 42, 42, 0}}}}},
    {.name = "wrong order: equal stamps pass, one microsecond older is dropped, an earlier system stamp passes",
     .samples = {{false, 1, 1000, 5000, 0},
                 {false, 1, 1000, 5000, 0},
                 {false, 1, 999, 6000, 1},
                 {false, 1, 1001, 4000, 0},
                 {false, 1, 1001, 5000, 0},
                 {false, 2, 1, 1, 0},
                 {true, 3, 10, 10, 0},
                 {true, 3, 9, 11, 1},
                 {false, 99, -5, -5, 0},
                 {true, 1, -5, -5, 0}}},
};

class ClockTable : public TimeSynchronization, public ::testing::WithParamInterface<clock_case> {};

// The stages run in a fixed order: options, model, probes, later options, stores, samples. Options
// come before the model because it takes its ring size when it is made.
TEST_P(ClockTable, Case) {
    const clock_case& c = GetParam();
    for (const option_setting& o : c.options)
        EXPECT_EQ(time_synchronization_set_global_option(o.name, o.value), o.status)
            << (o.name ? o.name : "NULL") << " = " << (o.value ? o.value : "NULL");
    if (c.options_after) {
        EXPECT_EQ(time_synchronization_get_options(), *c.options_after);
    }

    if (c.make_model) {
        // Replaces the script with exactly this row's answers. An answer left over is no error in
        // itself; the exchange count is what shows that it was not asked for.
        device.script.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), device.handle()), c.initialize_status);
        if (c.exchanges >= 0) {
            EXPECT_EQ(device.exchange_count(), c.exchanges);
        }
        EXPECT_EQ(kept(), c.kept);
        if (c.latest_exchange != 0) {
            EXPECT_EQ(model(tracker).current.latest_device_time_stamp, c.latest_exchange);
            // After a first synchronisation both lines must carry the same latest device time,
            // that of the last exchange, even if another exchange had the shorter round trip.
            EXPECT_EQ(model(tracker).previous.latest_device_time_stamp, c.latest_exchange);
        }
    }
    for (const probe& p : c.probes)
        EXPECT_NEAR(time_synchronization_calculate_system_time_stamp(tracker.handle(), p.device_time_stamp, p.fallback),
                    p.expected, p.tolerance)
            << "device time " << p.device_time_stamp;

    for (const option_setting& o : c.later_options)
        EXPECT_EQ(time_synchronization_set_global_option(o.name, o.value), o.status);
    for (size_t k = 0; k < c.stores.size(); ++k) {
        const store_step& step = c.stores[k];
        // ASSERT ends the row here, because later steps build on the packages before them and
        // would only report errors that follow from this one.
        ASSERT_EQ(time_synchronization_store_package(tracker.handle(), &step.package), KAVRI_RYN_STATUS_OK);
        if (step.interval_after >= 0) {
            EXPECT_EQ(model(tracker).interval_ms, static_cast<uint64_t>(step.interval_after)) << "after package " << k;
        }
        for (const probe& p : step.probes)
            EXPECT_NEAR(
                time_synchronization_calculate_system_time_stamp(tracker.handle(), p.device_time_stamp, p.fallback),
                p.expected, p.tolerance)
                << "after package " << k << ", device time " << p.device_time_stamp;
    }
    if (c.ring_size != 0) {
        EXPECT_EQ(model(tracker).ring_size, c.ring_size);
        EXPECT_EQ(model(tracker).next_index, c.next_index);
    }

    // The memories are made only for rows with samples. Ids 1 and 2 are gaze, 3 is eye openness,
    // and 99 has no memory, so its samples must pass. Gaze and openness ids are separate: an
    // openness sample under id 1 passes although the gaze memory 1 has seen far newer times.
    if (!c.samples.empty()) {
        time_synchronization_gaze_time_stamps_add(1, tracker.handle());
        time_synchronization_gaze_time_stamps_add(2, tracker.handle());
        time_synchronization_eye_openness_time_stamps_add(3, tracker.handle());
        std::vector<std::string> expected_lines;
        for (const sample& s : c.samples) {
            const int dropped = s.eye_openness ? time_synchronization_eye_openness_time_stamps_are_in_wrong_order(
                                                     s.callback_id, s.device_time_stamp, s.system_time_stamp)
                                               : time_synchronization_gaze_time_stamps_are_in_wrong_order(
                                                     s.callback_id, s.device_time_stamp, s.system_time_stamp);
            EXPECT_EQ(dropped, s.dropped) << "id " << s.callback_id << " at " << s.device_time_stamp << "/"
                                          << s.system_time_stamp;
            // Only dropped samples write a line, so the expected list grows in step with the
            // expected verdicts.
            if (s.dropped) expected_lines.push_back(s.eye_openness ? openness_line : gaze_line);
        }
        // Lines arrive in the order they were made, so the last expected one closes the set.
        EXPECT_EQ(log.wait_for(expected_lines.size()), expected_lines);
    }
}

INSTANTIATE_TEST_SUITE_P(TimeSynchronization, ClockTable, ::testing::ValuesIn(clock_cases),
                         [](const ::testing::TestParamInfo<clock_case>& info) {
                             std::string name;
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "NULL name or value" becomes NULL_name_or_value. Names must also
                             // stay distinct after this, so two rows must not differ in
                             // punctuation alone. The cast is needed because isalnum is undefined
                             // for negative char values.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A model holding two packages of a constant one-hour offset.
void two_packages(clock_tracker& t, fake_device& d) {
    ASSERT_EQ(time_synchronization_set_global_option("num_initial_synchronizations", "0"), 0);
    ASSERT_EQ(time_synchronization_eyetracker_initialize(t.handle(), d.handle()), KAVRI_RYN_STATUS_OK);
    const synchronization_package first = at(T0, 2, one_hour_us), second = at(T0 + 100'000, 2, one_hour_us);
    ASSERT_EQ(time_synchronization_store_package(t.handle(), &first), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(time_synchronization_store_package(t.handle(), &second), KAVRI_RYN_STATUS_OK);
}

// Gives -1 when nothing could be mapped. The tests use it only with device times whose host time
// is positive, so -1 is unambiguous.
int64_t stamp(clock_tracker& t, int64_t device_time_stamp) {
    return time_synchronization_calculate_system_time_stamp(t.handle(), device_time_stamp, -1);
}

TEST_F(TimeSynchronization, PendingCheckSkipsAndFailedStatusResets) {
    two_packages(tracker, device);
    clock_tracker other("SERIAL-8");
    time_synchronization_gaze_time_stamps_add(1, tracker.handle());
    time_synchronization_eye_openness_time_stamps_add(2, tracker.handle());
    time_synchronization_gaze_time_stamps_add(3, other.handle());
    // Each memory now holds 500. The later samples at 100 pass only where the memory has been
    // cleared in between.
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(1, 500, 500), 0);
    EXPECT_EQ(time_synchronization_eye_openness_time_stamps_are_in_wrong_order(2, 500, 500), 0);
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(3, 500, 500), 0);

    // A connection check in progress: no exchange, no reset, nothing to report.
    tracker.status = KAVRI_RYN_STATUS_UNINITIALIZED;
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(device.exchange_count(), 0);
    // Both packages are still in the ring, and the lookup below still maps through them, half a
    // second ahead of the first one.
    EXPECT_EQ(model(tracker).next_index, 2u);
    EXPECT_EQ(stamp(tracker, T0 + 500'000 + one_hour_us), T0 + 500'000);

    // A failed tracker: the model starts over and the tracker's memories forget.
    tracker.status = KAVRI_RYN_STATUS_VL_CONNECTION_FAILED;
    // The tracker's own failure status is handed back, and the device is not asked for an
    // exchange.
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(device.exchange_count(), 0);
    const time_synchronization_model_view reset = model(tracker);
    EXPECT_EQ(reset.next_index, 0u);
    EXPECT_EQ(reset.interval_ms, 100u);
    // Zero marks the model as never synchronised. That makes the next call with a good status
    // exchange at once instead of waiting for the interval.
    EXPECT_EQ(reset.last_synchronization_ms, 0u);
    EXPECT_EQ(reset.current.slope, 0.0);
    EXPECT_EQ(reset.previous.latest_device_time_stamp, 0);
    EXPECT_EQ(stamp(tracker, T0 + 500'000 + one_hour_us), -1);
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(1, 100, 100), 0);
    EXPECT_EQ(time_synchronization_eye_openness_time_stamps_are_in_wrong_order(2, 100, 100), 0);
    // The memory of the other tracker still holds 500, so 100 is dropped. The reset must reach
    // only the memories of the tracker that failed, and the single log line names SERIAL-8.
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(3, 100, 100), 1);
    EXPECT_EQ(log.wait_for(1), std::vector<std::string>{
                                   "Gaze sample arrived in wrong order for tracker qet-tcp://192.0.2.7 (SERIAL-8)"});

    // Connected again: due at once, and one package is not yet a line.
    tracker.status = KAVRI_RYN_STATUS_OK;
    // Set after the model was made, yet the next synchronisation makes one exchange instead of
    // three, so unlike the ring size this option is read afresh.
    ASSERT_EQ(time_synchronization_set_global_option("num_calls_per_sync", "1"), 0);
    device.script = {ok(T0 + 1'000'000, 10)};
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(device.exchange_count(), 1);
    EXPECT_EQ(kept(), std::vector<synchronization_package>{at(T0 + 1'000'000, 10, one_hour_us)});
    EXPECT_EQ(stamp(tracker, T0 + 1'000'000 + one_hour_us), -1);
}

// A one-minute interval keeps the second synchronisation from falling due while the test runs. The
// second scripted answer must stay where it is, which the unchanged count of 1 shows.
TEST_F(TimeSynchronization, SynchronisesOnlyWhenTheIntervalHasPassed) {
    ASSERT_EQ(time_synchronization_set_global_option("num_initial_synchronizations", "1"), 0);
    ASSERT_EQ(time_synchronization_set_global_option("num_calls_per_sync", "1"), 0);
    ASSERT_EQ(time_synchronization_set_global_option("initial_time_synchronization_interval", "60000"), 0);
    device.script = {ok(T0, 10), ok(T0 + 100'000, 10)};
    ASSERT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), device.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(device.exchange_count(), 1);
    EXPECT_NE(model(tracker).last_synchronization_ms, 0u);

    // With no initial synchronisation the first periodic one is an interval away too.
    ASSERT_EQ(time_synchronization_set_global_option("num_initial_synchronizations", "0"), 0);
    // Replaces the first model. The count covers the device's whole life, so it is still 1 if
    // neither this call nor the next one makes an exchange.
    ASSERT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), device.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(device.exchange_count(), 1);
}

TEST_F(TimeSynchronization, RefusesWhatItCannotUse) {
    EXPECT_EQ(time_synchronization_eyetracker_initialize(nullptr, device.handle()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // The tracker is valid but has no model yet, and that is answered like a null tracker.
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    const synchronization_package p = at(T0, 2, one_hour_us);
    EXPECT_EQ(time_synchronization_store_package(tracker.handle(), &p), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(time_synchronization_calculate_system_time_stamp(nullptr, 5, 9), 9);
    EXPECT_EQ(time_synchronization_calculate_system_time_stamp(tracker.handle(), 5, 9), 9);
    EXPECT_EQ(device.exchange_count(), 0);

    // A stopped model answers like none at all.
    two_packages(tracker, device);
    // Terminating stops the model but not the tracker, which can be given a new model afterwards,
    // as the next two_packages call does.
    time_synchronization_eyetracker_terminate(tracker.handle());
    EXPECT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(time_synchronization_calculate_system_time_stamp(tracker.handle(), T0 + one_hour_us, 9), 9);

    // Device times from the far ends of the range map without overflow.
    two_packages(tracker, device);
    // The device time lies so far from the two packages before it that their difference does not
    // fit in 64 signed bits. The fit must not compute it as a plain integer subtraction.
    const synchronization_package wild = {T0 + 200'000, INT64_MIN + 1, T0 + 200'002};
    EXPECT_EQ(time_synchronization_store_package(tracker.handle(), &wild), KAVRI_RYN_STATUS_OK);
    // The results are ignored, as no meaningful mapping exists for these times. What counts is
    // that each call copes with the extreme differences and returns.
    for (int64_t d : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX})
        time_synchronization_calculate_system_time_stamp(tracker.handle(), d, 0);
}

TEST_F(TimeSynchronization, RemovedMemoryFiltersNoMore) {
    time_synchronization_gaze_time_stamps_add(4, tracker.handle());
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(4, 1000, 1000), 0);
    time_synchronization_gaze_time_stamps_remove(4);
    // Time 10 is older than the 1000 seen before, but with the memory gone there is nothing to
    // compare with, so the sample passes.
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(4, 10, 10), 0);
    // A fresh memory after a reconnection starts from nothing.
    time_synchronization_gaze_time_stamps_add(4, tracker.handle());
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(4, 10, 10), 0);
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(4, 9, 10), 1);
    time_synchronization_gaze_time_stamps_remove(4);
    // Removing an id that is already gone must be harmless, so callers need not track whether they
    // have removed it.
    time_synchronization_gaze_time_stamps_remove(4);
    // Of all the samples in this test only the one at 9 after 10 was dropped, so one line is
    // expected.
    EXPECT_EQ(log.wait_for(1).size(), 1u);
}

// A thread maps through the model it copied last; a change made on another
// thread reaches its very next sample.
TEST_F(TimeSynchronization, AChangeOnAnotherThreadReachesTheNextSample) {
    two_packages(tracker, device);
    const int64_t d = T0 + 500'000 + one_hour_us;
    // Besides checking the value, this makes the test's own thread use the model, so that it has a
    // copy which the next steps must outdate.
    ASSERT_EQ(stamp(tracker, d), T0 + 500'000);

    // Joining at once fixes the order: the change is complete before the next lookup, so an old
    // answer there could only come from a stale copy.
    std::thread([&] { time_synchronization_eyetracker_terminate(tracker.handle()); }).join();
    EXPECT_EQ(stamp(tracker, d), -1) << "the model is gone";

    std::thread([&] {
        // Within the lambda a failed ASSERT leaves only the lambda. The test goes on after the
        // join, already marked as failed.
        ASSERT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), device.handle()), KAVRI_RYN_STATUS_OK);
        const synchronization_package first = at(T0, 2, 2 * one_hour_us), second = at(T0 + 100'000, 2, 2 * one_hour_us);
        ASSERT_EQ(time_synchronization_store_package(tracker.handle(), &first), KAVRI_RYN_STATUS_OK);
        ASSERT_EQ(time_synchronization_store_package(tracker.handle(), &second), KAVRI_RYN_STATUS_OK);
    }).join();
    // The new model has an offset of two hours, so the device time is an hour later for the same
    // host time. The old model would have answered an hour too much.
    EXPECT_EQ(stamp(tracker, d + one_hour_us), T0 + 500'000) << "mapped through the new model";
}

// Each pump start makes a new model and frees the tracker's older one; the
// tracker's destruction frees the last.
TEST_F(TimeSynchronization, OneModelPerTrackerAfterTwentyRestarts) {
    clock_tracker other("SERIAL-8");
    fake_device other_device;
    ASSERT_EQ(time_synchronization_set_global_option("num_initial_synchronizations", "0"), 0);
    for (int restart = 0; restart < 20; ++restart) {
        // Runs through the ring sizes 2 to 10 and starts over at the tenth restart, so successive
        // models differ in size. An old ring kept by mistake would show in ring_size.
        const int packages = 2 + restart % 9;
        ASSERT_EQ(time_synchronization_set_global_option("num_packages", std::to_string(packages).c_str()), 0);
        for (clock_tracker* t : {&tracker, &other}) {
            ASSERT_EQ(time_synchronization_eyetracker_initialize(t->handle(), device.handle()), KAVRI_RYN_STATUS_OK);
            EXPECT_EQ(stamp(*t, T0 + one_hour_us), -1) << "a new model starts empty";
            // Three packages fill and wrap the smallest ring, and leave the larger ones partly
            // empty.
            for (int k = 0; k < 3; ++k) {
                const synchronization_package p = at(T0 + k * 100'000, 2, one_hour_us);
                ASSERT_EQ(time_synchronization_store_package(t->handle(), &p), KAVRI_RYN_STATUS_OK);
            }
            EXPECT_EQ(model(*t).ring_size, static_cast<size_t>(packages));
        }
    }
#if defined(KAVRI_TEST_LEAK_CHECK)
    // Runs while both trackers are alive. Their current models are still reachable and do not
    // count, so a nonzero result means that a model from an earlier restart was lost without being
    // freed.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    // The destructor of other calls this again at the end of the test, so a second destroy must
    // find the empty slot and do nothing.
    time_synchronization_eyetracker_destroy(other.handle());
    EXPECT_EQ(other.clock.load(), nullptr);
    EXPECT_EQ(stamp(other, T0 + 500'000 + one_hour_us), -1);
    // The fixture's tracker still maps after the other one lost its model, so destroying a model
    // must not touch those of other trackers.
    EXPECT_EQ(stamp(tracker, T0 + 500'000 + one_hour_us), T0 + 500'000);
}

// The pump thread maps time stamps while the task thread restarts and synchronises
// the model and an application thread changes options.
TEST_F(TimeSynchronization, LookupsDuringRestartsAndOptionChanges) {
    // An interval of zero lets synchronisations fall due without waiting, so the short loop below
    // keeps changing the model while the pump reads it.
    ASSERT_EQ(time_synchronization_set_global_option("initial_time_synchronization_interval", "0"), 0);
    ASSERT_EQ(time_synchronization_set_global_option("num_calls_per_sync", "1"), 0);
    // The offset is the same in every answer, across all restarts. Whichever model a lookup meets,
    // the right result is therefore known, give or take the truncated half microsecond.
    device.generator = [](int n) { return ok(T0 + n * 1000, 1 + n % 5); };

    std::atomic<bool> task_thread_done{false}, stop_options{false};
    std::atomic<int> wrong{0}, mapped{0};
    std::thread pump([&] {
        for (int64_t d = T0 + one_hour_us;; d += 7) {
            const int64_t s = time_synchronization_calculate_system_time_stamp(tracker.handle(), d, -1);
            // A fallback is legitimate here: the lookup may fall between two models or meet one
            // that has no line yet. Only mapped results are judged.
            if (s != -1) {
                mapped++;
                // A mix of two models or a half-written one would move the result by more than the
                // one microsecond allowed for rounding.
                if (s < d - one_hour_us - 1 || s > d - one_hour_us + 1) wrong++;
            }
            // The second condition keeps the pump going until at least one lookup was mapped, even
            // if the restarts finish before it gets going. The last model stays in place, so that
            // point can still be reached.
            if (task_thread_done && mapped > 0) break;
        }
    });
    std::thread application([&] {
        for (int k = 0; !stop_options; ++k) {
            // Switching between ring sizes 2 and 10 makes models of different sizes follow each
            // other, depending on how the threads interleave.
            time_synchronization_set_global_option("num_packages", k % 2 ? "2" : "10");
            time_synchronization_set_global_option("interval_increase_multiplier", k % 2 ? "1.5" : "3");
        }
    });
    for (int restart = 0; restart < 50; ++restart) {
        ASSERT_EQ(time_synchronization_eyetracker_initialize(tracker.handle(), device.handle()), KAVRI_RYN_STATUS_OK);
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(time_synchronization_eyetracker_synchronize(tracker.handle()), KAVRI_RYN_STATUS_OK);
    }
    // The pump is joined before the options thread is told to stop, so options keep changing for
    // as long as lookups run.
    task_thread_done = true;
    pump.join();
    stop_options = true;
    application.join();
    // Read after both joins, when no thread can change the counters any more. The check on mapped
    // below guards against a run in which nothing was compared.
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(mapped.load(), 0);
}

}  // namespace
