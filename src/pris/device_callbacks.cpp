/*
 * Turns records reported by the platform module into PRP messages and puts them on the device's
 * subscription ring for the fan-out to send. A callback checks its pointers and hands a fill
 * lambda to perform_subscription_callback, which takes a pool message, runs the lambda, then
 * either queues the message and wakes the sender or gives it back. The lambda stamps the operation
 * and id through stream, compound or property before it copies values, turns validity numbers into
 * booleans, maps enumerations and clamps counts. Image bytes and log texts are duplicated with the
 * service's allocator and belong to the message from then on. Property notifications go past the
 * property cache before they are queued; stream packages do not.
 */
#include "pris/device_callbacks.h"

#include <algorithm>
#include <cstring>

#include "pris/device.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"
#include "pris/statistics.h"

namespace {

constexpr const char* source_file = "device_callbacks";

// Targets of the value maps below, indexed by the module's number: one_two_three sends 0 to 1, 1
// to 2 and 2 to 3. The order of the elements is the mapping. The count given with an array in a
// map must not exceed the array's length, because map_value checks the index against that count
// alone.
constexpr uint32_t one_two_three[] = {1, 2, 3};
constexpr uint32_t one_to_five[] = {1, 2, 3, 4, 5};
constexpr uint32_t one_two[] = {1, 2};
// The numbers stay as they are; a map over this array serves to catch values of 3 and up.
constexpr uint32_t zero_one_two[] = {0, 1, 2};


// Strict reading of a validity number: 2 or -1 counts as not valid. Most records use this one.
bool flag_is_1(int32_t value) { return value == 1; }
// Loose reading, for the fields where any nonzero number means set: the entrance pupil validities
// and the per-eye flags of the consumer and advanced wearable records. Swapping the two changes
// the result for every value other than 0 and 1.
bool flag_not_0(int32_t value) { return value != 0; }

// A package the pool had no message for is still counted by its stream: it
// is filled in a scratch message only to learn which stream it belongs to.
template <typename Fill>
void count_unqueued(device_t* device, Fill& fill) {
    // One scratch message per thread, so callbacks on different threads can count at the same time
    // without a lock, and the message does not take up stack space.
    static thread_local prp_message_t scratch;
    // The previous package's fields are still in the scratch message; clearing them keeps an old
    // pointer from being taken for data of this package when the owned data is freed below.
    std::memset(&scratch, 0, sizeof scratch);
    // The whole fill runs, including its allocations, since the fill is what writes the operation
    // and the id. A package its own fill refuses is not counted.
    if (fill(&scratch)) device_count_lost_package(device, &scratch);
    // Runs after a refused fill too, because a fill may have stored one allocation before a later
    // one failed.
    message_pool_free_owned_data(&device->service->allocator, &scratch);
}

// The one template of every callback: a pooled message filled by `fill`
// (which may refuse), held back when it is a property's first value since its
// subscription, else queued for the fan-out.
template <typename Fill>
void perform_subscription_callback(device_t* device, bool notification, Fill&& fill) {
    // The fill runs exactly once on every path and before this function returns. That is why the
    // callers' lambdas may capture by reference and read the module's record directly: nothing of
    // the lambda is kept.
    client_message_t element;
    if (!message_pool_acquire_package_message(&device->pool, &element)) {
        PRIS_WARNING(log_of(device), tag(device), "Failed to allocate message from message pool");
        // The property values come through here as well; device_count_lost_package is the one that
        // leaves them out of the counts.
        count_unqueued(device, fill);
        return;
    }
    // What a failed fill allocated is owned by the message and goes with it.
    if (!fill(element.message) ||
        (notification && property_cache_update(&device->property_cache, &element.message->payload.property_notification))) {
        // Reached when the fill refused or the cache held the value back. The fill has to come
        // first in the condition, as the cache reads the notification it writes, and a refused
        // message must never reach the cache. Streams skip the cache because notification is false
        // for them.
        message_pool_release_client_message(&device->pool, &element);
        return;
    }
    // From here on the message belongs to the ring's reader, so it is neither released nor touched
    // again in this function.
    circular_buffer_write(&device->subscription_ring, &element);
    // Woken after the write, so that a sender that starts at once finds the message in the ring.
    pris_wake_sender(device->service, device->service->subscription_send_wake);
}

// The module hands back the pointer it was registered with, which has to be a device_t. A null
// pointer stays null, and the callbacks test for it before they use the device.
device_t* device_of(void* user_data) { return static_cast<device_t*>(user_data); }

// Stamps the message as a package of the given stream and returns the record for the caller to
// fill. The id is what count_unqueued relies on to find the stream, so a fill calls this before
// anything that can fail. The caller picks the union member that belongs to the id; nothing here
// checks the match.
prp_stream_union_t& stream(prp_message_t* message, prp_stream_enum_t id) {
    message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->payload.stream_package.stream = id;
    return message->payload.stream_package.record;
}

// The same for compound streams, which have an operation and an id range of their own.
prp_compound_stream_union_t& compound(prp_message_t* message, prp_compound_stream_enum_t id) {
    message->operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    message->payload.compound_stream_package.compound_stream = id;
    return message->payload.compound_stream_package.record;
}

// The same for property notifications. The cache is given this notification, so both the id and
// the value have to be complete when the fill returns.
prp_property_union_t& property(prp_message_t* message, prp_property_enum_t id) {
    message->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    message->payload.property_notification.property = id;
    return message->payload.property_notification.value;
}

// Copies the module's bytes into a block of exactly their size, stored in the
// message at once so that a later failure frees it. A pointer without bytes
// copies nothing; bytes without a pointer cannot be copied and refuse.
bool data_copy(device_t* device, const void* data, uint64_t size, prp_blob_t* out, const char* failure_text) {
    // Emptied first, so that every refusal below leaves a blob without a pointer and freeing the
    // message has nothing to free for it.
    out->data = nullptr;
    out->size = 0;
    // Success, not refusal: a record without bytes is still sent, with an empty blob. The pointer
    // is not looked at.
    if (size == 0) return true;
    if (data == nullptr) {
        PRIS_WARNING(log_of(device), tag(device), "Received %llu bytes of data without a pointer, dropping it",
                     static_cast<unsigned long long>(size));
        return false;
    }
    const pris_custom_alloc_t& allocator = device->service->allocator;
    // The size is 64 bits wide even where size_t has 32. There a size of 0x100000010 would be cut
    // to 16 by the cast, and the blob would claim far more bytes than were allocated; the
    // comparison treats such a size as a failed allocation.
    void* copy = size <= SIZE_MAX ? allocator.malloc_func(allocator.user_data, size_t(size)) : nullptr;
    if (copy == nullptr) {
        PRIS_ERROR(log_of(device), tag(device), "%s", failure_text);
        return false;
    }
    std::memcpy(copy, data, size_t(size));
    // Pointer and size are set only after the copy succeeded, and from then on the block is freed
    // with the message.
    out->data = static_cast<const uint8_t*>(copy);
    out->size = size;
    return true;
}

// A count of the module's record clamped to the room of the PRP record.
int32_t clamped(int64_t count, int32_t room) { return int32_t(std::clamp<int64_t>(count, 0, room)); }

// Copies the text with its terminator into a block from the service's allocator, the one that
// frees the message's owned data. Returns null when the allocation fails; the caller has to report
// it.
char* str_dup_pris_malloc(device_t* device, const char* text) {
    const size_t length = std::strlen(text);
    const pris_custom_alloc_t& allocator = device->service->allocator;
    auto* copy = static_cast<char*>(allocator.malloc_func(allocator.user_data, length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// The coordinates are copied even when the eye is not valid, so a reader has to look at the flag
// first. How the validity number is read is the caller's choice.
void copy_eye(prp_eye_point3_t& to, int32_t validity, float x, float y, float z, bool (*flag)(int32_t)) {
    to.valid = flag(validity);
    to.point = {x, y, z};
}

// Gaze origin, eye position normalized, entrance pupil position, user position guide.
void copy_gaze_origin(prp_stream_gaze_origin_t& to, const platmod_stream_gaze_origin_t& from,
                      bool (*flag)(int32_t)) {
    to.timestamp_us = from.timestamp_us;
    // Index 0 is the left eye and 1 the right, as in the other two-eye records here.
    copy_eye(to.eyes[0], from.left_validity, from.left_x, from.left_y, from.left_z, flag);
    copy_eye(to.eyes[1], from.right_validity, from.right_x, from.right_y, from.right_z, flag);
}

// Both arrays are taken by reference with one N, so arrays of different lengths do not compile,
// and sizeof gives the size of the whole array rather than that of a pointer.
template <size_t N>
void copy_floats(float (&to)[N], const float (&from)[N]) {
    std::memcpy(to, from, sizeof to);
}

// Common part of the wearable image and the wearable diagnostics image. The bytes are copied last,
// and ok takes the result of that copy, the only step that can fail; the fill returns it so that a
// failure drops the package.
void copy_wearable_image(device_t* device, prp_stream_wearable_image_t& to, const platmod_wearable_image_t& from,
                         bool* ok) {
    to.timestamp_us = from.timestamp_us;
    to.a = from.value1;
    to.b = from.value2;
    // Clamped before the loop, which indexes both the module's and the PRP regions with it. Only
    // the regions are cut to the room; the image bytes are copied whole.
    to.region_count = clamped(from.region_count, PRP_IMAGE_REGIONS_MAX);
    for (int32_t i = 0; i < to.region_count; ++i)
        std::memcpy(to.regions[i].values, from.regions[i].values, sizeof to.regions[i].values);
    *ok = data_copy(device, from.data, from.size, &to.image, "MEMORY ALLOCATION FAILED");
}

// Common part of the primary and secondary camera images, with the same contract for ok as
// copy_wearable_image.
void copy_camera_image(device_t* device, prp_stream_camera_image_t& to, const platmod_camera_image_t& from,
                       bool* ok) {
    to.timestamp_us = from.timestamp_us;
    std::memcpy(to.values, from.values, sizeof to.values);
    *ok = data_copy(device, from.data, from.size, &to.image, "MEMORY ALLOCATION FAILED ");
}

}  // namespace

// --- value maps -----------------------------------------------------------------------

const value_map_t user_presence_status_map = {one_two_three, 3, 1};
// States 0 to 4 become 1 to 5, and everything from 5 up becomes 0, which no listed state maps to.
// In the user presence map above the fallback is 1, the same as for a reported 0.
const value_map_t face_id_state_map = {one_to_five, 5, 0};
// 0 becomes 1, 1 becomes 2, and any other number becomes 0.
const value_map_t enabled_eye_map = {one_two, 2, 0};
// The fallback 0 is also the result for a reported 0, so only the known flag of map_value tells
// the two apart. Ambient light levels go through this map too.
const value_map_t presence_status_map = {zero_one_two, 3, 0};
const value_map_t tracking_improvement_map = {one_to_five, 5, 0};
const value_map_t diagnostics_image_type_map = {one_two_three, 3, 0};
// The state callback looks at the known flag and does not send the fallback of this map.
const value_map_t foveated_tracking_state_map = {zero_one_two, 3, 0};
const value_map_t face_kind_map = {zero_one_two, 3, 0};

// Looks the value up by index, or gives the map's fallback when it lies past the end. The
// comparison is unsigned, so a negative number cast by the caller turns into a huge one and counts
// as unknown: -1 becomes 4294967295. known may be null when the caller does not care.
uint32_t map_value(const value_map_t& map, uint32_t value, bool* known) {
    const bool inside = value < map.count;
    if (known != nullptr) *known = inside;
    return inside ? map.to[value] : map.otherwise;
}

// --- properties -------------------------------------------------------------------------

void field_of_use_callback(device_t* device, prp_field_of_use_t field_of_use) {
    if (device == nullptr) return;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        property(m, PRP_PROPERTY_ENUM_FIELD_OF_USE).field_of_use = field_of_use;
        return true;
    });
}

void display_area_changed_callback(const platmod_display_area_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_display_area_t& area = property(m, PRP_PROPERTY_ENUM_DISPLAY_AREA).display_area;
        area.top_left = {value->top_left.x, value->top_left.y, value->top_left.z};
        area.top_right = {value->top_right.x, value->top_right.y, value->top_right.z};
        area.bottom_left = {value->bottom_left.x, value->bottom_left.y, value->bottom_left.z};
        return true;
    });
}

