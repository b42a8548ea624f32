// Log lines, stream errors and internal notifications through the dispatch thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_eyetracker.h"
#include "kavri/kavri.h"
#include "research/eyetracker_seam.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"

namespace {

using kavri_test::fake_eyetracker;

// Waits for a condition a callback on the dispatch thread makes true; a deadlock
// ends the test program instead of hanging it.
class waiter {
public:
    // Under the lock, so that a waiter that returns may destroy the waiter at once.
    void notify() {
        std::lock_guard<std::mutex> hold(mutex_);
        cond_.notify_all();
    }
    template <typename Predicate>
    void wait(Predicate done, const char* what) {
        // The predicate runs with the mutex held, so whatever it reads must also be written under
        // mutex(). If it is already true the call returns without blocking.
        std::unique_lock<std::mutex> hold(mutex_);
        if (!cond_.wait_for(hold, std::chrono::seconds(60), done)) {
            ADD_FAILURE() << "timed out waiting for " << what;
            // Returning here would unwind the caller's locals while a callback may still be using
            // them, so the process ends instead.
            std::abort();
        }
    }
    // Callers change the state behind a predicate under this lock. A change made without it could
    // fall between the predicate's check and the sleep, and its wake-up would be lost.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
};

// True when the flag is set within the time: used to give a faulty wait the
// chance to show itself, never to order what a correct one does.
bool set_within(const std::atomic<bool>& flag, int milliseconds) {
    const uint64_t until = get_time_ms() + static_cast<uint64_t>(milliseconds);
    // The flag is read before the clock, so a flag that is already set gives true even for a time
    // of 0.
    while (!flag.load()) {
        if (get_time_ms() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A latch that a callback blocks on until the test opens it.
struct gate {
    // A test may open the gate before the callback reaches pass(), as the terminate test can, so
    // the signal has to hold until a wait takes it. The gate must outlive any thread still inside
    // pass().
    kavri_threads_cond_t* opened = kavri_threads_cond_create();
    ~gate() { kavri_threads_cond_destroy(opened); }
    void open() { kavri_threads_cond_signal(opened); }
    void pass() { kavri_threads_cond_wait_infinite(opened); }
};

// A callback held inside its call until the test releases it.
struct held_call {
    // One object serves one call: in_call and finished are never reset. in_call is a plain bool
    // guarded by entered's mutex, while finished is atomic because the unsubscribing thread reads
    // it without that lock.
    gate release;
    waiter entered;
    bool in_call = false;
    std::atomic<bool> finished{false};

    void run() {
        {
            std::lock_guard<std::mutex> hold(entered.mutex());
            in_call = true;
        }
        // The announcement comes before the block, so wait_until_called() returns while the
        // callback is certain to be still inside its call.
        entered.notify();
        release.pass();
        // Set as the last step, so an unsubscribe that returns and still reads false came back
        // before the call ended.
        finished = true;
    }
    void wait_until_called() { entered.wait([&] { return in_call; }, "the callback to be called"); }

    // The unsubscribe runs on another thread and must not return before the call
    // ended; ready_to_release returns once it has done everything but that wait.
    void expect_unsubscribe_waits(const std::function<void()>& unsubscribe,
                                  const std::function<void()>& ready_to_release) {
        std::atomic<bool> finished_at_return{false}, returned{false};
        std::thread unsubscriber([&] {
            unsubscribe();
            // Sampled on the unsubscribing thread right after the return. A check of finished
            // after the join could pass even when the unsubscribe came back too early, because the
            // gate has been opened by then.
            finished_at_return = finished.load();
            returned = true;
        });
        ready_to_release();
        // The callback is still blocked, so a correct unsubscribe cannot have returned and a
        // passing run spends the whole 200 ms here. EXPECT rather than ASSERT lets a failing run
        // go on to open the gate and join the thread.
        EXPECT_FALSE(set_within(returned, 200));
        release.open();
        unsubscriber.join();
        EXPECT_TRUE(finished_at_return.load());
    }
};

// Subscribes and unsubscribes while a producer keeps queuing; a call that ends
// after its unsubscribe returned counts as late.
struct late_call_probe {
    // True from just before a subscribe until just after the matching unsubscribe has returned.
    std::atomic<bool> allowed{false};
    std::atomic<int> late_calls{0};

    void on_call() {
        const uint64_t until = get_time_us() + 500;  // a call long enough to straddle an unsubscribe
        while (get_time_us() < until) {
        }
        // Read at the end of the call rather than at its start, so a call that began in time but
        // outlived its unsubscribe is counted too.
        if (!allowed.load()) late_calls++;
    }
    void run(const std::function<void()>& produce, const std::function<void()>& subscribe_and_wait,
             const std::function<void()>& unsubscribe) {
        std::atomic<bool> producing{true};
        // Production goes on across the subscribe and unsubscribe of the rounds, so calls can be
        // queued or running at the moment an unsubscribe is made.
        std::thread producer([&] {
            while (producing.load()) {
                produce();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keeps the queue short
            }
        });
        for (int round = 0; round < 100; ++round) {
            allowed = true;
            subscribe_and_wait();
            // The flag may drop only after this has returned; clearing it earlier would count
            // calls that the unsubscribe is still entitled to wait for.
            unsubscribe();
            allowed = false;
        }
        producing = false;
        // The producer uses producing and produce by reference, so it has to end before this
        // function returns. Lines it queued last may still be pending, which is why the tests
        // flush before they read late_calls.
        producer.join();
    }
};

// The members follow the order of the logger's arguments, because capture_logger fills them by
// position. The text is an own copy, so it stays readable after the logger call has ended.
struct line {
    int64_t time_stamp;
    int source;
    int level;
    std::string text;
};

// The logger is a plain function, so what it sees goes to one capture at a time.
struct log_capture {
    // The mutex inside signal guards lines. The hook has no guard, so tests set it before they
    // subscribe the logger.
    waiter signal;
    std::vector<line> lines;
    std::function<void(const line&)> hook;

    void add(line l) {
        // The hook runs before the line is stored and outside the lock. It can therefore block
        // without stopping size() or wait_for(), and a line counts only once its hook has
        // returned.
        if (hook) hook(l);
        {
            std::lock_guard<std::mutex> hold(signal.mutex());
            lines.push_back(std::move(l));
        }
        signal.notify();
    }
    std::vector<line> wait_for(size_t count) {
        // The count is a minimum over the whole test, since lines is never cleared: to wait for a
        // new line, pass size() + 1. A count of 0 returns at once with what is there. The result
        // is a copy, so later lines do not disturb the caller.
        signal.wait([&] { return lines.size() >= count; }, "log lines");
        std::lock_guard<std::mutex> hold(signal.mutex());
        return lines;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(signal.mutex());
        return lines.size();
    }
};

// A plain pointer without a lock. The fixture sets it before the layer starts and clears it after
// terminate and the logging unsubscribe, so it does not change under a running logger call.
log_capture* capture = nullptr;

void capture_logger(int64_t time_stamp, int32_t source, int32_t level, const char* message) {
    if (capture != nullptr) capture->add({time_stamp, source, level, message});
}

// Serves as a second logger with a different address. It discards its lines, so a line that went
// to it shows up as one missing from the capture.
void other_logger(int64_t, int32_t, int32_t, const char*) {}

struct report {
    int64_t time_stamp;
    int error;
    int source;
    std::string message;
};

// Stream error callbacks receive user data, so several recorders can be live at once, unlike the
// single log capture. A recorder must outlive its registration and any delivery in progress.
struct stream_error_recorder {
    waiter signal;
    std::vector<report> reports;
    std::function<void(stream_error_recorder&)> hook;

    std::vector<report> wait_for(size_t count) {
        signal.wait([&] { return reports.size() >= count; }, "stream errors");
        std::lock_guard<std::mutex> hold(signal.mutex());
        return reports;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(signal.mutex());
        return reports.size();
    }
};

void record_stream_error(KavriResearchStreamErrorReport* r, void* user_data) {
    auto* recorder = static_cast<stream_error_recorder*>(user_data);
    // Called before the report is stored, so during the first delivery the hook still sees reports
    // empty. It runs without the lock, which lets it block or call back into the layer.
    if (recorder->hook) recorder->hook(*recorder);
    {
        std::lock_guard<std::mutex> hold(recorder->signal.mutex());
        // The message becomes a std::string here, so the recorder keeps nothing that points into
        // the report.
        recorder->reports.push_back({r->system_time_stamp, r->error, r->source, r->message});
    }
    recorder->signal.notify();
}

// Behaves the same under another function address. Unsubscribing picks a registration by its
// callback, so telling two registrations on one address apart takes two functions.
void record_stream_error_too(KavriResearchStreamErrorReport* r, void* user_data) { record_stream_error(r, user_data); }

// Brings up the dispatch part of the layer on a real API context for each test. The fake trackers
// are members, so they outlive TearDown and whatever is still delivered during it.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        capture = &log;
        // Time stamps come from the streaming client's clock of the layer's context.
        ASSERT_EQ(kavri_api_create(&api, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
        vl_api_context = api;
        // Set by hand, because the public stream error calls answer 16 while this is 0.
        kavri_ryn_initialized = 1;
        ASSERT_EQ(kavri_ryn_internal_initialize(), KAVRI_RYN_STATUS_OK);
    }
    // The texts of every line delivered so far, once the queue has drained.
    std::vector<std::string> delivered_texts() {
        flush();
        std::vector<std::string> texts;
        for (const line& l : log.wait_for(0)) texts.push_back(l.text);
        return texts;
    }

    void TearDown() override {
        // Registrations go first because terminate still delivers what is queued, and the
        // recorders that tests keep as locals are already gone by now.
        clear_stream_error_callbacks();
        kavri_ryn_internal_terminate();
        kavri_ryn_initialized = 0;
        // Succeeds whether or not a logger is set, so no logger carries over into the next test.
        kavri_ryn_logging_unsubscribe();
        capture = nullptr;
        // The layer takes its time stamps from this context, so the pointer is cleared before the
        // context is destroyed, and both happen after terminate.
        vl_api_context = nullptr;
        kavri_api_destroy(api);
    }

    // Returns once everything queued before has been delivered.
    void flush() {
        // Works by queuing a marker behind the earlier entries and waiting for it to be delivered.
        // A notification is used because it needs no logger and leaves no trace in the log or
        // stream error recorders. Calling this from a callback would block the very thread that
        // has to deliver the marker.
        struct marker {
            waiter signal;
            bool seen = false;
        } m;
        // The callback must convert to a plain function pointer and so cannot capture m; it finds
        // it through this static. That allows one flush at a time.
        static marker* current;
        current = &m;
        // A tracker of its own keeps the marker from reaching the test's registrations, and theirs
        // from taking the marker.
        fake_eyetracker marker_tracker("marker", "");
        // The address of a live local cannot coincide with the small keys the tests use.
        const uintptr_t key = reinterpret_cast<uintptr_t>(&m);
        add_internal_notification_callback(key, marker_tracker.handle(), [](KavriRynNotification*, uintptr_t) {
            {
                std::lock_guard<std::mutex> hold(current->signal.mutex());
                current->seen = true;
            }
            current->signal.notify();
        });
        KavriRynNotification n{};
        report_notification(marker_tracker.handle(), &n);
        m.signal.wait([&] { return m.seen; }, "the queue to drain");
        remove_internal_notification_callback(key);
    }

    kavri_api_t* api = nullptr;
    log_capture log;
    fake_eyetracker tracker{"qet-tcp://192.0.2.1", "SERIAL-1"};
    // Shares its address with tracker but is another object with another serial number. This pair
    // shows whether a lookup goes by address or by object.
    fake_eyetracker same_address{"qet-tcp://192.0.2.1", "SERIAL-2"};
    fake_eyetracker elsewhere{"kavri-ktp://other", "SERIAL-3"};
};

TEST_F(Dispatch, OneLoggerAtATime) {
    EXPECT_EQ(kavri_ryn_logging_subscribe(nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    // Setting the logger that is already in place succeeds; a different one is refused until the
    // first has been unset.
    EXPECT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_ryn_logging_subscribe(other_logger), KAVRI_RYN_STATUS_INVALID_OPERATION);
    log_message(2, "still the first");
    EXPECT_EQ(log.wait_for(1)[0].text, "still the first");
    EXPECT_EQ(kavri_ryn_logging_unsubscribe(), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_ryn_logging_unsubscribe(), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_ryn_logging_subscribe(other_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "to the other one");
    flush();
    // Still 1: the second line went to other_logger and not to the capture.
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Dispatch, LinesCarrySourceLevelTextAndTheTimeTheyWereMade) {
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    // Taken from get_time_us, as is the upper bound, so the stamps must be in microseconds on that
    // same clock.
    const int64_t before = static_cast<int64_t>(get_time_us());
    log_message(3, "research %d", 7);
    velmo_log_callback(nullptr, KAVRI_LOG_LEVEL_WARNING, "streaming client");
    // A null text produces no line, here and for the firmware callback below. That is why six
    // calls give four lines.
    velmo_log_callback(nullptr, KAVRI_LOG_LEVEL_ERROR, nullptr);
    fwupgrade_log_callback(nullptr, "firmware");
    fwupgrade_log_callback(nullptr, nullptr);
    // Formatted log text is cut: of 2000 characters 1023 arrive.
    log_message(0, "%s", std::string(2000, 'x').c_str());
    flush();
    const int64_t after = static_cast<int64_t>(get_time_us());
    const std::vector<line> lines = log.wait_for(4);
    ASSERT_EQ(lines.size(), 4u);
    const struct {
        int source;
        int level;
        std::string text;
    } expected[] = {
        {1, 3, "research 7"}, {0, 1, "streaming client"}, {2, 2, "firmware"}, {1, 0, std::string(1023, 'x')}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].source, expected[i].source) << i;
        EXPECT_EQ(lines[i].level, expected[i].level) << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << i;
        EXPECT_GE(lines[i].time_stamp, before) << i;
        EXPECT_LE(lines[i].time_stamp, after) << i;
    }
}

TEST_F(Dispatch, LinesMadeWhileNoLoggerIsSetAreDropped) {
    log_message(2, "nobody listens");
    // Drains the queue before a logger exists. Otherwise the first line might still be waiting
    // when the logger is set, and its fate would depend on timing.
    flush();
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "heard");
    EXPECT_EQ(delivered_texts(), std::vector<std::string>{"heard"});
}

TEST_F(Dispatch, LinesFromFourThreadsArriveOneAtATimeInTheOrderMade) {
    constexpr int threads = 4, per_thread = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    log.hook = [&](const line&) {
        // fetch_add returns the count before the addition, so anything but 0 means another call is
        // inside. The yield below widens the window in which an overlap could show.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    // The lock makes the order of production one order across the threads.
    std::mutex production;
    int next = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                std::lock_guard<std::mutex> hold(production);
                // Taking the number and queuing the line happen under one lock. Without it a
                // thread could take 5, lose the processor, and see another thread queue 6 first.
                log_message(2, "%d", next++);
            }
        });
    }
    for (auto& p : producers) p.join();
    const std::vector<line> lines = log.wait_for(threads * per_thread);
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    // Line i must read i, from 0 to 1999. ASSERT stops at the first mismatch, since one lost line
    // would shift the rest.
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].text, std::to_string(i));
    EXPECT_FALSE(overlapped.load());
}

