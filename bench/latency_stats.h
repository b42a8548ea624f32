// Clocks and percentiles of the latency benchmarks.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kavri_bench {

inline int64_t clock_ns(clockid_t id = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The p-th fraction of the nanosecond values, in microseconds; 0 for none.
inline double percentile_us(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(at), v.end());
    return double(v[at]) / 1e3;
}

}  // namespace kavri_bench
