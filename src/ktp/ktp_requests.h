// ktp requests. One table holds every request the client sends (opcode, payload
// fields, expected response values) plus the values of the opcodes a device only
// sends as notifications; the encoders below are thin entries over it, and the
// parser takes its response definitions from it.
//
// Every encoder returns the packet length (24 plus the payload) or 0 when the
// buffer cannot hold the packet; it sends nothing and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktp/ktp_values.h"

extern "C" {

// Packet types as character codes. Requests built here carry 'Q' as the first member of the
// header.
enum {
    KTP_PACKET_REQUEST = 'Q',
    KTP_PACKET_RESPONSE = 'R',
    KTP_PACKET_STREAM_DATA = 'S',
    KTP_PACKET_NOTIFICATION = 'N',
};

// How a request argument is put on the wire.
typedef enum ktp_request_field_t : uint8_t {
    // Sends the low 32 bits of the argument's u; the upper half is ignored.
    KTP_FIELD_U32,
    // Here u holds the bit pattern of the signed number, so -1 is passed as 0xFFFFFFFF.
    KTP_FIELD_S32,
    // Takes d and narrows it to float before it is written.
    KTP_FIELD_FIXED16X16,
    KTP_FIELD_FIXED22X42,  // a float argument widened to double
    // Takes the text from p alone; u is not used as a length.
    KTP_FIELD_STRING,
    // u bytes starting at p. p may be null only when u is 0, and a length above UINT32_MAX makes
    // the request fail.
    KTP_FIELD_BLOB,
    // u counts the 32-bit elements at p, with the same limits as a blob.
    KTP_FIELD_U32_VECTOR,
    KTP_FIELD_STREAM_ID,       // a ktp stream index sent as its wire stream id (u32)
    KTP_FIELD_POINT3D,         // three floats widened, as a POINT3D node
    KTP_FIELD_U32_PAIR_SWAPPED,  // arguments (first, second) sent as the pair (second, first)
    KTP_FIELD_EMPTY_LIST,      // a LIST node without items, list word 12345; takes no argument
} ktp_request_field_t;

// A request takes at most four fields, which the rows for 1031, 1081 and 1440 use up. A request
// with more needs a higher limit first, or its row will not compile.
enum { KTP_REQUEST_MAX_FIELDS = 4, KTP_EMPTY_LIST_WORD = 12345 };

// One row of the table. The encoder uses the field part to build a payload, and the response part
// says which values to expect under the same opcode. Rows are constant and shared, so code only
// ever holds pointers to them.
typedef struct ktp_request_entry_t {
    // ktp_encode_request tests this for null to refuse opcodes that a client cannot send.
    const char* name;  // the encoder's name; null for notification-only opcodes
    uint32_t opcode;
    // The number of entries of fields in use, and also the number of arguments the encoder reads.
    uint32_t field_count;
    // Entries from field_count on are zero, which equals KTP_FIELD_U32, so they look like real
    // fields and must be skipped by count.
    ktp_request_field_t fields[KTP_REQUEST_MAX_FIELDS];
    // The expected values in order. For nameless rows these are the values of the notification
    // itself.
    ktp_response_definition_t response;
} ktp_request_entry_t;

// The whole table, sorted by opcode.
const ktp_request_entry_t* ktp_request_table(size_t* count);
// Null for an opcode without a row; otherwise a pointer into the constant table, which is not to
// be freed.
const ktp_request_entry_t* ktp_request_entry(uint32_t opcode);

// One argument per field, read as the field's kind says.
typedef struct ktp_request_arg_t {
    // 64 bits wide so that a length too large for the wire can be detected and refused instead of
    // being cut short.
    uint64_t u;        // integers; vector and blob lengths; the first of a pair
    uint64_t u2;       // the second of a pair
    double d;          // fixed-point values
    // Only borrowed: it has to stay valid until the encoder returns, not longer.
    const void* p;     // text, blob, vector elements or three floats
} ktp_request_arg_t;

// The general encoder, for callers that pick a row at run time. args needs one element for each
// field in the row's order, including one for an empty list; it may be null if the row has no
// fields. definition may be null and is written only on success.
uint32_t ktp_encode_request(const ktp_request_entry_t* entry, uint32_t transaction_id,
                            const ktp_request_arg_t* args, void* buffer, size_t size,
                            ktp_response_definition_t* definition);

// ktp stream index (1..11) to wire stream id and back; 0 outside the table.
uint32_t ktp_wire_stream_id(uint32_t stream_index);
// For ids that arrive from a device. Check for 0 before using the result as an index, since real
// streams start at 1.
uint32_t ktp_stream_index_from_wire(uint32_t wire_stream_id);

// Short name used by the encoders below. Where they take a definition it is optional: pass null if
// the expected values are not needed.
typedef ktp_response_definition_t ktp_def_t;

// The encoders below share one pattern: tid is written to the packet header, the arguments become
// the payload, and definition tells how to read the response. Keep the definition together with
// the tid until the response with that transaction id arrives. count is a number of elements.
uint32_t ktp_upgrade_channel_protocol(uint32_t tid, const uint32_t* versions, uint32_t count,
                                      void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_start(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void* buffer, size_t size,
                                           ktp_def_t* definition);
uint32_t ktp_calibration_stop(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// Coordinates are sent as 22x42 fixed point; neither they nor eye are checked against a range.
uint32_t ktp_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                   size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                      void* buffer, size_t size, ktp_def_t* definition);
// Has no definition parameter although the response carries a u32; ask ktp_response_definition for
// opcode 1032 to get it.
uint32_t ktp_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye,
                                           void* buffer, size_t size);
uint32_t ktp_calibration_clear(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_calculate_and_set(uint32_t tid, void* buffer, size_t size,
                                           ktp_def_t* definition);
// Also without a definition, although its response carries a u32 too; the opcode to ask for is
// 1071.
uint32_t ktp_calibration_calculate_and_set_per_eye(uint32_t tid, void* buffer, size_t size);
uint32_t ktp_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void* buffer,
                                      size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                         void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_calibration_get_data(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// data_size is in bytes and adds to the packet, so the buffer must hold the header, the blob and
// its field overhead.
uint32_t ktp_calibration_set_data(uint32_t tid, const void* data, uint32_t data_size, void* buffer,
                                  size_t size, ktp_def_t* definition);
uint32_t ktp_xds_enumerate_stream_types(uint32_t tid, void* buffer, size_t size,
                                        ktp_def_t* definition);
// Takes the ktp stream index, not the wire id. The response is a single column list with id 4.
uint32_t ktp_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream_index, void* buffer,
                                               size_t size, ktp_def_t* definition);
// column_count counts elements. The packet grows with it, so a fixed buffer must be sized for the
// longest column list.
uint32_t ktp_xds_subscribe(uint32_t tid, uint32_t stream_index, const uint32_t* columns,
                           uint32_t column_count, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_xds_unsubscribe(uint32_t tid, uint32_t stream_index, void* buffer, size_t size,
                             ktp_def_t* definition);
uint32_t ktp_config_get_key(uint32_t tid, const char* key_name, void* buffer, size_t size,
                            ktp_def_t* definition);
uint32_t ktp_config_get_properties(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_get_capabilities(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// The response holds eight points with the same id, so read them by position.
uint32_t ktp_info_get_head_movement_box(uint32_t tid, void* buffer, size_t size,
                                        ktp_def_t* definition);
uint32_t ktp_info_get_unit_information(uint32_t tid, void* buffer, size_t size,
                                       ktp_def_t* definition);
uint32_t ktp_xconfig_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// Each corner is three floats and none may be null. The encoder adds an empty list after the
// corners by itself.
uint32_t ktp_xconfig_set(uint32_t tid, const float top_left[3], const float top_right[3],
                         const float bottom_left[3], void* buffer, size_t size,
                         ktp_def_t* definition);
uint32_t ktp_info_xconfig_get_writable(uint32_t tid, void* buffer, size_t size,
                                       ktp_def_t* definition);
// Both arrays are required; a null one gives length 0.
uint32_t ktp_lens_configuration_set(uint32_t tid, const float left[3], const float right[3],
                                    void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_lens_configuration_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_info_lens_configuration_get_writable(uint32_t tid, void* buffer, size_t size,
                                                  ktp_def_t* definition);
uint32_t ktp_info_get_status(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                                     size_t size, ktp_def_t* definition);
uint32_t ktp_diagnostics_get_diag(uint32_t tid, uint32_t kind, void* buffer, size_t size,
                                  ktp_def_t* definition);
uint32_t ktp_framerate_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_framerate_set(uint32_t tid, float frequency, void* buffer, size_t size,
                           ktp_def_t* definition);
uint32_t ktp_framerate_enumerate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_frequencies_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// Pass the values in natural order, as the encoder reverses them for the wire. Swapping them
// beforehand would undo that.
uint32_t ktp_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void* buffer,
                             size_t size, ktp_def_t* definition);
uint32_t ktp_frequencies_enumerate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_name_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_name_set(uint32_t tid, const char* name, void* buffer, size_t size,
                      ktp_def_t* definition);
uint32_t ktp_extension_enable(uint32_t tid, uint32_t extension_id, void* buffer, size_t size,
                              ktp_def_t* definition);
uint32_t ktp_extension_enumerate_available(uint32_t tid, void* buffer, size_t size,
                                           ktp_def_t* definition);
uint32_t ktp_extension_enumerate_enabled(uint32_t tid, void* buffer, size_t size,
                                         ktp_def_t* definition);
uint32_t ktp_lowblinkmode_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_lowblinkmode_set(uint32_t tid, uint32_t mode, void* buffer, size_t size,
                              ktp_def_t* definition);
uint32_t ktp_diode_config_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_diode_config_set(uint32_t tid, const char* mode, void* buffer, size_t size,
                              ktp_def_t* definition);
uint32_t ktp_diode_config_enumerate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// The response has five values of three different types; check each value's type or follow the
// order in the definition.
uint32_t ktp_geometry_mounting_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_power_save_activate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_power_save_deactivate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_remote_wake_activate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_remote_wake_deactivate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_set_tracker_pause_state(uint32_t tid, uint32_t paused, void* buffer, size_t size,
                                     ktp_def_t* definition);
uint32_t ktp_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void* buffer, size_t size,
                                             ktp_def_t* definition);
uint32_t ktp_combined_gaze_eye_selection_get(uint32_t tid, void* buffer, size_t size,
                                             ktp_def_t* definition);
uint32_t ktp_face_type_get(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
uint32_t ktp_face_type_set(uint32_t tid, const char* face_type, void* buffer, size_t size,
                           ktp_def_t* definition);
uint32_t ktp_face_type_enumerate(uint32_t tid, void* buffer, size_t size, ktp_def_t* definition);
// Both numbers are signed and sent in the order given.
uint32_t ktp_force_frame_sequence(uint32_t tid, int32_t first, int32_t second, void* buffer,
                                  size_t size, ktp_def_t* definition);
uint32_t ktp_set_algo_box_mode(uint32_t tid, int32_t mode, void* buffer, size_t size,
                               ktp_def_t* definition);
// Sends arbitrary bytes as one blob; data may be null only if data_size is 0.
uint32_t ktp_custom_command(uint32_t tid, const void* data, uint32_t data_size, void* buffer,
                            size_t size, ktp_def_t* definition);

// Clock packets of the second connection: 18 bytes in host byte order.
enum { KTP_TIMESYNC_PACKET_SIZE = 18, KTP_TIMESYNC_TIMESTAMP = 1, KTP_TIMESYNC_VERSION = 2 };
// Results of ktp_timesync_parse. A bad packet is one of the wrong length or of unknown kind; the
// null code reports a missing packet or out pointer.
enum { KTP_TIMESYNC_OK = 0, KTP_TIMESYNC_BAD_PACKET = 5, KTP_TIMESYNC_NULL = 6 };

// A decoded clock reply. kind tells which member of value is valid: time for
// KTP_TIMESYNC_TIMESTAMP, version for KTP_TIMESYNC_VERSION.
typedef struct ktp_timesync_reply_t {
    uint32_t kind;
    // Taken from the packet as it is; compare it with the number given to the request to pair the
    // two.
    uint32_t sequence;
    union {
        struct { uint32_t seconds, microseconds; } time;
        uint8_t version[4];
    } value;
} ktp_timesync_reply_t;

// Returns 18, or 0 if the buffer is null or too small. The caller chooses sequence, and nothing
// here counts it up.
uint32_t ktp_timesync_timestamp(uint32_t sequence, void* buffer, size_t size);
// Same packet as the timestamp request except for the kind.
uint32_t ktp_timesync_version(uint32_t sequence, void* buffer, size_t size);
// length must be exactly 18. On any result other than KTP_TIMESYNC_OK, out keeps its former
// content.
int ktp_timesync_parse(const void* packet, size_t length, ktp_timesync_reply_t* out);
}
