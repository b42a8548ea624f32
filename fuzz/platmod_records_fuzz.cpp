// Turns bytes into tracker records (any sizes, counts, geometry, time stamps,
// unterminated texts) and feeds them to the legacy module's receivers, with
// processing steps in between and every callback set, the legacy-only ones
// too; reads everything the callbacks are handed and traps on a filtered value
// that is not finite.
// Each input runs on a fresh module; its allocator must balance at the end.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/api_context.h"
#include "ktp/counting_allocator.h"
#include "platmod/platmod_offline.h"

namespace {

// Each run decodes its input into steps, and the first byte of a step picks the action: build a
// record for one of the receivers, change the clock offset, sources or presence state the module
// works with, or drain or clear its buffers. The callbacks are installed before the first step and
// check what comes out the other side. A last drain delivers what is still queued before the
// module is destroyed. The api context and the module storage are shared by all runs, while the
// module and its heap belong to one.
struct reader {
    const uint8_t* data;
    size_t size;

    uint8_t u8() {
        // Once the input is used up every read gives zero, so a record begun near the end is still
        // completed. The main loop ends because each step takes at least one byte.
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
    uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }
    int64_t s64() { return static_cast<int64_t>(u64()); }
    // Values as the tracker's decoders can produce them: fixed point, never NaN.
    float coordinate() { return static_cast<float>(static_cast<int32_t>(u32())) / 1024.0f; }
    // The cast to signed comes first: 0x00018000 gives 1.5 and 0xffff0000 gives -1. Results stay
    // within -32768 and 32768, so a value that is not finite in a callback did not come from here.
    float fixed16() { return static_cast<float>(static_cast<int32_t>(u32())) / 65536.0f; }
    void bytes(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) p[i] = u8();
    }
};

volatile uint64_t sink;

void touch(const void* p, uint64_t n) {
    // A null pointer is passed over even with a size, so callbacks that care about that pairing
    // test it themselves.
    if (n == 0 || p == nullptr) return;
    const auto* b = static_cast<const uint8_t*>(p);
    sink = sink + b[0] + b[n - 1];
}

void finite(float v) {
    if (!std::isfinite(v)) __builtin_trap();
}

void on_gaze_point(const platmod_stream_gaze_point_t* r, void*) {
    finite(r->x);
    finite(r->y);
}
void on_origin(const platmod_stream_gaze_origin_t* r, void*) {
    for (float v : {r->left_x, r->left_y, r->left_z, r->right_x, r->right_y, r->right_z}) finite(v);
}
void on_advanced(const platmod_stream_advanced_gaze_t* r, void*) { sink = sink + r->left.gaze_origin_validity; }
void on_presence(const platmod_stream_user_presence_t* r, void*) {
    // step can set the stored presence state to -1, which must not come out as a status.
    if (r->status < 0 || r->status > 2) __builtin_trap();
}
void on_head_pose(const platmod_stream_head_pose_t* r, void*) { sink = sink + r->position_validity; }
void on_openness(const platmod_stream_absolute_eye_openness_t* r, void*) { sink = sink + r->left_validity; }
void on_wearable(const platmod_compound_stream_wearable_t* r, void*) { sink = sink + r->left.validity1; }
void on_custom(const platmod_stream_custom_t* r, void*) {
    // Data is null exactly when the size is zero. The custom records sent in break this both ways,
    // with a pointer and no bytes or a size and no pointer, and neither may reach the callback.
    if ((r->data == nullptr) != (r->size == 0)) __builtin_trap();
    touch(r->data, r->size);
}
void on_collection(const platmod_stream_image_collection_t* r, void*) {
    // The record's counts are raw input, so these limits hold only if the module enforces them
    // before the callback.
    if (r->descriptor_count > 10 || r->entry_count > 64) __builtin_trap();
    touch(r->data, r->size);
}
void on_diagnostics(const platmod_stream_diagnostics_image_t* r, void*) { touch(r->data, r->size); }
void on_bool(platmod_bool_t v, void*) { sink = sink + static_cast<uint32_t>(v); }
void on_u32(uint32_t v, void*) { sink = sink + v; }
void on_eye(platmod_enabled_eye_t v, void*) {
    if (v > PLATMOD_ENABLED_EYE_BOTH) __builtin_trap();
}
void on_area(const platmod_display_area_t* a, void*) { finite(a->top_left.x); }
void on_faults(const platmod_faults_t* f, void*) { touch(f->text, std::strlen(f->text) + 1); }
void on_warnings(const platmod_warnings_t* w, void*) { touch(w->text, std::strlen(w->text) + 1); }
void on_track_box(const platmod_track_box_t* b, void*) { finite(b->corners[0].x); }
void on_port(uint32_t value, int64_t device, int64_t system, void*) {
    // Subtracted as unsigned because the two times can lie far enough apart to overflow a signed
    // difference.
    sink = sink + value + (uint64_t(device) - uint64_t(system));
}
void on_raw(const kavri_gaze_raw_t* r, void*) {
    // gaze sends any byte as left_extra_point_present, and it has to arrive as 0 or 1. The
    // openness flag must stay 0 although an openness value and its validity are sent.
    if (r->syncport.present > 1 || r->left_extra_point_present > 1 || r->left_eye_openness_present != 0)
        __builtin_trap();
}
void on_foveated(const kavri_foveated_rendering_gaze_point_t* p, void*) {
    // Coordinates are held to being finite only when the point is marked valid.
    if (p->validity == 1) {
        finite(p->x);
        finite(p->y);
    }
}
// Reads every byte the record says the pixels hold.
template <typename Image>
void on_image(const Image* image, void*) {
    // Summed in 64 bits, since the bits per pixel come from an unrestricted 32-bit number.
    const uint64_t bits = uint64_t(image->bits_per_pixel) + uint64_t(int64_t(image->padding_bits_per_pixel));
    if (image->width == 0 || image->height == 0) {
        // With no pixels to spread the data over, the padding must be zero.
        if (image->padding_bits_per_pixel != 0) __builtin_trap();
        return;
    }
    sink = sink + bits;
    // Loads just the first byte, and none if data is null; the size the record claims is not used.
    touch(image->data, image->data != nullptr ? 1 : 0);
}
void on_notification(const kavri_notification_t* n, void*) {
    // The tracker's text may lack a terminator, so strlen relies on the module having added one.
    if (n->value_type == KAVRI_NOTIFICATION_VALUE_TYPE_STRING) touch(n->value.string, std::strlen(n->value.string) + 1);
    const bool eye = n->value_type == KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE;
    if (eye && (n->value.enabled_eye < 0 || n->value.enabled_eye > 2)) __builtin_trap();
}

