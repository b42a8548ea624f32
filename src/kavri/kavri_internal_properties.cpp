// The exported internal calls on further device properties: power save, remote
// wake and pause, the hardware configuration, face id, the combined-gaze track
// box, the field of use, faults, warnings, presence and the ambient light level.
#include <algorithm>
#include <cstring>

#include "kavri/kavri_device.h"

namespace {

// Turns each exported call into one operation on a device property or one command. A get passes a
// reader that converts the PRP union into the caller's record, renumbering values and bounding
// counts on the way; a set or a command zeroes a union, fills one member and passes it on.
// Subscriptions hand over a callback and its user data under the property's id. Results leave
// through KAVRI_RESULT, except where the track box is answered from a built-in default. No state
// is kept here between calls.
constexpr const char* source_file = "kavri_internal";

// Serves six exported calls, on and off for three properties. The property picks the union member
// to fill and also goes to kavri_property_set, so the value and the id always belong together.
kavri_error_t set_flag(kavri_device_t* device, prp_property_enum_t property, bool on) {
    prp_property_union_t value;
    // Zeroed first because only one boolean is written below; the rest of the union would
    // otherwise hold whatever was on the stack.
    std::memset(&value, 0, sizeof value);
    // Every one of these properties is a single boolean.
    static_assert(offsetof(prp_property_union_t, power_save_active.active) ==
                      offsetof(prp_property_union_t, remote_wake_active.active) &&
                  offsetof(prp_property_union_t, power_save_active.active) ==
                      offsetof(prp_property_union_t, device_paused.paused));
    switch (property) {
        case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
            value.power_save_active.active = on;
            break;
        case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE:
            value.remote_wake_active.active = on;
            break;
        // Device paused has no case of its own. A new property passed in without a case would also
        // fill paused, which works only if its boolean sits at the offset asserted above.
        default:
            value.device_paused.paused = on;
            break;
    }
    return kavri_property_set(device, property, &value);
}

// The counts come from the device: each is held to the record's room, a
// negative one to 0.
void read_hardware_configuration(const prp_property_union_t* value, void* out) {
    const prp_property_hardware_configuration_t& in = value->hardware_configuration;
    auto* c = static_cast<kavri_hardware_configuration_t*>(out);
    // The bound keeps the loop inside the caller's array. A count of -3 becomes 0 and the loop is
    // skipped; entries past the count are not written.
    c->entry_count = std::clamp<int32_t>(in.unit_count, 0, KAVRI_HARDWARE_CONFIGURATION_ENTRIES_MAX);
    for (int32_t i = 0; i < c->entry_count; ++i) {
        const prp_hardware_unit_t& from = in.units[i];
        kavri_hardware_configuration_entry_t& to = c->entries[i];
        to.id = from.index;
        to.value1 = from.scale_a;
        to.value2 = from.scale_b;
        // The fixed arrays are copied at the full length of the source, so the record's arrays
        // must be at least as long.
        std::copy(std::begin(from.values), std::end(from.values), to.values);
        std::copy(std::begin(from.integers), std::end(from.integers), to.integers);
        // Each entry's list is bounded on its own: a list_count of -1 gives 0 and an empty copy,
        // and one above the limit keeps only the first values.
        to.value_count = std::clamp<int32_t>(from.list_count, 0, KAVRI_HARDWARE_CONFIGURATION_VALUES_MAX);
        std::copy(from.list, from.list + to.value_count, to.value_list);
        std::copy(std::begin(from.tail_values), std::end(from.tail_values), to.trailing_values);
    }
    // Triples follow the same rule with their own limit, independent of the entry count.
    c->triple_count = std::clamp<int32_t>(in.triple_count, 0, KAVRI_HARDWARE_CONFIGURATION_TRIPLES_MAX);
    for (int32_t i = 0; i < c->triple_count; ++i)
        std::copy(std::begin(in.triples[i].values), std::end(in.triples[i].values), c->triples[i].values);
    // Four kinds fold into three: 0 and 1 give 0, 2 gives 1, 3 gives 2. The reader returns
    // nothing, so it cannot report an unknown kind as an error.
    switch (in.kind) {
        case 0:
        case 1:
            c->kind = 0;
            break;
        case 2:
            c->kind = 1;
            break;
        case 3:
            c->kind = 2;
            break;
        default:
            break;  // no counterpart: left as it was
    }
}

// Shifts 2 to 5 down by one and sends everything else to 0: 2 gives 1, 5 gives 4, while 0, 1 and 6
// all give 0.
uint32_t face_id_state_from_prp(uint32_t state) { return state >= 2 && state <= 5 ? state - 1 : 0; }

// Only the state is renumbered; the parameters pass through as they came.
void read_face_id_state(const prp_property_union_t* value, void* out) {
    *static_cast<kavri_face_id_state_t*>(out) = {face_id_state_from_prp(value->face_id_state.state),
                                                 value->face_id_state.parameters};
}

// Hands over the raw number, the same form kavri_set_face_id_parameters sends, so a value read can
// be written back unchanged.
void read_face_id_parameters(const prp_property_union_t* value, void* out) {
    *static_cast<uint32_t*>(out) = value->face_id_parameters.value;
}

// The result is filled by position, so the device's corner order, 0 to 7, must match the member
// order of kavri_track_box_t.
void read_track_box(const prp_property_union_t* value, void* out) {
    const prp_point3_t* c = value->track_box_combined_gaze.corners;
    // Built coordinate by coordinate because the PRP point and the public point are different
    // types.
    auto p = [&](int i) { return kavri_point3d_t{c[i].x, c[i].y, c[i].z}; };
    *static_cast<kavri_track_box_t*>(out) = {p(0), p(1), p(2), p(3), p(4), p(5), p(6), p(7)};
}

// Filled by position like the box in read_track_box: four corners at z 450, then four at z 900,
// both going round in the same order. The box widens with distance, from 300 by 200 at the near
// face to 550 by 400 at the far one.
constexpr kavri_track_box_t default_track_box = {
    {150, 100, 450}, {-150, 100, 450}, {-150, -100, 450}, {150, -100, 450},
    {275, 200, 900}, {-275, 200, 900}, {-275, -200, 900}, {275, -200, 900},
};

// 0 and 1 both read as interactive and 2 as analytical. For another value nothing is written, and
// the reader has no return value to say so.
void read_field_of_use(const prp_property_union_t* value, void* out) {
    switch (value->field_of_use) {
        case 0:
        case 1:
            *static_cast<kavri_field_of_use_t*>(out) = KAVRI_FIELD_OF_USE_INTERACTIVE;
            break;
        case 2:
            *static_cast<kavri_field_of_use_t*>(out) = KAVRI_FIELD_OF_USE_ANALYTICAL;
            break;
        default:
            break;  // no counterpart: left as it was
    }
}

// Serves faults and warnings alike. It reads through faults.text even for warnings, which holds
// because the assertion puts both texts at the same offset.
void read_text(const prp_property_union_t* value, void* text) {
    static_assert(sizeof value->faults.text == KAVRI_FAULTS_SIZE &&
                  offsetof(prp_property_union_t, faults.text) == offsetof(prp_property_union_t, warnings.text));
    // The caller gives no size, so KAVRI_FAULTS_SIZE is the only bound on the copy and the buffer
    // must have that much room.
    terminated_string_copy(static_cast<char*>(text), value->faults.text, KAVRI_FAULTS_SIZE);
}

// Shifts 1 to 4 down by one and sends everything else to 4: 1 gives 0, 4 gives 3, and both 0 and 9
// give 4. kavri_face_id_enroll relies on 0 ending up as 4.
uint32_t enroll_result_from_prp(uint32_t value) { return value >= 1 && value <= 4 ? value - 1 : 4; }

// The output travels as void*, so this type must stay the same as that of answer in
// kavri_face_id_enroll.
void read_enroll_result(const prp_command_response_union_t* response, void* out) {
    *static_cast<int64_t*>(out) = response->face_id_enroll.value;
}

}  // namespace

