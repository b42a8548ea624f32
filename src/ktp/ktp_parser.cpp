/*
 * Turns a stream of framed packets into typed values laid out in memory the caller supplies. Bytes
 * enter through ktp_parser_add_data, and ktp_parser_parse then yields one packet per call until it
 * asks for more data; only then is the next chunk accepted. The kind letter in the packet header
 * picks the road: responses and known notifications are decoded by a list of value types looked up
 * by opcode, stream rows by a constexpr table of column kinds. Value slots stand at the front of
 * the value area, with arrays and list items packed behind them, and the next packet overwrites
 * both. Rows are tried first by readers for one exact byte layout and fall back to the general
 * decoder column by column.
 */
#include "ktp/ktp_parser.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "api/text_copy.h"
#include "ktp/ktp_bytes.h"
#include "ktp/ktp_requests.h"

// Placed at the start of the caller's memory block, with the value area following at
// KTP_PARSER_STATE_SIZE. Growing it past that share is stopped by the assertion below.
struct ktp_parser_t {
    etp_ipq_t queue;  // also holds the log callback
    // Start of the value area inside the caller's block. It is reused from its first byte for each
    // packet, so a package's values last only until the next parse.
    uint8_t* values;
    uint32_t values_size;
    // 1 from an accepted chunk until parse reports that it needs more data. While it is 1 a
    // further chunk is refused.
    uint32_t pending;
    // 1 when the queue has to be released before the next packet is processed. The release waits
    // for the next parse because blob values point into the packet's payload.
    uint32_t held;
    uint32_t general_only;  // rows copied and read by the general decoder: the reference of the fast road
};
static_assert(sizeof(ktp_parser_t) <= KTP_PARSER_STATE_SIZE, "the parser state fits its fixed share");
static_assert(KTP_PARSER_STATE_SIZE % 8 == 0, "the value area starts aligned");

namespace {

// ------------------------------------------------------------------ tables

struct StatusResult {
    uint32_t status;
    uint32_t result;
};

// Searched from the front by ktp_parser_error_from_protocol_error. Several statuses may share a
// result, as 0x20000407 and 0x20000502 both give 11; a status without an entry becomes
// KTP_PARSER_ERROR.
constexpr StatusResult kStatusResults[] = {
    {0x20000402, 7},  {0x2000040A, 8},  {0x20000500, 9},  {0x20000501, 10}, {0x20000407, 11},
    {0x20000502, 11}, {0x20000511, 11}, {0x20000512, 11}, {0x20000513, 11}, {0x20000514, 11},
    {0x20000503, 12}, {0x20000504, 13}, {0x20000505, 14}, {0x20000506, 15}, {0x20000507, 16},
    {0x20000508, 17}, {0x20000509, 18}, {0x20000510, 19}, {0x20000515, 20}, {0x20000516, 21},
};

struct NotificationType {
    uint32_t opcode;
    uint32_t type;
};

// An opcode without an entry has type 0, which decode_notification takes as "report it without
// values", so no entry may use type 0.
constexpr NotificationType kNotifications[] = {
    {1040, 1},  {1050, 2},  {1240, 4},  {1250, 5},  {1260, 6},  {1270, 7},  {1271, 8},
    {1272, 9},  {1410, 10}, {1450, 11}, {1640, 12}, {3020, 13}, {3030, 14}, {3110, 15},
    {1680, 16}, {3220, 17}, {3180, 18}, {3200, 19}, {3210, 20}, {3330, 21},
};

// How a stream column's value is read.
enum Column : uint8_t {
    SKIP = 0,     // passed over, type 0
    S64,
    S32,
    U32,
    F16,          // 16.16 as KTP_VALUE_FLOAT
    BLOB,
    P3,           // TREE_NODE_POINT3D narrowed
    P2,           // TREE_NODE_POINT2D narrowed
    P3F,          // TREE_NODE_POINT3D_F
    FLAG_ONE,     // passed over and reported as the s32 1
    REGION_LIST,  // list of TREE_NODE_REGION_GROUP_CONF
    LED_LIST,     // list of TREE_NODE_LED_CONF
};

// Also the length of the kinds array, so a column id has to be compared with it before it is used
// as an index.
constexpr uint32_t kTableColumns = 64;  // column ids at or above pass over

struct ColumnGroup {
    Column kind;
    std::initializer_list<uint8_t> ids;
};

// Expands the short group notation into an array indexed by column id. The array starts zeroed and
// SKIP is 0, so an id not named in a group is passed over. If an id were named twice the later
// group would win, and an id of 64 or more would fail to compile in a constexpr table.
constexpr std::array<Column, kTableColumns> columns(std::initializer_list<ColumnGroup> groups) {
    std::array<Column, kTableColumns> table{};
    for (const ColumnGroup& g : groups)
        for (uint8_t id : g.ids) table[id] = g.kind;
    return table;
}

struct StreamColumns {
    uint32_t wire_id;
    std::array<Column, kTableColumns> kinds;
};

// Keyed by the wire id of the stream, which arrives as the packet's opcode. For 1284, column 1 is
// read as a 64-bit integer, column 2 as a signed 32-bit one, and other ids are skipped.
constexpr StreamColumns kStreams[] = {
    {1280, columns({{S64, {1}},
                    {P3, {2, 3, 4, 8, 9, 10, 23, 24}},
                    {P2, {5, 11, 28}},
                    {F16, {6, 12, 41, 43}},
                    {U32, {7, 13, 14, 17, 20, 21, 22, 27, 42, 44}}})},
    {1281, columns({{S64, {1}}, {U32, {2, 3, 4}}, {BLOB, {5}}})},
    {1282, columns({{S64, {1}}, {U32, {2, 3, 4}}, {BLOB, {5}}, {FLAG_ONE, {6}}})},
    {1284, columns({{S64, {1}}, {S32, {2}}})},
    {1285, columns({{S64, {1}},
                    {P3F, {2, 4, 8, 10, 18, 20}},
                    {F16, {6, 7, 12, 13}},
                    {P2, {16, 17}},
                    {U32, {3, 5, 9, 11, 14, 15, 19, 21}}})},
    {6000, columns({{BLOB, {1}}})},
    {1286, columns({{S64, {1}}, {U32, {2, 3, 4, 5, 6}}, {BLOB, {7}}})},
    {1287, columns({{S64, {1}}, {U32, {2, 3}}})},
    {1288, columns({{S64, {1}},
                    {U32, {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}},
                    {REGION_LIST, {8}},
                    {LED_LIST, {14}},
                    {BLOB, {15}}})},
};

const StreamColumns* stream_columns(uint32_t wire_id) {
    for (const StreamColumns& s : kStreams)
        if (s.wire_id == wire_id) return &s;
    return nullptr;
}

// ------------------------------------------------------------- value area

// The room behind the value slots where arrays and list items go.
struct Extra {
    // Has to be aligned for the strictest item type, because take aligns the offset and not the
    // address.
    uint8_t* base;
    uint32_t size;
    uint32_t used;

