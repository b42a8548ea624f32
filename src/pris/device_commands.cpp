/*
 * Carries out client commands on a device by calling the platform module and turning its answer
 * into a PRP response and error code. Most handlers are thin: they unpack the request, call the
 * module with the service's module and the device's handle, and map the error. Commands that
 * return data pass a receiver function and a target on the stack; the receiver copies the module's
 * data into the response, and the handler then judges the module's error and the copies together.
 * The connect command stands apart, since it pairs the client's two connections and fills in its
 * client record before other state depends on it.
 */
#include "pris/device_commands.h"

#include <algorithm>
#include <cstring>

#include "pris/device.h"
#include "pris/device_subscriptions.h"
#include "pris/pr_ipc_util.h"
#include "pris/pris_log.h"
#include "pris/statistics.h"

namespace {

constexpr const char* source_file = "device_commands";


// The module belongs to the service, while the handle comes from the device's own state; module
// calls on a device need both.
platmod_t* module_of(device_t* device) { return device->service->module; }
platmod_device_handle_t handle_of(device_t* device) { return device_state_get_device_handle(&device->state); }

// Handlers that test the mapped result against PRP_ERROR_ENUM_NO_ERROR rely on success, and
// nothing else, mapping to it.
prp_error_enum_t mapped(platmod_error_t error) { return prp_error_enum_from_platmod_error(error); }

// PRP eye selectors 0 (both), 1 and 2 as the module's eyes, and back.
bool module_eye_from_selector(uint32_t selector, platmod_enabled_eye_t* eye) {
    // An unknown selector returns false and leaves *eye as it was, so callers must test the result
    // before they pass the eye to the module.
    switch (selector) {
        case 0: *eye = PLATMOD_ENABLED_EYE_BOTH; return true;
        case 1: *eye = PLATMOD_ENABLED_EYE_LEFT; return true;
        case 2: *eye = PLATMOD_ENABLED_EYE_RIGHT; return true;
        default: return false;
    }
}

// The eye was written by the module and may hold a value outside the enumeration, so the raw
// number is switched on and anything unknown returns false with *selector untouched. The numbering
// is not the module's: both eyes is 0 here, left 1 and right 2.
bool selector_from_module_eye(const platmod_enabled_eye_t& eye, uint32_t* selector) {
    switch (raw_enum(eye)) {
        case PLATMOD_ENABLED_EYE_LEFT: *selector = 1; return true;
        case PLATMOD_ENABLED_EYE_RIGHT: *selector = 2; return true;
        case PLATMOD_ENABLED_EYE_BOTH: *selector = 0; return true;
        default: return false;
    }
}

// Copies handed back in responses come from the service's allocator and are
// owned by the response message.
struct copier_t {
    device_t* device;
    // Set by a failed allocation and never reset, so the handler can still see the failure after
    // the module call has returned.
    bool failed = false;

