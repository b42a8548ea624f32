// Subscribe and unsubscribe calls of every stream: the lower layer checks and
// hands over to the stream modules, the research layer converts.
#include "research/research_streams.h"

#include <cstdlib>

#include "research/eye_images.h"
#include "research/gaze_data.h"
#include "research/research_call.h"

namespace {

using research_call::initialized;

// Shared entry check of the stream calls. Initialization is tested first, so before it even NULL
// arguments are answered "not initialized".
int check(KavriRynEyeTracker* t, const void* callback) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (t == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return KAVRI_RYN_STATUS_OK;
}

// Gives callbacks of different types one common form, used for the NULL test in check and as the
// identity of a subscription when unsubscribing.
template <typename F>
const void* as_pointer(F* f) {
    return reinterpret_cast<const void*>(f);
}

// Builds the registry key from the callback named in the description, which need not be the
// function that gets the data: subscribe_converting names the application's callback there while
// its converter is the one registered.
stream_callback_key key_of(const KavriRynCallbackWrapperDescription* d) {
    if (d == nullptr) return {nullptr, nullptr};
    return {reinterpret_cast<stream_key_t>(d->key_callback), d->free_function};
}


// Taken tells whether the registry owns the user data.
int subscribe_gaze(KavriRynEyeTracker* t, KavriRynGazeDataCallback callback, void* user_data,
                   const KavriRynCallbackWrapperDescription* description, int* taken) {
    *taken = 0;
    // Taken is already 0 at this point, so when the check fails the caller knows that it still
    // owns the user data.
    const int status = check(t, as_pointer(callback));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    const stream_callback_key key = key_of(description);
    // Without a description the stream gets NULL instead of an empty key. The key is a local
    // variable, so its address holds only for the duration of this call.
    return gaze_data_stream_subscribe(t, callback, user_data, description != nullptr ? &key : nullptr, taken);
}

// The wrapper is the registry's once it took the registration, even when the
// subscription could not be queued after that: it frees it with the entry.
template <typename Application, typename Layer>
int subscribe_converting(KavriRynEyeTracker* t, Application callback, void* user_data, Layer converting,
                         int (*lower)(KavriRynEyeTracker*, Layer, void*, const KavriRynCallbackWrapperDescription*,
                                      int*)) {
    const int status = check(t, as_pointer(callback));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    // On the heap, because callbacks use it long after this function has returned. Each
    // subscription gets a wrapper of its own.
    auto* w = static_cast<research_callback_wrapper*>(std::malloc(sizeof(research_callback_wrapper)));
    if (w == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // Kept as a plain function pointer so that one wrapper type serves different callbacks. It
    // must be cast back to its real type before the call, as gaze_data_callback_wrapper does;
    // calling it through another type is undefined.
    w->callback = reinterpret_cast<void (*)(void)>(callback);
    w->user_data = user_data;
    // The key is the application's callback, not the converter: the converter is the same function
    // for every subscriber and could not tell them apart.
    const KavriRynCallbackWrapperDescription description = {reinterpret_cast<void (*)(void)>(callback),
                                                            free_callback_wrapper};
    int taken = 0;
    const int result = lower(t, converting, w, &description, &taken);
    // Both conditions are needed. Freeing after a failure with taken set would release the wrapper
    // a second time, and not freeing when it is 0 would leak it.
    if (result != KAVRI_RYN_STATUS_OK && taken == 0) free_callback_wrapper(w);
    return result;
}

}  // namespace

extern "C" {

// Copies both eyes and the two time stamps; nothing else of the lower sample reaches the
// application.
void research_gaze_sample_convert(const KavriRynGazeData* from, KavriResearchGazeSample* to) {
    to->left = from->left;
    to->right = from->right;
    to->device_time_stamp = from->device_time_stamp;
    to->system_time_stamp = from->system_time_stamp;
}

// The converter registered for the research layer: it gets the wrapper as user data, converts the
// sample and calls the application with the user data given at subscription. The sample is on this
// stack, so the application must copy what it wants to keep. The wrapper is not freed here, as the
// next sample needs it again.
void gaze_data_callback_wrapper(KavriRynGazeData* gaze_data, void* wrapper) {
    const auto* w = static_cast<const research_callback_wrapper*>(wrapper);
    KavriResearchGazeSample sample;
    research_gaze_sample_convert(gaze_data, &sample);
    reinterpret_cast<KavriResearchGazeDataCallback>(w->callback)(&sample, w->user_data);
}

// Also handed out as the free function in the description, so it has to match the malloc in
// subscribe_converting.
void free_callback_wrapper(void* wrapper) { std::free(wrapper); }

// ----------------------------------------------------------------- gaze data

KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data_full(KavriRynEyeTracker* eyetracker,
                                                       KavriRynGazeDataCallback callback, void* user_data,
                                                       const KavriRynCallbackWrapperDescription* description) {
    int taken = 0;
    // Whether the user data was taken matters to subscribe_converting alone; this form returns
    // just the status.
    return subscribe_gaze(eyetracker, callback, user_data, description, &taken);
}

KAVRI_EXPORT int kavri_ryn_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker, KavriRynGazeDataCallback callback,
                                                  void* user_data) {
    return kavri_ryn_subscribe_to_gaze_data_full(eyetracker, callback, user_data, nullptr);
}

// Identifies the subscription by the address of the callback; the user data plays no part.
KAVRI_EXPORT int kavri_ryn_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                      KavriRynGazeDataCallback callback) {
    const int status = check(eyetracker, as_pointer(callback));
    if (status != KAVRI_RYN_STATUS_OK) return status;
    return gaze_data_stream_unsubscribe(eyetracker, as_pointer(callback));
}

