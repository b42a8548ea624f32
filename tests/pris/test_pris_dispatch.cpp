// The request dispatcher, the command handlers and the property adapters, each
// request handed to device_message_handler as the processing step does, over
// the scripted module.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pris/device_dispatch.h"
#include "pris/device_properties.h"
#include "pris/device_subscriptions.h"
#include "pris/support/pris_test_support.h"

namespace pris_test {
namespace {

using kavri_test::fake_platmod;

// Fixture holding one service with one device, and one connected client whose handle stands in as
// the sender of requests. Tests call device_message_handler directly through dispatch, so a
// request is answered synchronously, and the answer stays in response until the next dispatch or
// TearDown frees it.
class dispatch_test : public ::testing::Test {
protected:
    // The order matters: the service is built on the allocator and logger, the device on the
    // service, and the client connects to that device. The handle, the allocation baseline and the
    // cleared logs come last, when the setup has settled.
    void SetUp() override {
        // The scripted module is shared between tests, so results and values left by an earlier
        // test are dropped before the device is created on top of it.
        fake().reset();
        logger = stats.logger();
        service = std::make_unique<test_service>(true, &allocator, &logger);
        service->use_service_handlers();
        device_list_change_data_t change = {0, full_device_report("device-x")};
        ASSERT_TRUE(device_create(service->service(), &change));
        device = service->device();
        service->pass(0);
        first = std::make_unique<test_client>(*service);
        ASSERT_EQ(first->create(1), PRP_ERROR_ENUM_NO_ERROR);
        // The dispatcher works with handles, not ids. The first client to connect has id 0, and
        // log lines name it as client 0, so it is looked up by that id here.
        ASSERT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, 0, &handle));
        // Taken with the client connected and no response held. A later live count equals this
        // number only after the response of the last dispatch has been freed.
        baseline = allocator.live();
        fake().reset();  // the call log starts with the test
        stats.clear();
    }
    // Members are destroyed after TearDown returns, so the service and its allocator still exist
    // here to take back the copies that the last response owns.
    void TearDown() override { message_pool_free_owned_data(&service->service()->allocator, &response); }
    // One request through the dispatcher; the response stays for the checks.
    bool dispatch(const prp_message_t& request) {
        // The previous answer may own allocated copies. They must go before prp_init_message
        // overwrites the pointers, or they would leak and upset the comparison with baseline.
        message_pool_free_owned_data(&service->service()->allocator, &response);
        prp_init_message(&response);
        // True means that response holds an answer to send, even when that answer carries an
        // error; false means that the request gets no answer at all.
        return device_message_handler(&request, device, handle, &response);
    }
    // Sends a command and returns the error from its answer. The transaction id 7 and the command
    // must both come back, which ties the answer to the request. The checks are EXPECT because
    // ASSERT needs a function returning void. An empty fill leaves the request payload as
    // command_request made it.
    prp_error_enum_t command(prp_command_enum_t command, const std::function<void(prp_command_request_union_t&)>& fill = {}) {
        prp_message_t request = command_request(7, command);
        if (fill) fill(request.payload.command_request.request);
        EXPECT_TRUE(dispatch(request));
        EXPECT_EQ(response.transaction_id, 7u);
        EXPECT_EQ(response.operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
        EXPECT_EQ(response.payload.command_response.command, command);
        return response.payload.command_response.error;
    }
    // Returns only the error; the property value itself stays in response and is read through
    // value() before the next dispatch.
    prp_error_enum_t get(prp_property_enum_t property) {
        prp_message_t request;
        prp_init_message(&request);
        request.transaction_id = 8;
        request.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
        request.payload.property_get_request.property = property;
        EXPECT_TRUE(dispatch(request));
        EXPECT_EQ(response.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
        EXPECT_EQ(response.payload.property_get_response.property, property);
        return response.payload.property_get_response.error;
    }
    // Unlike command, this calls fill without testing it, so a set must be given a function:
    // calling an empty std::function throws.
    prp_error_enum_t set(prp_property_enum_t property, const std::function<void(prp_property_union_t&)>& fill) {
        prp_message_t request;
        prp_init_message(&request);
        request.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
        request.payload.property_set_request.property = property;
        fill(request.payload.property_set_request.value);
        EXPECT_TRUE(dispatch(request));
        EXPECT_EQ(response.operation, PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE);
        return response.payload.property_set_response.error;
    }
    // This and value() return references into response. They are good until the next dispatch, and
    // only the one that matches the operation just sent names the union member in use.
    const prp_command_response_union_t& answer() const { return response.payload.command_response.response; }
    const prp_property_union_t& value() const { return response.payload.property_get_response.value; }
    // Gives the arguments of the latest call as text separated by spaces, such as "0.25 0.5". The
    // "<not called>" text makes a comparison fail readably instead of reading the back of an empty
    // list.
    std::string arguments_of(const std::string& function) {
        const auto found = fake().calls_of(function);
        return found.empty() ? "<not called>" : found.back().arguments;
    }

    // Members are destroyed in reverse order, so the client goes first, then the service, and the
    // logger, statistics and allocator that the service points to outlive it. Keep this order when
    // adding members.
    counting_allocator allocator;
    statistics_recorder stats;
    pris_statistics_logger_t logger;
    std::unique_ptr<test_service> service;
    // Borrowed from the service, which owns it; the fixture does not free it.
    device_t* device = nullptr;
    std::unique_ptr<test_client> first;
    // The command handle of first. It keeps its value after that client is gone, which
    // a_gone_client_is_dropped_without_an_answer relies on.
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    int baseline = 0;
    prp_message_t response = {};
};

// --- the error map ----------------------------------------------------------------------

TEST(error_map, every_module_error_and_one_beyond) {
    // Module codes on the left, protocol errors on the right. Codes 5 and 6 come out as NO_ERROR,
    // so a module may return a nonzero code and the request still succeeds. Codes outside 0 to 11,
    // here 12, 200 and -1, fall back to INTERNAL, the same as code 1.
    const std::pair<int, prp_error_enum_t> rows[] = {
        {0, PRP_ERROR_ENUM_NO_ERROR},
        {1, PRP_ERROR_ENUM_INTERNAL},
        {2, PRP_ERROR_ENUM_INVALID_PARAMETER},
        {3, PRP_ERROR_ENUM_NOT_SUPPORTED},
        {4, PRP_ERROR_ENUM_NOT_AVAILABLE},
        {5, PRP_ERROR_ENUM_NO_ERROR},
        {6, PRP_ERROR_ENUM_NO_ERROR},
        {7, PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER},
        {8, PRP_ERROR_ENUM_CALIBRATION_INPROGRESS},
        {9, PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED},
        {10, PRP_ERROR_ENUM_OPERATION_FAILED},
        {11, PRP_ERROR_ENUM_UNAUTHORIZED},
        {12, PRP_ERROR_ENUM_INTERNAL},
        {200, PRP_ERROR_ENUM_INTERNAL},
        {-1, PRP_ERROR_ENUM_INTERNAL},
    };
    // The module code is printed on failure, since the expected error alone would not tell rows
    // with the same result apart.
    for (const auto& row : rows)
        EXPECT_EQ(prp_error_enum_from_platmod_error(platmod_error_t(row.first)), row.second) << row.first;
    EXPECT_STREQ(string_from_platmod_error(PLATMOD_ERROR_UNAUTHORIZED), "PLATMOD_ERROR_UNAUTHORIZED");
    // A code without a name is shown in hexadecimal, so 12 appears as 0xc.
    EXPECT_STREQ(string_from_platmod_error(platmod_error_t(12)), "Undefined platmod error (0xc).");
}

// --- the dispatcher ---------------------------------------------------------------------

TEST_F(dispatch_test, field_of_use_is_the_largest_declared_and_reaches_no_module) {
    // The two clients declare 1 and 2. The expected answer 2 rules out both the sum, 3, and the
    // value of the client that asks, 1.
    test_client second(*service);
    ASSERT_EQ(second.create(2), PRP_ERROR_ENUM_NO_ERROR);
    // Drops whatever connecting the second client logged, so that the empty call list below speaks
    // for the get alone.
    fake().reset();
    ASSERT_EQ(get(PRP_PROPERTY_ENUM_FIELD_OF_USE), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(value().field_of_use, 2u);
    EXPECT_TRUE(fake().calls().empty());
}

// This test goes through the transport and the service loop instead of dispatch, because the
// handshake check happens before a request reaches device_message_handler as the fixture calls it.
TEST_F(dispatch_test, requests_before_the_handshake_are_answered_and_the_client_stays) {
    // A bare command connection that sends no device connect request, so the server knows the
    // client but its handshake stays unfinished.
    raw_channel command;
    ASSERT_EQ(command.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    const prp_message_t request = command_request(42, PRP_COMMAND_ENUM_CALIBRATION_CLEAR);
    ASSERT_TRUE(command.send_message(request, false));
    // Reading inside the condition takes in what has arrived after each pass, and the loop ends
    // with the first complete record.
    ASSERT_TRUE(service->pass_until([&] {
        command.read();
        return !command.records().empty();
    }));
    // Copied out before release_records frees the record. Only plain numbers of the copy are read
    // afterwards, so pointers inside it do not matter.
    const prp_message_t answer = *command.records().at(0).message;
    command.release_records();
    EXPECT_EQ(answer.transaction_id, 42u);
    EXPECT_EQ(answer.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    // An invalid-operation answer has no command response to hold an error, so the error code
    // travels as the payload itself.
    EXPECT_EQ(answer.payload.invalid_operation, uint32_t(PRP_ERROR_ENUM_OPERATION_FAILED));
    // The fixture's own client took id 0, so the raw channel is client 1.
    EXPECT_TRUE(service->log().contains("Received message with op PRP_OPERATION_ENUM_COMMAND_REQUEST from client 1 before finalizing handshake"));
    // The early request costs the client nothing but an error answer: the connection stays open
    // and, as the next check shows, the module is not reached.
    EXPECT_FALSE(command.peer_closed);
    EXPECT_EQ(fake().count("platmod_command_calibration_clear"), 0u);
}

// Each row: a request, the error, and what else must hold.
struct dispatch_case {
    const char* name;
    // Performs the request and returns the error. Each row picks it from the union member that its
    // own kind of response uses, which is why the loop cannot read it centrally.
    std::function<prp_error_enum_t(dispatch_test&)> run;
    prp_error_enum_t expected;
    // Runs after run, on the response it left behind; nullptr when the error says enough.
    std::function<void(dispatch_test&)> check;
};

// Makes the protected helpers of dispatch_test public, since the lambdas in the tables reach the
// fixture through a reference and protected access would be refused there. Rows typed on
// dispatch_test cast down to this class, which holds because the tests passing *this are declared
// on dispatch_rows.
class dispatch_rows : public dispatch_test {
public:
    using dispatch_test::command;
    using dispatch_test::get;
    using dispatch_test::set;
    using dispatch_test::dispatch;
    prp_message_t& last() { return response; }
    device_t* the_device() { return device; }
    statistics_recorder& statistics() { return stats; }
    std::string args(const std::string& f) { return arguments_of(f); }
};

TEST_F(dispatch_rows, edge_cases) {
    // The rows share one device and client, so the row that expects no subscriptions stands before
    // the one that starts a stream. Note the different errors for commands that cannot be served:
    // TIMESTAMP_GET is known but gives INTERNAL on this channel, while the reserved number 19 and
    // number 40, past the table, give NOT_SUPPORTED.
    const std::vector<dispatch_case> rows = {
        {"notifications of property 0",
         [](dispatch_test& t) {
             return static_cast<dispatch_rows&>(t).command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
                                                           [](prp_command_request_union_t& r) {
                                                               // Property 0 is accepted without an error, yet no
                                                               // subscription is recorded for it. A client
                                                               // therefore cannot tell from the answer that nothing
                                                               // will be sent.
                                                               r.property_notifications_start.property = PRP_PROPERTY_ENUM_INVALID;
                                                           });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_test& t) { EXPECT_EQ(subscription_count(static_cast<dispatch_rows&>(t).the_device()), 0); }},
        {"an enumeration of another property",
         [](dispatch_test& t) {
             // Built by hand because the fixture has no helper for enumerations. The display area
             // cannot be enumerated, and the check makes sure the request does not fall through to
             // the frequency enumeration of the module.
             prp_message_t r;
             prp_init_message(&r);
             r.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
             r.payload.property_enumeration_request.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
             static_cast<dispatch_rows&>(t).dispatch(r);
             return static_cast<dispatch_rows&>(t).last().payload.property_enumeration_response.error;
         },
         PRP_ERROR_ENUM_NOT_SUPPORTED, [](dispatch_test&) {
             EXPECT_EQ(fake().count("platmod_property_advanced_gaze_output_frequency_enumerate"), 0u);
         }},
        {"a set of exclusive mode",
         [](dispatch_test& t) {
             // The adapter table has a row for this property with no set function, so the
             // dispatcher refuses by itself and the module sees no call.
             return static_cast<dispatch_rows&>(t).set(PRP_PROPERTY_ENUM_EXCLUSIVE_MODE,
                                                       [](prp_property_union_t& v) { v.exclusive_mode.active = true; });
         },
         PRP_ERROR_ENUM_NOT_SUPPORTED, [](dispatch_test&) { EXPECT_TRUE(fake().calls().empty()); }},
        {"TIMESTAMP_GET on the command channel",
         [](dispatch_test& t) { return static_cast<dispatch_rows&>(t).command(PRP_COMMAND_ENUM_TIMESTAMP_GET); },
         PRP_ERROR_ENUM_INTERNAL, [](dispatch_test&) { EXPECT_TRUE(fake().calls().empty()); }},
        {"a reserved command",
         [](dispatch_test& t) { return static_cast<dispatch_rows&>(t).command(prp_command_enum_t(19)); },
         PRP_ERROR_ENUM_NOT_SUPPORTED, nullptr},
        {"a command beyond the table",
         [](dispatch_test& t) { return static_cast<dispatch_rows&>(t).command(prp_command_enum_t(40)); },
         PRP_ERROR_ENUM_NOT_SUPPORTED, nullptr},
        {"a successful stream start",
         [](dispatch_test& t) {
             return static_cast<dispatch_rows&>(t).command(PRP_COMMAND_ENUM_STREAM_START,
                                                           [](prp_command_request_union_t& r) {
                                                               r.stream_start.stream = PRP_STREAM_ENUM_GAZE_POINT;
                                                           });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_test& t) {
             auto& row = static_cast<dispatch_rows&>(t);
             // The answer repeats the stream from the request, so a client can match it to what it
             // asked for.
             EXPECT_EQ(row.last().payload.command_response.response.stream_start.stream, PRP_STREAM_ENUM_GAZE_POINT)
                 << "the stream is echoed";
             EXPECT_EQ(row.statistics().count("velmo.usages.client.gazepoint_subscribed"), 1);
             // Exactly one line: a stream start reports its own usage and nothing else. This holds
             // because the loop clears the statistics before each row.
             EXPECT_EQ(row.statistics().lines().size(), 1u);
         }},
        {"an unknown operation",
         [](dispatch_test& t) {
             prp_message_t r;
             prp_init_message(&r);
             // A stream package is a defined operation but not a request, so it takes the same
             // path as an unknown one.
             r.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
             static_cast<dispatch_rows&>(t).dispatch(r);
             // Checked before the payload is read, since invalid_operation is the union member in
             // use only for this operation.
             EXPECT_EQ(static_cast<dispatch_rows&>(t).last().operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
             return prp_error_enum_t(static_cast<dispatch_rows&>(t).last().payload.invalid_operation);
         },
         PRP_ERROR_ENUM_UNKNOWN_OPERATION, nullptr},
        {"a custom command echoes its id",
         [](dispatch_test& t) {
             // Scripted inside run, not before the loop, because the loop resets the module ahead
             // of each row and would wipe it.
             fake().set_blob("platmod_command_custom_command", fake_platmod::blob_t{{1, 2}, std::nullopt, false, true});
             return static_cast<dispatch_rows&>(t).command(PRP_COMMAND_ENUM_CUSTOM, [](prp_command_request_union_t& r) {
                 r.custom.command_id = 0x55;
             });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_test& t) {
             // The command id comes back in value, apart from the bytes the module returned, which
             // go into data.
             EXPECT_EQ(static_cast<dispatch_rows&>(t).last().payload.command_response.response.custom.value, 0x55u);
         }},
    };
    for (const dispatch_case& row : rows) {
        SCOPED_TRACE(row.name);
        // Calls and statistics start empty for each row, so checks such as an empty call list or a
        // count of 1 are not disturbed by earlier rows.
        fake().reset();
        stats.clear();
        EXPECT_EQ(row.run(*this), row.expected);
        if (row.check) row.check(*this);
    }
    // Checked once after the loop because the log is not cleared between rows.
    EXPECT_TRUE(service->log().contains("Client 0 successfully subscribed to stream PRP_STREAM_ENUM_GAZE_POINT"));
}

TEST_F(dispatch_test, frequencies_are_enumerated_into_at_most_32) {
    std::vector<float> frequencies;
    // Forty values, 30 to 69, eight more than the answer can hold. Element i is 30 + i, so the
    // last one kept, at index 31, must be 61.
    for (int i = 0; i < 40; ++i) frequencies.push_back(float(30 + i));
    fake().set_frequencies(frequencies);
    prp_message_t request;
    prp_init_message(&request);
    request.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
    request.payload.property_enumeration_request.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    ASSERT_TRUE(dispatch(request));
    const prp_property_enumeration_response_t& answer = response.payload.property_enumeration_response;
    EXPECT_EQ(answer.error, PRP_ERROR_ENUM_NO_ERROR);
    // The extra eight are cut off without an error. This is an ASSERT because the next line
    // indexes the last slot.
    ASSERT_EQ(answer.values.advanced_gaze_output_frequency.count, 32);
    EXPECT_EQ(answer.values.advanced_gaze_output_frequency.frequencies[31], 61.0f);
    EXPECT_EQ(stats.count("velmo.usages.client.enumerate_output_frequency"), 1);
}

TEST_F(dispatch_test, a_gone_client_is_dropped_without_an_answer) {
    first->destroy();
    // Destroying the client only ends its side; the server notices during a later pass. The loop
    // runs until the handle can no longer be acquired, so the dispatch below really uses a stale
    // handle.
    ASSERT_TRUE(service->pass_until([&] {
        command_client_t* client = server_acquire_command_client(device->server, handle);
        // Each successful acquire needs its release, here on every round in which the client is
        // still present, or the test itself would keep holding it.
        if (client != nullptr) server_release_client(device->server, CLIENT_TYPE_COMMAND, handle);
        return client == nullptr;
    }));
    // False, not an error answer: there is nobody left to receive one.
    EXPECT_FALSE(dispatch(command_request(1, PRP_COMMAND_ENUM_CALIBRATION_CLEAR)));
    EXPECT_TRUE(service->log().contains("Failed to acquire handle to client, possibly due to disconnect"));
}

// --- command handlers ------------------------------------------------------------------

struct handler_case {
    const char* name;
    prp_command_enum_t command;
    // May be nullptr, in which case the request goes out with its initial payload.
    std::function<void(prp_command_request_union_t&)> fill;
    // Prepares the module for this row. It runs after the reset and before the command.
    std::function<void()> script;
    prp_error_enum_t expected;
    const char* module_function;  // NULL: no module call
    const char* arguments;        // NULL: not checked
    // Receives the answer even when the command failed, which the failed face id enrolment row
    // uses.
    std::function<void(const prp_command_response_union_t&)> check;
};

TEST_F(dispatch_test, command_handlers) {
    // The protocol numbers the eyes 0 both, 1 left, 2 right, while the module uses 0 left, 1
    // right, 2 both. The rows check both directions: selector 1 reaches the module as "0", 0 as
    // "2" and 2 as "1", and a module reply of BOTH is answered as 0, RIGHT as 2. The request and
    // the reported eye differ in these rows, so an echo of the request would fail.
    const char* per_eye = "platmod_command_calibration_collect_data_per_eye_2d";
    // Selector 3 is stopped before the module, but the error depends on the command: collect gives
    // INVALID_PARAMETER and discard gives INTERNAL. An unknown eye coming back from the module, 7,
    // gives INTERNAL after the call was made. Module results ALREADY_SUBSCRIBED and NOT_SUBSCRIBED
    // count as success, as in the error map.
    const std::vector<handler_case> rows = {
        {"collect 2d", PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D,
         [](prp_command_request_union_t& r) { r.calibration_collect_data_2d.point = {0.25f, 0.5f}; }, nullptr,
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_collect_data_2d", "0.25 0.5", nullptr},
        {"discard 3d", PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D,
         [](prp_command_request_union_t& r) { r.calibration_discard_data_3d.point = {1, 2, 3}; }, nullptr,
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_discard_data_3d", "1 2 3", nullptr},
        {"a module ALREADY_SUBSCRIBED is success", PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr,
         [] { fake().set_result("platmod_command_calibration_clear", PLATMOD_ERROR_ALREADY_SUBSCRIBED); },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_clear", nullptr, nullptr},
        {"a module NOT_SUBSCRIBED is success", PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, nullptr,
         [] { fake().set_result("platmod_command_calibration_compute_and_apply", PLATMOD_ERROR_NOT_SUBSCRIBED); },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_compute_and_apply", nullptr, nullptr},
        {"a module error of 12", PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr,
         [] { fake().set_result("platmod_command_calibration_clear", 12); }, PRP_ERROR_ENUM_INTERNAL,
         "platmod_command_calibration_clear", nullptr, nullptr},
        {"per-eye collect, selector 1", PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D,
         [](prp_command_request_union_t& r) { r.calibration_collect_data_per_eye_2d = {1, {0.5f, 0.5f}}; },
         [per_eye] { fake().set_value<platmod_enabled_eye_t>(per_eye, PLATMOD_ENABLED_EYE_BOTH); },
         PRP_ERROR_ENUM_NO_ERROR, per_eye, "0 0.5 0.5",
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.calibration_collect_data_per_eye_2d.eye, 0u); }},
        {"per-eye collect, selector 0 is both eyes", PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D,
         [](prp_command_request_union_t& r) { r.calibration_collect_data_per_eye_2d = {0, {0.5f, 0.5f}}; },
         [per_eye] { fake().set_value<platmod_enabled_eye_t>(per_eye, PLATMOD_ENABLED_EYE_RIGHT); },
         PRP_ERROR_ENUM_NO_ERROR, per_eye, "2 0.5 0.5",
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.calibration_collect_data_per_eye_2d.eye, 2u); }},
        {"per-eye collect, an unknown eye reported", PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D,
         [](prp_command_request_union_t& r) { r.calibration_collect_data_per_eye_2d = {2, {0.5f, 0.5f}}; },
         [per_eye] { fake().set_value<int32_t>(per_eye, 7); }, PRP_ERROR_ENUM_INTERNAL, per_eye, "1 0.5 0.5", nullptr},
        {"per-eye collect, selector 3", PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D,
         [](prp_command_request_union_t& r) { r.calibration_collect_data_per_eye_2d = {3, {0.5f, 0.5f}}; }, nullptr,
         PRP_ERROR_ENUM_INVALID_PARAMETER, nullptr, nullptr, nullptr},
        {"per-eye discard, selector 3", PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D,
         [](prp_command_request_union_t& r) { r.calibration_discard_data_per_eye_2d = {3, {0.5f, 0.5f}}; }, nullptr,
         PRP_ERROR_ENUM_INTERNAL, nullptr, nullptr, nullptr},
        {"per-eye compute", PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, nullptr,
         [] {
             // The request carries no selector here; the module reports which eye it applied. LEFT
             // is 0 in the module and must be answered as 1.
             fake().set_value<platmod_enabled_eye_t>("platmod_command_calibration_compute_and_apply_per_eye",
                                                    PLATMOD_ENABLED_EYE_LEFT);
         },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_compute_and_apply_per_eye", nullptr,
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.calibration_compute_and_apply_per_eye.eye, 1u); }},
        {"custom without the receiver", PRP_COMMAND_ENUM_CUSTOM,
         [](prp_command_request_union_t& r) { r.custom.command_id = 9; },
         [] {
             fake_platmod::blob_t none;
             // The module returns without calling the receiver, so the handler never gets any
             // data. That is INTERNAL even though no module error is scripted.
             none.call = false;
             fake().set_blob("platmod_command_custom_command", none);
         },
         PRP_ERROR_ENUM_INTERNAL, "platmod_command_custom_command", "9 0", nullptr},
        {"custom answered", PRP_COMMAND_ENUM_CUSTOM, [](prp_command_request_union_t& r) { r.custom.command_id = 1; },
         [] { fake().set_blob("platmod_command_custom_command", fake_platmod::blob_t{{5, 6, 7}, std::nullopt, false, true}); }, PRP_ERROR_ENUM_NO_ERROR,
         "platmod_command_custom_command", nullptr,
         [](const prp_command_response_union_t& a) {
             // Guards the index on the next line: a shorter answer ends the check instead of
             // reading past the data.
             ASSERT_EQ(a.custom.data.size, 3u);
             EXPECT_EQ(a.custom.data.data[2], 7);
         }},
        {"a calibration blob of size 0", PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr,
         [] {
             fake_platmod::blob_t empty;
             // Here the receiver is called, but with nothing in it. An empty blob is a valid
             // answer and differs from a receiver that was never called.
             empty.size = 0;
             fake().set_blob("platmod_command_calibration_retrieve", empty);
         },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_retrieve", nullptr,
         [](const prp_command_response_union_t& a) {
             // No copy is made for zero bytes, so the pointer stays null and there is nothing to
             // free.
             EXPECT_EQ(a.calibration_retrieve.data.data, nullptr);
             EXPECT_EQ(a.calibration_retrieve.data.size, 0u);
         }},
        {"face id enrolment status 7", PRP_COMMAND_ENUM_FACE_ID_ENROLL,
         [](prp_command_request_union_t& r) { r.face_id_enroll.value = 3; },
         [] { fake().set_value<uint32_t>("platmod_command_face_id_enroll", 7); }, PRP_ERROR_ENUM_NO_ERROR,
         "platmod_command_face_id_enroll", "3",
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.face_id_enroll.value, 5u); }},
        {"face id enrolment status 2", PRP_COMMAND_ENUM_FACE_ID_ENROLL, nullptr,
         [] { fake().set_value<uint32_t>("platmod_command_face_id_enroll", 2); }, PRP_ERROR_ENUM_NO_ERROR,
         "platmod_command_face_id_enroll", nullptr,
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.face_id_enroll.value, 3u); }},
        {"a failed face id enrolment", PRP_COMMAND_ENUM_FACE_ID_ENROLL, nullptr,
         [] {
             // The module writes a status and fails as well. The answer carries the module's error
             // together with status 5, the value that the unlisted status 7 also gives. In a
             // successful enrolment a listed status goes up by one, so 2 is answered as 3.
             fake().set_value<uint32_t>("platmod_command_face_id_enroll", 1);
             fake().set_result("platmod_command_face_id_enroll", PLATMOD_ERROR_OPERATION_FAILED);
         },
         PRP_ERROR_ENUM_OPERATION_FAILED, "platmod_command_face_id_enroll", nullptr,
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.face_id_enroll.value, 5u); }},
        {"face id enrolment clear", PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR,
         [](prp_command_request_union_t& r) { r.face_id_enroll_clear.value = 44; }, nullptr, PRP_ERROR_ENUM_NO_ERROR,
         "platmod_command_face_id_enroll_clear", "44", nullptr},
        {"force frame sequence", PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE,
         [](prp_command_request_union_t& r) { r.force_frame_sequence.values[0] = 4, r.force_frame_sequence.values[1] = 5; },
         nullptr, PRP_ERROR_ENUM_NO_ERROR, "platmod_command_force_frame_sequence", "4 5", nullptr},
        {"algo box mode", PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE, [](prp_command_request_union_t& r) { r.set_algo_box_mode.mode = 2; },
         nullptr, PRP_ERROR_ENUM_NO_ERROR, "platmod_command_set_algo_box_mode", "2", nullptr},
        {"calibration apply", PRP_COMMAND_ENUM_CALIBRATION_APPLY,
         [](prp_command_request_union_t& r) {
             // Static because the request keeps only a pointer: the bytes must still exist after
             // this lambda returns, when the request is dispatched. The module logs their size, 5.
             static const uint8_t blob[5] = {1, 2, 3, 4, 5};
             r.calibration_apply.data = {blob, sizeof blob};
         },
         nullptr, PRP_ERROR_ENUM_NO_ERROR, "platmod_command_calibration_apply", "5", nullptr},
        {"diagnostic images: 40 are 32", PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, nullptr,
         [] {
             std::vector<fake_platmod::image_t> images(40);
             for (auto& image : images) {
                 image.bytes = {1, 2};
                 // Filling the whole field leaves no terminating zero, so the handler cannot treat
                 // the type as a C string and must bound its copy.
                 std::memset(image.type, 't', sizeof image.type);  // unterminated
             }
             fake().set_diagnostic_images(images);
         },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_diagnostic_images_retrieve", nullptr,
         [](const prp_command_response_union_t& a) {
             // The count is clamped at both ends: 40 images become 32 here, and in the next row a
             // module count of -3 becomes 0. Both are successes.
             ASSERT_EQ(a.diagnostic_images_retrieve.count, 32);
             EXPECT_EQ(a.diagnostic_images_retrieve.images[31].data.size, 2u);
             // The comparison reads up to a terminator, so it passes only if the handler added one
             // behind the unterminated type.
             EXPECT_STREQ(a.diagnostic_images_retrieve.images[31].name, "ttttttttt");
         }},
        {"diagnostic images: a negative count", PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, nullptr,
         [] { fake().set_diagnostic_images({}, -3); }, PRP_ERROR_ENUM_NO_ERROR,
         "platmod_command_diagnostic_images_retrieve", nullptr,
         [](const prp_command_response_union_t& a) { EXPECT_EQ(a.diagnostic_images_retrieve.count, 0); }},
        {"log files: 20 are 16", PRP_COMMAND_ENUM_LOGS_RETRIEVE, nullptr,
         [] {
             std::vector<fake_platmod::log_file_t> files(20);
             for (auto& file : files) {
                 // As with the images, the name has no terminator of its own.
                 std::memset(file.name, 'n', sizeof file.name);
                 file.bytes = {9};
             }
             fake().set_log_files(files);
         },
         PRP_ERROR_ENUM_NO_ERROR, "platmod_command_log_files_retrieve", nullptr,
         [](const prp_command_response_union_t& a) {
             ASSERT_EQ(a.logs_retrieve.count, 16);
             // A name that fills its field is cut to 255 characters and a terminating zero. The
             // last kept file, index 15 of the 20 offered, is checked so that the end of the array
             // is covered.
             EXPECT_EQ(std::strlen(a.logs_retrieve.files[15].name), 255u);
             EXPECT_EQ(a.logs_retrieve.files[15].data.data[0], 9);
         }},
    };
    for (const handler_case& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset first, then script, then send: a script that ran before the reset would be lost,
        // and the call counts below must cover this one command.
        fake().reset();
        if (row.script) row.script();
        EXPECT_EQ(command(row.command, row.fill), row.expected);
        if (row.module_function == nullptr) {
            // Stronger than a zero count for one function: a request refused early must not reach
            // the module in any way.
            EXPECT_TRUE(fake().calls().empty());
        } else {
            // Exactly one call, so a handler that retried or called twice would fail.
            EXPECT_EQ(fake().count(row.module_function), 1u);
            if (row.arguments != nullptr) {
                EXPECT_EQ(arguments_of(row.module_function), row.arguments);
            }
        }
        if (row.check) row.check(answer());
    }
}