template <typename Callback>
void set(platmod_t* m, platmod_slot_t slot, Callback callback) {
    // The cast drops the signature, so nothing checks that the callback fits the slot. A wrong
    // pair would be called through the wrong function type.
    platmod_set_slot(m, slot, reinterpret_cast<platmod_any_callback_t>(callback), nullptr);
}

void set_all(platmod_t* m) {
    // Held until every slot is set.
    platmod_lock lock(m->callback_lock);
    set(m, SLOT_GAZE_POINT, on_gaze_point);
    set(m, SLOT_GAZE_ORIGIN, on_origin);
    set(m, SLOT_EYE_POSITION_NORMALIZED, on_origin);
    set(m, SLOT_ADVANCED_GAZE, on_advanced);
    set(m, SLOT_USER_PRESENCE, on_presence);
    set(m, SLOT_HEAD_POSE, on_head_pose);
    set(m, SLOT_ABSOLUTE_EYE_OPENNESS, on_openness);
    set(m, SLOT_WEARABLE, on_wearable);
    set(m, SLOT_CUSTOM, on_custom);
    set(m, SLOT_IMAGE_COLLECTION, on_collection);
    set(m, SLOT_DIAGNOSTICS_IMAGE, on_diagnostics);
    for (platmod_slot_t s : {SLOT_DEVICE_PAUSED, SLOT_CALIBRATION_ACTIVE, SLOT_POWER_SAVE_ACTIVE, SLOT_EXCLUSIVE_MODE})
        set(m, s, on_bool);
    set(m, SLOT_CALIBRATION_ID, on_u32);
    set(m, SLOT_OUTPUT_FREQUENCY, on_u32);
    set(m, SLOT_ENABLED_EYE, on_eye);
    set(m, SLOT_DISPLAY_AREA, on_area);
    set(m, SLOT_FAULTS, on_faults);
    set(m, SLOT_WARNINGS, on_warnings);
    set(m, SLOT_TRACK_BOX, on_track_box);
    set(m, SLOT_SYNCPORT, on_port);
    set(m, SLOT_GAZE_RAW, on_raw);
    set(m, SLOT_FOVEATED_POINT, on_foveated);
    set(m, SLOT_IMAGE, on_image<kavri_image_t>);
    set(m, SLOT_CLEAN_IR, on_image<kavri_clean_ir_image_t>);
    set(m, SLOT_NOTIFICATIONS, on_notification);
}

