// The writers of the responses a service sends.
#include "vlsp/service_protocol.h"

#include <new>

#include "vlsp/service_protocol_writer.h"

using namespace vlsp_write;

namespace {

// Turns one flat device record into nested tables, working from the leaves up: texts, name and
// area first, then the display, then the device. The builder cannot open a table or string inside
// another, so a new nested field has to be created before the table that holds it.
// table_vector_create calls this once per list element.
Offset<flatbuf::device_entry> device_create(FlatBufferBuilder& b, const vlsp_device_t& d) {
    auto t1 = text_create(b, d.text1);
    auto t2 = text_create(b, d.text2);
    auto t3 = text_create(b, d.text3);
    auto t4 = text_create(b, d.text4);
    auto t5 = text_create(b, d.text5);
    auto t6 = text_create(b, d.text6);
    auto name = text_create(b, d.name);
    auto area = flatbuf::Createrectangle(b, d.area[0], d.area[1], d.area[2], d.area[3]);
    // The name, both values, the flag and the area sit directly in the C struct but travel in a
    // display table of their own.
    auto display = flatbuf::Createdisplay_entry(b, name, d.value1, d.value2,
                                                flatbuf_validity_from_vlsp_validity(d.flag), area);
    // The offsets are positional, so t1 to t6 must stay in the order of the fields. Readiness
    // enters its conversion as unsigned and is stored as a signed 32-bit value.
    return flatbuf::Createdevice_entry(
        b, t1, t2, t3, t4, t5, t6, flatbuf_device_kind_from_vlsp_device_kind(d.kind), display,
        static_cast<int32_t>(flatbuf_device_readiness_from_vlsp_device_readiness(
            static_cast<unsigned>(d.readiness))));
}

// Offsets of list elements, kept in the codec's memory while the elements are
// built (the builder takes no nested vectors).
class OffsetArray {
public:
    // Reserves room for count offsets without initialising them, so each slot must be written
    // before it is read. With a count of 0 nothing is allocated and data() returns null.
    OffsetArray(vlsp_context_t* ctx, size_t count) : ctx_(ctx) {
        if (count == 0) return;
        // The size is in bytes: 3 elements of the 4-byte uoffset_t take 12.
        data_ = static_cast<flatbuffers::uoffset_t*>(
            vlsp_detail::ctx_alloc(ctx, count * sizeof(flatbuffers::uoffset_t)));
        // Throwing keeps the caller from writing through null. The destructor does not run for an
        // object whose constructor throws, and there is no block to release at this point.
        if (data_ == nullptr) throw std::bad_alloc();
    }
    // Gives the block back to the context it came from, also when building an element throws
    // halfway through the list. For an empty array the pointer passed is null.
    ~OffsetArray() { vlsp_detail::ctx_free(ctx_, data_); }
    // The object owns its block; a copy would free the same memory a second time.
    OffsetArray(const OffsetArray&) = delete;
    OffsetArray& operator=(const OffsetArray&) = delete;
    flatbuffers::uoffset_t* data() { return data_; }

private:
    // Borrowed, not owned: the context must outlive this object, because the destructor needs it.
    vlsp_context_t* ctx_;
    flatbuffers::uoffset_t* data_ = nullptr;
};

// Works in two passes: first every element table is built and its offset noted, then the vector of
// those offsets is written. The count must already be known not to be negative. A count of 0 skips
// both loops and gives an empty vector, which is still present in the response.
template <class T, class Make>
Offset<flatbuffers::Vector<Offset<T>>> table_vector_create(vlsp_context_t* ctx, const auto* items,
                                                           int32_t count, Make make) {
    // Offsets have meaning only within the builder that produced them, so this has to be the same
    // builder the calling lambda uses for the enclosing response table.
    FlatBufferBuilder& b = ctx->builder;
    OffsetArray offsets(ctx, static_cast<size_t>(count));
    // Elements are built in list order and only the raw number of each offset is kept. This must
    // be finished before StartVector, since make creates strings and tables itself.
    for (int32_t i = 0; i < count; ++i) offsets.data()[i] = make(b, items[i]).o;
    b.StartVector(static_cast<size_t>(count), sizeof(flatbuffers::uoffset_t));
    // Pushed back to front because the buffer grows downwards, so readers see the original order.
    // Wrapping the number in Offset<T> again matters: that overload of PushElement converts it to
    // a relative reference, while a plain integer would be stored unchanged.
    for (int32_t i = count; i-- > 0;) b.PushElement(Offset<T>(offsets.data()[i]));
    return Offset<flatbuffers::Vector<Offset<T>>>(b.EndVector(static_cast<size_t>(count)));
}

// Every table of a response that carries only its op error has it as field 0.
Table error_table(FlatBufferBuilder& b, vlsp_op_error_t error) {
    // Uses the raw table calls instead of a generated builder, so one function can serve
    // operations whose generated table types differ.
    auto start = b.StartTable();
    // Field 0 maps to vtable position 4, as two 16-bit header entries come first. The last
    // argument is the default: by FlatBuffers' rule a value equal to it is normally left out, and
    // a reader gets 0 back for the missing field.
    b.AddElement<int32_t>(flatbuffers::FieldIndexToOffset(0),
                          flatbuf_op_error_from_vlsp_op_error(error), 0);
    return Table(b.EndTable(start));
}

// Counterpart of the request helper with an op error added to the outer table. The inner table
// naming the stream is built whatever the error is, so a failed command still tells the client
// which stream it concerned. Member, tag and create must match, as Union() removes the type that
// would reveal a mix-up.
template <class Member, class Create>
Table command_response_table(FlatBufferBuilder& b, vlsp_op_error_t error,
                             flatbuf::CommandResponseUnion member, int32_t stream, Create create) {
    Offset<Member> m = create(b, flatbuf_command_stream_from_vlsp_stream(stream));
    return flatbuf::CreateCommandResponse(b, flatbuf_op_error_from_vlsp_op_error(error), member,
                                          m.Union())
        .Union();
}

}  // namespace