// Every copy a handler makes for its answer refused in turn: ALLOCATION_FAILED
// and nothing kept.
TEST_F(dispatch_test, handler_copies_refused_in_turn) {
    // Scripted once for the whole test. No reset happens in the loops below, so each repeated
    // command sees the same blobs, images and files.
    fake().set_blob("platmod_command_calibration_retrieve", fake_platmod::blob_t{{1, 2, 3}, std::nullopt, false, true});
    fake().set_blob("platmod_command_custom_command", fake_platmod::blob_t{{4, 5}, std::nullopt, false, true});
    std::vector<fake_platmod::image_t> images(3);
    for (auto& image : images) image.bytes = {1};
    fake().set_diagnostic_images(images);
    std::vector<fake_platmod::log_file_t> files(2);
    for (auto& file : files) file.bytes = {2, 2};
    fake().set_log_files(files);
    // Each command with the number of copies its answer needs: one for a blob, one for each of the
    // three images and one for each of the two log files. The number bounds the inner loop, so it
    // must follow the scripts above.
    const std::pair<prp_command_enum_t, int> rows[] = {
        {PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, 1},
        {PRP_COMMAND_ENUM_CUSTOM, 1},
        {PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, 3},
        {PRP_COMMAND_ENUM_LOGS_RETRIEVE, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.first));
        for (int refused = 1; refused <= row.second; ++refused) {
            // Counts allocations from here on and refuses that one. For the images, 3 lets two
            // copies succeed and then fails, the case in which a handler has something to undo.
            allocator.refuse_nth(refused);
            EXPECT_EQ(command(row.first), PRP_ERROR_ENUM_ALLOCATION_FAILED) << refused;
            // Zero turns the refusal off again, before anything else allocates.
            allocator.refuse_nth(0);
            // Frees what the failed answer still owns, if anything. A copy that was made but is
            // not reachable from the answer stays live and shows up in the comparison with
            // baseline.
            message_pool_free_owned_data(&service->service()->allocator, &response);
            EXPECT_EQ(allocator.live(), baseline) << "the copies made went";
        }
        // With no refusal the same command succeeds, so the failures came from the allocator
        // alone. The copies of this answer are freed by the next dispatch or by TearDown.
        EXPECT_EQ(command(row.first), PRP_ERROR_ENUM_NO_ERROR);
    }
}

