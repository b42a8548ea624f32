// What the platform module reported about one device, translated once into PRP
// numbering: capability lists, device information, geometry mounting, the
// module's handle of the device and whether its server must shut down.
#pragma once

#include <cstdint>

#include "kavri/platmod.h"
#include "kavri/pris.h"
#include "prp/prp_types.h"
#include "sif/sif.h"

// One queued device-list change: the reported handle and the module's record.
struct device_list_change_data_t {
    uint64_t device_handle;
    platmod_device_list_changed_data_t record;
};

struct device_state_t {
    sif_mutex* mutex;  // NULL: the state works unlocked
    // What DEVICE_CONNECT answers, the build version aside: the firmware flag,
    // the capability lists, device information and geometry mounting.
    prp_command_device_connect_response_t report;
    uint64_t device_handle;
    bool pending_shutdown;
    // Where a record that does not fit is reported.
    const pris_log_t* log;
    const char* tag;
};

// Module numbering to PRP numbering; 0 has no counterpart.
extern const prp_property_enum_t prp_property_from_platmod_property[PLATMOD_PROPERTY_COUNT];
extern const prp_command_enum_t prp_command_enum_from_platmod_command[PLATMOD_COMMAND_COUNT];
extern const uint8_t prp_stream_enum_from_platmod_stream[PLATMOD_STREAM_COUNT];
extern const prp_compound_stream_enum_t
    prp_compound_stream_enum_from_platmod_compound_stream[PLATMOD_COMPOUND_STREAM_COUNT];

bool device_state_create(sif_ctx* context, device_state_t* state, const pris_log_t* log = nullptr,
                         const char* tag = nullptr);
void device_state_destroy(device_state_t* state);
// Counts outside [0, 256] (members [0, 32]) are clamped, duplicates skipped, a
// list stops at its capacity with one warning, texts are copied terminated.
void device_state_connect(device_state_t* state, const device_list_change_data_t* change);
void device_state_reset(device_state_t* state, uint64_t handle);
void device_state_reset_pending_shutdown(device_state_t* state);
// Listen: the handle differs from the invalid one. Shutdown: the pending flag,
// which is cleared (reported once).
void device_state_check_states(device_state_t* state, uint64_t invalid_handle, bool* listen, bool* shutdown);
bool device_state_get_pending_shutdown(device_state_t* state);
uint64_t device_state_get_device_handle(device_state_t* state);
void device_state_copy_state(device_state_t* state, prp_command_device_connect_response_t* response);
bool device_state_command_supported(device_state_t* state, prp_command_enum_t command);
bool device_state_property_get_supported(device_state_t* state, prp_property_enum_t property);
bool device_state_property_set_supported(device_state_t* state, prp_property_enum_t property);
bool device_state_property_enumeration_supported(device_state_t* state, prp_property_enum_t property);
