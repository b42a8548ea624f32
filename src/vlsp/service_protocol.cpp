// Codec context and the writers of the service protocol.
#include "vlsp/service_protocol.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vlsp/vlsp_conversions.h"
#include "vlsp/vlsp_internal.h"
#include "vlsp/vlsp_schema_generated.h"

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using namespace vlsp_conv;

namespace {

using Table = Offset<void>;

thread_local const vlsp_custom_alloc_t* t_current_alloc = nullptr;

void* default_alloc(void*, size_t size) { return std::malloc(size); }
void default_free(void*, void* ptr) { std::free(ptr); }

void log_error(const vlsp_context_t* ctx, const char* function, int line, const char* name,
               int code) {
    log_builder(ctx->logging, LOGGING_LEVEL_ERROR, create_tags(0, VLSP_TAG, (const char*)nullptr),
                nullptr, __FILE__, function, line, "%s (%08x)", name, (unsigned)code);
}

// ---- builders of the nested tables ----

Offset<flatbuf::Float3> flatbuf_Float3_create(FlatBufferBuilder& b, const float* v) {
    return flatbuf::CreateFloat3(b, v[0], v[1], v[2]);
}

Offset<flatbuf::Float2> flatbuf_Float2_create(FlatBufferBuilder& b, const float* v) {
    return flatbuf::CreateFloat2(b, v[0], v[1]);
}

Offset<flatbuf::TypeTimestamp> timestamp_create(FlatBufferBuilder& b, uint64_t ts) {
    return flatbuf::CreateTypeTimestamp(b, static_cast<uint32_t>(ts >> 32),
                                        static_cast<uint32_t>(ts));
}

// Fixed-size C texts need not be terminated; never read past their array.
template <size_t N>
Offset<flatbuffers::String> text_create(FlatBufferBuilder& b, const char (&text)[N]) {
    return b.CreateString(text, strnlen(text, N));
}

Offset<flatbuf::profile_entry> profile_create(FlatBufferBuilder& b, const vlsp_profile_t& p) {
    auto name = text_create(b, p.name);
    return flatbuf::Createprofile_entry(b, name, flatbuf_profile_kind_from_vlsp_profile_kind(p.kind),
                                        flatbuf_profile_kind_from_vlsp_profile_kind(p.secondary_kind));
}

Offset<flatbuf::device_entry> device_create(FlatBufferBuilder& b, const vlsp_device_t& d) {
    auto t1 = text_create(b, d.text1);
    auto t2 = text_create(b, d.text2);
    auto t3 = text_create(b, d.text3);
    auto t4 = text_create(b, d.text4);
    auto t5 = text_create(b, d.text5);
    auto t6 = text_create(b, d.text6);
    auto name = text_create(b, d.name);
    auto area = flatbuf::Createrectangle(b, d.area[0], d.area[1], d.area[2], d.area[3]);
    auto display = flatbuf::Createdisplay_entry(b, name, d.value1, d.value2,
                                                flatbuf_validity_from_vlsp_validity(d.flag), area);
    return flatbuf::Createdevice_entry(
        b, t1, t2, t3, t4, t5, t6, flatbuf_device_kind_from_vlsp_device_kind(d.kind), display,
        static_cast<int32_t>(flatbuf_device_readiness_from_vlsp_device_readiness(
            static_cast<unsigned>(d.readiness))));
}

Offset<flatbuf::PropertyDisplayInfo> display_info_create(FlatBufferBuilder& b,
                                                         const vlsp_property_display_info_t& v) {
    auto name = text_create(b, v.name);
    return flatbuf::CreatePropertyDisplayInfo(b, name, v.value1, v.value2);
}

Offset<flatbuf::PropertyDisplayArea> display_area_create(FlatBufferBuilder& b,
                                                         const vlsp_property_display_area_t& v) {
    auto p0 = flatbuf_Float3_create(b, v.point0);
    auto p1 = flatbuf_Float3_create(b, v.point1);
    auto p2 = flatbuf_Float3_create(b, v.point2);
    return flatbuf::CreatePropertyDisplayArea(b, p0, p1, p2);
}

// The union member of a property value: 1 display info, 2 display area.
Table property_value_create(FlatBufferBuilder& b, int32_t kind, const vlsp_property_value_t& v) {
    if (kind == VLSP_PROPERTY_DISPLAY_INFO) return display_info_create(b, v.display_info).Union();
    return display_area_create(b, v.display_area).Union();
}

// Offsets of list elements, kept in the codec's memory while the elements are
// built (the builder takes no nested vectors).
class OffsetArray {
public:
    OffsetArray(vlsp_context_t* ctx, size_t count) : ctx_(ctx) {
        if (count == 0) return;
        data_ = static_cast<flatbuffers::uoffset_t*>(
            vlsp_detail::ctx_alloc(ctx, count * sizeof(flatbuffers::uoffset_t)));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~OffsetArray() { vlsp_detail::ctx_free(ctx_, data_); }
    OffsetArray(const OffsetArray&) = delete;
    OffsetArray& operator=(const OffsetArray&) = delete;
    flatbuffers::uoffset_t* data() { return data_; }

private:
    vlsp_context_t* ctx_;
    flatbuffers::uoffset_t* data_ = nullptr;
};

template <class T, class Make>
Offset<flatbuffers::Vector<Offset<T>>> table_vector_create(vlsp_context_t* ctx, const auto* items,
                                                           int32_t count, Make make) {
    FlatBufferBuilder& b = ctx->builder;
    OffsetArray offsets(ctx, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) offsets.data()[i] = make(b, items[i]).o;
    b.StartVector(static_cast<size_t>(count), sizeof(flatbuffers::uoffset_t));
    for (int32_t i = count; i-- > 0;) b.PushElement(Offset<T>(offsets.data()[i]));
    return Offset<flatbuffers::Vector<Offset<T>>>(b.EndVector(static_cast<size_t>(count)));
}

Offset<flatbuffers::Vector<int32_t>> stream_vector_create(FlatBufferBuilder& b,
                                                          const int32_t* kinds, int32_t count) {
    b.StartVector(static_cast<size_t>(count), sizeof(int32_t));
    for (int32_t i = count; i-- > 0;) b.PushElement(flatbuf_stream_from_vlsp_stream(kinds[i]));
    return Offset<flatbuffers::Vector<int32_t>>(b.EndVector(static_cast<size_t>(count)));
}

// ---- operation tables shared by many messages ----

Table empty_table(FlatBufferBuilder& b) { return Table(b.EndTable(b.StartTable())); }

// Every table of a response that carries only its op error has it as field 0.
Table error_table(FlatBufferBuilder& b, vlsp_op_error_t error) {
    auto start = b.StartTable();
    b.AddElement<int32_t>(flatbuffers::FieldIndexToOffset(0),
                          flatbuf_op_error_from_vlsp_op_error(error), 0);
    return Table(b.EndTable(start));
}

template <class Builder>
Table headpose_table(FlatBufferBuilder& b, uint64_t ts, const float* position,
                     const float* rotation, int32_t position_validity,
                     const int32_t* rotation_validity) {
    static const int32_t all_valid[3] = {1, 1, 1};
    if (rotation_validity == nullptr) rotation_validity = all_valid;
    Builder t(b);
    t.add_timestamp_high(static_cast<uint32_t>(ts >> 32));
    t.add_timestamp_low(static_cast<uint32_t>(ts));
    t.add_position_x(position[0]);
    t.add_position_y(position[1]);
    t.add_position_z(position[2]);
    t.add_rotation_x(rotation[0]);
    t.add_rotation_y(rotation[1]);
    t.add_rotation_z(rotation[2]);
    t.add_position_validity(position_validity);
    t.add_rotation_validity_x(rotation_validity[0]);
    t.add_rotation_validity_y(rotation_validity[1]);
    t.add_rotation_validity_z(rotation_validity[2]);
    return t.Finish().Union();
}

// ---- one message ----

void flatbuf_message_create_as_root(vlsp_context_t* ctx, int32_t id, flatbuf::op_type op,
                                    Table table) {
    FlatBufferBuilder& b = ctx->builder;
    flatbuf::messageBuilder m(b);
    m.add_id(id);
    if (op != flatbuf::op_type_NONE) {
        m.add_op(table);
        m.add_op_type(op);
    }
    b.Finish(m.Finish());
}

// Frames the finished buffer in the output buffer, which only ever grows.
int call_data_receiver(vlsp_context_t* ctx, vlsp_data_receiver_t receiver, void* user_data,
                       const char* function) {
    const uint32_t body = ctx->builder.GetSize();
    const size_t total = static_cast<size_t>(body) + VLSP_FRAME_HEADER_SIZE;
    if (ctx->out_capacity < total) {
        size_t capacity = ctx->out_capacity * 2;
        if (capacity < total) capacity = total;
        auto* grown = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, capacity));
        if (grown == nullptr) {
            log_error(ctx, function, __LINE__, "VLSP_ERROR_ALLOCATION_FAILED",
                      VLSP_ERROR_ALLOCATION_FAILED);
            return VLSP_ERROR_ALLOCATION_FAILED;
        }
        vlsp_detail::ctx_free(ctx, ctx->out);
        ctx->out = grown;
        ctx->out_capacity = capacity;
    }
    const uint32_t header[3] = {VLSP_FRAME_MAGIC, body, body ^ VLSP_FRAME_MAGIC};
    std::memcpy(ctx->out, header, sizeof header);
    std::memcpy(ctx->out + VLSP_FRAME_HEADER_SIZE, ctx->builder.GetBufferPointer(), body);
    receiver(ctx->out, total, user_data);
    return VLSP_ERROR_NO_ERROR;
}