TEST_F(Dispatch, LoggingUnsubscribeReturnsOnlyAfterTheCallInProgress) {
    held_call call;
    log.hook = [&](const line&) { call.run(); };
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "slow");
    call.wait_until_called();
    // The second function is empty because there is no earlier step to wait for: the call in
    // progress is already known to be running.
    call.expect_unsubscribe_waits([] { kavri_ryn_logging_unsubscribe(); }, [] {});
}

TEST_F(Dispatch, NoLoggerCallAfterItsUnsubscribeReturned) {
    late_call_probe probe;
    log.hook = [&](const line&) { probe.on_call(); };
    probe.run([] { log_message(2, "tick"); },
              [&] {
                  // Read while no logger is set, so the count is stable. Waiting for one more line
                  // proves that this round's subscription was really called before it is removed.
                  const size_t seen = log.size();
                  ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
                  log.wait_for(seen + 1);
              },
              [] { kavri_ryn_logging_unsubscribe(); });
    // Lets calls still queued after the last round run, so that they are counted before the check.
    flush();
    EXPECT_EQ(probe.late_calls.load(), 0);
}

TEST_F(Dispatch, ALoggerMayUnsubscribeAndLogOnTheDispatchThread) {
    log.hook = [&](const line& l) {
        EXPECT_EQ(kavri_ryn_internal_on_dispatch_thread(), 1);
        if (l.text == "stop") {
            // Queued while the logger is still set but delivered after the unsubscribe below, so
            // it is dropped.
            log_message(2, "after stop");
            // The unsubscribe must not wait for the call in progress here, since that is the call
            // it is made from. "stop" itself is still recorded, because the capture stores a line
            // after its hook.
            EXPECT_EQ(kavri_ryn_logging_unsubscribe(), KAVRI_RYN_STATUS_OK);
        }
    };
    EXPECT_EQ(kavri_ryn_internal_on_dispatch_thread(), 0);
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "stop");
    EXPECT_EQ(delivered_texts(), std::vector<std::string>{"stop"});
}

