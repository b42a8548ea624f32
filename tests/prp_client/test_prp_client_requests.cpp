// The request family: what each sends, what it returns, and how the wait ends.
#include "prp_client/prp_client_fixture.h"

namespace prp_client_test {
namespace {

using client_requests = client_test;

// Passed as the context of the callbacks below. value and response mean something only once a
// callback has run, so tests look at calls or at the request's result first.
struct received {
    int calls = 0;
    prp_property_union_t value;
    std::vector<float> frequencies;
    prp_command_response_union_t response;
};

void on_value(const prp_property_union_t* value, void* context) {
    auto* r = static_cast<received*>(context);
    ++r->calls;
    r->value = *value;
}

// Runs once for each value in the list, with that value in the first entry, so the vector ends up
// in the order of delivery.
void on_frequency(const prp_enumerable_property_union_t* value, void* context) {
    auto* r = static_cast<received*>(context);
    ++r->calls;
    r->frequencies.push_back(value->advanced_gaze_output_frequency.frequencies[0]);
}

void on_response(const prp_command_response_union_t* response, void* context) {
    auto* r = static_cast<received*>(context);
    ++r->calls;
    r->response = *response;
}

// One member of the family, how its request looks on the wire and what its
// callback must see.
struct request_kind {
    const char* name;
    prp_operation_enum_t operation;
    // Signed and 64 bits wide, so that -1 stands apart from every 32-bit command number.
    int64_t command;  // -1: not a command request
    uint32_t id;      // the identifier in the request's first word
    std::function<prp_error_enum_t(prp_client_t*, received*)> call;
    bool has_callback;
};

// One table serves both the success test and the error test, so a request added here is covered by
// both. Starts and stops of the same family use different identifiers, which makes a mixed-up pair
// visible.
std::vector<request_kind> request_kinds() {
    const auto C = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    return {
        {"stream_start", C, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE,
         [](prp_client_t* c, received*) { return prp_client_stream_start(c, PRP_STREAM_ENUM_ADVANCED_GAZE); }, false},
        {"stream_stop", C, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_ORIGIN,
         [](prp_client_t* c, received*) { return prp_client_stream_stop(c, PRP_STREAM_ENUM_GAZE_ORIGIN); }, false},
        {"compound_stream_start", C, PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         [](prp_client_t* c, received*) {
             return prp_client_compound_stream_start(c, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
         }, false},
        {"compound_stream_stop", C, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP,
         PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
         [](prp_client_t* c, received*) {
             return prp_client_compound_stream_stop(c, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED);
         }, false},
        {"custom_stream_start", C, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 77,
         [](prp_client_t* c, received*) { return prp_client_custom_stream_start(c, 77); }, false},
        {"custom_stream_stop", C, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 78,
         [](prp_client_t* c, received*) { return prp_client_custom_stream_stop(c, 78); }, false},
        {"property_notification_start", C, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
         PRP_PROPERTY_ENUM_DEVICE_NAME,
         [](prp_client_t* c, received* r) {
             return prp_client_property_notification_start(c, PRP_PROPERTY_ENUM_DEVICE_NAME, on_value, r);
         }, true},
        {"property_notification_stop", C, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP,
         PRP_PROPERTY_ENUM_CALIBRATION_ID,
         [](prp_client_t* c, received*) {
             return prp_client_property_notification_stop(c, PRP_PROPERTY_ENUM_CALIBRATION_ID);
         }, false},
        {"property_get", PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, -1, PRP_PROPERTY_ENUM_DEVICE_NAME,
         [](prp_client_t* c, received* r) {
             return prp_client_property_get(c, PRP_PROPERTY_ENUM_DEVICE_NAME, on_value, r);
         }, true},
        {"property_set", PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST, -1, PRP_PROPERTY_ENUM_ENABLED_EYE,
         [](prp_client_t* c, received*) {
             prp_property_union_t value;
             std::memset(&value, 0, sizeof value);
             value.enabled_eye.eye = 2;
             return prp_client_property_set(c, PRP_PROPERTY_ENUM_ENABLED_EYE, &value);
         }, false},
        {"property_enumerate", PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST, -1,
         PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](prp_client_t* c, received* r) {
             return prp_client_property_enumerate(c, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                  on_frequency, r);
         }, true},
        {"command", C, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, 1,
         [](prp_client_t* c, received* r) {
             prp_command_request_union_t request;
             std::memset(&request, 0, sizeof request);
             // The eye is the request's first word, which is why this entry has identifier 1. The
             // success test makes the server answer with eye 2, so a request merely echoed back
             // would not pass.
             request.calibration_collect_data_per_eye_2d = {1, {0.25f, 0.75f}};
             return prp_client_command(c, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, &request,
                                       on_response, r);
         }, true},
    };
}

// Reads the word that says what a request is about. All three property requests are read through
// the get request's member, which relies on each of them having the property at that place; a new
// operation laid out differently needs its own branch.
uint32_t first_word(const prp_message_t& m) {
    uint32_t word;
    if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        std::memcpy(&word, &m.payload.command_request.request, sizeof word);
    } else {
        std::memcpy(&word, &m.payload.property_get_request.property, sizeof word);
    }
    return word;
}

TEST_P(client_requests, every_kind_succeeds_with_what_it_sent) {
    prp_property_union_t name;
    std::memset(&name, 0, sizeof name);
    std::snprintf(name.device_name.name, sizeof name.device_name.name, "tracker one");
    // Planted before the requests run, so that get and notification start both have a name to
    // deliver.
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, name);
    runtime->set_frequencies({60.f, 120.f, 250.f});
    fake::rule_t eye;
    eye.command = PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D;
    eye.edit = [](const prp_message_t&, prp_message_t& r) {
        r.payload.command_response.response.calibration_collect_data_per_eye_2d.eye = 2;
    };
    runtime->add_rule(eye);
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);

    // The ids must run without gaps. Twelve kinds follow the connect, so they take 2 through 13.
    uint32_t transaction = 1;
    for (const request_kind& kind : request_kinds()) {
        SCOPED_TRACE(kind.name);
        received r;
        EXPECT_EQ(kind.call(client, &r), PRP_ERROR_ENUM_NO_ERROR);
        const auto requests = runtime->requests_on(fake::COMMAND);
        ASSERT_FALSE(requests.empty());
        const prp_message_t& m = requests.back().message;
        EXPECT_EQ(m.transaction_id, ++transaction);  // DEVICE_CONNECT took 1
        EXPECT_EQ(m.operation, kind.operation);
        if (kind.command >= 0) {
            EXPECT_EQ(m.payload.command_request.command, uint32_t(kind.command));
        }
        EXPECT_EQ(first_word(m), kind.id);
        // Checks both directions: a kind without a callback must leave the count at zero.
        EXPECT_EQ(r.calls > 0, kind.has_callback);
    }

    // What the callbacks and the server saw.
    received r;
    ASSERT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_DEVICE_NAME, on_value, &r), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(r.value.device_name.name, "tracker one");
    // Cleared between requests, so that a value left by the previous one cannot satisfy the next
    // comparison.
    r = received();
    // Starting a notification delivers the property's present value within the call, without
    // waiting for a change.
    ASSERT_EQ(prp_client_property_notification_start(client, PRP_PROPERTY_ENUM_DEVICE_NAME, on_value, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(r.value.device_name.name, "tracker one");
    r = received();
    ASSERT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            on_frequency, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.frequencies, (std::vector<float>{60.f, 120.f, 250.f}));
    r = received();
    ASSERT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_ENABLED_EYE, on_value, &r), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.value.enabled_eye.eye, 2u);  // the set reached the server whole
    r = received();
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.calibration_collect_data_per_eye_2d = {1, {0.25f, 0.75f}};
    ASSERT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, &request,
                                 on_response, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.response.calibration_collect_data_per_eye_2d.eye, 2u);
    const auto sent = runtime->requests_on(fake::COMMAND).back().message.payload.command_request.request;
    EXPECT_EQ(sent.calibration_collect_data_per_eye_2d.point.y, 0.75f);
}

