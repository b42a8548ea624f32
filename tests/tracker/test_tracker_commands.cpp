// The legacy command set against the simulated tracker, swept over its table:
// each command puts its request on the wire and reads its reply back, and each
// device status gives its error.
#include <cstdio>

#include "status_cases.h"
#include "tracker_command_cases.h"

namespace tracker_test {
namespace {

using ktp_test::hex;

// Runs each row of the command table against the simulated tracker on each transport. The sweeps
// script a reply or a status for the row's opcode, make the call and compare its error and output
// with the row. They clear the script before the next row, so that it cannot leak into it. One
// test spells out three packets in hex, as a check that does not depend on the helper that builds
// the expected packets.
INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::ValuesIn(kUrls), transport_name);

TEST_P(Commands, EachPutsItsRequestOnTheWireAndReadsItsReply) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        // A row without a reply is answered from the simulator's own state.
        if (!c.reply.empty()) t.sim().set_reply_fields(c.opcode, c.reply);
        const size_t before = sent();
        std::string out;
        EXPECT_EQ(c.call(t.tracker(), out), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(out, c.expected);
        const auto requests = t.sim().requests();
        // Stops the test on a wrong count, so that back() below is the request of this command.
        ASSERT_EQ(requests.size(), before + requests_of(c));
        const auto& last = requests.back();
        EXPECT_EQ(last.opcode, c.opcode);
        EXPECT_EQ(last.transaction_id, t.tracker()->transaction_counter);
        if (c.request) {
            EXPECT_EQ(last.packet, packet('Q', last.transaction_id, c.opcode, *c.request));
        }
        t.sim().clear_faults();
    }
}

TEST_P(Commands, RequestsWrittenOutByHand) {
    char id[16];
    // Calibration start: a bare 24-byte header.
    ASSERT_EQ(tracker_calibration_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    // The id depends on how many requests went before, so it is read back and not written out.
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id + "00000000 000003f2 00000000 00000000"));
    // The pair (60, 120) travels as (120, 60).
    ASSERT_EQ(tracker_set_frequencies(t.tracker(), 60, 120), TRACKER_ERROR_NO_ERROR);
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    // The payload length 0x1d is 29: 2 bytes, then three fields of 1 + 4 + 4 = 9 bytes. The last
    // two hold 0x78 = 120 and 0x3c = 60.
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id +
                  "00000000 0000067c 00000000 0000001d 0000"
                  "05 00000004 00022af8 02 00000004 00000078 02 00000004 0000003c"));
    // Pause on a tracker above the gate: request 3100 with the value 1.
    ASSERT_EQ(tracker_pause_device(t.tracker()), TRACKER_ERROR_NO_ERROR);
    std::snprintf(id, sizeof id, "%08x", t.tracker()->transaction_counter);
    // One field this time: 2 + 9 = 11, which is 0x0b.
    EXPECT_EQ(t.sim().requests().back().packet,
              hex(std::string("00000051") + id + "00000000 00000c1c 00000000 0000000b 0000 02 00000004 00000001"));
}

TEST_P(Commands, EveryDeviceStatusGivesItsErrorAndLeavesTheOutputsAlone) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        for (const status_case& s : kFailingStatuses) {
            t.sim().set_status(c.opcode, s.word);
            std::string out;
            EXPECT_EQ(c.call(t.tracker(), out), s.error) << std::hex << s.word;
            EXPECT_EQ(out, "");
        }
        t.sim().clear_faults();
    }
}

TEST_P(Commands, ReadingCommandsReportAFailureUnderTheirNameAndWritingCommandsDoNot) {
    for (const command_case& c : command_cases()) {
        SCOPED_TRACE(c.name);
        const tracker_command_row_t* r = row_for(c.name);
        ASSERT_NE(r, nullptr);
        t.sim().set_status(c.opcode, 0x20000502);
        t.log().clear();
        std::string out;
        EXPECT_EQ(c.call(t.tracker(), out), TRACKER_ERROR_OPERATION_FAILED);
        // The comma and the bracket delimit the name, so a command whose name begins another's
        // cannot match the longer one.
        EXPECT_EQ(t.log().contains(", " + c.name + " ("), r->command.report);
        t.sim().clear_faults();
    }
}

}  // namespace
}  // namespace tracker_test
