// Scrambling a diagnostics archive in place, as finalising does; the goal is
// at least 300 MB/s over 64 MiB.
#include <benchmark/benchmark.h>

#include <vector>

#include "research/diagnostics_archive.h"

namespace {

void scramble_64_mib(benchmark::State& state) {
    std::vector<uint8_t> archive(64u << 20);
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<uint8_t>(i * 7);
    prng_crypt_state_t scrambler;
    prng_crypt_rnd_set_seed(&scrambler, 0x12345678);
    for (auto _ : state) {
        prng_crypt_write_data(&scrambler, archive.data(), archive.data(), archive.size());
        benchmark::DoNotOptimize(archive.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(archive.size()));
}
BENCHMARK(scramble_64_mib)->Unit(benchmark::kMillisecond);

}  // namespace
