// Every property read and write of the configuration, wearable and internal
// families against the fake runtime: what is asked for and sent, what comes
// back converted, and what an unlisted property leaves.
#include <sstream>

#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

// Prints the bytes of a value as floats with one space between them, in the stream's default
// format, so {1, 2, 3} becomes "1 2 3" and 0.5 stays "0.5". The expected strings in both tables
// rely on that format.
template <typename T>
std::string floats_of(const T& value) {
    // This checks the size alone. A type with integer members or padding would still compile if
    // its size divides evenly, and would print meaningless numbers, so pass types made of floats.
    static_assert(sizeof(T) % sizeof(float) == 0);
    float f[sizeof(T) / sizeof(float)];
    // Copying the bytes avoids reading the struct through a float pointer. It needs a trivially
    // copyable T.
    std::memcpy(f, &value, sizeof f);
    std::ostringstream out;
    for (size_t i = 0; i < std::size(f); ++i) out << (i ? " " : "") << f[i];
    return out.str();
}

// Wraps a character buffer in a struct so that read_with can declare it, fill it and compare its
// bytes like any other output type; a bare array could not be used in the same way.
template <size_t N>
struct text {
    char c[N];
};

// The result of one read with its output type removed, so that rows reading enumerations, structs
// and strings can share one table and one test loop.
struct read_result {
    kavri_error_t error;
    bool untouched;  // every byte of the output as it was before the call
    // Empty when the output was untouched, so compare it with an expected value only after a read
    // that should succeed.
    std::string shown;
};

// Runs one getter on an output prefilled with 0x5a bytes and reports whether it wrote there. The
// pattern is not zero, so a getter that clears its output before failing is noticed too. T is
// declared without a value and then overwritten bytewise, so it has to be a plain data type.
template <typename T, typename Call, typename Show>
read_result read_with(Call call, Show show) {
    T out;
    std::memset(&out, 0x5a, sizeof out);
    const kavri_error_t error = call(&out);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&out);
    // One changed byte is enough to make this false, so a partly written struct counts as touched.
    const bool untouched = std::all_of(bytes, bytes + sizeof out, [](unsigned char b) { return b == 0x5a; });
    // An untouched enumeration holds no valid value to show.
    return {error, untouched, untouched ? std::string() : show(out)};
}

// One property read: fill sets the value on the device side, read calls the public getter, and
// expected is the converted result as text. Keeping the two sides apart lets a row show a
// renumbering, such as a device value of 5 read back as 4.
struct read_row {
    const char* name;
    // The name under which the public function's own error line is looked up in the log, next to
    // the line from "internal".
    const char* file;
    prp_property_enum_t property;
    std::function<void(prp_property_union_t&)> fill;
    std::function<read_result(kavri_device_t*)> read;
    std::string expected;
};

// Builds a lambda without captures that runs getter f through read_with and renders the output
// with show. The preprocessor splits arguments at commas that are not inside parentheses, and
// braces do not protect them, so a show lambda must keep its commas within parentheses.
#define READ(T, f, show) \
    [](kavri_device_t* d) { return read_with<T>([&](T* out) { return f(d, out); }, show); }
// The same for getters that fill a character buffer of N bytes. strnlen stops at N, so a getter
// that forgets the terminator gives a wrong string instead of a read past the buffer.
#define READ_TEXT(N, f) \
    [](kavri_device_t* d) { \
        return read_with<text<N>>([&](text<N>* out) { return f(d, out->c); }, \
                                  [](const text<N>& t) { return std::string(t.c, strnlen(t.c, N)); }); \
    }