// ---- operations with only an op error, or none ----


#define VLSP_ERROR_WRITER(name, op)                                                      \
    int name(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,                     \
             vlsp_data_receiver_t receiver, void* user_data) {                           \
        VLSP_REQUIRE(ctx, receiver != nullptr);                                          \
        return VLSP_WRITE(op, [&](FlatBufferBuilder& b) { return error_table(b, error); }); \
    }

// Each line defines one public function whose table comes from error_table, so it fits only
// operations whose table has the error as field 0. The notify_stream_status response carries no
// error and therefore uses the empty writer.
VLSP_ERROR_WRITER(vlsp_signal_invalid_operation, invalid_operation)
VLSP_ERROR_WRITER(vlsp_response_headpose_start, response_headpose_start)
VLSP_ERROR_WRITER(vlsp_response_headpose_stop, response_headpose_stop)
VLSP_ERROR_WRITER(vlsp_response_gaze_point_start, response_gaze_point_start)
VLSP_ERROR_WRITER(vlsp_response_gaze_point_stop, response_gaze_point_stop)
VLSP_ERROR_WRITER(vlsp_response_launch_config_tool, response_launch_config_tool)
VLSP_ERROR_WRITER(vlsp_response_set_current_profile, response_set_current_profile)
VLSP_EMPTY_WRITER(vlsp_response_notify_stream_status, response_notify_stream_status)
VLSP_ERROR_WRITER(vlsp_response_wearable_start, response_wearable_start)
VLSP_ERROR_WRITER(vlsp_response_wearable_stop, response_wearable_stop)
VLSP_ERROR_WRITER(vlsp_response_device_list_changes_start, response_device_list_changes_start)
VLSP_ERROR_WRITER(vlsp_response_device_list_changes_stop, response_device_list_changes_stop)
VLSP_ERROR_WRITER(vlsp_response_set_fw_upgrade_allowed, response_set_fw_upgrade_allowed)
VLSP_ERROR_WRITER(vlsp_response_user_presence_start, response_user_presence_start)
VLSP_ERROR_WRITER(vlsp_response_user_presence_stop, response_user_presence_stop)
VLSP_ERROR_WRITER(vlsp_response_head_pose_v2_start, response_head_pose_v2_start)
VLSP_ERROR_WRITER(vlsp_response_head_pose_v2_stop, response_head_pose_v2_stop)
VLSP_ERROR_WRITER(vlsp_response_send_statistics, response_send_statistics)

