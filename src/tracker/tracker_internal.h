// The tracker object and the pieces its operations share: error reports, the
// parser adapters, the ownership scope and the request path every command uses.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "api/logging.h"
#include "api/text_copy.h"
#include "ktp/ktp_parser.h"
#include "ktp/ktp_requests.h"
#include "sif/sif.h"
#include "tracker/tracker.h"
#include "transport/transport.h"

enum {
    TRACKER_SIF_STORAGE_SIZE = 664,
    TRACKER_SEND_BUFFER_INLINE = 1024,
    TRACKER_RESPONSE_AREA_SIZE = 12000,
    TRACKER_PARSER_MEMORY_SIZE = KTP_PARSER_MEMORY_SIZE,
};
static_assert(SIF_CONTEXT_SIZE(2, 1, 0) <= TRACKER_SIF_STORAGE_SIZE, "two mutexes and one event fit");

// Payload blocks and response blobs up to this size are kept for reuse; larger
// ones go back to the allocator once used, so that one large packet does not
// hold its memory until destroy.
constexpr size_t TRACKER_KEPT_BLOCK_MAX = 1u << 20;

// Deadlines of the request path, in microseconds.
constexpr int64_t TRACKER_TIMEOUT_DEFAULT_US = 3000000;
constexpr int64_t TRACKER_TIMEOUT_CALIBRATION_ADD_POINT_US = 15000000;
constexpr int64_t TRACKER_TIMEOUT_CALIBRATION_ADD_POINT_3D_US = 10000000;
constexpr int64_t TRACKER_TIMEOUT_CALIBRATION_COMPUTE_US = 30000000;
constexpr int64_t TRACKER_TIMEOUT_CALIBRATION_APPLY_US = 15000000;
constexpr int64_t TRACKER_TIMEOUT_CALIBRATION_RETRIEVE_US = 45000000;
constexpr int64_t TRACKER_TIMEOUT_CUSTOM_COMMAND_US = 15000000;
// Diagnostics can take long on the device, but a silent device must not hold the
// tracker, and with it every other command thread, for ever.
constexpr int64_t TRACKER_TIMEOUT_DIAGNOSTICS_US = 300000000;
constexpr int64_t TRACKER_WAIT_SLICE_US = 50000;
constexpr uint64_t TRACKER_CONNECT_TIMEOUT_US = 100000;

struct alignas(8) tracker_storage_block {
    unsigned char bytes[TRANSPORT_CLIENT_RESERVED_SIZE];
};
struct alignas(8) tracker_signal_storage {
    unsigned char bytes[TRANSPORT_SIGNAL_SIZE];
};

struct tracker_t {
    tracker_config_t config;
    bool use_custom_alloc;
    tracker_custom_alloc_t custom_alloc;
    logging_setup logging;
    uint32_t transaction_counter;
    uint32_t timesync_sequence;
    // Written by a connect under the tracker lock, read by tracker_get_protocol_version without it.
    std::atomic<uint32_t> protocol_version;
    transport_client_t* command_client;
    tracker_storage_block command_client_storage;
    alignas(8) uint8_t inline_send_buffer[TRACKER_SEND_BUFFER_INLINE];
    uint8_t* send_buffer;
    size_t send_buffer_size;
    ktp_parser_t* parser;
    // Room for the widest stream row (64 columns), taken from the allocator at the
    // first connect and kept until destroy: a 12000-byte inline area would refuse
    // every row of more than 19 columns, and the widest does not fit inline.
    void* parser_memory;
    size_t parser_memory_size;
    alignas(8) uint8_t response_area[TRACKER_RESPONSE_AREA_SIZE];
    uint8_t* large_blob_buffer;
    size_t large_blob_size;
    sif_ctx* sif;
    alignas(8) unsigned char sif_storage[TRACKER_SIF_STORAGE_SIZE];
    sif_mutex* mutex;
    // Guards the clock-exchange connection: an exchange, and the disconnect of
    // reconnect and destroy, each hold it. Taken after `mutex`, never before.
    sif_mutex* timesync_mutex;
    transport_signal_t* data_dispatched;
    tracker_signal_storage data_dispatched_storage;
    transport_signal_t* command_wants_tracker;
    tracker_signal_storage command_wants_tracker_storage;
    transport_signal_t* command_finished;
    tracker_signal_storage command_finished_storage;
    transport_client_t* timesync_client;
    tracker_storage_block timesync_client_storage;
    void* cached_block_free;
    void* cached_block;
    size_t cached_block_size;
    pthread_key_t reentrancy_key;
    bool reentrancy_key_created;
    sif_mutex* acquired_mutex;
    // Command scopes begun and not yet ended (see the hand-over in tracker.h).
    std::atomic<int32_t> commands_waiting;
    // Set first by tracker_destroy; refuses every later acquire. Read by a data
    // thread until its owner joins it, so the destructor leaves it set.
    std::atomic<bool> closing;
};
static_assert(sizeof(tracker_t) <= TRACKER_MEMORY_SIZE, "the tracker fits the memory it asks for");

// ---------------------------------------------------------------- reports

const char* tracker_source_name(const char* path);
void tracker_format_report(char (&text)[512], tracker_error_t error, const char* file, int line,
                           const char* function);

// One local routine per failure site: "%s in %s(%d), %s" logged as "%s (%08x)"
// with the tag "tracker"; yields the error.
#define TRACKER_REPORT(logging_, error_, function_)                                         \
    ([&](tracker_error_t report_error_) -> tracker_error_t {                                \
        char report_text_[512];                                                             \
        tracker_format_report(report_text_, report_error_, __FILE__, __LINE__, (function_)); \
        LOG_ERROR_CODE((logging_), tracker_source_name(__FILE__), "tracker", report_text_,   \
                       report_error_);                                                      \
        return report_error_;                                                               \
    }(error_))

