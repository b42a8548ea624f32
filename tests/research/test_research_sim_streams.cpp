// Streams end to end from the simulated legacy tracker: system time stamps of
// 1200 Hz gaze against a device clock an hour ahead that drifts, the clock
// exchanges the time-synchronisation data stream hands out, eye openness from
// the gaze rows, and eye-image pixels as the tracker sent them.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <string>
#include <tuple>

#include "research/external_signal.h"
#include "research/eye_images.h"
#include "research/time_synchronization_data.h"
#include "sim/tracker/sim_tracker.h"
#include "stream_fixture.h"

namespace research_test {
namespace {

class SimStreams : public streams_layer {
protected:
    kavri_sim::sim_tracker& start_sim(kavri_sim::sim_options options,
                                      const std::function<void(kavri_sim::sim_tracker&)>& before = nullptr) {
        options.listen = "kavri-ktp://sim-streams";
        sim = std::make_unique<kavri_sim::sim_tracker>(options);
        if (before) before(*sim);
        std::string error;
        EXPECT_TRUE(sim->start(&error)) << error;
        tracker = report("kavri-ktp://sim-streams");
        EXPECT_TRUE(settles_at(tracker, KAVRI_RYN_STATUS_OK));
        return *sim;
    }
    void TearDown() override {
        streams_layer::TearDown();
        sim.reset();
    }
    // The host time (CLOCK_MONOTONIC µs) at which the sim's device clock read the time.
    int64_t true_host_time(int64_t device_time_us) const {
        const int64_t h0 = 1'000'000'000'000;
        const double d0 = double(sim->device_time_at_us(h0));
        const double slope = (double(sim->device_time_at_us(h0 + 1'000'000'000)) - d0) / 1e9;
        return h0 + int64_t(std::llround((double(device_time_us) - d0) / slope));
    }
    // The library's errors and warnings, for a failure's message.
    std::string warnings() {
        std::string out;
        for (const log_line& l : logs.lines())
            if (l.level <= 1 || l.text.find("wrong order") != std::string::npos) out += "\n  " + l.text;
        return out;
    }
    std::unique_ptr<kavri_sim::sim_tracker> sim;
    KavriRynEyeTracker* tracker = nullptr;
};

class DriftingClock : public SimStreams, public ::testing::WithParamInterface<double> {};

TEST_P(DriftingClock, GazeStampsStayWithinARoundTripAndPackagesFollowTheSchedule) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    options.clock_offset_us = 3'600'000'000;
    options.clock_drift_ppm = GetParam();
    start_sim(options);
    kept_records<KavriRynTimeSynchronizationData> packages;
    gaze_counter gaze;
    ASSERT_EQ(time_synchronization_data_stream_subscribe(tracker, decltype(packages)::receive, &packages), 0);
    ASSERT_EQ(gaze_data_stream_subscribe(tracker, gaze_counter::receive, &gaze, nullptr, nullptr), 0);
    // Two at the start, eight 100 ms apart filling the ring, then 200, 400, 800 ms.
    constexpr size_t wanted = 13;
    ASSERT_TRUE(eventually([&] { return packages.size() >= wanted; }, 30000ms));
    ASSERT_EQ(gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
    ASSERT_EQ(time_synchronization_data_stream_unsubscribe(tracker, decltype(packages)::receive), 0);
    ASSERT_TRUE(eventually([&] { return stream_pump_running(tracker) == 0; }));
    ASSERT_TRUE(eventually([] { return time_synchronization_data_threads_in_flight() == 0; }));
    // Every exchange the model kept reached the subscriber, the two of the pump's
    // start among them: as many as the ring position and interval tell.
    time_synchronization_model_view view;
    ASSERT_EQ(time_synchronization_get_model(tracker, &view), 0);
    const size_t delivered = packages.size();
    EXPECT_EQ(view.next_index, delivered % 10);
    uint64_t interval = 100;
    for (size_t stored = 10; stored <= delivered; ++stored) interval = std::min<uint64_t>(interval * 2, 10000);
    EXPECT_EQ(view.interval_ms, interval);

    // Each exchange is handed out on a thread of its own: put them back in order.
    auto kept = packages.all();
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.system_request_time_stamp < b.system_request_time_stamp;
    });
    int64_t largest_round_trip = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        const KavriRynTimeSynchronizationData& p = kept[i];
        const int64_t round_trip = p.system_response_time_stamp - p.system_request_time_stamp;
        ASSERT_GE(round_trip, 0);
        largest_round_trip = std::max(largest_round_trip, round_trip);
        const int64_t middle = p.system_request_time_stamp + round_trip / 2;
        EXPECT_LE(std::llabs(true_host_time(p.device_time_stamp) - middle), round_trip / 2 + 1);
    }
    // Each synchronisation starts at least its interval after the one before; the
    // kept exchange is the best of its three, 40 ms apart, so its request lies up
    // to 80 ms after the start. Nine intervals of 100 ms fill the ring, then they grow.
    const int64_t interval_ms[] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 200, 400, 800};
    int64_t due_ms = 0;
    for (size_t i = 1; i < wanted; ++i) {
        SCOPED_TRACE(i);
        due_ms += interval_ms[i - 1];
        const int64_t since_first_ms = (kept[i].system_request_time_stamp - kept[0].system_request_time_stamp) / 1000;
        EXPECT_GE(since_first_ms, due_ms - 80);
    }

