// Creating, destroying and reconnecting a streaming device.
#include "kavri/kavri_device.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Builds a streaming device in a single allocation, connects it through a PRP client, and brings
// an existing one back after its connection is lost. Creation sets up the SIF context and mutexes,
// picks the remote or the legacy path from the url, creates the client and then measures the clock
// offset. A failure after the allocation goes through device_destroy, which accepts a partly built
// device. Creation and reconnection share device_receive_on_connected, which refreshes the cached
// connect response that both then read. Reconnection also replays the recorded subscriptions, so
// its caller must hold the device mutex.
constexpr const char* source_file = "internal_device";

constexpr const char* remote_schemes[] = {"kavri-prp://", "kprp-tcp://", "kavri-qvr-prp://",
                                          "kavri-binders-prp://"};
constexpr uint32_t client_api_version[4] = {4, 19, 0, 3};
// The 2 are callback_mutex and device_mutex, the rest belongs to the initial values buffer: 1 + 2
// = 3. Another mutex made from device->sif has to be counted here.
constexpr int device_mutexes = notification_initial_values_buffer_required_mutexes_count + 2;
constexpr int device_events = 2;

// The header fixes the storage size as a plain number, so raising a count above beyond what it
// holds stops the build here.
static_assert(SIF_CONTEXT_SIZE(device_mutexes, device_events, 0) <= KAVRI_DEVICE_SIF_STORAGE_SIZE);

