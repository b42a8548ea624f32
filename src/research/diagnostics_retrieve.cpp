// get_diagnostics_package: the device work on the tracker's task thread and the
// two-call protocol around it.
#include <cstdlib>
#include <cstring>

#include "kavri/kavri.h"
#include "kavri/kavri_internal.h"
#include "research/diagnostics_package.h"
#include "research/eyetracker.h"
#include "research/gaze_data.h"
#include "research/ryn_internal.h"
#include "research/status.h"

namespace {

// Answers a diagnostics request from a package stored under the tracker's address when there is
// one, and otherwise fetches it from the device. retrieve_callback picks the route by two
// capabilities: images and logs gathered into one archive, or the legacy call when neither is
// supported. Both routes end in diagnostics_receive_block. The diagnostics_retrieval on the
// caller's stack carries the request in and the status, the too-small flag and a possible copy
// out. That copy then goes to the store.
void collect_log_file(const kavri_log_file_t* file, void* user_data) {
    if (file == nullptr) return;
    diagnostics_collect_log_file(static_cast<diagnostics_collection*>(user_data), file->name, file->data, file->size);
}

void collect_images(int32_t count, const kavri_diagnostic_image_t* images, void* user_data) {
    auto* collection = static_cast<diagnostics_collection*>(user_data);
    // A null array or a count of 0 or less adds nothing.
    for (int32_t i = 0; images != nullptr && i < count; ++i)
        diagnostics_collect_image(collection, images[i].data, images[i].size, images[i].type,
                                  KAVRI_DIAGNOSTIC_IMAGE_TYPE_SIZE);
}

void receive_legacy_block(const void* data, size_t size, void* user_data) {
    diagnostics_receive_block(static_cast<diagnostics_retrieval*>(user_data), data, size);
}

// Collected files and copies are freed on every path.
int vl_diagnostics_get_data(kavri_device_t* device, diagnostics_retrieval* retrieval, bool images, bool logs) {
    diagnostics_collection collection;
    kavri_error_t error = KAVRI_ERROR_NO_ERROR;
    if (logs) error = kavri_logs_retrieve(device, collect_log_file, &collection);
    // Without logs the error is still the initial one, so images are fetched; after a failed log
    // retrieval they are not.
    if (error == KAVRI_ERROR_NO_ERROR && images)
        error = kavri_diagnostic_images_retrieve(device, collect_images, &collection);
    int status = convert_vl_error_code(error);
    // The collectors return nothing, so a failure inside one waits in the collection. A device
    // error takes precedence over it.
    if (status == KAVRI_RYN_STATUS_OK) status = collection.status;
    if (status == KAVRI_RYN_STATUS_OK) {
        uint8_t* archive = nullptr;
        size_t size = 0;
        status = diagnostics_build_archive(&collection, &archive, &size);
        // The archive is freed just below, so it must be consumed within this call. What the
        // receiver made of it is read later, from retrieval->status.
        if (status == KAVRI_RYN_STATUS_OK) diagnostics_receive_block(retrieval, archive, size);
        std::free(archive);
    }
    diagnostics_collection_clear(&collection);
    return status;
}

int vl_legacy_diagnostics_get_data(kavri_device_t* device, diagnostics_retrieval* retrieval) {
    const KavriRynDiagnosticsRequest* request = retrieval->request;
    kavri_error_t error = KAVRI_ERROR_NO_ERROR;
    // A data kind of 0 needs no image dump. For other kinds the dump has to succeed before the
    // data is asked for.
    if (request->data_kind != 0)
        error = kavri_diagnostics_dump_images(device, request->dump_images_first, request->dump_images_second);
    if (error == KAVRI_ERROR_NO_ERROR)
        error = kavri_diagnostics_get_data(device, request->data_kind, receive_legacy_block, retrieval);
    return convert_vl_error_code(error);
}

int retrieve_callback(KavriRynEyeTracker*, kavri_device_t** device, void* user_data) {
    auto* retrieval = static_cast<diagnostics_retrieval*>(user_data);
    kavri_supported_t images = KAVRI_NOT_SUPPORTED;
    kavri_supported_t logs = KAVRI_NOT_SUPPORTED;
    kavri_error_t error =
        kavri_internal_capability_supported(*device, KAVRI_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES_RETRIEVE, &images);
    if (error == KAVRI_ERROR_NO_ERROR)
        error = kavri_internal_capability_supported(*device, KAVRI_INTERNAL_CAPABILITY_LOGS_RETRIEVE, &logs);
    // A failed query ends the retrieval; it is not taken as "not supported", which would choose
    // the legacy route.
    if (error != KAVRI_ERROR_NO_ERROR) return convert_vl_error_code(error);
    const bool with_images = images == KAVRI_SUPPORTED;
    const bool with_logs = logs == KAVRI_SUPPORTED;
    // One capability is enough for the archive: with images supported and logs not, it is built
    // from images alone.
    int status = with_images || with_logs ? vl_diagnostics_get_data(*device, retrieval, with_images, with_logs)
                                          : vl_legacy_diagnostics_get_data(*device, retrieval);
    if (status == KAVRI_RYN_STATUS_OK) status = retrieval->status;
    // Too small outranks the other results, including a device error.
    return retrieval->too_small != 0 ? KAVRI_RYN_STATUS_BUFFER_TOO_SMALL : status;
}

// Held during a retrieval on trackers whose diagnostics need gaze running.
void gaze_data_callback(KavriRynGazeData*, void*) {}

bool needs_gaze_during_retrieval(KavriRynEyeTracker* eyetracker) {
    char serial[EYETRACKER_PROPERTY_SIZE];
    eyetracker_get_property(eyetracker, EYETRACKER_PROPERTY_SERIAL_NUMBER, serial);
    // Only the first five characters count, so whatever follows QRM02 in the serial number makes
    // no difference.
    return std::strncmp(serial, "QRM02", 5) == 0;
}

}  // namespace

