// The exported internal calls that reach a legacy tracker's own features
// through its legacy module.
#include "kavri/kavri_device.h"

#include "platmod/platmod_legacy.h"

namespace {

constexpr const char* source_file = "kavri_internal";

}  // namespace

extern "C" {

// The pattern for the calls below: refuse null pointers, then hand the arguments to the module
// function named in KAVRI_LEGACY_CALL, which has the exported name without its kavri_ prefix.
KAVRI_EXPORT kavri_error_t kavri_enumerate_stream_types(kavri_device_t* device, kavri_stream_type_callback_t callback,
                                                        void* user_data) {
    // Tested before with_legacy_module is tried, so a null callback is reported as such whatever
    // the state of the module.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_stream_types, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_stream_type_columns(kavri_device_t* device, kavri_stream_id_t stream,
                                                               kavri_stream_type_column_callback_t callback,
                                                               void* user_data) {
    // Only the callback is checked; the stream id goes to the module as it came, and judging it is
    // left to the code behind the call.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_stream_type_columns, stream,
                                                                             callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_extensions(kavri_device_t* device, kavri_extension_callback_t callback,
                                                      void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_extensions, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_enumerate_enabled_extensions(kavri_device_t* device,
                                                              kavri_extension_callback_t callback, void* user_data) {
    // Same callback type as kavri_enumerate_extensions, but a different module function. As the
    // compiler would accept either name here, take care not to mix them up when copying.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(
        device, with_legacy_module(device, KAVRI_LEGACY_CALL(enumerate_enabled_extensions, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_enable_extension(kavri_device_t* device, int32_t extension_id) {
    // The id is not checked here against the extensions that the enumeration calls report.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(enable_extension, extension_id)));
}

KAVRI_EXPORT kavri_error_t kavri_image_subscribe(kavri_device_t* device, kavri_image_callback_t callback,
                                                 void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // The callback goes to the module with its own type. Unlike a custom stream, nothing is
    // entered in the device's callback table here, so this subscription is not among the entries
    // that kavri_custom_stream_subscribe records.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(image_subscribe, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_image_unsubscribe(kavri_device_t* device) {
    // There is no callback or id to name, so the call can say only which device's image
    // subscription should end.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(image_unsubscribe)));
}

KAVRI_EXPORT kavri_error_t kavri_clean_ir_subscribe(kavri_device_t* device, kavri_clean_ir_image_callback_t callback,
                                                    void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Callback and user_data travel together to the module, so user_data must stay valid for as
    // long as the subscription may deliver.
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(clean_ir_subscribe, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_clean_ir_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(clean_ir_unsubscribe)));
}

KAVRI_EXPORT kavri_error_t kavri_diagnostics_dump_images(kavri_device_t* device, int32_t first, int32_t second) {
    // Both numbers are passed on signed and in the given order, without the conversion to unsigned
    // that kavri_force_frame_sequence makes.
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(diagnostics_dump_images, first, second)));
}

KAVRI_EXPORT kavri_error_t kavri_diagnostics_get_data(kavri_device_t* device, int32_t kind,
                                                      kavri_data_callback_t callback, void* user_data) {
    // The kind is not checked, only the callback through which the data is to come back.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(diagnostics_get_data, kind, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_gaze_raw_subscribe(kavri_device_t* device, kavri_gaze_raw_callback_t callback,
                                                    void* user_data) {
    // Refused at the point of subscribing, since a null callback would otherwise show up only when
    // the first data is delivered.
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(gaze_raw_subscribe, callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_gaze_raw_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(gaze_raw_unsubscribe)));
}

KAVRI_EXPORT kavri_error_t kavri_get_display_info(kavri_device_t* device, kavri_display_info_t* info) {
    if (info == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Reading goes to the legacy module, whereas kavri_set_display_info refuses every device, so a
    // value read here cannot be written back through that call.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(get_display_info, info)));
}

KAVRI_EXPORT kavri_error_t kavri_get_gaze_hid_enabled(kavri_device_t* device, kavri_gaze_hid_t* enabled) {
    if (enabled == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Nothing is written to enabled here before the module call, so a caller should use it only
    // after KAVRI_ERROR_NO_ERROR.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(get_gaze_hid_enabled, enabled)));
}

KAVRI_EXPORT kavri_error_t kavri_foveated_rendering_gaze_point_subscribe(
    kavri_device_t* device, kavri_foveated_rendering_gaze_point_callback_t callback, void* user_data) {
    if (callback == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // The long name must match the module's function exactly, and the unsubscribe below uses its
    // counterpart, so rename the two together.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(foveated_rendering_gaze_point_subscribe,
                                                                             callback, user_data)));
}

KAVRI_EXPORT kavri_error_t kavri_foveated_rendering_gaze_point_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device,
                        with_legacy_module(device, KAVRI_LEGACY_CALL(foveated_rendering_gaze_point_unsubscribe)));
}

KAVRI_EXPORT kavri_error_t kavri_get_configuration_key(kavri_device_t* device, char* value, const char* key) {
    // The output buffer comes before the key. No size goes with it, so the caller must provide
    // enough room for the value.
    if (value == nullptr || key == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(get_configuration_key, value, key)));
}

KAVRI_EXPORT kavri_error_t kavri_send_statistics(kavri_device_t* device, const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    // Here the key comes first, the reverse of kavri_get_configuration_key. Both are const char
    // pointers, so the compiler would not notice if they were swapped.
    return KAVRI_RESULT(device, with_legacy_module(device, KAVRI_LEGACY_CALL(send_statistics, key, value)));
}

}  // extern "C"
