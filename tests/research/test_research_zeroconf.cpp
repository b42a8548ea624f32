// The zeroconf browser against a real avahi daemon in the test's own namespace.
#include "research/browser/browser.h"
#include "research/eyetrackerbrowser.h"
#include "research_fixture.h"
#include "sim/tracker/sim_tracker.h"
#include "support/dnssd_namespace.h"

namespace research_test {
namespace {

using kavri_test::dnssd_namespace;

struct reported {
    std::string address;
    std::string browser;
};

std::mutex reports_mutex;
std::vector<reported> reports;

void collect(const char* address, const char* browser_name) {
    std::lock_guard<std::mutex> hold(reports_mutex);
    reports.push_back({address, browser_name});
}

std::vector<std::string> addresses() {
    std::lock_guard<std::mutex> hold(reports_mutex);
    std::vector<std::string> out;
    for (const reported& r : reports) out.push_back(r.address);
    return out;
}

class Zeroconf : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(reports_mutex);
            reports.clear();
        }
        const std::string why_not = network.start();
        if (!network.skip_reason().empty()) GTEST_SKIP() << why_not;
        ASSERT_EQ(why_not, "");
    }
    void TearDown() override {
        zeroconfbrowser_destroy(browser);
        browser = nullptr;
    }

    // Polls with the browser thread's budget until the condition holds.
    bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20000ms) {
        return eventually([&] {
            last_status = eyetrackerbrowser_poll(browser, 100);
            return condition();
        }, limit);
    }

    static size_t count_of(const std::string& address) {
        size_t n = 0;
        for (const std::string& a : addresses()) n += a == address;
        return n;
    }

    dnssd_namespace network;
    eyetrackerbrowser* browser = nullptr;
    int last_status = 0;
};

const std::string tracker_url = std::string("qet-tcp://") + dnssd_namespace::address;

TEST_F(Zeroconf, EachTrackerServiceTypeGivesTheAddressAsAUrl) {
    for (const char* type : {"_kavri-transfer-protocol._tcp", "_qetserver._tcp", "_kavri-transfer._tcp"}) {
        SCOPED_TRACE(type);
        {
            std::lock_guard<std::mutex> hold(reports_mutex);
            reports.clear();
        }
        // Neither the TXT records nor the port are read.
        const pid_t publisher = network.publish("Sim Tracker", type, 9999, {"serial=KS-X", "port=4455"});
        ASSERT_GT(publisher, 0);
        browser = zeroconfbrowser_create(collect);
        ASSERT_NE(browser, nullptr);
        ASSERT_TRUE(poll_until([] { return !addresses().empty(); }));
        // The service of the previous type may still be withdrawing: every report is this URL.
        for (const std::string& a : addresses()) EXPECT_EQ(a, tracker_url);
        std::lock_guard<std::mutex> hold(reports_mutex);
        EXPECT_EQ(reports[0].browser, "Zero configuration browser");
        zeroconfbrowser_destroy(browser);
        browser = nullptr;
        network.stop_publisher(publisher);
    }
}

TEST_F(Zeroconf, AServiceUnderTwoTypesIsReportedTwiceAndOtherServicesNot) {
    ASSERT_GT(network.publish("Web", "_http._tcp", 80), 0);
    ASSERT_GT(network.publish("Twice", "_qetserver._tcp", 4455), 0);
    ASSERT_GT(network.publish("Twice", "_kavri-transfer._tcp", 4455), 0);
    browser = zeroconfbrowser_create(collect);
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(poll_until([] { return count_of(tracker_url) >= 2; }));
    // A few more polls: nothing else comes before the next query.
    for (int i = 0; i < 5; ++i) eyetrackerbrowser_poll(browser, 100);
    EXPECT_EQ(addresses(), (std::vector<std::string>{tracker_url, tracker_url}));
    EXPECT_EQ(zeroconfbrowser_resolvers_in_progress(browser), 0u);
}

