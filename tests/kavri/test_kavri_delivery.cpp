// What a device hands its callbacks for every stream, compound stream and
// property value, as an in-process peer gives them (the device's PRP callbacks
// called directly) and through a framed runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// Keeps a copy of each record a callback receives. The copy is shallow: a pointer inside a record,
// such as image data, still points at the sender's bytes, so those must outlive the checks that
// follow it.
template <typename R>
struct recorder {
    std::vector<R> seen;
    // The context must be the address of a recorder for the same record type, since the cast
    // cannot check it. The recorder also has to stay at that address for as long as the device may
    // call back.
    static void receive(const R* record, void* context) { static_cast<recorder*>(context)->seen.push_back(*record); }
    // Gives only the function half of a subscription. Each subscribe call passes the recorder's
    // own address next to it as the context; another recorder's address would file the records in
    // the wrong place.
    kavri_any_callback_t callback() { return any(receive); }
};

// Every callback call in order, for the tests that care which came first.
std::vector<std::string> order;

// Feeds hand-built PRP payloads straight into a device created on the fake runtime, with no socket
// in the way. Each test subscribes recorders first, sends a payload, and then compares what the
// callbacks saw with the numbers it put in.
class delivery : public device_test {
protected:
    void SetUp() override {
        device_test::SetUp();
        create_on();
        // The device has to exist before its clock offset can be set. With 250 here, a system
        // timestamp is the device timestamp plus 250, so 1'000'000 arrives as 1'000'250, while
        // fields named for the device time keep 1'000'000.
        device->timesync.clock_offset_us.store(250);
        // The list is shared by the whole file, so entries from an earlier test would otherwise
        // count in this one.
        order.clear();
    }

    // Delivery happens inside this call, on the test's own thread. That is why the tests can look
    // at their recorders on the next line without waiting.
    void stream(prp_stream_enum_t id, const prp_stream_union_t& payload) { receive_stream_prp(id, &payload, device); }
    void compound(prp_compound_stream_enum_t id, const prp_compound_stream_union_t& payload) {
        receive_compound_stream_prp(id, &payload, device);
    }

    // As the wearable calls record the slots on a device that offers only the
    // combined stream.
    void feed_wearable_slots_from_combined() {
        // The lock is held until the function returns, so both slots change under it as one step.
        // It is released before the caller sends the next package.
        callback_lock lock(device);
        // Each slot remembers which PRP compound stream feeds it. The change applies to
        // subscriptions already made, so this is called after subscribing, and again after
        // subscribing anew.
        device->callbacks.compound_streams[PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER].prp_stream =
            PRP_COMPOUND_STREAM_ENUM_WEARABLE;
        device->callbacks.compound_streams[PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED].prp_stream =
            PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    }

    static prp_stream_union_t zero_stream() {
        prp_stream_union_t u;
        // Clears the entire union, not just one member. Fields a test leaves alone then read as
        // zero, which is what the checks on values past a count and on unset eyes rely on.
        std::memset(&u, 0, sizeof u);
        return u;
    }
    static prp_compound_stream_union_t zero_compound() {
        prp_compound_stream_union_t u;
        std::memset(&u, 0, sizeof u);
        return u;
    }
};

