// The command family against the simulated tracker: a calibration from start
// to the applied blob with the cached flag following, the calibration
// mapping, the eye conversions, the custom command, the device time stamp and
// the force-frame table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platmod_connected.h"
#include "platmod_status_words.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_tracker;
using bytes = std::vector<uint8_t>;

// Receives the answer of the retrieve and custom commands. `user_data` must point to a live
// `bytes`. The data is copied, so the result stays usable after the callback returns, and `assign`
// replaces what was there, so a second delivery would overwrite the first and not append to it.
void keep(const void* data, size_t size, void* user_data) {
    const auto* p = static_cast<const uint8_t*>(data);
    static_cast<bytes*>(user_data)->assign(p, p + size);
}

// Reads the flag through the public property getter. The value starts at 7, so a getter that
// reported success without writing its output would fail the callers' comparisons with 0 and 1.
platmod_bool_t calibration_active(platmod_t* m) {
    platmod_bool_t v = 7;
    EXPECT_EQ(platmod_property_calibration_active_get(m, 0, &v), 0);
    return v;
}

TEST(Commands, ACalibrationFromStartToTheAppliedBlob) {
    kavri_sim::sim_options options;
    options.generation = "VR4";  // 3D points as well
    connected_module t(options);
    t.sim().device().enforce_calibration_state();
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // The flag is read again after the start, the refused start, the stop and the late refusals,
    // so it is shown to change with an accepted start or stop and to hold its value through a
    // refusal.
    EXPECT_EQ(calibration_active(m), 0);
    ASSERT_EQ(platmod_command_calibration_start(m, 0), 0);
    EXPECT_EQ(calibration_active(m), 1);
    // A second start: the tracker refuses, the flag stays.
    EXPECT_EQ(platmod_command_calibration_start(m, 0), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    EXPECT_EQ(calibration_active(m), 1);

    // Four points go in: two for both eyes, one in 3D and one for the right eye. The discards
    // below name them by the same coordinates they were collected with.
    ASSERT_EQ(platmod_command_calibration_collect_data_2d(m, 0, 0.1f, 0.1f), 0);
    ASSERT_EQ(platmod_command_calibration_collect_data_2d(m, 0, 0.9f, 0.1f), 0);
    ASSERT_EQ(platmod_command_calibration_collect_data_3d(m, 0, 10.0f, -20.0f, 600.0f), 0);
    // Starts as BOTH so that the RIGHT expected below can come from nothing but the command
    // writing its output.
    platmod_enabled_eye_t collected = PLATMOD_ENABLED_EYE_BOTH;
    ASSERT_EQ(platmod_command_calibration_collect_data_per_eye_2d(m, 0, PLATMOD_ENABLED_EYE_RIGHT, &collected, 0.5f,
                                                                  0.5f),
              0);
    EXPECT_EQ(collected, PLATMOD_ENABLED_EYE_RIGHT);
    ASSERT_EQ(platmod_command_calibration_discard_data_2d(m, 0, 0.9f, 0.1f), 0);
    ASSERT_EQ(platmod_command_calibration_discard_data_3d(m, 0, 10.0f, -20.0f, 600.0f), 0);
    // This discard names the position of the right-eye point but the left eye. It is answered with
    // success and yet removes nothing, which the count below relies on.
    ASSERT_EQ(platmod_command_calibration_discard_data_per_eye_2d(m, 0, PLATMOD_ENABLED_EYE_LEFT, 0.5f, 0.5f), 0);
    const auto points = t.sim().device().snapshot().points;
    // Of the four points collected, the discards took (0.9, 0.1) and the 3D one. That leaves (0.1,
    // 0.1) at index 0 and the right-eye point at index 1. The check is an ASSERT because
    // `points[1]` is read next.
    ASSERT_EQ(points.size(), 2u);  // the per-eye point of the right eye stays
    EXPECT_EQ(points[1].eye, 2u);
    ASSERT_EQ(platmod_command_calibration_compute_and_apply(m, 0), 0);
    // Starts as LEFT, which differs from the expected BOTH, so an output left unwritten shows.
    platmod_enabled_eye_t calibrated = PLATMOD_ENABLED_EYE_LEFT;
    ASSERT_EQ(platmod_command_calibration_compute_and_apply_per_eye(m, 0, &calibrated), 0);
    EXPECT_EQ(calibrated, PLATMOD_ENABLED_EYE_BOTH);

    bytes retrieved;
    ASSERT_EQ(platmod_command_calibration_retrieve(m, 0, keep, &retrieved), 0);
    // Must stop the test on failure, since the next line reads five bytes from the start of the
    // buffer. Six asks for the five-byte tag and at least one byte after it.
    ASSERT_GE(retrieved.size(), 6u);
    EXPECT_EQ(std::string(retrieved.begin(), retrieved.begin() + 5), "KSCAL");
    // Applying during a calibration is refused; after the stop it is taken.
    EXPECT_EQ(platmod_command_calibration_apply(m, 0, retrieved.data(), retrieved.size()),
              PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    // The stop has to come between the two applies: the same blob is refused before it and
    // accepted after it, so the calibration state alone decides the answer.
    ASSERT_EQ(platmod_command_calibration_stop(m, 0), 0);
    EXPECT_EQ(calibration_active(m), 0);
    ASSERT_EQ(platmod_command_calibration_apply(m, 0, retrieved.data(), retrieved.size()), 0);
    // Compares the whole blob as the device holds it with what was retrieved, so a round trip that
    // lost or changed a byte would fail.
    EXPECT_EQ(t.sim().device().snapshot().calibration_data, retrieved);

    // Outside a calibration the points, compute, clear and stop are refused.
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(m, 0, 0.5f, 0.5f), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(platmod_command_calibration_collect_data_3d(m, 0, 0, 0, 500), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(platmod_command_calibration_compute_and_apply(m, 0), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(platmod_command_calibration_clear(m, 0), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(platmod_command_calibration_stop(m, 0), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(calibration_active(m), 0);
    // The refusals above are also logged, with the error written out by its name.
    EXPECT_TRUE(t.log().contains("PLATMOD_ERROR_CALIBRATION_NOT_STARTED"));
}

TEST(Commands, RefusedBeforeAnyRequest) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // Taken after the module has started, so that the requests made while connecting do not count
    // against the commands below.
    const size_t before = t.sim().requests().size();
    const uint8_t blob[] = {1, 2, 3};
    platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_LEFT;
    int64_t time = 0;
    // The two bad blobs are tried apart: a valid pointer with size 0, then a null pointer with
    // size 3. Either one alone is enough for a refusal.
    EXPECT_EQ(platmod_command_calibration_apply(m, 0, blob, 0), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_command_calibration_apply(m, 0, nullptr, 3), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_command_calibration_retrieve(m, 0, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // An eye value of 3 is answered with INTERNAL, while a null output pointer further down is
    // answered with INVALID_PARAMETER. Callers see two different errors for what are both bad
    // arguments.
    EXPECT_EQ(platmod_command_calibration_collect_data_per_eye_2d(m, 0, static_cast<platmod_enabled_eye_t>(3), &eye,
                                                                  0.5f, 0.5f),
              PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_command_calibration_discard_data_per_eye_2d(m, 0, static_cast<platmod_enabled_eye_t>(3), 0.5f,
                                                                  0.5f),
              PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_command_calibration_collect_data_per_eye_2d(m, 0, PLATMOD_ENABLED_EYE_LEFT, nullptr, 0.5f, 0.5f),
              PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_command_calibration_compute_and_apply_per_eye(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // A third argument of 1 is refused as NOT_SUPPORTED, while 0 gets as far as the check of the
    // receiver. `keep` has a null destination here, so the call depends on being refused before an
    // answer is delivered.
    EXPECT_EQ(platmod_command_custom_command(m, 0, 1, blob, sizeof blob, keep, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_custom_command(m, 0, 0, blob, sizeof blob, nullptr, nullptr),
              PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_command_timestamp_get(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // A null module is answered like a bad argument, even when the other arguments are good.
    EXPECT_EQ(platmod_command_calibration_start(nullptr, 0), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_command_timestamp_get(nullptr, 0, &time), PLATMOD_ERROR_INVALID_PARAMETER);
    // Equal counts show that the module made these decisions itself. Clock requests have a counter
    // of their own, checked next, because the timestamp command uses those.
    EXPECT_EQ(t.sim().requests().size(), before);
    EXPECT_EQ(t.sim().clock_requests(), 4u);  // the connection's own
    // The refused per-eye collect was given this variable, and a refusal must leave the caller's
    // output as it was.
    EXPECT_EQ(eye, PLATMOD_ENABLED_EYE_LEFT);
}

// Each row: the command, the status word its request meets, the answer.
TEST(Commands, TheTrackersAnswersMapByTheirTable) {
    struct row {
        // Compared as text in the loop below to choose the call, so a new name here needs a branch
        // there.
        const char* command;
        // Must be the opcode the named command sends, because the simulator's status is set for
        // that opcode and would not be met by another request.
        uint32_t opcode;
        uint32_t status;
        platmod_error_t expected;
    };
    // One status word can mean different things by command. `kBadState` becomes
    // CALIBRATION_NOT_STARTED for a collect, CALIBRATION_IN_PROGRESS for start and apply, and
    // INTERNAL for retrieve. `kInternal` becomes INTERNAL for a collect, OPERATION_FAILED for
    // apply and CONNECTION_FAILED for retrieve. A change to one mapping must therefore not be
    // carried over to the others.
    const row rows[] = {
        // the calibration mapping
        {"collect 2d", 1030, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"collect 2d", 1030, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"collect 2d", 1030, kBadState, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"collect 2d", 1030, kInternal, PLATMOD_ERROR_INTERNAL},
        {"collect 2d", 1030, kNotSupported, PLATMOD_ERROR_INTERNAL},
        {"discard 3d", 1081, kBadState, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"compute", 1070, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"collect per eye", 1032, kBadState, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"compute per eye", 1071, kTooManySubscribers, PLATMOD_ERROR_INTERNAL},
        // start, stop, clear
        {"start", 1010, kBadState, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
        {"start", 1010, kOperationFailed, PLATMOD_ERROR_INTERNAL},
        {"stop", 1020, kBadState, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"stop", 1020, kInvalidParameter, PLATMOD_ERROR_INTERNAL},
        {"clear", 1060, kBadState, PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"clear", 1060, kNotSupported, PLATMOD_ERROR_INTERNAL},
        // apply
        {"apply", 1110, kInternal, PLATMOD_ERROR_OPERATION_FAILED},
        {"apply", 1110, kInvalidParameter, PLATMOD_ERROR_OPERATION_FAILED},
        {"apply", 1110, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"apply", 1110, kBadState, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
        {"apply", 1110, kNotSupported, PLATMOD_ERROR_INTERNAL},
        // retrieve: the common mapping
        {"retrieve", 1100, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"retrieve", 1100, kBadState, PLATMOD_ERROR_INTERNAL},
        // the custom command
        {"custom", 5000, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"custom", 5000, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"custom", 5000, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"custom", 5000, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"custom", 5000, kBadState, PLATMOD_ERROR_INTERNAL},
    };
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    const uint8_t blob[] = {9, 8, 7};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + std::to_string(r.status));
        t.sim().set_status(r.opcode, r.status);
        const std::string c = r.command;
        platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_LEFT;
        bytes out;
        // No row expects UNAUTHORIZED, so a row whose name matches none of the branches fails and
        // does not pass unnoticed.
        platmod_error_t e = PLATMOD_ERROR_UNAUTHORIZED;
        if (c == "collect 2d") e = platmod_command_calibration_collect_data_2d(m, 0, 0.5f, 0.5f);
        if (c == "discard 3d") e = platmod_command_calibration_discard_data_3d(m, 0, 1, 2, 3);
        if (c == "compute") e = platmod_command_calibration_compute_and_apply(m, 0);
        if (c == "collect per eye")
            e = platmod_command_calibration_collect_data_per_eye_2d(m, 0, PLATMOD_ENABLED_EYE_BOTH, &eye, 0.5f, 0.5f);
        if (c == "compute per eye") e = platmod_command_calibration_compute_and_apply_per_eye(m, 0, &eye);
        if (c == "start") e = platmod_command_calibration_start(m, 0);
        if (c == "stop") e = platmod_command_calibration_stop(m, 0);
        if (c == "clear") e = platmod_command_calibration_clear(m, 0);
        if (c == "apply") e = platmod_command_calibration_apply(m, 0, blob, sizeof blob);
        if (c == "retrieve") e = platmod_command_calibration_retrieve(m, 0, keep, &out);
        if (c == "custom") e = platmod_command_custom_command(m, 0, 0, blob, sizeof blob, keep, &out);
        EXPECT_EQ(e, r.expected);
        // A failed command neither calls the receiver nor writes the eye. The per-eye collect asks
        // for BOTH, so echoing the request on failure would change `eye` from LEFT.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(eye, PLATMOD_ENABLED_EYE_LEFT);
        // Removes this row's status so that it cannot leak into the next row.
        t.sim().clear_faults();
    }
    // A refused start leaves the cached flag alone, a refused stop too.
    EXPECT_EQ(calibration_active(m), 0);
}

TEST(Commands, TheCustomCommandEchoesAndTheTimestampLiesInTheRoundTrip) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // The zero and the 255 make sure the payload is handled by length as raw bytes. Code that
    // treated it as text would stop after four of the six.
    const uint8_t blob[] = {'e', 'c', 'h', 'o', 0, 255};
    bytes answer;
    ASSERT_EQ(platmod_command_custom_command(m, 0, 0, blob, sizeof blob, keep, &answer), 0);
    EXPECT_EQ(answer, bytes(std::begin(blob), std::end(blob)));

    for (int i = 0; i < 5; ++i) {
        // The simulator's clock is read on both sides of the call, so the returned time must lie
        // between the two readings. The bounds are inclusive because readings in the same
        // microsecond are equal.
        const int64_t before = t.sim().device_time_us();
        int64_t device_time = 0;
        ASSERT_EQ(platmod_command_timestamp_get(m, 0, &device_time), 0);
        const int64_t after = t.sim().device_time_us();
        EXPECT_GE(device_time, before);
        EXPECT_LE(device_time, after);
    }
    // Four clock requests belong to the connection, and the five calls add one each, so a
    // timestamp is fetched anew and not taken from a cache.
    EXPECT_EQ(t.sim().clock_requests(), 4u + 5u);
}

// The force-frame and algo-box answers: every tracker result 0 to 9 has its
// own, anything else (negative too) is INTERNAL, and none is logged.
TEST(Commands, TheForceFrameTable) {
    // Unlike in the calibration mapping, BAD_STATE becomes OPERATION_FAILED here. The last three
    // rows probe below and above the known results, as an out-of-range value must still get an
    // answer.
    const std::pair<int32_t, platmod_error_t> table[] = {
        {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
        {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
        {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_OPERATION_FAILED},
        {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_INTERNAL},
        {-1, PLATMOD_ERROR_INTERNAL},
        {INT32_MIN, PLATMOD_ERROR_INTERNAL},
        {1000, PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& [from, to] : table) EXPECT_EQ(platmod_frame_command_answer(from), to) << from;
    // Through the tracker, as far as its status words go.
    struct row {
        uint32_t status;
        platmod_error_t expected;
    };
    // Covers the results a status word can bring about. The others, such as BUFFER_TOO_SMALL, are
    // reached by the direct calls above.
    const row rows[] = {
        {0, PLATMOD_ERROR_NO_ERROR},
        {kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {kBadState, PLATMOD_ERROR_OPERATION_FAILED},
        {kTooManySubscribers, PLATMOD_ERROR_INTERNAL},
    };
    kavri_sim::sim_options options;
    options.generation = "QRM01";
    connected_module t(options);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // Drops what connecting logged, so that the check after the loop sees the lines of these
    // commands alone.
    t.log().clear();
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        // Status 0 sets no fault, which lets both commands reach the device normally. Otherwise
        // both opcodes get the status, since the two commands are checked against the same
        // expected answer.
        if (r.status != 0) t.sim().set_status(3360, r.status), t.sim().set_status(3361, r.status);
        EXPECT_EQ(platmod_command_force_frame_sequence(m, 0, 3, -4), r.expected);
        EXPECT_EQ(platmod_command_set_algo_box_mode(m, 0, 2), r.expected);
        t.sim().clear_faults();
    }
    // The streamed text is evaluated on failure alone, when a matching line exists and `front()`
    // is therefore valid.
    EXPECT_FALSE(t.log().contains("platmod_command_")) << t.log().lines.front().second;
    const auto state = t.sim().device().snapshot();
    // These are the values passed in the loop. The negative second number shows that the sign
    // survives the trip to the device.
    EXPECT_EQ(state.frame_sequence[0], 3);
    EXPECT_EQ(state.frame_sequence[1], -4);
    EXPECT_EQ(state.algo_box_mode, 2);
}

TEST(Commands, NotOffered) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // The log must start empty, because the face commands are checked to add nothing to it.
    t.log().clear();
    const uint32_t value = 1;
    uint32_t status = 9;
    // Two kinds of refusal: the face commands answer without logging, while the image and log-file
    // commands log theirs. The order matters, as the empty-log check has to come before the second
    // pair.
    EXPECT_EQ(platmod_command_face_id_enroll_clear(m, 0, &value), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_face_id_enroll(m, 0, &value, &status), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(t.log().lines.empty());
    // Null receivers still give NOT_SUPPORTED and not INVALID_PARAMETER.
    EXPECT_EQ(platmod_command_diagnostic_images_retrieve(m, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_log_files_retrieve(m, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.log().count("PLATMOD_ERROR_NOT_SUPPORTED"), 2u);
    // The refused enroll was given `status` and must leave its 9 in place.
    EXPECT_EQ(status, 9u);
}

}  // namespace
}  // namespace platmod_test