namespace {

// The four boolean properties share one shape; each writes its own member.
template <prp_property_enum_t Id>
void boolean_property(platmod_bool_t value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr) return;
    // Only PLATMOD_TRUE counts as on; any other number is sent as off.
    const bool on = value == PLATMOD_TRUE;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_union_t& v = property(m, Id);
        // Id is a template argument, so the switch is settled at compile time. The default branch
        // stands for calibration active: a further boolean property needs a case of its own, or
        // its value lands in that member.
        switch (Id) {
            case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE: v.power_save_active.active = on; break;
            case PRP_PROPERTY_ENUM_DEVICE_PAUSED: v.device_paused.paused = on; break;
            case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE: v.exclusive_mode.active = on; break;
            default: v.calibration_active.active = on; break;
        }
        return true;
    });
}

// Serves the calibration id and the face id parameters. Every id other than the calibration id is
// written as face id parameters, so a third property needs its own branch. The caller has already
// checked the device.
void uint32_property(device_t* device, prp_property_enum_t id, uint32_t value) {
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_union_t& v = property(m, id);
        if (id == PRP_PROPERTY_ENUM_CALIBRATION_ID)
            v.calibration_id.id = value;
        else
            v.face_id_parameters.value = value;
        return true;
    });
}

// Shared by user presence, presence and ambient light level, each with its own map and warning
// text. An unknown status is logged and still sent, as the map's fallback: a user presence status
// of 7 goes out as 1, a presence status of 7 as 0.
void timed_status(device_t* device, prp_property_enum_t id, int64_t timestamp_us, uint32_t status,
                  const value_map_t& map, const char* unknown_text) {
    bool known = true;
    const uint32_t mapped = map_value(map, status, &known);
    if (!known) PRIS_WARNING(log_of(device), tag(device), "%s", unknown_text);
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        // The record is reached through the user_presence member for all three ids; only the id
        // stamped by property tells them apart.
        prp_property_user_presence_t& record = property(m, id).user_presence;
        record.timestamp_us = timestamp_us;
        record.value = int32_t(mapped);
        return true;
    });
}