extern "C" {

// Activating and deactivating write true and false to one property, so there is no separate off
// operation to keep in step.
KAVRI_EXPORT kavri_error_t kavri_power_save_activate(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, true));
}

KAVRI_EXPORT kavri_error_t kavri_power_save_deactivate(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, false));
}

KAVRI_EXPORT kavri_error_t kavri_remote_wake_activate(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, true));
}

KAVRI_EXPORT kavri_error_t kavri_remote_wake_deactivate(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, false));
}

// Pausing is a property write, not a command; kavri_resume_device undoes it by writing false to
// the same property.
KAVRI_EXPORT kavri_error_t kavri_pause_device(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, true));
}

KAVRI_EXPORT kavri_error_t kavri_resume_device(kavri_device_t* device) {
    return KAVRI_RESULT(device, set_flag(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false));
}

// Set the record up before the call: its kind and the entries past the count can come back
// unwritten even when the call succeeds.
KAVRI_EXPORT kavri_error_t kavri_hardware_configuration_get(kavri_device_t* device,
                                                            kavri_hardware_configuration_t* configuration) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION,
                                                   read_hardware_configuration, configuration));
}

// The state arrives renumbered by face_id_state_from_prp: a device state of 3 is seen by the
// caller as 2.
KAVRI_EXPORT kavri_error_t kavri_get_face_id_state(kavri_device_t* device, kavri_face_id_state_t* state) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_FACE_ID_STATE, read_face_id_state, state));
}

