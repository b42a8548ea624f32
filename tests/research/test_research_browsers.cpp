// The file and local browsers, each polled the way the browser thread polls it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "research/browser/browser.h"
#include "research_fixture.h"

namespace research_test {
namespace {

struct reported {
    std::string address;
    std::string browser;
};

// The browser callback carries no user pointer, so the running test's list is reached through this
// global. It is set between SetUp and TearDown, and collect uses it unchecked, so polls belong
// inside that span.
std::vector<reported>* reports = nullptr;

void collect(const char* address, const char* browser_name) { reports->push_back({address, browser_name}); }

class Browsers : public ::testing::Test {
protected:
    void SetUp() override { reports = &seen; }
    void TearDown() override { reports = nullptr; }

    std::vector<std::string> poll(eyetrackerbrowser* browser) {
        // Cleared first, so the result holds this poll's reports alone. The browser names stay in
        // seen for the test to look at afterwards.
        seen.clear();
        EXPECT_EQ(eyetrackerbrowser_poll(browser, 100), KAVRI_RYN_STATUS_OK);
        std::vector<std::string> addresses;
        for (const reported& r : seen) addresses.push_back(r.address);
        return addresses;
    }

    fresh_directory directory;
    std::vector<reported> seen;
};

using FileBrowser = Browsers;

void append(const std::string& text) {
    // The name is relative, so this writer and the browser meet only in the same working
    // directory. The stream closes on return, which puts the text on disk before the next poll.
    std::ofstream file("eyetrackers.txt", std::ios::app | std::ios::binary);
    file << text;
}

TEST_F(FileBrowser, ReportsEachLineOnceAndLinesAppendedLater) {
    append("kavri-prp://one\nqet-tcp://127.0.0.5\r\n\nkavri-ktp://last");
    eyetrackerbrowser* b = filebrowser_create(collect, "eyetrackers.txt");
    ASSERT_NE(b, nullptr);
    // Lines are split at the newline alone: the carriage return stays in the address, the empty
    // line is reported as an empty address, and the last line is reported though no newline ends
    // it yet.
    EXPECT_EQ(poll(b), (std::vector<std::string>{"kavri-prp://one", "qet-tcp://127.0.0.5\r", "", "kavri-ktp://last"}));
    EXPECT_EQ(seen[0].browser, "File browser");
    EXPECT_EQ(poll(b), std::vector<std::string>{});
    append("\nkavri-prp://later\n");
    // The unfinished last line was already reported, so the newline that now ends it reads as an
    // empty line of its own.
    EXPECT_EQ(poll(b), (std::vector<std::string>{"", "kavri-prp://later"}));
    EXPECT_EQ(poll(b), std::vector<std::string>{});
    filebrowser_destroy(b);
}

TEST_F(FileBrowser, LongLinesComeInPiecesOf999) {
    const std::string exact(999, 'a'), longer(1500, 'b');
    append(exact + "\n" + longer + "\n" + std::string(1998, 'c') + "\n");
    eyetrackerbrowser* b = filebrowser_create(collect, "eyetrackers.txt");
    // A line of exactly 999 characters gives one piece and no empty one after it. 1500 gives 999
    // and 501, and 1998 gives two full pieces, again with nothing left over.
    EXPECT_EQ(poll(b), (std::vector<std::string>{exact, longer.substr(0, 999), longer.substr(999),
                                                 std::string(999, 'c'), std::string(999, 'c')}));
    filebrowser_destroy(b);
}

TEST_F(FileBrowser, WithoutAFileNothingIsReportedEvenWhenOneAppearsLater) {
    eyetrackerbrowser* b = filebrowser_create(collect, "eyetrackers.txt");
    // Creation succeeds without the file, so a caller can't learn of its absence from the handle.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(poll(b), std::vector<std::string>{});
    append("kavri-prp://one\n");
    EXPECT_EQ(poll(b), std::vector<std::string>{});
    filebrowser_destroy(b);
    EXPECT_EQ(eyetrackerbrowser_poll(nullptr, 100), KAVRI_RYN_STATUS_OK);
}

// An abstract local socket that listens, as a legacy tracker's does.
class listening_socket {
public:
    explicit listening_socket(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which is what puts the name in Linux's abstract
        // namespace. No file is created, and the name goes away with the socket.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // Every byte within the length belongs to an abstract name, so the length stops right
        // after it. Passing the full structure size would bind a different name, padded with
        // zeros. "KAVRI-x" counts as 1 + 7 bytes after the family field.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 4) == 0;
    }
    explicit listening_socket(const char* host, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        // Lets the fixed port be bound again while connections from an earlier run still linger in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ok_ = fd_ >= 0 && inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
              bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
    }
    ~listening_socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class LocalBrowser : public Browsers {
protected:
    void SetUp() override {
        Browsers::SetUp();
        kavri_api_t* api = nullptr;
        ASSERT_EQ(kavri_api_create(&api, nullptr, nullptr), KAVRI_ERROR_NO_ERROR);
        vl_api_context = api;
    }
    void TearDown() override {
        // The global is emptied before the context is destroyed, so no later reader of it can pick
        // up a freed pointer.
        kavri_api_destroy(vl_api_context.exchange(nullptr));
        Browsers::TearDown();
    }
};

TEST_F(LocalBrowser, ReportsEveryLocalDeviceAtEveryPoll) {
    listening_socket legacy("KAVRI-x");
    listening_socket probed(KAVRI_LOCAL_PROBE_ADDRESS, 4455);
    ASSERT_TRUE(legacy.ok());
    ASSERT_TRUE(probed.ok());
    auto runtime = start_runtime("served", "KS-1");
    ASSERT_NE(runtime, nullptr);
    eyetrackerbrowser* b = velmo_browser_create(collect);
    ASSERT_NE(b, nullptr);
    // The order is part of the check: the legacy socket with its "KAVRI-" prefix dropped, then the
    // probed address, then the runtime.
    const std::vector<std::string> expected = {"kavri-ktp://x", std::string("qet-tcp://") + KAVRI_LOCAL_PROBE_ADDRESS,
                                               "kavri-prp://served"};
    // Unlike the file browser, this one keeps no memory of what it has told, so the same three
    // addresses must come back in each cycle.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(poll(b), expected) << cycle;
        for (const reported& r : seen) EXPECT_EQ(r.browser, "Local browser");
    }
    velmo_browser_destroy(b);
}

TEST_F(LocalBrowser, WithoutAContextThePollFailsAndReportsNothing) {
    listening_socket legacy("KAVRI-x");
    kavri_api_t* api = vl_api_context.exchange(nullptr);
    eyetrackerbrowser* b = velmo_browser_create(collect);
    seen.clear();
    EXPECT_EQ(eyetrackerbrowser_poll(b, 100), KAVRI_RYN_STATUS_VL_INVALID_PARAMETER);
    EXPECT_TRUE(seen.empty());
    velmo_browser_destroy(b);
    // Put back so that TearDown has the context to destroy.
    vl_api_context = api;
}

}  // namespace
}  // namespace research_test
