// Gaze data, HMD gaze data, user position guide and eye openness.
#include "research/stream_messages.h"
#include "research/gaze_data.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "research/eyetracker.h"
#include "kavri/kavri.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/stream_pump.h"
#include "research/time_synchronization.h"

namespace {

// Stands in for values whose validity is not 1. NaN differs even from itself, so a reader has to
// test the validity field or use isnan, not compare with this constant.
constexpr float invalid = std::numeric_limits<float>::quiet_NaN();

// Built on first use and never destroyed: receivers on pump threads may still
// look after terminate.
stream_registry* make_registry() {
    stream_registry* r = stream_registry_create();
    // The accessors below hand the pointer on without a null check, so a failed creation has to
    // stop the process here.
    if (r == nullptr) std::abort();
    return r;
}
// The local static makes the first caller build the registry while concurrent callers wait for it.
// Besides gaze callbacks it holds the user position guides of trackers without a guide stream of
// their own, told apart by the kind in their meta data.
stream_registry* gaze_data_callbacks() {
    static stream_registry* r = make_registry();
    return r;
}
// Holds guide callbacks of trackers that answered 1 for native guide support at registration. The
// others sit in the gaze registry, so a lookup for guides may have to ask both.
stream_registry* user_position_guide_callbacks() {
    static stream_registry* r = make_registry();
    return r;
}
stream_registry* hmd_callbacks() {
    static stream_registry* r = make_registry();
    return r;
}
stream_registry* openness_data_callbacks() {
    static stream_registry* r = make_registry();
    return r;
}

// The callback id travels inside the pointer value itself, so there is no memory to own or free:
// id 7 becomes the pointer value 7 and comes back as 7. The detour through intptr_t keeps the sign
// of a negative id.
int32_t id_of(void* user_data) { return int32_t(reinterpret_cast<intptr_t>(user_data)); }
void* as_user_data(int32_t id) { return reinterpret_cast<void*>(intptr_t(id)); }

// One module's device calls and texts.
struct module_texts {
    const char* subscribe_failed;    // log, before " for eye tracker"
    const char* stream_error;        // stream error message
    const char* unsubscribe_failed;  // log
    int source;
};

const module_texts gaze_texts = {"Failed to subscribe to gaze data", "Failed to subscribe to gaze data.",
                                 "Failed to unsubscribe from gaze data", STREAM_ERROR_SOURCE_GAZE_DATA};
const module_texts hmd_texts = {"Failed to subscribe to HMD gaze data", "Failed to subscribe to HMD gaze data.",
                                "Failed to unsubscribe from HMD gaze data", STREAM_ERROR_SOURCE_HMD_GAZE_DATA};
const module_texts guide_texts = {"Failed to subscribe to user position guide",
                                  "Failed to subscribe to user position guide.",
                                  "Failed to unsubscribe from user position guide",
                                  STREAM_ERROR_SOURCE_USER_POSITION_GUIDE};
const module_texts openness_texts = {"Failed to subscribe to eye openness", "Failed to subscribe to eye openness.",
                                     "Failed to unsubscribe from eye openness", STREAM_ERROR_SOURCE_GAZE_DATA};

// The device call has already run when this is entered, since callers pass its result as the error
// argument. What is left is to turn that result into a research status under the module's own
// texts.
int subscribed(KavriRynEyeTracker* t, kavri_error_t error, const module_texts& texts) {
    return stream_device_subscribed(t, error, texts.subscribe_failed, texts.source, texts.stream_error);
}

int unsubscribed(KavriRynEyeTracker* t, kavri_error_t error, const module_texts& texts) {
    return stream_device_unsubscribed(t, error, texts.unsubscribe_failed);
}

// ---------------------------------------------------------------- operations

// A refused subscription keeps no wrong-order memory: it is tried again at every
// reconnection, and only a remove operation would take the memory out.
int gaze_memory_kept(int status, int32_t id) {
    // The id must be the one the caller added just before its device call, as this undoes that
    // step.
    if (status != KAVRI_RYN_STATUS_OK) time_synchronization_gaze_time_stamps_remove(id);
    return status;
}

int gaze_add(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // The memory has to exist before the device call, because samples can arrive as soon as the
    // subscription stands and gaze_data_receiver asks for their order under this id.
    time_synchronization_gaze_time_stamps_add(id, t);
    // Arguments are evaluated first, so the device subscribes, its result becomes a status, and
    // that status then decides whether the order memory stays. The status itself is passed through
    // unchanged.
    return gaze_memory_kept(
        subscribed(t, kavri_gaze_data_subscribe(*device, gaze_data_receiver, as_user_data(id)), gaze_texts), id);
}

// The user position guide riding on the gaze subscription: the gaze device call
// under its own texts; withdrawn with gaze_remove whichever module goes last.
int guide_on_gaze_add(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    time_synchronization_gaze_time_stamps_add(id, t);
    return gaze_memory_kept(
        subscribed(t, kavri_gaze_data_subscribe(*device, gaze_data_receiver, as_user_data(id)), guide_texts), id);
}

int gaze_remove(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // The order memory goes first and whatever the device answers, so a failed unsubscribe does
    // not bring it back.
    time_synchronization_gaze_time_stamps_remove(id);
    return unsubscribed(t, kavri_gaze_data_unsubscribe(*device), gaze_texts);
}

// The free operation receives nothing but an id, so each module needs its own small function to
// name the registry that the id belongs to.
void gaze_free(int32_t id) { stream_data_remove(gaze_data_callbacks(), id); }

int hmd_add(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // HMD samples use the same kind of order memory as gaze. hmd_gaze_data_receiver asks it with
    // this id, so the add, the remove and the receiver must keep to the gaze functions together.
    time_synchronization_gaze_time_stamps_add(id, t);
    return gaze_memory_kept(
        subscribed(t, kavri_wearable_advanced_data_subscribe(*device, hmd_gaze_data_receiver, as_user_data(id)),
                   hmd_texts),
        id);
}

int hmd_remove(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    time_synchronization_gaze_time_stamps_remove(id);
    return unsubscribed(t, kavri_wearable_advanced_data_unsubscribe(*device), hmd_texts);
}

void hmd_free(int32_t id) { stream_data_remove(hmd_callbacks(), id); }

// The native guide has no time stamps to put in order, so there is no memory to add beforehand or
// to take back on a refusal.
int guide_add(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    return subscribed(
        t, kavri_user_position_guide_subscribe(*device, user_position_guide_receiver, as_user_data(id)), guide_texts);
}

int guide_remove(KavriRynEyeTracker* t, kavri_device_t** device, int32_t) {
    return unsubscribed(t, kavri_user_position_guide_unsubscribe(*device), guide_texts);
}

void guide_free(int32_t id) { stream_data_remove(user_position_guide_callbacks(), id); }

int openness_add(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // Eye openness has an order memory apart from the gaze one. As in gaze_add it is set up before
    // the device call and withdrawn when the subscription is refused.
    time_synchronization_eye_openness_time_stamps_add(id, t);
    const int status =
        subscribed(t, kavri_absolute_eye_openness_subscribe(*device, eye_openness_receiver, as_user_data(id)),
                   openness_texts);
    if (status != KAVRI_RYN_STATUS_OK) time_synchronization_eye_openness_time_stamps_remove(id);
    return status;
}

int openness_remove(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    time_synchronization_eye_openness_time_stamps_remove(id);
    return unsubscribed(t, kavri_absolute_eye_openness_unsubscribe(*device), openness_texts);
}

void openness_free(int32_t id) { stream_data_remove(openness_data_callbacks(), id); }

// -------------------------------------------------------------- registration

int register_callback(stream_registry* registry, KavriRynEyeTracker* t, stream_callback_t callback, void* user_data,
                      const stream_callback_key* key, int32_t kind, subscription_operation_t add,
                      subscription_operation_t remove, subscription_free_t free_operation, int* taken) {
    // Cleared before any check, so every early return reports that the user data still belongs to
    // the caller.
    if (taken != nullptr) *taken = 0;
    if (t == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // A free function without user data would have nothing to free, so this pairing is refused
    // before anything is allocated.
    if (key != nullptr && key->free_function != nullptr && user_data == nullptr)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The record carries the kind that deliver_gaze later uses to choose between the gaze and the
    // guide data, together with the user data and the function that frees it.
    meta_data* record =
        stream_meta_data_create(callback, key != nullptr ? key->free_function : nullptr, user_data, kind);
    if (record == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    // Without an explicit key the callback's own address is the key. Unsubscribing must then pass
    // that same function, as eye_openness_stream_unsubscribe does, and two registrations of one
    // function can be told apart only by giving keys.
    const stream_key_t registered = key != nullptr && key->key != nullptr
                                        ? key->key
                                        : reinterpret_cast<stream_key_t>(callback);
    const int status = stream_subscription_add_with_meta_data(registry, t, registered, add, remove, free_operation,
                                                              user_data, record);
    if (status == KAVRI_RYN_STATUS_INVALID_PARAMETER) {
        // Refused before the registry took it: the user data stays the caller's.
        record->free_function = nullptr;
        stream_meta_data_discard(record);
        return status;
    }
    // Any status other than an invalid parameter counts as taken, even a failing one: the registry
    // holds the record by then, and the caller must not free the user data itself.
    if (taken != nullptr) *taken = 1;
    return status;
}

// --------------------------------------------------------------------- records

void copy3(KavriResearchPoint3D& to, const kavri_point3d_t& from, bool valid) {
    // The point is taken whole or replaced whole, so real coordinates are never mixed with NaN
    // ones.
    to = valid ? KavriResearchPoint3D{from.x, from.y, from.z} : KavriResearchPoint3D{invalid, invalid, invalid};
}

void copy2(KavriResearchPoint2D& to, const kavri_point2d_t& from, bool valid) {
    to = valid ? KavriResearchPoint2D{from.x, from.y} : KavriResearchPoint2D{invalid, invalid};
}

void convert_eye(const kavri_gaze_data_eye_t& from, KavriRynGazeEye& to) {
    // One validity covers both forms of the gaze point, on the display and in user coordinates, so
    // they are filled or set to NaN together.
    const bool point = from.gaze_point_validity == 1;
    copy2(to.gaze_point_on_display_area, from.gaze_point_on_display, point);
    copy3(to.gaze_point_in_user_coordinates, from.gaze_point, point);
    // The validity is passed on as it came, not reduced to 0 or 1. Any value other than 1 reaches
    // the callback beside NaN coordinates.
    to.gaze_point_validity = from.gaze_point_validity;
    // A NaN diameter fails the comparison, so it counts as invalid too.
    const bool pupil = from.pupil_validity == 1 && from.pupil_diameter >= 0.0f;
    // Here the validity is rewritten to agree with the value. A diameter of 3.2 with validity 1
    // stays 3.2 and 1, and so does 0.0, while -1.0 with validity 1 becomes NaN and 0.
    to.pupil_diameter = pupil ? from.pupil_diameter : invalid;
    to.pupil_validity = pupil ? 1 : 0;
    const bool origin = from.gaze_origin_validity == 1;
    copy3(to.gaze_origin_in_user_coordinates, from.gaze_origin, origin);
    // The normalized eye position has no validity of its own here and follows the gaze origin's.
    // gaze_data_convert builds the guide from this field and relies on that link.
    copy3(to.gaze_origin_in_track_box_coordinates, from.eye_position_normalized, origin);
    to.gaze_origin_validity = from.gaze_origin_validity;
}

void convert_hmd_eye(const kavri_wearable_advanced_eye_t& from, KavriRynHmdGazeEye& to) {
    // Direction, origin, pupil diameter and pupil position each have their own validity, so one
    // may be NaN while the others hold values.
    copy3(to.gaze_direction, from.gaze_direction, from.gaze_direction_validity == 1);
    to.gaze_direction_validity = from.gaze_direction_validity;
    copy3(to.gaze_origin, from.gaze_origin, from.gaze_origin_validity == 1);
    to.gaze_origin_validity = from.gaze_origin_validity;
    // Unlike in convert_eye the sign of the diameter is not looked at, and the validity is copied
    // unchanged on the next line.
    to.pupil_diameter = from.pupil_diameter_validity == 1 ? from.pupil_diameter : invalid;
    to.pupil_diameter_validity = from.pupil_diameter_validity;
    copy2(to.pupil_position, from.pupil_position, from.pupil_position_validity == 1);
    to.pupil_position_validity = from.pupil_position_validity;
}

// ------------------------------------------------------------------ delivery

struct gaze_delivery {
    // The delivery keeps the id instead of the callbacks, which are looked up when it is handed
    // out. The callbacks reached are therefore those registered at that time, not those present
    // when the sample arrived.
    int32_t callback_id;
    KavriRynGazeData gaze;
    // Both forms are converted once per sample, so gaze and guide callbacks of one tracker can be
    // served from the same package in one walk.
    KavriRynUserPositionGuide guide;
};

void deliver_gaze(void* payload) {
    auto* d = static_cast<gaze_delivery*>(payload);
    stream_walk walk;
    stream_callback_t callback = nullptr;
    void* user_data = nullptr;
    meta_data* record = nullptr;
    for (int more = stream_get_first_callback_with_meta(gaze_data_callbacks(), d->callback_id, &walk, &callback,
                                                        &user_data, &record);
         more != 0; more = stream_get_next_callback_with_meta(&walk, &callback, &user_data, &record)) {
        // A callback without a meta data record is treated as a plain gaze callback, with the user
        // data the registry gave for it.
        const int32_t kind = record != nullptr ? record->kind : META_DATA_KIND_GAZE_DATA;
        void* data = record != nullptr ? record->user_data : user_data;
        // The kind decides which struct the callback gets, and it must match the type the callback
        // was cast from at registration. A callback of another kind is passed over.
        if (kind == META_DATA_KIND_GAZE_DATA) callback(&d->gaze, data);
        else if (kind == META_DATA_KIND_USER_POSITION_GUIDE) callback(&d->guide, data);
    }
    // The walk is closed even when the first lookup found no callback, so each start has its
    // matching end.
    stream_walk_end(&walk);
}

// Each pump thread keeps the packages of its last pass for the next one, so a
// steady stream takes nothing from the allocator per sample. A delivery is freed
// on the thread that made it: the pump's own after its callbacks, or the receiving
// thread when no pump runs there.
struct spare_gaze_deliveries {
    // At most 16 idle packages stay with a thread. The array belongs to one thread, so taking and
    // keeping need no lock.
    gaze_delivery* kept[16] = {};
    int count = 0;
    // Runs when the thread exits and frees what is still kept. Packages that are out for delivery
    // are not in the array and are not touched.
    ~spare_gaze_deliveries() {
        for (int i = 0; i < count; ++i) delete kept[i];
    }
};
thread_local spare_gaze_deliveries spare_gaze_delivery;

// Out of line, the thread's address is looked up once per sample, not per use.
[[gnu::noinline]] spare_gaze_deliveries& spare_of_thread() { return spare_gaze_delivery; }

gaze_delivery* take_gaze_delivery() {
    spare_gaze_deliveries& spare = spare_of_thread();
    // The package kept last is used first. It still holds its previous sample, and a new one below
    // is uninitialised, so the receiver has to write every field before delivering it.
    if (spare.count > 0) return spare.kept[--spare.count];
    return new (std::nothrow) gaze_delivery;
}

// Serves as the free function given to the pump, so the package returns to the thread that runs
// it. With 15 kept the next one fills the last slot, and with 16 kept it is deleted.
void keep_gaze_delivery(void* payload) {
    auto* d = static_cast<gaze_delivery*>(payload);
    spare_gaze_deliveries& spare = spare_of_thread();
    if (spare.count < int(sizeof spare.kept / sizeof spare.kept[0])) spare.kept[spare.count++] = d;
    else delete d;
}

template <typename T>
struct plain_delivery {
    // The registry is reached through its accessor, which lets one delivery function serve every
    // module whose callbacks all take the same record type.
    stream_registry* (*registry)();
    int32_t callback_id;
    T record;
};

template <typename T>
void deliver_plain(void* payload) {
    // The pointer arrives untyped, so T has to be the record type the receiver allocated with.
    // Each receiver names it in the allocation, the deliver function and the free function, and
    // the three must agree.
    auto* d = static_cast<plain_delivery<T>*>(payload);
    stream_call_callbacks(d->registry(), d->callback_id, &d->record);
}

template <typename T>
void free_delivery(void* payload) {
    // T is the whole delivery type and not the record inside it, because delete needs the type
    // that was allocated.
    delete static_cast<T*>(payload);
}

}  // namespace

extern "C" {

void gaze_data_convert(const kavri_gaze_data_t* data, int64_t system_time_stamp, KavriRynGazeData* gaze,
                       KavriRynUserPositionGuide* guide) {
    gaze->device_time_stamp = data->device_timestamp_us;
    gaze->system_time_stamp = system_time_stamp;
    convert_eye(data->left, gaze->left);
    convert_eye(data->right, gaze->right);
    // Taken from the converted eyes, so both convert_eye calls must come first. Positions with an
    // invalid origin are already NaN there and need no second check.
    guide->left_position = gaze->left.gaze_origin_in_track_box_coordinates;
    guide->left_validity = data->left.gaze_origin_validity;
    guide->right_position = gaze->right.gaze_origin_in_track_box_coordinates;
    guide->right_validity = data->right.gaze_origin_validity;
}

void hmd_gaze_data_convert(const kavri_wearable_advanced_data_t* data, int64_t system_time_stamp,
                           KavriRynHmdGazeData* gaze) {
    gaze->device_time_stamp = data->device_timestamp_us;
    gaze->system_time_stamp = system_time_stamp;
    convert_hmd_eye(data->left, gaze->left);
    convert_hmd_eye(data->right, gaze->right);
}

void user_position_guide_convert(const kavri_user_position_guide_t* data, KavriRynUserPositionGuide* guide) {
    // Each eye is judged by its own validity, so one position can be NaN while the other is real.
    copy3(guide->left_position, data->left, data->left_validity == 1);
    guide->left_validity = data->left_validity;
    copy3(guide->right_position, data->right, data->right_validity == 1);
    guide->right_validity = data->right_validity;
}

void eye_openness_convert(const kavri_absolute_eye_openness_t* data, int64_t system_time_stamp,
                          KavriRynEyeOpennessData* openness) {
    openness->device_time_stamp = data->device_timestamp_us;
    openness->system_time_stamp = system_time_stamp;
    openness->left_validity = data->left_validity;
    // The openness is replaced by NaN unless its validity is exactly 1, while the validity keeps
    // the value the device sent.
    openness->left_openness = data->left_validity == 1 ? data->left_openness : invalid;
    openness->right_validity = data->right_validity;
    openness->right_openness = data->right_validity == 1 ? data->right_openness : invalid;
}

void gaze_data_receiver(const kavri_gaze_data_t* data, void* user_data) {
    const int32_t id = id_of(user_data);
    // The tracker is needed for the system time stamp below. When the registry no longer knows the
    // id, the sample is dropped.
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(gaze_data_callbacks(), id);
    if (t == nullptr || data == nullptr) return;
    // The check uses the device's raw time stamps and comes before the allocation, so a rejected
    // sample costs no package.
    if (time_synchronization_gaze_time_stamps_are_in_wrong_order(id, data->device_timestamp_us,
                                                                 data->system_timestamp_us) != 0)
        return;
    gaze_delivery* d = take_gaze_delivery();
    // Without memory this one sample is lost and nothing is reported. The subscription goes on
    // with the next.
    if (d == nullptr) return;
    d->callback_id = id;
    gaze_data_convert(data,
                      time_synchronization_calculate_system_time_stamp(t, data->device_timestamp_us,
                                                                       data->system_timestamp_us),
                      &d->gaze, &d->guide);
    // The package belongs to the pump from here on. It may already have been delivered and kept
    // for another sample when this call returns, so it must not be touched afterwards.
    stream_pump_deliver(deliver_gaze, keep_gaze_delivery, d);
}

void hmd_gaze_data_receiver(const kavri_wearable_advanced_data_t* data, void* user_data) {
    const int32_t id = id_of(user_data);
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(hmd_callbacks(), id);
    if (t == nullptr || data == nullptr) return;
    if (time_synchronization_gaze_time_stamps_are_in_wrong_order(id, data->device_timestamp_us,
                                                                 data->system_timestamp_us) != 0)
        return;
    // HMD samples take a fresh allocation each time, and free_delivery deletes it, since the spare
    // packages have the gaze layout.
    auto* d = new (std::nothrow) plain_delivery<KavriRynHmdGazeData>{hmd_callbacks, id, {}};
    if (d == nullptr) return;
    hmd_gaze_data_convert(data,
                          time_synchronization_calculate_system_time_stamp(t, data->device_timestamp_us,
                                                                           data->system_timestamp_us),
                          &d->record);
    stream_pump_deliver(deliver_plain<KavriRynHmdGazeData>, free_delivery<plain_delivery<KavriRynHmdGazeData>>, d);
}

void user_position_guide_receiver(const kavri_user_position_guide_t* data, void* user_data) {
    // No tracker is looked up, because a guide carries no time stamp to convert. An id whose
    // callbacks are gone is left to the registry lookup at delivery.
    if (data == nullptr) return;
    auto* d = new (std::nothrow)
        plain_delivery<KavriRynUserPositionGuide>{user_position_guide_callbacks, id_of(user_data), {}};
    if (d == nullptr) return;
    user_position_guide_convert(data, &d->record);
    stream_pump_deliver(deliver_plain<KavriRynUserPositionGuide>,
                        free_delivery<plain_delivery<KavriRynUserPositionGuide>>, d);
}

void eye_openness_receiver(const kavri_absolute_eye_openness_t* data, void* user_data) {
    const int32_t id = id_of(user_data);
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(openness_data_callbacks(), id);
    if (t == nullptr || data == nullptr) return;
    // Asks the openness memory that openness_add set up under this id, so gaze samples of the same
    // tracker do not affect the outcome.
    if (time_synchronization_eye_openness_time_stamps_are_in_wrong_order(id, data->device_timestamp_us,
                                                                         data->system_timestamp_us) != 0)
        return;
    auto* d = new (std::nothrow) plain_delivery<KavriRynEyeOpennessData>{openness_data_callbacks, id, {}};
    if (d == nullptr) return;
    eye_openness_convert(data,
                         time_synchronization_calculate_system_time_stamp(t, data->device_timestamp_us,
                                                                          data->system_timestamp_us),
                         &d->record);
    stream_pump_deliver(deliver_plain<KavriRynEyeOpennessData>,
                        free_delivery<plain_delivery<KavriRynEyeOpennessData>>, d);
}

int gaze_data_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynGazeDataCallback callback, void* user_data,
                               const stream_callback_key* key, int* taken) {
    return register_callback(gaze_data_callbacks(), eyetracker, reinterpret_cast<stream_callback_t>(callback),
                             user_data, key, META_DATA_KIND_GAZE_DATA, gaze_add, gaze_remove, gaze_free, taken);
}

int gaze_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key) {
    return stream_subscription_remove(gaze_data_callbacks(), eyetracker, key, gaze_remove);
}

int hmd_gaze_data_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynHmdGazeDataCallback callback,
                                   void* user_data, const stream_callback_key* key, int* taken) {
    // The records carry the gaze kind, but nothing here sorts by it: this registry is separate and
    // all its callbacks receive the same HMD struct.
    return register_callback(hmd_callbacks(), eyetracker, reinterpret_cast<stream_callback_t>(callback), user_data,
                             key, META_DATA_KIND_GAZE_DATA, hmd_add, hmd_remove, hmd_free, taken);
}

