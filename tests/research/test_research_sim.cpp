// Trackers on the simulated legacy tracker, over its local socket and TCP
// loopback, which the streaming client reaches through its embedded service.
#include "research_fixture.h"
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

}  // namespace
}  // namespace research_test
