// What the PRP client receives, turned into the streaming client's records and
// handed to the callbacks registered on the device; and the initial values that
// property-notification starts queue for the next processing step.
//
// Packages come from the peer, and in-process ones are not decoded on the way:
// every count is held to its record's room and no text is read past its field.
#include <algorithm>
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Three entry points, which set_delivery_callbacks puts into the client configuration with the
// device as context, take streams, compound streams and property notifications. The stream side
// switches on the stream number, builds a record on the stack and passes its address to the
// registered slot. The property side looks up a route table that sends a value to the property's
// own callback, to the general notification callback, to both or to neither. Slots are read under
// the device's callback_mutex, which stays held while the callback runs. The initial-values buffer
// is separate: a bounded array under its own mutex, holding one entry per property, which must be
// created before use and is emptied from its end.
constexpr const char* source_file = "internal_device";

int32_t validity(bool valid) { return valid ? 1 : 0; }

kavri_point3d_t point3(const prp_point3_t& p) { return {p.x, p.y, p.z}; }
// Taking the array by reference keeps its length in the type, so a group that does not have
// exactly three floats fails to compile here. That is why gaze_data_eye splits group3 by hand.
kavri_point3d_t point3(const float (&v)[3]) { return {v[0], v[1], v[2]}; }
kavri_point2d_t point2(const float (&v)[2]) { return {v[0], v[1]}; }

// Reads the 32 bits as a float instead of converting the number: 0x3F800000 gives 1.0, where a
// cast would give 1065353216. Copying the bytes avoids the aliasing rule that reading through a
// cast pointer would break.
float float_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Read once per package, so every time stamp of one record uses the same offset.
int64_t clock_offset(const kavri_device_t* device) {
    // Relaxed order makes the load of this one number atomic, but promises nothing about other
    // device fields that the storing thread wrote before it.
    return device->timesync.clock_offset_us.load(std::memory_order_relaxed);
}

// Slots keep their callbacks under one common type, and this casts back to the real signature.
// Nothing checks the cast, so Record must be the type the callback was registered for; a mismatch
// still compiles and is undefined behaviour. The record is passed by address and, being a local of
// the caller, is gone soon after the callback returns.
template <typename Record>
void call(kavri_any_callback_t callback, const Record& record, void* user_data) {
    reinterpret_cast<void (*)(const Record*, void*)>(callback)(&record, user_data);
}

// The slot comes in by reference so that its fields are read after the lock is taken; a copy made
// by the caller would be read too early. Because the mutex is held during the call, a thread that
// locks it to change the slot waits until a running callback has returned, and a slow callback
// delays delivery to the other slots as well.
template <typename Record>
void deliver(kavri_device_t* device, const kavri_stream_slot_t& slot, const Record& record) {
    sif_mutex_lock(device->callback_mutex);
    const kavri_any_callback_t callback = slot.callback;
    void* user_data = slot.user_data;
    if (callback != nullptr) call(callback, record, user_data);
    sif_mutex_unlock(device->callback_mutex);
}

// The stream number indexes the slot array without a check, so callers must pass a constant or a
// number that a case label has already matched.
template <typename Record>
void deliver_stream(kavri_device_t* device, uint32_t stream, const Record& record) {
    deliver(device, device->callbacks.streams[stream], record);
}

// A compound slot takes the packages of the compound stream recorded as feeding
// it: on a device that also offers a kind's own compound stream, the combined
// wearable packages would otherwise reach that kind's slot a second time.
template <typename Record>
void deliver_compound(kavri_device_t* device, uint32_t slot, uint32_t package_stream, const Record& record) {
    sif_mutex_lock(device->callback_mutex);
    const kavri_stream_slot_t& s = device->callbacks.compound_streams[slot];
    // The recorded source is compared under the same lock as the callback is read, so the two
    // belong together. If the consumer slot records WEARABLE_CONSUMER, the record that
    // forward_wearable offers with package stream WEARABLE is skipped, and only
    // forward_wearable_consumer reaches the slot.
    if (s.callback != nullptr && uint32_t(s.prp_stream) == package_stream) call(s.callback, record, s.user_data);
    sif_mutex_unlock(device->callback_mutex);
}

// Index 0 is the left eye and index 1 the right. A point is copied even when its validity is 0, so
// a reader must look at the validity first. The callers do not clear their records beforehand, so
// a field added to one of these records holds garbage until it is also assigned here.
template <typename Eyes>
void copy_eyes(const prp_eye_point3_t (&from)[2], int64_t system_time, Eyes* to) {
    to->timestamp_us = system_time;
    to->left_validity = validity(from[0].valid);
    to->left = point3(from[0].point);
    to->right_validity = validity(from[1].valid);
    to->right = point3(from[1].point);
}

kavri_gaze_data_eye_t gaze_data_eye(const prp_advanced_gaze_eye_t& eye) {
    kavri_gaze_data_eye_t out;
    // Starting from zero bytes means that a field added to the record later reads as zero until it
    // is filled here.
    std::memset(&out, 0, sizeof out);
    out.gaze_origin_validity = validity(eye.group1_valid);
    out.gaze_origin = point3(eye.group1);
    out.eye_position_validity = validity(eye.group2_valid);
    out.eye_position_normalized = point3(eye.group2);
    out.gaze_point_validity = validity(eye.group3_valid);
    // Group 3 carries two results under one validity: floats 0 to 2 are the point in space and
    // floats 3 and 4 the point on the display. Both are therefore valid or invalid together.
    out.gaze_point = {eye.group3[0], eye.group3[1], eye.group3[2]};
    out.gaze_point_on_display = {eye.group3[3], eye.group3[4]};
    out.optional_point_validity = validity(eye.group4_valid);
    out.optional_point = point3(eye.group4);
    out.pupil_validity = validity(eye.group5_valid);
    out.pupil_diameter = eye.group5;
    return out;
}

