/*
 * Turns client activity into text keys and passes them to the callbacks of an optional statistics
 * logger. Constant tables map protocol ids to key names, and an id without a row gives null, which
 * the logging functions treat as nothing to report. Client keys are prefixed in one place and sent
 * under a 64-bit id built from the client's handle. Connecting opens that id and marks the client
 * record; disconnecting closes it only if the mark is set. Head poses take a separate path: they
 * are sent as global keys, limited in rate by one atomic time that all devices of the process
 * share.
 */
#include "pris/statistics.h"

#include <atomic>
#include <cstdio>

#include "pris/device.h"
#include "pris/server.h"

namespace {

constexpr const char* client_prefix = "velmo.usages.client.";
// Size of the stack buffers in which keys and values are composed; snprintf cuts longer text short
// instead of overrunning them.
constexpr int key_size = 512;

// A row is matched on kind and id together, since the ids come from separate enumerations and the
// same number could occur in more than one.
struct subscription_key_t {
    uint32_t kind;
    uint32_t id;
    const char* key;
};

// These names are incomplete: the logging function appends whether the client subscribed or
// unsubscribed.
const subscription_key_t subscription_keys[] = {
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_HEADPOSE, "headpose"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, "gazepoint"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_ORIGIN, "gazeorigin"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, "eye_position_normalized"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, "responsive_gazepoint"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_WEARABLE_IMAGE, "wearable_image"},
    {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_DEVICE_LOG, "device_log"},
    {SUBSCRIPTION_TYPE_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
     "compound_user_position_guide"},
    {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_USER_PRESENCE, "user_presence"},
    {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_ID, "display_id_notification"},
    {SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "output_frequency_notification"},
};

struct id_key_t {
    uint32_t id;
    const char* key;
};

// A command without a row here is not reported.
const id_key_t command_keys[] = {
    {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, "notifications_start"},
    {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, "notifications_stop"},
    {PRP_COMMAND_ENUM_CALIBRATION_START, "calibration_start"},
    {PRP_COMMAND_ENUM_CALIBRATION_STOP, "calibration_stop"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, "calibration_collect_data_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, "calibration_collect_data_3d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, "calibration_discard_data_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, "calibration_discard_data_3d"},
    {PRP_COMMAND_ENUM_CALIBRATION_CLEAR, "calibration_clear"},
    {PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, "calibration_compute_and_apply"},
    {PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, "calibration_retrieve"},
    {PRP_COMMAND_ENUM_CALIBRATION_APPLY, "calibration_apply"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, "calibration_collect_data_per_eye_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D, "calibration_discard_data_per_eye_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, "calibration_compute_and_apply_per_eye"},
};

// Properties whose notification commands report nothing: they have keys of
// their own, or none.
const uint32_t notification_command_exceptions[] = {
    PRP_PROPERTY_ENUM_USER_PRESENCE,   PRP_PROPERTY_ENUM_FACE_ID_STATE, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
    PRP_PROPERTY_ENUM_FIELD_OF_USE,    PRP_PROPERTY_ENUM_DISPLAY_ID,    PRP_PROPERTY_ENUM_PRESENCE,
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
};

const id_key_t property_get_keys[] = {
    {PRP_PROPERTY_ENUM_DISPLAY_AREA, "get_display_area"},
    {PRP_PROPERTY_ENUM_DEVICE_NAME, "get_device_name"},
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "get_output_frequency"},
    {PRP_PROPERTY_ENUM_ENABLED_EYE, "get_enabled_eye"},
    {PRP_PROPERTY_ENUM_DISPLAY_ID, "get_display_id"},
    {PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, "get_calibration_stimulus_point"},
};

// Not a mirror of the get table: calibration stimulus points are reported when read but have no
// row for being set.
const id_key_t property_set_keys[] = {
    {PRP_PROPERTY_ENUM_DISPLAY_AREA, "set_display_area"},
    {PRP_PROPERTY_ENUM_DEVICE_NAME, "set_device_name"},
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "set_output_frequency"},
    {PRP_PROPERTY_ENUM_ENABLED_EYE, "set_enabled_eye"},
    {PRP_PROPERTY_ENUM_DISPLAY_ID, "set_display_id"},
};

