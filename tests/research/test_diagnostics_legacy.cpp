// Diagnostics packages of trackers on the simulated legacy tracker: the device's
// own block (dump images, then get data) in two calls, and the gaze stream held
// around the retrieval on trackers that need it.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "research/diagnostics_package.h"
#include "research/gaze_data.h"
#include "ktp/etp_queue.h"
#include "research_fixture.h"
#include "sim/tracker/sim_tracker.h"

namespace research_test {
namespace {

using Bytes = kavri_sim::bytes_t;

// Opcodes by which the tests pick requests out of the simulated tracker's log and choose the one
// that is to fail.
constexpr uint32_t dump_images = 1500, get_data = 1510, subscribe = 1220, unsubscribe = 1230;
constexpr uint32_t gaze_stream = 1280;
constexpr uint32_t operation_failed = 0x20000502;  // the tracker's operation-failed status

// The request's payload fields equal these (the packet ends with them).
bool carries(const kavri_sim::sim_request& request, const Bytes& fields) {
    const Bytes& p = request.packet;
    // The size test has to come first, since a shorter packet would make the comparison start
    // before the packet's beginning.
    return p.size() >= fields.size() && std::equal(fields.begin(), fields.end(), p.end() - fields.size());
}

// Positions in the request log of one opcode, for a gaze start or stop only those
// naming the gaze stream.
std::vector<size_t> positions(const std::vector<kavri_sim::sim_request>& log, uint32_t opcode) {
    // Encoded by the simulator's own field builder, so it can be compared with the packet byte by
    // byte.
    const Bytes gaze = kavri_sim::sim_fields().u32(gaze_stream);
    std::vector<size_t> at;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].opcode != opcode) continue;
        if (opcode == subscribe || opcode == unsubscribe) {
            const Bytes& p = log[i].packet;
            // The stream is looked for at a fixed place behind the header, not at the packet's end
            // as in carries, so fields that follow it do not matter.
            const size_t start = ETP_HEADER_SIZE + 2;
            if (p.size() < start + gaze.size() || !std::equal(gaze.begin(), gaze.end(), p.begin() + start)) continue;
        }
        // These are indexes into the whole log in rising order. Positions of different opcodes can
        // therefore be compared to see which request came first, and searched with lower_bound.
        at.push_back(i);
    }
    return at;
}

