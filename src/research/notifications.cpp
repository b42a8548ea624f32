// Notification conversion and the display area of three corners.
#include "research/notifications.h"

#include <cmath>
#include <cstring>

#include "research/ryn_internal.h"

namespace {

// Converts the streaming client's notifications into the layer's: the target is cleared, then the
// source type picks the target type and, for some types, a value. A changed display area takes two
// steps, first to three corners in the layer's order, then to the full area with its derived
// corner, width and height. No state is kept between calls, and the pointers passed in must be
// valid.
KavriResearchPoint3D point(const kavri_point3d_t& p) { return {p.x, p.y, p.z}; }

// Straight-line distance in three dimensions, so width and height also hold for a tilted display.
float distance(const KavriResearchPoint3D& a, const KavriResearchPoint3D& b) {
    return std::sqrt(std::pow(a.x - b.x, 2.0f) + std::pow(a.y - b.y, 2.0f) + std::pow(a.z - b.z, 2.0f));
}

}  // namespace

extern "C" {

void display_area_convert_coordinates_to_display_area(const display_area_coordinates* c,
                                                      KavriResearchDisplayArea* d) {
    d->bottom_left = c->bottom_left;
    d->top_left = c->top_left;
    d->top_right = c->top_right;
    d->height = distance(c->top_left, c->bottom_left);
    d->width = distance(c->top_left, c->top_right);
    // The fourth corner completes a parallelogram: bottom left plus the step along the top edge.
    // With top left (0, 300, 0), top right (500, 300, 0) and bottom left (0, 0, 0) it is (500, 0,
    // 0), with height 300 and width 500.
    d->bottom_right = {c->top_right.x - c->top_left.x + c->bottom_left.x,
                       c->top_right.y - c->top_left.y + c->bottom_left.y,
                       c->top_right.z - c->top_left.z + c->bottom_left.z};
}

display_area_coordinates display_area_coordinates_from_vl(const kavri_display_area_t* a) {
    // Filled by position, so the order must match the struct; swapping the last two would exchange
    // width and height.
    return {point(a->top_left), point(a->bottom_left), point(a->top_right)};
}

void convert_vl_notification(const kavri_notification_t* from, KavriRynNotification* to) {
    // Types that set no value below then carry zeros instead of whatever the caller's memory held.
    std::memset(to, 0, sizeof *to);
    switch (from->type) {
        case KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED:
            // Only state 1 counts as entered; every other state is reported as left.
            to->notification_type = from->value.state == 1 ? KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_ENTERED
                                                           : KAVRI_RYN_NOTIFICATION_CALIBRATION_MODE_LEFT;
            break;
        case KAVRI_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED:
            to->notification_type = KAVRI_RYN_NOTIFICATION_CALIBRATION_CHANGED;
            break;
        case KAVRI_NOTIFICATION_TYPE_TRACK_BOX_CHANGED:
            to->notification_type = KAVRI_RYN_NOTIFICATION_TRACK_BOX_CHANGED;
            break;
        // The braces give the corners their own scope, since a later case label may not jump past
        // their initialisation.
        case KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED: {
            to->notification_type = KAVRI_RYN_NOTIFICATION_DISPLAY_AREA_CHANGED;
            const display_area_coordinates c = display_area_coordinates_from_vl(&from->value.display_area);
            display_area_convert_coordinates_to_display_area(&c, &to->value.display_area);
            break;
        }
        case KAVRI_NOTIFICATION_TYPE_FRAMERATE_CHANGED:
            to->notification_type = KAVRI_RYN_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED;
            to->value.gaze_output_frequency = from->value.float_value;
            break;
        case KAVRI_NOTIFICATION_TYPE_FACE_TYPE_CHANGED:
            to->notification_type = KAVRI_RYN_NOTIFICATION_EYE_TRACKING_MODE_CHANGED;
            break;
        case KAVRI_NOTIFICATION_TYPE_FAULTS_CHANGED:
        case KAVRI_NOTIFICATION_TYPE_WARNINGS_CHANGED:
            to->notification_type = from->type == KAVRI_NOTIFICATION_TYPE_FAULTS_CHANGED
                                        ? KAVRI_RYN_NOTIFICATION_DEVICE_FAULTS
                                        : KAVRI_RYN_NOTIFICATION_DEVICE_WARNINGS;
            std::memcpy(to->value.text, from->value.string, KAVRI_RYN_NOTIFICATION_TEXT_SIZE);
            // The device's text is terminated within its field; a copy stays so.
            to->value.text[KAVRI_RYN_NOTIFICATION_TEXT_SIZE - 1] = '\0';
            break;
        // Recognised but not passed on; unlike the default case, these leave no log line.
        case KAVRI_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED:
        case KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED:
        case KAVRI_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED:
            to->notification_type = KAVRI_RYN_NOTIFICATION_NOT_DELIVERED;
            break;
        default:
            log_message(0, "Unknown notification type (%d) received from velmo!", from->type);
            to->notification_type = KAVRI_RYN_NOTIFICATION_NOT_DELIVERED;
            break;
    }
}
}
