// ktp wire codec: a byte buffer with separate read and write cursors, typed
// fields (tag byte, big-endian length word, content) and nodes (a prolog field
// followed by child fields or nodes). Everything is big-endian. Every operation
// returns 0 or -1, works on caller memory and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Where decoding problems go; the parser points its payload reader at its own.
typedef void (*ktp_log_func)(void* user_data, int level, const char* text);
typedef struct ktp_log_sink {
    ktp_log_func log;
    void* user_data;
} ktp_log_sink;

typedef struct sbuff_t {
    uint32_t capacity;
    uint32_t write_space;
    uint32_t readable;
    uint32_t write_pos;
    uint32_t read_pos;
    uint8_t* data;
    const ktp_log_sink* log;  // optional; kept by copies, cleared by the init calls
} sbuff_t;

int sbuff_init_rd(sbuff_t* buffer, void* data, uint32_t size);
int sbuff_init_wr(sbuff_t* buffer, void* data, uint32_t size);
int sbuff_write_data(sbuff_t* buffer, const void* source, uint32_t n);
int sbuff_read_data(sbuff_t* buffer, void* destination, uint32_t* count, uint32_t n);
int sbuff_write_u8(sbuff_t* buffer, uint8_t value);
int sbuff_read_u8(sbuff_t* buffer, uint8_t* value);
int sbuff_write_s32(sbuff_t* buffer, int32_t value);
int sbuff_read_s32(sbuff_t* buffer, int32_t* value);
int sbuff_write_u32(sbuff_t* buffer, uint32_t value);
int sbuff_read_u32(sbuff_t* buffer, uint32_t* value);
int sbuff_write_s64(sbuff_t* buffer, int64_t value);
int sbuff_read_s64(sbuff_t* buffer, int64_t* value);
int sbuff_write_u64(sbuff_t* buffer, uint64_t value);
int sbuff_read_u64(sbuff_t* buffer, uint64_t* value);
int sbuff_write_fixed16x16(sbuff_t* buffer, float value);
int sbuff_read_fixed16x16(sbuff_t* buffer, float* value);
int sbuff_write_fixed22x42(sbuff_t* buffer, double value);
int sbuff_read_fixed22x42(sbuff_t* buffer, double* value);

// Fixed-point conversions; values outside the range give the most negative word.
int32_t ktp_fixed16x16_from_float(float value);
float ktp_float_from_fixed16x16(int32_t word);
int64_t ktp_fixed22x42_from_double(double value);
double ktp_double_from_fixed22x42(int64_t word);

enum {
    FIELD_TYPE_S32 = 1,
    FIELD_TYPE_U32 = 2,
    FIELD_TYPE_FIXED16X16 = 3,
    FIELD_TYPE_FIXED22X42 = 4,
    FIELD_TYPE_PROLOG = 5,
    FIELD_TYPE_S64 = 6,
    FIELD_TYPE_U64 = 7,
    FIELD_TYPE_STRING = 20,
    FIELD_TYPE_BLOB = 21,
    FIELD_TYPE_S32_VECTOR = 22,
    FIELD_TYPE_U32_VECTOR = 23,
    FIELD_TYPE_FIXED16X16_VECTOR = 24,
    FIELD_TYPE_FIXED22X42_VECTOR = 25,
    FIELD_TYPE_STRING_VECTOR = 26,
};

enum {
    TREE_NODE_LIST = 256,
    TREE_NODE_XDS_ROW = 3000,
    TREE_NODE_XDS_COLUMN = 3001,
    TREE_NODE_XDS_STCOL = 5000,
    TREE_NODE_XDS_STTYPE = 5001,
    TREE_NODE_CONFKEY = 6000,
    TREE_NODE_POINT2D = 8000,
    TREE_NODE_POINT3D = 8001,
    TREE_NODE_POINT3D_F = 8002,
    TREE_NODE_POINT2D_F = 8003,
    TREE_NODE_EXTENSION = 9000,
    TREE_NODE_KEYVALUEPAIR = 10000,
    TREE_NODE_U32_PAIR = 11000,
    TREE_NODE_LED_CONF = 12000,
    TREE_NODE_REGION_GROUP_CONF = 13000,
    TREE_NODE_CAMERA_MAPPING = 13100,
    TREE_NODE_CALIB_STIM_POINT = 13200,
    TREE_NODE_LOG_ENTRY = 13300,
};

