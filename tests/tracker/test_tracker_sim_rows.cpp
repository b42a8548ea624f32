// The simulated tracker's rows as a reader receives them: due times on one grid
// that rounding never shifts, rows stamped at their write, full gaze rows.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>

#include "ktp/ktp_parser.h"
#include "tracker_fixture.h"

namespace tracker_test {
namespace {

// The time stamps of the first `count` gaze records, the rows drained as they come.
std::vector<int64_t> gaze_stamps(connected_tracker& t, size_t count) {
    EXPECT_EQ(tracker_gaze_start(t.tracker()), TRACKER_ERROR_NO_ERROR);
    recorder& r = t.records();
    EXPECT_TRUE(t.pump_until([&] { return r.count(r.gaze) >= count; }, 20000));
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<int64_t> stamps;
    for (size_t i = 0; i < count && i < r.gaze.size(); ++i) stamps.push_back(r.gaze[i].timestamp);
    return stamps;
}

TEST(SimRows, DueTimesStayOnTheGridOfTheRate) {
    connected_tracker t("kavri-ktp://grid");
    ASSERT_TRUE(t.open());
    t.sim().set_rate(kavri_sim::SIM_STREAM_GAZE, 1200);
    t.sim().set_gaze_columns({1});
    const std::vector<int64_t> stamps = gaze_stamps(t, 600);
    ASSERT_EQ(stamps.size(), 600u);
    // Row n of a run is due n / 1200 s after the run's first; a run ends only where
    // the sim skipped rows after a stall of more than 100 ms.
    size_t first = 0;
    for (size_t n = 1; n < stamps.size(); ++n) {
        if (stamps[n] - stamps[n - 1] > 100000) first = n;
        const double expected = double(n - first) * 1e6 / 1200;
        EXPECT_LE(std::fabs(double(stamps[n] - stamps[first]) - expected), 1.0) << "row " << n;
    }
}

// Written a byte at a time, every row takes longer than the period, so rows fall
// due while one is written and leave in batches.
TEST(SimRows, StampedRowsCarryTheTimeOfTheirWriteAndScheduledOnesTheirDueTime) {
    for (const bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "stamped at write" : "scheduled");
        kavri_sim::sim_options options;
        options.stamp_at_write = stamped;
        options.gaze_hz = 1200;
        connected_tracker t("kavri-ktp://stamps", options);
        ASSERT_TRUE(t.open());
        t.sim().set_gaze_columns({1});
        t.sim().set_one_byte_writes(true);
        const std::vector<int64_t> stamps = gaze_stamps(t, 40);
        ASSERT_EQ(stamps.size(), 40u);
        int64_t closest = INT64_MAX;
        for (size_t n = 1; n < stamps.size(); ++n) closest = std::min(closest, stamps[n] - stamps[n - 1]);
        // Due times lie a period (833 us) apart at least; rows written in one batch
        // only as far as writing one takes.
        if (stamped) EXPECT_LT(closest, 400);
        else EXPECT_GE(closest, 833);
    }
}

TEST(SimRows, FullGazeRowsCarryAllFortyFourColumns) {
    kavri_sim::sim_options options;
    options.listen = "kavri-ktp://full";
    options.full_gaze_rows = true;
    kavri_sim::sim_tracker sim(options);
    ASSERT_TRUE(sim.start());

    // A bare command connection: the mode byte, then rows as the sim streams them.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval patience = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "KAVRI-full";
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address),
                      socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    const uint8_t mode = 1;
    ASSERT_EQ(send(fd, &mode, 1, MSG_NOSIGNAL), 1);
    sim.start_stream(kavri_sim::SIM_STREAM_GAZE);

    std::vector<uint64_t> memory(KTP_PARSER_MEMORY_SIZE / 8 + 1);
    ktp_parser_t* parser = nullptr;
    ASSERT_EQ(ktp_parser_create(&parser, memory.data(), KTP_PARSER_MEMORY_SIZE, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
              KTP_PARSER_OK);
    std::vector<uint8_t> chunk(4096);
    ktp_package_t pkg;
    bool row = false;
    while (!row) {
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(ktp_parser_add_data(parser, chunk.data(), size_t(n)), KTP_PARSER_OK);
        for (uint32_t r; !row && (r = ktp_parser_parse(parser, &pkg)) != KTP_PARSER_NEED_MORE_DATA;) {
            ASSERT_EQ(r, KTP_PARSER_OK);
            ASSERT_EQ(pkg.kind, uint32_t{KTP_PACKAGE_STREAM_DATA});
            ASSERT_EQ(pkg.stream_index, 1u);
            const auto& columns = pkg.values[0].value.row;
            ASSERT_EQ(columns.column_count, 44u);
            for (uint32_t i = 0; i < 44; ++i) EXPECT_EQ(columns.columns[i].column_id, i + 1);
            row = true;
        }
    }
    ktp_parser_destroy(parser);
    close(fd);
}

}  // namespace
}  // namespace tracker_test