TEST_F(Dispatch, TerminateDeliversEverythingQueuedAndUnsetsTheLogger) {
    gate release;
    // Blocks on "first" alone, which keeps the 100 lines and the error behind it in the queue when
    // terminate is called.
    log.hook = [&](const line& l) {
        if (l.text == "first") release.pass();
    };
    stream_error_recorder errors;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &errors), 0);
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "first");
    for (int i = 0; i < 100; ++i) log_message(2, "queued %d", i);
    kavri_ryn_report_stream_error(tracker.handle(), "queued error");
    std::thread terminator([] { kavri_ryn_internal_terminate(); });
    // The gate opens only once the terminator has been started: terminate has to wait for the
    // queue, and the queue cannot move before this.
    release.open();
    terminator.join();
    // "first" and the 100 queued lines make 101.
    EXPECT_EQ(log.size(), 101u);
    EXPECT_EQ(errors.size(), 1u);

    ASSERT_EQ(kavri_ryn_internal_initialize(), KAVRI_RYN_STATUS_OK);
    log_message(2, "after the restart");
    // Terminate unset the logger, so the line made after the restart is dropped and the count
    // stays at 101.
    flush();
    EXPECT_EQ(log.size(), 101u);
    // A different logger is accepted, which it would not be if capture_logger were still set.
    EXPECT_EQ(kavri_ryn_logging_subscribe(other_logger), KAVRI_RYN_STATUS_OK);
}