const id_key_t property_enumeration_keys[] = {
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "enumerate_output_frequency"},
};

// The table's length is deduced from the array itself, so rows can be added without keeping a
// count. The first matching row wins.
template <size_t N>
const char* find_key(const id_key_t (&table)[N], uint32_t id) {
    for (const id_key_t& row : table)
        if (row.id == id) return row.key;
    return nullptr;
}

// A logger counts only when these three callbacks are all present, so the client functions call
// them without further checks. The global callback is left out because only the head pose path
// needs it, and that path tests it itself.
bool reports_clients(const pris_statistics_logger_t* logger) {
    return logger != nullptr && logger->open != nullptr && logger->close != nullptr && logger->client_key != nullptr;
}

const pris_statistics_logger_t* logger_of(const server_t* server) {
    if (server == nullptr || !reports_clients(server->statistics)) return nullptr;
    return server->statistics;
}

// Accepts a null key, so callers can pass a table lookup straight in. The composed text lives on
// this stack frame, so the logger may use the pointer only during the call.
void report_key(server_t* server, pris_handle_t handle, const char* key) {
    const pris_statistics_logger_t* logger = logger_of(server);
    if (logger == nullptr || key == nullptr) return;
    char text[key_size];
    std::snprintf(text, sizeof text, "%s%s", client_prefix, key);
    logger->client_key(logger->user_data, statistics_client_id(handle), text, "");
}

// Shared by every device of the process; taken by compare and swap so that two
// devices reporting at once send one sample.
std::atomic<int64_t> last_headpose_us{0};

}  // namespace

// The generation fills the upper 32 bits and the slot the lower: generation 3 in slot 1 gives
// 0x300000001. Clients that use one slot in turn thus get different ids as long as the generation
// differs. The generation is widened before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t statistics_client_id(pris_handle_t handle) {
    return (uint64_t(pris_handle_generation(handle)) << 32) | pris_handle_slot(handle);
}

// Despite the name, the value describes the field of use. Zero and any unknown number both give
// "not_selected".
const char* statistics_field_of_view_value_from(prp_field_of_use_t field_of_use) {
    switch (field_of_use) {
        case 1: return "STORE_OR_TRANSFER_FALSE";
        case 2: return "STORE_OR_TRANSFER_TRUE";
        default: return "not_selected";
    }
}

// Writes to the client record, so the caller must hold its slot mutex. Null names are passed on as
// empty strings.
void statistics_client_connected(server_t* server, pris_handle_t handle, command_client_t* client, const char* device,
                                 prp_field_of_use_t field_of_use, const char* process_name) {
    const pris_statistics_logger_t* logger = logger_of(server);
    if (logger == nullptr || client == nullptr) return;
    const uint64_t id = statistics_client_id(handle);
    logger->open(logger->user_data, id, device != nullptr ? device : "", process_name != nullptr ? process_name : "");
    logger->client_key(logger->user_data, id, "velmo.usages.client.connected",
                       statistics_field_of_view_value_from(field_of_use));
    // Set only after the logger was really told, so a client that connected without a usable
    // logger is not closed later.
    client->statistics_connected = true;
}

// The record is const and its mark stays set, so a second call for the same client would report
// the disconnection again. The last key goes out before the close, while the id is still open.
void statistics_client_disconnected(server_t* server, pris_handle_t handle, const command_client_t* client) {
    const pris_statistics_logger_t* logger = logger_of(server);
    if (logger == nullptr || client == nullptr || !client->statistics_connected) return;
    const uint64_t id = statistics_client_id(handle);
    logger->client_key(logger->user_data, id, "velmo.usages.client.disconnected", "");
    logger->close(logger->user_data, id);
}

