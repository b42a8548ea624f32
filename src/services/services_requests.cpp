// The link's requests, one per service operation.
#include <cstring>

#include "services/services.h"
#include "services/services_internal.h"

using services_detail::feature_request;
using services_detail::response_target_t;

namespace {

// Short lists of stream kinds go out from the stack, longer ones from the allocator.
enum { STREAM_LIST_ON_STACK = 32 };

// Widens a list of stream kinds to the int32_t array that the request takes. Up to 32 entries sit
// in on_stack without an allocation; 33 or more come from the allocator reached through api. After
// a short fill, values points into the object itself, so a copy would point at the original's
// array: do not copy or return a filled one.
struct stream_list_t {
    int32_t on_stack[STREAM_LIST_ON_STACK];
    int32_t* values;
    // Kept from fill so that the destructor frees through the same owner that allocated.
    kavri_api_t* api;

    // Returns false for a negative count, a null list with a positive count, or a failed
    // allocation. An empty list may be null and succeeds, leaving values at on_stack.
    bool fill(kavri_api_t* owner, const vlsp_stream_t* kinds, int32_t count) {
        api = owner;
        // Set before the checks, so that after an early return the destructor finds on_stack and
        // frees nothing.
        values = on_stack;
        if (count < 0 || (count > 0 && kinds == nullptr)) return false;
        if (count > STREAM_LIST_ON_STACK) {
            values = static_cast<int32_t*>(
                internal_api_alloc(api, sizeof(int32_t) * static_cast<size_t>(count)));
            if (values == nullptr) return false;
        }
        for (int32_t i = 0; i < count; ++i) values[i] = static_cast<int32_t>(kinds[i]);
        return true;
    }
    // Null covers an object that was never filled or whose allocation failed; on_stack does not
    // belong to the allocator.
    ~stream_list_t() {
        if (values != nullptr && values != on_stack) internal_api_free(api, values);
    }
};

}  // namespace

