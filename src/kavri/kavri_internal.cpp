// The exported internal calls: internal and custom streams, custom commands,
// retrievals and queries.
#include <algorithm>
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

constexpr const char* source_file = "kavri_internal";

prp_command_request_union_t zero_request() {
    prp_command_request_union_t request;
    // The whole union is cleared, not just the member a caller fills next, so bytes outside that
    // member are sent as zero and not as stack leftovers.
    std::memset(&request, 0, sizeof request);
    return request;
}

// The custom-stream table is changed only with the device mutex held, and
// under the callback mutex too, so delivery never reads it half-changed.
int32_t find_custom_stream(const kavri_callback_table_t& table, uint32_t id) {
    // Only the first custom_stream_count slots are live; whatever lies past them is ignored. The
    // result is a slot index, or -1 when the id is not there, so callers must test the sign and
    // not for zero: slot 0 is a valid find.
    for (int32_t i = 0; i < table.custom_stream_count; ++i)
        if (table.custom_streams[i].custom_stream_id == id) return i;
    return -1;
}

// Packs the caller's callback and user_data into the one context pointer that kavri_command takes.
// It lives on the stack of kavri_send_custom_command, so it is valid only until that call returns.
struct custom_command_context {
    kavri_custom_command_callback_t callback;
    void* user_data;
};

void deliver_custom_answer(const prp_command_response_union_t* response, void* context) {
    const auto* c = static_cast<const custom_command_context*>(context);
    // The answer's bytes are passed on by pointer without a copy, so a callback that wants to keep
    // them has to copy them itself.
    c->callback(response->custom.data.data, size_t(response->custom.data.size), c->user_data);
}

struct images_context {
    kavri_diagnostic_images_callback_t callback;
    void* user_data;
};

void deliver_diagnostic_images(const prp_command_response_union_t* response, void* context) {
    const auto* c = static_cast<const images_context*>(context);
    // The callback runs exactly once per answer, even when the count comes to 0; a count of -1,
    // for example, is raised to 0 and reported as no images.
    const prp_command_diagnostic_images_retrieve_response_t& in = response->diagnostic_images_retrieve;
    // In-process answers are not decoded: the count is held to the room here.
    const int32_t count = std::clamp<int32_t>(in.count, 0, KAVRI_DIAGNOSTIC_IMAGES_MAX);
    kavri_diagnostic_image_t images[KAVRI_DIAGNOSTIC_IMAGES_MAX];
    // Entries past the count stay zero, so a callback that reads too far finds null data and size
    // 0 and not stack contents.
    std::memset(images, 0, sizeof images);
    for (int32_t i = 0; i < count; ++i) {
        images[i].size = in.images[i].data.size;
        images[i].data = in.images[i].data.data;
        // The bound is the size of the source name, not of the destination, so the type field must
        // be no smaller than name; keep that true if either struct changes.
        terminated_string_copy(images[i].type, in.images[i].name, sizeof in.images[i].name);
    }
    // The array is local to this function and its data pointers lead into the response, so the
    // callback must copy whatever it needs after it returns.
    c->callback(count, images, c->user_data);
}

struct logs_context {
    kavri_log_file_callback_t callback;
    void* user_data;
};

// Unlike the diagnostic images, which arrive in one call, each file gets a callback of its own. An
// answer with three files makes three calls, and one with none makes no call at all, so the caller
// learns of that case only from the returned error code.
void deliver_log_files(const prp_command_response_union_t* response, void* context) {
    const auto* c = static_cast<const logs_context*>(context);
    const prp_command_logs_retrieve_response_t& in = response->logs_retrieve;
    const int32_t count = std::clamp<int32_t>(in.count, 0, KAVRI_LOG_FILES_MAX);
    // The name is copied so that it ends within its field whatever the peer put there.
    char name[sizeof in.files[0].name];
    kavri_log_file_t file;
    // The same name buffer and file struct serve every round. A callback that keeps the pointer it
    // was given would see the next file's name there, and a dangling pointer once the loop ends.
    for (int32_t i = 0; i < count; ++i) {
        terminated_string_copy(name, in.files[i].name, sizeof name);
        file = {name, in.files[i].data.data, in.files[i].data.size};
        c->callback(&file, c->user_data);
    }
}

