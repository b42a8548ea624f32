// Stream-row decoders: each stream is a column table (id, expected value type,
// where the value goes) and a rule for when its callback is made; one walker
// serves them all.
#include <array>
#include <cstddef>
#include <cstring>

#include "tracker/tracker_internal.h"

namespace {

// Says how many bytes move and where to, not what the value is; the expected value type is kept
// beside it in the rule and checked before the store. A new entry here also needs a case in
// store().
enum store_t : uint8_t {
    STORE_4,          // u32, s32 or float, bit for bit
    STORE_8,          // s64 or a 2D point
    STORE_12,         // a 3D point
    STORE_LOW_BYTE,   // low byte of an s32 into a u8
    STORE_U32_AS_U64, // zero-extended
    STORE_BLOB,       // u64 size at the offset, data beside the record
    STORE_BLOB_INLINE,// u64 size at the offset, data pointer at the second offset
    STORE_REGION_GROUPS,  // s32 count at the offset, entries at the second offset
    STORE_LEDS,
    // Only in the by-id table below, never in a stream's rules.
    STORE_NONE,        // the stream has no rule for the id
    STORE_4_FLAGGED,   // STORE_4, then the presence flag
    STORE_12_FLAGGED,  // STORE_12, then the presence flag
};

// Has to be negative, because 0 is a real offset: that of a record's first field.
constexpr int32_t kNoFlag = -1;

// One line of a stream's table as written by hand. The offsets count bytes from the start of the
// stream's record, and second_offset is 0 for stores that do not use it.
struct column_rule_t {
    uint32_t id;
    ktp_value_type_t type;
    store_t store;
    uint32_t offset;
    int32_t flag_offset;   // u32 set to 1 when the column arrives, or kNoFlag
    uint32_t second_offset;
};

// Decides which well-formed rows reach the callback. A row held back by its rule counts as
// success: an image row without a blob returns NO_ERROR and calls nobody.
enum callback_rule_t {
    CALL_ALWAYS,           // also for a row without columns
    CALL_WITH_IMAGE,       // only when a blob with data arrived
    CALL_WITH_COLUMNS_AND_IMAGE,  // image collections: no call for an empty row either
};

// Column ids at or above have no rule in any table.
constexpr uint32_t kRuleIds = 64;

// A rule as the row walk reads it: the presence flag folded into the store.
struct column_slot_t {
    // Store and type take a byte each; rule_slots refuses to compile a type above 0xff, so
    // narrowing loses nothing.
    uint8_t store;
    uint8_t type;
    uint32_t offset;
    // For a rule without a flag this is kNoFlag cast to unsigned, 0xffffffff. Only the two flagged
    // stores read it, and they exist only where a real offset was given.
    uint32_t flag_offset;
    uint32_t second_offset;
};
using rule_slots_t = std::array<column_slot_t, kRuleIds>;

// Each column id's rule, STORE_NONE where `rules` has none.
template <size_t N>
constexpr rule_slots_t rule_slots(const column_rule_t (&rules)[N]) {
    // Turns a table in any order into an array indexed by column id, so the row walk finds a rule
    // without searching. It is evaluated at compile time, where each throw, and at() with an id of
    // 64 or more, becomes a build error.
    rule_slots_t slots{};
    // Marks each id as having no rule first; the duplicate check below relies on this starting
    // state.
    for (column_slot_t& slot : slots) slot = {STORE_NONE, KTP_VALUE_NONE, 0, 0, 0};
    for (const column_rule_t& rule : rules) {
        if (slots.at(rule.id).store != STORE_NONE) throw "one rule per column id";
        if (rule.type > 0xff) throw "value types fit a byte";
        uint8_t store = rule.store;
        // Folds the flag into the store, so the row walk needs no separate test for it. Gaze
        // column 14 is written as STORE_4 with a flag and becomes STORE_4_FLAGGED; column 6 has no
        // flag and stays STORE_4.
        if (rule.flag_offset != kNoFlag) {
            if (rule.store == STORE_4)
                store = STORE_4_FLAGGED;
            else if (rule.store == STORE_12)
                store = STORE_12_FLAGGED;
            else
                throw "presence flags only beside 4- and 12-byte values";
        }
        slots.at(rule.id) = {store, static_cast<uint8_t>(rule.type), rule.offset,
                             static_cast<uint32_t>(rule.flag_offset), rule.second_offset};
    }
    return slots;
}

// Carries the record type as a parameter, so decode_row cannot be given one stream's table with
// another stream's record.
template <typename Record>
struct stream_table_t {
    const char* function;
    const rule_slots_t& slots;
    callback_rule_t rule;
};

// The field name becomes a byte offset, so a misspelled field fails to compile. The field's size
// is not compared with the store: whoever adds a line must match them, a 12-byte field for
// STORE_12 and so on.
#define RULE(id, type, store, record, field) \
    column_rule_t { id, type, store, uint32_t(offsetof(record, field)), kNoFlag, 0 }
// The flag field must be a u32 of the same record. It lets a reader tell a column that arrived
// holding 0 from one that did not arrive.
#define FLAGGED(id, type, store, record, field, flag) \
    column_rule_t { id, type, store, uint32_t(offsetof(record, field)), int32_t(offsetof(record, flag)), 0 }
// For values that fill two fields: a size or count in the first, and the data pointer or the
// entries in the second.
#define PAIRED(id, type, store, record, field, second) \
    column_rule_t { id, type, store, uint32_t(offsetof(record, field)), kNoFlag, uint32_t(offsetof(record, second)) }

using G = tracker_gaze_data_t;
// Columns 2 to 7 hold the left eye and 8 to 13 the right eye in the same order, so each right id
// is the left one plus 6. Ids left out, such as 15, 16 or 29 to 40, are passed over when they
// arrive. Columns without a flag simply read as 0 when absent.
constexpr column_rule_t kGaze[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, G, timestamp),
    RULE(2, KTP_VALUE_POINT3D, STORE_12, G, left_gaze_origin),
    RULE(3, KTP_VALUE_POINT3D, STORE_12, G, left_eye_position_normalized),
    RULE(4, KTP_VALUE_POINT3D, STORE_12, G, left_gaze_point_3d),
    RULE(5, KTP_VALUE_POINT2D, STORE_8, G, left_gaze_point_2d),
    RULE(6, KTP_VALUE_FLOAT, STORE_4, G, left_pupil_diameter),
    RULE(7, KTP_VALUE_U32, STORE_4, G, left_validity),
    RULE(8, KTP_VALUE_POINT3D, STORE_12, G, right_gaze_origin),
    RULE(9, KTP_VALUE_POINT3D, STORE_12, G, right_eye_position_normalized),
    RULE(10, KTP_VALUE_POINT3D, STORE_12, G, right_gaze_point_3d),
    RULE(11, KTP_VALUE_POINT2D, STORE_8, G, right_gaze_point_2d),
    RULE(12, KTP_VALUE_FLOAT, STORE_4, G, right_pupil_diameter),
    RULE(13, KTP_VALUE_U32, STORE_4, G, right_validity),
    FLAGGED(14, KTP_VALUE_U32, STORE_4, G, syncport_value, syncport_present),
    FLAGGED(17, KTP_VALUE_U32, STORE_4, G, column17, column17_present),
    FLAGGED(20, KTP_VALUE_U32, STORE_4, G, column20, column20_present),
    FLAGGED(21, KTP_VALUE_U32, STORE_4, G, column21, column21_present),
    FLAGGED(22, KTP_VALUE_U32, STORE_4, G, column22, column22_present),
    FLAGGED(23, KTP_VALUE_POINT3D, STORE_12, G, left_extra_point, left_extra_point_present),
    FLAGGED(24, KTP_VALUE_POINT3D, STORE_12, G, right_extra_point, right_extra_point_present),
    RULE(27, KTP_VALUE_U32, STORE_4, G, combined_gaze_point_validity),
    RULE(28, KTP_VALUE_POINT2D, STORE_8, G, combined_gaze_point_2d),
    RULE(41, KTP_VALUE_FLOAT, STORE_4, G, left_eye_openness),
    RULE(42, KTP_VALUE_U32, STORE_4, G, left_eye_openness_validity),
    RULE(43, KTP_VALUE_FLOAT, STORE_4, G, right_eye_openness),
    RULE(44, KTP_VALUE_U32, STORE_4, G, right_eye_openness_validity),
};