// Display id, faults and warnings, each copied with the bound of its field.
void text_property(device_t* device, prp_property_enum_t id, const char* text) {
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_union_t& v = property(m, id);
        // Each branch takes sizeof from the field it writes, since the bounds belong to the fields
        // and not to the text. The default branch is the warnings text, so a further text property
        // needs its own case.
        switch (id) {
            case PRP_PROPERTY_ENUM_DISPLAY_ID:
                pr_ipc_util::terminated_strncpy(v.display_id.id, text, sizeof v.display_id.id);
                break;
            case PRP_PROPERTY_ENUM_FAULTS:
                pr_ipc_util::terminated_strncpy(v.faults.text, text, sizeof v.faults.text);
                break;
            default: pr_ipc_util::terminated_strncpy(v.warnings.text, text, sizeof v.warnings.text); break;
        }
        return true;
    });
}

}  // namespace

void power_save_active_callback(platmod_bool_t value, void* user_data) {
    boolean_property<PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE>(value, user_data);
}
void device_paused_changed_callback(platmod_bool_t value, void* user_data) {
    boolean_property<PRP_PROPERTY_ENUM_DEVICE_PAUSED>(value, user_data);
}
void exclusive_mode_callback(platmod_bool_t value, void* user_data) {
    boolean_property<PRP_PROPERTY_ENUM_EXCLUSIVE_MODE>(value, user_data);
}
void calibration_active_callback(platmod_bool_t value, void* user_data) {
    boolean_property<PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE>(value, user_data);
}

