// The stream family against the simulated tracker and the services stand-in:
// which tracker stream each subscribe starts or shares, what velmo services
// hear, how tracker answers map, and records arriving through the processing
// step end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platmod_connected.h"
#include "platmod_status_words.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_tracker;

// The callback for a recorder of Record. The record type has to be spelled out at the call, and
// the recorder handed over as user data must be of that same type, because the void pointer
// carries no type the compiler could check.
template <typename Record>
auto cb() {
    return recorder<Record>::receive;
}

// Follows one gaze reference count from 0 up to 3 and back. Each consumer keeps its own slot and
// callback, but only the first subscribe and the last unsubscribe may cause a request to the
// tracker (1220 starts a stream, 1230 stops it).
TEST(Streams, GazeConsumersShareOneTrackerStreamAndAnnounceTheirOwn) {
    connected_module t;
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    recorder<platmod_stream_gaze_point_t> points;
    recorder<platmod_stream_gaze_origin_t> origins;
    recorder<platmod_stream_advanced_gaze_t> advanced;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0, cb<platmod_stream_gaze_point_t>(), &points), 0);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(t.module(), 0, cb<platmod_stream_gaze_origin_t>(), &origins), 0);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(t.module(), 0, cb<platmod_stream_advanced_gaze_t>(), &advanced), 0);
    EXPECT_EQ(requests_for(t.sim(), 1220, 1280), 1u);
    EXPECT_EQ(t.module()->gaze_references.load(), 3);
    // All three callbacks have to be fed from the one stream; a module that merely counted the
    // later subscribers without delivering to them would time out here.
    ASSERT_TRUE(t.process_until([&] { return points.size() > 3 && origins.size() > 3 && advanced.size() > 3; }));

    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(t.module(), 0), 0);
    EXPECT_EQ(platmod_stream_advanced_gaze_unsubscribe(t.module(), 0), 0);
    // Two of the three are gone, so the count is 1 and the origin consumer still needs the rows. A
    // stop sent now would cut it off.
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 0u);
    EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(t.module(), 0), 0);
    // The count goes from 1 to 0 here, which is what sends the single stop.
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 1u);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(t.module(), 0), 0);  // empty: nothing to do
    EXPECT_EQ(requests_for(t.sim(), 1230, 1280), 1u);
    // The repeated gaze point unsubscribe must not drop a reference it does not hold: the count
    // would then be -1, and a later subscribe would not see 0 and might not start the stream.
    EXPECT_EQ(t.module()->gaze_references.load(), 0);

    using A = std::vector<int32_t>;
    // Each announcement is a pair: the streams added first, the streams removed second. The order
    // follows the calls above, so the two subscribes come before the two unsubscribes.
    const auto sent = announcements(t.velmo());
    ASSERT_EQ(sent.size(), 4u);  // advanced gaze is never announced
    EXPECT_EQ(sent[0], std::make_pair(A{VLSP_STREAM_GAZE_POINT}, A{}));
    EXPECT_EQ(sent[1], std::make_pair(A{VLSP_STREAM_GAZE_ORIGIN}, A{}));
    EXPECT_EQ(sent[2], std::make_pair(A{}, A{VLSP_STREAM_GAZE_POINT}));
    EXPECT_EQ(sent[3], std::make_pair(A{}, A{VLSP_STREAM_GAZE_ORIGIN}));
}

// An unreachable tracker is not treated like a tracker that refuses. The subscribe still returns 0
// and keeps its slot and reference, whereas TrackerAnswersToStartsAndStops shows a refusal undoing
// both.
TEST(Streams, ASubscribeWhileTheTrackerIsUnreachableIsKeptUnannouncedAndTheNextAnnounces) {
    connected_module t;
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    t.sim().drop_connections();
    // The sim closes its connections in its own time. Without this wait the subscribe below could
    // still reach the tracker, and the test would exercise the ordinary start instead.
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
    recorder<platmod_stream_gaze_point_t> points;
    recorder<platmod_stream_gaze_origin_t> origins;
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0, cb<platmod_stream_gaze_point_t>(), &points), 0);
    EXPECT_EQ(t.module()->gaze_references.load(), 1);
    EXPECT_EQ(platmod_stream_gaze_origin_subscribe(t.module(), 0, cb<platmod_stream_gaze_origin_t>(), &origins), 0);
    const auto sent = announcements(t.velmo());
    // Exactly one announcement, and it is the origin's: the gaze point subscribe succeeded
    // silently because its start did not get through, while the origin found a reference count of
    // 1 and was announced like any later consumer.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, std::vector<int32_t>{VLSP_STREAM_GAZE_ORIGIN});
    // Neither subscribe has put a start on record at the tracker, although both returned 0 to
    // their callers.
    EXPECT_EQ(requests_for(t.sim(), 1220, 1280), 0u);
}