template <class Build>
int write_message(vlsp_context_t* ctx, int32_t id, flatbuf::op_type op, vlsp_data_receiver_t receiver,
                  void* user_data, const char* function, Build&& build) {
    vlsp_detail::make_current(ctx);
    FlatBufferBuilder& b = ctx->builder;
    try {
        Table table = build(b);
        flatbuf_message_create_as_root(ctx, id, op, table);
    } catch (...) {
        // Only a refused allocation gets here; the builder's state is unusable.
        b.Reset();
        log_error(ctx, function, __LINE__, "VLSP_ERROR_ALLOCATION_FAILED",
                  VLSP_ERROR_ALLOCATION_FAILED);
        return VLSP_ERROR_ALLOCATION_FAILED;
    }
    int rc = call_data_receiver(ctx, receiver, user_data, function);
    b.Clear();
    return rc;
}

}  // namespace

// A NULL context is refused silently, anything else refused is logged.
#define VLSP_REQUIRE(ctx, ok)                                                            \
    do {                                                                                 \
        if ((ctx) == nullptr) return VLSP_ERROR_INVALID_PARAMETER;                       \
        if (!(ok)) {                                                                     \
            VLSP_LOG_ERROR(ctx, "VLSP_ERROR_INVALID_PARAMETER", VLSP_ERROR_INVALID_PARAMETER); \
            return VLSP_ERROR_INVALID_PARAMETER;                                         \
        }                                                                                \
    } while (0)