void calibration_id_callback(uint32_t value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr) uint32_property(device, PRP_PROPERTY_ENUM_CALIBRATION_ID, value);
}

void advanced_gaze_output_frequency_callback(uint32_t value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr) return;
    // The module reports a whole number and PRP carries a float, which is exact up to 16777216;
    // 16777217 would come out as 16777216.
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        property(m, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY).advanced_gaze_output_frequency.frequency =
            float(value);
        return true;
    });
}

void user_presence_callback(const platmod_stream_user_presence_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    // The cast makes a negative status large, so that the map treats it as unknown and does not
    // index with it.
    timed_status(device, PRP_PROPERTY_ENUM_USER_PRESENCE, value->timestamp_us, uint32_t(value->status),
                 user_presence_status_map, "Received unknown presence status ");
}

void face_id_state_callback(platmod_face_id_status_t status, const platmod_face_id_parameters_t* parameters,
                            void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr) return;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_face_id_state_t& state = property(m, PRP_PROPERTY_ENUM_FACE_ID_STATE).face_id_state;
        // An unknown state is sent as 0 without a log line, as no known flag is asked for.
        state.state = map_value(face_id_state_map, status);
        // The parameters are optional: without them the state is still sent, with 0 in their
        // place. In the parameters callback below a null pointer drops the call instead, as there
        // is nothing else to send.
        state.parameters = parameters != nullptr ? parameters->value : 0;
        return true;
    });
}

void face_id_parameters_callback(const platmod_face_id_parameters_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    uint32_property(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, value->value);
}

void track_box_combined_gaze_callback(const platmod_track_box_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        prp_property_track_box_combined_gaze_t& box =
            property(m, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE).track_box_combined_gaze;
        // The corners keep the module's order.
        for (int i = 0; i < 8; ++i) box.corners[i] = {value->corners[i].x, value->corners[i].y, value->corners[i].z};
        return true;
    });
}

void enabled_eye_callback(platmod_enabled_eye_t value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr) return;
    perform_subscription_callback(device, true, [&](prp_message_t* m) {
        // Goes through the map as a plain number, so a value outside the module's enumeration is
        // sent as 0 instead of being passed on.
        property(m, PRP_PROPERTY_ENUM_ENABLED_EYE).enabled_eye.eye = map_value(enabled_eye_map, raw_enum(value));
        return true;
    });
}

void display_id_callback(const platmod_display_id_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    text_property(device, PRP_PROPERTY_ENUM_DISPLAY_ID, value->text);
}

void presence_callback(const platmod_presence_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    // The status is passed as it is; a value of 3 or more is logged by timed_status and sent as 0.
    timed_status(device, PRP_PROPERTY_ENUM_PRESENCE, value->timestamp_us, value->status, presence_status_map,
                 "Received unknown presence status");
}

void faults_callback(const platmod_faults_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    text_property(device, PRP_PROPERTY_ENUM_FAULTS, value->text);
}

void warnings_callback(const platmod_warnings_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    text_property(device, PRP_PROPERTY_ENUM_WARNINGS, value->text);
}

void ambient_light_level_callback(const platmod_ambient_light_level_t* value, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || value == nullptr) return;
    // Uses the presence map, since both statuses are passed on unchanged for 0 to 2 and as 0
    // otherwise.
    timed_status(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, value->timestamp_us, value->status,
                 presence_status_map, "Received unknown ambient light level status");
}

// --- streams ----------------------------------------------------------------------------

void custom_callback(const platmod_stream_custom_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    // Size and pointer have to agree: both empty or both set. A record with bytes but no pointer,
    // or a pointer but no bytes, is dropped here before a pool message is taken, and so is not
    // counted as lost. This is stricter than data_copy, which accepts a pointer without bytes.
    if ((record->size == 0) != (record->data == nullptr)) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_custom_t& custom = stream(m, PRP_STREAM_ENUM_CUSTOM).custom;
        custom.custom_stream_id = record->custom_type;
        return data_copy(device, record->data, record->size, &custom.data, "MEMORY ALLOCATION FAILED");
    });
}

