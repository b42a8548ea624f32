#include "sim/tracker/sim_tracker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ktp/etp_queue.h"
#include "ktp/ktp_codec.h"
#include "ktp/ktp_requests.h"
#include "sim/tracker/sim_device.h"

namespace kavri_sim {
namespace {

constexpr uint16_t kCommandPort = 4455;
constexpr uint16_t kClockPort = 4457;
constexpr size_t kMaxQueuedOutput = 8u << 20;  // a device drops rows nobody reads
constexpr uint32_t kMaxPacketPayload = 16u << 20;
constexpr uint32_t kStatusNotSupported = 0x20000500;
constexpr uint32_t kStatusInvalidParameter = 0x20000509;

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Writes fields through the codec into a scratch area and appends them.
template <typename Write>
void append_fields(bytes_t& out, size_t capacity, Write write) {
    std::vector<uint8_t> scratch(capacity);
    sbuff_t b;
    sbuff_init_wr(&b, scratch.data(), uint32_t(scratch.size()));
    write(&b);
    out.insert(out.end(), scratch.begin(), scratch.begin() + b.write_pos);
}

// A whole packet: header, then the lead word and the fields when there are any.
bytes_t packet(uint32_t kind, uint32_t id, uint32_t opcode, uint32_t status, const bytes_t& fields) {
    bytes_t out(ETP_HEADER_SIZE + (fields.empty() ? 0 : 2 + fields.size()));
    etp_opq_t q;
    etp_opq_init(&q, out.data(), uint32_t(out.size()));
    if (!fields.empty()) etp_opq_write_mem(&q, fields.data(), uint32_t(fields.size()));
    uint32_t length = 0;
    etp_opq_payload_len(&q, &length);
    const etp_header_t header = {kind, id, 0, opcode, status, length};
    etp_opq_write_header(&q, &header);
    return out;
}

// ------------------------------------------------------------------ rows

struct stream_columns_t {
    uint32_t index;
    std::vector<uint32_t> columns;  // what an all-columns subscription gets
};

const std::vector<uint32_t> kAllGazeColumns = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                               14, 17, 20, 21, 22, 23, 24, 27, 28, 41, 42, 43, 44};
const std::vector<uint32_t> kWearableColumns = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
const std::vector<uint32_t> kPresenceColumns = {1, 2};
const std::vector<uint32_t> kSyncportColumns = {1, 2, 3};
const std::vector<uint32_t> kImageColumns = {1, 2, 3, 4, 5};

void gaze_column(sbuff_t* b, uint32_t id, int64_t t_us) {
    const double t = double(t_us) / 1e6;
    const double gx = 0.5 + 0.3 * std::sin(2.0 * M_PI * 0.25 * t);
    const double gy = 0.5 + 0.25 * std::cos(2.0 * M_PI * 0.17 * t);
    const double side = (id >= 8 && id <= 13) || id == 24 ? 1.0 : -1.0;
    tree_point3d_t p3 = {0, 0, 0};
    tree_point2d_t p2 = {gx, gy};
    switch (id) {
        case 1: field_encode_s64(b, t_us); return;
        case 2: case 8: p3 = {side * 32.0, 5.0 * std::sin(t), 620.0 + 10.0 * std::cos(t)}; break;
        case 3: case 9: p3 = {0.5 + side * 0.08, 0.5, 0.45}; break;
        case 4: case 10: p3 = {(gx - 0.5) * 500.0, (0.5 - gy) * 300.0, 0.0}; break;
        case 23: case 24: p3 = {side * 0.1, 0.05, -0.99}; break;
        case 5: case 11: p2 = {gx + side * 0.004, gy}; break;
        case 28: break;
        case 6: case 12: field_encode_fixed16x16(b, float(3.2 + 0.2 * std::sin(t))); return;
        case 41: case 43: field_encode_fixed16x16(b, float(10.5 + std::sin(3.0 * t))); return;
        case 14: field_encode_u32(b, uint32_t(t_us / 500000) % 2); return;
        case 27: case 42: case 44: field_encode_u32(b, 1); return;
        default: field_encode_u32(b, 0); return;  // validities and the plain u32 columns
    }
    if (id == 5 || id == 11 || id == 28) tree_encode_point2d(b, &p2);
    else tree_encode_point3d(b, &p3);
}

void wearable_column(sbuff_t* b, uint32_t id, int64_t t_us) {
    const float t = float(double(t_us) / 1e6);
    switch (id) {
        case 1: field_encode_s64(b, t_us); return;
        case 2: case 4: case 8: case 10: case 18: case 20: {
            const tree_point3d_f_t v = {0.1f * std::sin(t), -0.05f, -0.99f};
            tree_encode_point3d_f(b, &v);
            return;
        }
        case 6: case 12: field_encode_fixed16x16(b, 3.5f); return;
        case 7: case 13: field_encode_fixed16x16(b, 0.9f); return;
        case 16: case 17: {
            const tree_point2d_t p = {0.5 + 0.1 * std::sin(t), 0.5};
            tree_encode_point2d(b, &p);
            return;
        }
        default: field_encode_u32(b, 1); return;
    }
}

void other_column(sbuff_t* b, uint32_t index, uint32_t id, int64_t t_us) {
    if (id == 1) {
        field_encode_s64(b, t_us);
        return;
    }
    switch (index) {
        case SIM_STREAM_PRESENCE: field_encode_s32(b, 1); return;
        case SIM_STREAM_SYNCPORT: field_encode_u32(b, id == 3 ? uint32_t(t_us / 1000000) % 2 : 0); return;
        case SIM_STREAM_IMAGE: {
            static const uint32_t kWidth = 16, kHeight = 12;
            if (id == 2) field_encode_u32(b, 8);
            else if (id == 3) field_encode_u32(b, kWidth);
            else if (id == 4) field_encode_u32(b, kHeight);
            else {
                uint8_t pixels[kWidth * kHeight];
                for (uint32_t i = 0; i < sizeof pixels; ++i) pixels[i] = uint8_t(i + t_us / 1000);
                field_encode_blob(b, pixels, sizeof pixels);
            }
            return;
        }
    }
}

const std::vector<uint32_t>* default_columns(uint32_t index, const std::vector<uint32_t>& gaze) {
    switch (index) {
        case SIM_STREAM_GAZE: return &gaze;
        case SIM_STREAM_WEARABLE: return &kWearableColumns;
        case SIM_STREAM_PRESENCE: return &kPresenceColumns;
        case SIM_STREAM_SYNCPORT: return &kSyncportColumns;
        case SIM_STREAM_IMAGE: return &kImageColumns;
        default: return nullptr;
    }
}

bytes_t row_fields(uint32_t index, const std::vector<uint32_t>& columns, int64_t t_us) {
    bytes_t out;
    append_fields(out, 64 * 1024, [&](sbuff_t* b) {
        tree_encode_xds_row(b, uint32_t(columns.size()));
        for (uint32_t id : columns) {
            tree_encode_xds_column(b, id);
            if (index == SIM_STREAM_GAZE) gaze_column(b, id, t_us);
            else if (index == SIM_STREAM_WEARABLE) wearable_column(b, id, t_us);
            else other_column(b, index, id, t_us);
        }
    });
    return out;
}

// -------------------------------------------------------- default values

// A well-formed value of each response value kind, for the table's replies
// that the sim does not answer with state of its own.
void default_value(sbuff_t* b, ktp_value_type_t type) {
    switch (type) {
        case KTP_VALUE_U32: field_encode_u32(b, 0); break;
        case KTP_VALUE_S32: field_encode_s32(b, 0); break;
        case KTP_VALUE_U64: field_encode_u64(b, 0); break;
        case KTP_VALUE_S64: field_encode_s64(b, 0); break;
        case KTP_VALUE_FLOAT: field_encode_fixed16x16(b, 0.0f); break;
        case KTP_VALUE_FLOAT_ARRAY: field_encode_fixed16x16_vector(b, nullptr, 0); break;
        case KTP_VALUE_STRING: field_encode_string(b, ""); break;
        case KTP_VALUE_STRING_ARRAY: field_encode_string_vector(b, nullptr, 0); break;
        case KTP_VALUE_POINT3D: {
            const tree_point3d_t p = {0, 0, 0};
            tree_encode_point3d(b, &p);
            break;
        }
        case KTP_VALUE_BLOB: field_encode_blob(b, nullptr, 0); break;
        case KTP_VALUE_CONFIG_KEY: {
            tree_confkey_t key = {};
            key.name = "sim";
            key.value_kind = TREE_CONFKEY_U32;
            tree_encode_confkey(b, &key);
            break;
        }
        case KTP_VALUE_U32_PAIR: {
            const tree_u32_pair_t pair = {0, 0};
            tree_encode_u32_pair(b, &pair);
            break;
        }
        case KTP_VALUE_PROPERTY_LIST: break;  // pairs up to the end of the payload: none
        default: tree_encode_list(b, 0, 0); break;  // every other list, empty
    }
}

struct fault_t {
    bool has_status = false;
    uint32_t status = 0;
    int delay_ms = 0;
    bool silent = false;
    bool has_fields = false;
    bytes_t fields;
    bool stale = false;
    int rows_before = 0;
    int rows_after = 0;
    bool notification = false;
};

struct stream_state_t {
    std::vector<uint32_t> columns;
    int64_t next_due_us = 0;
};

struct conn_t {
    int id = 0;
    int fd = -1;
    bool local = false;
    int mode = 0;
    bytes_t in;
    bytes_t out;
    std::map<uint32_t, stream_state_t> streams;
    uint32_t last_request_id = 0;
};

struct pending_t {
    int64_t due_us;
    int connection;
    bytes_t bytes;
};

}  // namespace