    const auto rows = gaze.records();
    ASSERT_GT(rows.size(), 2000u);  // about 3 s at 1200 Hz
    const int64_t second_synchronization = kept[1].system_response_time_stamp;
    size_t checked = 0;
    int64_t worst = 0;
    for (const KavriRynGazeData& g : rows) {
        const int64_t host = true_host_time(g.device_time_stamp);
        if (host < second_synchronization) continue;
        ++checked;
        worst = std::max<int64_t>(worst, std::llabs(g.system_time_stamp - host));
    }
    EXPECT_GT(checked, rows.size() / 2);
    EXPECT_LE(worst, largest_round_trip + 1) << "largest round trip " << largest_round_trip;
}

INSTANTIATE_TEST_SUITE_P(SimStreams, DriftingClock, ::testing::Values(50.0, -50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return info.param > 0 ? std::string("Plus50ppm") : std::string("Minus50ppm");
                         });

TEST_F(SimStreams, EyeOpennessComesFromTheGazeRows) {
    start_sim({});
    kept_records<KavriRynEyeOpennessData> openness;
    ASSERT_EQ(eye_openness_stream_subscribe(tracker, decltype(openness)::receive, &openness), 0);
    ASSERT_TRUE(eventually([&] { return openness.size() >= 20; }));
    ASSERT_EQ(eye_openness_stream_unsubscribe(tracker, decltype(openness)::receive), 0);
    for (const KavriRynEyeOpennessData& o : openness.all()) {
        // What the sim writes into columns 41 and 43, with validities 42 and 44 set.
        const float expected = float(10.5 + std::sin(3.0 * double(o.device_time_stamp) / 1e6));
        EXPECT_EQ(o.left_validity, 1);
        EXPECT_EQ(o.right_validity, 1);
        EXPECT_NEAR(o.left_openness, expected, 1.0 / 65536);
        EXPECT_NEAR(o.right_openness, expected, 1.0 / 65536);
        EXPECT_NE(o.system_time_stamp, 0);
    }
}

struct raw_pixels {
    std::mutex mutex;
    std::vector<KavriRynEyeImage> images;
    std::vector<std::vector<uint8_t>> pixels;
    static void receive(KavriRynEyeImage* image, void* user_data) {
        auto* self = static_cast<raw_pixels*>(user_data);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->images.push_back(*image);
        const auto* p = static_cast<const uint8_t*>(image->data);
        self->pixels.emplace_back(p, p + image->data_size);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(mutex);
        return images.size();
    }
};

TEST_F(SimStreams, RawEyeImagePixelsAreTheOnesTheTrackerSent) {
    start_sim({}, [](kavri_sim::sim_tracker& s) {
        // A tracker that lists diagnostics images (1286) among its streams.
        s.set_stream_types({1280, 1281, 1284, 1285, 1286, 1287});
        kavri_sim::sim_image_shape shape;
        shape.width = 20;
        shape.height = 10;
        shape.depth = 8;
        shape.blob_size = 200;
        s.set_image_shape(shape);
    });
    raw_pixels raw;
    ASSERT_EQ(eye_image_stream_subscribe(tracker, raw_pixels::receive, &raw), 0);
    ASSERT_TRUE(eventually([&] { return raw.size() >= 5; }));
    ASSERT_EQ(eye_image_stream_unsubscribe(tracker, raw_pixels::receive), 0);
    std::lock_guard<std::mutex> hold(raw.mutex);
    for (size_t i = 0; i < raw.images.size(); ++i) {
        SCOPED_TRACE(i);
        const KavriRynEyeImage& image = raw.images[i];
        EXPECT_EQ(image.width, 20);
        EXPECT_EQ(image.height, 10);
        EXPECT_EQ(image.bits_per_pixel, 8);
        EXPECT_EQ(image.region_index, 0);
        ASSERT_EQ(image.data_size, 200u);
        // The sim's pixel i of a row written at device time t is i + t / 1000.
        std::vector<uint8_t> sent(200);
        for (size_t k = 0; k < sent.size(); ++k) sent[k] = uint8_t(k + size_t(image.device_time_stamp / 1000));
        EXPECT_EQ(raw.pixels[i], sent);
    }
}

// Device times of the gaze rows a subscription received, in order.
struct row_times {
    std::mutex mutex;
    std::vector<int64_t> times;
    static void receive(KavriRynGazeData* data, void* user_data) {
        auto* self = static_cast<row_times*>(user_data);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->times.push_back(data->device_time_stamp);
    }
    std::vector<int64_t> after(int64_t device_time) {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<int64_t> later;
        for (int64_t t : times)
            if (t > device_time) later.push_back(t);
        return later;
    }
};

// Where rows are missing, for a failure's message: steps of one and a half
// periods (of 1200 Hz unless told) or more.
std::string gaps_of(const std::vector<int64_t>& t, int64_t step_us = 1250) {
    if (t.empty()) return " none";
    std::string out = " first " + std::to_string(t.front()) + " last " + std::to_string(t.back());
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] - t[i - 1] > step_us) out += " gap at " + std::to_string(i) + ": " + std::to_string(t[i] - t[i - 1]);
    return out;
}

