// Device notifications as the layer's notifications, and the research display
// area of three corners.
#pragma once

#include "kavri/kavri_research.h"
#include "kavri/kavri_types.h"

extern "C" {

// The corners in the layer's order: top left, bottom left, top right.
typedef struct display_area_coordinates {
    KavriResearchPoint3D top_left;
    KavriResearchPoint3D bottom_left;
    KavriResearchPoint3D top_right;
} display_area_coordinates;

void display_area_convert_coordinates_to_display_area(const display_area_coordinates* coordinates,
                                                      KavriResearchDisplayArea* display_area);
// The streaming client's corners (top left, top right, bottom left) in the layer's order.
display_area_coordinates display_area_coordinates_from_vl(const kavri_display_area_t* display_area);

// Fills the type and value (the time stamp is set at delivery); a type the layer
// does not name is logged and becomes KAVRI_RYN_NOTIFICATION_NOT_DELIVERED.
void convert_vl_notification(const kavri_notification_t* from, KavriRynNotification* to);
}