KAVRI_EXPORT kavri_error_t kavri_get_face_id_parameters(kavri_device_t* device, uint32_t* parameters) {
    return KAVRI_RESULT(
        device, kavri_property_get(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, read_face_id_parameters, parameters));
}

KAVRI_EXPORT kavri_error_t kavri_set_face_id_parameters(kavri_device_t* device, const uint32_t* parameters) {
    // Checked here because the value is read through the pointer below, before kavri_property_set
    // is reached.
    if (parameters == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    value.face_id_parameters.value = *parameters;
    return KAVRI_RESULT(device, kavri_property_set(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, &value));
}

// Succeeds with a box even where the device lacks the property, so the return code does not tell a
// reported box from the default one.
KAVRI_EXPORT kavri_error_t kavri_get_combined_gaze_hid_track_box(kavri_device_t* device, kavri_track_box_t* track_box) {
    const kavri_error_t result =
        kavri_property_get(device, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, read_track_box, track_box);
    // A device without the property gets the box every legacy tracker has;
    // the core has said why.
    if (result == KAVRI_ERROR_NOT_SUPPORTED) {
        *track_box = default_track_box;
        // Returned directly, not through KAVRI_RESULT, since the missing property counts as
        // success for this call.
        return KAVRI_ERROR_NO_ERROR;
    }
    // Success and the other errors end here. The default is not used for them, so a failed
    // connection is still reported as a failure.
    return KAVRI_RESULT(device, result);
}

KAVRI_EXPORT kavri_error_t kavri_get_field_of_use(kavri_device_t* device, kavri_field_of_use_t* field_of_use) {
    return KAVRI_RESULT(device,
                        kavri_property_get(device, PRP_PROPERTY_ENUM_FIELD_OF_USE, read_field_of_use, field_of_use));
}

// The buffer needs the full KAVRI_FAULTS_SIZE, however short the text may be.
KAVRI_EXPORT kavri_error_t kavri_get_faults(kavri_device_t* device, char* text) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_FAULTS, read_text, text));
}

// Bounded by KAVRI_FAULTS_SIZE as well, because the text comes through the same reader as the
// faults.
KAVRI_EXPORT kavri_error_t kavri_get_warnings(kavri_device_t* device, char* text) {
    return KAVRI_RESULT(device, kavri_property_get(device, PRP_PROPERTY_ENUM_WARNINGS, read_text, text));
}

