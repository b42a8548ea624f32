// Start against the simulated tracker: the one device report with its
// capability lists per model, start without velmo services and with them,
// refused starts, and the module's allocator balancing whatever is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platmod_connected.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_tracker;
using ints = std::vector<int32_t>;

// One row of the parameterised report test. The serial number, generation and name are used before
// the module fixture exists, because they shape the simulator's options. The setup function runs
// on the finished simulator but before the module starts, so that start already sees what it
// changed. A null setup leaves the simulator's defaults.
struct device_case {
    const char* name;
    const char* serial;
    const char* generation;
    std::function<void(sim_tracker&)> setup;
    bool head_pose;
    // Expected ids in the order the report gives them; the comparison is element by element, so a
    // reordered list fails too. An empty compound list stands for a report with no compound
    // stream, not for a wearable stream without members.
    ints get, set, subscribe, enumerate, streams, commands, compound;
};

// Baseline for reading. Several ids depend on what the tracker answers at start: with request 1490
// refused only 9, 0, 3 and 11 are left, and with no values from 1350 it is 11 that goes.
const ints kAllGet = {9, 19, 20, 0, 2, 3, 5, 6, 7, 8, 14, 11};
// Baseline for writing. Id 0 is the variable one: it goes when 1460 answers 0 and for the QRM06
// and QRM08 serials, while a QRM07 serial keeps it even though 1460 answers 0.
const ints kAllSet = {9, 0, 2, 3, 7, 8, 14, 11};
const ints kAllSubscribe = {9, 19, 20, 0, 2, 5, 6, 8, 14, 11};
// Baseline streams. 4, 5, 6, 7 and 33 come with stream type 1280, so a tracker listing just 1284
// is left with {0, 8}. 33 also needs the gaze columns that the "EyeOpennessColumnsAbsent" row
// takes away, and 8 needs a source of presence.
const ints kStreams = {0, 4, 5, 6, 7, 33, 8};
// Baseline commands. The VR4 row has 7 and 8 in place of 5 and 6, the per-eye model adds 21 and
// 22, and 18, 19 and 20 go with missing capabilities or the older protocol.
const ints k2dCommands = {10, 11, 0, 1, 2, 3, 4, 5, 6, 9, 18, 19, 20};
// Expected wearable members, present in the rows whose tracker lists 1285 or keeps the default
// stream types. Rows that replace the types without 1285 expect no compound stream.
const ints kWearable = {9, 10, 11, 12, 13};

// Replaces the reply to request 1460 with a single 32-bit field, so that a row can steer whether
// property 0 is offered for writing.
void writable(sim_tracker& sim, uint32_t answer) { sim.set_reply_fields(1460, kavri_sim::sim_fields().u32(answer)); }