// The text expected for a report by the user. It has no "Error:" line, unlike the texts built from
// a status.
std::string user_text(const std::string& address, const std::string& serial, const std::string& message) {
    return "User: User Error\nEye Tracker Address: " + address + "\nEye Tracker Serial Number: " + serial +
           "\nMessage: " + message;
}

TEST_F(Dispatch, AUserReportReachesEveryRegistrationForItsAddress) {
    stream_error_recorder on_tracker, on_same_address, on_elsewhere;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &on_tracker), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error, &on_same_address), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(elsewhere.handle(), record_stream_error, &on_elsewhere), 0);
    const int64_t before = static_cast<int64_t>(get_time_us());
    ASSERT_EQ(kavri_ryn_report_stream_error(tracker.handle(), "x"), KAVRI_RYN_STATUS_OK);
    flush();
    for (stream_error_recorder* r : {&on_tracker, &on_same_address}) {
        const std::vector<report> reports = r->wait_for(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].error, 5);
        EXPECT_EQ(reports[0].source, 0);
        // Both recorders get the serial number of the tracker that reported, so the registration
        // made through same_address sees SERIAL-1 and not its own SERIAL-2.
        EXPECT_EQ(reports[0].message, user_text("qet-tcp://192.0.2.1", "SERIAL-1", "x"));
        EXPECT_GE(reports[0].time_stamp, before);
    }
    EXPECT_EQ(on_elsewhere.size(), 0u);
}