// Prolog word: node type in bits 0-15, child count in bits 16-27.
#define KTP_PROLOG(type, children) ((uint32_t)(type) | ((uint32_t)(children) << 16))
enum { KTP_NODE_MAX_CHILDREN = 4095 };
// Nesting that skipping and nested configuration keys follow before they give up;
// real packets nest four levels at most.
enum { KTP_NODE_MAX_DEPTH = 64 };

// Fields.
int field_encode_s32(sbuff_t* buffer, int32_t value);
int field_encode_u32(sbuff_t* buffer, uint32_t value);
int field_encode_s64(sbuff_t* buffer, int64_t value);
int field_encode_u64(sbuff_t* buffer, uint64_t value);
int field_encode_fixed16x16(sbuff_t* buffer, float value);
int field_encode_fixed22x42(sbuff_t* buffer, double value);
int field_encode_prolog(sbuff_t* buffer, uint32_t prolog);
int field_encode_string(sbuff_t* buffer, const char* text);
int field_encode_blob(sbuff_t* buffer, const void* data, uint32_t n);
int field_encode_s32_vector(sbuff_t* buffer, const int32_t* items, uint32_t n);
int field_encode_u32_vector(sbuff_t* buffer, const uint32_t* items, uint32_t n);
int field_encode_fixed16x16_vector(sbuff_t* buffer, const float* items, uint32_t n);
int field_encode_fixed22x42_vector(sbuff_t* buffer, const double* items, uint32_t n);
int field_encode_string_vector(sbuff_t* buffer, const char* const* items, uint32_t n);

int field_decode_s32(sbuff_t* buffer, int32_t* value);
int field_decode_u32(sbuff_t* buffer, uint32_t* value);
int field_decode_s64(sbuff_t* buffer, int64_t* value);
int field_decode_u64(sbuff_t* buffer, uint64_t* value);
int field_decode_fixed16x16(sbuff_t* buffer, float* value);
int field_decode_fixed22x42(sbuff_t* buffer, double* value);
int field_decode_prolog(sbuff_t* buffer, uint32_t* prolog);
// Texts are terminated in place (shifted one byte over their count word), so the
// buffer must be writable and a field decodes only once.
int field_decode_string(sbuff_t* buffer, const char** text);
int field_decode_blob(sbuff_t* buffer, const void** data, uint32_t* n);
int field_decode_s32_vector(sbuff_t* buffer, int32_t* items, uint32_t* count, uint32_t max);
int field_decode_u32_vector(sbuff_t* buffer, uint32_t* items, uint32_t* count, uint32_t max);
int field_decode_fixed16x16_vector(sbuff_t* buffer, float* items, uint32_t* count, uint32_t max);
int field_decode_fixed22x42_vector(sbuff_t* buffer, double* items, uint32_t* count, uint32_t max);
int field_decode_string_vector(sbuff_t* buffer, const char** items, uint32_t* count, uint32_t max);

typedef struct field_peek_t {
    uint8_t tag;
    uint16_t node_type;     // prolog fields only
    uint16_t child_count;   // prolog fields only
} field_peek_t;
int field_peek_next(const sbuff_t* buffer, field_peek_t* out);

