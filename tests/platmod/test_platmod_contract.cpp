// The contract's numbering as the IPC service and the streaming client read it,
// and the layout of the device report.
#include <gtest/gtest.h>

#include <cstddef>

#include "kavri/platmod.h"

extern "C" int platmod_header_check(void);

namespace {

static_assert(PLATMOD_API_VERSION == 58);
static_assert(PLATMOD_STORAGE_SIZE == 219888);
static_assert(PLATMOD_INVALID_DEVICE_HANDLE == 0xffffffffffffffffull);

static_assert(PLATMOD_ERROR_NO_ERROR == 0);
static_assert(PLATMOD_ERROR_INTERNAL == 1);
static_assert(PLATMOD_ERROR_INVALID_PARAMETER == 2);
static_assert(PLATMOD_ERROR_NOT_SUPPORTED == 3);
static_assert(PLATMOD_ERROR_NOT_AVAILABLE == 4);
static_assert(PLATMOD_ERROR_ALREADY_SUBSCRIBED == 5);
static_assert(PLATMOD_ERROR_NOT_SUBSCRIBED == 6);
static_assert(PLATMOD_ERROR_CONNECTION_FAILED == 7);
static_assert(PLATMOD_ERROR_CALIBRATION_IN_PROGRESS == 8);
static_assert(PLATMOD_ERROR_CALIBRATION_NOT_STARTED == 9);
static_assert(PLATMOD_ERROR_OPERATION_FAILED == 10);
static_assert(PLATMOD_ERROR_UNAUTHORIZED == 11);

static_assert(PLATMOD_FALSE == 0 && PLATMOD_TRUE == 1);
static_assert(PLATMOD_ENABLED_EYE_LEFT == 0);
static_assert(PLATMOD_ENABLED_EYE_RIGHT == 1);
static_assert(PLATMOD_ENABLED_EYE_BOTH == 2);
static_assert(PLATMOD_LOG_LEVEL_ERROR == 0);
static_assert(PLATMOD_LOG_LEVEL_WARNING == 1);
static_assert(PLATMOD_LOG_LEVEL_INFORMATION == 2);
static_assert(PLATMOD_LOG_LEVEL_DEBUG == 3);
static_assert(PLATMOD_LOG_LEVEL_TRACE == 4);
static_assert(PLATMOD_USER_PRESENCE_UNKNOWN == 0);
static_assert(PLATMOD_USER_PRESENCE_AWAY == 1);
static_assert(PLATMOD_USER_PRESENCE_PRESENT == 2);
static_assert(PLATMOD_DEVICE_ADDED == 0 && PLATMOD_DEVICE_REMOVED == 1);

static_assert(PLATMOD_PROPERTY_DISPLAY_AREA == 0);
static_assert(PLATMOD_PROPERTY_TRACK_BOX == 1);
static_assert(PLATMOD_PROPERTY_DEVICE_PAUSED == 2);
static_assert(PLATMOD_PROPERTY_DEVICE_NAME == 3);
static_assert(PLATMOD_PROPERTY_LENS_CONFIGURATION == 4);
static_assert(PLATMOD_PROPERTY_CALIBRATION_ACTIVE == 5);
static_assert(PLATMOD_PROPERTY_CALIBRATION_ID == 6);
static_assert(PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE == 7);
static_assert(PLATMOD_PROPERTY_POWER_SAVE_ACTIVE == 8);
static_assert(PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY == 9);
static_assert(PLATMOD_PROPERTY_HARDWARE_CONFIGURATION == 10);
static_assert(PLATMOD_PROPERTY_ENABLED_EYE == 11);
static_assert(PLATMOD_PROPERTY_FACE_ID_STATUS == 12);
static_assert(PLATMOD_PROPERTY_FACE_ID_PARAMETERS == 13);
static_assert(PLATMOD_PROPERTY_EXCLUSIVE_MODE == 14);
static_assert(PLATMOD_PROPERTY_DISPLAY_ID == 16);
static_assert(PLATMOD_PROPERTY_CALIBRATION_STIMULUS_POINTS == 17);
static_assert(PLATMOD_PROPERTY_PRESENCE == 18);
static_assert(PLATMOD_PROPERTY_FAULTS == 19);
static_assert(PLATMOD_PROPERTY_WARNINGS == 20);
static_assert(PLATMOD_PROPERTY_LENS_CONFIGURATION_EXTENDED == 21);
static_assert(PLATMOD_PROPERTY_AMBIENT_LIGHT_LEVEL == 22);
static_assert(PLATMOD_PROPERTY_COUNT == 23);

static_assert(PLATMOD_STREAM_CUSTOM == 0);
static_assert(PLATMOD_STREAM_HEAD_POSE == 1);
static_assert(PLATMOD_STREAM_LOW_FREQ_HEAD_POSITION == 2);
static_assert(PLATMOD_STREAM_LOW_FREQ_HEAD_ROTATION == 3);
static_assert(PLATMOD_STREAM_GAZE_POINT == 4);
static_assert(PLATMOD_STREAM_GAZE_ORIGIN == 5);
static_assert(PLATMOD_STREAM_EYE_POSITION_NORMALIZED == 6);
static_assert(PLATMOD_STREAM_ADVANCED_GAZE == 7);
static_assert(PLATMOD_STREAM_USER_PRESENCE == 8);
static_assert(PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER == 9);
static_assert(PLATMOD_STREAM_WEARABLE_PUPIL_POSITION == 10);
static_assert(PLATMOD_STREAM_WEARABLE_EYE_OPENNESS == 11);
static_assert(PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE == 12);
static_assert(PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED == 13);
static_assert(PLATMOD_STREAM_IMAGE_COLLECTION == 14);
static_assert(PLATMOD_STREAM_MULTIPLE_FACES == 15);
static_assert(PLATMOD_STREAM_USER_POSITION_GUIDE_XY == 16);
static_assert(PLATMOD_STREAM_USER_POSITION_GUIDE_Z == 17);
static_assert(PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE == 18);
static_assert(PLATMOD_STREAM_DIAGNOSTICS_IMAGE == 19);
static_assert(PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE == 20);
static_assert(PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS == 21);
static_assert(PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE == 22);
static_assert(PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE == 23);
static_assert(PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD == 24);
static_assert(PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF == 25);
static_assert(PLATMOD_STREAM_PROXIMITY_DATA_COLLECTION == 26);
static_assert(PLATMOD_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION == 27);
static_assert(PLATMOD_STREAM_PRIMARY_CAMERA_IMAGE == 28);
static_assert(PLATMOD_STREAM_RESPONSIVE_GAZE_POINT == 29);
static_assert(PLATMOD_STREAM_WEARABLE_DIAGNOSTICS_IMAGE == 30);
static_assert(PLATMOD_STREAM_WEARABLE_IMAGE == 31);
static_assert(PLATMOD_STREAM_DEVICE_LOG == 32);
static_assert(PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS == 33);
static_assert(PLATMOD_STREAM_COUNT == 34);

static_assert(PLATMOD_COMPOUND_STREAM_WEARABLE == 0);
static_assert(PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER == 1);
static_assert(PLATMOD_COMPOUND_STREAM_WEARABLE_ADVANCED == 2);
static_assert(PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE == 3);
static_assert(PLATMOD_COMPOUND_STREAM_COUNT == 4);

static_assert(PLATMOD_COMMAND_CALIBRATION_RETRIEVE == 0);
static_assert(PLATMOD_COMMAND_CALIBRATION_APPLY == 1);
static_assert(PLATMOD_COMMAND_CALIBRATION_CLEAR == 2);
static_assert(PLATMOD_COMMAND_CALIBRATION_START == 3);
static_assert(PLATMOD_COMMAND_CALIBRATION_STOP == 4);
static_assert(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D == 5);
static_assert(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D == 6);
static_assert(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D == 7);
static_assert(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D == 8);
static_assert(PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY == 9);
static_assert(PLATMOD_COMMAND_CUSTOM_COMMAND == 10);
static_assert(PLATMOD_COMMAND_TIMESTAMP_GET == 11);
static_assert(PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE == 14);
static_assert(PLATMOD_COMMAND_LOG_FILES_RETRIEVE == 15);
static_assert(PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR == 16);
static_assert(PLATMOD_COMMAND_FACE_ID_ENROLL == 17);
static_assert(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_PER_EYE_2D == 18);
static_assert(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_PER_EYE_2D == 19);
static_assert(PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE == 20);
static_assert(PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE == 21);
static_assert(PLATMOD_COMMAND_SET_ALGO_BOX_MODE == 22);
static_assert(PLATMOD_COMMAND_COUNT == 23);

// Numbers travel as int32 in the report and as plain values in calls.
static_assert(sizeof(platmod_error_t) == 4 && sizeof(platmod_enabled_eye_t) == 4);
static_assert(sizeof(platmod_bool_t) == 4 && sizeof(platmod_device_handle_t) == 8);

// The device report, field by field in the order the IPC service reads it.
using report = platmod_device_list_changed_data_t;
static_assert(offsetof(report, state) == 0);
static_assert(offsetof(report, firmware_upgrading) == 4);
static_assert(offsetof(report, device_id) == 8);
static_assert(offsetof(report, capability_lists_valid) == 264);
static_assert(offsetof(report, property_get) == 268);
static_assert(offsetof(report, property_get_count) == 268 + 1024);
static_assert(offsetof(report, property_set) == 268 + 1028);
static_assert(offsetof(report, streams) == 268 + 4 * 1028);
static_assert(offsetof(report, commands) == 268 + 5 * 1028);
static_assert(offsetof(report, compound_streams) == 268 + 6 * 1028);
static_assert(sizeof(platmod_compound_stream_description_t) == 4 * 34);
static_assert(offsetof(report, compound_stream_count) == 268 + 6 * 1028 + 256 * 136);
static_assert(offsetof(report, reserved_list) == offsetof(report, compound_stream_count) + 4);
static_assert(offsetof(report, device_info_valid) == offsetof(report, reserved_list) + 1028);
static_assert(offsetof(report, device_info) == offsetof(report, device_info_valid) + 4);
static_assert(sizeof(platmod_device_info_t) == 5 * 256 + 7 * 128);
static_assert(offsetof(platmod_device_info_t, platform_type) == 4 * 256 + 128);
static_assert(offsetof(platmod_device_info_t, device_text1) == 5 * 256 + 5 * 128);
static_assert(offsetof(report, geometry_mounting_valid) ==
              offsetof(report, device_info) + sizeof(platmod_device_info_t));
static_assert(offsetof(report, reserved) == offsetof(report, geometry_mounting_valid) + 40);

// Records whose order the Parts fix: time stamp first, then the values.
static_assert(sizeof(platmod_stream_gaze_point_t) == 24);
static_assert(offsetof(platmod_stream_gaze_origin_t, right_validity) == 24);
static_assert(sizeof(platmod_advanced_gaze_eye_t) == 4 * 20);
static_assert(offsetof(platmod_stream_head_pose_t, rotation_validity_x) == 24);
static_assert(offsetof(platmod_stream_custom_t, size) == 8 && offsetof(platmod_stream_custom_t, data) == 16);
static_assert(offsetof(platmod_stream_image_collection_t, descriptors) == 36);
static_assert(offsetof(platmod_stream_image_collection_t, entry_count) == 36 + 360 + 20);
static_assert(offsetof(platmod_stream_diagnostics_image_t, regions) == 20);
static_assert(offsetof(platmod_stream_diagnostics_image_t, image_type) == 20 + 112);
static_assert(offsetof(platmod_compound_stream_wearable_t, left) == 16);
static_assert(sizeof(platmod_wearable_eye_t) == 4 * 18);
static_assert(offsetof(platmod_compound_stream_wearable_t, extra_validity) == 16 + 144 + 32);
static_assert(offsetof(platmod_compound_stream_wearable_t, tracking_improvement_count) == 16 + 144 + 32 + 8 + 40);
static_assert(sizeof(platmod_display_area_t) == 36 && sizeof(platmod_track_box_t) == 96);
static_assert(sizeof(platmod_faults_t) == 512 && sizeof(platmod_display_id_t) == 256);

TEST(PlatmodContract, HeaderBuildsAsC99) {
    EXPECT_EQ(platmod_header_check(),
              static_cast<int>(sizeof(platmod_stream_advanced_gaze_t)) + 58 + 11);
}

}  // namespace