struct sim_tracker::impl {
    sim_options options;
    int64_t start_us = monotonic_us();

    mutable std::mutex mutex;  // everything below up to the I/O state
    std::map<uint32_t, fault_t> faults;
    bool one_byte_writes = false;
    bool rows_carry_id = false;
    int close_after = -1;
    std::map<uint32_t, double> rates;
    std::vector<uint32_t> gaze_columns = kAllGazeColumns;
    std::set<uint32_t> forced_streams;
    std::deque<std::function<void()>> actions;
    std::vector<sim_request> log;
    std::vector<sim_connection> connection_log;
    std::map<uint32_t, uint64_t> rows;
    uint64_t clock_count = 0;
    int open_commands = 0;
    std::string device_name;
    double gaze_hz = 120.0;
    uint32_t frequency_pair[2] = {120, 60};

    // I/O thread state.
    std::thread thread;
    std::atomic<bool> running{false};
    int wake[2] = {-1, -1};
    int listen_fd = -1;
    int udp_fd = -1;
    bool local = false;
    std::string local_name;
    in_addr host{};
    int64_t refuse_until_us = 0;
    int next_id = 1;
    std::vector<conn_t> conns;
    std::vector<pending_t> pending;
    sockaddr_in last_clock_peer{};
    bool has_clock_peer = false;

