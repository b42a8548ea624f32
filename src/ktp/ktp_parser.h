// ktp parser: turns the bytes of a tracker's command connection into packages
// (responses, stream rows, notifications) whose values are decoded into a value
// area in the owner's memory. Everything a package points to stays valid until
// the next parse call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktp/etp_queue.h"
#include "ktp/ktp_values.h"

extern "C" {

typedef struct ktp_parser_t ktp_parser_t;

typedef int ktp_parser_log_level_t;  // 0 error .. 4 trace
typedef ktp_log_func ktp_parser_log_func;

enum {
    KTP_PARSER_STATE_SIZE = 1216,  // the parser's own state; the value area follows it
    KTP_VALUE_SLOT_SIZE = 520,
    KTP_COLUMN_VALUE_SIZE = 528,
    // Gaze rows carry up to 44 columns, wearable rows 21; the owner must give at
    // least room for the widest row of the streams it subscribes to.
    KTP_PARSER_WIDEST_ROW_COLUMNS = 44,
};

#define KTP_PARSER_MEMORY_FOR_COLUMNS(columns) \
    ((size_t)KTP_PARSER_STATE_SIZE + KTP_VALUE_SLOT_SIZE + (size_t)(columns) * KTP_COLUMN_VALUE_SIZE)
// What an owner that subscribes to all columns should give: the widest row plus
// room for columns that newer firmware adds.
#define KTP_PARSER_MEMORY_SIZE KTP_PARSER_MEMORY_FOR_COLUMNS(64)

enum {
    KTP_PACKAGE_REQUEST = 1,
    KTP_PACKAGE_RESPONSE = 2,
    KTP_PACKAGE_STREAM_DATA = 3,
    KTP_PACKAGE_L = 4,
    KTP_PACKAGE_C = 5,
    KTP_PACKAGE_NOTIFICATION = 6,
};

typedef struct ktp_package_t {
    uint32_t transaction_id;
    uint32_t kind;
    uint32_t stream_index;       // stream data only
    uint32_t notification_type;  // notifications only
    int32_t value_count;
    ktp_value_t* values;         // the start of the value area
} ktp_package_t;

// Parser results; 7 to 21 carry a device status (ktp_parser_error_from_protocol_error).
enum {
    KTP_PARSER_OK = 0,
    KTP_PARSER_NEED_MORE_DATA = 1,
    KTP_PARSER_ERROR = 2,
    KTP_PARSER_BUFFER_TOO_SMALL = 3,
    KTP_PARSER_DEVICE_STATUS_FIRST = 7,
    KTP_PARSER_DEVICE_STATUS_LAST = 21,
};

// Memory: 8-byte aligned, at least KTP_PARSER_STATE_SIZE bytes. The allocator serves
// payloads above 1024 bytes that must be copied out of their chunks (all but rows
// that came whole) and is used only when both functions are given.
uint32_t ktp_parser_create(ktp_parser_t** out, void* memory, size_t size, ktp_parser_log_func log,
                           void* log_user_data, etp_alloc_func alloc, etp_free_func free,
                           void* alloc_context);
uint32_t ktp_parser_destroy(ktp_parser_t* parser);
// Stream rows are read where they lie in the owner's chunk when it holds them
// whole, and through fixed layouts where their bytes have them; with a non-zero
// flag every row is copied out of the chunk and read by the general decoder
// alone. Both give the same results: the flag is for tests, fuzzing and
// benchmarks that compare the two.
uint32_t ktp_parser_set_general_decoding(ktp_parser_t* parser, int general_only);
// The chunk is not copied and must stay valid until parse reports NEED_MORE_DATA;
// it is only read.
uint32_t ktp_parser_add_data(ktp_parser_t* parser, const void* data, size_t length);
uint32_t ktp_parser_parse(ktp_parser_t* parser, ktp_package_t* package);
uint32_t ktp_parser_error_from_protocol_error(uint32_t status);

// Notification opcode to notification type (0 for opcodes without one).
uint32_t ktp_notification_type(uint32_t opcode);
}
