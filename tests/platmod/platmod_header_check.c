/* The contract header, and the streaming client's records that the legacy
 * module fills, must build as plain C99 with every warning an error. */
#include "kavri/kavri_internal.h"
#include "kavri/platmod.h"

static void on_report(platmod_t* module, platmod_device_handle_t device,
                      const platmod_device_list_changed_data_t* data, void* user_data) {
    (void)module;
    (void)device;
    (void)data;
    (void)user_data;
}

int platmod_header_check(void);
int platmod_header_check(void) {
    platmod_device_list_changed_callback_t callback = on_report;
    platmod_create_params_t params = {0};
    platmod_stream_advanced_gaze_t gaze = {0};
    kavri_gaze_raw_t raw = {0};
    kavri_notification_t notification = {0};
    (void)callback;
    (void)params;
    notification.value.state = raw.left.validity == 0;
    return (int)sizeof gaze + (int)sizeof raw + PLATMOD_API_VERSION + (int)PLATMOD_ERROR_UNAUTHORIZED +
           notification.value.state + (int)KAVRI_STREAM_ID_COUNT;
}
