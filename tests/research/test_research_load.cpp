// The shipped library started by loading it, from a program of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "research_fixture.h"

namespace research_test {
namespace {

// The probe's exit status, or 128 + the signal that ended it.
int run_probe(const char* mode) {
    fresh_directory directory;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(KAVRI_TEST_LOAD_PROBE, KAVRI_TEST_LOAD_PROBE, KAVRI_TEST_LIBRARY, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SharedLibrary, LoadingFindsALocalDeviceAndExitWhileConnectedEndsCleanly) {
    EXPECT_EQ(run_probe("exit"), 0);
}

TEST(SharedLibrary, ExitAfterClosingTheLibraryEndsCleanly) {
    EXPECT_EQ(run_probe("dlclose"), 0);
}

}  // namespace
}  // namespace research_test