int hmd_gaze_data_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key) {
    return stream_subscription_remove(hmd_callbacks(), eyetracker, key, hmd_remove);
}

int user_position_guide_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynUserPositionGuideCallback callback,
                                         void* user_data, const stream_callback_key* key, int* taken) {
    // Repeats what register_callback does, because the null tracker check below can return before
    // that function is reached.
    if (taken != nullptr) *taken = 0;
    if (eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    const auto function = reinterpret_cast<stream_callback_t>(callback);
    // Only the answer 1 selects the native stream. Any other answer falls through to the gaze
    // subscription, where the guide is derived from the gaze origins.
    if (eyetracker_get_user_position_guide_stream_support(eyetracker) == 1)
        return register_callback(user_position_guide_callbacks(), eyetracker, function, user_data, key,
                                 META_DATA_KIND_USER_POSITION_GUIDE, guide_add, guide_remove, guide_free, taken);
    // The guide joins the gaze registry, so a tracker with both kinds of callback shares one walk
    // per sample. The guide kind makes deliver_gaze hand over the guide struct.
    return register_callback(gaze_data_callbacks(), eyetracker, function, user_data, key,
                             META_DATA_KIND_USER_POSITION_GUIDE, guide_on_gaze_add, gaze_remove, gaze_free, taken);
}

int user_position_guide_stream_unsubscribe(KavriRynEyeTracker* eyetracker, stream_key_t key) {
    if (eyetracker == nullptr || key == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The support answer may have changed since the registration: ask the
    // registries instead, the native one first.
    if (stream_eyetracker_has_callback(user_position_guide_callbacks(), eyetracker, key) != 0)
        return stream_subscription_remove(user_position_guide_callbacks(), eyetracker, key, guide_remove);
    // Reached when the native registry does not have the key, so a key found in neither gets its
    // status from the gaze registry.
    return stream_subscription_remove(gaze_data_callbacks(), eyetracker, key, gaze_remove);
}

int eye_openness_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeOpennessDataCallback callback,
                                  void* user_data) {
    // Without a key there is no free function either, so the user data stays with the caller and
    // the callback address identifies the registration.
    return register_callback(openness_data_callbacks(), eyetracker, reinterpret_cast<stream_callback_t>(callback),
                             user_data, nullptr, META_DATA_KIND_EYE_OPENNESS, openness_add, openness_remove,
                             openness_free, nullptr);
}

int eye_openness_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeOpennessDataCallback callback) {
    return stream_subscription_remove(openness_data_callbacks(), eyetracker, reinterpret_cast<stream_key_t>(callback),
                                      openness_remove);
}

