// The legacy module object and what its halves share: the record rings the
// tracker's receivers fill, the callback slots the processing step drains into,
// the cached device state, the gaze filters and the helpers for locks, logging
// and re-entry.
//
// Locks (all plain, from the module's system interface): clock lock before the
// tracker's lock, the tracker's lock before the callback lock, callback lock
// before data lock, callback lock before status lock, status lock before data
// lock; the wait lock is held only around the tracker's non-blocking hand-over
// calls. Receivers run under the tracker's lock and take the data lock (the
// notification receiver the status lock first), and the post-connect hook runs
// under it and takes the other three, so no tracker command is ever issued
// while the callback, data or status lock is held: a subscribe reads the
// tracker first and takes the callback lock afterwards.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/api_context.h"
#include "api/platmod_error_names.h"
#include "kavri/platmod.h"
#include "platmod/platmod_legacy.h"
#include "services/services.h"
#include "sif/sif.h"
#include "tracker/tracker.h"
#include "tracker/tracker_commands.h"
#include "vlsp/service_protocol.h"

enum {
    PLATMOD_SIF_AREA_SIZE = 2048,
    PLATMOD_TRACKER_STORAGE_SIZE = 40000,
    PLATMOD_MUTEX_SLOTS = 5,
    PLATMOD_STREAM_TYPES_MAX = 20,
    PLATMOD_GAZE_RING_SLOTS = 512,
    PLATMOD_WEARABLE_RING_SLOTS = 256,
    PLATMOD_HEAD_POSE_RING_SLOTS = 256,
    PLATMOD_SYNCPORT_RING_SLOTS = 256,
    PLATMOD_PRESENCE_RING_SLOTS = 10,
    PLATMOD_NOTIFICATION_RING_SLOTS = 16,
    PLATMOD_IMAGE_COLLECTION_RING_SLOTS = 20,
    PLATMOD_CUSTOM_RING_SLOTS = 5,
    PLATMOD_IMAGE_RING_SLOTS = 5,
    PLATMOD_PRESENCE_SKIP_SAMPLES = 25,
    // A backward walk over a ring never looks at more samples than it holds.
    PLATMOD_WALK_MAX = PLATMOD_GAZE_RING_SLOTS - 1,
};
static_assert(SIF_CONTEXT_SIZE(PLATMOD_MUTEX_SLOTS, 0, 0) <= PLATMOD_SIF_AREA_SIZE);
static_assert(int(PLATMOD_TRACKER_STORAGE_SIZE) >= int(TRACKER_MEMORY_SIZE));

constexpr int64_t PLATMOD_PRESENCE_WINDOW_US = 300000;
constexpr int64_t PLATMOD_PRESENCE_AWAY_WINDOW_US = 50000;
constexpr int64_t PLATMOD_GAZE_AVERAGE_WINDOW_US = 50000;

// Where presence and sync-port events come from.
enum platmod_source_t : int32_t {
    PLATMOD_SOURCE_GAZE = 0,
    PLATMOD_SOURCE_TRACKER = 1,
    PLATMOD_SOURCE_NONE = 2,
};

// Callback slots, in table order; the legacy-only ones after the contract's.
enum platmod_slot_t : int32_t {
    SLOT_DEVICE_PAUSED,
    SLOT_DISPLAY_AREA,
    SLOT_CALIBRATION_ACTIVE,
    SLOT_CALIBRATION_ID,
    SLOT_POWER_SAVE_ACTIVE,
    SLOT_EXCLUSIVE_MODE,
    SLOT_TRACK_BOX,
    SLOT_ENABLED_EYE,
    SLOT_OUTPUT_FREQUENCY,
    SLOT_FAULTS,
    SLOT_WARNINGS,
    SLOT_HEAD_POSE,
    SLOT_GAZE_POINT,
    SLOT_ADVANCED_GAZE,
    SLOT_GAZE_ORIGIN,
    SLOT_EYE_POSITION_NORMALIZED,
    SLOT_USER_PRESENCE,
    SLOT_WEARABLE,
    SLOT_CUSTOM,
    SLOT_IMAGE_COLLECTION,
    SLOT_DIAGNOSTICS_IMAGE,
    SLOT_ABSOLUTE_EYE_OPENNESS,
    SLOT_SYNCPORT,
    SLOT_GAZE_RAW,
    SLOT_FOVEATED_POINT,
    SLOT_IMAGE,
    SLOT_CLEAN_IR,
    SLOT_NOTIFICATIONS,
    SLOT_COUNT,
    SLOT_FIRST_CONTRACT_STREAM = SLOT_HEAD_POSE,
    SLOT_LAST_CONTRACT_STREAM = SLOT_ABSOLUTE_EYE_OPENNESS,
};

