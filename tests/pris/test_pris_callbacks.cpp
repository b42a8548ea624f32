// The callbacks the module calls with records: what each puts on the device's
// subscription ring, the first property value held back, counts clamped to the
// PRP records, data copies and their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pris/device_callbacks.h"
#include "pris/statistics.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

// Calls the module-facing callbacks directly on one device of an embedded service and inspects the
// messages they leave on that device's subscription ring. A table pairs each call with a check of
// the resulting message, and one test runs it through; the other tests cover the held-back first
// property value, warnings, refused allocations and an exhausted pool. The fixture moves ring
// elements into a list it owns, so a message pointer given to a test holds until release_all
// returns it to the pool. TearDown then requires the allocator's live count and the pool's free
// count to be back at their starting values.
class callbacks_test : public ::testing::Test {
protected:
    // The service gets the fixture's allocator, so refuse_nth reaches the copies the callbacks
    // make. The fake module is reset before the service is built, so nothing scripted by an
    // earlier test is in place when the device is added.
    void SetUp() override {
        fake().reset();
        service = std::make_unique<test_service>(true, &allocator);
        device = service->add_device("device-cb");
        ASSERT_NE(device, nullptr);
        // Taken only after the service and its device exist, so the blocks they keep for
        // themselves cancel out. Whatever the live count shows above this number later belongs to
        // a message.
        baseline = allocator.live();
    }
    // Releases before it counts, so a test may end with messages still queued or held. The service
    // is a member and still alive here, which the pool check needs.
    void TearDown() override {
        release_all();
        EXPECT_EQ(allocator.live(), baseline) << "every copy goes with its message";
        EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE);
    }
    // What the callbacks queued since the last call; released by release_all.
    std::vector<prp_message_t*> queued() {
        // Elements move from the ring to the end of taken, and only those from first_new on are
        // returned. If two messages arrive and then one more, the first call returns two and sets
        // first_new to 2, and the next call returns just the third.
        client_message_t element;
        while (circular_buffer_read(&device->subscription_ring, &element)) taken.push_back(element);
        std::vector<prp_message_t*> messages;
        for (size_t i = first_new; i < taken.size(); ++i) messages.push_back(taken[i].message);
        first_new = taken.size();
        return messages;
    }
    // Drains the ring first, so messages no test looked at are released too. Releasing goes
    // through the whole client message, which returns the message to the pool and its data copies
    // to the allocator. Pointers from queued() or one() must not be used as live messages
    // afterwards.
    void release_all() {
        queued();
        for (client_message_t& element : taken) message_pool_release_client_message(&device->pool, &element);
        taken.clear();
        // Has to go back to 0 together with the clear. Left at 1 after a single message, the next
        // message would sit at index 0 and queued() would skip it.
        first_new = 0;
    }
    // The count check does not end the test, so with no message this returns null and callers
    // assert on it before reading. With several it returns the first and the failure is recorded.
    // Like queued(), it uses the messages up: a second call sees only newer ones.
    prp_message_t* one() {
        const std::vector<prp_message_t*> messages = queued();
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? nullptr : messages[0];
    }

    // Declared before the service because members are destroyed in reverse order: the service
    // frees its blocks through this allocator and must be gone first.
    counting_allocator allocator;
    std::unique_ptr<test_service> service;
    device_t* device = nullptr;
    int baseline = 0;
    // Elements read from the ring but not yet given back to the pool. They are kept as whole
    // elements rather than message pointers because the release function takes the element.
    std::vector<client_message_t> taken;
    size_t first_new = 0;
};

// --- one table over every callback ----------------------------------------------------

struct callback_case {
    const char* name;
    prp_operation_enum_t operation;
    // A property, stream or compound stream number, depending on the operation; id_of reads the
    // matching field from the message. For notifications it is also the key removed from the
    // property cache before the call.
    uint32_t id;
    // Must be repeatable: for a property the test calls it twice, once to fill the cache and once
    // to get a message.
    std::function<void(void* device)> call;
    // Runs while the message is still held, so it may follow data pointers in the record. Those
    // pointers are no longer valid after release_all.
    std::function<void(const prp_message_t& message)> check;
};

// This accessor and the two after it pick a payload member without looking at the operation. A
// row's check must therefore use the one that fits the operation the row names.
const prp_stream_union_t& record_of(const prp_message_t& m) { return m.payload.stream_package.record; }
const prp_compound_stream_union_t& compound_of(const prp_message_t& m) { return m.payload.compound_stream_package.record; }
const prp_property_union_t& value_of(const prp_message_t& m) { return m.payload.property_notification.value; }

