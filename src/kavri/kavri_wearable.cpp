// The exported calls for head-mounted devices.
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// RESULT passes this to the log as the source of the error.
constexpr const char* source_file = "kavri_wearable";

// One of the two wearable data kinds: its own compound stream (which is also
// its slot) and its stream of the basic API.
struct wearable_kind {
    // Serves as the index of the kind's callback slot even when the combined stream feeds it.
    prp_compound_stream_enum_t own;
    int32_t stream;
};

// The pairs must stay matched: the first id selects the slot and the support test, the second is
// what the common subscription calls receive.
constexpr wearable_kind consumer = {PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, KAVRI_STREAM_WEARABLE_CONSUMER};
constexpr wearable_kind advanced = {PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, KAVRI_STREAM_WEARABLE_ADVANCED};

// A device without the kind's own compound stream but with the combined one
// feeds the kind from the combined one, shared with the other kind.
bool shared_path(kavri_device_t* device, const wearable_kind& kind) {
    device_lock lock(device);
    return !supports_compound_stream_internal(device, kind.own) &&
           supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
}

// Returns a reference into the device's callback table, so the caller must hold the device's locks
// for as long as it uses it.
kavri_stream_slot_t& slot_of(kavri_device_t* device, prp_compound_stream_enum_t slot) {
    return device->callbacks.compound_streams[slot];
}

// Both tests are needed: the callback tells whether the slot is in use, as an empty one still
// holds the id 0, and the id tells whether the combined stream feeds it.
bool fed_by_shared_stream(const kavri_stream_slot_t& slot) {
    return slot.callback != nullptr && slot.prp_stream == PRP_COMPOUND_STREAM_ENUM_WEARABLE;
}

// Takes device, line and function from the function around it. It reads device->api, so it may be
// used only after the test for a null device, which is why that test returns its error directly.
#define RESULT(error) kavri_logged_result(device->api, (error), source_file, line, function)

// The requests run with only the device mutex held (see
// device_stream_subscribe); the slots change under the callback mutex, so a
// delivery never sees one half-written.
kavri_error_t subscribe(kavri_device_t* device, const wearable_kind& kind, kavri_any_callback_t callback,
                        void* user_data, const char* function, int line) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    // The common call makes its own checks, so the ones below are for the shared path.
    if (!shared_path(device, kind))
        return RESULT(kavri_compound_stream_subscribe(device, kind.stream, callback, user_data));
    if (callback == nullptr) return RESULT(KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return RESULT(KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    kavri_stream_slot_t& slot = slot_of(device, kind.own);
    // The functions passed are, in order, the test for an earlier subscription, the start request,
    // the filling of the slot and its emptying.
    return subscribe_recorded(
        device,
        [&] { return slot.callback != nullptr ? RESULT(KAVRI_ERROR_ALREADY_SUBSCRIBED) : KAVRI_ERROR_NO_ERROR; },
        [&] {
            const prp_error_enum_t started =
                prp_client_compound_stream_start(device->prp, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
            // Already subscribed: the other kind runs it. Not sent: the reconnection starts it.
            if (started == PRP_ERROR_ENUM_CONNECTION_FAILED || started == PRP_ERROR_ENUM_ALREADY_SUBSCRIBED)
                return KAVRI_ERROR_NO_ERROR;
            // Other errors reach the caller converted to this API's codes, and a success passes
            // through the same conversion.
            return RESULT(kavri_error_from_prp_error_enum(started));
        },
        [&] { slot = {callback, user_data, PRP_COMPOUND_STREAM_ENUM_WEARABLE}; },
        [&] { slot = {nullptr, nullptr, 0}; });
}

// Empties the kind's slot and stops the combined stream when the other kind no longer needs it.
// With both kinds subscribed, the first call leaves the stream running and the second stops it.
kavri_error_t unsubscribe(kavri_device_t* device, const wearable_kind& kind, const wearable_kind& other,
                          const char* function, int line) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (!shared_path(device, kind)) return RESULT(kavri_compound_stream_unsubscribe(device, kind.stream));
    if (is_callback_in_progress(device->api)) return RESULT(KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    bool last = false;
    {
        // The slot is emptied and the other one looked at under one lock, which is released before
        // the stop request is sent.
        callback_lock callbacks(device);
        kavri_stream_slot_t& slot = slot_of(device, kind.own);
        if (slot.callback == nullptr) return RESULT(KAVRI_ERROR_NOT_SUBSCRIBED);
        slot = {nullptr, nullptr, 0};
        // Only a slot the shared stream feeds keeps it running.
        last = !fed_by_shared_stream(slot_of(device, other.own));
    }
    if (!last) return KAVRI_ERROR_NO_ERROR;
    const prp_error_enum_t stopped = prp_client_compound_stream_stop(device->prp, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    // Nothing is left to do on a lost connection: the slot is already empty, so the caller gets a
    // success.
    if (stopped == PRP_ERROR_ENUM_CONNECTION_FAILED) return KAVRI_ERROR_NO_ERROR;
    // An error here comes after the slot was emptied, so repeating the call gives not subscribed
    // and does not send the stop again.
    return RESULT(kavri_error_from_prp_error_enum(stopped));
}

// A property that cannot be set is an answer and not an error: the call succeeds and writes
// KAVRI_NOT_SUPPORTED. On an error the output is left untouched.
kavri_error_t writable(kavri_device_t* device, prp_property_enum_t property, kavri_supported_t* out,
                       const char* function, int line) {
    if (device == nullptr) return KAVRI_ERROR_INVALID_PARAMETER;
    if (out == nullptr) return RESULT(KAVRI_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(device->api)) return RESULT(KAVRI_ERROR_CALLBACK_IN_PROGRESS);
    device_lock lock(device);
    *out = property_set_supported(device, property) ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
    return KAVRI_ERROR_NO_ERROR;
}

#undef RESULT

// Given to kavri_property_get() as the converter. The output arrives without its type, so it must
// be paired with a kavri_lens_configuration_t, as in kavri_get_lens_configuration().
void read_lens_configuration(const prp_property_union_t* value, void* out) {
    const prp_property_lens_configuration_t& in = value->lens_configuration;
    *static_cast<kavri_lens_configuration_t*>(out) = {{in.left.x, in.left.y, in.left.z},
                                                      {in.right.x, in.right.y, in.right.z}};
}

void read_lens_configuration_extended(const prp_property_union_t* value, void* out) {
    auto* configuration = static_cast<kavri_lens_configuration_extended_t*>(out);
    // Keeps the copy within both arrays. The setter copies the same two arrays the other way
    // without a check of its own, so it relies on this one too.
    static_assert(sizeof configuration->values == sizeof value->lens_configuration_extended.values);
    std::memcpy(configuration->values, value->lens_configuration_extended.values, sizeof configuration->values);
}

// Clears the whole union, because filling one member would leave the bytes beyond it undefined in
// the value that is sent.
prp_property_union_t zero_value() {
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    return value;
}

}  // namespace

extern "C" {

// The name and line are taken here, so the log shows the exported call and not the shared helper.
KAVRI_EXPORT kavri_error_t kavri_wearable_consumer_data_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_consumer_data_callback_t callback,
                                                                  void* user_data) {
    return subscribe(device, consumer, any_callback(callback), user_data, __func__, __LINE__);
}

// The first kind is the one that leaves, and the second is the one whose slot decides whether the
// combined stream goes on. Swapping them would end the wrong subscription.
KAVRI_EXPORT kavri_error_t kavri_wearable_consumer_data_unsubscribe(kavri_device_t* device) {
    return unsubscribe(device, consumer, advanced, __func__, __LINE__);
}

KAVRI_EXPORT kavri_error_t kavri_wearable_advanced_data_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_advanced_data_callback_t callback,
                                                                  void* user_data) {
    return subscribe(device, advanced, any_callback(callback), user_data, __func__, __LINE__);
}

// The same call with the kinds the other way round.
KAVRI_EXPORT kavri_error_t kavri_wearable_advanced_data_unsubscribe(kavri_device_t* device) {
    return unsubscribe(device, advanced, consumer, __func__, __LINE__);
}

// Foveated gaze is an ordinary stream of its own, so it has no part in the sharing between the two
// data kinds.
KAVRI_EXPORT kavri_error_t kavri_wearable_foveated_gaze_subscribe(kavri_device_t* device,
                                                                  kavri_wearable_foveated_gaze_callback_t callback,
                                                                  void* user_data) {
    return KAVRI_RESULT(
        device, kavri_stream_subscribe(device, KAVRI_STREAM_WEARABLE_FOVEATED_GAZE, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_wearable_foveated_gaze_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_stream_unsubscribe(device, KAVRI_STREAM_WEARABLE_FOVEATED_GAZE));
}

// The converter and the type of the output must agree, as the property call passes the output on
// without its type.
KAVRI_EXPORT kavri_error_t kavri_get_lens_configuration(kavri_device_t* device,
                                                        kavri_lens_configuration_t* configuration) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION,
                                                   read_lens_configuration, configuration));
}

