// Eye images, raw or as GIF pictures. The receiver copies each region whose
// geometry fits the image's data into pixels of its own and queues the image;
// the pump then calls every raw callback with each region and every GIF callback
// with the region encoded once for all of them.
#pragma once

#include "kavri/kavri_records.h"
#include "kavri/kavri_research.h"

#include <cstdint>

extern "C" {

int eye_image_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback, void* user_data);
int eye_image_stream_subscribe_as_gif(KavriRynEyeTracker* eyetracker, KavriRynEyeImageGifCallback callback,
                                      void* user_data);
int eye_image_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback);
int eye_image_stream_unsubscribe_as_gif(KavriRynEyeTracker* eyetracker, KavriRynEyeImageGifCallback callback);

// The streaming client's receiver; the user data is the callback id.
void eye_image_receiver(const kavri_diagnostics_image_t* image, void* callback_id);
// 1 when the region can be copied out of the image: width, height and bytes per
// pixel at least 1, a stride of 0 or at least the width, and the last pixel
// inside the data.
int eye_image_region_fits(const kavri_diagnostics_image_t* image, int region);
int32_t eye_image_callback_id(KavriRynEyeTracker* eyetracker);
// Copies the regions that fit into pixels from malloc (at most four records,
// in order); the number copied, and through skipped the number refused.
int eye_image_copy_regions(const kavri_diagnostics_image_t* image, int64_t system_time_stamp,
                           KavriRynEyeImage* regions, int* skipped);

int eye_images_initialize(void);
void eye_images_terminate(void);
}
