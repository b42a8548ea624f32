// Devices on the embedded legacy path: the module and the in-process service
// built by the device itself against the simulated tracker, pumped by the
// device's own waits and processing steps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "kavri/kavri_config.h"
#include "kavri/kavri_advanced.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_wearable.h"
#include "kavri/kavri_stream_losses.h"
#include "kavri_fixture.h"
#include "support/process_entries.h"
#include "sim/tracker/sim_tracker.h"

namespace kavri_core_test {
namespace {

bool allocated(const counting_allocator& a, size_t size) {
    const std::vector<size_t> sizes = a.sizes();
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

int64_t host_now_us(kavri_api_t* api) {
    int64_t now = 0;
    kavri_system_clock(api, &now);
    return now;
}

class embedded : public device_test {
protected:
    void start_sim(kavri_sim::sim_options options = {}) {
        sim = std::make_unique<kavri_sim::sim_tracker>(options);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }
    void create_on_sim(kavri_sim::sim_options options = {}) {
        start_sim(options);
        ASSERT_EQ(create(options.listen), KAVRI_ERROR_NO_ERROR);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        device_test::TearDown();
        sim.reset();
    }
    // The pump loop as a caller runs it, until the condition holds.
    template <typename F>
    bool pump_until(F condition) {
        return eventually([&] {
            const kavri_error_t waited = kavri_wait_for_callbacks(1, &device);
            EXPECT_TRUE(waited == KAVRI_ERROR_NO_ERROR || waited == KAVRI_ERROR_TIMED_OUT) << waited;
            EXPECT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
            return condition();
        });
    }
    size_t requests(uint32_t opcode) const { return sim->requests(opcode).size(); }
    // No processing for a while, but tracker commands that read the connection:
    // the rows land in the module's rings.
    void stop_processing_for(std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
            float frequency = 0;
            ASSERT_EQ(kavri_get_output_frequency(device, &frequency), KAVRI_ERROR_NO_ERROR);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<kavri_sim::sim_tracker> sim;
};

TEST_F(embedded, legacy_urls_build_a_working_device) {
    for (const char* url : {"kavri-ktp://sim", "qet-tcp://127.0.0.2"}) {
        SCOPED_TRACE(url);
        kavri_sim::sim_options options;
        options.listen = url;
        allocator.forget();
        create_on_sim(options);
        EXPECT_TRUE(allocated(allocator, KAVRI_MODULE_STORAGE_SIZE));
        kavri_device_info_t info;
        ASSERT_EQ(kavri_get_device_info(device, &info), KAVRI_ERROR_NO_ERROR);
        EXPECT_STREQ(info.serial_number, options.serial_number.c_str());
        EXPECT_STREQ(info.model, options.model.c_str());
        EXPECT_STREQ(info.firmware_version, options.firmware_version.c_str());
        gaze_points gaze;
        ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_TRUE(pump_until([&] { return gaze.size() >= 10; }));
        EXPECT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        device = nullptr;
        EXPECT_EQ(allocator.live(), 1) << "only the context is left";
        EXPECT_TRUE(eventually([&] { return sim->open_command_connections() == 0; }));
        sim.reset();
    }
}

struct frequencies {
    std::atomic<int> values{0};
    static void receive(float hz, void* context) {
        if (hz > 0.0f) static_cast<frequencies*>(context)->values.fetch_add(1);
    }
};

// The tracker drops every connection: processing reports it, and a reconnect
// subscribes everything again, so that gaze point, gaze origin, the custom
// stream and the current output frequency come back; a notification start the
// tracker refused before the drop is not sent again.
TEST_F(embedded, reconnect_after_the_tracker_dropped_restores_the_subscriptions) {
    kavri_sim::sim_options options;
    options.other_streams_hz = 200.0;  // custom rows often enough to see them come back
    start_sim(options);
    sim->set_stream_types({1280, 1281, 1284, 1285, 1287, 6000});  // the default ones and custom data
    ASSERT_EQ(create(options.listen), KAVRI_ERROR_NO_ERROR);
    gaze_points gaze;
    kept<kavri_gaze_origin_t> presence;
    kept<kavri_custom_stream_data_t> custom;
    frequencies frequency;
    constexpr uint32_t get_enabled_eye = 3170;
    sim->set_status(get_enabled_eye, 0x20000500);
    EXPECT_NE(kavri_property_subscribe(device, PRP_PROPERTY_ENUM_ENABLED_EYE, any(frequencies::receive), &frequency),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(requests(get_enabled_eye), 1u) << "refused by the tracker, not before it";
    sim->clear_faults();
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_ORIGIN, any(kept<kavri_gaze_origin_t>::receive),
                                     &presence),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_custom_stream_subscribe(device, kept<kavri_custom_stream_data_t>::receive, 0, &custom),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_output_frequency_subscribe(device, frequencies::receive, &frequency), KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until([&] {
        return gaze.size() >= 5 && presence.size() > 0 && custom.size() > 0 && frequency.values.load() == 1;
    }));
    const size_t subscribes = requests(1220);

    sim->drop_connections();
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    EXPECT_GE(logs.errors("internal_device", "DEVICE_ERROR_CONNECTION_FAILED"), 1u);
    EXPECT_TRUE(eventually([&] { return kavri_device_reconnect(device) == KAVRI_ERROR_NO_ERROR; }));
    EXPECT_EQ(requests(1220), subscribes + 2) << "the module's one gaze subscription and the custom stream";
    EXPECT_EQ(requests(get_enabled_eye), 1u) << "the refused start is not sent again";
    const size_t gaze_before = gaze.size(), presence_before = presence.size(), custom_before = custom.size();
    EXPECT_TRUE(pump_until([&] {
        return gaze.size() >= gaze_before + 5 && presence.size() > presence_before && custom.size() > custom_before &&
               frequency.values.load() == 2;
    }));
}

// With the tracker's clock 5 s ahead, the offset the device measures brings
// the time stamps of delivered gaze onto the host's clock.
TEST_F(embedded, gaze_time_stamps_are_on_the_host_clock) {
    kavri_sim::sim_options options;
    options.clock_offset_us = 5'000'000;
    create_on_sim(options);
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    const int64_t before = host_now_us(api);
    ASSERT_TRUE(pump_until([&] { return gaze.size() >= 20; }));
    const int64_t after = host_now_us(api);
    std::lock_guard<std::mutex> lock(gaze.mutex);
    for (const kavri_gaze_point_t& g : gaze.seen) {
        EXPECT_GE(g.timestamp_us, before - 20'000);
        EXPECT_LE(g.timestamp_us, after + 5'000);
    }
}

// A calibration on the tracker, as an application runs it.
TEST_F(embedded, calibration_on_the_tracker) {
    kavri_sim::sim_options options;
    options.calibration_blob = kavri_sim::sim_calibration_blob::parsed;
    create_on_sim(options);
    kept<kavri_notification_t> seen;
    ASSERT_EQ(kavri_notifications_subscribe(device, kept<kavri_notification_t>::receive, &seen), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(sim->device().snapshot().calibrating);
    EXPECT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_CALIBRATION_ALREADY_STARTED);
    ASSERT_EQ(kavri_calibration_collect_data_2d(device, 0.25f, 0.75f), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_calibration_collect_data_2d(device, 0.5f, 0.5f), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_calibration_discard_data_2d(device, 0.5f, 0.5f), KAVRI_ERROR_NO_ERROR);
    const auto points = sim->device().snapshot().points;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_FLOAT_EQ(float(points[0].x), 0.25f);
    EXPECT_FLOAT_EQ(float(points[0].y), 0.75f);
    ASSERT_EQ(kavri_calibration_compute_and_apply(device), KAVRI_ERROR_NO_ERROR);
    std::vector<unsigned char> blob;
    ASSERT_EQ(kavri_calibration_retrieve(
                  device,
                  [](const void* data, size_t size, void* context) {
                      auto* out = static_cast<std::vector<unsigned char>*>(context);
                      out->assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
                  },
                  &blob),
              KAVRI_ERROR_NO_ERROR);
    kept<kavri_calibration_point_t> parsed;
    ASSERT_EQ(kavri_calibration_parse(api, blob.data(), blob.size(), kept<kavri_calibration_point_t>::receive, &parsed),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_FLOAT_EQ(parsed.first().point.x, 0.25f);
    ASSERT_EQ(kavri_calibration_stop(device), KAVRI_ERROR_NO_ERROR);
    EXPECT_FALSE(sim->device().snapshot().calibrating);
    ASSERT_EQ(kavri_calibration_apply(device, blob.data(), blob.size()), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(sim->device().snapshot().calibration_data, blob);
    // The tracker's calibration notifications reach the notification callback
    // as calibration-state changes.
    EXPECT_TRUE(pump_until([&] {
        for (const kavri_notification_t& n : seen.copy())
            if (n.type == KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED) return true;
        return false;
    }));
}

// Power save, pause and resume reach the tracker as its own requests.
TEST_F(embedded, power_save_pause_and_resume_reach_the_tracker) {
    create_on_sim();
    struct row {
        const char* what;
        kavri_error_t (*call)(kavri_device_t*);
        uint32_t opcode;
        bool paused, power_save;
    };
    const row rows[] = {
        {"power save on", kavri_power_save_activate, 3000, false, true},
        {"power save off", kavri_power_save_deactivate, 3010, false, false},
        {"pause", kavri_pause_device, 3100, true, false},
        {"resume", kavri_resume_device, 3100, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t sent = requests(r.opcode);
        ASSERT_EQ(r.call(device), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(requests(r.opcode), sent + 1);
        const kavri_sim::sim_device_snapshot state = sim->device().snapshot();
        EXPECT_EQ(state.paused, r.paused);
        EXPECT_EQ(state.power_save, r.power_save);
    }
}

// The tracker's one wearable stream feeds both records: each callback gets
// rows, and either keeps them coming when the other unsubscribes.
TEST_F(embedded, wearable_rows_reach_both_records) {
    create_on_sim();
    kept<kavri_wearable_consumer_data_t> consumer;
    kept<kavri_wearable_advanced_data_t> advanced;
    ASSERT_EQ(kavri_wearable_consumer_data_subscribe(device, kept<kavri_wearable_consumer_data_t>::receive, &consumer),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_wearable_advanced_data_subscribe(device, kept<kavri_wearable_advanced_data_t>::receive, &advanced),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until([&] { return consumer.size() >= 5 && advanced.size() >= 5; }));
    ASSERT_EQ(kavri_wearable_consumer_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
    const size_t seen = advanced.size();
    EXPECT_TRUE(pump_until([&] { return advanced.size() >= seen + 5; }));
    ASSERT_EQ(kavri_wearable_advanced_data_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
}

// A pump thread as a caller runs it, beside threads that subscribe and
// unsubscribe, run commands and update the clock offset, all on one device
// whose module and service run on whichever of them gets there.
TEST_F(embedded, pump_beside_subscriptions_commands_and_clock_updates) {
    kavri_sim::sim_options options;
    options.gaze_hz = 600;
    create_on_sim(options);
    pump_thread pump(device);
    guarded_stream stream;
    std::thread subscriber([&] { cycle_gaze_subscription(device, stream, 20, 1000ms); });
    std::thread commander([&] {
        for (int i = 0; i < 20; ++i) {
            char name[KAVRI_DEVICE_NAME_SIZE];
            EXPECT_EQ(kavri_get_device_name(device, name), KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(kavri_calibration_start(device, KAVRI_ENABLED_EYE_BOTH), KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(kavri_calibration_stop(device), KAVRI_ERROR_NO_ERROR);
        }
    });
    std::thread clock([&] {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(kavri_update_timesync(device), KAVRI_ERROR_NO_ERROR);
    });
    subscriber.join();
    commander.join();
    clock.join();
    pump.stop();
    EXPECT_EQ(stream.late.load(), 0) << "a callback ran after its unsubscribe returned";
    EXPECT_GT(stream.calls.load(), 0);
    EXPECT_GT(pump.rounds(), 0);
}

// What a forked child makes of the device's in-process endpoint: it connects
// and speaks the handshake's first words; 0 when the service closed the
// connection before answering the handshake in full, 1 otherwise. Only system
// calls: the child of a threaded process may take no lock.
int child_tries_the_endpoint(const char* name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 2;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::min(std::strlen(name), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name, length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(sizeof address.sun_family + 1 + length)) != 0)
        return 3;
    unsigned char hello[9] = {};
    const uint32_t words[2] = {1u, 20001u};  // PRP hello on the command channel, empty name
    std::memcpy(hello, words, sizeof words);
    if (write(fd, hello, sizeof hello) != ssize_t(sizeof hello)) return 4;
    size_t answered = 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10'000) <= 0) return 1;  // still open and silent
        unsigned char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return answered > 4 ? 1 : 0;
        answered += size_t(got);
        if (answered == 4) {
            const uint32_t pid = uint32_t(getpid());
            if (write(fd, &pid, sizeof pid) != ssize_t(sizeof pid)) return 0;
        }
    }
}

TEST_F(embedded, a_forked_process_is_refused_at_the_in_process_endpoint) {
    create_on_sim();
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    const std::string url = device->prp->config.url;
    ASSERT_EQ(url.rfind("prp-embedded://", 0), 0u) << url;
    const std::string name = url.substr(std::strlen("prp-embedded://"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(child_tries_the_endpoint(name.c_str()));
    // The service takes in new connections in the commands pump that every
    // request of this process runs.
    int status = -1;
    const bool ended = pump_until([&] {
        char device_name[KAVRI_DEVICE_NAME_SIZE];
        EXPECT_EQ(kavri_get_device_name(device, device_name), KAVRI_ERROR_NO_ERROR);
        return waitpid(child, &status, WNOHANG) == child;
    });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's connection was not refused";
    EXPECT_GE(logs.count("refused: it belongs to process " + std::to_string(child)), 1u);
    const size_t before = gaze.size();
    EXPECT_TRUE(pump_until([&] { return gaze.size() >= before + 10; }));
}

// The platform-runtime stand-in as a program of its own, serving the simulated
// tracker at 600 Hz, ended with the test.
class standin_program {
public:
    standin_program() {
        pid_ = fork();
        if (pid_ == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
            execl(KAVRI_RUNTIME_STANDIN, KAVRI_RUNTIME_STANDIN, "--name", "kavri-standin", "--sim-tracker",
                  "--gaze-hz", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~standin_program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }
    // Whether local discovery finds its device.
    bool discovered(kavri_api_t* api) const {
        return eventually(
            [&] {
                std::vector<std::string> urls;
                EXPECT_EQ(kavri_enumerate_local_device_urls(
                              api,
                              [](const char* u, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(u); },
                              &urls),
                          KAVRI_ERROR_NO_ERROR);
                return std::count(urls.begin(), urls.end(), url) == 1;
            },
            20'000ms);
    }
    static constexpr const char* url = "kavri-prp://kavri-standin";

private:
    pid_t pid_ = -1;
};

// Its device is discovered, created and delivers the gaze it serves.
TEST_F(embedded, the_runtime_stand_in_program_is_discovered_and_delivers_gaze) {
    standin_program program;
    ASSERT_TRUE(program.started());
    const std::string url = standin_program::url;
    EXPECT_TRUE(program.discovered(api));
    ASSERT_EQ(create(url), KAVRI_ERROR_NO_ERROR);
    kavri_device_info_t info;
    ASSERT_EQ(kavri_get_device_info(device, &info), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, kavri_sim::sim_options().serial_number.c_str());
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(pump_until([&] { return gaze.size() >= 50; }));
    EXPECT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
    device = nullptr;
}

// Each channel takes two clients and another device of this process holds one
// of them: a device destroyed and at once created again finds its old slot
// still held for a moment, and must be taken in, not refused. With both slots
// held by connected devices, a third is refused.
TEST_F(embedded, a_device_created_again_at_once_is_served_while_another_holds_a_slot) {
    standin_program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.discovered(api));
    kavri_device_t* holder = nullptr;
    ASSERT_EQ(kavri_device_create(api, standin_program::url, KAVRI_FIELD_OF_USE_ANALYTICAL, &holder),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(create(standin_program::url), KAVRI_ERROR_NO_ERROR);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        device = nullptr;
        ASSERT_EQ(create(standin_program::url), KAVRI_ERROR_NO_ERROR);
    }
    kavri_device_t* third = nullptr;
    EXPECT_EQ(kavri_device_create(api, standin_program::url, KAVRI_FIELD_OF_USE_ANALYTICAL, &third),
              KAVRI_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(third, nullptr);
    gaze_points gaze;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(pump_until([&] { return gaze.size() >= 10; }));
    EXPECT_EQ(kavri_device_destroy(holder), KAVRI_ERROR_NO_ERROR);
}

using kavri_test::proc_entries;

// A whole embedded-path session, from a context of its own to its destruction,
// leaves nothing open: no descriptor, no thread, no tracker connection.
TEST_F(embedded, a_session_leaves_no_descriptor_thread_or_connection_behind) {
    start_sim();
    const size_t descriptors = proc_entries("/proc/self/fd");
    const size_t threads = proc_entries("/proc/self/task");
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        kavri_api_t* own = nullptr;
        ASSERT_EQ(kavri_api_create(&own, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
        kavri_device_t* made = nullptr;
        const std::string url = kavri_sim::sim_options().listen;
        ASSERT_EQ(kavri_device_create(own, url.c_str(), KAVRI_FIELD_OF_USE_ANALYTICAL, &made), KAVRI_ERROR_NO_ERROR);
        gaze_points gaze;
        ASSERT_EQ(kavri_stream_subscribe(made, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &gaze),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_TRUE(eventually([&] {
            kavri_wait_for_callbacks(1, &made);
            EXPECT_EQ(kavri_device_process_callbacks(made), KAVRI_ERROR_NO_ERROR);
            return gaze.size() >= 10;
        }));
        EXPECT_EQ(kavri_device_destroy(made), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(kavri_api_destroy(own), KAVRI_ERROR_NO_ERROR);
        // The tracker's end, in this process too, closes once it reads the hang-up.
        EXPECT_TRUE(eventually([&] { return sim->open_command_connections() == 0; }));
        EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/fd") == descriptors; }))
            << proc_entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
        // A joined thread leaves the listing a moment after its join returns.
        EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/task") == threads; }))
            << proc_entries("/proc/self/task") << " threads, " << threads << " before";
    }
}

// An application that runs its processing step only every 250 ms, at 600 Hz:
// each step delivers everything the rings held, on both streams, so nothing
// the tracker sent is lost.
TEST_F(embedded, processing_every_250_ms_at_600_hz_loses_nothing) {
    kavri_sim::sim_options options;
    options.gaze_hz = 600;
    create_on_sim(options);
    kept<kavri_gaze_data_t> data;
    gaze_points points;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, any(kept<kavri_gaze_data_t>::receive), &data),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, any(gaze_points::receive), &points),
              KAVRI_ERROR_NO_ERROR);
    // From the first step that found both streams subscribed on, every step
    // delivers each sample on both.
    size_t data_before = 0, points_before = 0;
    bool both = false;
    const auto start = std::chrono::steady_clock::now();
    for (int step = 1; step <= 20; ++step) {
        std::this_thread::sleep_until(start + step * 250ms);
        ASSERT_EQ(kavri_device_process_callbacks(device), KAVRI_ERROR_NO_ERROR);
        if (!both && data.size() > 0 && points.size() > 0) {
            both = true;
            data_before = data.size();
            points_before = points.size();
        }
    }
    ASSERT_TRUE(both);
    // Rows are stamped at their due times, 1e6 / 600 us apart: from the first
    // delivered one on, each row's place in the sequence follows from its stamp.
    sim->set_rate(kavri_sim::SIM_STREAM_GAZE, 0);
    const auto places = [](const std::vector<int64_t>& stamps) {
        std::vector<int64_t> out;
        for (int64_t t : stamps) out.push_back(std::llround(double(t - stamps.front()) * 600 / 1e6));
        return out;
    };
    const auto data_stamps = [&] {
        std::vector<int64_t> out;
        for (const kavri_gaze_data_t& d : data.copy()) out.push_back(d.device_timestamp_us);
        return out;
    };
    // Done once every row written has arrived on both streams.
    ASSERT_TRUE(pump_until([&] {
        const std::vector<int64_t> stamps = data_stamps();
        // The last row written, read again each time: one may be on its way at the stop.
        return !stamps.empty() && stamps.back() >= sim->last_row_time_us(kavri_sim::SIM_STREAM_GAZE) &&
               points.size() - points_before == stamps.size() - data_before;
    }));
    // The simulated tracker itself skips ahead after a stall of its own of more
    // than 100 ms (a busy machine): that leaves a jump of at least 60 places in
    // the stamps, and no row it did not count as sent.
    const std::vector<int64_t> got = places(data_stamps());
    for (size_t i = 1; i < got.size(); ++i) {
        const int64_t step = got[i] - got[i - 1];
        ASSERT_TRUE(step == 1 || step >= 60) << "a gap or a repeat at " << i << ": " << step;
    }
    EXPECT_GT(got.size(), size_t(4.5 * 600));
    EXPECT_LE(sim->rows_sent(kavri_sim::SIM_STREAM_GAZE) - got.size(), 20u) << "the rows before the first one";
    EXPECT_EQ(points.size() - points_before, got.size() - data_before);
    EXPECT_EQ(logs.count("were lost"), 0u);
    EXPECT_EQ(kavri_device_take_lost_samples(device, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA), 0u);
}

// Processing that stops for longer than the rings hold loses samples in this
// process: every one is counted, logged once for its gap and kept for the
// layer above, and delivery goes on.
TEST_F(embedded, samples_lost_while_processing_stops_are_counted_and_told) {
    kavri_sim::sim_options options;
    options.gaze_hz = 1200;
    create_on_sim(options);
    kept<kavri_gaze_data_t> data;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, any(kept<kavri_gaze_data_t>::receive), &data),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until([&] { return data.size() > 0; }));
    // A caller that stops processing while another thread's command reads the
    // tracker's connection: the rows land in the module's ring, which overflows.
    stop_processing_for(1s);
    sim->set_rate(kavri_sim::SIM_STREAM_GAZE, 0);
    uint64_t told = 0;
    ASSERT_TRUE(pump_until([&] {
        told += kavri_device_take_lost_samples(device, KAVRI_LOST_STREAM, KAVRI_STREAM_GAZE_DATA);
        return data.size() + told == sim->rows_sent(kavri_sim::SIM_STREAM_GAZE) && logs.count("were lost") > 0;
    })) << data.size() << " + " << told << " of " << sim->rows_sent(kavri_sim::SIM_STREAM_GAZE);
    EXPECT_GT(told, 0u);
    const std::vector<kavri_gaze_data_t> got = data.copy();
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_GT(got[i].device_timestamp_us, got[i - 1].device_timestamp_us) << i;
    EXPECT_EQ(logs.count(std::to_string(told) + " samples of PRP_STREAM_ENUM_ADVANCED_GAZE were lost"), 1u)
        << "one line for the one gap";
}

// The same stall on streams of the other rings: the diagnostics images reach the
// client through the service, the sync port straight from the module. Each
// loss is counted and told under its own stream.
TEST_F(embedded, a_stall_loses_images_and_sync_port_samples_counted_under_their_streams) {
    struct stall_case {
        const char* name;
        uint32_t sim_stream;
        double hz;
        int32_t stream;
        const char* line;  // the warning line after the count
        std::vector<uint32_t> stream_types;  // the tracker's, when not the sim's own
    };
    const stall_case cases[] = {
        {"diagnostics images", kavri_sim::SIM_STREAM_DIAGNOSTICS_IMAGE, 200, KAVRI_STREAM_DIAGNOSTICS_IMAGE,
         " samples of PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE were lost", {1280, 1281, 1284, 1285, 1286, 1287}},
        {"digital sync port", kavri_sim::SIM_STREAM_SYNCPORT, 1200, KAVRI_STREAM_DIGITAL_SYNCPORT,
         " samples of the digital sync port were lost", {}},
    };
    static std::atomic<uint64_t> delivered{0};
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim = std::make_unique<kavri_sim::sim_tracker>();
        if (!c.stream_types.empty()) sim->set_stream_types(c.stream_types);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_EQ(create(sim->options().listen), KAVRI_ERROR_NO_ERROR);
        delivered = 0;
        if (c.stream == KAVRI_STREAM_DIAGNOSTICS_IMAGE)
            ASSERT_EQ(kavri_diagnostics_image_subscribe(
                          device, [](const kavri_diagnostics_image_t*, void*) { ++delivered; }, nullptr),
                      KAVRI_ERROR_NO_ERROR);
        else
            ASSERT_EQ(kavri_digital_syncport_subscribe(
                          device, [](uint32_t, int64_t, int64_t, void*) { ++delivered; }, nullptr),
                      KAVRI_ERROR_NO_ERROR);
        sim->set_rate(c.sim_stream, c.hz);
        ASSERT_TRUE(pump_until([&] { return delivered.load() > 0; }));
        stop_processing_for(1s);
        sim->set_rate(c.sim_stream, 0);
        uint64_t told = 0;
        ASSERT_TRUE(pump_until([&] {
            told += kavri_device_take_lost_samples(device, KAVRI_LOST_STREAM, c.stream);
            return delivered.load() + told == sim->rows_sent(c.sim_stream) && told > 0;
        })) << delivered.load() << " + " << told << " of " << sim->rows_sent(c.sim_stream);
        EXPECT_EQ(logs.count(std::to_string(told) + c.line), 1u) << "one line for the one gap";
        EXPECT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        device = nullptr;
        sim.reset();
    }
}

}  // namespace
}  // namespace kavri_core_test