// Each row once and in order: the sim stamps a row with its due time, later
// than the one before.
::testing::AssertionResult in_order_once(const std::vector<int64_t>& times) {
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] <= times[i - 1])
            return ::testing::AssertionFailure() << "row " << i << " of " << times.size() << " at " << times[i]
                                                 << " us follows one at " << times[i - 1] << " us";
    return ::testing::AssertionSuccess();
}

// Every row the tracker wrote after the subscription, from the first one on,
// reaches the callback once and in order: the rows of a stream that starts
// while its tracker's clock is first synchronised, and those of the stream the
// reconnection issues again, while the clock is synchronised anew. Each phase
// ends with the tracker's stream stopped, so that what was written is known.
TEST_F(SimStreams, A1200HzSubscriptionLosesNoRowFromTheFirstOnAlsoAfterAReconnection) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    start_sim(options);
    constexpr uint32_t gaze = kavri_sim::SIM_STREAM_GAZE;
    row_times rows;
    ASSERT_EQ(gaze_data_stream_subscribe(tracker, row_times::receive, &rows, nullptr, nullptr), 0);
    // Well past the first synchronisations.
    ASSERT_TRUE(eventually([&] { return rows.after(0).size() >= 1800; }));
    sim->stop_stream(gaze);
    EXPECT_TRUE(eventually([&] { return rows.after(0).size() == sim->rows_sent(gaze); }))
        << rows.after(0).size() << " of " << sim->rows_sent(gaze) << gaps_of(rows.after(0)) << warnings();
    EXPECT_TRUE(in_order_once(rows.after(0)));

    // The tracker goes away for a while; the reconnection subscribes again and
    // its stream starts anew.
    sim->refuse_for(1000);
    ASSERT_TRUE(eventually([&] { return sim->open_command_connections() == 0; }));
    const uint64_t first_connection_rows = sim->rows_sent(gaze);
    const int64_t between = sim->device_time_us();
    ASSERT_TRUE(eventually([&] {
        const int status = eyetracker_get_status(tracker);
        if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED)
            report("kavri-ktp://sim-streams");
        return rows.after(between).size() >= 1800;
    }, 30000ms));
    sim->stop_stream(gaze);
    const auto again = [&] { return sim->rows_sent(gaze) - first_connection_rows; };
    EXPECT_TRUE(eventually([&] { return rows.after(between).size() == again(); }))
        << rows.after(between).size() << " of " << again() << gaps_of(rows.after(between)) << warnings();
    EXPECT_TRUE(in_order_once(rows.after(0)));
    ASSERT_EQ(gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(row_times::receive)), 0);
}

