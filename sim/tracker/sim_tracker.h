// A stand-in for an older eye tracker that speaks ktp: a command connection on
// TCP port 4455 (clock exchange on UDP 4457) of a loopback address, or an
// abstract local socket "KAVRI-<name>" whose connections open with a mode byte
// (1 command, 3 clock). It answers the legacy command set from a table keyed by
// opcode, streams rows after a subscription, sends notifications where a device
// would, keeps a drifting device clock, logs every request, and has fault knobs
// for tests. All I/O runs on one thread of its own; every method may be called
// from any other thread. Rows leave at their due times to within the thread's
// wake-up latency (absolute deadlines on a timer), one row per write while the
// thread keeps up, at rates up to 10 kHz.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/tracker/sim_device.h"

namespace kavri_sim {

struct sim_options {
    std::string listen = "kavri-ktp://sim";  // or "qet-tcp://127.0.0.2"
    uint32_t protocol_version = 0x10008;     // the answer to the version negotiation
    double gaze_hz = 120.0;
    double other_streams_hz = 30.0;
    int64_t clock_offset_us = 0;    // device clock minus host monotonic clock at start
    double clock_drift_ppm = 0.0;   // device clock runs this much faster
    std::string serial_number = "KS1-SIM-000001";
    std::string model = "Kavri Simulated Tracker";
    std::string generation = "KS1";
    std::string firmware_version = "1.8.0-sim";
    std::string device_name = "Simulated tracker";
    sim_calibration_blob calibration_blob = sim_calibration_blob::tag;
    // Rows carry the device time of the moment they are written instead of the
    // one they were due at, so that a reader can measure its latency from the write.
    bool stamp_at_write = false;
    // All-columns gaze subscriptions get every gaze column, 1 to 44.
    bool full_gaze_rows = false;
    // The display area's corners at start, top left, top right and bottom left
    // (x, y, z each); a display-area write replaces them and reads answer them.
    double display_area[3][3] = {{-250, 150, 0}, {250, 150, 0}, {-250, -150, 0}};
};

struct sim_request {
    int connection;  // sim_connection::id it came on
    uint32_t opcode;
    uint32_t transaction_id;
    bytes_t packet;  // header and payload as received
};

struct sim_connection {
    int id;
    bool local;     // abstract local socket, else TCP
    int mode;       // 1 command, 3 clock; 0 before the mode byte
    bytes_t hello;  // bytes before the first packet: the mode byte on a local socket
    bool open;
};

// ktp stream indices of the rows the sim generates.
enum : uint32_t {
    SIM_STREAM_GAZE = 1,
    SIM_STREAM_IMAGE = 2,
    SIM_STREAM_CLEAN_IR = 3,
    SIM_STREAM_PRESENCE = 5,
    SIM_STREAM_WEARABLE = 6,
    SIM_STREAM_CUSTOM = 8,
    SIM_STREAM_DIAGNOSTICS_IMAGE = 9,
    SIM_STREAM_SYNCPORT = 10,
    SIM_STREAM_IMAGE_COLLECTION = 11,
};

// The rows of the image streams (image, clean IR, diagnostics image, image
// collection) and of custom data, each value set on its own: the header's
// width, height and depth need not match the bytes sent.
struct sim_image_shape {
    uint32_t width = 16;
    uint32_t height = 12;
    uint32_t depth = 8;
    uint32_t blob_size = 192;  // pixel (or custom data) bytes
    uint32_t groups = 2;       // image collection: region groups listed
    uint32_t leds = 3;         // image collection: LEDs listed
    bool marker = true;        // clean IR: the marker column is sent
};

// Key and text pairs of the status, property and capability answers.
using sim_key_values = std::vector<std::pair<uint32_t, std::string>>;

class sim_tracker {
public:
    explicit sim_tracker(sim_options options = {});
    ~sim_tracker();
    sim_tracker(const sim_tracker&) = delete;
    sim_tracker& operator=(const sim_tracker&) = delete;

    // Listens and starts the I/O thread. Refuses addresses outside loopback.
    bool start(std::string* error = nullptr);
    void stop();
    const sim_options& options() const;
    // The host monotonic time (us) from which the device clock drifts: device
    // time is epoch + offset + (host - epoch) * (1 + drift).
    int64_t clock_epoch_us() const;

