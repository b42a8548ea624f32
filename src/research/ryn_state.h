// Process-wide state of the research layer that every research call tests.
#pragma once

#include <atomic>

// 1 while the layer is up. Start-up and shutdown set it; threads of the layer
// read it while they run, hence atomic.
extern std::atomic<int> kavri_ryn_initialized;