// The match is a case-sensitive prefix test. A url that matches none of the schemes is not
// refused: device_create takes it down the legacy path.
bool has_remote_scheme(const char* url) {
    for (const char* scheme : remote_schemes)
        if (std::strncmp(url, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

// The context is the api, not the device: it must match the first field of the allocator that
// device_create fills.
void* api_alloc(void* context, size_t size) { return internal_api_alloc(static_cast<kavri_api_t*>(context), size); }
void api_free(void* context, void* pointer) { internal_api_free(static_cast<kavri_api_t*>(context), pointer); }

// With a room of 10, -3 gives 0, 7 stays 7 and 12 gives 10. The room must not be negative, as
// std::clamp needs ordered bounds.
int32_t clamp_count(int32_t count, int32_t room) { return std::clamp(count, 0, room); }

// The response comes from the peer, and an in-process one is not decoded: every
// count is held to its list's room before anything reads the lists.
void copy_connect_response(prp_command_device_connect_response_t* to,
                           const prp_command_device_connect_response_t* from) {
    std::memcpy(to, from, sizeof *to);
    to->readable_property_count = clamp_count(to->readable_property_count, PRP_PROPERTYCOUNT);
    to->writable_property_count = clamp_count(to->writable_property_count, PRP_PROPERTYCOUNT);
    to->notifying_property_count = clamp_count(to->notifying_property_count, PRP_PROPERTYCOUNT);
    to->enumerable_property_count = clamp_count(to->enumerable_property_count, PRP_PROPERTYCOUNT);
    to->stream_count = clamp_count(to->stream_count, PRP_STREAMCOUNT);
    to->command_count = clamp_count(to->command_count, PRP_COMMANDCOUNT);
    to->compound_stream_count = clamp_count(to->compound_stream_count, PRP_COMPOUNDSTREAMCOUNT);
    // Walks the whole array, not just the first compound_stream_count entries, so an entry past
    // the count is bounded too.
    for (prp_compound_stream_description_t& description : to->compound_streams)
        description.stream_count = clamp_count(description.stream_count, PRP_STREAMCOUNT);
}

// A current value from a restarted notification, queued once for each side that
// asked for it.
struct restore_context {
    kavri_device_t* device;
    uint32_t property;
};

// Queues the value instead of calling the user. A property with both flags set is queued twice,
// the last argument telling the property callback's copy (true) from the notification callback's
// (false).
void queue_restored_value(const prp_property_union_t* value, void* context) {
    auto* restore = static_cast<restore_context*>(context);
    kavri_device_t* device = restore->device;
    const bool* flags = device->notification_flags[restore->property];
    if (flags[KAVRI_SIDE_NOTIFICATION])
        notification_initial_values_buffer_add(&device->initial_values, restore->property, value, false);
    if (flags[KAVRI_SIDE_PROPERTY])
        notification_initial_values_buffer_add(&device->initial_values, restore->property, value, true);
}

// A subscription the peer still holds is already in the wanted state, so it counts as restored.
// This also lets a restoration that stopped halfway be run again.
bool restored(prp_error_enum_t result) {
    return result == PRP_ERROR_ENUM_NO_ERROR || result == PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
}

// Every subscription the device has recorded, in the order the runtime expects
// them, with the device mutex held. The table is read under the callback mutex
// and the starts are sent without it, as the subscriptions send theirs.
bool restore_subscriptions(kavri_device_t* device) {
    // Sized like the table's own arrays; a slot adds at most one entry, so the appends below need
    // no bounds check.
    int32_t streams[PRP_STREAMCOUNT], compounds[PRP_COMPOUNDSTREAMCOUNT];
    uint32_t customs[KAVRI_CUSTOM_STREAMS_MAX];
    int stream_count = 0, compound_count = 0, custom_count = 0;
    sif_mutex_lock(device->callback_mutex);
    const kavri_callback_table_t& table = device->callbacks;
    // The callback marks a slot as taken. Testing prp_stream instead would not work, since an
    // empty zeroed slot reads as stream 0.
    for (const kavri_stream_slot_t& slot : table.streams)
        if (slot.callback != nullptr) streams[stream_count++] = slot.prp_stream;
    for (const kavri_stream_slot_t& slot : table.compound_streams)
        if (slot.callback != nullptr) compounds[compound_count++] = slot.prp_stream;
    const int32_t used = std::clamp<int32_t>(table.custom_stream_count, 0, KAVRI_CUSTOM_STREAMS_MAX);
    for (int32_t i = 0; i < used; ++i)
        if (table.custom_streams[i].callback != nullptr) customs[custom_count++] = table.custom_streams[i].custom_stream_id;
    sif_mutex_unlock(device->callback_mutex);

    // The flags change only under the device mutex, so they are read here without the callback
    // mutex. One start serves both sides of a property.
    for (uint32_t property = 0; property < PRP_PROPERTYCOUNT; ++property) {
        const bool* flags = device->notification_flags[property];
        if (!flags[KAVRI_SIDE_NOTIFICATION] && !flags[KAVRI_SIDE_PROPERTY]) continue;
        // Lives for one iteration only, so the start must not keep its address for use after it
        // returns.
        restore_context context = {device, property};
        if (!restored(prp_client_property_notification_start(device->prp, prp_property_enum_t(property),
                                                             queue_restored_value, &context)))
            return false;
    }
    for (int i = 0; i < stream_count; ++i)
        if (!restored(prp_client_stream_start(device->prp, prp_stream_enum_t(streams[i])))) return false;
    for (int i = 0; i < compound_count; ++i)
        if (!restored(prp_client_compound_stream_start(device->prp, prp_compound_stream_enum_t(compounds[i]))))
            return false;
    for (int i = 0; i < custom_count; ++i)
        if (!restored(prp_client_custom_stream_start(device->prp, customs[i]))) return false;
    return true;
}

}  // namespace

// Whether the device drives a legacy module of its own. A created device of the
// legacy path always has one (the service refuses a missing module).
bool device_has_module(const kavri_device_t* device) { return device->module != nullptr; }

// The client is stored once, by the creation: a reconnection runs this while a
// pump thread reads device->prp without any device lock.
void device_receive_on_connected(prp_client_t*, const prp_command_device_connect_response_t* response,
                                 void* context) {
    auto* device = static_cast<kavri_device_t*>(context);
    // The precision caps the text at 255 characters, even if the peer's string lacks a terminator.
    internal_logf(device->api, KAVRI_LOG_LEVEL_INFORMATION,
                  "Connected to platform module with build version \"%.255s\"", response->build_version);
    device->calibration_started = false;
    copy_connect_response(&device->connect_response, response);
}

device_error_t device_create(kavri_api_t* api, kavri_device_t** out, const char* url, int32_t field_of_use) {
    // Cleared before the checks, so the caller sees null after every failure; the device is handed
    // over only on the last step.
    if (out != nullptr) *out = nullptr;
    if (api == nullptr || out == nullptr || url == nullptr || url[0] == '\0') return DEVICE_ERROR_INVALID_PARAMETER;
    // At most 255 characters pass, which leaves room for the terminator in device->url. strnlen
    // stops at the limit, however long the input is.
    if (strnlen(url, KAVRI_DEVICE_URL_SIZE) >= KAVRI_DEVICE_URL_SIZE) return DEVICE_ERROR_INVALID_PARAMETER;

    void* block = internal_api_alloc(api, sizeof(kavri_device_t));
    if (block == nullptr) {
        DEVICE_LOG_ERROR(api, DEVICE_ERROR_ALLOCATION_FAILED);
        return DEVICE_ERROR_ALLOCATION_FAILED;
    }
    std::memset(block, 0, sizeof(kavri_device_t));
    // Starts the lifetime of the atomics and leaves the pointers null, which device_destroy relies
    // on to tell what was built.
    auto* device = new (block) kavri_device_t();
    device->api = api;
    std::memcpy(device->url, url, std::strlen(url) + 1);

    // The device is gone by the time the error is logged, so the line goes through the captured
    // api and not device->api.
    auto fail = [&](device_error_t error, kavri_log_level_t level) {
        device_destroy(device);
        DEVICE_LOG_ERROR_AT(api, level, error);
        return error;
    };

    device->sif = sif_context_create(device_mutexes, device_events, 0, device->sif_storage,
                                     sizeof device->sif_storage);
    if (device->sif == nullptr || (device->callback_mutex = sif_mutex_create(device->sif)) == nullptr ||
        (device->device_mutex = sif_mutex_create(device->sif)) == nullptr ||
        !notification_initial_values_buffer_create(&device->initial_values, device->sif))
        return fail(DEVICE_ERROR_INTERNAL, KAVRI_LOG_LEVEL_ERROR);

    prp_client_config_t config;
    // Fields not set below stay zero; on the remote path this leaves the wait callback null.
    std::memset(&config, 0, sizeof config);
    if (has_remote_scheme(url)) {
        std::memcpy(config.url, url, std::strlen(url) + 1);
    } else {
        const device_error_t opened = legacy_path_open(device, config.url, sizeof config.url);
        if (opened != DEVICE_ERROR_NO_ERROR) return fail(opened, KAVRI_LOG_LEVEL_ERROR);
        config.wait_callback = custom_wait;
        config.wait_context = device;
    }
    std::memcpy(config.client_api_version, client_api_version, sizeof config.client_api_version);
    set_delivery_callbacks(device, &config);
    config.field_of_use = prp_field_of_use_from_kavri_field_of_use(field_of_use);

    const logging_setup logging = {internal_log, nullptr, "VMC", api};
    const prp_accumulator_alloc_t allocator = {api, api_alloc, api_free};
    prp_client_t* client = nullptr;
    const prp_error_enum_t created =
        prp_client_create(&client, device->prp_storage, sizeof device->prp_storage, &config, logging, allocator,
                          device_receive_on_connected, device);
    if (created != PRP_ERROR_ENUM_NO_ERROR) {
        device->prp = nullptr;  // the client cleans up after itself
        if (created == PRP_ERROR_ENUM_CONNECTION_FAILED) return fail(DEVICE_ERROR_CONNECTION_FAILED, KAVRI_LOG_LEVEL_ERROR);
        if (created == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER)
            return fail(DEVICE_ERROR_CONNECTION_FAILED_DRIVER, KAVRI_LOG_LEVEL_ERROR);
        // The unsigned cast makes negative codes large, so they count as out of range too. Such
        // codes get an extra log line before the one from fail.
        if (uint32_t(created) > PRP_ERROR_ENUM_UNAUTHORIZED) DEVICE_LOG_ERROR(api, DEVICE_ERROR_INTERNAL);
        return fail(DEVICE_ERROR_INTERNAL, KAVRI_LOG_LEVEL_ERROR);
    }
    // Must be set before the clock exchange, which is given only the device.
    device->prp = client;
    device_timesync_after_connect(device);

    // The connection itself succeeded, so fail destroys a live client here. It is logged as
    // information, not as an error.
    if (device->connect_response.firmware_upgrade_in_progress)
        return fail(DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, KAVRI_LOG_LEVEL_INFORMATION);
    *out = device;
    return DEVICE_ERROR_NO_ERROR;
}

void device_destroy(kavri_device_t* device) {
    if (device == nullptr) return;
    // The client goes first, while the things its callbacks use still exist: the device, its
    // mutexes and, on the legacy path, the module behind custom_wait.
    if (device->prp != nullptr) prp_client_destroy(device->prp);
    device->prp = nullptr;
    legacy_path_close(device);
    if (device->callback_mutex != nullptr) sif_mutex_destroy(device->callback_mutex);
    if (device->device_mutex != nullptr) sif_mutex_destroy(device->device_mutex);
    // The buffer's mutex comes from device->sif, so like the two above it has to go before the
    // context.
    notification_initial_values_buffer_destroy(&device->initial_values);
    if (device->sif != nullptr) sif_context_destroy(device->sif);
    device->callback_mutex = nullptr;
    device->device_mutex = nullptr;
    device->sif = nullptr;
    // Read out now, because the free below needs it after the device's lifetime has ended.
    kavri_api_t* api = device->api;
    device->~kavri_device_t();
    internal_api_free(api, device);
}

// Unlike a failed creation, a failure here keeps the device: the caller still owns it and may try
// again or destroy it.
device_error_t device_reconnect(kavri_device_t* device) {
    if (device_has_module(device)) custom_wait(device);
    if (prp_client_reconnect(device->prp, device_receive_on_connected, device) != PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_LOG_ERROR(device->api, DEVICE_ERROR_CONNECTION_FAILED);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    device_timesync_after_connect(device);
    // Returns before any subscription is replayed; they stay recorded for a later reconnection.
    if (device->connect_response.firmware_upgrade_in_progress) {
        DEVICE_LOG_ERROR(device->api, DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS);
        return DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS;
    }
    if (!restore_subscriptions(device)) {
        DEVICE_LOG_ERROR(device->api, DEVICE_ERROR_CONNECTION_FAILED);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    return DEVICE_ERROR_NO_ERROR;
}