// The rows copy the shared lists above, which are built at program start in the order they are
// defined, so those lists must stay in front of this table. As an example of a partial answer,
// "SomeStatusKeys" reports keys 3, 6 and 7 and thereby regains 20, 2 and 6 for reading, but just 2
// for writing.
const device_case kCases[] = {
    {"Default", "KS1-SIM-000001", "KS1", nullptr, false, kAllGet, kAllSet, kAllSubscribe, {9}, kStreams,
     k2dCommands, kWearable},
    {"VrGeneration", "VR-0001", "VR4", nullptr, false, {9, 19, 20, 0, 2, 3, 5, 6, 7, 8, 14, 4, 11},
     {9, 0, 2, 3, 7, 8, 14, 4, 11}, kAllSubscribe, {9}, kStreams, {10, 11, 0, 1, 2, 3, 4, 7, 8, 9, 18, 19, 20},
     kWearable},
    {"Zed14WithoutPerEye", "ZED-0001", "QRMZED14",
     [](sim_tracker& s) { s.set_key_values(1350, {{0, "true"}, {3, "false"}}); }, false, kAllGet, kAllSet,
     kAllSubscribe, {9}, kStreams, {10, 11}, kWearable},
    {"Qrm01PerEye", "QRM01-0001", "QRM01", nullptr, false, kAllGet, kAllSet, kAllSubscribe, {9}, kStreams,
     {10, 11, 0, 1, 2, 3, 4, 5, 6, 9, 18, 19, 20, 21, 22}, kWearable},
    {"Qrm08DisplayAreaNotSettable", "QRM08-0001", "KS1", nullptr, false, kAllGet, {9, 2, 3, 7, 8, 14, 11},
     kAllSubscribe, {9}, kStreams, k2dCommands, kWearable},
    {"Qrm06DisplayAreaNotSettable", "QRM06-0001", "KS1", nullptr, false, kAllGet, {9, 2, 3, 7, 8, 14, 11},
     kAllSubscribe, {9}, kStreams, k2dCommands, kWearable},
    {"Qrm07DisplayAreaAlwaysSettable", "QRM07-0001", "KS1", [](sim_tracker& s) { writable(s, 0); }, false, kAllGet,
     kAllSet, kAllSubscribe, {9}, kStreams, k2dCommands, kWearable},
    {"DisplayAreaNotWritable", "KS1-0002", "KS1", [](sim_tracker& s) { writable(s, 0); }, false, kAllGet,
     {9, 2, 3, 7, 8, 14, 11}, kAllSubscribe, {9}, kStreams, k2dCommands, kWearable},
    {"StatusRefused", "KS1-0003", "KS1", [](sim_tracker& s) { s.set_status(1490, 0x20000500); }, false,
     {9, 0, 3, 11}, {9, 0, 3, 11}, {9, 0, 5, 11}, {9}, kStreams, k2dCommands, kWearable},
    {"SomeStatusKeys", "KS1-0004", "KS1",
     [](sim_tracker& s) { s.set_key_values(1490, {{3, "true"}, {6, "lens dirty"}, {7, "12"}}); }, false,
     {9, 20, 0, 2, 3, 6, 11}, {9, 0, 2, 3, 11}, {9, 20, 0, 2, 5, 6, 11}, {9}, kStreams, k2dCommands, kWearable},
    {"NoCapabilities", "KS1-0005", "KS1", [](sim_tracker& s) { s.set_key_values(1350, {}); }, false,
     {9, 19, 20, 0, 2, 3, 5, 6, 7, 8, 14}, {9, 0, 2, 3, 7, 8, 14}, {9, 19, 20, 0, 2, 5, 6, 8, 14}, {9}, kStreams,
     {10, 11, 0, 1, 2, 3, 4, 5, 6, 9}, kWearable},
    {"EyeOpennessColumnsAbsent", "KS1-0006", "KS1",
     [](sim_tracker& s) { s.set_gaze_columns({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 41, 42, 43}); }, false,
     kAllGet, kAllSet, kAllSubscribe, {9}, {0, 4, 5, 6, 7, 8}, k2dCommands, kWearable},
    {"PresenceFromGaze", "KS1-0007", "QG3", [](sim_tracker& s) { s.set_stream_types({1280, 1285}); }, false,
     kAllGet, kAllSet, kAllSubscribe, {9}, kStreams, k2dCommands, kWearable},
    {"PresenceStreamOnQg3", "KS1-0008", "QG3", [](sim_tracker& s) { s.set_stream_types({1280, 1284}); }, false,
     kAllGet, kAllSet, kAllSubscribe, {9}, kStreams, k2dCommands, {}},
    {"NoPresence", "KS1-0009", "KS1", [](sim_tracker& s) { s.set_stream_types({1280, 1285}); }, false, kAllGet,
     kAllSet, kAllSubscribe, {9}, {0, 4, 5, 6, 7, 33}, k2dCommands, kWearable},
    {"PresenceStreamWithoutGaze", "KS1-0010", "KS1", [](sim_tracker& s) { s.set_stream_types({1284}); }, false,
     kAllGet, kAllSet, kAllSubscribe, {9}, {0, 8}, k2dCommands, {}},
    {"ImageCollectionAndDiagnostics", "KS1-0011", "KS1",
     [](sim_tracker& s) { s.set_stream_types({1280, 1288, 1286, 6000}); }, false, kAllGet, kAllSet, kAllSubscribe,
     {9}, {0, 4, 5, 6, 7, 33, 14, 19}, k2dCommands, {}},
    {"OldProtocol", "KS1-0012", "KS1", nullptr, false, {9, 0, 3}, {9, 0, 3}, {9, 0, 5}, {9}, kStreams,
     {10, 11, 0, 1, 2, 3, 4, 5, 6, 9}, kWearable},
    {"HeadPoseService", "KS1-0013", "KS1", nullptr, true, kAllGet, kAllSet, kAllSubscribe, {9},
     {0, 1, 4, 5, 6, 7, 33, 8}, k2dCommands, kWearable},
};

