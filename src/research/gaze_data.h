// The gaze-family stream modules: gaze data, HMD gaze data, user position guide
// and eye openness. Receivers run inside the device's processing step on the
// pump thread: they drop samples going backwards, stamp them from the clock
// model, build the layer's record and queue it; the pump then calls every
// callback of the tracker with it.
#pragma once

#include <cstdint>

#include "kavri/kavri_records.h"
#include "kavri/kavri_research.h"
#include "research/stream_registry.h"

extern "C" {

// A registration's key and the function that frees its user data with it.
typedef struct stream_callback_key {
    stream_key_t key;
    void (*free_function)(void* user_data);
} stream_callback_key;

// Each returns a research status; a key whose free function is set with NULL user
// data is refused with KAVRI_RYN_STATUS_INVALID_PARAMETER. Taken (may be NULL) is
// set to 1 once the registry owns the registration's user data, whatever the
// status: it frees it then, and a caller must not; 0 leaves it the caller's.
int gaze_data_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynGazeDataCallback callback, void* user_data,
                               const stream_callback_key* key, int* taken);
int gaze_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key);
int hmd_gaze_data_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynHmdGazeDataCallback callback,
                                   void* user_data, const stream_callback_key* key, int* taken);
int hmd_gaze_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key);
int user_position_guide_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynUserPositionGuideCallback callback,
                                         void* user_data, const stream_callback_key* key, int* taken);
int user_position_guide_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key);
int eye_openness_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeOpennessDataCallback callback,
                                  void* user_data);
int eye_openness_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeOpennessDataCallback callback);

// The receivers the streaming client calls; the user data is the callback id.
void gaze_data_receiver(const kavri_gaze_data_t* data, void* callback_id);
void hmd_gaze_data_receiver(const kavri_wearable_advanced_data_t* data, void* callback_id);
void user_position_guide_receiver(const kavri_user_position_guide_t* data, void* callback_id);
void eye_openness_receiver(const kavri_absolute_eye_openness_t* data, void* callback_id);

// The records as the receivers build them.
void gaze_data_convert(const kavri_gaze_data_t* data, int64_t system_time_stamp, KavriRynGazeData* gaze,
                       KavriRynUserPositionGuide* guide);
void hmd_gaze_data_convert(const kavri_wearable_advanced_data_t* data, int64_t system_time_stamp,
                           KavriRynHmdGazeData* gaze);
void user_position_guide_convert(const kavri_user_position_guide_t* data, KavriRynUserPositionGuide* guide);
void eye_openness_convert(const kavri_absolute_eye_openness_t* data, int64_t system_time_stamp,
                          KavriRynEyeOpennessData* openness);

// The callback id of the tracker in the module's registry, or -1.
int32_t gaze_data_callback_id(KavriRynEyeTracker* eyetracker);
int32_t user_position_guide_callback_id(KavriRynEyeTracker* eyetracker);
int32_t hmd_gaze_data_callback_id(KavriRynEyeTracker* eyetracker);
int32_t eye_openness_callback_id(KavriRynEyeTracker* eyetracker);
// 1 when the tracker's entry in the gaze registry holds a registration of the
// kind (META_DATA_KIND_GAZE_DATA, or the user position guide riding on gaze).
int gaze_data_carries(KavriRynEyeTracker* eyetracker, int32_t kind);

int gaze_data_initialize(void);
void gaze_data_terminate(void);
}