#define VLSP_WRITE(op, ...) \
    write_message(ctx, id, flatbuf::op_type_##op, receiver, user_data, __func__, __VA_ARGS__)

namespace vlsp_detail {

void make_current(vlsp_context_t* ctx) { t_current_alloc = &ctx->alloc; }

void forget_current(vlsp_context_t* ctx) {
    if (t_current_alloc == &ctx->alloc) t_current_alloc = nullptr;
}

}  // namespace vlsp_detail

// ---- context ----

int vlsp_context_create(vlsp_context_t** out, void* memory, size_t size,
                        const vlsp_custom_alloc_t* alloc, logging_setup logging) {
    if (logging.log == nullptr) return VLSP_ERROR_INVALID_PARAMETER;
    if (out == nullptr || memory == nullptr || size < VLSP_CONTEXT_MIN_SIZE ||
        (alloc != nullptr && (alloc->alloc_func == nullptr || alloc->free_func == nullptr))) {
        LOG_ERROR_CODE(logging, __FILE__, VLSP_TAG, "VLSP_ERROR_INVALID_PARAMETER",
                       VLSP_ERROR_INVALID_PARAMETER);
        if (out != nullptr) *out = nullptr;
        return VLSP_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    std::memset(memory, 0, size);
    void* place = memory;
    size_t space = size;
    place = std::align(alignof(vlsp_context_t), sizeof(vlsp_context_t), place, space);

    const vlsp_custom_alloc_t chosen =
        alloc != nullptr ? *alloc : vlsp_custom_alloc_t{nullptr, default_alloc, default_free};
    auto* ctx = new (place) vlsp_context_t(chosen, alloc != nullptr, logging);
    if (alloc != nullptr) vlsp_detail::make_current(ctx);

    ctx->out = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, VLSP_BUFFER_INITIAL_SIZE));
    ctx->in = static_cast<uint8_t*>(vlsp_detail::ctx_alloc(ctx, VLSP_BUFFER_INITIAL_SIZE));
    if (ctx->out == nullptr || ctx->in == nullptr) {
        vlsp_detail::ctx_free(ctx, ctx->out);
        vlsp_detail::ctx_free(ctx, ctx->in);
        vlsp_detail::forget_current(ctx);
        ctx->~vlsp_context_t();
        LOG_ERROR_CODE(logging, __FILE__, VLSP_TAG, "VLSP_ERROR_ALLOCATION_FAILED",
                       VLSP_ERROR_ALLOCATION_FAILED);
        return VLSP_ERROR_ALLOCATION_FAILED;
    }
    ctx->out_capacity = VLSP_BUFFER_INITIAL_SIZE;
    ctx->in_capacity = VLSP_BUFFER_INITIAL_SIZE;
    ctx->in_fill = 0;
    *out = ctx;
    return VLSP_ERROR_NO_ERROR;
}

