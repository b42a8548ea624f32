// The legacy command set against the simulated tracker: one table of commands,
// each with the request it must put on the wire, a reply written by hand and
// what the command must read back from it, the protocol version it needs, and
// the error each device status gives. Then the edge cases the table cannot say.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "tracker/tracker_command_table.h"
#include "tracker/tracker_commands.h"
#include "status_cases.h"
#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using clock_type = std::chrono::steady_clock;
using ktp_test::hex;

// ------------------------------------------------------------ rendering

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
std::string pt(const tracker_point3d_t& p) { return "(" + num(p.x) + "," + num(p.y) + "," + num(p.z) + ")"; }
std::string bytes_hex(const void* data, size_t size) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        s += b;
    }
    return s;
}

// Outputs start filled with 0xAB; a command that failed must leave them so.
template <typename T>
T filled() {
    T v;
    std::memset(static_cast<void*>(&v), 0xAB, sizeof v);
    return v;
}
template <typename T>
bool untouched(const T& v) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; ++i)
        if (b[i] != 0xAB) return false;
    return true;
}
template <typename T, typename Render>
std::string shown(const T& v, Render render) {
    return untouched(v) ? std::string() : render(v);
}

void add(std::string* s, const std::string& text) { *s += text + ";"; }
void on_text(const char* t, void* u) { add(static_cast<std::string*>(u), t); }
void on_bytes(const void* d, size_t n, void* u) { add(static_cast<std::string*>(u), bytes_hex(d, n)); }
void on_pair(uint32_t a, uint32_t b, void* u) { add(static_cast<std::string*>(u), std::to_string(a) + "/" + std::to_string(b)); }
void on_frequency(float f, void* u) { add(static_cast<std::string*>(u), num(f)); }
void on_extension(const tracker_extension_t* e, void* u) {
    add(static_cast<std::string*>(u), std::to_string(e->first) + ":" + std::to_string(e->second) + ":" + e->name + ":" +
                                          std::to_string(e->third));
}
void on_stream_type(const tracker_stream_type_t* t, void* u) {
    add(static_cast<std::string*>(u),
        std::to_string(t->id) + ":" + t->name + ":" + t->description + ":" + std::to_string(t->parameter));
}
void on_column(const tracker_stream_type_column_t* c, void* u) {
    add(static_cast<std::string*>(u), std::to_string(c->id) + ":" + c->name + ":" + c->description + ":" +
                                          std::to_string(c->parameter1) + ":" + std::to_string(c->parameter2));
}

// ------------------------------------------------------------ the table

using call_t = std::function<tracker_error_t(tracker_t*, std::string&)>;

struct command_case {
    std::string name;
    uint32_t opcode;                // the request its reply and status belong to
    uint32_t gate;                  // the version the tracker must have negotiated above; 0 none
    std::optional<Bytes> request;   // the request's fields behind the lead word, by hand
    Bytes reply;                    // the reply's fields, by hand
    call_t call;                    // runs the command and renders what it read back
    std::string expected;
};

struct text_out {
    char text[TRACKER_TEXT_SIZE];
};

// A command without outputs.
call_t plain(std::function<tracker_error_t(tracker_t*)> f) {
    return [f](tracker_t* t, std::string&) { return f(t); };
}

template <typename T, typename Call, typename Render>
call_t reading(Call call, Render render) {
    return [call, render](tracker_t* t, std::string& out) {
        T v = filled<T>();
        const tracker_error_t e = call(t, &v);
        out = shown(v, render);
        return e;
    };
}

template <typename Call>
call_t listing(Call call) {
    return [call](tracker_t* t, std::string& out) { return call(t, &out); };
}

Wire& u32_vector_empty(Wire& w) { return w.u8(23).be32(4).be32(0); }
Bytes subscribe(uint32_t wire) {
    Wire w;
    w.u32(wire);
    return u32_vector_empty(w).b;
}
Wire& stream_type(Wire& w, uint32_t wire, const std::string& name, const std::string& text, uint32_t p) {
    return w.prolog(5001, 4).u32(wire).str(name).str(text).u32(p);
}

const tracker_display_area_t kArea = {{-1.5f, 2.f, 0.f}, {1.5f, 2.f, 0.f}, {-1.5f, -2.f, 0.25f}};
const tracker_lens_configuration_t kLens = {{-31.5f, 0.f, 1.f}, {32.25f, 0.f, 1.f}};
const Bytes kCalibrationData = {1, 2, 3, 250};

