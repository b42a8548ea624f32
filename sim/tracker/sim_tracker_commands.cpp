// The command handlers: each request is logged, answered from the device
// state, the sim's own replies or the request table's response definition,
// and shaped by the faults a test set for its opcode.
#include <algorithm>
#include <string>

#include "ktp/etp_queue.h"
#include "ktp/ktp_requests.h"
#include "sim/tracker/sim_tracker_internal.h"

namespace kavri_sim {
namespace {

// Turns one request packet into the bytes that go back on its connection. handle_request logs the
// packet, has answer() fill in status, fields and notifications, lays the opcode's fault over
// them, and joins everything into one buffer that is queued now or parked in pending. answer()
// tries the preset key-value lists, then the device, then its own switch, and last the request
// table. State shared with other threads is read and written under the mutex in short scopes; the
// mutex is not recursive, so helpers that lock it must be called without it held.
constexpr uint32_t kStatusNotSupported = 0x20000500;
constexpr uint32_t kStatusInvalidParameter = 0x20000509;
constexpr uint32_t kStatusBadState = 0x20000508;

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

}  // namespace

// Hands out a copy, so the caller can use it unlocked, but changes to it do not reach the map.
// Looking up with find keeps an opcode without a fault from gaining an entry; it gets a default
// fault_t, which alters nothing.
fault_t sim_tracker::impl::fault_for(uint32_t opcode) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = faults.find(opcode);
    return it != faults.end() ? it->second : fault_t{};
}

// Id for packets that are not responses: 0 unless rows_carry_id is set, then the id of the
// connection's latest packet, which handle_request stores. Locks the mutex itself.
uint32_t sim_tracker::impl::data_id(const conn_t& c) {
    std::lock_guard<std::mutex> lock(mutex);
    return rows_carry_id ? c.last_request_id : 0;
}

// Goes straight to the connection's queue, so it can leave ahead of a reply that a delay fault
// still holds in pending.
void sim_tracker::impl::notify(conn_t& c, uint32_t opcode, const bytes_t& fields) {
    queue(c, packet(KTP_PACKET_NOTIFICATION, data_id(c), opcode, 0, fields));
}

// Expects a whole packet: a full header followed by as many payload bytes as its length field
// states. The header words are big-endian.
void sim_tracker::impl::handle_request(conn_t& c, bytes_t& request) {
    const uint32_t kind = be32(request.data()), id = be32(request.data() + 4),
                   opcode = be32(request.data() + 12), length = be32(request.data() + 20);
    {
        // Done before the kind check, so packets that are not requests are logged as well and also
        // set last_request_id.
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back({c.id, opcode, id, request});
        c.last_request_id = id;
    }
    if (kind != KTP_PACKET_REQUEST) return;
    sbuff_t in;
    sbuff_init_rd(&in, nullptr, 0);
    // The payload opens with a two-byte lead word, which is skipped: length 10 leaves 8 bytes of
    // fields. A shorter payload leaves the reader empty.
    if (length >= 2) sbuff_init_rd(&in, request.data() + ETP_HEADER_SIZE + 2, length - 2);

    fault_t fault = fault_for(opcode);
    // Counts in the stored entry, since `fault` is only a copy. With switch_after 2, two replies
    // go by (2 to 1, 1 to 0), the third finds 0 and takes later_fields, and the counter ends at
    // -1, so this block is skipped from then on and the new fields stay.
    if (fault.switch_after >= 0) {
        std::lock_guard<std::mutex> lock(mutex);
        fault_t& f = faults[opcode];
        if (f.switch_after-- == 0) {
            f.has_fields = true;
            f.fields = std::move(f.later_fields);
        }
        fault = f;
    }
    // Leaves before answer(), so a silenced request changes no subscription or setting, though it
    // has been logged and has counted towards switch_after.
    if (fault.silent) return;
    uint32_t status = 0;
    bytes_t fields;
    std::vector<std::pair<uint32_t, bytes_t>> notifications;
    // Runs even when a fault replaces the status below: a subscribe that is reported as failed
    // still takes effect here.
    answer(c, opcode, &in, &status, &fields, &notifications);
    if (fault.has_status) status = fault.status;
    if (fault.has_fields) fields = fault.fields;

    bytes_t out;
    // Each call takes the time anew and uses up one entry of the validity sequence. The helpers
    // lock the mutex one after another, so it must be free here.
    const auto gaze_row = [&] {
        return packet(KTP_PACKET_STREAM_DATA, data_id(c), 1280, 0,
                      row_fields(SIM_STREAM_GAZE, gaze_columns_copy(), device_time(monotonic_us()),
                                 next_row_shape(SIM_STREAM_GAZE)));
    };
    for (int i = 0; i < fault.rows_before; ++i) append(out, gaze_row());
    if (fault.notification) append(out, packet(KTP_PACKET_NOTIFICATION, data_id(c), 1410, 0, {}));
    // A response to the previous id, sent ahead of the real one: request 7 first sees a response
    // numbered 6.
    if (fault.stale) append(out, packet(KTP_PACKET_RESPONSE, id - 1, opcode, 0x20000502, {}));
    // A failing status drops the fields, including those a fault supplied.
    append(out, packet(KTP_PACKET_RESPONSE, id, opcode, status, status == 0 ? fields : bytes_t{}));
    for (int i = 0; i < fault.rows_after; ++i) append(out, gaze_row());
    // Uses the final status, so a fault that forces an error also holds back the notifications of
    // a change that was made.
    if (status == 0)
        for (const auto& n : notifications)
            append(out, packet(KTP_PACKET_NOTIFICATION, data_id(c), n.first, 0, n.second));
    // Keeps the connection's id rather than a reference, because conns is a vector whose elements
    // can move or go before the reply is due. The bytes are already built, so row times show when
    // the request was handled, not when it is sent.
    if (fault.delay_ms > 0) {
        pending.push_back({monotonic_us() + int64_t(fault.delay_ms) * 1000, c.id, std::move(out)});
    } else {
        queue(c, out);
    }
}