int vlsp_context_destroy(vlsp_context_t* ctx) {
    if (ctx == nullptr) return VLSP_ERROR_INVALID_PARAMETER;
    ctx->builder.Reset();
    vlsp_detail::ctx_free(ctx, ctx->out);
    vlsp_detail::ctx_free(ctx, ctx->in);
    ctx->out = ctx->in = nullptr;
    ctx->out_capacity = ctx->in_capacity = ctx->in_fill = 0;
    vlsp_detail::forget_current(ctx);
    ctx->~vlsp_context_t();
    return VLSP_ERROR_NO_ERROR;
}

// ---- writers: operations without fields, or with only an op error ----

#define VLSP_EMPTY_WRITER(name, op)                                                      \
    int name(vlsp_context_t* ctx, int32_t id, vlsp_data_receiver_t receiver,             \
             void* user_data) {                                                          \
        VLSP_REQUIRE(ctx, receiver != nullptr);                                          \
        return VLSP_WRITE(op, empty_table);                                              \
    }

#define VLSP_ERROR_WRITER(name, op)                                                      \
    int name(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,                     \
             vlsp_data_receiver_t receiver, void* user_data) {                           \
        VLSP_REQUIRE(ctx, receiver != nullptr);                                          \
        return VLSP_WRITE(op, [&](FlatBufferBuilder& b) { return error_table(b, error); }); \
    }

VLSP_ERROR_WRITER(vlsp_signal_invalid_operation, invalid_operation)
VLSP_EMPTY_WRITER(vlsp_request_headpose_start, request_headpose_start)
VLSP_ERROR_WRITER(vlsp_response_headpose_start, response_headpose_start)
VLSP_EMPTY_WRITER(vlsp_request_headpose_stop, request_headpose_stop)
VLSP_ERROR_WRITER(vlsp_response_headpose_stop, response_headpose_stop)
VLSP_EMPTY_WRITER(vlsp_request_get_display_info, request_get_display_info)
VLSP_EMPTY_WRITER(vlsp_request_gaze_point_start, request_gaze_point_start)
VLSP_ERROR_WRITER(vlsp_response_gaze_point_start, response_gaze_point_start)
VLSP_EMPTY_WRITER(vlsp_request_gaze_point_stop, request_gaze_point_stop)
VLSP_ERROR_WRITER(vlsp_response_gaze_point_stop, response_gaze_point_stop)
VLSP_EMPTY_WRITER(vlsp_request_list_devices, request_list_devices)
VLSP_ERROR_WRITER(vlsp_response_launch_config_tool, response_launch_config_tool)
VLSP_EMPTY_WRITER(vlsp_request_list_profiles, request_list_profiles)
VLSP_EMPTY_WRITER(vlsp_request_get_current_profile, request_get_current_profile)
VLSP_ERROR_WRITER(vlsp_response_set_current_profile, response_set_current_profile)
VLSP_EMPTY_WRITER(vlsp_response_notify_stream_status, response_notify_stream_status)
VLSP_EMPTY_WRITER(vlsp_request_wearable_start, request_wearable_start)
VLSP_ERROR_WRITER(vlsp_response_wearable_start, response_wearable_start)
VLSP_EMPTY_WRITER(vlsp_request_wearable_stop, request_wearable_stop)
VLSP_ERROR_WRITER(vlsp_response_wearable_stop, response_wearable_stop)
VLSP_EMPTY_WRITER(vlsp_request_device_list_changes_start, request_device_list_changes_start)
VLSP_ERROR_WRITER(vlsp_response_device_list_changes_start, response_device_list_changes_start)
VLSP_EMPTY_WRITER(vlsp_request_device_list_changes_stop, request_device_list_changes_stop)
VLSP_ERROR_WRITER(vlsp_response_device_list_changes_stop, response_device_list_changes_stop)
VLSP_ERROR_WRITER(vlsp_response_set_fw_upgrade_allowed, response_set_fw_upgrade_allowed)
VLSP_EMPTY_WRITER(vlsp_request_user_presence_start, request_user_presence_start)
VLSP_ERROR_WRITER(vlsp_response_user_presence_start, response_user_presence_start)
VLSP_EMPTY_WRITER(vlsp_request_user_presence_stop, request_user_presence_stop)
VLSP_ERROR_WRITER(vlsp_response_user_presence_stop, response_user_presence_stop)
VLSP_EMPTY_WRITER(vlsp_request_head_pose_v2_start, request_head_pose_v2_start)
VLSP_ERROR_WRITER(vlsp_response_head_pose_v2_start, response_head_pose_v2_start)
VLSP_EMPTY_WRITER(vlsp_request_head_pose_v2_stop, request_head_pose_v2_stop)
VLSP_ERROR_WRITER(vlsp_response_head_pose_v2_stop, response_head_pose_v2_stop)
VLSP_ERROR_WRITER(vlsp_response_send_statistics, response_send_statistics)