using I = tracker_image_t;
// Only the image's size enters the record; the address of its data is handed to the callback as a
// separate argument.
constexpr column_rule_t kImage[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, I, timestamp),
    RULE(2, KTP_VALUE_U32, STORE_4, I, bits_per_pixel),
    RULE(3, KTP_VALUE_U32, STORE_4, I, width),
    RULE(4, KTP_VALUE_U32, STORE_4, I, height),
    RULE(5, KTP_VALUE_BLOB, STORE_BLOB, I, image_size),
};

using C = tracker_clean_ir_t;
// The layout of the image table plus column 6, which arrives as an s32 and is kept as one byte.
constexpr column_rule_t kCleanIr[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, C, timestamp),
    RULE(2, KTP_VALUE_U32, STORE_4, C, bits_per_pixel),
    RULE(3, KTP_VALUE_U32, STORE_4, C, width),
    RULE(4, KTP_VALUE_U32, STORE_4, C, height),
    RULE(5, KTP_VALUE_BLOB, STORE_BLOB, C, image_size),
    RULE(6, KTP_VALUE_S32, STORE_LOW_BYTE, C, column6_flag),
};

using D = tracker_diagnostics_image_t;
// Columns 5 and 6 are plain numbers here, so the blob is column 7 and not column 5 as in the two
// tables above.
constexpr column_rule_t kDiagnosticsImage[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, D, timestamp),
    RULE(2, KTP_VALUE_U32, STORE_4, D, bits_per_pixel),
    RULE(3, KTP_VALUE_U32, STORE_4, D, width),
    RULE(4, KTP_VALUE_U32, STORE_4, D, height),
    RULE(5, KTP_VALUE_U32, STORE_4, D, column5),
    RULE(6, KTP_VALUE_U32, STORE_4, D, column6),
    RULE(7, KTP_VALUE_BLOB, STORE_BLOB, D, image_size),
};

