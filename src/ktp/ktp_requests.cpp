/*
 * Builds request packets in a buffer the caller supplies, and writes and reads the fixed-size
 * clock packets. A named encoder packs its arguments into ktp_request_arg_t values and calls
 * encode, which finds the opcode's row in kTable. ktp_encode_request then writes the payload
 * fields in the row's order through an etp_opq_t queue and adds the header last, once the payload
 * length is known. The same row supplies the response definition handed back to the caller, so
 * request and expected answer cannot drift apart. The only shared data are constant tables, so
 * calls need no particular order.
 */
#include "ktp/ktp_requests.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "ktp/etp_queue.h"

namespace {

// One expected response value, in the order type then id, so that a table row can list its values
// as plain brace pairs.
struct Value {
    ktp_value_type_t type;
    uint32_t id;
};

// Builds a response definition while compiling. The definition starts zeroed, so slots past
// value_count stay 0. The row for opcode 1420, for example, ends with value_count 4 and ids 7, 8,
// 9, 10 in that order. A list longer than the definition's arrays stops the build, because a
// constant expression may not write out of bounds.
constexpr ktp_response_definition_t values(std::initializer_list<Value> list) {
    ktp_response_definition_t d{};
    for (const Value& v : list) {
        d.value_ids[d.value_count] = v.id;
        d.value_types[d.value_count] = v.type;
        ++d.value_count;
    }
    return d;
}

// For responses that carry the same kind of value several times under one id. The row for opcode
// 1400 uses it for eight 3D points that all have id 6, so they can be told apart only by position.
constexpr ktp_response_definition_t repeated(ktp_value_type_t type, uint32_t id, int count) {
    ktp_response_definition_t d{};
    for (int i = 0; i < count; ++i) {
        d.value_ids[i] = id;
        d.value_types[i] = type;
    }
    d.value_count = count;
    return d;
}

// A definition with value_count 0. It marks requests whose response carries no values, and
// ktp_response_definition also returns it for opcodes that have no row.
constexpr ktp_response_definition_t kNone{};

// Short names that keep a table row on one line. The kind chosen for a field also decides which
// member of ktp_request_arg_t write_field reads, so changing a kind in the table means changing
// the helper used in the matching encoder.
constexpr auto U32 = KTP_FIELD_U32;
constexpr auto S32 = KTP_FIELD_S32;
constexpr auto F16 = KTP_FIELD_FIXED16X16;
constexpr auto F22 = KTP_FIELD_FIXED22X42;
constexpr auto STR = KTP_FIELD_STRING;
constexpr auto BLOB = KTP_FIELD_BLOB;
constexpr auto VEC = KTP_FIELD_U32_VECTOR;
constexpr auto SID = KTP_FIELD_STREAM_ID;
constexpr auto P3 = KTP_FIELD_POINT3D;
constexpr auto PAIR = KTP_FIELD_U32_PAIR_SWAPPED;
constexpr auto LIST = KTP_FIELD_EMPTY_LIST;

// Sorted by opcode. Entries without a name are opcodes a device sends only as
// notifications.
constexpr ktp_request_entry_t kTable[] = {
    {"ktp_upgrade_channel_protocol", 1000, 1, {VEC}, values({{KTP_VALUE_U32, 0}})},
    {"ktp_calibration_start", 1010, 0, {}, kNone},
    {"ktp_calibration_start_enabled_eye", 1011, 1, {U32}, kNone},
    {"ktp_calibration_stop", 1020, 0, {}, kNone},
    {"ktp_calibration_add_point", 1030, 3, {F22, F22, U32}, kNone},
    {"ktp_calibration_add_point_3d", 1031, 4, {F22, F22, F22, U32}, kNone},
    {"ktp_calibration_add_point_per_eye", 1032, 3, {F22, F22, U32}, values({{KTP_VALUE_U32, 52}})},
    {"ktp_calibration_clear", 1060, 0, {}, kNone},
    {"ktp_calibration_calculate_and_set", 1070, 0, {}, kNone},
    {"ktp_calibration_calculate_and_set_per_eye", 1071, 0, {}, values({{KTP_VALUE_U32, 52}})},
    {"ktp_calibration_remove_point", 1080, 3, {F22, F22, U32}, kNone},
    {"ktp_calibration_remove_point_3d", 1081, 4, {F22, F22, F22, U32}, kNone},
    {nullptr, 1090, 0, {}, values({{KTP_VALUE_POINT2D_ARRAY, 1}})},
    {"ktp_calibration_get_data", 1100, 0, {}, values({{KTP_VALUE_BLOB, 2}})},
    {"ktp_calibration_set_data", 1110, 1, {BLOB}, kNone},
    {"ktp_xds_enumerate_stream_types", 1200, 0, {}, values({{KTP_VALUE_STREAM_TYPE_LIST, 3}})},
    {"ktp_xds_enumerate_stream_type_columns", 1210, 1, {SID}, values({{KTP_VALUE_STREAM_COLUMN_LIST, 4}})},
    {"ktp_xds_subscribe", 1220, 2, {SID, VEC}, kNone},
    {"ktp_xds_unsubscribe", 1230, 1, {SID}, kNone},
    {"ktp_config_get_key", 1310, 1, {STR}, values({{KTP_VALUE_CONFIG_KEY, 32}})},
    {"ktp_config_get_properties", 1330, 0, {}, values({{KTP_VALUE_PROPERTY_LIST, 45}})},
    {"ktp_get_capabilities", 1350, 0, {}, values({{KTP_VALUE_KEY_VALUE_LIST, 51}})},
    {"ktp_info_get_head_movement_box", 1400, 0, {}, repeated(KTP_VALUE_POINT3D, 6, 8)},
    {"ktp_info_get_unit_information", 1420, 0, {},
     values({{KTP_VALUE_STRING, 7}, {KTP_VALUE_STRING, 8}, {KTP_VALUE_STRING, 9}, {KTP_VALUE_STRING, 10}})},
    {"ktp_xconfig_get", 1430, 0, {},
     values({{KTP_VALUE_POINT3D, 14}, {KTP_VALUE_POINT3D, 15}, {KTP_VALUE_POINT3D, 16}})},
    {"ktp_xconfig_set", 1440, 4, {P3, P3, P3, LIST}, kNone},
    {nullptr, 1450, 0, {}, values({{KTP_VALUE_POINT3D, 14}, {KTP_VALUE_POINT3D, 15}, {KTP_VALUE_POINT3D, 16}})},
    {"ktp_info_xconfig_get_writable", 1460, 0, {}, values({{KTP_VALUE_U32, 17}})},
    {"ktp_lens_configuration_set", 1470, 2, {P3, P3}, kNone},
    {"ktp_lens_configuration_get", 1480, 0, {}, values({{KTP_VALUE_POINT3D, 19}, {KTP_VALUE_POINT3D, 20}})},
    {"ktp_info_lens_configuration_get_writable", 1485, 0, {}, values({{KTP_VALUE_U32, 21}})},
    {"ktp_info_get_status", 1490, 0, {}, values({{KTP_VALUE_PROPERTY_LIST, 46}})},
    {"ktp_diagnostics_dump_images", 1500, 2, {U32, U32}, kNone},
    {"ktp_diagnostics_get_diag", 1510, 1, {U32}, values({{KTP_VALUE_BLOB, 41}})},
    {"ktp_framerate_get", 1610, 0, {}, values({{KTP_VALUE_FLOAT, 23}})},
    {"ktp_framerate_set", 1620, 1, {F16}, kNone},
    {"ktp_framerate_enumerate", 1630, 0, {}, values({{KTP_VALUE_FLOAT_ARRAY, 24}})},
    {nullptr, 1640, 0, {}, values({{KTP_VALUE_FLOAT, 23}})},
    {"ktp_frequencies_get", 1650, 0, {}, values({{KTP_VALUE_U32_PAIR, 47}})},
    {"ktp_frequencies_set", 1660, 1, {PAIR}, kNone},
    {"ktp_frequencies_enumerate", 1670, 0, {}, values({{KTP_VALUE_U32_PAIR_LIST, 48}})},
    {nullptr, 1680, 0, {}, values({{KTP_VALUE_U32_PAIR, 47}})},
    {"ktp_name_get", 1700, 0, {}, values({{KTP_VALUE_STRING, 25}})},
    {"ktp_name_set", 1710, 1, {STR}, kNone},
    {"ktp_extension_enable", 1800, 1, {U32}, kNone},
    {"ktp_extension_enumerate_available", 1810, 0, {}, values({{KTP_VALUE_EXTENSION_LIST, 26}})},
    {"ktp_extension_enumerate_enabled", 1820, 0, {}, values({{KTP_VALUE_EXTENSION_LIST, 27}})},
    {"ktp_lowblinkmode_get", 1920, 0, {}, values({{KTP_VALUE_U32, 40}})},
    {"ktp_lowblinkmode_set", 1930, 1, {U32}, kNone},
    {"ktp_diode_config_get", 2010, 0, {}, values({{KTP_VALUE_STRING, 34}})},
    {"ktp_diode_config_set", 2020, 1, {STR}, kNone},
    {"ktp_diode_config_enumerate", 2030, 0, {}, values({{KTP_VALUE_STRING_ARRAY, 33}})},
    {"ktp_geometry_mounting_get", 2110, 0, {},
     values({{KTP_VALUE_U32, 35}, {KTP_VALUE_FLOAT, 36}, {KTP_VALUE_FLOAT, 37},
             {KTP_VALUE_POINT3D, 38}, {KTP_VALUE_POINT3D, 39}})},
    {"ktp_power_save_activate", 3000, 0, {}, kNone},
    {"ktp_power_save_deactivate", 3010, 0, {}, kNone},
    {"ktp_remote_wake_activate", 3040, 0, {}, kNone},
    {"ktp_remote_wake_deactivate", 3050, 0, {}, kNone},
    {"ktp_set_tracker_pause_state", 3100, 1, {U32}, kNone},
    {nullptr, 3110, 0, {}, values({{KTP_VALUE_U32, 31}})},
    {"ktp_combined_gaze_eye_selection_set", 3160, 1, {U32}, kNone},
    {"ktp_combined_gaze_eye_selection_get", 3170, 0, {}, values({{KTP_VALUE_U32, 50}})},
    {nullptr, 3180, 0, {}, values({{KTP_VALUE_U32, 50}})},
    {nullptr, 3200, 0, {}, values({{KTP_VALUE_STRING, 53}})},
    {nullptr, 3210, 0, {}, values({{KTP_VALUE_STRING, 54}})},
    {nullptr, 3220, 0, {}, values({{KTP_VALUE_U32, 49}})},
    {"ktp_face_type_get", 3300, 0, {}, values({{KTP_VALUE_STRING, 55}})},
    {"ktp_face_type_set", 3310, 1, {STR}, kNone},
    {"ktp_face_type_enumerate", 3320, 0, {}, values({{KTP_VALUE_STRING_ARRAY, 56}})},
    {nullptr, 3330, 0, {}, values({{KTP_VALUE_STRING, 55}})},
    {"ktp_force_frame_sequence", 3360, 2, {S32, S32}, kNone},
    {"ktp_set_algo_box_mode", 3361, 1, {S32}, kNone},
    {"ktp_custom_command", 5000, 1, {BLOB}, values({{KTP_VALUE_BLOB, 22}})},
};

// The comparison is >=, so a repeated opcode fails as well as one out of order; with duplicates
// the binary search would reach only the first of them.
constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kTable); ++i)
        if (kTable[i - 1].opcode >= kTable[i].opcode) return false;
    return true;
}
// A row added in the wrong place stops the build here instead of making lookups miss opcodes at
// run time.
static_assert(sorted(), "the request table is looked up by binary search");

