// The writers of what a service sends unasked: subscription data and stream
// packages.
#include "vlsp/service_protocol.h"

#include "vlsp/service_protocol_writer.h"

using namespace vlsp_write;

namespace {

// Splits a 64-bit time into the two 32-bit halves of the wire table. The cast to uint32_t drops
// the upper bits, so 0x0000000100000002 is sent as high 1 and low 2. The parser's join_timestamp
// puts them together again.
Offset<flatbuf::TypeTimestamp> timestamp_create(FlatBufferBuilder& b, uint64_t ts) {
    return flatbuf::CreateTypeTimestamp(b, static_cast<uint32_t>(ts >> 32),
                                        static_cast<uint32_t>(ts));
}

// Serves both head pose versions, whose generated builders offer the same add methods, so the
// table type is the only difference. Position and rotation are read without a check: callers must
// have ruled out null, and each must hold three floats.
template <class Builder>
Table headpose_table(FlatBufferBuilder& b, uint64_t ts, const float* position,
                     const float* rotation, int32_t position_validity,
                     const int32_t* rotation_validity) {
    // Stands in when the caller gives no rotation validity, so a null pointer means that all three
    // axes are reported as 1.
    static const int32_t all_valid[3] = {1, 1, 1};
    if (rotation_validity == nullptr) rotation_validity = all_valid;
    // The table stays open from here to Finish. FlatBuffers allows no string or other table to be
    // created in between, which holds here because only scalars are added.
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

// The vectors are written before the eye itself, since a FlatBuffers table can't be built inside
// another one and its parent needs finished offsets. The digits in the names give the field order,
// which the positional arguments below must follow.
Offset<flatbuf::TypeWearableEye> wearable_eye_create(FlatBufferBuilder& b,
                                                     const vlsp_wearable_eye_t& e) {
    auto v1 = flatbuf_Float3_create(b, e.vector1);
    auto v3 = flatbuf_Float3_create(b, e.vector3);
    auto p9 = flatbuf_Float2_create(b, e.point9);
    return flatbuf::CreateTypeWearableEye(b, e.valid0, v1, e.valid2, v3, e.valid4, e.value5,
                                          e.valid6, e.value7, e.valid8, p9);
}

// Follows the same children-first order as wearable_eye_create, but with four 3D vectors and one
// 2D point. Several arguments share a type, so two swapped ones would compile and only show up as
// wrong data at the peer.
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

// Sends a head pose in the first version of the table. The body never mentions id or user_data, so
// any use of them happens inside VLSP_WRITE, under exactly these parameter names.
int vlsp_subscription_headpose(vlsp_context_t* ctx, int32_t id, uint64_t timestamp,
                               const float position[3], const float rotation[3],
                               int32_t position_validity, const int32_t rotation_validity[3],
                               vlsp_data_receiver_t receiver, void* user_data) {
    // The validity array is left out of the check because headpose_table replaces a null one,
    // whereas null position or rotation would be dereferenced there.
    VLSP_REQUIRE(ctx, position != nullptr && rotation != nullptr && receiver != nullptr);
    return VLSP_WRITE(subscription_headpose, [&](FlatBufferBuilder& b) {
        return headpose_table<flatbuf::subscription_headposeBuilder>(
            b, timestamp, position, rotation, position_validity, rotation_validity);
    });
}

// Carries the same values as vlsp_subscription_headpose under the second table type. The parser
// folds both onto one message code and one struct, so a handler can't tell which of the two was
// sent.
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

int vlsp_subscription_gaze_point(vlsp_context_t* ctx, int32_t id, int32_t validity,
                                 uint64_t timestamp, float x, float y,
                                 vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(subscription_gaze_point, [&](FlatBufferBuilder& b) {
        // The halves of the timestamp are two neighbouring uint32_t arguments, high first.
        // Exchanging them would compile without a warning and give a wildly wrong time.
        return flatbuf::Createsubscription_gaze_point(
                   b, flatbuf_validity_from_vlsp_validity(validity),
                   static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp), x, y)
            .Union();
    });
}

// Either vector may be null and is then sent as three zeros. Its validity is still sent as passed
// in, so a caller without a vector has to mark it invalid itself.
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

// Here timestamp comes before id, unlike in the other subscription writers; both are integers, so
// arguments in the wrong order convert silently.
int vlsp_subscription_device_list_change(vlsp_context_t* ctx, uint64_t timestamp, int32_t id,
                                         const char* url, int32_t change, int32_t readiness,
                                         vlsp_data_receiver_t receiver, void* user_data) {
    VLSP_REQUIRE(ctx, receiver != nullptr);
    return VLSP_WRITE(subscription_device_list_change, [&](FlatBufferBuilder& b) {
        // The string has to exist before the table that refers to it is started. Offset 0 leaves
        // the field out, so a null url arrives as an absent string, while "" arrives as a present,
        // empty one.
        Offset<flatbuffers::String> u = url ? b.CreateString(url) : 0;
        return flatbuf::Createsubscription_device_list_change(
                   b, static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp), u,
                   flatbuf_device_change_from_vlsp_device_change(change),
                   static_cast<int32_t>(flatbuf_device_readiness_from_vlsp_device_readiness(
                       static_cast<unsigned>(readiness))))
            .Union();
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

// Wraps the sample in a StreamPackage instead of giving it a message type of its own. It is built
// from the inside out: timestamps, eyes and vectors, then the stream, then the package holding it.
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
        // The tag and the table must name the same union member, because the reader picks the type
        // to verify and cast to from the tag alone.
        return flatbuf::CreateStreamPackage(b, flatbuf::StreamUnion_StreamWearable,
                                            stream.Union())
            .Union();
    });
}

// Takes the same StreamPackage route as vlsp_subscription_wearable. The stream consists of child
// tables only, two timestamps and two eyes, so all of them must be finished before it is created.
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