KAVRI_EXPORT kavri_error_t kavri_set_lens_configuration(kavri_device_t* device,
                                                        const kavri_lens_configuration_t* configuration) {
    // Tested here because the structure is read below, before the property call could look at it.
    if (configuration == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    const kavri_point3d_t& l = configuration->left;
    const kavri_point3d_t& r = configuration->right;
    // Built member by member, left lens first, in the same order in which
    // read_lens_configuration() takes it apart.
    value.lens_configuration = {{l.x, l.y, l.z}, {r.x, r.y, r.z}};
    return KAVRI_RESULT(device, kavri_property_set(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, &value));
}

// Lets an application find out beforehand whether setting can work, without sending a value.
KAVRI_EXPORT kavri_error_t kavri_lens_configuration_writable(kavri_device_t* device, kavri_supported_t* writable_out) {
    return writable(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, writable_out, __func__, __LINE__);
}

KAVRI_EXPORT kavri_error_t kavri_get_lens_configuration_extended(kavri_device_t* device,
                                                                 kavri_lens_configuration_extended_t* configuration) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,
                                                   read_lens_configuration_extended, configuration));
}

// Replaces the whole array of values. To change one entry, read the configuration first and send
// it back complete.
KAVRI_EXPORT kavri_error_t kavri_set_lens_configuration_extended(
    kavri_device_t* device, const kavri_lens_configuration_extended_t* configuration) {
    if (configuration == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value = zero_value();
    // Copied as raw bytes, the mirror image of read_lens_configuration_extended(), so the values
    // keep their order in both directions.
    std::memcpy(value.lens_configuration_extended.values, configuration->values, sizeof configuration->values);
    return KAVRI_RESULT(device, kavri_property_set(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, &value));
}

// Asks about the extended property by its own id, so its answer may differ from that for the plain
// lens configuration.
KAVRI_EXPORT kavri_error_t kavri_lens_configuration_extended_writable(kavri_device_t* device,
                                                                      kavri_supported_t* writable_out) {
    return writable(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, writable_out, __func__, __LINE__);
}

}  // extern "C"