void forward_image_collection_stream(kavri_device_t* device, const prp_stream_image_collection_t& in,
                                     int64_t offset) {
    // Both counts bound writes into fixed arrays of the record, so they are checked before
    // anything is copied. A count equal to the maximum passes; -1 or one above the maximum drops
    // the whole package with a logged error. The other forwarders clamp such a count and deliver
    // what fits.
    if (in.image_count < 0 || in.image_count > KAVRI_IMAGE_COLLECTION_DESCRIPTORS_MAX || in.entry_count < 0 ||
        in.entry_count > KAVRI_IMAGE_COLLECTION_IMAGES_MAX) {
        KAVRI_LOG_ERROR(device->api, KAVRI_ERROR_INTERNAL);
        return;
    }
    kavri_image_collection_t out;
    std::memset(&out, 0, sizeof out);
    out.device_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    // The size comes from the destination, so the copy cannot overrun the record; the package's
    // array must be at least as long. The same holds for the other copies sized this way.
    std::memcpy(out.header, in.header, sizeof out.header);
    out.descriptor_count = in.image_count;
    for (int32_t i = 0; i < in.image_count; ++i) {
        // The words of a descriptor are mixed: word 0 is taken as a number, words 1 and 2 hold the
        // bit patterns of floats, and the rest is copied unchanged from word 3 on. The package's
        // array must therefore be at least three words longer than the record's values.
        const uint32_t* v = in.images[i].values;
        kavri_image_descriptor_t& d = out.descriptors[i];
        d.value1 = v[0];
        d.value2 = float_bits(v[1]);
        d.value3 = float_bits(v[2]);
        std::memcpy(d.values, v + 3, sizeof d.values);
    }
    std::memcpy(out.values, in.values, sizeof out.values);
    // The names cross over here: the package's entry_count becomes the record's image_count, while
    // its image_count has already become descriptor_count. Swapping them would let each loop be
    // bounded by the wrong array's count.
    out.image_count = in.entry_count;
    for (int32_t i = 0; i < in.entry_count; ++i) {
        std::memcpy(out.images[i].values, in.entries[i].values, sizeof out.images[i].values);
        out.images[i].value = in.entries[i].weight;
    }
    out.data_size = in.image.size;
    // The image bytes are not copied. The record points at the package's own data, and nothing
    // here extends its life beyond the callback.
    out.data = in.image.data;
    deliver_stream(device, PRP_STREAM_ENUM_IMAGE_COLLECTION, out);
}

void forward_multiple_faces(kavri_device_t* device, const prp_stream_multiple_faces_t& in, int64_t offset) {
    kavri_multiple_faces_t out;
    std::memset(&out, 0, sizeof out);
    out.device_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    out.validity = validity(in.valid);
    // A count out of range is pulled to the nearest limit: -3 gives 0 faces, and one above the
    // maximum gives the maximum, with the surplus left out. The loop uses the clamped count, not
    // the package's, and so stays inside the record.
    out.face_count = std::clamp<int32_t>(in.face_count, 0, KAVRI_MULTIPLE_FACES_MAX);
    for (int32_t i = 0; i < out.face_count; ++i) {
        std::memcpy(out.faces[i].box, in.faces[i].box, sizeof out.faces[i].box);
        out.faces[i].id = in.faces[i].id;
        // Kinds up to 2 pass unchanged and a larger one, such as 7, becomes 0, so an unknown kind
        // does not reach the callback as a state it has no meaning for.
        out.faces[i].state = in.faces[i].kind <= 2 ? int32_t(in.faces[i].kind) : 0;
    }
    deliver_stream(device, PRP_STREAM_ENUM_MULTIPLE_FACES, out);
}

void forward_diagnostics_image(kavri_device_t* device, const prp_stream_diagnostics_image_t& in, int64_t offset) {
    kavri_diagnostics_image_t out;
    std::memset(&out, 0, sizeof out);
    out.device_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    out.bits_per_pixel = int32_t(in.a);
    out.padding_bits_per_pixel = int32_t(in.b);
    out.region_count = std::clamp<int32_t>(in.region_count, 0, KAVRI_IMAGE_REGIONS_MAX);
    for (int32_t i = 0; i < out.region_count; ++i) {
        const uint32_t* v = in.regions[i].values;
        kavri_diagnostics_image_region_t& r = out.regions[i];
        // The region is filled by position, so the seven words must stay in the order in which the
        // record declares its fields.
        r = {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3]),
             int32_t(v[4]), int32_t(v[5]), int32_t(v[6])};
    }
    // The package counts one higher than the record: 2 becomes 1 and 3 becomes 2. Anything else, 1
    // included, becomes 0.
    out.image_type = in.c == 2 ? 1 : in.c == 3 ? 2 : 0;
    out.data_size = in.image.size;
    out.data = in.image.data;
    deliver_stream(device, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, out);
}

// Serves two streams that share one package layout. The record does not say which stream it came
// from, so the stream argument alone decides which slot gets it.
void forward_wearable_image(kavri_device_t* device, uint32_t stream, const prp_stream_wearable_image_t& in,
                            int64_t offset) {
    kavri_wearable_image_t out;
    std::memset(&out, 0, sizeof out);
    out.device_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    out.id1 = in.a;
    out.id2 = in.b;
    out.region_count = std::clamp<int32_t>(in.region_count, 0, KAVRI_IMAGE_REGIONS_MAX);
    for (int32_t i = 0; i < out.region_count; ++i)
        std::memcpy(out.regions[i].values, in.regions[i].values, sizeof out.regions[i].values);
    out.data_size = in.image.size;
    out.data = in.image.data;
    deliver_stream(device, stream, out);
}