class DeviceReport : public ::testing::TestWithParam<device_case> {};

// Builds a module per row, lets the row prepare the simulator, starts the module and compares each
// list in the report it received.
TEST_P(DeviceReport, CapabilityLists) {
    const device_case& c = GetParam();
    kavri_sim::sim_options options;
    options.serial_number = c.serial;
    options.generation = c.generation;
    // The protocol version belongs to the options, which are consumed when the fixture is built,
    // so a setup function would come too late for it. The row is picked by its name: renaming it
    // here or in the table alone would run it at the default version, where its short lists do not
    // match.
    if (std::string(c.name) == "OldProtocol") options.protocol_version = 0x10003;
    connected_module t(options);
    if (c.setup) c.setup(t.sim());
    if (c.head_pose) {
        vlsp_initialize_flags_t flags = {};
        flags.headpose = 1;
        t.start_velmo(flags);
    }
    ASSERT_TRUE(t.open());
    const platmod_device_list_changed_data_t& r = t.report();
    EXPECT_EQ(list(r.property_get, r.property_get_count), c.get);
    EXPECT_EQ(list(r.property_set, r.property_set_count), c.set);
    EXPECT_EQ(list(r.property_subscribe, r.property_subscribe_count), c.subscribe);
    EXPECT_EQ(list(r.property_enumerate, r.property_enumerate_count), c.enumerate);
    EXPECT_EQ(list(r.streams, r.stream_count), c.streams);
    EXPECT_EQ(list(r.commands, r.command_count), c.commands);
    if (c.compound.empty()) {
        EXPECT_EQ(r.compound_stream_count, 0);
    } else {
        ASSERT_EQ(r.compound_stream_count, 1);
        EXPECT_EQ(r.compound_streams[0].compound_stream, PLATMOD_COMPOUND_STREAM_WEARABLE);
        EXPECT_EQ(list(r.compound_streams[0].streams, r.compound_streams[0].stream_count), c.compound);
    }
}

// The row's name becomes the test's suffix instead of an index. GoogleTest accepts only letters,
// digits and underscores there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Models, DeviceReport, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<device_case>& info) { return info.param.name; });