    // Rounds the used count up to the alignment and hands out the bytes from there: with 20 used
    // and an alignment of 8, the start is 27 / 8 * 8 = 24. The sums are 64-bit, so an item count
    // from the wire cannot wrap past the size check. On failure nothing is taken and the result is
    // null.
    void* take(uint64_t bytes, uint32_t align) {
        const uint64_t start = (uint64_t{used} + align - 1) / align * align;
        if (start + bytes > size) return nullptr;
        used = static_cast<uint32_t>(start + bytes);
        return base + start;
    }
};

// The wire carries doubles and the value slot floats, so precision is lost here. The output is
// untouched when decoding fails.
uint32_t narrow_point3d(sbuff_t* b, ktp_point3d_t* out) {
    tree_point3d_t p;
    if (tree_decode_point3d(b, &p)) return KTP_PARSER_ERROR;
    *out = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    return KTP_PARSER_OK;
}

uint32_t narrow_point2d(sbuff_t* b, ktp_point2d_t* out) {
    tree_point2d_t p;
    if (tree_decode_point2d(b, &p)) return KTP_PARSER_ERROR;
    *out = {static_cast<float>(p.x), static_cast<float>(p.y)};
    return KTP_PARSER_OK;
}

// A LIST node and its items, each read by `read` into an item of the extra area.
template <typename Item, typename Read>
uint32_t read_list(sbuff_t* b, Extra* extra, uint32_t* count, const Item** items, Read read) {
    uint32_t n, word;
    if (tree_decode_list(b, &n, &word)) return KTP_PARSER_ERROR;
    // Room for the announced count is taken before the first item is read, so a count too large
    // for the area ends as KTP_PARSER_BUFFER_TOO_SMALL and no item is written out of bounds.
    Item* out = static_cast<Item*>(extra->take(uint64_t{n} * sizeof(Item), alignof(Item)));
    if (out == nullptr) return KTP_PARSER_BUFFER_TOO_SMALL;
    // The slot's count and pointer are set only once the last item has decoded, so a failure
    // midway does not publish a partly filled list.
    for (uint32_t i = 0; i < n; ++i)
        if (read(b, &out[i])) return KTP_PARSER_ERROR;
    *count = n;
    *items = out;
    return KTP_PARSER_OK;
}

// One of the item readers given to read_list: 0 for success, nonzero makes the whole list fail.
// The texts are copied into arrays inside the item, bounded by their size, so the item does not
// point at the decoded node.
int read_stream_type(sbuff_t* b, ktp_stream_type_item_t* item) {
    tree_xds_sttype_t node;
    if (tree_decode_xds_sttype(b, &node)) return -1;
    // The same conversion decode_row applies to a packet's opcode, so the index listed here can be
    // matched with the stream_index of later rows.
    item->stream_index = ktp_stream_index_from_wire(node.stream_id);
    item->fourth = node.fourth;
    terminated_string_copy(item->name, node.name, sizeof item->name);
    terminated_string_copy(item->description, node.description, sizeof item->description);
    return 0;
}

int read_stream_column(sbuff_t* b, ktp_stream_column_item_t* item) {
    tree_xds_stcol_t node;
    if (tree_decode_xds_stcol(b, &node)) return -1;
    item->column_id = node.column_id;
    item->fourth = node.fourth;
    item->fifth = node.fifth;
    terminated_string_copy(item->name, node.name, sizeof item->name);
    terminated_string_copy(item->description, node.description, sizeof item->description);
    return 0;
}

int read_extension(sbuff_t* b, ktp_extension_item_t* item) {
    tree_extension_t node;
    if (tree_decode_extension(b, &node)) return -1;
    item->first = node.first;
    item->second = node.second;
    terminated_string_copy(item->name, node.name, sizeof item->name);
    item->fourth = node.fourth;
    return 0;
}

int read_key_text(sbuff_t* b, ktp_key_text_item_t* item) {
    tree_keyvaluepair_t node;
    if (tree_decode_keyvaluepair(b, &node)) return -1;
    item->key = node.key;
    terminated_string_copy(item->text, node.value, sizeof item->text);
    return 0;
}

int read_u32_pair(sbuff_t* b, ktp_u32_pair_t* item) {
    tree_u32_pair_t node;
    if (tree_decode_u32_pair(b, &node)) return -1;
    *item = {node.first, node.second};
    return 0;
}

int read_led_conf(sbuff_t* b, ktp_led_conf_t* item) {
    // The copy below moves raw bytes between two struct types, so their fields must agree in order
    // and type. The assertion compares only the sizes; a change to one struct has to be mirrored
    // in the other.
    static_assert(sizeof(tree_led_conf_t) == sizeof(ktp_led_conf_t));
    tree_led_conf_t node;
    if (tree_decode_led_conf(b, &node)) return -1;
    std::memcpy(item, &node, sizeof *item);
    return 0;
}

int read_region_group(sbuff_t* b, ktp_region_group_conf_t* item) {
    // As in read_led_conf, the byte copy needs both structs to have the same layout and not just
    // the same size.
    static_assert(sizeof(tree_region_group_conf_t) == sizeof(ktp_region_group_conf_t));
    tree_region_group_conf_t node;
    if (tree_decode_region_group_conf(b, &node)) return -1;
    std::memcpy(item, &node, sizeof *item);
    return 0;
}

// Key-value pairs up to the end of the payload, without a list node; room for one
// further item is kept free behind every pair stored.
uint32_t read_property_list(sbuff_t* b, Extra* extra, ktp_value_t* slot) {
    constexpr uint32_t item = sizeof(ktp_key_text_item_t);
    // Room is claimed on a copy, because the number of pairs is unknown until the payload ends;
    // the real cursor moves once, at the end.
    Extra probe = *extra;
    ktp_key_text_item_t* items = static_cast<ktp_key_text_item_t*>(probe.take(item, alignof(ktp_key_text_item_t)));
    if (items == nullptr) return KTP_PARSER_BUFFER_TOO_SMALL;
    uint32_t count = 0;
    // Stops at the end of the payload or at the first pair that does not decode. The latter is not
    // reported as an error: the pairs before it are returned.
    while (b->readable > 0) {
        if (read_key_text(b, &items[count]) != 0) break;
        ++count;
        // An alignment of 1 is enough, since the first item was aligned and an item's size is a
        // multiple of its alignment. An area with room for three items thus accepts two pairs:
        // storing a third asks for a fourth place, which fails.
        if (probe.take(item, 1) == nullptr) return KTP_PARSER_BUFFER_TOO_SMALL;
    }
    // Starts from the same cursor with the same alignment as the first probe, so it covers exactly
    // the items already written, without the spare one. It cannot fail, as the probe has taken
    // more than this.
    extra->take(uint64_t{count} * item, alignof(ktp_key_text_item_t));
    slot->value.key_texts.count = count;
    slot->value.key_texts.items = items;
    return KTP_PARSER_OK;
}

uint32_t read_config_key(sbuff_t* b, ktp_value_t* slot) {
    tree_confkey_t key;
    // A key without a value is refused like one that does not decode, so the switch below need not
    // deal with it.
    if (tree_decode_confkey(b, &key) || key.value_kind == TREE_CONFKEY_NONE) return KTP_PARSER_ERROR;
    unsigned char* out = slot->value.config_key;
    // Clears the full union first, so the bytes behind a 4-byte value or a short text are zero and
    // not left over from an earlier packet.
    std::memset(out, 0, KTP_VALUE_UNION_SIZE);
    // The value's bytes are placed at the front of the union, but the slot's type stays
    // KTP_VALUE_CONFIG_KEY. Whoever reads it has to know from the key whether to take a number or
    // a text.
    switch (key.value_kind) {
        case TREE_CONFKEY_U32: std::memcpy(out, &key.value.u32, 4); break;
        case TREE_CONFKEY_S32: std::memcpy(out, &key.value.s32, 4); break;
        case TREE_CONFKEY_FIXED22X42: std::memcpy(out, &key.value.f64, 8); break;
        default: terminated_string_copy(reinterpret_cast<char*>(out), key.value.text, KTP_VALUE_UNION_SIZE); break;
    }
    return KTP_PARSER_OK;
}

// Decodes the next value from the payload into the slot. The caller must have set slot->type,
// which selects the decoder; decode_by_definition takes it from the definition, read_column from
// the column kind.
uint32_t read_value(sbuff_t* b, Extra* extra, ktp_value_t* slot) {
    auto& v = slot->value;
    switch (slot->type) {
        case KTP_VALUE_U32: return field_decode_u32(b, &v.u32) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_S32: return field_decode_s32(b, &v.s32) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_U64: return field_decode_u64(b, &v.u64) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_S64: return field_decode_s64(b, &v.s64) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_FLOAT: return field_decode_fixed16x16(b, &v.f32) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_FLOAT_ARRAY: {
            // Decoded onto the stack first because the count is known only afterwards. The value
            // area then gives up room for the n floats received and not for the limit of 10.
            float kept[10];
            uint32_t n;
            if (field_decode_fixed16x16_vector(b, kept, &n, 10)) return KTP_PARSER_ERROR;
            float* out = static_cast<float*>(extra->take(n * sizeof(float), alignof(float)));
            if (out == nullptr) return KTP_PARSER_BUFFER_TOO_SMALL;
            std::memcpy(out, kept, n * sizeof(float));
            v.float_array.count = n;
            v.float_array.items = out;
            return KTP_PARSER_OK;
        }
        case KTP_VALUE_STRING: return field_decode_string(b, &v.string) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_STRING_ARRAY: {
            const char* kept[10];
            uint32_t n;
            if (field_decode_string_vector(b, kept, &n, 10)) return KTP_PARSER_ERROR;
            // Only the pointers are copied into the value area; the characters stay where the
            // decoder left them.
            const char** out = static_cast<const char**>(extra->take(n * sizeof(char*), alignof(char*)));
            if (out == nullptr) return KTP_PARSER_BUFFER_TOO_SMALL;
            std::memcpy(out, kept, n * sizeof(char*));
            v.string_array.count = n;
            v.string_array.items = out;
            return KTP_PARSER_OK;
        }
        case KTP_VALUE_POINT3D: return narrow_point3d(b, &v.point3d);
        case KTP_VALUE_BLOB: {
            const void* data;
            uint32_t n;
            if (field_decode_blob(b, &data, &n)) return KTP_PARSER_ERROR;
            v.blob.size = n;
            v.blob.data = data;
            return KTP_PARSER_OK;
        }
        case KTP_VALUE_STREAM_TYPE_LIST:
            return read_list(b, extra, &v.stream_types.count, &v.stream_types.items, read_stream_type);
        case KTP_VALUE_STREAM_COLUMN_LIST:
            return read_list(b, extra, &v.stream_columns.count, &v.stream_columns.items, read_stream_column);
        case KTP_VALUE_CONFIG_KEY: return read_config_key(b, slot);
        case KTP_VALUE_EXTENSION_LIST:
            return read_list(b, extra, &v.extensions.count, &v.extensions.items, read_extension);
        case KTP_VALUE_PROPERTY_LIST: return read_property_list(b, extra, slot);
        case KTP_VALUE_KEY_VALUE_LIST:
            return read_list(b, extra, &v.key_texts.count, &v.key_texts.items, read_key_text);
        case KTP_VALUE_U32_PAIR: return read_u32_pair(b, &v.u32_pair) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case KTP_VALUE_U32_PAIR_LIST:
            return read_list(b, extra, &v.u32_pairs.count, &v.u32_pairs.items, read_u32_pair);
        case KTP_VALUE_LED_CONF_LIST:
            return read_list(b, extra, &v.led_confs.count, &v.led_confs.items, read_led_conf);
        default: return KTP_PARSER_ERROR;  // 2D-point arrays among them: no device sends one we can read
    }
}

// Reads the payload as the value types defined for the opcode, in that order. Slot i holds the
// i-th value on the wire, so the order of the types is part of the format.
uint32_t decode_by_definition(ktp_parser_t* p, uint32_t opcode, ktp_package_t* pkg) {
    ktp_response_definition_t def;
    ktp_response_definition(opcode, &def);
    // The count is signed. Going through uint32_t turns a negative one into at least 2^31, so the
    // product exceeds the area and the check below refuses it.
    const uint64_t slots = uint64_t{static_cast<uint32_t>(def.value_count)} * sizeof(ktp_value_t);
    if (slots > p->values_size) return KTP_PARSER_BUFFER_TOO_SMALL;
    ktp_value_t* values = reinterpret_cast<ktp_value_t*>(p->values);
    // The extra area counts the slots as already used, so arrays and list items land behind them
    // and cannot overwrite a slot still to be filled.
    Extra extra = {p->values, p->values_size, static_cast<uint32_t>(slots)};
    for (int32_t i = 0; i < def.value_count; ++i) {
        values[i].type = def.value_types[i];
        const uint32_t r = read_value(&p->queue.payload, &extra, &values[i]);
        if (r != KTP_PARSER_OK) return r;
    }
    // Set only after the last value has been read. After a failure the count keeps the 0 that
    // parse gave it, although some slots have been written.
    pkg->value_count = def.value_count;
    return KTP_PARSER_OK;
}

// The general decoder's side of a column value. Kinds that read_value can handle just set the type
// and break to the call at the end; the others are decoded in place.
uint32_t read_column(sbuff_t* b, Column kind, Extra* extra, ktp_value_t* value) {
    auto& v = value->value;
    switch (kind) {
        // The type is left at the KTP_VALUE_NONE set by decode_row, but the bytes are still
        // consumed so that the next column head is found.
        case SKIP: return tree_skip_next(b) ? KTP_PARSER_ERROR : KTP_PARSER_OK;
        case FLAG_ONE:
            if (tree_skip_next(b)) return KTP_PARSER_ERROR;
            value->type = KTP_VALUE_S32;
            v.s32 = 1;
            return KTP_PARSER_OK;
        case S64: value->type = KTP_VALUE_S64; break;
        case S32: value->type = KTP_VALUE_S32; break;
        case U32: value->type = KTP_VALUE_U32; break;
        case F16: value->type = KTP_VALUE_FLOAT; break;
        case BLOB: value->type = KTP_VALUE_BLOB; break;
        case P3: value->type = KTP_VALUE_POINT3D; break;
        case P2:
            value->type = KTP_VALUE_POINT2D;
            return narrow_point2d(b, &v.point2d);
        case P3F: {
            value->type = KTP_VALUE_POINT3D;
            tree_point3d_f_t p;
            if (tree_decode_point3d_f(b, &p)) return KTP_PARSER_ERROR;
            v.point3d = {p.x, p.y, p.z};
            return KTP_PARSER_OK;
        }
        case REGION_LIST:
            value->type = KTP_VALUE_REGION_GROUP_CONF_LIST;
            return read_list(b, extra, &v.region_groups.count, &v.region_groups.items, read_region_group);
        case LED_LIST:
            value->type = KTP_VALUE_LED_CONF_LIST;
            return read_list(b, extra, &v.led_confs.count, &v.led_confs.items, read_led_conf);
    }
    return read_value(b, extra, value);
}

// ------------------------------------------------------------ fixed layouts

// Rows as devices send them: every column head and every value in the one layout
// its kind has. Each is taken on one bounds check and a compare of its constant
// bytes, its words loaded with one swap each. Whatever differs in any byte goes
// through the general decoder from the same position, which keeps every result,
// error and log line of the general decoder; so a fixed reader either consumes
// exactly what the general decoder would and stores the same value, or touches
// nothing.

using ktp_bytes::load_be32;
using ktp_bytes::load_be64;

// A field's tag byte and length word, as the top five bytes of a 64-bit load.
constexpr uint64_t head(uint8_t tag, uint32_t length) { return uint64_t{tag} << 32 | length; }
// Loads eight bytes to compare five: the shift by 24 drops the last three. The caller must have
// checked that eight bytes are readable, which the minimum field size of 9 covers.
inline bool has_head(const uint8_t* at, uint64_t expected) { return load_be64(at) >> 24 == expected; }

constexpr uint64_t kS32Head = head(FIELD_TYPE_S32, 4);
constexpr uint64_t kU32Head = head(FIELD_TYPE_U32, 4);
constexpr uint64_t kF16Head = head(FIELD_TYPE_FIXED16X16, 4);
constexpr uint64_t kF22Head = head(FIELD_TYPE_FIXED22X42, 8);
constexpr uint64_t kS64Head = head(FIELD_TYPE_S64, 8);
constexpr uint64_t kPrologHead = head(FIELD_TYPE_PROLOG, 4);

// A prolog field (9 bytes) carrying exactly this word.
inline bool has_prolog(const uint8_t* at, uint32_t word) {
    // The word follows the tag byte and the four length bytes, hence offset 5.
    return has_head(at, kPrologHead) && load_be32(at + 5) == word;
}

// The column head: the prolog of a two-child column node, then the u32 field of
// its id; 18 bytes of which the first 14 never change.
constexpr uint32_t kColumnHeadSize = 18;
constexpr uint8_t kColumnHead[14] = {FIELD_TYPE_PROLOG, 0, 0, 0, 4,
                                     0, 2, TREE_NODE_XDS_COLUMN >> 8, TREE_NODE_XDS_COLUMN & 0xff,
                                     FIELD_TYPE_U32, 0, 0, 0, 4};
// Ties the handwritten bytes 5 to 8 of the head to the macro: 00 02 0B B9 is a child count of 2
// above the node type 0x0BB9.
static_assert(KTP_PROLOG(TREE_NODE_XDS_COLUMN, 2) == 0x00020BB9);
constexpr uint64_t be64_at(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes[i];
    return v;
}
// Two overlapping loads cover the 14 constant bytes: this one takes bytes 0 to 7, the next one
// bytes 6 to 13. Checking bytes 6 and 7 twice saves a loop over odd sizes.
constexpr uint64_t kColumnHeadFirst = be64_at(kColumnHead);
constexpr uint64_t kColumnHeadLast = be64_at(kColumnHead + 6);

// The id of a column whose head is in the fixed layout; false for any other head.
inline bool fixed_column_head(const uint8_t* at, uint32_t left, uint32_t* column_id) {
    // The length test has to come first, because the two loads read up to byte 14 of the head.
    if (left < kColumnHeadSize || load_be64(at) != kColumnHeadFirst || load_be64(at + 6) != kColumnHeadLast)
        return false;
    *column_id = load_be32(at + 14);
    return true;
}

// Nodes of a fixed shape: prolog, then `children` fields of `field` bytes each.
constexpr uint32_t node_size(uint32_t children, uint32_t field) { return 9 + children * field; }
// A field is a tag byte, four length bytes and its value, so 13 bytes for an 8-byte value and 9
// for a 4-byte one. The three sizes come to 9 + 3 * 13 = 48, 9 + 2 * 13 = 35 and 9 + 3 * 9 = 36.
constexpr uint32_t kPoint3dSize = node_size(3, 13);
constexpr uint32_t kPoint2dSize = node_size(2, 13);
constexpr uint32_t kPoint3dFSize = node_size(3, 9);

inline float narrowed_fixed22x42(const uint8_t* field) {
    return static_cast<float>(ktp_bytes::double_from_fixed22x42(static_cast<int64_t>(load_be64(field + 5))));
}
inline float fixed16x16(const uint8_t* field) {
    return ktp_bytes::float_from_fixed16x16(static_cast<int32_t>(load_be32(field + 5)));
}

// A field that is not a node, or a node whose children are all such fields,
// passed over by the lengths of its fields: the bytes it takes, or 0. Deeper
// nesting is left to the general decoder, which watches the depth.
inline uint32_t fixed_skip(const uint8_t* at, uint32_t left) {
    if (left < 5) return 0;
    if (at[0] != FIELD_TYPE_PROLOG) {
        const uint32_t length = load_be32(at + 1);
        // Compared by subtracting from left, which is at least 5 here. Adding 5 to a length near
        // 2^32 would wrap and let it pass.
        return length <= left - 5 ? 5 + length : 0;
    }
    if (left < 9 || !has_head(at, kPrologHead)) return 0;
    uint32_t pos = 9;
    // The child count sits in bits 16 to 27 of the prolog word: 0x00020BB9 gives 2. A node without
    // children takes just its 9 bytes.
    for (uint32_t i = (load_be32(at + 5) >> 16) & 0xfff; i > 0; --i) {
        // pos never passes left, so the subtraction cannot wrap. A child that is itself a node
        // gives 0, which sends the whole value to the general decoder.
        if (left - pos < 5 || at[pos] == FIELD_TYPE_PROLOG) return 0;
        const uint32_t length = load_be32(at + pos + 1);
        if (length > left - pos - 5) return 0;
        pos += 5 + length;
    }
    return pos;
}

// One column value in the fixed layout of its kind: the bytes it took, or 0 when
// it is not in that layout.
[[gnu::always_inline]] inline uint32_t fixed_value(const uint8_t* at, uint32_t left, Column kind, ktp_value_t* value) {
    // In each case the length is tested before the bytes are loaded, and the slot is written only
    // after the layout has matched. A return of 0 therefore leaves the slot as it was and the
    // general decoder can start afresh. 0 is free for this use because a field takes at least 5
    // bytes.
    auto& v = value->value;
    uint32_t used;
    switch (kind) {
        case U32:
            if (left < 9 || !has_head(at, kU32Head)) return 0;
            value->type = KTP_VALUE_U32;
            v.u32 = load_be32(at + 5);
            used = 9;
            break;
        case S32:
            if (left < 9 || !has_head(at, kS32Head)) return 0;
            value->type = KTP_VALUE_S32;
            v.s32 = static_cast<int32_t>(load_be32(at + 5));
            used = 9;
            break;
        case F16:
            if (left < 9 || !has_head(at, kF16Head)) return 0;
            value->type = KTP_VALUE_FLOAT;
            v.f32 = fixed16x16(at);
            used = 9;
            break;
        case S64:
            if (left < 13 || !has_head(at, kS64Head)) return 0;
            value->type = KTP_VALUE_S64;
            v.s64 = static_cast<int64_t>(load_be64(at + 5));
            used = 13;
            break;
        case P3:
            // The three coordinates start at 9, 22 and 35, that is behind the prolog in steps of
            // 13 bytes. One wrong head among them rejects the whole point.
            if (left < kPoint3dSize || !has_prolog(at, KTP_PROLOG(TREE_NODE_POINT3D, 3)) ||
                !has_head(at + 9, kF22Head) || !has_head(at + 22, kF22Head) || !has_head(at + 35, kF22Head))
                return 0;
            value->type = KTP_VALUE_POINT3D;
            v.point3d = {narrowed_fixed22x42(at + 9), narrowed_fixed22x42(at + 22), narrowed_fixed22x42(at + 35)};
            used = kPoint3dSize;
            break;
        case P2:
            if (left < kPoint2dSize || !has_prolog(at, KTP_PROLOG(TREE_NODE_POINT2D, 2)) ||
                !has_head(at + 9, kF22Head) || !has_head(at + 22, kF22Head))
                return 0;
            value->type = KTP_VALUE_POINT2D;
            v.point2d = {narrowed_fixed22x42(at + 9), narrowed_fixed22x42(at + 22)};
            used = kPoint2dSize;
            break;
        case P3F:
            if (left < kPoint3dFSize || !has_prolog(at, KTP_PROLOG(TREE_NODE_POINT3D_F, 3)) ||
                !has_head(at + 9, kF16Head) || !has_head(at + 18, kF16Head) || !has_head(at + 27, kF16Head))
                return 0;
            value->type = KTP_VALUE_POINT3D;
            v.point3d = {fixed16x16(at + 9), fixed16x16(at + 18), fixed16x16(at + 27)};
            used = kPoint3dFSize;
            break;
        case BLOB: {
            // The general decoder does not examine the length word either.
            if (left < 9 || at[0] != FIELD_TYPE_BLOB) return 0;
            // The byte count stands at offset 5 and the data at 9, so a blob of 100 bytes takes
            // 109. The data is not copied: the pointer leads into the payload and holds until the
            // next parse.
            const uint32_t n = load_be32(at + 5);
            if (n > left - 9) return 0;
            value->type = KTP_VALUE_BLOB;
            v.blob.size = n;
            v.blob.data = at + 9;
            used = 9 + n;
            break;
        }
        case SKIP: return fixed_skip(at, left);
        case FLAG_ONE:
            // The value's own bytes do not matter, only that the column is present; a column that
            // is absent yields no entry at all.
            if ((used = fixed_skip(at, left)) == 0) return 0;
            value->type = KTP_VALUE_S32;
            v.s32 = 1;
            break;
        default: return 0;  // the lists of image-collection rows
    }
    return used;
}

// Reads columns from `at` on while head and value are in their fixed layouts:
// how many it read; `*used` receives the bytes they took.
[[gnu::noinline]] uint32_t read_fixed_columns(const uint8_t* at, uint32_t left, const StreamColumns& table,
                                              ktp_column_value_t* cols, uint32_t n, uint32_t* used) {
    const uint8_t* const start = at;
    uint32_t i = 0;
    for (ktp_column_value_t* col = cols; i < n; ++i, ++col) {
        uint32_t id;
        if (!fixed_column_head(at, left, &id)) break;
        const Column kind = id < kTableColumns ? table.kinds[id] : SKIP;
        // Set before the value is read because a skipped column does not set a type, and the slot
        // may still carry one from an earlier packet.
        col->value.type = KTP_VALUE_NONE;
        // The subtraction cannot wrap, since fixed_column_head has confirmed that at least 18
        // bytes are left.
        const uint32_t taken = fixed_value(at + kColumnHeadSize, left - kColumnHeadSize, kind, &col->value);
        // Leaves before the cursor moves past the head, so the caller resumes at the start of this
        // column and reads its head again.
        if (taken == 0) break;
        col->column_id = id;
        at += kColumnHeadSize + taken;
        left -= kColumnHeadSize + taken;
    }
    *used = static_cast<uint32_t>(at - start);
    return i;
}

uint32_t decode_row(ktp_parser_t* p, uint32_t wire_id, ktp_package_t* pkg) {
    // 1283 and 1290 have no table: their rows are refused.
    const StreamColumns* table = stream_columns(wire_id);
    if (table == nullptr) return KTP_PARSER_ERROR;
    pkg->stream_index = ktp_stream_index_from_wire(wire_id);

    sbuff_t* b = &p->queue.payload;
    uint32_t n;
    if (tree_decode_xds_row(b, &n)) return KTP_PARSER_ERROR;
    // One slot for the row, then n column entries, then the extra area. The sum is 64-bit because
    // n comes from the wire.
    const uint64_t needed = sizeof(ktp_value_t) + uint64_t{n} * sizeof(ktp_column_value_t);
    if (needed > p->values_size) return KTP_PARSER_BUFFER_TOO_SMALL;

    ktp_value_t* slot = reinterpret_cast<ktp_value_t*>(p->values);
    ktp_column_value_t* cols = reinterpret_cast<ktp_column_value_t*>(p->values + sizeof(ktp_value_t));
    slot->type = KTP_VALUE_ROW;
    slot->value.row.column_count = n;
    slot->value.row.columns = cols;
    Extra extra = {p->values, p->values_size, static_cast<uint32_t>(needed)};
    const bool fixed = p->general_only == 0;
    // The fixed readers work on a cursor of their own; the buffer is brought up
    // to it before the general decoder reads on.
    const uint8_t* const data = b->data;
    uint32_t pos = b->read_pos;
    uint32_t left = b->readable;
    uint32_t i = 0;
    // Takes the leading run of columns in the fixed layout, often the complete row. The loop below
    // carries on from the first column that did not match.
    if (fixed) {
        uint32_t used;
        i = read_fixed_columns(data + pos, left, *table, cols, n, &used);
        pos += used;
        left -= used;
    }
    for (; i < n; ++i) {
        ktp_column_value_t& col = cols[i];
        uint32_t id;
        // The fixed layout is tried again for each head and each value separately, so one odd
        // column does not push the rest of the row onto the general decoder.
        if (fixed && fixed_column_head(data + pos, left, &id)) {
            pos += kColumnHeadSize;
            left -= kColumnHeadSize;
        } else {
            // The general decoder reads from the buffer's own position, which still stands where
            // it was last written back. Without this step it would decode bytes already taken by
            // the fixed readers.
            b->read_pos = pos;
            b->readable = left;
            if (tree_decode_xds_column(b, &id)) return KTP_PARSER_ERROR;
            pos = b->read_pos;
            left = b->readable;
        }
        col.column_id = id;
        col.value.type = KTP_VALUE_NONE;
        const Column kind = id < kTableColumns ? table->kinds[id] : SKIP;
        // When general decoding is forced this yields 0 without trying, so the value goes to
        // read_column. The 0 also means that pos has not moved.
        if (const uint32_t used = fixed ? fixed_value(data + pos, left, kind, &col.value) : 0; used != 0) {
            pos += used;
            left -= used;
            continue;
        }
        b->read_pos = pos;
        b->readable = left;
        const uint32_t r = read_column(b, kind, &extra, &col.value);
        if (r != KTP_PARSER_OK) return r;
        pos = b->read_pos;
        left = b->readable;
    }
    // Brings the buffer up to the bytes the fixed readers consumed last, so its position is right
    // after the row on either road.
    b->read_pos = pos;
    b->readable = left;
    // A row counts as one value however many columns it has; their number is in the row slot.
    pkg->value_count = 1;
    return KTP_PARSER_OK;
}

uint32_t decode_notification(ktp_parser_t* p, uint32_t opcode, ktp_package_t* pkg) {
    pkg->notification_type = ktp_notification_type(opcode);
    // An unlisted notification is not an error: the package comes back with type 0 and no values,
    // and its payload is not read.
    if (pkg->notification_type == 0) return KTP_PARSER_OK;
    return decode_by_definition(p, opcode, pkg);
}

// Gives 0 for an unknown letter, which parse refuses. A known letter does not mean that the packet
// can be decoded: parse has decoders for 'R', 'S' and 'N'.
uint32_t package_kind(uint32_t letter) {
    switch (letter) {
        case 'Q': return KTP_PACKAGE_REQUEST;
        case 'R': return KTP_PACKAGE_RESPONSE;
        case 'S': return KTP_PACKAGE_STREAM_DATA;
        case 'L': return KTP_PACKAGE_L;
        case 'C': return KTP_PACKAGE_C;
        case 'N': return KTP_PACKAGE_NOTIFICATION;
        default: return 0;
    }
}

void report_status(ktp_parser_t* p, uint32_t status, int line) {
    if (p->queue.log.log == nullptr) return;
    char text[256];
    const int n = std::snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"",
                                "ktp_parser.cpp", line, "KTP protocol error", status, "parse_message");
    // snprintf returns the length the full text would have. A negative result is a failure and 256
    // or more a text cut short; neither is logged.
    if (n >= 1 && n <= 255) p->queue.log.log(p->queue.log.user_data, 0, text);
}

}  // namespace