// Sends the gaze, eye and head payloads with distinct numbers in each field, so that a swapped
// eye, axis or member shows up as a wrong value. It also pins which records keep the values of an
// invalid part and which zero them.
TEST_F(delivery, gaze_family) {
    recorder<kavri_gaze_point_t> gaze, responsive;
    recorder<kavri_gaze_origin_t> origin;
    recorder<kavri_eye_position_normalized_t> normalized;
    recorder<kavri_head_pose_t> pose;
    recorder<kavri_gaze_data_t> data;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, gaze.callback(), &gaze), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_RESPONSIVE_GAZE_POINT, responsive.callback(), &responsive),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_ORIGIN, origin.callback(), &origin),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_EYE_POSITION_NORMALIZED, normalized.callback(), &normalized),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_HEAD_POSE, pose.callback(), &pose), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, data.callback(), &data), KAVRI_ERROR_NO_ERROR);

    prp_stream_union_t u = zero_stream();
    u.gaze_point = {1'000'000, false, {0.5f, 0.75f}};  // a clear validity still reaches the callback
    stream(PRP_STREAM_ENUM_GAZE_POINT, u);
    u.gaze_point = {2'000'000, true, {0.1f, 0.2f}};
    stream(PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, u);
    ASSERT_EQ(gaze.seen.size(), 1u);
    EXPECT_EQ(gaze.seen[0].timestamp_us, 1'000'250);
    EXPECT_EQ(gaze.seen[0].validity, 0);
    EXPECT_EQ(gaze.seen[0].position_xy.y, 0.75f);
    ASSERT_EQ(responsive.seen.size(), 1u);  // the PRP stream id picks the slot
    EXPECT_EQ(responsive.seen[0].timestamp_us, 2'000'250);
    EXPECT_EQ(responsive.seen[0].validity, 1);

    u = zero_stream();
    // One payload serves two streams: the normalized eye position is read from the same union
    // member as the gaze origin. Eye 0 is the left and eye 1 the right, and the invalid right eye
    // still carries its 4, 5, 6.
    u.gaze_origin = {3'000, {{true, {1, 2, 3}}, {false, {4, 5, 6}}}};
    stream(PRP_STREAM_ENUM_GAZE_ORIGIN, u);
    stream(PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, u);
    ASSERT_EQ(origin.seen.size(), 1u);
    EXPECT_EQ(origin.seen[0].timestamp_us, 3'250);
    EXPECT_EQ(origin.seen[0].left_validity, 1);
    EXPECT_EQ(origin.seen[0].right_validity, 0);
    EXPECT_EQ(origin.seen[0].right.z, 6.f);
    ASSERT_EQ(normalized.seen.size(), 1u);
    EXPECT_EQ(normalized.seen[0].left.y, 2.f);

    u = zero_stream();
    // Here validity decides what is copied, axis by axis for the rotation. Only the y flag is set,
    // so the rotation 1, 2, 3 arrives as 0, 2, 0, and the invalid position 7, 8, 9 arrives with x
    // at 0.
    u.headpose = {10, false, {7, 8, 9}, {false, true, false}, {1, 2, 3}};
    stream(PRP_STREAM_ENUM_HEADPOSE, u);
    ASSERT_EQ(pose.seen.size(), 1u);
    const kavri_head_pose_t& p = pose.seen[0];
    EXPECT_EQ(p.position_validity, 0);
    EXPECT_EQ(p.position.x, 0.f);  // written only when valid
    EXPECT_EQ(std::vector<int32_t>({p.rotation_validity_x, p.rotation_validity_y, p.rotation_validity_z}),
              (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(p.rotation.x, 0.f);
    EXPECT_EQ(p.rotation.y, 2.f);
    EXPECT_EQ(p.rotation.z, 0.f);

    u = zero_stream();
    u.advanced_gaze.timestamp_us = 1'000'000;
    // A reference into the union, so filling it fills the payload that is sent below. Only the
    // right eye is set, which leaves the left eye's validity at 0 from the zeroed union.
    prp_advanced_gaze_eye_t& right = u.advanced_gaze.eyes[1];
    // The group of five splits in two on delivery: 7, 8, 9 become the gaze point and 10, 11 its
    // place on the display. The group starting at 12 is invalid, yet its values are still copied,
    // so y reads 13.
    right = {true, {1, 2, 3}, true, {4, 5, 6}, true, {7, 8, 9, 10, 11}, false, {12, 13, 14}, true, 3.5f};
    stream(PRP_STREAM_ENUM_ADVANCED_GAZE, u);
    ASSERT_EQ(data.seen.size(), 1u);
    const kavri_gaze_data_t& d = data.seen[0];
    EXPECT_EQ(d.device_timestamp_us, 1'000'000);
    // This record carries both clocks. The device time is passed through untouched and only the
    // system time gets the offset of 250.
    EXPECT_EQ(d.system_timestamp_us, 1'000'250);
    EXPECT_EQ(d.right.gaze_origin.z, 3.f);
    EXPECT_EQ(d.right.eye_position_normalized.x, 4.f);
    EXPECT_EQ(d.right.gaze_point.z, 9.f);
    EXPECT_EQ(d.right.gaze_point_on_display.x, 10.f);
    EXPECT_EQ(d.right.gaze_point_on_display.y, 11.f);
    EXPECT_EQ(d.right.optional_point_validity, 0);
    EXPECT_EQ(d.right.optional_point.y, 13.f);
    EXPECT_EQ(d.right.pupil_validity, 1);
    EXPECT_EQ(d.right.pupil_diameter, 3.5f);
    EXPECT_EQ(d.left.gaze_origin_validity, 0);
}

// Covers the streams that carry image data or fixed arrays with a count beside them. Two policies
// meet here: an image collection with a count out of range is refused as a whole, while a region
// count out of range is brought into range and the image still delivered.
TEST_F(delivery, images_and_collections) {
    recorder<kavri_image_collection_t> collection;
    recorder<kavri_diagnostics_image_t> diagnostics;
    recorder<kavri_wearable_image_t> wearable_diagnostics, wearable;
    recorder<kavri_wearable_limited_image_t> limited;
    recorder<kavri_camera_image_t> primary, secondary;
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_IMAGE_COLLECTION, collection.callback(),
                                              &collection),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_DIAGNOSTICS_IMAGE, diagnostics.callback(), &diagnostics),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_WEARABLE_DIAGNOSTICS_IMAGE,
                                              wearable_diagnostics.callback(), &wearable_diagnostics),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_WEARABLE_IMAGE, wearable.callback(),
                                              &wearable),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE,
                                              limited.callback(), &limited),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_PRIMARY_CAMERA_IMAGE, primary.callback(),
                                              &primary),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_internal_stream_subscribe(device, KAVRI_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE,
                                              secondary.callback(), &secondary),
              KAVRI_ERROR_NO_ERROR);
    // The records hand this address on instead of copying the bytes, which the pointer comparisons
    // below depend on. The array therefore has to live until the end of the test.
    const uint8_t pixels[4] = {1, 2, 3, 4};

    prp_stream_union_t u = zero_stream();
    // This refers into the union, so the later changes to the counts alter what the next send of
    // the same union carries.
    prp_stream_image_collection_t& c = u.image_collection;
    c.timestamp_us = 100;
    c.image_count = 2;
    float half = 0.5f;
    // The second word carries the bits of a float. Copying the bytes keeps them as they are, where
    // an assignment would convert 0.5 to an integer first. The record gives that word back as a
    // float of 0.5.
    std::memcpy(&c.images[1].values[1], &half, sizeof half);
    // The delivered record names the first words separately, so word 8 of the package is found at
    // index 5 of its values array.
    c.images[1].values[8] = 88;
    c.images[2].values[0] = 999;  // past the count: not copied
    c.entry_count = 1;
    c.entries[0] = {{1, 2, 3}, 0.25f};
    // Lies past the entry count of 1, so the delivered array must hold 0 at this index and not 9.
    c.entries[1] = {{9, 9, 9}, 9.f};
    c.image = {pixels, sizeof pixels};
    stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, u);
    ASSERT_EQ(collection.seen.size(), 1u);
    const kavri_image_collection_t& out = collection.seen[0];
    EXPECT_EQ(out.device_timestamp_us, 100);
    EXPECT_EQ(out.system_timestamp_us, 350);
    EXPECT_EQ(out.descriptor_count, 2);
    EXPECT_EQ(out.descriptors[1].value2, 0.5f);
    EXPECT_EQ(out.descriptors[1].values[5], 88u);
    EXPECT_EQ(out.descriptors[2].value1, 0u);
    EXPECT_EQ(out.image_count, 1);
    EXPECT_EQ(out.images[0].value, 0.25f);
    EXPECT_EQ(out.images[1].value, 0.f);
    EXPECT_EQ(out.data, pixels);
    EXPECT_EQ(out.data_size, 4u);

    // Too many descriptors or images, or a negative count: one line, no callback.
    struct bad {
        int32_t descriptors, images;
    };
    // Each pair spoils one count and leaves the other at 1, so every refusal has a single cause.
    // The recorder stays at the one record from the good package, which proves the callback was
    // not called with a shortened collection.
    for (const bad& b : {bad{11, 1}, bad{1, 65}, bad{-1, 1}, bad{1, -5}}) {
        // Clearing in each round makes the expected counts of 1 apply to one package instead of
        // adding up over the four.
        logs.clear();
        c.image_count = b.descriptors;
        c.entry_count = b.images;
        stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, u);
        EXPECT_EQ(collection.seen.size(), 1u);
        EXPECT_EQ(logs.count("error \"KAVRI_ERROR_INTERNAL\" (00000001) in function \"forward_image_collection_stream\""),
                  1u);
        EXPECT_EQ(logs.error_lines(), 1u);
    }

    u = zero_stream();
    prp_stream_diagnostics_image_t& di = u.diagnostics_image;
    // The count claims 6 regions where the record holds 4. The number just before the image data
    // is the type, sent here as 3.
    di = {7, 8, 2, 6, {}, 3, {pixels, 4}};
    // Gives each word its own value, ten times the region plus the word. The last word of region 3
    // is 3 * 10 + 6 = 36, which the check on the offset expects.
    for (int r = 0; r < 4; ++r)
        for (int v = 0; v < 7; ++v) di.regions[r].values[v] = uint32_t(10 * r + v);
    stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, u);  // six regions claimed: four delivered
    di.c = 2;
    // A negative count is treated as no regions. The region words are still in the payload from
    // the loop above, so the zero checked in the delivered record shows that they were not copied.
    di.region_count = -3;
    stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, u);
    di.c = 9;
    stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, u);
    ASSERT_EQ(diagnostics.seen.size(), 3u);
    const kavri_diagnostics_image_t& first = diagnostics.seen[0];
    EXPECT_EQ(first.bits_per_pixel, 8);
    EXPECT_EQ(first.padding_bits_per_pixel, 2);
    EXPECT_EQ(first.region_count, 4);
    EXPECT_EQ(first.regions[3].offset, 36);
    // The type arrives one lower than it was sent: 3 becomes 2 and 2 becomes 1. A number outside
    // the known ones, the 9 in the last package, becomes 0 and does not stop the delivery.
    EXPECT_EQ(first.image_type, 2);
    EXPECT_EQ(diagnostics.seen[1].region_count, 0);
    EXPECT_EQ(diagnostics.seen[1].regions[0].left, 0);
    EXPECT_EQ(diagnostics.seen[1].image_type, 1);
    EXPECT_EQ(diagnostics.seen[2].image_type, 0);

    u = zero_stream();
    prp_stream_wearable_image_t& wi = u.wearable_image;
    // Claims 9 regions, which is cut to 4. The value 77 sits in the last region that fits, so it
    // shows that the copy reaches the end of the array.
    wi = {5, 41, 42, 9, {}, {pixels, 3}};
    wi.regions[3].values[4] = 77;
    stream(PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, u);
    // Both wearable image streams read the same union member. With the count lowered to 1, region
    // 3 still holds 77 in the payload but must read 0 in the record.
    wi.region_count = 1;
    stream(PRP_STREAM_ENUM_WEARABLE_IMAGE, u);
    ASSERT_EQ(wearable_diagnostics.seen.size(), 1u);
    EXPECT_EQ(wearable_diagnostics.seen[0].region_count, 4);
    EXPECT_EQ(wearable_diagnostics.seen[0].regions[3].values[4], 77u);
    EXPECT_EQ(wearable_diagnostics.seen[0].id2, 42u);
    ASSERT_EQ(wearable.seen.size(), 1u);
    EXPECT_EQ(wearable.seen[0].region_count, 1);
    EXPECT_EQ(wearable.seen[0].regions[3].values[4], 0u);
    EXPECT_EQ(wearable.seen[0].data_size, 3u);

    u = zero_stream();
    // The first three numbers are split: 1 becomes the record's own value, while 2 and 3 go with
    // the first image. The second image gets 4 and 5. Different start addresses and sizes make it
    // visible if the two images change places.
    u.wearable_limited_image = {6, {1, 2, 3}, {pixels, 1}, {4, 5}, {pixels + 1, 2}};
    stream(PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, u);
    ASSERT_EQ(limited.seen.size(), 1u);
    EXPECT_EQ(limited.seen[0].timestamp_us, 256);
    EXPECT_EQ(limited.seen[0].value, 1u);
    EXPECT_EQ(limited.seen[0].images[0].values[1], 3u);
    EXPECT_EQ(limited.seen[0].images[1].values[0], 4u);
    EXPECT_EQ(limited.seen[1 - 1].images[1].data, pixels + 1);

    u = zero_stream();
    u.primary_camera_image = {1, {11, 12, 13, 14}, {pixels, 4}};
    stream(PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, u);
    // The union still holds the primary image's bytes at this point, so only the word written here
    // is checked for the secondary camera.
    u.secondary_camera_image.values[0] = 21;
    stream(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, u);
    ASSERT_EQ(primary.seen.size(), 1u);
    EXPECT_EQ(primary.seen[0].values[3], 14u);
    ASSERT_EQ(secondary.seen.size(), 1u);
    EXPECT_EQ(secondary.seen[0].values[0], 21u);
}