// The rows run after this function has returned, so their lambdas capture by value. Capturing the
// pixels array copies all three bytes into the closure, where sizeof still gives 3, and the
// records point at that copy.
std::vector<callback_case> cases() {
    const uint8_t pixels[3] = {7, 8, 9};
    std::vector<callback_case> all;
    // Captures by reference, which is fine here because it is called only while the function runs
    // and is not stored in a row.
    auto add = [&](callback_case c) { all.push_back(std::move(c)); };

    // Properties.
    add({"display area", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_DISPLAY_AREA,
         [](void* d) {
             // Nine different numbers, so a swapped corner or axis shows up: the second triple
             // must arrive as top_right (y is 5) and the third as bottom_left (z is 9).
             const platmod_display_area_t area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
             display_area_changed_callback(&area, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(value_of(m).display_area.top_right.y, 5.0f);
             EXPECT_EQ(value_of(m).display_area.bottom_left.z, 9.0f);
         }});
    struct boolean_row {
        const char* name;
        prp_property_enum_t id;
        // These four callbacks share one signature, a value and the device, so a plain function
        // pointer can stand for each of them. Only the way to read the result differs per
        // property.
        void (*callback)(platmod_bool_t, void*);
        std::function<bool(const prp_property_union_t&)> read;
    };
    const boolean_row booleans[] = {
        {"power save", PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, power_save_active_callback,
         [](const prp_property_union_t& v) { return v.power_save_active.active; }},
        {"device paused", PRP_PROPERTY_ENUM_DEVICE_PAUSED, device_paused_changed_callback,
         [](const prp_property_union_t& v) { return v.device_paused.paused; }},
        {"exclusive mode", PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, exclusive_mode_callback,
         [](const prp_property_union_t& v) { return v.exclusive_mode.active; }},
        {"calibration active", PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, calibration_active_callback,
         [](const prp_property_union_t& v) { return v.calibration_active.active; }},
    };
    // Each property gives two rows, one for 1 and one for 2. The function pointer and the reader
    // are copied into the lambdas because the array that row refers to ends with this function.
    for (const boolean_row& row : booleans) {
        // Only 1 is true.
        add({row.name, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, row.id, [cb = row.callback](void* d) { cb(1, d); },
             [read = row.read](const prp_message_t& m) { EXPECT_TRUE(read(value_of(m))); }});
        // A conversion that tested for not 0 would turn 2 into true and fail here.
        add({row.name, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, row.id, [cb = row.callback](void* d) { cb(2, d); },
             [read = row.read](const prp_message_t& m) { EXPECT_FALSE(read(value_of(m))); }});
    }
    add({"calibration id", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_CALIBRATION_ID,
         [](void* d) { calibration_id_callback(4711, d); },
         [](const prp_message_t& m) { EXPECT_EQ(value_of(m).calibration_id.id, 4711u); }});
    add({"output frequency", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](void* d) { advanced_gaze_output_frequency_callback(600, d); },
         [](const prp_message_t& m) { EXPECT_EQ(value_of(m).advanced_gaze_output_frequency.frequency, 600.0f); }});
    // Pairs of module status and expected PRP value. Known statuses move up by one (0 to 1, 1 to
    // 2, 2 to 3), and the unknown 7 becomes 1, the same result as status 0.
    const int32_t presence_statuses[][2] = {{0, 1}, {1, 2}, {2, 3}, {7, 1}};
    for (const auto& row : presence_statuses)
        add({"user presence", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_USER_PRESENCE,
             [status = row[0]](void* d) {
                 const platmod_stream_user_presence_t presence = {123, status};
                 user_presence_callback(&presence, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(value_of(m).user_presence.timestamp_us, 123);
                 EXPECT_EQ(value_of(m).user_presence.value, expected);
             }});
    // Also shifted by one, from 0 to 1 up to 4 to 5, but an unknown state falls to 0 here and not
    // to 1 as user presence does. The parameters must arrive with the state even when the state is
    // unknown.
    const uint32_t face_states[][2] = {{0, 1}, {4, 5}, {5, 0}};
    for (const auto& row : face_states)
        add({"face id state", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_FACE_ID_STATE,
             [status = row[0]](void* d) {
                 const platmod_face_id_parameters_t parameters = {33};
                 face_id_state_callback(status, &parameters, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(value_of(m).face_id_state.state, expected);
                 EXPECT_EQ(value_of(m).face_id_state.parameters, 33u);
             }});
    add({"face id parameters", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
         [](void* d) {
             const platmod_face_id_parameters_t parameters = {12};
             face_id_parameters_callback(&parameters, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(value_of(m).face_id_parameters.value, 12u); }});
    add({"track box", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE,
         [](void* d) {
             platmod_track_box_t box = {};
             box.corners[7] = {70, 71, 72};
             track_box_combined_gaze_callback(&box, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(value_of(m).track_box_combined_gaze.corners[7].z, 72.0f); }});
    // 0 and 1 become 1 and 2. Both 2, the first value past the known ones, and the far-off 9
    // become 0.
    const uint32_t eyes[][2] = {{0, 1}, {1, 2}, {2, 0}, {9, 0}};
    for (const auto& row : eyes)
        add({"enabled eye", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_ENABLED_EYE,
             [eye = row[0]](void* d) { enabled_eye_callback(platmod_enabled_eye_t(eye), d); },
             [expected = row[1]](const prp_message_t& m) { EXPECT_EQ(value_of(m).enabled_eye.eye, expected); }});
    // The source text fills its buffer with no terminator. A length of exactly 255 shows that the
    // conversion stops in time and adds a terminator of its own.
    add({"display id", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_DISPLAY_ID,
         [](void* d) {
             platmod_display_id_t id;
             std::memset(id.text, 'x', sizeof id.text);  // unterminated
             display_id_callback(&id, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(std::strlen(value_of(m).display_id.id), 255u); }});
    // Used for both presence and ambient light level. Unlike user presence, known values pass
    // unchanged (0 stays 0, 2 stays 2), and 3 is unknown and becomes 0.
    const uint32_t presences[][2] = {{0, 0}, {2, 2}, {3, 0}};
    for (const auto& row : presences) {
        add({"presence", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_PRESENCE,
             [status = row[0]](void* d) {
                 const platmod_presence_t presence = {55, status};
                 presence_callback(&presence, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(value_of(m).presence.timestamp_us, 55);
                 EXPECT_EQ(uint32_t(value_of(m).presence.value), expected);
             }});
        add({"ambient light level", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
             [status = row[0]](void* d) {
                 const platmod_ambient_light_level_t level = {56, status};
                 ambient_light_level_callback(&level, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(uint32_t(value_of(m).ambient_light_level.value), expected);
             }});
    }
    add({"faults", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_FAULTS,
         [](void* d) {
             platmod_faults_t faults;
             std::snprintf(faults.text, sizeof faults.text, "fan,lens");
             faults_callback(&faults, d);
         },
         [](const prp_message_t& m) { EXPECT_STREQ(value_of(m).faults.text, "fan,lens"); }});
    // The same full-buffer case as the display id, with the longer text: 511 characters are kept
    // and the terminator follows. The faults row above covers a short text that fits.
    add({"warnings", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_WARNINGS,
         [](void* d) {
             platmod_warnings_t warnings;
             std::memset(warnings.text, 'w', sizeof warnings.text);
             warnings_callback(&warnings, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(std::strlen(value_of(m).warnings.text), 511u); }});

    // Streams.
    add({"custom", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_CUSTOM,
         [pixels](void* d) {
             // The size and the pointer agree, so the callback makes a copy. The check's fatal
             // assertion on the size leaves only that lambda, before data[2] is read, and the test
             // itself goes on.
             const platmod_stream_custom_t custom = {42, sizeof pixels, pixels};
             custom_callback(&custom, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(record_of(m).custom.custom_stream_id, 42u);
             ASSERT_EQ(record_of(m).custom.data.size, 3u);
             EXPECT_EQ(record_of(m).custom.data.data[2], 9);
         }});
    add({"head pose", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_HEADPOSE,
         [](void* d) {
             // In order: time stamp 10, position validity 0, position 1, 2, 3, one validity per
             // rotation axis (1, 0, 1), then rotation 4, 5, 6. A position copied in spite of its
             // validity would make the checked sum 6 instead of 0.
             const platmod_stream_head_pose_t pose = {10, 0, 1, 2, 3, 1, 0, 1, 4, 5, 6};
             head_pose_callback(&pose, d);
         },
         [](const prp_message_t& m) {
             const prp_stream_headpose_t& p = record_of(m).headpose;
             EXPECT_FALSE(p.position_valid);
             EXPECT_EQ(p.position.x + p.position.y + p.position.z, 0.0f) << "an invalid position is not copied";
             EXPECT_TRUE(p.rotation_valid[0]);
             EXPECT_FALSE(p.rotation_valid[1]);
             EXPECT_EQ(p.rotation.z, 6.0f);
         }});
    add({"gaze point", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_GAZE_POINT,
         [](void* d) {
             const platmod_stream_gaze_point_t point = {11, 1, 0.25f, 0.75f};
             gaze_point_callback(&point, d);
         },
         [](const prp_message_t& m) {
             EXPECT_TRUE(record_of(m).gaze_point.valid);
             EXPECT_EQ(record_of(m).gaze_point.point.y, 0.75f);
         }});
    add({"responsive gaze point", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT,
         [](void* d) {
             const platmod_stream_gaze_point_t point = {12, 2, 0.5f, 0.5f};
             responsive_gaze_point_callback(&point, d);
         },
         [](const prp_message_t& m) { EXPECT_FALSE(record_of(m).responsive_gaze_point.valid) << "only 1 is valid"; }});
    // Shared by four rows. The first eye has validity 1 and the second 5, which tells the two
    // rules apart: gaze origin and normalized eye position accept only 1, while the entrance pupil
    // position accepts anything but 0.
    const platmod_stream_gaze_origin_t origin = {13, 1, 1, 2, 3, 5, 4, 5, 6};
    add({"gaze origin", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_GAZE_ORIGIN,
         [origin](void* d) { gaze_origin_callback(&origin, d); },
         [](const prp_message_t& m) {
             EXPECT_TRUE(record_of(m).gaze_origin.eyes[0].valid);
             EXPECT_FALSE(record_of(m).gaze_origin.eyes[1].valid);
             // The coordinates are copied although the eye is marked invalid, unlike a head pose's
             // position. A reader of the record has to look at the valid flag, since the numbers
             // alone do not tell.
             EXPECT_EQ(record_of(m).gaze_origin.eyes[1].point.z, 6.0f);
         }});
    add({"eye position normalized", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,
         [origin](void* d) { eye_position_normalized_callback(&origin, d); },
         [](const prp_message_t& m) { EXPECT_FALSE(record_of(m).eye_position_normalized.eyes[1].valid); }});
    add({"entrance pupil position", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION,
         [origin](void* d) { wearable_entrance_pupil_position_callback(&origin, d); },
         [](const prp_message_t& m) {
             EXPECT_TRUE(record_of(m).wearable_entrance_pupil_position.eyes[1].valid) << "not 0 is valid here";
         }});
    add({"advanced gaze", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_ADVANCED_GAZE,
         [](void* d) {
             platmod_stream_advanced_gaze_t gaze = {};
             gaze.timestamp_us = 14;
             // The third validity covers five numbers, a triple and a pair, which become one
             // group: 7, 8, 9, 10, 11, so group3[3] is 10 and group3[4] is 11. The fourth validity
             // is 0, so group4 must arrive as invalid.
             gaze.left = {1, {1, 2, 3}, 1, {4, 5, 6}, 1, {7, 8, 9}, {10, 11}, 0, {12, 13, 14}, 1, 15};
             // The right eye's validities all stay 0, yet 3.5 is expected in group5: the value is
             // copied whatever its validity says.
             gaze.right.pupil_diameter = 3.5f;
             advanced_gaze_callback(&gaze, d);
         },
         [](const prp_message_t& m) {
             const prp_advanced_gaze_eye_t& left = record_of(m).advanced_gaze.eyes[0];
             EXPECT_TRUE(left.group1_valid);
             EXPECT_EQ(left.group3[3], 10.0f);
             EXPECT_EQ(left.group3[4], 11.0f);
             EXPECT_FALSE(left.group4_valid);
             EXPECT_EQ(left.group5, 15.0f);
             EXPECT_EQ(record_of(m).advanced_gaze.eyes[1].group5, 3.5f);
         }});
    add({"image collection", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_IMAGE_COLLECTION,
         [pixels](void* d) {
             platmod_stream_image_collection_t c = {};
             c.descriptor_count = 2;
             c.descriptors[1].values[8] = 99;
             c.descriptors[2].values[0] = 77;  // beyond the count: not copied
             // More than the 64 entries the PRP record holds. The value is set in entry 63, the
             // last one that fits, so the check shows that the copy reaches the end of the room
             // and the count is cut to match.
             c.entry_count = 80;
             c.entries[63].value = 6.5f;
             c.size = sizeof pixels;
             c.data = pixels;
             image_collection_callback(&c, d);
         },
         [](const prp_message_t& m) {
             const prp_stream_image_collection_t& c = record_of(m).image_collection;
             EXPECT_EQ(c.image_count, 2);
             EXPECT_EQ(c.images[1].values[8], 99u);
             EXPECT_EQ(c.images[2].values[0], 0u);
             EXPECT_EQ(c.entry_count, 64) << "clamped to the record's room";
             EXPECT_EQ(c.entries[63].weight, 6.5f);
             EXPECT_EQ(c.image.size, 3u);
         }});
    add({"low-frequency head position", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,
         [](void* d) {
             const platmod_stream_head_position_t head = {15, 1, 1, 2, 3};
             low_frequency_head_position_callback(&head, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(record_of(m).low_frequency_head_position.value.z, 3.0f); }});
    add({"low-frequency head rotation", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION,
         [](void* d) {
             const platmod_stream_head_rotation_t head = {16, 0, 4, 5, 6};
             low_frequency_head_rotation_callback(&head, d);
         },
         [](const prp_message_t& m) { EXPECT_FALSE(record_of(m).low_frequency_head_rotation.valid); }});
    // Pairs of count given and count expected: 3 fits, 70 is cut to 64, and -5 becomes 0. Taken as
    // unsigned, the negative count would be huge and run past the array.
    const int32_t face_counts[][2] = {{3, 3}, {70, 64}, {-5, 0}};
    for (const auto& row : face_counts)
        add({"multiple faces", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_MULTIPLE_FACES,
             [count = row[0]](void* d) {
                 platmod_stream_multiple_faces_t faces = {};
                 faces.validity = 1;
                 faces.face_count = count;
                 faces.faces[0] = {{1, 2, 3, 4}, 5, 2};
                 faces.faces[1].kind = 3;
                 multiple_faces_callback(&faces, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 const prp_stream_multiple_faces_t& faces = record_of(m).multiple_faces;
                 EXPECT_EQ(faces.face_count, expected);
                 // With a count of 0 no face is copied, so the kinds are checked only for the rows
                 // that carry faces. Both positive counts cover at least the two faces filled in.
                 if (expected > 0) {
                     EXPECT_EQ(faces.faces[0].kind, 2u);
                     EXPECT_EQ(faces.faces[1].kind, 0u) << "an unknown kind stays 0";
                 }
             }});
    add({"wearable limited image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE,
         [pixels](void* d) {
             // Both images point at the same bytes, so their sizes, 3 and 2, tell them apart. The
             // leading 1 and the first image's pair end up together in values as 1, 2, 3, while
             // the second image's pair goes to second_values.
             const platmod_stream_wearable_limited_image_t image = {17, 1, {{{2, 3}, 3, pixels}, {{4, 5}, 2, pixels}}};
             wearable_limited_image_callback(&image, d);
         },
         [](const prp_message_t& m) {
             const prp_stream_wearable_limited_image_t& image = record_of(m).wearable_limited_image;
             EXPECT_EQ(image.values[0], 1u);
             EXPECT_EQ(image.values[2], 3u);
             EXPECT_EQ(image.second_values[1], 5u);
             EXPECT_EQ(image.first_image.size, 3u);
             EXPECT_EQ(image.second_image.size, 2u);
         }});
    const uint32_t foveated_states[][2] = {{2, 2}, {5, 0}};
    for (const auto& row : foveated_states)
        add({"wearable foveated", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_FOVEATED,
             [state = row[0]](void* d) {
                 // The ten floats equal their own index. Nine of them fill three groups of three,
                 // so groups[2].z is number 8, and the last one, 9, becomes the single value.
                 const platmod_stream_wearable_foveated_gaze_t gaze = {18, state, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
                 wearable_foveated_callback(&gaze, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(record_of(m).wearable_foveated.state, expected);
                 EXPECT_EQ(record_of(m).wearable_foveated.groups[2].z, 8.0f);
                 EXPECT_EQ(record_of(m).wearable_foveated.value, 9.0f);
             }});
    // Pairs of count given and count expected, used for three image streams: -1 becomes 0, 9 is
    // cut to the 4 regions the record holds, and 2 is kept.
    const int32_t region_counts[][2] = {{-1, 0}, {9, 4}, {2, 2}};
    for (const auto& row : region_counts)
        add({"diagnostics image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE,
             [pixels, count = row[0]](void* d) {
                 platmod_stream_diagnostics_image_t image = {};
                 image.region_count = count;
                 // Set in the second region, so it may arrive only when at least two regions are
                 // counted. For the count of -1 the check expects 0 there, which shows that the
                 // copy follows the corrected count.
                 image.regions[1].values[6] = 16;
                 // Known image types are shifted by one, so type 2 arrives as 3 in the record's
                 // field c.
                 image.image_type = 2;
                 image.size = sizeof pixels;
                 image.data = pixels;
                 diagnostics_image_callback(&image, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 const prp_stream_diagnostics_image_t& image = record_of(m).diagnostics_image;
                 EXPECT_EQ(image.region_count, expected);
                 EXPECT_EQ(image.regions[1].values[6], expected > 1 ? 16u : 0u);
                 EXPECT_EQ(image.c, 3u);
                 EXPECT_EQ(image.image.size, 3u);
             }});
    for (const auto& row : region_counts) {
        add({"wearable image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_IMAGE,
             [pixels, count = row[0]](void* d) {
                 platmod_stream_wearable_image_t image = {};
                 image.region_count = count;
                 image.size = 1;
                 image.data = pixels;
                 wearable_image_callback(&image, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(record_of(m).wearable_image.region_count, expected);
             }});
        add({"wearable diagnostics image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE,
             [pixels, count = row[0]](void* d) {
                 platmod_stream_wearable_diagnostics_image_t image = {};
                 image.region_count = count;
                 image.size = 2;
                 image.data = pixels;
                 wearable_diagnostics_image_callback(&image, d);
             },
             [expected = row[1]](const prp_message_t& m) {
                 EXPECT_EQ(record_of(m).wearable_diagnostics_image.region_count, expected);
                 EXPECT_EQ(record_of(m).wearable_diagnostics_image.image.size, 2u);
             }});
    }
    add({"primary camera image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE,
         [pixels](void* d) {
             const platmod_stream_primary_camera_image_t image = {19, {1, 2, 3, 4}, 3, pixels};
             primary_camera_image_callback(&image, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(record_of(m).primary_camera_image.values[3], 4u);
             EXPECT_EQ(record_of(m).primary_camera_image.image.data[0], 7);
         }});
    add({"secondary camera image", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,
         [](void* d) {
             // Size 0 with a null pointer is a valid record without pixels: the package goes out
             // with its values and a null data pointer. A size above 0 with a null pointer is
             // dropped, as a later test shows.
             const platmod_stream_secondary_camera_image_t image = {20, {5, 6, 7, 8}, 0, nullptr};
             secondary_camera_image_callback(&image, d);
         },
         [](const prp_message_t& m) {
             EXPECT_EQ(record_of(m).secondary_camera_image.image.data, nullptr);
             EXPECT_EQ(record_of(m).secondary_camera_image.values[0], 5u);
         }});
    add({"proximity data collection", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION,
         [](void* d) {
             const platmod_stream_proximity_data_collection_t data = {21, 1, 2, 3.5f};
             proximity_data_collection_callback(&data, d);
         },
         [](const prp_message_t& m) { EXPECT_EQ(record_of(m).proximity_data_collection.value, 3.5f); }});
    add({"device log", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_DEVICE_LOG,
         [](void* d) {
             std::vector<platmod_device_log_entry_t> entries(150);
             // The PRP record holds 100 entries of the 150, so index 99 is the last one kept and
             // gets its own text. The vector is gone when the call returns, so the message cannot
             // lean on this array.
             for (size_t i = 0; i < entries.size(); ++i) entries[i] = {i, i == 99 ? "last kept" : "entry"};
             const platmod_stream_device_log_group_t group = {150, entries.data()};
             device_log_callback(&group, d);
         },
         [](const prp_message_t& m) {
             const prp_stream_device_log_t& log = record_of(m).device_log;
             ASSERT_EQ(log.count, 100);
             EXPECT_STREQ(log.entries[99].text, "last kept");
             EXPECT_EQ(log.entries[99].timestamp_us, 99);
         }});
    add({"absolute eye openness", PRP_OPERATION_ENUM_STREAM_PACKAGE, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS,
         [](void* d) {
             // The second eye is invalid but its 0.25 must still arrive, so the value does not
             // depend on the validity here either.
             const platmod_stream_absolute_eye_openness_t openness = {22, 1, 0.5f, 0, 0.25f};
             absolute_eye_openness_callback(&openness, d);
         },
         [](const prp_message_t& m) {
             EXPECT_TRUE(record_of(m).absolute_eye_openness.eyes[0].valid);
             EXPECT_EQ(record_of(m).absolute_eye_openness.eyes[1].value, 0.25f);
         }});

    // Compound streams.
    add({"wearable", PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         [](void* d) {
             platmod_compound_stream_wearable_t w = {};
             w.value1 = 8;
             w.left.validity6 = 1;
             w.left.values6[1] = 2.5f;
             w.extra_validity = 1;
             w.extra_value = 4.5f;
             // Three entries are counted: 0 becomes 1, 4 becomes 5, and the unknown 9 becomes 0.
             // The fourth is left outside the count on purpose; converted by mistake, it would no
             // longer be 0 in the record.
             w.tracking_improvement_count = 3;
             w.tracking_improvements[0] = 0;
             w.tracking_improvements[1] = 4;
             w.tracking_improvements[2] = 9;
             w.tracking_improvements[3] = 2;  // beyond the count
             // Sets only the second of the two closing flags. The first must stay false, so
             // swapped flags would fail both checks.
             w.validity_b = 1;
             wearable_callback(&w, d);
         },
         [](const prp_message_t& m) {
             const prp_compound_stream_wearable_t& w = compound_of(m).wearable;
             EXPECT_EQ(w.value1, 8u);
             EXPECT_TRUE(w.eyes[0].group6_valid);
             EXPECT_EQ(w.eyes[0].group6[1], 2.5f);
             EXPECT_EQ(w.value_count, 3);
             EXPECT_EQ(w.values[0], 1u);
             EXPECT_EQ(w.values[1], 5u);
             EXPECT_EQ(w.values[2], 0u);
             EXPECT_EQ(w.values[3], 0u) << "only the counted entries are written";
             EXPECT_TRUE(w.extra_valid);
             EXPECT_EQ(w.extra, 4.5f);
             EXPECT_FALSE(w.flags[0]);
             EXPECT_TRUE(w.flags[1]);
         }});
    add({"user position guide", PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
         [origin](void* d) { user_position_guide_callback(&origin, d); },
         [](const prp_message_t& m) { EXPECT_EQ(compound_of(m).user_position_guide_xyz.eyes[0].point.x, 1.0f); }});
    add({"wearable consumer", PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER,
         [](void* d) {
             platmod_compound_stream_wearable_consumer_t c = {};
             c.left.flags[0] = 5;  // per-eye flags: not 0
             c.flags[0] = 5;       // the last two: only 1
             c.combined3_validity = 1;
             c.combined3 = 1.5f;
             wearable_consumer_callback(&c, d);
         },
         [](const prp_message_t& m) {
             const prp_compound_stream_wearable_consumer_t& c = compound_of(m).wearable_consumer;
             EXPECT_TRUE(c.eyes[0].flags[0]);
             EXPECT_FALSE(c.flags[0]);
             EXPECT_TRUE(c.combined3_valid);
             EXPECT_EQ(c.combined3, 1.5f);
         }});
    add({"wearable advanced", PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
         [](void* d) {
             platmod_compound_stream_wearable_advanced_t a = {};
             // 2 for a per-eye flag must count as true, since those flags accept anything but 0.
             // The flag set on the record itself is 1, the one value that the consumer row shows
             // to be accepted there.
             a.right.flags[1] = 2;
             a.right.validity5 = 1;
             a.right.values5[1] = 9.5f;
             a.flags[1] = 1;
             wearable_advanced_callback(&a, d);
         },
         [](const prp_message_t& m) {
             const prp_compound_stream_wearable_advanced_t& a = compound_of(m).wearable_advanced;
             EXPECT_TRUE(a.eyes[1].flags[1]);
             EXPECT_TRUE(a.eyes[1].group5_valid);
             EXPECT_EQ(a.eyes[1].group5[1], 9.5f);
             EXPECT_TRUE(a.flags[1]);
         }});
    return all;
}

// The default branch reads the stream field, which fits because the table uses only three
// operations. A row with a new kind of operation needs its own case here.
uint32_t id_of(const prp_message_t& m) {
    switch (m.operation) {
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION: return m.payload.property_notification.property;
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE: return m.payload.compound_stream_package.compound_stream;
        default: return m.payload.stream_package.stream;
    }
}

TEST_F(callbacks_test, every_callback_writes_its_package) {
    for (const callback_case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Several rows share one property, for example power save with 1 and then with 2. Without
        // removing the cached value, the second row's first call would queue a message at once and
        // the check for an empty ring would fail.
        const bool notification = c.operation == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        // A property's value after its subscription is held back; the next one goes.
        if (notification) property_cache_remove(&device->property_cache, prp_property_enum_t(c.id));
        c.call(device);
        if (notification) {
            EXPECT_TRUE(queued().empty()) << "the first value stays in the cache";
            c.call(device);
        }
        prp_message_t* m = one();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->operation, c.operation);
        EXPECT_EQ(id_of(*m), c.id);
        // Has to come before release_all, which frees the data copies and zeroes the message.
        c.check(*m);
        release_all();
        // A release zeroes only as far as a package of its kind is written.
        const auto* bytes = reinterpret_cast<const uint8_t*>(m);
        // Reads the message after its release, so it relies on the pool keeping the storage in
        // place. A field that a callback writes but the release does not clear would leave a byte
        // that is not 0 and could leak into the next package.
        EXPECT_EQ(std::count(bytes, bytes + sizeof *m, uint8_t{0}), ptrdiff_t(sizeof *m)) << "zeroed when back";
    }
}

// Covers a null device and a null record separately, for a stream with and without a data copy,
// and a property callback that takes a plain value and so has only the device to be null.
TEST_F(callbacks_test, a_null_device_or_record_queues_nothing) {
    const platmod_stream_gaze_point_t point = {};
    gaze_point_callback(&point, nullptr);
    gaze_point_callback(nullptr, device);
    custom_callback(nullptr, device);
    device_paused_changed_callback(1, nullptr);
    EXPECT_TRUE(queued().empty());
}

// --- the first property value ----------------------------------------------------------

TEST_F(callbacks_test, the_first_value_answers_the_start_and_a_later_equal_one_is_sent) {
    // The device is new in each test, so this counts as the first value without any removal from
    // the cache.
    device_paused_changed_callback(1, device);
    EXPECT_TRUE(queued().empty());
    prp_command_property_notifications_start_response_t start = {};
    // The property is the key of the lookup and has to be set before the call; the cache then
    // fills in the value beside it.
    start.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    ASSERT_TRUE(property_cache_get(&device->property_cache, &start));
    EXPECT_TRUE(start.value.device_paused.paused);
    // The same value again, and it must still be sent. Holding back depends on whether a value has
    // been seen before, not on whether it changed.
    device_paused_changed_callback(1, device);
    prp_message_t* m = one();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->payload.property_notification.value.device_paused.paused);
}

// This callback takes the device first and the value second, the reverse of the others. The two
// values differ, so finding 1 in the message shows that the held-back 2 was not the one sent.
TEST_F(callbacks_test, field_of_use_is_a_notification_too) {
    field_of_use_callback(device, 2);
    EXPECT_TRUE(queued().empty());
    field_of_use_callback(device, 1);
    prp_message_t* m = one();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payload.property_notification.property, PRP_PROPERTY_ENUM_FIELD_OF_USE);
    EXPECT_EQ(m->payload.property_notification.value.field_of_use, 1u);
}

// --- refusals and warnings ------------------------------------------------------------------

TEST_F(callbacks_test, unknown_enumerated_values_are_sent_converted_with_a_warning) {
    const platmod_stream_user_presence_t away = {1, 7};
    // User presence is a property, so this first value goes into the cache and not onto the ring.
    // The warning is logged all the same, and the one() further down finds only the diagnostics
    // image.
    user_presence_callback(&away, device);
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_WARNING, "Received unknown presence status "), 1);
    const platmod_stream_diagnostics_image_t image = {};
    platmod_stream_diagnostics_image_t unknown = image;
    unknown.image_type = 3;
    diagnostics_image_callback(&unknown, device);
    EXPECT_EQ(service->log().count("Received unknown diagnostics image type"), 1);
    prp_message_t* m = one();
    ASSERT_NE(m, nullptr);
    // Type 3 is the first unknown one. It becomes 0 and not 4, which a plain shift by one would
    // give.
    EXPECT_EQ(m->payload.stream_package.record.diagnostics_image.c, 0u);
    const platmod_stream_wearable_foveated_gaze_t gaze = {1, 3, {}};
    wearable_foveated_callback(&gaze, device);
    EXPECT_EQ(service->log().count("Received unknown wearable foveated tracking state "), 1);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(callbacks_test, more_than_ten_tracking_improvements_drop_the_sample) {
    platmod_compound_stream_wearable_t w = {};
    // One more than the ten allowed. Unlike faces, entries and regions, whose counts are cut to
    // fit, this count drops the whole sample, so no message may appear.
    w.tracking_improvement_count = 11;
    wearable_callback(&w, device);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_WARNING, "No of tracking improvements are bigger than the array size"), 1);
}

TEST_F(callbacks_test, data_size_and_pointer_that_disagree) {
    const uint8_t byte = 1;
    platmod_stream_image_collection_t c = {};
    c.data = &byte;  // size 0 with a pointer: no package
    image_collection_callback(&c, device);
    platmod_stream_custom_t custom = {0, 4, nullptr};  // bytes without a pointer
    custom_callback(&custom, device);
    EXPECT_TRUE(queued().empty());
    // Size and pointer now agree on no data. The same record that was dropped above goes through,
    // so the pointer alone was the reason for the refusal.
    c.data = nullptr;  // both zero: a package without pixels
    image_collection_callback(&c, device);
    prp_message_t* m = one();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payload.stream_package.record.image_collection.image.data, nullptr);
    // A camera image claiming bytes without a pointer is dropped rather than read.
    const platmod_stream_primary_camera_image_t image = {1, {}, 5, nullptr};
    primary_camera_image_callback(&image, device);
    EXPECT_TRUE(queued().empty());
}

// Every allocation a callback makes is refused in turn: no package, nothing kept.
TEST_F(callbacks_test, each_data_copy_refused_in_turn_leaves_nothing) {
    const uint8_t pixels[4] = {1, 2, 3, 4};
    const platmod_device_log_entry_t entries[3] = {{1, "a"}, {2, "bb"}, {3, "ccc"}};
    struct copying {
        const char* name;
        // Must match what the callback really allocates. If it is too high, the last refusal never
        // strikes, a package is queued and the check fails; if it is too low, the later
        // allocations are not tried.
        int allocations;
        // Captures by reference, unlike the rows of the big table, because these run inside the
        // same test while the pixels and entries are alive.
        std::function<void()> call;
    };
    const std::vector<copying> rows = {
        {"custom", 1, [&] { const platmod_stream_custom_t r = {0, 4, pixels}; custom_callback(&r, device); }},
        {"image collection", 1,
         [&] {
             platmod_stream_image_collection_t r = {};
             r.size = 4;
             r.data = pixels;
             image_collection_callback(&r, device);
         }},
        {"diagnostics image", 1,
         [&] {
             platmod_stream_diagnostics_image_t r = {};
             r.size = 4;
             r.data = pixels;
             diagnostics_image_callback(&r, device);
         }},
        {"wearable limited image", 2,
         [&] {
             // Two copies are made, so refusing the second one tests the clean-up of the first.
             // Only then can a half-built package leave a block behind.
             const platmod_stream_wearable_limited_image_t r = {1, 0, {{{}, 4, pixels}, {{}, 2, pixels}}};
             wearable_limited_image_callback(&r, device);
         }},
        {"secondary camera image", 1,
         [&] {
             const platmod_stream_secondary_camera_image_t r = {1, {}, 4, pixels};
             secondary_camera_image_callback(&r, device);
         }},
        {"wearable image", 1,
         [&] {
             platmod_stream_wearable_image_t r = {};
             r.size = 4;
             r.data = pixels;
             wearable_image_callback(&r, device);
         }},
        {"device log", 3,
         [&] {
             // Three entries need three allocations. Refusing the third means the two already made
             // have to be freed again.
             const platmod_stream_device_log_group_t r = {3, entries};
             device_log_callback(&r, device);
         }},
    };
    for (const copying& row : rows) {
        SCOPED_TRACE(row.name);
        for (int refused = 1; refused <= row.allocations; ++refused) {
            // Counts from this moment, so 1 refuses the very next allocation. Setting it back to 0
            // after the call keeps an unused refusal from hitting a later step.
            allocator.refuse_nth(refused);
            row.call();
            allocator.refuse_nth(0);
            EXPECT_TRUE(queued().empty()) << "refusing allocation " << refused;
            // Compared without release_all, since nothing was queued: the callback itself must
            // have freed whatever it had allocated before the refusal.
            EXPECT_EQ(allocator.live(), baseline);
        }
        // Shows that the row does produce a package when nothing is refused. Without this, a
        // record dropped for some other reason would pass the loop above.
        row.call();
        EXPECT_EQ(queued().size(), 1u) << "with every allocation given";
        release_all();
        EXPECT_EQ(allocator.live(), baseline);
    }
    // The loops refuse ten allocations in all (1, 1, 1, 2, 1, 1 and 3). The bound asks for no more
    // than one logged error per row.
    EXPECT_GE(service->log().count_at(PRIS_LOG_LEVEL_ERROR, "MEMORY ALLOCATION FAILED"), 7);
}

// The pool has no message: the sample is lost with a warning, the head-pose
// statistics still see every pose.
TEST_F(callbacks_test, an_empty_pool_loses_the_sample_but_not_the_head_pose_statistics) {
    // Collects the global keys as "key=value" and ignores everything else. The functions are
    // static because the logger takes plain function pointers, and the user pointer leads back to
    // the object.
    struct global_keys {
        std::vector<std::string> keys;
        static void global(void* user, const char* key, const char* value) {
            static_cast<global_keys*>(user)->keys.push_back(std::string(key) + "=" + value);
        }
        static void open(void*, uint64_t, const char*, const char*) {}
        static void close(void*, uint64_t) {}
        static void client(void*, uint64_t, const char*, const char*) {}
    } record;
    pris_statistics_logger_t logger = {&record, global_keys::open, global_keys::close, global_keys::client,
                                       global_keys::global, 0};
    // Points at a local variable while the service outlives the test body, so it is set back to
    // null at the end, before the logger goes out of scope.
    device->server->statistics = &logger;
    // Takes neither a device nor a service, so the time it resets is shared with other tests. A
    // time left over from one of them could change which poses are reported.
    statistics_reset_headpose_time();
    std::vector<client_message_t> held(MESSAGE_POOL_SIZE);
    // Takes every message of the pool, so that the next acquisition inside a callback must fail.
    for (client_message_t& element : held) ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &element));
    for (int64_t t = 1; t <= 3; ++t) {
        const platmod_stream_head_pose_t pose = {t * 1000, 1, 0.5f, 1, 2, 1, 1, 1, 3, 4, 5};
        head_pose_callback(&pose, device);
    }
    const platmod_stream_gaze_point_t point = {};
    gaze_point_callback(&point, device);
    // Three head poses and one gaze point each fail to get a message, which makes four warnings.
    EXPECT_EQ(service->log().count_at(PRIS_LOG_LEVEL_WARNING, "Failed to allocate message from message pool"), 4);
    EXPECT_TRUE(queued().empty());
    // Each of the three poses reports two keys, position and rotation, so the statistics are fed
    // even when no message can be had. The gaze point adds none.
    ASSERT_EQ(record.keys.size(), 6u);
    EXPECT_EQ(record.keys[0], "headpose.position=0.500,1.000,2.000");
    EXPECT_EQ(record.keys[1], "headpose.rotation=3.000,4.000,5.000");
    // These messages were taken directly and are not in the fixture's list, so release_all would
    // not return them and the pool count in TearDown would fail.
    for (client_message_t& element : held) message_pool_release_client_message(&device->pool, &element);
    device->server->statistics = nullptr;
}

}  // namespace
}  // namespace pris_test
