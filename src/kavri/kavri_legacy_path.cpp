// The embedded legacy path: for a legacy tracker the device builds a legacy
// platform module and an embedded IPC service that serves it in this process,
// points its PRP client at that service, and pumps both from its own calls: the
// service's command side from every wait of the PRP client, the module and the
// service's subscription side from every processing step.
//
// The build sets KAVRI_EMBEDDED_SERVICE and KAVRI_LEGACY_OPERATIONS when the
// service's embedded entry points and the module's legacy-only operations are
// declared; a build without them refuses a legacy URL with CONNECTION_FAILED
// after everything built for it is freed.
#include <cstring>

#include "kavri/kavri_device.h"

#include "kavri/platmod.h"
#include "platmod/platmod_legacy.h"
#if KAVRI_EMBEDDED_SERVICE
#include "kavri/pris.h"
#endif

namespace {

constexpr const char* embedded_scheme = "prp-embedded://";
constexpr size_t device_id_size = 128;

#if KAVRI_EMBEDDED_SERVICE
// The service's log lines: errors reach the application's log, the rest is dropped.
void pris_log(void* context, pris_log_level_t level, const char* text) {
    if (level == PRIS_LOG_LEVEL_WARNING || level == PRIS_LOG_LEVEL_INFORMATION || level == PRIS_LOG_LEVEL_DETAIL)
        return;
    internal_api_log(static_cast<kavri_api_t*>(context), KAVRI_LOG_LEVEL_ERROR, text);
}

void pump_commands(kavri_device_t* device) {
    if (device->service != nullptr) pris_embedded_manually_receive_and_process_commands(device->service);
}
#endif

#if KAVRI_LEGACY_OPERATIONS
// kavri_stream_t to the module's stream ids; 0 where no legacy tracker has it.
constexpr int32_t legacy_stream_ids[] = {
    1,   // 0 gaze point
    1,   // 1 gaze origin
    1,   // 2 eye position normalized
    4,   // 3 user presence
    10,  // 4 head pose
    1,   // 5 gaze data
    9,   // 6 digital sync port
    8,   // 7 diagnostics image
    0,   // 8 user position guide
    5,   // 9 wearable consumer
    0,   // 10 wearable advanced
    0,   // 11 wearable foveated gaze
    1,   // 12 responsive gaze point
};

bool module_supports(kavri_device_t* device, int32_t legacy_stream) {
    return platmod_ktp_supports_stream(device->module, static_cast<kavri_stream_id_t>(legacy_stream));
}
#endif

}  // namespace

