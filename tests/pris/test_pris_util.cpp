// Platform helpers of the service and its log lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

TEST(pris_util, uuid_from_the_kernel_fills_36_characters) {
    char buffer[64];
    // The fill leaves no zero byte behind, so a length of 36 has to come from a terminator that
    // the call wrote itself.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(pr_ipc_util::get_uuid(buffer, sizeof buffer));
    EXPECT_EQ(std::strlen(buffer), 36u);
    EXPECT_EQ(buffer[8], '-');
    EXPECT_EQ(buffer[14], '4');  // a random (version 4) UUID
    // 37 bytes is the smallest buffer that holds all 36 characters and their terminator, so this
    // call covers the exact fit.
    char other[37];
    EXPECT_TRUE(pr_ipc_util::get_uuid(other, sizeof other));
    EXPECT_EQ(std::strlen(other), 36u);
    EXPECT_STRNE(buffer, other);
}

// The buffer is one byte short of the full text and its terminator, so the last character is
// dropped and 35 remain. Seeding twice with 1234 makes the next rand() value known. If the call
// drew from the generator or reseeded it, the value read afterwards would differ from the saved
// one.
TEST(pris_util, uuid_in_36_bytes_is_the_formatted_one_cut_and_leaves_rand_alone) {
    std::srand(1234);
    const int expected = std::rand();
    std::srand(1234);
    char buffer[36];
    EXPECT_TRUE(pr_ipc_util::get_uuid(buffer, sizeof buffer));
    EXPECT_EQ(std::rand(), expected) << "the host's generator was reseeded";
    EXPECT_EQ(std::strlen(buffer), 35u);
    EXPECT_EQ(buffer[8], '-');
    EXPECT_EQ(buffer[13], '-');
    EXPECT_EQ(buffer[14], '4');
    EXPECT_EQ(buffer[18], '-');
    // Index 19 opens the fourth group. Its two top bits are fixed at binary 10 in a standard
    // random UUID, which leaves only the digits 8, 9, a and b.
    EXPECT_TRUE(buffer[19] == '8' || buffer[19] == '9' || buffer[19] == 'a' || buffer[19] == 'b');
    // The process id sits in the last group, as eight hex digits.
    char pid[16];
    std::snprintf(pid, sizeof pid, "%08x", unsigned(getpid()));
    // The last group starts at 24, after groups of 8, 4, 4 and 4 digits and four dashes. The cut
    // takes the last of its twelve digits, so the eight compared here are still whole. A process
    // id of 4660 would read 00001234.
    EXPECT_EQ(std::string(buffer + 24, 8), std::string(pid));
}

TEST(pris_util, terminated_copy_keeps_size_minus_one_characters) {
    char destination[8];
    std::memset(destination, 'x', sizeof destination);
    EXPECT_EQ(pr_ipc_util::terminated_strncpy(destination, "a longer source", sizeof destination), destination);
    EXPECT_STREQ(destination, "a longe");
    char untouched[2] = {'y', 'y'};
    // With a size of zero there is no room even for a terminator, so the destination must not be
    // written at all.
    pr_ipc_util::terminated_strncpy(untouched, "abc", 0);
    EXPECT_EQ(untouched[0], 'y');
    char padded[6];
    std::memset(padded, 'x', sizeof padded);
    pr_ipc_util::terminated_strncpy(padded, "ab", sizeof padded);
    // The unused rest is filled with zeros, as strncpy does. memcmp looks at all six bytes, where
    // a string comparison would stop at the first zero.
    EXPECT_EQ(std::memcmp(padded, "ab\0\0\0\0", 6), 0);
}

TEST(pris_util, process_name_of_a_process_that_does_not_exist_is_empty) {
    char name[64] = "unchanged";
    EXPECT_EQ(platform_get_process_name_utf8(0x3ffffff0, name, sizeof name), 0u);
    // The test's own process certainly exists, so the null buffer here and the zero size below are
    // the only reasons for a result of 0.
    EXPECT_EQ(platform_get_process_name_utf8(getpid(), nullptr, 8), 0u);
    EXPECT_EQ(platform_get_process_name_utf8(getpid(), name, 0), 0u);
    char path[8];
    EXPECT_FALSE(get_process_path(path, sizeof path, getpid())) << "the path does not fit 8 bytes";
}

// A small program copied under the name "application", run, and named.
TEST(pris_util, process_name_is_cut_to_the_buffer) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char directory[] = "/tmp/pris-util-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string program = std::string(directory) + "/application";
    {
        // The inner block closes both streams before the fork. Otherwise the tail of the copy
        // could still sit in the stream's buffer, and Linux refuses to execute a file that is open
        // for writing.
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        ASSERT_TRUE(in.good() && out.good());
        out << in.rdbuf();
    }
    // A file created through ofstream has no execute permission, and execl would fail without it.
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(program.c_str(), "application", "30", static_cast<char*>(nullptr));
        // _exit ends the failed child without running the exit handlers or flushing the stdio
        // buffers it inherited from the test process.
        _exit(127);
    }
    // The name is the exec'd one once /proc shows it.
    char name[8] = {};
    size_t length = 0;
    // Until execl takes effect the child still carries the test program's name, so the name is
    // polled for about two seconds at least. The child sleeps for 30 seconds and outlives the
    // polling.
    for (int tries = 0; tries < 2000; ++tries) {
        length = platform_get_process_name_utf8(child, name, sizeof name);
        if (std::string(name) == "applica") break;
        usleep(1000);
    }
    // The child is reaped so that no zombie stays behind, and the file is removed first because
    // rmdir accepts only an empty directory.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(program.c_str());
    rmdir(directory);
    EXPECT_STREQ(name, "applica");
    // The returned length counts the characters stored, 7, and not the 11 of the full name.
    EXPECT_EQ(length, 7u);
}

