// Delivery of what an in-process peer hands a device: the input picks a stream,
// compound stream or property (live or as an initial value), the device's clock
// offset and the bytes of its record; every slot of the device is subscribed
// with a callback that reads the whole record it gets.
#include <cstdint>
#include <cstring>

#include "kavri/bare_device.h"

namespace {

// Every callback below adds what it read to this sum. It is volatile so that the compiler has to
// keep those reads; the value itself is not looked at again.
volatile uint32_t sink_sum;

// Reads each byte of the range, so that a sanitizer can see a record which is too short or already
// gone. The sum is gathered in a local, with one volatile update per call, and may wrap, which is
// well defined for unsigned numbers.
void touch(const void* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<const uint8_t*>(bytes)[i];
    sink_sum = sink_sum + sum;
}

// The size of R decides how many bytes are read, so a slot has to carry the type that is delivered
// to it. Pointers inside a record are read as bytes and not followed.
template <typename R>
void record_sink(const R* record, void*) {
    touch(record, sizeof *record);
}

void device_log_sink(const kavri_device_log_t* log, void*) {
    touch(log, sizeof *log);
    // The count is checked before the loop relies on it: 100 entries pass, 101 stop the run at
    // once instead of reading on past the entries.
    if (log->entry_count > 100) __builtin_trap();
    for (uint32_t i = 0; i < log->entry_count; ++i) touch(&log->entries[i], sizeof log->entries[i]);
}

// The added 1 takes in the terminator, so an empty text still reads one byte. A text without its
// terminator would make strlen run past the field.
void text_sink(const char* text, void*) { touch(text, std::strlen(text) + 1); }
void float_sink(float value, void*) { touch(&value, sizeof value); }
void status_sink(int32_t status, int64_t time, void*) {
    touch(&status, sizeof status);
    touch(&time, sizeof time);
}
void int_sink(int32_t value, void*) { touch(&value, sizeof value); }
void uint_sink(const uint32_t* value, void*) { touch(value, sizeof *value); }

// Turns the typed callback into the one pointer type the tables hold. The pairing of slot and R is
// not checked by the compiler, and the caller has to cast back to the exact signature, since a
// call through another function type is undefined.
template <typename R>
kavri_any_callback_t sink() {
    return reinterpret_cast<kavri_any_callback_t>(record_sink<R>);
}

void no_log(void*, kavri_log_level_t, const char*) {}

// One API context and one device, with the subscriptions written straight into the device's
// callback table. There is no destructor: both are kept for the whole process.
struct fixture {
    kavri_api_t* api = nullptr;
    kavri_device_t* device = nullptr;

