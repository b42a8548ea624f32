// Peers built from plain POSIX calls, so that the transport is checked against
// bytes on the wire rather than against itself.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace raw {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string& s, bool nul = true) {
    Bytes out(s.begin(), s.end());
    if (nul) out.push_back(0);
    return out;
}

inline Bytes pid_bytes() { return le32(static_cast<uint32_t>(getpid())); }

inline socklen_t abstract_address(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size());
}

inline int listen_unix(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 16) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int bind_ip(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

inline void set_receive_timeout(int fd, int ms) {
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking client of an abstract socket, with a receive time-out.
inline int connect_unix(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    set_receive_timeout(fd, 2000);
    return fd;
}

inline bool send_bytes(int fd, const Bytes& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One chunk; empty on a closed connection or time-out, with `eof` telling which. A
// peer that closes with our bytes unread resets the connection instead.
inline Bytes receive(int fd, bool* eof = nullptr) {
    uint8_t buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (eof != nullptr) *eof = n == 0 || (n < 0 && errno == ECONNRESET);
    if (n <= 0) return {};
    return Bytes(buffer, buffer + n);
}

inline bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// A local server driven from a client's spin callback: it accepts, records each
// chunk it receives and answers chunk k with replies[k] (an empty reply closes).
struct ScriptedServer {
    int listen_fd = -1;
    int conn = -1;
    std::vector<Bytes> replies;
    std::vector<Bytes> received;
    int spins = 0;

    explicit ScriptedServer(const std::string& name, std::vector<Bytes> script = {})
        : listen_fd(listen_unix(name)), replies(std::move(script)) {}
    ~ScriptedServer() {
        if (conn >= 0) close(conn);
        if (listen_fd >= 0) close(listen_fd);
    }

    void step() {
        ++spins;
        if (conn == -2) return;
        if (conn < 0) {
            conn = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (conn < 0) return;
        }
        for (;;) {
            uint8_t buffer[8192];
            ssize_t n = recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.emplace_back(buffer, buffer + n);
            size_t k = received.size() - 1;
            if (k >= replies.size()) continue;
            if (replies[k].empty()) {
                close(conn);
                conn = -2;  // closed on purpose: accept no more
                return;
            }
            send(conn, replies[k].data(), replies[k].size(), MSG_NOSIGNAL);
        }
    }

    // Keeps stepping until `chunks` chunks arrived or a second has passed.
    void pump_until(size_t chunks) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (received.size() < chunks && std::chrono::steady_clock::now() < end) {
            readable(conn >= 0 ? conn : listen_fd, 10);
            step();
        }
    }

    static void spin(void* self) { static_cast<ScriptedServer*>(self)->step(); }
};

}  // namespace raw
