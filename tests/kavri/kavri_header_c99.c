/* The public streaming-client headers compile as C99 with -pedantic -Werror. */
#include "kavri/kavri.h"
#include "kavri/kavri_advanced.h"
#include "kavri/kavri_config.h"
#include "kavri/kavri_internal.h"
#include "kavri/kavri_records.h"
#include "kavri/kavri_streams.h"
#include "kavri/kavri_types.h"
#include "kavri/kavri_wearable.h"

/* Builds values of several client types in plain C, assigns through their nested members and binds
   kavri_api_create to a fully spelled-out pointer type, so a renamed field or a changed signature
   stops the compile. */
int kavri_header_c99_check(void);

static void on_gaze(const kavri_gaze_point_t* point, void* user_data) {
    (void)point;
    (void)user_data;
}

int kavri_header_c99_check(void) {
    kavri_notification_t notification;
    kavri_track_box_t box;
    kavri_device_info_t info;
    kavri_supported_t supported = KAVRI_SUPPORTED;
    kavri_gaze_point_callback_t callback = on_gaze;
    kavri_error_t (*create)(kavri_api_t**, const kavri_custom_alloc_t*, const kavri_custom_log_t*) = kavri_api_create;
    notification.value.display_area.top_left.x = 1.0f;
    box.back_lower_right.z = 2.0f;
    info.serial_number[0] = '\0';
    (void)callback;
    (void)create;
    /* The sum uses the locals so that warnings about unused ones stay quiet; the number itself
       carries no meaning. */
    return (int)sizeof notification + (int)sizeof box + (int)supported + info.serial_number[0];
}