    // The context comes first because the device is made from it, and the table can be filled only
    // once the device exists.
    fixture() {
        const kavri_custom_log_t log = {nullptr, no_log};
        internal_api_context_create(&api, nullptr, &log);
        device = kavri_core_test::bare_device_create(api);

        kavri_callback_table_t& t = device->callbacks;
        // The id is both the slot's index and the last field of its entry, so the two cannot drift
        // apart.
        auto stream = [&](uint32_t id, kavri_any_callback_t callback) { t.streams[id] = {callback, nullptr, int32_t(id)}; };
        stream(PRP_STREAM_ENUM_GAZE_POINT, sink<kavri_gaze_point_t>());
        stream(PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, sink<kavri_gaze_point_t>());
        stream(PRP_STREAM_ENUM_GAZE_ORIGIN, sink<kavri_gaze_origin_t>());
        stream(PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, sink<kavri_eye_position_normalized_t>());
        stream(PRP_STREAM_ENUM_HEADPOSE, sink<kavri_head_pose_t>());
        stream(PRP_STREAM_ENUM_ADVANCED_GAZE, sink<kavri_gaze_data_t>());
        stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, sink<kavri_image_collection_t>());
        stream(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, sink<kavri_head_position_t>());
        stream(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, sink<kavri_head_rotation_t>());
        stream(PRP_STREAM_ENUM_MULTIPLE_FACES, sink<kavri_multiple_faces_t>());
        stream(PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, sink<kavri_wearable_limited_image_t>());
        stream(PRP_STREAM_ENUM_WEARABLE_FOVEATED, sink<kavri_wearable_foveated_gaze_t>());
        stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, sink<kavri_diagnostics_image_t>());
        stream(PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, sink<kavri_camera_image_t>());
        stream(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, sink<kavri_camera_image_t>());
        stream(PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION, sink<kavri_proximity_data_t>());
        stream(PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION, sink<kavri_wearable_entrance_pupil_position_t>());
        stream(PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, sink<kavri_wearable_image_t>());
        stream(PRP_STREAM_ENUM_WEARABLE_IMAGE, sink<kavri_wearable_image_t>());
        stream(PRP_STREAM_ENUM_DEVICE_LOG, reinterpret_cast<kavri_any_callback_t>(device_log_sink));
        stream(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS, sink<kavri_absolute_eye_openness_t>());
        // Has to come after the typed streams above: it fills only slots whose callback is still
        // null, and would otherwise claim them with the wrong record type.
        for (uint32_t id = 0; id < PRP_STREAMCOUNT; ++id)
            if (t.streams[id].callback == nullptr) stream(id, sink<kavri_custom_stream_data_t>());  // never fed
        // The last field is the prp_stream that the compound case of the entry point rewrites for
        // slots 3 and 4; slot 2 keeps its 2.
        t.compound_streams[2] = {sink<kavri_user_position_guide_t>(), nullptr, 2};
        t.compound_streams[3] = {sink<kavri_wearable_consumer_data_t>(), nullptr, 3};
        t.compound_streams[4] = {sink<kavri_wearable_advanced_data_t>(), nullptr, 4};
        // Ids repeat after 16 slots, so slot 17, if the table reaches that far, has id 1 like slot
        // 1, and one id can have several subscribers.
        for (int i = 0; i < KAVRI_CUSTOM_STREAMS_MAX; ++i)
            t.custom_streams[i] = {uint32_t(i % 16), sink<kavri_custom_stream_data_t>(), nullptr};
        t.custom_stream_count = KAVRI_CUSTOM_STREAMS_MAX;
        t.notification = {sink<kavri_notification_t>(), nullptr};
        // Unlike the streams, properties not listed below get no filler callback here. The listed
        // ones differ in form (plain value, pointer or text), so each needs the sink that matches
        // its signature.
        auto property = [&](uint32_t id, kavri_any_callback_t callback) { t.properties[id] = {callback, nullptr}; };
        property(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, reinterpret_cast<kavri_any_callback_t>(float_sink));
        property(PRP_PROPERTY_ENUM_USER_PRESENCE, reinterpret_cast<kavri_any_callback_t>(status_sink));
        property(PRP_PROPERTY_ENUM_FACE_ID_STATE, sink<kavri_face_id_state_t>());
        property(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, reinterpret_cast<kavri_any_callback_t>(uint_sink));
        property(PRP_PROPERTY_ENUM_FIELD_OF_USE, reinterpret_cast<kavri_any_callback_t>(int_sink));
        property(PRP_PROPERTY_ENUM_DISPLAY_ID, reinterpret_cast<kavri_any_callback_t>(text_sink));
        property(PRP_PROPERTY_ENUM_PRESENCE, sink<kavri_presence_t>());
        property(PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, sink<kavri_presence_t>());
        property(PRP_PROPERTY_ENUM_FAULTS, reinterpret_cast<kavri_any_callback_t>(text_sink));
        property(PRP_PROPERTY_ENUM_WARNINGS, reinterpret_cast<kavri_any_callback_t>(text_sink));
    }
};

// A peer writes bools as 0 or 1; every other byte of a record may be anything.
#define BOOL01(b) (b) = (reinterpret_cast<const uint8_t&>(b) & 1) != 0

// Loading a bool that holds anything but 0 or 1 is undefined, so this has to run between copying
// the input and delivering it. The macro reads the byte as uint8_t and keeps its lowest bit: 0x03
// becomes true, 0xfe false.
void valid_bools(uint32_t stream, prp_stream_union_t& u) {
    switch (stream) {
        case PRP_STREAM_ENUM_GAZE_POINT:
        case PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT:
            BOOL01(u.gaze_point.valid);
            break;
        case PRP_STREAM_ENUM_GAZE_ORIGIN:
        case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED:
        case PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION:
            // Three streams share this loop through gaze_origin, which holds only while their
            // records keep the valid fields at the same offsets.
            for (auto& eye : u.gaze_origin.eyes) BOOL01(eye.valid);
            break;
        case PRP_STREAM_ENUM_HEADPOSE:
            BOOL01(u.headpose.position_valid);
            // The loop variable has to be a reference, or the cleaned value would go to a copy.
            for (bool& b : u.headpose.rotation_valid) BOOL01(b);
            break;
        case PRP_STREAM_ENUM_ADVANCED_GAZE:
            for (auto& eye : u.advanced_gaze.eyes) {
                BOOL01(eye.group1_valid);
                BOOL01(eye.group2_valid);
                BOOL01(eye.group3_valid);
                BOOL01(eye.group4_valid);
                BOOL01(eye.group5_valid);
            }
            break;
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION:
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION:
            // Rotation is handled through the position member, so both records need valid at the
            // same place.
            BOOL01(u.low_frequency_head_position.valid);
            break;
        case PRP_STREAM_ENUM_MULTIPLE_FACES:
            BOOL01(u.multiple_faces.valid);
            break;
        case PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS:
            for (auto& eye : u.absolute_eye_openness.eyes) BOOL01(eye.valid);
            break;
        // Other ids, among them those past the enumeration, go on with their bytes as copied.
        default:
            break;
    }
}

