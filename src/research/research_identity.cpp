// General and identity calls of the research API: the tracker by address, the
// version, the clock, logging, the cached identity texts and capability bits.
#include <cstdlib>

#include "kavri/kavri.h"
#include "kavri/kavri_research.h"
#include "research/eyetracker.h"
#include "research/eyetrackercache.h"
#include "research/research_call.h"
#include "research/platform.h"
#include "research/ryn_internal.h"
#include "research/ryn_state.h"
#include "research/status.h"

namespace {

using research_call::initialized;

// A handle is read only while the layer is up and the cache holds it: after a
// terminate every old handle names a tracker that is gone.
int check_known(KavriRynEyeTracker* t) {
    // The layer test has to come first, since the cache is consulted only while the layer is up.
    // The null test then keeps a null handle from reaching the cache.
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (t == nullptr || eyetracker_is_known(t) == 0) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return KAVRI_RYN_STATUS_OK;
}

// Reads the text into a stack buffer and gives the caller a copy of it. The output is nulled
// before the lookup, so a failed lookup or a failed copy leaves null there; a failed copy is
// reported as FATAL_ERROR.
int property_copy(KavriRynEyeTracker* t, int property, char** out) {
    if (t == nullptr || out == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *out = nullptr;
    char text[KAVRI_RYN_PROPERTY_SIZE];
    const int status = kavri_ryn_get_property(t, property, text);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    *out = kavri_text_copy(text);
    return *out != nullptr ? KAVRI_RYN_STATUS_OK : KAVRI_RYN_STATUS_FATAL_ERROR;
}

}  // namespace

extern "C" {

// Uses the layer test alone instead of check_known, because there is no handle yet: the cache
// produces one from the address.
KAVRI_EXPORT int kavri_ryn_get_eyetracker(const char* address, KavriRynEyeTracker** eyetracker) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (address == nullptr || eyetracker == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return eyetrackercache_connect_by_address(address, eyetracker);
}

// Needs no initialized layer, as the four numbers are constants. They are in the order major,
// minor, revision, build, so this reads as 1.10.1.2.
KAVRI_EXPORT int kavri_ryn_get_sdk_version(KavriResearchSdkVersion* version) {
    if (version == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    *version = {1, 10, 1, 2};
    return KAVRI_RYN_STATUS_OK;
}

KAVRI_EXPORT int kavri_ryn_get_system_time_stamp(int64_t* time_stamp) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (time_stamp == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    // The clock is read into a local first, so the caller's variable keeps its old value when the
    // call fails.
    int64_t now = 0;
    const kavri_error_t e = kavri_system_clock(vl_api_context.load(std::memory_order_acquire), &now);
    if (e == KAVRI_ERROR_NO_ERROR) *time_stamp = now;
    return convert_vl_error_code(e);
}

// Reports the version of the underlying kavri library, unlike kavri_ryn_get_sdk_version, and needs
// the layer to be up. The output is written on success only.
KAVRI_EXPORT int kavri_ryn_get_vl_api_version(KavriResearchSdkVersion* version) {
    if (!initialized()) return KAVRI_RYN_STATUS_NOT_INITIALIZED;
    if (version == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    kavri_version_t v{};
    const kavri_error_t e = kavri_get_api_version(&v);
    if (e == KAVRI_ERROR_NO_ERROR) *version = {v.major, v.minor, v.revision, v.build};
    return convert_vl_error_code(e);
}

// Passes no buffer length, so the caller must provide room for the text; property_copy uses
// KAVRI_RYN_PROPERTY_SIZE characters.
KAVRI_EXPORT int kavri_ryn_get_property(KavriRynEyeTracker* eyetracker, int property, char* text) {
    const int status = check_known(eyetracker);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    // The range test depends on the property constants running from ADDRESS to RUNTIME_VERSION. A
    // property added outside these two would be refused until the bounds are moved.
    if (text == nullptr || property < KAVRI_RYN_PROPERTY_ADDRESS || property > KAVRI_RYN_PROPERTY_RUNTIME_VERSION)
        return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    eyetracker_get_property(eyetracker, property, text);
    return KAVRI_RYN_STATUS_OK;
}

// The handle is checked against the cache before the capability bits are read from it, so an old
// handle gives INVALID_PARAMETER.
KAVRI_EXPORT int kavri_ryn_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities) {
    const int status = check_known(eyetracker);
    if (status != KAVRI_RYN_STATUS_OK) return status;
    return eyetracker_get_capabilities(eyetracker, capabilities);
}

// A plain forward: the layer and null tests are made in the kavri_ryn function, and its status is
// returned unchanged.
KAVRI_EXPORT int kavri_research_get_eyetracker(const char* address, KavriRynEyeTracker** eyetracker) {
    return kavri_ryn_get_eyetracker(address, eyetracker);
}

KAVRI_EXPORT int kavri_research_get_sdk_version(KavriResearchSdkVersion* version) {
    return kavri_ryn_get_sdk_version(version);
}

KAVRI_EXPORT int kavri_research_get_system_time_stamp(int64_t* time_stamp) {
    return kavri_ryn_get_system_time_stamp(time_stamp);
}

KAVRI_EXPORT int kavri_research_logging_subscribe(KavriRynLogCallback logger) {
    return kavri_ryn_logging_subscribe(logger);
}

KAVRI_EXPORT int kavri_research_logging_unsubscribe(void) { return kavri_ryn_logging_unsubscribe(); }

// Like the other text getters below, this differs only in the property constant given to
// property_copy. Null arguments are tested there before the layer, so they give INVALID_PARAMETER
// even while the layer is down.
KAVRI_EXPORT int kavri_research_get_address(KavriRynEyeTracker* eyetracker, char** address) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_ADDRESS, address);
}

KAVRI_EXPORT int kavri_research_get_serial_number(KavriRynEyeTracker* eyetracker, char** serial_number) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_SERIAL_NUMBER, serial_number);
}

KAVRI_EXPORT int kavri_research_get_device_name(KavriRynEyeTracker* eyetracker, char** device_name) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_DEVICE_NAME, device_name);
}

KAVRI_EXPORT int kavri_research_get_model(KavriRynEyeTracker* eyetracker, char** model) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_MODEL, model);
}

KAVRI_EXPORT int kavri_research_get_firmware_version(KavriRynEyeTracker* eyetracker, char** firmware_version) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_FIRMWARE_VERSION, firmware_version);
}

KAVRI_EXPORT int kavri_research_get_runtime_version(KavriRynEyeTracker* eyetracker, char** runtime_version) {
    return property_copy(eyetracker, KAVRI_RYN_PROPERTY_RUNTIME_VERSION, runtime_version);
}

// Tests both pointers itself before forwarding, so a null output is refused here and does not
// reach the tracker call.
KAVRI_EXPORT int kavri_research_get_capabilities(KavriRynEyeTracker* eyetracker, int* capabilities) {
    if (eyetracker == nullptr || capabilities == nullptr) return KAVRI_RYN_STATUS_INVALID_PARAMETER;
    return kavri_ryn_get_capabilities(eyetracker, capabilities);
}
}