TEST(Streams, AUserPresenceSubscribeReportsUnknownAtOnceAndTheNextRecordWhateverItsStatus) {
    connected_module t;
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    t.sim().set_rate(kavri_sim::SIM_STREAM_PRESENCE, 50);
    // Has to run before the subscribe, while the presence slot is still empty. Left in the buffer,
    // that record could be delivered to the new callback and take the place of the AWAY record
    // expected second.
    ASSERT_EQ(platmod_process(t.module(), 0), 0);  // the connection's own unknown record goes
    recorder<platmod_stream_user_presence_t> presence;
    ASSERT_EQ(platmod_stream_user_presence_subscribe(t.module(), 0, cb<platmod_stream_user_presence_t>(), &presence), 0);
    // No processing step has run since the subscribe, so this record was delivered from inside the
    // subscribe call itself. A callback must therefore be ready to run before its subscribe
    // returns.
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(presence.records[0].timestamp_us, 0);
    EXPECT_EQ(presence.records[0].status, PLATMOD_USER_PRESENCE_UNKNOWN);
    // The tracker's own presence stream (its rows say 1: away).
    EXPECT_EQ(requests_for(t.sim(), 1220, 1284), 1u);
    // Presence has a tracker stream of its own and takes no gaze reference, so it neither starts
    // the gaze stream nor keeps it running.
    EXPECT_EQ(t.module()->gaze_references.load(), 0);
    ASSERT_TRUE(t.process_until([&] { return presence.size() >= 2; }));
    EXPECT_EQ(presence.copy()[1].status, PLATMOD_USER_PRESENCE_AWAY);
    // Two more rows of the same status are not delivered.
    for (int i = 0; i < 2; ++i) {
        // The timestamp moves on for every row processed, even one whose status is unchanged and
        // which is not delivered. Waiting for it proves that a row really went through; waiting on
        // the recorder could not tell a suppressed row from one that has yet to arrive.
        const int64_t seen = t.module()->last_presence_timestamp.load();
        ASSERT_TRUE(t.process_until([&] { return t.module()->last_presence_timestamp.load() > seen; }));
    }
    EXPECT_EQ(presence.size(), 2u);
    EXPECT_EQ(announcements(t.velmo()).back().first, std::vector<int32_t>{VLSP_STREAM_USER_PRESENCE});
    EXPECT_EQ(platmod_stream_user_presence_unsubscribe(t.module(), 0), 0);
    EXPECT_EQ(requests_for(t.sim(), 1230, 1284), 1u);
}