// The entry array is allocated only while a callback is registered, under the
// callback mutex; a package whose array cannot be allocated is dropped.
void forward_device_log(kavri_device_t* device, const prp_stream_device_log_t& in, int64_t offset) {
    // The limit is the capacity of the package's array, because the output array is sized from
    // this count and has no fixed room of its own.
    const int32_t count = std::clamp<int32_t>(in.count, 0, PRP_DEVICE_LOG_ENTRIES_MAX);
    // The lock is taken here instead of through deliver_stream because the registration decides
    // whether to allocate at all, and it must not change between that decision and the call.
    sif_mutex_lock(device->callback_mutex);
    const kavri_stream_slot_t slot = device->callbacks.streams[PRP_STREAM_ENUM_DEVICE_LOG];
    if (slot.callback != nullptr) {
        kavri_device_log_entry_t* entries = nullptr;
        if (count > 0)
            entries = static_cast<kavri_device_log_entry_t*>(
                internal_api_alloc(device->api, sizeof(kavri_device_log_entry_t) * size_t(count)));
        // A null array is a failure only when entries were wanted. An empty log still reaches the
        // callback, with count 0 and a null pointer.
        if (count > 0 && entries == nullptr) {
            KAVRI_LOG_ERROR(device->api, KAVRI_ERROR_ALLOCATION_FAILED);
        } else {
            // Time stamps are converted one by one, but the text is not duplicated: an entry
            // refers to the text of the package.
            for (int32_t i = 0; i < count; ++i)
                entries[i] = {system_time_from_device_time(in.entries[i].timestamp_us, offset), in.entries[i].text};
            const kavri_device_log_t out = {uint32_t(count), entries};
            call(slot.callback, out, slot.user_data);
            // The array is released as soon as the callback returns, so a callback that wants to
            // keep entries has to copy them during the call.
            if (entries != nullptr) internal_api_free(device->api, entries);
        }
    }
    sif_mutex_unlock(device->callback_mutex);
}

void forward_custom(kavri_device_t* device, const prp_stream_custom_t& in) {
    const kavri_custom_stream_data_t out = {in.custom_stream_id, in.data.size, in.data.data};
    sif_mutex_lock(device->callback_mutex);
    const kavri_callback_table_t& table = device->callbacks;
    // The stored count is held to the table's size before it bounds the search, so a wrong count
    // cannot lead the loop past the array.
    const int32_t used = std::clamp<int32_t>(table.custom_stream_count, 0, KAVRI_CUSTOM_STREAMS_MAX);
    for (int32_t i = 0; i < used; ++i) {
        const kavri_custom_stream_entry_t& entry = table.custom_streams[i];
        // An entry without a callback is passed over instead of ending the search, so a later
        // entry with the same id can still be found.
        if (entry.callback == nullptr || entry.custom_stream_id != in.custom_stream_id) continue;
        call(entry.callback, out, entry.user_data);
        // The first match ends the search: if an id is registered twice, only the entry with the
        // lower index is called.
        break;
    }
    sif_mutex_unlock(device->callback_mutex);
}

// The groups both wearable records have for the two eyes together.
template <typename Record>
void set_combined(Record& out, bool origin_valid, const float (&origin)[3], bool direction_valid,
                  const float (&direction)[3], bool value_valid, float value, const bool (&flags)[2]) {
    // Values are copied whatever their validity says, so a reader has to test the validity before
    // using one. As a template this works by field name, and both wearable records must keep these
    // names alike.
    out.gaze_origin_combined_validity = validity(origin_valid);
    out.gaze_origin_combined = point3(origin);
    out.gaze_direction_combined_validity = validity(direction_valid);
    out.gaze_direction_combined = point3(direction);
    out.combined_value_validity = validity(value_valid);
    out.combined_value = value;
    out.flag1 = validity(flags[0]);
    out.flag2 = validity(flags[1]);
}

// The older wearable package: the same sample as consumer and as advanced record.
void forward_wearable(kavri_device_t* device, const prp_compound_stream_wearable_t& in, int64_t offset) {
    // Converted once and used in both records, so the consumer and the advanced view of a sample
    // carry the same system time.
    const int64_t system_time = system_time_from_device_time(in.timestamp_us, offset);
    kavri_wearable_consumer_data_t consumer;
    std::memset(&consumer, 0, sizeof consumer);
    kavri_wearable_advanced_data_t advanced;
    std::memset(&advanced, 0, sizeof advanced);
    consumer.timestamp_us = system_time;
    advanced.device_timestamp_us = in.timestamp_us;
    advanced.system_timestamp_us = system_time;
    // The pointer arrays let one loop fill the named left and right members; their order must
    // match the package, where index 0 is the left eye.
    kavri_wearable_consumer_eye_t* consumer_eyes[2] = {&consumer.left, &consumer.right};
    kavri_wearable_advanced_eye_t* advanced_eyes[2] = {&advanced.left, &advanced.right};
    for (int e = 0; e < 2; ++e) {
        // The consumer record takes groups 5 and 6 and the two flags; the advanced record takes
        // these and groups 1 to 3 as well. Group 4 appears in neither as a value, only through the
        // flags.
        const prp_wearable_eye_t& eye = in.eyes[e];
        // The fourth group's validity is the eye's first flag; its value, 0.0
        // when the eye is closed, gives the second.
        const int32_t flag1 = validity(eye.group4_valid);
        // The comparison does not look at group4_valid: an invalid group with value 0.0 gives
        // flag1 0 and flag2 1, while a valid 0.5 gives flag1 1 and flag2 0.
        const int32_t flag2 = eye.group4 == 0.0f ? 1 : 0;
        *consumer_eyes[e] = {validity(eye.group5_valid), point2(eye.group5), validity(eye.group6_valid),
                             point2(eye.group6), flag1, flag2};
        *advanced_eyes[e] = {validity(eye.group1_valid), point3(eye.group1), validity(eye.group2_valid),
                             point3(eye.group2), validity(eye.group3_valid), eye.group3,
                             validity(eye.group5_valid), point2(eye.group5), validity(eye.group6_valid),
                             point2(eye.group6), flag1, flag2};
    }
    set_combined(consumer, in.combined1_valid, in.combined1, in.combined2_valid, in.combined2, in.extra_valid,
                 in.extra, in.flags);
    set_combined(advanced, in.combined1_valid, in.combined1, in.combined2_valid, in.combined2, in.extra_valid,
                 in.extra, in.flags);
    // The first constant names the slot and the second the stream the package came on. Each call
    // locks on its own, so a registration may change between the two, and either slot may take its
    // record while the other declines.
    deliver_compound(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, PRP_COMPOUND_STREAM_ENUM_WEARABLE, consumer);
    deliver_compound(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, PRP_COMPOUND_STREAM_ENUM_WEARABLE, advanced);
}

