// Commands that change the simulated device: settings read back, a calibration
// from start to apply, the low-blink extension.
#include <string>

#include "tracker_command_cases.h"

namespace tracker_test {
namespace {

// Runs the shared Commands suite over each transport. Its tests use t.tracker() at once, so they
// rely on the fixture having connected already, and each checks both the caller's result and what
// the simulated device received or stored.
INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::ValuesIn(kUrls), transport_name);

// ------------------------------------------------------------ low blink

TEST_P(Commands, LowBlinkNeedsItsExtensionFirst) {
    // Refuses the extension request 1800, on which both low-blink calls depend.
    t.sim().set_status(1800, 0x20000509);
    // A value the device would not send, so that a write to the output on failure would show.
    uint32_t mode = 7;
    EXPECT_EQ(tracker_get_lowblinkmode(t.tracker(), &mode), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_set_lowblinkmode(t.tracker(), 1), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(mode, 7u);
    // Neither the read 1920 nor the write 1930 may go out once the extension was refused.
    EXPECT_TRUE(t.sim().requests(1920).empty());
    EXPECT_TRUE(t.sim().requests(1930).empty());
    // One extension request per call: the refusal of the first is not remembered, and the second
    // call asks again.
    EXPECT_EQ(t.sim().requests(1800).size(), 2u);
    EXPECT_TRUE(t.log().contains("tracker_set_lowblinkmode"));
}

// ------------------------------------------------------------ the sim's state

TEST_P(Commands, SettingsReadBackWhatWasWritten) {
    // Each value is written and then read through the same tracker, so a pair passes only if the
    // request was encoded, stored by the device and decoded correctly.
    tracker_t* tr = t.tracker();
    char text[TRACKER_TEXT_SIZE];
    ASSERT_EQ(tracker_set_device_name(tr, "Lab 3"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_device_name(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Lab 3");
    ASSERT_EQ(tracker_set_illumination_mode(tr, "Dark pupil"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_illumination_mode(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Dark pupil");
    // An unknown mode is refused, and the error reaches the caller as an invalid parameter.
    EXPECT_EQ(tracker_set_illumination_mode(tr, "Disco"), TRACKER_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(tracker_set_face_type(tr, "Mask"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_face_type(tr, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "Mask");

    uint32_t first = 0, second = 0;
    // Two different numbers, so that swapped arguments or outputs would be noticed.
    ASSERT_EQ(tracker_set_frequencies(tr, 60, 250), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_frequencies(tr, &first, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(first, 60u);
    EXPECT_EQ(second, 250u);

    tracker_enabled_eye_t eye = 0;
    ASSERT_EQ(tracker_set_enabled_eye(tr, 2), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_enabled_eye(tr, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, 2u);

    tracker_lens_configuration_t lens{};
    ASSERT_EQ(tracker_set_lens_configuration(tr, &kLens), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_lens_configuration(tr, &lens), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(pt(lens.left) + pt(lens.right), pt(kLens.left) + pt(kLens.right));

    uint32_t mode = 0;
    // Here the extension is not refused, so the same calls that failed in the test above go
    // through.
    ASSERT_EQ(tracker_set_lowblinkmode(tr, 1), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_lowblinkmode(tr, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 1u);

    tracker_device_status_t status{};
    // Both states are switched on before the one status query, so the answer must carry them
    // independently.
    ASSERT_EQ(tracker_pause_device(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_power_save_activate(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(tr, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 1);
    EXPECT_EQ(status.power_save_active, 1);
    EXPECT_EQ(status.remote_wake_active, 0);
    // The valid flag tells a reported "off" from a value the device did not give: remote wake is 0
    // and that 0 counts.
    EXPECT_EQ(status.remote_wake_active_valid, 1);
    ASSERT_EQ(tracker_resume_device(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(tr, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 0);
}

TEST_P(Commands, ACalibrationRunsFromStartToRetrieveAndApply) {
    tracker_t* tr = t.tracker();
    ASSERT_EQ(tracker_calibration_start(tr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_add_point(tr, 0.1f, 0.1f), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_add_point(tr, 0.9f, 0.1f), TRACKER_ERROR_NO_ERROR);
    tracker_enabled_eye_t collected = 0;
    // Collects for eye 1 alone; the output reports for which eye the point was collected.
    ASSERT_EQ(tracker_calibration_add_point_per_eye(tr, 0.5f, 0.5f, 1, &collected), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(collected, 1u);
    // Removes by coordinates. Three points were added, so the ones at 0.1, 0.1 and at 0.5, 0.5
    // remain, and the per-eye point moves up to index 1.
    ASSERT_EQ(tracker_calibration_remove_point(tr, 0.9f, 0.1f), TRACKER_ERROR_NO_ERROR);
    // A copy of the device's state at this moment; later changes need a new snapshot, as at the
    // end of the test.
    auto state = t.sim().device().snapshot();
    EXPECT_TRUE(state.calibrating);
    ASSERT_EQ(state.points.size(), 2u);
    EXPECT_EQ(state.points[1].eye, 1u);
    ASSERT_EQ(tracker_calibration_compute_and_apply(tr), TRACKER_ERROR_NO_ERROR);

    std::string data;
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    // rfind with position 0 tests for a prefix, so whatever follows the tag and count is left
    // open.
    EXPECT_EQ(data.rfind("4b5343414c02", 0), 0u) << data;  // the sim's tag and its two points
    ASSERT_EQ(tracker_calibration_stop(tr), TRACKER_ERROR_NO_ERROR);
    // Applied after the calibration was stopped, so applying needs no calibration mode. The next
    // retrieve must return these bytes in place of the computed ones.
    ASSERT_EQ(tracker_calibration_apply(tr, kCalibrationData.data(), kCalibrationData.size()), TRACKER_ERROR_NO_ERROR);
    data.clear();
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(data, bytes_hex(kCalibrationData.data(), kCalibrationData.size()) + ";");
    EXPECT_FALSE(t.sim().device().snapshot().calibrating);
}

// A sim told to answer parsed calibrations: after the compute the blob holds one
// 40-byte record per collected point, each eye's status 1 where the point was
// collected for it and -1 otherwise.
TEST_P(Commands, AParsedCalibrationBlobAfterACompute) {
    // Switches the format of the answer, but only a compute produces the parsed form; the retrieve
    // before it still gets the short tag.
    t.sim().device().set_calibration_blob(kavri_sim::sim_calibration_blob::parsed);
    tracker_t* tr = t.tracker();
    ASSERT_EQ(tracker_calibration_start(tr), TRACKER_ERROR_NO_ERROR);
    // Without an eye argument the point counts for both eyes, so both statuses of the first record
    // are 1.
    ASSERT_EQ(tracker_calibration_add_point(tr, 0.25f, 0.5f), TRACKER_ERROR_NO_ERROR);
    tracker_enabled_eye_t collected = 0;
    ASSERT_EQ(tracker_calibration_add_point_per_eye(tr, 0.75f, 0.5f, 2, &collected), TRACKER_ERROR_NO_ERROR);
    std::string data;
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(data.rfind("4b5343414c02", 0), 0u) << data;  // the tag until a compute
    ASSERT_EQ(tracker_calibration_compute_and_apply(tr), TRACKER_ERROR_NO_ERROR);
    data.clear();
    ASSERT_EQ(tracker_calibration_retrieve(tr, on_bytes, &data), TRACKER_ERROR_NO_ERROR);
    // Floats are little-endian hex: 0000803e is 0.25 and 0000003f is 0.5. A record is ten 4-byte
    // words: the target x and y, then for each eye x, y, a status and a zero word.
    const std::string point1 = "0000803e" "0000003f" "0000803e" "0000003f" "01000000" "00000000"
                               "0000803e" "0000003f" "01000000" "00000000";
    // This point, at 0.75 (0000403f) and 0.5, was collected for eye 2 only, so the first status is
    // ffffffff, that is -1, and the second is 1.
    const std::string point2 = "0000403f" "0000003f" "0000403f" "0000003f" "ffffffff" "00000000"
                               "0000403f" "0000003f" "01000000" "00000000";
    // Three header words, the last being the point count 2, and two records of 40 bytes make 92
    // bytes in all.
    EXPECT_EQ(data, "04000000" "4b534341" "02000000" + point1 + point2 + ";");
}

}  // namespace
}  // namespace tracker_test
