// Subscribe and unsubscribe calls of every stream: the lower layer checks and
// hands over to the stream modules, the research layer converts.
#include "research/research_streams.h"

#include <cstdlib>

#include "research/eye_images.h"
#include "research/gaze_data.h"
#include "research/research_call.h"
#include "research/time_synchronization_data.h"

namespace {

using research_call::initialized;

int check(KavriRynEyeTracker* t, const void* callback) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (t == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return KAVRI_RYN_STATUS_OK;
}

template <typename F>
const void* as_pointer(F* f) {
    return reinterpret_cast<const void*>(f);
}

stream_callback_key key_of(const KavriRynCallbackWrapperDescription* d) {
    if (d == nullptr) return {nullptr, nullptr};
    return {reinterpret_cast<stream_key_t>(d->key_callback), d->free_function};
}


// The lower _full calls; taken tells whether the registry owns the user data.
template <typename Callback,
          int (*Module)(KavriRynEyeTracker*, Callback, void*, const stream_callback_key*, int*)>
int subscribe_full(KavriRynEyeTracker* t, Callback callback, void* user_data,
                   const KavriRynCallbackWrapperDescription* description, int* taken) {
    *taken = 0;
    const int status = check(t, as_pointer(callback));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    const stream_callback_key key = key_of(description);
    return Module(t, callback, user_data, description != nullptr ? &key : nullptr, taken);
}

template <typename Callback,
          int (*Module)(KavriRynEyeTracker*, Callback, void*, const stream_callback_key*, int*)>
int subscribe_full_untold(KavriRynEyeTracker* t, Callback callback, void* user_data,
                          const KavriRynCallbackWrapperDescription* description) {
    int taken = 0;
    return subscribe_full<Callback, Module>(t, callback, user_data, description, &taken);
}

constexpr auto subscribe_gaze = subscribe_full<KavriRynGazeDataCallback, gaze_data_stream_subscribe>;
constexpr auto subscribe_hmd = subscribe_full<KavriRynHmdGazeDataCallback, hmd_gaze_data_stream_subscribe>;
constexpr auto subscribe_guide =
    subscribe_full<KavriRynUserPositionGuideCallback, user_position_guide_stream_subscribe>;

// Lower calls that only check and forward.
template <typename Callback, int (*Module)(KavriRynEyeTracker*, Callback, void*)>
int subscribe_plain(KavriRynEyeTracker* t, Callback callback, void* user_data) {
    const int status = check(t, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status : Module(t, callback, user_data);
}

template <typename Callback, int (*Module)(KavriRynEyeTracker*, Callback)>
int unsubscribe_plain(KavriRynEyeTracker* t, Callback callback) {
    const int status = check(t, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status : Module(t, callback);
}

// Keyed removal of the converting-capable modules.
template <typename Callback, int (*Module)(KavriRynEyeTracker*, stream_key_t)>
int unsubscribe_keyed(KavriRynEyeTracker* t, Callback callback) {
    const int status = check(t, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status : Module(t, as_pointer(callback));
}

// The wrapper is the registry's once it took the registration, even when the
// subscription could not be queued after that: it frees it with the entry.
template <typename Application, typename Layer>
int subscribe_converting(KavriRynEyeTracker* t, Application callback, void* user_data, Layer converting,
                         int (*lower)(KavriRynEyeTracker*, Layer, void*, const KavriRynCallbackWrapperDescription*,
                                      int*)) {
    const int status = check(t, as_pointer(callback));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    auto* w = static_cast<research_callback_wrapper*>(std::malloc(sizeof(research_callback_wrapper)));
    if (w == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    w->callback = reinterpret_cast<void (*)(void)>(callback);
    w->user_data = user_data;
    const KavriRynCallbackWrapperDescription description = {reinterpret_cast<void (*)(void)>(callback),
                                                            free_callback_wrapper};
    int taken = 0;
    const int result = lower(t, converting, w, &description, &taken);
    if (result != KAVRI_RYN_STATUS_OK && taken == 0) free_callback_wrapper(w);
    return result;
}

}  // namespace

extern "C" {

void research_gaze_sample_convert(const KavriRynGazeData* from, KavriResearchGazeSample* to) {
    to->left = from->left;
    to->right = from->right;
    to->device_time_stamp = from->device_time_stamp;
    to->system_time_stamp = from->system_time_stamp;
}

// Groups G1 (direction), G3 (pupil diameter), G2 (origin), G4 (pupil position).
void convert_hmd_eye(const KavriRynHmdGazeEye& from, KavriResearchHmdGazeEye& to) {
    to.gaze_direction = from.gaze_direction;
    to.gaze_direction_validity = from.gaze_direction_validity;
    to.pupil_diameter = from.pupil_diameter;
    to.pupil_diameter_validity = from.pupil_diameter_validity;
    to.gaze_origin = from.gaze_origin;
    to.gaze_origin_validity = from.gaze_origin_validity;
    to.pupil_position = from.pupil_position;
    to.pupil_position_validity = from.pupil_position_validity;
}

void research_hmd_gaze_sample_convert(const KavriRynHmdGazeData* from, KavriResearchHmdGazeSample* to) {
    convert_hmd_eye(from->left, to->left);
    convert_hmd_eye(from->right, to->right);
    to->device_time_stamp = from->device_time_stamp;
    to->system_time_stamp = from->system_time_stamp;
}

void research_user_position_sample_convert(const KavriRynUserPositionGuide* from,
                                           KavriResearchUserPositionSample* to) {
    to->left_position = from->left_position;
    to->left_validity = from->left_validity;
    to->right_position = from->right_position;
    to->right_validity = from->right_validity;
}

void gaze_data_callback_wrapper(KavriRynGazeData* gaze_data, void* wrapper) {
    const auto* w = static_cast<const research_callback_wrapper*>(wrapper);
    KavriResearchGazeSample sample;
    research_gaze_sample_convert(gaze_data, &sample);
    reinterpret_cast<KavriResearchGazeDataCallback>(w->callback)(&sample, w->user_data);
}

void hmd_gaze_data_callback_wrapper(KavriRynHmdGazeData* gaze_data, void* wrapper) {
    const auto* w = static_cast<const research_callback_wrapper*>(wrapper);
    KavriResearchHmdGazeSample sample;
    research_hmd_gaze_sample_convert(gaze_data, &sample);
    reinterpret_cast<KavriResearchHmdGazeDataCallback>(w->callback)(&sample, w->user_data);
}

void user_position_guide_callback_wrapper(KavriRynUserPositionGuide* user_position_guide, void* wrapper) {
    const auto* w = static_cast<const research_callback_wrapper*>(wrapper);
    KavriResearchUserPositionSample sample;
    research_user_position_sample_convert(user_position_guide, &sample);
    reinterpret_cast<KavriResearchUserPositionGuideCallback>(w->callback)(&sample, w->user_data);
}

void free_callback_wrapper(void* wrapper) { std::free(wrapper); }

// ----------------------------------------------------------------- gaze data

KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data_full(KavriRynEyeTracker* eyetracker,
                                                       KavriRynGazeDataCallback callback, void* user_data,
                                                       const KavriRynCallbackWrapperDescription* description) {
    return subscribe_full_untold<KavriRynGazeDataCallback, gaze_data_stream_subscribe>(eyetracker, callback,
                                                                                        user_data, description);
}

KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker, KavriRynGazeDataCallback callback,
                                                  void* user_data) {
    return kavri_ryn_subscribe_to_gaze_data_full(eyetracker, callback, user_data, nullptr);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                      KavriRynGazeDataCallback callback) {
    return unsubscribe_keyed<KavriRynGazeDataCallback, gaze_data_stream_unsubscribe>(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker,
                                                       KavriResearchGazeDataCallback callback, void* user_data) {
    return subscribe_converting(eyetracker, callback, user_data, gaze_data_callback_wrapper, subscribe_gaze);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchGazeDataCallback callback) {
    return unsubscribe_keyed<KavriResearchGazeDataCallback, gaze_data_stream_unsubscribe>(eyetracker, callback);
}

// ------------------------------------------------------- user position guide

KAVRI_EXPORT int kavri_ryn_subscribe_to_user_position_guide_full(
    KavriRynEyeTracker* eyetracker, KavriRynUserPositionGuideCallback callback, void* user_data,
    const KavriRynCallbackWrapperDescription* description) {
    return subscribe_full_untold<KavriRynUserPositionGuideCallback, user_position_guide_stream_subscribe>(
        eyetracker, callback, user_data, description);
}

KAVRI_EXPORT int kavri_ryn_subscribe_to_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                            KavriRynUserPositionGuideCallback callback,
                                                            void* user_data) {
    return kavri_ryn_subscribe_to_user_position_guide_full(eyetracker, callback, user_data, nullptr);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                KavriRynUserPositionGuideCallback callback) {
    return unsubscribe_keyed<KavriRynUserPositionGuideCallback, user_position_guide_stream_unsubscribe>(eyetracker,
                                                                                                      callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                 KavriResearchUserPositionGuideCallback callback,
                                                                 void* user_data) {
    return subscribe_converting(eyetracker, callback, user_data, user_position_guide_callback_wrapper,
                                subscribe_guide);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_user_position_guide(KavriRynEyeTracker* eyetracker,
                                                                     KavriResearchUserPositionGuideCallback callback) {
    return unsubscribe_keyed<KavriResearchUserPositionGuideCallback, user_position_guide_stream_unsubscribe>(
        eyetracker, callback);
}

// ------------------------------------------------------------- HMD gaze data

KAVRI_EXPORT int kavri_ryn_subscribe_to_hmd_gaze_data_full(KavriRynEyeTracker* eyetracker,
                                                           KavriRynHmdGazeDataCallback callback, void* user_data,
                                                           const KavriRynCallbackWrapperDescription* description) {
    return subscribe_full_untold<KavriRynHmdGazeDataCallback, hmd_gaze_data_stream_subscribe>(
        eyetracker, callback, user_data, description);
}

KAVRI_EXPORT int kavri_ryn_subscribe_to_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                      KavriRynHmdGazeDataCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_hmd_gaze_data_full(eyetracker, callback, user_data, nullptr);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                          KavriRynHmdGazeDataCallback callback) {
    return unsubscribe_keyed<KavriRynHmdGazeDataCallback, hmd_gaze_data_stream_unsubscribe>(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchHmdGazeDataCallback callback,
                                                           void* user_data) {
    return subscribe_converting(eyetracker, callback, user_data, hmd_gaze_data_callback_wrapper, subscribe_hmd);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_hmd_gaze_data(KavriRynEyeTracker* eyetracker,
                                                               KavriResearchHmdGazeDataCallback callback) {
    return unsubscribe_keyed<KavriResearchHmdGazeDataCallback, hmd_gaze_data_stream_unsubscribe>(eyetracker,
                                                                                               callback);
}

// ------------------------------------------------ time-synchronisation data

KAVRI_EXPORT int kavri_ryn_subscribe_to_time_synchronization_data(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynTimeSynchronizationDataCallback callback,
                                                                  void* user_data) {
    return subscribe_plain<KavriRynTimeSynchronizationDataCallback, time_synchronization_data_stream_subscribe>(
        eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback) {
    return unsubscribe_plain<KavriRynTimeSynchronizationDataCallback, time_synchronization_data_stream_unsubscribe>(
        eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_time_synchronization_data(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_time_synchronization_data(
    KavriRynEyeTracker* eyetracker, KavriRynTimeSynchronizationDataCallback callback) {
    return kavri_ryn_unsubscribe_from_time_synchronization_data(eyetracker, callback);
}

// -------------------------------------------------------------- eye openness

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_openness(KavriRynEyeTracker* eyetracker,
                                                     KavriRynEyeOpennessDataCallback callback, void* user_data) {
    return subscribe_plain<KavriRynEyeOpennessDataCallback, eye_openness_stream_subscribe>(eyetracker, callback,
                                                                                          user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_openness(KavriRynEyeTracker* eyetracker,
                                                         KavriRynEyeOpennessDataCallback callback) {
    return unsubscribe_plain<KavriRynEyeOpennessDataCallback, eye_openness_stream_unsubscribe>(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_eye_openness(KavriRynEyeTracker* eyetracker,
                                                          KavriRynEyeOpennessDataCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_eye_openness(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_openness(KavriRynEyeTracker* eyetracker,
                                                              KavriRynEyeOpennessDataCallback callback) {
    return kavri_ryn_unsubscribe_from_eye_openness(eyetracker, callback);
}

// ---------------------------------------------------------------- eye images

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback,
                                                  void* user_data) {
    return subscribe_plain<KavriRynEyeImageCallback, eye_image_stream_subscribe>(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image(KavriRynEyeTracker* eyetracker,
                                                      KavriRynEyeImageCallback callback) {
    return unsubscribe_plain<KavriRynEyeImageCallback, eye_image_stream_unsubscribe>(eyetracker, callback);
}

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                         KavriRynEyeImageGifCallback callback, void* user_data) {
    return subscribe_plain<KavriRynEyeImageGifCallback, eye_image_stream_subscribe_as_gif>(eyetracker, callback,
                                                                                          user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                             KavriRynEyeImageGifCallback callback) {
    return unsubscribe_plain<KavriRynEyeImageGifCallback, eye_image_stream_unsubscribe_as_gif>(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker,
                                                       KavriRynEyeImageCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_eye_image(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_image(KavriRynEyeTracker* eyetracker,
                                                           KavriRynEyeImageCallback callback) {
    return kavri_ryn_unsubscribe_from_eye_image(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                              KavriRynEyeImageGifCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_eye_image_as_gif(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                                  KavriRynEyeImageGifCallback callback) {
    return kavri_ryn_unsubscribe_from_eye_image_as_gif(eyetracker, callback);
}

// ------------------------------------------------------------- stream errors

KAVRI_EXPORT int kavri_research_subscribe_to_stream_errors(KavriRynEyeTracker* eyetracker,
                                                           KavriRynStreamErrorCallback callback, void* user_data) {
    return kavri_ryn_subscribe_to_stream_errors(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_stream_errors(KavriRynEyeTracker* eyetracker,
                                                               KavriRynStreamErrorCallback callback) {
    return kavri_ryn_unsubscribe_from_stream_errors(eyetracker, callback);
}
}