TEST_P(client_requests, command_without_request_or_callback) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    const auto m = runtime->requests_on(fake::COMMAND).back().message;
    // A null request goes out as an all-zero one. The whole union is compared, so stale bytes from
    // an earlier request or from the stack would show.
    prp_command_request_union_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&m.payload.command_request.request, &zero, sizeof zero), 0);

    fake::rule_t busy;
    busy.command = PRP_COMMAND_ENUM_CALIBRATION_STOP;
    busy.error = PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
    runtime->add_rule(busy);
    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED);
}

// All requests run on one client, 18 error codes times 12 kinds, so this also shows that an error
// answer leaves the connection usable for the next request.
TEST_P(client_requests, every_error_a_response_carries_is_returned) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const auto kinds = request_kinds();
    for (uint32_t e = 1; e <= 19; ++e) {
        if (e == 17) continue;  // reserved
        const auto error = prp_error_enum_t(e);
        runtime->clear_rules();
        for (const request_kind& kind : kinds) {
            fake::rule_t rule;
            rule.operation = kind.operation;
            rule.command = kind.command;
            rule.error = error;
            runtime->add_rule(rule);
        }
        for (const request_kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " " + string_from_prp_error_enum(error));
            received r;
            EXPECT_EQ(kind.call(client, &r), error);
            // An error answer must not reach the callback, whose data would mean nothing.
            EXPECT_EQ(r.calls, 0);
        }
        char logged[64];
        // The code is logged as eight hex digits, so 19 appears as 00000013.
        std::snprintf(logged, sizeof logged, "%s (%08x)|PRP", string_from_prp_error_enum(error), e);
        EXPECT_TRUE(log.contains(logged)) << logged;
    }
}

