// The property family against the simulated tracker: each getter's and
// setter's request and value, the tracker's answers mapped row by row, the
// cached status, the immediate values of the subscribes, the output frequency
// by protocol version and the device name's bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platmod_connected.h"
#include "platmod_status_words.h"

namespace platmod_test {
namespace {

using kavri_sim::sim_fields;
using kavri_sim::sim_tracker;

// Formats with %g, which drops trailing zeros, so a point of -250, 150 and 0 reads "-250,150,0"
// and the tables can hold expected values as short strings. Three numbers of at most 13
// characters, two commas and the terminator stay well within the 64 bytes.
std::string text(const platmod_point3d_t& p) {
    char out[64];
    std::snprintf(out, sizeof out, "%g,%g,%g", p.x, p.y, p.z);
    return out;
}

// Joins the corners in the fixed order top left, top right, bottom left, so a getter or setter
// that swaps two corners shows as a different string.
std::string text(const platmod_display_area_t& a) {
    return text(a.top_left) + " " + text(a.top_right) + " " + text(a.bottom_left);
}

// The opcodes of the requests sent since `from`.
std::vector<uint32_t> opcodes_since(sim_tracker& sim, size_t from) {
    std::vector<uint32_t> out;
    // Held by value, so the loop walks one fixed picture of the request list even if the simulator
    // records another request meanwhile.
    const auto all = sim.requests();
    // The caller passes the list's size from before its call. If the call sent nothing, the loop
    // does not run and the result is empty, which is what the rows with {} expect.
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].opcode);
    return out;
}

// ------------------------------------------------------ getters and setters

struct access_case {
    const char* name;
    // Takes the module and a string for the text of what was read. The getter rows fill the
    // string; the setter rows ignore it and leave their expected value empty.
    std::function<platmod_error_t(platmod_t*, std::string*)> call;
    std::vector<uint32_t> requests;  // what goes to the tracker, in order
    std::string value;               // what the call read, or what the device holds afterwards
};

// Wraps a getter of the form (module, 0, pointer to flag) as the call of an access_case, so the
// five flag properties need one table line each.
template <typename Get>
std::function<platmod_error_t(platmod_t*, std::string*)> flag(Get get) {
    return [get](platmod_t* m, std::string* out) {
        // The 7 is neither 0 nor 1. A getter that answers success without writing its output gives
        // "7" and fails the comparison.
        platmod_bool_t v = 7;
        const platmod_error_t e = get(m, 0, &v);
        *out = std::to_string(v);
        return e;
    };
}