// ---- writers with fields ----

int vlsp_request_initialize(vlsp_context_t* ctx, int32_t id, const char* url, int32_t client_id,
                            vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, url != nullptr && receiver != nullptr);
    return VLSP_WRITE(request_initialize, [&](FlatBufferBuilder& b) {
        return flatbuf::Createrequest_initialize(b, b.CreateString(url), client_id).Union();
    });
}

int vlsp_response_initialize(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                             const vlsp_initialize_flags_t* flags, vlsp_data_receiver_t receiver,
                             void* user_data) {
    VLSP_REQUIRE(ctx, flags != nullptr && receiver != nullptr);
    return VLSP_WRITE(response_initialize, [&](FlatBufferBuilder& b) {
        using T = flatbuf::response_initialize;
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
        flatbuf::response_initializeBuilder t(b);
        t.add_error(flatbuf_op_error_from_vlsp_op_error(error));
        // The raw low byte, not a C++ bool: a C value of 256 goes out as false.
        for (const auto& f : fields)
            b.AddElement<uint8_t>(static_cast<flatbuffers::voffset_t>(f.field),
                                  flatbuf_flag_from_vlsp_flag(f.value), 0);
        return t.Finish().Union();
    });
}

int vlsp_subscription_headpose(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                               const float position[3], const float rotation[3],
                               int32_t position_validity, const int32_t rotation_validity[3],
                               vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, position != nullptr && rotation != nullptr && receiver != nullptr);
    return VLSP_WRITE(subscription_headpose, [&](FlatBufferBuilder& b) {
        return headpose_table<flatbuf::subscription_headposeBuilder>(
            b, timestamp, position, rotation, position_validity, rotation_validity);
    });
}

int vlsp_subscription_head_pose_v2(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                   const float position[3], const float rotation[3],
                                   int32_t position_validity, const int32_t rotation_validity[3],
                                   vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, position != nullptr && rotation != nullptr && receiver != nullptr);
    return VLSP_WRITE(subscription_head_pose_v2, [&](FlatBufferBuilder& b) {
        return headpose_table<flatbuf::subscription_head_pose_v2Builder>(
            b, timestamp, position, rotation, position_validity, rotation_validity);
    });
}

int vlsp_response_get_display_info(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                   const char* name, int32_t value1, int32_t value2,
                                   vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, name != nullptr && receiver != nullptr);
    return VLSP_WRITE(response_get_display_info, [&](FlatBufferBuilder& b) {
        return flatbuf::Createresponse_get_display_info(
                   b, flatbuf_op_error_from_vlsp_op_error(error), b.CreateString(name), value1,
                   value2)
            .Union();
    });
}

int vlsp_subscription_gaze_point(vlsp_context_t* ctx, int32_t id, int32_t validity,
                                 uint64_t timestamp, float x, float y,
                                 vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(subscription_gaze_point, [&](FlatBufferBuilder& b) {
        return flatbuf::Createsubscription_gaze_point(
                   b, flatbuf_validity_from_vlsp_validity(validity),
                   static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp), x, y)
            .Union();
    });
}

int vlsp_response_list_devices(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               const vlsp_device_t* devices, int32_t count,
                               vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, count >= 0 && (devices != nullptr || count == 0) && receiver != nullptr);
    return VLSP_WRITE(response_list_devices, [&](FlatBufferBuilder& b) {
        auto list = table_vector_create<flatbuf::device_entry>(ctx, devices, count, device_create);
        return flatbuf::Createresponse_list_devices(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                    list)
            .Union();
    });
}

int vlsp_request_launch_config_tool(vlsp_context_t* ctx, int32_t id, int32_t tool,
                                    vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_launch_config_tool, [&](FlatBufferBuilder& b) {
        return flatbuf::Createrequest_launch_config_tool(
                   b, static_cast<int32_t>(
                          flatbuf_config_tool_from_vlsp_config_tool(static_cast<unsigned>(tool))))
            .Union();
    });
}