// A lost tracker fails every pass of the pump at once: each failed pass waits out
// the pass bound, so the streaming client logs one set of errors per bound, and
// gaze flows again once the tracker is back.
TEST_F(SimStreams, ALostTrackerFailsOnePassPerBoundUntilItIsBack) {
    start_sim({});
    gaze_counter c;
    ASSERT_EQ(gaze_data_stream_subscribe(tracker, gaze_counter::receive, &c, nullptr, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return c.calls.load() > 0; }));

    // Each failed pass logs its own line of the process call.
    const auto failed_passes = [&] {
        size_t n = 0;
        for (const log_line& l : logs.lines())
            n += l.source == LOG_SOURCE_STREAMING_CLIENT &&
                         l.text.find("in function \"kavri_device_process_callbacks\"") != std::string::npos
                     ? 1
                     : 0;
        return n;
    };
    const auto start = std::chrono::steady_clock::now();
    sim->stop();
    ASSERT_TRUE(eventually([&] { return failed_passes() >= 8; }));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const size_t passes = failed_passes();
    EXPECT_LE(passes, size_t(elapsed) / 100 + 2) << elapsed << " ms";
    EXPECT_TRUE(logs.wait_for("Error in stream pump for eye tracker kavri-ktp://sim-streams"));

    std::string error;
    ASSERT_TRUE(sim->start(&error)) << error;
    const int before = c.calls.load();
    EXPECT_TRUE(eventually([&] {
        const int status = eyetracker_get_status(tracker);
        if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED)
            report("kavri-ktp://sim-streams");
        return c.calls.load() > before;
    }));
    ASSERT_EQ(gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(gaze_counter::receive)), 0);
}

// Stream errors as the application receives them.
struct error_reports {
    std::mutex mutex;
    std::vector<std::tuple<int, int, std::string>> seen;  // error, source, text
    static void receive(KavriResearchStreamErrorReport* r, void* user_data) {
        auto* self = static_cast<error_reports*>(user_data);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->seen.emplace_back(r->error, r->source, r->message != nullptr ? r->message : "");
    }
    std::vector<std::tuple<int, int, std::string>> all() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
};