TEST(Properties, GettersAskTheTrackerOrTheCachedStatus) {
    connected_module t;
    // Set before open, because the cached getters below send no request of their own: what they
    // answer must already have been fetched. The values are chosen to be told apart: "dust" under
    // 5 returns as the faults, "warm" under 6 as the warnings and 31 under 7 as the calibration
    // id.
    t.sim().set_key_values(1490, {{0, "false"}, {1, "true"}, {2, "false"}, {3, "true"}, {5, "dust"},
                                  {6, "warm"}, {7, "31"}, {8, "false"}});
    ASSERT_TRUE(t.open());
    const access_case cases[] = {
        {"device name",
         [](platmod_t* m, std::string* out) {
             // Zero-filled, so the assignment to the string finds a terminator even when the
             // getter fails and writes nothing.
             char name[PLATMOD_DEVICE_NAME_SIZE] = {};
             const platmod_error_t e = platmod_property_device_name_get(m, 0, name);
             *out = name;
             return e;
         },
         {1700},
         "Simulated tracker"},
        {"display area",
         [](platmod_t* m, std::string* out) {
             platmod_display_area_t a = {};
             const platmod_error_t e = platmod_property_display_area_get(m, 0, &a);
             *out = text(a);
             return e;
         },
         {1430},
         "-250,150,0 250,150,0 -250,-150,0"},
        {"lens configuration",
         [](platmod_t* m, std::string* out) {
             platmod_lens_configuration_t l = {};
             const platmod_error_t e = platmod_property_lens_configuration_get(m, 0, &l);
             *out = text(l.left) + " " + text(l.right);
             return e;
         },
         {1480},
         "-32,0,0 32,0,0"},
        {"track box",
         [](platmod_t* m, std::string* out) {
             // Corners 0 and 7 differ in x, y and z, so they lie diagonally opposite and these two
             // pin down the extent of the box in all three directions.
             platmod_track_box_t b = {};
             const platmod_error_t e = platmod_property_track_box_get(m, 0, &b);
             *out = text(b.corners[0]) + " " + text(b.corners[7]);
             return e;
         },
         {1400},
         "-200,150,450 200,-150,750"},
        {"enabled eye",
         [](platmod_t* m, std::string* out) {
             platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_LEFT;
             const platmod_error_t e = platmod_property_enabled_eye_get(m, 0, &eye);
             *out = std::to_string(eye);
             return e;
         },
         {3170},
         "2"},
        {"output frequency",
         [](platmod_t* m, std::string* out) {
             // The rate comes as a float. The cast to int lets the expected value be written "60"
             // instead of with six decimals.
             float hz = 0;
             const platmod_error_t e = platmod_property_advanced_gaze_output_frequency_get(m, 0, &hz);
             *out = std::to_string(int(hz));
             return e;
         },
         {1650},
         "60"},
        {"device paused", flag(platmod_property_device_paused_get), {}, "1"},
        {"calibration active", flag(platmod_property_calibration_active_get), {}, "0"},
        {"remote wake", flag(platmod_property_remote_wake_active_get), {}, "0"},
        {"power save", flag(platmod_property_power_save_active_get), {}, "1"},
        {"exclusive mode", flag(platmod_property_exclusive_mode_get), {}, "0"},
        {"calibration id",
         [](platmod_t* m, std::string* out) {
             // Starts at 0 while the prepared status holds 31, so an id that was never written
             // cannot pass.
             uint32_t id = 0;
             const platmod_error_t e = platmod_property_calibration_id_get(m, 0, &id);
             *out = std::to_string(id);
             return e;
         },
         {},
         "31"},
        {"faults",
         [](platmod_t* m, std::string* out) {
             // The size passed is 0 and the whole text is still expected back, so the buffer has
             // the full PLATMOD_FAULTS_SIZE. The warnings row does the same.
             char faults[PLATMOD_FAULTS_SIZE] = {};
             const platmod_error_t e = platmod_property_faults_get(m, 0, faults, 0);
             *out = faults;
             return e;
         },
         {},
         "dust"},
        {"warnings",
         [](platmod_t* m, std::string* out) {
             char warnings[PLATMOD_FAULTS_SIZE] = {};
             const platmod_error_t e = platmod_property_warnings_get(m, 0, warnings, 0);
             *out = warnings;
             return e;
         },
         {},
         "warm"},
    };
    for (const access_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each row, so the requests of open and of earlier rows stay out of the
        // comparison.
        const size_t before = t.sim().requests().size();
        std::string value;
        EXPECT_EQ(c.call(t.module(), &value), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(value, c.value);
        // Compares the opcodes in order and in number. For the cached properties this is the proof
        // that no request went out at all.
        EXPECT_EQ(opcodes_since(t.sim(), before), c.requests);
    }
}

TEST(Properties, SettersSendTheirRequestAndTheDeviceTakesTheValue) {
    connected_module t;
    ASSERT_TRUE(t.open());
    sim_tracker& sim = t.sim();
    // Takes a fresh snapshot on every use, so each check sees the device as it is after its own
    // setter has run.
    const auto state = [&] { return sim.device().snapshot(); };
    // Each row is paired by index with an entry of checks. The on row comes before its off row, so
    // the off row has something to change. A flag setter takes 1 as on; the 2 in "resume" and the
    // 5 in "power save off" show that another nonzero value counts as off. Pausing uses opcode
    // 3100 both ways, while remote wake and power save have one opcode for on and another for off.
    const access_case cases[] = {
        {"pause", [](platmod_t* m, std::string*) { return platmod_property_device_paused_set(m, 0, 1); }, {3100}, ""},
        {"resume", [](platmod_t* m, std::string*) { return platmod_property_device_paused_set(m, 0, 2); }, {3100}, ""},
        {"remote wake on", [](platmod_t* m, std::string*) { return platmod_property_remote_wake_active_set(m, 0, 1); },
         {3040}, ""},
        {"remote wake off", [](platmod_t* m, std::string*) { return platmod_property_remote_wake_active_set(m, 0, 0); },
         {3050}, ""},
        {"power save on", [](platmod_t* m, std::string*) { return platmod_property_power_save_active_set(m, 0, 1); },
         {3000}, ""},
        {"power save off", [](platmod_t* m, std::string*) { return platmod_property_power_save_active_set(m, 0, 5); },
         {3010}, ""},
        {"device name", [](platmod_t* m, std::string*) { return platmod_property_device_name_set(m, 0, "Lab 3"); },
         {1710}, ""},
        {"display area",
         [](platmod_t* m, std::string*) {
             // Nine different values, so a mixed-up corner or axis cannot go unnoticed in the
             // check.
             const platmod_display_area_t a = {{-1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
             return platmod_property_display_area_set(m, 0, &a);
         },
         {1440}, ""},
        {"lens configuration",
         [](platmod_t* m, std::string*) {
             const platmod_lens_configuration_t l = {{-30, 1, 2}, {30, 1, 2}};
             return platmod_property_lens_configuration_set(m, 0, &l);
         },
         {1470}, ""},
        {"enabled eye left",
         [](platmod_t* m, std::string*) { return platmod_property_enabled_eye_set(m, 0, PLATMOD_ENABLED_EYE_LEFT); },
         {3160}, ""},
    };
    // Entry i inspects the outcome of cases[i], so a row added, removed or moved in one list needs
    // the same change in the other.
    const std::vector<std::function<void()>> checks = {
        [&] { EXPECT_TRUE(state().paused); },
        [&] { EXPECT_FALSE(state().paused); },
        [&] { EXPECT_TRUE(state().remote_wake); },
        [&] { EXPECT_FALSE(state().remote_wake); },
        [&] { EXPECT_TRUE(state().power_save); },
        [&] { EXPECT_FALSE(state().power_save); },
        [&] {
            // Reads the name back through the module, which sends a request of its own. That does
            // not disturb the table, since the loop compares the opcodes before it runs the check
            // and counts again for the next row.
            char name[PLATMOD_DEVICE_NAME_SIZE];
            ASSERT_EQ(platmod_property_device_name_get(t.module(), 0, name), 0);
            EXPECT_STREQ(name, "Lab 3");
        },
        [&] {
            // The tracker tells of its new area; the module takes it from there.
            ASSERT_TRUE(t.process_until([&] {
                // The display area is shared state under status_lock. The lock lives only as long
                // as this call of the predicate, so it is not held while process_until goes on
                // processing.
                platmod_lock lock(t.module()->status_lock);
                return t.module()->display_area.top_left.x == -1.0f;
            }));
            // Taken again for the comparison, as the predicate's lock ended with its last call.
            platmod_lock lock(t.module()->status_lock);
            EXPECT_EQ(text(t.module()->display_area), "-1,2,3 4,5,6 7,8,9");
        },
        [&] {
            // The first index is the eye, left before right, and the second the axis: [0][0] is
            // the left x of -30 and [1][2] the right z of 2.
            EXPECT_EQ(state().lens[0][0], -30.0);
            EXPECT_EQ(state().lens[1][2], 2.0);
        },
        [&] { EXPECT_EQ(state().enabled_eye, 1u); },
    };
    // The loop uses one index for both lists, so a difference in length has to end the test before
    // it reads past the shorter one.
    ASSERT_EQ(checks.size(), std::size(cases));
    for (size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const size_t before = sim.requests().size();
        std::string unused;
        EXPECT_EQ(cases[i].call(t.module(), &unused), PLATMOD_ERROR_NO_ERROR);
        // Must stay ahead of the check, because a check may send requests of its own.
        EXPECT_EQ(opcodes_since(sim, before), cases[i].requests);
        checks[i]();
    }
    // The other two eye selections.
    ASSERT_EQ(platmod_property_enabled_eye_set(t.module(), 0, PLATMOD_ENABLED_EYE_RIGHT), 0);
    // The device counts the left eye as 1, the right as 2 and both as 3, so the three selections
    // together cover its whole range of values.
    EXPECT_EQ(state().enabled_eye, 2u);
    ASSERT_EQ(platmod_property_enabled_eye_set(t.module(), 0, PLATMOD_ENABLED_EYE_BOTH), 0);
    EXPECT_EQ(state().enabled_eye, 3u);
}

// ----------------------------------------------------- the tracker's answers

struct mapping_case {
    // One of the names that run() compares against; a misspelled one fails the test there.
    const char* operation;
    // The request the simulator is told to answer with the status. It need not be the first one
    // the operation sends: "frequency set" has rows for 1670, where it asks for the pairs, and for
    // 1660, where it sets one.
    uint32_t opcode;
    uint32_t status;
    platmod_error_t expected;
};

// Carries out one operation by name, with arguments the module accepts, so that an error can be
// put down to the tracker's answer and not to a parameter check. Values that are read are thrown
// away, since the callers look only at the result.
platmod_error_t run(platmod_t* m, const std::string& operation) {
    platmod_display_area_t area = {};
    platmod_lens_configuration_t lens = {};
    platmod_track_box_t box = {};
    platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_LEFT;
    char name[PLATMOD_DEVICE_NAME_SIZE];
    float hz = 0;
    if (operation == "device name get") return platmod_property_device_name_get(m, 0, name);
    if (operation == "device name set") return platmod_property_device_name_set(m, 0, "x");
    if (operation == "display area get") return platmod_property_display_area_get(m, 0, &area);
    if (operation == "display area set") return platmod_property_display_area_set(m, 0, &area);
    if (operation == "lens get") return platmod_property_lens_configuration_get(m, 0, &lens);
    if (operation == "lens set") return platmod_property_lens_configuration_set(m, 0, &lens);
    if (operation == "track box get") return platmod_property_track_box_get(m, 0, &box);
    if (operation == "enabled eye get") return platmod_property_enabled_eye_get(m, 0, &eye);
    if (operation == "enabled eye set") return platmod_property_enabled_eye_set(m, 0, eye);
    if (operation == "enabled eye subscribe") {
        const platmod_error_t e = platmod_property_enabled_eye_subscribe(
            m, 0, [](platmod_enabled_eye_t, void*) {}, nullptr);
        // Frees the subscription in case the subscribe went through, so that the next row does not
        // meet ALREADY_SUBSCRIBED. The first result is the one returned; the unsubscribe's own
        // answer does not matter here.
        platmod_property_enabled_eye_unsubscribe(m, 0);
        return e;
    }
    if (operation == "pause") return platmod_property_device_paused_set(m, 0, 1);
    // Passing 0 sends opcode 3050; with 1 it would be 3040 and the row's prepared status would
    // never be met.
    if (operation == "remote wake") return platmod_property_remote_wake_active_set(m, 0, 0);
    if (operation == "power save") return platmod_property_power_save_active_set(m, 0, 1);
    if (operation == "frequency get") return platmod_property_advanced_gaze_output_frequency_get(m, 0, &hz);
    // The rate must be one the simulator lists among its pairs. An unlisted one is refused before
    // 1660 is sent, and the rows for 1660 would then test nothing.
    if (operation == "frequency set") return platmod_property_advanced_gaze_output_frequency_set(m, 0, 120);
    if (operation == "frequency enumerate")
        return platmod_property_advanced_gaze_output_frequency_enumerate(m, 0, [](float, void*) {}, nullptr);
    // An unknown name fails the test with the name in the message. The error returned with it is
    // one that no row expects, so the comparison fails too.
    ADD_FAILURE() << operation;
    return PLATMOD_ERROR_UNAUTHORIZED;
}

TEST(Properties, EveryTrackerAnswerMapsByItsRow) {
    // One status can mean different errors by operation. kBadState gives INTERNAL for the device
    // name, CALIBRATION_IN_PROGRESS for setting the display area or lens configuration, and
    // OPERATION_FAILED for setting the frequency. kInternal gives CONNECTION_FAILED in the common
    // mapping but INTERNAL for the lens configuration and track box getters. Before moving an
    // operation to another mapping, compare its rows here.
    const mapping_case cases[] = {
        // the common mapping
        {"device name get", 1700, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"device name get", 1700, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"device name get", 1700, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"device name get", 1700, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"device name get", 1700, kBadState, PLATMOD_ERROR_INTERNAL},
        {"device name get", 1700, kTooManySubscribers, PLATMOD_ERROR_INTERNAL},
        {"device name set", 1710, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"display area get", 1430, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"enabled eye get", 3170, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"enabled eye set", 3160, kBadState, PLATMOD_ERROR_INTERNAL},
        {"pause", 3100, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"remote wake", 3050, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"power save", 3000, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"frequency get", 1650, kBadState, PLATMOD_ERROR_INTERNAL},
        // display area set: a calibration blocks it
        {"display area set", 1440, kBadState, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
        {"display area set", 1440, kTooManySubscribers, PLATMOD_ERROR_INTERNAL},
        {"display area set", 1440, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"display area set", 1440, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        // lens configuration: its own rows
        {"lens get", 1480, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"lens get", 1480, kInternal, PLATMOD_ERROR_INTERNAL},
        {"lens get", 1480, kInvalidParameter, PLATMOD_ERROR_INTERNAL},
        {"lens set", 1470, kBadState, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
        {"lens set", 1470, kOperationFailed, PLATMOD_ERROR_INTERNAL},
        // track box
        {"track box get", 1400, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"track box get", 1400, kNotSupported, PLATMOD_ERROR_INTERNAL},
        {"track box get", 1400, kInternal, PLATMOD_ERROR_INTERNAL},
        // enabled-eye subscribe reads first
        {"enabled eye subscribe", 3170, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"enabled eye subscribe", 3170, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"enabled eye subscribe", 3170, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"enabled eye subscribe", 3170, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"enabled eye subscribe", 3170, kBadState, PLATMOD_ERROR_INTERNAL},
        // output frequency by pairs
        {"frequency set", 1660, kBadState, PLATMOD_ERROR_OPERATION_FAILED},
        {"frequency set", 1660, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"frequency set", 1670, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"frequency enumerate", 1670, kNotSupported, PLATMOD_ERROR_NOT_SUPPORTED},
        {"frequency enumerate", 1670, kInvalidParameter, PLATMOD_ERROR_INVALID_PARAMETER},
        {"frequency enumerate", 1670, kOperationFailed, PLATMOD_ERROR_OPERATION_FAILED},
        {"frequency enumerate", 1670, kInternal, PLATMOD_ERROR_CONNECTION_FAILED},
        {"frequency enumerate", 1670, kBadState, PLATMOD_ERROR_INTERNAL},
    };
    // One connection serves all rows. An answer that maps to CONNECTION_FAILED therefore must not
    // close the module, or the rows after it would no longer get their own errors.
    connected_module t;
    ASSERT_TRUE(t.open());
    for (const mapping_case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status));
        t.sim().set_status(c.opcode, c.status);
        // Emptied for each row, so that an error code found below was logged by this operation and
        // not by an earlier one.
        t.log().clear();
        EXPECT_EQ(run(t.module(), c.operation), c.expected);
        char code[16];
        // The log is searched for the error as eight hex digits in parentheses; a value of 10
        // would be looked for as (0000000a). That is ten characters and a terminator, within the
        // 16 bytes.
        std::snprintf(code, sizeof code, "(%08x)", unsigned(c.expected));
        EXPECT_TRUE(t.log().contains(code));  // every error answer is logged
        // Takes the prepared status away again, so it cannot reach a later row that uses the same
        // opcode.
        t.sim().clear_faults();
    }
    // A lost tracker, whatever the operation.
    t.sim().drop_connections();
    // Dropping takes effect with a delay. Without the wait, the first operation could still be
    // answered over the old connection.
    ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().open_command_connections() == 0; }, 3000));
    // The lens and track box getters matter most here: they turn the tracker's internal error into
    // INTERNAL, yet a lost connection must still come out as CONNECTION_FAILED. The two causes
    // have to stay apart up to the mapping.
    for (const char* operation :
         {"device name get", "display area set", "lens get", "track box get", "frequency get"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(run(t.module(), operation), PLATMOD_ERROR_CONNECTION_FAILED);
    }
}

// Every tracker result through the common table, those no status word gives too.
TEST(Properties, TheCommonMappingAsOneTable) {
    // The first member is a plain int32_t so that numbers without a name fit in. The last two
    // rows, 11 and -1, show that a result the table does not know becomes INTERNAL and is not
    // passed on.
    const std::pair<int32_t, platmod_error_t> rows[] = {
        {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
        {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_INTERNAL},
        {11, PLATMOD_ERROR_INTERNAL},
        {-1, PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& [from, to] : rows) EXPECT_EQ(platmod_map_result(platmod_common_map, from), to) << from;
}

TEST(Properties, ADisplayAreaSetDuringACalibrationIsRefused) {
    connected_module t;
    // Here the refusal comes from the simulated device's own calibration state, whereas the
    // mapping table forces the status by hand.
    t.sim().device().enforce_calibration_state();
    ASSERT_TRUE(t.open());
    const platmod_display_area_t area = {{-1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    ASSERT_EQ(platmod_command_calibration_start(t.module(), 0), 0);
    EXPECT_EQ(platmod_property_display_area_set(t.module(), 0, &area), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    ASSERT_EQ(platmod_command_calibration_stop(t.module(), 0), 0);
    // The same area that was just refused is now accepted, so the calibration was the reason and
    // not the values.
    EXPECT_EQ(platmod_property_display_area_set(t.module(), 0, &area), 0);
}

// ------------------------------------------------------ the cached status

TEST(Properties, WithoutAStatusReadTheCachedGettersAnswerNotSupportedEvenAfterNotifications) {
    connected_module t;
    // Has to come before open, where the status is read. From then on the module has no valid
    // status for the cached getters to answer from.
    t.sim().set_status(1490, kNotSupported);
    ASSERT_TRUE(t.open());
    t.sim().send_notification(3110, sim_fields().u32(1));  // paused
    t.sim().send_notification(1040);                       // calibration started
    t.sim().send_notification(3020);                       // power save entered
    t.sim().send_notification(3220, sim_fields().u32(9));  // calibration id
    // Sent last on purpose: waiting for its text below gives the four notifications before it
    // their turn first.
    t.sim().send_notification(3200, sim_fields().str("dust"));
    ASSERT_TRUE(t.process_until([&] {
        platmod_lock lock(t.module()->status_lock);
        // Read straight from the cache, since the getter refuses. It shows that notifications do
        // update the cache, so the refusals below depend on the failed status read and not on
        // missing data.
        return std::strcmp(t.module()->status.faults, "dust") == 0;
    }));
    // The 7s and "untouched" are markers. The checks at the end find them unchanged, which fixes
    // the rule that a refused getter leaves the caller's output alone.
    platmod_bool_t flag = 7;
    uint32_t id = 7;
    char texts[PLATMOD_FAULTS_SIZE] = "untouched";
    EXPECT_EQ(platmod_property_device_paused_get(t.module(), 0, &flag), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_calibration_active_get(t.module(), 0, &flag), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_power_save_active_get(t.module(), 0, &flag), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_remote_wake_active_get(t.module(), 0, &flag), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_exclusive_mode_get(t.module(), 0, &flag), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_calibration_id_get(t.module(), 0, &id), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_faults_get(t.module(), 0, texts, sizeof texts), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_warnings_get(t.module(), 0, texts, sizeof texts), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(id, 7u);
    EXPECT_STREQ(texts, "untouched");
}

TEST(Properties, CalibrationActiveFollowsTheCommandsAndTheNotifications) {
    connected_module t;
    t.sim().device().enforce_calibration_state();
    ASSERT_TRUE(t.open());
    // Reads the flag through the public getter and also expects that call to succeed. The 7 would
    // show a getter that wrote nothing.
    const auto active = [&] {
        platmod_bool_t v = 7;
        EXPECT_EQ(platmod_property_calibration_active_get(t.module(), 0, &v), 0);
        return v;
    };
    EXPECT_EQ(active(), 0);
    ASSERT_EQ(platmod_command_calibration_start(t.module(), 0), 0);
    // Checked without processing any notifications in between, so a successful start is visible to
    // the getter as soon as the command returns. The same holds for the stop below.
    EXPECT_EQ(active(), 1);
    EXPECT_EQ(platmod_command_calibration_start(t.module(), 0), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    // The refused second start must not clear the flag, because the first calibration is still
    // running.
    EXPECT_EQ(active(), 1);
    ASSERT_EQ(platmod_command_calibration_stop(t.module(), 0), 0);
    EXPECT_EQ(active(), 0);
    // Another client's calibration, told by the tracker.
    t.sim().send_notification(1040);
    // Unlike the module's own commands, this change arrives as a notification, so it needs
    // processing before the getter can see it.
    ASSERT_TRUE(t.process_until([&] { return active() == 1; }));
}

// ------------------------------------------------------ immediate values

TEST(Properties, SubscribesReportAValueAtOnce) {
    connected_module t;
    // Keys 6 and 7 are left out, which is why the warnings below are expected as an empty text and
    // the calibration id as 0.
    t.sim().set_key_values(1490, {{3, "false"}, {5, "dust on lens"}, {8, "true"}});
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // Started before the subscribes, so the 0 that the calibration subscription reports is seen
    // while a calibration is active.
    ASSERT_EQ(platmod_command_calibration_start(m, 0), 0);
    value_recorder<platmod_bool_t> paused, calibration, power_save, exclusive;
    value_recorder<uint32_t> ids, frequency;
    value_recorder<platmod_enabled_eye_t> eye;
    recorder<platmod_display_area_t> areas;
    recorder<platmod_track_box_t> boxes;
    recorder<platmod_faults_t> faults;
    recorder<platmod_warnings_t> warnings;
    ASSERT_EQ(platmod_property_device_paused_subscribe(m, 0, value_recorder<platmod_bool_t>::receive, &paused), 0);
    ASSERT_EQ(platmod_property_calibration_active_subscribe(m, 0, value_recorder<platmod_bool_t>::receive,
                                                            &calibration),
              0);
    ASSERT_EQ(platmod_property_power_save_active_subscribe(m, 0, value_recorder<platmod_bool_t>::receive,
                                                           &power_save),
              0);
    ASSERT_EQ(platmod_property_exclusive_mode_subscribe(m, 0, value_recorder<platmod_bool_t>::receive, &exclusive), 0);
    ASSERT_EQ(platmod_property_calibration_id_subscribe(m, 0, value_recorder<uint32_t>::receive, &ids), 0);
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(m, 0, value_recorder<uint32_t>::receive,
                                                                        &frequency),
              0);
    ASSERT_EQ(platmod_property_enabled_eye_subscribe(m, 0, value_recorder<platmod_enabled_eye_t>::receive, &eye), 0);
    ASSERT_EQ(platmod_property_display_area_subscribe(m, 0, recorder<platmod_display_area_t>::receive, &areas), 0);
    ASSERT_EQ(platmod_property_track_box_subscribe(m, 0, recorder<platmod_track_box_t>::receive, &boxes), 0);
    ASSERT_EQ(platmod_property_faults_subscribe(m, 0, recorder<platmod_faults_t>::receive, &faults), 0);
    ASSERT_EQ(platmod_property_warnings_subscribe(m, 0, recorder<platmod_warnings_t>::receive, &warnings), 0);

    // Paused 1 although the tracker said it runs; calibration active 0 during one.
    EXPECT_EQ(paused.values, std::vector<platmod_bool_t>{1});
    EXPECT_EQ(calibration.values, std::vector<platmod_bool_t>{0});
    EXPECT_EQ(power_save.values, std::vector<platmod_bool_t>{0});
    EXPECT_EQ(exclusive.values, std::vector<platmod_bool_t>{0});
    EXPECT_EQ(ids.values, std::vector<uint32_t>{0});
    // The subscription delivers whole numbers, whereas the getter for the same property gives a
    // float.
    EXPECT_EQ(frequency.values, std::vector<uint32_t>{60});
    // This value comes from the tracker: the subscribe reads the enabled eye first, which is why
    // the mapping table can make it fail through opcode 3170.
    EXPECT_EQ(eye.values, std::vector<platmod_enabled_eye_t>{PLATMOD_ENABLED_EYE_BOTH});
    // Exactly one record without any processing of notifications, so the callback runs inside the
    // subscribe call. The area and the track box arrive zero-filled, not with the geometry that
    // their getters would fetch; a subscriber needs the getter for the current one.
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(text(areas.records[0]), "0,0,0 0,0,0 0,0,0");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(text(boxes.records[0].corners[7]), "0,0,0");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_STREQ(faults.records[0].text, "dust on lens");
    ASSERT_EQ(warnings.size(), 1u);  // not reported: empty
    EXPECT_STREQ(warnings.records[0].text, "");

    // A second subscribe keeps the first; the unsubscribes answer 0 set or not.
    value_recorder<platmod_bool_t> other;
    EXPECT_EQ(platmod_property_device_paused_subscribe(m, 0, value_recorder<platmod_bool_t>::receive, &other),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    // The refused subscriber gets no immediate value either.
    EXPECT_TRUE(other.values.empty());
    EXPECT_EQ(platmod_property_device_paused_unsubscribe(m, 0), 0);
    EXPECT_EQ(platmod_property_device_paused_unsubscribe(m, 0), 0);
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(m, 0), 0);
    // The enabled eye differs from the other properties here: its unsubscribe answers
    // NOT_SUBSCRIBED when nothing is set, where the paused one above answers 0 twice.
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(m, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(platmod_property_track_box_unsubscribe(m, 0), 0);
}

TEST(Properties, RefusedSubscribes) {
    connected_module t;
    t.sim().set_key_values(1350, {{0, "false"}, {2, "false"}});  // no enabled-eye capability
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    value_recorder<platmod_enabled_eye_t> eye;
    // Counted first, because opening the module may already have asked for the enabled eye.
    const size_t before = t.sim().requests(3170).size();
    EXPECT_EQ(platmod_property_enabled_eye_subscribe(m, 0, value_recorder<platmod_enabled_eye_t>::receive, &eye),
              PLATMOD_ERROR_NOT_SUPPORTED);
    // The capability alone decides: the subscribe is refused without asking the tracker.
    EXPECT_EQ(t.sim().requests(3170).size(), before);
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(m, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    platmod_enabled_eye_t value = PLATMOD_ENABLED_EYE_LEFT;
    // The getter and setter follow the same capability, so they too answer NOT_SUPPORTED.
    EXPECT_EQ(platmod_property_enabled_eye_get(m, 0, &value), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_enabled_eye_set(m, 0, PLATMOD_ENABLED_EYE_BOTH), PLATMOD_ERROR_NOT_SUPPORTED);

    recorder<platmod_track_box_t> boxes;
    EXPECT_EQ(platmod_property_track_box_subscribe(nullptr, 0, recorder<platmod_track_box_t>::receive, &boxes),
              PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_track_box_subscribe(m, 0, nullptr, &boxes), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_track_box_unsubscribe(nullptr, 0), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_faults_subscribe(m, 0, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_device_paused_subscribe(m, 0, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // A refused subscribe must not call back, although a valid callback and recorder went in with
    // the null module.
    EXPECT_EQ(boxes.size(), 0u);
    // Nor may it leave anything behind in the module: the slot is still empty after the attempts.
    EXPECT_EQ(m->slots[SLOT_TRACK_BOX].callback, nullptr);

    // Outputs that are missing.
    EXPECT_EQ(platmod_property_device_name_get(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_device_name_set(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_display_area_get(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_device_paused_get(m, 0, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(m, 0, nullptr, nullptr),
              PLATMOD_ERROR_INVALID_PARAMETER);
}

// Properties a legacy tracker has none of: every operation NOT_SUPPORTED, silently.
TEST(Properties, NotOfferedAnswerNotSupportedWithoutALogLine) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // Lines written while opening would otherwise spoil the check for an empty log.
    t.log().clear();
    // The null outputs and callbacks are deliberate. NOT_SUPPORTED instead of INVALID_PARAMETER
    // shows that these functions answer without judging their arguments.
    const platmod_error_t answers[] = {
        platmod_property_lens_configuration_extended_get(m, 0, nullptr),
        platmod_property_lens_configuration_extended_set(m, 0, nullptr),
        platmod_property_face_id_status_get(m, 0, nullptr),
        platmod_property_face_id_status_subscribe(m, 0, nullptr, nullptr),
        platmod_property_face_id_status_unsubscribe(m, 0),
        platmod_property_face_id_parameters_get(m, 0, nullptr),
        platmod_property_face_id_parameters_set(m, 0, nullptr),
        platmod_property_face_id_parameters_subscribe(m, 0, nullptr, nullptr),
        platmod_property_face_id_parameters_unsubscribe(m, 0),
        platmod_property_display_id_get(m, 0, nullptr),
        platmod_property_display_id_set(m, 0, nullptr),
        platmod_property_display_id_subscribe(m, 0, nullptr, nullptr),
        platmod_property_display_id_unsubscribe(m, 0),
        platmod_property_calibration_stimulus_points_get(m, 0, nullptr),
        platmod_property_presence_subscribe(m, 0, nullptr, nullptr),
        platmod_property_presence_unsubscribe(m, 0),
        platmod_property_ambient_light_level_subscribe(m, 0, nullptr, nullptr),
        platmod_property_ambient_light_level_unsubscribe(m, 0),
    };
    for (platmod_error_t e : answers) EXPECT_EQ(e, PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(t.log().lines.empty());
    // Also not supported, but this one does leave a line with its name in the log, so it stays out
    // of the silent list above.
    EXPECT_EQ(platmod_property_hardware_configuration_get(m, 0, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(t.log().contains("platmod_property_hardware_configuration_get"));
}

// ------------------------------------------------------ output frequency

TEST(Properties, FrequencyPairsAbove0x10005) {
    kavri_sim::sim_options options;
    // The first version above the limit in the test's name; 0x10005 itself still uses the float
    // requests.
    options.protocol_version = 0x10006;
    connected_module t(options);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    // The sim's pairs are (60, 120), (60, 250) and (120, 600): 60 twice.
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, 0, 120.5f), 0);
    EXPECT_EQ(t.sim().requests(1670).size(), 1u);
    float hz = 0;
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_get(m, 0, &hz), 0);
    EXPECT_EQ(hz, 120.0f);
    uint32_t output = 0, other = 0;
    ASSERT_EQ(tracker_get_frequencies(m->tracker, &output, &other), TRACKER_ERROR_NO_ERROR);
    // The caller names only the output frequency; the other half comes from the matching pair. For
    // 120 that is (120, 600), hence 600.
    EXPECT_EQ(other, 600u);

    const size_t sets = t.sim().requests(1660).size();
    // 59 is an ordinary rate that no pair has. NaN, a negative rate and 1e30 cannot be represented
    // as a uint32_t, and in C++ converting them is undefined, so they have to be refused before
    // any conversion.
    for (float wanted : {59.0f, std::numeric_limits<float>::quiet_NaN(), -60.0f, 1e30f}) {
        SCOPED_TRACE(wanted);
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, 0, wanted), PLATMOD_ERROR_INVALID_PARAMETER);
    }
    // All four were turned down by the module itself; no set request reached the tracker.
    EXPECT_EQ(t.sim().requests(1660).size(), sets);

    std::vector<float> listed;
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(
                  m, 0, [](float f, void* u) { static_cast<std::vector<float>*>(u)->push_back(f); }, &listed),
              0);
    // 60 stands in two pairs but is reported once, at the place where it first appears.
    EXPECT_EQ(listed, (std::vector<float>{60.0f, 120.0f}));

    t.sim().set_status(1660, kBadState);
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, 0, 60.0f), PLATMOD_ERROR_OPERATION_FAILED);
    // Opcodes 1610, 1620 and 1630 belong to the float variant. A module at this version must not
    // fall back to them, not even after the failed set above.
    EXPECT_TRUE(t.sim().requests(1610).empty());
    EXPECT_TRUE(t.sim().requests(1620).empty());
    EXPECT_TRUE(t.sim().requests(1630).empty());
}

TEST(Properties, AnEnumerationKeepsAtMost64Frequencies) {
    connected_module t;
    ASSERT_TRUE(t.open());
    // 70 pairs of 70 frequencies, then the first once more.
    kavri_sim::bytes_t fields;
    {
        sbuff_t b;
        std::vector<uint8_t> scratch(8192);
        sbuff_init_wr(&b, scratch.data(), uint32_t(scratch.size()));
        // The list header announces 71 entries and has to agree with the number of pairs the loop
        // writes.
        tree_encode_list(&b, 71, 0);
        for (uint32_t i = 0; i <= 70; ++i) {
            // The remainder makes the last round, i = 70, repeat the first pair, 1000 and 10. The
            // output frequency is the second member, which is why the list below starts at 10 and
            // not at 1000.
            const tree_u32_pair_t pair = {1000 + i % 70, 10 + i % 70};
            tree_encode_u32_pair(&b, &pair);
        }
        // Only the bytes written so far belong to the reply, not the rest of the scratch buffer.
        fields.assign(scratch.begin(), scratch.begin() + b.write_pos);
    }
    t.sim().set_reply_fields(1670, fields);
    std::vector<float> listed;
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(
                  t.module(), 0, [](float f, void* u) { static_cast<std::vector<float>*>(u)->push_back(f); }, &listed),
              0);
    ASSERT_EQ(listed.size(), 64u);
    // The first 64 are kept in the tracker's order, 10 to 73. The six from 74 to 79 are dropped
    // without an error, as the call still answers 0.
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], float(10 + i));
}

TEST(Properties, TheFloatFrequencyUpTo0x10005) {
    kavri_sim::sim_options options;
    // The last version that uses the float requests.
    options.protocol_version = 0x10005;
    connected_module t(options);
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    float hz = 0;
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_get(m, 0, &hz), 0);
    EXPECT_EQ(hz, 120.0f);
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, 0, 250.0f), 0);
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_get(m, 0, &hz), 0);
    // Read back from the tracker, so the set has changed the device and not merely been accepted.
    EXPECT_EQ(hz, 250.0f);
    std::vector<float> listed;
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(
                  m, 0, [](float f, void* u) { static_cast<std::vector<float>*>(u)->push_back(f); }, &listed),
              0);
    EXPECT_EQ(listed, (std::vector<float>{60, 120, 250, 600, 1200}));
    // The setter's special row holds for this variant too: a bad state becomes OPERATION_FAILED,
    // as with the pairs.
    t.sim().set_status(1620, kBadState);
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(m, 0, 60.0f), PLATMOD_ERROR_OPERATION_FAILED);
    // The counterpart to the check in the pair test: at this version none of the pair requests may
    // be sent.
    for (uint32_t pairs : {1650u, 1660u, 1670u}) EXPECT_TRUE(t.sim().requests(pairs).empty()) << pairs;
}

// The immediate value saturates like the change notifications: a negative
// rate is 0, one beyond 32 bits the largest.
TEST(Properties, TheFrequencySubscribeSaturatesItsImmediateValue) {
    {
        kavri_sim::sim_options options;
        options.protocol_version = 0x10005;
        connected_module t(options);
        // Version 0x10005 is needed for this case, because the pair's unsigned numbers cannot
        // carry a negative rate.
        t.sim().set_reply_fields(1610, sim_fields().f16(-5.0));
        ASSERT_TRUE(t.open());
        value_recorder<uint32_t> frequency;
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(t.module(), 0,
                                                                            value_recorder<uint32_t>::receive,
                                                                            &frequency),
                  0);
        EXPECT_EQ(frequency.values, std::vector<uint32_t>{0});
    }
    {
        connected_module t;
        // UINT32_MAX is the output half of the pair. As a float it rounds up to 4294967296, one
        // more than 32 bits hold, so without the cap the way back to an integer would overflow.
        t.sim().set_reply_fields(1650, sim_fields().u32_pair(1, UINT32_MAX));
        ASSERT_TRUE(t.open());
        value_recorder<uint32_t> frequency;
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(t.module(), 0,
                                                                            value_recorder<uint32_t>::receive,
                                                                            &frequency),
                  0);
        EXPECT_EQ(frequency.values, std::vector<uint32_t>{UINT32_MAX});
    }
    {
        // A getter that fails reports 0.
        connected_module t;
        // The failure does not reach the subscriber as an error: the subscribe itself answers 0
        // and the callback gets 0 as its value.
        t.sim().set_status(1650, kOperationFailed);
        ASSERT_TRUE(t.open());
        value_recorder<uint32_t> frequency;
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(t.module(), 0,
                                                                            value_recorder<uint32_t>::receive,
                                                                            &frequency),
                  0);
        EXPECT_EQ(frequency.values, std::vector<uint32_t>{0});
    }
}