TEST_F(dispatch_test, calibration_start_makes_the_requester_the_owner_and_stop_clears_it) {
    EXPECT_EQ(command(PRP_COMMAND_ENUM_CALIBRATION_START), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(device->calibration_active);
    // The owner is recorded by handle, so that the server can tell later whether a leaving client
    // is the one that started the calibration.
    EXPECT_EQ(device->calibration_owner, handle);
    EXPECT_EQ(stats.count("velmo.usages.client.calibration_start"), 1);
    // The module decides first: while it refuses the stop, the device keeps both the active flag
    // and the owner.
    fake().set_result("platmod_command_calibration_stop", PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(command(PRP_COMMAND_ENUM_CALIBRATION_STOP), PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED);
    EXPECT_TRUE(device->calibration_active) << "a refused stop changes nothing";
    // Takes back only this scripted error, so that the same stop can now succeed.
    fake().clear_result("platmod_command_calibration_stop");
    EXPECT_EQ(command(PRP_COMMAND_ENUM_CALIBRATION_STOP), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_FALSE(device->calibration_active);
    // The flag and the owner are cleared together; a stale owner would tie a later calibration to
    // the wrong client.
    EXPECT_EQ(device->calibration_owner, PRIS_INVALID_HANDLE);
    // The owner's leaving stops a running calibration.
    ASSERT_EQ(command(PRP_COMMAND_ENUM_CALIBRATION_START), PRP_ERROR_ENUM_NO_ERROR);
    // Forgets the stop calls made above, so the count of 1 awaited below can only come from the
    // owner's disconnect.
    fake().reset();
    first->destroy();
    // The disconnect is handled during a pass, not inside destroy, so the service has to run until
    // the stop reaches the module.
    ASSERT_TRUE(service->pass_until([&] { return fake().count("platmod_command_calibration_stop") == 1; }));
}

TEST_F(dispatch_test, a_device_connect_naming_no_subscription_client_fails) {
    // A command connection alone, without the subscription connection that a complete client also
    // opens.
    raw_channel command;
    ASSERT_EQ(command.open(service.get(), device->command_url, TRANSPORT_MODE_PRP_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t unpaired = PRIS_INVALID_HANDLE;
    // Finds the handle of the new connection by its own id, since the fixture's handle belongs to
    // first, which has already finished its handshake.
    ASSERT_TRUE(server_find_client_handle_by_id(device->server, CLIENT_TYPE_COMMAND, command.id, &unpaired));
    prp_message_t response_message;
    prp_init_message(&response_message);
    const prp_message_t request = device_connect_request(1, 1);  // no subscription client 1
    // Called directly, not through dispatch, because the sender is the unpaired client. The
    // pairing fails, so there is no answer to send.
    EXPECT_FALSE(device_message_handler(&request, device, unpaired, &response_message));
    EXPECT_TRUE(service->log().contains("unable to find matching subscription client"));
    // The failed connect does not remove the client by itself. It can still be acquired, and must
    // be released again below.
    command_client_t* client = server_acquire_command_client(device->server, unpaired);
    ASSERT_NE(client, nullptr);
    // A half-done handshake must not count: with this flag set, the client's next commands would
    // be let through.
    EXPECT_FALSE(client->handshake_finished);
    server_release_client(device->server, CLIENT_TYPE_COMMAND, unpaired);
}

// --- property adapters ---------------------------------------------------------------------

struct adapter_case {
    const char* name;
    // Sets the module's values and results after the reset; nullptr when the defaults will do, as
    // in most set rows.
    std::function<void()> script;
    // Takes dispatch_rows itself, so these rows need no cast, unlike those of dispatch_case.
    std::function<prp_error_enum_t(dispatch_rows&)> run;
    prp_error_enum_t expected;
    std::function<void(dispatch_rows&)> check;
};

TEST_F(dispatch_rows, property_adapters) {
    // Reads the bytes the module holds for a property, which shows what a set really wrote. Values
    // are kept under the plain property name, while scripted errors and call counts use the name
    // with _get or _set.
    auto bytes_of = [](const std::string& key) { return fake().bytes_of(key); };
    // Get rows script a module value and check the answer; set rows send a value and check the
    // module's bytes. A module boolean is true only at 1, so a paused value of 2 is answered as
    // false.
    const std::vector<adapter_case> rows = {
        {"display area", [] { fake().set_value<platmod_display_area_t>("platmod_property_display_area", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_DISPLAY_AREA); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) { EXPECT_EQ(t.last().payload.property_get_response.value.display_area.bottom_left.x, 7.0f); }},
        {"NOT_SUPPORTED leaves the value unwritten",
         [] {
             // A real value is scripted along with the error. If the adapter copied it in spite of
             // the error, bottom_left.x would be 7, not the 0 that the response was initialised
             // with.
             fake().set_value<platmod_display_area_t>("platmod_property_display_area", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
             fake().set_result("platmod_property_display_area_get", PLATMOD_ERROR_NOT_SUPPORTED);
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_DISPLAY_AREA); }, PRP_ERROR_ENUM_NOT_SUPPORTED,
         [](dispatch_rows& t) { EXPECT_EQ(t.last().payload.property_get_response.value.display_area.bottom_left.x, 0.0f); }},
        {"device paused is true at 1 only", [] { fake().set_value<platmod_bool_t>("platmod_property_device_paused", 2); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_DEVICE_PAUSED); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) { EXPECT_FALSE(t.last().payload.property_get_response.value.device_paused.paused); }},
        {"remote wake set", nullptr,
         [](dispatch_rows& t) {
             return t.set(PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, [](prp_property_union_t& v) { v.remote_wake_active.active = true; });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [bytes_of](dispatch_rows&) { EXPECT_EQ(bytes_of("platmod_property_remote_wake_active").at(0), 1); }},
        {"enabled eye set 0 is both", nullptr,
         [](dispatch_rows& t) {
             // Uses the same mapping as the per-eye commands: 0, both, is stored in the module as
             // 2, and in the next row 2, right, is stored as 1.
             return t.set(PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t& v) { v.enabled_eye.eye = 0; });
         },
         PRP_ERROR_ENUM_NO_ERROR, [bytes_of](dispatch_rows&) { EXPECT_EQ(bytes_of("platmod_property_enabled_eye").at(0), 2); }},
        {"enabled eye set 2 is the right", nullptr,
         [](dispatch_rows& t) {
             return t.set(PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t& v) { v.enabled_eye.eye = 2; });
         },
         PRP_ERROR_ENUM_NO_ERROR, [bytes_of](dispatch_rows&) { EXPECT_EQ(bytes_of("platmod_property_enabled_eye").at(0), 1); }},
        {"enabled eye get", [] { fake().set_value<platmod_enabled_eye_t>("platmod_property_enabled_eye", PLATMOD_ENABLED_EYE_LEFT); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_ENABLED_EYE); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) { EXPECT_EQ(t.last().payload.property_get_response.value.enabled_eye.eye, 1u); }},
        {"a device name of 100 characters", nullptr,
         [](dispatch_rows& t) {
             // A name longer than the module takes is cut, not refused: of 100 characters, 63
             // bytes arrive and the set still succeeds.
             return t.set(PRP_PROPERTY_ENUM_DEVICE_NAME, [](prp_property_union_t& v) { std::memset(v.device_name.name, 'n', 100); });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [bytes_of](dispatch_rows&) { EXPECT_EQ(bytes_of("platmod_property_device_name").size(), 63u); }},
        {"a device name read back",
         [] {
             char name[PLATMOD_DEVICE_NAME_SIZE];
             // A full block without a terminator. The adapter must add its own, and the name read
             // back is 64 characters long, one more than a set passes on.
             std::memset(name, 'd', sizeof name);  // unterminated
             fake().set_bytes("platmod_property_device_name", name, sizeof name);
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_DEVICE_NAME); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) { EXPECT_EQ(std::strlen(t.last().payload.property_get_response.value.device_name.name), 64u); }},
        {"display id set when its get fails",
         [] { fake().set_result("platmod_property_display_id_get", PLATMOD_ERROR_INTERNAL); },
         [](dispatch_rows& t) {
             // A set of the display id starts by reading the current block. When that read fails,
             // its error is returned and nothing is written.
             return t.set(PRP_PROPERTY_ENUM_DISPLAY_ID, [](prp_property_union_t& v) { std::strcpy(v.display_id.id, "two"); });
         },
         PRP_ERROR_ENUM_INTERNAL, [](dispatch_rows&) { EXPECT_EQ(fake().count("platmod_property_display_id_set"), 0u); }},
        {"display id set keeps only the new text",
         [] {
             platmod_display_id_t old;
             // The old block is filled to the end, so bytes of it that survive the set are visible
             // as 'o'.
             std::memset(old.text, 'o', sizeof old.text);
             fake().set_value("platmod_property_display_id", old);
         },
         [](dispatch_rows& t) {
             return t.set(PRP_PROPERTY_ENUM_DISPLAY_ID, [](prp_property_union_t& v) { std::strcpy(v.display_id.id, "two"); });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [bytes_of](dispatch_rows&) {
             const std::vector<uint8_t> block = bytes_of("platmod_property_display_id");
             // The whole fixed-size block is written, not only the text, and the size is asserted
             // before byte 200 is read.
             ASSERT_EQ(block.size(), size_t(PLATMOD_DISPLAY_ID_SIZE));
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), "two");
             // The string comparison stops at the first zero and would miss old text behind it.
             // Byte 200 was 'o' before, so a zero shows that the rest was cleared.
             EXPECT_EQ(block[200], 0);
         }},
        {"face id state",
         [] {
             // This property is put together from two module reads. The status goes up by one, 4
             // to 5, as in enrolment, and the parameters pass unchanged. If the parameters fail,
             // as in the next row, the whole get fails with that error.
             fake().set_value<platmod_face_id_status_t>("platmod_property_face_id_status", 4);
             fake().set_value<platmod_face_id_parameters_t>("platmod_property_face_id_parameters", {21});
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_FACE_ID_STATE); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) {
             EXPECT_EQ(t.last().payload.property_get_response.value.face_id_state.state, 5u);
             EXPECT_EQ(t.last().payload.property_get_response.value.face_id_state.parameters, 21u);
         }},
        {"face id state when the parameters fail",
         [] { fake().set_result("platmod_property_face_id_parameters_get", PLATMOD_ERROR_NOT_AVAILABLE); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_FACE_ID_STATE); }, PRP_ERROR_ENUM_NOT_AVAILABLE, nullptr},
        {"face id parameters set", nullptr,
         [](dispatch_rows& t) {
             return t.set(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, [](prp_property_union_t& v) { v.face_id_parameters.value = 77; });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [bytes_of](dispatch_rows&) { EXPECT_EQ(bytes_of("platmod_property_face_id_parameters").at(0), 77); }},
        {"hardware configuration clamped, kind 5",
         [] {
             platmod_hardware_configuration_t c = {};
             // Each count is larger than its array, so a copy that trusted it would run past the
             // end: 9 entries become 4, 100 values become 64 and 41 triples become 40. The markers
             // sit in the last kept places to show that clamping does not lose them.
             c.entry_count = 9;
             c.entries[3].value_count = 100;
             c.entries[3].values[63] = 6.25;
             c.entries[3].values_b[2] = 1.5;
             c.triple_count = 41;
             c.triples[39][2] = 3.5;
             c.kind = 5;
             fake().set_value("platmod_property_hardware_configuration", c);
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) {
             const prp_property_hardware_configuration_t& c = t.last().payload.property_get_response.value.hardware_configuration;
             EXPECT_EQ(c.unit_count, 4);
             EXPECT_EQ(c.units[3].list_count, 64);
             EXPECT_EQ(c.units[3].list[63], 6.25);
             // The module's second value list is not a list of its own in the protocol:
             // values_b[2] comes out as values[17] of the unit.
             EXPECT_EQ(c.units[3].values[17], 1.5);
             EXPECT_EQ(c.triple_count, 40);
             EXPECT_EQ(c.triples[39].values[2], 3.5);
             // An unknown kind, 5, becomes 0 and is not an error. A known one goes up by one, as
             // kind 1 in the next row, which is answered as 2.
             EXPECT_EQ(c.kind, 0u);
         }},
        {"hardware configuration, a negative count",
         [] {
             platmod_hardware_configuration_t c = {};
             // A negative count passes a check against the upper limit alone, so it needs its own
             // clamp to 0.
             c.entry_count = -2;
             c.kind = 1;
             fake().set_value("platmod_property_hardware_configuration", c);
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) {
             EXPECT_EQ(t.last().payload.property_get_response.value.hardware_configuration.unit_count, 0);
             EXPECT_EQ(t.last().payload.property_get_response.value.hardware_configuration.kind, 2u);
         }},
        {"stimulus points: 33 are 32",
         [] {
             platmod_calibration_stimulus_points_t p = {};
             // One more than fits. The count drops to 32, and the marker in point 31 shows that
             // the last kept point is copied in full.
             p.count = 33;
             p.points[31].value9 = 9.5f;
             fake().set_value("platmod_property_calibration_stimulus_points", p);
         },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) {
             const auto& p = t.last().payload.property_get_response.value.calibration_stimulus_points;
             EXPECT_EQ(p.count, 32);
             EXPECT_EQ(p.points[31].value9, 9.5f);
         }},
        {"faults", [] { fake().set_bytes("platmod_property_faults", "lens,fan", 9); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_FAULTS); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) { EXPECT_STREQ(t.last().payload.property_get_response.value.faults.text, "lens,fan"); }},
        {"frequency", [] { fake().set_value<float>("platmod_property_advanced_gaze_output_frequency", 120.5f); },
         [](dispatch_rows& t) { return t.get(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY); }, PRP_ERROR_ENUM_NO_ERROR,
         [](dispatch_rows& t) {
             EXPECT_EQ(t.last().payload.property_get_response.value.advanced_gaze_output_frequency.frequency, 120.5f);
         }},
        {"lens configuration extended set", nullptr,
         [](dispatch_rows& t) {
             return t.set(PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,
                          [](prp_property_union_t& v) { v.lens_configuration_extended.values[11] = 11.5f; });
         },
         PRP_ERROR_ENUM_NO_ERROR,
         [bytes_of](dispatch_rows&) {
             platmod_lens_configuration_extended_t lens;
             const std::vector<uint8_t> b = bytes_of("platmod_property_lens_configuration_extended");
             // The size must match before the bytes are copied into the structure; a shorter block
             // would be read past its end.
             ASSERT_EQ(b.size(), sizeof lens);
             // Copied instead of cast, since a byte buffer is not an object of this type.
             std::memcpy(&lens, b.data(), sizeof lens);
             EXPECT_EQ(lens.values[11], 11.5f);
         }},
    };
    for (const adapter_case& row : rows) {
        SCOPED_TRACE(row.name);
        // The reset also clears values written by earlier set rows, so a check on bytes_of cannot
        // pass on old data.
        fake().reset();
        if (row.script) row.script();
        EXPECT_EQ(row.run(*this), row.expected);
        if (row.check) row.check(*this);
    }
}

// Every property the dispatcher reads or writes has its adapter, and only
// those the Part names.
TEST(property_adapter_table, gets_and_sets) {
    size_t count = 0;
    const prp_property_adapter_t* rows = prp_property_adapters(&count);
    int gets = 0, sets = 0;
    for (size_t i = 0; i < count; ++i) {
        // A comparison adds 1 or 0, so each row counts once for a get and once for a set,
        // independently.
        gets += rows[i].get != nullptr;
        sets += rows[i].set != nullptr;
    }
    // These totals are fixed on purpose of the check: adding or removing an adapter function fails
    // here until the number is changed with it.
    EXPECT_EQ(gets, 20);
    EXPECT_EQ(sets, 11);
    // The dispatcher answers this property from what the clients declared, without the module, so
    // a lookup finds no adapter.
    EXPECT_EQ(prp_property_adapter(PRP_PROPERTY_ENUM_FIELD_OF_USE), nullptr);
    // This one has a row, which the dereference relies on, but only for reading; the refused set
    // in edge_cases goes with it.
    EXPECT_EQ(prp_property_adapter(PRP_PROPERTY_ENUM_EXCLUSIVE_MODE)->set, nullptr);
}

}  // namespace
}  // namespace pris_test