// ---- operations with fields ----

int vlsp_response_initialize(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                             const vlsp_initialize_flags_t* flags, vlsp_data_receiver_t receiver,
                             void* user_data) {
    // The flags are read whatever the error is, so a caller reporting a failure must still supply
    // them.
    VLSP_REQUIRE(ctx, flags != nullptr && receiver != nullptr);
    return VLSP_WRITE(response_initialize, [&](FlatBufferBuilder& b) {
        using T = flatbuf::response_initialize;
        // Pairs each table field with its C flag so that one loop can write them all. The VT_
        // constants are already vtable positions, which is why the loop casts them without
        // FieldIndexToOffset. A new flag needs its own row here, or readers will see it as false.
        const struct {
            int field;
            int32_t value;
        } fields[] = {
            {T::VT_HEADPOSE, flags->headpose},
            {T::VT_DISPLAY_INFO, flags->display_info},
            {T::VT_NOTIFY_STREAM_STATUS, flags->notify_stream_status},
            {T::VT_FLAG_4, flags->flag_4},
            {T::VT_FLAG_5, flags->flag_5},
            {T::VT_FLAG_6, flags->flag_6},
            {T::VT_PROFILES, flags->profiles},
            {T::VT_LIST_DEVICES, flags->list_devices},
            {T::VT_DEVICE_LIST_CHANGES, flags->device_list_changes},
            {T::VT_FW_UPGRADE_ALLOWED, flags->fw_upgrade_allowed},
            {T::VT_FLAG_11, flags->flag_11},
            {T::VT_FLAG_12, flags->flag_12},
            {T::VT_STATISTICS, flags->statistics},
            {T::VT_FLAG_14, flags->flag_14},
            {T::VT_FLAG_15, flags->flag_15},
        };
        // Opens the table on b, so the direct AddElement calls in the loop land in the same table
        // as add_error. No string, vector or other table may be created until Finish. A flag that
        // converts to 0 equals the default and normally takes no space.
        flatbuf::response_initializeBuilder t(b);
        t.add_error(flatbuf_op_error_from_vlsp_op_error(error));
        // The raw low byte, not a C++ bool: a C value of 256 goes out as false.
        for (const auto& f : fields)
            b.AddElement<uint8_t>(static_cast<flatbuffers::voffset_t>(f.field),
                                  flatbuf_flag_from_vlsp_flag(f.value), 0);
        return t.Finish().Union();
    });
}

int vlsp_response_get_display_info(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                   const char* name, int32_t value1, int32_t value2,
                                   vlsp_data_receiver_t receiver, void* user_data) {
    // The name is required even when error reports a failure; an empty string is accepted.
    VLSP_REQUIRE(ctx, name != nullptr && receiver != nullptr);
    return VLSP_WRITE(response_get_display_info, [&](FlatBufferBuilder& b) {
        // The string is created while the arguments are evaluated, hence before the table starts.
        // The two values go out as given.
        return flatbuf::Createresponse_get_display_info(
                   b, flatbuf_op_error_from_vlsp_op_error(error), b.CreateString(name), value1,
                   value2)
            .Union();
    });
}

int vlsp_response_list_devices(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               const vlsp_device_t* devices, int32_t count,
                               vlsp_data_receiver_t receiver, void* user_data) {
    // A null list is valid only together with a count of 0, and a negative count is refused before
    // table_vector_create can cast it to size_t.
    VLSP_REQUIRE(ctx, count >= 0 && (devices != nullptr || count == 0) && receiver != nullptr);
    return VLSP_WRITE(response_list_devices, [&](FlatBufferBuilder& b) {
        // The context is passed rather than b because the helper needs its allocator as well as
        // its builder. With no devices the field is an empty vector, not a missing one.
        auto list = table_vector_create<flatbuf::device_entry>(ctx, devices, count, device_create);
        return flatbuf::Createresponse_list_devices(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                    list)
            .Union();
    });
}