    sim_device_state device;
    sim_clock_faults clock;

    explicit impl(sim_options o) : options(std::move(o)) {
        device_name = options.device_name;
        gaze_hz = options.gaze_hz;
    }

    int64_t device_time(int64_t now_us) const {
        const double elapsed = double(now_us - start_us);
        return start_us + options.clock_offset_us + int64_t(elapsed * (1.0 + options.clock_drift_ppm * 1e-6));
    }

    void post(std::function<void()> action) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            actions.push_back(std::move(action));
        }
        const char byte = 1;
        if (wake[1] >= 0) (void)!write(wake[1], &byte, 1);
    }

    // ------------------------------------------------------------ sockets

    bool parse_listen(std::string* error) {
        const std::string& url = options.listen;
        if (url.rfind("kavri-ktp://", 0) == 0) {
            local = true;
            local_name = "KAVRI-" + url.substr(12);
            if (local_name.size() > 107) return fail(error, "local socket name too long");
            return true;
        }
        if (url.rfind("qet-tcp://", 0) == 0) {
            std::string h = url.substr(10);
            if (h == "localhost") h = "127.0.0.1";
            if (inet_pton(AF_INET, h.c_str(), &host) != 1) return fail(error, "not an IPv4 address: " + h);
            // A stand-in must never be reachable from outside the machine.
            if ((ntohl(host.s_addr) >> 24) != 127) return fail(error, "only loopback addresses are served");
            return true;
        }
        return fail(error, "unknown scheme: " + url);
    }

    static bool fail(std::string* error, const std::string& text) {
        if (error != nullptr) *error = text;
        return false;
    }

    bool open_listeners(std::string* error) {
        if (local) {
            listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, local_name.data(), local_name.size());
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
        set_nonblocking(listen_fd);
        return true;
    }

    void close_listeners() {
        if (listen_fd >= 0) close(listen_fd);
        if (udp_fd >= 0) close(udp_fd);
        listen_fd = udp_fd = -1;
    }

    void close_conn(conn_t& c) {
        if (c.fd < 0) return;
        shutdown(c.fd, SHUT_RDWR);
        close(c.fd);
        c.fd = -1;
        std::lock_guard<std::mutex> lock(mutex);
        for (sim_connection& r : connection_log)
            if (r.id == c.id) r.open = false;
        if (c.mode == 1) --open_commands;
    }

    void drop_all() {
        for (conn_t& c : conns) close_conn(c);
        conns.clear();
        pending.clear();
    }

    void accept_all() {
        for (;;) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            conn_t c;
            c.id = next_id++;
            c.fd = fd;
            c.local = local;
            if (!local) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                c.mode = 1;  // port 4455 is the command connection
            }
            std::lock_guard<std::mutex> lock(mutex);
            connection_log.push_back({c.id, c.local, c.mode, {}, true});
            if (c.mode == 1) ++open_commands;
            conns.push_back(std::move(c));
        }
    }

    void queue(conn_t& c, const bytes_t& bytes) {
        if (c.fd < 0 || c.out.size() + bytes.size() > kMaxQueuedOutput) return;
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }

    conn_t* find(int id) {
        for (conn_t& c : conns)
            if (c.id == id && c.fd >= 0) return &c;
        return nullptr;
    }

    void flush(conn_t& c) {
        bool single;
        {
            std::lock_guard<std::mutex> lock(mutex);
            single = one_byte_writes;
        }
        size_t sent = 0;
        while (sent < c.out.size() && c.fd >= 0) {
            const size_t n = single ? 1 : c.out.size() - sent;
            const ssize_t r = send(c.fd, c.out.data() + sent, n, MSG_NOSIGNAL);
            if (r > 0) {
                sent += size_t(r);
                // Give the reader a chance to see every byte on its own.
                if (single) std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            close_conn(c);
            break;
        }
        c.out.erase(c.out.begin(), c.out.begin() + std::min(sent, c.out.size()));
    }

    // ---------------------------------------------------------- requests

    fault_t fault_for(uint32_t opcode) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(opcode);
        return it != faults.end() ? it->second : fault_t{};
    }

    uint32_t data_id(const conn_t& c) {
        std::lock_guard<std::mutex> lock(mutex);
        return rows_carry_id ? c.last_request_id : 0;
    }

    void notify(conn_t& c, uint32_t opcode, const bytes_t& fields) {
        queue(c, packet(KTP_PACKET_NOTIFICATION, data_id(c), opcode, 0, fields));
    }

    void read_commands(conn_t& c) {
        size_t at = 0;
        if (c.mode == 0 && !c.in.empty()) {
            c.mode = c.in[0];
            at = 1;
            std::lock_guard<std::mutex> lock(mutex);
            for (sim_connection& r : connection_log)
                if (r.id == c.id) {
                    r.mode = c.mode;
                    r.hello.assign(c.in.begin(), c.in.begin() + 1);
                }
            if (c.mode == 1) ++open_commands;
        }
        if (c.mode == 3) {
            for (; c.in.size() - at >= KTP_TIMESYNC_PACKET_SIZE; at += KTP_TIMESYNC_PACKET_SIZE) {
                bytes_t reply = clock_reply(c.in.data() + at);
                if (!reply.empty()) queue(c, reply);
            }
        } else if (c.mode == 1) {
            while (c.in.size() - at >= ETP_HEADER_SIZE) {
                const uint32_t length = be32(c.in.data() + at + 20);
                if (length > kMaxPacketPayload) {  // nothing a client sends
                    close_conn(c);
                    return;
                }
                if (c.in.size() - at < ETP_HEADER_SIZE + length) break;
                bytes_t request(c.in.begin() + at, c.in.begin() + at + ETP_HEADER_SIZE + length);
                at += ETP_HEADER_SIZE + length;
                handle_request(c, request);
                if (c.fd < 0) return;
            }
        } else {
            close_conn(c);  // a mode this device does not serve
            return;
        }
        c.in.erase(c.in.begin(), c.in.begin() + at);
    }

    bytes_t clock_reply(const uint8_t* request) {
        uint32_t kind, sequence;
        std::memcpy(&kind, request, 4);
        std::memcpy(&sequence, request + 4, 4);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++clock_count;
        }
        bytes_t reply(KTP_TIMESYNC_PACKET_SIZE, 0);
        std::memcpy(reply.data(), &kind, 4);
        std::memcpy(reply.data() + 4, &sequence, 4);
        if (kind == KTP_TIMESYNC_TIMESTAMP) {
            const int64_t device = device_time(monotonic_us());
            const uint32_t seconds = uint32_t(device / 1000000), micros = uint32_t(device % 1000000);
            std::memcpy(reply.data() + 8, &seconds, 4);
            std::memcpy(reply.data() + 12, &micros, 4);
        } else if (kind == KTP_TIMESYNC_VERSION) {
            const uint8_t version[4] = {1, 0, 0, 0};
            std::memcpy(reply.data() + 8, version, 4);
        } else {
            return {};
        }
        if (!clock.shape(request, KTP_TIMESYNC_PACKET_SIZE, &reply)) return {};
        return reply;
    }

    void handle_request(conn_t& c, bytes_t& request) {
        const uint32_t kind = be32(request.data()), id = be32(request.data() + 4),
                       opcode = be32(request.data() + 12), length = be32(request.data() + 20);
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back({c.id, opcode, id, request});
            c.last_request_id = id;
        }
        if (kind != KTP_PACKET_REQUEST) return;
        sbuff_t in;
        sbuff_init_rd(&in, nullptr, 0);
        if (length >= 2) sbuff_init_rd(&in, request.data() + ETP_HEADER_SIZE + 2, length - 2);

        const fault_t fault = fault_for(opcode);
        if (fault.silent) return;
        uint32_t status = 0;
        bytes_t fields;
        std::vector<std::pair<uint32_t, bytes_t>> notifications;
        answer(c, opcode, &in, &status, &fields, &notifications);
        if (fault.has_status) status = fault.status;
        if (fault.has_fields) fields = fault.fields;

        bytes_t out;
        const auto gaze_row = [&] {
            return packet(KTP_PACKET_STREAM_DATA, data_id(c), 1280, 0,
                          row_fields(SIM_STREAM_GAZE, gaze_columns_copy(), device_time(monotonic_us())));
        };
        for (int i = 0; i < fault.rows_before; ++i) append(out, gaze_row());
        if (fault.notification) append(out, packet(KTP_PACKET_NOTIFICATION, data_id(c), 1410, 0, {}));
        if (fault.stale) append(out, packet(KTP_PACKET_RESPONSE, id - 1, opcode, 0x20000502, {}));
        append(out, packet(KTP_PACKET_RESPONSE, id, opcode, status, status == 0 ? fields : bytes_t{}));
        for (int i = 0; i < fault.rows_after; ++i) append(out, gaze_row());
        if (status == 0)
            for (const auto& n : notifications)
                append(out, packet(KTP_PACKET_NOTIFICATION, data_id(c), n.first, 0, n.second));
        if (fault.delay_ms > 0) {
            pending.push_back({monotonic_us() + int64_t(fault.delay_ms) * 1000, c.id, std::move(out)});
        } else {
            queue(c, out);
        }
    }

    static void append(bytes_t& out, const bytes_t& more) { out.insert(out.end(), more.begin(), more.end()); }

    std::vector<uint32_t> gaze_columns_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return gaze_columns;
    }

    // The reply table: state-bearing answers first, then a well-formed default
    // built from the request table's response definition.
    void answer(conn_t& c, uint32_t opcode, sbuff_t* in, uint32_t* status, bytes_t* fields,
                std::vector<std::pair<uint32_t, bytes_t>>* notifications) {
        sim_answer kept;
        if (device.answer(opcode, in, &kept)) {
            *status = kept.status;
            *fields = std::move(kept.fields);
            *notifications = std::move(kept.notifications);
            return;
        }
        sim_fields f;
        switch (opcode) {
            case 1000: f.u32(options.protocol_version); break;
            case 1220: {  // subscribe: stream id and the columns wanted, none for all
                uint32_t wire = 0, count = 0;
                std::vector<uint32_t> wanted(256);
                if (field_decode_u32(in, &wire) != 0 ||
                    field_decode_u32_vector(in, wanted.data(), &count, uint32_t(wanted.size())) != 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                const uint32_t index = ktp_stream_index_from_wire(wire);
                const std::vector<uint32_t> gaze = gaze_columns_copy();
                const std::vector<uint32_t>* all = default_columns(index, gaze);
                if (index == 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                if (all == nullptr) break;  // a stream of the device that the sim sends no rows of
                wanted.resize(count);
                stream_state_t s;
                for (uint32_t id : *all)
                    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end())
                        s.columns.push_back(id);
                s.next_due_us = monotonic_us();
                c.streams[index] = std::move(s);
                break;
            }
            case 1230: {
                uint32_t wire = 0;
                if (field_decode_u32(in, &wire) != 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                c.streams.erase(ktp_stream_index_from_wire(wire));
                break;
            }
            case 1200: {
                static const struct { uint32_t wire; const char* name; } kTypes[] = {
                    {1280, "gaze"}, {1281, "eye image"}, {1284, "presence"}, {1285, "wearable"}, {1287, "sync port"}};
                append_fields(*fields, 4096, [&](sbuff_t* b) {
                    tree_encode_list(b, 5, 0);
                    for (const auto& t : kTypes) {
                        const tree_xds_sttype_t node = {t.wire, 1, t.name, t.name};
                        tree_encode_xds_sttype(b, &node);
                    }
                });
                return;
            }
            case 1210: {
                uint32_t wire = 0;
                field_decode_u32(in, &wire);
                const std::vector<uint32_t> gaze = gaze_columns_copy();
                const std::vector<uint32_t>* columns = default_columns(ktp_stream_index_from_wire(wire), gaze);
                const std::vector<uint32_t> none;
                if (columns == nullptr) columns = &none;
                append_fields(*fields, 16384, [&](sbuff_t* b) {
                    tree_encode_list(b, uint32_t(columns->size()), 0);
                    for (uint32_t id : *columns) {
                        const std::string name = "column " + std::to_string(id);
                        const tree_xds_stcol_t node = {id, 0, 0, name.c_str(), name.c_str()};
                        tree_encode_xds_stcol(b, &node);
                    }
                });
                return;
            }
            case 1420:
                f.str(options.serial_number).str(options.model).str(options.generation).str(options.firmware_version);
                break;
            case 1610: {
                std::lock_guard<std::mutex> lock(mutex);
                f.f16(gaze_hz);
                break;
            }
            case 1620: {
                float hz = 0;
                if (field_decode_fixed16x16(in, &hz) != 0 || hz <= 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    gaze_hz = hz;
                    rates[SIM_STREAM_GAZE] = hz;
                }
                notifications->push_back({1640, sim_fields().f16(hz)});
                break;
            }
            case 1630:
                append_fields(*fields, 256, [](sbuff_t* b) {
                    const float rates_hz[] = {60, 120, 250, 600, 1200};
                    field_encode_fixed16x16_vector(b, rates_hz, 5);
                });
                return;
            case 1650: {
                std::lock_guard<std::mutex> lock(mutex);
                f.u32_pair(frequency_pair[0], frequency_pair[1]);
                break;
            }
            case 1660: {
                tree_u32_pair_t pair;
                if (tree_decode_u32_pair(in, &pair) != 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    frequency_pair[0] = pair.first;
                    frequency_pair[1] = pair.second;
                }
                notifications->push_back({1680, sim_fields().u32_pair(pair.first, pair.second)});
                break;
            }
            case 1700: {
                std::lock_guard<std::mutex> lock(mutex);
                f.str(device_name);
                break;
            }
            case 1710: {
                const char* name = nullptr;
                if (field_decode_string(in, &name) != 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex);
                device_name = name;
                break;
            }
            case 1430: f.point3d(-250, 150, 0).point3d(250, 150, 0).point3d(-250, -150, 0); break;
            case 1440: {
                tree_point3d_t p[3];
                for (tree_point3d_t& point : p)
                    if (tree_decode_point3d(in, &point) != 0) {
                        *status = kStatusInvalidParameter;
                        return;
                    }
                sim_fields n;
                for (const tree_point3d_t& point : p) n.point3d(point.x, point.y, point.z);
                notifications->push_back({1450, n});
                break;
            }
            case 2110:
                f.u32(1).f16(0.0).f16(20.0).point3d(0, -170, 30).point3d(0, 0, 0);
                break;
            default: {
                const ktp_request_entry_t* entry = ktp_request_entry(opcode);
                if (entry == nullptr || entry->name == nullptr) {
                    *status = kStatusNotSupported;
                    return;
                }
                append_fields(*fields, 4096, [&](sbuff_t* b) {
                    for (int32_t i = 0; i < entry->response.value_count; ++i)
                        default_value(b, entry->response.value_types[i]);
                });
                return;
            }
        }
        *fields = f.bytes();
    }

    // ------------------------------------------------------------ streams

    void emit_rows(int64_t now) {
        std::set<uint32_t> forced;
        std::map<uint32_t, double> rate_copy;
        std::vector<uint32_t> gaze;
        double other_hz;
        {
            std::lock_guard<std::mutex> lock(mutex);
            forced = forced_streams;
            rate_copy = rates;
            gaze = gaze_columns;
            other_hz = options.other_streams_hz;
        }
        for (conn_t& c : conns) {
            if (c.fd < 0 || c.mode != 1) continue;
            for (uint32_t index : forced)
                if (c.streams.find(index) == c.streams.end()) {
                    const std::vector<uint32_t>* all = default_columns(index, gaze);
                    if (all != nullptr) c.streams[index] = {*all, now};
                }
            for (auto& [index, s] : c.streams) {
                const auto rate = rate_copy.find(index);
                const double hz = rate != rate_copy.end() ? rate->second
                                  : index == SIM_STREAM_GAZE ? options.gaze_hz : other_hz;
                if (hz <= 0) continue;
                const int64_t period = std::max<int64_t>(1, int64_t(1e6 / hz));
                if (now - s.next_due_us > 100000) s.next_due_us = now;  // no bursts after a stall
                while (s.next_due_us <= now && c.fd >= 0) {
                    queue(c, packet(KTP_PACKET_STREAM_DATA, data_id(c), ktp_wire_stream_id(index), 0,
                                    row_fields(index, s.columns, device_time(s.next_due_us))));
                    s.next_due_us += period;
                    bool close_now = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++rows[index];
                        if (close_after > 0 && --close_after == 0) {
                            close_after = -1;
                            close_now = true;
                        }
                    }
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

    int64_t next_row_due() const {
        int64_t due = INT64_MAX;
        for (const conn_t& c : conns)
            for (const auto& entry : c.streams) due = std::min(due, entry.second.next_due_us);
        return due;
    }

    // ------------------------------------------------------------ the loop

    void run() {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        uint8_t buffer[65536];
        while (running.load()) {
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard<std::mutex> lock(mutex);
                todo.swap(actions);
            }
            for (auto& action : todo) action();
            const int64_t now = monotonic_us();
            if (listen_fd < 0 && refuse_until_us != 0 && now >= refuse_until_us) {
                refuse_until_us = 0;
                open_listeners(nullptr);
            }
            emit_rows(now);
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
            conns.erase(std::remove_if(conns.begin(), conns.end(), [](const conn_t& c) { return c.fd < 0; }),
                        conns.end());

            fds.clear();
            ids.clear();
            fds.push_back({wake[0], POLLIN, 0});
            if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
            if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
            const size_t first_conn = fds.size();
            for (const conn_t& c : conns) {
                fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(c.id);
            }
            int64_t due = next_row_due();
            for (const pending_t& p : pending) due = std::min(due, p.due_us);
            if (refuse_until_us != 0) due = std::min(due, refuse_until_us);
            int timeout_ms = 20;
            if (due != INT64_MAX) timeout_ms = int(std::clamp<int64_t>((due - monotonic_us() + 999) / 1000, 0, 20));
            if (poll(fds.data(), nfds_t(fds.size()), timeout_ms) <= 0) continue;

            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 1; i < first_conn; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (fds[i].fd == listen_fd) accept_all();
                else serve_udp(buffer, sizeof buffer);
            }
            for (size_t i = first_conn; i < fds.size(); ++i) {
                conn_t* c = find(ids[i - first_conn]);
                if (c == nullptr || fds[i].revents == 0) continue;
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

    void serve_udp(uint8_t* buffer, size_t size) {
        for (;;) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t r = recvfrom(udp_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (r < 0) return;
            if (size_t(r) != KTP_TIMESYNC_PACKET_SIZE) continue;
            last_clock_peer = from;
            has_clock_peer = true;
            const bytes_t reply = clock_reply(buffer);
            if (!reply.empty())
                sendto(udp_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }
};

// ------------------------------------------------------------------ api

sim_tracker::sim_tracker(sim_options options) : impl_(std::make_unique<impl>(std::move(options))) {}

sim_tracker::~sim_tracker() { stop(); }

const sim_options& sim_tracker::options() const { return impl_->options; }

bool sim_tracker::start(std::string* error) {
    impl& m = *impl_;
    if (m.running.load()) return true;
    if (!m.parse_listen(error)) return false;
    if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) return impl::fail(error, "no pipe");
    if (!m.open_listeners(error)) {
        close(m.wake[0]);
        close(m.wake[1]);
        m.wake[0] = m.wake[1] = -1;
        return false;
    }
    m.running.store(true);
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void sim_tracker::stop() {
    impl& m = *impl_;
    if (!m.running.exchange(false)) return;
    const char byte = 1;
    (void)!write(m.wake[1], &byte, 1);
    m.thread.join();
    close(m.wake[0]);
    close(m.wake[1]);
    m.wake[0] = m.wake[1] = -1;
}

void sim_tracker::set_status(uint32_t opcode, uint32_t status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].has_status = true;
    impl_->faults[opcode].status = status;
}

void sim_tracker::set_delay(uint32_t opcode, int milliseconds) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].delay_ms = milliseconds;
}

void sim_tracker::set_silent(uint32_t opcode, bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].silent = silent;
}

void sim_tracker::set_reply_fields(uint32_t opcode, bytes_t fields) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].has_fields = true;
    impl_->faults[opcode].fields = std::move(fields);
}

void sim_tracker::set_stale_reply(uint32_t opcode, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[opcode].stale = on;
}

void sim_tracker::set_pack_around(uint32_t opcode, int rows_before, int rows_after, bool notification) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    fault_t& f = impl_->faults[opcode];
    f.rows_before = rows_before;
    f.rows_after = rows_after;
    f.notification = notification;
}

