// The internal calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using internal = device_test;

// Asks about a range of stream numbers, including the unknown 12 and 1000, then checks that bad
// arguments are refused. An unsupported stream is an ordinary answer with a successful return,
// while a negative number or a null pointer is an error.
TEST_F(internal, internal_stream_support_on_a_runtime) {
    capabilities caps = capabilities::everything();
    std::erase(caps.streams, uint32_t(PRP_STREAM_ENUM_DEVICE_LOG));
    create_on(caps);
    // Eye and clean-IR images are the legacy module's, 12 names nothing, the
    // device log is unlisted here.
    const std::map<int32_t, kavri_supported_t> expected = {
        {0, KAVRI_NOT_SUPPORTED}, {1, KAVRI_NOT_SUPPORTED}, {2, KAVRI_SUPPORTED},      {3, KAVRI_SUPPORTED},
        {4, KAVRI_SUPPORTED},     {5, KAVRI_SUPPORTED},     {6, KAVRI_SUPPORTED},      {7, KAVRI_SUPPORTED},
        {8, KAVRI_SUPPORTED},     {9, KAVRI_SUPPORTED},     {10, KAVRI_SUPPORTED},     {11, KAVRI_SUPPORTED},
        {12, KAVRI_NOT_SUPPORTED}, {13, KAVRI_SUPPORTED},   {14, KAVRI_SUPPORTED},     {15, KAVRI_NOT_SUPPORTED},
        {16, KAVRI_SUPPORTED},    {17, KAVRI_NOT_SUPPORTED}, {1000, KAVRI_NOT_SUPPORTED},
    };
    for (const auto& [stream, answer] : expected) {
        // Seeded with the opposite of the expected answer, so a call that returned success without
        // writing its output would fail the comparison.
        kavri_supported_t supported = answer == KAVRI_SUPPORTED ? KAVRI_NOT_SUPPORTED : KAVRI_SUPPORTED;
        ASSERT_EQ(kavri_internal_stream_supported(device, kavri_internal_stream_t(stream), &supported),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(supported, answer) << stream;
    }
    EXPECT_EQ(logs.error_lines(), 0u);

    // Seeded once and shared by the refused calls below: the value has to come through them
    // unchanged.
    kavri_supported_t supported = KAVRI_SUPPORTED;
    EXPECT_EQ(kavri_internal_stream_supported(device, kavri_internal_stream_t(-1), &supported),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_CUSTOM, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INVALID_PARAMETER"), 2u);
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
    // A null device gives the same error code but writes no log line, which is why the count of
    // error lines stays at 2 after this third refusal.
    EXPECT_EQ(kavri_internal_stream_supported(nullptr, KAVRI_INTERNAL_STREAM_CUSTOM, &supported),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 2u);
    // Support is answered without sending the runtime a command.
    EXPECT_TRUE(commands_sent().empty());
}


// Collects the ids of delivered custom packages. The context given at subscription must point to a
// custom_seen, because receive casts it back without a check.
struct custom_seen {
    std::mutex mutex;
    std::vector<uint32_t> ids;
    static void receive(const kavri_custom_stream_data_t* data, void* context) {
        auto* self = static_cast<custom_seen*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ids.push_back(data->custom_stream_id);
    }
    // Takes the mutex itself. The mutex is not recursive, so a caller that already holds it must
    // not call this; the table test locks only after its last call to size().
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
};

// Sets just the id in the custom record, as that is the one field custom_seen reads.
prp_message_t custom_package(uint32_t id) {
    prp_message_t m = stream_package(PRP_STREAM_ENUM_CUSTOM);
    m.payload.stream_package.record.custom.custom_stream_id = id;
    return m;
}

// Fills the table, checks the two ways a further subscription is refused, then empties it down to
// three entries to see the order that removal leaves and which packages still arrive.
TEST_F(internal, the_custom_stream_table) {
    create_on();
    custom_seen seen;
    for (uint32_t id = 1000; id < 1000 + KAVRI_CUSTOM_STREAMS_MAX; ++id)
        ASSERT_EQ(kavri_custom_stream_subscribe(device, custom_seen::receive, id, &seen), KAVRI_ERROR_NO_ERROR) << id;
    const size_t sent = commands_sent().size();
    // Each successful subscription sends exactly one command, so the number sent equals the
    // table's size.
    EXPECT_EQ(sent, size_t(KAVRI_CUSTOM_STREAMS_MAX));
    // Id 5 is new and finds the table full. Id 1000 is refused as a duplicate although the table
    // is just as full, so the duplicate answer takes precedence over the one for lack of room.
    EXPECT_EQ(kavri_custom_stream_subscribe(device, custom_seen::receive, 5, &seen), KAVRI_ERROR_TOO_MANY_SUBSCRIBERS);
    EXPECT_EQ(kavri_custom_stream_subscribe(device, custom_seen::receive, 1000, &seen), KAVRI_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_TOO_MANY_SUBSCRIBERS"), 1u);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_ALREADY_SUBSCRIBED"), 1u);
    // Neither refused subscription reached the runtime.
    EXPECT_EQ(commands_sent().size(), sent);
    // Leaves 1000, 1001 and 1002 in the first three slots. The entries removed here all sit behind
    // those, so moving the last entry into a gap never disturbs them.
    for (uint32_t id = 1003; id < 1000 + KAVRI_CUSTOM_STREAMS_MAX; ++id)
        ASSERT_EQ(kavri_custom_stream_unsubscribe(device, id), KAVRI_ERROR_NO_ERROR) << id;

    // Three left; removing the first moves the last into its place.
    ASSERT_EQ(kavri_custom_stream_unsubscribe(device, 1000), KAVRI_ERROR_NO_ERROR);
    // Looks into the device's own table, since the public calls do not show slot order. From 1000,
    // 1001, 1002 the removal of slot 0 gives 1002, 1001.
    EXPECT_EQ(device->callbacks.custom_stream_count, 2);
    EXPECT_EQ(device->callbacks.custom_streams[0].custom_stream_id, 1002u);
    EXPECT_EQ(device->callbacks.custom_streams[1].custom_stream_id, 1001u);
    EXPECT_EQ(commands_sent().back(), command(PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 1000));
    EXPECT_EQ(kavri_custom_stream_unsubscribe(device, 1000), KAVRI_ERROR_NOT_SUBSCRIBED);
    // The package for the removed id goes first. Were it still delivered, 1000 would stand at the
    // front of the ids compared below.
    ASSERT_TRUE(runtime->push(custom_package(1000)));
    ASSERT_TRUE(runtime->push(custom_package(1002)));
    ASSERT_TRUE(runtime->push(custom_package(1001)));
    ASSERT_TRUE(process_until([&] { return seen.size() == 2; }));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.ids, (std::vector<uint32_t>{1002, 1001}));
}

