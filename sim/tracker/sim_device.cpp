/*
 * Plays the device behind the simulated tracker: it answers requests by opcode from a small
 * in-memory state, and distorts clock replies on demand. For a request, answer takes the lock,
 * checks the calibration state, decodes the payload, changes the state and fills in reply fields,
 * a status and notifications for the caller to send. Later requests read what earlier ones stored,
 * so a retrieved calibration depends on the points, computes and uploads before it. The clock part
 * is separate, with its own lock: setters arm faults, and shape applies them to a reply about to
 * go out.
 */
#include "sim/tracker/sim_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ktp/ktp_requests.h"

namespace kavri_sim {
namespace {

// Status for a payload that does not decode or a value outside the accepted set. Such a request
// still counts as answered: answer returns true and the code travels in out->status.
constexpr uint32_t kStatusInvalidParameter = 0x20000509;
constexpr uint32_t kStatusBadState = 0x20000508;
// Must equal the id of the first entry in kExtensions; requests 1920 and 1930 are refused until
// this id is enabled.
constexpr uint32_t kLowBlinkExtension = 1;

struct extension_t {
    uint32_t id;
    uint32_t version;
    const char* name;
};
// Request 1800 accepts just the ids in this table, and both listings, 1810 and 1820, follow its
// order.
const extension_t kExtensions[] = {{1, 1, "Low blink mode"}, {2, 1, "Eye openness"}};
const char* const kIlluminationModes[] = {"Default", "Bright light", "Dark pupil"};
const char* const kFaceTypes[] = {"Default", "Mask"};
const uint32_t kFrequencyPairs[][2] = {{120, 60}, {250, 60}, {600, 120}};

// Writes fields through the codec and appends them.
template <typename Write>
void put(bytes_t& out, size_t capacity, Write write) {
    // capacity must cover the whole encoding, since the codec writes into this fixed scratch
    // buffer. Only the write_pos bytes really used are appended, so a generous capacity does not
    // lengthen the reply, and repeated calls add up in out.
    bytes_t scratch(capacity);
    sbuff_t b;
    sbuff_init_wr(&b, scratch.data(), uint32_t(scratch.size()));
    write(&b);
    out.insert(out.end(), scratch.begin(), scratch.begin() + b.write_pos);
}

void point(sbuff_t* b, double x, double y, double z) {
    const tree_point3d_t p = {x, y, z};
    tree_encode_point3d(b, &p);
}

void pair(sbuff_t* b, uint32_t key, const std::string& text) {
    const tree_keyvaluepair_t node = {key, text.c_str()};
    tree_encode_keyvaluepair(b, &node);
}

const char* flag(bool on) { return on ? "true" : "false"; }

// 1 and 2 name a single eye; any other value, such as 0 or 7, becomes 3, which has both bits set.
// parsed_blob relies on these bits.
uint32_t eye_of(uint32_t selector) { return selector == 1 || selector == 2 ? selector : 3; }

// Reads x, y, z for a 3D point only, then the eye; the decoders return nonzero on failure. A 2D
// point gets z = 0, so that removal can compare all three coordinates for both kinds. After false,
// p may be partly filled and must not be used.
bool read_point(sbuff_t* in, bool three_d, sim_calibration_point* p) {
    p->z = 0;
    if (field_decode_fixed22x42(in, &p->x) || field_decode_fixed22x42(in, &p->y)) return false;
    if (three_d && field_decode_fixed22x42(in, &p->z)) return false;
    uint32_t eye = 3;
    if (field_decode_u32(in, &eye)) return false;
    p->eye = eye_of(eye);
    p->three_d = three_d;
    return true;
}

// Coordinates match within a millionth: 0.5 and 0.5000005 are the same point, 0.5 and 0.50001 are
// not.
bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

template <size_t N>
bool one_of(const char* const (&list)[N], const char* text) {
    // The comparison is exact, including case: "Mask" is accepted as a face type, "mask" is not.
    return std::any_of(std::begin(list), std::end(list), [&](const char* t) { return std::strcmp(t, text) == 0; });
}

}  // namespace

void sim_device_state::set_calibration_blob(sim_calibration_blob layout) {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.blob_layout = layout;
}

namespace {

// Copies the value as it lies in memory, so the result is little-endian on a little-endian host:
// there an int32_t of 3 becomes 03 00 00 00.
void put_le(bytes_t& out, const void* value, size_t size) {
    const auto* b = static_cast<const uint8_t*>(value);
    out.insert(out.end(), b, b + size);
}

// One record per collected point: the point, then each eye's position and
// status (1 where it was collected for that eye, -1 otherwise).
bytes_t parsed_blob(const std::vector<sim_calibration_point>& points) {
    bytes_t blob;
    // The blob opens with 12 bytes: the length of the leading bytes, those 4 bytes, and the point
    // count. Each point then takes 40 bytes, 8 for its coordinates and 16 for each eye, so 5
    // points give 212 bytes. z is not stored.
    const uint8_t leading[] = {'K', 'S', 'C', 'A'};
    const int32_t leading_size = sizeof leading;
    put_le(blob, &leading_size, 4);
    put_le(blob, leading, sizeof leading);
    const int32_t count = int32_t(points.size());
    put_le(blob, &count, 4);
    for (const sim_calibration_point& p : points) {
        const float x = float(p.x), y = float(p.y);
        const uint32_t unread = 0;
        for (uint32_t eye : {1u, 2u}) {
            if (eye == 1) {
                put_le(blob, &x, 4);
                put_le(blob, &y, 4);
            }
            // Tests the eye's bit in the selector: a point with eye 1 gives 1 for the first eye
            // and -1 for the second, a point with eye 3 gives 1 for both.
            const int32_t status = (p.eye & eye) != 0 ? 1 : -1;
            // The eye's position is the point itself, as if the gaze had hit it exactly.
            put_le(blob, &x, 4);
            put_le(blob, &y, 4);
            put_le(blob, &status, 4);
            put_le(blob, &unread, 4);
        }
    }
    return blob;
}

}  // namespace

// Uploaded data wins over everything; next comes the parsed layout, if chosen and a compute was
// done; otherwise the tagged form. Takes no lock itself: answer calls it with mutex_ held, and
// locking again would deadlock.
bytes_t sim_device_state::calibration_blob() const {
    if (!s_.calibration_data.empty()) return s_.calibration_data;
    if (s_.blob_layout == sim_calibration_blob::parsed && s_.computed) return parsed_blob(s_.points);
    // A blob of the device's own making: a tag and the collected points.
    bytes_t blob = {'K', 'S', 'C', 'A', 'L', uint8_t(s_.points.size())};
    // Each coordinate shrinks to the low byte of its hundredfold: 0.5 gives 50, -1.0 gives 156.
    // The result is a fingerprint of 6 + 3 bytes per point, from which the points cannot be
    // restored.
    for (const sim_calibration_point& p : s_.points)
        for (double v : {p.x, p.y, p.z}) blob.push_back(uint8_t(int(v * 100) & 0xff));
    return blob;
}

// While this is off, calibration requests are taken in any order.
void sim_device_state::enforce_calibration_state(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    enforce_calibration_ = on;
}

// Takes the lock, so it must not be called from code that already holds mutex_.
bool sim_device_state::calibration_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enforce_calibration_ && s_.calibrating;
}