// Gives two outcomes: the return value says whether the command went through, and *result, from 0
// to 4, how the device answered it.
KAVRI_EXPORT kavri_error_t kavri_face_id_enroll(kavri_device_t* device, const uint32_t* request, uint32_t* result) {
    if (request == nullptr || result == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t r;
    std::memset(&r, 0, sizeof r);
    r.face_id_enroll.value = *request;
    // Stands for no answer. A negative value becomes 0 below and then 4, so it ends up the same as
    // an unknown answer.
    int64_t answer = -1;
    const kavri_error_t sent = kavri_command(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL, &r, read_enroll_result, &answer);
    // *result is written only on success, so the caller must check the return value first. An
    // answer of 2 gives 1.
    if (sent == KAVRI_ERROR_NO_ERROR) *result = enroll_result_from_prp(answer < 0 ? 0 : uint32_t(answer));
    return KAVRI_RESULT(device, sent);
}

KAVRI_EXPORT kavri_error_t kavri_face_id_enroll_clear(kavri_device_t* device, const uint32_t* request) {
    if (request == nullptr) return KAVRI_RESULT(device, KAVRI_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t r;
    std::memset(&r, 0, sizeof r);
    r.face_id_enroll_clear.value = *request;
    // No reader and no output are passed: the error code is all this command gives back.
    return KAVRI_RESULT(device, kavri_command(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, &r, nullptr, nullptr));
}

// The property id and the callback type must be changed together, as the callback goes through
// any_callback into a call shared by all the properties.
KAVRI_EXPORT kavri_error_t kavri_face_id_state_subscribe(kavri_device_t* device,
                                                         kavri_face_id_state_callback_t callback, void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FACE_ID_STATE, any_callback(callback), user_data));
}

// Names only the property, not a callback, so it cannot single out one subscriber.
KAVRI_EXPORT kavri_error_t kavri_face_id_state_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FACE_ID_STATE));
}

KAVRI_EXPORT kavri_error_t kavri_face_id_parameters_subscribe(kavri_device_t* device,
                                                              kavri_face_id_parameters_callback_t callback,
                                                              void* user_data) {
    return KAVRI_RESULT(device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
                                                         any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_face_id_parameters_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS));
}

KAVRI_EXPORT kavri_error_t kavri_field_of_use_subscribe(kavri_device_t* device, kavri_field_of_use_callback_t callback,
                                                        void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FIELD_OF_USE, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_field_of_use_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FIELD_OF_USE));
}

// Presence has no get beside it; its value reaches the caller through this callback.
KAVRI_EXPORT kavri_error_t kavri_presence_subscribe(kavri_device_t* device, kavri_presence_callback_t callback,
                                                    void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_PRESENCE, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_presence_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_PRESENCE));
}

// Faults and warnings are separate properties with separate callback types, so a caller who wants
// both subscribes twice.
KAVRI_EXPORT kavri_error_t kavri_faults_subscribe(kavri_device_t* device, kavri_faults_callback_t callback,
                                                  void* user_data) {
    return KAVRI_RESULT(device,
                        kavri_property_subscribe(device, PRP_PROPERTY_ENUM_FAULTS, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_faults_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_FAULTS));
}

KAVRI_EXPORT kavri_error_t kavri_warnings_subscribe(kavri_device_t* device, kavri_warnings_callback_t callback,
                                                    void* user_data) {
    return KAVRI_RESULT(
        device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_WARNINGS, any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_warnings_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_WARNINGS));
}

// As with presence, the level is delivered by callback and has no get of its own here.
KAVRI_EXPORT kavri_error_t kavri_ambient_light_level_subscribe(kavri_device_t* device,
                                                               kavri_ambient_light_level_callback_t callback,
                                                               void* user_data) {
    return KAVRI_RESULT(device, kavri_property_subscribe(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
                                                         any_callback(callback), user_data));
}

KAVRI_EXPORT kavri_error_t kavri_ambient_light_level_unsubscribe(kavri_device_t* device) {
    return KAVRI_RESULT(device, kavri_property_unsubscribe(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL));
}

}  // extern "C"