std::vector<command_case> command_cases() {
    std::vector<command_case> c;
    // -------- device information and streams
    c.push_back({"tracker_get_device_info", 1420, 0, Bytes{},
                 Wire().str("KS1-42").str("Model X").str("gen 2").str("1.2.3").b,
                 reading<tracker_device_info_t>(tracker_get_device_info,
                                                [](const tracker_device_info_t& i) {
                                                    return std::string(i.serial_number) + "|" + i.model + "|" +
                                                           i.generation + "|" + i.firmware_version;
                                                }),
                 "KS1-42|Model X|gen 2|1.2.3"});
    {
        Wire types;
        types.list(4);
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
    c.push_back({"tracker_enumerate_stream_type_columns", 1210, 0, Wire().u32(1284).b,
                 Wire().list(1).prolog(5000, 5).u32(41).str("openness").str("left").u32(8).u32(9).b,
                 listing([](tracker_t* t, std::string* s) {
                     return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_PRESENCE, on_column, s);
                 }),
                 "41:openness:left:8:9;"});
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
    for (const auto& p : pairs) {
        c.push_back({std::string("tracker_") + p.name + "_start", 1220, 0, subscribe(p.wire), {}, plain(p.start), ""});
        c.push_back({std::string("tracker_") + p.name + "_stop", 1230, 0, Wire().u32(p.wire).b, {}, plain(p.stop), ""});
    }
    // -------- geometry
    c.push_back({"tracker_get_display_area", 1430, 0, Bytes{},
                 Wire().point3d(1.5, 2, 3).point3d(-1, 0.5, 0).point3d(4, 5, -6).b,
                 reading<tracker_display_area_t>(tracker_get_display_area,
                                                 [](const tracker_display_area_t& a) {
                                                     return pt(a.top_left) + pt(a.top_right) + pt(a.bottom_left);
                                                 }),
                 "(1.5,2,3)(-1,0.5,0)(4,5,-6)"});
    c.push_back({"tracker_set_display_area", 1440, 0,
                 Wire().point3d(-1.5, 2, 0).point3d(1.5, 2, 0).point3d(-1.5, -2, 0.25).list(0, 12345).b, {},
                 plain([](tracker_t* t) { return tracker_set_display_area(t, &kArea); }), ""});
    c.push_back({"tracker_display_area_writable", 1460, 0x10000, Bytes{}, Wire().u32(1).b,
                 reading<uint32_t>(tracker_display_area_writable, [](uint32_t w) { return std::to_string(w); }), "1"});
    c.push_back({"tracker_get_lens_configuration", 1480, 0x10003, Bytes{}, Wire().point3d(-30, 1, 2).point3d(30, 1, 2).b,
                 reading<tracker_lens_configuration_t>(
                     tracker_get_lens_configuration,
                     [](const tracker_lens_configuration_t& l) { return pt(l.left) + pt(l.right); }),
                 "(-30,1,2)(30,1,2)"});
    c.push_back({"tracker_set_lens_configuration", 1470, 0x10003, Wire().point3d(-31.5, 0, 1).point3d(32.25, 0, 1).b, {},
                 plain([](tracker_t* t) { return tracker_set_lens_configuration(t, &kLens); }), ""});
    c.push_back({"tracker_lens_configuration_writable", 1485, 0x10003, Bytes{}, Wire().u32(0).b,
                 reading<uint32_t>(tracker_lens_configuration_writable, [](uint32_t w) { return std::to_string(w); }),
                 "0"});
    // -------- calibration
    c.push_back({"tracker_calibration_start", 1010, 0, Bytes{}, {}, plain(tracker_calibration_start), ""});
    c.push_back({"tracker_calibration_start_ex", 1011, 0, Wire().u32(2).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_start_ex(t, 2); }), ""});
    c.push_back({"tracker_calibration_stop", 1020, 0, Bytes{}, {}, plain(tracker_calibration_stop), ""});
    c.push_back({"tracker_calibration_clear", 1060, 0, Bytes{}, {}, plain(tracker_calibration_clear), ""});
    c.push_back({"tracker_calibration_add_point", 1030, 0, Wire().f22(0.25).f22(0.75).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_add_point(t, 0.25f, 0.75f); }), ""});
    c.push_back({"tracker_calibration_add_point_3d", 1031, 0x10003, Wire().f22(1).f22(-2).f22(600).u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_add_point_3d(t, 1, -2, 600); }), ""});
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
    c.push_back({"tracker_calibration_remove_point_per_eye", 1080, 0x10007, Wire().f22(0.25).f22(0.75).u32(2).b, {},
                 plain([](tracker_t* t) { return tracker_calibration_remove_point_per_eye(t, 0.25f, 0.75f, 2); }), ""});
    c.push_back({"tracker_calibration_compute_and_apply", 1070, 0, Bytes{}, {},
                 plain(tracker_calibration_compute_and_apply), ""});
    c.push_back({"tracker_calibration_compute_and_apply_per_eye", 1071, 0x10007, Bytes{}, Wire().u32(1).b,
                 reading<tracker_enabled_eye_t>(tracker_calibration_compute_and_apply_per_eye,
                                                [](tracker_enabled_eye_t e) { return std::to_string(e); }),
                 "1"});
    c.push_back({"tracker_calibration_apply", 1110, 0, Wire().blob(kCalibrationData).b, {},
                 plain([](tracker_t* t) {
                     return tracker_calibration_apply(t, kCalibrationData.data(), kCalibrationData.size());
                 }),
                 ""});
    c.push_back({"tracker_calibration_retrieve", 1100, 0, Bytes{}, Wire().blob({9, 8, 7}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_calibration_retrieve(t, on_bytes, s); }),
                 "090807;"});
    // -------- settings
    c.push_back({"tracker_enumerate_frequencies", 1670, 0, Bytes{},
                 Wire().list(2).u32_pair(120, 60).u32_pair(250, 125).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_frequencies(t, on_pair, s); }),
                 "60/120;125/250;"});
    c.push_back({"tracker_get_frequencies", 1650, 0, Bytes{}, Wire().u32_pair(120, 60).b,
                 [](tracker_t* t, std::string& out) {
                     uint32_t first = 0xABABABAB, second = 0xABABABAB;
                     const tracker_error_t e = tracker_get_frequencies(t, &first, &second);
                     if (first != 0xABABABAB || second != 0xABABABAB)
                         out = std::to_string(first) + " " + std::to_string(second);
                     return e;
                 },
                 "60 120"});
    c.push_back({"tracker_set_frequencies", 1660, 0, Wire().u32_pair(120, 60).b, {},
                 plain([](tracker_t* t) { return tracker_set_frequencies(t, 60, 120); }), ""});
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
    const auto text = [](const text_out& t) { return std::string(t.text); };
    c.push_back({"tracker_get_device_name", 1700, 0, Bytes{}, Wire().str(std::string(80, 'n')).b,
                 reading<text_out>([](tracker_t* t, text_out* o) { return tracker_get_device_name(t, &o->text); }, text),
                 std::string(63, 'n')});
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
    c.push_back({"tracker_get_geometry_mounting", 2110, 0x10001, Bytes{},
                 Wire().u32(4).f16(0.5).f16(-20).point3d(1, 2, 3).point3d(4, 5, 6).b,
                 reading<tracker_geometry_mounting_t>(tracker_get_geometry_mounting,
                                                      [](const tracker_geometry_mounting_t& g) {
                                                          return std::to_string(g.value1) + " " + num(g.value2) + " " +
                                                                 num(g.value3) + " " + pt(g.point1) + pt(g.point2);
                                                      }),
                 "4 0.5 -20 (1,2,3)(4,5,6)"});
    c.push_back({"tracker_get_enabled_eye", 3170, 0x10006, Bytes{}, Wire().u32(7).b,
                 reading<tracker_enabled_eye_t>(tracker_get_enabled_eye,
                                                [](tracker_enabled_eye_t e) { return std::to_string(e); }),
                 "3"});
    c.push_back({"tracker_set_enabled_eye", 3160, 0x10006, Wire().u32(3).b, {},
                 plain([](tracker_t* t) { return tracker_set_enabled_eye(t, 0); }), ""});
    // -------- extensions, custom commands, diagnostics
    c.push_back({"tracker_enumerate_extensions", 1810, 0, Bytes{},
                 Wire().list(1).prolog(9000, 4).u32(1).u32(2).str(std::string(70, 'e')).u32(3).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_enumerate_extensions(t, on_extension, s); }),
                 "1:2:" + std::string(63, 'e') + ":3;"});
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
    c.push_back({"tracker_send_custom_command", 5000, 0x10001, Wire().blob({5, 6}).b, Wire().blob({7}).b,
                 listing([](tracker_t* t, std::string* s) {
                     const uint8_t data[] = {5, 6};
                     return tracker_send_custom_command(t, data, sizeof data, on_bytes, s);
                 }),
                 "07;"});
    c.push_back({"tracker_diagnostics_dump_images", 1500, 0, Wire().u32(3).u32(0xFFFFFFFF).b, {},
                 plain([](tracker_t* t) { return tracker_diagnostics_dump_images(t, 3, -1); }), ""});
    c.push_back({"tracker_diagnostics_get_data", 1510, 0, Wire().u32(2).b, Wire().blob({1, 1}).b,
                 listing([](tracker_t* t, std::string* s) { return tracker_diagnostics_get_data(t, 2, on_bytes, s); }),
                 "0101;"});
    c.push_back({"tracker_force_frame_sequence", 3360, 0, Wire().s32(-2).s32(5).b, {},
                 plain([](tracker_t* t) { return tracker_force_frame_sequence(t, -2, 5); }), ""});
    c.push_back({"tracker_set_algo_box_mode", 3361, 0, Wire().s32(1).b, {},
                 plain([](tracker_t* t) { return tracker_set_algo_box_mode(t, 1); }), ""});
    // -------- device state, properties, status, capabilities
    c.push_back({"tracker_pause_device", 3100, 0x10003, Wire().u32(1).b, {}, plain(tracker_pause_device), ""});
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
                                                     return std::to_string(k.enabled_eye) + std::to_string(k.capability_1) +
                                                            std::to_string(k.combined_gaze_point) +
                                                            std::to_string(k.per_eye_calibration) +
                                                            std::to_string(k.face_type) + std::to_string(k.capability_5);
                                                 }),
                 "001000"});
    c.push_back({"tracker_get_configuration_key", 1310, 0, Wire().str("serial").b,
                 Wire().prolog(6000, 5).str("serial").u32(0).u32(0).u32(0).str("KS1-42").b,
                 [](tracker_t* t, std::string& out) {
                     unsigned char value[TRACKER_CONFIGURATION_KEY_SIZE];
                     std::memset(value, 0xAB, sizeof value);
                     const tracker_error_t e = tracker_get_configuration_key(t, value, "serial");
                     if (value[0] != 0xAB) out = reinterpret_cast<const char*>(value);
                     return e;
                 },
                 "KS1-42"});
    return c;
}