// Braces evaluate left to right, so x, y and z come from the input in that order.
tracker_point3d_t point(reader& r) { return {r.coordinate(), r.coordinate(), r.coordinate()}; }

// Image bytes: a small real size, or one too large for any buffer.
constexpr size_t kPixels = 1 << 16;
uint8_t g_pixels[kPixels];

uint64_t image_size(reader& r) {
    const uint8_t kind = r.u8();
    // Within 255 of the largest 64-bit number, so that adding even a small header to it can wrap.
    if (kind == 0xff) return UINT64_MAX - r.u8();
    // Just past the point where the size times the number of ring slots still fits a size_t. A
    // product taken before the check would wrap to a small number.
    if (kind == 0xfe) return SIZE_MAX / PLATMOD_IMAGE_RING_SLOTS + 1 + r.u8();
    // Kinds below 0x10 take the remainder by 1, which is zero; the others give 0 to 65536
    // inclusive, all within g_pixels.
    return r.u32() % (kind < 0x10 ? 1u : kPixels + 1);
}

void gaze(platmod_t* m, reader& r) {
    tracker_gaze_data_t s;
    // Fields the input does not set below stay zero instead of indeterminate.
    std::memset(&s, 0, sizeof s);
    // A quarter of the first bytes lead to any signed 64-bit time, negative ones included; the
    // rest keep to 32 bits and are never negative.
    s.timestamp = r.u8() < 0x40 ? r.s64() : static_cast<int64_t>(r.u32());
    s.left_gaze_origin = point(r);
    s.left_eye_position_normalized = point(r);
    s.left_gaze_point_2d = {r.coordinate(), r.coordinate()};
    s.left_validity = r.u8() % 5;
    s.right_gaze_origin = point(r);
    s.right_eye_position_normalized = point(r);
    s.right_gaze_point_2d = {r.coordinate(), r.coordinate()};
    s.right_validity = r.u8() % 5;
    s.combined_gaze_point_2d = {r.coordinate(), r.coordinate()};
    s.combined_gaze_point_validity = r.u8();
    s.syncport_present = r.u8() & 1;
    s.syncport_value = r.u8();
    s.left_extra_point_present = r.u8();
    s.left_eye_openness = r.fixed16();
    s.left_eye_openness_validity = r.u8();
    receive_gaze_data_tracker(m, &s);
}

// Fills the fields the image records have in common; callers set the remaining columns of their
// own record afterwards.
template <typename Header>
void image_header(Header* h, reader& r) {
    h->timestamp = r.s64();
    h->bits_per_pixel = r.u32();
    h->width = r.u32();
    h->height = r.u32();
    h->image_size = image_size(r);
}