// Indexed by ktp stream index. Slot 0 only fills the gap, as indexes start at 1. The ids do not
// rise with the index (7 is 1290, 8 is 6000, 9 is 1286), so they cannot be computed from a base
// number.
constexpr uint32_t kWireStreamIds[12] = {0, 1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288};

// Reads three consecutive floats at p, in the order x, y, z. A null pointer fails the field, and
// with it the whole request.
int write_point(etp_opq_t* q, const void* p) {
    if (p == nullptr) return -1;
    const float* f = static_cast<const float*>(p);
    const tree_point3d_t point = {f[0], f[1], f[2]};
    return etp_opq_write_point3d(q, &point);
}

// Writes one argument as its kind demands and returns 0 on success. Only the members that the kind
// uses are read, so the others may hold anything. A non-zero result makes ktp_encode_request give
// up at once.
int write_field(etp_opq_t* q, ktp_request_field_t kind, const ktp_request_arg_t& a) {
    // Integer kinds use just the low 32 bits of a.u. The kinds that carry a length must therefore
    // check the full a.u before they rely on this value.
    const uint32_t u = static_cast<uint32_t>(a.u);
    switch (kind) {
        case KTP_FIELD_U32: return etp_opq_write_u32(q, u);
        // Undoes the cast made in S: -1 is stored as 0xFFFFFFFF and becomes -1 again here.
        case KTP_FIELD_S32: return etp_opq_write_s32(q, static_cast<int32_t>(u));
        case KTP_FIELD_FIXED16X16: return etp_opq_write_f16x16(q, static_cast<float>(a.d));
        case KTP_FIELD_FIXED22X42: return etp_opq_write_f22x42(q, a.d);
        case KTP_FIELD_STRING: return etp_opq_write_string(q, static_cast<const char*>(a.p));
        case KTP_FIELD_BLOB:
            // The length is tested at its full 64 bits, since 4294967297 would otherwise be cut
            // down to 1 and send a wrong blob. A null pointer is accepted only together with
            // length 0.
            if (a.u > UINT32_MAX || (a.p == nullptr && u != 0)) return -1;
            return etp_opq_write_blob(q, a.p, u);
        case KTP_FIELD_U32_VECTOR:
            // Same rule as for a blob, except that a.u counts 32-bit elements and not bytes.
            if (a.u > UINT32_MAX || (a.p == nullptr && u != 0)) return -1;
            return etp_opq_write_u32_arr(q, static_cast<const uint32_t*>(a.p), u);
        // Callers pass the stream index, and it is translated only here: index 8 goes out as 6000.
        // Passing a wire id instead would translate it a second time.
        case KTP_FIELD_STREAM_ID: return etp_opq_write_u32(q, ktp_wire_stream_id(u));
        case KTP_FIELD_POINT3D: return write_point(q, a.p);
        case KTP_FIELD_U32_PAIR_SWAPPED: {
            // The second argument goes first on the wire. With a.u = 60 and a.u2 = 120 the pair
            // sent is (120, 60).
            const tree_u32_pair_t pair = {static_cast<uint32_t>(a.u2), u};
            return etp_opq_write_u32_pair(q, &pair);
        }
        // Reads nothing from the argument, yet the field still takes up one position in the
        // argument array.
        case KTP_FIELD_EMPTY_LIST: return etp_opq_write_list(q, 0, KTP_EMPTY_LIST_WORD);
    }
    // Reached only for a kind outside the enum; the request then fails instead of going out with a
    // field short.
    return -1;
}