// The row of the command table that serves a public command.
const tracker_command_row_t* row_for(const std::string& name) {
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_start") == 0 && name != "tracker_calibration_start")
        return tracker_find_command("tracker_stream_start");
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_stop") == 0 && name != "tracker_calibration_stop")
        return tracker_find_command("tracker_stream_stop");
    return tracker_find_command(name.c_str());
}

// Low-blink commands enable extension 1 with a request of their own first.
size_t requests_of(const command_case& c) { return c.opcode == 1920 || c.opcode == 1930 ? 2 : 1; }


class Commands : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(t.open()); }
    size_t sent() { return t.sim().requests().size(); }
    connected_tracker t{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::ValuesIn(kUrls), transport_name);

TEST_P(Commands, EachPutsItsRequestOnTheWireAndReadsItsReply) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        if (!c.reply.empty()) t.sim().set_reply_fields(c.opcode, c.reply);
        const size_t before = sent();
        std::string out;
        EXPECT_EQ(c.call(t.tracker(), out), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(out, c.expected);
        const auto requests = t.sim().requests();
        ASSERT_EQ(requests.size(), before + requests_of(c));
        const auto& last = requests.back();
        EXPECT_EQ(last.opcode, c.opcode);
        EXPECT_EQ(last.transaction_id, t.tracker()->transaction_counter);
        if (c.request) {
            EXPECT_EQ(last.packet, packet('Q', last.transaction_id, c.opcode, *c.request));
        }
        t.sim().clear_faults();
    }
}