TEST_F(internal, a_custom_subscription_made_while_down_is_kept) {
    create_on();
    custom_seen seen;
    runtime->drop_connections();
    // Waits until the device itself reports the lost connection, so that the subscription below is
    // made while it is known to be down.
    EXPECT_TRUE(eventually([&] { return kavri_device_process_callbacks(device) == KAVRI_ERROR_CONNECTION_FAILED; }));
    ASSERT_EQ(kavri_custom_stream_subscribe(device, custom_seen::receive, 42, &seen), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_device_reconnect(device), KAVRI_ERROR_NO_ERROR);
    // The last command after reconnecting is the start for 42, which shows that the kept
    // subscription was sent to the runtime at that point.
    EXPECT_EQ(commands_sent().back(), command(PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 42));
    ASSERT_TRUE(runtime->push(custom_package(42)));
    EXPECT_TRUE(process_until([&] { return seen.size() == 1; }));
    // A refused start records nothing.
    fake::rule_t refused;
    refused.command = PRP_COMMAND_ENUM_CUSTOM_STREAM_START;
    refused.error = PRP_ERROR_ENUM_INTERNAL;
    runtime->add_rule(refused);
    EXPECT_EQ(kavri_custom_stream_subscribe(device, custom_seen::receive, 43, &seen), KAVRI_ERROR_INTERNAL);
    // Unsubscribing is how the test sees that 43 was not recorded: an entry left behind by the
    // refused start would not give this error.
    EXPECT_EQ(kavri_custom_stream_unsubscribe(device, 43), KAVRI_ERROR_NOT_SUBSCRIBED);
}

// Keeps the bytes of the latest answer and counts the calls, so a repeated callback shows up in
// calls even when the bytes are equal. It has no lock: the test reads it once the send has
// returned.
struct answer_seen {
    std::vector<uint8_t> bytes;
    int calls = 0;
    static void receive(const void* data, size_t size, void* context) {
        auto* self = static_cast<answer_seen*>(context);
        const auto* b = static_cast<const uint8_t*>(data);
        self->bytes.assign(b, b + size);
        ++self->calls;
    }
};

