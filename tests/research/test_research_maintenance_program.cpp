// The maintenance calls from a C99 program linked with the shipped library,
// against a tracker of this test that the program finds through its working
// directory's "eyetrackers.txt": a platform runtime, and the simulated legacy
// tracker run as a program of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "research_fixture.h"

namespace research_test {
namespace {

constexpr const char* sim_address = "kavri-ktp://cprog-sim";

// Runs the program with the upgrade library's directory (and the legacy block
// it must fetch, when given); its exit status, or -1 when it did not exit.
int run_program(const char* legacy_block) {
    const std::string lib = std::string(KAVRI_FWSIM_DIR) + "/lib/";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(KAVRI_TEST_MAINTENANCE_PROGRAM, KAVRI_TEST_MAINTENANCE_PROGRAM, lib.c_str(), legacy_block,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// kavri-sim-tracker in a process of its own, stopped by its pid.
class sim_tracker_process {
public:
    bool start() {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(KAVRI_TEST_SIM_TRACKER_PROGRAM, KAVRI_TEST_SIM_TRACKER_PROGRAM, "--listen", sim_address,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // It prints its line once it listens.
        std::string line;
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        return pid_ > 0 && line.find("listening") != std::string::npos;
    }
    // Its exit status after SIGTERM, or -1.
    int stop() {
        if (pid_ <= 0) return -1;
        int status = 0;
        const bool ended = kill(pid_, SIGTERM) == 0 && waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~sim_tracker_process() {
        if (pid_ > 0) stop();
    }

private:
    pid_t pid_ = -1;
};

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
    EXPECT_EQ(run_program(nullptr), 0);
}

TEST(MaintenanceProgram, FetchesTheBlockOfASimulatedLegacyTracker) {
    if (!KAVRI_EMBEDDED_SERVICE) GTEST_SKIP() << "this build's streaming client refuses legacy addresses";
    fresh_directory directory;
    sim_tracker_process sim;
    ASSERT_TRUE(sim.start());
    std::ofstream("eyetrackers.txt") << sim_address << "\n";
    // The simulated tracker's block for data kind 0.
    EXPECT_EQ(run_program("diagnostics 0"), 0);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace research_test