// Compares raw bytes up to the full size, so it also finds leftovers behind a text's terminator,
// which a string comparison would miss. A size of zero counts as all zero.
bool all_zero(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Calls the module's start directly to show that the report has been delivered by the time it
// returns: no processing step runs before the capture is read.
TEST(DeviceStart, TheReportArrivesBeforeStartReturnsWithTheDeviceAndReservedFieldsZero) {
    connected_module t;
    ASSERT_TRUE(t.start_sim());
    ASSERT_EQ(t.fixture().create(kUrl), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_start(t.module(), report_capture::receive, &t.capture(), logging_record()), 0);
    EXPECT_EQ(t.capture().calls, 1);
    EXPECT_EQ(t.capture().module, t.module());
    EXPECT_EQ(t.capture().device, 0u);
    const platmod_device_list_changed_data_t& r = t.report();
    EXPECT_EQ(r.state, PLATMOD_DEVICE_ADDED);
    EXPECT_EQ(r.firmware_upgrading, 0);
    EXPECT_STREQ(r.device_id, "device-1");
    EXPECT_EQ(r.capability_lists_valid, 1);
    EXPECT_EQ(r.reserved_list_count, 0);
    EXPECT_TRUE(all_zero(r.reserved_list, sizeof r.reserved_list));
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.device_info_valid, 1);
    EXPECT_STREQ(r.device_info.serial_number, "KS1-SIM-000001");
    EXPECT_STREQ(r.device_info.model, "Kavri Simulated Tracker");
    EXPECT_STREQ(r.device_info.generation, "KS1");
    EXPECT_STREQ(r.device_info.firmware_version, "1.8.0-sim");
    EXPECT_STREQ(r.device_info.platform_type, "Screen");
    EXPECT_STREQ(r.device_info.device_text1, "KS1");
    EXPECT_STREQ(r.device_info.device_text2, "Simulated");
    EXPECT_TRUE(all_zero(r.device_info.text5, sizeof r.device_info.text5));
    EXPECT_TRUE(all_zero(r.device_info.texts, sizeof r.device_info.texts));
    // One compound stream is reported, so the second slot is unused and has to be cleared rather
    // than left with old contents.
    EXPECT_TRUE(all_zero(&r.compound_streams[1], sizeof r.compound_streams[1]));
    EXPECT_EQ(r.geometry_mounting_valid, 1);
    EXPECT_EQ(r.geometry_mounting[0], 1u);
    // The third word holds the bits of a float. Copying the bytes keeps them as they are; reading
    // the word as an integer would give 1101004800 for 20.0.
    float twenty;
    std::memcpy(&twenty, &r.geometry_mounting[2], sizeof twenty);
    EXPECT_FLOAT_EQ(twenty, 20.0f);
    EXPECT_EQ(platmod_get_invalid_device_handle(t.module()), PLATMOD_INVALID_DEVICE_HANDLE);
}

// A refused geometry read costs only its own part of the report: start still succeeds, the flag is
// 0 and the words stay zero. A refused 1420, tested further down, ends the connection instead.
TEST(DeviceStart, AGeometryTheTrackerRefusesIsNotMarkedValid) {
    connected_module t;
    t.sim().set_status(2110, 0x20000500);
    ASSERT_TRUE(t.open());
    EXPECT_EQ(t.report().geometry_mounting_valid, 0);
    EXPECT_TRUE(all_zero(t.report().geometry_mounting, sizeof t.report().geometry_mounting));
}

TEST(DeviceStart, WithoutVelmoServicesStartTakesThreeTriesAndOffersNoHeadPose) {
    connected_module t;
    ASSERT_TRUE(t.start_sim());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(t.start(), PLATMOD_ERROR_NO_ERROR);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The lower limit shows that start really pauses between its tries, and the upper one that it
    // gives up in bounded time. Start still returns success, with the failed link visible only in
    // the log and in the module's flag.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(t.module()->services_up.load());
    // The first two entries are enough: head pose, id 1, would stand between 0 and 4, as it does
    // in the "HeadPoseService" row.
    EXPECT_EQ(list(t.report().streams, 2), (ints{0, 4}));
    EXPECT_TRUE(t.log().contains("\"PLATMOD_ERROR_CONNECTION_FAILED\" (00000007) in function \"platmod_start\""));
    recorder<platmod_stream_head_pose_t> poses;
    EXPECT_EQ(platmod_stream_head_pose_subscribe(t.module(), 0, recorder<platmod_stream_head_pose_t>::receive, &poses),
              PLATMOD_ERROR_NOT_SUPPORTED);
}