// Passes on an error that came back from a called operation: nothing for 0.
#define TRACKER_RELAY(logging_, error_, function_)                                         \
    ([&](tracker_error_t relay_error_) -> tracker_error_t {                                \
        return relay_error_ == TRACKER_ERROR_NO_ERROR                                      \
                   ? relay_error_                                                          \
                   : TRACKER_REPORT((logging_), relay_error_, (function_));                \
    }(error_))

// ------------------------------------------------------- parser adapters

void tracker_ktp_log(void* tracker, ktp_parser_log_level_t level, const char* text);
void* tracker_ktp_alloc(void* tracker, size_t size);
void tracker_ktp_free(void* tracker, void* block);
void* tracker_alloc(tracker_t* tracker, size_t size);
void tracker_free(tracker_t* tracker, void* block);

// ------------------------------------------------------------ ownership

bool tracker_reentrant(const tracker_t* tracker);

// One command's hold on the tracker: raises command_wants_tracker so that a data
// thread holding it lets go, and takes the lock unless this thread runs the
// post-connect hook, whose creator holds it already.
class scoped_tracker_ownership_t {
public:
    explicit scoped_tracker_ownership_t(tracker_t* tracker);
    ~scoped_tracker_ownership_t();
    scoped_tracker_ownership_t(const scoped_tracker_ownership_t&) = delete;
    scoped_tracker_ownership_t& operator=(const scoped_tracker_ownership_t&) = delete;

private:
    tracker_t* tracker_;
    sif_mutex* locked_;
};

// --------------------------------------------------------- request path

uint32_t tracker_next_transaction_id(tracker_t* tracker);

// Sends one encoded request (length 0: the encoder refused) and waits for its
// response. On success the package's values are copies in the response area,
// valid until the next request.
tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* data, size_t length,
                                           ktp_package_t* package, int64_t timeout_us);
tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* data, size_t length,
                                           ktp_package_t* package);
tracker_error_t process_until_response(tracker_t* tracker, int64_t timeout_us,
                                       uint32_t transaction_id, ktp_package_t* package,
                                       tracker_error_t* status);
tracker_error_t validate_package(tracker_t* tracker, const ktp_package_t* package,
                                 std::initializer_list<ktp_value_type_t> kinds);
tracker_error_t ensure_send_buffer_size(tracker_t* tracker, size_t payload_size);

// One device command as a row of the command table: the request of `opcode` from
// the ktp request table, its deadline and version gate (the negotiated version
// must exceed it; 0 for none). `check_values` validates the response against the
// table's response definition; `report` relays a request failure under `name`.
struct tracker_command_t {
    const char* name;
    uint32_t opcode;
    int64_t timeout_us;
    uint32_t version_gate;
    bool check_values;
    bool report;
};

typedef tracker_error_t (*tracker_response_reader_t)(tracker_t* tracker,
                                                     const ktp_package_t* package, void* context);

// The command pattern: gate, scope, next id, encode, send and wait, check, then
// `read` (may be null) with the response while the tracker is still held. A
// request that carries `payload_size` bytes of caller data first grows the send
// buffer for them, inside the scope and before the transaction id is taken.
tracker_error_t tracker_run_command(tracker_t* tracker, const tracker_command_t& command,
                                    const ktp_request_arg_t* args, tracker_response_reader_t read,
                                    void* context, size_t payload_size = 0);

template <typename Read>
tracker_error_t tracker_run_command(tracker_t* tracker, const tracker_command_t& command,
                                    const ktp_request_arg_t* args, Read&& read,
                                    size_t payload_size = 0) {
    return tracker_run_command(
        tracker, command, args,
        [](tracker_t* t, const ktp_package_t* p, void* c) -> tracker_error_t {
            return (*static_cast<std::remove_reference_t<Read>*>(c))(t, p);
        },
        const_cast<void*>(static_cast<const void*>(&read)), payload_size);
}

// ------------------------------------------------------- receive side

// Drains every complete packet added to the parser; with `package` and `status`
// given, captures the response that carries `awaited`. `records`, when given,
// tells whether any row or notification went to the callbacks.
tracker_error_t parse_all_added_data(tracker_t* tracker, bool awaiting, uint32_t awaited,
                                     ktp_package_t* package, tracker_error_t* status, bool* records = nullptr);
// One parser result: a row or a notification goes to its decoder, and with
// `capture` the response carrying
// `awaited` is copied out of the parser's storage into `out`. Gives the
// packet's own failure.
tracker_error_t dispatch_package(tracker_t* tracker, uint32_t parsed, ktp_package_t* package, bool capture,
                                 uint32_t awaited, ktp_package_t* out, tracker_error_t* status);
bool on_subscription_data(const void* data, size_t length, void* tracker);
tracker_error_t tracker_error_from_parser_result(uint32_t result);

// Stream decoders and the notification decoder.
tracker_error_t process_gaze(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_image(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_clean_ir(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_presence(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_wearable(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_custom_stream(tracker_t* tracker, int32_t count, const ktp_value_t* values);
tracker_error_t process_diagnostics_image(tracker_t* tracker, int32_t count,
                                          const ktp_value_t* values);
tracker_error_t process_digital_syncport_data(tracker_t* tracker, int32_t count,
                                              const ktp_value_t* values);
tracker_error_t process_image_collection(tracker_t* tracker, int32_t count,
                                         const ktp_value_t* values);
tracker_error_t process_notification(tracker_t* tracker, uint32_t type, int32_t count,
                                     const ktp_value_t* values);