// These helpers build one argument each and zero the members they do not set. The helper must suit
// the field kind in the table row: U for unsigned values and stream indexes, S for signed ones, D
// for fixed-point ones, P for data behind a pointer.
ktp_request_arg_t U(uint64_t v) { return {v, 0, 0.0, nullptr}; }
// Going through uint32_t keeps the upper half of u zero, so -1 is held as 0x00000000FFFFFFFF and
// not sign-extended to 64 bits.
ktp_request_arg_t S(int32_t v) { return {static_cast<uint32_t>(v), 0, 0.0, nullptr}; }
ktp_request_arg_t D(double v) { return {0, 0, v, nullptr}; }
// n is left at 0 for strings and points, because write_field hands on only the pointer for those
// kinds.
ktp_request_arg_t P(const void* p, uint64_t n = 0) { return {n, 0, 0.0, p}; }
// Keeps the caller's order; the swap takes place later, in write_field.
ktp_request_arg_t PAIR_OF(uint32_t first, uint32_t second) { return {first, second, 0.0, nullptr}; }

// The path shared by the named encoders: look up the row, check the number of arguments, encode.
// It returns 0 when either check fails, before the buffer is touched.
uint32_t encode(uint32_t opcode, uint32_t tid, std::initializer_list<ktp_request_arg_t> args,
                void* buffer, size_t size, ktp_def_t* definition) {
    const ktp_request_entry_t* entry = ktp_request_entry(opcode);
    // ktp_encode_request gets no argument count and trusts the row's field_count, so a list that
    // is too short has to be stopped here or it would read past the end.
    if (entry == nullptr || args.size() != entry->field_count) return 0;
    // The list's backing array lives until the calling encoder's full expression ends, so the
    // pointer from begin() holds for the whole call.
    return ktp_encode_request(entry, tid, args.begin(), buffer, size, definition);
}

}  // namespace