TEST_P(Commands, RequestsWrittenOutByHand) {
    char id[16];
    // Calibration start: a bare 24-byte header.
    ASSERT_EQ(tracker_calibration_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id + "00000000 000003f2 00000000 00000000"));
    // The pair (60, 120) travels as (120, 60).
    ASSERT_EQ(tracker_set_frequencies(t.tracker(), 60, 120), TRACKER_ERROR_NO_ERROR);
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id +
                  "00000000 0000067c 00000000 0000001d 0000"
                  "05 00000004 00022af8 02 00000004 00000078 02 00000004 0000003c"));
    // Pause on a tracker above the gate: request 3100 with the value 1.
    ASSERT_EQ(tracker_pause_device(t.tracker()), TRACKER_ERROR_NO_ERROR);
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id + "00000000 00000c1c 00000000 0000000b 0000 02 00000004 00000001"));
}

TEST_P(Commands, EveryDeviceStatusGivesItsErrorAndLeavesTheOutputsAlone) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        for (const status_case& s : kFailingStatuses) {
            t.sim().set_status(c.opcode, s.word);
            std::string out;
            EXPECT_EQ(c.call(t.tracker(), out), s.error) << std::hex << s.word;
            EXPECT_EQ(out, "");
        }
        t.sim().clear_faults();
    }
}

TEST_P(Commands, ReadingCommandsReportAFailureUnderTheirNameAndWritingCommandsDoNot) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        const tracker_command_row_t* r = row_for(c.name);
        ASSERT_NE(r, nullptr);
        t.sim().set_status(c.opcode, 0x20000502);
        t.log().clear();
        std::string out;
        EXPECT_EQ(c.call(t.tracker(), out), TRACKER_ERROR_OPERATION_FAILED);
        EXPECT_EQ(t.log().contains(", " + c.name + " ("), r->command.report);
        t.sim().clear_faults();
    }
}

TEST_P(Commands, AShortDeadlineRunsOutForReal) {
    t.sim().set_silent(1620);
    const auto start = clock_type::now();
    EXPECT_EQ(tracker_set_output_frequency(t.tracker(), 60.0f), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2950));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    t.sim().clear_faults();
    char name[TRACKER_NAME_SIZE];
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
}

