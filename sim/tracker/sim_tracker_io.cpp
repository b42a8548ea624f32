// The I/O loop: listening, accepting, reading requests off the command and
// clock connections, writing what is queued, and scheduling the rows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktp/etp_queue.h"
#include "ktp/ktp_requests.h"
#include "sim/tracker/sim_tracker_internal.h"

namespace kavri_sim {
namespace {

constexpr uint16_t kCommandPort = 4455;
constexpr uint16_t kClockPort = 4457;
constexpr size_t kMaxQueuedOutput = 8u << 20;  // a device drops rows nobody reads
// Bounds the length a client can announce in a header. read_commands closes the connection above
// 16 MiB, so one bad length field cannot make c.in grow towards 4 GiB.
constexpr uint32_t kMaxPacketPayload = 16u << 20;

// The current flags are read first because F_SETFL replaces the whole set of status flags.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// True inside the private network namespace that scripts/netns-run made for this
// test (it names the namespace's inode in KAVRI_TEST_NETNS): addresses there
// reach nothing outside it.
bool in_test_namespace() {
    const char* made = std::getenv("KAVRI_TEST_NETNS");
    struct stat self {};
    // An unset or empty variable counts as being outside the namespace, and so does a failed stat,
    // which leaves only loopback addresses open to parse_listen.
    if (made == nullptr || made[0] == '\0' || stat("/proc/self/ns/net", &self) != 0) return false;
    return std::to_string(self.st_ino) == made;
}

}  // namespace

// Hands work to the loop thread from any other thread. The action is stored before the byte is
// written, so a loop woken by that byte finds it; without an open wake descriptor it waits until
// run() next swaps the list out.
void sim_tracker::impl::post(std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        actions.push_back(std::move(action));
    }
    const char byte = 1;
    if (wake[1] >= 0) (void)!write(wake[1], &byte, 1);
}

// Each descriptor is set to -1 after closing, so a second call does nothing and post() stops
// writing to it.
void sim_tracker::impl::close_wake_and_timer() {
    for (int* fd : {&wake[0], &wake[1], &timer_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Only decides where to listen, filling either local_name or host; open_listeners creates the
// sockets later and can do so repeatedly from the same result.
bool sim_tracker::impl::parse_listen(std::string* error) {
    const std::string& url = options.listen;
    if (url.rfind("kavri-ktp://", 0) == 0) {
        local = true;
        local_name = "KAVRI-" + url.substr(12);
        // sun_path holds 108 bytes on Linux and the first is the zero byte that marks an abstract
        // name, which leaves 107 for the name itself.
        if (local_name.size() > 107) return fail(error, "local socket name too long");
        return true;
    }
    if (url.rfind("qet-tcp://", 0) == 0) {
        std::string h = url.substr(10);
        if (h == "localhost") h = "127.0.0.1";
        if (inet_pton(AF_INET, h.c_str(), &host) != 1) return fail(error, "not an IPv4 address: " + h);
        // A stand-in must never be reachable from outside the machine, nor from
        // outside a test's own namespace.
        if ((ntohl(host.s_addr) >> 24) != 127 && !in_test_namespace())
            return fail(error, "only loopback addresses are served outside a test's own network namespace");
        return true;
    }
    return fail(error, "unknown scheme: " + url);
}

bool sim_tracker::impl::open_listeners(std::string* error) {
    if (local) {
        listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Byte 0 of sun_path stays zero, which puts the name in the abstract namespace: no file
        // appears on disk, and the name goes away with the socket.
        std::memcpy(a.sun_path + 1, local_name.data(), local_name.size());
        // The length has to be exact, because in an abstract name trailing zero bytes count as
        // part of the name. A 10-character name gives 2 + 1 + 10 = 13.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + local_name.size());
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            listen(listen_fd, 64) != 0) {
            close_listeners();
            return fail(error, "cannot listen on " + local_name + ": " + std::strerror(errno));
        }
    } else {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets the port be bound again while connections from the previous listener are still in
        // TIME_WAIT, which matters because run() reopens the listeners after a refusal.
        if (listen_fd >= 0) setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = host;
        a.sin_port = htons(kCommandPort);
        sockaddr_in u = a;
        u.sin_port = htons(kClockPort);
        if (listen_fd < 0 || udp_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd, 64) != 0 || bind(udp_fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
            close_listeners();
            return fail(error, std::string("cannot listen on ports 4455/4457: ") + std::strerror(errno));
        }
        set_nonblocking(udp_fd);
    }
    // accept_all calls accept until it fails, so a blocking listener would hang the loop after the
    // last waiting client.
    set_nonblocking(listen_fd);
    return true;
}

void sim_tracker::impl::close_listeners() {
    if (listen_fd >= 0) close(listen_fd);
    if (udp_fd >= 0) close(udp_fd);
    listen_fd = udp_fd = -1;
}

// Marks the entry closed but leaves it in conns, so callers that loop over conns or hold a
// reference can carry on; run() erases it later. A second call returns at once, which keeps
// open_commands from being lowered twice. It takes the mutex, so the caller must not hold it.
void sim_tracker::impl::close_conn(conn_t& c) {
    if (c.fd < 0) return;
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    c.fd = -1;
    std::lock_guard<std::mutex> lock(mutex);
    for (sim_connection& r : connection_log)
        if (r.id == c.id) r.open = false;
    if (c.mode == 1) --open_commands;
}

// Empties conns itself, so any conn_t pointer or reference is invalid afterwards. Delayed replies
// go too, as their connections are gone.
void sim_tracker::impl::drop_all() {
    for (conn_t& c : conns) close_conn(c);
    conns.clear();
    pending.clear();
}

void sim_tracker::impl::accept_all() {
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        conn_t c;
        c.id = next_id++;
        c.fd = fd;
        c.local = local;
        // A TCP connection has its mode from the port it came in on. A local one has to name it in
        // its first byte, which read_commands picks up.
        if (!local) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            c.mode = 1;  // port 4455 is the command connection
        }
        std::lock_guard<std::mutex> lock(mutex);
        connection_log.push_back({c.id, c.local, c.mode, {}, true});
        // Called with the mutex held, here and in read_commands. A std::mutex cannot be locked
        // twice by one thread, so this function must not lock it itself.
        if (c.mode == 1) command_connection_opened();
        conns.push_back(std::move(c));
    }
}