// The rows have static storage: the caller must not free them, and the pointer stays valid for the
// life of the program. count may be null.
const ktp_request_entry_t* ktp_request_table(size_t* count) {
    if (count != nullptr) *count = std::size(kTable);
    return kTable;
}

// Binary search, which relies on the order asserted above. The result is null for an opcode
// without a row.
const ktp_request_entry_t* ktp_request_entry(uint32_t opcode) {
    const ktp_request_entry_t* end = kTable + std::size(kTable);
    const ktp_request_entry_t* it = std::lower_bound(
        kTable, end, opcode, [](const ktp_request_entry_t& e, uint32_t op) { return e.opcode < op; });
    // lower_bound gives the first opcode that is not smaller, so equality must still be tested:
    // 1015 lands on the row for 1020 and yields null. An opcode above 5000 gives end, which is why
    // that test comes first.
    return it != end && it->opcode == opcode ? it : nullptr;
}

// Fails only for a null definition. An opcode without a row succeeds with an empty definition, so
// the caller cannot tell it from a known opcode that carries no values. Unlike the encoders, this
// also serves the nameless notification rows.
int ktp_response_definition(uint32_t opcode, ktp_response_definition_t* definition) {
    if (definition == nullptr) return -1;
    const ktp_request_entry_t* entry = ktp_request_entry(opcode);
    *definition = entry != nullptr ? entry->response : kNone;
    return 0;
}

