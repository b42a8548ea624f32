// What the simulated tracker remembers between commands (calibration, settings,
// extensions, device state) and the faults of its clock exchange. Both are
// called from the sim's I/O thread and from tests; each locks itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ktp/ktp_codec.h"

namespace kavri_sim {

using bytes_t = std::vector<uint8_t>;

// One reply: the status word, the payload fields, and notifications that follow
// a successful reply.
struct sim_answer {
    uint32_t status = 0;
    bytes_t fields;
    std::vector<std::pair<uint32_t, bytes_t>> notifications;
};

struct sim_calibration_point {
    double x, y, z;
    uint32_t eye;  // 1, 2 or 3
    bool three_d;
};

// What a calibration retrieve answers when nothing was applied: a tag and the
// collected points, or, after a compute, the layout of a parsed calibration
// (int32 L, L opaque bytes, int32 N, N 40-byte point records).
enum class sim_calibration_blob { tag, parsed };

struct sim_device_snapshot {
    bool calibrating = false;
    std::vector<sim_calibration_point> points;
    bytes_t calibration_data;  // what the last apply stored
    uint32_t enabled_eye = 3;
    bool paused = false;
    bool power_save = false;
    bool remote_wake = false;
    uint32_t lowblink_mode = 0;
    std::vector<uint32_t> enabled_extensions;
    std::string illumination_mode = "Default";
    std::string face_type = "Default";
    double lens[2][3] = {{-32, 0, 0}, {32, 0, 0}};
    int32_t frame_sequence[2] = {0, 0};
    int32_t algo_box_mode = 0;
    bool computed = false;  // a compute since the last start or clear
    sim_calibration_blob blob_layout = sim_calibration_blob::tag;
};

class sim_device_state {
public:
    // Answers a request whose reply depends on or changes the device's state;
    // false leaves the opcode to the sim's other replies.
    void set_calibration_blob(sim_calibration_blob layout);

    bool answer(uint32_t opcode, sbuff_t* request, sim_answer* out);
    sim_device_snapshot snapshot() const;

    // Off unless a test asks: the calibration requests answer BAD_STATE where
    // a device's calibration state forbids them (a second start; points,
    // compute, clear and stop outside a calibration; apply and a display-area
    // set during one).
    void enforce_calibration_state(bool on = true);
    bool calibration_blocks() const;  // enforced and calibrating

private:
    bytes_t calibration_blob() const;
    bool refused_by_calibration_state(uint32_t opcode) const;

    mutable std::mutex mutex_;
    sim_device_snapshot s_;
    bool enforce_calibration_ = false;
};

// Faults of the clock exchange, applied to every reply the sim builds, on UDP
// and on the local socket alike.
class sim_clock_faults {
public:
    void drop_replies(int count);             // the next `count` requests get no reply
    void set_sequence_offset(uint32_t offset);  // replies echo sequence + offset
    void set_reply_kind(uint32_t kind);       // 0: echo the request's kind
    void set_extra_bytes(size_t count);       // replies grow by that many zero bytes
    void set_fixed_time(uint32_t seconds, uint32_t microseconds);
    void clear();

    std::vector<bytes_t> requests() const;  // every clock request as received

    // Records the request and shapes the reply built for it; false: send nothing.
    bool shape(const uint8_t* request, size_t length, bytes_t* reply);

private:
    mutable std::mutex mutex_;
    int drop_ = 0;
    uint32_t sequence_offset_ = 0;
    uint32_t kind_ = 0;
    size_t extra_ = 0;
    std::optional<std::pair<uint32_t, uint32_t>> fixed_time_;
    std::vector<bytes_t> requests_;
};

}  // namespace kavri_sim