// Takes a packet whole or drops it whole, so the byte stream stays correctly framed when the
// reader falls behind. With 8,388,600 bytes waiting, 8 more still fit and 9 do not. Nothing is
// sent here; flush does that.
void sim_tracker::impl::queue(conn_t& c, const bytes_t& bytes) {
    if (c.fd < 0 || c.out.size() + bytes.size() > kMaxQueuedOutput) return;
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

// Delayed replies and poll results refer to connections by id, because entries of conns can move
// or be erased in between. A closed connection counts as not found.
conn_t* sim_tracker::impl::find(int id) {
    for (conn_t& c : conns)
        if (c.id == id && c.fd >= 0) return &c;
    return nullptr;
}

// Sends as much as the socket accepts and keeps the rest at the front of c.out for the next round.
void sim_tracker::impl::flush(conn_t& c) {
    bool single;
    {
        // The setting is copied so that the lock is free during the sends and sleeps, and because
        // close_conn below takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        single = one_byte_writes;
    }
    size_t sent = 0;
    while (sent < c.out.size() && c.fd >= 0) {
        const size_t n = single ? 1 : c.out.size() - sent;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the process.
        const ssize_t r = send(c.fd, c.out.data() + sent, n, MSG_NOSIGNAL);
        if (r > 0) {
            sent += size_t(r);
            // Give the reader a chance to see every byte on its own.
            if (single) std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        // A full socket buffer is no failure: the unsent bytes stay queued and run() polls for
        // POLLOUT.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_conn(c);
        break;
    }
    c.out.erase(c.out.begin(), c.out.begin() + std::min(sent, c.out.size()));
}

// Consumes the complete units at the front of c.in, with `at` as the read position, and leaves a
// partial one for the next call.
void sim_tracker::impl::read_commands(conn_t& c) {
    size_t at = 0;
    if (c.mode == 0 && !c.in.empty()) {
        // The first byte of a local connection selects its mode: 1 carries requests and 3 carries
        // clock packets. It is consumed once, as mode is no longer 0 afterwards.
        c.mode = c.in[0];
        at = 1;
        std::lock_guard<std::mutex> lock(mutex);
        for (sim_connection& r : connection_log)
            if (r.id == c.id) {
                r.mode = c.mode;
                r.hello.assign(c.in.begin(), c.in.begin() + 1);
            }
        if (c.mode == 1) command_connection_opened();
    }
    if (c.mode == 3) {
        for (; c.in.size() - at >= KTP_TIMESYNC_PACKET_SIZE; at += KTP_TIMESYNC_PACKET_SIZE) {
            bytes_t reply = clock_reply(c.in.data() + at);
            if (!reply.empty()) queue(c, reply);
        }
    } else if (c.mode == 1) {
        while (c.in.size() - at >= ETP_HEADER_SIZE) {
            // The payload length sits 20 bytes into the header and has to be checked before it is
            // used in the sums below.
            const uint32_t length = be32(c.in.data() + at + 20);
            if (length > kMaxPacketPayload) {  // nothing a client sends
                close_conn(c);
                return;
            }
            // A header announcing 100 bytes with only 60 of them here is left in place until recv
            // brings the rest.
            if (c.in.size() - at < ETP_HEADER_SIZE + length) break;
            bytes_t request(c.in.begin() + at, c.in.begin() + at + ETP_HEADER_SIZE + length);
            at += ETP_HEADER_SIZE + length;
            handle_request(c, request);
            // The handler may have closed the connection, in which case the remaining input no
            // longer matters.
            if (c.fd < 0) return;
        }
    } else {
        close_conn(c);  // a mode this device does not serve
        return;
    }
    c.in.erase(c.in.begin(), c.in.begin() + at);
}

// Queues the rows that have fallen due on each open command connection. Settings shared with other
// threads are copied under the lock first, since the loop below locks again for its statistics.
void sim_tracker::impl::emit_rows() {
    std::set<uint32_t> forced;
    std::map<uint32_t, double> rate_copy;
    double other_hz;
    {
        std::lock_guard<std::mutex> lock(mutex);
        forced = forced_streams;
        rate_copy = rates;
        other_hz = options.other_streams_hz;
    }
    const int64_t now = monotonic_ns();
    for (conn_t& c : conns) {
        if (c.fd < 0 || c.mode != 1) continue;
        // A forced stream is added to connections that did not ask for it, with the full column
        // set; an index without columns is skipped.
        for (uint32_t index : forced)
            if (c.streams.find(index) == c.streams.end()) {
                std::vector<uint32_t> all = columns_of(index);
                if (!all.empty()) c.streams[index] = {std::move(all), now};
            }
        for (auto& [index, s] : c.streams) {
            const auto rate = rate_copy.find(index);
            // A rate set for this stream wins over the options; a rate of zero or less emits
            // nothing.
            const double hz = rate != rate_copy.end() ? rate->second
                              : index == SIM_STREAM_GAZE ? options.gaze_hz : other_hz;
            if (hz <= 0) continue;
            // No bursts after a stall, and a new rate counts from the row due now.
            if (now - s.next_due_ns > 100000000) {
                s.next_due_ns = now;
                s.n = 0;
            }
            // A changed rate or a fresh start makes the next due time the new origin, from which
            // later due times are counted.
            if (s.hz != hz || s.n == 0) {
                s.hz = hz;
                s.base_ns = s.next_due_ns;
                s.n = 0;
            }
            // Short delays are caught up: at 1000 Hz, with the next row due 5 ms ago, six rows go
            // out, those due at 0, 1, 2, 3, 4 and 5 ms.
            while (s.next_due_ns <= now && c.fd >= 0) {
                // Stamped just before the write, which follows at once (flush).
                const int64_t written = monotonic_ns();
                const int64_t stamp_ns = options.stamp_at_write ? written : s.next_due_ns;
                const int64_t row_us = device_time(stamp_ns / 1000);
                queue(c, packet(KTP_PACKET_STREAM_DATA, data_id(c), ktp_wire_stream_id(index), 0,
                                row_fields(index, s.columns, row_us, next_row_shape(index))));
                const int64_t late = written - s.next_due_ns;
                ++s.n;
                // Computed from the origin, not by adding a rounded period, so errors do not pile
                // up. At 1200 Hz row 3 is due at 2,500,000 ns, where three steps of 833,333 would
                // give 2,499,999.
                s.next_due_ns = s.base_ns + int64_t(double(s.n) * 1e9 / hz);
                bool close_now = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (rows[index]++ == 0) first_row_us[index] = row_us;
                    last_row_us[index] = row_us;
                    lateness[index].add(late);
                    int64_t& latest = latest_write_ns[index];
                    latest = std::max(latest, late);
                    // Counts rows over all streams and connections. A value of 3 closes after the
                    // third row, and -1 then disarms it.
                    if (close_after > 0 && --close_after == 0) {
                        close_after = -1;
                        close_now = true;
                    }
                }
                // Done after the lock is released, because flush and close_conn both take it.
                // Flushing first sends out the last rows as far as the socket accepts them.
                if (close_now) {
                    for (conn_t& other : conns) {
                        if (other.mode != 1) continue;
                        flush(other);
                        close_conn(other);
                    }
                    return;
                }
            }
        }
    }
}

int64_t sim_tracker::impl::next_row_due_ns() const {
    int64_t due = INT64_MAX;
    for (const conn_t& c : conns)
        for (const auto& entry : c.streams) due = std::min(due, entry.second.next_due_ns);
    return due;
}

// The earliest of the rows due, the delayed replies and the end of a refusal.
int64_t sim_tracker::impl::next_deadline_ns() const {
    // Rows are kept in nanoseconds, but replies and refusals in microseconds, hence the factor of
    // 1000. INT64_MAX means nothing is scheduled.
    int64_t due = next_row_due_ns();
    for (const pending_t& p : pending) due = std::min(due, p.due_us * 1000);
    if (refuse_until_us != 0) due = std::min(due, refuse_until_us * 1000);
    return due;
}

void sim_tracker::impl::run() {
    // Wake-ups at the deadline itself rather than up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::vector<pollfd> fds;
    std::vector<int> ids;
    uint8_t buffer[65536];
    while (running.load()) {
        std::deque<std::function<void()>> todo;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Swapping lets the actions run without the lock, so they may lock or call post()
            // themselves; what they post runs in the next round.
            todo.swap(actions);
        }
        for (auto& action : todo) action();
        const int64_t now = monotonic_us();
        if (listen_fd < 0 && refuse_until_us != 0 && now >= refuse_until_us) {
            // Cleared so that next_deadline_ns stops returning a time in the past, which would
            // keep the poll time-out at zero.
            refuse_until_us = 0;
            open_listeners(nullptr);
        }
        emit_rows();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due_us <= now) {
                if (conn_t* c = find(it->connection)) queue(*c, it->bytes);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        for (conn_t& c : conns)
            if (!c.out.empty()) flush(c);
        // Closed entries are removed only here, after the loops above are finished and before the
        // poll list is built from what remains.
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const conn_t& c) { return c.fd < 0; }),
                    conns.end());

        fds.clear();
        ids.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({timer_fd, POLLIN, 0});
        if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
        if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
        const size_t first_conn = fds.size();
        for (const conn_t& c : conns) {
            // POLLOUT is asked for only while output is waiting; a socket with free room is
            // writable at once and the loop would spin.
            fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(c.id);
        }
        // The next deadline on the timer, absolute, so that the time spent up to
        // the wait does not push it back; the poll's own time-out only bounds
        // how long the loop sleeps without a deadline.
        const int64_t due = next_deadline_ns();
        int timeout_ms = 20;
        if (due != INT64_MAX) {
            if (due <= monotonic_ns()) {
                timeout_ms = 0;
            } else {
                // A due time of 12,345,678,901 ns becomes 12 s and 345,678,901 ns. The zero
                // interval makes the timer fire once.
                itimerspec at = {};
                at.it_value.tv_sec = due / 1000000000;
                at.it_value.tv_nsec = due % 1000000000;
                timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &at, nullptr);
            }
        }
        if (poll(fds.data(), nfds_t(fds.size()), timeout_ms) <= 0) continue;

        // Entries 0 and 1 are the wake descriptor and the timer. They are read until empty, which
        // relies on both being non-blocking; one read may cover several posts, as the actions
        // themselves are in the list.
        for (size_t i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char drain[64];
            while (read(fds[i].fd, drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 2; i < first_conn; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (fds[i].fd == listen_fd) accept_all();
            else serve_udp(buffer, sizeof buffer);
        }
        for (size_t i = first_conn; i < fds.size(); ++i) {
            // Looked up by id because accept_all may just have added to conns, and handling an
            // earlier entry may have closed this one.
            conn_t* c = find(ids[i - first_conn]);
            if (c == nullptr || fds[i].revents == 0) continue;
            // Hang-ups and errors go through recv as well, whose result then closes the
            // connection.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                for (;;) {
                    const ssize_t r = recv(c->fd, buffer, sizeof buffer, 0);
                    if (r > 0) {
                        c->in.insert(c->in.end(), buffer, buffer + r);
                        continue;
                    }
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    close_conn(*c);
                    break;
                }
                if (c->fd >= 0) read_commands(*c);
            }
            if (c->fd >= 0 && !c->out.empty()) flush(*c);
        }
    }
    drop_all();
    close_listeners();
}

}  // namespace kavri_sim