uint32_t ktp_parser_error_from_protocol_error(uint32_t status) {
    // Success is settled before the search, as the table holds only failures.
    if (status == 0) return KTP_PARSER_OK;
    for (const StatusResult& s : kStatusResults)
        if (s.status == status) return s.result;
    return KTP_PARSER_ERROR;
}

uint32_t ktp_notification_type(uint32_t opcode) {
    for (const NotificationType& n : kNotifications)
        if (n.opcode == opcode) return n.type;
    return 0;
}

// Builds the parser inside the caller's block. The parser pointer is stored through out only on
// success, so after an error there is nothing to destroy.
uint32_t ktp_parser_create(ktp_parser_t** out, void* memory, size_t size, ktp_parser_log_func log,
                           void* log_user_data, etp_alloc_func alloc, etp_free_func free, void* alloc_context) {
    if (out == nullptr || memory == nullptr || size < KTP_PARSER_STATE_SIZE) return KTP_PARSER_ERROR;
    // With the block aligned for a value slot and the state share a multiple of 8, the value area
    // behind the state starts aligned as well.
    if (reinterpret_cast<uintptr_t>(memory) % alignof(ktp_value_t) != 0) return KTP_PARSER_ERROR;
    // Placement new takes no memory, and the members have no initial values here, so each field
    // has to be set before the function returns.
    ktp_parser_t* p = new (memory) ktp_parser_t;
    if (etp_ipq_init(&p->queue, ETP_PAYLOAD_LIMIT)) return KTP_PARSER_ERROR;
    etp_ipq_set_log(&p->queue, log, log_user_data);
    // Rows are only read, never written (no texts in them), so one that came
    // whole in the owner's chunk is read there.
    etp_ipq_set_in_place_kind(&p->queue, 'S');
    // The caller's allocator is used only when both functions are given; with just one of them it
    // is ignored without an error.
    if (alloc != nullptr && free != nullptr && etp_ipq_set_allocator(&p->queue, alloc, free, alloc_context)) {
        etp_ipq_release(&p->queue);
        return KTP_PARSER_ERROR;
    }
    p->values = static_cast<uint8_t*>(memory) + KTP_PARSER_STATE_SIZE;
    const size_t area = size - KTP_PARSER_STATE_SIZE;
    // Sizes in the value area are 32-bit, so the part of a block beyond that range is left unused.
    p->values_size = area > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(area);
    p->pending = 0;
    p->held = 0;
    p->general_only = 0;
    *out = p;
    return KTP_PARSER_OK;
}

