// The request path: response capture, status mapping, time-outs, late and stale
// replies, packed writes, contention between command threads and a data thread,
// and connections that drop.
#include <atomic>
#include <chrono>
#include <iterator>
#include <vector>

#include "status_cases.h"
#include "tracker_fixture.h"

namespace tracker_test {
namespace {

using clock_type = std::chrono::steady_clock;
using kavri_sim::sim_fields;

class Requests : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(t.open()); }
    tracker_error_t get_name(std::string* out = nullptr) {
        char name[TRACKER_NAME_SIZE] = "untouched";
        const tracker_error_t e = tracker_get_device_name(t.tracker(), &name);
        if (out != nullptr) *out = name;
        return e;
    }
    connected_tracker t{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Requests, ::testing::ValuesIn(kUrls), transport_name);

TEST_P(Requests, EveryDeviceStatusMapsToItsError) {
    std::vector<status_case> cases = {{0, TRACKER_ERROR_NO_ERROR}};
    cases.insert(cases.end(), std::begin(kFailingStatuses), std::end(kFailingStatuses));
    for (const status_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        t.sim().set_status(1700, c.word);
        std::string name;
        EXPECT_EQ(get_name(&name), c.error);
        if (c.error != TRACKER_ERROR_NO_ERROR) {
            EXPECT_EQ(name, "untouched");
        }
        // Start and stop pass the device's status on as it comes.
        t.sim().set_status(1220, c.word);
        EXPECT_EQ(tracker_gaze_start(t.tracker()), c.error);
    }
}

TEST_P(Requests, RepliesOfTheWrongShapeAreInternalErrorsAndTouchNothing) {
    // Unit information with three texts instead of four.
    t.sim().set_reply_fields(1420, sim_fields().str("a").str("b").str("c"));
    tracker_device_info_t info;
    std::memset(&info, 0x5a, sizeof info);
    const tracker_device_info_t before = info;
    EXPECT_EQ(tracker_get_device_info(t.tracker(), &info), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    t.sim().clear_faults();
    ASSERT_EQ(tracker_get_device_info(t.tracker(), &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, "KS1-SIM-000001");
    EXPECT_STREQ(info.firmware_version, "1.8.0-sim");

    // Null outputs are refused before anything is sent.
    const size_t sent = t.sim().requests().size();
    EXPECT_EQ(tracker_get_device_info(t.tracker(), nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_get_device_name(t.tracker(), nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.sim().requests().size(), sent);
}

TEST_P(Requests, ValidatePackageWantsExactlyTheKindsInOrder) {
    ktp_value_t values[2];
    std::memset(values, 0, sizeof values);
    values[0].type = KTP_VALUE_U32;
    values[1].type = KTP_VALUE_STRING;
    ktp_package_t p = {1, KTP_PACKAGE_RESPONSE, 0, 0, 2, values};
    EXPECT_EQ(validate_package(t.tracker(), &p, {KTP_VALUE_U32, KTP_VALUE_STRING}), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(validate_package(t.tracker(), &p, {KTP_VALUE_U32}), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(validate_package(t.tracker(), &p, {KTP_VALUE_STRING, KTP_VALUE_U32}), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(validate_package(t.tracker(), &p, {KTP_VALUE_U32, KTP_VALUE_STRING, KTP_VALUE_U32}),
              TRACKER_ERROR_INTERNAL);
}

TEST_P(Requests, TheResponseAmongRowsInOneWriteIsCapturedIntact) {
    // Small rows, so that all of it arrives in one receive chunk.
    t.sim().set_gaze_columns({1, 7, 13});
    t.sim().set_pack_around(1700, 3, 4, true);
    std::string name;
    EXPECT_EQ(get_name(&name), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(name, "Simulated tracker");
    // Everything around it was delivered by the command's own thread.
    EXPECT_EQ(t.records().gaze.size(), 7u);
    EXPECT_EQ(t.records().notifications.size(), 1u);
}

TEST_P(Requests, StaleAndSplitRepliesStillFindTheirCommand) {
    t.sim().set_stale_reply(1700);
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
    t.sim().clear_faults();
    t.sim().set_one_byte_writes(true);
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(t.tracker(), &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, "Kavri Simulated Tracker");
}

// A row or notification that happens to carry the awaited id is no answer: the
// command gets no response and says so, after its 3 s, with the rows delivered.
TEST_P(Requests, OnlyAResponseAnswersAndASilentDeviceTimesOut) {
    t.sim().set_silent(1700);
    t.sim().set_rows_carry_request_id(true);
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 200);
    t.sim().start_stream(kavri_sim::SIM_STREAM_GAZE);
    ASSERT_TRUE(t.pump_until([&] { return t.records().count(t.records().gaze) > 0; }));
    const size_t rows_before = t.records().count(t.records().gaze);
    t.sim().send_notification(1410);

    const auto start = clock_type::now();
    EXPECT_EQ(get_name(), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    const auto waited = clock_type::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2990));
    EXPECT_LT(waited, std::chrono::milliseconds(6000));
    EXPECT_GT(t.records().count(t.records().gaze), rows_before + 100);
    EXPECT_TRUE(t.log().contains("TRACKER_ERROR_FIRMWARE_NO_RESPONSE in tracker_request.cpp("));
    EXPECT_TRUE(t.log().contains(", process_until_response"));
    {
        std::lock_guard<std::mutex> lock(t.log().mutex);
        for (const auto& e : t.log().entries) {
            if (e.message.find("process_until_response") == std::string::npos) continue;
            EXPECT_EQ(e.level, LOGGING_LEVEL_ERROR);
            EXPECT_EQ(e.source, "tracker");
            EXPECT_EQ(e.tags, std::vector<std::string>{"tracker"});
            EXPECT_EQ(e.function, "operator()");
            EXPECT_NE(e.message.find("(00000008)"), std::string::npos);
        }
    }
    // The tracker stays usable.
    t.sim().set_silent(1700, false);
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
}

TEST_P(Requests, ALateReplyIsDroppedByTheNextCommand) {
    t.sim().set_delay(1700, 3400);
    EXPECT_EQ(get_name(), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    t.sim().clear_faults();
    t.sim().set_delay(1420, 800);  // the late reply arrives while this one waits
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(t.tracker(), &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
}

TEST_P(Requests, ARowThatFailsWhileACommandWaitsEndsItUnlessItsResponseCame) {
    t.sim().set_silent(1700);
    const Bytes bad_row = packet('S', 0, 1280, Wire().row(1).column(3).u32(1).b);
    // Plays the device: once the n-th name request is in, sends the bad row, and
    // with it the response to that request when asked to.
    const auto device = [&](size_t n, bool with_response) {
        return std::thread([this, n, with_response, bad_row] {
            ASSERT_TRUE(sim_tracker::wait_until([&] { return t.sim().requests(1700).size() == n; }, 2000));
            Bytes bytes = bad_row;
            if (with_response) {
                const uint32_t id = t.sim().requests(1700).back().transaction_id;
                const Bytes response = packet('R', id, 1700, Wire().str("answered").b);
                bytes.insert(bytes.end(), response.begin(), response.end());
            }
            t.sim().send_raw(bytes);
        });
    };
    std::thread first = device(1, false);
    EXPECT_EQ(get_name(), TRACKER_ERROR_INTERNAL);
    first.join();
    std::thread second = device(2, true);
    std::string name;
    EXPECT_EQ(get_name(&name), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(name, "answered");
    second.join();
}

// ------------------------------------------------------ copies and buffers

TEST_P(Requests, ResponseValuesAreCopiedOutOfTheParser) {
    // A text that ends exactly at the last usable byte of the response area is
    // copied whole; one more character does not fit.
    const size_t fits = TRACKER_RESPONSE_AREA_SIZE - 1 - sizeof(ktp_value_t) - 1;
    t.sim().set_reply_fields(1700, sim_fields().str(std::string(fits, 'n')));
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
    t.sim().set_reply_fields(1700, sim_fields().str(std::string(fits + 1, 'n')));
    EXPECT_EQ(get_name(), TRACKER_ERROR_INTERNAL);

    // Blobs too large for the area go to the large-blob buffer, which only grows.
    const tracker_command_t get_data = {"calibration data", 1100, TRACKER_TIMEOUT_DEFAULT_US, 0, true, true};
    Bytes seen;
    const auto read_blob = [&](tracker_t* tr, const ktp_package_t* p) {
        const auto& blob = p->values[0].value.blob;
        const auto* b = static_cast<const uint8_t*>(blob.data);
        EXPECT_TRUE(b == tr->large_blob_buffer ||
                    (b >= tr->response_area && b < tr->response_area + TRACKER_RESPONSE_AREA_SIZE));
        seen.assign(b, b + blob.size);
        return TRACKER_ERROR_NO_ERROR;
    };
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    t.sim().set_reply_fields(1100, sim_fields().blob(big));
    ASSERT_EQ(tracker_run_command(t.tracker(), get_data, nullptr, read_blob), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen, big);
    EXPECT_EQ(t.tracker()->large_blob_size, 20000u);
    uint8_t* const buffer = t.tracker()->large_blob_buffer;
    big.resize(15000);
    t.sim().set_reply_fields(1100, sim_fields().blob(big));
    ASSERT_EQ(tracker_run_command(t.tracker(), get_data, nullptr, read_blob), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen, big);
    EXPECT_EQ(t.tracker()->large_blob_buffer, buffer);
    EXPECT_EQ(t.tracker()->large_blob_size, 20000u);

    // Two blobs beyond the area in one response: the buffer holds one, so the
    // response is refused instead of pointing at a buffer replaced under it.
    ktp_value_t two[2] = {};
    Bytes first(13000, 1), second(30000, 2);
    for (int i = 0; i < 2; ++i) two[i].type = KTP_VALUE_BLOB;
    two[0].value.blob = {first.size(), first.data()};
    two[1].value.blob = {second.size(), second.data()};
    ktp_package_t reply = {77, KTP_PACKAGE_RESPONSE, 0, 0, 2, two}, captured = {};
    tracker_error_t status = TRACKER_ERROR_NO_ERROR;
    dispatch_package(t.tracker(), KTP_PARSER_OK, &reply, true, 77, &captured, &status);
    EXPECT_EQ(status, TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(captured.value_count, 0);

    // A blob, and the parser's payload block, above the kept size go back to
    // the allocator once used, instead of staying until destroy.
    big.assign(TRACKER_KEPT_BLOCK_MAX + 1, 0x3c);
    t.sim().set_reply_fields(1100, sim_fields().blob(big));
    ASSERT_EQ(tracker_run_command(t.tracker(), get_data, nullptr, read_blob), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen, big);
    t.sim().clear_faults();
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.tracker()->large_blob_buffer, nullptr);
    EXPECT_LE(t.tracker()->cached_block_size, TRACKER_KEPT_BLOCK_MAX);

    // A response without values points at the response area.
    const tracker_command_t start = {"start", 1220, TRACKER_TIMEOUT_DEFAULT_US, 0, true, true};
    const ktp_request_arg_t args[] = {{1, 0, 0.0, nullptr}, {0, 0, 0.0, nullptr}};
    EXPECT_EQ(tracker_run_command(t.tracker(), start, args,
                                  [](tracker_t* tr, const ktp_package_t* p) {
                                      EXPECT_EQ(p->value_count, 0);
                                      EXPECT_EQ(static_cast<void*>(p->values), tr->response_area);
                                      return TRACKER_ERROR_NO_ERROR;
                                  }),
              TRACKER_ERROR_NO_ERROR);
}

TEST_P(Requests, TheSendBufferGrowsOnceAndIsReused) {
    tracker_t* tr = t.tracker();
    EXPECT_EQ(tr->send_buffer, tr->inline_send_buffer);
    ASSERT_EQ(ensure_send_buffer_size(tr, 2000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tr->send_buffer_size, 3024u);
    uint8_t* const grown = tr->send_buffer;
    ASSERT_EQ(ensure_send_buffer_size(tr, 100), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tr->send_buffer, grown);
    EXPECT_EQ(tr->send_buffer_size, 3024u);
    // A request larger than the buffer is refused by its encoder.
    const tracker_command_t set_data = {"set data", 1110, TRACKER_TIMEOUT_DEFAULT_US, 0, false, true};
    Bytes payload(5000, 1);
    const ktp_request_arg_t args[] = {{payload.size(), 0, 0.0, payload.data()}};
    EXPECT_EQ(tracker_run_command(tr, set_data, args, nullptr, nullptr), TRACKER_ERROR_INTERNAL);
    ASSERT_EQ(ensure_send_buffer_size(tr, payload.size()), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_run_command(tr, set_data, args, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
}

TEST_P(Requests, AVersionGateSendsNothing) {
    const tracker_command_t newer = {"newer", 1700, TRACKER_TIMEOUT_DEFAULT_US, 0x10008, true, true};
    const size_t sent = t.sim().requests().size();
    EXPECT_EQ(tracker_run_command(t.tracker(), newer, nullptr, nullptr, nullptr), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(t.sim().requests().size(), sent);
}

// ----------------------------------------------------------- dropped links

TEST_P(Requests, DroppingTheConnectionMidCommandFailsIt) {
    t.sim().set_silent(1700);
    std::thread device([&] {
        sim_tracker::wait_until([&] { return !t.sim().requests(1700).empty(); }, 2000);
        t.sim().drop_connections();
    });
    const auto start = clock_type::now();
    EXPECT_EQ(get_name(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(2500));
    device.join();
    // Later commands fail the same way until the creator reconnects.
    EXPECT_EQ(get_name(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    t.sim().clear_faults();
    EXPECT_EQ(get_name(), TRACKER_ERROR_NO_ERROR);
}

TEST_P(Requests, DroppingTheConnectionMidStreamFailsTheDataPump) {
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 1200);
    t.sim().close_after_rows(300);
    ASSERT_EQ(tracker_gaze_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    tracker_error_t last = TRACKER_ERROR_NO_ERROR;
    EXPECT_TRUE(t.pump_until([&] { return last != TRACKER_ERROR_NO_ERROR; }, 5000, &last));
    EXPECT_EQ(last, TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_GT(t.records().gaze.size(), 0u);
    EXPECT_EQ(tracker_process_data(t.tracker()), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_gaze_stop(t.tracker()), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_reconnect(t.tracker(), nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace tracker_test
