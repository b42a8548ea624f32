// Every exported subscribe/unsubscribe pair over the fake runtime: what it
// sends, what one pushed package delivers, and its refusals.
#include <sstream>

#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// What the callbacks noted, in order.
std::mutex noted_mutex;
// Shared by every row and not cleared between rows, so the test reads it only through its last
// entry and its growth in size. Callbacks write here because the subscriptions pass a null user
// pointer and captureless lambdas have no other place to keep a result.
std::vector<std::string> noted;

// Called from inside the rows' callbacks. The same lock guards the two readers below, so an append
// that moves the vector's storage cannot overlap a read.
void note(const std::string& text) {
    std::lock_guard<std::mutex> lock(noted_mutex);
    noted.push_back(text);
}

// Taken before and after a stretch of processing: an equal count proves that no row callback ran
// in between, whatever text it would have noted.
size_t noted_count() {
    std::lock_guard<std::mutex> lock(noted_mutex);
    return noted.size();
}

// Returns a copy made while the lock is held, since a reference into the vector could dangle after
// the next append.
std::string last_noted() {
    std::lock_guard<std::mutex> lock(noted_mutex);
    // Calling back() on an empty vector is undefined, so before the first note the answer is an
    // empty string, which equals no row's expected text.
    return noted.empty() ? "" : noted.back();
}

