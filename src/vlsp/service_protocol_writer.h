// What the writers of the service protocol build on: the nested tables that
// requests and responses share, and one message built, framed and handed to the
// caller's receiver.
#pragma once

#include <cstdint>
#include <cstring>

#include "vlsp/service_protocol.h"
#include "vlsp/vlsp_conversions.h"
#include "vlsp/vlsp_internal.h"
#include "vlsp/vlsp_schema_generated.h"

namespace vlsp_write {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using namespace vlsp_conv;

using Table = Offset<void>;

// ---- builders of the nested tables ----

inline Offset<flatbuf::Float3> flatbuf_Float3_create(FlatBufferBuilder& b, const float* v) {
    return flatbuf::CreateFloat3(b, v[0], v[1], v[2]);
}

inline Offset<flatbuf::Float2> flatbuf_Float2_create(FlatBufferBuilder& b, const float* v) {
    return flatbuf::CreateFloat2(b, v[0], v[1]);
}

// Fixed-size C texts need not be terminated; never read past their array.
template <size_t N>
Offset<flatbuffers::String> text_create(FlatBufferBuilder& b, const char (&text)[N]) {
    return b.CreateString(text, strnlen(text, N));
}

inline Offset<flatbuf::profile_entry> profile_create(FlatBufferBuilder& b,
                                                    const vlsp_profile_t& p) {
    auto name = text_create(b, p.name);
    return flatbuf::Createprofile_entry(b, name, flatbuf_profile_kind_from_vlsp_profile_kind(p.kind),
                                        flatbuf_profile_kind_from_vlsp_profile_kind(p.secondary_kind));
}

inline Offset<flatbuf::PropertyDisplayInfo> display_info_create(FlatBufferBuilder& b,
                                                                const vlsp_property_display_info_t& v) {
    auto name = text_create(b, v.name);
    return flatbuf::CreatePropertyDisplayInfo(b, name, v.value1, v.value2);
}

inline Offset<flatbuf::PropertyDisplayArea> display_area_create(FlatBufferBuilder& b,
                                                                const vlsp_property_display_area_t& v) {
    auto p0 = flatbuf_Float3_create(b, v.point0);
    auto p1 = flatbuf_Float3_create(b, v.point1);
    auto p2 = flatbuf_Float3_create(b, v.point2);
    return flatbuf::CreatePropertyDisplayArea(b, p0, p1, p2);
}

// The union member of a property value: 1 display info, 2 display area.
inline Table property_value_create(FlatBufferBuilder& b, int32_t kind,
                                   const vlsp_property_value_t& v) {
    if (kind == VLSP_PROPERTY_DISPLAY_INFO) return display_info_create(b, v.display_info).Union();
    return display_area_create(b, v.display_area).Union();
}

// ---- operation tables shared by many messages ----

inline Table empty_table(FlatBufferBuilder& b) { return Table(b.EndTable(b.StartTable())); }

inline bool known_property(int32_t kind) {
    return kind == VLSP_PROPERTY_DISPLAY_INFO || kind == VLSP_PROPERTY_DISPLAY_AREA;
}

inline flatbuf::PropertyUnion property_member(int32_t kind) {
    return kind == VLSP_PROPERTY_DISPLAY_INFO ? flatbuf::PropertyUnion_PropertyDisplayInfo
                                              : flatbuf::PropertyUnion_PropertyDisplayArea;
}

// ---- one message ----

void flatbuf_message_create_as_root(vlsp_context_t* ctx, int32_t id, flatbuf::op_type op,
                                    Table table);

// The builder refused an allocation: its state is unusable.
int builder_failed(vlsp_context_t* ctx, const char* function);

// Frames the finished buffer in the output buffer, which only ever grows.
int call_data_receiver(vlsp_context_t* ctx, vlsp_data_receiver_t receiver, void* user_data,
                       const char* function);

template <class Build>
int write_message(vlsp_context_t* ctx, int32_t id, flatbuf::op_type op, vlsp_data_receiver_t receiver,
                  void* user_data, const char* function, Build&& build) {
    vlsp_detail::make_current(ctx);
    FlatBufferBuilder& b = ctx->builder;
    try {
        Table table = build(b);
        flatbuf_message_create_as_root(ctx, id, op, table);
    } catch (...) {
        // Only a refused allocation gets here.
        return builder_failed(ctx, function);
    }
    int rc = call_data_receiver(ctx, receiver, user_data, function);
    b.Clear();
    return rc;
}

}  // namespace vlsp_write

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

#define VLSP_EMPTY_WRITER(name, op)                                                      \
    int name(vlsp_context_t* ctx, int32_t id, vlsp_data_receiver_t receiver,             \
             void* user_data) {                                                          \
        VLSP_REQUIRE(ctx, receiver != nullptr);                                          \
        return VLSP_WRITE(op, empty_table);                                              \
    }