// Node records, children in wire order.
typedef struct tree_u32_pair_t { uint32_t first, second; } tree_u32_pair_t;
typedef struct tree_point2d_t { double x, y; } tree_point2d_t;
typedef struct tree_point3d_t { double x, y, z; } tree_point3d_t;
typedef struct tree_point2d_f_t { float x, y; } tree_point2d_f_t;
typedef struct tree_point3d_f_t { float x, y, z; } tree_point3d_f_t;
typedef struct tree_xds_sttype_t {
    uint32_t stream_id;
    uint32_t fourth;
    const char* name;
    const char* description;
} tree_xds_sttype_t;
typedef struct tree_xds_stcol_t {
    uint32_t column_id;
    uint32_t fourth;
    uint32_t fifth;
    const char* name;
    const char* description;
} tree_xds_stcol_t;
typedef struct tree_extension_t {
    uint32_t first;
    uint32_t second;
    uint32_t fourth;
    const char* name;
} tree_extension_t;
typedef struct tree_keyvaluepair_t {
    uint32_t key;
    const char* value;
} tree_keyvaluepair_t;
enum {
    TREE_CONFKEY_NONE = 0,
    TREE_CONFKEY_U32 = 1,
    TREE_CONFKEY_S32 = 2,
    TREE_CONFKEY_FIXED22X42 = 3,
    TREE_CONFKEY_TEXT = 4,
};
typedef struct tree_confkey_t {
    const char* name;
    uint32_t first, second, third;
    uint32_t value_kind;
    union {
        uint32_t u32;
        int32_t s32;
        double f64;
        const char* text;
    } value;
} tree_confkey_t;
typedef struct tree_led_conf_t {
    uint32_t value1, value2, value3;
    float value4;
} tree_led_conf_t;
typedef struct tree_region_group_conf_t {
    uint32_t value1;
    float value2, value3;
    uint32_t value4[6];
} tree_region_group_conf_t;
typedef struct tree_camera_mapping_t {
    int32_t value1;
    float value2, value3;
    double point1[3];
    double values[15];
    int32_t value4, value5, value6;
    uint32_t vector_count;
    double vector[64];
    double point2[3];
    double point3[3];
    double last;
} tree_camera_mapping_t;
typedef struct tree_calib_stim_point_t {
    float x, y, z;
    int32_t value1;
    float value2, value3;
    int32_t value4;
    float value5, value6;
} tree_calib_stim_point_t;
typedef struct tree_log_entry_t {
    int64_t time;
    const char* text;
} tree_log_entry_t;

#define KTP_DECLARE_NODE(name, record)                               \
    int tree_encode_##name(sbuff_t* buffer, const record* value);    \
    int tree_decode_##name(sbuff_t* buffer, record* value);
KTP_DECLARE_NODE(u32_pair, tree_u32_pair_t)
KTP_DECLARE_NODE(point2d, tree_point2d_t)
KTP_DECLARE_NODE(point2d_f, tree_point2d_f_t)
KTP_DECLARE_NODE(point3d, tree_point3d_t)
KTP_DECLARE_NODE(point3d_f, tree_point3d_f_t)
KTP_DECLARE_NODE(xds_sttype, tree_xds_sttype_t)
KTP_DECLARE_NODE(xds_stcol, tree_xds_stcol_t)
KTP_DECLARE_NODE(extension, tree_extension_t)
KTP_DECLARE_NODE(keyvaluepair, tree_keyvaluepair_t)
KTP_DECLARE_NODE(confkey, tree_confkey_t)
KTP_DECLARE_NODE(led_conf, tree_led_conf_t)
KTP_DECLARE_NODE(region_group_conf, tree_region_group_conf_t)
KTP_DECLARE_NODE(camera_mapping, tree_camera_mapping_t)
KTP_DECLARE_NODE(calib_stim_point, tree_calib_stim_point_t)
KTP_DECLARE_NODE(log_entry, tree_log_entry_t)
#undef KTP_DECLARE_NODE

// Counted nodes: the caller writes or reads the items, columns or column value.
int tree_encode_list(sbuff_t* buffer, uint32_t item_count, uint32_t list_word);
int tree_decode_list(sbuff_t* buffer, uint32_t* item_count, uint32_t* list_word);
int tree_encode_xds_row(sbuff_t* buffer, uint32_t column_count);
int tree_decode_xds_row(sbuff_t* buffer, uint32_t* column_count);
int tree_encode_xds_column(sbuff_t* buffer, uint32_t column_id);
int tree_decode_xds_column(sbuff_t* buffer, uint32_t* column_id);

// Consume the next field or whole node, or the children of a prolog already read.
int tree_skip_next(sbuff_t* buffer);
int tree_node_skip_next(sbuff_t* buffer, uint32_t prolog);
}