typedef void (*platmod_any_callback_t)(void);

struct platmod_slot {
    platmod_any_callback_t callback;
    void* user_data;
};

// One-euro filter of one gaze coordinate.
struct one_euro_filter_t {
    float initial_frequency;
    float min_cutoff;
    float beta;
    float derivative_cutoff;
    float previous_value;
    float previous_raw_value;
    bool previous_known;
    float previous_derivative;
    float last_raw_derivative;
    bool derivative_known;
    double last_time;  // seconds
    float frequency;
};

// 4 x 4, row-major, applied to column vectors (x, y, z, 1).
struct platmod_matrix_t {
    float m[4][4];
};

// ------------------------------------------------------------------ rings

// N slots with a write and a read index; a write into a full ring first drops
// the oldest entry, so at most N - 1 entries wait.
template <typename T, int N>
struct platmod_ring {
    T slots[N];
    int32_t write;
    int32_t read;
    uint32_t dropped;  // entries a write into the full ring overwrote, since the last take

    static constexpr int32_t capacity = N;
    bool empty() const { return write == read; }
    bool full() const { return (write + 1) % N == read; }
    int32_t count() const { return (write - read + N) % N; }
    static int32_t next(int32_t i) { return (i + 1) % N; }
    static int32_t back(int32_t i, int32_t k) { return ((i - k) % N + N) % N; }
};

struct platmod_syncport_entry {
    int64_t timestamp;
    uint32_t value;
    uint64_t extra;  // not delivered
};

struct platmod_presence_entry {
    int64_t timestamp;
    int32_t status;
};

struct platmod_image_collection_entry {
    tracker_image_collection_t record;
    void* pixels;  // NULL for size 0
};

struct platmod_custom_entry {
    uint32_t type;
    uint64_t size;
    void* data;  // NULL for size 0
};

// An image ring's pixels live in one buffer of 5 x image size; slot i at i x size.
template <typename Header>
struct platmod_image_ring {
    platmod_ring<Header, PLATMOD_IMAGE_RING_SLOTS> ring;
    uint8_t* pixels;
    uint64_t image_size;
    bool sized;  // image_size holds the size of the queued images
};

// The processing step's copy of the image it is delivering (callback lock).
struct platmod_delivery_buffer {
    uint8_t* pixels;
    uint64_t capacity;
};

// ---------------------------------------------------------- cached state

// Guarded by the status lock.
struct platmod_cached_status {
    bool read;
    bool power_save_active, power_save_active_reported;
    bool remote_wake_active, remote_wake_active_reported;
    bool device_paused, device_paused_reported;
    bool exclusive_mode, exclusive_mode_reported;
    bool calibration_active, calibration_active_reported;
    uint32_t calibration_id;
    bool calibration_id_reported;
    char faults[PLATMOD_FAULTS_SIZE];
    bool faults_reported;
    char warnings[PLATMOD_FAULTS_SIZE];
    bool warnings_reported;
};

struct platmod_cached_capabilities {
    bool read;
    bool enabled_eye;
    bool combined_gaze_point;
    bool per_eye_calibration;
};

struct platmod_cached_properties {
    bool read;
    bool gaze_hid_enabled;
    bool gaze_hid_enabled_reported;
};

// ----------------------------------------------------------------- module

struct platmod_t {
    kavri_api_t* api;
    char url[PLATMOD_TEXT_SIZE];
    char device_id[PLATMOD_TEXT_SIZE];
    void* alloc_user_data;
    platmod_alloc_func_t alloc_func;
    platmod_free_func_t free_func;

    sif_ctx* sif;
    alignas(16) unsigned char sif_area[PLATMOD_SIF_AREA_SIZE];
    sif_mutex* data_lock;
    sif_mutex* callback_lock;
    sif_mutex* status_lock;
    // Serialises the waiting threads' hand-over calls: the tracker has one data
    // thread's side, and two waiters must not take and give it back at once.
    sif_mutex* wait_lock;
    // Around every clock exchange of the timestamp command and around the
    // tracker's create, reconnect and destroy (whose hook runs its own
    // exchanges inside): the tracker forbids an exchange beside any of them.
    sif_mutex* clock_lock;

    tracker_t* tracker;
    alignas(8) unsigned char tracker_storage[PLATMOD_TRACKER_STORAGE_SIZE];
    std::atomic<bool> started;

    // Not locked: subscribes and unsubscribes of one module do not overlap.
    std::atomic<int32_t> gaze_references;
    std::atomic<int64_t> clock_offset_us;

