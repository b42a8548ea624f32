// Device commands: each is a row of the command table run through the shared
// request path, plus what it does with the response.
#include "tracker/tracker_commands.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "tracker/tracker_command_table.h"

namespace {

// Each public command here picks its row from a constant table, packs its parameters into an
// argument array and calls run. There admitted applies the pointer, version and size checks, and
// tracker_run_command then carries out the request. Commands that return data pass a reader, which
// copies values out of the response package into the caller's struct or feeds them to the caller's
// callback. The rows are looked up at compile time, so the table is the one place where opcodes,
// deadlines and version gates are set. Apart from the low-blink commands, which first enable an
// extension with a request of its own, a command makes one request and keeps no state here.
constexpr int64_t k3s = TRACKER_TIMEOUT_DEFAULT_US;
constexpr tracker_error_t kInternal = TRACKER_ERROR_INTERNAL;
constexpr tracker_error_t kInvalid = TRACKER_ERROR_INVALID_PARAMETER;

// Reading commands check the response against the request table and report a
// failure under their own name; writing commands pass the request's result on.
constexpr tracker_command_row_t reads(const char* name, uint32_t opcode, uint32_t gate = 0,
                                      int64_t timeout = k3s, tracker_error_t null_error = kInternal,
                                      tracker_null_check_t null_check = TRACKER_NULL_AFTER_GATE) {
    // The two trailing true values turn on the response check and the failure report. The readers
    // below index p->values and pick union members without testing them, so a command with a
    // reader needs a row built here: the check has to come before the reader. A null_error other
    // than the default also changes what a missing pointer returns, for instance
    // TRACKER_ERROR_INVALID_PARAMETER for tracker_get_frequencies.
    return {{name, opcode, timeout, gate, true, true}, null_error, null_check};
}
constexpr tracker_command_row_t writes(const char* name, uint32_t opcode, uint32_t gate = 0,
                                       int64_t timeout = k3s) {
    // Both flags are off, so nothing read from the response may be relied on by a command with
    // such a row. The null error still matters for writers that take a pointer:
    // tracker_set_device_name with a null name is refused with TRACKER_ERROR_INTERNAL, after the
    // version gate.
    return {{name, opcode, timeout, gate, false, false}, kInternal, TRACKER_NULL_AFTER_GATE};
}
// State switches report a failed request although they read nothing back.
constexpr tracker_command_row_t switches(const char* name, uint32_t opcode, uint32_t gate,
                                         int64_t timeout = k3s) {
    // The gate has no default here, so each switch has to state one;
    // tracker_diagnostics_dump_images passes 0 to be open to every protocol version.
    return {{name, opcode, timeout, gate, false, true}, kInternal, TRACKER_NULL_AFTER_GATE};
}

// Names must be unique, since both lookups return the first match, but opcodes may repeat: 1080
// serves two remove commands and 3100 both pause and resume, told apart by their arguments or
// gate. A gate is the last protocol version that is refused, not the first that is accepted, so
// 0x10003 means 0x10004 or newer. The order of the rows has no effect on the result of a lookup.
constexpr tracker_command_row_t kRows[] = {
    // device information and streams
    reads("tracker_get_device_info", 1420),
    reads("tracker_enumerate_stream_types", 1200),
    reads("tracker_enumerate_stream_type_columns", 1210),
    writes("tracker_stream_start", 1220),  // the nine start operations
    writes("tracker_stream_stop", 1230),   // the nine stop operations
    // geometry
    reads("tracker_get_display_area", 1430),
    writes("tracker_set_display_area", 1440),
    reads("tracker_display_area_writable", 1460, 0x10000),
    reads("tracker_get_lens_configuration", 1480, 0x10003),
    writes("tracker_set_lens_configuration", 1470, 0x10003),
    reads("tracker_lens_configuration_writable", 1485, 0x10003),
    // calibration
    writes("tracker_calibration_start", 1010),
    writes("tracker_calibration_start_ex", 1011),
    writes("tracker_calibration_stop", 1020),
    writes("tracker_calibration_clear", 1060),
    writes("tracker_calibration_add_point", 1030, 0, TRACKER_TIMEOUT_CALIBRATION_ADD_POINT_US),
    writes("tracker_calibration_add_point_3d", 1031, 0x10003, TRACKER_TIMEOUT_CALIBRATION_ADD_POINT_3D_US),
    reads("tracker_calibration_add_point_per_eye", 1032, 0x10007, TRACKER_TIMEOUT_CALIBRATION_ADD_POINT_3D_US),
    writes("tracker_calibration_remove_point", 1080),
    writes("tracker_calibration_remove_point_3d", 1081, 0x10003),
    writes("tracker_calibration_remove_point_per_eye", 1080, 0x10007),
    writes("tracker_calibration_compute_and_apply", 1070, 0, TRACKER_TIMEOUT_CALIBRATION_COMPUTE_US),
    reads("tracker_calibration_compute_and_apply_per_eye", 1071, 0x10007, TRACKER_TIMEOUT_CALIBRATION_COMPUTE_US),
    writes("tracker_calibration_apply", 1110, 0, TRACKER_TIMEOUT_CALIBRATION_APPLY_US),
    reads("tracker_calibration_retrieve", 1100, 0, TRACKER_TIMEOUT_CALIBRATION_RETRIEVE_US),
    // settings
    reads("tracker_enumerate_frequencies", 1670, 0, k3s, kInvalid),
    reads("tracker_get_frequencies", 1650, 0, k3s, kInvalid),
    writes("tracker_set_frequencies", 1660),
    reads("tracker_enumerate_output_frequencies", 1630, 0, k3s, kInvalid),
    reads("tracker_get_output_frequency", 1610),
    writes("tracker_set_output_frequency", 1620),
    reads("tracker_get_track_box", 1400),
    reads("tracker_get_device_name", 1700),
    writes("tracker_set_device_name", 1710),
    reads("tracker_get_illumination_mode", 2010),
    writes("tracker_set_illumination_mode", 2020),
    reads("tracker_enumerate_illumination_modes", 2030, 0, k3s, kInvalid),
    reads("tracker_get_face_type", 3300),
    writes("tracker_set_face_type", 3310),
    reads("tracker_enumerate_face_types", 3320, 0, k3s, kInvalid),
    reads("tracker_get_geometry_mounting", 2110, 0x10001),
    reads("tracker_get_enabled_eye", 3170, 0x10006, k3s, kInvalid, TRACKER_NULL_BEFORE_GATE),
    writes("tracker_set_enabled_eye", 3160, 0x10006),
    // extensions, custom commands, diagnostics
    reads("tracker_enumerate_extensions", 1810),
    reads("tracker_enumerate_enabled_extensions", 1820),
    writes("tracker_enable_extension", 1800),
    reads("tracker_get_lowblinkmode", 1920),
    writes("tracker_set_lowblinkmode", 1930),
    reads("tracker_send_custom_command", 5000, 0x10001, TRACKER_TIMEOUT_CUSTOM_COMMAND_US),
    switches("tracker_diagnostics_dump_images", 1500, 0, TRACKER_TIMEOUT_DIAGNOSTICS_US),
    reads("tracker_diagnostics_get_data", 1510, 0, TRACKER_TIMEOUT_DIAGNOSTICS_US),
    writes("tracker_force_frame_sequence", 3360),
    writes("tracker_set_algo_box_mode", 3361),
    // device state, properties, status, capabilities
    switches("tracker_pause_device", 3100, 0x10003),
    switches("tracker_resume_device", 3100, 0x10003),
    switches("tracker_power_save_activate", 3000, 0x10002),
    switches("tracker_power_save_deactivate", 3010, 0x10002),
    switches("tracker_remote_wake_activate", 3040, 0x10002),
    switches("tracker_remote_wake_deactivate", 3050, 0x10002),
    reads("tracker_get_properties", 1330, 0x10003),
    reads("tracker_get_status", 1490, 0x10003),
    reads("tracker_get_capabilities", 1350, 0x10006, k3s, kInvalid, TRACKER_NULL_BEFORE_GATE_SILENT),
    reads("tracker_get_configuration_key", 1310, 0, k3s, kInvalid),
};

// Stands in for strcmp, which cannot be used in a constant expression. The loop stops at the first
// difference or at the end of a, and the final comparison then holds only if both strings ended
// together. For "tracker_calibration_start" against "tracker_calibration_start_ex" it stops at the
// terminator and '_', so the shorter name does not match the longer one.
constexpr bool same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    // Reading b here stays within its bounds, because the loop moves on only past equal characters
    // that are not the terminator.
    return *a == *b;
}