// Runs each test against one simulated tracker, which the test starts itself through connect.
// Tests read the simulator's request log to see what reached the device, and the stored count to
// see what the library still keeps between the two calls.
class LegacyDiagnostics : public tracker_layer {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp and skips the test body, but TearDown still runs. It therefore
        // repeats this condition, or it would take down a layer that was not set up.
        if (!KAVRI_EMBEDDED_SERVICE) GTEST_SKIP() << "this build's streaming client refuses legacy addresses";
        tracker_layer::SetUp();
        ASSERT_EQ(diagnostics_initialize(), KAVRI_RYN_STATUS_OK);
    }
    void TearDown() override {
        if (!KAVRI_EMBEDDED_SERVICE) return;
        // The cache is cleared before the simulator goes, as the gaze test also does between its
        // trackers. The diagnostics module is terminated last, so it is still there while the base
        // layer shuts down.
        eyetrackercache_clear();
        sim_.reset();
        tracker_layer::TearDown();
        diagnostics_terminate();
    }

    // The address is the same every time, so a test that connects again must first clear the cache
    // and drop the old simulator.
    KavriRynEyeTracker* connect(const std::string& serial = "KS1-SIM-000001") {
        kavri_sim::sim_options options;
        options.listen = "kavri-ktp://research-diagnostics";
        options.serial_number = serial;
        sim_ = std::make_unique<kavri_sim::sim_tracker>(options);
        std::string error;
        // ASSERT cannot be used in a function that returns a value, so after a failed start the
        // test goes on with whatever tracker it gets.
        EXPECT_TRUE(sim_->start(&error)) << error;
        KavriRynEyeTracker* t = report(options.listen);
        EXPECT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        return t;
    }

    // The kind comes first here but third in the record, after the two dump values. A null buffer
    // with capacity 0 makes the record a size query.
    static Bytes fetch(KavriRynEyeTracker* tracker, int32_t kind, int32_t first = 0, int32_t second = 0) {
        return fetch_diagnostics(tracker, {first, second, kind, nullptr, 0, 0});
    }

    // Valid only after connect, because the pointer is not checked.
    kavri_sim::sim_tracker& sim() { return *sim_; }
    std::unique_ptr<kavri_sim::sim_tracker> sim_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(LegacyDiagnostics, DumpsImagesFirstOnlyForANonZeroKind) {
    KavriRynEyeTracker* t = connect();
    const struct {
        int32_t kind;
        bool dumps;
    } cases[] = {{0, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The log keeps growing over both cases, so each case is judged by the difference from
        // these counts.
        const size_t dumps_before = sim().requests(dump_images).size();
        const size_t gets_before = sim().requests(get_data).size();
        EXPECT_EQ(text(fetch(t, c.kind, 7, 9)), "diagnostics " + std::to_string(c.kind));
        // One retrieval for the pair: the second call takes the stored block.
        const auto log = sim().requests();
        const auto dumps = positions(log, dump_images);
        const auto gets = positions(log, get_data);
        ASSERT_EQ(gets.size(), gets_before + 1);
        EXPECT_TRUE(carries(log[gets.back()], kavri_sim::sim_fields().u32(uint32_t(c.kind))));
        ASSERT_EQ(dumps.size(), dumps_before + (c.dumps ? 1 : 0));
        if (c.dumps) {
            // Both dump values arrive in the order given, 7 then 9, and the dump precedes the
            // request for the data.
            EXPECT_TRUE(carries(log[dumps.back()], kavri_sim::sim_fields().u32(7).u32(9)));
            EXPECT_LT(dumps.back(), gets.back());
        }
        // The second call handed the block over and removed it from the store.
        EXPECT_EQ(diagnostics_stored_count(), 0u);
    }
}

TEST_F(LegacyDiagnostics, AFailingDeviceCallGivesItsStatusAndStoresNothing) {
    KavriRynEyeTracker* t = connect();
    for (uint32_t failing : {dump_images, get_data}) {
        SCOPED_TRACE(failing);
        // Without this, the dump fault of the first pass would still be set in the second, and the
        // retrieval would end before it reached get_data.
        sim().clear_faults();
        sim().set_status(failing, operation_failed);
        const size_t gets_before = sim().requests(get_data).size();
        // Kind 3 makes the retrieval use both device calls, so either one can be the one that
        // fails.
        KavriRynDiagnosticsRequest request{7, 9, 3, nullptr, 0, 0};
        EXPECT_EQ(kavri_ryn_get_diagnostics_package(t, &request), KAVRI_RYN_STATUS_VL_OPERATION_FAILED);
        EXPECT_EQ(request.package_size, 0u);
        EXPECT_EQ(diagnostics_stored_count(), 0u);
        // A failed dump ends the retrieval before the data is asked for.
        EXPECT_EQ(sim().requests(get_data).size(), gets_before + (failing == get_data ? 1 : 0));
    }
}

TEST_F(LegacyDiagnostics, AFourMebibyteBlockComesWhole) {
    KavriRynEyeTracker* t = connect();
    Bytes block(4u << 20);
    // i * 131 alone repeats every 256 bytes. Adding i >> 12 moves the pattern on by one per 4096
    // bytes, so byte 0 is 0 and byte 4096 is 1, and a lost or misplaced 4 KiB piece within the
    // same mebibyte shows up.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 131 + (i >> 12));
    sim().set_reply_fields(get_data, kavri_sim::sim_fields().blob(block));
    EXPECT_EQ(fetch(t, 0), block);
    EXPECT_EQ(sim().requests(get_data).size(), 1u);
}

TEST_F(LegacyDiagnostics, ANullBufferWithACapacityKeepsTheStoredBlockAndSendsNothing) {
    KavriRynEyeTracker* t = connect();
    KavriRynDiagnosticsRequest request{};
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(t, &request), KAVRI_RYN_STATUS_OK);
    const size_t sent = sim().requests().size();
    // Only a null buffer together with capacity 0 asks for the size; this mixture is refused
    // before anything is sent.
    request.capacity = 10;
    EXPECT_EQ(kavri_ryn_get_diagnostics_package(t, &request), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim().requests().size(), sent);
    EXPECT_EQ(diagnostics_stored_count(), 1u);
}