const char* statistics_subscription_key(uint32_t kind, uint32_t id) {
    for (const subscription_key_t& row : subscription_keys)
        if (row.kind == kind && row.id == id) return row.key;
    return nullptr;
}

// For notification commands the property decides too: a start for user presence gives null, while
// one for the display area gives "notifications_start".
const char* statistics_command_key(const prp_command_request_t* request) {
    if (request == nullptr) return nullptr;
    const prp_command_enum_t command = request->command;
    if (command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START || command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP) {
        // Both requests carry the property first.
        const uint32_t property = request->request.property_notifications_start.property;
        for (uint32_t exception : notification_command_exceptions)
            if (property == exception) return nullptr;
    }
    return find_key(command_keys, command);
}

const char* statistics_property_get_key(prp_property_enum_t property) { return find_key(property_get_keys, property); }
const char* statistics_property_set_key(prp_property_enum_t property) { return find_key(property_set_keys, property); }
const char* statistics_property_enumeration_key(prp_property_enum_t property) {
    return find_key(property_enumeration_keys, property);
}

// A head pose subscription, for example, is sent as "velmo.usages.client.headpose_subscribed".
void statistics_log_subscription(server_t* server, pris_handle_t handle, uint32_t kind, uint32_t id, bool subscribed) {
    const char* key = statistics_subscription_key(kind, id);
    if (key == nullptr) return;
    char text[key_size];
    std::snprintf(text, sizeof text, "%s%s", key, subscribed ? "_subscribed" : "_unsubscribed");
    report_key(server, handle, text);
}

void statistics_log_commands(server_t* server, pris_handle_t handle, const prp_command_request_t* request) {
    report_key(server, handle, statistics_command_key(request));
}

void statistics_log_property_get(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    report_key(server, handle, statistics_property_get_key(property));
}

void statistics_log_property_set(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    report_key(server, handle, statistics_property_set_key(property));
}

void statistics_log_property_enumeration(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    report_key(server, handle, statistics_property_enumeration_key(property));
}

// Takes the logger directly instead of a server, so it repeats the checks that the client
// functions get from their lookup.
void log_statistics_headpose(const platmod_stream_head_pose_t* pose, const pris_statistics_logger_t* logger) {
    if (pose == nullptr || !reports_clients(logger) || logger->global_key == nullptr) return;
    // Widened before multiplying: an interval of 3600 s is 3,600,000,000 us, too large for a
    // signed 32-bit integer.
    const int64_t interval_us = int64_t(logger->headpose_interval_s) * 1000000;
    int64_t last = last_headpose_us.load();
    // A failed exchange reloads the last time, so the interval is tested again against what
    // another device has just stored, and the loser normally returns. With a 10 s interval and a
    // last time of 50,000,000, a pose at 55,000,000 is dropped and one at 60,000,000 is sent.
    do {
        if (pose->timestamp_us - last < interval_us) return;
    } while (!last_headpose_us.compare_exchange_weak(last, pose->timestamp_us));

    char value[key_size];
    // One flag covers all three position axes, whereas each rotation axis has its own. Invalid
    // parts are written as 0.000, which a reader cannot tell from a measured zero.
    const bool position = pose->position_validity == 1;
    std::snprintf(value, sizeof value, "%.3f,%.3f,%.3f", position ? pose->position_x : 0.0f,
                  position ? pose->position_y : 0.0f, position ? pose->position_z : 0.0f);
    logger->global_key(logger->user_data, "headpose.position", value);
    std::snprintf(value, sizeof value, "%.3f,%.3f,%.3f", pose->rotation_validity_x == 1 ? pose->rotation_x : 0.0f,
                  pose->rotation_validity_y == 1 ? pose->rotation_y : 0.0f,
                  pose->rotation_validity_z == 1 ? pose->rotation_z : 0.0f);
    logger->global_key(logger->user_data, "headpose.rotation", value);
}

// Affects every device of the process. The next pose is sent once its timestamp is at least one
// interval above zero.
void statistics_reset_headpose_time() { last_headpose_us.store(0); }