void head_pose_callback(const platmod_stream_head_pose_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_headpose_t& pose = stream(m, PRP_STREAM_ENUM_HEADPOSE).headpose;
        pose.timestamp_us = record->timestamp_us;
        pose.position_valid = flag_is_1(record->position_validity);
        // The position is written only when it is valid. The rotation below is copied in any case,
        // because its validity is given per axis and one bad axis must not hide the other two.
        if (pose.position_valid) pose.position = {record->position_x, record->position_y, record->position_z};
        pose.rotation_valid[0] = flag_is_1(record->rotation_validity_x);
        pose.rotation_valid[1] = flag_is_1(record->rotation_validity_y);
        pose.rotation_valid[2] = flag_is_1(record->rotation_validity_z);
        pose.rotation = {record->rotation_x, record->rotation_y, record->rotation_z};
        return true;
    });
    // Sampled even when the pool had no message for the package.
    log_statistics_headpose(record, device->server != nullptr ? device->server->statistics : nullptr);
}

namespace {

// Serves both gaze point streams, whose PRP records share one union member; only the id differs.
// The point is copied even when it is not valid.
void gaze_point(device_t* device, prp_stream_enum_t id, const platmod_stream_gaze_point_t* record) {
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_gaze_point_t& point = stream(m, id).gaze_point;
        point.timestamp_us = record->timestamp_us;
        point.valid = flag_is_1(record->validity);
        point.point = {record->x, record->y};
        return true;
    });
}

// Serves three per-eye streams that share the gaze origin record: gaze origin, normalized eye
// position and entrance pupil position. The flag function is a parameter because the last one
// reads its validity numbers differently.
void gaze_origin_like(device_t* device, prp_stream_enum_t id, const platmod_stream_gaze_origin_t* record,
                      bool (*flag)(int32_t)) {
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        copy_gaze_origin(stream(m, id).gaze_origin, *record, flag);
        return true;
    });
}

// Serves head position and head rotation: for the rotation stream the same three fields hold the
// rotation, so a reader has to go by the stream id.
void low_frequency_head(device_t* device, prp_stream_enum_t id, const platmod_stream_head_position_t* record) {
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_low_frequency_head_position_t& head = stream(m, id).low_frequency_head_position;
        head.timestamp_us = record->timestamp_us;
        head.valid = flag_is_1(record->validity);
        head.value = {record->x, record->y, record->z};
        return true;
    });
}

// Each of the five groups has its own validity, because one can be missing while the others are
// good. The values are copied regardless of it.
void advanced_gaze_eye(prp_advanced_gaze_eye_t& to, const platmod_advanced_gaze_eye_t& from) {
    to.group1_valid = flag_is_1(from.gaze_origin_validity);
    copy_floats(to.group1, from.gaze_origin);
    to.group2_valid = flag_is_1(from.eye_position_validity);
    copy_floats(to.group2, from.eye_position_normalized);
    to.group3_valid = flag_is_1(from.gaze_point_validity);
    // The third group holds the 3D gaze point followed by the 2D one, under a single flag. The 2D
    // values start at index 3, right behind the three coordinates of the 3D point. Neither source
    // has the length of the group, so copy_floats would not compile here and the sizes come from
    // the sources.
    std::memcpy(to.group3, from.gaze_point_3d, sizeof from.gaze_point_3d);
    std::memcpy(to.group3 + 3, from.gaze_point_2d, sizeof from.gaze_point_2d);
    to.group4_valid = flag_is_1(from.extra_point_validity);
    copy_floats(to.group4, from.extra_point);
    to.group5_valid = flag_is_1(from.pupil_validity);
    to.group5 = from.pupil_diameter;
}

}  // namespace

void gaze_point_callback(const platmod_stream_gaze_point_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr) gaze_point(device, PRP_STREAM_ENUM_GAZE_POINT, record);
}

void responsive_gaze_point_callback(const platmod_stream_remote_gaze_point_responsive_combined_t* record,
                                    void* user_data) {
    device_t* device = device_of(user_data);
    // The responsive record goes to the same helper without a cast, which compiles only as long as
    // its type is, or converts to, the plain gaze point record.
    if (device != nullptr && record != nullptr) gaze_point(device, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, record);
}

void gaze_origin_callback(const platmod_stream_gaze_origin_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr) gaze_origin_like(device, PRP_STREAM_ENUM_GAZE_ORIGIN, record, flag_is_1);
}

void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr)
        gaze_origin_like(device, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, record, flag_is_1);
}

void wearable_entrance_pupil_position_callback(const platmod_stream_wearable_entrance_pupil_position_t* record,
                                               void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr)
        gaze_origin_like(device, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION, record, flag_not_0);
}

void advanced_gaze_callback(const platmod_stream_advanced_gaze_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        // Nothing in this fill allocates, so it cannot refuse; the package is lost only when the
        // pool has no message.
        prp_stream_advanced_gaze_t& gaze = stream(m, PRP_STREAM_ENUM_ADVANCED_GAZE).advanced_gaze;
        gaze.timestamp_us = record->timestamp_us;
        advanced_gaze_eye(gaze.eyes[0], record->left);
        advanced_gaze_eye(gaze.eyes[1], record->right);
        return true;
    });
}