// Device logs need more than a shallow copy: the entry array is released once the callback
// returns, so the times and texts are copied out during the call. Calls are counted apart from
// entries, which tells a delivery with no entries from no delivery at all.
struct log_seen {
    std::vector<std::pair<int64_t, std::string>> entries;
    int calls = 0;
    static void receive(const kavri_device_log_t* log, void* context) {
        auto* self = static_cast<log_seen*>(context);
        ++self->calls;
        for (uint32_t i = 0; i < log->entry_count; ++i)
            self->entries.push_back({log->entries[i].timestamp_us, log->entries[i].text});
    }
};

// Walks through the remaining plain streams one payload at a time, then through the device log,
// which is the one that needs memory for each delivery. It ends with the ids that have no record.
TEST_F(delivery, other_streams) {
    recorder<kavri_head_position_t> position;
    recorder<kavri_head_rotation_t> rotation;
    recorder<kavri_multiple_faces_t> faces;
    recorder<kavri_wearable_foveated_gaze_t> foveated;
    recorder<kavri_proximity_data_t> proximity;
    recorder<kavri_wearable_entrance_pupil_position_t> pupil;
    recorder<kavri_absolute_eye_openness_t> openness;
    log_seen device_log;
    using S = kavri_internal_stream_t;
    // Pairs each stream with its callback and context so that one loop can subscribe them all. The
    // foveated gaze is subscribed apart from the table because its id belongs to the other stream
    // call.
    const std::pair<S, std::pair<kavri_any_callback_t, void*>> subscriptions[] = {
        {KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION, {position.callback(), &position}},
        {KAVRI_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION, {rotation.callback(), &rotation}},
        {KAVRI_INTERNAL_STREAM_MULTIPLE_FACES, {faces.callback(), &faces}},
        {KAVRI_INTERNAL_STREAM_PROXIMITY_DATA_COLLECTION, {proximity.callback(), &proximity}},
        {KAVRI_INTERNAL_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION, {pupil.callback(), &pupil}},
        {KAVRI_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, {openness.callback(), &openness}},
        {KAVRI_INTERNAL_STREAM_DEVICE_LOG, {any(log_seen::receive), &device_log}},
    };
    for (const auto& s : subscriptions)
        ASSERT_EQ(kavri_internal_stream_subscribe(device, s.first, s.second.first, s.second.second),
                  KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_WEARABLE_FOVEATED_GAZE, foveated.callback(), &foveated),
              KAVRI_ERROR_NO_ERROR);

    prp_stream_union_t u = zero_stream();
    u.low_frequency_head_position = {1, true, {1, 2, 3}};
    stream(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, u);
    // The sample is marked invalid but its rotation 4, 5, 6 is still delivered, unlike the head
    // pose, where an invalid axis reads 0. The receiver has to look at the validity.
    u.low_frequency_head_rotation = {2, false, {4, 5, 6}};
    stream(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, u);
    ASSERT_EQ(position.seen.size(), 1u);
    EXPECT_EQ(position.seen[0].timestamp_us, 251);
    EXPECT_EQ(position.seen[0].position.z, 3.f);
    ASSERT_EQ(rotation.seen.size(), 1u);
    EXPECT_EQ(rotation.seen[0].validity, 0);
    EXPECT_EQ(rotation.seen[0].rotation.x, 4.f);

    u = zero_stream();
    prp_stream_multiple_faces_t& f = u.multiple_faces;
    f.timestamp_us = 3;
    f.valid = true;
    // Three faces are claimed and two are filled in. State 2 is passed on as it is and state 5
    // becomes 0, while the entry at index 3 is outside the count and its id 99 must not appear.
    f.face_count = 3;
    f.faces[0] = {{1, 2, 3, 4}, 10, 2};
    f.faces[1] = {{0, 0, 0, 0}, 11, 5};  // an unknown state reads 0
    f.faces[3].id = 99;                  // past the count
    stream(PRP_STREAM_ENUM_MULTIPLE_FACES, u);
    // A count of 100 is held to the 64 faces the record has room for. Marking face 63 shows that
    // the last one is copied too.
    f.face_count = 100;
    f.faces[63].id = 63;
    stream(PRP_STREAM_ENUM_MULTIPLE_FACES, u);
    // A negative count becomes 0 and the callback still runs, so a receiver sees a sample without
    // faces. The recorder therefore ends with three records.
    f.face_count = -2;
    stream(PRP_STREAM_ENUM_MULTIPLE_FACES, u);
    ASSERT_EQ(faces.seen.size(), 3u);
    EXPECT_EQ(faces.seen[0].face_count, 3);
    EXPECT_EQ(faces.seen[0].faces[0].state, 2);
    EXPECT_EQ(faces.seen[0].faces[0].box[3], 4.f);
    EXPECT_EQ(faces.seen[0].faces[1].state, 0);
    EXPECT_EQ(faces.seen[0].faces[3].id, 0u);
    EXPECT_EQ(faces.seen[1].face_count, 64);
    EXPECT_EQ(faces.seen[1].faces[63].id, 63u);
    EXPECT_EQ(faces.seen[2].face_count, 0);

    u = zero_stream();
    // Of the three vectors in the payload, the last one, 3, 4, 5, is delivered as the point.
    // Tracking state 2 is kept, and the 3 sent next becomes 0.
    u.wearable_foveated = {4, 2, {{1, 1, 1}, {2, 2, 2}, {3, 4, 5}}, 9.f};
    stream(PRP_STREAM_ENUM_WEARABLE_FOVEATED, u);
    u.wearable_foveated.state = 3;
    stream(PRP_STREAM_ENUM_WEARABLE_FOVEATED, u);
    ASSERT_EQ(foveated.seen.size(), 2u);
    EXPECT_EQ(foveated.seen[0].tracking_state, 2);
    EXPECT_EQ(foveated.seen[0].point.z, 5.f);
    EXPECT_EQ(foveated.seen[1].tracking_state, 0);

    u = zero_stream();
    u.proximity_data_collection = {5, 6, 7, 0.5f};
    stream(PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION, u);
    ASSERT_EQ(proximity.seen.size(), 1u);
    EXPECT_EQ(proximity.seen[0].device_timestamp_us, 5);
    EXPECT_EQ(proximity.seen[0].value2, 7u);
    EXPECT_EQ(proximity.seen[0].value, 0.5f);

    u = zero_stream();
    // The eyes keep their order, left before right. Only the right one is valid, so a swap would
    // show in both the validity and the value 5 for y.
    u.wearable_entrance_pupil_position = {6, {{false, {1, 2, 3}}, {true, {4, 5, 6}}}};
    stream(PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION, u);
    ASSERT_EQ(pupil.seen.size(), 1u);
    EXPECT_EQ(pupil.seen[0].system_timestamp_us, 256);
    EXPECT_EQ(pupil.seen[0].right_validity, 1);
    EXPECT_EQ(pupil.seen[0].right.y, 5.f);

    u = zero_stream();
    // Here the invalid right eye still hands over its 0.5, with the validity telling the receiver
    // not to rely on it.
    u.absolute_eye_openness = {7, {{true, 0.25f}, {false, 0.5f}}};
    stream(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS, u);
    ASSERT_EQ(openness.seen.size(), 1u);
    EXPECT_EQ(openness.seen[0].left_validity, 1);
    EXPECT_EQ(openness.seen[0].right_openness, 0.5f);

    // The entry array comes from the context's allocator and is freed after the call.
    u = zero_stream();
    u.device_log.count = 2;
    u.device_log.entries[0] = {1'000, "first"};
    u.device_log.entries[1] = {2'000, "second"};
    // Taken before the delivery so that the count of live blocks can be compared afterwards. Equal
    // counts mean that the array allocated for the callback was given back.
    const int live = allocator.live();
    allocator.forget();
    stream(PRP_STREAM_ENUM_DEVICE_LOG, u);
    // Exactly one block is asked for, sized by the two entries present and not by the largest
    // number allowed.
    EXPECT_EQ(allocator.sizes(), (std::vector<size_t>{2 * sizeof(kavri_device_log_entry_t)}));
    EXPECT_EQ(allocator.live(), live);
    EXPECT_EQ(device_log.entries,
              (std::vector<std::pair<int64_t, std::string>>{{1'250, "first"}, {2'250, "second"}}));
    // More than 100 entries are held to 100; a negative count is none.
    u.device_log.count = 1'000'000;
    // Each entry gets a short text because the claimed million is held to 100, and the callback
    // reads the text of all of those. With the two from before, the total becomes 2 + 100 = 102.
    for (auto& e : u.device_log.entries) e = {1, "x"};
    allocator.forget();
    stream(PRP_STREAM_ENUM_DEVICE_LOG, u);
    EXPECT_EQ(allocator.sizes(), (std::vector<size_t>{100 * sizeof(kavri_device_log_entry_t)}));
    EXPECT_EQ(device_log.entries.size(), 102u);
    // The callback runs a third time with no entries, so the call count rises while the list stays
    // at 102.
    u.device_log.count = -1;
    stream(PRP_STREAM_ENUM_DEVICE_LOG, u);
    EXPECT_EQ(device_log.calls, 3);
    EXPECT_EQ(device_log.entries.size(), 102u);
    // No array, no call: one line.
    logs.clear();
    u.device_log.count = 2;
    // Makes the allocation for the array fail. It is switched back directly after the send, before
    // the checks, so that nothing later runs with an allocator that refuses.
    allocator.refuse = true;
    stream(PRP_STREAM_ENUM_DEVICE_LOG, u);
    allocator.refuse = false;
    EXPECT_EQ(device_log.calls, 3);
    EXPECT_EQ(logs.errors("internal_device", "KAVRI_ERROR_ALLOCATION_FAILED"), 1u);
    EXPECT_EQ(logs.error_lines(), 1u);

    // Streams this client has no record for reach nothing and log nothing.
    logs.clear();
    // The cast allows ids that have no record, including one far outside the range. Each must be
    // passed over quietly, because a single log line would fail the check below.
    for (uint32_t id : {0u, 12u, 16u, 18u, 20u, 21u, 24u, 25u, 34u, 1000u})
        stream(prp_stream_enum_t(id), zero_stream());
    EXPECT_TRUE(logs.lines().empty());
}

struct custom_calls {
    std::vector<std::pair<int, uint64_t>> seen;  // which entry, data size
};
// The custom callbacks are subscribed with a null context, so their results have to go to an
// object at file level. The test clears it before use.
custom_calls custom_log;
void first_custom(const kavri_custom_stream_data_t* d, void*) { custom_log.seen.push_back({1, d->data_size}); }
void second_custom(const kavri_custom_stream_data_t* d, void*) { custom_log.seen.push_back({2, d->data_size}); }

TEST_F(delivery, custom_streams_reach_the_first_entry_of_their_id) {
    custom_log.seen.clear();
    // Fills the device's table directly, giving two entries the same id. A search that went on
    // after the first match would also record entry 2.
    device->callbacks.custom_streams[0] = {5, any(first_custom), nullptr};
    device->callbacks.custom_streams[1] = {5, any(second_custom), nullptr};
    device->callbacks.custom_stream_count = 2;
    prp_stream_union_t u = zero_stream();
    const uint8_t bytes[3] = {1, 2, 3};
    u.custom = {5, {bytes, 3}};
    stream(PRP_STREAM_ENUM_CUSTOM, u);
    // No entry has id 6, so this package must leave no trace. The expected list holds only the
    // first package, as entry 1 with a size of 3 bytes.
    u.custom.custom_stream_id = 6;
    stream(PRP_STREAM_ENUM_CUSTOM, u);
    EXPECT_EQ(custom_log.seen, (std::vector<std::pair<int, uint64_t>>{{1, 3}}));
}

// These two record only their names in the shared list, which makes the order of the two
// deliveries from one combined package visible.
void consumer_first(const kavri_wearable_consumer_data_t*, void*) { order.push_back("consumer"); }
void advanced_second(const kavri_wearable_advanced_data_t*, void*) { order.push_back("advanced"); }

// Checks each compound stream on its own first, then the combined wearable package, which can feed
// both wearable records from one sample. Whether it does so depends on the stream each slot is set
// to be fed from.
TEST_F(delivery, compound_streams) {
    recorder<kavri_user_position_guide_t> guide;
    recorder<kavri_wearable_consumer_data_t> consumer;
    recorder<kavri_wearable_advanced_data_t> advanced;
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, guide.callback(), &guide),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_WEARABLE_CONSUMER, consumer.callback(), &consumer),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_WEARABLE_ADVANCED, advanced.callback(), &advanced),
              KAVRI_ERROR_NO_ERROR);

    prp_compound_stream_union_t u = zero_compound();
    u.user_position_guide_xyz = {10, {{true, {1, 2, 3}}, {true, {4, 5, 6}}}};
    compound(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, u);
    ASSERT_EQ(guide.seen.size(), 1u);
    EXPECT_EQ(guide.seen[0].timestamp_us, 260);
    EXPECT_EQ(guide.seen[0].right.x, 4.f);

    u = zero_compound();
    prp_compound_stream_wearable_consumer_t& c = u.wearable_consumer;
    c.timestamp_us = 20;
    // The guide position is invalid and still delivered, so x reads 3. The two closing flags are
    // different on purpose, which would reveal an exchange of flag1 and flag2.
    c.eyes[1] = {true, {1, 2}, false, {3, 4}, {true, false}};
    c.combined3_valid = true;
    // The third combined value of the package is what the record calls its combined value. The
    // package flag at index 1 becomes flag2.
    c.combined3 = 7.5f;
    c.flags[1] = true;
    compound(PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, u);
    ASSERT_EQ(consumer.seen.size(), 1u);
    const kavri_wearable_consumer_data_t& co = consumer.seen[0];
    EXPECT_EQ(co.timestamp_us, 270);
    EXPECT_EQ(co.right.pupil_position.y, 2.f);
    EXPECT_EQ(co.right.position_guide_validity, 0);
    EXPECT_EQ(co.right.position_guide.x, 3.f);
    EXPECT_EQ(co.right.flag1, 1);
    EXPECT_EQ(co.right.flag2, 0);
    EXPECT_EQ(co.combined_value, 7.5f);
    EXPECT_EQ(co.flag2, 1);

    u = zero_compound();
    prp_compound_stream_wearable_advanced_t& a = u.wearable_advanced;
    a.timestamp_us = 30;
    // Every group has a validity followed by its values, in the order origin, direction, pupil
    // diameter, pupil position and guide position. The flags come last, here with only the second
    // one set.
    a.eyes[0] = {true, {1, 2, 3}, true, {4, 5, 6}, true, 2.5f, true, {7, 8}, true, {9, 10}, {false, true}};
    a.combined1_valid = true;
    // Only the third component is set, so the 11 must come back as z of the combined gaze origin.
    a.combined1[2] = 11;
    compound(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, u);
    ASSERT_EQ(advanced.seen.size(), 1u);
    const kavri_wearable_advanced_data_t& ad = advanced.seen[0];
    EXPECT_EQ(ad.device_timestamp_us, 30);
    EXPECT_EQ(ad.system_timestamp_us, 280);
    EXPECT_EQ(ad.left.gaze_direction.z, 6.f);
    EXPECT_EQ(ad.left.pupil_diameter, 2.5f);
    EXPECT_EQ(ad.left.pupil_position.y, 8.f);
    EXPECT_EQ(ad.left.position_guide.x, 9.f);
    EXPECT_EQ(ad.left.flag2, 1);
    EXPECT_EQ(ad.gaze_origin_combined.z, 11.f);

    // The older package feeds both records, the consumer first; the eye's second
    // flag is set when the value after its first flag is 0.0.
    u = zero_compound();
    prp_compound_stream_wearable_t& w = u.wearable;
    w.timestamp_us = 40;
    // The left eye's value after its first flag is 0.0, which gives flag2 = 1. The right eye in
    // the next line has 0.4 there and so gets 0.
    w.eyes[0] = {true, {1, 2, 3}, true, {4, 5, 6}, true, 3.f, true, 0.0f, true, {7, 8}, true, {9, 10}};
    w.eyes[1] = {false, {}, false, {}, false, 0.f, false, 0.4f, false, {}, false, {}};
    w.combined2_valid = true;
    // The second combined vector becomes the combined gaze direction, so 12 arrives as x. The
    // extra value 0.75 takes the place that the third combined value has in the consumer package.
    w.combined2[0] = 12;
    w.extra_valid = true;
    w.extra = 0.75f;
    w.flags[0] = true;
    // Slots fed by their own compound streams take none of it: this device
    // offers both, so the sample would arrive twice.
    compound(PRP_COMPOUND_STREAM_ENUM_WEARABLE, u);
    EXPECT_EQ(consumer.seen.size(), 1u);
    EXPECT_EQ(advanced.seen.size(), 1u);
    // From here the slots name the combined stream as their source, so the very same payload that
    // was ignored a moment ago now reaches both callbacks. Each recorder goes from one record to
    // two.
    feed_wearable_slots_from_combined();
    compound(PRP_COMPOUND_STREAM_ENUM_WEARABLE, u);
    ASSERT_EQ(consumer.seen.size(), 2u);
    ASSERT_EQ(advanced.seen.size(), 2u);
    const kavri_wearable_consumer_data_t& wc = consumer.seen[1];
    EXPECT_EQ(wc.timestamp_us, 290);
    // The consumer record takes the pupil position 7, 8 and the guide position 9, 10 of the same
    // eye that the advanced record is built from. The advanced one also gets origin, direction and
    // diameter.
    EXPECT_EQ(wc.left.pupil_position.x, 7.f);
    EXPECT_EQ(wc.left.position_guide.y, 10.f);
    EXPECT_EQ(wc.left.flag1, 1);
    EXPECT_EQ(wc.left.flag2, 1);
    EXPECT_EQ(wc.right.flag1, 0);
    EXPECT_EQ(wc.right.flag2, 0);
    EXPECT_EQ(wc.gaze_direction_combined.x, 12.f);
    EXPECT_EQ(wc.combined_value, 0.75f);
    EXPECT_EQ(wc.flag1, 1);
    const kavri_wearable_advanced_data_t& wa = advanced.seen[1];
    EXPECT_EQ(wa.device_timestamp_us, 40);
    EXPECT_EQ(wa.left.gaze_origin.y, 2.f);
    EXPECT_EQ(wa.left.pupil_diameter, 3.f);
    EXPECT_EQ(wa.left.pupil_position.y, 8.f);
    EXPECT_EQ(wa.left.position_guide.x, 9.f);
    EXPECT_EQ(wa.left.flag2, 1);
    EXPECT_EQ(wa.right.flag2, 0);

    ASSERT_EQ(kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_WEARABLE_CONSUMER), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_unsubscribe(device, KAVRI_STREAM_WEARABLE_ADVANCED), KAVRI_ERROR_NO_ERROR);
    // The advanced callback is subscribed before the consumer one. Seeing the consumer first in
    // the result therefore shows that the order of delivery does not follow the order of
    // subscription.
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_WEARABLE_ADVANCED, any(advanced_second), nullptr),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_WEARABLE_CONSUMER, any(consumer_first), nullptr),
              KAVRI_ERROR_NO_ERROR);
    // The new subscriptions need their source set again: as seen above, a plain subscription on
    // this device takes nothing from the combined package.
    feed_wearable_slots_from_combined();
    compound(PRP_COMPOUND_STREAM_ENUM_WEARABLE, u);
    EXPECT_EQ(order, (std::vector<std::string>{"consumer", "advanced"}));
    // An id without a record and the invalid id must both be ignored, so the list stays at the two
    // names already in it.
    compound(prp_compound_stream_enum_t(5), u);
    compound(PRP_COMPOUND_STREAM_ENUM_INVALID, u);
    EXPECT_EQ(order.size(), 2u);
}