int vlsp_response_list_profiles(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                const vlsp_profile_t* profiles, int32_t count,
                                vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, count >= 0 && (profiles != nullptr || count == 0) && receiver != nullptr);
    return VLSP_WRITE(response_list_profiles, [&](FlatBufferBuilder& b) {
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
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(response_get_current_profile, [&](FlatBufferBuilder& b) {
        Offset<flatbuf::profile_entry> p = profile ? profile_create(b, *profile) : 0;
        return flatbuf::Createresponse_get_current_profile(
                   b, flatbuf_op_error_from_vlsp_op_error(error), p)
            .Union();
    });
}

int vlsp_request_set_current_profile(vlsp_context_t* ctx, int32_t id,
                                     const vlsp_profile_t* profile, vlsp_data_receiver_t receiver,
                                     void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_set_current_profile, [&](FlatBufferBuilder& b) {
        Offset<flatbuf::profile_entry> p = profile ? profile_create(b, *profile) : 0;
        return flatbuf::Createrequest_set_current_profile(b, p).Union();
    });
}

int vlsp_request_notify_stream_status(vlsp_context_t* ctx, int32_t id, const int32_t* started,
                                      int32_t started_count, const int32_t* stopped,
                                      int32_t stopped_count, vlsp_data_receiver_t receiver,
                                      void* user_data) {
    VLSP_REQUIRE(ctx, started_count >= 0 && (started != nullptr || started_count == 0) &&
                          stopped_count >= 0 && (stopped != nullptr || stopped_count == 0) &&
                          receiver != nullptr);
    return VLSP_WRITE(request_notify_stream_status, [&](FlatBufferBuilder& b) {
        // Both lists always go out, empty ones included.
        auto on = stream_vector_create(b, started, started_count);
        auto off = stream_vector_create(b, stopped, stopped_count);
        return flatbuf::Createrequest_notify_stream_status(b, on, off).Union();
    });
}

int vlsp_legacy_subscription_wearable(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                      int32_t first_validity, const float first[3],
                                      int32_t second_validity, const float second[3],
                                      vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    static const float zero[3] = {0, 0, 0};
    const float* a = first ? first : zero;
    const float* c = second ? second : zero;
    return VLSP_WRITE(subscription_wearable, [&](FlatBufferBuilder& b) {
        return flatbuf::Createsubscription_wearable(
                   b, static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp),
                   flatbuf_validity_from_vlsp_validity(first_validity), a[0], a[1], a[2],
                   flatbuf_validity_from_vlsp_validity(second_validity), c[0], c[1], c[2])
            .Union();
    });
}

int vlsp_subscription_device_list_change(vlsp_context_t* ctx, uint64_t timestamp, int32_t id,
                                         const char* url, int32_t change, int32_t readiness,
                                         vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(subscription_device_list_change, [&](FlatBufferBuilder& b) {
        Offset<flatbuffers::String> u = url ? b.CreateString(url) : 0;
        return flatbuf::Createsubscription_device_list_change(
                   b, static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp), u,
                   flatbuf_device_change_from_vlsp_device_change(change),
                   static_cast<int32_t>(flatbuf_device_readiness_from_vlsp_device_readiness(
                       static_cast<unsigned>(readiness))))
            .Union();
    });
}

int vlsp_request_set_fw_upgrade_allowed(vlsp_context_t* ctx, int32_t id, int32_t allowed,
                                        vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(request_set_fw_upgrade_allowed, [&](FlatBufferBuilder& b) {
        return flatbuf::Createrequest_set_fw_upgrade_allowed(b, allowed == 1).Union();
    });
}

int vlsp_subscription_user_presence(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                                    int32_t status, vlsp_data_receiver_t receiver,
                                    void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(subscription_user_presence, [&](FlatBufferBuilder& b) {
        return flatbuf::Createsubscription_user_presence(
                   b, static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp),
                   flatbuffer_user_presence_status_from_vlsp_user_presence_status(status))
            .Union();
    });
}

