// Cost per gaze sample from the subscription channel to the callback, through
// kavri_device_process_callbacks: over a framed runtime connection and over an
// in-process one. The runtime is idle while the processing is timed, so the
// figure is what one core spends per sample. Run it in a network namespace of
// its own (scripts/netns-run), as its socket names are fixed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "kavri/bare_device.h"
#include "kavri/kavri.h"
#include "support/fake_prp_runtime.h"

namespace {

using fake = kavri_test::fake_prp_runtime;

constexpr int batch = 64;

struct counter {
    int64_t received = 0;
    static void receive(const kavri_gaze_point_t*, void* context) { ++static_cast<counter*>(context)->received; }
};

prp_message_t gaze(int64_t t) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.payload.stream_package.record.gaze_point = {t, true, {0.5f, 0.5f}};
    return m;
}

prp_command_device_connect_response_t gaze_runtime() {
    prp_command_device_connect_response_t r;
    std::memset(&r, 0, sizeof r);
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.stream_count = 1;
    return r;
}

std::string unique(const std::string& scheme) { return scheme + "bench-" + std::to_string(getpid()); }

template <typename Pump>
void run(benchmark::State& state, fake& runtime, counter& seen, Pump process) {
    int64_t t = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) runtime.push(gaze(++t));
        const int64_t target = seen.received + batch;
        state.ResumeTiming();
        while (seen.received < target) process();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_GazeFramed(benchmark::State& state) {
    fake runtime(unique("kavri-prp://"));
    runtime.set_connect_response(PRP_ERROR_ENUM_NO_ERROR, gaze_runtime());
    if (!runtime.start()) return state.SkipWithError("runtime");
    runtime.start_thread();
    kavri_api_t* api = nullptr;
    kavri_api_create(&api, nullptr, nullptr);
    kavri_device_t* device = nullptr;
    if (kavri_device_create(api, runtime.url().c_str(), KAVRI_FIELD_OF_USE_ANALYTICAL, &device) !=
        KAVRI_ERROR_NO_ERROR)
        return state.SkipWithError("device");
    counter seen;
    kavri_stream_subscribe(device, KAVRI_STREAM_GAZE_POINT, reinterpret_cast<kavri_any_callback_t>(counter::receive),
                           &seen);
    run(state, runtime, seen, [&] { kavri_device_process_callbacks(device); });
    kavri_device_destroy(device);
    kavri_api_destroy(api);
}
BENCHMARK(BM_GazeFramed)->UseRealTime();

// The records of an in-process connection point at messages in memory; the
// fake runtime is pumped from the client's waits, as the embedded service is.
void BM_GazeInProcess(benchmark::State& state) {
    fake runtime(unique("prp-embedded://"));
    runtime.set_connect_response(PRP_ERROR_ENUM_NO_ERROR, gaze_runtime());
    if (!runtime.start()) return state.SkipWithError("runtime");
    kavri_api_t* api = nullptr;
    kavri_api_create(&api, nullptr, nullptr);
    kavri_device_t* device = kavri_core_test::bare_device_create(api);
    if (kavri_core_test::bare_device_connect_in_process(device, runtime) != PRP_ERROR_ENUM_NO_ERROR)
        return state.SkipWithError("client");
    counter seen;
    device->callbacks.streams[PRP_STREAM_ENUM_GAZE_POINT] = {
        reinterpret_cast<kavri_any_callback_t>(counter::receive), &seen, PRP_STREAM_ENUM_GAZE_POINT};
    run(state, runtime, seen, [&] { kavri_device_process_callbacks(device); });
    kavri_core_test::bare_device_destroy(device);
    kavri_api_destroy(api);
}
BENCHMARK(BM_GazeInProcess)->UseRealTime();

}  // namespace
