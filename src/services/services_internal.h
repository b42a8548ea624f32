// What the link's source files share: one request's exchange on the command
// channel.
#pragma once

#include <cstdint>
#include <type_traits>

#include "services/services.h"

namespace services_detail {

// Where a response's content goes; only the members of the awaited code are used.
struct response_target_t {
    services_display_info_t* display;
    services_profile_t* profiles;
    int capacity;
    int* count;
    services_profile_t* profile;
    services_list_devices_callback_t device_callback;
    void* device_user_data;
    // Set to `flag_value` on success, still under the command mutex.
    bool* flag;
    bool flag_value;
};

// Builds the request with the given id and hands the frame to the receiver.
typedef int (*write_fn_t)(void* context, vlsp_context_t* codec, int32_t id,
                          vlsp_data_receiver_t receiver, void* receiver_user_data);

// Takes the next transaction id, sends and waits for the response of that id
// and code. The caller holds the command channel.
services_error_t send_and_wait(services_t* link, int32_t expected_code, response_target_t* target,
                               write_fn_t write, void* write_context);
// The same under the command mutex, after the feature test.
services_error_t request(services_t* link, services_feature_t feature, int32_t expected_code,
                         response_target_t* target, write_fn_t write, void* write_context);

template <typename Write>
int call_writer(void* context, vlsp_context_t* codec, int32_t id, vlsp_data_receiver_t receiver,
                void* receiver_user_data) {
    return (*static_cast<Write*>(context))(codec, id, receiver, receiver_user_data);
}

template <typename Write>
services_error_t exchange(services_t* link, int32_t expected_code, response_target_t* target,
                          Write&& write) {
    using W = std::remove_reference_t<Write>;
    return send_and_wait(link, expected_code, target, call_writer<W>, &write);
}

template <typename Write>
services_error_t feature_request(services_t* link, services_feature_t feature,
                                 int32_t expected_code, response_target_t* target, Write&& write) {
    using W = std::remove_reference_t<Write>;
    return request(link, feature, expected_code, target, call_writer<W>, &write);
}

}  // namespace services_detail