using P = tracker_presence_data_t;
constexpr column_rule_t kPresence[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, P, timestamp),
    RULE(2, KTP_VALUE_S32, STORE_4, P, presence),
};

using S = tracker_digital_syncport_data_t;
// Column 2 is the one value widened on the way: it arrives with 32 bits and fills a 64-bit field.
constexpr column_rule_t kSyncport[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, S, timestamp),
    RULE(2, KTP_VALUE_U32, STORE_U32_AS_U64, S, column2),
    RULE(3, KTP_VALUE_U32, STORE_4, S, value),
};

using U = tracker_custom_data_t;
// The blob's address goes into the record itself, so this stream never sets the separate image
// pointer and must not use a callback rule that asks for one.
constexpr column_rule_t kCustom[] = {
    PAIRED(1, KTP_VALUE_BLOB, STORE_BLOB_INLINE, U, size, data),
};

using W = tracker_wearable_data_t;
// Joins two names into a nested member path: EYE(left_eye, pupil_diameter) gives
// left_eye.pupil_diameter, which offsetof accepts.
#define EYE(side, member) side.member
// Right-eye ids are again the left ones plus 6 for columns 2 to 13, but the pupil positions follow
// later as 16 and 17. For the combined values the b pair (18, 19) comes before the a pair (20,
// 21), so the ids do not follow the letters.
constexpr column_rule_t kWearable[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, W, timestamp),
    RULE(2, KTP_VALUE_POINT3D, STORE_12, W, EYE(left_eye, gaze_vector_a)),
    RULE(3, KTP_VALUE_U32, STORE_4, W, EYE(left_eye, gaze_vector_a_validity)),
    RULE(4, KTP_VALUE_POINT3D, STORE_12, W, EYE(left_eye, gaze_vector_b)),
    RULE(5, KTP_VALUE_U32, STORE_4, W, EYE(left_eye, gaze_vector_b_validity)),
    RULE(6, KTP_VALUE_FLOAT, STORE_4, W, EYE(left_eye, pupil_diameter)),
    RULE(7, KTP_VALUE_FLOAT, STORE_4, W, EYE(left_eye, eye_openness)),
    RULE(8, KTP_VALUE_POINT3D, STORE_12, W, EYE(right_eye, gaze_vector_a)),
    RULE(9, KTP_VALUE_U32, STORE_4, W, EYE(right_eye, gaze_vector_a_validity)),
    RULE(10, KTP_VALUE_POINT3D, STORE_12, W, EYE(right_eye, gaze_vector_b)),
    RULE(11, KTP_VALUE_U32, STORE_4, W, EYE(right_eye, gaze_vector_b_validity)),
    RULE(12, KTP_VALUE_FLOAT, STORE_4, W, EYE(right_eye, pupil_diameter)),
    RULE(13, KTP_VALUE_FLOAT, STORE_4, W, EYE(right_eye, eye_openness)),
    RULE(14, KTP_VALUE_U32, STORE_4, W, column14_value),
    RULE(15, KTP_VALUE_U32, STORE_4, W, column15_value),
    RULE(16, KTP_VALUE_POINT2D, STORE_8, W, EYE(left_eye, pupil_position)),
    RULE(17, KTP_VALUE_POINT2D, STORE_8, W, EYE(right_eye, pupil_position)),
    FLAGGED(18, KTP_VALUE_POINT3D, STORE_12, W, combined_b.vector, combined_b.vector_received),
    RULE(19, KTP_VALUE_U32, STORE_4, W, combined_b.validity),
    FLAGGED(20, KTP_VALUE_POINT3D, STORE_12, W, combined_a.vector, combined_a.vector_received),
    RULE(21, KTP_VALUE_U32, STORE_4, W, combined_a.validity),
};
#undef EYE