// The row of `name`, found at compile time so that a misspelt name fails the build.
consteval const tracker_command_row_t& row(const char* name) {
    // The search costs nothing at run time: the call is replaced by a reference to an element of
    // kRows, which has static storage and therefore outlives every use. This also means that name
    // must be a constant; a name known only at run time goes through tracker_find_command.
    for (const tracker_command_row_t& r : kRows)
        if (same_name(r.command.name, name)) return r;
    // Reaching a throw stops the call from being a constant expression, and a consteval call has
    // to be one, so the compiler rejects it. Nothing is thrown at run time.
    throw "no such command";
}

// ------------------------------------------------------------ arguments

ktp_request_arg_t U(uint64_t v) { return {v, 0, 0.0, nullptr}; }
// The step through uint32_t keeps a negative number within 32 bits: -1 is stored as
// 0x00000000ffffffff, whereas a direct conversion to the 64-bit field would give
// 0xffffffffffffffff.
ktp_request_arg_t S(int32_t v) { return {static_cast<uint32_t>(v), 0, 0.0, nullptr}; }
// Carries floating-point arguments of either width; a float widens to double without losing any
// bits.
ktp_request_arg_t D(double v) { return {0, 0, v, nullptr}; }
// The argument holds the pointer itself and copies nothing, so the data must stay alive until run
// has returned. The count n is given for blobs and the column list; texts and points leave it at
// 0.
ktp_request_arg_t P(const void* p, uint64_t n = 0) { return {n, 0, 0.0, p}; }
// Both numbers travel in a single argument, so a pair takes up one element of the argument array
// and not two.
ktp_request_arg_t PAIR(uint32_t first, uint32_t second) { return {first, second, 0.0, nullptr}; }
// Gives the address of the point's first coordinate, inside the caller's own struct. The reference
// must be bound to a real point, which is why the setters test their struct pointer before they
// build the arguments.
const void* floats(const tracker_point3d_t& p) { return &p.x; }

// Folds everything that is neither left nor right into both. It is applied in both directions: to
// what a caller passes, so that a stray value never goes out, and to what the device answers, so
// that callers see one of three values.
uint32_t eye_selector(tracker_enabled_eye_t eye) {
    return eye == TRACKER_ENABLED_EYE_LEFT || eye == TRACKER_ENABLED_EYE_RIGHT ? eye
                                                                               : uint32_t{TRACKER_ENABLED_EYE_BOTH};
}

// Copies member by member because the response value and the public point are separate types;
// their layouts need not agree.
tracker_point3d_t point(const ktp_value_t& v) { return {v.value.point3d.x, v.value.point3d.y, v.value.point3d.z}; }

// ------------------------------------------------------------ the path

tracker_error_t refuse(tracker_t* tracker, const tracker_command_row_t& r) {
    // Leaves before the report. tracker_get_capabilities is the one row marked silent, so a null
    // output there gives its error without a message.
    if (r.null_check == TRACKER_NULL_BEFORE_GATE_SILENT) return r.null_error;
    return TRACKER_REPORT(tracker->logging, r.null_error, r.command.name);
}

bool gate_open(const tracker_t* tracker, const tracker_command_t& c) {
    // The comparison is strict. With a gate of 0x10006, protocol 0x10006 is refused and 0x10007
    // passes. A gate of 0 is tested first, so such a command passes whatever version the tracker
    // holds.
    return c.version_gate == 0 || tracker->protocol_version > c.version_gate;
}

// The checks before the request, in the row's order: a missing pointer argument
// around the version gate, then caller data too large for one blob. False with
// the command's result in *refusal when the request must not go out.
bool admitted(tracker_t* tracker, const tracker_command_row_t& r, bool arguments_given, size_t payload_size,
              tracker_error_t* refusal) {
    // The order of these tests is part of the behaviour. The null tracker comes first because all
    // later tests read from it, and it cannot be reported for want of a logger. On protocol
    // 0x10003, tracker_get_properties with a null output gives TRACKER_ERROR_NOT_SUPPORTED, since
    // its pointer check follows the gate; tracker_get_enabled_eye on the same tracker gives
    // TRACKER_ERROR_INVALID_PARAMETER, since its check comes first. A payload of exactly
    // UINT32_MAX bytes still passes.
    if (tracker == nullptr) *refusal = TRACKER_ERROR_INTERNAL;
    else if (!arguments_given && r.null_check != TRACKER_NULL_AFTER_GATE) *refusal = refuse(tracker, r);
    else if (!gate_open(tracker, r.command)) *refusal = TRACKER_ERROR_NOT_SUPPORTED;
    else if (!arguments_given) *refusal = refuse(tracker, r);
    else if (payload_size > UINT32_MAX)
        *refusal = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL, r.command.name);
    else return true;
    // Each branch that gets here has set *refusal; on success it is left unset, so callers must
    // not read it then.
    return false;
}