// ------------------------------------------------------------ property values

struct property_calls {
    std::vector<std::string> seen;
    void add(std::string s) { seen.push_back(std::move(s)); }
};
// Many of the callbacks below get a null context, so they all write to this one object. It
// outlives each test and is cleared wherever a new set of expectations begins.
property_calls props;

// std::to_string writes a float with six decimals, which is why a frequency of 120 is expected as
// "120.000000".
void on_frequency(float f, void*) { props.add("frequency " + std::to_string(f)); }
void on_presence_status(int32_t status, int64_t ts, void*) {
    props.add("user presence " + std::to_string(status) + " at " + std::to_string(ts));
}
void on_face_state(const kavri_face_id_state_t* s, void*) {
    props.add("face state " + std::to_string(s->state) + " " + std::to_string(s->parameters));
}
void on_face_parameters(const uint32_t* p, void*) { props.add("face parameters " + std::to_string(*p)); }
void on_field(int32_t f, void*) { props.add("field " + std::to_string(f)); }
// Shared by the texts of three properties. The context is a tag that goes in front of the text, so
// the result shows which subscription was called and that its own context came with it.
void on_text(const char* t, void* tag) { props.add(std::string(static_cast<const char*>(tag)) + " " + t); }
// Serves both presence and ambient light, which arrive in the same record type and differ here
// only in their tag.
void on_presence(const kavri_presence_t* p, void* tag) {
    props.add(std::string(static_cast<const char*>(tag)) + " " + std::to_string(p->value) + " at " +
              std::to_string(p->timestamp_us));
}
// Writes a notification as type, slash, value type and value, for example "notification 8/4 42"
// for a calibration id of 42. The value type alone decides which union member is read, since only
// that one holds the value.
void on_notification(const kavri_notification_t* n, void*) {
    std::string s = "notification " + std::to_string(n->type) + "/" + std::to_string(n->value_type) + " ";
    switch (n->value_type) {
        case KAVRI_NOTIFICATION_VALUE_TYPE_FLOAT:
            s += std::to_string(n->value.float_value);
            break;
        case KAVRI_NOTIFICATION_VALUE_TYPE_STATE:
            s += std::to_string(n->value.state);
            break;
        case KAVRI_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA:
            // One coordinate stands for the whole area. The matching row sets just this one to 9.
            s += std::to_string(n->value.display_area.bottom_left.z);
            break;
        case KAVRI_NOTIFICATION_VALUE_TYPE_UINT:
            s += std::to_string(n->value.uint_value);
            break;
        case KAVRI_NOTIFICATION_VALUE_TYPE_ENABLED_EYE:
            s += std::to_string(n->value.enabled_eye);
            break;
        case KAVRI_NOTIFICATION_VALUE_TYPE_STRING:
            // The text is appended, and so copied, while the callback is running; nothing keeps
            // the pointer.
            s += n->value.string;
            break;
        default:
            break;
    }
    props.add(s);
}

