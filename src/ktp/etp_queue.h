// ktp packet queues. The input queue reassembles whole packets (a 24-byte
// header of six big-endian words and a payload opening with a zero 16-bit word)
// from chunks of any size; the output queue lays one packet out in a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktp/ktp_codec.h"

extern "C" {

enum {
    ETP_HEADER_SIZE = 24,
    ETP_INLINE_PAYLOAD = 1024,
    ETP_MIN_MAX_PAYLOAD = 512,
    // First size of a payload buffer that grows as its bytes arrive.
    ETP_GROWTH_MIN = 4096,
};

// The most payload any peer may announce: the largest camera frame a tracker
// sends is well under 16 MiB, so 64 MiB leaves a wide margin. Larger packets are
// skipped without allocating, whatever maximum a queue was created with.
#define ETP_PAYLOAD_LIMIT (64u * 1024u * 1024u)

typedef struct etp_header_t {
    uint32_t kind;
    uint32_t transaction_id;
    uint32_t reserved;
    uint32_t opcode;
    uint32_t status;
    uint32_t payload_length;
} etp_header_t;

typedef void* (*etp_alloc_func)(void* context, size_t size);
typedef void (*etp_free_func)(void* context, void* block);

enum {
    ETP_IPQ_NEED_MORE = 0,
    ETP_IPQ_PACKET = 1,
    ETP_IPQ_BAD_PACKET = 2,
    ETP_IPQ_SKIPPED = 3,
};

typedef struct etp_ipq_t {
    uint32_t state;  // 0 waiting, 1 header, 2 payload, 3 skipping
    uint32_t input_remaining;
    uint32_t skipped;
    uint32_t max_payload;
    const uint8_t* input;
    uint8_t* allocated;
    uint8_t inline_buffer[ETP_INLINE_PAYLOAD];
    uint32_t header_collected;
    sbuff_t payload;
    etp_header_t header;
    uint16_t lead_word;
    etp_alloc_func alloc;
    etp_free_func free;
    void* alloc_context;
    ktp_log_sink log;
    uint32_t in_place_kind;  // see etp_ipq_set_in_place_kind
} etp_ipq_t;

int etp_init(void);
int etp_exit(void);
const char* etp_get_version(void);

int etp_ipq_init(etp_ipq_t* queue, uint32_t max_payload);
int etp_ipq_set_allocator(etp_ipq_t* queue, etp_alloc_func alloc, etp_free_func free, void* context);
// Where skipped packets and decoding problems are reported; optional.
int etp_ipq_set_log(etp_ipq_t* queue, ktp_log_func log, void* user_data);
// Packets of this header kind whose payload lies whole in the input window are
// read there instead of being copied out (0, the default: none). Only for kinds
// whose readers never write into the payload: the window is the caller's and
// read-only. Such a payload stays valid as long as the window does.
int etp_ipq_set_in_place_kind(etp_ipq_t* queue, uint32_t kind);
int etp_ipq_append(etp_ipq_t* queue, const void* data, uint32_t length);
int etp_ipq_process(etp_ipq_t* queue);
int etp_ipq_release(etp_ipq_t* queue);
int etp_ipq_peek_next(etp_ipq_t* queue, field_peek_t* out);
int etp_ipq_skip_next(etp_ipq_t* queue);

int etp_get_header_from_raw_buffer(etp_header_t* header, const void* data, uint32_t length);
// The packet must stay writable: texts are terminated in place.
int etp_ipq_init_from_raw_buffer(etp_ipq_t* queue, void* data, uint32_t length);

int etp_ipq_read_s32(etp_ipq_t* q, int32_t* v);
int etp_ipq_read_u32(etp_ipq_t* q, uint32_t* v);
int etp_ipq_read_s64(etp_ipq_t* q, int64_t* v);
int etp_ipq_read_u64(etp_ipq_t* q, uint64_t* v);
int etp_ipq_read_f16x16(etp_ipq_t* q, float* v);
int etp_ipq_read_f22x42(etp_ipq_t* q, double* v);
int etp_ipq_read_string(etp_ipq_t* q, const char** text);
int etp_ipq_read_blob(etp_ipq_t* q, const void** data, uint32_t* n);
int etp_ipq_read_s32_arr(etp_ipq_t* q, int32_t* items, uint32_t* count, uint32_t max);
int etp_ipq_read_u32_arr(etp_ipq_t* q, uint32_t* items, uint32_t* count, uint32_t max);
int etp_ipq_read_f16x16_arr(etp_ipq_t* q, float* items, uint32_t* count, uint32_t max);
int etp_ipq_read_f22x42_arr(etp_ipq_t* q, double* items, uint32_t* count, uint32_t max);
int etp_ipq_read_string_arr(etp_ipq_t* q, const char** items, uint32_t* count, uint32_t max);
int etp_ipq_read_list(etp_ipq_t* q, uint32_t* item_count, uint32_t* list_word);
int etp_ipq_read_xds_row(etp_ipq_t* q, uint32_t* column_count);
int etp_ipq_read_xds_column(etp_ipq_t* q, uint32_t* column_id);

typedef struct etp_opq_t {
    sbuff_t header;
    sbuff_t fields;
} etp_opq_t;

int etp_opq_init(etp_opq_t* queue, void* buffer, uint32_t size);
int etp_opq_payload_len(const etp_opq_t* queue, uint32_t* length);
int etp_opq_write_header(etp_opq_t* queue, const etp_header_t* header);
int etp_opq_write_mem(etp_opq_t* q, const void* bytes, uint32_t n);
int etp_opq_write_s32(etp_opq_t* q, int32_t v);
int etp_opq_write_u32(etp_opq_t* q, uint32_t v);
int etp_opq_write_s64(etp_opq_t* q, int64_t v);
int etp_opq_write_u64(etp_opq_t* q, uint64_t v);
int etp_opq_write_f16x16(etp_opq_t* q, float v);
int etp_opq_write_f22x42(etp_opq_t* q, double v);
int etp_opq_write_string(etp_opq_t* q, const char* text);
int etp_opq_write_blob(etp_opq_t* q, const void* data, uint32_t n);
int etp_opq_write_s32_arr(etp_opq_t* q, const int32_t* items, uint32_t n);
int etp_opq_write_u32_arr(etp_opq_t* q, const uint32_t* items, uint32_t n);
int etp_opq_write_f16x16_arr(etp_opq_t* q, const float* items, uint32_t n);
int etp_opq_write_f22x42_arr(etp_opq_t* q, const double* items, uint32_t n);
int etp_opq_write_string_arr(etp_opq_t* q, const char* const* items, uint32_t n);
int etp_opq_write_list(etp_opq_t* q, uint32_t item_count, uint32_t list_word);
int etp_opq_write_xds_row(etp_opq_t* q, uint32_t column_count);
int etp_opq_write_xds_column(etp_opq_t* q, uint32_t column_id);

// Node readers and writers, one per node record of ktp_codec.h.
#define ETP_DECLARE_NODE(name, record)                        \
    int etp_ipq_read_##name(etp_ipq_t* q, record* v);         \
    int etp_opq_write_##name(etp_opq_t* q, const record* v);
ETP_DECLARE_NODE(u32_pair, tree_u32_pair_t)
ETP_DECLARE_NODE(point2d, tree_point2d_t)
ETP_DECLARE_NODE(point2d_f, tree_point2d_f_t)
ETP_DECLARE_NODE(point3d, tree_point3d_t)
ETP_DECLARE_NODE(point3d_f, tree_point3d_f_t)
ETP_DECLARE_NODE(xds_stcol, tree_xds_stcol_t)
ETP_DECLARE_NODE(xds_sttype, tree_xds_sttype_t)
ETP_DECLARE_NODE(extension, tree_extension_t)
ETP_DECLARE_NODE(keyvaluepair, tree_keyvaluepair_t)
ETP_DECLARE_NODE(confkey, tree_confkey_t)
ETP_DECLARE_NODE(led_conf, tree_led_conf_t)
ETP_DECLARE_NODE(region_group_conf, tree_region_group_conf_t)
ETP_DECLARE_NODE(camera_mapping, tree_camera_mapping_t)
ETP_DECLARE_NODE(calib_stim_point, tree_calib_stim_point_t)
ETP_DECLARE_NODE(log_entry, tree_log_entry_t)
#undef ETP_DECLARE_NODE
}