// Covers three ways to be refused: a custom stream argument other than 0, a stream missing from
// the tracker's list, and head pose with no velmo services started. In each case the answer is
// given without a request to the tracker.
TEST(Streams, NotSupportedHereAndThere) {
    connected_module t;
    t.sim().set_stream_types({1280, 6000});
    ASSERT_TRUE(t.open());
    recorder<platmod_stream_custom_t> custom;
    EXPECT_EQ(platmod_stream_custom_subscribe(t.module(), 0, 1, cb<platmod_stream_custom_t>(), &custom),
              PLATMOD_ERROR_NOT_SUPPORTED);
    // The refusal of argument 1 comes before anything is sent, although the tracker does list
    // 6000.
    EXPECT_EQ(t.sim().requests(1220).size(), 0u);
    EXPECT_EQ(platmod_stream_custom_subscribe(t.module(), 0, 0, cb<platmod_stream_custom_t>(), &custom), 0);
    EXPECT_EQ(platmod_stream_custom_unsubscribe(t.module(), 0, 1), PLATMOD_ERROR_NOT_SUPPORTED);
    // An unsubscribe with the wrong argument must leave the working subscription alone. Were the
    // slot cleared before the argument was checked, the callback would be lost while the tracker
    // stream ran on.
    EXPECT_NE(t.module()->slots[SLOT_CUSTOM].callback, nullptr);
    EXPECT_EQ(platmod_stream_custom_unsubscribe(t.module(), 0, 0), 0);
    EXPECT_EQ(requests_for(t.sim(), 1230, 6000), 1u);

    recorder<platmod_stream_head_pose_t> poses;
    recorder<platmod_compound_stream_wearable_t> wearable;
    recorder<platmod_stream_image_collection_t> collections;
    EXPECT_EQ(platmod_stream_head_pose_subscribe(t.module(), 0, cb<platmod_stream_head_pose_t>(), &poses),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_compound_stream_wearable_subscribe(t.module(), 0, cb<platmod_compound_stream_wearable_t>(),
                                                         &wearable),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_image_collection_subscribe(t.module(), 0, cb<platmod_stream_image_collection_t>(),
                                                        &collections),
              PLATMOD_ERROR_NOT_SUPPORTED);
    // The one request is the custom subscribe that succeeded above; the three refusals that
    // followed added none.
    EXPECT_EQ(t.sim().requests(1220).size(), 1u);
}

TEST(Streams, DiagnosticsImageUnsubscribedTwiceAndASecondSubscribeKeepsTheFirst) {
    connected_module t;
    t.sim().set_stream_types({1280, 1286});
    t.sim().set_image_shape({4, 3, 8, 12, 0, 0, true});
    ASSERT_TRUE(t.open());
    recorder<platmod_stream_diagnostics_image_t> first, second;
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(t.module(), 0, cb<platmod_stream_diagnostics_image_t>(),
                                                         &first),
              0);
    EXPECT_EQ(platmod_stream_diagnostics_image_subscribe(t.module(), 0, cb<platmod_stream_diagnostics_image_t>(),
                                                         &second),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    // The second subscribe is turned away at the occupied slot, so the tracker sees a single start
    // and the matching unsubscribe needs a single stop.
    EXPECT_EQ(requests_for(t.sim(), 1220, 1286), 1u);
    ASSERT_TRUE(t.process_until([&] { return first.size() >= 2; }));
    EXPECT_EQ(second.size(), 0u);
    const platmod_stream_diagnostics_image_t d = first.copy()[0];
    // The image shape set above is 4 by 3 pixels at 8 bits, which makes 12 bytes, the fourth
    // number of the shape.
    EXPECT_EQ(d.size, 12u);
    EXPECT_EQ(d.second_value, 0);  // 8 x 12 / (4 x 3) = 8 bits
    EXPECT_EQ(d.regions[0].values[0], 7u);
    EXPECT_EQ(d.regions[0].values[5], 4u);
    EXPECT_EQ(d.image_type, 1u);
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(t.module(), 0), 0);
    // Differs from the gaze streams, where unsubscribing an empty slot returns 0. The refused call
    // must not send a stop either, so the count below stays at 1.
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(t.module(), 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(requests_for(t.sim(), 1230, 1286), 1u);
}