void image_collection_callback(const platmod_stream_image_collection_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    // The same agreement of size and pointer as for custom streams: a mismatch drops the record
    // before a pool message is taken and without counting it.
    if ((record->size == 0) != (record->data == nullptr)) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_image_collection_t& collection = stream(m, PRP_STREAM_ENUM_IMAGE_COLLECTION).image_collection;
        collection.timestamp_us = record->timestamp_us;
        std::memcpy(collection.header, record->header, sizeof collection.header);
        // Descriptors and entries are clamped separately, each to the room of its own PRP array.
        // The clamped counts bound the loops and go out in the message, so count and filled
        // elements always match.
        collection.image_count = clamped(record->descriptor_count, PRP_IMAGE_COLLECTION_IMAGES_MAX);
        for (int32_t i = 0; i < collection.image_count; ++i)
            std::memcpy(collection.images[i].values, record->descriptors[i].values, sizeof collection.images[i].values);
        std::memcpy(collection.values, record->values, sizeof collection.values);
        collection.entry_count = clamped(record->entry_count, PRP_IMAGE_COLLECTION_ENTRIES_MAX);
        for (int32_t i = 0; i < collection.entry_count; ++i) {
            std::memcpy(collection.entries[i].values, record->entries[i].values, sizeof collection.entries[i].values);
            collection.entries[i].weight = record->entries[i].value;
        }
        // Last, because it is the only step that can fail. The bytes are copied whole even when
        // descriptors were cut off above.
        return data_copy(device, record->data, record->size, &collection.image, "MEMORY ALLOCATION FAILED");
    });
}

void low_frequency_head_position_callback(const platmod_stream_head_position_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr)
        low_frequency_head(device, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, record);
}

void low_frequency_head_rotation_callback(const platmod_stream_head_rotation_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device != nullptr && record != nullptr)
        low_frequency_head(device, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, record);
}

void multiple_faces_callback(const platmod_stream_multiple_faces_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_multiple_faces_t& faces = stream(m, PRP_STREAM_ENUM_MULTIPLE_FACES).multiple_faces;
        faces.timestamp_us = record->timestamp_us;
        faces.valid = flag_is_1(record->validity);
        // Faces past the room are dropped from the end: the first ones in the module's order are
        // kept.
        faces.face_count = clamped(record->face_count, PRP_MULTIPLE_FACES_MAX);
        for (int32_t i = 0; i < faces.face_count; ++i) {
            std::memcpy(faces.faces[i].box, record->faces[i].box, sizeof faces.faces[i].box);
            faces.faces[i].id = record->faces[i].id;
            // A kind of 3 or more is sent as 0, without a log line.
            faces.faces[i].kind = map_value(face_kind_map, record->faces[i].kind);
        }
        return true;
    });
}

void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_wearable_limited_image_t& image =
            stream(m, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE).wearable_limited_image;
        image.timestamp_us = record->timestamp_us;
        // The module's single value and the two values of the first image are packed into one
        // array, in this order. The second image's values have a field of their own.
        image.values[0] = record->value;
        image.values[1] = record->images[0].values[0];
        image.values[2] = record->images[0].values[1];
        std::memcpy(image.second_values, record->images[1].values, sizeof image.second_values);
        // The second copy is tried only if the first succeeded. When the second one fails, the
        // first block is already stored in the message and is freed with it.
        return data_copy(device, record->images[0].data, record->images[0].size, &image.first_image,
                         "MEMORY ALLOCATION FAILED") &&
               data_copy(device, record->images[1].data, record->images[1].size, &image.second_image,
                         "MEMORY ALLOCATION FAILED");
    });
}

void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    bool known = true;
    // Mapped before the fill, so that the unknown state is logged even when the pool has no
    // message for the package.
    const uint32_t state = map_value(foveated_tracking_state_map, record->tracking_state, &known);
    if (!known) PRIS_WARNING(log_of(device), tag(device), "Received unknown wearable foveated tracking state ");
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_wearable_foveated_t& foveated = stream(m, PRP_STREAM_ENUM_WEARABLE_FOVEATED).wearable_foveated;
        foveated.timestamp_us = record->timestamp_us;
        // An unknown state is not written at all, instead of sending the map's fallback; the gaze
        // values of the package are sent all the same.
        if (known) foveated.state = state;
        // Unpacks the flat array three by three: group 0 takes values 0 to 2, group 1 takes 3 to 5
        // and group 2 takes 6 to 8. The tenth value, index 9, stands alone below.
        for (int i = 0; i < 3; ++i)
            foveated.groups[i] = {record->values[3 * i], record->values[3 * i + 1], record->values[3 * i + 2]};
        foveated.value = record->values[9];
        return true;
    });
}

void diagnostics_image_callback(const platmod_stream_diagnostics_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    bool known = true;
    // Types 0 to 2 become 1 to 3. An unknown type is logged and the image is still sent, with type
    // 0, which no known type maps to.
    const uint32_t type = map_value(diagnostics_image_type_map, record->image_type, &known);
    if (!known) PRIS_WARNING(log_of(device), tag(device), "Received unknown diagnostics image type");
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_diagnostics_image_t& image = stream(m, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE).diagnostics_image;
        image.timestamp_us = record->timestamp_us;
        image.a = record->first_value;
        image.b = uint32_t(record->second_value);
        // Clamped to the room of the PRP record, as in copy_wearable_image; the loop below reads
        // no region past it.
        image.region_count = clamped(record->region_count, PRP_IMAGE_REGIONS_MAX);
        for (int32_t i = 0; i < image.region_count; ++i)
            std::memcpy(image.regions[i].values, record->regions[i].values, sizeof image.regions[i].values);
        image.c = type;
        return data_copy(device, record->data, record->size, &image.image, "MEMORY ALLOCATION FAILED");
    });
}

