// The contract's numbering as the IPC service and the streaming client read it,
// and the layout of the device report.
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/api_context.h"
#include "kavri/platmod.h"
#include "platmod/platmod_legacy.h"
#include "support/exported_symbols.h"

// Checks the platmod interface from two sides: static assertions stop the build when a number,
// size or offset moves, and the tests exercise the built library at run time. The export test
// builds the expected names from family tables and compares them in both directions with the names
// found in the library file. The creation tests share a fixture that makes an API context first,
// hands the module a block of pattern-filled storage and destroys the context last, so a module
// has to be destroyed inside the test body. The UUID test needs no module or context.
extern "C" int platmod_header_check(void);

namespace {

// The values are repeated here as literals on purpose: comparing the header with itself would
// accept any renumbering. A failure here means that programs built against the old numbers would
// disagree with the new header.
static_assert(PLATMOD_API_VERSION == 58);
static_assert(PLATMOD_STORAGE_SIZE == 283376);
static_assert(PLATMOD_INVALID_DEVICE_HANDLE == 0xffffffffffffffffull);

// Error codes run without a gap from 0 to 11, so a new one can only be appended; inserting one in
// the middle shifts its successors and breaks the asserts below it.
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

// These small enumerations all start at 0, so a zeroed field already reads as a legal value:
// false, left eye, error level, unknown presence or device added.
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

// Property numbers are not dense: 15 has no constant asserted here, and the next one is 16.
// Closing that gap would renumber everything from the display id onwards.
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
// The count is one past the highest number, not the number of properties. Numbers 0 to 22 give 23,
// although 22 properties are named above, so an array indexed by property needs 23 slots.
static_assert(PLATMOD_PROPERTY_COUNT == 23);

// Stream numbers are dense from 0 to 33, so here the count of 34 is both the array size and the
// number of streams.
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

// Compound streams have a number space of their own that also starts at 0. The value 1 is a head
// pose as a stream and the consumer wearable as a compound stream, so a bare number means nothing
// without its kind.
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
// Numbers 12 and 13 are skipped; the commands go from 11 straight to 14.
static_assert(PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE == 14);
static_assert(PLATMOD_COMMAND_LOG_FILES_RETRIEVE == 15);
static_assert(PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR == 16);
static_assert(PLATMOD_COMMAND_FACE_ID_ENROLL == 17);
static_assert(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_PER_EYE_2D == 18);
static_assert(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_PER_EYE_2D == 19);
static_assert(PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE == 20);
static_assert(PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE == 21);
static_assert(PLATMOD_COMMAND_SET_ALGO_BOX_MODE == 22);
// Again one past the highest number: 22 + 1 = 23, while 21 commands are named above because of the
// two skipped numbers.
static_assert(PLATMOD_COMMAND_COUNT == 23);

// Numbers travel as int32 in the report and as plain values in calls.
static_assert(sizeof(platmod_error_t) == 4 && sizeof(platmod_enabled_eye_t) == 4);
// The boolean takes four bytes, not the one byte usual for a C++ bool, so the two must not be
// swapped in a structure or a pointer argument.
static_assert(sizeof(platmod_bool_t) == 4 && sizeof(platmod_device_handle_t) == 8);

// The device report, field by field in the order the IPC service reads it.
using report = platmod_device_list_changed_data_t;
// Offsets are checked as well as sizes, because swapping two fields of equal size would keep the
// total and still make a reader take one for the other.
static_assert(offsetof(report, state) == 0);
static_assert(offsetof(report, firmware_upgrading) == 4);
static_assert(offsetof(report, device_id) == 8);
// The device id fills the bytes from 8 to 264, which is 256 bytes including its terminator.
static_assert(offsetof(report, capability_lists_valid) == 264);
static_assert(offsetof(report, property_get) == 268);
// Each list is a fixed block of 1028 bytes: 1024 bytes of entries, room for 256 four-byte numbers,
// followed by a four-byte count. The count therefore sits at 268 + 1024 = 1292 and the next list
// begins at 1296.
static_assert(offsetof(report, property_get_count) == 268 + 1024);
static_assert(offsetof(report, property_set) == 268 + 1028);
// The factor is 4 rather than 2, so two more blocks of 1028 bytes lie between the settable
// properties and the streams. They hold their place in the layout even though no assert here names
// them.
static_assert(offsetof(report, streams) == 268 + 4 * 1028);
static_assert(offsetof(report, commands) == 268 + 5 * 1028);
static_assert(offsetof(report, compound_streams) == 268 + 6 * 1028);
// A description is 34 four-byte units, 136 bytes. The next assert multiplies it by 256 entries,
// which puts the compound count at 6436 + 34816 = 41252.
static_assert(sizeof(platmod_compound_stream_description_t) == 4 * 34);
static_assert(offsetof(report, compound_stream_count) == 268 + 6 * 1028 + 256 * 136);
// From here on the offsets build on the previous field, so one wrong size further up makes a whole
// run of asserts fail; start with the first failure.
static_assert(offsetof(report, reserved_list) == offsetof(report, compound_stream_count) + 4);
static_assert(offsetof(report, device_info_valid) == offsetof(report, reserved_list) + 1028);
static_assert(offsetof(report, device_info) == offsetof(report, device_info_valid) + 4);
// The text fields come in two widths, 256 and 128 bytes, and add up to 1280 + 896 = 2176 bytes.
// The two asserts below fix where the widths alternate, which the total alone can't show.
static_assert(sizeof(platmod_device_info_t) == 5 * 256 + 7 * 128);
static_assert(offsetof(platmod_device_info_t, platform_type) == 4 * 256 + 128);
static_assert(offsetof(platmod_device_info_t, device_text1) == 5 * 256 + 5 * 128);
// With the device info at 42288 and 2176 bytes long, this field lands at 44464, and the reserved
// area 40 bytes later at 44504.
static_assert(offsetof(report, geometry_mounting_valid) ==
              offsetof(report, device_info) + sizeof(platmod_device_info_t));
static_assert(offsetof(report, reserved) == offsetof(report, geometry_mounting_valid) + 40);

// Records whose order the Parts fix: time stamp first, then the values.
static_assert(sizeof(platmod_stream_gaze_point_t) == 24);
// The offset of the right eye's validity also fixes the space in front of it: the time stamp and
// the left eye's values have to fit exactly into 24 bytes.
static_assert(offsetof(platmod_stream_gaze_origin_t, right_validity) == 24);
static_assert(sizeof(platmod_advanced_gaze_eye_t) == 4 * 20);
static_assert(offsetof(platmod_stream_head_pose_t, rotation_validity_x) == 24);
static_assert(offsetof(platmod_stream_custom_t, size) == 8 && offsetof(platmod_stream_custom_t, data) == 16);
static_assert(offsetof(platmod_stream_image_collection_t, descriptors) == 36);
// The sum follows the layout: 36 bytes of header, 360 bytes of descriptors and 20 bytes more put
// the entry count at 416.
static_assert(offsetof(platmod_stream_image_collection_t, entry_count) == 36 + 360 + 20);
static_assert(offsetof(platmod_stream_diagnostics_image_t, regions) == 20);
static_assert(offsetof(platmod_stream_diagnostics_image_t, image_type) == 20 + 112);
static_assert(offsetof(platmod_compound_stream_wearable_t, left) == 16);
static_assert(sizeof(platmod_wearable_eye_t) == 4 * 18);
// The 144 is two eye records of 4 * 18 = 72 bytes each, starting at 16. Another 32 bytes follow,
// so this field is at 192 and the improvement count at 240. A field added to the eye record moves
// both by twice its size.
static_assert(offsetof(platmod_compound_stream_wearable_t, extra_validity) == 16 + 144 + 32);
static_assert(offsetof(platmod_compound_stream_wearable_t, tracking_improvement_count) == 16 + 144 + 32 + 8 + 40);
static_assert(sizeof(platmod_display_area_t) == 36 && sizeof(platmod_track_box_t) == 96);
static_assert(sizeof(platmod_faults_t) == 512 && sizeof(platmod_display_id_t) == 256);

// The C function returns a single int, so the two languages are compared through one sum. A term
// added or changed on the C side needs the same change in the expected sum here.
TEST(PlatmodContract, HeaderBuildsAsC99) {
    // The sizes a C program sees are those of C++.
    EXPECT_EQ(platmod_header_check(), static_cast<int>(sizeof(platmod_stream_advanced_gaze_t)) +
                                          static_cast<int>(sizeof(kavri_gaze_raw_t)) + 58 + 11 + 1 + 16);
}

// ------------------------------------------------------- the exported names

// The interface proper, family by family.
std::set<std::string> contract_functions() {
    // These eight names follow no family pattern and are listed whole; the families below are put
    // together from a prefix, a member name and, except for commands, an operation.
    std::set<std::string> names = {"platmod_get_api_version", "platmod_get_build_version",
                                   "platmod_create", "platmod_start", "platmod_stop", "platmod_destroy",
                                   "platmod_get_invalid_device_handle", "platmod_is_valid_device_handle"};
    // The operations are spelled out for each property because they differ: presence can be
    // subscribed to but has no getter, and the gaze output frequency is the one with an enumerate.
    // Granting an operation here demands that the library exports it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> properties = {
        {"device_paused", {"get", "set", "subscribe", "unsubscribe"}},
        {"device_name", {"get", "set"}},
        {"display_area", {"get", "set", "subscribe", "unsubscribe"}},
        {"lens_configuration", {"get", "set"}},
        {"lens_configuration_extended", {"get", "set"}},
        {"calibration_active", {"get", "subscribe", "unsubscribe"}},
        {"calibration_id", {"get", "subscribe", "unsubscribe"}},
        {"remote_wake_active", {"get", "set"}},
        {"power_save_active", {"get", "set", "subscribe", "unsubscribe"}},
        {"exclusive_mode", {"get", "subscribe", "unsubscribe"}},
        {"advanced_gaze_output_frequency", {"get", "set", "subscribe", "unsubscribe", "enumerate"}},
        {"hardware_configuration", {"get"}},
        {"track_box", {"get", "subscribe", "unsubscribe"}},
        {"enabled_eye", {"get", "set", "subscribe", "unsubscribe"}},
        {"face_id_status", {"get", "subscribe", "unsubscribe"}},
        {"face_id_parameters", {"get", "set", "subscribe", "unsubscribe"}},
        {"display_id", {"get", "set", "subscribe", "unsubscribe"}},
        {"calibration_stimulus_points", {"get"}},
        {"presence", {"subscribe", "unsubscribe"}},
        {"faults", {"get", "subscribe", "unsubscribe"}},
        {"warnings", {"get", "subscribe", "unsubscribe"}},
        {"ambient_light_level", {"subscribe", "unsubscribe"}},
    };
    // Joins the parts into a full name, for example platmod_property_track_box_get. The 22 rows
    // yield 64 names.
    for (const auto& [property, operations] : properties)
        for (const std::string& operation : operations) names.insert("platmod_property_" + property + "_" + operation);
    // The names are written as they are exported and not derived from the stream constants, so a
    // new constant doesn't reach this list by itself. Each of the 23 entries gives a subscribe and
    // an unsubscribe, 46 names.
    for (const char* stream : {"head_pose", "low_freq_head_position", "low_freq_head_rotation", "gaze_point",
                               "remote_gaze_point_responsive_combined", "advanced_gaze", "gaze_origin",
                               "eye_position_normalized", "user_presence", "absolute_eye_openness", "device_log",
                               "diagnostics_image", "image_collection", "proximity_data_collection",
                               "multiple_faces", "wearable_limited_image", "wearable_foveated_gaze",
                               "wearable_entrance_pupil_position", "primary_camera_image", "secondary_camera_image",
                               "wearable_diagnostics_image", "wearable_image", "custom"}) {
        names.insert(std::string("platmod_stream_") + stream + "_subscribe");
        names.insert(std::string("platmod_stream_") + stream + "_unsubscribe");
    }
    for (const char* compound : {"wearable", "wearable_consumer", "wearable_advanced", "user_position_guide"}) {
        names.insert(std::string("platmod_compound_stream_") + compound + "_subscribe");
        names.insert(std::string("platmod_compound_stream_") + compound + "_unsubscribe");
    }
    // Commands have no operation suffix, so each entry yields one name, 21 in all.
    for (const char* command : {"calibration_retrieve", "calibration_apply", "calibration_clear",
                                "calibration_start", "calibration_stop", "calibration_collect_data_2d",
                                "calibration_discard_data_2d", "calibration_collect_data_3d",
                                "calibration_discard_data_3d", "calibration_compute_and_apply",
                                "calibration_collect_data_per_eye_2d", "calibration_discard_data_per_eye_2d",
                                "calibration_compute_and_apply_per_eye", "custom_command", "timestamp_get",
                                "diagnostic_images_retrieve", "log_files_retrieve", "face_id_enroll_clear",
                                "face_id_enroll", "force_frame_sequence", "set_algo_box_mode"})
        names.insert(std::string("platmod_command_") + command);
    return names;
}