// Stream formatting drops trailing zeros, so 0.5 gives "0.5" and 120 gives "120", where
// std::to_string would give "0.500000". The default precision is six significant digits; the rows
// use values such as 0.25 and 4.25 that are exact in binary, so widening a float to double adds no
// stray digits.
std::string num(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// One subscribe/unsubscribe pair with all the test needs to drive it. Rows are filled by position,
// and the macros below each supply several neighbouring members, so the order of the members must
// match the order in which the rows list them.
struct pair_row {
    const char* name;
    // Matched against the log: a refusal is expected to be logged under this name, so it has to
    // change if the wrapper moves.
    const char* file;        // the wrapper's source file
    uint32_t start, stop;    // PRP commands
    // Read together with the command: the same number may mean different things for a stream and a
    // property, so counts of sent requests always compare both.
    uint32_t id;             // stream, compound stream or property
    // Takes the callback as an argument instead of binding it, so the test can pass null through
    // the same path and see it refused.
    std::function<kavri_error_t(kavri_device_t*, kavri_any_callback_t)> subscribe;
    std::function<kavri_error_t(kavri_device_t*)> unsubscribe;
    // Held in one common type so that rows with different callback signatures fit in one vector.
    // The subscribe lambda turns it back into its real type.
    kavri_any_callback_t callback;
    prp_message_t package;
    // The exact text the callback notes for the package. It must differ from the text of the row
    // before, or the wait for delivery would end at once on the old note.
    std::string expected;
};

// The unary plus before each lambda in the rows turns it into a plain function pointer, from which
// Callback is deduced. Without the plus, Callback would be the closure type, which is no function
// pointer.
template <typename Callback>
kavri_any_callback_t cb(Callback callback) {
    return any_callback(callback);
}

// Expands to two initialisers, for subscribe and unsubscribe. The second argument is a whole cast,
// so PAIR(gaze_point, cast<kavri_gaze_point_callback_t>) calls kavri_gaze_point_subscribe(d,
// cast<kavri_gaze_point_callback_t>(c), nullptr).
#define PAIR(name, type)                                                                                   \
    [](kavri_device_t* d, kavri_any_callback_t c) { return kavri_##name##_subscribe(d, type(c), nullptr); }, \
        [](kavri_device_t* d) { return kavri_##name##_unsubscribe(d); }

// Expands to three initialisers that fill start, stop and id in that order. Pasting the name onto
// the enum prefix makes a misspelt stream a compile error.
#define STREAM(id) PRP_COMMAND_ENUM_STREAM_START, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_##id
#define COMPOUND(id) \
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, PRP_COMPOUND_STREAM_ENUM_##id
// A property has no stream to start; its pair switches change notifications on and off instead,
// and the package that follows is a notification.
#define PROPERTY(id) \
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, PRP_PROPERTY_ENUM_##id

// Undoes the conversion to the common type. Calling a function through a pointer of another type
// is undefined, so the type named in a row's PAIR must be the one its lambda really has; the
// compiler cannot check this once the pointer has passed through the common type. A null pointer
// stays null, which the refusal check relies on.
template <typename T>
T cast(kavri_any_callback_t c) {
    return reinterpret_cast<T>(c);
}

// The fill function runs on an already prepared package, so it needs to set only the fields its
// row looks at. The message is returned by value, and any pointer placed in the record must
// outlive it.
prp_message_t stream_with(prp_stream_enum_t stream, const std::function<void(prp_stream_union_t&)>& fill) {
    prp_message_t m = stream_package(stream);
    fill(m.payload.stream_package.record);
    return m;
}

// Same scheme as stream_with, but the record sits in the compound part of the payload, which has
// its own union type.
prp_message_t compound_with(prp_compound_stream_enum_t stream,
                            const std::function<void(prp_compound_stream_union_t&)>& fill) {
    prp_message_t m = compound_package(stream);
    fill(m.payload.compound_stream_package.record);
    return m;
}

// Unlike the two helpers above, this one builds the value first and wraps it afterwards.
prp_message_t property_with(prp_property_enum_t property, const std::function<void(prp_property_union_t&)>& fill) {
    prp_property_union_t value;
    // The union starts with indeterminate bytes, and a row may set only one member or copy in a
    // short string. Zeroing it first gives the rest of the value a known content.
    std::memset(&value, 0, sizeof value);
    fill(value);
    return notification(property, value);
}

// Lives at namespace scope because the log entry stores a pointer to it, and the package is read
// long after the lambda that filled it has returned.
const char log_text[] = "boot";

// Each row reads: name, file, start/stop/id, the two calls, callback, package, expected text. The
// package sets a distinctive value in the field that the callback prints, so a mixed-up eye or
// axis changes the text: the gaze origin row fills eyes[1] with y 7 and expects "right y 7". Some
// values are translated on the way, as with user presence, where {5, 3} arrives as status 2.
std::vector<pair_row> pair_rows() {
    return {
        {"gaze point", "kavri_streams", STREAM(GAZE_POINT), PAIR(gaze_point, cast<kavri_gaze_point_callback_t>),
         cb(+[](const kavri_gaze_point_t* r, void*) { note("x " + num(r->position_xy.x)); }),
         gaze_point(1000, 0.5f), "x 0.5"},
        {"gaze origin", "kavri_streams", STREAM(GAZE_ORIGIN), PAIR(gaze_origin, cast<kavri_gaze_origin_callback_t>),
         cb(+[](const kavri_gaze_origin_t* r, void*) { note("right y " + num(r->right.y)); }),
         stream_with(PRP_STREAM_ENUM_GAZE_ORIGIN, [](auto& u) { u.gaze_origin.eyes[1] = {true, {0, 7, 0}}; }),
         "right y 7"},
        {"eye position normalized", "kavri_streams", STREAM(EYE_POSITION_NORMALIZED),
         PAIR(eye_position_normalized, cast<kavri_eye_position_normalized_callback_t>),
         cb(+[](const kavri_eye_position_normalized_t* r, void*) { note("left z " + num(r->left.z)); }),
         stream_with(PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,
                     [](auto& u) { u.eye_position_normalized.eyes[0] = {true, {0, 0, 0.25f}}; }),
         "left z 0.25"},
        {"user presence", "kavri_streams", PROPERTY(USER_PRESENCE),
         PAIR(user_presence, cast<kavri_user_presence_callback_t>),
         cb(+[](int32_t status, int64_t, void*) { note("status " + std::to_string(status)); }),
         property_with(PRP_PROPERTY_ENUM_USER_PRESENCE, [](auto& v) { v.user_presence = {5, 3}; }), "status 2"},
        {"head pose", "kavri_streams", STREAM(HEADPOSE), PAIR(head_pose, cast<kavri_head_pose_callback_t>),
         cb(+[](const kavri_head_pose_t* r, void*) { note("z " + num(r->position.z)); }),
         stream_with(PRP_STREAM_ENUM_HEADPOSE,
                     [](auto& u) {
                         // The validity flag travels beside the position and is set with it, so
                         // the row describes a valid pose.
                         u.headpose.position_valid = true;
                         u.headpose.position = {0, 0, 9};
                     }),
         "z 9"},
        {"user position guide", "kavri_streams", COMPOUND(USER_POSITION_GUIDE_XYZ),
         PAIR(user_position_guide, cast<kavri_user_position_guide_callback_t>),
         cb(+[](const kavri_user_position_guide_t* r, void*) { note("left x " + num(r->left.x)); }),
         compound_with(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
                       [](auto& u) { u.user_position_guide_xyz.eyes[0] = {true, {4, 0, 0}}; }),
         "left x 4"},
        {"primary camera image", "kavri_streams", STREAM(PRIMARY_CAMERA_IMAGE),
         PAIR(primary_camera_image, cast<kavri_camera_image_callback_t>),
         cb(+[](const kavri_camera_image_t* r, void*) { note("value " + std::to_string(r->values[2])); }),
         stream_with(PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, [](auto& u) { u.primary_camera_image.values[2] = 77; }),
         "value 77"},
        {"secondary camera image", "kavri_streams", STREAM(SECONDARY_CAMERA_IMAGE),
         PAIR(secondary_camera_image, cast<kavri_camera_image_callback_t>),
         cb(+[](const kavri_camera_image_t* r, void*) { note("value " + std::to_string(r->values[3])); }),
         stream_with(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, [](auto& u) { u.secondary_camera_image.values[3] = 78; }),
         "value 78"},
        {"responsive gaze point", "kavri_streams", STREAM(RESPONSIVE_GAZE_POINT),
         PAIR(responsive_gaze_point, cast<kavri_gaze_point_callback_t>),
         cb(+[](const kavri_gaze_point_t* r, void*) { note("x " + num(r->position_xy.x)); }),
         stream_with(PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT,
                     [](auto& u) { u.responsive_gaze_point = {1, true, {0.75f, 0}}; }),
         "x 0.75"},
        {"output frequency", "kavri_config", PROPERTY(ADVANCED_GAZE_OUTPUT_FREQUENCY),
         PAIR(output_frequency, cast<kavri_output_frequency_callback_t>),
         cb(+[](float f, void*) { note("frequency " + num(f)); }),
         property_with(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                       [](auto& v) { v.advanced_gaze_output_frequency.frequency = 120; }),
         "frequency 120"},
        {"display id", "kavri_config", PROPERTY(DISPLAY_ID), PAIR(display_id, cast<kavri_display_id_callback_t>),
         cb(+[](const char* id, void*) { note(std::string("display ") + id); }),
         property_with(PRP_PROPERTY_ENUM_DISPLAY_ID, [](auto& v) { std::strcpy(v.display_id.id, "screen-2"); }),
         "display screen-2"},
        {"gaze data", "kavri_advanced", STREAM(ADVANCED_GAZE), PAIR(gaze_data, cast<kavri_gaze_data_callback_t>),
         cb(+[](const kavri_gaze_data_t* r, void*) { note("pupil " + num(r->left.pupil_diameter)); }),
         stream_with(PRP_STREAM_ENUM_ADVANCED_GAZE,
                     [](auto& u) {
                         // The pupil diameter comes from group5 of the eye, with a validity flag
                         // of its own. Index 0 is the left eye, which is the one the callback
                         // prints.
                         u.advanced_gaze.eyes[0].group5_valid = true;
                         u.advanced_gaze.eyes[0].group5 = 3.5f;
                     }),
         "pupil 3.5"},
        {"wearable consumer data", "kavri_wearable", COMPOUND(WEARABLE_CONSUMER),
         PAIR(wearable_consumer_data, cast<kavri_wearable_consumer_data_callback_t>),
         cb(+[](const kavri_wearable_consumer_data_t* r, void*) { note("value " + num(r->combined_value)); }),
         compound_with(PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, [](auto& u) { u.wearable_consumer.combined3 = 0.5f; }),
         "value 0.5"},
        {"wearable advanced data", "kavri_wearable", COMPOUND(WEARABLE_ADVANCED),
         PAIR(wearable_advanced_data, cast<kavri_wearable_advanced_data_callback_t>),
         cb(+[](const kavri_wearable_advanced_data_t* r, void*) { note("pupil " + num(r->right.pupil_diameter)); }),
         compound_with(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
                       [](auto& u) { u.wearable_advanced.eyes[1].group3 = 4.25f; }),
         "pupil 4.25"},
        {"wearable foveated gaze", "kavri_wearable", STREAM(WEARABLE_FOVEATED),
         PAIR(wearable_foveated_gaze, cast<kavri_wearable_foveated_gaze_callback_t>),
         cb(+[](const kavri_wearable_foveated_gaze_t* r, void*) {
             // Prints two fields because they come from separate parts of the record, the state
             // and one of its groups.
             note("state " + std::to_string(r->tracking_state) + " z " + num(r->point.z));
         }),
         stream_with(PRP_STREAM_ENUM_WEARABLE_FOVEATED,
                     [](auto& u) {
                         u.wearable_foveated.state = 2;
                         // Three different numbers show that the axes keep their order: z has to
                         // come out as 3. Taking another group would not give this point.
                         u.wearable_foveated.groups[2] = {1, 2, 3};
                     }),
         "state 2 z 3"},
        {"face id state", "kavri_internal", PROPERTY(FACE_ID_STATE),
         PAIR(face_id_state, cast<kavri_face_id_state_callback_t>),
         cb(+[](const kavri_face_id_state_t* s, void*) {
             // The state is translated while the parameters pass unchanged: the package holds {3,
             // 9} and the note reads "face 2/9".
             note("face " + std::to_string(s->state) + "/" + std::to_string(s->parameters));
         }),
         property_with(PRP_PROPERTY_ENUM_FACE_ID_STATE, [](auto& v) { v.face_id_state = {3, 9}; }), "face 2/9"},
        {"face id parameters", "kavri_internal", PROPERTY(FACE_ID_PARAMETERS),
         PAIR(face_id_parameters, cast<kavri_face_id_parameters_callback_t>),
         cb(+[](const uint32_t* p, void*) { note("parameters " + std::to_string(*p)); }),
         property_with(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, [](auto& v) { v.face_id_parameters.value = 42; }),
         "parameters 42"},
        {"field of use", "kavri_internal", PROPERTY(FIELD_OF_USE),
         PAIR(field_of_use, cast<kavri_field_of_use_callback_t>),
         cb(+[](int32_t f, void*) { note("field " + std::to_string(f)); }),
         property_with(PRP_PROPERTY_ENUM_FIELD_OF_USE, [](auto& v) { v.field_of_use = 2; }), "field 2"},
        {"presence", "kavri_internal", PROPERTY(PRESENCE), PAIR(presence, cast<kavri_presence_callback_t>),
         cb(+[](const kavri_presence_t* p, void*) { note("presence " + std::to_string(p->value)); }),
         property_with(PRP_PROPERTY_ENUM_PRESENCE, [](auto& v) { v.presence = {3, 2}; }), "presence 2"},
        {"faults", "kavri_internal", PROPERTY(FAULTS), PAIR(faults, cast<kavri_faults_callback_t>),
         cb(+[](const char* t, void*) { note(std::string("faults ") + t); }),
         property_with(PRP_PROPERTY_ENUM_FAULTS, [](auto& v) { std::strcpy(v.faults.text, "fan"); }), "faults fan"},
        {"warnings", "kavri_internal", PROPERTY(WARNINGS), PAIR(warnings, cast<kavri_warnings_callback_t>),
         cb(+[](const char* t, void*) { note(std::string("warnings ") + t); }),
         property_with(PRP_PROPERTY_ENUM_WARNINGS, [](auto& v) { std::strcpy(v.warnings.text, "hot"); }),
         "warnings hot"},
        {"ambient light level", "kavri_internal", PROPERTY(AMBIENT_LIGHT_LEVEL),
         PAIR(ambient_light_level, cast<kavri_ambient_light_level_callback_t>),
         cb(+[](const kavri_ambient_light_level_t* p, void*) { note("light " + std::to_string(p->value)); }),
         property_with(PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, [](auto& v) { v.ambient_light_level = {3, 1}; }),
         "light 1"},
        {"diagnostics image", "kavri_internal", STREAM(DIAGNOSTICS_IMAGE),
         PAIR(diagnostics_image, cast<kavri_diagnostics_image_callback_t>),
         cb(+[](const kavri_diagnostics_image_t* r, void*) { note("bits " + std::to_string(r->bits_per_pixel)); }),
         stream_with(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, [](auto& u) { u.diagnostics_image.a = 12; }), "bits 12"},
        {"wearable diagnostics image", "kavri_internal", STREAM(WEARABLE_DIAGNOSTICS_IMAGE),
         PAIR(wearable_diagnostics_image, cast<kavri_wearable_image_callback_t>),
         cb(+[](const kavri_wearable_image_t* r, void*) { note("id " + std::to_string(r->id1)); }),
         stream_with(PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, [](auto& u) { u.wearable_diagnostics_image.a = 5; }),
         "id 5"},
        {"wearable image", "kavri_internal", STREAM(WEARABLE_IMAGE),
         PAIR(wearable_image, cast<kavri_wearable_image_callback_t>),
         cb(+[](const kavri_wearable_image_t* r, void*) { note("id " + std::to_string(r->id2)); }),
         stream_with(PRP_STREAM_ENUM_WEARABLE_IMAGE, [](auto& u) { u.wearable_image.b = 6; }), "id 6"},
        {"device log", "kavri_internal", STREAM(DEVICE_LOG), PAIR(device_log, cast<kavri_device_log_callback_t>),
         cb(+[](const kavri_device_log_t* r, void*) {
             // The count is checked before the first entry is read, so an empty log is noted as "0
             // " and fails the comparison instead of reading an entry that is not there.
             note(std::to_string(r->entry_count) + " " + (r->entry_count > 0 ? r->entries[0].text : ""));
         }),
         stream_with(PRP_STREAM_ENUM_DEVICE_LOG,
                     [](auto& u) {
                         // The count has to agree with the entries filled in, since it tells the
                         // reader how many of them are meaningful.
                         u.device_log.count = 1;
                         u.device_log.entries[0] = {2, log_text};
                     }),
         "1 boot"},
        {"absolute eye openness", "kavri_internal", STREAM(ABSOLUTE_EYE_OPENNESS),
         PAIR(absolute_eye_openness, cast<kavri_absolute_eye_openness_callback_t>),
         cb(+[](const kavri_absolute_eye_openness_t* r, void*) { note("left " + num(r->left_openness)); }),
         stream_with(PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS,
                     [](auto& u) { u.absolute_eye_openness.eyes[0] = {true, 0.75f}; }),
         "left 0.75"},
        {"image collection", "kavri_internal", STREAM(IMAGE_COLLECTION),
         PAIR(image_collection, cast<kavri_image_collection_callback_t>),
         cb(+[](const kavri_image_collection_t* r, void*) { note("header " + std::to_string(r->header[0])); }),
         stream_with(PRP_STREAM_ENUM_IMAGE_COLLECTION, [](auto& u) { u.image_collection.header[0] = 11; }),
         "header 11"},
        {"proximity data collection", "kavri_internal", STREAM(PROXIMITY_DATA_COLLECTION),
         PAIR(proximity_data_collection, cast<kavri_proximity_data_callback_t>),
         cb(+[](const kavri_proximity_data_t* r, void*) { note("proximity " + std::to_string(r->value1)); }),
         stream_with(PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION, [](auto& u) { u.proximity_data_collection.a = 13; }),
         "proximity 13"},
        {"low frequency head position", "kavri_internal", STREAM(LOW_FREQUENCY_HEAD_POSITION),
         PAIR(low_frequency_head_position, cast<kavri_head_position_callback_t>),
         cb(+[](const kavri_head_position_t* r, void*) { note("position " + num(r->position.x)); }),
         stream_with(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,
                     [](auto& u) { u.low_frequency_head_position = {1, true, {2, 0, 0}}; }),
         "position 2"},
        {"low frequency head rotation", "kavri_internal", STREAM(LOW_FREQUENCY_HEAD_ROTATION),
         PAIR(low_frequency_head_rotation, cast<kavri_head_rotation_callback_t>),
         cb(+[](const kavri_head_rotation_t* r, void*) { note("rotation " + num(r->rotation.y)); }),
         stream_with(PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION,
                     [](auto& u) { u.low_frequency_head_rotation = {1, true, {0, 3, 0}}; }),
         "rotation 3"},
        {"multiple faces", "kavri_internal", STREAM(MULTIPLE_FACES),
         PAIR(multiple_faces, cast<kavri_multiple_faces_callback_t>),
         cb(+[](const kavri_multiple_faces_t* r, void*) {
             // Reads the first face without checking the count, which holds because this row's
             // package carries one face. The count is part of the text, giving "1 face 99".
             note(std::to_string(r->face_count) + " face " + std::to_string(r->faces[0].id));
         }),
         stream_with(PRP_STREAM_ENUM_MULTIPLE_FACES,
                     [](auto& u) {
                         u.multiple_faces.face_count = 1;
                         u.multiple_faces.faces[0].id = 99;
                     }),
         "1 face 99"},
        {"wearable limited image", "kavri_internal", STREAM(WEARABLE_LIMITED_IMAGE),
         PAIR(wearable_limited_image, cast<kavri_wearable_limited_image_callback_t>),
         cb(+[](const kavri_wearable_limited_image_t* r, void*) { note("limited " + std::to_string(r->value)); }),
         stream_with(PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, [](auto& u) { u.wearable_limited_image.values[0] = 17; }),
         "limited 17"},
        {"wearable entrance pupil position", "kavri_internal", STREAM(WEARABLE_ENTRANCE_PUPIL_POSITION),
         PAIR(wearable_entrance_pupil_position, cast<kavri_wearable_entrance_pupil_position_callback_t>),
         cb(+[](const kavri_wearable_entrance_pupil_position_t* r, void*) { note("pupil z " + num(r->right.z)); }),
         stream_with(PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION,
                     [](auto& u) { u.wearable_entrance_pupil_position.eyes[1] = {true, {0, 0, 5}}; }),
         "pupil z 5"},
    };
}

#undef PAIR
#undef STREAM
#undef COMPOUND
#undef PROPERTY

using subscriptions = device_test;

// Counts exact matches of command and id, so requests sent for other rows do not disturb the
// result.
size_t count_of(const std::vector<request_seen>& sent, const request_seen& one) {
    return size_t(std::count(sent.begin(), sent.end(), one));
}

// Takes each row through its whole life on one device: subscribe, a repeated subscribe, delivery,
// unsubscribe, a repeated unsubscribe, silence, then bad arguments. Each row has to leave the
// device with nothing subscribed, because the next row starts from that state.
TEST_F(subscriptions, every_pair_sends_delivers_and_refuses) {
    create_on();
    // Outlives the loop since its address is handed to the library as user data on every pass.
    gaze_points gaze;
    for (const pair_row& r : pair_rows()) {
        SCOPED_TRACE(r.name);
        // Log counts below are per row, so lines left by the row before must go first.
        logs.clear();
        ASSERT_EQ(r.subscribe(device, r.callback), KAVRI_ERROR_NO_ERROR);
        // Nothing in this loop clears the sent requests, and the later probe starts the gaze point
        // stream on every pass. The gaze point row therefore has to stay first: further down, its
        // start command would already have been counted.
        EXPECT_EQ(count_of(commands_sent(), command(r.start, r.id)), 1u);
        // The refusal must come before anything is sent, so the count of start commands stays at
        // one.
        EXPECT_EQ(r.subscribe(device, r.callback), KAVRI_ERROR_ALREADY_SUBSCRIBED);
        EXPECT_EQ(count_of(commands_sent(), command(r.start, r.id)), 1u);
        EXPECT_EQ(logs.errors(r.file, "KAVRI_ERROR_ALREADY_SUBSCRIBED"), 1u);

        ASSERT_TRUE(runtime->push(r.package));
        // Delivery happens while callbacks are processed, so the test keeps processing until the
        // text appears. On failure the last note is printed, which shows whether a wrong value
        // arrived or only the previous row's text.
        EXPECT_TRUE(process_until([&] { return last_noted() == r.expected; })) << last_noted();

        ASSERT_EQ(r.unsubscribe(device), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(count_of(commands_sent(), command(r.stop, r.id)), 1u);
        // With the subscription gone, a second call must not send another stop command.
        EXPECT_EQ(r.unsubscribe(device), KAVRI_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(count_of(commands_sent(), command(r.stop, r.id)), 1u);
        EXPECT_EQ(logs.errors(r.file, "KAVRI_ERROR_NOT_SUBSCRIBED"), 1u);

        // Nothing reaches an unsubscribed callback.
        const size_t seen = noted_count();
        // The same package as before, now with no subscriber. Waiting for an absence needs
        // something to wait for, so a gaze point is pushed behind it as a marker.
        ASSERT_TRUE(runtime->push(r.package));
        ASSERT_TRUE(runtime->push(gaze_point(1, 0.125f)));
        // Uses its own receiver, so the marker adds nothing to the noted texts. In the gaze point
        // row this also shows that a pair can be subscribed again after it was dropped.
        ASSERT_EQ(kavri_gaze_point_subscribe(device, gaze_points::receive, &gaze), KAVRI_ERROR_NO_ERROR);
        EXPECT_TRUE(process_until([&] { return gaze.size() > 0; }));
        EXPECT_EQ(noted_count(), seen);
        // The next pass subscribes to gaze point again and would be told it is already subscribed
        // if this one stayed.
        ASSERT_EQ(kavri_gaze_point_unsubscribe(device), KAVRI_ERROR_NO_ERROR);
        // Left filled, it would satisfy the next pass's wait before any marker had arrived.
        gaze.seen.clear();

        // Starts a fresh count so that the total of error lines below covers the bad arguments
        // alone.
        logs.clear();
        EXPECT_EQ(r.subscribe(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
        // A null callback is logged twice, once under "internal" and once by the wrapper. The
        // total of two then rules out further lines.
        EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
        EXPECT_EQ(logs.errors(r.file, "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
        EXPECT_EQ(logs.error_lines(), 2u);
        EXPECT_EQ(r.subscribe(nullptr, r.callback), KAVRI_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(r.unsubscribe(nullptr), KAVRI_ERROR_INVALID_PARAMETER);
        // Still two: a null device is refused with the same error but adds no log line.
        EXPECT_EQ(logs.error_lines(), 2u);
    }
}

// The mirror of the test above: the same rows on a device whose capability lists are empty.
TEST_F(subscriptions, every_pair_is_refused_where_the_lists_lack_it) {
    create_on(capabilities{});
    for (const pair_row& r : pair_rows()) {
        SCOPED_TRACE(r.name);
        logs.clear();
        EXPECT_EQ(r.subscribe(device, r.callback), KAVRI_ERROR_NOT_SUPPORTED);
        // Support is judged before the subscription state, so the answer here is not
        // KAVRI_ERROR_NOT_SUBSCRIBED although nothing was subscribed.
        EXPECT_EQ(r.unsubscribe(device), KAVRI_ERROR_NOT_SUPPORTED);
        // Two lines under each name: one from the subscribe call and one from the unsubscribe
        // call.
        EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 2u);
        EXPECT_EQ(logs.errors(r.file, "KAVRI_ERROR_NOT_SUPPORTED"), 2u);
    }
    // Checked once after the loop because it covers all rows together: no refused call may reach
    // the runtime.
    EXPECT_TRUE(commands_sent().empty());
}

}  // namespace
}  // namespace kavri_core_test
