/*
 * Builds a throwaway service-discovery network for a test and takes it down again. start() goes in
 * a fixed order: checks, directory, veth pair, bus, then avahi, because avahi registers on the bus
 * whose address has just been put in the environment. Publishers are children that talk to that
 * daemon, and their log files tell when a record is established. The children come from spawn()
 * and end in stop(), which marks a collected id with -1 so that it is not signalled twice.
 */
#include "support/dnssd_namespace.h"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavri_test {
namespace {

// The variable holds the inode number of the namespace made for the test. Comparing it with this
// process's own namespace catches a variable that was merely inherited by a process running
// elsewhere.
bool in_own_network_namespace() {
    const char* made = std::getenv("KAVRI_TEST_NETNS");
    struct stat self {};
    return made != nullptr && stat("/proc/self/ns/net", &self) == 0 && std::to_string(self.st_ino) == made;
}

bool program_exists(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, so a log can be polled before its writer
// has created it.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The daemon answers on the bus once a client reaches the running state.
bool daemon_answers() {
    // With no flags, avahi_client_new fails when no daemon is there, so a null client means "not
    // yet". The client is freed before the poll object it was built on.
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (poll == nullptr) return false;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr,
                                           nullptr, &error);
    const bool running = client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    if (client != nullptr) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return running;
}

// Without reaping it, so that its id stays ours until stop() collects it.
bool alive(pid_t pid) {
    // A running child leaves si_pid at 0; one that has exited but is not collected fills in its
    // id. For an id already collected, waitid itself fails, which also counts as not alive.
    siginfo_t info{};
    return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

}  // namespace

dnssd_namespace::dnssd_namespace() = default;

dnssd_namespace::~dnssd_namespace() {
    // Clients go before what they depend on: publishers, avahi, then the bus. The directory goes
    // last, since it holds their logs and the bus socket.
    for (pid_t& p : publishers_) stop(p);
    stop(avahi_);
    stop(dbus_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string dnssd_namespace::start() {
    // Assigning skip_reason_ in the return statement marks a missing right or program. The later
    // returns leave it empty, which is how a caller recognises a real failure.
    if (geteuid() != 0) return skip_reason_ = "needs root rights for the veth pair and the daemons";
    for (const char* program : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-publish"})
        if (!program_exists(program)) return skip_reason_ = std::string(program) + " is not installed";
    // avahi announces itself on every interface it uses: never outside the test's namespace.
    if (!in_own_network_namespace()) return "not inside the test's own network namespace (scripts/netns-run)";

    char pattern[] = "/tmp/kavri-dnssd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "cannot make a directory";
    directory_ = pattern;

    // Both ends must be up for d0 to have a carrier. Nothing here deletes the pair, so a second
    // start() in the same namespace fails at this step.
    if (std::system("ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up && "
                    "ip addr add 192.0.2.10/24 dev d0") != 0)
        return "cannot make the veth pair";

    const std::string bus = directory_ + "/bus.sock";
    std::ofstream(directory_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
        << bus
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n</busconfig>\n";
    // With --nofork the spawned id stays that of the daemon, which stop() relies on.
    dbus_ = spawn({"dbus-daemon", "--config-file=" + directory_ + "/bus.conf", "--nofork", "--nopidfile"},
                  directory_ + "/dbus.log");
    if (!wait_until([&] { return std::filesystem::exists(bus); }, std::chrono::seconds(10)))
        return "the private bus did not start: " + read_file(directory_ + "/dbus.log");
    // Must come before avahi is spawned and before daemon_answers() runs, as both find the bus
    // through this variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);

    std::ofstream(directory_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=d0\n"
                                                 "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // Its pid file and socket go to /run/avahi-daemon: a private one per daemon.
    avahi_ = spawn({"unshare", "--mount", "sh", "-c",
                    "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                        directory_ + "/avahi.conf --no-drop-root --no-chroot --no-rlimits"},
                   directory_ + "/avahi.log");
    // The wait also ends when the daemon dies, so a bad start is reported at once and not after 15
    // s; the second alive() tells the two outcomes apart.
    if (!wait_until([&] { return daemon_answers() || !alive(avahi_); }, std::chrono::seconds(15)) ||
        !alive(avahi_))
        return "the avahi daemon did not start: " + read_file(directory_ + "/avahi.log");
    return "";
}

pid_t dnssd_namespace::publish(const std::string& name, const std::string& type, int port,
                               const std::vector<std::string>& txt, const std::string& host) {
    std::vector<std::string> arguments = {"avahi-publish", "-s"};
    if (!host.empty()) {
        arguments.push_back("-H");
        arguments.push_back(host);
    }
    arguments.insert(arguments.end(), {name, type, std::to_string(port)});
    arguments.insert(arguments.end(), txt.begin(), txt.end());
    return spawn_publisher(arguments);
}

// -R leaves out the reverse record, so several host names can share one address without a clash.
pid_t dnssd_namespace::publish_address(const std::string& host, const std::string& address) {
    return spawn_publisher({"avahi-publish", "-a", "-R", host, address});
}

pid_t dnssd_namespace::spawn_publisher(const std::vector<std::string>& arguments) {
    // A log of its own for each publisher (publish0.log, publish1.log) keeps an earlier
    // "Established" from being taken for this one's.
    const std::string output = directory_ + "/publish" + std::to_string(published_++) + ".log";
    pid_t pid = spawn(arguments, output);
    if (pid < 0) return -1;
    // Recorded before the wait, so a publisher that fails to establish is still stopped by the
    // destructor.
    publishers_.push_back(pid);
    if (!wait_until([&] { return read_file(output).find("Established") != std::string::npos || !alive(pid); },
                    std::chrono::seconds(15)) ||
        !alive(pid))
        return -1;
    return pid;
}

void dnssd_namespace::stop_publisher(pid_t pid) {
    // By reference, so that stop() writes -1 into the stored entry.
    for (pid_t& p : publishers_)
        if (p == pid) stop(p);
}

void dnssd_namespace::kill_daemon() { stop(avahi_); }

std::string dnssd_namespace::absent_bus_address() const { return "unix:path=" + directory_ + "/no-bus.sock"; }

pid_t dnssd_namespace::spawn(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec drops this descriptor in the program, while the copies made by dup2 stay open
    // as its output.
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that dies (a sanitizer halting it, a crash) takes its daemons
        // with it; the signal follows the forking thread, the test's own.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come, so the child
        // leaves by itself.
        if (getppid() != parent) _exit(127);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (fd >= 0) close(fd);
    return pid;
}

void dnssd_namespace::stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Both a collected child and a waitpid error are non-zero and end the wait; 0 means it still
    // runs.
    if (!wait_until([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

}  // namespace kavri_test

// libdbus takes its bus lock and a connection's lock in one order when the
// avahi client connects and in the other when it closes, all on one thread.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