void sim_tracker::clear_faults() {
    impl_->clock.clear();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
    impl_->one_byte_writes = false;
    impl_->rows_carry_id = false;
    impl_->close_after = -1;
}

void sim_tracker::set_one_byte_writes(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->one_byte_writes = on;
}

void sim_tracker::set_rows_carry_request_id(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->rows_carry_id = on;
}

void sim_tracker::close_after_rows(int rows) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->close_after = rows > 0 ? rows : -1;
}

void sim_tracker::drop_connections() {
    impl* m = impl_.get();
    m->post([m] { m->drop_all(); });
}

void sim_tracker::refuse_for(int milliseconds) {
    impl* m = impl_.get();
    m->post([m, milliseconds] {
        m->drop_all();
        m->close_listeners();
        m->refuse_until_us = monotonic_us() + int64_t(std::max(milliseconds, 1)) * 1000;
    });
}

void sim_tracker::set_rate(uint32_t stream_index, double hz) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->rates[stream_index] = hz;
}

void sim_tracker::set_gaze_columns(std::vector<uint32_t> columns) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->gaze_columns = std::move(columns);
}

void sim_tracker::start_stream(uint32_t stream_index) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->forced_streams.insert(stream_index);
}

void sim_tracker::stop_stream(uint32_t stream_index) {
    impl* m = impl_.get();
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->forced_streams.erase(stream_index);
    }
    m->post([m, stream_index] {
        for (conn_t& c : m->conns) c.streams.erase(stream_index);
    });
}