// Every offered subscribe answers ALREADY_SUBSCRIBED to a second callback and
// INVALID_PARAMETER to none, changing nothing.
TEST(Streams, SecondSubscribesAndMissingCallbacks) {
    connected_module t;
    t.sim().set_stream_types({1280, 1284, 1285, 1286, 1288, 6000});
    ASSERT_TRUE(t.open());
    // Each row subscribes with a callback of the stream's own type, or none.
    using subscribe_fn = platmod_error_t (*)(platmod_t*, bool, void*);
    struct row {
        const char* name;
        subscribe_fn subscribe;
        platmod_slot_t slot;
    };
// Builds a table row from the function's name and a lambda. The lambda captures nothing, so it
// converts to the plain function pointer that subscribe_fn asks for, and the bool chooses between
// a callback of the right record type and none.
#define ROW(fn, record, slot) \
    {#fn, [](platmod_t* m, bool with, void* u) { return fn(m, 0, with ? ignore<record> : nullptr, u); }, slot}
    const row rows[] = {
        ROW(platmod_stream_gaze_point_subscribe, platmod_stream_gaze_point_t, SLOT_GAZE_POINT),
        ROW(platmod_stream_gaze_origin_subscribe, platmod_stream_gaze_origin_t, SLOT_GAZE_ORIGIN),
        ROW(platmod_stream_eye_position_normalized_subscribe, platmod_stream_eye_position_normalized_t,
            SLOT_EYE_POSITION_NORMALIZED),
        ROW(platmod_stream_advanced_gaze_subscribe, platmod_stream_advanced_gaze_t, SLOT_ADVANCED_GAZE),
        ROW(platmod_stream_absolute_eye_openness_subscribe, platmod_stream_absolute_eye_openness_t,
            SLOT_ABSOLUTE_EYE_OPENNESS),
        ROW(platmod_stream_user_presence_subscribe, platmod_stream_user_presence_t, SLOT_USER_PRESENCE),
        ROW(platmod_compound_stream_wearable_subscribe, platmod_compound_stream_wearable_t, SLOT_WEARABLE),
        ROW(platmod_stream_image_collection_subscribe, platmod_stream_image_collection_t, SLOT_IMAGE_COLLECTION),
        ROW(platmod_stream_diagnostics_image_subscribe, platmod_stream_diagnostics_image_t, SLOT_DIAGNOSTICS_IMAGE),
    };
#undef ROW
    // Only the addresses matter: they serve as user data that tells which of two subscribes owns
    // the slot.
    int first = 1, second = 2;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The two invalid calls come first, while the slot is empty. If either of them filled it,
        // the valid subscribe after them would answer ALREADY_SUBSCRIBED and stop the test.
        EXPECT_EQ(r.subscribe(t.module(), false, &first), PLATMOD_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(r.subscribe(nullptr, true, &first), PLATMOD_ERROR_INVALID_PARAMETER);
        ASSERT_EQ(r.subscribe(t.module(), true, &first), 0);
        EXPECT_EQ(r.subscribe(t.module(), true, &second), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
        // The refused second subscribe must not replace the user data, or the first callback would
        // be handed a pointer meant for another.
        EXPECT_EQ(t.module()->slots[r.slot].user_data, &first);
    }
    // The custom subscribe takes one argument more and does not fit the table, so its missing
    // callback is checked by itself.
    EXPECT_EQ(platmod_stream_custom_subscribe(t.module(), 0, 0, nullptr, &first), PLATMOD_ERROR_INVALID_PARAMETER);
    // Five of the nine rows hold a gaze reference: gaze point, gaze origin, normalized eye
    // position, advanced gaze and absolute eye openness. The four others add none, and neither do
    // the refused calls, which would otherwise push the count above 5.
    EXPECT_EQ(t.module()->gaze_references.load(), 5);
    EXPECT_EQ(requests_for(t.sim(), 1220, 1280), 1u);
}

// Tracker answers to the starts and stops, row by row.
TEST(Streams, TrackerAnswersToStartsAndStops) {
    struct row {
        const char* name;
        uint32_t start_status;
        platmod_error_t expected;
    };
    // The three tables differ on purpose, since the same tracker answer maps differently by
    // stream. "Operation failed" becomes INTERNAL for gaze but OPERATION_FAILED for diagnostics
    // and custom; "invalid parameter" becomes INTERNAL for gaze and diagnostics but
    // INVALID_PARAMETER for custom. One shared mapping would break callers of at least one family.
    const row gaze_rows[] = {
        {"not supported", kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"too many subscribers", kTooManySubscribers, PLATMOD_ERROR_OPERATION_FAILED},
        {"invalid parameter", kInvalidParameter, PLATMOD_ERROR_INTERNAL},
        {"operation failed", kOperationFailed, PLATMOD_ERROR_INTERNAL},
    };
    const row diagnostics_rows[] = {
        {"not supported", kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"operation failed", kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"too many subscribers", kTooManySubscribers, PLATMOD_ERROR_OPERATION_FAILED},
        {"invalid parameter", kInvalidParameter, PLATMOD_ERROR_INTERNAL},
    };
    // The only table with the "internal" and "bad state" answers. The tracker's "internal" is
    // reported as CONNECTION_FAILED, while the module's own INTERNAL is what "bad state" and
    // unlisted-looking answers such as it turn into.
    const row custom_rows[] = {
        {"internal", 0x20000402, PLATMOD_ERROR_CONNECTION_FAILED},
        {"not supported", kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"invalid parameter", kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"operation failed", kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"too many subscribers", kTooManySubscribers, PLATMOD_ERROR_OPERATION_FAILED},
        {"bad state", 0x20000508, PLATMOD_ERROR_INTERNAL},
    };
    connected_module t;
    t.sim().set_stream_types({1280, 1286, 6000});
    ASSERT_TRUE(t.open());
    for (const row& r : gaze_rows) {
        SCOPED_TRACE(r.name);
        t.sim().set_status(1220, r.start_status);
        EXPECT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0,
                                                      ignore<platmod_stream_gaze_point_t>,
                                                      nullptr),
                  r.expected);
        // A refused start is undone completely. A callback left behind would make the next row
        // answer ALREADY_SUBSCRIBED, and a reference left behind would make it share a stream that
        // does not exist.
        EXPECT_EQ(t.module()->slots[SLOT_GAZE_POINT].callback, nullptr);
        EXPECT_EQ(t.module()->gaze_references.load(), 0);  // the next subscribe starts again
    }
    // Four rows, four starts: because the count returned to 0 after each refusal, no subscribe
    // took the stream for already running.
    EXPECT_EQ(requests_for(t.sim(), 1220, 1280), std::size(gaze_rows));
    for (const row& r : diagnostics_rows) {
        SCOPED_TRACE(r.name);
        t.sim().set_status(1220, r.start_status);
        EXPECT_EQ(platmod_stream_diagnostics_image_subscribe(
                      t.module(), 0, ignore<platmod_stream_diagnostics_image_t>, nullptr),
                  r.expected);
    }
    for (const row& r : custom_rows) {
        SCOPED_TRACE(r.name);
        t.sim().set_status(1220, r.start_status);
        EXPECT_EQ(platmod_stream_custom_subscribe(t.module(), 0, 0,
                                                  ignore<platmod_stream_custom_t>, nullptr),
                  r.expected);
        EXPECT_EQ(t.module()->slots[SLOT_CUSTOM].callback, nullptr);
    }
    EXPECT_TRUE(t.log().contains("in function \"platmod_stream_custom_subscribe\""));

    // Stops: the slot is cleared first, the tracker's refusal reported.
    t.sim().clear_faults();
    // The last custom row left its refusal in force for every start, so the faults had to be
    // cleared before this subscribe could succeed.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0,
                                                  ignore<platmod_stream_gaze_point_t>, nullptr),
              0);
    t.sim().set_status(1230, kNotSupported);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(t.module(), 0), PLATMOD_ERROR_NOT_SUPPORTED);
    // The caller gets an error, yet the callback is gone: after any answer from the tracker the
    // user data is no longer held in this slot, and the unsubscribe need not be repeated.
    EXPECT_EQ(t.module()->slots[SLOT_GAZE_POINT].callback, nullptr);
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(
                  t.module(), 0, ignore<platmod_stream_diagnostics_image_t>, nullptr),
              0);
    t.sim().set_status(1230, kInvalidParameter);
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(t.module(), 0), PLATMOD_ERROR_INTERNAL);
}