// Releases what the queue holds. The block itself belongs to the caller and is not freed here, and
// blob pointers from the last package must not be used afterwards.
uint32_t ktp_parser_destroy(ktp_parser_t* p) {
    if (p == nullptr) return KTP_PARSER_ERROR;
    p->held = 0;
    return etp_ipq_release(&p->queue) == 0 ? KTP_PARSER_OK : KTP_PARSER_ERROR;
}

uint32_t ktp_parser_set_general_decoding(ktp_parser_t* p, int general_only) {
    if (p == nullptr) return KTP_PARSER_ERROR;
    p->general_only = general_only != 0;
    // Both settings change together: with general decoding on, 'S' packets also lose the in-place
    // treatment set up in ktp_parser_create.
    etp_ipq_set_in_place_kind(&p->queue, general_only != 0 ? 0 : 'S');
    return KTP_PARSER_OK;
}

// Accepts one chunk, which may hold part of a packet or several. Since rows may be read directly
// in the caller's buffer, it has to stay unchanged until parse asks for more data.
uint32_t ktp_parser_add_data(ktp_parser_t* p, const void* data, size_t length) {
    // The upper limit on the length keeps the cast below from cutting it. A chunk offered before
    // the last one is used up is refused, not queued.
    if (p == nullptr || data == nullptr || length == 0 || length > UINT32_MAX || p->pending)
        return KTP_PARSER_ERROR;
    etp_ipq_append(&p->queue, data, static_cast<uint32_t>(length));
    p->pending = 1;
    return KTP_PARSER_OK;
}