void forward_wearable_consumer(kavri_device_t* device, const prp_compound_stream_wearable_consumer_t& in,
                               int64_t offset) {
    kavri_wearable_consumer_data_t out;
    std::memset(&out, 0, sizeof out);
    out.timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    kavri_wearable_consumer_eye_t* eyes[2] = {&out.left, &out.right};
    for (int e = 0; e < 2; ++e) {
        // Groups 1 and 2 here fill the fields that groups 5 and 6 of the older package fill. The
        // flags arrive ready made and are not derived from a group's value.
        const prp_wearable_consumer_eye_t& eye = in.eyes[e];
        *eyes[e] = {validity(eye.group1_valid), point2(eye.group1), validity(eye.group2_valid),
                    point2(eye.group2), validity(eye.flags[0]), validity(eye.flags[1])};
    }
    set_combined(out, in.combined1_valid, in.combined1, in.combined2_valid, in.combined2, in.combined3_valid,
                 in.combined3, in.flags);
    deliver_compound(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER,
                     out);
}

void forward_wearable_advanced(kavri_device_t* device, const prp_compound_stream_wearable_advanced_t& in,
                               int64_t offset) {
    kavri_wearable_advanced_data_t out;
    std::memset(&out, 0, sizeof out);
    out.device_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
    kavri_wearable_advanced_eye_t* eyes[2] = {&out.left, &out.right};
    for (int e = 0; e < 2; ++e) {
        // The numbering is shifted against the older package: groups 4 and 5 here go where its
        // groups 5 and 6 go, because its group 4 has been replaced by the two flags. Copying the
        // group numbers from forward_wearable would fill the wrong fields.
        const prp_wearable_advanced_eye_t& eye = in.eyes[e];
        *eyes[e] = {validity(eye.group1_valid), point3(eye.group1), validity(eye.group2_valid),
                    point3(eye.group2), validity(eye.group3_valid), eye.group3,
                    validity(eye.group4_valid), point2(eye.group4), validity(eye.group5_valid),
                    point2(eye.group5), validity(eye.flags[0]), validity(eye.flags[1])};
    }
    set_combined(out, in.combined1_valid, in.combined1, in.combined2_valid, in.combined2, in.combined3_valid,
                 in.combined3, in.flags);
    deliver_compound(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
                     out);
}

// ------------------------------------------------------------ property values

// Where a property's value goes: a notification of this type and value type
// (type -1: none), and/or the property's own callback.
struct property_route_t {
    int32_t notification_type;
    int32_t value_type;
    // Independent of the notification type: the entries for faults and warnings have both, so one
    // value can lead to two callbacks.
    bool property_callback;
};

constexpr property_route_t no_route = {-1, 0, false};

// Indexed by prp_property_enum_t.
constexpr property_route_t property_routes[PRP_PROPERTYCOUNT] = {
    no_route,                                                                                // 0
    {KAVRI_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA, false},  // 1
    {KAVRI_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STATE, false},    // 2
    no_route,                                                                                // 3
    {KAVRI_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STATE, false},  // 4
    {KAVRI_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STATE, false},  // 5
    {KAVRI_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_UINT, false},       // 6
    {KAVRI_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STATE, false},   // 7
    no_route,                                                                                // 8
    {KAVRI_NOTIFICATION_TYPE_FRAMERATE_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_FLOAT, true},          // 9
    no_route,                                                                                // 10
    {-1, 0, true},                                                                           // 11
    no_route,                                                                                // 12
    {-1, 0, true},                                                                           // 13
    {-1, 0, true},                                                                           // 14
    no_route,                                                                                // 15
    {KAVRI_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE,
     false},                                                                                 // 16
    {-1, 0, true},                                                                           // 17
    {-1, 0, true},                                                                           // 18
    no_route,                                                                                // 19
    {-1, 0, true},                                                                           // 20
    {KAVRI_NOTIFICATION_TYPE_FAULTS_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STRING, true},            // 21
    {KAVRI_NOTIFICATION_TYPE_WARNINGS_CHANGED, KAVRI_NOTIFICATION_VALUE_TYPE_STRING, true},          // 22
    no_route,                                                                                // 23
    {-1, 0, true},                                                                           // 24
};

// Serves the properties that build_notification does not name, which are those routed with the
// STATE value type. They are all read through the power_save_active member, so their union members
// must keep the flag in the same place and form; a new state property with another layout needs
// its own case.
int32_t state_value(const prp_property_union_t& value) { return validity(value.power_save_active.active); }

