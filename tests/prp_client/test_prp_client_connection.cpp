// Connecting, pairing, reconnecting and the peer check of in-process channels.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "prp_client/prp_client_fixture.h"

namespace prp_client_test {
namespace {

// Builds the process name as the request carries it: one 32-bit word for each byte of the short
// program name, then a zero word. The loop stops at 127 characters, so the result has at most 128
// words with the terminator.
std::vector<uint32_t> this_process_name() {
    std::vector<uint32_t> name;
    for (const char* c = program_invocation_short_name; *c != 0 && name.size() < 127; ++c)
        name.push_back(uint8_t(*c));
    name.push_back(0);
    return name;
}

// The handshake runs inside create, so the answer to DEVICE_CONNECT has to be planted first. The
// fields set here are spread over the response, so a copy that stops early or shifts shows in what
// the callback received.
TEST_P(client_test, connects_and_pairs_with_device_connect) {
    prp_command_device_connect_response_t response;
    std::memset(&response, 0, sizeof response);
    std::snprintf(response.build_version, sizeof response.build_version, "runtime 2.5");
    std::snprintf(response.device_info.serial_number, sizeof response.device_info.serial_number, "SN-42");
    response.stream_count = 2;
    response.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    response.streams[1] = PRP_STREAM_ENUM_ADVANCED_GAZE;
    response.geometry_mounting[8] = 77;
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, response);

    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(static_cast<void*>(client), static_cast<void*>(storage->bytes));
    // Called once, inside create, before create handed the pointer out.
    EXPECT_EQ(connected_calls, 1);
    EXPECT_EQ(connected_client, client);
    EXPECT_EQ(out_at_connected, reinterpret_cast<prp_client_t*>(&sentinel));
    EXPECT_STREQ(connect_response.build_version, "runtime 2.5");
    EXPECT_STREQ(connect_response.device_info.serial_number, "SN-42");
    EXPECT_EQ(connect_response.stream_count, 2);
    EXPECT_EQ(connect_response.streams[1], PRP_STREAM_ENUM_ADVANCED_GAZE);
    EXPECT_EQ(connect_response.geometry_mounting[8], 77u);

    const auto requests = runtime->requests_on(fake::COMMAND);
    ASSERT_EQ(requests.size(), 1u);
    const prp_message_t& m = requests[0].message;
    EXPECT_EQ(m.transaction_id, 1u);
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
    EXPECT_EQ(m.payload.command_request.command, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    const prp_command_device_connect_request_t& r = m.payload.command_request.request.device_connect;
    EXPECT_EQ(r.subscriber_id, 100u);  // the fake's first subscription id: the pairing
    EXPECT_EQ(runtime->paired_count(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(r.client_api_version, r.client_api_version + 4),
              (std::vector<uint32_t>{4, 19, 0, 3}));
    EXPECT_EQ(r.process_id, uint32_t(getpid()));
    EXPECT_EQ(requests[0].process_name, this_process_name());
    EXPECT_TRUE(requests[0].blob.empty());  // the process path is sent empty
    EXPECT_EQ(r.field_of_use, 2u);

    // Connected: command and subscription open, timesync not yet.
    EXPECT_EQ(runtime->open_connections(fake::COMMAND), 1);
    EXPECT_EQ(runtime->open_connections(fake::SUBSCRIPTION), 1);
    EXPECT_EQ(runtime->accepted(fake::TIMESYNC), 0);
}

// GoogleTest applies an instantiation to the whole suite wherever its tests stand, so the
// client_test cases further down also run in both modes. False is the framed mode, true the
// in-process one.
INSTANTIATE_TEST_SUITE_P(prp_client, client_test, ::testing::Bool(), mode_name);

using client_framed = client_test;

// Appends one word with its low byte first, whatever the host's byte order: 100 becomes 64 00 00
// 00 in hex.
void put(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(word >> (8 * i)));
}

// The DEVICE_CONNECT frame, word by word.
TEST_P(client_framed, device_connect_frame_on_the_wire) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const auto requests = runtime->requests_on(fake::COMMAND);
    ASSERT_EQ(requests.size(), 1u);

