// Eye images. A registration's user data is its record {GIF flag, application
// user data}, owned through the registration's reference count, so a delivery
// in progress keeps it while the application unsubscribes.
#include "research/stream_messages.h"
#include "research/eye_images.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "research/eyetracker.h"
#include "research/gray_scale_gif.h"
#include "kavri/kavri.h"
#include "research/ryn_internal.h"
#include "research/status.h"
#include "research/stream_pump.h"
#include "research/stream_registry.h"
#include "research/time_synchronization.h"

namespace {

// Copies the usable regions of each device image in the receiver and hands them to the application
// later, from the pump. Raw and GIF callbacks share one registry and one device subscription path,
// and the registration's flag decides at delivery which form a callback gets.
// eye_image_copy_regions allocates the pixels, the queued image owns them and free_image releases
// them. Skipped regions are remembered by callback id, so that a tracker with steadily bad images
// does not flood the log.
struct registration {
    int gif;
    void* user_data;
};

struct module_state {
    stream_registry* callbacks = stream_registry_create();
    // Guards the set below only; the registry is used without it.
    std::mutex refused_mutex;
    std::set<int32_t> refused;  // callback ids whose last region was skipped (logged once)
};

module_state& state() {
    // Not destroyed, since a late receiver or delivery may still use it. A null registry is left
    // for eye_images_initialize to report.
    static auto* s = new module_state;
    return *s;
}

int32_t id_of(void* user_data) { return int32_t(reinterpret_cast<intptr_t>(user_data)); }

int add_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t id) {
    // The id travels as the value of the user data pointer, and id_of turns it back in the
    // receiver.
    return stream_device_subscribed(
        t, kavri_diagnostics_image_subscribe(*device, eye_image_receiver, reinterpret_cast<void*>(intptr_t(id))),
        "Failed to subscribe to eye images", STREAM_ERROR_SOURCE_EYE_IMAGE, "Failed to subscribe to eye image.");
}

int remove_operation(KavriRynEyeTracker* t, kavri_device_t** device, int32_t) {
    return stream_device_unsubscribed(t, kavri_diagnostics_image_unsubscribe(*device),
                                      "Failed to unsubscribe from eye images");
}

void free_operation(int32_t id) {
    module_state& s = state();
    stream_data_remove(s.callbacks, id);
    std::lock_guard<std::mutex> hold(s.refused_mutex);
    // Forgets the id, so that a later subscription given the same one logs its first skipped
    // region again.
    s.refused.erase(id);
}

void free_registration(void* user_data) { delete static_cast<registration*>(user_data); }