extern "C" {

// Supplies the feature, the expected response code, a target and the encoder call; feature_request
// passes the codec, id and receiver into the lambda. Nothing here writes headpose_active directly:
// its address and the value true travel in the target.
services_error_t services_headpose_start(services_t* link) {
    if (link == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    response_target_t target = {};
    target.flag = &link->headpose_active;
    target.flag_value = true;
    return feature_request(
        link, SERVICES_FEATURE_HEADPOSE, VLSP_MESSAGE_RESPONSE_HEADPOSE_START, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_headpose_start(codec, id, receiver, user);
        });
}

// Targets the same flag as services_headpose_start, with the value false, so the two must keep
// using the same feature and field.
services_error_t services_headpose_stop(services_t* link) {
    if (link == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    response_target_t target = {};
    target.flag = &link->headpose_active;
    target.flag_value = false;
    return feature_request(
        link, SERVICES_FEATURE_HEADPOSE, VLSP_MESSAGE_RESPONSE_HEADPOSE_STOP, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_headpose_stop(codec, id, receiver, user);
        });
}

// Works as services_headpose_start does, but with its own feature and flag, so the two
// subscriptions are tracked apart.
services_error_t services_device_list_change_start(services_t* link) {
    if (link == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    response_target_t target = {};
    target.flag = &link->device_list_changes_active;
    target.flag_value = true;
    return feature_request(
        link, SERVICES_FEATURE_DEVICE_LIST_CHANGES, VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START,
        &target, [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_device_list_changes_start(codec, id, receiver, user);
        });
}

// Pairs with services_device_list_change_start through the same flag and feature, but expects its
// own response code.
services_error_t services_device_list_change_stop(services_t* link) {
    if (link == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    response_target_t target = {};
    target.flag = &link->device_list_changes_active;
    target.flag_value = false;
    return feature_request(
        link, SERVICES_FEATURE_DEVICE_LIST_CHANGES, VLSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP,
        &target, [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_device_list_changes_stop(codec, id, receiver, user);
        });
}

services_error_t services_get_display_info(services_t* link, services_display_info_t* out) {
    if (out == nullptr) return SERVICES_ERROR_INTERNAL;
    // Filled only from a whole answer, so that a failure leaves the caller's record as it was.
    services_display_info_t info = {};
    // The target points at the local info, which is read as soon as feature_request returns, so
    // the answer has to be in place by then.
    response_target_t target = {};
    target.display = &info;
    services_error_t result = feature_request(
        link, SERVICES_FEATURE_DISPLAY_INFO, VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_get_display_info(codec, id, receiver, user);
        });
    if (result == SERVICES_ERROR_NO_ERROR) *out = info;
    return result;
}

// Converts both lists before anything is sent: if either fails, SERVICES_ERROR_INTERNAL comes back
// and no request goes out. Either list may be empty, for example started_count 2 with stopped null
// and stopped_count 0.
services_error_t services_notify_stream_status(services_t* link, const vlsp_stream_t* started,
                                               int32_t started_count, const vlsp_stream_t* stopped,
                                               int32_t stopped_count) {
    if (link == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // The braces null both values pointers. If on.fill fails, the || skips off.fill, yet the
    // destructor of off still tests its pointer.
    stream_list_t on = {}, off = {};
    if (!on.fill(link->api, started, started_count) || !off.fill(link->api, stopped, stopped_count)) {
        return SERVICES_ERROR_INTERNAL;
    }
    // No field is set, so the caller learns nothing from the reply but the result code.
    response_target_t target = {};
    return feature_request(
        link, SERVICES_FEATURE_NOTIFY_STREAM_STATUS, VLSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS,
        &target, [&](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_notify_stream_status(codec, id, on.values, started_count,
                                                     off.values, stopped_count, receiver, user);
        });
}

// The callback is not called here; it travels in the target together with its user data.
services_error_t services_list_devices(services_t* link, services_list_devices_callback_t callback,
                                       void* user_data) {
    response_target_t target = {};
    target.device_callback = callback;
    target.device_user_data = user_data;
    return feature_request(
        link, SERVICES_FEATURE_LIST_DEVICES, VLSP_MESSAGE_RESPONSE_LIST_DEVICES, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_list_devices(codec, id, receiver, user);
        });
}

services_error_t services_set_fw_upgrade_allowed(services_t* link, bool allowed) {
    response_target_t target = {};
    // The request takes an int32_t, so the flag goes out as exactly 1 or 0.
    const int32_t value = allowed ? 1 : 0;
    return feature_request(
        link, SERVICES_FEATURE_FW_UPGRADE_ALLOWED, VLSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED,
        &target, [&](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_set_fw_upgrade_allowed(codec, id, value, receiver, user);
        });
}

services_error_t services_send_statistics(services_t* link, const char* key, const char* value) {
    // Checked before the request is made, because the encoder gets both pointers just as the
    // caller passed them.
    if (key == nullptr || value == nullptr) return SERVICES_ERROR_INTERNAL;
    response_target_t target = {};
    return feature_request(
        link, SERVICES_FEATURE_STATISTICS, VLSP_MESSAGE_RESPONSE_SEND_STATISTICS, &target,
        [&](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_send_statistics(codec, id, key, value, receiver, user);
        });
}

// The count pointer is required, while the profiles array is optional: without one the target gets
// capacity 0 and still carries count.
services_error_t services_profile_enumerate(services_t* link, int* count,
                                            services_profile_t* profiles, int capacity) {
    if (count == nullptr) return SERVICES_ERROR_INTERNAL;
    response_target_t target = {};
    target.profiles = profiles;
    // A null array or a capacity of zero or less becomes 0. A null array with capacity 8 gives 0,
    // as does a real array with -1; a real array with 4 gives 4.
    target.capacity = profiles != nullptr && capacity > 0 ? capacity : 0;
    target.count = count;
    return feature_request(
        link, SERVICES_FEATURE_PROFILES, VLSP_MESSAGE_RESPONSE_LIST_PROFILES, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_list_profiles(codec, id, receiver, user);
        });
}

services_error_t services_profile_set_active(services_t* link, const services_profile_t* profile) {
    if (profile == nullptr) return SERVICES_ERROR_INTERNAL;
    // Starts zeroed and is filled field by field, since the caller's profile and the wire profile
    // are separate types. The name copy is bounded by the destination's size, not the source's.
    vlsp_profile_t wire = {};
    terminated_string_copy(wire.name, profile->name, sizeof wire.name);
    wire.kind = profile->kind;
    response_target_t target = {};
    return feature_request(
        link, SERVICES_FEATURE_PROFILES, VLSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE, &target,
        [&](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_set_current_profile(codec, id, &wire, receiver, user);
        });
}

services_error_t services_profile_get_active(services_t* link, services_profile_t* out) {
    if (out == nullptr) return SERVICES_ERROR_INTERNAL;
    // Receives the answer in place of the caller's record, which is written only on success, as in
    // services_get_display_info.
    services_profile_t profile = {};
    response_target_t target = {};
    target.profile = &profile;
    services_error_t result = feature_request(
        link, SERVICES_FEATURE_PROFILES, VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE, &target,
        [](vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver, void* user) {
            return vlsp_request_get_current_profile(codec, id, receiver, user);
        });
    if (result == SERVICES_ERROR_NO_ERROR) *out = profile;
    return result;
}

}  // extern "C"