void sim_tracker::send_raw(bytes_t bytes) {
    impl* m = impl_.get();
    m->post([m, bytes = std::move(bytes)] {
        for (conn_t& c : m->conns)
            if (c.mode == 1) m->queue(c, bytes);
    });
}

void sim_tracker::send_notification(uint32_t opcode, bytes_t fields) {
    impl* m = impl_.get();
    m->post([m, opcode, fields = std::move(fields)] {
        for (conn_t& c : m->conns)
            if (c.mode == 1) m->notify(c, opcode, fields);
    });
}

int64_t sim_tracker::device_time_us() const { return impl_->device_time(monotonic_us()); }

int64_t sim_tracker::device_time_at_us(int64_t host_us) const { return impl_->device_time(host_us); }

sim_device_state& sim_tracker::device() { return impl_->device; }

sim_clock_faults& sim_tracker::clock() { return impl_->clock; }

void sim_tracker::send_clock_raw(bytes_t bytes) {
    impl* m = impl_.get();
    m->post([m, bytes = std::move(bytes)] {
        for (conn_t& c : m->conns)
            if (c.mode == 3) m->queue(c, bytes);
        if (m->udp_fd >= 0 && m->has_clock_peer)
            sendto(m->udp_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m->last_clock_peer),
                   sizeof m->last_clock_peer);
    });
}