int subscribe(KavriRynEyeTracker* t, stream_callback_t callback, void* user_data, int gif) {
    if (t == nullptr || callback == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // Wraps the application's user data, because delivery also needs to know which record type the
    // callback expects.
    auto* r = new (std::nothrow) registration{gif, user_data};
    meta_data* record = r != nullptr ? stream_meta_data_create(callback, free_registration, r, 0) : nullptr;
    if (record == nullptr) {
        // The registration is still owned here, as no record has taken it. If its own allocation
        // failed, deleting null does nothing.
        delete r;
        return KAVRI_RYN_STATUS_FATAL_ERROR;
    }
    // The registration goes in twice, as plain user data and inside the record, and deliver_image
    // accepts either.
    const int status =
        stream_subscription_add_with_meta_data(state().callbacks, t, reinterpret_cast<stream_key_t>(callback),
                                               add_operation, remove_operation, free_operation, r, record);
    // The record is given up here for this status only. After other results neither it nor the
    // registration may be touched, as the registry has had them.
    if (status == KAVRI_RYN_STATUS_INVALID_PARAMETER) stream_meta_data_discard(record);
    return status;
}

int unsubscribe(KavriRynEyeTracker* t, stream_callback_t callback) {
    // The callback's address alone is the key. The GIF flag plays no part, so raw and GIF removals
    // meet in the same place.
    return stream_subscription_remove(state().callbacks, t, reinterpret_cast<stream_key_t>(callback),
                                      remove_operation);
}

struct queued_image {
    int32_t callback_id;
    // Entries from count on are uninitialised, so count must be set before the image reaches
    // free_image or deliver_image.
    int count;
    KavriRynEyeImage regions[KAVRI_IMAGE_REGIONS_MAX];
};

void free_image(void* payload) {
    auto* q = static_cast<queued_image*>(payload);
    // These are the pixels from malloc in eye_image_copy_regions; the cast only takes off the
    // const of the public record.
    for (int i = 0; i < q->count; ++i) std::free(const_cast<void*>(q->regions[i].data));
    delete q;
}

void deliver_image(void* payload) {
    auto* q = static_cast<queued_image*>(payload);
    stream_registry* registry = state().callbacks;
    for (int i = 0; i < q->count; ++i) {
        KavriRynEyeImage& raw = q->regions[i];
        uint8_t* picture = nullptr;
        size_t picture_size = 0;
        // Kept apart from the picture pointer, so that a failed encoding is not tried again for
        // each further GIF callback.
        bool encoded = false;
        KavriRynEyeImageGif gif = {raw.device_time_stamp, raw.system_time_stamp, raw.type, raw.region_id, 0,
                                   nullptr, raw.region_index, raw.region_top, raw.region_left};
        stream_walk walk;
        stream_callback_t callback = nullptr;
        void* user_data = nullptr;
        meta_data* record = nullptr;
        for (int more = stream_get_first_callback_with_meta(registry, q->callback_id, &walk, &callback, &user_data,
                                                            &record);
             more != 0; more = stream_get_next_callback_with_meta(&walk, &callback, &user_data, &record)) {
            // The record's registration comes first, with the walk's user data as the fallback
            // when there is no record.
            auto* r = static_cast<registration*>(record != nullptr ? record->user_data : user_data);
            if (r == nullptr) continue;
            if (r->gif == 0) {
                // The pixels belong to the queued image, so a callback that wants them later has
                // to copy them.
                callback(&raw, r->user_data);
                continue;
            }
            // Encoding waits for the first GIF callback. With raw callbacks alone it does not
            // happen; with one raw and two GIF callbacks it happens once per region.
            if (!encoded) {
                encoded = true;
                if (kavri_create_gray_scale_gif(static_cast<const uint8_t*>(raw.data), raw.width, raw.height,
                                                &picture, &picture_size) == 0) {
                    gif.image_data = picture;
                    gif.image_size = picture_size;
                }
            }
            // When encoding fails, GIF callbacks miss this region while raw ones still receive it.
            if (gif.image_data != nullptr) callback(&gif, r->user_data);
        }
        stream_walk_end(&walk);
        // The picture lasts only for this region's walk, so GIF callbacks must not keep the
        // pointer. It is null if no encoding took place.
        std::free(picture);
    }
}

// Logs the first skipped region of a tracker until a good one comes.
void note_region(KavriRynEyeTracker* t, int32_t id, bool good, const char* why) {
    module_state& s = state();
    {
        std::lock_guard<std::mutex> hold(s.refused_mutex);
        if (good) {
            s.refused.erase(id);
            return;
        }
        // An id already in the set has been logged. The sequence bad, bad, good, bad logs twice:
        // at the first bad image and at the one after the good.
        if (!s.refused.insert(id).second) return;
    }
    // The mutex is released by now, so reading properties and logging do not block other
    // receivers.
    text_copy address(eyetracker_copy_property(t, EYETRACKER_PROPERTY_ADDRESS));
    text_copy serial(eyetracker_copy_property(t, EYETRACKER_PROPERTY_SERIAL_NUMBER));
    log_message(1, "Eye image region skipped for eye tracker %s (%s): %s", address.get(), serial.get(), why);
}

}  // namespace

