// The command handlers: each reads a PRP command request, calls the platform
// module's command with the device's handle, and writes the PRP response; the
// result is the response's error. The device-connect handler completes a
// client's handshake instead.
#pragma once

#include <cstdint>

#include "pris/pris_handle.h"
#include "prp/prp_types.h"

struct device_t;

// Who asked: the requester's transport id, its command handle and its pair's
// subscription handle.
struct command_context_t {
    int32_t client_id;
    pris_handle_t command_handle;
    pris_handle_t subscription_handle;
};

typedef prp_error_enum_t (*command_handler_t)(device_t* device, const command_context_t& context,
                                              const prp_command_request_union_t* request,
                                              prp_command_response_union_t* response);

// Pairs the command client with the subscription client its request names and
// answers with the device's capabilities; false (no response, the pair is
// dropped) when the handshake cannot complete.
bool commands_device_connect(device_t* device, int32_t client_id, pris_handle_t command_handle,
                             pris_handle_t subscription_handle, const prp_command_device_connect_request_t* request,
                             prp_command_device_connect_response_t* response, prp_error_enum_t* error);

// The device clock for a TIMESTAMP_GET of the timesync channel.
prp_error_enum_t commands_timestamp_get(device_t* device, int64_t* device_time_us);

// The handlers of the other commands. Calibration start records the requester
// as the calibration owner; stop clears it.
#define PRIS_COMMAND_HANDLER(name)                                                                       \
    prp_error_enum_t name(device_t* device, const command_context_t& context,                           \
                          const prp_command_request_union_t* request, prp_command_response_union_t* response)
PRIS_COMMAND_HANDLER(commands_custom);
PRIS_COMMAND_HANDLER(commands_calibration_start);
PRIS_COMMAND_HANDLER(commands_calibration_stop);
PRIS_COMMAND_HANDLER(commands_calibration_collect_data_2d);
PRIS_COMMAND_HANDLER(commands_calibration_collect_data_3d);
PRIS_COMMAND_HANDLER(commands_calibration_discard_data_2d);
PRIS_COMMAND_HANDLER(commands_calibration_discard_data_3d);
PRIS_COMMAND_HANDLER(commands_calibration_clear);
PRIS_COMMAND_HANDLER(commands_calibration_compute_and_apply);
PRIS_COMMAND_HANDLER(commands_calibration_retrieve);
PRIS_COMMAND_HANDLER(commands_calibration_apply);
PRIS_COMMAND_HANDLER(commands_diagnostic_images_retrieve);
PRIS_COMMAND_HANDLER(commands_logs_retrieve);
PRIS_COMMAND_HANDLER(commands_face_id_enroll_clear);
PRIS_COMMAND_HANDLER(commands_face_id_enroll);
PRIS_COMMAND_HANDLER(commands_calibration_collect_data_per_eye_2d);
PRIS_COMMAND_HANDLER(commands_calibration_discard_data_per_eye_2d);
PRIS_COMMAND_HANDLER(commands_calibration_compute_and_apply_per_eye);
PRIS_COMMAND_HANDLER(commands_force_frame_sequence);
PRIS_COMMAND_HANDLER(commands_set_algo_box_mode);
