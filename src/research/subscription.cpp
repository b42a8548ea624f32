// Until the stream registries exist a tracker has no subscriptions: only its
// device is taken down.
#include "research/subscription.h"

#include "kavri/kavri.h"

extern "C" {

void subscription_subscribe_all(KavriRynEyeTracker*, kavri_device_t*) {}

void subscription_destroy_context(KavriRynEyeTracker*, kavri_device_t** device) {
    if (device == nullptr || *device == nullptr) return;
    kavri_device_destroy(*device);
    *device = nullptr;
}

void subscription_destroy(KavriRynEyeTracker*) {}
}