using K = tracker_image_collection_t;
// The only table with lists: columns 8 and 14 each fill a count and an array inside the record,
// while the blob in column 15 stays outside it.
constexpr column_rule_t kImageCollection[] = {
    RULE(1, KTP_VALUE_S64, STORE_8, K, timestamp),
    RULE(2, KTP_VALUE_U32, STORE_4, K, column2_value),
    RULE(3, KTP_VALUE_U32, STORE_4, K, column3_value),
    RULE(4, KTP_VALUE_U32, STORE_4, K, column4_value),
    RULE(5, KTP_VALUE_U32, STORE_4, K, column5_value),
    RULE(6, KTP_VALUE_U32, STORE_4, K, column6_value),
    RULE(7, KTP_VALUE_U32, STORE_4, K, column7_value),
    PAIRED(8, KTP_VALUE_REGION_GROUP_CONF_LIST, STORE_REGION_GROUPS, K, region_group_count, region_groups),
    RULE(9, KTP_VALUE_U32, STORE_4, K, column9_value),
    RULE(10, KTP_VALUE_U32, STORE_4, K, column10_value),
    RULE(11, KTP_VALUE_U32, STORE_4, K, column11_value),
    RULE(12, KTP_VALUE_U32, STORE_4, K, column12_value),
    RULE(13, KTP_VALUE_U32, STORE_4, K, column13_value),
    PAIRED(14, KTP_VALUE_LED_CONF_LIST, STORE_LEDS, K, led_count, leds),
    RULE(15, KTP_VALUE_BLOB, STORE_BLOB, K, image_size),
};

#undef RULE
#undef FLAGGED
#undef PAIRED

// The copy in store() steps through the parser's entries with the tracker's entry size, so the
// sizes must agree. Equal sizes do not prove equal order: a change to either struct has to keep
// the fields lined up by hand.
static_assert(sizeof(tracker_region_group_conf_t) == sizeof(ktp_region_group_conf_t) &&
              sizeof(tracker_led_conf_t) == sizeof(ktp_led_conf_t),
              "list entries are copied field for field in wire order");

// Copies bytes, so the write needs no typed pointer into the record and no particular alignment.
void put_u32(unsigned char* record, uint32_t offset, uint32_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}