// Each direction of the comparison catches a different mistake: a missing export, or a helper that
// leaked out. The unmangled part follows from comparing whole names, since a C++ symbol such as
// _Z12platmod_stop... is not equal to platmod_stop.
TEST(PlatmodContract, TheLibraryExportsExactlyTheInterfaceProperUnmangled) {
    const std::set<std::string> exported = kavri_test::exported_functions(KAVRI_LIBRARY_FILE);
    // Stops here when no symbols could be read; otherwise the checks for absent names below would
    // pass on an empty set and prove nothing.
    ASSERT_FALSE(exported.empty()) << KAVRI_LIBRARY_FILE;
    const std::set<std::string> contract = contract_functions();
    // Guards the tables themselves: 8 + 64 + 46 + 8 + 21 = 147. The set swallows duplicates
    // silently, so an entry written twice in place of another shows up only as a smaller count.
    EXPECT_EQ(contract.size(), 147u);
    for (const std::string& name : contract) EXPECT_TRUE(exported.count(name)) << name;
    for (const std::string& name : exported) {
        // The search looks anywhere in the name, not just at the start, so a mangled symbol that
        // contains the word is also reported. Other exports of the library are none of this test's
        // business.
        if (name.find("platmod") == std::string::npos) continue;
        EXPECT_TRUE(contract.count(name)) << "exported beside the contract: " << name;
    }
    // The loop above already rejects these names as long as the contract doesn't list them. Naming
    // them keeps the test failing if someone adds one to the tables. The UUID test below calls the
    // first of them, so it can't rely on the export table to reach it.
    for (const char* runtime : {"platmod_get_uuid", "platmod_process", "platmod_get_wait_objects",
                                "platmod_release_wait_objects", "platmod_data_in_buffer", "platmod_clear_buffers",
                                "platmod_reconnect", "platmod_ktp_supports_stream", "platmod_ktp_image_subscribe"})
        EXPECT_FALSE(exported.count(runtime)) << runtime;
    // The legacy-only operations stay inside the library.
    for (const std::string& name : exported) EXPECT_NE(name.rfind("platmod_ktp_", 0), 0u) << name;
}