uint32_t ktp_parser_parse(ktp_parser_t* p, ktp_package_t* pkg) {
    if (p == nullptr || pkg == nullptr) return KTP_PARSER_ERROR;
    // Ends the life of the previous package: its blob pointers become invalid here, so the caller
    // must copy what it wants to keep before calling again.
    if (p->held) {
        etp_ipq_release(&p->queue);
        p->held = 0;
    }
    const int r = etp_ipq_process(&p->queue);
    // Set before the result is examined, so a packet that fails here or in a decoder is also
    // released by the next call.
    p->held = 1;
    if (r == ETP_IPQ_NEED_MORE) {
        // No packet was delivered, so the next call must not release the queue before it goes on
        // with the bytes gathered so far.
        p->held = 0;
        p->pending = 0;
        return KTP_PARSER_NEED_MORE_DATA;
    }
    if (r != ETP_IPQ_PACKET) return KTP_PARSER_ERROR;

    const etp_header_t& h = p->queue.header;
    pkg->transaction_id = h.transaction_id;
    pkg->kind = package_kind(h.kind);
    // Cleared before the error returns and decoders below, so a failed packet does not show the
    // stream, type or value count of the one before it.
    pkg->stream_index = 0;
    pkg->notification_type = 0;
    pkg->value_count = 0;
    pkg->values = reinterpret_cast<ktp_value_t*>(p->values);
    if (pkg->kind == 0) return KTP_PARSER_ERROR;
    // A packet carrying an error status is not decoded. Its transaction id and kind are already in
    // the package, so the caller can tell which request failed.
    if (h.status != 0) {
        report_status(p, h.status, __LINE__);
        return ktp_parser_error_from_protocol_error(h.status);
    }
    switch (pkg->kind) {
        case KTP_PACKAGE_RESPONSE: return decode_by_definition(p, h.opcode, pkg);
        case KTP_PACKAGE_STREAM_DATA: return decode_row(p, h.opcode, pkg);
        case KTP_PACKAGE_NOTIFICATION: return decode_notification(p, h.opcode, pkg);
        // Reached by requests and by the 'L' and 'C' kinds: the package names its kind, but the
        // payload is not decoded.
        default: return KTP_PARSER_ERROR;
    }
}
