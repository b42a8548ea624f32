// The simulated tracker's insides, shared by its parts: the I/O loop
// (sim_tracker_io.cpp), the command handlers (sim_tracker_commands.cpp), the
// device clock (sim_tracker_clock.cpp) and the packets and rows it writes
// (sim_tracker_packets.cpp). Everything but the locked state runs on the I/O
// thread.
#pragma once

#include <cstring>

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ktp/ktp_codec.h"
#include "sim/tracker/sim_device.h"
#include "sim/tracker/sim_tracker.h"

namespace kavri_sim {

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t monotonic_us() { return monotonic_ns() / 1000; }

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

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
bytes_t packet(uint32_t kind, uint32_t id, uint32_t opcode, uint32_t status, const bytes_t& fields);

// What an all-columns gaze subscription gets unless a test says otherwise, and
// with full gaze rows.
extern const std::vector<uint32_t> kAllGazeColumns;
extern const std::vector<uint32_t> kFullGazeColumns;
// The stream types listed unless a test says otherwise.
extern const std::vector<uint32_t> kDefaultStreamTypes;

// The columns of a stream the sim sends rows of, with `gaze` standing for the
// gaze stream's; nullptr for any other stream.
const std::vector<uint32_t>* default_columns(uint32_t index, const std::vector<uint32_t>& gaze);

// What a row is made of beyond its stream, columns and time.
struct row_shape_t {
    sim_image_shape image;
    uint32_t left_validity = 0;
    uint32_t right_validity = 0;
};

// One row's fields of a stream at device time `t_us`.
bytes_t row_fields(uint32_t index, const std::vector<uint32_t>& columns, int64_t t_us,
                   const row_shape_t& shape = {});

struct fault_t {
    bool has_status = false;
    uint32_t status = 0;
    int delay_ms = 0;
    bool silent = false;
    bool has_fields = false;
    bytes_t fields;
    int switch_after = -1;  // replies before later_fields take over; -1 none
    bytes_t later_fields;
    bool stale = false;
    int rows_before = 0;
    int rows_after = 0;
    bool notification = false;
};

// A stream's schedule: row n at this rate is due `n` periods after `base_ns`,
// counted from one fixed base so that rounding never adds up.
struct stream_state_t {
    std::vector<uint32_t> columns;
    int64_t next_due_ns = 0;  // CLOCK_MONOTONIC
    int64_t base_ns = 0;
    uint64_t n = 0;
    double hz = 0;  // the rate the base was taken at
};

// The lateness of the last rows of a stream, in a ring.
struct lateness_ring {
    static constexpr size_t kSize = 65536;
    std::vector<int64_t> ns;
    size_t next = 0;
    void add(int64_t late) {
        if (ns.size() < kSize) ns.push_back(late);
        else ns[next] = late;
        next = (next + 1) % kSize;
    }
    std::vector<int64_t> oldest_first() const {
        if (ns.size() < kSize) return ns;
        std::vector<int64_t> out(ns.begin() + long(next), ns.end());
        out.insert(out.end(), ns.begin(), ns.begin() + long(next));
        return out;
    }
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

struct sim_tracker::impl {
    sim_options options;
    int64_t start_us = monotonic_us();

    mutable std::mutex mutex;  // everything below up to the I/O state
    std::map<uint32_t, fault_t> faults;
    bool one_byte_writes = false;
    bool rows_carry_id = false;
    int close_after = -1;
    std::map<uint32_t, double> rates;
    std::vector<uint32_t> gaze_columns;  // set from the options
    std::vector<uint32_t> stream_types = kDefaultStreamTypes;
    std::map<uint32_t, std::vector<uint32_t>> stream_columns;  // besides the gaze stream's
    sim_image_shape image_shape;
    std::vector<std::pair<uint32_t, uint32_t>> gaze_validity;
    size_t gaze_validity_row = 0;
    std::map<uint32_t, sim_key_values> key_values;
    std::set<uint32_t> forced_streams;
    std::deque<std::function<void()>> actions;
    std::vector<sim_request> log;
    std::vector<sim_connection> connection_log;
    std::map<uint32_t, uint64_t> rows;
    std::map<uint32_t, lateness_ring> lateness;
    std::map<uint32_t, int64_t> first_row_us;   // device time of each stream's first row
    std::map<uint32_t, int64_t> last_row_us;    // and of its latest one
    std::map<uint32_t, int64_t> latest_write_ns;  // each stream's largest lateness
    uint64_t clock_count = 0;
    int open_commands = 0;
    std::string device_name;
    std::string serial_number, generation;
    std::optional<std::pair<std::string, std::string>> next_identity;
    std::optional<std::vector<uint32_t>> next_stream_types;
    double gaze_hz = 120.0;
    uint32_t frequency_pair[2] = {120, 60};
    double display_area[3][3] = {};

    // I/O thread state.
    std::thread thread;
    std::atomic<bool> running{false};
    int wake[2] = {-1, -1};
    int timer_fd = -1;  // armed at the next deadline, absolute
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
        serial_number = options.serial_number;
        generation = options.generation;
        gaze_columns = options.full_gaze_rows ? kFullGazeColumns : kAllGazeColumns;
        gaze_hz = options.gaze_hz;
        std::memcpy(display_area, options.display_area, sizeof display_area);
    }

    // A command connection opens (mutex held): what was set for it applies now.
    void command_connection_opened() {
        ++open_commands;
        if (next_identity) {
            serial_number = next_identity->first;
            generation = next_identity->second;
            next_identity.reset();
        }
        if (next_stream_types) {
            stream_types = std::move(*next_stream_types);
            next_stream_types.reset();
        }
    }

    static bool fail(std::string* error, const std::string& text) {
        if (error != nullptr) *error = text;
        return false;
    }

    static void append(bytes_t& out, const bytes_t& more) { out.insert(out.end(), more.begin(), more.end()); }

    // The I/O loop: sockets, connections, the rows due.
    void post(std::function<void()> action);
    void close_wake_and_timer();
    bool parse_listen(std::string* error);
    bool open_listeners(std::string* error);
    void close_listeners();
    void close_conn(conn_t& c);
    void drop_all();
    void accept_all();
    void queue(conn_t& c, const bytes_t& bytes);
    conn_t* find(int id);
    void flush(conn_t& c);
    void read_commands(conn_t& c);
    void emit_rows();
    int64_t next_row_due_ns() const;
    int64_t next_deadline_ns() const;
    void run();

    // The command handlers.
    fault_t fault_for(uint32_t opcode);
    uint32_t data_id(const conn_t& c);
    void notify(conn_t& c, uint32_t opcode, const bytes_t& fields);
    void handle_request(conn_t& c, bytes_t& request);
    std::vector<uint32_t> gaze_columns_copy();
    // A stream's columns (empty for one the sim sends no rows of).
    std::vector<uint32_t> columns_of(uint32_t index);
    // The shape of the next row of a stream; a gaze row takes its validities.
    row_shape_t next_row_shape(uint32_t index);
    void answer(conn_t& c, uint32_t opcode, sbuff_t* in, uint32_t* status, bytes_t* fields,
                std::vector<std::pair<uint32_t, bytes_t>>* notifications);

    // The device clock.
    int64_t device_time(int64_t now_us) const;
    bytes_t clock_reply(const uint8_t* request);
    void serve_udp(uint8_t* buffer, size_t size);
};

}  // namespace kavri_sim