std::vector<uint32_t> sim_tracker::impl::gaze_columns_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return gaze_columns;
}

// Gaze columns come from gaze_columns even if stream_columns has an entry for that index. The
// result is copied before the lock is released, as `all` may point at gaze_columns itself.
std::vector<uint32_t> sim_tracker::impl::columns_of(uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = stream_columns.find(index);
    if (index != SIM_STREAM_GAZE && it != stream_columns.end()) return it->second;
    const std::vector<uint32_t>* all = default_columns(index, gaze_columns);
    return all != nullptr ? *all : std::vector<uint32_t>{};
}

// Call once per row, since a gaze call moves the validity sequence on. The last entry repeats when
// the sequence runs out: three entries serve rows as 0, 1, 2, 2, 2.
row_shape_t sim_tracker::impl::next_row_shape(uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    row_shape_t shape;
    shape.image = image_shape;
    if (index == SIM_STREAM_GAZE && !gaze_validity.empty()) {
        const auto& v = gaze_validity[std::min(gaze_validity_row, gaze_validity.size() - 1)];
        shape.left_validity = v.first;
        shape.right_validity = v.second;
        ++gaze_validity_row;
    }
    return shape;
}

namespace {

const char* stream_type_name(uint32_t wire) {
    switch (wire) {
        case 1280: return "gaze";
        case 1281: return "eye image";
        case 1282: return "clean IR";
        case 1284: return "presence";
        case 1285: return "wearable";
        case 1286: return "diagnostics image";
        case 1287: return "sync port";
        case 1288: return "image collection";
        case 6000: return "custom";
        default: return "stream";
    }
}

// 1330 and 1490 list their pairs up to the end of the payload, 1350 in a list node.
bytes_t key_value_fields(uint32_t opcode, const sim_key_values& keys) {
    bytes_t out;
    size_t capacity = 64;
    // append_fields has a scratch area of fixed size, so room is reckoned from the values: two
    // pairs with values of 5 and 10 bytes give 64 + 37 + 42 = 143.
    for (const auto& k : keys) capacity += 32 + k.second.size();
    append_fields(out, capacity, [&](sbuff_t* b) {
        if (opcode == 1350) tree_encode_list(b, uint32_t(keys.size()), 0);
        for (const auto& k : keys) {
            const tree_keyvaluepair_t node = {k.first, k.second.c_str()};
            tree_encode_keyvaluepair(b, &node);
        }
    });
    return out;
}

}  // namespace