// Builds the read table afresh on each call. A property may have several rows when its conversion
// has several cases: a field of use of 0 reads as 1 while 2 stays 2, and a face id state of 5
// reads as 4 while 1, which has no counterpart, reads as 0 with its parameters kept.
std::vector<read_row> read_rows() {
    return {
        {"enabled eye", "kavri_config", PRP_PROPERTY_ENUM_ENABLED_EYE, [](auto& v) { v.enabled_eye.eye = 1; },
         READ(kavri_enabled_eye_t, kavri_get_enabled_eye, [](auto e) { return std::to_string(e); }), "0"},
        {"display area", "kavri_config", PRP_PROPERTY_ENUM_DISPLAY_AREA,
         [](auto& v) { v.display_area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}; },
         READ(kavri_display_area_t, kavri_get_display_area, floats_of<kavri_display_area_t>), "1 2 3 4 5 6 7 8 9"},
        {"device name", "kavri_config", PRP_PROPERTY_ENUM_DEVICE_NAME,
         [](auto& v) { std::strcpy(v.device_name.name, "Lab tracker"); },
         READ_TEXT(KAVRI_DEVICE_NAME_SIZE, kavri_get_device_name), "Lab tracker"},
        {"output frequency", "kavri_config", PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](auto& v) { v.advanced_gaze_output_frequency.frequency = 120; },
         READ(float, kavri_get_output_frequency, [](float f) { return floats_of(f); }), "120"},
        {"display id", "kavri_config", PRP_PROPERTY_ENUM_DISPLAY_ID,
         [](auto& v) { std::strcpy(v.display_id.id, "screen-2"); },
         READ_TEXT(KAVRI_DISPLAY_ID_SIZE, kavri_get_display_id), "screen-2"},
        {"stimulus points", "kavri_config", PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS,
         [](auto& v) {
             // Only the second point is filled, so the row also checks that points keep their
             // index. Its nine floats print as "1 2 3 4 5 6 7 8 9", and the first five characters,
             // "1 2 3", are compared.
             v.calibration_stimulus_points.count = 2;
             v.calibration_stimulus_points.points[1] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         },
         READ(kavri_calibration_stimulus_points_t, kavri_calibration_stimulus_points_get,
              [](const auto& p) { return std::to_string(p.count) + ": " + floats_of(p.points[1]).substr(0, 5); }),
         "2: 1 2 3"},
        {"lens configuration", "kavri_wearable", PRP_PROPERTY_ENUM_LENS_CONFIGURATION,
         [](auto& v) { v.lens_configuration = {{1, 2, 3}, {-1, -2, -3}}; },
         READ(kavri_lens_configuration_t, kavri_get_lens_configuration, floats_of<kavri_lens_configuration_t>),
         "1 2 3 -1 -2 -3"},
        {"extended lens configuration", "kavri_wearable", PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,
         [](auto& v) {
             // Twelve different values make a swapped or dropped element show up in the expected
             // string.
             for (int i = 0; i < 12; ++i) v.lens_configuration_extended.values[i] = float(i + 1);
         },
         READ(kavri_lens_configuration_extended_t, kavri_get_lens_configuration_extended,
              floats_of<kavri_lens_configuration_extended_t>),
         "1 2 3 4 5 6 7 8 9 10 11 12"},
        {"face id state", "kavri_internal", PRP_PROPERTY_ENUM_FACE_ID_STATE,
         [](auto& v) { v.face_id_state = {5, 77}; },
         READ(kavri_face_id_state_t, kavri_get_face_id_state,
              [](const auto& s) { return std::to_string(s.state) + "/" + std::to_string(s.parameters); }),
         "4/77"},
        {"face id state without a counterpart", "kavri_internal", PRP_PROPERTY_ENUM_FACE_ID_STATE,
         [](auto& v) { v.face_id_state = {1, 3}; },
         READ(kavri_face_id_state_t, kavri_get_face_id_state,
              [](const auto& s) { return std::to_string(s.state) + "/" + std::to_string(s.parameters); }),
         "0/3"},
        {"face id parameters", "kavri_internal", PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
         [](auto& v) { v.face_id_parameters.value = 42; },
         READ(uint32_t, kavri_get_face_id_parameters, [](uint32_t p) { return std::to_string(p); }), "42"},
        {"track box", "kavri_internal", PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE,
         [](auto& v) {
             // Corner i is (i, 0, -i), so a corner can be told by its numbers. The row reads
             // back_lower_right as "7 0 -7", which ties that member to the last of the eight
             // device corners.
             for (int i = 0; i < 8; ++i) v.track_box_combined_gaze.corners[i] = {float(i), 0, float(-i)};
         },
         READ(kavri_track_box_t, kavri_get_combined_gaze_hid_track_box,
              [](const auto& b) { return floats_of(b.back_lower_right); }),
         "7 0 -7"},
        {"field of use 0", "kavri_internal", PRP_PROPERTY_ENUM_FIELD_OF_USE, [](auto& v) { v.field_of_use = 0; },
         READ(kavri_field_of_use_t, kavri_get_field_of_use, [](auto f) { return std::to_string(f); }), "1"},
        {"field of use 2", "kavri_internal", PRP_PROPERTY_ENUM_FIELD_OF_USE, [](auto& v) { v.field_of_use = 2; },
         READ(kavri_field_of_use_t, kavri_get_field_of_use, [](auto f) { return std::to_string(f); }), "2"},
        {"faults", "kavri_internal", PRP_PROPERTY_ENUM_FAULTS, [](auto& v) { std::strcpy(v.faults.text, "fan"); },
         READ_TEXT(KAVRI_FAULTS_SIZE, kavri_get_faults), "fan"},
        {"warnings", "kavri_internal", PRP_PROPERTY_ENUM_WARNINGS,
         [](auto& v) { std::strcpy(v.warnings.text, "hot"); }, READ_TEXT(KAVRI_FAULTS_SIZE, kavri_get_warnings),
         "hot"},
    };
}