// Static storage, because the rule's answer holds a pointer to these bytes and not a copy of its
// own.
const uint8_t custom_answer[] = {9, 8, 7};

TEST_F(internal, custom_commands) {
    create_on();
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_CUSTOM;
    answer.edit = [](const prp_message_t&, prp_message_t& response) {
        // The inner pair is a pointer and a length. The leading 5 has no counterpart among the
        // callback's arguments, which carry the bytes, their size and the context.
        response.payload.command_response.response.custom = {5, {custom_answer, sizeof custom_answer}};
    };
    runtime->add_rule(answer);
    const uint8_t request[] = {1, 2, 3, 4};
    answer_seen seen;
    // A request pointer and its size must agree: a pointer with size 0 and a null pointer with
    // size 4 are both refused, as is a missing callback. None of the three gets as far as sending
    // a command.
    EXPECT_EQ(kavri_send_custom_command(device, 77, request, 0, answer_seen::receive, &seen),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_send_custom_command(device, 77, nullptr, 4, answer_seen::receive, &seen),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_send_custom_command(device, 77, request, 4, nullptr, &seen), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INVALID_PARAMETER"), 3u);
    EXPECT_TRUE(commands_sent().empty());
    ASSERT_EQ(kavri_send_custom_command(device, 77, request, sizeof request, answer_seen::receive, &seen),
              KAVRI_ERROR_NO_ERROR);
    // The count is already 1 here with no processing of callbacks in between, so the answer is
    // delivered before the send returns.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{command(PRP_COMMAND_ENUM_CUSTOM, 77)}));
    // The command list compared above holds the number 77 but not the request's bytes, so those
    // are taken from the blob recorded on the command connection.
    std::vector<uint8_t> sent;
    for (const fake::request_t& r : runtime->requests_on(fake::COMMAND))
        if (r.message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.command() == PRP_COMMAND_ENUM_CUSTOM)
            sent = r.blob;
    EXPECT_EQ(sent, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(internal, camera_and_face_id_commands) {
    create_on();
    ASSERT_EQ(kavri_force_frame_sequence(device, 3, 4), KAVRI_ERROR_NO_ERROR);
    ASSERT_EQ(kavri_set_algo_box_mode(device, 6), KAVRI_ERROR_NO_ERROR);
    const uint32_t request = 12;
    ASSERT_EQ(kavri_face_id_enroll_clear(device, &request), KAVRI_ERROR_NO_ERROR);
    // The ids of the clear request are passed by pointer, and the value 12 behind it is what has
    // to arrive, alongside the first argument of the frame sequence, 3, and the mode, 6.
    EXPECT_EQ(commands_sent(), (std::vector<request_seen>{command(PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE, 3),
                                                          command(PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE, 6),
                                                          command(PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, 12)}));
    // Pairs of the runtime's value and the result expected from the call. The values 1 to 4 shift
    // down by one, so 3 gives 2, while 0 and the unknown 9 both give 4.
    const std::vector<std::pair<uint32_t, uint32_t>> enrolments = {{0, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {9, 4}};
    for (const auto& [prp, expected] : enrolments) {
        fake::rule_t answer;
        answer.command = PRP_COMMAND_ENUM_FACE_ID_ENROLL;
        // The value is copied into the lambda because the rule stays with the runtime and must not
        // refer to the loop's own variables.
        answer.edit = [value = prp](const prp_message_t&, prp_message_t& response) {
            response.payload.command_response.response.face_id_enroll.value = value;
        };
        // Rules for the same command are added on every pass, and the test relies on the newest
        // one supplying the answer.
        runtime->add_rule(answer);
        // 99 lies outside the expected results of 0 to 4, so an output that was never written
        // cannot pass for an answer.
        uint32_t result = 99;
        ASSERT_EQ(kavri_face_id_enroll(device, &request, &result), KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(result, expected) << prp;
    }
    uint32_t result = 99;
    EXPECT_EQ(kavri_face_id_enroll(device, nullptr, &result), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_face_id_enroll(device, &request, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_face_id_enroll_clear(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    // Refused calls leave the caller's result alone.
    EXPECT_EQ(result, 99u);
}

// Backing bytes for both images and log files. The sizes handed out with this pointer must not
// exceed its five bytes.
const uint8_t image_bytes[] = {1, 2, 3, 4, 5};

// Receives all images in a single call with a count, so an empty retrieval still raises calls.
// Types and sizes are appended, so an object used for a second retrieval has to be reset first.
struct images_seen {
    int calls = 0;
    std::vector<std::string> types;
    std::vector<uint64_t> sizes;
    static void receive(int32_t count, const kavri_diagnostic_image_t* images, void* context) {
        auto* self = static_cast<images_seen*>(context);
        ++self->calls;
        for (int32_t i = 0; i < count; ++i) {
            self->types.emplace_back(images[i].type);
            self->sizes.push_back(images[i].size);
        }
    }
};

// Called once per file, unlike the images callback, so an empty retrieval leaves no trace here.
struct files_seen {
    std::vector<std::string> names;
    static void receive(const kavri_log_file_t* file, void* context) {
        static_cast<files_seen*>(context)->names.emplace_back(file->name);
    }
};

// Answers with the given count but fills every slot whatever the count is. That lets a test claim
// too many images, or a negative number, while the slots themselves hold valid data.
fake::rule_t images_answer(int32_t count) {
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
    answer.edit = [count](const prp_message_t&, prp_message_t& response) {
        prp_command_diagnostic_images_retrieve_response_t& r =
            response.payload.command_response.response.diagnostic_images_retrieve;
        r.count = count;
        for (int i = 0; i < PRP_DIAGNOSTIC_IMAGES_MAX; ++i) {
            // Sizes run from 1 to 5 and start over: slot 0 has 1, slot 4 has 5, slot 5 has 1
            // again. They thus stay within image_bytes.
            r.images[i].data = {image_bytes, uint64_t(1 + i % 5)};
            std::memset(r.images[i].name, 'a' + i % 26, sizeof r.images[i].name);  // unterminated
        }
        // Copies four bytes to include the terminator, so slot 0 reads as "png" although the rest
        // of the field is still filled with 'a'.
        std::memcpy(r.images[0].name, "png", 4);
    };
    return answer;
}

// The counterpart for log files: the count is again independent of the filled slots, and slot 1
// has its name overwritten to the last byte to test how an unterminated name is handled.
fake::rule_t logs_answer(int32_t count) {
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    answer.edit = [count](const prp_message_t&, prp_message_t& response) {
        prp_command_logs_retrieve_response_t& r = response.payload.command_response.response.logs_retrieve;
        r.count = count;
        for (int i = 0; i < PRP_LOG_FILES_MAX; ++i) {
            std::snprintf(r.files[i].name, sizeof r.files[i].name, "log-%d.txt", i);
            r.files[i].data = {image_bytes, 2};
        }
        std::memset(r.files[1].name, 'n', sizeof r.files[1].name);  // unterminated
    };
    return answer;
}

TEST_F(internal, retrievals_through_the_runtime) {
    create_on();
    runtime->add_rule(images_answer(2));
    runtime->add_rule(logs_answer(3));
    images_seen images;
    ASSERT_EQ(kavri_diagnostic_images_retrieve(device, images_seen::receive, &images), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(images.calls, 1);
    // Slot 1 was filled with 'b' and has no terminator, so its type arrives cut to nine
    // characters. The sizes follow from 1 + i % 5, giving 1 and 2.
    EXPECT_EQ(images.types, (std::vector<std::string>{"png", "bbbbbbbbb"}));
    EXPECT_EQ(images.sizes, (std::vector<uint64_t>{1, 2}));
    files_seen files;
    ASSERT_EQ(kavri_logs_retrieve(device, files_seen::receive, &files), KAVRI_ERROR_NO_ERROR);
    // Stops the test on a wrong count, as the lines after it index into the names.
    ASSERT_EQ(files.names.size(), 3u);
    EXPECT_EQ(files.names[0], "log-0.txt");
    // The unterminated log name is cut to 255 characters.
    EXPECT_EQ(files.names[1].size(), 255u);
    EXPECT_EQ(kavri_diagnostic_images_retrieve(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_logs_retrieve(device, nullptr, nullptr), KAVRI_ERROR_INVALID_PARAMETER);

    // An empty answer still reaches the images callback once.
    runtime->add_rule(images_answer(0));
    images = {};
    ASSERT_EQ(kavri_diagnostic_images_retrieve(device, images_seen::receive, &images), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(images.calls, 1);
    EXPECT_TRUE(images.types.empty());
}

using in_process_internal = in_process_test;

TEST_F(in_process_internal, retrieval_counts_past_their_room_are_clamped) {
    // One more than there is room for in each answer: 33 images come back as 32 and 17 files as
    // 16.
    runtime->add_rule(images_answer(33));
    runtime->add_rule(logs_answer(17));
    images_seen images;
    ASSERT_EQ(kavri_diagnostic_images_retrieve(device, images_seen::receive, &images), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(images.types.size(), 32u);
    // Checks every slot, since all but the first carry a name without a terminator.
    for (const std::string& type : images.types) EXPECT_LE(type.size(), 9u);
    files_seen files;
    ASSERT_EQ(kavri_logs_retrieve(device, files_seen::receive, &files), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(files.names.size(), 16u);
    EXPECT_EQ(files.names[1].size(), 255u);

    // A negative count is treated as zero. The call succeeds, the images callback still runs once
    // with nothing in it, and the file callback does not run.
    runtime->add_rule(images_answer(-2));
    runtime->add_rule(logs_answer(-2));
    images = {};
    files = {};
    ASSERT_EQ(kavri_diagnostic_images_retrieve(device, images_seen::receive, &images), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(images.calls, 1);
    EXPECT_TRUE(images.types.empty());
    ASSERT_EQ(kavri_logs_retrieve(device, files_seen::receive, &files), KAVRI_ERROR_NO_ERROR);
    EXPECT_TRUE(files.names.empty());
}

// Separates three outcomes: a capability that is refused with an error, known ones answered from
// what the runtime offers, and a number past the known ones that is simply not supported.
TEST_F(internal, the_internal_capability_table) {
    create_on();
    kavri_supported_t supported = KAVRI_SUPPORTED;
    EXPECT_EQ(kavri_internal_capability_supported(device, KAVRI_INTERNAL_CAPABILITY_EYEBALL_CENTER, &supported),
              KAVRI_ERROR_NOT_SUPPORTED);
    // This refusal is returned as an error and logged, and the output keeps its earlier value.
    EXPECT_EQ(supported, KAVRI_SUPPORTED);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    for (int32_t c = 1; c <= 9; ++c) {
        supported = KAVRI_NOT_SUPPORTED;
        ASSERT_EQ(kavri_internal_capability_supported(device, kavri_internal_capability_t(c), &supported),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(supported, KAVRI_SUPPORTED) << c;
    }
    supported = KAVRI_SUPPORTED;
    // An unknown positive number is a successful query with a negative answer, whereas the -1
    // below is an invalid parameter.
    ASSERT_EQ(kavri_internal_capability_supported(device, kavri_internal_capability_t(10), &supported),
              KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(supported, KAVRI_NOT_SUPPORTED);
    EXPECT_EQ(kavri_internal_capability_supported(device, kavri_internal_capability_t(-1), &supported),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_internal_capability_supported(device, KAVRI_INTERNAL_CAPABILITY_FAULTS, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(commands_sent().empty());
}

// Takes one entry at a time out of a full set of capabilities and expects exactly one internal
// capability to disappear, with the other eight unaffected.
TEST_F(internal, each_internal_capability_follows_its_own_lists) {
    // Pairs a capability with the removal that should disable it. A capability that depends on
    // several entries gets one row for each.
    struct row {
        int32_t capability;
        std::function<void(capabilities&)> take_away;
    };
    // The rows capture this lambda by reference, so it has to be declared before them and outlive
    // their use.
    auto drop = [](std::vector<uint32_t>& list, uint32_t value) { std::erase(list, value); };
    // Capability 4 has five rows because it needs both enrolment commands, the parameters as
    // writable and as readable, and the readable state. Losing any one of them is enough to lose
    // it.
    const std::vector<row> rows = {
        {1, [&](capabilities& c) { drop(c.commands, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE); }},
        {2, [&](capabilities& c) { drop(c.writable, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE); }},
        {3, [&](capabilities& c) { drop(c.writable, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE); }},
        {4, [&](capabilities& c) { drop(c.commands, PRP_COMMAND_ENUM_FACE_ID_ENROLL); }},
        {4, [&](capabilities& c) { drop(c.commands, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR); }},
        {4, [&](capabilities& c) { drop(c.writable, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS); }},
        {4, [&](capabilities& c) { drop(c.readable, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS); }},
        {4, [&](capabilities& c) { drop(c.readable, PRP_PROPERTY_ENUM_FACE_ID_STATE); }},
        {5, [&](capabilities& c) { drop(c.commands, PRP_COMMAND_ENUM_LOGS_RETRIEVE); }},
        {6, [&](capabilities& c) { drop(c.notifying, PRP_PROPERTY_ENUM_PRESENCE); }},
        {7, [&](capabilities& c) { drop(c.notifying, PRP_PROPERTY_ENUM_FAULTS); }},
        {8, [&](capabilities& c) { drop(c.notifying, PRP_PROPERTY_ENUM_WARNINGS); }},
        {9, [&](capabilities& c) { drop(c.notifying, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL); }},
    };
    for (const row& r : rows) {
        capabilities caps = capabilities::everything();
        r.take_away(caps);
        create_on(caps);
        for (int32_t c = 1; c <= 9; ++c) {
            // Seeded with the opposite of the expected answer for this pair, so the call must
            // write its output in both the supported and the unsupported case.
            kavri_supported_t supported = c == r.capability ? KAVRI_SUPPORTED : KAVRI_NOT_SUPPORTED;
            ASSERT_EQ(kavri_internal_capability_supported(device, kavri_internal_capability_t(c), &supported),
                      KAVRI_ERROR_NO_ERROR);
            EXPECT_EQ(supported, c == r.capability ? KAVRI_NOT_SUPPORTED : KAVRI_SUPPORTED)
                << "capability " << c << " with a list lacking for " << r.capability;
        }
        // Every row needs a fresh connection, as the lists come with the runtime it connects to.
        // The device is destroyed while its runtime still exists, and the pointer is cleared so
        // that no stale device is left in the fixture.
        ASSERT_EQ(kavri_device_destroy(device), KAVRI_ERROR_NO_ERROR);
        device = nullptr;
        runtime.reset();
    }
}

// Sets up the runtime by hand, because the device texts have to be placed in the connect response
// before the device is created and connects.
TEST_F(internal, internal_device_information) {
    prp_command_device_connect_response_t response = capabilities::everything().response();
    std::snprintf(response.device_info_internal.text1, sizeof response.device_info_internal.text1, "board 7");
    // Fills all but the last byte, the longest text that leaves room for a terminator. It has to
    // come back whole, as 127 characters.
    std::memset(response.device_info_internal.text2, 'b', sizeof response.device_info_internal.text2 - 1);
    runtime = std::make_unique<fake>("kavri-prp://fake");
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, response);
    ASSERT_TRUE(runtime->start());
    runtime->start_thread();
    ASSERT_EQ(create(), KAVRI_ERROR_NO_ERROR);
    kavri_device_info_internal_t info;
    ASSERT_EQ(kavri_get_device_info_internal(device, &info), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(info.text1, "board 7");
    EXPECT_EQ(std::string(info.text2), std::string(127, 'b'));
    EXPECT_EQ(kavri_get_device_info_internal(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
}

TEST_F(in_process_internal, a_text_that_fills_its_field_is_an_internal_failure) {
    // In process the connect response is not decoded: a text can fill its field.
    prp_command_device_connect_response_t response = capabilities::everything().response();
    // Fills the whole field, leaving no terminator. Such a text is reported as a failure and not
    // cut short, unlike the image and log names.
    std::memset(response.device_info_internal.text1, 't', sizeof response.device_info_internal.text1);
    runtime = std::make_unique<fake>("prp-embedded://in-process-2");
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, response);
    ASSERT_TRUE(runtime->start());
    // The fixture's device belongs to the earlier runtime, so a new one is made and connected to
    // the runtime that carries the altered response.
    bare_device_destroy(device);
    device = bare_device_create(api);
    ASSERT_EQ(bare_device_connect_in_process(device, *runtime), PRP_ERROR_ENUM_NO_ERROR);
    kavri_device_info_internal_t info;
    // A recognisable fill, so that any write to the output can be noticed after the failure.
    std::memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(kavri_get_device_info_internal(device, &info), KAVRI_ERROR_INTERNAL);
    EXPECT_EQ(info.text1[0], 0x5a);
    // Only text1 is bad in the response, yet text2 is untouched as well: a failure leaves no
    // partly filled result.
    EXPECT_EQ(info.text2[0], 0x5a);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INTERNAL"), 1u);
}

}  // namespace
}  // namespace kavri_core_test
