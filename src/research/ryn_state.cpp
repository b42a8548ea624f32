#include "research/ryn_state.h"

std::atomic<int> kavri_ryn_initialized{0};
