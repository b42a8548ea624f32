// Process-wide state of the research layer that every research call tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavri/kavri_types.h"

// 1 while the layer is up. Start-up and shutdown set it; threads of the layer
// read it while they run, hence atomic.
extern std::atomic<int> kavri_ryn_initialized;

// The process's one streaming-client API context, NULL while none exists. Every
// streaming device of the layer is created from it. Shutdown empties it before
// destroying the context, so a log line made during the destruction finds none.
extern std::atomic<kavri_api_t*> vl_api_context;

// Millisecond monotonic time at the end of the last start-up.
extern std::atomic<uint64_t> initialize_time;