int vlsp_response_list_profiles(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                const vlsp_profile_t* profiles, int32_t count,
                                vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, count >= 0 && (profiles != nullptr || count == 0) && receiver != nullptr);
    return VLSP_WRITE(response_list_profiles, [&](FlatBufferBuilder& b) {
        // Same two-pass build as for devices, with profile_create making each element.
        auto list =
            table_vector_create<flatbuf::profile_entry>(ctx, profiles, count, profile_create);
        return flatbuf::Createresponse_list_profiles(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                     list)
            .Union();
    });
}

int vlsp_response_get_current_profile(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      const vlsp_profile_t* profile,
                                      vlsp_data_receiver_t receiver, void* user_data) {
    // The profile may be null, for instance when there is none to report next to an error.
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(response_get_current_profile, [&](FlatBufferBuilder& b) {
        // A null profile becomes offset 0, which leaves the field out; the error is sent either
        // way.
        Offset<flatbuf::profile_entry> p = profile ? profile_create(b, *profile) : 0;
        return flatbuf::Createresponse_get_current_profile(
                   b, flatbuf_op_error_from_vlsp_op_error(error), p)
            .Union();
    });
}

int vlsp_response_property_set(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(PropertySetResponse, [&](FlatBufferBuilder& b) {
        // Only the error and the kind go back, so the client can tell which property the answer is
        // about; the value it sent is not repeated.
        return flatbuf::CreatePropertySetResponse(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                  flatbuf_property_from_vlsp_property(kind))
            .Union();
    });
}

int vlsp_response_property_get(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, const vlsp_property_value_t* value,
                               vlsp_data_receiver_t receiver, void* user_data) {
    // The value is dereferenced whatever the error is, so a failure response also needs a known
    // kind and a value to go with it.
    VLSP_REQUIRE(ctx, known_property(kind) && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(PropertyGetResponse, [&](FlatBufferBuilder& b) {
        // The value table is completed first, then referred to by the response. Its kind must be
        // the one given to property_member, since the reader picks the table type by that tag.
        auto v = property_value_create(b, kind, *value);
        return flatbuf::CreatePropertyGetResponse(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                  property_member(kind), v)
            .Union();
    });
}

int vlsp_response_property_get_display_area(vlsp_context_t* ctx, int32_t id,
                                            vlsp_op_error_t error,
                                            const vlsp_property_display_area_t* area,
                                            vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, area != nullptr && receiver != nullptr);
    // Sends the same operation as vlsp_response_property_get, but for one property whose data has
    // its own struct. The union tag is therefore fixed and no kind parameter is needed.
    return VLSP_WRITE(PropertyGetResponse, [&](FlatBufferBuilder& b) {
        // Union() is called below on this typed offset because the response takes an untyped one
        // for its union field.
        auto v = display_area_create(b, *area);
        return flatbuf::CreatePropertyGetResponse(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                  flatbuf::PropertyUnion_PropertyDisplayArea,
                                                  v.Union())
            .Union();
    });
}

int vlsp_response_command_stream_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                       int32_t stream, vlsp_data_receiver_t receiver,
                                       void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandResponse, [&](FlatBufferBuilder& b) {
        // The error lands in the outer CommandResponse and the stream in the inner start table, so
        // the helper receives both.
        return command_response_table<flatbuf::CommandStreamStartResponse>(
            b, error, flatbuf::CommandResponseUnion_CommandStreamStartResponse, stream,
            flatbuf::CreateCommandStreamStartResponse);
    });
}

int vlsp_response_command_stream_stop(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                      int32_t stream, vlsp_data_receiver_t receiver,
                                      void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandResponse, [&](FlatBufferBuilder& b) {
        // Differs from the start response only in the message type; all three stop names have to
        // change together, because the tag alone tells the reader how to interpret the inner
        // table.
        return command_response_table<flatbuf::CommandStreamStopResponse>(
            b, error, flatbuf::CommandResponseUnion_CommandStreamStopResponse, stream,
            flatbuf::CreateCommandStreamStopResponse);
    });
}