extern "C" {

int eye_image_region_fits(const kavri_diagnostics_image_t* image, int region) {
    // The index is tested before it is used on the fixed regions array.
    if (image == nullptr || region < 0 || region >= KAVRI_IMAGE_REGIONS_MAX) return 0;
    const kavri_diagnostics_image_region_t& r = image->regions[region];
    // Widened before adding, so large bit counts cannot overflow. 10 bits with 6 of padding make 2
    // bytes; 4 bits with none make 0, which is refused below.
    const int64_t bytes_per_pixel = (int64_t(image->bits_per_pixel) + image->padding_bits_per_pixel) / 8;
    if (r.width < 1 || r.height < 1 || bytes_per_pixel < 1 || r.offset < 0) return 0;
    if (r.row_stride != 0 && r.row_stride < r.width) return 0;
    if (image->data == nullptr) return 0;
    // The stride counts pixels, not bytes, and 0 means rows that follow each other directly.
    const int64_t stride = r.row_stride != 0 ? r.row_stride : r.width;
    // Every factor fits 32 bits, so the products fit 64 (signed, below 2^63).
    const unsigned __int128 end =
        (unsigned __int128)(uint64_t(r.offset)) +
        ((unsigned __int128)(uint64_t(r.height - 1)) * uint64_t(stride) + uint64_t(r.width)) * uint64_t(bytes_per_pixel);
    // The last row needs only its width, not a full stride. Width 4, height 3, stride 6, offset 10
    // and 1 byte per pixel end at 10 + 2 * 6 + 4 = 26, so 26 bytes of data suffice and 25 do not.
    return end <= image->data_size ? 1 : 0;
}

int eye_image_copy_regions(const kavri_diagnostics_image_t* image, int64_t system_time_stamp,
                           KavriRynEyeImage* regions, int* skipped) {
    int count = 0, refused = 0;
    // The image is read without a null test, so callers must check it first. They must also
    // provide room for KAVRI_IMAGE_REGIONS_MAX records.
    const int64_t bytes_per_pixel = (int64_t(image->bits_per_pixel) + image->padding_bits_per_pixel) / 8;
    const int type = convert_vl_eye_image_type(image->image_type);
    // A negative count becomes 0 and one above the maximum is cut to it. Regions beyond the
    // maximum are not counted as refused.
    const int total = image->region_count < 0                           ? 0
                      : image->region_count > KAVRI_IMAGE_REGIONS_MAX ? KAVRI_IMAGE_REGIONS_MAX
                                                                        : image->region_count;
    for (int i = 0; i < total; ++i) {
        if (eye_image_region_fits(image, i) == 0) {
            ++refused;
            continue;
        }
        const kavri_diagnostics_image_region_t& r = image->regions[i];
        const size_t row = size_t(r.width) * size_t(bytes_per_pixel);
        const size_t stride = size_t(r.row_stride != 0 ? r.row_stride : r.width) * size_t(bytes_per_pixel);
        const size_t size = row * size_t(r.height);
        auto* pixels = static_cast<uint8_t*>(std::malloc(size));
        if (pixels == nullptr) {
            // Running out of memory costs this region only; smaller ones after it may still
            // succeed.
            ++refused;
            continue;
        }
        const auto* from = static_cast<const uint8_t*>(image->data) + r.offset;
        // Drops the gap between rows. With width 4, stride 6, height 3 and 1 byte per pixel, the
        // rows at 0, 6 and 12 land at 0, 4 and 8 in a block of 12 bytes.
        for (int32_t y = 0; y < r.height; ++y) std::memcpy(pixels + size_t(y) * row, from + size_t(y) * stride, row);
        // Records are packed without gaps while i keeps the region's place in the image: if region
        // 0 is refused, region 1 becomes the first record with index 1. The caller takes over the
        // pixels.
        regions[count++] = {image->device_timestamp_us,
                            system_time_stamp,
                            image->bits_per_pixel,
                            image->padding_bits_per_pixel,
                            r.width,
                            r.height,
                            type,
                            r.id,
                            uint64_t(size),
                            pixels,
                            i,
                            r.top,
                            r.left};
    }
    if (skipped != nullptr) *skipped = refused;
    return count;
}

void eye_image_receiver(const kavri_diagnostics_image_t* image, void* user_data) {
    const int32_t id = id_of(user_data);
    KavriRynEyeTracker* t = stream_get_callback_eyetracker(state().callbacks, id);
    if (t == nullptr || image == nullptr) return;
    auto* q = new (std::nothrow) queued_image;
    if (q == nullptr) return;
    q->callback_id = id;
    // Calculated once, so that all regions of an image share the same system time.
    const int64_t system_time = time_synchronization_calculate_system_time_stamp(t, image->device_timestamp_us,
                                                                                 image->system_timestamp_us);
    int skipped = 0;
    q->count = eye_image_copy_regions(image, system_time, q->regions, &skipped);
    // One refused region marks the image as bad even if others were copied. An image with no
    // regions at all leaves the logging state as it was.
    if (skipped != 0) note_region(t, id, false, "its geometry does not fit the image data, or no memory");
    else if (q->count != 0) note_region(t, id, true, nullptr);
    if (q->count == 0) {
        // Nothing to deliver, so the image is not queued. With a count of 0 this releases just the
        // container.
        free_image(q);
        return;
    }
    stream_pump_deliver(deliver_image, free_image, q);
}

int eye_image_stream_subscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback, void* user_data) {
    return subscribe(eyetracker, reinterpret_cast<stream_callback_t>(callback), user_data, 0);
}

int eye_image_stream_subscribe_as_gif(KavriRynEyeTracker* eyetracker, KavriRynEyeImageGifCallback callback,
                                      void* user_data) {
    // The 1 is the GIF flag that makes deliver_image pass a GIF record; the cast has erased the
    // callback's real type, so the two must agree.
    return subscribe(eyetracker, reinterpret_cast<stream_callback_t>(callback), user_data, 1);
}

int eye_image_stream_unsubscribe(KavriRynEyeTracker* eyetracker, KavriRynEyeImageCallback callback) {
    return unsubscribe(eyetracker, reinterpret_cast<stream_callback_t>(callback));
}

int eye_image_stream_unsubscribe_as_gif(KavriRynEyeTracker* eyetracker, KavriRynEyeImageGifCallback callback) {
    return unsubscribe(eyetracker, reinterpret_cast<stream_callback_t>(callback));
}

int32_t eye_image_callback_id(KavriRynEyeTracker* eyetracker) {
    return stream_get_callback_id(state().callbacks, eyetracker);
}

int eye_images_initialize(void) {
    // The first call to state makes the registry, so a failure to create it shows up here.
    return state().callbacks != nullptr ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_FATAL_ERROR;
}

// Nothing is released, so a delivery still in the pump finds its registry.
void eye_images_terminate(void) {}
}