// ------------------------------------------------------------ the gates

class Gates : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

INSTANTIATE_TEST_SUITE_P(Versions, Gates,
                         ::testing::Combine(::testing::ValuesIn(kUrls),
                                            ::testing::Values(0x10000u, 0x10001u, 0x10002u, 0x10003u, 0x10004u,
                                                              0x10005u, 0x10006u, 0x10007u, 0x10008u)),
                         [](const auto& info) {
                             char b[48];
                             std::snprintf(b, sizeof b, "%s_%x",
                                           transport_name({std::get<0>(info.param), info.index}).c_str(),
                                           std::get<1>(info.param));
                             return std::string(b);
                         });

// Below its gate a command answers NOT_SUPPORTED and sends nothing; above it, the
// simulated tracker answers it from its own state.
TEST_P(Gates, ACommandBelowItsGateSendsNothing) {
    kavri_sim::sim_options options;
    options.protocol_version = std::get<1>(GetParam());
    connected_tracker t(std::get<0>(GetParam()), options);
    ASSERT_TRUE(t.open());
    size_t expected = t.sim().requests().size();
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        std::string out;
        const tracker_error_t e = c.call(t.tracker(), out);
        if (options.protocol_version > c.gate) {
            expected += requests_of(c);
            EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR);
        } else {
            EXPECT_EQ(e, TRACKER_ERROR_NOT_SUPPORTED);
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(t.sim().requests().size(), expected);
    }
    // A refused command is not logged.
    for (const auto& entry : t.log().entries) EXPECT_EQ(entry.message.find("NOT_SUPPORTED"), std::string::npos);
}

// ------------------------------------------------------------ deadlines

TEST(CommandTable, DeadlinesPerCommandKind) {
    const struct {
        const char* name;
        int64_t seconds;
    } longer[] = {
        {"tracker_calibration_add_point", 15},         {"tracker_calibration_add_point_3d", 10},
        {"tracker_calibration_add_point_per_eye", 10}, {"tracker_calibration_compute_and_apply", 30},
        {"tracker_calibration_compute_and_apply_per_eye", 30}, {"tracker_calibration_apply", 15},
        {"tracker_calibration_retrieve", 45},          {"tracker_send_custom_command", 15},
    };
    size_t count = 0;
    const tracker_command_row_t* rows = tracker_command_rows(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = rows[i].command.name;
        SCOPED_TRACE(name);
        int64_t expected = 3;
        for (const auto& l : longer)
            if (name == l.name) expected = l.seconds;
        if (name.rfind("tracker_diagnostics_", 0) == 0) {
            // A generous bound of minutes instead of none: a silent device would
            // otherwise hold the tracker, and every command thread, for ever.
            EXPECT_GE(rows[i].command.timeout_us, 60 * 1000000LL);
            EXPECT_LE(rows[i].command.timeout_us, 600 * 1000000LL);
        } else {
            EXPECT_EQ(rows[i].command.timeout_us, expected * 1000000);
        }
    }
    // Every public command has its row.
    for (const command_case& c : command_cases()) EXPECT_NE(row_for(c.name), nullptr) << c.name;
}

// ------------------------------------------------------------ arguments