// The reply table: state-bearing answers first, then a well-formed default
// built from the request table's response definition.
void sim_tracker::impl::answer(conn_t& c, uint32_t opcode, sbuff_t* in, uint32_t* status, bytes_t* fields,
                               std::vector<std::pair<uint32_t, bytes_t>>* notifications) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto keys = key_values.find(opcode);
        // Preset pairs win over everything below, so for such an opcode neither the device nor the
        // switch sees the request. Status stays as the caller set it.
        if (keys != key_values.end()) {
            *fields = key_value_fields(opcode, keys->second);
            return;
        }
    }
    sim_answer kept;
    // Called with the mutex released. A false result passes the opcode on to the switch.
    if (device.answer(opcode, in, &kept)) {
        *status = kept.status;
        *fields = std::move(kept.fields);
        *notifications = std::move(kept.notifications);
        return;
    }
    sim_fields f;
    // Two ways out: `break` leads to the last line, which stores what was gathered in f, while
    // `return` is for cases that set an error status or wrote *fields directly and must not have
    // it overwritten by an empty f.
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
            const std::vector<uint32_t> all = columns_of(index);
            // Index 0 is refused, whereas a stream with an index but no columns gets a success
            // reply and no entry in c.streams.
            if (index == 0) {
                *status = kStatusInvalidParameter;
                return;
            }
            if (all.empty()) break;  // a stream of the device that the sim sends no rows of
            wanted.resize(count);
            stream_state_t s;
            // Walks the stream's own columns, so they keep its order, and ids it does not have are
            // dropped: from 1, 2, 3 a request for 3, 9, 1 yields 1, 3.
            for (uint32_t id : all)
                if (wanted.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end())
                    s.columns.push_back(id);
            s.next_due_ns = monotonic_ns();
            // Replaces any earlier subscription to the stream, so its schedule starts over with
            // the new columns.
            c.streams[index] = std::move(s);
            break;
        }
        case 1230: {
            uint32_t wire = 0;
            if (field_decode_u32(in, &wire) != 0) {
                *status = kStatusInvalidParameter;
                return;
            }
            // Erasing a stream that is not subscribed does nothing and still reports success.
            c.streams.erase(ktp_stream_index_from_wire(wire));
            break;
        }
        case 1200: {
            std::vector<uint32_t> types;
            {
                std::lock_guard<std::mutex> lock(mutex);
                types = stream_types;
            }
            append_fields(*fields, 4096 + 64 * types.size(), [&](sbuff_t* b) {
                tree_encode_list(b, uint32_t(types.size()), 0);
                for (uint32_t wire : types) {
                    const tree_xds_sttype_t node = {wire, 1, stream_type_name(wire), stream_type_name(wire)};
                    tree_encode_xds_sttype(b, &node);
                }
            });
            return;
        }
        case 1210: {
            uint32_t wire = 0;
            field_decode_u32(in, &wire);
            const std::vector<uint32_t> columns = columns_of(ktp_stream_index_from_wire(wire));
            append_fields(*fields, 16384, [&](sbuff_t* b) {
                tree_encode_list(b, uint32_t(columns.size()), 0);
                for (uint32_t id : columns) {
                    // The node only points at the text, so the string has to live until the encode
                    // call is done.
                    const std::string name = "column " + std::to_string(id);
                    const tree_xds_stcol_t node = {id, 0, 0, name.c_str(), name.c_str()};
                    tree_encode_xds_stcol(b, &node);
                }
            });
            return;
        }
        case 1420: {
            std::lock_guard<std::mutex> lock(mutex);
            f.str(serial_number).str(options.model).str(generation).str(options.firmware_version);
            break;
        }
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
                // gaze_hz is what 1610 reports and rates holds the per-stream value; setting both
                // under one lock keeps them in step.
                std::lock_guard<std::mutex> lock(mutex);
                gaze_hz = hz;
                rates[SIM_STREAM_GAZE] = hz;
            }
            // Only collected here; handle_request sends it after the response, and only if the
            // final status is 0.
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
                // Both halves change under one lock, so 1650 cannot report a new first value with
                // an old second one.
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
            // Locked only once the name has decoded. The assignment copies the text, so
            // device_name does not depend on the request's buffer.
            std::lock_guard<std::mutex> lock(mutex);
            device_name = name;
            break;
        }
        case 1430: {
            std::lock_guard<std::mutex> lock(mutex);
            for (const double* p : display_area) f.point3d(p[0], p[1], p[2]);
            break;
        }
        case 1440: {
            // Checked before the payload is read, so while calibration blocks, even a malformed
            // request gets the bad-state status.
            if (device.calibration_blocks()) {
                *status = kStatusBadState;
                return;
            }
            tree_point3d_t p[3];
            // All three points are decoded before any is stored, so a bad third point leaves the
            // display area as it was.
            for (tree_point3d_t& point : p)
                if (tree_decode_point3d(in, &point) != 0) {
                    *status = kStatusInvalidParameter;
                    return;
                }
            sim_fields n;
            for (const tree_point3d_t& point : p) n.point3d(point.x, point.y, point.z);
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (int i = 0; i < 3; ++i) {
                    display_area[i][0] = p[i].x;
                    display_area[i][1] = p[i].y;
                    display_area[i][2] = p[i].z;
                }
            }
            notifications->push_back({1450, n});
            break;
        }
        case 2110:
            f.u32(1).f16(0.0).f16(20.0).point3d(0, -170, 30).point3d(0, 0, 0);
            break;
        default: {
            // Opcodes the table does not name are reported as not supported. For the others one
            // default value is written per response entry, in table order; an entry without
            // response values gives empty fields and success.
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

}  // namespace kavri_sim
