// The writers of the requests a client sends.
#include "vlsp/service_protocol.h"

#include "vlsp/service_protocol_writer.h"

using namespace vlsp_write;

namespace {

// Translates each kind to its wire value and pushes it straight into the vector, so no temporary
// array is needed. The caller guarantees that count is not negative and that kinds holds that many
// entries. With a count of 0 the pointer is not read, so null is fine and an empty vector results.
// No table or other vector may be open in the builder at this point.
Offset<flatbuffers::Vector<int32_t>> stream_vector_create(FlatBufferBuilder& b,
                                                          const int32_t* kinds, int32_t count) {
    b.StartVector(static_cast<size_t>(count), sizeof(int32_t));
    // The builder fills its buffer from the end towards the front, so the last element is pushed
    // first to keep the caller's order. A count of 3 visits indexes 2, 1, 0; a count of 0 skips
    // the loop, because the test comes before the decrement.
    for (int32_t i = count; i-- > 0;) b.PushElement(flatbuf_stream_from_vlsp_stream(kinds[i]));
    // The count given here is written as the vector's length, so it has to equal the number of
    // pushes above.
    return Offset<flatbuffers::Vector<int32_t>>(b.EndVector(static_cast<size_t>(count)));
}

// Builds the inner command table, then wraps it in a CommandRequest with its union tag. Member,
// the tag and create must all describe the same message: Union() drops the type of the offset, so
// the compiler does not notice a tag that disagrees with the table.
template <class Member, class Create>
Table command_request_table(FlatBufferBuilder& b, flatbuf::CommandRequestUnion member,
                            int32_t stream, Create create) {
    // The inner table has to be finished before CreateCommandRequest opens the outer one, since
    // the builder cannot nest tables.
    Offset<Member> m = create(b, flatbuf_command_stream_from_vlsp_stream(stream));
    return flatbuf::CreateCommandRequest(b, member, m.Union()).Union();
}

}  // namespace

// ---- operations without fields ----

VLSP_EMPTY_WRITER(vlsp_request_headpose_start, request_headpose_start)
VLSP_EMPTY_WRITER(vlsp_request_headpose_stop, request_headpose_stop)
VLSP_EMPTY_WRITER(vlsp_request_get_display_info, request_get_display_info)
VLSP_EMPTY_WRITER(vlsp_request_gaze_point_start, request_gaze_point_start)
VLSP_EMPTY_WRITER(vlsp_request_gaze_point_stop, request_gaze_point_stop)
VLSP_EMPTY_WRITER(vlsp_request_list_devices, request_list_devices)
VLSP_EMPTY_WRITER(vlsp_request_list_profiles, request_list_profiles)
VLSP_EMPTY_WRITER(vlsp_request_get_current_profile, request_get_current_profile)
VLSP_EMPTY_WRITER(vlsp_request_wearable_start, request_wearable_start)
VLSP_EMPTY_WRITER(vlsp_request_wearable_stop, request_wearable_stop)
VLSP_EMPTY_WRITER(vlsp_request_device_list_changes_start, request_device_list_changes_start)
VLSP_EMPTY_WRITER(vlsp_request_device_list_changes_stop, request_device_list_changes_stop)
VLSP_EMPTY_WRITER(vlsp_request_user_presence_start, request_user_presence_start)
VLSP_EMPTY_WRITER(vlsp_request_user_presence_stop, request_user_presence_stop)
VLSP_EMPTY_WRITER(vlsp_request_head_pose_v2_start, request_head_pose_v2_start)
VLSP_EMPTY_WRITER(vlsp_request_head_pose_v2_stop, request_head_pose_v2_stop)

// ---- operations with fields ----

int vlsp_request_initialize(vlsp_context_t* ctx, int32_t id, const char* url, int32_t client_id,
                            vlsp_data_receiver_t receiver, void* user_data) {
    // The url is measured up to its terminating zero by CreateString, so null cannot be passed on;
    // an empty string can.
    VLSP_REQUIRE(ctx, url != nullptr && receiver != nullptr);
    return VLSP_WRITE(request_initialize, [&](FlatBufferBuilder& b) {
        // CreateString runs as an argument, so the string is complete before the request table is
        // started.
        return flatbuf::Createrequest_initialize(b, b.CreateString(url), client_id).Union();
    });
}

int vlsp_request_launch_config_tool(vlsp_context_t* ctx, int32_t id, int32_t tool,
                                    vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_launch_config_tool, [&](FlatBufferBuilder& b) {
        // The tool passes through unsigned on its way into the conversion, so a negative number
        // arrives there as a large one: -1 becomes 4294967295. The converted value is then stored
        // as a signed 32-bit field.
        return flatbuf::Createrequest_launch_config_tool(
                   b, static_cast<int32_t>(
                          flatbuf_config_tool_from_vlsp_config_tool(static_cast<unsigned>(tool))))
            .Union();
    });
}

