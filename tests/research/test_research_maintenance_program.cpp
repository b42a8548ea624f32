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
    static const char log_bytes[] = "hello";
    fake::rule_t logs;
    logs.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    logs.edit = [](const prp_message_t&, prp_message_t& response) {
        prp_command_logs_retrieve_response_t& r = response.payload.command_response.response.logs_retrieve;
        r.count = 1;
        std::snprintf(r.files[0].name, sizeof r.files[0].name, "c.log");
        r.files[0].data = {reinterpret_cast<const uint8_t*>(log_bytes), 5};
    };
    runtime->add_rule(logs);
    fake::rule_t images;
    images.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
    images.edit = [](const prp_message_t&, prp_message_t& response) {
        response.payload.command_response.response.diagnostic_images_retrieve.count = 0;
    };
    runtime->add_rule(images);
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