device_error_t legacy_path_open(kavri_device_t* device, char* prp_url, size_t prp_url_size) {
    kavri_api_t* api = device->api;
    char device_id[device_id_size];
    std::memset(device_id, 0, sizeof device_id);
    if (!platmod_get_uuid(device_id, sizeof device_id)) return DEVICE_ERROR_INTERNAL;
    std::snprintf(prp_url, prp_url_size, "%s%s", embedded_scheme, device_id);

    device->module_storage = internal_api_alloc(api, KAVRI_MODULE_STORAGE_SIZE);
    const platmod_create_params_t params = {api,       api->mem_context,         api->alloc_func,
                                            api->free_func, device->url,        device_id,
                                            device->module_storage, KAVRI_MODULE_STORAGE_SIZE};
    platmod_t* module = nullptr;
    if (platmod_create(&module, &params) == PLATMOD_ERROR_NO_ERROR) {
        device->module = module;
    } else if (device->module_storage != nullptr) {
        // Refused: the block is ours alone and goes at once; the service then
        // refuses the missing module.
        internal_api_free(api, device->module_storage);
        device->module_storage = nullptr;
    }
#if KAVRI_EMBEDDED_SERVICE
    const pris_log_t log = {pris_log, nullptr, api};
    const pris_custom_alloc_t allocator = {api->mem_context, api->alloc_func, api->free_func};
    if (pris_embedded_create(&device->service, device->module, log, allocator) != PRIS_ERROR_NO_ERROR) {
        device->service = nullptr;
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    // The service takes in the module's device report and listens before the
    // PRP client connects.
    pump_commands(device);
    return DEVICE_ERROR_NO_ERROR;
#else
    return DEVICE_ERROR_CONNECTION_FAILED;
#endif
}

void legacy_path_close(kavri_device_t* device) {
#if KAVRI_EMBEDDED_SERVICE
    if (device->service != nullptr) pris_destroy(device->service);
#endif
    device->service = nullptr;
    if (device->module != nullptr) platmod_destroy(device->module);
    device->module = nullptr;
    if (device->module_storage != nullptr) internal_api_free(device->api, device->module_storage);
    device->module_storage = nullptr;
}

void custom_wait(void* context) {
#if KAVRI_EMBEDDED_SERVICE
    if (context != nullptr) pump_commands(static_cast<kavri_device_t*>(context));
#else
    (void)context;
#endif
}

device_error_t legacy_process(kavri_device_t* device, int64_t clock_offset_us) {
    platmod_error_t processed;
    {
        // The module calls its own callbacks and those registered directly on it.
        callback_guard guard(device->api);
        processed = platmod_process(device->module, clock_offset_us);
    }
    if (processed != PLATMOD_ERROR_NO_ERROR) return DEVICE_ERROR_CONNECTION_FAILED;
#if KAVRI_EMBEDDED_SERVICE
    if (device->service != nullptr) pris_embedded_manually_process_subscriptions(device->service);
#endif
    legacy_collect_losses(device);
    return DEVICE_ERROR_NO_ERROR;
}

bool legacy_data_in_buffer(kavri_device_t* device) {
    return device->module != nullptr && platmod_data_in_buffer(device->module);
}

void legacy_clear_buffers(kavri_device_t* device) {
    if (device->module != nullptr) platmod_clear_buffers(device->module);
}

bool legacy_get_wait_objects(kavri_device_t* device, legacy_wait_objects_t* out) {
    if (device->module == nullptr) return false;
    platmod_transports_t transports;
    std::memset(&transports, 0, sizeof transports);
    if (platmod_get_wait_objects(device->module, &transports) != 0) return false;
    *out = {transports.command_connection, transports.command_wants_tracker, transports.command_finished,
            transports.data_dispatched,    transports.services_subscription, transports.acquired};
    return true;
}

void legacy_release_wait_objects(kavri_device_t* device) {
    if (device->module != nullptr) platmod_release_wait_objects(device->module);
}

bool legacy_reconnect_module(kavri_device_t* device) {
#if KAVRI_LEGACY_OPERATIONS
    return platmod_reconnect(device->module) == PLATMOD_ERROR_NO_ERROR;
#else
    (void)device;
    return false;
#endif
}

bool supports_legacy_stream(kavri_device_t* device, int32_t stream) {
#if KAVRI_LEGACY_OPERATIONS
    if (stream < 0 || stream >= int32_t(sizeof legacy_stream_ids / sizeof legacy_stream_ids[0])) return false;
    const int32_t legacy = legacy_stream_ids[stream];
    return legacy != 0 && module_supports(device, legacy);
#else
    (void)device;
    (void)stream;
    return false;
#endif
}

bool supports_internal_legacy_stream(kavri_device_t* device, int32_t stream) {
#if KAVRI_LEGACY_OPERATIONS
    switch (stream) {
        case KAVRI_INTERNAL_STREAM_EYE_IMAGE:
            return module_supports(device, 2);
        case KAVRI_INTERNAL_STREAM_CLEAN_IR_IMAGE:
            return module_supports(device, 3);
        case KAVRI_INTERNAL_STREAM_CUSTOM:
            return module_supports(device, 7) || module_supports(device, 12);
        case KAVRI_INTERNAL_STREAM_IMAGE_COLLECTION:
            return module_supports(device, 11);
        case KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS: {
            kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
            platmod_ktp_stream_supported_absolute_eye_openness(device->module, &supported);
            return supported == KAVRI_SUPPORTED;
        }
        default:
            return false;
    }
#else
    (void)device;
    (void)stream;
    return false;
#endif
}

bool legacy_user_presence_supported(kavri_device_t* device) {
#if KAVRI_LEGACY_OPERATIONS
    return module_supports(device, 4);
#else
    (void)device;
    return false;
#endif
}

kavri_supported_t legacy_capability_supported(kavri_device_t* device, int32_t capability) {
    kavri_supported_t supported = KAVRI_NOT_SUPPORTED;
#if KAVRI_LEGACY_OPERATIONS
    if (capability == KAVRI_CAPABILITY_COMBINED_GAZE_VR)
        platmod_ktp_capability_supported_combined_gaze_vr(device->module, &supported);
    else if (capability == KAVRI_CAPABILITY_FACE_TYPE)
        platmod_ktp_capability_supported_face_type(device->module, &supported);
#else
    (void)device;
    (void)capability;
#endif
    return supported;
}

kavri_error_t legacy_get_track_box(platmod_t* module, void* track_box) {
#if KAVRI_LEGACY_OPERATIONS
    return platmod_ktp_get_track_box(module, static_cast<kavri_track_box_t*>(track_box));
#else
    (void)module;
    (void)track_box;
    return KAVRI_ERROR_NOT_SUPPORTED;
#endif
}

kavri_error_t legacy_notifications_subscribe(kavri_device_t* device, kavri_notification_callback_t callback,
                                             void* user_data) {
#if KAVRI_LEGACY_OPERATIONS
    return platmod_ktp_notifications_subscribe(device->module, callback, user_data);
#else
    (void)device;
    (void)callback;
    (void)user_data;
    return KAVRI_ERROR_NOT_SUPPORTED;
#endif
}

kavri_error_t legacy_notifications_unsubscribe(kavri_device_t* device) {
#if KAVRI_LEGACY_OPERATIONS
    return platmod_ktp_notifications_unsubscribe(device->module);
#else
    (void)device;
    return KAVRI_ERROR_NOT_SUPPORTED;
#endif
}

kavri_error_t legacy_eyeball_center_supported(kavri_device_t* device, kavri_supported_t* supported) {
#if KAVRI_LEGACY_OPERATIONS
    return platmod_ktp_internal_capability_supported_eyeball_center(device->module, supported);
#else
    (void)device;
    (void)supported;
    return KAVRI_ERROR_NOT_SUPPORTED;
#endif
}