TEST_F(LegacyDiagnostics, EachSizeQueryReplacesTheStoredBlock) {
    KavriRynEyeTracker* t = connect();
    for (int32_t kind : {1, 2, 3}) {
        KavriRynDiagnosticsRequest query{0, 0, kind, nullptr, 0, 0};
        ASSERT_EQ(kavri_ryn_get_diagnostics_package(t, &query), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(diagnostics_stored_count(), 1u);
    }
    Bytes bytes(64, 0);
    // The kind in this record is 0, yet the block stored by the last query, for kind 3, is
    // delivered: a fetch takes what is stored and sends no new request. The buffer may be larger
    // than the block.
    KavriRynDiagnosticsRequest request{0, 0, 0, bytes.data(), bytes.size(), 0};
    ASSERT_EQ(kavri_ryn_get_diagnostics_package(t, &request), KAVRI_RYN_STATUS_OK);
    // "diagnostics 3" has 13 characters; the rest of the 64 bytes is cut off before comparing.
    bytes.resize(13);
    EXPECT_EQ(text(bytes), "diagnostics 3");
    EXPECT_EQ(sim().requests(get_data).size(), 3u);
    EXPECT_EQ(diagnostics_stored_count(), 0u);
}

TEST_F(LegacyDiagnostics, GazeIsHeldAroundTheRetrievalOnlyOnTrackersThatNeedIt) {
    const struct {
        const char* serial;
        // The serial number decides, and the lower-case entry shows that its case matters.
        bool gaze;
    } cases[] = {{"QRM02-000001", true}, {"QRM01-000001", false}, {"qrm02-000001", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        KavriRynEyeTracker* t = connect(c.serial);
        // The second pass lets the retrieval fail, since the gaze stream has to be released on
        // that path too.
        for (uint32_t failing : {0u, get_data}) {
            SCOPED_TRACE(failing);
            sim().clear_faults();
            if (failing != 0) sim().set_status(failing, operation_failed);
            const size_t stops_before = positions(sim().requests(), unsubscribe).size();
            KavriRynDiagnosticsRequest request{0, 0, 0, nullptr, 0, 0};
            EXPECT_EQ(kavri_ryn_get_diagnostics_package(t, &request),
                      failing != 0 ? KAVRI_RYN_STATUS_VL_OPERATION_FAILED : KAVRI_RYN_STATUS_OK);
            // The registration is gone when the call returns; the device's stop
            // follows on the task thread.
            EXPECT_EQ(gaze_data_callback_id(t), -1);
            if (c.gaze) {
                // The log is copied only after this wait; taken earlier, it could lack the stop.
                EXPECT_TRUE(eventually(
                    [&] { return positions(sim().requests(), unsubscribe).size() == stops_before + 1; }));
            }
            const auto log = sim().requests();
            const auto starts = positions(log, subscribe);
            const auto stops = positions(log, unsubscribe);
            const size_t get = positions(log, get_data).back();
            if (!c.gaze) {
                EXPECT_TRUE(starts.empty());
                EXPECT_TRUE(stops.empty());
                continue;
            }
            ASSERT_FALSE(starts.empty());
            ASSERT_EQ(stops.size(), stops_before + 1);
            // The newest start, retrieval and stop must lie in this order in the log, so gaze was
            // running when the data was asked for.
            EXPECT_LT(starts.back(), get);
            EXPECT_GT(stops.back(), get);
        }
        eyetrackercache_clear();
        sim_.reset();
    }
}

TEST_F(LegacyDiagnostics, AnApplicationsGazeSubscriptionOutlivesTheRetrieval) {
    KavriRynEyeTracker* t = connect("QRM02-000001");
    static std::atomic<int> samples{0};
    // The plus turns the lambda into a plain function pointer, which allows no captures, hence the
    // static counter. The same pointer later serves as the key for unsubscribing.
    auto on_gaze = +[](KavriRynGazeData*, void*) { samples.fetch_add(1); };
    ASSERT_EQ(gaze_data_stream_subscribe(t, on_gaze, nullptr, nullptr, nullptr), KAVRI_RYN_STATUS_OK);
    ASSERT_TRUE(eventually([&] { return samples.load() > 0; }));
    EXPECT_EQ(text(fetch(t, 0)), "diagnostics 0");
    const int seen = samples.load();
    // Several further samples are awaited, so that one already on its way when the retrieval ended
    // is not enough to pass.
    EXPECT_TRUE(eventually([&] { return samples.load() > seen + 5; }));
    // Has to be checked before the application unsubscribes, because after that a stop is
    // expected.
    EXPECT_TRUE(positions(sim().requests(), unsubscribe).empty());
    EXPECT_EQ(gaze_data_stream_unsubscribe(t, reinterpret_cast<stream_key_t>(on_gaze)), KAVRI_RYN_STATUS_OK);
}

// Two overlapping retrievals on one tracker each get the block, ask for it
// while gaze runs and leave no registration behind. Packages wait per address,
// so one caller may take the other's: both ask for the same kind.
TEST_F(LegacyDiagnostics, TwoRetrievalsAtOnceOnOneTrackerAskWhileGazeRunsAndLeaveNoneBehind) {
    KavriRynEyeTracker* t = connect("QRM02-000001");
    for (int round = 0; round < 5; ++round) {
        Bytes other;
        std::thread second([&] { other = fetch(t, 1); });
        const Bytes first = fetch(t, 1);
        // The other block is written by the second thread and may be read only after this join.
        second.join();
        EXPECT_EQ(text(first), "diagnostics 1");
        EXPECT_EQ(text(other), "diagnostics 1");
        EXPECT_EQ(gaze_data_callback_id(t), -1);
    }
    EXPECT_EQ(diagnostics_stored_count(), 0u);
    // Every start was followed by its stop, and each block was asked for while
    // gaze ran.
    EXPECT_TRUE(eventually([&] {
        const auto log = sim().requests();
        return positions(log, subscribe).size() == positions(log, unsubscribe).size();
    }));
    const auto log = sim().requests();
    const auto starts = positions(log, subscribe), stops = positions(log, unsubscribe);
    for (size_t get : positions(log, get_data)) {
        // Counts the starts and the stops logged before this request; a positive difference means
        // that gaze was running. With starts at 2 and 10 and stops at 6 and 14, a request at 12
        // gives 2 - 1 = 1, while one at 8 gives 1 - 1 = 0 and fails.
        const auto started = std::lower_bound(starts.begin(), starts.end(), get) - starts.begin();
        const auto stopped = std::lower_bound(stops.begin(), stops.end(), get) - stops.begin();
        EXPECT_GT(started - stopped, 0) << "request " << get;
    }
}

}  // namespace
}  // namespace research_test