int vlsp_request_send_statistics(vlsp_context_t* ctx, int32_t id, const char* key,
                                 const char* value, vlsp_data_receiver_t receiver,
                                 void* user_data) {
    VLSP_REQUIRE(ctx, key != nullptr && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(request_send_statistics, [&](FlatBufferBuilder& b) {
        auto k = b.CreateString(key);
        auto v = b.CreateString(value);
        return flatbuf::Createrequest_send_statistics(b, k, v).Union();
    });
}

// ---- stream packages ----

namespace {

Offset<flatbuf::TypeWearableEye> wearable_eye_create(FlatBufferBuilder& b,
                                                     const vlsp_wearable_eye_t& e) {
    auto v1 = flatbuf_Float3_create(b, e.vector1);
    auto v3 = flatbuf_Float3_create(b, e.vector3);
    auto p9 = flatbuf_Float2_create(b, e.point9);
    return flatbuf::CreateTypeWearableEye(b, e.valid0, v1, e.valid2, v3, e.valid4, e.value5,
                                          e.valid6, e.value7, e.valid8, p9);
}

Offset<flatbuf::TypeAdvancedGazeEye> advanced_gaze_eye_create(FlatBufferBuilder& b,
                                                              const vlsp_advanced_gaze_eye_t& e) {
    auto v1 = flatbuf_Float3_create(b, e.vector1);
    auto v2 = flatbuf_Float3_create(b, e.vector2);
    auto v4 = flatbuf_Float3_create(b, e.vector4);
    auto p5 = flatbuf_Float2_create(b, e.point5);
    auto v7 = flatbuf_Float3_create(b, e.vector7);
    return flatbuf::CreateTypeAdvancedGazeEye(b, e.valid0, v1, v2, e.valid3, v4, p5, e.valid6, v7,
                                              e.valid8, e.value9);
}

}  // namespace

int vlsp_subscription_wearable(vlsp_context_t* ctx, int32_t id,
                               const vlsp_wearable_sample_t* sample,
                               vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, sample != nullptr && receiver != nullptr);
    return VLSP_WRITE(StreamPackage, [&](FlatBufferBuilder& b) {
        const vlsp_wearable_sample_t& s = *sample;
        auto ts = timestamp_create(b, s.timestamp);
        auto ts2 = timestamp_create(b, s.second_timestamp);
        auto e1 = wearable_eye_create(b, s.first_eye);
        auto e2 = wearable_eye_create(b, s.second_eye);
        auto v7 = flatbuf_Float3_create(b, s.vector7);
        auto v9 = flatbuf_Float3_create(b, s.vector9);
        auto stream = flatbuf::CreateStreamWearable(b, ts, ts2, s.value2, s.value3, e1, e2,
                                                    s.valid6, v7, s.valid8, v9);
        return flatbuf::CreateStreamPackage(b, flatbuf::StreamUnion_StreamWearable,
                                            stream.Union())
            .Union();
    });
}

int vlsp_subscription_advanced_gaze(vlsp_context_t* ctx, int32_t id,
                                    const vlsp_stream_advanced_gaze_t* sample,
                                    vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, sample != nullptr && receiver != nullptr);
    return VLSP_WRITE(StreamPackage, [&](FlatBufferBuilder& b) {
        const vlsp_stream_advanced_gaze_t& s = *sample;
        auto ts = timestamp_create(b, s.timestamp);
        auto ts2 = timestamp_create(b, s.second_timestamp);
        auto e1 = advanced_gaze_eye_create(b, s.first_eye);
        auto e2 = advanced_gaze_eye_create(b, s.second_eye);
        auto stream = flatbuf::CreateStreamAdvancedGaze(b, ts, ts2, e1, e2);
        return flatbuf::CreateStreamPackage(b, flatbuf::StreamUnion_StreamAdvancedGaze,
                                            stream.Union())
            .Union();
    });
}

// ---- properties ----

namespace {

bool known_property(int32_t kind) {
    return kind == VLSP_PROPERTY_DISPLAY_INFO || kind == VLSP_PROPERTY_DISPLAY_AREA;
}

flatbuf::PropertyUnion property_member(int32_t kind) {
    return kind == VLSP_PROPERTY_DISPLAY_INFO ? flatbuf::PropertyUnion_PropertyDisplayInfo
                                              : flatbuf::PropertyUnion_PropertyDisplayArea;
}

}  // namespace