// The range is tested before indexing, so any uint32_t may be passed.
uint32_t ktp_wire_stream_id(uint32_t index) { return index >= 1 && index <= 11 ? kWireStreamIds[index] : 0; }

// Searches slots 1 to 11, the reverse of ktp_wire_stream_id: 1290 gives 7. Result 0 means that no
// stream has this wire id.
uint32_t ktp_stream_index_from_wire(uint32_t wire) {
    for (uint32_t i = 1; i <= 11; ++i)
        if (kWireStreamIds[i] == wire) return i;
    return 0;
}

// args must hold at least field_count elements in the row's field order; the function cannot check
// that. On any failure it returns 0 and leaves definition as it was, and the buffer must then not
// be sent, as some fields may already have been written.
uint32_t ktp_encode_request(const ktp_request_entry_t* entry, uint32_t tid, const ktp_request_arg_t* args,
                            void* buffer, size_t size, ktp_response_definition_t* definition) {
    // A row without a name describes an opcode that only a device sends, so it is refused as a
    // request. Null args are fine for a request without fields.
    if (entry == nullptr || entry->name == nullptr || (entry->field_count != 0 && args == nullptr)) return 0;
    etp_opq_t q;
    // Limits the size instead of just casting it: on a 64-bit host a size of 4294967296 would turn
    // into 0 and be taken for an empty buffer.
    const uint32_t capacity = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (etp_opq_init(&q, buffer, capacity)) return 0;
    // Stops at the first field that cannot be written, whether the argument is bad or the queue
    // reports an error.
    for (uint32_t i = 0; i < entry->field_count; ++i)
        if (write_field(&q, entry->fields[i], args[i])) return 0;
    uint32_t length;
    // The header contains the payload length, which is known only after the last field. Moving the
    // header in front of the loop would send a wrong length.
    etp_opq_payload_len(&q, &length);
    const etp_header_t header = {KTP_PACKET_REQUEST, tid, 0, entry->opcode, 0, length};
    if (etp_opq_write_header(&q, &header)) return 0;
    // Copied only after the header was written, so a caller never gets a definition for a request
    // that failed.
    if (definition != nullptr) *definition = entry->response;
    // A request without fields thus gives exactly ETP_HEADER_SIZE, which keeps a successful result
    // distinct from the 0 of a failure.
    return ETP_HEADER_SIZE + length;
}

// ------------------------------------------------------------ named encoders