std::vector<sim_request> sim_tracker::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

std::vector<sim_request> sim_tracker::requests(uint32_t opcode) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<sim_request> out;
    for (const sim_request& r : impl_->log)
        if (r.opcode == opcode) out.push_back(r);
    return out;
}

std::vector<sim_connection> sim_tracker::connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connection_log;
}

int sim_tracker::open_command_connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open_commands;
}

uint64_t sim_tracker::rows_sent(uint32_t stream_index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->rows.find(stream_index);
    return it != impl_->rows.end() ? it->second : 0;
}

uint64_t sim_tracker::clock_requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->clock_count;
}

bool sim_tracker::wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------- fields

namespace {
template <typename Write>
void add(bytes_t& out, Write write) {
    append_fields(out, 1 << 16, write);
}
}  // namespace

sim_fields& sim_fields::u32(uint32_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_u32(b, v); }); return *this; }
sim_fields& sim_fields::s32(int32_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_s32(b, v); }); return *this; }
sim_fields& sim_fields::s64(int64_t v) { add(bytes_, [&](sbuff_t* b) { field_encode_s64(b, v); }); return *this; }
sim_fields& sim_fields::f16(double v) {
    add(bytes_, [&](sbuff_t* b) { field_encode_fixed16x16(b, float(v)); });
    return *this;
}
sim_fields& sim_fields::str(const std::string& s) {
    append_fields(bytes_, s.size() + 64, [&](sbuff_t* b) { field_encode_string(b, s.c_str()); });
    return *this;
}
sim_fields& sim_fields::blob(const bytes_t& d) {
    append_fields(bytes_, d.size() + 64,
                  [&](sbuff_t* b) { field_encode_blob(b, d.data(), uint32_t(d.size())); });
    return *this;
}
sim_fields& sim_fields::point3d(double x, double y, double z) {
    add(bytes_, [&](sbuff_t* b) {
        const tree_point3d_t p = {x, y, z};
        tree_encode_point3d(b, &p);
    });
    return *this;
}
sim_fields& sim_fields::u32_pair(uint32_t first, uint32_t second) {
    add(bytes_, [&](sbuff_t* b) {
        const tree_u32_pair_t p = {first, second};
        tree_encode_u32_pair(b, &p);
    });
    return *this;
}

}  // namespace kavri_sim