extern "C" {

int get_diagnostics_package(KavriRynEyeTracker* eyetracker, KavriRynDiagnosticsRequest* request) {
    // A buffer is written whenever the capacity allows: none may come with one.
    if (request->buffer == nullptr && request->capacity != 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    char* address = eyetracker_copy_property(eyetracker, EYETRACKER_PROPERTY_ADDRESS);
    if (address == nullptr) return KAVRI_RYN_STATUS_FATAL_ERROR;
    int status = KAVRI_RYN_STATUS_OK;
    // With a capacity of 0 the store is passed over and the device is asked. A nonzero result here
    // means the request is settled, with its outcome in status.
    if (request->capacity != 0 && diagnostics_deliver_stored(address, request, &status) != 0) {
        std::free(address);
        return status;
    }
    diagnostics_retrieval retrieval{request, 0, nullptr, 0, 0};
    // Keyed by this call, so that two retrievals at once on one tracker each
    // hold their own registration.
    const stream_callback_key gaze_key{&retrieval, nullptr};
    const bool with_gaze = needs_gaze_during_retrieval(eyetracker);
    if (with_gaze) status = gaze_data_stream_subscribe(eyetracker, gaze_data_callback, nullptr, &gaze_key, nullptr);
    // If the gaze subscription failed, the device is not asked and there is no registration to
    // end.
    if (status == KAVRI_RYN_STATUS_OK) {
        status = eyetracker_call(eyetracker, retrieve_callback, &retrieval, 1);
        // The result is not looked at, so the status of the retrieval survives.
        if (with_gaze) gaze_data_stream_unsubscribe(eyetracker, gaze_key.key);
    }
    if (status == KAVRI_RYN_STATUS_OK && retrieval.copy != nullptr) {
        status = diagnostics_store_package(address, retrieval.copy, retrieval.copy_size);
        // Cleared whether or not storing succeeded, as the pointer has been handed over. The free
        // below is for copies left by a retrieval that did not end OK.
        retrieval.copy = nullptr;
    }
    std::free(retrieval.copy);
    std::free(address);
    return status;
}
}