    // Presence (data lock, but the last presence time stamp is atomic).
    int32_t last_presence_delivered;
    std::atomic<int64_t> last_presence_timestamp;
    int32_t presence_state;  // -1 to 2
    int32_t presence_skip;

    // Sync port derived from gaze (data lock).
    bool port_value_known;
    uint32_t port_value;

    uint32_t geometry_mounting[PLATMOD_GEOMETRY_MOUNTING_VALUES];

    // Display area (status lock) and the view matrix built from it (data lock).
    platmod_display_area_t display_area;
    bool display_area_known;
    platmod_matrix_t view_matrix;

    float foveated_x, foveated_y;
    one_euro_filter_t filters[4];  // left x, left y, right x, right y (data lock)

    std::atomic<int32_t> presence_source;
    std::atomic<int32_t> port_source;
    std::atomic<int32_t> eye_openness_missing;

    std::atomic<bool> services_up;
    services_t services;
    // The threads that hold what platmod_get_wait_objects acquired.
    std::atomic<pthread_t> tracker_holder;
    std::atomic<bool> tracker_held;
    std::atomic<pthread_t> services_holder;
    std::atomic<bool> services_held;

    // Device information, stream types, capabilities and properties (status lock).
    char serial_number[PLATMOD_TEXT_SIZE];
    char model[PLATMOD_TEXT_SIZE];
    char generation[PLATMOD_TEXT_SIZE];
    char firmware_version[PLATMOD_TEXT_SIZE];
    char platform_type[PLATMOD_TEXT_SIZE];
    char device_text1[PLATMOD_SHORT_TEXT_SIZE];
    char device_text2[PLATMOD_SHORT_TEXT_SIZE];
    int32_t stream_type_count;
    tracker_stream_type_t stream_types[PLATMOD_STREAM_TYPES_MAX];
    platmod_cached_capabilities capabilities;
    std::atomic<bool> combined_gaze_capability;  // the processing step's copy
    platmod_cached_properties properties;
    platmod_cached_status status;

    platmod_slot slots[SLOT_COUNT];                // callback lock
    std::atomic<bool> syncport_callback_set;       // for the gaze receiver

    // Set with a ring's drop count under the data lock: while clear, no ring
    // holds a drop to take and the take needs no lock.
    std::atomic<bool> drops_waiting;
    // Rings (data lock). gaze_history counts the samples written since the
    // ring was last emptied (at most its size): older slots are no history.
    platmod_ring<tracker_gaze_data_t, PLATMOD_GAZE_RING_SLOTS> gaze;
    int32_t gaze_history;
    platmod_ring<tracker_wearable_data_t, PLATMOD_WEARABLE_RING_SLOTS> wearable;
    platmod_ring<vlsp_op_subscription_headpose_t, PLATMOD_HEAD_POSE_RING_SLOTS> head_pose;
    platmod_ring<platmod_syncport_entry, PLATMOD_SYNCPORT_RING_SLOTS> syncport;
    platmod_ring<platmod_presence_entry, PLATMOD_PRESENCE_RING_SLOTS> presence;
    platmod_ring<tracker_notification_t, PLATMOD_NOTIFICATION_RING_SLOTS> notifications;
    platmod_ring<platmod_image_collection_entry, PLATMOD_IMAGE_COLLECTION_RING_SLOTS> image_collections;
    platmod_ring<platmod_custom_entry, PLATMOD_CUSTOM_RING_SLOTS> custom;
    platmod_image_ring<tracker_image_t> images;
    platmod_image_ring<tracker_clean_ir_t> clean_ir;
    platmod_image_ring<tracker_diagnostics_image_t> diagnostics_images;
    platmod_delivery_buffer delivery;
};
static_assert(sizeof(platmod_t) <= PLATMOD_STORAGE_SIZE, "the module fits the storage the contract names");

// ------------------------------------------------------------------ helpers

// The log lines of the two halves name their source as these files.
#define PLATMOD_FILE_CONTRACT "platmod_legacy"
#define PLATMOD_FILE_RUNTIME "platmod_legacy_ktp"

const char* platmod_tracker_error_name(tracker_error_t error, char (&buffer)[64]);

// "%s(%i): error \"%s\" (%08x) in function \"%s\"" at error level.
void platmod_log_error_line(const platmod_t* module, const char* file, int line, const char* name,
                            uint32_t code, const char* function);
platmod_error_t platmod_report(const platmod_t* module, const char* file, int line,
                               platmod_error_t error, const char* function);
tracker_error_t platmod_report_tracker(const platmod_t* module, const char* file, int line,
                                       tracker_error_t error, const char* function);