uint32_t ktp_upgrade_channel_protocol(uint32_t tid, const uint32_t* versions, uint32_t count, void* b,
                                      size_t n, ktp_def_t* d) {
    // count is the number of versions, not bytes. The response is a single u32 with id 0.
    return encode(1000, tid, {P(versions, count)}, b, n, d);
}
uint32_t ktp_calibration_start(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1010, tid, {}, b, n, d); }
uint32_t ktp_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void* b, size_t n, ktp_def_t* d) {
    return encode(1011, tid, {U(eye)}, b, n, d);
}
uint32_t ktp_calibration_stop(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1020, tid, {}, b, n, d); }
uint32_t ktp_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void* b, size_t n, ktp_def_t* d) {
    // The arguments follow the field order of row 1030, and the floats widen to double without
    // loss. encode checks only how many there are, so two swapped arguments would go unnoticed.
    return encode(1030, tid, {D(x), D(y), U(eye)}, b, n, d);
}
uint32_t ktp_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye, void* b, size_t n,
                                      ktp_def_t* d) {
    // z goes before eye, as in row 1031.
    return encode(1031, tid, {D(x), D(y), D(z), U(eye)}, b, n, d);
}
uint32_t ktp_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye, void* b, size_t n) {
    // This encoder has no definition parameter, so null is passed on. The response does carry a
    // value, a u32 with id 52, which ktp_response_definition(1032, ...) describes.
    return encode(1032, tid, {D(x), D(y), U(eye)}, b, n, nullptr);
}
uint32_t ktp_calibration_clear(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1060, tid, {}, b, n, d); }
uint32_t ktp_calibration_calculate_and_set(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1070, tid, {}, b, n, d);
}
uint32_t ktp_calibration_calculate_and_set_per_eye(uint32_t tid, void* b, size_t n) {
    // As with opcode 1032, the expected u32 with id 52 is not reported through this call.
    return encode(1071, tid, {}, b, n, nullptr);
}
uint32_t ktp_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void* b, size_t n,
                                      ktp_def_t* d) {
    return encode(1080, tid, {D(x), D(y), U(eye)}, b, n, d);
}
uint32_t ktp_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye, void* b, size_t n,
                                         ktp_def_t* d) {
    return encode(1081, tid, {D(x), D(y), D(z), U(eye)}, b, n, d);
}
uint32_t ktp_calibration_get_data(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1100, tid, {}, b, n, d); }
uint32_t ktp_calibration_set_data(uint32_t tid, const void* data, uint32_t size, void* b, size_t n, ktp_def_t* d) {
    // size is in bytes; null data is accepted when size is 0.
    return encode(1110, tid, {P(data, size)}, b, n, d);
}
uint32_t ktp_xds_enumerate_stream_types(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1200, tid, {}, b, n, d);
}
uint32_t ktp_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream, void* b, size_t n, ktp_def_t* d) {
    return encode(1210, tid, {U(stream)}, b, n, d);
}
uint32_t ktp_xds_subscribe(uint32_t tid, uint32_t stream, const uint32_t* columns, uint32_t count, void* b,
                           size_t n, ktp_def_t* d) {
    // stream is a ktp index that write_field turns into the wire id, while the column ids are
    // written as they are given. Null columns with count 0 give an empty vector.
    return encode(1220, tid, {U(stream), P(columns, count)}, b, n, d);
}
uint32_t ktp_xds_unsubscribe(uint32_t tid, uint32_t stream, void* b, size_t n, ktp_def_t* d) {
    return encode(1230, tid, {U(stream)}, b, n, d);
}
uint32_t ktp_config_get_key(uint32_t tid, const char* key, void* b, size_t n, ktp_def_t* d) {
    return encode(1310, tid, {P(key)}, b, n, d);
}
uint32_t ktp_config_get_properties(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1330, tid, {}, b, n, d);
}
uint32_t ktp_get_capabilities(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1350, tid, {}, b, n, d); }
uint32_t ktp_info_get_head_movement_box(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1400, tid, {}, b, n, d);
}
uint32_t ktp_info_get_unit_information(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1420, tid, {}, b, n, d);
}
uint32_t ktp_xconfig_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1430, tid, {}, b, n, d); }
uint32_t ktp_xconfig_set(uint32_t tid, const float tl[3], const float tr[3], const float bl[3], void* b, size_t n,
                         ktp_def_t* d) {
    // The corners go out as top left, top right, bottom left. U(0) stands in for the empty list:
    // its value is never read, but without it there would be three arguments for four fields and
    // encode would return 0. A null corner also gives 0.
    return encode(1440, tid, {P(tl), P(tr), P(bl), U(0)}, b, n, d);
}
uint32_t ktp_info_xconfig_get_writable(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1460, tid, {}, b, n, d);
}
uint32_t ktp_lens_configuration_set(uint32_t tid, const float left[3], const float right[3], void* b, size_t n,
                                    ktp_def_t* d) {
    // Left before right, each three floats; if either is null the result is 0.
    return encode(1470, tid, {P(left), P(right)}, b, n, d);
}
uint32_t ktp_lens_configuration_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1480, tid, {}, b, n, d);
}
uint32_t ktp_info_lens_configuration_get_writable(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1485, tid, {}, b, n, d);
}
uint32_t ktp_info_get_status(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1490, tid, {}, b, n, d); }
uint32_t ktp_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void* b, size_t n,
                                     ktp_def_t* d) {
    return encode(1500, tid, {U(first), U(second)}, b, n, d);
}
uint32_t ktp_diagnostics_get_diag(uint32_t tid, uint32_t kind, void* b, size_t n, ktp_def_t* d) {
    return encode(1510, tid, {U(kind)}, b, n, d);
}
uint32_t ktp_framerate_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1610, tid, {}, b, n, d); }
uint32_t ktp_framerate_set(uint32_t tid, float frequency, void* b, size_t n, ktp_def_t* d) {
    // The value passes through a double and is narrowed to float again in write_field, which
    // restores the same float.
    return encode(1620, tid, {D(frequency)}, b, n, d);
}
uint32_t ktp_framerate_enumerate(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1630, tid, {}, b, n, d); }
uint32_t ktp_frequencies_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1650, tid, {}, b, n, d); }
uint32_t ktp_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void* b, size_t n, ktp_def_t* d) {
    // Arguments are given in natural order here, and the field kind of row 1660 reverses them on
    // the wire.
    return encode(1660, tid, {PAIR_OF(first, second)}, b, n, d);
}
uint32_t ktp_frequencies_enumerate(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1670, tid, {}, b, n, d);
}
uint32_t ktp_name_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1700, tid, {}, b, n, d); }
uint32_t ktp_name_set(uint32_t tid, const char* name, void* b, size_t n, ktp_def_t* d) {
    return encode(1710, tid, {P(name)}, b, n, d);
}
uint32_t ktp_extension_enable(uint32_t tid, uint32_t id, void* b, size_t n, ktp_def_t* d) {
    return encode(1800, tid, {U(id)}, b, n, d);
}
uint32_t ktp_extension_enumerate_available(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1810, tid, {}, b, n, d);
}
uint32_t ktp_extension_enumerate_enabled(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(1820, tid, {}, b, n, d);
}
uint32_t ktp_lowblinkmode_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(1920, tid, {}, b, n, d); }
uint32_t ktp_lowblinkmode_set(uint32_t tid, uint32_t mode, void* b, size_t n, ktp_def_t* d) {
    return encode(1930, tid, {U(mode)}, b, n, d);
}
uint32_t ktp_diode_config_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(2010, tid, {}, b, n, d); }
uint32_t ktp_diode_config_set(uint32_t tid, const char* mode, void* b, size_t n, ktp_def_t* d) {
    return encode(2020, tid, {P(mode)}, b, n, d);
}
uint32_t ktp_diode_config_enumerate(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(2030, tid, {}, b, n, d);
}
uint32_t ktp_geometry_mounting_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    // The response mixes types: one u32, two floats and two 3D points, with ids 35 to 39 in that
    // order.
    return encode(2110, tid, {}, b, n, d);
}
uint32_t ktp_power_save_activate(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(3000, tid, {}, b, n, d); }
uint32_t ktp_power_save_deactivate(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(3010, tid, {}, b, n, d);
}
uint32_t ktp_remote_wake_activate(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(3040, tid, {}, b, n, d);
}
uint32_t ktp_remote_wake_deactivate(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(3050, tid, {}, b, n, d);
}
uint32_t ktp_set_tracker_pause_state(uint32_t tid, uint32_t paused, void* b, size_t n, ktp_def_t* d) {
    // paused is sent as given and not reduced to 0 or 1.
    return encode(3100, tid, {U(paused)}, b, n, d);
}
uint32_t ktp_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void* b, size_t n, ktp_def_t* d) {
    return encode(3160, tid, {U(eye)}, b, n, d);
}
uint32_t ktp_combined_gaze_eye_selection_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) {
    return encode(3170, tid, {}, b, n, d);
}
uint32_t ktp_face_type_get(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(3300, tid, {}, b, n, d); }
uint32_t ktp_face_type_set(uint32_t tid, const char* face, void* b, size_t n, ktp_def_t* d) {
    return encode(3310, tid, {P(face)}, b, n, d);
}
uint32_t ktp_face_type_enumerate(uint32_t tid, void* b, size_t n, ktp_def_t* d) { return encode(3320, tid, {}, b, n, d); }
uint32_t ktp_force_frame_sequence(uint32_t tid, int32_t first, int32_t second, void* b, size_t n, ktp_def_t* d) {
    // S keeps negative numbers intact, matching the signed fields of row 3360.
    return encode(3360, tid, {S(first), S(second)}, b, n, d);
}
uint32_t ktp_set_algo_box_mode(uint32_t tid, int32_t mode, void* b, size_t n, ktp_def_t* d) {
    return encode(3361, tid, {S(mode)}, b, n, d);
}
uint32_t ktp_custom_command(uint32_t tid, const void* data, uint32_t size, void* b, size_t n, ktp_def_t* d) {
    // The bytes go out as one blob without being looked at, and the answer is again one blob, with
    // id 22.
    return encode(5000, tid, {P(data, size)}, b, n, d);
}