int vlsp_request_set_current_profile(vlsp_context_t* ctx, int32_t id,
                                     const vlsp_profile_t* profile, vlsp_data_receiver_t receiver,
                                     void* user_data) {
    // A null profile is accepted here, so only the receiver is checked along with the context.
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_set_current_profile, [&](FlatBufferBuilder& b) {
        // Offset 0 is how FlatBuffers marks an absent field, so a null profile yields a request
        // without a profile entry. Otherwise the entry is built now, before its parent table.
        Offset<flatbuf::profile_entry> p = profile ? profile_create(b, *profile) : 0;
        return flatbuf::Createrequest_set_current_profile(b, p).Union();
    });
}

int vlsp_request_notify_stream_status(vlsp_context_t* ctx, int32_t id, const int32_t* started,
                                      int32_t started_count, const int32_t* stopped,
                                      int32_t stopped_count, vlsp_data_receiver_t receiver,
                                      void* user_data) {
    // A list may be null only when its count is 0: null with 0 passes, null with 2 does not.
    // Negative counts are refused because stream_vector_create casts them to size_t, where -1
    // would turn into a huge length.
    VLSP_REQUIRE(ctx, started_count >= 0 && (started != nullptr || started_count == 0) &&
                          stopped_count >= 0 && (stopped != nullptr || stopped_count == 0) &&
                          receiver != nullptr);
    return VLSP_WRITE(request_notify_stream_status, [&](FlatBufferBuilder& b) {
        // Both lists always go out, empty ones included.
        auto on = stream_vector_create(b, started, started_count);
        // Started only after the first vector has been closed, and both are closed before the
        // table that refers to them.
        auto off = stream_vector_create(b, stopped, stopped_count);
        return flatbuf::Createrequest_notify_stream_status(b, on, off).Union();
    });
}

int vlsp_request_set_fw_upgrade_allowed(vlsp_context_t* ctx, int32_t id, int32_t allowed,
                                        vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_set_fw_upgrade_allowed, [&](FlatBufferBuilder& b) {
        // Only the exact value 1 means allowed; 0, 2 and -1 all go out as false.
        return flatbuf::Createrequest_set_fw_upgrade_allowed(b, allowed == 1).Union();
    });
}

int vlsp_request_send_statistics(vlsp_context_t* ctx, int32_t id, const char* key,
                                 const char* value, vlsp_data_receiver_t receiver,
                                 void* user_data) {
    VLSP_REQUIRE(ctx, key != nullptr && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(request_send_statistics, [&](FlatBufferBuilder& b) {
        // Both strings must exist before the table opens. Separate statements also fix their order
        // in the buffer, which C++ would leave open if both calls were arguments of one call.
        auto k = b.CreateString(key);
        auto v = b.CreateString(value);
        return flatbuf::Createrequest_send_statistics(b, k, v).Union();
    });
}

int vlsp_request_property_set(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              const vlsp_property_value_t* value, vlsp_data_receiver_t receiver,
                              void* user_data) {
    // The kind is checked first because it steers both the building of the value and the choice of
    // the union tag below.
    VLSP_REQUIRE(ctx, known_property(kind) && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(PropertySetRequest, [&](FlatBufferBuilder& b) {
        // The same kind goes to property_value_create and property_member, which keeps the table
        // and its tag in step. The caller must have filled value for that kind.
        auto v = property_value_create(b, kind, *value);
        return flatbuf::CreatePropertySetRequest(b, property_member(kind), v).Union();
    });
}

int vlsp_request_property_get(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(PropertyGetRequest, [&](FlatBufferBuilder& b) {
        // A get carries no value and no union, so the kind only needs its enum conversion.
        return flatbuf::CreatePropertyGetRequest(b, flatbuf_property_from_vlsp_property(kind))
            .Union();
    });
}

int vlsp_request_command_stream_start(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                      vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandRequest, [&](FlatBufferBuilder& b) {
        // Start and stop both go out as a CommandRequest operation; the union tag given here is
        // what tells the receiving side which one it is.
        return command_request_table<flatbuf::CommandStreamStartRequest>(
            b, flatbuf::CommandRequestUnion_CommandStreamStartRequest, stream,
            flatbuf::CreateCommandStreamStartRequest);
    });
}

int vlsp_request_command_stream_stop(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                     vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandRequest, [&](FlatBufferBuilder& b) {
        // Same path as the start request, with the template argument, tag and create function all
        // switched to stop together.
        return command_request_table<flatbuf::CommandStreamStopRequest>(
            b, flatbuf::CommandRequestUnion_CommandStreamStopRequest, stream,
            flatbuf::CreateCommandStreamStopRequest);
    });
}