#define PLATMOD_FAIL(module, file, error) platmod_report((module), (file), __LINE__, (error), __func__)
#define PLATMOD_FAIL_TRACKER(module, file, error) \
    platmod_report_tracker((module), (file), __LINE__, (error), __func__)

// Re-entry: a thread inside one of the module's callbacks.
class platmod_callback_scope {
public:
    explicit platmod_callback_scope(const platmod_t* module);
    ~platmod_callback_scope();
    platmod_callback_scope(const platmod_callback_scope&) = delete;
    platmod_callback_scope& operator=(const platmod_callback_scope&) = delete;

private:
    const platmod_t* previous_;
};
bool platmod_in_callback(const platmod_t* module);

// The checks every locking operation makes first: a module, not inside one of
// its callbacks (logged INTERNAL) and started (logged INTERNAL).
platmod_error_t platmod_enter(const platmod_t* module, const char* file, int line,
                              const char* function);
#define PLATMOD_ENTER(module, file) platmod_enter((module), (file), __LINE__, __func__)

class platmod_lock {
public:
    explicit platmod_lock(sif_mutex* mutex) : mutex_(mutex) { sif_mutex_lock(mutex_); }
    ~platmod_lock() { sif_mutex_unlock(mutex_); }
    platmod_lock(const platmod_lock&) = delete;
    platmod_lock& operator=(const platmod_lock&) = delete;

private:
    sif_mutex* mutex_;
};

// The locks and the state start sets before it connects; false when a lock
// cannot be made (what was made stays for platmod_stop).
bool platmod_prepare(platmod_t* module);

void* platmod_alloc(platmod_t* module, size_t size);
void platmod_free(platmod_t* module, void* block);

// Slots (callback lock held by the caller).
template <typename Callback>
Callback platmod_slot_callback(const platmod_t* module, platmod_slot_t slot) {
    return reinterpret_cast<Callback>(module->slots[slot].callback);
}
void platmod_set_slot(platmod_t* module, platmod_slot_t slot, platmod_any_callback_t callback,
                      void* user_data);

// Cached device state, read under the status lock.
bool platmod_has_stream_type(platmod_t* module, tracker_stream_id_t type);

// ------------------------------------------------------------ receivers

int receive_gaze_data_tracker(void* user_data, const tracker_gaze_data_t* data);
int receive_presence_data_tracker(void* user_data, const tracker_presence_data_t* data);
int receive_image_tracker(void* user_data, const tracker_image_t* image, const void* pixels);
int receive_clean_ir_tracker(void* user_data, const tracker_clean_ir_t* image, const void* pixels);
int receive_wearable_data_tracker(void* user_data, const tracker_wearable_data_t* data);
int receive_diagnostics_image_tracker(void* user_data, const tracker_diagnostics_image_t* image,
                                      const void* pixels);
int receive_digital_syncport_data_tracker(void* user_data, const tracker_digital_syncport_data_t* data);
int receive_notification_tracker(void* user_data, const tracker_notification_t* notification);
int receive_image_collection_tracker(void* user_data, const tracker_image_collection_t* collection,
                                     const void* pixels);
int receive_custom_data_tracker(void* user_data, const tracker_custom_data_t* data);
void receive_head_pose_data(void* user_data, const vlsp_op_subscription_headpose_t* sample);

// Queues a presence record as the presence receiver does (data lock held).
void platmod_queue_presence_locked(platmod_t* module, int64_t timestamp, int32_t status);
// Empties every ring, handing queued buffers to the free function (data lock held).
void platmod_empty_rings_locked(platmod_t* module);
// Frees the three image buffers (data lock held).
void platmod_free_image_buffers_locked(platmod_t* module);

// ------------------------------------------------- processing and geometry

// Applies the cached-status part of a notification (status lock held).
void platmod_apply_notification_locked(platmod_t* module, const tracker_notification_t* notification);
// Replaces the display area and rebuilds the view matrix (status lock held; takes the data lock).
void platmod_set_display_area(platmod_t* module, const platmod_display_area_t* area);

float one_euro_filter(one_euro_filter_t* filter, float x);
// Sets the rate from the sample spacing and filters; a time at or before the
// filter's last sample leaves the filter as it was and gives its last output.
float platmod_filter_sample(one_euro_filter_t* filter, float x, double t);
void platmod_reset_filter(one_euro_filter_t* filter);
platmod_matrix_t create_view_matrix_and_tilting_angle(const platmod_display_area_t* area,
                                                     float* tilting_angle);
