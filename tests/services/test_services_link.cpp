// The link's connection and requests against the velmo services stand-in.
#include <unistd.h>

#include "services_fixture.h"

namespace services_test {
namespace {

using rule_t = velmo_standin::rule_t;

TEST_F(LinkTest, InitConnectsBothChannelsAndSendsTheDeviceUrlWithTheSubscriptionClientId) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(standin_.connections(TRANSPORT_MODE_VLSP_COMMAND), 1);
    EXPECT_EQ(standin_.connections(TRANSPORT_MODE_VLSP_SUBSCRIPTION), 1);
    auto inits = standin_.requests_of(VLSP_MESSAGE_REQUEST_INITIALIZE);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].id, 1);
    EXPECT_EQ(inits[0].url, kDeviceUrl);
    // The command connection came first; the id names the other one.
    EXPECT_GE(inits[0].client_id, 0);
    EXPECT_NE(inits[0].client_id, inits[0].slot);
    for (int k = 0; k < SERVICES_FEATURE_COUNT; ++k) {
        EXPECT_TRUE(services_supports_feature(&link_, static_cast<services_feature_t>(k))) << k;
    }
    // 8 lies outside the range just walked, and such a value is answered with false.
    EXPECT_FALSE(services_supports_feature(&link_, static_cast<services_feature_t>(8)));
}

TEST_F(LinkTest, EachFeatureComesFromItsOwnInitializeFlag) {
    struct row_t {
        services_feature_t feature;
        // A pointer to member, so one loop can set a different flag in each round.
        int32_t vlsp_initialize_flags_t::*flag;
    };
    const row_t rows[] = {
        {SERVICES_FEATURE_HEADPOSE, &vlsp_initialize_flags_t::headpose},
        {SERVICES_FEATURE_DISPLAY_INFO, &vlsp_initialize_flags_t::display_info},
        {SERVICES_FEATURE_NOTIFY_STREAM_STATUS, &vlsp_initialize_flags_t::notify_stream_status},
        {SERVICES_FEATURE_LIST_DEVICES, &vlsp_initialize_flags_t::list_devices},
        {SERVICES_FEATURE_FW_UPGRADE_ALLOWED, &vlsp_initialize_flags_t::fw_upgrade_allowed},
        {SERVICES_FEATURE_DEVICE_LIST_CHANGES, &vlsp_initialize_flags_t::device_list_changes},
        {SERVICES_FEATURE_STATISTICS, &vlsp_initialize_flags_t::statistics},
        {SERVICES_FEATURE_PROFILES, &vlsp_initialize_flags_t::profiles},
    };
    for (const row_t& row : rows) {
        vlsp_initialize_flags_t flags = {};
        // The flags that name no feature must not turn one on.
        flags.flag_4 = flags.flag_5 = flags.flag_6 = flags.flag_11 = flags.flag_12 = 1;
        flags.flag_14 = flags.flag_15 = 1;
        // The dot binds tighter than .*, so this reads as flags.*(row.flag): the row picks which
        // member becomes 1.
        flags.*row.flag = 1;
        // The flags travel in the answer to initialize. They have to be set before init, and each
        // round needs a fresh one.
        standin_.set_flags(flags);
        ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
        for (int k = 0; k < SERVICES_FEATURE_COUNT; ++k) {
            // Compares all features with the single expected one, so a flag wired to two features
            // fails as surely as one wired to none.
            EXPECT_EQ(services_supports_feature(&link_, static_cast<services_feature_t>(k)),
                      k == row.feature)
                << "feature " << row.feature << ", asked " << k;
        }
        // Releases the link so that the next round can run init on the same object.
        services_term(&link_);
    }
}

