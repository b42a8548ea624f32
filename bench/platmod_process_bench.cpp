// Gaze samples per second through the legacy module's receiver, and through
// the receiver and the processing step's drain into gaze point, advanced gaze,
// gaze origin and eye position, at 1200 Hz spacing (a 50 ms origin window
// holds 60 samples). No socket: records go straight to the receiver.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/api_context.h"
#include "platmod/platmod_offline.h"

namespace {

// Writes to a volatile can't be optimized away, so each callback really loads a field from its
// record and stores it.
volatile float g_sink;

void on_point(const platmod_stream_gaze_point_t* r, void*) { g_sink = r->x; }
void on_advanced(const platmod_stream_advanced_gaze_t* r, void*) { g_sink = r->left.pupil_diameter; }
void on_origin(const platmod_stream_gaze_origin_t* r, void*) { g_sink = r->left_z; }

// Owns an offline module together with the API context and the storage it is created from.
class module_t {
public:
    module_t() {
        internal_api_context_create(&api_, nullptr, nullptr);
        const platmod_create_params_t p = platmod_test::offline_params(api_, storage_.get());
        platmod_create(&m_, &p);
        platmod_test::open_offline(m_);
        m_->presence_source.store(PLATMOD_SOURCE_NONE);
        m_->port_source.store(PLATMOD_SOURCE_NONE);
        // The first two points lie 500 apart in x; the third is 300 below the first in y and 60
        // away in z, so the plane is tilted rather than upright.
        const platmod_display_area_t area = {{-250, 150, 30}, {250, 150, 30}, {-250, -150, -30}};
        platmod_lock status(m_->status_lock);
        platmod_set_display_area(m_, &area);
    }
    // The module goes before the context it was created with. storage_ is a member, so its memory
    // is released only after this body has run.
    ~module_t() {
        platmod_destroy(m_);
        internal_api_context_destroy(api_);
    }
    // The casts hide the record types from the compiler, so each slot and its callback have to be
    // matched by hand.
    void subscribe_all() {
        platmod_lock lock(m_->callback_lock);
        platmod_set_slot(m_, SLOT_GAZE_POINT, reinterpret_cast<platmod_any_callback_t>(on_point), nullptr);
        platmod_set_slot(m_, SLOT_ADVANCED_GAZE, reinterpret_cast<platmod_any_callback_t>(on_advanced), nullptr);
        platmod_set_slot(m_, SLOT_GAZE_ORIGIN, reinterpret_cast<platmod_any_callback_t>(on_origin), nullptr);
        platmod_set_slot(m_, SLOT_EYE_POSITION_NORMALIZED, reinterpret_cast<platmod_any_callback_t>(on_origin),
                         nullptr);
    }
    platmod_t* get() { return m_; }

private:
    kavri_api_t* api_ = nullptr;
    std::unique_ptr<platmod_test::module_storage> storage_ = std::make_unique<platmod_test::module_storage>();
    platmod_t* m_ = nullptr;
};

// The wobble repeats every 17 samples and moves the two gaze points in opposite directions: i = 20
// gives 0.003, so x is 0.403 and 0.597 and their midpoint stays at 0.5.
tracker_gaze_data_t sample(int64_t t, int i) {
    tracker_gaze_data_t s;
    // Fields not set below, right_validity among them, stay zero.
    std::memset(&s, 0, sizeof s);
    s.timestamp = t;
    const float wobble = 0.001f * static_cast<float>(i % 17);
    s.left_gaze_point_2d = {0.4f + wobble, 0.5f};
    s.right_gaze_point_2d = {0.6f - wobble, 0.5f};
    s.left_gaze_origin = {-30.0f, 1.0f + wobble, 600.0f};
    s.right_gaze_origin = {30.0f, 1.0f, 600.0f};
    s.left_eye_position_normalized = {0.4f, 0.5f, 0.5f};
    s.right_eye_position_normalized = {0.6f, 0.5f, 0.5f};
    s.left_pupil_diameter = 3.0f;
    // Two samples in each run of 100 carry a left validity of 2, at i = 50 and i = 100 in the
    // first.
    s.left_validity = i % 50 == 0 ? 2 : 0;
    return s;
}

// 1,000,000 / 1200 is 833.3, cut to whole microseconds; 60 steps span 49,980 us, just inside the
// 50 ms window.
constexpr int64_t kSpacingUs = 833;  // 1200 Hz
constexpr int kBatch = 100;          // samples per processing step

void BM_GazeReceiver(benchmark::State& state) {
    module_t module;
    int64_t t = 1000000;
    int i = 0;
    for (auto _ : state) {
        const tracker_gaze_data_t s = sample(t += kSpacingUs, ++i);
        benchmark::DoNotOptimize(receive_gaze_data_tracker(module.get(), &s));
        // Every 100th sample, the read position jumps to the write position, dropping what is
        // queued without a drain, so no processing step enters this figure.
        if (i % kBatch == 0) module.get()->gaze.read = module.get()->gaze.write;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GazeReceiver);

void BM_GazeReceiverAndDrain(benchmark::State& state) {
    module_t module;
    module.subscribe_all();
    int64_t t = 1000000;
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            const tracker_gaze_data_t s = sample(t += kSpacingUs, ++i);
            receive_gaze_data_tracker(module.get(), &s);
        }
        platmod_drain(module.get());
    }
    // One iteration covers a whole batch and its single drain, so the count is scaled to give a
    // rate per sample.
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GazeReceiverAndDrain);

}  // namespace