// ------------------------------------------------------------ creation

struct alignas(16) storage_t {
    // The 16 extra bytes are not announced to the module and serve as a guard area behind its
    // storage. Being a multiple of 16 they add no padding, and the alignment of the type gives the
    // module the aligned start it asks for.
    unsigned char bytes[PLATMOD_STORAGE_SIZE + 16];
};

// Prepares parameters that platmod_create accepts as they are, so a test changes just the one
// thing it is about.
class Create : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda has to stay without captures to convert to a plain function pointer; the line
        // vector reaches it through the context pointer instead. The vector is a fixture member
        // and so outlives the API context that logs into it.
        kavri_custom_log_t log = {&lines, [](void* c, kavri_log_level_t, const char* t) {
                                      static_cast<std::vector<std::string>*>(c)->push_back(t);
                                  }};
        ASSERT_EQ(internal_api_context_create(&api, nullptr, &log), KAVRI_ERROR_NO_ERROR);
        // Filled with a value other than zero, so that both a stray write and the clearing done by
        // destroy can be seen. This has to come before any create call.
        std::memset(storage->bytes, 0xab, sizeof storage->bytes);
        params.api = api;
        params.alloc_func = [](void*, size_t size) { return std::malloc(size); };
        params.free_func = [](void*, void* block) { std::free(block); };
        params.device_url = "kavri-ktp://pm";
        params.device_id = "id";
        params.storage = storage->bytes;
        params.storage_size = PLATMOD_STORAGE_SIZE;
    }
    void TearDown() override { internal_api_context_destroy(api); }
    bool untouched() const {
        // Goes over the guard bytes too, so a write behind the announced size counts as a change.
        for (unsigned char b : storage->bytes)
            if (b != 0xab) return false;
        return true;
    }

    kavri_api_t* api = nullptr;
    std::vector<std::string> lines;
    std::unique_ptr<storage_t> storage = std::make_unique<storage_t>();
    platmod_create_params_t params = {};
};

