// Finding local platform runtimes in the socket table, and the process facts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prp_client/prp_client_internal.h"

namespace {

// Flattens each log call into one string, source, message and tags joined by bars, so that a test
// can compare a whole line. setup hands out the object's own address, so the object must stay in
// place while that setup is in use.
struct log_capture {
    std::vector<std::string> lines;
    static void log(logging_level, void* user_data, const char* source, const char* message,
                    logging_tag_list tags, const logging_metadata*) {
        std::string line = std::string(source ? source : "") + "|" + message;
        for (uint32_t i = 0; i < tags.count; ++i) line += std::string("|") + tags.tags[i];
        static_cast<log_capture*>(user_data)->lines.push_back(line);
    }
    logging_setup setup() { return {log, nullptr, "VMC", this}; }
};

void collect(const char* url, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(url);
}

class prp_client_socket_table : public ::testing::Test {
protected:
    std::string path_;
    void SetUp() override {
        std::string name = ::testing::TempDir() + "prp_unix_XXXXXX";
        // mkstemp replaces the six X characters in the string itself, so name holds the real path
        // afterwards. Only the path is needed, because write reopens the file by name.
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Mode "w" truncates the file, so each call replaces the table and a test can go through
    // several of them.
    void write(const std::string& text) {
        FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
};

const char* header = "Num       RefCount Protocol Flags    Type St Inode Path\n";

// Eight fields separated by single blanks, with the flags fourth and the path last. A leading @ is
// how the kernel prints the zero byte that begins an abstract socket name.
std::string row(const char* flags, const std::string& path) {
    return std::string("0000000000000000: 00000002 00000000 ") + flags + " 0001 01 123456 " + path +
           "\n";
}

TEST_F(prp_client_socket_table, reports_listening_runtime_sockets_only) {
    // URLs come out in table order. The bare prefix gives a URL with an empty name, and the name
    // with a blank is kept whole, so the path runs to the end of the line.
    write(std::string(header) + row("00010000", "@KAVRIPRP-abc") +       // listening runtime
          row("00000000", "@KAVRIPRP-connected") +                       // not listening
          row("00010000", "@KAVRI-legacy") +                             // another prefix
          row("00010000", "@KAVRIPRP-") +                                // prefix alone
          row("00010000", "/run/some.sock") + row("00010000", "@KAVRIPRP-x y"));
    std::vector<std::string> urls;
    log_capture log;
    EXPECT_EQ(platform_enumerate_devices_in(path_.c_str(), log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://abc", "kavri-prp://", "kavri-prp://x y"}));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(prp_client_socket_table, flags_are_the_fourth_field_however_blanks_run) {
    // In the first line runs of blanks count as one separator, so the fourth field is 00010000.
    // The second line has that value in its first field and 0 in its fourth, so it is not a
    // listener.
    write("0:   2 0    00010000 1 1 1 @KAVRIPRP-spaced\n"
          "00010000 0: 2 0 0 1 1 @KAVRIPRP-flags-first\n");
    std::vector<std::string> urls;
    log_capture log;
    EXPECT_EQ(platform_enumerate_devices_in(path_.c_str(), log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://spaced"}));
}

// A line longer than the read buffer arrives in pieces; a piece that starts with
// the prefix makes a URL of 12 + the rest, which may not exceed 255 characters.
TEST_F(prp_client_socket_table, url_length_limit) {
    // These 255 characters fill the first piece exactly, so the next piece starts with the prefix.
    const std::string first_piece(255, 'p');
    // 12 + 243 is 255 and still fits; 12 + 244 is 256 and fails. With 246 the prefix and the rest
    // are 255 characters, a full piece without its newline. Even the length that fits adds no URL
    // of its own.
    struct {
        size_t rest;
        prp_error_t result;
    } cases[] = {{243, PRP_ERROR_NO_ERROR}, {244, PRP_ERROR_INTERNAL}, {246, PRP_ERROR_INTERNAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        write(std::string(header) + row("00010000", "@KAVRIPRP-before") + first_piece + "KAVRIPRP-" +
              std::string(c.rest, 'n') + "\n" + row("00010000", "@KAVRIPRP-after"));
        std::vector<std::string> urls;
        log_capture log;
        EXPECT_EQ(platform_enumerate_devices_in(path_.c_str(), log.setup(), collect, &urls), c.result);
        if (c.result == PRP_ERROR_NO_ERROR) {
            EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://before", "kavri-prp://after"}));
            EXPECT_TRUE(log.lines.empty());
        } else {
            // What was reported stays reported; nothing after the bad line is read.
            EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://before"}));
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], "VMC|PRP_ERROR_INTERNAL (00000001)|prp");
        }
    }
}

// A table that cannot be opened counts as an empty one, not as an error.
TEST_F(prp_client_socket_table, missing_table_reports_nothing_and_succeeds) {
    std::vector<std::string> urls;
    log_capture log;
    EXPECT_EQ(platform_enumerate_devices_in("/nonexistent/net/unix", log.setup(), collect, &urls),
              PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(urls.empty());
}

// Binds in the Linux abstract namespace: the memset leaves the first path byte zero and the name
// follows it. No file is created, and the socket disappears with its last descriptor. Returns -1
// with the descriptor closed if bind or listen fails.
int bind_abstract(const std::string& name, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length ends with the name, since zero bytes after it would become part of an abstract
    // name. For KAVRI-legacy that is 2 + 1 + 12 = 15.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    if (listening && listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The test runs in a network namespace of its own, so the table holds only its sockets.
TEST(prp_client_discovery, finds_listening_sockets_of_this_namespace) {
    int runtime = bind_abstract("KAVRIPRP-runtime-one", true);
    int second = bind_abstract("KAVRIPRP-runtime-two", true);
    int bound_only = bind_abstract("KAVRIPRP-not-listening", false);
    int legacy = bind_abstract("KAVRI-legacy", true);
    ASSERT_GE(runtime, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(bound_only, 0);
    ASSERT_GE(legacy, 0);

    std::vector<std::string> urls;
    log_capture log;
    EXPECT_EQ(prp_client_enumerate_devices(log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    // The order of the table need not be the order of creation.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://runtime-one", "kavri-prp://runtime-two"}));
    EXPECT_TRUE(log.lines.empty());

    close(second);
    urls.clear();
    EXPECT_EQ(prp_client_enumerate_devices(log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(urls, (std::vector<std::string>{"kavri-prp://runtime-one"}));
    close(runtime);
    close(bound_only);
    close(legacy);
}

TEST(prp_client_discovery, other_endpoint_kinds_find_nothing) {
    std::vector<std::string> urls;
    log_capture log;
    EXPECT_EQ(platform_enumerate_qvr_devices(log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(platform_enumerate_binders_devices(log.setup(), collect, &urls), PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(urls.empty());
}

// Returns the decoded characters without the terminator and checks each call for the guard and the
// byte count. area is in bytes: 512 gives 128 entries plus the guard. The non-zero filling means
// that a zero found below was written by the decoder.
std::vector<uint32_t> decode(const std::string& cmdline, size_t area = 512, size_t* length = nullptr) {
    std::vector<uint32_t> name(area / 4 + 1, 0xAAAAAAAAu);  // one guard entry past the area
    size_t bytes = 0;
    EXPECT_TRUE(platform_decode_process_name(cmdline.data(), cmdline.size(), name.data(), area, &bytes));
    if (length != nullptr) *length = bytes;
    EXPECT_EQ(name[area / 4], 0xAAAAAAAAu) << "wrote past the area";
    size_t count = 0;
    while (count < area / 4 && name[count] != 0) ++count;
    EXPECT_EQ(bytes, (count + 1) * 4);
    return std::vector<uint32_t>(name.begin(), name.begin() + long(count));
}

std::vector<uint32_t> chars(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

TEST(prp_client_process_name, base_name_as_32_bit_characters) {
    size_t length = 0;
    // The length is passed explicitly because the string holds zero bytes between its arguments.
    // Only the first argument counts, and 7 characters plus the terminator make 32 bytes.
    EXPECT_EQ(decode(std::string("tracker\0--flag\0", 15), 512, &length), chars("tracker"));
    EXPECT_EQ(length, 32u);

    // A trailing slash is dropped unless it is the whole name, and an empty first argument becomes
    // a dot. A bad byte turns into 0xFFFD without swallowing the next one, so the bracket after C3
    // survives, while a sequence cut off by the end yields nothing.
    struct {
        std::string cmdline;
        std::vector<uint32_t> name;
    } cases[] = {
        {std::string("/usr/bin/kavri-app\0arg\0", 23), chars("kavri-app")},
        {"./relative/dir/", chars("dir")},
        {"/", chars("/")},
        {std::string("\0second\0", 8), chars(".")},
        {"caf\xc3\xa9", {'c', 'a', 'f', 0xE9}},                  // two-byte sequence
        {"\xe2\x82\xac" "5", {0x20AC, '5'}},                        // three-byte sequence
        {"\xf0\x9f\x98\x80", {0x1F600}},                            // four-byte sequence
        {"ab\xe2\x82", chars("ab")},                                // cut short by the end
        {"a\xc3(b", {'a', 0xFFFD, '(', 'b'}},                       // bad continuation byte
        {"\x80x", {0xFFFD, 'x'}},                                   // stray continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        EXPECT_EQ(decode(c.cmdline), c.name);
    }
}

TEST(prp_client_process_name, long_name_is_cut_to_the_area) {
    size_t length = 0;
    const std::vector<uint32_t> name = decode(std::string(200, 'n'), 512, &length);
    EXPECT_EQ(name.size(), 127u);
    EXPECT_EQ(length, 512u);  // the terminator takes the area's last four bytes
    // Eight bytes hold two entries, one character and the terminator.
    EXPECT_EQ(decode(std::string(3, 'n'), 8), chars("n"));
}

TEST(prp_client_process_name, reads_this_process) {
    uint32_t name[128];
    // The path length starts at 99 so that the zero expected below has to be written by the call.
    size_t name_length = 0, path_length = 99;
    char path[16];
    ASSERT_TRUE(platform_get_process_name(name, sizeof name, &name_length, path, sizeof path, &path_length));
    std::string ascii;
    for (size_t i = 0; name[i] != 0; ++i) ascii += char(name[i]);
    EXPECT_EQ(ascii, std::string(program_invocation_short_name).substr(0, 127));
    EXPECT_EQ(name_length, (ascii.size() + 1) * 4);
    EXPECT_EQ(path_length, 0u);
    EXPECT_EQ(platform_get_pid(), int32_t(getpid()));
}

}  // namespace