// The streams the legacy module does not offer, with or without a log line.
TEST(Streams, NotOffered) {
    connected_module t;
    ASSERT_TRUE(t.open());
    using subscribe_fn = platmod_error_t (*)(platmod_t*);
    using unsubscribe_fn = platmod_error_t (*)(platmod_t*, platmod_device_handle_t);
    struct row {
        const char* name;
        subscribe_fn subscribe;
        unsubscribe_fn unsubscribe;
        bool logged;
    };
// Pastes both function names from one stem, so a row cannot pair the subscribe of one stream with
// the unsubscribe of another. The bare stem is kept as the name, and the log checks add the
// suffixes to it.
#define ROW(stem, record, logged) \
    {#stem, [](platmod_t* m) { return stem##_subscribe(m, 0, ignore<record>, nullptr); }, stem##_unsubscribe, logged}
    const row rows[] = {
        ROW(platmod_stream_low_freq_head_position, platmod_stream_head_position_t, true),
        ROW(platmod_stream_low_freq_head_rotation, platmod_stream_head_rotation_t, true),
        ROW(platmod_stream_proximity_data_collection, platmod_stream_proximity_data_collection_t, true),
        ROW(platmod_stream_multiple_faces, platmod_stream_multiple_faces_t, true),
        ROW(platmod_compound_stream_user_position_guide, platmod_compound_stream_user_position_guide_t, true),
        ROW(platmod_stream_wearable_limited_image, platmod_stream_wearable_limited_image_t, true),
        ROW(platmod_stream_wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_t, true),
        ROW(platmod_stream_wearable_entrance_pupil_position, platmod_stream_wearable_entrance_pupil_position_t, true),
        ROW(platmod_stream_primary_camera_image, platmod_stream_primary_camera_image_t, true),
        ROW(platmod_stream_secondary_camera_image, platmod_stream_secondary_camera_image_t, true),
        ROW(platmod_stream_wearable_diagnostics_image, platmod_stream_wearable_diagnostics_image_t, true),
        ROW(platmod_stream_wearable_image, platmod_stream_wearable_image_t, true),
        ROW(platmod_stream_remote_gaze_point_responsive_combined,
            platmod_stream_remote_gaze_point_responsive_combined_t, false),
        ROW(platmod_stream_device_log, platmod_stream_device_log_group_t, false),
        ROW(platmod_compound_stream_wearable_consumer, platmod_compound_stream_wearable_consumer_t, false),
        ROW(platmod_compound_stream_wearable_advanced, platmod_compound_stream_wearable_advanced_t, false),
    };
#undef ROW
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row so that the exact counts below belong to this stream's two calls
        // alone.
        t.log().clear();
        EXPECT_EQ(r.subscribe(t.module()), PLATMOD_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(r.unsubscribe(t.module(), 0), PLATMOD_ERROR_NOT_SUPPORTED);
        const std::string line = "\"PLATMOD_ERROR_NOT_SUPPORTED\" (00000003) in function \"";
        EXPECT_EQ(t.log().count(line + r.name + "_subscribe\""), r.logged ? 1u : 0u);
        EXPECT_EQ(t.log().count(line + r.name + "_unsubscribe\""), r.logged ? 1u : 0u);
        // The total is checked as well as the two matches: a logged stream writes one line per
        // call and nothing else, and a silent one writes no line of any wording.
        EXPECT_EQ(t.log().lines.size(), r.logged ? 2u : 0u);
    }
    EXPECT_EQ(t.sim().requests(1220).size(), 0u);
}

TEST(Streams, HeadPoseThroughTheStandIn) {
    connected_module t;
    t.start_velmo(velmo_flags());
    ASSERT_TRUE(t.open());
    recorder<platmod_stream_head_pose_t> poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(t.module(), 0, cb<platmod_stream_head_pose_t>(), &poses), 0);
    // Head pose comes from the velmo services and not from a tracker stream, so the subscribe
    // shows up as a subscriber there.
    EXPECT_EQ(t.velmo().headpose_subscribers(), 1);
    // Zeroed first, so fields not set below, such as rotation about the other two axes, have a
    // known value.
    vlsp_op_subscription_headpose_t sample = {};
    sample.timestamp = 77;
    sample.position[0] = 10, sample.position[1] = 20, sample.position[2] = 600;
    sample.position_validity = 1;
    sample.rotation_validity[0] = sample.rotation_validity[1] = sample.rotation_validity[2] = 1;
    sample.rotation[1] = 0.25f;
    ASSERT_TRUE(t.velmo().push_headpose(t.velmo().headpose_frame(sample)));
    ASSERT_TRUE(t.process_until([&] { return poses.size() == 1; }));
    const platmod_stream_head_pose_t p = poses.copy()[0];
    EXPECT_EQ(p.timestamp_us, 77);
    // The simulated display stands upright around the origin: the matrix is the identity.
    EXPECT_FLOAT_EQ(p.position_x, 10.0f);
    // With an identity matrix the position comes out as it went in: 10 stays 10 and 600 stays 600.
    // Another display placement in the sim would change these numbers.
    EXPECT_FLOAT_EQ(p.position_z, 600.0f);
    EXPECT_EQ(p.rotation_validity_y, 1);
    EXPECT_FLOAT_EQ(p.rotation_y, 0.25f);
    EXPECT_EQ(announcements(t.velmo()).back().first, std::vector<int32_t>{VLSP_STREAM_HEADPOSE});
    EXPECT_EQ(platmod_stream_head_pose_unsubscribe(t.module(), 0), 0);
    EXPECT_EQ(announcements(t.velmo()).back().second, std::vector<int32_t>{VLSP_STREAM_HEADPOSE});
    // The services notice the closed subscription on their own side some time after the
    // unsubscribe has returned, so the count is waited for and not read once.
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.velmo().headpose_subscribers() == 0; }, 3000));
}