#undef READ
#undef READ_TEXT

// Builds a device value from a zeroed union. Members that fill leaves alone are therefore zero,
// and short strings copied into it are followed by zero bytes.
prp_property_union_t value_of(const std::function<void(prp_property_union_t&)>& fill) {
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    fill(v);
    return v;
}

using properties = device_test;

// Checks both directions of a read for each row: one get request for the right property goes out,
// and the answer comes back converted without an error line.
TEST_F(properties, every_read_asks_for_its_property_and_converts_the_answer) {
    create_on();
    for (const read_row& row : read_rows()) {
        SCOPED_TRACE(row.name);
        // The value must be in place before the read. Where two rows share a property, the later
        // one replaces the value set by the earlier one.
        runtime->set_property(row.property, value_of(row.fill));
        // Requests pile up over the loop, so the count is taken again for each row and the row may
        // add exactly one.
        const size_t before = commands_sent().size();
        const read_result got = row.read(device);
        EXPECT_EQ(got.error, KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(got.shown, row.expected);
        const std::vector<request_seen> sent = commands_sent();
        // Stops the test if the read sent nothing or asked twice, since the last request would
        // then not be this row's answer.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), (request_seen{PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, uint32_t(row.property), 0}));
    }
    EXPECT_EQ(logs.error_lines(), 0u);
}

// With nothing readable, a getter has to refuse from the capabilities alone. The refusal leaves
// two error lines, one from the core and one from the public function's own file.
TEST_F(properties, an_unreadable_property_is_not_supported_and_leaves_the_output) {
    capabilities caps = capabilities::everything();
    caps.readable.clear();
    create_on(caps);
    for (const read_row& row : read_rows()) {
        if (row.property == PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE) continue;  // has a default
        SCOPED_TRACE(row.name);
        // Clearing the log per row lets the counts below be exactly one; otherwise lines from
        // earlier rows would add up.
        logs.clear();
        const read_result got = row.read(device);
        EXPECT_EQ(got.error, KAVRI_ERROR_NOT_SUPPORTED);
        EXPECT_TRUE(got.untouched);
        EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
        EXPECT_EQ(logs.errors(row.file, "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    }
    // Checked once after the loop, over the whole test: no row may have sent a request before
    // being refused.
    EXPECT_TRUE(commands_sent().empty());
}

// Here the property is readable but the device answers with an error. The track box is not skipped
// as in the test above: its default stands in for an unreadable property, not for a request that
// failed.
TEST_F(properties, a_failed_read_leaves_the_output) {
    create_on();
    fake::rule_t refused;
    // The rule is given an operation but no property, and the loop expects it to refuse the get
    // request of each row.
    refused.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    refused.error = PRP_ERROR_ENUM_INTERNAL;
    runtime->add_rule(refused);
    for (const read_row& row : read_rows()) {
        SCOPED_TRACE(row.name);
        const read_result got = row.read(device);
        EXPECT_EQ(got.error, KAVRI_ERROR_INTERNAL);
        EXPECT_TRUE(got.untouched);
    }
}

// Two ways to treat an unknown device value. A field of use of 3 leaves the output alone yet
// returns no error, so a caller who needs to notice this must set the variable beforehand; an
// enabled eye of 7 is mapped to a fixed value instead.
TEST_F(properties, values_without_a_counterpart_leave_the_output) {
    create_on();
    runtime->set_property(PRP_PROPERTY_ENUM_FIELD_OF_USE, value_of([](auto& v) { v.field_of_use = 3; }));
    // Zero is neither of the results 1 and 2 that the table expects for known values, so a write
    // of either would be seen.
    kavri_field_of_use_t field = kavri_field_of_use_t(0);
    EXPECT_EQ(kavri_get_field_of_use(device, &field), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(field, kavri_field_of_use_t(0));
    // An enabled eye the device does not name reads as both eyes.
    runtime->set_property(PRP_PROPERTY_ENUM_ENABLED_EYE, value_of([](auto& v) { v.enabled_eye.eye = 7; }));
    // Starting from the left eye proves that the final value was written by the getter.
    kavri_enabled_eye_t eye = KAVRI_ENABLED_EYE_LEFT;
    EXPECT_EQ(kavri_get_enabled_eye(device, &eye), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(eye, KAVRI_ENABLED_EYE_BOTH);
}

// Takes read access away from the track box alone. The getter then succeeds with fixed corners,
// although the core still logs its refusal.
TEST_F(properties, the_track_box_falls_back_to_the_default_box) {
    capabilities caps = capabilities::everything();
    std::erase(caps.readable, uint32_t(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE));
    create_on(caps);
    kavri_track_box_t box;
    // The pattern makes a corner that the default does not fill stand out in the comparison below.
    std::memset(&box, 0x5a, sizeof box);
    ASSERT_EQ(kavri_get_combined_gaze_hid_track_box(device, &box), KAVRI_ERROR_NO_ERROR);
    // Eight corners of x, y and z: the first four at z 450 with x of 150 either way and y of 100,
    // the last four at z 900 with 275 and 200. Within each group the order is (+,+), (-,+), (-,-),
    // (+,-).
    EXPECT_EQ(floats_of(box), "150 100 450 -150 100 450 -150 -100 450 150 -100 450 "
                              "275 200 900 -275 200 900 -275 -200 900 275 -200 900");
    // The core's refusal is its only line.
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    // The total is taken before the next call, which fails on purpose and could add a line of its
    // own.
    EXPECT_EQ(logs.error_lines(), 1u);
    // The fallback does not hide a bad argument: a null device is refused even though the box
    // itself needs no device data.
    EXPECT_EQ(kavri_get_combined_gaze_hid_track_box(nullptr, &box), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(commands_sent().empty());
}

// Gives the getter a device string that fills its whole array without a terminator, and checks
// that the copy is cut, terminated and kept inside the caller's buffer.
TEST_F(properties, faults_never_write_past_512_bytes) {
    create_on();
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    std::memset(v.faults.text, 'f', sizeof v.faults.text);  // unterminated from the device
    runtime->set_property(PRP_PROPERTY_ENUM_FAULTS, v);
    // Sixteen extra bytes behind the documented size act as a guard zone that the getter must not
    // reach.
    char faults[KAVRI_FAULTS_SIZE + 16];
    // 0x7f differs from both 'f' and the terminator, so either kind of stray write is visible. It
    // also fits a signed char, so the comparison below works whether or not char is signed.
    std::memset(faults, 0x7f, sizeof faults);
    ASSERT_EQ(kavri_get_faults(device, faults), KAVRI_ERROR_NO_ERROR);
    // Building the string reads up to the first zero byte, so a length of KAVRI_FAULTS_SIZE - 1
    // also proves that the terminator sits in the last permitted byte.
    EXPECT_EQ(std::string(faults), std::string(KAVRI_FAULTS_SIZE - 1, 'f'));
    for (size_t i = KAVRI_FAULTS_SIZE; i < sizeof faults; ++i) EXPECT_EQ(faults[i], 0x7f) << i;
}

// ------------------------------------------------------------------ writes

struct write_row {
    const char* name;
    const char* file;
    // The property that the outgoing request must name. Setters for opposite states, such as pause
    // and resume, share one.
    prp_property_enum_t property;
    // Holds either a lambda that supplies the argument or, for setters that take just the device,
    // the public function itself.
    std::function<kavri_error_t(kavri_device_t*)> write;
    // Picks the member that matters out of the union that was sent and turns it into text for
    // comparison with expected.
    std::function<std::string(const prp_property_union_t&)> sent;
    std::string expected;
};

// These inputs live at namespace scope because the table's lambdas capture nothing and pass their
// addresses to the setters. They also have to outlive the table, which is returned by value.
const kavri_display_area_t area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
const kavri_lens_configuration_t lens = {{1, 2, 3}, {4, 5, 6}};
const kavri_lens_configuration_extended_t lens_extended = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
const uint32_t face_parameters = 99;

std::string flag(bool value) { return value ? "true" : "false"; }

// Builds the write table. The enabled eye rows show the renumbering on the way out: left is sent
// as 1 and both as 0. The device name row passes 300 characters and expects 255 to be sent, so an
// overlong name is shortened, not refused. On and off setters get a row each because they differ
// only in the flag.
std::vector<write_row> write_rows() {
    return {
        {"enabled eye left", "kavri_config", PRP_PROPERTY_ENUM_ENABLED_EYE,
         [](kavri_device_t* d) { return kavri_set_enabled_eye(d, KAVRI_ENABLED_EYE_LEFT); },
         [](const auto& v) { return std::to_string(v.enabled_eye.eye); }, "1"},
        {"enabled eye both", "kavri_config", PRP_PROPERTY_ENUM_ENABLED_EYE,
         [](kavri_device_t* d) { return kavri_set_enabled_eye(d, KAVRI_ENABLED_EYE_BOTH); },
         [](const auto& v) { return std::to_string(v.enabled_eye.eye); }, "0"},
        {"display area", "kavri_config", PRP_PROPERTY_ENUM_DISPLAY_AREA,
         [](kavri_device_t* d) { return kavri_set_display_area(d, &area); },
         [](const auto& v) { return floats_of(v.display_area); }, "1 2 3 4 5 6 7 8 9"},
        {"device name", "kavri_config", PRP_PROPERTY_ENUM_DEVICE_NAME,
         [](kavri_device_t* d) { return kavri_set_device_name(d, std::string(300, 'n').c_str()); },
         [](const auto& v) { return std::to_string(strnlen(v.device_name.name, sizeof v.device_name.name)); },
         "255"},
        {"output frequency", "kavri_config", PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](kavri_device_t* d) { return kavri_set_output_frequency(d, 600); },
         [](const auto& v) { return floats_of(v.advanced_gaze_output_frequency.frequency); }, "600"},
        {"display id", "kavri_config", PRP_PROPERTY_ENUM_DISPLAY_ID,
         [](kavri_device_t* d) { return kavri_set_display_id(d, "screen-3"); },
         [](const auto& v) { return std::string(v.display_id.id); }, "screen-3"},
        {"lens configuration", "kavri_wearable", PRP_PROPERTY_ENUM_LENS_CONFIGURATION,
         [](kavri_device_t* d) { return kavri_set_lens_configuration(d, &lens); },
         [](const auto& v) { return floats_of(v.lens_configuration); }, "1 2 3 4 5 6"},
        {"extended lens configuration", "kavri_wearable", PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,
         [](kavri_device_t* d) { return kavri_set_lens_configuration_extended(d, &lens_extended); },
         [](const auto& v) { return floats_of(v.lens_configuration_extended); }, "1 2 3 4 5 6 7 8 9 10 11 12"},
        {"power save on", "kavri_internal", PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, kavri_power_save_activate,
         [](const auto& v) { return flag(v.power_save_active.active); }, "true"},
        {"power save off", "kavri_internal", PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, kavri_power_save_deactivate,
         [](const auto& v) { return flag(v.power_save_active.active); }, "false"},
        {"remote wake on", "kavri_internal", PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, kavri_remote_wake_activate,
         [](const auto& v) { return flag(v.remote_wake_active.active); }, "true"},
        {"remote wake off", "kavri_internal", PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, kavri_remote_wake_deactivate,
         [](const auto& v) { return flag(v.remote_wake_active.active); }, "false"},
        {"pause", "kavri_internal", PRP_PROPERTY_ENUM_DEVICE_PAUSED, kavri_pause_device,
         [](const auto& v) { return flag(v.device_paused.paused); }, "true"},
        {"resume", "kavri_internal", PRP_PROPERTY_ENUM_DEVICE_PAUSED, kavri_resume_device,
         [](const auto& v) { return flag(v.device_paused.paused); }, "false"},
        {"face id parameters", "kavri_internal", PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
         [](kavri_device_t* d) { return kavri_set_face_id_parameters(d, &face_parameters); },
         [](const auto& v) { return std::to_string(v.face_id_parameters.value); }, "99"},
    };
}

// Adds a view of the set requests to the device fixture, so that write tests can count and inspect
// them apart from other commands.
class property_writes : public device_test {
protected:
    // Copies the payload of each set request on the command channel, in the order the runtime
    // returns them. Reads and other operations are filtered out, and the tests take the last
    // element as the newest write.
    std::vector<prp_property_set_request_t> sets() const {
        std::vector<prp_property_set_request_t> out;
        for (const fake::request_t& r : runtime->requests_on(fake::COMMAND))
            if (r.message.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST)
                out.push_back(r.message.payload.property_set_request);
        return out;
    }
};

// Checks that each setter succeeds, sends exactly one set request, and puts the right property and
// converted value in it.
TEST_F(property_writes, every_write_sends_its_property_and_value) {
    create_on();
    for (const write_row& row : write_rows()) {
        SCOPED_TRACE(row.name);
        const size_t before = sets().size();
        EXPECT_EQ(row.write(device), KAVRI_ERROR_NO_ERROR);
        const std::vector<prp_property_set_request_t> sent = sets();
        // Without a new request the last element would belong to the previous row, or not exist at
        // all.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().property, row.property);
        EXPECT_EQ(row.sent(sent.back().value), row.expected);
    }
    EXPECT_EQ(logs.error_lines(), 0u);
}

// The mirror image of the unreadable case: everything stays readable but nothing can be written,
// and each setter must refuse from the capabilities with one line from the core and one from its
// own file.
TEST_F(property_writes, an_unwritable_property_is_not_supported_and_sends_nothing) {
    capabilities caps = capabilities::everything();
    caps.writable.clear();
    create_on(caps);
    for (const write_row& row : write_rows()) {
        SCOPED_TRACE(row.name);
        logs.clear();
        EXPECT_EQ(row.write(device), KAVRI_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
        EXPECT_EQ(logs.errors(row.file, "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    }
    // This looks at commands of any kind, not just set requests, so a setter may not query the
    // device before refusing either.
    EXPECT_TRUE(commands_sent().empty());
}

// Bad arguments are turned away although the device would accept each of these properties, so the
// errors come from the argument checks and not from the capabilities.
TEST_F(property_writes, refused_arguments_send_nothing) {
    create_on();
    EXPECT_EQ(kavri_set_output_frequency(device, -1), KAVRI_ERROR_INVALID_PARAMETER);
    // The values 3 and -1 lie on either side of the accepted enumeration range, which covers both
    // the upper and the lower bound check.
    EXPECT_EQ(kavri_set_enabled_eye(device, kavri_enabled_eye_t(3)), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_enabled_eye(device, kavri_enabled_eye_t(-1)), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_display_area(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_device_name(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_display_id(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_lens_configuration(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_lens_configuration_extended(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_set_face_id_parameters(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Nine refused calls and nine lines: an argument error is logged once, unlike an unsupported
    // property, which is logged by two layers.
    EXPECT_EQ(logs.error_lines(), 9u);
    EXPECT_TRUE(sets().empty());
}

// Removes one property from the writable list and leaves the rest. The total of two lines rules
// out a third report from some other source.
TEST_F(property_writes, pause_on_a_device_without_writable_pause_is_logged_twice) {
    capabilities caps = capabilities::everything();
    std::erase(caps.writable, uint32_t(PRP_PROPERTY_ENUM_DEVICE_PAUSED));
    create_on(caps);
    EXPECT_EQ(kavri_pause_device(device), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(logs.error_lines(), 2u);
    EXPECT_TRUE(sets().empty());
}

// ------------------------------------------------- hardware configuration

prp_property_union_t full_hardware_configuration(int32_t value_count) {
    // Fills four units and forty triples with values that can be told apart. value_count goes into
    // every unit unchecked, so callers can pass counts such as 65 or -3 to test clamping.
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    prp_property_hardware_configuration_t& h = v.hardware_configuration;
    h.unit_count = 4;
    // Each number encodes its unit and position: for unit 3, values[17] is 3 * 100 + 17 = 317 and
    // list[63] is 3 * 1000 + 63 = 3063. A copy from the wrong unit or slot therefore gives a
    // different number.
    for (int u = 0; u < 4; ++u) {
        prp_hardware_unit_t& unit = h.units[u];
        unit.index = u + 10;
        unit.scale_a = 0.5f;
        unit.scale_b = 1.5f;
        for (int i = 0; i < 18; ++i) unit.values[i] = u * 100 + i;
        unit.integers[2] = -u;
        unit.list_count = value_count;
        // The list is filled to its full length whatever value_count says, so the last permitted
        // slot has a known value even when the count is out of range.
        for (int i = 0; i < PRP_HARDWARE_UNIT_VALUES_MAX; ++i) unit.list[i] = 1000 * u + i;
        for (int i = 0; i < 7; ++i) unit.tail_values[i] = -i;
    }
    h.triple_count = 40;
    // Triple t is (t, t + 0.5, -t), so the middle value of the last one is 39.5; the half also
    // shows that fractions survive the copy.
    for (int t = 0; t < 40; ++t) h.triples[t] = {{double(t), double(t) + 0.5, -double(t)}};
    h.kind = 3;
    return v;
}

// Uses the largest valid counts and looks at the last element of each array, where a copy that
// stops short or uses a wrong stride would show.
TEST_F(properties, a_full_hardware_configuration_is_copied_with_its_kind_renumbered) {
    create_on();
    runtime->set_property(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, full_hardware_configuration(64));
    auto c = std::make_unique<kavri_hardware_configuration_t>();
    std::memset(c.get(), 0, sizeof *c);
    ASSERT_EQ(kavri_hardware_configuration_get(device, c.get()), KAVRI_ERROR_NO_ERROR);
    // The entry count has to be right before the fourth entry is read.
    ASSERT_EQ(c->entry_count, 4);
    const kavri_hardware_configuration_entry_t& last = c->entries[3];
    EXPECT_EQ(last.id, 13);
    EXPECT_EQ(last.value1, 0.5f);
    EXPECT_EQ(last.value2, 1.5f);
    EXPECT_EQ(last.values[17], 317);
    EXPECT_EQ(last.integers[2], -3);
    EXPECT_EQ(last.value_count, 64);
    EXPECT_EQ(last.value_list[63], 3063);
    EXPECT_EQ(last.trailing_values[6], -6);
    ASSERT_EQ(c->triple_count, 40);
    EXPECT_EQ(c->triples[39].values[1], 39.5);
    // The device kind 3 set by the helper arrives as 2.
    EXPECT_EQ(c->kind, 2u);
}

// Walks through the kind mapping: 0 and 1 both become 0, 2 becomes 1, 3 becomes 2, while 4 and 99
// have no counterpart and leave the output as it was.
TEST_F(properties, hardware_configuration_kinds) {
    create_on();
    // Each pair is the device kind and the expected output. 77 is the marker stored in the output
    // beforehand, so expecting it means that nothing was written.
    const std::vector<std::pair<uint32_t, uint32_t>> kinds = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 77}, {99, 77}};
    for (const auto& [prp, expected] : kinds) {
        prp_property_union_t v = full_hardware_configuration(1);
        v.hardware_configuration.kind = prp;
        runtime->set_property(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, v);
        // A new record for each kind keeps the result of the previous round from passing as this
        // one's.
        auto c = std::make_unique<kavri_hardware_configuration_t>();
        c->kind = 77;
        ASSERT_EQ(kavri_hardware_configuration_get(device, c.get()), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(c->kind, expected) << prp;
    }
}

using in_process_properties = in_process_test;

// Counts that come from the device are limited to what the record can hold: too large becomes the
// maximum and negative becomes zero, with the call still succeeding.
TEST_F(in_process_properties, counts_past_the_record_are_clamped) {
    prp_property_union_t v = full_hardware_configuration(65);
    // Each count is one past its limit: 5 units become 4, 41 triples become 40, and the 65 list
    // values per unit become 64.
    v.hardware_configuration.unit_count = 5;
    v.hardware_configuration.triple_count = 41;
    runtime->set_property(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, v);
    auto c = std::make_unique<kavri_hardware_configuration_t>();
    ASSERT_EQ(kavri_hardware_configuration_get(device, c.get()), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(c->entry_count, 4);
    EXPECT_EQ(c->entries[3].value_count, 64);
    EXPECT_EQ(c->triple_count, 40);

    // The output record is reused, so the zeros below must replace the 64 and 40 left by the first
    // read.
    v = full_hardware_configuration(-3);
    v.hardware_configuration.triple_count = -1;
    runtime->set_property(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, v);
    ASSERT_EQ(kavri_hardware_configuration_get(device, c.get()), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(c->entries[0].value_count, 0);
    EXPECT_EQ(c->triple_count, 0);

    prp_property_union_t points;
    std::memset(&points, 0, sizeof points);
    // Stimulus points follow the same rule: 33 becomes 32, and point 31, the last one that fits,
    // still carries its value of 31.
    points.calibration_stimulus_points.count = 33;
    for (int i = 0; i < PRP_STIMULUS_POINTS_MAX; ++i) points.calibration_stimulus_points.points[i].value1 = float(i);
    runtime->set_property(PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, points);
    kavri_calibration_stimulus_points_t stimulus;
    ASSERT_EQ(kavri_calibration_stimulus_points_get(device, &stimulus), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(stimulus.count, 32);
    EXPECT_EQ(stimulus.points[31].value1, 31.0f);
    // A negative count replaces the 32 from the previous read with 0.
    points.calibration_stimulus_points.count = -4;
    runtime->set_property(PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, points);
    ASSERT_EQ(kavri_calibration_stimulus_points_get(device, &stimulus), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(stimulus.count, 0);
}

}  // namespace
}  // namespace kavri_core_test
