// Calibration steps of one tracker from two application threads: the task
// thread runs them one at a time and each caller gets its own step's status.
#include <thread>

#include "research_fixture.h"
#include "sim/tracker/sim_tracker.h"

namespace research_test {
namespace {

class ResearchCalibrationThreads : public tracker_layer {
protected:
    void SetUp() override {
        if (!KAVRI_EMBEDDED_SERVICE) GTEST_SKIP() << "this build's streaming client refuses legacy addresses";
        tracker_layer::SetUp();
    }
};

TEST_F(ResearchCalibrationThreads, EachCallerGetsItsOwnStepsStatus) {
    kavri_sim::sim_options options;
    options.listen = "kavri-ktp://research-calibration-threads";
    kavri_sim::sim_tracker sim(options);
    ASSERT_TRUE(sim.start());
    KavriRynEyeTracker* t = report(options.listen);
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    ASSERT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_research_screen_based_calibration_collect_data(t, .5f, .5f), KAVRI_RYN_STATUS_OK);
    size_t size = 0;
    ASSERT_EQ(kavri_ryn_retrieve_calibration_data(t, nullptr, 0, &size), KAVRI_RYN_STATUS_OK);
    ASSERT_GT(size, 1u);
    sim.set_delay(1100, 2);  // retrievals long enough to meet each other

    constexpr int rounds = 40;
    std::atomic<int> wrong{0};
    std::thread querying([&] {
        for (int i = 0; i < rounds; ++i) {
            size_t got = 0;
            if (kavri_ryn_retrieve_calibration_data(t, nullptr, 0, &got) != KAVRI_RYN_STATUS_OK || got != size) ++wrong;
        }
    });
    std::thread short_buffer([&] {
        std::vector<unsigned char> buffer(size - 1);
        for (int i = 0; i < rounds; ++i) {
            size_t got = 0;
            if (kavri_ryn_retrieve_calibration_data(t, buffer.data(), buffer.size(), &got) !=
                    KAVRI_RYN_STATUS_BUFFER_TOO_SMALL ||
                got != size)
                ++wrong;
            // A discard of a point never collected leaves the blob the other thread reads.
            if (kavri_research_screen_based_calibration_discard_data(t, .9f, .9f) != KAVRI_RYN_STATUS_OK) ++wrong;
        }
    });
    querying.join();
    short_buffer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(kavri_research_screen_based_calibration_leave_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    eyetrackercache_clear();
}

}  // namespace
}  // namespace research_test