// With enforcement on, starting (1010, 1011) and uploading (1110) are refused during a
// calibration, and the listed point, compute and stop requests outside one. Retrieving (1100) is
// allowed in both. The caller must hold mutex_.
bool sim_device_state::refused_by_calibration_state(uint32_t opcode) const {
    if (!enforce_calibration_) return false;
    switch (opcode) {
        case 1010:
        case 1011:
        case 1110: return s_.calibrating;
        case 1020:
        case 1030:
        case 1031:
        case 1032:
        case 1060:
        case 1070:
        case 1071:
        case 1080:
        case 1081: return !s_.calibrating;
        default: return false;
    }
}

// Returns false just for an opcode it does not handle, leaving out untouched; a refused or
// malformed request returns true with an error in out->status. On success the status is not
// written, so the caller must preset it. Fields are appended, so they should start empty.
bool sim_device_state::answer(uint32_t opcode, sbuff_t* in, sim_answer* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_t& f = out->fields;
    if (refused_by_calibration_state(opcode)) {
        out->status = kStatusBadState;
        return true;
    }
    const auto invalid = [&] {
        out->status = kStatusInvalidParameter;
        return true;
    };
    switch (opcode) {
        // calibration
        case 1010:
        case 1011:
            // Starting does not clear the points: those of an earlier calibration stay until 1060
            // clears them or 1080 or 1081 removes them.
            s_.calibrating = true;
            s_.computed = false;
            out->notifications.push_back({1040, {}});
            return true;
        case 1020:
            // The computed mark and the points survive the end, so the result can still be
            // retrieved afterwards.
            s_.calibrating = false;
            out->notifications.push_back({1050, {}});
            return true;
        case 1030:
        case 1031:
        case 1032: {
            sim_calibration_point p;
            if (!read_point(in, opcode == 1031, &p)) return invalid();
            s_.points.push_back(p);
            // Reports the eye after eye_of, so a request with selector 0 is answered with 3.
            if (opcode == 1032) put(f, 64, [&](sbuff_t* b) { field_encode_u32(b, p.eye); });
            return true;
        }
        case 1080:
        case 1081: {
            sim_calibration_point p;
            if (!read_point(in, opcode == 1081, &p)) return invalid();
            // Selector 3 removes every match at these coordinates. Selector 1 or 2 removes just
            // points stored with that same selector: removing eye 1 leaves a point collected for
            // eye 3 whole.
            std::erase_if(s_.points, [&](const sim_calibration_point& q) {
                return near(q.x, p.x) && near(q.y, p.y) && near(q.z, p.z) && (p.eye == 3 || q.eye == p.eye);
            });
            return true;
        }
        case 1060:
            // Uploaded data is not touched here, so a retrieve still returns it after the points
            // are gone.
            s_.points.clear();
            s_.computed = false;
            return true;
        case 1070:
        case 1071:
            // Nothing is calculated: dropping uploaded data lets the retrieve fall through to the
            // collected points, and the mark permits the parsed layout. It succeeds even without
            // points.
            s_.calibration_data.clear();
            s_.computed = true;
            if (opcode == 1071) put(f, 64, [](sbuff_t* b) { field_encode_u32(b, 3); });
            return true;
        case 1100: {
            const bytes_t blob = calibration_blob();
            put(f, blob.size() + 64, [&](sbuff_t* b) { field_encode_blob(b, blob.data(), uint32_t(blob.size())); });
            return true;
        }
        case 1110: {
            const void* data = nullptr;
            uint32_t n = 0;
            if (field_decode_blob(in, &data, &n)) return invalid();
            const auto* bytes = static_cast<const uint8_t*>(data);
            // The bytes are copied, so the state does not depend on the request's buffer. An
            // upload of length zero leaves the data empty, which calibration_blob treats as no
            // upload at all.
            s_.calibration_data.assign(bytes, bytes + n);
            return true;
        }
        // geometry
        case 1400:
            put(f, 1024, [](sbuff_t* b) {
                // Eight corners with x changing fastest and z slowest: (-200, 150, 450), (200,
                // 150, 450), (-200, -150, 450) and so on, then the same four at z = 750.
                for (double z : {450.0, 750.0})
                    for (double y : {150.0, -150.0})
                        for (double x : {-200.0, 200.0}) point(b, x, y, z);
            });
            return true;
        case 1460:
        case 1485: put(f, 64, [](sbuff_t* b) { field_encode_u32(b, 1); }); return true;
        case 1470: {
            tree_point3d_t p[2];
            // Both points are decoded before either is stored, so a payload cut off in the second
            // leaves the old lens positions whole.
            if (tree_decode_point3d(in, &p[0]) || tree_decode_point3d(in, &p[1])) return invalid();
            for (int i = 0; i < 2; ++i) {
                s_.lens[i][0] = p[i].x;
                s_.lens[i][1] = p[i].y;
                s_.lens[i][2] = p[i].z;
            }
            return true;
        }
        case 1480:
            put(f, 256, [&](sbuff_t* b) {
                for (const auto& l : s_.lens) point(b, l[0], l[1], l[2]);
            });
            return true;
        // settings
        case 1670:
            put(f, 512, [](sbuff_t* b) {
                // The list node announces how many nodes follow; taking the count from the table
                // keeps the two in step.
                tree_encode_list(b, uint32_t(std::size(kFrequencyPairs)), 0);
                for (const auto& p : kFrequencyPairs) {
                    const tree_u32_pair_t node = {p[0], p[1]};
                    tree_encode_u32_pair(b, &node);
                }
            });
            return true;
        case 2010: put(f, 256, [&](sbuff_t* b) { field_encode_string(b, s_.illumination_mode.c_str()); }); return true;
        case 3300: put(f, 256, [&](sbuff_t* b) { field_encode_string(b, s_.face_type.c_str()); }); return true;
        case 2020:
        case 3310: {
            const char* text = nullptr;
            if (field_decode_string(in, &text)) return invalid();
            if (opcode == 2020) {
                // Checked before it is stored, so a refused name leaves the current mode in force.
                if (!one_of(kIlluminationModes, text)) return invalid();
                s_.illumination_mode = text;
            } else {
                if (!one_of(kFaceTypes, text)) return invalid();
                s_.face_type = text;
                // The face type, unlike the illumination mode, is announced with its new value,
                // even when it equals the old one.
                bytes_t n;
                put(n, 256, [&](sbuff_t* b) { field_encode_string(b, text); });
                out->notifications.push_back({3330, n});
            }
            return true;
        }
        case 2030:
            put(f, 512, [](sbuff_t* b) {
                field_encode_string_vector(b, kIlluminationModes, uint32_t(std::size(kIlluminationModes)));
            });
            return true;
        case 3320:
            put(f, 512, [](sbuff_t* b) { field_encode_string_vector(b, kFaceTypes, uint32_t(std::size(kFaceTypes))); });
            return true;
        case 3160: {
            uint32_t eye = 3;
            if (field_decode_u32(in, &eye)) return invalid();
            // Kept and announced exactly as received, without the mapping eye_of applies to
            // calibration points.
            s_.enabled_eye = eye;
            bytes_t n;
            put(n, 64, [&](sbuff_t* b) { field_encode_u32(b, eye); });
            out->notifications.push_back({3180, n});
            return true;
        }
        case 3170: put(f, 64, [&](sbuff_t* b) { field_encode_u32(b, s_.enabled_eye); }); return true;
        // extensions, custom commands, diagnostics
        case 1800: {
            uint32_t id = 0;
            if (field_decode_u32(in, &id)) return invalid();
            if (std::none_of(std::begin(kExtensions), std::end(kExtensions), [&](const extension_t& e) { return e.id == id; }))
                return invalid();
            // Enabling an extension twice succeeds and stores it once.
            if (std::find(s_.enabled_extensions.begin(), s_.enabled_extensions.end(), id) == s_.enabled_extensions.end())
                s_.enabled_extensions.push_back(id);
            return true;
        }
        case 1810:
        case 1820:
            put(f, 1024, [&](sbuff_t* b) {
                // Gathered first because the list node in front needs the count. Before any 1800,
                // request 1820 yields an empty list.
                std::vector<const extension_t*> listed;
                for (const extension_t& e : kExtensions)
                    if (opcode == 1810 || std::find(s_.enabled_extensions.begin(), s_.enabled_extensions.end(), e.id) !=
                                              s_.enabled_extensions.end())
                        listed.push_back(&e);
                tree_encode_list(b, uint32_t(listed.size()), 0);
                for (const extension_t* e : listed) {
                    const tree_extension_t node = {e->id, e->version, 0, e->name};
                    tree_encode_extension(b, &node);
                }
            });
            return true;
        case 1920:
        case 1930: {
            // The mode lives in its extension, which must be enabled first.
            if (std::find(s_.enabled_extensions.begin(), s_.enabled_extensions.end(), kLowBlinkExtension) ==
                s_.enabled_extensions.end()) {
                out->status = kStatusBadState;
                return true;
            }
            // 1920 reads the mode and 1930 writes it; the value is not checked against a range.
            if (opcode == 1920) {
                put(f, 64, [&](sbuff_t* b) { field_encode_u32(b, s_.lowblink_mode); });
            } else if (field_decode_u32(in, &s_.lowblink_mode)) {
                return invalid();
            }
            return true;
        }
        case 5000: {  // echoes the caller's bytes
            const void* data = nullptr;
            uint32_t n = 0;
            if (field_decode_blob(in, &data, &n)) return invalid();
            put(f, n + 64, [&](sbuff_t* b) { field_encode_blob(b, data, n); });
            return true;
        }
        case 1500: return true;
        case 1510: {
            uint32_t selector = 0;
            if (field_decode_u32(in, &selector)) return invalid();
            // Selector 7 gives the 13 bytes "diagnostics 7", sent without a terminating NUL.
            const std::string text = "diagnostics " + std::to_string(selector);
            put(f, text.size() + 64, [&](sbuff_t* b) { field_encode_blob(b, text.data(), uint32_t(text.size())); });
            return true;
        }
        case 3360:
            if (field_decode_s32(in, &s_.frame_sequence[0]) || field_decode_s32(in, &s_.frame_sequence[1]))
                return invalid();
            return true;
        case 3361:
            if (field_decode_s32(in, &s_.algo_box_mode)) return invalid();
            return true;
        // device state
        case 3000:
        case 3010:
            // One branch serves both opcodes: 3000 switches power save on and announces 3020, 3010
            // switches it off and announces 3030.
            s_.power_save = opcode == 3000;
            out->notifications.push_back({opcode == 3000 ? 3020u : 3030u, {}});
            return true;
        case 3040:
        case 3050: s_.remote_wake = opcode == 3040; return true;
        case 3100: {
            uint32_t paused = 0;
            if (field_decode_u32(in, &paused)) return invalid();
            // Any nonzero value pauses, and the notification carries the reduced form: a request
            // with 5 announces 1.
            s_.paused = paused != 0;
            bytes_t n;
            put(n, 64, [&](sbuff_t* b) { field_encode_u32(b, s_.paused ? 1 : 0); });
            out->notifications.push_back({3110, n});
            return true;
        }
        case 1330:  // pairs up to the end of the payload, no list node
            put(f, 1024, [](sbuff_t* b) {
                pair(b, 0, "Screen");
                pair(b, 1, "false");
                pair(b, 3, "KS1");
                pair(b, 4, "Simulated");
                pair(b, 5, "false");
            });
            return true;
        case 1490:
            // Pairs without a list node in front, as for 1330. Keys 0, 1, 3 and 8 follow the state
            // that other requests change; the rest are fixed.
            put(f, 1024, [&](sbuff_t* b) {
                pair(b, 0, flag(s_.remote_wake));
                pair(b, 1, flag(s_.power_save));
                pair(b, 2, "false");
                pair(b, 3, flag(s_.paused));
                pair(b, 5, "");
                pair(b, 6, "");
                pair(b, 7, "0");
                pair(b, 8, flag(s_.calibrating));
            });
            return true;
        case 1350:
            put(f, 1024, [](sbuff_t* b) {
                // The count is written by hand and must be changed along with the pairs below it.
                tree_encode_list(b, 4, 0);
                pair(b, 0, "true");
                pair(b, 2, "true");
                pair(b, 3, "true");
                pair(b, 4, "true");
            });
            return true;
        case 1310: {
            const char* name = nullptr;
            if (field_decode_string(in, &name)) return invalid();
            // Any name is echoed with the text "sim". The copy outlives the encoding, which
            // borrows its characters through node.name.
            const std::string key = name;
            put(f, 1024, [&](sbuff_t* b) {
                tree_confkey_t node = {};
                node.name = key.c_str();
                node.value_kind = TREE_CONFKEY_TEXT;
                node.value.text = "sim";
                tree_encode_confkey(b, &node);
            });
            return true;
        }
        default: return false;
    }
}