TEST_F(Dispatch, ReportedStatusesBecomeErrorValuesAndTexts) {
    stream_error_recorder recorder;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &recorder), 0);
    const struct {
        int status;
        int source;
        int error;
        std::string first_line;
        std::string error_line;  // empty: the text has no error line
    } cases[] = {
        {204, STREAM_ERROR_SOURCE_GAZE_DATA, 0, "Gaze Data Subscription: Connection Lost",
         "Error: KAVRI_RYN_STATUS_VL_CONNECTION_FAILED"},
        {202, STREAM_ERROR_SOURCE_EYE_IMAGE, 2, "Eye Image Subscription: Not Supported",
         "Error: KAVRI_RYN_STATUS_VL_NOT_SUPPORTED"},
        {218, STREAM_ERROR_SOURCE_HMD_GAZE_DATA, 3, "HMD Gaze Data Subscription: Too Many Subscribers",
         "Error: KAVRI_RYN_STATUS_VL_TOO_MANY_SUBSCRIBERS"},
        {209, STREAM_ERROR_SOURCE_STREAM_PUMP, 4, "Stream Pump: Internal Error",
         "Error: KAVRI_RYN_STATUS_VL_INVALID_PARAMETER"},
        {0, STREAM_ERROR_SOURCE_USER_POSITION_GUIDE, 4, "User Position Guide Subscription: Internal Error",
         "Error: KAVRI_RYN_STATUS_OK"},
        {5555, STREAM_ERROR_SOURCE_EXTERNAL_SIGNAL, 4, "External Signal Subscription: Internal Error",
         "Error: KAVRI_RYN_STATUS_UNKNOWN"},
        {204, STREAM_ERROR_SOURCE_USER, 5, "User: User Error", ""},
        {204, 99, 0, "Unknown: Connection Lost", "Error: KAVRI_RYN_STATUS_VL_CONNECTION_FAILED"},
    };
    for (const auto& c : cases) report_stream_error(tracker.handle(), c.status, c.source, "m");
    const std::vector<report> reports = recorder.wait_for(std::size(cases));
    ASSERT_EQ(reports.size(), std::size(cases));
    // Comparing by index relies on the reports arriving in the order they were made.
    for (size_t i = 0; i < reports.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(reports[i].error, c.error) << i;
        EXPECT_EQ(reports[i].source, c.source) << i;
        std::string expected = c.first_line + "\nEye Tracker Address: qet-tcp://192.0.2.1\nEye Tracker Serial Number: SERIAL-1\n";
        if (!c.error_line.empty()) expected += c.error_line + "\n";
        EXPECT_EQ(reports[i].message, expected + "Message: m") << i;
    }
}

TEST_F(Dispatch, LongAddressAndMessageGiveTheWholeText) {
    // The prefix has 10 characters, so 989 more make 999.
    const std::string address = "qet-tcp://" + std::string(989, 'a');
    ASSERT_EQ(address.size(), 999u);
    // Longer than the 1023 characters a log line keeps; stream error texts must come through
    // uncut.
    const std::string message(2000, 'm');
    fake_eyetracker long_address(address, "SERIAL-L");
    stream_error_recorder recorder;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(long_address.handle(), record_stream_error, &recorder), 0);
    report_stream_error(long_address.handle(), 204, STREAM_ERROR_SOURCE_GAZE_DATA, message.c_str());
    kavri_ryn_report_stream_error(long_address.handle(), message.c_str());
    const std::vector<report> reports = recorder.wait_for(2);
    EXPECT_EQ(reports[0].message, "Gaze Data Subscription: Connection Lost\nEye Tracker Address: " + address +
                                      "\nEye Tracker Serial Number: SERIAL-L\nError: "
                                      "KAVRI_RYN_STATUS_VL_CONNECTION_FAILED\nMessage: " + message);
    EXPECT_EQ(reports[1].message, user_text(address, "SERIAL-L", message));
    // The tracker is a local and is gone before TearDown clears the registrations, so its own has
    // to be dropped here.
    drop_stream_error_callbacks(long_address.handle());
}