    // Per-opcode faults.
    void set_status(uint32_t opcode, uint32_t status);
    void set_delay(uint32_t opcode, int milliseconds);
    void set_silent(uint32_t opcode, bool silent = true);
    // Replaces the reply's payload fields (what follows the lead word).
    void set_reply_fields(uint32_t opcode, bytes_t fields);
    // These fields from the reply after the next `replies` ones of the opcode on
    // (those keep what they would have answered), so that a device's answer can
    // change between two requests of one call.
    void set_reply_fields_after(uint32_t opcode, int replies, bytes_t fields);
    // Precedes the reply with one carrying the previous transaction id.
    void set_stale_reply(uint32_t opcode, bool on = true);
    // Writes gaze rows before and after the reply, and a notification, in one write.
    void set_pack_around(uint32_t opcode, int rows_before, int rows_after, bool notification);
    void clear_faults();

    // Connection-wide faults.
    void set_one_byte_writes(bool on);
    void set_rows_carry_request_id(bool on);  // rows and notifications echo the latest request id
    void close_after_rows(int rows);          // drop command connections after that many more rows
    void drop_connections();
    void refuse_for(int milliseconds);        // drop everything and stop listening for a while

    // Streams and data on demand.
    void set_rate(uint32_t stream_index, double hz);
    void set_gaze_columns(std::vector<uint32_t> columns);  // what an all-columns subscription gets
    // The stream-type listing, wire ids in order (repeats and more than 20 allowed),
    // and a stream's columns: what its column listing gives and an all-columns
    // subscription gets.
    void set_stream_types(std::vector<uint32_t> wire_ids);
    void set_stream_columns(uint32_t stream_index, std::vector<uint32_t> columns);
    // A device swapped behind the same address: the serial number, generation
    // and stream-type listing it answers from its next command connection on.
    void set_identity_at_next_connection(std::string serial_number, std::string generation);
    void set_stream_types_at_next_connection(std::vector<uint32_t> wire_ids);
    void set_image_shape(sim_image_shape shape);
    // The k-th gaze row from now carries validities[min(k, size - 1)] (left, right);
    // an empty list goes back to 0 and 0.
    void set_gaze_validity(std::vector<std::pair<uint32_t, uint32_t>> validities);
    // Answers the status (1490), properties (1330) or capabilities (1350) with
    // exactly these keys instead of the device state's.
    void set_key_values(uint32_t opcode, sim_key_values keys);
    void start_stream(uint32_t stream_index);  // on every command connection, subscribed or not
    void stop_stream(uint32_t stream_index);
    void send_raw(bytes_t bytes);  // to every command connection, in one write
    void send_notification(uint32_t opcode, bytes_t fields = {});

    // Device state behind the command set, and the clock exchange's faults and
    // request log. send_clock_raw writes bytes as the device to every clock
    // connection and to the last UDP peer.
    sim_device_state& device();
    sim_clock_faults& clock();
    void send_clock_raw(bytes_t bytes);

    // Observation.
    int64_t device_time_us() const;
    int64_t device_time_at_us(int64_t host_monotonic_us) const;  // CLOCK_MONOTONIC µs
    std::vector<sim_request> requests() const;
    std::vector<sim_request> requests(uint32_t opcode) const;
    std::vector<sim_connection> connections() const;
    int open_command_connections() const;
    uint64_t rows_sent(uint32_t stream_index) const;
    // The device time stamp of the first row of a stream since start (0 before
    // it), from which a reader counts rows by sequence; and the most any row of
    // the stream was written after its due time, in nanoseconds.
    int64_t first_row_time_us(uint32_t stream_index) const;
    int64_t last_row_time_us(uint32_t stream_index) const;  // 0 before the first row
    int64_t latest_row_write_ns(uint32_t stream_index) const;
    // How long after its due time each of the last rows of a stream was written
    // (up to 65536, oldest first), in nanoseconds.
    std::vector<int64_t> row_lateness_ns(uint32_t stream_index) const;
    uint64_t clock_requests() const;
    // Waits (polling) until the predicate holds; false on time-out.
    static bool wait_until(const std::function<bool()>& predicate, int timeout_ms);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Payload fields for replies and notifications, written as the device writes them.
class sim_fields {
public:
    sim_fields& u32(uint32_t v);
    sim_fields& s32(int32_t v);
    sim_fields& s64(int64_t v);
    sim_fields& f16(double v);
    sim_fields& str(const std::string& s);
    sim_fields& blob(const bytes_t& b);
    sim_fields& point3d(double x, double y, double z);
    sim_fields& u32_pair(uint32_t first, uint32_t second);
    const bytes_t& bytes() const { return bytes_; }
    operator bytes_t() const { return bytes_; }

private:
    bytes_t bytes_;
};

}  // namespace kavri_sim
