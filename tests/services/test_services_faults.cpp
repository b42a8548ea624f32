// A misbehaving service: late, cut, corrupt and closed answers, and a
// listener of another user.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "services_fixture.h"

namespace services_test {
namespace {

using rule_t = velmo_standin::rule_t;

TEST_F(LinkTest, NoAnswerInTimeTimesOutAndTheLateAnswerDoesNotSpoilTheNextRequest) {
    // Set before init, which has to keep it. With the default of three seconds the answer, 400 ms
    // late, would still be in time and the first request would succeed.
    link_.response_timeout_us = 200000;
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t slow;
    slow.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    // One use only, so the second request is answered without delay.
    slow.uses = 1;
    slow.delay = 400ms;
    standin_.add_rule(slow);
    services_display_info_t info = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The late answer is in the channel before the next request goes out.
    const auto written = std::chrono::steady_clock::now() + 5s;
    while (standin_.pending() != 0 && std::chrono::steady_clock::now() < written) std::this_thread::yield();
    // Tells a drained queue from a loop that ran into its deadline. If the late answer were still
    // pending, the next request would not meet it and the test would prove nothing.
    ASSERT_EQ(standin_.pending(), 0u);

    // The new name separates the two answers: reading the stale one would give the old name
    // instead of "Second".
    standin_.set_display_info("Second", 3, 4);
    ASSERT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Second");
    // A further request of another kind shows that requests and answers are still in step.
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NO_ERROR);
}

// SetUp left response_timeout_us at zero and this test does not touch it, so the link's own
// default applies. The lower bound is the real check; the upper one leaves room for a slow
// machine.
TEST_F(LinkTest, TheDefaultWaitIsThreeSeconds) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t silent;
    silent.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
    silent.silent = true;
    standin_.add_rule(silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_TIMED_OUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(LinkTest, AnAnswerCutAcrossWritesIsReassembled) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    // Inside the header, right after it, one byte into the body, one byte short.
    for (size_t cut : {3u, 12u, 13u, 40u}) {
        // Name and first value follow the cut, for example "Panel 13" and 13, so an answer left
        // over from an earlier round cannot pass for the current one.
        standin_.set_display_info("Panel " + std::to_string(cut), static_cast<int32_t>(cut), 7);
        rule_t split;
        split.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
        split.uses = 1;
        split.split_at = cut;
        // The pause lets the link read the first piece alone. Without it both pieces could arrive
        // in one read and nothing would need reassembling. It stays far below the default wait, so
        // no timeout interferes.
        split.split_delay = 60ms;
        standin_.add_rule(split);
        services_display_info_t info = {};
        ASSERT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR) << cut;
        EXPECT_EQ(std::string(info.name), "Panel " + std::to_string(cut));
        EXPECT_EQ(info.value1, static_cast<int32_t>(cut));
    }
}

// The first start is answered with a damaged frame, the second normally because the rule has one
// use. The second can succeed only if no bytes of the damaged frame are left in front of its
// answer.
TEST_F(LinkTest, ABadMagicIsInvalidDataAndTheNextRequestStartsAfresh) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t corrupt;
    corrupt.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
    corrupt.uses = 1;
    corrupt.bad_magic = true;
    standin_.add_rule(corrupt);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_INVALID_DATA);
    // The flag follows a confirmed start, not a sent request.
    EXPECT_FALSE(link_.headpose_active);
    EXPECT_GE(log_count("VLSP_ERROR_INVALID_DATA"), 1u);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NO_ERROR);
}