// The form for commands with a reader, which is called with the tracker and the response package.
// Readers often capture the command's parameters by reference and are temporaries of the calling
// expression, so they must not be kept beyond this call.
template <typename Read>
tracker_error_t run(tracker_t* tracker, const tracker_command_row_t& r, bool arguments_given,
                    const ktp_request_arg_t* args, Read&& read, size_t payload_size = 0) {
    tracker_error_t refusal;
    // When this refuses, the reader has not run, so the caller's output is untouched and no
    // callback has been called.
    if (!admitted(tracker, r, arguments_given, payload_size, &refusal)) return refusal;
    return tracker_run_command(tracker, r.command, args, std::forward<Read>(read), payload_size);
}

// The form without a reader. An explicit payload size must have the type size_t: then both
// overloads match equally well and this one wins because it is not a template. A plain int such as
// 0 would fit the template better and be taken for a reader, which does not compile.
tracker_error_t run(tracker_t* tracker, const tracker_command_row_t& r, bool arguments_given,
                    const ktp_request_arg_t* args, size_t payload_size = 0) {
    tracker_error_t refusal;
    if (!admitted(tracker, r, arguments_given, payload_size, &refusal)) return refusal;
    // The two null pointers fill the place of the reader, so a response is not looked at beyond
    // what the request path does itself.
    return tracker_run_command(tracker, r.command, args, nullptr, nullptr, payload_size);
}

// For commands that send nothing but their opcode; there is no pointer to miss, hence the fixed
// true.
tracker_error_t run(tracker_t* tracker, const tracker_command_row_t& r) { return run(tracker, r, true, nullptr); }