    // A null result has two meanings: nothing to copy when size is 0, or no memory. Only `failed`
    // tells them apart, so callers that accept empty data must look at the flag and not at the
    // pointer.
    void* copy(const void* data, size_t size) {
        if (size == 0) return nullptr;
        const pris_custom_alloc_t& allocator = device->service->allocator;
        void* block = allocator.malloc_func(allocator.user_data, size);
        if (block == nullptr) {
            failed = true;
            return nullptr;
        }
        std::memcpy(block, data, size);
        return block;
    }
    // Must go through the same allocator as copy(). The cast is needed because the response
    // structures hold their data as pointers to const.
    void release(const void* block) {
        if (block == nullptr) return;
        const pris_custom_alloc_t& allocator = device->service->allocator;
        allocator.free_func(allocator.user_data, const_cast<void*>(block));
    }
};

// A blob receiver's target: the response's blob, replaced by each call.
struct blob_target_t {
    copier_t copier;
    prp_blob_t* blob;
    // Tells an empty answer from no answer at all, which look the same in the blob: both leave
    // null and size 0.
    bool called = false;
};

// Runs inside the module call, with the handler's target as user data. It has no return value, so
// a failure reaches the handler only through the target's flags.
void receive_blob(const void* data, size_t size, void* user_data) {
    auto* target = static_cast<blob_target_t*>(user_data);
    // Bytes without a pointer cannot be taken.
    if (data == nullptr && size != 0) return;
    // The previous copy goes first and the blob is emptied before the new allocation, so a failed
    // copy leaves an empty blob and not a pointer to freed memory. This needs a blob that the
    // handler set to null before the module call.
    target->copier.release(target->blob->data);
    target->blob->data = nullptr;
    target->blob->size = 0;
    // Set ahead of the size test, so an empty answer counts as an answer, while the rejected call
    // above does not and keeps the earlier blob.
    target->called = true;
    if (size == 0) return;
    void* copy = target->copier.copy(data, size);
    if (copy == nullptr) return;
    target->blob->data = static_cast<const uint8_t*>(copy);
    target->blob->size = size;
}

// The result of a command whose receiver copied: the module's error first,
// then a failed copy (whose copies went already).
prp_error_enum_t with_copies(platmod_error_t error, const copier_t& copier) {
    // The module's error wins when both went wrong: the client then learns why the command failed,
    // not that a copy did.
    if (error != PLATMOD_ERROR_NO_ERROR) return mapped(error);
    return copier.failed ? PRP_ERROR_ENUM_ALLOCATION_FAILED : PRP_ERROR_ENUM_NO_ERROR;
}

// The response doubles as the record of ownership: entries below its count are the ones whose
// copies free_images() releases.
struct image_list_target_t {
    copier_t copier;
    prp_command_diagnostic_images_retrieve_response_t* response;
};

// Clears the whole response after releasing the copies, so calling it again does no harm. The
// count must be valid on entry, which is why the handler zeroes the response before the module can
// call the receiver.
void free_images(image_list_target_t* target) {
    for (int32_t i = 0; i < target->response->count; ++i) target->copier.release(target->response->images[i].data.data);
    std::memset(target->response, 0, sizeof *target->response);
}

void receive_images(const platmod_diagnostic_image_list_t* list, void* user_data) {
    auto* target = static_cast<image_list_target_t*>(user_data);
    // Each call replaces the list of the one before, even when the new list turns out to be null.
    free_images(target);
    if (list == nullptr || list->images == nullptr) return;
    // The response has a fixed array, so a longer list is cut to its first
    // PRP_DIAGNOSTIC_IMAGES_MAX images and a negative count becomes 0.
    const int32_t count = std::clamp<int32_t>(list->count, 0, PRP_DIAGNOSTIC_IMAGES_MAX);
    for (int32_t i = 0; i < count; ++i) {
        const platmod_diagnostic_image_t& image = list->images[i];
        prp_diagnostic_image_t& to = target->response->images[i];
        // An image with a size but no data is passed over without moving the others up. Of three
        // images with a bad second one, the first and third keep indexes 0 and 2, the count ends
        // at 3 and entry 1 stays zeroed; with a bad third one the count ends at 2.
        if (image.data == nullptr && image.size != 0) continue;
        void* copy = target->copier.copy(image.data, size_t(image.size));
        // The flag is tested because an image of size 0 also gives a null copy and is still listed
        // by name. On failure the whole list is dropped, so the client never gets part of it.
        if (target->copier.failed) {
            free_images(target);
            return;
        }
        // The pointer and size are set together, so a null pointer goes with size 0.
        to.data = {static_cast<const uint8_t*>(copy), copy != nullptr ? image.size : 0};
        pr_ipc_util::terminated_strncpy(to.name, image.type, sizeof to.name);
        // Counted as it goes, so that a failure frees what was copied.
        target->response->count = i + 1;
    }
}

// The log counterpart of image_list_target_t, with the same rule: the response's count marks the
// files whose copies have to be released.
struct log_list_target_t {
    copier_t copier;
    prp_command_logs_retrieve_response_t* response;
};

// Needs a zeroed or validly counted response on entry, and leaves it zeroed.
void free_logs(log_list_target_t* target) {
    for (int32_t i = 0; i < target->response->count; ++i) target->copier.release(target->response->files[i].data.data);
    std::memset(target->response, 0, sizeof *target->response);
}

// Follows receive_images() step by step: replace the earlier list, cut to PRP_LOG_FILES_MAX, pass
// over files with a size but no data, and drop everything if one copy fails. A change to one of
// the two probably belongs in the other.
void receive_logs(const platmod_log_file_list_t* list, void* user_data) {
    auto* target = static_cast<log_list_target_t*>(user_data);
    free_logs(target);
    if (list == nullptr || list->files == nullptr) return;
    const int32_t count = std::clamp<int32_t>(list->count, 0, PRP_LOG_FILES_MAX);
    for (int32_t i = 0; i < count; ++i) {
        const platmod_log_file_t& file = list->files[i];
        prp_log_file_t& to = target->response->files[i];
        if (file.data == nullptr && file.size != 0) continue;
        void* copy = target->copier.copy(file.data, size_t(file.size));
        if (target->copier.failed) {
            free_logs(target);
            return;
        }
        pr_ipc_util::terminated_strncpy(to.name, file.name, sizeof to.name);
        to.data = {static_cast<const uint8_t*>(copy), copy != nullptr ? file.size : 0};
        // Raised only once the entry is complete, so free_logs() on a later failure releases this
        // copy too.
        target->response->count = i + 1;
    }
}

}  // namespace