// Values 1 and 2 keep their number and anything else becomes 0. The user-presence property is
// different: call_property_callback maps its 2 to 1 and its 3 to 2.
kavri_presence_t presence_value(const prp_property_user_presence_t& value, int64_t offset) {
    return {system_time_from_device_time(value.timestamp_us, offset),
            value.value == 1 ? 1 : value.value == 2 ? 2 : 0};
}

// The callback type must be named by the caller and must be the one registered for this property,
// since the cast is unchecked. The arguments go first and the user data last. A pointer argument
// may refer to a local of the caller, because the callback has returned before this does.
template <typename Callback, typename... Args>
void call_property(kavri_device_t* device, uint32_t property, Args... args) {
    sif_mutex_lock(device->callback_mutex);
    const kavri_callback_slot_t slot = device->callbacks.properties[property];
    if (slot.callback != nullptr) reinterpret_cast<Callback>(slot.callback)(args..., slot.user_data);
    sif_mutex_unlock(device->callback_mutex);
}

void call_property_callback(kavri_device_t* device, uint32_t property, const prp_property_union_t& value,
                            const char* text, int64_t offset) {
    switch (property) {
        case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
            call_property<kavri_output_frequency_callback_t>(device, property,
                                                             value.advanced_gaze_output_frequency.frequency);
            break;
        case PRP_PROPERTY_ENUM_USER_PRESENCE: {
            const int32_t v = value.user_presence.value;
            // The package's numbers are one higher than the callback's: 2 gives 1 and 3 gives 2,
            // while 0, 1 or an unknown 9 give 0.
            const int32_t status = v == 2 ? 1 : v == 3 ? 2 : 0;
            call_property<kavri_user_presence_callback_t>(
                device, property, status, system_time_from_device_time(value.user_presence.timestamp_us, offset));
            break;
        }
        case PRP_PROPERTY_ENUM_FACE_ID_STATE: {
            const uint32_t s = value.face_id_state.state;
            // States 2 to 5 are shifted down to 1 to 4, and anything outside that range becomes 0:
            // a 3 arrives as 2, a 1 or a 6 as 0. The range test comes before the subtraction, so a
            // 0 cannot wrap round to a huge number.
            const kavri_face_id_state_t state = {s >= 2 && s <= 5 ? s - 1 : 0, value.face_id_state.parameters};
            call_property<kavri_face_id_state_callback_t>(device, property, &state);
            break;
        }
        case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: {
            // The callback takes a pointer, so the value is put into a local that lives until
            // call_property returns.
            const uint32_t parameters = value.face_id_parameters.value;
            call_property<kavri_face_id_parameters_callback_t>(device, property, &parameters);
            break;
        }
        case PRP_PROPERTY_ENUM_FIELD_OF_USE:
            // Only 2 is passed on as 2. Any other number, including 0, is reported as 1, so the
            // callback sees one of two values.
            call_property<kavri_field_of_use_callback_t>(device, property, value.field_of_use == 2 ? 2 : 1);
            break;
        case PRP_PROPERTY_ENUM_PRESENCE:
        // Both properties are read through the presence member, which relies on the two having the
        // same layout in the union, and both callbacks share one signature.
        case PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL: {
            const kavri_presence_t presence = presence_value(value.presence, offset);
            call_property<kavri_presence_callback_t>(device, property, &presence);
            break;
        }
        case PRP_PROPERTY_ENUM_DISPLAY_ID:
        case PRP_PROPERTY_ENUM_FAULTS:
        case PRP_PROPERTY_ENUM_WARNINGS:
            // The text is the bounded copy made by receive_property_value, not the field in the
            // package, and it is gone once that function returns.
            call_property<kavri_faults_callback_t>(device, property, text);
            break;
        default:
            break;
    }
}

void build_notification(const property_route_t& route, uint32_t property, const prp_property_union_t& value,
                        const char* text, kavri_notification_t* out) {
    // Clears the whole value union too, so bytes beyond the member written below are zero instead
    // of leftovers from the stack.
    std::memset(out, 0, sizeof *out);
    out->type = route.notification_type;
    out->value_type = route.value_type;
    // The value type from the route tells the receiver which union member to read, so the member
    // written for a property must agree with its entry in property_routes. Changing one without
    // the other makes the callback read the wrong member.
    switch (property) {
        case PRP_PROPERTY_ENUM_DISPLAY_AREA: {
            const prp_property_display_area_t& a = value.display_area;
            out->value.display_area = {point3(a.top_left), point3(a.top_right), point3(a.bottom_left)};
            break;
        }
        case PRP_PROPERTY_ENUM_CALIBRATION_ID:
            out->value.uint_value = value.calibration_id.id;
            break;
        case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
            out->value.float_value = value.advanced_gaze_output_frequency.frequency;
            break;
        case PRP_PROPERTY_ENUM_ENABLED_EYE: {
            const uint32_t eye = value.enabled_eye.eye;
            // Eye 1 becomes 0 and eye 2 becomes 1; anything else, including 0, becomes 2.
            out->value.enabled_eye = eye == 1 ? 0 : eye == 2 ? 1 : 2;
            break;
        }
        case PRP_PROPERTY_ENUM_FAULTS:
        case PRP_PROPERTY_ENUM_WARNINGS:
            // The limit is the size of the notification's own string field, which need not equal
            // the size of the buffer the text comes from.
            terminated_string_copy(out->value.string, text, sizeof out->value.string);
            break;
        default:
            out->value.state = state_value(value);
            break;
    }
}

}  // namespace

