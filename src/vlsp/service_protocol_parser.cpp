// Reassembly, verification and decoding of received service-protocol frames.
#include <cstring>

#include "api/text_copy.h"
#include "vlsp/service_protocol.h"
#include "vlsp/vlsp_conversions.h"
#include "vlsp/vlsp_internal.h"
#include "vlsp/vlsp_schema_generated.h"

using namespace vlsp_conv;

namespace {

// A valid table without fields: every accessor of it gives the field's
// default. Absent tables are read through it, so that an optional table the
// peer left out decodes as all defaults instead of being dereferenced.
alignas(8) const uint8_t kEmptyTable[8] = {4, 0, 4, 0, 4, 0, 0, 0};

// Lets the decoders read a field without a null check at each step. It covers one level only: a
// string, vector or table read from the empty table is again null and needs its own check or
// another or_empty.
template <class T>
const T* or_empty(const T* table) {
    return table != nullptr ? table : reinterpret_cast<const T*>(kEmptyTable + 4);
}

// Verified strings carry their NUL.
template <size_t N>
void copy_text(char (&dst)[N], const flatbuffers::String* s) {
    // The capacity N is deduced from the destination, so dst has to be a real array member; a
    // plain pointer won't compile. An absent string is passed on as nullptr.
    terminated_string_copy(dst, s != nullptr ? s->c_str() : nullptr, N);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 4294967298.
int64_t join_timestamp(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// The counterpart of timestamp_create for times held in a table of their own. It returns unsigned,
// while the overload above, for times stored as two plain fields, returns signed.
uint64_t join_timestamp(const flatbuf::TypeTimestamp* t) {
    t = or_empty(t);
    return (static_cast<uint64_t>(t->high()) << 32) | t->low();
}

// An absent vector writes the schema defaults into all three components, so dst is fully set
// either way.
void read_float3(float (&dst)[3], const flatbuf::Float3* v) {
    v = or_empty(v);
    dst[0] = v->x();
    dst[1] = v->y();
    dst[2] = v->z();
}

void read_float2(float (&dst)[2], const flatbuf::Float2* v) {
    v = or_empty(v);
    dst[0] = v->x();
    dst[1] = v->y();
}

int32_t op_error(int32_t wire) { return vlsp_op_error_from_flatbuf_op_error(wire); }

// Field 0 of every table of a response that carries only its op error.
int32_t error_field(const void* table) {
    // Reads by field index instead of through a generated accessor, so one function serves many
    // response types. It is right only for tables whose first field is an int32 error; an absent
    // table or field gives 0.
    return or_empty(static_cast<const flatbuffers::Table*>(table))
        ->GetField<int32_t>(flatbuffers::FieldIndexToOffset(0), 0);
}

// Tells vlsp_parse_message what to do with a frame: DECODED goes to the handler, REJECTED discards
// all buffered input, and NO_MEMORY skips just this frame.
enum DecodeResult { DECODED, REJECTED, NO_MEMORY };

// Arrays handed to the handler; freed right after it returns.
struct Scratch {
    // Kept for the destructor, which frees through the same context that allocated. Pass a Scratch
    // by reference: a copy would free the same blocks a second time.
    vlsp_context_t* ctx;
    // Two slots, because a stream status request needs two arrays at once; the device and profile
    // lists use slot 0 alone. Slots never filled reach ctx_free as nullptr.
    void* blocks[2] = {nullptr, nullptr};
    ~Scratch() {
        for (void* p : blocks) vlsp_detail::ctx_free(ctx, p);
    }
    // Returns zeroed memory, or nullptr both for a count of 0 and for a failed allocation, so
    // callers must test count > 0 as well. Callers also limit count first, which bounds the
    // multiplication. Use each slot once: a second take on it would lose the earlier block.
    template <class T>
    T* take(size_t count, int slot) {
        if (count == 0) return nullptr;
        void* p = vlsp_detail::ctx_alloc(ctx, count * sizeof(T));
        if (p != nullptr) std::memset(p, 0, count * sizeof(T));
        blocks[slot] = p;
        return static_cast<T*>(p);
    }
};

// A template because the two head pose versions are unrelated generated types with equal
// accessors. The validities are copied as received, without the conversion that the gaze point
// validity goes through.
template <class T>
void decode_headpose(vlsp_op_subscription_headpose_t& out, const T* t) {
    t = or_empty(t);
    out.timestamp = join_timestamp(t->timestamp_high(), t->timestamp_low());
    out.position[0] = t->position_x();
    out.position[1] = t->position_y();
    out.position[2] = t->position_z();
    out.rotation[0] = t->rotation_x();
    out.rotation[1] = t->rotation_y();
    out.rotation[2] = t->rotation_z();
    out.position_validity = t->position_validity();
    out.rotation_validity[0] = t->rotation_validity_x();
    out.rotation_validity[1] = t->rotation_validity_y();
    out.rotation_validity[2] = t->rotation_validity_z();
}

void decode_initialize(vlsp_op_response_initialize_t& out,
                       const flatbuf::response_initialize* t) {
    t = or_empty(t);
    out.error = op_error(t->error());
    // Only some flags are assigned below. The rest are zero because decode clears the whole
    // message first, so this function depends on that memset.
    vlsp_initialize_flags_t& f = out.flags;
    // Fields 4, 5, 6 and 14 stay 0: peers have never relied on them.
    f.headpose = t->headpose();
    f.display_info = t->display_info();
    f.notify_stream_status = t->notify_stream_status();
    f.profiles = t->profiles();
    f.list_devices = t->list_devices();
    f.device_list_changes = t->device_list_changes();
    f.fw_upgrade_allowed = t->fw_upgrade_allowed();
    f.flag_11 = t->flag_11();
    f.flag_12 = t->flag_12();
    f.statistics = t->statistics();
    f.flag_15 = t->flag_15();
}

// Texts are copied into the device's own arrays, so an entry holds no pointers into the receive
// buffer. The device array itself still lives only until the handler returns.
void decode_device(vlsp_device_t& d, const flatbuf::device_entry* t) {
    t = or_empty(t);
    copy_text(d.text1, t->text1());
    copy_text(d.text2, t->text2());
    copy_text(d.text3, t->text3());
    copy_text(d.text4, t->text4());
    copy_text(d.text5, t->text5());
    copy_text(d.text6, t->text6());
    d.kind = vlsp_device_kind_from_flatbuf_device_kind(t->kind());
    // Display and area are optional at two levels. Without a display, its area reads as null too,
    // and the second or_empty below turns that into default values.
    const flatbuf::display_entry* display = or_empty(t->display());
    copy_text(d.name, display->name());
    d.value1 = display->value1();
    d.value2 = display->value2();
    d.flag = vlsp_validity_from_flatbuf_validity(display->flag());
    const flatbuf::rectangle* area = or_empty(display->area());
    d.area[0] = area->value0();
    d.area[1] = area->value1();
    d.area[2] = area->value2();
    d.area[3] = area->value3();
    // Uses the same mapping function as the sending side, so a value survives the round trip only
    // if that mapping is its own inverse.
    d.readiness = static_cast<int32_t>(
        flatbuf_device_readiness_from_vlsp_device_readiness(static_cast<unsigned>(t->readiness())));
}

// Profile kinds are passed on as received in lists and mapped for the current profile.
void decode_profile(vlsp_profile_t& p, const flatbuf::profile_entry* t, bool map_kinds) {
    // No memset covers the own_profile that decode passes in here, so a field added to
    // vlsp_profile_t must be assigned in this function or it would reach the handler undefined.
    t = or_empty(t);
    copy_text(p.name, t->name());
    p.kind = map_kinds ? vlsp_profile_kind_from_flatbuf_profile_kind(t->kind()) : t->kind();
    p.secondary_kind = map_kinds ? vlsp_profile_kind_from_flatbuf_profile_kind(t->secondary_kind())
                                 : t->secondary_kind();
}

// Passes on part of the wire table: valid6 and value7 are not read. Vectors that are absent come
// out as defaults, and the valid flags are copied without being compared with them.
void decode_wearable_eye(vlsp_stream_wearable_eye_t& e, const flatbuf::TypeWearableEye* t) {
    t = or_empty(t);
    e.valid0 = t->valid0();
    read_float3(e.vector1, t->vector1());
    e.valid2 = t->valid2();
    read_float3(e.vector3, t->vector3());
    e.valid4 = t->valid4();
    e.value5 = t->value5();
    e.valid8 = t->valid8();
    read_float2(e.point9, t->point9());
}

// Reads back all ten fields that advanced_gaze_eye_create writes, into the same struct type that
// the sender filled, so a new field has to be added in both places.
void decode_advanced_gaze_eye(vlsp_advanced_gaze_eye_t& e, const flatbuf::TypeAdvancedGazeEye* t) {
    t = or_empty(t);
    e.valid0 = t->valid0();
    read_float3(e.vector1, t->vector1());
    read_float3(e.vector2, t->vector2());
    e.valid3 = t->valid3();
    read_float3(e.vector4, t->vector4());
    read_float2(e.point5, t->point5());
    e.valid6 = t->valid6();
    read_float3(e.vector7, t->vector7());
    e.valid8 = t->valid8();
    e.value9 = t->value9();
}

// Codes 48 and 1: only wearable and advanced-gaze packages carry a payload.
void decode_stream_package(vlsp_message_t& m, const flatbuf::StreamPackage* t) {
    t = or_empty(t);
    vlsp_op_stream_package_t& out = m.op.stream_package;
    // Each case sets the message code itself, because the code depends on the payload found and
    // decode leaves it to this function.
    switch (t->stream_type()) {
    case flatbuf::StreamUnion_StreamWearable: {
        // A package may name a stream type and yet hold no table, hence or_empty; the handler then
        // gets a wearable package made of defaults.
        const flatbuf::StreamWearable* s = or_empty(t->stream_as_StreamWearable());
        m.code = VLSP_MESSAGE_STREAM_PACKAGE;
        out.kind = VLSP_STREAM_PACKAGE_WEARABLE;
        // The second timestamp and the two values that the sender writes next to it are not passed
        // on for wearable streams, whereas advanced gaze below keeps both its times.
        vlsp_stream_wearable_t& w = out.wearable;
        w.timestamp = join_timestamp(s->timestamp());
        decode_wearable_eye(w.first_eye, s->first_eye());
        decode_wearable_eye(w.second_eye, s->second_eye());
        w.valid6 = s->valid6();
        read_float3(w.vector7, s->vector7());
        w.valid8 = s->valid8();
        read_float3(w.vector9, s->vector9());
        break;
    }
    case flatbuf::StreamUnion_StreamAdvancedGaze: {
        const flatbuf::StreamAdvancedGaze* s = or_empty(t->stream_as_StreamAdvancedGaze());
        m.code = VLSP_MESSAGE_STREAM_PACKAGE;
        out.kind = VLSP_STREAM_PACKAGE_ADVANCED_GAZE;
        vlsp_stream_advanced_gaze_t& g = out.advanced_gaze;
        g.timestamp = join_timestamp(s->timestamp());
        g.second_timestamp = join_timestamp(s->second_timestamp());
        decode_advanced_gaze_eye(g.first_eye, s->first_eye());
        decode_advanced_gaze_eye(g.second_eye, s->second_eye());
        break;
    }
    default:
        // An absent package ends here as well, since its stream type reads as none. The error in
        // the message stays 0 from the memset in decode.
        m.code = VLSP_MESSAGE_INVALID_OPERATION;
        break;
    }
}

// Fills the kind and value but leaves out.error alone, so the caller may set that before or after.
// The casts from void rely on type matching the table, which the verifier has checked.
void decode_property_value(vlsp_op_property_t& out, flatbuf::PropertyUnion type,
                           const void* value) {
    switch (type) {
    case flatbuf::PropertyUnion_PropertyDisplayInfo: {
        auto* v = or_empty(static_cast<const flatbuf::PropertyDisplayInfo*>(value));
        out.kind = VLSP_PROPERTY_DISPLAY_INFO;
        copy_text(out.value.display_info.name, v->name());
        out.value.display_info.value1 = v->value1();
        out.value.display_info.value2 = v->value2();
        break;
    }
    case flatbuf::PropertyUnion_PropertyDisplayArea: {
        auto* v = or_empty(static_cast<const flatbuf::PropertyDisplayArea*>(value));
        out.kind = VLSP_PROPERTY_DISPLAY_AREA;
        read_float3(out.value.display_area.point0, v->point0());
        read_float3(out.value.display_area.point1, v->point1());
        read_float3(out.value.display_area.point2, v->point2());
        break;
    }
    // An absent or unknown property leaves the kind and value at the zeros from decode's memset,
    // and the message is still delivered.
    default:
        break;
    }
}

// Member 3 is a stream start, member 4 a stream stop, in requests and responses alike.
template <class Start, class Stop>
void decode_command(vlsp_op_command_t& out, uint8_t type, const void* value) {
    // Compares plain numbers because the request and response unions are separate generated enums.
    // For type 3 the stream is read through Start, for type 4 through Stop; with other types
    // command and stream stay 0.
    if (type == 3) {
        out.command = VLSP_COMMAND_STREAM_START;
        out.stream = vlsp_stream_from_flatbuf_command_stream(
            or_empty(static_cast<const Start*>(value))->stream());
    } else if (type == 4) {
        out.command = VLSP_COMMAND_STREAM_STOP;
        out.stream = vlsp_stream_from_flatbuf_command_stream(
            or_empty(static_cast<const Stop*>(value))->stream());
    }
}

// An unchecked cast, right only inside the case whose op_type belongs to T. The result can be
// null, so each use goes through or_empty or a null test.
template <class T>
const T* op_table(const flatbuf::message* m) {
    return static_cast<const T*>(m->op());
}

// Turns a verified message into the public struct. Some results are pointers: strings into the
// receive buffer, arrays into scratch, and the profile to own_profile, so all three must outlive
// the handler call. When the result is not DECODED, m may be half filled and must not be handed
// out.
DecodeResult decode(const flatbuf::message* msg, vlsp_message_t& m, Scratch& scratch,
                    vlsp_profile_t& own_profile) {
    // The cases below set only what their message carries. This supplies null pointers and zeros
    // for the remainder, which several helpers count on.
    std::memset(&m, 0, sizeof m);
    m.id = msg->id();
    const uint8_t op = msg->op_type();
    const void* table = msg->op();
    using namespace flatbuf;

    switch (op) {
    // Operations without a payload keep their number as code, the second head
    // pose version folds onto the first.
    case op_type_request_headpose_start:
    case op_type_request_headpose_stop:
    case op_type_request_get_display_info:
    case op_type_request_gaze_point_start:
    case op_type_request_gaze_point_stop:
    case op_type_request_list_devices:
    case op_type_request_list_profiles:
    case op_type_request_get_current_profile:
    case op_type_response_notify_stream_status:
    case op_type_request_wearable_start:
    case op_type_request_wearable_stop:
    case op_type_request_device_list_changes_start:
    case op_type_request_device_list_changes_stop:
    case op_type_request_user_presence_start:
    case op_type_request_user_presence_stop:
        m.code = op;
        break;
    case op_type_request_head_pose_v2_start:
        // The code is written out here since op is the number of the second version, and handlers
        // know only the first.
        m.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
        break;
    case op_type_request_head_pose_v2_stop:
        m.code = VLSP_MESSAGE_REQUEST_HEADPOSE_STOP;
        break;

    // These responses differ only in their number, which again serves as the code. An operation
    // may join this group only if its table has the error as its first field, as error_field
    // assumes.
    case op_type_invalid_operation:
    case op_type_response_headpose_start:
    case op_type_response_headpose_stop:
    case op_type_response_gaze_point_start:
    case op_type_response_gaze_point_stop:
    case op_type_response_launch_config_tool:
    case op_type_response_set_current_profile:
    case op_type_response_wearable_start:
    case op_type_response_wearable_stop:
    case op_type_response_device_list_changes_start:
    case op_type_response_device_list_changes_stop:
    case op_type_response_set_fw_upgrade_allowed:
    case op_type_response_user_presence_start:
    case op_type_response_user_presence_stop:
        m.code = op;
        m.op.error = op_error(error_field(table));
        break;
    case op_type_response_head_pose_v2_start:
        m.code = VLSP_MESSAGE_RESPONSE_HEADPOSE_START;
        m.op.error = op_error(error_field(table));
        break;
    case op_type_response_head_pose_v2_stop:
        m.code = VLSP_MESSAGE_RESPONSE_HEADPOSE_STOP;
        m.op.error = op_error(error_field(table));
        break;
    case op_type_response_send_statistics:
        m.code = VLSP_MESSAGE_RESPONSE_SEND_STATISTICS;
        m.op.error = op_error(error_field(table));
        break;

    case op_type_request_initialize: {
        auto* t = op_table<request_initialize>(msg);
        m.code = VLSP_MESSAGE_REQUEST_INITIALIZE;
        // Not copied: url points into the receive buffer, so a handler that needs it later must
        // take a copy. Without a url the pointer stays null.
        if (t != nullptr && t->url() != nullptr) m.op.request_initialize.url = t->url()->c_str();
        m.op.request_initialize.client_id = or_empty(t)->client_id();
        break;
    }
    case op_type_response_initialize:
        m.code = VLSP_MESSAGE_RESPONSE_INITIALIZE;
        decode_initialize(m.op.response_initialize, op_table<response_initialize>(msg));
        break;
    case op_type_subscription_headpose:
        m.code = VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE;
        decode_headpose(m.op.subscription_headpose, op_table<subscription_headpose>(msg));
        break;
    case op_type_subscription_head_pose_v2:
        m.code = VLSP_MESSAGE_SUBSCRIPTION_HEADPOSE;
        decode_headpose(m.op.subscription_headpose, op_table<subscription_head_pose_v2>(msg));
        break;
    case op_type_response_get_display_info: {
        auto* t = op_table<response_get_display_info>(msg);
        auto& out = m.op.response_get_display_info;
        m.code = VLSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO;
        // The name is taken before t is replaced by the empty table, and like the url above it is
        // a pointer into the receive buffer, null when absent.
        if (t != nullptr && t->name() != nullptr) out.name = t->name()->c_str();
        t = or_empty(t);
        out.error = op_error(t->error());
        out.value1 = t->value1();
        out.value2 = t->value2();
        break;
    }
    case op_type_subscription_gaze_point: {
        auto* t = or_empty(op_table<subscription_gaze_point>(msg));
        auto& out = m.op.subscription_gaze_point;
        m.code = VLSP_MESSAGE_SUBSCRIPTION_GAZE_POINT;
        out.validity = vlsp_validity_from_flatbuf_validity(t->validity());
        out.timestamp = join_timestamp(t->timestamp_high(), t->timestamp_low());
        out.x = t->x();
        out.y = t->y();
        break;
    }
    case op_type_response_list_devices: {
        auto* t = or_empty(op_table<response_list_devices>(msg));
        auto& out = m.op.response_list_devices;
        m.code = VLSP_MESSAGE_RESPONSE_LIST_DEVICES;
        out.error = op_error(t->error());
        const auto* list = t->devices();
        const size_t count = list != nullptr ? list->size() : 0;
        // The limit is tested before allocating, so the count in a message can't dictate the size
        // of the block. Going over it counts as bad data, not as a memory shortage.
        if (count > VLSP_MAX_DECODED_LIST) return REJECTED;
        out.devices = scratch.take<vlsp_device_t>(count, 0);
        // An empty list also has a null array, so only a null together with a positive count means
        // that the allocation failed.
        if (count > 0 && out.devices == nullptr) return NO_MEMORY;
        for (size_t i = 0; i < count; ++i)
            decode_device(out.devices[i], list->Get(static_cast<flatbuffers::uoffset_t>(i)));
        out.count = static_cast<int32_t>(count);
        break;
    }
    case op_type_request_launch_config_tool:
        m.code = VLSP_MESSAGE_REQUEST_LAUNCH_CONFIG_TOOL;
        m.op.request_launch_config_tool.tool =
            static_cast<int32_t>(flatbuf_config_tool_from_vlsp_config_tool(static_cast<unsigned>(
                or_empty(op_table<request_launch_config_tool>(msg))->tool())));
        break;
    case op_type_response_list_profiles: {
        auto* t = or_empty(op_table<response_list_profiles>(msg));
        auto& out = m.op.response_list_profiles;
        m.code = VLSP_MESSAGE_RESPONSE_LIST_PROFILES;
        out.error = op_error(t->error());
        const auto* list = t->profiles();
        const size_t count = list != nullptr ? list->size() : 0;
        if (count > VLSP_MAX_DECODED_LIST) return REJECTED;
        // Same pattern as for devices: limit, allocate, fill, then publish the count. Slot 0 can
        // be reused because a single message never decodes both lists.
        out.profiles = scratch.take<vlsp_profile_t>(count, 0);
        if (count > 0 && out.profiles == nullptr) return NO_MEMORY;
        for (size_t i = 0; i < count; ++i)
            decode_profile(out.profiles[i], list->Get(static_cast<flatbuffers::uoffset_t>(i)),
                           false);
        out.count = static_cast<int32_t>(count);
        break;
    }
    case op_type_response_get_current_profile: {
        auto* t = or_empty(op_table<response_get_current_profile>(msg));
        m.code = VLSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE;
        m.op.response_get_current_profile.error = op_error(t->error());
        // The profile lives in the caller's own_profile, next to the message. Its pointer is set
        // even when the peer sent no profile, so handlers see one with defaults rather than null.
        decode_profile(own_profile, t->profile(), true);
        m.op.response_get_current_profile.profile = &own_profile;
        break;
    }
    case op_type_request_set_current_profile:
        m.code = VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE;
        decode_profile(own_profile, or_empty(op_table<request_set_current_profile>(msg))->profile(),
                       true);
        m.op.request_set_current_profile.profile = &own_profile;
        break;
    case op_type_request_notify_stream_status: {
        auto* t = or_empty(op_table<request_notify_stream_status>(msg));
        auto& out = m.op.request_notify_stream_status;
        m.code = VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS;
        const flatbuffers::Vector<int32_t>* lists[2] = {t->started(), t->stopped()};
        int32_t* arrays[2] = {nullptr, nullptr};
        int32_t counts[2] = {0, 0};
        // Both lists take the same steps, with k choosing the scratch slot so that the second
        // block doesn't replace the first. With three started streams and no stopped list, counts
        // becomes {3, 0} and arrays[1] stays null. If the second list fails, Scratch still frees
        // the first.
        for (int k = 0; k < 2; ++k) {
            const size_t count = lists[k] != nullptr ? lists[k]->size() : 0;
            if (count > VLSP_MAX_DECODED_LIST) return REJECTED;
            arrays[k] = scratch.take<int32_t>(count, k);
            if (count > 0 && arrays[k] == nullptr) return NO_MEMORY;
            for (size_t i = 0; i < count; ++i)
                arrays[k][i] = vlsp_stream_from_flatbuf_stream(
                    lists[k]->Get(static_cast<flatbuffers::uoffset_t>(i)));
            counts[k] = static_cast<int32_t>(count);
        }
        out.started = arrays[0];
        out.started_count = counts[0];
        out.stopped = arrays[1];
        out.stopped_count = counts[1];
        break;
    }
    case op_type_subscription_wearable: {
        auto* t = or_empty(op_table<subscription_wearable>(msg));
        auto& out = m.op.subscription_wearable;
        m.code = VLSP_MESSAGE_SUBSCRIPTION_WEARABLE;
        out.timestamp = join_timestamp(t->timestamp_high(), t->timestamp_low());
        out.first_validity = vlsp_validity_from_flatbuf_validity(t->first_validity());
        out.first[0] = t->first_x();
        out.first[1] = t->first_y();
        out.first[2] = t->first_z();
        out.second_validity = vlsp_validity_from_flatbuf_validity(t->second_validity());
        out.second[0] = t->second_x();
        out.second[1] = t->second_y();
        out.second[2] = t->second_z();
        break;
    }
    case op_type_subscription_device_list_change: {
        auto* t = or_empty(op_table<subscription_device_list_change>(msg));
        auto& out = m.op.subscription_device_list_change;
        m.code = VLSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE;
        out.timestamp = join_timestamp(t->timestamp_high(), t->timestamp_low());
        // Copied into a fixed array, unlike the url of an initialize request, so the length is
        // bounded by the size of out.url.
        copy_text(out.url, t->url());
        out.change = vlsp_device_change_from_flatbuf_device_change(t->change());
        out.readiness = static_cast<int32_t>(flatbuf_device_readiness_from_vlsp_device_readiness(
            static_cast<unsigned>(t->readiness())));
        break;
    }
    case op_type_request_set_fw_upgrade_allowed:
        m.code = VLSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED;
        // Reduces the wire value to exactly 0 or 1.
        m.op.request_set_fw_upgrade_allowed.allowed =
            or_empty(op_table<request_set_fw_upgrade_allowed>(msg))->allowed() ? 1 : 0;
        break;
    case op_type_subscription_user_presence: {
        auto* t = or_empty(op_table<subscription_user_presence>(msg));
        m.code = VLSP_MESSAGE_SUBSCRIPTION_USER_PRESENCE;
        m.op.subscription_user_presence.timestamp =
            join_timestamp(t->timestamp_high(), t->timestamp_low());
        m.op.subscription_user_presence.status =
            flatbuffer_user_presence_status_from_vlsp_user_presence_status(t->status());
        break;
    }
    case op_type_request_send_statistics: {
        auto* t = or_empty(op_table<request_send_statistics>(msg));
        m.code = VLSP_MESSAGE_REQUEST_SEND_STATISTICS;
        copy_text(m.op.request_send_statistics.key, t->key());
        copy_text(m.op.request_send_statistics.value, t->value());
        break;
    }
    case op_type_StreamPackage:
        // The code is not set here: decode_stream_package picks it by payload, and it may turn out
        // to be an invalid operation.
        decode_stream_package(m, op_table<StreamPackage>(msg));
        break;
    case op_type_PropertySetRequest: {
        auto* t = or_empty(op_table<PropertySetRequest>(msg));
        m.code = VLSP_MESSAGE_PROPERTY_SET_REQUEST;
        decode_property_value(m.op.property, t->property_type(), t->property());
        break;
    }
    case op_type_PropertySetResponse: {
        auto* t = or_empty(op_table<PropertySetResponse>(msg));
        m.code = VLSP_MESSAGE_PROPERTY_SET_RESPONSE;
        // Set responses and get requests carry no value, so they use the smaller property_kind
        // member. Handlers must choose the union member by message code.
        m.op.property_kind.error = op_error(t->error());
        m.op.property_kind.kind = vlsp_property_from_flatbuf_property(t->property());
        break;
    }
    case op_type_PropertyGetRequest:
        m.code = VLSP_MESSAGE_PROPERTY_GET_REQUEST;
        m.op.property_kind.kind = vlsp_property_from_flatbuf_property(
            or_empty(op_table<PropertyGetRequest>(msg))->property());
        break;
    case op_type_PropertyGetResponse: {
        auto* t = or_empty(op_table<PropertyGetResponse>(msg));
        m.code = VLSP_MESSAGE_PROPERTY_GET_RESPONSE;
        // A get response can report an error without a property. The kind then stays 0, so
        // handlers should look at the error before the value.
        m.op.property.error = op_error(t->error());
        decode_property_value(m.op.property, t->property_type(), t->property());
        break;
    }
    case op_type_CommandRequest: {
        auto* t = or_empty(op_table<CommandRequest>(msg));
        m.code = VLSP_MESSAGE_COMMAND_REQUEST;
        // The template arguments must be the request tables here and the response tables in the
        // next case, since decode_command casts to them without a check.
        decode_command<CommandStreamStartRequest, CommandStreamStopRequest>(
            m.op.command, t->command_type(), t->command());
        break;
    }
    case op_type_CommandResponse: {
        auto* t = or_empty(op_table<CommandResponse>(msg));
        m.code = VLSP_MESSAGE_COMMAND_RESPONSE;
        m.op.command.error = op_error(t->error());
        decode_command<CommandStreamStartResponse, CommandStreamStopResponse>(
            m.op.command, t->command_type(), t->command());
        break;
    }
    // These messages still reach the handler and their frame is consumed like any other, so an
    // operation added by a newer peer doesn't break the stream.
    default:
        // No operation, the verified-only second-family tables, or an unknown number.
        m.code = VLSP_MESSAGE_NONE;
        break;
    }
    return DECODED;
}

// Clears the full capacity, beyond the filled part, and keeps the allocation for later use.
// Afterwards the next call must begin with a frame header, since nothing remains to continue from.
void drop_input(vlsp_context_t* ctx) {
    std::memset(ctx->in, 0, ctx->in_capacity);
    ctx->in_fill = 0;
}

}  // namespace

// Accepts a byte stream in pieces of any size: each call appends to the buffer, then decodes every
// complete frame and runs the handler for it before returning. NO_ERROR means that the input ended
// on a frame boundary, NEED_MORE_DATA that part of a frame is kept for the next call. The handler
// must not call this again on the same context, as that would move the buffer under the loop.
int vlsp_parse_message(vlsp_context_t* ctx, const void* data, size_t size,
                       vlsp_message_handler_t handler, void* user_data) {
    // Tested on its own because the checks below read ctx->in_fill and log through the context.
    if (ctx == nullptr) return VLSP_ERROR_INVALID_PARAMETER;
    if (data == nullptr || size == 0 || handler == nullptr ||
        size > SIZE_MAX - ctx->in_fill) {
        VLSP_LOG_ERROR(ctx, "VLSP_ERROR_INVALID_PARAMETER", VLSP_ERROR_INVALID_PARAMETER);
        return VLSP_ERROR_INVALID_PARAMETER;
    }
    vlsp_detail::make_current(ctx);

    const size_t needed = ctx->in_fill + size;
    if (needed > ctx->in_capacity) {
        // Doubles to keep reallocations rare, unless that would overflow or is still too little.
        // With a capacity of 1024 and 1000 bytes held, 100 more give 2048, while 5000 more give
        // exactly 6000.
        size_t capacity = ctx->in_capacity > SIZE_MAX / 2 ? needed : ctx->in_capacity * 2;
        if (capacity < needed) capacity = needed;
        auto* grown = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, capacity));
        if (grown == nullptr) {
            // What was buffered cannot be kept whole: start afresh.
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_ALLOCATION_FAILED", VLSP_ERROR_ALLOCATION_FAILED);
            drop_input(ctx);
            return VLSP_ERROR_ALLOCATION_FAILED;
        }
        // The old block is freed only after its bytes are copied. Pointers into it from earlier
        // messages die here, which is why they are valid only during the handler call.
        std::memcpy(grown, ctx->in, ctx->in_fill);
        vlsp_detail::ctx_free(ctx, ctx->in);
        ctx->in = grown;
        ctx->in_capacity = capacity;
    }
    std::memcpy(ctx->in + ctx->in_fill, data, size);
    ctx->in_fill = needed;