TEST_P(Commands, MissingPointersAreRefusedBeforeAnythingIsSent) {
    const struct {
        const char* name;
        std::function<tracker_error_t(tracker_t*)> call;
        tracker_error_t error;
        bool logged;
    } cases[] = {
        {"device info", [](tracker_t* tr) { return tracker_get_device_info(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"stream types", [](tracker_t* tr) { return tracker_enumerate_stream_types(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"columns", [](tracker_t* tr) { return tracker_enumerate_stream_type_columns(tr, 1, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"display area", [](tracker_t* tr) { return tracker_get_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set display area", [](tracker_t* tr) { return tracker_set_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"writable", [](tracker_t* tr) { return tracker_display_area_writable(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens", [](tracker_t* tr) { return tracker_get_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set lens", [](tracker_t* tr) { return tracker_set_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens writable", [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        // Left unchecked elsewhere: refused rather than written through.
        {"collected eye", [](tracker_t* tr) { return tracker_calibration_add_point_per_eye(tr, 0.5f, 0.5f, 1, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"computed eye", [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"status", [](tracker_t* tr) { return tracker_get_status(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"apply", [](tracker_t* tr) { return tracker_calibration_apply(tr, nullptr, 4); }, TRACKER_ERROR_INTERNAL, true},
        {"retrieve", [](tracker_t* tr) { return tracker_calibration_retrieve(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"frequencies", [](tracker_t* tr) { return tracker_enumerate_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"first frequency",
         [](tracker_t* tr) {
             uint32_t second;
             return tracker_get_frequencies(tr, nullptr, &second);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"second frequency",
         [](tracker_t* tr) {
             uint32_t first;
             return tracker_get_frequencies(tr, &first, nullptr);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"output frequencies", [](tracker_t* tr) { return tracker_enumerate_output_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"output frequency", [](tracker_t* tr) { return tracker_get_output_frequency(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"track box", [](tracker_t* tr) { return tracker_get_track_box(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"name", [](tracker_t* tr) { return tracker_get_device_name(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set name", [](tracker_t* tr) { return tracker_set_device_name(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"illumination", [](tracker_t* tr) { return tracker_get_illumination_mode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set illumination", [](tracker_t* tr) { return tracker_set_illumination_mode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"illuminations", [](tracker_t* tr) { return tracker_enumerate_illumination_modes(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"face type", [](tracker_t* tr) { return tracker_get_face_type(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"set face type", [](tracker_t* tr) { return tracker_set_face_type(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"face types", [](tracker_t* tr) { return tracker_enumerate_face_types(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"mounting", [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"enabled eye", [](tracker_t* tr) { return tracker_get_enabled_eye(tr, nullptr); }, TRACKER_ERROR_INVALID_PARAMETER, true},
        {"extensions", [](tracker_t* tr) { return tracker_enumerate_extensions(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"enabled extensions", [](tracker_t* tr) { return tracker_enumerate_enabled_extensions(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"low blink", [](tracker_t* tr) { return tracker_get_lowblinkmode(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"custom data", [](tracker_t* tr) { return tracker_send_custom_command(tr, nullptr, 0, on_bytes, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"custom callback",
         [](tracker_t* tr) {
             const uint8_t d = 1;
             return tracker_send_custom_command(tr, &d, 1, nullptr, nullptr);
         },
         TRACKER_ERROR_INTERNAL, true},
        {"diagnostics", [](tracker_t* tr) { return tracker_diagnostics_get_data(tr, 0, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"properties", [](tracker_t* tr) { return tracker_get_properties(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"capabilities", [](tracker_t* tr) { return tracker_get_capabilities(tr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, false},
        {"key value", [](tracker_t* tr) { return tracker_get_configuration_key(tr, nullptr, "k"); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"key name",
         [](tracker_t* tr) {
             unsigned char v[TRACKER_CONFIGURATION_KEY_SIZE];
             return tracker_get_configuration_key(tr, v, nullptr);
         },
         TRACKER_ERROR_INVALID_PARAMETER, true},
    };
    const size_t before = sent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.log().clear();
        EXPECT_EQ(c.call(t.tracker()), c.error);
        EXPECT_EQ(t.log().size(), c.logged ? 1u : 0u);
        EXPECT_EQ(c.call(nullptr), TRACKER_ERROR_INTERNAL);
    }
    char name[TRACKER_NAME_SIZE];
    ASSERT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sent(), before + 1);
}

TEST_P(Commands, SomeNullChecksComeBeforeTheGate) {
    t.close();  // this test's device speaks an older protocol
    kavri_sim::sim_options options;
    options.protocol_version = 0x10001;
    connected_tracker old(GetParam(), options);
    ASSERT_TRUE(old.open());
    EXPECT_EQ(tracker_get_geometry_mounting(old.tracker(), nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_send_custom_command(old.tracker(), nullptr, 0, nullptr, nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_get_properties(old.tracker(), nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_get_enabled_eye(old.tracker(), nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    old.log().clear();
    EXPECT_EQ(tracker_get_capabilities(old.tracker(), nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(old.log().size(), 0u);
    EXPECT_EQ(old.sim().requests().size(), 1u);  // the negotiation only
}

// ------------------------------------------------------------ conversions

TEST_P(Commands, PropertyAndStatusTextsFollowTheTrueFalseRule) {
    tracker_device_properties_t props = filled<tracker_device_properties_t>();
    t.sim().set_reply_fields(1330, Wire().keyvalue(0, "Screen").keyvalue(1, "yes").keyvalue(3, "late").b);
    EXPECT_EQ(tracker_get_properties(t.tracker(), &props), TRACKER_ERROR_INTERNAL);
    EXPECT_STREQ(props.platform_type, "Screen");  // stored before the bad pair
    EXPECT_EQ(props.platform_type_valid, 1);
    EXPECT_EQ(props.property_1_valid, 0);
    EXPECT_EQ(props.property_3_valid, 0);
    EXPECT_TRUE(t.log().contains("tracker_get_properties"));

    // A long text arrives as the 119 characters the parser keeps.
    t.sim().set_reply_fields(1330, Wire().keyvalue(11, std::string(200, 'p')).keyvalue(8, std::string(100, 'q')).b);
    ASSERT_EQ(tracker_get_properties(t.tracker(), &props), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(props.property_11), std::string(119, 'p'));
    EXPECT_EQ(std::string(props.property_8), std::string(64, 'q'));
    EXPECT_EQ(props.platform_type_valid, 0);

    tracker_device_status_t status = filled<tracker_device_status_t>();
    t.sim().set_reply_fields(1490, Wire().keyvalue(7, "abc").keyvalue(1, "true").keyvalue(8, "TRUE").b);
    EXPECT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(status.calibration_id, 0u);
    EXPECT_EQ(status.calibration_id_valid, 1);
    EXPECT_EQ(status.power_save_active, 1);
    EXPECT_EQ(status.calibration_active_valid, 0);

    t.sim().set_reply_fields(1490, Wire().keyvalue(7, "010").keyvalue(6, std::string(20, 'w')).b);
    ASSERT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.calibration_id, 8u);  // octal
    EXPECT_EQ(std::string(status.warnings), std::string(20, 'w'));
    EXPECT_EQ(status.power_save_active_valid, 0);

    // No pairs: success, every flag cleared.
    t.sim().set_reply_fields(1490, {});
    ASSERT_EQ(tracker_get_status(t.tracker(), &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.calibration_id_valid + status.warnings_valid, 0);
}

TEST_P(Commands, AReplyOfTheWrongShapeFailsAndLeavesTheOutputAlone) {
    const struct {
        uint32_t opcode;
        Bytes reply;
        std::function<tracker_error_t(tracker_t*, bool*)> call;
    } cases[] = {
        {1420, Wire().str("a").str("b").str("c").b,
         [](tracker_t* tr, bool* same) {
             auto v = filled<tracker_device_info_t>();
             const tracker_error_t e = tracker_get_device_info(tr, &v);
             *same = untouched(v);
             return e;
         }},
        {1400, Wire().point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3).point3d(1, 2, 3)
                   .point3d(1, 2, 3).point3d(1, 2, 3).point2d(1, 2).b,
         [](tracker_t* tr, bool* same) {
             auto v = filled<tracker_track_box_t>();
             const tracker_error_t e = tracker_get_track_box(tr, &v);
             *same = untouched(v);
             return e;
         }},
        {1100, Wire().u32(3).b,
         [](tracker_t* tr, bool* same) {
             std::string s;
             const tracker_error_t e = tracker_calibration_retrieve(tr, on_bytes, &s);
             *same = s.empty();
             return e;
         }},
        {3170, Wire().str("left").b,
         [](tracker_t* tr, bool* same) {
             auto v = filled<tracker_enabled_eye_t>();
             const tracker_error_t e = tracker_get_enabled_eye(tr, &v);
             *same = untouched(v);
             return e;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        t.sim().set_reply_fields(c.opcode, c.reply);
        bool same = false;
        EXPECT_EQ(c.call(t.tracker(), &same), TRACKER_ERROR_INTERNAL);
        EXPECT_TRUE(same);
    }
}

// ------------------------------------------------------------ send buffer

struct failing_alloc {
    size_t refuse_size = 0;  // 0: refuse nothing
    size_t allocations = 0;
    static void* alloc(void* c, size_t size) {
        auto* self = static_cast<failing_alloc*>(c);
        if (size == self->refuse_size) return nullptr;
        ++self->allocations;
        return std::malloc(size);
    }
    static void release(void*, void* block) { std::free(block); }
};

TEST_P(Commands, CallerDataGrowsTheSendBufferOnce) {
    t.close();  // this test's tracker allocates through its own allocator
    connected_tracker own(GetParam());
    ASSERT_TRUE(own.start_sim());
    failing_alloc counter;
    const tracker_custom_alloc_t alloc = {&counter, failing_alloc::alloc, failing_alloc::release};
    ASSERT_EQ(own.create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    tracker_t* tr = own.tracker();

    // A send buffer that cannot grow: nothing sent, no transaction id taken.
    counter.refuse_size = 6024;
    const Bytes big(5000, 0x5a);
    const uint32_t id = tr->transaction_counter;
    const size_t before = own.sim().requests().size();
    EXPECT_EQ(tracker_calibration_apply(tr, big.data(), big.size()), TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(tracker_send_custom_command(tr, big.data(), big.size(), on_bytes, nullptr), TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(tr->send_buffer, tr->inline_send_buffer);
    EXPECT_EQ(tr->transaction_counter, id);
    EXPECT_EQ(own.sim().requests().size(), before);

    counter.refuse_size = 0;
    ASSERT_EQ(tracker_calibration_apply(tr, big.data(), big.size()), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tr->send_buffer_size, 6024u);
    EXPECT_EQ(own.sim().device().snapshot().calibration_data, big);
    const size_t allocations = counter.allocations;
    std::string echoed;
    const Bytes small(100, 0x11);
    ASSERT_EQ(tracker_send_custom_command(tr, small.data(), small.size(), on_bytes, &echoed), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(echoed, bytes_hex(small.data(), small.size()) + ";");
    EXPECT_EQ(tr->send_buffer_size, 6024u);
    EXPECT_EQ(counter.allocations, allocations);

    // An empty blob from a non-null pointer.
    const uint8_t nothing = 0;
    echoed.clear();
    ASSERT_EQ(tracker_send_custom_command(tr, &nothing, 0, on_bytes, &echoed), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(own.sim().requests().back().packet,
              packet('Q', tr->transaction_counter, 5000, Wire().blob({}).b));
    EXPECT_EQ(echoed, ";");
}

// ------------------------------------------------------------ low blink

TEST_P(Commands, LowBlinkNeedsItsExtensionFirst) {
    t.sim().set_status(1800, 0x20000509);
    uint32_t mode = 7;
    EXPECT_EQ(tracker_get_lowblinkmode(t.tracker(), &mode), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_set_lowblinkmode(t.tracker(), 1), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(mode, 7u);
    EXPECT_TRUE(t.sim().requests(1920).empty());
    EXPECT_TRUE(t.sim().requests(1930).empty());
    EXPECT_EQ(t.sim().requests(1800).size(), 2u);
    EXPECT_TRUE(t.log().contains("tracker_set_lowblinkmode"));
}

// ------------------------------------------------------------ the sim's state

TEST_P(Commands, SettingsReadBackWhatWasWritten) {
    tracker_t* tr = t.tracker();
    char text[TRACKER_TEXT_SIZE];
    ASSERT_EQ(tracker_set_device_name(tr, "Lab 3"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_device_name(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Lab 3");
    ASSERT_EQ(tracker_set_illumination_mode(tr, "Dark pupil"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_illumination_mode(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Dark pupil");
    EXPECT_EQ(tracker_set_illumination_mode(tr, "Disco"), TRACKER_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(tracker_set_face_type(tr, "Mask"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_face_type(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Mask");

    uint32_t first = 0, second = 0;
    ASSERT_EQ(tracker_set_frequencies(tr, 60, 250), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_frequencies(tr, &first, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(first, 60u);
    EXPECT_EQ(second, 250u);

    tracker_enabled_eye_t eye = 0;
    ASSERT_EQ(tracker_set_enabled_eye(tr, 2), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_enabled_eye(tr, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, 2u);

    tracker_lens_configuration_t lens{};
    ASSERT_EQ(tracker_set_lens_configuration(tr, &kLens), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_lens_configuration(tr, &lens), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(pt(lens.left) + pt(lens.right), pt(kLens.left) + pt(kLens.right));

    uint32_t mode = 0;
    ASSERT_EQ(tracker_set_lowblinkmode(tr, 1), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_lowblinkmode(tr, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 1u);

    tracker_device_status_t status{};
    ASSERT_EQ(tracker_pause_device(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_power_save_activate(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(tr, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 1);
    EXPECT_EQ(status.power_save_active, 1);
    EXPECT_EQ(status.remote_wake_active, 0);
    EXPECT_EQ(status.remote_wake_active_valid, 1);
    ASSERT_EQ(tracker_resume_device(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(tr, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 0);
}

TEST_P(Commands, ACalibrationRunsFromStartToRetrieveAndApply) {
    tracker_t* tr = t.tracker();
    ASSERT_EQ(tracker_calibration_start(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_add_point(tr, 0.1f, 0.1f), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_add_point(tr, 0.9f, 0.1f), TRACKER_ERROR_NO_ERROR);
    tracker_enabled_eye_t collected = 0;
    ASSERT_EQ(tracker_calibration_add_point_per_eye(tr, 0.5f, 0.5f, 1, &collected), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(collected, 1u);
    ASSERT_EQ(tracker_calibration_remove_point(tr, 0.9f, 0.1f), TRACKER_ERROR_NO_ERROR);
    auto state = t.sim().device().snapshot();
    EXPECT_TRUE(state.calibrating);
    ASSERT_EQ(state.points.size(), 2u);
    EXPECT_EQ(state.points[1].eye, 1u);
    ASSERT_EQ(tracker_calibration_compute_and_apply(tr), TRACKER_ERROR_NO_ERROR);

    std::string data;
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(data.rfind("4b5343414c02", 0), 0u) << data;  // the sim's tag and its two points
    ASSERT_EQ(tracker_calibration_stop(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_apply(tr, kCalibrationData.data(), kCalibrationData.size()), TRACKER_ERROR_NO_ERROR);
    data.clear();
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(data, bytes_hex(kCalibrationData.data(), kCalibrationData.size()) + ";");
    EXPECT_FALSE(t.sim().device().snapshot().calibrating);
}

}  // namespace
}  // namespace tracker_test