void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        // Set by copy_camera_image from its copy of the bytes; returning it makes a failed
        // allocation release the message instead of queueing an image without data.
        bool ok = false;
        copy_camera_image(device, stream(m, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE).secondary_camera_image, *record,
                          &ok);
        return ok;
    });
}

void primary_camera_image_callback(const platmod_stream_primary_camera_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        bool ok = false;
        copy_camera_image(device, stream(m, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE).primary_camera_image, *record, &ok);
        return ok;
    });
}

void proximity_data_collection_callback(const platmod_stream_proximity_data_collection_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    // Plain values only, so this fill cannot refuse.
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_proximity_data_collection_t& data =
            stream(m, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION).proximity_data_collection;
        data.timestamp_us = record->timestamp_us;
        data.a = record->value1;
        data.b = record->value2;
        data.value = record->value3;
        return true;
    });
}

void wearable_diagnostics_image_callback(const platmod_stream_wearable_diagnostics_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        // The same hand-over of the copy's result as in the camera image callbacks.
        bool ok = false;
        copy_wearable_image(device, stream(m, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE).wearable_diagnostics_image,
                            *record, &ok);
        return ok;
    });
}

void wearable_image_callback(const platmod_stream_wearable_image_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        bool ok = false;
        copy_wearable_image(device, stream(m, PRP_STREAM_ENUM_WEARABLE_IMAGE).wearable_image, *record, &ok);
        return ok;
    });
}

void device_log_callback(const platmod_stream_device_log_group_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_device_log_t& log = stream(m, PRP_STREAM_ENUM_DEVICE_LOG).device_log;
        // A null array counts as no entries whatever the count says, and a longer log is cut to
        // the room of the PRP record, keeping the first entries. With no entries the fill still
        // succeeds and the package is sent.
        const uint32_t count = record->entries != nullptr ? std::min<uint32_t>(record->count, PRP_DEVICE_LOG_ENTRIES_MAX) : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const platmod_device_log_entry_t& entry = record->entries[i];
            log.entries[i].timestamp_us = int64_t(entry.value);
            // An entry without text is kept for its timestamp and is no failure.
            if (entry.text != nullptr) {
                log.entries[i].text = str_dup_pris_malloc(device, entry.text);
                if (log.entries[i].text == nullptr) {
                    PRIS_ERROR(log_of(device), tag(device), "MEMORY ALLOCATION FAILED ");
                    // The count has not reached this entry yet: if the third text cannot be
                    // copied, i is 2 and the count is 2, which covers exactly the two texts that
                    // were stored. Refusing drops the whole log package, not just this entry.
                    return false;
                }
            }
            // Counted as it goes, so that a failure frees what was copied.
            log.count = int32_t(i + 1);
        }
        return true;
    });
}

void absolute_eye_openness_callback(const platmod_stream_absolute_eye_openness_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_stream_absolute_eye_openness_t& openness =
            stream(m, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS).absolute_eye_openness;
        openness.timestamp_us = record->timestamp_us;
        // Each eye pairs its flag with its openness; the openness is copied even when the flag is
        // false.
        openness.eyes[0] = {flag_is_1(record->left_validity), record->left_openness};
        openness.eyes[1] = {flag_is_1(record->right_validity), record->right_openness};
        return true;
    });
}

// --- compound streams ---------------------------------------------------------------

namespace {

// Six groups, each with a flag of its own. Groups 3 and 4 are single values, the others arrays
// whose lengths copy_floats checks at compile time.
void wearable_eye(prp_wearable_eye_t& to, const platmod_wearable_eye_t& from) {
    to.group1_valid = flag_is_1(from.validity1);
    copy_floats(to.group1, from.values1);
    to.group2_valid = flag_is_1(from.validity2);
    copy_floats(to.group2, from.values2);
    to.group3_valid = flag_is_1(from.validity3);
    to.group3 = from.value3;
    to.group4_valid = flag_is_1(from.validity4);
    to.group4 = from.value4;
    to.group5_valid = flag_is_1(from.validity5);
    copy_floats(to.group5, from.values5);
    to.group6_valid = flag_is_1(from.validity6);
    copy_floats(to.group6, from.values6);
}

}  // namespace