TEST_F(Dispatch, AQueuedErrorKeepsItsCopiesAfterTheTrackerIsGone) {
    gate release;
    // Holds the dispatch thread inside a log line, so the error stays queued while its tracker is
    // changed and destroyed.
    log.hook = [&](const line&) { release.pass(); };
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    stream_error_recorder recorder;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error, &recorder), 0);
    auto gone = std::make_unique<fake_eyetracker>("qet-tcp://192.0.2.1", "SERIAL-GONE");
    stream_error_recorder on_gone;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(gone->handle(), record_stream_error, &on_gone), 0);
    log_message(2, "hold the dispatch thread");
    kavri_ryn_report_stream_error(gone->handle(), "from a tracker about to go");
    // Both the match and the text must use the address as it was when the error was reported.
    // Reading it at delivery would give the new address and miss the registration on same_address.
    gone->set_address("qet-tcp://192.0.2.99");
    // Removes the registration made through this object while the error is still queued, so
    // on_gone gets nothing although its address matched at the time of the report.
    drop_stream_error_callbacks(gone->handle());
    gone.reset();
    release.open();
    const std::vector<report> reports = recorder.wait_for(1);
    EXPECT_EQ(reports[0].message, user_text("qet-tcp://192.0.2.1", "SERIAL-GONE", "from a tracker about to go"));
    flush();
    EXPECT_EQ(on_gone.size(), 0u);
}

TEST_F(Dispatch, UnsubscribeRemovesTheFirstRegistrationOfTheCallbackForTheAddress) {
    stream_error_recorder first, second, other_callback;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error, &second), 0);
    // Registered after second, yet this is the one removed below: the search starts at the newest
    // registration.
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &first), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error_too, &other_callback), 0);
    // Asked through the other object with the same address; the user data is not compared.
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(same_address.handle(), record_stream_error), 0);
    // There is no registration for this address. The call still returns 0 and removes nothing.
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(elsewhere.handle(), record_stream_error), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "after one removal");
    flush();
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(other_callback.size(), 1u);
}

TEST_F(Dispatch, RegistrationsOfADestroyedTrackerObjectAreDropped) {
    stream_error_recorder dropped, kept;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &dropped), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error, &kept), 0);
    // Goes by object and not by address, unlike the public unsubscribe, so the registration made
    // through same_address stays.
    drop_stream_error_callbacks(tracker.handle());
    kavri_ryn_report_stream_error(same_address.handle(), "x");
    flush();
    EXPECT_EQ(dropped.size(), 0u);
    EXPECT_EQ(kept.size(), 1u);
}

TEST_F(Dispatch, StreamErrorCallsCheckTheLayerAndTheirArguments) {
    stream_error_recorder recorder;
    KavriRynEyeTracker* t = tracker.handle();
    EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(nullptr, record_stream_error, &recorder), 10);
    EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(t, nullptr, &recorder), 10);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(nullptr, record_stream_error), 10);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(t, nullptr), 10);
    EXPECT_EQ(kavri_ryn_report_stream_error(nullptr, "x"), 10);
    EXPECT_EQ(kavri_ryn_report_stream_error(t, nullptr), 10);
    kavri_ryn_initialized = 0;
    EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(t, record_stream_error, &recorder), 16);
    // The check of the layer comes before the check of the arguments: null arguments give 16 here
    // and not 10.
    EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(nullptr, nullptr, nullptr), 16);
    EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(t, record_stream_error), 16);
    EXPECT_EQ(kavri_ryn_report_stream_error(t, "x"), 16);
    kavri_ryn_initialized = 1;
    // The refused calls return before they queue anything on the tracker's task thread.
    EXPECT_EQ(tracker.calls_queued.load(), 0);
}

TEST_F(Dispatch, AStreamErrorCallbackMaySubscribeStreamErrors) {
    stream_error_recorder first, added;
    first.hook = [&](stream_error_recorder& self) {
        // True during the first delivery only, because the report is stored after the hook. So the
        // second registration is added once.
        if (self.reports.empty()) {
            EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &added), 0);
        }
    };
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &first), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "one");
    // Waits until the hook has added its registration; otherwise "two" could be delivered before
    // it exists.
    first.wait_for(1);
    kavri_ryn_report_stream_error(tracker.handle(), "two");
    // The first report the added registration sees is "two", so it was not called for the delivery
    // during which it was added.
    EXPECT_EQ(added.wait_for(1)[0].message, user_text("qet-tcp://192.0.2.1", "SERIAL-1", "two"));
    flush();  // the first registration gets "two" after the added one
}

int answer_seven(void*) { return 7; }