// --------------------------------------------------------------- clock packets

namespace {

// Layout of a clock request: kind in bytes 0 to 3, sequence in bytes 4 to 7, the remaining ten
// bytes zero. Returns 0 without writing if the buffer is null or shorter than 18 bytes; a longer
// one is fine, and only its first 18 bytes are touched.
uint32_t timesync_request(uint32_t kind, uint32_t sequence, void* buffer, size_t size) {
    if (buffer == nullptr || size < KTP_TIMESYNC_PACKET_SIZE) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Clears the bytes after the sequence too, so that old buffer content is not sent along.
    std::memset(p, 0, KTP_TIMESYNC_PACKET_SIZE);
    // memcpy because the buffer may have any alignment; it also leaves the numbers in host byte
    // order.
    std::memcpy(p, &kind, 4);
    std::memcpy(p + 4, &sequence, 4);
    return KTP_TIMESYNC_PACKET_SIZE;
}

}  // namespace

uint32_t ktp_timesync_timestamp(uint32_t sequence, void* buffer, size_t size) {
    return timesync_request(KTP_TIMESYNC_TIMESTAMP, sequence, buffer, size);
}

uint32_t ktp_timesync_version(uint32_t sequence, void* buffer, size_t size) {
    return timesync_request(KTP_TIMESYNC_VERSION, sequence, buffer, size);
}