// The stream number alone decides which union member is read, so it must describe the payload
// truthfully. A null device or payload is ignored without an error, and a case passes its stream
// number on as the index of the slot.
void receive_stream_prp(prp_stream_enum_t stream, const prp_stream_union_t* payload, void* context) {
    auto* device = static_cast<kavri_device_t*>(context);
    if (device == nullptr || payload == nullptr) return;
    const int64_t offset = clock_offset(device);
    switch (stream) {
        case PRP_STREAM_ENUM_GAZE_POINT:
        // Both gaze point streams are read through the same union member, but the stream number is
        // passed on, so each reaches its own slot.
        case PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT: {
            const prp_stream_gaze_point_t& in = payload->gaze_point;
            const kavri_gaze_point_t out = {system_time_from_device_time(in.timestamp_us, offset), validity(in.valid),
                                            {in.point.x, in.point.y}};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_GAZE_ORIGIN: {
            kavri_gaze_origin_t out;
            copy_eyes(payload->gaze_origin.eyes, system_time_from_device_time(payload->gaze_origin.timestamp_us, offset),
                      &out);
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED: {
            kavri_eye_position_normalized_t out;
            const prp_stream_gaze_origin_t& in = payload->eye_position_normalized;
            copy_eyes(in.eyes, system_time_from_device_time(in.timestamp_us, offset), &out);
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_HEADPOSE: {
            const prp_stream_headpose_t& in = payload->headpose;
            kavri_head_pose_t out;
            std::memset(&out, 0, sizeof out);
            out.timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
            out.position_validity = validity(in.position_valid);
            // Unlike the eye records, an invalid part is left at the zeros set above instead of
            // being copied.
            if (in.position_valid) out.position = point3(in.position);
            out.rotation_validity_x = validity(in.rotation_valid[0]);
            out.rotation_validity_y = validity(in.rotation_valid[1]);
            out.rotation_validity_z = validity(in.rotation_valid[2]);
            // Each axis has a validity of its own: with only x and z valid, y stays 0.0 and its
            // validity is 0, while the other two are still delivered.
            if (in.rotation_valid[0]) out.rotation.x = in.rotation.x;
            if (in.rotation_valid[1]) out.rotation.y = in.rotation.y;
            if (in.rotation_valid[2]) out.rotation.z = in.rotation.z;
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_ADVANCED_GAZE: {
            const prp_stream_advanced_gaze_t& in = payload->advanced_gaze;
            const kavri_gaze_data_t out = {in.timestamp_us, system_time_from_device_time(in.timestamp_us, offset),
                                           gaze_data_eye(in.eyes[0]), gaze_data_eye(in.eyes[1])};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_IMAGE_COLLECTION:
            forward_image_collection_stream(device, payload->image_collection, offset);
            break;
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION: {
            const prp_stream_low_frequency_head_position_t& in = payload->low_frequency_head_position;
            const kavri_head_position_t out = {system_time_from_device_time(in.timestamp_us, offset),
                                               validity(in.valid), point3(in.value)};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION: {
            // Rotation arrives in the same package type as position; only the union member and the
            // record type differ.
            const prp_stream_low_frequency_head_position_t& in = payload->low_frequency_head_rotation;
            const kavri_head_rotation_t out = {system_time_from_device_time(in.timestamp_us, offset),
                                               validity(in.valid), point3(in.value)};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_MULTIPLE_FACES:
            forward_multiple_faces(device, payload->multiple_faces, offset);
            break;
        case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE: {
            const prp_stream_wearable_limited_image_t& in = payload->wearable_limited_image;
            kavri_wearable_limited_image_t out;
            std::memset(&out, 0, sizeof out);
            out.timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
            out.value = in.values[0];
            // The package's first array mixes two things: element 0 is the record's own value and
            // elements 1 and 2 belong to the first image. The second image has a separate pair
            // that starts at element 0.
            out.images[0] = {{in.values[1], in.values[2]}, in.first_image.size, in.first_image.data};
            out.images[1] = {{in.second_values[0], in.second_values[1]}, in.second_image.size, in.second_image.data};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_WEARABLE_FOVEATED: {
            const prp_stream_wearable_foveated_t& in = payload->wearable_foveated;
            // States 1 and 2 are passed on and any other becomes 0. Of the package's groups only
            // the one at index 2 goes into the record.
            const kavri_wearable_foveated_gaze_t out = {system_time_from_device_time(in.timestamp_us, offset),
                                                        in.state == 1 ? 1 : in.state == 2 ? 2 : 0,
                                                        point3(in.groups[2])};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE:
            forward_diagnostics_image(device, payload->diagnostics_image, offset);
            break;
        case PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE:
        case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE: {
            // Secondary images are read through the primary member as well, so both cameras must
            // keep the same package layout. The stream number still separates their slots.
            const prp_stream_camera_image_t& in = payload->primary_camera_image;
            kavri_camera_image_t out;
            std::memset(&out, 0, sizeof out);
            out.timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
            std::memcpy(out.values, in.values, sizeof out.values);
            out.data_size = in.image.size;
            out.data = in.image.data;
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION: {
            const prp_stream_proximity_data_collection_t& in = payload->proximity_data_collection;
            const kavri_proximity_data_t out = {in.timestamp_us, system_time_from_device_time(in.timestamp_us, offset),
                                                in.a, in.b, in.value};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION: {
            const prp_stream_gaze_origin_t& in = payload->wearable_entrance_pupil_position;
            // This record has a device and a system time where copy_eyes sets a single one, so the
            // eyes are filled by hand. It is not cleared first, so a field added to it must be
            // assigned here too.
            kavri_wearable_entrance_pupil_position_t out;
            out.device_timestamp_us = in.timestamp_us;
            out.system_timestamp_us = system_time_from_device_time(in.timestamp_us, offset);
            out.left_validity = validity(in.eyes[0].valid);
            out.left = point3(in.eyes[0].point);
            out.right_validity = validity(in.eyes[1].valid);
            out.right = point3(in.eyes[1].point);
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE:
        case PRP_STREAM_ENUM_WEARABLE_IMAGE:
            forward_wearable_image(device, stream, payload->wearable_image, offset);
            break;
        case PRP_STREAM_ENUM_DEVICE_LOG:
            forward_device_log(device, payload->device_log, offset);
            break;
        case PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS: {
            const prp_stream_absolute_eye_openness_t& in = payload->absolute_eye_openness;
            const kavri_absolute_eye_openness_t out = {
                in.timestamp_us, system_time_from_device_time(in.timestamp_us, offset), validity(in.eyes[0].valid),
                in.eyes[0].value, validity(in.eyes[1].valid), in.eyes[1].value};
            deliver_stream(device, stream, out);
            break;
        }
        case PRP_STREAM_ENUM_CUSTOM:
            // No clock offset is passed, because the custom record has no time stamp to convert.
            forward_custom(device, payload->custom);
            break;
        default:
            break;  // streams without a record of this client
    }
}

void receive_compound_stream_prp(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* payload,
                                 void* context) {
    auto* device = static_cast<kavri_device_t*>(context);
    if (device == nullptr || payload == nullptr) return;
    const int64_t offset = clock_offset(device);
    switch (stream) {
        case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ: {
            const prp_stream_gaze_origin_t& in = payload->user_position_guide_xyz;
            kavri_user_position_guide_t out;
            copy_eyes(in.eyes, system_time_from_device_time(in.timestamp_us, offset), &out);
            // The stream is given both as slot and as source: the package is delivered only if the
            // slot records its own stream as the one feeding it.
            deliver_compound(device, stream, stream, out);
            break;
        }
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER:
            forward_wearable_consumer(device, payload->wearable_consumer, offset);
            break;
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED:
            forward_wearable_advanced(device, payload->wearable_advanced, offset);
            break;
        case PRP_COMPOUND_STREAM_ENUM_WEARABLE:
            // The one case that can reach two slots, since the combined package feeds both the
            // consumer and the advanced record.
            forward_wearable(device, payload->wearable, offset);
            break;
        default:
            break;
    }
}

// True only for a property that has a callback of its own and no notification. Entry 11 qualifies;
// entry 9 does not because it has both, and entry 0 does not because it has neither. The range
// test comes first and protects the table lookup.
bool kavri_notification_is_implemented_as_property(uint32_t property) {
    return property < PRP_PROPERTYCOUNT && property_routes[property].notification_type < 0 &&
           property_routes[property].property_callback;
}

// The two flags narrow what the route allows but cannot add to it. They are the same two choices
// that an entry of the initial-values buffer records, so a value meant for one destination does
// not also go to the other. When both apply, the property callback runs before the notification
// callback, and the mutex is released in between.
void receive_property_value(kavri_device_t* device, uint32_t property, const prp_property_union_t* value,
                            bool to_property_callback, bool to_notification_callback) {
    // The range test guards the route table here and the array of property slots in call_property,
    // which does not check its index.
    if (device == nullptr || value == nullptr || property >= PRP_PROPERTYCOUNT) return;
    const property_route_t& route = property_routes[property];
    const int64_t offset = clock_offset(device);

    // Texts are held to their fields: a value that came in process is not decoded.
    char text[sizeof value->faults.text];
    // Properties without a text also pass this buffer on, so it has to be a valid empty string
    // from the start.
    text[0] = '\0';
    // The display id is limited by its own field and not by the buffer, so that field must not be
    // longer than the faults text that sizes the buffer. Warnings are read through the faults
    // member and rely on the same layout.
    if (property == PRP_PROPERTY_ENUM_DISPLAY_ID)
        terminated_string_copy(text, value->display_id.id, sizeof value->display_id.id);
    else if (property == PRP_PROPERTY_ENUM_FAULTS || property == PRP_PROPERTY_ENUM_WARNINGS)
        terminated_string_copy(text, value->faults.text, sizeof text);

    if (route.property_callback && to_property_callback) call_property_callback(device, property, *value, text, offset);
    if (route.notification_type >= 0 && to_notification_callback) {
        kavri_notification_t notification;
        build_notification(route, property, *value, text, &notification);
        sif_mutex_lock(device->callback_mutex);
        const kavri_callback_slot_t slot = device->callbacks.notification;
        if (slot.callback != nullptr) call(slot.callback, notification, slot.user_data);
        sif_mutex_unlock(device->callback_mutex);
    }
}

void receive_notification_prp(const prp_property_notification_t* notification, void* device) {
    if (notification == nullptr) return;
    // A value that arrives as a notification may go to both destinations, so the route alone
    // decides. A null device is caught by the function called.
    receive_property_value(static_cast<kavri_device_t*>(device), notification->property, &notification->value, true,
                           true);
}

// ------------------------------------------------------- initial-values buffer

namespace {

// Holds the buffer's mutex for a scope, so the early returns below cannot leave it locked. With a
// null mutex it does nothing, and the buffer is then unprotected. It must not be copied, since the
// copy would unlock a second time, and the buffer must not be destroyed while one exists.
struct buffer_lock {
    explicit buffer_lock(notification_initial_values_buffer_t* b) : buffer(b) {
        if (buffer->mutex != nullptr) sif_mutex_lock(buffer->mutex);
    }
    ~buffer_lock() {
        if (buffer->mutex != nullptr) sif_mutex_unlock(buffer->mutex);
    }
    notification_initial_values_buffer_t* buffer;
};

// The caller must hold the lock, because the index is only meaningful while no entry moves. Adding
// reuses a property's entry, so the first match is also the only one; -1 means none.
int find_entry(const notification_initial_values_buffer_t* buffer, uint32_t property) {
    for (int i = 0; i < buffer->count; ++i)
        if (buffer->entries[i].property == property) return i;
    return -1;
}

}  // namespace

// Clears the structure without looking at it, so it must not be called on a buffer in use: the old
// mutex would be lost and the queued values with it. After a failure to create the mutex the
// buffer is left empty with a null mutex.
bool notification_initial_values_buffer_create(notification_initial_values_buffer_t* buffer, sif_ctx* sif) {
    if (buffer == nullptr || sif == nullptr) return false;
    std::memset(buffer, 0, sizeof *buffer);
    buffer->mutex = sif_mutex_create(sif);
    return buffer->mutex != nullptr;
}

// Takes no lock, because the lock itself goes away, so no other thread may still be using the
// buffer. Setting the mutex to null and the count to 0 makes a second call do nothing harmful.
void notification_initial_values_buffer_destroy(notification_initial_values_buffer_t* buffer) {
    if (buffer == nullptr) return;
    if (buffer->mutex != nullptr) sif_mutex_destroy(buffer->mutex);
    buffer->mutex = nullptr;
    buffer->count = 0;
}

bool notification_initial_values_buffer_add(notification_initial_values_buffer_t* buffer, uint32_t property,
                                            const prp_property_union_t* value, bool for_property_callback) {
    if (buffer == nullptr || value == nullptr) return false;
    buffer_lock lock(buffer);
    if (buffer->count >= KAVRI_INITIAL_VALUES_MAX) return false;
    int place = find_entry(buffer, property);
    if (place < 0) {
        place = buffer->count++;
        // A new entry starts with both flags false, so only the destination asked for is set
        // below.
        std::memset(&buffer->entries[place], 0, sizeof buffer->entries[place]);
    }
    notification_initial_values_buffer_entry_t& entry = buffer->entries[place];
    entry.property = property;
    // The newest value replaces the older one for both destinations. Adding v1 for the property
    // callback and then v2 for the notification callback leaves one entry with v2 and both flags
    // set.
    entry.value = *value;
    if (for_property_callback)
        entry.for_property_callback = true;
    else
        entry.for_notification_callback = true;
    return true;
}

// Withdraws a value from one destination and returns whether it was queued for that one; a value
// queued only for the other destination stays and gives false.
bool notification_initial_values_buffer_remove(notification_initial_values_buffer_t* buffer, uint32_t property,
                                               bool for_property_callback) {
    if (buffer == nullptr) return false;
    buffer_lock lock(buffer);
    const int place = find_entry(buffer, property);
    if (place < 0) return false;
    notification_initial_values_buffer_entry_t& entry = buffer->entries[place];
    bool& flag = for_property_callback ? entry.for_property_callback : entry.for_notification_callback;
    const bool other = for_property_callback ? entry.for_notification_callback : entry.for_property_callback;
    // Must be read before the flag is cleared. It also cannot be read later, because the slot that
    // flag refers to may by then hold another entry or zeros.
    const bool previous = flag;
    flag = false;
    // The entry is given up only when the other destination does not want it either.
    if (!other) {
        const int last = buffer->count - 1;
        // The last entry fills the gap so that the used ones stay contiguous, at the price of
        // their order: removing index 0 of three moves index 2 to 0 and leaves two. The test
        // avoids assigning the entry to itself.
        if (place != last) buffer->entries[place] = buffer->entries[last];
        std::memset(&buffer->entries[last], 0, sizeof buffer->entries[last]);
        --buffer->count;
    }
    return previous;
}

// Takes the entry with the highest index, so values do not come out in the order they were added.
// The entry is copied out under the lock and the lock is released on return, so the caller can
// deliver the value without holding it. When the result is false, the output is left untouched.
bool notification_initial_values_buffer_pop(notification_initial_values_buffer_t* buffer,
                                            notification_initial_values_buffer_entry_t* entry) {
    if (buffer == nullptr || entry == nullptr) return false;
    buffer_lock lock(buffer);
    if (buffer->count <= 0) return false;
    // The count is lowered first, which gives the index directly: with three entries it becomes 2
    // and entries[2] is taken.
    const int last = --buffer->count;
    *entry = buffer->entries[last];
    std::memset(&buffer->entries[last], 0, sizeof buffer->entries[last]);
    return true;
}

// The number may be out of date as soon as the lock is released. A loop that drains the buffer
// should rely on the result of the pop, not on this count.
int notification_initial_values_buffer_get_count(notification_initial_values_buffer_t* buffer) {
    if (buffer == nullptr) return 0;
    buffer_lock lock(buffer);
    return buffer->count;
}

void notification_initial_values_buffer_clear(notification_initial_values_buffer_t* buffer) {
    if (buffer == nullptr) return;
    buffer_lock lock(buffer);
    // Clears the entries alone and not the whole structure, which would wipe the mutex that is
    // held at this moment. The buffer stays usable.
    std::memset(buffer->entries, 0, sizeof buffer->entries);
    buffer->count = 0;
}

// The callbacks cast their context straight back to kavri_device_t, so exactly this pointer type
// must be stored for all three. The device has to stay alive for as long as a client may call
// them.
void set_delivery_callbacks(kavri_device_t* device, prp_client_config_t* config) {
    config->stream_callback = receive_stream_prp;
    config->stream_context = device;
    config->compound_stream_callback = receive_compound_stream_prp;
    config->compound_stream_context = device;
    config->property_notification_callback = receive_notification_prp;
    config->property_notification_context = device;
}