// A callback that blocks its pump for 2 s at its 100th call, once.
template <typename Record>
struct blocking_callback {
    std::atomic<int> calls{0};
    static void receive(Record*, void* user_data) {
        auto* self = static_cast<blocking_callback*>(user_data);
        if (self->calls.fetch_add(1) + 1 == 100) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
};

// Once the pump has stopped nothing more comes: a report of our own, queued
// after anything the pump reported, arrives with nothing new before it. The
// callback goes before the reports it keeps.
void expect_no_more_reports(KavriRynEyeTracker* t, error_reports& errors) {
    ASSERT_TRUE(eventually([&] { return stream_pump_running(t) == 0; }));
    ASSERT_EQ(kavri_ryn_report_stream_error(t, "end"), 0);
    ASSERT_TRUE(eventually([&] { return errors.all().size() >= 2; }));
    ASSERT_EQ(kavri_ryn_unsubscribe_from_stream_errors(t, error_reports::receive), 0);
    const auto all = errors.all();
    EXPECT_EQ(all.size(), 2u);
    if (all.size() != 2)
        for (const auto& [error, source, text] : all) ADD_FAILURE() << error << " " << source << " " << text;
}

// The one report of a stall: error 4 on the source, with the number lost.
uint64_t one_loss_report(error_reports& errors, int source, const std::string& lost) {
    const auto reports = errors.all();
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return 0;
    const auto& [error, from, text] = reports.front();
    EXPECT_EQ(error, 4);
    EXPECT_EQ(from, source);
    const size_t end = text.find(" " + lost + " were lost.");
    EXPECT_NE(end, std::string::npos) << text;
    if (end == std::string::npos) return 0;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    EXPECT_LT(begin, end) << text;
    return begin < end ? std::stoull(text.substr(begin, end - begin)) : 0;
}

// The stall of a callback blocking at its 100th call: once the callback has
// caught up, the stream stops; then one report tells the number lost, and every
// row the tracker sent was delivered or is in that number.
void told_once_after_the_stall(kavri_sim::sim_tracker& sim, uint32_t sim_stream, const std::atomic<int>& calls,
                               error_reports& errors, int source, const std::string& lost_text) {
    ASSERT_TRUE(eventually([&] { return calls.load() > 100 + 600; }, 30000ms)) << calls.load();
    ASSERT_TRUE(eventually([&] { return !errors.all().empty(); }, 10000ms));
    sim.set_rate(sim_stream, 0);
    const uint64_t lost = one_loss_report(errors, source, lost_text);
    EXPECT_GT(lost, 0u);
    ASSERT_TRUE(eventually([&] { return uint64_t(calls.load()) + lost == sim.rows_sent(sim_stream); }))
        << calls.load() << " + " << lost << " of " << sim.rows_sent(sim_stream);
}

// A gaze callback that blocks for 2 s holds up its pump for longer than the
// rings hold: the samples lost are told once, by number, on the gaze data
// source, and delivery goes on.
TEST_F(SimStreams, AGazeCallbackThatBlocksTellsItsLostSamplesOnceAndDeliveryResumes) {
    kavri_sim::sim_options options;
    options.gaze_hz = 600;
    start_sim(options);
    error_reports errors;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker, error_reports::receive, &errors), 0);
    blocking_callback<KavriRynGazeData> gaze;
    ASSERT_EQ(gaze_data_stream_subscribe(tracker, decltype(gaze)::receive, &gaze, nullptr, nullptr), 0);
    told_once_after_the_stall(*sim, kavri_sim::SIM_STREAM_GAZE, gaze.calls, errors, 2, "samples of gaze data");
    ASSERT_EQ(gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(decltype(gaze)::receive)), 0);
    expect_no_more_reports(tracker, errors);
}

// The same stall on the external signal: the module's sync-port ring overflows,
// and its losses are told on the external signal's own source.
TEST_F(SimStreams, AnExternalSignalCallbackThatBlocksTellsItsLostSamplesOnce) {
    start_sim({});
    error_reports errors;
    ASSERT_EQ(kavri_ryn_subscribe_to_stream_errors(tracker, error_reports::receive, &errors), 0);
    blocking_callback<KavriRynExternalSignalData> signal;
    ASSERT_EQ(external_signal_stream_subscribe(tracker, decltype(signal)::receive, &signal), 0);
    sim->set_rate(kavri_sim::SIM_STREAM_SYNCPORT, 600);
    told_once_after_the_stall(*sim, kavri_sim::SIM_STREAM_SYNCPORT, signal.calls, errors, 3,
                              "samples of external signal data");
    ASSERT_EQ(external_signal_stream_unsubscribe(tracker, decltype(signal)::receive), 0);
    expect_no_more_reports(tracker, errors);
}