TEST(pris_util, compare_and_swap_stores_only_over_the_expected_value) {
    int a = 0, b = 0;
    void* volatile location = &a;
    // The new value comes before the expected one. The location holds the address of a, so
    // expecting b fails and must leave it unchanged.
    EXPECT_FALSE(atomic_compare_and_swap_pointer(&location, &b, &b));
    EXPECT_EQ(location, &a);
    EXPECT_TRUE(atomic_compare_and_swap_pointer(&location, &b, &a));
    EXPECT_EQ(location, &b);
    EXPECT_EQ(platform_string_compare(L"Gaze", L"gaze", true), 0);
    EXPECT_NE(platform_string_compare(L"Gaze", L"gaze", false), 0);
}

TEST(pris_log_lines, a_line_carries_tag_thread_source_message_and_function) {
    log_capture log;
    const pris_log_t sink = log.sink();
    pris_log::logf(&sink, PRIS_LOG_LEVEL_WARNING, "device-3", "server", 120, "server_listen", "value %d", 42);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, PRIS_LOG_LEVEL_WARNING);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "[device-3] [ThreadID=%lx] server(120): \"value 42\" in function \"server_listen\"",
                  pr_ipc_util::get_current_thread_id());
    EXPECT_EQ(lines[0].text, expected);

    // Messages are cut at 511 characters, lines at 1023.
    const std::string long_text(2000, 'm');
    pris_log::logf(&sink, PRIS_LOG_LEVEL_ERROR, "t", "f", 1, "g", "%s", long_text.c_str());
    const std::string cut = log.lines().back().text;
    // Finding the closing quote right after 511 characters shows that the message alone is cut and
    // that the text around it survives.
    EXPECT_NE(cut.find(std::string(511, 'm') + "\""), std::string::npos);
    EXPECT_EQ(cut.find(std::string(512, 'm')), std::string::npos);

    // No callback, no formatting and no crash.
    const pris_log_t silent = {nullptr, nullptr, nullptr};
    pris_log::logf(&silent, PRIS_LOG_LEVEL_ERROR, "t", "f", 1, "g", "x");
    pris_log::logf(nullptr, PRIS_LOG_LEVEL_ERROR, "t", "f", 1, "g", "x");
}

TEST(pris_log_lines, component_lines_arrive_tagged_prp_at_mapped_levels) {
    log_capture log;
    const pris_log_t sink = log.sink();
    const logging_setup setup = pris_prp_logging(&sink);
    const logging_setup common = pris_common_logging(&sink);
    EXPECT_EQ(setup.log, prp_log_to_pris_log);
    EXPECT_STREQ(setup.source, "prp");
    EXPECT_STREQ(common.source, "pris");
    const struct {
        logging_level in;
        pris_log_level_t out;
    } levels[] = {{LOGGING_LEVEL_ERROR, PRIS_LOG_LEVEL_ERROR},     {LOGGING_LEVEL_WARNING, PRIS_LOG_LEVEL_WARNING},
                  {LOGGING_LEVEL_INFORMATION, PRIS_LOG_LEVEL_INFORMATION}, {LOGGING_LEVEL_DEBUG, PRIS_LOG_LEVEL_DETAIL},
                  {LOGGING_LEVEL_TRACE, PRIS_LOG_LEVEL_DETAIL},    {7, PRIS_LOG_LEVEL_ERROR}};
    for (const auto& level : levels) {
        // Each level is read back from the newest line. Debug and trace share one level, and the
        // unknown value 7 is reported as an error instead of being dropped.
        log_builder(common, level.in, create_tags(0, "PRP", (const char*)nullptr), nullptr, "file", "function", 3,
                    "component line");
        EXPECT_EQ(log.lines().back().level, level.out);
    }
    EXPECT_EQ(log.lines().back().text.rfind("[PRP] [ThreadID=", 0), 0u);
    EXPECT_NE(log.lines().back().text.find("component line"), std::string::npos);
}

extern "C" int pris_header_check(void);

TEST(pris_log_lines, error_names) {
    EXPECT_GT(pris_header_check(), 0);
    EXPECT_STREQ(pris_string_from_error(PRIS_ERROR_INVALID_PARAMETER), "PRIS_ERROR_INVALID_PARAMETER");
    EXPECT_STREQ(pris_string_from_error(PRIS_ERROR_INTERNAL), "PRIS_ERROR_INTERNAL");
    // A code without a name yields a text with its value in hexadecimal, not a null pointer.
    EXPECT_STREQ(pris_string_from_error(pris_error_t(9)), "Undefined pris error (0x9).");
}

}  // namespace
}  // namespace pris_test