TEST_F(Zeroconf, AServiceOnAHostWithoutAddressLeavesNoResolverBehind) {
    ASSERT_GT(network.publish("Ghost", "_qetserver._tcp", 4455, {}, "ghost.local"), 0);
    browser = zeroconfbrowser_create(collect);
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(poll_until([&] { return zeroconfbrowser_resolvers_in_progress(browser) == 1; }));
    // The resolution fails (a poll says so) and its resolver goes with it.
    ASSERT_TRUE(poll_until([&] { return last_status == KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED; }, 40000ms));
    EXPECT_EQ(zeroconfbrowser_resolvers_in_progress(browser), 0u);
    EXPECT_TRUE(addresses().empty());
}

// The daemon speaks IPv4 only, yet the host's one address record is IPv6: the
// resolution is found over IPv4 and carries that address, which is not reported.
TEST_F(Zeroconf, AnIpv6AddressFoundOverIpv4IsNotReported) {
    ASSERT_GT(network.publish_address("six.local", "2001:db8::10"), 0);
    ASSERT_GT(network.publish("Six", "_qetserver._tcp", 4455, {}, "six.local"), 0);
    browser = zeroconfbrowser_create(collect);
    ASSERT_NE(browser, nullptr);
    bool failed = false;
    ASSERT_TRUE(poll_until([&] {
        failed = failed || last_status != KAVRI_RYN_STATUS_OK;
        return zeroconfbrowser_resolvers_in_progress(browser) == 0 && zeroconfbrowser_resolutions_found(browser) == 1;
    }));
    EXPECT_FALSE(failed) << "the resolution was found, not failed";
    EXPECT_TRUE(addresses().empty());
}

TEST_F(Zeroconf, AGoneDaemonFailsEveryPollAtOnce) {
    browser = zeroconfbrowser_create(collect);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(eyetrackerbrowser_poll(browser, 100), 0);
    network.kill_daemon();
    ASSERT_TRUE(poll_until([&] { return last_status == KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED; }));
    // Ten polls that each spun out their 100 ms would take a second.
    const uint64_t start = get_time_ms();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(eyetrackerbrowser_poll(browser, 100), 7);
    EXPECT_LT(get_time_ms() - start, 500u);
}

TEST_F(Zeroconf, WithoutADaemonCreationFails) {
    network.kill_daemon();
    const std::string bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(zeroconfbrowser_create(collect), nullptr);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", network.absent_bus_address().c_str(), 1);
    EXPECT_EQ(zeroconfbrowser_create(collect), nullptr);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
}

// The browser thread reports the network tracker to the cache; the tracker fails
// (nothing serves it) and the query 10 s later has it checked again.
TEST_F(Zeroconf, TheRequeryRetriesAFailedTracker) {
    fresh_directory directory;
    ASSERT_GT(network.publish("Sim Tracker", "_qetserver._tcp", 4455), 0);
    research_logs logs;
    logs.attach();
    kavri_ryn_initialize();
    const std::string failed = "Zero configuration browser failed to connect to eye tracker on " + tracker_url;
    EXPECT_TRUE(logs.wait_for(failed, 1));
    EXPECT_TRUE(logs.wait_for(failed, 2, 30000ms));
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    logs.detach();
}

// The simulated tracker at the announced address: the tracker found connects.
TEST_F(Zeroconf, TheSimulatedTrackerAtTheAnnouncedAddressConnects) {
    kavri_sim::sim_options options;
    options.listen = tracker_url;
    options.serial_number = "KS1-ZEROCONF";
    kavri_sim::sim_tracker sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    fresh_directory directory;
    ASSERT_GT(network.publish("Sim Tracker", "_kavri-transfer-protocol._tcp", 4455), 0);
    research_logs logs;
    logs.attach();
    kavri_ryn_initialize();
    EXPECT_TRUE(logs.wait_for("Zero configuration browser found and connected to " + tracker_url + " (KS1-ZEROCONF)"));
    EXPECT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    logs.detach();
    EXPECT_TRUE(eventually([&] { return sim.open_command_connections() == 0; }));
}

}  // namespace
}  // namespace research_test
