// The maintenance calls from a C99 program linked with the shipped library,
// against a platform runtime of this test that the program finds through its
// working directory's "eyetrackers.txt".
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "research_fixture.h"

namespace research_test {
namespace {

TEST(MaintenanceProgram, ChecksAndRefusesUpgradesAsDocumented) {
    fresh_directory directory;
    auto runtime = start_runtime("cprog", "KS-C");
    ASSERT_NE(runtime, nullptr);
    std::ofstream("eyetrackers.txt") << "kavri-prp://cprog\n";
    const std::string lib = std::string(KAVRI_FWSIM_DIR) + "/lib/";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(KAVRI_TEST_MAINTENANCE_PROGRAM, KAVRI_TEST_MAINTENANCE_PROGRAM, lib.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace research_test