TEST_F(LinkTest, WithoutTheServiceInitFailsQuicklyAndCanBeRetried) {
    standin_.stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    // Well below the three seconds an unanswered request takes, so init has to fail on the
    // connection itself and not by waiting for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    // A failed init leaves these pointers null. The calls that follow rely on that state:
    // services_term has nothing to release and reports success, while requests and pumping report
    // a failed connection.
    EXPECT_EQ(link_.sif, nullptr);
    EXPECT_EQ(link_.command_client, nullptr);
    EXPECT_EQ(link_.command_codec, nullptr);
    EXPECT_EQ(services_term(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_process_subscriptions(&link_, this), SERVICES_ERROR_CONNECTION_FAILED);

    ASSERT_TRUE(standin_.start());
    EXPECT_EQ(init(), SERVICES_ERROR_NO_ERROR);
}

TEST_F(LinkTest, AnInitializeErrorFailsInitAndReleasesTheLink) {
    // Here both connections can be made and only the answer to initialize carries an error. The
    // caller sees the same result as with no service at all, and what had been set up by then has
    // to be released again.
    standin_.set_initialize_error(7);
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(link_.subscription_client, nullptr);
    EXPECT_EQ(link_.command_mutex, nullptr);
    standin_.set_initialize_error(0);
    // Runs on the same link_ without services_term in between, so the failed attempt must have
    // cleaned up after itself.
    EXPECT_EQ(init(), SERVICES_ERROR_NO_ERROR);
}

TEST_F(LinkTest, RequestsCarryConsecutiveIdsAndAnotherIdIsAMismatch) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NO_ERROR);
    services_display_info_t info = {};
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_send_statistics(&link_, "k", "v"), SERVICES_ERROR_NO_ERROR);
    auto requests = standin_.requests();
    ASSERT_EQ(requests.size(), 4u);
    const int32_t codes[] = {VLSP_MESSAGE_REQUEST_INITIALIZE, VLSP_MESSAGE_REQUEST_HEADPOSE_START,
                             VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO,
                             VLSP_MESSAGE_REQUEST_SEND_STATISTICS};
    // Initialize took id 1, so the three requests after it carry 2, 3 and 4. The order in the list
    // is the order of arrival.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].id, i + 1);
        EXPECT_EQ(requests[i].code, codes[i]);
    }

    rule_t wrong;
    wrong.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    wrong.uses = 1;
    // The next request is the fifth and carries id 5. Its answer is of the right kind but has an
    // id moved by 1000, so the id alone causes the mismatch.
    wrong.id_offset = 1000;
    standin_.add_rule(wrong);
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_TRANSACTION_MISMATCH);
}

TEST_F(LinkTest, AMissingFeatureSendsNothingAndTakesNoTransactionId) {
    vlsp_initialize_flags_t flags = {};
    flags.display_info = 1;
    standin_.set_flags(flags);
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(link_.headpose_active);
    const vlsp_stream_t started[] = {VLSP_STREAM_ADVANCED_GAZE};
    EXPECT_EQ(services_notify_stream_status(&link_, started, 1, nullptr, 0),
              SERVICES_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(services_send_statistics(&link_, "k", "v"), SERVICES_ERROR_NOT_SUPPORTED);
    services_display_info_t info = {};
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    auto requests = standin_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].code, VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO);
    EXPECT_EQ(requests[1].id, 2);
}

// Unlike a missing feature, this request does go out, since the service announced head pose. The
// refusal comes back as a message of its own kind, and the caller gets the same result as for a
// missing feature.
TEST_F(LinkTest, InvalidOperationMeansNotSupportedAndLeavesHeadPoseInactive) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t refuse;
    refuse.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
    refuse.invalid_operation = true;
    standin_.add_rule(refuse);
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(link_.headpose_active);
}