// Runs property values through the device's conversion and compares the text lines from the two
// possible receivers: the callback subscribed for that property and the device-wide notification
// callback. Some properties reach one of them, some both and some neither.
TEST_F(delivery, property_values_reach_notification_and_property_callbacks) {
    props.seen.clear();
    // The arrays are static so that the tags stay valid for as long as the device may call back,
    // even after the test body ends. They are not const because a context is a plain void pointer.
    static char faults_tag[] = "faults", warnings_tag[] = "warnings", display_tag[] = "display id",
                presence_tag[] = "presence", light_tag[] = "light";
    struct subscription {
        prp_property_enum_t property;
        kavri_any_callback_t callback;
        void* user_data;
    };
    const subscription subscriptions[] = {
        {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, any(on_frequency), nullptr},
        {PRP_PROPERTY_ENUM_USER_PRESENCE, any(on_presence_status), nullptr},
        {PRP_PROPERTY_ENUM_FACE_ID_STATE, any(on_face_state), nullptr},
        {PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, any(on_face_parameters), nullptr},
        {PRP_PROPERTY_ENUM_FIELD_OF_USE, any(on_field), nullptr},
        {PRP_PROPERTY_ENUM_DISPLAY_ID, any(on_text), display_tag},
        {PRP_PROPERTY_ENUM_PRESENCE, any(on_presence), presence_tag},
        {PRP_PROPERTY_ENUM_FAULTS, any(on_text), faults_tag},
        {PRP_PROPERTY_ENUM_WARNINGS, any(on_text), warnings_tag},
        {PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, any(on_presence), light_tag},
    };
    for (const subscription& s : subscriptions)
        ASSERT_EQ(kavri_property_subscribe(device, s.property, s.callback, s.user_data), KAVRI_ERROR_NO_ERROR);
    // Set straight into the device's table and only after the subscriptions, next to the callbacks
    // for single properties.
    device->callbacks.notification = {any(on_notification), nullptr};
    // Each of the ten subscriptions is owed its current value. All of them have to be taken in
    // before the table starts, or a late one would be counted among the lines of some row.
    ASSERT_TRUE(process_until([] { return props.seen.size() == 10; }));  // ten initial values
    props.seen.clear();

    struct row {
        prp_property_enum_t property;
        // Writes only the fields its row is about, into a value that the loop has already zeroed.
        std::function<void(prp_property_union_t&)> fill;
        // The lines in the order they must arrive. An empty list means that neither kind of
        // callback may be called.
        std::vector<std::string> expected;
    };
    // Where a property has both receivers, its own callback comes before the notification. Several
    // numbers change on the way: user presence 3 becomes 2, 1 becomes 0 and an unknown 9 also 0;
    // face state 3 becomes 2; enabled eye 2 becomes 1, but 7 becomes 2; field of use 0 becomes 1
    // while 2 stays. Presence 2 stays and 4 becomes 0. Times get the offset, so 1'000 reads 1250.
    const row rows[] = {
        {PRP_PROPERTY_ENUM_DISPLAY_AREA, [](prp_property_union_t& v) { v.display_area.bottom_left.z = 9; },
         {"notification 3/3 9.000000"}},
        {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, [](prp_property_union_t& v) { v.power_save_active.active = true; },
         {"notification 5/2 1"}},
        {PRP_PROPERTY_ENUM_DEVICE_PAUSED, [](prp_property_union_t& v) { v.device_paused.paused = false; },
         {"notification 6/2 0"}},
        {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, [](prp_property_union_t& v) { v.exclusive_mode.active = true; },
         {"notification 1/2 1"}},
        {PRP_PROPERTY_ENUM_CALIBRATION_ID, [](prp_property_union_t& v) { v.calibration_id.id = 42; },
         {"notification 8/4 42"}},
        {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, [](prp_property_union_t& v) { v.calibration_active.active = true; },
         {"notification 0/2 1"}},
        {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](prp_property_union_t& v) { v.advanced_gaze_output_frequency.frequency = 120; },
         {"frequency 120.000000", "notification 4/1 120.000000"}},
        {PRP_PROPERTY_ENUM_USER_PRESENCE, [](prp_property_union_t& v) { v.user_presence = {1'000, 3}; },
         {"user presence 2 at 1250"}},
        {PRP_PROPERTY_ENUM_USER_PRESENCE, [](prp_property_union_t& v) { v.user_presence = {1'000, 1}; },
         {"user presence 0 at 1250"}},
        {PRP_PROPERTY_ENUM_USER_PRESENCE, [](prp_property_union_t& v) { v.user_presence = {1'000, 9}; },
         {"user presence 0 at 1250"}},
        {PRP_PROPERTY_ENUM_FACE_ID_STATE, [](prp_property_union_t& v) { v.face_id_state = {3, 17}; },
         {"face state 2 17"}},
        {PRP_PROPERTY_ENUM_FACE_ID_STATE, [](prp_property_union_t& v) { v.face_id_state = {1, 0}; },
         {"face state 0 0"}},
        {PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, [](prp_property_union_t& v) { v.face_id_parameters.value = 8; },
         {"face parameters 8"}},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t& v) { v.enabled_eye.eye = 2; },
         {"notification 9/5 1"}},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t& v) { v.enabled_eye.eye = 7; },
         {"notification 9/5 2"}},
        {PRP_PROPERTY_ENUM_FIELD_OF_USE, [](prp_property_union_t& v) { v.field_of_use = 0; }, {"field 1"}},
        {PRP_PROPERTY_ENUM_FIELD_OF_USE, [](prp_property_union_t& v) { v.field_of_use = 2; }, {"field 2"}},
        {PRP_PROPERTY_ENUM_DISPLAY_ID,
         [](prp_property_union_t& v) { std::snprintf(v.display_id.id, sizeof v.display_id.id, "DISPLAY-1"); },
         {"display id DISPLAY-1"}},
        {PRP_PROPERTY_ENUM_PRESENCE, [](prp_property_union_t& v) { v.presence = {5, 2}; }, {"presence 2 at 255"}},
        {PRP_PROPERTY_ENUM_PRESENCE, [](prp_property_union_t& v) { v.presence = {5, 4}; }, {"presence 0 at 255"}},
        {PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, [](prp_property_union_t& v) { v.ambient_light_level = {6, 1}; },
         {"light 1 at 256"}},
        {PRP_PROPERTY_ENUM_FAULTS,
         [](prp_property_union_t& v) { std::snprintf(v.faults.text, sizeof v.faults.text, "hot"); },
         {"faults hot", "notification 10/6 hot"}},
        {PRP_PROPERTY_ENUM_WARNINGS,
         [](prp_property_union_t& v) { std::snprintf(v.warnings.text, sizeof v.warnings.text, "dusty"); },
         {"warnings dusty", "notification 11/6 dusty"}},
        // An in-process text that fills its field is cut, not read past.
        {PRP_PROPERTY_ENUM_WARNINGS, [](prp_property_union_t& v) { std::memset(v.warnings.text, 'w', 512); },
         {"warnings " + std::string(511, 'w'), "notification 11/6 " + std::string(511, 'w')}},
        {PRP_PROPERTY_ENUM_DISPLAY_ID, [](prp_property_union_t& v) { std::memset(v.display_id.id, 'd', 256); },
         {"display id " + std::string(255, 'd')}},
        {PRP_PROPERTY_ENUM_DEVICE_NAME, [](prp_property_union_t&) {}, {}},
        {PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, [](prp_property_union_t&) {}, {}},
        {PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, [](prp_property_union_t&) {}, {}},
        {prp_property_enum_t(25), [](prp_property_union_t&) {}, {}},
    };
    for (const row& r : rows) {
        // Adds the property number to a failure message. Rows for the same property share it, so
        // the expected text tells those apart.
        SCOPED_TRACE(r.property);
        props.seen.clear();
        prp_property_notification_t n;
        // Zeroing comes before the fill, so short texts are terminated and untouched fields are 0.
        // The rows that fill a whole field with letters leave no terminator, and expect one letter
        // less than the field: 511 of 512 and 255 of 256.
        std::memset(&n, 0, sizeof n);
        n.property = r.property;
        r.fill(n.value);
        // Delivers within the call, as a peer in the same process would, so the lines can be
        // compared at once.
        receive_notification_prp(&n, device);
        EXPECT_EQ(props.seen, r.expected);
    }

    // The same conversions for an initial value, to the sides that asked only.
    props.seen.clear();
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    std::snprintf(v.faults.text, sizeof v.faults.text, "late");
    // The two flags choose the receivers: the first stands for the property's own callback and the
    // second for the notification. With one set in each call, the notification line comes first
    // here, the reverse of the order in the table, which shows that each call reached one side
    // only.
    receive_property_value(device, PRP_PROPERTY_ENUM_FAULTS, &v, false, true);
    receive_property_value(device, PRP_PROPERTY_ENUM_FAULTS, &v, true, false);
    EXPECT_EQ(props.seen, (std::vector<std::string>{"notification 10/6 late", "faults late"}));
}

// Through a runtime on the other end of a socket: the codec, the PRP client's
// dispatch and the device's delivery together.
TEST_F(delivery, framed_packages_through_the_runtime) {
    // Removes the offset of 250 set for the other tests, so the timestamps pushed through the
    // runtime are expected back unchanged.
    device->timesync.clock_offset_us.store(0);
    recorder<kavri_gaze_point_t> gaze;
    recorder<kavri_gaze_data_t> data;
    recorder<kavri_user_position_guide_t> guide;
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, gaze.callback(), &gaze), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_DATA, data.callback(), &data), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_compound_stream_subscribe(device, KAVRI_STREAM_USER_POSITION_GUIDE, guide.callback(), &guide),
              KAVRI_ERROR_NO_ERROR);
    ASSERT_TRUE(runtime->push(gaze_point(1'000'000, 0.5f, false)));
    prp_message_t gaze_data = stream_package(PRP_STREAM_ENUM_ADVANCED_GAZE);
    gaze_data.payload.stream_package.record.advanced_gaze.timestamp_us = 77;
    // The fifth group of the eye is the pupil diameter in the delivered record, so 4.25 is looked
    // for there, on the left side because it is eye 0.
    gaze_data.payload.stream_package.record.advanced_gaze.eyes[0].group5_valid = true;
    gaze_data.payload.stream_package.record.advanced_gaze.eyes[0].group5 = 4.25f;
    ASSERT_TRUE(runtime->push(gaze_data));
    prp_message_t position = compound_package(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
    position.payload.compound_stream_package.record.user_position_guide_xyz.eyes[0] = {true, {0.5f, 0.5f, 0.5f}};
    ASSERT_TRUE(runtime->push(position));
    // The guide package is pushed last and the socket keeps the order, so once it has arrived the
    // two earlier packages have been handled as well. That is why the gaze records can be checked
    // without a wait of their own.
    ASSERT_TRUE(process_until([&] { return guide.seen.size() == 1; }));
    ASSERT_EQ(gaze.seen.size(), 1u);
    EXPECT_EQ(gaze.seen[0].timestamp_us, 1'000'000);
    EXPECT_EQ(gaze.seen[0].validity, 0);
    ASSERT_EQ(data.seen.size(), 1u);
    EXPECT_EQ(data.seen[0].left.pupil_diameter, 4.25f);
    EXPECT_EQ(guide.seen[0].left_validity, 1);
}

}  // namespace
}  // namespace kavri_core_test
