// Local device discovery. Every test case runs in a network namespace of its
// own, so its sockets and ports are the only ones there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// An abstract local socket, bound and listening or only bound.
class local_socket {
public:
    // The socket lives exactly as long as this object. Check ok() before relying on it, since the
    // constructor only records a failure.
    local_socket(const std::string& name, bool listening) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        // Copying from the second byte leaves sun_path[0] zero, which is what makes the name
        // abstract: no file is created, and the name goes away with the socket.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // The length must stop at the end of the name, because every byte it covers counts as part
        // of an abstract name. For "KAVRI-own" it is the offset of sun_path plus 1 plus 9.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // Without listen the name is taken, but a connect to it is refused.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              (!listening || listen(fd_, 4) == 0);
    }
    ~local_socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A listener on host:4455, as a legacy tracker on the network.
class tcp_listener {
public:
    explicit tcp_listener(const char* host) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(4455);
        // The kernel completes connections into the backlog, so a probe can connect although
        // nothing here ever calls accept.
        ok_ = fd_ >= 0 && inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
              bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
    }
    ~tcp_listener() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

struct found {
    std::vector<std::string> urls;
    bool guarded_inside = false;
    // Must be set before an enumeration, since receive queries it from inside the callback.
    kavri_api_t* api = nullptr;
    static void receive(const char* url, void* context) {
        auto* self = static_cast<found*>(context);
        self->urls.push_back(url);
        // rfind with position 0 matches only at the start, so this is a prefix test. Only the two
        // legacy schemes update the flag; a kavri-prp URL leaves it as it was.
        if (std::string(url).rfind("kavri-ktp://", 0) == 0 || std::string(url).rfind("qet-tcp://", 0) == 0)
            self->guarded_inside = is_callback_in_progress(self->api);
    }
};

class discovery : public ::testing::Test {
protected:
    void SetUp() override {
        kavri_custom_log_t l = logs.custom();
        ASSERT_EQ(kavri_api_create(&api, nullptr, &l), KAVRI_ERROR_NO_ERROR);
        result.api = api;
    }
    // Runs before the members are destroyed, so the log sink is still there while the context
    // shuts down.
    void TearDown() override { EXPECT_EQ(kavri_api_destroy(api), KAVRI_ERROR_NO_ERROR); }

    // Starts from an empty list so that each result stands alone; guarded_inside is not reset.
    kavri_error_t enumerate(uint32_t flags) {
        result.urls.clear();
        return kavri_enumerate_local_device_urls_ex(api, found::receive, &result, flags);
    }

    kavri_api_t* api = nullptr;
    log_sink logs;
    found result;
};

TEST_F(discovery, arguments) {
    EXPECT_EQ(enumerate(0), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_enumerate_local_device_urls_ex(api, nullptr, nullptr, 8), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri", "KAVRI_ERROR_INVALID_PARAMETER"), 2u);
    // Without a context there is no log to write to, so these two calls fail with the same error
    // but the count of error lines stays at 2.
    EXPECT_EQ(kavri_enumerate_local_device_urls_ex(nullptr, found::receive, &result, 8),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_enumerate_local_device_urls(nullptr, found::receive, &result), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(result.urls.empty());
    EXPECT_EQ(logs.error_lines(), 2u);
}

// Flag 8 selects the local sockets. The bound-only socket and both TCP listeners are present but
// must not show up, while the runtime is listed after the legacy device.
TEST_F(discovery, local_sockets_only_probe_nothing) {
    local_socket listening("KAVRI-tracker-one", true);
    local_socket bound("KAVRI-bound-only", false);
    tcp_listener loopback("127.0.0.1");
    tcp_listener local(KAVRI_LOCAL_PROBE_ADDRESS);
    ASSERT_TRUE(listening.ok() && bound.ok() && loopback.ok() && local.ok());
    fake runtime("kavri-prp://runtime-one");
    ASSERT_TRUE(runtime.start());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(enumerate(8), KAVRI_ERROR_NO_ERROR);
    // The limit sits just under the 195 ms that the probing test requires as a minimum.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 190ms);  // no probe, so no probe's wait
    EXPECT_EQ(result.urls, (std::vector<std::string>{"kavri-ktp://tracker-one", "kavri-prp://runtime-one"}));
    EXPECT_TRUE(result.guarded_inside);
    EXPECT_FALSE(is_callback_in_progress(api));
}

// The socket KAVRI-shared and the runtime's URL both yield the device name "shared", and only the
// runtime's entry may remain.
TEST_F(discovery, a_device_a_runtime_serves_appears_once_as_the_runtimes) {
    local_socket legacy("KAVRI-shared", true);
    local_socket other("KAVRI-own", true);
    ASSERT_TRUE(legacy.ok() && other.ok());
    fake runtime("kavri-prp://shared");
    ASSERT_TRUE(runtime.start());
    ASSERT_EQ(enumerate(8), KAVRI_ERROR_NO_ERROR);
    // Order is not checked here; sorting puts kavri-ktp before kavri-prp.
    std::sort(result.urls.begin(), result.urls.end());
    EXPECT_EQ(result.urls, (std::vector<std::string>{"kavri-ktp://own", "kavri-prp://shared"}));
}

TEST_F(discovery, tcp_probes_report_and_are_never_suppressed) {
    tcp_listener loopback("127.0.0.1");
    tcp_listener local(KAVRI_LOCAL_PROBE_ADDRESS);
    ASSERT_TRUE(loopback.ok() && local.ok());
    // A runtime under the same name does not hide the network URL.
    fake runtime(std::string("kavri-prp://") + KAVRI_LOCAL_PROBE_ADDRESS);
    ASSERT_TRUE(runtime.start());
    const std::string local_url = std::string("qet-tcp://") + KAVRI_LOCAL_PROBE_ADDRESS;

    struct row {
        uint32_t flags;
        std::vector<std::string> urls;
    };
    // Bit 2 probes the loopback and bit 4 the fixed address, so 6 does both, loopback first. The
    // runtime comes last in every row, whatever the flags.
    const row rows[] = {
        {2, {"qet-tcp://127.0.0.1", runtime.url()}},
        {4, {local_url, runtime.url()}},
        {6, {"qet-tcp://127.0.0.1", local_url, runtime.url()}},
        {1, {runtime.url()}},  // no bit of the legacy part: only the runtimes
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(enumerate(r.flags), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(result.urls, r.urls);
        // 6 is 2 | 4, so the row with flag 1 skips the timing check.
        if (r.flags & 6) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);  // one wait for the probes
        }
    }

    // The plain call probes the fixed address, never the loopback.
    result.urls.clear();
    // The loopback listener is still up, so its absence from the list shows that it was not
    // probed.
    ASSERT_EQ(kavri_enumerate_local_device_urls(api, found::receive, &result), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(result.urls, (std::vector<std::string>{local_url, runtime.url()}));
}

TEST_F(discovery, nobody_answering_reports_nothing) {
    // Sets every bit, including ones no other case uses: the call still succeeds, and finding
    // nobody is not logged as an error.
    ASSERT_EQ(enumerate(0xFFFFFFFF), KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(result.urls.empty());
    EXPECT_EQ(logs.error_lines(), 0u);
}

}  // namespace
}  // namespace kavri_core_test