// Several service errors share one link result: 2 and 6 both mean not supported. A new error code
// needs a row here as well as a mapping in the link.
TEST_F(LinkTest, OpErrorsOfTheServiceMapToLinkResults) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    struct row_t {
        vlsp_op_error_t op_error;
        services_error_t expected;
    };
    // 9 goes out as 1 on the wire.
    const row_t rows[] = {
        {1, SERVICES_ERROR_INTERNAL},           {2, SERVICES_ERROR_NOT_SUPPORTED},
        {3, SERVICES_ERROR_CONNECTION_FAILED},  {4, SERVICES_ERROR_ALREADY_SUBSCRIBED},
        {5, SERVICES_ERROR_NOT_SUBSCRIBED},     {6, SERVICES_ERROR_NOT_SUPPORTED},
        {7, SERVICES_ERROR_OPERATION_FAILED},   {9, SERVICES_ERROR_INTERNAL},
    };
    for (const row_t& row : rows) {
        rule_t fail;
        fail.code = VLSP_MESSAGE_REQUEST_HEADPOSE_START;
        // Used up within its own round. A rule that stayed would answer the next round with the
        // old error and would also spoil the plain start after the loop.
        fail.uses = 1;
        fail.op_error = row.op_error;
        standin_.add_rule(fail);
        EXPECT_EQ(services_headpose_start(&link_), row.expected) << "op error " << row.op_error;
        EXPECT_FALSE(link_.headpose_active);
    }
    EXPECT_EQ(services_headpose_start(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(link_.headpose_active);
    // The link's flag and the service's own count have to move together: 1 and true after the
    // start, 0 and false after the stop.
    EXPECT_EQ(standin_.headpose_subscribers(), 1);
    EXPECT_EQ(services_headpose_stop(&link_), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(link_.headpose_active);
    EXPECT_EQ(standin_.headpose_subscribers(), 0);
}

// message {id, op_type 10, op: response_get_display_info {value1 5, value2 -6}}
// without error and name, laid out by hand.
bytes_t display_info_without_name(int32_t id) {
    // Offsets are relative. The message table at 16 finds its vtable 12 bytes back at 4, whose
    // entries 4, 12 and 8 put the id at 20, op_type at 28 and op at 24. The op table at 44 finds
    // its vtable at 32, where a zero entry means the field is absent, and the entries 4 and 8 put
    // the values at 48 and 52.
    bytes_t body = {
        16, 0, 0, 0,               // root table at 16
        10, 0, 16, 0, 4, 0, 12, 0, 8, 0,  // message vtable: 3 fields
        0, 0,                      // padding
        12, 0, 0, 0,               // message: vtable 12 bytes back
        0, 0, 0, 0,                // id (below)
        20, 0, 0, 0,               // op: table at 24 + 20 = 44
        10, 0, 0, 0,               // op_type 10 and padding
        12, 0, 12, 0, 0, 0, 0, 0, 4, 0, 8, 0,  // op vtable: error and name absent
        12, 0, 0, 0,               // op table: vtable 12 bytes back
        5, 0, 0, 0,                // value1
        0xfa, 0xff, 0xff, 0xff,    // value2
    };
    // The id of the request being answered goes into the zeros at offset 20. With any other id the
    // link would report a mismatch before it looked at the content.
    std::memcpy(&body[20], &id, 4);
    const uint32_t magic = 0x70736C76u, n = static_cast<uint32_t>(body.size());
    // The header is three words: magic, body size, and the two combined by XOR as a check. The
    // body has 56 bytes, so the words are 0x70736C76, 0x38 and 0x70736C4E, and the frame is 12 +
    // 56 = 68 bytes. The words are copied in the machine's byte order, which matches the
    // hand-written body on a little-endian machine.
    const uint32_t header[3] = {magic, n, n ^ magic};
    bytes_t frame(12 + body.size());
    std::memcpy(frame.data(), header, 12);
    std::memcpy(frame.data() + 12, body.data(), body.size());
    return frame;
}

TEST_F(LinkTest, DisplayInfoTakesNamesUpTo63CharactersAndAnAbsentNameAsEmpty) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    services_display_info_t info = {};
    // The longest accepted name; the terminator makes it 64 bytes.
    standin_.set_display_info(std::string(63, 'n'), 2560, 1440);
    ASSERT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(info.name), std::string(63, 'n'));
    EXPECT_EQ(info.value1, 2560);
    EXPECT_EQ(info.value2, 1440);

    // One character more is refused as a whole, not shortened. The caller's structure must keep
    // the values of the previous call, so a failure never leaves a mix of old and new.
    standin_.set_display_info(std::string(64, 'm'), 1, 2);
    EXPECT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(info.name), std::string(63, 'n'));  // untouched
    EXPECT_EQ(info.value1, 2560);

    rule_t raw;
    raw.code = VLSP_MESSAGE_REQUEST_GET_DISPLAY_INFO;
    raw.answer = display_info_without_name;
    standin_.add_rule(raw);
    ASSERT_EQ(services_get_display_info(&link_, &info), SERVICES_ERROR_NO_ERROR);
    // info still held 63 letters from the first call, so an empty name here proves that the link
    // wrote it and did not merely skip the absent field.
    EXPECT_STREQ(info.name, "");
    EXPECT_EQ(info.value1, 5);
    EXPECT_EQ(info.value2, -6);
}

