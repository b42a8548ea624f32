// The research API's exported names: every listed function is in the shipped
// library's dynamic symbol table, and no other research name is.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "support/exported_symbols.h"

namespace {

// Reads the names listed in KAVRI_TEST_EXPORT_LIST, leaving out blank lines and lines that start
// with #, and compares them in both directions with the functions the library file exports.
std::set<std::string> listed() {
    std::ifstream in(KAVRI_TEST_EXPORT_LIST);
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test.
bool research_name(const std::string& name) {
    for (const char* prefix : {"kavri_ryn_", "kavri_research_", "time_synchronization_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(ResearchExports, ExactlyTheListedResearchFunctionsAreExported) {
    const std::set<std::string> want = listed();
    // A list that cannot be opened reads as empty, and the loop over it would pass without
    // checking a name.
    ASSERT_FALSE(want.empty());
    const std::set<std::string> have = kavri_test::exported_functions(KAVRI_LIBRARY_FILE);
    ASSERT_FALSE(have.empty());
    for (const std::string& name : want) EXPECT_EQ(have.count(name), 1u) << "not exported: " << name;
    for (const std::string& name : have)
        if (research_name(name)) {
            EXPECT_EQ(want.count(name), 1u) << "exported but not listed: " << name;
        }
    // Checked by its full name, so adding it to the list would not make its export acceptable.
    EXPECT_EQ(have.count("kavri_ryn_internal_initialize"), 0u);
}

}  // namespace
