#include <gtest/gtest.h>

#include "research/firmware_upgrade.h"

namespace {

TEST(FirmwareVersions, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2.3", "1.2.3", 2},
        {"1.10.0", "1.9.9", 1},
        {"1.2", "1.2.3", 3},
        {"2.0.0", "10.0.0", 0},
        {"1.2.3", "1.2.4", 0},
        {"1.2.4", "1.2.3", 1},
        {"1.3.0", "1.2.9", 1},
        {"abc", "abc", 2},
        {"abc", "abd", 3},
        {"", "", 2},
        {"", "1.2.3", 3},
        // Beyond int: refused, where reading with %d had no defined result.
        {"99999999999.0.0", "1.0.0", 3},
        {"1.0.0", "1.0.99999999999", 3},
        {"2147483648.0.0", "1.0.0", 3},
        {"-2147483649.0.0", "1.0.0", 3},
        {"2147483647.0.0", "2147483646.0.0", 1},
        {"-2147483648.0.0", "0.0.0", 0},
        // Read the way %d reads: blanks before a number, a sign, and what
        // follows the third number ignored.
        {" 1. 2. 3", "1.2.3", 2},
        {"+1.2.3", "1.2.3", 2},
        {"1.2.3-rc1", "1.2.3", 2},
        {"1.2.3.4", "1.2.3.5", 2},
        {"1 .2.3", "1.2.3", 3},
        {"1..3", "1.2.3", 3},
        {"1.2.", "1.2.3", 3},
        {"1.2.x", "1.2.3", 3},
        {"01.02.03", "1.2.3", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << '"' << c.a << "\" against \"" << c.b << '"';
    }
}

}  // namespace