TEST_F(LinkTest, AnAnswerOfAnotherKindIsUnexpectedAndFillsNothing) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    rule_t other;
    other.code = VLSP_MESSAGE_REQUEST_GET_CURRENT_PROFILE;
    // The answer is well formed and carries the right id; only its kind does not fit a profile
    // request. This keeps the case apart from a mismatch and from invalid data.
    other.answer = display_info_without_name;
    standin_.add_rule(other);
    // Filled beforehand with recognisable values, so that any write on the failure path would
    // show.
    services_profile_t profile = {"kept", 2};
    EXPECT_EQ(services_profile_get_active(&link_, &profile), SERVICES_ERROR_UNEXPECTED_RESPONSE);
    EXPECT_STREQ(profile.name, "kept");
    EXPECT_EQ(profile.kind, 2);
}

// The array must be larger than the number of profiles listed. With two profiles a capacity of 2
// is refused, and neither count nor the entries are written. A capacity of 3 succeeds with a count
// of 2 and leaves the third entry as it was.
TEST_F(LinkTest, ProfilesNeedRoomForOneMoreThanListed) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    vlsp_profile_t a = {"Gaming", 1, 0}, b = {"Office", 3, 0};
    standin_.set_profiles({a, b});
    services_profile_t out[3] = {{"x", 9}, {"y", 9}, {"z", 9}};
    int count = -1;
    EXPECT_EQ(services_profile_enumerate(&link_, &count, out, 2), SERVICES_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(out[0].name, "x");
    ASSERT_EQ(services_profile_enumerate(&link_, &count, out, 3), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(out[0].name, "Gaming");
    EXPECT_EQ(out[0].kind, 1);
    EXPECT_STREQ(out[1].name, "Office");
    // The service sent 3 for this profile.
    EXPECT_EQ(out[1].kind, 0);  // only 1 and 2 are kinds
    EXPECT_STREQ(out[2].name, "z");
}

TEST_F(LinkTest, TheActiveProfileIsReadAndSetAndASetFailureIsReported) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    const services_profile_t wanted = {"Reading", 2};
    ASSERT_EQ(services_profile_set_active(&link_, &wanted), SERVICES_ERROR_NO_ERROR);
    auto sets = standin_.requests_of(VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_STREQ(sets[0].profile.name, "Reading");
    EXPECT_EQ(sets[0].profile.kind, 2);
    services_profile_t active = {};
    ASSERT_EQ(services_profile_get_active(&link_, &active), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(active.name, "Reading");
    EXPECT_EQ(active.kind, 2);

    rule_t fail;
    fail.code = VLSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE;
    // Error 7 maps to a failed operation for this request too, as it does for a head pose start.
    fail.op_error = 7;
    standin_.add_rule(fail);
    const services_profile_t other = {"Night", 1};
    EXPECT_EQ(services_profile_set_active(&link_, &other), SERVICES_ERROR_OPERATION_FAILED);
}

TEST_F(LinkTest, ListedDevicesReachTheCallbackInOrder) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    vlsp_device_t first = {}, second = {};
    // Fills the text up to its last byte, which stays zero from the initialisation above and ends
    // the string. The longest text the field can hold, 255 characters, must arrive uncut.
    std::memset(first.text1, 'u', sizeof first.text1 - 1);
    std::snprintf(first.text6, sizeof first.text6, "six");
    first.readiness = 3;
    std::snprintf(second.text1, sizeof second.text1, "kavri-ktp://KAVRI-2");
    std::snprintf(second.text2, sizeof second.text2, "serial");
    // Larger than the link passes on: 12 arrives as 7, while 3 arrives unchanged. Keeping just the
    // low three bits would have given 4.
    second.readiness = 12;
    standin_.set_devices({first, second});
    std::vector<services_enumerated_device_t> seen;
    // The lambda captures nothing, so it can serve as a plain function pointer, and the vector
    // reaches it through the user pointer. It stores copies of the devices.
    auto collect = [](const services_enumerated_device_t* d, void* user) {
        static_cast<std::vector<services_enumerated_device_t>*>(user)->push_back(*d);
    };
    ASSERT_EQ(services_list_devices(&link_, collect, &seen), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::string(seen[0].text1), std::string(255, 'u'));
    EXPECT_STREQ(seen[0].text6, "six");
    EXPECT_EQ(seen[0].readiness, 3);
    EXPECT_STREQ(seen[1].text1, "kavri-ktp://KAVRI-2");
    EXPECT_STREQ(seen[1].text2, "serial");
    EXPECT_EQ(seen[1].readiness, 7);

    standin_.set_devices({});
    seen.clear();
    // An empty list is a success without a single callback, not an error.
    EXPECT_EQ(services_list_devices(&link_, collect, &seen), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(seen.empty());
}

TEST_F(LinkTest, AnnouncementsStatisticsAndFirmwarePermissionReachTheService) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    const vlsp_stream_t started[] = {VLSP_STREAM_ADVANCED_GAZE, VLSP_STREAM_HEADPOSE};
    ASSERT_EQ(services_notify_stream_status(&link_, started, 2, nullptr, 0), SERVICES_ERROR_NO_ERROR);
    const vlsp_stream_t stopped[] = {VLSP_STREAM_USER_PRESENCE};
    ASSERT_EQ(services_notify_stream_status(&link_, nullptr, 0, stopped, 1), SERVICES_ERROR_NO_ERROR);
    // Longer than the link keeps on its stack.
    std::vector<vlsp_stream_t> many(40, VLSP_STREAM_IMAGE);
    ASSERT_EQ(services_notify_stream_status(&link_, many.data(), 40, nullptr, 0),
              SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_notify_stream_status(&link_, nullptr, 1, nullptr, 0), SERVICES_ERROR_INTERNAL);
    ASSERT_EQ(services_send_statistics(&link_, "frames", "1200"), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(services_set_fw_upgrade_allowed(&link_, true), SERVICES_ERROR_NO_ERROR);

    auto status = standin_.requests_of(VLSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS);
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0].started, (std::vector<int32_t>{4, 13}));
    EXPECT_TRUE(status[0].stopped.empty());
    EXPECT_TRUE(status[1].started.empty());
    EXPECT_EQ(status[1].stopped, (std::vector<int32_t>{7}));
    EXPECT_EQ(status[2].started, std::vector<int32_t>(40, 8));
    auto statistics = standin_.requests_of(VLSP_MESSAGE_REQUEST_SEND_STATISTICS);
    ASSERT_EQ(statistics.size(), 1u);
    EXPECT_EQ(statistics[0].key, "frames");
    EXPECT_EQ(statistics[0].value, "1200");
    auto firmware = standin_.requests_of(VLSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED);
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].allowed, 1);
}