TEST_F(Dispatch, AStreamErrorCallbackMayWaitForARequestQueuedBehindARegistration) {
    // In the callback, a registration is queued on the other tracker's task thread
    // and a request behind it, which the callback waits for.
    stream_error_recorder waiting, registered;
    std::thread registrar;
    std::atomic<int> request_result{-1};
    waiting.hook = [&](stream_error_recorder&) {
        gate hold_task_thread;
        // Occupies the other tracker's task thread until the gate opens. The handle is released at
        // once because nobody waits for this task.
        kavri_tasks_task_release(elsewhere.tasks(), kavri_tasks_task_add(elsewhere.tasks(), [](void* g) {
            static_cast<gate*>(g)->pass();
        }, &hold_task_thread));
        // Read before the registrar starts. The loop below spins until the count moves, which
        // shows that the registration is queued behind the blocking task and ahead of the request.
        const int queued_before = elsewhere.calls_queued.load();
        registrar = std::thread([&] {
            EXPECT_EQ(kavri_ryn_subscribe_to_stream_errors(elsewhere.handle(), record_stream_error, &registered), 0);
        });
        while (elsewhere.calls_queued.load() == queued_before) std::this_thread::yield();
        hold_task_thread.open();
        // Returns once the task thread has worked through the blocking task, the registration and
        // the request. If a registration had to wait for the delivery in progress, this would
        // deadlock. The blocking task has ended by then, so the gate may go out of scope.
        request_result = eyetracker_call_no_context(elsewhere.handle(), answer_seven, nullptr, 1);
    };
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &waiting), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "wait in here");
    // The report is stored after the hook has returned, so registrar holds its thread by now and
    // can be joined.
    waiting.wait_for(1);
    registrar.join();
    EXPECT_EQ(request_result.load(), 7);
    kavri_ryn_report_stream_error(elsewhere.handle(), "reaches the new registration");
    EXPECT_EQ(registered.wait_for(1).size(), 1u);
    // The callbacks use recorders that are locals of this test, so the queue is drained before
    // they go.
    flush();
}

TEST_F(Dispatch, UnsubscribeReturnsOnlyAfterTheCallInProgress) {
    held_call call;
    stream_error_recorder recorder;
    recorder.hook = [&](stream_error_recorder&) { call.run(); };
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &recorder), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "slow");
    call.wait_until_called();
    // Read before the unsubscribe is made, so that a change of the count shows its removal has
    // been queued.
    const int queued_before = tracker.calls_queued.load();
    call.expect_unsubscribe_waits(
        [&] { EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(tracker.handle(), record_stream_error), 0); },
        [&] {
            // Once a task queued after the removal has run, the registration is
            // unlinked and only the call in progress holds the unsubscribe back.
            while (tracker.calls_queued.load() == queued_before) std::this_thread::yield();
            kavri_tasks_task_t* after_removal = kavri_tasks_task_add(tracker.tasks(), [](void*) {}, nullptr);
            kavri_tasks_task_wait(after_removal);
            kavri_tasks_task_release(tracker.tasks(), after_removal);
        });
}

TEST_F(Dispatch, NoStreamErrorCallbackRunsAfterItsUnsubscribeReturned) {
    late_call_probe probe;
    stream_error_recorder recorder;
    recorder.hook = [&](stream_error_recorder&) { probe.on_call(); };
    probe.run([&] { report_stream_error(tracker.handle(), 204, STREAM_ERROR_SOURCE_STREAM_PUMP, "tick"); },
              [&] {
                  const size_t seen = recorder.size();
                  // Subscribes through one object while the producer reports through the other;
                  // the shared address connects them.
                  ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error, &recorder), 0);
                  recorder.wait_for(seen + 1);
              },
              [&] { ASSERT_EQ(kavri_ryn_unsubscribe_from_stream_errors(same_address.handle(), record_stream_error), 0); });
    flush();
    EXPECT_EQ(probe.late_calls.load(), 0);
}

TEST_F(Dispatch, AStreamErrorCallbackMayUnsubscribeItself) {
    stream_error_recorder recorder;
    recorder.hook = [&](stream_error_recorder&) {
        // Made from inside the callback, so it has to return without waiting for the call in
        // progress. The current report is still stored afterwards, and "two" finds no
        // registration, which leaves a count of 1.
        EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(tracker.handle(), record_stream_error), 0);
    };
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &recorder), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "one");
    kavri_ryn_report_stream_error(tracker.handle(), "two");
    flush();
    EXPECT_EQ(recorder.size(), 1u);
}

TEST_F(Dispatch, ARegistrationRemovedDuringADeliveryIsNotCalledByIt) {
    stream_error_recorder remover, removed;
    remover.hook = [&](stream_error_recorder&) {
        EXPECT_EQ(kavri_ryn_unsubscribe_from_stream_errors(tracker.handle(), record_stream_error_too), 0);
    };
    // Registered first so that it is called last, as newer registrations come first. The remover
    // then runs while this one is still to be called in the same delivery; the other way round it
    // would already have been called.
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(same_address.handle(), record_stream_error_too, &removed), 0);
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker.handle(), record_stream_error, &remover), 0);
    kavri_ryn_report_stream_error(tracker.handle(), "one");
    flush();
    EXPECT_EQ(remover.size(), 1u);
    EXPECT_EQ(removed.size(), 0u);
}

// Its mutex guards calls, and the hook runs before the call is stored. Each entry holds the
// notification by value, so it does not depend on the pointer given to the callback.
struct notification_recorder {
    waiter signal;
    struct call {
        uintptr_t key;
        KavriRynNotification notification;
    };
    std::vector<call> calls;
    std::function<void()> hook;
};

// The callback gets a key but no user data, so the recorder is reached through this pointer.
// record_notification does not check it for null.
notification_recorder* notifications = nullptr;

void record_notification(KavriRynNotification* n, uintptr_t key) {
    if (notifications->hook) notifications->hook();
    {
        std::lock_guard<std::mutex> hold(notifications->signal.mutex());
        notifications->calls.push_back({key, *n});
    }
    notifications->signal.notify();
}