// ------------------------------------------------------------ device name

TEST(Properties, TheDeviceNameHoldsAtMost63Characters) {
    connected_module t;
    ASSERT_TRUE(t.open());
    platmod_t* m = t.module();
    std::string hundred;
    // Runs through the alphabet repeatedly, so a name cut at the wrong place or shifted differs
    // from the expected prefix.
    for (int i = 0; i < 100; ++i) hundred += char('a' + i % 26);
    ASSERT_EQ(platmod_property_device_name_set(m, 0, hundred.c_str()), 0);
    const auto sent = t.sim().requests(1710);
    ASSERT_EQ(sent.size(), 1u);
    const std::string packet(sent[0].packet.begin(), sent[0].packet.end());
    // The two searches together fix the cut: 63 characters are in the packet and 64 are not. An
    // overlong name is shortened before it is sent, and the set still answers 0.
    EXPECT_NE(packet.find(hundred.substr(0, 63)), std::string::npos);
    EXPECT_EQ(packet.find(hundred.substr(0, 64)), std::string::npos);
    char name[PLATMOD_DEVICE_NAME_SIZE];
    // Filled with 'x' and no terminator, so the comparison holds only if the getter ends the text
    // itself.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(platmod_property_device_name_get(m, 0, name), 0);
    EXPECT_EQ(std::string(name), hundred.substr(0, 63));

    // The boundary from the other side: a name of exactly 63 characters goes through and comes
    // back whole.
    const std::string longest(63, 'N');
    ASSERT_EQ(platmod_property_device_name_set(m, 0, longest.c_str()), 0);
    ASSERT_EQ(platmod_property_device_name_get(m, 0, name), 0);
    EXPECT_EQ(std::string(name), longest);
}

}  // namespace
}  // namespace platmod_test