TEST(Streams, WearableImageCollectionAndCustomRecordsFromTheTrackersRows) {
    connected_module t;
    t.sim().set_stream_types({1280, 1285, 1288, 6000});
    // The numbers come back in the checks below: 640 in a descriptor, 24 as the payload size, 3 as
    // the descriptor count and 70 as the entries listed.
    t.sim().set_image_shape({640, 480, 8, 24, 3, 70, true});
    ASSERT_TRUE(t.open());
    recorder<platmod_compound_stream_wearable_t> wearable;
    // The record only points at its payload, so the callbacks copy the bytes while they run. The
    // checks afterwards then do not depend on how long that pointer stays valid.
    std::vector<std::pair<platmod_stream_image_collection_t, std::vector<uint8_t>>> collections;
    std::vector<std::vector<uint8_t>> custom;
    ASSERT_EQ(platmod_compound_stream_wearable_subscribe(t.module(), 0, cb<platmod_compound_stream_wearable_t>(),
                                                         &wearable),
              0);
    ASSERT_EQ(platmod_stream_image_collection_subscribe(
                  t.module(), 0,
                  +[](const platmod_stream_image_collection_t* r, void* u) {
                      const auto* p = static_cast<const uint8_t*>(r->data);
                      static_cast<decltype(collections)*>(u)->push_back({*r, {p, p + r->size}});
                  },
                  &collections),
              0);
    ASSERT_EQ(platmod_stream_custom_subscribe(
                  t.module(), 0, 0,
                  +[](const platmod_stream_custom_t* r, void* u) {
                      const auto* p = static_cast<const uint8_t*>(r->data);
                      static_cast<decltype(custom)*>(u)->push_back({p, p + r->size});
                  },
                  &custom),
              0);
    ASSERT_TRUE(t.process_until([&] { return wearable.size() > 1 && collections.size() > 1 && custom.size() > 1; }));
    const platmod_compound_stream_wearable_t w = wearable.copy()[0];
    EXPECT_EQ(w.left.validity1, 1);
    EXPECT_EQ(w.left.validity3, 1);
    EXPECT_FLOAT_EQ(w.left.value3, 3.5f);
    EXPECT_EQ(w.combined1_validity, 1);
    const platmod_stream_image_collection_t& c = collections[0].first;
    EXPECT_EQ(c.descriptor_count, 3u);
    EXPECT_EQ(c.descriptors[2].values[0], 2u);
    EXPECT_EQ(c.descriptors[1].values[3], 640u);
    EXPECT_EQ(c.entry_count, 64u);  // 70 listed, 64 kept
    // Index 63 is the last entry in use after the cut from 70 to 64. Reading it shows that the
    // kept entries are filled right up to the limit.
    EXPECT_EQ(c.entries[63].values[1], 126u);
    EXPECT_EQ(c.header[0], 2u);
    EXPECT_EQ(c.values[4], 13u);
    // The size is that of the payload sent, not one worked out from the dimensions: 640 by 480 at
    // 8 bits would be 307200 bytes. A consumer has to go by size when it reads data.
    EXPECT_EQ(c.size, 24u);
    EXPECT_EQ(collections[0].second.size(), 24u);
    EXPECT_EQ(custom[0].size(), 24u);
}

}  // namespace
}  // namespace platmod_test