// The result and *error say different things. True means the client's record was filled in and the
// handshake finished; *error is the answer to the client. A failed build version query sets
// PRP_ERROR_ENUM_CONNECTION_FAILED there, yet the handshake still completes and the result is
// true.
bool commands_device_connect(device_t* device, int32_t client_id, pris_handle_t command_handle,
                             pris_handle_t subscription_handle, const prp_command_device_connect_request_t* request,
                             prp_command_device_connect_response_t* response, prp_error_enum_t* error) {
    (void)subscription_handle;  // before the handshake there is no pair yet
    server_t* server = device->server;
    pris_handle_t paired = PRIS_INVALID_HANDLE;
    // Pairing comes first because the rest needs the subscription handle it yields. The failures
    // all give the client the same error and differ only in the log, where a disconnected peer is
    // information and an unknown subscriber is an error.
    switch (server_pair_subscription_client(server, command_handle, request->subscriber_id, &paired)) {
        case SERVER_PAIRING_PAIRED: break;
        case SERVER_PAIRING_SUBSCRIPTION_GONE:
            PRIS_INFO(log_of(device), tag(device),
                      "Connection request from client %d failed, matching subscription client has disconnected",
                      client_id);
            *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
            return false;
        case SERVER_PAIRING_COMMAND_GONE:
            PRIS_INFO(log_of(device), tag(device), "Connection request from client %d failed, client has disconnected",
                      client_id);
            *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
            return false;
        default:
            PRIS_ERROR(log_of(device), tag(device),
                       "Connection request from client %d failed, unable to find matching subscription client",
                       client_id);
            *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
            return false;
    }

    // One byte more than the module's text size and zeroed beforehand, so a text that fills all
    // PLATMOD_TEXT_SIZE bytes is still terminated.
    char build_version[PLATMOD_TEXT_SIZE + 1];
    std::memset(build_version, 0, sizeof build_version);
    if (platmod_get_build_version(module_of(device), build_version) == PLATMOD_ERROR_NO_ERROR) {
        pr_ipc_util::terminated_strncpy(response->build_version, build_version, sizeof response->build_version);
        device_state_copy_state(&device->state, response);
        *error = PRP_ERROR_ENUM_NO_ERROR;
    } else {
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    // The client may have gone since the pairing, so it is looked up again by handle. A non-null
    // client must be given back with server_release_client(); the writes and the statistics call,
    // which takes the client itself, stay between the two.
    command_client_t* client = server_acquire_command_client(server, command_handle);
    if (client == nullptr) {
        PRIS_INFO(log_of(device), tag(device), "Connection request from client %d failed, client has disconnected",
                  client_id);
        return false;
    }
    client->process_id = int32_t(request->process_id);
    // The length is that of the destination, so the request's version field must be at least as
    // large as the client's.
    std::memcpy(client->api_version, request->client_api_version, sizeof client->api_version);
    client->handshake_finished = true;
    client->paired_subscription = paired;
    PRIS_INFO(log_of(device), tag(device),
              "Command client %d finished handshake, connection now valid (paired up with subscription client %d)",
              client_id, int32_t(request->subscriber_id));
    statistics_client_connected(server, command_handle, client, device->command_url, request->field_of_use,
                                client->process_name);
    server_release_client(server, CLIENT_TYPE_COMMAND, command_handle);
    return true;
}

prp_error_enum_t commands_timestamp_get(device_t* device, int64_t* device_time_us) {
    int64_t time_us = 0;
    // The module writes to a local, so the caller's variable changes only on success and may be
    // null when just the error matters.
    const platmod_error_t error = platmod_command_timestamp_get(module_of(device), handle_of(device), &time_us);
    if (error == PLATMOD_ERROR_NO_ERROR && device_time_us != nullptr) *device_time_us = time_us;
    return mapped(error);
}

PRIS_COMMAND_HANDLER(commands_custom) {
    (void)context;
    const prp_command_custom_request_t& custom = request->custom;
    // receive_blob() releases whatever the blob points to, so it has to start out null.
    response->custom.data = {nullptr, 0};
    blob_target_t target = {{device}, &response->custom.data};
    const platmod_error_t error =
        platmod_command_custom_command(module_of(device), handle_of(device), custom.command_id, custom.data.data,
                                       size_t(custom.data.size), receive_blob, &target);
    // The order matters: a module error comes first, then a failed copy, and only then the missing
    // answer. A module that failed may rightly never have called the receiver.
    if (error != PLATMOD_ERROR_NO_ERROR) return mapped(error);
    if (target.copier.failed) return PRP_ERROR_ENUM_ALLOCATION_FAILED;
    if (!target.called) {
        PRIS_ERROR(log_of(device), tag(device),
                   "Plaform module failed to call response receive callback for custom command %u", custom.command_id);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

PRIS_COMMAND_HANDLER(commands_calibration_start) {
    (void)request;
    (void)response;
    const prp_error_enum_t error = mapped(platmod_command_calibration_start(module_of(device), handle_of(device)));
    // The owner is the connection that sent the command, and is recorded only once the module has
    // accepted the start.
    if (error == PRP_ERROR_ENUM_NO_ERROR) device_set_calibration_owner(device, context.command_handle);
    return error;
}

PRIS_COMMAND_HANDLER(commands_calibration_stop) {
    (void)context;
    (void)request;
    (void)response;
    const prp_error_enum_t error = mapped(platmod_command_calibration_stop(module_of(device), handle_of(device)));
    // A stop that the module refuses leaves the owner in place.
    if (error == PRP_ERROR_ENUM_NO_ERROR) device_clear_calibration_owner(device);
    return error;
}

// Like the other calibration handlers that drop the context, this one does not look at the owner.
// The point is passed on as it came, and the module's error is the answer if it does not accept
// it.
PRIS_COMMAND_HANDLER(commands_calibration_collect_data_2d) {
    (void)context;
    (void)response;
    const prp_point2_t& p = request->calibration_collect_data_2d.point;
    return mapped(platmod_command_calibration_collect_data_2d(module_of(device), handle_of(device), p.x, p.y));
}

PRIS_COMMAND_HANDLER(commands_calibration_collect_data_3d) {
    (void)context;
    (void)response;
    const prp_point3_t& p = request->calibration_collect_data_3d.point;
    return mapped(platmod_command_calibration_collect_data_3d(module_of(device), handle_of(device), p.x, p.y, p.z));
}

PRIS_COMMAND_HANDLER(commands_calibration_discard_data_2d) {
    (void)context;
    (void)response;
    const prp_point2_t& p = request->calibration_discard_data_2d.point;
    return mapped(platmod_command_calibration_discard_data_2d(module_of(device), handle_of(device), p.x, p.y));
}

PRIS_COMMAND_HANDLER(commands_calibration_discard_data_3d) {
    (void)context;
    (void)response;
    const prp_point3_t& p = request->calibration_discard_data_3d.point;
    return mapped(platmod_command_calibration_discard_data_3d(module_of(device), handle_of(device), p.x, p.y, p.z));
}

PRIS_COMMAND_HANDLER(commands_calibration_clear) {
    (void)context;
    (void)request;
    (void)response;
    return mapped(platmod_command_calibration_clear(module_of(device), handle_of(device)));
}

PRIS_COMMAND_HANDLER(commands_calibration_compute_and_apply) {
    (void)context;
    (void)request;
    (void)response;
    return mapped(platmod_command_calibration_compute_and_apply(module_of(device), handle_of(device)));
}

PRIS_COMMAND_HANDLER(commands_calibration_retrieve) {
    (void)context;
    (void)request;
    response->calibration_retrieve.data = {nullptr, 0};
    blob_target_t target = {{device}, &response->calibration_retrieve.data};
    const platmod_error_t error =
        platmod_command_calibration_retrieve(module_of(device), handle_of(device), receive_blob, &target);
    // Unlike commands_custom(), this does not ask whether the receiver was called: success without
    // a call gives the client an empty blob.
    return with_copies(error, target.copier);
}

PRIS_COMMAND_HANDLER(commands_calibration_apply) {
    (void)context;
    (void)response;
    // The module reads straight from the request's blob; no copy is made for the call.
    const prp_blob_t& blob = request->calibration_apply.data;
    return mapped(platmod_command_calibration_apply(module_of(device), handle_of(device), blob.data, size_t(blob.size)));
}

PRIS_COMMAND_HANDLER(commands_diagnostic_images_retrieve) {
    (void)context;
    (void)request;
    // Zeroed before the module call because receive_images() begins by releasing the entries that
    // the count covers.
    std::memset(&response->diagnostic_images_retrieve, 0, sizeof response->diagnostic_images_retrieve);
    image_list_target_t target = {{device}, &response->diagnostic_images_retrieve};
    const platmod_error_t error =
        platmod_command_diagnostic_images_retrieve(module_of(device), handle_of(device), receive_images, &target);
    return with_copies(error, target.copier);
}

PRIS_COMMAND_HANDLER(commands_logs_retrieve) {
    (void)context;
    (void)request;
    // The same precondition as for images: free_logs() trusts the count from its first call on.
    std::memset(&response->logs_retrieve, 0, sizeof response->logs_retrieve);
    log_list_target_t target = {{device}, &response->logs_retrieve};
    const platmod_error_t error =
        platmod_command_log_files_retrieve(module_of(device), handle_of(device), receive_logs, &target);
    return with_copies(error, target.copier);
}

PRIS_COMMAND_HANDLER(commands_face_id_enroll_clear) {
    (void)context;
    (void)response;
    const uint32_t value = request->face_id_enroll_clear.value;
    return mapped(platmod_command_face_id_enroll_clear(module_of(device), handle_of(device), &value));
}

PRIS_COMMAND_HANDLER(commands_face_id_enroll) {
    (void)context;
    const uint32_t value = request->face_id_enroll.value;
    // Starts above 3, so a success that left the status unwritten also answers 5. Written statuses
    // 0 to 3 become 1 to 4; a status of 2, for example, is sent as 3.
    uint32_t status = UINT32_MAX;
    const platmod_error_t error = platmod_command_face_id_enroll(module_of(device), handle_of(device), &value, &status);
    // A failed enrolment may not have written the status: it reads as the unknown one.
    response->face_id_enroll.value = error == PLATMOD_ERROR_NO_ERROR && status <= 3 ? status + 1 : 5;
    return mapped(error);
}

PRIS_COMMAND_HANDLER(commands_calibration_collect_data_per_eye_2d) {
    (void)context;
    const prp_command_calibration_collect_data_per_eye_2d_request_t& r = request->calibration_collect_data_per_eye_2d;
    platmod_enabled_eye_t requested = PLATMOD_ENABLED_EYE_BOTH;
    if (!module_eye_from_selector(r.eye, &requested)) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // Starts outside the known eyes, so a module that reports success without naming an eye yields
    // PRP_ERROR_ENUM_INTERNAL and not a plausible but false selector.
    platmod_enabled_eye_t collected = platmod_enabled_eye_t(-1);
    const prp_error_enum_t error = mapped(platmod_command_calibration_collect_data_per_eye_2d(
        module_of(device), handle_of(device), requested, &collected, r.point.x, r.point.y));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    return selector_from_module_eye(collected, &response->calibration_collect_data_per_eye_2d.eye)
               ? PRP_ERROR_ENUM_NO_ERROR
               : PRP_ERROR_ENUM_INTERNAL;
}

PRIS_COMMAND_HANDLER(commands_calibration_discard_data_per_eye_2d) {
    (void)context;
    (void)response;
    const prp_command_calibration_discard_data_per_eye_2d_request_t& r = request->calibration_discard_data_per_eye_2d;
    platmod_enabled_eye_t requested = PLATMOD_ENABLED_EYE_BOTH;
    if (!module_eye_from_selector(r.eye, &requested)) return PRP_ERROR_ENUM_INTERNAL;
    return mapped(platmod_command_calibration_discard_data_per_eye_2d(module_of(device), handle_of(device), requested,
                                                                       r.point.x, r.point.y));
}

PRIS_COMMAND_HANDLER(commands_calibration_compute_and_apply_per_eye) {
    (void)context;
    (void)request;
    // Preset to no known eye for the same reason as in the per-eye collection. The response's
    // selector is written only when the module succeeded and named an eye.
    platmod_enabled_eye_t calibrated = platmod_enabled_eye_t(-1);
    const prp_error_enum_t error =
        mapped(platmod_command_calibration_compute_and_apply_per_eye(module_of(device), handle_of(device), &calibrated));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    return selector_from_module_eye(calibrated, &response->calibration_compute_and_apply_per_eye.eye)
               ? PRP_ERROR_ENUM_NO_ERROR
               : PRP_ERROR_ENUM_INTERNAL;
}

PRIS_COMMAND_HANDLER(commands_force_frame_sequence) {
    (void)context;
    (void)response;
    // The values travel unsigned but the module takes them signed, so 0xFFFFFFFF arrives as -1.
    const uint32_t* values = request->force_frame_sequence.values;
    return mapped(platmod_command_force_frame_sequence(module_of(device), handle_of(device), int32_t(values[0]),
                                                       int32_t(values[1])));
}

PRIS_COMMAND_HANDLER(commands_set_algo_box_mode) {
    (void)context;
    (void)response;
    // The mode is not range checked here; if the module refuses it, its mapped error is the
    // answer.
    return mapped(platmod_command_set_algo_box_mode(module_of(device), handle_of(device),
                                                    int32_t(request->set_algo_box_mode.mode)));
}