int vlsp_request_property_set(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              const vlsp_property_value_t* value, vlsp_data_receiver_t receiver,
                              void* user_data) {
    VLSP_REQUIRE(ctx, known_property(kind) && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(PropertySetRequest, [&](FlatBufferBuilder& b) {
        auto v = property_value_create(b, kind, *value);
        return flatbuf::CreatePropertySetRequest(b, property_member(kind), v).Union();
    });
}

int vlsp_response_property_set(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(PropertySetResponse, [&](FlatBufferBuilder& b) {
        return flatbuf::CreatePropertySetResponse(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                  flatbuf_property_from_vlsp_property(kind))
            .Union();
    });
}

int vlsp_request_property_get(vlsp_context_t* ctx, int32_t id, int32_t kind,
                              vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(PropertyGetRequest, [&](FlatBufferBuilder& b) {
        return flatbuf::CreatePropertyGetRequest(b, flatbuf_property_from_vlsp_property(kind))
            .Union();
    });
}

int vlsp_response_property_get(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                               int32_t kind, const vlsp_property_value_t* value,
                               vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, known_property(kind) && value != nullptr && receiver != nullptr);
    return VLSP_WRITE(PropertyGetResponse, [&](FlatBufferBuilder& b) {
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
    return VLSP_WRITE(PropertyGetResponse, [&](FlatBufferBuilder& b) {
        auto v = display_area_create(b, *area);
        return flatbuf::CreatePropertyGetResponse(b, flatbuf_op_error_from_vlsp_op_error(error),
                                                  flatbuf::PropertyUnion_PropertyDisplayArea,
                                                  v.Union())
            .Union();
    });
}

// ---- stream commands ----

namespace {

template <class Member, class Create>
Table command_request_table(FlatBufferBuilder& b, flatbuf::CommandRequestUnion member,
                            int32_t stream, Create create) {
    Offset<Member> m = create(b, flatbuf_command_stream_from_vlsp_stream(stream));
    return flatbuf::CreateCommandRequest(b, member, m.Union()).Union();
}

template <class Member, class Create>
Table command_response_table(FlatBufferBuilder& b, vlsp_op_error_t error,
                             flatbuf::CommandResponseUnion member, int32_t stream, Create create) {
    Offset<Member> m = create(b, flatbuf_command_stream_from_vlsp_stream(stream));
    return flatbuf::CreateCommandResponse(b, flatbuf_op_error_from_vlsp_op_error(error), member,
                                          m.Union())
        .Union();
}

}  // namespace

int vlsp_request_command_stream_start(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                      vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandRequest, [&](FlatBufferBuilder& b) {
        return command_request_table<flatbuf::CommandStreamStartRequest>(
            b, flatbuf::CommandRequestUnion_CommandStreamStartRequest, stream,
            flatbuf::CreateCommandStreamStartRequest);
    });
}

int vlsp_request_command_stream_stop(vlsp_context_t* ctx, int32_t id, int32_t stream,
                                     vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandRequest, [&](FlatBufferBuilder& b) {
        return command_request_table<flatbuf::CommandStreamStopRequest>(
            b, flatbuf::CommandRequestUnion_CommandStreamStopRequest, stream,
            flatbuf::CreateCommandStreamStopRequest);
    });
}

int vlsp_response_command_stream_start(vlsp_context_t* ctx, int32_t id, vlsp_op_error_t error,
                                       int32_t stream, vlsp_data_receiver_t receiver,
                                       void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(CommandResponse, [&](FlatBufferBuilder& b) {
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
        return command_response_table<flatbuf::CommandStreamStopResponse>(
            b, error, flatbuf::CommandResponseUnion_CommandStreamStopResponse, stream,
            flatbuf::CreateCommandStreamStopResponse);
    });
}

// ---- allocation through the thread's current allocator ----

namespace {
constexpr size_t kSizePrefix = 8;
}

bool vlsp_flatcc_set_custom_alloc_tls(const vlsp_custom_alloc_t* alloc) {
    t_current_alloc = alloc;
    return true;
}

void* vlsp_flatcc_malloc_wrapper(size_t size) {
    const vlsp_custom_alloc_t* a = t_current_alloc;
    if (a == nullptr || size > SIZE_MAX - kSizePrefix) return nullptr;
    auto* block = static_cast<uint8_t*>(a->alloc_func(a->mem_context, size + kSizePrefix));
    if (block == nullptr) return nullptr;
    const uint64_t stored = size;
    std::memcpy(block, &stored, sizeof stored);
    return block + kSizePrefix;
}

void vlsp_flatcc_free_wrapper(void* ptr) {
    const vlsp_custom_alloc_t* a = t_current_alloc;
    if (a == nullptr || ptr == nullptr) return;
    a->free_func(a->mem_context, static_cast<uint8_t*>(ptr) - kSizePrefix);
}

void* vlsp_flatcc_realloc_wrapper(void* ptr, size_t size) {
    void* fresh = vlsp_flatcc_malloc_wrapper(size);
    if (fresh == nullptr || ptr == nullptr) return fresh;
    uint64_t old_size;
    std::memcpy(&old_size, static_cast<uint8_t*>(ptr) - kSizePrefix, sizeof old_size);
    std::memcpy(fresh, ptr, old_size < size ? static_cast<size_t>(old_size) : size);
    vlsp_flatcc_free_wrapper(ptr);
    return fresh;
}

void* vlsp_flatcc_calloc_wrapper(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = vlsp_flatcc_malloc_wrapper(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}