// A text read back into a caller's 64-byte buffer.
tracker_error_t read_text(tracker_t* tracker, const tracker_command_row_t& r, char (*out)[TRACKER_TEXT_SIZE]) {
    // The pointer test sits in the argument list and not around the call, so that admitted can
    // place it before or after the version gate as the row asks.
    return run(tracker, r, out != nullptr, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        // Since out points to a whole array, sizeof *out is the full buffer size and not that of a
        // pointer. Taking a plain char* here would break the limit without any warning.
        terminated_string_copy(*out, p->values[0].value.string, sizeof *out);
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t write_text(tracker_t* tracker, const tracker_command_row_t& r, const char* text) {
    // Building the argument from a null text does no harm, because the pointer is stored and not
    // followed; run refuses the command before the array is used.
    const ktp_request_arg_t args[] = {P(text)};
    return run(tracker, r, text != nullptr, args);
}

tracker_error_t enumerate_texts(tracker_t* tracker, const tracker_command_row_t& r, tracker_text_callback_t callback,
                                void* user_data) {
    // The callback runs once per entry, in the order of the response. An empty list gives no call
    // and still counts as success, so a caller cannot take the absence of calls for a failure.
    return run(tracker, r, callback != nullptr, nullptr, [&](tracker_t*, const ktp_package_t* p) {
        const auto& list = p->values[0].value.string_array;
        // The text is passed on from the response without a copy. A callback that wants to keep it
        // should copy it before it returns.
        for (uint32_t i = 0; i < list.count; ++i) callback(list.items[i], user_data);
        return TRACKER_ERROR_NO_ERROR;
    });
}

// Shared by the three commands that answer with raw bytes. The callback is called exactly once per
// response, also for an empty blob, which arrives with size 0. The bytes belong to the response
// package and are not copied here.
tracker_error_t deliver_blob(const ktp_package_t* p, tracker_bytes_callback_t callback, void* user_data) {
    const auto& blob = p->values[0].value.blob;
    callback(blob.data, static_cast<size_t>(blob.size), user_data);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t enumerate_extensions(tracker_t* tracker, const tracker_command_row_t& r,
                                     tracker_extension_callback_t callback, void* user_data) {
    // Serves both the list of all extensions and the list of enabled ones; the row passed in is
    // all that differs between them.
    return run(tracker, r, callback != nullptr, nullptr, [&](tracker_t*, const ktp_package_t* p) {
        const auto& list = p->values[0].value.extensions;
        for (uint32_t i = 0; i < list.count; ++i) {
            // One local record per entry, filled afresh and gone after the iteration. The callback
            // gets its address and must copy what it wants to keep.
            tracker_extension_t e;
            e.first = list.items[i].first;
            e.second = list.items[i].second;
            terminated_string_copy(e.name, list.items[i].name, sizeof e.name);
            // The numbering of the two types differs: the public third comes from the item's
            // fourth. Matching members by name would be wrong here.
            e.third = list.items[i].fourth;
            callback(&e, user_data);
        }
        return TRACKER_ERROR_NO_ERROR;
    });
}

// "true" or "false", nothing else.
bool read_flag(const char* text, int* out) {
    // The match is exact and case-sensitive, so "True", "1" and an empty text are rejected. On
    // rejection *out keeps its old value, which lets the callers set their valid mark only after a
    // true result.
    if (std::strcmp(text, "true") == 0) *out = 1;
    else if (std::strcmp(text, "false") == 0) *out = 0;
    else return false;
    return true;
}

// ------------------------------------------------------------ streams

constexpr uint32_t kIndexFromId[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 0, 11};
// Maps the device's stream index back to a public id, and undoes kIndexFromId for ids 0 to 9 and
// 11: id 4 goes out as index 5, and index 5 comes back as 4. Index 4 is the exception, as it gives
// id 13, which lies past the end of the other table and has no index of its own. A change to one
// table needs the matching change in the other.
constexpr tracker_stream_id_t kIdFromIndex[] = {0, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 11};

// All nine public start functions end here and share one row, so the stream index in the first
// argument is all that sets them apart.
tracker_error_t stream_start(tracker_t* tracker, tracker_stream_id_t stream) {
    // An empty column list asks for every column.
    const ktp_request_arg_t args[] = {U(tracker_stream_index_from_id(stream)), P(nullptr, 0)};
    return run(tracker, row("tracker_stream_start"), true, args);
}

// Takes the same index as the start request but no column list; the two argument arrays differ in
// length for that reason.
tracker_error_t stream_stop(tracker_t* tracker, tracker_stream_id_t stream) {
    const ktp_request_arg_t args[] = {U(tracker_stream_index_from_id(stream))};
    return run(tracker, row("tracker_stream_stop"), true, args);
}

}  // namespace

// Gives read access to the whole table. The count may be left out with a null pointer, and the
// returned array is static, so it stays valid for the life of the program and must not be freed.
const tracker_command_row_t* tracker_command_rows(size_t* count) {
    if (count != nullptr) *count = std::size(kRows);
    return kRows;
}

// The run-time counterpart of row: a linear search that answers null for an unknown name instead
// of failing the build. The stream functions are found under their shared rows, so
// "tracker_stream_start" is known here while "tracker_gaze_start" gives null.
const tracker_command_row_t* tracker_find_command(const char* name) {
    if (name == nullptr) return nullptr;
    for (const tracker_command_row_t& r : kRows)
        if (std::strcmp(r.command.name, name) == 0) return &r;
    return nullptr;
}

// The test for negative ids must come before the cast, which would turn -1 into a huge size. Ids
// beyond the table give 0, and so does id 10 through its entry; as 0 is also the index of id 0,
// the result alone does not show that an id was unknown.
uint32_t tracker_stream_index_from_id(tracker_stream_id_t stream) {
    return stream >= 0 && static_cast<size_t>(stream) < std::size(kIndexFromId) ? kIndexFromId[stream] : 0;
}

// The index is unsigned, so the upper bound is the only one to test. Indexes from 12 on become
// TRACKER_STREAM_UNDECODED, which keeps a stream type that this table does not know from being
// read past its end.
tracker_stream_id_t tracker_stream_id_from_index(uint32_t index) {
    return index < std::size(kIdFromIndex) ? kIdFromIndex[index] : TRACKER_STREAM_UNDECODED;
}

// ------------------------------------------------- device information, streams

tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* out) {
    // The four texts are identified by position alone: serial number, model, generation, firmware
    // version. Each copy is limited by the size of its own field, as the fields differ in length
    // (128, 64, 64 and 128 bytes).
    return run(tracker, row("tracker_get_device_info"), out != nullptr, nullptr,
               [out](tracker_t*, const ktp_package_t* p) {
                   const ktp_value_t* v = p->values;
                   terminated_string_copy(out->serial_number, v[0].value.string, sizeof out->serial_number);
                   terminated_string_copy(out->model, v[1].value.string, sizeof out->model);
                   terminated_string_copy(out->generation, v[2].value.string, sizeof out->generation);
                   terminated_string_copy(out->firmware_version, v[3].value.string, sizeof out->firmware_version);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker, tracker_stream_type_callback_t callback,
                                               void* user_data) {
    // Reports one record per stream type the device lists. A type whose index has no entry in the
    // table is still delivered, with TRACKER_STREAM_UNDECODED as its id, so a callback has to
    // expect several records with that same id.
    return run(tracker, row("tracker_enumerate_stream_types"), callback != nullptr, nullptr,
               [&](tracker_t*, const ktp_package_t* p) {
                   const auto& list = p->values[0].value.stream_types;
                   for (uint32_t i = 0; i < list.count; ++i) {
                       // The record lives for one iteration, and its name and description are
                       // copies, so the callback may read all of it but must not keep the pointer.
                       tracker_stream_type_t t;
                       t.id = tracker_stream_id_from_index(list.items[i].stream_index);
                       // Takes the item's fourth member unchanged; its value is not checked or
                       // interpreted here.
                       t.parameter = list.items[i].fourth;
                       terminated_string_copy(t.name, list.items[i].name, sizeof t.name);
                       terminated_string_copy(t.description, list.items[i].description, sizeof t.description);
                       callback(&t, user_data);
                   }
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_enumerate_stream_type_columns(tracker_t* tracker, tracker_stream_id_t stream,
                                                      tracker_stream_column_callback_t callback, void* user_data) {
    // The public id is turned into the device's index first. An id without an index asks for index
    // 0, so the columns that come back are then those of that index.
    const ktp_request_arg_t args[] = {U(tracker_stream_index_from_id(stream))};
    return run(tracker, row("tracker_enumerate_stream_type_columns"), callback != nullptr, args,
               [&](tracker_t*, const ktp_package_t* p) {
                   const auto& list = p->values[0].value.stream_columns;
                   for (uint32_t i = 0; i < list.count; ++i) {
                       tracker_stream_type_column_t c;
                       // Unlike the stream id, the column id is passed on as the device sent it,
                       // without a mapping table.
                       c.id = list.items[i].column_id;
                       c.parameter1 = list.items[i].fourth;
                       c.parameter2 = list.items[i].fifth;
                       terminated_string_copy(c.name, list.items[i].name, sizeof c.name);
                       terminated_string_copy(c.description, list.items[i].description, sizeof c.description);
                       callback(&c, user_data);
                   }
                   return TRACKER_ERROR_NO_ERROR;
               });
}

// Makes the start and stop function of one stream, pasting the name between tracker_ and the
// suffix: gaze gives tracker_gaze_start and tracker_gaze_stop. A search for the full function name
// therefore finds no definition; look for the first macro argument instead.
#define TRACKER_STREAM_PAIR(name, stream)                                                         \
    tracker_error_t tracker_##name##_start(tracker_t* tracker) { return stream_start(tracker, stream); } \
    tracker_error_t tracker_##name##_stop(tracker_t* tracker) { return stream_stop(tracker, stream); }

// Each line here defines two functions with the signatures that the headers declare. The name and
// the stream constant must belong together, as the compiler would accept a mismatched pair.
TRACKER_STREAM_PAIR(gaze, TRACKER_STREAM_GAZE)
TRACKER_STREAM_PAIR(image, TRACKER_STREAM_IMAGE)
TRACKER_STREAM_PAIR(clean_ir, TRACKER_STREAM_CLEAN_IR)
TRACKER_STREAM_PAIR(presence, TRACKER_STREAM_PRESENCE)
TRACKER_STREAM_PAIR(wearable, TRACKER_STREAM_WEARABLE)
TRACKER_STREAM_PAIR(custom_stream, TRACKER_STREAM_CUSTOM)
TRACKER_STREAM_PAIR(diagnostics_image, TRACKER_STREAM_DIAGNOSTICS_IMAGE)
TRACKER_STREAM_PAIR(digital_syncport_data, TRACKER_STREAM_DIGITAL_SYNCPORT)
TRACKER_STREAM_PAIR(image_collection, TRACKER_STREAM_IMAGE_COLLECTION)
#undef TRACKER_STREAM_PAIR

// ------------------------------------------------------------ geometry

tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* out) {
    // The response carries three corners, in the fixed order top left, top right, bottom left. The
    // setter sends them in the same order, so an area that was read can be written back as it is.
    return run(tracker, row("tracker_get_display_area"), out != nullptr, nullptr,
               [out](tracker_t*, const ktp_package_t* p) {
                   out->top_left = point(p->values[0]);
                   out->top_right = point(p->values[1]);
                   out->bottom_left = point(p->values[2]);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area) {
    // The null case is split off because the array below takes addresses inside *area. It still
    // goes through run with false, so that a null tracker is noticed first and the refusal is
    // reported in the same way as elsewhere.
    if (area == nullptr) return run(tracker, row("tracker_set_display_area"), false, nullptr);
    // The request has a fourth argument besides the corners, an integer that is fixed at 0 here
    // and not offered to the caller.
    const ktp_request_arg_t args[] = {P(floats(area->top_left)), P(floats(area->top_right)),
                                      P(floats(area->bottom_left)), U(0)};
    return run(tracker, row("tracker_set_display_area"), true, args);
}

tracker_error_t tracker_display_area_writable(tracker_t* tracker, uint32_t* writable) {
    // The number is handed over as received, not reduced to 0 or 1, so callers should test it
    // against zero. The gate of 0x10000 means that protocol 0x10001 is the first to support the
    // question.
    return run(tracker, row("tracker_display_area_writable"), writable != nullptr, nullptr,
               [writable](tracker_t*, const ktp_package_t* p) {
                   *writable = p->values[0].value.u32;
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_get_lens_configuration(tracker_t* tracker, tracker_lens_configuration_t* out) {
    // Left comes before right, here and in the setter. The three lens commands share the gate
    // 0x10003, so a tracker that can be asked whether the lenses are writable can also be read and
    // written.
    return run(tracker, row("tracker_get_lens_configuration"), out != nullptr, nullptr,
               [out](tracker_t*, const ktp_package_t* p) {
                   out->left = point(p->values[0]);
                   out->right = point(p->values[1]);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_set_lens_configuration(tracker_t* tracker, const tracker_lens_configuration_t* configuration) {
    const tracker_command_row_t& r = row("tracker_set_lens_configuration");
    // Tested before the points are addressed, as in tracker_set_display_area. The refusal comes
    // after the gate: a null configuration on protocol 0x10003 gives TRACKER_ERROR_NOT_SUPPORTED,
    // and on 0x10004 TRACKER_ERROR_INTERNAL.
    if (configuration == nullptr) return run(tracker, r, false, nullptr);
    const ktp_request_arg_t args[] = {P(floats(configuration->left)), P(floats(configuration->right))};
    return run(tracker, r, true, args);
}

tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, uint32_t* writable) {
    // As with the display area, the raw number is passed on, and *writable is not written when the
    // checks refuse the request.
    return run(tracker, row("tracker_lens_configuration_writable"), writable != nullptr, nullptr,
               [writable](tracker_t*, const ktp_package_t* p) {
                   *writable = p->values[0].value.u32;
                   return TRACKER_ERROR_NO_ERROR;
               });
}

// ------------------------------------------------------------ calibration

tracker_error_t tracker_calibration_start(tracker_t* tracker) { return run(tracker, row("tracker_calibration_start")); }

// Has an opcode of its own, 1011 against 1010 for the plain start, because it carries an eye
// argument. An eye value that is neither left nor right starts a calibration of both.
tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye) {
    const ktp_request_arg_t args[] = {U(eye_selector(eye))};
    return run(tracker, row("tracker_calibration_start_ex"), true, args);
}

tracker_error_t tracker_calibration_stop(tracker_t* tracker) { return run(tracker, row("tracker_calibration_stop")); }

tracker_error_t tracker_calibration_clear(tracker_t* tracker) { return run(tracker, row("tracker_calibration_clear")); }

tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y) {
    // The argument order is x, y, eye. The eye is fixed to both here; choosing one takes the
    // per-eye command, which has another opcode and a version gate. The row gives this request its
    // own deadline in place of the default one.
    const ktp_request_arg_t args[] = {D(x), D(y), U(TRACKER_ENABLED_EYE_BOTH)};
    return run(tracker, row("tracker_calibration_add_point"), true, args);
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z) {
    // The depth goes between y and the eye, which moves the eye to the fourth place. The arguments
    // must stay in step with opcode 1031 and cannot be shared with the two-dimensional request.
    const ktp_request_arg_t args[] = {D(x), D(y), D(z), U(TRACKER_ENABLED_EYE_BOTH)};
    return run(tracker, row("tracker_calibration_add_point_3d"), true, args);
}

tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y, tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* collected_eye) {
    // Sends the same three arguments as the plain two-dimensional command, but under opcode 1032,
    // whose answer names an eye. That answer is why the row is a reading one and why collected_eye
    // is required.
    const ktp_request_arg_t args[] = {D(x), D(y), U(eye_selector(eye))};
    // The answer is folded like the request, so *collected_eye ends up as left, right or both. It
    // need not equal the eye that was asked for, and callers should look at it.
    return run(tracker, row("tracker_calibration_add_point_per_eye"), collected_eye != nullptr, args,
               [collected_eye](tracker_t*, const ktp_package_t* p) {
                   *collected_eye = eye_selector(p->values[0].value.u32);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y) {
    // The eye is sent as both, in the same form as when the point was added. The per-eye command
    // below uses the same opcode, 1080, and the same argument layout, so a change to this layout
    // has to be made in both.
    const ktp_request_arg_t args[] = {D(x), D(y), U(TRACKER_ENABLED_EYE_BOTH)};
    return run(tracker, row("tracker_calibration_remove_point"), true, args);
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y, float z) {
    // Matches the argument layout of the three-dimensional add command: x, y, z, then the eye,
    // fixed to both.
    const ktp_request_arg_t args[] = {D(x), D(y), D(z), U(TRACKER_ENABLED_EYE_BOTH)};
    return run(tracker, row("tracker_calibration_remove_point_3d"), true, args);
}

tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye) {
    // Differs from tracker_calibration_remove_point in the eye value and in the gate of 0x10007,
    // not in the opcode. The separate row is what keeps the single-eye form away from older
    // trackers, which the plain command still serves.
    const ktp_request_arg_t args[] = {D(x), D(y), U(eye_selector(eye))};
    return run(tracker, row("tracker_calibration_remove_point_per_eye"), true, args);
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker) {
    // Reports success or failure of the request and nothing about the eyes. The row replaces the
    // three-second default with a deadline meant for the computation.
    return run(tracker, row("tracker_calibration_compute_and_apply"));
}

tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker, tracker_enabled_eye_t* computed_eye) {
    // Uses opcode 1071, which answers with an eye, where the plain command uses 1070. It therefore
    // needs the output pointer, and a null one stops the command before any computation is
    // requested.
    return run(tracker, row("tracker_calibration_compute_and_apply_per_eye"), computed_eye != nullptr, nullptr,
               [computed_eye](tracker_t*, const ktp_package_t* p) {
                   *computed_eye = eye_selector(p->values[0].value.u32);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size) {
    // The size is given twice, and both must agree: here it describes the blob for the request,
    // and as payload_size below it lets admitted turn away more than UINT32_MAX bytes.
    const ktp_request_arg_t args[] = {P(data, size)};
    // A null pointer is refused even when size is 0, so an empty calibration still needs a valid
    // address.
    return run(tracker, row("tracker_calibration_apply"), data != nullptr, args, size);
}

tracker_error_t tracker_calibration_retrieve(tracker_t* tracker, tracker_bytes_callback_t callback, void* user_data) {
    // Hands the calibration over as one block of bytes, which is the form that
    // tracker_calibration_apply takes. The callback has to copy it to keep it.
    return run(tracker, row("tracker_calibration_retrieve"), callback != nullptr, nullptr,
               [&](tracker_t*, const ktp_package_t* p) { return deliver_blob(p, callback, user_data); });
}

// ------------------------------------------------------------ settings

tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker, tracker_frequency_pair_callback_t callback,
                                              void* user_data) {
    // The two numbers of each pair change places on the way out: a pair received as first 60 and
    // second 250 reaches the callback as (250, 60). tracker_get_frequencies makes the same
    // exchange, so values from both can be compared directly, and a change to one must be made in
    // the other.
    return run(tracker, row("tracker_enumerate_frequencies"), callback != nullptr, nullptr,
               [&](tracker_t*, const ktp_package_t* p) {
                   const auto& list = p->values[0].value.u32_pairs;
                   for (uint32_t i = 0; i < list.count; ++i)
                       callback(list.items[i].second, list.items[i].first, user_data);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_get_frequencies(tracker_t* tracker, uint32_t* first, uint32_t* second) {
    // Both pointers are required; if either is null, neither is written and the result is
    // TRACKER_ERROR_INVALID_PARAMETER. The reader stores the pair's second number in *first, in
    // line with the enumeration above.
    return run(tracker, row("tracker_get_frequencies"), first != nullptr && second != nullptr, nullptr,
               [=](tracker_t*, const ktp_package_t* p) {
                   *first = p->values[0].value.u32_pair.second;
                   *second = p->values[0].value.u32_pair.first;
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_set_frequencies(tracker_t* tracker, uint32_t first, uint32_t second) {
    const ktp_request_arg_t args[] = {PAIR(first, second)};
    return run(tracker, row("tracker_set_frequencies"), true, args);
}

tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker, tracker_frequency_callback_t callback,
                                                     void* user_data) {
    // Calls back once per frequency in the order received, without sorting or removing duplicates.
    // A null callback gives TRACKER_ERROR_INVALID_PARAMETER, unlike the getter below, whose row
    // keeps the internal error.
    return run(tracker, row("tracker_enumerate_output_frequencies"), callback != nullptr, nullptr,
               [&](tracker_t*, const ktp_package_t* p) {
                   const auto& list = p->values[0].value.float_array;
                   for (uint32_t i = 0; i < list.count; ++i) callback(list.items[i], user_data);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* frequency) {
    // Reads a float, while the setter sends the same quantity as a double; the request and the
    // response use different value types for it.
    return run(tracker, row("tracker_get_output_frequency"), frequency != nullptr, nullptr,
               [frequency](tracker_t*, const ktp_package_t* p) {
                   *frequency = p->values[0].value.f32;
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency) {
    // No range check is made here, so an unsuitable frequency is for the device to refuse, and its
    // refusal comes back as the result.
    const ktp_request_arg_t args[] = {D(frequency)};
    return run(tracker, row("tracker_set_output_frequency"), true, args);
}

tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* out) {
    // The number of corners comes from the public struct, and corner i is simply value i of the
    // response. The array length must therefore not exceed the number of values that the response
    // check guarantees.
    return run(tracker, row("tracker_get_track_box"), out != nullptr, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        for (size_t i = 0; i < std::size(out->corners); ++i) out->corners[i] = point(p->values[i]);
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*name)[TRACKER_NAME_SIZE]) {
    // The call compiles only because TRACKER_NAME_SIZE and TRACKER_TEXT_SIZE are equal: a pointer
    // to an array of another length would not convert. Changing one constant alone breaks the
    // build here, before it can spoil the copy.
    return read_text(tracker, row("tracker_get_device_name"), name);
}

tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name) {
    // A null name is refused as TRACKER_ERROR_INTERNAL. An empty name is not null and goes out
    // like any other.
    return write_text(tracker, row("tracker_set_device_name"), name);
}

tracker_error_t tracker_get_illumination_mode(tracker_t* tracker, char (*mode)[TRACKER_TEXT_SIZE]) {
    // Modes are exchanged as texts and not as numbers; the texts to expect are those that
    // tracker_enumerate_illumination_modes lists.
    return read_text(tracker, row("tracker_get_illumination_mode"), mode);
}

tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* mode) {
    // The text is not compared with the enumerated modes first, so an unknown mode costs a request
    // and is answered by the device.
    return write_text(tracker, row("tracker_set_illumination_mode"), mode);
}

tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker, tracker_text_callback_t callback,
                                                     void* user_data) {
    return enumerate_texts(tracker, row("tracker_enumerate_illumination_modes"), callback, user_data);
}

tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*face_type)[TRACKER_TEXT_SIZE]) {
    // Works on the same terms as the illumination mode: a text of limited length in, no
    // interpretation here.
    return read_text(tracker, row("tracker_get_face_type"), face_type);
}

tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* face_type) {
    return write_text(tracker, row("tracker_set_face_type"), face_type);
}

tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_text_callback_t callback, void* user_data) {
    return enumerate_texts(tracker, row("tracker_enumerate_face_types"), callback, user_data);
}

tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker, tracker_geometry_mounting_t* out) {
    // The five values have mixed types, so each position must be read through the right union
    // member: one integer, two floats, then two points. Reordering the lines is harmless, but
    // changing an index without its member would read the wrong kind of data.
    return run(tracker, row("tracker_get_geometry_mounting"), out != nullptr, nullptr,
               [out](tracker_t*, const ktp_package_t* p) {
                   out->value1 = p->values[0].value.u32;
                   out->value2 = p->values[1].value.f32;
                   out->value3 = p->values[2].value.f32;
                   out->point1 = point(p->values[3]);
                   out->point2 = point(p->values[4]);
                   return TRACKER_ERROR_NO_ERROR;
               });
}

tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* eye) {
    // The null check runs before the gate in this row, so a null pointer gives
    // TRACKER_ERROR_INVALID_PARAMETER even on a tracker too old for the command.
    return run(tracker, row("tracker_get_enabled_eye"), eye != nullptr, nullptr, [eye](tracker_t*, const ktp_package_t* p) {
        *eye = eye_selector(p->values[0].value.u32);
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye) {
    // Any value other than left or right enables both eyes, so a wrong argument is not refused but
    // widened.
    const ktp_request_arg_t args[] = {U(eye_selector(eye))};
    return run(tracker, row("tracker_set_enabled_eye"), true, args);
}

// ------------------------------------------ extensions and diagnostics

tracker_error_t tracker_enumerate_extensions(tracker_t* tracker, tracker_extension_callback_t callback,
                                             void* user_data) {
    // Lists what the device offers; tracker_enumerate_enabled_extensions takes the same path under
    // opcode 1820 and lists what is switched on.
    return enumerate_extensions(tracker, row("tracker_enumerate_extensions"), callback, user_data);
}

tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker, tracker_extension_callback_t callback,
                                                     void* user_data) {
    return enumerate_extensions(tracker, row("tracker_enumerate_enabled_extensions"), callback, user_data);
}

tracker_error_t tracker_enable_extension(tracker_t* tracker, uint32_t extension_id) {
    // The id is sent unchecked. Nothing is remembered about it here, so asking twice sends two
    // requests.
    const ktp_request_arg_t args[] = {U(extension_id)};
    return run(tracker, row("tracker_enable_extension"), true, args);
}

namespace {

// The low-blink mode lives in extension 1, enabled by a command of its own first.
constexpr uint32_t kLowBlinkExtension = 1;

// Runs a complete command, with its own checks, lock and deadline, before the caller's command
// starts. The two are not one unit: another thread's command may come between them. The caller's
// name is passed along so that a failure is tied to the low-blink command and not only to the
// extension.
tracker_error_t enable_low_blink(tracker_t* tracker, const char* name) {
    return TRACKER_RELAY(tracker->logging, tracker_enable_extension(tracker, kLowBlinkExtension), name);
}

}  // namespace

tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, uint32_t* mode) {
    const tracker_command_row_t& r = row("tracker_get_lowblinkmode");
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // Refused here and not left to run, because run comes after the extension has been enabled;
    // otherwise a call with a null mode would already have changed the device. The null tracker is
    // tested before it since refuse needs the logging.
    if (mode == nullptr) return refuse(tracker, r);
    const tracker_error_t enabled = enable_low_blink(tracker, r.command.name);
    // Without the extension the mode is not requested at all, and the error of the first step
    // becomes the result.
    if (enabled != TRACKER_ERROR_NO_ERROR) return enabled;
    return run(tracker, r, true, nullptr, [mode](tracker_t*, const ktp_package_t* p) {
        *mode = p->values[0].value.u32;
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, uint32_t mode) {
    const tracker_command_row_t& r = row("tracker_set_lowblinkmode");
    // Needed ahead of run, since enable_low_blink reads the tracker's logging before any other
    // check is made.
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    const tracker_error_t enabled = enable_low_blink(tracker, r.command.name);
    // The mode is not sent when enabling fails. If enabling works and the second request fails,
    // the extension remains enabled, as nothing here undoes it.
    if (enabled != TRACKER_ERROR_NO_ERROR) return enabled;
    const ktp_request_arg_t args[] = {U(mode)};
    return run(tracker, r, true, args);
}

tracker_error_t tracker_send_custom_command(tracker_t* tracker, const void* data, size_t size,
                                            tracker_bytes_callback_t callback, void* user_data) {
    // The data is sent as an opaque block with its length. Both data and callback are required, so
    // a command without content still needs a valid pointer, and a caller that does not care for
    // the answer still needs a callback.
    const ktp_request_arg_t args[] = {P(data, size)};
    return run(
        tracker, row("tracker_send_custom_command"), data != nullptr && callback != nullptr, args,
        [&](tracker_t*, const ktp_package_t* p) { return deliver_blob(p, callback, user_data); }, size);
}

tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second) {
    // The casts keep negative numbers within 32 bits, with the same effect as S: -1 goes out as
    // 4294967295.
    const ktp_request_arg_t args[] = {U(static_cast<uint32_t>(first)), U(static_cast<uint32_t>(second))};
    return run(tracker, row("tracker_diagnostics_dump_images"), true, args);
}

tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int selector, tracker_bytes_callback_t callback,
                                             void* user_data) {
    // The selector chooses what the device returns and is not checked here. The answer arrives in
    // a single callback, under the longer diagnostics deadline that the dump command also has.
    const ktp_request_arg_t args[] = {U(static_cast<uint32_t>(selector))};
    return run(tracker, row("tracker_diagnostics_get_data"), callback != nullptr, args,
               [&](tracker_t*, const ktp_package_t* p) { return deliver_blob(p, callback, user_data); });
}

tracker_error_t tracker_force_frame_sequence(tracker_t* tracker, int first, int second) {
    // Signed inputs go through S and so keep their 32-bit pattern; the first parameter is also the
    // first on the wire.
    const ktp_request_arg_t args[] = {S(first), S(second)};
    return run(tracker, row("tracker_force_frame_sequence"), true, args);
}

tracker_error_t tracker_set_algo_box_mode(tracker_t* tracker, int mode) {
    const ktp_request_arg_t args[] = {S(mode)};
    return run(tracker, row("tracker_set_algo_box_mode"), true, args);
}

// ---------------------------------------- state, properties, status

tracker_error_t tracker_pause_device(tracker_t* tracker) {
    // Pause and resume share opcode 3100, and this argument alone decides between them: 1 pauses,
    // 0 resumes. Each has its own row so that a failure is reported under the right name.
    const ktp_request_arg_t args[] = {U(1)};
    return run(tracker, row("tracker_pause_device"), true, args);
}

tracker_error_t tracker_resume_device(tracker_t* tracker) {
    const ktp_request_arg_t args[] = {U(0)};
    return run(tracker, row("tracker_resume_device"), true, args);
}

tracker_error_t tracker_power_save_activate(tracker_t* tracker) {
    // The power-save and remote-wake pairs differ from pause and resume in having one opcode for
    // each direction, 3000 and 3010 here, so no argument is needed.
    return run(tracker, row("tracker_power_save_activate"));
}

tracker_error_t tracker_power_save_deactivate(tracker_t* tracker) {
    return run(tracker, row("tracker_power_save_deactivate"));
}

tracker_error_t tracker_remote_wake_activate(tracker_t* tracker) {
    // Shares the gate 0x10002 with power save, so both features appear together from protocol
    // 0x10003 on.
    return run(tracker, row("tracker_remote_wake_activate"));
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker) {
    return run(tracker, row("tracker_remote_wake_deactivate"));
}

tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* out) {
    return run(tracker, row("tracker_get_properties"), out != nullptr, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        tracker_device_properties_t& d = *out;
        // The marks are cleared before the list is read, since the device may leave out any key. A
        // field whose mark is still 0 afterwards was not written and may hold whatever the caller
        // had there.
        d.platform_type_valid = d.property_1_valid = d.property_3_valid = d.property_4_valid = 0;
        d.gaze_hid_enabled_valid = d.property_7_valid = d.property_8_valid = d.property_9_valid = 0;
        d.property_10_valid = d.property_11_valid = 0;
        const auto& list = p->values[0].value.key_texts;
        for (uint32_t i = 0; i < list.count; ++i) {
            const char* text = list.items[i].text;
            // Text properties are stored in the switch itself. Boolean ones only set these two
            // pointers, so that the parsing and its error path are written once, below the switch.
            // Both must be reset for each entry, or a text entry would repeat the previous flag.
            int* flag = nullptr;
            int* flag_valid = nullptr;
            switch (list.items[i].key) {
                case 0: terminated_string_copy(d.platform_type, text, sizeof d.platform_type); d.platform_type_valid = 1; break;
                case 3: terminated_string_copy(d.property_3, text, sizeof d.property_3); d.property_3_valid = 1; break;
                case 4: terminated_string_copy(d.property_4, text, sizeof d.property_4); d.property_4_valid = 1; break;
                case 8: terminated_string_copy(d.property_8, text, sizeof d.property_8); d.property_8_valid = 1; break;
                case 9: terminated_string_copy(d.property_9, text, sizeof d.property_9); d.property_9_valid = 1; break;
                case 10: terminated_string_copy(d.property_10, text, sizeof d.property_10); d.property_10_valid = 1; break;
                case 11: terminated_string_copy(d.property_11, text, sizeof d.property_11); d.property_11_valid = 1; break;
                case 1: flag = &d.property_1; flag_valid = &d.property_1_valid; break;
                case 5: flag = &d.gaze_hid_enabled; flag_valid = &d.gaze_hid_enabled_valid; break;
                case 7: flag = &d.property_7; flag_valid = &d.property_7_valid; break;
                default: break;  // keys 2, 6 and above 11 have no field
            }
            // Ends the round for text properties, already stored, and for keys without a field,
            // which are skipped so that new keys do not make the command fail.
            if (flag == nullptr) continue;
            // One malformed flag fails the whole command. Entries read before it keep their values
            // and marks, so after an error the struct may be partly filled and should not be used.
            // If a key occurs twice, the later entry wins.
            if (!read_flag(text, flag)) return TRACKER_ERROR_INTERNAL;
            *flag_valid = 1;
        }
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* out) {
    return run(tracker, row("tracker_get_status"), out != nullptr, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        tracker_device_status_t& d = *out;
        // Same scheme as in tracker_get_properties: all marks go to 0 first, and each key that is
        // present sets its own. The struct is not cleared otherwise.
        d.power_save_active_valid = d.remote_wake_active_valid = d.device_paused_valid = 0;
        d.exclusive_mode_valid = d.calibration_active_valid = d.calibration_id_valid = 0;
        d.faults_valid = d.warnings_valid = 0;
        const auto& list = p->values[0].value.key_texts;
        for (uint32_t i = 0; i < list.count; ++i) {
            const char* text = list.items[i].text;
            int* flag = nullptr;
            int* flag_valid = nullptr;
            switch (list.items[i].key) {
                // Keys follow the device's numbering, not the order of the struct: 0 is remote
                // wake and 1 is power save, while the marks above start with power save.
                case 0: flag = &d.remote_wake_active; flag_valid = &d.remote_wake_active_valid; break;
                case 1: flag = &d.power_save_active; flag_valid = &d.power_save_active_valid; break;
                case 2: flag = &d.exclusive_mode; flag_valid = &d.exclusive_mode_valid; break;
                case 3: flag = &d.device_paused; flag_valid = &d.device_paused_valid; break;
                case 8: flag = &d.calibration_active; flag_valid = &d.calibration_active_valid; break;
                case 5: terminated_string_copy(d.faults, text, sizeof d.faults); d.faults_valid = 1; break;
                case 6: terminated_string_copy(d.warnings, text, sizeof d.warnings); d.warnings_valid = 1; break;
                case 7:
                    // Base 0 lets the prefix choose the notation: "31" and "0x1F" both give 31,
                    // and "037" does too, as octal. Text without a leading number gives 0 and is
                    // still marked valid, so an id of 0 is not proof that the device sent one.
                    d.calibration_id = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
                    d.calibration_id_valid = 1;
                    break;
                default: break;  // key 4 and keys above 8 have no field
            }
            if (flag == nullptr) continue;
            // Fails on anything but "true" or "false", leaving the entries before it in place,
            // just as for the properties.
            if (!read_flag(text, flag)) return TRACKER_ERROR_INTERNAL;
            *flag_valid = 1;
        }
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* out) {
    return run(tracker, row("tracker_get_capabilities"), out != nullptr, nullptr, [out](tracker_t*, const ktp_package_t* p) {
        // The position in this array is the capability's key, so key 0 sets enabled_eye and key 4
        // sets face_type. The order must follow the device's keys and not the layout of the
        // struct; a new capability is added at the end.
        uint32_t* const flags[] = {&out->enabled_eye,         &out->capability_1, &out->combined_gaze_point,
                                   &out->per_eye_calibration, &out->face_type,    &out->capability_5};
        // There are no valid marks here: a capability that the device does not mention reads as 0,
        // the same as one it denies.
        for (uint32_t* flag : flags) *flag = 0;
        // More lenient than the two readers above. Keys from 6 on are ignored, and any text other
        // than "true" counts as 0 instead of failing the command, so a capability is claimed only
        // when the device states it plainly.
        const auto& list = p->values[0].value.key_texts;
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.items[i].key < std::size(flags))
                *flags[list.items[i].key] = std::strcmp(list.items[i].text, "true") == 0 ? 1 : 0;
        return TRACKER_ERROR_NO_ERROR;
    });
}

tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char value[TRACKER_CONFIGURATION_KEY_SIZE],
                                              const char* key_name) {
    const ktp_request_arg_t args[] = {P(key_name)};
    // Both pointers are tested together, so the result does not show which was missing. The name
    // goes out as a text argument, without a length.
    return run(tracker, row("tracker_get_configuration_key"), value != nullptr && key_name != nullptr, args,
               [value](tracker_t*, const ktp_package_t* p) {
                   // The parameter value is really a pointer despite its array form, so sizeof
                   // value would not give the key's length. The constant is used instead, and this
                   // check ties it to the size of the response field.
                   static_assert(TRACKER_CONFIGURATION_KEY_SIZE == sizeof p->values[0].value.config_key);
                   // Copies the full fixed length as raw bytes. No terminator is added, so the
                   // result must not be treated as a string.
                   std::memcpy(value, p->values[0].value.config_key, TRACKER_CONFIGURATION_KEY_SIZE);
                   return TRACKER_ERROR_NO_ERROR;
               });
}
