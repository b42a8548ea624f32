/*
 * Moves property values between the PRP form used by callers and the form used by the platmod
 * module. A caller looks up a row by property id, then calls the row's get or set with a module, a
 * device and a property union; that function makes the module call, converts the data and returns
 * the module's error in PRP form. Getters receive into a local first and touch the caller's union
 * after success, so a failed read leaves it as it was. Nothing here keeps state or takes a lock,
 * and the table of rows is constant.
 */
#include "pris/device_properties.h"

#include <algorithm>
#include <cstring>

#include "pris/device_callbacks.h"
#include "pris/device_subscriptions.h"
#include "pris/pr_ipc_util.h"

namespace {

// Brings a module result into the PRP error set. Getters compare this mapped value, not the
// module's own code, with PRP_ERROR_ENUM_NO_ERROR before they write anything.
prp_error_enum_t mapped(platmod_error_t error) { return prp_error_enum_from_platmod_error(error); }

// Bounds a count reported by the module to the room in a PRP array. With room for 10, a count of
// 12 becomes 10 and -1 becomes 0. The room must not be negative, because std::clamp needs its
// lower bound to be no greater than its upper one.
int32_t clamped(int32_t count, int32_t room) { return std::clamp<int32_t>(count, 0, room); }

// The two overloads are picked by argument type, so the same call reads alike in getters and
// setters. Coordinates are copied as they are, with no change of unit, axis or origin.
prp_point3_t point(const platmod_point3d_t& p) { return {p.x, p.y, p.z}; }
platmod_point3d_t point(const prp_point3_t& p) { return {p.x, p.y, p.z}; }

// --- display area -------------------------------------------------------------------

prp_error_enum_t prp_property_get_display_area(platmod_t* module, platmod_device_handle_t device,
                                               prp_property_union_t* value) {
    // The module writes into this local, not into the caller's union, so a failed or partial read
    // cannot disturb a value the caller already holds.
    platmod_display_area_t area;
    std::memset(&area, 0, sizeof area);
    const prp_error_enum_t error = mapped(platmod_property_display_area_get(module, device, &area));
    if (error == PRP_ERROR_ENUM_NO_ERROR)
        value->display_area = {point(area.top_left), point(area.top_right), point(area.bottom_left)};
    return error;
}

prp_error_enum_t prp_property_set_display_area(platmod_t* module, platmod_device_handle_t device,
                                               const prp_property_union_t* value) {
    // The order of the three corners must match the member order of platmod_display_area_t,
    // because the initialiser is positional: top left, top right, bottom left.
    const platmod_display_area_t area = {point(value->display_area.top_left), point(value->display_area.top_right),
                                         point(value->display_area.bottom_left)};
    return mapped(platmod_property_display_area_set(module, device, &area));
}

// --- booleans -------------------------------------------------------------------------

typedef platmod_error_t (*bool_get_t)(platmod_t*, platmod_device_handle_t, platmod_bool_t*);
// Together with the getter type, this lets one helper serve all the boolean properties. A module
// function with another signature does not compile when it is passed in.
typedef platmod_error_t (*bool_set_t)(platmod_t*, platmod_device_handle_t, platmod_bool_t);

// Runs a module getter and converts its flag to bool. The out pointer aims straight into the
// caller's union, so it is written after success and not before.
prp_error_enum_t get_bool(bool_get_t get, platmod_t* module, platmod_device_handle_t device, bool* out) {
    platmod_bool_t flag = PLATMOD_FALSE;
    const prp_error_enum_t error = mapped(get(module, device, &flag));
    // Just PLATMOD_TRUE counts as true. Any other value the module might store reads as false, not
    // as "non-zero is true".
    if (error == PRP_ERROR_ENUM_NO_ERROR) *out = flag == PLATMOD_TRUE;
    return error;
}

// Turns a C++ bool into one of the module's two named constants, so the module is never handed
// another value.
prp_error_enum_t set_bool(bool_set_t set, platmod_t* module, platmod_device_handle_t device, bool value) {
    return mapped(set(module, device, value ? PLATMOD_TRUE : PLATMOD_FALSE));
}

// The boolean adapters name a module function and the union member it belongs to. The two must fit
// the property id in the table row, since all members of the union share the same storage.
prp_error_enum_t prp_property_get_device_paused(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_bool(platmod_property_device_paused_get, m, d, &v->device_paused.paused);
}
prp_error_enum_t prp_property_set_device_paused(platmod_t* m, platmod_device_handle_t d, const prp_property_union_t* v) {
    return set_bool(platmod_property_device_paused_set, m, d, v->device_paused.paused);
}
prp_error_enum_t prp_property_get_remote_wake_active(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_bool(platmod_property_remote_wake_active_get, m, d, &v->remote_wake_active.active);
}
prp_error_enum_t prp_property_set_remote_wake_active(platmod_t* m, platmod_device_handle_t d,
                                                     const prp_property_union_t* v) {
    return set_bool(platmod_property_remote_wake_active_set, m, d, v->remote_wake_active.active);
}
prp_error_enum_t prp_property_get_power_save_active(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_bool(platmod_property_power_save_active_get, m, d, &v->power_save_active.active);
}
prp_error_enum_t prp_property_set_power_save_active(platmod_t* m, platmod_device_handle_t d,
                                                    const prp_property_union_t* v) {
    return set_bool(platmod_property_power_save_active_set, m, d, v->power_save_active.active);
}
// Exclusive mode has a getter alone; its table row carries nullptr for the set. The same holds for
// calibration active below.
prp_error_enum_t prp_property_get_exclusive_mode(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_bool(platmod_property_exclusive_mode_get, m, d, &v->exclusive_mode.active);
}
prp_error_enum_t prp_property_get_calibration_active(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_bool(platmod_property_calibration_active_get, m, d, &v->calibration_active.active);
}

// --- numbers ----------------------------------------------------------------------------

prp_error_enum_t prp_property_get_calibration_id(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    // Starts at zero so the variable is defined even if the module returns an error without
    // writing it; in that case the zero is not passed on.
    uint32_t id = 0;
    const prp_error_enum_t error = mapped(platmod_property_calibration_id_get(m, d, &id));
    if (error == PRP_ERROR_ENUM_NO_ERROR) v->calibration_id.id = id;
    return error;
}

prp_error_enum_t prp_property_get_advanced_gaze_output_frequency(platmod_t* m, platmod_device_handle_t d,
                                                                 prp_property_union_t* v) {
    float frequency = 0;
    const prp_error_enum_t error = mapped(platmod_property_advanced_gaze_output_frequency_get(m, d, &frequency));
    if (error == PRP_ERROR_ENUM_NO_ERROR) v->advanced_gaze_output_frequency.frequency = frequency;
    return error;
}
// The frequency goes to the module as given, with no range check here. A value the module does not
// accept shows up just as the returned error.
prp_error_enum_t prp_property_set_advanced_gaze_output_frequency(platmod_t* m, platmod_device_handle_t d,
                                                                 const prp_property_union_t* v) {
    return mapped(platmod_property_advanced_gaze_output_frequency_set(m, d, v->advanced_gaze_output_frequency.frequency));
}

prp_error_enum_t prp_property_get_face_id_parameters(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    // The module takes and returns this property as a record, while the PRP side holds its single
    // value, so getter and setter wrap and unwrap it.
    platmod_face_id_parameters_t parameters = {0};
    const prp_error_enum_t error = mapped(platmod_property_face_id_parameters_get(m, d, &parameters));
    if (error == PRP_ERROR_ENUM_NO_ERROR) v->face_id_parameters.value = parameters.value;
    return error;
}
prp_error_enum_t prp_property_set_face_id_parameters(platmod_t* m, platmod_device_handle_t d,
                                                     const prp_property_union_t* v) {
    const platmod_face_id_parameters_t parameters = {v->face_id_parameters.value};
    return mapped(platmod_property_face_id_parameters_set(m, d, &parameters));
}

// Builds one PRP value from two module reads, status and parameters. Both must succeed before
// either field is written, so the caller never gets a new state paired with old parameters. The
// first failing read ends the call and its error is returned.
prp_error_enum_t prp_property_get_face_id_state(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    platmod_face_id_status_t status = 0;
    prp_error_enum_t error = mapped(platmod_property_face_id_status_get(m, d, &status));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    platmod_face_id_parameters_t parameters = {0};
    error = mapped(platmod_property_face_id_parameters_get(m, d, &parameters));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    v->face_id_state.parameters = parameters.value;
    // The module's status is translated through face_id_state_map and not cast, so the two
    // enumerations are free to number their states differently.
    v->face_id_state.state = map_value(face_id_state_map, status);
    return PRP_ERROR_ENUM_NO_ERROR;
}

// Module 0, 1, 2 to PRP 1, 2, 0 and back; the eye values of the PRP property.
prp_error_enum_t prp_property_get_enabled_eye(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    // Both eyes is the starting value, but it reaches the caller just when the module reports
    // success.
    platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_BOTH;
    const prp_error_enum_t error = mapped(platmod_property_enabled_eye_get(m, d, &eye));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    // Switches on the raw number so that a value outside the named constants is handled too. It
    // falls to the default branch: the call still returns success, and the eye field keeps what
    // the caller had in it. A caller that must tell this case apart should set the field
    // beforehand.
    switch (raw_enum(eye)) {
        case PLATMOD_ENABLED_EYE_LEFT: v->enabled_eye.eye = 1; break;
        case PLATMOD_ENABLED_EYE_RIGHT: v->enabled_eye.eye = 2; break;
        case PLATMOD_ENABLED_EYE_BOTH: v->enabled_eye.eye = 0; break;
        default: break;  // unwritten
    }
    return error;
}
prp_error_enum_t prp_property_set_enabled_eye(platmod_t* m, platmod_device_handle_t d, const prp_property_union_t* v) {
    const uint32_t eye = v->enabled_eye.eye;
    // Values other than 1 and 2 select both eyes. That covers the regular 0, but also an unknown
    // number: 7 is sent as PLATMOD_ENABLED_EYE_BOTH and is not refused.
    const platmod_enabled_eye_t value = eye == 1   ? PLATMOD_ENABLED_EYE_LEFT
                                        : eye == 2 ? PLATMOD_ENABLED_EYE_RIGHT
                                                   : PLATMOD_ENABLED_EYE_BOTH;
    return mapped(platmod_property_enabled_eye_set(m, d, value));
}

// --- records ----------------------------------------------------------------------------

prp_error_enum_t prp_property_get_lens_configuration(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    // Zeroed before the call so that no field holds stray stack content, whatever the module fills
    // in.
    platmod_lens_configuration_t lens;
    std::memset(&lens, 0, sizeof lens);
    const prp_error_enum_t error = mapped(platmod_property_lens_configuration_get(m, d, &lens));
    if (error == PRP_ERROR_ENUM_NO_ERROR) v->lens_configuration = {point(lens.left), point(lens.right)};
    return error;
}
prp_error_enum_t prp_property_set_lens_configuration(platmod_t* m, platmod_device_handle_t d,
                                                     const prp_property_union_t* v) {
    // Left comes before right on both sides; the initialiser is positional, so swapping the two
    // would swap the eyes without a compile error.
    const platmod_lens_configuration_t lens = {point(v->lens_configuration.left), point(v->lens_configuration.right)};
    return mapped(platmod_property_lens_configuration_set(m, d, &lens));
}

// The extended configuration is copied as one block with no conversion of single values. The block
// size is that of the module's array, so the PRP array must be at least as large and have the same
// element layout.
prp_error_enum_t prp_property_get_lens_configuration_extended(platmod_t* m, platmod_device_handle_t d,
                                                              prp_property_union_t* v) {
    platmod_lens_configuration_extended_t lens;
    std::memset(&lens, 0, sizeof lens);
    const prp_error_enum_t error = mapped(platmod_property_lens_configuration_extended_get(m, d, &lens));
    if (error == PRP_ERROR_ENUM_NO_ERROR)
        std::memcpy(v->lens_configuration_extended.values, lens.values, sizeof lens.values);
    return error;
}
prp_error_enum_t prp_property_set_lens_configuration_extended(platmod_t* m, platmod_device_handle_t d,
                                                              const prp_property_union_t* v) {
    // Left uninitialised because the copy on the next line fills the whole values array before the
    // module sees it.
    platmod_lens_configuration_extended_t lens;
    std::memcpy(lens.values, v->lens_configuration_extended.values, sizeof lens.values);
    return mapped(platmod_property_lens_configuration_extended_set(m, d, &lens));
}

// Copies all eight corners in the module's order. The corner index therefore means the same on
// both sides, and readers may rely on it.
prp_error_enum_t prp_property_get_track_box_combined_gaze(platmod_t* m, platmod_device_handle_t d,
                                                          prp_property_union_t* v) {
    platmod_track_box_t box;
    std::memset(&box, 0, sizeof box);
    const prp_error_enum_t error = mapped(platmod_property_track_box_get(m, d, &box));
    if (error == PRP_ERROR_ENUM_NO_ERROR)
        for (int i = 0; i < 8; ++i) v->track_box_combined_gaze.corners[i] = point(box.corners[i]);
    return error;
}

// Converts the module's nested record into the PRP one: units, each with its own list, then
// triples, then a kind. Counts are bounded first and the loops run on the bounded counts, so
// surplus entries are dropped without an error. Elements beyond a count are not cleared, so a
// reader must stop at unit_count, list_count and triple_count.
prp_error_enum_t prp_property_get_hardware_configuration(platmod_t* m, platmod_device_handle_t d,
                                                         prp_property_union_t* v) {
    platmod_hardware_configuration_t configuration;
    std::memset(&configuration, 0, sizeof configuration);
    const prp_error_enum_t error = mapped(platmod_property_hardware_configuration_get(m, d, &configuration));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    // A reference into the caller's union, taken after the error check because from here on the
    // writes go straight to the caller.
    prp_property_hardware_configuration_t& to = v->hardware_configuration;
    // The bound is the PRP array's size. The same index also reads the module's entries, so that
    // array must be no shorter than PRP_HARDWARE_UNITS_MAX.
    to.unit_count = clamped(configuration.entry_count, PRP_HARDWARE_UNITS_MAX);
    for (int32_t i = 0; i < to.unit_count; ++i) {
        const platmod_hardware_configuration_entry_t& entry = configuration.entries[i];
        prp_hardware_unit_t& unit = to.units[i];
        unit.index = int32_t(entry.id);
        unit.scale_a = entry.value1;
        unit.scale_b = entry.value2;
        // Fifteen and four doubles in the module's entry; the PRP unit has room
        // for the first eighteen of them.
        double doubles[19];
        // The module's two arrays are joined in a buffer of 15 + 4 = 19 doubles so that the PRP
        // unit can be filled with one copy. Elements 0 to 14 come from values_a and 15 to 18 from
        // values_b; the copy into the unit stops after element 17, the third of values_b.
        std::memcpy(doubles, entry.values_a, sizeof entry.values_a);
        std::memcpy(doubles + 15, entry.values_b, sizeof entry.values_b);
        std::memcpy(unit.values, doubles, sizeof unit.values);
        for (int k = 0; k < 3; ++k) unit.integers[k] = int32_t(entry.integers[k]);
        // Must be bounded before the copy below, which uses it as a length. A negative count
        // converted to size_t would become a huge size.
        unit.list_count = clamped(entry.value_count, PRP_HARDWARE_UNIT_VALUES_MAX);
        std::memcpy(unit.list, entry.values, sizeof(double) * size_t(unit.list_count));
        // The length is that of the destination, so the module's tail_values must be at least as
        // large as the unit's.
        std::memcpy(unit.tail_values, entry.tail_values, sizeof unit.tail_values);
    }
    // Triples have a count and a limit of their own, independent of the units.
    to.triple_count = clamped(configuration.triple_count, PRP_HARDWARE_TRIPLES_MAX);
    for (int32_t i = 0; i < to.triple_count; ++i)
        std::memcpy(to.triples[i].values, configuration.triples[i], sizeof to.triples[i].values);
    // Shifts the module's kinds up by one to free 0 for "none of the known ones": 0, 1 and 2
    // become 1, 2 and 3, while 3 or more becomes 0.
    to.kind = configuration.kind <= 2 ? configuration.kind + 1 : 0;
    return error;
}

// Works like the hardware configuration: bound the count, then copy that many points. A device
// reporting more than PRP_STIMULUS_POINTS_MAX yields the first ones and still returns success.
prp_error_enum_t prp_property_get_calibration_stimulus_points(platmod_t* m, platmod_device_handle_t d,
                                                              prp_property_union_t* v) {
    platmod_calibration_stimulus_points_t points;
    std::memset(&points, 0, sizeof points);
    const prp_error_enum_t error = mapped(platmod_property_calibration_stimulus_points_get(m, d, &points));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    prp_property_calibration_stimulus_points_t& to = v->calibration_stimulus_points;
    to.count = clamped(points.count, PRP_STIMULUS_POINTS_MAX);
    for (int32_t i = 0; i < to.count; ++i) {
        const platmod_calibration_stimulus_point_t& p = points.points[i];
        // The nine values are matched by position, so their order here has to follow the member
        // order of the PRP point.
        to.points[i] = {p.value1, p.value2, p.value3, p.value4, p.value5, p.value6, p.value7, p.value8, p.value9};
    }
    return error;
}

// --- texts ----------------------------------------------------------------------------------

prp_error_enum_t prp_property_get_device_name(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    char name[PLATMOD_DEVICE_NAME_SIZE + 1];
    std::memset(name, 0, sizeof name);
    const prp_error_enum_t error = mapped(platmod_property_device_name_get(m, d, name));
    // One byte beyond the module's field stays NUL, so an unterminated name ends there.
    if (error == PRP_ERROR_ENUM_NO_ERROR)
        pr_ipc_util::terminated_strncpy(v->device_name.name, name, sizeof v->device_name.name);
    return error;
}
// The name is first copied into a buffer of the module's size, so the module gets a field of the
// length it expects even if the PRP field is larger. A name that does not fit is shortened and no
// error is raised for that.
prp_error_enum_t prp_property_set_device_name(platmod_t* m, platmod_device_handle_t d, const prp_property_union_t* v) {
    char name[PLATMOD_DEVICE_NAME_SIZE];
    pr_ipc_util::terminated_strncpy(name, v->device_name.name, sizeof name);
    return mapped(platmod_property_device_name_set(m, d, name));
}

// Copies just the text of the module's record, bounded by the size of the PRP field.
prp_error_enum_t prp_property_get_display_id(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    platmod_display_id_t id;
    std::memset(&id, 0, sizeof id);
    const prp_error_enum_t error = mapped(platmod_property_display_id_get(m, d, &id));
    if (error == PRP_ERROR_ENUM_NO_ERROR)
        pr_ipc_util::terminated_strncpy(v->display_id.id, id.text, sizeof v->display_id.id);
    return error;
}
// Reads the current record, replaces its text and writes it back, so anything else in the record
// is returned to the module as it was read. As a consequence, a set fails with the read's error
// when the present display id cannot be read. The read and the write are two separate module
// calls.
prp_error_enum_t prp_property_set_display_id(platmod_t* m, platmod_device_handle_t d, const prp_property_union_t* v) {
    platmod_display_id_t id;
    std::memset(&id, 0, sizeof id);
    const prp_error_enum_t error = mapped(platmod_property_display_id_get(m, d, &id));
    if (error != PRP_ERROR_ENUM_NO_ERROR) return error;
    pr_ipc_util::terminated_strncpy(id.text, v->display_id.id, sizeof id.text);
    return mapped(platmod_property_display_id_set(m, d, &id));
}

typedef platmod_error_t (*text_get_t)(platmod_t*, platmod_device_handle_t, char*, size_t);

// Shared by faults and warnings. Taking the destination as a reference to an array keeps its
// length known, so sizeof out is the full text size and a field of another length is rejected at
// compile time. The module is told the buffer size, unlike with the device name.
prp_error_enum_t get_text(text_get_t get, platmod_t* m, platmod_device_handle_t d, char (&out)[PLATMOD_FAULTS_SIZE]) {
    char text[PLATMOD_FAULTS_SIZE];
    std::memset(text, 0, sizeof text);
    const prp_error_enum_t error = mapped(get(m, d, text, sizeof text));
    if (error == PRP_ERROR_ENUM_NO_ERROR) pr_ipc_util::terminated_strncpy(out, text, sizeof out);
    return error;
}
prp_error_enum_t prp_property_get_faults(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_text(platmod_property_faults_get, m, d, v->faults.text);
}
prp_error_enum_t prp_property_get_warnings(platmod_t* m, platmod_device_handle_t d, prp_property_union_t* v) {
    return get_text(platmod_property_warnings_get, m, d, v->warnings.text);
}

// One row per property, in the order id, get, set; nullptr in the last place marks a property that
// cannot be written. The lookup goes by id, so the order of rows is free, but an id should appear
// once because the first match wins. A new property needs its adapter functions above and a row
// here.
const prp_property_adapter_t adapters[] = {
    {PRP_PROPERTY_ENUM_DISPLAY_AREA, prp_property_get_display_area, prp_property_set_display_area},
    {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, prp_property_get_power_save_active, prp_property_set_power_save_active},
    {PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, prp_property_get_remote_wake_active, prp_property_set_remote_wake_active},
    {PRP_PROPERTY_ENUM_DEVICE_PAUSED, prp_property_get_device_paused, prp_property_set_device_paused},
    {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, prp_property_get_exclusive_mode, nullptr},
    {PRP_PROPERTY_ENUM_CALIBRATION_ID, prp_property_get_calibration_id, nullptr},
    {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, prp_property_get_calibration_active, nullptr},
    {PRP_PROPERTY_ENUM_DEVICE_NAME, prp_property_get_device_name, prp_property_set_device_name},
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, prp_property_get_advanced_gaze_output_frequency,
     prp_property_set_advanced_gaze_output_frequency},
    {PRP_PROPERTY_ENUM_LENS_CONFIGURATION, prp_property_get_lens_configuration, prp_property_set_lens_configuration},
    {PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, prp_property_get_hardware_configuration, nullptr},
    {PRP_PROPERTY_ENUM_FACE_ID_STATE, prp_property_get_face_id_state, nullptr},
    {PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, prp_property_get_face_id_parameters, prp_property_set_face_id_parameters},
    {PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, prp_property_get_track_box_combined_gaze, nullptr},
    {PRP_PROPERTY_ENUM_ENABLED_EYE, prp_property_get_enabled_eye, prp_property_set_enabled_eye},
    {PRP_PROPERTY_ENUM_DISPLAY_ID, prp_property_get_display_id, prp_property_set_display_id},
    {PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, prp_property_get_calibration_stimulus_points, nullptr},
    {PRP_PROPERTY_ENUM_FAULTS, prp_property_get_faults, nullptr},
    {PRP_PROPERTY_ENUM_WARNINGS, prp_property_get_warnings, nullptr},
    {PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, prp_property_get_lens_configuration_extended,
     prp_property_set_lens_configuration_extended},
};

}  // namespace

// Scans the table from the start and returns a pointer to the row itself, which stays valid for
// the life of the program. Callers must check for null, and must also check the row's set before
// calling it. Being listed as readable in the device state is not enough:
// PRP_PROPERTY_ENUM_FIELD_OF_USE is added there but has no row here.
const prp_property_adapter_t* prp_property_adapter(prp_property_enum_t property) {
    for (const prp_property_adapter_t& row : adapters)
        if (row.property == property) return &row;
    return nullptr;
}

// The count is derived from the table, so it follows when rows are added. A caller that does not
// need it may pass null.
const prp_property_adapter_t* prp_property_adapters(size_t* count) {
    if (count != nullptr) *count = sizeof adapters / sizeof adapters[0];
    return adapters;
}
