// Commands against the protocol version they need, and their deadlines.
#include <chrono>
#include <cstdio>

#include "tracker_command_cases.h"

namespace tracker_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Checks when a command is refused for the protocol version and how long it waits for an answer.
// One test lets a real deadline run out against a silent simulated tracker. The Gates test opens a
// tracker for each pair of transport and version and follows the number of requests the simulator
// has received. The last test needs no device: it reads the deadlines from the command rows.
INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::ValuesIn(kUrls), transport_name);

TEST_P(Commands, AShortDeadlineRunsOutForReal) {
    t.sim().set_silent(1620);
    const auto start = clock_type::now();
    EXPECT_EQ(tracker_set_output_frequency(t.tracker(), 60.0f), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    const auto took = clock_type::now() - start;
    // The deadline is 3 seconds. The lower bound allows 50 ms of slack, and the upper bound fails
    // if the command waits out its deadline twice.
    EXPECT_GE(took, std::chrono::milliseconds(2950));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    t.sim().clear_faults();
    char name[TRACKER_NAME_SIZE];
    // The same connection must work again once the device answers, so a timeout may not leave the
    // tracker unusable.
    EXPECT_EQ(tracker_get_device_name(t.tracker(), &name), TRACKER_ERROR_NO_ERROR);
}

// ------------------------------------------------------------ the gates

class Gates : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

INSTANTIATE_TEST_SUITE_P(Versions, Gates,
                         ::testing::Combine(::testing::ValuesIn(kUrls),
                                            ::testing::Values(0x10000u, 0x10001u, 0x10002u, 0x10003u, 0x10004u,
                                                              0x10005u, 0x10006u, 0x10007u, 0x10008u)),
                         [](const auto& info) {
                             // Test names must be unique within the suite, so the version is added
                             // in hex, as in "_10003". The buffer has to hold the transport name
                             // and this suffix, or the cut names could collide.
                             char b[48];
                             std::snprintf(b, sizeof b, "%s_%x",
                                           transport_name({std::get<0>(info.param), info.index}).c_str(),
                                           std::get<1>(info.param));
                             return std::string(b);
                         });

// Below its gate a command answers NOT_SUPPORTED and sends nothing; above it, the
// simulated tracker answers it from its own state.
TEST_P(Gates, ACommandBelowItsGateSendsNothing) {
    kavri_sim::sim_options options;
    options.protocol_version = std::get<1>(GetParam());
    connected_tracker t(std::get<0>(GetParam()), options);
    ASSERT_TRUE(t.open());
    // Opening has already sent requests, so counting starts from there.
    size_t expected = t.sim().requests().size();
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        std::string out;
        const tracker_error_t e = c.call(t.tracker(), out);
        // The comparison is strict: with a gate of 0x10002, version 0x10002 is refused and 0x10003
        // is served.
        if (options.protocol_version > c.gate) {
            // A running total shows a stray request at the very command that sent it.
            expected += requests_of(c);
            EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR);
        } else {
            EXPECT_EQ(e, TRACKER_ERROR_NOT_SUPPORTED);
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(t.sim().requests().size(), expected);
    }
    // A refused command is not logged.
    for (const auto& entry : t.log().entries) EXPECT_EQ(entry.message.find("NOT_SUPPORTED"), std::string::npos);
}

// ------------------------------------------------------------ deadlines

TEST(CommandTable, DeadlinesPerCommandKind) {
    // Names are compared whole, so a per-eye command needs its own entry beside the plain one. A
    // command that is not listed here, and is not a diagnostics one, must have 3 seconds.
    const struct {
        const char* name;
        int64_t seconds;
    } longer[] = {
        {"tracker_calibration_add_point", 15},         {"tracker_calibration_add_point_3d", 10},
        {"tracker_calibration_add_point_per_eye", 10}, {"tracker_calibration_compute_and_apply", 30},
        {"tracker_calibration_compute_and_apply_per_eye", 30}, {"tracker_calibration_apply", 15},
        {"tracker_calibration_retrieve", 45},          {"tracker_send_custom_command", 15},
    };
    size_t count = 0;
    const tracker_command_row_t* rows = tracker_command_rows(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = rows[i].command.name;
        SCOPED_TRACE(name);
        int64_t expected = 3;
        for (const auto& l : longer)
            if (name == l.name) expected = l.seconds;
        if (name.rfind("tracker_diagnostics_", 0) == 0) {
            // A generous bound of minutes instead of none: a silent device would
            // otherwise hold the tracker, and every command thread, for ever.
            EXPECT_GE(rows[i].command.timeout_us, 60 * 1000000LL);
            EXPECT_LE(rows[i].command.timeout_us, 600 * 1000000LL);
        } else {
            // Rows hold microseconds: 15 seconds is 15000000.
            EXPECT_EQ(rows[i].command.timeout_us, expected * 1000000);
        }
    }
    // Every public command has its row.
    for (const command_case& c : command_cases()) EXPECT_NE(row_for(c.name), nullptr) << c.name;
}

}  // namespace
}  // namespace tracker_test
