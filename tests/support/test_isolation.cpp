// Every test process must run in a network namespace of its own, so that fixed
// ports and abstract socket names never meet and nothing reaches the host network.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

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

TEST(TestIsolation, NamespaceDiffersFromInit) {
    struct stat self {}, init {};
    ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
    if (stat("/proc/1/ns/net", &init) != 0) GTEST_SKIP() << "no view of the init namespace";
    EXPECT_NE(self.st_ino, init.st_ino);
}

}  // namespace