inline platmod_point3d_t platmod_point(const tracker_point3d_t& p) { return {p.x, p.y, p.z}; }
platmod_matrix_t platmod_identity_matrix();
platmod_point3d_t platmod_transform(const platmod_matrix_t& matrix, float x, float y, float z);
uint32_t platmod_saturate_frequency(float frequency);
platmod_stream_diagnostics_image_t platmod_diagnostics_image_record(const tracker_diagnostics_image_t& header,
                                                                    const void* pixels);

// Drains every ring into the callbacks (callback lock held): the due entries
// are taken out under the data lock and delivered after it is released.
void platmod_drain_locked(platmod_t* module);
// Takes the callback lock and drains, marked as inside the module's callbacks.
void platmod_drain(platmod_t* module);

// The post-connect hook: at start through on_connected_init.
tracker_error_t on_connected_init(tracker_t* tracker, void* user_data);
tracker_error_t restart_after_reconnect(tracker_t* tracker, void* user_data);

// Stream bookkeeping shared by the stream family and the hook.
struct platmod_gaze_reference {
    bool first;             // this subscribe issued the gaze start
    tracker_error_t error;  // of that start
};
platmod_gaze_reference platmod_take_gaze_reference(platmod_t* module);
void platmod_count_gaze_reference(platmod_t* module);
// Drops one reference; the last one stops the gaze stream.
tracker_error_t platmod_drop_gaze_reference(platmod_t* module);
void platmod_announce(platmod_t* module, vlsp_stream_t stream, bool started);

// ------------------------------------------------------- result conversions

// A fixed conversion of results: the answer of the first row naming the
// result, else the fallback map's answer, else `otherwise`.
struct platmod_result_row {
    int32_t from;
    int32_t to;
};

struct platmod_result_map {
    const platmod_result_row* rows;
    size_t count;
    int32_t otherwise;
    const platmod_result_map* fallback;
};

template <size_t N>
constexpr platmod_result_map platmod_make_map(const platmod_result_row (&rows)[N], int32_t otherwise,
                                              const platmod_result_map* fallback = nullptr) {
    return {rows, N, otherwise, fallback};
}

int32_t platmod_map_result(const platmod_result_map& map, int32_t from);

// The tracker's results as most properties and commands answer them.
extern const platmod_result_map platmod_common_map;

// The force-frame and algo-box commands' answer to a tracker result (not logged).
platmod_error_t platmod_frame_command_answer(int32_t result);

// Converts a tracker result through the map, logging an error answer.
platmod_error_t platmod_answer(const platmod_t* module, const platmod_result_map& map, tracker_error_t result,
                               const char* file, int line, const char* function);
#define PLATMOD_ANSWER(module, file, map, result) \
    platmod_answer((module), (map), (result), (file), __LINE__, __func__)

// The opening of a contract operation in a file with its own kFile: names the
// module `m` and the operation `function`, and answers what platmod_enter
// refuses. PLATMOD_ANSWER_BY and PLATMOD_REFUSE then log under that name.
#define PLATMOD_OPERATION(module)                                                            \
    const char* const function = __func__;                                                   \
    platmod_t* const m = (module);                                                           \
    if (const platmod_error_t entered = platmod_enter(m, kFile, __LINE__, function); entered) \
    return entered
#define PLATMOD_ANSWER_BY(map, result) platmod_answer(m, (map), (result), kFile, __LINE__, function)
#define PLATMOD_REFUSE(error) platmod_report(m, kFile, __LINE__, (error), function)

// ------------------------------------------------------- legacy-only records

const char* platmod_kavri_error_name(kavri_error_t error, char (&buffer)[64]);
kavri_error_t platmod_report_kavri(const platmod_t* module, int line, kavri_error_t error, const char* function);

kavri_gaze_raw_t platmod_gaze_raw_record(const tracker_gaze_data_t& sample);
// Moves the module's foveated point when the gaze moved far enough (data lock held).
kavri_foveated_rendering_gaze_point_t platmod_foveated_point(platmod_t* module, const tracker_gaze_data_t& sample,
                                                            int64_t clock_offset_us);
kavri_image_t platmod_image_record(const tracker_image_t& header, const void* pixels, int64_t clock_offset_us);
kavri_clean_ir_image_t platmod_clean_ir_record(const tracker_clean_ir_t& header, const void* pixels,
                                               int64_t clock_offset_us);
// False for the notifications that reach only the property callbacks.
bool platmod_notification_record(const tracker_notification_t& notification, kavri_notification_t* out);

// The hook's last step: restarts the tracker streams of the legacy-only
// subscriptions (no module lock held; errors are logged and passed over).
void platmod_restart_legacy_streams(platmod_t* module);