    const std::vector<uint32_t> name = this_process_name();
    const uint32_t name_bytes = uint32_t(name.size() * 4);
    std::vector<uint8_t> body;
    // A block's size word counts itself: 12 covers three words, 8 covers two, and an empty tail is
    // 4, just its own size word.
    for (uint32_t w : {12u, 1u, 9u, 4u}) put(body, w);  // header block: size, id 1, COMMAND_REQUEST; empty tail
    for (uint32_t w : {8u, 1u, 4u}) put(body, w);       // operation block: DEVICE_CONNECT; empty tail
    // Sixteen words, hence 64. The process name is given as a byte count and an offset into the
    // tail, and the offset is 4 because the tail's own size word comes first.
    const uint32_t block[16] = {64,  100, 0, 4, 0, 0,  // size, subscriber id, reserved list and blob
                                4,   19,  0, 3,        // client API version
                                0,   0,                // process path: empty blob
                                name_bytes, 4,         // process name: count, first in the tail
                                uint32_t(getpid()), 2};
    for (uint32_t w : block) put(body, w);
    put(body, 4 + name_bytes);  // the tail: its size, then the name
    for (uint32_t c : name) put(body, c);
    put(body, 0);  // terminator

    // Three words precede the body: a constant, the body's length without these three words, and
    // that length XORed with the constant. With a 7-character process name the body is 16 + 12 +
    // 64 + 36 + 4 = 132 bytes, so the whole frame is 144.
    std::vector<uint8_t> frame;
    put(frame, 0x5052504B);
    put(frame, uint32_t(body.size()));
    put(frame, uint32_t(body.size()) ^ 0x5052504B);
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_EQ(requests[0].frame, frame);
}

// The runtime's command socket is what discovery finds; its internal endpoints are not.
TEST_P(client_framed, discovery_finds_the_runtime_and_connects_to_it) {
    std::vector<std::string> urls;
    ASSERT_EQ(prp_client_enumerate_devices(
                  log.setup(), [](const char* url, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(url); },
                  &urls),
              PRP_ERROR_NO_ERROR);
    ASSERT_EQ(urls, (std::vector<std::string>{"kavri-prp://fake-runtime"}));
    std::snprintf(config.url, sizeof config.url, "%s", urls[0].c_str());
    EXPECT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
}

// The values are microseconds, read straight from the client object. A request waits up to 30 s
// for its answer in slices of 50 ms, which makes 600 slices before it gives up.
TEST_P(client_framed, deadlines_default_to_the_protocol_values) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    const prp_client_timeouts_t& t = client->timeouts;
    EXPECT_EQ(t.channel_open_us, 1'000'000);
    EXPECT_EQ(t.send_us, 1'000'000);
    EXPECT_EQ(t.response_us, 30'000'000);
    EXPECT_EQ(t.response_slice_us, 50'000);
    EXPECT_EQ(t.timesync_send_us, 100'000);
    EXPECT_EQ(t.timesync_wait_us, 1'000'000);
}

// client_framed is another name for the same fixture, which gives these tests a suite of their own
// that runs only with false. The frame test needs bytes on a wire, and in-process channels pass
// pointers instead.
INSTANTIATE_TEST_SUITE_P(prp_client, client_framed, ::testing::Values(false), mode_name);

// The size is checked before anything else happens: one byte too few gives INVALID_PARAMETER with
// no log line and no callback, and the out pointer and the first storage byte keep their values.
TEST_P(client_test, memory_one_byte_short_is_refused_untouched) {
    prp_client_t* result = reinterpret_cast<prp_client_t*>(&sentinel);
    std::memset(storage->bytes, 0x5A, sizeof storage->bytes);
    EXPECT_EQ(prp_client_create(&result, storage->bytes, sizeof(prp_client_t) - 1, &config, log.setup(),
                                allocator.triple(), on_connected, this),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(result, reinterpret_cast<prp_client_t*>(&sentinel));
    EXPECT_EQ(storage->bytes[0], 0x5A);
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(connected_calls, 0);
}

// Every way the connection sequence can fail: 3, no callback, nothing left open.
TEST_P(client_test, failed_connection_sequences) {
    short_timeouts(300'000);
    // arrange changes the fake or the client's configuration before the fake starts. Since create
    // returns CONNECTION_FAILED for every row, the text in logged is where a more specific cause
    // can be told apart.
    struct failure {
        const char* what;
        std::function<void(fake&, prp_client_config_t&)> arrange;
        const char* logged;
    };
    // The over-long endpoint URL is 15 characters of scheme plus 113 more, 128 in all, which is
    // one past the limit.
    const failure failures[] = {
        {"unknown scheme", [](fake&, prp_client_config_t& c) { std::snprintf(c.url, sizeof c.url, "kprp-tcp://127.0.0.1"); },
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"nobody listening", [](fake& f, prp_client_config_t&) { f.stop(); },
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"no subscription endpoint announced", [](fake& f, prp_client_config_t&) { f.announced_subscription_url = ""; },
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"endpoint URL over 127 characters",
         [](fake& f, prp_client_config_t&) { f.announced_timesync_url = "prp-internal://" + std::string(113, 't'); },
         "longer than 127 characters"},
        {"response with an error",
         [](fake& f, prp_client_config_t&) {
             prp_command_device_connect_response_t r;
             std::memset(&r, 0, sizeof r);
             f.set_connect_response(PRP_ERROR_ENUM_VERSION_MISMATCH, r);
         },
         "PRP_ERROR_ENUM_VERSION_MISMATCH (00000009)"},
        {"no response", [](fake& f, prp_client_config_t&) {
             fake::rule_t rule;
             rule.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
             rule.silent = true;
             f.add_rule(rule);
         },
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"response for another transaction", [](fake& f, prp_client_config_t&) {
             fake::rule_t rule;
             rule.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
             // The first request has transaction id 1, so an answer with 5 cannot belong to it.
             // The exchange logs INTERNAL, while create still returns CONNECTION_FAILED.
             rule.edit = [](const prp_message_t&, prp_message_t& response) { response.transaction_id = 5; };
             f.add_rule(rule);
         },
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.what);
        runtime = std::make_unique<fake>(command_url());
        f.arrange(*runtime, config);
        if (std::string(f.what) != "nobody listening") {
            ASSERT_TRUE(runtime->start());
        }
        serve();
        // The fixture is shared by all rows, so a callback count or a log line left from an
        // earlier row could decide the checks of this one.
        connected_calls = 0;
        log.lines.clear();

        EXPECT_EQ(create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
        EXPECT_EQ(out, reinterpret_cast<prp_client_t*>(&sentinel));
        EXPECT_EQ(connected_calls, 0);
        EXPECT_TRUE(log.contains(f.logged));
        EXPECT_TRUE(log.contains("prp-client|PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)|PRP"));
        EXPECT_TRUE(settles([&] {
            return runtime->open_connections(fake::COMMAND) == 0 &&
                   runtime->open_connections(fake::SUBSCRIPTION) == 0;
        }));
        std::snprintf(config.url, sizeof config.url, "%s", runtime->url().c_str());
    }
}

TEST(prp_client_in_process_flag, needs_the_whole_scheme) {
    struct {
        const char* url;
        uint8_t flag;
    } cases[] = {{"prp-embedded://x", 1}, {"prp-embedded:/x", 0}, {"kavri-prp://x", 0}};
    for (const auto& c : cases) {
        lone_client lone(c.url);
        // Nobody listens: the sequence fails, the flag it ran with stays behind.
        EXPECT_EQ(lone.create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
        // create failed and handed out no pointer, so the flag is read from the memory the client
        // was built in. The second URL lacks one slash, which is enough to lose the in-process
        // mode.
        EXPECT_EQ(reinterpret_cast<prp_client_t*>(lone.storage->bytes)->in_process, c.flag) << c.url;
    }
}

TEST_P(client_test, reconnects_after_the_peer_drops_and_comes_back) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);

    runtime->stop();
    // The loss shows on use: a request and a poll of the subscriptions both report it. The failed
    // request still takes a transaction id, which the count below depends on.
    EXPECT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_CONNECTION_FAILED);

    ASSERT_TRUE(runtime->start());
    ASSERT_EQ(prp_client_reconnect(client, on_connected, this), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(connected_calls, 2);
    EXPECT_EQ(runtime->paired_count(), 1u);

    const auto requests = runtime->requests_on(fake::COMMAND);
    ASSERT_EQ(requests.size(), 3u);  // connect, start, and the new connect
    EXPECT_EQ(requests[2].command(), PRP_COMMAND_ENUM_DEVICE_CONNECT);
    // Id 1 was the first connect, 2 the stream start and 3 the stop that did not get through, so
    // the new connect has 4 although the fake recorded only three requests.
    EXPECT_EQ(requests[2].message.transaction_id, 4u);  // a good reconnect keeps counting

    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(runtime->push(gaze_point_package(11, 0.25f)));
    // The package has to come through the subscription channel that reconnect opened. It may take
    // a while to arrive, and a poll that finds nothing yet must still return success.
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
        return streams.size() == 1;
    }));
}

TEST_P(client_test, failed_reconnect_leaves_a_client_that_can_reconnect) {
    ASSERT_EQ(create(), PRP_ERROR_ENUM_NO_ERROR);

    // Nobody listens: the sequence fails at the command channel.
    runtime->stop();
    EXPECT_EQ(prp_client_reconnect(client, on_connected, this), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // After a reconnect that stopped at its first step the object stays valid but has no working
    // channels. The calls answer differently: no wait object, CONNECTION_FAILED for polling,
    // INTERNAL for a request and OPERATION_FAILED for timesync.
    EXPECT_EQ(prp_client_acquire_wait_object(client), nullptr);
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_INTERNAL);
    prp_client_timesync_data_t data;
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);

