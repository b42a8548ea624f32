// A DNS-SD network of the test's own: inside the private network namespace that
// scripts/netns-run made for the test, a veth pair with 192.0.2.10/24, a private
// D-Bus system bus, an avahi daemon on it (its run directory in a mount namespace
// of its own, so daemons of parallel tests never meet) and avahi-publish
// processes. DBUS_SYSTEM_BUS_ADDRESS names the private bus from start() on.
// Everything started is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavri_test {

class dnssd_namespace {
public:
    static constexpr const char* address = "192.0.2.10";

    dnssd_namespace();
    ~dnssd_namespace();
    dnssd_namespace(const dnssd_namespace&) = delete;
    dnssd_namespace& operator=(const dnssd_namespace&) = delete;

    // Empty when the network, the bus and the daemon are up; otherwise why not.
    // skip_reason() tells a missing right or program apart from a failure.
    std::string start();
    const std::string& skip_reason() const { return skip_reason_; }

    // Publishes a service and waits until avahi established it; -1 on failure.
    // A host name publishes the service on a host that has no address record.
    pid_t publish(const std::string& name, const std::string& type, int port,
                  const std::vector<std::string>& txt = {}, const std::string& host = "");
    // Publishes an address record of a host name; -1 on failure.
    pid_t publish_address(const std::string& host, const std::string& address);
    void stop_publisher(pid_t pid);
    // Ends the daemon, as when it crashes.
    void kill_daemon();
    // A bus address where no bus listens, for "no daemon" cases.
    std::string absent_bus_address() const;

private:
    pid_t spawn(const std::vector<std::string>& arguments, const std::string& output);
    // Starts avahi-publish and waits until avahi established what it publishes.
    pid_t spawn_publisher(const std::vector<std::string>& arguments);
    void stop(pid_t& pid);

    std::string directory_;
    std::string skip_reason_;
    pid_t dbus_ = -1;
    pid_t avahi_ = -1;
    std::vector<pid_t> publishers_;
    int published_ = 0;
};

}  // namespace kavri_test