// Returns a copy made under the lock, so the caller can read it at leisure while requests go on
// changing the state.
sim_device_snapshot sim_device_state::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_;
}

// ------------------------------------------------------------------ clock

void sim_clock_faults::drop_replies(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the number still to be dropped rather than adding to it; a negative count means
    // none.
    drop_ = std::max(count, 0);
}

void sim_clock_faults::set_sequence_offset(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_offset_ = offset;
}

// 0 means leave the reply's own kind alone, so a kind of 0 cannot be forced.
void sim_clock_faults::set_reply_kind(uint32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
}

void sim_clock_faults::set_extra_bytes(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra_ = count;
}

void sim_clock_faults::set_fixed_time(uint32_t seconds, uint32_t microseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_time_ = {seconds, microseconds};
}

// Disarms the faults but keeps the recorded requests.
void sim_clock_faults::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = 0;
    sequence_offset_ = kind_ = 0;
    extra_ = 0;
    fixed_time_.reset();
}

std::vector<bytes_t> sim_clock_faults::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Returns whether the reply is to be sent, after altering it in place. The request is recorded
// first, so dropped ones show up in requests() as well.
bool sim_clock_faults::shape(const uint8_t* request, size_t length, bytes_t* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(request, request + length);
    // After drop_replies(2), two replies are withheld and the third goes out.
    if (drop_ > 0) {
        --drop_;
        return false;
    }
    // A reply too short for the fixed offsets below is passed on unaltered, unless it is empty.
    if (reply->size() < KTP_TIMESYNC_PACKET_SIZE) return !reply->empty();
    uint8_t* p = reply->data();
    if (fixed_time_) {
        // The packet holds kind, sequence, seconds and microseconds as 4-byte values at offsets 0,
        // 4, 8 and 12. memcpy is used because the buffer promises no alignment for them.
        std::memcpy(p + 8, &fixed_time_->first, 4);
        std::memcpy(p + 12, &fixed_time_->second, 4);
    }
    if (kind_ != 0) std::memcpy(p, &kind_, 4);
    uint32_t sequence;
    std::memcpy(&sequence, p + 4, 4);
    // Unsigned addition wraps, so an offset of 0xFFFFFFFF turns sequence 5 into 4.
    sequence += sequence_offset_;
    std::memcpy(p + 4, &sequence, 4);
    // Comes last, because growing the vector may move its bytes and leave p dangling. The added
    // bytes are zero.
    reply->resize(reply->size() + extra_, 0);
    return true;
}

}  // namespace kavri_sim