// Checks the packet fully before writing, so out is unchanged unless the result is
// KTP_TIMESYNC_OK. The sequence is handed back but not compared with a request; that is up to the
// caller.
int ktp_timesync_parse(const void* packet, size_t length, ktp_timesync_reply_t* out) {
    if (packet == nullptr || out == nullptr) return KTP_TIMESYNC_NULL;
    // The length must match exactly, so longer input is refused as well.
    if (length != KTP_TIMESYNC_PACKET_SIZE) return KTP_TIMESYNC_BAD_PACKET;
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    uint32_t kind;
    std::memcpy(&kind, p, 4);
    if (kind != KTP_TIMESYNC_TIMESTAMP && kind != KTP_TIMESYNC_VERSION) return KTP_TIMESYNC_BAD_PACKET;
    // A version reply fills only four of the union's eight bytes; clearing first leaves the other
    // four at zero.
    std::memset(out, 0, sizeof *out);
    out->kind = kind;
    std::memcpy(&out->sequence, p + 4, 4);
    if (kind == KTP_TIMESYNC_TIMESTAMP) {
        // Seconds come from bytes 8 to 11 and microseconds from 12 to 15. The last two bytes of
        // the packet are not read.
        std::memcpy(&out->value.time.seconds, p + 8, 4);
        std::memcpy(&out->value.time.microseconds, p + 12, 4);
    } else {
        // Copied as four single bytes, so their order is the same on any host.
        std::memcpy(out->value.version, p + 8, 4);
    }
    return KTP_TIMESYNC_OK;
}