class DispatchNotifications : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        notifications = &recorder;
    }
    void TearDown() override {
        clear_internal_notification_callbacks();
        Dispatch::TearDown();
        // Cleared after the base TearDown, because terminate may still deliver notifications that
        // use the pointer.
        notifications = nullptr;
    }
    notification_recorder recorder;
};

TEST_F(DispatchNotifications, OneRegistrationPerKey) {
    add_internal_notification_callback(1, tracker.handle(), record_notification);
    // The key is taken, so this second registration is ignored and the one for tracker stays.
    // Hence the report for elsewhere below reaches nobody.
    add_internal_notification_callback(1, elsewhere.handle(), record_notification);
    EXPECT_EQ(has_internal_notification_callback(1), 1);
    EXPECT_EQ(has_internal_notification_callback(2), 0);
    KavriRynNotification n{};
    report_notification(elsewhere.handle(), &n);
    report_notification(tracker.handle(), &n);
    flush();
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].key, 1u);
    remove_internal_notification_callback(1);
    EXPECT_EQ(has_internal_notification_callback(1), 0);
    // Removing a key that is no longer registered does nothing.
    remove_internal_notification_callback(1);
    add_internal_notification_callback(2, tracker.handle(), record_notification);
    add_internal_notification_callback(3, tracker.handle(), record_notification);
    clear_internal_notification_callbacks();
    EXPECT_EQ(has_internal_notification_callback(2), 0);
    EXPECT_EQ(has_internal_notification_callback(3), 0);
}

TEST_F(DispatchNotifications, TheFirstRegistrationOfTheTrackerGetsACopy) {
    add_internal_notification_callback(10, tracker.handle(), record_notification);
    // Newer than key 10 for the same tracker, so this one alone gets the notification. Key 12 gets
    // none although its address is the same: notifications match the tracker object, not its
    // address.
    add_internal_notification_callback(11, tracker.handle(), record_notification);
    add_internal_notification_callback(12, same_address.handle(), record_notification);
    gate release;
    // Keeps the notification queued while the original is changed and the reference count is read.
    log.hook = [&](const line&) { release.pass(); };
    ASSERT_EQ(kavri_ryn_logging_subscribe(capture_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "hold the dispatch thread");
    KavriRynNotification n{};
    n.system_time_stamp = 5;
    n.notification_type = 9;
    std::snprintf(n.value.text, sizeof n.value.text, "device faults");
    report_notification(tracker.handle(), &n);
    // The callback must still see "device faults", which shows that the structure was copied when
    // it was reported.
    std::snprintf(n.value.text, sizeof n.value.text, "changed after reporting");
    EXPECT_EQ(tracker.references.load(), 1);  // held by the queued copy
    release.open();
    flush();
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].key, 11u);
    EXPECT_EQ(recorder.calls[0].notification.system_time_stamp, 5);
    EXPECT_EQ(recorder.calls[0].notification.notification_type, 9);
    EXPECT_STREQ(recorder.calls[0].notification.value.text, "device faults");
    // The reference is given back once the notification has been delivered.
    EXPECT_EQ(tracker.references.load(), 0);
}

TEST_F(DispatchNotifications, ACallbackMayChangeTheRegistrationsOnTheDispatchThread) {
    recorder.hook = [&] {
        // The first call swaps key 20 for 21. In the second, 20 is already gone and 21 already
        // taken, so both calls change nothing. The keys seen are 20 and then 21.
        remove_internal_notification_callback(20);
        add_internal_notification_callback(21, tracker.handle(), record_notification);
    };
    add_internal_notification_callback(20, tracker.handle(), record_notification);
    KavriRynNotification n{};
    report_notification(tracker.handle(), &n);
    report_notification(tracker.handle(), &n);
    flush();
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].key, 20u);
    EXPECT_EQ(recorder.calls[1].key, 21u);
}

// Uses no fixture, so the layer has not been started here and there is no dispatch thread to
// deliver anything.
TEST(DispatchDown, ALoggerMayBeSetWhileTheLayerIsDownAndNothingIsQueued) {
    EXPECT_EQ(kavri_ryn_logging_subscribe(other_logger), KAVRI_RYN_STATUS_OK);
    log_message(2, "dropped: no executor");
    fake_eyetracker tracker("qet-tcp://192.0.2.1", "S");
    KavriRynNotification n{};
    report_notification(tracker.handle(), &n);
    // A notification that is not queued must not keep a reference to its tracker.
    EXPECT_EQ(tracker.references.load(), 0);
    report_stream_error(tracker.handle(), 204, STREAM_ERROR_SOURCE_STREAM_PUMP, "dropped");
    EXPECT_EQ(get_system_time_stamp(), 0);
    // The logger is kept even while the layer is down, so it is unset here to keep it from later
    // tests.
    EXPECT_EQ(kavri_ryn_logging_unsubscribe(), KAVRI_RYN_STATUS_OK);
    kavri_ryn_internal_terminate();  // nothing to end
}

}  // namespace