TEST_P(client_requests, refused_arguments_send_nothing) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const size_t before = runtime->requests().size();
    received r;
    // A missing callback gives INVALID_PARAMETER for get but INTERNAL for enumerate, so callers
    // cannot test for one common code. A property that cannot be enumerated gives NOT_SUPPORTED.
    EXPECT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(prp_client_property_set(client, PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_DEVICE_NAME, on_frequency, &r),
              PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(r.calls, 0);
    // Let the fake catch up with anything that might have been sent.
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->requests().size(), before + 1);
    // Id 2 directly after the connect shows that the refused calls took no transaction id either.
    EXPECT_EQ(runtime->requests().back().message.transaction_id, 2u);
}

TEST_P(client_requests, enumeration_lists) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    received r;
    // An empty list is a success without a single callback.
    runtime->set_frequencies({});
    EXPECT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            on_frequency, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.calls, 0);

    std::vector<float> full;
    // The values 1 to 32 are all different, so a lost, repeated or reordered entry changes the
    // result.
    for (int i = 0; i < 32; ++i) full.push_back(float(i + 1));
    runtime->set_frequencies(full);
    EXPECT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            on_frequency, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.frequencies, full);

    // An answer about another property is not this request's answer.
    r = received();
    fake::rule_t other;
    other.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
    // The transaction id and the operation still match, so only the comparison of the property can
    // reject this answer. It has to do so before the callback runs.
    other.edit = [](const prp_message_t&, prp_message_t& response) {
        response.payload.property_enumeration_response.property = PRP_PROPERTY_ENUM_INVALID;
        response.payload.property_enumeration_response.values.invalid.count = 0;
    };
    runtime->add_rule(other);
    EXPECT_EQ(prp_client_property_enumerate(client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            on_frequency, &r),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(r.calls, 0);
}

// An answer for another transaction, another operation or another command is
// not taken; on the in-process path its message is still released.
TEST_P(client_requests, mismatched_answers_are_not_taken) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    // Each edit spoils one thing the client compares and leaves the others right, so each
    // comparison is tested alone. The changed id lies ahead of the request's own; an id from an
    // earlier request is another case, tested in late_answer_is_passed_over.
    const std::function<void(const prp_message_t&, prp_message_t&)> edits[] = {
        [](const prp_message_t& q, prp_message_t& r) { r.transaction_id = q.transaction_id + 7; },
        [](const prp_message_t&, prp_message_t& r) { r.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE; },
        [](const prp_message_t&, prp_message_t& r) { r.payload.command_response.command = PRP_COMMAND_ENUM_STREAM_STOP; },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        runtime->clear_rules();
        fake::rule_t rule;
        rule.command = PRP_COMMAND_ENUM_CUSTOM;
        rule.edit = edits[i];
        runtime->add_rule(rule);
        received r;
        EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CUSTOM, nullptr, on_response, &r),
                  PRP_ERROR_ENUM_INTERNAL);
        EXPECT_EQ(r.calls, 0);
        // The client goes on with the next request.
        EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    }
    if (in_process()) {
        // A refused answer is a record too, and the server can free it only after the client gives
        // it back.
        EXPECT_EQ(runtime->outstanding(), 0);
        EXPECT_EQ(runtime->released(), 7);  // connect, three refused answers, three good ones
    }
}