    // Assumes an incomplete end until a frame is found to finish exactly at the last byte held.
    int result = VLSP_ERROR_NEED_MORE_DATA;
    bool lost_frame = false;
    size_t pos = 0;  // start of the next frame
    // pos never passes in_fill, so the unsigned subtraction can't wrap. With less than a header
    // left, the loop ends and the bytes are kept.
    while (ctx->in_fill - pos >= VLSP_FRAME_HEADER_SIZE) {
        uint32_t header[3];
        // Copied out rather than read through a cast, since a frame may start at an unaligned
        // address after a body of odd length.
        std::memcpy(header, ctx->in + pos, sizeof header);
        // The second word is the body length, and the third must equal it XOR the magic. For an
        // empty body the third word is therefore the magic itself.
        const uint32_t length = header[1];
        // The length is checked before it is waited for: a corrupt or hostile
        // header must not make the buffer grow towards it.
        if (header[0] != VLSP_FRAME_MAGIC || header[2] != (length ^ VLSP_FRAME_MAGIC) ||
            length > VLSP_MAX_FRAME_BODY) {
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_INVALID_DATA", VLSP_ERROR_INVALID_DATA);
            drop_input(ctx);
            return VLSP_ERROR_INVALID_DATA;
        }
        const size_t frame = static_cast<size_t>(length) + VLSP_FRAME_HEADER_SIZE;
        const size_t held = ctx->in_fill - pos;
        if (held < frame) {
            // A header with no body bytes yet is an ordinary split and isn't logged; only a body
            // that has begun and is cut short is. Both leave the frame in the buffer.
            if (held > VLSP_FRAME_HEADER_SIZE)
                VLSP_LOG_ERROR(ctx, "VLSP_ERROR_NEED_MORE_DATA", VLSP_ERROR_NEED_MORE_DATA);
            break;
        }
        // Tables are read in place: keep the body 4-byte aligned in memory.
        if ((reinterpret_cast<uintptr_t>(ctx->in + pos + VLSP_FRAME_HEADER_SIZE) & 3u) != 0) {
            // Shifts this frame and all that follows to the start of the buffer, with memmove
            // because the ranges can overlap. Earlier frames are overwritten, which is fine as
            // their handlers have returned. pos and in_fill must change together, or the frame end
            // computed later would be wrong.
            std::memmove(ctx->in, ctx->in + pos, held);
            ctx->in_fill = held;
            pos = 0;
        }
        const uint8_t* body = ctx->in + pos + VLSP_FRAME_HEADER_SIZE;
        // Must run before anything reads the body, because generated accessors follow offsets
        // without bounds checks. It is given the body length alone, so offsets can't lead into the
        // next frame.
        flatbuffers::Verifier verifier(body, length);
        if (!flatbuf::VerifymessageBuffer(verifier)) {
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_INVALID_DATA", VLSP_ERROR_INVALID_DATA);
            // Discards the frames queued behind this one too. Messages already handed to the
            // handler in this call stay delivered.
            drop_input(ctx);
            return VLSP_ERROR_INVALID_DATA;
        }

        DecodeResult decoded;
        {
            // The inner block sets the lifetimes: message, profile and arrays exist through the
            // handler call, and Scratch frees its arrays at the closing brace, before the buffer
            // is touched again.
            vlsp_message_t message;
            vlsp_profile_t own_profile;
            Scratch scratch{ctx};
            decoded = decode(flatbuf::Getmessage(body), message, scratch, own_profile);
            // All pointers in the message expire when this returns, so a handler has to copy what
            // it wants to keep.
            if (decoded == DECODED) handler(&message, user_data);
        }
        if (decoded == REJECTED) {
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_INVALID_DATA", VLSP_ERROR_INVALID_DATA);
            // Unlike a failed allocation, an oversized list is treated as a broken stream, so
            // nothing behind it is decoded.
            drop_input(ctx);
            return VLSP_ERROR_INVALID_DATA;
        }
        if (decoded == NO_MEMORY) {
            // Only this frame is lost; the stream itself is still in step.
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_ALLOCATION_FAILED", VLSP_ERROR_ALLOCATION_FAILED);
            // Remembered rather than returned at once, so that later frames in the buffer still
            // get decoded and delivered.
            lost_frame = true;
        }
        pos += frame;
        // With frames of 40 and 60 bytes followed by 10 more, pos stops at 100 of 110 and the
        // result stays NEED_MORE_DATA; without those 10 bytes the second frame would set NO_ERROR.
        if (pos == ctx->in_fill) result = VLSP_ERROR_NO_ERROR;
    }

    // Consumed frames are removed once, after the loop, instead of one at a time, which saves
    // moving the tail for each frame. The kept part then starts at offset 0, where the next call
    // expects it.
    if (pos > 0) {
        std::memmove(ctx->in, ctx->in + pos, ctx->in_fill - pos);
        ctx->in_fill -= pos;
    }
    // A lost frame outranks the other outcomes, so the caller hears of it even when later frames
    // decoded well. It may also hide that more data is needed, but the partial frame is still
    // buffered.
    return lost_frame ? VLSP_ERROR_ALLOCATION_FAILED : result;
}