// One module goes through every refusal in turn and is then started for real, so the order
// matters: each refused start must leave it in a state from which the next can begin.
TEST(DeviceStart, StartRefusals) {
    connected_module t;
    EXPECT_EQ(platmod_start(nullptr, report_capture::receive, nullptr, logging_record()),
              PLATMOD_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(t.fixture().create(kUrl), PLATMOD_ERROR_NO_ERROR);
    platmod_logging_t no_log = logging_record();
    no_log.log = nullptr;
    EXPECT_EQ(platmod_start(t.module(), report_capture::receive, nullptr, no_log), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_start(t.module(), nullptr, nullptr, logging_record()), PLATMOD_ERROR_INVALID_PARAMETER);
    // No tracker listening.
    EXPECT_EQ(platmod_start(t.module(), report_capture::receive, &t.capture(), logging_record()),
              PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.capture().calls, 0);
    EXPECT_EQ(t.module()->tracker, nullptr);
    // The log names the tracker client's error, 4, while the caller gets the module's own
    // connection error.
    EXPECT_TRUE(t.log().contains("\"TRACKER_ERROR_CONNECTION_FAILED\" (00000004) in function \"platmod_start\""));
    // Every later call is refused rather than touching what is gone.
    recorder<platmod_stream_gaze_point_t> points;
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(t.module(), 0, recorder<platmod_stream_gaze_point_t>::receive, &points),
              PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_process(t.module(), 0), PLATMOD_ERROR_INTERNAL);
    // Stop is accepted on a module that never got running, and again right after that, so callers
    // need not track whether start succeeded.
    EXPECT_EQ(platmod_stop(t.module()), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_stop(t.module()), PLATMOD_ERROR_NO_ERROR);
    // And a second start works once the tracker is there.
    ASSERT_TRUE(t.start_sim());
    EXPECT_EQ(platmod_start(t.module(), report_capture::receive, &t.capture(), logging_record()), 0);
    // A second start on a running module is refused and delivers no second report, which the
    // unchanged call count confirms.
    EXPECT_EQ(platmod_start(t.module(), report_capture::receive, &t.capture(), logging_record()),
              PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(t.capture().calls, 1);
}

TEST(DeviceStart, MoreThanTwentyStreamTypesCannotConnectAndLeaveNothingBehind) {
    connected_module t({}, true);
    // One entry more than the module can hold. Repeated types are not merged: the same list cut to
    // 20 later yields a count of 20.
    std::vector<uint32_t> types(21, 1280);
    t.sim().set_stream_types(types);
    ASSERT_TRUE(t.start_sim());
    EXPECT_EQ(t.start(), PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(t.capture().calls, 0);
    EXPECT_TRUE(t.log().contains("\"TRACKER_ERROR_INTERNAL\" (00000001) in function \"setup_stream_types\""));
    EXPECT_EQ(t.module()->tracker, nullptr);
    EXPECT_LE(t.module()->stream_type_count, PLATMOD_STREAM_TYPES_MAX);
    // The failed start has already given back its blocks by itself; the stop after it finds
    // nothing left to free.
    EXPECT_EQ(t.fixture().heap().live(), 0);
    EXPECT_EQ(platmod_stop(t.module()), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(t.fixture().heap().live(), 0);

    types.resize(20);
    t.sim().set_stream_types(types);
    EXPECT_EQ(platmod_start(t.module(), report_capture::receive, &t.capture(), logging_record()), 0);
    EXPECT_EQ(t.module()->stream_type_count, 20);
}

TEST(DeviceStart, AFailingDeviceInformationReadEndsTheConnection) {
    connected_module t({}, true);
    t.sim().set_status(1420, 0x20000500);
    ASSERT_TRUE(t.start_sim());
    EXPECT_EQ(t.start(), PLATMOD_ERROR_INTERNAL);
    EXPECT_TRUE(t.log().contains("(00000002) in function \"setup_device_info\""));
    EXPECT_EQ(t.fixture().heap().live(), 0);
}

TEST(DeviceStart, WithTheStandInTheLinkIsUpAndStopTakesItDown) {
    connected_module t;
    vlsp_initialize_flags_t flags = {};
    flags.headpose = 1;
    t.start_velmo(flags);
    ASSERT_TRUE(t.open());
    EXPECT_TRUE(t.module()->services_up.load());
    EXPECT_EQ(t.velmo().requests_of(VLSP_MESSAGE_REQUEST_INITIALIZE).size(), 1u);
    EXPECT_EQ(t.velmo().requests_of(VLSP_MESSAGE_REQUEST_INITIALIZE)[0].url, kUrl);
    EXPECT_EQ(platmod_stop(t.module()), PLATMOD_ERROR_NO_ERROR);
    EXPECT_FALSE(t.module()->services_up.load());
    EXPECT_TRUE(sim_tracker::wait_until([&] { return t.velmo().connections(TRANSPORT_MODE_VLSP_COMMAND) == 0; }, 3000));
}

// Every block the module takes goes back by stop, also when any one request,
// at start or in a receiver, is refused.
TEST(DeviceStart, TheAllocatorBalancesWhateverRequestIsRefused) {
    // One complete life of a module in which the allocator refuses the request with the given
    // index; -1 refuses none. Returns how many requests the allocator saw, which tells the caller
    // which indices are worth refusing.
    const auto run = [](int refuse) {
        kavri_sim::sim_options options;
        connected_module t(options, true);
        t.sim().set_stream_types({1280, 1286, 1288, 6000, 1281});
        t.sim().set_rate(kavri_sim::SIM_STREAM_DIAGNOSTICS_IMAGE, 200);
        t.sim().set_rate(kavri_sim::SIM_STREAM_IMAGE_COLLECTION, 200);
        t.sim().set_rate(kavri_sim::SIM_STREAM_CUSTOM, 200);
        // Started at the simulator itself because no subscription below asks for this stream.
        t.sim().start_stream(kavri_sim::SIM_STREAM_IMAGE);
        t.sim().set_rate(kavri_sim::SIM_STREAM_IMAGE, 200);
        t.fixture().heap().fail_at = refuse;
        EXPECT_TRUE(t.start_sim());
        int records = 0;
        if (t.start() == PLATMOD_ERROR_NO_ERROR) {
            platmod_stream_diagnostics_image_subscribe(
                t.module(), 0, [](const platmod_stream_diagnostics_image_t*, void* u) { ++*static_cast<int*>(u); },
                &records);
            platmod_stream_image_collection_subscribe(
                t.module(), 0, [](const platmod_stream_image_collection_t*, void* u) { ++*static_cast<int*>(u); },
                &records);
            platmod_stream_custom_subscribe(
                t.module(), 0, 0, [](const platmod_stream_custom_t*, void* u) { ++*static_cast<int*>(u); }, &records);
            // The result is ignored on purpose: a refused block may keep records from arriving,
            // and what counts is the balance afterwards. The shorter limit keeps the many refusing
            // runs from adding up to minutes each.
            t.process_until([&] { return records >= 12; }, refuse < 0 ? 5000 : 1000);
        }
        // Runs whether or not start succeeded. It also ends the callbacks that point at the local
        // counter, which goes out of scope before the module does.
        platmod_stop(t.module());
        EXPECT_EQ(t.fixture().heap().live(), 0) << "refused request " << refuse;
        return static_cast<int>(t.fixture().heap().sizes.size());
    };
    // The undisturbed run counts the requests; the loop then refuses each of those positions once,
    // with a fresh module every time.
    const int requests = run(-1);
    ASSERT_GE(requests, 8);  // the parser, buffers per image size, a copy per collection and custom record
    for (int refuse = 0; refuse < requests; ++refuse) run(refuse);
}

}  // namespace
}  // namespace platmod_test
