// Diagnostics packages of trackers on fake platform runtimes: log files and
// images packed into an archive, in two calls, with packages stored in between.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "research/diagnostics_package.h"
#include "research_fixture.h"

namespace research_test {
namespace {

// One character longer than the 254 an archive name keeps, so the archive check sees it cut.
const std::string long_log_name(255, 'L');
const std::string first_log = "first log\n";
const std::string second_log = "second";
// The second image is empty on purpose: it must still get its own archive entry. None of the texts
// holds a zero byte, since a std::string built from a literal would end there.
const std::string image_data[3] = {"\x01\x02\x03", "", "\xff\xfe"};
const char* const image_types[3] = {"png", "raw", "bmp16"};

// The blob borrows the string's bytes and copies nothing, so the string must live as long as the
// rule that answers with it. The callers pass strings with static storage.
prp_blob_t blob_of(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Builds the answer to a logs command. Both files are filled in whatever the count is, and the
// count decides how many the device claims to have sent, so logs_answer(0) is a valid but empty
// answer.
fake::rule_t logs_answer(int32_t count) {
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    answer.edit = [count](const prp_message_t&, prp_message_t& response) {
        prp_command_logs_retrieve_response_t& r = response.payload.command_response.response.logs_retrieve;
        r.count = count;
        std::snprintf(r.files[0].name, sizeof r.files[0].name, "logs/system.log");
        r.files[0].data = blob_of(first_log);
        // snprintf cuts the 255 characters to the field and terminates them, so the message never
        // holds an unterminated name.
        std::snprintf(r.files[1].name, sizeof r.files[1].name, "%s", long_log_name.c_str());
        r.files[1].data = blob_of(second_log);
    };
    return answer;
}

// Like the logs answer, it fills its three entries regardless of the count. The name field carries
// the image type here, which later becomes the extension in the archive.
fake::rule_t images_answer(int32_t count) {
    fake::rule_t answer;
    answer.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
    answer.edit = [count](const prp_message_t&, prp_message_t& response) {
        prp_command_diagnostic_images_retrieve_response_t& r =
            response.payload.command_response.response.diagnostic_images_retrieve;
        r.count = count;
        for (int i = 0; i < 3; ++i) {
            r.images[i].data = blob_of(image_data[i]);
            std::snprintf(r.images[i].name, sizeof r.images[i].name, "%s", image_types[i]);
        }
    };
    return answer;
}

// Answers the command with an error and no payload, which the callers see as
// KAVRI_RYN_STATUS_VL_OPERATION_FAILED.
fake::rule_t failing(uint32_t command) {
    fake::rule_t answer;
    answer.command = command;
    answer.error = PRP_ERROR_ENUM_OPERATION_FAILED;
    return answer;
}

// Adds the store of diagnostics packages to the tracker layer and gives the tests trackers whose
// runtimes answer both retrieval commands.
class DiagnosticsRetrieval : public tracker_layer {
protected:
    void SetUp() override {
        tracker_layer::SetUp();
        ASSERT_EQ(diagnostics_initialize(), KAVRI_RYN_STATUS_OK);
    }
    // The trackers go down while the package store is still up, the reverse of the order in SetUp.
    void TearDown() override {
        tracker_layer::TearDown();
        diagnostics_terminate();
    }

    // The rules are added before the tracker is reported, so they are in place by the time it
    // connects. A test may add a rule for the same command afterwards, and the later one then
    // answers. The runtime just made is runtimes.back().
    KavriRynEyeTracker* connected(const std::string& name, const capabilities& caps = capabilities::everything()) {
        fake& r = runtime(name, "KS-" + name, caps);
        r.add_rule(logs_answer(2));
        r.add_rule(images_answer(3));
        KavriRynEyeTracker* tracker = report("kavri-prp://" + name);
        EXPECT_TRUE(settles_at(tracker, KAVRI_RYN_STATUS_OK));
        return tracker;
    }

    static size_t commands(const fake& r, uint32_t command) {
        size_t n = 0;
        // The operation is tested first, so the command is read only from messages that are
        // command requests. Each match adds 1 to the sum, anything else 0.
        for (const fake::request_t& q : r.requests_on(fake::COMMAND))
            n += q.message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && q.command() == command;
        return n;
    }
    // Counts the log commands, which stand for whole retrievals here: one is sent for each package
    // that is fetched from a device listing that command.
    static size_t retrievals(const fake& r) { return commands(r, PRP_COMMAND_ENUM_LOGS_RETRIEVE); }
};

// Expects the two logs first and then the three images, numbered from 0 with their type as
// extension. A failed ASSERT only leaves this function, so the calling test goes on.
void expect_full_archive(const Bytes& bytes) {
    Archive a = read_archive(bytes);
    ASSERT_TRUE(a.ok);
    struct Expected {
        std::string name;
        std::string data;
    } expected[] = {
        {"logs/system.log", first_log}, {long_log_name.substr(0, 254), second_log},
        {"images/0.png", image_data[0]}, {"images/1.raw", image_data[1]}, {"images/2.bmp16", image_data[2]},
    };
    ASSERT_EQ(a.files.size(), std::size(expected));
    for (size_t i = 0; i < a.files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.files[i].name, expected[i].name);
        EXPECT_EQ(std::string(a.files[i].data.begin(), a.files[i].data.end()), expected[i].data);
        EXPECT_EQ(a.files[i].status, 0u);
    }
}

TEST_F(DiagnosticsRetrieval, TwoCallsGiveTheArchiveOfLogsAndImagesRetrievedOnce) {
    KavriRynEyeTracker* tracker = connected("one");
    // The helper makes both calls, the size query and the fetch. The counts below show that only
    // the first reached the device and that the second emptied the store.
    const Bytes archive = fetch_diagnostics(tracker);
    expect_full_archive(archive);
    EXPECT_EQ(retrievals(*runtimes.back()), 1u);
    EXPECT_EQ(commands(*runtimes.back(), PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE), 1u);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
    // A fresh pair retrieves anew.
    expect_full_archive(fetch_diagnostics(tracker));
    EXPECT_EQ(retrievals(*runtimes.back()), 2u);
}

TEST_F(DiagnosticsRetrieval, OneByteShortIsTooSmallAndDropsTheStoredPackage) {
    KavriRynEyeTracker* tracker = connected("one");
    KavriRynDiagnosticsRequest request{};
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    // The request keeps the size from the first call. That size is what makes the short buffer an
    // error here, where a request with size 0 would count as another size query.
    Bytes bytes(request.package_size - 1, 0xEE);
    request.buffer = bytes.data();
    request.capacity = bytes.size();
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    // A buffer that is too small is left alone entirely; it does not receive the part that would
    // fit.
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
    EXPECT_EQ(retrievals(*runtimes.back()), 1u);
    // Nothing stored now: the next call retrieves, and with the size known a
    // block that does not fit is too small without a copy.
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(retrievals(*runtimes.back()), 2u);
    // The full size is reported with the failure as well, one more than the buffer holds, so the
    // caller can allocate and try again.
    EXPECT_EQ(request.package_size, bytes.size() + 1);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

// A real buffer of 16 bytes with package_size 0 counts as a size query: the call succeeds, writes
// nothing to the buffer and keeps the package for the next call.
TEST_F(DiagnosticsRetrieval, ASmallCapacityWithNoSizeKnownStoresThePackage) {
    KavriRynEyeTracker* tracker = connected("one");
    Bytes small(16, 0xEE);
    KavriRynDiagnosticsRequest request{};
    request.buffer = small.data();
    request.capacity = small.size();
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    EXPECT_GT(request.package_size, small.size());
    EXPECT_EQ(small, Bytes(16, 0xEE));
    EXPECT_EQ(diagnostics_stored_count(), 1u);
    // The size reported by the first call is used as it is. It matches the stored bytes because
    // the fetch below takes that same package without a new retrieval.
    Bytes bytes(request.package_size);
    request.buffer = bytes.data();
    request.capacity = bytes.size();
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    expect_full_archive(bytes);
    EXPECT_EQ(retrievals(*runtimes.back()), 1u);
}

TEST_F(DiagnosticsRetrieval, EachSizeQueryReplacesTheStoredPackage) {
    KavriRynEyeTracker* tracker = connected("one");
    // Static, because the rules hold pointers into these strings and the runtime that owns the
    // rules outlives the test body.
    static const std::string rounds[3] = {"round 0", "round 1", "round 2"};
    for (int i = 0; i < 3; ++i) {
        fake::rule_t answer;
        answer.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
        // The index is captured by value, since the rule runs later and stays registered after
        // this turn of the loop has ended.
        answer.edit = [i](const prp_message_t&, prp_message_t& response) {
            prp_command_logs_retrieve_response_t& r = response.payload.command_response.response.logs_retrieve;
            r.count = 1;
            std::snprintf(r.files[0].name, sizeof r.files[0].name, "log");
            r.files[0].data = blob_of(rounds[i]);
        };
        runtimes.back()->add_rule(answer);
        // A new request without a buffer is a size query, which retrieves anew even though a
        // package from the previous round is stored, and puts the new one in its place.
        KavriRynDiagnosticsRequest request{};
        ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(diagnostics_stored_count(), 1u);
    }
    // The fetch gets the newest, with no retrieval of its own.
    Bytes bytes(8 + 263 * 4 + 7 + image_data[0].size() + image_data[1].size() + image_data[2].size());
    // The buffer is sized for one log and three images: 8 + 4 * 263 + 7 + 3 + 0 + 2 = 1072 bytes,
    // exactly the archive, so the reader finds nothing left over.
    KavriRynDiagnosticsRequest request{};
    request.buffer = bytes.data();
    request.capacity = bytes.size();
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    Archive a = read_archive(bytes);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.files.size(), 4u);
    EXPECT_EQ(std::string(a.files[0].data.begin(), a.files[0].data.end()), "round 2");
    // Three queries made three retrievals, and the fetch added none.
    EXPECT_EQ(retrievals(*runtimes.back()), 3u);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

TEST_F(DiagnosticsRetrieval, ANullBufferWithACapacityIsRefusedBeforeAnything) {
    KavriRynEyeTracker* tracker = connected("one");
    KavriRynDiagnosticsRequest request{};
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(diagnostics_stored_count(), 1u);
    // Remembered to show that a refused call does not write to the request either.
    const size_t size = request.package_size;
    // The buffer is still null, so this capacity contradicts it. The refusal has to come before
    // the store is consulted, or the waiting package would be lost to a call that cannot receive
    // it.
    request.capacity = 10;
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(diagnostics_stored_count(), 1u);
    EXPECT_EQ(retrievals(*runtimes.back()), 1u);
    EXPECT_EQ(request.package_size, size);
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(nullptr, &request), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    kavri_ryn_initialized = 0;
    EXPECT_EQ(kavri_research_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    // Set back at once, so the fixture's teardown runs with the layer marked as initialized.
    kavri_ryn_initialized = 1;
}

TEST_F(DiagnosticsRetrieval, LogsListedButNoneSentAndImagesUnlistedIsTheHeaderAlone) {
    capabilities caps = capabilities::everything();
    // The device no longer lists the image command, so the layer must not send it. The last count
    // of this test checks that, although a rule for it is registered.
    caps.without_command(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
    KavriRynEyeTracker* tracker = connected("one", caps);
    // Takes over from the rule for two logs that connected() added. A count of 0 is a success with
    // no files, which leaves only the 8-byte header.
    runtimes.back()->add_rule(logs_answer(0));
    const Bytes archive = fetch_diagnostics(tracker);
    EXPECT_EQ(archive.size(), 8u);
    EXPECT_TRUE(read_archive(archive).ok);
    EXPECT_EQ(commands(*runtimes.back(), PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE), 0u);
}

TEST_F(DiagnosticsRetrieval, AFailingRetrievalGivesItsStatusAndStoresNothing) {
    for (uint32_t command : {PRP_COMMAND_ENUM_LOGS_RETRIEVE, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE}) {
        SCOPED_TRACE(command);
        // The command number goes into the name because both trackers live in the same fixture and
        // need separate addresses.
        KavriRynEyeTracker* tracker = connected("tracker" + std::to_string(command));
        runtimes.back()->add_rule(failing(command));
        KavriRynDiagnosticsRequest request{};
        // In the second round the logs were already retrieved when the images failed. They are
        // dropped as well: no size is reported and no partial package is stored.
        EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_VL_OPERATION_FAILED);
        EXPECT_EQ(request.package_size, 0u);
        EXPECT_EQ(diagnostics_stored_count(), 0u);
    }
}

// Without either command there is nothing to retrieve by message, so the request goes to the
// legacy operations. These are refused for both data kinds, with no command sent and no size set.
TEST_F(DiagnosticsRetrieval, ADeviceWithNeitherRetrievalTakesTheLegacyPath) {
    capabilities caps = capabilities::everything();
    caps.without_command(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE).without_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE);
    KavriRynEyeTracker* tracker = connected("one", caps);
    // The legacy device's own operations: a platform runtime's device has none.
    for (int32_t kind : {0, 3}) {
        SCOPED_TRACE(kind);
        KavriRynDiagnosticsRequest request{};
        request.data_kind = kind;
        request.dump_images_first = 7;
        request.dump_images_second = 9;
        EXPECT_EQ(kavri_ryn_get_diagnostics_package(tracker, &request), KAVRI_RYN_STATUS_VL_NOT_SUPPORTED);
        EXPECT_EQ(request.package_size, 0u);
    }
    EXPECT_EQ(retrievals(*runtimes.back()), 0u);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

TEST_F(DiagnosticsRetrieval, TwoTrackersArchivesAtOnce) {
    KavriRynEyeTracker* trackers[2] = {connected("one"), connected("two")};
    for (int round = 0; round < 5; ++round) {
        Bytes other;
        // Each tracker has its own address, so the two size queries store their packages side by
        // side. Were they to share a slot, one fetch could get the other's archive or none.
        std::thread second([&] { other = fetch_diagnostics(trackers[1]); });
        const Bytes first = fetch_diagnostics(trackers[0]);
        // The other archive is written by the thread, so it may be read only after the join.
        second.join();
        expect_full_archive(first);
        expect_full_archive(other);
    }
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

TEST_F(DiagnosticsRetrieval, TwoThreadsFetchingOneStoredPackageTakeItOnce) {
    KavriRynEyeTracker* tracker = connected("one");
    for (int round = 0; round < 10; ++round) {
        KavriRynDiagnosticsRequest query{};
        ASSERT_EQ(kavri_ryn_get_diagnostics_package(tracker, &query), KAVRI_RYN_STATUS_OK);
        // Taken after the size query, so the count covers only what the two racing calls cause.
        const size_t before = retrievals(*runtimes.back());
        Bytes a(query.package_size), b(query.package_size);
        int results[2] = {-1, -1};
        auto take = [&](Bytes& bytes, int& result) {
            KavriRynDiagnosticsRequest request{};
            request.buffer = bytes.data();
            request.capacity = bytes.size();
            // Both requests state the known size and bring a buffer that fits it exactly, so the
            // one that finds the store empty can receive its own retrieval directly.
            request.package_size = query.package_size;
            result = kavri_ryn_get_diagnostics_package(tracker, &request);
        };
        std::thread other([&] { take(b, results[1]); });
        take(a, results[0]);
        other.join();
        // Losing the race is no error. The loser retrieves again, and since the runtime answers
        // with the same files, its package has the same size and contents.
        EXPECT_EQ(results[0], KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(results[1], KAVRI_RYN_STATUS_OK);
        // One took the stored package, the other retrieved its own.
        EXPECT_EQ(retrievals(*runtimes.back()), before + 1);
        expect_full_archive(a);
        expect_full_archive(b);
    }
}

}  // namespace
}  // namespace research_test