// The stand-in seen by a bare client: an operation it does not serve is
// answered by invalid_operation with the request's id.
TEST_F(LinkTest, TheStandInAnswersAnUnknownOperationWithInvalidOperation) {
    // Client and codec are built inside arrays supplied by the caller. Each array must be suitably
    // aligned and must outlive the object placed in it.
    alignas(16) unsigned char memory[TRANSPORT_CLIENT_RESERVED_SIZE];
    logging_setup quiet = {internal_log, nullptr, "test", api_};
    transport_client_t* client = nullptr;
    ASSERT_EQ(transport_client_create(&client, SERVICES_URL, TRANSPORT_MODE_VLSP_COMMAND, 1000000,
                                      nullptr, nullptr, nullptr, nullptr, memory, sizeof memory,
                                      quiet),
              TRANSPORT_ERROR_NO_ERROR);
    alignas(16) unsigned char codec_memory[SERVICES_CODEC_MEMORY_SIZE];
    vlsp_context_t* codec = nullptr;
    ASSERT_EQ(vlsp_context_create(&codec, codec_memory, sizeof codec_memory, nullptr, quiet), 0);
    // The codec only encodes; it hands the finished bytes to this function, and the client arrives
    // through the user pointer.
    auto send = [](const void* data, size_t size, void* user) {
        transport_client_send(static_cast<transport_client_t*>(user), data, size, 100000);
    };
    // No link is initialised in this test, so no counter hands out ids. 77 is an arbitrary one
    // that has to come back in the answer.
    ASSERT_EQ(vlsp_request_gaze_point_start(codec, 77, send, client), 0);

    // The callbacks capture nothing, so both the codec for parsing and the list for the results
    // have to travel through one user pointer.
    struct seen_t {
        vlsp_context_t* codec;
        std::vector<std::pair<int32_t, int32_t>> messages;  // id, code
    } seen = {codec, {}};
    auto on_data = [](const void* data, size_t size, void* user) {
        auto* s = static_cast<seen_t*>(user);
        vlsp_parse_message(
            s->codec, data, size,
            [](const vlsp_message_t* m, void* u) {
                // Copies out the two numbers, so nothing else of the message has to outlive the
                // callback.
                static_cast<seen_t*>(u)->messages.push_back({m->id, m->code});
            },
            s);
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.messages.empty() && std::chrono::steady_clock::now() < deadline) {
        transport_wait_object_t* object = transport_client_get_wait_object(client);
        if (transport_wait(&object, 1, 50000, nullptr) == TRANSPORT_ERROR_NO_ERROR) {
            transport_client_receive(client, on_data, &seen);
        }
    }
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].first, 77);
    EXPECT_EQ(seen.messages[0].second, VLSP_MESSAGE_INVALID_OPERATION);
    EXPECT_EQ(standin_.requests_of(VLSP_MESSAGE_REQUEST_GAZE_POINT_START).size(), 1u);
    // Both objects live in the arrays above, so they are destroyed explicitly before those go out
    // of scope.
    vlsp_context_destroy(codec);
    transport_client_destroy(client);
}

// The rule is not symmetric: a peer is accepted if it is root or has our own user id. So 0 may
// serve 1000, but 1000 may not serve 0, and a link running as root accepts only root.
TEST(ServicesPeer, OnlyOurOwnUserOrRootMayServeTheLink) {
    struct row_t {
        uint32_t peer, own;
        bool trusted;
    };
    const row_t rows[] = {
        {1000, 1000, true}, {0, 1000, true},     {1001, 1000, false},
        {0, 0, true},       {1000, 0, false},    {65534, 1000, false},
    };
    for (const row_t& row : rows) {
        EXPECT_EQ(services_peer_user_trusted(row.peer, row.own), row.trusted)
            << row.peer << " serving " << row.own;
    }
}

TEST_F(LinkTest, OurOwnStandInPassesThePeerCheck) {
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    transport_peer_credentials_t peer = {};
    ASSERT_EQ(transport_client_get_peer_credentials(link_.subscription_client, &peer),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(peer.user_id, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(peer.process_id, static_cast<int32_t>(getpid()));
    // Without a client the call reports a bad parameter and does not reach for a connection.
    EXPECT_EQ(transport_client_get_peer_credentials(nullptr, &peer),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log_count("running without it"), 0u);
}

}  // namespace
}  // namespace services_test