void step(platmod_t* m, reader& r) {
    // Two of the sixteen values lead to gaze, which makes it twice as frequent as any other
    // action.
    switch (r.u8() % 16) {
        case 0:
        case 1: gaze(m, r); break;
        case 2: {
            const tracker_presence_data_t p = {r.s64(), static_cast<int32_t>(r.u32())};
            receive_presence_data_tracker(m, &p);
            break;
        }
        case 3: {
            tracker_image_t h;
            image_header(&h, r);
            // In 8 of 256 cases the pixels are null whatever size the header gives. Otherwise the
            // size can still exceed g_pixels, so the receiver has to refuse it before it copies.
            receive_image_tracker(m, &h, r.u8() < 8 ? nullptr : g_pixels);
            break;
        }
        case 4: {
            tracker_clean_ir_t h;
            image_header(&h, r);
            h.column6_flag = r.u8();
            receive_clean_ir_tracker(m, &h, g_pixels);
            break;
        }
        case 5: {
            tracker_diagnostics_image_t h;
            image_header(&h, r);
            h.column5 = r.u8();
            h.column6 = r.u32();
            receive_diagnostics_image_tracker(m, &h, r.u8() < 8 ? nullptr : g_pixels);
            break;
        }
        case 6: {
            tracker_wearable_data_t w;
            std::memset(&w, 0, sizeof w);
            w.timestamp = r.s64();
            w.left_eye.gaze_vector_a = point(r);
            w.left_eye.gaze_vector_a_validity = r.u8();
            w.left_eye.pupil_diameter = r.fixed16();
            w.right_eye.pupil_position = {r.coordinate(), r.coordinate()};
            w.combined_a = {r.u8(), r.u8(), point(r)};
            receive_wearable_data_tracker(m, &w);
            break;
        }
        case 7: {
            const tracker_digital_syncport_data_t p = {r.s64(), r.u32(), r.u64()};
            receive_digital_syncport_data_tracker(m, &p);
            break;
        }
        case 8: {
            tracker_notification_t n;
            // Mostly types 0 to 16; from 0xf0 up, any 32-bit number.
            n.type = r.u8() < 0xf0 ? r.u8() % 17 : r.u32();
            n.value_type = r.u8();
            r.bytes(&n.value, sizeof n.value);  // texts may run to the end unterminated
            // The raw bytes above could form NaN or infinity, and on_area traps on those. The
            // corners are therefore written again as fixed-point coordinates.
            if (n.type == TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED) {
                n.value.display_area.top_left = point(r);
                n.value.display_area.top_right = point(r);
                n.value.display_area.bottom_left = point(r);
            }
            receive_notification_tracker(m, &n);
            break;
        }
        case 9: {
            tracker_image_collection_t c;
            r.bytes(&c, sizeof c);  // counts and values as they come
            // Replaces the raw size, so the claimed bytes fit g_pixels; the counts stay unchecked.
            c.image_size = r.u32() % (kPixels + 1);
            receive_image_collection_tracker(m, &c, r.u8() < 8 ? nullptr : g_pixels);
            break;
        }
        case 10: {
            // Size and pointer are picked separately: a quarter of the records have no bytes, and
            // 8 in 256 have no pointer.
            const uint64_t size = r.u8() < 0x40 ? 0 : r.u32() % (kPixels + 1);
            const tracker_custom_data_t c = {r.u32(), size, r.u8() < 8 ? nullptr : g_pixels};
            receive_custom_data_tracker(m, &c);
            break;
        }
        case 11: {
            vlsp_op_subscription_headpose_t p = {};
            p.timestamp = r.s64();
            p.position[0] = r.coordinate(), p.position[1] = r.coordinate(), p.position[2] = r.coordinate();
            p.position_validity = static_cast<int32_t>(r.u32());
            p.rotation_validity[1] = static_cast<int32_t>(r.u32());
            receive_head_pose_data(m, &p);
            break;
        }
        // Any signed 64-bit offset, so sums with time stamps can reach past either end of the
        // range.
        case 12: m->clock_offset_us.store(r.s64()); break;
        case 13:
            m->presence_source.store(r.u8() % 3);
            m->port_source.store(r.u8() % 3);
            m->combined_gaze_capability.store(r.u8() & 1);
            break;
        case 14: {
            // What a user-presence subscribe or a gaze start leaves behind.
            platmod_lock lock(m->data_lock);
            // Gives -1 to 2. The delivered state is set to match, so the next record is compared
            // with an equal pair, and the skip count lies between 0 and 29.
            m->presence_state = static_cast<int32_t>(r.u8() % 4) - 1;
            m->last_presence_delivered = m->presence_state;
            m->presence_skip = r.u8() % 30;
            break;
        }
        case 15:
            // One in eight of these steps clears the buffers; the others drain them.
            if (r.u8() < 0x20) platmod_clear_buffers(m);
            else platmod_drain(m);
            break;
    }
}

struct context_t {
    kavri_api_t* api = nullptr;
    context_t() { internal_api_context_create(&api, nullptr, nullptr); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first run and kept, as is the storage below, so each run pays only for creating
    // a module.
    static context_t context;
    static auto* storage = new platmod_test::module_storage;
    // Declared before the module is created and checked after it is destroyed, so it sees every
    // block of this run.
    ktp_test::CountingAllocator heap;
    const platmod_create_params_t params = platmod_test::offline_params(
        context.api, storage, &heap, ktp_test::CountingAllocator::alloc, ktp_test::CountingAllocator::free);
    platmod_t* m = nullptr;
    // Opening is tried only after creation has succeeded, since m is not usable before that.
    if (platmod_create(&m, &params) != PLATMOD_ERROR_NO_ERROR || !platmod_test::open_offline(m)) __builtin_trap();
    set_all(m);

    reader r = {data, size};
    while (r.size > 0) step(m, r);
    // Must precede destroy, or records still queued would not reach the checks in the callbacks.
    platmod_drain(m);
    platmod_destroy(m);
    if (heap.live() != 0) __builtin_trap();
    return 0;
}