// Trusts its caller to have compared the value's type with the rule, since that decides which
// member of the value may be read. Everything goes into the record except a STORE_BLOB address,
// which goes to *image.
[[gnu::always_inline]] inline void store(unsigned char* record, const column_slot_t& rule, const ktp_value_t& value,
                                          const void** image) {
    const auto& v = value.value;
    unsigned char* field = record + rule.offset;
    switch (rule.store) {
        case STORE_NONE: break;  // a passed-over column (KTP_VALUE_NONE) without a rule
        case STORE_4: std::memcpy(field, v.raw, 4); break;
        case STORE_4_FLAGGED:
            std::memcpy(field, v.raw, 4);
            put_u32(record, rule.flag_offset, 1);
            break;
        case STORE_8: std::memcpy(field, v.raw, 8); break;
        case STORE_12: std::memcpy(field, v.raw, 12); break;
        case STORE_12_FLAGGED:
            std::memcpy(field, v.raw, 12);
            put_u32(record, rule.flag_offset, 1);
            break;
        // Keeps the lowest 8 bits: 1 stays 1, 256 becomes 0 and -1 becomes 255.
        case STORE_LOW_BYTE: *field = static_cast<uint8_t>(v.s32 & 0xff); break;
        // Goes through a 64-bit variable so that all eight bytes of the field are written, the
        // upper half as zero.
        case STORE_U32_AS_U64: {
            const uint64_t wide = v.u32;
            std::memcpy(field, &wide, sizeof wide);
            break;
        }
        // One image pointer per row is enough because no table has more than one STORE_BLOB rule.
        // A blob whose data is null leaves the pointer null and so counts as no image.
        case STORE_BLOB:
            std::memcpy(field, &v.blob.size, sizeof v.blob.size);
            *image = v.blob.data;
            break;
        case STORE_BLOB_INLINE:
            std::memcpy(field, &v.blob.size, sizeof v.blob.size);
            // Copies the address, not the bytes it points to, so the record does not own the data.
            std::memcpy(record + rule.second_offset, &v.blob.data, sizeof v.blob.data);
            break;
        case STORE_REGION_GROUPS:
        // Both lists take the same path and differ only in source, capacity and entry size. With a
        // capacity of N and N + 2 entries sent, the count field says N + 2 while the array holds
        // the first N, so a reader must limit its loop to the array's size.
        case STORE_LEDS: {
            const bool groups = rule.store == STORE_REGION_GROUPS;
            const uint32_t count = groups ? v.region_groups.count : v.led_confs.count;
            const void* items = groups ? static_cast<const void*>(v.region_groups.items)
                                       : static_cast<const void*>(v.led_confs.items);
            const size_t capacity = groups ? TRACKER_MAX_REGION_GROUPS : TRACKER_MAX_LEDS;
            const size_t item = groups ? sizeof(tracker_region_group_conf_t) : sizeof(tracker_led_conf_t);
            // The device's count as sent, even beyond what the record holds.
            const int32_t as_sent = static_cast<int32_t>(count);
            std::memcpy(field, &as_sent, sizeof as_sent);
            // Bounds the copy by the record's array; without it a long list would overwrite the
            // fields behind the array.
            const size_t kept = count < capacity ? count : capacity;
            // A count above the s32 range turns negative here and copies nothing, as does a count
            // of 0. The entries then stay zero from the clearing in decode_row.
            if (as_sent > 0 && items != nullptr)
                std::memcpy(record + rule.second_offset, items, kept * item);
            break;
        }
        // Tells the compiler that no other value occurs, so a store without a case above would be
        // undefined behaviour.
        default: __builtin_unreachable();  // the slots are built at compile time
    }
}

// Walks one row into `record`; INTERNAL (reported) for a package that is not one
// row or a column of the wrong type. `*columns` receives the column count.
template <typename Record>
tracker_error_t decode_row(tracker_t* tracker, int32_t count, const ktp_value_t* values,
                           const stream_table_t<Record>& table, Record* record, const void** image,
                           int32_t* columns) {
    if (count != 1 || values == nullptr || values[0].type != KTP_VALUE_ROW)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, table.function);
    // Clearing first gives absent columns the value 0 and leaves every presence flag at 0 until
    // its column arrives.
    std::memset(record, 0, sizeof *record);
    *image = nullptr;
    const auto& row = values[0].value.row;
    *columns = static_cast<int32_t>(row.column_count);
    // A row without columns is a success with an all-zero record; the caller's rule decides
    // whether it is delivered.
    if (*columns <= 0) return TRACKER_ERROR_NO_ERROR;
    if (row.columns == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, table.function);
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    for (uint32_t i = 0; i < row.column_count; ++i) {
        const ktp_column_value_t& column = row.columns[i];
        // Must come before the lookup, as the slot array ends at id 63. Higher ids are skipped
        // without an error.
        if (column.column_id >= kRuleIds) continue;
        const column_slot_t& rule = table.slots[column.column_id];
        // A type mismatch matters only for an id that has a rule. Gaze column 15 has none and is
        // skipped whatever its type, while gaze column 6 arriving as a u32 instead of a float
        // fails the whole row. The half-filled record is then dropped by run_stream.
        if (column.value.type != rule.type) {
            if (rule.store == STORE_NONE) continue;
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, table.function);
        }
        store(bytes, rule, column.value, image);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Only a return value of exactly 1 counts as accepted; 0, 2 or -1 all become OPERATION_FAILED.
