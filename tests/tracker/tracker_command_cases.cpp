/*
 * Builds a table of tracker commands, each entry holding the API name, its opcode, the request
 * payload expected on the wire, the reply payload, a call to make and the text its outputs must
 * give. The payloads are written by hand with Wire rather than through the tracker's own code, so
 * both directions are checked against independent bytes. plain(), reading() and listing() adapt
 * the differing API signatures to one call type that turns outputs into a string. Callbacks append
 * their entries to that same string through the user pointer. Many values are picked so that a
 * swapped order, a clamp or a truncation changes the text.
 */
#include "tracker_command_cases.h"

namespace tracker_test {
namespace {

// Gives an empty text for an output the call left alone, so that "not written" differs from
// "written as zero", which renders as "0". The value must come from filled<T>(), or untouched()
// has no known pattern to compare with.
template <typename T, typename Render>
std::string shown(const T& v, Render render) {
    return untouched(v) ? std::string() : render(v);
}

// The callbacks below get the result string as their user pointer, so the cast holds only when the
// caller passed a std::string*. The expected texts show one ";" after each entry, which makes both
// the number and the order of callbacks visible.
void on_text(const char* t, void* u) { add(static_cast<std::string*>(u), t); }
// Keeps the order of the callback's arguments, which is the reverse of the wire order in the
// frequency cases: a wire pair of 120, 60 is expected as "60/120".
void on_pair(uint32_t a, uint32_t b, void* u) { add(static_cast<std::string*>(u), std::to_string(a) + "/" + std::to_string(b)); }
void on_frequency(float f, void* u) { add(static_cast<std::string*>(u), num(f)); }
// The name is read as a C string, so it has to arrive terminated even when the device sent more
// than fits; the extension case sends 70 characters to check that.
void on_extension(const tracker_extension_t* e, void* u) {
    add(static_cast<std::string*>(u), std::to_string(e->first) + ":" + std::to_string(e->second) + ":" + e->name + ":" +
                                          std::to_string(e->third));
}
// Prints the id as the API reports it, not the number on the wire, so the translation between the
// two shows in the expected text.
void on_stream_type(const tracker_stream_type_t* t, void* u) {
    add(static_cast<std::string*>(u),
        std::to_string(t->id) + ":" + t->name + ":" + t->description + ":" + std::to_string(t->parameter));
}
// Prints both parameters separately, so exchanging them shows: the case below sends 8 then 9 and
// expects "8:9".
void on_column(const tracker_stream_type_column_t* c, void* u) {
    add(static_cast<std::string*>(u), std::to_string(c->id) + ":" + c->name + ":" + c->description + ":" +
                                          std::to_string(c->parameter1) + ":" + std::to_string(c->parameter2));
}

// Wraps the array because a function cannot return a bare array, and filled<T>() has to hand one
// back by value. &o->text still has the pointer-to-array type that the text getters take.
struct text_out {
    char text[TRACKER_TEXT_SIZE];
};

// A command without outputs.
call_t plain(std::function<tracker_error_t(tracker_t*)> f) {
    // The output string is left as it was passed in, so an expected text of "" holds only if the
    // caller starts with an empty one. The function is captured by copy and may outlive the table
    // it came from.
    return [f](tracker_t* t, std::string&) { return f(t); };
}

// For a command with a single output struct or value. T has to be named at the use, as it cannot
// be deduced from the arguments; Call and Render are deduced.
template <typename T, typename Call, typename Render>
call_t reading(Call call, Render render) {
    return [call, render](tracker_t* t, std::string& out) {
        // Prefilled so that an output the command never touches can be told from one it set to
        // zero.
        T v = filled<T>();
        const tracker_error_t e = call(t, &v);
        // Rendered whatever the error code is, so a command that fails after writing its output
        // still leaves a visible text. A failing command that leaves the output alone gives "".
        out = shown(v, render);
        return e;
    };
}

// For commands that report through a callback: the address of the output string goes along as user
// pointer. Entries delivered before a failure stay in the string, and an empty list leaves it
// empty.
template <typename Call>
call_t listing(Call call) {
    return [call](tracker_t* t, std::string& out) { return call(t, &out); };
}

// A u32 vector without elements, spelled out field by field. It returns the same Wire so that
// calls can be chained.
Wire& u32_vector_empty(Wire& w) { return w.u8(23).be32(4).be32(0); }
// The request of every stream start: the stream's wire id, then an empty vector. The stop requests
// carry the id alone. Returning .b by value copies the bytes out before the local Wire goes away.
Bytes subscribe(uint32_t wire) {
    Wire w;
    w.u32(wire);
    return u32_vector_empty(w).b;
}
// One entry of the stream type list. The second argument of prolog matches the number of fields
// that follow, here four: id, name, text and parameter. The same holds for the column, extension
// and configuration key entries, so adding a field means raising that number too.
Wire& stream_type(Wire& w, uint32_t wire, const std::string& name, const std::string& text, uint32_t p) {
    return w.prolog(5001, 4).u32(wire).str(name).str(text).u32(p);
}

// The corners differ in the sign of x or y, and only the last has a depth, so exchanged corners or
// coordinates change the request bytes. It lives at namespace scope, which lets the lambda in the
// table use it without a capture.
const tracker_display_area_t kArea = {{-1.5f, 2.f, 0.f}, {1.5f, 2.f, 0.f}, {-1.5f, -2.f, 0.25f}};

}  // namespace

// The cases are built anew on each call and returned by value. Requests and replies are raw
// payloads; within one entry the request comes first, then the reply, and an empty pair of braces
// means a payload without bytes.
std::vector<command_case> command_cases() {
    std::vector<command_case> c;
    // -------- device information and streams
    c.push_back({"tracker_get_device_info", 1420, 0, Bytes{},
                 Wire().str("KS1-42").str("Model X").str("gen 2").str("1.2.3").b,
                 reading<tracker_device_info_t>(tracker_get_device_info,
                                                [](const tracker_device_info_t& i) {
                                                    // Starts from a std::string because the fields are C
                                                    // strings, which cannot be joined with + on their
                                                    // own.
                                                    return std::string(i.serial_number) + "|" + i.model + "|" +
                                                           i.generation + "|" + i.firmware_version;
                                                }),
                 "KS1-42|Model X|gen 2|1.2.3"});
    {
        Wire types;
        // The count has to equal the entries appended after it, four here.
        types.list(4);
        // The wire ids are translated: 1280 becomes 1, 1283 becomes 13 and 1290 becomes 6. The
        // unknown 4711 is still delivered, with id 0, instead of being dropped or failing the
        // whole list. The second entry also has an empty description, which shows as "13:raw::6".
        stream_type(types, 1280, "gaze", "Gaze data", 5);
        stream_type(types, 1283, "raw", "", 6);
        stream_type(types, 1290, "other", "x", 7);
        stream_type(types, 4711, "odd", "y", 8);
        c.push_back({"tracker_enumerate_stream_types", 1200, 0, Bytes{}, types.b,
                     listing([](tracker_t* t, std::string* s) {
                         return tracker_enumerate_stream_types(t, on_stream_type, s);
                     }),
                     "1:gaze:Gaze data:5;13:raw::6;6:other:x:7;0:odd:y:8;"});
    }
    // The translation in the other direction: the caller names TRACKER_STREAM_PRESENCE and the
    // request must carry 1284, the same id that the presence start and stop send.
    c.push_back({"tracker_enumerate_stream_type_columns", 1210, 0, Wire().u32(1284).b,
                 Wire().list(1).prolog(5000, 5).u32(41).str("openness").str("left").u32(8).u32(9).b,
                 listing([](tracker_t* t, std::string* s) {
                     return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_PRESENCE, on_column, s);
                 }),
                 "41:openness:left:8:9;"});
    // Start and stop differ between streams only in the id they send, so one row here yields two
    // cases: nine streams give eighteen.
    const struct {
        const char* name;
        tracker_error_t (*start)(tracker_t*);
        tracker_error_t (*stop)(tracker_t*);
        uint32_t wire;
    } pairs[] = {
        {"gaze", tracker_gaze_start, tracker_gaze_stop, 1280},
        {"image", tracker_image_start, tracker_image_stop, 1281},
        {"clean_ir", tracker_clean_ir_start, tracker_clean_ir_stop, 1282},
        {"presence", tracker_presence_start, tracker_presence_stop, 1284},
        {"wearable", tracker_wearable_start, tracker_wearable_stop, 1285},
        {"custom_stream", tracker_custom_stream_start, tracker_custom_stream_stop, 6000},
        {"diagnostics_image", tracker_diagnostics_image_start, tracker_diagnostics_image_stop, 1286},
        {"digital_syncport_data", tracker_digital_syncport_data_start, tracker_digital_syncport_data_stop, 1287},
        {"image_collection", tracker_image_collection_start, tracker_image_collection_stop, 1288},
    };
    // Subscribing and unsubscribing use opcodes 1220 and 1230 for every stream, so the id in the
    // payload is all that tells the streams apart. A start that sent its neighbour's id would fail
    // just its own case.
    for (const auto& p : pairs) {
        c.push_back({std::string("tracker_") + p.name + "_start", 1220, 0, subscribe(p.wire), {}, plain(p.start), ""});
        c.push_back({std::string("tracker_") + p.name + "_stop", 1230, 0, Wire().u32(p.wire).b, {}, plain(p.stop), ""});
    }
    // -------- geometry
    c.push_back({"tracker_get_display_area", 1430, 0, Bytes{},
                 Wire().point3d(1.5, 2, 3).point3d(-1, 0.5, 0).point3d(4, 5, -6).b,
                 reading<tracker_display_area_t>(tracker_get_display_area,
                                                 [](const tracker_display_area_t& a) {
                                                     // The reply holds the corners in the order top left,
                                                     // top right, bottom left, and they are rendered in
                                                     // that order. All nine coordinates are read, so a
                                                     // shifted field shows up.
                                                     return pt(a.top_left) + pt(a.top_right) + pt(a.bottom_left);
                                                 }),
                 "(1.5,2,3)(-1,0.5,0)(4,5,-6)"});
    // Unlike the reply of the getter, the request has an empty list after the three corners.
    c.push_back({"tracker_set_display_area", 1440, 0,
                 Wire().point3d(-1.5, 2, 0).point3d(1.5, 2, 0).point3d(-1.5, -2, 0.25).list(0, 12345).b, {},
                 plain([](tracker_t* t) { return tracker_set_display_area(t, &kArea); }), ""});
    // Replies 1 here while the lens counterpart replies 0, so a command that returned a constant
    // would fail one of the two. The 0 must appear as "0", not as the empty text of an untouched
    // output.
    c.push_back({"tracker_display_area_writable", 1460, 0x10000, Bytes{}, Wire().u32(1).b,
                 reading<uint32_t>(tracker_display_area_writable, [](uint32_t w) { return std::to_string(w); }), "1"});
    c.push_back({"tracker_get_lens_configuration", 1480, 0x10003, Bytes{}, Wire().point3d(-30, 1, 2).point3d(30, 1, 2).b,
                 reading<tracker_lens_configuration_t>(
                     tracker_get_lens_configuration,
                     [](const tracker_lens_configuration_t& l) { return pt(l.left) + pt(l.right); }),
                 "(-30,1,2)(30,1,2)"});
    // The two x values differ in size as well as sign, so a lens mirrored from the other one would
    // not match.
    c.push_back({"tracker_set_lens_configuration", 1470, 0x10003, Wire().point3d(-31.5, 0, 1).point3d(32.25, 0, 1).b, {},
                 plain([](tracker_t* t) { return tracker_set_lens_configuration(t, &kLens); }), ""});
    c.push_back({"tracker_lens_configuration_writable", 1485, 0x10003, Bytes{}, Wire().u32(0).b,
                 reading<uint32_t>(tracker_lens_configuration_writable, [](uint32_t w) { return std::to_string(w); }),
                 "0"});
    // -------- calibration
    c.push_back({"tracker_calibration_start", 1010, 0, Bytes{}, {}, plain(tracker_calibration_start), ""});
    // The argument 2 travels as the whole payload, while the plain start above sends none and has
    // its own opcode.
    c.push_back({"tracker_calibration_start_ex", 1011, 0, Wire().u32(2).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_start_ex(t, 2); }), ""});
    c.push_back({"tracker_calibration_stop", 1020, 0, Bytes{}, {}, plain(tracker_calibration_stop), ""});
    c.push_back({"tracker_calibration_clear", 1060, 0, Bytes{}, {}, plain(tracker_calibration_clear), ""});
    // The 2D call has no eye argument, yet the request ends with an eye value of 3. The 3D
    // variants and the matching remove commands send the same trailing 3.
    c.push_back({"tracker_calibration_add_point", 1030, 0, Wire().f22(0.25).f22(0.75).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_add_point(t, 0.25f, 0.75f); }), ""});
    c.push_back({"tracker_calibration_add_point_3d", 1031, 0x10003, Wire().f22(1).f22(-2).f22(600).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_add_point_3d(t, 1, -2, 600); }), ""});
    // Out-of-range eye values are brought to 3 in both directions: the caller passes 7 and the
    // request must carry 3, then the reply's 5 must be reported as 3. Valid values pass unchanged,
    // as the remove case with 2 and the compute case with 1 show.
    c.push_back({"tracker_calibration_add_point_per_eye", 1032, 0x10007, Wire().f22(0.5).f22(0.125).u32(3).b,
                 Wire().u32(5).b,
                 reading<tracker_enabled_eye_t>(
                     [](tracker_t* t, tracker_enabled_eye_t* eye) {
                         return tracker_calibration_add_point_per_eye(t, 0.5f, 0.125f, 7, eye);
                     },
                     [](tracker_enabled_eye_t e) { return std::to_string(e); }),
                 "3"});
    c.push_back({"tracker_calibration_remove_point", 1080, 0, Wire().f22(0.25).f22(0.75).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_remove_point(t, 0.25f, 0.75f); }), ""});
    c.push_back({"tracker_calibration_remove_point_3d", 1081, 0x10003, Wire().f22(1).f22(-2).f22(600).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_remove_point_3d(t, 1, -2, 600); }), ""});
    // Shares opcode 1080 with the 2D remove above; the payload differs only in its last value, 2
    // for the chosen eye in place of the fixed 3.
    c.push_back({"tracker_calibration_remove_point_per_eye", 1080, 0x10007, Wire().f22(0.25).f22(0.75).u32(2).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_remove_point_per_eye(t, 0.25f, 0.75f, 2); }), ""});
    c.push_back({"tracker_calibration_compute_and_apply", 1070, 0, Bytes{}, {},
                 plain(tracker_calibration_compute_and_apply), ""});
    c.push_back({"tracker_calibration_compute_and_apply_per_eye", 1071, 0x10007, Bytes{}, Wire().u32(1).b,
                 reading<tracker_enabled_eye_t>(tracker_calibration_compute_and_apply_per_eye,
                                                [](tracker_enabled_eye_t e) { return std::to_string(e); }),
                 "1"});
    // The data goes out as one length-carrying blob, and the pointer and size are taken from the
    // same vector when the call runs, so the two cannot disagree.
    c.push_back({"tracker_calibration_apply", 1110, 0, Wire().blob(kCalibrationData).b, {},
                 plain([](tracker_t* t) {
                     return tracker_calibration_apply(t, kCalibrationData.data(), kCalibrationData.size());
                 }),
                 ""});
    // Three different bytes in falling order show that the blob reaches the callback whole and
    // unreversed: 9, 8, 7 is expected as "090807".
    c.push_back({"tracker_calibration_retrieve", 1100, 0, Bytes{}, Wire().blob({9, 8, 7}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_calibration_retrieve(t, on_bytes, s); }),
                 "090807;"});
    // -------- settings
    c.push_back({"tracker_enumerate_frequencies", 1670, 0, Bytes{},
                 Wire().list(2).u32_pair(120, 60).u32_pair(250, 125).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_frequencies(t, on_pair, s); }),
                 "60/120;125/250;"});
    // Written out because reading() handles a single output and this command has two. On the wire
    // the pair is 120, 60, but the first output must be 60 and the second 120.
    c.push_back({"tracker_get_frequencies", 1650, 0, Bytes{}, Wire().u32_pair(120, 60).b,
                 [](tracker_t* t, std::string& out) {
                     uint32_t first = 0xABABABAB, second = 0xABABABAB;
                     const tracker_error_t e = tracker_get_frequencies(t, &first, &second);
                     // One written output is enough to render both, so a command that set just one
                     // would show the fill value 2880154539 for the other instead of passing
                     // unnoticed.
                     if (first != 0xABABABAB || second != 0xABABABAB)
                         out = std::to_string(first) + " " + std::to_string(second);
                     return e;
                 },
                 "60 120"});
    // The arguments 60, 120 must leave as 120, 60, the mirror of the getter, so a value read and
    // set again comes back the same.
    c.push_back({"tracker_set_frequencies", 1660, 0, Wire().u32_pair(120, 60).b, {},
                 plain([](tracker_t* t) { return tracker_set_frequencies(t, 60, 120); }), ""});
    // The fraction in 120.5 shows that the rate is not rounded to a whole number on its way to the
    // callback.
    c.push_back({"tracker_enumerate_output_frequencies", 1630, 0, Bytes{}, Wire().f16_vec({60, 120.5}).b,
                 listing([](tracker_t* t, std::string* s) {
                     return tracker_enumerate_output_frequencies(t, on_frequency, s);
                 }),
                 "60;120.5;"});
    c.push_back({"tracker_get_output_frequency", 1610, 0, Bytes{}, Wire().f16(90.5).b,
                 reading<float>(tracker_get_output_frequency, [](float f) { return num(f); }), "90.5"});
    c.push_back({"tracker_set_output_frequency", 1620, 0, Wire().f16(120).b, {},
                 plain([](tracker_t* t) { return tracker_set_output_frequency(t, 120.0f); }), ""});
    {
        Wire box;
        std::string expected;
        // Wire bytes and expected text come from the same loop, so the corner order is checked
        // without eight literals; corner 3 is (3,-3,1.5). The negation is done on the int, which
        // keeps corner 0 at plain zero rather than a negative one.
        for (int i = 0; i < 8; ++i) {
            box.point3d(i, -i, i * 0.5);
            expected += pt({float(i), float(-i), float(i * 0.5)});
        }
        c.push_back({"tracker_get_track_box", 1400, 0, Bytes{}, box.b,
                     reading<tracker_track_box_t>(tracker_get_track_box,
                                                  [](const tracker_track_box_t& b) {
                                                      std::string s;
                                                      for (const auto& p : b.corners) s += pt(p);
                                                      return s;
                                                  }),
                     expected});
    }
    // Shared by the three text getters. It reads up to the terminator, so each getter has to
    // terminate the array even when it cuts the text.
    const auto text = [](const text_out& t) { return std::string(t.text); };
    // A name longer than the array is cut, not refused: of 80 characters 63 are kept, followed by
    // the terminator.
    c.push_back({"tracker_get_device_name", 1700, 0, Bytes{}, Wire().str(std::string(80, 'n')).b,
                 reading<text_out>([](tracker_t* t, text_out* o) { return tracker_get_device_name(t, &o->text); }, text),
                 std::string(63, 'n')});
    // In this direction nothing is cut: all 80 characters must be in the request. The temporary
    // string lives until the call returns, so its c_str() stays valid throughout.
    c.push_back({"tracker_set_device_name", 1710, 0, Wire().str(std::string(80, 'm')).b, {},
                 plain([](tracker_t* t) { return tracker_set_device_name(t, std::string(80, 'm').c_str()); }), ""});
    c.push_back({"tracker_get_illumination_mode", 2010, 0, Bytes{}, Wire().str("Bright light").b,
                 reading<text_out>([](tracker_t* t, text_out* o) { return tracker_get_illumination_mode(t, &o->text); },
                                   text),
                 "Bright light"});
    c.push_back({"tracker_set_illumination_mode", 2020, 0, Wire().str("Dark pupil").b, {},
                 plain([](tracker_t* t) { return tracker_set_illumination_mode(t, "Dark pupil"); }), ""});
    c.push_back({"tracker_enumerate_illumination_modes", 2030, 0, Bytes{}, Wire().str_vec({"Default", "Dark pupil"}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_illumination_modes(t, on_text, s); }),
                 "Default;Dark pupil;"});
    c.push_back({"tracker_get_face_type", 3300, 0, Bytes{}, Wire().str("Mask").b,
                 reading<text_out>([](tracker_t* t, text_out* o) { return tracker_get_face_type(t, &o->text); }, text),
                 "Mask"});
    c.push_back({"tracker_set_face_type", 3310, 0, Wire().str("Mask").b, {},
                 plain([](tracker_t* t) { return tracker_set_face_type(t, "Mask"); }), ""});
    c.push_back({"tracker_enumerate_face_types", 3320, 0, Bytes{}, Wire().str_vec({"Default"}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_face_types(t, on_text, s); }),
                 "Default;"});
    // Five fields of mixed kinds in a row: a u32, two fractional numbers and two points. Reading
    // one with the wrong width or order would shift those after it.
    c.push_back({"tracker_get_geometry_mounting", 2110, 0x10001, Bytes{},
                 Wire().u32(4).f16(0.5).f16(-20).point3d(1, 2, 3).point3d(4, 5, 6).b,
                 reading<tracker_geometry_mounting_t>(tracker_get_geometry_mounting,
                                                      [](const tracker_geometry_mounting_t& g) {
                                                          return std::to_string(g.value1) + " " + num(g.value2) + " " +
                                                                 num(g.value3) + " " + pt(g.point1) + pt(g.point2);
                                                      }),
                 "4 0.5 -20 (1,2,3)(4,5,6)"});
    // The reply's 7 lies outside the known eye values and must be reported as 3.
    c.push_back({"tracker_get_enabled_eye", 3170, 0x10006, Bytes{}, Wire().u32(7).b,
                 reading<tracker_enabled_eye_t>(tracker_get_enabled_eye,
                                                [](tracker_enabled_eye_t e) { return std::to_string(e); }),
                 "3"});
    // An argument of 0 is not sent as such: the request must carry 3, as for the out-of-range 7 in
    // the per-eye calibration case.
    c.push_back({"tracker_set_enabled_eye", 3160, 0x10006, Wire().u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_set_enabled_eye(t, 0); }), ""});
    // -------- extensions, custom commands, diagnostics
    c.push_back({"tracker_enumerate_extensions", 1810, 0, Bytes{},
                 Wire().list(1).prolog(9000, 4).u32(1).u32(2).str(std::string(70, 'e')).u32(3).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_extensions(t, on_extension, s); }),
                 "1:2:" + std::string(63, 'e') + ":3;"});
    // An empty list is a success without callbacks, so the expected text is empty too.
    c.push_back({"tracker_enumerate_enabled_extensions", 1820, 0, Bytes{}, Wire().list(0).b,
                 listing([](tracker_t* t, std::string* s) {
                     return tracker_enumerate_enabled_extensions(t, on_extension, s);
                 }),
                 ""});
    c.push_back({"tracker_enable_extension", 1800, 0, Wire().u32(2).b, {},
                 plain([](tracker_t* t) { return tracker_enable_extension(t, 2); }), ""});
    c.push_back({"tracker_get_lowblinkmode", 1920, 0, Bytes{}, Wire().u32(1).b,
                 reading<uint32_t>(tracker_get_lowblinkmode, [](uint32_t m) { return std::to_string(m); }), "1"});
    c.push_back({"tracker_set_lowblinkmode", 1930, 0, Wire().u32(1).b, {},
                 plain([](tracker_t* t) { return tracker_set_lowblinkmode(t, 1); }), ""});
    // Request and reply are both blobs but of different length and content, so an echo of the
    // request in place of the reply would be noticed. The data array only has to last for the
    // call.
    c.push_back({"tracker_send_custom_command", 5000, 0x10001, Wire().blob({5, 6}).b, Wire().blob({7}).b,
                 listing([](tracker_t* t, std::string* s) {
                     const uint8_t data[] = {5, 6};
                     return tracker_send_custom_command(t, data, sizeof data, on_bytes, s);
                 }),
                 "07;"});
    // The signed -1 is sent as its two's complement bit pattern, 0xFFFFFFFF, in a u32 field.
    c.push_back({"tracker_diagnostics_dump_images", 1500, 0, Wire().u32(3).u32(0xFFFFFFFF).b, {},
                 plain([](tracker_t* t) { return tracker_diagnostics_dump_images(t, 3, -1); }), ""});
    c.push_back({"tracker_diagnostics_get_data", 1510, 0, Wire().u32(2).b, Wire().blob({1, 1}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_diagnostics_get_data(t, 2, on_bytes, s); }),
                 "0101;"});
    // Signed fields on the wire, with one negative and one positive value to check both the sign
    // and the order.
    c.push_back({"tracker_force_frame_sequence", 3360, 0, Wire().s32(-2).s32(5).b, {},
                 plain([](tracker_t* t) { return tracker_force_frame_sequence(t, -2, 5); }), ""});
    c.push_back({"tracker_set_algo_box_mode", 3361, 0, Wire().s32(1).b, {},
                 plain([](tracker_t* t) { return tracker_set_algo_box_mode(t, 1); }), ""});
    // -------- device state, properties, status, capabilities
    c.push_back({"tracker_pause_device", 3100, 0x10003, Wire().u32(1).b, {}, plain(tracker_pause_device), ""});
    // Pause and resume are one opcode whose payload is 1 or 0, so both cases are needed to pin the
    // value.
    c.push_back({"tracker_resume_device", 3100, 0x10003, Wire().u32(0).b, {}, plain(tracker_resume_device), ""});
    c.push_back({"tracker_power_save_activate", 3000, 0x10002, Bytes{}, {}, plain(tracker_power_save_activate), ""});
    c.push_back({"tracker_power_save_deactivate", 3010, 0x10002, Bytes{}, {}, plain(tracker_power_save_deactivate), ""});
    c.push_back({"tracker_remote_wake_activate", 3040, 0x10002, Bytes{}, {}, plain(tracker_remote_wake_activate), ""});
    c.push_back({"tracker_remote_wake_deactivate", 3050, 0x10002, Bytes{}, {}, plain(tracker_remote_wake_deactivate), ""});
    c.push_back({"tracker_get_properties", 1330, 0x10003, Bytes{},
                 Wire().keyvalue(0, "HMD").keyvalue(5, "true").keyvalue(2, "x").keyvalue(10, "long").b,
                 reading<tracker_device_properties_t>(
                     tracker_get_properties,
                     [](const tracker_device_properties_t& d) {
                         // Adds up the flags to see that nothing else was marked valid. Four pairs
                         // are sent, but the expected sum is 3: keys 0, 5 and 10 fill the platform
                         // type, gaze_hid_enabled and property_10, and key 2 has no flag here.
                         const int valid = d.platform_type_valid + d.property_1_valid + d.property_3_valid +
                                           d.property_4_valid + d.gaze_hid_enabled_valid + d.property_7_valid +
                                           d.property_8_valid + d.property_9_valid + d.property_10_valid +
                                           d.property_11_valid;
                         return std::string(d.platform_type) + " " + std::to_string(d.gaze_hid_enabled) + " " +
                                d.property_10 + " valid " + std::to_string(valid);
                     }),
                 "HMD 1 long valid 3"});
    c.push_back({"tracker_get_status", 1490, 0x10003, Bytes{},
                 Wire().keyvalue(7, "0x10").keyvalue(3, "true").keyvalue(3, "false").keyvalue(5, "hot").keyvalue(4, "?").b,
                 reading<tracker_device_status_t>(
                     tracker_get_status,
                     [](const tracker_device_status_t& d) {
                         // Key 3 comes twice, "true" then "false", and the later value is the one
                         // expected in device_paused. "0x10" is read as hexadecimal and gives 16.
                         // Five pairs leave just three flags set, so the repeated key counts once
                         // and the "?" under key 4 adds none.
                         const int valid = d.power_save_active_valid + d.remote_wake_active_valid +
                                           d.device_paused_valid + d.exclusive_mode_valid +
                                           d.calibration_active_valid + d.calibration_id_valid + d.faults_valid +
                                           d.warnings_valid;
                         return std::to_string(d.device_paused) + " " + std::to_string(d.calibration_id) + " " +
                                d.faults + " valid " + std::to_string(valid);
                     }),
                 "0 16 hot valid 3"});
    c.push_back({"tracker_get_capabilities", 1350, 0x10006, Bytes{},
                 Wire().list(3).keyvalue(2, "true").keyvalue(4, "TRUE").keyvalue(9, "true").b,
                 reading<tracker_capabilities_t>(tracker_get_capabilities,
                                                 [](const tracker_capabilities_t& k) {
                                                     // Six digits in field order, so "001000" means that
                                                     // combined_gaze_point alone is set. The upper-case
                                                     // "TRUE" does not count as true, and the unknown key
                                                     // 9 is passed over without failing the reply. Unlike
                                                     // properties and status, this reply starts with a
                                                     // count of its pairs.
                                                     return std::to_string(k.enabled_eye) + std::to_string(k.capability_1) +
                                                            std::to_string(k.combined_gaze_point) +
                                                            std::to_string(k.per_eye_calibration) +
                                                            std::to_string(k.face_type) + std::to_string(k.capability_5);
                                                 }),
                 "001000"});
    // The reply repeats the requested key and has three zero fields before the value, so the value
    // must be taken from the last field, not the first string.
    c.push_back({"tracker_get_configuration_key", 1310, 0, Wire().str("serial").b,
                 Wire().prolog(6000, 5).str("serial").u32(0).u32(0).u32(0).str("KS1-42").b,
                 [](tracker_t* t, std::string& out) {
                     unsigned char value[TRACKER_CONFIGURATION_KEY_SIZE];
                     std::memset(value, 0xAB, sizeof value);
                     const tracker_error_t e = tracker_get_configuration_key(t, value, "serial");
                     // Only the first byte tells whether the buffer was written, which suffices
                     // for "KS1-42"; a value starting with 0xAB would look untouched. The cast
                     // reads up to a terminator, so the command has to write one.
                     if (value[0] != 0xAB) out = reinterpret_cast<const char*>(value);
                     return e;
                 },
                 "KS1-42"});
    return c;
}

}  // namespace tracker_test