// A program beside the test, its standard output kept in a file.
class program {
public:
    explicit program(std::vector<std::string> args)
        : output_("/tmp/research-relay-" + std::to_string(getpid()) + "-" + std::to_string(++count_) + ".out") {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) dup2(out, STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~program() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(output_.c_str());
    }
    std::string printed() const {
        std::ifstream in(output_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool printed(const std::string& text) {
        return eventually([&] { return printed().find(text) != std::string::npos; }, 20000ms);
    }
    // SIGTERM; the exit status, -1 for a signal.
    int end() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static inline int count_ = 0;
    std::string output_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// The platform-runtime road at 10 kHz: a separate tracker process relayed by the
// stand-in runtime to a gaze subscription. Every row from the tracker's first on
// arrives once and in order, and the runtime never drops this client: a client
// that falls behind by the runtime's send budget is dropped and comes back as
// a reconnection, losing rows each time.
TEST_F(SimStreams, TheRuntimeRelaysA10kHzTrackerFromItsFirstRowWithoutLoss) {
    program sim_program({KAVRI_SIM_TRACKER, "--listen", "kavri-ktp://relay-fast", "--gaze-hz", "10000", "--serial",
                         "KS1-SIM-RELAY-FAST"});
    ASSERT_TRUE(sim_program.printed("listening"));
    program runtime({KAVRI_RUNTIME_STANDIN, "--tracker", "kavri-ktp://relay-fast", "--name", "relay-fast"});
    ASSERT_TRUE(runtime.printed("serving kavri-prp://relay-fast"));
    tracker = report("kavri-prp://relay-fast");
    ASSERT_TRUE(settles_at(tracker, KAVRI_RYN_STATUS_OK));
    row_times rows;
    ASSERT_EQ(gaze_data_stream_subscribe(tracker, row_times::receive, &rows, nullptr, nullptr), 0);
    // 3 s of rows, well past the first synchronisations. A dropped client is
    // found again, as a browser would, so that a slow build still ends.
    ASSERT_TRUE(eventually([&] {
        const int status = eyetracker_get_status(tracker);
        if (status != KAVRI_RYN_STATUS_OK && status != KAVRI_RYN_STATUS_UNINITIALIZED) report("kavri-prp://relay-fast");
        return rows.after(0).size() >= 30000;
    }, 60000ms)) << rows.after(0).size() << warnings();
    ASSERT_EQ(gaze_data_stream_unsubscribe(tracker, reinterpret_cast<stream_key_t>(row_times::receive)), 0);
    EXPECT_EQ(runtime.end(), 0);
    EXPECT_EQ(sim_program.end(), 0);
    const std::string told = sim_program.printed();
    const size_t at = told.find("first at device time ");
    ASSERT_NE(at, std::string::npos) << told;
    const long long first = std::atoll(told.c_str() + at + 21);
    const size_t late_at = told.find("latest write ");
    ASSERT_NE(late_at, std::string::npos) << told;
    const long long latest_write_us = std::atoll(told.c_str() + late_at + 13);

    const std::vector<int64_t> got = rows.after(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), first) << told;
    EXPECT_TRUE(in_order_once(got));
    // A tracker that itself stalled for more than 100 ms skips the rows it owes;
    // only such a jump may pass, and only when the tracker told it stalled.
    // A sanitizer build, several times slower, may fall behind: there the gaps are told.
    for (size_t i = 1; i < got.size(); ++i) {
        const int64_t step = got[i] - got[i - 1];
        if (step <= 150 || (step > 100'000 && latest_write_us >= 100'000)) continue;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        std::printf("rows missing before %zu: a step of %lld us\n", i, static_cast<long long>(step));
#else
        ADD_FAILURE() << "rows missing before " << i << " of " << got.size() << gaps_of(got, 150) << warnings();
        break;
#endif
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(logs.count("Connection to eye tracker lost"), 0u) << warnings();
#endif
}

}  // namespace
}  // namespace research_test