tracker_error_t accepted(int result) {
    return result == 1 ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_OPERATION_FAILED;
}

// The path shared by all streams: decode into a local record, apply the callback rule, then call.
// The table is a template argument so that its slots can be built at compile time, once per
// stream.
template <typename Record, const auto& Rules, typename Call>
tracker_error_t run_stream(tracker_t* tracker, int32_t count, const ktp_value_t* values, const char* function,
                           callback_rule_t rule, bool have_callback, Call call) {
    // Being constexpr is what turns the throws in rule_slots into build errors.
    static constexpr rule_slots_t slots = rule_slots(Rules);
    const stream_table_t<Record> table = {function, slots, rule};
    // Left uninitialised, since decode_row clears it before success is possible. It lives on this
    // stack frame, so a callback must copy what it wants to keep.
    Record record;
    const void* image = nullptr;
    int32_t columns = 0;
    const tracker_error_t decoded = decode_row(tracker, count, values, table, &record, &image, &columns);
    if (decoded != TRACKER_ERROR_NO_ERROR) return decoded;
    if (rule == CALL_WITH_COLUMNS_AND_IMAGE && columns <= 0) return TRACKER_ERROR_NO_ERROR;
    // The rule is applied before the check for a callback. With no callback set, an image row
    // without a blob still succeeds, and only a row that would have been delivered gives
    // OPERATION_FAILED.
    if (rule != CALL_ALWAYS && image == nullptr) return TRACKER_ERROR_NO_ERROR;
    if (!have_callback) return TRACKER_ERROR_OPERATION_FAILED;
    return accepted(call(record, image));
}

}  // namespace

// The entry points below differ only in record, table, callback rule and configured callback. Each
// lambda holds the configuration by reference, which is fine because run_stream calls it before
// returning.
tracker_error_t process_gaze(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_gaze_data_t, kGaze>(t, count, values, "process_gaze", CALL_ALWAYS,
                                                  c.on_gaze_data != nullptr, [&](const auto& r, const void*) {
                                                      return c.on_gaze_data(c.user_data, &r);
                                                  });
}

// The callback gets the pixel data as its own argument, and the rule ensures that it is not null.
tracker_error_t process_image(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_image_t, kImage>(t, count, values, "process_image", CALL_WITH_IMAGE,
                                               c.on_image != nullptr, [&](const auto& r, const void* image) {
                                                   return c.on_image(c.user_data, &r, image);
                                               });
}

tracker_error_t process_clean_ir(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_clean_ir_t, kCleanIr>(t, count, values, "process_clean_ir", CALL_WITH_IMAGE,
                                                    c.on_clean_ir != nullptr, [&](const auto& r, const void* image) {
                                                        return c.on_clean_ir(c.user_data, &r, image);
                                                    });
}

tracker_error_t process_diagnostics_image(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_diagnostics_image_t, kDiagnosticsImage>(
        t, count, values, "process_diagnostics_image", CALL_WITH_IMAGE,
        c.on_diagnostics_image != nullptr,
        [&](const auto& r, const void* image) { return c.on_diagnostics_image(c.user_data, &r, image); });
}

// A row without column 2 is still delivered, with presence 0, so the callback cannot tell it from
// a reported 0.
tracker_error_t process_presence(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_presence_data_t, kPresence>(t, count, values, "process_presence", CALL_ALWAYS,
                                                          c.on_presence_data != nullptr, [&](const auto& r, const void*) {
                                                              return c.on_presence_data(c.user_data, &r);
                                                          });
}

tracker_error_t process_digital_syncport_data(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_digital_syncport_data_t, kSyncport>(
        t, count, values, "process_digital_syncport_data", CALL_ALWAYS,
        c.on_digital_syncport_data != nullptr,
        [&](const auto& r, const void*) { return c.on_digital_syncport_data(c.user_data, &r); });
}

// A row without column 1 still reaches the callback, with size 0 and no data, so the callback has
// to check the size.
tracker_error_t process_custom_stream(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_custom_data_t, kCustom>(t, count, values, "process_custom_stream", CALL_ALWAYS,
                                                      c.on_custom_data != nullptr, [&](const auto& r, const void*) {
                                                          return c.on_custom_data(c.user_data, &r);
                                                      });
}