// strnlen returns the field size when it meets no terminator, so the strict comparison proves that
// one lies inside the field. In a field of 4 bytes, "abc" gives 3 and fits, while four letters
// with no terminator give 4 and do not.
bool text_fits(const char* text, size_t field) { return strnlen(text, field) < field; }

kavri_supported_t answer(bool supported) { return supported ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED; }

// Capabilities 1 to 9, from the device's lists.
kavri_supported_t listed_capability(kavri_device_t* device, int32_t capability) {
    // Each capability is judged by the kind of access it needs: a command that can be sent, a
    // property that can be set, or one that sends notifications. A property that can only be read
    // does not count for the notification cases.
    switch (capability) {
        case KAVRI_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES_RETRIEVE:
            return answer(command_supported(device, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE));
        case KAVRI_INTERNAL_CAPABILITY_REMOTE_WAKE:
            return answer(property_set_supported(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE));
        case KAVRI_INTERNAL_CAPABILITY_POWER_SAVE:
            return answer(property_set_supported(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE));
        case KAVRI_INTERNAL_CAPABILITY_FACE_ID:
            // All five parts must be there: both commands, the parameters for setting as well as
            // reading, and the readable state. A device that lacks just one of them is reported as
            // not supporting the capability.
            return answer(command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL) &&
                          command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR) &&
                          property_set_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS) &&
                          property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS) &&
                          property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_STATE));
        case KAVRI_INTERNAL_CAPABILITY_LOGS_RETRIEVE:
            return answer(command_supported(device, PRP_COMMAND_ENUM_LOGS_RETRIEVE));
        case KAVRI_INTERNAL_CAPABILITY_PRESENCE:
            return answer(property_notification_supported(device, PRP_PROPERTY_ENUM_PRESENCE));
        case KAVRI_INTERNAL_CAPABILITY_FAULTS:
            return answer(property_notification_supported(device, PRP_PROPERTY_ENUM_FAULTS));
        case KAVRI_INTERNAL_CAPABILITY_WARNINGS:
            return answer(property_notification_supported(device, PRP_PROPERTY_ENUM_WARNINGS));
        case KAVRI_INTERNAL_CAPABILITY_AMBIENT_LIGHT_LEVEL:
            return answer(property_notification_supported(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL));
        default:
            // A value outside the cases is answered as not supported and not as an error, so a
            // caller may ask about a capability this code does not know.
            return KAVRI_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- streams

KAVRI_EXPORT kavri_error_t kavri_diagnostics_image_subscribe(kavri_device_t* device,
                                                             kavri_diagnostics_image_callback_t callback,
                                                             void* user_data) {
    // This stream has a KAVRI_STREAM_ identifier and so goes through kavri_stream_subscribe, while
    // the streams made by the macro below go through kavri_internal_stream_subscribe.
    return KAVRI_RESULT(
        device, kavri_stream_subscribe(device, KAVRI_STREAM_DIAGNOSTICS_IMAGE, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_diagnostics_image_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_DIAGNOSTICS_IMAGE));
}

// Makes both exported functions of one stream, so the pair cannot end up naming different streams.
// With device_log as the name it defines kavri_device_log_subscribe and
// kavri_device_log_unsubscribe. Nothing in the macro checks that the callback type belongs to the
// stream, so match them with care.
#define KAVRI_INTERNAL_STREAM_PAIR(name, stream, callback_type)                                                  \
    KAVRI_EXPORT kavri_error_t kavri_##name##_subscribe(kavri_device_t* device, callback_type callback,          \
                                                        void* user_data) {                                       \
        return KAVRI_RESULT(device,                                                                              \
                            kavri_internal_stream_subscribe(device, stream, any_callback(callback), user_data)); \
    }                                                                                                            \
    KAVRI_EXPORT kavri_error_t kavri_##name##_unsubscribe(kavri_device_t* device) {                              \
        return KAVRI_RESULT(device, kavri_internal_stream_unsubscribe(device, stream));                          \
    }

