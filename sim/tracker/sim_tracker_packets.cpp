// What the device writes: whole packets, and the rows of the streams it sends.
#include <algorithm>
#include <cmath>

#include "ktp/etp_queue.h"
#include "sim/tracker/sim_tracker_internal.h"

namespace kavri_sim {

// Builds header and payload in one buffer. The fields are written first because the header carries
// the payload length, which is known only afterwards. The two extra bytes are reserved only along
// with fields, so a packet without them is a bare header.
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

// Leaves out 15, 16, 18, 19, 25, 26 and 29 to 40; kFullGazeColumns has the unbroken range from 1
// to 44.
const std::vector<uint32_t> kAllGazeColumns = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                               14, 17, 20, 21, 22, 23, 24, 27, 28, 41, 42, 43, 44};
const std::vector<uint32_t> kFullGazeColumns = [] {
    std::vector<uint32_t> all;
    for (uint32_t id = 1; id <= 44; ++id) all.push_back(id);
    return all;
}();
const std::vector<uint32_t> kDefaultStreamTypes = {1280, 1281, 1284, 1285, 1287};

namespace {

const std::vector<uint32_t> kWearableColumns = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
const std::vector<uint32_t> kPresenceColumns = {1, 2};
const std::vector<uint32_t> kSyncportColumns = {1, 2, 3};
const std::vector<uint32_t> kImageColumns = {1, 2, 3, 4, 5};
const std::vector<uint32_t> kCleanIrColumns = {1, 2, 3, 4, 5, 6};
const std::vector<uint32_t> kDiagnosticsImageColumns = {1, 2, 3, 4, 5, 6, 7};
const std::vector<uint32_t> kImageCollectionColumns = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::vector<uint32_t> kCustomColumns = {1};

// Writes one value for the given column, computed from the time and the shape alone, so equal
// inputs give equal rows. The point moves in a smooth curve, with gx between 0.2 and 0.8 over 4
// seconds and gy between 0.25 and 0.75.
void gaze_column(sbuff_t* b, uint32_t id, int64_t t_us, const row_shape_t& shape) {
    const double t = double(t_us) / 1e6;
    const double gx = 0.5 + 0.3 * std::sin(2.0 * M_PI * 0.25 * t);
    const double gy = 0.5 + 0.25 * std::cos(2.0 * M_PI * 0.17 * t);
    // Paired columns share a case and differ by this sign: column 2 gets x = -32 and column 8 gets
    // x = +32.
    const double side = (id >= 8 && id <= 13) || id == 24 ? 1.0 : -1.0;
    tree_point3d_t p3 = {0, 0, 0};
    tree_point2d_t p2 = {gx, gy};
    // Cases that return have written their value; those that break have filled p2 or p3 for the
    // encoder after the switch.
    switch (id) {
        case 1: field_encode_s64(b, t_us); return;
        case 2: case 8: p3 = {side * 32.0, 5.0 * std::sin(t), 620.0 + 10.0 * std::cos(t)}; break;
        case 3: case 9: p3 = {0.5 + side * 0.08, 0.5, 0.45}; break;
        // Turns the 0 to 1 point into a plane 500 wide and 300 high, centred on zero with y
        // pointing up: gx = 0.8 gives 150 and gy = 0.75 gives -75.
        case 4: case 10: p3 = {(gx - 0.5) * 500.0, (0.5 - gy) * 300.0, 0.0}; break;
        case 23: case 24: p3 = {side * 0.1, 0.05, -0.99}; break;
        case 5: case 11: p2 = {gx + side * 0.004, gy}; break;
        case 28: break;
        case 6: case 12: field_encode_fixed16x16(b, float(3.2 + 0.2 * std::sin(t))); return;
        case 41: case 43: field_encode_fixed16x16(b, float(10.5 + std::sin(3.0 * t))); return;
        case 7: field_encode_u32(b, shape.left_validity); return;
        case 13: field_encode_u32(b, shape.right_validity); return;
        // Toggles every half second: at 1,200,000 us the quotient is 2 and the value 0, at
        // 1,700,000 us it is 3 and the value 1.
        case 14: field_encode_u32(b, uint32_t(t_us / 500000) % 2); return;
        case 27: case 42: case 44: field_encode_u32(b, 1); return;
        default: field_encode_u32(b, 0); return;  // validities and the plain u32 columns
    }
    if (id == 5 || id == 11 || id == 28) tree_encode_point2d(b, &p2);
    else tree_encode_point3d(b, &p3);
}

// Also depends on the time alone. Ids without a case of their own get the value 1, so each
// requested column still has something after its header.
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

// Fills the blob with a ramp that moves on by one each millisecond and wraps at 256: at t_us =
// 5000 it starts 5, 6, 7. Successive images therefore differ and can be checked from the
// timestamp.
void pixels(sbuff_t* b, uint32_t size, int64_t t_us) {
    bytes_t bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = uint8_t(i + t_us / 1000);
    field_encode_blob(b, bytes.data(), size);
}

void image_collection_column(sbuff_t* b, uint32_t id, int64_t t_us, const sim_image_shape& shape) {
    switch (id) {
        case 8:
            // The list header announces the element count, so the loop must write exactly that
            // many groups; the same goes for the LEDs below.
            tree_encode_list(b, shape.groups, 0);
            for (uint32_t i = 0; i < shape.groups; ++i) {
                const tree_region_group_conf_t g = {i, 0.5f, 1.5f, {shape.width, shape.height, shape.depth, i, 0, 0}};
                tree_encode_region_group_conf(b, &g);
            }
            return;
        case 14:
            tree_encode_list(b, shape.leds, 0);
            for (uint32_t i = 0; i < shape.leds; ++i) {
                // Values follow from the index, so a reader can tell the entries apart: LED 2 is
                // {2, 4, 6, 0.5}.
                const tree_led_conf_t led = {i, 2 * i, 3 * i, 0.25f * float(i)};
                tree_encode_led_conf(b, &led);
            }
            return;
        case 15: pixels(b, shape.blob_size, t_us); return;
        // The remaining columns carry their own id as value, so column 9 holds 9 and a mix-up of
        // columns shows.
        default: field_encode_u32(b, id); return;
    }
}

void other_column(sbuff_t* b, uint32_t index, uint32_t id, int64_t t_us, const sim_image_shape& shape) {
    // Has to come before the timestamp test: the custom stream's single column is number 1 too,
    // but holds a blob.
    if (index == SIM_STREAM_CUSTOM) {
        pixels(b, shape.blob_size, t_us);
        return;
    }
    if (id == 1) {
        field_encode_s64(b, t_us);
        return;
    }
    switch (index) {
        case SIM_STREAM_PRESENCE: field_encode_s32(b, 1); return;
        // Column 3 toggles once a second, and the other remaining column stays 0.
        case SIM_STREAM_SYNCPORT: field_encode_u32(b, id == 3 ? uint32_t(t_us / 1000000) % 2 : 0); return;
        case SIM_STREAM_IMAGE:
        case SIM_STREAM_CLEAN_IR:
        case SIM_STREAM_DIAGNOSTICS_IMAGE: {
            // The diagnostics stream has two more columns ahead of its blob, so there 5 and 6 are
            // plain values and the blob is column 7.
            const uint32_t blob_column = index == SIM_STREAM_DIAGNOSTICS_IMAGE ? 7 : 5;
            if (id == 2) field_encode_u32(b, shape.depth);
            else if (id == 3) field_encode_u32(b, shape.width);
            else if (id == 4) field_encode_u32(b, shape.height);
            else if (id == blob_column) pixels(b, shape.blob_size, t_us);
            else if (index == SIM_STREAM_CLEAN_IR) field_encode_s32(b, 1);  // the marker
            else field_encode_u32(b, id == 5 ? 1 : 7);  // image type 1, region value 7
            return;
        }
        case SIM_STREAM_IMAGE_COLLECTION: image_collection_column(b, id, t_us, shape); return;
    }
}

}  // namespace