// Delivered even when the combined vectors are missing; their vector_received flags then stay 0.
tracker_error_t process_wearable(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_wearable_data_t, kWearable>(t, count, values, "process_wearable", CALL_ALWAYS,
                                                          c.on_wearable_data != nullptr, [&](const auto& r, const void*) {
                                                              return c.on_wearable_data(c.user_data, &r);
                                                          });
}

// A row that has its numbers and lists but no image data is dropped as a success and not
// delivered.
tracker_error_t process_image_collection(tracker_t* t, int32_t count, const ktp_value_t* values) {
    const auto& c = t->config;
    return run_stream<tracker_image_collection_t, kImageCollection>(
        t, count, values, "process_image_collection", CALL_WITH_COLUMNS_AND_IMAGE,
        c.on_image_collection != nullptr,
        [&](const auto& r, const void* image) { return c.on_image_collection(c.user_data, &r, image); });
}

// ------------------------------------------------------------ notifications

namespace {

// Maps one parser notification to the type and value kind given to the callback. The state is
// copied out only by the default case of process_notification.
struct notification_rule_t {
    uint32_t parser_type;
    tracker_notification_type_t type;
    tracker_notification_value_type_t value_type;
    uint32_t state;  // for VALUE_STATE rows with a fixed state
};

// Numbers not listed, such as 3 to 7, are ignored. Rows 12 and 16 lead to the same notification,
// since the parser delivers an output frequency in two forms. The type in row 15 is a placeholder
// that the reported value overrides.
constexpr notification_rule_t kNotifications[] = {
    {1, TRACKER_NOTIFICATION_CALIBRATION_STARTED, TRACKER_NOTIFICATION_VALUE_STATE, 1},
    {2, TRACKER_NOTIFICATION_CALIBRATION_STOPPED, TRACKER_NOTIFICATION_VALUE_STATE, 0},
    {8, TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ENTERED, TRACKER_NOTIFICATION_VALUE_STATE, 1},
    {9, TRACKER_NOTIFICATION_EXCLUSIVE_MODE_LEFT, TRACKER_NOTIFICATION_VALUE_STATE, 0},
    {10, TRACKER_NOTIFICATION_TRACK_BOX_CHANGED, TRACKER_NOTIFICATION_VALUE_NONE, 0},
    {11, TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED, TRACKER_NOTIFICATION_VALUE_DISPLAY_AREA, 0},
    {12, TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED, TRACKER_NOTIFICATION_VALUE_FLOAT, 0},
    {13, TRACKER_NOTIFICATION_POWER_SAVE_ENTERED, TRACKER_NOTIFICATION_VALUE_STATE, 1},
    {14, TRACKER_NOTIFICATION_POWER_SAVE_LEFT, TRACKER_NOTIFICATION_VALUE_STATE, 0},
    {15, TRACKER_NOTIFICATION_DEVICE_RESUMED, TRACKER_NOTIFICATION_VALUE_STATE, 0},  // or paused, by value
    {16, TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED, TRACKER_NOTIFICATION_VALUE_FLOAT, 0},
    {17, TRACKER_NOTIFICATION_CALIBRATION_ID_CHANGED, TRACKER_NOTIFICATION_VALUE_U32, 0},
    {18, TRACKER_NOTIFICATION_COMBINED_GAZE_EYE_SELECTION_CHANGED, TRACKER_NOTIFICATION_VALUE_ENABLED_EYE, 0},
    {19, TRACKER_NOTIFICATION_FAULTS_CHANGED, TRACKER_NOTIFICATION_VALUE_STRING, 0},
    {20, TRACKER_NOTIFICATION_WARNINGS_CHANGED, TRACKER_NOTIFICATION_VALUE_STRING, 0},
    {21, TRACKER_NOTIFICATION_FACE_TYPE_CHANGED, TRACKER_NOTIFICATION_VALUE_STRING, 0},
};

// Checks the leading values by position and type. Extra values are allowed: four values that begin
// with three 3D points satisfy a request for three points, while two points do not.
bool has_values(int32_t count, const ktp_value_t* values, std::initializer_list<ktp_value_type_t> kinds) {
    if (values == nullptr || count < static_cast<int32_t>(kinds.size())) return false;
    int32_t i = 0;
    for (ktp_value_type_t kind : kinds)
        if (values[i++].type != kind) return false;
    return true;
}

}  // namespace

