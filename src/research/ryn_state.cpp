/*
 * Defines the layer's shared atomics, constant-initialized, hence ready before load-time
 * constructors.
 */
#include "research/ryn_state.h"

std::atomic<int> kavri_ryn_initialized{0};
std::atomic<kavri_api_t*> vl_api_context{nullptr};
std::atomic<uint64_t> initialize_time{0};