// A refused call must have no side effects: the output pointer, the storage and the log all stay
// as they were. The test ends with a successful create at the longest accepted texts, which shows
// that the refusals came from the changed values and not from the fixture.
TEST_F(Create, RefusedParametersLeaveTheStorageUntouched) {
    // The two lengths sit on either side of the limit: 255 characters and the terminator fill 256
    // bytes, while 256 characters would need 257.
    const std::string long_text(256, 'u'), longest(255, 'u');
    struct row {
        const char* name;
        // A plain function pointer can't carry captured state, so the long text is passed in as an
        // argument. It lives in the test body, which keeps the c_str pointer valid during the
        // call.
        void (*change)(platmod_create_params_t&, const std::string&);
    };
    const row rows[] = {
        {"one byte short", [](platmod_create_params_t& p, const std::string&) { p.storage_size = 219887; }},
        {"no storage", [](platmod_create_params_t& p, const std::string&) { p.storage = nullptr; }},
        {"misaligned", [](platmod_create_params_t& p, const std::string&) {
             p.storage = static_cast<unsigned char*>(p.storage) + 8;
         }},
        {"256-character URL", [](platmod_create_params_t& p, const std::string& t) { p.device_url = t.c_str(); }},
        {"256-character id", [](platmod_create_params_t& p, const std::string& t) { p.device_id = t.c_str(); }},
        {"no URL", [](platmod_create_params_t& p, const std::string&) { p.device_url = nullptr; }},
        {"no id", [](platmod_create_params_t& p, const std::string&) { p.device_id = nullptr; }},
        {"no API context", [](platmod_create_params_t& p, const std::string&) { p.api = nullptr; }},
        {"no allocate", [](platmod_create_params_t& p, const std::string&) { p.alloc_func = nullptr; }},
        {"no free", [](platmod_create_params_t& p, const std::string&) { p.free_func = nullptr; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row keeps the changes from adding up. The copy is shallow, so the
        // storage pointer still leads to the fixture's block that untouched() examines.
        platmod_create_params_t p = params;
        r.change(p, long_text);
        // An address no module can have, used as a marker and never dereferenced. A null start
        // value would not reveal a create that writes null on refusal.
        platmod_t* module = reinterpret_cast<platmod_t*>(1);
        EXPECT_EQ(platmod_create(&module, &p), PLATMOD_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(module, reinterpret_cast<platmod_t*>(1));
        EXPECT_TRUE(untouched());
    }
    platmod_t* module = nullptr;
    EXPECT_EQ(platmod_create(nullptr, &params), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_create(&module, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(untouched());
    // The vector has been collecting since the context was made, so this covers the creation of
    // the context as well as all the refusals.
    EXPECT_TRUE(lines.empty());

    params.device_url = longest.c_str();
    params.device_id = longest.c_str();
    ASSERT_EQ(platmod_create(&module, &params), PLATMOD_ERROR_NO_ERROR);
    // The module lives at the very start of the caller's block, so that block must stay in place
    // until destroy has returned.
    EXPECT_EQ(static_cast<void*>(module), static_cast<void*>(storage->bytes));
    EXPECT_EQ(storage->bytes[PLATMOD_STORAGE_SIZE], 0xab);  // nothing past the size it needs
    EXPECT_EQ(platmod_destroy(module), PLATMOD_ERROR_NO_ERROR);
    // Destroy leaves the announced bytes zeroed, and they may still be read because the fixture
    // owns them. ASSERT stops at the first wrong byte instead of printing a failure for each of up
    // to 283376.
    for (size_t i = 0; i < PLATMOD_STORAGE_SIZE; ++i) ASSERT_EQ(storage->bytes[i], 0) << i;
}

// Uses a module that is created but never started. The API version is asked for before, during and
// after its life because that call takes no module and must not depend on one.
TEST_F(Create, VersionHandlesAndBuildText) {
    EXPECT_EQ(platmod_get_api_version(), 58);
    platmod_t* module = nullptr;
    ASSERT_EQ(platmod_create(&module, &params), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_get_api_version(), 58);
    EXPECT_EQ(platmod_get_invalid_device_handle(module), 0xffffffffffffffffull);
    // Zero is a real device handle here, so code must not treat it as "none"; the value for that
    // is all ones.
    EXPECT_TRUE(platmod_is_valid_device_handle(module, 0));
    // Besides the near neighbours of 0, this tries a handle with just the top bit set, which would
    // pass for 0 if the value were cut to 32 bits on the way.
    for (platmod_device_handle_t h : {1ull, 2ull, 0x8000000000000000ull, 0xffffffffffffffffull})
        EXPECT_FALSE(platmod_is_valid_device_handle(module, h)) << h;
    char build[PLATMOD_TEXT_SIZE];
    EXPECT_EQ(platmod_get_build_version(module, build), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(build, "Legacy KTP (4.19.0/3)");
    EXPECT_EQ(platmod_get_build_version(module, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // Stop and destroy of a module that never started.
    EXPECT_EQ(platmod_stop(module), PLATMOD_ERROR_NO_ERROR);
    // The module pointer is dead after this call. The lines below therefore use only calls that
    // take no module or a null one.
    EXPECT_EQ(platmod_destroy(module), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_get_api_version(), 58);
    EXPECT_EQ(platmod_stop(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_destroy(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
}

// Tests the 8-4-4-4-12 pattern of hex digits and dashes. Letters of either case pass, and the
// version digit is not looked at.
bool uuid_shaped(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Compares two booleans, so it rejects a missing dash at the four positions and equally a
        // dash anywhere else.
        if (dash != (text[i] == '-')) return false;
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // may hold.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

TEST(Uuid, FromTheSystemOrFormattedWithoutTouchingTheCallersRandomSequence) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // 37 is the 36 characters of the text plus the terminator, the smallest size that takes it
    // whole. Byte 37 is the first one behind it and has to keep its filler.
    ASSERT_TRUE(platmod_get_uuid(buffer, 37));
    EXPECT_TRUE(uuid_shaped(buffer, 36)) << buffer;
    EXPECT_EQ(buffer[37], 'x');

    // Notes the first number after seed 7, then seeds again. If the call below drew from rand or
    // reseeded it, the next number would differ from the noted one.
    std::srand(7);
    const int expected = std::rand();
    std::srand(7);
    std::memset(buffer, 'x', sizeof buffer);
    // 36 bytes never read the system file: formatted, cut to the buffer.
    ASSERT_TRUE(platmod_get_uuid(buffer, 36));
    EXPECT_EQ(std::rand(), expected);
    EXPECT_EQ(std::strlen(buffer), 35u);
    // With 36 bytes, 35 characters and the terminator fit, so the last digit is lost. Adding any
    // hex digit restores the length and lets the same shape check serve.
    EXPECT_TRUE(uuid_shaped(std::string(buffer) + "0", 36)) << buffer;
    // Index 14 is the first digit of the third group and holds the UUID version, 4 for random
    // ones. Index 19 opens the fourth group, where the standard variant allows 8, 9, a or b.
    EXPECT_EQ(buffer[14], '4');
    EXPECT_NE(std::strchr("89ab", buffer[19]), nullptr) << buffer;
    EXPECT_EQ(buffer[36], 'x');

    // A size of zero counts as success, whereas a null buffer is refused even with a sufficient
    // size.
    EXPECT_TRUE(platmod_get_uuid(buffer, 0));
    EXPECT_FALSE(platmod_get_uuid(nullptr, 37));
}

}  // namespace