void wearable_callback(const platmod_compound_stream_wearable_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    // Too many improvements drop the whole package, unlike the clamped counts of the image and
    // face streams. The test stands before a message is taken, so such a package is logged but not
    // counted as lost, and the loop in the fill can rely on the count staying within the module's
    // array.
    if (record->tracking_improvement_count > PLATMOD_TRACKING_IMPROVEMENTS_MAX) {
        PRIS_WARNING(log_of(device), tag(device), "No of tracking improvements are bigger than the array size");
        return;
    }
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_compound_stream_wearable_t& wearable = compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE).wearable;
        wearable.timestamp_us = record->timestamp_us;
        wearable.value1 = record->value1;
        wearable.value2 = record->value2;
        wearable_eye(wearable.eyes[0], record->left);
        wearable_eye(wearable.eyes[1], record->right);
        wearable.combined1_valid = flag_is_1(record->combined1_validity);
        copy_floats(wearable.combined1, record->combined1);
        wearable.combined2_valid = flag_is_1(record->combined2_validity);
        copy_floats(wearable.combined2, record->combined2);
        // The bound was checked before the fill. An improvement of 0 to 4 is sent as 1 to 5, and
        // an unknown one as 0 in its place, so positions and count stay those of the record.
        for (uint32_t i = 0; i < record->tracking_improvement_count; ++i)
            wearable.values[i] = map_value(tracking_improvement_map, record->tracking_improvements[i]);
        wearable.value_count = int32_t(record->tracking_improvement_count);
        // The record's fifteenth group stands before the improvements; PRP has it after the count.
        wearable.extra_valid = flag_is_1(record->extra_validity);
        wearable.extra = record->extra_value;
        wearable.flags[0] = flag_is_1(record->validity_a);
        wearable.flags[1] = flag_is_1(record->validity_b);
        return true;
    });
}

void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        // A compound stream, but with the record of the gaze origin stream, so the same copy
        // serves it.
        copy_gaze_origin(compound(m, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ).user_position_guide_xyz, *record,
                         flag_is_1);
        return true;
    });
}

void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_compound_stream_wearable_consumer_t& consumer =
            compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER).wearable_consumer;
        consumer.timestamp_us = record->timestamp_us;
        // The pointers put the module's separate left and right records in PRP order, 0 for left
        // and 1 for right, so that one loop body serves both eyes.
        const platmod_wearable_consumer_eye_t* eyes[2] = {&record->left, &record->right};
        for (int e = 0; e < 2; ++e) {
            prp_wearable_consumer_eye_t& eye = consumer.eyes[e];
            eye.group1_valid = flag_is_1(eyes[e]->validity1);
            copy_floats(eye.group1, eyes[e]->values1);
            eye.group2_valid = flag_is_1(eyes[e]->validity2);
            copy_floats(eye.group2, eyes[e]->values2);
            // The per-eye flags are set by any nonzero number, while the validities around them
            // and the record's own flags further down have to be exactly 1. A 2 is therefore true
            // here and false there.
            eye.flags[0] = flag_not_0(eyes[e]->flags[0]);
            eye.flags[1] = flag_not_0(eyes[e]->flags[1]);
        }
        consumer.combined1_valid = flag_is_1(record->combined1_validity);
        copy_floats(consumer.combined1, record->combined1);
        consumer.combined2_valid = flag_is_1(record->combined2_validity);
        copy_floats(consumer.combined2, record->combined2);
        // The third combined group is a single value; the first two are arrays.
        consumer.combined3_valid = flag_is_1(record->combined3_validity);
        consumer.combined3 = record->combined3;
        consumer.flags[0] = flag_is_1(record->flags[0]);
        consumer.flags[1] = flag_is_1(record->flags[1]);
        return true;
    });
}

void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t* record, void* user_data) {
    device_t* device = device_of(user_data);
    if (device == nullptr || record == nullptr) return;
    perform_subscription_callback(device, false, [&](prp_message_t* m) {
        prp_compound_stream_wearable_advanced_t& advanced =
            compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED).wearable_advanced;
        advanced.timestamp_us = record->timestamp_us;
        // The same pairing of eyes as in the consumer record, but with the advanced eye type,
        // whose five groups are laid out differently; the loops cannot be shared.
        const platmod_wearable_advanced_eye_t* eyes[2] = {&record->left, &record->right};
        for (int e = 0; e < 2; ++e) {
            prp_wearable_advanced_eye_t& eye = advanced.eyes[e];
            eye.group1_valid = flag_is_1(eyes[e]->validity1);
            copy_floats(eye.group1, eyes[e]->values1);
            eye.group2_valid = flag_is_1(eyes[e]->validity2);
            copy_floats(eye.group2, eyes[e]->values2);
            eye.group3_valid = flag_is_1(eyes[e]->validity3);
            eye.group3 = eyes[e]->value3;
            eye.group4_valid = flag_is_1(eyes[e]->validity4);
            copy_floats(eye.group4, eyes[e]->values4);
            eye.group5_valid = flag_is_1(eyes[e]->validity5);
            copy_floats(eye.group5, eyes[e]->values5);
            // Nonzero counts as set here, as in the consumer record.
            eye.flags[0] = flag_not_0(eyes[e]->flags[0]);
            eye.flags[1] = flag_not_0(eyes[e]->flags[1]);
        }
        advanced.combined1_valid = flag_is_1(record->combined1_validity);
        copy_floats(advanced.combined1, record->combined1);
        advanced.combined2_valid = flag_is_1(record->combined2_validity);
        copy_floats(advanced.combined2, record->combined2);
        advanced.combined3_valid = flag_is_1(record->combined3_validity);
        advanced.combined3 = record->combined3;
        // Exactly 1 counts as set for the record's own flags, again as in the consumer record.
        advanced.flags[0] = flag_is_1(record->flags[0]);
        advanced.flags[1] = flag_is_1(record->flags[1]);
        return true;
    });
}