    // Past the command channel, the refused DEVICE_CONNECT resets the counter.
    ASSERT_TRUE(runtime->start());
    prp_command_device_connect_response_t response;
    std::memset(&response, 0, sizeof response);
    runtime->set_connect_response(PRP_ERROR_ENUM_NOT_AVAILABLE, response);
    EXPECT_EQ(prp_client_reconnect(client, on_connected, this), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(log.contains("PRP_ERROR_ENUM_NOT_AVAILABLE (0000000b)"));
    EXPECT_EQ(connected_calls, 1);

    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, response);
    ASSERT_EQ(prp_client_reconnect(client, on_connected, this), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(connected_calls, 2);
    const auto requests = runtime->requests_on(fake::COMMAND);
    ASSERT_FALSE(requests.empty());
    // The counter was reset, so this connect has id 1 again and the stream start after it id 2,
    // unlike the reconnect in the test above, which went on to 4.
    EXPECT_EQ(requests.back().message.transaction_id, 1u);
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(runtime->requests_on(fake::COMMAND).back().message.transaction_id, 2u);
}

// The fake is pumped by nobody but the client's wait callback, as the embedded
// service is: every exchange has to make progress through it.
TEST(prp_client_pumped, in_process_server_runs_on_the_wait_callback) {
    fake runtime("prp-embedded://pumped-device");
    ASSERT_TRUE(runtime.start());
    lone_client lone(runtime.url());
    // If the client waited for an answer without calling this, nothing would produce one and the
    // call would run into its deadline.
    lone.config.wait_callback = [](void* context) { static_cast<fake*>(context)->process(); };
    lone.config.wait_context = &runtime;
    int stream_calls = 0;
    lone.config.stream_callback = [](prp_stream_enum_t, const prp_stream_union_t*, void* c) {
        ++*static_cast<int*>(c);
    };
    lone.config.stream_context = &stream_calls;
    ASSERT_EQ(lone.create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_t* client = lone.client;
    EXPECT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    runtime.set_device_time(987654);
    prp_client_timesync_data_t data;
    ASSERT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(data.device_time_us, 987654);

    ASSERT_TRUE(runtime.push(gaze_point_package(1, 0.f)));
    EXPECT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(stream_calls, 1);
    // Records are passed by pointer in this mode and stay outstanding until the client gives them
    // back. Zero means that it returned them all, the pushed package included.
    EXPECT_EQ(runtime.outstanding(), 0);
    lone.destroy();
}

// In-process records carry pointers: a peer in another process is refused.
// The parent runs no thread when it forks.
TEST(prp_client_peer_check, in_process_channel_refuses_a_client_of_another_process) {
    fake runtime("prp-embedded://guarded-device");
    ASSERT_TRUE(runtime.start());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lone_client lone("prp-embedded://guarded-device");
        const prp_error_enum_t result = lone.create();
        const bool logged = lone.log.contains("in-process command channel refused") &&
                            lone.log.contains("PRP_ERROR_ENUM_UNAUTHORIZED (00000013)");
        // The child reports through its exit status, because its own expectations would not reach
        // the parent's test result. _exit skips destructors and exit handlers, so the inherited
        // copy of the fake is not shut down from here.
        _exit(result == PRP_ERROR_ENUM_CONNECTION_FAILED && logged ? 0 : 1);
    }

    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The server makes progress only when the parent calls process, so the parent polls with
    // WNOHANG instead of blocking. After 10 s the child is killed and reaped before the test
    // fails.
    while (waitpid(child, &status, WNOHANG) == 0) {
        runtime.process();
        std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child did not finish";
        }
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(runtime.requests().empty()) << "a record reached the server";
}

// Runs a fake in a child process until killed; the parent connects to it.
pid_t serve_from_child(const std::string& url) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child != 0) {
        // Without this the parent would hold a write end itself, and its read would not end if the
        // child died before writing.
        close(ready[1]);
        char byte = 0;
        if (child < 0 || read(ready[0], &byte, 1) != 1) {
            close(ready[0]);
            return -1;
        }
        close(ready[0]);
        return child;
    }
    close(ready[0]);
    fake runtime(url);
    const char byte = runtime.start() ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // The child does not leave this loop, so it cannot run on into the remaining tests; end_child
    // is what stops it.
    for (;;) {
        runtime.process();
        std::this_thread::sleep_for(1ms);
    }
}

void end_child(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(prp_client_peer_check, in_process_channel_refuses_a_server_of_another_process) {
    const pid_t child = serve_from_child("prp-embedded://squatted-device");
    ASSERT_GT(child, 0);
    lone_client lone("prp-embedded://squatted-device");
    EXPECT_EQ(lone.create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // The roles are swapped here: the client finds another process at the server end. The log has
    // to name it by the pid that fork returned.
    EXPECT_TRUE(lone.log.contains("in-process command channel refused: its peer is process " +
                                  std::to_string(child)));
    end_child(child);
}

// Framed channels copy bytes and carry no pointers, so two processes that are refused above can
// connect here and exchange a timesync.
TEST(prp_client_peer_check, framed_channels_accept_another_process) {
    const pid_t child = serve_from_child("kavri-prp://remote-runtime");
    ASSERT_GT(child, 0);
    lone_client lone("kavri-prp://remote-runtime");
    ASSERT_EQ(lone.create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data;
    EXPECT_EQ(prp_client_timesync(lone.client, &data), PRP_ERROR_ENUM_NO_ERROR);
    lone.destroy();
    end_child(child);
}

}  // namespace
}  // namespace prp_client_test
