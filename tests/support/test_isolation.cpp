// Every test process must run in a network namespace of its own, so that fixed
// ports and abstract socket names never meet and nothing reaches the host network.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

std::set<std::string> interfaces() {
    std::set<std::string> names;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
        if_freenameindex(list);
    }
    return names;
}

TEST(TestIsolation, OnlyLoopbackExists) {
    EXPECT_EQ(interfaces(), std::set<std::string>{"lo"});
}

// scripts/netns-run names the namespace it made; the test process must be in it.
TEST(TestIsolation, RunsInTheNamespaceMadeForIt) {
    const char* made = std::getenv("KAVRI_TEST_NETNS");
    ASSERT_NE(made, nullptr) << "not started through scripts/netns-run";
    struct stat self {};
    ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
    EXPECT_EQ(std::to_string(self.st_ino), made);
}

}  // namespace