TEST_F(LinkTest, AClosedCommandConnectionIsALostConnectionUntilReconnected) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t close;
    close.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    close.uses = 1;
    close.close = true;
    standin_.add_rule(close);
    services_display_info_t info = {};
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_CONNECTION_FAILED);
    // Reconnecting takes only the link, with no services_term before it, so the device URL and the
    // callbacks have to be the ones kept from init.
    ASSERT_EQ(services_reconnect(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
}

// The stand-alone stand-in started under another user, as someone else's
// listener at the service's name would be. The program is opened before the
// privileges go and started from that descriptor, so that the checkout may
// lie in a directory the other user cannot enter.
class ForeignListenerTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        standin_.stop_thread();
        standin_.stop();
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            int status = 0;
            waitpid(child_, &status, 0);
        }
        LinkTest::TearDown();
    }

    // Whether this process may become `user` (a user namespace maps only some).
    static bool user_available(uid_t user) {
        if (geteuid() != 0) return false;
        FILE* map = std::fopen("/proc/self/uid_map", "r");
        // A kernel without user namespaces has no such file, and there root may become any user.
        if (map == nullptr) return true;
        unsigned long inside = 0, outside = 0, count = 0;
        bool mapped = false;
        // A map line gives the first id inside, the first id outside and a count. With "0 1000 1"
        // only id 0 is mapped: 65534 - 0 is not below 1, so the answer is no. Testing user >=
        // inside first keeps the unsigned subtraction from wrapping.
        while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
            mapped = mapped || (user >= inside && user - inside < count);
        std::fclose(map);
        return mapped;
    }

    // Starts the stand-in as user and group 65534. Empty on success, else why not.
    std::string start_as_other_user(const char* program) {
        // Close-on-exec works here because the program is a binary. A script started from such a
        // descriptor would fail, as its interpreter could no longer open it.
        const int exe = open(program, O_RDONLY | O_CLOEXEC);
        if (exe < 0) return std::string("cannot open ") + program + ": " + std::strerror(errno);
        int report[2];
        // Close-on-exec is what signals success: a working exec closes the child's write end, and
        // the parent then reads end of file.
        if (pipe2(report, O_CLOEXEC) != 0) {
            close(exe);
            return std::string("pipe: ") + std::strerror(errno);
        }
        child_ = fork();
        if (child_ == 0) {
            // Raw calls only: after fork only this thread exists.
            auto fail = [&](const char* what) {
                char text[160];
                const int n = std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(errno));
                if (n > 0) (void)!write(report[1], text, static_cast<size_t>(n));
                // _exit skips the exit handlers and stdio buffers inherited from the test process,
                // which would otherwise run or be flushed twice.
                _exit(127);
            };
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            if (chdir("/") != 0) fail("chdir /");
            // The user id goes last: once it is no longer root, the process may not change its
            // groups.
            if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, 65534) != 0 ||
                syscall(SYS_setuid, 65534) != 0)
                fail("becoming user 65534");
            char* const argv[] = {const_cast<char*>(program), nullptr};
            // Returns only on failure, so the line after it is reached just then.
            syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
            fail("starting the stand-in");
        }
        close(exe);
        // The parent must drop its own write end, or the read below would never see end of file
        // and would hang after a successful start.
        close(report[1]);
        if (child_ < 0) {
            close(report[0]);
            return std::string("fork: ") + std::strerror(errno);
        }
        // The pipe closes with the successful exec, or carries the reason.
        char text[160];
        ssize_t n;
        do {
            // Blocks until the child has either started the program, giving 0 bytes, or written
            // its reason. In the second case child_ stays set, and TearDown reaps the child.
            n = read(report[0], text, sizeof text);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    }

    // True once something listens at the service's name; false at once when
    // the child has gone, or after 5 s.
    bool wait_for_listener() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const char name[] = "velmoservices";
            // The name lies in the abstract namespace: sun_path begins with a zero byte, and the
            // 13 characters follow without a terminator. The length must be exact, here 2 + 1 + 13
            // = 16 on Linux, because trailing zeros would count as part of the name.
            std::memcpy(address.sun_path + 1, name, sizeof name - 1);
            const socklen_t length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
            close(fd);
            if (up) return true;
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                // The child is reaped now, and its process id may be given to another process, so
                // TearDown must not signal it.
                child_ = -1;
                ADD_FAILURE() << "the stand-in ended before it listened (status " << status << ")";
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    pid_t child_ = -1;
};

TEST_F(ForeignListenerTest, ALinkRefusesAListenerOfAnotherUserAndSaysSo) {
    if (!user_available(65534)) GTEST_SKIP() << "starting a process of another user needs root";
    const std::string failed = start_as_other_user(VELMO_STANDIN_PATH);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(wait_for_listener());
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(link_.sif, nullptr);
    // One line exactly, although the link has two channels to the service.
    EXPECT_EQ(log_count("listener runs as user 65534"), 1u);
}

}  // namespace
}  // namespace services_test