KAVRI_INTERNAL_STREAM_PAIR(wearable_diagnostics_image, KAVRI_INTERNAL_STREAM_WEARABLE_DIAGNOSTICS_IMAGE,
                           kavri_wearable_image_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(wearable_image, KAVRI_INTERNAL_STREAM_WEARABLE_IMAGE, kavri_wearable_image_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(device_log, KAVRI_INTERNAL_STREAM_DEVICE_LOG, kavri_device_log_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(absolute_eye_openness, KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS,
                           kavri_absolute_eye_openness_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(image_collection, KAVRI_INTERNAL_STREAM_IMAGE_COLLECTION, kavri_image_collection_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(proximity_data_collection, KAVRI_INTERNAL_STREAM_PROXIMITY_DATA_COLLECTION,
                           kavri_proximity_data_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(low_frequency_head_position, KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION,
                           kavri_head_position_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(low_frequency_head_rotation, KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION,
                           kavri_head_rotation_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(multiple_faces, KAVRI_INTERNAL_STREAM_MULTIPLE_FACES, kavri_multiple_faces_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(wearable_limited_image, KAVRI_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE,
                           kavri_wearable_limited_image_callback_t)
KAVRI_INTERNAL_STREAM_PAIR(wearable_entrance_pupil_position, KAVRI_INTERNAL_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION,
                           kavri_wearable_entrance_pupil_position_callback_t)

#undef KAVRI_INTERNAL_STREAM_PAIR

// The requests run with only the device mutex held (see
// device_stream_subscribe); the table changes under the callback mutex.
KAVRI_EXPORT kavri_error_t kavri_custom_stream_subscribe(kavri_device_t* device,
                                                         kavri_custom_stream_callback_t callback,
                                                         uint32_t custom_stream_id, void* user_data) {
    // A null device is turned away before anything else, because the next steps reach through it
    // for the api and the mutex.
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Tested before the device mutex is taken, for the reason given in
    // kavri_custom_stream_unsubscribe.
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (!supports_internal_stream(device, KAVRI_INTERNAL_STREAM_CUSTOM))
        return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    kavri_callback_table_t& table = device->callbacks;
    // The four lambdas are the check, the start request, the recording and its undoing. None of
    // them takes the callback mutex, so the rule that the table changes under it rests on
    // subscribe_recorded.
    return subscribe_recorded(
        device,
        [&] {
            // The duplicate test comes before the room test, so an id already in a full table
            // gives ALREADY_SUBSCRIBED and not TOO_MANY_SUBSCRIBERS. An id can have one callback
            // per device, even if the second subscriber passes a different one.
            if (find_custom_stream(table, custom_stream_id) >= 0)
                return KAVRI_RESULT(device, KAVRI_ERROR_ALREADY_SUBSCRIBED);
            // This test guards the unchecked write in the recording step, which uses the count as
            // its index.
            if (table.custom_stream_count >= KAVRI_CUSTOM_STREAMS_MAX)
                return KAVRI_RESULT(device, KAVRI_ERROR_TOO_MANY_SUBSCRIBERS);
            return KAVRI_ERROR_NO_ERROR;
        },
        [&] {
            const prp_error_enum_t started = prp_client_custom_stream_start(device->prp, custom_stream_id);
            // Not sent: recorded all the same, the reconnection starts it.
            if (started == PRP_ERROR_ENUM_CONNECTION_FAILED) return KAVRI_ERROR_NO_ERROR;
            return KAVRI_RESULT(device, kavri_error_from_prp_error_enum(started));
        },
        [&] {
            // The new entry goes just past the live ones: with a count of 2 it fills slot 2 and
            // the count becomes 3. Undoing only lowers the count again, which is right only while
            // the new entry is still the last one.
            table.custom_streams[table.custom_stream_count++] = {custom_stream_id, any_callback(callback), user_data};
        },
        [&] { --table.custom_stream_count; });
}

KAVRI_EXPORT kavri_error_t kavri_custom_stream_unsubscribe(kavri_device_t* device, uint32_t custom_stream_id) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Before the device mutex: a callback holding it (a retrieval's), or a
    // stream callback while another thread subscribes, would wait on it for good.
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    if (!supports_internal_stream(device, KAVRI_INTERNAL_STREAM_CUSTOM))
        return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    {
        // This lock covers only the table change. It is released at the end of the block, before
        // the stop request, so that request runs with the device mutex alone.
        callback_lock callbacks(device);
        kavri_callback_table_t& table = device->callbacks;
        const int32_t at = find_custom_stream(table, custom_stream_id);
        if (at < 0) return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUBSCRIBED);
        // The last live entry moves into the gap, so the order of entries is not kept. With a
        // count of 3 and the match in slot 0, slot 2 is copied to slot 0 and the count drops to 2.
        // If the match is itself last, it is copied onto itself.
        table.custom_streams[at] = table.custom_streams[--table.custom_stream_count];
        // The count has already dropped, so it now indexes the vacated slot. Clearing it leaves no
        // stale callback or user_data pointer behind.
        table.custom_streams[table.custom_stream_count] = {0, nullptr, nullptr};
    }
    // The entry is already gone and is not put back if the request fails. After such an error a
    // second call for the same id returns NOT_SUBSCRIBED.
    const prp_error_enum_t stopped = prp_client_custom_stream_stop(device->prp, custom_stream_id);
    // Without a connection there is nothing left to stop, and with the record removed a
    // reconnection has no entry from which to start the stream again.
    if (stopped == PRP_ERROR_ENUM_CONNECTION_FAILED) return KAVRI_ERROR_NO_ERROR;
    return KAVRI_RESULT(device, kavri_error_from_prp_error_enum(stopped));
}

// ---------------------------------------------------------------- commands

KAVRI_EXPORT kavri_error_t kavri_send_custom_command(kavri_device_t* device, uint32_t command_id, const void* data,
                                                     size_t size, kavri_custom_command_callback_t callback,
                                                     void* user_data) {
    // An empty payload is refused, and so is a missing callback, because deliver_custom_answer
    // calls it without a test.
    if (data == nullptr || size == 0 || callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request = zero_request();
    // The request points at the caller's bytes and does not copy them, so they must stay unchanged
    // while the command runs.
    request.custom = {command_id, {static_cast<const uint8_t*>(data), uint64_t(size)}};
    custom_command_context context = {callback, user_data};
    return KAVRI_RESULT(device,
                        kavri_command(device, PRP_COMMAND_ENUM_CUSTOM, &request, deliver_custom_answer, &context));
}

KAVRI_EXPORT kavri_error_t kavri_diagnostic_images_retrieve(kavri_device_t* device,
                                                            kavri_diagnostic_images_callback_t callback,
                                                            void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // The context is a local variable, so the delivery has to happen before kavri_command returns.
    images_context context = {callback, user_data};
    return KAVRI_RESULT(device, kavri_command(device, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, nullptr,
                                              deliver_diagnostic_images, &context));
}

KAVRI_EXPORT kavri_error_t kavri_logs_retrieve(kavri_device_t* device, kavri_log_file_callback_t callback,
                                               void* user_data) {
    // Checked here because deliver_log_files would otherwise call through a null pointer at the
    // first file.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    logs_context context = {callback, user_data};
    return KAVRI_RESULT(device,
                        kavri_command(device, PRP_COMMAND_ENUM_LOGS_RETRIEVE, nullptr, deliver_log_files, &context));
}

KAVRI_EXPORT kavri_error_t kavri_force_frame_sequence(kavri_device_t* device, int32_t first, int32_t second) {
    prp_command_request_union_t request = zero_request();
    // The signed arguments are converted modulo 2^32, so -1 goes out as 4294967295. No range is
    // checked on this side.
    request.force_frame_sequence = {{uint32_t(first), uint32_t(second)}};
    return KAVRI_RESULT(device,
                        kavri_command(device, PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE, &request, nullptr, nullptr));
}

KAVRI_EXPORT kavri_error_t kavri_set_algo_box_mode(kavri_device_t* device, int32_t mode) {
    prp_command_request_union_t request = zero_request();
    // The mode is passed on unchecked, with the same conversion of negative values as in
    // kavri_force_frame_sequence.
    request.set_algo_box_mode = {uint32_t(mode)};
    return KAVRI_RESULT(device, kavri_command(device, PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE, &request, nullptr, nullptr));
}

// ----------------------------------------------------------------- queries

KAVRI_EXPORT kavri_error_t kavri_internal_capability_supported(kavri_device_t* device,
                                                               kavri_internal_capability_t capability,
                                                               kavri_supported_t* supported) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Only negative values are invalid. A positive value without a case in listed_capability
    // succeeds with KAVRI_NOT_SUPPORTED.
    if (supported == nullptr || int32_t(capability) < 0) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The lists do not cover this one capability, so it is asked of the legacy module. With no
    // module the call itself returns NOT_SUPPORTED and leaves *supported unwritten, so callers
    // must look at the error code before the answer.
    if (capability != KAVRI_INTERNAL_CAPABILITY_EYEBALL_CENTER) {
        *supported = listed_capability(device, capability);
        return KAVRI_ERROR_NO_ERROR;
    }
    // Only a legacy tracker tells.
    if (device->module == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
    return KAVRI_RESULT(device, legacy_eyeball_center_supported(device, supported));
}

KAVRI_EXPORT kavri_error_t kavri_internal_stream_supported(kavri_device_t* device, kavri_internal_stream_t stream,
                                                           kavri_supported_t* supported) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (supported == nullptr || int32_t(stream) < 0) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    *supported = answer(supports_internal_stream(device, stream));
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_get_device_info_internal(kavri_device_t* device, kavri_device_info_internal_t* info) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (info == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    // The texts come from the response kept since connecting, so no request is sent here.
    const prp_type_device_info_internal_t& in = device->connect_response.device_info_internal;
    // Both fields are tested before either is copied, so on failure info is left untouched and not
    // half filled.
    if (!text_fits(in.text1, sizeof in.text1) || !text_fits(in.text2, sizeof in.text2))
        return KAVRI_RESULT(device, KAVRI_ERROR_INTERNAL);
    terminated_string_copy(info->text1, in.text1, sizeof info->text1);
    terminated_string_copy(info->text2, in.text2, sizeof info->text2);
    return KAVRI_ERROR_NO_ERROR;
}

KAVRI_EXPORT kavri_error_t kavri_set_display_info(kavri_device_t* device, const kavri_display_info_t* info) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // Arguments and callback state are still checked, so a faulty call gets its own error and not
    // the general refusal below.
    if (info == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return KAVRI_RESULT(device, KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    // No device takes display information.
    return KAVRI_RESULT(device, KAVRI_ERROR_NOT_SUPPORTED);
}

// Takes the api and not a device, hence KAVRI_API_RESULT. The refusal is the same for every value
// of allowed.
KAVRI_EXPORT kavri_error_t kavri_set_fw_upgrade_allowed(kavri_api_t* api, int32_t allowed) {
    (void)allowed;
    return KAVRI_API_RESULT(api, KAVRI_ERROR_NOT_SUPPORTED);
}

}  // extern "C"