// The same step for compound streams; the type of the union picks the overload.
void valid_bools(uint32_t compound, prp_compound_stream_union_t& u) {
    switch (compound) {
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE: {
            prp_compound_stream_wearable_t& w = u.wearable;
            for (auto& eye : w.eyes) {
                BOOL01(eye.group1_valid);
                BOOL01(eye.group2_valid);
                BOOL01(eye.group3_valid);
                BOOL01(eye.group4_valid);
                BOOL01(eye.group5_valid);
                BOOL01(eye.group6_valid);
            }
            BOOL01(w.combined1_valid);
            BOOL01(w.combined2_valid);
            BOOL01(w.extra_valid);
            for (bool& b : w.flags) BOOL01(b);
            break;
        }
        case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ:
            for (auto& eye : u.user_position_guide_xyz.eyes) BOOL01(eye.valid);
            break;
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER: {
            prp_compound_stream_wearable_consumer_t& c = u.wearable_consumer;
            for (auto& eye : c.eyes) {
                BOOL01(eye.group1_valid);
                BOOL01(eye.group2_valid);
                for (bool& b : eye.flags) BOOL01(b);
            }
            BOOL01(c.combined1_valid);
            BOOL01(c.combined2_valid);
            BOOL01(c.combined3_valid);
            for (bool& b : c.flags) BOOL01(b);
            break;
        }
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED: {
            prp_compound_stream_wearable_advanced_t& a = u.wearable_advanced;
            for (auto& eye : a.eyes) {
                BOOL01(eye.group1_valid);
                BOOL01(eye.group2_valid);
                BOOL01(eye.group3_valid);
                BOOL01(eye.group4_valid);
                BOOL01(eye.group5_valid);
                for (bool& b : eye.flags) BOOL01(b);
            }
            BOOL01(a.combined1_valid);
            BOOL01(a.combined2_valid);
            BOOL01(a.combined3_valid);
            for (bool& b : a.flags) BOOL01(b);
            break;
        }
        default:
            break;
    }
}

// Runs whatever the property is, so the first byte of a number or text is reduced as well: a text
// starting with 0x41 then starts with 1.
void valid_bools(prp_property_union_t& u) {
    // The state properties are one bool each, at the start of the union.
    BOOL01(u.power_save_active.active);
}

}  // namespace

// Byte 0 picks the way of delivery, byte 1 the id, bytes 2 to 9 the clock offset, and the rest
// fills the record. The device is built on the first call and kept, so state left by one input can
// meet the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    // 1 + 1 + 8 bytes of header. An input of exactly 10 bytes is accepted and gives a record of
    // zeros.
    if (size < 10) return 0;
    const uint8_t kind = data[0] % 4;
    const uint32_t id = data[1];  // ids past the enumerations are in range too
    int64_t offset;
    // Copied because data + 2 need not be aligned for an int64_t. Any value can come out, negative
    // and extreme ones included.
    std::memcpy(&offset, data + 2, sizeof offset);
    data += 10;
    size -= 10;
    // Stored before the delivery, which would otherwise run with the offset of the previous input.
    f.device->timesync.clock_offset_us.store(offset);

    switch (kind) {
        case 0: {
            prp_stream_union_t u;
            // Zeroed first, so that a short input leaves a defined tail: 30 bytes of input fill
            // the first 20 of the union. Longer input is cut at the union's size.
            std::memset(&u, 0, sizeof u);
            std::memcpy(&u, data, size < sizeof u ? size : sizeof u);
            valid_bools(id, u);
            receive_stream_prp(prp_stream_enum_t(id), &u, f.device);
            break;
        }
        case 1: {
            prp_compound_stream_union_t u;
            std::memset(&u, 0, sizeof u);
            std::memcpy(&u, data, size < sizeof u ? size : sizeof u);
            valid_bools(id, u);
            // The wearable slots as the shared path or their own streams feed them.
            const bool shared = id == PRP_COMPOUND_STREAM_ENUM_WEARABLE;
            // Both slots are written on every compound input, because the device is kept: a 1 from
            // a shared run would otherwise still be there for the next one.
            f.device->callbacks.compound_streams[3].prp_stream = shared ? 1 : 3;
            f.device->callbacks.compound_streams[4].prp_stream = shared ? 1 : 4;
            receive_compound_stream_prp(prp_compound_stream_enum_t(id), &u, f.device);
            break;
        }
        case 2: {
            prp_property_notification_t n;
            std::memset(&n, 0, sizeof n);
            n.property = prp_property_enum_t(id);
            // Only the value comes from the input; apart from the property id set above, the rest
            // of the notification stays zero.
            std::memcpy(&n.value, data, size < sizeof n.value ? size : sizeof n.value);
            valid_bools(n.value);
            receive_notification_prp(&n, f.device);
            break;
        }
        default: {
            // An initial value, delivered by a processing step.
            prp_property_union_t value;
            std::memset(&value, 0, sizeof value);
            std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
            valid_bools(value);
            // One byte gives both arguments: the remainder keeps the property inside the
            // enumeration, and the top bit, taken before the remainder, gives the flag. An id of
            // 0x85 sets the flag and asks for 133 % PRP_PROPERTYCOUNT.
            notification_initial_values_buffer_add(&f.device->initial_values, id % PRP_PROPERTYCOUNT, &value,
                                                   (id & 0x80) != 0);
            // The other kinds hand their record to a receive function directly; here the value is
            // only buffered until this call.
            process_callbacks(f.device);
            break;
        }
    }
    return 0;
}