KAVRI_EXPORT int kavri_research_subscribe_to_gaze_data(KavriRynEyeTracker* eyetracker,
                                                       KavriResearchGazeDataCallback callback, void* user_data) {
    // The wrapper goes down as user data in place of the application's own pointer, which travels
    // inside it.
    return subscribe_converting(eyetracker, callback, user_data, gaze_data_callback_wrapper, subscribe_gaze);
}

KAVRI_EXPORT int kavri_research_unsubscribe_from_gaze_data(KavriRynEyeTracker* eyetracker,
                                                           KavriResearchGazeDataCallback callback) {
    // The cast only carries the address through the lower function's signature; the callback is
    // not called as this type. It is the same address that subscribe_converting put into the key.
    return kavri_ryn_unsubscribe_from_gaze_data(eyetracker, reinterpret_cast<KavriRynGazeDataCallback>(callback));
}

// ---------------------------------------------------------------- eye images

KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback,
                                                  void* user_data) {
    const int status = check(eyetracker, as_pointer(callback));
    // Eye images need no wrapper: both layers use the same callback type, so callback and user
    // data go to the stream unchanged.
    return status != KAVRI_RYN_STATUS_OK ? status : eye_image_stream_subscribe(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image(KavriRynEyeTracker* eyetracker,
                                                      KavriRynEyeImageCallback callback) {
    const int status = check(eyetracker, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status : eye_image_stream_unsubscribe(eyetracker, callback);
}

// GIF images have their own callback type and their own pair of stream functions, so a
// subscription made here is ended with the GIF form of unsubscribe.
KAVRI_EXPORT int kavri_ryn_subscribe_to_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                         KavriRynEyeImageGifCallback callback, void* user_data) {
    const int status = check(eyetracker, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status
                                         : eye_image_stream_subscribe_as_gif(eyetracker, callback, user_data);
}

KAVRI_EXPORT int kavri_ryn_unsubscribe_from_eye_image_as_gif(KavriRynEyeTracker* eyetracker,
                                                             KavriRynEyeImageGifCallback callback) {
    const int status = check(eyetracker, as_pointer(callback));
    return status != KAVRI_RYN_STATUS_OK ? status : eye_image_stream_unsubscribe_as_gif(eyetracker, callback);
}

KAVRI_EXPORT int kavri_research_subscribe_to_eye_image(KavriRynEyeTracker* eyetracker,
                                                       KavriRynEyeImageCallback callback, void* user_data) {
    // Forwards without checks of its own; the lower function makes them, so the order of the error
    // answers is the same in both layers.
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
}