TEST_P(client_requests, silent_server_times_out_calling_the_wait_callback) {
    short_timeouts(300'000);
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t silent;
    silent.command = PRP_COMMAND_ENUM_STREAM_START;
    silent.silent = true;
    runtime->add_rule(silent);

    // Connecting may already have called the callback, so the count starts again here.
    waits = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound catches a client that gives up early, and the upper one is loose for slow
    // machines. 300 ms hold six slices of 50 ms, so asking for four leaves room for slices that
    // run long.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_GE(waits.load(), 4);  // once every 50 ms slice
    // A failed request leaves the client connected.
    EXPECT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

// A late answer to a request that gave up does not fail the next request.
TEST_P(client_requests, late_answer_is_passed_over) {
    short_timeouts(200'000);
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t late;
    late.command = PRP_COMMAND_ENUM_STREAM_START;
    late.delay = 400ms;
    runtime->add_rule(late);

    // The client gives up after 200 ms and the answer is sent after 400 ms. The connect had id 1
    // and this start has 2, so the stop below, with 3, meets the answer to 2 first and has to read
    // past it.
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // The late answer is in the channel before the next request goes out.
    ASSERT_TRUE(settles([&] { return runtime->pending() == 0; }));
    // Three in a row, because a client that took the stale answer for its own would stay one
    // answer behind on the requests that follow.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    if (in_process()) {
        // The answer nobody waited for must be given back as well, or the server would keep its
        // record.
        EXPECT_TRUE(settles([&] { return runtime->outstanding() == 0; }));
    }
}

TEST_P(client_requests, answer_in_pieces_is_reassembled) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    fake::rule_t split;
    split.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    // Ten bytes are too few to hold a whole answer, so the client must keep them and go on reading
    // until the rest has come.
    split.split_at = 10;
    runtime->add_rule(split);
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    value.calibration_id.id = 4242;
    runtime->set_property(PRP_PROPERTY_ENUM_CALIBRATION_ID, value);
    received r;
    EXPECT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_CALIBRATION_ID, on_value, &r),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.value.calibration_id.id, 4242u);
    if (in_process()) {
        EXPECT_EQ(runtime->outstanding(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(prp_client, client_requests, ::testing::Bool(), mode_name);

using client_framed_requests = client_test;

// Framed requests are written into a send buffer before they go out, so their size matters here.
// In-process records carry pointers to the data instead, which is why this suite leaves that mode
// out.
TEST_P(client_framed_requests, large_request_grows_the_send_buffer_once) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const int before = allocator.allocations.load();
    std::vector<uint8_t> data(20000);
    // The pattern repeats only every 256 bytes, so a piece lost or moved within the data changes
    // the comparison below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.custom = {5, {data.data(), data.size()}};
    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CUSTOM, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->requests_on(fake::COMMAND).back().blob, data);
    // The size doubles until the request fits: 16384 is less than the 20000 bytes of data, 32768
    // is enough. The 16 KiB block is given back when the larger one replaces it, which is the one
    // free counted below.
    EXPECT_EQ(allocator.allocations.load() - before, 2);  // 16 KiB, then 32 KiB
    EXPECT_EQ(allocator.last_size.load(), 32768u);
    EXPECT_EQ(allocator.frees.load(), 1);

    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CUSTOM, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // The grown buffer is kept, so a second request of the same size allocates nothing.
    EXPECT_EQ(allocator.allocations.load() - before, 2);

    // Destroying the client must return whatever it still holds, the grown buffer included. The
    // pointer is cleared because the object is gone after this.
    prp_client_destroy(client);
    client = nullptr;
    EXPECT_EQ(allocator.frees.load(), allocator.allocations.load());
}

TEST_P(client_framed_requests, send_buffer_that_cannot_grow_fails_only_the_request) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    // 10000 bytes do not fit the buffer the client starts with, so the request needs an
    // allocation. It has to fail before sending, since part of a frame would spoil the stream for
    // later requests.
    std::vector<uint8_t> data(10000, 0xAB);
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    request.calibration_apply.data = {data.data(), data.size()};
    allocator.refuse = true;
    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_INTERNAL (00000001)"));
    allocator.refuse = false;
    // A small request on the same connection gets its answer, so the old buffer and the channel
    // survived the failed growth.
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

// Only the framed mode, for the reason given at the first test of this suite.
INSTANTIATE_TEST_SUITE_P(prp_client, client_framed_requests, ::testing::Values(false), mode_name);

}  // namespace
}  // namespace prp_client_test