// The result points at a constant table or at the caller's own gaze list, which must outlive the
// pointer. An unknown stream gives nullptr.
const std::vector<uint32_t>* default_columns(uint32_t index, const std::vector<uint32_t>& gaze) {
    switch (index) {
        case SIM_STREAM_GAZE: return &gaze;
        case SIM_STREAM_WEARABLE: return &kWearableColumns;
        case SIM_STREAM_PRESENCE: return &kPresenceColumns;
        case SIM_STREAM_SYNCPORT: return &kSyncportColumns;
        case SIM_STREAM_IMAGE: return &kImageColumns;
        case SIM_STREAM_CLEAN_IR: return &kCleanIrColumns;
        case SIM_STREAM_DIAGNOSTICS_IMAGE: return &kDiagnosticsImageColumns;
        case SIM_STREAM_IMAGE_COLLECTION: return &kImageCollectionColumns;
        case SIM_STREAM_CUSTOM: return &kCustomColumns;
        default: return nullptr;
    }
}

// Encodes a row as a column count followed by each column's header and value, in the order of the
// given list.
bytes_t row_fields(uint32_t index, const std::vector<uint32_t>& columns, int64_t t_us, const row_shape_t& shape) {
    const size_t blobs = index == SIM_STREAM_GAZE || index == SIM_STREAM_WEARABLE ? 0 : shape.image.blob_size;
    std::vector<uint32_t> without_marker;
    const std::vector<uint32_t>* sent = &columns;
    if (index == SIM_STREAM_CLEAN_IR && !shape.image.marker) {
        without_marker = columns;
        // Column 6 is removed from a copy, leaving the caller's list as it is. The count written
        // below comes from the same shortened list, so count and columns agree.
        without_marker.erase(std::remove(without_marker.begin(), without_marker.end(), 6u), without_marker.end());
        sent = &without_marker;
    }
    // One scratch area per thread, kept and grown: rows are written up to 10,000
    // times a second.
    thread_local std::vector<uint8_t> scratch;
    // Room for the small columns, the blob, and 64 bytes per group and LED. A blob of 1,000,000
    // bytes with 2 groups and 8 LEDs gives 65,536 + 1,000,000 + 640 = 1,066,176.
    const size_t capacity = 64 * 1024 + blobs + 64 * (shape.image.groups + shape.image.leds);
    if (scratch.size() < capacity) scratch.resize(capacity);
    sbuff_t b;
    sbuff_init_wr(&b, scratch.data(), uint32_t(capacity));
    tree_encode_xds_row(&b, uint32_t(sent->size()));
    for (uint32_t id : *sent) {
        tree_encode_xds_column(&b, id);
        if (index == SIM_STREAM_GAZE) gaze_column(&b, id, t_us, shape);
        else if (index == SIM_STREAM_WEARABLE) wearable_column(&b, id, t_us);
        else other_column(&b, index, id, t_us, shape.image);
    }
    // Only the part just written is copied out; beyond write_pos the scratch area may still hold
    // bytes of an earlier, longer row.
    return bytes_t(scratch.begin(), scratch.begin() + b.write_pos);
}

}  // namespace kavri_sim
