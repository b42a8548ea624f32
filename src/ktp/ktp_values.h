// Typed values of parsed ktp packets, and the response definitions that say
// which values a response carries.
#pragma once

#include <cstdint>

extern "C" {

// The tag is a fixed 32-bit integer, not the enum type, so its width in ktp_value_t doesn't depend
// on how the enum is represented. The numbering has gaps (17 and 19, for example), so the values
// can't serve as a dense table index without a check.
typedef uint32_t ktp_value_type_t;
enum {
    KTP_VALUE_NONE = 0,  // a column the parser passed over
    KTP_VALUE_U32 = 1,
    KTP_VALUE_S32 = 2,
    KTP_VALUE_U64 = 3,
    KTP_VALUE_S64 = 4,
    KTP_VALUE_FLOAT = 5,
    KTP_VALUE_FLOAT_ARRAY = 6,
    KTP_VALUE_STRING = 7,
    KTP_VALUE_STRING_ARRAY = 8,
    KTP_VALUE_POINT2D = 9,
    KTP_VALUE_POINT3D = 10,
    KTP_VALUE_POINT2D_ARRAY = 11,  // never produced
    KTP_VALUE_POINT3D_ARRAY = 12,  // never produced
    KTP_VALUE_BLOB = 13,
    KTP_VALUE_STREAM_TYPE_LIST = 14,
    KTP_VALUE_STREAM_COLUMN_LIST = 15,
    KTP_VALUE_ROW = 16,
    KTP_VALUE_CONFIG_KEY = 18,
    KTP_VALUE_EXTENSION_LIST = 20,
    KTP_VALUE_PROPERTY_LIST = 21,
    KTP_VALUE_KEY_VALUE_LIST = 22,
    KTP_VALUE_U32_PAIR = 23,
    KTP_VALUE_U32_PAIR_LIST = 24,
    KTP_VALUE_LED_CONF_LIST = 25,
    KTP_VALUE_REGION_GROUP_CONF_LIST = 26,
};

typedef struct ktp_point2d_t { float x, y; } ktp_point2d_t;
typedef struct ktp_point3d_t { float x, y, z; } ktp_point3d_t;

// Two 4-byte fields and two 64-byte texts give 8 + 128 = 136 bytes with no padding; resizing a
// text breaks the size assertion below.
typedef struct ktp_stream_type_item_t {
    uint32_t stream_index;
    uint32_t fourth;
    char name[64];
    char description[64];
} ktp_stream_type_item_t;

typedef struct ktp_stream_column_item_t {
    uint32_t column_id;
    uint32_t fourth;
    uint32_t fifth;
    char name[64];
    char description[64];
} ktp_stream_column_item_t;

typedef struct ktp_extension_item_t {
    uint32_t first;
    uint32_t second;
    char name[64];
    uint32_t fourth;
} ktp_extension_item_t;

// Serves both KTP_VALUE_PROPERTY_LIST and KTP_VALUE_KEY_VALUE_LIST: 4 + 120 = 124 bytes an item.
typedef struct ktp_key_text_item_t {
    uint32_t key;
    char text[120];
} ktp_key_text_item_t;

typedef struct ktp_u32_pair_t { uint32_t first, second; } ktp_u32_pair_t;
typedef struct ktp_led_conf_t {
    uint32_t value1, value2, value3;
    float value4;
} ktp_led_conf_t;
typedef struct ktp_region_group_conf_t {
    uint32_t value1;
    float value2, value3;
    uint32_t value4[6];
} ktp_region_group_conf_t;

// Declared ahead because the two types refer to each other: a row points to columns, and each
// column holds a ktp_value_t by value. The row can therefore hold only a pointer, which also lets
// a column's value be another row.
typedef struct ktp_column_value_t ktp_column_value_t;

// Sets the size of the whole union, since the largest members are the byte arrays of this length.
// Changing it moves both slot sizes asserted below.
enum { KTP_VALUE_UNION_SIZE = 512 };

// Pointers lead into the parser's value area or the received packet; all stay
// valid until the next parse.
typedef struct ktp_value_t {
    // Selects the union member to read; the union itself doesn't record which one was written.
    ktp_value_type_t type;
    // The alignment puts the union at offset 8, leaving 4 bytes of padding after the 4-byte tag.
    union alignas(8) {
        uint32_t u32;
        int32_t s32;
        uint64_t u64;
        int64_t s64;
        float f32;
        struct { uint32_t count; const float* items; } float_array;
        const char* string;
        struct { uint32_t count; const char* const* items; } string_array;
        ktp_point2d_t point2d;
        ktp_point3d_t point3d;
        struct { uint32_t count; const ktp_point2d_t* items; } point2d_array;
        struct { uint32_t count; const ktp_point3d_t* items; } point3d_array;
        // The size is 64 bits wide, unlike the 32-bit counts of the lists, so narrowing it can
        // lose the upper half.
        struct { uint64_t size; const void* data; } blob;
        struct { uint32_t count; const ktp_stream_type_item_t* items; } stream_types;
        struct { uint32_t count; const ktp_stream_column_item_t* items; } stream_columns;
        struct { uint32_t column_count; const ktp_column_value_t* columns; } row;
        // Configuration key: a terminated text, or a number in the first bytes.
        unsigned char config_key[KTP_VALUE_UNION_SIZE];
        struct { uint32_t count; const ktp_extension_item_t* items; } extensions;
        // The member alone doesn't tell the two lists apart; the tag does.
        struct { uint32_t count; const ktp_key_text_item_t* items; } key_texts;  // property and key-value lists
        ktp_u32_pair_t u32_pair;
        struct { uint32_t count; const ktp_u32_pair_t* items; } u32_pairs;
        struct { uint32_t count; const ktp_led_conf_t* items; } led_confs;
        struct { uint32_t count; const ktp_region_group_conf_t* items; } region_groups;
        unsigned char raw[KTP_VALUE_UNION_SIZE];
    } value;
} ktp_value_t;

// The value needs 8-byte alignment, so 4 bytes of padding follow the id: 4 + 4 + 520 = 528.
struct ktp_column_value_t {
    uint32_t column_id;
    ktp_value_t value;
};

// 4 bytes of tag, 4 of padding and 512 of union make 520.
static_assert(sizeof(ktp_value_t) == 520, "one value slot is 520 bytes");
static_assert(sizeof(ktp_column_value_t) == 528, "one column value is 528 bytes");
static_assert(sizeof(ktp_stream_type_item_t) == 136 && sizeof(ktp_stream_column_item_t) == 140 &&
              sizeof(ktp_extension_item_t) == 76 && sizeof(ktp_key_text_item_t) == 124 &&
              sizeof(ktp_led_conf_t) == 16 && sizeof(ktp_region_group_conf_t) == 36,
              "list items keep their wire sizes");

enum { KTP_RESPONSE_MAX_VALUES = 8 };

// The arrays run in parallel: index i gives the id and the type of the same value, and value_count
// can't exceed KTP_RESPONSE_MAX_VALUES without running past both.
typedef struct ktp_response_definition_t {
    int32_t value_count;
    uint32_t value_ids[KTP_RESPONSE_MAX_VALUES];
    ktp_value_type_t value_types[KTP_RESPONSE_MAX_VALUES];
} ktp_response_definition_t;

// Definition of a response or notification opcode; count 0 for unknown opcodes.
int ktp_response_definition(uint32_t opcode, ktp_response_definition_t* definition);
}