// Finds the rule, builds one record on the stack and passes it to the single notification
// callback. Unlike the stream decoders, it returns its errors without reporting them.
tracker_error_t process_notification(tracker_t* tracker, uint32_t type, int32_t count, const ktp_value_t* values) {
    const notification_rule_t* rule = nullptr;
    for (const notification_rule_t& r : kNotifications)
        if (r.parser_type == type) rule = &r;
    // An unlisted notification counts as success, so a device that sends more kinds does not cause
    // an error here.
    if (rule == nullptr) return TRACKER_ERROR_NO_ERROR;

    tracker_notification_t record;
    // Clears the whole record, so a notification without a value, such as type 10, carries zeros
    // rather than leftover stack bytes.
    std::memset(&record, 0, sizeof record);
    record.type = rule->type;
    record.value_type = rule->value_type;
    // The parser delivers each kind's values; a peer that manages otherwise gets
    // its notification refused rather than read past.
    switch (type) {
        case 11:
            if (!has_values(count, values, {KTP_VALUE_POINT3D, KTP_VALUE_POINT3D, KTP_VALUE_POINT3D}))
                return TRACKER_ERROR_INTERNAL;
            // The corners are told apart by position alone: top left, top right, bottom left.
            std::memcpy(&record.value.display_area.top_left, &values[0].value.point3d, sizeof(tracker_point3d_t));
            std::memcpy(&record.value.display_area.top_right, &values[1].value.point3d, sizeof(tracker_point3d_t));
            std::memcpy(&record.value.display_area.bottom_left, &values[2].value.point3d,
                        sizeof(tracker_point3d_t));
            break;
        case 12:
            if (!has_values(count, values, {KTP_VALUE_FLOAT})) return TRACKER_ERROR_INTERNAL;
            record.value.float_value = values[0].value.f32;
            break;
        case 15:
            // The type is tested first, so the number is read only when it is a u32. Anything
            // above 1 is refused because it names neither state.
            if (!has_values(count, values, {KTP_VALUE_U32}) || values[0].value.u32 > 1) return TRACKER_ERROR_INTERNAL;
            // A value of 1 gives DEVICE_PAUSED with state 1, and 0 gives DEVICE_RESUMED with state
            // 0.
            record.type = values[0].value.u32 == 1 ? tracker_notification_type_t{TRACKER_NOTIFICATION_DEVICE_PAUSED}
                                                   : tracker_notification_type_t{TRACKER_NOTIFICATION_DEVICE_RESUMED};
            record.value.state = values[0].value.u32;
            break;
        case 16:
            if (!has_values(count, values, {KTP_VALUE_U32_PAIR})) return TRACKER_ERROR_INTERNAL;
            // Only the second number of the pair is passed on, converted so that the callback sees
            // the same float as for type 12: the pair (2, 60) arrives as 60.0.
            record.value.float_value = static_cast<float>(values[0].value.u32_pair.second);
            break;
        case 17:
            if (!has_values(count, values, {KTP_VALUE_U32})) return TRACKER_ERROR_INTERNAL;
            record.value.u32_value = values[0].value.u32;
            break;
        case 18: {
            if (!has_values(count, values, {KTP_VALUE_U32})) return TRACKER_ERROR_INTERNAL;
            const uint32_t eye = values[0].value.u32;
            // Keeps 1, 2 and 3 as they are; anything else, such as 0 or 7, is read as both eyes
            // instead of being refused.
            record.value.enabled_eye = eye >= 1 && eye <= 3 ? eye : uint32_t{TRACKER_ENABLED_EYE_BOTH};
            break;
        }
        case 19: case 20: case 21: {
            if (!has_values(count, values, {KTP_VALUE_STRING})) return TRACKER_ERROR_INTERNAL;
            // The limit is the size of the record's own text field, so the callback reads a copy
            // and not the parser's string.
            terminated_string_copy(record.value.text, values[0].value.string, sizeof record.value.text);
            break;
        }
        default:
            // Reached by types 1, 2, 8, 9, 13 and 14, whose meaning is fixed by the table, and by
            // type 10, which has no state. Values sent along with them are not looked at.
            if (rule->value_type == TRACKER_NOTIFICATION_VALUE_STATE) record.value.state = rule->state;
            break;
    }
    const auto& c = tracker->config;
    // Checked after the values, so a malformed notification gives INTERNAL even when no callback
    // is set.
    if (c.on_notification == nullptr) return TRACKER_ERROR_OPERATION_FAILED;
    return accepted(c.on_notification(c.user_data, &record));
}
