// Trackers on the simulated legacy tracker, over its local socket and TCP
// loopback, which the streaming client reaches through its embedded service.
#include "research_fixture.h"
#include "support/process_entries.h"
#include "sim/tracker/sim_tracker.h"

namespace research_test {
namespace {

using SimTracker = tracker_layer;

TEST_F(SimTracker, ConnectsOverTheLocalSocketAndTcpLoopback) {
    const struct {
        const char* address;
        int protocol;
    } cases[] = {
        {"kavri-ktp://research-sim", EYETRACKER_PROTOCOL_KTP},
        {"qet-tcp://127.0.0.3", EYETRACKER_PROTOCOL_TCP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        kavri_sim::sim_options options;
        options.listen = c.address;
        options.serial_number = std::string("KS1-") + std::to_string(c.protocol);
        kavri_sim::sim_tracker sim(options);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        KavriRynEyeTracker* t = report(c.address);
        ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        EXPECT_EQ(property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER), options.serial_number);
        EXPECT_EQ(property(t, EYETRACKER_PROPERTY_MODEL), options.model);
        EXPECT_EQ(property(t, EYETRACKER_PROPERTY_DEVICE_NAME), options.device_name);
        EXPECT_EQ(eyetracker_running_protocol(t), c.protocol);
        int bits = 0;
        EXPECT_EQ(eyetracker_get_capabilities(t, &bits), KAVRI_RYN_STATUS_OK);
        EXPECT_NE(bits & KAVRI_RYN_CAP_GAZE_DATA, 0);
        EXPECT_TRUE(logs.wait_for(std::string("File browser found and connected to ") + c.address));
        eyetrackercache_clear();
        EXPECT_TRUE(eventually([&] { return sim.open_command_connections() == 0; }));
    }
}

using kavri_test::proc_entries;

// The layer connects by itself to the tracker its local browser finds and holds
// that device, its descriptors and the tracker's task thread while it runs; its
// shutdown releases all of it, and a second start does the same again.
TEST(ResearchSession, ShutdownLeavesNoDescriptorThreadOrTrackerConnection) {
    short_prp_timeouts();
    fresh_directory directory;
    kavri_sim::sim_options options;
    options.listen = "kavri-ktp://research-session";
    kavri_sim::sim_tracker sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    const size_t descriptors = proc_entries("/proc/self/fd");
    const size_t threads = proc_entries("/proc/self/task");
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
        EXPECT_TRUE(eventually(
            [&] {
                size_t connected = 0;
                kavri_ryn_find_all_eyetrackers(nullptr, 0, &connected);
                return connected == 1;
            },
            20'000ms));
        EXPECT_EQ(sim.open_command_connections(), 1);
        EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
        // The tracker's end, in this process too, closes once it reads the hang-up.
        EXPECT_TRUE(eventually([&] { return sim.open_command_connections() == 0; }))
            << "the tracker's connection outlived the layer";
        EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/fd") == descriptors; }))
            << proc_entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
        // A joined thread leaves the listing a moment after its join returns.
        EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/task") == threads; }))
            << proc_entries("/proc/self/task") << " threads, " << threads << " before";
    }
    prp_client_set_default_timeouts(nullptr);
}

}  // namespace
}  // namespace research_test
