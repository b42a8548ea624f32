// What the research API's device calls share: the layer-up test and a typed
// request run on the tracker's task thread, waited for.
#pragma once

#include <atomic>

#include "research/eyetracker.h"
#include "research/ryn_state.h"

namespace research_call {

inline bool initialized() { return kavri_ryn_initialized.load(std::memory_order_acquire) != 0; }

template <auto Request, typename Context>
int trampoline(KavriRynEyeTracker* t, kavri_device_t** d, void* user_data) {
    return Request(t, d, static_cast<Context*>(user_data));
}

// The request may take a const context; the task's slot is untyped.
template <auto Request, typename Context>
int call(KavriRynEyeTracker* t, Context* c) {
    return eyetracker_call(t, trampoline<Request, Context>, const_cast<void*>(static_cast<const void*>(c)), 1);
}

}  // namespace research_call