int32_t gaze_data_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(gaze_data_callbacks(), eyetracker);
}
int gaze_data_carries(KavriRynEyeTracker* eyetracker, int32_t kind) {
    const int32_t id = stream_get_callback_id(gaze_data_callbacks(), eyetracker);
    // A negative id means that the tracker has no entry in the gaze registry, so there is nothing
    // to walk.
    if (id < 0) return 0;
    stream_walk walk;
    stream_callback_t callback = nullptr;
    void* user_data = nullptr;
    meta_data* record = nullptr;
    int found = 0;
    // The step to the next callback runs before the condition is tested, so after a match the walk
    // moves on once more and then stops with the result kept.
    for (int more = stream_get_first_callback_with_meta(gaze_data_callbacks(), id, &walk, &callback, &user_data,
                                                        &record);
         more != 0 && found == 0; more = stream_get_next_callback_with_meta(&walk, &callback, &user_data, &record))
        found = (record != nullptr ? record->kind : META_DATA_KIND_GAZE_DATA) == kind ? 1 : 0;
    // An early stop leaves the walk open, so it is ended here for a match as well as for a full
    // pass.
    stream_walk_end(&walk);
    return found;
}
int32_t user_position_guide_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(user_position_guide_callbacks(), eyetracker);
}
int32_t hmd_gaze_data_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(hmd_callbacks(), eyetracker);
}
int32_t eye_openness_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(openness_data_callbacks(), eyetracker);
}

int gaze_data_initialize(void) {
    // Calling the accessors builds all four registries now, so a lack of memory ends the process
    // at start-up instead of at a first subscription. Calling this again changes nothing.
    gaze_data_callbacks();
    user_position_guide_callbacks();
    hmd_callbacks();
    openness_data_callbacks();
    return KAVRI_RYN_STATUS_OK;
}

void gaze_data_terminate(void) {}
}
